// The request records: the active list, the request's end, its socket and
// header table, its temporary files, its name-space numbers, and the status
// phrases of its answers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "webagent/base/debug.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/working_set.h"

// Keeps the records that accompany a request from its entry in the active list to the clearing of
// its pool group. Active nodes come from the working set's group and are freed one by one, while
// temporary file nodes come from the request's own group and go with it. FreeHttpRequest ends a
// request by detaching it from the list and then clearing that group. Counters of reading requests
// and the table of status phrases are shared by the whole process.
static const char kFile[] = "http";
// The source word of the header table and the temporary files.
static const char kResponse[] = "response";

namespace {

uint32_t now() { return uint32_t(OSGetTime()); }

struct PhraseRow {
    int Code;
    const char *Phrase;
};

// Searched from top to bottom by VnlKivoGetHttpStatusPhrase. A code without a row, such as 410,
// gets a text made from its class instead.
constexpr PhraseRow kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocol"},
    {200, "Ok"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request Uri Too Large"},
    {415, "Unsupported Media Type"},
    {450, "Elm Login Required"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service unavailable"},
    {504, "Gateway Timeout"},
    {505, "Version Not Supported"},
    {510, "Not Extended"},
};

// Indexed by the code divided by 100, so the order matters: 404 / 100 = 4 picks "Client Error".
const char *const kClasses[] = {"Reserved", "Informational", "Success", "Redirection", "Client Error", "Server Error"};

// A remembered temporary page file, removed when the request ends.
struct KivoFileNode {
    KivoFileNode *Next;
    char *Path;
};

// Puts the path on top of the request's IncludeStack. The group is passed as a local copy, so the
// request's PoolGroup stays as it was whatever the allocator writes back. If no node can be had,
// the path is not remembered and KivoPopIncludeFiles will not remove that file.
void push_file(HTTPRequestPacket *r, const std::string &path) {
    uint32_t group = r->PoolGroup;
    auto *node = static_cast<KivoFileNode *>(
        VnlKivoCallocMemory(&r->WorkingSet->PoolRoot, &group, 1, sizeof(KivoFileNode), kResponse, __LINE__));
    if (!node) return;
    node->Path = VnlKivoDuplicateString(path.c_str(), &r->WorkingSet->PoolRoot, &group, kResponse, __LINE__);
    node->Next = static_cast<KivoFileNode *>(r->IncludeStack);
    r->IncludeStack = node;
}

// Requests that wait for bytes from their client, per pool root.
uint32_t g_reading[KIVO_MEMORY_ROOTS];

}  // namespace

// Adds `step` to the count of the request's pool root. A negative step works through unsigned
// wrap-around: -1 becomes 0xFFFFFFFF, and adding that lowers the count by one. Each rise therefore
// needs its matching fall.
void VnlKivoRequestReading(HTTPRequestPacket *request, int step) {
    if (!request || !request->WorkingSet) return;
    uint32_t root = request->WorkingSet->PoolRoot;
    if (root >= KIVO_MEMORY_ROOTS) return;
    // Relaxed order is enough because the count guards no other data.
    __atomic_add_fetch(&g_reading[root], uint32_t(step), __ATOMIC_RELAXED);
}

// A null working set reads the count of root 0, and a root outside the table reads as 0.
uint32_t VnlKivoRequestsReading(const KIVOWorkingSet *workingSet) {
    uint32_t root = workingSet ? workingSet->PoolRoot : 0;
    return root < KIVO_MEMORY_ROOTS ? __atomic_load_n(&g_reading[root], __ATOMIC_RELAXED) : 0;
}

// Swaps in -1 and returns the old descriptor in one atomic step. Of several threads that close the
// same request, one gets the descriptor and the others get -1, so a number the system has already
// reused is not closed by mistake.
int VnlKivoTakeSocket(int *socket) { return __atomic_exchange_n(socket, -1, __ATOMIC_SEQ_CST); }

int *VnlKivoRequestSocket(HTTPRequestPacket *request) {
    return reinterpret_cast<int *>(reinterpret_cast<char *>(request) + offsetof(HTTPRequestPacket, Socket));
}

// May be called again on the same request: the second call takes -1 and closes nothing.
void CloseHttp(HTTPRequestPacket *request) {
    if (!request) return;
    int s = VnlKivoTakeSocket(VnlKivoRequestSocket(request));
    if (s != -1) OSCloseSocket(s);
}

// ---- active requests ----------------------------------------------------------

void AddRequestToActive(HTTPRequestPacket *request) {
    KIVOWorkingSet *ws = request->WorkingSet;
    // The node is made before the section: until it is linked nobody sees it.
    auto *node = static_cast<KivoActiveNode *>(
        VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(KivoActiveNode), kFile, __LINE__));
    // Section 2 covers the linking, so two threads adding at once cannot lose a node.
    OSCriticalSection(2, kFile, __LINE__);
    if (node) {
        node->Request = request;
        node->Time = now();
        node->Next = ws->ActiveRequests;
        ws->ActiveRequests = node;
    }
    // Null when the allocation failed. The request still runs, and the other list functions accept
    // a request without a node.
    request->ActiveNode = node;
    OSEndCriticalSection(2, kFile, __LINE__);
}

