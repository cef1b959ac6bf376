// The extension callbacks in-process, on a request over a socket pair:
// server variables, writing, server support codes, the send layer and the
// sample extension's answers.
#include <thread>

#include "extension_fixture.h"
#include "sample.h"

using namespace kivo_test;

namespace {

// Gives "/" a procedure apart from the sample's. The tests call the callbacks and the sample
// directly, so it is registered here but not called by them.
uint32_t other_procedure(void *) { return 1; }

// A working set with "/" of its own and the sample extension, and a request
// handed to "/".
struct CallbackSetup {
    CallbackSetup() : request(w.ws) {
        KIVOIsapiExtension root = extension("/");
        root.HttpExtensionProc = other_procedure;
        KIVORegisterIsapiExtension(w.ws, &root);
        KIVORegisterIsapiExtension(w.ws, SampleExtension("/base"));
        // The head of the list, after both registrations, serves as the request's own extension,
        // so the tests depend on "/" being found there.
        request.packet.Extension = w.ws->ExtensionList;
        w.ws->DefaultLanguage = language;
    }
    RegistryWorkingSet w;
    SocketRequest request;
    char language[4] = "ENG";
};

// Goes through the function pointer in the request's block, with the packet as the connection
// handle, the way an extension makes the call.
int support(SocketRequest &r, uint32_t code, void *buffer, uint32_t *size, void *data) {
    return r.block.ServerSupportFunction(&r.packet, code, buffer, size, data);
}

}  // namespace

TEST(KivoCallbacks, ServerVariables) {
    CallbackSetup s;
    char cookie[] = "session=12345";
    s.request.set("HTTP_COOKIE", cookie);
    // "session=12345" has 13 characters and needs 14 bytes with its NUL. A size of 13 therefore
    // fails and reports 14, while 14 is just enough. A name that is not found returns 0 and leaves
    // the size as it was.
    struct Case {
        const char *name;
        uint32_t size;
        int result;
        uint32_t sizeAfter;
        const char *copied;
    } cases[] = {
        {"HTTP_COOKIE", 13, 0, 14, nullptr},
        {"HTTP_COOKIE", 14, 1, 14, "session=12345"},
        {"http_cookie", 100, 1, 14, "session=12345"},
        {"HTTP_COOKIES", 100, 0, 100, nullptr},
        {"REMOTE_ADDR", 100, 0, 100, nullptr},
        {"SERVER_PORT", 100, 0, 100, nullptr},
    };
    for (const Case &c : cases) {
        // The preset text shows that a failed call wrote nothing, not even part of the value.
        char buffer[128] = "untouched";
        uint32_t size = c.size;
        EXPECT_EQ(GetServerVariable(&s.request.packet, c.name, buffer, &size), c.result) << c.name;
        EXPECT_EQ(size, c.sizeAfter) << c.name;
        EXPECT_STREQ(buffer, c.copied ? c.copied : "untouched") << c.name;
    }
    uint32_t size = 10;
    EXPECT_EQ(GetServerVariable(&s.request.packet, "HTTP_COOKIE", nullptr, &size), 0);
    char buffer[8];
    // ReadClient succeeds with no bytes to give, and must set the size to 0 whatever the call
    // before left in it.
    EXPECT_EQ(ReadClient(&s.request.packet, buffer, &size), 1);
    EXPECT_EQ(size, 0u);
}

