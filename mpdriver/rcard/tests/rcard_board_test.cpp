// rcard against the simulated remote board on the umx machine: bring-up,
// the first open, the ioctls, cancels, resets and the probe's refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mpdriver/rcard/rcard.h"
#include "mpdriver/rcard/rcard_iml.h"
#include "platform/ddi/ddi_kernel.h"
#include "sim/firmware/firmware.h"
#include "sim/harness/kernel_harness.h"
#include "sim/pc_legacy.h"
#include "sim/rboard/rboard.h"

using namespace rcard;

namespace {

// Keys in board replace or extend the remote_board defaults one by one, so a test names only what
// it changes. The 20 ms poll keeps the simulated board quick to answer.
nlohmann::json board_profile(const nlohmann::json &board = nlohmann::json::object(), const std::string &node = "rcardhost") {
    std::ifstream f(VNL_UMX_PROFILE);
    std::stringstream s;
    s << f.rdbuf();
    auto p = nlohmann::json::parse(s.str());
    p["remote_board"] = {{"poll_ms", 20}, {"status_word", "0x4400"}, {"firmware_date", "0x1234ABCD"}};
    for (auto it = board.begin(); it != board.end(); ++it) p["remote_board"][it.key()] = it.value();
    p["nodename"] = node;
    return p;
}

// One complete setup per test: kernel harness, firmware, simulated board and loaded driver. inst
// stays null when the probe refuses the board, so tests check it before they call stat or touch
// the instance.
struct Machine {
    // The clock runs `multiple` times real time: a 30 s send bound is 1.5 s
    // at the default, room enough for a loaded machine's board thread.
    explicit Machine(const nlohmann::json &profile = board_profile(), double multiple = 20)
        : k(profile.dump()), fw(k.machine()) {
        std::string err;
        fw.load(profile, &err);
        sim::install_firmware(&fw);
        sim::install_rtc_ports(k.machine());
        // The scale is set before the driver loads, so bring-up already runs on the faster clock.
        k.clock().set_scaled(multiple);
        board = sim::build_rboard(k.machine(), profile, &err);
        EXPECT_TRUE(board) << err;
        // Interrupt 11 is the line the driver reports in its console message; the board's answers
        // reach it through this hook.
        board->on_irq = [] { ddi::raise_interrupt(11); };
        // The board must be running before add_boards, because bring-up sends packets and expects
        // answers to them.
        board->start();
        if (k.load("rcard") == 0) added = k.add_boards("rcard");
        inst = static_cast<RCARD_INSTANCE *>(k.instance("rcard"));
    }
    ~Machine() {
        // The firmware stops, then the driver goes, then the board it wrote to.
        if (board) board->stop();
        ddi::remove_boards("rcard");
        board.reset();
        sim::install_firmware(nullptr);
    }
    int ioctl(int cmd, void *arg) { return k.ioctl("rcard", 0, cmd, arg, root); }
    int ioctl(int cmd, KCB_IOCTL_HEADER h) { return ioctl(cmd, &h); }
    int open() { return k.open("rcard", 0, FREAD | FWRITE, root); }
    // The rboard journal lines of packets read from the card ring, from `after` on.
    std::vector<std::string> card_lines() {
        std::vector<std::string> out;
        for (auto &e : k.journal().since(0))
            if (e.kind == "rboard" && e.text.rfind("card ", 0) == 0) out.push_back(e.text);
        return out;
    }
    std::uint32_t stat(int i) { return inst->stats.counts[i]; }

