// The indicator kind on the handler bench: the light's state from the CRU
// service, each change told once to AsyncNotify and the indicator
// notification, the cleared request of sub-type 1, a failing query and a
// storm of interrupts.
#include <gtest/gtest.h>

#include "driver/features/groups.h"
#include "driver/handlers/basic_indc/basic_indc.h"
#include "driver/handlers/basic_temp/tests/temp_rig.h"

using ftrbench::KindBench;

namespace {

constexpr std::uint8_t LINE = 7;

// Two GPI mechanisms name LINE and a polling one stands beside them, so the same feature can be
// driven by gpi_pass or by poll_ticks. The threshold stays 0 except in the storm test, which
// passes 3.
sim::tables::Feature indicator(std::uint8_t sub = 2, std::uint8_t event_threshold = 0) {
    sim::tables::Feature f;
    f.type = 0xD0;
    f.id = 1;
    f.sub = sub;
    f.params[0] = event_threshold;
    f.params[1] = 0x41;   // 10 seconds
    f.fields = {0x01, 0x00};
    f.mechanisms = {ftrbench::gpi_mech(1, LINE), ftrbench::composite_mech(2, COMP_POS96),
                    ftrbench::gpi_mech(5, LINE), ftrbench::polling_mech(1)};
    return f;
}

struct Rig {
    // The light is set before insert and init_all because Init reads the starting state. Recording
    // begins before both, so a notification sent during start-up would show up in told().
    explicit Rig(sim::tables::Feature f = indicator(), std::uint8_t light = 0) {
        EXPECT_TRUE(bench.ready());
        bench.record_notifies();
        bench.cru().indicator = light;
        EXPECT_EQ(bench.insert(f), 0);
        bench.init_all();
        bench.enable_all();
        bench.poll_ticks(1, 1);
    }
    // The light is switched; the next poll sees it. 1501 byte 1 after it.
    int light(std::uint8_t state) {
        bench.cru().indicator = state;
        bench.poll_ticks(1, 1);
        const std::vector<std::uint8_t> basic = temprig::answer(bench, DT_INDCBASIC, 1);
        // An answer of the wrong size gives -1, which no state byte can equal, so the caller's
        // comparison fails instead of reading past the answer.
        return basic.size() == sizeof(INDCBASIC) ? basic[1] : -1;
    }
    // The codes the indicator notification was told, checking its other arguments.
    std::vector<int> told() {
        std::vector<int> codes;
        int async = 0;
        for (const auto &n : bench.notifies()) {
            // Slot 20 is AsyncNotify and carries INDC_ASYNC_NOTIFY; slot 38 is the indicator
            // notification, whose value is the change code. The two are counted apart and must
            // match at the end, so neither may be sent without the other.
            if (n.slot == 20) {
                EXPECT_EQ(n.value, 1);
                ++async;
            }
            if (n.slot != 38) continue;
            EXPECT_EQ(n.hd, bench.hd());
            EXPECT_EQ(n.args, (std::vector<int>{0, 0, n.value, 7}));
            codes.push_back(n.value);
        }
        EXPECT_EQ(async, int(codes.size()));
        return codes;
    }
    INDCBLOCKS &indc() { return bench.hd()->IndcsData[0]; }
    KindBench bench;
};

}  // namespace

TEST(BasicIndc, InitTakesTheLightsState) {
    Rig r(indicator(), 1);
    EXPECT_EQ(r.indc().CommonInfo.FeatureState, bit_Detected | bit_Avail | bit_Enabled);
    EXPECT_TRUE(r.indc().CommonInfo.DeviceState & bit_PhysicallyPresent);
    EXPECT_EQ(r.indc().IndcBasic.ucCurrState, 1);
    EXPECT_EQ(BasicIndcFields(r.bench.hd(), 0)->ucLastState, 1);
    EXPECT_EQ(r.light(1), 1);
    // The state found at Init becomes the last state, so a light that was already on is not told
    // as a change.
    EXPECT_TRUE(r.told().empty());
    EXPECT_TRUE(r.bench.iml().empty());
}

