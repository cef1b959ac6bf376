// The file search: check lists queued by extensions, served by one thread
// of the instance in an endless walk below the volume root. The walk keeps
// absolute paths (the current directory is never changed), does not enter
// symbolic links, and keeps its directory stack on the heap rather than on
// the small thread stack.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "vnl/kivo_search.h"
#include "webagent/app/file_search.h"
#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/working_set.h"

// Turns a blocking KIVOCheckList call into a request that one shared walk of the volumes serves.
// The call queues a private copy of the file list in ws->FileSearch, starts or wakes the thread,
// and sleeps on the request's own event until the walk has come round to the request's stop
// directory or the request is aborted. Matches are announced through the Progress callback, which
// gets only the working set and reads the details through the getters at the end. The request list
// is linked and unlinked under critical section 2, while callbacks run outside it.
static const char kFile[] = "search";

namespace {

constexpr uint32_t kDebugSearch = 0x800000;
// Walk results: 0 means keep walking, kAllDone sends the thread back to wait for work, and
// kShuttingDown ends the thread.
constexpr int kAllDone = 4002;
constexpr int kShuttingDown = 4003;
constexpr std::size_t kPathSize = 1024;

struct SearchRequest {
    SearchRequest *Next;
    FileListNode *Files;
    // Empty until the walk first meets the request. When the walk later enters this directory
    // again, the request is complete.
    char StopDirectory[kPathSize];
    KivoCheckListProgress Progress;
    uint32_t UserObject;
    // Signalled once the request has ended. The thread's own wake-up event is the one in
    // SearchList.
    uint32_t Event;
    uint32_t State;
    uint32_t Error;
};

// What KIVOGetFileInfo reads. The text and number fields stay zero unless something fills them
// after check_files clears the report.
struct FileReport {
    FindFileInformation *Info;
    uint32_t Reserved[2];
    char *AbsoluteName;
    uint32_t CheckSum;
    char *Texts[9];  // company name ... product version, language
    uint32_t FileStatus;
};

struct SearchList {
    SearchRequest *Requests;
    char StopDirectory[kPathSize];
    // Counts the requests queued since the list was last empty or save_directory last ran.
    // Reaching 2 tells the walk that a request joined one already under way.
    uint32_t Joined;
    FileReport *FileInfo;
    // Nonzero while the thread is expected to serve the list. Started set with Active clear means
    // that service has ended, and later calls are aborted at once instead of waiting.
    uint32_t Active;
    uint32_t Event;
    // The request and node of the latest report, kept here because the callback has no other way
    // to learn which request it is called for.
    SearchRequest *Current;
    FileListNode *CurrentNode;
    // Own additions: the thread was started once; the report's storage.
    uint32_t Started;
    FileReport Report;
    FindFileInformation Info;
    char AbsoluteName[kPathSize];
};

// Null until the first request has been queued, so callers must allow for a missing list even with
// a valid working set.
SearchList *list_of(KIVOWorkingSet *ws) { return ws ? static_cast<SearchList *>(ws->FileSearch) : nullptr; }

bool shut_down(const KIVOWorkingSet *ws) { return (ws->Flags & KIVO_FLAG_SHUT_DOWN) != 0; }

void copy_cut(char *buffer, std::size_t size, const std::string &text) {
    // One byte is kept for the terminator, so a 1024-byte buffer takes at most 1023 characters. A
    // size of 0 would wrap around and must not be passed.
    std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/'), *back = std::strrchr(path, '\\');
    // The later of the two separators wins, so both "lib\x.so" and "lib/x.so" give "x.so". A name
    // without either is returned whole.
    const char *cut = slash > back ? slash : back;
    return cut ? cut + 1 : path;
}

// Reports one request to its callback.
int report(KIVOWorkingSet *ws, SearchList *list, SearchRequest *request, FileListNode *node) {
    // Both fields must be set before the call, since the getters used inside the callback read
    // them.
    list->Current = request;
    list->CurrentNode = node;
    // A request without a callback counts as answered with 1, so its matches never abort it. Only
    // check_files acts on the answer; finish ignores it.
    return request->Progress ? request->Progress(ws) : 1;
}

// Reports an ended request, already unlinked, and wakes its caller, who
// frees it: the request is not touched after the signal.
void finish(KIVOWorkingSet *ws, SearchList *list, SearchRequest *request) {
    request->Error = 0;
    report(ws, list, request, nullptr);
    OSSignalSemaphoreEvent(request->Event, kFile, __LINE__);
}

void free_nodes(SearchRequest *request) {
    for (FileListNode *n = request->Files, *next; n; n = next) {
        // The link is read before the node goes. Node and name share one block, so a single free
        // releases both.
        next = n->Next;
        VnlKivoFreeMemory(n, kFile, __LINE__);
    }
    // Cleared because KIVOCheckList calls this again on a request that delete_requests has already
    // emptied.
    request->Files = nullptr;
}

// Unlinks every ended request (its caller frees it); kAllDone when none is
// left. The caller holds critical section 2.
int delete_requests(SearchList *list) {
    SearchRequest **at = &list->Requests;
    while (*at) {
        SearchRequest *r = *at;
        if (r->State == KIVO_CHECK_DONE || r->State == KIVO_CHECK_ABORTED) {
            *at = r->Next;
            // Only the nodes are freed here. The request itself must survive for the final report
            // and for its caller, which still reads State.
            free_nodes(r);
        } else {
            at = &r->Next;
        }
    }
    return list->Requests ? 0 : kAllDone;
}

// Copies the pointers under the lock so that check_files can run callbacks without holding
// critical section 2.
std::vector<SearchRequest *> snapshot(SearchList *list) {
    std::vector<SearchRequest *> out;
    OSCriticalSection(2, kFile, __LINE__);
    for (SearchRequest *r = list->Requests; r; r = r->Next) out.push_back(r);
    OSEndCriticalSection(2, kFile, __LINE__);
    return out;
}

std::string parent_of(const std::string &directory) {
    std::size_t cut = directory.find_last_of('/');
    // "/a/b" gives "/a", while "/a" has its only slash at 0 and gives "/" instead of an empty
    // string.
    if (cut == std::string::npos || cut == 0) return directory.substr(0, 1);
    return directory.substr(0, cut);
}

int check_request(KIVOWorkingSet *ws, SearchList *list, const std::string &directory) {
    std::vector<SearchRequest *> done;
    OSCriticalSection(2, kFile, __LINE__);
    // Every request the walk meets for the first time stops here (not only
    // the last one: two lists queued before the walk began both need one).
    for (SearchRequest *r = list->Requests; r; r = r->Next) {
        // The directory is only recorded on the first meeting. Comparing it in the same step would
        // complete the request before a single file had been checked.
        if (!r->StopDirectory[0]) {
            copy_cut(r->StopDirectory, sizeof r->StopDirectory, directory);
            copy_cut(list->StopDirectory, sizeof list->StopDirectory, directory);
            continue;
        }
        if (r->State != KIVO_CHECK_ABORTED && directory == r->StopDirectory) {
            r->State = KIVO_CHECK_DONE;
            done.push_back(r);
        }
    }
    // Each completed request is reported once; all of them go.
    int result = done.empty() ? 0 : delete_requests(list);
    OSEndCriticalSection(2, kFile, __LINE__);
    // Reported after the lock is released, because finish runs the callback and wakes the caller.
    for (SearchRequest *r : done) finish(ws, list, r);
    return result;
}

void save_directory(SearchList *list, const std::string &directory, const std::string &root) {
    OSCriticalSection(2, kFile, __LINE__);
    // New requests are appended, so the last one is the newest.
    SearchRequest *last = list->Requests;
    while (last && last->Next) last = last->Next;
    // Never above the root, where the walk does not come.
    std::string parent = directory == root ? directory : parent_of(directory);
    if (last) copy_cut(last->StopDirectory, sizeof last->StopDirectory, parent);
    copy_cut(list->StopDirectory, sizeof list->StopDirectory, parent);
    list->Joined = 1;
    OSEndCriticalSection(2, kFile, __LINE__);
}

int check_files(KIVOWorkingSet *ws, SearchList *list, const std::string &directory, const char *name,
                const struct stat &st) {
    for (SearchRequest *r : snapshot(list)) {
        if (r->State == KIVO_CHECK_DONE || r->State == KIVO_CHECK_ABORTED) continue;
        for (FileListNode *n = r->Files; n; n = n->Next) {
            // Only the last path component counts, without regard to case: a listed
            // "C:\bin\Tool.so" matches "tool.so" in whichever directory the walk finds it.
            if (!n->Name || strcasecmp(base_name(n->Name), name) != 0) continue;
            std::memset(&list->Info, 0, sizeof list->Info);
            list->Info.Attributes = uint32_t(st.st_mode);
            // In POSIX, st_ctime is the time of the last status change, not of the file's
            // creation.
            list->Info.CreationTime = uint32_t(st.st_ctime);
            list->Info.LastAccessTime = uint32_t(st.st_atime);
            list->Info.LastWriteTime = uint32_t(st.st_mtime);
            list->Info.Size = uint32_t(st.st_size);
            copy_cut(list->Info.Name, sizeof list->Info.Name, name);
            // The root is written as an empty prefix, so a file there becomes "/name" and not
            // "//name".
            std::snprintf(list->AbsoluteName, sizeof list->AbsoluteName, "%s/%s",
                          directory == "/" ? "" : directory.c_str(), name);
            std::memset(&list->Report, 0, sizeof list->Report);
            list->Report.Info = &list->Info;
            list->Report.AbsoluteName = list->AbsoluteName;
            OSGetFileStatistics(nullptr, nullptr, list->AbsoluteName, nullptr);
            list->FileInfo = &list->Report;
            r->State = KIVO_CHECK_FOUND;
            // An answer of 0 aborts this request only. Other requests keep the walk going, since
            // delete_requests returns kAllDone just when the list is empty.
            if (report(ws, list, r, n) == 0) {
                OSCriticalSection(2, kFile, __LINE__);
                r->State = KIVO_CHECK_ABORTED;
                int result = delete_requests(list);
                OSEndCriticalSection(2, kFile, __LINE__);
                finish(ws, list, r);
                // The loops cannot go on from here: delete_requests has freed the node list that n
                // belongs to, and the caller may free r once finish has signalled.
                return result;
            }
        }
    }
    return 0;
}

// Test-only: VNL_TEST_KIVO_SEARCH_PAUSE_MS (1 to 1000) makes the walk rest
// that long in each directory, so that a walk is still under way when a
// test needs it to be.
void test_pause(const KIVOWorkingSet *ws) {
    static const int pause = [] {
        const char *v = std::getenv("VNL_TEST_KIVO_SEARCH_PAUSE_MS");
        if (!v || !*v) return 0;
        char *end = nullptr;
        long n = std::strtol(v, &end, 10);
        // The whole value must be a number in range, so "50ms" or "0" turns the pause off.
        return *end == '\0' && n >= 1 && n <= 1000 ? int(n) : 0;
    }();
    // Rests in steps of 10 so that a shutdown is noticed early. A pause of 25 takes three steps.
    for (int waited = 0; waited < pause && !shut_down(ws); waited += 10) OSSleep(10);
}

// One walk below the root, directories in pre-order.
int search_file(KIVOWorkingSet *ws, SearchList *list, const std::string &root) {
    std::vector<std::string> stack{root};
    int result = 0;
    for (std::size_t steps = 0; !stack.empty() && result == 0; ++steps) {
        std::string directory = std::move(stack.back());
        stack.pop_back();
        // Comes before opendir, so a directory that cannot be read still counts as a stop
        // directory.
        if ((result = check_request(ws, list, directory)) != 0) break;
        // Must follow check_request. At the root, save_directory stores the root itself, and a
        // check made afterwards in the same step would take that for a completed round.
        if (list->Joined == 2) save_directory(list, directory, root);
        test_pause(ws);
        DIR *d = opendir(directory.c_str());
        if (!d) continue;
        std::vector<std::string> below;
        for (struct dirent *e = readdir(d); e; e = readdir(d)) {
            if (shut_down(ws)) {
                result = kShuttingDown;
                // Leaves only the inner loop, so that closedir still runs; the nonzero result then
                // ends the walk.
                break;
            }
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            std::string path = (directory == "/" ? "" : directory) + "/" + e->d_name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) continue;
            // A path too long for a stop directory is not entered.
            if (S_ISDIR(st.st_mode)) {
                // At most 1022 characters, so copy_cut stores the path whole. A shortened stop
                // directory would never equal the walked path, and its request would not complete.
                if (path.size() < kPathSize - 1) below.push_back(path);
            }
            else if (S_ISREG(st.st_mode) && (result = check_files(ws, list, directory, e->d_name, st)) != 0) break;
        }
        closedir(d);
        // Pushed in reverse because the stack hands out the last entry first: with a, b, c read in
        // that order, a and everything below it is walked before b.
        for (auto it = below.rbegin(); it != below.rend(); ++it) stack.push_back(std::move(*it));
    }
    return result;
}

