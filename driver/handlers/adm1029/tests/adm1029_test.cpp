// The ADM1029 fan controller kind on the handler bench: a register file as
// the chip on the ASIC's first bus, its fans and sensors claimed through
// their 0x28/1 links.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/handlers/adm1029/adm1029.h"
#include "driver/handlers/basic_temp/tests/temp_rig.h"
#include "sim/asic/adm1029.h"

namespace {

// One constant serves both as the attach address on bus 0 and as the device byte of the
// controller's 0x22/1 mechanism, so the two sides of the bench cannot drift apart.
constexpr std::uint8_t CHIP = 0x5E;
// The id differs from the controller's index, which is 0 in these tests. A link matched against
// the index instead of the id would claim nothing, and the claim checks would fail.
constexpr std::uint8_t CTLR_ID = 3;

// The tests fill this by position, as in FanSpec{3, 4} for id 3 on slot 4, so a new field belongs
// at the end. The defaults give a hot-plug fan with id 2 on slot 0 that asks for no reaction and
// belongs to no group.
struct FanSpec {
    std::uint8_t id = 2;
    std::uint8_t slot = 0;
    std::uint16_t descriptor = FANDESCRIPTOR::bit_HotPlug;
    std::uint16_t reaction = 0;
    std::uint16_t red_group = 0;
    std::uint8_t flags = ADM_LINK_FAN;
};

// SensorThresholds depends on these defaults: its readings 60 and 61 sit on the two sides of the
// threshold, and its expected warning entry comes from the reaction.
struct SensorSpec {
    std::uint8_t id = 5;
    std::uint8_t slot = 0;
    std::uint8_t threshold = 60;
    std::uint16_t reaction = bit_DisplayWarning;
};

// Builds the controller's table record. With an empty init list the length and the offset both
// stay 0, so the record carries no init block.
sim::tables::Feature controller(std::vector<std::uint8_t> init = {}) {
    sim::tables::Feature r;
    r.type = 0xB0;
    r.id = CTLR_ID;
    r.sub = 6;
    const std::uint8_t length = std::uint8_t(init.size());
    // usCntlrParam, the init block's length, the apply flag and the block's offset in the record
    r.fields = {0, 0, length, 0, 1, 0};
    // The offset has to be computed before the init bytes are appended. With the six fixed fields
    // in place it is 4 + 16 + 6 = 26, the position of the first appended byte; computed afterwards
    // it would point past the block.
    if (length) {
        // after the record's header (4) and common data (16)
        r.fields[5] = std::uint8_t(4 + 16 + r.fields.size());
        r.fields.insert(r.fields.end(), init.begin(), init.end());
    }
    r.mechanisms = {ftrbench::composite_mech(2, COMP_POLLED), ftrbench::composite_mech(5, COMP_POLLED),
                    {6, 0x22, 1, {CHIP, 0}}, ftrbench::polling_mech(1)};
    return r;
}

// The link is the fan's only mechanism. It has no presence or status mechanism of its own, so
// whatever its state shows must have come through the controller.
sim::tables::Feature fan(const FanSpec &s) {
    sim::tables::Feature r;
    r.type = 0x20;
    r.id = s.id;
    r.sub = 6;
    r.reaction = s.reaction;
    r.red_group = s.red_group;
    r.fields = {std::uint8_t(s.descriptor & 0xFF), std::uint8_t(s.descriptor >> 8), 0, 0, 0};
    r.mechanisms = {{6, 0x28, 1, {s.slot, CTLR_ID, s.flags}}};
    return r;
}

sim::tables::Feature sensor(const SensorSpec &s) {
    sim::tables::Feature r;
    r.type = 0x30;
    r.id = s.id;
    r.sub = 11;
    r.location = 3;
    r.reaction = s.reaction;
    r.fields = {0, 0, s.threshold, 0, 0};
    r.mechanisms = {{6, 0x28, 1, {s.slot, CTLR_ID, ADM_LINK_TEMP}}};
    return r;
}

// Brings the bench to the state after one polled pass. The chip is attached and its registers are
// loaded before anything is inserted, because Init already reads them. The controller goes in
// first; fans and sensors then get their indexes in the order of the vectors, so f(0) is the first
// FanSpec.
struct Rig {
    explicit Rig(std::vector<FanSpec> fans, std::vector<SensorSpec> sensors = {}, std::vector<std::uint8_t> init = {},
                 std::uint8_t installed = 0xFF) {
        EXPECT_TRUE(bench.ready());
        asic = bench.attach_asic();
        EXPECT_NE(asic, nullptr);
        // A constructor cannot use the fatal gtest assertions, so it returns early here and each
        // test repeats the check on r.asic before it touches the rig.
        if (!asic) return;
        asic->bus(0).attach(CHIP, &chip);
        chip.reg(ADM1029_SENSORS) = installed;
        // A limit of 100 on each slot gives the tests a fixed edge: a count of 100 is still good
        // and 101 is over.
        for (int s = 0; s < ADM1029_SLOTS; ++s) chip.reg(std::uint8_t(ADM1029_TACH_LIMIT + s)) = 100;
        EXPECT_EQ(bench.insert(controller(init)), 0);
        for (auto &f : fans) EXPECT_EQ(bench.insert(fan(f)), 0);
        for (auto &s : sensors) EXPECT_EQ(bench.insert(sensor(s)), 0);
        bench.init_all();
        bench.enable_all();
        bench.poll_ticks(1, 1);   // the first pass starts the polling period
    }
    ADM1029CTLRDATA *d() { return ADM1029Data(bench.hd(), 0); }
    FANBLOCKS &f(int i) { return bench.hd()->FansData[i]; }
    FANPRIVFIELDS *p(int i) { return FanFields(bench.hd(), std::uint8_t(i)); }
    TEMPERATUREBLOCKS &t(int i) { return bench.hd()->TempData[i]; }
    void poll() { bench.poll_ticks(1, 1); }
    // Returns a reference to the raw register, so a test can both set what the chip reports and
    // see what the controller wrote back.
    std::uint8_t &status(int slot) { return chip.reg(std::uint8_t(ADM1029_FAN_STATUS + slot)); }
    // Calls one controller operation directly, outside the bench's polling, with a node that names
    // controller index 0. The node is a member of the rig because the bundle keeps a pointer to
    // it.
    void run(STATEMACHINEBUNDLE &b, void (*op)(STATEMACHINEBUNDLE *)) {
        b.pHealthData = bench.hd();
        b.pCurrFtr = &node;
        node.ucFtrIndex = 0;
        op(&b);
    }

