// The accelerator object of each controller and its traps 3038, 3039 and 3040.
#include "agents/storage/yeb/yeb_objects.h"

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

// Keeps one accelerator object per controller slot key in the registry and raises traps when its
// status, bad data flag or battery state changes. do_accel is driven by its pass number: pass 1
// seeds the last-known states, pass 2 creates the object, and any later pass finds it again and
// refills it from yeb.accel_status. Each new state is compared with the yeb.last_* entry of the
// slot key, and accel_trap then copies values out of the object, so the items a trap carries must
// be stored before it is sent.
const char *device() { return yeb.current.path; }

const object_item kAccelItems[] = {
    {"vnlDaAccelCntlrIndex", 4, REG_UNSIGNED},
    {"vnlDaAccelStatus", 4, REG_UNSIGNED},
    {"vnlDaAccelMemory", 4, REG_UNSIGNED},
    {"vnlDaAccelBadData", 4, REG_UNSIGNED},
    {"vnlDaAccelErrCode", 4, REG_UNSIGNED},
    {"vnlDaAccelBattery", 4, REG_UNSIGNED},
    {"vnlDaAccelReadErrs", 4, REG_UNSIGNED},
    {"vnlDaAccelWriteErrs", 4, REG_UNSIGNED},
    {"vnlDaAccelCondition", 4, REG_UNSIGNED},
    {"vnlDaAccelReadMemory", 4, REG_UNSIGNED},
    {"vnlDaAccelSerialNumber", 256, REG_STRING},
    {"vnlDaAccelTotalMemory", 4, REG_UNSIGNED},
    {"vnlDaAccelReadCachePercent", 4, REG_UNSIGNED},
    {"vnlDaAccelWriteCachePercent", 4, REG_UNSIGNED},
};
// The 13 four-byte items and the 256-byte serial number take 308 bytes; the block is four bytes
// larger than that.
constexpr int ACCEL_DATA = 312;
// Items of the accelerator object, in table order.
enum : int {
    ACCEL_CNTLR_INDEX, ACCEL_STATUS, ACCEL_MEMORY, ACCEL_BAD_DATA, ACCEL_ERR_CODE, ACCEL_BATTERY, ACCEL_READ_ERRS,
    ACCEL_WRITE_ERRS, ACCEL_CONDITION, ACCEL_READ_MEMORY, ACCEL_SERIAL_NUMBER, ACCEL_TOTAL_MEMORY,
    ACCEL_READ_CACHE_PERCENT, ACCEL_WRITE_CACHE_PERCENT,
};

trap_counter accel_traps;   // 3038, 3039 and 3040 share one running number

// Counts the set bits among the lowest four and ignores the rest, so 0x0B gives 3 and 0x10 gives
// 0.
int bits4(unsigned v) {
    int n = 0;
    for (int b = 0; b < 4; ++b) n += v >> b & 1;
    return n;
}

