// The request path in-process: request lines and headers, Base64, URL
// mapping, content types, conditional files, languages and answers.
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utime.h>

#include "extension_fixture.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/working_set.h"

using namespace kivo_test;

namespace {

// The language tests copy another value over this default, so it is made with the same pool call
// they use.
struct RequestSet : RegistryWorkingSet {
    RequestSet() {
        VnlKivoCopyString(&ws->DefaultLanguage, "ENG", &ws->PoolRoot, &ws->PoolGroup, "test", __LINE__);
    }
};

// Parses a writable copy, as a literal must not be changed. The copy is gone when this returns and
// the tests read the packet afterwards, so the parsers must not leave pointers into it.
void line(SocketRequest &r, const char *text, bool header = false) {
    std::string copy(text);
    std::vector<char> buffer(copy.begin(), copy.end());
    // The terminator is there for string functions but is not part of the length passed on.
    buffer.push_back('\0');
    if (header) ParseHttpHeader(buffer.data(), uint32_t(copy.size()), &r.packet);
    else ParseHttpMethod(buffer.data(), uint32_t(copy.size()), &r.packet);
}

// Makes a std::string of the result, so the look-up must give a text, not null, for the names
// asked here; an absent query reads as "".
std::string value(SocketRequest &r, const char *name) { return VnlKivoLookupVariable(&r.packet, name); }

}  // namespace

// The rows show that the method's letter case does not matter, that a line without a version gives
// 0.0, that '<', '>' and '"' drop out of the URL, and that a /script/ path is split into
// ScriptName and the URL after it.
TEST(KivoRequestParse, RequestLines) {
    RequestSet set;
    struct Case {
        const char *line;
        uint32_t method, major, minor;
        // A null url means that the packet's Url must stay null, as for the unknown method. A null
        // script only means that ScriptName is not looked at.
        const char *url, *query, *script;
        // A query alone does not set the length: it is 4 for the GET with "x=1" and 0 for the
        // M-POST with "q".
        uint32_t length;
    } cases[] = {
        {"GET /a?x=1 HTTP/1.1", 1, 1, 1, "/a", "x=1", nullptr, 4},
        {"get /a", 1, 0, 0, "/a", "", nullptr, 0},
        {"M-POST /m?q HTTP/1.0", 7, 1, 0, "/m", "q", nullptr, 0},
        {"GET /script/tool.dll/more HTTP/1.0", 1, 1, 0, "/more", "", "/tool.dll", 0},
        {"GET /a<b>\"c HTTP/1.0", 1, 1, 0, "/abc", "", nullptr, 0},
        {"FETCH /a HTTP/1.0", 0, 0, 0, nullptr, "", nullptr, 0},
    };
    for (const Case &c : cases) {
        SocketRequest r(set.ws);
        // Cleared first, so that the version compared below cannot be one the request was set up
        // with.
        r.packet.HttpMajor = 0;
        line(r, c.line);
        EXPECT_EQ(r.packet.Method, c.method) << c.line;
        EXPECT_EQ(r.packet.HttpMajor, c.major) << c.line;
        EXPECT_EQ(r.packet.HttpMinor, c.minor) << c.line;
        if (c.url) {
            EXPECT_STREQ(r.packet.Url, c.url) << c.line;
            EXPECT_EQ(value(r, "PATH_INFO"), c.url) << c.line;
        } else {
            EXPECT_EQ(r.packet.Url, nullptr) << c.line;
        }
        EXPECT_EQ(value(r, "QUERY_STRING"), c.query) << c.line;
        if (c.script) {
            EXPECT_STREQ(r.packet.ScriptName, c.script) << c.line;
        }
        // Method 7 is the M-POST row, the only one whose query is also expected in PostQuery.
        if (c.method == 7) {
            EXPECT_STREQ(r.packet.PostQuery, "q");
        }
        EXPECT_EQ(r.packet.ContentLength, c.length) << c.line;
    }
}