    ftrbench::KindBench bench;
    sim::MgmtAsic *asic = nullptr;
    sim::RegisterDevice chip;
    OSFEATUREHNDLERS node{};
};

}  // namespace

TEST(Adm1029, InitClaimsSlotsAppliesItsTableAndReadsTheChip) {
    // The init list is register and value pairs: 0x20 receives 0x5A and 0x21 receives 0x06.
    Rig r({FanSpec{2, 3}, FanSpec{3, 9}}, {SensorSpec{5, 1}}, {0x20, 0x5A, 0x21, 0x06});
    ASSERT_TRUE(r.asic);
    ADM1029CTLRDATA *d = r.d();
    EXPECT_EQ(d->ucFanSlotUsed[3], 1);
    EXPECT_EQ(d->ucFanIndex[3], 0);
    // slot 9 names no slot of the chip: not claimed
    EXPECT_EQ(std::count(d->ucFanSlotUsed, d->ucFanSlotUsed + 8, 1), 1);
    EXPECT_EQ(d->ucSensorSlotUsed[1], 1);
    EXPECT_EQ(d->ucSensorIndex[1], 0);
    EXPECT_EQ(r.chip.reg(0x20), 0x5A);
    EXPECT_EQ(r.chip.reg(0x21), 0x06);
    // The read-back area holds the register numbers at even offsets, so the second pair starts at
    // 2.
    EXPECT_EQ(d->ucInitReadBack[0], 0x20);
    EXPECT_EQ(d->ucInitReadBack[2], 0x21);
    // Masking with 0x14 and comparing with 0x14 requires both bits; one of them alone fails the
    // check.
    EXPECT_EQ(r.chip.reg(ADM1029_CONTROL) & 0x14, 0x14);
    EXPECT_EQ(r.p(0)->ucFanState, ADM_FAN_RUNNING);
    EXPECT_TRUE(r.f(0).CommonInfo.FeatureState & bit_Enabled);
    EXPECT_TRUE(r.t(0).CommonInfo.FeatureState & bit_Enabled);
    // The fan that named slot 9 was never claimed, so enabling the controller must not enable it
    // either.
    EXPECT_EQ(r.bench.hd()->FansData[1].CommonInfo.FeatureState & bit_Enabled, 0);
}

