// Stand-in for the target's mount and umount commands, for the DOS file
// systems of a partition search (the program's name decides which it is):
//   mount -p                          the mount table in vfstab form, one line a file system:
//                                     "special - mount-point type - no options", Linux's vfat
//                                     shown as dosfs; under a VARNEL_ROOT only what is mounted
//                                     inside it. Blanks, tabs, newlines and backslashes in a
//                                     field are written as \ooo, as the mount table keeps them.
//   mount -F dosfs SPECIAL MOUNT-POINT  mounts a block device file as vfat
//   umount MOUNT-POINT
// Both paths are the target's (taken under the root); the device file and
// the mount point must lie inside the root, so nothing outside it is ever
// mounted or unmounted. Without a root nothing is mounted at all.
#include "platform/hostos/mnttab.h"

#include "vnl/vnl_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

const char *g_name = "mount";

int fail(const char *what, const char *path) {
    std::fprintf(stderr, "%s: %s: %s\n", g_name, path, what);
    return 1;
}

std::string escaped(const char *field) {
    std::string out;
    for (const char *p = field; *p; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", (unsigned char)*p);
            out += buf;
        } else {
            out += *p;
        }
    }
    return out;
}

// The real path of `path` when it exists and lies inside the root (or is it).
bool inside_root(const std::string &path, std::string *real) {
    std::string root = vnl_root();
    if (root.empty()) return false;
    char r[PATH_MAX], p[PATH_MAX];
    if (!realpath(root.c_str(), r) || !realpath(path.c_str(), p)) return false;
    std::string rs = r, ps = p;
    if (ps.compare(0, rs.size(), rs) != 0 || (ps.size() > rs.size() && ps[rs.size()] != '/')) return false;
    *real = ps;
    return true;
}

int list() {
    std::string root = vnl_root();
    char real_root[PATH_MAX];
    std::string under = root.empty() ? "" : (realpath(root.c_str(), real_root) ? real_root : root);
    FILE *fp = mnttab_open(MNTTAB);
    if (!fp) return fail(std::strerror(errno), MNTTAB);
    mnttab e;
    while (getmntent(fp, &e) == 0) {
        std::string point = e.mnt_mountp;
        if (!under.empty() && (point.compare(0, under.size(), under) != 0 ||
                               (point.size() > under.size() && point[under.size()] != '/')))
            continue;
        const char *type = std::strcmp(e.mnt_fstype, "vfat") == 0 ? "dosfs" : e.mnt_fstype;
        std::printf("%s - %s %s - no %s\n", escaped(e.mnt_special).c_str(), escaped(e.mnt_mountp).c_str(),
                    escaped(type).c_str(), escaped(*e.mnt_mntopts ? e.mnt_mntopts : "-").c_str());
    }
    std::fclose(fp);
    return 0;
}

int mount_dosfs(const char *special, const char *point) {
    std::string dev, dir;
    if (!inside_root(vnl_path(special), &dev)) return fail("not a device file inside the root", special);
    struct stat st;
    if (stat(dev.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return fail("not a block device", special);
    if (!inside_root(vnl_path(point), &dir)) return fail("not a directory inside the root", point);
    if (mount(dev.c_str(), dir.c_str(), "vfat", MS_NOSUID | MS_NODEV, nullptr) != 0)
        return fail(std::strerror(errno), special);
    return 0;
}

int unmount(const char *point) {
    std::string dir;
    if (!inside_root(vnl_path(point), &dir)) return fail("not mounted inside the root", point);
    if (umount2(dir.c_str(), 0) != 0) return fail(std::strerror(errno), point);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const char *base = std::strrchr(argv[0], '/');
    g_name = base ? base + 1 : argv[0];
    if (std::strcmp(g_name, "umount") == 0) {
        if (argc != 2) {
            std::fprintf(stderr, "usage: umount mount-point\n");
            return 2;
        }
        return unmount(argv[1]);
    }
    if (argc == 2 && std::strcmp(argv[1], "-p") == 0) return list();
    if (argc == 5 && std::strcmp(argv[1], "-F") == 0 && std::strcmp(argv[2], "dosfs") == 0)
        return mount_dosfs(argv[3], argv[4]);
    std::fprintf(stderr, "usage: mount -p | mount -F dosfs special mount-point\n");
    return 2;
}
