// Request processing: the control block, the choice of extension, URL
// mapping, language, serialisation, the file stage and the clean-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "webagent/app/accounts.h"
#include "webagent/app/config_file.h"
#include "webagent/app/extension.h"
#include "webagent/app/login.h"
#include "webagent/app/page.h"
#include "webagent/base/debug.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/time_text.h"
#include "webagent/base/user_options.h"
#include "webagent/base/working_set.h"
#include "webagent/server/instance.h"
#include "webagent/server/isapi.h"
#include "webagent/server/process.h"
#include "webagent/server/proxy.h"
#include "webagent/server/response.h"

// Takes one request from the connection to its answer. VnlKivoParseHttp receives it and hands a
// complete one to ProcessHttpRequest, which builds a control block, picks an extension by
// registration, URL or flag, and calls its procedure or sends a canned answer. A request that no
// extension handled falls through to the file stage, where ProcessHttpFile fills in the packet
// before SendHttpResponse. State travels in the HTTPRequestPacket: Status, Result and FilePath are
// set by one step and read by later ones. Critical section 2 is held while the active requests are
// walked or an extension is loaded, and KivoEndRequest has to follow the answer.
static const char kFile[] = "process";

namespace {

bool on(uint32_t mask) { return DebugCategory(mask) != 0; }
constexpr uint32_t kExtensionCall = 0x10000000;

// Too-long answer of the bounds below; the connection is closed after it.
void answer_too_long(HTTPRequestPacket *r) {
    // With no socket there is nobody to answer, so the packet goes straight to CloseHttp, which
    // runs on both paths.
    if (r->Socket != -1) {
        // A major version other than 1, such as 0, becomes 1.0 before the headers are written.
        if (r->HttpMajor != 1) {
            r->HttpMajor = 1;
            r->HttpMinor = 0;
        }
        // The answer carries the page, whatever the line was; HEAD aside.
        if (r->Method != 2 && r->Method != 3 && r->Method != 6 && r->Method != 7) r->Method = 1;
        VnlKivoGetHttpServerResponse(r, KivoTooLongText);
        r->Status = 413;
        SendHttpHeaders(r);
        SendHttpContent(r);
        // This request skips ProcessHttpRequest, where the clean-up normally happens, so its page
        // files and section 8 are released here.
        KivoEndRequest(r);
    }
    CloseHttp(r);
}

// One row of the table that turns a file extension into a content type; Kind ends up in
// ResponseContentKind.
struct ContentType {
    const char *Extension;
    const char *Type;
    uint32_t Kind;
};
// ProcessHttpFile takes the first row whose Extension is a prefix of the file's, ignoring case. So
// ".html" stops at the ".htm" row, and ".docx" gets the type of ".doc". A longer extension that
// needs a type of its own has to stand before its shorter prefix.
constexpr ContentType kTypes[] = {
    {".txt", "text/plain", 1},
    {".htm", "text/html", 1},
    {".html", "text/html", 1},
    {".jar", "image/jar", 2},
    {".gif", "image/gif", 2},
    {".jpg", "image/jpeg", 2},
    {".idi", "application/x-survey-idi", 2},
    {".cgi", "application/octet-stream", 2},
    {".exe", "application/octet-stream", 2},
    {".dll", "application/octet-stream", 2},
    {".doc", "application/msword", 2},
    {".xls", "application/vnd.ms-excel", 2},
    {".ppt", "application/vnd.ms-powerpoint", 2},
    {".pdf", "application/pdf", 2},
};

uint32_t *group_of(HTTPRequestPacket *r) {
    return reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(r) + offsetof(HTTPRequestPacket, PoolGroup));
}

char *copy(HTTPRequestPacket *r, char **field, const char *text, std::size_t minimum = 0) {
    // The group goes in by address, so a local copy keeps the packet's own PoolGroup unchanged
    // whatever the call writes there.
    uint32_t group = r->PoolGroup;
    return CopyStringEx(field, text, minimum, &r->WorkingSet->PoolRoot, &group, kFile, __LINE__);
}

