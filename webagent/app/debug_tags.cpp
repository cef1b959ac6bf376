// The debug tags: the debug pages' rights, held requests, hex dumps, the
// debug file, pools, categories and console, search paths and active
// requests; and the calls of the hold lists and the request-free hold.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "webagent/app/debug_tags.h"
#include "webagent/app/extension.h"
#include "webagent/app/login.h"
#include "webagent/app/page.h"
#include "webagent/app/system_tag_kit.h"
#include "webagent/app/system_tags.h"
#include "webagent/base/debug.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/working_set.h"

// Prints diagnostic output for page tags: a handler gets the control block, a print callback and a
// time value, where describe mode selects a help text or bare table headers instead of data. The
// handlers that need the debug rights ask debug_allowed and print the reserved-tag text, or no
// data, when it refuses. The working set's lists of extensions, held requests, page tags and
// active requests are walked inside critical section 2, so their nodes stay linked during the
// walk. DebugActiveRequests also raises the request-free hold before its walk and lowers it
// afterwards. StringIsapiECB and MemoryHexDump share hex_lines for their dumps.
static const char kFile[] = "systags";

using namespace kivo_tags;

namespace {

const char kReservedTag[] = "<!=ReservedTag>This is a reserved tag for internal use only.<!/ReservedTag>\r\n";

// Just the returned flag counts here; the path buffer is discarded.
bool debug_installed() {
    char path[300];
    return VnlKivoIsDebugFormAvailable(path, sizeof path) != 0;
}

// Read and write rights on the built-in extension's "Debug" property, asked
// by its full name so that pages of every extension get the same answer.
bool debug_rights(_EXTENSION_CONTROL_BLOCK *cb) {
    HTTPRequestPacket *r = request_of(cb);
    if (!r || !cb->ServerSupportFunction) return false;
    std::string query;
    // The query is copied out of the reference while the section is held, and the server callback
    // is called after it is left, so this function does not hold the section during that call.
    OSCriticalSection(2, kFile, __LINE__);
    for (KIVOIsapiReference *e = r->WorkingSet->ExtensionList; e; e = e->Next)
        if (std::strcmp(e->Name, "/") == 0) {
            // A port text of 8080 gives ":8080//Debug". The strnlen keeps the copy inside the
            // field even when it has no terminator.
            query = ":" + std::string(e->HostInetPort, strnlen(e->HostInetPort, sizeof e->HostInetPort)) + "//Debug";
            break;
        }
    OSEndCriticalSection(2, kFile, __LINE__);
    // Without an extension named "/" there is nothing to ask about, which counts as no rights.
    if (query.empty()) return false;
    uint32_t rights = 0;
    cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_CHECK_SECURITY, query.data(), nullptr, &rights);
    // The value must match exactly: an answer with just some of these bits, or the initial 0 when
    // the call stores nothing, counts as no rights.
    return rights == 0x80000003u;
}

// The installed test comes first, so the server is not asked about rights when the debug form is
// absent.
bool debug_allowed(_EXTENSION_CONTROL_BLOCK *cb) { return debug_installed() && debug_rights(cb); }

