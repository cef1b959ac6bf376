// The shutdown line on the handler bench: its request against a condition
// request already filed, the reactions that file none, and the event
// threshold.
#include <gtest/gtest.h>

#include "driver/handlers/basic_temp/tests/temp_rig.h"
#include "driver/handlers/shutdown/shutdown.h"

using ftrbench::KindBench;

namespace {

// The same line number goes into both GPI mechanisms of the feature and into Rig::set, so the
// bench raises exactly the line that the record describes.
constexpr std::uint8_t LINE = 8;

sim::tables::Feature shutdown_line(std::uint16_t reaction, std::uint8_t threshold = 0, std::uint8_t window = 0) {
    sim::tables::Feature f;
    f.type = 0xE0;
    f.id = 1;
    f.sub = 1;
    f.count = 0x41;   // keep the interrupt, one verified read
    f.reaction = reaction;
    f.params[0] = threshold;
    f.params[1] = window;
    f.mechanisms = {ftrbench::gpi_mech(1, LINE), ftrbench::composite_mech(2, COMP_POS96), ftrbench::gpi_mech(5, LINE)};
    return f;
}

struct Rig {
    explicit Rig(const nlohmann::json &profile = ftrbench::bench_profile()) : bench(profile) {}
    // A failed ASSERT here leaves only this function, not the test that called it. The line is
    // driven after insert, initialise, enable and one poll tick, so it meets a feature that is
    // fully set up.
    void up(std::vector<sim::tables::Feature> records) {
        ASSERT_TRUE(bench.ready());
        for (auto &f : records) ASSERT_EQ(bench.insert(f), 0);
        bench.init_all();
        bench.enable_all();
        bench.poll_ticks(1, 1);
    }
    // The GPI pass runs even when the level does not change, so set(LINE, false) on a low line
    // still delivers an event.
    void set(int line, bool on) {
        if (on)
            bench.gpi_input[0] |= 1u << line;
        else
            bench.gpi_input[0] &= ~(1u << line);
        bench.gpi_pass(line);
    }
    SHUTDOWNBASIC &basic() { return bench.hd()->ShutdownData.ShutdownBasic; }
    KindBench bench;
};

}  // namespace

TEST(ShutDown, RequestSupersedesAConditionAndGivesItBack) {
    Rig r;
    temprig::Sensor s;   // line 4, files reason 2 when over
    r.up({temprig::record(s), shutdown_line(bit_ShutdownReq)});
    // a requested shutdown waits this long, so that the line's release can cancel it
    r.basic().ulShutdownDelay = 30;
    r.set(temprig::LINE, true);
    EXPECT_EQ(temprig::os_shutdowns(r.bench), std::vector<int>{2});
    // Emptied so that the next two entries stand at index 0 and 1; the line's own request is then
    // iml()[1].
    r.bench.iml().clear();

    r.set(LINE, true);
    EXPECT_EQ(r.basic().ucShutDownPending, 1);
    // the OS layer's cancel of the condition request, then this request
    ASSERT_EQ(temprig::entries(r.bench), (std::vector<std::string>{"add 14/2 sev 2", "add 14/2 sev 15"}));
    const ftrbench::ImlRecord filed = r.bench.iml()[1];
    EXPECT_EQ(filed.data[0], 0x85);
    // 133 is 0x85, the same value as data[0] of the filed record; -1 marks the cancel of request 2
    // before it.
    EXPECT_EQ(temprig::os_shutdowns(r.bench), (std::vector<int>{2, -1, 133}));
    EXPECT_EQ(r.bench.gpi_enabled[0] & (1u << LINE), 1u << LINE);   // the interrupt is kept

    r.bench.iml().clear();
    r.set(LINE, false);
    EXPECT_EQ(r.basic().ucShutDownPending, 0);
    // The temperature line is still raised, so after the second -1 its request 2 is filed again.
    EXPECT_EQ(temprig::os_shutdowns(r.bench), (std::vector<int>{2, -1, 133, -1, 2}));
    ftrbench::ImlRecord remark{};
    for (auto &e : r.bench.iml())
        if (e.choice == 6) remark = e;
    // The remark carries the number of the filed record, which ties the cancel to that request and
    // not to a new one.
    EXPECT_EQ(remark.number, filed.number);
    EXPECT_EQ(remark.severity, 6);
    EXPECT_EQ(remark.data[0], 0x81);

    r.set(LINE, true);   // asserted again: filed again
    EXPECT_EQ(temprig::os_shutdowns(r.bench).back(), 133);
}

TEST(ShutDown, ReactionsThatFileNothing) {
    struct Case {
        const char *what;
        std::uint16_t reaction;
        int auto_shutdown;
    };
    // A value of -1 leaves the profile's automatic shutdown setting alone; 0 writes it as off.
    const Case cases[] = {{"warning only", bit_DisplayWarning, -1}, {"automatic, off", bit_Shutdown, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json p = ftrbench::bench_profile();
        if (c.auto_shutdown >= 0) ftrbench::set_auto_shutdown(p, c.auto_shutdown);
        // Each case gets its own bench, so records and pending flags cannot carry over.
        Rig r(p);
        r.up({shutdown_line(c.reaction)});
        r.set(LINE, true);
        r.set(LINE, false);
        EXPECT_TRUE(r.bench.iml().empty());
        EXPECT_TRUE(r.bench.shutdowns().empty());
        EXPECT_EQ(r.basic().ucShutDownPending, 0);
    }
}

TEST(ShutDown, AStormingLineIsSwitchedOff) {
    Rig r;
    r.up({shutdown_line(0, 2, 10)});
    // Three passes one second apart against a threshold of 2 and a window of 10. The line stays
    // low throughout: the passes themselves are what is counted.
    for (int i = 0; i < 3; ++i) {
        r.bench.advance_seconds(1);
        r.set(LINE, false);
    }
    EXPECT_EQ(temprig::count_console(r.bench, "Monitoring of shut down feature #1 has been disabled."), 1);
    EXPECT_TRUE(r.bench.hd()->ShutdownData.CommonInfo.DeviceState & bit_PhysicallyFailed);
    // Unlike the first test, where the enable bit survives the request, passing the threshold
    // clears it.
    EXPECT_EQ(r.bench.gpi_enabled[0] & (1u << LINE), 0u);
}
