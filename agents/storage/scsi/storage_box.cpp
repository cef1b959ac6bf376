// Storage boxes on a controller's bus: the stsys/ss object from the LED
// driver's box status, the serial number read from the box controller, and
// the fan, temperature, side panel and power supply traps.
#include "agents/storage/scsi/scsi_objects.h"

#include "framework/log.h"
#include "vnl/byte_fields.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Keeps one box record per controller, with a registry object describing the storage box on its
// bus. storage_box_step may look for a new box, then refreshes the sensor states from the LED
// driver's 68-byte answer. Identity, bay count, placement and duplex option are worked out once,
// from the model text, when the object is built. Later passes compare fan, temperature, side panel
// and power supply with the values still in the object, send traps for the changes that matter,
// and derive the box condition. The object's items are therefore also the memory of the previous
// pass.
constexpr object_item kSsItems[] = {
    {"vnlSsBoxCntlrIndex", 4, REG_UNSIGNED},          {"vnlSsBoxBusIndex", 4, REG_UNSIGNED},
    {"vnlSsBoxFanStatus", 4, REG_UNSIGNED},           {"vnlSsBoxCondition", 4, REG_UNSIGNED},
    {"vnlSsBoxTempStatus", 4, REG_UNSIGNED},          {"vnlSsBoxSidePanelStatus", 4, REG_UNSIGNED},
    {"vnlSsBoxFltTolPwrSupplyStatus", 4, REG_UNSIGNED}, {"vnlSsBoxBackPlaneVersion", 4, REG_UNSIGNED},
    {"vnlSsBoxTotalBays", 4, REG_UNSIGNED},           {"vnlSsBoxPlacement", 4, REG_UNSIGNED},
    {"vnlSsBoxDuplexOption", 4, REG_UNSIGNED},        {"vnlSsBoxBoardRevision", 4, REG_UNSIGNED},
    {"vnlSsBoxModel", 18, REG_STRING},                {"vnlSsBoxFWRev", 9, REG_STRING},
    {"vnlSsBoxVendor", 10, REG_STRING},               {"vnlSsBoxSerialNumber", 25, REG_STRING},
    {"vnlSsBoxCntlrHwLocation", 256, REG_STRING},     {"vnlSsBoxBackplaneSpeed", 4, REG_UNSIGNED},
    {"vnlSsBoxConnectionType", 4, REG_UNSIGNED},      {"vnlSsBoxHostConnector", 17, REG_STRING},
    {"vnlSsBoxBoxOnConnector", 4, REG_UNSIGNED},      {"vnlSsBoxLocationString", 256, REG_STRING},
};
constexpr int kSsCount = sizeof kSsItems / sizeof kSsItems[0];
static_assert(kSsCount == SS_LOCATION + 1, "the stsys/ss items and their names");
// Item numbers sent with the traps. The fan, temperature and power lists differ just in the
// seventh entry, which is the item that changed: 2, 4 or 6.
constexpr long kFanItems[] = {16, 0, 1, 14, 12, 15, 2, 17};
constexpr long kTempItems[] = {16, 0, 1, 14, 12, 15, 4, 17};
constexpr long kPowerItems[] = {16, 0, 1, 14, 12, 15, 6, 17};
constexpr long kPanelItems[] = {5};

// A NUL-terminated text of the answer, at most `width` bytes.
void answer_text(registry_object *o, int item, const std::uint8_t *answer, int at, int width) {
    put_item_text(o, item, reinterpret_cast<const char *>(answer + at),
             strnlen(reinterpret_cast<const char *>(answer + at), (std::size_t)width));
}

// Asks the LED driver that belongs to the current adapter kind. On false the error has been logged
// and the caller must not use the answer.
bool box_status(scsi_controller_context *c, std::uint8_t *answer) {
    ledctl_request led{};
    std::snprintf(led.driver, sizeof led.driver, "%s", sdi.adapter_kind == SDI_KIND_ADST70 ? "adst70" : "vnlsc");
    led.ha = (std::uint8_t)c->index;
    led.length = BOX_STATUS_SIZE;
    led.buffer = (std::uint32_t)reinterpret_cast<std::uintptr_t>(answer);
    errno = 0;
    if (led_ioctl(&led, 3) == 0) return true;
    log_errno();
    return false;
}

