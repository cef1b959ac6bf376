// vokhostd's frame: the agent hooks, the command line and the single-instance check.
#include "agents/server/host/host_groups.h"

#include "agents/server/host/messages.h"

#include "framework/log.h"
#include "framework/options.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "framework/util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <dirent.h>
#include <unistd.h>

namespace {

// The sleep before the options; test-only: VNL_TEST_HOST_START_SLEEP_MS shortens it.
constexpr unsigned kStartSleepMs = 5000;

// The line count comes from the array itself, so a line added to HOST_MSG_USAGE_LINES needs no
// change here.
constexpr agent_options kOptions = {
    .letters = "",
    .poll_limit = 60,
    .bad_poll = HOST_MSG_POLL_RATE,
    .bad_switch = HOST_MSG_BAD_ARGUMENT,
    .unknown = HOST_MSG_UNKNOWN_OPTION,
    .usage = HOST_MSG_USAGE_LINES,
    .usage_lines = std::size(HOST_MSG_USAGE_LINES),
};

// "/bin/ps -e | grep vokhostd | wc -l", without a shell.
int running_instances() { return count_ps_lines("vokhostd"); }

// Files of file-system objects of an earlier run: every "filesys." name.
void remove_stale_filesys() {
    std::string dir = host_path("");
    // host_path("") ends in a slash, which is dropped because the file names are joined with their
    // own.
    dir.pop_back();
    char name[DIR_ENTRY_NAME_SIZE];
    DIR *handle = nullptr;
    while (dir_next_entry(dir.c_str(), name, &handle) == 0)
        if (std::strncmp(name, "filesys.", 8) == 0) unlink_file((dir + "/" + name).c_str());
}

}  // namespace

int init_agent(int argc, char **argv) {
    // Set before anything else, since every message below starts with this name.
    if (argc > 0 && argv[0]) host_program = path_tail(static_cast<const char *>(argv[0]), PATH_TAIL_LAST);
    if (argc < 2) {
        log_message(stderr, HOST_MSG_INSUFFICIENT, host_program);
        return -1;
    }
    sleep_ms(test_wait_ms("VNL_TEST_HOST_START_SLEEP_MS", kStartSleepMs));
    if (agent_read_options(kOptions, host_program, argc, argv) != 0) return -1;
    // This process is in the listing too, so a count of 1 means no other instance.
    if (running_instances() > 1) {
        log_message(stderr, HOST_MSG_RUNNING, host_program);
        return -1;
    }
    std::string dir = host_path("");
    make_registry_path(dir.c_str(), 1);
    // The order matters: before the instance check this would remove a running agent's files, and
    // after host_filesys the ones just created.
    remove_stale_filesys();
    // The groups' objects are created here, and the first failure ends the start. host_swver and
    // host_common are not called again by get_data.
    if (host_filesys() != 0 || host_memory(true) != 0 || host_info(true) != 0 || host_misc(true) != 0 ||
        host_swver() != 0 || host_common() != 0 || host_cpu(true) != 0)
        return -1;
    return 0;
}

int get_data() {
    // A pending alarm is cancelled so that it cannot go off during collection. It is set again at
    // the end, also after a failure, with the period then in force.
    alarm(0);
    int rc = 0;
    // A group that fails keeps the groups after it from being collected in this round.
    if (host_cpu(false) != 0 || host_filesys() != 0 || host_memory(false) != 0 || host_info(false) != 0 ||
        host_misc(false) != 0)
        rc = -1;
    alarm((unsigned)host_poll_period());
    return rc;
}

int shutdown_agent() {
    alarm(0);
    // The nodes hold pointers to registry objects, so they are let go before the delete on
    // agent_objects.
    host_filesys_shutdown();
    delete_obj(&agent_objects, nullptr, 0);
    std::string dir = host_path("");
    dir.pop_back();
    // The inner directory goes first, as the root cannot be empty while it exists. A root with
    // other entries stays.
    if (dir_is_empty(dir.c_str())) remove_empty_dir(dir.c_str());
    if (dir_is_empty(vnl_package.registry_root)) remove_empty_dir(vnl_package.registry_root);
    return 0;
}
