// vokfcad's frame: the agent hooks, the command line, the collection pass
// at top level, the trap-object housekeeping and the end.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <unistd.h>

#include "agents/storage/fca/fca_groups.h"
#include "framework/agent.h"
#include "framework/list.h"
#include "framework/log.h"
#include "framework/options.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "vnl/vnl_path.h"

// Runs the agent from start to end: init_agent checks its preconditions, sets the two registry
// directories and makes the first collection pass, get_data repeats the pass under an alarm, and
// shutdown_agent removes what was published. Each pass is CreateFcaLists, which reaches its
// collectors through the fca_steps table, so the table must be filled before a pass. fca_frame
// carries the state between calls: whether the first build is done, whether the connection is
// down, how many passes failed, and which trap files wait for deletion.
fca_steps_table fca_steps;

namespace {

constexpr const char *kRoot = "/var/spool/varnel/storage/registry";
constexpr int kTrapListSize = 100;

// -c: every word of the command line that names an hba node; no option is read after it.
int fca_letter(int, const char *, int argc, char **argv) {
    for (int i = 0; i < argc; ++i)
        if (std::strstr(argv[i], "dev/hba/")) fca_add_node(argv[i]);
    return 1;
}

constexpr agent_options kOptions = {
    .letters = "c:",
    .poll_limit = 0,
    .bad_poll = FCA_MSG_BAD_POLL,
    .bad_set = FCA_MSG_BAD_SET,
    .bad_trap = FCA_MSG_BAD_TRAP,
    .unknown = FCA_MSG_UNKNOWN_OPTION,
    .usage = FCA_MSG_USAGE_LINES,
    .usage_lines = std::size(FCA_MSG_USAGE_LINES),
    .letter = fca_letter,
};

}  // namespace

// init_agent calls this only while build_lists is null, so a table filled earlier stays in force
// and must then be complete.
void fca_steps_default() {
    fca_steps = {build_fca_lists, check_fca_events, update_fca_lists, check_fca_traps, check_storage_system_traps,
                 update_storage_system_objects};
}

void fca_registry_dirs(const char *root) {
    char buf[100];
    std::snprintf(buf, sizeof buf, "%s/%s", root, "fca");
    fca_frame.fca_dir = buf;
    std::snprintf(buf, sizeof buf, "%s/%s", root, "stsys");
    fca_frame.stsys_dir = buf;
}

int fca_parse_options(int argc, char **argv) { return agent_read_options(kOptions, fca_program, argc, argv); }

// Deletes trap files in two rounds: a round unlinks the files listed by the previous one and then
// lists those present now, so a listed file stays for one more full interval.
void trap_object_housekeeping() {
    // The count before this call is tested: after a reset, calls seeing 0 to 99 return at once and
    // the one seeing 100, the 101st, does the work.
    const int seen = fca_frame.housekeeping_counter++;
    if (seen != 100) return;
    fca_frame.housekeeping_counter = 0;
    for (const auto &p : fca_frame.trap_objects) unlink(p.c_str());
    fca_frame.trap_objects.clear();
    const std::string dir = vnl_path(fca_frame.fca_dir);
    int fd = open((dir + "/trap.0").c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strncmp(e->d_name, "trap", 4) == 0) names.push_back(e->d_name);
        closedir(d);
    }
    // Byte order puts trap.10 ahead of trap.2; past 100 names this order decides which are listed
    // now and which wait.
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
        if (fca_frame.trap_objects.size() >= kTrapListSize) break;
        fca_frame.trap_objects.push_back(dir + "/" + n);
    }
}

