// The HTTP client: URL parsing, the client's header tables, opening,
// connecting and sending a transaction, and one complete transaction.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vnl/kivo_isapi.h"
#include "webagent/app/config_file.h"
#include "webagent/app/extension.h"
#include "webagent/app/login.h"
#include "webagent/base/debug.h"
#include "webagent/base/http_request.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/time_text.h"
#include "webagent/server/client.h"
#include "webagent/server/cookie.h"
#include "webagent/server/instance.h"
#include "webagent/server/response.h"

// Carries out outgoing HTTP/1.0 transactions for an instance, from URL text to the freed packet.
// One HTTPClientPacket holds the socket, headers, state and texts of a transaction, and its
// strings share the packet's pool group, so a single clear releases them together. The order is
// open, connect, open request, add headers, send, read the answer, free; ClientProcessUrl runs it
// in one call, while VnlKivoProxy hands over after the connect. At each stage the progress
// callback sees the packet's State and may act on it, which is how the login callbacks alter a
// request in mid-send. A connect back to this very instance is refused unless the packet carries a
// one-time permission.
static const char kFile[] = "client";

namespace {

struct SymbolRow {
    const char *Name;
    const char *Value;
};
// The null row ends the table: the loop in VnlKivoClientOpenRequest stops at the first null Name.
const SymbolRow HttpSymbols[] = {{"Accept", "*/*"}, {nullptr, nullptr}};

bool on(uint32_t bit) { return DebugCategory(bit) != 0; }

// Copying the bytes keeps them in memory order, which is network order, so the result compares
// directly with htonl(INADDR_LOOPBACK) and can go into sin_addr unchanged.
uint32_t own_address(KIVOWorkingSet *ws) {
    uint32_t a;
    std::memcpy(&a, ws->HostNetIp, 4);
    return a;
}

uint32_t own_port(KIVOWorkingSet *ws) { return ws->Port & 0xFFFF; }

// A zero counts as "not set": the startup block's port comes first, then WBEMPort, then 2301.
uint32_t primary_port(KIVOWorkingSet *ws) {
    uint32_t p = ws->StartupBlock ? ws->StartupBlock->PrimaryPort : 0;
    return p ? p : (ws->WBEMPort ? ws->WBEMPort : 2301);
}

// The host part (up to the first "/", then the first ":") of the text after "http://".
void parse_for_address(const char *rest, uint32_t *address, uint32_t *port, const char **path) {
    const char *slash = std::strchr(rest, '/');
    std::string host = slash ? std::string(rest, std::size_t(slash - rest)) : std::string(rest);
    std::string number;
    std::size_t colon = host.find(':');
    if (colon != std::string::npos) {
        number = host.substr(colon + 1);
        host.resize(colon);
    }
    unsigned b[4];
    char tail = 0;
    if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &b[0], &b[1], &b[2], &b[3], &tail) == 4 && b[0] < 256 &&
        b[1] < 256 && b[2] < 256 && b[3] < 256) {
        // The first octet goes first in memory, which gives network order whatever the byte order
        // of the machine.
        uint8_t bytes[4] = {uint8_t(b[0]), uint8_t(b[1]), uint8_t(b[2]), uint8_t(b[3])};
        std::memcpy(address, bytes, 4);
    } else {
        // When the lookup fails, *address keeps the value the caller put there.
        struct hostent *entry = host.empty() ? nullptr : OSGetHostByName(host.c_str());
        if (entry && entry->h_addr_list && entry->h_addr_list[0] && entry->h_length == 4)
            std::memcpy(address, entry->h_addr_list[0], 4);
        else
            OSGetLastSocketError("gethostbyname");
    }
    // Without a leading digit the caller's port stays, so both "host" and "host:" keep the
    // default.
    if (!number.empty() && std::isdigit(static_cast<unsigned char>(number[0])))
        *port = uint32_t(std::strtoul(number.c_str(), nullptr, 10));
    // The path points into the caller's text and is null when there is no slash.
    if (path) *path = slash;
}

bool is_http(const char *url) { return url && strnicmp(url, "http://", 7) == 0; }

// State is stored before the call because callbacks decide by it. Without a callback the answer is
// 1; the callers here do not use the result.
int progress(HTTPClientPacket *c, uint32_t state) {
    c->State = state;
    return c->Progress ? c->Progress(c) : 1;
}

