// voksm2d's packet exchange in-process against a scripted /dev/rcard of the
// test's own: EBUSY retries and the resets after a failure, error answers,
// the good NIC statistics mark, the board classes and the status write map.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/server/sm2/sm2_groups.h"
#include "agents/server/sm2/sm2_objects.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "platform/devio/devio.h"
#include "sim/simkernel/node_server.h"
#include "tests/support/test_root.h"
#include "vnl/vnl_path.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The ioctl header carries addresses as 32-bit words, so a request or answer buffer has to lie
// below 4 GB; a higher address would lose its upper half on the way in.
std::uint8_t *at(std::uint32_t a) { return reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(a)); }

// The board device: each ioctl is recorded; an ioctl fails with the next of
// its command's scripted errors, else a SENDPKT answers the bytes scripted
// for the request's command (an echo with bit 15 when none) and GETSMIF the
// interface words.
class RcardNode : public sim::NodeOps {
public:
    // One recorded ioctl. The request stays empty when the ioctl came without an argument or its
    // header named no request buffer.
    struct Call {
        int cmd;
        Bytes request;
    };
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    // Records the call first, then takes a scripted error, then builds an answer. With that order
    // failed attempts show up in the record too, which is how the tests count retries. The lock
    // covers the whole body because the record and the scripts are shared with commands() and
    // reset().
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        std::lock_guard lk(m);
        Call c{cmd, {}};
        // Zeroed so that an ioctl without an argument ends up with no request and no answer
        // address, and both copies further down are skipped.
        KCB_IOCTL_HEADER h{};
        if (arg && copyin(reinterpret_cast<void *>(arg), &h, sizeof h)) return EFAULT;
        if (arg && h.request) {
            // Just the low 16 bits of the length word count as the size, here and for the answer
            // length below.
            c.request.resize(h.request_length & 0xFFFF);
            if (copyin(at(h.request), c.request.data(), c.request.size())) return EFAULT;
        }
        calls.push_back(c);
        // Errors are used up one per call: a queue of four EBUSY fails four calls and lets the
        // fifth through. Looking up a command that has no script creates an empty queue, which
        // means success.
        auto &errs = errors[cmd];
        if (!errs.empty()) {
            int e = errs.front();
            errs.pop_front();
            return e;
        }
        Bytes out;
        if (cmd == KCB_GETSMIF) {
            // Twelve bytes: the control word at 0, a zero word at 4 and the revision word at 8.
            out.resize(12);
            std::memcpy(out.data(), &control, 4);
            std::memcpy(out.data() + 8, &revision, 4);
        } else if (cmd == KCB_SENDPKT) {
            // The command is the 16-bit word at offset 4. A request shorter than 6 bytes has none
            // and is looked up as command 0.
            std::uint16_t command = 0;
            if (c.request.size() >= 6) std::memcpy(&command, c.request.data() + 4, 2);
            auto it = answers.find(command);
            if (it != answers.end()) {
                out = it->second;
            } else {
                out = c.request;
                // The echo turns command 3 into 0x8003, which reads as a good reply as long as the
                // request's word at 8 is 0. Thanks to this, tests need no script for writes.
                std::uint16_t a = command | 0x8000;
                if (out.size() >= 6) std::memcpy(out.data() + 4, &a, 2);
            }
        }
        if (!out.empty() && h.answer) {
            // A scripted answer longer than the caller's buffer is cut to fit. A shorter one
            // leaves the tail of the buffer as the caller had it, and the ioctl still succeeds.
            out.resize(std::min<std::size_t>(out.size(), h.answer_length & 0xFFFF));
            if (copyout(out.data(), at(h.answer), out.size())) return EFAULT;
        }
        return 0;
    }
    // Returns the command numbers as a copy in call order, so a test can compare a whole exchange
    // with one expected list.
    std::vector<int> commands() {
        std::lock_guard lk(m);
        std::vector<int> v;
        for (auto &c : calls) v.push_back(c.cmd);
        return v;
    }
    // Forgets the record and both kinds of script and puts the interface words back to their
    // defaults. The tests that want to keep their scripts clear just the call list instead.
    void reset() {
        std::lock_guard lk(m);
        calls.clear();
        errors.clear();
        answers.clear();
        control = 0x0004;
        revision = 0x20001;
    }
    std::mutex m;
    std::vector<Call> calls;
    std::map<int, std::deque<int>> errors;
    // Unlike the errors, an answer is not used up: it is repeated for each request with that
    // command until the test replaces it. A read made after a write therefore still sees the
    // scripted bytes, not what was written.
    std::map<std::uint16_t, Bytes> answers;
    // With this revision word set_smif() settles on class 1, the class the fixture also starts
    // from.
    std::uint32_t control = 0x0004, revision = 0x20001;
};

// Holds the served device for the whole test process. The device is added before the server
// starts, and the server has to be running before the open that fills in sm2.fd.
struct Nodes {
    sim::NodeServer server;
    std::shared_ptr<RcardNode> rcard = std::make_shared<RcardNode>();
    Nodes() {
        vnl_test::root();
        std::string err;
        EXPECT_TRUE(server.add(vnl_path(RCARD_DEVICE), rcard, &err)) << err;
        EXPECT_TRUE(server.start(&err)) << err;
        // Opened once and never again, so a fixture that rebuilds the sm2 state has to carry this
        // descriptor over.
        sm2.fd = devio_open(RCARD_DEVICE, O_RDWR);
        EXPECT_GE(sm2.fd, 0);
    }
};
Nodes &nodes() {
    // Built on the first call and shared from then on. Tests therefore get the same node object
    // and must reset it themselves.
    static Nodes n;
    return n;
}

// Builds a good status reply of the given size, which must be at least 12. From byte 8 on the
// bytes step by 7 modulo 256, so neighbours differ and a field copied from one byte off is
// noticed. The word at 8 is cleared afterwards because a non-zero value there would make the reply
// an error. Bytes 12 and 13 keep the pattern, so tests that care about the status bits set them.
Bytes status_answer(std::size_t size) {
    Bytes a(size);
    for (std::size_t i = 8; i < size; ++i) a[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::uint16_t len = static_cast<std::uint16_t>(size), cmd = 0x8002;
    std::memcpy(a.data(), &len, 2);
    std::memcpy(a.data() + 4, &cmd, 2);
    std::memset(a.data() + 8, 0, 4);
    return a;
}

// Base of the fixtures here: a node with default scripts and board class 1. It leaves the other
// sm2 fields alone; the derived fixtures replace those.
class Sm2Protocol : public ::testing::Test {
protected:
    void SetUp() override {
        node = nodes().rcard.get();
        node->reset();
        sm2.kcb_class = 1;
    }
    RcardNode *node = nullptr;
};

TEST_F(Sm2Protocol, EbusyIsTriedFiveTimesThenTheInterfaceAndTheBoardAreReset) {
    // Four busy replies are survived by the fifth attempt. Five use up the attempts and lead to
    // the interface reset, and the board reset follows just when SETSMIF fails. The result is 1 as
    // soon as one of the resets works, although the request is not sent again, and 0 when both
    // fail.
    struct Case {
        int busy;                 // EBUSY answers of SENDPKT
        std::deque<int> setsmif;  // SETSMIF's errors
        std::deque<int> reset;    // KCB_RESET's errors
        int result;
        std::vector<int> calls;
    } cases[] = {
        {4, {}, {}, 1, {KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT}},
        {5, {}, {}, 1, {KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_GETSMIF, KCB_SETSMIF}},
        {5, {EIO}, {}, 1,
         {KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_GETSMIF, KCB_SETSMIF, KCB_RESET}},
        {5, {EIO}, {EIO}, 0,
         {KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_SENDPKT, KCB_GETSMIF, KCB_SETSMIF, KCB_RESET}},
    };
    for (auto &c : cases) {
        node->reset();
        // The parentheses matter: this makes a queue of c.busy entries that hold EBUSY, while
        // braces would make a two-element queue of the count and the error.
        node->errors[KCB_SENDPKT] = std::deque<int>(c.busy, EBUSY);
        node->errors[KCB_SETSMIF] = c.setsmif;
        node->errors[KCB_RESET] = c.reset;
        std::uint8_t answer[100];
        EXPECT_EQ(sm2_request(KCB_CMD_GET_STATUS, answer, sizeof answer), c.result) << c.busy;
        EXPECT_EQ(node->commands(), c.calls) << c.busy;
        if (c.busy == 5) {
            std::uint32_t control = 0;
            // Call 6 is the SETSMIF after five sends and one GETSMIF. It must write back the
            // control word that was just read, 0x04, with 0x40 added, giving 0x44.
            std::memcpy(&control, node->calls[6].request.data(), 4);
            EXPECT_EQ(control, 0x0004u | 0x40u);
        }
    }
    // Another error is not tried again.
    node->reset();
    // EIO goes to the interface reset after a single attempt. The result is still 1 because that
    // reset works.
    node->errors[KCB_SENDPKT] = {EIO};
    std::uint8_t answer[100];
    EXPECT_EQ(sm2_request(KCB_CMD_GET_STATUS, answer, sizeof answer), 1);
    EXPECT_EQ(node->commands(), (std::vector<int>{KCB_SENDPKT, KCB_GETSMIF, KCB_SETSMIF}));
}

// Result 1 means a usable reply and 2 a reply that reports an error. The reply is checked in two
// places, the command word at 4 and the error word at 8.
TEST_F(Sm2Protocol, AnswersAreJudgedByCommandAndErrorWord) {
    // Makes a 156-byte reply with a free choice of the two words that are judged; the rest stays
    // zero.
    auto answer_of = [](std::uint16_t cmd, std::uint32_t word8) {
        Bytes a(156);
        std::uint16_t len = 156;
        std::memcpy(a.data(), &len, 2);
        std::memcpy(a.data() + 4, &cmd, 2);
        std::memcpy(a.data() + 8, &word8, 4);
        return a;
    };
    // The error word must be 0, with one exception: 62 also passes when the reply's command is
    // 0x8034. The same 62 under 0x8002 or 0xFFFF gives 2, and so does a 7 under 0x8034.
    struct Case {
        std::uint16_t cmd;
        std::uint32_t word8;
        int result;
    } cases[] = {
        {0x8034, 0, 1}, {0xFFFF, 0, 2}, {0x8034, 7, 2}, {0x8034, 62, 1}, {0x8002, 62, 2}, {0xFFFF, 62, 2},
    };
    for (auto &c : cases) {
        node->reset();
        node->answers[KCB_CMD_GET_NIC_STATS] = answer_of(c.cmd, c.word8);
        std::uint8_t answer[156];
        EXPECT_EQ(sm2_request(KCB_CMD_GET_NIC_STATS, answer, sizeof answer), c.result) << c.cmd << " " << c.word8;
    }
    // A failed request whose buffer holds a good NIC statistics answer counts
    // as answered without any reset.
    node->reset();
    node->errors[KCB_SENDPKT] = {EIO};
    // The failing ioctl copies nothing out, so whatever the buffer held before the call is what
    // rcard_send_packet() finds after it. Filling it beforehand is how the test stages this case.
    std::uint8_t answer[156] = {};
    Bytes good = answer_of(0x8034, 62);
    std::memcpy(answer, good.data(), good.size());
    KCB_PACKET req{8, 0, KCB_CMD_GET_NIC_STATS, 0};
    // Built by hand, since sm2_request() would not let the test choose what the buffer holds
    // beforehand. Both addresses are narrowed to the header's 32 bits.
    KCB_IOCTL_HEADER h{static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&req)), 8,
                       static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(answer)), sizeof answer};
    EXPECT_EQ(rcard_send_packet(sm2.fd, KCB_SENDPKT, &h), 1);
    EXPECT_EQ(node->commands(), (std::vector<int>{KCB_SENDPKT}));
}

