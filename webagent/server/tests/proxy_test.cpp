// The built-in extension in process: instance verification, reconnection by
// local callers only, refused commands, the status reports, exported tag
// tables, the purge of user directories and the posted settings.
#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "extension_fixture.h"
#include "kivo_test.h"
#include "webagent/app/config_file.h"
#include "webagent/app/extension.h"
#include "webagent/app/page.h"
#include "webagent/app/status.h"
#include "webagent/base/http_request.h"
#include "webagent/base/pool.h"
#include "webagent/base/working_set.h"
#include "webagent/server/scheduler.h"

using namespace kivo_test;
namespace fs = std::filesystem;

namespace {

// A working set on 127.0.0.1:2301 of version 3.92.0.1 with "/" and "/sample".
class ProxySetup {
public:
    // The version fields are what the reconnection test measures its Version= queries against. ws
    // itself belongs to w_, so it lives exactly as long as this object.
    ProxySetup() {
        ws = w_.ws;
        ws->MajorVersion = 3;
        ws->MinorVersion = 92;
        ws->BuildVersion = 0;
        ws->FinalRelease = 1;
        // "/" has to be added first: get() hands the head of the list to the request as its
        // extension. The entry for "/sample" is kept so that a test can alter it between requests.
        add("/", "2301", 0);
        sample = add("/sample", "2301", 0);
    }
    // Appends, so the reports list extensions in the order of the calls. The entry comes from the
    // working set's pool and no test frees it.
    KIVOIsapiReference *add(const char *name, const char *port, uint32_t flags) {
        auto *ref = static_cast<KIVOIsapiReference *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(KIVOIsapiReference), "test", __LINE__));
        ref->Size = sizeof *ref;
        std::snprintf(ref->Name, sizeof ref->Name, "%s", name);
        std::snprintf(ref->HostInetPort, sizeof ref->HostInetPort, "%s", port);
        std::snprintf(ref->HostInetAddress, sizeof ref->HostInetAddress, "127.0.0.1");
        ref->Flags = flags;
        // Walking the address of each link covers the empty list without a special case. It relies
        // on Next being null in a new entry, so the memory has to come zeroed.
        KIVOIsapiReference **link = &ws->ExtensionList;
        while (*link) link = &(*link)->Next;
        *link = ref;
        return ref;
    }
    // Runs the procedure for a GET of `path`?`query` from `peer`.
    struct Run {
        uint32_t result;
        std::string answer;
        std::string text;  // the text of a simple response
    };
    // Each call makes a new request, so nothing of an earlier answer remains. The packet and the
    // block point into the local strings here, which must therefore live until the procedure has
    // returned; the results are copied into Run before they go.
    Run get(const char *path, const char *query, const char *peer = "127.0.0.1") {
        SocketRequest r(ws);
        // The peer address is what tells a local caller from a remote one. inet_pton takes dotted
        // numbers only, so a host name would not do here.
        inet_pton(AF_INET, peer, &r.packet.PeerAddress);
        std::string line = std::string("GET ") + path + "?" + query + " HTTP/1.0";
        r.packet.RequestLine = line.data();
        r.packet.Url = const_cast<char *>(path);
        r.packet.Extension = ws->ExtensionList;
        r.block.PathInfo = const_cast<char *>(path);
        // The request data is decoded in place, as the server's own copy is.
        std::string data = query;
        r.block.QueryString = data.data();
        r.block.Method = const_cast<char *>("GET");
        r.set("PATH_INFO", path);
        r.set("QUERY_STRING", data.c_str());
        r.set("REQUEST_METHOD", "GET");
        Run run;
        run.result = VnlKivoGenericProxyServer(&r.block);
        run.answer = r.received();
        // ResponseText stays null when no simple response was made, and a std::string must not be
        // built from a null pointer.
        run.text = r.packet.ResponseText ? r.packet.ResponseText : "";
        return run;
    }
    KIVOWorkingSet *ws;
    KIVOIsapiReference *sample;