// The pool calls take the group by pointer; they get a copy so that the packet's own PoolGroup
// cannot change under them.
uint32_t *group_of(HTTPClientPacket *c, uint32_t &group) {
    group = c->PoolGroup;
    return &group;
}

// The copy belongs to the packet's pool group and lives until VnlKivoClientFreeResources clears
// it. Null stays null.
char *copy_text(HTTPClientPacket *c, const char *text) {
    if (!text) return nullptr;
    uint32_t group;
    return VnlKivoDuplicateString(text, &c->WorkingSet->PoolRoot, group_of(c, group), kFile, __LINE__);
}

// The send layer closes a failed socket; the packet then holds -1.
bool send_bytes(HTTPClientPacket *c, const void *data, uint32_t length) {
    int s = c->Socket;
    uint32_t sent = 0;
    int error = VnlKivoSendHttp(&s, data, length, &sent);
    c->Socket = s;
    // A short send counts as a failure even when the send layer reports no error.
    return error == 0 && sent == length;
}

// An empty line sends a bare CRLF, which is how the header block is ended.
bool send_line(HTTPClientPacket *c, const std::string &line) {
    std::string text = line + "\r\n";
    return send_bytes(c, text.data(), uint32_t(text.size()));
}

// A cache file name in the instance's cache directory that names no file yet.
std::string fresh_cache_name(KIVOWorkingSet *ws) {
    std::string dir = ws->ClientCache ? ws->ClientCache : ".";
    // After 4096 names already in use the result is empty, and the connect then goes on without a
    // CacheName.
    for (int i = 0; i < 4096; ++i) {
        char name[9];
        VnlKivoCreateCacheName(name);
        std::string path = dir + "/" + name + ".tmp";
        if (access(path.c_str(), F_OK) != 0) return path;
    }
    return std::string();
}

}  // namespace

// Only a whole number from 1 to 30000 is taken: "500" gives 500, while "500ms", "0" and "40000"
// fall back to 30000.
int KivoClientTimeoutMs(void) {
    const char *v = std::getenv("VNL_TEST_KIVO_CLIENT_TIMEOUT_MS");
    if (!v || !*v) return 30000;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    return *end == '\0' && n >= 1 && n <= 30000 ? int(n) : 30000;
}

int VnlKivoParseUrl(const char *url, uint32_t *address, uint32_t *port, const char **path) {
    if (!is_http(url)) return 0;
    // The caller's text is never written: constants are welcome.
    uint32_t a = address ? *address : 0, p = port ? *port : 0;
    const char *at = nullptr;
    parse_for_address(url + 7, &a, &p, &at);
    if (address) *address = a;
    if (port) *port = p;
    if (path) *path = at;
    return 1;
}

int ParseUrlString(const char *url, const char **host, uint32_t *hostLength, const char **path,
                   uint32_t *pathLength) {
    if (host) *host = nullptr;
    if (hostLength) *hostLength = 0;
    if (path) *path = nullptr;
    if (pathLength) *pathLength = 0;
    if (!is_http(url)) return 0;
    const char *h = url + 7;
    const char *slash = std::strchr(h, '/');
    if (host) *host = h;
    if (hostLength) *hostLength = uint32_t(slash ? slash - h : std::strlen(h));
    const char *p = slash ? slash : "/";
    if (path) *path = p;
    if (pathLength) *pathLength = uint32_t(std::strlen(p));
    return 1;
}

// Returns the stored value, owned by the pool group, or null on failure. Bit 1 of flags forces a
// separate entry even when the name is already in the table.
char *AddRawSymbol(uint32_t *root, uint32_t *group, HTTPHeaderSymbols **table, const char *name, const char *value,
                   const char *separator, uint32_t flags) {
    if (!table) return nullptr;
    std::string n, v;
    // With no name, the value is a whole header line, split at its first colon. Text after the
    // colon is kept as it is: "X-A: b" gives the value " b", leading space included.
    if (!name) {
        if (!value) return nullptr;
        const char *colon = std::strchr(value, ':');
        if (!colon) return nullptr;
        n.assign(value, std::size_t(colon - value));
        v = colon + 1;
    } else {
        n = name;
        v = value ? value : "";
    }
    if (!(flags & 1)) {
        for (HTTPHeaderSymbols *node = *table; node; node = node->Next) {
            if (!node->Name || stricmp(node->Name, n.c_str()) != 0) continue;
            std::string joined = std::string(node->Value ? node->Value : "") + (separator ? separator : ", ") + v;
            // The new text is allocated before the old one is freed, so a failed allocation leaves
            // the header as it was.
            char *fresh = VnlKivoDuplicateString(joined.c_str(), root, group, kFile, __LINE__);
            if (!fresh) return nullptr;
            if (node->Value) VnlKivoFreeMemory(node->Value, kFile, __LINE__);
            node->Value = fresh;
            return fresh;
        }
    }
    auto *node = static_cast<HTTPHeaderSymbols *>(
        VnlKivoCallocMemory(root, group, 1, sizeof(HTTPHeaderSymbols), kFile, __LINE__));
    if (!node) return nullptr;
    node->Name = VnlKivoDuplicateString(n.c_str(), root, group, kFile, __LINE__);
    node->Value = VnlKivoDuplicateString(v.c_str(), root, group, kFile, __LINE__);
    // Appending at the end keeps the headers in the order they were added, which is the order they
    // are sent in. For an empty table this writes the caller's head pointer.
    HTTPHeaderSymbols **at = table;
    while (*at) at = &(*at)->Next;
    *at = node;
    return node->Value;
}

