// The HTTP client against scripted loopback peers: URL parsing, header
// tables, the states of one transaction, the cache file, the own-instance
// permission, the client proxy, the transaction queue and the copy of an
// answer's name-space headers.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "instance_fixture.h"
#include "kivo_test.h"
#include "vnl/kivo_isapi.h"
#include "webagent/app/acl.h"
#include "webagent/base/http_request.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/server/client.h"
#include "webagent/server/config_pass.h"
#include "webagent/server/cookie.h"

using namespace kivo_test;
namespace fs = std::filesystem;

namespace {

// inet_addr returns network byte order, the order sin_addr wants, so these values can be put in a
// socket address or compared with parsed addresses without swapping.
uint32_t ip(const char *text) { return inet_addr(text); }

// A peer on 127.0.0.x that records each request and answers scripted bytes.
class StandIn {
public:
    // Wraps the single answer in a one-element list. Since the last answer repeats, every
    // connection that is not silent gets the same bytes.
    StandIn(const char *address, std::string answer, bool silent = false)
        : StandIn(address, std::vector<std::string>{std::move(answer)}, silent) {}
    // One answer per connection in turn, the last one repeated.
    StandIn(const char *address, std::vector<std::string> answers, bool silent = false, uint16_t fixed = 0)
        : answers_(std::move(answers)), silent_(silent) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // Lets a fixed port be bound again while closed connections of an earlier test still
        // linger on it.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ip(address);
        // Port 0, the default, makes the kernel pick a free port; bound_port reads the real number
        // back below, and tests build their URLs from it.
        a.sin_port = htons(fixed);
        bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
        // Listening starts before the constructor returns, so a client may connect at once: its
        // connection waits in the backlog until serve() accepts it.
        listen(fd_, 64);
        port = bound_port(fd_);
        // The thread starts last, when the socket, the port and all members are ready for it.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the thread's loops, the join waits for it, and only then is
    // the socket closed, so the thread never polls a closed descriptor. The waits are 10 or 20 ms
    // slices, so this is quick.
    ~StandIn() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    // Returns a copy made under the lock, because the serving thread may append another request
    // while the test looks at the result.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> hold(lock_);
        return requests_;
    }
    uint16_t port = 0;
    // Set once a client has closed its end, and not reset for later connections. The serving
    // thread sets it after the transaction, so tests wait for it with eventually().
    std::atomic<bool> saw_close{false};
    std::atomic<int> connections{0};

private:
    // Serves one connection at a time. Concurrent clients queue in the backlog, and the next is
    // accepted only when handle() has returned. The 60 s limit ends the thread even if nobody
    // destroys the peer.
    void serve() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            // A short wait instead of a blocking accept, so that stop_ is noticed within about 10
            // ms.
            if (poll(&p, 1, 10) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections;
            handle(c);
            close(c);
        }
    }
    // Reads one request (headers and a Content-Length body), bounded by 5 s.
    void handle(int c) {
        std::string text;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // npos means that the end of the headers has not been seen yet; afterwards this is the
        // total number of bytes to read.
        std::size_t want = std::string::npos;
        while (std::chrono::steady_clock::now() < end && !stop_) {
            std::size_t blank = text.find("\r\n\r\n");
            if (blank != std::string::npos && want == std::string::npos) {
                // The blank line is 4 bytes long. With it at offset 60 and a Content-Length of 7,
                // want becomes 71; without that header it stays 64 and the request ends with its
                // headers.
                want = blank + 4;
                std::size_t at = text.find("Content-Length: ");
                // The length must stand before the blank line, so the same words inside a body do
                // not count. 16 is the length of "Content-Length: ", and the match is
                // case-sensitive.
                if (at != std::string::npos && at < blank) want += std::strtoul(text.c_str() + at + 16, nullptr, 10);
            }
            if (want != std::string::npos && text.size() >= want) break;
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buffer[65536];
            ssize_t n = recv(c, buffer, sizeof buffer, 0);
            // A close or an error ends the reading early; what has arrived until then is still
            // recorded as the request.
            if (n <= 0) break;
            text.append(buffer, std::size_t(n));
        }
        {
            // The request is recorded before the answer goes out, so a test whose transaction has
            // received its answer finds the request in requests().
            std::lock_guard<std::mutex> hold(lock_);
            requests_.push_back(text);
        }
        // An HTTP/1.0 server ends its answer by closing its side.
        if (!silent_) {
            // With two answers the connections get indexes 0, 1, 1, 1 and so on. The list must
            // hold at least one entry, or size() - 1 would wrap around.
            const std::string &answer = answers_[std::min(answered_++, answers_.size() - 1)];
            // MSG_NOSIGNAL turns a write to a client that has already gone into an error return
            // instead of a SIGPIPE that would end the test program.
            send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            // Only the sending side is shut: the client sees the end of the answer, while the
            // receiving side stays open to notice the client's own close below.
            shutdown(c, SHUT_WR);
        }
        // Wait (bounded) for the client to close its end.
        for (int i = 0; i < 250 && !stop_; ++i) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char b;
            // Stray bytes are read and dropped one at a time; 0 is an orderly close, and an error
            // such as a reset counts as a close too.
            if (recv(c, &b, 1, 0) <= 0) {
                saw_close = true;
                break;
            }
        }
    }
    int fd_;
    std::vector<std::string> answers_;
    std::size_t answered_ = 0;
    bool silent_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> requests_;
};

// A bare working set with a cache directory, answering as 127.0.0.1:port.
class ClientSet {
public:
    explicit ClientSet(uint16_t port = 2301) : bare(0, 2301) {
        // The path is the same for every set and is wiped here, so cache_files() starts from zero.
        // Two sets alive at once would share the directory, and the second would empty it.
        cache = vnl_test::root() + "/client-cache";
        fs::remove_all(cache);
        fs::create_directories(cache);
        bare.ws->ClientCache = VnlKivoDuplicateString(cache.c_str(), &bare.ws->PoolRoot, &bare.ws->PoolGroup, "test", __LINE__);
        uint8_t own[4] = {127, 0, 0, 1};
        std::memcpy(bare.ws->HostNetIp, own, 4);
        bare.ws->Port = port;
    }
    std::size_t cache_files() const {
        std::size_t n = 0;
        // The cast to void only silences the warning about an unused loop variable.
        for (auto &e : fs::directory_iterator(cache)) (void)e, ++n;
        return n;
    }
    BareWorkingSet bare;
    std::string cache;
};

// What one transaction's progress calls saw.
struct Seen {
    // One entry for each progress call, in the order of the calls.
    std::vector<uint32_t> states;
    uint32_t status = 0, length = 0;
    std::string body;
    // The state at which record() asks the client to stop; -1 matches none of the states the tests
    // see.
    int stop_at = -1;
    std::string cache_name;
};
// A progress function receives nothing but the packet, so the test hands its Seen over through
// this pointer. It must point to a live object while a transaction with record() runs.
Seen *g_seen = nullptr;

