// The storage box objects (stsys/ss.<slot>.<box>) of SCSI buses and SAS box
// positions, from the bus parameter answers; the fan, temperature, side
// panel and power supply traps.
#include "agents/storage/yeb/yeb_objects.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "agents/storage/common/stored_object.h"
#include "framework/agent.h"
#include "framework/log.h"
#include "framework/registry.h"

namespace {

// Maintains one registry object per controller slot and SCSI bus or SAS box number, fills it from
// the answer bytes and sends traps when a fan, temperature, side panel or power supply state
// changes. Both entry points first go through stage_object: stages up to 1 do nothing, stage 2
// creates the object, and later stages find it and carry on. They then share fill_common and
// statuses_and_traps, and finish in write_if_changed, which uses the stored_object attached at
// creation. Previous states live in yeb, indexed by slot key and number, so stage 2 must have run
// before any later stage.
struct box_item {
    const char *name;
    int size, type;
};
// The row order must match the B_ enum and the item numbers in the trap lists of
// statuses_and_traps, and the sizes decide where each value lies in the data block.
const box_item kItems[] = {
    {"vnlSsBoxCntlrIndex", 4, REG_UNSIGNED},          {"vnlSsBoxBusIndex", 4, REG_UNSIGNED},
    {"vnlSsBoxFanStatus", 4, REG_UNSIGNED},           {"vnlSsBoxCondition", 4, REG_UNSIGNED},
    {"vnlSsBoxTempStatus", 4, REG_UNSIGNED},          {"vnlSsBoxSidePanelStatus", 4, REG_UNSIGNED},
    {"vnlSsBoxFltTolPwrSupplyStatus", 4, REG_UNSIGNED}, {"vnlSsBoxBackPlaneVersion", 4, REG_UNSIGNED},
    {"vnlSsBoxTotalBays", 4, REG_UNSIGNED},           {"vnlSsBoxPlacement", 4, REG_UNSIGNED},
    {"vnlSsBoxDuplexOption", 4, REG_UNSIGNED},        {"vnlSsBoxBoardRevision", 4, REG_UNSIGNED},
    {"vnlSsBoxModel", 18, REG_STRING},                {"vnlSsBoxFWRev", 9, REG_STRING},
    {"vnlSsBoxVendor", 10, REG_STRING},               {"vnlSsBoxSerialNumber", 40, REG_STRING},
    {"vnlSsBoxCntlrHwLocation", 256, REG_STRING},     {"vnlSsBoxBackplaneSpeed", 4, REG_UNSIGNED},
    {"vnlSsBoxConnectionType", 4, REG_UNSIGNED},      {"vnlSsBoxHostConnector", 5, REG_STRING},
    {"vnlSsBoxBoxOnConnector", 4, REG_UNSIGNED},      {"vnlSsBoxLocationString", 256, REG_STRING},
};
// BOX_ITEMS and BOX_VALUES are the row count and the sum of the sizes in kItems. They are kept by
// hand: the static_assert below compares only the two byte totals with each other, not with the
// table.
constexpr int BOX_ITEMS = 22, BOX_VALUES = 654, BOX_DATA = 658;
enum {
    B_CNTLR, B_BUS, B_FAN, B_COND, B_TEMP, B_PANEL, B_POWER, B_BACKPLANE, B_BAYS, B_PLACEMENT, B_DUPLEX,
    B_BOARD_REV, B_MODEL, B_FW, B_VENDOR, B_SERIAL, B_HW_LOCATION, B_SPEED, B_CONNECTION, B_HOST_CONNECTOR,
    B_ON_CONNECTOR, B_LOCATION
};
// First index into yeb.box_conditions, one table for each watched state.
enum { PREV_FAN, PREV_TEMP, PREV_PANEL, PREV_POWER };

// Keyed by the text subpath builds. Entries of a std::map do not move when others are added, so
// the pointer given to stored_attach stays valid.
std::map<std::string, stored_object> stores;

const char *device() { return yeb.current.path; }
// Object names use this instance slot, while the state arrays in yeb are indexed by the slot key
// itself.
int instance_slot() { return controller_instance_slot(yeb.controller_slot_key); }

// Serves both as the lookup name and as the key of stores, so the path built in
// create_storage_box_object has to end in the same ss.<slot>.<n>.
void subpath(char *out, std::size_t size, int n) {
    std::snprintf(out, size, "stsys/ss.%d.%d", instance_slot(), n);
}

// At most `width` characters of the answer, up to a NUL of its own; the
// item is zero-filled, so a text as long as the item fills it without one
// (readers take at most the item's size).
void put_text(registry_object *o, int i, const std::uint8_t *from, int width) {
    char *to = reinterpret_cast<char *>(registry_item_value(&o->items[i]));
    std::memset(to, 0, (std::size_t)kItems[i].size);
    // The smaller of the two sizes is the limit: the model has 18 bytes but takes 16 characters,
    // which leaves at least two zero bytes at its end.
    const int room = kItems[i].size < width ? kItems[i].size : width;
    std::memcpy(to, from, strnlen(reinterpret_cast<const char *>(from), (std::size_t)room));
}

// The previous-state entry of this slot key and bus or box number (1-8).
std::uint8_t &previous(int table, int n) { return yeb.box_conditions[table][yeb.controller_slot_key][n - 1]; }

// The format must take device, slot and number in that order, and one more %s exactly when word is
// given. The listed items are sent from the object, so their values must already be stored.
void trap(registry_object *o, const long *items, int count, int number, const char *format, int slot, int n,
          const char *word = nullptr) {
    char text[512];
    if (word) std::snprintf(text, sizeof text, format, device(), slot, n, word);
    else std::snprintf(text, sizeof text, format, device(), slot, n);
    send_trap(o, items, count, text, number);
}

// The common fields of a present box: texts, revision, speed, location.
void fill_common(registry_object *o, const std::uint8_t *r, int serial_width) {
    put_text(o, B_SERIAL, r + 268, serial_width);
    // Goes through a signed byte, so 0xFF is stored as -1, that is 0xFFFFFFFF, and not as 255.
    put_item32(o, B_BOARD_REV, (std::uint32_t)(std::int32_t)(std::int8_t)r[133]);
    put_text(o, B_MODEL, r + 16, 16);
    put_text(o, B_FW, r + 32, 4);
    put_text(o, B_VENDOR, r + 8, 8);
    put_item32(o, B_SPEED, r[132] == 2 || r[132] == 3 ? r[132] : 1);
    const char *location = yeb.location_text[yeb.controller_slot_key];
    put_item_text(o, B_HW_LOCATION, location ? location : "");
}

// Status items, traps in order, the condition.
void statuses_and_traps(registry_object *o, std::uint8_t stage, int n, const std::uint8_t *r) {
    // The sensors byte tells which parts are monitored, and a clear bit yields the "absent" value
    // 4 or 5 whatever the state byte says. With sensors 0x0F and state 0x08 the power supply is 3
    // while the panel is 2.
    const std::uint8_t state = r[107], temp = r[108], sensors = r[109];
    const char *fan_word;
    std::uint32_t fan;
    if (!(sensors & 1)) fan = 4, fan_word = "noFan.";
    else if (state & 1) fan = 3, fan_word = "Failed.";
    else if (r[131] & 1) fan = 5, fan_word = "degraded.";
    else fan = 2, fan_word = "OK.";
    // Bit 0 is tested before bit 1, so a temp byte with both set gives 3, not 4.
    const std::uint32_t temperature = !(sensors & 2) ? 5 : (temp & 1) ? 3 : (temp & 2) ? 4 : 2;
    const std::uint32_t panel = !(sensors & 4) ? 4 : (state & 4) ? 3 : 2;
    const std::uint32_t power = !(sensors & 8) ? 5 : (state & 8) ? 3 : 2;
    put_item32(o, B_FAN, fan);
    put_item32(o, B_TEMP, temperature);
    put_item32(o, B_PANEL, panel);
    put_item32(o, B_POWER, power);

    // Item numbers from the B_ enum: location, controller, bus, vendor, model and serial number,
    // then the state concerned and the speed. fill_common must therefore run before this function.
    static const long fan_items[] = {16, 0, 1, 14, 12, 15, 2, 17};
    static const long temp_items[] = {16, 0, 1, 14, 12, 15, 4, 17};
    static const long panel_items[] = {5};
    static const long power_items[] = {16, 0, 1, 14, 12, 15, 6, 17};
    const int slot = yeb.controller_slot, key = yeb.controller_slot_key;

    // Stage 3 takes the current fan state as the baseline, so only changes seen in later stages
    // send 8029.
    if (stage == 3) previous(PREV_FAN, n) = (std::uint8_t)fan;
    if (fan != previous(PREV_FAN, n))
        trap(o, fan_items, 8, 8029,
             "Fan Status Change, device: %s, slot number: %d, bus number: %d.\nStorage system fan status changed to %s\n",
             key, n, fan_word);
    previous(PREV_FAN, n) = (std::uint8_t)fan;

    // An absent sensor neither sends a trap nor overwrites the stored state, so 3, then 5, then 3
    // again is reported once. There is no stage 3 baseline here, so a difference is reported in
    // that stage too.
    if (temperature != 5) {
        if (temperature != previous(PREV_TEMP, n)) {
            const char *format =
                temperature == 4 ? "Storage System Temperature Failure, device: %s, slot number: %d, bus number: %d.\n"
                                   "Storage system will be shut down.\n"
                : temperature == 3 ? "Storage System Temperature Degraded, device: %s, slot number : %d, bus number: "
                                     "%d.\nTemperature is outside of normal range.\n"
                : temperature == 2 ? "Varnel Storage System, device: %s, slot number: %d, bus number: %d.\n"
                                     "Storage system temperature OK.\n"
                                   : nullptr;
            if (format) trap(o, temp_items, 8, 8030, format, slot, n);
        }
        previous(PREV_TEMP, n) = (std::uint8_t)temperature;
    }

    // Handled like the temperature: the absent value 4 leaves the last known panel state alone.
    if (panel != 4) {
        if (panel != previous(PREV_PANEL, n)) {
            if (panel == 3)
                trap(o, panel_items, 1, 8013,
                     "Storage System side panel is removed, device: %s, slot number: %d, bus number: %d.\n", slot, n);
            else if (panel == 2)
                trap(o, panel_items, 1, 8012,
                     "Storage System side panel is in place, device: %s, slot number : %d, bus number: %d.\n", slot, n);
        }
        previous(PREV_PANEL, n) = (std::uint8_t)panel;
    }

    if (stage == 3) previous(PREV_POWER, n) = (std::uint8_t)power;
    if (power != 5) {
        // Only a change to 3 is sent. A return to 2 is recorded silently, which lets the next
        // failure be reported again.
        if (power != previous(PREV_POWER, n) && power == 3)
            trap(o, power_items, 8, 8031,
                 "Storage System power supply condition has been set to degraded,\ndevice: %s, slot number: %d, bus "
                 "number: %d.\n",
                 slot, n);
        previous(PREV_POWER, n) = (std::uint8_t)power;
    }

    // The worst state decides: a failed fan or temperature 4 gives 4, while a failed power supply
    // or a removed panel gives 3 at most.
    std::uint32_t condition = 2;
    if (temperature == 4 || fan == 3) condition = 4;
    else if (temperature == 3 || power == 3 || panel == 3 || fan == 5) condition = 3;
    else if (temperature == 1 || power == 1 || panel == 1 || fan == 1) condition = 1;
    put_item32(o, B_COND, condition);
    yeb.box_condition[yeb.controller_slot_key][n - 1] = (std::uint8_t)condition;
}

// Stages 1 and 2, and the object of a later stage (none: -1 via *o null).
}  // namespace

