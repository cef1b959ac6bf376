// The main of every agent program: start, the poll loop and the end. Calls
// the agent's hooks by name, so only agent programs link it (vnl_agent_main).
#include "framework/agent.h"

#include "framework/log.h"
#include "framework/package.h"
#include "framework/util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

// Server package: a failing get_data is retried up to 6 more times, each
// failing call followed by a 30-second sleep.
constexpr int kRetries = 6;
constexpr long kRetrySleepMs = 30000;

// Test-only: VNL_TEST_RETRY_SLEEP_MS shortens the retry sleep.
long retry_sleep_ms() { return test_wait_ms("VNL_TEST_RETRY_SLEEP_MS", kRetrySleepMs); }

// The whole time, though ticks interrupt it; a stop cuts it short.
void retry_sleep() {
    long ms = retry_sleep_ms();
    struct timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (!agent_stop_requested() && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int collect() {
    if (get_data() == 0) return 0;
    if (!vnl_package.retry_get_data) return -1;
    for (int retry = 0; retry < kRetries; ++retry) {
        retry_sleep();
        if (agent_stop_requested()) return -1;
        if (get_data() == 0) return 0;
    }
    retry_sleep();
    return -1;
}

}  // namespace

void agent_init(int argc, char **argv) {
    log_init(argv[0]);
    agent_setup(argv[0]);
    if (init_agent(argc, argv) != 0) agent_terminate();
    if (agent_signals() != 0) agent_terminate();
    agent_arm_alarm();
    agent_reconnect();
}

void agent_terminate() {
    agent_clear_tick();
    alarm(0);
    shutdown_agent();
    agent_disconnect();
    std::exit(0);
}

int agent_main(int argc, char **argv) {
    agent_init(argc, argv);
    const bool quiet = vnl_package.retry_get_data != 0;
    // SIGINT and SIGTERM only set a flag; every step below checks it.
    while (!agent_stop_requested()) {
        if (!agent_connected()) {
            if (!quiet) log_message(stderr, "before smux connect\n");
            agent_reconnect();
            if (!quiet) log_message(stderr, "after smux connect\n");
        }
        if (agent_stop_requested()) break;
        if (agent_take_tick() && collect() != 0) break;
        if (agent_stop_requested()) break;
        if (agent_connected()) {
            if (read_mail() != 0) break;
        } else {
            agent_pause();
        }
    }
    agent_terminate();
}

int main(int argc, char **argv) { return agent_main(argc, argv); }