int record(HTTPClientPacket *c) {
    Seen &s = *g_seen;
    s.states.push_back(c->State);
    // The file has to be read inside this call: it is gone once the transaction has ended, and
    // only the copies in Seen remain.
    if (c->State == KIVO_CLIENT_RESPONSE_DONE) {
        s.status = c->Status;
        s.length = c->ContentLength;
        if (c->CacheName) {
            s.cache_name = c->CacheName;
            s.body = read_file(c->CacheName);
        }
    }
    // Returning 0 stops the transaction, 1 lets it go on.
    return int(c->State) == s.stop_at ? 0 : 1;
}

std::string url_of(const char *host, uint16_t port, const char *path) {
    return std::string("http://") + host + ":" + std::to_string(port) + path;
}

}  // namespace

TEST(KivoClientUrl, AddressPortAndPathTable) {
    KIVO_NEED_PRIVATE_NETWORK();
    struct Row {
        const char *url;
        int ok;
        uint32_t address;
        uint32_t port;
        const char *path;
    };
    // An address that is in none of the URLs, so a row that expects it proves that the parser left
    // the caller's value alone. An unresolvable host still counts as parsed: the result is 1 and
    // the path is set.
    const uint32_t preset = ip("10.9.9.9");
    const Row rows[] = {
        {"http://127.0.0.2/x", 1, ip("127.0.0.2"), 2301, "/x"},
        {"http://127.0.0.2:49400/x", 1, ip("127.0.0.2"), 49400, "/x"},
        {"HTTP://10.1.2.3", 1, ip("10.1.2.3"), 2301, nullptr},
        {"http://no-such-host.invalid/y", 1, preset, 2301, "/y"},
        {"ftp://10.1.2.3/", 0, preset, 2301, nullptr},
    };
    for (const Row &r : rows) {
        uint32_t address = preset, port = 2301;
        const char *path = "unset";
        int ok = VnlKivoParseUrl(r.url, &address, &port, &path);
        EXPECT_EQ(ok, r.ok) << r.url;
        EXPECT_EQ(address, r.address) << r.url;
        EXPECT_EQ(port, r.port) << r.url;
        // After a failure the path is not checked. A URL without a path gives a null path here,
        // while ParseUrlString below gives "/" for one.
        if (r.ok) {
            EXPECT_STREQ(path, r.path) << r.url;
        }
    }
    const char *host = nullptr, *path = nullptr;
    uint32_t hostLength = 0, pathLength = 0;
    // The host keeps its port and comes back as a pointer with a length, 5 for "a.b:7", so it has
    // to be cut by length and not read as a terminated string.
    ASSERT_EQ(ParseUrlString("HTTP://a.b:7", &host, &hostLength, &path, &pathLength), 1);
    EXPECT_EQ(std::string(host, hostLength), "a.b:7");
    EXPECT_STREQ(path, "/");
    // The variables still hold the results of the call before, so the checks show that a failed
    // parse clears them.
    EXPECT_EQ(ParseUrlString("mailto:x", &host, &hostLength, &path, &pathLength), 0);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(pathLength, 0u);
}

TEST(KivoClientUrl, HeaderTableJoinsSameNameOnly) {
    ClientSet set;
    // Local copies, because AddRawSymbol takes both by address.
    uint32_t root = set.bare.ws->PoolRoot, group = set.bare.ws->PoolGroup;
    HTTPHeaderSymbols *table = nullptr;
    AddRawSymbol(&root, &group, &table, "Accept", "a", nullptr, 0);
    // Names match without regard to case: this value joins the first node as "a, b" and the first
    // spelling of the name stays. "Accept-X" below only shares the beginning and gets a node of
    // its own.
    AddRawSymbol(&root, &group, &table, "accept", "b", nullptr, 0);
    AddRawSymbol(&root, &group, &table, "Accept-X", "c", nullptr, 0);
    // With a null name the text is split at its colon; without a colon nothing is added and the
    // result is null.
    EXPECT_EQ(AddRawSymbol(&root, &group, &table, nullptr, "no colon here", nullptr, 0), nullptr);
    AddRawSymbol(&root, &group, &table, nullptr, "Raw:v", nullptr, 0);
    // The last argument 1 forces a new node, so "d" is not joined to the "Accept" that is already
    // there.
    AddRawSymbol(&root, &group, &table, "Accept", "d", nullptr, 1);
    std::vector<std::string> got;
    for (HTTPHeaderSymbols *n = table; n; n = n->Next) got.push_back(std::string(n->Name) + "=" + n->Value);
    EXPECT_EQ(got, (std::vector<std::string>{"Accept=a, b", "Accept-X=c", "Raw=v", "Accept=d"}));
}

TEST(KivoClientTransaction, StatesBodyAndCacheFile) {
    KIVO_NEED_PRIVATE_NETWORK();
    ClientSet set;
    StandIn peer("127.0.0.2", "HTTP/1.0 200 Ok\r\nContent-length: 10\r\n\r\n0123456789");
    Seen seen;
    g_seen = &seen;
    EXPECT_EQ(ClientProcessUrl(set.bare.ws, "GET", url_of("127.0.0.2", peer.port, "/x").c_str(), nullptr, nullptr,
                               nullptr, 0, record, 0),
              0);
    // The whole sequence is compared, so a progress call that is added, dropped or moved fails
    // here.
    EXPECT_EQ(seen.states, (std::vector<uint32_t>{0, 19, 1, 16, 2, 3, 4, 5, 6, 8, 10, 11, 13, 14}));
    EXPECT_EQ(seen.status, 200u);
    EXPECT_EQ(seen.length, 10u);
    EXPECT_EQ(seen.body, "0123456789");
    // rfind with position 0 tests for a prefix: the cache file must lie directly under this set's
    // directory path.
    EXPECT_EQ(seen.cache_name.rfind(set.cache + "/", 0), 0u);
    // The file existed during the progress call that read it, and the client removed it before
    // returning.
    EXPECT_FALSE(fs::exists(seen.cache_name));
    ASSERT_EQ(peer.requests().size(), 1u);
    // The exact bytes: a GET without a body carries neither a Content-Type nor a Content-Length
    // line.
    EXPECT_EQ(peer.requests()[0], "GET /x HTTP/1.0\r\nAccept: */*\r\n\r\n");
    EXPECT_TRUE(eventually([&] { return peer.saw_close.load(); }));
}

