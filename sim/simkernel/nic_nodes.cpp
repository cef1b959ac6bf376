// The NIC drivers' device nodes: statistics, resources and the interface list.
#include "sim/simkernel/nic_nodes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/net/netinfo.h"
#include "platform/streams/streams.h"
#include "sim/profile.h"
#include "vnl/nic_ioctl.h"
#include "vnl/vnl_path.h"

namespace sim {

namespace {

// Answers the ioctls of the network drivers' nodes from the host's own interfaces and the
// profile's list of cards. add_nic_nodes reads the list, numbers the ports and registers one node
// for each interface, one management node for each named driver, and the IP node. A NicNode
// unpacks the STREAMS request, picks the entry to answer for and lets nic_answer fill a buffer,
// which it copies back with the new length. The IP node passes the interface list request on to a
// host socket. The entry list is static and shared by the nodes, since a management node may have
// to answer for another entry.
void *uaddr(std::uintptr_t a) { return reinterpret_cast<void *>(a); }

// Selects the statistics layout and the length rule. The first two answer NIC_STATS_FULL, each
// with its own structure; eee8 refuses that command and answers NIC_STATS_B.
enum class answer_kind { full, plorn, eee8 };

// Matches part of the name, so a unit digit does not matter. An empty or unknown driver name gets
// the full layout.
answer_kind kind_of(const std::string &driver) {
    if (driver.find("plorn") != std::string::npos) return answer_kind::plorn;
    if (driver.find("eeE8") != std::string::npos) return answer_kind::eee8;
    return answer_kind::full;
}

struct link_state {
    std::int32_t duplex, condition, counters[NIC_COUNTERS];
};

link_state read_link(const std::string &name) {
    link_state s{};
    std::string d;
    // 1 stands when the duplex attribute cannot be read or is neither "full" nor "half".
    s.duplex = 1;
    if (vnl_net::sys_attr(name, "duplex", &d)) s.duplex = d == "full" ? 3 : d == "half" ? 2 : 1;
    s.condition = vnl_net::carrier(name) ? 2 : 4;
    // A counter whose source name is empty has no Linux statistic behind it and stays 0. The
    // others are cut to 32 bits.
    for (int i = 0; i < NIC_COUNTERS; ++i)
        s.counters[i] = *NIC_COUNTER_SOURCES[i]
                            ? (std::int32_t)vnl_net::sys_number(name, std::string("statistics/") +
                                                                          NIC_COUNTER_SOURCES[i], 0)
                            : 0;
    return s;
}

void read_mac(const std::string &name, std::uint8_t mac[6]) {
    std::string text;
    // Cleared first, so an interface whose address is missing or does not parse into six parts
    // reports all zeros.
    std::memset(mac, 0, 6);
    if (!vnl_net::sys_attr(name, "address", &text)) return;
    unsigned v[6];
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6)
        for (int i = 0; i < 6; ++i) mac[i] = (std::uint8_t)v[i];
}

// bit/s in 32 bits: the list's speed, else Linux's; past 32 bits the largest.
std::uint32_t speed_bits(const NicEntry &e) {
    long long mbps = e.speed_mbps > 0 ? e.speed_mbps : vnl_net::sys_number(e.interface, "speed", 0);
    // Covers a speed that is missing, zero or negative, which would otherwise turn into a huge
    // unsigned number below.
    if (mbps <= 0) return 0;
    unsigned long long bits = (unsigned long long)mbps * 1000000ull;
    // 1000 Mbit/s gives 1,000,000,000 and fits; 10000 gives 10,000,000,000 and is reported as
    // 0xFFFFFFFF.
    return bits > 0xFFFFFFFFull ? 0xFFFFFFFFu : (std::uint32_t)bits;
}

class NicNode : public NodeOps {
public:
    // For a management node, `interface_of` picks the interface it answers for.
    NicNode(NicEntry e, bool management) : e_(std::move(e)), management_(management) {}
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        if (cmd != I_STR) return EINVAL;
        strioctl s;
        if (copyin(uaddr(arg), &s, sizeof s)) return EFAULT;
        // ic_len is the caller's claim about its buffer. It is bounded here, and nic_answer then
        // compares it with the size of the answer asked for.
        if (s.ic_len < 0 || s.ic_len > 4096) return EINVAL;
        NicEntry target = e_;
        if (management_) target = answering_entry();
        std::vector<unsigned char> answer(NIC_STATS_FULL_SIZE, 0);
        int n = 0;
        // On an error nothing is copied out, so the caller's data and strioctl stay as they were.
        if (int r = nic_answer(target, s.ic_cmd, s.ic_len, answer.data(), &n)) return r;
        if (n && copyout(answer.data(), s.ic_dp, (std::size_t)n)) return EFAULT;
        // The strioctl goes back after the data, with ic_len now the length of the answer.
        s.ic_len = n;
        return copyout(&s, uaddr(arg), sizeof s) ? EFAULT : 0;
    }

