// The Perrix fan controller kind and its I2C fan devices on the handler
// bench: the controller model on the ASIC's first bus, its fans claimed
// through their 0x25/1 links; the tickle's waits spend machine time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "driver/os/osptrs.h"
#include "driver/handlers/basic_temp/tests/temp_rig.h"
#include "driver/handlers/perrix/perrix.h"
#include "sim/asic/perrix.h"

namespace {

constexpr std::uint8_t DEV = 0x5C;
constexpr std::uint8_t CTLR_ID = 3;
constexpr std::uint8_t GPI_LINE = 20;
// a pair: group 1, two for redundancy, one to run
constexpr std::uint16_t PAIR = std::uint16_t(1u << 11 | 1u << 6 | 2u << 1 | 1u);

struct FanSpec {
    std::uint8_t id;
    std::uint8_t slot;
    std::uint16_t descriptor = 0;
    std::uint16_t red_group = PAIR;
    std::uint16_t reaction = 0;
    std::uint8_t ctlr = CTLR_ID;
};

sim::tables::Feature controller(std::uint8_t sub = 4, std::uint8_t id = CTLR_ID, std::uint8_t dev = DEV) {
    sim::tables::Feature r;
    r.type = 0xB0;
    r.id = id;
    r.sub = sub;
    r.mechanisms = {ftrbench::composite_mech(2, COMP_POS96), ftrbench::gpi_mech(5, GPI_LINE), {6, 0x22, 1, {dev, 0}},
                    ftrbench::polling_mech(1)};
    return r;
}

sim::tables::Feature fan(const FanSpec &s, std::uint8_t sub = 4) {
    sim::tables::Feature r;
    r.type = 0x20;
    r.id = s.id;
    r.sub = sub;
    r.red_group = s.red_group;
    r.reaction = s.reaction;
    r.red_reaction = s.reaction;
    r.fields = {std::uint8_t(s.descriptor & 0xFF), std::uint8_t(s.descriptor >> 8), 0, 0, 0};
    r.mechanisms = {{6, 0x25, 1, {std::uint8_t(s.ctlr << 4 | s.slot)}}};
    return r;
}

std::vector<std::uint32_t> g_delays;
long long_waits() { return long(std::count(g_delays.begin(), g_delays.end(), 20000000u)); }
void spend(std::uint32_t us) {
    g_delays.push_back(us);
    ftrbench::KindBench::current()->advance_seconds(us / 1000000);
}

// Waits spend machine time while it lives.
struct SpendDelays {
    SpendDelays() : saved(OSPtrs.pMicroDelay) {
        OSPtrs.pMicroDelay = spend;
        g_delays.clear();
    }
    ~SpendDelays() { OSPtrs.pMicroDelay = saved; }
    void (*saved)(std::uint32_t);
};

// Two fans of a pair in slots 0 and 1 (fan 0 primary) unless told otherwise.
struct Rig {
    explicit Rig(std::vector<FanSpec> fans = {{2, 0, FANDESCRIPTOR::bit_Primary}, {3, 1}}, int entries = 4,
                 std::uint8_t sub = 4)
        : chip(entries) {
        EXPECT_TRUE(bench.ready());
        asic = bench.attach_asic();
        EXPECT_NE(asic, nullptr);
        if (!asic) return;
        delays = std::make_unique<SpendDelays>();
        asic->bus(0).attach(DEV, &chip);
        EXPECT_EQ(bench.insert(controller(sub)), 0);
        for (auto &f : fans) EXPECT_EQ(bench.insert(fan(f, sub)), 0);
        bench.init_all();
        bench.enable_all();
        poll();   // starts the polling period
        poll();
    }
    PERRIXCTLRDATA *d() { return PerrixData(bench.hd(), 0); }
    FANBLOCKS &f(int i) { return bench.hd()->FansData[i]; }
    FANPRIVFIELDS *p(int i) { return FanFields(bench.hd(), std::uint8_t(i)); }
    void poll() { bench.poll_ticks(1, 1); }
    bool standby(int entry) { return chip.entry(entry, 0) & 0x40; }
    std::vector<std::string> &log() { return asic->bus(0).log(); }
    std::string joined() {
        std::string out;
        for (auto &l : log()) out += l + "|";
        return out;
    }

    ftrbench::KindBench bench;
    sim::MgmtAsic *asic = nullptr;
    sim::Perrix chip;
    std::unique_ptr<SpendDelays> delays;
};

}  // namespace


