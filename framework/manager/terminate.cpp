// The orderly end of the package.
#include "framework/manager/manager.h"
#include "framework/manager/manager_state.h"

#include "framework/log.h"
#include "framework/mailbox.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

// The whole time, whatever signal interrupts it.
void wait_ms(int ms) {
    struct timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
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
    mail_all_agents(MAIL_STOP);
    wait_ms(manager_stop_wait_ms());
    if (manager_queue_created && mbox_queue_id >= 0) mbox_remove(mbox_queue_id);
    log_message(stdout, "%s", m.done_line);
    std::exit(1);
}