    // k has to come before fw, since fw is built from k.machine() and members are built in this
    // order.
    sim::KernelHarness k;
    sim::Firmware fw;
    std::unique_ptr<sim::RemoteBoard> board;
    sim::FakeCaller root{0};
    RCARD_INSTANCE *inst = nullptr;
    int added = 0;
};

// The ioctl header holds 32-bit addresses, so the upper half of a wider pointer is dropped here.
std::uint32_t a32(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Builds the 8-byte head: length at byte 0, sequence at 2, command at 4 and zeros at 6. The fill
// starts at byte 8, so len must be at least 8 for these writes to stay inside the vector.
std::vector<std::uint8_t> packet(std::uint16_t len, std::uint16_t cmd, std::uint8_t fill = 0) {
    std::vector<std::uint8_t> p(len, fill);
    std::memcpy(p.data(), &len, 2);
    p[2] = p[3] = 0;
    std::memcpy(p.data() + 4, &cmd, 2);
    p[6] = p[7] = 0;
    return p;
}

KCB_IOCTL_HEADER header(const void *req, std::uint32_t req_len, void *ans, std::uint32_t ans_len) {
    return KCB_IOCTL_HEADER{a32(req), req_len, a32(ans), ans_len};
}

// Returns the text after the name up to the next space, or to the end of the line for the last
// field. An absent name gives an empty string, which fails a comparison instead of throwing.
std::string field(const std::string &line, const std::string &name) {
    auto at = line.find(name + " ");
    if (at == std::string::npos) return {};
    at += name.size() + 1;
    return line.substr(at, line.find(' ', at) - at);
}

}  // namespace

// Bring-up sends exactly two packets, commands 0x4 and 0x5. They use sequences 0 and 1, which is
// why later tests find their first request in slot 2.
TEST(RcardBoard, BringUpExchangesServerInformation) {
    Machine m;
    ASSERT_EQ(m.added, 1);
    ASSERT_TRUE(m.inst);
    EXPECT_EQ(m.k.journal().count("console", "rcard:\tzorv MerVanta Remote Lumeris Driver, IRQ 11 , Slot 3 (rev 7.811d)"), 1);
    auto lines = m.card_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(field(lines[0], "command"), "0x4");
    EXPECT_EQ(field(lines[0], "sequence"), "0");
    EXPECT_EQ(field(lines[1], "command"), "0x5");
    EXPECT_EQ(field(lines[1], "sequence"), "1");
    EXPECT_EQ(field(lines[1], "length"), "386");
    // The node name at byte 12 (data byte 4), zero padded to 50.
    const std::string data = field(lines[1], "data");
    std::string name;
    for (char c : std::string("rcardhost")) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
        name += b;
    }
    // The data field starts after the 8-byte packet head and has two digits per byte, so data byte
    // 4 starts at digit 8. The nine letters take 18 digits and the other 41 bytes must be zero.
    EXPECT_EQ(data.substr(8, name.size()), name);
    EXPECT_EQ(data.substr(8 + name.size(), 2 * (50 - 9)), std::string(2 * (50 - 9), '0'));
    // The main entry's memory address moved to the board's key.
    bool moved = false;
    for (auto &v : ddi::rm_values(20)) moved = moved || v.name == "MEMADDR";
    EXPECT_TRUE(moved);
    EXPECT_TRUE(m.inst->flags & RF_INITIALISED);
    EXPECT_EQ(m.inst->board->smif[20] & 0x15, 0x15);   // host up and host interrupts
}

// Sixty letters go in and fifty come out with no terminator: digits 8 to 107 are all 6e, and the
// next byte must not hold a fifty-first letter.
TEST(RcardBoard, ALongNodeNameIsCutToFiftyBytes) {
    Machine m(board_profile({}, std::string(60, 'n')));
    auto lines = m.card_lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string data = field(lines[1], "data");
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += "6e";
    EXPECT_EQ(data.substr(8, 100), fifty);
    EXPECT_EQ(data.substr(108, 2), "00");   // byte 62 is the block's own
}

// The first open adds commands 0x2 and 0x3 to the two bring-up packets. The second open must send
// nothing, so the count stays at four.
TEST(RcardBoard, FirstOpenRunsTheHandshakeOnce) {
    Machine m;
    ASSERT_TRUE(m.inst);
    EXPECT_EQ(m.open(), 0);
    auto lines = m.card_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(field(lines[2], "command"), "0x2");
    EXPECT_EQ(field(lines[2], "sequence"), "2");
    EXPECT_EQ(field(lines[3], "command"), "0x3");
    EXPECT_EQ(field(lines[3], "sequence"), "3");
    // Word 54 went back without bit 10: 0x4400 -> 0x4000 (data byte 46).
    EXPECT_EQ(field(lines[3], "data").substr(92, 4), "0040");
    EXPECT_EQ(m.inst->board->fw_date, 0x1234ABCDu);
    EXPECT_EQ(m.open(), 0);
    EXPECT_EQ(m.card_lines().size(), 4u);
    RCARD_SMIF_INFO info{};
    EXPECT_EQ(m.ioctl(KCB_GETSMIF, header(nullptr, 0, &info, 12)), 0);
    EXPECT_EQ(info.firmware_date, 0x1234ABCDu);
    EXPECT_EQ(info.revision, 0x30001u);
}

