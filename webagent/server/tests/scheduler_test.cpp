// The scheduler's tick at chosen tick counts, the port change that follows a
// sleep-mode check, the registration with the primary instance, and the
// extension references rewritten after a port change.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "extension_fixture.h"
#include "instance_fixture.h"
#include "kivo_test.h"
#include "webagent/app/acl.h"
#include "webagent/app/page.h"
#include "webagent/base/http_request.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/working_set.h"
#include "webagent/server/config_pass.h"
#include "webagent/server/scheduler.h"

using namespace kivo_test;
namespace fs = std::filesystem;

namespace {

// Returns a listening descriptor on loopback that the caller must close, or -1 if the port can't
// be bound. Port 0 lets the kernel pick a free one, which port_of then reads back.
int listener_on(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets the bind succeed while connections of an earlier listener on the same port are still in
    // TIME_WAIT; several cases use 2301 one after another.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
        close(s);
        return -1;
    }
    return s;
}

uint16_t port_of(int s) {
    struct sockaddr_in a;
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<struct sockaddr *>(&a), &n);
    return ntohs(a.sin_port);
}

// A listener on 127.0.0.1:port that answers every request with one status
// line in turn (the last repeated) and counts the requests for a path.
class Answerer {
public:
    // The descriptor has to be set before the thread starts, because serve() reads it at once. If
    // the port is taken, fd_ is -1 and the thread ends without answering. The list of answers must
    // not be empty, since serve() indexes up to size() - 1.
    Answerer(uint16_t port, std::vector<std::string> answers) : answers_(std::move(answers)) {
        fd_ = listener_on(port);
        thread_ = std::thread([this] { serve(); });
    }
    // Joins before closing, so the thread never polls a descriptor that has been closed or reused.
    // The join is normally quick, but may wait for a request that is still being read.
    ~Answerer() {
        stop_ = true;
        thread_.join();
        if (fd_ != -1) close(fd_);
    }
    std::atomic<int> registrations{0};

private:
    void serve() {
        // Upper limit on the thread's life, so a case that hangs elsewhere does not leave it
        // polling for good.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::size_t next = 0;
        while (!stop_ && fd_ != -1 && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            // The short wait is what lets the loop notice stop_ within about 10 ms when no one
            // connects.
            if (poll(&p, 1, 10) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string text;
            // Reads up to the blank line that ends the headers, however the request is split into
            // packets. A silent client is given 250 waits of 20 ms, about 5 seconds; one that
            // closes early ends the loop at once. In both cases an answer is still sent.
            for (int i = 0; i < 250 && text.find("\r\n\r\n") == std::string::npos; ++i) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 20) <= 0) continue;
                char buffer[4096];
                ssize_t n = recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                text.append(buffer, std::size_t(n));
            }
            // Matches only at the start of the text, and the space after the path excludes longer
            // paths and query strings. The count goes up before the answer is sent, so a client
            // that has its answer can rely on the count.
            if (text.rfind("GET /Proxy/Registration ", 0) == 0) ++registrations;
            // With three answers, requests 1, 2 and 3 take indexes 0, 1 and 2, and request 4
            // onwards stays at 2.
            const std::string &a = answers_[std::min(next++, answers_.size() - 1)];
            std::string answer = a + "\r\nContent-Length: 0\r\n\r\n";
            // Without MSG_NOSIGNAL a client that has already gone would raise SIGPIPE and end the
            // whole test process.
            send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            shutdown(c, SHUT_WR);
            close(c);
        }
    }
    int fd_;
    std::vector<std::string> answers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Makes a one-byte file whose times lie age seconds in the past. The temporary stream is closed at
// the end of its statement, so the write can't refresh the times set after it. Creating the file
// does refresh its directory, so directories have to be aged afterwards.
void make_file(const std::string &path, time_t age) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - age;
    times[0].tv_usec = times[1].tv_usec = 0;
    utimes(path.c_str(), times);
}