// Unlinks the node and frees it by itself, because it belongs to the working set's group and would
// outlive the request's. A second call finds ActiveNode null and returns.
void RemoveRequestFromActive(HTTPRequestPacket *request) {
    KivoActiveNode *node = request->ActiveNode;
    if (!node) return;
    KIVOWorkingSet *ws = request->WorkingSet;
    // Walks the links rather than the nodes, so the head and a middle node are taken out by the
    // same assignment.
    for (KivoActiveNode **at = &ws->ActiveRequests; *at; at = &(*at)->Next) {
        if (*at != node) continue;
        *at = node->Next;
        break;
    }
    request->ActiveNode = nullptr;
    VnlKivoFreeMemory(node, kFile, __LINE__);
}

void VnlKivoUpdateRequestState(HTTPRequestPacket *request, const char *file, int line) {
    static const char fn[] = "VnlKivoUpdateRequestState";
    if (!request) return;
    KivoActiveNode *node = request->ActiveNode;
    if (!node) {
        DebugOutput("%s[-]: error %s#%d\n", fn, file ? file : "unknown", line);
        return;
    }
    // The pointer is stored, not the text, so `file` must outlive the node, as a string literal
    // does.
    node->File = file;
    node->Line = uint32_t(line);
    node->Time = now();
}

// Takes the request off the active list and hands its pool group to the caller, who then has to
// clear it. A null request gives KIVO_FREE_GROUP.
uint32_t DetachHttpRequest(HTTPRequestPacket *request) {
    if (!request) return KIVO_FREE_GROUP;
    VnlKivoUpdateRequestState(request, kFile, __LINE__);
    RemoveRequestFromActive(request);
    return request->PoolGroup;
}

// The root is read while the request is still whole. KivoPopIncludeFiles has to run earlier if
// temporary files are to be removed, since clearing the group takes the nodes that hold their
// paths.
void FreeHttpRequest(HTTPRequestPacket *request) {
    if (!request) return;
    uint32_t root = request->WorkingSet->PoolRoot;
    VnlKivoClearPool(root, DetachHttpRequest(request), kFile, __LINE__);
}

// ---- header table, temporary files, name spaces and phrases --------------------

HTTPHeaderSymbols *VnlKivoAddHeaderAfter(int socket, uint32_t *root, uint32_t *group, HTTPHeaderSymbols **last,
                                         const char *name, const char *value) {
    // `last` must point at the empty link at the end of the table, because it is overwritten
    // without a look. A caller that goes on with &node->Next appends without walking the table.
    if (!last || !name || !value) return nullptr;
    std::size_t n = std::strlen(name) + 1, v = std::strlen(value) + 1;
    auto *block = static_cast<char *>(
        VnlKivoCallocMemory(root, group, 1, uint32_t(sizeof(HTTPHeaderSymbols) + n + v), kResponse, __LINE__));
    if (!block) return nullptr;
    auto *node = reinterpret_cast<HTTPHeaderSymbols *>(block);
    // Node, name and value share one block. For "Host" and "here", n and v are 5, so the value
    // starts 5 bytes after the name. Neither string may be freed by itself.
    node->Name = block + sizeof(HTTPHeaderSymbols);
    node->Value = node->Name + n;
    std::memcpy(node->Name, name, n);
    std::memcpy(node->Value, value, v);
    *last = node;
    if (DebugCategory(KIVO_DEBUG_HTTP)) DebugOutput("VnlKivoAddHeaderToTable[%d]: %s: %s\n", socket, name, value);
    return node;
}

