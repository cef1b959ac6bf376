// The orderly end of the package.
#include "framework/manager/manager.h"
#include "framework/manager/manager_state.h"

#include "framework/log.h"
#include "framework/mailbox.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

// The whole time, whatever signal interrupts it.
void wait_ms(int ms) {
    struct timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// True while `pid` is a child of this manager: an agent it started that
// has not ended (a process id taken again since is someone else's).
bool still_our_child(long pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *f = std::fopen(path, "r");
    if (!f) return false;
    char line[512];
    bool ours = false;
    if (std::fgets(line, sizeof line, f)) {
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const char *close = std::strrchr(line, ')');
        char state = 0;
        long ppid = -1;
        if (close && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2)
            ours = ppid == (long)getpid() && state != 'Z';
    }
    std::fclose(f);
    return ours;
}

// An agent this manager started that never connected (still starting, or
// waiting to connect) gets no stop mail: it would wait for a manager that
// is gone. It gets SIGTERM, which ends it through its shutdown path.
void end_unconnected_agents(const std::vector<long> &connected) {
    for (long pid : manager_started_agents)
        if (std::find(connected.begin(), connected.end(), pid) == connected.end() && still_our_child(pid))
            kill((pid_t)pid, SIGTERM);
}

}  // namespace

void manager_terminate() {
    static bool running = false;
    if (running) {
        // A fatal error inside the end itself (the SMUX shutdown): finish at once.
        if (manager_queue_created && mbox_queue_id >= 0) mbox_remove(mbox_queue_id);
        std::exit(1);
    }
    running = true;
    alarm(0);
    const manager_constants &m = vnl_package.manager;
    if (!m.stop_line_after_smux) log_message(stdout, "%s", m.stop_line);
    smux_shutdown();
    if (m.stop_line_after_smux) log_message(stdout, "%s", m.stop_line);
    wait_ms(manager_stop_wait_ms());
    std::vector<long> connected;
    for (const agent_entry &a : agent_list)
        if (a.mailbox > 0) connected.push_back(a.mailbox);
    mail_all_agents(MAIL_STOP);
    end_unconnected_agents(connected);
    wait_ms(manager_stop_wait_ms());
    if (manager_queue_created && mbox_queue_id >= 0) mbox_remove(mbox_queue_id);
    log_message(stdout, "%s", m.done_line);
    std::exit(1);
}
