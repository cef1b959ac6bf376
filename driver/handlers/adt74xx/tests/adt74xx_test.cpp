// The ADT74XX fan controller kind on the handler bench: an ADT7463 (or a
// register file as an ADT7461) on the ASIC's first bus, its fans and
// sensors claimed through their link mechanisms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "driver/handlers/adt74xx/adt74xx.h"
#include "driver/handlers/basic_temp/tests/temp_rig.h"
#include "driver/hw/cru.h"
#include "sim/asic/adt7463.h"

namespace {

// The controller's register mechanism and the simulated bus both use this address, so the chip
// answers only while the two agree.
constexpr std::uint8_t CHIP = 0x5C;
// Fan and sensor links carry this id as their first data byte. After claiming, that byte holds the
// controller's index instead.
constexpr std::uint8_t CTLR_ID = 1;

// The defaults give a fan that is claimed on channel 0. Tests also fill it by position, as in
// FanSpec{3, 1, 1} for id 3, channel 1, tach 1, so the order of the members matters.
struct FanSpec {
    std::uint8_t id = 2;
    std::uint8_t channel = 0;
    std::uint8_t tach = 0;
    std::uint8_t flags = LINK_FAN_CTLR;
    std::uint16_t descriptor = FANDESCRIPTOR::bit_TachForFault;
    std::uint16_t reaction = bit_DisplayWarning;
    std::uint16_t red_group = 0;
    std::uint16_t red_reaction = bit_DisplayWarning;
};

// The defaults give a local sensor in slot 0 that is over its threshold above 60. Like FanSpec it
// is filled by position, so new members belong at the end.
struct SensorSpec {
    std::uint8_t id = 5;
    std::uint8_t sub = 14;
    std::uint8_t slot = 0;
    std::uint16_t descriptor = 0;
    std::uint16_t reaction = bit_ShutdownReq | bit_DedicatedIndicator;
    std::uint8_t threshold = 60;
};

// Builds the controller's feature record. The init block, if there is one, follows the six fixed
// field bytes, and its length goes into the third of them.
sim::tables::Feature controller(std::uint8_t sub, std::vector<std::uint8_t> init = {}, std::uint8_t param = 1) {
    sim::tables::Feature r;
    r.type = 0xB0;
    r.id = CTLR_ID;
    r.sub = sub;
    const std::uint8_t length = std::uint8_t(init.size());
    // usCntlrParam, the init block's length, the apply flag and the block's offset in the record
    r.fields = {0, 0, length, 0, param, 0};
    r.mechanisms = {ftrbench::composite_mech(2, COMP_POLLED), ftrbench::composite_mech(5, COMP_POLLED),
                    {6, 0x22, 1, {CHIP, 0}}, ftrbench::polling_mech(1), {8, 0x20, 6, {0}}};
    if (length) {
        // the block sits at the end of the record's fixed part
        const std::size_t at = 4 + 30 + r.fields.size();
        (void)at;
        r.fields.insert(r.fields.end(), init.begin(), init.end());
    }
    return r;
}

// Turns a FanSpec into a feature record whose link mechanism names the controller, the channel,
// the tachometer and the link flags.
sim::tables::Feature fan(const FanSpec &s) {
    sim::tables::Feature r;
    r.type = 0x20;
    r.id = s.id;
    r.sub = 8;
    r.reaction = s.reaction;
    r.red_reaction = s.red_reaction;
    r.red_group = s.red_group;
    // The descriptor is stored low byte first: 0x0123 becomes 0x23, 0x01.
    r.fields = {std::uint8_t(s.descriptor & 0xFF), std::uint8_t(s.descriptor >> 8), 0, 0, 0};
    r.mechanisms = {{6, 0x29, 1, {CTLR_ID, s.channel, s.tach, s.flags}}};
    // a fan block's state on GPI lines 8-9
    if (s.flags & LINK_FANBLK) r.mechanisms.push_back({1, 0x20, 7, {0x00, 0x03, 0, 0, 0, 0, 0}});
    return r;
}

// A sensor links to the controller as a fan does, but its slot takes the channel's place and
// LINK_TEMP_CTLR marks the link as a temperature one.
sim::tables::Feature sensor(const SensorSpec &s) {
    sim::tables::Feature r;
    r.type = 0x30;
    r.id = s.id;
    r.sub = s.sub;
    r.location = 3;
    r.reaction = s.reaction;
    r.fields = {std::uint8_t(s.descriptor & 0xFF), std::uint8_t(s.descriptor >> 8), s.threshold, 0, 0};
    r.mechanisms = {{6, 0x29, 1, {CTLR_ID, s.slot, 0, LINK_TEMP_CTLR}}};
    return r;
}

// One bench with one chip, brought up to its first poll. A failed attach leaves asic null, so each
// test asserts on it before touching anything else.
struct Rig {
    Rig(std::vector<FanSpec> fans, std::vector<SensorSpec> sensors, std::uint8_t sub = 8,
        std::vector<std::uint8_t> init = {}) {
        // Several tests build a rig per loop pass in the same process, so discovery results must
        // not carry over from one rig to the next.
        ADT74XXForgetDiscovery();
        EXPECT_TRUE(bench.ready());
        asic = bench.attach_asic();
        EXPECT_NE(asic, nullptr);
        // ASSERT macros cannot be used in a constructor, so the failure is recorded by the EXPECT
        // above and set-up simply ends here.
        if (!asic) return;
        asic->bus(0).attach(CHIP, &chip);
        setup(chip);
        // The chip is already on the bus here, and the controller goes in before the fans and
        // sensors whose links name it.
        EXPECT_EQ(bench.insert(controller(sub, init)), 0);
        for (auto &f : fans) EXPECT_EQ(bench.insert(fan(f)), 0);
        for (auto &s : sensors) EXPECT_EQ(bench.insert(sensor(s)), 0);
        bench.init_all();
        bench.enable_all();
        bench.poll_ticks(1, 1);   // the first pass starts the polling period
    }
    static void setup(sim::Adt7463 &c) { (void)c; }
    ADT74XXCTLRDATA *d() { return ADT74XXData(bench.hd(), 0); }
    // Fans and sensors are indexed in order of insertion, not by id: the default fan has id 2 but
    // is f(0).
    FANBLOCKS &f(int i) { return bench.hd()->FansData[i]; }
    TEMPERATUREBLOCKS &t(int i) { return bench.hd()->TempData[i]; }
    void poll() { bench.poll_ticks(1, 1); }
    // A poll while the chip does not answer: the retries sleep on the machine
    // clock, which a helper moves on while anyone sleeps.
    void poll_silent() {
        // Shared by the polling thread and the helper, hence atomic.
        std::atomic<bool> done{false};
        sim::MachineClock &clock = bench.kernel().clock();
        std::thread pump([&] {
            // The bound ends the helper even if done is never set. Beyond it nobody moves the
            // clock for a sleeping poll.
            for (int i = 0; i < 100000 && !done; ++i) {
                // Time moves only while someone sleeps, so the clock stands still while the poll
                // is doing work.
                if (clock.sleepers() > 0) clock.advance(50000);
                std::this_thread::yield();
            }
        });
        poll();
        // Must come before the join, which would otherwise wait for the helper to use up its whole
        // loop.
        done = true;
        pump.join();
    }
    // Searches the chip's write log, which includes what set-up wrote, so a false answer covers
    // initialisation as well as later polls.
    bool wrote(std::uint8_t reg) const {
        const auto &w = chip.written();
        return std::find(w.begin(), w.end(), reg) != w.end();
    }

