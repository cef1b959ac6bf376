// common group: the module's own identity, written once.
#include "agents/server/host/host_objects.h"

#include "framework/registry.h"
#include "framework/util.h"

#include <cstdio>
#include <cstring>

namespace {

// The first "VERSION" line of the foundation package's long listing, its last word.
std::string foundation_version() {
    char out[4096];
    if (read_command_output("/usr/bin/pkginfo -l vokfdtn", out, sizeof out) != 0) return "";
    // The buffer is cut up in place: each newline becomes a terminator, so the searches below stay
    // within one line. A last line without a newline is still examined before the loop ends.
    for (char *line = out; *line;) {
        char *end = std::strchr(line, '\n');
        if (end) *end = '\0';
        if (std::strstr(line, "VERSION")) {
            const char *blank = std::strrchr(line, ' ');
            return blank ? blank + 1 : line;
        }
        if (!end) break;
        line = end + 1;
    }
    return "";
}

}  // namespace

constexpr object_item kCommonItems[] = {
    {"vnlHoOsCommonModuleIndex", 4, REG_SIGNED, offsetof(common_data, index)},
    {"vnlHoOsCommonModuleName", 256, REG_STRING, offsetof(common_data, name)},
    {"vnlHoOsCommonModuleVersion", 6, REG_STRING, offsetof(common_data, version)},
    {"vnlHoOsCommonModuleDate", 4, REG_STRING, offsetof(common_data, date)},
    {"vnlHoOsCommonModulePurpose", 256, REG_STRING, offsetof(common_data, purpose)},
};

int host_common() {
    registry_object *o = make_object(&agent_objects, nullptr, host_path("common.1").c_str(), 1, sizeof(common_data),
                                     kCommonItems);
    if (!o) return -1;
    auto *d = data_of<common_data>(o);
    // The table gives the date item 4 bytes while the field holds 7, so the length is raised in
    // the object. The index 3 ties this line to the order of kCommonItems.
    o->items[3].length = 7;
    d->index = 1;
    std::snprintf(d->name, sizeof d->name, "%s", "Varnel UNIXWARE Host OS MIB");
    std::string v = foundation_version();
    // The field has no room for a terminator after six characters, so readers must go by the item
    // length. "7.1.4" copies 5 bytes, a longer text is cut to 6, and an empty version copies
    // nothing.
    std::memcpy(d->version, v.data(), v.size() < sizeof d->version ? v.size() : sizeof d->version);
    std::snprintf(d->purpose, sizeof d->purpose, "%s", "To test OS Common group data collection.");
    return log_data(o) == 0 ? 0 : -1;
}
