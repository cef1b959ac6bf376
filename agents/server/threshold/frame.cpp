// vokthreshd's frame: the agent hooks, the command line and the single-instance check.
#include "agents/server/threshold/threshold_groups.h"

#include "agents/server/threshold/messages.h"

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
#include <unistd.h>
#include <vector>

namespace {

// The sleep before the options; test-only: VNL_TEST_THRESH_START_SLEEP_MS shortens it.
constexpr unsigned kStartSleepMs = 5000;

constexpr agent_options kOptions = {
    .letters = "",
    .poll_limit = 0,
    .bad_poll = THRESH_MSG_POLL_RATE,
    .bad_switch = THRESH_MSG_BAD_ARGUMENT,
    .unknown = THRESH_MSG_UNKNOWN_OPTION,
    .usage = THRESH_MSG_USAGE_LINES,
    .usage_lines = std::size(THRESH_MSG_USAGE_LINES),
};

}  // namespace

// Order matters: the misc object must exist first, since new_alarm_entry(false) takes its index
// from next_index there. The kept table is loaded before the ready entry is made, so with one kept
// row that row becomes entry 1 and the ready entry 2. The first failure ends the start.
int threshold_start() {
    if (create_threshold_misc() != 0) return -1;
    if (load_alarm_table() != 0) return -1;
    if (do_threshold_misc() != 0) return -1;
    if (!new_alarm_entry(false)) return -1;
    return create_threshold_common();
}

int init_agent(int argc, char **argv) {
    if (argc > 0 && argv[0]) threshold_program = path_tail(static_cast<const char *>(argv[0]), PATH_TAIL_LAST);
    // argc counts the program: this never holds, vokthreshd starts without arguments.
    if (argc < 1) {
        log_message(stderr, THRESH_MSG_INSUFFICIENT, threshold_program);
        return -1;
    }
    sleep_ms(test_wait_ms("VNL_TEST_THRESH_START_SLEEP_MS", kStartSleepMs));
    if (agent_read_options(kOptions, threshold_program, argc, argv) != 0) return -1;
    // This process is in the ps listing itself, so one line is normal and a second means another
    // instance.
    if (count_ps_lines("vokthres") > 1) {
        log_message(stderr, THRESH_MSG_RUNNING, threshold_program);
        return -1;
    }
    // An empty name gives "<registry root>/threshold/"; pop_back drops the slash to leave the
    // directory's own path.
    std::string dir = threshold_path("");
    dir.pop_back();
    make_registry_path(dir.c_str(), 1);
    return threshold_start() == 0 ? 0 : -1;
}

int get_data() {
    // The pending alarm is cancelled so that it can't go off during the pass; alarm(0) returns the
    // seconds it still had.
    unsigned left = alarm(0);
    do_alarm_entries();
    int rc = do_threshold_misc();
    // Rearms what was left, 12 seconds as 12. A remainder of 0 becomes 1, because alarm(0) would
    // arm nothing.
    alarm(left ? left : 1);
    return rc;
}

int shutdown_agent() {
    alarm(0);
    // The objects are collected first and deleted afterwards, because delete_obj changes the list
    // that the cursor is walking.
    std::vector<registry_object *> doomed;
    list_node *cursor = agent_objects;
    while (auto *o = static_cast<registry_object *>(list_walk(&agent_objects, &cursor, LIST_CURSOR))) {
        // Entries kept over a restart stay on disk.
        bool entry = wildcard_match(o->subpath, "*entry*") == 0;
        // The test on !entry comes first, so that misc and common objects are never read as
        // alarm_entry_data.
        if (!entry || data_of<alarm_entry_data>(o)->permanence == 1) doomed.push_back(o);
    }
    for (registry_object *o : doomed) delete_obj(&agent_objects, o, 0);
    alarm_entries.clear();
    std::string dir = threshold_path("");
    dir.pop_back();
    // A kept entry file leaves the directory non-empty, and it then stays. The inner directory
    // goes before the root, which can't be empty while it holds it.
    if (dir_is_empty(dir.c_str())) remove_empty_dir(dir.c_str());
    if (dir_is_empty(vnl_package.registry_root)) remove_empty_dir(vnl_package.registry_root);
    return 0;
}