TEST(KivoRequestParse, HeaderLines) {
    RequestSet set;
    SocketRequest r(set.ws);
    line(r, "POST /x HTTP/1.0");
    for (const char *h : {"Accept: text/html", "Accept: */*", "X-My-Head: v-a:b", "Content-length: 12",
                          "Content-type: text/plain", "Cookie:  k=v", "Authorization: Basic dXNlcjpwYXNz",
                          "Varnel-WBEM-UserName: 0123456789012345678901234567890123456789",
                          "Varnel-HTTPServerVersion: 2109440", "File-Redirect: Allowed", "User-Agent: probe"})
        line(r, h, true);
    // Each header is added in the order of arrival, its name in upper case with '-' turned into
    // '_'. The two Accept lines are not merged, and the blanks after the colon stay as sent, two
    // of them for the cookie.
    EXPECT_EQ(value(r, "ALL_HTTP"),
              "HTTP_ACCEPT: text/html\nHTTP_ACCEPT: */*\nHTTP_X_MY_HEAD: v-a:b\nHTTP_CONTENT_LENGTH: 12\n"
              "HTTP_CONTENT_TYPE: text/plain\nHTTP_COOKIE:  k=v\nHTTP_AUTHORIZATION: Basic dXNlcjpwYXNz\n"
              "HTTP_VARNEL_WBEM_USERNAME: 0123456789012345678901234567890123456789\n"
              "HTTP_VARNEL_HTTPSERVERVERSION: 2109440\nHTTP_FILE_REDIRECT: Allowed\nHTTP_USER_AGENT: probe");
    EXPECT_EQ(r.packet.ContentLength, 12u);
    // This variable keeps the blank after the colon, while the number in the packet, CONTENT_TYPE
    // and the cookie come without it.
    EXPECT_EQ(value(r, "CONTENT_LENGTH"), " 12");
    EXPECT_EQ(value(r, "CONTENT_TYPE"), "text/plain");
    EXPECT_STREQ(r.packet.Cookie, "k=v");
    EXPECT_EQ(value(r, "HTTP_COOKIE"), "k=v");
    EXPECT_STREQ(r.packet.Credentials, "user:pass");
    // The name sent has 40 characters and is cut to 32.
    EXPECT_EQ(std::strlen(r.packet.ForwardedUserName), 32u);
    // The decimal number from the version header is far below bit 31, so the top bit can be a mark
    // beside it without changing it.
    EXPECT_EQ(r.packet.Forwarding, 0x80000000u | 2109440u);
    EXPECT_EQ(value(r, "USER_AGENT"), "probe");

    // Only the whole value counts, in any letter case: "Keep-Alive, TE" has a further item and
    // gives 0.
    struct Alive {
        const char *value;
        uint32_t alive;
    } alive[] = {{"Connection: keep-alive", 1}, {"Connection: KEEP-ALIVE", 1}, {"Connection: Keep-Alive, TE", 0},
                 {"Connection: close", 0}};
    for (const Alive &a : alive) {
        // A new request for each row, so that a KeepAlive set by one cannot pass for the result of
        // the next.
        SocketRequest k(set.ws);
        line(k, "GET / HTTP/1.0");
        line(k, a.value, true);
        EXPECT_EQ(k.packet.KeepAlive, a.alive) << a.value;
    }
}

// The three date forms of HTTP all come out in the RFC 1123 form. The two-digit year 94 becomes
// 1994 but 69 becomes 2069, whose 6 November is indeed a Wednesday. With dashes in the time the
// text fits no form and comes back unchanged, as does any garbage.
TEST(KivoRequestParse, IfModifiedSinceForms) {
    const char *rfc1123 = "Sun, 06 Nov 1994 08:49:37 GMT";
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", rfc1123},
        {"Sunday, 06-Nov-94 08:49:37 GMT", rfc1123},
        {"Sun Nov  6 08:49:37 1994", rfc1123},
        {"Wednesday, 06-Nov-69 08:49:37 GMT", "Wed, 06 Nov 2069 08:49:37 GMT"},
        {"Sun Nov  6 08-49-37 1994", "Sun Nov  6 08-49-37 1994"},
        {"garbage", "garbage"},
    };
    for (const Case &c : cases) EXPECT_EQ(KivoNormaliseDate(c.in), c.out) << c.in;
}

