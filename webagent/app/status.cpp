// The summary and detailed status reports, and the export of page tags.
#include "webagent/app/status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "vnl/kivo_isapi.h"
#include "webagent/app/config_file.h"
#include "webagent/app/extension.h"
#include "webagent/app/page.h"
#include "webagent/app/server_calls.h"
#include "webagent/app/system_tags.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/http_request.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/working_set.h"

// Builds two plain text reports about the extensions in a working set and keeps the tag tables
// that extensions export. For a report, the control block is checked first, then the extension
// list is copied under critical section 2, and the text is put together and sent from that copy
// with the section already left. The detailed report also compares each copied entry with the
// stored configuration records and probes the matching instances. The tag export is a separate
// path that changes the list at ws->PageTags, and it holds the same section from the search to the
// linking of the new table.
static const char kFile[] = "status";

namespace {

// What a report needs of one reference, copied under critical section 2
// so that the report never reads a reference another thread removes.
struct Entry {
    std::string Name;
    bool Hidden;
    std::string Port;
    KIVOIsapiReference Copy;  // the fields the details read (no pointers)
    std::string RootUrl;      // the "ROOTUrl=" line of the first description
};

// The count covers every reference in the list, while names of at most one character get no entry.
// Three references of which one is named "/" give a count of 3 and two entries.
std::vector<Entry> entries(KIVOWorkingSet *ws, uint32_t *count) {
    std::vector<Entry> out;
    *count = 0;
    OSCriticalSection(2, kFile, __LINE__);
    for (KIVOIsapiReference *ref = ws->ExtensionList; ref; ref = ref->Next) {
        ++*count;
        // The name may fill its array without a NUL, so the length is bounded by the array size.
        std::string name(ref->Name, strnlen(ref->Name, sizeof ref->Name));
        if (name.size() <= 1) continue;
        for (char &c : name)
            if (c == '\\') c = '/';
        Entry e;
        e.Name = name;
        e.Hidden = (ref->Flags & 0x2) != 0;
        e.Port.assign(ref->HostInetPort, strnlen(ref->HostInetPort, sizeof ref->HostInetPort));
        if (ref->Description && ref->DescriptionCount && ref->Description[0].Size && ref->Description[0].Content) {
            // VnlKivoFindUrl turns its second argument to upper case in place, so it gets a copy
            // and the live description stays as it was.
            std::string copy = ref->Description[0].Content;
            // Zeroed because VnlKivoFindUrl leaves the output untouched when there is no link;
            // RootUrl is then empty.
            char line[512] = {};
            VnlKivoFindUrl(ref->Description[0].Content, copy.data(), line, sizeof line);
            e.RootUrl = line;
        }
        std::memcpy(&e.Copy, ref, sizeof e.Copy);
        // What these pointers lead to belongs to the live list, which may change as soon as
        // section 2 is left.
        e.Copy.Next = nullptr;
        e.Copy.Description = nullptr;
        e.Copy.Properties = nullptr;
        out.push_back(e);
    }
    OSEndCriticalSection(2, kFile, __LINE__);
    return out;
}

// Sends header and body in that order. A control block status of 0 or 200 leaves the request's own
// status alone.
void send_report(_EXTENSION_CONTROL_BLOCK *cb, const std::string &body) {
    HTTPRequestPacket *r = static_cast<HTTPRequestPacket *>(cb->ConnectionId);
    if (cb->StatusCode && cb->StatusCode != 200) r->Status = cb->StatusCode;
    char cookie[200] = "";
    uint32_t size = sizeof cookie;
    cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_GET_COOKIE, nullptr, &size, cookie);
    // Ends the text even if the call filled the whole buffer, since the header below prints it
    // with %s.
    cookie[sizeof cookie - 1] = '\0';
    char header[400];
    // The fixed text, the length and a cookie of at most 199 characters come to less than 300
    // bytes, so the header fits.
    std::snprintf(header, sizeof header, "Content-type: text/html\r\nContent-length: %d\r\nSet-Cookie: %s\r\n\r\n",
                  int(body.size()), cookie);
    uint32_t length = uint32_t(std::strlen(header));
    cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, &length, header);
    uint32_t bytes = uint32_t(body.size());
    // The detailed report has an empty body when there are no entries; then only the header goes
    // out.
    if (bytes) cb->WriteClient(cb->ConnectionId, body.data(), &bytes, 0);
}