char *VnlKivoClientAddHeader(HTTPClientPacket *client, const char *name, const char *value, const char *separator) {
    if (!client) return nullptr;
    if (on(KIVO_DEBUG_CLIENT))
        DebugOutput("VnlKivoClientAddHeader[%d]: %s = %s\n", client->Socket, name ? name : "", value ? value : "");
    uint32_t group;
    // The head goes through a local that is stored back afterwards, since the first header added
    // replaces a null head.
    HTTPHeaderSymbols *table = client->RequestHeaders;
    char *result = AddRawSymbol(&client->WorkingSet->PoolRoot, group_of(client, group), &table, name, value,
                                separator, 0);
    client->RequestHeaders = table;
    return result;
}

HTTPClientPacket *ClientOpen(KIVOWorkingSet *ws) {
    if (!ws) return nullptr;
    // The group is read back from this variable after the allocation; later allocations for the
    // packet use the same number, so the packet and its texts go together.
    uint32_t group = KIVO_FREE_GROUP;
    auto *c = static_cast<HTTPClientPacket *>(
        VnlKivoCallocMemory(&ws->PoolRoot, &group, 1, KIVO_CLIENT_PACKET_SIZE, kFile, __LINE__));
    if (!c) return nullptr;
    c->Size = KIVO_CLIENT_PACKET_SIZE;
    c->PoolGroup = group;
    c->WorkingSet = ws;
    // The zeroed packet would hold descriptor 0, a valid one that freeing would close, so the
    // three descriptors are set to -1 explicitly.
    c->Socket = -1;
    c->ConnectSocket = -1;
    c->CacheFile = -1;
    c->ClientProxy = copy_text(c, ws->ClientProxy);
    c->ClientText = copy_text(c, ws->ClientText);
    return c;
}

// Takes over the packet: once the instance is known, every failure frees it and returns null, so
// the caller must go on with the returned pointer only. A null client makes it open one itself.
// Address or port 0 stands for this instance's own.
HTTPClientPacket *VnlKivoClientConnect(KIVOWorkingSet *ws, HTTPClientPacket *client, uint32_t address,
                                       uint32_t port) {
    if (!ws) return nullptr;
    if (!address) address = own_address(ws);
    if (!port) port = own_port(ws);
    // The permission to reach this very instance is the transaction's own and serves one connect.
    bool permitted = client && client->OwnPermission;
    if (client) client->OwnPermission = 0;
    bool self = (address == own_address(ws) || address == htonl(INADDR_LOOPBACK)) && port == own_port(ws);
    if (self && !permitted) {
        if (client) VnlKivoClientFreeResources(client);
        return nullptr;
    }
    if (!client) client = ClientOpen(ws);
    if (!client) return nullptr;
    client->PeerAddress = address;
    client->PeerPort = uint16_t(port);
    std::string cache = fresh_cache_name(ws);
    if (!cache.empty()) client->CacheName = copy_text(client, cache.c_str());
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&address);
    int s = OSSocket(AF_INET, SOCK_STREAM, 0);
    if (s == -1) {
        client->Error = uint32_t(OSGetLastSocketError("socket"));
        VnlKivoClientFreeResources(client);
        return nullptr;
    }
    int ms = KivoClientTimeoutMs();
    // Split because the microsecond part must stay below one million: 1500 ms becomes 1 s and
    // 500000 us.
    struct timeval t = {ms / 1000, (ms % 1000) * 1000};
    // Set before the connect because on Linux the send timeout bounds the connect as well.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    // The address is already in network order; only the port needs converting.
    a.sin_addr.s_addr = address;
    if (OSConnect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        // Fetched first, since the debug output and the close may overwrite the socket error.
        int error = OSGetLastSocketError("connect");
        if (on(KIVO_DEBUG_CLIENT))
            DebugOutput("VnlKivoClientConnect[%d]: %d.%d.%d.%d:%u not connected error %08X %s", s, b[0], b[1], b[2],
                        b[3], unsigned(port), unsigned(error), VnlKivoLocalTimeStamp());
        OSCloseSocket(s);
        client->Error = uint32_t(error);
        VnlKivoClientFreeResources(client);
        return nullptr;
    }
    client->Socket = s;
    client->ConnectSocket = s;
    if (on(KIVO_DEBUG_CLIENT))
        DebugOutput("VnlKivoClientConnect[%d]: connected %d.%d.%d.%d:%u %s", s, b[0], b[1], b[2], b[3],
                    unsigned(port), VnlKivoLocalTimeStamp());
    return client;
}

