// The controller and controller performance objects, the controller list
// and the controller traps 3033 and 3016.
#include "agents/storage/yeb/yeb_objects.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agents/storage/common/stored_object.h"
#include "agents/storage/common/trap_object.h"
#include "framework/agent.h"
#include "framework/log.h"
#include "framework/registry.h"
#include "vnl/byte_fields.h"

namespace {

const char *device() { return yeb.current.path; }

// Items packed from offset 0 in table order; one read-write item with its callback.
registry_object *make_yeb_object(const char *name, int parse, long data_size, const object_item *rows, int count,
                                 int rw_item) {
    return make_object(&agent_objects, yeb.yeb_registry_dir.c_str(), name, parse, data_size, rows, count, rw_item,
                       blink_drive_trays);
}

constexpr int U = REG_UNSIGNED, S = REG_SIGNED, T = REG_STRING;
// The row order fixes both the item numbers and the data offsets. Four texts of 256 bytes and 22
// numbers of 4 take 1112 of the CTLR_DATA bytes.
const object_item kCtlrItems[] = {
    {"vnlDaCntlrIndex", 4, U},           {"vnlDaCntlrModel", 4, U},
    {"vnlDaCntlrFWRev", 256, T},         {"vnlDaCntlrStndIntr", 4, U},
    {"vnlDaCntlrSlot", 4, U},            {"vnlDaCntlrCondition", 4, U},
    {"vnlDaCntlrProductRev", 256, T},    {"vnlDaCntlrPartnerSlot", 4, S},
    {"vnlDaCntlrCurrentRole", 4, S},     {"vnlDaCntlrBoardStatus", 4, S},
    {"vnlDaCntlrPartnerBoardStatus", 4, S}, {"vnlDaCntlrBoardCondition", 4, S},
    {"vnlDaCntlrPartnerBoardCondition", 4, S}, {"vnlDaCntlrDriveOwnership", 4, S},
    {"vnlDaCntlrSerialNumber", 256, T},  {"vnlDaCntlrRedundancyType", 4, S},
    {"vnlDaCntlrRedundancyError", 4, S}, {"vnlDaCntlrAccessModuleStatus", 4, U},
    {"vnlDaCntlrDaughterBoardType", 4, U}, {"vnlDaCntlrHwLocation", 256, T},
    {"vnlDaCntlrNumberOfBuses", 4, U},   {"vnlDaCntlrBlinkTime", 4, U},
    {"vnlDaCntlrRebuildPriority", 4, U}, {"vnlDaCntlrExpandPriority", 4, U},
    {"vnlDaCntlrNumberOfInternalPorts", 4, U}, {"vnlDaCntlrNumberOfExternalPorts", 4, U},
};
constexpr int CTLR_ITEMS = 26, CTLR_DATA = 1116;
// Items of the controller object, in table order.
enum : int {
    // Must follow kCtlrItems row by row. Several text calls below use plain numbers (2, 6, 14, 19)
    // and blink_drive_trays knows the blink time as 21, so an inserted row means changing those
    // too.
    CTLR_INDEX, CTLR_MODEL, CTLR_FW_REV, CTLR_STND_INTR, CTLR_SLOT, CTLR_CONDITION, CTLR_PRODUCT_REV,
    CTLR_PARTNER_SLOT, CTLR_CURRENT_ROLE, CTLR_BOARD_STATUS, CTLR_PARTNER_BOARD_STATUS, CTLR_BOARD_CONDITION,
    CTLR_PARTNER_BOARD_CONDITION, CTLR_DRIVE_OWNERSHIP, CTLR_SERIAL_NUMBER, CTLR_REDUNDANCY_TYPE,
    CTLR_REDUNDANCY_ERROR, CTLR_ACCESS_MODULE_STATUS, CTLR_DAUGHTER_BOARD_TYPE, CTLR_HW_LOCATION,
    CTLR_NUMBER_OF_BUSES, CTLR_BLINK_TIME, CTLR_REBUILD_PRIORITY, CTLR_EXPAND_PRIORITY,
    CTLR_NUMBER_OF_INTERNAL_PORTS, CTLR_NUMBER_OF_EXTERNAL_PORTS,
};

// Seven numbers of 4 bytes, 28 of the 32 bytes create_ctlr_perf_obj asks for.
const object_item kPerfItems[] = {
    {"vnlDaCntlrPerfCntlrIndex", 4, U},     {"vnlDaCntlrPerfInstance", 4, U},
    {"vnlDaCntlrPerfSampleInterval", 4, U}, {"vnlDaCntlrPerfVersion", 4, U},
    {"vnlDaCntlrPerfCpuPercentBusy", 4, U}, {"vnlDaCntlrPerfCommandCount", 4, U},
    {"vnlDaCntlrPerfAvgLatency", 4, U},
};

// Items of the controller performance object.
enum : int {
    CPERF_CNTLR_INDEX, CPERF_INSTANCE, CPERF_SAMPLE_INTERVAL, CPERF_VERSION, CPERF_CPU_PERCENT_BUSY,
    CPERF_COMMAND_COUNT, CPERF_AVG_LATENCY,
};

// The change-detection copies, by slot key.
stored_object ctlr_store[YEB_SLOT_KEYS], perf_store[YEB_SLOT_KEYS];
trap_counter trap3033_counter;

// Points into the object's own data, so writing through it changes the item at once; the text
// items of the controller object have 256 bytes.
char *text(registry_object *o, int i) { return reinterpret_cast<char *>(registry_item_value(&o->items[i])); }

int priority_code(int code) {
    switch (code) {
    case 0: return 2;
    case 0x40: return 3;
    case 0x76: case 0x80: return 4;
    // Codes outside the list give 1.
    default: return 1;
    }
}

// The pair row of the slot key, or nullptr.
std::uint8_t *pair_row(int key) {
    int i = pair_index(key);
    return i < 0 ? nullptr : yeb.redundant_pair_table[i];
}

// The board status and board condition steps of do_ctlr: the active member
// keeps its value at column `col_active`, the standby at `col_standby`; each
// takes the other's non-zero value as its partner's.
void through_pair(int key, std::int32_t own, std::int32_t *partner, int col_active, int col_standby) {
    // For the pair 10 and 11, the turn of 10 stores its value in the active column and reads the
    // standby one. If 11 has not had its turn that column is zero, and the partner value keeps
    // what the caller put there.
    std::uint8_t *r = pair_row(key);
    if (!r) return;
    if (r[0] == key) {
        r[col_active] = (std::uint8_t)own;
        if (r[col_standby]) *partner = r[col_standby];
    } else if (r[3] == key) {
        r[col_standby] = (std::uint8_t)own;
        if (r[col_active]) *partner = r[col_active];
    }
}

// Combines the parts into one figure that starts at 2 and is raised by 3 and 4 as trouble is
// found. The order matters, since later steps test what earlier ones left in c.
int condition_of(registry_object *o, int key, int board_status) {
    int c = 2;
    if (yeb.extended_commands) {
        // The loop ends at the first box with 3 or 4, so a later 4 doesn't replace an earlier 3.
        for (int bus = 0; bus < yeb.bus_blocks && c == 2; ++bus) {
            if (yeb.bus_params[bus][36] != 1) continue;
            const int box = yeb.box_condition[key][bus];
            if (box == 4 || box == 3) c = box;
        }
    }
    if (c != 4) {
        int seen = 0;
        // Stops once as many mapped drives were seen as the identify answer's first byte gives,
        // sparing the rest of the map.
        for (int ld = 0; ld < YEB_LOGICAL_DRIVES && seen < yeb.identify[0]; ++ld) {
            if (!(yeb.logical_drive_map >> ld & 1)) continue;
            ++seen;
            const int l = yeb.ld_condition[key][ld];
            // A 4 can't get worse, so the search ends; a 3 goes on in case a later drive has 4.
            if (l == 4) {
                c = 4;
                break;
            }
            if (l == 3) c = 3;
        }
    }
    const int accel = yeb.accel_condition[key];
    // The accelerator raises the result to 3 at most, and for these boards it does so before the
    // board status is weighed, so a bad board can still turn that 3 into 4.
    if (c != 4 && ((yeb.board_id & 0xFF) == 2 || yeb.extended_commands) && (accel == 3 || accel == 4)) c = 3;
    if (c == 2 && ((yeb.board_id & 0xFF) == 0x10 || yeb.extended_commands) &&
        (yeb.spare_condition[key] == 3 || yeb.spare_condition[key] == 4))
        c = 3;
    // Trouble in a part together with a board status of 3, 4 or 5 gives 4: a logical drive at 3
    // with a board status of 4 (cable problem) ends as 4. The last branch catches the accelerator
    // on boards not covered above.
    if (c == 3 && (board_status == 3 || board_status == 4 || board_status == 5)) c = 4;
    else if (c == 2 && board_status == 1) c = 1;
    else if (c == 2 && (accel == 3 || accel == 4)) c = 3;
    // Comes last and so overrides the result of the steps before it.
    if (yeb.controller_index == 0 && yeb.tape_present && empty_reply_flag) c = 4;
    (void)o;
    return c;
}

const char *board_status_text(int s) {
    switch (s) {
    case 2: return "OK";
    case 3: return "having general failure";
    case 4: return "having cable problem";
    case 5: return "powered off";
    default: return "unknown";
    }
}

// Copies from the controller object, so identification_figures must have filled the location,
// model, serial number and firmware items first. Returns -1 when the trap object can't be made.
int send_3033(registry_object *o, int key, int status) {
    static const object_item items[] = {
        {"vnlDaCntlrHwLocation", 256, REG_STRING}, {"vnlDaCntlrIndex", 4, REG_SIGNED},
        {"vnlDaCntlrBoardStatus", 4, REG_SIGNED},  {"vnlDaCntlrModel", 4, REG_SIGNED},
        {"vnlDaCntlrSerialNumber", 256, REG_STRING}, {"vnlDaCntlrFWRev", 256, REG_STRING},
        {"vnlDaAccelTotalMemory", 4, REG_SIGNED},
    };
    char path[160];
    trap_object_path(path, sizeof path, yeb.yeb_registry_dir.c_str(), 3033, &trap3033_counter);
    // The size is the sum of the item sizes: three texts of 256 and four numbers of 4 give 784.
    registry_object *t = trap_object_create(path, 784, items, 7);
    if (!t) return -1;
    put_item_text(t, 0, text(o, 19));
    put_item32(t, 1, key);
    put_item32(t, 2, status);
    put_item32(t, 3, get_item_int32(o, CTLR_MODEL));
    put_item_text(t, 4, text(o, 14));
    put_item_text(t, 5, text(o, 2));
    put_item32(t, 6, le16(yeb.accel_status, 38));
    char message[200];
    std::snprintf(message, sizeof message, "Controller Status Changes:  slot number: %d.\nStatus is now %s\n",
                  yeb.controller_slot, board_status_text(status));
    // Sends the seven items, in the order of the table above.
    static const long which[] = {0, 1, 2, 3, 4, 5, 6};
    trap_object_send(t, which, 7, message, 3033);
    return 0;
}

}  // namespace