TEST(Perrix, TheTableIsReadInOneTransferBetweenItsCommands) {
    // 4 entries of 3 after a 4-byte header: a, b, c = 16, 16, 16, so 16 bytes
    Rig r;
    ASSERT_TRUE(r.asic);
    EXPECT_EQ(r.chip.reg(0xFA), 16);
    EXPECT_EQ(r.d()->ucDataLength, 16);
    EXPECT_EQ(r.d()->ucDataBase, sim::Perrix::BASE);
    EXPECT_EQ(r.d()->aucIdent[0], 0x50);
    r.log().clear();
    EXPECT_EQ(FanReadDataPerDevice(r.bench.hd(), 0), 0);
    const std::string t = r.joined();
    const auto begin = t.find("S 5C|W F6|W F6|P|S 5C|W 40|Sr 5D|");
    const auto end = t.find("S 5C|W F5|W F5|P|");
    ASSERT_NE(begin, std::string::npos) << t;
    ASSERT_NE(end, std::string::npos) << t;
    // one transfer from the table's first register (the engine sends a
    // repeated start before each byte): 16 bytes, one stop
    int bytes = 0, stops = 0;
    for (std::size_t at = begin + std::string("S 5C|W F6|W F6|P|").size(); at < end;) {
        const auto bar = t.find('|', at);
        const std::string c = t.substr(at, bar - at);
        if (c == "Sr 5D") ++bytes;
        if (c == "P") ++stops;
        at = bar + 1;
    }
    EXPECT_EQ(bytes, 16) << t.substr(begin, 400);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(r.d()->FanTable[sim::Perrix::FIRST + 2], 0x80);
}