// Goes through the commands that need no answer from the board, mostly checking each length limit
// from both sides: one byte too few is refused and the exact size is accepted.
TEST(RcardBoard, SmallCommands) {
    Machine m;
    ASSERT_TRUE(m.inst);
    std::uint8_t mod[400];
    // The 0xEE fill shows which bytes the driver wrote: the zeros at 49 and 314 must be its own,
    // and byte 315 must stay as it was.
    std::memset(mod, 0xEE, sizeof mod);
    EXPECT_EQ(m.ioctl(KCB_MODINFO, header(nullptr, 0, mod, 314)), 4);
    EXPECT_EQ(m.ioctl(KCB_MODINFO, header(nullptr, 0, mod, 315)), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(mod), "zorv MerVanta Remote Lumeris Driver");
    // The name has 35 characters, so byte 35 is its terminator, and the rest of the 50-byte field
    // is expected to be zero as well.
    EXPECT_EQ(mod[35], 0);
    EXPECT_EQ(mod[49], 0);
    EXPECT_STREQ(reinterpret_cast<char *>(mod + 50), "3.0.0");
    EXPECT_EQ(std::vector<std::uint8_t>(mod + 56, mod + 60), (std::vector<std::uint8_t>{0xF7, 0xB2, 0x0F, 0x00}));
    EXPECT_STREQ(reinterpret_cast<char *>(mod + 60), "Communication with zorv MerVanta Remote Lumeris Board for UNIX");
    EXPECT_EQ(mod[314], 0);
    EXPECT_EQ(mod[315], 0xEE);
    rcard_drv_stats st{};
    EXPECT_EQ(m.ioctl(KCB_GETSTAT, header(nullptr, 0, &st, 43)), 4);
    // Eleven counters of four bytes make the 44. The two card puts are the bring-up packets.
    EXPECT_EQ(m.ioctl(KCB_GETSTAT, header(nullptr, 0, &st, 44)), 0);
    EXPECT_EQ(st.counts[RCARD_STAT_CARD_PUT], 2u);
    // 0x51 has bits 0, 4 and 6 set. Bits 0 and 4 stay in the control word as 0x11, while bit 6
    // does not remain and the journal shows an interface reset.
    std::uint32_t word = 0x51;
    EXPECT_EQ(m.ioctl(KCB_SETSMIF, header(&word, 3, nullptr, 0)), 3);
    EXPECT_EQ(m.ioctl(KCB_SETSMIF, header(&word, 5, nullptr, 0)), 3);
    EXPECT_EQ(m.ioctl(KCB_SETSMIF, header(&word, 4, nullptr, 0)), 0);
    EXPECT_EQ(ddi_mem_read32(m.inst->board->smif + 20), 0x11u);
    bool reset = false;
    for (auto &e : m.k.journal().since(0)) reset = reset || (e.kind == "rboard" && e.text == "reset interface");
    EXPECT_TRUE(reset);
    std::uint16_t dbg = 2;
    EXPECT_EQ(m.ioctl(KCB_DEBUG, header(&dbg, 2, nullptr, 0)), 3);
    dbg = 1;
    EXPECT_EQ(m.ioctl(KCB_DEBUG, header(&dbg, 2, nullptr, 0)), 0);
    EXPECT_TRUE(m.inst->flags & RF_DEBUG);
    EXPECT_EQ(m.ioctl(KCB_DEBUG, header(&dbg, 0, nullptr, 0)), 3);
    std::uint8_t diag[24];
    EXPECT_EQ(m.ioctl(KCB_GETDIAG, header(nullptr, 0, diag, 23)), 4);
    EXPECT_EQ(m.ioctl(KCB_GETDIAG, header(nullptr, 0, diag, 24)), 0);
    std::uint8_t crit[8];
    EXPECT_EQ(m.ioctl(KCB_GETCRIT, header(nullptr, 0, crit, 3)), 4);
    EXPECT_EQ(m.ioctl(0x5A0B, header(nullptr, 0, crit, 8)), 3);
    // This command needs a header, unlike KCB_CANCELREQ and KCB_RESET, which the tests below call
    // with a null one.
    EXPECT_EQ(m.ioctl(KCB_GETSTAT, nullptr), EINVAL);
}