TEST(KivoClientTransaction, StopGarbageAndSilentPeer) {
    KIVO_NEED_PRIVATE_NETWORK();
    ClientSet set;
    {
        // Stopped before the cache file: no body, the connection still closed.
        StandIn peer("127.0.0.2", "HTTP/1.0 200 Ok\r\nContent-length: 10\r\n\r\n0123456789");
        Seen seen;
        seen.stop_at = 6;
        g_seen = &seen;
        ClientProcessUrl(set.bare.ws, "GET", url_of("127.0.0.2", peer.port, "/x").c_str(), nullptr, nullptr, nullptr,
                         0, record, 0);
        // Compared with the full run, 8, 10 and 11 are missing after the stop at 6, but the
        // closing states 13 and 14 are still reported.
        EXPECT_EQ(seen.states, (std::vector<uint32_t>{0, 19, 1, 16, 2, 3, 4, 5, 6, 13, 14}));
        EXPECT_EQ(seen.body, "");
        EXPECT_TRUE(eventually([&] { return peer.saw_close.load(); }));
        EXPECT_EQ(set.cache_files(), 0u);
    }
    {
        StandIn peer("127.0.0.2", "garbage\r\n\r\n");
        Seen seen;
        g_seen = &seen;
        ClientProcessUrl(set.bare.ws, "GET", url_of("127.0.0.2", peer.port, "/x").c_str(), nullptr, nullptr, nullptr,
                         0, record, 0);
        // An answer without a readable status line still reaches the response-done state, with
        // status 500 in place of a parsed one.
        EXPECT_EQ(seen.status, 500u);
    }
    {
        // A peer that never answers ends as a failed receive within the time-out.
        setenv("VNL_TEST_KIVO_CLIENT_TIMEOUT_MS", "500", 1);
        StandIn peer("127.0.0.2", "", true);
        Seen seen;
        g_seen = &seen;
        auto start = std::chrono::steady_clock::now();
        ClientProcessUrl(set.bare.ws, "GET", url_of("127.0.0.2", peer.port, "/x").c_str(), nullptr, nullptr, nullptr,
                         0, record, 0);
        unsetenv("VNL_TEST_KIVO_CLIENT_TIMEOUT_MS");
        // 4 s leaves ample room above the 500 ms time-out, yet stays below the roughly 5 s for
        // which the silent peer holds the connection, so a pass cannot come from the peer closing
        // first.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
        ASSERT_FALSE(seen.states.empty());
        // A failed receive ends with state 12, not with 14 as a finished or stopped transaction
        // does.
        EXPECT_EQ(seen.states.back(), 12u);
        EXPECT_EQ(set.cache_files(), 0u);
    }
}

TEST(KivoClientTransaction, BodyAndHeadersArriveWhole) {
    KIVO_NEED_PRIVATE_NETWORK();
    ClientSet set;
    // There is no Content-length line, so only the peer's shutdown marks the end of this body.
    StandIn peer("127.0.0.2", "HTTP/1.0 200 Ok\r\n\r\nread until close");
    std::string body(200000, 'b');
    // Every seventh byte is changed, giving a, h, o, v, c and so on. A lost, repeated or swapped
    // piece of the large body then shows up in the comparison, which a run of equal letters could
    // hide.
    for (std::size_t i = 0; i < body.size(); i += 7) body[i] = char('a' + i % 26);
    Seen seen;
    g_seen = &seen;
    ClientProcessUrl(set.bare.ws, "POST", url_of("127.0.0.2", peer.port, "/p").c_str(), "text/plain", nullptr,
                     body.data(), uint32_t(body.size()), record, 0);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0], "POST /p HTTP/1.0\r\nAccept: */*\r\nContent-Type: text/plain\r\nContent-Length: 200000\r\n\r\n" + body);
    EXPECT_EQ(seen.body, "read until close");
    // Skips the first two states and takes the next seven. 16 comes three times, once for each
    // header line of this request (Accept, Content-Type, Content-Length), where the plain GET has
    // one line and one 16.
    std::vector<uint32_t> tail(seen.states.begin() + 2, seen.states.begin() + 9);
    EXPECT_EQ(tail, (std::vector<uint32_t>{1, 16, 16, 16, 2, 17, 18}));
}

TEST(KivoClientTransaction, OwnInstanceOnlyWithPermission) {
    KIVO_NEED_PRIVATE_NETWORK();
    StandIn self("127.0.0.1", "HTTP/1.0 200 Ok\r\nContent-length: 2\r\n\r\nok");
    // The set takes over the peer's port, so the URL below names the client's own instance.
    ClientSet set(self.port);
    Seen seen;
    g_seen = &seen;
    std::string url = url_of("127.0.0.1", self.port, "/sample/vars");
    EXPECT_EQ(ClientProcessUrl(set.bare.ws, "GET", url.c_str(), nullptr, nullptr, nullptr, 0, record, 0), 0);
    // The refusal shows only here: the call returns 0 just as for a success, but the transaction
    // ends after its first progress call.
    EXPECT_EQ(seen.states, (std::vector<uint32_t>{0}));
    seen = Seen();
    // The same URL with the permission as last argument goes through.
    ClientProcessUrl(set.bare.ws, "GET", url.c_str(), nullptr, nullptr, nullptr, 0, record, 0, 1);
    EXPECT_EQ(seen.status, 200u);
    // Many concurrent transactions, alternating: only the permitted ones arrive.
    g_seen = nullptr;
    std::vector<std::thread> threads;
    for (int i = 0; i < 40; ++i)
        threads.emplace_back([&, i] {
            // Odd numbers carry the permission, even ones do not. They run at the same time on one
            // working set, so a permission that leaked from one transaction to another would
            // change the count.
            ClientProcessUrl(set.bare.ws, "GET", url.c_str(), nullptr, nullptr, nullptr, 0, nullptr, 0, i % 2);
        });
    for (auto &t : threads) t.join();
    // 20 permitted threads and the single permitted call above make 21. The next line repeats the
    // check so that a failure prints the real number.
    EXPECT_TRUE(eventually([&] { return self.connections.load() == 21; }));
    EXPECT_EQ(self.connections.load(), 21);
}

