// The simulated machine's own pieces: clock, address spaces, profile, journal.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "sim/clock.h"
#include "sim/control.h"
#include "sim/machine.h"
#include "sim/pc_legacy.h"

using namespace sim;

// A new clock is in manual mode: time stands still until advance() or spend() moves it, so the
// exact times below can be relied on.
TEST(MachineClock, ManualAdvanceRunsDueTimersInOrderAtTheirTimes) {
    MachineClock c;
    std::vector<std::pair<int, std::uint64_t>> fired;
    c.add_timer(3000, [&] { fired.push_back({3, c.now_us()}); });
    c.add_timer(1000, [&] {
        fired.push_back({1, c.now_us()});
        c.add_timer(1500, [&] { fired.push_back({15, c.now_us()}); });  // added from a timer, still due
    });
    // Due at 2000, inside the coming advance, so its absence from the list proves the
    // cancellation. A second cancel of the same number finds nothing and returns false.
    std::uint64_t cancelled = c.add_timer(2000, [&] { fired.push_back({2, c.now_us()}); });
    EXPECT_TRUE(c.cancel_timer(cancelled));
    EXPECT_FALSE(c.cancel_timer(cancelled));
    // Runs the timers due up to 2500. The one set at 1500 is added while this call is already
    // under way, so the due list has to be looked at again after each callback.
    c.advance(2500);
    ASSERT_EQ(fired.size(), 2u);
    // Inside a callback now_us() is the timer's own due time, not the 2500 the advance is heading
    // for.
    EXPECT_EQ(fired[0], std::make_pair(1, std::uint64_t(1000)));
    EXPECT_EQ(fired[1], std::make_pair(15, std::uint64_t(1500)));
    EXPECT_EQ(c.now_us(), 2500u);
    c.spend(600);  // busy time moves the clock but runs no timer
    EXPECT_EQ(c.now_us(), 3100u);
    EXPECT_EQ(fired.size(), 2u);
    // The timer due at 3000 is overdue, since spend() left the clock at 3100. An advance of zero
    // moves no time but still runs what is due.
    c.advance(0);
    EXPECT_EQ(fired.size(), 3u);
}

TEST(MachineClock, SleeperWakesWhenManualTimeReachesItsDueTime) {
    MachineClock c;
    std::atomic<bool> done{false};
    std::thread t([&] {
        // The argument is an absolute machine time in microseconds, here 5 s, not a length of
        // time.
        c.sleep_until(5000000);
        done = true;
    });
    // Without this wait the thread might not have begun to sleep when done is checked, and the
    // check for false would pass without testing anything.
    ASSERT_TRUE(c.wait_for_sleepers(1));
    c.advance(4999999);
    // Real time, to give a sleeper woken too early the chance to set done before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    // 4999999 + 1 reaches the due time exactly; a sleeper wakes at its time, not only after it.
    c.advance(1);
    t.join();
    EXPECT_TRUE(done);
}

