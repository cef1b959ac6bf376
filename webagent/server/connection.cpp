// Listening: port selection, the listening socket and the port tests; the
// connection thread and the request threads with their active list, held
// requests and per-peer connection records.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "webagent/app/config_file.h"
#include "webagent/base/debug.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/time_text.h"
#include "webagent/base/working_set.h"
#include "webagent/server/instance.h"
#include "webagent/server/process.h"

static const char kFile[] = "http";

namespace {

uint32_t now() { return uint32_t(OSGetTime()); }

int *request_socket(HTTPRequestPacket *request) {
    return reinterpret_cast<int *>(reinterpret_cast<char *>(request) + offsetof(HTTPRequestPacket, Socket));
}

unsigned long *request_thread(HTTPRequestPacket *request) {
    return reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(request) + offsetof(HTTPRequestPacket, Thread));
}

// An accept that finds no descriptor left waits this long, in 10 ms steps.
void pause_100ms() {
    for (int i = 0; i < 10; ++i) OSSleep(10);
}

}  // namespace


// ---- port selection and listening ------------------------------------------------

int SelectPort(KIVOWorkingSet *ws) {
    KIVOStartupBlock *b = ws->StartupBlock;
    uint32_t flags = b->StartupFlags;
    uint32_t old = 0;
    if (ws->Port & KIVO_PORT_RESELECT) {
        old = ws->Port & 0xFFFF;
        ws->Port = 0;
    }
    if (flags & KIVO_STARTUP_ALTERNATE) {
        b->PrimaryPort = 0;
        b->FirstPort = uint16_t(ws->AlternateFirstPort);
        b->LastPort = uint16_t(ws->AlternateLastPort);
    }
    if (!b->PrimaryPort && !b->FirstPort && !b->LastPort) {
        b->PrimaryPort = uint16_t(ws->WBEMPort);
        b->FirstPort = uint16_t(ws->SecondaryFirstPort);
        b->LastPort = uint16_t(ws->SecondaryLastPort);
    }
    if (ws->Port == 0 && (flags & KIVO_STARTUP_TRY_PRIMARY) && !(flags & KIVO_STARTUP_ALTERNATE))
        b->PrimaryPort = uint16_t(ws->WBEMPort);
    uint16_t primary = b->PrimaryPort, first = b->FirstPort, last = b->LastPort;
    uint16_t base = primary ? primary : first;
    uint16_t upper = last ? last : base;

    bool keep = (ws->Port & KIVO_PORT_KEEP) != 0;
    if (keep) {
        ws->Port &= 0xFFFF;
        uint16_t p = uint16_t(ws->Port);
        if (p != primary && !(p >= first && p <= last)) ws->Port = 0;
    }
    int ended = keep ? 1 : 0;

    uint16_t candidate;
    if (ws->Port != 0) {
        candidate = uint16_t(ws->Port);
        if (!keep) candidate = candidate == primary ? first : uint16_t(candidate + 1);
    } else {
        candidate = base;
    }
    if (candidate == 0) return ended;
    if (candidate != primary && candidate > upper) return ended;
    if (candidate == ws->Port) return ended;
    ws->Port = candidate;
    if (old != 0 && old == candidate) return ended;
    return 1;
}