TEST(KivoCallbacks, WriteClientSendsWholeAndSynchronouslyOnly) {
    CallbackSetup s;
    uint32_t n = 5;
    // A last argument of 2 is refused before anything reaches the socket; the calls with 0 and 1
    // go through.
    EXPECT_EQ(WriteClient(&s.request.packet, "hello", &n, 2), 0);
    EXPECT_EQ(s.request.received(), "");
    EXPECT_EQ(WriteClient(&s.request.packet, "hello", &n, 0), 1);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(s.request.received(), "hello");

    // A small send buffer and a send time-out cut every send short; the
    // reader starts late and all still arrives.
    int sender = s.request.packet.Socket;
    int small = 4096;
    setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The time-out is 100 ms and the reader sleeps for 150 ms, so the sender fills its small
    // buffer and times out before the first byte is read. WriteClient has to carry on from there
    // to deliver the full 1048576 bytes.
    struct timeval timeout = {0, 100000};
    setsockopt(sender, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string big(1 << 20, 'x');
    // Marks every 997 bytes make a lost, repeated or swapped piece show up in the comparison. As
    // 997 leaves 9 when divided by 26, the marks run a, j, s, b and so on, so neighbours differ.
    for (std::size_t i = 0; i < big.size(); i += 997) big[i] = char('a' + i % 26);
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        char buffer[65536];
        while (got.size() < big.size()) {
            ssize_t k = recv(s.request.peer(), buffer, sizeof buffer, 0);
            // A closed or failed socket ends the loop, so the join below is not left waiting on a
            // reader that spins.
            if (k <= 0) break;
            got.append(buffer, std::size_t(k));
        }
    });
    uint32_t count = uint32_t(big.size());
    EXPECT_EQ(WriteClient(&s.request.packet, big.data(), &count, 1), 1);
    // The reader thread appends to got, so it must have finished before the test looks at the
    // text.
    reader.join();
    EXPECT_EQ(count, big.size());
    EXPECT_TRUE(got == big) << got.size();

    // A closed connection: FALSE, and the server support codes do nothing.
    CloseHttp(&s.request.packet);
    n = 5;
    EXPECT_EQ(WriteClient(&s.request.packet, "hello", &n, 0), 0);
    uint32_t size = 2;
    char data[8] = "";
    // On an open connection a size of 2 would be raised to 4, as the next test shows. Here it
    // stays 2 although the call returns 1.
    EXPECT_EQ(support(s.request, 2018, nullptr, &size, data), 1);
    EXPECT_EQ(size, 2u);
}

TEST(KivoCallbacks, TextAnswersRightsAndWords) {
    CallbackSetup s;
    SocketRequest &r = s.request;
    char data[64] = "";
    uint32_t size = 2;
    // "ENG" needs 4 bytes with its NUL. The first call has room for 2, so it only reports 4 and
    // still returns 1; the second uses that reported size and gets the text. The return value
    // alone does not tell whether the text was copied.
    EXPECT_EQ(support(r, 2018, nullptr, &size, data), 1);
    EXPECT_EQ(size, 4u);
    EXPECT_STREQ(data, "");
    EXPECT_EQ(support(r, 2018, nullptr, &size, data), 1);
    EXPECT_STREQ(data, "ENG");
    size = sizeof data;
    support(r, 2017, nullptr, &size, data);
    EXPECT_EQ(std::string(data), s.w.data);

    // For the sample's property the group decides the low bits: 1 for a user, 3 for operator and
    // administrator, none for an unknown or empty group. Case in the name does not matter. Another
    // port, or a name that does not lead to a property, gives 0 without the high bit.
    struct Rights { const char *group, *name; uint32_t rights; } rights[] = {
        {"user", ":2301/sample/Sample", 0x80000001},
        {"operator", ":2301/sample/Sample", 0x80000003},
        {"administrator", ":2301/SAMPLE/sample", 0x80000003},
        {"anonymous", ":2301/sample/Sample", 0x80000000},
        {"", ":2301/sample/Sample", 0x80000000},
        {"operator", ":2302/sample/Sample", 0},
        {"operator", "Sample", 0},  // not a property of the request's own extension
        {"operator", ":2301/Shutdown", 0},
    };
    for (const Rights &c : rights) {
        std::snprintf(r.packet.GroupName, sizeof r.packet.GroupName, "%s", c.group);
        // The preset value makes sure that an expected 0 was really written by the call.
        uint32_t word = 0x12345678;
        char name[64];
        std::strcpy(name, c.name);
        EXPECT_EQ(support(r, 2005, name, nullptr, &word), 1);
        EXPECT_EQ(word, c.rights) << c.group << " " << c.name;
    }

    uint32_t upload[4] = {1, 2, 3, 0};
    size = 64;
    EXPECT_EQ(support(r, 2014, upload, &size, data), 1);
    EXPECT_EQ(upload[3], 11u);

    // The address must come back as stored, without any swap of its bytes.
    r.packet.PeerAddress = 0x0100007f;
    uint32_t word = 0;
    support(r, 2021, nullptr, nullptr, &word);
    EXPECT_EQ(word, 0x0100007fu);
    support(r, 2020, nullptr, nullptr, &word);
    EXPECT_GE(word, 10u);
    EXPECT_LT(word, 100u);
    // Code 2020 hands out a running number: two digits wide at first, and one higher on the next
    // call.
    uint32_t next = 0;
    support(r, 2020, nullptr, nullptr, &next);
    EXPECT_EQ(next, word + 1);

    // The cache file: the name when it fits, else the needed size.
    char file[] = "/tmp/body.tmp";
    r.packet.BodyFileName = file;
    // "/tmp/body.tmp" has 13 characters, so 14 bytes are needed with the NUL. With a size of 4 the
    // call reports 14, and with the whole array it copies the name.
    uint32_t needed = 0;
    size = 4;
    support(r, 2010, &needed, &size, data);
    EXPECT_EQ(needed, 14u);
    size = sizeof data;
    support(r, 2010, &needed, &size, data);
    EXPECT_STREQ(data, file);
    // Preset to 99, so the 0 expected from code 2006 cannot be left over.
    needed = 99;
    support(r, 2006, &needed, &size, data);
    EXPECT_EQ(needed, 0u);

    char header[] = "X-Sample: yes";
    support(r, 2012, header, nullptr, nullptr);
    auto *h = static_cast<HTTPHeaderSymbols *>(r.packet.ResponseHeaders);
    // The header is split at the colon, without the blank, and kept with the packet. Nothing is
    // sent yet, which the last line of the test checks.
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->Name, "X-Sample");
    EXPECT_STREQ(h->Value, "yes");
    EXPECT_EQ(r.received(), "");
}

