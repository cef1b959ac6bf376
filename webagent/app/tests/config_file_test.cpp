// The configuration file in-process: the user counter, updates inside a
// read and write pair, a secondary instance's first write, and removal of
// another instance's record with its extension file and cached files.
#include "extension_fixture.h"
#include "webagent/app/config_file.h"

using namespace kivo_test;
namespace fs = std::filesystem;

namespace {

std::string config_path(const RegistryWorkingSet &w) { return w.data + "/VNLKIVD.CFG"; }

// Steps through the file image one KIVORecord at a time from just behind the header and takes the
// C string at byte 4 of each record as its name. The loop condition leaves out a tail shorter than
// a whole record. Names come back in file order.
std::vector<std::string> record_names(const RegistryWorkingSet &w) {
    std::string data = read_file(config_path(w));
    std::vector<std::string> out;
    for (std::size_t at = sizeof(KIVDHeader); at + sizeof(KIVORecord) <= data.size(); at += sizeof(KIVORecord))
        out.emplace_back(data.c_str() + at + 4);
    return out;
}

}  // namespace

TEST(KivoConfiguration, UserCounterAndUpdatesInsideAPair) {
    RegistryWorkingSet w;
    w.ws->LastUser = 7;
    // The call hands out the value held in memory, 7, and the file then stores 8: the header keeps
    // the next number to give, not the last one given.
    EXPECT_EQ(VnlKivoGetNextUser(w.ws), 7u);
    std::string data = read_file(config_path(w));
    ASSERT_EQ(data.size(), sizeof(KIVDHeader) + sizeof(KIVORecord));
    KIVDHeader header;
    std::memcpy(&header, data.data(), sizeof header);
    EXPECT_EQ(header.LastUser, 8u);
    EXPECT_STREQ(header.SystemName, "testhost");

    // Inside a pair: no second read, no stamp, the counter goes on.
    VnlKivoReadConfiguration(w.ws);
    // A descriptor other than -1 marks the open pair, and the write at the end of the pair sets it
    // back to -1.
    ASSERT_NE(w.ws->ConfigurationFile, -1);
    // Zeroed so that a new stamp would show. The update inside the pair must leave it 0, while the
    // same call after the write must set it.
    w.ws->ChangeTime[0] = 0;
    EXPECT_EQ(VnlKivoUpdateConfiguration(w.ws, 0), 0);
    EXPECT_EQ(w.ws->ChangeTime[0], 0u);
    EXPECT_EQ(VnlKivoGetNextUser(w.ws), 8u);
    VnlKivoWriteConfiguration(w.ws);
    EXPECT_EQ(w.ws->ConfigurationFile, -1);
    std::memcpy(&header, read_file(config_path(w)).data(), sizeof header);
    EXPECT_EQ(header.LastUser, 9u);
    EXPECT_EQ(VnlKivoUpdateConfiguration(w.ws, 0), 0);
    EXPECT_NE(w.ws->ChangeTime[0], 0u);
    EXPECT_EQ(record_names(w), (std::vector<std::string>{"Registry"}));
}

TEST(KivoConfiguration, SecondaryFirstWriteKeepsItsExtensionFile) {
    RegistryWorkingSet w;
    w.ws->StartupBlock->StartupFlags |= KIVO_STARTUP_SECONDARY;
    write_file(w.ex_file(0x1234), "");
    VnlKivoReadConfiguration(w.ws);
    int64_t begin = OSClockMilliseconds();
    VnlKivoWriteConfiguration(w.ws);
    // The bound fails the test if the first write of a secondary instance waits for a second or
    // longer.
    EXPECT_LT(OSClockMilliseconds() - begin, 1000);
    EXPECT_TRUE(fs::exists(w.ex_file(0x1234)));
    EXPECT_EQ(record_names(w), (std::vector<std::string>{"Registry"}));
    // Without a record of its own the file holds the header alone.
    w.ws->Flags |= KIVO_FLAG_NO_OWN_RECORD;
    // Without this the file would still hold the record written above, and the size check could
    // not show a header standing alone.
    fs::remove(config_path(w));
    VnlKivoReadConfiguration(w.ws);
    VnlKivoWriteConfiguration(w.ws);
    EXPECT_EQ(read_file(config_path(w)).size(), sizeof(KIVDHeader));
    EXPECT_TRUE(fs::exists(w.ex_file(0x1234)));
}

TEST(KivoConfiguration, RemovingAnotherInstanceCleansUpInOneWrite) {
    RegistryWorkingSet other;
    // Name and identifier are set before the registration, because that call already creates the
    // extension file under 0x99.
    std::strcpy(other.ws->StartupBlock->KIVOName, "Other");
    other.ws->ConfigurationId = 0x99;
    KIVOIsapiExtension e = extension("/gone");
    ASSERT_EQ(KIVORegisterIsapiExtension(other.ws, &e), 0);
    ASSERT_TRUE(fs::exists(other.ex_file(0x99)));

    // This instance shares the other's data directory.
    RegistryWorkingSet w;
    std::strcpy(w.ws->StartupBlock->WBEMDirectory, other.data.c_str());
    // Both places have to move: the code under test goes by WBEMDirectory, while config_path uses
    // the fixture's own data member.
    w.data = other.data;
    KIVOIsapiExtension own = extension("/");
    ASSERT_EQ(KIVORegisterIsapiExtension(w.ws, &own), 0);
    EXPECT_EQ(record_names(w), (std::vector<std::string>{"Other", "Registry"}));
    std::string pages = w.data + "/cache/USER0003";
    // One directory is named after the removed extension, one has the port in front of that name,
    // and "/kept" is the control that has to survive.
    for (const char *dir : {"/gone", "/PORT2301gone", "/kept"}) fs::create_directories(pages + dir + "/sub");
    write_file(pages + "/gone/sub/page.htm", "x");

    // The record says "Other", so this also shows that the name is matched without regard to case.
    VnlKivoRemoveConfiguration(w.ws, "OTHER");
    // Both records are gone, not just the named one: this instance's own is not written back
    // either, which agrees with the KIVO_FLAG_NO_OWN_RECORD checked at the end.
    EXPECT_EQ(record_names(w), (std::vector<std::string>{}));
    EXPECT_FALSE(fs::exists(other.ex_file(0x99)));
    EXPECT_FALSE(fs::exists(pages + "/gone"));
    EXPECT_FALSE(fs::exists(pages + "/PORT2301gone"));
    EXPECT_TRUE(fs::exists(pages + "/kept"));
    // The clean-up's references are gone again; this instance's own stays.
    EXPECT_EQ(w.names(), (std::vector<std::string>{"/"}));
    EXPECT_STREQ(w.ws->ExtensionList->HostInetPort, "2301");
    EXPECT_TRUE(w.ws->Flags & KIVO_FLAG_NO_OWN_RECORD);
}