// The search begins at from itself, so a caller that wants the following match has to pass the
// Next of the last one. Returns null at the end of the list or for a null start.
KIVOIsapiReference *next_with(KIVOIsapiReference *from, uint32_t flag) {
    while (from && !(from->Flags & flag)) from = from->Next;
    return from;
}

// The login page with the way back to the request; the outcome of sending it.
int login_redirect(HTTPRequestPacket *r, _EXTENSION_CONTROL_BLOCK *cb) {
    static const char fn[] = "ProcessHttpRequest";
    std::string path = r->Url ? r->Url : "";
    // FilterBuffer edits its text in place, so it gets a copy with the terminator and r->Url stays
    // as received.
    std::vector<char> url(path.c_str(), path.c_str() + path.size() + 1);
    FilterBuffer(url.data(), 1);
    // RedirectUrl= and RedirectQueryString= are field names that SetObjectWorkingSet reads, so
    // both places have to change together.
    std::string target = std::string("/vnllogin.htm?RedirectUrl=") + url.data();
    // Methods 1 and 6 carry their parameters along; for other methods the target holds the URL
    // alone and the content is left out.
    if (r->Method == 1 || r->Method == 6) {
        target += "&RedirectQueryString=";
        if (r->Content && r->Content[0]) {
            std::vector<char> query(r->Content, r->Content + std::strlen(r->Content) + 1);
            // SetObjectWorkingSet takes "Login=yes" as a wish for the login page, so keeping it
            // could send the user back there after logging in. It is cut out up to the next ';':
            // "a=1;Login=yes;b=2" becomes "a=1;b=2". With no ';' after it, the rest of the query
            // goes.
            if (VnlKivoSubString(url.data(), "/vnlopts.htm", 1) || VnlKivoSubString(url.data(), "/vnldev.htm", 1)) {
                if (char *login = const_cast<char *>(VnlKivoSubString(query.data(), "Login=", 1))) {
                    char *end = std::strchr(login, ';');
                    if (end) std::memmove(login, end + 1, std::strlen(end + 1) + 1);
                    else *login = '\0';
                }
            }
            // The translated text is a separate allocation that is copied into target and then
            // freed; a null result leaves the parameter empty.
            char *translated = nullptr;
            uint32_t group = r->PoolGroup;
            VnlKivoTranslateString(&translated, query.data(), &r->WorkingSet->PoolRoot, &group, kFile, __LINE__);
            if (translated) {
                target += translated;
                VnlKivoFreeMemory(translated, kFile, __LINE__);
            }
        }
        if (on(KIVO_DEBUG_HTTP) || on(KIVO_DEBUG_BASIC))
            DebugOutput("%s[%d]: login redirect '%s'\n", fn, r->Socket, target.c_str());
    } else {
        DebugOutput("%s[%d]: warning POST redirect '%s'\n", fn, r->Socket, target.c_str());
    }
    return cb->ServerSupportFunction(cb->ConnectionId, 1, const_cast<char *>(target.c_str()), nullptr, nullptr);
}

}  // namespace

KivoRequestParser VnlKivoRequestParser = VnlKivoParseHttp;

