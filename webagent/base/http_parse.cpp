// Request reception: receiving, lines, the request line and headers, the
// server variables, body caching, the character filters and Base64.
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "vnl/kivo_isapi.h"
#include "vnl/test_setting.h"
#include "webagent/base/debug.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/time_text.h"
#include "webagent/base/working_set.h"

// Tag passed with __LINE__ to the pool, string and critical-section calls, so that each call can
// be traced to its place here.
static const char kFile[] = "http";

const char KivoHeaderStage[] = "http";

namespace {

bool on(uint32_t mask) { return DebugCategory(mask) != 0; }

// The time a receive may wait: the request's header deadline, or, while a
// body is read, the idle limit of one receive.
thread_local time_t t_deadline = 0;
thread_local bool t_body = false;

// Test-only: VNL_TEST_KIVO_DEADLINE_SECONDS (1 to 30) shortens both deadlines.
int deadline_seconds(int normal) {
    // Static, so the setting is read once, at the first call; 0 stands for no override.
    static const int seconds = int(test_setting("VNL_TEST_KIVO_DEADLINE_SECONDS", 0, 1, 30));
    // The override can only shorten: with a setting of 5, a normal limit of 30 becomes 5, while a
    // normal limit of 3 stays 3.
    return seconds && seconds < normal ? seconds : normal;
}

// A poll of the connection for `wait` ms (-1 no limit); while it really
// waits, the request counts as one that waits for its client.
int wait_for_bytes(HTTPRequestPacket *request, pollfd *p, int wait) {
    // A first poll without waiting settles the case where bytes are already there or the poll
    // fails, so such a request is not counted as waiting. The +1 and -1 around the second poll
    // must stay paired, or the count drifts.
    int ready = poll(p, 1, 0);
    if (ready != 0 || wait == 0) return ready;
    VnlKivoRequestReading(request, 1);
    ready = poll(p, 1, wait);
    VnlKivoRequestReading(request, -1);
    return ready;
}

// Indexed by the character as unsigned char; a non-zero entry means the character is dropped.
struct Table {
    unsigned char bad[256];
};

Table make_filter(bool url) {
    Table t{};
    for (int c = 0; c <= 32; ++c) t.bad[c] = 1;
    for (int c : {34, 35, 60, 62, 91, 92, 93, 94, 96, 123, 124, 125, 127}) t.bad[c] = 1;
    for (int c = 128; c < 256; ++c) t.bad[c] = 1;
    // The query filter differs from the path filter only here: '#' and '\' pass in a query and are
    // dropped from a path. '%' is in neither list, so escapes go through undecoded.
    if (!url) t.bad[35] = t.bad[92] = 0;
    return t;
}

// Both tables are built at load time and must stay above kFiltersFilled, which copies them: within
// one source file, initialisation follows the order of definition.
const Table kUrl = make_filter(true);
const Table kQuery = make_filter(false);

struct Named {
    const char *Word;
    uint32_t Code;
};
// The trailing blank belongs to the match, so "GETX /" is no GET. Codes must run from 1 in row
// order, because ParseHttpMethod finds the matched word again as kMethods[Method - 1].
constexpr Named kMethods[] = {{"GET ", 1}, {"POST ", 2}, {"HEAD ", 3}, {"PUT ", 4},
                              {"OPTIONS ", 5}, {"M-GET ", 6}, {"M-POST ", 7}};
// Matched as prefixes without regard to case, the first hit winning. The Authorization row
// includes the scheme, so credentials of another scheme match nothing. Code 9 has no case of its
// own in parse_header and ends in its default.
constexpr Named kHeaders[] = {
    {"Content-length:", 1}, {"Cookie:", 2}, {"Authorization: Basic", 3}, {"Content-type:", 4},
    {"If-Modified-Since:", 5}, {"Connection:", 6}, {"Varnel-WBEM-UserName:", 7},
    {"Varnel-WBEM-AccountName:", 8}, {"Varnel-WBEM-Flags:", 9}, {"Varnel-HTTPServerVersion:", 10},
    {"User-Agent:", 11}, {"File-Redirect:", 12},
};

// POST and M-POST, the methods for which the receiver reads a body and fills the CONTENT_
// variables.
bool posting(const HTTPRequestPacket *r) { return r->Method == 2 || r->Method == 7; }

// Copies text into a field of the request, in the request's pool group. The group goes in through
// a local, so a callee that writes to it cannot change the request's own PoolGroup.
char *copy(HTTPRequestPacket *r, char **field, const char *text, std::size_t minimum = 0) {
    uint32_t group = r->PoolGroup;
    return CopyStringEx(field, text, minimum, &r->WorkingSet->PoolRoot, &group, kFile, __LINE__);
}

// A Content-length value: a decimal number of at most KIVO_BODY_LIMIT.
bool valid_length(const char *text, uint32_t *value) {
    while (*text == ' ' || *text == '\t') ++text;
    // At least one digit must follow the blanks, so an empty value, "-1" and "+5" are refused,
    // although strtoul would read the signed ones.
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    unsigned long long v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        v = v * 10 + unsigned(*text - '0');
        // Tested after each digit, so v cannot overflow however long the run of digits is.
        if (v > KIVO_BODY_LIMIT) return false;
    }
    while (*text == ' ' || *text == '\t' || *text == '\r') ++text;
    // Anything but blanks or a CR after the digits refuses the whole value: "12 " gives 12,
    // "12abc" and "12, 12" fail. On failure *value is left untouched.
    if (*text) return false;
    *value = uint32_t(v);
    return true;
}

}  // namespace

