// The calls around start-up that need no running instance: port selection,
// the small exported calls, option defaults, the host-entry copy, base-32
// names, the shared open, and the debug file with its start-up settings.
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <netdb.h>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

#include "instance_fixture.h"
#include "webagent/app/config_file.h"
#include "webagent/app/ini.h"
#include "webagent/base/debug.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/working_set.h"

using namespace kivo_test;
namespace fs = std::filesystem;

// ---- port selection ---------------------------------------------------------------

TEST(KivoSelectPort, CandidatesInOrder) {
    // Each row starts a fresh working set and lists what repeated SelectPort calls must yield. The
    // default row has 2301 plus 49400 to 49500, which is 1 + 101 = 102 candidates. A kept port of
    // 49450 lies inside the range, so the walk starts there and has 49500 - 49450 + 1 = 51 left,
    // while a kept 50000 lies outside and the whole default walk is made.
    struct Case {
        const char *what;
        uint32_t flags;
        uint16_t primary, first, last;
        uint32_t port;                 // Port word before the first call
        std::vector<uint32_t> head;    // the first candidates
        uint32_t tail;                 // the last candidate
        std::size_t count;
    } cases[] = {
        {"default", 0, 0, 0, 0, 0, {2301, 49400, 49401}, 49500, 102},
        {"alternate", KIVO_STARTUP_ALTERNATE, 0, 0, 0, 0, {49501, 49502}, 49600, 100},
        {"own range and primary", KIVO_STARTUP_TRY_PRIMARY, 0, 50000, 50010, 0, {2301, 50000, 50001}, 50010, 12},
        {"own range", 0, 0, 50000, 50010, 0, {50000, 50001}, 50010, 11},
        {"primary alone", 0, 8080, 0, 0, 0, {8080}, 8080, 1},
        {"kept in range", 0, 0, 0, 0, KIVO_PORT_KEEP | 49450, {49450, 49451}, 49500, 51},
        {"kept out of range", 0, 0, 0, 0, KIVO_PORT_KEEP | 50000, {2301, 49400}, 49500, 102},
        {"reselect", 0, 0, 0, 0, KIVO_PORT_RESELECT | 49400, {2301, 49400}, 49500, 102},
        {"no candidate", 0, 0, 0, 100, 0, {}, 0, 0},
    };
    for (const auto &c : cases) {
        BareWorkingSet bare(c.flags, c.primary, c.first, c.last);
        // Port is both input and result: its flag bits and number steer the first call, and each
        // later call goes on from the candidate the previous one left there.
        bare.ws->Port = c.port;
        std::vector<uint32_t> got;
        // The longest expected walk is 102 candidates, so the cap of 200 turns a selection that
        // never ends into a failed count instead of a hang.
        for (int i = 0; i < 200 && SelectPort(bare.ws); ++i) got.push_back(bare.ws->Port);
        ASSERT_EQ(got.size(), c.count) << c.what;
        // The row without candidates stops here, since back() on an empty vector is undefined.
        if (got.empty()) continue;
        for (std::size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(got[i], c.head[i]) << c.what << " #" << i;
        EXPECT_EQ(got.back(), c.tail) << c.what;
    }
}

// The caller's primary 2301 and range 1 to 2 must lose to the alternate range even with
// KIVO_STARTUP_TRY_PRIMARY set. The first call also writes the range it uses into the working
// set's startup block, with the primary cleared to 0.
TEST(KivoSelectPort, AlternateInstanceRewritesOnlyItsOwnCopy) {
    BareWorkingSet bare(KIVO_STARTUP_ALTERNATE | KIVO_STARTUP_TRY_PRIMARY, 2301, 1, 2);
    ASSERT_EQ(SelectPort(bare.ws), 1);
    EXPECT_EQ(bare.ws->Port, 49501u);
    EXPECT_EQ(bare.ws->StartupBlock->PrimaryPort, 0);
    EXPECT_EQ(bare.ws->StartupBlock->FirstPort, 49501);
    EXPECT_EQ(bare.ws->StartupBlock->LastPort, 49600);
}

// ---- small exported calls --------------------------------------------------------------

TEST(KivoSmallCalls, VerifyVersion) {
    // Result 1 means the caller wants more than is offered, and the numbers come back as 3.92.
    // Result 0 accepts the request and 3 reports an unknown export name, both leaving these
    // numbers as they were. Names match without regard to case but only in full, so
    // "KIVOClientStat" is unknown.
    struct Case { uint32_t major, minor; const char *name; int result; uint32_t outMajor, outMinor; } cases[] = {
        {3, 93, nullptr, 1, 3, 92},
        {4, 0, "KIVOClientState", 1, 3, 92},
        {3, 92, nullptr, 0, 3, 92},
        {3, 92, "kivoclientstate", 0, 3, 92},
        {1, 1, "OSFindClose", 0, 1, 1},
        {1, 0, "NoSuchExport", 3, 1, 0},
        {1, 0, "KIVOClientStat", 3, 1, 0},
    };
    for (const auto &c : cases) {
        // The call writes through both pointers, so it gets copies and the table row stays intact.
        uint32_t major = c.major, minor = c.minor;
        EXPECT_EQ(KIVOVerifyVersion(&major, &minor, c.name), c.result) << (c.name ? c.name : "(null)");
        EXPECT_EQ(major, c.outMajor);
        EXPECT_EQ(minor, c.outMinor);
    }
}

TEST(KivoSmallCalls, StackSizeArchivesSystemNameAndUninstall) {
    BareWorkingSet bare;
    KIVOWorkingSet *ws = bare.ws;
    KIVOSetIsapiStackSize(ws, 65536);
    EXPECT_EQ(ws->StackSize, 0x10000u);
    // 65537 must be stored exactly, without rounding, and the following 4096 must leave it in
    // place.
    KIVOSetIsapiStackSize(ws, 65537);
    EXPECT_EQ(ws->StackSize, 65537u);
    KIVOSetIsapiStackSize(ws, 4096);
    EXPECT_EQ(ws->StackSize, 65537u);

    EXPECT_EQ(KIVORegisterArchive(ws, "/", "homepage.zip"), 0);
    // A name that differs only in case counts as the same archive. The call still returns 0, so
    // only the length of the list shows that no second node was added.
    EXPECT_EQ(KIVORegisterArchive(ws, "/", "HOMEPAGE.ZIP"), 0);
    int nodes = 0;
    for (KivoArchive *a = ws->Archives; a; a = a->Next) ++nodes;
    EXPECT_EQ(nodes, 1);
    EXPECT_EQ(KIVORegisterArchive(ws, "/", "other.zip"), 0);
    ASSERT_NE(ws->Archives, nullptr);
    EXPECT_STREQ(ws->Archives->ArchiveFile, "other.zip");  // new nodes at the head
    EXPECT_EQ(KIVORegisterArchive(nullptr, "/", "x.zip"), 0);

    std::strcpy(ws->SystemName, "box");
    // This compares pointers, not text: the caller gets the field inside the working set and no
    // copy of it.
    EXPECT_EQ(KIVOGetSystemName(ws), ws->SystemName);
    EXPECT_EQ(KIVOGetSystemName(nullptr), nullptr);

    EXPECT_EQ(KIVOUninstall(nullptr, nullptr, 0), 12);
    EXPECT_EQ(KIVOUninstall(ws, "bare", 1), 0);  // the instance's KIVOName is not its Name
    // A name that does not match also returns 0, so Flags is the only sign that nothing was
    // scheduled.
    EXPECT_EQ(ws->Flags, 0u);
    EXPECT_EQ(KIVOUninstall(ws, "varnelhttpserver", 0), 0);
    EXPECT_EQ(ws->Flags, KIVO_FLAG_UNINSTALL);
    // A null name is accepted for this instance, and the last argument of 1 adds the data bit to
    // the uninstall bit set by the call before.
    EXPECT_EQ(KIVOUninstall(ws, nullptr, 1), 0);
    EXPECT_EQ(ws->Flags, KIVO_FLAG_UNINSTALL | KIVO_FLAG_UNINSTALL_DATA);
    // Cleared so that the last check sees only the bits set by the secondary instance's call.
    ws->Flags = 0;
    ws->StartupBlock->StartupFlags = KIVO_STARTUP_SECONDARY;
    EXPECT_EQ(KIVOUninstall(ws, "B", 1), 0);  // a secondary instance removes another's record
    EXPECT_EQ(ws->Flags, KIVO_FLAG_UNINSTALL_DATA | KIVO_FLAG_NO_OWN_RECORD);
}

TEST(KivoSmallCalls, RemoveTrailingSlashAndTrimWhiteSpace) {
    // Both kinds of slash count, and a whole run of them goes: "a/\/" shrinks to "a" in one call.
    // A lone "/" becomes the empty string, and the result tells whether anything was removed.
    struct Slash { const char *in, *out; int result; } slashes[] = {
        {"a/\\/", "a", 1}, {"", "", 0}, {"a/b", "a/b", 0}, {"/", "", 1}, {"dir\\", "dir", 1},
    };
    for (const auto &c : slashes) {
        // The text is cut in place, so a string literal cannot be passed directly.
        char text[16];
        std::strcpy(text, c.in);
        EXPECT_EQ(VnlKivoRemoveTrailingSlash(text), c.result) << c.in;
        EXPECT_STREQ(text, c.out);
    }
    // Only the end is trimmed; the leading blanks of "  a b  " have to survive.
    struct Trim { const char *in, *out; } trims[] = {{"threads \t\r\n", "threads"}, {"  a b  ", "  a b"}, {"", ""}};
    for (const auto &c : trims) {
        char text[16];
        std::strcpy(text, c.in);
        EXPECT_STREQ(VnlKivoTrimWhiteSpace(text), c.out);
    }
    EXPECT_EQ(VnlKivoIsLittleEndian(), 1);
}

// ---- option defaults ----------------------------------------------------------------------

TEST(KivoOptions, DefaultsKeepStateBitsAndResetEveryOption) {
    BareWorkingSet bare;
    KIVOWorkingSet *ws = bare.ws;
    // AddressCount is the length of the three per-address arrays below, so it must match the 2
    // elements allocated for each.
    ws->AddressCount = 2;
    ws->DiscoveryInterval = static_cast<uint32_t *>(VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 2, 4, "test", __LINE__));
    ws->DiscoveryGroup = static_cast<uint32_t *>(VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 2, 4, "test", __LINE__));
    ws->DeviceTables = static_cast<KivoDeviceEntry **>(VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 2, 4, "test", __LINE__));
    for (int i = 0; i < 2; ++i) {
        ws->DeviceTables[i] = static_cast<KivoDeviceEntry *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 256, sizeof(KivoDeviceEntry), "test", __LINE__));
        // The seeds differ from the expected defaults of 15 and 0, so an element the reset skipped
        // would show.
        ws->DiscoveryInterval[i] = 60;
        ws->DiscoveryGroup[i] = 7;
    }
    VnlKivoCopyString(&ws->ClientProxy, "proxy:8080", &ws->PoolRoot, &ws->PoolGroup, "test", __LINE__);
    VnlKivoCopyString(&ws->UserOptions, "ActiveDiscovery=on", &ws->PoolRoot, &ws->PoolGroup, "test", __LINE__);
    // With all bits set on entry, the result shows exactly which ones survive or are set. The two
    // expected masks share no bit and combine to 0x5d754ef; everything outside that must be
    // cleared.
    ws->Flags = 0xFFFFFFFF;
    // These three are globals of the process and not part of the working set, yet the same call
    // has to reset them.
    VnlKivoUserExpirationDays = 5;
    VnlKivoUserExpirationMinutes = 9;
    VnlKivoReleaseFreeMemoryMinutes = 0;

    SetOptionDefaults(ws);
    EXPECT_EQ(ws->Flags, 0x5d3104bu | 0x444a4u);
    SetOptionDefaults(ws);  // no option bit left over from before
    EXPECT_EQ(ws->Flags, 0x5d3104bu | 0x444a4u);
    EXPECT_EQ(VnlKivoUserExpirationDays, 30);
    EXPECT_EQ(VnlKivoUserExpirationMinutes, 0);
    EXPECT_EQ(VnlKivoReleaseFreeMemoryMinutes, 30);
    EXPECT_STREQ(ws->DefaultLanguage, OSGetDefaultLanguage());
    EXPECT_EQ(ws->ClientProxy, nullptr);
    EXPECT_EQ(ws->UserOptions, nullptr);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ws->DiscoveryInterval[i], 15u);
        EXPECT_EQ(ws->DiscoveryGroup[i], 0u);
        // Checking the first and last of the 256 entries shows that the reset covers the whole
        // table of each address.
        EXPECT_EQ(ws->DeviceTables[i][0].Threshold, 5);
        EXPECT_EQ(ws->DeviceTables[i][255].Threshold, 5);
    }
}

