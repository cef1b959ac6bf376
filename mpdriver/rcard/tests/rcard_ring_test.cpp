// rcard's rings, queues, urgent pump and interrupt drain on an instance
// whose window is plain memory laid out here: tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mpdriver/rcard/rcard.h"
#include "platform/ddi/ddi_kernel.h"
#include "sim/harness/kernel_harness.h"
#include "sim/pc_legacy.h"

using namespace rcard;

namespace {

// Exercises the driver's ring, queue, urgent and drain code with the test itself playing the
// board. A ring is an 8-byte header (16-bit in at 0, out at 2, size at 4) followed by size + 1
// data bytes. The writer moves in, the reader moves out, and equal values mean empty. Tests fill
// the host ring through board_write, call the driver, then check indexes, slots, queues and
// counters, or fetch its answer with board_read. The offsets count from the SMIF header and keep
// the areas apart: a host ring of 8192 bytes ends at 0x4008, below 0x5000.
constexpr std::uint32_t kCard = 0x100, kHost = 0x2000, kCrit = 0x5000, kUrgent = 0x6000;

// An instance with a 256 KB window: SMIF header at 4096, two rings.
struct Fixture {
    explicit Fixture(std::uint16_t card_size = 4095, std::uint16_t host_size = 4095)
        : k(R"({"cpus": [{"apic_id": 0}]})") {
        // Zeroed memory leaves in and out at 0, so both rings start empty and only their sizes
        // have to be written.
        window.assign(WINDOW_SIZE, 0);
        inst.os = rcardw_alloc_os();
        inst.board = &board;
        inst.kind = KIND_MAKER;
        board.window = window.data();
        board.smif = window.data() + SMIF_OFFSET;
        board.card_ring = board.smif + kCard;
        board.host_ring = board.smif + kHost;
        board.crit_log = board.smif + kCrit;
        board.urgent = board.smif + kUrgent;
        // The doorbell is a plain word outside the window. It starts at 1, which the drain takes
        // as a real interrupt; a test sets it to 0 for a spurious one.
        board.out_doorbell = reinterpret_cast<std::uint8_t *>(&doorbell);
        board.snmp_q.max = SNMP_QUEUE_MAX;
        board.urgent_q.max = URGENT_QUEUE_MAX;
        set16(board.card_ring + 4, card_size);
        set16(board.host_ring + 4, host_size);
        // A global, not part of the instance: without the reset a count from an earlier test would
        // carry over into this one.
        rcard_urgent_polls = 0;
        sim::install_rtc_ports(k.machine());
    }
    ~Fixture() {
        // Teardown runs from users to resources: the queues are emptied and the instance halted
        // while its locks and wait variables still exist, and the block that holds them is freed
        // last.
        free_queue(&inst, &board.snmp_q);
        free_queue(&inst, &board.urgent_q);
        rcardw_halt(&inst);
        RCARD_OS *os = inst.os;
        for (auto &l : os->locks) LOCK_DEALLOC(l.lock);
        SV_DEALLOC(os->snmp_wait.sv);
        for (auto &w : os->slot_wait) SV_DEALLOC(w.sv);
        rcardw_free(os, sizeof *os);
    }
    static void set16(std::uint8_t *p, std::uint16_t v) { std::memcpy(p, &v, 2); }
    static std::uint16_t get16(const std::uint8_t *p) {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    std::uint16_t in(std::uint8_t *ring) { return get16(ring); }
    std::uint16_t out(std::uint8_t *ring) { return get16(ring + 2); }
    // Writes bytes into the host ring at in, wrapping, and moves in.
    void board_write(const std::vector<std::uint8_t> &bytes) {
        // There is no check for room, so the caller must leave at least one byte free; filling all
        // size + 1 bytes would bring in back to out and the ring would look empty. With size 15
        // and in 15, the first byte lands at data index 15 and the second at 0. As in a real
        // producer, in moves only after the bytes are in place.
        std::uint8_t *r = board.host_ring;
        const std::uint32_t size = get16(r + 4);
        std::uint32_t at = get16(r);
        for (auto b : bytes) {
            r[8 + at] = b;
            at = (at + 1) % (size + 1);
        }
        set16(r, static_cast<std::uint16_t>(at));
    }
    void place_host(std::uint16_t in_, std::uint16_t out_) {
        set16(board.host_ring, in_);
        set16(board.host_ring + 2, out_);
    }
    // Reads the packet at the card ring's out and consumes it.
    std::vector<std::uint8_t> board_read() {
        std::uint8_t *r = board.card_ring;
        const std::uint32_t size = get16(r + 4);
        std::uint32_t at = get16(r + 2);
        // An empty ring gives an empty vector, which a caller can tell from a packet because a
        // packet has at least its header.
        if (at == get16(r)) return {};
        // The length is put together byte by byte, low byte first, since its two bytes may lie on
        // either side of the wrap.
        std::uint16_t len = static_cast<std::uint16_t>(r[8 + at] | r[8 + (at + 1) % (size + 1)] << 8);
        std::vector<std::uint8_t> p;
        for (std::uint32_t i = 0; i < len; ++i) p.push_back(r[8 + (at + i) % (size + 1)]);
        set16(r + 2, static_cast<std::uint16_t>((at + len) % (size + 1)));
        return p;
    }
    std::uint32_t stat(int i) const { return inst.stats.counts[i]; }

    sim::KernelHarness k;
    std::vector<std::uint8_t> window;
    std::uint32_t doorbell = 1;
    RCARD_BOARD board{};
    RCARD_INSTANCE inst{};
};

std::vector<std::uint8_t> packet(std::uint16_t len, std::uint16_t seq, std::uint16_t cmd, std::uint8_t fill = 0xA5) {
    // At least 8 bytes are allocated so that the header writes stay in bounds even for a shorter
    // len; the final resize then cuts to the length asked for. Bytes 6 and 7 are zero and the fill
    // starts at byte 8.
    std::vector<std::uint8_t> p(len < 8 ? 8 : len, fill);
    std::memcpy(p.data(), &len, 2);
    std::memcpy(p.data() + 2, &seq, 2);
    std::memcpy(p.data() + 4, &cmd, 2);
    p[6] = p[7] = 0;
    p.resize(len);
    return p;
}

}  // namespace

// The usable room is (out - in - 1) modulo (size + 1). For in 12, out 4 and size 15 that is 7, so
// 6 bytes fit and in becomes 18 % 16 = 2. For in 3 and out 9 it is 5, so 5 bytes fit and 6 do not.
// A refused put returns 4, leaves in alone and counts one drop.
TEST(RcardRing, PutRefusesWhatLeavesNoFreeByte) {
    struct Case {
        std::uint16_t size, in, out;
        std::uint32_t len;
        int result;
        std::uint16_t in_after;
    };
    const Case cases[] = {
        {15, 15, 0, 1, 4, 15},   // in = size, out = 0: one free byte, a 1-byte put refused
        {15, 0, 0, 16, 4, 0},    // an empty ring of 16 bytes takes at most 15
        {15, 0, 0, 15, 0, 15},
        {15, 5, 5, 15, 0, 4},
        {15, 12, 4, 6, 0, 2},    // wraps: 4 at the end, 2 at the start
        {15, 3, 9, 5, 0, 8},     // out ahead of in
        {15, 3, 9, 6, 4, 3},
    };
    for (const auto &c : cases) {
        Fixture f(c.size);
        Fixture::set16(f.board.card_ring, c.in);
        Fixture::set16(f.board.card_ring + 2, c.out);
        std::vector<std::uint8_t> data(c.len);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
        EXPECT_EQ(rcard_put_pkt_in_SMIF(&f.inst, data.data(), c.len), c.result) << c.in << "/" << c.out << " " << c.len;
        EXPECT_EQ(f.in(f.board.card_ring), c.in_after);
        EXPECT_EQ(f.stat(RCARD_STAT_DROPPED), c.result ? 1u : 0u);
        EXPECT_EQ(f.stat(RCARD_STAT_CARD_PUT), c.result ? 0u : 1u);
        // Only the wrapping row checks the data itself: bytes 1 to 4 fill indexes 12 to 15, and 5
        // and 6 continue at 0 and 1.
        if (c.result == 0 && c.in == 12) {
            const std::uint8_t *d = f.board.card_ring + 8;
            EXPECT_EQ(d[12], 1);
            EXPECT_EQ(d[15], 4);
            EXPECT_EQ(d[0], 5);
            EXPECT_EQ(d[1], 6);
        }
    }
}

TEST(RcardRing, GetReadsAcrossTheWrapAndCutsToTheDestination) {
    // A length word straddling the wrap.
    {
        Fixture f(4095, 15);
        // With 16 data bytes and both indexes at 15, the low length byte sits at index 15 and the
        // high one at 0. The 10 bytes end at (15 + 10) % 16 = 9, where out must stop.
        f.place_host(15, 15);
        f.board_write(packet(10, 7, 0x8002, 0x33));
        std::uint8_t dst[16] = {};
        std::uint32_t copied = 0;
        rcard_get_pkt_from_SMIF(&f.inst, dst, sizeof dst, &copied);
        EXPECT_EQ(copied, 10u);
        EXPECT_EQ(Fixture::get16(dst), 10);
        EXPECT_EQ(Fixture::get16(dst + 4), 0x8002);
        EXPECT_EQ(dst[9], 0x33);
        EXPECT_EQ(f.out(f.board.host_ring), 9);
        EXPECT_EQ(f.stat(RCARD_STAT_HOST_READ), 1u);
    }
    // 4100 bytes into 4096: the first 4096, out past all 4100.
    {
        Fixture f(4095, 8191);
        f.place_host(8000, 8000);
        auto p = packet(4100, 1, 13);
        // Each byte carries its own index modulo 256, so a copy that slips by a few bytes at the
        // wrap, 192 bytes into the packet, fails the comparison; a constant fill would hide it.
        for (std::size_t i = 8; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
        f.board_write(p);
        std::vector<std::uint8_t> dst(4096);
        std::uint32_t copied = 0;
        rcard_get_pkt_from_SMIF(&f.inst, dst.data(), 4096, &copied);
        EXPECT_EQ(copied, 4096u);
        EXPECT_EQ(0, std::memcmp(dst.data(), p.data(), 4096));
        // Out has to skip the 4 bytes that did not fit as well, or the next read would take them
        // for a packet header. Here it ends at 12100 % 8192 = 3908.
        EXPECT_EQ(f.out(f.board.host_ring), (8000 + 4100) % 8192);
    }
}

TEST(RcardQueue, DropsTheOldestBeyondItsMaximum) {
    struct Case {
        bool urgent;
        int put;
        std::uint16_t count;
    };
    // Each row puts one packet more than the queue holds: 101 into 100 and 5001 into 5000.
    for (const Case c : {Case{false, 101, 100}, Case{true, 5001, 5000}}) {
        Fixture f;
        PKT_QUEUE &q = c.urgent ? f.board.urgent_q : f.board.snmp_q;
        for (int i = 0; i < c.put; ++i) {
            std::uint32_t v = static_cast<std::uint32_t>(i);
            // The put that overflows returns 4 like the others; the loss shows only in which
            // packet comes out first.
            EXPECT_EQ(queue_pkt(&f.inst, &q, &v, 4), 4);
        }
        EXPECT_EQ(q.count, c.count);
        EXPECT_EQ(q.state, Q_QUEUED);
        std::uint32_t first = 0;
        // The return value is the number of packets left after this one, 99 or 4999.
        EXPECT_EQ(dequeue_pkt(&f.inst, &q, &first, 4), c.count - 1);
        EXPECT_EQ(first, 1u);   // number 0 was dropped
    }
    Fixture f;
    std::uint8_t b[4];
    // Taking from an empty queue returns 0 and leaves the state free.
    EXPECT_EQ(dequeue_pkt(&f.inst, &f.board.snmp_q, b, 4), 0);
    EXPECT_EQ(f.board.snmp_q.state, S_FREE);
}

// The word at u + 2 goes up by one with each packet written, and the packet itself starts at u +
// 16. Three packets with sequences 0, 1 and 2 are queued and the word at u + 4 is never updated,
// so each of the later two has to wait out the full time.
TEST(RcardUrgent, UnacknowledgedPacketsGoOutOnePerFiftyOneSeconds) {
    Fixture f;
    f.inst.configured = R_CONFIGURED;
    std::uint8_t *u = f.board.urgent;
    for (std::uint16_t i = 0; i < 3; ++i) {
        auto p = packet(12, i, 0x31);
        queue_urgent_pkt(&f.inst, p.data(), 12);
    }
    rcard_tmout_urgent_buf(&f.inst);
    // The first went out at once; the board never acknowledges.
    EXPECT_EQ(Fixture::get16(u), 1);
    EXPECT_EQ(Fixture::get16(u + 2), 1);
    EXPECT_EQ(Fixture::get16(u + 16 + 2), 0);
    std::vector<std::uint64_t> written;
    std::uint16_t last = 1;
    for (int s = 1; s <= 120; ++s) {
        // One second per step, so that the step number at which the count changes is the time of
        // the write in seconds. The loop runs on to 120 to show that nothing follows the third
        // packet at 102.
        f.k.clock().advance(1000000);
        if (Fixture::get16(u + 2) != last) {
            last = Fixture::get16(u + 2);
            written.push_back(static_cast<std::uint64_t>(s));
            EXPECT_EQ(Fixture::get16(u + 16 + 2), last - 1);   // the packet's own sequence
        }
    }
    EXPECT_EQ(written, (std::vector<std::uint64_t>{51, 102}));
    EXPECT_EQ(f.board.urgent_q.count, 0);
}

TEST(RcardUrgent, AnAcknowledgedPacketLetsTheNextOutAtTheNextPoll) {
    Fixture f;
    std::uint8_t *u = f.board.urgent;
    for (std::uint16_t i = 0; i < 2; ++i) {
        auto p = packet(12, i, 0x31);
        // The first packet goes straight into the buffer and the second waits in the queue. The
        // pump is not called by hand here; the clock step below is enough to send the second.
        rcard_put_pkt_in_urgent_buf(&f.inst, p.data(), 12);
    }
    // An acknowledgement is the word at u copied to u + 4; the equality lets the next packet out
    // after 1 second instead of 51.
    Fixture::set16(u + 4, Fixture::get16(u));   // the board took it
    f.k.clock().advance(1000000);
    EXPECT_EQ(Fixture::get16(u + 2), 2);
    EXPECT_EQ(f.board.urgent_q.count, 0);
}

TEST(RcardDrain, StopsOnHalfAPacketAndOnNoProgress) {
    {
        Fixture f;
        // A packet's sequence is the slot number it answers, so the packet with sequence 1
        // completes this slot, while slot 2 stays free and its packet is dropped.
        f.board.slots[1].state = S_WAITING;
        std::uint8_t ans1[64] = {};
        f.board.slots[1].answer = ans1;
        f.board.slots[1].answer_length = 64;
        f.board_write(packet(20, 1, 0x8004));
        f.board_write(packet(20, 2, 0x8005));   // no waiter: dropped
        auto third = packet(30, 3, 0x8006);
        // The header promises 30 bytes but only 14 are in the ring. The drain returns 4 and leaves
        // out at the packet's start, 20 + 20 = 40, and does not count it as dropped.
        third.resize(14);
        const std::uint16_t third_at = f.in(f.board.host_ring);
        f.board_write(third);
        EXPECT_EQ(rcardc_common_intr(&f.inst), 4);
        EXPECT_EQ(f.out(f.board.host_ring), third_at);
        EXPECT_EQ(f.board.slots[1].state, S_ANSWERED);
        EXPECT_EQ(Fixture::get16(ans1 + 4), 0x8004);
        EXPECT_EQ(f.stat(RCARD_STAT_DROPPED), 1u);
        EXPECT_EQ(f.stat(RCARD_STAT_INTERRUPTS), 1u);
        EXPECT_EQ(f.doorbell, 1u);   // written back
    }
    {
        Fixture f;
        // A length of 0 never moves out, so the same header is met again and again. The drain's
        // own bound ends this with 3 after 999 drops, instead of looping forever in the interrupt
        // handler.
        f.board_write({0, 0, 0, 0, 0x04, 0x80, 0, 0});
        EXPECT_EQ(rcardc_common_intr(&f.inst), 3);
        EXPECT_EQ(f.stat(RCARD_STAT_DROPPED), 999u);
    }
}

// Every row sends one 24-byte packet and looks at slot 5. An error answer still completes the slot
// and is counted besides; command 0x8031 needs iml_answer set even when the slot is waiting.
// Delivered or dropped, the packet is consumed, so in equals out afterwards.
TEST(RcardDrain, DispatchTable) {
    struct Case {
        const char *what;
        std::uint16_t seq, cmd;
        bool waiting, iml_flag;
        std::uint16_t slot_after;
        std::uint32_t dropped, errors;
    };
    const Case cases[] = {
        {"answer to a waiter", 5, 0x8002, true, false, S_ANSWERED, 0, 0},
        {"answer to a slot not waiting", 5, 0x8002, false, false, S_FREE, 1, 0},
        {"error answer to a waiter", 5, 0xFFFF, true, false, S_ANSWERED, 0, 1},
        {"IML answer while the flag is clear", 5, 0x8031, true, false, S_WAITING, 1, 0},
        {"IML answer while the flag is set", 5, 0x8031, true, true, S_ANSWERED, 0, 0},
        {"sequence out of range", 140, 0x8002, false, false, S_FREE, 1, 0},
    };
    for (const auto &c : cases) {
        Fixture f;
        std::uint8_t ans[16] = {};
        f.board.iml_answer = c.iml_flag;
        if (c.waiting) {
            f.board.slots[5].state = S_WAITING;
            f.board.slots[5].answer = ans;
            // Less than the 24 bytes sent and than the 16-byte array, so a copy that ignored the
            // slot's length would show in ans[12].
            f.board.slots[5].answer_length = 12;
        }
        f.board_write(packet(24, c.seq, c.cmd, 0x77));
        EXPECT_EQ(rcardc_common_intr(&f.inst), 0) << c.what;
        EXPECT_EQ(f.board.slots[5].state, c.slot_after) << c.what;
        EXPECT_EQ(f.stat(RCARD_STAT_DROPPED), c.dropped) << c.what;
        EXPECT_EQ(f.stat(RCARD_STAT_ERROR_ANSWER), c.errors) << c.what;
        EXPECT_EQ(f.in(f.board.host_ring), f.out(f.board.host_ring)) << c.what;
        if (c.slot_after == S_ANSWERED) {
            EXPECT_EQ(Fixture::get16(ans + 4), c.cmd);
            EXPECT_EQ(ans[11], 0x77);
            EXPECT_EQ(ans[12], 0);   // cut to the slot's 12 bytes
        }
    }
}

TEST(RcardDrain, SpuriousInterruptOnTheMakersBoard) {
    Fixture f;
    f.doorbell = 0;
    f.board_write(packet(8, 0, 13));
    EXPECT_EQ(rcardc_common_intr(&f.inst), -1);
    EXPECT_EQ(f.stat(RCARD_STAT_SPURIOUS), 1u);
    // The packet stays in the ring, as a spurious interrupt must not consume anything.
    EXPECT_EQ(f.out(f.board.host_ring), 0);
    f.board.host_ring = nullptr;
    f.doorbell = 1;
    EXPECT_EQ(rcardc_common_intr(&f.inst), 3);
}

TEST(RcardDrain, HostQueryIsAnsweredWithTheNextSequenceAndTheClock) {
    // 2024-03-05 14:07:09 on the machine's clock.
    Fixture f;
    // The seconds the clock has already run are taken off, so that epoch plus running time gives
    // the wanted moment.
    f.k.clock().set_epoch(1709647629 - f.k.clock().now_us() / 1000000);
    f.board.sequence = 41;
    f.board_write(packet(8, 77, 1));
    EXPECT_EQ(rcardc_common_intr(&f.inst), 0);
    auto a = f.board_read();
    ASSERT_EQ(a.size(), 16u);
    // The answer carries the board's counter, 41 + 1, and not the query's own sequence 77.
    EXPECT_EQ(Fixture::get16(a.data() + 2), 42);
    EXPECT_EQ(Fixture::get16(a.data() + 4), 0x8001);
    EXPECT_EQ(std::vector<std::uint8_t>(a.begin() + 8, a.begin() + 12), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(std::vector<std::uint8_t>(a.begin() + 12, a.end()), (std::vector<std::uint8_t>{0xC9, 0xE1, 0xCA, 0x88}));
    EXPECT_EQ(f.board.sequence, 42);
    EXPECT_EQ(f.stat(RCARD_STAT_HOST_READ), 1u);
    EXPECT_EQ(f.stat(RCARD_STAT_BOARD_REQUESTS), 1u);
    // With the card ring full the answer is lost and the drain ends with 4.
    Fixture g(15);
    // In 15 with out 0 is a full 16-byte ring, so the answer to the first query cannot be put.
    Fixture::set16(g.board.card_ring, 15);
    g.board_write(packet(8, 1, 1));
    g.board_write(packet(8, 2, 1));
    EXPECT_EQ(rcardc_common_intr(&g.inst), 4);
    // The first query is consumed although its answer was lost; the second, at bytes 8 to 15,
    // stays unread.
    EXPECT_EQ(g.out(g.board.host_ring), 8);
}

TEST(RcardDrain, SnmpPassThroughIsQueuedWholeForTheReader) {
    Fixture f;
    f.board.snmp_q.state = S_WAITING;
    f.board_write(packet(40, 3, 13, 0x42));
    EXPECT_EQ(rcardc_common_intr(&f.inst), 0);
    ASSERT_EQ(f.board.snmp_q.count, 1);
    // The queue entry has the fixed length SNMP_BUFFER, not the packet's 40 bytes; the reader
    // finds the true length in the packet's header.
    EXPECT_EQ(f.board.snmp_q.head->length, SNMP_BUFFER);
    EXPECT_EQ(f.board.snmp_q.head->data[39], 0x42);
    EXPECT_EQ(f.board.snmp_q.state, S_ANSWERED);
    EXPECT_EQ(f.stat(RCARD_STAT_BOARD_REQUESTS), 1u);
}

TEST(RcardDrain, RingLocationsOutsideTheWindowEndTheDrain) {
    Fixture f;
    f.board.host_ring = f.board.window + WINDOW_SIZE - 100;
    // Only 100 bytes remain before the window's end, while the header and data need 8 + 201. Both
    // indexes are 0, so this is refused with 3 before the ring could pass as merely empty.
    Fixture::set16(f.board.host_ring + 4, 200);   // the data area would run past the window
    EXPECT_EQ(rcardc_common_intr(&f.inst), 3);
    Fixture g;
    Fixture::set16(g.board.host_ring, 5000);   // in beyond the ring's size
    EXPECT_EQ(rcardc_common_intr(&g.inst), 3);
}
