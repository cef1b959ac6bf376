// voksm2d's SNMP pass-through child: board SNMP requests taken from
// /dev/rcard one at a time, relayed to the local SNMP daemon, and the
// answers put back on the board.
#include "agents/server/sm2/sm2_objects.h"

#include "framework/log.h"
#include "vnl/byte_fields.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Opened by getpkt; each forked child inherits it and sends its answer through it.
int g_fd = -1;
std::uint8_t *g_receive = nullptr;   // the packet KCB_GETPKT returned
std::uint32_t g_received = 0;        // bytes of it that arrived

std::uint32_t addr(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

// The local SNMP daemon: VARNEL_SNMP_ADDR ("a.b.c.d:port"), default 127.0.0.1:161.
sockaddr_in daemon_address() {
    // Starts from the default, and each half of the setting replaces its part only if it parses. A
    // bad host with a good port thus still changes the port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(161);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char *v = std::getenv("VARNEL_SNMP_ADDR");
    if (!v || !*v) return a;
    std::string s(v);
    std::size_t colon = s.rfind(':');
    std::string host = colon == std::string::npos ? s : s.substr(0, colon);
    // inet_pton takes only numeric addresses, so this one name is translated by hand.
    if (host == "localhost") host = "127.0.0.1";
    in_addr ip{};
    if (inet_pton(AF_INET, host.c_str(), &ip) == 1) a.sin_addr = ip;
    if (colon != std::string::npos) {
        char *end = nullptr;
        long port = std::strtol(s.c_str() + colon + 1, &end, 10);
        // The whole rest of the text must be a number from 1 to 65535: "1161x" and an empty port
        // both leave 161 in place.
        if (*end == '\0' && port > 0 && port < 65536) a.sin_port = htons(static_cast<std::uint16_t>(port));
    }
    return a;
}

// The bytes of a packet that arrived: its length word, at most the buffer.
std::uint32_t received_length(const std::uint8_t *packet) {
    const std::uint16_t word = le16(packet);
    return word <= 4096 ? word : 4096;
}

}  // namespace

// Tries three more sends, then gives the request up by cancelling it, and resets the board only if
// the cancel fails. Returns 1 when sent, 2 when given up and -2 when even the reset failed.
int retry_passthru_answer(KCB_IOCTL_HEADER *h) {
    for (int i = 0; i < 3; ++i)
        if (devio_ioctl(g_fd, KCB_SENDPKT, h) == 0) return 1;
    if (devio_ioctl(g_fd, KCB_CANCELREQ, nullptr) == 0) return 2;
    return devio_ioctl(g_fd, KCB_RESET, nullptr) == 0 ? 2 : -2;
}

// Together with the retries this makes up to four sends; either kind of failure comes back as 9.
int send_passthru_answer(KCB_IOCTL_HEADER *h) {
    if (devio_ioctl(g_fd, KCB_SENDPKT, h) == 0) return 1;
    return retry_passthru_answer(h) == 1 ? 1 : 9;
}