// set_smif() reads the interface words, derives the board class from the revision and, depending
// on the mode, writes a new control word.
TEST_F(Sm2Protocol, SetSmifLearnsTheClassAndSwitchesTheInterface) {
    // The upper half of the revision decides: 2 and 3 give class 1, and 1 gives class 0. With 4
    // the result is 3, the class is left alone and nothing is written. From the default control
    // word 0x04, mode 0 writes 0x15 and mode 1 writes 0x44, while mode 2 learns the class without
    // writing.
    struct Case {
        std::uint32_t revision;
        int mode;
        int result, cls;
        std::uint32_t written;   // 0: no SETSMIF
    } cases[] = {
        {0x20001, 0, 1, 1, 0x15}, {0x30002, 0, 1, 1, 0x15}, {0x10000, 0, 1, 0, 0x15},
        {0x10000, 1, 1, 0, 0x44}, {0x20001, 2, 1, 1, 0},    {0x40000, 0, 3, -1, 0},
    };
    for (auto &c : cases) {
        node->reset();
        node->revision = c.revision;
        // Starting from -1 shows whether the call set the class at all; the row with revision
        // 0x40000 expects to find the -1 again.
        sm2.kcb_class = -1;
        EXPECT_EQ(set_smif(c.mode), c.result) << std::hex << c.revision;
        EXPECT_EQ(sm2.kcb_class, c.cls) << std::hex << c.revision;
        if (c.written) {
            ASSERT_EQ(node->commands(), (std::vector<int>{KCB_GETSMIF, KCB_SETSMIF}));
            std::uint32_t w = 0;
            std::memcpy(&w, node->calls[1].request.data(), 4);
            EXPECT_EQ(w, c.written);
        } else {
            EXPECT_EQ(node->commands(), (std::vector<int>{KCB_GETSMIF}));
        }
    }
    node->reset();
    // GETSMIF gets the same five attempts as a packet, but running out of them ends in 0 with no
    // reset behind it: the record holds the five calls and nothing more.
    node->errors[KCB_GETSMIF] = {EBUSY, EBUSY, EBUSY, EBUSY, EBUSY};
    EXPECT_EQ(set_smif(0), 0);
    EXPECT_EQ(node->commands().size(), 5u);
}

// Checks the record that goes back to the board byte for byte. It is built from a fresh read, and
// several fields sit one byte lower in the write than in the read.
TEST_F(Sm2Protocol, StatusWritesCopyTheRecordByTheMap) {
    for (int cls : {1, 0}) {
        node->reset();
        sm2.kcb_class = cls;
        // The record is 100 bytes for class 1 and 60 for class 0; the write must have the same
        // size as the read.
        const std::size_t size = cls ? 100 : 60;
        Bytes a = status_answer(size);
        // 0x47 has the 0x40 bit set, which makes check_thresh_bit() write the status back without
        // it, so 0x07 is expected below.
        std::uint16_t bits = 0x0047;
        std::memcpy(a.data() + 12, &bits, 2);
        node->answers[KCB_CMD_GET_STATUS] = a;
        EXPECT_EQ(check_thresh_bit(), 1);
        auto calls = node->calls;
        ASSERT_EQ(calls.size(), 3u);   // read (check), read, write
        // A status read is a bare 8-byte packet, while the write carries the full record.
        EXPECT_EQ(calls[0].request.size(), 8u);
        ASSERT_EQ(calls[2].request.size(), size);
        const Bytes &w = calls[2].request;
        // Starts as zeros so that bytes outside the map are checked as well: 25 and 53, and for
        // class 1 also 99, must go out as 0.
        Bytes want(size, 0);
        std::uint16_t len = static_cast<std::uint16_t>(size), cmd = 3, nb = 0x0007;
        std::memcpy(want.data(), &len, 2);
        std::memcpy(want.data() + 4, &cmd, 2);
        std::memcpy(want.data() + 12, &nb, 2);
        struct Copy {
            int dst, src, n;
        };
        // Destination, source and length, applied in this order because some entries overlap. Byte
        // 17 is first copied from 17 and then replaced by byte 18 of the read; byte 33 likewise
        // ends up as byte 34. A source of -1 means the four bytes are zeroed.
        std::vector<Copy> map = {{14, 14, 2}, {16, 16, 2}, {17, 18, 4}, {21, 22, 4}, {26, -1, 4},
                                 {30, 30, 4}, {33, 34, 20}, {54, 54, 2}, {56, 56, 4}};
        // The tail exists just in the 100-byte record. Its last piece moves 30 bytes from 70 down
        // to 69 and so ends at 98.
        if (cls) map.insert(map.end(), {{60, 60, 4}, {64, 64, 4}, {68, 68, 1}, {69, 70, 30}});
        for (auto &c : map) {
            if (c.src < 0)
                std::memset(want.data() + c.dst, 0, c.n);
            else
                std::memcpy(want.data() + c.dst, a.data() + c.src, c.n);
        }
        EXPECT_EQ(w, want) << cls;
    }
    // The bit clear: nothing written; an error answer: 2.
    node->reset();
    Bytes clear = status_answer(100);
    // Status bits 0x0001 lack 0x40, so the check stops after its one read and returns 0.
    clear[12] = 0x01;
    clear[13] = 0x00;
    node->answers[KCB_CMD_GET_STATUS] = clear;
    EXPECT_EQ(check_thresh_bit(), 0);
    EXPECT_EQ(node->calls.size(), 1u);
    Bytes err = status_answer(100);
    // A command word of 0xFFFF marks an error reply. The setter passes this on as 2, while
    // board_interface_status() answers 1 for an error reply and 2 for a good one, so the two
    // scales must not be mixed up.
    err[4] = err[5] = 0xFF;
    node->answers[KCB_CMD_GET_STATUS] = err;
    EXPECT_EQ(set_qrl_sts(1), 2);
    EXPECT_EQ(board_interface_status(), 1);
    node->answers[KCB_CMD_GET_STATUS] = status_answer(100);
    EXPECT_EQ(board_interface_status(), 2);
}

