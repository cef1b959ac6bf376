// OS layer: find-first/find-next, the shared open, path building and
// splitting, and look-alikes of a Windows C run-time library.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "webagent/base/os.h"

// ---- find-first / find-next ------------------------------------------------

namespace {

namespace {

long clamp_time(long long t) { return t > 0x7FFFFFFFLL ? 0x7FFFFFFFL : t < -0x7FFFFFFFLL ? -0x7FFFFFFFL : long(t); }

// What stat gives, from statx, for a file whose times do not fit.
int statx_status(int directory, const char *path, int flags, struct stat *st, long long *mtime) {
    struct statx x;
    if (statx(directory, path, flags, STATX_BASIC_STATS, &x) != 0) return -1;
    if (mtime) *mtime = x.stx_mtime.tv_sec;
    if (!st) return 0;
    std::memset(st, 0, sizeof *st);
    st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st->st_ino = x.stx_ino;
    st->st_mode = x.stx_mode;
    st->st_nlink = x.stx_nlink;
    st->st_uid = x.stx_uid;
    st->st_gid = x.stx_gid;
    st->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
    st->st_size = off_t(x.stx_size);
    st->st_blksize = blksize_t(x.stx_blksize);
    st->st_blocks = blkcnt_t(x.stx_blocks);
    st->st_atim.tv_sec = clamp_time(x.stx_atime.tv_sec);
    st->st_atim.tv_nsec = x.stx_atime.tv_nsec;
    st->st_mtim.tv_sec = clamp_time(x.stx_mtime.tv_sec);
    st->st_mtim.tv_nsec = x.stx_mtime.tv_nsec;
    st->st_ctim.tv_sec = clamp_time(x.stx_ctime.tv_sec);
    st->st_ctim.tv_nsec = x.stx_ctime.tv_nsec;
    return 0;
}

}  // namespace
}  // namespace

int OSStatAt(int directory, const char *path, struct stat *status, int flags) {
    struct stat local;
    if (!status) status = &local;
    if (fstatat(directory, path, status, flags) == 0) return 0;
    if (errno != EOVERFLOW) return -1;
    return statx_status(directory, path, flags, status, nullptr);
}

int OSStat(const char *path, struct stat *status) { return OSStatAt(AT_FDCWD, path, status, 0); }

int OSLstat(const char *path, struct stat *status) { return OSStatAt(AT_FDCWD, path, status, AT_SYMLINK_NOFOLLOW); }

int OSFileTime(const char *path, long long *seconds) {
    long long t = 0;
    if (statx_status(AT_FDCWD, path, 0, nullptr, &t) != 0) {
        struct stat st;
        if (stat(path, &st) != 0) return -1;
        t = st.st_mtime;
    }
    if (seconds) *seconds = t;
    return 0;
}

namespace {

// Copies the entry into the record; the status fields only when they can be read.
void fill_find_record(DIR *dir, const struct dirent *entry, FindFileInformation *info) {
    std::snprintf(info->Name, 257, "%s", entry->d_name);
    info->EntryInode = uint32_t(entry->d_ino);
    info->EntryOffset = uint32_t(entry->d_off);
    info->EntryLength = entry->d_reclen;
    struct statx x;
    if (statx(dirfd(dir), entry->d_name, 0, STATX_BASIC_STATS, &x) == 0) {
        // The record's unsigned words hold times up to 2106.
        info->Attributes = x.stx_mode;
        info->CreationTime = uint32_t(x.stx_ctime.tv_sec);
        info->LastAccessTime = uint32_t(x.stx_atime.tv_sec);
        info->LastWriteTime = uint32_t(x.stx_mtime.tv_sec);
        info->Size = uint32_t(x.stx_size);
    }
}

// The next entry matching the record's pattern, or null at the end.
const struct dirent *next_match(DIR *dir, const char *pattern) {
    while (const struct dirent *e = readdir(dir))
        if (fnmatch(pattern, e->d_name, FNM_PATHNAME | FNM_NOESCAPE) == 0) return e;
    return nullptr;
}

bool is_find_handle(long handle) { return handle != 0 && handle != -1; }

}  // namespace

extern "C" long OSFindFirstFile(const char *pattern, FindFileInformation *info) {
    if (!pattern || !info) return -1;
    char directory[1024], name[1024];
    if (std::strlen(pattern) >= sizeof directory) return -1;
    GetDirFile(pattern, directory, name);
    // "*.*" matches every name, also those without a dot.
    if (char *p = std::strstr(name, "*.*")) std::memmove(p + 1, p + 3, std::strlen(p + 3) + 1);
    std::snprintf(info->Pattern, sizeof info->Pattern, "%s", name);
    DIR *dir = opendir(directory);
    if (!dir) return -1;
    const struct dirent *e = next_match(dir, info->Pattern);
    if (!e) {
        closedir(dir);
        return -1;
    }
    fill_find_record(dir, e, info);
    return reinterpret_cast<long>(dir);
}

