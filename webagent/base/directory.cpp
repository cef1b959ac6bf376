// Directory creation, component by component from the drive's root, with
// absolute paths only: the process's current directory never changes.
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "webagent/base/debug.h"
#include "webagent/base/directory.h"
#include "webagent/base/os.h"

// Splits a path into drive and directory, then creates each missing level in turn and stops at the
// first one that cannot be made. The Unsafe variants leave locking to the caller, while
// VnlKivoBuildDirectory takes section 3 around them.
static const char kFile[] = "file";

namespace {

bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int VnlKivoBuildDirectory(const char *path) {
    OSCriticalSection(3, kFile, __LINE__);
    int r = VnlKivoUnsafeBuildDirectory(path);
    OSEndCriticalSection(3, kFile, __LINE__);
    return r;
}

int VnlKivoUnsafeBuildDirectory(const char *path) { return VnlKivoUnsafeBuildDirectoryEx(path, 1); }

// Returns 0 when all levels exist and -1 for a null path or a failed level; levels made before a
// failure remain. `trace` 0 lets the debug writer call this without reentering itself.
int VnlKivoUnsafeBuildDirectoryEx(const char *path, int trace) {
    if (!path) return -1;
    std::string copy(path);
    OSFileAffinity(copy.data());
    // Neither piece can be longer than the path, so its size plus a terminator is enough for both.
    std::string drive(copy.size() + 1, '\0'), directory(copy.size() + 1, '\0');
    OSSplitPath(copy.c_str(), drive.data(), nullptr, directory.data(), nullptr, nullptr, nullptr,
                nullptr, nullptr);
    drive.resize(std::strlen(drive.c_str()));
    directory.resize(std::strlen(directory.c_str()));

    // Each component is made from the drive's root, as a change into it would.
    std::string at = drive + "/";
    std::size_t pos = 0;
    while (pos < directory.size()) {
        std::size_t end = directory.find('/', pos);
        if (end == std::string::npos) end = directory.size();
        std::string component = directory.substr(pos, end - pos);
        pos = end + 1;
        // Doubled and trailing slashes give empty components: "/a//b/" makes /a, then /a/b.
        if (component.empty()) continue;
        if (at.back() != '/') at += '/';
        at += component;
        if (is_directory(at)) continue;
        if (trace && DebugCategory(KIVO_DEBUG_ISAPI))
            DebugOutput("VnlKivoUnsafeBuildDirectoryEx: _mkdir %s\n", at.c_str());
        _mkdir(at.c_str());
        // Tests the outcome, not the result of _mkdir, so a directory that another process made in
        // between counts as success, while a plain file of that name fails.
        if (!is_directory(at)) return -1;
    }
    return 0;
}