// The clear is a read followed by a write of the same bits with 0x0200 added: 0x0013 becomes
// 0x0213. Dropping the other bits would switch off settings the board already had.
TEST_F(Sm2Protocol, ClearingTheEventLogKeepsTheBitsAndAddsTheClearBit) {
    Bytes a = status_answer(100);
    std::uint16_t bits = 0x0013;
    std::memcpy(a.data() + 12, &bits, 2);
    node->answers[KCB_CMD_GET_STATUS] = a;
    EXPECT_EQ(clear_board_event_log(), 1);
    ASSERT_EQ(node->calls.size(), 2u);
    std::uint16_t written = 0;
    std::memcpy(&written, node->calls[1].request.data() + 12, 2);
    EXPECT_EQ(written, 0x0213);
}

// ---- the controller group ----

// A status answer of the board's class with the fields a test names.
struct Status {
    // The defaults describe a healthy board: the first poll with them sends no trap and gives
    // condition 2. The battery's low byte 0x64 is its charge, 100 percent.
    std::uint16_t bits = 0x000B, rev = 0x0205, battery = 0x0064;
    std::uint32_t rom_date = 0, selftest = 0, mask = 0x1FF, last = 0;
    std::uint8_t a = 1, b = 0;
    // Lays the fields over the patterned reply, so bytes no field covers keep the pattern. The
    // size picks the board class.
    Bytes bytes(std::size_t size) const {
        Bytes s = status_answer(size);
        auto put = [&](std::size_t off, const void *p, std::size_t n) { std::memcpy(s.data() + off, p, n); };
        put(12, &bits, 2);
        put(16, &rev, 2);
        put(18, &rom_date, 4);
        put(22, &selftest, 4);
        put(30, &last, 4);
        // Exactly 20 characters, which fill the field up to the battery word at 54 with no
        // terminator. The reader has to add its own.
        std::memcpy(s.data() + 34, "SERIAL-0123456789ABC", 20);
        put(54, &battery, 2);
        // These offsets lie beyond the end of a 60-byte record, so writing them for class 0 would
        // run past the vector.
        if (size == 100) {
            put(64, &mask, 4);
            s[68] = a;
            s[69] = b;
        }
        return s;
    }
};

// A trap as the tests compare it: its number and the item numbers sent along, in order.
struct Trap {
    int number;
    std::vector<long> items;
    bool operator==(const Trap &o) const { return number == o.number && items == o.items; }
};
// Used by the test framework when a comparison fails; it prints the number and how many items
// there were, not the items.
std::ostream &operator<<(std::ostream &os, const Trap &t) { return os << t.number << "/" << t.items.size(); }

std::vector<Trap> g_traps;
// Takes the place of send_trap through the sm2_send_trap hook. The items are copied, so later
// comparisons do not depend on the caller's array.
int record_trap(registry_object *, const long *items, int count, const char *, int number) {
    g_traps.push_back({number, std::vector<long>(items, items + count)});
    return 0;
}

// Fixture for the controller group. It starts each test with an empty registry tree, a state that
// remembers no earlier poll and a recorder in place of the real trap sender.
class Sm2Ctlr : public Sm2Protocol {
protected:
    // Also called directly from the loops in the tests, once per table row, so it has to be
    // repeatable. Such a call puts the class back to 1, and a row that needs another class sets it
    // afterwards.
    void SetUp() override {
        Sm2Protocol::SetUp();
        delete_obj(&agent_objects, nullptr, 0);
        make_registry_path(sm2_dir().c_str(), 1);
        // Keeps just the descriptor and drops whatever earlier polls left in the state, such as
        // the values traps are decided from. Without it a row could inherit the changes of the row
        // before.
        sm2 = sm2_state{sm2.fd};
        sm2.kcb_class = 1;
        sm2_send_trap = record_trap;
        g_traps.clear();
        // The misc object must exist before a poll is checked, because condition() reads the
        // overall condition out of it.
        ASSERT_EQ(do_misc(), 1);
        Bytes server(386);
        std::uint16_t len = 386, cmd = 0x8004;
        std::memcpy(server.data(), &len, 2);
        std::memcpy(server.data() + 4, &cmd, 2);
        // The system id sits at 62. The text at 100 is a marker that lets a later test see that
        // rewriting the id keeps the rest of the record.
        std::memcpy(server.data() + 62, "4242", 4);
        std::memcpy(server.data() + 100, "rest", 4);
        node->answers[KCB_CMD_GET_SERVER_INFO] = server;
        Bytes comm(268);
        cmd = 0x8037;
        std::memcpy(comm.data() + 4, &cmd, 2);
        // Comes back as the bad login threshold of a class 1 board. Class 0 uses command 6, for
        // which nothing is scripted here, and ends up with 0.
        comm[204] = 5;
        node->answers[KCB_CMD_GET_COMM] = comm;
    }
    // Puts the real sender back so that tests with other fixtures do not write to this recorder.
    void TearDown() override { sm2_send_trap = send_trap; }
    // Scripts one status record and runs one controller pass. The record size follows the current
    // class, so the class has to be set before this is called.
    int poll(const Status &s) {
        node->answers[KCB_CMD_GET_STATUS] = s.bytes(sm2_status_size());
        return do_sm2_ctlr();
    }
    // Returns a copy, so a test can hold the values from before a poll and compare them with the
    // object afterwards.
    sm2_ctlr_data ctlr() {
        sm2_ctlr_data d;
        std::memcpy(&d, sm2_find("ctlr")->data, sizeof d);
        return d;
    }
    // The overall condition is the third 32-bit integer of the misc data. The tests see 2 for
    // good, 3 for a battery or self test problem and 4 for a board that does not answer.
    int condition() { return reinterpret_cast<std::int32_t *>(sm2_find("misc")->data)[2]; }
    registry_item *item(int index) { return &sm2_find("ctlr")->items[index]; }
    // The status writes (command 3) since the node's last reset.
    std::vector<std::uint16_t> written_bits() {
        // Collects the bits word at 12 of each status write, low byte first. The size check keeps
        // the two byte reads inside the request.
        std::vector<std::uint16_t> out;
        for (auto &c : node->calls)
            if (c.cmd == KCB_SENDPKT && c.request.size() >= 14 && c.request[4] == 3)
                out.push_back(static_cast<std::uint16_t>(c.request[12] | c.request[13] << 8));
        return out;
    }
};

TEST_F(Sm2Ctlr, TheStatusRecordByBoardModel) {
    // Years sit from bit 26, months from 22 and days from 17. The base year is not part of the
    // word, so the same value is 1999 on most rows and 2009 on the one for a newer board.
    const std::uint32_t date = (9u << 26) | (3u << 22) | (14u << 17);   // 9 years, March 14
    // For class 1 the bytes a and b select the model: 1 and 0 give 3, 1 and 1 give 4, and a 2 in a
    // gives 6. Class 0 is model 2, and its 60-byte record has no room for a and b, so their 9s
    // never reach the board. The revision prints its low byte in decimal: 0x0212 is "2.18" and
    // 0x0110 is "1.16".
    struct Case {
        int cls;
        std::uint8_t a, b;
        std::uint16_t rev;
        std::uint32_t model;
        const char *date, *revision;
        int model4, newer;
        std::uint32_t video, enabled, status, percent, keyboard, mouse, vpower, epower, action, mask;
    } cases[] = {
        {1, 1, 0, 0x0205, 3, "03/14/1999", "2.05", 0, 0, 2, 2, 4, 0x64, 0, 1, 1, 1, 0, 0x1FF},
        {1, 1, 1, 0x0212, 4, "03/14/1999", "2.18", 1, 0, 1, 4, 1, 0, 3, 3, 3, 3, 0, 0x1FF},
        {1, 2, 0, 0x0300, 6, "03/14/2009", "3.00", 0, 1, 2, 2, 4, 0x64, 1, 1, 1, 1, 1, 0x1FF},
        {0, 9, 9, 0x0110, 2, "03/14/1999", "1.16", 0, 0, 2, 2, 4, 0x64, 0, 1, 1, 1, 0, 511},
    };
    for (auto &c : cases) {
        SetUp();
        // Has to come after SetUp(), which sets class 1, and before poll(), which sizes the record
        // by it.
        sm2.kcb_class = c.cls;
        Status s;
        s.a = c.a;
        s.b = c.b;
        s.rev = c.rev;
        s.rom_date = date;
        s.battery = 0x4064;   // disconnected, 100 %
        s.mask = 0x1FF;
        // With the years counted from 1990 this is December 27, 2026, 13:05:07.
        s.last = (36u << 26) | (12u << 22) | (27u << 17) | (13u << 12) | (5u << 6) | 7u;
        EXPECT_EQ(poll(s), 1) << c.model;
        sm2_ctlr_data d = ctlr();
        EXPECT_STREQ(d.rom_date, c.date) << c.model;
        EXPECT_STREQ(d.rom_revision, c.revision) << c.model;
        // The plus sign turns the field into a temporary value, so the macro, which takes its
        // arguments by reference, does not bind to the field inside the record.
        EXPECT_EQ(+d.model, c.model);
        EXPECT_EQ(sm2.model4, c.model4) << c.model;
        EXPECT_EQ(sm2.newer, c.newer) << c.model;
        EXPECT_EQ(+d.video, c.video) << c.model;
        EXPECT_EQ(+d.battery_enabled, c.enabled) << c.model;
        EXPECT_EQ(+d.battery_status, c.status) << c.model;
        EXPECT_EQ(+d.battery_percent, c.percent) << c.model;
        EXPECT_EQ(+d.keyboard_cable, c.keyboard) << c.model;
        EXPECT_EQ(+d.mouse_cable, c.mouse) << c.model;
        EXPECT_EQ(+d.virtual_power, c.vpower) << c.model;
        EXPECT_EQ(+d.external_power, c.epower) << c.model;
        EXPECT_EQ(+d.action, c.action) << c.model;
        EXPECT_EQ(+d.selftest_mask, c.mask) << c.model;
        EXPECT_EQ(+d.alert_status, 2u);
        EXPECT_EQ(+d.pending_alerts, 2u);
        EXPECT_EQ(+d.remote_session, 3u);
        EXPECT_EQ(+d.interface_status, 2u);
        EXPECT_EQ(+d.data_status, 3u);
        EXPECT_EQ(+d.cold_reboot, 1u);
        EXPECT_EQ(+d.agent_location, 1u);
        EXPECT_EQ(+d.bad_login_thresh, c.cls ? 5u : 0u);
        EXPECT_EQ(std::string(d.serial), "SERIAL-0123456789ABC");
        // The id field is 15 bytes and has no terminator when full, hence the bounded length.
        EXPECT_EQ(std::string(d.system_id, strnlen(d.system_id, 15)), "4242");
        EXPECT_EQ(+d.hardware_ver, s.last);
        // Class 0 decodes the word into date bytes, the year high byte first: 0x07, 0xEA is 2026.
        // For class 1 the bytes stay zero, while the raw word shows up as the hardware version in
        // both.
        const Bytes last = c.cls ? Bytes(7, 0) : Bytes{0x07, 0xEA, 12, 27, 13, 5, 7};
        EXPECT_EQ(Bytes(d.last_update, d.last_update + 7), last) << c.model;
        // The class's record and communication command.
        for (auto &call : node->calls) {
            // Class 1 must ask for its communication record with 0x37 and class 0 with 6; neither
            // may send the other's command.
            std::uint16_t cmd = call.request.size() >= 6 ? call.request[4] : 0;
            if (cmd == 6 || cmd == 0x37) EXPECT_EQ(cmd, c.cls ? 0x37 : 6);
        }
    }
}

