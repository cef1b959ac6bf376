// Fixtures of the instance tests: start-up blocks, a bare working set for
// the calls that need no running instance, client sockets and bounded waits.
#pragma once
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "kivo_test.h"
#include "webagent/base/pool.h"
#include "webagent/base/working_set.h"
#include "webagent/server/instance.h"
#include "webagent/server/process.h"
#include "webagent/server/proxy.h"

namespace kivo_test {

// Size must hold the size of the structure, or the start-up call refuses the block. The extension
// base points below the test root, so an instance reads its installation files there.
inline KIVOStartupBlock startup_block(const char *name, uint32_t flags = 0) {
    KIVOStartupBlock b;
    std::memset(&b, 0, sizeof b);
    b.Size = sizeof b;
    b.StartupFlags = flags;
    std::snprintf(b.KIVOName, sizeof b.KIVOName, "%s", name);
    std::snprintf(b.ExtensionBase, sizeof b.ExtensionBase, "%s/opt/varnel/wbem/", vnl_test::root().c_str());
    return b;
}

// A zeroed working set with what port selection and the small calls read.
class BareWorkingSet {
public:
    explicit BareWorkingSet(uint32_t flags = 0, uint16_t primary = 0, uint16_t first = 0, uint16_t last = 0) {
        // The pool ids go in by address and are then stored in the set itself, so later
        // allocations made through ws land in the same root and are freed with it.
        ws = static_cast<KIVOWorkingSet *>(VnlKivoCallocMemory(&root_, &group_, 1, sizeof(KIVOWorkingSet), "test", __LINE__));
        ws->Size = sizeof(KIVOWorkingSet);
        std::strcpy(ws->Name, "VarnelHTTPServer");
        ws->PoolRoot = root_;
        ws->PoolGroup = group_;
        ws->WBEMPort = 2301;
        ws->SecondaryFirstPort = 49400;
        ws->SecondaryLastPort = 49500;
        ws->AlternateFirstPort = 49501;
        ws->AlternateLastPort = 49600;
        ws->StackSize = 0x10000;
        // The memory is zeroed, and 0 is a valid descriptor, so unused descriptors need an
        // explicit -1. The destructor relies on this for the listening socket.
        ws->ListenSocket = -1;
        ws->MonitorSocket = -1;
        ws->ConfigurationFile = -1;
        ws->StartupBlock = static_cast<KIVOStartupBlock *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(KIVOStartupBlock), "test", __LINE__));
        *ws->StartupBlock = startup_block("bare", flags);
        // The ports are set after the block as a whole has been assigned, since that assignment
        // would overwrite them with zeros.
        ws->StartupBlock->PrimaryPort = primary;
        ws->StartupBlock->FirstPort = first;
        ws->StartupBlock->LastPort = last;
    }
    // The socket number is kept inside the pool memory, so it must be read and closed before the
    // pools are freed.
    ~BareWorkingSet() {
        if (ws->ListenSocket != -1) close(ws->ListenSocket);
        VnlKivoFreePools(root_, "test", __LINE__);
    }
    BareWorkingSet(const BareWorkingSet &) = delete;
    BareWorkingSet &operator=(const BareWorkingSet &) = delete;
    KIVOWorkingSet *ws;

private:
    uint32_t root_ = 0, group_ = KIVO_FREE_GROUP;
};

// Polls until the condition holds or the time is up.
inline bool eventually(const std::function<bool()> &condition, int milliseconds = 5000) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline catches a condition that came true during the final sleep.
    // It also means the condition runs at least once, even with a limit of 0.
    return condition();
}

// A client connection to the loopback, with a receive time-out.
class Client {
public:
    // The constructor reports no failure itself. A test has to look at connected before it trusts
    // what it reads.
    explicit Client(uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Five seconds for each receive, so a server that neither answers nor closes fails the
        // test instead of hanging it.
        struct timeval t = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    }
    ~Client() { close_now(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    void close_now() {
        if (fd != -1) ::close(fd);
        // Resetting the number makes a second call, or the destructor after an early close, do
        // nothing.
        fd = -1;
    }
    // Everything until the peer closes (or the time-out): "" for a close without a byte.
    std::string read_all() {
        std::string text;
        char buffer[256];
        // The count bounds the loop against a peer that never stops sending: at most 100 reads of
        // 256 bytes, or 25600 bytes.
        for (int i = 0; i < 100; ++i) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            text.append(buffer, std::size_t(n));
        }
        return text;
    }
    uint16_t local_port() const {
        struct sockaddr_in a;
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &n);
        return a.sin_port;  // network order, as the server keeps it
    }
    int fd = -1;
    bool connected = false;
};

// A listener taking a port away from the instance under test.
class Listener {
public:
    // Binds to all local addresses, so the port is taken for the loopback as well as for the
    // wildcard address.
    explicit Listener(uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        // True only if both calls succeed. If the port was already in use, the test must stop,
        // because it would be measuring someone else's socket.
        bound = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 && listen(fd, 5) == 0;
    }
    ~Listener() { close(fd); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    int fd;
    bool bound = false;
};

// Gives the port in host order, unlike Client::local_port. The result is 0 when the call fails and
// also for a socket that was never bound.
inline uint16_t bound_port(int fd) {
    struct sockaddr_in a;
    socklen_t n = sizeof a;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &n) != 0) return 0;
    return ntohs(a.sin_port);
}

// Linux lists one entry per thread of the process here, the test's own included, so the number is
// only useful when compared with an earlier count.
inline int thread_count() {
    int n = 0;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, ++n;
    return n;
}

}  // namespace kivo_test
