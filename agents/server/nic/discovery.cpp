// Discovery: the interface list, slots by MIB-II ifIndex, failover teams,
// and the physical and logical interface objects.
#include "agents/server/nic/nic_objects.h"

#include "framework/log.h"
#include "framework/util.h"
#include "vnl/vnl_path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace {

// Finds the network interfaces and builds their registry objects. build_nic_list gives each name a
// slot, setup_tables walks the slots and creates physical and logical objects, and standbys are
// joined to the logical object of their primary. Partner slots and port numbers follow, since they
// need the finished names and records. nic_init runs these steps in order on one nic_agent_data,
// whose init_flag marks the build; nic_reinit removes the old objects first. This time stamp lets
// read_nic_list notice a changed driver file.
time_t g_netdrivers_mtime = 0;

}  // namespace

void init_agent_data(nic_agent_data *d) {
    d->count = 0;
    d->list_text.clear();
    d->spare_names.clear();
    for (int i = 0; i < NIC_SLOTS; ++i) {
        d->nic_name[i].clear();
        d->driver_class[i] = -1;
        d->failover_role[i] = -1;
        d->partner_slot[i] = -1;
    }
    // Condition and status start at 2, the value do_ifmapall also starts from, so an interface not
    // yet judged does not worsen the overall result. pair starts false until logical_condition
    // sees a team.
    for (auto &l : d->logical) l = {2, 2, false};
    // Starting the previous condition at 2 means that an adapter first seen with condition 3 or 4
    // already sends the lost trap.
    for (auto &m : d->previous) m = {2, 2, 2};
}

// Returns -1 when the file's time stamp equals the one remembered, and 0 when it differs or the
// file cannot be examined. The stamp is stored on a change, so a second call straight after
// returns -1.
int read_nic_list() {
    struct stat st;
    std::string path = vnl_path("/etc/confnet.d/netdrivers");
    if (stat(path.c_str(), &st) != 0) return 0;
    if (st.st_mtime == g_netdrivers_mtime) return -1;
    g_netdrivers_mtime = st.st_mtime;
    return 0;
}

// Finds the MIB-II ifIndex of an interface by comparing its name with the ifDescr texts read over
// SNMP. The first underscore is dropped before comparing, so "net_0" is looked up as "net0".
// Returns -1 when nothing matches or the interface query fails.
int get_if_index(const std::string &name) {
    std::string copy = name;
    std::size_t u = copy.find('_');
    if (u != std::string::npos) copy.erase(u, 1);

    int fd = devio_open("/dev/ip", O_RDONLY);
    if (fd < 0) {
        std::perror("open failed");
        return -1;
    }
    std::vector<char> buf;
    // The size doubles from 512 until the answer is shorter than the room offered, because a
    // completely filled buffer may mean a cut list. Above 1 MiB it gives up.
    for (int len = 512;; len *= 2) {
        if (len > (1 << 20)) {
            std::perror("VM : Not enough memory");
            devio_close(fd);
            return -1;
        }
        buf.assign((std::size_t)len, 0);
        ifconf ifc{};
        ifc.ifc_len = len;
        ifc.ifc_buf = buf.data();
        if (devio_ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
            std::perror("ioctl SIOCGIFCONF");
            devio_close(fd);
            return -1;
        }
        if (ifc.ifc_len < len) break;
    }
    devio_close(fd);

    int index[NIC_SLOTS];
    // Descriptions are kept to 11 characters and a terminator, so a longer interface name cannot
    // match.
    char descr[NIC_SLOTS][12];
    for (int i = 0; i < NIC_SLOTS; ++i) {
        char oid[64], text[64];
        index[i] = -1;
        descr[i][0] = '\0';
        // The two columns of the MIB-II interface table are ifIndex, ending in 1, and ifDescr,
        // ending in 2. A row that does not answer keeps -1 and an empty description, and the
        // search below passes over empty descriptions.
        std::snprintf(oid, sizeof oid, "1.3.6.1.2.1.2.2.1.1.%d", i);
        if (snmp_getone_text(oid, text, sizeof text) == 0) index[i] = std::atoi(text);
        std::snprintf(oid, sizeof oid, "1.3.6.1.2.1.2.2.1.2.%d", i);
        if (snmp_getone_text(oid, text, sizeof text) == 0) std::snprintf(descr[i], sizeof descr[i], "%s", text);
    }
    for (int i = 1; i < NIC_SLOTS; ++i)
        if (descr[i][0] && std::strncmp(descr[i], copy.c_str(), copy.size()) == 0) return index[i];
    return -1;
}

