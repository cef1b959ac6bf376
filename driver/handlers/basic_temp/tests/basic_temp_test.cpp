// The basic temperature kind on the handler bench: the monitor line through
// the GPI and polling passes, its reactions (IML entries, shutdown request,
// blowout vote), the event threshold, and a sensor built into a supply.
#include <gtest/gtest.h>

#include "driver/features/groups.h"
#include "driver/hw/cru.h"
#include "driver/handlers/basic_temp/tests/temp_rig.h"

using ftrbench::KindBench;
using temprig::Sensor;

namespace {

constexpr std::uint32_t BIT = 1u << temprig::LINE;

struct Rig {
    explicit Rig(const nlohmann::json &profile = ftrbench::bench_profile()) : bench(profile) {}
    // Inserts the sensors, brings them up with the GPI lines at `lines`.
    void up(std::initializer_list<Sensor> sensors) {
        std::vector<sim::tables::Feature> records;
        for (const Sensor &s : sensors) records.push_back(temprig::record(s));
        up(records);
    }
    void up(const std::vector<sim::tables::Feature> &records, std::uint32_t lines = 0) {
        ASSERT_TRUE(bench.ready());
        for (const auto &f : records) ASSERT_EQ(bench.insert(f), 0);
        bench.gpi_input[0] = lines;
        bench.init_all();
        bench.enable_all();
        bench.poll_ticks(1, 1);   // the polling nodes start their periods
    }
    TEMPERATUREBLOCKS &t(int i = 0) { return bench.hd()->TempData[i]; }
    // The line goes over (1) or back (0); the over is seen by an interrupt,
    // the return by the sensor's polling node (the interrupt is then off).
    void line(bool over) {
        bench.gpi_input[0] = over ? BIT : 0;
        if (over)
            bench.gpi_pass(temprig::LINE);
        else
            bench.poll_ticks(1, 1);
    }
    KindBench bench;
};

}  // namespace

TEST(BasicTemp, InsertListsTheInterruptAndThePollingNode) {
    Rig r;
    r.up({Sensor{}});
    OSFEATUREHNDLERS *irq = r.bench.gpi_list(temprig::LINE), *poll = r.bench.polling_list();
    ASSERT_TRUE(irq && poll);
    EXPECT_EQ(irq->pThresholdCheck, HandlerBasicTempThresholdCheck);
    EXPECT_EQ(irq->pSetup, nullptr);
    EXPECT_EQ(poll->pInit, nullptr);   // the interrupt node does Init and Enable
    EXPECT_EQ(poll->pThresholdCheck, nullptr);
    EXPECT_EQ(poll->pProcess, HandlerProcessBasicTemp);
    // Init found it present and not over, Enable switched the line on
    EXPECT_EQ(r.t().CommonInfo.FeatureState, bit_Detected | bit_Avail | bit_Enabled);
    EXPECT_TRUE(r.t().CommonInfo.DeviceState & bit_PhysicallyPresent);
    EXPECT_EQ(r.bench.gpi_enabled[0], BIT);
    EXPECT_EQ(r.t().TempNumbers.ucCelciusTemperature, 255);   // no reading mechanism
    EXPECT_TRUE(r.bench.iml().empty());
}

TEST(BasicTemp, OverAndBackWithAShutdownRequest) {
    Rig r;
    r.up({Sensor{}});
    r.line(true);
    EXPECT_EQ(temprig::answer(r.bench, DT_TEMPERATUREBASIC, 3), (std::vector<std::uint8_t>{1, 0, 0, 1}));
    ASSERT_EQ(r.bench.iml().size(), 2u);
    const ftrbench::ImlRecord heat = r.bench.iml()[0], request = r.bench.iml()[1];
    EXPECT_EQ(temprig::entries(r.bench), (std::vector<std::string>{"add 2/1 sev 9", "add 14/2 sev 15"}));
    EXPECT_EQ(heat.length, 35);
    EXPECT_EQ(temprig::hex(heat.data, 7), "01 00 00 03 03 FF 00");
    EXPECT_EQ(request.data[0], 2);
    EXPECT_EQ(temprig::os_shutdowns(r.bench), std::vector<int>{2});
    EXPECT_EQ(r.bench.gpi_enabled[0], 0u);   // over: the pass left the line off

    r.bench.iml().clear();
    r.line(false);
    // the repair, the OS layer's cancel entry, the request re-marked with its abort reason
    ASSERT_EQ(temprig::entries(r.bench),
              (std::vector<std::string>{"remark 2/1 sev 6", "add 14/2 sev 2", "remark 14/2 sev 6"}));
    EXPECT_EQ(r.bench.iml()[0].number, heat.number);
    EXPECT_EQ(r.bench.iml()[2].number, request.number);
    EXPECT_EQ(r.bench.iml()[2].data[0], 0x83);
    EXPECT_EQ(temprig::os_shutdowns(r.bench), (std::vector<int>{2, -1}));
    EXPECT_EQ(r.t().TempBasic.bOverThreshold, 0);
}

