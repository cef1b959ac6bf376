// Management servers: adding, unregistering and the state text.
#include "webagent/app/management.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/working_set.h"

// Keeps a linked list of servers for each index of the working set's ManagementServers and moves
// each record's state text between words such as pending and unregistered. Changes are made under
// critical section 2, while readers may walk without it, so a new record is linked only when
// complete and a state text is replaced by one pointer store. Records are not unlinked here:
// unregistering rewrites the state, and a later add finds the same record and revives it.
static const char kFile[] = "server";

namespace {

// Bounds each walk, so a list that is damaged into a loop cannot hold critical section 2 forever.
constexpr int kListLimit = 100000;

EventNotification *&head(KIVOWorkingSet *ws, uint32_t index) {
    return reinterpret_cast<EventNotification *&>(ws->ManagementServers[index]);
}

// HostName has no NUL when all 64 characters are used, so its length comes from strnlen and the
// bytes are compared only once both lengths agree.
bool same_name(const EventNotification *s, const char *name) {
    if (!name) return false;
    std::size_t n = strnlen(s->HostName, sizeof s->HostName);
    return std::strlen(name) == n && std::memcmp(s->HostName, name, n) == 0;
}

// The port must match, and then either the address or the host name is enough. Records with
// another Url are passed over, and null also means that the limit was reached.
EventNotification *find(KIVOWorkingSet *ws, uint32_t index, const char *name, uint32_t address, uint32_t port) {
    int n = 0;
    for (EventNotification *s = head(ws, index); s && n < kListLimit; s = s->Next, ++n) {
        if (!s->Url || std::strcmp(s->Url, "/ActiveDiscovery") != 0 || s->IpPort != uint16_t(port)) continue;
        uint32_t a;
        std::memcpy(&a, s->IpAddress, 4);
        if (a == address || same_name(s, name)) return s;
    }
    return nullptr;
}

// Clearing first removes the tail of a longer old name. A name of 64 or more characters fills the
// field and leaves no NUL.
void set_name(EventNotification *s, const char *name) {
    std::memset(s->HostName, 0, sizeof s->HostName);
    std::memcpy(s->HostName, name, strnlen(name, sizeof s->HostName));
}

bool usable(KIVOWorkingSet *ws, uint32_t index) {
    return ws && ws->ManagementServers && index < ws->AddressCount;
}

}  // namespace

int VnlKivoServerStateIs(const EventNotification *s, const char *state) {
    if (!s || !s->Registration) return 0;
    std::string entry = std::string("server=") + state;
    return VnlKivoSubString(s->Registration, entry.c_str(), 1) != nullptr;
}

