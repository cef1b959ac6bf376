// Accounts: MD5 texts, the built-in and configured lists and the
// access-control file's checks and recreation.
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "kivo_test.h"
#include "vnl/kivo.h"
#include "webagent/app/acl.h"
#include "webagent/base/pool.h"
#include "webagent/base/working_set.h"

using namespace kivo_test;

namespace {

// The buffer holds 32 hex digits and the NUL. The text goes in through c_str(), so an embedded NUL
// would end it early.
std::string md5(const std::string &text) {
    char out[33];
    VnlKivoMD5Buffer(text.c_str(), out);
    return out;
}

// Gives each test its own data and base directories and a zeroed working set, so VnlKivoReadACL
// starts with no access-control file and no accounts loaded.
class KivoAcl : public DebugFileTest {
protected:
    void SetUp() override {
        DebugFileTest::SetUp();
        // The process id and the counter together keep directories apart, both between tests of
        // one run and between test processes running at once.
        static int serial = 0;
        dir_ = vnl_test::root() + "/acl_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
        std::filesystem::create_directories(dir_ + "/data");
        std::filesystem::create_directories(dir_ + "/base");
        std::filesystem::create_directories(vnl_test::root() + "/opt/varnel/webagent/etc");
        // Zeroing comes before any field is set. It also leaves PoolRoot null, which TearDown
        // relies on when a test never creates a pool.
        std::memset(&block_, 0, sizeof block_);
        std::snprintf(block_.WBEMDirectory, sizeof block_.WBEMDirectory, "%s/data", dir_.c_str());
        std::snprintf(block_.ExtensionBase, sizeof block_.ExtensionBase, "%s/base", dir_.c_str());
        std::memset(&ws_, 0, sizeof ws_);
        ws_.PoolGroup = KIVO_FREE_GROUP;
        ws_.StartupBlock = &block_;
        // The settings path does not depend on dir_, so the file outlives a test. Writing it here
        // undoes what an earlier test left in it.
        settings("[InitialPasswords]\nadministrator=quillfeathers\noperator=lanterns\nuser=vestry\n");
        // There is no [DefaultUserGroups] section here, so a recreated file gets the built-in
        // accounts. Tests of configured accounts overwrite this file before the first read.
        write_file(dir_ + "/base/vnlkivd.ini", "[HomePageFiles]\r\nFile=default.htm\r\n");
    }
    void TearDown() override {
        if (ws_.PoolRoot) VnlKivoFreePools(ws_.PoolRoot, "test", __LINE__);
        std::filesystem::remove_all(dir_);
        DebugFileTest::TearDown();
    }
    void settings(const std::string &text) {
        char path[512];
        write_file(VnlKivoPasswordSettingsPath(path, sizeof path), text);
    }
    std::string acl() const { return read_file(dir_ + "/data/VNLKIVD.ACL"); }
    // Records follow a 25-byte signature, 266 bytes each, so record 2 starts at 25 + 532 = 557.
    // The pointer looks into the caller's string, which must stay alive and unchanged; the index
    // is not checked.
    const KivoUserGroup *record(const std::string &file, std::size_t i) const {
        return reinterpret_cast<const KivoUserGroup *>(file.data() + 25 + i * 266);
    }
    // The check value is the MD5 of name, group, third field and password hash joined by colons.
    // Empty fields keep their colons: the anonymous record hashes "anonymous:anonymous::".
    void expect_valid(const KivoUserGroup *g) const {
        EXPECT_EQ(g->Size, 266u);
        EXPECT_EQ(std::string(g->CheckValue),
                  md5(std::string(g->UserName) + ":" + g->Group + ":" + g->Third + ":" + g->PasswordHash))
            << g->UserName;
    }
    std::string dir_;
    KIVOStartupBlock block_;
    KIVOWorkingSet ws_;
};

}  // namespace

