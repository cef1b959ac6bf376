// The system tags in-process: the script objects, the handler contract
// (describe mode, null callback, change-time results), the value and option
// tags, the script-string escaping and the root URL of a link.
#include <arpa/inet.h>
#include <cstdarg>
#include <filesystem>
#include <netdb.h>

#include "extension_fixture.h"
#include "webagent/app/ini.h"
#include "webagent/app/management.h"
#include "webagent/app/page.h"
#include "webagent/app/system_tags.h"
#include "webagent/base/pool_string.h"
#include "webagent/server/discovery.h"

using namespace kivo_test;

namespace {

// The callback appends to this string and does not clear it, so a test empties it before a run
// whose output it compares.
std::string captured;
// Has the printf-like form the handlers expect of their callback and collects what they write. The
// first argument is ignored.
int capture(void *, const char *format, ...) {
    char buffer[8192];
    va_list args;
    va_start(args, format);
    // Text beyond 8191 characters is cut in the buffer, while n still reports the full length.
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    captured += buffer;
    return n;
}

// Walks the table up to the row with a null name and compares with exact case. TagSetup::call uses
// the result unchecked, so a tag given there must be in the table.
KivoTagHandler handler(const char *name) {
    for (KIVOHtmlTags *row = SystemFormTags; row->Name; ++row)
        if (std::strcmp(row->Name, name) == 0) return row->Handler;
    return nullptr;
}

// Builds a request for an extension /ext whose directory lies in the working set's data directory.
// Tests run a tag through the page processor with expand, or call its handler directly with call.
struct TagSetup {
    TagSetup() : request(w.ws) {
        base = w.data + "/ext";
        std::filesystem::create_directories(base);
        std::filesystem::create_directories(w.data + "/cache");
        VnlKivoCopyString(&w.ws->ClientCache, (w.data + "/cache").c_str(), &w.ws->PoolRoot, &w.ws->PoolGroup,
                          "test", __LINE__);
        std::memset(&ref, 0, sizeof ref);
        ref.Size = sizeof ref;
        std::strcpy(ref.Name, "/ext");
        std::snprintf(ref.UrlBase, sizeof ref.UrlBase, "%s", base.c_str());
        std::strcpy(ref.HostInetPort, "2301");
        // Linked in at the head, so /ext is entry 0 in the generated script arrays. The node is a
        // member of this struct and not pool memory, so the destructor must take it out again.
        ref.Next = w.ws->ExtensionList;
        w.ws->ExtensionList = &ref;
        request.packet.Extension = &ref;
        // The block points at the two arrays below, so set_query takes effect without touching the
        // block again.
        request.block.Method = method;
        request.block.QueryString = query;
        // These numbers give the "3.92.0" that the version tag is expected to show; FinalRelease
        // set to 1 keeps the pre-release suffix away.
        w.ws->MajorVersion = 3;
        w.ws->MinorVersion = 92;
        w.ws->BuildVersion = 0;
        w.ws->FinalRelease = 1;
    }
    // The request is ended while its extension and working set still exist. The list then drops
    // ref, which assumes that nothing was put in front of it.
    ~TagSetup() {
        KivoEndPageRequest(&request.packet);
        w.ws->ExtensionList = ref.Next;
    }
    void set_query(const char *text) { std::snprintf(query, sizeof query, "%s", text); }
    // Writes the page as a form, has it processed into a second file and returns that file's
    // content.
    std::string expand(const std::string &page) {
        // The counter outlives the single object, so no two pages of a run share a file name.
        static int serial = 0;
        std::string in = base + "/p" + std::to_string(++serial) + ".frm";
        std::string out = w.data + "/out" + std::to_string(serial) + ".txt";
        write_file(in, page);
        HTTPRequestPacket *r = &request.packet;
        // The output file is opened inside section 7 and the section is left again before the page
        // is processed.
        OSCriticalSection(7, "test", __LINE__);
        ExtendedFile *f = OpenExtendedFile(r, out.c_str(), "wb");
        OSEndCriticalSection(7, "test", __LINE__);
        uint32_t changes = 0;
        VnlKivoProcessHtmlForm(&request.block, HSE_REQ_SEND_AS_FORM, 0, in.c_str(), nullptr, f, &changes, 0);
        // Has to come before the read, since output still held in a buffer would be missing from
        // the file.
        VnlKivoCloseExtendedFile(&f);
        return read_file(out);
    }
    // Skips the page processor. A time of 0xFFFFFFFF asks for the describing text that the tag
    // table shows; for tags that track changes, other values are compared with the change time.
    std::string call(const char *tag, uint32_t time, uint32_t *result = nullptr) {
        captured.clear();
        uint32_t r = handler(tag)(&request.block, capture, time);
        if (result) *result = r;
        return captured;
    }
    // Must stay declared before request: members are built in this order, and the request is
    // constructed from w.ws.
    RegistryWorkingSet w;
    SocketRequest request;
    KIVOIsapiReference ref;
    std::string base;
    char method[8] = "GET";
    char query[256] = "";
};

// Two host addresses, 10.1.2.3 and 10.4.5.6, with management-server lists.
struct TwoAdapters {
    explicit TwoAdapters(KIVOWorkingSet *ws) : ws_(ws) {
        // Address bytes are in network order, as a hostent holds them, so they read 10, 1, 2, 3
        // from left to right.
        std::memcpy(a0, "\x0a\x01\x02\x03", 4);
        std::memcpy(a1, "\x0a\x04\x05\x06", 4);
        entity.h_name = const_cast<char *>("testhost");
        entity.h_aliases = aliases;
        entity.h_addrtype = AF_INET;
        entity.h_length = 4;
        entity.h_addr_list = list;
        // The working set receives bare pointers into this object, so the object must live as long
        // as tags may read them.
        ws->HostEntity = &entity;
        ws->AddressCount = 2;
        ws->ManagementServers = servers;
        ws->DiscoveryGroup = groups;
    }
    // The object is declared after TagSetup and so goes first; clearing the pointers keeps the
    // rest of the teardown from following them. DeviceTables is included because a test sets it to
    // a local array.
    ~TwoAdapters() {
        ws_->HostEntity = nullptr;
        ws_->AddressCount = 0;
        ws_->ManagementServers = nullptr;
        ws_->DiscoveryGroup = nullptr;
        ws_->DeviceTables = nullptr;
    }
    KIVOWorkingSet *ws_;
    char a0[4], a1[4];
    // A null entry ends the address list, as the hostent layout requires.
    char *list[3] = {a0, a1, nullptr};
    char *aliases[1] = {nullptr};
    hostent entity{};
    // One list head per address, both empty at the start; the groups below are indexed the same
    // way, 7 for the first address and 9 for the second.
    void *servers[2] = {nullptr, nullptr};
    uint32_t groups[2] = {7, 9};
};

uint32_t word(const char *bytes) {
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

}  // namespace

TEST(KivoSystemTags, TableOrder) {
    const char *expected[] = {
        "ObjectIsapiECB", "ObjectHTTPRequest", "ObjectWorkingSet", "ObjectIsapiExtension", "ObjectDiscoveryData",
        "ObjectManagementServers", "ObjectConnectionData", "ObjectIsapiProperties", "ObjectKIVDProperties",
        "ObjectIsapiStatus", "ObjectIpAddresses", "VariablesProxyConfiguration", "StringUserCookie",
        "StringSessionKey", "StringResponseCookie", "StringSystemName", "StringIsapiAlias", "StringQueryString",
        "StringUserAccountName", "StringUserAccountGroup", "StringRedirectUrl", "StringRedirectQueryString",
        "StringChecked", "StringUserExpirationDays", "StringDiscoveryInterval", "StringWorkingSet",
        "StringIsapiECB", "StringHttpRequest", "StringLocalAccess", "StringCheckSecurity",
        "StringReleaseFreeMemoryMinutes", "FunctionAddHeader", "FunctionContentType", "DebugFormAvailable",
        "DebugFileInformation", "DebugPoolInformation", "DebugMemoryHexDump", "DebugCategoriesForm",
        "DebugAppletConsole", "DebugActiveRequests", "DebugMemoryObject", "DebugSearchPaths", "DebugHoldRequests",
        "TableDisplayTags", "ObjectNavigationTag"};
    // The bound is checked before expected[i] is read, so a longer table stops the test; the
    // comparison after the loop catches a shorter one.
    std::size_t i = 0;
    for (KIVOHtmlTags *row = SystemFormTags; row->Name; ++row, ++i) {
        ASSERT_LT(i, std::size(expected));
        EXPECT_STREQ(row->Name, expected[i]);
        EXPECT_NE(row->Handler, nullptr) << row->Name;
    }
    EXPECT_EQ(i, std::size(expected));
}

TEST(KivoSystemTags, WorkingSetObject) {
    TagSetup s;
    std::string page = s.expand("<!.ObjectWorkingSet>");
    // A search from the end that is limited to position 0 is a test for the prefix, so nothing may
    // come before the constructor.
    EXPECT_EQ(page.rfind("function ObjectWorkingSet()\r\n{\r\nthis.Size = 916;\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("this.SystemName = \"testhost\";\r\n"), std::string::npos);
    EXPECT_NE(page.find("this.HostNetIp = \"127.0.0.1\";\r\n"), std::string::npos);
    EXPECT_NE(page.find("this.Port = 2301;\r\n"), std::string::npos);
    EXPECT_NE(page.find("}\r\nWorkingSet = new ObjectWorkingSet();\r\n"), std::string::npos);
    // The describing text lists the same members as bare names, from Size to Error, and must hold
    // no assignment.
    std::string described = s.call("ObjectWorkingSet", 0xFFFFFFFF);
    EXPECT_EQ(described.rfind("</pre> Creates a JavaScript object called <b>WorkingSet</b>, with the following "
                              "parameters;\r\n<ul>\r\n<li>Size\r\n<li>Name\r\n", 0), 0u) << described;
    EXPECT_NE(described.find("<li>Error\r\n</ul><pre>"), std::string::npos);
    EXPECT_EQ(described.find("this."), std::string::npos);
}

TEST(KivoSystemTags, ExtensionStatusAndDescriptions) {
    TagSetup s;
    const std::string ctor =
        "function ObjectIsapiStatus(\r\nName,\r\nDescription,\r\nCondition,\r\nStatus)\r\n{\r\nthis.Name = Name;\r\n"
        "this.Description = Description;\r\nthis.Condition = Condition;\r\nthis.Status = Status;\r\n}\r\n"
        "IsapiStatus = new Array();\r\nvar IsapiStatusCount = 0;\r\n";
    // Without status entries the output ends after the empty array; even the line that sets the
    // final count is absent.
    EXPECT_EQ(s.expand("<!.ObjectIsapiStatus>"), ctor);

    KIVOMessage jpn[] = {{12, const_cast<char *>("JPN"), const_cast<char *>("nihongo")}, {0, nullptr, nullptr}};
    // The wanted text is the English one, found although it comes second and its code is in lower
    // case. Its quotes must come out as \x22, or they would end the script string.
    KIVOMessage eng[] = {{12, const_cast<char *>("jpn"), const_cast<char *>("x")},
                         {12, const_cast<char *>("eng"), const_cast<char *>("Sample \"ok\"")},
                         {0, nullptr, nullptr}};
    // The status of -2 checks that the number is printed as signed.
    KIVOStatusList status[] = {{24, const_cast<char *>("SampleStatus"), 2, eng, 1, -2}, {0, nullptr, 0, nullptr, 0, 0}};
    s.ref.Status = status;
    s.ref.StatusCount = 1;
    s.ref.Description = jpn;
    s.ref.DescriptionCount = 1;
    std::string page = s.expand("<!.ObjectIsapiStatus>");
    EXPECT_EQ(page, ctor + "IsapiStatus[0] = new ObjectIsapiStatus(\"SampleStatus\",\r\n\"Sample \\x22ok\\x22\",\r\n"
                           "1,\r\n-2);\r\nIsapiStatusCount = 1;\r\n");

    std::string ext = s.expand("<!.ObjectIsapiExtension>");
    EXPECT_NE(ext.find("IsapiExtension[0] = new ObjectIsapiExtension(2036,\r\n\"\",\r\n\"/ext\",\r\n"),
              std::string::npos) << ext;
    EXPECT_NE(ext.find("\r\n0,\r\n\"\",\r\n\"\",\r\n\"\");\r\n"), std::string::npos) << "JPN only: empty Description";
    EXPECT_NE(ext.find("IsapiExtensionCount = "), std::string::npos);
    std::string described = s.call("ObjectIsapiExtension", 0xFFFFFFFF);
    EXPECT_EQ(described.find("IsapiExtension[0]"), std::string::npos);
    // A description stops after the empty array: it documents the constructor and must not list
    // the extensions that are registered.
    const std::string tail = "IsapiExtension = new Array();\r\nvar IsapiExtensionCount = 0;\r\n";
    ASSERT_GE(described.size(), tail.size());
    EXPECT_EQ(described.substr(described.size() - tail.size()), tail);
    EXPECT_EQ(described.rfind("function ObjectIsapiExtension(\r\nSize,\r\n", 0), 0u);
}

TEST(KivoSystemTags, ChangeTimeResults) {
    TagSetup s;
    // The two slots differ so that the cases show which one a tag looks at: ObjectWorkingSet turns
    // at 100, the extension tags at 5.
    s.w.ws->ChangeTime[0] = 100;
    s.w.ws->ChangeTime[1] = 5;
    struct Case {
        const char *tag;
        uint32_t time, result;
    } cases[] = {
        {"ObjectIsapiStatus", 4, 1},          {"ObjectIsapiStatus", 5, 0},
        {"ObjectIsapiStatus", 0x80000000u, 1}, {"ObjectIsapiExtension", 6, 0},
        {"VariablesProxyConfiguration", 4, 1}, {"ObjectWorkingSet", 99, 1},
        {"ObjectWorkingSet", 100, 0},          {"ObjectDiscoveryData", 1000, 1},
        {"ObjectManagementServers", 1000, 1},  {"StringSystemName", 1000, 1},
        {"DebugAppletConsole", 4, 1},          {"DebugAppletConsole", 5, 0},
    };
    // A result of 1 means changed after the given time: 5 against 4 gives 1, 5 against 5 gives 0.
    // For 0x80000000 the expected 1 fits a signed comparison, as an unsigned one would give 0.
    // Some tags report a change even at 1000, later than both slots.
    for (const Case &c : cases) {
        // Starts at 7, which no handler here returns, so a result that was not stored would be
        // noticed.
        uint32_t result = 7;
        s.call(c.tag, c.time, &result);
        EXPECT_EQ(result, c.result) << c.tag << " " << c.time;
        captured.clear();
        // A null callback asks for the result alone: it must equal the one with output, and
        // nothing may be written.
        EXPECT_EQ(handler(c.tag)(&s.request.block, nullptr, c.time), c.result) << c.tag << " without callback";
        EXPECT_EQ(captured, "");
    }
}

TEST(KivoSystemTags, ManagementServersAndDevices) {
    TagSetup s;
    TwoAdapters adapters(s.w.ws);
    std::string page = s.expand("<!.ObjectManagementServers>");
    // An address without a server still gets a row: its index, the address as a signed number, its
    // group 7, and then empty or zero fields with a dashed date.
    std::string empty0 = "ManagementServers[0] = new ObjectManagementServers(0,\r\n" +
                         std::to_string(int32_t(word("\x0a\x01\x02\x03"))) +
                         ",\r\n7,\r\n\"\",\r\n0,\r\n0,\r\n\"\",\r\n\"--/--/---- --:--\",\r\n0,\r\n\"\",\r\n2);\r\n";
    EXPECT_NE(page.find(empty0), std::string::npos) << page;
    EXPECT_NE(page.find("ManagementServers[1] = new ObjectManagementServers(1,\r\n"), std::string::npos);
    EXPECT_NE(page.find("ManagementServersCount = 2;\r\n"), std::string::npos);

    // The second argument selects the address by index, here 10.4.5.6. The name carries a quote
    // and a closing tag to test the escaping.
    ASSERT_EQ(VnlKivoAddManagementServer(s.w.ws, 1, "a\"b</script>", word("\x0a\x04\x05\x09"), 280, 0), 1);
    page = s.expand("<!.ObjectManagementServers>");
    EXPECT_NE(page.find("\"a\\x22b\\x3C/script\\x3E\""), std::string::npos) << page;
    // A raw closing tag would end the script block in a browser, even inside a quoted string.
    EXPECT_EQ(page.find("</script>"), std::string::npos);
    EXPECT_NE(page.find(",\r\n280,\r\n\"/ActiveDiscovery\",\r\n"), std::string::npos);
    EXPECT_NE(page.find(",\r\n\"pending\",\r\n2);\r\n"), std::string::npos);

    std::vector<KivoDeviceEntry> table(256);
    std::memset(table.data(), 0, 256 * sizeof(KivoDeviceEntry));
    KivoDiscoveryDatagram d{};
    d.Type = KIVO_DISCOVERY_FULL | KIVO_DISCOVERY_NEVER_MASTER;
    d.Interval = 60;
    // The field is filled to its end, so the tag must stop at 64 characters by the field width and
    // not search for a terminator.
    std::memset(d.Name, 'n', sizeof d.Name);  // 64 bytes, no NUL
    std::strcpy(d.Id, "dev<1>");
    // The entry holds the datagram as raw bytes, so the whole structure is copied in.
    std::memcpy(table[9].Datagram, &d, sizeof d);
    table[9].Threshold = -1;
    table[9].State = KIVO_DEVICE_ONLINE;
    // The second address has no table; it must be passed over, which leaves a count of 1.
    KivoDeviceEntry *tables[2] = {table.data(), nullptr};
    s.w.ws->DeviceTables = tables;
    page = s.expand("<!.ObjectDiscoveryData>");
    std::string expected = "DiscoveryData[0] = new ObjectDiscoveryData(" +
                           std::to_string(int32_t(word("\x0a\x01\x02\x09"))) + ",\r\n" +
                           std::to_string(int32_t(d.Type)) + ",\r\n\"" + std::string(64, 'n') +
                           "\",\r\n\"dev\\x3C1\\x3E\",\r\n60,\r\n\"--/--/---- --:--\",\r\n\"--:--\",\r\n\"--:--\",\r\n"
                           "-1,\r\n1,\r\n2,\r\n2);\r\nDiscoveryDataCount = 1;\r\n";
    EXPECT_NE(page.find(expected), std::string::npos) << page;
}

TEST(KivoSystemTags, ProxyConfigurationVariable) {
    TagSetup s;
    EXPECT_EQ(s.expand("<!.VariablesProxyConfiguration>"), "var ProxyConfigurationLoginRequired = \"no\";\r\n");
    // The same bit makes the AnonymousAccess option below lose its "checked": login required and
    // anonymous access are two views of one flag.
    s.w.ws->Flags |= 0x10;
    EXPECT_EQ(s.expand("<!.VariablesProxyConfiguration>"), "var ProxyConfigurationLoginRequired = \"yes\";\r\n");
}

TEST(KivoSystemTags, HttpRequestObjectHidesCredentials) {
    TagSetup s;
    char buffer[] = "GET / HTTP/1.0\r\nAuthorization: Basic b3A6c2VjcmV0\r\nHost: x\r\n\r\n";
    char credentials[] = "op:secret";
    s.request.packet.ReceiveBuffer = buffer;
    // The terminating zero of the literal is not part of the received bytes.
    s.request.packet.BytesReceived = sizeof buffer - 1;
    s.request.packet.Credentials = credentials;
    std::string page = s.expand("<!.ObjectHTTPRequest>");
    EXPECT_NE(page.find("this.Credentials = \"\";\r\n"), std::string::npos) << page;
    // The header value must be gone from the displayed receive buffer as well as from the
    // credentials field, while the harmless Host header stays readable.
    EXPECT_EQ(page.find("b3A6c2VjcmV0"), std::string::npos);
    EXPECT_EQ(page.find("secret"), std::string::npos);
    EXPECT_NE(page.find("Host: x"), std::string::npos);
    // The locals end before s does, and its destructor still ends the request, so the packet must
    // not keep pointers to them.
    s.request.packet.ReceiveBuffer = nullptr;
    s.request.packet.Credentials = nullptr;
}

TEST(KivoSystemTags, ValueAndOptionTags) {
    TagSetup s;
    struct Case {
        uint32_t flags;
        const char *page, *expected;
    } cases[] = {
        {0, "<!.StringChecked=AnonymousAccess>", "checked"},
        {0x10, "<!.StringChecked=AnonymousAccess>", ""},
        {0x100, "<!.StringChecked=requestlogging>", "checked"},
        {0, "<!.StringChecked=RequestLogging>", ""},
        {0, "<!.StringChecked=RequestLog>", ""},
        {0, "<!.StringChecked=ClientProxySet>", ""},
        {0, "<!.StringCheckSecurity>", ""},
        {0, "<!.StringCheckSecurity=NoSuchProperty>", "NoPropertyFound"},
        {0, "<!.StringWorkingSet=HTTPServerVersion>", "3.92.0"},
        {0, "<!.StringWorkingSet=WBEMPort>", "2301"},
        {0, "<!.StringWorkingSet=Nothing>", ""},
        {0, "<!.StringHttpRequest=StatusCode>", "200"},
        {0, "<!.StringSystemName>", "testhost"},
    };
    for (const Case &c : cases) {
        // Assigned and not combined, so a flag from one case does not reach the next. Bit 0x10
        // clears AnonymousAccess and bit 0x100 sets RequestLogging; option names ignore case but
        // must be complete, as RequestLog shows.
        s.w.ws->Flags = c.flags;
        EXPECT_EQ(s.expand(c.page), c.expected) << c.page;
    }
    s.w.ws->Flags = 0;
    // Without a value after the equals sign these tags write their help text, including the list
    // of names they accept.
    EXPECT_NE(s.expand("<!.StringChecked>").find("Returns whether the internal flag specified"), std::string::npos);
    EXPECT_NE(s.expand("<!.StringWorkingSet>").find("<li>DefaultLanguage\r\n</ul>\r\n<pre>"), std::string::npos);
    EXPECT_NE(s.expand("<!.StringHttpRequest>").find("<li>StatusPhrase\r\n<li>Response\r\n</ul>\r\n<pre>"),
              std::string::npos);
    s.w.ws->FinalRelease = 0;
    EXPECT_EQ(s.expand("<!.StringWorkingSet=HTTPServerVersion>"), "3.92.0 (Pre-Release)");
    // A status code is padded to three places, so 4 comes out with two blanks before it.
    s.request.packet.Status = 4;
    EXPECT_EQ(s.expand("<!.StringHttpRequest=StatusCode>"), "  4");
}

TEST(KivoSystemTags, DateTexts) {
    char b[32];
    // Zero stands for no time and gives dashes in the same layout as a real date.
    EXPECT_STREQ(UpdateDateTime(0, b, sizeof b), "--/--/---- --:--");
    EXPECT_STREQ(DiscoveryTime(0, b, sizeof b), "--:--");
    // 1970 has 365 days, so that many days lead to 01/01/1971; the remaining 46800 and 420 seconds
    // are 13 hours and 7 minutes.
    EXPECT_STREQ(UpdateDateTime(86400 * 365 + 3600 * 13 + 60 * 7, b, sizeof b), "01/01/1971 13:07");
    EXPECT_STREQ(DiscoveryTime(3600 * 13 + 60 * 7, b, sizeof b), "13:07");
    // Six bytes hold five characters and the terminator, so the text is cut to fit.
    EXPECT_STREQ(UpdateDateTime(0, b, 6), "--/--");
    EXPECT_STREQ(GetServerEvent("a=1;server=pending;b=2", b, 20), "pending");
    EXPECT_STREQ(GetServerEvent("SERVER=registered", b, 20), "registered");
    // The value has 20 letters and would need 21 bytes. One that does not fit gives an empty text
    // and not a shortened one, which could be taken for another state.
    EXPECT_STREQ(GetServerEvent("server=abcdefghijklmnopqrst", b, 20), "");
    EXPECT_STREQ(GetServerEvent(nullptr, b, 20), "");
    EXPECT_STREQ(GetServerEvent("none", b, 20), "");
}

// Characters that could end a script string or start markup become \x and two hex digits, as do
// control characters and 0x7F. Bytes from 0x80 up pass unchanged, so UTF-8 text stays whole.
TEST(KivoSystemTags, ScriptEscape) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"plain text 1.2", "plain text 1.2"},
        {"a\"b</script>", "a\\x22b\\x3C/script\\x3E"},
        {"back\\slash 'q' &amp;", "back\\x5Cslash \\x27q\\x27 \\x26amp;"},
        {"cr\rlf\n\x01\x7f", "cr\\x0Dlf\\x0A\\x01\\x7F"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const Case &c : cases) EXPECT_EQ(KivoScriptEscape(c.in), c.out) << c.in;
    // The length argument bounds the read, which fixed-width fields without a terminator need.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(KivoScriptEscape(unterminated, 4), "abcd");
}