// Directories only: their files keep their own times.
void age_directories(const std::string &top, time_t age) {
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - age;
    times[0].tv_usec = times[1].tv_usec = 0;
    // The iterator below yields only what lies under top, so top itself is aged here.
    utimes(top.c_str(), times);
    for (const auto &e : fs::recursive_directory_iterator(top))
        if (e.is_directory()) utimes(e.path().c_str(), times);
}

// Options restored after each case.
struct Options {
    // The values are taken when the object is made, so it has to exist before a case changes an
    // option. QuietSet holds one for that reason.
    int days = VnlKivoUserExpirationDays, minutes = VnlKivoUserExpirationMinutes,
        release = VnlKivoReleaseFreeMemoryMinutes;
    ~Options() {
        VnlKivoUserExpirationDays = days;
        VnlKivoUserExpirationMinutes = minutes;
        VnlKivoReleaseFreeMemoryMinutes = release;
        OSTestRefusedPort = 0;
    }
};

// A primary instance with nothing due: only the step under test acts.
struct QuietSet {
    // Runs after both members are built, so the working set exists and the options are already
    // saved. Cases that test expiry or registration undo the matching line for themselves.
    QuietSet() {
        ws()->ProxyRegistered = 1;
        ws()->Flags |= 0x200;  // AutoDeleteUsers off
    }
    KIVOWorkingSet *ws() { return set.ws; }
    RegistryWorkingSet set;
    Options options;
};

}  // namespace

TEST(KivoScheduler, UserCacheExpiryPeriods) {
    struct Case {
        // Expiry runs at tick 0 and at whole multiples of the period in seconds: 30 days are
        // 2592000, 5 minutes are 300. In the second row the minutes replace the days, so 300 and
        // 600 are examined there but skipped in the first row.
        int days, minutes;
        std::vector<uint32_t> examined, skipped;
    } cases[] = {
        {30, 0, {0, 2592000}, {1, 300, 600, 86400, 2591999}},
        {30, 5, {0, 300, 600}, {1, 150, 299, 301}},
    };
    for (const Case &c : cases) {
        QuietSet q;
        q.ws()->Flags &= ~0x200u;
        VnlKivoUserExpirationDays = c.days;
        VnlKivoUserExpirationMinutes = c.minutes;
        VnlKivoReleaseFreeMemoryMinutes = 0;
        KivoSchedulerState state{};
        // The skipped ticks go first, while the counter must still be zero. The state is kept
        // across both loops, so the examined ticks then have to add exactly one each.
        for (uint32_t t : c.skipped) KIVOSchedulerTick(q.ws(), t, &state);
        EXPECT_EQ(state.UserExpiries, 0u) << c.minutes;
        for (uint32_t t : c.examined) KIVOSchedulerTick(q.ws(), t, &state);
        EXPECT_EQ(state.UserExpiries, c.examined.size()) << c.minutes;
    }
}

TEST(KivoScheduler, ExpiredUserDirectoriesGo) {
    QuietSet q;
    q.ws()->Flags &= ~0x200u;
    VnlKivoUserExpirationMinutes = 5;
    VnlKivoReleaseFreeMemoryMinutes = 0;
    std::string cache = q.set.data + "/cache";
    // The period is 300 seconds. Both files of USER0001 are older, at 400 and 301. USER0002 has
    // one file of 10 seconds, which keeps the whole tree, its old file included. OTHER001 is old
    // enough but does not have a user directory's name.
    make_file(cache + "/USER0001/PORT08FD/a.htm", 400);
    make_file(cache + "/USER0001/b.htm", 301);
    make_file(cache + "/USER0002/PORT08FD/a.htm", 400);
    make_file(cache + "/USER0002/new.htm", 10);
    make_file(cache + "/OTHER001/old.htm", 4000);
    // A link to a directory outside is not entered nor followed.
    fs::create_directories(q.set.data + "/outside");
    make_file(q.set.data + "/outside/keep.htm", 4000);
    fs::create_directory_symlink(q.set.data + "/outside", cache + "/USER0003");
    // Has to follow the make_file calls, which left these directories with fresh times; a fresh
    // directory alone would keep USER0001.
    age_directories(cache + "/USER0001", 400);
    KivoSchedulerState state{};
    KIVOSchedulerTick(q.ws(), 300, &state);
    EXPECT_FALSE(fs::exists(cache + "/USER0001"));
    EXPECT_TRUE(fs::exists(cache + "/USER0002/new.htm"));
    EXPECT_TRUE(fs::exists(cache + "/USER0002/PORT08FD/a.htm"));
    EXPECT_TRUE(fs::exists(cache + "/OTHER001/old.htm"));
    EXPECT_TRUE(fs::exists(q.set.data + "/outside/keep.htm"));
}