// Lines of 16 bytes: address, hex part padded to 48, printable characters.
void hex_lines(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, const uint8_t *data, uintptr_t address,
               long count, bool wide) {
    // Sixteen groups of three characters and a terminator need 49 bytes of hex, and sixteen
    // characters with theirs need 17 of text, so a full line fits both buffers.
    char hex[64] = "", text[20] = "";
    int n = 0;
    uintptr_t line = address;
    for (long i = 0; i < count; ++i) {
        // n is the column in the line. With address 0x1000 the byte at i = 16 begins a new line
        // labelled 0x1010.
        if (n == 0) line = address + uintptr_t(i);
        // A null data pointer shows 0xFF for each byte, so no memory is read in that case.
        uint8_t b = data ? data[i] : 0xFF;
        // Byte n starts at column 3 * n: 0x4A at n = 2 writes "4A " at offset 6, over the
        // terminator left by the byte before.
        std::snprintf(hex + 3 * n, sizeof hex - 3 * n, "%02X ", b);
        // b is unsigned, so isprint gets a value from 0 to 255, which it accepts; a negative char
        // would be outside its domain.
        text[n] = std::isprint(b) ? char(b) : '.';
        text[++n] = '\0';
        // The last byte also ends a line, so 20 bytes give one line of 16 and one of 4.
        if (n == 16 || i + 1 == count) {
            // The wide form shows 16 address digits; the other one keeps the low 32 bits of the
            // address and shows 8.
            if (wide) print(cb, "%016lX: %-48s- %-16s\r\n", static_cast<unsigned long>(line), hex, text);
            else print(cb, "%08X: %-48s- %-16s\r\n", unsigned(line), hex, text);
            n = 0;
            hex[0] = text[0] = '\0';
        }
    }
}

// The order is the index given to section_row: TableDisplayTags passes 0 for the request's tag
// stack, 2 for SystemFormTags and 3 for the page tags.
const char *kSectionRows[] = {"<!=ProcessTags>Process Tags<!/ProcessTags>", "<!=UserTags>User Defined Tags<!/UserTags>",
                              "<!=SystemTags>System Tags<!/SystemTags>",
                              "<!=ExportedTags>Exported Tags<!/ExportedTags>"};

void section_row(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, int which) {
    // The text is a format string, so a literal percent sign has to be doubled.
    print(cb,
          "<tr> <td colspan=2 width=100%% bgcolor=#006699>  <font color=#FFFFFF size=4 face=Arial>   <b>    %s\r\n"
          "   </b>  </font> </td></tr>",
          kSectionRows[which]);
}

// A debug tag: ReservedTag in describe mode without the rights, else its
// description; data only with the rights.
bool debug_gate(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time, const std::string &description,
                bool *allowed) {
    *allowed = debug_allowed(cb);
    // In describe mode the result is false even with the rights, so a caller that stops on false
    // prints the description and no data.
    if (time != kDescribe) return *allowed;
    print(cb, "%s", *allowed ? description.c_str() : kReservedTag);
    return false;
}

// The name starts empty and its last byte is set to NUL after the call, so the result is a
// terminated text whether the server stores nothing or fills the whole buffer.
std::string debug_file_name(_EXTENSION_CONTROL_BLOCK *cb) {
    char name[260] = "";
    uint32_t size = sizeof name;
    if (cb->ServerSupportFunction) cb->ServerSupportFunction(cb->ConnectionId, 2003, nullptr, &size, name);
    name[sizeof name - 1] = '\0';
    return name;
}

}  // namespace

uint32_t StringIsapiECB(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    const char *option = options_of(r);
    // An empty option is handled like describe mode, so the tag then lists the options it knows.
    if (time == kDescribe || !*option) {
        print(cb, "%s",
              "</pre>&lt;!.StringIsapiECB=[options]&gt; where [options] are;\r\n<ul>\r\n<li>lpszMethod\r\n"
              "<li>lpszQueryString\r\n<li>lpszPathInfo\r\n<li>lpszPathTranslated\r\n<li>cbTotalBytes\r\n"
              "<li>cbAvailable\r\n<li>lpszContentType\r\n<li>lpbData\r\n</ul>\r\n<pre>");
        return 1;
    }
    // Skips null values and escapes the rest for HTML. With slash set, backslashes are replaced in
    // the control block's own string, so later readers of that path see the changed text too.
    auto text = [&](char *value, bool slash) {
        if (!value) return;
        if (slash)
            for (char *p = value; *p; ++p)
                if (*p == '\\') *p = '/';
        print(cb, "%s", html(value).c_str());
    };
    // The names are compared without regard to case, and an unknown option prints nothing.
    if (stricmp(option, "lpszMethod") == 0) text(cb->Method, false);
    else if (stricmp(option, "lpszQueryString") == 0) text(cb->QueryString, false);
    else if (stricmp(option, "lpszPathInfo") == 0) text(cb->PathInfo, true);
    else if (stricmp(option, "lpszPathTranslated") == 0) text(cb->PathTranslated, true);
    else if (stricmp(option, "cbTotalBytes") == 0) print(cb, "%d", int(cb->TotalBytes));
    else if (stricmp(option, "cbAvailable") == 0) print(cb, "%d", int(cb->AvailableBytes));
    else if (stricmp(option, "lpszContentType") == 0) text(cb->ContentType, false);
    else if (stricmp(option, "lpbData") == 0) {
        print(cb, "lpbData (%d cbAvailable bytes)\r\n", int(cb->AvailableBytes));
        // When Data is null, hex_lines prints AvailableBytes values of 0xFF from address 0 on.
        hex_lines(cb, print, cb->Data, cb->Data ? reinterpret_cast<uintptr_t>(cb->Data) : 0,
                  long(cb->AvailableBytes), false);
    }
    return 1;
}