private:
    RegistryWorkingSet w_;
};

// With no line end in the answer, find gives npos and substr returns the whole text, so an empty
// answer gives an empty line.
std::string status_line(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }
// The 4 skips the two line ends that close the headers. An answer without them counts as having no
// body.
std::string body_of(const std::string &answer) {
    std::size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

}  // namespace

// "registry" fails by the case of one letter, and the right value under the wrong key fails as
// well.
TEST(KivoProxy, VerifyComparesTheInstanceNameExactly) {
    ProxySetup s;
    EXPECT_EQ(status_line(s.get("/Proxy/Verify", "Name=Registry").answer), "HTTP/1.0 200 Ok");
    EXPECT_EQ(status_line(s.get("/Proxy/Verify", "Name=registry").answer), "HTTP/1.0 404 Not Found");
    EXPECT_EQ(status_line(s.get("/Proxy/Verify", "Other=Registry").answer), "HTTP/1.0 404 Not Found");
}

// A translation that wrote even a terminator into the empty text could fault, so it must leave
// such input alone.
TEST(KivoProxy, RequestDataOfAnEmptyQueryIsReadOnly) {
    // A request without a query string has a shared, read-only empty text.
    static const char empty[] = "";
    // Has to be a writable array, since the text is decoded where it stands: %41 is the character
    // 0x41, 'A', and '+' becomes a space, which gives "aA b".
    char translated[] = "a%41+b";
    // Compares addresses, not characters: the caller gets its own pointer back.
    EXPECT_EQ(VnlKivoTranslateEcbString(const_cast<char *>(empty), "+"), empty);
    EXPECT_STREQ(VnlKivoTranslateEcbString(translated, "+"), "aA b");
}

TEST(KivoProxy, ReconnectActsOnlyForLocalCallers) {
    struct Case {
        const char *peer, *query, *status;
        uint32_t result;
        bool reselect;
    };
    const Case cases[] = {
        {"127.0.0.1", "Version=3.92.0.1", "HTTP/1.0 400 Bad Request", 1, false},
        {"127.0.0.1", "Version=3.92", "HTTP/1.0 400 Bad Request", 1, false},
        {"127.0.0.1", "Version=3.91.9.9", "HTTP/1.0 400 Bad Request", 1, false},
        {"127.0.0.1", "Version=3.93.0.0", "HTTP/1.0 200 Ok", 1014, false},
        {"127.0.0.1", "version=3.92.0.2", "HTTP/1.0 200 Ok", 1014, false},
        {"127.0.0.1", "Anything", "HTTP/1.0 200 Ok", 1014, false},
        {"127.0.0.1", "Flag=Reselect", "HTTP/1.0 200 Ok", 1014, true},
        {"127.0.0.2", "Version=3.93.0.0", "HTTP/1.0 200 Ok", 1, false},
        {"127.0.0.2", "Flag=Reselect", "HTTP/1.0 200 Ok", 1, false},
        {"10.9.9.9", "Anything", "HTTP/1.0 200 Ok", 1, false},
    };
    for (const Case &c : cases) {
        // A new working set for each row, because Flag=Reselect leaves its mark in ws->Port and
        // would spoil the rows after it.
        ProxySetup s;
        ProxySetup::Run run = s.get("/Proxy/Reconnect", c.query, c.peer);
        EXPECT_EQ(status_line(run.answer), c.status) << c.peer << " " << c.query;
        EXPECT_EQ(run.result, c.result) << c.peer << " " << c.query;
        EXPECT_EQ((s.ws->Port & KIVO_PORT_RESELECT) != 0, c.reselect) << c.peer << " " << c.query;
    }
}

