// voknicd's frame: the agent hooks, the command line, the SNMP client
// session, and the common and misc objects.
#include "agents/server/nic/nic_groups.h"

#include "agents/server/nic/messages.h"
#include "framework/log.h"
#include "framework/options.h"
#include "framework/package.h"
#include "framework/util.h"
#include "platform/snmp/snmp_io.h"
#include "vnl/vnl_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unistd.h>

// Drives the agent through start-up, polls and shutdown. init_agent opens the SNMP session, reads
// the options, builds the interface list and creates the misc and common objects before it runs
// get_data once with init_flag set. Later get_data calls re-read the list and refresh the
// counters, then work upwards: member adapters, their logical interface, the overall condition,
// and last the misc object. The steps share g_nic and find each other's objects in agent_objects
// by sub-path, so an object has to exist before a later step looks it up.
int g_mib_condition = 1;

namespace {

// Chooses between creating nic/misc and looking it up; do_nic_misc clears it before the creation.
bool g_misc_first_time = true;
int g_snmp_fd = -1;
// Owned here and released with free in nic_snmp_close.
char *g_community = nullptr;

constexpr agent_options kOptions = {
    .letters = "",
    .poll_limit = 0,
    .bad_poll = NIC_MSG_BAD_POLL,
    .bad_set = NIC_MSG_BAD_SET,
    .bad_trap = NIC_MSG_BAD_TRAP,
    .unknown = NIC_MSG_UNKNOWN_OPTION,
    .usage = NIC_MSG_USAGE_LINES,
    .usage_lines = std::size(NIC_MSG_USAGE_LINES),
};

std::string transmission_dir() { return std::string(vnl_package.registry_root) + "/" + "transmission"; }

// "/usr/bin/pkginfo -l voknic 2>/dev/null | grep VERSION | sed 's|.* ||'", first line.
std::string version_probe() {
    // The command's output is filtered here in place of the grep and sed, and a non-zero result
    // gives an empty version.
    std::string out;
    if (read_command_output({"/usr/bin/pkginfo", "-l", "voknic"}, &out, false) != 0) return "";
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        // Output that does not end in a newline still has its last line examined, because npos
        // takes the rest.
        std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line.find("VERSION") != std::string::npos) {
            // The sed pattern is greedy, so the text after the last blank is kept: "VERSION:  7.1"
            // gives "7.1". A line without a blank is returned whole.
            std::size_t blank = line.rfind(' ');
            return blank == std::string::npos ? line : line.substr(blank + 1);
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return "";
}

}  // namespace

void nic_reset_frame_state() { g_misc_first_time = true; }

// The misc object publishes this value, so it shows 30 as long as no positive interval is set.
int nic_poll_period() {
    int p = agent_poll_interval();
    return p > 0 ? p : 30;
}

// Call nic_snmp_close before opening again, since both the descriptor and the community pointer
// are overwritten.
int nic_snmp_open(const char *program, const char *host) {
    g_snmp_fd = initialize_io(program, host);
    if (g_snmp_fd < 0) return -1;
    g_community = find_community();
    return g_snmp_fd;
}

// Can be called twice or without an open session: free accepts null, and the descriptor is reset
// to -1.
void nic_snmp_close() {
    std::free(g_community);
    g_community = nullptr;
    if (g_snmp_fd >= 0) close_up(g_snmp_fd);
    g_snmp_fd = -1;
}

// common_init adjusts the date item by its position, index 3, so the order of the rows matters.
constexpr object_item kNicCommonItems[] = {
    {"vnlNicOsCommonModuleIndex", 4, REG_SIGNED, offsetof(nic_common_data, index)},
    {"vnlNicOsCommonModuleName", 256, REG_STRING, offsetof(nic_common_data, name)},
    {"vnlNicOsCommonModuleVersion", 6, REG_STRING, offsetof(nic_common_data, version)},
    {"vnlNicOsCommonModuleDate", 4, REG_STRING, offsetof(nic_common_data, date)},
    {"vnlNicOsCommonModulePurpose", 256, REG_STRING, offsetof(nic_common_data, purpose)},
};