// Only prepares the packet; nothing is sent until VnlKivoClientSendRequest. Without
// KIVO_CLIENT_SYNCHRONOUS it also starts the thread that will read the answer.
HTTPClientPacket *VnlKivoClientOpenRequest(HTTPClientPacket *client, const char *method, const char *url,
                                           const char *protocol, void *, void *, uint32_t flags,
                                           KivoClientCompletion completion) {
    if (!client) return nullptr;
    if (!(flags & KIVO_CLIENT_SYNCHRONOUS)) {
        // Threaded use: the thread reads the answer and frees the packet.
        KIVOWorkingSet *ws = client->WorkingSet;
        uint32_t group = client->PoolGroup;
        // Both events must exist before the thread starts, because HTTPClientThread tests
        // RequestEvent at once to learn whether it runs as a thread.
        client->RequestEvent = OSCreateSemaphoreEvent(&ws->PoolRoot, &group, kFile, __LINE__);
        client->DoneEvent = OSCreateSemaphoreEvent(&ws->PoolRoot, &group, kFile, __LINE__);
        OSCriticalSection(2, kFile, __LINE__);
        // Counted before the start, since the thread takes itself off the count when it ends and
        // could otherwise do so first.
        ++ws->ClientThreads;
        OSEndCriticalSection(2, kFile, __LINE__);
        unsigned long thread = OSStartThread("HTTPClientThread", HTTPClientThread, int(ws->StackSize), client);
        if (thread) {
            client->ThreadId = uint32_t(thread);
        } else {
            // With no thread the events are taken back; a zero RequestEvent makes
            // VnlKivoClientSendRequest read the answer inline instead.
            uint32_t request = client->RequestEvent, done = client->DoneEvent;
            OSCloseSemaphoreEvent(&request, kFile, __LINE__);
            OSCloseSemaphoreEvent(&done, kFile, __LINE__);
            client->RequestEvent = client->DoneEvent = 0;
            OSCriticalSection(2, kFile, __LINE__);
            if (ws->ClientThreads) --ws->ClientThreads;
            OSEndCriticalSection(2, kFile, __LINE__);
        }
    }
    client->Completion = completion;
    // The default Accept goes in only for a real request line. An Accept already on the packet is
    // extended, not replaced.
    if (method && url)
        for (const SymbolRow *row = HttpSymbols; row->Name; ++row)
            VnlKivoClientAddHeader(client, row->Name, row->Value, nullptr);
    client->Method = copy_text(client, method);
    client->Url = copy_text(client, url);
    if (method) VnlKivoNamePool(client->WorkingSet->PoolRoot, client->PoolGroup, method, kFile, __LINE__);
    if (url) VnlKivoNamePool(client->WorkingSet->PoolRoot, client->PoolGroup, url, kFile, __LINE__);
    client->Protocol = copy_text(client, protocol ? protocol : "HTTP/1.0");
    return client;
}

