// Driver discovery and statistics: the driver class from the DLPI driver
// map, plorn resources from resmgr, the drivers' STREAMS answers, ndstat's
// octets and the failover state.
#include "agents/server/nic/nic_objects.h"

#include "agents/server/nic/messages.h"
#include "framework/log.h"
#include "platform/devio/devio.h"
#include "platform/streams/streams.h"
#include "vnl/vnl_path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>

namespace {

// "/etc/nd info KEY NAME | awk '{ print $3 }'": the last line read, empty when none.
bool nd_last(const char *key, const std::string &name, std::string *value) {
    std::vector<std::string> lines;
    // False means that the command failed. A command that ran but printed nothing gives true with
    // an empty value, a difference update_driver_counters uses when deciding whether to log.
    if (!command_ran({"/etc/nd", "info", key, name}, &lines)) return false;
    *value = lines.empty() ? "" : awk_field(lines.back(), 3);
    return true;
}

// "ndstat /dev/NAME | grep WORD | awk '/WORD/ {print $6}'": the last line, or false.
bool ndstat_octets(const std::string &name, const char *word, std::int32_t *out) {
    std::vector<std::string> lines;
    if (!path_component_ok(name) || !command_ran({"/usr/sbin/ndstat", "/dev/" + name}, &lines)) return false;
    bool any = false;
    std::string last;
    // The word may stand anywhere in the line, and the last matching line decides. If that line
    // has fewer than six words, the result is 0, not a failure.
    for (const std::string &l : lines)
        if (l.find(word) != std::string::npos) last = awk_field(l, 6), any = true;
    if (!any) return false;
    if (last.size() > 78) last.resize(78);
    *out = std::atoi(last.c_str());
    return true;
}

// Sends one STREAMS I_STR request. buf carries the request and receives the answer, so its old
// contents may be overwritten. A timeout of 0 selects the system's default.
bool i_str(int fd, int cmd, int timeout, void *buf, int len) {
    strioctl s{cmd, timeout, len, static_cast<char *>(buf)};
    return devio_ioctl(fd, I_STR, &s) >= 0;
}

// i counts from 0, unlike awk_field: i = 6 is the seventh word. A missing word and a lone "-" both
// give the caller's substitute value.
long word_number(const std::vector<std::string> &w, std::size_t i, int base, long dash) {
    if (i >= w.size()) return dash;
    if (w[i] == "-") return dash;
    return std::strtol(w[i].c_str(), nullptr, base);
}

}  // namespace

// Builds the management device name by putting "mgmt" before the last character of the driver
// name, which is taken as the unit: "tavxg0" becomes "tavxgmgmt0". Returns an empty string if no
// driver is known.
std::string associated_device(const std::string &name) {
    std::string drv;
    if (!nd_last("associated_driver", name, &drv)) {
        log_message(stderr, "%s", NIC_MSG_NO_MDI);
        return "";
    }
    if (drv.empty()) return "";
    char unit = drv.back();
    drv.pop_back();
    return drv + "mgmt" + unit;
}

std::string associated_driver_of(const std::string &name) {
    std::string drv;
    if (!nd_last("associated_driver", name, &drv) || drv.empty()) return name;
    return drv;
}

// Standbys (role 3) and the special role -1 are reached through the management device of their
// driver, and role 2 through the interface's own device. Other roles give an empty path.
std::string stats_device_path(const std::string &name, int role) {
    if (role == 3 || role == -1) return "/dev/mdi/" + associated_device(name);
    if (role == 2) return "/dev/" + name;
    return "";
}

