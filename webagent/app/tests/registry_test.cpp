// The extension registry in-process: URL look-up, registration checks and
// updates, the extension file's round trip and the checks applied when it
// is loaded, status updates, script registration and the redirect prefix.
#include <fstream>

#include "extension_fixture.h"
#include "webagent/app/config_file.h"
#include "webagent/base/working_set.h"

using namespace kivo_test;
namespace fs = std::filesystem;

namespace {

// The closing entry with Size 0 belongs to its array, and the counts of 2 used below include it:
// one real entry plus the terminator.
char kEng[] = "ENG", kText[] = "Registry text", kProp[] = "Prop", kStat[] = "State", kStatText[] = "fine";
KIVOMessage g_text[2] = {{sizeof(KIVOMessage), kEng, kText}, {0, nullptr, nullptr}};
KIVOMessage g_stat_text[2] = {{sizeof(KIVOMessage), kEng, kStatText}, {0, nullptr, nullptr}};
KIVOPropertyList g_props[2] = {{sizeof(KIVOPropertyList), kProp, 2, g_text, 2, 3}, {0, nullptr, 0, nullptr, 0, 0}};
KIVOStatusList g_status[2] = {{sizeof(KIVOStatusList), kStat, 2, g_stat_text, 1, 5}, {0, nullptr, 0, nullptr, 0, 0}};

// Gives the records a non-null HttpExtensionProc. The round-trip test expects null in the loaded
// reference, because a function address means nothing in another instance.
uint32_t request_procedure(void *) { return 1; }

// The record borrows the file-level arrays, so several registrations may share them; the update
// test checks that the registry makes its own copy.
KIVOIsapiExtension with_arrays(const char *name) {
    KIVOIsapiExtension e = extension(name);
    e.DescriptionCount = 2;
    e.Description = g_text;
    e.PropertiesCount = 2;
    e.Properties = g_props;
    e.StatusCount = 2;
    e.Status = g_status;
    e.HttpExtensionProc = request_procedure;
    return e;
}

// Turns a failed look-up into "(none)", so that a mismatch prints a readable name and no null
// pointer reaches std::string.
std::string mapped(KIVOWorkingSet *ws, const char *url) {
    KIVOIsapiReference *r = VnlKivoMapUrlToExtension(ws, url);
    return r ? r->Name : "(none)";
}

}  // namespace

// A match must end at a path boundary: /a/b.htm belongs to /a, but /ab does not, although it
// starts with the same two characters. A missing leading slash and a difference in case are both
// tolerated.
TEST(KivoRegistry, UrlsMapToTheLongestPathThenTheRoot) {
    RegistryWorkingSet w;
    for (const char *name : {"/", "/a"}) {
        KIVOIsapiExtension e = extension(name);
        e.HttpExtensionProc = request_procedure;
        ASSERT_EQ(KIVORegisterIsapiExtension(w.ws, &e), 0);
    }
    struct Case { const char *url, *reference; } cases[] = {
        {"/a/b.htm", "/a"}, {"/ab", "/"}, {"/a", "/a"}, {"a", "/a"}, {"/A/x", "/a"},
    };
    for (const Case &c : cases) EXPECT_EQ(mapped(w.ws, c.url), c.reference) << c.url;
    // /ab reaches "/" only through the root match.
    KIVOIsapiReference probe;
    // FindIsapi takes a whole reference as its key, so the fields not set here are zeroed first.
    std::memset(&probe, 0, sizeof probe);
    probe.Size = sizeof probe;
    std::strcpy(probe.Name, "/ab");
    EXPECT_EQ(FindIsapi(w.ws, &probe, nullptr, 0), nullptr);
    EXPECT_EQ(w.names(), (std::vector<std::string>{"/", "/a"}));
    // Both references are this instance's and went into its extension file.
    EXPECT_STREQ(w.ws->ExtensionList->Redirect, "/Proxy/127_0_0_1/2301");
    EXPECT_STREQ(w.ws->ExtensionList->HostInetPort, "2301");
    // References without arrays take 2036 bytes apiece, so two registrations make a file of 4072
    // bytes.
    EXPECT_EQ(fs::file_size(w.ex_file(0x1234)), 2 * 2036u);
}

