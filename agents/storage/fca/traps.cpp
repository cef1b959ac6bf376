// vokfcad's trap checks: every watched status of the box list against the
// copy the checks saw last; each change the rules send gets its own trap
// object in the fca directory (written once, sent, freed in memory only).
#include <cstdio>
#include <cstring>
#include <string>

#include "agents/storage/common/trap_object.h"
#include "agents/storage/fca/fca_objects.h"
#include "framework/agent.h"
#include "framework/list.h"
#include "framework/log.h"
#include "framework/registry.h"
#include "framework/util.h"

// Runs a compare, send and remember cycle over the box list. check_fca_traps calls one check per
// kind of part, and each walks the boxes and hands a remembered and a current status to watch.
// watch asks fca_trap_sends whether the change matters, runs the builder for that part, and stores
// the new status only when the builder did not fail. Builders share a shape: begin creates the
// object and fills items 0 and 1, the builder fills the rest, send passes it on. Battery states
// bypass watch with their own comparisons. Path counters and the first-run flag live in state,
// which fca_traps_reset clears.
bool fca_trap_sends(fca_trap_rule rule, int remembered, int current) {
    // Equal values never send, so the cases below only judge real changes. A remembered 0 is
    // treated as no earlier status, which is why most rules test it apart.
    if (remembered == current) return false;
    switch (rule) {
    case FCA_RULE_PHYSICAL: return true;
    // On the first run a drive with copy 0 sends only above 3, the value worded Ok: 0 to 3 is
    // silent, 0 to 6 sends. A drive with a nonzero copy sends nothing under this rule.
    case FCA_RULE_PHYSICAL_FIRST: return remembered == 0 && current > 3;
    // From 0 only Degraded (4) and Failed (5) send; 2, a part that is not monitored, and 3, OK,
    // stay quiet. Once a nonzero status is remembered, any change sends, recoveries included.
    case FCA_RULE_BACKPLANE: return remembered != 0 || current == 4 || current == 5;
    case FCA_RULE_ACCEL: case FCA_RULE_POWER: case FCA_RULE_FAN: return remembered != 0 || current > 3;
    case FCA_RULE_CONTROLLER: case FCA_RULE_LOGICAL: case FCA_RULE_SPARE: case FCA_RULE_TEMP:
        // The threshold is one lower than for accelerators, power supplies and fans because the
        // good value here is 2: from 0, a controller at 2 is silent and one at 3 sends, while 3
        // back to 2 also sends.
        return remembered != 0 || current > 2;
    }
    return false;
}

const char *fca_controller_word(int s) {
    switch (s) {
    case 1: return "Other";
    case 2: return "Ok";
    case 3: return "Failed";
    case 4: return "Offline";
    default: return "Unknown";
    }
}

const char *fca_accel_word(int s) {
    switch (s) {
    case 3: return "Enabled";
    case 4: return "Temp Disabled";
    case 5: return "Perm Disabled";
    default: return "Unknown";
    }
}

// Expects the value from logical_status, not the drive's raw code: raw 0 arrives as 2 and reads
// Ok, raw 4 arrives as 6 and reads Ready to Rebuild.
const char *fca_logical_word(int s) {
    switch (s) {
    case 2: return "Ok";
    case 3: return "Failed";
    case 5: return "Recovering";
    case 6: return "Ready to Rebuild";
    case 7: return "Rebuilding";
    default: return "Unknown";
    }
}

const char *fca_physical_word(int s) {
    switch (s) {
    case 3: return "Ok";
    case 5: return "Prefail";
    case 6: return "Failed";
    default: return "Unknown";
    }
}

// Only status 2 depends on the trap number: 8022 gives the fan wording, 8023 the temperature
// wording, and any other number the supply wording. The remaining statuses read the same for all
// three.
const char *fca_backplane_word(int trap, int s) {
    switch (s) {
    case 2: return trap == 8022 ? "No Fan Monitoring" : trap == 8023 ? "No temperature Monitoring" : "No Redundant supply";
    case 3: return "OK";
    case 4: return "Degraded";
    case 5: return "Failed";
    default: return "Unknown";
    }
}