// The code counts only while bit 1 or bit 2 of the status is set; otherwise the result is 2
// whatever the code says. With bits 2 and code 10 the result is 18, and a code not listed gives 1.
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
    static const object_item items[] = {
        {"vnlDaCntlrHwLocation", 256, REG_STRING}, {"vnlDaCntlrModel", 4, REG_SIGNED},
        {"vnlDaAccelCntlrIndex", 4, REG_SIGNED},   {"vnlDaAccelSerialNumber", 33, REG_STRING},
        {"vnlDaAccelTotalMemory", 4, REG_SIGNED},  {"vnlDaAccelStatus", 4, REG_SIGNED},
        {"vnlDaAccelErrCode", 4, REG_SIGNED},
    };
    // Only 3038 carries the status and error code items. The sizes add up to 301 bytes for five
    // items and 309 for seven, which must match the size passed to trap_object_create.
    const int count = id == 3038 ? 7 : 5;
    char path[160];
    trap_object_path(path, sizeof path, yeb.yeb_registry_dir.c_str(), id, &accel_traps);
    registry_object *t = trap_object_create(path, id == 3038 ? 309 : 301, items, count);
    // On -1 do_accel returns before it records the new state, so the next pass still sees the
    // change and tries the trap again.
    if (!t) return -1;
    const int key = yeb.controller_slot_key;
    put_item_text(t, 0, yeb.location_text[key]);
    const char revision = (char)yeb.identify[40];
    put_item32(t, 1, controller_model(yeb.board_id, yeb.perf_supported ? revision : 0));
    put_item32(t, 2, get_item_int32(o, ACCEL_CNTLR_INDEX));
    // do_accel stores at most 33 characters in the 256-byte item, so these 33 bytes hold the whole
    // serial number.
    std::memcpy(item_value(t, 3), registry_item_value(&o->items[ACCEL_SERIAL_NUMBER]), 33);
    put_item32(t, 4, get_item_int32(o, ACCEL_TOTAL_MEMORY));
    if (count == 7) {
        put_item32(t, 5, get_item_int32(o, ACCEL_STATUS));
        put_item32(t, 6, get_item_int32(o, ACCEL_ERR_CODE));
    }
    static const long which[] = {0, 1, 2, 3, 4, 5, 6};
    trap_object_send(t, which, count, message, id);
    return 0;
}

}  // namespace

// The last part of the path must stay "accel.<key>", because later passes of do_accel look the
// object up under that name.
registry_object *create_accel_obj(int index) {
    char path[160];
    std::snprintf(path, sizeof path, "%s/accel.%d", yeb.yeb_registry_dir.c_str(), index);
    registry_object *o = make_object(&agent_objects, nullptr, path, 1, ACCEL_DATA, kAccelItems);
    return o;
}

