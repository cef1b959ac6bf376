// Conditions of the physical, logical and overall objects, and the
// connectivity traps 18005 and 18006 with their trap objects.
#include "agents/server/nic/nic_objects.h"

#include "framework/log.h"
#include "framework/package.h"
#include "framework/util.h"
#include "vnl/vnl_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace {

// Turns adapter conditions into states, statuses and traps. physical_condition compares one
// adapter with its earlier condition and calls build_nic_trap when connectivity is lost or comes
// back. logical_condition combines one or two adapters and keeps the result in the agent data,
// from which do_ifmapall derives one overall value, so the logical results must be stored before
// the overall one is current. The trap builder collects its texts through read_command_line and
// nic_model_lookup.
unsigned g_trap_number = 0;   // 16 bits, both traps

constexpr const char *kCommunityFile = "/opt/varnel/nic/etc/community";
constexpr const char *kDefaultCommunity = "vestry";

}  // namespace

// The community of the system-id query: the first word of a root-owned file
// that only root may write, else "vestry".
std::string system_id_community() {
    std::string path = vnl_path(kCommunityFile);
    struct stat st;
    // The mask 022 covers the write bits of group and others. stat follows a symbolic link, so
    // owner and mode are those of the target.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
        return kDefaultCommunity;
    std::ifstream in(path);
    std::string word;
    // A word of 64 characters is still taken; one of 65, or a file with no word at all, gives the
    // default.
    if (!(in >> word) || word.size() > 64) return kDefaultCommunity;
    return word;
}

// Copies text from the first line holding the word for its kind: 1 takes what follows "inet ", 2
// reads a file and starts at "ZORV", 3 starts at "VNL". Without such a line, or when the command
// fails, out is left untouched, so the caller must set it beforehand. size must be at least 1 for
// the terminator.
void read_command_line(const std::vector<std::string> &command_or_file, int kind, char *out, std::size_t size) {
    std::vector<std::string> lines;
    if (kind == 2) {
        std::ifstream in(vnl_path(command_or_file.at(0)));
        std::string l;
        for (int n = 0; n < 4096 && std::getline(in, l); ++n) lines.push_back(l);
    } else if (!command_ran(command_or_file, &lines)) {
        return;
    }
    const char *word = kind == 1 ? "inet" : kind == 2 ? "ZORV" : "VNL";
    std::size_t limit = kind == 1 ? 15 : kind == 2 ? 42 : size - 1;
    for (const std::string &l : lines) {
        std::size_t at = l.find(word);
        if (at == std::string::npos) continue;
        std::string text;
        if (kind == 1) {
            std::size_t v = l.find("inet ");
            if (v == std::string::npos) return;
            text = l.substr(v + 5);
        } else {
            text = l.substr(at);
        }
        if (text.size() > limit) text.resize(limit);
        // The limits for kinds 1 and 2 are fixed numbers, so the buffer size has to cut once more
        // to leave room for the terminating zero.
        if (text.size() > size - 1) text.resize(size - 1);
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
        return;
    }
}

// Writes the part number of the board model named in the driver's description file. out must hold
// 256 bytes. The result 1 means that the file was opened, not that a model matched; with no match
// out keeps its contents. Later matches overwrite earlier ones, across lines as well as within the
// model table.
int nic_model_lookup(char *out, const std::string &driver_name) {
    std::ifstream in;
    if (path_component_ok(driver_name)) in.open(vnl_path("/usr/lib/netcfg/info/" + driver_name));
    if (!in.is_open()) {
        log_message(stderr, NIC_MSG_INFO_FILE, driver_name.c_str());
        return 0;
    }
    std::string line;
    for (int n = 0; n < 4096 && std::getline(in, line); ++n) {
        if (line.size() > 255) line.resize(255);
        std::size_t at = line.find("DESC");
        if (at == std::string::npos) continue;
        // The description starts 12 characters after the D of "DESC" and is at most 56 long. With
        // "DESC" at position 0 it covers positions 12 to 67; a line of 12 characters or fewer
        // gives an empty one.
        std::string desc = at + 12 < line.size() ? line.substr(at + 12, 56) : "";
        for (const nic_board_model &m : nic_board_models)
            if (desc.find(m.model) != std::string::npos) std::snprintf(out, 256, "%s", m.part_number);
    }
    return 1;
}

