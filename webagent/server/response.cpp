// Answers of the server: status line, headers, forms, content, the built-in
// response page and the simple answers of request processing.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "webagent/app/config_file.h"
#include "webagent/app/extension.h"
#include "webagent/app/page.h"
#include "webagent/base/debug.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/time_text.h"
#include "webagent/base/working_set.h"
#include "webagent/server/instance.h"
#include "webagent/server/isapi.h"
#include "webagent/server/process.h"
#include "webagent/server/response.h"

// Turns the fields of a request packet into an HTTP answer on its socket. SendHttpResponse drives
// the normal path: SendHttpHeaders sends the status line first, which may install the built-in
// page as the body, then lets SendHttpForm expand a form body into a file, and only then writes
// the remaining headers; SendHttpContent follows with the memory body or the file. The steps talk
// to each other through ResponseBody, FilePath, ResponseContentLength and Status of the packet, so
// their order matters. The simple answers take another way in: they store a text and a status and
// hand the built-in page to the control block's ServerSupportFunction.
static const char kFile[] = "response";

// The DOCFORM marker makes SendHttpForm store this page under a fixed name, vnlhsrf.frm, and
// expand it into vnlhsrf.htm. The name must stay within 8 characters, or SendHttpForm leaves the
// page unexpanded. The text is constant and shared by all requests, so it has to be copied before
// anything changes it.
const char HttpServerResponseFormat[] =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"
    "<!.DOCFORM=vnlhsrf>\n"
    "<HTML>\n<HEAD>\n<TITLE><!=Title>HTTP Server Response<!/Title></TITLE>\n"
    "<META HTTP-EQUIV=\"Pragma\" CONTENT=\"no-cache\">\n"
    "<META HTTP-EQUIV=\"Expires\" CONTENT=\"Tue, 01 Jan 1981 01:00:00 GMT\">\n"
    "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=<!=CharSet>iso-8859-1<!/CharSet>\">\n"
    "</HEAD>\n<BODY BGCOLOR=\"#FFFFFF\">\n"
    "<IMG SRC=\"/webbum.gif\" ALT=\"\">\n"
    "<TABLE WIDTH=\"100%\">\n<TR>\n<TD VALIGN=\"TOP\">\n"
    "<B><!=HttpStatus>HTTP Status<!/HttpStatus> <!.StringHttpRequest=StatusCode> "
    "<!.StringHttpRequest=StatusPhrase></B><BR>\n"
    "<SMALL><!=User>User:<!/User> <!.StringHttpRequest=UserId><BR>\n"
    "<!=Group>Group: <!/Group><!.StringHttpRequest=UserGroup><BR>\n"
    "<!=Request>Request: <!/Request><!.StringHttpRequest=Url></SMALL>\n"
    "</TD>\n<TD VALIGN=\"TOP\" ALIGN=\"RIGHT\">\n"
    "<!.StringSystemName><BR>\n"
    "<SCRIPT LANGUAGE=\"JavaScript\">\n<!--\n"
    "<!.ObjectIpAddresses>\n"
    "for (var i = 0; i < NetworkIpAddressCount; i++) document.writeln(NetworkIpAddresses[i].Address + \"<BR>\");\n"
    "document.writeln(new Date().toLocaleString());\n"
    "// -->\n</SCRIPT>\n"
    "<!.DebugFormAvailable>\n"
    "</TD>\n</TR>\n<TR>\n"
    "<TD><A HREF=\"/\"><!=DeviceHome>Device Home<!/DeviceHome></A></TD>\n"
    "<TD ALIGN=\"RIGHT\"><A HREF=\"javascript:history.back()\"><!=PreviousPage>Previous Page<!/PreviousPage></A></TD>\n"
    "</TR>\n</TABLE>\n"
    "<!.StringHttpRequest=Response>\n"
    "<HR>\n"
    "<SMALL><!=Footer>HTTP Server Version <!.StringWorkingSet=HTTPServerVersion><!/Footer></SMALL>\n"
    "</BODY>\n</HTML>\n";

// This text and the two after it are fragments, not whole pages: simple_error passes one on to be
// stored in ResponseText, while the page around it comes from HttpServerResponseFormat.
const char KivoBadPostText[] =
    "<p><center><b><!=Post>HTTP POST Error<!/Post></b></center><p><!=PostExplanation> The request received cannot "
    "be successfully completed, due to the version of the agent acting as the request proxy.  For the operation to "
    "be successful a newer version of the agent must be installed.<!/PostExplanation>";