TEST(MachineClock, ScaledClockRunsAtItsMultipleAndJumps) {
    MachineClock c;
    // At 1000 times real speed, 3 s of machine time pass in about 3 ms. The bound of 2 s below is
    // generous for a slow machine, yet shorter than the 3 s an unscaled clock would take.
    c.set_scaled(1000.0);
    auto start = std::chrono::steady_clock::now();
    std::atomic<int> fired{0};
    c.add_timer(c.now_us() + 2000000, [&] { fired++; });   // 2 s of machine time
    c.sleep_until(c.now_us() + 3000000);                   // 3 s of machine time
    auto real = std::chrono::steady_clock::now() - start;
    EXPECT_LT(real, std::chrono::milliseconds(2000));
    // the clock's own thread runs the timer; on a loaded machine it may come
    // a little after the sleeper
    for (int i = 0; i < 2000 && fired.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(fired.load(), 1);
    // A jump wakes a long sleeper at once.
    c.set_scaled(1.0);
    std::thread t([&] { c.sleep_until(c.now_us() + 3600ull * 1000000); });
    // The sleeper must have worked out its due time before the jump. If it read the clock after
    // it, the due time would lie an hour past the jump and the join would wait for that hour.
    ASSERT_TRUE(c.wait_for_sleepers(1));
    start = std::chrono::steady_clock::now();
    // 3601 s passes the sleeper's 3600 s with a second to spare.
    c.advance(3601ull * 1000000);
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

TEST(PhysicalSpace, PlainRegisterAndOpenBusRanges) {
    PhysicalSpace p;
    ASSERT_TRUE(p.add_memory(0xF0000, 0x10000, 0x00, "rom"));
    // The ROM covers 0xF0000 to 0xFFFFF, so this range would share its last 16 bytes; even a
    // partial overlap is refused.
    EXPECT_FALSE(p.add_memory(0xFFFF0, 0x100));  // overlaps
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    RegisterOps ops;
    // The answer mixes offset and width, so one value shows that both reached the device
    // correctly.
    ops.read = [](std::uint32_t off, int w) { return 0xA0u + off + std::uint32_t(w); };
    ops.write = [&](std::uint32_t off, int, std::uint32_t v) { writes.push_back({off, v}); };
    ASSERT_TRUE(p.add_registers(0xFE000000, 0x1000, ops, "asic"));

    const std::uint8_t sig[] = {'$', 'B', 'I', 'O'};
    // The range is called "rom", but the name does not make it read-only to this call.
    ASSERT_TRUE(p.write(0xF1000, sig, 4));
    auto *va = static_cast<std::uint8_t *>(p.map(0xF1000, 4));
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(va[1], 'B');
    EXPECT_FALSE(p.reg_read(va, 1, nullptr));   // plain memory is not routed

    // The mapping starts 0x10 into the register range, and offsets given to the device count from
    // the start of the range, not from the mapping.
    void *regs = p.map(0xFE000010, 16);
    ASSERT_NE(regs, nullptr);
    std::uint32_t v = 0;
    // 2 bytes into the mapping is offset 0x12, so the device answers 0xA0 + 0x12 + 2 = 0xB4.
    ASSERT_TRUE(p.reg_read(static_cast<char *>(regs) + 2, 2, &v));
    EXPECT_EQ(v, 0xA0u + 0x12 + 2);
    ASSERT_TRUE(p.reg_write(regs, 4, 0x1234));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], std::make_pair(0x10u, 0x1234u));

    // An address nobody claimed still maps, to memory filled with ones as on an open bus. Null is
    // kept for ranges that cannot be served, such as the one below, half inside the ROM and half
    // outside.
    auto *hole = static_cast<std::uint8_t *>(p.map(0x80000000, 8));
    ASSERT_NE(hole, nullptr);
    EXPECT_EQ(hole[7], 0xFF);
    EXPECT_EQ(p.map(0xFFFF0, 0x20), nullptr);   // spans the ROM's end
    p.unmap(hole, 8);
}

TEST(PortSpace, UnclaimedPortsReadAllOnes) {
    PortSpace ports;
    // The ones fill only the width that was asked for: 0xFF for one byte, 0xFFFFFFFF for four.
    EXPECT_EQ(ports.in(0x80, 1), 0xFFu);
    EXPECT_EQ(ports.in(0x80, 4), 0xFFFFFFFFu);
    // The constant lies across its ports low byte first: 59 at 0xC80, CC at 0xC81, 16 at 0xC82 and
    // 01 at 0xC83. A narrow read picks out its own byte.
    ASSERT_TRUE(ports.add_constant(0xC80, 4, 0x0116CC59));
    EXPECT_EQ(ports.in(0xC80, 4), 0x0116CC59u);
    EXPECT_EQ(ports.in(0xC82, 1), 0x16u);
    // 0xC81 already belongs to the four-port constant, so the claim fails although its first port
    // differs.
    EXPECT_FALSE(ports.add_constant(0xC81, 1, 0));
    std::uint32_t last = 0;
    PortOps ops;
    // A port handler gets the full port number, unlike the register handlers of PhysicalSpace,
    // which get an offset. Port 0x2F with value 0x34 gives 0x2F0034.
    ops.write = [&](std::uint16_t port, int, std::uint32_t v) { last = port << 16 | v; };
    ASSERT_TRUE(ports.add(0x2E, 2, ops));
    ports.out(0x2F, 1, 0x34);
    EXPECT_EQ(last, 0x2F0034u);
}

