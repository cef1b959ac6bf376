// Stand-in for the outside daemon that lends its threads to the zorvasmxl
// driver: one thread each for the controller re-init loop (92), the alert
// pass (95) and the poll pass (94), each call issued again when it returns.
// The poll pass runs every --poll-period machine seconds; after an answer 1
// (or a refusal) a thread waits one machine second. Machine time is waited
// with simkernel's "sleep" control. On SIGTERM or SIGINT it sends the
// re-init, alert and poll stops (100, 93, 103) and joins its threads.
// Beside them runs one machine-check thread per processor of the machine,
// its descriptor bound to that processor: the threshold query (96) and the
// set-up (111) once, then the bank poll (97) every --mca-period machine
// seconds while the set-up held; the poll stop (104) is sent at the stop.
//
//   mplend [--node PATH] [--control PATH] [--poll-period SECONDS] [--no-poll]
//          [--mca-period SECONDS] [--no-mca]
//
// --no-poll lends no poll thread (nothing resets the controller's watchdog);
// --no-mca starts no machine-check threads.
// Each lent call's end is printed: "reinit ended 1", "poll ended 0"; the
// machine-check threads print "mca CPU threshold ANSWER VALUE",
// "mca CPU setup ANSWER" and "mca CPU poll ANSWER".
//
// `mplend/` — stand-in for the daemon that lends its threads to the zorvasmxl driver: the re-init loop
// (92), the alert pass (95) and the poll pass (94), each issued again when it returns, the poll pass
// every `--poll-period` machine seconds (default 30; `simctl sleep`), a machine second's wait after an
// answer 1; on SIGTERM it sends 100, 93 and 103 and joins. Each end is printed ("reinit ended 1"). One
// machine-check thread per processor (the processors a descriptor can be bound to, `devio_set_cpu`;
// the node server runs that connection's requests bound to it) sends 96 and 111 once, then 97 every
// `--mca-period` machine seconds (default 60) while the set-up held ("mca 1 setup 0", "mca 1 poll 0");
// 104 at the stop. `--no-mca` starts none. Installed beside tovekd.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/devio/devio.h"
#include "vnl/vnl_path.h"

namespace {

constexpr int kReInit = 92, kAlertStop = 93, kPollPass = 94, kAlertPass = 95, kReInitStop = 100, kPollStop = 103;
constexpr int kMcaThreshold = 96, kMcaPoll = 97, kMcaPollStop = 104, kMcaSetup = 111;
// Processors probed for; the machine's count ends the probe sooner.
constexpr int kMaxCpus = 64;

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: mplend [--node PATH] [--control PATH] [--poll-period SECONDS] [--no-poll]\n"
                         "              [--mca-period SECONDS] [--no-mca]\n");
    std::exit(2);
}

std::uint32_t number(const char *s) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 0);
    if (errno || !end || *end || v > 86400) usage();
    return static_cast<std::uint32_t>(v);
}

std::string g_node = "/dev/hwtbl";
std::string g_control;
std::atomic<bool> g_stopping{false};
int g_stop_pipe[2] = {-1, -1};

// One lent call on a descriptor of its own: the driver's answer (its
// refusals arrive as the error number).
int lend(int cmd) {
    int fd = devio_open(g_node.c_str(), O_RDWR);
    if (fd < 0) return errno;
    std::uint32_t word = 0;
    int r = devio_ioctl(fd, cmd, &word);
    int answer = r < 0 ? errno : r;
    devio_close(fd);
    return answer;
}

// Waits `seconds` of machine time through the control socket; a stop ends
// the wait at once. When simkernel cannot be asked, waits a real second so
// that no loop spins.
void machine_sleep(std::uint32_t seconds) {
    if (g_stopping) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    bool asked = false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && g_control.size() < sizeof addr.sun_path) {
        std::memcpy(addr.sun_path, g_control.c_str(), g_control.size() + 1);
        const std::string line = "sleep " + std::to_string(seconds) + "\n";
        asked = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    }
    std::string reply;
    while (asked) {
        pollfd pf[2] = {{g_stop_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(pf, 2, -1) < 0) {
            if (errno == EINTR) continue;
            asked = false;
            break;
        }
        if (pf[0].revents) break;   // stopping
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) close(fd);
    if (g_stopping) return;
    if (!asked || reply.rfind("ok\n", 0) != 0) {
        pollfd pf = {g_stop_pipe[0], POLLIN, 0};
        poll(&pf, 1, 1000);
    }
}

struct Lender {
    const char *name;
    int cmd;
    int stop_cmd;
    std::uint32_t period;   // machine seconds between calls after an answer 0
    std::atomic<bool> inside{false};
    std::atomic<bool> done{false};
    std::thread thread;

    void run() {
        while (!g_stopping) {
            inside = true;
            const int end = lend(cmd);
            inside = false;
            std::printf("%s ended %d\n", name, end);
            std::fflush(stdout);
            if (g_stopping) break;
            if (end != 0) machine_sleep(1);
            else if (period) machine_sleep(period);
        }
        done = true;
    }
};

