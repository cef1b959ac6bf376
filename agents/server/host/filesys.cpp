// filesys group: one object per mounted file system, found again by mount
// point on every poll, deleted when it is no longer mounted.
#include "agents/server/host/host_objects.h"

#include "framework/log.h"
#include "framework/registry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>

// Keeps one registry object for each file system in the mount table that is not of a skipped type.
// Each poll marks the nodes it meets in g_nodes, creates objects for new mount points, computes
// their figures from statvfs64 and writes only those whose data changed. A sweep after the table
// has been read deletes the nodes left unmarked and clears the marks for the next poll. The
// shutdown function deletes what remains.
void filesys_desc(const char *mount_point, const char *device, char *out, std::size_t size);

namespace {

// The target's pseudo file systems, then Linux's.
constexpr const char *kSkipped[] = {
    "proc", "fdfs", "specfs", "memfs", "processorfs",
    "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs", "pstore", "bpf", "tracefs",
    "debugfs", "mqueue", "hugetlbfs", "configfs", "fusectl", "binfmt_misc", "autofs", "efivarfs",
    "nsfs", "rpc_pipefs", "selinuxfs",
};

// The mount point is the key of a node. The node is responsible for its object, which goes through
// delete_node before the node leaves the list.
struct fs_node {
    std::string mount_point;
    registry_object *object = nullptr;
    bool seen = false;
    filesys_data copy{};  // the data last written
};

std::list<fs_node> g_nodes;
long g_next_index = 0;

bool instance_used(long n) {
    for (const fs_node &node : g_nodes)
        if (node.object && node.object->instance_count > 0 && node.object->instance[0] == n) return true;
    return false;
}

constexpr object_item kFilesysItems[] = {
    {"vnlHoFileSysIndex", 4, REG_SIGNED, offsetof(filesys_data, index)},
    {"vnlHoFileSysDesc", 256, REG_STRING, offsetof(filesys_data, desc)},
    {"vnlHoFileSysSpaceTotal", 4, REG_SIGNED, offsetof(filesys_data, space_total)},
    {"vnlHoFileSysSpaceUsed", 4, REG_SIGNED, offsetof(filesys_data, space_used)},
    {"vnlHoFileSysPercentSpaceUsed", 4, REG_UNSIGNED, offsetof(filesys_data, percent_used)},
    {"vnlHoFileSysAllocUnitsTotal", 4, REG_UNSIGNED, offsetof(filesys_data, units_total)},
    {"vnlHoFileSysAllocUnitsUsed", 4, REG_UNSIGNED, offsetof(filesys_data, units_used)},
};

registry_object *create_filesys(const mnttab &m) {
    // Takes the lowest number no live object uses, so the names are filled up again after an
    // unmount.
    long n = 0;
    while (instance_used(n)) ++n;
    char name[32];
    std::snprintf(name, sizeof name, "filesys.%ld", n);
    registry_object *o = make_object(&agent_objects, nullptr, host_path(name).c_str(), 1, sizeof(filesys_data),
                                     kFilesysItems);
    if (!o) return nullptr;
    auto *d = data_of<filesys_data>(o);
    // Unlike the number in the name, the index is not reused. If filesys.1 of 0, 1 and 2 goes
    // away, a mount found in a later poll becomes filesys.1 again but gets index 3.
    d->index = g_next_index++;
    filesys_desc(m.mnt_mountp, m.mnt_special, d->desc, sizeof d->desc);
    return o;
}

void delete_node(fs_node &node) {
    if (node.object) delete_obj(&agent_objects, node.object, 0);
    node.object = nullptr;
}

}  // namespace

bool filesys_skipped(const char *fstype) {
    // Whole names are compared, with case, which is why both "cgroup" and "cgroup2" are listed.
    for (const char *s : kSkipped)
        if (std::strcmp(fstype, s) == 0) return true;
    return false;
}