namespace {

// Running numbers of the array trap files, one per kind, and the physical
// drive check's first run; both live for the process.
struct {
    trap_counter controller, accel, battery_lost, battery_failed, logical, spare, physical;
    // Picks the rule in check_physical: false selects the quieter first-run rule, true the one
    // that sends on any change.
    bool physical_ran = false;
} state;

constexpr int S = REG_STRING, I = REG_SIGNED;

// Model 8 always reports slot 0; other models report the slot counted from one, so slot 0 becomes
// 1.
int box_slot(const fca_box &b, const fca_box_controller &c) { return b.model == 8 ? 0 : c.slot + 1; }

// A trap object with the chassis name and time of the box as items 0 and 1.
registry_object *begin(const char *path, const fca_box &b, const object_item *items, int count) {
    long size = 0;
    // The data size is the plain sum of the item sizes, so the four logical drive items of 256, 4,
    // 4 and 4 bytes ask for 268.
    for (int i = 0; i < count; ++i) size += items[i].size;
    registry_object *t = trap_object_create(path, size, items, count);
    if (!t) return nullptr;
    put_item_text(t, 0, b.name.c_str());
    put_item32(t, 1, std::int32_t(b.time));
    return t;
}

void send(registry_object *t, int count, const char *text, int trap) {
    // Holds the item indexes 0 to count - 1, so that the trap lists the whole object. count must
    // not exceed 16; the largest table here, for physical drives, has 9 items.
    long which[16];
    for (int i = 0; i < count; ++i) which[i] = i;
    trap_object_send(t, which, count, text, trap);
}

// The counter goes in by address, so each kind of array trap must pass its own member of state.
// The file number names the object only and may differ from the trap number given to send:
// controllers use 16007 and 16020.
std::string array_path(int file, trap_counter &counter) {
    char p[200];
    trap_object_path(p, sizeof p, fca_frame.fca_dir.c_str(), file, &counter);
    return p;
}

// Takes no counter, so the same file number gives the same path on each call: a power supply trap
// is built at trap8017 under the fca directory, whichever supply it concerns.
std::string fixed_path(int file) {
    char p[200];
    std::snprintf(p, sizeof p, "%s/trap%d", fca_frame.fca_dir.c_str(), file);
    return p;
}

// The chassis model as the STRING the storage-system traps list it as.
std::string model_text(const fca_box &b) { return std::to_string(b.model); }

int controller_trap(const fca_box &b, const fca_box_controller &c) {
    static const object_item items[] = {
        {"vnlSsChassisName", 256, S},    {"vnlSsChassisTime", 4, I},  {"vnlSsChassisModel", 4, I},
        {"vnlFcaCntlrBoxIoSlot", 4, I},  {"vnlFcaCntlrStatus", 4, I}, {"vnlFcaCntlrModel", 4, I},
        {"vnlFcaCntlrSerialNumber", 256, S},
    };
    // The item numbers used below are positions in the table above, and the 7 here and in send is
    // its length. Adding or moving an item means changing them all together.
    registry_object *t = begin(array_path(16007, state.controller).c_str(), b, items, 7);
    if (!t) return -1;
    put_item32(t, 2, b.model);
    put_item32(t, 3, box_slot(b, c));
    put_item32(t, 4, c.status);
    put_item32(t, 5, b.model);
    put_item_text(t, 6, c.serial.c_str());
    char text[200];
    std::snprintf(text, sizeof text, "Array Controller Status Change. Status is now: %s\n", fca_controller_word(c.status));
    send(t, 7, text, 16020);
    return 0;
}

int accel_trap(const fca_box &b, const fca_box_controller &c) {
    static const object_item items[] = {
        {"vnlSsChassisName", 256, S},        {"vnlSsChassisTime", 4, I},   {"vnlSsChassisModel", 4, I},
        {"vnlFcaAccelBoxIoSlot", 4, I},      {"vnlFcaAccelStatus", 4, I},  {"vnlFcaCntlrModel", 4, I},
        {"vnlFcaAccelSerialNumber", 256, S}, {"vnlFcaAccelTotalMemory", 4, I},
    };
    registry_object *t = begin(array_path(16004, state.accel).c_str(), b, items, 8);
    if (!t) return -1;
    put_item32(t, 2, b.model);
    put_item32(t, 3, box_slot(b, c));
    put_item32(t, 4, c.accel.status);
    put_item32(t, 5, b.model);
    put_item_text(t, 6, c.accel_serial.c_str());
    put_item32(t, 7, c.accel.total_memory);
    char text[200];
    std::snprintf(text, sizeof text, "Accelerator Board Status Change, Status is now %s\n", fca_accel_word(c.accel.status));
    send(t, 8, text, 16017);
    return 0;
}

int battery_trap(const fca_box &b, const fca_box_controller &c, bool failed) {
    static const object_item items[] = {
        {"vnlSsChassisName", 256, S}, {"vnlSsChassisTime", 4, I}, {"vnlSsChassisModel", 4, I},
        {"vnlFcaAccelBoxIoSlot", 4, I}, {"vnlFcaCntlrModel", 4, I}, {"vnlFcaAccelSerialNumber", 256, S},
    };
    // Only the chosen branch is evaluated, so a lost-power trap leaves the counter of failed
    // batteries alone, and the other way round. The same flag later selects the matching text and
    // trap number.
    const std::string path = failed ? array_path(16006, state.battery_failed) : array_path(16005, state.battery_lost);
    registry_object *t = begin(path.c_str(), b, items, 6);
    if (!t) return -1;
    put_item32(t, 2, b.model);
    put_item32(t, 3, box_slot(b, c));
    put_item32(t, 4, b.model);
    put_item_text(t, 5, c.accel_serial.c_str());
    send(t, 6, failed ? "Array Accelerator Battery Failed\n" : "Accelerator lost battery power.  Data Loss possible.\n",
         failed ? 16019 : 16018);
    return 0;
}

// Shifts raw codes up by two, leaving 1 for codes above 12: raw 0 becomes 2 (Ok), raw 3 becomes 5
// (Recovering), raw 13 becomes 1 (Unknown). The result is also what gets remembered, so
// comparisons stay on one scale.
int logical_status(const fca_logical_drive &ld) { return ld.status_code <= 12 ? ld.status_code + 2 : 1; }

// The status travels only in the message text; the items identify the box and the drive number.
// The caller passes the shifted status so that the text matches the value that was compared.
int logical_trap(const fca_box &b, const fca_logical_drive &ld, int status) {
    static const object_item items[] = {
        {"vnlSsChassisName", 256, S}, {"vnlSsChassisTime", 4, I}, {"vnlSsChassisModel", 4, I},
        {"vnlFcaLogDrvIndex", 4, I},
    };
    registry_object *t = begin(array_path(16001, state.logical).c_str(), b, items, 4);
    if (!t) return -1;
    put_item32(t, 2, b.model);
    put_item32(t, 3, ld.number);
    char text[200];
    std::snprintf(text, sizeof text, "Logical drive status changes. Status is now %s\n", fca_logical_word(status));
    send(t, 4, text, 16001);
    return 0;
}

int spare_trap(const fca_box &b, const fca_spare_drive &s) {
    static const object_item items[] = {
        {"vnlSsChassisName", 256, S}, {"vnlSsChassisTime", 4, I}, {"vnlSsChassisModel", 4, I},
        {"vnlFcaSpareBusNumber", 4, I}, {"vnlFcaSpareBay", 4, I},
    };
    registry_object *t = begin(array_path(16002, state.spare).c_str(), b, items, 5);
    if (!t) return -1;
    put_item32(t, 2, b.model);
    put_item32(t, 3, s.bus);
    put_item32(t, 4, s.bay);
    char text[200];
    std::snprintf(text, sizeof text, "Spare Drive Status Change. Status is now %d\n", s.status);
    send(t, 5, text, 16002);
    return 0;
}

// Reads a 256-byte text field at a byte offset. A field that does not fit wholly inside the
// object's data gives an empty string, and strnlen keeps a field without a terminator from being
// read past its end.
std::string object_text(const registry_object *o, int at) {
    if (at + 256 > o->data_size) return {};
    const char *p = reinterpret_cast<const char *>(o->data + at);
    return std::string(p, strnlen(p, 256));
}

// Copies bytes instead of casting the pointer, so the offset need not be aligned. A word outside
// the object's data reads as 0.
std::int32_t object_word(const registry_object *o, int at) {
    std::int32_t v = 0;
    if (at + 4 <= o->data_size) std::memcpy(&v, o->data + at, 4);
    return v;
}

int physical_trap(const fca_box &b, const fca_phy_drive &pd) {
    static const object_item items[] = {
        {"vnlSsChassisName", 256, S},     {"vnlSsChassisTime", 4, I},       {"vnlSsChassisModel", 4, I},
        {"vnlFcaPhyDrvBusNumber", 4, I},  {"vnlFcaPhyDrvBay", 4, I},        {"vnlFcaPhyDrvStatus", 4, I},
        {"vnlFcaPhyDrvModel", 256, S},    {"vnlFcaPhyDrvSerialNum", 256, S}, {"vnlFcaPhyDrvFWRev", 256, S},
    };
    registry_object *t = begin(array_path(16003, state.physical).c_str(), b, items, 9);
    if (!t) return -1;
    // These start from the drive's own row, and the items and the message both use them, so any
    // replacement made below for a failed drive shows up in both places.
    int bus = pd.bus, bay = pd.bay;
    std::string model = pd.model, serial = pd.serial, firmware = pd.firmware;
    if (pd.status == 6) {
        // a failed drive no longer identifies itself: its own object keeps what it showed
        char path[200];
        std::snprintf(path, sizeof path, "%s/%s.%d.%d", fca_frame.fca_dir.c_str(), "phy", b.chassis_index, pd.number);
        // The lookup uses the tail of the path rather than the full path. When nothing is found
        // the trap still goes out, with the values from the drive's row.
        registry_object *o = find_obj(&agent_objects, 0, path_tail(path, PATH_TAIL_SUBPATH));
        if (o) {
            // The offsets must match the layout of the drive's own object: model at 8, firmware at
            // 264, bay at 520, bus at 668, serial at 672. The serial is therefore read only if the
            // object holds at least 928 bytes.
            model = object_text(o, 8);
            firmware = object_text(o, 264);
            bay = object_word(o, 520);
            bus = object_word(o, 668);
            serial = object_text(o, 672);
        } else {
            log_message(stderr, "can't find the object path = %s\n", path);
        }
    }
    put_item32(t, 2, b.model);
    put_item32(t, 3, bus);
    put_item32(t, 4, bay);
    put_item32(t, 5, pd.status);
    put_item_text(t, 6, model.c_str());
    put_item_text(t, 7, serial.c_str());
    put_item_text(t, 8, firmware.c_str());
    char text[240];
    std::snprintf(text, sizeof text,
                  "Physical Drive Status Change. Status is now %s for physical drive on bus %d, bay %d\n",
                  fca_physical_word(pd.status), bus, bay);
    send(t, 9, text, 16016);
    return 0;
}

int power_trap(const fca_box &b, const fca_power_row &r) {
    static const object_item items[] = {
        {"vnlSsChassisName", 256, S},   {"vnlSsChassisTime", 4, I},   {"vnlSsChassisModel", 256, S},
        {"vnlSsPowerSupplyBay", 4, I},  {"vnlSsPowerSupplyStatus", 4, I}, {"vnlSsPowerSupplySerialNumber", 256, S},
        {"vnlSsPowerSupplyBoardRevision", 256, S},
    };
    registry_object *t = begin(fixed_path(8017).c_str(), b, items, 7);
    if (!t) return -1;
    // The model is a 256-byte string item here and in the fan trap, so it needs put_item_text; the
    // other builders that list it use a 4-byte integer.
    put_item_text(t, 2, model_text(b).c_str());
    put_item32(t, 3, r.bay);
    put_item32(t, 4, r.status);
    put_item_text(t, 5, r.serial.c_str());
    put_item_text(t, 6, r.board_rev.c_str());
    char text[200];
    std::snprintf(text, sizeof text, "Storage system power supply status changed to %d.\n", r.status);
    send(t, 7, text, 8021);
    return 0;
}

// The UPS status is given only in the text; the items name the supply by its bay. It is watched
// apart from the supply's status, so one supply can send both traps in a pass.
int ups_trap(const fca_box &b, const fca_power_row &r) {
    static const object_item items[] = {
        {"vnlSsChassisName", 256, S}, {"vnlSsChassisTime", 4, I}, {"vnlSsChassisModel", 4, I},
        {"vnlSsPowerSupplyBay", 4, I},
    };
    registry_object *t = begin(fixed_path(8018).c_str(), b, items, 4);
    if (!t) return -1;
    put_item32(t, 2, b.model);
    put_item32(t, 3, r.bay);
    char text[200];
    std::snprintf(text, sizeof text, "Storage system power supply UPS status changed to %d.\n", r.ups);
    send(t, 4, text, 8018);
    return 0;
}

int fan_trap(const fca_box &b, const fca_fan_row &r) {
    static const object_item items[] = {
        {"vnlSsChassisName", 256, S},      {"vnlSsChassisTime", 4, I},     {"vnlSsChassisModel", 256, S},
        {"vnlSsFanModuleLocation", 4, I},  {"vnlSsFanModuleStatus", 4, I}, {"vnlSsFanModuleSerialNumber", 256, S},
    };
    registry_object *t = begin(fixed_path(8016).c_str(), b, items, 6);
    if (!t) return -1;
    put_item_text(t, 2, model_text(b).c_str());
    put_item32(t, 3, r.location);
    put_item32(t, 4, r.status);
    put_item_text(t, 5, r.serial.c_str());
    char text[200];
    std::snprintf(text, sizeof text, "Storage system fan status changed to %d.\n", r.status);
    send(t, 6, text, 8020);
    return 0;
}

int temp_trap(const fca_box &b, const fca_temp_row &r) {
    static const object_item items[] = {
        {"vnlSsChassisName", 256, S},      {"vnlSsChassisTime", 4, I}, {"vnlSsChassisModel", 4, I},
        {"vnlSsTempSensorLocation", 4, I}, {"vnlSsTempSensorStatus", 4, I},
    };
    registry_object *t = begin(fixed_path(8019).c_str(), b, items, 5);
    if (!t) return -1;
    put_item32(t, 2, b.model);
    put_item32(t, 3, r.location);
    put_item32(t, 4, r.status);
    char text[200];
    std::snprintf(text, sizeof text, "Storage system temperature sensor status changed to %d.\n", r.status);
    send(t, 5, text, 8019);
    return 0;
}

int backplane_trap(const fca_box &b, const fca_backplane_row &r, int index, int trap, int status) {
    static const char *const status_names[] = {"vnlSsBackplaneFanStatus", "vnlSsBackplaneTempStatus",
                                               "vnlSsBackplaneFtpsStatus"};
    static const char *const texts[] = {"Storage system fan status changed to %s.\n",
                                        "Storage system temperature status changed to %s.\n",
                                        "Storage system power supply status changed to %s.\n"};
    // Turns trap 8022, 8023 or 8024 into index 0, 1 or 2 for the two tables above. Other trap
    // numbers would index outside them.
    const int k = trap - 8022;
    // Not static, unlike the tables in the other builders, because the name of the last item
    // changes with k from call to call.
    const object_item items[] = {
        {"vnlSsChassisName", 256, S},    {"vnlSsChassisTime", 4, I},   {"vnlSsBackplaneIndex", 4, I},
        {"vnlSsBackplaneVendor", 9, S},  {"vnlSsBackplaneModel", 17, S}, {"vnlSsBackplaneSerialNumber", 40, S},
        {status_names[k], 4, I},
    };
    registry_object *t = begin(fixed_path(trap).c_str(), b, items, 7);
    if (!t) return -1;
    put_item32(t, 2, index);
    put_item_text(t, 3, r.vendor.c_str());
    put_item_text(t, 4, r.product.c_str());
    put_item_text(t, 5, r.serial.c_str());
    put_item32(t, 6, status);
    char text[200];
    // The table entry serves as the format string, so each text must keep exactly one %s for the
    // status word.
    std::snprintf(text, sizeof text, texts[k], fca_backplane_word(trap, status));
    send(t, 7, text, trap);
    return 0;
}

// One watched status: sent by the rule, remembered unless the object failed.
template <class F>
int watch(int &remembered, int current, fca_trap_rule rule, F trap) {
    // A failed builder returns before the copy is updated, so the same change is found again on
    // the next pass.
    if (remembered != current && fca_trap_sends(rule, remembered, current) && trap() != 0) return -1;
    // Also reached when the rule stays silent. A controller going from 0 to 2 sends nothing, but 2
    // is stored, and a later 3 then counts as a change from a known status.
    remembered = current;
    return 0;
}

int check_controllers(FcaList *list) {
    for (fca_box *b : list->boxes)
        for (fca_box_controller &c : b->controller)
            if (c.present && watch(c.trap_status, c.status, FCA_RULE_CONTROLLER, [&] { return controller_trap(*b, c); }))
                return -1;
    return 0;
}

int check_accelerators(FcaList *list) {
    for (fca_box *b : list->boxes)
        for (fca_box_controller &c : b->controller) {
            // An absent controller is skipped with its copies untouched, so if it returns it is
            // compared with the status last remembered for it.
            if (!c.present) continue;
            fca_accel_row &a = c.accel;
            if (watch(a.trap_status, a.status, FCA_RULE_ACCEL, [&] { return accel_trap(*b, c); })) return -1;
            // both battery traps read the one battery status, each with its own copy
            if (a.battery == 3 && a.trap_battery_lost != 3 && battery_trap(*b, c, false) != 0) return -1;
            // Updated even when nothing was sent, so leaving 3 and coming back sends again. It is
            // stored before the failed-battery check: if that trap cannot be created, the next
            // pass retries it alone. Going from 3 to 4 sends only the failed trap, and a return to
            // another status sends none.
            a.trap_battery_lost = a.battery;
            if (a.battery == 4 && a.trap_battery_failed != 4 && battery_trap(*b, c, true) != 0) return -1;
            a.trap_battery_failed = a.battery;
        }
    return 0;
}

int check_logical(FcaList *list) {
    for (fca_box *b : list->boxes)
        for (fca_logical_drive &ld : b->logical) {
            const int status = logical_status(ld);
            if (watch(ld.trap_status, status, FCA_RULE_LOGICAL, [&] { return logical_trap(*b, ld, status); })) return -1;
        }
    return 0;
}

int check_physical(FcaList *list) {
    const fca_trap_rule rule = state.physical_ran ? FCA_RULE_PHYSICAL : FCA_RULE_PHYSICAL_FIRST;
    // Set before the loop, so a pass that stops early still counts as the first run. From then on
    // any change sends, and a drive whose copy is still 0 sends even at status 3.
    state.physical_ran = true;
    for (fca_box *b : list->boxes)
        for (fca_phy_drive &pd : b->physical)
            if (watch(pd.trap_status, pd.status, rule, [&] { return physical_trap(*b, pd); })) return -1;
    return 0;
}

int check_spares(FcaList *list) {
    for (fca_box *b : list->boxes)
        for (fca_spare_drive &s : b->spares)
            if (watch(s.trap_status, s.status, FCA_RULE_SPARE, [&] { return spare_trap(*b, s); })) return -1;
    return 0;
}

// Sends through `trap`, then counts the element's trap counter up.
template <class F>
int counted(int &counter, F trap) {
    if (trap() != 0) return -1;
    ++counter;
    return 0;
}

int check_backplanes(FcaList *list) {
    for (fca_box *b : list->boxes)
        for (int i = 0; i < 8; ++i) {
            fca_backplane_row &r = b->backplanes[i];
            if (r.absent) continue;
            // Pointers let watch write back into the row. Both arrays and the trap numbers share
            // the order fan, temperature, power, so k = 1 pairs trap_temp with temp_status and
            // trap 8023. All three count into the same r.traps.
            int *remembered[] = {&r.trap_fan, &r.trap_temp, &r.trap_power};
            const int current[] = {r.fan_status, r.temp_status, r.power_status};
            for (int k = 0; k < 3; ++k)
                if (watch(*remembered[k], current[k], FCA_RULE_BACKPLANE,
                          [&] { return counted(r.traps, [&] { return backplane_trap(*b, r, i + 1, 8022 + k, current[k]); }); }))
                    return -1;
        }
    return 0;
}

}  // namespace