    ftrbench::KindBench bench;
    sim::MgmtAsic *asic = nullptr;
    sim::Adt7463 chip;
};

}  // namespace

// Uses the second fan and the second sensor to show that registers and bits are worked out from
// the link's channel and slot, not fixed to the first one.
TEST(Adt74xx, ClaimsItsFansAndSensorsAndFillsTheRegisterTables) {
    Rig r({FanSpec{}, FanSpec{3, 1, 1}}, {SensorSpec{}, SensorSpec{6, 17, 1, bit_Remote | bit_2ndRemote}});
    ASSERT_TRUE(r.asic);
    ADT74XXCTLRDATA *d = r.d();
    EXPECT_EQ(d->ucChipFlags & ADT_CHIP_7463, ADT_CHIP_7463);
    // One bit per claimed fan: bits 0 and 1 give 0x3. The sensor mask works the same way.
    EXPECT_EQ(d->ulFanMask, 0x3u);
    EXPECT_EQ(d->ucSensorMask, 0x3);
    EXPECT_EQ(d->Fan[1].Tach.ucReg, 0x2A);
    // Fan 0's minimum starts at 0x54 and takes two registers, so channel 1 is at 0x54 + 2 = 0x56.
    // Duty registers are single bytes, 0x30 and then 0x31.
    EXPECT_EQ(d->Fan[1].TachMin.ucReg, 0x56);
    // Fan 0's mask bit is 0x04, so the next channel has 0x08.
    EXPECT_EQ(d->Fan[1].IntMask.ucData, 0x08);
    EXPECT_EQ(d->Fan[1].Duty.ucReadReg, 0x31);
    EXPECT_EQ(d->Fan[1].PwmConfig.ucReadReg, 0x5D);
    EXPECT_EQ(d->Sensor[1].ucValueReg, 0x26);
    // Sensor 0's limit is at 0x4F, and slot 1's is two registers further on.
    EXPECT_EQ(d->Sensor[1].Limit.ucWriteReg, 0x51);
    EXPECT_EQ(d->Sensor[1].ucFaultBit, 0x80);
    EXPECT_EQ(d->Sensor[1].AlertMask.ucData, 0x20);
    // the links now name the controller's index
    EXPECT_EQ(r.bench.hd()->FanStats[0].Mechanisms[128 + 2], 0);
    // the sensors' limits are programmed with their thresholds, their alerts unmasked
    EXPECT_EQ(r.chip.reg(0x4F), 60);
    // No test temperature has been set yet; 30 is what the simulated chip starts with.
    EXPECT_EQ(r.t(0).TempNumbers.ucCelciusTemperature, 30);
    EXPECT_EQ(r.t(0).CommonInfo.FeatureState & bit_Enabled, bit_Enabled);
}