    // Points at the static list in add_nic_nodes, which sets it before any node is created;
    // answering_entry relies on that.
    static std::vector<NicEntry> *all;

private:
    // A primary that runs on its standby is answered for by the standby.
    NicEntry answering_entry() const {
        if (!vnl_net::using_backup(e_.interface)) return e_;
        std::string standby = vnl_net::sibling(e_.interface);
        // A standby that is in the list answers with its own slot, I/O address and port. One that
        // is not gets a copy of the primary's entry with only the interface name changed, so the
        // link state is the standby's but the hardware numbers are the primary's.
        for (const NicEntry &o : *all)
            if (o.interface == standby) return o;
        NicEntry s = e_;
        s.interface = standby;
        return s;
    }

    NicEntry e_;
    bool management_;
};

std::vector<NicEntry> *NicNode::all = nullptr;

class IpNode : public NodeOps {
public:
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        if (cmd != SIOCGIFCONF) return EINVAL;
        ifconf user;
        if (copyin(uaddr(arg), &user, sizeof user)) return EFAULT;
        if (user.ifc_len < 0 || user.ifc_len > (1 << 20)) return EINVAL;
        // The extra byte keeps the vector non-empty when the caller passes length 0, so data() is
        // a real address.
        std::vector<char> buf((std::size_t)user.ifc_len + 1);
        ifconf mine{};
        mine.ifc_len = user.ifc_len;
        mine.ifc_buf = buf.data();
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) return errno;
        int r = ::ioctl(s, SIOCGIFCONF, &mine);
        // Saved before close, which may overwrite errno.
        int err = errno;
        ::close(s);
        if (r != 0) return err;
        if (mine.ifc_len > 0 && copyout(buf.data(), user.ifc_buf, (std::size_t)mine.ifc_len)) return EFAULT;
        user.ifc_len = mine.ifc_len;
        return copyout(&user, uaddr(arg), sizeof user) ? EFAULT : 0;
    }
};

// The cast through 32 unsigned bits keeps the bit pattern of high addresses: 0xFFFFFFFF becomes
// -1. A key that is absent gives the fallback.
std::int32_t number(const nlohmann::json &o, const char *key, std::int32_t fallback) {
    if (!o.contains(key)) return fallback;
    return (std::int32_t)(std::uint32_t)profile_number(o.at(key), key);
}

// "plox0" -> "ploxmgmt0": the unit digit moves behind "mgmt".
std::string management_name(const std::string &driver) {
    // An entry may lack a driver; without this test size() - 1 would wrap and back() would have no
    // character to return.
    if (driver.empty()) return "";
    return driver.substr(0, driver.size() - 1) + "mgmt" + driver.back();
}

}  // namespace