int CreateFcaLists() {
    FcaList *list = &fca_list;
    int rebuild = 0;
    if (fca_frame.first_pass) {
        fca_frame.trap_objects.clear();
        if (fca_steps.build_lists(list) != 0) {
            log_message(stderr, "\n Cannot create global FcaList \n");
            return -1;
        }
        fca_steps.check_events(list);
        // Cleared only after a successful build, so a failed first pass is tried again as a first
        // pass.
        fca_frame.first_pass = false;
    } else {
        const int events = fca_steps.check_events(list);
        if (events != 0 || list->rebuild_request) {
            if (events == -1) {
                if (!fca_frame.connection_lost) {
                    log_message(stderr, "Connection to FCA Storage Box Lost\n");
                    fca_frame.connection_lost = true;
                }
            } else {
                log_message(stderr, "Received event change data\n");
            }
            // An event without a request rebuilds the lists but leaves rebuild at 0, so no object
            // is marked and the sweep is skipped.
            rebuild = list->rebuild_request;
            list->rebuild_request = 0;
            set_box_restart();
            if (fca_steps.build_lists(list) != 0) {
                log_message(stderr, "Error in CreateFcaLists.\n");
                return -1;
            }
        } else if (fca_frame.connection_lost) {
            log_message(stderr, "Connection to FCA Storage Box Restored\n");
            fca_frame.connection_lost = false;
        }
    }
    if (fca_steps.update_lists(list) != 0) {
        log_message(stderr, "\n Cannot update global FcaList \n");
        return -1;
    }
    fca_steps.check_traps(list);
    fca_steps.check_storage_system_traps(list);
    if (update_array_objects(list, rebuild) != 0) {
        log_message(stderr, "\n Cannot do_update_fca_all  \n");
        return -1;
    }
    if (fca_steps.update_storage_system_objects(list, rebuild) != 0) {
        log_message(stderr, "\n Cannot do_update_fca_Ss_all  \n");
        return -1;
    }
    // Must follow the object writers, since it deletes what they left unmarked; the early returns
    // above keep a partial pass from reaching it.
    if (rebuild) sweep_unvisited_objects();
    trap_object_housekeeping();
    return 0;
}

int init_agent(int argc, char **argv) {
    if (!fca_steps.build_lists) fca_steps_default();
    if (argc > 0 && argv[0]) fca_program = path_tail(static_cast<const char *>(argv[0]), PATH_TAIL_LAST);
    if (check_package_version("ptftorf", "7", "74", 0) == 0) return -1;
    if (argc < 2) {
        log_message(stderr, FCA_MSG_INSUFFICIENT, fca_program);
        return -1;
    }
    if (fca_parse_options(argc, argv) != 0) return -1;
    // One match is this process itself. A refusal here leaves the directories unset, so
    // shutdown_agent then returns at once.
    if (count_ps_lines("vokfcad") >= 2) {
        log_message(stderr, FCA_MSG_RUNNING, fca_program);
        return -1;
    }
    fca_registry_dirs(kRoot);
    if (make_registry_path(fca_frame.fca_dir.c_str(), 1) != 0) return -1;
    if (make_registry_path(fca_frame.stsys_dir.c_str(), 1) != 0) return -1;
    fca_access.current_lc = 0;
    fca_access.current_box = 0;
    return CreateFcaLists() == 0 ? 0 : -1;
}

int get_data() {
    alarm(0);
    if (CreateFcaLists() != 0) {
        log_message(stderr, "%s: do_fca() failed\n", fca_program);
        ++fca_frame.total_failures;
        ++fca_frame.consecutive_failures;
        log_message(stderr, "fail count = %d\n", fca_frame.total_failures);
    } else {
        fca_frame.consecutive_failures = 0;
    }
    // Five failures in a row end here with the alarm still cancelled; one good pass in between
    // starts the count again.
    if (fca_frame.consecutive_failures == 5) return -1;
    alarm((unsigned)fca_poll_period());
    return 0;
}

int shutdown_agent() {
    if (fca_frame.fca_dir.empty()) return 0;
    remove_registry_dir(fca_frame.fca_dir.c_str());
    while (void *p = list_pop(&agent_objects, LIST_HEAD)) {
        registry_object *o = static_cast<registry_object *>(p);
        if (wildcard_match(o->subpath, "*stsys*") == 0) unlink(vnl_path(o->path).c_str());
    }
    // The stsys directory lies inside the root, so it has to go first for the root to be found
    // empty.
    if (dir_is_empty(fca_frame.stsys_dir.c_str())) remove_registry_dir(fca_frame.stsys_dir.c_str());
    if (dir_is_empty(kRoot)) remove_registry_dir(kRoot);
    return 0;
}
