// The HTTP client: one transaction is one HTTPClientPacket, opened,
// connected, sent and its answer read, parsed and cached.
#pragma once
#include <cstddef>
#include <cstdint>

#include "webagent/base/working_set.h"
#include "webagent/server/response.h"

struct HTTPClientPacket;
using KivoClientProgress = int (*)(HTTPClientPacket *client);
using KivoClientCompletion = void (*)(HTTPClientPacket *client);

// Client states.
enum : uint32_t {
    KIVO_CLIENT_OPENED = 0,
    KIVO_CLIENT_REQUEST_LINE = 1,
    KIVO_CLIENT_HEADERS_SENT = 2,
    KIVO_CLIENT_REQUEST_DONE = 3,
    KIVO_CLIENT_STATUS = 4,
    KIVO_CLIENT_HEADER = 5,
    KIVO_CLIENT_CACHE_OPENING = 6,
    KIVO_CLIENT_CACHE_FAILED = 7,
    KIVO_CLIENT_CACHE_OPEN = 8,
    KIVO_CLIENT_WRITE_FAILED = 9,
    KIVO_CLIENT_BODY = 10,
    KIVO_CLIENT_BODY_DONE = 11,
    KIVO_CLIENT_RECEIVE_FAILED = 12,
    KIVO_CLIENT_RESPONSE_DONE = 13,
    KIVO_CLIENT_FINISHED = 14,
    KIVO_CLIENT_SEND_HEADER = 16,
    KIVO_CLIENT_SEND_BODY = 17,
    KIVO_CLIENT_BODY_SENT = 18,
    KIVO_CLIENT_CONNECTED = 19,
    KIVO_CLIENT_QUEUED = 21,
};

// Flag word bits.
constexpr uint32_t KIVO_CLIENT_NO_COOKIES = 0x1;
constexpr uint32_t KIVO_CLIENT_CALLBACK_HEADERS = 0x2;
// The answer carries a content length (0 included).
constexpr uint32_t KIVO_CLIENT_HAS_LENGTH = 0x80000000;
// Open-request flag: work synchronously in the caller's thread.
constexpr uint32_t KIVO_CLIENT_SYNCHRONOUS = 0x20000000;

constexpr uint32_t KIVO_CLIENT_PACKET_SIZE = 178;

struct __attribute__((packed)) HTTPClientPacket {
    uint32_t Size;                      // 178
    uint32_t PoolGroup;
    int Socket;                         // -1 closed
    int ConnectSocket;
    uint32_t KeepAlive;
    uint32_t Error;
    uint32_t Flags;
    char *FullUrl;
    char *TransactionId;
    uint32_t PeerAddress;               // network order
    uint16_t PeerPort;                  // host order
    char *ReceiveBuffer;
    uint32_t ReceiveSize;
    char *Pending;
    uint32_t PendingLength;
    char *Method;
    char *Url;
    char *Protocol;
    HTTPHeaderSymbols *RequestHeaders;
    HTTPHeaderSymbols *SendingHeader;
    char *StatusLine;
    char *HeaderLine;
    uint32_t Status;
    uint32_t State;
    HTTPHeaderSymbols *ResponseHeaders;
    uint32_t ContentLength;
    char *Location;
    char *CacheName;
    int CacheFile;
    uint32_t CacheError;
    uint32_t OwnPermission;             // this transaction may connect to its own instance
    char *CacheBuffer;
    uint32_t CacheBufferSize;
    uint32_t CachedLength;
    uint32_t ChunkLength;
    uint32_t UserObject;
    char *ClientProxy;
    char *ClientText;
    KivoClientProgress Progress;
    KivoClientCompletion Completion;
    void *ForwardedRequest;
    KIVOWorkingSet *WorkingSet;
    uint32_t ThreadId;
    uint32_t RequestEvent;
    uint32_t DoneEvent;
};
static_assert(sizeof(HTTPClientPacket) == KIVO_CLIENT_PACKET_SIZE);
static_assert(offsetof(HTTPClientPacket, Flags) == 24);
static_assert(offsetof(HTTPClientPacket, PeerPort) == 40);
static_assert(offsetof(HTTPClientPacket, ReceiveBuffer) == 42);
static_assert(offsetof(HTTPClientPacket, Method) == 58);
static_assert(offsetof(HTTPClientPacket, SendingHeader) == 74);
static_assert(offsetof(HTTPClientPacket, State) == 90);
static_assert(offsetof(HTTPClientPacket, CacheName) == 106);
static_assert(offsetof(HTTPClientPacket, OwnPermission) == 118);
static_assert(offsetof(HTTPClientPacket, UserObject) == 138);
static_assert(offsetof(HTTPClientPacket, Progress) == 150);
static_assert(offsetof(HTTPClientPacket, WorkingSet) == 162);
static_assert(offsetof(HTTPClientPacket, DoneEvent) == 174);