// ---- host entry copy ------------------------------------------------------------------------

TEST(KivoHostEntity, CopyLaysOutNameAliasesAndAddresses) {
    char name[] = "box.example", alias1[] = "box", alias2[] = "loghost";
    char *aliases[] = {alias1, alias2, nullptr};
    char a1[4] = {10, 1, 2, 3}, a2[4] = {127, 0, 0, 1};
    char *addresses[] = {a1, a2, nullptr};
    struct hostent entry = {name, aliases, AF_INET, 4, addresses};
    // The pool starts out empty. CopyHostEntity receives root and group by address, and the root
    // is what later releases everything it allocated.
    uint32_t root = 0, group = KIVO_FREE_GROUP, size = 0, aliasSlots = 0, addressSlots = 0;
    struct hostent *copy = nullptr;
    EXPECT_EQ(CopyHostEntity(&root, &group, &entry, &copy, &size, &aliasSlots, &addressSlots), 2);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->h_name, "box.example");
    EXPECT_STREQ(copy->h_aliases[0], "box");
    EXPECT_STREQ(copy->h_aliases[1], "loghost");
    EXPECT_EQ(copy->h_aliases[2], nullptr);
    EXPECT_EQ(std::memcmp(copy->h_addr_list[0], a1, 4), 0);
    EXPECT_EQ(std::memcmp(copy->h_addr_list[1], a2, 4), 0);
    EXPECT_EQ(copy->h_addr_list[2], nullptr);
    // The slot counts include the closing null pointer: two entries take three slots.
    EXPECT_EQ(aliasSlots, 3u);
    EXPECT_EQ(addressSlots, 3u);
    // Everything lies in the one block of the reported size.
    auto inside = [&](const void *p) {
        // The block is the half-open range from the hostent itself up to size bytes further, so a
        // pointer just past the end counts as outside.
        auto at = reinterpret_cast<const char *>(p), base = reinterpret_cast<const char *>(copy);
        return at >= base && at < base + size;
    };
    // The + 3 reaches the last byte of the second four-byte address, which must still fit in the
    // block.
    EXPECT_TRUE(inside(copy->h_name) && inside(copy->h_aliases[1]) && inside(copy->h_addr_list[1] + 3));
    // This overwrites the pointer to the first copy, which stays reachable through the pool root;
    // freeing the pools releases both.
    EXPECT_EQ(CopyHostEntity(&root, &group, &entry, &copy, nullptr, nullptr, nullptr), 2);  // outputs optional
    VnlKivoFreePools(root, "test", __LINE__);
}

