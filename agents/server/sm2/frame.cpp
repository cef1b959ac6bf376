// voksm2d's frame: the command line, the board device, the board class and
// clock at start, the poll order and the shutdown.
#include "agents/server/sm2/sm2_groups.h"
#include "agents/server/sm2/sm2_objects.h"

#include "agents/server/sm2/messages.h"

#include "framework/log.h"
#include "framework/options.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "platform/devio/devio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr unsigned kOpenSleepMs = 30000;

// -d OK switches the debug lines on; any other word off.
int sm2_letter(int, const char *argument, int, char **) {
    if (std::strcmp(argument, "OK") == 0) {
        sm2.debug = 1;
    } else {
        // NOT_OK switches off quietly; any other word is reported first and then has the same
        // effect. The start goes on in both cases.
        if (std::strcmp(argument, "NOT_OK") != 0) log_message(stderr, SM2_MSG_DEBUG_FLAG);
        sm2.debug = 0;
    }
    return 0;
}

// The colon makes -d take a word. The limit of 60 matches the highest value that
// set_poll_frequency accepts.
constexpr agent_options kOptions = {
    .letters = "d:",
    .poll_limit = 60,
    .bad_poll = SM2_MSG_POLL_RATE,
    .bad_poll_value = SM2_MSG_POLL_TIME,
    .bad_switch = SM2_MSG_BAD_ARGUMENT,
    .unknown = SM2_MSG_UNKNOWN_OPTION,
    .usage = SM2_MSG_USAGE_LINES,
    .usage_lines = std::size(SM2_MSG_USAGE_LINES),
    .letter = sm2_letter,
};

// Test-only: VNL_TEST_SM2_OPEN_SLEEP_MS shortens the sleep after a failed open.
unsigned open_sleep_ms() { return test_wait_ms("VNL_TEST_SM2_OPEN_SLEEP_MS", kOpenSleepMs); }

// Leaves the descriptor in sm2.fd for the rest of the agent. A failed open returns -1 only after
// the sleep.
int open_device() {
    sm2.fd = devio_open(RCARD_DEVICE, O_RDWR);
    if (sm2.fd >= 0) return 0;
    switch (errno) {
    case EPERM: log_message(stderr, "vnlsm2d : Permission denied. Agent execution should be done from root.\n"); break;
    // A missing device gets no message but still waits and fails like the other cases.
    case ENOENT:
    case ENODEV: break;
    case EIO:
        log_message(stderr, "vnlsm2d : Open failed as initialisation of theLumeris Board failed. Please check "
                            "Lumeris Board configuration. \n");
        break;
    default:
        log_message(stderr, "vnlsm2d : Unable to open Lumeris Board.Please check the Lumeris Board configuration \n");
    }
    unsigned ms = open_sleep_ms();
    // Splits milliseconds for nanosleep: 1500 becomes 1 second and 500000000 nanoseconds.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the remaining time back into ts, so after a signal the wait resumes and
    // does not start over. A stop request ends it early.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !agent_stop_requested()) {
    }
    return -1;
}

}  // namespace

// The start and poll code calls the groups through this table. The entries are positional, so
// their order must follow the fields of sm2_later_entries.
sm2_later_entries sm2_later = {do_sm2_ctlr, do_comm, do_zubcomm, do_event, do_nicstat, do_niccfg, getpkt};