int ConnectPort(KIVOWorkingSet *ws) {
    static const char fn[] = "ConnectPort";
    OSCriticalSection(2, kFile, __LINE__);
    int result = 0;
    int s = OSSocket(AF_INET, SOCK_STREAM, 0);
    if (s == -1) {
        int saved = errno;
        result = OSGetLastSocketError("socket");
        // Out of descriptors reads as no error there; here it is one.
        if (result == 0) result = saved ? saved : EMFILE;
        DebugOutput("%s[%dw]: error %d\n", fn, ws->ListenSocket, result);
    } else {
        struct sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = VnlKivoBindAddress(ws);
        bool tried = false;
        while (SelectPort(ws)) {
            tried = true;
            address.sin_port = htons(uint16_t(ws->Port));
            if (OSBind(s, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0) {
                if (OSListen(s, SOMAXCONN) != 0) {
                    result = OSGetLastSocketError("listen");
                } else {
                    result = 0;
                    if (DebugCategory(KIVO_DEBUG_PORT | KIVO_DEBUG_STARTUP))
                        DebugOutput("%s[%dw]: listening at %d\n", fn, s, int(ws->Port & 0xFFFF));
                }
                break;
            }
            result = OSGetLastSocketError("bind");
            if (!OSSocketPortInUse(result)) break;
        }
        // No candidate at all: an error, not an unbound socket taken for success.
        if (!tried) result = EADDRNOTAVAIL;
    }
    ws->ListenSocket = s;
    ws->Flags |= KIVO_FLAG_LISTENING;
    OSEndCriticalSection(2, kFile, __LINE__);
    return result;
}

void WaitTillNetworkUp(KIVOWorkingSet *ws) {
    static const char fn[] = "WaitTillNetworkUp";
    for (;;) {
        int s = OSSocket(AF_INET, SOCK_STREAM, 0);
        if (s != -1) {
            if (DebugCategory(KIVO_DEBUG_PORT)) DebugOutput("%s[%d]: ok\n", fn, s);
            OSCloseSocket(s);
            return;
        }
        DebugOutput("%s[%d]: error %d\n", fn, s, OSGetLastSocketError("socket"));
        if (ws->Flags & KIVO_FLAG_SHUT_DOWN) return;
        OSSleep(1000);
    }
}

// ---- connection thread ---------------------------------------------------------

namespace {

// A request thread that has served its connection waits on its own stack
// for the next one, on the ready list (under g_ready_lock).
struct KivoReadyThread {
    KivoReadyThread *Next;
    unsigned long Id;
    uint32_t Event;               // signalled once Request is set; a null Request ends the thread
    HTTPRequestPacket *Request;
};

// Ready threads kept at most; a request thread that finds the list full ends.
constexpr uint32_t kReadyLimit = 64;

// The ready list has a lock of its own, so that handing a connection over
// takes no critical section in the connection thread.
std::mutex g_ready_lock;
KivoReadyThread *g_ready = nullptr;
uint32_t g_ready_count = 0;
// The ready threads' events live in a pool root of their own.
uint32_t g_ready_root = 0;
uint32_t g_ready_group = KIVO_FREE_GROUP;

// Connections are taken while the instance's pools stay below the guard.
// Near it (counting the pools in use), while some of its requests are not waiting for request bytes (so
// they will answer and give their pools back soon), the next accept waits
// for one of them: the connection waits in the listening queue rather than
// being taken for the guard to close it unanswered. Requests that wait for
// their client never hold the accept back.
constexpr uint32_t kPoolsBeforeWait = KIVO_POOL_LIMIT - 10;

// A connection thread waiting for room, on its own stack (critical section 2).
struct KivoAcceptWaiter {
    KivoAcceptWaiter *Next;
    KIVOWorkingSet *WorkingSet;
    uint32_t Event;
};

KivoAcceptWaiter *g_accept_waiters = nullptr;

// The caller holds critical section 2. Pools that a new request could
// take do not count: they keep the count where it is.
bool must_wait(const KIVOWorkingSet *ws) {
    uint32_t pools = PoolCount[ws->PoolRoot];
    if (pools < kPoolsBeforeWait || ws->RequestThreads <= VnlKivoRequestsReading(ws)) return false;
    return pools - VnlKivoFreePoolCount(ws->PoolRoot) >= kPoolsBeforeWait;
}

// One request thread less, never below 0 (no section needed).
void less_threads(KIVOWorkingSet *ws) {
    uint32_t value = __atomic_load_n(&ws->RequestThreads, __ATOMIC_SEQ_CST);
    while (value > 0 && !__atomic_compare_exchange_n(&ws->RequestThreads, &value, value - 1, false,
                                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
}

// The caller holds critical section 2: a request thread is done, so the
// instance's waiting connection thread looks again.
void room_made(KIVOWorkingSet *ws) {
    for (KivoAcceptWaiter **at = &g_accept_waiters; *at; at = &(*at)->Next) {
        KivoAcceptWaiter *w = *at;
        if (w->WorkingSet != ws) continue;
        *at = w->Next;
        w->Next = nullptr;
        OSSignalSemaphoreEvent(w->Event, kFile, __LINE__);
        return;
    }
}

// Before an accept: waits while must_wait holds, woken by a request that
// gives its pools back, and looking again every 5 ms (a request that starts
// to wait for its client, a shutdown and a closed socket wake no one).
void wait_for_room(KIVOWorkingSet *ws, KivoAcceptWaiter *self) {
    // Far from the guard (fewer pools in a group than the mark, so fewer in
    // use), or with every request waiting for its client, the accept goes on
    // without the section: the counts may move as soon as it is left either way.
    if (VnlKivoGroupedPoolCount(ws->PoolRoot) < kPoolsBeforeWait ||
        __atomic_load_n(&ws->RequestThreads, __ATOMIC_RELAXED) <= VnlKivoRequestsReading(ws))
        return;
    for (;;) {
        OSCriticalSection(2, kFile, __LINE__);
        bool busy = must_wait(ws) && ws->ListenSocket != -1 && !(ws->Flags & KIVO_FLAG_SHUTTING_DOWN) && self->Event;
        if (busy) {
            self->Next = g_accept_waiters;
            g_accept_waiters = self;
        }
        OSEndCriticalSection(2, kFile, __LINE__);
        if (!busy) return;
        OSWaitForSemaphoreEventTimed(self->Event, 5, kFile, __LINE__);
        OSCriticalSection(2, kFile, __LINE__);
        for (KivoAcceptWaiter **at = &g_accept_waiters; *at; at = &(*at)->Next)
            if (*at == self) {
                *at = self->Next;
                break;
            }
        OSEndCriticalSection(2, kFile, __LINE__);
    }
}

// A critical section for the rest of a scope.
struct KivoSection {
    explicit KivoSection(int number) : Number(number) { OSCriticalSection(number, kFile, __LINE__); }
    ~KivoSection() { OSEndCriticalSection(Number, kFile, __LINE__); }
    int Number;
};

// At the guard: wakes the connection still reading its header lines that
// sent the least recently (its thread ends it); false when there is none.
bool wake_slowest(KIVOWorkingSet *ws) {
    KivoSection section(2);
    KivoActiveNode *oldest = nullptr;
    int n = 0;
    for (KivoActiveNode *node = ws->ActiveRequests; node && n < 100000; node = node->Next, ++n) {
        HTTPRequestPacket *r = node->Request;
        if (!r || node->File != KivoHeaderStage || node->Line == 0) continue;
        if (__atomic_load_n(request_socket(r), __ATOMIC_SEQ_CST) == -1) continue;
        if (!oldest || node->Time < oldest->Time) oldest = node;
    }
    if (!oldest) return false;
    if (DebugCategory(KIVO_DEBUG_SOCKET))
        DebugOutput("KIVOConnection[%d]: slow request closed for a new one\n", oldest->Request->ConnectionNumber);
    // Marked as woken until its thread passes its next stage.
    oldest->Line = 0;
    VnlKivoWakeSocket(request_socket(oldest->Request));
    return true;
}

// Step 4: the request packet and its thread: a ready thread takes it, or a
// new thread is started. The request thread opens the connection record,
// before its request joins the active list. 1 when the packet could not be had.
int start_request(KIVOWorkingSet *ws, int s, const struct sockaddr_in &peer) {
    uint32_t group = KIVO_FREE_GROUP;
    auto *request = static_cast<HTTPRequestPacket *>(
        VnlKivoCallocMemory(&ws->PoolRoot, &group, 1, sizeof(HTTPRequestPacket), kFile, __LINE__));
    if (!request) {
        OSCloseSocket(s);
        return 1;
    }
    request->Size = sizeof(HTTPRequestPacket);
    request->PoolGroup = group;
    request->Socket = s;
    request->ConnectionNumber = s;
    request->PeerAddress = peer.sin_addr.s_addr;
    request->PeerPort = peer.sin_port;
    const auto *octet = reinterpret_cast<const uint8_t *>(&peer.sin_addr.s_addr);
    std::snprintf(request->PeerAddressText, sizeof request->PeerAddressText, "%d.%d.%d.%d", octet[0], octet[1],
                  octet[2], octet[3]);
    request->WorkingSet = ws;
    request->BodyFileDescriptor = -1;
    VnlKivoNamePool(ws->PoolRoot, group, request->PeerAddressText, kFile, __LINE__);
    __atomic_add_fetch(&ws->RequestThreads, 1, __ATOMIC_SEQ_CST);
    KivoReadyThread *ready = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_ready_lock);
        if ((ready = g_ready)) {
            g_ready = ready->Next;
            --g_ready_count;
        }
    }
    if (ready) {
        // Off the list, the thread is this one's alone.
        __atomic_store_n(request_thread(request), ready->Id, __ATOMIC_RELEASE);
        ready->Request = request;
        OSSignalSemaphoreEvent(ready->Event, kFile, __LINE__);
        return 0;
    }
    unsigned long id = OSStartThread("HTTPRequestThread", HTTPRequestThread, int(ws->StackSize), request);
    if (id == 0) {
        // No thread: nothing would ever count it out or free the packet.
        DebugOutput("KIVOConnection[%d]: no request thread\n", s);
        less_threads(ws);
        OSCloseSocket(s);
        VnlKivoClearPool(ws->PoolRoot, group, kFile, __LINE__);
        return 0;
    }
    __atomic_store_n(request_thread(request), id, __ATOMIC_RELEASE);
    return 0;
}

}  // namespace

void KIVOConnection(void *argument) {
    static const char fn[] = "KIVOConnection";
    auto *ws = static_cast<KIVOWorkingSet *>(argument);
    bool trace = DebugCategory(KIVO_DEBUG_SOCKET) != 0;
    if (trace) DebugOutput("%s[%dw]: signaling\n", fn, ws->ListenSocket);
    OSSignalSemaphoreEvent(ws->StartedEvent, kFile, __LINE__);

    KivoAcceptWaiter waiter{nullptr, ws, OSCreateSemaphoreEvent(&g_ready_root, &g_ready_group, kFile, __LINE__)};
    int result = 0;
    do {
        trace = DebugCategory(KIVO_DEBUG_SOCKET) != 0;
        if (trace) DebugOutput("%s[%dw]: waiting\n", fn, ws->ListenSocket);
        wait_for_room(ws, &waiter);
        struct sockaddr_in peer;
        std::memset(&peer, 0, sizeof peer);
        socklen_t length = sizeof peer;
        int s = OSAccept(ws->ListenSocket, reinterpret_cast<struct sockaddr *>(&peer), &length);
        if (s != -1) {
            if (trace) DebugOutput("%s[%d]: opened %s", fn, s, VnlKivoLocalTimeStamp());
            uint32_t pools = PoolCount[ws->PoolRoot];
            // The guard counts the pools in use, not those kept free for
            // the next requests; at the guard, the oldest connection still
            // short of its request makes room for the new one.
            if (pools >= KIVO_POOL_LIMIT) {
                uint32_t free = VnlKivoFreePoolCount(ws->PoolRoot);
                pools = free < pools ? pools - free : 0;
            }
            if (pools >= KIVO_POOL_LIMIT && wake_slowest(ws)) pools = 0;
            if (pools >= KIVO_POOL_LIMIT) {
                DebugOutput("%s[%dw]: Lot of memory held (%d pools), release now\n", fn, ws->ListenSocket, int(pools));
                OSCriticalSection(2, kFile, __LINE__);
                ws->Flags |= KIVO_FLAG_RELEASE_MEMORY;
                OSEndCriticalSection(2, kFile, __LINE__);
                OSCloseSocket(s);
                continue;
            }
            result = start_request(ws, s, peer);
            continue;
        }

        int saved = errno;
        int code = OSGetLastSocketError("accept");
        // Out of descriptors, for this process or the system: the
        // connection waits in the backlog until a request thread ends.
        if (saved == ENFILE) code = 0;
        if (code == 0) {
            if (trace) DebugOutput("%s[%dw]: ignore %d\n", fn, ws->ListenSocket, saved);
            if (saved == EMFILE || saved == ENFILE) pause_100ms();
            continue;
        }
        DebugOutput("%s[%dw]: error %d\n", fn, ws->ListenSocket, code);
        int listening = VnlKivoTakeSocket(&ws->ListenSocket);
        if (listening != -1) OSCloseSocket(listening);
        bool marked = (ws->Port & (KIVO_PORT_KEEP | KIVO_PORT_RESELECT)) || (ws->Flags & KIVO_FLAG_RECONFIGURING);
        // A shutdown never reconnects: it waits for this thread to end.
        if (marked && !(ws->Flags & KIVO_FLAG_SHUTTING_DOWN)) {
            if (trace) DebugOutput("%s[%dw]: reconfiguring\n", fn, ws->ListenSocket);
            WaitTillNetworkUp(ws);
            int pass = 0;
            uint32_t mode = ((ws->Flags & KIVO_FLAG_RECONNECT_ONLY) ? 0x6u : 0x2u) | 0x8u;
            VnlKivoConfigureHTTPServer(ws, mode, &pass);
            result = 0;
        } else {
            if (trace) DebugOutput("%s[%dw]: not reconfiguring\n", fn, ws->ListenSocket);
            result = code;
        }
    } while (result == 0 && (ws->ListenSocket != -1 || (ws->Flags & KIVO_FLAG_RECONFIGURING)));

    OSCloseSemaphoreEvent(&waiter.Event, kFile, __LINE__);
    OSCriticalSection(2, kFile, __LINE__);
    VnlKivoUpdateConfiguration(ws, 0);
    OSEndCriticalSection(2, kFile, __LINE__);
    if (DebugCategory(KIVO_DEBUG_SOCKET | KIVO_DEBUG_SHUTDOWN))
        DebugOutput("%s[%dw]: shutdown\n", fn, ws->ListenSocket);
    // The working set may be gone once this is signalled.
    OSSignalSemaphoreEvent(ws->ConnectionEndedEvent, kFile, __LINE__);
    OSEndThread("KIVOConnection");
}

// ---- request thread ------------------------------------------------------------

namespace {

// One connection of a request thread, up to the release of its packet
// (steps 2 to 5); the working set of the connection.
KIVOWorkingSet *serve_connection(HTTPRequestPacket *request, unsigned long id) {
    static const char fn[] = "HTTPRequestThread";
    // The thread stores its identifier itself: a new thread need not wait
    // for its creator to do it.
    __atomic_store_n(request_thread(request), id, __ATOMIC_RELEASE);
    KIVOWorkingSet *ws = request->WorkingSet;
    OSCriticalSection(2, kFile, __LINE__);
    request->Connection = OpenConnectionStatistics(ws, request);
    if (ws->Flags & KIVO_FLAG_REQUEST_LOGGING) OpenConnectionLog(request);
    OSEndCriticalSection(2, kFile, __LINE__);
    AddRequestToActive(request);
    int *socket = request_socket(request);

    do {
        VnlKivoUpdateRequestState(request, kFile, __LINE__);
        char *buffer = request->ReceiveBuffer;
        uint32_t size = request->ReceiveBufferSize, received = request->BytesReceived,
                 consumed = request->BytesConsumed;
        request->Result = VnlKivoRequestParser(request, &buffer, &size, &received, &consumed);
        request->ReceiveBuffer = buffer;
        request->ReceiveBufferSize = size;
        request->BytesReceived = received;
        request->BytesConsumed = consumed;
        VnlKivoUpdateRequestState(request, kFile, __LINE__);
        HoldRequest(request);
        VnlKivoUpdateRequestState(request, kFile, __LINE__);
        if (request->BodyFileName && request->BodyFileName[0]) {
            if (request->BodyFileDescriptor > 0) close(request->BodyFileDescriptor);
            request->BodyFileDescriptor = -1;
            unlink(request->BodyFileName);
            request->BodyFileName[0] = '\0';
        }
        VnlKivoReleaseStoredBody(request);
        bool trace = DebugCategory(KIVO_DEBUG_HTTP | KIVO_DEBUG_SOCKET) != 0;
        if (request->Result == KIVO_RESULT_SHUTDOWN_SERVER || (*socket != -1 && !request->KeepAlive)) {
            int s = VnlKivoTakeSocket(socket);
            if (s != -1) {
                OSCloseSocket(s);
                if (trace) DebugOutput("%s[%d]: closed %s", fn, request->ConnectionNumber, VnlKivoLocalTimeStamp());
            }
        }
        if (request->KeepAlive && *socket != -1 && trace)
            DebugOutput("%s[%d]: keep alive\n", fn, request->ConnectionNumber);
        request->BytesReceived = 0;
        request->BytesConsumed = 0;
        VnlKivoUpdateRequestState(request, kFile, __LINE__);
    } while (request->KeepAlive && *socket != -1);

    // The shutdown event is closed under section 2, so it is signalled there.
    switch (request->Result) {
    case KIVO_RESULT_SHUTDOWN_SERVER:
        OSCriticalSection(2, kFile, __LINE__);
        if (ws->Port != ws->WBEMPort) OSSignalSemaphoreEvent(ws->ShutdownEvent, kFile, __LINE__);
        OSEndCriticalSection(2, kFile, __LINE__);
        break;
    case KIVO_RESULT_SHUTDOWN_PROXY:
        OSCriticalSection(2, kFile, __LINE__);
        OSSignalSemaphoreEvent(ws->ShutdownEvent, kFile, __LINE__);
        OSEndCriticalSection(2, kFile, __LINE__);
        break;
    case KIVO_RESULT_RECONFIGURE:
        OSCriticalSection(2, kFile, __LINE__);
        ws->Flags |= KIVO_FLAG_RECONFIGURE;
        OSEndCriticalSection(2, kFile, __LINE__);
        break;
    default:
        break;
    }

    int number = request->ConnectionNumber;
    for (;;) {
        OSCriticalSection(2, kFile, __LINE__);
        if (ws->RequestFreeHold == 0) {
            if (request->Connection) request->Connection->Request = nullptr;
            uint32_t group = DetachHttpRequest(request);
            OSEndCriticalSection(2, kFile, __LINE__);
            // Off the list and its record, with no walker holding it: nothing
            // reaches the packet any more, and its group goes outside the section.
            VnlKivoClearPool(ws->PoolRoot, group, kFile, __LINE__);
            break;
        }
        DebugOutput("%s[%d]: blocking\n", fn, number);
        OSEndCriticalSection(2, kFile, __LINE__);
        OSSleep(0);
    }
    return ws;
}

// Step 6, then the wait for the next connection: its packet, or null when
// the thread is to end.
HTTPRequestPacket *next_connection(KIVOWorkingSet *ws, KivoReadyThread *self) {
    if (!self->Event) self->Event = OSCreateSemaphoreEvent(&g_ready_root, &g_ready_group, kFile, __LINE__);
    // A connection thread that starts to wait after this look wakes itself
    // within 5 ms.
    if (__atomic_load_n(&g_accept_waiters, __ATOMIC_SEQ_CST)) {
        OSCriticalSection(2, kFile, __LINE__);
        room_made(ws);
        OSEndCriticalSection(2, kFile, __LINE__);
    }
    // The last use of the working set: a shutdown may free it once the count drops.
    less_threads(ws);
    // From here on the working set may be gone.
    bool parked = false;
    {
        std::lock_guard<std::mutex> hold(g_ready_lock);
        // With no instance left no connection will come.
        if (self->Event && g_ready_count < kReadyLimit &&
            __atomic_load_n(&HTTPServerInstanceCount, __ATOMIC_SEQ_CST)) {
            self->Request = nullptr;
            self->Next = g_ready;
            g_ready = self;
            ++g_ready_count;
            parked = true;
        }
    }
    if (!parked) return nullptr;
    OSWaitForSemaphoreEvent(self->Event, kFile, __LINE__);
    return self->Request;
}

}  // namespace

void HTTPRequestThread(void *argument) {
    auto *request = static_cast<HTTPRequestPacket *>(argument);
    KivoReadyThread self{nullptr, OSGetThreadId(), 0, nullptr};
    while (request) {
        KIVOWorkingSet *ws = serve_connection(request, self.Id);
        request = next_connection(ws, &self);
    }
    OSCloseSemaphoreEvent(&self.Event, kFile, __LINE__);
    OSEndThread("HTTPRequestThread");
}

void KivoEndReadyThreads(void) {
    std::lock_guard<std::mutex> hold(g_ready_lock);
    while (KivoReadyThread *ready = g_ready) {
        g_ready = ready->Next;
        --g_ready_count;
        ready->Request = nullptr;
        OSSignalSemaphoreEvent(ready->Event, kFile, __LINE__);
    }
}

void HoldRequest(HTTPRequestPacket *request) {
    KIVOWorkingSet *ws = request->WorkingSet;
    for (;;) {
        // No held requests: nothing to compare (a hold made meanwhile is as
        // if made just after the look).
        if (!__atomic_load_n(&ws->HeldRequests, __ATOMIC_ACQUIRE)) return;
        bool held = false;
        OSCriticalSection(2, kFile, __LINE__);
        const char *url = request->Url;
        if (url) {
            std::size_t n = std::strlen(url);
            for (KivoHeldRequest *h = ws->HeldRequests; h && !held; h = h->Next)
                held = h->Url && std::strlen(h->Url) == n && stricmp(h->Url, url) == 0;
        }
        OSEndCriticalSection(2, kFile, __LINE__);
        if (!held) return;
        OSSleep(1000);
    }
}

KivoConnectionRecord *OpenConnectionStatistics(KIVOWorkingSet *ws, HTTPRequestPacket *request) {
    KivoConnectionRecord *record = nullptr, *last = nullptr;
    for (KivoConnectionRecord *r = ws->ConnectionStatistics; r; r = r->Next) {
        last = r;
        if (!record && r->Address == request->PeerAddress && r->Request == nullptr) record = r;
    }
    if (!record) {
        record = static_cast<KivoConnectionRecord *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(KivoConnectionRecord), kFile, __LINE__));
        if (!record) return nullptr;
        if (last) last->Next = record;
        else ws->ConnectionStatistics = record;
        record->Address = request->PeerAddress;
        record->Port = request->PeerPort;
        record->FirstConnection = now();
    }
    record->LastConnection = now();
    record->Request = request;
    record->Flags = 0;
    if (VnlKivoCheckMemory(record->Url, kFile, __LINE__)) VnlKivoFreePointer(&record->Url, kFile, __LINE__);
    return record;
}

// The request log has no writer: RequestLogging only reaches this hook.
void OpenConnectionLog(HTTPRequestPacket *) {}
