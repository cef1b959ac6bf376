// Stand-in for the outside system management daemon that lends its
// processes to the tovek driver. It describes itself (information),
// asks for initialise, prepares machine-check polling and then lends one
// thread as the worker (run) and one machine-check poller per processor,
// each on its processor (the driver binds the poller; the index names it).
// On SIGTERM or SIGINT it sends terminate and waits for its lent threads.
//
//   tovekd [--node PATH] [--flags N] [--poll-period SECONDS] [--time-offset N] [--no-mca]
//
// Each lent call's end is printed: "worker ended 0", "poller 1 ended 1".
// When neither information nor initialise reaches the driver (no node, no
// driver), it names both failures on standard error and ends with status 1.
//
// `tovekd/` — stand-in for the daemon that lends its processes to the tovek driver: information,
// initialise and machine-check initialisation, then one thread as the worker and one machine-check
// poller per processor; on SIGTERM it sends terminate and waits for them.
// `simkernel/worker_controls.*` deliver the ASIC's interrupt line from a thread of its own and add the
// controls below.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/devio/devio.h"
#include "vnl/tovek_ioctl.h"

namespace {

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: tovekd [--node PATH] [--flags N] [--poll-period SECONDS] [--time-offset N] [--no-mca]\n");
    std::exit(2);
}

std::uint32_t number(const char *s) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 0);
    if (errno || !end || *end || v > 0xFFFFFFFFul) usage();
    return static_cast<std::uint32_t>(v);
}

// One lent call on a descriptor of its own: the driver's answer (its
// refusals arrive as the error number).
int lend(const std::string &node, int cmd, void *arg) {
    int fd = devio_open(node.c_str(), O_RDWR);
    if (fd < 0) return errno;
    int r = devio_ioctl(fd, cmd, arg);
    int answer = r < 0 ? errno : r;
    devio_close(fd);
    return answer;
}

}  // namespace

int main(int argc, char **argv) {
    std::string node = "/dev/sysst";
    std::uint32_t flags = 0, time_offset = 0;
    long poll = -1;
    bool mca = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--node") node = value();
        else if (a == "--flags") flags = number(value());
        else if (a == "--poll-period") poll = number(value());
        else if (a == "--time-offset") time_offset = number(value());
        else if (a == "--no-mca") mca = false;
        else usage();
    }

    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    KTHREAD_INFO info{};
    info.ulTimeOffset = time_offset;
    info.ulFlags = flags;
    if (poll >= 0) {
        info.ulFlags |= 0x80000;
        info.usPollPeriod = static_cast<std::uint16_t>(poll);
    }
    std::snprintf(info.AssetTag1, sizeof info.AssetTag1, "tovekd");
    int r = lend(node, TOVEK_KTHREAD_INFO, &info);
    std::printf("information %d processors %u\n", r, r == 0 ? info.ulTimeOffset : 0);
    const std::uint32_t cpus = r == 0 ? info.ulTimeOffset : 1;
    const int described = r;
    KTHREAD_INFO init = info;
    r = lend(node, TOVEK_KTHREAD_INIT, &init);
    std::printf("initialise %d\n", r);
    if (described != 0 && r != 0) {
        // Neither step reached the driver: nothing to lend threads to.
        std::fflush(stdout);
        std::fprintf(stderr, "tovekd: %s: information failed (%s), initialise failed (%s)\n", node.c_str(),
                     std::strerror(described), std::strerror(r));
        return 1;
    }
    if (mca) std::printf("machine-check initialisation %d\n", lend(node, TOVEK_MCA_INIT, nullptr));
    std::fflush(stdout);

    std::atomic<int> live{0};
    std::vector<std::thread> lent;
    lent.emplace_back([&] {
        ++live;
        int end = lend(node, TOVEK_KTHREAD_RUN, nullptr);
        std::printf("worker ended %d\n", end);
        std::fflush(stdout);
        --live;
    });
    for (std::uint32_t cpu = 0; mca && cpu < cpus && cpu < 32; ++cpu)
        lent.emplace_back([&, cpu] {
            ++live;
            std::uint32_t index = cpu;
            int end = lend(node, TOVEK_MCA_RUN, &index);
            std::printf("poller %u ended %d\n", cpu, end);
            std::fflush(stdout);
            --live;
        });
    std::printf("tovekd running\n");
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_set, &sig);
    std::printf("terminate %d\n", lend(node, TOVEK_KTHREAD_TERM, nullptr));
    std::fflush(stdout);
    for (auto &t : lent) t.join();
    std::printf("tovekd stopped\n");
    std::fflush(stdout);
    return 0;
}
