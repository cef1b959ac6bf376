// vokyebd's frame: the agent hooks, the command line, the start-up facts,
// the collection pass that runs the group writers, and the end.
#include "agents/storage/yeb/yeb_groups.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unistd.h>

#include "framework/package_version.h"
#include "agents/storage/yeb/messages.h"
#include "framework/agent.h"
#include "framework/list.h"
#include "framework/log.h"
#include "framework/options.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "vnl/vnl_path.h"

// Runs the agent from start to end around one collection pass, do_yeb. init_agent checks the
// environment, prepares the registry directories and makes the first pass, which finds and
// identifies controllers; get_data repeats the pass and fills objects through the group writers,
// and shutdown_agent removes what was published. The shared yeb state carries the current
// controller into the writers, so do_yeb must set it before calling them. Pass counters in yeb
// tell each writer whether to create or update.
const char *yeb_program = "vokyebd";

namespace {

constexpr const char *kRoot = "/var/spool/varnel/storage/registry";

constexpr agent_options kOptions = {
    .letters = "",
    .poll_limit = 0,
    .bad_poll = YEB_MSG_BAD_POLL,
    .bad_set = YEB_MSG_BAD_SET,
    .bad_trap = YEB_MSG_BAD_TRAP,
    .unknown = YEB_MSG_UNKNOWN_OPTION,
    .usage = YEB_MSG_USAGE_LINES,
    .usage_lines = std::size(YEB_MSG_USAGE_LINES),
};

// Leaves os_release as it was when the command fails or prints no matching line. The prefix is ten
// characters and must start the line, so "Release = 5.0" gives "5.0".
void read_os_release() {
    std::string out;
    if (read_command_output({"uname", "-X"}, &out, true) != 0) return;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.size() > 255) line.resize(255);
        if (line.compare(0, 10, "Release = ") == 0) yeb.os_release = line.substr(10);
        // Tested after the line is handled, so a last line without a newline still counts.
        if (end == std::string::npos) break;
        at = end + 1;
    }
}

// The group writers.
using group_writer = int (*)(std::uint8_t pass);
struct named_writer {
    const char *name;
    group_writer run;
};
enum writer_id {
    W_CTLR, W_CTLR_PERF, W_ACCEL, W_PHYSICAL, W_THRESHOLDS, W_LOGICAL, W_SPARES, W_ERROR_LOG,
    W_TAPE, W_TAPE_COUNTERS
};
// Indexed directly by writer_id, so rows must stay in the order of that enum.
const named_writer kWriters[] = {
    {"do_ctlr", do_ctlr},                   {"do_ctlr_perf", do_ctlr_perf},
    {"do_accel", do_accel},                 {"do_phys_drives", do_phys_drives},
    {"do_thresholds", do_thresholds},       {"logical drives", do_log_drives},
    {"do_spares", do_spares},               {"do_error_logs", do_error_logs},
    {"get_tape_info", get_tape_info},       {"get_tape_counter_info", get_tape_counter_info},
};

// The writer and the pass group are chosen separately because groups can be shared: controller
// information and controller performance both use the controller group's counter.
int run(writer_id w, int group) { return kWriters[w].run(yeb.group_pass[group]); }

// Test-only: VNL_TEST_SDI_SLEEP_MS shortens the wait, in whole seconds.
unsigned test_sleep_seconds(unsigned real) { return test_wait_ms("VNL_TEST_SDI_SLEEP_MS", real * 1000) / 1000; }

const char *device() { return yeb.current.path; }

