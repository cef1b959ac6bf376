// The exported client functions: starting a transaction, and the accessors
// a progress callback uses on the handle it received.
#include <cstdio>
#include <cstring>

#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/server/client.h"
#include "webagent/server/instance.h"

// Starts GET and POST transactions through ClientProcessUrl and lets a progress callback read and
// change the packet it was handed. The accessors return packet fields as the transaction last left
// them, so what they mean depends on the state just reported. A null handle is accepted throughout
// and gives zero, null or a failure result. KIVOClientAddCallback gives the transaction an
// identifier, by which the reading side queues it after a 200 answer.
static const char kFile[] = "client_api";

namespace {
// Changed under critical section 2. It keeps identifiers apart when two are made at the same
// OSGetTime value.
uint32_t g_transaction_counter = 0;

// Zero counts as not set: a missing startup block or a PrimaryPort of 0 falls back to WBEMPort,
// and if that is 0 too the result is 2301.
uint32_t primary_port(KIVOWorkingSet *ws) {
    uint32_t p = ws->StartupBlock ? ws->StartupBlock->PrimaryPort : 0;
    return p ? p : (ws->WBEMPort ? ws->WBEMPort : 2301);
}
}  // namespace

extern "C" {

// Each exported start carries its own permission to reach this very
// instance, so concurrent calls never take or lend each other's.
void KIVOClientGetUrl(KIVOWorkingSet *ws, const char *url, KivoClientProgress progress, uint32_t userObject) {
    // After a login the same GET runs once more; its own login redirect is not followed.
    if (ClientProcessUrl(ws, "GET", url, nullptr, nullptr, nullptr, 0, progress, userObject,
                         KIVO_CLIENT_OWN_INSTANCE) == KIVO_CLIENT_LOGIN_RESULT)
        ClientProcessUrl(ws, "GET", url, nullptr, nullptr, nullptr, 0, progress, userObject,
                         KIVO_CLIENT_OWN_INSTANCE | KIVO_CLIENT_NO_LOGIN);
}

// A body file wins over a body in memory: with both given, the memory body goes on as null with
// length 0. Unlike the GET, a login result (450) is handed back to the caller and the POST is not
// repeated here.
int KIVOClientPostUrlEx(KIVOWorkingSet *ws, const char *url, const char *contentType, const char *bodyFile,
                        const void *body, uint32_t bodyLength, KivoClientProgress progress, uint32_t userObject) {
    return ClientProcessUrl(ws, "POST", url, contentType, bodyFile, bodyFile ? nullptr : body,
                            bodyFile ? 0 : bodyLength, progress, userObject, KIVO_CLIENT_OWN_INSTANCE);
}

int KIVOClientPostUrl(KIVOWorkingSet *ws, const char *url, const char *contentType, const char *bodyFile,
                      KivoClientProgress progress, uint32_t userObject) {
    return KIVOClientPostUrlEx(ws, url, contentType, bodyFile, nullptr, 0, progress, userObject);
}

// The 0 for a null handle equals KIVO_CLIENT_OPENED, so the state alone does not tell the two
// apart.
uint32_t KIVOClientState(HTTPClientPacket *c) { return c ? c->State : 0; }
uint32_t KIVOClientStatus(HTTPClientPacket *c) { return c ? c->Status : 0; }
uint32_t KIVOClientError(HTTPClientPacket *c) { return c ? c->Error : 0; }
char *KIVOClientHeader(HTTPClientPacket *c) { return c ? c->HeaderLine : nullptr; }
char *KIVOClientCacheFileName(HTTPClientPacket *c) { return c ? c->CacheName : nullptr; }
uint32_t KIVOClientContentLength(HTTPClientPacket *c) { return c ? c->ContentLength : 0; }
uint32_t KIVOClientCacheLength(HTTPClientPacket *c) { return c ? c->CachedLength : 0; }

// The length is that of the latest piece, not the buffer's size. The next piece overwrites the
// same buffer, so a callback must use or copy the bytes before it returns. With a null handle the
// length is left untouched.
char *KIVOClientCacheBuffer(HTTPClientPacket *c, uint32_t *length) {
    if (!c) return nullptr;
    if (length) *length = c->ChunkLength;
    return c->CacheBuffer;
}

void KIVOClientWhichHeader(HTTPClientPacket *c, char **name, char **value) {
    HTTPHeaderSymbols *node = c ? c->SendingHeader : nullptr;
    if (name) *name = node ? node->Name : nullptr;
    if (value) *value = node ? node->Value : nullptr;
}

// The header takes the new value only once the duplicate exists, so a failure returns 0 and leaves
// the old value in place.
int KIVOClientUpdateHeader(HTTPClientPacket *c, const char *value) {
    if (!c || !value || !c->SendingHeader) return 0;
    uint32_t group = c->PoolGroup;
    char *copy = VnlKivoDuplicateString(value, &c->WorkingSet->PoolRoot, &group, kFile, __LINE__);
    if (!copy) return 0;
    c->SendingHeader->Value = copy;
    return 1;
}

int KIVOClientSendBytes(HTTPClientPacket *c, const void *data, uint32_t length, uint32_t *sent) {
    if (sent) *sent = 0;
    if (!c) return 1;
    int s = c->Socket;
    int error = VnlKivoSendHttp(&s, data, length, sent);
    // The send gets the socket by address; storing it back carries a change made there into the
    // packet.
    c->Socket = s;
    return error;
}

uint32_t KIVOClientGetUserObject(HTTPClientPacket *c) { return c ? c->UserObject : 0; }
KIVOWorkingSet *KIVOClientGetHandle(HTTPClientPacket *c) { return c ? c->WorkingSet : nullptr; }

void KIVOClientDisableProxy(HTTPClientPacket *c) {
    if (!c || !c->ClientProxy) return;
    VnlKivoFreeMemory(c->ClientProxy, kFile, __LINE__);
    // Clearing the pointer makes a second call do nothing instead of freeing twice.
    c->ClientProxy = nullptr;
}

void KIVOClientDisableCookie(HTTPClientPacket *c) {
    if (c) c->Flags |= KIVO_CLIENT_NO_COOKIES;
}

int KIVOClientAddCallback(HTTPClientPacket *c, char **identifier) {
    if (!c || !c->WorkingSet) return 0;
    KIVOWorkingSet *ws = c->WorkingSet;
    char digits[8], id[48];
    VnlKivoBase32Value(ws->ConfigurationId, digits, 6);
    OSCriticalSection(2, kFile, __LINE__);
    // With time 0x1A2B and counter 3 the identifier ends in "-00001A2B-00000003".
    std::snprintf(id, sizeof id, "EX%s-%08X-%08X", digits, unsigned(OSGetTime()), unsigned(g_transaction_counter++));
    OSEndCriticalSection(2, kFile, __LINE__);
    uint32_t group = c->PoolGroup;
    c->TransactionId = VnlKivoDuplicateString(id, &ws->PoolRoot, &group, kFile, __LINE__);
    // Giving up before the headers are added means the peer is not told of an identifier the
    // packet does not hold.
    if (!c->TransactionId) return 0;
    // The caller gets the packet's own string, not a copy. The same text later removes the queue
    // entry through KIVOClientDeleteCallback.
    if (identifier) *identifier = c->TransactionId;
    char url[96];
    std::snprintf(url, sizeof url, "/Proxy/Transaction?Port=%d&Isapi=EX%s", int(primary_port(ws)), digits);
    VnlKivoClientAddHeader(c, "Varnel-WBEM-Transaction-Id", id, nullptr);
    VnlKivoClientAddHeader(c, "Varnel-WBEM-Transaction-Url", url, nullptr);
    c->Flags |= KIVO_CLIENT_CALLBACK_HEADERS;
    return 1;
}

}  // extern "C"