TEST(KivoCallbacks, WithoutAVersionNothingIsDone) {
    CallbackSetup s;
    // With a major version of 0 the support call still returns 1, but leaves the size alone and
    // sends nothing for the codes tried.
    s.request.packet.HttpMajor = 0;
    char data[64] = "";
    uint32_t size = sizeof data;
    for (uint32_t code : {1u, 3u, 2015u, 2018u}) {
        EXPECT_EQ(support(s.request, code, nullptr, &size, data), 1) << code;
        EXPECT_EQ(size, sizeof data) << code;
    }
    EXPECT_EQ(s.request.received(), "");
    char name[40];
    EXPECT_STREQ(GetSupportFunction(2015, name), "HSE_REQ_SEND_BUFFER_FORM");
    EXPECT_STREQ(GetSupportFunction(2021, name), "");
}

TEST(KivoSendLayer, LinesAndPhrases) {
    CallbackSetup s;
    int *socket = VnlKivoRequestSocket(&s.request.packet);
    // The line end is added by the call, and %3d pads 7 to three places.
    EXPECT_EQ(VnlKivoSendHttpString(socket, "A %s B %d C %3d", "x", 42, 7), 1);
    EXPECT_EQ(s.request.received(), "A x B 42 C   7\r\n");
    // A format that cannot be carried out in full must send nothing at all, not even the text
    // ahead of the bad part.
    EXPECT_EQ(VnlKivoSendHttpString(socket, "before %s then %x", "x", 1), 0);
    EXPECT_EQ(VnlKivoSendHttpString(socket, "trailing %"), 0);
    EXPECT_EQ(VnlKivoSendHttpString(socket, "null %s", static_cast<const char *>(nullptr)), 0);
    EXPECT_EQ(VnlKivoSendHttpString(socket, nullptr), 0);
    EXPECT_EQ(s.request.received(), "");
    // A code without a phrase of its own gets one built from its class, so 299 is a success and
    // 410 a client error. Codes outside the known classes, such as 650 and 99, are called
    // reserved.
    struct Phrase { int code; const char *text; } phrases[] = {
        {200, "Ok"},
        {503, "Service unavailable"},
        {299, "Status Code Class, Success, Code 299"},
        {410, "Status Code Class, Client Error, Code 410"},
        {650, "Status Code Class, Reserved, Code 650"},
        {99, "Status Code Class, Reserved, Code 99"},
    };
    for (const Phrase &p : phrases) {
        char buffer[KIVO_PHRASE_SIZE];
        EXPECT_STREQ(VnlKivoGetHttpStatusPhrase(p.code, buffer), p.text);
    }
    EXPECT_EQ(VnlKivoGetHttpStatusPhrase(200, nullptr), nullptr);
    uint32_t sent = 9;
    // The results run the other way from VnlKivoSendHttpString: sending zero bytes on an open
    // socket gives 0, and a socket of -1 gives 1.
    EXPECT_EQ(VnlKivoSendHttp(socket, "x", 0, &sent), 0);
    int closed = -1;
    EXPECT_EQ(VnlKivoSendHttp(&closed, "x", 1, &sent), 1);
}

