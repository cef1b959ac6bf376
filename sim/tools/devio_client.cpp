// A small user program for end-to-end tests of device nodes.
//   devio_client [--uid N] open NODE ro|rw
//   devio_client [--uid N] ioctl NODE ro|rw CMD [ARG]
//   devio_client nested NODE TEXT        (simloop: nested copy)
//   devio_client forknested NODE         (simloop: nested copy by a child forked after the open)
//   devio_client efault NODE             (simloop: bad outer and inner addresses)
//   devio_client sleepcopy NODE SECONDS  (simloop: uninterruptible sleep, then copy out)
//   devio_client sigsleep NODE SECONDS   (simloop: interruptible sleep; SIGALRM after 1 s)
//   devio_client rw NODE                 (simloop: write, seek, read back)
//   devio_client peek NODE OFFSET LEN    (read LEN bytes at a 32-bit offset: /dev/mem)
// Prints "result=R errno=E" (and what was copied) and a "ready" line before
// a request that waits.
//
// `tools/devio_client.cpp` — a small user program the end-to-end tests use; `tools/chan_client.cpp`
// the one for the driver's channels, SMBIOS and ROM variables (`word NODE CMD [PRESET]` presets the
// answer buffer).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/devio/devio.h"
#include "sim/simkernel/loop_node.h"
#include "sim/tools/uid_option.h"

namespace {

void report(int r) { std::printf("result=%d errno=%d\n", r, r < 0 ? errno : 0); }

int open_node(const char *node, const char *mode) {
    int fd = devio_open(node, std::strcmp(mode, "rw") == 0 ? O_RDWR : O_RDONLY);
    if (fd < 0) {
        std::printf("open failed errno=%d\n", errno);
        std::exit(3);
    }
    return fd;
}

std::uint32_t addr(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

void on_alarm(int) {}

}  // namespace

int main(int argc, char **argv) {
    int i = 1;
    if (!take_uid_option(argc, argv, &i, "devio_client")) return 4;
    if (i + 1 >= argc) return 2;
    std::string cmd = argv[i];
    const char *node = argv[i + 1];
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (cmd == "open" && i + 2 < argc) {
        int fd = devio_open(node, std::strcmp(argv[i + 2], "rw") == 0 ? O_RDWR : O_RDONLY);
        if (fd < 0) std::printf("open failed errno=%d\n", errno);
        else std::printf("open ok\n");
        return 0;
    }
    if (cmd == "ioctl" && i + 3 < argc) {
        int fd = open_node(node, argv[i + 2]);
        long request = std::strtol(argv[i + 3], nullptr, 0);
        unsigned long arg = i + 4 < argc ? std::strtoul(argv[i + 4], nullptr, 0) : 0;
        std::printf("ready\n");
        report(devio_ioctl(fd, static_cast<int>(request), reinterpret_cast<void *>(arg)));
        return 0;
    }
    if (cmd == "nested" && i + 2 < argc) {
        int fd = open_node(node, "ro");
        std::string text = argv[i + 2];
        sim::SIMLOOP_REQ req{static_cast<std::uint32_t>(text.size()), addr(text.data()), 0};
        report(devio_ioctl(fd, sim::SIMLOOP_NESTED, &req));
        std::printf("text=%s status=0x%x\n", text.c_str(), req.status);
        return 0;
    }
    if (cmd == "forknested") {
        int fd = open_node(node, "ro");
        char text[16] = "parent";
        sim::SIMLOOP_REQ req{6, addr(text), 0};
        pid_t child = fork();
        if (child == 0) {
            // The same addresses in the child hold the child's own text.
            std::memcpy(text, "childs", 6);
            int r = devio_ioctl(fd, sim::SIMLOOP_NESTED, &req);
            std::printf("child result=%d text=%s status=0x%x\n", r, text, req.status);
            std::fflush(stdout);
            _exit(0);
        }
        int st = 0;
        waitpid(child, &st, 0);
        std::printf("parent before text=%s status=0x%x\n", text, req.status);
        report(devio_ioctl(fd, sim::SIMLOOP_NESTED, &req));
        std::printf("parent text=%s status=0x%x\n", text, req.status);
        return 0;
    }
    if (cmd == "efault") {
        int fd = open_node(node, "ro");
        long page = sysconf(_SC_PAGESIZE);
        void *gone = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        munmap(gone, page);
        report(devio_ioctl(fd, sim::SIMLOOP_NESTED, gone));   // the record itself
        sim::SIMLOOP_REQ inner{8, addr(gone), 0};
        report(devio_ioctl(fd, sim::SIMLOOP_NESTED, &inner));   // the buffer it points to
        static const char ro[] = "constant";
        sim::SIMLOOP_REQ readonly{8, addr(ro), 0};
        report(devio_ioctl(fd, sim::SIMLOOP_NESTED, &readonly));   // copied in, not writable back
        std::printf("status=0x%x\n", inner.status | readonly.status);
        return 0;
    }
    if (cmd == "sleepcopy" && i + 2 < argc) {
        int fd = open_node(node, "ro");
        std::uint32_t word = 0;
        sim::SIMLOOP_SLEEP req{static_cast<std::uint32_t>(std::atoi(argv[i + 2])), addr(&word)};
        std::printf("ready\n");
        report(devio_ioctl(fd, sim::SIMLOOP_SLEEP_COPY, &req));
        std::printf("word=0x%x\n", word);
        return 0;
    }
    if (cmd == "sigsleep" && i + 2 < argc) {
        int fd = open_node(node, "ro");
        struct sigaction sa {};
        sa.sa_handler = on_alarm;   // no SA_RESTART: the wait is interrupted
        sigaction(SIGALRM, &sa, nullptr);
        alarm(1);
        report(devio_ioctl(fd, sim::SIMLOOP_SLEEP_SIG, reinterpret_cast<void *>(std::strtoul(argv[i + 2], nullptr, 0))));
        return 0;
    }
    if (cmd == "peek" && i + 3 < argc) {
        int fd = open_node(node, "ro");
        const off64_t at = static_cast<off64_t>(std::strtoull(argv[i + 2], nullptr, 0));
        std::vector<unsigned char> buf(std::strtoul(argv[i + 3], nullptr, 0));
        if (devio_lseek64(fd, at, SEEK_SET) != at) {
            report(-1);
            return 0;
        }
        report(static_cast<int>(devio_read(fd, buf.data(), buf.size())));
        std::string hex;
        char b[3];
        for (unsigned char c : buf) {
            std::snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        std::printf("data=%s\n", hex.c_str());
        return 0;
    }
    if (cmd == "rw") {
        int fd = open_node(node, "rw");
        report(static_cast<int>(devio_write(fd, "hello", 5)));
        devio_lseek(fd, 2, SEEK_SET);
        char buf[8] = {};
        report(static_cast<int>(devio_read(fd, buf, 3)));
        std::printf("read=%s offset=%ld\n", buf, static_cast<long>(devio_lseek(fd, 0, SEEK_CUR)));
        return 0;
    }
    return 2;
}