// The fields of a parameter text: separated by '&', each up to its first
// '&', CR or LF.

uint32_t DebugMemoryHexDump(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    // The range comes from the query string as Address and Size fields, which MemoryHexDump parses
    // and checks.
    if (!print) return 1;
    bool allowed = debug_allowed(cb);
    if (time == kDescribe) {
        print(cb, "%s", allowed ? "</pre>Dump a memory address.<pre>" : kReservedTag);
        return 1;
    }
    if (!allowed) return 1;
    print(cb, "<PRE>");
    MemoryHexDump(cb, print, cb->QueryString);
    print(cb, "</PRE>");
    return 1;
}

// Carries out the hold and release commands in the parameters and then prints the list. Both
// happen in one stay in critical section 2, so the table shows the list exactly as these commands
// left it.
uint32_t DebugHoldRequests(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    bool allowed = debug_allowed(cb);
    if (time == kDescribe) {
        print(cb, "%s",
              allowed ? "</pre>Display the currently defined requests placed on hold for memory examination.<pre>"
                      : kReservedTag);
        return 1;
    }
    if (!allowed) return 1;
    // The parameters are parsed before the section is entered, which keeps that work outside the
    // lock.
    const char *params = VnlKivoParseMethod(cb);
    KIVOWorkingSet *ws = r->WorkingSet;
    OSCriticalSection(2, kFile, __LINE__);
    std::string url;
    bool have = false;
    // Fields act in their order, and a Hold field uses the last HoldUrl before it.
    // "HoldUrl=/a&Hold=Hold Url" adds /a, while a Hold field ahead of any HoldUrl does nothing.
    for (const std::string &f : fields_of(params)) {
        if (f.size() >= 8 && strnicmp(f.c_str(), "HoldUrl=", 8) == 0) {
            url = f.substr(8);
            have = true;
        } else if (have && f.size() >= 13 && strnicmp(f.c_str(), "Hold=Hold Url", 13) == 0) {
            AddHoldRequest(r, url.c_str());
        } else if (have && f.size() >= 16 && strnicmp(f.c_str(), "Hold=Release Url", 16) == 0) {
            RemoveHoldRequest(r, url.c_str());
        }
    }
    // The printed text holds page tags itself, so it relies on being expanded after this call. The
    // script writes the table when the expanded security tag reads ReadWrite.
    print(cb, "%s",
          "<p><SCRIPT LANGUAGE=JavaScript>\r\n<!--\r\nif (\"<!.StringCheckSecurity=Debug>\" == \"ReadWrite\") {\r\n"
          "document.writeln(\"<table><tr><td bgcolor=#006699><font color=#FFFFFF size=4 face=Arial><b>"
          "<!=HoldRequests>Hold Requests<!/HoldRequests></b></font></td></tr>\");\r\n");
    // The guard ends the walk after 100000 nodes, so a list that loops back on itself cannot keep
    // the section held forever.
    int guard = 0;
    for (KivoHeldRequest *h = ws->HeldRequests; h && guard < 100000; h = h->Next, ++guard) {
        // HTML escaping comes first and script escaping second, because the browser undoes them in
        // the reverse order: it reads the script string and then parses the HTML that string
        // writes.
        std::string u = KivoScriptEscape(KivoHtmlEscape(h->Url).c_str());
        print(cb, "document.writeln(\"<tr><td> <a href='?HoldUrl=%s&Hold=Release+Url'>%s</a></td></tr>\");\r\n",
              u.c_str(), u.c_str());
    }
    print(cb, "%s",
          "document.writeln(\"</table><form method=get><input type=text name=HoldUrl value='<!^HoldUrl>'>"
          "<input type=submit name=Hold value='<!=HoldUrl>Hold Url<!/HoldUrl>'>"
          "<input type=submit name=Hold value='<!=ReleaseUrl>Release Url<!/ReleaseUrl>'></form>\");\r\n"
          "}\r\n// -->\r\n</SCRIPT>\r\n");
    OSEndCriticalSection(2, kFile, __LINE__);
    return 1;
}

