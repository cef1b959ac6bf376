// vokyebd's frame: the agent hooks, the command line, the start-up facts,
// the misc and OS common module objects, and the end.
#include "agents/storage/yeb/yeb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unistd.h>

#include "agents/storage/common/package_version.h"
#include "agents/storage/yeb/messages.h"
#include "framework/agent.h"
#include "framework/list.h"
#include "framework/log.h"
#include "framework/options.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "vnl/vnl_path.h"

const char *yeb_program = "vokyebd";

namespace {

constexpr const char *kRoot = "/var/spool/varnel/storage/registry";

constexpr agent_options kOptions = {
    .letters = "",
    .poll_limit = 0,
    .bad_poll = YEB_MSG_BAD_POLL,
    .bad_set = YEB_MSG_BAD_SET,
    .bad_trap = YEB_MSG_BAD_TRAP,
    .unknown = YEB_MSG_UNKNOWN_OPTION,
    .usage = YEB_MSG_USAGE_LINES,
    .usage_lines = std::size(YEB_MSG_USAGE_LINES),
};

bool misc_first = true;
std::string misc_path;

int poll_period() {
    int p = agent_poll_interval();
    return p > 0 ? p : 30;
}

void read_os_release() {
    std::string out;
    if (read_command_output({"uname", "-X"}, &out, true) != 0) return;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.size() > 255) line.resize(255);
        if (line.compare(0, 10, "Release = ") == 0) yeb.os_release = line.substr(10);
        if (end == std::string::npos) break;
        at = end + 1;
    }
}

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

registry_object *create_misc_object() {
    registry_object *o = make_object(&agent_objects, nullptr, misc_path.c_str(), 1, 32, kMiscItems, MISC_POLL_FREQ,
                                     set_poll_frequency);
    if (!o) return nullptr;
    make_item_writable(o, MISC_COLLECTION_RESET, set_poll_frequency);
    const std::int32_t values[] = {1, 35, 2, poll_period(), 3, 1, 27, 2};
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

int write_common_objects() {
    for (int m = 0; m < 2; ++m) {
        registry_object *o = do_common(m);
        if (!o) break;
        log_data(o);
    }
    return 0;
}

}  // namespace

void yeb_registry_dirs(const char *root) {
    yeb.yeb_registry_dir = std::string(root) + "/yeb";
    yeb.stsys_registry_dir = std::string(root) + "/stsys";
    misc_path = yeb.yeb_registry_dir + "/misc";
}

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
    put_item32(o, MISC_POLL_FREQ, poll_period());
    log_data(o);
    set_misc_condition(misc_condition_of(yeb.controller_condition_table));
    return 0;
}

int set_poll_frequency(long operation, registry_object *object, registry_item *item, void *value) {
    if (!item || item->index != MISC_POLL_FREQ) return -1;
    std::int32_t v;
    std::memcpy(&v, value, 4);
    // Compared signed: a negative period is refused as well as 0.
    if (v < 1) return -1;
    if (operation == 1) return 0;
    put_item32(object, MISC_POLL_FREQ, v);
    set_poll_interval(v);
    alarm((unsigned)v);
    return 0;
}

int init_agent(int argc, char **argv) {
    if (argc > 0 && argv[0]) yeb_program = path_tail(static_cast<const char *>(argv[0]), PATH_TAIL_LAST);
    if (check_package_version("yeb", "7", "74", 0) == 0) return -1;
    if (argc < 2) {
        log_message(stderr, YEB_MSG_INSUFFICIENT, yeb_program);
        return -1;
    }
    if (agent_read_options(kOptions, yeb_program, argc, argv) != 0) return -1;
    if (count_ps_lines("vokyebd") > 1) {
        log_message(stderr, YEB_MSG_RUNNING, yeb_program);
        return -1;
    }
    yeb_registry_dirs(kRoot);
    if (make_registry_path(yeb.yeb_registry_dir.c_str(), 1) != 0) return -1;
    if (make_registry_path(yeb.stsys_registry_dir.c_str(), 1) != 0) return -1;
    std::string ignored;
    read_command_output({"./create_yeb"}, &ignored, true, 80);
    read_os_release();
    if (do_yeb() != 0 || do_misc() != 0 || write_common_objects() != 0) return -1;
    return 0;
}

int get_data() {
    alarm(0);
    if (do_yeb() != 0) {
        std::printf("%s: do_yeb() failed\n", yeb_program);
        return -1;
    }
    if (do_misc() != 0) {
        std::printf("%s: do_misc() failed\n", yeb_program);
        return -1;
    }
    alarm((unsigned)poll_period());
    return 0;
}

int shutdown_agent() {
    if (yeb.yeb_registry_dir.empty()) return 0;
    remove_registry_dir(yeb.yeb_registry_dir.c_str());
    // Taken off the list head first; the objects are not freed.
    while (void *p = list_pop(&agent_objects, LIST_HEAD)) {
        registry_object *o = static_cast<registry_object *>(p);
        if (wildcard_match(o->subpath, "*stsys*") == 0) unlink(vnl_path(o->path).c_str());
    }
    if (dir_is_empty(yeb.stsys_registry_dir.c_str())) remove_registry_dir(yeb.stsys_registry_dir.c_str());
    return 0;
}
