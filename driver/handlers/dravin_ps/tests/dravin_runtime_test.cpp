// The Dravin kind's runtime half on the handler bench: status decoding and
// its reports, line counters, overload, redundancy from load and capacity,
// fan and temperature readings, and supplies that fall silent.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/handlers/dravin_ps/tests/dravin_rig.h"

using dvnrig::Options;
using dvnrig::Rig;

namespace {

// Settles a rig: bring-up and two passes (the first one re-reads the
// configuration and discards its status).
void settle(Rig &r) {
    // Bring-up has to come first, since it inserts the records and enables the supplies that the
    // passes then serve.
    r.up();
    r.passes(2);
    // Entries from bring-up are dropped here, so a test's expected list holds just what its own
    // passes log.
    r.bench.iml().clear();
}

Options supplies(int n) {
    Options o;
    o.supplies = n;
    return o;
}

}  // namespace

// Each case gets its own rig, because the log and the reported conditions carry over from pass to
// pass. The status bytes are set after settling, one pass decodes them, and a second pass with the
// same bytes must leave the log as it was.
TEST(DravinRuntime, StatusDecoding) {
    struct Case {
        const char *what;
        std::vector<std::array<std::uint8_t, 8>> status;   // per supply
        std::vector<std::uint32_t> codes;
        std::vector<std::string> entries;
        std::vector<std::uint8_t> error_bytes;              // byte 4 of each entry
    };
    // S1 and S3 are bytes 1 and 3 of a supply's status. S1 bit 1 alone reads as code 5 with entry
    // 11/1. With S3 bit 0 beside it the same failure becomes code 4 with entry 11/8, while S3 bit
    // 0 on its own gives code 0 and no entry. Code 14 is kept but not logged.
    const Case cases[] = {
        {"S1 bits 1 and 0", {{0, 0x03, 0, 0, 0, 0, 0, 0}}, {5}, {"add 11/1 sev 9"}, {5}},
        {"S1 bits 6 and 7", {{0, 0xC0, 0, 0, 0, 0, 0, 0}}, {14}, {}, {}},
        {"S3 bit 0 alone", {{0, 0, 0, 0x01, 0, 0, 0, 0}}, {0}, {}, {}},
        {"code 5 with S3 bit 0", {{0, 0x02, 0, 0x01, 0, 0, 0, 0}}, {4}, {"add 11/8 sev 9"}, {4}},
        {"AC line before a failure",
         {{0, 0x02, 0, 0x01, 0, 0, 0, 0}, {0, 0x10, 0, 0, 0, 0, 0, 0}},
         {4, 8},
         {"add 11/8 sev 9", "add 11/1 sev 9", "add 11/6 sev 9"},   // and the pair's redundancy lost
         {4, 8}},
        {"S7 bit 7", {{0, 0, 0, 0, 0, 0, 0, 0x80}}, {5}, {"add 11/1 sev 9"}, {5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The number of status rows decides how many supplies the rig has, so only the two-row
        // case can lose redundancy.
        Rig r(supplies(int(c.status.size())));
        settle(r);
        for (std::size_t i = 0; i < c.status.size(); ++i) r.supply[i]->status = c.status[i];
        r.pass();
        for (std::size_t i = 0; i < c.codes.size(); ++i) EXPECT_EQ(r.code(int(i)), c.codes[i]) << i;
        EXPECT_EQ(r.entries(), c.entries);
        // Bounded by the log size as well, so a missing entry fails in the comparison above
        // instead of indexing past the end. In the two-supply case there are two bytes for three
        // entries, so the redundancy entry's byte is not compared.
        for (std::size_t k = 0; k < c.error_bytes.size() && k < r.bench.iml().size(); ++k)
            EXPECT_EQ(r.bench.iml()[k].data[4], c.error_bytes[k]);
        r.pass();   // each condition is reported once
        EXPECT_EQ(r.entries(), c.entries);
    }
}

// Both supplies report S3 bit 0 in both passes, which makes 2 x 2 = 4 reports. Each supply's
// counter must show all 4, not just its own 2, and the log stays empty because this bit alone is
// no failure.
TEST(DravinRuntime, BrownOutsCountOncePerAnsweringSupplyAndPass) {
    Rig r(supplies(2));
    settle(r);
    for (auto &s : r.supply) s->status[3] = 0x01;
    r.pass();
    r.pass();
    EXPECT_EQ(r.ps(0).PowerSupplyPower.ulBrownOutsThisBoot, 4u);
    EXPECT_EQ(r.ps(1).PowerSupplyPower.ulBrownOutsThisBoot, 4u);
    EXPECT_TRUE(r.entries().empty());
}

// One pass over the limit must leave no trace, neither an entry nor a channel severity, so a short
// peak is not reported. The second pass in a row over the limit logs it.
TEST(DravinRuntime, OverloadOnlyOnTheSecondPass) {
    Rig r;
    settle(r);
    // Only the first reading leaves its channel's normal range. It was 54, about 10 A, in the
    // healthy supply.
    r.supply[0]->amps = {210, 51, 60};   // about 38.9 A on the 37 A channel
    r.pass();
    EXPECT_TRUE(r.entries().empty());
    EXPECT_EQ(r.ps(0).Channels[0].bSeverity, 0);
    r.pass();
    ASSERT_EQ(r.entries(), std::vector<std::string>{"add 11/9 sev 9"});
    EXPECT_EQ(r.bench.iml()[0].data[4], 3);   // 3300 mV
    EXPECT_EQ(r.code(0), DVN_STATUS_OVERLOAD);
    const std::vector<std::uint8_t> ch = temprig::answer(r.bench, DT_POWERSUPPLYCHANNEL, 1, 0);
    // The size is asserted before byte 29 is read, so a short answer stops the test here.
    ASSERT_EQ(ch.size(), sizeof(POWERSUPPLYCHANNELDATA));
    EXPECT_EQ(ch[29], 1);
}

// Calls DravinDetermineRedundantcy directly on figures written into the health data, with no
// worker pass between that would read the supplies again. Three supplies of 1000 W stay redundant
// while two of them can carry the load: 1900 W fits into 2000 W, 2100 W does not.
TEST(DravinRuntime, RedundancyFromLoadAndSpareCapacity) {
    Rig r(supplies(3));
    settle(r);
    HEALTH_DATA *hd = r.hd();
    auto load = [&](std::uint32_t watts) {
        for (int i = 0; i < 3; ++i) {
            POWERSUPPLYBLOCKS &ps = r.ps(i);
            ps.PowerSupplyPower.ulMilliPowerCapacity = 1000000;
            ps.PowerSupplyPower.ulMilliPower = watts * 1000 / 3;
            // Channel readings left by the settling passes are cleared, so they do not stand
            // beside the load set here.
            for (auto &c : ps.Channels) c.ulMilliPower = 0, c.ulMilliVolts = 0;
        }
        return DravinDetermineRedundantcy(hd);
    };
    struct Step {
        std::uint32_t watts;
        std::uint32_t not_redundant;
        std::uint8_t load_flag;
        std::vector<std::string> entries;
    };
    // The steps run in order on one rig and the log is not cleared between them, so each list
    // holds everything logged so far. The repeated 2100 W step shows that the loss is logged once.
    const Step steps[] = {
        {1900, 0, 0, {}},
        {2100, 1, 1, {"add 11/6 sev 9"}},
        {2100, 1, 1, {"add 11/6 sev 9"}},
        {1900, 0, 1, {"add 11/6 sev 9"}},   // redundant again, no regain entry while the flag stays
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.watts);
        EXPECT_EQ(load(s.watts), s.not_redundant);
        EXPECT_EQ(hd->ucLoadNotRedundant, s.load_flag);
        EXPECT_EQ(hd->PowerHeader.ucPowerSubsystemRedundant, s.not_redundant ? 0 : 1);
        // The group bit must agree with the subsystem flag on every supply, not only on the first.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(bool(r.ps(i).CommonInfo.DeviceState & bit_GroupIsRedundant), !s.not_redundant);
        EXPECT_EQ(r.entries(), s.entries);
    }
}

TEST(DravinRuntime, FanAndTemperatureReadings) {
    struct Case {
        std::uint8_t duty;
        std::uint8_t state;
    };
    // The cases sit on both sides of the two limits: the state changes between 224 and 225 and
    // between 17 and 16.
    for (const Case &c : {Case{224, 1}, Case{225, 2}, Case{17, 1}, Case{16, 3}}) {
        SCOPED_TRACE(int(c.duty));
        Rig r;
        settle(r);
        r.supply[0]->duty_answer = c.duty;   // read by the status pass and after the Set pass's write
        r.pass();
        EXPECT_EQ(r.ps(0).Fans[0].ulSpeedState, c.state);
    }
    Rig r;
    settle(r);
    // The counter is compared with its value after settling, so requests counted before that do
    // not matter.
    const std::uint32_t before = r.hd()->ulBlowoutRequests;
    // A lower raw value means a hotter supply: 101 reads as 33 degrees and 100 as 34, the step at
    // which the request is raised. Back at 33 the request is withdrawn.
    r.supply[0]->temps = {100};   // 34 degrees
    r.pass();
    EXPECT_EQ(r.ps(0).Temps[0].ucCelciusTemp, 34);
    EXPECT_EQ(r.hd()->ulBlowoutRequests, before + 1);
    r.pass();
    EXPECT_EQ(r.hd()->ulBlowoutRequests, before + 1);   // one vote
    r.supply[0]->temps = {101};   // 33 degrees
    r.pass();
    EXPECT_EQ(r.ps(0).Temps[0].ucCelciusTemp, 33);
    EXPECT_EQ(r.hd()->ulBlowoutRequests, before);
    EXPECT_TRUE(r.entries().empty());   // the supply temperature requests log nothing
}

TEST(DravinRuntime, LineCalibrationPointsEqualKeepLineAndCapacity) {
    Rig r;
    settle(r);
    const std::uint32_t line = r.ps(0).PowerSupplyPower.ulMilliLineVoltage;
    EXPECT_EQ(line, 230000u);
    // The last two values are the calibration points. Equal points leave a span of zero, from
    // which no voltage can be worked out, so the earlier 230 V and its 720 W rating must stand.
    r.supply[0]->line = {60, 80, 80};
    r.pass();
    EXPECT_EQ(r.ps(0).PowerSupplyPower.ulMilliLineVoltage, line);
    EXPECT_EQ(r.ps(0).PowerSupplyPower.ulMilliPowerCapacity, 720000u);
    // With the same points as the healthy supply, 100 counts less (40 instead of 140) is 100 V
    // less.
    r.supply[0]->line = {40, 0, 174};   // 130 V: the second rating
    r.pass();
    EXPECT_EQ(r.ps(0).PowerSupplyPower.ulMilliPowerCapacity, 470000u);
}

namespace {
// The supply that wait_and_wake brings back. It points into a test's rig without owning it, so a
// test has to set it, and zero the counter, before installing the hook.
sim::DravinSupply *g_wakes = nullptr;
int g_retry_waits = 0;
// Stands in for the delay hook and still spends the time on the machine clock. Only waits of
// exactly one second count as retries, and the supply answers from the third one on.
void wait_and_wake(std::uint32_t usec) {
    dvnrig::spend_wait(usec);
    if (usec == 1000000 && ++g_retry_waits == 3) g_wakes->set_silent(sim::DravinSupply::Silent::off);
}
}  // namespace

TEST(DravinRuntime, AnAnswerOnTheThirdRetry) {
    Rig r;
    settle(r);
    sim::DravinSupply &s = *r.supply[0];
    s.set_silent(sim::DravinSupply::Silent::nak);
    g_wakes = &s;
    g_retry_waits = 0;
    OSPtrs.pMicroDelay = wait_and_wake;
    // Changed while the supply is silent, from 176 to 190, so a later voltage reading can be told
    // from the stored one.
    s.volts = {190, 205, 217};
    const std::uint32_t mv = r.ps(0).Channels[0].ulMilliVolts;
    r.pass();
    // The plain delay returns before the next pass, so g_retry_waits keeps the count of the pass
    // under test.
    OSPtrs.pMicroDelay = dvnrig::spend_wait;
    EXPECT_EQ(g_retry_waits, 3);
    EXPECT_TRUE(r.entries().empty());
    EXPECT_EQ(r.ps(0).PowerSupplyNumbers.ucPresent, 1);
    EXPECT_EQ(r.ps(0).Channels[0].ulMilliVolts, mv);   // no data read in that pass
    r.pass();
    EXPECT_NE(r.ps(0).Channels[0].ulMilliVolts, mv);
}

// Two kinds of silence are told apart. With bus errors counted the supply is not blamed and
// nothing is logged, while a plain missing acknowledge is logged as a failure together with the
// lost redundancy.
TEST(DravinRuntime, SilentSupplies) {
    Rig r(supplies(2));
    settle(r);
    sim::DravinSupply &s = *r.supply[1];
    s.set_silent(sim::DravinSupply::Silent::errors);
    r.passes(2);
    EXPECT_TRUE(r.entries().empty());   // the bus counted errors: left as it was
    s.set_silent(sim::DravinSupply::Silent::off);
    r.passes(2);
    EXPECT_TRUE(r.entries().empty());

    s.set_silent(sim::DravinSupply::Silent::nak);
    r.passes(2);
    ASSERT_EQ(r.entries(), (std::vector<std::string>{"add 11/8 sev 9", "add 11/6 sev 9"}));
    EXPECT_EQ(r.bench.iml()[0].data[4], 5);
    const std::vector<std::uint8_t> d = temprig::answer(r.bench, DT_POWERSUPPLYPOWERDATA, 2);
    ASSERT_GE(d.size(), 13u);
    // Bytes 1 to 12 of the silent supply's power data must read zero instead of repeating its last
    // good figures.
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 1, d.begin() + 13), std::vector<std::uint8_t>(12, 0));
    s.set_silent(sim::DravinSupply::Silent::off);
    r.passes(2);
    // The return remarks the existing 11/8 entry, while regained redundancy is a new 11/6 entry
    // with severity 6.
    EXPECT_EQ(r.entries(),
              (std::vector<std::string>{"add 11/8 sev 9", "add 11/6 sev 9", "remark 11/8 sev 6", "add 11/6 sev 6"}));
    EXPECT_EQ(r.code(1), 0u);
}

