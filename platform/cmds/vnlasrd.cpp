// Stand-in for the recovery daemon the health agent starts when the
// watchdog is enabled without the health driver: it detaches (a session
// and process group of its own, its standard streams on /dev/null, so the
// starter's wait and time limit do not reach it) and waits until SIGTERM.
// It does no watchdog work of its own: the watchdog's timer is the driver's.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

}  // namespace

int main() {
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) return 0;
    if (setsid() < 0) _exit(1);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    if (chdir("/") != 0) _exit(1);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &old);
    while (!g_stop) sigsuspend(&old);
    return 0;
}