// Returns null unless both callbacks, the request and its working set are there, so the two
// reports can use them without further tests.
_EXTENSION_CONTROL_BLOCK *usable(void *controlBlock) {
    auto *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(controlBlock);
    if (!cb || !cb->ServerSupportFunction || !cb->WriteClient) return nullptr;
    auto *r = static_cast<HTTPRequestPacket *>(cb->ConnectionId);
    return r && r->WorkingSet ? cb : nullptr;
}

}  // namespace

// A hidden extension "\tools" and one named "x" give ISAPIExtension=/tools, Hidden=yes and
// ExtensionCount=2, each on its own line.
void SendStatusReportResponse(void *controlBlock) {
    _EXTENSION_CONTROL_BLOCK *cb = usable(controlBlock);
    if (!cb) return;
    KIVOWorkingSet *ws = static_cast<HTTPRequestPacket *>(cb->ConnectionId)->WorkingSet;
    uint32_t count = 0;
    std::string body;
    for (const Entry &e : entries(ws, &count))
        body += "ISAPIExtension=" + e.Name + "\r\n" + (e.Hidden ? "Hidden=yes\r\n" : "");
    body += "ExtensionCount=" + std::to_string(count) + "\r\n";
    send_report(cb, body);
}

void SendStatusReportDetailResponse(void *controlBlock) {
    _EXTENSION_CONTROL_BLOCK *cb = usable(controlBlock);
    if (!cb) return;
    KIVOWorkingSet *ws = static_cast<HTTPRequestPacket *>(cb->ConnectionId)->WorkingSet;
    uint32_t count = 0;
    std::string body;
    for (const Entry &e : entries(ws, &count)) {
        // The port is compared as text, so only exactly "2301" counts as a proxy. RootUrl is empty
        // or already ends in CR LF.
        body += "ISAPIExtension=" + e.Name + "\r\n" + (e.Hidden ? "Hidden=yes\r\n" : "") +
                (e.Port == "2301" ? "Proxy=Yes" : "Proxy=No") + "\r\n" + e.RootUrl;
        char details[600];
        VnlKivoFindDetails(&e.Copy, ws, details, sizeof details);
        body += details;
    }
    send_report(cb, body);
}

// Writes one of three results: a single blank when no configuration is loaded, the Running lines
// for the first record that passes all tests, or State=Registered.
void VnlKivoFindDetails(const KIVOIsapiReference *ref, KIVOWorkingSet *ws, char *text, uint32_t size) {
    if (!text || size == 0) return;
    text[0] = '\0';
    if (!ref || !ws) return;
    // The image is released after every write, so the records are read
    // afresh; the file's lock is held only while they are copied, and the
    // probes run without it (and without section 2).
    VnlKivoReadConfiguration(ws);
    auto *image = static_cast<KivoConfiguration *>(ws->Configuration);
    std::vector<KIVORecord> records;
    if (image)
        for (KivoConfigurationLink *link = image->Records; link && link->Record; link = link->Next)
            records.push_back(*link->Record);
    // The records were copied by value, so they stay usable after this; the image pointer is only
    // tested for null from here on.
    CloseConfiguration(ws);
    if (!image) {
        std::snprintf(text, size, " ");
        return;
    }
    // A port text that is empty or not a number gives 0, which matches no record, and the result
    // is Registered.
    uint32_t port = uint32_t(std::atoi(ref->HostInetPort));
    KIVOIsapiReference probe;
    std::memcpy(&probe, ref, sizeof probe);
    for (KIVORecord &record : records) {
        if (port == 0 || record.Port != port) continue;
        // The names come from stored records and are used as C strings below, so an end is forced
        // on both arrays.
        record.Name[sizeof record.Name - 1] = '\0';
        record.KIVOVersion[sizeof record.KIVOVersion - 1] = '\0';
        // The port comparison comes first so that only records on the right port are probed. Until
        // a server hands over its table, this call answers 0 and nothing is reported as running.
        if (VnlKivoServerCalls()->CheckActive(ws, port, record.Name) != 5) continue;
        if (!VnlKivoMatchIsapiName(ws, record.ConfigurationId, &probe)) continue;
        char version[40] = "";
        if (std::strlen(record.KIVOVersion) > 1)
            std::snprintf(version, sizeof version, "KIVOVersion=%s\r\n", record.KIVOVersion);
        // Version numbers 2, 1 and 7 print as 2.1.7, followed by the pre-release mark unless
        // FinalRelease is set.
        std::snprintf(text, size,
                      "State=Running\r\nKIVOName=%s\r\n%sKIVOType=%d\r\nHTTPServer=Varnel HTTP Server %d.%d.%d %s\r\n",
                      record.Name, version, int(record.KIVOType), int(record.MajorVersion), int(record.MinorVersion),
                      int(record.BuildVersion), record.FinalRelease ? "" : "(Pre-Release)");
        return;
    }
    std::snprintf(text, size, "State=Registered\r\n");
}