uint32_t TableDisplayTags(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    if (time == kDescribe) {
        print(cb, "%s", "</pre>Display the currently defined forms processing tags as an HTML table.<pre>");
        return 1;
    }
    int guard = 0;
    for (auto *t = static_cast<TagStack *>(r->TagStack); t && guard < 100000; t = t->Next, ++guard) {
        // The heading is printed with the first element, so an empty tag stack leaves no heading
        // behind.
        if (guard == 0) section_row(cb, print, 0);
        print(cb, "<tr> <td>&lt;!.%s&gt; </td>", html(t->Name).c_str());
        print(cb, " <td>%s </td></tr>\r\n", html(t->Value).c_str());
    }
    // The table ends at the row whose Name is null.
    for (KIVOHtmlTags *row = SystemFormTags; row->Name; ++row) {
        if (row == SystemFormTags) section_row(cb, print, 2);
        print(cb, "<tr> <td>&lt;!.%s&gt; </td> <td> <pre>", row->Name);
        // A handler run in describe mode prints its own help text, which becomes this cell. For
        // this function's own row the call ends in the describe branch above, so it goes one level
        // deep and no further.
        if (row->Handler && row->Handler != TableDisplayTags) row->Handler(cb, print, kDescribe);
        else if (row->Handler) TableDisplayTags(cb, print, kDescribe);
        print(cb, " </pre> </td></tr>\r\n");
    }
    bool first = true;
    OSCriticalSection(2, kFile, __LINE__);
    // The names are copied out under the section and printed after it, so the print callback does
    // not run inside this section and the nodes may change meanwhile.
    std::vector<std::string> exported;
    for (auto *n = static_cast<KivoPageTagNode *>(r->WorkingSet->PageTags); n; n = n->Next)
        for (KIVOHtmlTags *t = n->Table; t && t->Name; ++t)
            exported.push_back(html(n->Extension) + "/" + html(t->Name));
    OSEndCriticalSection(2, kFile, __LINE__);
    for (const std::string &e : exported) {
        if (first) section_row(cb, print, 3);
        first = false;
        print(cb, "<tr> <td colspan=2>&lt;!.%s&gt; </td></tr>\r\n", e.c_str());
    }
    return 1;
}

uint32_t DebugFormAvailable(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    bool allowed;
    if (!print || !r || !debug_gate(cb, print, time, "</pre>Provide link to debug forms.<pre>", &allowed)) return 1;
    // Reached only past the gate, so describe mode or missing rights do not register the archive
    // from here.
    KIVORegisterArchive(r->WorkingSet, "/", "debug.zip");
    print(cb, "%s", "<br><a href=/debug.htm><b>Debug</b></a>");
    return 1;
}