TEST(Perrix, AHealthyPairKeepsTheNonPrimaryFanInStandby) {
    struct Case {
        const char *name;
        std::uint16_t first, second;
        bool standby0, standby1;
    };
    const Case cases[] = {
        {"fan 0 primary", FANDESCRIPTOR::bit_Primary, 0, false, true},
        {"fan 1 primary", 0, FANDESCRIPTOR::bit_Primary, true, false},
        {"neither", 0, 0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig r({{2, 0, c.first}, {3, 1, c.second}});
        ASSERT_TRUE(r.asic);
        EXPECT_EQ(r.standby(0), c.standby0);
        EXPECT_EQ(r.standby(1), c.standby1);
        EXPECT_EQ(r.f(0).ucRedundant, 1);
        EXPECT_EQ(r.f(0).ucPartnerValid, 1);
        EXPECT_EQ(r.f(0).ucRedundantPartner, 3);
        EXPECT_TRUE(r.f(1).CommonInfo.FeatureState & bit_Enabled);
        EXPECT_EQ(temprig::entries(r.bench), std::vector<std::string>{});
    }
}

TEST(Perrix, ANewFailureIsClearedAndRetestedThenTheStandbyFanTakesOver) {
    Rig r;
    ASSERT_TRUE(r.asic);
    g_delays.clear();
    r.log().clear();
    r.chip.set_fan(0, sim::Perrix::FAULT);
    r.poll();
    // the latch cleared between 0xF7 and 0xF8, the live fault stays
    const std::string t = r.joined();
    EXPECT_NE(t.find("W F6|W F6|P|S 5C|W F7|W F7|P|S 5C|W 44|W 14|P|S 5C|W 45|W 10|P|S 5C|W F8|W F8|P|S 5C|W F5|W F5|P"),
              std::string::npos)
        << t;
    EXPECT_EQ(r.chip.entry(0, 0) & 0x38, 0x10);
    // the retest's two waits and the Set's tickle of the swap
    EXPECT_EQ(long_waits(), 4);
    EXPECT_EQ(temprig::entries(r.bench), (std::vector<std::string>{"add 2/6 sev 9", "add 2/2 sev 9"}));
    EXPECT_TRUE(r.f(0).CommonInfo.DeviceState & bit_PhysicallyFailed);
    EXPECT_TRUE(r.standby(0));
    EXPECT_FALSE(r.standby(1));
    EXPECT_EQ(r.bench.shutdowns().size(), 0u);
    // the next read finds no new failure: no retest, the flag clears
    g_delays.clear();
    r.poll();
    EXPECT_EQ(long_waits(), 0);
    EXPECT_EQ(FanRetestDone(), 0);
}

TEST(Perrix, TheRetestRunsOnceAcrossControllersUntilACleanRead) {
    ftrbench::KindBench bench;
    sim::MgmtAsic *asic = bench.attach_asic();
    ASSERT_NE(asic, nullptr);
    SpendDelays spending;
    sim::Perrix a, b;
    asic->bus(0).attach(0x5C, &a);
    asic->bus(0).attach(0x5E, &b);
    ASSERT_EQ(bench.insert(controller(4, 3, 0x5C)), 0);
    ASSERT_EQ(bench.insert(controller(4, 4, 0x5E)), 0);
    const std::uint16_t other = std::uint16_t(1u << 11 | 2u << 6 | 2u << 1 | 1u);
    ASSERT_EQ(bench.insert(fan(FanSpec{2, 0, FANDESCRIPTOR::bit_Primary})), 0);
    ASSERT_EQ(bench.insert(fan(FanSpec{3, 1})), 0);
    ASSERT_EQ(bench.insert(fan(FanSpec{4, 0, FANDESCRIPTOR::bit_Primary, other, 0, 4})), 0);
    ASSERT_EQ(bench.insert(fan(FanSpec{5, 1, 0, other, 0, 4})), 0);
    bench.init_all();
    HEALTH_DATA *hd = bench.hd();
    ASSERT_EQ(PerrixData(hd, 1)->ucPerrixFanIndex[1], 3);
    a.set_fan(0, sim::Perrix::FAULT);
    b.set_fan(1, sim::Perrix::FAULT);
    g_delays.clear();
    const std::uint64_t before = bench.kernel().machine().clock.now_us();
    FanGetRuntimeDataPerDevice(hd, 0);
    FanGetRuntimeDataPerDevice(hd, 1);
    EXPECT_EQ(long_waits(), 2);
    EXPECT_GE(bench.kernel().machine().clock.now_us() - before, 40000000u);
    EXPECT_EQ(FanRetestDone(), 1);
    // both latches were cleared, only the first controller retested
    EXPECT_EQ(a.entry(0, 0) & 0x08, 0);
    EXPECT_EQ(b.entry(1, 0) & 0x08, 0);
    // still a new failure on the second (not processed yet): no second retest
    FanGetRuntimeDataPerDevice(hd, 1);
    EXPECT_EQ(long_waits(), 2);
    FanProcessAllData(hd);
    FanGetRuntimeData(hd);
    EXPECT_EQ(FanRetestDone(), 0);
}

TEST(Perrix, ALoneFanFailsAtSeverity15AndAsksForShutdownWithItsIndex) {
    FanSpec s{2, 0, FANDESCRIPTOR::bit_Primary, 0, bit_ShutdownReq};
    Rig r({s});
    ASSERT_TRUE(r.asic);
    r.chip.set_fan(0, sim::Perrix::FAULT);
    r.poll();
    // the failure, and the shutdown request's own entry
    EXPECT_EQ(temprig::entries(r.bench), (std::vector<std::string>{"add 2/2 sev 15", "add 14/2 sev 15"}));
    ASSERT_EQ(r.bench.shutdowns().size(), 1u);
    EXPECT_TRUE(r.bench.shutdowns()[0].schedule);
    EXPECT_EQ(r.bench.hd()->FanShutdownRequest.ulFeatureId, 0u);   // the index, not the ID 2
    EXPECT_EQ(r.bench.hd()->FanShutdownRequest.ulReasonType, 1u);
    EXPECT_EQ(r.p(0)->ucShutdownFiled, 1);
    // pulled: removed; back working: inserted, the failure repaired, the request cancelled
    r.bench.iml().clear();
    r.chip.set_fan(0, sim::Perrix::ABSENT);
    r.poll();
    EXPECT_EQ(temprig::entries(r.bench), std::vector<std::string>{"add 2/4 sev 3"});
    r.bench.iml().clear();
    r.chip.set_fan(0, sim::Perrix::OK);
    r.poll();
    EXPECT_EQ(temprig::entries(r.bench),
              (std::vector<std::string>{"add 2/5 sev 3", "remark 2/2 sev 6", "add 14/2 sev 2", "remark 14/2 sev 6"}));
    ASSERT_EQ(r.bench.shutdowns().size(), 2u);
    EXPECT_FALSE(r.bench.shutdowns()[1].schedule);
    EXPECT_EQ(r.p(0)->ucShutdownFiled, 0);
}

TEST(Perrix, NoPartnerMeansNoneNotFanZero) {
    // fan 0 filed the request; fan 1 has no group: its failure files its own
    Rig r({{2, 0, FANDESCRIPTOR::bit_Primary, 0, bit_ShutdownReq}, {3, 1, 0, 0, bit_ShutdownReq}});
    ASSERT_TRUE(r.asic);
    EXPECT_EQ(FanGetRedundantPartner(r.bench.hd(), 1), -1);
    r.p(0)->ucShutdownFiled = 1;
    r.chip.set_fan(1, sim::Perrix::FAULT);
    r.poll();
    ASSERT_EQ(r.bench.shutdowns().size(), 1u);
    EXPECT_EQ(r.bench.hd()->FanShutdownRequest.ulFeatureId, 1u);
    EXPECT_EQ(r.p(1)->ucShutdownFiled, 1);
}

TEST(Perrix, SpeedStatesFromTheReading) {
    struct Case {
        std::uint8_t reading, state;
    };
    const Case cases[] = {{225, 2}, {224, 1}, {16, 1}, {15, 3}};
    Rig r;
    ASSERT_TRUE(r.asic);
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.reading));
        r.chip.entry(0, 2) = c.reading;
        r.poll();
        EXPECT_EQ(r.f(0).FanBasic.ucSpeedState, c.state);
        EXPECT_EQ(r.p(0)->ucNormalSpeed, 0x80);   // the first reading
    }
}

