// The fan-control action decision on the handler bench: two temperature
// sensors and two fan controllers in zone 2, the sensor states, the zone
// cache of one pass and the failed-fan action.
#include <gtest/gtest.h>

#include "driver/handlers/basic_fan/tests/fan_rig.h"
#include "driver/handlers/crovane_fan/crovane_fan.h"

using fanrig::Fan;

namespace {

// With this threshold the full-speed test, which comes before FanCtlCheckState, takes over at 70 -
// 3 = 67 degrees.
constexpr std::uint8_t T = 70;      // both sensors' threshold
constexpr std::uint8_t OFFSET = 10; // t = 60
constexpr std::uint8_t STEP = 5;    // t - s = 55

// Fans and sensors must share zone 2, because a controller in a nonzero zone counts only the
// sensors of its own zone type. The tests write sensor values straight into the health data, so a
// decision works on exactly the numbers given.
struct Rig : fanrig::Rig {
    Fan a = fanrig::fan(1), b = fanrig::fan(2);
    Rig() {
        a.red_group = b.red_group = 0;
        temprig::Sensor s1, s2;
        s1.id = 3;
        s2.id = 4;
        s1.location = s2.location = 2;
        s1.threshold = s2.threshold = T;
        s1.line = 12;
        s2.line = 13;
        s1.reaction = s2.reaction = 0;
        up({fanrig::record(a), fanrig::record(b), temprig::record(s1), temprig::record(s2)}, fanrig::working({a, b}));
        // The fan index doubles as the controller bit: fan 0 marks mask 1, fan 1 marks mask 2, and
        // a zone served by both shows 3. Equal bits would make the second fan look like the first
        // one asking again.
        for (int i : {0, 1}) bench.hd()->FanStats[i].Mechanisms[MECHPOS_BLOWOUT + FANCTL_CONTROLLER_BYTE] = std::uint8_t(i);
    }
    // A sensor's reading, raised flag and remembered reading.
    void sensor(int k, std::uint8_t r, std::uint8_t raised, std::uint8_t m) {
        // A remembered reading of 0 would be taken as unset and replaced by the current reading
        // during the decision, so the tests pass nonzero values.
        bench.hd()->TempData[k].TempNumbers.ucCelciusTemperature = r;
        TempFields(bench.hd(), std::uint8_t(k))->ucBlowoutVote = raised;
        TempFields(bench.hd(), std::uint8_t(k))->ucRememberedTemp = m;
    }
    // The two zeros are the controller and asic arguments, which the decision ignores; the
    // controller bit comes from the fan's mechanism bytes.
    std::uint8_t decide(int fan) {
        return FanCtlDetermineActionForController(STEP, OFFSET, 0, std::uint8_t(fan), 0, bench.hd());
    }
    // Zeroing the cache clears the evaluated flag and controller mask of every zone. The sensors'
    // raised flags, their remembered readings and ucFailedFanForced live elsewhere and carry over
    // into the next pass.
    void new_pass() { std::memset(bench.hd()->ucZoneActionCache, 0, sizeof bench.hd()->ucZoneActionCache); }
};

}  // namespace

// The order of the checks matters: 54 is also more than 5 below 65, but the test against t - s =
// 55 comes first and gives NORMAL. In the last row an unsigned comparison would see 246 above 5
// and step up instead of returning to normal.
TEST(FanControl, SensorStates) {
    struct Case {
        std::uint8_t r, m, raised, state;
    };
    // t = 60, s = 5
    const Case cases[] = {
        {61, 0, 0, FANCTL_UP_ONE}, {60, 0, 0, FANCTL_KEEP},      // not raised: above t steps up
        {66, 65, 1, FANCTL_UP_ONE}, {65, 65, 1, FANCTL_KEEP},    // raised, at or above m
        {54, 65, 1, FANCTL_NORMAL},                              // below t - s
        {59, 65, 1, FANCTL_DOWN_TWO},                            // more than 5 below m
        {61, 65, 1, FANCTL_DOWN_ONE}, {62, 65, 1, FANCTL_KEEP},  // more than 3 below m, or not
        {0xF6, 0x05, 1, FANCTL_NORMAL},                          // signed: -10 is below t - s
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.r) << " m " << int(c.m) << " raised " << int(c.raised));
        EXPECT_EQ(FanCtlCheckState(c.r, c.m, STEP, T - OFFSET, c.raised), c.state);
    }
}

