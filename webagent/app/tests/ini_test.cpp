// INI reader: lines, sections, records, the section table, home-page files
// and the generated section.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>

#include "kivo_test.h"
#include "vnl/kivo.h"
#include "webagent/app/extension.h"
#include "webagent/app/ini.h"
#include "webagent/base/pool.h"
#include "webagent/base/working_set.h"

using namespace kivo_test;

namespace {

// Gives each test an empty working set and releases whatever its pool has handed out. Texts read
// into the pool are therefore good until TearDown and need no freeing in the tests.
class KivoIni : public DebugFileTest {
protected:
    void SetUp() override {
        DebugFileTest::SetUp();
        // All pointers start as null. TearDown relies on this when it tests PoolRoot, and so do
        // tests that set just a few fields.
        std::memset(&ws_, 0, sizeof ws_);
        ws_.PoolGroup = KIVO_FREE_GROUP;
    }
    void TearDown() override {
        if (ws_.PoolRoot) VnlKivoFreePools(ws_.PoolRoot, "test", __LINE__);
        DebugFileTest::TearDown();
    }
    // Every record of a section as "name|value".
    std::vector<std::string> records(const char *text, const char *section) {
        std::vector<std::string> out;
        const char *pos = nullptr;
        uint32_t len = 0;
        char name[80], value[260];
        // A null position starts the walk, the reader moves it on, and a length of 0 ends it. The
        // limit of 100 turns a reader that stops advancing into a failed comparison instead of an
        // endless loop.
        for (int i = 0; i < 100; ++i) {
            VnlKivoGetSectionRecord(text, section, &pos, &len, name, sizeof name, value, sizeof value);
            if (len == 0) break;
            out.push_back(std::string(name) + "|" + value);
        }
        return out;
    }
    KIVOWorkingSet ws_;
};

}  // namespace

TEST_F(KivoIni, LinesSkipCommentsBlanksAndStopAtSections) {
    const char *text = "  first\r\n; note\r\n\r\n   second = 2 \n[Next]\nthird";
    const char *pos = nullptr;
    uint32_t len = 0;
    const char *l = GetIniLine(text, &pos, &len, 0);
    EXPECT_EQ(std::string(l, len), "  first");  // the very first line keeps its blanks
    // Skips the comment and the empty line, and from the second line on also the leading blanks.
    // Trailing blanks stay, as "second = 2 " shows.
    l = GetIniLine(text, &pos, &len, 0);
    EXPECT_EQ(std::string(l, len), "second = 2 ");
    EXPECT_EQ(GetIniLine(text, &pos, &len, 0), nullptr);  // a section line ends the walk
    EXPECT_EQ(len, 0u);
    // The refused section line was not consumed: with the last argument 1, the next call returns
    // it from the same position.
    l = GetIniLine(text, &pos, &len, 1);
    EXPECT_EQ(std::string(l, len), "[Next]");
    l = GetIniLine(text, &pos, &len, 1);
    EXPECT_EQ(std::string(l, len), "third");
    EXPECT_EQ(GetIniLine(text, &pos, &len, 1), nullptr);
    // A null text is accepted even when the position pointer is null as well.
    EXPECT_EQ(GetIniLine(nullptr, nullptr, &len, 1), nullptr);
}