// Idle means untouched for the whole period, directories included: one a
// request has just made, or made again for a user back after the period,
// holds no file until the request writes its form, and the expiry (the
// first tick of every instance of the process) must leave it.
TEST(KivoScheduler, UserDirectoriesInUseStay) {
    QuietSet q;
    KIVOWorkingSet *ws = q.ws();
    std::string cache = q.set.data + "/cache";
    ws->ClientCache = VnlKivoDuplicateString(cache.c_str(), &ws->PoolRoot, &ws->PoolGroup, "test", __LINE__);
    const uint32_t period = 30 * 86400;
    // USER0001 is new and empty, USER0002 is wholly out of date, and USER0003 is empty and out of
    // date. Only the last may go: the first is fresh, and the second is put back in use by the
    // path call below.
    fs::create_directories(cache + "/USER0001/PORT08FD");
    make_file(cache + "/USER0002/PORT08FD/a.htm", period + 100);
    age_directories(cache + "/USER0002", period + 100);
    fs::create_directories(cache + "/USER0003/PORT08FD");
    age_directories(cache + "/USER0003", period + 100);
    HTTPRequestPacket packet;
    std::memset(&packet, 0, sizeof packet);
    packet.WorkingSet = ws;
    packet.UserNumber = 2;
    _EXTENSION_CONTROL_BLOCK cb{};
    cb.ConnectionId = &packet;
    char path[260];
    // Building the path for user 2 must mark the aged directory as used, so it has to come before
    // the expiry. The 08FD in the name is 2301 in hexadecimal.
    ASSERT_EQ(VnlKivoBuildUserXXXXPath(&cb, path), 0);
    EXPECT_EQ(std::string(path), cache + "/USER0002/PORT08FD/");
    VnlKivoAutoDeleteUsers(ws, period);
    EXPECT_TRUE(fs::is_directory(cache + "/USER0001/PORT08FD"));
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_FALSE(fs::exists(cache + "/USER0003"));
}

TEST(KivoScheduler, FreeMemoryReleaseAge) {
    struct Case {
        int minutes;
        // Above 30 threads, or with the flag set, the age drops to 10 seconds; otherwise it is the
        // minutes times 60, so 30 threads give 1800 and 1 minute gives 60. With 0 minutes the
        // starting value 12345 must survive.
        uint32_t threads, flags, age;
    } cases[] = {
        {30, 31, 0, 10},
        {30, 30, 0, 1800},
        {30, 0, KIVO_FLAG_RELEASE_MEMORY, 10},
        {1, 0, 0, 60},
        {0, 31, KIVO_FLAG_RELEASE_MEMORY, 12345},  // never released
    };
    for (const Case &c : cases) {
        QuietSet q;
        VnlKivoReleaseFreeMemoryMinutes = c.minutes;
        q.ws()->RequestThreads = c.threads;
        q.ws()->Flags |= c.flags;
        KivoSchedulerState state{};
        // A value that no release would set, so an untouched field can be told from a written one.
        state.ReleaseAge = 12345;
        KIVOSchedulerTick(q.ws(), 7, &state);
        EXPECT_EQ(state.ReleaseAge, c.age) << c.minutes << " " << c.threads;
        if (c.minutes) {
            EXPECT_EQ(q.ws()->Flags & KIVO_FLAG_RELEASE_MEMORY, 0u);
        }
        // No such threads were ever started, so the count is put back before the working set is
        // torn down.
        q.ws()->RequestThreads = 0;
    }
}