// Callers still queued are released with 3001.
void release_all(KIVOWorkingSet *ws, SearchList *list) {
    std::vector<SearchRequest *> waiting;
    OSCriticalSection(2, kFile, __LINE__);
    for (SearchRequest *r = list->Requests; r; r = r->Next) {
        r->State = KIVO_CHECK_ABORTED;
        // Collected before delete_requests unlinks them, as the list no longer leads to them
        // afterwards.
        waiting.push_back(r);
    }
    delete_requests(list);
    OSEndCriticalSection(2, kFile, __LINE__);
    for (SearchRequest *r : waiting) finish(ws, list, r);
}

void FileSearchThread(void *argument) {
    auto *ws = static_cast<KIVOWorkingSet *>(argument);
    SearchList *list = list_of(ws);
    bool trace = DebugCategory(kDebugSearch) != 0;
    for (;;) {
        if (shut_down(ws)) break;
        bool queued;
        OSCriticalSection(2, kFile, __LINE__);
        queued = list->Requests != nullptr;
        OSEndCriticalSection(2, kFile, __LINE__);
        if (!queued) {
            // The queue is tested again after waking, and so is the shutdown flag, so a signal
            // without new work does no harm.
            OSWaitForSemaphoreEvent(list->Event, kFile, __LINE__);
            continue;
        }
        int result = 0;
        // A pass that ends with 0 leaves requests waiting, and the outer loop starts again at the
        // first volume. That next round is what brings the walk back to their stop directories.
        for (const char *volume = OSFindFirstVolume(); volume && result == 0;) {
            if (OSGetDriveType(volume) == 3) {
                // Trailing slashes are dropped so that "/data/" does not yield paths such as
                // "/data//x". A lone "/" is kept.
                std::string root = volume;
                while (root.size() > 1 && root.back() == '/') root.pop_back();
                result = search_file(ws, list, root);
            }
            const char *next = OSFindNextVolume(volume);
            // Either a null or the same volume again marks the end of the enumeration.
            if (!next || std::strcmp(next, volume) == 0) break;
            volume = next;
        }
        if (result == kShuttingDown) break;
        if (trace && result == kAllDone) DebugOutput("FileSearchThread: all requests done\n");
    }
    OSCriticalSection(2, kFile, __LINE__);
    // Cleared before release_all: a request queued earlier is still in the list to be released,
    // and a caller that queues later sees the service as ended and does not wait.
    list->Active = 0;
    OSEndCriticalSection(2, kFile, __LINE__);
    release_all(ws, list);
    OSCriticalSection(2, kFile, __LINE__);
    ws->SearchThread = 0;
    OSEndCriticalSection(2, kFile, __LINE__);
    OSEndThread("FileSearchThread");
}