// Returns the object that is already there, so running stage 2 again neither creates a second one
// nor attaches its store anew.
registry_object *create_storage_box_object(int n) {
    char sub[64], path[300];
    subpath(sub, sizeof sub, n);
    if (registry_object *o = find_obj(&agent_objects, 0, sub)) return o;
    std::snprintf(path, sizeof path, "%s/%s.%d.%d", yeb.stsys_registry_dir.c_str(), "ss", instance_slot(), n);
    registry_object *o = create_obj(&agent_objects, next_object_key(), path, 1, BOX_DATA, BOX_ITEMS);
    if (!o) return nullptr;
    int at = 0;
    for (int i = 0; i < BOX_ITEMS; ++i) {
        // Values are packed without padding in table order: the model starts at 48, the firmware
        // revision at 66 and the vendor at 75.
        item_init(i, &o->items[i], kItems[i].name, kItems[i].size, kItems[i].type, REG_RD, REG_ENABLED, o->data + at,
                  nullptr);
        at += kItems[i].size;
    }
    static_assert(BOX_VALUES + 4 == BOX_DATA, "box data layout");
    stored_attach(&stores[sub], o);
    return o;
}

namespace {

// Returns -1 on failure, 0 when the stage is finished and 1 when *o is ready to be filled; callers
// go on only with 1.
int stage_object(std::uint8_t stage, int n, registry_object **o) {
    *o = nullptr;
    // Numbers start at 1 because n - 1 indexes the state arrays.
    if (n < 1 || n > YEB_BUS_BLOCKS) return -1;
    if (stage <= 1) return 0;
    if (stage == 2) return create_storage_box_object(n) ? 0 : -1;
    char sub[64];
    subpath(sub, sizeof sub, n);
    *o = find_obj(&agent_objects, 0, sub);
    return *o ? 1 : -1;
}

// Fails for a number whose object was never created here, since only creation adds an entry to
// stores.
int write_if_changed(int n) {
    char sub[64];
    subpath(sub, sizeof sub, n);
    auto it = stores.find(sub);
    if (it == stores.end()) return -1;
    return store_if_changed(&it->second) < 0 ? -1 : 0;
}

}  // namespace