// A refusal shows in the result alone: KIVO_RESULT_LOGIN comes back and not one byte is sent.
TEST(KivoProxy, CommandsWithoutRightsAreRefusedUnanswered) {
    ProxySetup s;
    for (const char *path : {"/Proxy/ShutdownHttp", "/Proxy/ShutdownProxy", "/Proxy/Upload"}) {
        ProxySetup::Run run = s.get(path, "");
        EXPECT_EQ(run.result, uint32_t(KIVO_RESULT_LOGIN)) << path;
        EXPECT_EQ(run.answer, "") << path;
    }
    // These two forms of the purge need rights, unlike User=Current, which the purge test runs
    // without any.
    for (const char *query : {"User=All", "Extension=sample"}) {
        ProxySetup::Run run = s.get("/Proxy/Purge", query);
        EXPECT_EQ(run.result, uint32_t(KIVO_RESULT_LOGIN)) << query;
        EXPECT_EQ(run.answer, "") << query;
    }
    // Tag requests for an unknown extension, or one without exported tags: nothing.
    for (const char *path : {"/Proxy/LookupTag/nosuch", "/Proxy/TranslateTag/nosuch", "/Proxy/LookupTag/sample"}) {
        ProxySetup::Run run = s.get(path, "Tag");
        EXPECT_EQ(run.result, 1u) << path;
        EXPECT_EQ(run.answer, "") << path;
    }
    // A URL outside /Proxy/ gives 4, apart from the 1 that the tag requests above return.
    EXPECT_EQ(s.get("http://elsewhere/x", "").result, 4u);
    EXPECT_EQ(s.get("/Proxy/Version", "").result, 1u);
}

// The summary leaves "/" out of its list but includes it in the count, hence one name and
// ExtensionCount=2. The length 42 is 24 bytes for the first line and 18 for the second, line ends
// included.
TEST(KivoProxy, StatusReports) {
    ProxySetup s;
    ProxySetup::Run run = s.get("/Proxy/StatusReport", "Type=summary");
    EXPECT_EQ(status_line(run.answer), "HTTP/1.0 200 Ok");
    EXPECT_NE(run.answer.find("\r\nContent-type: text/html\r\nContent-length: 42\r\n"), std::string::npos) << run.answer;
    EXPECT_EQ(body_of(run.answer), "ISAPIExtension=/sample\r\nExtensionCount=2\r\n");
    // Backslashes read as '/', the hidden mark, another port.
    s.add("\\far", "49400", 0x2);
    // The flag 0x2 of the new entry gives the Hidden line. Its port does not show in the summary,
    // only in the detailed report.
    EXPECT_EQ(body_of(s.get("/Proxy/StatusReport", "Type=summary").answer),
              "ISAPIExtension=/sample\r\nISAPIExtension=/far\r\nHidden=yes\r\nExtensionCount=3\r\n");
    // Proxy=Yes goes to the entry on the server's own port 2301 and Proxy=No to the one on 49400.
    // This report has no count line.
    EXPECT_EQ(body_of(s.get("/Proxy/StatusReport", "type=detail").answer),
              "ISAPIExtension=/sample\r\nProxy=Yes\r\nState=Registered\r\n"
              "ISAPIExtension=/far\r\nHidden=yes\r\nProxy=No\r\nState=Registered\r\n");
    EXPECT_EQ(s.ws->ConfigurationFile, -1);
    // No configuration file to read: a blank.
    std::string data = s.ws->StartupBlock->WBEMDirectory;
    // The old directory is read from a copy, because snprintf must not print a buffer into itself.
    std::snprintf(s.ws->StartupBlock->WBEMDirectory, sizeof s.ws->StartupBlock->WBEMDirectory, "%s/missing/dir",
                  data.c_str());
    // A blank stands after each entry, where the detailed report has its State line, so it runs
    // into the start of the next entry.
    EXPECT_EQ(body_of(s.get("/Proxy/XEStatusReport", "").answer),
              "ISAPIExtension=/sample\r\nProxy=Yes\r\n ISAPIExtension=/far\r\nHidden=yes\r\nProxy=No\r\n ");
    run = s.get("/Proxy/StatusReport", "Type=other");
    EXPECT_EQ(status_line(run.answer), "HTTP/1.0 200 Ok");
    // An unknown type is still answered with 200, so the missing count line is what tells it from
    // a summary.
    EXPECT_EQ(run.answer.find("ExtensionCount"), std::string::npos);
}