extern "C" int OSFindNextFile(long handle, FindFileInformation *info) {
    if (!is_find_handle(handle) || !info) return -1;
    DIR *dir = reinterpret_cast<DIR *>(handle);
    const struct dirent *e = next_match(dir, info->Pattern);
    if (!e) return -1;
    fill_find_record(dir, e, info);
    return 0;
}

// Handles are addresses, which on i386 may lie above 2 GB: any value but
// 0 and -1 is a handle.
extern "C" int OSFindClose(long handle) {
    if (!is_find_handle(handle)) return 0;
    return closedir(reinterpret_cast<DIR *>(handle));
}

// ---- shared open -----------------------------------------------------------

extern "C" int sopen(const char *path, int flags, int lockType, int mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // Always read-write and created when missing; exclusive creation is
    // honoured. Truncation waits for the lock so a refused open leaves the
    // holder's contents alone.
    int oflags = O_RDWR | O_CREAT | O_CLOEXEC;
    if (flags & KIVO_O_APPEND) oflags |= O_APPEND;
    if (flags & KIVO_O_EXCL) oflags |= O_EXCL;
    int fd = open(path, oflags, mode_t(mode));
    if (fd < 0) return -1;
    if (flags & KIVO_O_CREAT) fchmod(fd, 0664);
    short type = lockType == KIVO_LOCK_WRITE ? F_WRLCK : lockType == KIVO_LOCK_READ ? F_RDLCK : F_UNLCK;
    if (type != F_UNLCK) {
        // An open-file-description lock: two descriptors of this process
        // exclude each other as two processes do.
        struct flock lk;
        std::memset(&lk, 0, sizeof lk);
        lk.l_type = type;
        lk.l_whence = SEEK_SET;
        struct flock probe = lk;
        fcntl(fd, F_OFD_GETLK, &probe);  // answer not needed
        if (fcntl(fd, F_OFD_SETLK, &lk) == -1) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
    }
    if ((flags & KIVO_O_TRUNC) && ftruncate(fd, 0) == -1) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// ---- absolute path ---------------------------------------------------------

namespace {

constexpr std::size_t kPathSize = 260;

void join(char *buffer, const char *directory, const char *rest) {
    std::size_t n = std::strlen(directory);
    const char *slash = (n > 0 && directory[n - 1] == '/') ? "" : "/";
    if (std::snprintf(buffer, kPathSize, "%s%s%s", directory, slash, rest) >= int(kPathSize))
        buffer[kPathSize - 1] = '\0';  // cut to the path size
}

}  // namespace

// The buffer holds at most 260 bytes, the path size of the layer.
extern "C" char *_fullpath(char *buffer, const char *path) {
    if (!buffer || !path) return buffer;
    if (path[0] == '/') {
        std::snprintf(buffer, kPathSize, "%s", path);
        return buffer;
    }
    char cwd[kPathSize];
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    if (std::strncmp(path, "./", 2) == 0) {
        join(buffer, cwd, path + 2);
    } else if (std::strncmp(path, "../", 3) == 0) {
        while (std::strncmp(path, "../", 3) == 0) {
            char parent[kPathSize];
            std::snprintf(parent, sizeof parent, "%s", cwd);
            std::snprintf(cwd, sizeof cwd, "%s", dirname(parent));
            path += 3;
        }
        join(buffer, cwd, path);
    } else {
        join(buffer, cwd, path);
    }
    return buffer;
}

// ---- path building and splitting -------------------------------------------

extern "C" int OSMakePath(char *buffer, uint32_t *size, const char *drive, const char *directory,
                          const char *name, const char *extension) {
    if (!buffer) return 0;
    buffer[0] = '\0';
    const char *parts[] = {drive, directory, name, extension};
    std::size_t total = 0, used = 0;
    bool all = true;
    for (const char *part : parts) {
        if (!part) continue;
        std::size_t n = std::strlen(part);
        total += n;
        if (!size || total < *size) {
            std::memcpy(buffer + used, part, n + 1);
            used += n;
        } else {
            all = false;
        }
    }
    if (!size) return 0;
    *size = uint32_t(total + 1);
    return all ? 1 : 0;
}

namespace {

// Copies one part of a split path; false when it did not fit.
bool split_part(const char *from, std::size_t length, char *buffer, uint32_t *size, uint32_t capacity) {
    if (!buffer) return true;
    bool copied = false;
    if (!size || length < capacity) {
        std::memcpy(buffer, from, length);
        buffer[length] = '\0';
        copied = true;
    }
    if (size) *size = uint32_t(length + 1);
    return copied;
}

}  // namespace

extern "C" int OSSplitPath(const char *path, char *drive, uint32_t *driveSize, char *directory,
                           uint32_t *directorySize, char *name, uint32_t *nameSize, char *extension,
                           uint32_t *extensionSize) {
    if (!path) return 0;
    uint32_t cap[4] = {0, 0, 0, 0};
    uint32_t *sizes[4] = {driveSize, directorySize, nameSize, extensionSize};
    char *buffers[4] = {drive, directory, name, extension};
    for (int i = 0; i < 4; ++i) {
        if (buffers[i] && (!sizes[i] || *sizes[i] > 0)) buffers[i][0] = '\0';
        if (sizes[i]) {
            cap[i] = *sizes[i];
            *sizes[i] = 0;
        }
    }

    // Drive: up to the first ':', or "//host/share" of a network path.
    std::size_t n = std::strlen(path), driveEnd = 0;
    if (const char *colon = std::strchr(path, ':')) {
        driveEnd = std::size_t(colon - path) + 1;
    } else if (n >= 2 && ((path[0] == '\\' && path[1] == '\\') || (path[0] == '/' && path[1] == '/'))) {
        const char *rest = path + 2;
        char sep = std::strchr(rest, '\\') ? '\\' : '/';
        if (const char *first = std::strchr(rest, sep)) {
            const char *second = std::strchr(first + 1, sep);
            driveEnd = second ? std::size_t(second - path) : n;
        }
    }
    const char *afterDrive = path + driveEnd;

    // Directory: to the last backslash, or without one to the last slash.
    const char *lastSep = std::strrchr(afterDrive, '\\');
    if (!lastSep) lastSep = std::strrchr(afterDrive, '/');
    const char *nameStart = lastSep ? lastSep + 1 : afterDrive;

    // Name and extension at the last dot.
    const char *dot = std::strrchr(nameStart, '.');
    const char *nameEnd = dot ? dot : path + n;

    bool all = true;
    all &= split_part(path, driveEnd, drive, driveSize, cap[0]);
    all &= split_part(afterDrive, std::size_t(nameStart - afterDrive), directory, directorySize, cap[1]);
    all &= split_part(nameStart, std::size_t(nameEnd - nameStart), name, nameSize, cap[2]);
    all &= split_part(nameEnd, std::size_t(path + n - nameEnd), extension, extensionSize, cap[3]);
    return all ? 1 : 0;
}

// ---- run-time look-alikes ----------------------------------------------------

namespace {
// The C locale's lower case, without a call per character.
int lower(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
}
}  // namespace

extern "C" int strnicmp(const char *a, const char *b, size_t n) {
    // One pass: the first difference below both ends, else the lengths'.
    std::size_t i = 0;
    for (; i < n && a[i] && b[i]; ++i) {
        int d = lower(a[i]) - lower(b[i]);
        if (d != 0) return d;
    }
    if (i == n) return 0;
    return int(i + strnlen(a + i, n - i)) - int(i + strnlen(b + i, n - i));
}

extern "C" int stricmp(const char *a, const char *b) { return strnicmp(a, b, size_t(-1)); }

char *strlwr(char *s) {
    for (char *p = s; p && *p; ++p) *p = char(lower(*p));
    return s;
}

char *strupr(char *s) {
    for (char *p = s; p && *p; ++p) *p = char(std::toupper(static_cast<unsigned char>(*p)));
    return s;
}

long filelength(int descriptor) {
    struct stat st;
    if (fstat(descriptor, &st) != 0) return -1;
    return long(st.st_size);
}

long tell(int descriptor) { return long(lseek(descriptor, 0, SEEK_CUR)); }

int chsize(int descriptor, long length) { return ftruncate(descriptor, off_t(length)); }

int _mkdir(const char *path) {
    int r = mkdir(path, 0775);
    if (r == 0) chmod(path, 0775);  // the process umask has no say
    return r;
}

char *VnlKivoRemoveEntry(char *list) {
    if (!list) return list;
    char *semi = std::strchr(list, ';');
    if (!semi) list[0] = '\0';
    else std::memmove(list, semi + 1, std::strlen(semi + 1) + 1);
    return list;
}

// A path whose one slash is its first character lies in "/".
char *GetDirFile(const char *path, char *directory, char *name) {
    const char *slash = std::strrchr(path, '/');
    if (!slash) {
        std::strcpy(directory, ".");
        std::strcpy(name, path);
    } else {
        std::size_t n = std::size_t(slash - path);
        if (n == 0) {
            std::strcpy(directory, "/");
        } else {
            std::memmove(directory, path, n);
            directory[n] = '\0';
        }
        std::strcpy(name, slash + 1);
    }
    return name;
}