TEST_F(Sm2Ctlr, TrapsFollowTheChangesBetweenPolls) {
    // One poll: the status the board reports, the traps this poll alone must send and the
    // condition after it.
    struct Step {
        Status s;
        std::vector<Trap> traps;
        int condition;
    };
    auto st = [](std::uint16_t bits, std::uint16_t battery, std::uint32_t selftest) {
        Status s;
        s.bits = bits;
        s.battery = battery;
        s.selftest = selftest;
        return s;
    };
    // A battery or self test trap goes out when the problem appears and not again while it lasts;
    // the return to good is silent. A failed self test already traps on the first poll. Model 4
    // reads the bits differently: losing 0x20 sends 9008, losing 0x80 sends 9009, and battery bit
    // 0x4000 sends 9010 instead of 9007 and leaves the condition at 2.
    struct Case {
        const char *name;
        std::uint8_t a, b;
        std::vector<Step> steps;
    } cases[] = {
        {"battery", 1, 0,
         {{st(0x0B, 0x0064, 0), {}, 2},
          {st(0x0B, 0x4064, 0), {{9007, {}}}, 3},
          {st(0x0B, 0x0064, 0), {}, 2},
          {st(0x0B, 0x8064, 0), {{9004, {}}}, 3},
          {st(0x0B, 0x8064, 0), {}, 3},
          {st(0x0B, 0x0050, 0), {}, 2}}},
        {"self test at start", 1, 0,
         {{st(0x0B, 0x64, 4), {{9005, {8}}}, 3},
          {st(0x0B, 0x64, 4), {}, 3},
          {st(0x0B, 0x64, 0), {}, 2},
          {st(0x0B, 0x64, 0x10), {{9005, {8}}}, 3}}},
        {"bad login", 1, 0, {{st(0x0B, 0x64, 0), {}, 2}, {st(0x4B, 0x64, 0), {{9003, {13}}}, 2}}},
        {"model 4", 1, 1,
         {{st(0xA0, 0x0000, 0), {}, 2},
          {st(0x80, 0x0000, 0), {{9008, {}}}, 2},
          {st(0x00, 0x0000, 0), {{9009, {}}}, 2},
          {st(0x00, 0x4000, 0), {{9010, {}}}, 2}}},
    };
    for (auto &c : cases) {
        // Called once per case so that the first step really is a first poll, with nothing to
        // compare against.
        SetUp();
        int n = 0;
        for (auto &step : c.steps) {
            step.s.a = c.a;
            step.s.b = c.b;
            g_traps.clear();
            // Clears just the record. A full node reset would also drop the server and
            // communication replies that SetUp() scripted.
            node->calls.clear();
            EXPECT_EQ(poll(step.s), 1) << c.name << " " << n;
            EXPECT_EQ(g_traps, step.traps) << c.name << " " << n;
            EXPECT_EQ(condition(), step.condition) << c.name << " " << n;
            // The bad login bit is taken back on the board in the same poll: 0x4B is written as
            // 0x0B. The steps without that bit must not write at all.
            if (step.s.bits & KCB_STS_BAD_LOGIN)
                EXPECT_EQ(written_bits(), std::vector<std::uint16_t>{0x0B}) << c.name;
            else
                EXPECT_TRUE(written_bits().empty()) << c.name << " " << n;
            ++n;
        }
    }
}

// Three failing polls in a row. The trap belongs to the moment the board is lost, so it may appear
// in the first of them and not in the others.
TEST_F(Sm2Ctlr, ADeadBoardTrapsOnceAndTheConditionIsFailed) {
    Status s;
    ASSERT_EQ(poll(s), 1);
    EXPECT_EQ(condition(), 2);
    const sm2_ctlr_data before = ctlr();
    for (int n = 0; n < 3; ++n) {
        g_traps.clear();
        // The packet, the interface reset and the board reset must all fail for a request to come
        // back as 0. The queues are filled anew in each round because a poll uses up entries.
        node->errors[KCB_SENDPKT] = std::deque<int>(4, EIO);
        node->errors[KCB_SETSMIF] = std::deque<int>(4, EIO);
        node->errors[KCB_RESET] = std::deque<int>(4, EIO);
        EXPECT_EQ(do_sm2_ctlr(), 0);
        std::vector<Trap> want;
        if (n == 0) want.push_back({9006, {}});
        EXPECT_EQ(g_traps, want) << n;
        sm2_ctlr_data d = ctlr();
        EXPECT_EQ(+d.interface_status, 3u);
        EXPECT_EQ(condition(), 4);
        // Puts back the one field that was meant to change, so that a plain byte comparison covers
        // the remaining ones.
        d.interface_status = before.interface_status;
        EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0) << "the other items keep their values";
    }
}

// An error reply is neither new data nor a dead board: the pass returns 1, sends no trap and
// leaves the object as it was.
TEST_F(Sm2Ctlr, AnErrorAnswerKeepsTheObject) {
    Status s;
    ASSERT_EQ(poll(s), 1);
    const sm2_ctlr_data before = ctlr();
    for (bool error_word : {false, true}) {
        Status changed;
        // Values that differ from the first poll and include battery bit 0x8000, which would send
        // a trap if the record were decoded in spite of the error.
        changed.bits = 0;
        changed.battery = 0x8000;
        Bytes a = changed.bytes(100);
        // The two ways a reply reports an error, taken in turn: a non-zero word at 8, or 0xFFFF as
        // the command.
        if (error_word) a[8] = 7;
        else a[4] = a[5] = 0xFF;
        node->answers[KCB_CMD_GET_STATUS] = a;
        g_traps.clear();
        EXPECT_EQ(do_sm2_ctlr(), 1);
        sm2_ctlr_data d = ctlr();
        EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0) << error_word;
        EXPECT_TRUE(g_traps.empty());
    }
    // A failed request whose interface reset worked: the empty buffer is no news.
    node->reset();
    node->answers[KCB_CMD_GET_STATUS] = s.bytes(100);
    // The request itself then reports 1, since the reset worked, but no reply bytes were copied.
    // get_qrl_status() must notice that and return 2 without touching the object.
    node->errors[KCB_SENDPKT] = {EIO};
    EXPECT_EQ(get_qrl_status(reinterpret_cast<sm2_ctlr_data *>(sm2_find("ctlr")->data)), 2);
    EXPECT_EQ(std::memcmp(sm2_find("ctlr")->data, &before, sizeof before), 0);
}