int controller_standard_interface(std::uint32_t board_id, const std::uint8_t *ld0_config) {
    // Models above 1 are settled by the board ID, apart from the two boards named here; the rest
    // are told by the 16-bit field at offset 4 of the first logical drive's configuration.
    if (controller_model(board_id, 0) > 1 && board_id != 0x59CC4001 && board_id != 0x59CC4002) return 5;
    switch (le16(ld0_config, 4)) {
    case 0: return 2;
    case 1: return 3;
    case 2: return 4;
    default: return 1;
    }
}

registry_object *create_ctlr_obj(int index) {
    char name[64];
    std::snprintf(name, sizeof name, "ctlr.%d", index);
    // The blink time is the one writable item; setting it calls blink_drive_trays.
    registry_object *o = make_yeb_object(name, 1, CTLR_DATA, kCtlrItems, CTLR_ITEMS, CTLR_BLINK_TIME);
    // Attached so that do_ctlr can write the object on change. An index outside the slot keys
    // still gives an object, but one without a comparison copy.
    if (o && index >= 0 && index < YEB_SLOT_KEYS) stored_attach(&ctlr_store[index], o);
    return o;
}

registry_object *create_ctlr_perf_obj(int index) {
    char name[64];
    // The fixed 1 in the name is the instance number do_ctlr_perf stores, and its lookup on later
    // passes uses the same form.
    std::snprintf(name, sizeof name, "ctlrpf.%d.1", index);
    // The -1 says that no item is writable.
    registry_object *o = make_yeb_object(name, 1, 32, kPerfItems, 7, -1);
    if (o && index >= 0 && index < YEB_SLOT_KEYS) stored_attach(&perf_store[index], o);
    return o;
}