TEST(KivoRegistry, InvalidRecordsChangeNothing) {
    RegistryWorkingSet w;
    KIVOIsapiExtension small = extension("/x");
    // Here the Size is the one thing changed in a named record, while the next record has a proper
    // size but an empty name; both must give 2.
    small.Size = 1083;
    KIVOIsapiExtension unnamed = extension("");
    EXPECT_EQ(KIVORegisterIsapiExtension(w.ws, &small), 2);
    EXPECT_EQ(KIVORegisterIsapiExtension(w.ws, &unnamed), 2);
    EXPECT_EQ(KIVORegisterIsapiExtension(nullptr, &unnamed), 2);
    // Refusal has to come before either side effect: neither the list nor the extension file may
    // have been started.
    EXPECT_EQ(w.ws->ExtensionList, nullptr);
    EXPECT_FALSE(fs::exists(w.ex_file(0x1234)));
}

// The script path, compared without case, decides whether a registration is an update. The second
// record has another name, yet it changes the existing reference and the list still shows /one.
TEST(KivoRegistry, SameScriptUpdatesInPlaceAndKeepsItsArrays) {
    RegistryWorkingSet w;
    KIVOIsapiExtension first = with_arrays("/one");
    std::strcpy(first.Script, "/scripts/one.exe");
    // The string holds single backslashes inside and two at the end. Registration turns them into
    // forward slashes and drops the trailing ones, which gives C:/base/one.
    std::strcpy(first.UrlBase, "C:\\base\\one\\\\");
    ASSERT_EQ(KIVORegisterIsapiExtension(w.ws, &first), 0);
    KIVOIsapiReference *ref = w.ws->ExtensionList;
    ASSERT_NE(ref, nullptr);
    EXPECT_STREQ(ref->UrlBase, "C:/base/one");
    // Copied out, because the second registration works on this same reference; a pointer into it
    // would later be compared with itself.
    std::string id = ref->ExtensionId;
    EXPECT_EQ(id.rfind("testhost:", 0), 0u) << id;
    EXPECT_NE(ref->Description, g_text);  // a copy of its own
    EXPECT_STREQ(ref->Description[0].Content, "Registry text");

    // This record is made without with_arrays, so the properties and status found afterwards can
    // come only from the first registration.
    KIVOIsapiExtension second = extension("/two");
    std::strcpy(second.Script, "/SCRIPTS/ONE.EXE");
    second.Flags = 0x40;
    ASSERT_EQ(KIVORegisterIsapiExtension(w.ws, &second), 0);
    EXPECT_EQ(w.names(), (std::vector<std::string>{"/one"}));
    EXPECT_EQ(ref->ExtensionId, id);
    EXPECT_EQ(ref->Flags, 0x40u);
    EXPECT_STREQ(ref->Script, "/SCRIPTS/ONE.EXE");
    ASSERT_EQ(ref->PropertiesCount, 2u);
    EXPECT_STREQ(ref->Properties[0].Name, "Prop");
    EXPECT_STREQ(ref->Status[0].Description[0].Content, "fine");

    // A new registration gets an identity of its own.
    KIVOIsapiExtension third = extension("/three");
    ASSERT_EQ(KIVORegisterIsapiExtension(w.ws, &third), 0);
    // New references go to the end of the list, so the third one is found behind ref.
    EXPECT_NE(std::string(ref->Next->ExtensionId), id);
}