// One node of the working set's transaction queue.
struct KivoClientTransaction {
    KivoClientTransaction *Next;
    char *TransactionId;
    KivoClientProgress Progress;
};

// Connect, send and receive time-out in milliseconds (30 s unless shortened for tests).
int KivoClientTimeoutMs(void);

int VnlKivoParseUrl(const char *url, uint32_t *address, uint32_t *port, const char **path);
int ParseUrlString(const char *url, const char **host, uint32_t *hostLength, const char **path,
                   uint32_t *pathLength);
char *AddRawSymbol(uint32_t *root, uint32_t *group, HTTPHeaderSymbols **table, const char *name, const char *value,
                   const char *separator, uint32_t flags);
char *VnlKivoClientAddHeader(HTTPClientPacket *client, const char *name, const char *value, const char *separator);
HTTPClientPacket *ClientOpen(KIVOWorkingSet *workingSet);
HTTPClientPacket *VnlKivoClientConnect(KIVOWorkingSet *workingSet, HTTPClientPacket *client, uint32_t address,
                                       uint32_t port);
HTTPClientPacket *VnlKivoClientOpenRequest(HTTPClientPacket *client, const char *method, const char *url,
                                           const char *protocol, void *, void *, uint32_t flags,
                                           KivoClientCompletion completion);
HTTPClientPacket *VnlKivoClientSendRequest(HTTPClientPacket *client, void *, void *, const void *body,
                                           uint32_t bodyLength, const char *bodyFile);
void HTTPClientThread(void *client);
void VnlKivoClientFreeResources(HTTPClientPacket *client);
// ClientProcessUrl options: the transaction may connect to this very
// instance; a login redirect in its answer is not followed.
constexpr int KIVO_CLIENT_OWN_INSTANCE = 0x1;
constexpr int KIVO_CLIENT_NO_LOGIN = 0x2;
// The result of a transaction that ended in the automatic login.
constexpr int KIVO_CLIENT_LOGIN_RESULT = 450;
int ClientProcessUrl(KIVOWorkingSet *workingSet, const char *method, const char *url, const char *contentType,
                     const char *bodyFile, const void *body, uint32_t bodyLength, KivoClientProgress progress,
                     uint32_t userObject, int options = 0);
// The automatic login: the login page's fetch, then the login response's.
int LoginProgress(HTTPClientPacket *client);
int LoginResponseProgress(HTTPClientPacket *client);
// The login step's fix-up: the cookie header value becomes a login token of
// the administrator account.
int VnlKivoFixupSecurityToken(HTTPClientPacket *client, const char *value);

// Probe callback: the instance answers for the name (5) or not (0).
int CheckActiveProgress(HTTPClientPacket *client);
// A packet connected to the instance that the request's path names
// ("/Proxy/a_b_c_d/port/..."), or null for a local path or no answer.
HTTPClientPacket *VnlKivoRedirectConnect(struct _EXTENSION_CONTROL_BLOCK *controlBlock);
// 1 when the request's path names another instance of this host.
int VnlKivoClientCheckRedirect(struct _EXTENSION_CONTROL_BLOCK *controlBlock, uint32_t *address, uint32_t *port);
// Forwards the request through the connected packet (request line `text`)
// and releases the packet; the completion sees the answer.
void VnlKivoSetupProxy(HTTPRequestPacket *request, HTTPClientPacket *client, const char *text,
                       KivoClientProgress progress, uint32_t userObject, KivoClientCompletion completion);