extern "C" {
unsigned char IsBadURLChar[256];
unsigned char IsBadQueryChar[256];
// An identity table: entry n holds n. R writes eight consecutive values and R64 eight such runs,
// so the four R64 calls cover 0 to 255.
unsigned char allChars[256] = {
#define R(n) n, n + 1, n + 2, n + 3, n + 4, n + 5, n + 6, n + 7
#define R64(n) R(n), R(n + 8), R(n + 16), R(n + 24), R(n + 32), R(n + 40), R(n + 48), R(n + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R
};
}

namespace {
// The exported tables hold the filters' bytes from load time on.
const bool kFiltersFilled = [] {
    std::memcpy(IsBadURLChar, kUrl.bad, sizeof IsBadURLChar);
    std::memcpy(IsBadQueryChar, kQuery.bad, sizeof IsBadQueryChar);
    return true;
}();
}  // namespace

// Template that VnlKivoReceiveHttpRequest copies into each request: 24 names and a closing row
// with a null name, at which the searches stop. Row order matters because lookups accept a prefix
// and take the first row that fits.
const KivoServerVariable HttpCGIVariables[25] = {
    {"ALL_HTTP", nullptr},        {"AUTH_TYPE", nullptr},       {"CONTENT_LENGTH", nullptr},
    {"CONTENT_TYPE", nullptr},    {"GATEWAY_INTERFACE", nullptr}, {"HTTP_ACCEPT", nullptr},
    {"HTTP_AUTHORIZATION", nullptr}, {"LOGON_USER", nullptr},   {"PATH_INFO", nullptr},
    {"PATH_TRANSLATED", nullptr}, {"QUERY_STRING", nullptr},    {"REMOTE_ADDR", nullptr},
    {"REMOTE_HOST", nullptr},     {"REMOTE_USER", nullptr},     {"REQUEST_METHOD", nullptr},
    {"SCRIPT_NAME", nullptr},     {"SERVER_NAME", nullptr},     {"SERVER_PORT", nullptr},
    {"SERVER_PROTOCOL", nullptr}, {"SERVER_SOFTWARE", nullptr}, {"URL", nullptr},
    {"USER_AGENT", nullptr},      {"HTTP_COOKIE", nullptr},     {"HTTP_REFERER", nullptr},
    {nullptr, nullptr},
};

// Empty, so the call in ReceiveHttp leaves no record.
void LogHttp(int, const void *, uint32_t) {}

// Compacts the text in place and returns the new length; `out` cannot pass `in`, so no second
// buffer is needed. "a b<c" becomes "abc" with result 3. Null gives 0.
int FilterBuffer(char *text, int url) {
    if (!text) return 0;
    const unsigned char *bad = url ? kUrl.bad : kQuery.bad;
    char *out = text;
    for (char *in = text; *in; ++in)
        if (!bad[static_cast<unsigned char>(*in)]) *out++ = *in;
    *out = '\0';
    return int(out - text);
}

// Returns the number of bytes decoded, or -1 when '=' stands in the first two places of a group.
// Source and destination may be the same buffer, as parse_header uses it: four characters are
// copied out before at most three bytes are written. The destination needs one byte more than the
// result for the closing zero, which is not written on -1.
int Base64Decode(const char *source, char *destination, int length) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto value = [](char c) -> unsigned {
        // The zero byte is excluded first, since strchr would find the alphabet's terminator and
        // yield 64. Characters outside the alphabet count as 0 and are no error.
        const char *p = c ? std::strchr(kAlphabet, c) : nullptr;
        return p ? unsigned(p - kAlphabet) : 0;
    };
    // An incomplete last group is ignored: of 10 characters, 8 are decoded.
    length -= length % 4;
    int out = 0, in = 0;
    bool padded = false;
    while (!padded && length >= 4) {
        char g[4];
        std::memcpy(g, source + in, 4);
        if (g[0] == '=' || g[1] == '=') return -1;
        // Each '=' takes one byte off the group: "TQ==" has values 19 and 16, pad 2, and yields
        // the single byte 77, 'M'. A padded group also ends the decoding.
        int pad = (g[3] == '=') + (g[2] == '=');
        unsigned bits = value(g[0]) << 18 | value(g[1]) << 12 | (g[2] == '=' ? 0 : value(g[2]) << 6) |
                        (g[3] == '=' ? 0 : value(g[3]));
        char bytes[3] = {char(bits >> 16), char(bits >> 8), char(bits)};
        std::memcpy(destination + out, bytes, std::size_t(3 - pad));
        out += 3 - pad;
        padded = pad != 0;
        in += 4;
        length -= 4;
    }
    destination[out] = '\0';
    return out;
}

// A null pointer, or a -1 from VnlKivoTakeSocket, means there is nothing to close, so error paths
// may call this without checking.
void CloseHttpSocket(int *socket) {
    if (!socket) return;
    int s = VnlKivoTakeSocket(socket);
    if (s == -1) return;
    OSCloseSocket(s);
    if (DebugCategory(0x100000)) DebugOutput("CloseHTTP[%d]: socket closed %s", s, VnlKivoLocalTimeStamp());
}

void KivoStartRequestDeadline(void) {
    // One fixed point in time for the whole header block, so bytes trickling in do not extend it.
    // It is thread-local and must be set on the thread that then receives.
    t_deadline = OSGetTime() + deadline_seconds(KIVO_HEADER_SECONDS);
    t_body = false;
}