void VnlKivoSetServerState(KIVOWorkingSet *ws, EventNotification *s, const char *state) {
    std::string text = s->Registration ? s->Registration : "";
    // The entry is searched in a lower-case copy of equal length, so the position found also fits
    // the original, whose other entries keep their case.
    std::string lower = text;
    for (char &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find("server=");
    if (at != std::string::npos) {
        std::size_t semi = text.find(';', at);
        // The entry goes together with its semicolon, and the new one is appended at the end:
        // "server=pending;a=1" becomes "a=1" and then "a=1;server=unregistered".
        text.erase(at, semi == std::string::npos ? std::string::npos : semi - at + 1);
    }
    if (!text.empty()) text += ';';
    text += "server=";
    text += state;
    char *copy = VnlKivoDuplicateString(text.c_str(), &ws->PoolRoot, &ws->PoolGroup, kFile, __LINE__);
    // The text is complete before this single store publishes it. When the copy fails, the old
    // state stays in place.
    if (copy) __atomic_store_n(&s->Registration, copy, __ATOMIC_SEQ_CST);
}

int VnlKivoAddManagementServer(KIVOWorkingSet *ws, uint32_t index, const char *name, uint32_t address,
                               uint32_t port, int update) {
    if (!usable(ws, index)) return 0;
    OSCriticalSection(2, kFile, __LINE__);
    EventNotification *s = find(ws, index, name, address, port);
    if (!s) {
        s = static_cast<EventNotification *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(EventNotification), kFile, __LINE__));
        if (s) s->Url = VnlKivoDuplicateString("/ActiveDiscovery", &ws->PoolRoot, &ws->PoolGroup, kFile, __LINE__);
        if (!s || !s->Url) {
            // A record without its Url would never be matched by find, so it is given up before
            // anything links to it.
            if (s) VnlKivoFreeMemory(s, kFile, __LINE__);
            OSEndCriticalSection(2, kFile, __LINE__);
            return 0;
        }
        if (name) set_name(s, name);
        std::memcpy(s->IpAddress, &address, 4);
        s->IpPort = uint16_t(port);
        VnlKivoSetServerState(ws, s, "pending");
        // Linked last, once its fields are set: readers walk without the lock.
        EventNotification *last = head(ws, index);
        for (int n = 0; last && last->Next && n < kListLimit; ++n) last = last->Next;
        // Next is the first field of the packed record, so the record's own address is also the
        // address of its link.
        if (last) __atomic_store_n(reinterpret_cast<EventNotification **>(reinterpret_cast<char *>(last)), s, __ATOMIC_SEQ_CST);
        else __atomic_store_n(reinterpret_cast<EventNotification **>(&ws->ManagementServers[index]), s, __ATOMIC_SEQ_CST);
    } else if (update) {
        // An empty name or a zero address keeps the stored value. Only an updating call brings an
        // unregistered server back to pending; a disabled one returns to pending below on either
        // kind of call.
        if (name && name[0]) set_name(s, name);
        if (address) std::memcpy(s->IpAddress, &address, 4);
        if (VnlKivoServerStateIs(s, "unregistered")) VnlKivoSetServerState(ws, s, "pending");
    }
    s->Time = uint32_t(OSGetTime());
    s->Status = 0;
    if (VnlKivoServerStateIs(s, "disabled")) VnlKivoSetServerState(ws, s, "pending");
    // Read before the flag is set, so the result is 1 only for the call that lists the server.
    int listed = (s->Flags & KIVO_SERVER_LISTED) ? 0 : 1;
    s->Flags |= KIVO_SERVER_LISTED;
    OSEndCriticalSection(2, kFile, __LINE__);
    return listed;
}

int VnlKivoUnRegisterManagementServer(KIVOWorkingSet *ws, uint32_t index, const char *name, uint32_t address,
                                      uint32_t port) {
    if (!usable(ws, index)) return 0;
    OSCriticalSection(2, kFile, __LINE__);
    int r = 0;
    if (EventNotification *s = find(ws, index, name, address, port)) {
        s->Time = uint32_t(OSGetTime());
        s->Status = 0;
        // Only a pending server changes state; one in another state still gets a new time and a
        // cleared status, but the result is 0.
        if (VnlKivoServerStateIs(s, "pending")) {
            VnlKivoSetServerState(ws, s, "unregistered");
            r = 1;
        }
    }
    OSEndCriticalSection(2, kFile, __LINE__);
    return r;
}

int VerifyManagementServer(KIVOWorkingSet *, const char *name, uint32_t, uint32_t) {
    return name && name[0] ? 1 : 0;
}

void ModifyManagementServer(KIVOWorkingSet *ws, uint32_t index, uint32_t address, uint32_t port, const char *state) {
    if (!usable(ws, index) || !state) return;
    std::string word(state, strnlen(state, 30));
    OSCriticalSection(2, kFile, __LINE__);
    int n = 0;
    // Unlike find, this walk ignores the Url and the host name; the first record with both address
    // and port is changed.
    for (EventNotification *s = head(ws, index); s && n < kListLimit; s = s->Next, ++n) {
        uint32_t a;
        std::memcpy(&a, s->IpAddress, 4);
        if (a != address || s->IpPort != uint16_t(port)) continue;
        VnlKivoSetServerState(ws, s, word.c_str());
        break;
    }
    OSEndCriticalSection(2, kFile, __LINE__);
}
