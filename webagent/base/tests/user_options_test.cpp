// Named options: flags, valued options and their recording.
#include <cstring>
#include <string>

#include "kivo_test.h"
#include "webagent/app/ini.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/pool.h"
#include "webagent/base/user_options.h"
#include "webagent/base/working_set.h"

using namespace kivo_test;

namespace {

// Drives VnlKivoConfigureUserOptions on a working set built by hand and checks three results: the
// flag bits or values stored, the recorded option list, and the debug text for a refused word. The
// fixture zeroes the set, gives it two addresses whose arrays live in the fixture, and applies the
// defaults before each test. Tests that need a clean list call SetOptionDefaults again between
// cases. The last test goes through the ini parser instead, to show that a configuration section
// ends in the same calls.
class KivoUserOptions : public DebugFileTest {
protected:
    void SetUp() override {
        DebugFileTest::SetUp();
        std::memset(&ws_, 0, sizeof ws_);
        ws_.PoolGroup = KIVO_FREE_GROUP;
        ws_.AddressCount = 2;
        ws_.DiscoveryInterval = intervals_;
        ws_.DiscoveryGroup = groups_;
        SetOptionDefaults(&ws_);
    }
    void TearDown() override {
        SetOptionDefaults(&ws_);
        // This is a global, not part of ws_, so it would otherwise carry over into later tests.
        VnlKivoForceBadPostFailure = 0;
        // Comes after the defaults are restored, since the option strings are allocated from these
        // pools. PoolRoot may still be null if nothing was allocated.
        if (ws_.PoolRoot) VnlKivoFreePools(ws_.PoolRoot, "test", __LINE__);
        DebugFileTest::TearDown();
    }
    // A null list and an empty one both read as "", so a test that needs to tell them apart looks
    // at ws_.UserOptions itself.
    std::string options() const { return ws_.UserOptions ? ws_.UserOptions : ""; }
    void set(const char *name, const char *value) { VnlKivoConfigureUserOptions(&ws_, name, value); }
    KIVOWorkingSet ws_;
    uint32_t intervals_[2] = {}, groups_[2] = {};
};

}  // namespace

TEST_F(KivoUserOptions, FlagsFollowTheirPolarity) {
    struct Case { const char *name, *value; uint32_t bit; bool set; } cases[] = {
        {"AnonymousAccess", "No", 0x10, true},     {"AnonymousAccess", "e", 0x10, false},
        {"anonymousaccess", "OF", 0x10, true},     {"AnonymousAccess", "", 0x10, false},
        {"RequestLogging", "t", 0x100, true},      {"RequestLogging", "disabled", 0x100, false},
        {"IpSecurity", "yes", 0x20, false},        {"IpSecurity", "o", 0x20, false},
        {"Scheduler", "off", 0x200000, true},      {"TargetFileDelete", "n", 0x2000000, true},
    };
    // Flags are not reset between cases. The four AnonymousAccess rows alternate between set and
    // clear, so each one has to change the bit left by the row before.
    for (const auto &c : cases) {
        set(c.name, c.value);
        EXPECT_EQ((ws_.Flags & c.bit) != 0, c.set) << c.name << "=" << c.value;
    }
    // Defaults: IpSecurity stays off (its bit set).
    SetOptionDefaults(&ws_);
    EXPECT_NE(ws_.Flags & 0x20, 0u);
    uint32_t before = ws_.Flags;
    set("AnonymousAccess", "maybe");
    // An unknown word changes no bit and is not recorded; it leaves just the debug line checked
    // below.
    EXPECT_EQ(ws_.Flags, before);
    EXPECT_EQ(options(), "");
    EXPECT_NE(DebugFileTest::text().find(" unknown flag set string, ignored"), std::string::npos);
}