// Names whose ifIndex fits the table go straight into that slot; the others wait in spare_names
// until all direct places are known. Doing it in two passes keeps a spare from occupying a slot
// that a later name owns by its index.
void build_nic_list(nic_agent_data *d) {
    std::string out;
    read_command_output({"/usr/sbin/netinfo", "-l", "dev"}, &out, true);
    for (char &c : out)
        if (c == '\n') c = ' ';
    if (out.size() > NIC_LIST_TEXT) out.resize(NIC_LIST_TEXT);
    // The loop takes a name up to the next blank and stops when there is none, so the blank after
    // lo0 is what gets the loopback into the list.
    d->list_text = out + "lo0 ";
    std::size_t pos = 0;
    while (pos < d->list_text.size()) {
        std::size_t end = d->list_text.find(' ', pos);
        if (end == std::string::npos) break;
        std::string name = d->list_text.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty()) continue;
        int idx = get_if_index(name);
        if (idx >= 0 && idx < NIC_SLOTS) d->nic_name[idx] = name;
        else d->spare_names.push_back(name);
        // Counts slotted and spare names alike, including lo0 and spares that find no slot below.
        d->count++;
    }
    std::size_t next = 0;
    int k = 0;
    // A spare goes into a free slot no lower than its sibling's: with the sibling in slot 3 and
    // slots 1, 2 and 4 free, it gets 4. This matters because setup_tables works upwards and
    // join_team needs the sibling's logical object to exist. While the sibling has no slot, the
    // spare waits and holds up those behind it. k starts at 0, so a first spare without a sibling
    // takes the first free slot.
    for (int j = 1; j < NIC_SLOTS && next < d->spare_names.size(); ++j) {
        if (!d->nic_name[j].empty()) continue;
        std::string sib;
        if (sibling_of(d->spare_names[next], &sib)) k = find_nic_index(d, sib);
        if (k >= 0 && k <= j) d->nic_name[j] = d->spare_names[next++];
    }
}

