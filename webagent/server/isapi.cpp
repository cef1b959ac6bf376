// The extension callbacks: server variables, writing to the client, the
// (empty) read, and the server support function with its codes.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <string>

#include "webagent/app/accounts.h"
#include "webagent/app/extension.h"
#include "webagent/app/page.h"
#include "webagent/app/upload.h"
#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/time_text.h"
#include "webagent/base/working_set.h"
#include "webagent/server/instance.h"
#include "webagent/server/isapi.h"
#include "webagent/server/process.h"
#include "webagent/server/response.h"

// Serves the calls an extension makes while it handles a request. Each callback receives the
// request as an opaque connection pointer and works on its fields. GetServerVariable looks names
// up in the request's table, WriteClient sends to the socket, and ReadClient hands out the rest of
// the body from the cache file. ServerSupportFunction dispatches on a code: some codes send a
// response, others change what a later response will contain, and the rest return values. The size
// word often carries the capacity in and the needed or moved length out, but this differs by code.
static const char kFile[] = "isapi";

namespace {

constexpr uint32_t kIsapiCalls = 0x2000;
constexpr uint32_t kForm = 0x4000000;
// Goes into the Error word of an upload record when the request is not a usable upload or the file
// name cannot be delivered.
constexpr uint32_t kNoValue = 11;

struct SupportName {
    uint32_t Code;
    const char *Name;
};

// Serves the debug trace alone; dispatching does not consult it. A row here does not mean that
// ServerSupportFunction has a case for the code.
constexpr SupportName kSupportNames[32] = {
    {1, "HSE_REQ_SEND_URL_REDIRECT_RESP"}, {2, "HSE_REQ_SEND_URL"},
    {3, "HSE_REQ_SEND_RESPONSE_HEADER"},   {4, "HSE_REQ_DONE_WITH_SESSION"},
    {1001, "HSE_REQ_MAP_URL_TO_PATH"},     {1002, "HSE_REQ_GET_SSPI_INFO"},
    {1003, "HSE_APPEND_LOG_PARAMETER"},    {1004, "HSE_REQ_SEND_URL_EX"},
    {1005, "HSE_REQ_IO_COMPLETION"},       {1006, "HSE_REQ_TRANSMIT_FILE"},
    {1007, "HSE_REQ_REFRESH_ISAPI_ACL"},   {2000, "HSE_REQ_SEND_GENERIC_FILE"},
    {2001, "HSE_REQ_SEND_GENERIC_FORM"},   {2002, "HSE_REQ_ISAPI_REGISTRATION"},
    {2003, "HSE_REQ_ISAPI_DEBUG"},         {2004, "HSE_REQ_USER_DIRECTORY"},
    {2005, "HSE_REQ_CHECK_SECURITY"},      {2006, "HSE_REQ_GET_COOKIE"},
    {2007, "HSE_REQ_PARSE_METHOD"},        {2008, "HSE_REQ_GET_FORM_VALUE"},
    {2009, "HSE_REQ_GET_HTTP_HANDLE"},     {2010, "HSE_REQ_CACHE_FILE"},
    {2011, "HSE_REQ_SET_CONTENT_TYPE"},    {2012, "HSE_REQ_ADD_HTTP_HEADER"},
    {2013, "HSE_REQ_SEND_AS_FORM"},        {2014, "HSE_REQ_PARSE_MULTIFORM"},
    {2015, "HSE_REQ_SEND_BUFFER_FORM"},    {2016, "HSE_REQ_SET_FORM_TAG"},
    {2017, "HSE_REQ_CONFIGURATION_BASE"},  {2018, "HSE_REQ_DEFAULT_LANGUAGE"},
    {2019, "HSE_REQ_LANGUAGE"},            {2020, "HSE_REQ_GET_NAMESPACE"},
};

// A field of the packed request, through its offset.
template <typename T>
T *member(HTTPRequestPacket *r, std::size_t offset) {
    // T must be the exact type of the field at that offset, since nothing here checks it.
    return reinterpret_cast<T *>(reinterpret_cast<char *>(r) + offset);
}

bool on(uint32_t mask) { return DebugCategory(mask) != 0; }

HTTPRequestPacket *request_of(void *connection) { return static_cast<HTTPRequestPacket *>(connection); }

// A copy of the descriptor for the trace lines. The senders take the pointer from
// VnlKivoRequestSocket instead.
int socket_of(HTTPRequestPacket *r) { return *VnlKivoRequestSocket(r); }

// Codes 2004, 2017, 2018, 2019: the size word always gets length + 1; the
// text goes into data only when that fits.
void text_answer(const char *text, uint32_t *size, void *data) {
    // A size word of 0 or a missing data pointer leaves everything untouched, so the length cannot
    // be asked for with size 0. For the text en, size 2 leaves data alone and becomes 3, and a
    // second call with 3 gets the text.
    if (!size || *size == 0 || !data) return;
    if (!text) text = "";
    uint32_t needed = uint32_t(std::strlen(text) + 1);
    if (*size >= needed) std::memcpy(data, text, needed);
    *size = needed;
}

// Codes 2006 and 2010: the value into data when it fits, else the needed
// size (0 without a value) into the buffer word.
bool value_answer(const char *value, void *buffer, uint32_t *size, void *data) {
    // Unlike text_answer this never changes the size word. For the value a=b and size 3 the buffer
    // word becomes 4 and data stays as it was; on success the buffer word is not written.
    uint32_t needed = value ? uint32_t(std::strlen(value) + 1) : 0;
    if (value && size && data && *size >= needed) {
        std::memcpy(data, value, needed);
        return true;
    }
    if (buffer) std::memcpy(buffer, &needed, 4);
    return false;
}

void put_word(void *data, uint32_t value) {
    // Copied bytewise because the extension's pointer need not be aligned for a 32-bit word.
    if (data) std::memcpy(data, &value, 4);
}

// The date and server lines of codes 1 and 3.
void date_and_server(int *socket) {
    char date[64];
    HttpRequestDate(date, sizeof date);
    VnlKivoSendHttpString(socket, "Date: %s", date);
    VnlKivoSendHttpString(socket, "Server: %s/%d.%d", HttpServerName, int(HttpServerMajorVersion),
                          int(HttpServerMinorVersion));
}

// The data after the headers, else the empty line that ends them.
bool data_or_end(int *socket, uint32_t *size, void *data) {
    if (!data) return VnlKivoSendHttpString(socket, "") != 0;
    // A missing or zero size word means that data is a terminated string. Whoever passes data must
    // include the empty line that ends the headers, since none is added in this case.
    uint32_t length = size && *size ? *size : uint32_t(std::strlen(static_cast<const char *>(data)));
    uint32_t sent = 0;
    int error = VnlKivoSendHttp(socket, data, length, &sent);
    // Reports the bytes actually sent, also when the send failed.
    if (size) *size = sent;
    return error == 0;
}

_EXTENSION_CONTROL_BLOCK *control_block(HTTPRequestPacket *r) {
    return static_cast<_EXTENSION_CONTROL_BLOCK *>(r->ControlBlock);
}

// The request's control block when it names the request.
_EXTENSION_CONTROL_BLOCK *cb_of(HTTPRequestPacket *r) {
    _EXTENSION_CONTROL_BLOCK *cb = control_block(r);
    // The comparison keeps a control block that belongs to another request from being used;
    // callers get null then and treat it as having no block.
    return cb && cb->ConnectionId == r ? cb : nullptr;
}

// Code 2005: the rights for a property name.
void check_security(HTTPRequestPacket *r, const char *name, uint32_t *rights) {
    static const char fn[] = "ServerSupportFunction";
    int s = socket_of(r);
    *rights = 0;
    if (on(kIsapiCalls)) DebugOutput("%s[%d]: '%s'\n", fn, s, name);
    KIVOWorkingSet *ws = r->WorkingSet;
    // A name with a leading colon is compared with the full form: HostInetPort 80, extension /x
    // and property p give :80/x/p. Other names are compared with the property name alone. Case is
    // ignored in both forms.
    auto matches = [&](const KIVOIsapiReference *ext, const KIVOPropertyList *p) {
        if (!p->Name) return false;
        std::string wanted;
        if (name[0] == ':') {
            char full[600];
            std::snprintf(full, sizeof full, ":%s%s/%s", ext->HostInetPort, ext->Name, p->Name);
            wanted = full;
        } else {
            wanted = p->Name;
        }
        return wanted.size() == std::strlen(name) && stricmp(wanted.c_str(), name) == 0;
    };
    auto search = [&](const KIVOIsapiReference *ext) {
        // The property list ends at its count or at the first entry of size 0, whichever comes
        // first.
        for (uint32_t i = 0; ext->Properties && i < ext->PropertiesCount && ext->Properties[i].Size; ++i) {
            if (!matches(ext, &ext->Properties[i])) continue;
            VnlKivoGetAccessRights(r, &ext->Properties[i], rights);
            if (on(kIsapiCalls)) DebugOutput("%s[%d]: '%s' %08X\n", fn, s, name, unsigned(*rights));
            return true;
        }
        return false;
    };
    if (name[0] == ':') {
        if (!ws) return;
        // Section 2 is held for the whole walk, including the rights lookup inside search. The
        // first extension with a match ends the walk.
        OSCriticalSection(2, kFile, __LINE__);
        for (const KIVOIsapiReference *ext = ws->ExtensionList; ext; ext = ext->Next)
            if (search(ext)) break;
        OSEndCriticalSection(2, kFile, __LINE__);
    } else if (r->Extension) {
        // A plain name is looked up in the request's own extension alone. Without a match the
        // rights stay 0.
        search(r->Extension);
    }
}

// Code 2014: the upload record {flags, field name, directory, result word};
// the stored file's name goes to data when it fits the size word.
void parse_multiform(HTTPRequestPacket *r, void *buffer, uint32_t *size, void *data) {
    static const char fn[] = "ServerSupportFunction";
    KivoMultiformRequest request;
    // Works on a local copy of the caller's record. Both exits copy it back, as the caller would
    // not see the Error word otherwise.
    std::memcpy(&request, buffer, sizeof request);
    const char *type = r->RequestContentType;
    const char *boundary = type ? VnlKivoSubString(type, "boundary=", 1) : nullptr;
    _EXTENSION_CONTROL_BLOCK *cb = cb_of(r);
    bool multipart = r->Method == 2 && type && strnicmp(type, "multipart/form-data;", 20) == 0 && boundary && cb;
    if (!multipart || !request.FieldName || !request.Directory) {
        request.Error = kNoValue;
        std::memcpy(buffer, &request, sizeof request);
        return;
    }
    // Takes all that follows the 9 characters of boundary= up to the end of the content type.
    std::string text(boundary + 9);
    char name[260] = "";
    request.Error = 0;
    VnlKivoProcessMultiFormData(cb, text.c_str(), request.Flags, request.FieldName, request.Directory, &request.Error,
                                name);
    if (request.Error == 0) {
        std::size_t n = std::strlen(name);
        // The name needs a byte for its terminator: 8 characters require a size of at least 9. The
        // form data has already been processed when this fails, so the error then concerns the
        // delivery of the name and not the upload. The size word is not updated.
        if (n && n < *size) {
            std::memcpy(data, name, n + 1);
            if (on(kIsapiCalls)) DebugOutput("%s[%d]: uploaded '%s'\n", fn, socket_of(r), name);
        } else {
            request.Error = kNoValue;
        }
    }
    std::memcpy(buffer, &request, sizeof request);
}

// Codes 2000, 2001, 2013.
bool send_form(HTTPRequestPacket *r, uint32_t code, void *buffer, uint32_t *size, void *data) {
    static const char fn[] = "ServerSupportFunction";
    int s = socket_of(r);
    KIVOWorkingSet *ws = r->WorkingSet;
    _EXTENSION_CONTROL_BLOCK *cb = control_block(r);
    const char *path = nullptr;
    // The size word only says whether data holds a path; the path itself is read as a terminated
    // string. Without one, the translated path of the control block is used, or an empty path.
    if (size && *size && data) {
        if (on(kIsapiCalls)) DebugOutput("%s[%d]: form length %d name %s\n", fn, s, int(*size), static_cast<char *>(data));
        // The pool calls take the group by address, so they get a local copy and not the request's
        // own field.
        uint32_t group = r->PoolGroup;
        CopyStringEx(member<char *>(r, offsetof(HTTPRequestPacket, FilePath)), static_cast<char *>(data), 260, &ws->PoolRoot, &group, kFile, __LINE__);
        path = r->FilePath;
    } else {
        path = cb && cb->PathTranslated ? cb->PathTranslated : "";
        if (on(kIsapiCalls)) DebugOutput("%s[%d]: form default %s\n", fn, s, path);
    }
    const char *what = code == 2001 ? "form" : code == 2000 ? "file" : "send as form";
    if (on(KIVO_DEBUG_ISAPI) && on(kForm)) DebugOutput("%s[%d]: %s %s\n", fn, s, what, path);
    // Set before the form is processed and sent. The pointer is kept without a copy, so the
    // extension's tags must stay valid until the response is out.
    r->FormTags = buffer;
    VnlKivoProcessHtmlForm(r, code, 1, path, buffer);
    // The file has to be processed before the response can go out; a non-zero result ends the call
    // without sending one.
    if (ProcessHttpFile(r) != 0) return false;
    return SendHttpResponse(r) == 0;
}

}  // namespace

