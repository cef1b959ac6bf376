// Home page examination: a home-page copy below <data>/homepage gives way to
// its source copy below the extension base when it is missing, when the
// entry says always, or when the source is newer by time or version stamp.
#include <cstdio>
#include <cstring>
#include <glob.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "webagent/app/config_file.h"
#include "webagent/app/ini.h"
#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/working_set.h"
#include "webagent/server/homepage.h"
#include "webagent/server/instance.h"

// Decides which home-page copies are passed over in favour of their source and records them in the
// working set's IgnoredFiles list. ExamineHomePage collects the entries under section 5, then
// hands the source and home-page path of each to ExamineHomePageFile. That weighs presence, mode
// bits and file times, and asks CheckHomePageVersion about the stamps when these have not settled
// the matter. A verdict against the copy ends in IgnoreHomepageFile, which stores its path and
// modification time; the files themselves are not changed.
static const char kFile[] = "server";

namespace {

constexpr std::size_t kStampBytes = 8192;

// Gives 0 for a path that stat cannot examine. The callers read that as a missing file, and
// IgnoreHomepageFile refuses the same 0.
uint32_t modified(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? uint32_t(st.st_mtime) : 0;
}

std::string slashes(const char *path) {
    std::string p = path ? path : "";
    for (char &c : p)
        if (c == '\\') c = '/';
    return p;
}

// The stamp's numbers, 0.0 without one. A failed read counts as no stamp.
void read_version(int fd, char *buffer, const char *path, int *major, int *minor) {
    *major = *minor = 0;
    ssize_t n = read(fd, buffer, kStampBytes);
    if (n < 0) {
        DebugOutput("CheckHomePageVersion: '%s' not read\n", path);
        n = 0;
    }
    // The last byte read makes way for the terminator, so 100 bytes leave 99 to search. Both files
    // pass through the same buffer, and the terminator keeps the parsing below from running into
    // what the first file left there.
    buffer[n > 0 ? n - 1 : 0] = '\0';
    for (ssize_t i = 0; i + 12 <= n; ++i) {
        if (strncasecmp(buffer + i, "<!DOCVERSION", 12) != 0) continue;
        const char *p = buffer + i + 12;
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
        // Both numbers must parse: a quoted 4.2 gives 4 and 2, while a quoted 4 would set the
        // major number alone and is put back to 0.0. The first stamp decides, whether it parses or
        // not.
        if (std::sscanf(p, "\"%d.%d\"", major, minor) != 2) *major = *minor = 0;
        break;
    }
}

// The shared open creates what is missing; a missing copy stays missing.
int open_existing(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return VnlKivoOpenSharedFileWithWait(path, 0, KIVO_LOCK_NONE, 0664, 3);
}

}  // namespace

void IgnoreHomepageFile(KIVOWorkingSet *ws, const char *path, uint32_t time) {
    // Time 0 stands for a missing copy, which needs no entry because there is nothing to pass
    // over.
    if (!ws || !path || time == 0) return;
    std::size_t length = std::strlen(path);
    // One block holds the node and its path: node + 1 is the first byte behind the struct, and the
    // extra byte takes the terminator. Path must therefore not be freed by itself.
    auto *node = static_cast<KivoIgnoredFile *>(
        VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(KivoIgnoredFile) + length + 1, kFile, __LINE__));
    if (!node) return;
    node->Length = uint32_t(length);
    node->Path = reinterpret_cast<char *>(node + 1);
    std::memcpy(node->Path, path, length + 1);
    node->Time = time;
    node->Next = static_cast<KivoIgnoredFile *>(ws->IgnoredFiles);
    ws->IgnoredFiles = node;
}