TEST(KivoClientTransaction, ClientProxyCarriesTheFullUrl) {
    KIVO_NEED_PRIVATE_NETWORK();
    StandIn proxy("127.0.0.1", "HTTP/1.0 200 Ok\r\nContent-length: 0\r\n\r\n");
    StandIn target("127.0.0.2", "HTTP/1.0 200 Ok\r\nContent-length: 0\r\n\r\n");
    StandIn local("127.0.0.1", "HTTP/1.0 200 Ok\r\nContent-length: 0\r\n\r\n");
    ClientSet set;
    std::string proxyUrl = url_of("127.0.0.1", proxy.port, "");
    set.bare.ws->ClientProxy = VnlKivoDuplicateString(proxyUrl.c_str(), &set.bare.ws->PoolRoot, &set.bare.ws->PoolGroup, "test", __LINE__);
    std::string far = url_of("127.0.0.2", target.port, "/x");
    ClientProcessUrl(set.bare.ws, "GET", far.c_str(), nullptr, nullptr, nullptr, 0, nullptr, 0);
    // The loopback address is reached directly in spite of the proxy. The port differs from the
    // set's own 2301, so this is not a call to the own instance and needs no permission.
    ClientProcessUrl(set.bare.ws, "GET", url_of("127.0.0.1", local.port, "/y").c_str(), nullptr, nullptr, nullptr, 0,
                     nullptr, 0);
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A proxy has to learn the target from the request line, so it gets the full URL, while the
    // direct request below carries only the path.
    EXPECT_EQ(proxy.requests()[0].rfind("GET " + far + " HTTP/1.0\r\n", 0), 0u);
    EXPECT_TRUE(target.requests().empty());
    ASSERT_EQ(local.requests().size(), 1u);
    EXPECT_EQ(local.requests()[0].rfind("GET /y HTTP/1.0\r\n", 0), 0u);
}

namespace {
int queue_length(KIVOWorkingSet *ws) {
    int n = 0;
    // Walks the list without taking a lock, so it is called only when no transaction is running.
    for (auto *node = static_cast<KivoClientTransaction *>(ws->ClientQueue); node; node = node->Next) ++n;
    return n;
}
}  // namespace

TEST(KivoClientTransaction, QueueKeepsOneNodePerId) {
    KIVO_NEED_PRIVATE_NETWORK();
    ClientSet set;
    // All three rounds use the same transaction id: the first queues a node, the second must not
    // add another, and the 404 must not queue at all.
    for (const char *status : {"200 Ok", "200 Ok", "404 Not Found"}) {
        StandIn peer("127.0.0.2", std::string("HTTP/1.0 ") + status + "\r\nContent-length: 0\r\n\r\n");
        HTTPClientPacket *c = VnlKivoClientConnect(set.bare.ws, nullptr, ip("127.0.0.2"), peer.port);
        ASSERT_NE(c, nullptr);
        c->TransactionId = VnlKivoDuplicateString("EX000001-00000001-00000002", &set.bare.ws->PoolRoot, &set.bare.ws->PoolGroup, "test", __LINE__);
        Seen seen;
        g_seen = &seen;
        c->Progress = record;
        VnlKivoClientOpenRequest(c, "GET", "/t", nullptr, nullptr, nullptr, KIVO_CLIENT_SYNCHRONOUS, nullptr);
        VnlKivoClientSendRequest(c, nullptr, nullptr, nullptr, 0, nullptr);
        // State 21 is reported when an answer puts the transaction into the queue. The second 200
        // reports it too, although the length stays 1.
        bool queued = std::find(seen.states.begin(), seen.states.end(), 21u) != seen.states.end();
        EXPECT_EQ(queued, std::string(status) == "200 Ok") << status;
        // In the synchronous form the packet remains the caller's and has to be freed here.
        VnlKivoClientFreeResources(c);
    }
    EXPECT_EQ(queue_length(set.bare.ws), 1);
    // One character short of the queued id: a matching beginning must not remove the node.
    KIVOClientDeleteCallback(set.bare.ws, "EX000001-00000001-0000000");
    EXPECT_EQ(queue_length(set.bare.ws), 1);
    KIVOClientDeleteCallback(set.bare.ws, "EX000001-00000001-00000002");
    EXPECT_EQ(queue_length(set.bare.ws), 0);
}

namespace {
struct FakeRequest {
    // The number the request hands out for its own name space; it has to replace the 16 of the
    // answer.
    int number = 7;
    std::vector<std::string> added;
};
// Plays the server's support function: 2020 writes the request's number to data, 2012 collects the
// header line in buffer, and any other code just succeeds.
int fake_support(void *connection, uint32_t code, void *buffer, uint32_t *, void *data) {
    auto *r = static_cast<FakeRequest *>(connection);
    if (code == 2020) *static_cast<uint32_t *>(data) = uint32_t(r->number);
    if (code == 2012) r->added.push_back(static_cast<const char *>(buffer));
    return 1;
}
}  // namespace

TEST(KivoClientTransaction, NameSpaceHeadersRenumbered) {
    ClientSet set;
    // A packet without a connection is enough, since the header lines are fed to the parser
    // directly.
    HTTPClientPacket *c = ClientOpen(set.bare.ws);
    ASSERT_NE(c, nullptr);
    for (const char *line : {"Server: x", "Opt: x; ns=16", "16-Trace: t", "Other: 16"}) {
        std::string text = line;
        ParseHttpResponseHeader(text.data(), uint32_t(text.size()), c);
    }
    FakeRequest request;
    _EXTENSION_CONTROL_BLOCK ecb;
    std::memset(&ecb, 0, sizeof ecb);
    ecb.ConnectionId = &request;
    ecb.ServerSupportFunction = fake_support;
    VnlKivoAddClientExtensionHeaders(c, &ecb);
    // 16 becomes 7 both in the announcing line and in the prefix of the name. "Server" and "Other:
    // 16" are not copied: a 16 in the value does not make a header part of the name space. The
    // blank after the colon is gone.
    EXPECT_EQ(request.added, (std::vector<std::string>{"Opt:x; ns=7", "7-Trace:t"}));
    VnlKivoClientFreeResources(c);
}

namespace {
struct ApiSeen {
    std::vector<std::string> ids;
    // -1 means that the send-header state was never reached, which differs from the 0 the update
    // is expected to return.
    int update_null = -1;
    uint32_t status = 0;
    std::string whole;
};
ApiSeen *g_api = nullptr;

// One progress function for several tests, steered by the user object: 1 adds a callback once
// connected, 2 turns the proxy off, 0 does neither. The other states are handled alike for all.
int api_progress(HTTPClientPacket *c) {
    ApiSeen &s = *g_api;
    switch (KIVOClientState(c)) {
    case KIVO_CLIENT_OPENED:
        // Done in the opened state, before the connection exists, because the choice between proxy
        // and target has to be made by then.
        if (KIVOClientGetUserObject(c) == 2) KIVOClientDisableProxy(c);
        break;
    case KIVO_CLIENT_CONNECTED: {
        char *id = nullptr;
        if (KIVOClientGetUserObject(c) == 1 && KIVOClientAddCallback(c, &id)) s.ids.push_back(id);
        break;
    }
    case KIVO_CLIENT_SEND_HEADER:
        s.update_null = KIVOClientUpdateHeader(c, nullptr);
        break;
    case KIVO_CLIENT_RESPONSE_DONE:
        s.status = KIVOClientStatus(c);
        // As in record(), the cache file is read while the transaction still holds it.
        s.whole = read_file(KIVOClientCacheFileName(c));
        break;
    default:
        break;
    }
    return 1;
}
}  // namespace

