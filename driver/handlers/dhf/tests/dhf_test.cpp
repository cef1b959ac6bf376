// Dhf fan speed control on the handler bench: the output lines of a keep
// mask, the step table, Init and its refusals, the action to step moves,
// the blowout node's period and the blowout run of every poll.
#include <gtest/gtest.h>

#include "driver/hw/devaccess.h"
#include "driver/handlers/basic_fan/tests/fan_rig.h"
#include "driver/handlers/crovane_fan/crovane_fan.h"
#include "driver/handlers/dhf/dhf.h"

using fanrig::Fan;

namespace {

// Field order matters: Dhf{0, 1, 0xF3, 6} fills flags, reg, keep and max by position and leaves
// the rest at these defaults.
struct Dhf {
    std::uint8_t flags = 0;
    std::uint8_t reg = 1;
    std::uint8_t keep = 0xF1;     // lines 1, 2, 3
    std::uint8_t max = 6;
    std::uint8_t step = 2, offset = 10, controller = 0;
    std::uint8_t chip = 1;        // the node's coded period: 1 second
};

// Lays the fields out at the byte positions the handler reads: reg at 3, keep at 4, the ASIC
// selector at 6 and max at 7. The selector is 0 because DhfSetFanSpeed writes the lines only for
// ASIC 0.
Fan dhf_fan(const Dhf &d) {
    Fan f = fanrig::fan(1);
    f.red_group = 0;
    f.descriptor |= FANDESCRIPTOR::bit_FailedFanBlowOut;
    f.blowout = {0x27, 2, d.flags, d.reg, d.keep, 0, 0, d.max, 0, d.step, d.offset, d.controller, d.chip};
    return f;
}

struct Rig : fanrig::Rig {
    Fan fan1;
    explicit Rig(const Dhf &d = Dhf{}, bool sensor = true) : fan1(dhf_fan(d)) {
        // Seeded before up(), whose Init already writes step 0. 0xA5 has bits set both inside and
        // outside the three lines, so a test can see which ones survive: 0xA5 & 0xF1 is 0xA1.
        bench.scan_out[d.reg] = 0xA5;
        temprig::Sensor s;
        s.location = fan1.location;
        s.threshold = 70;
        s.reaction = 0;
        s.line = 12;
        if (sensor)
            up({fanrig::record(fan1), temprig::record(s)}, fanrig::working({fan1}));
        else
            up({fanrig::record(fan1)}, fanrig::working({fan1}));
    }
    OSFEATUREHNDLERS *node() { return bench.hd()->AsicData.BlowoutList; }
    // Returns copies, so a list taken here stays valid after the bench's calls are cleared.
    std::vector<ftrbench::AsicCall> scans() {
        std::vector<ftrbench::AsicCall> out;
        for (auto &c : bench.asic_calls())
            if (c.op == ASICOP_SCAN_WRITE) out.push_back(c);
        return out;
    }
    std::uint8_t step() { return priv(0)->ucNormalSpeed; }
    std::vector<std::uint8_t> speed() {   // FANBASIC bytes 5-8: speed state and percent, valid flags
        std::vector<std::uint8_t> a = temprig::answer(bench, DT_FANBASIC, 1);
        // An answer shorter than nine bytes is returned whole, which avoids forming a range past
        // its end.
        return a.size() >= 9 ? std::vector<std::uint8_t>(a.begin() + 5, a.begin() + 9) : a;
    }
    void reading(std::uint8_t r) { bench.hd()->TempData[0].TempNumbers.ucCelciusTemperature = r; }
};

}  // namespace

