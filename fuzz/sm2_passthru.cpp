// The board's SNMP pass-through packets through voksm2d's relay: a packet as
// KCB_GETPKT leaves it in the agent's buffer, its message sent to the local
// SNMP daemon (here an echo on a loopback port of the target's own), the
// answer packet built and put back on the board. /dev/rcard's ioctl is
// wrapped: byte 0 of the input is the number of answer sends that fail
// before one is taken (mod 8: all fail, then the cancel and the reset are
// tried); the rest is the packet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agents/server/sm2/sm2_groups.h"
#include "fuzz/answers.h"
#include "fuzz/fuzz_support.h"

namespace {

int g_failures = 0;

// The daemon: every datagram goes back to its sender.
void start_echo() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        std::abort();
    setenv("VARNEL_SNMP_ADDR", ("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);
    std::thread([s] {
        std::vector<char> buf(65536);
        for (;;) {
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            ssize_t n = recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            if (n >= 0) sendto(s, buf.data(), std::size_t(n), 0, reinterpret_cast<sockaddr *>(&from), from_len);
        }
    }).detach();
}

}  // namespace

int vnl_fuzz::devio_ioctl(int, int cmd, void *arg) {
    auto *h = static_cast<KCB_IOCTL_HEADER *>(arg);
    if (cmd == KCB_SENDPKT) {
        if (g_failures > 0) {
            --g_failures;
            errno = EIO;
            return -1;
        }
        // The board reads the answer packet.
        volatile std::uint8_t sum = 0;
        if (h && h->request)
            for (std::uint32_t i = 0; i < (h->request_length & 0xFFFF); ++i)
                sum = std::uint8_t(sum + reinterpret_cast<const std::uint8_t *>(std::uintptr_t(h->request))[i]);
        return 0;
    }
    if (g_failures > 0) {
        errno = EIO;
        return -1;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 1 || size > FUZZ_MAX_LEN) return 0;
    static bool ready = [] {
        start_echo();
        return true;
    }();
    (void)ready;
    g_failures = data[0] % 8;
    // The agent's receive buffer: 4096 bytes, cleared before each packet.
    std::vector<std::uint8_t> packet(4096, 0);
    if (size > 1) std::memcpy(packet.data(), data + 1, size - 1);
    relay_board_packet(packet.data());
    return 0;
}