// The target of the link in the description becomes the ROOTUrl line, between Proxy and State and
// with its letter case kept. A description without a link adds no line.
TEST(KivoProxy, DetailedReportRootUrl) {
    ProxySetup s;
    KIVOMessage messages[] = {{12, const_cast<char *>("ENG"), const_cast<char *>("See <a href='/Sample/Index.htm'>it</a>")},
                              {0, nullptr, nullptr}};
    KIVOMessage none[] = {{12, const_cast<char *>("ENG"), const_cast<char *>("no link")}, {0, nullptr, nullptr}};
    struct Case {
        KIVOMessage *messages;
        const char *expected;
    } cases[] = {
        {messages, "ISAPIExtension=/sample\r\nProxy=Yes\r\nROOTUrl=/Sample/Index.htm\r\nState=Registered\r\n"},
        {none, "ISAPIExtension=/sample\r\nProxy=Yes\r\nState=Registered\r\n"},
    };
    for (const Case &c : cases) {
        s.sample->Description = c.messages;
        // Counts the one real message; the closing row of nulls is not part of it.
        s.sample->DescriptionCount = 1;
        EXPECT_EQ(body_of(s.get("/Proxy/StatusReport", "Type=detail").answer), c.expected);
    }
    // The messages are locals made after s and so are destroyed before it. The entry must not
    // point at them when the working set is taken down.
    s.sample->Description = nullptr;
    s.sample->DescriptionCount = 0;
}

// Calls the report directly with a list that holds nothing but "/": no extension is named, yet the
// count is 1.
TEST(KivoProxy, OnlyTheRootExtensionCountsOne) {
    RegistryWorkingSet w;
    SocketRequest r(w.ws);
    KIVOIsapiReference root{};
    std::strcpy(root.Name, "/");
    w.ws->ExtensionList = &root;
    r.packet.Extension = &root;
    SendStatusReportResponse(&r.block);
    EXPECT_EQ(body_of(r.received()), "ExtensionCount=1\r\n");
    // root lives on the stack and goes before w does, so it has to leave the list first.
    w.ws->ExtensionList = nullptr;
}

namespace {
// The two handlers only give the table rows something that is not null; the test compares names
// and never looks at their results.
uint32_t tag_a(_EXTENSION_CONTROL_BLOCK *, KivoPrintCallback, uint32_t) { return 0; }
uint32_t tag_b(_EXTENSION_CONTROL_BLOCK *, KivoPrintCallback, uint32_t) { return 0; }

// Writes each node as its extension and tag names joined by colons, in list order, so one
// comparison covers the order, the spelling and the rows kept. A table ends at the row whose Name
// is null.
std::vector<std::string> exported(KIVOWorkingSet *ws) {
    std::vector<std::string> out;
    for (auto *n = static_cast<KivoPageTagNode *>(ws->PageTags); n; n = n->Next) {
        std::string row = n->Extension;
        for (KIVOHtmlTags *t = n->Table; t->Name; ++t) row += std::string(":") + t->Name;
        out.push_back(row);
    }
    return out;
}
}  // namespace

