// Shutdown and unload: the instance's take-down, the process-wide counters
// and the server-shutdown event a host thread waits on.
#include <cstdio>

#include "webagent/app/config_file.h"
#include "webagent/app/extension.h"
#include "webagent/app/file_search.h"
#include "webagent/app/ini.h"
#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/time_text.h"
#include "webagent/base/working_set.h"
#include "webagent/server/instance.h"

// Takes one server instance down and, after the last one, lets the host thread unload.
// KIVOShutdownHTTPServer sets the shutdown flags, shuts the sockets so that blocked threads wake,
// waits for the threads and then frees the instance's pools. Two process-wide counters, of
// instances and of unload blocks, decide when HTTPServerShutdown is signalled. The host calls
// VnlKivoOpenHttpServer first and then sits in VnlKivoWaitForServerShutdown, which closes the
// event; the signalling thread polls until that has happened.
static const char kFile[] = "server";

// Several host threads may start and stop instances at once, so the
// counters move by atomic steps.
uint32_t HTTPServerInstanceCount = 0;
// Raised by KIVOBlockUnload and lowered by KIVOAllowUnload; while it is above 0, the last shutdown
// returns without signalling the host.
uint32_t HTTPBlockUnloadCount = 0;
// The handle of the process-wide event, not a flag: 0 means that no event is open.
uint32_t HTTPServerShutdown = 0;

namespace {

// The process-wide event lives in a pool root of its own.
uint32_t g_shutdown_root = 0;

// How long a shutdown goes on waiting for the instance's threads after its
// three 1-second waits, in seconds.
constexpr int kExtraThreadWait = 30;

uint32_t load(const uint32_t *word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }

// One less, never below 0; the new value.
uint32_t decrease(uint32_t *word) {
    // A failed exchange reloads `value`, so the loop retries with the current count. From 2 the
    // exchange stores 1 and returns 1; at 0 nothing is written and 0 comes back.
    uint32_t value = load(word);
    while (value > 0 && !__atomic_compare_exchange_n(word, &value, value - 1, false, __ATOMIC_SEQ_CST,
                                                     __ATOMIC_SEQ_CST)) {
    }
    return value > 0 ? value - 1 : 0;
}

bool threads_running(const KIVOWorkingSet *ws) {
    // An identifier word that start_once has claimed with 1 counts as running too, so a thread
    // just being started is waited for.
    return ws->SchedulerThread || ws->BroadcasterThread || ws->NotifierThread || ws->MonitorThread ||
           ws->SearchThread || ws->RequestThreads || ws->ClientThreads;
}

bool trace() { return DebugCategory(KIVO_DEBUG_SHUTDOWN) != 0; }

}  // namespace

uint32_t IncreaseInstanceCount(void) { return __atomic_add_fetch(&HTTPServerInstanceCount, 1, __ATOMIC_SEQ_CST); }

uint32_t DecreaseInstanceCount(void) { return decrease(&HTTPServerInstanceCount); }

void VnlKivoSignalServerShutdown(void) {
    uint32_t handle = load(&HTTPServerShutdown);
    if (handle) OSSignalSemaphoreEvent(handle, kFile, __LINE__);
}

uint32_t VnlKivoTestServerShutdown(void) { return load(&HTTPServerShutdown); }

void VnlKivoCloseHttpServer(void) {
    uint32_t handle = load(&HTTPServerShutdown);
    // A second call finds the handle 0 and leaves the critical sections alone.
    if (!handle) return;
    OSCloseSemaphoreEvent(&handle, kFile, __LINE__);
    // This store ends the polling loops in KIVOShutdownHTTPServer and KIVOAllowUnload.
    __atomic_store_n(&HTTPServerShutdown, 0u, __ATOMIC_SEQ_CST);
    OSReleaseCriticalSections(kFile, __LINE__);
}

extern "C" void VnlKivoOpenHttpServer(void) {
    VnlKivoInstallServerCallbacks();
    // A repeated call keeps the event that is already open; a second one would strand a thread
    // waiting on the first.
    if (load(&HTTPServerShutdown)) return;
    OSInitializeCriticalSections(kFile, __LINE__);
    uint32_t group = KIVO_FREE_GROUP;
    uint32_t handle = OSCreateSemaphoreEvent(&g_shutdown_root, &group, kFile, __LINE__);
    // Published after the critical sections are set up, so whoever sees a handle finds them ready.
    __atomic_store_n(&HTTPServerShutdown, handle, __ATOMIC_SEQ_CST);
    VnlKivoOpenDebugFile(nullptr);
}