void filesys_desc(const char *mount_point, const char *device, char *out, std::size_t size) {
    auto cut = [](const char *s) {
        std::string t = s ? s : "";
        // A text of 99 characters stays whole and one of 100 becomes 96 plus the dots, again 99.
        // Two such parts and " on " make 202 characters at most, which fits the 256-byte field.
        if (t.size() >= 100) t = t.substr(0, 96) + "...";
        return t;
    };
    std::snprintf(out, size, "%s on %s", cut(mount_point).c_str(), cut(device).c_str());
}

void filesys_compute(const struct statvfs64 &st, filesys_data *d) {
    // 64-bit: sizes of a few gigabytes already pass 32 bits in bytes.
    unsigned long long frag = st.f_frsize ? st.f_frsize : 512;
    unsigned long long blocks = st.f_blocks, avail = st.f_bavail;
    unsigned long long total_bytes = frag * blocks;
    d->space_total = (long)(total_bytes / 1048576ull);
    // Used space is everything not available to ordinary users, so blocks reserved for root count
    // as used. With 262144 blocks of 4096 bytes and 196608 available, the total is 1024 MB and 256
    // MB are used.
    d->space_used = blocks == 0 ? 0 : (long)((total_bytes - frag * avail) / 1048576ull);
    if (d->space_total == 0 || d->space_used == 0 || blocks == 0) {
        d->percent_used = 0;
    } else {
        // The division drops the fraction and the 1 is then added even to an exact result: 65536
        // used of 262144 blocks gives 26. A full file system would reach 101, hence the limit.
        unsigned long long pct = (blocks - avail) * 100ull / blocks + 1;
        d->percent_used = (unsigned long)(pct > 100 ? 100 : pct);
    }
    // The allocation units are file slots (inodes), not blocks.
    d->units_total = (unsigned long)st.f_files;
    d->units_used = st.f_files == 0 ? 0 : (unsigned long)(st.f_files - st.f_ffree);
}

int host_filesys() {
    FILE *f = mnttab_open(MNTTAB);
    if (!f) {
        log_message(stderr, HOST_MSG_FILE, host_program, "open",
                    errno);
        return -1;
    }
    struct mnttab m;
    int rc = 0;
    while (getmntent(f, &m) == 0) {
        if (filesys_skipped(m.mnt_fstype)) continue;
        fs_node *node = nullptr;
        for (fs_node &n : g_nodes)
            if (n.mount_point == m.mnt_mountp) node = &n;
        if (!node) {
            registry_object *o = create_filesys(m);
            if (!o) {
                log_message(stderr, HOST_MSG_OBJECT, host_program, "create", m.mnt_mountp);
                rc = -1;
                break;
            }
            // The copy starts zeroed while the object's description holds at least " on ", so a
            // new object differs from it and is written in this same poll.
            g_nodes.push_back(fs_node{m.mnt_mountp, o, false, {}});
            node = &g_nodes.back();
        }
        if (node->seen) continue;  // mounted twice on the same point: the first entry counts
        node->seen = true;
        auto *d = data_of<filesys_data>(node->object);
        struct statvfs64 st;
        // When statvfs64 fails, the figures of the last successful call stay in place.
        if (statvfs64(m.mnt_mountp, &st) == 0) filesys_compute(st, d);
        // The struct is 280 bytes without padding, so comparing bytes compares just the values.
        if (std::memcmp(d, &node->copy, sizeof node->copy) != 0) {
            std::memcpy(&node->copy, d, sizeof node->copy);
            if (log_data(node->object) != 0)
                log_message(stderr, HOST_MSG_OBJECT, host_program, "update OS filesys",
                            m.mnt_mountp);
        }
    }
    std::fclose(f);
    // After an early break, mounts further down the table were not visited, and the sweep would
    // delete their objects.
    if (rc != 0) return rc;
    for (auto it = g_nodes.begin(); it != g_nodes.end();) {
        if (!it->seen) {
            delete_node(*it);
            // erase returns the node after the removed one, so the iterator is advanced only in
            // the other branch.
            it = g_nodes.erase(it);
        } else {
            it->seen = false;
            ++it;
        }
    }
    return 0;
}

void host_filesys_shutdown() {
    for (fs_node &node : g_nodes) delete_node(node);
    g_nodes.clear();
}