// Makes sure at least one unread byte is in the buffer. Returns 0 when there is, 1 when the buffer
// cannot grow, otherwise the error. The buffer grows as needed and is kept zero-terminated after
// the received bytes.
int ReceiveHttp(HTTPRequestPacket *request, int *socket, uint32_t *root, uint32_t *group, char **buffer, uint32_t *size,
                uint32_t *received, uint32_t *consumed, uint32_t step) {
    if (!*buffer) *size = *received = *consumed = 0;
    // The extra 1 keeps room for the terminator: with a size of 4096 and 4095 bytes received, the
    // buffer grows to 8192 when step is 0. Growing moves the buffer, so pointers into the old
    // block go stale while the offsets stay valid.
    if (*received + 1 >= *size) {
        uint32_t grown = *size + (step ? step : 4096);
        auto *block = static_cast<char *>(VnlKivoCallocMemory(root, group, 1, grown, kFile, __LINE__));
        if (!block) return 1;
        if (*buffer) {
            std::memcpy(block, *buffer, *received);
            VnlKivoFreeMemory(*buffer, kFile, __LINE__);
        }
        *buffer = block;
        *size = grown;
    }
    // Bytes left from an earlier receive are used up first, so a client that sends several lines
    // at once costs one receive.
    if (*consumed < *received) return 0;
    int s = socket ? *socket : -1;
    if (s == -1) return EBADF;
    // Deadlines: the header block's, or an idle body receive's.
    time_t limit = t_body ? OSGetTime() + deadline_seconds(KIVO_BODY_IDLE_SECONDS) : t_deadline;
    int n = -1;
    for (;;) {
        // With no deadline set, the poll waits without limit.
        int wait = -1;
        if (limit) {
            time_t left = limit - OSGetTime();
            if (left <= 0) {
                n = -2;
                break;
            }
            wait = int(left) * 1000;
        }
        pollfd p{s, POLLIN, 0};
        int ready = wait_for_bytes(request, &p, wait);
        if (ready < 0 && errno == EINTR) continue;
        // Nothing arrived in time: the next pass finds no time left and leaves with -2. A failed
        // poll other than EINTR falls through, so that the receive reports the error.
        if (ready == 0) continue;
        n = OSReceive(s, *buffer + *received, *size - *received - 1, 0);
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (n > 0) {
        if (on(KIVO_DEBUG_SOCKET)) {
            char title[40];
            std::snprintf(title, sizeof title, "ReceiveHttp[%d]", s);
            DebugHexDump(title, *buffer + *received, n);
        }
        LogHttp(s, *buffer + *received, uint32_t(n));
        *received += uint32_t(n);
        (*buffer)[*received] = '\0';
        // The scheduler's idle check reads the packet's count while the
        // header is still being read: a started request line is no idle
        // connection.
        if (request) __atomic_store_n(&request->BytesReceived, *received, __ATOMIC_RELAXED);
        return 0;
    }
    int error;
    if (n == -2) {
        error = ETIMEDOUT;
        if (on(KIVO_DEBUG_SOCKET)) DebugOutput("ReceiveHttp[%d]: time-out\n", s);
    } else {
        if (n == 0 && on(KIVO_DEBUG_SOCKET)) DebugOutput("ReceiveHttp: bytesReceived=%d\n", n);
        error = OSGetLastSocketError("recv");
        OSSocketErrorHandler(&error);
    }
    // EBADF means the descriptor is not open, so there is nothing to close. Other errors, the
    // time-out among them, close the connection, and VnlKivoReceiveHttpRequest then tests *socket
    // to recognise a broken one.
    if (error != EBADF) CloseHttpSocket(socket);
    return error;
}

// With count 0 takes one line, otherwise exactly `count` bytes whatever they are. The element
// points into *buffer and is not a copy, so it must be used before a later receive can move the
// buffer.
int GetHttpElement(HTTPRequestPacket *request, int *socket, uint32_t *root, uint32_t *group, char **buffer,
                   uint32_t *size, uint32_t *received, uint32_t *consumed, char **element, uint32_t *length,
                   uint32_t count) {
    *element = nullptr;
    *length = 0;
    // Kept as an offset, not a pointer, because ReceiveHttp may replace the buffer in the middle
    // of a line.
    uint32_t start = *consumed;
    uint32_t taken = 0;
    for (;;) {
        if (*consumed >= *received) {
            // A line that has reached the limit without an end is refused before more is received,
            // so it cannot make the buffer grow further.
            if (count == 0 && *consumed - start >= KIVO_LINE_LIMIT) return E2BIG;
            int error = ReceiveHttp(request, socket, root, group, buffer, size, received, consumed, 0);
            if (error) return error;
            if (*consumed >= *received) return EBADF;
        }
        char *p = *buffer + *consumed;
        ++*consumed;
        ++taken;
        if (count) {
            if (taken == count) break;
            continue;
        }
        // A zero byte ends a line just as LF does. The end is overwritten with zero and a CR
        // before it as well: "Host: a\r\n" gives "Host: a" with length 7, and a bare CR LF gives
        // length 0, which the receiver takes as the end of the headers.
        if (*p == '\0' || *p == '\n') {
            *p = '\0';
            // The position test keeps an empty line from looking at the byte before its own start.
            if (p > *buffer + start && p[-1] == '\r') p[-1] = '\0';
            break;
        }
        if (taken > KIVO_LINE_LIMIT) return E2BIG;
    }
    *element = *buffer + start;
    *length = count ? count : uint32_t(std::strlen(*element));
    int s = socket ? *socket : -1;
    if (on(KIVO_DEBUG_HTTP) && on(KIVO_DEBUG_HTTPSUMMARY)) {
        if (count == 0) {
            DebugOutput("GetHttpElement[%d]: '%s'\n", s, *element);
        } else {
            char title[40];
            std::snprintf(title, sizeof title, "GetHttpElement[%d]", s);
            DebugHexDump(title, *element, int(count));
        }
    }
    return 0;
}

namespace {

// The row of a variable: the first whose name begins with `name`.
KivoServerVariable *variable_row(HTTPRequestPacket *request, const char *name) {
    std::size_t n = std::strlen(name);
    // The loop relies on the closing row with a null name; callers have checked that the table
    // exists.
    auto *row = static_cast<KivoServerVariable *>(request->ServerVariables);
    while (row->Name && strnicmp(row->Name, name, n) != 0) ++row;
    return row->Name ? row : nullptr;
}

// The prefix followed by the value; after the prefix "HTTP_" the header name
// is upper-cased with '_' for '-'.
void append_variable_text(std::string &text, const char *prefix, const char *value) {
    if (prefix) text += prefix;
    std::size_t from = text.size();
    text += value;
    // Only the name up to the colon changes: "User-Agent: My-App" becomes "HTTP_USER_AGENT:
    // My-App". Without a colon the text stays as it is.
    if (prefix && std::strcmp(prefix, "HTTP_") == 0) {
        std::size_t colon = text.find(':', from);
        if (colon != std::string::npos)
            for (std::size_t i = from; i < colon; ++i)
                text[i] = text[i] == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(text[i])));
    }
}