// ---- base-32 names and the shared open ---------------------------------------------------------

TEST(KivoCacheNames, Base32DigitsAndFreshNames) {
    // The digits are 0 to 9 and then the letters without I, O, U and Z, so 18 is J and 31 is Y.
    // The value is padded with zeros or cut to its low digits: 33 is 1 * 32 + 1, hence "11", and
    // 1024 is 32 * 32, whose two low digits are "00". Seven digits hold all 32 bits, with only two
    // bits left for the leading 3.
    struct Case { uint32_t value; int digits; const char *text; } cases[] = {
        {33, 2, "11"}, {1024, 2, "00"}, {31, 1, "Y"}, {0, 6, "000000"}, {18, 1, "J"}, {0xFFFFFFFF, 7, "3YYYYYY"},
    };
    for (const auto &c : cases) {
        char buffer[16];
        EXPECT_STREQ(VnlKivoBase32Value(c.value, buffer, c.digits), c.text) << c.value;
    }
    // A set clock makes the first six characters predictable, as they are the time in base 32. Six
    // digits carry 30 bits, and 1000000000 still fits below 2^30.
    ManualClock clock(1000000000);
    char first[9], second[9], time[8];
    VnlKivoCreateCacheName(first);
    VnlKivoCreateCacheName(second);
    VnlKivoBase32Value(1000000000, time, 6);
    EXPECT_EQ(std::strlen(first), 8u);
    EXPECT_EQ(std::string(first, 6), time);
    EXPECT_EQ(std::string(second, 6), time);
    // Both names share the same six time digits, so the last two characters alone must tell them
    // apart.
    EXPECT_STRNE(first, second);
    // strcspn returns the full length of 8 only when none of the four left-out letters occurs.
    EXPECT_EQ(std::strcspn(first, "IOUZ"), 8u);
}