// The scheduler marks the port word while it checks the port; a
// registration meanwhile still lands in the extension file.
TEST(KivoRegistry, MarkedPortStillWritesTheExtensionFile) {
    RegistryWorkingSet w;
    // The mark is set in the same word as the port number, so while it is there the whole word no
    // longer equals the plain port.
    w.ws->Port |= KIVO_PORT_KEEP;
    KIVOIsapiExtension e = extension("/marked");
    e.HttpExtensionProc = request_procedure;
    ASSERT_EQ(KIVORegisterIsapiExtension(w.ws, &e), 0);
    std::ifstream in(w.ex_file(0x1234), std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The cast below reads a full record from the string, so a shorter file has to stop the test
    // first.
    ASSERT_GE(image.size(), sizeof(KIVOIsapiReference));
    EXPECT_STREQ(reinterpret_cast<const KIVOIsapiReference *>(image.data())->Name, "/marked");
}

// The extension file of one instance, loaded by another on the same host.
class KivoExtensionFile : public DebugFileTest {
protected:
    // Lets the writer register one extension with arrays and keeps the bytes of its file as the
    // image that the tests copy and damage.
    void SetUp() override {
        DebugFileTest::SetUp();
        KIVOIsapiExtension e = with_arrays("/loaded");
        e.HttpExtensionProc = request_procedure;
        ASSERT_EQ(KIVORegisterIsapiExtension(writer.ws, &e), 0);
        image = read_file(writer.ex_file(0x1234));
        // Anything beyond the 2036 bytes of the fixed record is array data, which the load tests
        // depend on.
        ASSERT_GT(image.size(), 2036u);
        // AlwaysLoadKIVO is a global, so it is reset here and again in TearDown; a value left by
        // one test would change what the next one loads.
        AlwaysLoadKIVO = 0;
    }
    void TearDown() override {
        AlwaysLoadKIVO = 0;
        DebugFileTest::TearDown();
    }
    // Puts the file into the reader's directory, changed by `edit`.
    std::string place(const std::function<void(std::string &)> &edit = nullptr) {
        // The edit works on a copy, so image stays as the writer produced it.
        std::string copy = image;
        if (edit) edit(copy);
        // The name carries the writer's id 0x1234, the same id that is later passed to
        // VnlKivoReloadIsapiExtension.
        std::string path = reader.ex_file(0x1234);
        write_file(path, copy);
        return path;
    }
    // The writer stays alive through the test, because its list also serves as the reference to
    // match against damaged files.
    RegistryWorkingSet writer, reader;
    std::string image;
};

TEST_F(KivoExtensionFile, RoundTripKeepsTheArraysAndPointsAtTheOtherPort) {
    // The reader needs a port other than 2301: a file offered under the reader's own port is not
    // loaded, as the "own port" case below shows.
    reader.ws->Port = 49400;
    AlwaysLoadKIVO = 1;  // nothing listens on 2301 here
    std::string path = place();
    VnlKivoReloadIsapiExtension(reader.ws, 0x1234, 2301);
    ASSERT_EQ(reader.names(), (std::vector<std::string>{"/loaded"}));
    KIVOIsapiReference *ref = reader.ws->ExtensionList;
    EXPECT_STREQ(ref->HostInetPort, "2301");
    EXPECT_STREQ(ref->Redirect, "/Proxy/127_0_0_1/2301");
    EXPECT_EQ(ref->HttpExtensionProc, nullptr);
    ASSERT_EQ(ref->DescriptionCount, 2u);
    EXPECT_STREQ(ref->Description[0].Language, "ENG");
    EXPECT_STREQ(ref->Description[0].Content, "Registry text");
    // The terminator travels with the array, so the count of 2 still means one message and its
    // closing entry.
    EXPECT_EQ(ref->Description[1].Size, 0u);
    EXPECT_STREQ(ref->Properties[0].Description[0].Content, "Registry text");
    EXPECT_EQ(ref->Properties[0].WriteAccess, 3);
    EXPECT_STREQ(ref->Status[0].Name, "State");
    EXPECT_EQ(ref->Status[0].Status, 5);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(VnlKivoMatchIsapiName(reader.ws, 0x1234, ref), 1);
}

// Another instance's reference of the same name joins the list; the
// instance's own registration stays in it and in its file.
TEST_F(KivoExtensionFile, ForeignReferenceOfTheSameNameKeepsTheOwnOne) {
    reader.ws->Port = 49400;
    // A registration with the default id would write to the 0x1234 file, the very path that
    // place() fills. The second id keeps the two files apart.
    reader.ws->ConfigurationId = 0x5678;
    KIVOIsapiExtension own = with_arrays("/loaded");
    ASSERT_EQ(KIVORegisterIsapiExtension(reader.ws, &own), 0);
    AlwaysLoadKIVO = 1;
    place();
    VnlKivoReloadIsapiExtension(reader.ws, 0x1234, 2301);
    ASSERT_EQ(reader.names(), (std::vector<std::string>{"/loaded", "/loaded"}));
    // Both names are equal, so the port at the end of Redirect tells the references apart: the own
    // one, 49400, comes first and the loaded one, 2301, behind it.
    std::vector<std::string> redirects;
    for (KIVOIsapiReference *r = reader.ws->ExtensionList; r; r = r->Next) redirects.push_back(r->Redirect);
    EXPECT_EQ(redirects, (std::vector<std::string>{"/Proxy/127_0_0_1/49400", "/Proxy/127_0_0_1/2301"}));
    std::string mine = read_file(reader.ex_file(0x5678));
    ASSERT_GE(mine.size(), sizeof(KIVOIsapiReference));
    EXPECT_STREQ(reinterpret_cast<const KIVOIsapiReference *>(mine.data())->Name, "/loaded");
}

TEST_F(KivoExtensionFile, ChecksOnLoad) {
    // Byte offsets of the count and the pointer within the record. Clearing one of them leaves a
    // pair that contradicts itself, which the loader must refuse.
    const uint32_t kDescriptionCount = 1048, kDescription = 1052;
    // Here kept says whether the file still exists after the load and loaded whether a reference
    // reached the list. They vary independently: a contradictory description is refused but its
    // file stays, while port 0 removes the file.
    struct Case {
        const char *what;
        std::function<void(std::string &)> edit;
        uint32_t port;
        int always;
        bool kept, loaded;
        const char *line;
    } cases[] = {
        {"pointer without count", [&](std::string &s) { std::memset(&s[kDescriptionCount], 0, 4); }, 2301, 1, true,
         false, "description error"},
        {"count without pointer", [&](std::string &s) { std::memset(&s[kDescription], 0, 4); }, 2301, 1, true, false,
         "description error"},
        {"another host", [](std::string &s) { std::memcpy(&s[1736], "otherhost", 10); }, 2301, 0, false, false,
         "!= 'testhost'"},
        {"another host, always load", [](std::string &s) { std::memcpy(&s[1736], "otherhost", 10); }, 2301, 1, true,
         true, nullptr},
        {"nothing listens", nullptr, 2301, 0, false, false, nullptr},
        {"own port", nullptr, 49400, 1, true, false, nullptr},
        {"port 0", nullptr, 0, 1, false, false, "port is 0"},
        {"size beyond the file", [](std::string &s) { uint32_t big = 0x100000; std::memcpy(&s[0], &big, 4); }, 2301, 1,
         false, false, "invalid"},
    };
    // The expected lines are looked up in the debug text, so the category has to be on before the
    // first load.
    Categories |= KIVO_DEBUG_ISAPI;
    for (const Case &c : cases) {
        // A new working set per case starts with an empty list and its own directory, so no result
        // carries over.
        RegistryWorkingSet r;
        r.ws->Port = 49400;
        AlwaysLoadKIVO = c.always;
        std::string copy = image;
        if (c.edit) c.edit(copy);
        write_file(r.ex_file(0x1234), copy);
        VnlKivoReloadIsapiExtension(r.ws, 0x1234, c.port);
        EXPECT_EQ(fs::exists(r.ex_file(0x1234)), c.kept) << c.what;
        EXPECT_EQ(r.ws->ExtensionList != nullptr, c.loaded) << c.what;
        if (c.line) {
            EXPECT_NE(text().find(c.line), std::string::npos) << c.what;
        }
    }
}

TEST_F(KivoExtensionFile, CutAndDamagedImagesNeverReadPastTheirEnd) {
    AlwaysLoadKIVO = 1;
    // The fixed start value makes the damage the same on each run, so a failing cut can be
    // repeated.
    uint32_t seed = 7;
    // Cuts at 1, 38, 75 and so on fall in the fixed record first and in the arrays later, and at
    // least one byte is missing each time.
    for (std::size_t cut = 1; cut < image.size(); cut += 37) {
        RegistryWorkingSet r;
        r.ws->Port = 49400;
        // Past 2040 bytes one array byte is flipped as well; the remainder keeps its index between
        // 2036 and the end of the copy.
        std::string copy = image.substr(0, cut);
        // Damage a byte of the arrays too.
        if (copy.size() > 2040) copy[2036 + (seed = seed * 1103515245 + 12345) % (copy.size() - 2036)] ^= 0x5a;
        write_file(r.ex_file(0x1234), copy);
        VnlKivoReloadIsapiExtension(r.ws, 0x1234, 2301);
        // A read past the end would show as a crash or in a memory checker; this line checks that
        // a cut file does not count as holding the writer's reference.
        EXPECT_EQ(VnlKivoMatchIsapiName(r.ws, 0x1234, writer.ws->ExtensionList), 0) << cut;
    }
}

TEST(KivoRegistry, StatusUpdateRewritesOnlyOnAChange) {
    RegistryWorkingSet w;
    KIVOIsapiExtension e = with_arrays("/status");
    ASSERT_EQ(KIVORegisterIsapiExtension(w.ws, &e), 0);
    std::string path = w.ex_file(0x1234);
    std::string before = read_file(path);
    int32_t condition = 1, status = 5;
    // These are the registered values, condition 1, status 5 and text "fine", so the result is 0.
    // The names differ in case, which does not matter.
    EXPECT_EQ(KIVOStatusUpdate(w.ws, "/STATUS", "state", 2, g_stat_text, &condition, &status), 0);
    // With the file gone, a rewrite becomes visible, because it would create the file again.
    fs::remove(path);
    EXPECT_EQ(KIVOStatusUpdate(w.ws, "/status", "State", 0, nullptr, &condition, nullptr), 0);
    EXPECT_FALSE(fs::exists(path));
    condition = 3;
    // Condition goes from 1 to 3, which counts as a change. The null status and the missing texts
    // leave those values alone.
    EXPECT_EQ(KIVOStatusUpdate(w.ws, "/status", "State", 0, nullptr, &condition, nullptr), 1);
    EXPECT_EQ(w.ws->ExtensionList->Status[0].Condition, 3);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_NE(read_file(path), before);
    char other[] = "changed";
    KIVOMessage texts[2] = {{sizeof(KIVOMessage), kEng, other}, {0, nullptr, nullptr}};
    EXPECT_EQ(KIVOStatusUpdate(w.ws, "/status", "State", 2, texts, nullptr, nullptr), 1);
    EXPECT_STREQ(w.ws->ExtensionList->Status[0].Description[0].Content, "changed");
    // An unknown status name and a null extension name both give 0, the same result as no change.
    EXPECT_EQ(KIVOStatusUpdate(w.ws, "/status", "Missing", 0, nullptr, &condition, nullptr), 0);
    EXPECT_EQ(KIVOStatusUpdate(w.ws, nullptr, "State", 0, nullptr, &condition, nullptr), 0);
}

TEST(KivoRegistry, ScriptsAreRegisteredWithinLimits) {
    RegistryWorkingSet w;
    std::strcpy(w.ws->StartupBlock->ExtensionBase, "/base");
    std::vector<std::string> scripts;
    // One script more than the limit; the last one is kept for the refusal below.
    for (int i = 0; i < KIVO_SCRIPT_LIMIT + 1; ++i) scripts.push_back("/cgi/s" + std::to_string(i) + ".exe");
    HTTPRequestPacket request;
    std::memset(&request, 0, sizeof request);
    request.WorkingSet = w.ws;
    // The packet points at this buffer, so copying a new path into it changes the request. The
    // first path climbs with ".." and must be refused.
    char script[64] = "/cgi/../etc/x.exe";
    request.ScriptName = script;
    EXPECT_EQ(VnlKivoRegisterIsapi(&request), nullptr);
    for (int i = 0; i < KIVO_SCRIPT_LIMIT; ++i) {
        std::strcpy(script, scripts[std::size_t(i)].c_str());
        KIVOIsapiReference *ref = VnlKivoRegisterIsapi(&request);
        ASSERT_NE(ref, nullptr) << i;
        // From /cgi/s0.exe the name keeps just /s0, File puts the extension base before the whole
        // path, and UrlBase joins the base and the name.
        if (i == 0) {
            EXPECT_STREQ(ref->Name, "/s0");
            EXPECT_STREQ(ref->File, "/base/cgi/s0.exe");
            EXPECT_STREQ(ref->UrlBase, "/base/s0");
        }
    }
    std::strcpy(script, scripts.back().c_str());
    EXPECT_EQ(VnlKivoRegisterIsapi(&request), nullptr);
    // A known script is still found.
    std::strcpy(script, scripts[3].c_str());
    EXPECT_NE(VnlKivoRegisterIsapi(&request), nullptr);
    // Neither the refused paths nor the repeated one added a reference.
    EXPECT_EQ(w.names().size(), std::size_t(KIVO_SCRIPT_LIMIT));
}

// The length counts up to the end of the port: 6 for /Proxy, 9 for /10_1_2_3 and 5 for /2301 make
// 20. Without a slash after the port the length is still 20, but address and port are left
// untouched.
TEST(KivoRedirect, PrefixLengthAddressAndPort) {
    struct Case {
        const char *url;
        int length;
        uint8_t address[4];
        uint16_t port;
    } cases[] = {
        {"/Proxy/10_1_2_3/2301/x.htm", 20, {10, 1, 2, 3}, 2301},
        {"/proxy/10_1_2_3/2301/x.htm", 20, {0, 0, 0, 0}, 0},
        {"/Proxy/10_1_2_3/2301", 20, {9, 9, 9, 9}, 9},
        {"/Proxy/10_1_2/2301/x", 0, {9, 9, 9, 9}, 9},
        {"/Proxy/a_1_2_3/2301/x", 0, {9, 9, 9, 9}, 9},
        {"/Proxyx", 0, {9, 9, 9, 9}, 9},
        {"/Other/10_1_2_3/2301/x", 0, {9, 9, 9, 9}, 9},
    };
    for (const Case &c : cases) {
        // The value 9 differs from both a parsed and a zeroed result, so the cases can tell
        // untouched outputs from cleared ones.
        uint8_t address[4] = {9, 9, 9, 9};
        uint16_t port = 9;
        EXPECT_EQ(VnlKivoSkipRedirect(c.url, address, &port), c.length) << c.url;
        EXPECT_EQ(std::memcmp(address, c.address, 4), 0) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
    }
    // The text is changed in place, which needs a writable array and not a literal.
    char text[] = "a.b.c";
    VnlKivoStringCharSubstitution(text, '.', '_');
    EXPECT_STREQ(text, "a_b_c");
}