// The answer r is read only from stage 3 on, once stage_object has returned 1.
int do_storage_box(std::uint8_t stage, int bus, const std::uint8_t *r) {
    registry_object *o;
    const int got = stage_object(stage, bus, &o);
    if (got <= 0) return got;
    put_item32(o, B_CNTLR, (std::uint32_t)yeb.controller_slot_key);
    put_item32(o, B_BUS, (std::uint32_t)bus);
    put_text(o, B_SERIAL, r + 268, 25);
    // Turns a digit character into its value plus one: '0' is 48 and gives 1, '3' gives 4.
    put_item32(o, B_BACKPLANE, (std::uint32_t)(r[25] - 47));
    // The bay count is one hexadecimal digit in either case: '8' gives 8, 'a' gives 10, and any
    // other character gives 0.
    const int bays = std::toupper(r[27]);
    put_item32(o, B_BAYS, bays >= '0' && bays <= '9' ? (std::uint32_t)(bays - '0')
                   : bays >= 'A' && bays <= 'F' ? (std::uint32_t)(bays - 'A' + 10) : 0u);
    put_item32(o, B_PLACEMENT, r[28] == 'I' ? 2 : r[28] == 'E' ? 3 : 1);
    // The pair "DT" gives 3 and "DB" gives 4. Otherwise a blank second character gives 2 whatever
    // the first one is, and the rest give 1.
    put_item32(o, B_DUPLEX, r[30] == 'D' && r[31] == 'T' ? 3 : r[30] == 'D' && r[31] == 'B' ? 4 : r[31] == ' ' ? 2 : 1);
    fill_common(o, r, 25);
    put_item32(o, B_CONNECTION, 2);
    char location[32];
    std::snprintf(location, sizeof location, "Port %u", (unsigned)bus);
    put_item_text(o, B_LOCATION, location);
    statuses_and_traps(o, stage, bus, r);
    return write_if_changed(bus);
}

