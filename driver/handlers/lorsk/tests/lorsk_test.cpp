// The Lorsk kind on the handler bench: the chip model on the ASIC's first
// bus, its temperature sensors (window, read filter, alarm), the fan
// blowout node that steps the chip's fan speed, the simple blowout node and
// the restore of the saved chip state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "driver/hw/cru.h"
#include "driver/os/osptrs.h"
#include "driver/hw/devaccess.h"
#include "driver/handlers/basic_fan/tests/fan_rig.h"
#include "driver/handlers/crovane_fan/crovane_fan.h"
#include "driver/handlers/lorsk/lorsk.h"
#include "sim/asic/lorsk.h"

using sim::Lorsk;

namespace {

// The kind's debug traces, caught while a test runs.
struct Traces {
    // The list is a function-local static so that out, which has no object to reach, can append to
    // it.
    static std::vector<std::string> &lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void out(std::uint32_t, const char *format, ...) {
        // vsnprintf cuts a message after 511 characters, so count can match only text that falls
        // within them.
        char buf[512];
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(buf, sizeof buf, format, ap);
        va_end(ap);
        lines().push_back(buf);
    }
    // The list is emptied as well as the hook replaced, since lines caught by an earlier test
    // would add to this one's counts.
    Traces() : saved(OSPtrs.OutErr) {
        lines().clear();
        OSPtrs.OutErr = out;
    }
    ~Traces() { OSPtrs.OutErr = saved; }
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    static int count(const std::string &text) {
        int n = 0;
        for (auto &l : lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    decltype(OSPtrs.OutErr) saved;
};

constexpr std::uint8_t CHIP = 0x5A;
constexpr std::uint16_t ZONE = 2;

struct SensorSpec {
    std::uint16_t descriptor = 0;            // bit_Remote, bit_2ndRemote, bit_AdditionalInstance
    std::uint16_t reaction = bit_ShutdownReq | bit_Blowout;
    std::uint8_t threshold = 70;
    std::uint8_t reads = 1;
    std::uint8_t verify_delay = 0;           // coded (microseconds)
    // Byte 0 is the mechanism's kind, byte 1 its sub-type and the rest its data; an empty vector
    // gives the sensor no such mechanism.
    std::vector<std::uint8_t> blowout;       // slot 8, from its kind on
};

sim::tables::Feature sensor(const SensorSpec &s, std::uint8_t id) {
    temprig::Sensor t;
    t.id = id;
    t.sub = LORSK_TEMP_SUB;
    t.location = ZONE;
    t.reaction = s.reaction;
    t.descriptor = s.descriptor;
    t.threshold = s.threshold;
    t.interrupt = false;
    t.chip = CHIP;
    t.reads = s.reads;
    sim::tables::Feature f = temprig::record(t);
    // With three reads, the tests below expect filtering when this is 1 and none when it is 0.
    f.delays[1] = s.verify_delay;
    // A non-empty vector must hold at least two bytes, because the data copy starts at begin() +
    // 2.
    if (!s.blowout.empty()) f.mechanisms.push_back({8, s.blowout[0], s.blowout[1], {s.blowout.begin() + 2, s.blowout.end()}});
    return f;
}

struct FanSpec {
    std::uint8_t minimum = 0x40;   // ucFanParam
    std::uint8_t step = 10;        // percent per step
    std::uint8_t delta = 3, margin = 10, channel = 0;
    std::uint16_t descriptor = 0;
};

sim::tables::Feature fan(const FanSpec &s, std::uint8_t id) {
    fanrig::Fan f = fanrig::fan(id);
    f.location = ZONE;
    f.red_group = 0;
    f.descriptor = s.descriptor;
    // the table form: address and bus, then step, delta, margin, channel and the chip byte
    f.blowout = {0x27, 1, CHIP, 0, s.step, s.delta, s.margin, s.channel, 1};
    // In the bytes above the step sits at index 4 while LORSK_SPEED_STEP_BYTE is 8, so that
    // constant does not index this shorter form.
    sim::tables::Feature r = fanrig::record(f);
    r.fields[2] = s.minimum;
    return r;
}

struct Rig {
    // Fans take their ids first, then sensors, from one counter: one fan and one sensor get 1 and
    // 2, while a rig without fans gives its first sensor id 1, the number the alarm traces show.
    Rig(std::vector<SensorSpec> sensors, std::vector<FanSpec> fans = {}, std::vector<sim::tables::Feature> more = {}) {
        EXPECT_TRUE(bench.ready());
        asic = bench.attach_asic();
        EXPECT_NE(asic, nullptr);
        // A constructor cannot use the ASSERT macros, so it returns early and each test that
        // builds a Rig checks r.asic before going on.
        if (!asic) return;
        asic->bus(0).attach(CHIP, &chip);
        // The readings go in before init_all, since Init reads the chip to judge a channel and to
        // take its first reference.
        chip.set_temp(Lorsk::LOCAL, 30);
        chip.set_temp(Lorsk::REMOTE1, 40);
        chip.set_temp(Lorsk::REMOTE2, 45);
        std::uint8_t id = 1;
        for (auto &f : fans) EXPECT_EQ(bench.insert(fan(f, id++)), 0);
        for (auto &s : sensors) EXPECT_EQ(bench.insert(sensor(s, id++)), 0);
        for (auto &m : more) EXPECT_EQ(bench.insert(m), 0);
        std::uint32_t lines = 0;
        // One input bit per fan from bit 4 up: one fan gives 0x10, two give 0x30.
        for (std::size_t i = 0; i < fans.size(); ++i) lines |= 1u << (4 + i);
        bench.gpi_input[0] = lines;
        bench.init_all();
        bench.enable_all();
        bench.poll_ticks(1, 1);
    }
    HEALTH_DATA *hd() { return bench.hd(); }
    TEMPERATUREBLOCKS &t(int i) { return hd()->TempData[i]; }
    FANBLOCKS &f(int i) { return hd()->FansData[i]; }
    TEMPPRIVFIELDS *p(int i) { return TempFields(hd(), std::uint8_t(i)); }
    void poll() { bench.poll_ticks(1, 1); }
    // A poll whose delays sleep on the machine clock, moved on by a helper.
    void poll_pumped() {
        // A sleeping delay blocks this thread inside poll, so a second thread has to move the
        // clock; done is atomic because both threads touch it.
        std::atomic<bool> done{false};
        sim::MachineClock &clock = bench.kernel().clock();
        std::thread pump([&] {
            for (int i = 0; i < 100000 && !done; ++i) {
                // Time moves only while something sleeps on the clock, so idle turns of the loop
                // do not push it forward.
                if (clock.sleepers() > 0) clock.advance(1000);
                std::this_thread::yield();
            }
        });
        poll();
        done = true;
        // The join must come before done goes out of scope, and destroying a thread that is still
        // joinable would end the program.
        pump.join();
    }
    // The zone's action for the next decision.
    void zone_action(std::uint8_t action) {
        // Writing all four fields keeps an earlier decision from carrying over. Sensor 0 is named
        // as the deciding one, which is why the fan test looks at sensor 0's window.
        ZONEACTIONENTRY *e = FanCtlZone(hd(), ZONE);
        e->ucZoneEvaluated = 1;
        e->ucZoneAction = action;
        e->ucZoneCtrlMask = 0;
        e->ucZoneSensor = 0;
    }
    OSFEATUREHNDLERS *node_of(FTR_STEP_FN blowout) {
        for (OSFEATUREHNDLERS *n : bench.nodes())
            if (n->pBlowout == blowout) return n;
        return nullptr;
    }

    ftrbench::KindBench bench;
    sim::MgmtAsic *asic = nullptr;
    Lorsk chip;
};

}  // namespace

TEST(Lorsk, InitSetsTheWindowOrMapsAChannelOut) {
    struct Case {
        const char *name;
        std::uint16_t descriptor;
        bool open;
        int reading;
        bool valid;
        std::uint8_t high_reg, bit;
    };
    const Case cases[] = {
        {"local", 0, false, 30, true, 0x39, 0x01},
        {"remote 1", bit_Remote, false, 40, true, 0x37, 0x20},
        {"remote 2", bit_Remote | bit_2ndRemote, false, 45, true, 0x2B, 0x02},
        {"remote 1 open", bit_Remote, true, 0, false, 0x37, 0x20},
        {"remote 2 at -128", bit_Remote | bit_2ndRemote, false, -128, false, 0x2B, 0x02},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SensorSpec s;
        s.descriptor = c.descriptor;
        // the chip's state goes in before bring-up: a rig of its own
        ftrbench::KindBench bench;
        // Installed before bring-up because the trace counted below comes out during Init; the
        // other tests that catch traces do so after their Rig is built.
        Traces traces;
        ASSERT_TRUE(bench.ready());
        sim::MgmtAsic *asic = bench.attach_asic();
        ASSERT_NE(asic, nullptr);
        Lorsk chip;
        asic->bus(0).attach(CHIP, &chip);
        chip.set_temp(Lorsk::LOCAL, 30);
        chip.set_temp(Lorsk::REMOTE1, 40);
        chip.set_temp(Lorsk::REMOTE2, 45);
        if (c.open) chip.set_open_diode(Lorsk::REMOTE1, true);
        if (c.reading == -128) chip.set_temp(Lorsk::REMOTE2, -128);
        ASSERT_EQ(bench.insert(sensor(s, 1)), 0);
        bench.init_all();
        bench.enable_all();
        const TEMPERATUREBLOCKS &t = bench.hd()->TempData[0];
        // Each low register follows its high one (0x39 and 0x3A, 0x37 and 0x38, 0x2B and 0x2C), so
        // the table lists the high one alone.
        const std::uint8_t low_reg = std::uint8_t(c.high_reg + 1);
        EXPECT_EQ(chip.reg(low_reg), 0);
        EXPECT_EQ(chip.reg(0x40) & 0x02, 0x02);                     // interrupts on again
        EXPECT_EQ(chip.reg(0x43) & 0x94, 0x94);                     // open-diode bits always masked
        if (c.valid) {
            EXPECT_EQ(chip.reg(c.high_reg), 70);
            EXPECT_EQ(chip.reg(0x43) & c.bit, 0);
            EXPECT_EQ(t.TempNumbers.ucCelciusTemperature, c.reading);
            EXPECT_TRUE(t.CommonInfo.FeatureState & bit_Avail);
            EXPECT_TRUE(t.CommonInfo.DeviceState & bit_PhysicallyPresent);
        } else {
            // An unusable channel gets the highest signed limit and its mask bit set, yet its low
            // limit is 0 like that of a good one, as checked above.
            EXPECT_EQ(chip.reg(c.high_reg), 127);
            EXPECT_EQ(chip.reg(0x43) & c.bit, c.bit);
            EXPECT_EQ(t.TempNumbers.ucTemperatureIsValid, 0);
            EXPECT_FALSE(t.CommonInfo.FeatureState & (bit_Avail | bit_Enabled));
            EXPECT_FALSE(t.CommonInfo.DeviceState & bit_PhysicallyPresent);
            // This trace gives the sensor's index, 0, and not the id 1 it was inserted with.
            EXPECT_EQ(Traces::count("Disabling Lorsk temp sensor 0"), 1);
        }
        // the interrupts were off while the limits changed: 0x40 written before the limits
        const auto &w = chip.written();
        // The positions of the first writes are compared. Were 0x40 missing, cfg would be the end
        // iterator and the check would fail.
        const auto cfg = std::find(w.begin(), w.end(), 0x40);
        const auto lim = std::find(w.begin(), w.end(), low_reg);
        EXPECT_TRUE(cfg < lim);
    }
}

TEST(Lorsk, WindowAroundTheReadingCappedAtTheThresholdOnlyFromBelow) {
    struct Case {
        std::uint8_t reading, threshold, delta, low, high;
    };
    const Case cases[] = {
        {2, 70, 4, 254, 6},     // the low limit wraps
        {60, 62, 4, 56, 62},    // reading < T < reading + delta: capped
        {62, 62, 4, 58, 66},    // at the threshold: not capped
        {70, 62, 4, 66, 74},    // above it
        {50, 70, 4, 46, 54},    // far below
    };
    Rig r({SensorSpec{}});
    ASSERT_TRUE(r.asic);
    Traces traces;
    // The fields are set without a poll, so the call alone decides the limits. For 60 the high
    // side is 60 + 4 = 64, which passes the threshold and is cut to 62; at 62 it stays 66. For 2
    // the low side is -2, stored as 254.
    for (const Case &c : cases) {
        r.t(0).TempNumbers.ucCelciusTemperature = c.reading;
        r.t(0).TempNumbers.ucCelciusThreshold = c.threshold;
        EXPECT_EQ(LorskAdjustTempWindow(r.hd(), 0, c.delta), 1);
        EXPECT_EQ(r.chip.reg(0x3A), c.low) << int(c.reading);
        EXPECT_EQ(r.chip.reg(0x39), c.high) << int(c.reading);
    }
    // a disabled sensor keeps its window
    r.t(0).CommonInfo.FeatureState &= std::uint16_t(~bit_Enabled);
    EXPECT_EQ(LorskAdjustTempWindow(r.hd(), 0, 4), 0);
    // 54 is what the last case left (50 + 4), so the call for the disabled sensor wrote nothing.
    EXPECT_EQ(r.chip.reg(0x39), 54);
    // a failed limit write reports the failure
    r.t(0).CommonInfo.FeatureState |= bit_Enabled;
    r.chip.fail_writes(true);
    EXPECT_EQ(LorskAdjustTempWindow(r.hd(), 0, 4), 0);
    // One trace in all: the failed write reports itself, while the refusal for the disabled
    // sensor, also answered with 0, stays silent.
    EXPECT_EQ(Traces::count("Failed to adjust LORSK interrupts for sensor 0."), 1);
}

TEST(Lorsk, AnAdditionalInstanceNeverTouchesItsLimits) {
    SensorSpec s;
    s.descriptor = bit_AdditionalInstance;
    Rig r({s});
    ASSERT_TRUE(r.asic);
    for (std::uint8_t reg : {0x39, 0x3A}) EXPECT_EQ(std::count(r.chip.written().begin(), r.chip.written().end(), reg), 0);
    // The answer is 1 although no limit is written, so a caller that takes 0 as failure does not
    // stop at a shared record.
    EXPECT_EQ(LorskAdjustTempWindow(r.hd(), 0, 4), 1);
    EXPECT_EQ(r.chip.reg(0x39), 127);
    r.chip.set_temp(Lorsk::LOCAL, 75);
    r.poll();
    EXPECT_EQ(r.t(0).TempBasic.bOverThreshold, 1);   // read and judged all the same
}

TEST(Lorsk, ReadFilterDampsTheFirstRiseAndCapsTheLaterReads) {
    SensorSpec s;
    s.reads = 3;
    s.verify_delay = 1;   // one microsecond
    Rig r({s});
    ASSERT_TRUE(r.asic);
    // the Init reading is the first reference
    r.poll_pumped();
    EXPECT_EQ(r.t(0).TempNumbers.ucCelciusTemperature, 30);
    // a rise from 30 to 40 counts one third at first
    r.chip.set_temp(Lorsk::LOCAL, 40);
    r.poll_pumped();
    // The first read is mixed with the reference as (new + 2 * reference + 2) / 3. The chip
    // answers 40 to the two later reads as well, but they cannot lift the result above 34.
    EXPECT_EQ(r.t(0).TempNumbers.ucCelciusTemperature, 34);   // (40 + 60 + 2) / 3
    r.p(0)->ucNewReading = 40;   // a reference of 40
    // One answer for each read of the next poll: 50 sets the cap at 132 / 3 = 44, and neither 60
    // may pass it.
    r.chip.queue_temps(Lorsk::LOCAL, {50, 60, 60});
    r.poll_pumped();
    EXPECT_EQ(r.t(0).TempNumbers.ucCelciusTemperature, 44);   // (50 + 80 + 2) / 3, later reads capped
    // falling readings pass at once
    r.chip.set_temp(Lorsk::LOCAL, 35);
    r.poll_pumped();
    EXPECT_EQ(r.t(0).TempNumbers.ucCelciusTemperature, 35);
}

TEST(Lorsk, WithoutAVerifyDelayEveryReadIsPublished) {
    SensorSpec s;
    s.reads = 3;
    Rig r({s});
    ASSERT_TRUE(r.asic);
    // With no delay neither the averaging nor the cap applies: 65, the last answer, is published
    // although the reading before was 30.
    r.chip.queue_temps(Lorsk::LOCAL, {50, 60, 65});
    r.poll();
    EXPECT_EQ(r.t(0).TempNumbers.ucCelciusTemperature, 65);
}

TEST(Lorsk, ProcessorOffsetsApplyToTheProcessorZone) {
    Rig r({SensorSpec{}});
    ASSERT_TRUE(r.asic);
    r.hd()->ucAmdOffsetsValid = 1;
    r.hd()->ucAmdOffsets[0] = 0x85;   // subtract 5
    r.hd()->ucAmdOffsets[1] = 0x03;   // add 3
    struct Case {
        std::uint16_t location;
        int reading, want;
    };
    // The number above the zone picks the offset: 3 | (1 << 5) uses entry 0, so 50 - 5 = 45, and 3
    // | (2 << 5) uses entry 1, so 50 + 3 = 53. Number 3 and zone 2 leave the reading alone. A
    // reading of 3 less 5 would fall below zero, and 1 is stored.
    const Case cases[] = {{3 | (1 << 5), 50, 45}, {3 | (2 << 5), 50, 53}, {3 | (3 << 5), 50, 50},
                          {2 | (1 << 5), 50, 50}, {3 | (1 << 5), 3, 1}};
    for (const Case &c : cases) {
        r.t(0).CommonInfo.Location = c.location;
        r.chip.set_temp(Lorsk::LOCAL, c.reading);
        r.poll();
        EXPECT_EQ(r.t(0).TempNumbers.ucCelciusTemperature, c.want) << c.location << " " << c.reading;
    }
}

TEST(Lorsk, AlarmAtTheThresholdNeverAt0xFFAndTheVoteCountsBothWays) {
    Rig r({SensorSpec{}});
    ASSERT_TRUE(r.asic);
    Traces traces;
    r.hd()->ulBlowoutRequests = 0;
    // As an unsigned number 255 is above the threshold of 70, yet it must neither set the flag nor
    // log an entry.
    r.chip.set_temp(Lorsk::LOCAL, 0xFF);
    r.poll();
    EXPECT_EQ(r.t(0).TempBasic.bOverThreshold, 0);
    EXPECT_TRUE(r.bench.iml().empty());

    r.chip.set_temp(Lorsk::LOCAL, 70);   // equal trips
    r.poll();
    // A second poll at the same reading: the single trace counted below shows that the alarm
    // reacts to the crossing and not to each pass.
    r.poll();
    EXPECT_EQ(r.t(0).TempBasic.bOverThreshold, 1);
    EXPECT_EQ(Traces::count("Lorsk 1 with temp 70 and threshold 70 Celcius has tripped its high temp alarm."), 1);
    ASSERT_FALSE(r.bench.iml().empty());
    EXPECT_EQ(temprig::entries(r.bench)[0], "add 2/1 sev 9");
    // Kept so that entries logged by the repair can be told from those of the trip.
    const std::size_t trip_entries = r.bench.iml().size();
    EXPECT_EQ(temprig::os_shutdowns(r.bench), std::vector<int>{2});
    EXPECT_EQ(r.p(0)->ucBlowoutVote, 1);
    const std::uint32_t after_trip = r.hd()->ulBlowoutRequests;
    EXPECT_GE(after_trip, 1u);

    r.chip.set_temp(Lorsk::LOCAL, 60);
    r.poll();
    EXPECT_EQ(r.t(0).TempBasic.bOverThreshold, 0);
    EXPECT_EQ(Traces::count("Lorsk 1 is below its high temp threshold."), 1);
    EXPECT_GT(r.bench.iml().size(), trip_entries);
    EXPECT_EQ(temprig::os_shutdowns(r.bench), (std::vector<int>{2, -1}));
    EXPECT_GT(r.hd()->ulBlowoutRequests, after_trip);   // the repair asks for a check too
}

TEST(Lorsk, TheHealthLedIsSetOnATripWithADedicatedIndicator) {
    SensorSpec s;
    s.reaction = bit_DedicatedIndicator;
    Rig r({s});
    ASSERT_TRUE(r.asic);
    r.hd()->CruStatus |= CRU_HLED1;
    // Bring-up may have made calls already, so the trip is judged by growth from here.
    const std::size_t before = r.bench.cru_calls().size();
    r.chip.set_temp(Lorsk::LOCAL, 80);
    r.poll();
    EXPECT_GT(r.bench.cru_calls().size(), before);
}

TEST(Lorsk, SimpleBlowoutSwitchesTheOutputAroundTheThreshold) {
    SensorSpec s;
    // an ASIC set-up mechanism: flags (apply AND, apply OR), output byte 1, AND 0xFE, OR 0x01
    s.blowout = {0x20, 4, 3, 1, 0xFE, 0x01, 0};
    Rig r({s});
    ASSERT_TRUE(r.asic);
    OSFEATUREHNDLERS *node = r.node_of(HandlerLorskSimpleBlowout);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(r.hd()->ucBlowoutMode, BLOWOUT_CHIP);
    EXPECT_EQ(r.p(0)->ucBlowoutVote, 1);   // Init leaves the output counted as on
    struct Step {
        int reading;
        std::uint8_t vote;
    };
    // threshold 70: off below 38, on again from 43
    const Step steps[] = {{37, 0}, {40, 0}, {42, 0}, {43, 1}, {38, 1}, {37, 0}};
    // The order matters, since each step starts from the vote the last one left: 40 and 42 keep
    // the output off after 37, while 38 keeps it on after 43.
    for (const Step &st : steps) {
        r.t(0).TempNumbers.ucCelciusTemperature = std::uint8_t(st.reading);
        r.bench.dispatch(node, BLOWOUT_NEW_FTR_STATE);
        EXPECT_EQ(r.p(0)->ucBlowoutVote, st.vote) << st.reading;
        EXPECT_EQ(r.asic->scan_out[1] & 1, st.vote) << st.reading;
        // the window follows the reading by 4
        EXPECT_EQ(r.chip.reg(0x3A), std::uint8_t(st.reading - 4));
    }
}

TEST(Lorsk, AnySensorOfAnotherKindRunsTheBlowoutListOnEveryPass) {
    temprig::Sensor basic;
    // Id 9 keeps clear of 1 and 2, which the Rig gives to its fan and its sensor.
    basic.id = 9;
    basic.location = ZONE;
    {
        // The inner scope ends this rig before the next one is built, so the two benches are not
        // alive together.
        Rig r({SensorSpec{}}, {FanSpec{}});
        ASSERT_TRUE(r.asic);
        EXPECT_EQ(r.hd()->ucBlowoutMode, BLOWOUT_CHIP);
    }
    Rig r({SensorSpec{}}, {FanSpec{}}, {temprig::record(basic)});
    ASSERT_TRUE(r.asic);
    EXPECT_EQ(r.hd()->ucBlowoutMode, BLOWOUT_EVERY_POLL);
}

TEST(Lorsk, FanNodeStepsTheChipSpeedFromTheZoneAction) {
    Rig r({SensorSpec{}}, {FanSpec{}});
    ASSERT_TRUE(r.asic);
    EXPECT_EQ(r.chip.fan_speed(), 0x40);   // Init: the minimum
    // 0x40 is 64, and 64 * 100 / 255 is 25 in whole numbers.
    EXPECT_EQ(r.f(0).FanBasic.ucSpeedPct, 25);
    const unsigned inc = 10 * 256 / 100;   // 25
    struct Step {
        std::uint8_t action, start, want, state, delta;
    };
    // From 128, 25 counts lead to 153 or 103; 250 + 25 is held to 255, and 80 - 50 = 30 is raised
    // to the minimum of 64. State 2 goes with 255 and state 1 with the rest. The window delta is 1
    // for the step up, 2 for the steps down and the fan's own 3 for NORMAL and FULL.
    const Step steps[] = {
        {FANCTL_UP_ONE, 0x80, std::uint8_t(0x80 + inc), 1, 1},
        {FANCTL_UP_ONE, 250, 255, 2, 1},              // at most 255
        {FANCTL_DOWN_ONE, 0x80, std::uint8_t(0x80 - inc), 1, 2},
        {FANCTL_DOWN_TWO, 0x50, 0x40, 1, 2},          // not below the minimum
        {FANCTL_NORMAL, 0x80, 0x40, 1, 3},            // off: the minimum
        {FANCTL_FULL, 0x80, 255, 2, 3},
    };
    for (const Step &s : steps) {
        // The step starts from the speed it reads off the chip, so the start value goes into the
        // register and not into the driver's data.
        r.chip.reg(0x19) = s.start;
        r.t(0).TempNumbers.ucCelciusTemperature = 40;
        r.zone_action(s.action);
        EXPECT_EQ(LorskFanSpeedAdjustPerDevice(r.hd(), 0), 1u);
        EXPECT_EQ(r.chip.fan_speed(), s.want) << int(s.action);
        EXPECT_EQ(r.f(0).FanBasic.ucSpeedState, s.state) << int(s.action);
        EXPECT_EQ(r.f(0).FanTool.ulVoltage, s.want);
        EXPECT_EQ(r.f(0).FanBasic.ucSpeedPct, std::max<unsigned>(10, s.want * 100u / 255u));
        // the deciding sensor's window moves by the delta the action asked for
        EXPECT_EQ(r.chip.reg(0x3A), std::uint8_t(40 - s.delta)) << int(s.action);
    }
    // a failed speed read stops the step
    r.chip.reg(0x19) = 0x80;
    r.chip.fail_reads(0x19, true);
    r.zone_action(FANCTL_UP_ONE);
    // With a good read this action would write 153; the 0 and the unchanged 0x80 show that no
    // speed is written from an unknown start.
    EXPECT_EQ(LorskFanSpeedAdjustPerDevice(r.hd(), 0), 0u);
    EXPECT_EQ(r.chip.fan_speed(), 0x80);
}

TEST(Lorsk, ResetRestoresTheSpeedTheModeAndTheZoneLimits) {
    Rig r({SensorSpec{}}, {FanSpec{}});
    ASSERT_TRUE(r.asic);
    // what sensor 0's Init saved for fan 0: the speed before the fan's Init
    // (the nodes come up in list order) and the limits it found
    const LORSKSAVEDATA &s = r.hd()->LorskData;
    // Speed, mode and both limits are overwritten here so that a match afterwards comes from what
    // Reset wrote.
    r.chip.reg(0x19) = 0xC0;
    r.hd()->ucBlowoutMode = BLOWOUT_EVERY_POLL;
    r.chip.reg(0x39) = 99;
    r.chip.reg(0x3A) = 98;
    EXPECT_EQ(HandlerResetLorskCntlr(r.hd(), 0), 0u);
    // A saved speed under the fan's minimum is raised to it: 0x20 would come back as 0x40.
    EXPECT_EQ(r.chip.fan_speed(), std::max<std::uint8_t>(s.ucSavedFanSpeed[0], 0x40));
    EXPECT_EQ(r.hd()->ucBlowoutMode, s.ucSavedBlowoutMode);
    EXPECT_EQ(r.chip.reg(0x39), s.ucSavedHighLimit[0]);
    EXPECT_EQ(r.chip.reg(0x3A), s.ucSavedLowLimit[0]);
    // Rules out a saved limit of 99, with which the high limit check above would pass even if
    // nothing had been restored.
    EXPECT_NE(r.chip.reg(0x39), 99);
}

TEST(Lorsk, SensorWithoutALorskFanSavesAndRestoresNothing) {
    Rig r({SensorSpec{}});
    ASSERT_TRUE(r.asic);
    r.chip.reg(0x39) = 99;
    // 7 and 99 serve as marks that a restore would overwrite.
    r.hd()->ucBlowoutMode = 7;
    HandlerResetLorskCntlr(r.hd(), 0);
    EXPECT_EQ(r.chip.reg(0x39), 99);
    EXPECT_EQ(r.hd()->ucBlowoutMode, 7);
}