const char KivoForbiddenText[] =
    "<p><center><b><!=RequestError>HTTP Request Error<!/RequestError></b></center><p><!=ForbiddenExplanation> The "
    "request received cannot be successfully completed. Requests are not allowed to access parent directories. "
    "Remove any parent directory references (denoted by '..') and try the request again.<!/ForbiddenExplanation>";
const char KivoTooLongText[] =
    "<p><center><b><!=RequestError>HTTP Request Error<!/RequestError></b></center><p><!=TooLongExplanation> The "
    "request received cannot be successfully completed. One of the component elements of the request is too long "
    "and has exceeded an internal limit.<!/TooLongExplanation>";

namespace {

bool on(uint32_t mask) { return DebugCategory(mask) != 0; }
constexpr uint32_t kForm = 0x4000000;
constexpr uint32_t kIsapiCalls = 0x2000;

// Stores the text in a field of the request, allocated from the working set's pool under the
// request's group. The group goes in through a local, so the callee cannot alter r->PoolGroup.
// WorkingSet must not be null here.
char *copy(HTTPRequestPacket *r, char **field, const char *text, std::size_t minimum = 0) {
    uint32_t group = r->PoolGroup;
    return CopyStringEx(field, text, minimum, &r->WorkingSet->PoolRoot, &group, kFile, __LINE__);
}

// The offset is in bytes from the start of the packet, as offsetof gives it, and must be that of a
// char pointer member.
char **field(HTTPRequestPacket *r, std::size_t offset) {
    return reinterpret_cast<char **>(reinterpret_cast<char *>(r) + offset);
}

}  // namespace

// The page engine's entry for the request path: the form of `path` is
// expanded into the user's cache and the request's file path names the page.
int VnlKivoProcessHtmlForm(HTTPRequestPacket *r, uint32_t code, int flag, const char *path, void *tags) {
    // A missing request, working set or path gives 0 before anything is touched.
    if (!r || !r->WorkingSet || !path || !*path) return 0;
    auto *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(r->ControlBlock);
    _EXTENSION_CONTROL_BLOCK local{};
    // The request's own control block serves only if its ConnectionId points back to this request.
    // Otherwise a zeroed block on the stack takes its place, which is valid only until this call
    // returns.
    if (!cb || cb->ConnectionId != r) {
        local.Size = sizeof local;
        local.Version = 0x10000;
        local.ConnectionId = r;
        cb = &local;
    }
    uint32_t changes = 0;
    return VnlKivoProcessHtmlForm(cb, code, flag, path, static_cast<KIVOHtmlTags *>(tags), nullptr, &changes, 0);
}

// Stores the text in the request and returns the shared constant page. The cast only drops const:
// callers must neither write to the result nor free it. With a null text the earlier ResponseText
// stays.
char *VnlKivoGetHttpServerResponse(HTTPRequestPacket *r, const char *text) {
    if (r && text) copy(r, KIVO_FIELD(r, ResponseText), text);
    return const_cast<char *>(HttpServerResponseFormat);
}

// Returns the result of sending the status line; trouble with the log never changes the answer.
// WorkingSet may be null for the logging part, but the copies for a status other than 200 need it.
int SendHttpStatus(HTTPRequestPacket *r, int status) {
    KIVOWorkingSet *ws = r->WorkingSet;
    char phrase[KIVO_PHRASE_SIZE];
    VnlKivoGetHttpStatusPhrase(status, phrase);
    int minor = int(VnlKivoAnswerMinorVersion(r));
    if (ws && (ws->Flags & KIVO_FLAG_REQUEST_LOGGING) && ws->RequestLogDirectory && ws->RequestLogDirectory[0]) {
        char name[300];
        std::snprintf(name, sizeof name, "%s/VNLKIVD.LOG", ws->RequestLogDirectory);
        // O_APPEND keeps earlier entries, and O_NOFOLLOW makes the open fail if the log name
        // itself is a symbolic link. If the open fails, the entry is dropped and the answer goes
        // on.
        int fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0664);
        if (fd >= 0) {
            char line[1200];
            std::snprintf(line, sizeof line, "%08X[%3d] %3d %s %s:%s %s %s\r\n", unsigned(r->PeerAddress), r->Socket,
                          status, r->Extension ? r->Extension->Name : "", "", "", r->GroupName,
                          r->RequestLine ? r->RequestLine : "");
            // The offset is still 0 after the open, so length 0 locks the whole file, including
            // what is appended later. This waits for other processes; closing the descriptor
            // releases the lock.
            if (lockf(fd, F_LOCK, 0) == 0) {
                ssize_t ignored = write(fd, line, std::strlen(line));
                (void)ignored;
            }
            close(fd);
        }
    }
    if (on(KIVO_DEBUG_HTTP))
        DebugOutput("SendHttpStatus[%d]: \"%s\" %s %s", r->Socket, phrase, r->FilePath ? r->FilePath : "",
                    VnlKivoLocalTimeStamp());
    int ok = VnlKivoSendHttpString(VnlKivoRequestSocket(r), "HTTP/%d.%d %3d %s", int(HttpMajorVersion), minor, status,
                                   phrase);
    // The test reads r->Status, not the parameter, so callers must set both alike, as
    // SendHttpHeaders does. Any other status replaces a body the request already had: a 404 ends
    // up with the built-in page, its unexpanded length and kind 1, which is what SendHttpForm
    // looks for.
    if (r->Status != 200) {
        copy(r, KIVO_FIELD(r, ResponseBody), HttpServerResponseFormat);
        r->ResponseContentLength = uint32_t(std::strlen(HttpServerResponseFormat));
        copy(r, KIVO_FIELD(r, ResponseContentType), "text/html");
        r->ResponseContentKind = 1;
    }
    return ok;
}

