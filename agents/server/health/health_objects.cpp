// The agent's state and what the groups share: the descriptors and driver
// variables, the paths, the device requests, the overall condition, the ROM
// and trap seams.
#include "agents/server/health/health_objects.h"

#include "framework/package.h"
#include "framework/romvar.h"
#include "platform/devio/devio.h"

#include <cerrno>
#include <cstring>

// Groups hand a condition to report_condition, which decides whether it is passed on;
// set_group_condition then stores it in health.slots and folds the slots into the value of the
// health object. The two device helpers zero the caller's buffer before they look at the
// descriptor, so a closed device leaves zeros there and not the bytes of an earlier request.
const char *health_program = "vokhealthd";
health_state health;
health_rom_access health_rom = {rom_read_variable, rom_write_variable};
int (*health_send_trap)(registry_object *, const long *, int, const char *, int) = send_trap;
bool health_module_table = false;

bool health_status_bit() { return (health.status_word & 1) != 0; }

std::string health_dir() { return std::string(vnl_package.registry_root) + "/health"; }

std::string health_path(const char *name) { return health_dir() + "/" + name; }

registry_object *health_find(const char *name) {
    std::string sub = std::string("health/") + name;
    return find_obj(&agent_objects, 0, sub.c_str());
}

int dt_request(int type, int index, void *buffer, unsigned size) {
    std::memset(buffer, 0, size);
    if (health.hwtbl < 0) return -1;
    DT_IOCTL req{};
    req.DtHdr.size = size;
    req.DtHdr.DT_Type = static_cast<std::uint16_t>(type);
    req.DtHdr.Index = static_cast<std::uint8_t>(index);
    req.pData = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer));
    return devio_ioctl(health.hwtbl, DT_IOCTL_CMD, &req) == 0 ? 0 : -1;
}

int sysst_ioctl(int cmd, void *buffer, unsigned size) {
    std::memset(buffer, 0, size);
    if (health.sysst < 0) {
        errno = EBADF;   // as the ioctl on the unopened descriptor would
        return -1;
    }
    return devio_ioctl(health.sysst, cmd, buffer);
}

// The slot is stored before the object is looked up, so a condition that comes in without the
// object still counts at the next call. 4 ends the search, 3 beats 2, and 2 lifts nothing but the
// starting 1: slots 2, 3, 2 give 3.
int set_group_condition(int condition, int slot) {
    if (slot >= 0 && slot < SLOT_COUNT) health.slots[slot] = condition;
    registry_object *o = health_find("health");
    if (!o) return -1;
    int result = 1;
    for (int s = 0; s < SLOT_COUNT; ++s) {
        int v = health.slots[s];
        if (v == 2) {
            if (result == 1) result = 2;
        } else if (v == 3) {
            result = 3;
        } else if (v == 4) {
            result = 4;
            break;
        }
    }
    *data_of<std::int32_t>(o) = result;
    log_data(o);
    return 0;
}

// *last_reported is -1 while the next 2 is still to be passed on. Starting from -1, the conditions
// 2, 2, 3, 2 reach set_group_condition as 2, 3, 2.
void report_condition(int condition, int slot, int *last_reported) {
    if (condition == 2) {
        if (*last_reported == -1) {
            set_group_condition(condition, slot);
            *last_reported = 0;
        }
        return;
    }
    set_group_condition(condition, slot);
    *last_reported = -1;
}
