// zorvasmxl's ASR on the controller model's watchdog (machine clock) and
// its data-table answers, in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mpdriver/zorvasmxl/tests/zorv_umx_fixture.h"
#include "mpdriver/zorvasmxl/zorvasmxl_health.h"

namespace {

using namespace std::string_literals;

// Two lowercase digits per byte with no separators, so {0x0a, 0xff} gives "0aff". The three-byte
// buffer holds the two digits and snprintf's terminator.
std::string hexs(const void *p, std::size_t n) {
    std::string s;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<const std::uint8_t *>(p)[i]);
        s += b;
    }
    return s;
}
// The terminating zero is part of the text, hence the + 1: the expected requests carry the
// variable's name with its terminator, and every name ends in "00" here.
std::string name_hex(const char *name) { return hexs(name, std::strlen(name) + 1); }
const std::string kReadCpr = "request 36 02 040800" + name_hex("QXHCPR");
const std::string kReadSts = "request 36 02 041000" + name_hex("QXHSTS");

// An empty cpr or a null sts leaves that variable as umx_profile() supplies it. That differs from
// passing "0" in sts, which stores a value that keeps the watchdog from starting.
nlohmann::json profile_with(const std::string &cpr, const char *sts) {
    nlohmann::json p = zorvtest::umx_profile();
    if (!cpr.empty()) p["controller"]["variables"]["QXHCPR"] = cpr;
    if (sts) p["controller"]["variables"]["QXHSTS"] = sts;
    return p;
}
// Eight bytes: 1, 0, the minutes, then five zeros. The length 2 is needed because the literal
// holds a zero byte, where a plain C string would end.
std::string settings(std::uint8_t minutes) { return std::string("\x01\x00", 2) + char(minutes) + std::string(5, '\0'); }

// The controller model and the driver with its health library and ASR.
struct Asr {
    Umx u;
    // The hooks live in zorvtest::ops, outside this object, so they are set again for each Asr.
    // They capture nothing and work only on the instance they are handed.
    explicit Asr(const nlohmann::json &profile) : u(profile) {
        u.advance_mode = 0;
        zorvtest::health_rows();
        zorvtest::asr_rows();
        // The dispatcher's poll pass, without the loops' readiness.
        zorvtest::ops.PollPass = [](ZORVASMXL_DATA *inst) { return OsHlthfncPollFtrs(inst->pHlthData) ? 0 : 1; };
        zorvtest::ops.BmcIsReady = [](ZORVASMXL_DATA *) { return 1; };
    }
    HEALTH_DATA *hd() { return u.hd(); }
    // The index is a size of the request list taken before the step under test, so what comes back
    // is only what that step sent. It must not exceed the present size.
    std::vector<std::string> since(std::size_t from) {
        auto all = u.ipmi_requests();
        return {all.begin() + std::ptrdiff_t(from), all.end()};
    }
    // rfind at position 0 is a starts-with test. The first prefix takes in Reset (22), Set (24)
    // and Get (25), the second the variable reads. Other traffic is dropped, so the tests can
    // compare whole lists in order.
    std::vector<std::string> watchdog_requests(std::size_t from) {
        std::vector<std::string> out;
        for (auto &r : since(from))
            if (r.rfind("request 06 2", 0) == 0 || r.rfind("request 36 02", 0) == 0) out.push_back(r);
        return out;
    }
    int command(int cmd, void *arg) { return u.m->ioctl(cmd, arg); }
    // Bits 1 and 2 stand for detected and available, bit 4 for running. A started watchdog
    // therefore reads 7, and one that is present but stopped reads 3.
    std::uint16_t state() { return hd()->Public.AsrData[0].CommonInfo.FeatureState; }
    sim::Machine &machine() { return u.m->k.machine(); }
};