uint32_t DebugFileInformation(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    std::string name = debug_file_name(cb);
    bool allowed;
    if (!debug_gate(cb, print, time,
                    "</pre>Retrieve the contents of the current debug file <b>" + html(name.c_str()) +
                        "</b> for viewing.<pre>",
                    &allowed))
        return 1;
    const char *form = VnlKivoParseMethod(cb);
    if (form && *form) DebugSetCategoryForm(form);
    // The name is asked for again because applying the category form may have changed which file
    // is in use.
    name = debug_file_name(cb);
    print(cb, "<PRE>");
    DebugFileText(cb, print, name);
    print(cb, "</PRE>");
    return 1;
}

uint32_t DebugPoolInformation(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    bool allowed;
    if (!print || !debug_gate(cb, print, time, "</pre>Dump the internal memory pools.<pre>", &allowed)) return 1;
    print(cb, "<PRE>");
    VnlKivoDumpMemoryObject(cb, cb->QueryString, print);
    print(cb, "</PRE>");
    return 1;
}

uint32_t DebugCategoriesForm(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    bool allowed;
    if (!print || !debug_gate(cb, print, time, "</pre>Output the debug categories as a form.<pre>", &allowed))
        return 1;
    const char *form = VnlKivoParseMethod(cb);
    // Submitted settings are applied before the form is printed, so the form shows the new state.
    if (form && *form) DebugSetCategoryForm(form);
    DebugCategoryForm(cb, print);
    return 1;
}

uint32_t DebugAppletConsole(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    // Worked out before the gate and returned on both paths, so missing rights change what is
    // printed but not the result.
    uint32_t result = later(r, 1, time);
    bool allowed;
    if (!print ||
        !debug_gate(cb, print, time,
                    "</pre>Enable the login applet console when the 'applet' debug category is enabled.<pre>",
                    &allowed))
        return result;
    if (DebugCategory(0x40000)) {
        print(cb, "%s", "<PARAM NAME=DebugAppletConsole VALUE=true>");
        DebugOutput("DebugAppletConsole: true\n");
    }
    return result;
}

uint32_t DebugMemoryObject(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    if (!print) return 1;
    // Both arrays are begun whatever the rights are; the pool data follow only with the rights and
    // outside describe mode.
    ArrayWriter root{cb, print, "ObjectMemoryRoot", "MemoryRoot", "MemoryRootCount"};
    root.begin({"TotalMemory", "FreeMemory"});
    ArrayWriter pool{cb, print, "ObjectMemoryPool", "MemoryPool", "MemoryPoolCount"};
    pool.begin({"Root", "Pool", "MemoryGroup", "PoolSize", "LargestSize", "Name"});
    if (time != kDescribe && debug_allowed(cb)) VnlKivoDumpMemoryPoolObject(cb, print);
    return 1;
}

uint32_t DebugSearchPaths(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    bool allowed;
    if (!print || !r) return 1;
    allowed = debug_allowed(cb);
    if (!allowed) {
        if (time == kDescribe) print(cb, "%s", kReservedTag);
        return 1;
    }
    std::string url;
    bool have = false;
    // With several Url fields the last one wins. Without any, the request's own FilePath is
    // searched and extension stays null.
    for (const std::string &f : fields_of(VnlKivoParseMethod(cb)))
        if (f.size() >= 4 && strnicmp(f.c_str(), "Url=", 4) == 0) {
            url = f.substr(4);
            have = true;
        }
    char path[260] = "";
    KIVOIsapiReference *extension = nullptr;
    if (have) {
        extension = VnlKivoMapUrlToExtension(r->WorkingSet, url.c_str());
        VnlKivoMapUrlToPath(r, extension, url.c_str(), path);
    } else if (r->FilePath) {
        std::snprintf(path, sizeof path, "%s", r->FilePath);
    }
    if (!path[0]) return 1;
    char relative[260] = "", name[260] = "";
    int htm = 0, cache = 0;
    // The values stored in relative, name, htm and cache are dropped; the search gets print and
    // time so that it can report through them.
    VnlKivoSearchHtmlForm(cb, extension, path, relative, name, &htm, &cache, print, time);
    return 1;
}

