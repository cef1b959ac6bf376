// Answers of an HTTP server to the web agent library's client: a peer on
// loopback answers each connection with the input and closes its side; the
// client runs one whole GET transaction (states, cache file, cookies).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "fuzz/test_root_cleanup.h"
#include "instance_fixture.h"
#include "webagent/base/pool_string.h"
#include "webagent/server/client.h"

using namespace kivo_test;

namespace {

// One detached thread plays the server for the whole process while each fuzz call runs the client
// against it. The input passes between them through g_answer, which g_lock guards. The listener
// and port are written once in setup, before the thread starts, so they are read without the lock.
std::mutex g_lock;
std::string g_answer;
int g_listener = -1;
uint16_t g_port = 0;

// Reads the request up to its blank line (bounded), answers, closes.
void serve() {
    for (;;) {
        int c = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string text;
        // At most 50 rounds of up to 20 ms each, so a client that never sends the blank line holds
        // the peer for about a second and is then answered anyway.
        for (int i = 0; i < 50 && text.find("\r\n\r\n") == std::string::npos; ++i) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            text.append(buf, (std::size_t)n);
        }
        std::string answer;
        {
            // Copied under the lock, so a send that blocks does not hold up the next input.
            std::lock_guard<std::mutex> hold(g_lock);
            answer = g_answer;
        }
        // MSG_NOSIGNAL keeps a client that has already closed from killing the process with
        // SIGPIPE.
        send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        shutdown(c, SHUT_WR);
        // Reads on until the client closes, within the same bound: closing with unread bytes can
        // reset the connection and lose the answer.
        for (int i = 0; i < 50; ++i) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char b;
            if (recv(c, &b, 1, 0) <= 0) break;
        }
        close(c);
    }
}

bool setup() {
    setenv("VNL_TEST_KIVO_CLIENT_TIMEOUT_MS", "500", 1);
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.2");
    socklen_t len = sizeof a;
    // Port 0 lets the kernel pick a free port, which getsockname then reads back.
    if (g_listener < 0 || bind(g_listener, (sockaddr *)&a, sizeof a) != 0 || listen(g_listener, 16) != 0 ||
        getsockname(g_listener, (sockaddr *)&a, &len) != 0)
        std::abort();
    g_port = ntohs(a.sin_port);
    std::thread(serve).detach();
    return true;
}

int progress(HTTPClientPacket *) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static bool ready = setup();
    (void)ready;
    if (size > FUZZ_MAX_LEN) return 0;
    {
        // Set before the client connects, so the peer answers with this input.
        std::lock_guard<std::mutex> hold(g_lock);
        g_answer.assign(reinterpret_cast<const char *>(data), size);
    }
    BareWorkingSet bare(0, 2301);
    std::string cache = vnl_fuzz::root() + "/client-cache";
    std::filesystem::create_directories(cache);
    bare.ws->ClientCache = VnlKivoDuplicateString(cache.c_str(), &bare.ws->PoolRoot, &bare.ws->PoolGroup, "fuzz", __LINE__);
    uint8_t own[4] = {127, 0, 0, 1};
    std::memcpy(bare.ws->HostNetIp, own, 4);
    bare.ws->Port = 2301;
    std::string url = "http://127.0.0.2:" + std::to_string(g_port) + "/x";
    ClientProcessUrl(bare.ws, "GET", url.c_str(), nullptr, nullptr, nullptr, 0, progress, 0);
    return 0;
}