// Outcomes other than a complete request return 0. A too-long one has by then been answered and
// closed here.
int VnlKivoParseHttp(HTTPRequestPacket *request, char **buffer, uint32_t *size, uint32_t *received,
                     uint32_t *consumed) {
    static const char fn[] = "VnlKivoParseHttp";
    // The address is in network byte order, so on a little-endian machine the low byte is the
    // first number: 0x0100007F prints as 127.0.0.1.
    uint32_t a = request->PeerAddress;
    if (on(KIVO_DEBUG_HTTP) || on(KIVO_DEBUG_HTTPSUMMARY))
        DebugOutput("%s[%d]: from %d.%d.%d.%d begin %s", fn, request->Socket, int(a & 0xFF), int(a >> 8 & 0xFF),
                    int(a >> 16 & 0xFF), int(a >> 24), VnlKivoLocalTimeStamp());
    int result = 0;
    switch (VnlKivoReceiveHttpRequest(request, buffer, size, received, consumed)) {
    case KIVO_RECEIVED_TOO_LONG:
        answer_too_long(request);
        break;
    case KIVO_RECEIVED_REQUEST:
        result = ProcessHttpRequest(request);
        break;
    case KIVO_RECEIVED_NOTHING:
        break;
    }
    if (on(KIVO_DEBUG_HTTP) || on(KIVO_DEBUG_HTTPSUMMARY))
        DebugOutput("%s[%d]: done %s", fn, request->Socket, VnlKivoLocalTimeStamp());
    return result;
}

// CheckLanguageSupport scans this table up to the null tag. N rows list a tag without a code and
// never decide the language. A code has two or three characters, zero-filled to four. Tags are
// compared whole, so "fr-FR" finds no row, while a plain "fr" later in the same list gives "FRE".
extern "C" const KivoLanguageRow LanguageSelection[124] = {
#define N(t) {t, {0, 0, 0, 0}}
#define C(t, a, b, c) {t, {a, b, c, 0}}
    N("af"), N("sq"), N("ar-sa"), N("ar-iq"), N("ar-eg"), N("ar-ly"), N("ar-dz"), N("ar-ma"), N("ar-tn"),
    N("ar-om"), N("ar-ye"), N("ar-sy"), N("ar-jo"), N("ar-lb"), N("ar-kw"), N("ar-ae"), N("ar-bh"), N("ar-qa"),
    N("ar"), N("eu"), N("be"), N("bg"), N("ca"), N("zh-hk"), N("zh-cn"), N("zh-sg"), N("zh-tw"), N("zh"),
    N("hr"), N("cs"), C("da", 'D', 'K', 0), C("nl-be", 'N', 'L', 0), C("nl", 'N', 'L', 0),
    C("en-au", 'E', 'N', 'G'), C("en-bz", 'E', 'N', 'G'), C("en-gb", 'E', 'N', 'G'), C("en-ca", 'E', 'N', 'G'),
    C("en-ie", 'E', 'N', 'G'), C("en-jm", 'E', 'N', 'G'), C("en-nz", 'E', 'N', 'G'), C("en-za", 'E', 'N', 'G'),
    C("en-tt", 'E', 'N', 'G'), C("en-us", 'E', 'N', 'G'), C("en", 'E', 'N', 'G'), N("et"), N("fo"), N("fa"),
    N("fi"), C("fr-be", 'F', 'R', 'E'), C("fr-ca", 'F', 'R', 'E'), C("fr-lu", 'F', 'R', 'E'),
    C("fr", 'F', 'R', 'E'), C("fr-ch", 'F', 'R', 'E'), N("mk"), N("gd"), N("gd-ie"), C("de-at", 'G', 'E', 'R'),
    C("de-li", 'G', 'E', 'R'), C("de-lu", 'G', 'E', 'R'), C("de", 'G', 'E', 'R'), C("de-ch", 'G', 'E', 'R'),
    N("el"), N("he"), N("hi"), N("hu"), N("is"), N("in"), C("it", 'I', 'T', 'A'), C("it-ch", 'I', 'T', 'A'),
    C("ja", 'j', 'p', 'n'), N("ko"), N("lv"), N("lt"), N("mk"), N("ms"), N("mt"), C("no", 'N', 'O', 0), N("pl"),
    C("pt-br", 'P', 'T', 0), C("pt", 'P', 'T', 0), N("rm"), N("ro-mo"), N("ro"), N("ru-mo"), N("ru"), N("sz"),
    N("sr"), N("sk"), N("sl"), N("sb"), C("es-ar", 'S', 'P', 'A'), C("es-bo", 'S', 'P', 'A'),
    C("es-cl", 'S', 'P', 'A'), C("es-co", 'S', 'P', 'A'), C("es-cr", 'S', 'P', 'A'), C("es-ec", 'S', 'P', 'A'),
    C("es-sv", 'S', 'P', 'A'), C("es-gt", 'S', 'P', 'A'), C("es-hn", 'S', 'P', 'A'), C("es-mx", 'S', 'P', 'A'),
    C("es-ni", 'S', 'P', 'A'), C("es-pa", 'S', 'P', 'A'), C("es-py", 'S', 'P', 'A'), C("es-pe", 'S', 'P', 'A'),
    C("es-pr", 'S', 'P', 'A'), C("es-uy", 'S', 'P', 'A'), C("es-ve", 'S', 'P', 'A'), C("es", 'S', 'P', 'A'),
    C("es-do", 'S', 'P', 'A'), N("sx"), C("sv-fi", 'S', 'E', 0), C("sv", 'S', 'E', 0), N("th"), N("ts"), N("tn"),
    N("tr"), N("uk"), N("ur"), N("ve"), N("vi"), N("xh"), N("ji"), N("zu"), {nullptr, {0, 0, 0, 0}},
#undef C
#undef N
};