TEST(KivoSharedOpenWithWait, RefusalsAndTheLockedFile) {
    std::string dir = vnl_test::root() + "/tmp/shared";
    fs::create_directories(dir);
    std::string path = dir + "/VNLKIVD.CFG";
    int held = VnlKivoOpenSharedFileWithWait(path.c_str(), KIVO_O_RDWR | KIVO_O_CREAT, KIVO_LOCK_WRITE, 0664, 0);
    ASSERT_GE(held, 0);
    EXPECT_EQ(file_mode(path), 0664u);
    errno = 0;
    // The holder is this same process, so the lock must also exclude a second open within one
    // process. Plain fcntl record locks would not do that, as they never conflict with their own
    // process.
    EXPECT_EQ(VnlKivoOpenSharedFileWithWait(path.c_str(), KIVO_O_RDWR, KIVO_LOCK_WRITE, 0664, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(held);
    // Closing the first descriptor is enough to give up the lock.
    int again = VnlKivoOpenSharedFileWithWait(path.c_str(), KIVO_O_RDWR, KIVO_LOCK_WRITE, 0664, 0);
    EXPECT_GE(again, 0);
    close(again);
    // Here the last argument is 3 instead of 0, and errors other than a held lock still have to
    // reach the caller with their own errno.
    EXPECT_EQ(VnlKivoOpenSharedFileWithWait((dir + "/missing/x").c_str(), KIVO_O_RDWR, KIVO_LOCK_WRITE, 0664, 3), -1);
    EXPECT_EQ(errno, ENOENT);
    // KIVO_O_EXCL refuses an existing file even though KIVO_O_CREAT is not given.
    EXPECT_EQ(VnlKivoOpenSharedFileWithWait(path.c_str(), KIVO_O_RDWR | KIVO_O_EXCL, KIVO_LOCK_WRITE, 0664, 3), -1);
    EXPECT_EQ(errno, EEXIST);
}

// ---- the debug file -------------------------------------------------------------------------

namespace {

// Leaves the process's debug output as the tests found it.
class KivoDebugFileOpen : public ::testing::Test {
protected:
    // Output left open by an earlier test is closed first, and the name is emptied so that a test
    // can read an empty name as "no file was opened".
    void SetUp() override {
        saved_ = Categories;
        DebugSupportClose();
        HttpDebugFileName[0] = '\0';
        home_ = wbem_dir() + "/homepage";
        fs::create_directories(home_);
    }
    void TearDown() override {
        DebugSupportClose();
        Categories = saved_;
        DebugPrinterActive = 0;
        HttpDebugFileName[0] = '\0';
        std::error_code ec;
        // The form files and debug.ini change what VnlKivoOpenDebugFile does, so none may remain
        // for the next test. The error_code overload keeps a failed removal from throwing.
        for (const char *f : {"debug.frm", "debug.zip", "debug.ini"}) fs::remove(home_ + "/" + f, ec);
    }
    std::string home_;
    uint32_t saved_ = 0;
};

}  // namespace

TEST_F(KivoDebugFileOpen, FormAvailableWithEitherFile) {
    char buffer[260];
    EXPECT_EQ(VnlKivoIsDebugFormAvailable(nullptr, 0), 0);
    for (const char *f : {"debug.frm", "debug.zip"}) {
        // An empty file is enough, because only its presence counts.
        write_file(home_ + "/" + f, "");
        EXPECT_EQ(VnlKivoIsDebugFormAvailable(buffer, sizeof buffer), 1) << f;
        EXPECT_EQ(buffer, wbem_dir());
        // Removed at once, so that debug.zip has to succeed without debug.frm beside it.
        fs::remove(home_ + "/" + f);
    }
    char small[5];
    // No form is left, so the result is 0, but the buffer is still filled: four characters of the
    // directory and the terminator fit into five bytes.
    EXPECT_EQ(VnlKivoIsDebugFormAvailable(small, sizeof small), 0);
    EXPECT_EQ(std::string(small), wbem_dir().substr(0, 4));
}

TEST_F(KivoDebugFileOpen, DebugIniTogglesCategoriesAndThePrinter) {
    Categories = KIVO_DEBUG_BASIC;
    // The lines cover extra words after a name, a carriage return, an empty line, an unknown name
    // and trailing blanks. None of these may stop the reading, since socket comes last and must
    // still take effect.
    write_file(home_ + "/debug.ini", "threads\nenableprinteroutput now\r\n\nnosuchname\nsocket  \n");
    RunDebugIni(wbem_dir().c_str());
    EXPECT_EQ(Categories, KIVO_DEBUG_BASIC | KIVO_DEBUG_THREADS | KIVO_DEBUG_SOCKET);
    EXPECT_EQ(DebugPrinterActive, 1);
    RunDebugIni((vnl_test::root() + "/nowhere").c_str());  // no file: nothing changes
    EXPECT_EQ(Categories, KIVO_DEBUG_BASIC | KIVO_DEBUG_THREADS | KIVO_DEBUG_SOCKET);
}

TEST_F(KivoDebugFileOpen, OptionsOpenAPrivateFileNoOptionsNone) {
    KIVOStartupBlock b = startup_block("A");
    EXPECT_EQ(VnlKivoOpenDebugFile(&b), 0);  // no options, no form
    EXPECT_EQ(HttpDebugFileName[0], '\0');
    EXPECT_EQ(DebugOutputActive, 0);

    std::strcpy(b.DebugOptions, "on");
    write_file(home_ + "/debug.ini", "threads\n");
    Categories = KIVO_DEBUG_BASIC;
    ::testing::internal::CaptureStdout();
    // The call announces the file on standard output, which is captured here to be checked against
    // the name below.
    EXPECT_EQ(VnlKivoOpenDebugFile(&b), 1);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string name = HttpDebugFileName;
    EXPECT_EQ(name.rfind(wbem_dir() + "/cache/", 0), 0u) << name;
    // The added lengths are 7 for "/cache/", 8 for the generated name and 4 for ".bug".
    EXPECT_EQ(name.size(), wbem_dir().size() + 7 + 8 + 4);
    EXPECT_EQ(name.substr(name.size() - 4), ".bug");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(out.rfind("VnlKivoOpenDebugFile: " + name + " opened at ", 0), 0u) << out;
    EXPECT_EQ(DebugOutputActive, 1);
    EXPECT_EQ(DebugInputActive, 0);  // not interactive: no console
    // The options say only "on", so this bit shows that debug.ini was read as part of the open.
    EXPECT_TRUE(Categories & KIVO_DEBUG_THREADS);
    std::string text = read_file(name);
    // Guards the access to text[8] below.
    ASSERT_GE(text.size(), 9u);
    EXPECT_EQ(text[8], '\n');
    // The file starts with its own length as eight hexadecimal digits and a newline. The length
    // counts these nine bytes too and must be right while the file is still open.
    EXPECT_EQ(std::strtoul(text.substr(0, 8).c_str(), nullptr, 16), text.size());
    EXPECT_NE(text.find("Debug Started"), std::string::npos);
    EXPECT_EQ(file_mode(name), 0600u);

    char copy[12];
    // The name is cut to fit: 12 bytes take 11 characters and the terminator. No working set is
    // needed, since a null one is passed.
    VnlKivoHTTPGetDebugFile(nullptr, copy, sizeof copy);
    EXPECT_EQ(std::string(copy), name.substr(0, 11));
}

TEST_F(KivoDebugFileOpen, UnusableCacheDirectoryGivesUp) {
    fs::remove_all(wbem_dir() + "/cache");
    // With a plain file in the place of the directory, no name below it can be created, so the
    // open must give up and leave neither a name nor active output behind.
    write_file(wbem_dir() + "/cache", "not a directory");
    KIVOStartupBlock b = startup_block("A");
    std::strcpy(b.DebugOptions, "on");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(VnlKivoOpenDebugFile(&b), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" file in use "), std::string::npos);
    EXPECT_EQ(HttpDebugFileName[0], '\0');
    EXPECT_EQ(DebugOutputActive, 0);
    // Frees the path so that a cache directory can be made there again.
    fs::remove(wbem_dir() + "/cache");
}

TEST(KivoDebugFiles, OldDebugFilesGoNewerOnesStay) {
    BareWorkingSet bare;
    // A data directory of its own keeps the deletion away from the cache the other tests use.
    std::string data = vnl_test::root() + "/tmp/olddebug";
    fs::create_directories(data + "/cache");
    std::snprintf(bare.ws->StartupBlock->WBEMDirectory, 256, "%s", data.c_str());
    time_t now = time(nullptr);
    // A .bug file must go once it is older than 28800 seconds, which is eight hours. EDGE0001.bug
    // is just two seconds past that, and time spent running the test only makes it older.
    // OLD00001.txt is as old as the first file but stays, as its extension differs.
    struct File { const char *name; time_t age; bool stays; } files[] = {
        {"OLD00001.bug", 28800 + 60, false}, {"EDGE0001.bug", 28800 + 2, false},
        {"NEW00001.bug", 60, true},          {"OLD00001.txt", 28800 + 60, true},
    };
    for (const auto &f : files) {
        std::string p = data + "/cache/" + f.name;
        write_file(p, "x");
        // Sets access and modification time alike, to place the file at the wanted age.
        struct utimbuf t = {now - f.age, now - f.age};
        utime(p.c_str(), &t);
    }
    DeleteOldDebugFiles(bare.ws);
    for (const auto &f : files) EXPECT_EQ(fs::exists(data + "/cache/" + f.name), f.stays) << f.name;
}