extern "C" void VnlKivoWaitForServerShutdown(void) {
    uint32_t handle = load(&HTTPServerShutdown);
    if (!handle) return;
    // Blocks until the last shutdown or the last KIVOAllowUnload signals; with no event open the
    // function has already returned.
    OSWaitForSemaphoreEvent(handle, kFile, __LINE__);
    VnlKivoCloseHttpServer();
}

void ShutdownCommunications(KIVOWorkingSet *ws) {
    static const char fn[] = "ShutdownCommunications";
    // Kept for the trace lines, since the socket is taken out of the field below.
    int w = ws->ListenSocket;
    if (trace()) DebugOutput("%s[%dw]: shutdown TCP\n", fn, w);
    // Taken out first, so the connection thread that wakes finds it gone.
    OSShutdownSocket(VnlKivoTakeSocket(&ws->ListenSocket));
    AreWeListening(ws->Port & 0xFFFF, ws);
    if (trace()) DebugOutput("%s[%dw]: shutdown UDP monitor\n", fn, w);
    OSShutdownSocket(VnlKivoTakeSocket(&ws->MonitorSocket));
    // With three addresses this runs 2, 1, 0; with none it starts at -1 and does nothing.
    for (int i = int(ws->AddressCount) - 1; i >= 0 && ws->BroadcastSockets; --i) {
        if (trace()) DebugOutput("%s[%dw]: shutdown UDP[%d]\n", fn, w, i);
        OSShutdownSocket(VnlKivoTakeSocket(&ws->BroadcastSockets[i]));
    }
}

