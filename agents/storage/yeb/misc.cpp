// vokyebd's misc and OS common module objects, and the registry directories.
#include "agents/storage/yeb/yeb_objects.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "framework/package_version.h"
#include "framework/agent.h"
#include "framework/registry.h"

namespace {

// Cleared before creation is tried, so do_misc calls create_misc_object at most once per process
// and afterwards just looks the object up.
bool misc_first = true;
// Filled by yeb_registry_dirs, which has to run before the first do_misc; until then
// create_misc_object would pass an empty path.
std::string misc_path;

// The order must match the enum below, since items are written by position. Eight values of 4
// bytes give the 32 data bytes passed to make_object.
const object_item kMiscItems[] = {
    {"vnlDaMibRevMajor", 4, REG_SIGNED},      {"vnlDaMibRevMinor", 4, REG_SIGNED},
    {"vnlDaMibCondition", 4, REG_SIGNED},     {"vnlDaOsCommonPollFreq", 4, REG_SIGNED},
    {"vnlDaOsCommonCollectionReset", 4, REG_SIGNED}, {"vnlSsMibRevMajor", 4, REG_SIGNED},
    {"vnlSsMibRevMinor", 4, REG_SIGNED},      {"vnlSsMibCondition", 4, REG_SIGNED},
};
enum : int {
    MISC_DA_REV_MAJOR, MISC_DA_REV_MINOR, MISC_DA_CONDITION, MISC_POLL_FREQ, MISC_COLLECTION_RESET,
    MISC_SS_REV_MAJOR, MISC_SS_REV_MINOR, MISC_SS_CONDITION,
};

}  // namespace

// Write handler for both writable items, yet it accepts just the poll frequency: a write to the
// collection reset item gets -1. The caller must supply at least 4 readable bytes; memcpy spares
// them any alignment rule.
int set_poll_frequency(long operation, registry_object *object, registry_item *item, void *value) {
    if (!item || item->index != MISC_POLL_FREQ) return -1;
    std::int32_t v;
    std::memcpy(&v, value, 4);
    // Compared signed: a negative period is refused as well as 0.
    if (v < 1) return -1;
    // Operation 1 ends here, after the value was checked but before anything is stored or
    // rescheduled.
    if (operation == 1) return 0;
    put_item32(object, MISC_POLL_FREQ, v);
    set_poll_interval(v);
    // alarm replaces a pending alarm, so the new period counts from now. The check above also
    // keeps out 0, which would cancel the alarm instead.
    alarm((unsigned)v);
    return 0;
}

namespace {

registry_object *create_misc_object() {
    registry_object *o = make_object(&agent_objects, nullptr, misc_path.c_str(), 1, 32, kMiscItems, MISC_POLL_FREQ,
                                     set_poll_frequency);
    if (!o) return nullptr;
    make_item_writable(o, MISC_COLLECTION_RESET, set_poll_frequency);
    // Listed in enum order: DA revision 1.35, condition 2, the current poll period, reset 3, SS
    // revision 1.27, condition 2.
    const std::int32_t values[] = {1, 35, 2, yeb_poll_period(), 3, 1, 27, 2};
    for (int i = 0; i < 8; ++i) put_item32(o, i, values[i]);
    return o;
}

registry_object *find_misc() { return find_obj(&agent_objects, 0, "yeb/misc"); }

int set_misc_condition(int value) {
    if (value < 1 || value > 4) return -1;
    registry_object *o = find_misc();
    if (!o) return -1;
    put_item32(o, MISC_DA_CONDITION, value);
    return log_data(o);
}

// The last number is the item's offset, the running sum of the sizes before it: 4 + 256 = 260,
// then 266 and 273. The end, 529, fits in the 532 bytes do_common asks for.
const object_item kCommonItems[] = {
    {"vnlDaOsCommonModuleIndex", 4, REG_SIGNED, 0},     {"vnlDaOsCommonModuleName", 256, REG_STRING, 4},
    {"vnlDaOsCommonModuleVersion", 6, REG_STRING, 260}, {"vnlDaOsCommonModuleDate", 7, REG_RAW, 266},
    {"vnlDaOsCommonModulePurpose", 256, REG_STRING, 273},
};
enum : int { COMMON_MODULE_INDEX, COMMON_MODULE_NAME, COMMON_MODULE_VERSION, COMMON_MODULE_DATE, COMMON_MODULE_PURPOSE };

registry_object *do_common(int module) {
    char path[600];
    std::snprintf(path, sizeof path, "%s/%s.%d", yeb.yeb_registry_dir.c_str(), "common", module);
    std::string version;
    if (module == 1) {
        version = package_version_text("yeb");
        // Without a version for module 1 no object is made; module 0 is written even when its
        // version text is empty.
        if (version.empty()) return nullptr;
    } else {
        version = package_version_text("vokstor");
    }
    registry_object *o = make_object(&agent_objects, nullptr, path, 1, 532, kCommonItems);
    if (!o) return nullptr;
    put_item32(o, COMMON_MODULE_INDEX, module);
    const char *name = module ? "Varnel YEB Driver" : "Varnel YEB Agent";
    const char *purpose = module ? "Varnel driver for YEB/YEB-2/YEB-EX/BRISK controller"
                                 : "Varnel agent for YEB/YEB-2/YEB-EX/BRISK controller";
    put_item_bytes(o, COMMON_MODULE_NAME, name, std::strlen(name));
    put_item_bytes(o, COMMON_MODULE_VERSION, version.data(), version.size());
    put_item_bytes(o, COMMON_MODULE_PURPOSE, purpose, std::strlen(purpose));
    return o;
}

}  // namespace

int write_common_objects() {
    for (int m = 0; m < 2; ++m) {
        registry_object *o = do_common(m);
        // Module 0 goes first, so its object is logged even when module 1 can't be made. The
        // result is 0 either way.
        if (!o) break;
        log_data(o);
    }
    return 0;
}

void yeb_registry_dirs(const char *root) {
    yeb.yeb_registry_dir = std::string(root) + "/yeb";
    yeb.stsys_registry_dir = std::string(root) + "/stsys";
    misc_path = yeb.yeb_registry_dir + "/misc";
}

// Picks the worst controller condition: 4 wins at once, 3 beats the starting 2, and other values
// change nothing. {1, 3, 2} gives 3, and a table of zeros gives 2. The table must hold
// YEB_SLOT_KEYS bytes.
int misc_condition_of(const std::uint8_t *table) {
    int result = 2;
    for (int i = 0; i < YEB_SLOT_KEYS; ++i) {
        if (table[i] == 4) return 4;
        if (table[i] == 3 && result == 2) result = 3;
    }
    return result;
}

int do_misc() {
    registry_object *o;
    if (misc_first) {
        misc_first = false;
        o = create_misc_object();
    } else {
        o = find_misc();
    }
    if (!o) return -1;
    // Refreshed on each pass, so the item follows yeb_poll_period even if the period changed by
    // another way than set_poll_frequency.
    put_item32(o, MISC_POLL_FREQ, yeb_poll_period());
    log_data(o);
    set_misc_condition(misc_condition_of(yeb.controller_condition_table));
    return 0;
}