// Writes a kind 1 body to a .frm file, has it expanded into a .htm file beside it and points
// FilePath there. Returns 1 on failure and 0 otherwise, also when there is nothing to do.
// SendHttpHeaders ignores the result: after an early return the body is still in place and goes
// out unexpanded.
int SendHttpForm(HTTPRequestPacket *r) {
    if (r->ResponseContentKind != 1 || !r->ResponseBody) return 0;
    KIVOWorkingSet *ws = r->WorkingSet;
    if (!ws || !ws->ClientCache) return 1;
    auto *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(r->ControlBlock);
    _EXTENSION_CONTROL_BLOCK local{};
    if (!cb || cb->ConnectionId != r) {
        local.ConnectionId = r;
        cb = &local;
    }
    char directory[260];
    if (VnlKivoBuildUserXXXXPath(cb, directory) != 0) return 1;
    // The directory is used as a bare prefix, so it must already end with a separator.
    std::string dir = directory;
    std::string form;
    bool named = false;
    const char *doc = VnlKivoSubString(r->ResponseBody, "<!.DOCFORM=", 1);
    if (doc) {
        // 11 is the length of the marker up to and including its equals sign, so name points at
        // the first character of the form name.
        const char *name = doc + 11;
        const char *end = std::strchr(name, '>');
        // A marker without its closing bracket, or with a name over 8 characters, leaves the body
        // as it is.
        if (!end || end - name > 8) return 0;
        std::string n(name, std::size_t(end - name));
        // A name that could reach another file counts as none.
        named = !n.empty() && n.find_first_of("/\\") == std::string::npos && n.find("..") == std::string::npos;
        if (named) form = dir + n + ".frm";
    }
    int fd = -1;
    if (named) {
        // Held from before the write: one named form at a time in the process.
        if (!r->FormSectionHeld) {
            if (!OSHoldsCriticalSection(8)) OSCriticalSection(8, kFile, __LINE__);
            r->FormSectionHeld = 1;
        }
        fd = open(form.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0664);
    } else {
        // A fresh name, created exclusively.
        for (int tries = 0; tries < 1000 && fd < 0; ++tries) {
            char cache[16];
            VnlKivoCreateCacheName(cache);
            form = dir + cache + ".frm";
            fd = open(form.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0664);
            // Only a name already in use is worth another try; any other error would meet the next
            // name too.
            if (fd < 0 && errno != EEXIST) break;
        }
    }
    if (on(kForm) && on(kIsapiCalls)) DebugOutput("SendHttpForm[%d]: form %s\n", r->Socket, form.c_str());
    if (fd < 0) return 1;
    uint32_t length = r->ResponseContentLength ? r->ResponseContentLength : uint32_t(std::strlen(r->ResponseBody));
    // A short write counts as failure, so a truncated form is never expanded.
    bool ok = write(fd, r->ResponseBody, length) == ssize_t(length);
    close(fd);
    // Registered before the result is tested, so that a partly written file is on the request's
    // list as well.
    KivoPushTemporaryFile(r, form.c_str());
    if (!ok) return 1;
    // Cuts the four characters of .frm, so vnlhsrf.frm becomes vnlhsrf.htm in the same directory.
    std::string htm = form.substr(0, form.size() - 4) + ".htm";
    copy(r, KIVO_FIELD(r, FilePath), htm.c_str(), 260);
    // SendHttpContent prefers ResponseBody to FilePath, so the form source has to go before the
    // expanded file can be sent.
    VnlKivoFreePointer(field(r, offsetof(HTTPRequestPacket, ResponseBody)), kFile, __LINE__);
    VnlKivoProcessHtmlForm(r, 2001, 1, htm.c_str(), r->FormTags);
    ProcessHttpFile(r);
    return 0;
}