TEST(ZorvAsr, BringUpArmsTheWatchdogAndPollsKeepItFromFiring) {
    Asr a(profile_with(settings(2), "1"));
    ASSERT_EQ(a.u.m->added, 1);
    ASSERT_EQ(OsHlthInit(a.hd()), 1);
    // Read, the two variables, then Set (running, hard reset, 1200 ticks), Get and Reset.
    EXPECT_EQ(a.watchdog_requests(0), (std::vector<std::string>{"request 06 25", kReadCpr, kReadSts,
                                                                "request 06 24 44010000b004", "request 06 25",
                                                                "request 06 22"}));
    EXPECT_EQ(a.state() & 7, 7);
    EXPECT_EQ(a.hd()->Public.AsrHeader.ucMaximum_ucID, 1);
    EXPECT_EQ(a.hd()->Public.AsrData[0].AsrBasic.ucTimeout, 2);
    EXPECT_EQ(a.hd()->Public.AsrData[0].CommonInfo.ucTypeOf, 2);
    sim::UmxController::Watchdog w = a.u.umx->watchdog();
    EXPECT_TRUE(w.running);
    EXPECT_EQ(w.initial, 1200);

    // Each pass reads and resets it: polls 110 s apart, no reset.
    auto &clock = a.u.m->k.clock();
    for (int i = 0; i < 4; ++i) {
        // The clock takes microseconds. Four rounds make 440 s, far beyond the 120 s time-out, so
        // the machine stays up only because each pass restarts the count.
        clock.advance(110'000'000);
        const std::size_t mark = a.u.ipmi_requests().size();
        ASSERT_EQ(OsHlthfncPollFtrs(a.hd()), 1);
        EXPECT_EQ(a.watchdog_requests(mark), (std::vector<std::string>{"request 06 25", "request 06 22"}));
    }
    EXPECT_EQ(a.machine().resets(), 0u);
    // No pass for 120 s: the controller resets the machine.
    clock.advance(119'000'000);
    EXPECT_EQ(a.machine().resets(), 0u);
    clock.advance(2'000'000);
    EXPECT_EQ(a.machine().resets(), 1u);
    EXPECT_EQ(a.u.journal().count("reset", "watchdog expired"), 1);
    // The health library is shut down while the driver and the controller model still exist. The
    // Asr object does not do this itself, so each test that initialised the library must.
    OsHlthReset(a.hd());
}

// Each case follows one stored time-out through to the Set request, the public record and the poll
// limit. The counts are minutes times 600, low byte first: 3 minutes are 1800, 0x0708, sent as 08
// 07.
TEST(ZorvAsr, SettingsGiveTheCountTheTimeOutAndThePollCap) {
    struct Case {
        std::string cpr;
        std::string set;
        int timeout, max_poll;
    } cases[] = {
        {"", "request 06 24 440100007017", 10, 120},          // absent: 10 minutes, 6000 ticks
        {settings(0), "request 06 24 440100007017", 10, 120}, // a zero time-out: the default
        {settings(3), "request 06 24 440100000807", 3, 1},    // below 5 minutes: half of it
        {settings(1), "request 06 24 440100005802", 1, 30},   // below 2 minutes: 30
        {settings(120), "request 06 24 44010000ffff", 120, 120},   // 72000 ticks: the longest count
    };
    for (const Case &c : cases) {
        // No QXHSTS value is supplied here, and the Set is sent all the same; it takes an explicit
        // "0" to hold it back.
        Asr a(profile_with(c.cpr, nullptr));
        ASSERT_EQ(OsHlthInit(a.hd()), 1);
        auto sent = a.watchdog_requests(0);
        ASSERT_GE(sent.size(), 4u);
        // Entry 3 is the Set, since the Get and the two variable reads go before it. The size
        // check above keeps this index in range.
        EXPECT_EQ(sent[3], c.set) << c.timeout;
        EXPECT_EQ(a.hd()->Public.AsrData[0].AsrBasic.ucTimeout, c.timeout);
        EXPECT_EQ(zorvasmxl_hlth(a.hd())->DynaPoll.ucMaxPollTime, c.max_poll) << c.timeout;
        OsHlthReset(a.hd());
    }
}