HTTPClientPacket *VnlKivoClientSendRequest(HTTPClientPacket *client, void *, void *, const void *body,
                                           uint32_t bodyLength, const char *bodyFile) {
    if (!client) return nullptr;
    std::string line;
    // Gives for example "GET /x HTTP/1.0". With neither method nor URL, the protocol text alone is
    // the first line.
    if (client->Method || client->Url)
        line = std::string(client->Method ? client->Method : "") + " " + (client->Url ? client->Url : "") + " " +
               (client->Protocol ? client->Protocol : "");
    else if (client->Protocol)
        line = client->Protocol;
    if (on(KIVO_DEBUG_CLIENT))
        DebugOutput("VnlKivoClientSendRequest[%d]: '%s %s %s'\n", client->Socket, client->Method ? client->Method : "",
                    client->Url ? client->Url : "", client->Protocol ? client->Protocol : "");
    bool ok = client->Socket != -1 && send_line(client, line);
    if (ok) progress(client, KIVO_CLIENT_REQUEST_LINE);
    for (HTTPHeaderSymbols *node = client->RequestHeaders; ok && node; node = node->Next) {
        if (!node->Name || !node->Value) continue;
        // SendingHeader marks the header about to leave while the callback runs;
        // LoginResponseProgress uses this moment to rewrite the cookie.
        client->SendingHeader = node;
        if (client->Socket != -1) progress(client, KIVO_CLIENT_SEND_HEADER);
        // Socket and value are tested again because the callback may have closed the one or
        // replaced the other.
        ok = client->Socket != -1 && node->Value && send_line(client, std::string(node->Name) + ": " + node->Value);
    }
    client->SendingHeader = nullptr;
    if (ok) {
        // Reported before the blank line on purpose: a callback can still send header lines of its
        // own here, as LoginResponseProgress does. After the blank line they would be read as
        // body.
        progress(client, KIVO_CLIENT_HEADERS_SENT);
        ok = client->Socket != -1 && send_line(client, "");
    }
    if (ok && (bodyFile || (body && bodyLength))) {
        progress(client, KIVO_CLIENT_SEND_BODY);
        // A body file takes precedence over a body in memory.
        if (bodyFile) {
            int fd = open(bodyFile, O_RDONLY | O_CLOEXEC);
            if (fd != -1) {
                uint32_t group;
                auto *chunk = static_cast<char *>(VnlKivoCallocMemory(&client->WorkingSet->PoolRoot,
                                                                      group_of(client, group), 1, 4096, kFile,
                                                                      __LINE__));
                // At most 1,048,576 reads of 4096 bytes, which caps a file body at 4 GiB. The
                // chunk is pool memory and goes with the packet.
                for (int i = 0; chunk && i < (1 << 20); ++i) {
                    ssize_t n = read(fd, chunk, 4096);
                    if (n <= 0 || !send_bytes(client, chunk, uint32_t(n))) break;
                }
                close(fd);
            }
        } else {
            send_bytes(client, body, bodyLength);
        }
        if (client->Socket != -1) progress(client, KIVO_CLIENT_BODY_SENT);
    }
    if (client->Socket != -1) progress(client, KIVO_CLIENT_REQUEST_DONE);
    // Done even when sending failed, so that a waiting thread is not left blocked. From the signal
    // on the thread may free the packet, so a threaded caller must not rely on the returned
    // pointer.
    if (client->RequestEvent)
        OSSignalSemaphoreEvent(client->RequestEvent, kFile, __LINE__);
    else
        HTTPClientThread(client);
    return client;
}

// Serves both modes. In threaded use it waits for each request, reads the answer and finally frees
// the packet; called inline it reads one answer, closes the socket and leaves the packet to its
// caller.
void HTTPClientThread(void *argument) {
    auto *client = static_cast<HTTPClientPacket *>(argument);
    if (!client) return;
    // Remembered here because RequestEvent is cleared before the end.
    const bool threaded = client->RequestEvent != 0;
    for (int round = 0;; ++round) {
        if (threaded) OSWaitForSemaphoreEvent(client->RequestEvent, kFile, __LINE__);
        VnlKivoParseHttpClient(client);
        // Rounds 0 to 999 may go on, so one connection serves at most 1001 answers before it is
        // closed.
        if (threaded && client->KeepAlive && client->Socket != -1 && round < 1000) {
            if (on(KIVO_DEBUG_CLIENT)) DebugOutput("HTTPClientThread[%d]: keep alive\n", client->Socket);
            // Empties the pending input so that the next answer does not begin with bytes of the
            // last one.
            client->Pending = client->ReceiveBuffer;
            client->PendingLength = 0;
            continue;
        }
        if (client->Socket != -1) {
            if (on(KIVO_DEBUG_CLIENT))
                DebugOutput("HTTPClientThread[%d]: socket closed %s", client->Socket, VnlKivoLocalTimeStamp());
            OSCloseSocket(client->Socket);
            // Marks the socket as closed; VnlKivoClientFreeResources would otherwise close the
            // same number a second time.
            client->Socket = -1;
        }
        break;
    }
    if (client->DoneEvent) OSSignalSemaphoreEvent(client->DoneEvent, kFile, __LINE__);
    if (!threaded) return;
    // Taken now because the packet is gone by the time the count is lowered.
    KIVOWorkingSet *ws = client->WorkingSet;
    uint32_t request = client->RequestEvent, done = client->DoneEvent;
    client->RequestEvent = client->DoneEvent = 0;
    OSCloseSemaphoreEvent(&request, kFile, __LINE__);
    OSCloseSemaphoreEvent(&done, kFile, __LINE__);
    VnlKivoClientFreeResources(client);
    // The count drops last, so it stays above zero for as long as this thread still works on the
    // packet and its pool.
    OSCriticalSection(2, kFile, __LINE__);
    if (ws->ClientThreads) --ws->ClientThreads;
    OSEndCriticalSection(2, kFile, __LINE__);
}

