// The MAX1617 kind on the handler bench, with the simulated ASIC's I2C
// engine and a MAX1617 on its bus: limits at Init, a remote channel without
// its diode, the signed comparison, the refused 127 and the alert release.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/handlers/basic_temp/tests/temp_rig.h"
#include "driver/handlers/max1617/max1617.h"
#include "sim/asic/temp_chips.h"

using temprig::Sensor;

namespace {

// The address in its 8-bit form: the low bit is the direction, so the bus log shows writes to the
// chip as 30 and reads as 31.
constexpr std::uint8_t CHIP = 0x30;

// Sub-type 5 is the default, so a test that wants the alert release has to ask for 13. The remote
// flag only sets bit_Remote in the descriptor; both channels live in the same chip at the same
// address.
Sensor max1617(std::uint8_t sub = 5, bool remote = false) {
    Sensor s;
    s.sub = sub;
    s.descriptor = remote ? bit_Remote : 0;
    s.interrupt = false;
    s.chip = CHIP;
    return s;
}

// Brings a sensor up to its first reading. The chip's temperatures and diode state are set before
// the record is inserted, because Init already talks to the chip. A constructor cannot use the
// ASSERT macros, so it returns early without an ASIC and each test checks r.asic itself.
struct Rig {
    explicit Rig(Sensor s = max1617(), bool open_diode = false) {
        EXPECT_TRUE(bench.ready());
        asic = bench.attach_asic();
        EXPECT_NE(asic, nullptr);
        if (!asic) return;
        asic->bus(0).attach(CHIP, &chip);
        asic->bus(0).attach(sim::AlertResponse::ADDRESS, &ara);
        chip.set_local(30);
        chip.set_remote(40);
        chip.set_open_diode(open_diode);
        EXPECT_EQ(bench.insert(temprig::record(s)), 0);
        bench.init_all();
        bench.enable_all();
        // One poll has run before the test body starts, so a test's own poll is a further one.
        bench.poll_ticks(1, 1);
    }
    TEMPERATUREBLOCKS &t() { return bench.hd()->TempData[0]; }
    void poll() { bench.poll_ticks(1, 1); }
    // The transfers on the bus, one string each.
    std::vector<std::string> transfers() {
        std::vector<std::string> out;
        std::string cur;
        for (const std::string &c : asic->bus(0).log()) {
            cur += (cur.empty() ? "" : " ") + c;
            // P closes a transfer. The moved-from string is cleared so that the next transfer
            // starts empty and without a leading space; pieces after the last P are dropped.
            if (c == "P") out.push_back(std::move(cur)), cur.clear();
        }
        return out;
    }

    ftrbench::KindBench bench;
    sim::MgmtAsic *asic = nullptr;
    sim::Max1617 chip;
    sim::AlertResponse ara;
};

}  // namespace

TEST(Max1617, InitProgramsTheLimitsOfItsChannel) {
    Rig r(max1617(5, true));
    ASSERT_TRUE(r.asic);
    EXPECT_EQ(r.chip.reg(8), 0x80);   // remote low: never alarms
    EXPECT_EQ(r.chip.reg(7), 70);     // remote high: the threshold
    EXPECT_EQ(r.chip.reg(6), 0xC9);   // the local channel untouched
    // 40 is the remote diode's temperature; reading the wrong channel would give 30.
    EXPECT_EQ(r.t().TempNumbers.ucCelciusTemperature, 40);
    EXPECT_EQ(r.t().CommonInfo.FeatureState, bit_Detected | bit_Avail | bit_Enabled);
}

TEST(Max1617, TripsAtTheThresholdSignedAndOncePerExcursion) {
    Rig r;
    ASSERT_TRUE(r.asic);
    r.chip.set_local(70);   // equal trips
    r.poll();
    // The second poll at the same 70 degrees must add nothing: the list below still holds just the
    // two entries of the first.
    r.poll();
    EXPECT_EQ(r.t().TempBasic.bOverThreshold, 1);
    EXPECT_EQ(temprig::entries(r.bench), (std::vector<std::string>{"add 2/1 sev 9", "add 14/2 sev 15"}));
    // As a byte, -5 is 0xFB or 251, which an unsigned comparison would put above the threshold of
    // 70.
    r.chip.set_local(-5);   // stored as 1, below: the repair
    r.poll();
    EXPECT_EQ(r.t().TempNumbers.ucCelciusTemperature, 1);
    EXPECT_EQ(r.t().TempBasic.bOverThreshold, 0);
    EXPECT_EQ(temprig::entries(r.bench)[2], "remark 2/1 sev 6");
}

TEST(Max1617, ARefused127KeepsTheStoredReading) {
    Rig r;
    ASSERT_TRUE(r.asic);
    // 254 is planted by hand and differs from both the earlier 30 and the refused 127, so finding
    // it after the poll shows that nothing was stored.
    r.t().TempNumbers.ucCelciusTemperature = 254;
    r.chip.set_local(127);
    r.poll();
    EXPECT_EQ(r.t().TempNumbers.ucCelciusTemperature, 254);
}

TEST(Max1617, ARemoteChannelWithoutItsDiodeIsMappedOut) {
    Rig r(max1617(5, true), true);
    ASSERT_TRUE(r.asic);
    const auto t = r.transfers();
    auto low = std::find(t.begin(), t.end(), "S 30 W 0E W 80 P");
    ASSERT_NE(low, t.end());
    ASSERT_NE(low + 2, t.end());
    // Only the start is compared: the low limit is read back through command 8 after the write
    // through 14, and the high limit of 127 follows.
    EXPECT_EQ(low[1].rfind("S 30 W 08 Sr 31 Rn 80", 0), 0u) << low[1];
    EXPECT_EQ(low[2], "S 30 W 0D W 7F P");
    EXPECT_EQ(r.t().CommonInfo.FeatureState & (bit_Avail | bit_Enabled), 0);
    EXPECT_FALSE(r.t().CommonInfo.DeviceState & bit_PhysicallyPresent);
    EXPECT_EQ(r.t().TempNumbers.ucTemperatureIsValid, 0);
    // never read again
    const std::size_t before = r.transfers().size();
    r.poll();
    EXPECT_EQ(r.transfers().size(), before);
}

TEST(Max1617, OnlyTheAlertingSubtypeReleasesItsAlertAfterEachStatusRead) {
    for (std::uint8_t sub : {std::uint8_t(13), std::uint8_t(5)}) {
        SCOPED_TRACE(int(sub));
        Rig r(max1617(sub));
        ASSERT_TRUE(r.asic);
        r.poll();
        const auto count = [&r](const std::string &prefix) {
            const auto t = r.transfers();
            return std::count_if(t.begin(), t.end(), [&](const std::string &x) { return x.rfind(prefix, 0) == 0; });
        };
        const long status = count("S 30 W 02 Sr 31");
        EXPECT_GE(status, 2);   // Init and the first dispatched poll
        EXPECT_EQ(r.ara.receives(), sub == 13 ? status : 0);
        if (sub == 13) {
            // The bus log has to agree with the responder's own counter: one read of the alert
            // address for each status read.
            EXPECT_EQ(count("S 18 Sr 19 Rn"), status) << ::testing::PrintToString(r.transfers());
        }
    }
}