// The default wins if the client accepts it at any position; otherwise the first accepted language
// with a code is taken, and failing that the default. With default "GER", the list
// "fr-ca,de;q=0.8" sets first to "FRE", then meets "GER" and keeps it, while "fr-ca,it" gives
// "FRE".
void CheckLanguageSupport(HTTPRequestPacket *r, KIVOIsapiReference *ext) {
    KIVOWorkingSet *ws = r->WorkingSet;
    std::string def = ws->DefaultLanguage ? ws->DefaultLanguage : "";
    std::string answer = def;
    // Flag 0x10 fixes the language to "ENG" whatever the client accepts.
    if (ext && (ext->Flags & 0x10)) {
        answer = "ENG";
    } else {
        const char *all = VnlKivoLookupVariable(r, "ALL_HTTP");
        const char *entry = VnlKivoSubString(all, "HTTP_ACCEPT_LANGUAGE:", 1);
        std::string first;
        bool met = false;
        if (entry && std::strlen(entry) >= 22) {
            const char *p = entry + 22;
            while (*p == ' ' || *p == '\t') ++p;
            // ALL_HTTP holds many headers in one text, so the value is cut at its line end.
            std::string list(p, std::strcspn(p, "\r\n"));
            std::size_t at = 0;
            while (!met && at <= list.size()) {
                std::size_t comma = list.find(',', at);
                std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                // Quality values are dropped: the order in the list decides, not the weight.
                item = item.substr(0, item.find(';'));
                for (const KivoLanguageRow *row = LanguageSelection; row->Tag; ++row) {
                    if (!row->Code[0] || stricmp(row->Tag, item.c_str()) != 0) continue;
                    std::string code(row->Code, strnlen(row->Code, 4));
                    if (first.empty()) first = code;
                    // An empty default cannot be met, so the first language with a code is used
                    // then.
                    if (!def.empty() && stricmp(code.c_str(), def.c_str()) == 0) met = true;
                    break;
                }
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        }
        if (!met && !first.empty()) answer = first;
    }
    copy(r, KIVO_FIELD(r, Language), answer.c_str());
}

// Returns the text that CheckForRequestBlock compares with the URLs of other requests, or null
// when this one need not wait. Flag 0x4 gives the extension's name and so serialises the URLs that
// begin with it; flag 0x8, or a working set without 0x80, gives the request's own URL. The pointer
// is borrowed from the extension or the request and must not be freed.
const char *UrlProcessControl(HTTPRequestPacket *r) {
    KIVOIsapiReference *ext = r->Url ? VnlKivoMapUrlToExtension(r->WorkingSet, r->Url) : nullptr;
    if (ext && (ext->Flags & 0x4)) return ext->Name;
    if (ext && (ext->Flags & 0x8)) return r->Url;
    if (!(r->WorkingSet->Flags & 0x80)) return r->Url;
    return nullptr;
}

// Returns 1 while r has to wait for a request that stands after it in the active list. Those count
// as older, so of two requests one waits for the other and not both. A request missing from the
// list waits for nothing. The flag first limits the log to the first check of a wait.
int CheckForRequestBlock(HTTPRequestPacket *r, const char *key, uint32_t deadline, int first) {
    KIVOWorkingSet *ws = r->WorkingSet;
    int wait = 0;
    // Held for the whole walk, because the nodes and connection records belong to other requests.
    OSCriticalSection(2, kFile, __LINE__);
    bool older = false;
    for (KivoActiveNode *n = ws->ActiveRequests; n; n = n->Next) {
        if (n->Request == r) {
            older = true;
            continue;
        }
        if (!older || !n->Request) continue;
        KivoConnectionRecord *c = n->Request->Connection;
        const char *url = c && (c->Flags & 1) ? c->Url : nullptr;
        // An older request whose URL is not available might still turn out to match, so r waits
        // for it; the deadline does not apply here.
        if (!url) {
            if (first) DebugOutput("CheckForActiveRequestBlock[%d]: '%s' waiting on %d\n", r->Socket, key, n->Request->Socket);
            wait = 1;
            break;
        }
        // The key is compared as a prefix, ignoring case: key "/app" matches "/App/x.htm". Once
        // the deadline is reached, a match no longer blocks.
        if (strnicmp(url, key, std::strlen(key)) == 0 && uint32_t(OSGetTime()) < deadline) {
            if (first) DebugOutput("CheckForActiveRequestBlock[%d]: '%s' waiting on '%s'\n", r->Socket, key, url);
            wait = 1;
            break;
        }
    }
    OSEndCriticalSection(2, kFile, __LINE__);
    return wait;
}

// The outcome is left in the packet, as the return value is 0 on all paths. Status, type, date and
// length are set; the file's bytes are not read here.
int ProcessHttpFile(HTTPRequestPacket *r) {
    if (!r->FilePath || !r->FilePath[0]) return 0;
    if (!r->ResponseContentType) {
        const char *dot = std::strrchr(r->FilePath, '.');
        const char *slash = std::strrchr(r->FilePath, '/');
        // A dot counts when it comes after the last slash: "/a.b/readme" has no extension and
        // stays text/html with kind 0.
        std::string ext = dot && (!slash || dot > slash) ? std::string(dot).substr(0, 260) : "";
        const char *type = "text/html";
        uint32_t kind = 0;
        for (const ContentType &t : kTypes)
            if (!ext.empty() && strnicmp(ext.c_str(), t.Extension, std::strlen(t.Extension)) == 0) {
                type = t.Type;
                kind = t.Kind;
                break;
            }
        copy(r, KIVO_FIELD(r, ResponseContentType), type);
        r->ResponseContentKind = kind;
    } else {
        r->ResponseContentKind = 1;
    }
    if (on(KIVO_DEBUG_HTTP) && on(KIVO_DEBUG_HTTPSUMMARY)) DebugOutput("ProcessHttpFile[%d]: '%s'\n", r->Socket, r->FilePath);
    struct stat st;
    // A directory or a device is answered with 404 like a missing file.
    if (stat(r->FilePath, &st) != 0 || !S_ISREG(st.st_mode)) {
        r->Status = 404;
        r->ResponseContentLength = 0;
        r->ResponseContentKind = 1;
        return 0;
    }
    struct tm when;
    time_t mtime = st.st_mtime;
    gmtime_r(&mtime, &when);
    char date[64];
    VnlKivoHttpFormatDate(&when, date, sizeof date);
    // Stored before the comparison, so the packet has the date for a 304 as well.
    copy(r, KIVO_FIELD(r, LastModified), date);
    // The dates are compared as text over the length of date. A client that sends back the value
    // it was given gets 304; a different date, even a later one, gets the file.
    if (r->IfModifiedSince && strnicmp(r->IfModifiedSince, date, std::strlen(date)) == 0) {
        r->Status = 304;
        r->ResponseContentLength = 0;
        return 0;
    }
    r->FileOffset = 0;
    r->ResponseContentLength = uint32_t(st.st_size);
    // A body left from an earlier step goes, since the length now describes the file.
    if (r->ResponseBody) VnlKivoFreePointer(reinterpret_cast<char *>(r) + offsetof(HTTPRequestPacket, ResponseBody), kFile, __LINE__);
    return 0;
}

int ProcessHttpRequest(HTTPRequestPacket *r) {
    static const char fn[] = "ProcessHttpRequest";
    KIVOWorkingSet *ws = r->WorkingSet;
    int s = r->Socket;
    uint32_t m = r->Method;
    // Method 0 marks data without a known HTTP method. The 405 set here does not stop it: it is
    // offered raw to the extensions with flag 0x1.
    bool known = m != 0;
    r->Status = (m == 1 || m == 2 || m == 5 || m == 6 || m == 7) ? 200 : 405;
    bool optionsStar = m == 5 && r->Url && std::strcmp(r->Url, "*") == 0;
    // A path must begin with "/": base + path would name a sibling of the base.
    if (r->Status == 200 && !optionsStar && (!r->Url || r->Url[0] != '/')) r->Status = 400;
    bool handled = false;  // an extension answered the request
    // Set when OPTIONS maps to an extension with flag 0x20; it keeps the later 510 from replacing
    // the status even if the procedure was not called.
    bool optionsHandled = false;
    // The block comes zeroed. If the allocation fails, the extension loop is skipped and the file
    // stage has to answer.
    auto *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(
        VnlKivoCallocMemory(&ws->PoolRoot, group_of(r), 1, sizeof(_EXTENSION_CONTROL_BLOCK), kFile, __LINE__));
    KIVOIsapiReference *registering = nullptr;
    if (cb) {
        r->ControlBlock = cb;
        registering = VnlKivoRegisterIsapi(r);
        cb->Size = sizeof(_EXTENSION_CONTROL_BLOCK);
        cb->Version = 0x10000;
        cb->ConnectionId = r;
        cb->Method = const_cast<char *>(VnlKivoLookupVariable(r, "REQUEST_METHOD"));
        cb->QueryString = const_cast<char *>(VnlKivoLookupVariable(r, "QUERY_STRING"));
        cb->PathInfo = const_cast<char *>(VnlKivoLookupVariable(r, "PATH_INFO"));
        if (r->Connection && (r->Connection->Flags & 0x1)) VnlKivoUpdateUserToken(r);
        cb->ContentType = const_cast<char *>(VnlKivoLookupVariable(r, "CONTENT_TYPE"));
        if (known) {
            // The difference between the two counts is what the extension still has to fetch with
            // ReadClient: of 5000 bytes with 1200 in the buffer, 3800 remain. A length without
            // digits gives 0.
            cb->TotalBytes = uint32_t(std::strtoul(VnlKivoLookupVariable(r, "CONTENT_LENGTH"), nullptr, 10));
            cb->AvailableBytes = r->BodyBytesInBuffer;
            cb->Data = reinterpret_cast<uint8_t *>(r->Content);
        } else {
            cb->TotalBytes = cb->AvailableBytes = r->BytesReceived;
            cb->Data = reinterpret_cast<uint8_t *>(r->ReceiveBuffer);
        }
        cb->GetServerVariable = GetServerVariable;
        cb->WriteClient = WriteClient;
        cb->ReadClient = ReadClient;
        cb->ServerSupportFunction = ServerSupportFunction;
    }
    // Position in the list for raw data and "OPTIONS *", where more than one extension may be
    // asked.
    KIVOIsapiReference *cursor = ws->ExtensionList;
    bool starLogged = false;
    // HEAD and PUT never reach an extension.
    bool choose = cb && ws->ExtensionList && !(known && r->Status != 200);
    while (choose) {
        KIVOIsapiReference *ext = nullptr;
        // A registering extension is called in place of the one the URL maps to, and the loop ends
        // after it.
        if (registering) {
            ext = registering;
        } else if (!known) {
            ext = next_with(cursor, 0x1);
        } else if (optionsStar) {
            ext = next_with(cursor, 0x40);
            if (ext && !ext->HttpExtensionProc) {
                if (on(KIVO_DEBUG_HTTP) && on(KIVO_DEBUG_HTTPSUMMARY)) DebugOutput("%s:Load isapi reference\n", fn);
                OSCriticalSection(2, kFile, __LINE__);
                LoadIsapiReference(ws, ext, VnlKivoGenericProxyServer, 0);
                OSEndCriticalSection(2, kFile, __LINE__);
            }
            if (!starLogged) DebugOutput("%s: OPTIONS * Request\n", fn);
            starLogged = true;
        } else {
            ext = r->Url ? VnlKivoMapUrlToExtension(ws, r->Url) : nullptr;
            // Methods 5, 6 and 7 need an extension with flag 0x20. Without one the status becomes
            // 510, which also keeps the file stage from running.
            if ((m == 5 || m == 6 || m == 7) && ext && !(ext->Flags & 0x20)) {
                r->Status = 510;
                DebugOutput("%s: 510 - Not Extended\n", fn);
                ext = nullptr;
            } else if (m == 5 && ext) {
                optionsHandled = true;
            }
            if ((m == 5 || m == 6 || m == 7) && !ext && r->Status == 200) r->Status = 510;
        }
        if (ext) {
            cursor = ext->Next;
            if (on(KIVO_DEBUG_ISAPI) || on(KIVO_DEBUG_HTTP) || on(KIVO_DEBUG_HTTPSUMMARY))
                DebugOutput("%s[%d]: extension '%s'\n", fn, s, ext->Name);
            CheckLanguageSupport(r, ext);
            VnlKivoMapUrlToPath(r, ext, nullptr, nullptr);
            const char *translated = VnlKivoLookupVariable(r, "PATH_TRANSLATED");
            // The extension and the file stage get separate copies, so an extension that edits its
            // path does not change r->FilePath.
            copy(r, &cb->PathTranslated, translated, 260);
            copy(r, KIVO_FIELD(r, FilePath), translated, 260);
            bool call = true;
            if (!ext->HttpExtensionProc) {
                r->Status = 404;
                r->ResponseContentLength = 0;
                call = false;
            } else if ((known && r->Status != 200) || (!known && !(ext->Flags & 0x1))) {
                r->ResponseContentLength = 0;
                call = false;
            }
            if (call) {
                r->Extension = ext;
                int rv = r->Result;
                // Working set flag 0x10 demands a login. Login URLs are excepted, because
                // redirecting them would lead back to the login page again and again.
                bool refused = (ws->Flags & 0x10) && VnlKivoIsAnonymousUser(r) && !VnlKivoIsLoginUrl(r) &&
                               !VnlKivoIsLocalAccess(r);
                if (refused) rv = KIVO_RESULT_LOGIN;
                if (on(KIVO_DEBUG_BASIC)) {
                    uint32_t a = r->PeerAddress;
                    DebugOutput("%s[%d]: %d.%d.%d.%d USER%04X '%s' '%s' %s", fn, s, int(a & 0xFF), int(a >> 8 & 0xFF),
                                int(a >> 16 & 0xFF), int(a >> 24), unsigned(r->UserNumber), ext->Name, cb->PathInfo,
                                VnlKivoLocalTimeStamp());
                }
                // The first condition that holds decides. The canned answers leave rv as it was
                // and still count as handled, so the file stage is skipped; for a refused request
                // the redirect follows further down.
                if (refused) {
                } else if (rv == KIVO_RESULT_TOO_LONG) {
                    VnlKivoSendTooLongResponse(cb);
                } else if (r->Url && std::strstr(r->Url, "..")) {
                    VnlKivoSendForbiddenResponse(cb);
                } else if (m == 2 && (VnlKivoForceBadPostFailure ||
                                      (cb->TotalBytes > cb->AvailableBytes && (r->Forwarding & 0x80000000u) &&
                                       (r->Forwarding & 0x7FFFFFFF) < 0x203000))) {
                    VnlKivoSendBadPostResponse(cb);
                } else {
                    if (r->Connection && r->Connection->Flags == 1) {
                        const char *key = UrlProcessControl(r);
                        if (key) {
                            // Taken once before the loop, so repeated checks cannot push the limit
                            // out. The 600 is in the units of OSGetTime.
                            uint32_t deadline = uint32_t(OSGetTime()) + 600;
                            bool first = true;
                            bool waited = false;
                            while (CheckForRequestBlock(r, key, deadline, first)) {
                                first = false;
                                waited = true;
                                // Section 2 is free between two checks, so the older request can
                                // move on.
                                OSSleep(0);
                            }
                            if (waited) DebugOutput("ProcessHttpMethod[%d]: releasing '%s'\n", s, key);
                        }
                    }
                    rv = int(ext->HttpExtensionProc(cb));
                }
                if (on(kExtensionCall)) DebugOutput("%s[%d]: return %s\n", fn, s, ext->Name);
                r->Result = rv;
                // Covers the refusal above and an extension that itself returned the login result;
                // the outcome of the redirect replaces that code.
                if (rv == KIVO_RESULT_LOGIN) r->Result = login_redirect(r, cb);
                handled = true;
                if (!known) {
                    // An extension that declines raw data passes it on to the next one with flag
                    // 0x1, and handled goes back to false. Another result ends the search, and 2
                    // also sets KeepAlive.
                    if (rv != KIVO_RAW_DECLINED) {
                        if (rv == 2) r->KeepAlive = 1;
                        break;
                    }
                    handled = false;
                }
            }
        }
        // A request mapped by its URL gets one pass; another would find the same extension again
        // without end.
        if (registering || (known && !optionsStar)) break;
        if (!ext) break;
        if (!known) cursor = ext->Next;
    }
    int answer = 0;
    if (!optionsStar && !handled && r->Status == 200) {
        ProcessHttpFile(r);
    }
    if (!optionsStar && !handled && m != 5) answer = SendHttpResponse(r);
    if (m == 5) {
        if (!handled && !optionsHandled) {
            DebugOutput("%s:OPTIONS Method-Not Extended Error\n", fn);
            r->Status = 510;
            r->ResponseContentLength = 0;
        }
        // One answer only: an extension that sent the answer itself marks it (0x4).
        if (!(r->ResponseFlags & 0x4)) answer = SendHttpResponse(r);
    }
    // Placed after the answer and before the return for raw data, so both exits are cleaned up.
    KivoEndRequest(r);
    // Raw data returns without CloseHttp, which leaves the connection to the caller.
    if (!known) return r->Result;
    OSSleep(0);
    CloseHttp(r);
    // A nonzero Result takes precedence over the outcome of sending the answer.
    return r->Result ? r->Result : answer;
}

void KivoEndRequest(HTTPRequestPacket *r) {
    KivoEndPageRequest(r);
    KivoPopIncludeFiles(r);
    // The flag is cleared together with leaving section 8, so a second call does not leave it
    // twice.
    if (r->FormSectionHeld) {
        r->FormSectionHeld = 0;
        OSEndCriticalSection(8, kFile, __LINE__);
    }
}