TEST(BasicIndc, EachChangeIsToldOnce) {
    struct Case {
        const char *what;
        std::vector<std::uint8_t> states;
        std::vector<int> codes;
    };
    // In the last case the public byte shows 5, but the last state must stay 0: the following 1 is
    // then told as 0 to 1, code 1. Had 5 been kept as the last state, the step to 1 would give no
    // code, as 7 to 1 does in ChangeCodes.
    const Case cases[] = {
        {"on and off again", {1, 0}, {1, 2}},
        {"blinking from off", {2}, {4}},
        {"blinking from on", {1, 2}, {1, 4}},
        {"out of blinking", {2, 0, 2, 1}, {4, 2, 4, 1}},
        {"the same state again", {1, 1, 1}, {1}},
        {"a state the light has not", {5, 1}, {1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        for (std::uint8_t s : c.states) EXPECT_EQ(r.light(s), s);   // 1501 follows the light
        EXPECT_EQ(r.told(), c.codes);
    }
}

TEST(BasicIndc, StateRequestBySubType) {
    struct Case {
        std::uint8_t sub;
        std::uint8_t function, subfunction;
        int failed;   // "CRU - Unable to get current Indicator State." at Init and at a poll
    };
    for (const Case &c : {Case{2, 1, 4, 0}, Case{1, 0, 0, 2}}) {
        SCOPED_TRACE(int(c.sub));
        Rig r(indicator(c.sub));
        r.bench.poll_ticks(1, 1);
        // Init and the two poll passes, one from Rig and one here, together make exactly two state
        // requests. For sub-type 1 both go out with function and subfunction 0 and both fail.
        ASSERT_EQ(r.bench.cru_calls().size(), 2u);
        for (const auto &call : r.bench.cru_calls()) {
            EXPECT_EQ(call.function, c.function);
            EXPECT_EQ(call.subfunction, c.subfunction);
        }
        EXPECT_EQ(temprig::count_console(r.bench, "CRU - Unable to get current Indicator State."), c.failed);
    }
}

TEST(BasicIndc, AFailingQueryLeavesTheState) {
    Rig r(indicator(), 1);
    // The carry is set only after Rig has finished, so Init still succeeds and leaves state 1. The
    // failing poll must then keep that 1 although the light is now 0.
    r.bench.cru().set_carry(1, 4, 1);
    EXPECT_EQ(r.light(0), 1);
    EXPECT_EQ(temprig::count_console(r.bench, "CRU - Unable to get current Indicator State."), 1);
    EXPECT_TRUE(r.told().empty());
}

TEST(BasicIndc, StormTakesItOutOfService) {
    Rig r(indicator(2, 3));
    // Six passes one second apart fit well inside the ten-second window, so the threshold of 3 is
    // exceeded on the way. The later passes must not print the warning again.
    for (int i = 0; i < 6; ++i) {
        r.bench.advance_seconds(1);
        r.bench.gpi_pass(LINE);
    }
    EXPECT_EQ(temprig::count_console(r.bench, "Monitoring of UID Indicator has been disabled."), 1);
    EXPECT_TRUE(r.indc().CommonInfo.DeviceState & bit_PhysicallyFailed);
    // Both ways in are closed: the GPI line is masked and the polling entry is switched off. That
    // is why the light(1) below still answers 0.
    EXPECT_EQ(r.bench.gpi_enabled[0] & (1u << LINE), 0u);
    EXPECT_TRUE(r.bench.polling_list()->ucPollFlags & POLL_SWITCHED_OFF);
    EXPECT_EQ(r.light(1), 0);   // not followed any more
}

TEST(BasicIndc, ChangeCodes) {
    struct Case {
        std::uint8_t last, now;
        int code;
    };
    // Between two different known states the code depends on the new state alone. An unknown state
    // on either side gives 0.
    const Case cases[] = {{0, 1, 1}, {1, 0, 2}, {0, 2, 4}, {1, 2, 4}, {2, 0, 2}, {2, 1, 1},
                          {0, 0, 0}, {2, 2, 0}, {0, 7, 0}, {7, 1, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(BasicIndcChange(c.last, c.now), c.code) << int(c.last) << "->" << int(c.now);
}