extern "C" int KIVOShutdownHTTPServer(KIVOWorkingSet *ws) {
    static const char fn[] = "KIVOShutdownHTTPServer";
    if (trace()) DebugOutput("%s[%dw]: entering shutdown\n", fn, ws ? ws->ListenSocket : -1);
    // A repeated shutdown must not lower the instance count again, so it just reports the count.
    if (ws && (ws->Flags & KIVO_FLAG_SHUT_DOWN)) return int(load(&HTTPServerInstanceCount));

    if (ws) {
        int w = ws->ListenSocket;
        DebugBreakPoint(kFile, __LINE__, "KIVOShutdownHTTPServer\n");
        if (trace()) DebugOutput("%s[%dw]: doing shutdown\n", fn, w);
        if (ws->Port == 2301 && ws->AgentConfiguration) {
            if (trace()) DebugOutput("%s[%dw]: Yes, Proxy shutting down..release agentconfiguration\n", fn, w);
            DeleteAgentConfiguration(ws);
        }

        OSCriticalSection(2, kFile, __LINE__);
        // Set before any socket is touched: the scheduler loop ends on SHUTTING_DOWN, and its tick
        // starts no port change once it is set.
        ws->Flags |= KIVO_FLAG_SHUTTING_DOWN | KIVO_FLAG_SHUT_DOWN;
        for (KIVOIsapiReference *ref = ws->ExtensionList; ref; ref = ref->Next) {
            if (trace()) DebugOutput("%s[%dw]: %s->Termination\n", fn, w, ref->Name);
            // Extensions are called with section 2 held, so a termination routine that waits for a
            // thread needing this section would hang the shutdown.
            if (ref->TerminateExtension) ref->TerminateExtension(2);
        }
        OSEndCriticalSection(2, kFile, __LINE__);

        // Request threads signal the event under the same section.
        OSCriticalSection(2, kFile, __LINE__);
        OSCloseSemaphoreEvent(&ws->ShutdownEvent, kFile, __LINE__);
        OSEndCriticalSection(2, kFile, __LINE__);

        ShutdownCommunications(ws);

        if (ws->ConnectionEndedEvent) {
            // Must follow ShutdownCommunications, which wakes the connection thread by shutting
            // down the listening socket.
            OSWaitForSemaphoreEvent(ws->ConnectionEndedEvent, kFile, __LINE__);
            OSCloseSemaphoreEvent(&ws->ConnectionEndedEvent, kFile, __LINE__);
        }

        OSCriticalSection(2, kFile, __LINE__);
        for (KivoConnectionRecord *record = ws->ConnectionStatistics; record; record = record->Next) {
            HTTPRequestPacket *request = record->Request;
            // A record without a request has no socket to shut.
            if (!request) continue;
            int number = request->ConnectionNumber;
            if (trace()) DebugOutput("%s[%d]: shutdown request\n", fn, number);
            int *socket = reinterpret_cast<int *>(reinterpret_cast<char *>(request) +
                                                  offsetof(HTTPRequestPacket, Socket));
            OSShutdownSocket(VnlKivoTakeSocket(socket));
            if (trace()) DebugOutput("%s[%d]: closed %s", fn, number, VnlKivoLocalTimeStamp());
        }
        OSEndCriticalSection(2, kFile, __LINE__);

        if (ws->FileSearch) {
            VnlKivoSignalSearchThread(ws);
            OSSleep(0);
        }

        // The scheduler sees the shutdown flag within 10 ms between ticks.
        for (int i = 0; i < 100 && ws->SchedulerThread; ++i) OSSleep(10);
        // Threads whose sockets were just shut down end within moments.
        for (int i = 0; i < 20 && threads_running(ws); ++i) OSSleep(10);

        // Together with the polls above (1 s and 0.2 s) and the loop below, the wait for threads
        // is bounded at about 34 s; each loop ends early once its threads are gone.
        for (int tries = 3; tries > 0 && threads_running(ws); --tries) {
            if (trace()) DebugOutput("%s[%dw]: thread wait, retry %d\n", fn, w, tries);
            OSSleep(1000);
        }
        // A thread still running would touch freed memory: wait longer, and
        // keep the memory when it does not end.
        for (int waited = 0; waited < kExtraThreadWait && threads_running(ws); ++waited) {
            if (waited == 0) DebugOutput("%s[%dw]: threads still running, waiting\n", fn, w);
            OSSleep(1000);
        }
        // Read once, so that the message and the decision to free the pools agree.
        bool keep = threads_running(ws);

        if (trace()) DebugOutput("%s[%dw]: release resources\n", fn, w);
        OSReleaseSocket();

        // Runs before the pools are freed, as it still reads the working set and its startup
        // block.
        if ((ws->Flags & KIVO_FLAG_UNINSTALL) && ws->StartupBlock)
            VnlKivoRemoveConfiguration(ws, ws->StartupBlock->KIVOName);

        if (keep)
            DebugOutput("%s[%dw]: threads still running, pool root %d kept\n", fn, w, int(ws->PoolRoot));
        else
            VnlKivoFreePools(ws->PoolRoot, kFile, __LINE__);
    }

    if (trace()) DebugOutput("%s[-]: decrease instance\n", fn);
    // Reached with a null instance as well, which then only gives back its count.
    uint32_t left = DecreaseInstanceCount();
    if (left == 0) KivoEndReadyThreads();
    // Returns the number of instances left. A 0 may also mean that an unload block is still held;
    // KIVOAllowUnload then does the closing steps below.
    if (left > 0 || load(&HTTPBlockUnloadCount) != 0) return int(left);

    if (trace()) DebugOutput("%s[-]: debug off\n", fn);
    DebugSupportClose();
    // The loop after this ends when a thread calls VnlKivoCloseHttpServer, as
    // VnlKivoWaitForServerShutdown does on waking; with no event open it ends at once.
    VnlKivoSignalServerShutdown();
    while (VnlKivoTestServerShutdown()) OSSleep(1000);
    return 0;
}

extern "C" void KIVOSignalShutdown(KIVOWorkingSet *ws) {
    if (ws) OSSignalSemaphoreEvent(ws->ShutdownEvent, kFile, __LINE__);
}

extern "C" void KIVOWaitForShutdown(KIVOWorkingSet *ws) {
    if (ws) OSWaitForSemaphoreEvent(ws->ShutdownEvent, kFile, __LINE__);
}

extern "C" void KIVOBlockUnload(void) { __atomic_add_fetch(&HTTPBlockUnloadCount, 1, __ATOMIC_SEQ_CST); }

extern "C" void KIVOAllowUnload(void) {
    // Checked first because decrease returns 0 both for a count that went from 1 to 0 and for one
    // already at 0; a surplus call must not signal the host.
    if (load(&HTTPBlockUnloadCount) == 0) return;
    // Blocks nest: after two KIVOBlockUnload calls, the first KIVOAllowUnload returns here and the
    // second goes on.
    if (decrease(&HTTPBlockUnloadCount) != 0) return;
    DebugSupportClose();
    VnlKivoSignalServerShutdown();
    while (VnlKivoTestServerShutdown()) OSSleep(0);
}