TEST(KivoMD5, UpperCaseHexDigits) {
    EXPECT_EQ(md5(""), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(md5("abc"), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(md5("administrator:quillfeathers"), "2E391FAA1A4323E9661F7A883C70956C");
}

// The match is exact: a capital, a trailing space or a mere prefix such as "use" fails. The groups
// of the two hidden accounts are refused too, and null gives 0.
TEST(KivoGroups, OnlyLoginGroupsAsWritten) {
    struct Case { const char *group; int valid; } cases[] = {
        {"administrator", 1}, {"operator", 1}, {"user", 1}, {"Operator", 0}, {"operator ", 0},
        {"anonymous", 0}, {"login in progress...", 0}, {"", 0}, {nullptr, 0}, {"use", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(IsValidGroup(c.group), c.valid) << (c.group ? c.group : "(null)");
}

TEST_F(KivoAcl, MissingFileGetsTheBuiltInAccounts) {
    VnlKivoReadACL(&ws_);
    std::string file = acl();
    // 25 signature bytes + 5 * 266 = 1355.
    ASSERT_EQ(file.size(), 1355u);
    // Comparing 25 bytes takes in the NUL that ends the 24-character signature.
    EXPECT_EQ(std::memcmp(file.data(), "Varnel-WBEM-AclFile, 1.1\0", 25), 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/data/VNLKIVD.ACL").c_str(), &st), 0);
    // Only the owner may read or write the file, as it holds password hashes. The mask drops the
    // file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const char *names[] = {"anonymous", "login in progress...", "administrator", "operator", "user"};
    const char *passwords[] = {nullptr, nullptr, "quillfeathers", "lanterns", "vestry"};
    for (int i = 0; i < 5; ++i) {
        const KivoUserGroup *g = record(file, std::size_t(i));
        EXPECT_STREQ(g->UserName, names[i]);
        EXPECT_STREQ(g->Group, names[i]);
        EXPECT_STREQ(g->Third, "");
        // The hash covers name and password joined by a colon. The two hidden accounts have no
        // password and keep an empty hash.
        EXPECT_EQ(std::string(g->PasswordHash), passwords[i] ? md5(std::string(names[i]) + ":" + passwords[i]) : "");
        expect_valid(g);
    }
    // A fixed digest, so the check does not rest on the md5 helper alone.
    EXPECT_STREQ(record(file, 2)->PasswordHash, "2E391FAA1A4323E9661F7A883C70956C");
    EXPECT_NE(DebugFileTest::text().find("VnlKivoReadACL: creating file\n"), std::string::npos);
    // A sound file is taken as it stands.
    auto *list = static_cast<const KivoUserGroup *>(ws_.Accounts);
    ASSERT_NE(list, nullptr);
    VnlKivoReadACL(&ws_);
    // Accounts read from a sound file live outside the static UserGroupList; a record with Size 0
    // after the last one ends the list.
    EXPECT_NE(ws_.Accounts, static_cast<const void *>(UserGroupList));
    EXPECT_STREQ(static_cast<const KivoUserGroup *>(ws_.Accounts)[4].UserName, "user");
    EXPECT_EQ(static_cast<const KivoUserGroup *>(ws_.Accounts)[5].Size, 0u);
    EXPECT_EQ(acl(), file);
}

TEST_F(KivoAcl, DamagedFilesAreRewrittenAsTheDefault) {
    VnlKivoReadACL(&ws_);
    const std::string good = acl();
    ASSERT_EQ(good.size(), 1355u);
    // Each case changes one byte of a sound file. Offset 24 is the signature's NUL; the next two
    // fall in the operator and administrator records. The last turns the low byte of 266 (0x010A)
    // into 7, so the first record's size reads 263.
    struct Case { const char *what; std::size_t at; char byte; const char *message; } cases[] = {
        {"signature NUL", 24, 'x', "VnlKivoReadACL: error in signature\n"},
        {"group byte", 25 + 266 * 3 + 72, 'O', "VnlKivoReadACL: error invalid hash\n"},
        {"hash byte", 25 + 266 * 2 + 200, '0', "VnlKivoReadACL: error invalid hash\n"},
        {"size word", 25, 7, "VnlKivoReadACL: error invalid record size\n"},
    };
    for (const auto &c : cases) {
        std::string bad = good;
        bad[c.at] = c.byte;
        write_file(dir_ + "/data/VNLKIVD.ACL", bad);
        VnlKivoReadACL(&ws_);
        EXPECT_EQ(acl(), good) << c.what;
        EXPECT_NE(DebugFileTest::text().find(c.message), std::string::npos) << c.what;
        // After a rewrite the accounts in use are the static default table itself, not a copy read
        // back from the file.
        EXPECT_EQ(ws_.Accounts, static_cast<const void *>(UserGroupList)) << c.what;
    }
}

TEST_F(KivoAcl, ConfiguredAccountsFollowTheHiddenTwo) {
    // Only acct1 is usable. The others fail on a capital in the group, a missing colon, a missing
    // semicolon and a key other than Account.
    write_file(dir_ + "/base/vnlkivd.ini",
               "[DefaultUserGroups]\r\nAccount=acct1:pw;operator\r\nAccount=jane:x;Operator\r\n"
               "Account=nocolon;user\r\nAccount=nosemicolon:pw\r\nOther=bob:pw;user\r\n");
    VnlKivoReadACL(&ws_);
    std::string file = acl();
    // 25 + 3 * 266 = 823: the two hidden accounts and acct1, with none of the built-in login
    // accounts.
    ASSERT_EQ(file.size(), 823u);
    EXPECT_STREQ(record(file, 0)->UserName, "anonymous");
    EXPECT_STREQ(record(file, 1)->UserName, "login in progress...");
    const KivoUserGroup *g = record(file, 2);
    EXPECT_STREQ(g->UserName, "acct1");
    EXPECT_STREQ(g->Group, "operator");
    EXPECT_EQ(std::string(g->PasswordHash), md5("acct1:pw"));
    for (int i = 0; i < 3; ++i) expect_valid(record(file, std::size_t(i)));
}

// An Account entry displaces the built-in login accounts even when it is refused, so the file
// shrinks to 557 bytes instead of falling back to 1355.
TEST_F(KivoAcl, AccountEntriesNoneUsableLeaveTheHiddenTwo) {
    write_file(dir_ + "/base/vnlkivd.ini", "[DefaultUserGroups]\r\nAccount=jane:x;Operator\r\n");
    VnlKivoReadACL(&ws_);
    EXPECT_EQ(acl().size(), 25u + 2 * 266);
}

TEST_F(KivoAcl, MissingOrEmptyPasswordSettingsGiveNoHash) {
    struct Case { const char *settings; const char *admin, *op; } cases[] = {
        {"[InitialPasswords]\nadministrator=\noperator=lanterns\n", "", "lanterns"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        settings(c.settings);
        ::unlink((dir_ + "/data/VNLKIVD.ACL").c_str());
        // The file was unlinked first because a sound one would be kept, and the new settings
        // would never reach it.
        VnlKivoReadACL(&ws_);
        std::string file = acl();
        ASSERT_EQ(file.size(), 1355u);
        EXPECT_STREQ(record(file, 2)->PasswordHash, *c.admin ? md5(std::string("administrator:") + c.admin).c_str() : "");
        EXPECT_EQ(std::string(record(file, 3)->PasswordHash), *c.op ? md5(std::string("operator:") + c.op) : "");
        EXPECT_STREQ(record(file, 4)->PasswordHash, "");
        // An account without a password hash still carries a valid check value.
        for (int i = 0; i < 5; ++i) expect_valid(record(file, std::size_t(i)));
    }
}

TEST_F(KivoAcl, UserDirectoryEmptiedAndRemoved) {
    std::string user = dir_ + "/data/cache/USER002A";
    std::filesystem::create_directories(user + "/PORT08FD/deep");
    write_file(user + "/PORT08FD/page.htm", "x");
    write_file(user + "/PORT08FD/deep/a.htm", "x");
    write_file(user + "/top.htm", "x");
    std::filesystem::create_directories(dir_ + "/data/cache/USER002B");
    write_file(dir_ + "/data/cache/USER002B/keep.htm", "x");
    // The number becomes four upper-case hex digits in the directory name, 0x2A giving USER002A.
    // Nested directories must go as well, while the neighbour USER002B keeps its file.
    VnlKivoDeleteUserDirectory(&ws_, 0x2A);
    EXPECT_FALSE(std::filesystem::exists(user));
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/data/cache/USER002B/keep.htm"));
}