// Queues a copy of the list; the caller holds critical section 2.
SearchRequest *queue(KIVOWorkingSet *ws, FileListNode *files, KivoCheckListProgress progress, uint32_t user) {
    SearchList *list = list_of(ws);
    if (!list) {
        // Zeroed memory supplies the starting state: no requests, no thread started, empty stop
        // directories. The list is then kept for later calls.
        list = static_cast<SearchList *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(SearchList), kFile, __LINE__));
        if (!list) return nullptr;
        list->Report.Info = &list->Info;
        list->FileInfo = &list->Report;
        list->Event = OSCreateSemaphoreEvent(&ws->PoolRoot, &ws->PoolGroup, kFile, __LINE__);
        ws->FileSearch = list;
    }
    auto *request = static_cast<SearchRequest *>(
        VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(SearchRequest), kFile, __LINE__));
    if (!request) return nullptr;
    FileListNode **tail = &request->Files;
    for (FileListNode *n = files; n; n = n->Next) {
        std::size_t length = n->Name ? std::strlen(n->Name) : 0;
        // The name is stored directly behind the node in the same block. A null name becomes an
        // empty string, which matches no directory entry.
        auto *copy = static_cast<FileListNode *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(FileListNode) + length + 1, kFile, __LINE__));
        if (!copy) break;
        copy->Name = reinterpret_cast<char *>(copy + 1);
        if (n->Name) std::memcpy(copy->Name, n->Name, length + 1);
        copy->UserWord = n->UserWord;
        *tail = copy;
        tail = &copy->Next;
    }
    request->Progress = progress;
    request->UserObject = user;
    request->Event = OSCreateSemaphoreEvent(&ws->PoolRoot, &ws->PoolGroup, kFile, __LINE__);
    // An empty list begins a new count, so a lone request brings Joined to 1 and a second one to
    // 2.
    if (!list->Requests) {
        list->StopDirectory[0] = '\0';
        list->Joined = 0;
        list->Requests = request;
    } else {
        SearchRequest *last = list->Requests;
        while (last->Next) last = last->Next;
        last->Next = request;
    }
    ++list->Joined;
    return request;
}

}  // namespace