// Fills a temporary registry object with the adapter's slot, port and status and the texts looked
// up here, then sends it as trap id. Missing texts do not stop the trap; a failed object creation
// or send returns -1.
int build_nic_trap(registry_object *physical, const char *text, int id, const std::string &interface,
                   const std::string &driver_name) {
    char name[32];
    // The counter keeps the names of successive trap objects apart: id 18005 with counter 7 gives
    // "18005.7". After 65535 it starts again at 0.
    std::snprintf(name, sizeof name, "%d.%u", id, g_trap_number);
    g_trap_number = (g_trap_number + 1) & 0xFFFF;
    std::string path = nic_file(name);
    registry_object *o = create_obj(nullptr, next_object_key(), path.c_str(), 1, sizeof(nic_trap_data), 7);
    if (!o) {
        log_message(stderr, NIC_MSG_TRAP_OBJECT, path.c_str());
        return -1;
    }
    auto *t = data_of<nic_trap_data>(o);
    registry_item *it = o->items;
    item_init(0, &it[0], "vnlNicIfPhysAdapterSlot", 4, REG_SIGNED, REG_RD, REG_ENABLED, &t->slot, nullptr);
    item_init(1, &it[1], "vnlNicIfPhysAdapterPort", 4, REG_SIGNED, REG_RD, REG_ENABLED, &t->port, nullptr);
    item_init(2, &it[2], "vnlSiServerSystemId", 9, REG_STRING, REG_RD, REG_ENABLED, t->system_id, nullptr);
    item_init(3, &it[3], "vnlNicIfPhysAdapterStatus", 4, REG_SIGNED, REG_RD, REG_ENABLED, &t->status, nullptr);
    item_init(4, &it[4], "vnlSePciSlotBoardName", 256, REG_STRING, REG_RD, REG_ENABLED, t->board_name, nullptr);
    item_init(5, &it[5], "vnlNicIfPhysAdapterPartNumber", 256, REG_STRING, REG_RD, REG_ENABLED, t->part_number,
              nullptr);
    item_init(6, &it[6], "ipAdEntAddr", 32, REG_RAW, REG_RD, REG_ENABLED, t->ip_address, nullptr);
    const auto *p = data_of<ifphys_data>(physical);
    // The description files are named by driver instance: the name whose
    // driver answered leads to its driver through the failover tool.
    std::string driver = associated_driver_of(driver_name);
    t->slot = p->slot;
    t->port = p->port;
    t->status = p->status;
    nic_model_lookup(t->part_number, driver);
    // getone 127.0.0.1 COMMUNITY OID: one argument each; the community is never logged.
    read_command_line({"/usr/bin/getone", "127.0.0.1", system_id_community(), "1.3.6.1.4.1.48391.2.2.4.17.0"}, 3,
                      t->system_id, sizeof t->system_id);
    if (path_component_ok(driver))
        read_command_line({"/usr/lib/netcfg/info/" + driver}, 2, t->board_name, sizeof t->board_name);
    std::string ip_name = interface;
    // For a standby, the address is looked up on its sibling, whose name is the third word of the
    // first answer line. If the command fails or prints nothing, the interface's own name is used.
    if (is_primary(interface) == 0) {
        std::vector<std::string> lines;
        if (!command_ran({"/etc/nd", "info", "sibling_interface", interface}, &lines)) {
            log_message(stderr, "%s", NIC_MSG_SIBLING);
        } else if (!lines.empty()) {
            std::string first = lines.front();
            if (first.size() > 69) first.resize(69);
            ip_name = awk_field(first, 3);
        }
    }
    char ip[17] = "";
    read_command_line({"/usr/sbin/ifconfig", ip_name}, 1, ip, sizeof ip);
    std::memcpy(t->ip_address, ip, std::strlen(ip) < 16 ? std::strlen(ip) : 16);
    it[6].length = (std::uint16_t)std::strlen(t->ip_address);
    log_data(o);
    static const long items[7] = {0, 1, 2, 3, 4, 5, 6};
    if (send_trap(o, items, 7, text, id) < 0) return -1;
    std::free(o);
    return 0;
}