// Four characters give three bytes, so 12 give 9, and one '=' at the end makes it 8. A '=' at the
// front is an error, -1. The decoder also ends its output with a zero, so the buffer needs a byte
// more than the count returned.
TEST(KivoRequestParse, Base64AndFilters) {
    char out[32];
    EXPECT_EQ(Base64Decode("YWJjZGVmZ2hp", out, 12), 9);
    EXPECT_STREQ(out, "abcdefghi");
    EXPECT_EQ(Base64Decode("YWJjZGVmZ2g=", out, 12), 8);
    EXPECT_STREQ(out, "abcdefgh");
    EXPECT_EQ(Base64Decode("=WJj", out, 4), -1);
    EXPECT_EQ(Base64Decode("YWJjZA", out, 6), 3);  // cut to whole groups
    char same[] = "dXNlcjpwYXNz";
    // Input and output may be the same buffer, since each group of four is replaced by only three
    // bytes.
    EXPECT_EQ(Base64Decode(same, same, 12), 9);
    EXPECT_STREQ(same, "user:pass");
    char url[] = "/a b#c\\d\x80{e}", query[] = "a b#c\\d";
    // With 1 the URL rules apply and the space, '#', '\', the byte 0x80 and the braces are all
    // dropped. With 0, as for the query below, only the space goes and '#' and '\' stay.
    EXPECT_EQ(FilterBuffer(url, 1), 6);
    EXPECT_STREQ(url, "/abcde");
    EXPECT_EQ(FilterBuffer(query, 0), 6);
    EXPECT_STREQ(query, "ab#c\\d");
    // The entries must read as 0 to 255, so a table of signed characters would fail from 128 on.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(allChars[i], i);
}

TEST(KivoRequestProcess, MappingTypesAndConditions) {
    RequestSet set;
    std::string base = set.data + "/base";
    std::filesystem::create_directories(base + "/dir");
    // Only the .frm form of the default page exists here, which is what makes the two paths
    // checked below differ. The temporary stream is closed at the end of the statement, so the
    // file is complete before it is looked up.
    std::ofstream(base + "/dir/default.frm") << "form";
    KIVOIsapiReference ext;
    std::memset(&ext, 0, sizeof ext);
    std::strcpy(ext.Name, "/");
    std::snprintf(ext.UrlBase, sizeof ext.UrlBase, "%s", base.c_str());
    {
        SocketRequest r(set.ws);
        line(r, "GET /dir/ HTTP/1.0");
        EXPECT_EQ(VnlKivoMapUrlToPath(&r.packet, &ext, nullptr, nullptr), 1);
        // The translated path names default.htm even though that file is absent; the form that was
        // found is given in MappedPath.
        EXPECT_EQ(value(r, "PATH_TRANSLATED"), base + "/dir/default.htm");
        EXPECT_STREQ(r.packet.MappedPath, "/dir/default.frm");
    }
    {
        SocketRequest r(set.ws);
        // 260 characters after the slash are over the limit. The request is then pointed at
        // toolong.htm under the same base, and Result tells why.
        std::string longer = "GET /" + std::string(260, 'x') + " HTTP/1.0";
        line(r, longer.c_str());
        VnlKivoMapUrlToPath(&r.packet, &ext, nullptr, nullptr);
        EXPECT_EQ(r.packet.Result, KIVO_RESULT_TOO_LONG);
        EXPECT_EQ(value(r, "PATH_TRANSLATED"), base + "/toolong.htm");
    }
    // An unknown extension, or none, is sent as text/html but has kind 0, which tells it from real
    // HTML with kind 1. The extension's letter case does not matter.
    struct Type {
        const char *name, *type;
        uint32_t kind;
    } types[] = {{"a.txt", "text/plain", 1}, {"a.HTM", "text/html", 1}, {"a.html", "text/html", 1},
                 {"a.gif", "image/gif", 2},  {"a.pdf", "application/pdf", 2}, {"a.xyz", "text/html", 0},
                 {"noext", "text/html", 0}};
    for (const Type &t : types) {
        std::ofstream(base + "/" + t.name) << "12345";
        SocketRequest r(set.ws);
        std::string path = base + "/" + t.name;
        r.packet.FilePath = const_cast<char *>(path.c_str());
        r.packet.Status = 200;
        EXPECT_EQ(ProcessHttpFile(&r.packet), 0);
        EXPECT_STREQ(r.packet.ResponseContentType, t.type) << t.name;
        EXPECT_EQ(r.packet.ResponseContentKind, t.kind) << t.name;
        EXPECT_EQ(r.packet.ResponseContentLength, 5u) << t.name;
        EXPECT_EQ(r.packet.Status, 200u);
    }
    std::string old = base + "/old.htm";
    std::ofstream(old) << "old";
    // 784111777 is Sun, 06 Nov 1994 08:49:37 GMT in seconds since 1970, the same moment as the
    // first date below.
    struct utimbuf when = {784111777, 784111777};
    utime(old.c_str(), &when);
    // The date has to be equal, not merely as late: the same second gives 304, and one second
    // later gives 200 although the file is older than that.
    for (auto [since, status] : {std::pair{"Sun, 06 Nov 1994 08:49:37 GMT", 304u}, {"Sun, 06 Nov 1994 08:49:38 GMT", 200u}}) {
        SocketRequest r(set.ws);
        r.packet.FilePath = const_cast<char *>(old.c_str());
        r.packet.IfModifiedSince = const_cast<char *>(since);
        r.packet.Status = 200;
        ProcessHttpFile(&r.packet);
        EXPECT_EQ(r.packet.Status, status) << since;
    }
    SocketRequest missing(set.ws);
    std::string gone = base + "/gone.htm";
    missing.packet.FilePath = const_cast<char *>(gone.c_str());
    missing.packet.Status = 200;
    ProcessHttpFile(&missing.packet);
    EXPECT_EQ(missing.packet.Status, 404u);
}