uint32_t DebugActiveRequests(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    ArrayWriter a{cb, print, "ObjectActiveHTTPRequest", "ActiveHTTPRequest", "ActiveRequestCount"};
    a.begin({"Socket", "MemoryGroup", "FullUri", "BytesReceived", "File", "Line", "Time"});
    if (time == kDescribe) return 1;
    if (debug_allowed(cb)) {
        // Raised before the walk and lowered after it on the same path. The two calls must stay
        // paired, or the count in the working set stays up for good.
        HTTPBlockRequestFree(r);
        OSCriticalSection(2, kFile, __LINE__);
        int guard = 0;
        for (KivoActiveNode *n = r->WorkingSet->ActiveRequests; n && guard < 100000; n = n->Next, ++guard) {
            // A node may have no request; it is then shown with socket -1, no address and 0 bytes.
            HTTPRequestPacket *q_ = n->Request;
            char group[24], source[16];
            std::snprintf(group, sizeof group, "%016lX", static_cast<unsigned long>(q_ ? q_->PoolGroup : 0));
            // A request with no URL text is shown by its peer address. source belongs to this pass
            // of the loop, so uri has to be used before the pass ends.
            const char *uri = q_ && q_->Url && *q_->Url ? q_->Url : (q_ ? GetRequestSource(q_, source) : "");
            a.element({num(q_ ? q_->Socket : -1), q(group), q(uri), num(q_ ? int32_t(q_->BytesReceived) : 0),
                       q(n->File ? n->File : ""), num(int32_t(n->Line)), q(local_date(n->Time).c_str())});
        }
        OSEndCriticalSection(2, kFile, __LINE__);
        HTTPReleaseRequestFree(r);
    }
    a.end(true);
    return 1;
}

// Returns 0 when the URL is added or already held in any letter case, and 1 when memory runs out.
// It changes the list without locking, so the caller holds critical section 2 as DebugHoldRequests
// does.
int AddHoldRequest(HTTPRequestPacket *r, const char *url) {
    KIVOWorkingSet *ws = r->WorkingSet;
    std::size_t n = std::strlen(url);
    int guard = 0;
    for (KivoHeldRequest *h = ws->HeldRequests; h && guard < 100000; h = h->Next, ++guard)
        if (std::strlen(h->Url) == n && stricmp(h->Url, url) == 0) return 0;
    // One block carries the node and its text, with Url pointing just behind the node, so freeing
    // the node in RemoveHoldRequest frees the text as well.
    auto *node = static_cast<KivoHeldRequest *>(
        VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, uint32_t(sizeof(KivoHeldRequest) + n + 1), kFile, __LINE__));
    if (!node) return 1;
    node->Url = reinterpret_cast<char *>(node + 1);
    std::memcpy(node->Url, url, n + 1);
    node->Next = ws->HeldRequests;
    ws->HeldRequests = node;
    return 0;
}

// Frees the first entry that matches in any letter case, and does nothing without a match. `at`
// points to the link leading to the node, so the list head needs no case of its own. The caller
// holds critical section 2.
void RemoveHoldRequest(HTTPRequestPacket *r, const char *url) {
    KIVOWorkingSet *ws = r->WorkingSet;
    std::size_t n = std::strlen(url);
    for (KivoHeldRequest **at = &ws->HeldRequests; *at; at = &(*at)->Next) {
        KivoHeldRequest *h = *at;
        if (std::strlen(h->Url) != n || stricmp(h->Url, url) != 0) continue;
        *at = h->Next;
        VnlKivoFreeMemory(h, kFile, __LINE__);
        return;
    }
}