// A set runs in two phases. The test phase checks the value and sends nothing; the commit checks
// it again and then talks to the board.
TEST_F(Sm2Ctlr, SetsAreCheckedInTheTestAndActAtTheCommit) {
    Status s;
    s.bits = 0x0003;   // battery and alerts enabled
    ASSERT_EQ(poll(s), 1);
    // Passes a number to Set_action() for a controller item, picked by its position in the object.
    auto set_num = [&](int index, std::uint32_t v, long op) {
        return Set_action(op, sm2_find("ctlr"), item(index), &v);
    };
    // The text goes in as a zero-padded 15-byte field. A value of 15 characters fills it and has
    // no terminator.
    auto set_text = [&](const char *v, long op) {
        char buf[15] = {};
        std::memcpy(buf, v, std::min<std::size_t>(std::strlen(v), 15));
        return Set_action(op, sm2_find("ctlr"), item(17), buf);
    };
    // Items 3 and 6 take 2 or 3 and refuse the value they already hold. The node keeps answering
    // 0x0003, so each write starts from there: item 3 set to 3 clears 0x01 and writes 0x0002, item
    // 6 set to 3 clears 0x02 and writes 0x0001, and item 7 set to 4 adds 0x04 and writes 0x0007.
    struct Case {
        int index;
        std::uint32_t value;
        int result;
        std::vector<std::uint16_t> writes;
    } cases[] = {
        {3, 2, -1, {}}, {3, 4, -1, {}}, {3, 3, 0, {0x0002}}, {6, 2, -1, {}}, {6, 3, 0, {0x0001}},
        {7, 4, 0, {0x0007}}, {7, 3, -1, {}}, {12, 2, -1, {}}, {11, 3, -1, {}},
    };
    for (auto &c : cases) {
        node->calls.clear();
        EXPECT_EQ(set_num(c.index, c.value, SET_OP_TEST), c.result) << c.index << " " << c.value;
        EXPECT_TRUE(node->calls.empty()) << "the test phase leaves the board alone";
        EXPECT_EQ(set_num(c.index, c.value, SET_OP_COMMIT), c.result) << c.index << " " << c.value;
        EXPECT_EQ(written_bits(), c.writes) << c.index << " " << c.value;
    }
    // The items show the new values right after the commit, without another poll, although the
    // node still answers the old bits.
    EXPECT_EQ(+ctlr().battery_enabled, 3u);
    EXPECT_EQ(+ctlr().alert_status, 3u);
    EXPECT_EQ(+ctlr().pending_alerts, 4u);
    // Now 3: back to 2 sets the bit on what the board holds.
    s.bits = 0x0012;
    node->answers[KCB_CMD_GET_STATUS] = s.bytes(100);
    node->calls.clear();
    EXPECT_EQ(set_num(3, 3, SET_OP_TEST), -1);
    EXPECT_EQ(set_num(3, 2, SET_OP_COMMIT), 0);
    EXPECT_EQ(written_bits(), std::vector<std::uint16_t>{0x0013});
    EXPECT_EQ(+ctlr().battery_enabled, 2u);

    // Ids must be digits. Five and ten digits pass, eleven and thirteen are refused, and fifteen,
    // which fill the field, pass again.
    struct Id {
        const char *value;
        int result;
    } ids[] = {{"12345", 0}, {"1234567890", 0}, {"12345678901", -1}, {"1234567890123", -1},
               {"123456789012345", 0}, {"12a45", -1}};
    for (auto &c : ids) {
        node->calls.clear();
        EXPECT_EQ(set_text(c.value, SET_OP_TEST), c.result) << c.value;
        EXPECT_TRUE(node->calls.empty());
        EXPECT_EQ(set_text(c.value, SET_OP_COMMIT), c.result) << c.value;
        // Finds the write of the server record, command 5, among the calls of the commit. It stays
        // null when the id was refused, which is then checked.
        const RcardNode::Call *w = nullptr;
        for (auto &call : node->calls)
            if (call.cmd == KCB_SENDPKT && call.request.size() > 6 && call.request[4] == 5) w = &call;
        if (c.result != 0) {
            EXPECT_EQ(w, nullptr) << c.value;
            continue;
        }
        ASSERT_NE(w, nullptr) << c.value;
        // The whole 386-byte record goes back, so the commit has to read it first and change just
        // the id field.
        ASSERT_EQ(w->request.size(), 386u);
        // The id is compared over its full 15 bytes: a shorter id must be padded with zeros, or
        // digits of a longer earlier one would remain.
        Bytes id(15, 0);
        std::memcpy(id.data(), c.value, std::strlen(c.value));
        EXPECT_EQ(Bytes(w->request.begin() + 62, w->request.begin() + 77), id) << c.value;
        EXPECT_EQ(std::memcmp(w->request.data() + 100, "rest", 4), 0);
        EXPECT_EQ(std::string(ctlr().system_id, strnlen(ctlr().system_id, 15)), c.value);
    }

    // The board reset: once, at the commit; a failed one is refused.
    node->calls.clear();
    EXPECT_EQ(set_num(28, 1, SET_OP_TEST), 0);
    EXPECT_TRUE(node->calls.empty());
    EXPECT_EQ(set_num(28, 1, SET_OP_COMMIT), 0);
    EXPECT_EQ(node->commands(), std::vector<int>{KCB_RESET});
    // One scripted error is enough, because the set makes a single reset attempt and passes its
    // failure on as a refusal.
    node->errors[KCB_RESET] = {EIO};
    EXPECT_EQ(set_num(28, 1, SET_OP_COMMIT), -1);
    // An error answer to the status read: refused, nothing written.
    node->calls.clear();
    Bytes err = s.bytes(100);
    err[4] = err[5] = 0xFF;
    node->answers[KCB_CMD_GET_STATUS] = err;
    EXPECT_EQ(set_num(7, 4, SET_OP_COMMIT), -1);
    EXPECT_TRUE(written_bits().empty());
}

// Seconds take bits 0 to 5, minutes 6 to 11, hours 12 to 16, days 17 to 21, months 22 to 25, and
// the years since the base start at bit 26. The base year itself packs as 0, so the first case has
// just its month and day bits.
TEST(Sm2Time, PackedDateAndTime) {
    EXPECT_EQ(sm2_pack_time(1990, 1, 1, 0, 0, 0, 1990), (1u << 22) | (1u << 17));
    EXPECT_EQ(sm2_pack_time(2026, 12, 27, 23, 59, 58, 1990),
              (36u << 26) | (12u << 22) | (27u << 17) | (23u << 12) | (59u << 6) | 58u);
}

}  // namespace

// ---- the communication, event log and board NIC groups ----

// An answer of `size` bytes for `command` with the given little-endian fields.
struct Answer {
    Bytes b;
    // Sets the length and the command with bit 15 and leaves the error word at 0, so a fresh
    // Answer counts as good. The size must be at least 6.
    Answer(std::uint16_t command, std::size_t size) : b(size) {
        std::uint16_t len = static_cast<std::uint16_t>(size), cmd = command | 0x8000;
        std::memcpy(b.data(), &len, 2);
        std::memcpy(b.data() + 4, &cmd, 2);
    }
    // The setters return the object itself, which lets a test chain them and end with .b to get
    // the bytes.
    Answer &u16(std::size_t off, std::uint16_t v) { return put(off, &v, 2); }
    Answer &u32(std::size_t off, std::uint32_t v) { return put(off, &v, 4); }
    Answer &u8(std::size_t off, std::uint8_t v) { return put(off, &v, 1); }
    Answer &text(std::size_t off, const std::string &s) { return put(off, s.data(), s.size()); }
    // Writes beyond the end are dropped and one that crosses it is cut, so an offset too large for
    // a short answer does no damage. Texts go in without a terminator and rely on the zeros around
    // them.
    Answer &put(std::size_t off, const void *p, std::size_t n) {
        if (off < b.size()) std::memcpy(b.data() + off, p, std::min(n, b.size() - off));
        return *this;
    }
};

// Fixture for the communication, event log and NIC groups. It does not pick a board class after
// rebuilding the state, so the tests set sm2.kcb_class themselves.
class Sm2Groups : public Sm2Protocol {
protected:
    void SetUp() override {
        Sm2Protocol::SetUp();
        delete_obj(&agent_objects, nullptr, 0);
        make_registry_path(sm2_dir().c_str(), 1);
        sm2 = sm2_state{sm2.fd};
        // Belongs with deleting the objects: the groups remember things between passes, such as a
        // card already read, and that memory has to go along with the objects it describes.
        sm2_groups_reset();
    }
    // Copies an object's data into a T, which must match the layout of the object named. A missing
    // object is reported as a failure and gives zeros, so the test can go on without a null
    // access.
    template <typename T> T data(const char *name) {
        registry_object *o = sm2_find(name);
        EXPECT_NE(o, nullptr) << name;
        T d{};
        if (o) std::memcpy(&d, o->data, sizeof d);
        return d;
    }
    std::string file(const char *name) { return vnl_path(sm2_dir() + "/" + name); }
    bool exists(const char *name) { return ::access(file(name).c_str(), F_OK) == 0; }
    // Counts the packets sent with this command, leaving out ioctls that are not SENDPKT. It
    // covers the time since the call list was last cleared.
    int sends(std::uint16_t command) {
        int n = 0;
        for (auto &c : node->calls) {
            std::uint16_t cmd = 0;
            if (c.cmd == KCB_SENDPKT && c.request.size() >= 6) std::memcpy(&cmd, c.request.data() + 4, 2);
            if (c.cmd == KCB_SENDPKT && cmd == command) ++n;
        }
        return n;
    }
};