TEST(KivoClientInterface, CallbackIdsHeadersAndQueue) {
    KIVO_NEED_PRIVATE_NETWORK();
    ClientSet set;
    // Shows up as EX000011, both at the start of each id and in the Isapi field of the callback
    // URL.
    set.bare.ws->ConfigurationId = 33;
    StandIn peer("127.0.0.2", "HTTP/1.0 200 Ok\r\nContent-length: 3\r\n\r\nabc");
    ApiSeen seen;
    g_api = &seen;
    std::string url = url_of("127.0.0.2", peer.port, "/cb");
    KIVOClientGetUrl(set.bare.ws, url.c_str(), api_progress, 1);
    KIVOClientGetUrl(set.bare.ws, url.c_str(), api_progress, 1);
    ASSERT_EQ(seen.ids.size(), 2u);
    EXPECT_EQ(seen.update_null, 0);
    EXPECT_EQ(seen.status, 200u);
    EXPECT_EQ(seen.whole, "abc");
    for (const std::string &id : seen.ids) EXPECT_EQ(id.rfind("EX000011-", 0), 0u) << id;
    // The middle field is the time in seconds: the two calls may straddle a tick.
    unsigned long t0 = std::stoul(seen.ids[0].substr(9, 8), nullptr, 16), t1 = std::stoul(seen.ids[1].substr(9, 8), nullptr, 16);
    // The subtraction is unsigned, so a second id with an earlier time would wrap to a huge number
    // and fail as well.
    EXPECT_LE(t1 - t0, 2ul) << seen.ids[0] << " " << seen.ids[1];
    // The times may be equal, so the last field alone has to keep two ids of the same second
    // apart.
    EXPECT_NE(seen.ids[0].substr(18), seen.ids[1].substr(18));
    ASSERT_EQ(peer.requests().size(), 2u);
    const std::string first = peer.requests()[0];
    // The line ends on both sides make sure that a whole header line is matched, not a part of
    // one.
    EXPECT_NE(first.find("\r\nVarnel-WBEM-Transaction-Id: " + seen.ids[0] + "\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\r\nVarnel-WBEM-Transaction-Url: /Proxy/Transaction?Port=2301&Isapi=EX000011\r\n"),
              std::string::npos)
        << first;
    // Two different ids make two nodes, unlike the repeated id in the queue test above.
    EXPECT_EQ(queue_length(set.bare.ws), 2);
    KIVOClientDeleteCallback(set.bare.ws, seen.ids[0].c_str());
    EXPECT_EQ(queue_length(set.bare.ws), 1);
}

TEST(KivoClientInterface, OwnInstanceAndDisabledProxy) {
    KIVO_NEED_PRIVATE_NETWORK();
    StandIn self("127.0.0.1", "HTTP/1.0 200 Ok\r\nContent-length: 4\r\n\r\nself");
    // Answers 502 with an empty body, so a request that wrongly went through the proxy would also
    // spoil the bodies compared below.
    StandIn proxy("127.0.0.1", "HTTP/1.0 502 Bad Gateway\r\nContent-length: 0\r\n\r\n");
    StandIn target("127.0.0.2", "HTTP/1.0 200 Ok\r\nContent-length: 6\r\n\r\ntarget");
    ClientSet set(self.port);
    std::string proxyUrl = url_of("127.0.0.1", proxy.port, "");
    set.bare.ws->ClientProxy =
        VnlKivoDuplicateString(proxyUrl.c_str(), &set.bare.ws->PoolRoot, &set.bare.ws->PoolGroup, "test", __LINE__);
    ApiSeen seen;
    g_api = &seen;
    // An exported call may reach its own instance.
    KIVOClientGetUrl(set.bare.ws, url_of("127.0.0.1", self.port, "/sample/vars").c_str(), api_progress, 0);
    EXPECT_EQ(seen.whole, "self");
    // Without the proxy the target is reached directly.
    KIVOClientGetUrl(set.bare.ws, url_of("127.0.0.2", target.port, "/x").c_str(), api_progress, 2);
    EXPECT_EQ(seen.whole, "target");
    EXPECT_TRUE(proxy.requests().empty());
    // A POST of a file body.
    std::string file = set.cache + "/../post-body";
    write_file(file, "a=1&b=2");
    EXPECT_EQ(KIVOClientPostUrl(set.bare.ws, url_of("127.0.0.2", target.port, "/p").c_str(),
                                "application/x-www-form-urlencoded", file.c_str(), api_progress, 2),
              0);
    ASSERT_EQ(target.requests().size(), 2u);
    const std::string post = target.requests()[1];
    EXPECT_EQ(post.rfind("POST /p HTTP/1.0\r\n", 0), 0u);
    // The file holds 7 bytes, and the body follows right after the blank line.
    EXPECT_NE(post.find("\r\nContent-Length: 7\r\n\r\na=1&b=2"), std::string::npos) << post;
    fs::remove(file);
}

namespace {
std::string jar_of(ClientSet &set) { return read_file(std::string(set.bare.ws->StartupBlock->WBEMDirectory) + "/COOKIE.DAT"); }

std::string cookie_header(const std::string &request) {
    std::size_t at = request.find("\r\nCookie: ");
    // The 10 skipped characters are the line end and "Cookie: "; the value runs to the next line
    // end. An empty result means that no cookie was sent.
    if (at == std::string::npos) return "";
    return request.substr(at + 10, request.find("\r\n", at + 10) - at - 10);
}

// No blank is added after the colon: the caller's text brings its own, which matters because the
// jar stores the text with its blanks.
std::string set_cookie(const std::string &text) {
    return "HTTP/1.0 200 Ok\r\nSet-Cookie:" + text + "\r\nContent-length: 0\r\n\r\n";
}
}  // namespace

