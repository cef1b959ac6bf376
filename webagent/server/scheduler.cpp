// The scheduler thread: once a second it moves a secondary instance to the
// primary port, watches the own port, runs port changes, registers with the
// primary instance, expires user caches, releases free memory and closes
// connections that never sent a byte.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vnl/kivo.h"
#include "webagent/app/acl.h"
#include "webagent/base/debug.h"
#include "webagent/base/http_request.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/time_text.h"
#include "webagent/base/working_set.h"
#include "webagent/server/client.h"
#include "webagent/server/config_pass.h"
#include "webagent/server/discovery.h"
#include "webagent/server/instance.h"
#include "webagent/server/scheduler.h"

static const char kFile[] = "server";

namespace {

constexpr uint32_t KIVO_FLAG_SLEEP_MODE_CHECK = 0x40000;
constexpr uint32_t KIVO_FLAG_AUTO_DELETE_USERS_OFF = 0x200;
constexpr uint32_t KIVO_FLAG_SCHEDULER_OFF = 0x200000;
constexpr uint32_t KIVO_FLAG_DISCOVERY_OFF = 0x4;
// Pools freed at once when memory runs short are those older than this.
constexpr uint32_t kShortAge = 10;
constexpr uint32_t kIdleLimit = 10;
constexpr uint32_t kThreadLimit = 30;

bool secondary_start(const KIVOWorkingSet *ws) {
    return !(ws->StartupBlock && (ws->StartupBlock->StartupFlags & KIVO_STARTUP_ALTERNATE));
}

bool secondary(const KIVOWorkingSet *ws) {
    return secondary_start(ws) && (ws->Port & 0xFFFF) != (ws->WBEMPort & 0xFFFF);
}

void set_flags(KIVOWorkingSet *ws, uint32_t portMarker, uint32_t flags) {
    OSCriticalSection(2, kFile, __LINE__);
    ws->Port |= portMarker;
    ws->Flags |= flags;
    OSEndCriticalSection(2, kFile, __LINE__);
}

// Whether nothing below a directory, the directories themselves included,
// changed since `limit`: a directory a request has just made or marked in
// use counts even while it is still empty. Symbolic links are not followed.
// The depth is bounded.
bool all_older(const std::string &directory, time_t limit, int depth) {
    if (depth > 64) return true;
    struct stat self;
    if (lstat(directory.c_str(), &self) == 0 && self.st_mtime >= limit) return false;
    DIR *d = opendir(directory.c_str());
    if (!d) return true;
    bool older = true;
    for (struct dirent *e = readdir(d); e && older; e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string path = directory + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) older = all_older(path, limit, depth + 1);
        else if (S_ISREG(st.st_mode) && st.st_mtime >= limit) older = false;
    }
    closedir(d);
    return older;
}

void remove_tree(const std::string &directory, int depth) {
    if (depth > 64) return;
    DIR *d = opendir(directory.c_str());
    if (d) {
        for (struct dirent *e = readdir(d); e; e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            std::string path = directory + "/" + e->d_name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) remove_tree(path, depth + 1);
            else unlink(path.c_str());
        }
        closedir(d);
    }
    rmdir(directory.c_str());
}

bool user_directory(const char *name) {
    return std::strlen(name) == 8 && strncasecmp(name, "USER", 4) == 0;
}

}  // namespace

int CommandProgress(HTTPClientPacket *client) {
    if (!client) return 1;
    auto *word = reinterpret_cast<uint32_t *>(uintptr_t(client->UserObject));
    if (!word) return 1;
    OSCriticalSection(2, kFile, __LINE__);
    if (client->State == 0) *word = 0;
    else if (client->State == KIVO_CLIENT_RESPONSE_DONE && client->Status == 200) *word = 1;
    OSEndCriticalSection(2, kFile, __LINE__);
    return 1;
}

int VnlKivoNotifyProxy(KIVOWorkingSet *ws) {
    if (!ws || !secondary_start(ws)) return 0;
    OSCriticalSection(2, kFile, __LINE__);
    bool due = (ws->Flags & KIVO_FLAG_REGISTER_PROXY) != 0;
    ws->Flags &= ~KIVO_FLAG_REGISTER_PROXY;
    OSEndCriticalSection(2, kFile, __LINE__);
    if (!due) return 0;
    char url[80];
    std::snprintf(url, sizeof url, "http://%d.%d.%d.%d:%d/Proxy/Registration", ws->HostNetIp[0], ws->HostNetIp[1],
                  ws->HostNetIp[2], ws->HostNetIp[3], int(ws->WBEMPort & 0xFFFF));
    KIVOClientGetUrl(ws, url, CommandProgress, uint32_t(reinterpret_cast<uintptr_t>(&ws->ProxyRegistered)));
    return 0;
}