TEST(ZorvAsr, NotStartedWhenDisabledOrOwnedElsewhere) {
    {
        Asr a(profile_with(settings(2), "0"));
        // Initialising the library succeeds even though the ASR stays off; a watchdog that is not
        // started is no failure of the whole.
        ASSERT_EQ(OsHlthInit(a.hd()), 1);
        EXPECT_EQ(a.state() & 7, 3);   // detected, available, not running
        for (auto &r : a.u.ipmi_requests()) EXPECT_NE(r.rfind("request 06 24", 0), 0u) << r;
        EXPECT_FALSE(a.u.umx->watchdog().running);
        OsHlthReset(a.hd());
    }
    {
        nlohmann::json p = profile_with(settings(2), "1");
        // The controller's watchdog is already running before the driver comes up. The driver then
        // leaves it alone: no Set is sent, and none of the three state bits is set.
        p["controller"]["watchdog"] = {{"running", true}, {"count", 3000}};
        Asr a(p);
        ASSERT_EQ(OsHlthInit(a.hd()), 1);
        EXPECT_EQ(a.hd()->Public.AsrHeader.ucDataAvailable, 0);
        EXPECT_EQ(a.state() & 7, 0);
        for (auto &r : a.u.ipmi_requests()) EXPECT_NE(r.rfind("request 06 24", 0), 0u) << r;
        std::uint8_t out[8] = {};
        const MGMTINFO_INPUT in = {1251, 8, 0, {}};
        ASSERT_EQ(DtAcquireBuffer(a.hd(), const_cast<MGMTINFO_INPUT *>(&in), 16, out, sizeof out), 0);
        // The answer starts with a two-byte length, so byte 1 of the header lands at out[3].
        EXPECT_EQ(out[3], 0);   // the header's data-available byte
        OsHlthReset(a.hd());
    }
}