// Puts `text` in the row, after the old value (an LF between) unless `replace`.
void store_variable(HTTPRequestPacket *request, KivoServerVariable *row, std::string &text, int replace) {
    // The old value is joined into `text` before it is freed below. The fresh copy is made first,
    // so when memory runs out the row keeps its old value.
    if (!replace && row->Value) text = std::string(row->Value) + "\n" + text;
    uint32_t group = request->PoolGroup;
    char *fresh = VnlKivoDuplicateString(text.c_str(), &request->WorkingSet->PoolRoot, &group, kFile, __LINE__);
    if (!fresh) return;
    if (row->Value) VnlKivoFreeMemory(row->Value, kFile, __LINE__);
    row->Value = fresh;
}

}  // namespace

// Sets or extends one server variable; an unknown name or a request without a table is ignored.
void VnlKivoPutServerVariable(HTTPRequestPacket *request, const char *name, const char *prefix, const char *value,
                              int replace) {
    if (!request || !name || !value || !request->ServerVariables) return;
    if (on(KIVO_DEBUG_HTTP)) DebugOutput("VnlKivoPutServerVariable[%d]: %s = %s\n", request->Socket, name, value);
    KivoServerVariable *row = variable_row(request, name);
    if (!row) return;
    // The same value again costs no allocation. The comparison is with the value without its
    // prefix.
    if (replace && row->Value && std::strcmp(row->Value, value) == 0) return;
    std::string text;
    append_variable_text(text, prefix, value);
    store_variable(request, row, text, replace);
}

// Gives "" and not null for a missing table, name or value, so callers can test the first
// character directly. The text belongs to the row and goes stale when the variable is next stored.
const char *VnlKivoLookupVariable(HTTPRequestPacket *request, const char *name) {
    if (!request || !name || !request->ServerVariables) return "";
    std::size_t n = std::strlen(name);
    for (auto *row = static_cast<KivoServerVariable *>(request->ServerVariables); row->Name; ++row)
        if (strnicmp(row->Name, name, n) == 0) return row->Value ? row->Value : "";
    return "";
}

// Expects ConnectionId to hold the request packet. Null when there is no request or it sent no
// cookies.
const char *VnlKivoFindCookie(const char *name, void *controlBlock) {
    auto *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(controlBlock);
    if (!name || !cb || !cb->ConnectionId) return nullptr;
    const char *cookies = VnlKivoLookupVariable(static_cast<HTTPRequestPacket *>(cb->ConnectionId), "HTTP_COOKIE");
    return *cookies ? VnlKivoSubString(cookies, name, 1) : nullptr;
}