TEST(KivoSystemTags, FindUrl) {
    struct Case {
        const char *text, *out;
    } cases[] = {
        {"<a href='/Sample/Index.htm'>x</a>", "ROOTUrl=/Sample/Index.htm\r\n"},
        {"<A HREF=\"/q r\">", "ROOTUrl=/q r\r\n"},
        {"<a href=/Un/Quoted target=x>", "ROOTUrl=/Un/Quoted\r\n"},
        {"<a href=   /Spaced>", "ROOTUrl=/Spaced\r\n"},
        {"<a href = '/x'>", ""},
        {"no link here", ""},
        {"<a href=/end", "ROOTUrl=/end\r\n"},
    };
    // A quoted address runs to the closing quote, blanks included; an unquoted one ends at a
    // blank, at the bracket or at the end of the text. Blanks after the equals sign are skipped,
    // but one before it means no match.
    for (const Case &c : cases) {
        // The function takes the text a second time through a non-const pointer, so each case gets
        // a fresh writable copy.
        std::string copy = c.text;
        char out[512] = {};
        VnlKivoFindUrl(c.text, copy.data(), out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.text;
    }
    char out[512] = {};
    VnlKivoFindUrl(nullptr, nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");
    std::string longer = "<a href='/" + std::string(2000, 'L') + "'>";
    std::string copy = longer;
    char small[512];
    std::memset(small, 0, sizeof small);
    VnlKivoFindUrl(longer.c_str(), copy.data(), small, sizeof small);
    std::string got = small;
    // The buffer of 512 leaves 511 characters: 8 for "ROOTUrl=", 501 of the address and 2 for the
    // line end. The address is shortened so that the line end still fits.
    EXPECT_EQ(got.size(), 511u);
    EXPECT_EQ(got.substr(0, 9), "ROOTUrl=/");
    EXPECT_EQ(got.substr(got.size() - 2), "\r\n");
}

TEST(KivoSystemTags, MoreValueTags) {
    TagSetup s;
    // The query holds characters with a meaning in HTML; the tag must write them as entities,
    // since the text lands in a page.
    s.set_query("a=1&b=<2>");
    uint32_t interval = 45;
    struct Case {
        std::string page, expected;
    } cases[] = {
        {"<!.StringQueryString>", "a=1&amp;b=&lt;2&gt;"},
        {"<!.StringIsapiAlias>", "/ext"},
        {"<!.StringDiscoveryInterval>", ""},
        {"<!.StringUserExpirationDays>", std::to_string(VnlKivoUserExpirationDays)},
        {"<!.StringReleaseFreeMemoryMinutes>", std::to_string(VnlKivoReleaseFreeMemoryMinutes)},
        {"<!.FunctionAddHeader=X-Test: yes>", ""},
        {"<!.FunctionContentType=text/plain>", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(s.expand(c.page), c.expected) << c.page;
    // The working set keeps a pointer to the interval. While it was null in the loop above the tag
    // wrote nothing; now it prints the number behind it.
    s.w.ws->DiscoveryInterval = &interval;
    EXPECT_EQ(s.expand("<!.StringDiscoveryInterval>"), "45");
    // Cleared because the local variable ends before the working set does.
    s.w.ws->DiscoveryInterval = nullptr;
    // The function tags write nothing into the page; their effect is on the response. This and the
    // header below were set by the last two cases of the loop.
    EXPECT_STREQ(s.request.packet.ResponseContentType, "text/plain");
    auto *h = static_cast<HTTPHeaderSymbols *>(s.request.packet.ResponseHeaders);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->Name, "X-Test");
    EXPECT_EQ(s.call("StringQueryString", 0xFFFFFFFF), "</pre> Returns the query string of the request.<pre>");
    EXPECT_NE(s.call("FunctionContentType", 0xFFFFFFFF).find("modify the mime type"), std::string::npos);
}

TEST(KivoSystemTags, AddressesAndProperties) {
    TagSetup s;
    TwoAdapters adapters(s.w.ws);
    // Here the addresses appear as dotted text, unlike the signed numbers in the server and device
    // rows.
    EXPECT_EQ(s.expand("<!.ObjectIpAddresses>"),
              "function ObjectIpAddresses(\r\nAddress)\r\n{\r\nthis.Address = Address;\r\n}\r\n"
              "NetworkIpAddresses = new Array();\r\nvar NetworkIpAddressCount = 0;\r\n"
              "NetworkIpAddresses[0] = new ObjectIpAddresses(\"10.1.2.3\");\r\n"
              "NetworkIpAddresses[1] = new ObjectIpAddresses(\"10.4.5.6\");\r\nNetworkIpAddressCount = 2;\r\n");
    KIVOMessage eng[] = {{12, const_cast<char *>("ENG"), const_cast<char *>("Debug pages")}, {0, nullptr, nullptr}};
    KIVOPropertyList props[] = {{24, const_cast<char *>("Debug"), 1, eng, 3, 4}, {0, nullptr, 0, nullptr, 0, 0}};
    s.ref.Properties = props;
    s.ref.PropertiesCount = 1;
    std::string page = s.expand("<!.ObjectIsapiProperties>");
    // A row joins the extension's name and port with the property's own name, English description
    // and access value, so a script can tell the owners apart.
    EXPECT_NE(page.find("IsapiProperties[0] = new ObjectIsapiProperties(\"/ext\",\r\n\"2301\",\r\n\"Debug\",\r\n"
                        "\"Debug pages\",\r\n3,\r\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("IsapiPropertiesCount = 1;\r\n"), std::string::npos);
    EXPECT_NE(s.expand("<!.ObjectKIVDProperties>").find("IsapiPropertiesCount = "), std::string::npos);
    s.ref.Properties = nullptr;
    s.ref.PropertiesCount = 0;
}

TEST(KivoSystemTags, IsapiEcbValues) {
    TagSetup s;
    uint8_t body[20];
    for (int i = 0; i < 20; ++i) body[i] = uint8_t('A' + i);
    // A line feed in place of the D checks that the dump shows unprintable bytes as a dot.
    body[3] = 0x0A;
    s.request.block.Data = body;
    s.request.block.AvailableBytes = 20;
    s.request.block.TotalBytes = 20;
    // Value names ignore case but must be complete: cbavailable works, cbAvail gives nothing.
    EXPECT_EQ(s.expand("<!.StringIsapiECB=cbavailable>"), "20");
    EXPECT_EQ(s.expand("<!.StringIsapiECB=cbAvail>"), "");
    EXPECT_EQ(s.expand("<!.StringIsapiECB=lpszMethod>"), "GET");
    EXPECT_NE(s.expand("<!.StringIsapiECB>").find("<li>lpbData\r\n</ul>\r\n<pre>"), std::string::npos);
    std::string dump = s.expand("<!.StringIsapiECB=lpbData>");
    char first[128], second[128];
    // Sixteen bytes at three characters fill the 48 columns. The short second row is padded to the
    // same width, so the text column stays aligned. The address shows just its low 32 bits.
    std::snprintf(first, sizeof first, "%08X: %-48s- %-16s\r\n", unsigned(reinterpret_cast<uintptr_t>(body)),
                  "41 42 43 0A 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 ", "ABC.EFGHIJKLMNOP");
    std::snprintf(second, sizeof second, "%08X: %-48s- %-16s\r\n", unsigned(reinterpret_cast<uintptr_t>(body + 16)),
                  "51 52 53 54 ", "QRST");
    EXPECT_EQ(dump, std::string("lpbData (20 cbAvailable bytes)\r\n") + first + second);
    // The body is a local array that ends before s, so the block lets go of it first.
    s.request.block.Data = nullptr;
    s.request.block.AvailableBytes = 0;
}

TEST(KivoSystemTags, MemoryHexDumpReadsOnlyUsedBlocks) {
    TagSetup s;
    // Collects the output of one dump; the parameters are given directly and not through the
    // request's query string.
    auto dump = [&](const std::string &params) {
        captured.clear();
        MemoryHexDump(&s.request.block, capture, params.c_str());
        return captured;
    };
    // Without an address the dump starts at 0 and shows FF for the four bytes, since nothing there
    // may be read.
    EXPECT_EQ(dump("Size=4"), "Display <b>4</b> bytes starting at <b>0000000000000000</b>\r\n"
                              "0000000000000000: FF FF FF FF                                     - ....            \r\n");
    EXPECT_EQ(dump(""), "Display <b>0</b> bytes starting at <b>0000000000000000</b>\r\n");
    // Parameter names are matched with exact case, so this counts as no size at all.
    EXPECT_EQ(dump("size=4"), "Display <b>0</b> bytes starting at <b>0000000000000000</b>\r\n");
    auto *block = static_cast<char *>(
        VnlKivoCallocMemory(&s.w.ws->PoolRoot, &s.w.ws->PoolGroup, 1, 40, "test", __LINE__));
    std::strcpy(block, "pool text");
    char address[40];
    std::snprintf(address, sizeof address, "%p", static_cast<void *>(block));
    // Nine is the length of the text without its terminator, well inside the block of 40 bytes.
    std::string got = dump(std::string("Address=") + address + "&Size=9");
    EXPECT_NE(got.find("70 6F 6F 6C 20 74 65 78 74 "), std::string::npos) << got;
    EXPECT_NE(got.find("- pool text"), std::string::npos) << got;
    // Outside every used block: the header alone.
    int local = 5;
    std::snprintf(address, sizeof address, "%p", static_cast<void *>(&local));
    got = dump(std::string("Address=") + address + "&Size=4");
    // The first line end is also the last one, so just the header was written.
    EXPECT_EQ(got.find("\r\n"), got.size() - 2) << got;
    std::snprintf(address, sizeof address, "%p", static_cast<void *>(block));
    // The start lies in a used block but the range runs past its end; the dump is refused as a
    // whole and not cut at the border.
    got = dump(std::string("Address=") + address + "&Size=100000");
    EXPECT_EQ(got.find("\r\n"), got.size() - 2) << "beyond the block";
    EXPECT_EQ(dump("Address=0x10&Size=16").find("\r\n0"), std::string::npos);
    VnlKivoFreeMemory(block, "test", __LINE__);
    // The pointer is used here merely as a number. The address that could be shown before must be
    // refused now that its block is free.
    std::snprintf(address, sizeof address, "%p", static_cast<void *>(block));
    got = dump(std::string("Address=") + address + "&Size=4");
    EXPECT_EQ(got.find("\r\n"), got.size() - 2) << "a freed block";
}

TEST(KivoSystemTags, HeldRequestsAndRequestFreeHold) {
    TagSetup s;
    HTTPRequestPacket *r = &s.request.packet;
    // Adding gives 0 also for the repeated address, which differs in case and makes no second
    // entry. New entries go to the head, so /b.htm comes before /a.htm.
    EXPECT_EQ(AddHoldRequest(r, "/a.htm"), 0);
    EXPECT_EQ(AddHoldRequest(r, "/A.HTM"), 0);
    EXPECT_EQ(AddHoldRequest(r, "/b.htm"), 0);
    std::vector<std::string> urls;
    for (KivoHeldRequest *h = s.w.ws->HeldRequests; h; h = h->Next) urls.push_back(h->Url);
    EXPECT_EQ(urls, (std::vector<std::string>{"/b.htm", "/a.htm"}));
    // Removing an unknown address must leave the list alone. The calls after it take out the last
    // entry and then the head, which are different relinking cases.
    RemoveHoldRequest(r, "/missing");
    RemoveHoldRequest(r, "/A.htm");
    ASSERT_NE(s.w.ws->HeldRequests, nullptr);
    EXPECT_STREQ(s.w.ws->HeldRequests->Url, "/b.htm");
    EXPECT_EQ(s.w.ws->HeldRequests->Next, nullptr);
    RemoveHoldRequest(r, "/b.htm");
    EXPECT_EQ(s.w.ws->HeldRequests, nullptr);

    // Sixteen bytes are enough for the longest dotted address, 15 characters and the terminator.
    char source[16];
    r->PeerAddress = htonl(0x0A010203);
    EXPECT_STREQ(GetRequestSource(r, source), "10.1.2.3");

    // The counter moves only for a live pool block and never below 0.
    EXPECT_EQ(HTTPBlockRequestFree(r), 0u);
    auto *live = static_cast<HTTPRequestPacket *>(
        VnlKivoCallocMemory(&s.w.ws->PoolRoot, &s.w.ws->PoolGroup, 1, sizeof(HTTPRequestPacket), "test", __LINE__));
    live->WorkingSet = s.w.ws;
    // Releasing with nothing held must not wrap the unsigned counter round; the same is tried
    // below with three releases against two holds.
    HTTPReleaseRequestFree(live);
    EXPECT_EQ(s.w.ws->RequestFreeHold, 0u);
    EXPECT_EQ(HTTPBlockRequestFree(live), 1u);
    EXPECT_EQ(HTTPBlockRequestFree(live), 2u);
    HTTPReleaseRequestFree(live);
    HTTPReleaseRequestFree(live);
    HTTPReleaseRequestFree(live);
    EXPECT_EQ(s.w.ws->RequestFreeHold, 0u);
    VnlKivoFreeMemory(live, "test", __LINE__);
}

TEST(KivoSystemTags, DebugRowsWithoutDebugPages) {
    TagSetup s;
    // Calling the handler directly gives the full table, while the tag on a page gives just the
    // reserved text checked in the next line.
    std::string table = s.call("TableDisplayTags", 0);
    EXPECT_NE(s.expand("<!.TableDisplayTags>").find("This is a reserved tag for internal use only."), std::string::npos);
    const std::string reserved = "<!=ReservedTag>This is a reserved tag for internal use only.<!/ReservedTag>\r\n";
    for (const char *tag : {"DebugMemoryHexDump", "DebugHoldRequests"}) {
        std::string row = std::string("<tr> <td>&lt;!.") + tag + "&gt; </td> <td> <pre>";
        std::size_t at = table.find(row);
        // The position has to be valid before compare uses it, otherwise the call would throw and
        // hide which tag is missing.
        ASSERT_NE(at, std::string::npos) << tag;
        EXPECT_EQ(table.compare(at + row.size(), reserved.size(), reserved), 0) << table.substr(at, 300);
    }
    EXPECT_NE(table.find("<!=SystemTags>System Tags<!/SystemTags>"), std::string::npos);
    EXPECT_NE(table.find("<tr> <td>&lt;!.StringSystemName&gt; </td> <td> <pre></pre> Returns the system name.<pre> "
                         "</pre> </td></tr>\r\n"),
              std::string::npos);
    EXPECT_EQ(s.expand("<!.DebugMemoryHexDump>"), "");
    // The query asks for a hold in the form the debug page would send. With debug pages off the
    // tag must ignore it, so no entry may appear.
    s.set_query("HoldUrl=/x.htm&Hold=Hold+Url");
    EXPECT_EQ(s.expand("<!.DebugHoldRequests>"), "");
    EXPECT_EQ(s.w.ws->HeldRequests, nullptr);
}

TEST(KivoSystemTags, RedirectTexts) {
    TagSetup s;
    // The first decoding turns %2520 into %20 and the second turns that into a blank. Both leading
    // slashes are dropped too.
    char url[] = "//sample/a%2520b.htm";
    s.request.packet.Url = url;
    EXPECT_EQ(s.expand("<!.StringRedirectUrl>"), "sample/ab.htm");  // decoded twice, the blank filtered out
    char redirect[] = "/Proxy/x%253Cy";
    // Url is still set, so the result also shows that RedirectUrl takes precedence. Its %253C
    // decodes to a bracket after two passes, which must not reach the page raw.
    s.request.packet.RedirectUrl = redirect;
    std::string got = s.expand("<!.StringRedirectUrl>");
    EXPECT_EQ(got.find('<'), std::string::npos) << got;
    EXPECT_EQ(got.rfind("Proxy/x", 0), 0u) << got;
    s.request.packet.RedirectUrl = nullptr;
    s.request.packet.Url = nullptr;
    EXPECT_EQ(s.expand("<!.StringRedirectQueryString>"), "");
    s.set_query("a=1%2526&b=x+y");
    std::string query = s.expand("<!.StringRedirectQueryString>");
    EXPECT_FALSE(query.empty());
    // The tag leaves the prepared query in the packet and writes an HTML-escaped form of it, so
    // the two are compared through KivoHtmlEscape.
    ASSERT_NE(s.request.packet.RedirectQuery, nullptr);
    EXPECT_EQ(query, KivoHtmlEscape(s.request.packet.RedirectQuery));
    EXPECT_NE(s.call("StringRedirectUrl", 0xFFFFFFFF).find("HTTP status redirection"), std::string::npos);
}

TEST(KivoSystemTags, NavigationTag) {
    TagSetup s;
    write_file(s.base + "/nav.ini", "[Menu]\r\nItem=one\r\n");
    // The chain is built from its end, because first needs the address of second. This entry has
    // no Name and names a file that does not exist, so the output must leave out the name line and
    // say Not Found.
    KIVOIniFiles second{};
    std::snprintf(second.FileName, sizeof second.FileName, "%s", "other.ini");
    second.NavigationFile = const_cast<char *>("missing.ini");
    KIVOIniFiles first{};
    first.Next = &second;
    std::snprintf(first.FileName, sizeof first.FileName, "%s", "agent.ini");
    first.Name = const_cast<char *>("Agent");
    first.NavigationFile = const_cast<char *>("nav.ini");
    KivoAgentConfiguration agent{};
    std::snprintf(agent.AgentName, sizeof agent.AgentName, "%s", "/ext");
    // NavigationFile holds a bare name; the tag joins it to this directory, where nav.ini was
    // written above.
    std::snprintf(agent.Directory, sizeof agent.Directory, "%s", s.base.c_str());
    agent.Files = &first;
    s.w.ws->AgentConfiguration = &agent;
    uint32_t result = 7;
    std::string out = s.call("ObjectNavigationTag", 0, &result);
    EXPECT_EQ(result, 0u);
    std::string expected = "<SCRIPT LANGUAGE=JavaScript>   \r\n<!-- hide the script           \r\n"
                           "// START <ObjectNavigationTag> \r\n// \r\n// KIVOName=/ext  UrlBase=" + s.base +
                           "\r\n// ------------------------------------------\r\n//   \r\n//   IniFileName=agent.ini\r\n"
                           "//   Name=Agent\r\n//   NavigationFile=nav.ini\r\n//   Contents of NavigationFile=" +
                           s.base + "/nav.ini\r\n[Menu]\r\nItem=one\r\n\r\n\r\n//   \r\n//   IniFileName=other.ini\r\n"
                           "//   NavigationFile=missing.ini\r\n//   NavigationFile=" + s.base +
                           "/missing.ini Not Found\r\n \r\n// END <ObjectNavigationTag>\r\n// stop hiding script -->\r\n"
                           "</SCRIPT>\r\n";
    EXPECT_EQ(out, expected);
    // This tag does not treat 0xFFFFFFFF as a request for a description: the output is the same as
    // for time 0.
    EXPECT_EQ(s.call("ObjectNavigationTag", 0xFFFFFFFF), expected);
    // The configuration and its file chain are locals, so the working set must not keep the
    // pointer past this test.
    s.w.ws->AgentConfiguration = nullptr;
}

TEST(KivoSystemTags, DebugFileDisplay) {
    TagSetup s;
    std::string path = s.w.data + "/debug.bug";
    // Rewrites the file and shows it from scratch, so the cases do not build on one another.
    auto shown = [&](const std::string &content) {
        write_file(path, content);
        captured.clear();
        DebugFileText(&s.request.block, capture, path);
        return captured;
    };
    // Not wrapped: the offset is the length; from 9 on without the first line.
    std::string body = "part one\nline <a>\nline b\n";
    char head[10];
    // The file starts with eight hex digits and a line feed, 9 bytes, giving the offset where
    // writing goes on. The body has 25 bytes, so the offset is 34, the length of the file. The
    // markup in the text must come out escaped.
    std::snprintf(head, sizeof head, "%08X\n", unsigned(9 + body.size()));
    EXPECT_EQ(shown(head + body), "line &lt;a&gt;\nline b\n");
    // Wrapped at offset 9 + 4: the older text after it comes first.
    std::snprintf(head, sizeof head, "%08X\n", 9u + 4u);
    EXPECT_EQ(shown(std::string(head) + "new\nold part\nolder\n"), "older\nnew\n");
    // An offset of 0 or 4 lies inside the 9-byte header, and the third one beyond the end of the
    // file; none can be a write position, so nothing is shown.
    EXPECT_EQ(shown("00000000\nanything\n"), "");
    EXPECT_EQ(shown("00000004\nanything\n"), "");
    EXPECT_EQ(shown("00FFFFFF\nanything\n"), "");
    EXPECT_EQ(shown(""), "");
    captured.clear();
    DebugFileText(&s.request.block, capture, s.w.data + "/missing.bug");
    EXPECT_EQ(captured, "");
}