TEST(Perrix, BlowoutSpeeds) {
    Rig r;
    ASSERT_TRUE(r.asic);
    HEALTH_DATA *hd = r.bench.hd();
    FanBlowoutPerDevice(hd, 0, 1);
    EXPECT_EQ(r.chip.speed(0), 0xFE);
    EXPECT_EQ(r.chip.speed(1), 0xFE);
    EXPECT_EQ(r.f(1).FanBasic.ucSpeedState, 2);
    // off: slot 0's first reading; slot 2 has no fan
    FanBlowoutPerDevice(hd, 0, 0);
    EXPECT_EQ(r.chip.speed(0), 0x80);
    EXPECT_EQ(r.chip.speed(1), 0xBF);
    EXPECT_EQ(r.f(0).FanBasic.ucSpeedState, 1);
}

TEST(Perrix, TheKind) {
    // sub-type 2 is always on the blowout list; slot 4 is no slot
    Rig r({{2, 0, FANDESCRIPTOR::bit_Primary}, {3, 4}}, 4, 2);
    ASSERT_TRUE(r.asic);
    HEALTH_DATA *hd = r.bench.hd();
    ASSERT_NE(hd->AsicData.BlowoutList, nullptr);
    EXPECT_EQ(hd->AsicData.BlowoutList->pBlowout, HandlerBlowoutPerrixController);
    EXPECT_EQ(std::count(r.d()->ucPerrixSlotUsed, r.d()->ucPerrixSlotUsed + 4, 1), 1);
    EXPECT_EQ(r.f(1).CommonInfo.FeatureState & bit_Avail, 0);
    r.bench.hd()->ucBlowoutActive = 1;
    r.bench.dispatch(hd->AsicData.BlowoutList, BLOWOUT_NEW_FTR_STATE);
    EXPECT_EQ(r.chip.speed(0), 0xFE);
    // a Disable that fails keeps bit_Enabled on the controller and its fans
    ASSERT_TRUE(hd->FanCntlrStats[0].CommonInfo.FeatureState & bit_Enabled);
    hd->FanCntlrStats[0].Mechanisms[MECHPOS_ENABLE] = 0;
    EXPECT_EQ(HandlerDisablePerrixController(hd, 0, 1, 1, 1), 1u);
    EXPECT_TRUE(hd->FanCntlrStats[0].CommonInfo.FeatureState & bit_Enabled);
    EXPECT_TRUE(r.f(0).CommonInfo.FeatureState & bit_Enabled);
}

TEST(Perrix, AHandWrittenTableWithANonFanEntryAndBadBounds) {
    // entry 1 is no fan: slot 1 is entry 2; the header's count runs past the
    // table; entry 3's partner would be past the last entry
    Rig r({{2, 0, FANDESCRIPTOR::bit_Primary}, {3, 1}}, 4);
    ASSERT_TRUE(r.asic);
    r.chip.entry(1, 1) = 0x01;
    r.chip.reg(sim::Perrix::BASE + 2) = 9;
    r.chip.set_fan(2, sim::Perrix::ABSENT);
    r.chip.entry(3, 1) = 0x10;
    r.bench.iml().clear();
    r.poll();
    // fan 1 now reads entry 2: pulled
    EXPECT_EQ(temprig::entries(r.bench).size(), 2u);
    EXPECT_EQ(temprig::entries(r.bench)[0], "add 2/4 sev 3");
    EXPECT_FALSE(r.f(1).CommonInfo.DeviceState & bit_PhysicallyPresent);
    // a header offset past the table: no slot at all, nothing changes
    r.chip.reg(sim::Perrix::BASE + 1) = 200;
    r.chip.set_fan(0, sim::Perrix::ABSENT);
    r.bench.iml().clear();
    r.poll();
    EXPECT_EQ(temprig::entries(r.bench).size(), 0u);
}