int do_storage_box_sas(std::uint8_t stage, int box, const std::uint8_t *r) {
    registry_object *o;
    const int got = stage_object(stage, box, &o);
    if (got <= 0) return got;
    put_item32(o, B_CNTLR, (std::uint32_t)yeb.controller_slot_key);
    put_item32(o, B_BUS, (std::uint32_t)box);
    // Here the count is a plain binary byte, not a digit character as in do_storage_box.
    put_item32(o, B_BAYS, r[266]);
    put_item32(o, B_CONNECTION, 3);
    // The third byte ends the string, which is needed for the %s below. Characters "1I" with box 1
    // give "Port 1I, Box 1", and the 'I' sets the placement to 2.
    char connector[3] = {(char)r[214], (char)r[215], 0};
    put_item_text(o, B_HOST_CONNECTOR, connector);
    put_item32(o, B_ON_CONNECTOR, r[105]);
    char location[64];
    std::snprintf(location, sizeof location, "Port %s, Box %u", connector, (unsigned)r[105]);
    put_item_text(o, B_LOCATION, location);
    const std::uint32_t placement = connector[1] == 'E' ? 3 : connector[1] == 'I' ? 2 : 1;
    put_item32(o, B_PLACEMENT, placement);
    // With this byte zero, every state becomes 1 and no trap is sent. The previous states are left
    // alone, so a later full answer is compared with what was known before, except that stage 3
    // resets fan and power. Only placement 2 still gets condition 2.
    if (r[36] == 0) {
        put_item32(o, B_SPEED, 1);
        put_item32(o, B_FAN, 1);
        put_item32(o, B_TEMP, 1);
        put_item32(o, B_PANEL, 1);
        put_item32(o, B_POWER, 1);
        put_item32(o, B_COND, placement == 2 ? 2 : 1);
        yeb.box_condition[yeb.controller_slot_key][box - 1] = placement == 2 ? 2 : 1;
        return write_if_changed(box);
    }
    // Serial numbers may fill the whole 40-byte item here, against 25 characters for a bus.
    fill_common(o, r, 40);
    statuses_and_traps(o, stage, box, r);
    return write_if_changed(box);
}
