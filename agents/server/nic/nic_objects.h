// voknicd, the NIC package's agent: the network interfaces as physical
// adapter objects (nic/ifphys.<ifIndex>), logical interfaces (nic/iflogmap.N),
// the overall condition (nic/ifmapall), the common and misc objects, and the
// connectivity traps 18005 and 18006.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/agent.h"
#include "framework/registry.h"
#include "vnl/nic_ioctl.h"

#include "agents/server/nic/messages.h"
#include "platform/devio/devio.h"

constexpr int NIC_SLOTS = 15;
constexpr int NIC_LOGICAL = 10;
constexpr int NIC_MEMBERS = 16;
constexpr std::size_t NIC_LIST_TEXT = 49;

// Driver classes.
enum nic_class { NIC_PLOX = 1, NIC_PLORN = 2, NIC_EEE8 = 3, NIC_TAVXG = 4, NIC_BCME = 5, NIC_BNX2 = 6 };

struct nic_logical_state {
    std::int32_t condition, status;
    bool pair;
};

struct nic_member_previous {
    std::int32_t condition, state, status;
};

struct nic_agent_data {
    int count;
    std::string list_text;                 // netinfo's names, then "lo0 "
    std::string nic_name[NIC_SLOTS];       // empty: a free slot
    std::vector<std::string> spare_names;
    int driver_class[NIC_SLOTS];
    int failover_role[NIC_SLOTS];          // 1 primary, 0 standby, else undecided
    int partner_slot[NIC_SLOTS];
    nic_logical_state logical[NIC_LOGICAL];
    nic_member_previous previous[NIC_MEMBERS];
    int init_flag;
};

// The physical adapter object's data: the drivers' full statistics answer.
using ifphys_data = nic_stats_full;

#pragma pack(push, 1)
struct iflogmap_data {
    std::int32_t index;               // 0
    std::uint8_t if_number[16];       // 4
    char description[256];            // 20
    std::int32_t group_type;          // 276
    std::int32_t adapter_count;       // 280
    std::int32_t ok_count;            // 284
    std::uint8_t physical[16];        // 288
    std::uint8_t mac[6];              // 304
    std::int32_t switchover_mode;     // 310
    std::int32_t condition;           // 314
    std::int32_t status;              // 318
    char hw_location[256];            // 322
    std::uint32_t speed;              // 578
};
struct nic_common_data {
    std::int32_t index;
    char name[256];
    char version[6];
    char date[7];
    char purpose[256];
    char pad[3];
};
struct nic_misc_data {
    std::int32_t major, minor, condition, poll_freq;
};
struct nic_trap_data {
    std::int32_t slot;                // 0
    std::int32_t port;                // 4
    char system_id[9];                // 8
    std::int32_t status;              // 17
    char board_name[256];             // 21
    char part_number[256];            // 277
    char ip_address[32];              // 533
};
#pragma pack(pop)
static_assert(sizeof(iflogmap_data) == 582 && offsetof(iflogmap_data, status) == 318 &&
              offsetof(iflogmap_data, speed) == 578);
static_assert(sizeof(nic_common_data) == 532 && offsetof(nic_common_data, date) == 266 &&
              offsetof(nic_common_data, purpose) == 273);
static_assert(sizeof(nic_misc_data) == 16);
static_assert(sizeof(nic_trap_data) == 565 && offsetof(nic_trap_data, status) == 17 &&
              offsetof(nic_trap_data, part_number) == 277 && offsetof(nic_trap_data, ip_address) == 533);

// ---- the agent's state and shared helpers (nic_objects.cpp) ----

extern const char *nic_program;
extern nic_agent_data g_nic;

// Paths: the agent directory and a sub-path's file.
std::string nic_dir();
std::string nic_file(const std::string &name);   // nic_dir + "/" + name
// "nic/<kind>.<n>": a sub-path of the agent's objects.
std::string nic_sub(const char *kind, int n);
// An object "<nic dir>/<name>" of the agent's list, its instance from the
// name, whose items are all read-only and refuse a set.
registry_object *nic_fixed_object(const std::string &name, long data_size, const object_item *items, int count);
template <std::size_t N>
registry_object *nic_fixed_object(const std::string &name, long data_size, const object_item (&items)[N]) {
    return nic_fixed_object(name, data_size, items, static_cast<int>(N));
}

int find_nic_index(const nic_agent_data *d, const std::string &name);
registry_object *find_ifphys(const nic_agent_data *d, int slot);
registry_object *find_iflogmap(const nic_agent_data *d, int index);
int is_primary(const std::string &name);   // 1, 0, or -1 undecided
int sibling_of(const std::string &name, std::string *out);
int using_backup(const std::string &name);  // 1, 0, or -1 undecided
int reject_set(long op, registry_object *object, registry_item *item, void *value);

struct nic_board_model {
    char board_id[10];
    char model[20];
    char part_number[20];
    std::uint32_t speed;
};
extern const nic_board_model nic_board_models[46];

// ---- device access (drivers.cpp) ----

int find_nic_drivers(nic_agent_data *d, const std::string &name, ifphys_data *data);
int update_driver_counters(nic_agent_data *d, const std::string &name, ifphys_data *data, int mode,
                           std::string *driver_name);
void resource_request(const std::string &name, ifphys_data *data);
int failover_state(nic_agent_data *d, const std::string &name, ifphys_data *data);
std::string stats_device_path(const std::string &name, int role);
std::string associated_device(const std::string &name);
// The driver instance the failover tool names for the interface; the name itself when none.
std::string associated_driver_of(const std::string &name);

// ---- commands (commands.cpp) ----

// Command helpers: run an argument vector (never a shell) and take lines or fields.
std::vector<std::string> command_lines(const std::vector<std::string> &argv, bool merge_stderr = true);
bool command_ran(const std::vector<std::string> &argv, std::vector<std::string> *lines);
// awk's $n (from 1) of a line; empty when it has fewer fields.
std::string awk_field(const std::string &line, int n);
// A name usable as one component of a path: no '/', not "." or "..".
bool path_component_ok(const std::string &name);