char *GetRequestSource(HTTPRequestPacket *r, char *buffer) {
    uint8_t b[4];
    std::memcpy(b, &r->PeerAddress, 4);
    std::snprintf(buffer, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buffer;
}

// Returns the raised count, or 0 when r is null or fails the pool check. The count is changed
// inside the section, so two threads cannot lose a step.
uint32_t HTTPBlockRequestFree(HTTPRequestPacket *r) {
    uint32_t value = 0;
    OSCriticalSection(2, kFile, __LINE__);
    if (r && VnlKivoCheckMemory(r, kFile, __LINE__)) value = ++r->WorkingSet->RequestFreeHold;
    OSEndCriticalSection(2, kFile, __LINE__);
    return value;
}

void HTTPReleaseRequestFree(HTTPRequestPacket *r) {
    OSCriticalSection(2, kFile, __LINE__);
    // The test for a positive count keeps a surplus release from taking it below zero.
    if (r && VnlKivoCheckMemory(r, kFile, __LINE__) && r->WorkingSet->RequestFreeHold > 0)
        --r->WorkingSet->RequestFreeHold;
    OSEndCriticalSection(2, kFile, __LINE__);
}

void MemoryHexDump(void *context, KivoPrintCallback print, const char *params) {
    auto *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(context);
    void *address = nullptr;
    int size = 0;
    for (const std::string &f : fields_of(params)) {
        void *a;
        int n;
        // Field names are matched with their exact case, and a repeated field replaces the earlier
        // value. A missing Size stays 0, so just the heading is printed.
        if (std::sscanf(f.c_str(), "Address=%p", &a) == 1) address = a;
        else if (std::sscanf(f.c_str(), "Size=%d", &n) == 1) size = n;
    }
    print(cb, "Display <b>%d</b> bytes starting at <b>%016lX</b>\r\n", size,
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
    // Ends here for a negative size too, which the conversion to uint32_t below would turn into a
    // huge one: -1 would become 4294967295.
    if (size <= 0) return;
    // Memory is read only inside one used pool block; address 0 reads none
    // and shows at most 64 KB of 0xFF.
    if (address && !VnlKivoIsUsedBlockRange(address, uint32_t(size))) return;
    if (!address && size > 65536) size = 65536;
    hex_lines(cb, print, static_cast<const uint8_t *>(address), reinterpret_cast<uintptr_t>(address), size, true);
}

// The debug file from the writer's offset on, then from 9 up to it, without
// the partly overwritten first line; nothing for an offset outside 9 to the
// file's length.
void DebugFileText(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, const std::string &name) {
    FILE *f = std::fopen(name.c_str(), "rb");
    if (!f) return;
    char first[32] = "";
    long offset = 0;
    // The first line is read as a hexadecimal number, so "000001F4" gives offset 500.
    if (std::fgets(first, sizeof first, f)) offset = std::strtol(first, nullptr, 16);
    std::fseek(f, 0, SEEK_END);
    long length = std::ftell(f);
    // A failed ftell gives -1 and fails this test as well, so the buffer is not created with a
    // negative length.
    if (offset >= 9 && offset <= length) {
        std::string text;
        std::vector<char> buffer(static_cast<std::size_t>(length));
        std::fseek(f, 0, SEEK_SET);
        // A short read shows nothing, since the two parts could not be joined in full.
        if (std::fread(buffer.data(), 1, buffer.size(), f) == buffer.size()) {
            // With length 100 and offset 40, bytes 40 to 99 come first and bytes 9 to 39 follow,
            // which puts the oldest text first.
            text.assign(buffer.data() + offset, buffer.data() + length);
            text.append(buffer.data() + 9, buffer.data() + offset);
            std::size_t lf = text.find('\n');
            text = lf == std::string::npos ? "" : text.substr(lf + 1);
            std::string shown;
            for (char c : text) shown += c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
            print(cb, "%s", shown.c_str());
        }
    }
    std::fclose(f);
}