int do_accel(std::uint8_t pass) {
    const int key = yeb.controller_slot_key;
    // Seeds every slot key, not just the current one, with the enabled, no bad data and battery OK
    // values. A healthy first poll is therefore silent, while a first status of 5 differs from the
    // seeded 3 and sends 3038.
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
    // Without identify data no object is created in pass 2 and none is looked for later, and this
    // does not count as a failure.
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
    // For a secondary controller the object's file is removed and nothing is refilled, so its
    // last-known states stay as they were.
    if (controller_is_secondary(key)) {
        unlink(vnl_path(o->path).c_str());
        return 0;
    }
    const std::uint8_t *a = yeb.accel_status;
    // Both percentages start as all ones and keep that value unless the newer layout below
    // supplies real ones.
    put_item32(o, ACCEL_READ_CACHE_PERCENT, 0xFFFFFFFFu);
    put_item32(o, ACCEL_WRITE_CACHE_PERCENT, 0xFFFFFFFFu);
    put_item32(o, ACCEL_CNTLR_INDEX, (std::uint32_t)key);

    std::uint32_t bits;
    std::memcpy(&bits, a + 32, 4);
    int status = 2;
    const char *status_text = "Unknown Status.";
    // The lowest set bit wins, so bits 3 still means enabled. A board reported as disabled by a[8]
    // changes only the text; the status number stays 2.
    if (bits & 1) status = 3, status_text = "Enabled.";
    else if (bits & 2) status = 4, status_text = "Temporarily disabled.";
    else if (bits & 4) status = 5, status_text = "Permanently Disabled.";
    else if (bits == 0 && a[8] == 1) status_text = "Disabled.";
    put_item32(o, ACCEL_STATUS, (std::uint32_t)status);

    // A nonzero word at 222 selects the newer layout, whose size is scaled by 1024: 2 is stored as
    // 2048. The memory and read memory items are not written in that case.
    const std::uint16_t newer = le16(a, 222);
    if (newer) {
        put_item32(o, ACCEL_TOTAL_MEMORY, (std::uint32_t)newer * 1024u);
        put_item32(o, ACCEL_READ_CACHE_PERCENT, a[224]);
        put_item32(o, ACCEL_WRITE_CACHE_PERCENT, a[225]);
    } else {
        // Byte 217 is the unit of the three older sizes: 0 takes them as they are, 10 multiplies
        // by 1024, so 64 becomes 65536. Any other unit makes all three sizes 0.
        const std::uint32_t mult = a[217] == 0 ? 1 : a[217] == 10 ? 1024 : 0;
        put_item32(o, ACCEL_MEMORY, le16(a, 6) * mult);
        put_item32(o, ACCEL_READ_MEMORY, le16(a, 4) * mult);
        put_item32(o, ACCEL_TOTAL_MEMORY, le16(a, 38) * mult);
    }
    if (subsystem_info_board(yeb.board_id) && yeb.accel_serial_text[key]) {
        char *serial = reinterpret_cast<char *>(registry_item_value(&o->items[ACCEL_SERIAL_NUMBER]));
        std::memset(serial, 0, 256);
        std::memcpy(serial, yeb.accel_serial_text[key], strnlen(yeb.accel_serial_text[key], 33));
    }
    // Has to come before the status check, since trap 3038 copies this item.
    put_item32(o, ACCEL_ERR_CODE, (std::uint32_t)error_code(bits, le16(a, 36)));

    char message[800];
    if (status != yeb.last_accel_status[key]) {
        std::snprintf(message, sizeof message,
                      "Accelerator Board Status Change for device: %s, slot number: %d.\nStatus is now %s\n", device(),
                      yeb.controller_slot, status_text);
        if (accel_trap(o, 3038, message) != 0) return -1;
    }
    yeb.last_accel_status[key] = status;

    const int bad = (bits & 8) ? 3 : 2;
    put_item32(o, ACCEL_BAD_DATA, (std::uint32_t)bad);
    if (bad != yeb.last_bad_data[key]) {
        std::snprintf(message, sizeof message,
                      "Accelerator Board Bad Data, device: %s, slot number : %d.\nAccelerator lost battery power. "
                      "Data Loss possible.\n",
                      device(), yeb.controller_slot);
        if (accel_trap(o, 3039, message) != 0) return -1;
    }
    yeb.last_bad_data[key] = bad;

    // Percentages of n in whole numbers, with n == 0 handled first to avoid dividing by zero. With
    // n = 4, f = 1 and c = 3, the 25 is not above 25 and the 75 is not below 75, so the battery
    // ends up as 5, degraded.
    const int n = le16(a, 40), f = bits4(le16(a, 208)), c = bits4(le16(a, 42));
    int battery;
    const char *battery_text;
    if (n == 0) battery = 6, battery_text = "NotPresent";
    else if (f * 100 / n > 25) battery = 4, battery_text = "Failed.";
    else if (c * 100 / n < 75) battery = 3, battery_text = "Recharging.";
    else if (f == 0) battery = 2, battery_text = "OK.";
    else battery = 5, battery_text = "Degraded.";
    put_item32(o, ACCEL_BATTERY, (std::uint32_t)battery);
    // State 6 is recorded but never sent, so a battery that turns up later counts as a change and
    // does raise the trap.
    if (battery != 6 && battery != yeb.last_battery_status[key]) {
        std::snprintf(message, sizeof message,
                      "Accelerator Board Battery Failed, device: %s, slot number: %d.\nBattery failed. Status: %s.\n",
                      device(), yeb.controller_slot, battery_text);
        if (accel_trap(o, 3040, message) != 0) return -1;
    }
    yeb.last_battery_status[key] = battery;

    // The order sets the priority: an unknown status gives 1 even with a failed battery. Status 3
    // with battery 5 gives 3, and an enabled board without batteries stays at 2.
    int condition = 2;
    if (status == 2) condition = 1;
    else if (battery == 4 || status == 5) condition = 4;
    else if (battery == 3 || battery == 5 || bad == 3 || status == 4) condition = 3;
    put_item32(o, ACCEL_CONDITION, (std::uint32_t)condition);
    yeb.accel_condition[key] = (std::uint8_t)condition;

    put_item32(o, ACCEL_READ_ERRS, le16(a, 44));
    put_item32(o, ACCEL_WRITE_ERRS, le16(a, 46));
    log_data(o);
    return 0;
}