// The buffer must hold the longest name with its terminator, 31 bytes; ServerSupportFunction
// passes 40. An unlisted code gives an empty string.
char *GetSupportFunction(uint32_t code, char *buffer) {
    if (!buffer) return buffer;
    buffer[0] = '\0';
    for (const SupportName &row : kSupportNames)
        if (row.Code == code) std::strcpy(buffer, row.Name);
    return buffer;
}

// Returns 1 when the value was copied. On 0 the size word tells the cases apart: it stays
// unchanged for an unknown name and holds the needed length when the buffer was too small. The
// value GET with size 3 returns 0 and sets 4; with size 4 it is copied.
int GetServerVariable(void *connection, const char *name, void *buffer, uint32_t *size) {
    static const char fn[] = "GetServerVariable";
    HTTPRequestPacket *r = request_of(connection);
    if (!r) return 0;
    int s = socket_of(r);
    if (on(kIsapiCalls))
        DebugOutput("%s[%d]: '%s' (%d bytes, %08X)\n", fn, s, name ? name : "", size ? int(*size) : 0,
                    unsigned(reinterpret_cast<uintptr_t>(buffer)));
    if (!name || !buffer || !size) return 0;
    const char *value = nullptr;
    auto *table = static_cast<const KivoServerVariable *>(r->ServerVariables);
    for (const KivoServerVariable *row = table; row && row->Name; ++row) {
        // A row without a value does not end the search, so a later row of the same name can still
        // match. The table ends at a row without a name.
        if (!row->Value || std::strlen(row->Name) != std::strlen(name) || stricmp(row->Name, name) != 0) continue;
        value = row->Value;
        break;
    }
    if (!value) {
        if (on(KIVO_DEBUG_ISAPI)) DebugOutput("%s[%d]: '%s' NOT FOUND\n", fn, s, name);
        return 0;
    }
    uint32_t needed = uint32_t(std::strlen(value) + 1);
    bool fits = needed <= *size;
    if (fits) std::memcpy(buffer, value, needed);
    *size = needed;
    if (fits && on(KIVO_DEBUG_ISAPI)) DebugOutput("%s[%d]: '%s' (%d bytes)\n'%s'\n", fn, s, name, int(needed), value);
    return fits ? 1 : 0;
}