TEST(KivoSampleExtension, Answers) {
    CallbackSetup s;
    SocketRequest &r = s.request;
    char get[] = "GET";
    r.block.Method = get;
    char cookie[] = "a=b";
    r.set("HTTP_COOKIE", cookie);
    char language[] = "ENG";
    r.packet.Language = language;
    std::strcpy(r.packet.GroupName, "operator");
    char body[] = "/cache/body";
    r.packet.BodyFileName = body;
    r.block.TotalBytes = 7;
    r.block.AvailableBytes = 3;
    // The longer path must lead to the extension registered as "/sample", which then serves all
    // the cases below.
    r.packet.Extension = VnlKivoMapUrlToExtension(s.w.ws, "/sample/vars");
    ASSERT_NE(r.packet.Extension, nullptr);
    ASSERT_STREQ(r.packet.Extension->Name, "/sample");
    struct Case {
        const char *path, *query;
        uint32_t result;
        std::vector<std::string> parts;
    } cases[] = {
        {"/sample/vars", nullptr, 1,
         {"HTTP/1.0 200 Ok\r\n", "Server: VarnelHTTPServer/2.1\r\n\r\nHTTP_COOKIE=a=b\n", "rights=80000003\n",
          "language=ENG\n", "total=7 available=3\n", "cachefile=/cache/body\n"}},
        {"/sample/denied", nullptr, 1, {"HTTP/1.0 401 Unauthorized\r\n\r\ndenied"}},
        {"/sample/page", nullptr, 1, {"HTTP/1.0 200 Ok\r\n", "Content-type: text/html\r\nContent-length: 37\r\n\r\n<html>"}},
        {"/sample/login", nullptr, 1015, {}},
        {"/sample/exit", "1013", 1013, {}},
        {"/sample/exit", "1012", 1012, {}},
        // The generic form of a request without a file: headers only.
        {"/sample/other", nullptr, 1, {"HTTP/1.0 200 Ok\r\n", "Server: VarnelHTTPServer/2.1\r\n\r\n"}},
    };
    for (const Case &c : cases) {
        char path[64], query[16];
        std::strcpy(path, c.path);
        r.block.PathInfo = path;
        r.block.QueryString = c.query ? std::strcpy(query, c.query) : nullptr;
        // One packet serves every case, so the traces of the previous answer are cleared; a status
        // or body left behind could change the next one.
        r.block.StatusCode = 0;
        r.packet.Status = 0;
        r.packet.ResponseBody = nullptr;
        r.packet.ResponseContentLength = 0;
        r.packet.FilePath = nullptr;
        EXPECT_EQ(SampleRequest(&r.block), c.result) << c.path;
        std::string got = r.received();
        // Each part is looked for after the end of the one before it. This checks their order but
        // allows other headers in between.
        std::size_t at = 0;
        for (const std::string &part : c.parts) {
            std::size_t found = got.find(part, at);
            EXPECT_NE(found, std::string::npos) << c.path << ": " << part << " in " << got;
            if (found != std::string::npos) at = found + part.size();
        }
        // Cases that list no parts hand back only a code, so any byte on the socket is an error.
        if (c.parts.empty()) {
            EXPECT_EQ(got, "") << c.path;
        }
    }

    // Raw lines.
    r.block.Method = nullptr;
    char ping[] = "PING\r\n", other[] = "HELO\r\n";
    r.block.Data = reinterpret_cast<uint8_t *>(ping);
    r.block.TotalBytes = 6;
    EXPECT_EQ(SampleRequest(&r.block), 2u);
    EXPECT_EQ(r.received(), "PONG\r\n");
    r.block.Data = reinterpret_cast<uint8_t *>(other);
    EXPECT_EQ(SampleRequest(&r.block), 1000u);
    EXPECT_EQ(r.received(), "");
}