TEST(BasicTemp, ReactionsAsTheRecordAsks) {
    struct Case {
        const char *what;
        std::uint16_t reaction;
        int auto_shutdown;   // -1 no variable (on)
        std::vector<std::string> over;
        std::vector<int> schedules;
        std::uint32_t blowout_over, blowout_back;
    };
    const Case cases[] = {
        {"request", bit_ShutdownReq, -1, {"add 2/1 sev 9", "add 14/2 sev 15"}, {2, -1}, 0, 0},
        {"automatic, on", bit_Shutdown, 1, {"add 2/1 sev 9", "add 14/2 sev 15"}, {2, -1}, 0, 0},
        {"automatic, off", bit_Shutdown, 0, {"add 2/1 sev 9"}, {}, 0, 0},
        {"warning", bit_DisplayWarning, -1, {"add 2/1 sev 9"}, {}, 0, 0},
        {"blowout", bit_Blowout, -1, {}, {}, 1, 0},
        {"blowout and request", bit_Blowout | bit_ShutdownReq, -1, {"add 2/1 sev 9", "add 14/2 sev 15"}, {2, -1}, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json p = ftrbench::bench_profile();
        if (c.auto_shutdown >= 0) ftrbench::set_auto_shutdown(p, c.auto_shutdown);
        Rig r(p);
        Sensor s;
        s.reaction = c.reaction;
        r.up({s});
        r.line(true);
        EXPECT_EQ(temprig::entries(r.bench), c.over);
        EXPECT_EQ(r.bench.hd()->ulBlowoutRequests, c.blowout_over);
        r.line(false);
        EXPECT_EQ(temprig::os_shutdowns(r.bench), c.schedules);
        EXPECT_EQ(r.bench.hd()->ulBlowoutRequests, c.blowout_back);
    }
}

TEST(BasicTemp, TwoSensorsVoteForBlowoutOnceEach) {
    Rig r;
    Sensor a, b;
    a.reaction = b.reaction = bit_Blowout;
    b.id = 4;
    b.line = 6;
    r.up({a, b});
    r.bench.gpi_input[0] = BIT | (1u << 6);
    r.bench.gpi_pass(temprig::LINE);
    r.bench.gpi_pass(6);
    r.bench.poll_ticks(1, 1);   // both still over: no second vote
    EXPECT_EQ(r.bench.hd()->ulBlowoutRequests, 2u);
    r.bench.gpi_input[0] = 1u << 6;
    r.bench.poll_ticks(1, 1);
    EXPECT_EQ(r.bench.hd()->ulBlowoutRequests, 1u);
    EXPECT_TRUE(r.bench.iml().empty());
}

TEST(BasicTemp, DedicatedIndicatorFollowsTheConditionAndTheHealthLed) {
    Rig r;
    Sensor s;
    s.reaction = bit_DisplayWarning | bit_DedicatedIndicator;
    r.up({s});
    r.bench.hd()->CruStatus |= CRU_TEMP | CRU_HLED1;
    r.line(true);
    r.line(false);
    std::vector<std::string> calls;
    for (auto &c : r.bench.cru_calls()) {
        char b[16];
        std::snprintf(b, sizeof b, "%u/%u", c.function, c.subfunction);
        calls.push_back(b);
    }
    // on, then off; the health LED read and set failed, then back to OK
    EXPECT_EQ(calls, (std::vector<std::string>{"3/1", "6/4", "6/3", "3/0", "6/4", "6/1"}));
    EXPECT_EQ(r.bench.hd()->ulHLedFailed[0], 0u);
}

TEST(BasicTemp, EventThresholdTakesAStormingSensorOutOfService) {
    for (std::uint8_t code : {std::uint8_t(3), std::uint8_t(0)}) {
        SCOPED_TRACE(int(code));
        Rig r;
        Sensor s;
        s.reaction = 0;
        s.event_threshold = code;
        s.event_window = 0x41;   // 10 seconds
        r.up({s});
        // interrupts with the line at rest: each pass is clean and keeps the line
        for (int i = 0; i < 4; ++i) {
            r.bench.advance_seconds(1);
            r.bench.gpi_pass(temprig::LINE);
        }
        const int said = temprig::count_console(r.bench, "Temperature sensor #3 has been disabled.");
        if (code) {
            EXPECT_EQ(said, 1);
            EXPECT_EQ(r.t().TempBasic.bOverThreshold, 1);
            EXPECT_EQ(r.bench.gpi_enabled[0], 0u);
            EXPECT_EQ(temprig::entries(r.bench), std::vector<std::string>{"add 2/1 sev 9"});
            // its polling copy is off too: nothing brings it back
            EXPECT_TRUE(r.bench.polling_list()->ucPollFlags & POLL_SWITCHED_OFF);
            r.bench.poll_ticks(2, 1);
            EXPECT_EQ(r.t().TempBasic.bOverThreshold, 1);
            EXPECT_EQ(r.bench.iml().size(), 1u);
        } else {
            EXPECT_EQ(said, 0);
            EXPECT_EQ(r.bench.gpi_enabled[0], BIT);
            EXPECT_TRUE(r.bench.iml().empty());
        }
    }
}

TEST(BasicTemp, SensorOfASupplyLogsForItsSupply) {
    for (int instance : {2, 0}) {
        SCOPED_TRACE(instance);
        Rig r;
        ASSERT_TRUE(r.bench.ready());
        for (std::uint8_t id : {1, 2}) {
            sim::tables::Feature ps;
            ps.type = 0x40;
            ps.id = std::uint8_t(id + 10);
            ps.sub = 1;
            ps.fields = {0, 0};
            ASSERT_EQ(r.bench.insert(ps), 0);
        }
        Sensor s;
        s.sub = 12;
        s.reaction = 0;
        s.threshold = 154;
        s.location = std::uint16_t(instance << 5 | 3);
        r.up({s});
        r.line(true);
        ASSERT_EQ(r.bench.iml().size(), 1u);
        const auto &e = r.bench.iml()[0];
        EXPECT_EQ(e.cls, 2);
        EXPECT_EQ(e.code, 1);
        if (instance) {
            EXPECT_EQ(temprig::hex(e.data, 5), "01 00 00 0C 07");   // supply 2's ID, zone type 7
            EXPECT_EQ(r.bench.hd()->PowerData[1].Temps[0].ucThresholdCelciusTemp, 154);
        } else {
            EXPECT_EQ(temprig::hex(e.data, 5), "01 00 00 03 03");   // the sensor's own event
            for (auto &p : r.bench.hd()->PowerData) EXPECT_EQ(p.Temps[0].ucThresholdCelciusTemp, 0);
        }
    }
}

TEST(BasicTemp, AnAbsentSupplySensorKeepsItsState) {
    Rig r;
    Sensor s;
    s.sub = 12;
    s.reaction = 0;
    sim::tables::Feature f = temprig::record(s);
    f.mechanisms.push_back(ftrbench::gpi_mech(3, 7, 0x20));   // present while line 7 is high
    r.up({f}, 1u << 7);
    r.bench.gpi_input[0] = BIT | (1u << 7);
    r.bench.gpi_pass(temprig::LINE);
    EXPECT_EQ(r.t().TempBasic.bOverThreshold, 1);
    r.bench.gpi_input[0] = 0;   // the supply leaves, the line is back
    r.bench.poll_ticks(1, 1);
    EXPECT_EQ(r.t().TempBasic.bOverThreshold, 1);
    EXPECT_FALSE(r.t().CommonInfo.DeviceState & bit_PhysicallyPresent);
    EXPECT_EQ(r.bench.iml().size(), 1u);   // no repair while absent
}

TEST(BasicTemp, MonitorKindsThatNeverWork) {
    // polarity 1 reads the line the other way; a missing monitor counts as over
    for (bool missing : {false, true}) {
        SCOPED_TRACE(missing);
        Rig r;
        Sensor s;
        s.reaction = 0;
        s.polarity = 1;
        sim::tables::Feature f = temprig::record(s);
        if (missing) f.mechanisms.erase(f.mechanisms.begin());
        r.up({f}, BIT);   // at rest for polarity 1
        r.bench.poll_ticks(1, 1);
        EXPECT_EQ(r.t().TempBasic.bOverThreshold, missing ? 1 : 0);
    }
}