// Clears the path counters and the first-run flag only. The remembered statuses belong to the box
// list and stay as they are, so a drive with a nonzero copy sends nothing on the physical check
// that follows.
void fca_traps_reset() {
    state.controller = state.accel = state.battery_lost = state.battery_failed = trap_counter{};
    state.logical = state.spare = state.physical = trap_counter{};
    state.physical_ran = false;
}

// Handles supplies, then fans, then temperature sensors, box by box. The first object that cannot
// be created ends the whole walk, so later rows and boxes keep their old copies and are compared
// again next time.
int check_storage_system_traps(FcaList *list) {
    for (fca_box *b : list->boxes) {
        for (fca_power_row &r : b->power) {
            if (watch(r.trap_status, r.status, FCA_RULE_POWER,
                      [&] { return counted(r.traps, [&] { return power_trap(*b, r); }); }))
                return -1;
            // UPS status has its own copy but shares the supply's rule and trap counter, so a pass
            // that sends both traps raises r.traps by two.
            if (watch(r.trap_ups, r.ups, FCA_RULE_POWER, [&] { return counted(r.traps, [&] { return ups_trap(*b, r); }); }))
                return -1;
        }
        for (fca_fan_row &r : b->fans)
            if (watch(r.trap_status, r.status, FCA_RULE_FAN,
                      [&] { return counted(r.traps, [&] { return fan_trap(*b, r); }); }))
                return -1;
        for (fca_temp_row &r : b->temps)
            if (watch(r.trap_status, r.status, FCA_RULE_TEMP,
                      [&] { return counted(r.traps, [&] { return temp_trap(*b, r); }); }))
                return -1;
    }
    return 0;
}

int check_fca_traps(FcaList *list) {
    // each check stops at an object it cannot create; the next one still runs
    int rc = 0;
    // Collecting results with |= makes each call run regardless of earlier ones, where a chain of
    // || would stop at the first failure. One -1 is enough to make the final result -1.
    rc |= check_controllers(list);
    rc |= check_accelerators(list);
    rc |= check_logical(list);
    rc |= check_physical(list);
    rc |= check_spares(list);
    rc |= check_storage_system_traps(list);
    rc |= check_backplanes(list);
    return rc ? -1 : 0;
}