void VnlKivoClientFreeResources(HTTPClientPacket *client) {
    if (!client) return;
    if (client->Socket != -1) {
        if (on(KIVO_DEBUG_CLIENT))
            DebugOutput("VnlKivoClientFreeResources[%d]: socket closed %s", client->Socket, VnlKivoLocalTimeStamp());
        OSCloseSocket(client->Socket);
        client->Socket = -1;
    }
    if (client->CacheFile >= 0) close(client->CacheFile);
    client->CacheFile = -3;
    // Must come last: the packet itself lies in this group, so neither it nor its strings may be
    // used afterwards.
    VnlKivoClearPool(client->WorkingSet->PoolRoot, client->PoolGroup, kFile, __LINE__);
}

namespace {
void GetUrlProcess(HTTPClientPacket *) {}
}  // namespace

// Answers reach the caller through the callback, not the result: 0 covers both a failure and an
// ordinary finished transaction, and KIVO_CLIENT_LOGIN_RESULT says that a login was started, not
// that it succeeded.
int ClientProcessUrl(KIVOWorkingSet *ws, const char *method, const char *url, const char *contentType,
                     const char *bodyFile, const void *body, uint32_t bodyLength, KivoClientProgress callback,
                     uint32_t userObject, int options) {
    if (!ws || !is_http(url)) return 0;
    uint32_t address = 0, port = primary_port(ws);
    const char *path = nullptr;
    VnlKivoParseUrl(url, &address, &port, &path);
    HTTPClientPacket *c = ClientOpen(ws);
    if (!c) return 0;
    c->FullUrl = copy_text(c, url);
    c->Progress = callback;
    c->UserObject = userObject;
    c->OwnPermission = (options & KIVO_CLIENT_OWN_INSTANCE) ? 1 : 0;
    progress(c, KIVO_CLIENT_OPENED);
    std::string target = path ? path : "/";
    uint32_t peer = address, peerPort = port;
    // A configured proxy is passed over for loopback and for this instance's own address.
    if (c->ClientProxy && *c->ClientProxy && address != htonl(INADDR_LOOPBACK) && address != own_address(ws)) {
        uint32_t pa = 0, pp = primary_port(ws);
        if (VnlKivoParseUrl(c->ClientProxy, &pa, &pp, nullptr)) {
            peer = pa;
            peerPort = pp;
            target = url;
        }
    }
    // On failure the packet has already been freed, so there is nothing to release here.
    c = VnlKivoClientConnect(ws, c, peer, peerPort);
    if (!c) return 0;
    progress(c, KIVO_CLIENT_CONNECTED);
    VnlKivoClientOpenRequest(c, method ? method : "GET", target.c_str(), "HTTP/1.0", nullptr, nullptr,
                             KIVO_CLIENT_SYNCHRONOUS, GetUrlProcess);
    // Read only after the first two progress callbacks, which can still change the packet's flags.
    if (c->Flags & KIVO_CLIENT_NO_COOKIES)
        VnlKivoClientAddHeader(c, "Varnel-WBEM-Flags", "NoCookie", nullptr);
    else
        VnlKivoClientManageCookie(c, nullptr);
    if (contentType) VnlKivoClientAddHeader(c, "Content-Type", contentType, nullptr);
    char number[16];
    struct stat st;
    if (bodyFile) {
        // The length has to be known now, because the headers leave before the file is read.
        if (stat(bodyFile, &st) == 0) {
            std::snprintf(number, sizeof number, "%lld", static_cast<long long>(st.st_size));
            VnlKivoClientAddHeader(c, "Content-Length", number, nullptr);
        } else {
            bodyFile = nullptr;
        }
    } else if (body && bodyLength) {
        std::snprintf(number, sizeof number, "%u", bodyLength);
        VnlKivoClientAddHeader(c, "Content-Length", number, nullptr);
    }
    VnlKivoClientSendRequest(c, nullptr, nullptr, body, bodyLength, bodyFile);
    int result = 0;
    // The fetches of the login itself never start another login: a peer
    // that answers every page with a login redirect cannot nest them.
    bool follow = !(options & KIVO_CLIENT_NO_LOGIN) && callback != LoginProgress && callback != LoginResponseProgress;
    // The 13 characters are compared as a prefix without case, so a query after "/vnllogin.htm"
    // still matches.
    if (follow && c->Status == 302 && c->Location && strnicmp(c->Location, "/vnllogin.htm", 13) == 0) {
        std::string login = path ? std::string(url, std::size_t(path - url)) : std::string(url);
        login += c->Location;
        if (on(KIVO_DEBUG_CLIENT)) DebugOutput("ClientProcessUrl[%d]: login '%s'\n", c->Socket, login.c_str());
        KIVOClientGetUrl(ws, login.c_str(), LoginProgress, uint32_t(reinterpret_cast<uintptr_t>(c)));
        result = KIVO_CLIENT_LOGIN_RESULT;
    }
    // Comes after the login fetch, which was given this packet as its user object.
    VnlKivoClientFreeResources(c);
    return result;
}

