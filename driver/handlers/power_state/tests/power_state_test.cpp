// The power state kind on the handler bench: ucEMPowerRequest from Init and
// the readings of a field of GPI lines, no IML entry, the interrupt kept
// only by the record's flag, and the event threshold.
#include <gtest/gtest.h>

#include "driver/features/groups.h"
#include "driver/handlers/basic_temp/tests/temp_rig.h"
#include "driver/handlers/power_state/power_state.h"

using ftrbench::KindBench;

namespace {

// Drives the kind through simulated GPI inputs and checks the stored request from outside, through
// the bench's data answer. Each test builds a fresh Rig, which inserts, initialises and enables
// the feature before any input is set. Passes are then started either by polling ticks or by a
// direct GPI pass.
constexpr int FIRST_LINE = 12;   // the value is lines 12-14; the interrupt is line 12

sim::tables::Feature power_state(std::uint8_t count = 0x41, std::uint8_t event_threshold = 0) {
    sim::tables::Feature f;
    f.type = 0xE1;
    f.id = 1;
    f.sub = 1;
    f.count = count;
    f.params[0] = event_threshold;
    f.params[1] = 0x41;   // 10 seconds
    const std::uint32_t mask = 7u << FIRST_LINE;
    // The mask is 7 << 12 = 0x7000, written low byte first as 0x00, 0x70.
    f.mechanisms = {{1, 0x20, 7, {std::uint8_t(mask), std::uint8_t(mask >> 8), 0, 0, 0, 0, 0}},
                    ftrbench::composite_mech(2, COMP_POS96), ftrbench::gpi_mech(5, FIRST_LINE),
                    ftrbench::polling_mech(1)};
    return f;
}

struct Rig {
    explicit Rig(sim::tables::Feature f = power_state()) {
        EXPECT_TRUE(bench.ready());
        EXPECT_EQ(bench.insert(f), 0);
        bench.init_all();
        bench.enable_all();
    }
    void value(std::uint32_t v) { bench.gpi_input[0] = v << FIRST_LINE; }
    int request() {
        const std::vector<std::uint8_t> d = temprig::answer(bench, DT_POWERMGMTDATA, 1);
        // An answer of the wrong size gives -1, which no byte value can equal, so the comparison
        // fails instead of reading past the data.
        return d.size() == sizeof(POWERMGMTDATA) ? d[2] : -1;
    }
    KindBench bench;
};

}  // namespace

TEST(PowerState, InitAndTheReadingsAfterIt) {
    struct Case {
        std::uint32_t first;
        int request;
    };
    // 3 equals the initial request and so takes the no-change path; 0 shows that zero is stored
    // like any other value.
    for (const Case &c : {Case{3, 3}, Case{5, 5}, Case{0, 0}}) {
        SCOPED_TRACE(c.first);
        Rig r;
        EXPECT_EQ(r.request(), 3);
        EXPECT_EQ(r.bench.hd()->PwrMgmtData.ucDataAvailable, 1);
        EXPECT_EQ(r.bench.hd()->PowerStateData.FeatureState, bit_Detected | bit_Avail | bit_Enabled);
        EXPECT_TRUE(r.bench.hd()->PowerStateData.DeviceState & bit_PhysicallyPresent);
        r.value(c.first);
        r.bench.poll_ticks(2, 1);
        EXPECT_EQ(r.request(), c.request);
        // 6 differs from all three first values, so every case ends with a real change.
        r.value(6);
        r.bench.poll_ticks(1, 1);
        EXPECT_EQ(r.request(), 6);
        EXPECT_TRUE(r.bench.iml().empty());
    }
}

TEST(PowerState, TheInterruptStaysOnlyWhenTheRecordKeepsIt) {
    // The two counts differ only in bit 0x40; the value must be read in both cases, whatever
    // happens to the interrupt afterwards.
    for (std::uint8_t count : {std::uint8_t(1), std::uint8_t(0x41)}) {
        SCOPED_TRACE(int(count));
        Rig r(power_state(count));
        const std::uint32_t bit = 1u << FIRST_LINE;
        EXPECT_EQ(r.bench.gpi_enabled[0], bit);
        r.value(5);
        r.bench.gpi_pass(FIRST_LINE);
        EXPECT_EQ(r.request(), 5);
        const bool kept = count & FTR_KEEP_INT;
        EXPECT_EQ(r.bench.gpi_list(FIRST_LINE)->bInUse, kept ? 1 : 0);
        EXPECT_EQ(r.bench.gpi_enabled[0], kept ? bit : 0u);
    }
}

TEST(PowerState, EventThresholdTakesItOutOfService) {
    Rig r(power_state(0x41, 3));
    r.value(2);   // read by the passes before the threshold is reached
    // Six passes one second apart fit inside the 10-second window and go beyond the threshold of
    // 3. The message must still appear exactly once.
    for (int i = 0; i < 6; ++i) {
        r.bench.advance_seconds(1);
        r.bench.gpi_pass(FIRST_LINE);
    }
    EXPECT_EQ(temprig::count_console(r.bench, "Monitoring of PowerState #1 has been disabled."), 1);
    EXPECT_TRUE(r.bench.hd()->PowerStateData.DeviceState & bit_PhysicallyFailed);
    EXPECT_EQ(r.bench.gpi_enabled[0], 0u);
    EXPECT_TRUE(r.bench.polling_list()->ucPollFlags & POLL_SWITCHED_OFF);
    // Polling is off as well as the interrupt, so the new 5 is never picked up and the request
    // stays at the 2 read earlier.
    r.value(5);
    r.bench.poll_ticks(2, 1);
    EXPECT_EQ(r.request(), 2);
}