// The registry directory is emptied and made again before any object is created, and the device is
// opened before the groups that query the board. Any -1 ends the start.
int init_agent(int argc, char **argv) {
    if (!check_package_version("ptfrcard", "7", "74", 0)) return -1;
    if (argc < 2) {
        log_message(stderr, SM2_MSG_INSUFFICIENT, sm2_program);
        agent_show_usage(kOptions, sm2_program);
        return -1;
    }
    // Set before the options are read; the other way round it would overwrite a rate given there.
    set_poll_interval(1);
    if (agent_read_options(kOptions, sm2_program, argc, argv) != 0) return -1;
    std::string dir = sm2_dir();
    delete_obj(&agent_objects, nullptr, 0);
    if (!dir_is_empty(dir.c_str())) remove_registry_dir(dir.c_str());
    make_registry_path(dir.c_str(), 1);
    if (open_device() != 0) return -1;
    int r = set_smif(0);
    // Every result but 1 is logged, yet only 3 stops the start.
    if (r != 1) {
        log_message(stderr, "vnlsm2d : SMIF set SMIF_bit/SNMP_bit failed \n");
        if (r == 3) return -1;
    }
    if (set_smif_time() != 1) log_message(stderr, "vnlsm2d : SMIF set time failed \n");
    if (!do_misc()) {
        log_message(stderr, "vnlsm2d : do_misc() routine failed \n");
        return -1;
    }
    if (!do_common()) {
        log_message(stderr, "vnlsm2d : do_common() routine failed \n");
        return -1;
    }
    if (sm2.kcb_class == 1 && !sm2_later.do_niccfg()) {
        log_message(stderr, "vnlsm2d : do_niccfg() routine failed \n");
        return -1;
    }
    if (get_data() == -1) return -1;
    if (sm2_later.getpkt) {
        pid_t child = fork();
        if (child == 0) {
            sm2_debug("getpkt() routine is going to be called \n");
            sm2_later.getpkt();
            // _exit ends the child without running the exit handlers or flushing the stdio buffers
            // it inherited from the parent.
            _exit(0);
        }
    }
    return 0;
}

// Any class other than 0 or 1 fails, which also ends the start in init_agent.
int get_data() {
    if (sm2.kcb_class == 0) return get_qrl_data();
    if (sm2.kcb_class == 1) return get_zub_data();
    log_message(stderr, "vnlsm2d : get_data : invalid - vkcb_kcb_class\n");
    return -1;
}

int get_qrl_data() {
    sm2_debug("vnlsm2d : get_qrl_data() called\n");
    // The alarm is off while the groups are read, so a slow board cannot have the next poll fall
    // due in the middle of this one.
    alarm(0);
    bool ok = sm2_later.do_sm2_ctlr() != 0;
    // The call stands before the && so that it runs even after an earlier group failed; swapped,
    // one failure would skip the rest.
    ok = (sm2_later.do_comm() != 0) && ok;
    ok = (sm2_later.do_event() != 0) && ok;
    alarm(static_cast<unsigned>(sm2_poll_period()));
    return ok ? 0 : -1;
}

int get_zub_data() {
    sm2_debug("vnlsm2d : get_zub_data() called\n");
    alarm(0);
    bool ok = sm2_later.do_sm2_ctlr() != 0;
    // The controller group has to run first, since its first poll sets the two flags tested here.
    if (!sm2.model4 && !sm2.newer) ok = (sm2_later.do_zubcomm() != 0) && ok;
    ok = (sm2_later.do_event() != 0) && ok;
    ok = (sm2_later.do_nicstat() != 0) && ok;
    ok = (sm2_later.do_niccfg() != 0) && ok;
    alarm(static_cast<unsigned>(sm2_poll_period()));
    return ok ? 0 : -1;
}

// Stops the alarm before anything is taken down, so no poll falls due on deleted objects.
int shutdown_agent() {
    alarm(0);
    sm2_debug("vnlsm2d Agent is brought down \n");
    delete_obj(&agent_objects, nullptr, 0);
    std::string dir = sm2_dir();
    // The directory goes only if deleting the objects has left it empty.
    if (dir_is_empty(dir.c_str())) remove_registry_dir(dir.c_str());
    if (sm2.fd >= 0) {
        // The cancel request needs the open descriptor, so it comes before the close. Setting fd
        // to -1 makes a second call skip this block.
        rcard_send_packet(sm2.fd, KCB_CANCELREQ, nullptr);
        devio_close(sm2.fd);
        sm2.fd = -1;
    }
    return 0;
}