TEST_F(KivoIni, NameValuePairs) {
    // With name buffers of 80 bytes, 79 characters plus the terminator just fit. A name of 80 is
    // dropped as a whole, yet its value is still delivered.
    std::string longName(80, 'n'), fitName(79, 'n');
    // The first equals sign splits the line, so "a=b=c" gives "a" and "b=c". Blanks around both
    // parts go while those inside a value stay, and a line without an equals sign is all value.
    struct Case { std::string line, name, value; } cases[] = {
        {" Url = /a b ", "Url", "/a b"},
        {"no equals here", "", "no equals here"},
        {"a=b=c", "a", "b=c"},
        {"=v", "", "v"},
        {"k=", "k", ""},
        {longName + "=v", "", "v"},
        {fitName + "=v", fitName, "v"},
    };
    for (const auto &c : cases) {
        char name[80], value[260];
        GetNameValuePair(c.line.c_str(), uint32_t(c.line.size()), name, sizeof name, value, sizeof value);
        EXPECT_EQ(name, c.name) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
    char name[4], value[4];
    // The line is 10 characters long and its value 7, too many for 4 bytes. The result is an empty
    // value rather than a cut one such as "too".
    GetNameValuePair("ab=toolong", 10, name, sizeof name, value, sizeof value);
    EXPECT_STREQ(name, "ab");
    EXPECT_STREQ(value, "");
}

TEST_F(KivoIni, SectionRecords) {
    const char *text = "[One]\r\nA=1\r\njust a line\r\nB = 2\r\n[Two]\r\nC=3\r\n";
    // A line without an equals sign still counts as a record, with an empty name, so it does not
    // end the section early.
    EXPECT_EQ(records(text, "[One]"), (std::vector<std::string>{"A|1", "|just a line", "B|2"}));
    // The section may be asked for without brackets and in another case.
    EXPECT_EQ(records(text, "two"), (std::vector<std::string>{"C|3"}));
    // An unknown section gives no records and leaves a warning that quotes the name as it was
    // asked for.
    EXPECT_TRUE(records(text, "[Three]").empty());
    EXPECT_NE(DebugFileTest::text().find("FindIniSection: warning '[Three]' not found\n"), std::string::npos);
}

TEST_F(KivoIni, TableSelectsSectionsByWholeHeader) {
    // Several Url records are joined with semicolons. A header with a blank behind it does not
    // count, and neither do records before the first header. Keys are compared over the length of
    // the name in the file, so "U" passes for Url while "Urlx" does not.
    struct Case { const char *text, *urls; } cases[] = {
        {"[LoginUrls]\r\nUrl=/a\r\nUrl=/b\r\n", "/a;/b"},
        {"[loginurls]\r\nurl = /c \r\n", "/c"},
        {"[LoginUrls] \r\nUrl=/a\r\n", nullptr},
        {"Url=/before\r\n[Other]\r\nUrl=/x\r\n", nullptr},
        {"[LoginUrls]\r\nUrl=/a\r\n[HomePageFiles]\r\nUrl=/b\r\n", "/a"},
        {"[LoginUrls]\r\nUrlx=/a\r\nU=/b\r\nno equals\r\n", "/b"},
    };
    for (const auto &c : cases) {
        // Cleared for each case, since a list left from the one before would spoil the cases that
        // expect null.
        ws_.LoginUrls = nullptr;
        ParseIniBuffer(&ws_, c.text, DefaultIniSectionFunctions);
        if (c.urls) EXPECT_STREQ(ws_.LoginUrls, c.urls) << c.text;
        else EXPECT_EQ(ws_.LoginUrls, nullptr) << c.text;
    }
}

TEST_F(KivoIni, HomePageFiles) {
    // Needs to be an array, because IniTexts takes a writable char pointer. The records mix case,
    // blanks around the separators, a foreign key, a missing flag part and a shortened flag name.
    char installed[] =
        "[HomePageFiles]\r\nFile=index.htm;CopyNewer&UseVersion\r\nFile = a.htm ; copyalways & usenewer\r\n"
        "Other=x.htm;CopyAlways\r\nFile=plain.htm\r\nFile=b.htm;UseAlw&Bogus\r\n[LoginUrls]\r\nUrl=/\r\n";
    ws_.IniTexts[0] = installed;
    struct Row { std::string value; uint32_t flags; };
    std::vector<Row> got;
    const char *pos = nullptr;
    uint32_t len = 0, flags = 0;
    char value[260];
    // The limit of 20 is well above the five rows expected and ends the loop should the reader
    // never report length 0.
    for (int i = 0; i < 20; ++i) {
        VnlKivoGetHomePageFile(&ws_, &pos, &len, value, sizeof value, &flags);
        if (len == 0) break;
        got.push_back({value, flags});
    }
    // The "Other" record is handed out too, with flags 0, so a caller has to expect rows that are
    // not files. The [LoginUrls] header ends the walk before its Url record.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].value, "index.htm");
    // The flags of one record are combined: CopyNewer with UseVersion gives 0x6, and copyalways
    // with usenewer gives 0x3, whatever the case and the blanks.
    EXPECT_EQ(got[0].flags, 0x6u);
    EXPECT_EQ(got[1].value, "a.htm");
    EXPECT_EQ(got[1].flags, 0x3u);
    EXPECT_EQ(got[2].flags, 0u);  // not a File record
    EXPECT_EQ(got[3].value, "plain.htm");
    EXPECT_EQ(got[3].flags, 0u);
    EXPECT_EQ(got[4].value, "b.htm");
    // UseAlw beside Bogus still yields 0x1, so an odd word does not make the reader drop the whole
    // record.
    EXPECT_EQ(got[4].flags, 0x1u);
    // The text is a local array, so the pointer is taken back before the array goes out of scope.
    ws_.IniTexts[0] = nullptr;
}

TEST_F(KivoIni, GeneratedSectionOneLinePerOption) {
    std::string path = vnl_test::root() + "/gen_" + std::to_string(getpid()) + ".ini";
    // Null and empty options both write nothing at all, not even the section header. Otherwise
    // each part between semicolons becomes a line of its own.
    struct Case { const char *options, *expected; } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"AnonymousAccess=No", "[KIVDConfiguration]\r\nAnonymousAccess=No\r\n"},
        {"A=1;B=2", "[KIVDConfiguration]\r\nA=1\r\nB=2\r\n"},
    };
    for (const auto &c : cases) {
        // A fresh writable copy for each case, as UserOptions is a plain char pointer and cannot
        // take the literals.
        char options[64] = {};
        if (c.options) std::strcpy(options, c.options);
        ws_.UserOptions = c.options ? options : nullptr;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        SaveKIVDConfiguration(&ws_, fd);
        ::close(fd);
        EXPECT_EQ(read_file(path), c.expected) << (c.options ? c.options : "(null)");
    }
    ws_.UserOptions = nullptr;
    ::unlink(path.c_str());
}