namespace {

// Opens the device and closes it again just to log an interface that cannot be opened. The result
// does not change any record.
void check_device_open(const nic_agent_data *d, int slot) {
    const std::string &name = d->nic_name[slot];
    int fd = path_component_ok(name) ? devio_open(("/dev/" + name).c_str(), O_RDWR) : -1;
    if (fd < 0) {
        log_message(stderr, NIC_MSG_DEVICE_OPEN, nic_program, ("/dev/" + name).c_str());
        return;
    }
    devio_close(fd);
}

// The order matters: do_ifphys addresses items 1 and 3 by position to set their lengths, so a new
// entry ahead of them would shift those. The counter entries step through one array, 4 bytes
// apart.
constexpr object_item kIfphysItems[] = {
    {"vnlNicIfPhysAdapterIndex", 4, REG_SIGNED, offsetof(ifphys_data, index)},
    {"vnlNicIfPhysAdapterIfNumber", 4, REG_RAW, offsetof(ifphys_data, if_number)},
    {"vnlNicIfPhysAdapterRole", 4, REG_SIGNED, offsetof(ifphys_data, role)},
    {"vnlNicIfPhysAdapterMACAddress", 6, REG_RAW, offsetof(ifphys_data, mac)},
    {"vnlNicIfPhysAdapterSlot", 4, REG_SIGNED, offsetof(ifphys_data, slot)},
    {"vnlNicIfPhysAdapterIoAddr", 4, REG_SIGNED, offsetof(ifphys_data, io_addr)},
    {"vnlNicIfPhysAdapterIrq", 4, REG_SIGNED, offsetof(ifphys_data, irq)},
    {"vnlNicIfPhysAdapterDma", 4, REG_SIGNED, offsetof(ifphys_data, dma)},
    {"vnlNicIfPhysAdapterMemAddr", 4, REG_SIGNED, offsetof(ifphys_data, mem_addr)},
    {"vnlNicIfPhysAdapterPort", 4, REG_SIGNED, offsetof(ifphys_data, port)},
    {"vnlNicIfPhysAdapterDuplexState", 4, REG_SIGNED, offsetof(ifphys_data, duplex)},
    {"vnlNicIfPhysAdapterCondition", 4, REG_SIGNED, offsetof(ifphys_data, condition)},
    {"vnlNicIfPhysAdapterState", 4, REG_SIGNED, offsetof(ifphys_data, state)},
    {"vnlNicIfPhysAdapterStatus", 4, REG_SIGNED, offsetof(ifphys_data, status)},
    {"vnlNicIfPhysAdapterStatsValid", 4, REG_SIGNED, offsetof(ifphys_data, stats_valid)},
    {"vnlNicIfPhysAdapterGoodTransmits", 4, REG_SIGNED, offsetof(ifphys_data, counters) + 0},
    {"vnlNicIfPhysAdapterGoodReceives", 4, REG_SIGNED, offsetof(ifphys_data, counters) + 4},
    {"vnlNicIfPhysAdapterBadTransmits", 4, REG_SIGNED, offsetof(ifphys_data, counters) + 8},
    {"vnlNicIfPhysAdapterBadReceives", 4, REG_SIGNED, offsetof(ifphys_data, counters) + 12},
    {"vnlNicIfPhysAdapterAlignmentErrors", 4, REG_SIGNED, offsetof(ifphys_data, counters) + 16},
    {"vnlNicIfPhysAdapterFCSErrors", 4, REG_SIGNED, offsetof(ifphys_data, counters) + 20},
    {"vnlNicIfPhysAdapterSingleCollisionFrames", 4, REG_SIGNED, offsetof(ifphys_data, counters) + 24},
    {"vnlNicIfPhysAdapterMultipleCollisionFrames", 4, REG_SIGNED, offsetof(ifphys_data, counters) + 28},
    {"vnlNicIfPhysAdapterDeferredTransmissions", 4, REG_SIGNED, offsetof(ifphys_data, counters) + 32},
    {"vnlNicIfPhysAdapterLateCollisions", 4, REG_SIGNED, offsetof(ifphys_data, counters) + 36},
    {"vnlNicIfPhysAdapterExcessiveCollisions", 4, REG_SIGNED, offsetof(ifphys_data, counters) + 40},
    {"vnlNicIfPhysAdapterInternalMacTransmitErrors", 4, REG_SIGNED, offsetof(ifphys_data, counters) + 44},
    {"vnlNicIfPhysAdapterCarrierSenseErrors", 4, REG_SIGNED, offsetof(ifphys_data, counters) + 48},
    {"vnlNicIfPhysAdapterFrameTooLongs", 4, REG_SIGNED, offsetof(ifphys_data, counters) + 52},
    {"vnlNicIfPhysAdapterInternalMacReceiveErrors", 4, REG_SIGNED, offsetof(ifphys_data, counters) + 56},
    {"vnlNicIfPhysAdapterHwLocation", 1, REG_STRING, offsetof(ifphys_data, hw_location)},
    {"vnlNicIfPhysAdapterPartNumber", 1, REG_STRING, offsetof(ifphys_data, part_number)},
    {"vnlNicIfPhysAdapterSpeed", 4, REG_UNSIGNED, offsetof(ifphys_data, speed)},
    {"vnlNicIfPhysAdapterInOctets", 4, REG_SIGNED, offsetof(ifphys_data, in_octets)},
    {"vnlNicIfPhysAdapterOutOctets", 4, REG_SIGNED, offsetof(ifphys_data, out_octets)},
};

// Positions are used as numbers elsewhere: new_iflogmap sets the lengths of items 1, 2 and 7, and
// join_team and handle_lo0 that of item 6, the adapter list.
constexpr object_item kIflogmapItems[] = {
    {"vnlNicIfLogMapIndex", 4, REG_SIGNED, offsetof(iflogmap_data, index)},
    {"vnlNicIfLogMapIfNumber", 4, REG_RAW, offsetof(iflogmap_data, if_number)},
    {"vnlNicIfLogMapDescription", 256, REG_STRING, offsetof(iflogmap_data, description)},
    {"vnlNicIfLogMapGroupType", 4, REG_SIGNED, offsetof(iflogmap_data, group_type)},
    {"vnlNicIfLogMapAdapterCount", 4, REG_SIGNED, offsetof(iflogmap_data, adapter_count)},
    {"vnlNicIfLogMapAdapterOKCount", 4, REG_SIGNED, offsetof(iflogmap_data, ok_count)},
    {"vnlNicIfLogMapPhysicalAdapters", 1, REG_RAW, offsetof(iflogmap_data, physical)},
    {"vnlNicIfLogMapMACAddress", 6, REG_RAW, offsetof(iflogmap_data, mac)},
    {"vnlNicIfLogMapSwitchoverMode", 4, REG_SIGNED, offsetof(iflogmap_data, switchover_mode)},
    {"vnlNicIfLogMapCondition", 4, REG_SIGNED, offsetof(iflogmap_data, condition)},
    {"vnlNicIfLogMapStatus", 4, REG_SIGNED, offsetof(iflogmap_data, status)},
    {"vnlNicIfLogMapHwLocation", 1, REG_STRING, offsetof(iflogmap_data, hw_location)},
    {"vnlNicIfLogMapSpeed", 4, REG_UNSIGNED, offsetof(iflogmap_data, speed)},
};

registry_object *new_iflogmap(int slot) {
    // Cuts the first four characters, the length of "nic/". nic_fixed_object is given names
    // without that prefix, as do_ifmapall shows by creating "ifmapall" and looking up
    // "nic/ifmapall".
    registry_object *o = nic_fixed_object(nic_sub("iflogmap", slot).substr(4), sizeof(iflogmap_data), kIflogmapItems);
    if (!o) return nullptr;
    auto *d = data_of<iflogmap_data>(o);
    registry_item *it = o->items;
    it[1].length = 4;
    it[2].length = 256;
    it[7].length = 6;
    d->index = slot;
    d->if_number[0] = (std::uint8_t)slot;
    return o;
}

}  // namespace