// The return codes separate the causes: 1 for a bad length, 4 for a copy fault, 5 for an empty
// request or no answer in time. The order matters, because the drop count is compared with 1
// straight after the first refusal.
TEST(RcardBoard, SendPacketCases) {
    Machine m;
    ASSERT_TRUE(m.inst);
    // Length word differs from the header: 1, nothing on the ring.
    auto p = packet(20, 0x40, 0x11);
    std::uint8_t ans[64] = {};
    const std::uint32_t puts = m.stat(RCARD_STAT_CARD_PUT);
    EXPECT_EQ(m.ioctl(KCB_SENDPKT, header(p.data(), 24, ans, 64)), 1);
    EXPECT_EQ(m.stat(RCARD_STAT_CARD_PUT), puts);
    EXPECT_EQ(m.stat(RCARD_STAT_DROPPED), 1u);
    EXPECT_EQ(m.ioctl(KCB_SENDPKT, header(p.data(), 0, ans, 64)), 5);
    // An answer packet goes by its own length word; nothing waits.
    auto a = packet(30, 0x800D, 0x22);
    EXPECT_EQ(m.ioctl(KCB_SENDPKT, header(a.data(), 8, nullptr, 0)), 0);
    // The packet's own length word becomes 6, shorter than the 8-byte head, so it is refused
    // although the header's length is fine.
    auto tiny = packet(8, 0x800D);
    tiny[0] = 6;
    EXPECT_EQ(m.ioctl(KCB_SENDPKT, header(tiny.data(), 8, nullptr, 0)), 1);
    // Requests: consecutive sequences, answers cut to the buffer or by their own length.
    std::uint8_t small[10] = {};
    // Ten bytes are enough to receive the sequence at byte 2, so a cut answer still shows which
    // slot was used.
    EXPECT_EQ(m.ioctl(KCB_SENDPKT, header(p.data(), 20, small, 10)), 0);
    std::uint16_t s1 = 0;
    std::memcpy(&s1, small + 2, 2);
    std::memset(ans, 0xEE, sizeof ans);
    EXPECT_EQ(m.ioctl(KCB_SENDPKT, header(p.data(), 20, ans, 64)), 0);
    std::uint16_t s2 = 0, len = 0, cmd = 0;
    std::memcpy(&s2, ans + 2, 2);
    std::memcpy(&len, ans, 2);
    std::memcpy(&cmd, ans + 4, 2);
    // Sequences run from 0 to 99 and wrap, one for each slot.
    EXPECT_EQ(s2, (s1 + 1) % 100);
    EXPECT_EQ(len, 20);
    // The answer carries the request's command with the top bit set: 0x40 comes back as 0x8040.
    EXPECT_EQ(cmd, 0x8040);
    EXPECT_EQ(ans[19], 0x11);
    EXPECT_EQ(ans[20], 0xEE);   // a shorter answer copies only its own length
    // A silent board: 5 after the bound, slot freed for the next sender.
    m.board->set_silent(true);
    // At 20 times real time, the 30 s bound takes about 1.5 s here.
    EXPECT_EQ(m.ioctl(KCB_SENDPKT, header(p.data(), 20, ans, 64)), 5);
    m.board->set_silent(false);
    EXPECT_EQ(m.ioctl(KCB_SENDPKT, header(p.data(), 20, ans, 64)), 0);
    // A copy fault on the request gives 4.
    EXPECT_EQ(m.ioctl(KCB_SENDPKT, header(reinterpret_cast<void *>(8), 20, ans, 64)), 4);
}