TEST(Dhf, LinesAndOutputValues) {
    std::uint8_t shifts[3];
    ASSERT_TRUE(DhfCalculateShifts(0xF1, shifts));
    EXPECT_EQ(std::vector<std::uint8_t>(shifts, shifts + 3), (std::vector<std::uint8_t>{1, 1, 1}));
    // Step 0 has code 4, and 4 << 1 is 0x08; step 1 has code 3, whose two low bits become 0x02 and
    // 0x04, together 0x06.
    const std::uint8_t want[DHF_STEPS] = {0x08, 0x06, 0x0C, 0x04, 0x02, 0x0A, 0x00};
    for (std::uint8_t s = 0; s < DHF_STEPS; ++s) EXPECT_EQ(DhfMorphSpeed(s, shifts), want[s]) << int(s);
    EXPECT_EQ(DhfMorphSpeed(7, shifts), 0xFF);
    // lines 0, 4, 7: code bits land on them in order
    ASSERT_TRUE(DhfCalculateShifts(0x6E, shifts));
    EXPECT_EQ(std::vector<std::uint8_t>(shifts, shifts + 3), (std::vector<std::uint8_t>{0, 3, 5}));
    EXPECT_EQ(DhfMorphSpeed(5, shifts), 0x81);   // code 5: bits 0 and 2
    // fewer than three lines
    EXPECT_FALSE(DhfCalculateShifts(0xF3, shifts));
    // The complement of 0xF3 is 0x0C, two lines, and that of 0xFF has none.
    EXPECT_FALSE(DhfCalculateShifts(0xFF, shifts));
}

TEST(Dhf, InitPutsTheFanAtTheLowestStepAndBlowsOutEveryPoll) {
    Rig r;
    OSFEATUREHNDLERS *n = r.node();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->pInit, HandlerInitDhf);
    EXPECT_EQ(n->pBlowout, HandlerBlowoutDhf);
    EXPECT_EQ(n->pSetup, nullptr);
    const auto scans = r.scans();
    // The one write so far is Init's, made while the rig came up.
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].scan_offset, 1);
    EXPECT_EQ(scans[0].and_mask, 0xF1);
    EXPECT_EQ(scans[0].or_mask, 0x08);
    EXPECT_EQ(scans[0].apply_and, 1);
    EXPECT_EQ(scans[0].apply_or, 1);
    EXPECT_EQ(r.bench.hd()->ucBlowoutMode, BLOWOUT_EVERY_POLL);
    EXPECT_EQ(r.step(), 0);
    EXPECT_EQ(r.speed(), (std::vector<std::uint8_t>{1, 1, 1, 20}));
}

// Each step replaces the last one's code on the three lines, whatever the
// flags byte says; the other lines keep their values.
TEST(Dhf, AStepReplacesTheLastCodeOnTheLines) {
    for (std::uint8_t flags : {0, 1}) {
        Dhf d;
        d.flags = flags;
        Rig r(d);
        // 0xA1 with step 0's 0x08 gives 0xA9.
        EXPECT_EQ(r.bench.scan_out[1], (0xA5 & 0xF1) | 0x08) << int(flags);
        DhfSetFanSpeed(r.bench.hd(), 0, 1);
        // Going back from step 1 (0x06) to step 0 (0x08) shows the clearing: a plain OR would
        // leave 0x0E on the lines.
        DhfSetFanSpeed(r.bench.hd(), 0, 0);
        EXPECT_EQ(r.bench.scan_out[1], (0xA5 & 0xF1) | 0x08) << int(flags);
        DhfSetFanSpeed(r.bench.hd(), 0, 6);
        // Step 6 has code 0, so the AND mask alone makes the change.
        EXPECT_EQ(r.bench.scan_out[1], 0xA5 & 0xF1) << int(flags);
    }
}

TEST(Dhf, SpeedStateOfEachStep) {
    struct Case {
        std::uint8_t max, step, state, pct;
    };
    // State 2 marks the mechanism's own maximum as well as step 6. With max 4, step 4 gives state
    // 2 but keeps its table percentage of 60.
    const Case cases[] = {{6, 1, 1, 30}, {6, 5, 1, 80}, {6, 6, 2, 100}, {4, 4, 2, 60}, {4, 6, 2, 100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << int(c.max) << " step " << int(c.step));
        Dhf d;
        d.max = c.max;
        Rig r(d);
        // Drops Init's write so that the count below covers the one call under test.
        r.bench.asic_calls().clear();
        DhfSetFanSpeed(r.bench.hd(), 0, c.step);
        std::uint8_t shifts[3];
        DhfCalculateShifts(0xF1, shifts);
        ASSERT_EQ(r.scans().size(), 1u);
        EXPECT_EQ(r.scans()[0].or_mask, DhfMorphSpeed(c.step, shifts));
        EXPECT_EQ(r.speed(), (std::vector<std::uint8_t>{1, c.state, 1, c.pct}));
    }
}