TEST(KivoProxy, TagExportKeepsOneTablePerExtension) {
    BareWorkingSet w;
    KIVOHtmlTags first[] = {{"One", tag_a}, {"Two", tag_b}, {nullptr, nullptr}};
    KIVOHtmlTags second[] = {{"Bare", nullptr}, {"Three", tag_a}, {nullptr, nullptr}};
    KIVOHtmlTags empty[] = {{nullptr, nullptr}};
    EXPECT_EQ(KIVOExportHtmlTags(w.ws, "/sample", first), 0);
    EXPECT_EQ(KIVOExportHtmlTags(w.ws, "/other", first), 0);
    EXPECT_EQ(exported(w.ws), (std::vector<std::string>{"/sample:One:Two", "/other:One:Two"}));
    // Another letter case replaces the table; the row without a handler is left out.
    EXPECT_EQ(KIVOExportHtmlTags(w.ws, "/SAMPLE", second), 10);
    // The replaced table moves to the end of the list and takes the new spelling of the name.
    EXPECT_EQ(exported(w.ws), (std::vector<std::string>{"/other:One:Two", "/SAMPLE:Three"}));
    // An empty or null table changes nothing, so exporting one is no way to withdraw the tags of
    // "/other".
    EXPECT_EQ(KIVOExportHtmlTags(w.ws, "/other", empty), 0);
    EXPECT_EQ(KIVOExportHtmlTags(w.ws, "/other", nullptr), 0);
    EXPECT_EQ(exported(w.ws), (std::vector<std::string>{"/other:One:Two", "/SAMPLE:Three"}));
    // The copy does not depend on the caller's table.
    second[1].Name = "Changed";
    // The assignment above changed the pointer in the caller's row, and the stored row still has
    // the old name.
    EXPECT_EQ(exported(w.ws)[1], "/SAMPLE:Three");
}

// The files cover user directories with and without an extension below them, and two names that
// must survive: "keep" and "USERX", which has no number after USER.
TEST(KivoProxy, PurgeOfUsersAndExtensions) {
    ProxySetup s;
    std::string cache = std::string(s.ws->StartupBlock->WBEMDirectory) + "/cache";
    for (const char *p : {"USER0001/a.htm", "USER0001/sample/b.htm", "USER0002/c.htm", "USER0003/sample/d.htm",
                          "keep/e.htm", "USERX/f.htm", "USER0000/own.htm"}) {
        // The directories have to be there first, since opening a file for writing does not create
        // them.
        fs::create_directories(fs::path(cache + "/" + p).parent_path());
        write_file(cache + "/" + p, "x");
    }
    // The requester's own directory only (user 0 here), no rights needed.
    ASSERT_TRUE(fs::exists(cache + "/USER0000/own.htm"));
    ProxySetup::Run run = s.get("/Proxy/Purge", "User=Current");
    EXPECT_EQ(run.result, 1u);
    // The page tags are still in the text: it is read from the packet as the procedure left it,
    // before any of them is replaced.
    EXPECT_EQ(run.text, "<P><B><!=PurgeUser>Purge USER<!.StringHttpRequest=UserId> complete<!/PurgeUser></B>");
    EXPECT_FALSE(fs::exists(cache + "/USER0000"));
    EXPECT_TRUE(fs::exists(cache + "/USER0001/a.htm"));
    // Names that would leave the cache keep the unknown-option answer, shown as text.
    for (const char *query : {"Extension=../x", "Extension=a/../../x", "Extension=..", "Extension=a\\b", "User=<b>"}) {
        run = s.get("/Proxy/Purge", query);
        EXPECT_EQ(run.result, 1u) << query;
        // Position 0 means the text starts with this answer, so no part of a purge message comes
        // before it.
        EXPECT_EQ(run.text.find("<P><B><!=PurgeUnknown>Unknown option<!/PurgeUnknown> '"), 0u) << query << run.text;
        // The search is for the lower-case tag of the query; the page's own <B> does not match it.
        EXPECT_EQ(run.text.find("<b>"), std::string::npos) << query;
    }
    // A name of 259 characters is refused in the same way. The 22 is the length of the markup in
    // front: 6 for <P><B> and 16 for the opening PurgeUnknown tag.
    EXPECT_EQ(s.get("/Proxy/Purge", ("Extension=" + std::string(259, 'a')).c_str()).text.find("Unknown option"), 22u);
    // Age 0: every user directory goes, other entries stay.
    VnlKivoAutoDeleteUsers(s.ws, 0);
    for (const char *p : {"USER0001", "USER0002", "USER0003"}) EXPECT_FALSE(fs::exists(cache + "/" + p)) << p;
    EXPECT_TRUE(fs::exists(cache + "/keep/e.htm"));
    EXPECT_TRUE(fs::exists(cache + "/USERX/f.htm"));
}