// Splits "METHOD url?query HTTP/x.y" into the request's fields. Method stays 0 for an empty line
// or an unknown word, which the receive loop takes as its sign to stop reading headers. The line
// itself is not changed; the work is done on copies.
void ParseHttpMethod(char *line, uint32_t length, HTTPRequestPacket *r) {
    r->Method = 0;
    if (!line || !length || !*line) return;
    if (on(KIVO_DEBUG_HTTP)) DebugOutput("ParseHttpMethod[%d]: '%s'\n", r->Socket, line);
    copy(r, KIVO_FIELD(r, RequestLine), line);
    std::string work(line);
    for (const Named &m : kMethods) {
        std::size_t n = std::strlen(m.Word);
        if (strnicmp(work.c_str(), m.Word, n) != 0) continue;
        r->Method = m.Code;
        // n - 1 drops the blank that belongs to the table word, so the variable reads "GET".
        VnlKivoPutServerVariable(r, "REQUEST_METHOD", "", std::string(m.Word, n - 1).c_str(), 1);
        break;
    }
    if (!r->Method) return;
    std::size_t from = std::strlen(kMethods[r->Method - 1].Word);
    // Without a second blank, as in "GET /x", the remainder is the URL and the version fields stay
    // as they were.
    std::size_t blank = work.find(' ', from);
    std::string url = work.substr(from, blank == std::string::npos ? std::string::npos : blank - from);
    std::string rest = blank == std::string::npos ? "" : work.substr(blank + 1);
    // The first '?' divides; later ones stay in the query.
    std::size_t question = url.find('?');
    if (question != std::string::npos) {
        std::string query = url.substr(question + 1);
        url.resize(question);
        std::vector<char> q(query.begin(), query.end());
        q.push_back('\0');
        FilterBuffer(q.data(), 0);
        char *stored = nullptr;
        copy(r, &stored, q.data());
        // For GET and M-GET the query serves as the content, its length counting the closing zero:
        // "a=1" gives 4. POST and M-POST keep it apart in PostQuery, because Content will point to
        // the body.
        if (r->Method == 1 || r->Method == 6) {
            r->ContentLength = uint32_t(std::strlen(q.data()) + 1);
            r->Content = stored;
        } else if (posting(r)) {
            r->PostQuery = stored;
        }
        VnlKivoPutServerVariable(r, "QUERY_STRING", "", q.data(), 1);
    }
    std::vector<char> path(url.begin(), url.end());
    path.push_back('\0');
    FilterBuffer(path.data(), 1);
    copy(r, KIVO_FIELD(r, Url), path.data());
    VnlKivoNamePool(r->WorkingSet->PoolRoot, r->PoolGroup, r->Url, kFile, __LINE__);
    uint32_t m = r->Method;
    // HEAD and PUT skip this block: no script name, no URL in the connection record and no
    // PATH_INFO.
    if ((m == 1 || m == 2 || m == 5 || m == 6 || m == 7) && r->Url && r->Url[0]) {
        // "/script/x.dll/a" is split after the first of the four extensions: ScriptName becomes
        // "/x.dll" and Url "/a". The search goes on from dot to dot, so "/script/v1.2/x.dll" is
        // split at ".dll".
        if (strnicmp(r->Url, "/script", 7) == 0) {
            std::string after(r->Url + 7);
            for (std::size_t dot = after.find('.'); dot != std::string::npos; dot = after.find('.', dot + 1)) {
                std::string ext = after.substr(dot, 4);
                if (ext.size() == 4 && (stricmp(ext.c_str(), ".dll") == 0 || stricmp(ext.c_str(), ".exe") == 0 ||
                                        stricmp(ext.c_str(), ".bat") == 0 || stricmp(ext.c_str(), ".cgi") == 0)) {
                    copy(r, KIVO_FIELD(r, ScriptName), after.substr(0, dot + 4).c_str());
                    after = after.substr(dot + 4);
                    break;
                }
            }
            copy(r, KIVO_FIELD(r, Url), after.c_str());
        }
        // Section 2 covers both reading the Connection pointer and changing its record. The URL
        // copy is made with group 0, not in the request's own group.
        OSCriticalSection(2, kFile, __LINE__);
        if (KivoConnectionRecord *c = r->Connection) {
            c->Flags |= 1;
            uint32_t group = 0;
            VnlKivoCopyString(&c->Url, r->Url, &r->WorkingSet->PoolRoot, &group, kFile, __LINE__);
        }
        OSEndCriticalSection(2, kFile, __LINE__);
        VnlKivoPutServerVariable(r, "PATH_INFO", "", r->Url, 1);
    }
    if (strnicmp(rest.c_str(), "HTTP/", 5) == 0) {
        unsigned major = 0, minor = 0;
        // One number is enough: "HTTP/1" gives 1.0. When no number can be read, the version fields
        // are not touched.
        if (std::sscanf(rest.c_str() + 5, "%u.%u", &major, &minor) >= 1) {
            r->HttpMajor = major;
            r->HttpMinor = minor;
        }
    }
}

// If-Modified-Since in RFC 1123 form, when it can be read as RFC 850 or asctime.
std::string KivoNormaliseDate(const std::string &v) {
    // A comma in fourth place means RFC 1123 form already. Unreadable text is returned unchanged,
    // and the length bound lets the result fit the buffer below.
    if (v.size() >= 200 || v.size() < 4 || v[3] == ',') return v;
    // RFC 850 writes the weekday in full: "Sunday, 06-Nov-94 08:49:37 GMT" becomes "Sun, 06 Nov
    // 1994 08:49:37 GMT".
    if (v[3] != ' ') {
        if (v.size() < 25) return v;
        std::size_t comma = v.find(',');
        if (comma == std::string::npos) return v;
        std::string rest = v.substr(comma + 1);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        // "dd-Mon-yy hh:mm:ss GMT"
        if (rest.size() < 9 || rest[2] != '-' || rest[6] != '-') return v;
        rest[2] = rest[6] = ' ';
        int year = std::atoi(rest.substr(7, 2).c_str());
        // Two-digit years from 70 belong to the 1900s, lower ones to the 2000s: 70 gives 1970, 69
        // gives 2069.
        std::string full = (year >= 70 ? "19" : "20") + rest.substr(7, 2);
        return v.substr(0, 3) + ", " + rest.substr(0, 7) + full + rest.substr(9);
    }
    // asctime: "Sun Nov  6 08:49:37 1994", 24 characters.
    if (v.size() < 24 || v[13] != ':' || v[16] != ':') return v;
    char out[260];
    // Picks the asctime fields by their fixed columns: day at 8, month at 4, year at 20, time at
    // 11. Text after column 24 is kept behind "GMT".
    std::snprintf(out, sizeof out, "%3.3s, %2.2s %3.3s %4.4s %8.8s GMT%.200s", v.c_str(), v.c_str() + 8,
                  v.c_str() + 4, v.c_str() + 20, v.c_str() + 11, v.c_str() + 24);
    // asctime pads a one-digit day with a blank, so " 6" becomes "06".
    if (out[5] == ' ') out[5] = '0';
    return out;
}

namespace {

// What the header loop of one request keeps from line to line: the ALL_HTTP
// lines not yet stored and the last link of the header table, so that a
// request costs time in proportion to its length, not to its lines squared.
struct HeaderBatch {
    std::string All;
    // Address of the link that the next node goes into, either the table's head or the Next of its
    // last node; empty and filled tables are thus handled alike.
    HTTPHeaderSymbols **Tail = nullptr;
};

HTTPHeaderSymbols **header_table(HTTPRequestPacket *r) {
    return reinterpret_cast<HTTPHeaderSymbols **>(reinterpret_cast<char *>(r) + offsetof(HTTPRequestPacket, HeaderTable));
}

// Must run before the first header line. It walks the table once, and from then on parse_header
// moves Tail along by itself.
void start_batch(HTTPRequestPacket *r, HeaderBatch *batch) {
    batch->All.clear();
    batch->Tail = header_table(r);
    while (*batch->Tail) batch->Tail = &(*batch->Tail)->Next;
}

// The collected lines join ALL_HTTP as if each had been added on its own.
void flush_batch(HTTPRequestPacket *r, HeaderBatch *batch) {
    // A null batch or an empty collection does nothing, so the receiver can flush before the body
    // and again on its way out.
    if (!batch || batch->All.empty() || !r->ServerVariables) return;
    if (KivoServerVariable *row = variable_row(r, "ALL_HTTP")) store_variable(r, row, batch->All, 0);
    batch->All.clear();
}

void parse_header(char *line, HTTPRequestPacket *r, HeaderBatch *batch);

}  // namespace