// Matters only to a thread waiting on an empty queue; a walk under way looks at the list and the
// shutdown flag by itself. Does nothing before the first request exists.
void VnlKivoSignalSearchThread(KIVOWorkingSet *ws) {
    SearchList *list = list_of(ws);
    if (list && list->Event) OSSignalSemaphoreEvent(list->Event, kFile, __LINE__);
}

extern "C" int KIVOCheckList(KIVOWorkingSet *ws, FileListNode *files, KivoCheckListProgress progress,
                             uint32_t userObject) {
    if (!ws) return int(KIVO_CHECK_ABORTED);
    OSCriticalSection(2, kFile, __LINE__);
    SearchRequest *request = queue(ws, files, progress, userObject);
    SearchList *list = list_of(ws);
    bool first = list && !list->Started;
    // Decided in the same critical section that queues the request, so it matches the thread's
    // state at that moment.
    bool ended = list && list->Started && !list->Active;
    if (first && request) list->Started = list->Active = 1;
    OSEndCriticalSection(2, kFile, __LINE__);
    if (!request) return int(KIVO_CHECK_ABORTED);

    uint32_t state;
    if (ended || shut_down(ws)) {
        // No thread serves it any more.
        OSCriticalSection(2, kFile, __LINE__);
        request->State = KIVO_CHECK_ABORTED;
        delete_requests(list);
        OSEndCriticalSection(2, kFile, __LINE__);
        if (first) {
            OSCriticalSection(2, kFile, __LINE__);
            // Started stays set, so calls after this one take the ended path too.
            list->Active = 0;
            OSEndCriticalSection(2, kFile, __LINE__);
        }
        report(ws, list, request, nullptr);
    } else if (first) {
        list->Current = request;
        list->CurrentNode = request->Files;
        // Asked once on the caller's own thread before any walk, with the first node as current.
        // Here KIVO_CHECK_ABORTED is the refusing answer, whereas during the walk it is 0.
        if (request->Progress && request->Progress(ws) == int(KIVO_CHECK_ABORTED)) {
            OSCriticalSection(2, kFile, __LINE__);
            request->State = KIVO_CHECK_ABORTED;
            delete_requests(list);
            // No thread was started, so both flags go back and the next call is treated as the
            // first again.
            list->Started = list->Active = 0;
            OSEndCriticalSection(2, kFile, __LINE__);
        } else {
            unsigned long id = OSStartThread("FileSearchThread", FileSearchThread, int(ws->StackSize), ws);
            OSCriticalSection(2, kFile, __LINE__);
            if (id) ws->SearchThread = id;
            OSEndCriticalSection(2, kFile, __LINE__);
            if (id) {
                OSWaitForSemaphoreEvent(request->Event, kFile, __LINE__);
            } else {
                OSCriticalSection(2, kFile, __LINE__);
                list->Active = 0;
                OSEndCriticalSection(2, kFile, __LINE__);
                // Also ends this call's own request. Its event is signalled before the wait below
                // begins, so the event has to keep the signal.
                release_all(ws, list);
                OSWaitForSemaphoreEvent(request->Event, kFile, __LINE__);
            }
        }
    } else {
        VnlKivoSignalSearchThread(ws);
        OSWaitForSemaphoreEvent(request->Event, kFile, __LINE__);
    }
    // Read before the request is freed. By now it is unlinked, and this call is its only owner.
    state = request->State;
    OSCloseSemaphoreEvent(&request->Event, kFile, __LINE__);
    free_nodes(request);
    VnlKivoFreeMemory(request, kFile, __LINE__);
    return int(state);
}