namespace {

// One controller's turn of do_ctlr: its object and the figures the steps pass on.
struct ctlr_turn {
    int key;
    // True on the pass that creates the object; later passes look it up.
    bool first;
    registry_object *o = nullptr;
    int role = 2;
    // These start at 2, the good value. redundancy_error may change them and through_pair may
    // replace the partner's, before board_condition_through_pair writes them to the object.
    std::int32_t board_status = 2, partner_status = 2, board_condition = 2, partner_condition = 2;
};

// The object: made on the first pass, with its node on the controller list
// and the tape nodes, found on the others; nullptr when neither.
registry_object *controller_object(const ctlr_turn &t) {
    const int key = t.key;
    registry_object *o = nullptr;
    if (t.first) {
        // Starting from 2 means that a controller first seen with another board status raises trap
        // 3033 on its first pass.
        yeb.last_board_status[key] = 2;
        o = create_ctlr_obj(key);
        if (!o) {
            log_message(stderr, "\nController initialization failed, device: %s, inst: %d\n", device(), key);
            return nullptr;
        }
        // If the allocation fails the object is still used, just without a node on the controller
        // list.
        auto *n = static_cast<controller_node *>(std::calloc(1, sizeof(controller_node)));
        if (n) {
            std::snprintf(n->subpath, sizeof n->subpath, "%s", o->subpath);
            std::memcpy(n->identify, yeb.identify, 512);
            // Shares the object's data instead of copying it, so the node sees later updates,
            // whereas the identify answer above is a copy from this first pass.
            n->data = o->data;
            // The four handle entries are the descriptor, the controller index, a flag for SAS and
            // a flag for either passthrough form.
            n->command_handle[0] = yeb.descriptor;
            n->command_handle[1] = yeb.controller_index;
            n->command_handle[2] = yeb.sas_controller ? 1 : 0;
            n->command_handle[3] = (yeb.ciss_controller || yeb.sas_controller) ? 1 : 0;
            // Walks the links themselves, so an empty list and the append at the tail need no
            // separate cases.
            controller_node **at = &controller_list;
            while (*at) at = &(*at)->next;
            *at = n;
        }
        open_tape_nodes();
    } else {
        char sub[64];
        std::snprintf(sub, sizeof sub, "yeb/ctlr.%d", key);
        o = find_obj(&agent_objects, 0, sub);
        if (!o) {
            log_message(stderr, "\nCan't find controller obj: %s for device: %s\n", sub, device());
            return nullptr;
        }
    }
    return o;
}

// Partner, role, board figures and drive ownership.
void partner_role_and_ownership(ctlr_turn &t) {
    registry_object *o = t.o;
    const int key = t.key;
    const bool in_pair = pair_index(key) >= 0;
    const bool active = in_pair && pair_row(key)[0] == key;
    put_item32(o, CTLR_PARTNER_SLOT, in_pair ? partner_slot(key) : -1);
    int role = 2;
    if (in_pair) {
        // Roles 3 (active) and 4 (standby) need a pair and either a non-zero redundancy type or
        // the pair 10 and 11 with both identified. Otherwise the role stays 2.
        if (yeb.redundancy_type != 0 || ((key == 10 || key == 11) && yeb.identified_10 && yeb.identified_11))
            role = active ? 3 : 4;
    }
    put_item32(o, CTLR_CURRENT_ROLE, role);
    t.role = role;
    // The lower key of a pair gets 2 and the other 3: with 10 and 11, controller 11 gets 3. An
    // unpaired controller is its own instance and gets 2.
    put_item32(o, CTLR_DRIVE_OWNERSHIP, controller_instance_slot(key) == key ? 2 : 3);
}

// Redundancy type.
void redundancy_type(const ctlr_turn &t) {
    registry_object *o = t.o;
    switch (yeb.redundancy_type) {
    case 1:
    case 2:
        // Asked on the first pass only; it ends the process if the multipath package is missing.
        if (t.first) check_multipath_package();
        put_item32(o, CTLR_REDUNDANCY_TYPE, yeb.redundancy_type == 1 ? 4 : 5);
        break;
    case 0:
    case -1:
        // A type of 4 set earlier is kept when redundancy is no longer reported, while other
        // values go back to 2.
        if (get_item_int32(o, CTLR_REDUNDANCY_TYPE) != 4) put_item32(o, CTLR_REDUNDANCY_TYPE, 2);
        break;
    default: put_item32(o, CTLR_REDUNDANCY_TYPE, 1);
    }
}

// Redundancy error.
void redundancy_error(ctlr_turn &t) {
    registry_object *o = t.o;
    // Read before the item is overwritten below, because case 3 depends on the last pass.
    const std::int32_t previous_error = get_item_int32(o, CTLR_REDUNDANCY_ERROR);
    std::int32_t error = 1;
    switch (yeb.redundancy_error) {
    case 0: error = 2, t.board_status = 2; break;
    case 1: error = 3; break;
    case 2: error = 4; break;
    case 3:
        // If the pair was good before, the fault is put down to the partner: it gets status 3 and
        // condition 4, and this controller stays at 2. The error is stored as 2 again, so the next
        // pass with the same code comes back to this branch.
        if (previous_error == 2) {
            error = 2, t.board_status = 2, t.board_condition = 2, t.partner_condition = 4, t.partner_status = 3;
        } else {
            // With no good state before, this controller itself is given the cable problem (4).
            error = 5, t.board_status = 4, t.board_condition = 4;
        }
        break;
    // Codes 4 to 8 become 6 to 10.
    case 4: case 5: case 6: case 7: case 8: error = yeb.redundancy_error + 2; break;
    default: error = 1;
    }
    put_item32(o, CTLR_REDUNDANCY_ERROR, error);
}

// Board status through the pair row.
void board_status_through_pair(ctlr_turn &t) { through_pair(t.key, t.board_status, &t.partner_status, 1, 4); }

// Access module status.
void access_module_status(const ctlr_turn &t) {
    std::int32_t access = 2;
    const std::uint8_t b116 = yeb.identify[116], b117 = yeb.identify[117];
    // Other boards, and this one with a zero byte 117, report 2. The bits are tested in a fixed
    // order and the first clear one decides: byte 116 = 0x05 has bits 1 and 4 but not 2, giving 5.
    if (yeb.board_id == 0x59CC4070 && b117) {
        if (!(b116 & 1)) access = 3;
        else if (!(b116 & 4)) access = 4;
        else if (!(b116 & 2)) access = 5;
        else if (!(b117 & 0x40)) access = 7;
        else access = 6;
    }
    put_item32(t.o, CTLR_ACCESS_MODULE_STATUS, access);
}

// Daughter board type.
void daughter_board_type(const ctlr_turn &t) {
    std::int32_t daughter;
    // This board is told by bit 0 of byte 145 whatever the controller kind, so it must be caught
    // before the switch on byte 113.
    if (!yeb.ciss_controller || yeb.board_id == 0x59CC409C) {
        daughter = yeb.board_id == 0x59CC409C ? ((yeb.identify[145] & 1) ? 6 : 3) : 2;
    } else {
        switch (yeb.identify[113]) {
        case 0: daughter = 3; break;
        case 1: daughter = 4; break;
        case 2: daughter = 5; break;
        default: daughter = 1;
        }
    }
    put_item32(t.o, CTLR_DAUGHTER_BOARD_TYPE, daughter);
}

// The identification figures.
void identification_figures(const ctlr_turn &t) {
    registry_object *o = t.o;
    const int key = t.key;
    const char revision = (char)yeb.identify[40];
    // The revision counts only as a letter and with performance support; it then refines the model
    // and fills the product revision, which otherwise stays empty.
    const bool letter = yeb.perf_supported && std::isalpha((unsigned char)revision);
    put_item32(o, CTLR_INDEX, key);
    // Without a fetched text the item keeps its former value.
    if ((subsystem_info_board(yeb.board_id) || yeb.board_id == 0x59CC4030) && yeb.serial_text[key]) {
        std::memset(text(o, 14), 0, 256);
        std::memcpy(text(o, 14), yeb.serial_text[key], strnlen(yeb.serial_text[key], 33));
    }
    put_item32(o, CTLR_STND_INTR, controller_standard_interface(yeb.board_id, yeb.ld_config[0]));
    put_item32(o, CTLR_MODEL, controller_model(yeb.board_id, letter ? revision : 0));
    // Cleared first because the four revision characters copied next bring no terminator.
    std::memset(text(o, 2), 0, 256);
    std::memcpy(text(o, 2), yeb.identify + 5, 4);
    put_item32(o, CTLR_SLOT, yeb.controller_slot);
    // blink_drive_trays takes this apart again: index 3 is stored as 3, 103 for ciss or 203 for
    // SAS.
    yeb.controller_path_code[key] =
        yeb.controller_index + (yeb.ciss_controller ? 100 : 0) + (yeb.sas_controller ? 200 : 0);
    std::snprintf(text(o, 19), 256, "Slot %u", (unsigned)yeb.controller_slot);
    // Points into the object's data, so it is good for as long as the object is.
    yeb.location_text[key] = text(o, 19);
    put_item32(o, CTLR_NUMBER_OF_BUSES, yeb.identify[YEB_ID_BUSES]);
    put_item32(o, CTLR_REBUILD_PRIORITY, priority_code(yeb.rebuild_priority));
    put_item32(o, CTLR_EXPAND_PRIORITY, priority_code(yeb.expand_priority));
    // A first value; controller_condition replaces it later in the same turn.
    put_item32(o, CTLR_CONDITION, 2);
    std::memset(text(o, 6), 0, 256);
    if (letter) text(o, 6)[0] = revision;
}

// Ports from the subsystem information.
void ports_from_subsystem_info(const ctlr_turn &t) {
    registry_object *o = t.o;
    if (yeb.identify[145] & 0x20) {
        // Replaces the bus count set by identification_figures, so this step has to follow that
        // one.
        put_item32(o, CTLR_NUMBER_OF_BUSES, 0);
        std::uint8_t info[1024] = {};
        if (array_command(yeb.descriptor, yeb.controller_index, YEB_SENSE_SUBSYSTEM_INFO, info, 1024, 0, 0, 0, 0,
                          nullptr) != 0) {
            log_message(stderr, "\nCan't get yeb sense subsys info, device: %s, slot: %d\n", device(),
                        yeb.controller_slot);
        } else {
            // Stored after a good answer only; a failed command leaves both port items as they
            // were.
            put_item32(o, CTLR_NUMBER_OF_INTERNAL_PORTS, info[492]);
            put_item32(o, CTLR_NUMBER_OF_EXTERNAL_PORTS, info[493]);
        }
    }
}

// Blink time: the last present drive decides.
void blink_time(const ctlr_turn &t) {
    // Zeroed so that after a failed command the present drives read as not blinking and the time
    // becomes 0.
    std::uint8_t blink[512] = {};
    if (array_command(yeb.descriptor, yeb.controller_index, YEB_SENSE_BLINKING_DRIVE_TRAY, blink, 512, 0, 0, 0, 0,
                      nullptr) != 0)
        log_message(stderr, "SENSE_BLINKING_DRIVE_TRAY Failed for drive %d, lc\n", yeb.controller_index);
    for (int d = 0; d < yeb.drive_count && d < YEB_DRIVES; ++d) {
        if (!drive_present(d)) continue;
        // The same layout blink_buffer writes: drive 3 is byte 11 for SAS and byte 139 otherwise.
        const int at = 8 + (yeb.sas_controller ? d : d + 128);
        if (at >= 512) continue;
        std::uint32_t left = 0;
        if (blink[at] & 1) {
            const std::uint32_t duration = le32(blink, 0), elapsed = le32(blink, 4);
            // A duration of 60 with 15 elapsed leaves 45, and a passed duration leaves 0 instead
            // of wrapping around. Duration 0 is stored as 0xFFFFFFFE, which the signed item shows
            // as -2.
            left = duration == 0 ? 0xFFFFFFFEu : (elapsed > duration ? 0 : duration - elapsed);
        }
        put_item32(t.o, CTLR_BLINK_TIME, (std::int32_t)left);
    }
}

// Condition.
void controller_condition(const ctlr_turn &t) {
    // Needs the board status settled by redundancy_error, so it can't move ahead of that step.
    const int condition = condition_of(t.o, t.key, t.board_status);
    put_item32(t.o, CTLR_CONDITION, condition);
    yeb.controller_condition_table[t.key] = (std::uint8_t)condition;
}

// Board condition through the pair row; the board figures.
void board_condition_through_pair(ctlr_turn &t) {
    registry_object *o = t.o;
    // Columns 2 and 5 hold the conditions, as 1 and 4 hold the statuses. The four items are
    // written after this, when both partner values are final.
    through_pair(t.key, t.board_condition, &t.partner_condition, 2, 5);
    put_item32(o, CTLR_BOARD_STATUS, t.board_status);
    put_item32(o, CTLR_PARTNER_BOARD_STATUS, t.partner_status);
    put_item32(o, CTLR_BOARD_CONDITION, t.board_condition);
    put_item32(o, CTLR_PARTNER_BOARD_CONDITION, t.partner_condition);
}

// Trap 3033; -1 when its object can't be made.
int board_status_trap(const ctlr_turn &t) {
    if (t.board_status != yeb.last_board_status[t.key]) {
        // Returning before the last status is updated means the same change is tried again on the
        // next pass.
        if (send_3033(t.o, t.key, t.board_status) != 0) return -1;
    }
    yeb.last_board_status[t.key] = t.board_status;
    return 0;
}

// Trap 3016.
void role_trap(const ctlr_turn &t) {
    const int key = t.key, role = t.role;
    // Taking the current role as the last one keeps the first pass from raising the trap.
    if (t.first) yeb.last_role[key] = role;
    // Sent on a change to active only; a change to another role is just remembered.
    if (role != yeb.last_role[key] && role == 3) {
        char inner[80], message[120];
        std::snprintf(inner, sizeof inner, "Controller in slot %d is now active", yeb.controller_index);
        std::snprintf(message, sizeof message, "Controller Role Changes : %s\n", inner);
        // Item numbers of the controller object to send: its slot and its partner slot.
        static const long which[] = {4, 7};
        send_trap(t.o, which, 2, message, 3016);
    }
    yeb.last_role[key] = role;
}

}  // namespace