// For single lines outside the receive loop: without a batch, ALL_HTTP and the header table are
// updated at once.
void ParseHttpHeader(char *line, uint32_t length, HTTPRequestPacket *r) {
    if (!line || !length || !*line) return;
    parse_header(line, r, nullptr);
}

namespace {

// One header line; with a batch its ALL_HTTP line and table node are
// collected there (debug output of category "http" takes the plain way).
void parse_header(char *line, HTTPRequestPacket *r, HeaderBatch *batch) {
    if (on(KIVO_DEBUG_HTTP)) DebugOutput("ParseHttpHeader[%d]: '%s'\n", r->Socket, line);
    const char *colon = std::strchr(line, ':');
    std::string name = colon ? std::string(line, std::size_t(colon - line)) : std::string(line);
    // A line without a colon is entered under its whole text with an empty value.
    const char *tableValue = colon ? VnlKivoSkipWhiteSpace(colon + 1) : "";
    uint32_t group = r->PoolGroup;
    if (batch && r->ServerVariables) {
        if (!batch->All.empty()) batch->All += '\n';
        append_variable_text(batch->All, "HTTP_", line);
        // Tail moves only when a node was made; after a failure the next line uses the same link.
        if (HTTPHeaderSymbols *node = VnlKivoAddHeaderAfter(r->Socket, &r->WorkingSet->PoolRoot, &group, batch->Tail,
                                                            name.c_str(), tableValue))
            batch->Tail = &node->Next;
    } else {
        VnlKivoPutServerVariable(r, "ALL_HTTP", "HTTP_", line, 0);
        VnlKivoAddHeaderToTable(r->Socket, &r->WorkingSet->PoolRoot, &group, header_table(r), name.c_str(),
                                tableValue);
    }
    const Named *match = nullptr;
    // Every keyword begins with a letter: most lines are told apart by it.
    char first = char(*line | 0x20);
    for (const Named &h : kHeaders)
        if ((h.Word[0] | 0x20) == first && strnicmp(line, h.Word, std::strlen(h.Word)) == 0) {
            match = &h;
            break;
        }
    // Other headers are known only through ALL_HTTP and the header table, both already served
    // above.
    if (!match) return;
    const char *after = line + std::strlen(match->Word);
    if (!*after) return;
    const char *value = VnlKivoSkipWhiteSpace(after);
    switch (match->Code) {
    case 1:
        // Read loosely here; the strict test is valid_length on the CONTENT_LENGTH variable, once
        // the headers are complete. That variable gets `after` with its blanks: "Content-length:
        // 12" gives the number 12 and the text " 12".
        r->ContentLength = uint32_t(std::strtoul(value, nullptr, 10));
        if (posting(r)) VnlKivoPutServerVariable(r, "CONTENT_LENGTH", "", after, 1);
        break;
    case 2:
        copy(r, KIVO_FIELD(r, Cookie), value);
        VnlKivoPutServerVariable(r, "HTTP_COOKIE", "", value, 1);
        break;
    case 3: {
        copy(r, KIVO_FIELD(r, Credentials), value);
        // Decodes in place, which works because the output cannot overtake the input. Text that
        // Base64Decode refuses leaves empty credentials.
        int n = Base64Decode(r->Credentials, r->Credentials, int(std::strlen(r->Credentials)));
        if (n < 0) r->Credentials[0] = '\0';
        break;
    }
    case 4:
        copy(r, KIVO_FIELD(r, RequestContentType), value);
        if (posting(r)) VnlKivoPutServerVariable(r, "CONTENT_TYPE", "", value, 1);
        break;
    case 5:
        copy(r, KIVO_FIELD(r, IfModifiedSince), KivoNormaliseDate(value).c_str());
        break;
    case 6:
        // The whole value must match: "Keep-Alive, Upgrade" does not set the flag, and no other
        // value clears it.
        if (stricmp(value, "Keep-Alive") == 0) r->KeepAlive = 1;
        break;
    case 7:
        copy(r, KIVO_FIELD(r, ForwardedUserName), std::string(value).substr(0, 32).c_str());
        break;
    case 8:
        copy(r, KIVO_FIELD(r, ForwardedAccountName), std::string(value).substr(0, 32).c_str());
        break;
    case 10:
        // Forwarding carries two facts: the number in the low 31 bits, and File-Redirect in the
        // top bit. The mask keeps the number out of the top bit, and the OR lets the two headers
        // come in either order.
        r->Forwarding |= uint32_t(std::strtoul(value, nullptr, 10)) & 0x7FFFFFFF;
        break;
    case 11:
        VnlKivoPutServerVariable(r, "USER_AGENT", "", value, 1);
        break;
    case 12:
        r->Forwarding |= 0x80000000u;
        break;
    default:
        break;
    }
}

}  // namespace

namespace {
// Sum of the lengths claimed by stored bodies over all requests, touched only through atomic
// operations because requests share it.
uint32_t g_stored_bodies = 0;

// What a stored body counts: the request's third reserved word.
uint32_t *stored_word(HTTPRequestPacket *r) {
    return reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(r) + offsetof(HTTPRequestPacket, Reserved3));
}