TEST_F(Sm2Groups, LineWordDecode) {
    // The rows agree on 1200 baud per 0x40: 0x0205 holds eight of them, 9600, and 0x1008 holds 64,
    // 76800. For the pager the top bits do not count, so 0xF08C is 2400. Bit 0 set gives stop 3,
    // and bit 1 set gives data 2.
    struct Case {
        std::uint16_t word;
        bool pager;
        std::int32_t baud, parity, data, stop;
    } cases[] = {
        {0x0205, false, 9600, 3, 3, 3}, {0x018E, false, 7200, 1, 2, 2}, {0xF08C, true, 2400, 2, 3, 2},
        {0x0040, false, 1200, 2, 3, 2}, {0x0048, true, 1200, 4, 3, 2},  {0x0043, true, 1200, 2, 2, 3},
        {0x1008, false, 76800, 4, 3, 2},
    };
    for (auto &c : cases) {
        std::int32_t v[4];
        sm2_line_decode(c.word, c.pager, v);
        EXPECT_EQ((std::vector<std::int32_t>(v, v + 4)), (std::vector<std::int32_t>{c.baud, c.parity, c.data, c.stop}))
            << std::hex << c.word;
    }
}

TEST_F(Sm2Groups, ClassZeroPortsReadTheirBitsTheirOwnWay) {
    sm2.kcb_class = 0;
    // Scripts one class 0 reply that describes both ports and runs the group. Port 1's fields
    // start at 12 and port 2's at 142; the dial, trap and page words from 316 on are shared by the
    // two.
    auto run = [&](std::uint16_t type2, std::uint16_t dial, std::uint16_t trap, std::uint16_t page) {
        node->answers[KCB_CMD_GET_COMM_QRL] = Answer(6, 366)
                                                  .u16(12, 1)
                                                  .u16(14, 0x0205)
                                                  .text(16, "ATZ")
                                                  .text(58, "AT&F")
                                                  .text(100, "ATDT")
                                                  .u16(142, type2)
                                                  .u16(144, 0x018E)
                                                  .text(146, "R2")
                                                  .text(188, "I2")
                                                  .text(230, "P2")
                                                  .text(272, "PI2")
                                                  .u16(316, dial)
                                                  .u16(318, trap)
                                                  .u16(320, page)
                                                  .u16(322, 0xF08C)
                                                  .b;
        return do_comm();
    };
    // The same set bit reads as 3 on port 1 and as 2 on port 2, for dial-in, trap delivery and
    // page delivery alike. The second run below clears the trap and page words, and the two values
    // change places.
    ASSERT_EQ(run(1, 0x0001, 1, 1), 1);
    auto p1 = data<sm2_comm_data>("comm.1"), p2 = data<sm2_comm_data>("comm.2");
    EXPECT_EQ(+p1.port, 1);
    EXPECT_EQ(+p1.type, 3);
    EXPECT_EQ(+p1.baud, 9600);
    EXPECT_STREQ(p1.modem_reset, "ATZ");
    EXPECT_STREQ(p1.dial_prefix, "ATDT");
    EXPECT_STREQ(p1.port_init, "NULL");
    EXPECT_EQ(+p1.dialin, 3);
    EXPECT_EQ(+p2.dialin, 2);
    EXPECT_EQ(+p1.trap_delivery, 3);
    EXPECT_EQ(+p2.trap_delivery, 2);
    // Page delivery set: port 1 3 with the pager at its defaults, port 2 2 with the pager decoded.
    EXPECT_EQ((std::vector<std::int32_t>{p1.page_delivery, p1.pager_baud, p1.pager_parity, p1.pager_data_bits,
                                         p1.pager_stop_bits}),
              (std::vector<std::int32_t>{3, 0, 1, 1, 1}));
    EXPECT_EQ((std::vector<std::int32_t>{p2.page_delivery, p2.pager_baud, p2.pager_parity, p2.pager_data_bits,
                                         p2.pager_stop_bits}),
              (std::vector<std::int32_t>{2, 2400, 2, 3, 2}));
    EXPECT_EQ(+p2.type, 3);
    EXPECT_EQ(+p2.baud, 7200);
    EXPECT_STREQ(p2.port_init, "PI2");
    EXPECT_STREQ(p1.pcmcia_model, "");
    // Non-PPP: port 1 bit 3, port 2 bit 2; dial-back bit 1 for both.
    ASSERT_EQ(run(3, 0x0006, 0, 0), 1);
    p1 = data<sm2_comm_data>("comm.1");
    p2 = data<sm2_comm_data>("comm.2");
    EXPECT_EQ((std::vector<std::int32_t>{p1.dialin, p1.dialback, p1.non_ppp, p1.trap_delivery, p1.page_delivery}),
              (std::vector<std::int32_t>{2, 2, 3, 2, 2}));
    EXPECT_EQ((std::vector<std::int32_t>{p2.type, p2.dialin, p2.dialback, p2.non_ppp, p2.trap_delivery,
                                         p2.page_delivery, p2.pager_baud}),
              (std::vector<std::int32_t>{5, 3, 2, 2, 3, 3, 0}));
    // Port 2 of type 0: defaults and empty texts.
    ASSERT_EQ(run(0, 0xFFFF, 1, 1), 1);
    p2 = data<sm2_comm_data>("comm.2");
    EXPECT_EQ((std::vector<std::int32_t>{p2.type, p2.baud, p2.parity, p2.data_bits, p2.stop_bits, p2.dialin,
                                         p2.dialback, p2.non_ppp, p2.trap_delivery, p2.page_delivery, p2.pager_baud,
                                         p2.pager_parity, p2.pager_data_bits, p2.pager_stop_bits}),
              (std::vector<std::int32_t>{2, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1}));
    EXPECT_STREQ(p2.modem_reset, "");
    EXPECT_STREQ(p2.port_init, "");
    // An error answer leaves the objects; a type beyond 3 reads 1.
    node->answers[KCB_CMD_GET_COMM_QRL] = Answer(0x7F7F, 12).u16(4, 0xFFFF).b;
    EXPECT_EQ(do_comm(), 2);
    EXPECT_EQ(+data<sm2_comm_data>("comm.2").type, 2);
    ASSERT_EQ(run(7, 0, 0, 0), 1);
    EXPECT_EQ(+data<sm2_comm_data>("comm.2").type, 1);
}

TEST_F(Sm2Groups, ClassOnePcmciaCardPicksThePortAndTheLineType) {
    sm2.kcb_class = 1;
    // Card 2 belongs to port 1 and card 3 to port 2. Card 5 gives no object, and then the
    // communication record is not even requested. Line types 0, 1, 2 and 4 read as 2, 3, 4 and 5,
    // while 3 reads as 1.
    struct Case {
        std::uint16_t card;
        std::uint16_t line_type;
        const char *object;   // nullptr: no comm object
        std::int32_t type;
    } cases[] = {
        {2, 0, "comm.1", 2}, {3, 1, "comm.2", 3}, {2, 2, "comm.1", 4}, {2, 4, "comm.1", 5},
        {2, 3, "comm.1", 1}, {5, 0, nullptr, 0},
    };
    for (auto &c : cases) {
        delete_obj(&agent_objects, nullptr, 0);
        // Makes the next pass ask for the card again; otherwise a row would keep working with the
        // card of the row before.
        sm2_groups_reset();
        node->calls.clear();
        node->answers[KCB_CMD_GET_PCMCIA] = Answer(0x36, 80).u16(12, c.card).text(20, "Modem 56K").b;
        node->answers[KCB_CMD_GET_COMM] = Answer(0x37, 268)
                                              .u16(12, c.line_type)
                                              .u16(14, 0x0205)
                                              .text(16, "ATZ")
                                              .text(58, "ATI")
                                              .text(120, "ATDP")
                                              .text(162, "INIT")
                                              .u16(206, 0x0002)
                                              .u16(208, 0xF08C)
                                              .b;
        ASSERT_EQ(do_zubcomm(), 1) << c.card;
        // The second pass is deliberate: the card must come from memory while the communication
        // record is read afresh, hence one request for the former and two for the latter.
        ASSERT_EQ(do_zubcomm(), 1) << c.card;
        EXPECT_EQ(sends(KCB_CMD_GET_PCMCIA), 1) << "the card is read once";
        if (!c.object) {
            EXPECT_EQ(sm2_find("comm.1"), nullptr);
            EXPECT_EQ(sm2_find("comm.2"), nullptr);
            EXPECT_EQ(sends(KCB_CMD_GET_COMM), 0);
            continue;
        }
        EXPECT_EQ(sends(KCB_CMD_GET_COMM), 2);
        auto d = data<sm2_comm_data>(c.object);
        EXPECT_EQ(+d.port, c.card - 1);
        EXPECT_EQ(+d.type, c.type) << c.line_type;
        EXPECT_EQ((std::vector<std::int32_t>{d.baud, d.parity, d.data_bits, d.stop_bits}),
                  (std::vector<std::int32_t>{9600, 3, 3, 3}));
        EXPECT_STREQ(d.dial_prefix, "ATDP");
        EXPECT_STREQ(d.port_init, "INIT");
        EXPECT_EQ((std::vector<std::int32_t>{d.dialin, d.dialback, d.non_ppp, d.trap_delivery, d.page_delivery}),
                  (std::vector<std::int32_t>{2, 2, 1, 1, 1}));
        EXPECT_EQ((std::vector<std::int32_t>{d.pager_baud, d.pager_parity, d.pager_data_bits, d.pager_stop_bits}),
                  (std::vector<std::int32_t>{2400, 2, 3, 2}));
        EXPECT_STREQ(d.pcmcia_model, "Modem 56K");
    }
    // Failures: the PCMCIA error answer gives 2 and is asked again; a failed request 0.
    delete_obj(&agent_objects, nullptr, 0);
    sm2_groups_reset();
    node->answers[KCB_CMD_GET_PCMCIA] = Answer(0x7F7F, 12).u16(4, 0xFFFF).b;
    EXPECT_EQ(do_zubcomm(), 2);
    node->answers[KCB_CMD_GET_PCMCIA] = Answer(0x36, 80).u16(12, 2).b;
    // The card reply is good and the communication reply carries error word 5. The port object
    // exists all the same, since the check below finds it.
    node->answers[KCB_CMD_GET_COMM] = Answer(0x37, 268).u32(8, 5).b;
    EXPECT_EQ(do_zubcomm(), 2);
    EXPECT_NE(sm2_find("comm.1"), nullptr);
    node->errors[KCB_SENDPKT] = {EIO};
    node->errors[KCB_SETSMIF] = {EIO};
    node->errors[KCB_RESET] = {EIO};
    EXPECT_EQ(do_zubcomm(), 0);
}