// Creates the physical record with defaults, then lets the driver sources fill it. role 3 marks a
// standby; other values are stored as 2. d->nic_name[slot] must be set, since both lookups go by
// name.
int do_ifphys(nic_agent_data *d, int slot, int role) {
    registry_object *o = nic_fixed_object(nic_sub("ifphys", slot).substr(4), sizeof(ifphys_data), kIfphysItems);
    if (!o) {
        log_message(stderr, NIC_MSG_IFPHYS_OBJECT, nic_program, nic_sub("ifphys", slot).c_str());
        return -1;
    }
    o->items[1].length = 4;
    o->items[3].length = 6;
    auto *p = data_of<ifphys_data>(o);
    std::memset(p, 0, sizeof *p);
    p->index = slot;
    std::int32_t s = slot;
    std::memcpy(p->if_number, &s, 4);
    p->role = role == 3 ? 3 : 2;
    // Here -1 means not known yet. Later steps test for it and fill in just what is missing, so
    // these defaults have to be in place before find_nic_drivers runs.
    p->slot = -1;
    p->io_addr = -1;
    p->mem_addr = -1;
    p->port = 1;
    p->duplex = 1;
    p->condition = 1;
    p->state = role == 3 ? 3 : 1;
    p->status = 1;
    p->stats_valid = 2;
    find_nic_drivers(d, d->nic_name[slot], p);
    // The driver is asked directly only if the map and statistics left the I/O address unknown. An
    // address of 0, which update_driver_counters sets for some driver classes, counts as known and
    // skips this.
    if (p->io_addr == -1) resource_request(d->nic_name[slot], p);
    if (p->io_addr == -1) log_message(stderr, "%s", NIC_MSG_SDEVICE);
    return log_data(o);
}

