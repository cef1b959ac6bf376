// common group: the module's own identity, written once.
#include "agents/server/host/host.h"

#include "framework/registry.h"
#include "framework/util.h"

#include <cstdio>
#include <cstring>

namespace {

// The first "VERSION" line of the foundation package's long listing, its last word.
std::string foundation_version() {
    char out[4096];
    if (read_command_output("/usr/bin/pkginfo -l vokfdtn", out, sizeof out) != 0) return "";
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

int host_common() {
    registry_object *o = host_create("common.1", 1, sizeof(common_data), 5);
    if (!o) return -1;
    auto *d = data_of<common_data>(o);
    registry_item *it = o->items;
    item_init(0, &it[0], "vnlHoOsCommonModuleIndex", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->index, nullptr);
    item_init(1, &it[1], "vnlHoOsCommonModuleName", 256, REG_STRING, REG_RD, REG_ENABLED, d->name, nullptr);
    item_init(2, &it[2], "vnlHoOsCommonModuleVersion", 6, REG_STRING, REG_RD, REG_ENABLED, d->version, nullptr);
    item_init(3, &it[3], "vnlHoOsCommonModuleDate", 4, REG_STRING, REG_RD, REG_ENABLED, d->date, nullptr);
    it[3].length = 7;
    item_init(4, &it[4], "vnlHoOsCommonModulePurpose", 256, REG_STRING, REG_RD, REG_ENABLED, d->purpose, nullptr);
    d->index = 1;
    std::snprintf(d->name, sizeof d->name, "%s", "Varnel UNIXWARE Host OS MIB");
    std::string v = foundation_version();
    std::memcpy(d->version, v.data(), v.size() < sizeof d->version ? v.size() : sizeof d->version);
    std::snprintf(d->purpose, sizeof d->purpose, "%s", "To test OS Common group data collection.");
    return log_data(o) == 0 ? 0 : -1;
}
