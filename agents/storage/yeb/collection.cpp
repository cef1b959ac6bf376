// The collection pass: the controller scans on the first pass, then per
// controller number the kind, the identify answer and the group writers.
#include "agents/storage/yeb/yeb.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "framework/log.h"

namespace {

// Group writers not built yet: each makes nothing and answers 0.
using group_writer = int (*)(std::uint8_t pass);
int writer_not_built(std::uint8_t) { return 0; }
struct named_writer {
    const char *name;
    group_writer run;
};
const named_writer kWriters[] = {
    {"do_ctlr", writer_not_built},          {"do_ctlr_perf", writer_not_built},
    {"do_accel", writer_not_built},         {"physical drives", writer_not_built},
    {"drive thresholds", writer_not_built}, {"logical drives", writer_not_built},
    {"spares", writer_not_built},           {"error log", writer_not_built},
    {"storage boxes", writer_not_built},    {"get_tape_info", writer_not_built},
    {"get_tape_counter_info", writer_not_built},
};

unsigned test_sleep_seconds(unsigned real) {
    if (const char *ms = std::getenv("VNL_TEST_SDI_SLEEP_MS")) return (unsigned)(std::atoi(ms) / 1000);
    return real;
}

}  // namespace

// The part of the controller identification built so far: identify
// answer, board check and the slot key.
int identify_controller(int index) {
    std::memset(yeb.identify, 0, sizeof yeb.identify);
    if (array_command(yeb.descriptor, index, YEB_IDENTIFY_CONTROLLER, yeb.identify, 512, 0, 0, 0, 0, nullptr) != 0)
        return -1;
    yeb.controller_slot = (int)yeb.current.index_to_slot[index];
    std::uint32_t board = identify_board_id(yeb.identify);
    if (controller_supported(board) != 0) {
        log_message(stderr, "Controller not supported on slot %d\n", yeb.controller_slot);
        return -1;
    }
    int key = yeb.controller_slot;
    if ((yeb.ciss_controller || yeb.sas_controller) && board == 0x59CC409D) key += YEB_CISS_BOARD_OFFSET_KEY;
    if (key < 0 || key >= YEB_SLOT_KEYS) {
        log_message(stderr, "Controller %d: slot key %d out of range, refused\n", index, key);
        return -1;
    }
    yeb.controller_slot_key = key;
    return 0;
}

int do_yeb() {
    if (yeb.pass_count == 1) {
        int found = 0;
        found += find_yeb_controllers() == 0;
        found += find_ciss_controllers() == 0;
        found += find_sas_controllers() == 0;
        std::memset(yeb.redundant_pair_table, 0, sizeof yeb.redundant_pair_table);
        for (long &c : yeb.controller_path_code) c = -1;
        if (!found) {
            log_message(stderr, "Terminating: Can't open any yeb device(s) in this system.\n");
            sleep(test_sleep_seconds(30));
            return -1;
        }
    }
    yeb.redundant_pair_count = 0;
    for (int i = 0; i < YEB_CONTROLLERS; ++i) {
        yeb.ciss_controller = yeb.sas_controller = false;
        int kind = YEB_KIND_YEB;
        if (yeb.ciss_mask >> i & 1) kind = YEB_KIND_CISS, yeb.ciss_controller = true;
        else if (yeb.sas_mask >> i & 1) kind = YEB_KIND_SAS, yeb.sas_controller = true;
        yeb.current = yeb.contexts[kind];
        yeb.descriptor = yeb.current.descriptor;
        yeb.controller_index = i;
        if (yeb.descriptor == -1 || yeb.current.index_to_slot[i] == -1) continue;
        if (identify_controller(i) != 0) continue;
        if (yeb.pass_count == 1) continue;
        for (const named_writer &w : kWriters) w.run((std::uint8_t)yeb.pass_count);
    }
    ++yeb.pass_count;
    return 0;
}