// The numerically highest sensor state wins, and a step down survives only if all sensors of the
// zone ask for one. In the first row 61 is below 65 - 3 and votes DOWN_ONE, but the sensor at 65
// votes KEEP, so the zone keeps its speed. In the third row 67 reaches 70 - 3 and gives FULL
// before the raised flag is considered.
TEST(FanControl, ZoneDecision) {
    struct Case {
        const char *what;
        std::uint8_t r1, raised1, m1, r2, raised2, m2;
        std::uint8_t action;
    };
    const Case cases[] = {
        {"one raised sensor 4 below, one at its reading", 61, 1, 65, 65, 1, 65, FANCTL_KEEP},
        {"both 4 below", 61, 1, 65, 61, 1, 65, FANCTL_DOWN_ONE},
        {"3 below the threshold", 67, 0, 30, 25, 0, 25, FANCTL_FULL},
        {"over the target", 61, 0, 30, 25, 0, 25, FANCTL_UP_ONE},
        {"both below target - step", 50, 1, 65, 50, 1, 65, FANCTL_NORMAL},
        {"all calm", 40, 0, 40, 40, 0, 40, FANCTL_KEEP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case is needed because a decision changes the zone cache and may
        // change the sensors' flags and remembered readings.
        Rig r;
        r.sensor(0, c.r1, c.raised1, c.m1);
        r.sensor(1, c.r2, c.raised2, c.m2);
        EXPECT_EQ(r.decide(0), c.action);
        const ZONEACTIONENTRY *z = FanCtlZone(r.bench.hd(), 2);
        EXPECT_EQ(z->ucZoneEvaluated, 1);
        EXPECT_EQ(z->ucZoneAction, c.action);
        EXPECT_EQ(z->ucZoneCtrlMask, 1);
    }
}

// The deciding sensor stores its vote for later passes: 62 is above 60, so its flag is set and 62
// is remembered. At 50, below 55, the NORMAL vote clears the flag and remembers 50, which lets the
// sensor step up again from the target.
TEST(FanControl, RaiseAndReturnKeepTheSensorsFlagAndReading) {
    Rig r;
    r.sensor(0, 62, 0, 40);
    r.sensor(1, 40, 0, 40);
    EXPECT_EQ(r.decide(0), FANCTL_UP_ONE);
    EXPECT_EQ(TempFields(r.bench.hd(), 0)->ucBlowoutVote, 1);
    EXPECT_EQ(TempFields(r.bench.hd(), 0)->ucRememberedTemp, 62);
    EXPECT_EQ(FanCtlZone(r.bench.hd(), 2)->ucZoneSensor, 0);
    // Without a cleared cache the zone would still count as evaluated with controller 0 marked,
    // and the next call would return KEEP without looking at the sensors.
    r.new_pass();
    r.sensor(0, 50, 1, 62);   // back below t - s
    r.sensor(1, 40, 0, 40);
    EXPECT_EQ(r.decide(0), FANCTL_NORMAL);
    EXPECT_EQ(TempFields(r.bench.hd(), 0)->ucBlowoutVote, 0);
    EXPECT_EQ(TempFields(r.bench.hd(), 0)->ucRememberedTemp, 50);
}

// A cached action is handed once to each controller whose mask bit is still clear; a repeated
// request gets KEEP, so a controller does not apply the same step twice in a pass. In the next
// pass 67 equals its remembered reading, yet the answer is FULL again because the threshold margin
// is checked first.
TEST(FanControl, OneDecisionPerZoneAndPass) {
    Rig r;
    r.sensor(0, 67, 0, 30);
    r.sensor(1, 25, 0, 25);
    EXPECT_EQ(r.decide(0), FANCTL_FULL);
    EXPECT_EQ(r.decide(1), FANCTL_FULL);   // the second controller takes the zone's action
    EXPECT_EQ(r.decide(0), FANCTL_KEEP);   // the first asks again in the same pass
    EXPECT_EQ(FanCtlZone(r.bench.hd(), 2)->ucZoneCtrlMask, 3);
    r.new_pass();
    EXPECT_EQ(r.decide(0), FANCTL_FULL);
}

// Bits 0 to 7 fit the one-byte mask. The reading of 67 would otherwise give FULL, so KEEP together
// with an unevaluated zone shows that the call returned before touching the cache.
TEST(FanControl, AControllerBitOutsideTheMaskIsRefused) {
    Rig r;
    r.sensor(0, 67, 0, 30);
    r.bench.hd()->FanStats[0].Mechanisms[MECHPOS_BLOWOUT + FANCTL_CONTROLLER_BYTE] = 8;
    EXPECT_EQ(r.decide(0), FANCTL_KEEP);
    EXPECT_EQ(FanCtlZone(r.bench.hd(), 2)->ucZoneEvaluated, 0);
}

// While a present fan is failed, each call returns FULL and sets ucFailedFanForced. The first call
// after the failure ends uses up that flag and returns DOWN_ONE, so the return from full speed is
// reported exactly once.
TEST(FanControl, FailedFanAction) {
    Rig r;
    FANBLOCKS &f = r.fan(1);
    EXPECT_EQ(FanCtlDetermineFailedFanAction(r.bench.hd()), FANCTL_KEEP);
    f.CommonInfo.DeviceState |= bit_PhysicallyFailed;
    EXPECT_EQ(FanCtlDetermineFailedFanAction(r.bench.hd()), FANCTL_FULL);
    EXPECT_EQ(FanCtlDetermineFailedFanAction(r.bench.hd()), FANCTL_FULL);
    f.CommonInfo.DeviceState &= std::uint16_t(~bit_PhysicallyFailed);
    EXPECT_EQ(FanCtlDetermineFailedFanAction(r.bench.hd()), FANCTL_DOWN_ONE);
    EXPECT_EQ(FanCtlDetermineFailedFanAction(r.bench.hd()), FANCTL_KEEP);
    // a failed fan that is not present does not count
    f.CommonInfo.DeviceState = bit_PhysicallyFailed;
    EXPECT_EQ(FanCtlDetermineFailedFanAction(r.bench.hd()), FANCTL_KEEP);
}

// Only fan 0 has the blow-out bit, and it reacts to the failure of fan 1. Fan 1's own controller
// does not check for failed fans; it gets FULL from the zone cache, so fan 0 must be asked first.
TEST(FanControl, AFailedFanForcesFullSpeedForABlowOutController) {
    Rig r;
    r.fan(0).FanBasic.FanDescriptor |= FANDESCRIPTOR::bit_FailedFanBlowOut;
    r.sensor(0, 40, 0, 40);
    r.sensor(1, 40, 0, 40);
    r.set(r.b.monitor, false);
    r.bench.gpi_pass(r.b.monitor);
    ASSERT_TRUE(r.fan(1).CommonInfo.DeviceState & bit_PhysicallyFailed);
    EXPECT_EQ(r.decide(0), FANCTL_FULL);
    EXPECT_EQ(FanCtlZone(r.bench.hd(), 2)->ucZoneSensor, 0xFF);
    EXPECT_EQ(r.decide(1), FANCTL_FULL);
    // repaired: one pass back to normal, the sensors taken as raised
    r.set(r.b.monitor, true);
    r.poll();
    r.new_pass();
    // The forced pass treats each sensor as raised and adds 1 to its remembered reading. A reading
    // still at its remembered 40 is thus compared with 41, gets past the at-or-above check, and is
    // below 55, hence NORMAL. The action already starts at NORMAL, so no sensor exceeds it and the
    // raised flags stay set.
    EXPECT_EQ(r.decide(0), FANCTL_NORMAL);
    EXPECT_EQ(TempFields(r.bench.hd(), 0)->ucBlowoutVote, 1);
    r.new_pass();
    // The forced flag is used up and the sensors are still raised, so a reading equal to the
    // remembered one gives KEEP.
    EXPECT_EQ(r.decide(0), FANCTL_KEEP);
}