// Reads the rest of the body (ContentLength past *got) in pieces of at most
// `room` bytes into `into`, each written to `fd` unless it is -1 (dropped),
// within the body deadline; the socket's error (the socket then closed), or 0.
int receive_rest(HTTPRequestPacket *r, uint32_t *got, char *into, uint32_t room, int fd) {
    int result = 0;
    t_body = true;
    while (*got < r->ContentLength && r->Socket != -1) {
        uint32_t want = r->ContentLength - *got;
        // No more is requested than fits `into` or than the body still lacks, so bytes of a
        // following request stay in the socket.
        if (want > room) want = room;
        pollfd p{r->Socket, POLLIN, 0};
        // The limit starts anew for each piece: it bounds silence, not the total time of a long
        // upload.
        int ready = wait_for_bytes(r, &p, deadline_seconds(KIVO_BODY_IDLE_SECONDS) * 1000);
        if (ready < 0 && errno == EINTR) continue;
        int n = ready > 0 ? OSReceive(r->Socket, into, want, 0) : -1;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            r->BodyError = ready == 0 ? ETIMEDOUT : OSGetLastSocketError("OSReceive");
            // An orderly close by the client need not leave an error code; EPIPE makes sure that a
            // body cut short is not reported as complete.
            if (r->BodyError == 0) r->BodyError = EPIPE;
            CloseHttpSocket(VnlKivoRequestSocket(r));
            result = r->BodyError;
            break;
        }
        // A failed write is noted in BodyError but does not stop the loop, so the rest of the body
        // is still taken off the connection.
        if (fd >= 0 && write(fd, into, uint32_t(n)) != n) r->BodyError = errno;
        *got += uint32_t(n);
    }
    t_body = false;
    return result;
}

// Reads the rest of a body nobody takes, within the body deadline.
int drop_body(HTTPRequestPacket *r, char **buffer, uint32_t *received, uint32_t *consumed) {
    uint32_t first = *received - *consumed;
    // The buffer may hold more than this body. With 200 bytes unread and a length of 150, 150 are
    // taken and 50 stay for what follows.
    if (first > r->ContentLength) first = r->ContentLength;
    *consumed += first;
    uint32_t got = first;
    char chunk[4096];
    int result = receive_rest(r, &got, chunk, sizeof chunk, -1);
    r->BodyBytesReceived = got;
    r->BodyBytesInBuffer = 0;
    (void)buffer;
    if (on(KIVO_DEBUG_HTTP)) DebugOutput("CacheHttpContent[%d]: %u bytes dropped\n", r->Socket, unsigned(got));
    return result;
}
}  // namespace

uint32_t VnlKivoStoredBodyBytes(void) { return __atomic_load_n(&g_stored_bodies, __ATOMIC_SEQ_CST); }

void VnlKivoReleaseStoredBody(HTTPRequestPacket *r) {
    if (!r) return;
    // The exchange hands the claim to one caller only; a repeated release finds 0 and subtracts
    // nothing.
    uint32_t n = __atomic_exchange_n(stored_word(r), 0u, __ATOMIC_SEQ_CST);
    if (n) __atomic_sub_fetch(&g_stored_bodies, n, __ATOMIC_SEQ_CST);
}

// Claims the length against the bound, creates the cache file, writes the bytes already buffered
// and then the rest from the socket, and finally reads the start of the file back as Content.
// Returns 0 or an error. With `store` false the body is read and discarded.
int CacheHttpContent(HTTPRequestPacket *r, char **buffer, uint32_t *size, uint32_t *received, uint32_t *consumed,
                     bool store) {
    if (!*buffer) return 1;
    if (!store) return drop_body(r, buffer, received, consumed);
    KIVOWorkingSet *ws = r->WorkingSet;
    uint32_t group = r->PoolGroup;
    // The bodies stored at once are bounded: one over the bound is not taken.
    uint32_t length = r->ContentLength;
    // Added first and tested afterwards, so two requests cannot both slip under the bound; the
    // loser takes its share back.
    uint32_t held = __atomic_add_fetch(&g_stored_bodies, length, __ATOMIC_SEQ_CST);
    // The second test catches wrap-around of the 32 bits: a sum smaller than what was just added
    // has overflowed.
    if (held > KIVO_BODY_STORE_LIMIT || held < length) {
        __atomic_sub_fetch(&g_stored_bodies, length, __ATOMIC_SEQ_CST);
        r->BodyError = ENOSPC;
        DebugOutput("CacheHttpContent[%d]: %u bytes over the bound of stored bodies\n", r->Socket, unsigned(length));
        return ENOSPC;
    }
    // An earlier claim of the same request must go before the word is overwritten, or its bytes
    // would stay in the total for good.
    VnlKivoReleaseStoredBody(r);
    *stored_word(r) = length;
    std::string name;
    for (int tries = 0; tries < 1000; ++tries) {
        char cache[16];
        VnlKivoCreateCacheName(cache);
        name = std::string(ws->ClientCache ? ws->ClientCache : ".") + "/" + cache + ".tmp";
        struct stat st;
        // Only picks a name that looks free; O_EXCL in the open below decides, and fails if the
        // file has appeared since.
        if (OSStat(name.c_str(), &st) != 0) break;
    }
    copy(r, KIVO_FIELD(r, BodyFileName), name.c_str());
    // Created 0600: the body is the client's own.
    r->BodyFileDescriptor = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0600);
    if (r->BodyFileDescriptor < 0) {
        r->BodyError = errno;
        r->BodyFileDescriptor = -1;
        // The claim stays with the request here and on the later exits; VnlKivoReleaseStoredBody
        // gives it back.
        return r->BodyError;
    }
    int fd = r->BodyFileDescriptor;
    // At least 49152 bytes, plus one in the allocation for the closing zero.
    uint32_t capacity = *size > 49152 ? *size : 49152;
    auto *body = static_cast<char *>(VnlKivoCallocMemory(&ws->PoolRoot, &group, 1, capacity + 1, kFile, __LINE__));
    int result = 0;
    if (!body) {
        r->BodyError = 12;
        close(fd);
        r->BodyFileDescriptor = -1;
        return 12;
    }
    r->BodyBuffer = body;
    r->BodyBufferSize = capacity;
    uint32_t got = 0;
    uint32_t first = *received - *consumed;
    if (first > r->ContentLength) first = r->ContentLength;
    if (first && write(fd, *buffer + *consumed, first) != ssize_t(first)) r->BodyError = errno;
    *consumed += first;
    got = first;
    // `body` serves as the receive buffer, so each piece overwrites the one before; the whole body
    // exists only in the file.
    result = receive_rest(r, &got, body, capacity, fd);
    r->BodyBytesReceived = got;
    if (result == 0) {
        // Refills the buffer from the start of the file. Of a 100000-byte body with a capacity of
        // 49152, Content shows the first 49152 bytes, and BodyBytesReceived tells the full count.
        ssize_t n = pread(fd, body, capacity, 0);
        r->BodyBytesInBuffer = n > 0 ? uint32_t(n) : 0;
        body[r->BodyBytesInBuffer] = '\0';
        r->Content = body;
        if (on(KIVO_DEBUG_HTTP) || on(KIVO_DEBUG_HTTPSUMMARY)) {
            char title[40];
            std::snprintf(title, sizeof title, "CacheHttpContent[%d]", r->Socket);
            DebugHexDump(title, body, int(r->BodyBytesInBuffer));
        }
    }
    // Only the descriptor is closed; the file remains under BodyFileName.
    close(fd);
    r->BodyFileDescriptor = -1;
    return result;
}