// Appends by walking to the end, so headers keep their order and a repeated name gets a second
// entry. Node, name and value are separate allocations here.
HTTPHeaderSymbols *VnlKivoAddHeaderToTable(int socket, uint32_t *root, uint32_t *group, HTTPHeaderSymbols **table,
                                           const char *name, const char *value) {
    if (!table || !name || !value) return nullptr;
    auto *node = static_cast<HTTPHeaderSymbols *>(VnlKivoCallocMemory(root, group, 1, sizeof(HTTPHeaderSymbols), kResponse, __LINE__));
    if (!node) return nullptr;
    node->Name = VnlKivoDuplicateString(name, root, group, kResponse, __LINE__);
    node->Value = VnlKivoDuplicateString(value, root, group, kResponse, __LINE__);
    HTTPHeaderSymbols **at = table;
    while (*at) at = &(*at)->Next;
    *at = node;
    if (DebugCategory(KIVO_DEBUG_HTTP)) DebugOutput("VnlKivoAddHeaderToTable[%d]: %s: %s\n", socket, name, value);
    return node;
}

void KivoPushTemporaryFile(HTTPRequestPacket *r, const char *path) {
    if (r && r->WorkingSet && path) push_file(r, path);
}

// Removes the files from the last pushed to the first. The result of unlink is not looked at, so a
// file that is already gone does not stop the rest.
void KivoPopIncludeFiles(HTTPRequestPacket *r) {
    while (auto *node = static_cast<KivoFileNode *>(r->IncludeStack)) {
        // The stack moves on before the node is freed, because Next is lost with it.
        r->IncludeStack = node->Next;
        if (node->Path) {
            unlink(node->Path);
            VnlKivoFreeMemory(node->Path, kResponse, __LINE__);
        }
        VnlKivoFreeMemory(node, kResponse, __LINE__);
    }
}

// A counter of 0 means that no number was given yet. The first number is drawn from 10 to 99: a
// remainder of 7 is drawn again, 42 is taken, and the next call gives 43.
uint16_t VnlKivoGetNameSpace(HTTPRequestPacket *request) {
    uint16_t counter = request->NameSpaceCounter;
    if (counter == 0) {
        do counter = uint16_t((uint32_t(OSGetTime()) + uint32_t(std::rand())) % 100);
        while (counter < 10);
    } else {
        counter = uint16_t(counter + 1);
        // 65535 + 1 wraps to 0 in 16 bits; going on at 10 keeps 0 free for its meaning of not yet
        // set.
        if (counter == 0) counter = 10;
    }
    request->NameSpaceCounter = counter;
    return counter;
}

// `buffer` must hold KIVO_PHRASE_SIZE bytes. Code 410 has no row and gives "Status Code Class,
// Client Error, Code 410"; 600 gives class 6, which is outside the table and becomes "Reserved".
char *VnlKivoGetHttpStatusPhrase(int code, char *buffer) {
    if (!buffer) return nullptr;
    for (const PhraseRow &row : kPhrases) {
        if (row.Code != code) continue;
        std::snprintf(buffer, KIVO_PHRASE_SIZE, "%s", row.Phrase);
        return buffer;
    }
    int c = code / 100;
    const char *word = c >= 0 && c <= 5 ? kClasses[c] : "Reserved";
    std::snprintf(buffer, KIVO_PHRASE_SIZE, "Status Code Class, %s, Code %d", word, code);
    return buffer;
}