// Returns bits per second from the third word of the first line containing "speed". 0 means that
// the command failed or the value was not recognised, and callers store it. 0xFFFFFFFF means no
// such line, and callers then keep the speed they have.
std::uint32_t logical_speed(const std::string &name) {
    std::vector<std::string> lines;
    if (!path_component_ok(name) || !command_ran({"/usr/sbin/ndstat", "-l", "/dev/" + name}, &lines)) return 0;
    for (const std::string &l : lines) {
        if (l.find("speed") == std::string::npos) continue;
        std::string v = awk_field(l, 3);
        // The longest prefix has to be tested first: "1000" also starts with "100" and "10", so
        // the reverse order would report it as 10 Mbit/s.
        if (v.rfind("1000", 0) == 0) return 1000000000u;
        if (v.rfind("100", 0) == 0) return 100000000u;
        if (v.rfind("10", 0) == 0) return 10000000u;
        return 0;
    }
    return 0xFFFFFFFFu;   // no line: the speed stays
}

int do_iflogmap(nic_agent_data *d, int slot) {
    // An existing object is left as it is, so calling this again does not undo a team built by
    // join_team.
    if (find_iflogmap(d, slot)) return 0;
    registry_object *o = new_iflogmap(slot);
    if (!o) {
        log_message(stderr, NIC_MSG_IFLOGMAP_OBJECT, nic_program, nic_sub("iflogmap", slot).c_str());
        return -1;
    }
    auto *g = data_of<iflogmap_data>(o);
    g->group_type = 2;
    g->adapter_count = 1;
    g->ok_count = 1;
    g->physical[0] = (std::uint8_t)slot;
    g->switchover_mode = 2;
    g->status = 2;
    std::uint32_t sp = logical_speed(d->nic_name[slot]);
    if (sp != 0xFFFFFFFFu) g->speed = sp;
    log_data(o);
    return 0;
}

// Makes the physical adapter the first member of the logical interface and copies its MAC address.
// Both objects must exist already, which is why setup_tables calls this after do_ifphys and
// do_iflogmap. Returns 0 if one is missing, 1 when linked.
int link_adapter(nic_agent_data *d, int slot, int index) {
    registry_object *g = find_iflogmap(d, index), *p = find_ifphys(d, slot);
    if (!g || !p) return 0;
    auto *gd = data_of<iflogmap_data>(g);
    gd->physical[0] = (std::uint8_t)slot;
    std::memcpy(gd->mac, data_of<ifphys_data>(p)->mac, 6);
    log_data(g);
    return 1;
}

// Adds the standby to the primary's logical object and turns it into a failover group. Returns 0
// and changes nothing if either name has no slot, the primary has no logical object yet, or the
// member list is full.
int join_team(nic_agent_data *d, const std::string &standby, const std::string &primary) {
    int k = find_nic_index(d, primary), s = find_nic_index(d, standby);
    if (k < 0 || s < 0) return 0;
    registry_object *g = find_iflogmap(d, k);
    if (!g) return 0;
    auto *gd = data_of<iflogmap_data>(g);
    // A zero byte marks a free place in the member list. With slot 3 as first member, m stops at 1
    // and the standby becomes the second member.
    int m = 0;
    while (m < NIC_MEMBERS && gd->physical[m]) ++m;
    if (m == NIC_MEMBERS) return 0;
    gd->physical[m] = (std::uint8_t)s;
    std::snprintf(gd->description, sizeof gd->description, "%s", "FailOver");
    gd->group_type = 4;
    gd->adapter_count++;
    gd->ok_count++;
    gd->switchover_mode = 4;
    gd->status = 2;
    std::uint32_t sp = logical_speed(primary);
    if (sp != 0xFFFFFFFFu) gd->speed = sp;
    // The adapter list holds one byte per member, so its item length has to follow the count: 2
    // after the first standby joins.
    g->items[6].length = (std::uint16_t)gd->adapter_count;
    log_data(g);
    return 1;
}

void handle_lo0(nic_agent_data *d, int slot) {
    if (find_iflogmap(d, slot)) return;
    registry_object *o = new_iflogmap(slot);
    if (!o) return;
    auto *g = data_of<iflogmap_data>(o);
    std::snprintf(g->description, sizeof g->description, "%s", "LoopBack");
    g->group_type = 1;
    g->switchover_mode = 2;
    g->condition = 1;
    g->status = 1;
    // The loopback has no physical adapter, so its adapter list is published with length 0.
    o->items[6].length = 0;
    log_data(o);
}