// Relays the packet in g_receive: length at 0, id at 2, SNMP message from 8. Once the answer
// buffer exists, an answer is sent to the board even if the daemon stays silent.
void forward_snmp_packet() {
    std::uint16_t length = 0, id = 0;
    std::memcpy(&length, g_receive, 2);
    std::memcpy(&id, g_receive + 2, 2);
    // The length word must lie between 8 and what arrived; else the message is what arrived.
    std::uint32_t message = length >= 8 && length <= g_received ? length - 8u : (g_received > 8 ? g_received - 8 : 0);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        log_message(stderr, "voksm2d : Unable to create socket\n");
        return;
    }
    // The port stays 0, which lets the system choose a free one for the daemon to reply to.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(s, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0)
        log_message(stderr, "voksm2d : Unable to bind the socket\n");
    const sockaddr_in to = daemon_address();
    if (sendto(s, g_receive + 8, message, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) <= 0)
        log_message(stderr, "voksm2d : Sending the message is failed\n");
    auto *answer = static_cast<std::uint8_t *>(std::calloc(1, 12 + 4096));
    if (!answer) {
        close(s);
        return;
    }
    // Assumes no reply: flag 1 and as many zero bytes as the request's message had. A datagram
    // from the daemon replaces both.
    std::uint32_t flag = 1, answer_length = message;
    // Only a datagram from the daemon's address is the answer; others are dropped
    // and the wait goes on to its 5 seconds.
    timeval end{};
    gettimeofday(&end, nullptr);
    // One fixed end for the whole wait, so dropped datagrams and interrupted selects do not
    // lengthen it.
    end.tv_sec += 5;
    for (;;) {
        timeval now{}, left{};
        gettimeofday(&now, nullptr);
        timersub(&end, &now, &left);
        if (left.tv_sec < 0) {
            log_message(stderr, "voksm2d : No response from the Master agent \n");
            break;
        }
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        int r = select(s + 1, &set, nullptr, nullptr, &left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            log_message(stderr, "voksm2d : No response from the Master agent \n");
            break;
        }
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(s, answer + 12, 4096, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n > 0 && (from.sin_addr.s_addr != to.sin_addr.s_addr || from.sin_port != to.sin_port)) {
            // Wipes the foreign bytes, which could otherwise go to the board in the answer sent
            // after a time-out.
            std::memset(answer + 12, 0, 4096);
            continue;
        }
        if (n > 0) {
            flag = 0;
            answer_length = static_cast<std::uint32_t>(n);
        } else {
            flag = 1;
            answer_length = 0;
        }
        break;
    }
    close(s);
    // The length word counts the 12-byte header too: a reply of 100 bytes gives 112, and an empty
    // one 12.
    const std::uint16_t total = static_cast<std::uint16_t>(answer_length + 12), cmd = 0x800D, status = 0;
    std::memcpy(answer, &total, 2);
    std::memcpy(answer + 2, &id, 2);
    std::memcpy(answer + 4, &cmd, 2);
    std::memcpy(answer + 6, &status, 2);
    std::memcpy(answer + 8, &flag, 4);
    KCB_IOCTL_HEADER h{addr(answer), 12, 0, 0};
    if (send_passthru_answer(&h) == 9) {
        std::printf("Unable to send the SNMP pass thru response\n");
        // The forked child ends with _exit, which does not flush stdio.
        std::fflush(stdout);
    }
    std::free(answer);
}

// Relays a packet the caller already holds. g_receive is left pointing at it and it is not freed
// here, so it stays the caller's.
void relay_board_packet(std::uint8_t *packet) {
    g_receive = packet;
    g_received = received_length(packet);
    forward_snmp_packet();
}

// Does not return: each way out ends in _exit, which skips the exit handlers inherited from the
// parent process.
void getpkt() {
    // With SIGCHLD ignored the system reaps the children itself; the waitpid below still blocks
    // until the child has ended and then fails with ECHILD, which ends its loop.
    std::signal(SIGCHLD, SIG_IGN);
    g_fd = devio_open(RCARD_DEVICE, O_RDWR);
    if (g_fd < 0) _exit(0);
    g_receive = static_cast<std::uint8_t *>(std::malloc(4096));
    if (!g_receive) _exit(0);
    // A 32-bit time-out word of 0: wait without limit.
    std::uint32_t timeout = 0;
    KCB_IOCTL_HEADER h{addr(&timeout), 4, addr(g_receive), 4096};
    for (;;) {
        // Clears the previous packet, so that no bytes of it can be taken for part of a shorter
        // new one.
        std::memset(g_receive, 0, 4096);
        int r = devio_ioctl(g_fd, KCB_GETPKT, &h);
        // A busy driver or a time-out earns one more try; if that fails too, the loop ends and so
        // does the process.
        if (r != 0 && (errno == EBUSY || errno == ETIME)) r = devio_ioctl(g_fd, KCB_GETPKT, &h);
        if (r != 0) break;
        g_received = received_length(g_receive);
        pid_t child = fork();
        if (child == 0) {
            forward_snmp_packet();
            std::free(g_receive);
            _exit(0);
        }
        if (child > 0)
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    std::free(g_receive);
    devio_close(g_fd);
    _exit(0);
}
