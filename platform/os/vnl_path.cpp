// Path root of the stand-in platform: every absolute path of the target that
// the system reads or writes is moved under $VARNEL_ROOT when that is set.
#include "vnl/vnl_path.h"

#include <cstdlib>
#include <cstring>

namespace {

// Directories (whole components) and, ending in '*', name prefixes.
constexpr const char *kRoots[] = {
    "/etc/netmgt",
    "/opt/varnel",
    "/var/spool/varnel",
    "/dev",
    // Scratch files that processes find by name (not all of /tmp: programs
    // and build trees may live there).
    "/tmp/vnlalarm",
    "/tmp/.no_scsi_found",
    "/tmp/scsi*",          // the private directories of temporary SDI nodes
    "/tmp/vnlmail.*",      // send_mail's text file
    "/tmp/mail.*",         // the event-log daemon's mail body
    "/etc/imlxd*",          // the event-log daemon's /etc/imlxd?.conf files
    "/etc/nd",
    "/etc/inst/nd",
    "/etc/confnet.d",
    "/etc/shutdown",
    "/CFmnt",               // the standard equipment agent's mount point for a partition search
    "/var/adm/metreg.data",
    "/usr/lib/netcfg",
    "/usr/bin/varnel",
    // stand-in commands
    "/usr/bin/pkginfo",
    "/usr/bin/getone",
    "/usr/bin/setany",
    "/bin/mailx",
    "/bin/mail",
    "/bin/ps",
    "/usr/bin/uname",
    "/usr/sbin/netinfo",
    "/usr/sbin/ndstat",
    "/usr/sbin/resmgr",
    "/sbin/resmgr",
    "/usr/sbin/memsize",
    "/sbin/memsize",
    "/usr/sbin/swap",
    "/usr/sbin/ifconfig",
    "/sbin/shutdown",
    "/usr/sbin/wall",
    "/sbin/mount",
    "/sbin/umount",
};

bool matches(std::string_view path, std::string_view root) {
    if (!root.empty() && root.back() == '*') {
        root.remove_suffix(1);
        return path.substr(0, root.size()) == root;
    }
    if (path.substr(0, root.size()) != root) return false;
    return path.size() == root.size() || path[root.size()] == '/';
}

}  // namespace

const char *vnl_root() {
    // Read once, by whichever thread comes first; never destroyed, since
    // detached threads may still ask while the process exits.
    static const std::string *root = [] {
        const char *r = std::getenv("VARNEL_ROOT");
        auto *text = new std::string(r ? r : "");
        while (text->size() > 1 && text->back() == '/') text->pop_back();
        if (*text == "/") text->clear();
        return text;
    }();
    return root->c_str();
}

bool vnl_path_is_rooted(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    // Collapse leading duplicate slashes so "//dev/x" is seen as "/dev/x".
    while (path.size() > 1 && path[1] == '/') path.remove_prefix(1);
    for (const char *r : kRoots)
        if (matches(path, r)) return true;
    return false;
}

std::string vnl_path(std::string_view path) {
    std::string_view root = vnl_root();
    if (root.empty() || !vnl_path_is_rooted(path)) return std::string(path);
    if (path.substr(0, root.size()) == root &&
        (path.size() == root.size() || path[root.size()] == '/'))
        return std::string(path);  // already under the root
    std::string out;
    out.reserve(root.size() + path.size());
    out.append(root);
    out.append(path);
    return out;
}

const char *vnl_path_buf(const char *path, char *buf, std::size_t size) {
    if (!path || !buf || size == 0) return nullptr;
    std::string p = vnl_path(path);
    if (p.size() + 1 > size) return nullptr;
    std::memcpy(buf, p.c_str(), p.size() + 1);
    return buf;
}