extern "C" uint32_t KIVOCheckListState(KIVOWorkingSet *ws) {
    SearchList *list = list_of(ws);
    return list && list->Current ? list->Current->State : 0;
}

extern "C" uint32_t KIVOCheckListError(KIVOWorkingSet *ws) {
    SearchList *list = list_of(ws);
    return list && list->Current ? list->Current->Error : 0;
}

extern "C" uint32_t KIVOGetCheckListUserObject(KIVOWorkingSet *ws) {
    SearchList *list = list_of(ws);
    return list && list->Current ? list->Current->UserObject : 0;
}

// Gives 0 in the final report of a request, where no node is current.
extern "C" uint32_t KIVOGetFileNode(KIVOWorkingSet *ws) {
    SearchList *list = list_of(ws);
    return list && list->CurrentNode ? list->CurrentNode->UserWord : 0;
}

extern "C" uint32_t KIVOGetFileInfo(KIVOWorkingSet *ws, uint32_t item) {
    static const char *const names[] = {"WriteTime",      "FileSize",         "Attributes",     "AbsoluteName",
                                        "CompanyName",    "FileDescription",  "FileVersion",    "InternalName",
                                        "LegalCopyright", "OriginalFileName", "ProductName",    "ProductVersion",
                                        "CheckSum",       "Language",         "FileStatus"};
    SearchList *list = list_of(ws);
    if (!list || !list->FileInfo || item > 14) return 0;
    const FileReport *r = list->FileInfo;
    uint32_t value = 0;
    switch (item) {
    case 0: value = r->Info ? r->Info->LastWriteTime : 0; break;
    case 1: value = r->Info ? r->Info->Size : 0; break;
    case 2: value = r->Info ? r->Info->Attributes : 0; break;
    // Pointers are returned as 32-bit words, which suits a build with 4-byte pointers. The name
    // lies in a buffer that the next match overwrites, so a callback must copy what it wants to
    // keep.
    case 3: value = uint32_t(reinterpret_cast<uintptr_t>(r->AbsoluteName)); break;
    case 12: value = r->CheckSum; break;
    case 14: value = r->FileStatus; break;
    case 13: value = uint32_t(reinterpret_cast<uintptr_t>(r->Texts[8])); break;
    // Items 4 to 11 map to Texts[0] to Texts[7], so item 6, FileVersion, reads Texts[2]. Language
    // is item 13 but sits in Texts[8], hence its own case.
    default: value = uint32_t(reinterpret_cast<uintptr_t>(r->Texts[item - 4])); break;
    }
    if (DebugCategory(kDebugSearch)) {
        if (item == 3) DebugOutput("KIVOGetFileInfo: %s %s\n", names[item], r->AbsoluteName ? r->AbsoluteName : "");
        else DebugOutput("KIVOGetFileInfo: %s %u\n", names[item], unsigned(value));
    }
    return value;
}
