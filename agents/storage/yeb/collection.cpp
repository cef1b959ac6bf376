// The collection pass's own steps below the group writers: the tables reset
// after the first scan, the tape probe, the marking of a controller that
// failed identification and the performance commands.
#include "agents/storage/yeb/yeb_objects.h"

#include <cstdlib>
#include <cstring>

#include "framework/agent.h"
#include "framework/log.h"
#include "framework/registry.h"

namespace {

const char *device() { return yeb.current.path; }

}  // namespace

// Puts the per-slot tables back to their starting values; the 2s match what the yeb_state
// constructor gives box_conditions and last_ld_status.
void reset_collection_tables() {
    for (int k = 0; k < YEB_SLOT_KEYS; ++k) {
        // With a null text, identification_figures leaves the serial number item as it stands
        // until performance_commands has fetched the serials again.
        yeb.serial_text[k] = yeb.accel_serial_text[k] = nullptr;
        // Clearing the flag lets performance_commands log a failed read for this slot key again.
        yeb.perf_read_failed[k] = 0;
    }
    std::memset(yeb.box_conditions, 2, sizeof yeb.box_conditions);
    // through_pair takes a zero in a status or condition column as "the other member has not
    // reported yet", so old figures must not survive here.
    std::memset(yeb.redundant_pair_table, 0, sizeof yeb.redundant_pair_table);
    std::memset(yeb.last_ld_status, 2, sizeof yeb.last_ld_status);
}

void probe_tapes() {
    for (int c = 0; c < 32; ++c) {
        // Declared inside the outer loop, so a hit ends the two inner loops for this c and the
        // next c starts afresh. A probe result of zero or below counts as no hit.
        bool found = false;
        for (int b = 0; b < 3 && !found; ++b)
            for (int t = 0; t < 16 && !found; ++t) found = probe_tape_node(c, b, t) > 0;
    }
}

namespace {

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

}  // namespace

// Works on the object left by an earlier pass, because a controller that fails identification
// doesn't reach do_ctlr. Without such an object there is nothing to mark, and the call ends after
// the message.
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
    // Role 3 is what partner_role_and_ownership gives the active member of a pair. A controller in
    // another role, or an object lacking one of the items, is left unchanged.
    if (!role || !status || !condition || item_value(role) != 3) return;
    // The active member becomes standby (4), its board status becomes general failure (3) and its
    // board condition 4.
    set_item(role, 4);
    set_item(status, 3);
    set_item(condition, 4);
    // Logged directly, not through store_if_changed as do_ctlr does at its end.
    log_data(o);
}

namespace {

// The block is allocated once per slot key and reused. The source is a fixed 33 bytes with no
// terminator expected, so one is set at index 33; if the allocation fails the pointer stays null
// and the text counts as absent.
void copy_serial(char **block, const std::uint8_t *from) {
    if (!*block) *block = static_cast<char *>(std::calloc(1, 80));
    if (!*block) return;
    std::memcpy(*block, from, 33);
    (*block)[33] = 0;
}

}  // namespace

// Leaves the counters in yeb.perf_buffer, where do_ctlr_perf picks them up, so this has to run
// before it for the same controller.
void performance_commands(int key) {
    // The serials are fetched and monitoring is restarted on the pass counted 2; other passes go
    // straight to the read.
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
        // Stopped before it is started, so that sampling begins anew. A failed stop is logged and
        // the start is still sent.
        if (array_command(yeb.descriptor, yeb.controller_index, YEB_STOP_PERFORMANCE_MONITORING, yeb.perf_buffer,
                          sizeof yeb.perf_buffer, 0, 1, 1, 0, nullptr) != 0)
            log_message(stderr, "\nCan't stop controller performance monitoring, device: %s, slot: %d\n", device(),
                        yeb.controller_slot);
        if (array_command(yeb.descriptor, yeb.controller_index, YEB_START_PERFORMANCE_MONITORING, yeb.perf_buffer,
                          sizeof yeb.perf_buffer, 0, 1, 1, 0, nullptr) != 0)
            log_message(stderr, "\nCan't start controller performance monitoring, device: %s, slot: %d\n", device(),
                        yeb.controller_slot);
    }
    // The command is the left operand of &&, so it goes out on each call; the flag silences
    // repeated messages and nothing else.
    if (array_command(yeb.descriptor, yeb.controller_index, YEB_READ_PERFORMANCE, yeb.perf_buffer,
                      sizeof yeb.perf_buffer, 0, 0x100, 0, 0, nullptr) != 0 &&
        yeb.perf_read_failed[key] == 0) {
        log_message(stderr, "\nCan't read controller performance, device: %s, slot: %d\n", device(),
                    yeb.controller_slot);
        // Stays set after a later good read, until reset_collection_tables clears it.
        yeb.perf_read_failed[key] = -1;
    }
}