TEST_F(KivoIni, ReadsWholeFilesIntoThePool) {
    std::string dir = vnl_test::root() + "/ini_" + std::to_string(getpid());
    ::mkdir(dir.c_str(), 0755);
    std::string path = dir + "/vnlkivd.ini";
    write_file(path, "[LoginUrls]\r\nUrl=/x\r\n");
    // The text comes back terminated and with its line ends untouched, and the read-only variant
    // below has to give the same.
    char *text = VnlKivoReadIniFile(&ws_, path.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "[LoginUrls]\r\nUrl=/x\r\n");
    text = VnlKivoReadOnlyIniFile(&ws_, path.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "[LoginUrls]\r\nUrl=/x\r\n");

    // Switched on ahead of the read that fails, for the message looked up afterwards.
    Categories |= KIVO_DEBUG_INFORMATION;
    std::string missing = dir + "/missing.ini";
    EXPECT_EQ(VnlKivoReadOnlyIniFile(&ws_, missing.c_str()), nullptr);
    EXPECT_NE(DebugFileTest::text().find("VnlKivoReadIniFile: error opening '" + missing + "'\n"), std::string::npos);
    // The read-write reader makes a missing file, empty.
    text = VnlKivoReadIniFile(&ws_, missing.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    ::unlink(missing.c_str());
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

TEST_F(KivoIni, LoadAppliesBothFilesAndSaveWritesTheGeneratedOne) {
    std::string dir = vnl_test::root() + "/inipass_" + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/base");
    std::filesystem::create_directories(dir + "/data/homepage");
    // Lives on the stack, so the working set must let go of it before the test returns.
    KIVOStartupBlock block;
    std::memset(&block, 0, sizeof block);
    std::snprintf(block.ExtensionBase, sizeof block.ExtensionBase, "%s/base", dir.c_str());
    std::snprintf(block.WBEMDirectory, sizeof block.WBEMDirectory, "%s/data", dir.c_str());
    ws_.StartupBlock = &block;
    const std::string generated = dir + "/data/homepage/vnlkivd.ini";
    // Each row gives the startup flags, the installed file, the saved file, the login URLs
    // expected after loading, and what must follow the banner after saving.
    struct Case { uint32_t startupFlags; const char *installed, *saved, *urls, *written; } cases[] = {
        {0, "[LoginUrls]\r\nUrl=/a\r\n", "[KIVDConfiguration]\r\nAnonymousAccess=No\r\n", "/a",
         "[KIVDConfiguration]\r\nAnonymousAccess=No\r\n"},
        // The saved options win over the installed ones.
        {0, "[KIVDConfiguration]\r\nRequestLogging=on\r\n", "[KIVDConfiguration]\r\nRequestLogging=off\r\n",
         nullptr, "[KIVDConfiguration]\r\nRequestLogging=off\r\n"},
        {0, "[HomePageFiles]\r\nFile=a.htm\r\n", "", nullptr, ""},
        // A secondary instance without a record of its own reads no saved options.
        {0x20, "[LoginUrls]\r\nUrl=/b\r\n", "[KIVDConfiguration]\r\nAnonymousAccess=No\r\n", "/b", ""},
    };
    for (const auto &c : cases) {
        // The cases share one working set, so options set by one have to be undone before the next
        // is loaded.
        SetOptionDefaults(&ws_);
        ws_.LoginUrls = nullptr;
        block.StartupFlags = c.startupFlags;
        write_file(dir + "/base/vnlkivd.ini", c.installed);
        write_file(generated, c.saved);
        VnlKivoLoadIniFiles(&ws_);
        ASSERT_NE(ws_.IniTexts[0], nullptr);
        // The bit must be set just where saved options are read and contain AnonymousAccess=No.
        // That is the first row; the last has the same saved text but is started with 0x20.
        EXPECT_EQ((ws_.Flags & 0x10) != 0, c.startupFlags == 0 && std::strstr(c.saved, "AnonymousAccess=No") != nullptr);
        if (c.urls) EXPECT_STREQ(ws_.LoginUrls, c.urls) << c.installed;
        else EXPECT_EQ(ws_.LoginUrls, nullptr) << c.installed;
        VnlKivoSaveVnlkivdIniFile(&ws_);
        // Saving also drops both texts that loading left in the working set, so they cannot be
        // used after this call.
        EXPECT_EQ(ws_.IniTexts[0], nullptr);
        EXPECT_EQ(ws_.IniTexts[1], nullptr);
        // The banner is written even when no options follow it, so the file is never empty after a
        // save.
        EXPECT_EQ(read_file(generated), std::string(KivoIniBanner) + c.written) << c.saved;
    }
    // With its directory gone the generated file cannot be opened. The save then has to return
    // normally and leave a message with the path.
    std::filesystem::remove_all(dir + "/data/homepage");
    VnlKivoSaveVnlkivdIniFile(&ws_);
    EXPECT_NE(DebugFileTest::text().find("VnlKivoSaveVnlkivdIniFile: error opening '" + generated + "'\n"),
              std::string::npos);
    SetOptionDefaults(&ws_);
    ws_.StartupBlock = nullptr;
    std::filesystem::remove_all(dir);
}

TEST_F(KivoIni, AgentListFromExtensionDirectoriesAndDataIni) {
    std::string dir = vnl_test::root() + "/agents_" + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/one");
    std::filesystem::create_directories(dir + "/two");
    std::filesystem::create_directories(dir + "/data/ini");
    // Version is given twice to show that the last one wins. An empty Description has to stay
    // null, and HelpMap must not be picked up from the other section.
    write_file(dir + "/one/a.ini", "[AgentConfiguration]\r\nName=Agent A\r\nVersion=1.0\r\nVersion=2.0\r\n"
                                   "Help=contents.htm\r\nDescription=\r\n[Other]\r\nHelpMap=x\r\n");
    // Upper case in the file extension and lower case in the key are both accepted.
    write_file(dir + "/one/B.INI", "[AgentConfiguration]\r\nnavigationfile=nav.htm\r\n");
    // This file and the next must not be listed: one does not end in .ini, the other has a second
    // dot in its name.
    write_file(dir + "/one/c.ini.bak", "[AgentConfiguration]\r\nName=old\r\n");
    write_file(dir + "/one/d.x.ini", "[AgentConfiguration]\r\nName=two dots\r\n");
    write_file(dir + "/one/notes.txt", "x");
    write_file(dir + "/data/ini/extra.ini", "[AgentConfiguration]\r\nHelpIndex=index.htm\r\n");
    KIVOStartupBlock block;
    std::memset(&block, 0, sizeof block);
    std::snprintf(block.WBEMDirectory, sizeof block.WBEMDirectory, "%s/data", dir.c_str());
    ws_.StartupBlock = &block;
    KIVOIsapiReference refs[3];
    std::memset(refs, 0, sizeof refs);
    std::strcpy(refs[0].Name, "/one");
    std::snprintf(refs[0].UrlBase, sizeof refs[0].UrlBase, "%s/one", dir.c_str());
    std::strcpy(refs[1].Name, "/");  // a one-character name is no agent
    std::snprintf(refs[1].UrlBase, sizeof refs[1].UrlBase, "%s/one", dir.c_str());
    std::strcpy(refs[2].Name, "/two");
    std::snprintf(refs[2].UrlBase, sizeof refs[2].UrlBase, "%s/two", dir.c_str());
    // The list is linked by hand in the order one, root, two, and the agents have to come out in
    // that same order with the root left out.
    refs[0].Next = &refs[1];
    refs[1].Next = &refs[2];
    ws_.ExtensionList = &refs[0];
    for (int pass = 0; pass < 2; ++pass) {  // a second build replaces the first
        SetUpAgentConfiguration(&ws_);
        auto *a = static_cast<KivoAgentConfiguration *>(ws_.AgentConfiguration);
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(a->AgentName, "/one");
        std::vector<std::string> files;
        for (KIVOIniFiles *f = a->Files; f; f = f->Next) files.push_back(f->FileName);
        // Directory order is not fixed, so the names are sorted before comparing. Upper case sorts
        // first, which puts B.INI ahead of a.ini.
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"B.INI", "a.ini"}));
        for (KIVOIniFiles *f = a->Files; f; f = f->Next) {
            if (std::strcmp(f->FileName, "a.ini") == 0) {
                EXPECT_STREQ(f->Name, "Agent A");
                EXPECT_STREQ(f->Version, "2.0");
                EXPECT_STREQ(f->HelpContents, "contents.htm");  // "Help" matches over its own length
                EXPECT_EQ(f->Description, nullptr);
                EXPECT_EQ(f->HelpMap, nullptr);
            } else {
                EXPECT_STREQ(f->NavigationFile, "nav.htm");
                EXPECT_EQ(f->Name, nullptr);
            }
        }
        ASSERT_NE(a->Next, nullptr);
        EXPECT_STREQ(a->Next->AgentName, "/two");
        // A directory without INI files still gives an agent, with an empty file list. The NonKIVO
        // entry differs and needs at least one file.
        EXPECT_EQ(a->Next->Files, nullptr);
        ASSERT_NE(a->Next->Next, nullptr);
        // The files in DATA/ini belong to no extension and are gathered under this last entry.
        EXPECT_STREQ(a->Next->Next->AgentName, "NonKIVO");
        EXPECT_EQ(std::string(a->Next->Next->Directory), dir + "/data/ini");
        ASSERT_NE(a->Next->Next->Files, nullptr);
        EXPECT_STREQ(a->Next->Next->Files->HelpIndex, "index.htm");
        EXPECT_EQ(a->Next->Next->Next, nullptr);
    }
    DeleteAgentConfiguration(&ws_);
    EXPECT_EQ(ws_.AgentConfiguration, nullptr);
    // Without INI files in DATA/ini there is no NonKIVO agent.
    std::filesystem::remove(dir + "/data/ini/extra.ini");
    SetUpAgentConfiguration(&ws_);
    auto *a = static_cast<KivoAgentConfiguration *>(ws_.AgentConfiguration);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->Next, nullptr);
    EXPECT_EQ(a->Next->Next, nullptr);
    DeleteAgentConfiguration(&ws_);
    // The references and the startup block are locals of this test, so both pointers are cleared
    // before they go out of scope.
    ws_.ExtensionList = nullptr;
    ws_.StartupBlock = nullptr;
    std::filesystem::remove_all(dir);
}