void VnlKivoAutoDeleteUsers(KIVOWorkingSet *ws, uint32_t age) {
    // Age 0 (the purge of every user) removes every user directory.
    if (!ws || !ws->StartupBlock) return;
    std::string cache = std::string(ws->StartupBlock->WBEMDirectory) + "/cache";
    time_t limit = OSGetTime() - time_t(age);
    DIR *d = opendir(cache.c_str());
    if (!d) return;
    std::string users;
    for (struct dirent *e = readdir(d); e; e = readdir(d)) {
        if (!user_directory(e->d_name)) continue;
        std::string path = cache + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        users += path + '\n';
    }
    closedir(d);
    // Each look and removal under the section a request's directories are
    // made and marked in use under: a directory marked in use stays.
    for (std::size_t at = 0, end; (end = users.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string path = users.substr(at, end - at);
        OSCriticalSection(3, kFile, __LINE__);
        if (age == 0 || all_older(path, limit, 0)) remove_tree(path, 0);
        OSEndCriticalSection(3, kFile, __LINE__);
    }
}

void KIVOSchedulerTick(KIVOWorkingSet *ws, uint32_t t, KivoSchedulerState *state) {
    static const char fn[] = "KIVOScheduler";
    if (!ws) return;
    KivoSchedulerState scratch{};
    if (!state) state = &scratch;

    // 1. A secondary instance takes the primary port once it is free.
    if (secondary(ws)) {
        // Another instance's change of accounts is read within a second.
        char acl[600];
        struct stat st {};
        if (::stat(VnlKivoGetAclFileName(ws, acl), &st) == 0) {
            int64_t stamp = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            if (stamp != state->AclTime) {
                if (t != 0) VnlKivoReadACL(ws);
                state->AclTime = stamp;
            }
        }
        // No move once a shutdown has begun: the listener is going anyway.
        if (!(ws->Flags & (KIVO_FLAG_RECONFIGURING | KIVO_FLAG_SHUTTING_DOWN)) && VnlKivoIsPortBound(ws->WBEMPort, ws) == 0 &&
            AreWeListening(ws->Port & 0xFFFF, ws) != 0)
            set_flags(ws, KIVO_PORT_RESELECT, KIVO_FLAG_RECONFIGURE);
    }
    // 2. Sleep-mode check: the own port must still answer.
    if ((ws->Flags & KIVO_FLAG_SLEEP_MODE_CHECK) && !(ws->Flags & (KIVO_FLAG_RECONFIGURING | KIVO_FLAG_SHUT_DOWN)) &&
        ws->ListenSocket != -1 && t % 10 == 0 && AreWeListening(ws->Port & 0xFFFF, ws) == 0) {
        DebugOutput("%s: %d not listening\n", fn, int(ws->Port & 0xFFFF));
        set_flags(ws, KIVO_PORT_KEEP, KIVO_FLAG_RECONNECT_ONLY | KIVO_FLAG_RECONFIGURE);
    }
    // 3. A port change that is due.
    if ((ws->Flags & KIVO_FLAG_RECONFIGURE) && !(ws->Flags & KIVO_FLAG_SHUTTING_DOWN)) {
        OSCriticalSection(2, kFile, __LINE__);
        ws->Flags &= ~KIVO_FLAG_RECONFIGURE;
        OSEndCriticalSection(2, kFile, __LINE__);
        ReconfigureHttpServer(ws);
    }
    // 4. Registration with the primary instance, every second until it answers.
    if (ws->ProxyRegistered == 0 && (ws->Port & 0xFFFF) == (ws->WBEMPort & 0xFFFF)) {
        // The instance on the primary port has no one to register with.
        OSCriticalSection(2, kFile, __LINE__);
        ws->ProxyRegistered = 1;
        OSEndCriticalSection(2, kFile, __LINE__);
    } else if (ws->ProxyRegistered == 0) {
        DebugOutput("%s: notify proxy\n", fn);
        set_flags(ws, 0, KIVO_FLAG_REGISTER_PROXY);
        VnlKivoNotifyProxy(ws);
    }
    // 5. User cache expiry.
    if (!(ws->Flags & KIVO_FLAG_AUTO_DELETE_USERS_OFF)) {
        uint32_t period = VnlKivoUserExpirationMinutes != 0 ? uint32_t(VnlKivoUserExpirationMinutes) * 60
                                                            : uint32_t(VnlKivoUserExpirationDays) * 86400;
        if (period != 0 && t % period == 0) {
            ++state->UserExpiries;
            VnlKivoAutoDeleteUsers(ws, period);
        }
    }
    // 6. Free memory.
    if (VnlKivoReleaseFreeMemoryMinutes != 0) {
        uint32_t age = uint32_t(VnlKivoReleaseFreeMemoryMinutes) * 60;
        if (ws->Flags & KIVO_FLAG_RELEASE_MEMORY) {
            OSCriticalSection(2, kFile, __LINE__);
            ws->Flags &= ~KIVO_FLAG_RELEASE_MEMORY;
            OSEndCriticalSection(2, kFile, __LINE__);
            age = kShortAge;
        }
        if (ws->RequestThreads > kThreadLimit) {
            DebugOutput("%s: Too many active requests(%d), release memory now!\n", fn, int(ws->RequestThreads));
            age = kShortAge;
        }
        state->ReleaseAge = age;
        VnlKivoReleaseMemoryPool(age, kFile, __LINE__);
    }
    // 7. Connections that sent nothing within 10 s.
    if (ws->ListenSocket != -1) {
        OSCriticalSection(2, kFile, __LINE__);
        ++ws->RequestFreeHold;
        uint32_t now = uint32_t(OSGetTime());
        bool trace = DebugCategory(KIVO_DEBUG_THREADS) != 0;
        int n = 0;
        for (KivoActiveNode *node = ws->ActiveRequests; node && n < 100000; node = node->Next, ++n) {
            HTTPRequestPacket *request = node->Request;
            if (trace) {
                char date[64];
                time_t when = time_t(node->Time);
                struct tm local;
                localtime_r(&when, &local);
                VnlKivoHttpFormatLocalDate(&local, date, sizeof date);
                DebugOutput("KivoScheduler[-]: %s#%d currentTime='%s' requestTime='%s'\n",
                            node->File ? node->File : "unknown", int(node->Line), VnlKivoLocalTimeStamp(), date);
            }
            if (!request || now <= node->Time + kIdleLimit) continue;
            if ((request->Url && request->Url[0]) || __atomic_load_n(&request->BytesReceived, __ATOMIC_RELAXED) != 0) continue;
            int s = __atomic_exchange_n(&request->Socket, -1, __ATOMIC_SEQ_CST);
            if (s == -1) continue;
            DebugOutput("%s: %d timeout, closing\n", fn, s);
            OSShutdownSocket(s);
        }
        if (ws->RequestFreeHold != 0) --ws->RequestFreeHold;
        OSEndCriticalSection(2, kFile, __LINE__);
    }
}

void KIVOScheduler(void *argument) {
    static const char fn[] = "KIVOScheduler";
    auto *ws = static_cast<KIVOWorkingSet *>(argument);
    KivoSchedulerState state{};
    for (uint32_t t = 0; !(ws->Flags & KIVO_FLAG_SHUTTING_DOWN); ++t) {
        if (t != 0) {
            // In 10 ms steps, so that a shutdown is seen at once.
            for (int i = 0; i < 100 && !(ws->Flags & KIVO_FLAG_SHUTTING_DOWN); ++i) OSSleep(10);
            if (ws->Flags & KIVO_FLAG_SHUTTING_DOWN) break;
        }
        KIVOSchedulerTick(ws, t, &state);
    }
    if (DebugCategory(KIVO_DEBUG_SHUTDOWN)) DebugOutput("%s: shutdown\n", fn);
    OSCriticalSection(2, kFile, __LINE__);
    ws->SchedulerThread = 0;
    OSEndCriticalSection(2, kFile, __LINE__);
    OSEndThread("KIVOScheduler");
}

namespace {

// Starts a thread whose identifier word is 0, claiming the word first.
void start_once(KIVOWorkingSet *ws, unsigned long *word, const char *name, KivoThreadBody body) {
    OSCriticalSection(2, kFile, __LINE__);
    bool start = *word == 0;
    if (start) *word = 1;  // claimed until the thread id is known
    OSEndCriticalSection(2, kFile, __LINE__);
    if (!start) return;
    unsigned long id = OSStartThread(name, body, int(ws->StackSize), ws);
    OSCriticalSection(2, kFile, __LINE__);
    if (id == 0) *word = 0;
    else if (*word == 1) *word = id;
    OSEndCriticalSection(2, kFile, __LINE__);
}

}  // namespace

void VnlKivoConfigureActiveDiscovery(KIVOWorkingSet *ws) {
    if (!ws || (ws->Flags & KIVO_FLAG_SHUTTING_DOWN)) return;
    if ((ws->Port & 0xFFFF) == (ws->WBEMPort & 0xFFFF) && !(ws->Flags & KIVO_FLAG_DISCOVERY_OFF)) {
        start_once(ws, &ws->MonitorThread, "KIVOActiveDiscoveryMonitor", KIVOActiveDiscoveryMonitor);
        start_once(ws, &ws->BroadcasterThread, "KIVOBroadcaster", KIVOBroadcaster);
    }
    if (!(ws->Flags & KIVO_FLAG_SCHEDULER_OFF)) start_once(ws, &ws->SchedulerThread, "KIVOScheduler", KIVOScheduler);
}