// The fallback wins wherever the client lists it; otherwise the first known language of the list
// does. The q values are not weighed, as French at 0.8 comes before English at full weight. In the
// third row the blank before "en" keeps it from matching. With nothing known, as in "xx,af", the
// fallback is used.
TEST(KivoRequestProcess, Languages) {
    struct Case {
        const char *accept, *fallback, *answer;
    } cases[] = {
        {"fr-ch;q=0.8,en", "ENG", "ENG"},
        {"fr-ch;q=0.8,en", "ITA", "FRE"},
        {"fr-ch;q=0.8, en", "ENG", "FRE"},
        {"xx,af", "GER", "GER"},
        {"ja", "ENG", "jpn"},
    };
    for (const Case &c : cases) {
        RequestSet set;
        VnlKivoCopyString(&set.ws->DefaultLanguage, c.fallback, &set.ws->PoolRoot, &set.ws->PoolGroup, "test", __LINE__);
        SocketRequest r(set.ws);
        line(r, "GET / HTTP/1.0");
        std::string h = std::string("Accept-Language: ") + c.accept;
        line(r, h.c_str(), true);
        CheckLanguageSupport(&r.packet, nullptr);
        // The comparison minds the letter case, so "jpn" really is expected in lower case, unlike
        // the others.
        EXPECT_STREQ(r.packet.Language, c.answer) << c.accept << " / " << c.fallback;
    }
    RequestSet set;
    SocketRequest r(set.ws);
    KIVOIsapiReference english;
    std::memset(&english, 0, sizeof english);
    // With this flag the extension is served in ENG whatever the client accepts, here "de".
    english.Flags = 0x10;
    line(r, "Accept-Language: de", true);
    CheckLanguageSupport(&r.packet, &english);
    EXPECT_STREQ(r.packet.Language, "ENG");
}