// Replaces the table of an extension. A missing or empty table returns 0 before anything is
// removed, so an earlier table stays in force.
int KIVOExportHtmlTags(KIVOWorkingSet *ws, const char *extension, const KIVOHtmlTags *tags) {
    if (!ws || !extension) return 0;
    OSCriticalSection(2, kFile, __LINE__);
    int result = 0;
    std::size_t rows = 0;
    for (const KIVOHtmlTags *row = tags; row && row->Name; ++row) {
        // A row without a handler is left out and turns the result into 10, but the other rows are
        // still exported.
        if (row->Handler) ++rows;
        else result = 10;
    }
    if (!tags || !tags->Name) {
        OSEndCriticalSection(2, kFile, __LINE__);
        return 0;
    }
    // Points at the link rather than the node, so the head is unlinked like any other node. After
    // the loop it is the null link at the end, where the new node goes.
    auto **link = reinterpret_cast<KivoPageTagNode **>(&ws->PageTags);
    while (*link) {
        KivoPageTagNode *node = *link;
        if (node->Extension && std::strlen(node->Extension) == std::strlen(extension) &&
            strcasecmp(node->Extension, extension) == 0) {
            *link = node->Next;
            VnlKivoFreeMemory(node->Extension, kFile, __LINE__);
            VnlKivoFreeMemory(node->Table, kFile, __LINE__);
            VnlKivoFreeMemory(node, kFile, __LINE__);
            // The link already leads to the next node, so it must not be advanced here.
            continue;
        }
        link = &node->Next;
    }
    uint32_t group = ws->PoolGroup;
    auto *node = static_cast<KivoPageTagNode *>(
        VnlKivoCallocMemory(&ws->PoolRoot, &group, 1, sizeof(KivoPageTagNode), kFile, __LINE__));
    char *name = node ? static_cast<char *>(VnlKivoCallocMemory(&ws->PoolRoot, &group, 1, std::strlen(extension) + 1, kFile, __LINE__)) : nullptr;
    // One zeroed row more than needed serves as the end mark. Three rows with one lacking a
    // handler take 2 + 1 rows. A failed allocation makes the later ones null too, so testing the
    // table covers all three.
    auto *table = name ? static_cast<KIVOHtmlTags *>(
                             VnlKivoCallocMemory(&ws->PoolRoot, &group, rows + 1, sizeof(KIVOHtmlTags), kFile, __LINE__))
                       : nullptr;
    if (!table) {
        if (name) VnlKivoFreeMemory(name, kFile, __LINE__);
        if (node) VnlKivoFreeMemory(node, kFile, __LINE__);
        OSEndCriticalSection(2, kFile, __LINE__);
        return 1;
    }
    std::memcpy(name, extension, std::strlen(extension) + 1);
    std::size_t i = 0;
    // Rows are copied, but not the Name strings they point to, so these must live as long as the
    // table is exported.
    for (const KIVOHtmlTags *row = tags; row->Name; ++row)
        if (row->Handler) table[i++] = *row;
    node->Extension = name;
    node->Table = table;
    node->Next = nullptr;
    *link = node;
    OSEndCriticalSection(2, kFile, __LINE__);
    return result;
}