// Builds a log reply: the total at 12, then entries of 108 bytes from 16 on, each with its number,
// its date word and up to 100 bytes of text. Entry 2 starts at 232. The dates grow by one per
// entry from date0, so another date0 makes the log look changed. An empty log keeps room for one
// zeroed entry.
Bytes event_log(const std::vector<std::pair<std::uint32_t, std::string>> &entries, std::uint32_t date0 = 0) {
    Answer a(0x0F, 16 + 108 * std::max<std::size_t>(entries.size(), 1));
    a.u16(12, static_cast<std::uint16_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        a.u32(16 + 108 * i, entries[i].first);
        a.u32(20 + 108 * i, date0 + static_cast<std::uint32_t>(i));
        a.text(24 + 108 * i, entries[i].second);
    }
    return a.b;
}

TEST_F(Sm2Groups, EventLogIsRebuiltOnlyWhenTotalOrMarkerMoves) {
    sm2.kcb_class = 1;
    const std::uint32_t date = sm2_pack_time(2001, 2, 3, 4, 5, 6, 1990);
    // The third message fills its 100 bytes without a terminator. The object keeps 99 of them,
    // which leaves room for one.
    node->answers[KCB_CMD_GET_EVENT_LOG] = event_log({{7, "one"}, {8, "two"}, {9, std::string(100, 'x')}}, date);
    ASSERT_EQ(do_event(), 1);
    EXPECT_EQ(data<std::int32_t>("entries"), 3);
    auto e0 = data<sm2_event_data>("event.0"), e2 = data<sm2_event_data>("event.2");
    EXPECT_EQ(+e0.index, 0);
    EXPECT_EQ(+e0.number, 7);
    EXPECT_EQ(Bytes(e0.date, e0.date + 7), (Bytes{0x07, 0xD1, 2, 3, 4, 5, 6}));
    EXPECT_STREQ(e0.message, "one");
    EXPECT_EQ(+e2.index, 2);
    EXPECT_EQ(std::string(e2.message), std::string(99, 'x'));
    // The first request asks for one entry, the second for all.
    ASSERT_EQ(node->calls.size(), 2u);
    // The short first read is enough to learn the total and to see whether anything moved. Its
    // word at 8 is all ones, and the count at 12 is 1; the full read then asks for the total, 3.
    EXPECT_EQ(node->calls[0].request.size(), 14u);
    EXPECT_EQ(node->calls[0].request[12], 1);
    EXPECT_EQ(node->calls[1].request[12], 3);
    std::uint32_t all = 0;
    std::memcpy(&all, node->calls[0].request.data() + 8, 4);
    EXPECT_EQ(all, 0xFFFFFFFFu);
    // Unchanged: one request, nothing rewritten.
    ::unlink(file("event.0").c_str());
    // The object's file was just removed behind the agent's back, so it would come back if the
    // unchanged log were written again.
    node->calls.clear();
    ASSERT_EQ(do_event(), 1);
    EXPECT_EQ(node->calls.size(), 1u);
    EXPECT_FALSE(exists("event.0"));
    // A fourth entry: four objects.
    node->answers[KCB_CMD_GET_EVENT_LOG] = event_log({{7, "one"}, {8, "two"}, {9, "three"}, {10, "four"}}, date);
    ASSERT_EQ(do_event(), 1);
    EXPECT_TRUE(exists("event.0"));
    EXPECT_EQ(+data<sm2_event_data>("event.3").number, 10);
    EXPECT_EQ(data<std::int32_t>("entries"), 4);
    // Fewer entries: the extra objects go.
    node->answers[KCB_CMD_GET_EVENT_LOG] = event_log({{11, "new"}}, date + 100);
    ASSERT_EQ(do_event(), 1);
    EXPECT_EQ(sm2_find("event.1"), nullptr);
    EXPECT_FALSE(exists("event.3"));
    EXPECT_EQ(+data<sm2_event_data>("event.0").number, 11);
    // An empty log is good: total 0, no event objects.
    node->answers[KCB_CMD_GET_EVENT_LOG] = event_log({});
    ASSERT_EQ(do_event(), 1);
    EXPECT_EQ(data<std::int32_t>("entries"), 0);
    EXPECT_EQ(sm2_find("event.0"), nullptr);
    // An error answer leaves everything.
    node->answers[KCB_CMD_GET_EVENT_LOG] = Answer(0x7F7F, 12).u16(4, 0xFFFF).b;
    EXPECT_EQ(do_event(), 2);
    EXPECT_EQ(data<std::int32_t>("entries"), 0);
}

TEST_F(Sm2Groups, EventDatesOfNewerBoardsCountFrom2000) {
    sm2.kcb_class = 1;
    // The flag moves the base year from 1990 to 2000. The packed word holds 26 years, which must
    // come out as 2026 and not 2016.
    sm2.newer = 1;
    node->answers[KCB_CMD_GET_EVENT_LOG] = event_log({{1, "a"}}, sm2_pack_time(2026, 12, 27, 13, 0, 1, 2000));
    ASSERT_EQ(do_event(), 1);
    auto e = data<sm2_event_data>("event.0");
    EXPECT_EQ(Bytes(e.date, e.date + 7), (Bytes{0x07, 0xEA, 12, 27, 13, 0, 1}));
}

TEST_F(Sm2Groups, TheFullReadDecodesOnlyWhatTheAnswerHolds) {
    sm2.kcb_class = 1;
    // The first answer claims 500 entries; the second carries two.
    Bytes first = event_log({{1, "a"}});
    // 500 is 0x01F4, stored low byte first. The total object reports the 500 the board claims,
    // while event objects are made just for the two entries present in the reply.
    first[12] = 500 & 0xFF;
    first[13] = 500 >> 8;
    Bytes second = event_log({{1, "a"}, {2, "b"}});
    second[12] = first[12];
    second[13] = first[13];
    node->answers[KCB_CMD_GET_EVENT_LOG] = second;
    // The scripted node answers the same bytes to both reads: give the total in both.
    ASSERT_EQ(do_event(), 1);
    EXPECT_EQ(data<std::int32_t>("entries"), 500);
    EXPECT_NE(sm2_find("event.1"), nullptr);
    EXPECT_EQ(sm2_find("event.2"), nullptr);
    // 65535 entries: the answer buffer stays inside the 16-bit length word.
    second[12] = second[13] = 0xFF;
    second[20] ^= 1;
    node->answers[KCB_CMD_GET_EVENT_LOG] = second;
    node->calls.clear();
    ASSERT_EQ(do_event(), 1);
    EXPECT_EQ(data<std::int32_t>("entries"), 65535);
    EXPECT_EQ(sm2_find("event.2"), nullptr);
}