TEST(MachineProfile, ResourceManagerValuesAndCpus) {
    MachineProfile p;
    std::string err;
    ASSERT_TRUE(parse_profile(R"({
        "name": "t", "clock": {"epoch": 1000},
        "cpus": [{"apic_id": 0}, {"apic_id": "0x6"}],
        "memory": [{"base": "0xF0000", "length": 65536, "name": "rom"}],
        "boards": [{"key": 7, "driver": "tovek", "values": {
            "BRDID": "0x59CCB203", "IRQ": 10, "IOADDR": ["0x1800", "0x18FF"],
            "MEMADDR": [["0xFE000000", "0xFE000FFF"], ["0xFF000000", "0xFF00FFFF"]]}}]})",
                              &p, &err)) << err;
    EXPECT_EQ(p.epoch, 1000u);
    ASSERT_EQ(p.cpus.size(), 2u);
    EXPECT_EQ(p.cpus[1].apic_id, 6u);
    ASSERT_EQ(p.boards.size(), 1u);
    auto &v = p.boards[0].values;
    // Four keys give five values, because a list of ranges becomes one value per range under the
    // same name. They come in name order, as nlohmann keeps object keys sorted, so IOADDR precedes
    // IRQ here although the text has them the other way round.
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0].name, "BRDID");
    // The 10 characters and their terminator take 11 bytes and are padded to 16. The terminator is
    // what lets the next line read the bytes as a C string.
    EXPECT_EQ(v[0].bytes.size(), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v[0].bytes.data())), "0x59CCB203");
    // Reads the 32-bit word w of value i. The values are raw bytes, so memcpy is used instead of a
    // cast that would assume alignment.
    auto word = [&](int i, int w) {
        std::uint32_t x;
        std::memcpy(&x, v[i].bytes.data() + 4 * w, 4);
        return x;
    };
    EXPECT_EQ(v[1].name, "IOADDR");
    // Word 0 of a range is its first address and word 1 its last, so this is the upper end of
    // IOADDR.
    EXPECT_EQ(word(1, 1), 0x18FFu);
    EXPECT_EQ(v[2].name, "IRQ");
    EXPECT_EQ(word(2, 0), 10u);
    EXPECT_EQ(v[3].name, "MEMADDR");
    EXPECT_EQ(v[4].name, "MEMADDR");
    // The second MEMADDR value starts with the first address of the second range, so the order
    // within the list is kept.
    EXPECT_EQ(word(4, 0), 0xFF000000u);

    // A machine needs at least one CPU, and the message has to say that this is what is missing.
    EXPECT_FALSE(parse_profile(R"({"cpus": []})", &p, &err));
    EXPECT_NE(err.find("CPU"), std::string::npos);
    EXPECT_FALSE(parse_profile(R"({"cpus": [{"apic_id": "0xZZ"}]})", &p, &err));
    // Text that is not JSON comes back as false, like a bad value; the parser's exception does not
    // reach the caller.
    EXPECT_FALSE(parse_profile("{", &p, &err));
}

TEST(MachineProfile, MemoryContentsByAddress) {
    MachineProfile p;
    std::string err;
    ASSERT_TRUE(parse_profile(R"({"cpus": [{}], "memory": [{"base": "0x0", "length": "0x1000", "name": "low",
        "bytes": {"0x400": "f803 f802", "0x40E": "c09f", "0x800": {"text": "11/07/05"}}}]})", &p, &err)) << err;
    Machine m;
    ASSERT_TRUE(m.apply(p, &err)) << err;
    std::uint8_t b[8];
    ASSERT_TRUE(m.phys.read(0x400, b, 5));
    // Only four bytes are given at 0x400; the fifth shows that memory the profile does not mention
    // is zero.
    EXPECT_EQ(std::vector<std::uint8_t>(b, b + 5), (std::vector<std::uint8_t>{0xF8, 0x03, 0xF8, 0x02, 0x00}));
    ASSERT_TRUE(m.phys.read(0x40E, b, 2));
    // The bytes c0 9f are stored in the order written, so a little-endian word read from them is
    // 0x9FC0.
    EXPECT_EQ(b[0] | b[1] << 8, 0x9FC0);
    ASSERT_TRUE(m.phys.read(0x800, b, 8));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 8), "11/07/05");
    // The first case puts two bytes at 0x0F of a 16-byte range, one past its end. The second has
    // an odd number of digits and the third has characters that are not hex.
    for (const char *bad : {R"({"cpus": [{}], "memory": [{"base": 0, "length": 16, "bytes": {"0x0F": "0102"}}]})",
                            R"({"cpus": [{}], "memory": [{"base": 0, "length": 16, "bytes": {"0x0": "012"}}]})",
                            R"({"cpus": [{}], "memory": [{"base": 0, "length": 16, "bytes": {"0x0": "zz"}}]})"})
        EXPECT_FALSE(parse_profile(bad, &p, &err)) << bad;
}