TEST(Adm1029, InitStatesFromTheFanStatus) {
    struct Case {
        const char *name;
        bool hot, nak;
        std::uint8_t status, state;
        bool present, failed, avail;
    };
    // An absent fan is judged by its descriptor. A hot-plug one counts as removed and stays
    // available, because it may come back; a fixed one counts as failed, loses bit_Avail and goes
    // out of service.
    const Case cases[] = {
        {"present", false, false, 0x00, ADM_FAN_RUNNING, true, false, true},
        {"hot-plug, absent", true, false, 0x01, ADM_FAN_REMOVED, false, false, true},
        {"fixed, absent", false, false, 0x01, ADM_FAN_OUT, false, true, false},
        {"status read fails", true, true, 0x00, ADM_FAN_START, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ftrbench::KindBench bench;
        sim::MgmtAsic *asic = bench.attach_asic();
        ASSERT_NE(asic, nullptr);
        sim::RegisterDevice chip;
        // With no device attached at the address each read of the chip fails, which is how this
        // row reaches the state where the fan status could not be read.
        if (!c.nak) asic->bus(0).attach(CHIP, &chip);
        chip.reg(ADM1029_FAN_STATUS) = c.status;
        FanSpec s;
        s.descriptor = c.hot ? FANDESCRIPTOR::bit_HotPlug : 0;
        ASSERT_EQ(bench.insert(controller()), 0);
        ASSERT_EQ(bench.insert(fan(s)), 0);
        // Only Init has run at this point. The rig is not used here because it also enables and
        // polls, and that pass could already move the state.
        bench.init_all();
        const FANBLOCKS &f = bench.hd()->FansData[0];
        EXPECT_EQ(FanFields(bench.hd(), 0)->ucFanState, c.state);
        EXPECT_EQ(bool(f.CommonInfo.DeviceState & bit_PhysicallyPresent), c.present);
        EXPECT_EQ(bool(f.CommonInfo.DeviceState & bit_PhysicallyFailed), c.failed);
        EXPECT_EQ(bool(f.CommonInfo.FeatureState & bit_Avail), c.avail);
        // a fan left in 0 is never judged
        bench.poll_ticks(2, 1);
        if (c.state == ADM_FAN_START) EXPECT_EQ(FanFields(bench.hd(), 0)->ucFanState, ADM_FAN_START);
    }
}

TEST(Adm1029, FanStateMachines) {
    // in: hot-plug, the state and the fan status the chip reports (and the
    // tachometer count over its limit of 100 for a fixed fan with
    // bit_TachForFault); out: the entries and the next state
    struct Case {
        const char *name;
        bool hot, tach;
        std::uint8_t state, status, count;
        std::vector<std::string> entries;
        std::uint8_t next;
        bool failed;
    };
    // Each row forces a starting state and runs one pass. An entry reads as operation, class/code
    // and severity. A pass may log two entries: a removed fan that comes back failed logs the
    // insertion and then the failure, and goes from 2 to 7. The last row reports the fault bit
    // with a count of 100 and still runs, so for a fixed tachometer fan the count decides.
    const Case cases[] = {
        {"hot: running, fault", true, false, 1, 0x04, 0, {"add 2/2 sev 15"}, 7, true},
        {"hot: running, removed", true, false, 1, 0x01, 0, {"add 2/4 sev 3"}, 2, false},
        {"hot: running, tach over", true, true, 1, 0x40, 0, {"add 2/2 sev 15"}, 7, true},
        {"hot: removed, back working", true, false, 2, 0x00, 0, {"add 2/5 sev 3"}, 1, false},
        {"hot: removed, back failed", true, false, 2, 0x04, 0, {"add 2/5 sev 3", "add 2/2 sev 15"}, 7, true},
        {"hot: failed, recovers present", true, false, 7, 0x00, 0, {}, 7, true},
        {"hot: failed, removed", true, false, 7, 0x05, 0, {"add 2/4 sev 3"}, 8, true},
        {"hot: removed failed, back working", true, false, 8, 0x00, 0, {"add 2/5 sev 3", "remark 2/2 sev 6"}, 1,
         false},
        {"hot: removed failed, back failed", true, false, 8, 0x04, 0, {"add 2/5 sev 3"}, 7, true},
        {"hot: out of service", true, false, 9, 0x04, 0, {}, 9, false},
        {"fixed: running, gone", false, false, 1, 0x01, 0, {"add 2/2 sev 15"}, 2, true},
        {"fixed: gone, next pass", false, false, 2, 0x01, 0, {}, 9, false},
        {"fixed: failed, gone", false, false, 7, 0x01, 0, {}, 9, true},
        {"fixed: failed, working", false, false, 7, 0x00, 0, {"remark 2/2 sev 6"}, 1, false},
        {"fixed: tach over its limit", false, true, 1, 0x00, 101, {"add 2/2 sev 15"}, 7, true},
        {"fixed: tach at its limit", false, true, 1, 0x04, 100, {}, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FanSpec s;
        s.descriptor = std::uint16_t((c.hot ? FANDESCRIPTOR::bit_HotPlug : 0) |
                                     (c.tach ? FANDESCRIPTOR::bit_TachForFault : 0));
        Rig r({s});
        ASSERT_TRUE(r.asic);
        if (c.state == 8 || c.state == 7) r.f(0).CommonInfo.DeviceState |= bit_PhysicallyFailed;
        // A repair re-marks an earlier failure entry, so for states 7 and 8 a real failure is
        // driven through the state machine first instead of just setting the state.
        if (c.state == 7 || c.state == 8) {
            // the failure the repair re-marks
            r.status(0) = 0x04;
            r.p(0)->ucFanState = 1;
            r.poll();
        }
        // Drops what the set-up logged, so the comparison sees just the entries of the pass under
        // test.
        r.bench.iml().clear();
        // The state is forced after the set-up pass, which would otherwise have overwritten it.
        r.p(0)->ucFanState = c.state;
        r.status(0) = c.status;
        r.chip.reg(ADM1029_TACH) = c.count;
        r.poll();
        EXPECT_EQ(temprig::entries(r.bench), c.entries);
        EXPECT_EQ(r.p(0)->ucFanState, c.next);
        // The row that starts out of service does not check the failed bit, so its last column has
        // no effect.
        if (c.state != 9) EXPECT_EQ(bool(r.f(0).CommonInfo.DeviceState & bit_PhysicallyFailed), c.failed);
    }
}

TEST(Adm1029, TheFailedEntryAndItsRedundantForm) {
    // a failed entry is 34 bytes; a fan whose group is redundant logs code 6
    // with the warning bit, which the composer files at severity 9
    for (bool redundant : {false, true}) {
        SCOPED_TRACE(redundant);
        Rig r({FanSpec{}});
        ASSERT_TRUE(r.asic);
        // The group bit is set by hand. The fan's group word is 0, so no real group stands behind
        // it.
        if (redundant) r.f(0).CommonInfo.DeviceState |= bit_GroupIsRedundant;
        r.status(0) = 0x04;
        r.poll();
        ASSERT_EQ(r.bench.iml().size(), 1u);
        EXPECT_EQ(r.bench.iml()[0].cls, 2);
        EXPECT_EQ(r.bench.iml()[0].code, 2);
        EXPECT_EQ(r.bench.iml()[0].severity, redundant ? 9 : 15);
        EXPECT_EQ(r.bench.iml()[0].length, 34);
    }
}

TEST(Adm1029, AFailedFanAsksForTheFansShutdownAndItsRepairCancels) {
    FanSpec s;
    s.reaction = bit_ShutdownReq;
    Rig r({s});
    ASSERT_TRUE(r.asic);
    r.f(0).FanBasic.ucDataAvailable = 1;
    r.status(0) = 0x04;
    r.poll();
    ASSERT_EQ(r.bench.shutdowns().size(), 1u);
    EXPECT_TRUE(r.bench.shutdowns()[0].schedule);
    // The request carries the fan's id, 2, and not its index, 0.
    EXPECT_EQ(r.bench.hd()->FanShutdownRequest.ulFeatureId, 2u);
    EXPECT_EQ(r.bench.hd()->FanShutdownRequest.usCountdownLength, 60);
    // removed and back working: the rise cancels
    r.status(0) = 0x01;
    // This pass takes the fan from 7 to 8. The removal is needed: a failed hot-plug fan that
    // merely reads as good again stays in 7 and would cancel nothing.
    r.poll();
    r.status(0) = 0x00;
    r.poll();
    EXPECT_EQ(r.p(0)->ucFanState, ADM_FAN_RUNNING);
    ASSERT_EQ(r.bench.shutdowns().size(), 2u);
    EXPECT_FALSE(r.bench.shutdowns()[1].schedule);
}

TEST(Adm1029, SetClearsTheLatches) {
    struct Case {
        const char *name;
        bool tach;
        std::uint8_t status, count;
        int written;   // -1: no write
    };
    // The written value is the cached status without the 0xCA latches: 0x4D becomes 0x05 and 0xCE
    // becomes 0x04. A tachometer fan whose count is still over its limit keeps bit 0x40, which
    // gives 0x45. A status of 0x05 holds no latch, so nothing is written.
    const Case cases[] = {
        {"tach fan, count at its limit", true, 0x4D, 100, 0x05},
        {"tach fan, count over", true, 0x4D, 101, 0x45},
        {"no latch set", true, 0x05, 101, -1},
        {"no tach for fault", false, 0xCE, 200, 0x04},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FanSpec s;
        s.descriptor = c.tach ? FANDESCRIPTOR::bit_TachForFault : 0;
        Rig r({s});
        ASSERT_TRUE(r.asic);
        // The operation works from the status and count cached in the controller's data, so those
        // are set here and not the chip's registers.
        r.d()->ucFanStatus[0] = c.status;
        r.d()->ucTachCount[0] = c.count;
        // None of the expected values is 0xAA, so finding it unchanged afterwards proves that no
        // write took place.
        r.status(0) = 0xAA;
        STATEMACHINEBUNDLE b{};
        r.run(b, HandlerSetADM1029Controller);
        EXPECT_EQ(r.status(0), c.written < 0 ? 0xAA : c.written);
    }
}

TEST(Adm1029, SensorThresholds) {
    struct Case {
        std::uint8_t reading;
        bool over;
    };
    // A reading equal to the threshold is not over it. 0xF0 is -16 as a signed byte, so it must
    // not trip a threshold of 60; an unsigned comparison would see 240.
    const Case cases[] = {{60, false}, {61, true}, {0xF0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.reading));
        Rig r({}, {SensorSpec{}});
        ASSERT_TRUE(r.asic);
        r.chip.reg(ADM1029_TEMP) = c.reading;
        r.poll();
        EXPECT_EQ(r.t(0).TempBasic.bOverThreshold, c.over);
        EXPECT_EQ(r.t(0).TempNumbers.ucCelciusTemperature, c.reading);
        EXPECT_EQ(temprig::entries(r.bench).size(), c.over ? 1u : 0u);
        if (c.over) EXPECT_EQ(temprig::entries(r.bench)[0], "add 2/1 sev 9");
    }
}

TEST(Adm1029, NoSensorSetUpWhenTheInstalledReadFindsItMissing) {
    // The installed value 0x01 has bit 0 alone set, so the sensor on slot 2 is missing when Init
    // looks.
    Rig r({}, {SensorSpec{5, 2}}, {}, 0x01);
    ASSERT_TRUE(r.asic);
    EXPECT_EQ(r.t(0).CommonInfo.FeatureState & bit_Avail, 0);
    // At 90 the reading is well over the threshold of 60, yet the temperature must stay invalid,
    // which shows that the pass does not read a missing sensor.
    r.chip.reg(ADM1029_TEMP + 2) = 90;
    r.poll();
    EXPECT_EQ(r.t(0).TempNumbers.ucTemperatureIsValid, 0);
}

TEST(Adm1029, PostInitMarksMissingFansPresentForTheMinimumCount) {
    // two hot-plug fans in group 1, slot 1 absent at Init; with a minimum of
    // two to run the missing fan counts as present, with one it stays removed
    for (unsigned min : {2u, 1u}) {
        SCOPED_TRACE(min);
        ftrbench::KindBench bench;
        sim::MgmtAsic *asic = bench.attach_asic();
        ASSERT_NE(asic, nullptr);
        sim::RegisterDevice chip;
        asic->bus(0).attach(CHIP, &chip);
        chip.reg(ADM1029_FAN_STATUS + 1) = 0x01;
        // The word carries the minimum from bit 11 and the group number from bit 6. For a minimum
        // of 2 and group 1 those parts are 0x1000 and 0x40.
        const std::uint16_t group = std::uint16_t(min << 11 | 1u << 6 | 2u << 1 | bit_RedundantCapable);
        ASSERT_EQ(bench.insert(controller()), 0);
        ASSERT_EQ(bench.insert(fan(FanSpec{2, 0, FANDESCRIPTOR::bit_HotPlug, 0, group})), 0);
        ASSERT_EQ(bench.insert(fan(FanSpec{3, 1, FANDESCRIPTOR::bit_HotPlug, 0, group})), 0);
        bench.init_all();
        const FANBLOCKS &f1 = bench.hd()->FansData[1];
        EXPECT_EQ(FanFields(bench.hd(), 1)->ucFanState, min == 2 ? ADM_FAN_RUNNING : ADM_FAN_REMOVED);
        EXPECT_EQ(bool(f1.CommonInfo.DeviceState & bit_PhysicallyPresent), min == 2);
        // the partner: the first other member of the group
        EXPECT_EQ(bench.hd()->FansData[0].ucPartnerValid, 1);
        // Partners are stored as fan ids: the fan at index 0 holds 3 and the fan at index 1 holds
        // 2.
        EXPECT_EQ(bench.hd()->FansData[0].ucRedundantPartner, 3);
        EXPECT_EQ(f1.ucRedundantPartner, 2);
    }
}

// The active flag alone decides here, since no fan has failed. One register serves the whole chip,
// so both fans must change speed state together, to 2 with the flag set and back to 1 without it.
TEST(Adm1029, BlowoutSetsTheAlarmSpeed) {
    Rig r({FanSpec{}, FanSpec{3, 4}});
    ASSERT_TRUE(r.asic);
    STATEMACHINEBUNDLE b{};
    r.bench.hd()->ucBlowoutActive = 1;
    r.run(b, HandlerBlowoutADM1029Controller);
    EXPECT_EQ(r.chip.reg(ADM1029_ALARM_SPEED), 0xFF);
    EXPECT_EQ(r.f(0).FanBasic.ucSpeedState, 2);
    EXPECT_EQ(r.f(1).FanBasic.ucSpeedState, 2);
    r.bench.hd()->ucBlowoutActive = 0;
    r.run(b, HandlerBlowoutADM1029Controller);
    EXPECT_EQ(r.chip.reg(ADM1029_ALARM_SPEED), 0x00);
    EXPECT_EQ(r.f(1).FanBasic.ucSpeedState, 1);
    // main status bit 3: the fans read as high speed
    r.chip.reg(ADM1029_MAIN_STATUS) = 0x08;
    // The speed state follows the main status during a polled pass, so one is needed before the
    // check.
    r.poll();
    EXPECT_EQ(r.f(0).FanBasic.ucSpeedState, 2);
}

TEST(Adm1029, AHotPlugFanOnTheChipModel) {
    // the model latches its bits; the controller clears them after each pass
    ftrbench::KindBench bench;
    sim::MgmtAsic *asic = bench.attach_asic();
    ASSERT_NE(asic, nullptr);
    sim::Adm1029 chip;
    asic->bus(0).attach(CHIP, &chip);
    FanSpec s;
    s.descriptor = FANDESCRIPTOR::bit_HotPlug | FANDESCRIPTOR::bit_TachForFault;
    ASSERT_EQ(bench.insert(controller()), 0);
    ASSERT_EQ(bench.insert(fan(s)), 0);
    bench.init_all();
    bench.enable_all();
    bench.poll_ticks(1, 1);
    FANPRIVFIELDS *p = FanFields(bench.hd(), 0);
    struct Step {
        const char *name;
        sim::Adm1029::FanState fan;
        std::uint8_t tach;
        std::vector<std::string> entries;
        std::uint8_t state, status_after;
    };
    // The steps build on each other and must keep their order: the fan is pulled while failed,
    // which gives state 8, and its return then re-marks the first step's failure. A latch whose
    // cause is still there survives the clearing, so the last step leaves 0x40 set.
    const Step steps[] = {
        {"fault", sim::Adm1029::FAULT, 60, {"add 2/2 sev 15"}, 7, 0x04},
        {"pulled", sim::Adm1029::ABSENT, 60, {"add 2/4 sev 3"}, 8, 0x05},
        {"back working", sim::Adm1029::OK, 60, {"add 2/5 sev 3", "remark 2/2 sev 6"}, 1, 0x00},
        {"tachometer over its limit", sim::Adm1029::OK, 101, {"add 2/2 sev 15"}, 7, 0x40},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.name);
        bench.iml().clear();
        chip.set_fan(0, st.fan);
        chip.set_tach(0, st.tach);
        bench.poll_ticks(1, 1);
        EXPECT_EQ(temprig::entries(bench), st.entries);
        EXPECT_EQ(p->ucFanState, st.state);
        EXPECT_EQ(chip.fan_status(0), st.status_after);
    }
}