TEST(KivoClientCookies, JarRecordsOrderAndMatching) {
    KIVO_NEED_PRIVATE_NETWORK();
    ClientSet set;
    std::string data = vnl_test::root() + "/cookie-data";
    fs::remove_all(data);
    fs::create_directories(data);
    std::snprintf(set.bare.ws->StartupBlock->WBEMDirectory, sizeof set.bare.ws->StartupBlock->WBEMDirectory, "%s",
                  data.c_str());
    const std::string ok = "HTTP/1.0 200 Ok\r\nContent-length: 0\r\n\r\n";
    // One answer per connection: the first three set a, A and B, two plain ones follow, the sixth
    // sets n, and all later ones are plain. Adding or moving a get() below shifts which cookie is
    // set when.
    StandIn peer("127.0.0.2", {set_cookie(" a=0; path=/"), set_cookie(" A=1; path=/"), set_cookie(" B=2; path=/app"),
                               ok, ok, set_cookie("  n  = v  ;path=/"), ok});
    StandIn other("127.0.0.2", ok);
    auto get = [&](uint16_t port, const char *path) {
        ClientProcessUrl(set.bare.ws, "GET", url_of("127.0.0.2", port, path).c_str(), nullptr, nullptr, nullptr, 0,
                         nullptr, 0);
    };
    get(peer.port, "/");
    std::string url = url_of("127.0.0.2", peer.port, "/");
    std::string jar = jar_of(set);
    ASSERT_GE(jar.size(), 8u);
    // The jar starts with this 4-byte mark. Each record is then a 4-byte length in the machine's
    // byte order, followed by that many bytes.
    EXPECT_EQ(jar.substr(0, 4), "<ok>");
    uint32_t length;
    std::memcpy(&length, jar.data() + 4, 4);
    // A record holds the URL and the cookie text, plus two more bytes.
    EXPECT_EQ(length, url.size() + std::strlen(" a=0; path=/") + 2);
    EXPECT_EQ(jar.size(), 8 + length);
    // Cookies can open a session, so only the file's owner may read or write the jar.
    EXPECT_EQ(file_mode(data + "/COOKIE.DAT"), 0600u);
    get(peer.port, "/");  // A=1 replaces a=0 in place
    // The new text is as long as the old one, so an unchanged size proves a replacement and not a
    // second record. It also shows that cookie names match without regard to case.
    EXPECT_EQ(jar_of(set).size(), jar.size());
    EXPECT_NE(jar_of(set).find(" A=1; path=/"), std::string::npos);
    get(peer.port, "/");  // B=2 with path /app goes before A
    get(peer.port, "/app/x");
    get(peer.port, "/other");
    get(other.port, "/app/x");
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 5u);
    // The second request was sent before its answer replaced the cookie, so it still carries the
    // old one.
    EXPECT_EQ(cookie_header(requests[1]), "a=0");
    // Both paths match /app/x and the more specific one goes first. /other below matches only "/",
    // so B stays out.
    EXPECT_EQ(cookie_header(requests[3]), "B=2, A=1");
    EXPECT_EQ(cookie_header(requests[4]), "A=1");
    ASSERT_EQ(other.requests().size(), 1u);
    // The same host on another port gets no cookie: the port is part of the match.
    EXPECT_EQ(cookie_header(other.requests()[0]), "");
    // Blanks inside the pair are kept, the ones around it are not sent; its
    // path "/" is a prefix of its own, so it goes before A.
    get(peer.port, "/other");
    get(peer.port, "/other");
    EXPECT_EQ(cookie_header(peer.requests()[6]), "n  = v, A=1");
    // A cut last record (A): the earlier ones still go out, the next store drops the tail.
    std::string whole = jar_of(set);
    // The last record's length now promises 3 bytes more than the file holds.
    write_file(data + "/COOKIE.DAT", whole.substr(0, whole.size() - 3));
    StandIn again("127.0.0.2", {ok, set_cookie(" C=3")});
    get(peer.port, "/other");
    EXPECT_EQ(cookie_header(peer.requests()[7]), "n  = v");
    get(again.port, "/");
    get(again.port, "/");
    std::string rewritten = jar_of(set);
    // The first request to the new peer stores nothing; the cookie in its second answer makes the
    // client write the jar again, without the damaged record and with the three whole ones.
    EXPECT_EQ(rewritten.find("A=1"), std::string::npos);
    EXPECT_NE(rewritten.find("n  = v"), std::string::npos);
    EXPECT_NE(rewritten.find(" C=3"), std::string::npos);
    EXPECT_NE(rewritten.find("B=2"), std::string::npos);
}

TEST(KivoClientCookies, ParsedElements) {
    CookieElement e[50];
    int n = 0;
    const char *text = "  n  = v  ;path=/app; secure;x=1";
    // 50 is the room in the array; n receives the number of elements found.
    ParseCookie(text, e, 50, &n);
    ASSERT_EQ(n, 4);
    // Blanks before the name and the value are skipped, but those behind them stay in the lengths.
    EXPECT_EQ(std::string(e[0].Name, e[0].NameLength), "n  ");
    EXPECT_EQ(std::string(e[0].Value, e[0].ValueLength), "v  ");
    EXPECT_EQ(e[0].Number, 1u);
    // "path" belongs to the cookie before it and so shares its Number 1. "x=1" is no attribute but
    // begins the next cookie, which raises Number to 2.
    EXPECT_EQ(e[1].Type, 1u);
    EXPECT_EQ(e[1].Number, 1u);
    EXPECT_EQ(e[2].Type, 3u);
    EXPECT_EQ(e[3].Type, 4u);
    EXPECT_EQ(e[3].Number, 2u);
    // The result points into the caller's array; null means that no element matches.
    EXPECT_EQ(FindCookieAttribute(e, n, 1, 1), &e[1]);
    EXPECT_EQ(FindCookieAttribute(e, n, 2, 1), nullptr);
}

namespace {
// Atomic, because the completion function runs on the client's thread while the test polls from
// its own.
std::atomic<int> g_completed{0};
std::atomic<uint32_t> g_completed_status{0};
void count_completion(HTTPClientPacket *c) {
    // The status is stored before the counter goes up, so whoever sees the count also sees this
    // status.
    g_completed_status = c->Status;
    ++g_completed;
}
}  // namespace

TEST(KivoClientTransaction, ThreadedFormFreesItself) {
    KIVO_NEED_PRIVATE_NETWORK();
    ClientSet set;
    StandIn peer("127.0.0.2", "HTTP/1.0 201 Created\r\nContent-length: 2\r\n\r\nok");
    g_completed = 0;
    HTTPClientPacket *c = VnlKivoClientConnect(set.bare.ws, nullptr, ip("127.0.0.2"), peer.port);
    ASSERT_NE(c, nullptr);
    VnlKivoClientOpenRequest(c, "GET", "/t", nullptr, nullptr, nullptr, 0, count_completion);
    // The thread is already counted when the request is opened, before anything is sent.
    EXPECT_EQ(set.bare.ws->ClientThreads, 1u);
    VnlKivoClientSendRequest(c, nullptr, nullptr, nullptr, 0, nullptr);  // the thread owns the packet now
    // Waits for the thread count as well as the completion: the thread goes on using the working
    // set after the completion call, and the set is destroyed at the end of this test.
    EXPECT_TRUE(eventually([&] { return g_completed.load() == 1 && set.bare.ws->ClientThreads == 0; }));
    EXPECT_EQ(g_completed_status.load(), 201u);
    EXPECT_TRUE(eventually([&] { return peer.saw_close.load(); }));
    EXPECT_EQ(set.cache_files(), 0u);
}

