// The accelerator object of each controller and its traps 3038, 3039 and 3040.
#include "agents/storage/yeb/yeb.h"

#include <cstdio>
#include <cstring>

#include "agents/storage/common/trap_object.h"
#include "framework/agent.h"
#include "framework/log.h"
#include "framework/registry.h"
#include <unistd.h>
#include "vnl/vnl_path.h"
#include "vnl/byte_fields.h"

namespace {

const char *device() { return yeb.current.path; }

const char *const kAccelNames[] = {
    "vnlDaAccelCntlrIndex", "vnlDaAccelStatus",       "vnlDaAccelMemory",          "vnlDaAccelBadData",
    "vnlDaAccelErrCode",    "vnlDaAccelBattery",      "vnlDaAccelReadErrs",        "vnlDaAccelWriteErrs",
    "vnlDaAccelCondition",  "vnlDaAccelReadMemory",   "vnlDaAccelSerialNumber",    "vnlDaAccelTotalMemory",
    "vnlDaAccelReadCachePercent", "vnlDaAccelWriteCachePercent",
};
constexpr int ACCEL_ITEMS = 14, ACCEL_DATA = 312, ACCEL_SERIAL = 10;

trap_counter accel_traps;   // 3038, 3039 and 3040 share one running number

int bits4(unsigned v) {
    int n = 0;
    for (int b = 0; b < 4; ++b) n += v >> b & 1;
    return n;
}

int error_code(std::uint32_t status_bits, int code) {
    if (!(status_bits & 6)) return 2;
    switch (code) {
    case 0: return 3;
    case 1: return 4;
    case 2: return 5;
    case 3: return 6;
    case 4: return 7;
    case 5: return 12;
    case 10: return 18;
    case 16: return 8;
    case 17: return 9;
    case 18: return 10;
    case 19: return 11;
    default: return 1;
    }
}

// Items 0 to 4 (and 5, 6 for 3038) packed at 0, 256, 260, 264, 297, 301, 305.
int accel_trap(registry_object *o, int id, const char *message) {
    static const trap_item items[] = {
        {"vnlDaCntlrHwLocation", 256, REG_STRING}, {"vnlDaCntlrModel", 4, REG_SIGNED},
        {"vnlDaAccelCntlrIndex", 4, REG_SIGNED},   {"vnlDaAccelSerialNumber", 33, REG_STRING},
        {"vnlDaAccelTotalMemory", 4, REG_SIGNED},  {"vnlDaAccelStatus", 4, REG_SIGNED},
        {"vnlDaAccelErrCode", 4, REG_SIGNED},
    };
    const int count = id == 3038 ? 7 : 5;
    char path[160];
    trap_object_path(path, sizeof path, yeb.yeb_registry_dir.c_str(), id, &accel_traps);
    registry_object *t = trap_object_create(path, id == 3038 ? 309 : 301, items, count);
    if (!t) return -1;
    const int key = yeb.controller_slot_key;
    trap_put_text(t, 0, yeb.location_text[key]);
    const char revision = (char)yeb.identify[40];
    trap_put32(t, 1, controller_model(yeb.board_id, yeb.perf_supported ? revision : 0));
    trap_put32(t, 2, (std::int32_t)yeb_get32(o, 0));
    std::memcpy(trap_value(t, 3), registry_item_value(&o->items[ACCEL_SERIAL]), 33);
    trap_put32(t, 4, (std::int32_t)yeb_get32(o, 11));
    if (count == 7) {
        trap_put32(t, 5, (std::int32_t)yeb_get32(o, 1));
        trap_put32(t, 6, (std::int32_t)yeb_get32(o, 4));
    }
    static const long which[] = {0, 1, 2, 3, 4, 5, 6};
    trap_object_send(t, which, count, message, id);
    return 0;
}

}  // namespace

registry_object *create_accel_obj(int index) {
    char path[160];
    std::snprintf(path, sizeof path, "%s/accel.%d", yeb.yeb_registry_dir.c_str(), index);
    registry_object *o = create_obj(&agent_objects, next_object_key(), path, 1, ACCEL_DATA, ACCEL_ITEMS);
    if (!o) return nullptr;
    long at = 0;
    for (int i = 0; i < ACCEL_ITEMS; ++i) {
        const bool serial = i == ACCEL_SERIAL;
        item_init(i, &o->items[i], kAccelNames[i], serial ? 256 : 4, serial ? REG_STRING : REG_UNSIGNED, REG_RD,
                  REG_ENABLED, o->data + at, nullptr);
        at += serial ? 256 : 4;
    }
    return o;
}