registry_object *common_init(int instance) {
    char name[32];
    std::snprintf(name, sizeof name, "%s.%d", "common", instance);
    registry_object *o = make_object(&agent_objects, nullptr, nic_file(name).c_str(), 1, sizeof(nic_common_data),
                                     kNicCommonItems);
    if (!o) return nullptr;
    auto *d = data_of<nic_common_data>(o);
    registry_item *it = o->items;
    d->index = instance;
    std::snprintf(d->name, sizeof d->name, "%s", "Varnel UNIXWARE NIC Os MIB");
    std::string v = version_probe();
    // The field holds six bytes and gets no terminator when the version fills it: "7.1.2ab" is
    // stored as "7.1.2a".
    std::memcpy(d->version, v.data(), v.size() < sizeof d->version ? v.size() : sizeof d->version);
    std::memset(d->date, 0, sizeof d->date);
    // The table gives the date 4 bytes, while the structure's field has 7.
    it[3].length = 7;
    std::snprintf(d->purpose, sizeof d->purpose, "%s", "To test NIC OS Common group data collection.");
    return o;
}

int do_common() {
    registry_object *o = common_init(1);
    if (!o) return -1;
    log_data(o);
    return 0;
}

// set_poll_frequency accepts item index 3 alone, so the poll frequency must remain the fourth row.
constexpr object_item kNicMiscItems[] = {
    {"vnlNicMibRevMajor", 4, REG_SIGNED, offsetof(nic_misc_data, major)},
    {"vnlNicMibRevMinor", 4, REG_SIGNED, offsetof(nic_misc_data, minor)},
    {"vnlNicMibCondition", 4, REG_SIGNED, offsetof(nic_misc_data, condition)},
    {"vnlNicOsCommonPollFreq", 4, REG_SIGNED, offsetof(nic_misc_data, poll_freq)},
};

registry_object *nic_misc_init() {
    registry_object *o = make_object(&agent_objects, nullptr, nic_file("misc").c_str(), 0, sizeof(nic_misc_data),
                                     kNicMiscItems, 3, set_poll_frequency);
    if (!o) return nullptr;
    auto *d = data_of<nic_misc_data>(o);
    d->major = 1;
    d->minor = 12;
    d->condition = 1;
    d->poll_freq = nic_poll_period();
    g_mib_condition = 1;
    return o;
}

// Starts from 1 and lets the stored overall condition raise it: 3 gives 3, while 0 stays 1.
// Without an ifmapall file it returns 0 and leaves the misc object's condition as it was.
int misc_condition_update() {
    g_mib_condition = 1;
    std::string path = std::string(vnl_package.registry_root) + "/" + "nic" + "/ifmapall";
    registry_object *all = object_read(path.c_str());
    if (!all) return 0;
    if (all->item_count > 0) {
        // One byte is taken as signed, so 0x80 and above count as negative and cannot raise the
        // condition.
        auto overall = (signed char)*registry_item_value(&all->items[0]);
        if (overall > g_mib_condition) g_mib_condition = overall;
    }
    registry_object *misc = find_obj(&agent_objects, 0, "nic/misc");
    if (!misc) return -1;
    data_of<nic_misc_data>(misc)->condition = g_mib_condition;
    return log_data(misc);
}

int do_nic_misc() {
    registry_object *misc;
    if (g_misc_first_time) {
        g_misc_first_time = false;
        misc = nic_misc_init();
    } else {
        misc = find_obj(&agent_objects, 0, "nic/misc");
    }
    if (!misc) return -1;
    // Refreshed on every call, so an interval changed since the last poll shows up in the object.
    data_of<nic_misc_data>(misc)->poll_freq = nic_poll_period();
    misc_condition_update();
    // Logged here as well, because misc_condition_update returns early when there is no ifmapall
    // file.
    log_data(misc);
    return 0;
}