TEST(KivoClientForwarding, RecordListWalksInOrderAndEmpties) {
    ClientSet set;
    KIVOLoaded *head = nullptr;
    for (const char *name : {"A", "B", "C"}) {
        KIVORecord record;
        std::memset(&record, 0, sizeof record);
        std::strcpy(record.Name, name);
        // The record is a local of the loop body, so the list needs its own copy for the names to
        // be readable later.
        PushExtensionForProxy(&set.bare.ws->PoolRoot, &set.bare.ws->PoolGroup, &head, &record);
    }
    // With a null record the call only returns the first entry and removes nothing.
    KIVORecord *first = PopExtensionForProxy(&head, nullptr);
    ASSERT_NE(first, nullptr);
    // A record that is not the first one's removes nothing.
    KIVORecord other;
    EXPECT_EQ(PopExtensionForProxy(&head, &other), first);
    std::string walked;
    // Each call removes the first entry and returns the next one. The name is read before that, as
    // r must not be used once it has been passed in.
    for (KIVORecord *r = first; r; r = PopExtensionForProxy(&head, r)) walked += r->Name;
    EXPECT_EQ(walked, "ABC");
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(PopExtensionForProxy(&head, nullptr), nullptr);
}

namespace {
struct Forwarded {
    std::string written;
};
int capture_write(void *connection, const void *data, uint32_t *bytes, uint32_t) {
    // The connection is the request packet set as ConnectionId, and its User field leads to the
    // buffer of the test. The text is appended because an answer may come in several writes.
    auto *r = static_cast<HTTPRequestPacket *>(connection);
    static_cast<Forwarded *>(r->User)->written.append(static_cast<const char *>(data), *bytes);
    return 1;
}
}  // namespace

TEST(KivoClientForwarding, RequestHeadersOutAnswerBack) {
    ClientSet set;
    // Ends up in the forwarded version header as 003, 092, 000 and 1, that is 0030920001.
    set.bare.ws->MajorVersion = 3;
    set.bare.ws->MinorVersion = 92;
    set.bare.ws->BuildVersion = 0;
    set.bare.ws->FinalRelease = 1;
    const char *answer = "HTTP/1.0 404 Nope\r\nA:  b\r\nContent-length: 3\r\n\r\nabc";
    struct Case {
        uint32_t method;
        const char *line;
        bool marked;
    } cases[] = {{1, "GET /Proxy/127_0_0_2/1/x?q=1 HTTP/1.0", false}, {5, "OPTIONS /x HTTP/1.0", true}};
    for (const Case &k : cases) {
        StandIn peer("127.0.0.2", answer);
        HTTPRequestPacket request;
        std::memset(&request, 0, sizeof request);
        request.WorkingSet = set.bare.ws;
        request.Method = k.method;
        // A GET's query is no body.
        char query[] = "q=1";
        // Content is set on purpose: the forwarded bytes compared below must contain neither a
        // Content-Length nor these four characters.
        request.Content = query;
        request.ContentLength = 4;
        HTTPHeaderSymbols *table = nullptr;
        // The header nodes get a pool group of their own, which the end of each round clears.
        uint32_t group = KIVO_FREE_GROUP;
        // The user name header is not passed on: it is missing from the expected request, while
        // the cookie and X arrive in their order.
        for (auto [name, value] : {std::pair{"Cookie", "a=1"}, {"Varnel-WBEM-UserName", "administrator"}, {"X", "y"}})
            VnlKivoAddHeaderToTable(-1, &set.bare.ws->PoolRoot, &group, &table, name, value);
        request.HeaderTable = table;
        Forwarded seen;
        request.User = &seen;
        _EXTENSION_CONTROL_BLOCK ecb;
        std::memset(&ecb, 0, sizeof ecb);
        ecb.ConnectionId = &request;
        ecb.WriteClient = capture_write;
        request.ControlBlock = &ecb;
        VnlKivoProxy(&request, ip("127.0.0.2"), peer.port, k.line, nullptr, 0, RedirectProcess);
        ASSERT_EQ(peer.requests().size(), 1u) << k.line;
        EXPECT_EQ(peer.requests()[0], std::string(k.line) +
                                          "\r\nCookie: a=1\r\nX: y\r\nFile-Redirect: Allowed\r\n"
                                          "Varnel-HTTPServerVersion: 0030920001\r\n\r\n");
        // Header lines are written anew with a single blank after the colon, so "A:  b" becomes
        // "A: b". The status line and the body pass unchanged.
        EXPECT_EQ(seen.written, "HTTP/1.0 404 Nope\r\nA: b\r\nContent-length: 3\r\n\r\nabc") << k.line;
        // Only the OPTIONS round sets bit 0x4 in the response flags, though both get the same
        // answer.
        EXPECT_EQ((request.ResponseFlags & 0x4) != 0, k.marked) << k.line;
        VnlKivoClearPool(set.bare.ws->PoolRoot, group, "test", __LINE__);
    }
    // Nobody answering: nothing written, nothing marked.
    HTTPRequestPacket request;
    std::memset(&request, 0, sizeof request);
    request.WorkingSet = set.bare.ws;
    request.Method = 5;
    // Nothing listens on port 1 of this address. The request has no control block, so the failing
    // path must not try to write an answer.
    EXPECT_EQ(VnlKivoProxy(&request, ip("127.0.0.2"), 1, "OPTIONS /x HTTP/1.0", nullptr, 0, RedirectProcess), 0);
    EXPECT_EQ(request.ResponseFlags, 0u);
}

TEST(KivoClientForwarding, ProbeAsksThePortsHolder) {
    ClientSet set;
    struct Case {
        const char *answer;
        int result;
    } cases[] = {{"HTTP/1.0 200 Ok\r\n\r\n", 5}, {"HTTP/1.0 404 Not Found\r\n\r\n", 0}};
    for (const Case &k : cases) {
        StandIn peer("127.0.0.1", k.answer);
        // 5 stands for a holder that answered 200, 0 for one that did not.
        EXPECT_EQ(VnlKivoCheckActive(set.bare.ws, peer.port, "A b&c"), k.result) << k.answer;
        ASSERT_EQ(peer.requests().size(), 1u);
        // The blank is dropped and the ampersand is escaped twice: & becomes %26, whose percent
        // sign then becomes %25, which gives %2526.
        EXPECT_EQ(peer.requests()[0].rfind("GET /Proxy/Verify?Name=Ab%2526c HTTP/1.0\r\n", 0), 0u) << peer.requests()[0];
    }
    // A free port is not asked.
    uint16_t free_port;
    {
        // Takes a port from the kernel and gives it back at the end of the block, leaving a number
        // on which nothing listens.
        StandIn gone("127.0.0.1", "");
        free_port = gone.port;
    }
    EXPECT_EQ(VnlKivoCheckActive(set.bare.ws, free_port, "A"), 0);
}

