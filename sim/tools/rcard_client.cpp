// A user program for end-to-end tests of /dev/rcard: one ioctl with the
// header and buffer lengths given.
//   rcard_client [--node PATH] sendpkt HEX REQ_LEN ANS_LEN   the request's bytes as given
//   rcard_client [--node PATH] packet CMD HEX ANS_LEN        a request of command CMD with these data bytes
//   rcard_client [--node PATH] getpkt TIMEOUT_MS REQ_LEN ANS_LEN
//   rcard_client [--node PATH] reset | cancel
//   rcard_client [--node PATH] getsmif|getstat|modinfo|getdiag|getcrit ANS_LEN
//   rcard_client [--node PATH] setsmif WORD REQ_LEN | debug VALUE REQ_LEN
//   rcard_client [--node PATH] raw CMD                        any number, no argument
//   rcard_client [--uid N] [--node PATH] reader   the remote board agent's reader: SETSMIF 0x11,
//        then GETPKT (time-out 0, 4096 bytes) in turn, each pass-through request (13) answered
//        with 0x800D of its sequence; SIGTERM sends CANCELREQ, which ends the wait. Lines:
//        "reader running", "answered sequence S", "getpkt ended errno=E", "reader stopped";
//        an open that fails: "open failed errno=E (not permitted|no driver|no board|...)".
// Prints "result=R errno=E" and "answer=HEX" (the answer buffer, which
// starts filled with ee, up to the answer length).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/devio/devio.h"
#include "sim/tools/uid_option.h"
#include "vnl/rcard.h"
#include "vnl/vnl_path.h"

namespace {

std::uint32_t addr(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

std::vector<std::uint8_t> hex(const std::string &t) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < t.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(t.substr(i, 2), nullptr, 16)));
    return out;
}

std::uint32_t num(const char *s) { return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 0)); }

int usage() {
    std::fprintf(stderr, "usage: rcard_client [--node PATH] sendpkt|packet|getpkt|reset|cancel|getsmif|setsmif|"
                         "getstat|debug|modinfo|getdiag|getcrit|raw ...\n");
    return 2;
}

const char *open_reason(int e) {
    switch (e) {
    case EPERM: return "not permitted";
    case ENOENT: return "no driver";
    case ENODEV: return "no board";
    case ENXIO: return "no server";
    default: return "failed";
    }
}

int ioctl_header(int fd, int code, std::vector<std::uint8_t> *request, std::uint32_t request_len,
                 std::vector<std::uint8_t> *answer) {
    KCB_IOCTL_HEADER h{};
    if (request) h.request = addr(request->data()), h.request_length = request_len;
    if (answer) h.answer = addr(answer->data()), h.answer_length = static_cast<std::uint32_t>(answer->size());
    return devio_ioctl(fd, code, &h);
}