TEST(LegacyHardware, CmosBytes) {
    Cmos c;
    c.load(nlohmann::json::parse(R"({"cmos": "00 11 22"})"));
    // Starts as a value that is not expected, so a read that reports success without storing
    // anything is caught.
    std::uint8_t v = 0xEE;
    ASSERT_TRUE(c.read(2, &v));
    EXPECT_EQ(v, 0x22);
    // 127 is the last byte, and bytes beyond those given read as zero. A refused index, 128 or -1,
    // is reported by the return value.
    ASSERT_TRUE(c.read(127, &v));
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(c.read(128, &v));
    EXPECT_FALSE(c.read(-1, &v));
    // 258 digits are 129 bytes, one more than the 128 there are. Unlike read(), load() reports
    // this by throwing.
    EXPECT_THROW(c.load(nlohmann::json::parse("{\"cmos\": \"" + std::string(258, '0') + "\"}")), std::exception);
}

TEST(LegacyHardware, ChipsetRegistersAndTheScanChain) {
    Machine m;
    std::string err;
    ASSERT_TRUE(install_legacy_ports(m, nlohmann::json::parse(R"({
        "chipset": {"c94": "0x5A", "c94_keeps": "0x03", "c9b": [1, 2, 3, 4], "c98": 8, "c99": 9, "c9a": 10,
                    "index_15c": {"6": 1, "5": 0}, "index_398": {"0": "0x06", "3": "0x33"}},
        "scan_chain": "a1 b2 c3"})"), &err)) << err;
    // The select register: bits 0-1 as written, the rest as given.
    EXPECT_EQ(m.ports.in(0xC94, 1), 0x58u);
    // c94_keeps is the mask of the bits a write can change: 0xF7 & 0x03 is 3, and 0x5A without
    // those bits is 0x58, together 0x5B.
    m.ports.out(0xC94, 1, 0xF7);
    EXPECT_EQ(m.ports.in(0xC94, 1), 0x5Bu);
    // Bits 0-1 of 0xC94 choose which of the four c9b bytes is seen: 3 gives the last one, 4, and
    // the 1 written next gives 2.
    EXPECT_EQ(m.ports.in(0xC9B, 1), 4u);
    m.ports.out(0xC94, 1, 0x01);
    EXPECT_EQ(m.ports.in(0xC9B, 1), 2u);
    // The top byte comes from 0xC9B and so depends on the select value written just before: 08,
    // 09, 0A, then 02.
    EXPECT_EQ(m.ports.in(0xC98, 4), 0x020A0908u);   // a wider read takes the ports after it
    EXPECT_EQ(m.ports.in(0xDC94, 1), 0xFFu);        // not in the profile: open bus
    // Logical devices behind 0x15C/0x15D.
    for (auto [dev, active] : {std::pair{6, 1u}, {5, 0u}, {4, 0u}}) {
        // Index 7 takes the number of the logical device, and index 0x30 then reads that device's
        // active flag. Device 4 is not in the profile and reads as inactive.
        m.ports.out(0x15C, 1, 7);
        m.ports.out(0x15D, 1, static_cast<std::uint32_t>(dev));
        m.ports.out(0x15C, 1, 0x30);
        EXPECT_EQ(m.ports.in(0x15D, 1), active) << dev;
    }
    // 0x399 by the index in 0x398, bit 7 aside.
    m.ports.out(0x398, 1, 0x83);
    // 0x83 without bit 7 is index 3, hence 0x33; 0x80 below is index 0, hence 0x06.
    EXPECT_EQ(m.ports.in(0x399, 1), 0x33u);
    m.ports.out(0x398, 1, 0x80);
    EXPECT_EQ(m.ports.in(0x399, 1), 0x06u);
    // The chain: started by bit 0 of 0xC64, one byte a read of 0xC63, then all ones.
    m.ports.out(0xC64, 1, m.ports.in(0xC64, 1) | 1);
    // Setting bit 0 took the chain to its first byte; from here each read moves it on, so the
    // order and number of reads matter.
    EXPECT_EQ(m.ports.in(0xC63, 1), 0xA1u);
    EXPECT_EQ(m.ports.in(0xC63, 1), 0xB2u);
    m.ports.out(0xC64, 1, 1);   // still set: no restart
    EXPECT_EQ(m.ports.in(0xC63, 1), 0xC3u);
    EXPECT_EQ(m.ports.in(0xC63, 1), 0xFFu);
    // Only a change of bit 0 from 0 to 1 starts the chain, so it has to be cleared first; the next
    // read then gives the first byte again.
    m.ports.out(0xC64, 1, 0);
    m.ports.out(0xC64, 1, 1);
    EXPECT_EQ(m.ports.in(0xC63, 1), 0xA1u);
    // A second claim of the same ports is refused with a reason.
    EXPECT_FALSE(install_legacy_ports(m, nlohmann::json::parse(R"({"scan_chain": "00"})"), &err));
    EXPECT_FALSE(err.empty());
    // A fresh machine has no claimed ports, so the refusal below can only come from 0x1FF not
    // fitting in a byte.
    Machine other;
    EXPECT_FALSE(install_legacy_ports(other, nlohmann::json::parse(R"({"chipset": {"c94": "0x1FF"}})"), &err));
}

TEST(Journal, EntriesAreNumberedTimedAndEscaped) {
    Machine m;
    // 2500000 microseconds appear as 2.500000 seconds in the formatted line.
    m.clock.advance(2500000);
    m.journal.add("console", "warning", "tovek: a\tb\\c\n");
    auto e = m.journal.since();
    ASSERT_EQ(e.size(), 1u);
    // The stored text loses its final newline but keeps the tab and the backslash as they are;
    // escaping belongs to format() alone.
    EXPECT_EQ(e[0].text, "tovek: a\tb\\c");
    // Tabs separate the fields, so a tab inside the text must be escaped, and with it the
    // backslash that marks an escape.
    EXPECT_EQ(Journal::format(e[0]), "1\t2.500000\tconsole\twarning\ttovek: a\\tb\\\\c");
    // Counting matches the stored text, not the escaped form.
    EXPECT_EQ(m.journal.count("console", "tovek: a\tb\\c"), 1);
    // since(n) gives the entries numbered above n, so a reader can pass the last number it saw and
    // get only newer ones.
    EXPECT_TRUE(m.journal.since(1).empty());
}

// The hardware traces are off until wanted; port writes are seen claimed or not.
TEST(Journal, WantedKindsAndThePortTrace) {
    Machine m;
    std::uint32_t claimed = 0;
    PortOps ops;
    ops.write = [&](std::uint16_t, int, std::uint32_t v) { claimed = v; };
    ASSERT_TRUE(m.ports.add(0x70, 2, ops));
    m.ports.out(0x70, 1, 0x80);
    EXPECT_FALSE(m.journal.wanted("port"));
    // The write above happened before the kind was wanted, and turning the trace on later does not
    // bring it back.
    EXPECT_TRUE(m.journal.of_kind("port").empty());
    m.journal.set_wanted("port", true);
    EXPECT_TRUE(m.journal.wanted("port"));
    EXPECT_FALSE(m.journal.wanted("rom"));
    m.ports.out(0x70, 1, 0x180);   // the width's bits only
    EXPECT_EQ(claimed, 0x180u);    // the device sees what was written
    m.ports.out(0x2E, 2, 0x1234);  // unclaimed: seen all the same
    // Turning the trace off stops new entries but keeps the two already made; the write to 0x71
    // must not appear.
    m.journal.set_wanted("port", false);
    m.ports.out(0x71, 1, 1);
    std::vector<std::string> texts;
    for (auto &e : m.journal.of_kind("port")) texts.push_back(e.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"port 0x70 width 1 value 0x80", "port 0x2e width 2 value 0x1234"}));
}