namespace {
std::string admin_hash() {
    // The list ends with an entry whose Size is 0; without the administrator the result is empty.
    for (std::size_t i = 0; UserGroupList[i].Size != 0; ++i)
        if (std::strcmp(UserGroupList[i].UserName, "administrator") == 0) return UserGroupList[i].PasswordHash;
    return "";
}

std::string redirect_to_login() {
    return "HTTP/1.0 302 Moved Temporarily\r\nLocation: /vnllogin.htm?RedirectUrl=/x\r\nContent-length: 0\r\n\r\n";
}

std::string request_line(const std::string &request) { return request.substr(0, request.find("\r\n")); }
}  // namespace

TEST(KivoClientLogin, RedirectLoginResponseAndOneRetry) {
    KIVO_NEED_PRIVATE_NETWORK();
    ClientSet set;  // answers as 127.0.0.1:2301
    std::string data = vnl_test::root() + "/login-data";
    fs::remove_all(data);
    fs::create_directories(data);
    std::snprintf(set.bare.ws->StartupBlock->WBEMDirectory, sizeof set.bare.ws->StartupBlock->WBEMDirectory, "%s",
                  data.c_str());
    const std::string ok = "HTTP/1.0 200 Ok\r\nContent-length: 0\r\n\r\n";
    // The own instance's cookie: head (server, session, sequence, type) and session token.
    const std::string head = "Varnel-KIVD=0000000100020000000300010123456789ABCDEF0123456789ABCDEF";
    // The port has to be 2301, the set's own, because the login response goes there and the cookie
    // is looked up for that address. The first answer seeds the jar, the second serves the login
    // response.
    StandIn self("127.0.0.1", {set_cookie(" " + head + "; path=/"), ok}, false, 2301);
    // A failed bind is not reported by the constructor; it shows as a different port here.
    ASSERT_EQ(self.port, 2301) << "127.0.0.1:2301 is taken";
    // Reaching the own instance through this call needs the permission; its answer puts the cookie
    // into the jar.
    ClientProcessUrl(set.bare.ws, "GET", "http://127.0.0.1:2301/seed", nullptr, nullptr, nullptr, 0, nullptr, 0,
                     KIVO_CLIENT_OWN_INSTANCE);
    // In turn: the first GET is redirected, the login page is found, and the repeated GET is
    // redirected once more.
    StandIn peer("127.0.0.2", {redirect_to_login(), ok, redirect_to_login()});
    std::string url = url_of("127.0.0.2", peer.port, "/x");
    KIVOClientGetUrl(set.bare.ws, url.c_str(), nullptr, 0);
    // The GET, the login page from the same host, one more GET; its redirect is not followed.
    auto got = peer.requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(request_line(got[0]), "GET /x HTTP/1.0");
    EXPECT_EQ(request_line(got[1]), "GET /vnllogin.htm?RedirectUrl=/x HTTP/1.0");
    EXPECT_EQ(request_line(got[2]), "GET /x HTTP/1.0");
    // The login response on 2301: the cookie made a login token for the
    // administrator, whose name follows in a header line of its own.
    auto mine = self.requests();
    // The seeding request and the login response.
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(request_line(mine[1]), "GET /Proxy/LoginResponse HTTP/1.0");
    // The first 32 characters stay, the type changes from 0001 to 0002, and the same session token
    // follows.
    std::string login = head.substr(0, 32) + "0002" + head.substr(36, 32);
    // 32 hexadecimal digits and the terminating null.
    char digest[33];
    // The digest covers the new head and token, the user name and the stored password hash, in
    // this order; the cookie sent is the head and token followed by the digest.
    VnlKivoMD5Buffer((login + "administrator" + admin_hash()).c_str(), digest);
    EXPECT_EQ(cookie_header(mine[1]), login + digest);
    const std::string tail = "\r\nVarnel-WBEM-UserName: administrator\r\n\r\n";
    // Guards the next line, where a shorter request would make the start offset wrap and substr
    // throw.
    ASSERT_GE(mine[1].size(), tail.size());
    EXPECT_EQ(mine[1].substr(mine[1].size() - tail.size()), tail) << mine[1];
}

TEST(KivoClientLogin, ResultsAndRedirectsThatAreNotFollowed) {
    KIVO_NEED_PRIVATE_NETWORK();
    ClientSet set;
    const std::string notFound = "HTTP/1.0 404 Not Found\r\nContent-length: 0\r\n\r\n";
    // A login page that answers 404 gives the result 450 after two requests, without a retry. A
    // redirect that is not followed gives 0 after one. The page name must match in full but in any
    // case, so /vnlloginx is ignored and /VNLLOGIN.HTM is followed, and the status must be 302.
    const struct {
        const char *what;
        std::vector<std::string> answers;
        int options;
        int result;
        // How many connections the peer must have seen, which tells a followed redirect from one
        // that was left alone.
        std::size_t requests;
    } cases[] = {
        {"followed; the login page is missing", {redirect_to_login(), notFound}, 0, 450, 2},
        {"not followed when asked", {redirect_to_login()}, KIVO_CLIENT_NO_LOGIN, 0, 1},
        {"another redirect", {"HTTP/1.0 302 Moved\r\nLocation: /vnlloginx\r\nContent-length: 0\r\n\r\n"}, 0, 0, 1},
        {"any case", {"HTTP/1.0 302 Moved\r\nLocation: /VNLLOGIN.HTM\r\nContent-length: 0\r\n\r\n", notFound}, 0, 450, 2},
        {"not a 302", {"HTTP/1.0 301 Moved\r\nLocation: /vnllogin.htm\r\nContent-length: 0\r\n\r\n"}, 0, 0, 1},
    };
    for (const auto &c : cases) {
        StandIn peer("127.0.0.2", c.answers);
        EXPECT_EQ(ClientProcessUrl(set.bare.ws, "GET", url_of("127.0.0.2", peer.port, "/x").c_str(), nullptr, nullptr,
                                   nullptr, 0, nullptr, 0, c.options),
                  c.result)
            << c.what;
        EXPECT_EQ(peer.requests().size(), c.requests) << c.what;
    }
    // A peer that redirects every page, the login page too: GET, login page,
    // GET again, and nothing more.
    StandIn loop("127.0.0.2", {redirect_to_login()});
    KIVOClientGetUrl(set.bare.ws, url_of("127.0.0.2", loop.port, "/x").c_str(), nullptr, 0);
    EXPECT_EQ(loop.requests().size(), 3u);
}