int reader(const std::string &node) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const int fd = devio_open(node.c_str(), O_RDWR);
    if (fd < 0) {
        const int e = errno;
        std::printf("open failed errno=%d (%s)\n", e, open_reason(e));
        return 3;
    }
    std::vector<std::uint8_t> word = {0x11, 0, 0, 0};
    if (ioctl_header(fd, KCB_SETSMIF, &word, 4, nullptr) != 0) {
        std::printf("setsmif failed errno=%d\n", errno);
        devio_close(fd);
        return 3;
    }
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stop, &sig);
        if (done) return;
        const int c = devio_open(node.c_str(), O_RDWR);
        const int r = devio_ioctl(c >= 0 ? c : fd, KCB_CANCELREQ, nullptr);
        std::printf("cancel result=%d\n", r);
        if (c >= 0) devio_close(c);
    });
    std::printf("reader running\n");
    for (;;) {
        std::vector<std::uint8_t> wait = {0, 0}, packet(4096, 0);
        if (ioctl_header(fd, KCB_GETPKT, &wait, 2, &packet) != 0) {
            std::printf("getpkt ended errno=%d\n", errno);
            break;
        }
        std::uint16_t seq = 0, cmd = 0;
        std::memcpy(&seq, packet.data() + 2, 2);
        std::memcpy(&cmd, packet.data() + 4, 2);
        if (cmd != 13) continue;
        std::vector<std::uint8_t> reply(12, 0);
        const std::uint16_t len = 12, answer_cmd = 0x800D;
        std::memcpy(reply.data(), &len, 2);
        std::memcpy(reply.data() + 2, &seq, 2);
        std::memcpy(reply.data() + 4, &answer_cmd, 2);
        if (ioctl_header(fd, KCB_SENDPKT, &reply, 12, nullptr) == 0) std::printf("answered sequence %u\n", seq);
        else std::printf("answer of sequence %u failed errno=%d\n", seq, errno);
    }
    done = true;
    pthread_kill(stopper.native_handle(), SIGTERM);   // still waiting when the wait ended otherwise
    stopper.join();
    devio_close(fd);
    std::printf("reader stopped\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int i = 1;
    if (!take_uid_option(argc, argv, &i, "rcard_client")) return 4;
    std::string node = vnl_path(RCARD_DEVICE);
    if (i + 1 < argc && std::strcmp(argv[i], "--node") == 0) {
        node = argv[i + 1];
        i += 2;
    }
    if (i >= argc) return usage();
    const std::string cmd = argv[i];
    if (cmd == "reader") return reader(node);
    auto arg = [&](int n) -> const char * { return i + n < argc ? argv[i + n] : nullptr; };
    const int fd = devio_open(node.c_str(), O_RDWR);
    if (fd < 0) {
        std::printf("open failed errno=%d\n", errno);
        return 3;
    }
    std::vector<std::uint8_t> request, answer;
    KCB_IOCTL_HEADER h{};
    int request_code = 0;
    bool header = true;
    auto answer_of = [&](const char *len) {
        if (!len) return false;
        answer.assign(num(len), 0xEE);
        h.answer = addr(answer.data());
        h.answer_length = num(len);
        return true;
    };
    if (cmd == "sendpkt" && arg(3)) {
        request = hex(arg(1));
        request_code = KCB_SENDPKT;
        h.request = addr(request.data());
        h.request_length = num(arg(2));
        answer_of(arg(3));
    } else if (cmd == "packet" && arg(3)) {
        auto data = hex(arg(2));
        request.assign(8 + data.size(), 0);
        const std::uint16_t len = static_cast<std::uint16_t>(request.size()), c = static_cast<std::uint16_t>(num(arg(1)));
        std::memcpy(request.data(), &len, 2);
        std::memcpy(request.data() + 4, &c, 2);
        if (!data.empty()) std::memcpy(request.data() + 8, data.data(), data.size());
        request_code = KCB_SENDPKT;
        h.request = addr(request.data());
        h.request_length = len;
        answer_of(arg(3));
    } else if (cmd == "getpkt" && arg(3)) {
        const std::uint16_t t = static_cast<std::uint16_t>(num(arg(1)));
        request.resize(2);
        std::memcpy(request.data(), &t, 2);
        request_code = KCB_GETPKT;
        h.request = addr(request.data());
        h.request_length = num(arg(2));
        answer_of(arg(3));
    } else if (cmd == "reset" || cmd == "cancel") {
        request_code = cmd == "reset" ? KCB_RESET : KCB_CANCELREQ;
        header = false;
    } else if ((cmd == "setsmif" || cmd == "debug") && arg(2)) {
        const std::uint32_t w = num(arg(1));
        request.resize(4);
        std::memcpy(request.data(), &w, 4);
        request_code = cmd == "setsmif" ? KCB_SETSMIF : KCB_DEBUG;
        h.request = addr(request.data());
        h.request_length = num(arg(2));
    } else if (cmd == "getsmif" || cmd == "getstat" || cmd == "modinfo" || cmd == "getdiag" || cmd == "getcrit") {
        if (!answer_of(arg(1))) return usage();
        request_code = cmd == "getsmif"   ? KCB_GETSMIF
                       : cmd == "getstat" ? KCB_GETSTAT
                       : cmd == "modinfo" ? KCB_MODINFO
                       : cmd == "getdiag" ? KCB_GETDIAG
                                          : KCB_GETCRIT;
    } else if (cmd == "raw" && arg(1)) {
        request_code = static_cast<int>(num(arg(1)));
        header = false;
    } else {
        return usage();
    }
    std::printf("ready\n");
    const int r = devio_ioctl(fd, request_code, header ? static_cast<void *>(&h) : nullptr);
    std::printf("result=%d errno=%d\n", r, r < 0 ? errno : 0);
    std::string text;
    char b[4];
    for (auto c : answer) {
        std::snprintf(b, sizeof b, "%02x", c);
        text += b;
    }
    std::printf("answer=%s\n", text.c_str());
    devio_close(fd);
    return 0;
}