TEST(ZorvAsr, AccelerateAndAResetTheControllerForgot) {
    Asr a(profile_with(settings(2), "1"));
    ASSERT_EQ(OsHlthInit(a.hd()), 1);
    std::size_t mark = a.u.ipmi_requests().size();
    // Five seconds are 50 ticks, 0x0032, sent as 32 00. The same Set, Get and Reset follow as at
    // bring-up, so the short count starts at once.
    OsAsrAccelerate(a.hd(), 5);
    EXPECT_EQ(a.watchdog_requests(mark),
              (std::vector<std::string>{"request 06 24 440100003200", "request 06 25", "request 06 22"}));
    EXPECT_EQ(a.u.umx->watchdog().initial, 50);
    // 4.9 s is just short of the 5 s time-out, and the next 0.2 s passes it.
    a.u.m->k.clock().advance(4'900'000);
    EXPECT_EQ(a.machine().resets(), 0u);
    a.u.m->k.clock().advance(200'000);
    EXPECT_EQ(a.machine().resets(), 1u);

    // The controller forgot its settings: the pass fails and stops it, the next reads both variables.
    a.u.umx->forget_watchdog();
    mark = a.u.ipmi_requests().size();
    EXPECT_EQ(OsHlthfncPollFtrs(a.hd()), 0);
    EXPECT_EQ(a.watchdog_requests(mark),
              (std::vector<std::string>{"request 06 25", "request 06 22", "request 06 24 040100103200"}));
    EXPECT_EQ(a.state() & 4, 0);
    mark = a.u.ipmi_requests().size();
    EXPECT_EQ(OsHlthfncPollFtrs(a.hd()), 1);
    EXPECT_EQ(a.watchdog_requests(mark),
              (std::vector<std::string>{kReadSts, kReadCpr, "request 06 24 44010000b004", "request 06 25",
                                        "request 06 22"}));
    EXPECT_EQ(a.state() & 7, 7);
    OsHlthReset(a.hd());
    EXPECT_FALSE(a.u.umx->watchdog().running);   // the reset stops it
}

TEST(ZorvAsr, CommandsTwoToSix) {
    Asr a(profile_with(std::string("\x01\x02\x02\x00\x00\x00\x00\x00", 8), "1"));
    ASSERT_EQ(OsHlthInit(a.hd()), 1);
    asr_freeform_t f;
    // The 0xEE fill makes any byte the command fails to write show up in the comparison. The value
    // 9 in the state variable below serves the same end, as the command answers only 0 or 1 here.
    std::memset(&f, 0xEE, sizeof f);
    ASSERT_EQ(a.command(ZC_ASR_INFO, &f), 0);
    EXPECT_EQ(hexs(&f, sizeof f), "00010202000000000000");   // versions 1.2, 2 minutes
    std::uint32_t on = 9;
    ASSERT_EQ(a.command(ZC_ASR_STATE, &on), 0);
    EXPECT_EQ(on, 1u);

    std::size_t mark = a.u.ipmi_requests().size();
    ASSERT_EQ(a.command(ZC_ASR_DISABLE, nullptr), 0);
    auto sent = a.watchdog_requests(mark);
    // Searched for, not compared by position, so other requests sent by the command do not matter.
    EXPECT_NE(std::find(sent.begin(), sent.end(), "request 06 24 04010010b004"), sent.end());
    EXPECT_EQ(a.state() & 4, 0);
    char value[16] = {};
    std::uint32_t status = 9, length = 0;
    // Disabling also stores "0" in QXHSTS. The reported length is 1, without a terminator, so the
    // string is built from the length.
    ASSERT_EQ(OsGetEV(a.hd(), "QXHSTS", value, sizeof value, &status, &length), 1);
    EXPECT_EQ(std::string(value, length), "0");
    ASSERT_EQ(a.command(ZC_ASR_STATE, &on), 0);
    EXPECT_EQ(on, 0u);
    // Enabled again in the variable: command 4's pass starts it.
    std::uint32_t written = 0;
    ASSERT_EQ(OsSetEV(a.hd(), "QXHSTS", "1", 1, &status, &written), 1);
    mark = a.u.ipmi_requests().size();
    ASSERT_EQ(a.command(ZC_ASR_ENABLE, nullptr), 0);
    sent = a.watchdog_requests(mark);
    EXPECT_NE(std::find(sent.begin(), sent.end(), "request 06 24 44010000b004"), sent.end());
    EXPECT_EQ(a.state() & 7, 7);
    // Command 2: a time-out of the minutes in seconds.
    mark = a.u.ipmi_requests().size();
    ASSERT_EQ(a.command(ZC_ASR_ACCELERATE, nullptr), 0);
    // Two minutes become 2 * 60 = 120 seconds, or 1200 ticks, which happens to equal the normal
    // count.
    EXPECT_EQ(a.watchdog_requests(mark).at(0), "request 06 24 44010000b004");
    EXPECT_EQ(zorvasmxl_hlth(a.hd())->pAsr->bCheckAsrEv, 1);
    OsHlthReset(a.hd());
    // No ASR record: ten zero bytes, state 0.
    std::memset(&f, 0xEE, sizeof f);
    ASSERT_EQ(a.command(ZC_ASR_INFO, &f), 0);
    EXPECT_EQ(hexs(&f, sizeof f), "00000000000000000000");
}

// The model is driven directly, without the driver's watchdog code, so that the expectations in
// the other tests rest on checked behaviour.
TEST(ZorvAsr, TheModelsWatchdogCommands) {
    Umx u;
    u.advance_mode = 0;
    int nmis = 0;
    u.umx->on_nmi = [&nmis] { ++nmis; };
    auto ask = [&u](std::uint8_t cmd, std::vector<std::uint8_t> data) {
        // The network function sits in the upper six bits of the first byte, hence the shift by 2.
        // The answer repeats that byte and the command, and both are skipped.
        std::vector<std::uint8_t> req = {0x06 << 2, cmd};
        req.insert(req.end(), data.begin(), data.end());
        auto a = u.umx->exchange(req);
        return hexs(a.data() + 2, a.size() - 2);   // completion code and data
    };
    EXPECT_EQ(ask(0x22, {}), "80");   // Reset before any Set
    // Three data bytes where Set takes six: the request is refused with the length error c7.
    EXPECT_EQ(ask(0x24, {0x44, 0x21, 9}), "c7");
    // 20 s with a pre-time-out NMI 9 s before; the Set alone does not start it.
    EXPECT_EQ(ask(0x24, {0x44, 0x21, 9, 0, 200, 0}), "00");
    // The blank only splits the literal for reading; erase(8, 1) takes it out before the
    // comparison. The last four bytes are the initial and the present count, both 200 (00c8).
    EXPECT_EQ(ask(0x25, {}), "00042109 00c800c800"s.erase(8, 1));
    EXPECT_EQ(ask(0x22, {}), "00");
    auto &clock = u.m->k.clock();
    clock.advance(5'000'000);
    EXPECT_EQ(ask(0x25, {}), "00442109 00c8009600"s.erase(8, 1));   // running, 150 ticks left
    // 11.1 s have now passed. The NMI was due at 20 - 9 = 11 s and the reset is due at 20 s, so
    // only the first has happened; the next 9 s reach 20.1 s.
    clock.advance(6'100'000);
    EXPECT_EQ(nmis, 1);
    EXPECT_EQ(u.m->k.machine().resets(), 0u);
    clock.advance(9'000'000);
    EXPECT_EQ(u.m->k.machine().resets(), 1u);
    EXPECT_EQ(ask(0x25, {}), "00042109 10c8000000"s.erase(8, 1));   // stopped, the OS expiry flag
    // Set clears the flags it names; forget: Reset answers 0x80 again.
    EXPECT_EQ(ask(0x24, {0x04, 0x01, 0, 0x10, 10, 0}), "00");
    EXPECT_EQ(ask(0x25, {}), "00040100 000a000a00"s.erase(8, 1));
    u.umx->forget_watchdog();
    EXPECT_EQ(ask(0x22, {}), "80");
}

// ---- data tables ----------------------------------------------------------------------------
struct Table {
    Asr a{profile_with(settings(2), "1")};
    Table() { EXPECT_EQ(OsHlthInit(a.hd()), 1); }
    ~Table() { OsHlthReset(a.hd()); }
    // The answer's data (cut at what was copied) and its reported length; -1 refused.
    int ask(std::uint16_t type, std::vector<std::uint8_t> index, std::vector<std::uint8_t> *data,
            std::uint16_t wants = 1024) {
        MGMTINFO_INPUT in{type, wants, 0, {}};
        for (std::size_t i = 0; i < index.size() && i < 8; ++i) in.ucIndex[i] = index[i];
        // Two length bytes plus the default 1024 fit. A wants above 1025 could take the copy below
        // past the end of this buffer.
        std::vector<std::uint8_t> out(1027, 0xEE);
        if (DtAcquireBuffer(a.hd(), &in, 16, out.data(), std::uint32_t(out.size())) != 0) return -1;
        const int has = out[0] | out[1] << 8;
        if (data) data->assign(out.begin() + 2, out.begin() + 2 + std::min<int>(has, wants));
        return has;
    }
};

TEST(ZorvDataTable, EveryTypeItsLengthAndBytes) {
    Table t;
    HEALTH_DATA *hd = t.a.hd();
    const PUBLIC_HEALTH_DATA &pub = hd->Public;
    auto bytes = [](const void *p, std::size_t n) {
        auto *b = static_cast<const std::uint8_t *>(p);
        return std::vector<std::uint8_t>(b, b + n);
    };
    // The expected bytes are copied from the public records before any request is made. An index
    // counts from 1, so index 2 is compared with element 1. Many offsets start at 13, the size of
    // the common part that types such as 162 and 256 return by themselves.
    struct Case {
        std::uint16_t type;
        std::uint8_t index;
        int length;
        std::vector<std::uint8_t> expect;
    } cases[] = {
        {51, 0, 3, bytes(&pub.EventLogHeader, 3)},
        {52, 0, 11, bytes(&pub.EventLogData, 11)},
        {151, 0, 5, {}},
        {156, 2, 136, bytes(pub.PowerData[1] + 15, 136)},
        {159, 1, 3, bytes(pub.PowerData[0] + 13, 3)},
        {162, 2, 13, bytes(pub.PowerData[1], 13)},
        {251, 0, 3, bytes(&pub.TempHeader, 3)},
        {253, 3, 4, bytes(pub.TempData[2] + 13, 4)},
        {254, 1, 7, bytes(pub.TempData[0] + 16, 7)},
        {256, 2, 13, bytes(pub.TempData[1], 13)},
        {351, 0, 4, {pub.FanHeader.ucNumSupportedByChassis, pub.FanHeader.ucDataAvailable, pub.FanHeader.ucMaximum_ucID, 0}},
        {353, 1, 11, bytes(pub.FansData[0] + 13, 11)},
        {356, 2, 13, bytes(pub.FansData[1], 13)},
        {1251, 0, 3, {1, 1, 1}},
        {1252, 1, 2, {1, 2}},
        {1253, 1, 13, bytes(&pub.AsrData[0], 13)},
        {1500, 0, 3, bytes(&pub.IndcHeader, 3)},
        {1501, 1, 5, bytes(pub.IndcsData[0] + 13, 5)},
        {1502, 1, 13, bytes(pub.IndcsData[0], 13)},
        {2002, 1, 4, bytes(pub.BladeBlocks[0], 4)},
        {5000, 0, 2, {1, 1}},
        {5001, 0, 1, {1}},
        {5050, 0, 41, bytes(pub.SDRTableInfo, 41)},
        {6000, 0, 3, bytes(&pub.PwrMeterHeader, 3)},
        {6001, 1, 9, bytes(pub.PwrMeterData[0] + 13, 9)},
    };
    for (const Case &c : cases) {
        std::vector<std::uint8_t> d;
        EXPECT_EQ(t.ask(c.type, {c.index}, &d), c.length) << c.type;
        if (!c.expect.empty()) EXPECT_EQ(d, c.expect) << c.type;
    }
    // The supply header: its three bytes, the healthy count, redundant.
    std::vector<std::uint8_t> d;
    ASSERT_EQ(t.ask(151, {}, &d), 5);
    EXPECT_EQ(d, (std::vector<std::uint8_t>{2, 1, pub.PowerHeader.ucMaximum_ucID, 2, 1}));
    // The blade header's maximum id is 1 even without blades.
    ASSERT_EQ(t.ask(2001, {}, &d), 4);
    EXPECT_EQ(d[2], 1);
    EXPECT_EQ(pub.BladeHeader.ucNumSupportedByChassis, 0);
}

TEST(ZorvDataTable, IndexesSizesAndRefusals) {
    Table t;
    HEALTH_DATA *hd = t.a.hd();
    std::vector<std::uint8_t> d;
    // Four wanted of 256: four copied, 13 reported, the rest untouched.
    MGMTINFO_INPUT in{256, 4, 0, {1}};
    std::vector<std::uint8_t> out(64, 0xEE);
    ASSERT_EQ(DtAcquireBuffer(hd, &in, 16, out.data(), std::uint32_t(out.size())), 0);
    EXPECT_EQ(out[0] | out[1] << 8, 13);
    EXPECT_EQ(std::memcmp(out.data() + 2, hd->Public.TempData[0], 4), 0);
    // Two length bytes and four data bytes fill out[0] to out[5], so out[6] is the first that must
    // stay untouched.
    EXPECT_EQ(out[6], 0xEE);
    // A short output: no byte past it.
    in.usSizeofDataAppWants = 100;
    std::fill(out.begin(), out.end(), 0xEE);
    // Now the buffer is the limit: five bytes leave room for three of data, yet the full length of
    // 13 is still reported.
    ASSERT_EQ(DtAcquireBuffer(hd, &in, 16, out.data(), 5), 0);
    EXPECT_EQ(out[0] | out[1] << 8, 13);
    EXPECT_EQ(out[5], 0xEE);
    // Position 8 of the supplies, 32 of the sensors, 16 of the fans, 1 of the ASR: refused, nothing copied.
    struct Bad {
        std::uint16_t type;
        std::uint8_t index;
    } bad[] = {{156, 9}, {159, 9}, {253, 33}, {256, 33}, {353, 17}, {1252, 2}, {1501, 2}, {6001, 2},
               {2002, 2}, {1700, 0}, {1712, 0}, {999, 0}, {4101, 99}, {4102, 99}};
    for (const Bad &b : bad) {
        MGMTINFO_INPUT q{b.type, 100, 0, {b.index}};
        std::fill(out.begin(), out.end(), 0xEE);
        EXPECT_EQ(DtAcquireBuffer(hd, &q, 16, out.data(), std::uint32_t(out.size())), 1) << b.type;
        // Not even the length is written on a refusal, so a caller must check the return value
        // before reading the buffer.
        EXPECT_EQ(out[0], 0xEE) << b.type;
    }
    // Index 1 with no ucId 1: position 0; an id found elsewhere: its record.
    pub_power(hd, 0)->CommonInfo.ucId = 7;
    pub_power(hd, 1)->CommonInfo.ucId = 9;
    ASSERT_EQ(t.ask(162, {1}, &d), 13);
    EXPECT_EQ(d[offsetof(COMMONFEATUREINFO, ucId)], 7);
    ASSERT_EQ(t.ask(162, {9}, &d), 13);
    EXPECT_EQ(d[offsetof(COMMONFEATUREINFO, ucId)], 9);
    EXPECT_EQ(DtAcquireBuffer(hd, &in, 1, out.data(), 64), 1);
    EXPECT_EQ(DtAcquireBuffer(hd, nullptr, 16, out.data(), 64), 1);
}

TEST(ZorvDataTable, SmbiosStructuresAndStrings) {
    Table t;
    std::uint8_t *rec = nullptr;
    ASSERT_EQ(zorvasmxl_sios_GetSMBIOSRecordByType(0, 0, &rec), 1);
    std::vector<std::uint8_t> d;
    // The index holds the structure type and its ordinal counted from 1, while the lookup above
    // counts from 0. Byte 1 of an SMBIOS structure is its own length, so the answer is the
    // formatted part without the strings.
    ASSERT_EQ(t.ask(4101, {0, 1}, &d), rec[1]);
    EXPECT_EQ(d, std::vector<std::uint8_t>(rec, rec + rec[1]));
    // The third index byte is the string number. The six letters come with their terminator, which
    // makes 7. Number 0 means no string in SMBIOS and yields a single zero byte.
    ASSERT_EQ(t.ask(4102, {0, 1, 1}, &d), 7);
    EXPECT_EQ(std::string(d.begin(), d.end()), std::string("Varnel", 7));
    ASSERT_EQ(t.ask(4102, {0, 1, 0}, &d), 1);
    EXPECT_EQ(d, std::vector<std::uint8_t>{0});
    EXPECT_EQ(t.ask(4102, {0, 2, 1}, &d), -1);   // no second structure of type 0
}

TEST(ZorvDataTable, UidLight) {
    Table t;
    HEALTH_DATA *hd = t.a.hd();
    std::vector<std::uint8_t> d;
    struct Step {
        std::uint8_t action;
        std::uint8_t state;
    } steps[] = {{1, 1}, {4, 1}, {3, 2}, {4, 2}, {2, 0}, {4, 0}};
    for (const Step &s : steps) {
        ASSERT_EQ(t.ask(1503, {1, 0, 1, s.action}, &d), 5) << int(s.action);
        EXPECT_EQ(d[0], s.state) << int(s.action);
        EXPECT_EQ(pub_indc(hd)->ucCurrState, s.state);
        EXPECT_EQ(pub_indc(hd)->ucLastReturnCode, 0);
    }
    // Actions run from 1 to 4, so 5 and 0 are both refused, as is a 2 in the third index byte.
    EXPECT_EQ(t.ask(1503, {1, 0, 1, 5}, &d), -1);
    EXPECT_EQ(t.ask(1503, {1, 0, 2, 1}, &d), -1);
    EXPECT_EQ(t.ask(1503, {1, 0, 1, 0}, &d), -1);
    // The CRU request: a zeroed block with the index bytes placed, answered whole.
    ASSERT_EQ(t.ask(1504, {1, 1, 8, 4}, &d), 32);
    // The journal shows that the call was really made, and once: index bytes 8 and 4 appear as
    // function and subfunction, and the two ones as 0x101.
    EXPECT_EQ(t.a.u.journal().count("cru", "function 8 subfunction 4 ebx 0x101 status 0"), 1);
}

}  // namespace