// Covers both sources of the speed percent and how each behaves when reads fail: a lost 12 V
// reading invalidates the percent, while a silent chip on the duty path keeps the last one.
TEST(Adt74xx, SpeedFromThe12VInputOrTheDuty) {
    struct Case {
        std::uint8_t high, low;   // 0x24 and 0x77's low bits
        std::uint32_t volts;
        std::uint8_t pct;
    } cases[] = {{0xC0, 0, 1200, 100}, {0xFF, 3, 1596, 133}};
    // The percent is the voltage against 1200: 1200 / 12 = 100 and 1596 / 12 = 133. The second
    // case shows that it is not capped at 100.
    for (const Case &c : cases) {
        FanSpec s;
        s.flags = LINK_FAN_CTLR | LINK_12V | (1 << 5);   // the 12 V input of controller 0
        Rig r({s}, {});
        ASSERT_TRUE(r.asic);
        r.chip.reg(0x24) = c.high;
        r.chip.reg(0x77) = c.low;
        r.poll();
        EXPECT_EQ(r.f(0).FanTool.ulVoltage, c.volts);
        EXPECT_EQ(r.f(0).FanBasic.ucSpeedPct, c.pct);
        EXPECT_EQ(r.f(0).FanBasic.ucSpeedPctIsValid, 1);
        // a failed 12 V read: the percent is no longer valid, the pass goes on
        r.chip.fail_reads(0x24, true);
        r.poll_silent();
        EXPECT_EQ(r.f(0).FanBasic.ucSpeedPctIsValid, 0);
        EXPECT_EQ(r.f(0).FanBasic.ucSpeedPct, 0);
    }
    // Without LINK_12V the percent comes from the duty register 0x30, where the full 255 is shown
    // as 99, not 100.
    Rig r({FanSpec{}}, {});
    ASSERT_TRUE(r.asic);
    r.chip.reg(0x30) = 255;
    r.poll();
    EXPECT_EQ(r.f(0).FanBasic.ucSpeedPct, 99);
    // a chip that stops answering leaves the last values and never stops the pass
    r.chip.set_nak(true);
    // The plain poll would block here, because the retries sleep on a clock that nobody else
    // advances.
    r.poll_silent();
    r.chip.set_nak(false);
    EXPECT_EQ(r.f(0).FanBasic.ucSpeedPct, 99);
    r.poll();
    EXPECT_EQ(r.f(0).FanBasic.ucSpeedPct, 99);
}