// The bytes word holds the length to send on entry and the length sent on return. It is updated
// after a failed send too, so the caller can see how far it got.
int WriteClient(void *connection, const void *data, uint32_t *bytes, uint32_t flags) {
    static const char fn[] = "WriteClient";
    HTTPRequestPacket *r = request_of(connection);
    if (!r) return 0;
    int s = socket_of(r);
    if (on(kIsapiCalls))
        DebugOutput("%s[%d]: Buffer %08X, BytesToWrite %08X, Reserved %08X\n", fn, s,
                    unsigned(reinterpret_cast<uintptr_t>(data)), bytes ? unsigned(*bytes) : 0u, unsigned(flags));
    // Writing is synchronous only.
    if (flags != 0 && flags != 1) return 0;
    if (!data || !bytes) return 0;
    uint32_t sent = 0;
    int error = VnlKivoSendHttp(VnlKivoRequestSocket(r), data, *bytes, &sent);
    *bytes = sent;
    if (on(KIVO_DEBUG_HTTP)) DebugOutput("%s[%d]: %d bytes sent\n", fn, s, int(sent));
    return error == 0 ? 1 : 0;
}

int ReadClient(void *connection, void *buffer, uint32_t *size) {
    HTTPRequestPacket *r = request_of(connection);
    if (!r) return 0;
    if (on(kIsapiCalls))
        DebugOutput("ReadClient[%d]: Buffer %08X, BufferSize %08X\n", socket_of(r),
                    unsigned(reinterpret_cast<uintptr_t>(buffer)), size ? unsigned(*size) : 0u);
    if (!buffer || !size) return 0;
    // The body was read before the extension ran; what did not come with the
    // control block is handed out from the request's cache file, in order.
    uint32_t want = *size;
    // An empty read thus leaves an empty string in the buffer.
    if (want) static_cast<char *>(buffer)[0] = '\0';
    *size = 0;
    // The read position is the part that came with the control block plus what earlier calls
    // delivered. With 10000 bytes received and 4000 in the control block, reads of 4096 return
    // 4096, then 1904, then 0.
    uint64_t offset = uint64_t(r->BodyBytesInBuffer) + r->BodyBytesRead;
    if (want && r->BodyFileName && r->BodyFileName[0] && offset < r->BodyBytesReceived) {
        uint64_t left = r->BodyBytesReceived - offset;
        if (want > left) want = uint32_t(left);
        // The file is opened for each call and read at an explicit offset, so no descriptor has to
        // live between calls. A symbolic link at that path fails to open and yields 0 bytes.
        int fd = open(r->BodyFileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            ssize_t n = pread(fd, buffer, want, off_t(offset));
            close(fd);
            if (n > 0) {
                *size = uint32_t(n);
                // Advances by what was really read, so a short read continues at the right byte
                // next time.
                r->BodyBytesRead += uint32_t(n);
            }
        }
    }
    // Success with size 0 covers the end of the body as well as a file that could not be opened or
    // read.
    return 1;
}