TEST(KivoScheduler, IdleConnectionsClosed) {
    QuietSet q;
    VnlKivoReleaseFreeMemoryMinutes = 0;
    struct Case {
        // A connection is closed only when it is more than 10 seconds old, has received no bytes
        // and has a null or empty URL. Age 10 is still kept, and so is age 30 with 5 bytes or with
        // a URL.
        uint32_t age, received;
        const char *url;
        bool closed;
    } cases[] = {
        {11, 0, nullptr, true}, {11, 0, "", true}, {10, 0, nullptr, false},
        {30, 5, nullptr, false}, {30, 0, "/", false},
    };
    constexpr int n = sizeof cases / sizeof cases[0];
    // Both vectors get their full size here and never grow, because the nodes point at the packets
    // and at each other.
    std::vector<HTTPRequestPacket> packets(n);
    std::vector<KivoActiveNode> nodes(n);
    int pairs[n][2];
    char slash[] = "/", empty[] = "";
    uint32_t now = uint32_t(OSGetTime());
    for (int i = 0; i < n; ++i) {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[i]);
        std::memset(&packets[i], 0, sizeof packets[i]);
        packets[i].Socket = pairs[i][0];
        packets[i].BytesReceived = cases[i].received;
        packets[i].Url = !cases[i].url ? nullptr : cases[i].url[0] ? slash : empty;
        nodes[i] = KivoActiveNode{i + 1 < n ? &nodes[i + 1] : nullptr, &packets[i], nullptr, 0, now - cases[i].age};
    }
    q.ws()->ActiveRequests = &nodes[0];
    // A duplicate, so closing the listener would leave the test's own end of pair 0 open for the
    // check below.
    q.ws()->ListenSocket = dup(pairs[0][1]);
    KIVOSchedulerTick(q.ws(), 3, nullptr);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(packets[i].Socket == -1, cases[i].closed) << i;
        pollfd p{pairs[i][1], POLLIN, 0};
        char b;
        // End of stream shows as readable with zero bytes. A connection left open has nothing to
        // read, so poll returns 0 and recv is not called.
        bool eof = poll(&p, 1, 0) == 1 && recv(pairs[i][1], &b, 1, MSG_DONTWAIT) == 0;
        EXPECT_EQ(eof, cases[i].closed) << i;
        if (packets[i].Socket != -1) close(packets[i].Socket);
        else close(pairs[i][0]);
        close(pairs[i][1]);
    }
    EXPECT_EQ(q.ws()->RequestFreeHold, 0u);
    // The nodes and packets are destroyed before q, so the list is detached first to leave no
    // dangling pointers in the working set.
    q.ws()->ActiveRequests = nullptr;
}