// Each failure is logged and the next writer still runs, so one bad group does not hold back the
// others. Nothing is reported to the caller.
void collect_drives(int key) {
    const int slot = yeb.controller_slot;
    if (run(W_PHYSICAL, YEB_GROUP_PHYSICAL) != 0)
        log_message(stderr, "\nPhysical drive initialization failed, device: %s, slot: %d\n", device(), slot);
    if (!yeb.threshold_failed[key] && run(W_THRESHOLDS, YEB_GROUP_THRESHOLDS) != 0)
        log_message(stderr, "\nCan't get physical drive threshold info., device: %s, slot: %d\n", device(), slot);
    if (run(W_LOGICAL, YEB_GROUP_LOGICAL) != 0)
        log_message(stderr, "\nCan't get logical drive info., device: %s, slot: %d\n", device(), slot);
    if (((yeb.board_id & 0xFF) == 0x10 || yeb.extended_commands) && run(W_SPARES, YEB_GROUP_SPARES) != 0)
        log_message(stderr, "\nCan't get spare drive info., device: %s, slot: %d\n", device(), slot);
    // The two controller families flag a storage box at different bytes of the bus block: any
    // nonzero value at 266 for SAS, exactly 1 at 36 otherwise. Both box writers take bus numbers
    // counted from one.
    if (yeb.sas_controller) {
        for (int i = 0; i < yeb.bus_blocks; ++i)
            if (yeb.bus_params[i][266] &&
                do_storage_box_sas(yeb.group_pass[YEB_GROUP_BOXES], i + 1, yeb.bus_params[i]) != 0)
                log_message(stderr, "Can't get storage subsystem info., device: %s, slot: %d, bus number: %d\n",
                            device(), slot, i + 1);
    } else if (yeb.extended_commands) {
        for (int bus = 0; bus < yeb.bus_blocks; ++bus)
            if (yeb.bus_params[bus][36] == 1 &&
                do_storage_box(yeb.group_pass[YEB_GROUP_BOXES], bus + 1, yeb.bus_params[bus]) != 0)
                log_message(stderr, "Can't get storage subsystem info., device: %s, slot: %d, bus number: %d\n",
                            device(), slot, bus + 1);
    }
    if (yeb.extended_commands && run(W_ERROR_LOG, YEB_GROUP_ERROR_LOG) != 0)
        log_message(stderr, "\nCan't get error log, device: %s, slot: %d\n", device(), slot);
}

}  // namespace

// The collection pass: the controller scans and the tape probe on the first
// pass, then per controller number the kind, the identification, the
// performance commands and the group writers; the pass counters at the end.
int do_yeb() {
    if (yeb.pass_count == 1) {
        int found = 0;
        // Each comparison adds 1 when that scan succeeds, so a single kind of controller is enough
        // to go on.
        found += find_yeb_controllers() == 0;
        found += find_ciss_controllers() == 0;
        found += find_sas_controllers() == 0;
        reset_collection_tables();
        if (!found) {
            log_message(stderr, "Terminating: Can't open any yeb device(s) in this system.\n");
            sleep(test_sleep_seconds(30));
            return -1;
        }
        probe_tapes();
    }
    // These describe one pass over the controllers, so they must be cleared before the loop or the
    // previous pass would carry over.
    yeb.redundant_pair_count = 0;
    yeb.identified_10 = yeb.identified_11 = false;
    for (int i = 0; i < YEB_CONTROLLERS; ++i) {
        yeb.ciss_controller = yeb.sas_controller = false;
        int kind = YEB_KIND_YEB;
        // The comma keeps both assignments under the if. CISS is tested first and wins if both
        // masks have the bit set.
        if (yeb.ciss_mask >> i & 1) kind = YEB_KIND_CISS, yeb.ciss_controller = true;
        else if (yeb.sas_mask >> i & 1) kind = YEB_KIND_SAS, yeb.sas_controller = true;
        // device() and the writers read the current context, so it is replaced before anything is
        // done with this controller.
        yeb.current = yeb.contexts[kind];
        yeb.descriptor = yeb.current.descriptor;
        yeb.controller_index = i;
        if (yeb.descriptor == -1 || yeb.current.index_to_slot[i] == -1) continue;
        // From this call on, each way out of the loop body releases the working map, including the
        // failure path. A new early exit must do the same.
        if (init_controller(i, yeb.init_flag) != 0) {
            release_working_map();
            mark_failed_controller();
            continue;
        }
        // The first pass stops after identification, so no drive or controller writer runs until
        // the second.
        if (yeb.pass_count == 1) {
            release_working_map();
            continue;
        }
        const int key = yeb.controller_slot_key, slot = yeb.controller_slot;
        if (yeb.perf_supported) performance_commands(key);
        // A secondary controller skips the drive groups but still gets its controller objects
        // below.
        if (!controller_is_secondary(key)) collect_drives(key);
        if (run(W_CTLR, YEB_GROUP_CONTROLLER) != 0)
            log_message(stderr, "\nCan't get controller info., device: %s, slot: %d\n", device(), slot);
        if (((yeb.board_id & 0xFF) == 2 || yeb.extended_commands) && !yeb.accel_unavailable[key] &&
            run(W_ACCEL, YEB_GROUP_ACCEL) != 0)
            log_message(stderr, "\nCan't get accel status, device: %s, slot: %d\n", device(), slot);
        if (yeb.perf_supported && run(W_CTLR_PERF, YEB_GROUP_CONTROLLER) != 0)
            log_message(stderr, "\nCan't get controller performance info., device: %s, slot: %d\n", device(), slot);
        release_working_map();
    }
    if (yeb.pass_count >= 2) yeb.init_flag = 0;
    // Outside the controller loop, so the tape writers run on the first pass too, right after the
    // probe.
    if (yeb.tape_present) {
        if (run(W_TAPE, YEB_GROUP_TAPE) != 0)
            log_message(stderr, "\nCan't get tape drive info., device: %s, slot: %d\n", device(), yeb.controller_slot);
        if (run(W_TAPE_COUNTERS, YEB_GROUP_TAPE_COUNTERS) != 0)
            log_message(stderr, "\nCan't get tape counter info., device: %s, slot: %d\n", device(),
                        yeb.controller_slot);
    }
    // The count stops at 9. The first pass returns here before the group counters move, as the
    // drive and controller writers have not run yet.
    if (yeb.pass_count < 9) {
        ++yeb.pass_count;
        if (yeb.pass_count == 2) return 0;
    }
    // The controller group starts again from 0 after each full pass. The others climb to 9 and
    // stay there, so they cannot wrap round to the low values that make a writer skip or create.
    yeb.group_pass[YEB_GROUP_CONTROLLER] = 0;
    for (int g = 0; g < YEB_GROUPS; ++g)
        if (g != YEB_GROUP_CONTROLLER && yeb.group_pass[g] < 9) ++yeb.group_pass[g];
    return 0;
}