int ServerSupportFunction(void *connection, uint32_t code, void *buffer, uint32_t *size, void *data) {
    static const char fn[] = "ServerSupportFunction";
    HTTPRequestPacket *r = request_of(connection);
    if (!r) return 1;
    int *socket = VnlKivoRequestSocket(r);
    int s = *socket;
    if (on(kIsapiCalls))
        DebugOutput("%s[%d] (%d, %08X, %08X, %08X);\n", fn, s, int(code), unsigned(reinterpret_cast<uintptr_t>(buffer)),
                    unsigned(reinterpret_cast<uintptr_t>(size)), unsigned(reinterpret_cast<uintptr_t>(data)));
    // With the socket gone, or a request whose major version is not 1, nothing is done, yet the
    // extension is told that the call succeeded.
    if (s == -1 || r->HttpMajor != 1) return 1;
    char name[40];
    if (on(kIsapiCalls)) DebugOutput("%s[%d]: %s\n", fn, s, GetSupportFunction(code, name));
    KIVOWorkingSet *ws = r->WorkingSet;
    _EXTENSION_CONTROL_BLOCK *cb = control_block(r);
    // A local copy, since the pool calls below take the group by address.
    uint32_t group = r->PoolGroup;
    bool ok = true;
    switch (code) {
    // Redirect: buffer is the target for the Location line, and data may carry the remaining
    // headers and a body. The status is stored in both the control block and the request so that
    // they agree.
    case 1: {
        if (cb) cb->StatusCode = 302;
        r->Status = 302;
        KivoHeaderBlock block;
        KivoBeginHeaderBlock(&block, socket);
        ok = SendHttpStatus(r, 302) != 0;
        if (!ok) {
            // Each begun header block must also be ended, on this early way out too.
            KivoEndHeaderBlock(&block);
            break;
        }
        if (!ok) break;
        date_and_server(socket);
        if (buffer) {
            std::string line = std::string("Location: ") + static_cast<const char *>(buffer) + "\r\n";
            uint32_t sent = 0;
            VnlKivoSendHttp(socket, line.data(), uint32_t(line.size()), &sent);
        }
        ok = data_or_end(socket, size, data);
        // The block's end comes first in the condition so that it runs even when an earlier send
        // failed; swapping the operands would skip it.
        ok = KivoEndHeaderBlock(&block) == 0 && ok;
        break;
    }
    case 3: {
        // A control block without a status counts as 200.
        int status = cb && cb->StatusCode ? int(cb->StatusCode) : 200;
        r->Status = uint32_t(status);
        KivoHeaderBlock block;
        KivoBeginHeaderBlock(&block, socket);
        // The buffer holds the status text that follows the version, such as 404 Not Found. It
        // does not change the recorded status, which comes from the control block.
        if (buffer) {
            r->Status = uint32_t(status);
            ok = VnlKivoSendHttpString(socket, "HTTP/%d.%d %s", int(HttpMajorVersion), int(VnlKivoAnswerMinorVersion(r)),
                                       static_cast<const char *>(buffer)) != 0;
        } else {
            ok = SendHttpStatus(r, status) != 0;
        }
        if (ok) {
            if (status == 200) date_and_server(socket);
            ok = data_or_end(socket, size, data);
        }
        // As with code 1, the block is ended whether or not the sends worked.
        ok = KivoEndHeaderBlock(&block) == 0 && ok;
        break;
    }
    case 2000:
    case 2001:
    case 2013:
        ok = send_form(r, code, buffer, size, data);
        break;
    case 2002:
        // Mode 0 sets none of the pass's mode bits, and the null pointer means that no result is
        // collected.
        if (ws) VnlKivoConfigureHTTPServer(ws, 0, nullptr);
        break;
    case 2003:
        if (size && *size && data) {
            // Here the size word is just the capacity: a longer name is cut to fit and the word is
            // not updated. The call may create the debug file if there is none yet.
            VnlKivoHTTPGetDebugFile(r, static_cast<char *>(data), *size);
            if (on(kIsapiCalls)) DebugOutput("%s[%d]: debugFile '%s'\n", fn, s, static_cast<char *>(data));
        }
        break;
    case 2004: {
        // The user's cache directory of the request's extension, created.
        char path[260] = "";
        // Without a matching control block the path stays empty, and the extension receives an
        // empty string with size 1.
        if (cb_of(r)) VnlKivoBuildUserXXXXPath(cb_of(r), path);
        text_answer(path, size, data);
        break;
    }
    case 2005:
        if (buffer && data) {
            // Starts at 0, so an unknown property name is answered with no rights and not with an
            // error.
            uint32_t rights = 0;
            check_security(r, static_cast<const char *>(buffer), &rights);
            put_word(data, rights);
        }
        break;
    case 2006:
        // A value that is absent or does not fit still counts as a successful call; the extension
        // has to look at the buffer word to notice.
        if (value_answer(r->SetCookie, buffer, size, data) && on(kIsapiCalls))
            DebugOutput("%s[%d]: cookie '%s'\n", fn, s, r->SetCookie);
        break;
    case 2007:
        if (data) {
            // What goes into data is the pointer itself and not the text, so data needs room for a
            // pointer. It is null without a matching control block.
            char *args = cb_of(r) ? VnlKivoParseMethodEx(cb_of(r), static_cast<const char *>(buffer)) : nullptr;
            std::memcpy(data, &args, sizeof args);
            if (on(kIsapiCalls)) DebugOutput("%s[%d]: args '%s'\n", fn, s, args ? args : "");
        }
        break;
    case 2008:
        if (data) {
            put_word(data, r->FormValue);
            if (on(kIsapiCalls)) DebugOutput("%s[%d]: value '%08X'\n", fn, s, unsigned(r->FormValue));
        }
        break;
    case 2009:
        if (data) put_word(data, uint32_t(reinterpret_cast<uintptr_t>(ws)));
        break;
    case 2010:
        if (value_answer(r->BodyFileName, buffer, size, data) && on(kIsapiCalls))
            DebugOutput("%s[%d]: cachefile '%s'\n", fn, s, r->BodyFileName);
        break;
    case 2011:
        if (buffer && ws) VnlKivoCopyString(member<char *>(r, offsetof(HTTPRequestPacket, ResponseContentType)), static_cast<const char *>(buffer), &ws->PoolRoot, &group, kFile, __LINE__);
        break;
    case 2012:
        if (buffer && ws) {
            std::string line(static_cast<const char *>(buffer));
            // Splits at the first colon, so Link: a:b gives the name Link and the value a:b. A
            // line without a colon is ignored and the call still succeeds.
            std::size_t colon = line.find(':');
            if (colon == std::string::npos) break;
            std::string value(VnlKivoSkipWhiteSpace(line.c_str() + colon + 1));
            auto **table = reinterpret_cast<HTTPHeaderSymbols **>(reinterpret_cast<char *>(r) + offsetof(HTTPRequestPacket, ResponseHeaders));
            VnlKivoAddHeaderToTable(s, &ws->PoolRoot, &group, table, line.substr(0, colon).c_str(), value.c_str());
        }
        break;
    case 2014:
        if (buffer && size && data) parse_multiform(r, buffer, size, data);
        break;
    case 2015:
        if (size && data && ws) {
            // The earlier body is released before its replacement is allocated, so a second call
            // does not leave the first one behind.
            if (r->ResponseBody) VnlKivoFreePointer(reinterpret_cast<char *>(r) + offsetof(HTTPRequestPacket, ResponseBody), kFile, __LINE__);
            // The additional zeroed byte terminates the body as a string. It is left out of the
            // stored length: 100 bytes of data allocate 101 and record 100.
            auto *body = static_cast<char *>(VnlKivoCallocMemory(&ws->PoolRoot, &group, 1, *size + 1, kFile, __LINE__));
            if (!body) {
                ok = false;
                break;
            }
            std::memcpy(body, data, *size);
            r->ResponseBody = body;
            r->ResponseContentLength = *size;
            r->ResponseContentKind = 1;
            r->FormTags = buffer;
            VnlKivoCopyString(member<char *>(r, offsetof(HTTPRequestPacket, ResponseContentType)), "text/html", &ws->PoolRoot, &group, kFile, __LINE__);
            // The body, length, kind, tags and content type all have to be in place by now,
            // because this sends the response at once.
            ok = SendHttpResponse(r) == 0;
        }
        break;
    case 2016:
        if (buffer && data)
            VnlKivoPushTag(r, reinterpret_cast<TagStack **>(reinterpret_cast<char *>(r) + offsetof(HTTPRequestPacket, TagStack)),
                           static_cast<const char *>(buffer), static_cast<const char *>(data));
        break;
    case 2017:
        text_answer(ws && ws->StartupBlock ? ws->StartupBlock->WBEMDirectory : "", size, data);
        if (data && on(kIsapiCalls)) DebugOutput("%s[%d]: base '%s'\n", fn, s, static_cast<char *>(data));
        break;
    case 2018:
        // The language may be null here; text_answer turns that into an empty string.
        text_answer(ws ? ws->DefaultLanguage : "", size, data);
        if (on(kIsapiCalls)) DebugOutput("%s[%d]: defaultLanguage '%s'\n", fn, s, ws && ws->DefaultLanguage ? ws->DefaultLanguage : "");
        break;
    case 2019:
        text_answer(r->Language, size, data);
        if (on(kIsapiCalls)) DebugOutput("%s[%d]: language '%s'\n", fn, s, r->Language ? r->Language : "");
        break;
    case 2020:
        if (data) put_word(data, VnlKivoGetNameSpace(r));
        break;
    case 2021:
        if (data) put_word(data, r->PeerAddress);
        break;
    // Codes without a case, among them named ones such as 1001, do nothing and report success.
    default:
        break;
    }
    if (on(KIVO_DEBUG_ISAPI)) DebugOutput("%s[%d]: %s#%d done\n", fn, s, kFile, __LINE__);
    return ok ? 1 : 0;
}