// A 16-bit count can never exceed a limit of 0xFFFF, so comparing the two finds nothing wrong with
// a stopped fan. The failed bit must still be set, and must stay set once the status register
// reads clear.
TEST(Adt74xx, AStoppedTachometerNeverClearsTheFailedBit) {
    Rig r({FanSpec{}}, {});
    ASSERT_TRUE(r.asic);
    r.chip.stop_fan(0);
    r.chip.reg(0x54) = 0xFF;
    r.chip.reg(0x55) = 0xFF;
    // The driver keeps its own copy of the limit, so the copy is changed along with the chip's
    // registers.
    r.d()->Fan[0].TachMin.ucLow = 0xFF;
    r.d()->Fan[0].TachMin.ucHigh = 0xFF;
    r.poll();
    EXPECT_TRUE(r.f(0).CommonInfo.DeviceState & bit_PhysicallyFailed);
    r.chip.reg(0x42) = 0;   // status read clear; the count alone must not repair it
    r.poll();
    EXPECT_TRUE(r.f(0).CommonInfo.DeviceState & bit_PhysicallyFailed);
}

// Follows one failure through two stages: the poll logs it, masks the alert and asks for a blowout
// check, and only the blowout pass changes the speed state.
TEST(Adt74xx, AFailedFanIsLoggedMaskedAndRaisesTheSpeedStateAtBlowout) {
    Rig r({FanSpec{}, FanSpec{3, 1, 1}}, {});
    ASSERT_TRUE(r.asic);
    EXPECT_EQ(FanFields(r.bench.hd(), 0)->ucFanState, 1);
    EXPECT_EQ(r.chip.reg(0x75) & 0x04, 0);   // unmasked while running
    // Set-up may have logged something already, so the test looks for growth and not for a fixed
    // size.
    const std::size_t before = r.bench.iml().size();
    // Zeroed so that requests made during set-up are not taken for the failure's.
    r.bench.hd()->ulBlowoutRequests = 0;
    r.chip.stop_fan(0);
    r.poll();
    EXPECT_TRUE(r.f(0).CommonInfo.DeviceState & bit_PhysicallyFailed);
    EXPECT_GT(r.bench.iml().size(), before);
    EXPECT_NE(FanFields(r.bench.hd(), 0)->ucFanState, 1);
    EXPECT_EQ(r.chip.reg(0x75) & 0x04, 0x04);   // masked once failed
    EXPECT_GT(r.bench.hd()->ulBlowoutRequests, 0u);
    r.bench.blowout_pass();
    EXPECT_EQ(r.d()->ucHighSpeed, 1);
    EXPECT_EQ(r.f(0).FanBasic.ucSpeedState, 2);
    // High speed belongs to the controller, so the fan that still runs is moved to state 2 along
    // with the failed one.
    EXPECT_EQ(r.f(1).FanBasic.ucSpeedState, 2);
}

// With the threshold at 60, a reading of 65 goes over and 50 comes back. Each crossing must act
// once on the log, the shutdown request and the alert mask, and the return must undo the last two.
TEST(Adt74xx, TemperatureOverAndBelowItsThreshold) {
    Rig r({}, {SensorSpec{}});
    ASSERT_TRUE(r.asic);
    r.bench.hd()->CruStatus |= CRU_HLED1;
    const std::uint32_t count = r.bench.hd()->ulBlowoutRequests;
    r.chip.set_temp(0, 65);
    r.poll();
    EXPECT_EQ(r.t(0).TempBasic.bOverThreshold, 1);
    // Compared with the earlier count, so that exactly one request is tied to this crossing.
    EXPECT_EQ(r.bench.hd()->ulBlowoutRequests, count + 1);
    ASSERT_FALSE(r.bench.iml().empty());
    EXPECT_EQ(temprig::entries(r.bench)[0], "add 2/1 sev 9");
    EXPECT_EQ(temprig::os_shutdowns(r.bench), std::vector<int>{2});
    EXPECT_EQ(r.chip.reg(0x74) & 0x10, 0x10);   // the alert masked while over
    r.chip.set_temp(0, 50);
    r.poll();
    EXPECT_EQ(r.t(0).TempBasic.bOverThreshold, 0);
    // The list keeps both calls: the request filed when going over, then -1, which withdraws it.
    EXPECT_EQ(temprig::os_shutdowns(r.bench), (std::vector<int>{2, -1}));
    EXPECT_EQ(r.chip.reg(0x74) & 0x10, 0);
}