int do_accel(std::uint8_t pass) {
    const int key = yeb.controller_slot_key;
    if (pass == 1) {
        for (int k = 0; k < YEB_SLOT_KEYS; ++k) {
            yeb.last_board_status[k] = 2;
            yeb.last_accel_status[k] = 3;
            yeb.last_bad_data[k] = 2;
            yeb.last_battery_status[k] = 2;
            yeb.accel_condition[k] = 0;
        }
        return 0;
    }
    if (yeb.identify[0] == 0) return 0;
    char name[64];
    std::snprintf(name, sizeof name, "accel.%d", key);
    if (pass == 2) {
        if (!create_accel_obj(key)) {
            log_message(stderr, "\nAccel initialization failed, device: %s, inst: %d\n", device(), key);
            return -1;
        }
        return 0;
    }
    char sub[80];
    std::snprintf(sub, sizeof sub, "yeb/%s", name);
    registry_object *o = find_obj(&agent_objects, 0, sub);
    if (!o) {
        log_message(stderr, "\nCan't find posted write obj: %s for device: %s\n", sub, device());
        return -1;
    }
    if (controller_is_secondary(key)) {
        unlink(vnl_path(o->path).c_str());
        return 0;
    }
    const std::uint8_t *a = yeb.accel_status;
    yeb_put32(o, 12, 0xFFFFFFFFu);
    yeb_put32(o, 13, 0xFFFFFFFFu);
    yeb_put32(o, 0, (std::uint32_t)key);

    std::uint32_t bits;
    std::memcpy(&bits, a + 32, 4);
    int status = 2;
    const char *status_text = "Unknown Status.";
    if (bits & 1) status = 3, status_text = "Enabled.";
    else if (bits & 2) status = 4, status_text = "Temporarily disabled.";
    else if (bits & 4) status = 5, status_text = "Permanently Disabled.";
    else if (bits == 0 && a[8] == 1) status_text = "Disabled.";
    yeb_put32(o, 1, (std::uint32_t)status);

    const std::uint16_t newer = le16(a, 222);
    if (newer) {
        yeb_put32(o, 11, (std::uint32_t)newer * 1024u);
        yeb_put32(o, 12, a[224]);
        yeb_put32(o, 13, a[225]);
    } else {
        const std::uint32_t mult = a[217] == 0 ? 1 : a[217] == 10 ? 1024 : 0;
        yeb_put32(o, 2, le16(a, 6) * mult);
        yeb_put32(o, 9, le16(a, 4) * mult);
        yeb_put32(o, 11, le16(a, 38) * mult);
    }
    if (subsystem_info_board(yeb.board_id) && yeb.accel_serial_text[key]) {
        char *serial = reinterpret_cast<char *>(registry_item_value(&o->items[ACCEL_SERIAL]));
        std::memset(serial, 0, 256);
        std::memcpy(serial, yeb.accel_serial_text[key], strnlen(yeb.accel_serial_text[key], 33));
    }
    yeb_put32(o, 4, (std::uint32_t)error_code(bits, le16(a, 36)));

    char message[800];
    if (status != yeb.last_accel_status[key]) {
        std::snprintf(message, sizeof message,
                      "Accelerator Board Status Change for device: %s, slot number: %d.\nStatus is now %s\n", device(),
                      yeb.controller_slot, status_text);
        if (accel_trap(o, 3038, message) != 0) return -1;
    }
    yeb.last_accel_status[key] = status;

    const int bad = (bits & 8) ? 3 : 2;
    yeb_put32(o, 3, (std::uint32_t)bad);
    if (bad != yeb.last_bad_data[key]) {
        std::snprintf(message, sizeof message,
                      "Accelerator Board Bad Data, device: %s, slot number : %d.\nAccelerator lost battery power. "
                      "Data Loss possible.\n",
                      device(), yeb.controller_slot);
        if (accel_trap(o, 3039, message) != 0) return -1;
    }
    yeb.last_bad_data[key] = bad;

    const int n = le16(a, 40), f = bits4(le16(a, 208)), c = bits4(le16(a, 42));
    int battery;
    const char *battery_text;
    if (n == 0) battery = 6, battery_text = "NotPresent";
    else if (f * 100 / n > 25) battery = 4, battery_text = "Failed.";
    else if (c * 100 / n < 75) battery = 3, battery_text = "Recharging.";
    else if (f == 0) battery = 2, battery_text = "OK.";
    else battery = 5, battery_text = "Degraded.";
    yeb_put32(o, 5, (std::uint32_t)battery);
    if (battery != 6 && battery != yeb.last_battery_status[key]) {
        std::snprintf(message, sizeof message,
                      "Accelerator Board Battery Failed, device: %s, slot number: %d.\nBattery failed. Status: %s.\n",
                      device(), yeb.controller_slot, battery_text);
        if (accel_trap(o, 3040, message) != 0) return -1;
    }
    yeb.last_battery_status[key] = battery;

    int condition = 2;
    if (status == 2) condition = 1;
    else if (battery == 4 || status == 5) condition = 4;
    else if (battery == 3 || battery == 5 || bad == 3 || status == 4) condition = 3;
    yeb_put32(o, 8, (std::uint32_t)condition);
    yeb.accel_condition[key] = (std::uint8_t)condition;

    yeb_put32(o, 6, le16(a, 44));
    yeb_put32(o, 7, le16(a, 46));
    log_data(o);
    return 0;
}
