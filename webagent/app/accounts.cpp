// Groups and rights, and the file utilities of the cache directories.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "webagent/app/accounts.h"
#include "webagent/app/extension.h"
#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/working_set.h"

const KivoRightsRow Rights[6] = {
    {"administrator", 1, 4, 4},
    {"operator", 1, 3, 3},
    {"user", 1, 2, 2},
    {"login in progress...", 0, 1, 1},
    {"anonymous", 0, 1, 1},
    {nullptr, 0, 0, 0},
};

void VnlKivoGetAccessRights(HTTPRequestPacket *request, const KIVOPropertyList *property, uint32_t *rights) {
    if (!request || !property || !rights) return;
    *rights = KIVO_RIGHTS_CHECKED;
    std::string group(request->GroupName, strnlen(request->GroupName, sizeof request->GroupName));
    if (group.empty()) return;
    for (const KivoRightsRow *row = Rights; row->Group; ++row) {
        if (std::strlen(row->Group) != group.size() || stricmp(row->Group, group.c_str()) != 0) continue;
        if (property->ReadAccess != 0 && row->ReadLevel >= property->ReadAccess) *rights |= KIVO_RIGHTS_READ;
        if (property->WriteAccess != 0 && row->WriteLevel >= property->WriteAccess) *rights |= KIVO_RIGHTS_WRITE;
        return;
    }
}

namespace {

constexpr uint32_t kReadOnly = 0x1, kHidden = 0x2, kSystem = 0x4, kDirectory = 0x10;

std::string directory_of(const char *pattern) {
    const char *slash = std::strrchr(pattern, '/');
    return slash ? std::string(pattern, std::size_t(slash - pattern)) : std::string(".");
}

bool dot_entry(const char *name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

}  // namespace

void VnlKivoDeleteFiles(KIVOWorkingSet *ws, uint32_t group, const char *pattern, uint32_t mask) {
    static const char fn[] = "VnlKivoDeleteFiles";
    if (!pattern) return;
    std::string dir = directory_of(pattern);
    FindFileInformation info;
    std::memset(&info, 0, sizeof info);
    long handle = OSFindFirstFile(pattern, &info);
    if (handle == -1) return;
    do {
        // Entry names never hold a '/': nothing outside the directory is reached.
        if (dot_entry(info.Name) || std::strchr(info.Name, '/')) continue;
        std::string path = dir + "/" + info.Name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            unlink(path.c_str());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if ((mask & kDirectory) && info.Name[0] != '.') {
                VnlKivoDeleteFiles(ws, group, (path + "/*.*").c_str(), mask);
                rmdir(path.c_str());
            }
            continue;
        }
        bool hidden = info.Name[0] == '.';
        bool system = !S_ISREG(st.st_mode);
        bool readOnly = !(st.st_mode & S_IWUSR);
        if ((hidden && !(mask & kHidden)) || (system && !(mask & kSystem))) continue;
        if (readOnly) {
            if (!(mask & kReadOnly)) continue;
            if (chmod(path.c_str(), 0664) != 0) {
                DebugOutput("%s:  chmod on %s failed\n", fn, path.c_str());
                continue;
            }
        }
        unlink(path.c_str());
    } while (OSFindNextFile(handle, &info) == 0);
    OSFindClose(handle);
}

int VnlKivoVerifyFiles(KIVOWorkingSet *ws, uint32_t group, const char *pattern, uint32_t time, int value) {
    if (!pattern) return value;
    std::string dir = directory_of(pattern);
    FindFileInformation info;
    std::memset(&info, 0, sizeof info);
    long handle = OSFindFirstFile(pattern, &info);
    if (handle == -1) return value;
    do {
        if (dot_entry(info.Name)) continue;
        std::string path = dir + "/" + info.Name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) && uint32_t(st.st_mtime) > time) value = 0;
        else if (S_ISDIR(st.st_mode) && info.Name[0] != '.')
            value = VnlKivoVerifyFiles(ws, group, (path + "/*.*").c_str(), time, 1);
    } while (value != 0 && OSFindNextFile(handle, &info) == 0);
    OSFindClose(handle);
    return value;
}

void VnlKivoDeleteExtension(KIVOWorkingSet *ws, const char *name) {
    if (!ws || !ws->StartupBlock) return;
    std::string data = ws->StartupBlock->WBEMDirectory;
    if (data.empty()) return;
    if (!name) {
        VnlKivoDeleteFiles(ws, ws->PoolGroup, (data + "/*.*").c_str(), kReadOnly | kDirectory);
        rmdir(data.c_str());
        return;
    }
    // An extension name is one path component below the user directory.
    if (!*name || std::strstr(name, "..")) return;
    std::string cache = data + "/cache";
    FindFileInformation info;
    std::memset(&info, 0, sizeof info);
    long handle = OSFindFirstFile((cache + "/USER????").c_str(), &info);
    if (handle == -1) return;
    do {
        std::string user = cache + "/" + info.Name;
        struct stat st;
        if (lstat(user.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::string own = user + "/" + name;
        VnlKivoDeleteFiles(ws, ws->PoolGroup, (own + "/*.*").c_str(), kDirectory);
        rmdir(own.c_str());
        // The page cache of an extension: USER????/PORT????<name>.
        FindFileInformation page;
        std::memset(&page, 0, sizeof page);
        long pages = OSFindFirstFile((user + "/PORT????" + name).c_str(), &page);
        if (pages == -1) continue;
        do {
            std::string path = user + "/" + page.Name;
            if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            VnlKivoDeleteFiles(ws, ws->PoolGroup, (path + "/*.*").c_str(), kDirectory);
            rmdir(path.c_str());
        } while (OSFindNextFile(pages, &page) == 0);
        OSFindClose(pages);
    } while (OSFindNextFile(handle, &info) == 0);
    OSFindClose(handle);
}