// Returns 0 on every path, so a failed send does not show in the result. Nothing is sent on a
// closed socket or when the major version is not 1. A status of 0 becomes 200 and is stored back,
// because SendHttpStatus tests the stored value.
int SendHttpHeaders(HTTPRequestPacket *r) {
    int *socket = VnlKivoRequestSocket(r);
    if (*socket == -1 || r->HttpMajor != 1) return 0;
    int status = r->Status ? int(r->Status) : 200;
    r->Status = uint32_t(status);
    // The whole header block goes out in one send.
    KivoHeaderBlock block;
    KivoBeginHeaderBlock(&block, socket);
    // The status call may install the built-in page that the form call then expands, and both
    // change the fields from which the content headers below are made. Neither can move down or
    // change places.
    SendHttpStatus(r, status);
    SendHttpForm(r);
    if (status == 401) {
        KIVOWorkingSet *ws = r->WorkingSet;
        // The realm is copied under section 2 and sent after leaving it, so a slow client does not
        // hold up others. strnlen bounds the copy to the array even if it has no terminating zero.
        OSCriticalSection(2, kFile, __LINE__);
        std::string realm = ws ? std::string(ws->Realm, strnlen(ws->Realm, sizeof ws->Realm)) : "";
        OSEndCriticalSection(2, kFile, __LINE__);
        VnlKivoSendHttpString(socket, "WWW-Authenticate: Basic realm=\"%s\"", realm.c_str());
    }
    char date[64];
    HttpRequestDate(date, sizeof date);
    VnlKivoSendHttpString(socket, "Date: %s", date);
    VnlKivoSendHttpString(socket, "Server: %s/%d.%d", HttpServerName, int(HttpServerMajorVersion),
                          int(HttpServerMinorVersion));
    if (status != 401 && (r->ResponseBody || (r->FilePath && r->FilePath[0]))) {
        if (r->ResponseContentType) VnlKivoSendHttpString(socket, "Content-type: %s", r->ResponseContentType);
        // PUT and OPTIONS answers carry no body, so they announce none; HEAD
        // gives the length a GET would get.
        bool bodiless = r->Method == 4 || r->Method == 5;
        if (r->ResponseContentLength && !bodiless)
            VnlKivoSendHttpString(socket, "Content-length: %d", int(r->ResponseContentLength));
        if (status == 200 && r->ResponseBody && r->LastModified)
            VnlKivoSendHttpString(socket, "Last-modified: %s", r->LastModified);
    }
    if (r->SetCookie) VnlKivoSendHttpString(socket, "Set-Cookie: %s", r->SetCookie);
    for (auto *h = static_cast<HTTPHeaderSymbols *>(r->ResponseHeaders); h; h = h->Next)
        if (h->Name && h->Value) VnlKivoSendHttpString(socket, "%s: %s", h->Name, h->Value);
    // The empty string gives the blank line that ends the headers, so any new header must be sent
    // before it.
    VnlKivoSendHttpString(socket, "");
    KivoEndHeaderBlock(&block);
    return 0;
}