void read_box_serial(scsi_controller_context *c, registry_object *o) {
    static std::uint8_t buffer[16384];
    // The buffer is static and keeps the previous box's bytes, so it is cleared before each read.
    std::memset(buffer, 0, sizeof buffer);
    scsi_command_record record{};
    const std::uint8_t cdb[6] = {0x08, 0x00, 0x00, 0x93, 0x20, 0x00};
    std::memcpy(record.cdb, cdb, sizeof cdb);
    record.data = buffer;
    record.length = sizeof buffer;
    record.direction = 0;
    scsi_request request{};
    request.ha = (std::int8_t)c->index;
    // The box controller is addressed one id above the scanned range, at most 16: a scan count of
    // 7 gives target 8, and 16 gives 16. build_box_object must have settled scan_count before this
    // runs.
    int id = scsi.scan_count + 1;
    request.target = (std::uint8_t)(id < 16 ? id : 16);
    request.lun = 0;
    request.command = &record;
    if (unixware_passthru(&request) < 0) {
        std::printf("unixware_passthru error\n");
        std::fflush(stdout);
        // An unreadable serial number becomes an empty text; the box object is kept.
        put_item_text(o, SS_SERIAL, "", 0);
        return;
    }
    answer_text(o, SS_SERIAL, buffer, 2, 23);
}

// Fills the object with defaults first, then replaces those that the model text can tell. After
// the nine-character prefix, "3xEExDT" reads as backplane version 4, 14 bays, external placement
// (3) and duplex option 3.
void build_box_object(scsi_controller_context *c, scsi_box_state *b) {
    const std::uint32_t slot = get_item32(c->controller.object, 3);
    const std::uint32_t bus = get_item32(c->controller.object, 1);
    char path[48];
    std::snprintf(path, sizeof path, "%s.%d.%d", "stsys/ss", (int)slot, (int)bus);
    registry_object *o = scsi_create(path, 2, kSsItems, kSsCount);
    if (!o) {
        log_message(stderr, SCSI_MSG_NO_MEMORY);
        return;
    }
    char text[32];
    put_item32(o, SS_CNTLR, slot);
    put_item32(o, SS_BUS, bus);
    put_item32(o, SS_BACKPLANE, 1);
    put_item32(o, SS_BAYS, 0xFFFFFFFFu);
    put_item32(o, SS_PLACEMENT, 1);
    put_item32(o, SS_DUPLEX, 1);
    put_item32(o, SS_SPEED, 1);
    put_item32(o, SS_CONNECTION, 2);
    put_item_text(o, SS_HOST_CONNECTOR, "", 0);
    put_item32(o, SS_ON_CONNECTOR, 1);
    std::snprintf(text, sizeof text, "Slot %u", bus);
    put_item_text(o, SS_LOCATION, text, std::strlen(text));
    std::snprintf(text, sizeof text, "Slot %u", slot);
    put_item_text(o, SS_HW_LOCATION, text, std::strlen(text));
    put_item32(o, SS_BOARD_REV, b->status[10]);
    answer_text(o, SS_MODEL, b->status, 25, 17);
    answer_text(o, SS_FW, b->status, 42, 6);
    answer_text(o, SS_VENDOR, b->status, 16, 9);
    // Attached before the model is examined, because a box with another model prefix returns early
    // and still keeps its object with the defaults.
    stored_attach(&b->object, o);

    char model[18] = {};
    std::memcpy(model, b->status + 25, 17);
    model[strnlen(reinterpret_cast<const char *>(b->status + 25), 17)] = '\0';
    if (std::strncmp(model, "MERVANTA ", 9) != 0) return;
    const char *code = model + 9;   // 7 characters, NUL past the end of a short model
    // Signed: a first character below "0" gives a version of 0 or less.
    const int version = (int)(signed char)code[0] - 0x2F;
    put_item32(o, SS_BACKPLANE, (std::uint32_t)version);
    // scan_count belongs to the whole agent, not to this controller. A version of 4 or more just
    // caps it at 16 and does not raise it; a lower one sets it to 7.
    if (version >= 4) {
        if (scsi.scan_count > 16) scsi.scan_count = 16;
    } else {
        scsi.scan_count = 7;
    }
    // One hexadecimal digit in either case. Any other character leaves the default of 0xFFFFFFFF.
    char bays = code[2];
    if (bays >= 'a' && bays <= 'f') bays = (char)(bays - 'a' + 'A');
    if (bays >= '0' && bays <= '9') put_item32(o, SS_BAYS, (std::uint32_t)(bays - '0'));
    else if (bays >= 'A' && bays <= 'F') put_item32(o, SS_BAYS, (std::uint32_t)(bays - 'A' + 10));
    // With any other letter the item stays 1, while b->placement stays 0, which scsi_box_placement
    // reports as no placement.
    if (code[3] == 'I') {
        put_item32(o, SS_PLACEMENT, 2);
        b->placement = 2;
    } else if (code[3] == 'E') {
        put_item32(o, SS_PLACEMENT, 3);
        b->placement = 3;
    }
    std::uint32_t duplex = 1;
    if (code[5] == 'D' && code[6] == 'T') duplex = 3;
    else if (code[5] == 'D' && code[6] == 'B') duplex = 4;
    else if (code[6] == ' ') duplex = 2;
    put_item32(o, SS_DUPLEX, duplex);

    // The serial number is read just for external boxes of version 4 or more. A dual option of 3
    // or 4 with firmware exactly "QM4W" skips the read.
    if (b->placement == 3 && version >= 4) {
        char fw[7] = {};
        std::memcpy(fw, b->status + 42, 6);
        const bool skip = (duplex == 3 || duplex == 4) && std::strcmp(fw, "QM4W") == 0;
        if (!skip) read_box_serial(c, o);
    }
}