// The threshold is still judged in software, but neither the alert mask 0x74 nor the limit 0x4F
// may be written, not even during set-up.
TEST(Adt74xx, AnAdditionalInstanceIsJudgedButItsRegistersAreLeftAlone) {
    SensorSpec s;
    s.descriptor = bit_AdditionalInstance;
    Rig r({}, {s});
    ASSERT_TRUE(r.asic);
    r.chip.set_temp(0, 70);
    r.poll();
    EXPECT_EQ(r.t(0).TempBasic.bOverThreshold, 1);
    EXPECT_FALSE(r.wrote(0x74));
    EXPECT_FALSE(r.wrote(0x4F));
}

// Rig expects inserting this fan to answer 0, so a bad channel does not show up there. It shows as
// an empty fan mask, an untouched chip and one console message.
TEST(Adt74xx, ABadLinkIsNotClaimed) {
    FanSpec s;
    s.channel = 9;
    Rig r({s}, {});
    ASSERT_TRUE(r.asic);
    EXPECT_EQ(r.d()->ulFanMask, 0u);
    EXPECT_TRUE(r.chip.written().empty());
    EXPECT_EQ(temprig::count_console(r.bench, "ADT74XX Unknown Fan!  0x08"), 1);
}

// Here the ADT7463 model serves as a plain register file, so a write to 0x0D can be read back at
// 0x0D. The ADT7461 model further down shows that limit at 0x07.
TEST(Adt74xx, TheAdt7461IsReadInOrderAndNeverAskedForHighSpeed) {
    SensorSpec s;
    s.sub = 16;
    s.descriptor = bit_Remote;
    Rig r({}, {s}, 16);
    ASSERT_TRUE(r.asic);
    EXPECT_EQ(r.d()->ucChipFlags & ADT_CHIP_7463, 0);
    EXPECT_EQ(r.d()->ucSensorMask, 1);
    EXPECT_EQ(r.d()->Sensor[0].ucValueReg, 0x01);
    EXPECT_EQ(r.chip.reg(0x0D), 60);   // the remote limit's write register
    // Set directly in the remote value register; 90 is over the threshold of 60, so the blowout
    // pass has a reason to act and still must not ask for high speed.
    r.chip.reg(0x01) = 90;
    r.poll();
    EXPECT_EQ(r.t(0).TempBasic.bOverThreshold, 1);
    r.bench.blowout_pass();
    EXPECT_EQ(r.d()->ucHighSpeed, 0);
}

// The block's state is a two-bit number on the GPI lines. Only 3 means working, 1 and 2 are
// failed, and 0 is failed and degraded as well.
TEST(Adt74xx, FanBlockStates) {
    struct Case {
        int state;
        bool failed, degraded;
        std::uint8_t pct;
    } cases[] = {{0, true, true, 0}, {1, true, false, 99}, {2, true, false, 99}, {3, false, false, 99}};
    for (const Case &c : cases) {
        FanSpec s;
        s.flags = LINK_FAN_CTLR | LINK_FANBLK;
        s.descriptor = FANDESCRIPTOR::bit_FanBlkRedCapable;
        Rig r({s}, {});
        ASSERT_TRUE(r.asic);
        // A full duty would read as 99, so the 0 expected for state 0 must come from the block's
        // state and not from the register.
        r.chip.reg(0x30) = 255;
        r.asic->set_gpi(8, c.state & 1);
        r.asic->set_gpi(9, (c.state >> 1) & 1);
        r.poll();
        SCOPED_TRACE(c.state);
        EXPECT_EQ(bool(r.f(0).CommonInfo.DeviceState & bit_PhysicallyFailed), c.failed);
        EXPECT_EQ(bool(r.d()->ulFanBlkDegraded & 1), c.degraded);
        EXPECT_EQ(r.f(0).FanBasic.ucSpeedPct, c.pct);
    }
}

