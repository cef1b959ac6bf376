// The LM75 kind on the handler bench, with the simulated ASIC's I2C engine
// and an LM75 on its bus: threshold programming, readings, the software
// comparison and its edges.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/handlers/basic_temp/tests/temp_rig.h"
#include "driver/handlers/lm75/lm75.h"
#include "sim/asic/temp_chips.h"

using temprig::Sensor;

namespace {

constexpr std::uint8_t CHIP = 0x90;

struct Rig {
    // An LM75 sensor polled every second, its chip on the ASIC's first bus.
    explicit Rig(Sensor s = lm75()) {
        EXPECT_TRUE(bench.ready());
        asic = bench.attach_asic();
        EXPECT_NE(asic, nullptr);
        if (!asic) return;
        asic->bus(0).attach(CHIP, &chip);
        chip.set_temperature(25);
        EXPECT_EQ(bench.insert(temprig::record(s)), 0);
        bench.init_all();
        bench.enable_all();
        bench.poll_ticks(1, 1);
    }
    static Sensor lm75() {
        Sensor s;
        s.sub = 4;
        s.interrupt = false;
        s.chip = CHIP;
        return s;
    }
    TEMPERATUREBLOCKS &t() { return bench.hd()->TempData[0]; }
    // A new reading taken by the next poll.
    void reading(int degrees) {
        chip.set_temperature(degrees);
        bench.poll_ticks(1, 1);
    }
    std::vector<std::string> &bus() { return asic->bus(0).log(); }

    ftrbench::KindBench bench;
    sim::MgmtAsic *asic = nullptr;
    sim::Lm75 chip;
};

// The transfers on the bus, one string each ("S 90 W 03 W 46 W 00 P").
std::vector<std::string> transfers(const std::vector<std::string> &log) {
    std::vector<std::string> out;
    std::string cur;
    for (const std::string &c : log) {
        cur += (cur.empty() ? "" : " ") + c;
        if (c == "P") out.push_back(std::move(cur)), cur.clear();
    }
    return out;
}

bool has(const std::vector<std::string> &v, const std::string &s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

TEST(Lm75, InitProgramsTheLimitsFromTheThreshold) {
    Rig r;
    ASSERT_TRUE(r.asic);
    const auto t = transfers(r.bus());
    auto tos = std::find(t.begin(), t.end(), "S 90 W 03 W 46 W 00 P");
    auto thyst = std::find(t.begin(), t.end(), "S 90 W 02 W 41 W 00 P");
    ASSERT_NE(tos, t.end());
    ASSERT_EQ(thyst, tos + 1);
    // then one read of the temperature, discarded
    ASSERT_NE(thyst + 1, t.end());
    EXPECT_EQ(thyst[1].rfind("S 90 W 00 Sr 91 Rn", 0), 0u) << thyst[1];
    EXPECT_EQ(r.chip.reg(3), 0x4600);
    EXPECT_EQ(r.chip.reg(2), 0x4100);
    EXPECT_EQ(r.t().TempNumbers.ucCelciusTemperature, 25);
    EXPECT_EQ(r.t().CommonInfo.FeatureState, bit_Detected | bit_Avail | bit_Enabled);
    EXPECT_TRUE(r.bench.iml().empty());
}

TEST(Lm75, ComparesStrictlyAndReportsOnceAnExcursion) {
    Rig r;
    ASSERT_TRUE(r.asic);
    r.reading(70);
    EXPECT_EQ(r.t().TempBasic.bOverThreshold, 0);
    EXPECT_TRUE(r.bench.iml().empty());
    r.reading(71);
    r.reading(72);   // still over: no second entry
    EXPECT_EQ(r.t().TempBasic.bOverThreshold, 1);
    EXPECT_EQ(temprig::entries(r.bench), (std::vector<std::string>{"add 2/1 sev 9", "add 14/2 sev 15"}));
    EXPECT_EQ(r.bench.iml()[0].data[5], 0x47);   // the reading that tripped
    r.reading(70);
    EXPECT_EQ(r.t().TempBasic.bOverThreshold, 0);
    EXPECT_EQ(temprig::entries(r.bench)[2], "remark 2/1 sev 6");
    EXPECT_EQ(temprig::os_shutdowns(r.bench), (std::vector<int>{2, -1}));
}

TEST(Lm75, ReadingsAsStored) {
    Rig r;
    ASSERT_TRUE(r.asic);
    r.reading(-10);   // 0xF6
    EXPECT_EQ(r.t().TempNumbers.ucCelciusTemperature, 1);
    r.reading(50);
    r.chip.set_nak(true);
    r.reading(90);
    EXPECT_EQ(r.t().TempNumbers.ucCelciusTemperature, 50);   // the last good reading
    EXPECT_EQ(r.t().TempBasic.bOverThreshold, 0);
}

TEST(Lm75, WithoutAChipTheStoredValuesStand) {
    Sensor s = Rig::lm75();
    s.chip = -1;   // no reading mechanism: 255, which never trips
    Rig r(s);
    EXPECT_EQ(r.t().TempNumbers.ucCelciusTemperature, 255);
    r.bench.poll_ticks(2, 1);
    EXPECT_EQ(r.t().TempBasic.bOverThreshold, 0);
    EXPECT_TRUE(r.bench.iml().empty());
}

TEST(Lm75, ThresholdRegisters) {
    struct Case {
        const char *what;
        std::uint8_t threshold;
        std::uint16_t descriptor;
        std::uint8_t expect_threshold;
        bool limits_written;
    };
    const Case cases[] = {
        {"threshold 0 is read from T_OS", 0, 0, 80, true},
        {"a second instance leaves the limits alone", 70, bit_AdditionalInstance, 70, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sensor s = Rig::lm75();
        s.threshold = c.threshold;
        s.descriptor = c.descriptor;
        Rig r(s);
        ASSERT_TRUE(r.asic);
        EXPECT_EQ(r.t().TempNumbers.ucCelciusThreshold, c.expect_threshold);
        const auto t = transfers(r.bus());
        const bool wrote = std::any_of(t.begin(), t.end(), [](const std::string &x) {
            return x.rfind("S 90 W 03 W", 0) == 0 || x.rfind("S 90 W 02 W", 0) == 0;
        });
        EXPECT_EQ(wrote, c.limits_written);
        if (!c.limits_written) {
            EXPECT_EQ(r.chip.reg(3), 80 << 8);   // the chip's own
            EXPECT_FALSE(has(t, "S 90 W 03 Sr 91 Rn 50 P"));
        }
    }
}