// The same number means different things per sensor: 3 is FAILED for a fan but DEGRADED for
// temperature and power. Each sensor needs its own table, and 0 or a value out of range gives
// UNKNOWN.
const char *fan_word(std::uint32_t s) {
    static const char *const w[] = {"OTHER", "OK", "FAILED", "NO SENSOR", "DEGRADED"};
    return s >= 1 && s <= 5 ? w[s - 1] : "UNKNOWN";
}
const char *temp_word(std::uint32_t s) {
    static const char *const w[] = {"OTHER", "OK", "DEGRADED", "FAILED", "NO SENSOR"};
    return s >= 1 && s <= 5 ? w[s - 1] : "UNKNOWN";
}
const char *panel_word(std::uint32_t s) {
    static const char *const w[] = {"OTHER", "IN PLACE", "REMOVED", "NO SENSOR"};
    return s >= 1 && s <= 4 ? w[s - 1] : "UNKNOWN";
}
const char *power_word(std::uint32_t s) {
    static const char *const w[] = {"OTHER", "OK", "DEGRADED", "FAILED", "NOT FAULT TOLLERANT"};
    return s >= 1 && s <= 5 ? w[s - 1] : "UNKNOWN";
}

void box_trap(scsi_controller_context *c, registry_object *o, int item, std::uint32_t value, const char *format,
              const char *before, const char *after, const long *items, int count, int trap) {
    char text[512];
    std::snprintf(text, sizeof text, format, (int)get_item32(o, SS_CNTLR), c->index, before, after);
    // Written before the trap goes out, so that the trap's item list carries the new value. The
    // caller has already turned the old value into its word.
    put_item32(o, item, value);
    send_trap(o, items, count, text, trap);
    // -1 has its low bit set, so storage_box_step skips discovery while this value stands.
    scsi.rediscovery = -1;
}

}  // namespace

void discover_storage_box(scsi_controller_context *c) {
    std::uint8_t answer[BOX_STATUS_SIZE] = {};
    if (!box_status(c, answer)) return;
    // An existing record is kept as it is. A new one needs bit 0x2 in the little-endian word at
    // byte 12.
    if (c->box || (le16(answer + 12) & 0x2) == 0) return;
    auto *b = new (std::nothrow) scsi_box_state();
    if (!b) {
        log_message(stderr, SCSI_MSG_NO_MEMORY);
        return;
    }
    std::memcpy(b->status, answer, sizeof answer);
    // The record is hung on the context even if its object cannot be created; the status and write
    // steps then skip it.
    c->box = b;
    build_box_object(c, b);
}