TEST_F(Sm2Groups, ClearingTheLogThroughTheTotal) {
    sm2.kcb_class = 1;
    node->answers[KCB_CMD_GET_STATUS] = status_answer(100);
    node->answers[KCB_CMD_GET_EVENT_LOG] = event_log({{1, "a"}, {2, "b"}, {3, "c"}}, 40);
    ASSERT_EQ(do_event(), 1);
    registry_object *entries = sm2_find("entries");
    ASSERT_NE(entries, nullptr);
    // Works on a copy of the item, so that a test can give it another index without changing the
    // registered object.
    auto set = [&](std::int32_t v, long op, long index = 0) {
        registry_item item = entries->items[0];
        item.index = index;
        return set_event_entries(op, entries, &item, &v);
    };
    node->calls.clear();
    // The total accepts the value 0 at index 0 and nothing else, and a test phase sends no packet
    // whatever the value.
    EXPECT_EQ(set(5, SET_OP_TEST), -1);
    EXPECT_EQ(set(5, SET_OP_COMMIT), -1);
    EXPECT_EQ(set(0, SET_OP_TEST, 1), -1);
    EXPECT_EQ(set(0, SET_OP_TEST), 0);
    EXPECT_TRUE(node->calls.empty());
    // Scripted before the commit because the board's log is expected to be empty once it has been
    // cleared.
    node->answers[KCB_CMD_GET_EVENT_LOG] = event_log({});
    EXPECT_EQ(set(0, SET_OP_COMMIT), 0);
    EXPECT_EQ(sends(KCB_CMD_SET_STATUS), 1);
    std::uint16_t bits = 0;
    // Picks the bits word out of the status write; the size check keeps the copy inside shorter
    // requests such as the status read.
    for (auto &c : node->calls)
        if (c.request.size() >= 14 && c.request[4] == KCB_CMD_SET_STATUS) std::memcpy(&bits, c.request.data() + 12, 2);
    EXPECT_TRUE(bits & KCB_STS_CLEAR_LOG);
    for (const char *n : {"event.0", "event.1", "event.2"}) {
        EXPECT_EQ(sm2_find(n), nullptr) << n;
        EXPECT_FALSE(exists(n)) << n;
    }
    EXPECT_EQ(data<std::int32_t>("entries"), 0);
    // Entries the board logs later appear.
    node->answers[KCB_CMD_GET_EVENT_LOG] = event_log({{9, "later"}}, 77);
    ASSERT_EQ(do_event(), 1);
    EXPECT_EQ(+data<sm2_event_data>("event.0").number, 9);
    // A failed clear is refused.
    node->answers[KCB_CMD_GET_STATUS] = Answer(0x7F7F, 12).u16(4, 0xFFFF).b;
    EXPECT_EQ(set(0, SET_OP_COMMIT), -1);
    EXPECT_NE(sm2_find("event.0"), nullptr);
}

TEST_F(Sm2Groups, BoardNicConfigurationAndStatistics) {
    // Bit 0 of the flags is the enabled state. On plain boards bit 1 of the same word gives DHCP,
    // 2 for on and 3 for off. With model4 or newer set, bit 0 of the DNS reply decides instead:
    // row three has the flag bit set and still expects 3. Those boards also get a DNS name, made
    // of the host name, a dot and the domain.
    struct Case {
        int model4, newer;
        std::uint32_t flags, dns_flags;
        std::int32_t dhcp;
        const char *dns_name;
    } cases[] = {
        {0, 0, 0x3, 0x0, 2, ""},
        {0, 0, 0x1, 0x1, 3, ""},
        {1, 0, 0x3, 0x0, 3, "kcb1.example.net"},
        {0, 1, 0x0, 0x1, 2, "kcb1.example.net"},
    };
    for (auto &c : cases) {
        delete_obj(&agent_objects, nullptr, 0);
        sm2_groups_reset();
        node->calls.clear();
        sm2.kcb_class = 1;
        sm2.model4 = c.model4;
        sm2.newer = c.newer;
        const std::uint8_t mac[6] = {0x00, 0x50, 0x5A, 0x01, 0x02, 0x03};
        node->answers[KCB_CMD_GET_NIC_CONFIG] = Answer(0x32, 276)
                                                    .u32(16, c.flags)
                                                    .u8(23, 3)
                                                    .u16(24, 1500)
                                                    .put(26, mac, 6)
                                                    .u32(32, 0x0A000005)
                                                    .u32(36, 0xFFFFFF00)
                                                    .u32(40, 0x0A000001)
                                                    .text(48, "kcb1")
                                                    .text(98, "Board NIC 10/100")
                                                    .b;
        // Scripted for the plain boards as well, so a needless DNS request would succeed and just
        // the count below would reveal it.
        node->answers[KCB_CMD_GET_DNS] = Answer(0x3D, 348).u32(12, c.dns_flags).text(92, "example.net").b;
        ASSERT_EQ(do_niccfg(), 1);
        EXPECT_EQ(sends(KCB_CMD_GET_DNS), c.model4 || c.newer ? 1 : 0);
        auto d = data<sm2_niccfg_data>("niccfg.2");
        EXPECT_EQ(+d.location, 2);
        EXPECT_EQ(+d.type, 2);
        EXPECT_STREQ(d.model, "Board NIC 10/100");
        EXPECT_EQ(Bytes(d.mac, d.mac + 6), Bytes(mac, mac + 6));
        // The reply holds the address words low byte first, while the object holds them high byte
        // first; the mask shows the order most clearly, with its zero byte last.
        EXPECT_EQ(Bytes(d.ip, d.ip + 4), (Bytes{0x0A, 0, 0, 5}));
        EXPECT_EQ(Bytes(d.mask, d.mask + 4), (Bytes{0xFF, 0xFF, 0xFF, 0}));
        EXPECT_EQ(Bytes(d.gateway, d.gateway + 4), (Bytes{0x0A, 0, 0, 1}));
        EXPECT_EQ(+d.enabled, (c.flags & 1) ? 2 : 3);
        EXPECT_EQ(+d.dhcp, c.dhcp);
        EXPECT_EQ(+d.condition, 3);
        EXPECT_EQ(sm2.nic_condition, 3);
        EXPECT_EQ(+d.mtu, 1500);
        EXPECT_STREQ(d.dns_name, c.dns_name);
        EXPECT_TRUE(exists("niccfg.2"));
    }
    // Statistics: counters in item order, duplex and speed into the configuration.
    Answer st(0x34, 156);
    st.u32(12, 100).u8(19, 1);
    // Where the 14 counters sit in the reply. The list skips 48, 76 to 96 and 104, so the offsets
    // cannot be computed from the index. Each counter gets its own value, which makes a swapped
    // pair visible.
    const int offsets[14] = {44, 52, 56, 60, 64, 68, 72, 100, 108, 112, 116, 120, 124, 128};
    for (int i = 0; i < 14; ++i) st.u32(offsets[i], 1000u + static_cast<std::uint32_t>(i));
    node->answers[KCB_CMD_GET_NIC_STATS] = st.b;
    ASSERT_EQ(do_nicstat(), 1);
    auto s = data<sm2_nicstat_data>("nicstat.2");
    EXPECT_EQ(+s.location, 2);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(+s.counters[i], 1000u + static_cast<std::uint32_t>(i)) << i;
    auto d = data<sm2_niccfg_data>("niccfg.2");
    // Duplex and speed arrive with the statistics but are stored in the configuration object, so
    // that object must already exist. A byte of 1 at 19 gives 3, and 0 gives 2.
    EXPECT_EQ(+d.duplex, 3);
    EXPECT_EQ(+d.speed, 100);
    node->answers[KCB_CMD_GET_NIC_STATS] = Answer(0x34, 156).u32(12, 10).u32(8, 62).b;
    ASSERT_EQ(do_nicstat(), 1) << "62 at 8 is a good answer";
    EXPECT_EQ(+data<sm2_niccfg_data>("niccfg.2").duplex, 2);
    // Error answers: 2, objects kept.
    node->answers[KCB_CMD_GET_NIC_STATS] = Answer(0x34, 156).u32(8, 9).b;
    EXPECT_EQ(do_nicstat(), 2);
    EXPECT_EQ(+data<sm2_niccfg_data>("niccfg.2").speed, 10);
    // The board is still marked newer from the last table row, so the configuration pass does ask
    // for DNS, and an error there makes the whole pass return 2.
    node->answers[KCB_CMD_GET_DNS] = Answer(0x7F7F, 12).u16(4, 0xFFFF).b;
    EXPECT_EQ(do_niccfg(), 2);
    EXPECT_EQ(+data<sm2_niccfg_data>("niccfg.2").condition, 3);
}

// The object is written out on its first build and later when the NIC condition just read differs
// from sm2.nic_at_condition, the value the controller last worked with.
TEST_F(Sm2Groups, TheNicObjectIsWrittenWhenTheConditionMovesFromWhatTheControllerUsed) {
    sm2.kcb_class = 1;
    node->answers[KCB_CMD_GET_NIC_CONFIG] = Answer(0x32, 276).u8(23, 2).b;
    ASSERT_EQ(do_niccfg(), 1);
    EXPECT_TRUE(exists("niccfg.2")) << "the first time always";
    ::unlink(file("niccfg.2").c_str());
    // Set by hand because no controller pass runs in this test. It equals the condition 2 in the
    // reply, so the removed file must not come back; the 4 scripted next differs from it and
    // brings the file back.
    sm2.nic_at_condition = 2;
    ASSERT_EQ(do_niccfg(), 1);
    EXPECT_FALSE(exists("niccfg.2"));
    node->answers[KCB_CMD_GET_NIC_CONFIG] = Answer(0x32, 276).u8(23, 4).b;
    ASSERT_EQ(do_niccfg(), 1);
    EXPECT_TRUE(exists("niccfg.2"));
    EXPECT_EQ(sm2.nic_condition, 4);
}