TEST(Dhf, ActionToStep) {
    struct Case {
        std::uint8_t step, action, max, next;
    };
    // The moves stop at 0 and at max: step 1 down two gives 0, step 4 up two with max 5 gives 5.
    // Action 9 is no known action and keeps the step.
    const Case cases[] = {
        {0, FANCTL_DOWN_ONE, 6, 0}, {1, FANCTL_DOWN_TWO, 6, 0}, {4, FANCTL_DOWN_TWO, 6, 2},
        {3, FANCTL_DOWN_ONE, 6, 2}, {2, FANCTL_UP_ONE, 6, 3},   {5, FANCTL_UP_TWO, 6, 6},
        {4, FANCTL_UP_TWO, 5, 5},   {0, FANCTL_FULL, 4, 4},     {3, FANCTL_NORMAL, 6, 3},
        {3, 9, 6, 3},               {7, FANCTL_UP_ONE, 6, 7},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DhfStepForAction(c.step, c.action, c.max), c.next)
            << int(c.step) << " action " << int(c.action) << " max " << int(c.max);
}

TEST(Dhf, UnsafeMechanismsAreRefused) {
    // 0xF3 leaves two output lines instead of three, and 7 is above the top step 6; either one
    // makes the mechanism unusable.
    for (const Dhf &d : {Dhf{0, 1, 0xF3, 6}, Dhf{0, 1, 0xF1, 7}}) {
        SCOPED_TRACE(testing::Message() << "keep " << int(d.keep) << " max " << int(d.max));
        Rig r(d);
        EXPECT_TRUE(r.scans().empty());
        // Init returns before it sets the blowout mode, so the mode stays idle.
        EXPECT_EQ(r.bench.hd()->ucBlowoutMode, BLOWOUT_IDLE);
        r.reading(68);   // would be full speed
        EXPECT_EQ(DhfFanSpeedAdjustPerDevice(r.bench.hd(), 0), 0u);
        EXPECT_TRUE(r.scans().empty());
        EXPECT_EQ(r.bench.scan_out[1], 0xA5);
    }
}

// The node's period is the mechanism's chip byte, not its flags.
TEST(Dhf, TheBlowoutNodeRunsOnTheChipBytesPeriod) {
    Dhf d;
    d.flags = 0x01;
    d.chip = 3;   // 3 seconds
    Rig r(d);
    ASSERT_NE(r.node(), nullptr);
    EXPECT_EQ(r.node()->ucPollPeriod, 3);
    r.reading(68);
    int runs = 0;
    for (int i = 0; i < 7; ++i) {   // the first pass starts the period: runs at 4 and 7
        r.bench.advance_seconds(1);
        // Cleared before each pass, so a scan write found afterwards belongs to this pass.
        r.bench.asic_calls().clear();
        r.bench.blowout_pass();
        runs += !r.scans().empty();
    }
    EXPECT_EQ(runs, 2);
}

TEST(Dhf, EveryPollDecidesTheZoneAfresh) {
    Rig r;
    r.reading(30);
    r.bench.advance_seconds(1);
    r.bench.blowout_pass();   // calm: the zone keeps the step
    EXPECT_EQ(r.step(), 0);
    // Still Init's single write: an action of FANCTL_KEEP returns before anything is written.
    EXPECT_EQ(r.scans().size(), 1u);
    r.reading(67);            // 3 below the threshold
    r.bench.advance_seconds(1);
    r.bench.blowout_pass();
    EXPECT_EQ(r.step(), 6);
    ASSERT_EQ(r.scans().size(), 2u);
    EXPECT_EQ(r.scans()[1].or_mask, 0x00);
    EXPECT_EQ(r.bench.scan_out[1], 0xA5 & 0xF1);
    EXPECT_EQ(r.speed(), (std::vector<std::uint8_t>{1, 2, 1, 100}));
    r.reading(50);            // back below t - s: back to normal keeps the step, written again
    r.bench.advance_seconds(1);
    r.bench.blowout_pass();
    EXPECT_EQ(r.step(), 6);
    // Back to normal is not FANCTL_KEEP, so the unchanged step 6 is written a third time.
    EXPECT_EQ(r.scans().size(), 3u);
    EXPECT_EQ(TempFields(r.bench.hd(), 0)->ucBlowoutVote, 0);
}