TEST(KivoRequestAnswer, StatusAnswers) {
    RequestSet set;
    std::strcpy(set.ws->Realm, "VarnelKIVDRealm");
    {
        SocketRequest r(set.ws);
        r.packet.Status = 401;
        EXPECT_EQ(SendHttpResponse(&r.packet), 0);
        std::string got = r.received();
        // rfind from position 0 only tests whether the answer starts with this text, so the realm
        // line must come directly after the status line.
        EXPECT_EQ(got.rfind("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"VarnelKIVDRealm\"\r\n", 0), 0u) << got;
        // Looks at the headers alone: a 401 sent this way has neither a length nor a type.
        EXPECT_EQ(got.substr(0, got.find("\r\n\r\n")).find("Content-"), std::string::npos) << got;
    }
    {
        SocketRequest r(set.ws);
        r.packet.Status = 404;
        VnlKivoGetHttpServerResponse(&r.packet, "the text");
        EXPECT_STREQ(r.packet.ResponseText, "the text");
        SendHttpResponse(&r.packet);
        std::string got = r.received();
        std::size_t end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        std::string body = got.substr(end + 4);
        // The text given above stays in the packet; what goes out as the body is the response page
        // itself, unformatted.
        EXPECT_EQ(body, HttpServerResponseFormat);
        EXPECT_NE(got.find("Content-length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << got;
        EXPECT_NE(got.find("Content-type: text/html\r\n"), std::string::npos);
    }
    {
        SocketRequest r(set.ws);
        // Major version 0 is what a request line without a version gives, and such a request gets
        // no error answer at all.
        r.packet.HttpMajor = 0;
        r.packet.Status = 404;
        SendHttpResponse(&r.packet);
        EXPECT_EQ(r.received(), "");
    }
    // The caller supplies the buffer for the phrase. Codes without a phrase of their own are
    // described by their hundreds, so 299 is Success, 410 Client Error and 650 Reserved.
    char phrase[KIVO_PHRASE_SIZE];
    EXPECT_STREQ(VnlKivoGetHttpStatusPhrase(299, phrase), "Status Code Class, Success, Code 299");
    EXPECT_STREQ(VnlKivoGetHttpStatusPhrase(650, phrase), "Status Code Class, Reserved, Code 650");
    EXPECT_STREQ(VnlKivoGetHttpStatusPhrase(410, phrase), "Status Code Class, Client Error, Code 410");
}

TEST(KivoRequestProcess, SerialisationWaitsOnOlderRequests) {
    RequestSet set;
    SocketRequest older(set.ws), newer(set.ws);
    KivoConnectionRecord olderConnection{}, newerConnection{};
    older.packet.Connection = &olderConnection;
    newer.packet.Connection = &newerConnection;
    // The list runs from the newest request to the oldest: the newer node is its head and links to
    // the older one. What follows a node is therefore what came before it.
    KivoActiveNode olderNode{nullptr, &older.packet, "test", 0, 0};
    KivoActiveNode newerNode{&olderNode, &newer.packet, "test", 0, 0};
    set.ws->ActiveRequests = &newerNode;
    // The third argument of the check is a time limit: 1 means keep waiting, and once the limit is
    // past the answer is 0 even if the older request is still there.
    uint32_t later = uint32_t(OSGetTime()) + 600, past = uint32_t(OSGetTime()) - 1;
    // An older request without a URL yet holds every later one.
    EXPECT_EQ(CheckForRequestBlock(&newer.packet, "/sample", later, 1), 1);
    char url[] = "/SAMPLE/vars";
    olderConnection.Flags = 1;
    olderConnection.Url = url;
    // The older URL lies under the extension's name when letter case is ignored, so the newer
    // request still has to wait.
    EXPECT_EQ(CheckForRequestBlock(&newer.packet, "/sample", later, 1), 1);
    EXPECT_EQ(CheckForRequestBlock(&newer.packet, "/sample", past, 0), 0);
    EXPECT_EQ(CheckForRequestBlock(&newer.packet, "/other", later, 0), 0);
    // Only requests that came before count.
    EXPECT_EQ(CheckForRequestBlock(&older.packet, "/", later, 0), 0);
    // The nodes are on the stack and must be off the list before the working set is destroyed.
    set.ws->ActiveRequests = nullptr;
}

namespace {

// What the test extensions saw: the names of those called, in order.
std::mutex g_calls_lock;
// Calls may add to this from several threads, so they hold the lock. The tests clear and read it
// without the lock, which is only right while no request is running.
std::vector<std::string> g_calls;

// Finds the request through the block's ConnectionId and notes the extension it was given to. It
// sends nothing, so any answer a test receives came from the server's side.
uint32_t record_call(void *cb) {
    auto *r = static_cast<HTTPRequestPacket *>(static_cast<_EXTENSION_CONTROL_BLOCK *>(cb)->ConnectionId);
    std::lock_guard<std::mutex> hold(g_calls_lock);
    g_calls.push_back(r->Extension->Name);
    return 1;
}

KIVOIsapiExtension flagged(const char *name, uint32_t flags, KivoRequestEntry procedure) {
    KIVOIsapiExtension e = extension(name);
    e.Flags = flags;
    e.HttpExtensionProc = procedure;
    return e;
}

}  // namespace

TEST(KivoRequestProcess, OptionsStarCallsEveryOptionsExtensionAndAnswersOnce) {
    RequestSet set;
    for (auto [name, flags] : {std::pair{"/", 0x0u}, {"/one", 0x40u}, {"/plain", 0x20u}, {"/two", 0x40u}}) {
        KIVOIsapiExtension e = flagged(name, flags, record_call);
        ASSERT_EQ(KIVORegisterIsapiExtension(set.ws, &e), 0) << name;
    }
    std::vector<std::string> want;
    // The expected order is read from the list after registration, so the test does not depend on
    // where registration puts an entry. Flag 0x40 marks the extensions to call; "/plain" with 0x20
    // must be passed over.
    for (KIVOIsapiReference *r = set.ws->ExtensionList; r; r = r->Next)
        if (r->Flags & 0x40) want.push_back(r->Name);
    // Without this, flags lost in registration would leave both lists empty and the comparison
    // below would pass.
    ASSERT_EQ(want.size(), 2u);
    g_calls.clear();
    SocketRequest r(set.ws);
    line(r, "OPTIONS * HTTP/1.0");
    ASSERT_EQ(r.packet.Method, 5u);
    ProcessHttpRequest(&r.packet);
    EXPECT_EQ(g_calls, want);
    std::string got = r.received();
    EXPECT_EQ(got.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << got;
    // The search starts behind the first status line, so a second answer from the other extension
    // would be found.
    EXPECT_EQ(got.find("HTTP/1.0", 1), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "") << got;
}

namespace {

// A request procedure that holds its request until a later one enters it
// or `g_hold_ms` has passed, noting whether the two overlapped.
std::atomic<int> g_inside{0}, g_entered{0};
std::atomic<bool> g_overlapped{false};
// A plain int is enough, since it is set before the threads that read it are started.
int g_hold_ms = 0;

// The order number is taken first, so exactly one call is the one that waits. It checks every 10
// ms whether a second has entered: 300 ms makes 30 checks. g_inside drops only after that wait, so
// a call that enters meanwhile sees 2 and records the overlap.
uint32_t hold_call(void *cb) {
    int order = ++g_entered;
    if (++g_inside > 1) g_overlapped = true;
    record_call(cb);
    if (order == 1)
        for (int i = 0; i < g_hold_ms / 10 && g_entered < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    --g_inside;
    return 1;
}

}  // namespace

TEST(KivoRequestProcess, SerialisedExtensionRunsRequestsOneAfterTheOther) {
    // With flag 0x4 the hold of 300 ms has to run out in full, as the second request may not
    // enter. Without the flag 5000 ms is only an upper limit, since the hold ends as soon as the
    // second request is in.
    struct Case {
        uint32_t flags;
        int hold_ms;
        bool overlap;
    } cases[] = {{0x4, 300, false}, {0x0, 5000, true}};
    for (const Case &c : cases) {
        RequestSet set;
        KIVOIsapiExtension e = flagged("/serial", c.flags, hold_call);
        ASSERT_EQ(KIVORegisterIsapiExtension(set.ws, &e), 0);
        g_calls.clear();
        g_inside = g_entered = 0;
        g_overlapped = false;
        g_hold_ms = c.hold_ms;
        SocketRequest older(set.ws), newer(set.ws);
        KivoConnectionRecord olderConnection{}, newerConnection{};
        older.packet.Connection = &olderConnection;
        newer.packet.Connection = &newerConnection;
        // The older request must be added first, because its place in the active list is what
        // makes the other one wait for it.
        AddRequestToActive(&older.packet);
        AddRequestToActive(&newer.packet);
        line(older, "GET /serial/a HTTP/1.0");
        line(newer, "GET /serial/b HTTP/1.0");
        // Parsing the request line marks the connection as having its URL. Until then a request
        // holds back every later one.
        ASSERT_EQ(newerConnection.Flags, 1u);
        // The older request ends the way its thread does: off the active list.
        std::thread first([&] {
            ProcessHttpRequest(&older.packet);
            // The active list is changed under section 2. The newer request can be let in only
            // once this removal is done, not when the procedure returns.
            OSCriticalSection(2, "test", __LINE__);
            RemoveRequestFromActive(&older.packet);
            OSEndCriticalSection(2, "test", __LINE__);
        });
        // The second thread starts only after the older request is inside the procedure, so the
        // order is certain. The wait is at most 500 times 10 ms, or 5 seconds.
        for (int i = 0; i < 500 && g_entered == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(g_entered, 1);
        std::thread second([&] { ProcessHttpRequest(&newer.packet); });
        first.join();
        second.join();
        // Both threads have ended, so the test itself takes the newer request off the list before
        // its packet and connection go.
        OSCriticalSection(2, "test", __LINE__);
        RemoveRequestFromActive(&newer.packet);
        OSEndCriticalSection(2, "test", __LINE__);
        EXPECT_EQ(g_overlapped, c.overlap) << c.flags;
        // Both names are the same, so this shows that each request reached the extension, not
        // which came first.
        EXPECT_EQ(g_calls, (std::vector<std::string>{"/serial", "/serial"}));
        for (SocketRequest *r : {&older, &newer})
            EXPECT_EQ(r->received().rfind("HTTP/1.0 ", 0), std::string::npos) << "the extension sent nothing";
    }
}