// Works only while init_flag is 1. A primary gets a physical and a logical object; a standby gets
// a physical one and joins its sibling's logical object. A standby without a known sibling gets no
// object, and neither does a name for which is_primary returns something other than 0 or 1.
void setup_tables(nic_agent_data *d) {
    if (d->init_flag != 1) return;
    for (int slot = 0; slot < NIC_SLOTS; ++slot) {
        const std::string name = d->nic_name[slot];
        if (name.empty()) continue;
        if (name == "lo0") {
            handle_lo0(d, slot);
            continue;
        }
        d->failover_role[slot] = is_primary(name);
        if (d->failover_role[slot] == 1) {
            do_ifphys(d, slot, 2);
            do_iflogmap(d, slot);
            link_adapter(d, slot, slot);
            check_device_open(d, slot);
        } else if (d->failover_role[slot] == 0) {
            std::string sib;
            if (sibling_of(name, &sib)) {
                do_ifphys(d, slot, 3);
                join_team(d, name, sib);
            }
        }
    }
}

// Looks up siblings once all names have their slots. During setup_tables the partners are still
// -1, so failover_state then returns early with condition 2.
void setup_failover_partners(nic_agent_data *d) {
    for (int slot = 0; slot < NIC_SLOTS; ++slot) {
        d->partner_slot[slot] = -1;
        std::string sib;
        if (!d->nic_name[slot].empty() && d->nic_name[slot] != "lo0" && sibling_of(d->nic_name[slot], &sib))
            d->partner_slot[slot] = find_nic_index(d, sib);
    }
}

// Adapters sharing a slot number are taken as ports of one board, and the lower I/O address
// becomes port 1. With addresses 0x2000 and 0x2400 in slot 5 they get ports 1 and 2. At most ten
// physical records take part.
void assign_ports(nic_agent_data *d) {
    struct row {
        registry_object *o;
        std::int32_t slot, port, io;
    };
    std::vector<row> rows;
    for (int slot = 0; slot < NIC_SLOTS && rows.size() < 10; ++slot)
        if (registry_object *o = find_ifphys(d, slot)) {
            auto *p = data_of<ifphys_data>(o);
            rows.push_back({o, p->slot, p->port, p->io_addr});
        }
    for (std::size_t a = 0; a < rows.size(); ++a)
        for (std::size_t b = a + 1; b < rows.size(); ++b) {
            // An unknown slot or an I/O address of 0 gives no basis for an order, so such a pair
            // keeps the ports it has.
            if (rows[a].slot == -1 || rows[a].slot != rows[b].slot || rows[a].io == 0 || rows[b].io == 0) continue;
            // Compared unsigned, because an address such as 0xF0000000 is negative in the signed
            // field and would otherwise sort before 0x1000.
            bool a_first = (std::uint32_t)rows[a].io <= (std::uint32_t)rows[b].io;
            rows[a].port = a_first ? 1 : 2;
            rows[b].port = a_first ? 2 : 1;
        }
    for (row &r : rows) {
        data_of<ifphys_data>(r.o)->port = r.port;
        log_data(r.o);
    }
}

int nic_init(nic_agent_data *d) {
    // The flag must be 1 before setup_tables, which does nothing otherwise, and is cleared at the
    // end so that later counter updates judge standbys by their real state.
    d->init_flag = 1;
    init_agent_data(d);
    build_nic_list(d);
    setup_tables(d);
    setup_failover_partners(d);
    assign_ports(d);
    d->init_flag = 0;
    return 0;
}

// Old objects are deleted before the slot table is rebuilt. If a logical object survived,
// do_iflogmap would keep it and join_team would append to its old member list.
int nic_reinit(nic_agent_data *d) {
    for (int i = 0; i < NIC_LOGICAL; ++i)
        if (registry_object *o = find_iflogmap(d, i)) delete_obj(&agent_objects, o, 0);
    for (int i = 0; i < NIC_SLOTS; ++i)
        if (registry_object *o = find_ifphys(d, i)) delete_obj(&agent_objects, o, 0);
    return nic_init(d);
}