// A reset is journalled and counted; busy time in a scaled clock ends early when asked to.
TEST(Machine, ResetLineAndABusyWaitThatStops) {
    Machine m;
    EXPECT_EQ(m.resets(), 0u);
    m.reset("ASR timer expired");
    m.reset("again");
    EXPECT_EQ(m.resets(), 2u);
    EXPECT_EQ(m.journal.count("reset", "ASR timer expired"), 1);

    // At real speed the hour asked for below would take an hour, so a quick return can only come
    // from the stop condition.
    m.clock.set_scaled(1.0);
    std::atomic<bool> stop{false};
    std::thread t([&] {
        // Gives spend() time to be under way, so that the condition changes during the wait rather
        // than before it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m.clock.spend(3600ull * 1000000, [&] { return stop.load(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    t.join();
    // The result tells the two endings apart: true when the whole time was spent, false when the
    // condition ended it early.
    EXPECT_TRUE(m.clock.spend(1000, [] { return false; }));
}

TEST(MachineProfile, TheDefaultProfileLoads) {
    MachineProfile p;
    std::string err;
    ASSERT_TRUE(load_profile(VNL_DEFAULT_PROFILE, &p, &err)) << err;
    ASSERT_FALSE(p.boards.empty());
    EXPECT_EQ(p.boards[0].driver, "tovek");
    Machine m;
    // Loading checks the profile by itself; applying it to an empty machine also shows that its
    // parts can be installed together.
    EXPECT_TRUE(m.apply(p, &err)) << err;
}

TEST(ControlServer, RequestLinesAndAnswers) {
    // answer() takes a request line directly, so the parsing is tested here without start() or a
    // socket.
    ControlServer c;
    c.on("echo", [](const std::vector<std::string> &args, bool *) {
        std::string out;
        // The brackets show where one argument ends, so the answer proves that a run of spaces
        // separates words without making empty ones.
        for (auto &a : args) out += "[" + a + "]";
        return out;
    });
    c.on("fail", [](const std::vector<std::string> &, bool *ok) {
        *ok = false;
        return std::string("no such fan");
    });
    // at(5) throws when there are too few arguments. The server must turn that into an "error: "
    // answer, so a handler need not catch its own exceptions.
    c.on("throw", [](const std::vector<std::string> &args, bool *) { return std::to_string(std::stoi(args.at(5))); });
    EXPECT_EQ(c.answer("echo  a   b"), "ok\n[a][b]\n");
    EXPECT_EQ(c.answer("fail"), "error: no such fan\n");
    EXPECT_EQ(c.answer("nothing"), "error: unknown command nothing\n");
    EXPECT_EQ(c.answer("   "), "error: empty request\n");
    EXPECT_EQ(c.answer("throw").rfind("error: ", 0), 0u);
    // A command whose usage has no argument refuses any; one form with
    // arguments lets the handler judge them.
    auto ran = [](const std::vector<std::string> &, bool *) { return std::string("ran"); };
    // The text after # is a remark and does not count as an argument of the usage.
    c.on("interrupt", ran, "interrupt        # once");
    c.on("journal", ran, "journal\njournal KIND     # of one kind");
    EXPECT_EQ(c.answer("interrupt"), "ok\nran\n");
    EXPECT_EQ(c.answer("interrupt 5"), "error: usage: interrupt takes no argument\n");
    EXPECT_EQ(c.answer("journal asic"), "ok\nran\n");
}

// A deferred command waits on its own thread: the socket answers others
// meanwhile, the wait ends when the machine time comes, and stop() ends a
// wait that is still pending.
TEST(ControlServer, DeferredRequestWaitsWithoutStallingTheOthers) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/vnl-control-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/control";
    MachineClock clock;
    // Declared after the clock so that it is destroyed first: its handlers hold a reference to the
    // clock.
    ControlServer c;
    c.on("ping", [](auto &, bool *) { return std::string("pong"); });
    c.on_deferred(
        "sleep",
        [&](const std::vector<std::string> &a, bool *ok) -> std::string {
            // The due time is fixed when the handler runs, so the test may move the clock only
            // once the handler is asleep.
            const std::uint64_t due = clock.now_us() + std::stoull(a.at(0)) * 1000000;
            // sleep_until() returns false when the stop condition ended the wait; the callback
            // given last wakes the sleeper so that it looks at the condition again.
            if (!clock.sleep_until(due, [&] { return c.stopping(); })) {
                *ok = false;
                return "stopped";
            }
            return "slept " + a[0];
        },
        [&] { clock.interrupt(); });
    std::string err;
    ASSERT_TRUE(c.start(path, &err)) << err;

    std::string slept, stopped, reply;
    std::thread first([&] { control_request(path, "sleep 30", &slept); });
    // Once the sleeper is counted, its due time of 30 s is set and the advances below add up to
    // it: 29 + 1.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    ASSERT_TRUE(control_request(path, "ping", &reply));
    EXPECT_EQ(reply, "ok\npong\n");
    clock.advance(29000000);
    // The ping is answered while the sleep is still pending, one second short of its time.
    ASSERT_TRUE(control_request(path, "ping", &reply));
    EXPECT_EQ(slept, "");
    clock.advance(1000000);
    first.join();
    EXPECT_EQ(slept, "ok\nslept 30\n");

    std::thread second([&] { control_request(path, "sleep 5", &stopped); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // stop() makes stopping() true and the clock's interrupt wakes the handler. The waiting client
    // still gets a proper error answer, not just a closed connection.
    c.stop();
    second.join();
    EXPECT_EQ(stopped, "error: stopped\n");
    // No handler may be left asleep on the clock after stop().
    EXPECT_EQ(clock.sleepers(), 0);
    rmdir(dir);
}