// The order matters: the program name is set before any message uses it, and the registry
// directories exist before do_yeb and the writers need them. Any failed check returns -1 and
// leaves later steps undone.
int init_agent(int argc, char **argv) {
    if (argc > 0 && argv[0]) yeb_program = path_tail(static_cast<const char *>(argv[0]), PATH_TAIL_LAST);
    if (check_package_version("yeb", "7", "74", 0) == 0) return -1;
    if (argc < 2) {
        log_message(stderr, YEB_MSG_INSUFFICIENT, yeb_program);
        return -1;
    }
    if (agent_read_options(kOptions, yeb_program, argc, argv) != 0) return -1;
    // This process accounts for one line itself, so only a count above one means another instance
    // is running.
    if (count_ps_lines("vokyebd") > 1) {
        log_message(stderr, YEB_MSG_RUNNING, yeb_program);
        return -1;
    }
    yeb_registry_dirs(kRoot);
    if (make_registry_path(yeb.yeb_registry_dir.c_str(), 1) != 0) return -1;
    if (make_registry_path(yeb.stsys_registry_dir.c_str(), 1) != 0) return -1;
    std::string ignored;
    // Both the output and the result are ignored, so a failure here does not stop the start. The
    // path is relative and depends on the working directory.
    read_command_output({"./create_yeb"}, &ignored, true, 80);
    read_os_release();
    if (do_yeb() != 0 || do_misc() != 0 || write_common_objects() != 0) return -1;
    return 0;
}

int get_data() {
    // Cancels a pending alarm so that it cannot go off during collection. It is armed again only
    // after both steps succeed, so a failed pass returns with no alarm set.
    alarm(0);
    if (do_yeb() != 0) {
        std::printf("%s: do_yeb() failed\n", yeb_program);
        return -1;
    }
    if (do_misc() != 0) {
        std::printf("%s: do_misc() failed\n", yeb_program);
        return -1;
    }
    alarm((unsigned)yeb_poll_period());
    return 0;
}

int shutdown_agent() {
    // An empty name means start-up never got as far as setting the directories, so there is
    // nothing to remove.
    if (yeb.yeb_registry_dir.empty()) return 0;
    remove_registry_dir(yeb.yeb_registry_dir.c_str());
    // Taken off the list head first; the objects are not freed.
    while (void *p = list_pop(&agent_objects, LIST_HEAD)) {
        registry_object *o = static_cast<registry_object *>(p);
        if (wildcard_match(o->subpath, "*stsys*") == 0) unlink(vnl_path(o->path).c_str());
    }
    // Removed only when empty, so any files still in it survive, unlike the yeb directory, which
    // is removed without such a test.
    if (dir_is_empty(yeb.stsys_registry_dir.c_str())) remove_registry_dir(yeb.stsys_registry_dir.c_str());
    return 0;
}