// The poll period in seconds: 2 or more. The value is compared as a signed
// number: a negative period would pass an unsigned test and then stop the
// alarm for good.
int set_poll_frequency(long op, registry_object *object, registry_item *item, void *value) {
    (void)object;
    if (!item || item->index != 3 || !value) return -1;
    std::int32_t v;
    std::memcpy(&v, value, sizeof v);
    if (v < 2) return -1;
    // Operation 1 is a check that changes nothing; operation 2 passes the same tests and then
    // stores the value.
    if (op == 1) return 0;
    if (op != 2) return -1;
    std::memcpy(registry_item_value(item), &v, sizeof v);
    set_poll_interval(v);
    // A new alarm replaces the pending one, so the new period counts from now instead of after the
    // old one runs out.
    alarm((unsigned)v);
    return 0;
}

int init_agent(int argc, char **argv) {
    if (argc > 0 && argv[0]) nic_program = path_tail(static_cast<const char *>(argv[0]), PATH_TAIL_LAST);
    if (argc < 2) {
        log_message(stderr, NIC_MSG_INSUFFICIENT, nic_program);
        agent_show_usage(kOptions, nic_program);
        return -1;
    }
    if (nic_snmp_open(nic_program, "localhost") < 0) {
        log_message(stderr, NIC_MSG_NO_SNMP, nic_program);
        return -1;
    }
    if (agent_read_options(kOptions, nic_program, argc, argv) != 0) return -1;
    // The count includes this process, so two or more means another instance is running.
    if (count_ps_lines("voknicd") > 1) {
        log_message(stderr, NIC_MSG_RUNNING, nic_program);
        return -1;
    }
    setsid();
    close(0);
    make_registry_path(nic_dir().c_str(), 1);
    make_registry_path(transmission_dir().c_str(), 1);
    if (read_nic_list() != 0) return -1;
    if (do_nic_misc() != 0 || do_common() != 0) return -1;
    nic_init(&g_nic);
    // Makes the first get_data skip re-reading the list, updating the counters and refreshing
    // misc.
    g_nic.init_flag = 1;
    if (get_data() != 0) {
        log_message(stderr, NIC_MSG_FIRST_POLL, nic_program);
        return -1;
    }
    g_nic.init_flag = 0;
    return 0;
}

int get_data() {
    // If the list cannot be read, the poll goes on with the interfaces already known.
    if (g_nic.init_flag == 0 && read_nic_list() == 0) nic_reinit(&g_nic);
    for (int l = 0; l < NIC_LOGICAL; ++l) {
        registry_object *g = find_iflogmap(&g_nic, l);
        if (!g) continue;
        auto *gd = data_of<iflogmap_data>(g);
        for (int m = 0; m < NIC_MEMBERS; ++m) {
            int p = gd->physical[m];
            // Zero marks an unused member, and the upper bound keeps p inside nic_name's 15
            // entries.
            if (p == 0 || p >= NIC_SLOTS) continue;
            registry_object *phys = find_ifphys(&g_nic, p);
            if (!phys) continue;
            auto *pd = data_of<ifphys_data>(phys);
            // Saved before the counter update can change the object, so that physical_condition
            // can compare old with new. The array is indexed by member alone and is overwritten by
            // the next logical interface.
            g_nic.previous[m] = {pd->condition, pd->state, pd->status};
            std::string driver_name;
            if (g_nic.init_flag == 0) update_driver_counters(&g_nic, g_nic.nic_name[p], pd, 1, &driver_name);
            physical_condition(&g_nic, l, g, m, phys, driver_name);
        }
        // Runs after the member loop because it combines the conditions the members have just been
        // given.
        logical_condition(&g_nic, l, g);
    }
    do_ifmapall(&g_nic);
    // Has to follow do_ifmapall, as the misc condition is read from the ifmapall file.
    if (g_nic.init_flag == 0 && do_nic_misc() != 0) return -1;
    return 0;
}

int shutdown_agent() {
    delete_obj(&agent_objects, nullptr, 0);
    // The root is tried last: it contains the other two directories and cannot be empty until they
    // are gone.
    for (const std::string &dir : {nic_dir(), transmission_dir(), std::string(vnl_package.registry_root)})
        if (dir_is_empty(dir.c_str())) remove_registry_dir(dir.c_str());
    nic_snmp_close();
    return 0;
}