TEST(Adt74xx, FanStateMachine) {
    // inputs: the state, presence, failure, the fan block's degraded bit,
    // hot-plug and the presence last seen; out: the entries (class/code), the
    // next state, whether the tachometer's alert is masked after, and the
    // blowout checks asked for (every move but 3 to 5 and a silent 3 to 2)
    struct Case {
        const char *name;
        std::uint8_t state;
        bool present, failed, degraded, hot;
        std::uint8_t last_present;
        std::vector<std::string> entries;
        std::uint8_t next;
        bool masked;
        std::uint32_t blowouts;   // blowout checks asked for
    };
    // One call follows the moves until the state settles, so the blowout counts add up over the
    // way. A degraded failure goes 1 to 3 to 4 and asks twice; a fan gone without hot-plug goes 1
    // to 3 to 5 and asks once.
    const Case cases[] = {
        {"running", 1, true, false, false, false, 1, {}, 1, false, 0},
        {"running, fails", 1, true, true, false, false, 1, {"add 2/2 sev 9"}, 3, true, 1},
        {"running, fails degraded", 1, true, true, true, false, 1, {"add 2/2 sev 9"}, 4, true, 2},   // logged once
        {"running, pulled (hot-plug)", 1, false, false, false, true, 1, {"add 2/4 sev 3"}, 2, true, 2},
        {"running, gone (no hot-plug)", 1, false, true, false, false, 1, {"add 2/2 sev 9"}, 5, true, 1},
        {"removed, still out", 2, false, false, false, true, 0, {}, 2, false, 0},
        {"removed, back", 2, true, false, false, true, 0, {"add 2/5 sev 3"}, 1, false, 2},
        {"judge, gone unseen (hot-plug)", 3, false, false, false, true, 0, {}, 2, false, 0},
        {"judge, failed not degraded", 3, true, true, false, false, 1, {}, 3, false, 0},
        {"judge, working", 3, true, false, false, false, 1, {}, 1, false, 1},
        {"degraded, still", 4, true, true, true, false, 1, {}, 4, false, 0},
        {"degraded, cleared", 4, true, true, false, false, 1, {}, 3, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FanSpec s;
        if (c.hot) s.descriptor |= FANDESCRIPTOR::bit_HotPlug;
        Rig r({s}, {});
        ASSERT_TRUE(r.asic);
        HEALTH_DATA *hd = r.bench.hd();
        FANPRIVFIELDS *p = FanFields(hd, 0);
        // Drops what set-up logged, so that the entries can be compared exactly.
        r.bench.iml().clear();
        p->ucFanState = c.state;
        p->ucLastPresent = c.last_present;
        // Only the presence and failure bits are replaced; the other device state bits stay as
        // set-up left them.
        std::uint16_t ds = r.f(0).CommonInfo.DeviceState;
        ds = c.present ? (ds | bit_PhysicallyPresent) : (ds & ~bit_PhysicallyPresent);
        ds = c.failed ? (ds | bit_PhysicallyFailed) : (ds & ~bit_PhysicallyFailed);
        r.f(0).CommonInfo.DeviceState = ds;
        r.d()->ulFanBlkDegraded = c.degraded ? 1u : 0u;
        // Unmasks the alert first, so that a set bit afterwards can only come from the call under
        // test.
        r.chip.reg(0x75) &= ~0x04;
        hd->ulBlowoutRequests = 0;
        // Called directly and not through a poll, which would read the chip again and replace the
        // inputs prepared above.
        ADT74XXProcessFanData(hd, 0, 0);
        EXPECT_EQ(p->ucFanState, c.next);
        EXPECT_EQ(hd->ulBlowoutRequests, c.blowouts);
        std::vector<std::string> got = temprig::entries(r.bench);
        EXPECT_EQ(got, c.entries);
        // The mask is checked only for rows that leave state 1; in the other rows the masked
        // column is not compared.
        if (c.state == 1 && c.next != 1) EXPECT_EQ(bool(r.chip.reg(0x75) & 0x04), c.masked);
    }
}

TEST(Adt74xx, AFailedFanOfAGroupStillRunningLogsTheLossOnceAndUsesItsRedundantReactions) {
    // two fans in group 1, redundancy with two; the second fan's loss leaves one
    // working, which still runs the group. Alone, the same fan's failure asks
    // for a shutdown and is logged as a failure.
    for (bool grouped : {true, false}) {
        SCOPED_TRACE(grouped ? "grouped" : "alone");
        FanSpec a, b{3, 1, 1};
        // 0x0045 differs from the 0x0044 used in the next test in its lowest bit, the one that
        // makes the fan redundancy-capable.
        a.red_group = b.red_group = grouped ? 0x0045 : 0;
        a.reaction = b.reaction = bit_DisplayWarning | bit_ShutdownReq;
        a.red_reaction = b.red_reaction = 0;   // redundant: no warning, no shutdown
        Rig r({a, b}, {});
        ASSERT_TRUE(r.asic);
        HEALTH_DATA *hd = r.bench.hd();
        r.bench.iml().clear();
        r.chip.stop_fan(1);
        r.poll();
        // The fan reaches the same state either way; only the log entries and the shutdown depend
        // on the group.
        EXPECT_EQ(FanFields(hd, 1)->ucFanState, 3);
        if (grouped) {
            ASSERT_NE(FanFields(hd, 0)->pRedGroup, nullptr);
            // Read through the fan that still works: the loss is recorded in the group, not in the
            // failed fan alone.
            EXPECT_EQ(FanFields(hd, 0)->pRedGroup->bRedundant, 0);
            EXPECT_EQ(temprig::entries(r.bench), std::vector<std::string>{"add 2/6 sev 9"});   // the group's loss
            EXPECT_TRUE(temprig::os_shutdowns(r.bench).empty());
        } else {
            // the failure, and the shutdown it files
            EXPECT_EQ(temprig::entries(r.bench), (std::vector<std::string>{"add 2/2 sev 9", "add 14/2 sev 15"}));
            EXPECT_EQ(temprig::os_shutdowns(r.bench).size(), 1u);
        }
    }
}

TEST(Adt74xx, AFanBlockFanCountsInItsGroupAtInit) {
    FanSpec s;
    s.flags = LINK_FAN_CTLR | LINK_FANBLK;
    s.descriptor = FANDESCRIPTOR::bit_FanBlkRedCapable;
    s.red_group = 0x0044;   // group 1, not redundancy-capable itself
    Rig r({s}, {});
    ASSERT_TRUE(r.asic);
    REDGROUP *g = FanFields(r.bench.hd(), 0)->pRedGroup;
    ASSERT_NE(g, nullptr);
    // The one fan must appear in all three counts although its group word does not mark it as
    // redundancy-capable.
    EXPECT_EQ(g->usPresent, 1);
    EXPECT_EQ(g->usWorkingPresent, 1);
    EXPECT_EQ(g->usWorking, 1);
}

// Both mechanisms are driven for what they do, not for a reading, so the value returned is 0 and
// the effect is checked on the hardware side.
TEST(Adt74xx, SetUpAndReadModifyWriteMechanismsAnswerZeroAndActOnce) {
    Rig r({FanSpec{}}, {});
    ASSERT_TRUE(r.asic);
    STATEMACHINEBUNDLE b{};
    FTRSTATE st{};
    b.pHealthData = r.bench.hd();
    b.pFtrState = &st;
    // a scan-chain write: apply AND and OR on output byte 2
    std::uint8_t su[32] = {0x20, 4};
    su[15] = 3;
    su[16] = 2;
    su[17] = 0xF0;
    su[18] = 0x05;
    r.asic->scan_out[2] = 0xAB;
    // 0xAB AND 0xF0 is 0xA0, and OR 0x05 makes 0xA5.
    EXPECT_EQ(ADT74XXExternMechValue(&b, su), 0u);
    EXPECT_EQ(r.asic->scan_out[2], 0xA5);
    // a device byte read, ANDed and ORed, written back
    struct ByteDevice : sim::I2cDevice {
        // Every byte written replaces the value and is counted, so a stray extra byte would show
        // in both checks.
        std::uint8_t value = 0x3C;
        int writes = 0;
        bool start(bool) override { return true; }
        bool write(std::uint8_t b) override {
            value = b;
            ++writes;
            return true;
        }
        std::uint8_t read() override { return value; }
    } dev;
    r.asic->bus(0).attach(0x70, &dev);
    std::uint8_t rmw[32] = {0x22, 3, 0x70, 0, 3, 0x0F, 0x40};
    EXPECT_EQ(ADT74XXExternMechValue(&b, rmw), 0u);
    // 0x3C AND 0x0F is 0x0C, and OR 0x40 makes 0x4C. A second pass over the value would raise the
    // write count to 2.
    EXPECT_EQ(dev.value, 0x4C);
    EXPECT_EQ(dev.writes, 1);
}

TEST(Adt74xx, AFanBlockNoLongerDegradedCancelsTheFansShutdownRequest) {
    // The second reaction is the counter-check: without bit_ShutdownReq nothing is filed, so
    // nothing may be withdrawn either.
    for (std::uint16_t reaction : {std::uint16_t(bit_ShutdownReq), std::uint16_t(bit_DisplayWarning)}) {
        SCOPED_TRACE(reaction);
        FanSpec s;
        s.reaction = reaction;
        Rig r({s}, {});
        ASSERT_TRUE(r.asic);
        HEALTH_DATA *hd = r.bench.hd();
        r.bench.shutdowns().clear();
        // failed with its fan block degraded
        r.f(0).CommonInfo.DeviceState |= bit_PhysicallyFailed;
        r.d()->ulFanBlkDegraded = 1;
        ADT74XXProcessFanData(hd, 0, 0);
        EXPECT_EQ(FanFields(hd, 0)->ucFanState, 4);
        const std::vector<int> filed = temprig::os_shutdowns(r.bench);
        // working again
        r.f(0).CommonInfo.DeviceState &= ~bit_PhysicallyFailed;
        r.d()->ulFanBlkDegraded = 0;
        // With failure and degradation both gone, this one call takes the fan from 4 through 3 to
        // 1.
        ADT74XXProcessFanData(hd, 0, 0);
        EXPECT_EQ(FanFields(hd, 0)->ucFanState, 1);
        const std::vector<int> after = temprig::os_shutdowns(r.bench);
        if (reaction == bit_ShutdownReq) {
            ASSERT_FALSE(filed.empty());
            EXPECT_GT(filed[0], 0);
            EXPECT_EQ(after.back(), -1) << ::testing::PrintToString(after);
            // Two moves happen on the way back, but the request may be withdrawn only once.
            EXPECT_EQ(std::count(after.begin(), after.end(), -1), 1);
        } else {
            EXPECT_TRUE(after.empty());
        }
    }
}

// Builds its own bench because Rig always attaches the ADT7463 model. Nothing is enabled or
// polled, so everything checked here is the work of initialisation.
TEST(Adt74xx, TheAdt7461ModelIsReadFrom0x00To0x21InOrder) {
    ADT74XXForgetDiscovery();
    ftrbench::KindBench bench;
    ASSERT_TRUE(bench.ready());
    sim::MgmtAsic *asic = bench.attach_asic();
    ASSERT_NE(asic, nullptr);
    sim::Adt7461 chip;
    asic->bus(0).attach(CHIP, &chip);
    SensorSpec s;
    s.sub = 16;
    s.descriptor = bit_Remote;
    ASSERT_EQ(bench.insert(controller(16)), 0);
    ASSERT_EQ(bench.insert(sensor(s)), 0);
    bench.init_all();
    // each register is read twice (the I2C layer's verify read)
    std::vector<std::uint8_t> order = chip.read_order();
    // Collapses only neighbouring repeats: 0, 0, 1, 1 becomes 0, 1. A register read again later
    // stays in the list and would break the order.
    order.erase(std::unique(order.begin(), order.end()), order.end());
    // 0x00 to 0x21 makes 0x22 registers. This has to be an ASSERT, since the loop below indexes
    // that far.
    ASSERT_GE(order.size(), 0x22u);
    for (std::uint8_t r = 0; r <= 0x21; ++r) EXPECT_EQ(order[r], r);
    EXPECT_EQ(chip.reg(0x07), 60);   // the remote limit, written through 0x0D
    EXPECT_EQ(bench.hd()->TempData[0].TempNumbers.ucCelciusTemperature, 35);
}