// An error answer still completes the send with 0; the caller sees the failure only in the command
// word 0xFFFF and in the counter.
TEST(RcardBoard, ErrorAnswerIsCountedAndDelivered) {
    Machine m;
    ASSERT_TRUE(m.inst);
    m.board->set_silent(true);
    std::uint8_t ans[16] = {};
    std::atomic<int> r{-100};
    auto p = packet(12, 0x40);
    std::thread t([&] { r = m.ioctl(KCB_SENDPKT, header(p.data(), 12, ans, 16)); });
    // The answer must not come before the sender waits in slot 2, the first one after bring-up.
    // The loop gives up after about 1 s, inside the 1.5 s send bound.
    for (int i = 0; i < 500 && m.inst->board->slots[2].state != S_WAITING; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    m.board->error_answer(2);
    t.join();
    EXPECT_EQ(r, 0);
    std::uint16_t cmd = 0;
    std::memcpy(&cmd, ans + 4, 2);
    EXPECT_EQ(cmd, 0xFFFF);
    EXPECT_EQ(m.stat(RCARD_STAT_ERROR_ANSWER), 1u);
    // An answer to a slot nobody waits for is dropped.
    const std::uint32_t dropped = m.stat(RCARD_STAT_DROPPED);
    // Slot 7 has no sender, so this answer must raise only the drop count.
    m.board->error_answer(7);
    for (int i = 0; i < 500 && m.stat(RCARD_STAT_DROPPED) == dropped; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(m.stat(RCARD_STAT_DROPPED), dropped + 1);
}

// The hundred senders take sequences 2 to 99 and then 0 and 1. The next request gets 2 again,
// whose slot is still waiting, so it returns 2 at once instead of waiting.
TEST(RcardBoard, TheHundredAndFirstOutstandingRequestFindsItsSlotBusy) {
    // At 5 times real time the 30 s bound lasts 6 s, longer than the roughly 2 s allowed below for
    // all senders to start.
    Machine m(board_profile(), 5);   // a hundred threads start well within the bound
    ASSERT_TRUE(m.inst);
    m.board->set_silent(true);
    auto p = packet(12, 0x40);
    std::vector<std::thread> senders;
    // Each sender has its own 16 bytes, so no two threads write to the same place.
    std::vector<std::uint8_t> answers(100 * 16);
    std::atomic<int> ended{0}, cancelled{0};
    for (int i = 0; i < 100; ++i)
        senders.emplace_back([&, i] {
            if (m.ioctl(KCB_SENDPKT, header(p.data(), 12, answers.data() + 16 * i, 16)) == 10) ++cancelled;
            ++ended;
        });
    auto waiting = [&] {
        int n = 0;
        for (auto &s : m.inst->board->slots) n += s.state == S_WAITING;
        return n;
    };
    for (int i = 0; i < 1000 && waiting() < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(waiting(), 100);
    std::uint8_t ans[16];
    EXPECT_EQ(m.ioctl(KCB_SENDPKT, header(p.data(), 12, ans, 16)), 2);
    EXPECT_EQ(m.stat(RCARD_STAT_SLOT_BUSY), 1u);
    // A cancel ends every wait with 10 and counts each.
    const std::uint32_t dropped = m.stat(RCARD_STAT_DROPPED);
    EXPECT_EQ(m.ioctl(KCB_CANCELREQ, nullptr), 0);
    for (auto &t : senders) t.join();
    EXPECT_EQ(ended, 100);
    EXPECT_EQ(cancelled, 100);
    EXPECT_EQ(m.stat(RCARD_STAT_DROPPED), dropped + 100);
}

// The sender's number fills its packet and has to come back in byte 15. A mix-up between slots
// would return 0 as well, but with another sender's number.
TEST(RcardBoard, FiftyConcurrentSendersEachGetTheirOwnAnswer) {
    Machine m;
    ASSERT_TRUE(m.inst);
    std::vector<std::thread> senders;
    std::atomic<int> good{0};
    for (int i = 0; i < 50; ++i)
        senders.emplace_back([&, i] {
            auto p = packet(16, 0x40, static_cast<std::uint8_t>(i));
            std::uint8_t ans[16] = {};
            if (m.ioctl(KCB_SENDPKT, header(p.data(), 16, ans, 16)) == 0 && ans[15] == i) ++good;
        });
    for (auto &t : senders) t.join();
    EXPECT_EQ(good, 50);
}

// Covers KCB_GETPKT with a packet already queued, with a time-out that runs out, and with a wait
// ended by a cancel.
TEST(RcardBoard, GetPacketQueuedWaitingCancelled) {
    Machine m;
    ASSERT_TRUE(m.inst);
    std::uint16_t timeout = 0;
    std::uint8_t buf[4096];
    m.board->pass_through({1, 2, 3, 4});
    // Waits for the packet to be queued, so that the read below tests the queued path and not the
    // waiting one.
    for (int i = 0; i < 500 && m.inst->board->snmp_q.count == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(m.ioctl(KCB_GETPKT, header(&timeout, 2, buf, 4096)), 0);
    // Four data bytes behind the 8-byte head make 12, so byte 11 is the last one copied and byte
    // 12 keeps its fill.
    EXPECT_EQ(buf[0], 12);
    EXPECT_EQ(buf[11], 4);
    EXPECT_EQ(buf[12], 0xEE);
    EXPECT_EQ(m.ioctl(KCB_GETPKT, header(&timeout, 0, buf, 4096)), 1);
    // A time-out in milliseconds: nothing copied, 0.
    std::uint16_t ms = 200;
    buf[0] = 0xEE;
    EXPECT_EQ(m.ioctl(KCB_GETPKT, header(&ms, 2, buf, 4096)), 0);
    EXPECT_EQ(buf[0], 0xEE);
    // A waiting reader: a second one gets 2; a cancel ends the first with 5.
    std::atomic<int> r{-100};
    // With the queue now empty, a time-out of 0 leaves the reader waiting until the cancel,
    // whereas the 200 ms call above came back by itself.
    std::thread reader([&] { r = m.ioctl(KCB_GETPKT, header(&timeout, 2, buf, 4096)); });
    // The second reader may only try once the first one holds the wait; otherwise it could become
    // the waiting reader itself.
    for (int i = 0; i < 500 && m.inst->board->snmp_q.state != S_WAITING; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::uint8_t other[16];
    EXPECT_EQ(m.ioctl(KCB_GETPKT, header(&timeout, 2, other, 16)), 2);
    EXPECT_EQ(m.ioctl(KCB_CANCELREQ, nullptr), 0);
    reader.join();
    EXPECT_EQ(r, 5);
}

// Even a cancel or a second reset is refused while one runs, so the reset count ends at 1.
TEST(RcardBoard, EveryIoctlDuringAResetIsBusy) {
    Machine m;
    ASSERT_TRUE(m.inst);
    std::atomic<int> r{-100};
    std::thread reset([&] { r = m.ioctl(KCB_RESET, nullptr); });
    // RO_BUSY must be seen before the calls below, or they could run ahead of the reset and
    // succeed.
    for (int i = 0; i < 500 && !(m.inst->open_state & RO_BUSY); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rcard_drv_stats st{};
    EXPECT_EQ(m.ioctl(KCB_GETSTAT, header(nullptr, 0, &st, 44)), EBUSY);
    EXPECT_EQ(m.ioctl(KCB_CANCELREQ, nullptr), EBUSY);
    EXPECT_EQ(m.ioctl(KCB_RESET, nullptr), EBUSY);
    reset.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(m.stat(RCARD_STAT_RESETS), 1u);
}

TEST(RcardBoard, HandshakeGivesUpAfterThreeStatusRequests) {
    Machine m;
    ASSERT_TRUE(m.inst);
    m.board->set_silent(true);
    // At 400 times real time a 30 s bound passes in 75 ms, so the six failing tries stay short.
    m.k.clock().set_scaled(400);   // only bounds and resets from here on
    EXPECT_EQ(m.open(), 19);   // two handshakes of three tries each
    int gets = 0;
    // Bring-up's commands 0x4 and 0x5 are in the journal too, so only status requests are counted.
    for (auto &l : m.card_lines()) gets += field(l, "command") == "0x2";
    EXPECT_EQ(gets, 6);
    // With the error handler failing the handshake stops at once.
    m.board->set_reset_delay(false, -1);
    m.board->set_reset_delay(true, -1);
    const std::uint32_t puts = m.stat(RCARD_STAT_CARD_PUT);
    const std::uint32_t resets = m.stat(RCARD_STAT_RESETS);
    EXPECT_EQ(m.open(), 19);
    EXPECT_EQ(m.stat(RCARD_STAT_CARD_PUT), puts + 2);   // one status request per handshake
    EXPECT_EQ(m.stat(RCARD_STAT_RESETS), resets + 2);
}

// A timer must be running before the notice, or finding every timer at zero afterwards would prove
// nothing.
TEST(RcardBoard, PowerOffNoticeCancelsTimersAndClearsTheStatus) {
    Machine m;
    ASSERT_TRUE(m.inst);
    EXPECT_NE(m.inst->os->timers[T_IML], 0u);
    EXPECT_EQ(rcard_config(CFG_POWEROFF, m.inst, 20), 122);
    for (auto t : m.inst->os->timers) EXPECT_EQ(t, 0u);
    EXPECT_EQ(ddi_mem_read32(m.inst->board->smif + 20) & 0x11, 0u);
}

// Each case builds a new machine, because the probe runs while the driver is added. Refused boards
// leave inst null, so only accepted ones are checked further, for their two bring-up packets.
TEST(RcardBoard, ProbeTable) {
    struct Case {
        const char *what;
        nlohmann::json board;
        int added;
    };
    // The subsystem value has the vendor in its low half: 0x00B359CC is vendor 59CC, device 00B3,
    // and 0x12340000 is vendor 0. The default board, which is accepted, reports interface revision
    // 0x30001.
    const Case cases[] = {
        {"maker's board revision 0", {{"revision", 0}}, 0},
        {"subsystem vendor 0", {{"subsystem", "0x12340000"}}, 1},
        {"subsystem 59CC/00B3", {{"subsystem", "0x00B359CC"}}, 1},
        {"subsystem 59CC/00B2", {{"subsystem", "0x00B259CC"}}, 0},
        {"another vendor", {{"subsystem", "0xC0001234"}}, 0},
        {"the i960 board", {{"kind", "i960"}}, 1},
        {"interface revision 0x40000", {{"smif_revision", "0x40000"}}, 0},
        {"interface revision 0x10000", {{"smif_revision", "0x10000"}}, 0},
    };
    for (const auto &c : cases) {
        Machine m(board_profile(c.board));
        EXPECT_EQ(m.added, c.added) << c.what;
        if (c.added) {
            auto lines = m.card_lines();
            EXPECT_EQ(lines.size(), 2u) << c.what;
        }
    }
}

// The two cases sit on either side of the copy limit: a 16-byte log is copied whole, a 240-byte
// one is cut to 200.
TEST(RcardBoard, ACardResetWaitsAndCopiesTheCriticalLog) {
    struct Case {
        std::size_t rom_size;
        std::uint32_t copied;
    };
    for (const Case c : {Case{16, 16}, Case{240, 200}}) {
        auto profile = board_profile();
        std::string log;
        for (std::size_t i = 0; i < c.rom_size; ++i) {
            char b[3];
            // Byte i holds i + 1, so the last byte copied equals the number of bytes copied, and
            // one comparison checks both place and length.
            std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(i + 1) & 0xFF);
            log += b;
        }
        profile["firmware"]["critical_log"] = {{"hex", log}, {"next", 3}};
        Machine m(profile);
        ASSERT_TRUE(m.inst);
        m.board->set_reset_delay(false, -1);   // the interface reset fails, the card comes back
        const std::uint64_t start = m.k.clock().now_us();
        EXPECT_EQ(rcard_err_handler(m.inst), 0);
        EXPECT_GE(m.k.clock().now_us() - start, 20000000u);   // 5 s of interface reset, then 15 s
        EXPECT_EQ(m.stat(RCARD_STAT_RESETS), 1u);
        const std::uint8_t *crit = m.inst->board->crit_log;
        // The first word is the total, a 262-byte head plus the log: 278 or 462.
        EXPECT_EQ(ddi_mem_read32(crit), c.copied + 262);
        // Byte 260 holds the copied bytes divided by eight, 2 or 25, and byte 261 the profile's
        // next value.
        EXPECT_EQ(crit[260], c.copied / 8);
        EXPECT_EQ(crit[261], 3);
        EXPECT_EQ(crit[262], 1);
        EXPECT_EQ(crit[262 + c.copied - 1], static_cast<std::uint8_t>(c.copied));
        EXPECT_TRUE(ddi_mem_read32(m.inst->board->smif + 20) & 0x2);
        std::vector<std::uint8_t> out(600, 0xEE);
        EXPECT_EQ(m.ioctl(KCB_GETCRIT, header(nullptr, 0, out.data(), 100)), 0);
        EXPECT_EQ(out[99], 0);
        EXPECT_EQ(out[100], 0xEE);   // never more than the answer length
        EXPECT_EQ(m.ioctl(KCB_GETCRIT, header(nullptr, 0, out.data(), 600)), 0);
        EXPECT_EQ(out[262 + c.copied - 1], static_cast<std::uint8_t>(c.copied));
        EXPECT_EQ(out[262 + c.copied], 0xEE);
    }
}

TEST(RcardBoard, HalfAPacketAFloodAndALengthZeroPacketFromTheBoard) {
    auto wait_for = [](const std::function<bool()> &done) {
        for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    };
    {
        // Starts from a fresh machine so that the request count begins at 0: the halved packet is
        // request 1 and the flood brings it to 151.
        Machine m;
        ASSERT_TRUE(m.inst);
        // Half a pass-through now, the rest at the board's next poll: queued whole.
        m.board->half_packet();
        ASSERT_TRUE(wait_for([&] { return m.inst->board->snmp_q.count == 1; }));
        EXPECT_EQ(m.inst->board->snmp_q.head->data[0], 40);
        // A flood of 150 requests: the reader's queue keeps the newest 100.
        m.board->flood(150);
        ASSERT_TRUE(wait_for([&] { return m.stat(RCARD_STAT_BOARD_REQUESTS) == 151; }));
        EXPECT_EQ(m.inst->board->snmp_q.count, 100);
    }
    {
        // A new machine again, because the 151 requests above would upset the limits checked here.
        Machine m;
        ASSERT_TRUE(m.inst);
        // A pass-through whose length word is 0 makes no progress: each
        // drain gives up after 999 passes, the reader's queue stays bounded.
        m.board->zero_length();
        // (The drain that meets it may have handled an answer first.)
        ASSERT_TRUE(wait_for([&] { return m.stat(RCARD_STAT_BOARD_REQUESTS) >= 998; }));
        // Length 0 leaves the ring's out index where it was, so each pass reads the same packet
        // and counts it again; only the pass limit ends the drain.
        EXPECT_LE(m.stat(RCARD_STAT_BOARD_REQUESTS), 999u);
        EXPECT_LE(m.inst->board->snmp_q.count, 100);
    }
}

TEST(RcardBoard, TheFlashWatchStartsAfterTheFirstImlCopyAndRaisesTheStatus) {
    Machine m;
    ASSERT_TRUE(m.inst);
    // Static, so the lambda below can use it without a capture. It outlives one run of the test,
    // so it is set back to 0.
    static std::atomic<int> copies{0};
    copies = 0;
    // A completed copy: the first arms the flash watch.
    rcard_build_iml = [](RCARD_INSTANCE *inst) {
        if (++copies == 1) rcardw_timeout(rcard_flash_tmout, inst, 60000000u, T_FLASH, inst);
    };
    // Writing 0 clears bits 0 and 4, so finding 0x11 at the end shows that the driver raised them
    // again.
    std::uint32_t word = 0;
    EXPECT_EQ(m.ioctl(KCB_SETSMIF, header(&word, 4, nullptr, 0)), 0);   // host interface down
    m.board->flash();
    m.k.clock().set_scaled(200);   // nothing is sent from here on
    const std::uint64_t start = m.k.clock().now_us();
    auto control = [&] { return ddi_mem_read32(m.inst->board->smif + 20); };
    // Watches the first 100 s of driver time, about half a second at this scale; the pass limit
    // bounds the wait if the clock runs slowly.
    for (int i = 0; i < 3000 && m.k.clock().now_us() - start < 100000000u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(control() & 0x11, 0u);   // not before the first copy (120 s) and its first watch (60 s)
    EXPECT_LE(copies, 1);
    for (int i = 0; i < 5000 && copies < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(copies, 2);   // the first copy and the flash's
    EXPECT_EQ(control() & 0x11, 0x11u);
    // The two waits add up to 180 s. The bound is 10 s lower because start is read after bring-up,
    // when part of the first wait may have passed.
    EXPECT_GE(m.k.clock().now_us() - start, 170000000u);
    // The hook is global, so the real copy routine must be put back for the tests that run after
    // this one.
    rcard_build_iml = rcard_build_iml_copy;
}