// Returns 0 or an errno value. The structures are copied whole into answer, so the caller must
// supply a buffer large enough for the largest of them; len is only the size the requester claims.
int nic_answer(const NicEntry &e, int cmd, int len, unsigned char *answer, int *answer_len) {
    const answer_kind kind = kind_of(e.driver);
    if (!vnl_net::exists(e.interface)) return ENXIO;
    const link_state link = read_link(e.interface);
    *answer_len = 0;
    switch (cmd) {
    case NIC_STATS_FULL: {
        if (kind == answer_kind::eee8) return EINVAL;
        if (kind == answer_kind::plorn) {
            // This layout wants the exact length, and a mismatch is EFAULT. The other layouts
            // accept a longer buffer and answer EINVAL when it is too short.
            if (len != NIC_STATS_A_SIZE) return EFAULT;
            nic_stats_a a{};
            a.slot = e.slot, a.io_addr = e.io, a.irq = e.irq, a.dma = e.dma, a.mem_addr = e.memory;
            a.port = -1;
            a.duplex = link.duplex, a.condition = link.condition, a.status = link.condition;
            std::memcpy(a.counters, link.counters, sizeof a.counters);
            std::memcpy(answer, &a, sizeof a);
            *answer_len = (int)sizeof a;
            return 0;
        }
        if (len < NIC_STATS_FULL_SIZE) return EINVAL;
        nic_stats_full f{};
        read_mac(e.interface, f.mac);
        f.slot = e.slot, f.io_addr = e.io, f.irq = e.irq, f.dma = e.dma, f.mem_addr = e.memory;
        f.port = e.port;
        f.duplex = link.duplex;
        f.condition = f.state = f.status = link.condition;
        f.stats_valid = 2;
        std::memcpy(f.counters, link.counters, sizeof f.counters);
        f.speed = speed_bits(e);
        // Only the low 32 bits of the byte counts fit: 5,000,000,000 bytes are reported as
        // 705,032,704.
        f.in_octets = (std::int32_t)vnl_net::sys_number(e.interface, "statistics/rx_bytes", 0);
        f.out_octets = (std::int32_t)vnl_net::sys_number(e.interface, "statistics/tx_bytes", 0);
        std::memcpy(answer, &f, sizeof f);
        *answer_len = (int)sizeof f;
        return 0;
    }
    case NIC_STATS_B: {
        if (kind != answer_kind::eee8) return EINVAL;
        if (len < NIC_STATS_B_SIZE) return EINVAL;
        nic_stats_b b{};
        b.slot = e.slot, b.io_addr = e.io, b.irq = e.irq, b.dma = e.dma, b.mem_addr = e.memory;
        b.port = -1;
        b.duplex = link.duplex, b.condition = link.condition, b.status = link.condition;
        std::memcpy(answer, &b, sizeof b);
        *answer_len = (int)sizeof b;
        return 0;
    }
    case NIC_RESOURCES: {
        // Open to every driver kind, and filled from the profile's values alone.
        if (len < (int)sizeof(nic_resources)) return EINVAL;
        nic_resources r{e.io, e.memory, e.irq, e.slot};
        std::memcpy(answer, &r, sizeof r);
        *answer_len = (int)sizeof r;
        return 0;
    }
    default:
        return EINVAL;
    }
}

bool add_nic_nodes(NodeServer &nodes, const nlohmann::json &profile, std::string *error) {
    // Static because NicNode::all keeps pointing at it after this function returns. A second call
    // empties and refills the same list.
    static std::vector<NicEntry> entries;
    entries.clear();
    NicNode::all = &entries;
    // Without a "nics" key no node is added, not even /dev/ip, and that counts as success.
    if (!profile.contains("nics")) return true;
    try {
        for (const auto &n : profile.at("nics")) {
            NicEntry e;
            e.interface = n.at("interface").get<std::string>();
            e.driver = n.value("driver", std::string());
            // The driver name becomes part of a path under /dev/mdi, so a slash in it is refused.
            if (!vnl_net::usable_name(e.interface) || e.driver.find('/') != std::string::npos) {
                *error = "nics: bad entry " + e.interface;
                return false;
            }
            e.slot = number(n, "slot", -1);
            e.io = number(n, "io", -1);
            e.irq = number(n, "irq", 0);
            e.dma = number(n, "dma", 0);
            e.memory = number(n, "memory", -1);
            e.speed_mbps = number(n, "speed", 0);
            entries.push_back(e);
        }
    } catch (const std::exception &ex) {
        *error = std::string("nics: ") + ex.what();
        return false;
    }
    // Two ports of one board: the lower I/O address is port 1.
    for (NicEntry &e : entries) {
        e.port = 1;
        // An unknown slot (-1) says nothing about sharing a board, so such an entry stays port 1.
        if (e.slot < 0) continue;
        // Each entry on the same slot with a lower address adds one: I/O 0x2000 and 0x3000 become
        // ports 1 and 2. The unsigned comparison puts an unknown address (-1) last.
        for (const NicEntry &o : entries)
            if (&o != &e && o.slot == e.slot && (unsigned)o.io < (unsigned)e.io) ++e.port;
    }
    std::error_code ec;
    std::filesystem::create_directories(vnl_path("/dev/mdi"), ec);
    if (!nodes.add(vnl_path("/dev/ip"), std::make_shared<IpNode>(), error)) return false;
    // Runs after the port pass because each NicNode takes its own copy of the entry, and a port
    // set later would not reach it.
    for (const NicEntry &e : entries) {
        if (!nodes.add(vnl_path("/dev/" + e.interface), std::make_shared<NicNode>(e, false), error)) return false;
        if (!e.driver.empty() &&
            !nodes.add(vnl_path("/dev/mdi/" + management_name(e.driver)), std::make_shared<NicNode>(e, true), error))
            return false;
    }
    return true;
}

}  // namespace sim