// Looks up the interface in the driver map, records its driver class, reads the resources of plorn
// boards and then fetches the first statistics. Returns -1 without a map file, otherwise normally
// the result of update_driver_counters, even when no class was recognised.
int find_nic_drivers(nic_agent_data *d, const std::string &name, ifphys_data *data) {
    std::ifstream in(vnl_path("/etc/inst/nd/dlpimdi"));
    if (!in) return -1;
    struct row {
        std::string iface, driver;
    };
    std::vector<row> table;
    std::string line;
    while (table.size() < 20 && std::getline(in, line)) {
        if (line.size() > 78) line.resize(78);
        if (line.find(':') == std::string::npos) continue;   // sed -n "s/:/ /gp"
        for (char &c : line)
            if (c == ':') c = ' ';
        // Nine characters and a terminator fit each buffer, matching the width in the scan format.
        // Lines without two words are skipped.
        char a[10] = "", b[10] = "";
        if (std::sscanf(line.c_str(), "%9s %9s", a, b) != 2) continue;
        table.push_back({a, b});
    }
    int slot = find_nic_index(d, name);
    for (const row &r : table) {
        if (slot < 0) return -1;
        if (r.iface != name) continue;
        struct {
            const char *word;
            int cls;
        } const kinds[] = {{"plorn", NIC_PLORN}, {"plox", NIC_PLOX}, {"eeE8", NIC_EEE8},   {"tavxg", NIC_TAVXG},
                           {"e1008g", NIC_TAVXG}, {"bcme", NIC_BCME}, {"bnx2", NIC_BNX2}};
        int cls = -1;
        std::size_t at = std::string::npos, wlen = 0;
        for (const auto &k : kinds)
            if ((at = r.driver.find(k.word)) != std::string::npos) {
                cls = k.cls;
                wlen = std::strlen(k.word);
                break;
            }
        if (cls < 0) continue;
        // The unit number follows the class word: "plorn2" gives 2. For the eeE8 class one more
        // character is skipped, so "eeE8x1" gives 1. Without any text after that the unit is 0.
        std::size_t from = at + wlen + (cls == NIC_EEE8 ? 1 : 0);
        int unit = from < r.driver.size() ? std::atoi(r.driver.c_str() + from) : 0;
        // Must be stored before update_driver_counters is called below, since that picks its
        // fallback requests by class.
        d->driver_class[slot] = cls;
        if (cls == NIC_PLORN) {
            std::vector<std::string> lines;
            if (command_ran({"/sbin/resmgr", "-m", "plorn"}, &lines)) {
                int pos = 0;
                for (std::string l : lines) {
                    if (l.size() > 79) l.resize(79);
                    if (l.find("plorn") == std::string::npos) continue;
                    // The unit selects among the lines naming plorn, counted from 0, so plorn2
                    // uses the third such line.
                    if (pos++ != unit) continue;
                    std::vector<std::string> w;
                    for (int f = 1;; ++f) {
                        std::string x = awk_field(l, f);
                        if (x.empty()) break;
                        w.push_back(x);
                    }
                    // The words are the seventh, eighth, tenth and seventeenth of the line.
                    // Interrupt and slot are decimal, the addresses hexadecimal. A missing memory
                    // address becomes 0 and the others -1, which later steps treat as unknown.
                    data->irq = (std::int32_t)word_number(w, 6, 10, -1);
                    data->io_addr = (std::int32_t)word_number(w, 7, 16, -1);
                    data->mem_addr = (std::int32_t)word_number(w, 9, 16, 0);
                    data->slot = (std::int32_t)word_number(w, 16, 10, -1);
                    break;
                }
            }
        }
        break;
    }
    std::string buffer;
    return update_driver_counters(d, name, data, 0, &buffer);
}

void resource_request(const std::string &name, ifphys_data *data) {
    if (!path_component_ok(name)) return;
    int fd = devio_open(("/dev/" + name).c_str(), O_RDWR);
    if (fd < 0) return;
    nic_resources r{};
    // An answer with interrupt 0 is not used, and the record then keeps its earlier values.
    if (i_str(fd, NIC_RESOURCES, 15, &r, sizeof r) && r.irq != 0) {
        data->io_addr = r.io_addr;
        data->mem_addr = r.mem_addr;
        data->irq = r.irq;
        data->slot = r.slot;
    }
    devio_close(fd);
}

// Sets condition and state from the failover roles. A primary gets 2 and 2, or 4 and 4 while its
// backup is in use. A standby gets 2 and 2 while it carries the traffic, 4 and 4 if its last known
// status is 3 or 4, and otherwise 2 and 3. Without a partner, only the condition is set.
int failover_state(nic_agent_data *d, const std::string &name, ifphys_data *data) {
    data->condition = 2;
    int slot = find_nic_index(d, name);
    if (slot < 0 || d->partner_slot[slot] < 0) return 1;
    if (d->failover_role[slot] == 1) {
        data->condition = 2;
        data->state = 2;
        if (using_backup(name) == 1) data->condition = 4, data->state = 4;
        return 1;
    }
    data->condition = 2;
    data->state = 3;
    if (d->init_flag == 1) return 1;
    if (using_backup(d->nic_name[d->partner_slot[slot]]) == 1) {
        data->condition = 2;
        data->state = 2;
    } else if (data->status == 3 || data->status == 4) {
        data->condition = 4;
        data->state = 4;
    } else {
        data->condition = 2;
        data->state = 3;
    }
    return 1;
}