namespace {
const char kAdministratorName[] = "administrator";
}  // namespace

// Waits until the login page has arrived in full with status 200, then fetches
// /Proxy/LoginResponse from the local machine, passing the login page's packet on as user object.
// Other states and statuses pass through untouched.
int LoginProgress(HTTPClientPacket *client) {
    if (!client || client->State != KIVO_CLIENT_RESPONSE_DONE || client->Status != 200) return 1;
    KIVOWorkingSet *ws = client->WorkingSet;
    char url[96];
    const uint8_t *b = ws->HostNetIp;
    if (ws->StartupBlock && (ws->StartupBlock->StartupFlags & KIVO_STARTUP_OVERRIDE))
        std::snprintf(url, sizeof url, "http://%d.%d.%d.%d:2301/Proxy/LoginResponse", b[0], b[1], b[2], b[3]);
    else
        std::snprintf(url, sizeof url, "http://127.0.0.1:2301/Proxy/LoginResponse");
    KIVOClientGetUrl(ws, url, LoginResponseProgress, uint32_t(reinterpret_cast<uintptr_t>(client)));
    return 1;
}

// Returns 0 and leaves the header alone when no administrator token can be made from the value;
// otherwise the result is that of the header update.
int VnlKivoFixupSecurityToken(HTTPClientPacket *client, const char *value) {
    std::string text;
    if (!client || !VnlKivoAdministratorToken(client->WorkingSet, value, &text)) return 0;
    return KIVOClientUpdateHeader(client, text.c_str());
}

int LoginResponseProgress(HTTPClientPacket *client) {
    if (!client) return 1;
    switch (client->State) {
    case KIVO_CLIENT_SEND_HEADER: {
        char *name = nullptr, *value = nullptr;
        KIVOClientWhichHeader(client, &name, &value);
        // The length test makes this a match of the whole name; the six-character compare alone
        // would also accept "Cookie2".
        if (name && value && std::strlen(name) == 6 && strnicmp(name, "cookie", 6) == 0)
            VnlKivoFixupSecurityToken(client, value);
        break;
    }
    case KIVO_CLIENT_HEADERS_SENT: {
        // Goes straight onto the socket as one more header line, so it has to bring its own CRLF.
        std::string line = std::string("Varnel-WBEM-UserName: ") + kAdministratorName + "\r\n";
        uint32_t sent = 0;
        KIVOClientSendBytes(client, line.data(), uint32_t(line.size()), &sent);
        break;
    }
    case KIVO_CLIENT_RESPONSE_DONE:
        DebugOutput(client->Status == 200 ? "LoginResponseProgress: login accepted\n"
                                          : "LoginResponseProgress: login rejected\n");
        break;
    default:
        break;
    }
    return 1;
}