TEST(Perrix, TheModel) {
    sim::Perrix chip(2);
    sim::I2cBus bus;
    bus.attach(0x5C, &chip);
    auto write = [&](std::uint8_t reg, std::uint8_t v) {
        bus.start(0x5C);
        bus.write(reg);
        bus.write(v);
        bus.stop();
    };
    auto read = [&](std::uint8_t reg) {
        bus.start(0x5C);
        bus.write(reg);
        bus.start(0x5D);
        const std::uint8_t v = bus.read(false);
        bus.stop();
        return v;
    };
    EXPECT_EQ(read(0x44), 0xFF);   // no transfer open
    write(0xF6, 0xF6);
    EXPECT_EQ(read(0x44), 0x04);
    chip.set_fan(0, sim::Perrix::FAULT);
    EXPECT_EQ(read(0x44), 0x1C);
    write(0xF5, 0xF5);
    // the latch clears only between 0xF7 and 0xF8; standby is written any time
    write(0x44, 0x54);
    EXPECT_EQ(chip.entry(0, 0), 0x5C);
    write(0xF7, 0xF7);
    write(0x44, 0x14);
    write(0xF8, 0xF8);
    EXPECT_EQ(chip.entry(0, 0), 0x14);
    write(0x45, 0x00);   // type and partner are the model's
    EXPECT_EQ(chip.entry(0, 1), 0x10);
    EXPECT_EQ(chip.table(), "fan 0 present fault active 128; fan 1 present ok active 128");
    chip.set_fan(0, sim::Perrix::OK);
    chip.set_fan(1, sim::Perrix::ABSENT);
    EXPECT_EQ(chip.table(), "fan 0 present ok active 128; fan 1 absent ok active 128");
}

TEST(Perrix, AControllerThatDoesNotAnswerIsSkippedAndAFailedReadKeepsTheCopy) {
    {
        // no acknowledge at bring-up: not identified, never read
        ftrbench::KindBench bench;
        sim::MgmtAsic *asic = bench.attach_asic();
        ASSERT_NE(asic, nullptr);
        SpendDelays spending;
        sim::Perrix chip;
        asic->bus(0).attach(DEV, &chip);
        asic->bus(0).set_nak(DEV, true);
        ASSERT_EQ(bench.insert(controller()), 0);
        ASSERT_EQ(bench.insert(fan(FanSpec{2, 0, FANDESCRIPTOR::bit_Primary})), 0);
        bench.init_all();
        bench.enable_all();
        bench.poll_ticks(2, 1);
        const PERRIXCTLRDATA *d = PerrixData(bench.hd(), 0);
        EXPECT_EQ(d->ucDataLength, 0);
        EXPECT_EQ(d->ucDataValid, 0);
        EXPECT_EQ(d->ucPerrixSlotUsed[0], 1);
        EXPECT_EQ(bench.iml().size(), 0u);
        EXPECT_EQ(long_waits(), 0);
    }
    // bus errors on every transfer: the last copy stays, nothing is logged
    Rig r;
    ASSERT_TRUE(r.asic);
    std::uint8_t before[16];
    std::memcpy(before, r.d()->FanTable, sizeof before);
    r.chip.set_fan(0, sim::Perrix::ABSENT);
    r.asic->bus(0).set_bus_errors(true);
    r.poll();
    r.poll();
    EXPECT_EQ(std::memcmp(before, r.d()->FanTable, sizeof before), 0);
    EXPECT_EQ(temprig::entries(r.bench), std::vector<std::string>{});
    EXPECT_TRUE(r.f(0).CommonInfo.DeviceState & bit_PhysicallyPresent);
    // the bus back: the removal shows, and the pair's lost redundancy
    r.asic->bus(0).set_bus_errors(false);
    r.poll();
    EXPECT_EQ(temprig::entries(r.bench), (std::vector<std::string>{"add 2/4 sev 3", "add 2/6 sev 9"}));
}