// The presence line and the silence change together, as with a supply really pulled. It is logged
// as a removal, 11/4, and not as the 11/8 failure that silence alone would bring.
TEST(DravinRuntime, RemovalAndInsertionAreLoggedOnce) {
    Rig r(supplies(2));
    settle(r);
    r.present(1, false);
    r.supply[1]->set_silent(sim::DravinSupply::Silent::nak);
    r.passes(2);
    EXPECT_EQ(r.entries(), (std::vector<std::string>{"add 11/4 sev 3", "add 11/6 sev 9"}));
    r.present(1, true);
    r.supply[1]->set_silent(sim::DravinSupply::Silent::off);
    r.passes(2);
    EXPECT_EQ(r.entries(), (std::vector<std::string>{"add 11/4 sev 3", "add 11/6 sev 9", "add 11/5 sev 3",
                                                     "add 11/6 sev 6"}));
    EXPECT_EQ(std::string(r.ps(1).PowerSupplyPower.szModelNumber), "0a1010-001");
}

// The failure is logged first, then the supply answers within the retries of a later pass. That
// pass adds nothing; the remark comes in the passes after it, and code and failed bit must be
// clear by then.
TEST(DravinRuntime, ASupplyBackOnARetryAfterALineFailureIsNotFailed) {
    Rig r;
    settle(r);
    sim::DravinSupply &s = *r.supply[0];
    s.set_silent(sim::DravinSupply::Silent::nak);
    r.passes(2);
    ASSERT_EQ(r.entries(), std::vector<std::string>{"add 11/8 sev 9"});
    g_wakes = &s;
    g_retry_waits = 0;
    OSPtrs.pMicroDelay = wait_and_wake;   // it answers the third retry of the next pass
    r.pass();
    OSPtrs.pMicroDelay = dvnrig::spend_wait;
    EXPECT_EQ(r.entries(), std::vector<std::string>{"add 11/8 sev 9"});
    r.passes(2);
    EXPECT_EQ(r.entries(), (std::vector<std::string>{"add 11/8 sev 9", "remark 11/8 sev 6"}));
    EXPECT_EQ(r.code(0), 0u);
    EXPECT_FALSE(r.ps(0).CommonInfo.DeviceState & bit_PhysicallyFailed);
}