TEST_F(KivoUserOptions, ValuedOptionsTakenOnlyInRange) {
    struct Case { const char *name, *value; bool taken; } cases[] = {
        {"UserExpirationDays", "0", false},   {"UserExpirationDays", "366", false},
        {"UserExpirationDays", "365", true},  {"UserExpirationDays", "-5", false},
        {"UserExpirationMinutes", "0", false}, {"UserExpirationMinutes", "1441", false},
        {"UserExpirationMinutes", "-5", false}, {"UserExpirationMinutes", "1440", true},
        {"DiscoveryInterval", "60", true},    {"DiscoveryInterval", "61", false},
        {"DiscoveryInterval", "-1", false},   {"DiscoveryInterval", "abc", false},
        {"ReleaseFreeMemoryMinutes", "0", true}, {"ReleaseFreeMemoryMinutes", "-5", false},
        {"ReleaseFreeMemoryMinutes", "1441", false}, {"UserExpirationDaysX", "5", false},
        {"ClientProxySet", "maybe", false},
    };
    for (const auto &c : cases) {
        // Empties the list, so the comparison sees the current option alone. Without it, an
        // earlier accepted entry would make the exact match fail.
        SetOptionDefaults(&ws_);
        set(c.name, c.value);
        EXPECT_EQ(options() == std::string(c.name) + "=" + c.value, c.taken) << c.name << "=" << c.value;
        if (!c.taken) {
            EXPECT_EQ(options(), "") << c.name << "=" << c.value;
        }
    }
    SetOptionDefaults(&ws_);
    set("UserExpirationDays", "365");
    EXPECT_EQ(VnlKivoUserExpirationDays, 365);
    set("DiscoveryInterval", "60");
    // One value goes to every address, here both of them.
    EXPECT_EQ(intervals_[0], 60u);
    EXPECT_EQ(intervals_[1], 60u);
    set("ReleaseFreeMemoryMinutes", "0");
    EXPECT_EQ(VnlKivoReleaseFreeMemoryMinutes, 0);
    set("DefaultLanguage", "english");
    // The language is cut to its first three characters.
    EXPECT_STREQ(ws_.DefaultLanguage, "eng");
    set("DiscoveryGroup1", "7");
    set("DiscoveryGroup2", "9");   // no third address
    set("DiscoveryGroup0", "256"); // out of range
    // Index 0 was offered 256, which is above 255, and index 2 lies outside the two addresses, so
    // 7 at index 1 is the one value stored.
    EXPECT_EQ(groups_[0], 0u);
    EXPECT_EQ(groups_[1], 7u);
    set("ClientProxy", "proxy:8080");
    EXPECT_STREQ(ws_.ClientProxy, "proxy:8080");
    set("ClientProxySet", "off");
    EXPECT_EQ(ws_.ClientProxy, nullptr);
}

TEST_F(KivoUserOptions, RecordingKeepsOneEntryPerWholeName) {
    set("ActiveDiscovery", "on");
    set("ActiveDiscovery", "on");
    // The second call replaces the first entry instead of adding another.
    EXPECT_EQ(options(), "ActiveDiscovery=on");
    set("UserExpirationDays", "30");
    set("UserExpiration", "5");
    EXPECT_EQ(options(), "ActiveDiscovery=on;UserExpirationDays=30;UserExpiration=5");
    set("activediscovery", "");
    // The old entry is found regardless of case, removed, and added again at the end in the new
    // spelling. An empty value is recorded without the equals sign.
    EXPECT_EQ(options(), "UserExpirationDays=30;UserExpiration=5;activediscovery");
    set("UserExpiration", "6");
    // UserExpiration is taken from the middle while the longer UserExpirationDays stays, because
    // whole names are compared.
    EXPECT_EQ(options(), "UserExpirationDays=30;activediscovery;UserExpiration=6");
    set("ResetToDefault", "");
    EXPECT_EQ(ws_.UserOptions, nullptr);
    // A null name or a null value returns before anything is touched.
    VnlKivoConfigureUserOptions(&ws_, nullptr, "x");
    VnlKivoConfigureUserOptions(&ws_, "AnonymousAccess", nullptr);
    EXPECT_EQ(ws_.UserOptions, nullptr);
}

TEST_F(KivoUserOptions, ConfigurationSectionAppliesEveryRecord) {
    // The second record has blanks around its equals sign; they must not reach the option name or
    // the recorded text.
    ParseIniBuffer(&ws_, "[KIVDConfiguration]\r\nAnonymousAccess=No\r\nDiscoveryInterval = 30\r\n",
                   DefaultIniSectionFunctions);
    EXPECT_NE(ws_.Flags & 0x10, 0u);
    EXPECT_EQ(intervals_[0], 30u);
    EXPECT_EQ(options(), "AnonymousAccess=No;DiscoveryInterval=30");
}