namespace {
// The instance that the path's "/Proxy/a_b_c_d/port" prefix names, when
// that is not this one.
bool names_other_instance(KIVOWorkingSet *ws, const char *path, uint32_t *address, uint32_t *port) {
    uint8_t bytes[4] = {0, 0, 0, 0};
    uint16_t number = 0;
    if (!ws || !path || VnlKivoSkipRedirect(path, bytes, &number) <= 0 || number == 0) return false;
    uint32_t a;
    std::memcpy(&a, bytes, 4);
    bool own = (a == own_address(ws) || a == htonl(INADDR_LOOPBACK)) && number == own_port(ws);
    if (own) return false;
    *address = a;
    *port = number;
    return true;
}
}  // namespace

namespace {
// The instance that the request's extension lives at, when not this one:
// "/Proxy/%s/%s/" of the reference's address and port text.
bool extension_elsewhere(HTTPRequestPacket *r, uint32_t *address, uint32_t *port) {
    KIVOIsapiReference *ref = r ? r->Extension : nullptr;
    if (!ref) return false;
    // The lengths are bounded by the array sizes, since a completely filled array need not hold a
    // terminator.
    std::string text = "/Proxy/" + std::string(ref->HostInetAddress, strnlen(ref->HostInetAddress, sizeof ref->HostInetAddress)) +
                       "/" + std::string(ref->HostInetPort, strnlen(ref->HostInetPort, sizeof ref->HostInetPort)) + "/";
    for (char &ch : text)
        if (ch == '.') ch = '_';
    return names_other_instance(r->WorkingSet, text.c_str(), address, port);
}
}  // namespace

// Only asks and does not connect. When the extension lives here, or there is no request, the
// result is 0 and both outputs are set to zero.
int VnlKivoClientCheckRedirect(_EXTENSION_CONTROL_BLOCK *cb, uint32_t *address, uint32_t *port) {
    auto *r = cb ? static_cast<HTTPRequestPacket *>(cb->ConnectionId) : nullptr;
    uint32_t a = 0, p = 0;
    int elsewhere = extension_elsewhere(r, &a, &p) ? 1 : 0;
    if (address) *address = a;
    if (port) *port = p;
    if (elsewhere && on(KIVO_DEBUG_CLIENT))
        DebugOutput("VnlKivoClientCheckRedirect[%d]: redirect? to %s\n", r->Socket, cb->PathInfo ? cb->PathInfo : "");
    return elsewhere;
}

// Null can mean that the extension lives here or that the connect failed;
// VnlKivoClientCheckRedirect tells the two apart. The packet is opened by the connect itself, so
// it has no progress callback and no permission to reach this instance.
HTTPClientPacket *VnlKivoRedirectConnect(_EXTENSION_CONTROL_BLOCK *cb) {
    auto *r = cb ? static_cast<HTTPRequestPacket *>(cb->ConnectionId) : nullptr;
    uint32_t address = 0, port = 0;
    if (!extension_elsewhere(r, &address, &port)) return nullptr;
    if (on(KIVO_DEBUG_CLIENT))
        DebugOutput("VnlKivoClientCheckRedirect[%d]: redirect? to %s\n", r->Socket, cb->PathInfo ? cb->PathInfo : "");
    return VnlKivoClientConnect(r->WorkingSet, nullptr, address, port);
}

// The result is 0 on every path, so it says nothing about success; the outcome has to be followed
// through the callbacks.
int VnlKivoProxy(HTTPRequestPacket *request, uint32_t address, uint32_t port, const char *text,
                 KivoClientProgress callback, uint32_t userObject, KivoClientCompletion completion,
                 int ownPermission) {
    if (!request || !request->WorkingSet) return 0;
    KIVOWorkingSet *ws = request->WorkingSet;
    HTTPClientPacket *c = ClientOpen(ws);
    if (!c) return 0;
    // Set before the first progress call so that the callback also sees the opening and the
    // connect.
    c->Progress = callback;
    c->UserObject = userObject;
    c->OwnPermission = ownPermission ? 1 : 0;
    progress(c, KIVO_CLIENT_OPENED);
    c = VnlKivoClientConnect(ws, c, address, port);
    if (!c) return 0;
    if (on(KIVO_DEBUG_CLIENT))
        DebugOutput("VnlKivoProxy[%d->%d]: '%s'\n", request->Socket, c->Socket, text ? text : "");
    progress(c, KIVO_CLIENT_CONNECTED);
    VnlKivoSetupProxy(request, c, text, callback, userObject, completion);
    return 0;
}
