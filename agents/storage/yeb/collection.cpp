// The collection pass: the controller scans and the tape probe on the first
// pass, then per controller number the kind, the identification, the
// performance commands and the group writers; the pass counters at the end.
#include "agents/storage/yeb/yeb.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "framework/agent.h"
#include "framework/log.h"
#include "framework/registry.h"
#include "platform/devio/devio.h"
#include "vnl/vnl_path.h"
#include "framework/util.h"

namespace {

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
const named_writer kWriters[] = {
    {"do_ctlr", do_ctlr},                   {"do_ctlr_perf", do_ctlr_perf},
    {"do_accel", do_accel},                 {"do_phys_drives", do_phys_drives},
    {"do_thresholds", do_thresholds},       {"logical drives", do_log_drives},
    {"do_spares", do_spares},               {"do_error_logs", do_error_logs},
    {"get_tape_info", get_tape_info},       {"get_tape_counter_info", get_tape_counter_info},
};

int run(writer_id w, int group) { return kWriters[w].run(yeb.group_pass[group]); }

// Test-only: VNL_TEST_SDI_SLEEP_MS shortens the wait, in whole seconds.
unsigned test_sleep_seconds(unsigned real) { return test_wait_ms("VNL_TEST_SDI_SLEEP_MS", real * 1000) / 1000; }

const char *device() { return yeb.current.path; }

void reset_tables() {
    for (int k = 0; k < YEB_SLOT_KEYS; ++k) {
        yeb.serial_text[k] = yeb.accel_serial_text[k] = nullptr;
        yeb.perf_read_failed[k] = 0;
    }
    std::memset(yeb.box_conditions, 2, sizeof yeb.box_conditions);
    std::memset(yeb.redundant_pair_table, 0, sizeof yeb.redundant_pair_table);
    std::memset(yeb.last_ld_status, 2, sizeof yeb.last_ld_status);
}

// Tape nodes behind the array controllers; the first node of a controller
// number is enough for it.
void probe_tapes() {
    for (int c = 0; c < 32; ++c) {
        bool found = false;
        for (int b = 0; b < 3 && !found; ++b)
            for (int t = 0; t < 16 && !found; ++t) found = probe_tape_node(c, b, t) > 0;
    }
}

registry_item *item_named(registry_object *o, const char *name) {
    for (int i = 0; i < o->item_count; ++i)
        if (std::strcmp(o->items[i].name, name) == 0) return &o->items[i];
    return nullptr;
}
std::int32_t item_value(registry_item *i) {
    std::int32_t v;
    std::memcpy(&v, registry_item_value(i), 4);
    return v;
}
void set_item(registry_item *i, std::int32_t v) { std::memcpy(registry_item_value(i), &v, 4); }

// A controller that failed identification: an active controller's object
// is marked failed.
void mark_failed_controller() {
    log_message(stderr, "\nController initialization failed, device: %s, slot: %d\n", device(), yeb.controller_slot);
    char sub[64];
    std::snprintf(sub, sizeof sub, "yeb/ctlr.%d", yeb.controller_slot_key);
    registry_object *o = find_obj(&agent_objects, 0, sub);
    if (!o) {
        log_message(stderr, "\nCan't find controller obj: %s for device: %s\n", sub, device());
        return;
    }
    registry_item *role = item_named(o, "vnlDaCntlrCurrentRole");
    registry_item *status = item_named(o, "vnlDaCntlrBoardStatus");
    registry_item *condition = item_named(o, "vnlDaCntlrBoardCondition");
    if (!role || !status || !condition || item_value(role) != 3) return;
    set_item(role, 4);
    set_item(status, 3);
    set_item(condition, 4);
    log_data(o);
}

void copy_serial(char **block, const std::uint8_t *from) {
    if (!*block) *block = static_cast<char *>(std::calloc(1, 80));
    if (!*block) return;
    std::memcpy(*block, from, 33);
    (*block)[33] = 0;
}

void performance_commands(int key) {
    if (yeb.pass_count == 2) {
        if (subsystem_info_board(yeb.board_id)) {
            std::uint8_t info[1024] = {};
            if (array_command(yeb.descriptor, yeb.controller_index, YEB_SENSE_SUBSYSTEM_INFO, info, 1024, 0, 0, 0, 0,
                              nullptr) != 0) {
                log_message(stderr, "\nCan't get yeb sense subsys info, device: %s, slot: %d\n", device(),
                            yeb.controller_slot);
            } else {
                copy_serial(&yeb.serial_text[key], info + 44);
                copy_serial(&yeb.accel_serial_text[key], info + 76);
            }
        }
        if (array_command(yeb.descriptor, yeb.controller_index, YEB_STOP_PERFORMANCE_MONITORING, yeb.perf_buffer,
                          sizeof yeb.perf_buffer, 0, 1, 1, 0, nullptr) != 0)
            log_message(stderr, "\nCan't stop controller performance monitoring, device: %s, slot: %d\n", device(),
                        yeb.controller_slot);
        if (array_command(yeb.descriptor, yeb.controller_index, YEB_START_PERFORMANCE_MONITORING, yeb.perf_buffer,
                          sizeof yeb.perf_buffer, 0, 1, 1, 0, nullptr) != 0)
            log_message(stderr, "\nCan't start controller performance monitoring, device: %s, slot: %d\n", device(),
                        yeb.controller_slot);
    }
    if (array_command(yeb.descriptor, yeb.controller_index, YEB_READ_PERFORMANCE, yeb.perf_buffer,
                      sizeof yeb.perf_buffer, 0, 0x100, 0, 0, nullptr) != 0 &&
        yeb.perf_read_failed[key] == 0) {
        log_message(stderr, "\nCan't read controller performance, device: %s, slot: %d\n", device(),
                    yeb.controller_slot);
        yeb.perf_read_failed[key] = -1;
    }
}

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

int do_yeb() {
    if (yeb.pass_count == 1) {
        int found = 0;
        found += find_yeb_controllers() == 0;
        found += find_ciss_controllers() == 0;
        found += find_sas_controllers() == 0;
        reset_tables();
        if (!found) {
            log_message(stderr, "Terminating: Can't open any yeb device(s) in this system.\n");
            sleep(test_sleep_seconds(30));
            return -1;
        }
        probe_tapes();
    }
    yeb.redundant_pair_count = 0;
    yeb.identified_10 = yeb.identified_11 = false;
    for (int i = 0; i < YEB_CONTROLLERS; ++i) {
        yeb.ciss_controller = yeb.sas_controller = false;
        int kind = YEB_KIND_YEB;
        if (yeb.ciss_mask >> i & 1) kind = YEB_KIND_CISS, yeb.ciss_controller = true;
        else if (yeb.sas_mask >> i & 1) kind = YEB_KIND_SAS, yeb.sas_controller = true;
        yeb.current = yeb.contexts[kind];
        yeb.descriptor = yeb.current.descriptor;
        yeb.controller_index = i;
        if (yeb.descriptor == -1 || yeb.current.index_to_slot[i] == -1) continue;
        if (init_controller(i, yeb.init_flag) != 0) {
            release_working_map();
            mark_failed_controller();
            continue;
        }
        if (yeb.pass_count == 1) {
            release_working_map();
            continue;
        }
        const int key = yeb.controller_slot_key, slot = yeb.controller_slot;
        if (yeb.perf_supported) performance_commands(key);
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
    if (yeb.tape_present) {
        if (run(W_TAPE, YEB_GROUP_TAPE) != 0)
            log_message(stderr, "\nCan't get tape drive info., device: %s, slot: %d\n", device(), yeb.controller_slot);
        if (run(W_TAPE_COUNTERS, YEB_GROUP_TAPE_COUNTERS) != 0)
            log_message(stderr, "\nCan't get tape counter info., device: %s, slot: %d\n", device(),
                        yeb.controller_slot);
    }
    if (yeb.pass_count < 9) {
        ++yeb.pass_count;
        if (yeb.pass_count == 2) return 0;
    }
    yeb.group_pass[YEB_GROUP_CONTROLLER] = 0;
    for (int g = 0; g < YEB_GROUPS; ++g)
        if (g != YEB_GROUP_CONTROLLER && yeb.group_pass[g] < 9) ++yeb.group_pass[g];
    return 0;
}