void CopySymbolTable(HTTPClientPacket *client, HTTPRequestPacket *request);
// Completion of a forwarded request: the answer goes to the requesting client.
void RedirectProcess(HTTPClientPacket *client);
// Completion of a forwarded "OPTIONS *": the answer's name-space headers join the request's answer.
void OptionsStarRedirector(HTTPClientPacket *client);
// Opens and connects a packet to address and port and forwards the request
// text through it; 0.
// `ownPermission`: the packet may connect to this very instance.
int VnlKivoProxy(HTTPRequestPacket *request, uint32_t address, uint32_t port, const char *text,
                 KivoClientProgress progress, uint32_t userObject, KivoClientCompletion completion,
                 int ownPermission = 0);
// A page tag looked up at another instance: the progress and header
// callbacks of the forwarded look-up (the request is the user object).
int FormProgress(HTTPClientPacket *client);
void NullRedirector(HTTPClientPacket *client);
// Sends the look-up request text to `port` of this host; the answer's
// status (0 when none). On 200 with content the answer is the request's
// next file, removed when the request ends.
uint32_t KivoForwardLookup(HTTPRequestPacket *request, uint32_t port, const char *text);

// The reading side.
void VnlKivoParseHttpClient(HTTPClientPacket *client);
void ParseHttpStatus(char *line, uint32_t length, HTTPClientPacket *client);
void ParseHttpResponseHeader(char *line, uint32_t length, HTTPClientPacket *client);
int CacheHttpClientContent(HTTPClientPacket *client);
void AddTransactionToQueue(HTTPClientPacket *client);
// Copies the answer's name-space headers, renumbered with the request's own
// name-space number (code 2020), into the request's answer (code 2012).
void VnlKivoAddClientExtensionHeaders(HTTPClientPacket *client, struct _EXTENSION_CONTROL_BLOCK *request);

extern "C" {
void KIVOClientDeleteCallback(KIVOWorkingSet *workingSet, const char *transactionId);
// Exported starts: each may reach this very instance.
void KIVOClientGetUrl(KIVOWorkingSet *workingSet, const char *url, KivoClientProgress progress, uint32_t userObject);
int KIVOClientPostUrl(KIVOWorkingSet *workingSet, const char *url, const char *contentType, const char *bodyFile,
                      KivoClientProgress progress, uint32_t userObject);
int KIVOClientPostUrlEx(KIVOWorkingSet *workingSet, const char *url, const char *contentType, const char *bodyFile,
                        const void *body, uint32_t bodyLength, KivoClientProgress progress, uint32_t userObject);
// Accessors of a progress callback's handle.
uint32_t KIVOClientState(HTTPClientPacket *client);
uint32_t KIVOClientStatus(HTTPClientPacket *client);
uint32_t KIVOClientError(HTTPClientPacket *client);
char *KIVOClientHeader(HTTPClientPacket *client);
char *KIVOClientCacheFileName(HTTPClientPacket *client);
uint32_t KIVOClientContentLength(HTTPClientPacket *client);
uint32_t KIVOClientCacheLength(HTTPClientPacket *client);
char *KIVOClientCacheBuffer(HTTPClientPacket *client, uint32_t *length);
void KIVOClientWhichHeader(HTTPClientPacket *client, char **name, char **value);
int KIVOClientUpdateHeader(HTTPClientPacket *client, const char *value);
int KIVOClientSendBytes(HTTPClientPacket *client, const void *data, uint32_t length, uint32_t *sent);
uint32_t KIVOClientGetUserObject(HTTPClientPacket *client);
KIVOWorkingSet *KIVOClientGetHandle(HTTPClientPacket *client);
void KIVOClientDisableProxy(HTTPClientPacket *client);
void KIVOClientDisableCookie(HTTPClientPacket *client);
int KIVOClientAddCallback(HTTPClientPacket *client, char **identifier);
}