// Derives state and status from the condition already in the physical record, and sends a trap on
// a change: previous 4 to current 2 is 18005, previous 2 to current 3 or 4 is 18006. The previous
// value is read here but not updated, so the caller has to do that, or the same trap repeats.
// member must be a valid index into previous.
int physical_condition(nic_agent_data *d, int, registry_object *logical, int member, registry_object *physical,
                       const std::string &driver_name) {
    auto *p = data_of<ifphys_data>(physical);
    const auto *g = data_of<iflogmap_data>(logical);
    const std::int32_t c0 = d->previous[member].condition;
    char text[128];
    const int slot = p->index;
    // The index can be -1 here, since update_driver_counters fills the record with 0xFF bytes when
    // the driver gives no answer. The name is then empty instead of being read outside the array.
    const std::string name = slot >= 0 && slot < NIC_SLOTS ? d->nic_name[slot] : "";
    switch (p->condition) {
    case 1:
        p->state = 1;
        p->status = 1;
        break;
    case 2:
        if (c0 == 4) {
            std::snprintf(text, sizeof text, NIC_MSG_TRAP_RESTORED, p->slot, p->port);
            build_nic_trap(physical, text, 18005, name, driver_name);
        }
        p->state = p->role == 2 ? 2 : 3;
        p->status = 2;
        break;
    case 3:
    case 4:
        p->state = 4;
        // A lone adapter that fails gets status 4. In a team it gets 3, but a 4 already present is
        // kept.
        if (g->adapter_count == 1) p->status = 4;
        else if (p->status != 4) p->status = 3;
        if (c0 == 2) {
            std::snprintf(text, sizeof text, NIC_MSG_TRAP_LOST, p->slot, p->port);
            build_nic_trap(physical, text, 18006, name, driver_name);
        }
        break;
    default:
        break;
    }
    return log_data(physical);
}

// Combines the conditions of the first adapter and, in a team, the second. If an adapter the rule
// needs has no object, nothing changes. First 2 and second 4 gives condition 3, status 4; first 4
// and second 2 gives condition 3, status 3; both 4 gives condition 4, status 5.
void logical_condition(nic_agent_data *d, int index, registry_object *logical) {
    auto *g = data_of<iflogmap_data>(logical);
    registry_object *first = g->physical[0] ? find_ifphys(d, g->physical[0]) : nullptr;
    if (!first) return;
    registry_object *second = nullptr;
    const bool team = g->adapter_count > 1;
    if (team) {
        second = g->physical[1] ? find_ifphys(d, g->physical[1]) : nullptr;
        if (!second) return;
    }
    const std::int32_t c1 = data_of<ifphys_data>(first)->condition;
    const std::int32_t c2 = team ? data_of<ifphys_data>(second)->condition : 0;
    std::int32_t cond, status;
    switch (c1) {
    case 1: cond = 1, status = 1; break;
    case 2:
        if (team && (c2 == 3 || c2 == 4)) cond = 3, status = 4;
        else cond = 2, status = 2;
        break;
    case 3:
    case 4:
        if (!team) cond = 4, status = 3;
        else if (c2 == 2) cond = 3, status = 3;
        else if (c2 == 3 || c2 == 4) cond = 4, status = 5;
        else cond = 4, status = 3;
        break;
    default: cond = 2, status = 2; break;
    }
    if (index >= 0 && index < NIC_LOGICAL) {
        d->logical[index].condition = cond;
        d->logical[index].status = status;
        // The flag is set but not cleared here; init_agent_data resets it. do_ifmapall needs it
        // because status 3 means different things for single adapters and teams.
        if (team) d->logical[index].pair = true;
    }
    g->condition = cond;
    g->status = status;
    log_data(logical);
}

constexpr object_item kIfmapallItems[] = {{"vnlNicIfLogMapOverallCondition", 4, REG_SIGNED}};

int do_ifmapall(nic_agent_data *d) {
    registry_object *o = find_obj(&agent_objects, 0, "nic/ifmapall");
    if (!o) {
        o = nic_fixed_object("ifmapall", 4, kIfmapallItems);
        if (!o) {
            log_message(stderr, NIC_MSG_IFMAPALL_OBJECT, nic_program, "nic/ifmapall");
            return -1;
        }
    }
    std::int32_t overall = 2;
    for (int l = 0; l < NIC_LOGICAL; ++l) {
        const nic_logical_state &s = d->logical[l];
        // A single interface with status 3 or a team with status 5 settles the overall value at 4
        // and ends the search. A team with status 3 or 4 gives 3, and the search goes on because a
        // later interface may still raise it to 4.
        if (!s.pair && s.status == 3) {
            overall = 4;
            break;
        }
        if (s.pair && (s.status == 3 || s.status == 4)) overall = 3;
        if (s.status == 5) {
            overall = 4;
            break;
        }
    }
    std::memcpy(o->data, &overall, 4);
    return log_data(o);
}