// With 2.3 against 2.1 the answer is 1, against 3.0 it is 0, and against 2.3 it is the value of
// equal. A first file whose partner cannot be opened wins with 1; a first file that cannot be
// opened, a null path or lack of memory gives 0.
int CheckHomePageVersion(uint32_t *root, uint32_t *group, const char *first, const char *second, int equal) {
    static const char fn[] = "CheckHomePageVersion";
    if (!first || !second) return 0;
    if (DebugCategory(KIVO_DEBUG_INFORMATION)) DebugOutput("%s: '%s' to '%s'\n", fn, first, second);
    auto *buffer = static_cast<char *>(VnlKivoCallocMemory(root, group, 1, kStampBytes + 1, kFile, __LINE__));
    if (!buffer) return 0;
    OSCriticalSection(3, kFile, __LINE__);
    int a = open_existing(first);
    int b = open_existing(second);
    int result = 0;
    if (a != -1 && b != -1) {
        int major1, minor1, major2, minor2;
        read_version(a, buffer, first, &major1, &minor1);
        read_version(b, buffer, second, &major2, &minor2);
        if (major1 > major2 || (major1 == major2 && minor1 > minor2)) result = 1;
        else if (major1 == major2 && minor1 == minor2) result = equal;
    } else if (a != -1) {
        result = 1;
    }
    if (a != -1) close(a);
    if (b != -1) close(b);
    OSEndCriticalSection(3, kFile, __LINE__);
    VnlKivoFreeMemory(buffer, kFile, __LINE__);
    if (DebugCategory(KIVO_DEBUG_INFORMATION))
        DebugOutput("%s: '%s' %snewer version\n", fn, first, result ? "" : "not ");
    return result;
}

// The source may be a glob pattern. Each match is weighed against the same home page, so several
// matches can record that page more than once; without a match nothing happens.
void ExamineHomePageFile(KIVOWorkingSet *ws, const char *source, const char *homePage, uint32_t mode) {
    static const char fn[] = "ExamineHomePageFile";
    if (!ws || !source || !homePage) return;
    glob_t found;
    if (glob(source, GLOB_NOSORT, nullptr, &found) != 0) return;
    for (std::size_t i = 0; i < found.gl_pathc; ++i) {
        const char *copy = found.gl_pathv[i];
        uint32_t home = modified(homePage);
        int ignore = home == 0 || (mode & KIVO_HOMEPAGE_ALWAYS) ? 1 : 0;
        int newer = 0;
        if (!ignore && modified(copy) > home) {
            newer = 1;
            if (mode & KIVO_HOMEPAGE_NEWER) ignore = 1;
        }
        // The newer flag breaks a tie: with the source at time 200, the copy at 100 and both
        // stamped 1.4, the result is 1 and the copy gives way. A lower source stamp keeps the copy
        // even if the source is later.
        if (!ignore && (mode & KIVO_HOMEPAGE_VERSION))
            ignore = CheckHomePageVersion(&ws->PoolRoot, &ws->PoolGroup, slashes(copy).c_str(),
                                          slashes(homePage).c_str(), newer);
        if (ignore) IgnoreHomepageFile(ws, homePage, home);
        else if (DebugCategory(KIVO_DEBUG_INFORMATION)) DebugOutput("%s: %s exists\n", fn, homePage);
    }
    globfree(&found);
}

void ExamineHomePage(KIVOWorkingSet *ws) {
    if (!ws || !ws->StartupBlock) return;
    // The entries are taken under the pass's section: a pass on another
    // thread drops the installation text they are read from.
    std::vector<std::pair<std::string, uint32_t>> entries;
    OSCriticalSection(5, kFile, __LINE__);
    const char *position = nullptr;
    for (;;) {
        uint32_t length = 0, mode = 0;
        char name[260];
        VnlKivoGetHomePageFile(ws, &position, &length, name, sizeof name, &mode);
        // A zero length ends the list, while an entry with an empty name is skipped and the walk
        // goes on.
        if (length == 0) break;
        if (name[0]) entries.emplace_back(name, mode);
    }
    OSEndCriticalSection(5, kFile, __LINE__);
    // Section 5 is released by now, so the file access and section 3 in CheckHomePageVersion stay
    // outside it.
    for (const auto &[name, mode] : entries) {
        std::string source = std::string(ws->StartupBlock->ExtensionBase) + "/" + name;
        std::string homePage = std::string(ws->StartupBlock->WBEMDirectory) + "/homepage/" + name;
        ExamineHomePageFile(ws, source.c_str(), homePage.c_str(), mode);
    }
}