// Refreshes one physical record from its driver. The failover state is worked out first and put
// aside with index, role and interface number, because the driver's answer can overwrite the whole
// record. Returns -1 if the device cannot be opened or no request is answered; driver_name
// receives the interface whose device was chosen.
int update_driver_counters(nic_agent_data *d, const std::string &name, ifphys_data *data, int,
                           std::string *driver_name) {
    failover_state(d, name, data);
    const std::int32_t index = data->index, role = data->role, state = data->state, condition = data->condition;
    std::uint8_t if_number[4];
    std::memcpy(if_number, data->if_number, 4);
    int slot = find_nic_index(d, name);
    int cls = slot >= 0 ? d->driver_class[slot] : -1;

    std::string device, sibling;
    bool have_sibling = false;
    {
        std::vector<std::string> lines;
        if (command_ran({"/etc/nd", "info", "sibling_interface", name}, &lines)) {
            sibling = lines.empty() ? "" : awk_field(lines.back(), 3);
            have_sibling = !sibling.empty();
        }
    }
    bool backup = false;
    if (have_sibling) {
        std::string v;
        if (nd_last("using_backup", sibling, &v)) backup = !v.empty() && v[0] == 'Y';
        else log_message(stderr, "%s", NIC_MSG_SIBLING);
    }
    // When nd reports that the sibling is using its backup, the statistics come from the sibling's
    // management device, and the sibling's name is passed back. build_nic_trap needs that name to
    // find the matching driver.
    if (backup) {
        device = stats_device_path(sibling, -1);
        if (driver_name) *driver_name = sibling;
    } else {
        device = stats_device_path(name, role);
        if (driver_name) *driver_name = name;
    }
    // A device path is "/dev/" and names: nothing may climb out of it.
    if (device.find("/..") != std::string::npos || device.find("/./") != std::string::npos) return -1;
    int fd = devio_open(device.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    enum { none, full, answer_a, answer_b } got = none;
    nic_stats_a a{};
    nic_stats_b b{};
    // The full request goes straight into the record. The smaller forms use their own buffers and
    // are tried just for the matching class. errno must be read directly after the failed request,
    // as another call could change it.
    if (i_str(fd, NIC_STATS_FULL, 0, data, NIC_STATS_FULL_SIZE)) got = full;
    else if (cls == NIC_PLORN && errno == EFAULT && i_str(fd, NIC_STATS_FULL, 0, &a, NIC_STATS_A_SIZE)) got = answer_a;
    else if (cls == NIC_EEE8 && i_str(fd, NIC_STATS_B, 0, &b, NIC_STATS_B_SIZE)) got = answer_b;
    devio_close(fd);

    int rc = 0;
    if (got == none) {
        // Without an answer the fields read -1, so old figures are not mistaken for current ones.
        // The role is put back because the last steps of this method and later calls depend on it.
        std::memset(data, 0xFF, sizeof *data);
        data->role = role;
        rc = -1;
    } else {
        if (got != full) {
            const bool is_a = got == answer_a;
            std::int32_t irq = is_a ? a.irq : b.irq, io = is_a ? a.io_addr : b.io_addr,
                         mem = is_a ? a.mem_addr : b.mem_addr, sl = is_a ? a.slot : b.slot,
                         port = is_a ? a.port : b.port;
            // Resource values from the smaller answers fill gaps only; what resmgr or an earlier
            // step found is kept. Duplex, condition and status are taken over each time.
            if (data->irq == -1 && irq != 0) data->irq = irq;
            if (data->io_addr == -1 && io != 0) data->io_addr = io;
            if (data->mem_addr == -1 && mem != 0) data->mem_addr = mem;
            if (data->slot == -1 && sl >= 0) data->slot = sl;
            data->dma = is_a ? a.dma : b.dma;
            data->duplex = is_a ? a.duplex : b.duplex;
            data->condition = is_a ? a.condition : b.condition;
            data->status = is_a ? a.status : b.status;
            if (port != -1) data->port = port;
            if (is_a) std::memcpy(data->counters, a.counters, sizeof data->counters);
        }
        // For these classes an unknown I/O address becomes 0. do_ifphys then does not ask for
        // resources, and assign_ports leaves the adapter out of its port ordering.
        if ((cls == NIC_TAVXG || cls == NIC_BCME) && data->io_addr == -1) data->io_addr = 0;
        // Element 1 is the count of good receives, so the statistics are marked valid once
        // something has been received.
        if (data->counters[1] != 0) data->stats_valid = 1;
        data->index = index;
        data->role = role;
        std::int32_t octets;   // the record is packed: no pointer into it
        if (ndstat_octets(name, "In", &octets)) data->in_octets = octets;
        if (ndstat_octets(name, "Out", &octets)) data->out_octets = octets;
        // The state from failover_state is restored unless the driver reports status 3 or 4. A
        // record left in state 3 also gets the earlier condition back, unless the driver reported
        // 4.
        if (data->status != 3 && data->status != 4) data->state = state;
        if (data->state == 3 && data->condition != 4) data->condition = condition;
        std::memcpy(data->if_number, if_number, 4);
    }
    if (data->mem_addr == -1) data->mem_addr = 0;
    // During the build a standby starts with condition 2 whatever the driver answered, or even if
    // it did not answer.
    if (d->init_flag == 1 && data->role == 3) data->condition = 2;
    return rc;
}