// Sends the memory body if there is one, otherwise the file. Methods other than 1, 2, 6 and 7 get
// no content and return 0, as does a file that cannot be opened.
int SendHttpContent(HTTPRequestPacket *r) {
    int *socket = VnlKivoRequestSocket(r);
    uint32_t m = r->Method;
    if (!(m == 1 || m == 2 || m == 6 || m == 7) || *socket == -1) return 0;
    if (!r->ResponseBody && !(r->FilePath && r->FilePath[0])) return 0;
    // Kept for the debug lines, because the send calls receive the socket by address and may
    // change it.
    int s = *socket;
    if (r->ResponseBody) {
        if (r->ResponseContentKind != 1) return 0xE8;
        uint32_t length = uint32_t(std::strlen(r->ResponseBody));
        if (on(KIVO_DEBUG_HTTP) && on(KIVO_DEBUG_HTTPSUMMARY))
            DebugOutput("SendHttpContent[%d]: %d bytes, buffer\n", s, int(length));
        uint32_t sent = 0;
        return VnlKivoSendHttp(socket, r->ResponseBody, length, &sent);
    }
    int fd = open(r->FilePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    // An offset past the end is ignored. With a file of 1000 bytes, offset 400 sends the last 600,
    // offset 1000 sends nothing, and offset 1001 sends the file from its start.
    if (fstat(fd, &st) == 0 && r->FileOffset && off_t(r->FileOffset) <= st.st_size) lseek(fd, r->FileOffset, SEEK_SET);
    KIVOWorkingSet *ws = r->WorkingSet;
    uint32_t group = r->PoolGroup;
    auto *buffer = static_cast<char *>(VnlKivoCallocMemory(&ws->PoolRoot, &group, 1, 4096, kFile, __LINE__));
    int error = 0;
    long total = 0;
    // Goes in pieces of up to 4096 bytes: a file of 10000 bytes takes sends of 4096, 4096 and
    // 1808. A read error ends the loop like the end of the file, while a send error stops it and
    // is returned. Without a buffer the loop is skipped and the result is 0.
    while (buffer) {
        ssize_t n = read(fd, buffer, 4096);
        if (n <= 0) break;
        uint32_t sent = 0;
        error = VnlKivoSendHttp(socket, buffer, uint32_t(n), &sent);
        if (on(KIVO_DEBUG_HTTP)) DebugOutput("SendHttpContent[%d]: %d bytes, file\n", s, int(sent));
        total += sent;
        if (error) break;
    }
    if (on(KIVO_DEBUG_HTTP) && on(KIVO_DEBUG_HTTPSUMMARY))
        DebugOutput("SendHttpContent[%d]: %d total bytes, file\n", s, int(total));
    if (buffer) VnlKivoFreeMemory(buffer, kFile, __LINE__);
    close(fd);
    return error;
}

// Returns 0 on success, 1 for a null request, or else the error of the content or of the final
// flush. SendHttpHeaders opens its own block on the same socket inside this one.
int SendHttpResponse(HTTPRequestPacket *r) {
    if (!r) return 1;
    int *socket = VnlKivoRequestSocket(r);
    // The headers and the body go out together, in pieces of
    // kHeaderBlockFlush at most.
    KivoHeaderBlock whole;
    KivoBeginHeaderBlock(&whole, socket);
    int error = SendHttpHeaders(r);
    // The socket is read again because sending the headers may have changed it.
    if (error == 0 && *socket != -1 && r->HttpMajor == 1) error = SendHttpContent(r);
    // Runs after an error too, since the block lives on this stack frame and must be ended before
    // the return. A content error takes precedence over the flush result.
    int flushed = KivoEndHeaderBlock(&whole);
    return error ? error : flushed;
}

int SendPlainResponse(void *controlBlock, void *tags, const char *page) {
    auto *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(controlBlock);
    if (!cb || !page) return 0;
    auto *r = static_cast<HTTPRequestPacket *>(cb->ConnectionId);
    // Only an error status is carried over; 0 or 200 in the control block leaves a status already
    // set on the request alone.
    if (cb->StatusCode && cb->StatusCode != 200) r->Status = cb->StatusCode;
    uint32_t size = uint32_t(std::strlen(page));
    // The size goes in by address. The page may be the constant built-in one, so the function
    // behind the call must not write to it.
    return cb->ServerSupportFunction(cb->ConnectionId, 2015, tags, &size, const_cast<char *>(page));
}

int SendSimpleResponse(void *controlBlock, void *tags, const char *text) {
    auto *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(controlBlock);
    if (!cb) return 0;
    auto *r = static_cast<HTTPRequestPacket *>(cb->ConnectionId);
    return SendPlainResponse(controlBlock, tags, VnlKivoGetHttpServerResponse(r, text));
}

namespace {
// Returns 1 whether or not the answer could be sent, even for a null control block. The line is
// used as a format and must hold exactly one %d, for the socket or -1.
int simple_error(void *controlBlock, uint32_t status, const char *line, const char *text) {
    auto *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(controlBlock);
    if (!cb) return 1;
    // Must come before the send, because SendPlainResponse copies it to the request: 403 here
    // becomes r->Status 403.
    cb->StatusCode = status;
    auto *r = static_cast<HTTPRequestPacket *>(cb->ConnectionId);
    if (DebugCategory(0x204)) DebugOutput(line, r ? r->Socket : -1);
    SendSimpleResponse(controlBlock, nullptr, text);
    return 1;
}
}  // namespace

int VnlKivoSendBadPostResponse(void *cb) {
    return simple_error(cb, 500, "VnlKivoSendBadPostResponse[%d]: post error\n", KivoBadPostText);
}
int VnlKivoSendForbiddenResponse(void *cb) {
    return simple_error(cb, 403, "VnlKivoSendForbidden[%d]: forbidden error\n", KivoForbiddenText);
}
int VnlKivoSendTooLongResponse(void *cb) {
    return simple_error(cb, 413, "VnlKivoSendTooLong[%d]: too long error\n", KivoTooLongText);
}