TEST(KivoScheduler, SleepModeCheckReconnectsOnTheSamePort) {
    KIVO_NEED_PRIVATE_NETWORK();
    QuietSet q;
    VnlKivoReleaseFreeMemoryMinutes = 0;
    KIVOWorkingSet *ws = q.ws();
    ws->StartupBlock->FirstPort = 49400;
    ws->StartupBlock->LastPort = 49500;
    // The keep bit lies above the low 16 bits that hold the port number; ConnectPort clears it,
    // hence the plain 49400 expected next.
    ws->Port = 49400 | KIVO_PORT_KEEP;
    ASSERT_EQ(ConnectPort(ws), 0);
    ASSERT_EQ(ws->Port, 49400u);
    ws->Flags |= 0x40000;  // SleepModeCheck on
    // Makes the port look refused while its listener is really still open, which is what the check
    // is meant to react to.
    OSTestRefusedPort = 49400;
    KivoSchedulerState state{};
    // The port is already refused, yet these ticks must change nothing; the check happens at tick
    // 10.
    for (uint32_t t : {7u, 9u, 11u}) KIVOSchedulerTick(ws, t, &state);
    EXPECT_NE(ws->ListenSocket, -1);
    EXPECT_EQ(ws->Flags & (KIVO_FLAG_RECONFIGURING | KIVO_FLAG_RECONNECT_ONLY), 0u);
    KIVOSchedulerTick(ws, 10, &state);
    // The listener was closed for a reconnect-only pass on the same port.
    EXPECT_EQ(ws->ListenSocket, -1);
    EXPECT_EQ(ws->Flags & (KIVO_FLAG_RECONFIGURING | KIVO_FLAG_RECONNECT_ONLY | KIVO_FLAG_RECONFIGURE),
              KIVO_FLAG_RECONFIGURING | KIVO_FLAG_RECONNECT_ONLY);
    OSTestRefusedPort = 0;
    ws->Flags |= 0x200000;  // no scheduler thread from the pass
    int r = 0;
    // Runs the configuration pass directly on this thread. It must reopen the listener on the same
    // port and clear both flags left by the tick.
    VnlKivoConfigureHTTPServer(ws, 0x6 | 0x8, &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(ws->Port & 0xFFFF, 49400u);
    EXPECT_NE(ws->ListenSocket, -1);
    EXPECT_EQ(AreWeListening(49400, ws), 1);
    EXPECT_EQ(ws->Flags & (KIVO_FLAG_RECONFIGURING | KIVO_FLAG_RECONNECT_ONLY), 0u);
    EXPECT_EQ(ws->SchedulerThread, 0u);
}

TEST(KivoScheduler, SecondaryMovesToTheFreePrimaryPort) {
    KIVO_NEED_PRIVATE_NETWORK();
    QuietSet q;
    VnlKivoReleaseFreeMemoryMinutes = 0;
    KIVOWorkingSet *ws = q.ws();
    // Used only to obtain a port number other than 2301, which makes the instance a secondary one.
    // The working set never gets this descriptor, so the test closes it at the end.
    int own = listener_on(0);
    ws->Port = port_of(own);
    int primary = listener_on(2301);
    ASSERT_NE(primary, -1);
    KIVOSchedulerTick(ws, 1, nullptr);
    EXPECT_EQ(ws->Port & KIVO_PORT_RESELECT, 0u) << "2301 still taken";
    close(primary);
    // Port 2301 is free by now, so only this flag can hold the move back.
    ws->Flags |= KIVO_FLAG_RECONFIGURING;
    KIVOSchedulerTick(ws, 2, nullptr);
    EXPECT_EQ(ws->Port & KIVO_PORT_RESELECT, 0u) << "a change under way";
    ws->Flags &= ~KIVO_FLAG_RECONFIGURING;
    uint32_t before = ws->Port;
    KIVOSchedulerTick(ws, 3, nullptr);
    // The same tick runs the port change: 2301 picked, the listener closed.
    EXPECT_EQ(ws->Port & 0xFFFF, 2301u);
    EXPECT_EQ(ws->PreviousPort, before);
    EXPECT_NE(ws->Flags & KIVO_FLAG_RECONFIGURING, 0u);
    EXPECT_EQ(ws->Flags & KIVO_FLAG_RECONFIGURE, 0u);
    close(own);
}

TEST(KivoScheduler, RegistrationRepeatsUntilAnswered) {
    KIVO_NEED_PRIVATE_NETWORK();
    QuietSet q;
    VnlKivoReleaseFreeMemoryMinutes = 0;
    KIVOWorkingSet *ws = q.ws();
    ws->Port = 49400;
    std::string cache = q.set.data + "/client";
    fs::create_directories(cache);
    ws->ClientCache = VnlKivoDuplicateString(cache.c_str(), &ws->PoolRoot, &ws->PoolGroup, "test", __LINE__);
    // Also keeps 2301 occupied, so the instance registers instead of moving to that port.
    Answerer primary(2301, {"HTTP/1.0 503 x", "HTTP/1.0 503 x", "HTTP/1.0 200 OK"});
    ws->ProxyRegistered = 0;
    // Ticks 1 and 2 get a 503 and try again, tick 3 gets the 200, and ticks 4 and 5 must send
    // nothing. That gives three registrations out of five ticks.
    for (uint32_t t = 1; t <= 5; ++t) KIVOSchedulerTick(ws, t, nullptr);
    EXPECT_EQ(primary.registrations.load(), 3);
    EXPECT_EQ(ws->ProxyRegistered, 1u);
    EXPECT_EQ(ws->Flags & KIVO_FLAG_REGISTER_PROXY, 0u);
}

// Another process rewrites the access-control file: a secondary instance
// takes the new accounts at its next tick, never at tick 0; a primary one
// does not look.
TEST(KivoScheduler, SecondaryRereadsChangedAccessControlFile) {
    struct Case { const char *what; uint32_t port, firstTick; bool reread; } cases[] = {
        {"secondary", 49400, 1, true},
        {"secondary, change seen at tick 0", 49400, 0, false},
        {"primary", 2301, 1, false},
    };
    for (const Case &c : cases) {
        QuietSet q;
        VnlKivoReleaseFreeMemoryMinutes = 0;
        KIVOWorkingSet *ws = q.ws();
        ws->Port = c.port;
        std::snprintf(ws->StartupBlock->ExtensionBase, sizeof ws->StartupBlock->ExtensionBase, "%s",
                      q.set.data.c_str());
        write_file(q.set.data + "/vnlkivd.ini", "[HomePageFiles]\r\n");
        // Leaves an access-control file of a 25-byte header and five records of 266 bytes, 1355
        // bytes in all.
        VnlKivoReadACL(ws);
        const std::string path = q.set.data + "/VNLKIVD.ACL";
        std::string file = read_file(path);
        ASSERT_EQ(file.size(), 25u + 5 * 266) << c.what;
        KivoSchedulerState state{};
        // Gives the tick a first look at the unchanged file. The middle case omits it, so its tick
        // 0 comes after the change.
        if (c.firstTick == 1) KIVOSchedulerTick(ws, 0, &state);
        // Operator with a new password, its check value made anew.
        auto *op = reinterpret_cast<KivoUserGroup *>(&file[25 + 3 * 266]);
        ASSERT_STREQ(op->UserName, "operator");
        VnlKivoMD5Buffer("operator:brass lamp", op->PasswordHash);
        char check[33];
        // The check value covers the password hash, so it can only be made after the new hash is
        // in place.
        VnlKivoMD5Buffer((std::string(op->UserName) + ":" + op->Group + ":" + op->Third + ":" + op->PasswordHash).c_str(),
                         check);
        std::memcpy(op->CheckValue, check, 33);
        write_file(path, file);
        struct timeval later[2];
        // Five seconds ahead, so the time differs from the first write even when both fall within
        // the same second.
        later[0].tv_sec = later[1].tv_sec = time(nullptr) + 5;
        later[0].tv_usec = later[1].tv_usec = 0;
        utimes(path.c_str(), later);
        KIVOSchedulerTick(ws, c.firstTick, &state);
        // Looks the list up again at each call, since a reread may have replaced it.
        auto hash = [&] { return std::string(static_cast<const KivoUserGroup *>(ws->Accounts)[3].PasswordHash); };
        EXPECT_EQ(hash() == op->PasswordHash, c.reread) << c.what;
        if (!c.reread && c.port != 2301) {
            // Remembered at tick 0: the same time later reads nothing either.
            KIVOSchedulerTick(ws, 1, &state);
            EXPECT_NE(hash(), op->PasswordHash) << c.what;
        }
        if (c.reread) {
            // Unchanged since: the list is kept as it is.
            const void *list = ws->Accounts;
            KIVOSchedulerTick(ws, 2, &state);
            EXPECT_EQ(ws->Accounts, list) << c.what;
        }
    }
}

TEST(KivoScheduler, SchedulerOffStartsNoThread) {
    QuietSet q;
    q.ws()->Flags |= 0x200000 | 0x4;  // ActiveDiscovery off, as by default
    VnlKivoConfigureActiveDiscovery(q.ws());
    EXPECT_EQ(q.ws()->SchedulerThread, 0u);
    EXPECT_EQ(q.ws()->MonitorThread, 0u);
    EXPECT_EQ(q.ws()->BroadcasterThread, 0u);
}

TEST(KivoPortChange, ReferencesOfTheOldPortRenamed) {
    RegistryWorkingSet set;
    KIVOWorkingSet *ws = set.ws;
    ws->Port = 49400;
    struct Ref {
        const char *name, *redirect, *port;
    } refs[] = {
        {"/a", "/Proxy/127_0_0_1/49400", "49400"},
        {"/b", "/PROXY/127_0_0_1/49400", "49400"},
        {"/c", "/Proxy/127_0_0_1/2301", "2301"},
    };
    for (const Ref &r : refs) {
        KIVOIsapiReference probe;
        // Fields not filled in below must read as zero and as empty strings.
        std::memset(&probe, 0, sizeof probe);
        probe.Size = sizeof probe;
        std::snprintf(probe.Name, sizeof probe.Name, "%s/%s", r.redirect, r.name + 1);
        std::snprintf(probe.HostInetPort, sizeof probe.HostInetPort, "%s", r.port);
        KIVOIsapiReference *registered = nullptr;
        ASSERT_EQ(VnlKivoRegisterIsapiReference(ws, &probe, &registered), 0);
        ASSERT_TRUE(registered);
        std::snprintf(registered->Redirect, sizeof registered->Redirect, "%s", r.redirect);
    }
    // The new port has to be in the working set before the call, which is given only the old one.
    ws->Port = 49401;
    UpdateIsapiPort(ws, 49400);
    std::vector<std::pair<std::string, std::string>> seen;
    for (KIVOIsapiReference *r = ws->ExtensionList; r; r = r->Next) seen.push_back({r->Redirect, r->HostInetPort});
    ASSERT_EQ(seen.size(), 3u);
    int renamed = 0;
    // The list's order is not relied on. Both 49400 references must be renamed, /PROXY included,
    // so the match ignores case and the result is written as /Proxy; the one for 2301 stays.
    for (auto &s : seen) {
        if (s.first == "/Proxy/127_0_0_1/49401") {
            EXPECT_EQ(s.second, "49401");
            ++renamed;
        } else {
            EXPECT_EQ(s.first, "/Proxy/127_0_0_1/2301");
            EXPECT_EQ(s.second, "2301");
        }
    }
    EXPECT_EQ(renamed, 2);
    // The extension file holds the new names at their offsets.
    std::ifstream in(set.ex_file(ws->ConfigurationId), std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(image.size(), sizeof(KIVOIsapiReference));
    // Fixed offsets in the first record, so moving a field of KIVOIsapiReference fails here even
    // when the renaming in memory is right.
    EXPECT_STREQ(image.c_str() + 1352, "/Proxy/127_0_0_1/49401");
    EXPECT_STREQ(image.c_str() + 2028, "49401");
    // Old port 0: every reference.
    UpdateIsapiPort(ws, 0);
    for (KIVOIsapiReference *r = ws->ExtensionList; r; r = r->Next) {
        EXPECT_STREQ(r->Redirect, "/Proxy/127_0_0_1/49401");
        EXPECT_STREQ(r->HostInetPort, "49401");
    }
}