// Reads one request: the request line, the headers up to the empty line, then the body of a POST
// or M-POST. `wanted`, when given, decides after the headers whether the body is stored or
// dropped.
KivoReception VnlKivoReceiveHttpRequest(HTTPRequestPacket *request, char **buffer, uint32_t *size,
                                        uint32_t *received, uint32_t *consumed, int (*wanted)(HTTPRequestPacket *)) {
    KIVOWorkingSet *ws = request->WorkingSet;
    int *socket = VnlKivoRequestSocket(request);
    uint32_t group = request->PoolGroup;
    if (!request->ServerVariables) {
        request->ServerVariables = VnlKivoCallocMemory(&ws->PoolRoot, &group, 1, sizeof HttpCGIVariables, kFile, __LINE__);
        if (request->ServerVariables) std::memcpy(request->ServerVariables, HttpCGIVariables, sizeof HttpCGIVariables);
    }
    KivoStartRequestDeadline();
    HeaderBatch collected;
    // With "http" debug output on there is no batch, and each line is stored as it comes.
    HeaderBatch *batch = on(KIVO_DEBUG_HTTP) ? nullptr : &collected;
    if (batch) start_batch(request, batch);
    // 1 waits for the request line, 2 reads headers, 3 is complete.
    int state = 1;
    uint32_t block = 0;
    bool too_long = false;
    for (;;) {
        VnlKivoUpdateRequestState(request, KivoHeaderStage, __LINE__);
        char *line = nullptr;
        uint32_t length = 0;
        uint32_t before = *consumed;
        int error = GetHttpElement(request, socket, &ws->PoolRoot, &group, buffer, size, received, consumed, &line,
                                   &length, 0);
        if (error == E2BIG) {
            too_long = true;
            break;
        }
        if (error) break;
        // Counts line ends and skipped empty lines too, so many short lines are bounded as well as
        // a single long one.
        block += *consumed - before;
        if (block > KIVO_HEADER_BLOCK_LIMIT) {
            too_long = true;
            break;
        }
        if (length) {
            if (state == 1) {
                ParseHttpMethod(line, length, request);
                if (request->Method) state = 2;
            } else {
                parse_header(line, request, batch);
            }
            // An unknown first line ends the reading with state still 1; below, it goes out as a
            // raw request with its received bytes.
            if (!request->Method) break;
            continue;
        }
        // Empty lines before the request line are skipped.
        if (state == 1) continue;
        // Done before the body so that `wanted` sees the complete ALL_HTTP.
        flush_batch(request, batch);
        if (posting(request)) {
            const char *text = VnlKivoLookupVariable(request, "CONTENT_LENGTH");
            uint32_t value = 0;
            // No Content-length passes, with nothing to read; a malformed or too large one is
            // refused before any body byte is taken.
            if (*text && !valid_length(text, &value)) {
                too_long = true;
                break;
            }
        }
        if (posting(request) && request->ContentLength) {
            bool store = !wanted || wanted(request);
            // Only ENOSPC turns the request away. Other failures stay in BodyError, and a broken
            // connection shows below as *socket being -1.
            if (CacheHttpContent(request, buffer, size, received, consumed, store) == ENOSPC) {
                too_long = true;
                break;
            }
        }
        state = 3;
        break;
    }
    // For the exits that left the loop early; after the flush above it finds nothing to do.
    flush_batch(request, batch);
    // Later receives on this thread are no longer bound by the header deadline.
    t_deadline = 0;
    if (too_long) return KIVO_RECEIVED_TOO_LONG;
    // A connection that broke in the headers or the body leaves the request
    // unprocessed.
    if ((state == 1 || state == 3) && *socket != -1 && *received) {
        // Raw requests read the received bytes from the request itself.
        request->ReceiveBuffer = *buffer;
        request->ReceiveBufferSize = *size;
        request->BytesReceived = *received;
        request->BytesConsumed = *consumed;
        return KIVO_RECEIVED_REQUEST;
    }
    return KIVO_RECEIVED_NOTHING;
}