void storage_box_status(scsi_controller_context *c) {
    scsi_box_state *b = c->box;
    if (!b || !b->object.object) return;
    std::uint8_t answer[BOX_STATUS_SIZE] = {};
    // When the query fails, the previous answer stays in place and is evaluated again, so a failed
    // query alone changes no state.
    if (box_status(c, answer)) std::memcpy(b->status, answer, sizeof answer);
    registry_object *o = b->object.object;
    std::uint32_t fan = le16(b->status + 48), temp = le16(b->status + 52);
    const std::uint32_t panel = le16(b->status + 56), power = le16(b->status + 58);
    // A reading of 0 for temperature or fan counts as 2 (ok). Panel and power keep their 0.
    if (temp == 0) temp = 2;
    if (fan == 0) fan = 2;

    const std::uint32_t old_fan = get_item32(o, SS_FAN);
    // In the early passes the fan state is recorded without a trap. From pass 5 on a change sends
    // one, except the first move from 0 to 2.
    if (scsi.pass_count < 5) {
        put_item32(o, SS_FAN, fan);
    } else if (fan != old_fan) {
        if (old_fan == 0 && fan == 2) put_item32(o, SS_FAN, fan);
        else box_trap(c, o, SS_FAN, fan, SCSI_TRAP_BOX_FAN, fan_word(old_fan), fan_word(fan), kFanItems, 8, 8029);
    }
    const std::uint32_t old_temp = get_item32(o, SS_TEMP);
    if (temp != old_temp) {
        // Values 3 and 4 send a trap even as the first reading. A 2 does so just as a recovery: 3
        // to 2 sends trap 8030, 0 to 2 is silent. Changes to other values are recorded quietly.
        if (temp == 3 || temp == 4 || (temp == 2 && old_temp != 0))
            box_trap(c, o, SS_TEMP, temp, SCSI_TRAP_BOX_TEMP, temp_word(old_temp), temp_word(temp), kTempItems, 8,
                     8030);
        else put_item32(o, SS_TEMP, temp);
    }
    const std::uint32_t old_panel = get_item32(o, SS_PANEL);
    if (panel != old_panel) {
        // Putting the panel back sends trap 8012 unless there was no earlier reading. Removal
        // sends 8013 even on the first reading.
        if (panel == 2 && old_panel != 0)
            box_trap(c, o, SS_PANEL, panel, SCSI_TRAP_BOX_PANEL, panel_word(old_panel), panel_word(panel),
                     kPanelItems, 1, 8012);
        else if (panel == 3)
            box_trap(c, o, SS_PANEL, panel, SCSI_TRAP_BOX_PANEL, panel_word(old_panel), panel_word(panel),
                     kPanelItems, 1, 8013);
        else put_item32(o, SS_PANEL, panel);
    }
    const std::uint32_t old_power = get_item32(o, SS_POWER);
    if (power != old_power) {
        // Just the change to 3 sends a trap; a return to 2 is recorded silently.
        if (power == 3)
            box_trap(c, o, SS_POWER, power, SCSI_TRAP_BOX_POWER, power_word(old_power), power_word(power),
                     kPowerItems, 8, 8031);
        else put_item32(o, SS_POWER, power);
    }

    fan = get_item32(o, SS_FAN);
    temp = get_item32(o, SS_TEMP);
    const std::uint32_t p = get_item32(o, SS_PANEL), w = get_item32(o, SS_POWER);
    // The first match wins, so the order matters: a sensor at 1 makes the box 1 whatever the
    // others say, and fan 3 together with panel 3 gives 3, not 4.
    std::uint32_t condition = 2;
    if (fan == 1 || temp == 1 || p == 1 || w == 1) condition = 1;
    else if (fan == 5 || temp == 3 || p == 3 || w == 3) condition = 3;
    else if (fan == 3 || temp == 4) condition = 4;
    b->condition = condition;
    put_item32(o, SS_CONDITION, condition);
}

void storage_box_step(scsi_controller_context *c) {
    if (scsi.box_count == -1) return;
    // Discovery runs while the low bit of rediscovery is clear; the status refresh runs either
    // way, so a box found here gets its sensor states in the same pass.
    if ((scsi.rediscovery & 1) == 0) discover_storage_box(c);
    storage_box_status(c);
}

void write_storage_box(scsi_controller_context *c) {
    if (c->box && c->box->object.object) store_if_changed(&c->box->object);
}