int do_ctlr(std::uint8_t pass) {
    // A non-zero pass stands for the first one.
    ctlr_turn t{yeb.controller_slot_key, pass != 0};
    t.o = controller_object(t);
    if (!t.o) return -1;
    partner_role_and_ownership(t);
    redundancy_type(t);
    redundancy_error(t);
    // Runs after redundancy_error has set the board status. A status the partner itself reported
    // replaces the one assumed there.
    board_status_through_pair(t);
    access_module_status(t);
    daughter_board_type(t);
    identification_figures(t);
    ports_from_subsystem_info(t);
    blink_time(t);
    controller_condition(t);
    board_condition_through_pair(t);
    // Returning here skips the role trap and the store, so this turn's figures are not written
    // out.
    if (board_status_trap(t) != 0) return -1;
    role_trap(t);
    // Written on change.
    store_if_changed(&ctlr_store[t.key]);
    return 0;
}

// Works on the counters performance_commands left in yeb.perf_buffer and sends no command itself.
// The fields are read as little-endian 32-bit values.
int do_ctlr_perf(std::uint8_t pass) {
    const int key = yeb.controller_slot_key;
    registry_object *o;
    if (pass != 0) {
        o = create_ctlr_perf_obj(key);
        if (!o) {
            log_message(stderr, "\nController Performance initialization failed, device: %s, inst: %d\n", device(),
                        key);
            return -1;
        }
    } else {
        char sub[64];
        std::snprintf(sub, sizeof sub, "yeb/ctlrpf.%d.1", key);
        o = find_obj(&agent_objects, 0, sub);
        if (!o) {
            log_message(stderr, "\nCan't find controller performance obj: %s for device: %s\n", sub, device());
            return -1;
        }
    }
    const std::uint8_t *p = yeb.perf_buffer;
    // The divisor for the command count below.
    const std::uint32_t t = le32(p, 0);
    put_item32(o, CPERF_CNTLR_INDEX, key);
    put_item32(o, CPERF_INSTANCE, 1);
    put_item32(o, CPERF_SAMPLE_INTERVAL, yeb_poll_period());
    put_item32(o, CPERF_VERSION, (std::int32_t)le32(p, 4));
    put_item32(o, CPERF_CPU_PERCENT_BUSY, (std::int32_t)le32(p, 12));
    // Ten times the count divided by the first field: 500 commands with t = 100 give 50. A zero
    // there gives 0 instead of a division by zero.
    put_item32(o, CPERF_COMMAND_COUNT, t ? (std::int32_t)((std::uint32_t)(le32(p, 16) * 10u) / t) : 0);
    put_item32(o, CPERF_AVG_LATENCY, (std::int32_t)le32(p, 20));
    store_if_changed(&perf_store[key]);
    return 0;
}