// One processor's machine-check thread.
struct McaLender {
    int cpu = 0;
    std::uint32_t period = 60;
    std::atomic<bool> done{false};
    std::thread thread;

    void say(const std::string &line) {
        std::printf("mca %d %s\n", cpu, line.c_str());
        std::fflush(stdout);
    }

    int call(int fd, int cmd, void *arg) {
        const int r = devio_ioctl(fd, cmd, arg);
        return r < 0 ? errno : r;
    }

    void run() {
        const int fd = devio_open(g_node.c_str(), O_RDWR);
        if (fd < 0 || devio_set_cpu(fd, cpu) != 0) {
            say(std::string("not bound: ") + std::strerror(errno));
            if (fd >= 0) devio_close(fd);
            done = true;
            return;
        }
        std::uint16_t threshold = 0;
        const int t = call(fd, kMcaThreshold, &threshold);
        say("threshold " + std::to_string(t) + " " + std::to_string(threshold));
        std::uint32_t index = static_cast<std::uint32_t>(cpu);
        const int setup = call(fd, kMcaSetup, &index);
        say("setup " + std::to_string(setup));
        while (setup == 0 && !g_stopping) {
            machine_sleep(period);
            if (g_stopping) break;
            say("poll " + std::to_string(call(fd, kMcaPoll, &index)));
        }
        devio_close(fd);
        done = true;
    }
};

// The machine's processors: those a descriptor can be bound to.
int processor_count() {
    const int fd = devio_open(g_node.c_str(), O_RDWR);
    if (fd < 0) return 0;
    int n = 0;
    while (n < kMaxCpus && devio_set_cpu(fd, n) == 0) ++n;
    devio_close(fd);
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    std::uint32_t poll_period = 30;
    bool no_poll = false;
    std::uint32_t mca_period = 60;
    bool no_mca = false;
    g_control = vnl_path("/opt/varnel/sim/run/control");
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--node") g_node = value();
        else if (a == "--control") g_control = value();
        else if (a == "--poll-period") poll_period = number(value());
        else if (a == "--no-poll") no_poll = true;
        else if (a == "--mca-period") mca_period = number(value());
        else if (a == "--no-mca") no_mca = true;
        else usage();
    }
    if (poll_period == 0 || mca_period == 0) usage();

    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
        std::perror("mplend: pipe");
        return 1;
    }

    Lender lenders[3] = {{"reinit", kReInit, kReInitStop, 0}, {"alert", kAlertPass, kAlertStop, 0},
                         {"poll", kPollPass, kPollStop, poll_period}};
    const int lent = no_poll ? 2 : 3;
    for (int i = 0; i < lent; ++i) lenders[i].thread = std::thread([&l = lenders[i]] { l.run(); });
    const int cpus = no_mca ? 0 : processor_count();
    std::vector<McaLender> mca(static_cast<std::size_t>(cpus));
    for (int i = 0; i < cpus; ++i) {
        mca[i].cpu = i;
        mca[i].period = mca_period;
        mca[i].thread = std::thread([&l = mca[i]] { l.run(); });
    }
    std::printf("mplend running\n");
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_set, &sig);
    g_stopping = true;
    char b = 1;
    (void)!write(g_stop_pipe[1], &b, 1);
    for (int i = 0; i < lent; ++i) {
        std::printf("%s stop %d\n", lenders[i].name, lend(lenders[i].stop_cmd));
        std::fflush(stdout);
    }
    if (cpus > 0) {
        std::printf("mca stop %d\n", lend(kMcaPollStop));
        std::fflush(stdout);
    }
    // A call issued just before the stop may have missed its wake-up (the
    // driver drops one nobody waits for): send that stop again, bounded.
    for (int tries = 0; tries < 500; ++tries) {
        bool all = true;
        for (int i = 0; i < lent; ++i)
            if (Lender &l = lenders[i]; !l.done) {
                all = false;
                if (l.inside && tries % 10 == 9) lend(l.stop_cmd);
            }
        if (all) break;
        usleep(20000);
    }
    // a machine-check thread waits only on the machine clock, which the stop ends
    for (int tries = 0; tries < 500; ++tries) {
        bool all = true;
        for (auto &l : mca) all = all && l.done;
        if (all) break;
        usleep(20000);
    }
    bool all = true;
    for (int i = 0; i < lent; ++i) all = all && lenders[i].done;
    for (auto &l : mca) all = all && l.done;
    if (!all) {
        // a call the driver never ends: leave it to end with the process
        std::printf("mplend stopped with a call still inside\n");
        std::fflush(stdout);
        _exit(1);
    }
    for (int i = 0; i < lent; ++i) lenders[i].thread.join();
    for (auto &l : mca) l.thread.join();
    std::printf("mplend stopped\n");
    std::fflush(stdout);
    return 0;
}
