// Discovery: the UDP sockets, the monitor, the broadcaster with its passes
// and the notifier.
#include "webagent/server/discovery.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "webagent/app/config_file.h"
#include "webagent/app/management.h"
#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/server/client.h"
#include "webagent/server/instance.h"

// Finds devices on the local segments by UDP broadcast and reports them to management servers over
// HTTP. The monitor thread files received datagrams in a table per segment, indexed by the last
// address octet. The broadcaster thread runs a pass per segment about once a minute, which ages
// the table, settles whether this host is the master, sends its own datagram and starts a notifier
// thread. The notifier posts the table to the servers if the host is master. All of them meet in
// the working set, where critical section 2 guards changes to entries, sockets and thread ids; a
// pass sends nothing until the monitor's socket is open.
static const char kFile[] = "server";

namespace {

constexpr uint32_t KIVO_FLAG_DISCOVERY_OFF = 0x4;
constexpr uint32_t KIVO_FLAG_MASTER_OFF = 0x400;
constexpr uint32_t KIVO_FLAG_FULL_DISCOVERY = 0x800;
constexpr uint32_t KIVO_FLAG_AUTO_DISABLE = 0x4000;
// The same value as the automatic disable flag above, but a bit of another word: this one is
// tested through DebugCategory, that one in the working set's Flags.
constexpr uint32_t KIVO_DEBUG_DISCOVERY = 0x4000;
constexpr uint32_t KIVO_DEBUG_TRACE = 0x2000000;
// Bounds each walk along a server list, so that even a list linked in a circle comes to an end.
constexpr int kServerListLimit = 100000;

bool trace(uint32_t mask = KIVO_DEBUG_DISCOVERY) { return DebugCategory(mask) != 0; }

// Holds when the low 16 bits of both ports agree and discovery is not switched off. It is asked
// again on each turn of the monitor and each tick, so a changed flag takes effect while the
// threads run.
bool primary(const KIVOWorkingSet *ws) {
    return (ws->Port & 0xFFFF) == (ws->WBEMPort & 0xFFFF) && !(ws->Flags & KIVO_FLAG_DISCOVERY_OFF);
}

// Host address i in network order, 0 when there is none.
uint32_t host_address(const KIVOWorkingSet *ws, uint32_t i) {
    if (!ws->HostEntity || !ws->HostEntity->h_addr_list || i >= ws->AddressCount) return 0;
    const char *a = ws->HostEntity->h_addr_list[i];
    if (!a) return 0;
    uint32_t v;
    // Copied bytewise because the list holds plain char pointers; the bytes keep their network
    // order.
    std::memcpy(&v, a, 4);
    return v;
}

const uint8_t *octets(const uint32_t &address) { return reinterpret_cast<const uint8_t *>(&address); }

// Compares the first three octets, so a segment here is a block of 256 addresses whatever the
// netmask; this is also why a table has one slot per last octet.
bool same_segment(uint32_t a, uint32_t b) { return std::memcmp(&a, &b, 3) == 0; }

// A view into the entry itself, not a copy: what is written through it stays in the table.
KivoDiscoveryDatagram *datagram(KivoDeviceEntry *e) { return reinterpret_cast<KivoDiscoveryDatagram *>(e->Datagram); }

// In minutes; users multiply by 60, so the default of 15 becomes 900 seconds.
uint32_t discovery_interval(const KIVOWorkingSet *ws, uint32_t i) {
    return ws->DiscoveryInterval ? ws->DiscoveryInterval[i] : 15;
}

// Group 0 stands for no group, and the monitor then accepts servers from every group.
uint32_t discovery_group(const KIVOWorkingSet *ws, uint32_t i) { return ws->DiscoveryGroup ? ws->DiscoveryGroup[i] : 0; }

// A 64-character field as a terminated text.
struct Text64 {
    char text[65];
    // The fields of a datagram may fill all 64 characters without a NUL, so they must pass through
    // here before they are printed with %s.
    explicit Text64(const char *field) {
        std::memcpy(text, field, 64);
        text[64] = '\0';
    }
};

void *allocate(KIVOWorkingSet *ws, uint32_t count, uint32_t size, int line) {
    return VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, count, size, kFile, line);
}

}  // namespace

// The caller's buffer must hold the longest result: 15 characters of address, a colon, up to 10
// digits and the NUL make 27.
char *CreateUrlTarget(char *text, uint32_t address, uint32_t port) {
    const uint8_t *a = octets(address);
    std::sprintf(text, "%d.%d.%d.%d:%u", a[0], a[1], a[2], a[3], unsigned(port));
    return text;
}

// The format must take exactly one 32-bit value, and the caller's buffer must have room for the
// result, as no size is passed.
char *FormatString(char *text, const char *format, uint32_t value) {
    std::sprintf(text, format, value);
    return text;
}

// ---- sockets ----------------------------------------------------------------

int ConnectUdpPort(KIVOWorkingSet *ws, int *variable, int index, uint32_t options) {
    // An open socket in the variable makes the call a no-op, so it can be repeated on each pass.
    // Callers here take the socket from the variable and do not look at the result.
    static const char fn[] = "ConnectUdpPort";
    // Covers the test as well as the store, so two threads cannot both open a socket for one
    // variable.
    OSCriticalSection(2, kFile, __LINE__);
    if (*variable != -1) {
        OSEndCriticalSection(2, kFile, __LINE__);
        return 0;
    }
    int s = OSSocket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        int r = OSGetLastSocketError("OSSocket");
        OSEndCriticalSection(2, kFile, __LINE__);
        // If no error code is left, EBADF keeps the failure from being returned as 0.
        return r ? r : EBADF;
    }
    int r = 0;
    struct sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(uint16_t(ws->WBEMPort));
    // A negative index binds to all addresses, as the monitor does; otherwise the socket gets the
    // address of one segment.
    local.sin_addr.s_addr = index >= 0 ? host_address(ws, uint32_t(index)) : htonl(INADDR_ANY);
    int one = 1;
    // Must come before the bind: the monitor and the broadcast sockets use the same port, and
    // reuse lets them be bound beside each other.
    if ((options & KIVO_UDP_REUSE) && OSSetSocketOptions(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        r = OSGetLastSocketError("OSSetSocketOptions");
    // Without this option the system refuses to send to the broadcast address.
    if ((options & KIVO_UDP_BROADCAST) && OSSetSocketOptions(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
        r = OSGetLastSocketError("OSSetSocketOptions");
    if (OSBind(s, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
        OSGetLastSocketError("OSBind");
        DebugOutput("%s[%dw]: Bind Unsuccessful :%d\n", fn, s, int(ws->Port & 0xFFFF));
    } else if (trace()) {
        const uint8_t *a = octets(local.sin_addr.s_addr);
        if (index >= 0) DebugOutput("%s[%dw]: %d.%d.%d.%d:%d\n", fn, s, a[0], a[1], a[2], a[3], int(ws->WBEMPort));
        else DebugOutput("%s[%dw]: INADDR_ANY:%d\n", fn, s, int(ws->WBEMPort));
    }
    *variable = s;
    OSEndCriticalSection(2, kFile, __LINE__);
    return r;
}

// ---- the monitor ------------------------------------------------------------

void VnlKivoUpdateDiscoveryRecord(KIVOWorkingSet *ws, uint32_t from, const uint8_t *data, int length) {
    // The file is an array of fixed-size records keyed by address: a known sender's record is
    // overwritten in place, a new one is appended.
    if (!ws->StartupBlock || length <= 0) return;
    char path[300];
    std::snprintf(path, sizeof path, "%s/discover.dat", ws->StartupBlock->WBEMDirectory);
    int fd = VnlKivoOpenSharedFileWithWait(path, KIVO_O_RDWR | KIVO_O_CREAT, KIVO_LOCK_WRITE, 0664, 3);
    if (fd == -1) {
        if (trace()) DebugOutput("%s: '%s' not opened, datagram dropped\n", "KIVOActiveDiscoveryMonitor", path);
        return;
    }
    KivoDiscoveryRecord record;
    std::memset(&record, 0, sizeof record);
    // The end of the file is the place for a new record unless the search below finds the address.
    off_t position = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    KivoDiscoveryRecord read_back;
    for (off_t at = 0;; at += off_t(sizeof read_back)) {
        if (read(fd, &read_back, sizeof read_back) != ssize_t(sizeof read_back)) break;
        if (std::memcmp(read_back.Address, &from, 4) == 0) {
            // Starting from the old record keeps its bytes beyond the end of a shorter datagram.
            record = read_back;
            position = at;
            break;
        }
    }
    std::memcpy(record.Address, &from, 4);
    std::memcpy(record.Entry.Datagram, data, std::size_t(length < 212 ? length : 212));
    record.Entry.Broadcast = uint32_t(OSGetTime());
    record.Entry.State = KIVO_DEVICE_ONLINE;
    if (lseek(fd, position, SEEK_SET) == position) {
        ssize_t n = write(fd, &record, sizeof record);
        (void)n;
    }
    close(fd);
}

// Files one received datagram under its sender: in the segment's table if the sender is on a local
// segment, otherwise at most in the file. A full datagram can also bring in a management server.
void VnlKivoEnterDiscoveryDatagram(KIVOWorkingSet *ws, uint32_t from, const uint8_t *data, int length) {
    static const char fn[] = "KIVOActiveDiscoveryMonitor";
    if (!ws || length <= 0) return;
    // Bytes beyond those received read as zeros.
    uint8_t buffer[256];
    std::memset(buffer, 0, sizeof buffer);
    std::memcpy(buffer, data, std::size_t(length < 256 ? length : 256));
    const auto *d = reinterpret_cast<const KivoDiscoveryDatagram *>(buffer);
    const uint8_t *a = octets(from);
    int w = ws->MonitorSocket;
    // Only the kind bits are compared, as the same word also carries the group and the answer and
    // master bits.
    bool full = (d->Type & KIVO_DISCOVERY_KIND_MASK) == KIVO_DISCOVERY_FULL;
    if (trace()) {
        Text64 id(d->Id), name(d->Name), server(d->ServerName);
        uint32_t serverAddress;
        std::memcpy(&serverAddress, d->ServerAddress, 4);
        const uint8_t *sa = octets(serverAddress);
        if (full && length <= 212 && serverAddress && d->ServerPort)
            DebugOutput("%s[%dw]: %3d.%3d.%3d.%3d type %08X %s '%s' server %3d.%3d.%3d.%3d:%u '%s'\n", fn, w, a[0],
                        a[1], a[2], a[3], unsigned(d->Type), id.text, name.text, sa[0], sa[1], sa[2], sa[3],
                        unsigned(d->ServerPort & 0xFFFF), server.text);
        else
            DebugOutput("%s[%dw]: %3d.%3d.%3d.%3d type %08X %s '%s'\n", fn, w, a[0], a[1], a[2], a[3],
                        unsigned(d->Type), id.text, name.text);
    }
    int segment = -1;
    // The first address whose segment matches and has a table wins. A datagram of 222 bytes or
    // more is never looked up and is handled like one from outside.
    if (length < 222 && ws->DeviceTables) {
        for (uint32_t i = 0; i < ws->AddressCount; ++i)
            if (same_segment(host_address(ws, i), from) && ws->DeviceTables[i]) {
                segment = int(i);
                break;
            }
    }
    char where[32];
    std::snprintf(where, sizeof where, "%d.%d.%d.%d\n", a[0], a[1], a[2], a[3]);
    if (segment < 0) {
        if (trace()) DebugOutput("%s[%dw]: not in segment %s", fn, w, where);
        // Senders outside the local segments have no slot, so they are kept only in the file, and
        // only with this flag.
        if (ws->Flags & KIVO_FLAG_FULL_DISCOVERY) VnlKivoUpdateDiscoveryRecord(ws, from, data, length);
        return;
    }
    uint32_t i = uint32_t(segment);
    OSCriticalSection(2, kFile, __LINE__);
    KivoDeviceEntry *e = &ws->DeviceTables[i][a[3]];
    // At most the datagram area: the entry's own words stay as they are.
    std::memcpy(e->Datagram, buffer, std::size_t(length < 212 ? length : 212));
    // A fresh time and the online state restart the ageing done by age_segment.
    e->Broadcast = uint32_t(OSGetTime());
    e->State = KIVO_DEVICE_ONLINE;
    // A full datagram that is not an answer marks all 256 bits of the segment's 32 bytes; a later
    // short pass finds its own bit there and turns into an answer. Answers set no bits, otherwise
    // hosts would keep answering each other.
    if (full && !(d->Type & KIVO_DISCOVERY_ANSWER) && ws->AnswerMaps) std::memset(ws->AnswerMaps + 32 * i, 0xFF, 32);
    OSEndCriticalSection(2, kFile, __LINE__);
    if (full && VnlKivoInterpretType(d->Type) != 3) {
        uint32_t group = discovery_group(ws, i);
        uint32_t serverAddress;
        std::memcpy(&serverAddress, d->ServerAddress, 4);
        // The group travels in bits 8 to 15 of the type, so group 5 appears as 0x0500.
        if (group != 0 && ((d->Type >> 8) & 0xFF) != group) {
            // another discovery group: its server is not ours
        } else if (d->ServerName[0] && serverAddress && d->ServerPort) {
            Text64 server(d->ServerName);
            VnlKivoAddManagementServer(ws, i, server.text, serverAddress, d->ServerPort & 0xFFFF, 0);
        }
    }
    if (trace()) DebugOutput("%s[%dw]: in segment %s", fn, w, where);
}

// Thread body: opens the shared receiving socket, files datagrams until shutdown, then closes the
// socket and clears the thread id last.
void KIVOActiveDiscoveryMonitor(void *argument) {
    static const char fn[] = "KIVOActiveDiscoveryMonitor";
    auto *ws = static_cast<KIVOWorkingSet *>(argument);
    ConnectUdpPort(ws, &ws->MonitorSocket, -1, KIVO_UDP_REUSE);
    int s = ws->MonitorSocket;
    if (s == -1) {
        DebugOutput("%s: UDP error\n", fn);
    } else {
        // The loop looks at its conditions at least once a second.
        struct timeval second = {1, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    }
    // The socket is read anew on each turn, so another thread can end the loop by setting the
    // variable to -1.
    while (primary(ws) && !(ws->Flags & KIVO_FLAG_SHUTTING_DOWN) &&
           (s = __atomic_load_n(&ws->MonitorSocket, __ATOMIC_SEQ_CST)) != -1) {
        uint8_t buffer[256];
        std::memset(buffer, 0, sizeof buffer);
        struct sockaddr_in from;
        socklen_t fromLength = sizeof from;
        std::memset(&from, 0, sizeof from);
        int n = OSReceiveFrom(s, buffer, sizeof buffer, 0, reinterpret_cast<struct sockaddr *>(&from), &fromLength);
        // The one-second timeout, an error and an empty datagram all lead back to the loop's
        // conditions.
        if (n <= 0) {
            // Saved at once, since the calls that follow may change errno.
            int error = errno;
            if (trace(KIVO_DEBUG_TRACE)) DebugOutput("%s[%d]: bytesReceived %d error %d\n", fn, s, n, error);
            OSSleep(0);
            continue;
        }
        VnlKivoEnterDiscoveryDatagram(ws, from.sin_addr.s_addr, buffer, n);
    }
    OSCriticalSection(2, kFile, __LINE__);
    // Taken out under the section so that it is closed once; -1 means there was nothing left to
    // close.
    int own = VnlKivoTakeSocket(&ws->MonitorSocket);
    OSEndCriticalSection(2, kFile, __LINE__);
    if (own != -1) OSCloseSocket(own);
    if (trace(KIVO_DEBUG_SHUTDOWN | KIVO_DEBUG_DISCOVERY)) DebugOutput("%s[%dw]: shutdown\n", fn, own);
    OSCriticalSection(2, kFile, __LINE__);
    // Zero tells others that the thread is done; the broadcaster's starting wait also ends on it.
    ws->MonitorThread = 0;
    OSEndCriticalSection(2, kFile, __LINE__);
    OSEndThread("KIVOActiveDiscoveryMonitor");
}

// ---- the pass ---------------------------------------------------------------

namespace {

// The ageing step of a pass, under critical section 2; the candidate slot or -1.
int age_segment(KIVOWorkingSet *ws, uint32_t i, uint32_t &smallest, uint32_t &kind) {
    // Walks the used slots once to update their states, lower smallest, pick the candidate for
    // master and perhaps raise kind to a full datagram. Both references carry their values back to
    // the pass.
    static const char fn[] = "VnlKivoBroadcastAndNotifyServer";
    KivoDeviceEntry *table = ws->DeviceTables[i];
    uint32_t now = uint32_t(OSGetTime());
    // An entry without an interval ages by the segment's own.
    uint32_t own = discovery_interval(ws, i) * 60;
    // The divisor below must not be 0, so a missing interval becomes 900 seconds.
    if (own == 0) own = 900;
    // smallest can only fall during the walk. When the remembered master is no longer online it
    // restarts at 0, so that the remaining entries set it anew.
    if (ws->MasterSlot[i] & KIVO_DISCOVERY_MASTER) {
        KivoDeviceEntry *m = &table[ws->MasterSlot[i] & 0xFF];
        if (datagram(m)->Type == 0 || m->State != KIVO_DEVICE_ONLINE) smallest = 0;
    }
    int candidate = -1;
    bool verified = false;
    for (int slot = 0; slot < 256; ++slot) {
        KivoDeviceEntry *e = &table[slot];
        KivoDiscoveryDatagram *d = datagram(e);
        if (d->Type == 0) continue;
        // Both 0 and 0xFFFFFFFF are kept out of the minimum. As a divisor, 0 is replaced by the
        // segment's own interval, while 0xFFFFFFFF makes the missed count practically 0.
        uint32_t interval = d->Interval;
        if (interval != 0 && interval != 0xFFFFFFFF && interval != smallest && (smallest == 0 || smallest > interval))
            smallest = interval;
        uint32_t divisor = interval ? interval : own;
        int64_t threshold = e->Threshold;
        if (e->Broadcast) {
            // With interval 900 and threshold 5, a device silent for 4500 seconds has missed 5 and
            // goes offline; at 9900 seconds it has missed 11, more than twice 5, and is removed.
            int64_t missed = int64_t((now - e->Broadcast) / divisor);
            if (missed >= threshold) {
                e->State = KIVO_DEVICE_OFFLINE;
                Text64 id(d->Id), name(d->Name), server(d->ServerName);
                DebugOutput("Offline Device : count %d type %08X DevID:%s DevName:'%s' host: '%s'\n", int(missed),
                            unsigned(d->Type), id.text, name.text, server.text);
            }
            if (missed > 2 * threshold) {
                Text64 id(d->Id), name(d->Name), server(d->ServerName);
                DebugOutput("Zero Out Device : count %d type %08X DevID:%s DevName:'%s' host: '%s'\n", int(missed),
                            unsigned(d->Type), id.text, name.text, server.text);
                std::memset(e, 0, sizeof *e);
                // The clearing also wiped the threshold. Left at 0, it would put the slot's next
                // device offline at once, since 0 missed is already enough.
                e->Threshold = 5;
                continue;
            }
        } else if (e->Check) {
            // An entry never heard from is measured from the previous pass, as Check is renewed at
            // the end of each round.
            int64_t missed = int64_t((now - e->Check) / divisor);
            if (missed >= threshold) e->State = KIVO_DEVICE_OFFLINE;
        } else {
            e->State = 0;
        }
        // smallest already includes this slot's interval, so the lowest eligible slot stays
        // candidate unless a later one has interval 0. Hosts that see the same table thus settle
        // on the same master.
        if (e->State == KIVO_DEVICE_ONLINE && (d->Type & KIVO_DISCOVERY_MAY_MASTER) &&
            !(d->Type & KIVO_DISCOVERY_NEVER_MASTER) && (candidate < 0 || interval < smallest))
            candidate = slot;
        // With an empty Id its second byte serves as a counter across passes. Going to 1 and 2 it
        // asks for a full datagram, at 3 and 4 it only takes the verify branch, and after that the
        // entry is left alone.
        if (e->State == KIVO_DEVICE_ONLINE && d->Id[0] == '\0' && int8_t(d->Id[1]) <= 3) {
            d->Id[1] = char(int8_t(d->Id[1]) + 1);
            if (int8_t(d->Id[1]) < 3) {
                kind = KIVO_DISCOVERY_FULL;
            } else if (!verified) {
                verified = true;
                char where[20];
                uint32_t a = host_address(ws, i);
                std::snprintf(where, sizeof where, "%d.%d.%d.%d", octets(a)[0], octets(a)[1], octets(a)[2], slot);
                if (trace()) DebugOutput("%s[%dw]: verify %d %s\n", fn, ws->MonitorSocket, slot, where);
            }
        }
        e->Check = now;
    }
    return candidate;
}

// Servers in these two states are named in datagrams and posted to; one set to "disabled" drops
// out of both.
bool listed_state(const EventNotification *s) {
    return VnlKivoServerStateIs(s, "pending") || VnlKivoServerStateIs(s, "approved");
}

// Sends one datagram per pending or approved server of the segment, or a single one without a
// server. A short datagram carries no names and goes out once.
void send_datagrams(KIVOWorkingSet *ws, uint32_t i, uint32_t kind) {
    static const char fn[] = "VnlKivoBroadcastAndNotifyServer";
    // Opens the socket on first use and again after a failed send has closed it. Being bound to
    // address i, it sends from that segment's address.
    ConnectUdpPort(ws, &ws->BroadcastSockets[i], int(i), KIVO_UDP_REUSE | KIVO_UDP_BROADCAST);
    int s = ws->BroadcastSockets[i];
    if (s == -1) return;
    uint32_t own = host_address(ws, i);
    const uint8_t *a = octets(own);
    KivoDiscoveryDatagram d;
    std::memset(&d, 0, sizeof d);
    d.Type = kind | ((discovery_group(ws, i) & 0xFF) << 8);
    d.Update = ws->StartTime;
    d.Interval = discovery_interval(ws, i) * 60;
    uint32_t size = KIVO_DISCOVERY_FULL_SIZE;
    EventNotification *server = nullptr;
    if ((kind & 0xFF) == KIVO_DISCOVERY_SHORT) {
        size = KIVO_DISCOVERY_SHORT_SIZE;
    } else {
        // The structure was zeroed, so a shorter text is padded with NULs; one that fills the
        // field has none.
        std::memcpy(d.Id, ws->DeviceId, strnlen(ws->DeviceId, sizeof d.Id));
        std::memcpy(d.Name, ws->SystemName, strnlen(ws->SystemName, sizeof d.Name));
        auto *first = ws->ManagementServers ? static_cast<EventNotification *>(ws->ManagementServers[i]) : nullptr;
        if (first && (first->Flags & KIVO_SERVER_LISTED)) server = first;
    }
    bool shared = false;
    // When an earlier address lies in the same segment, that one keeps the table entry, just as
    // the monitor files under the first match.
    for (uint32_t j = 0; j < i; ++j) shared = shared || same_segment(host_address(ws, j), own);
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(ws->WBEMPort));
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    bool first = true;
    for (int n = 0; n < kServerListLimit; ++n) {
        // The first turn always sends, the later ones only for a listed server: a disabled server
        // followed by an approved one gives two datagrams, the first without a server.
        bool due = first;
        bool named = false;
        if (server && listed_state(server)) {
            std::memset(d.ServerName, 0, sizeof d.ServerName);
            std::memcpy(d.ServerName, server->HostName, sizeof d.ServerName);
            std::memcpy(d.ServerAddress, server->IpAddress, 4);
            d.ServerPort = server->IpPort;
            due = named = true;
        }
        first = false;
        if (due) {
            int r = OSSendTo(s, &d, size, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
            if (r < 0) {
                OSGetLastSocketError("OSSendTo");
                OSCriticalSection(2, kFile, __LINE__);
                // The failed socket is taken out and closed, so the next sending pass starts with
                // a new one.
                int gone = VnlKivoTakeSocket(&ws->BroadcastSockets[i]);
                OSEndCriticalSection(2, kFile, __LINE__);
                OSCloseSocket(gone);
                return;
            }
            if (r == 0) {
                OSGetLastSocketError("OSSendTo");
                return;
            }
            // The host enters itself in its own slot. age_segment needs that entry, online and
            // with the may-master bit, before it can pick this host as candidate.
            if (ws->DeviceTables && ws->DeviceTables[i] && !shared) {
                OSCriticalSection(2, kFile, __LINE__);
                KivoDeviceEntry *e = &ws->DeviceTables[i][a[3]];
                std::memcpy(e->Datagram, &d, size);
                e->Broadcast = uint32_t(OSGetTime());
                e->State = KIVO_DEVICE_ONLINE;
                OSEndCriticalSection(2, kFile, __LINE__);
            }
            if (trace()) {
                const char *what = size == KIVO_DISCOVERY_SHORT_SIZE ? "short" : "full";
                if (named) {
                    Text64 name(d.ServerName);
                    const uint8_t *sa = d.ServerAddress;
                    DebugOutput("%s[%dw]: %3d.%3d.%3d.%3d %3d/%3d type %08X server %3d.%3d.%3d.%3d:%u '%s' %s\n", fn,
                                s, a[0], a[1], a[2], a[3], int(i), int(size), unsigned(d.Type), sa[0], sa[1], sa[2],
                                sa[3], unsigned(d.ServerPort), name.text, what);
                } else {
                    DebugOutput("%s[%dw]: %3d.%3d.%3d.%3d %3d/%3d type %08X %s\n", fn, s, a[0], a[1], a[2], a[3],
                                int(i), int(size), unsigned(d.Type), what);
                }
            }
        }
        if (!server || !server->Next) break;
        server = server->Next;
    }
}

}  // namespace

// One pass for segment i. Ageing comes first because it settles the kind to send and the master
// slot that the notifier reads. A null countdown means sending on every pass.
void VnlKivoBroadcastAndNotifyServer(KIVOWorkingSet *ws, uint32_t *ticks, uint32_t *notifyCountdown,
                                     uint32_t *sendCountdown, uint32_t *smallestInterval, uint32_t kind,
                                     uint32_t i, const char *, uint32_t, uint32_t, int wait) {
    static const char fn[] = "VnlKivoBroadcastAndNotifyServer";
    if (!ws || !ws->DeviceTables || !ws->MasterSlot || i >= ws->AddressCount) return;
    if (!ws->NotifyBuffer) {
        OSCriticalSection(2, kFile, __LINE__);
        // Tested again inside the section, as another thread may have allocated the buffer in
        // between.
        if (!ws->NotifyBuffer) ws->NotifyBuffer = static_cast<uint8_t *>(allocate(ws, 1, KIVO_NOTIFY_BUFFER_SIZE, __LINE__));
        OSEndCriticalSection(2, kFile, __LINE__);
    }
    uint32_t ownSmallest = 0;
    uint32_t &smallest = smallestInterval ? *smallestInterval : ownSmallest;
    uint32_t own = host_address(ws, i);
    uint32_t slot = octets(own)[3];

    // Ageing, answers and the master bits.
    if (ws->DeviceTables[i]) {
        OSCriticalSection(2, kFile, __LINE__);
        int candidate = age_segment(ws, i, smallest, kind);
        uint8_t *map = ws->AnswerMaps ? ws->AnswerMaps + 32 * i : nullptr;
        // A set bit turns a short pass into a full answer and is cleared so that it counts once.
        // Slot 20 is byte 2, bit 4.
        if (kind == KIVO_DISCOVERY_SHORT && map && (map[slot / 8] & (1u << (slot % 8)))) {
            kind = KIVO_DISCOVERY_ANSWER | KIVO_DISCOVERY_FULL;
            map[slot / 8] &= uint8_t(~(1u << (slot % 8)));
            // Moves the next pass by slot: for slot 20 the counter stands at 20, so the next
            // multiple of 60 comes 40 ticks later. Hosts that answer the same datagram thereby
            // drift apart.
            if (ticks) *ticks = slot % 60;
            if (trace()) {
                const uint8_t *a = octets(own);
                DebugOutput("%s[%dw]: %3d.%3d.%3d.%3d interval %d %s\n", fn, ws->MonitorSocket, a[0], a[1], a[2],
                            a[3], int(smallest), "answer");
            }
        }
        if (ws->Flags & KIVO_FLAG_MASTER_OFF) {
            kind |= KIVO_DISCOVERY_NEVER_MASTER;
            ws->MasterSlot[i] = 0;
        } else {
            kind |= KIVO_DISCOVERY_MAY_MASTER;
            // Only the host in the candidate slot claims the master bit; elsewhere the 0 keeps the
            // notifier from posting, so a segment is reported by one host.
            if (candidate == int(slot)) {
                kind |= KIVO_DISCOVERY_MASTER;
                ws->MasterSlot[i] = slot | KIVO_DISCOVERY_MASTER;
            } else {
                ws->MasterSlot[i] = 0;
            }
        }
        OSEndCriticalSection(2, kFile, __LINE__);
    }

    // Sending.
    if (ws->MonitorSocket != -1 && (!sendCountdown || *sendCountdown == 0)) {
        if (sendCountdown) *sendCountdown = discovery_interval(ws, i);
        if (ws->BroadcastSockets) send_datagrams(ws, i, kind);
    }

    // The notifier.
    OSCriticalSection(2, kFile, __LINE__);
    // One notifier runs at a time, because its parameters and the body buffer are shared in the
    // working set. If one is still busy, this pass starts none.
    bool start = ws->NotifierThread == 0 && !(ws->Flags & KIVO_FLAG_SHUTTING_DOWN);
    if (start) {
        ws->NotifierThread = 1;  // claimed until the thread id is known
        ws->NotifierInterval = smallest;
        ws->NotifierCountdown = uint32_t(reinterpret_cast<uintptr_t>(notifyCountdown));
        ws->NotifierSegment = i;
    }
    OSEndCriticalSection(2, kFile, __LINE__);
    if (start) {
        unsigned long id = OSStartThread("KIVONotifier", KIVONotifier, int(ws->StackSize), ws);
        OSCriticalSection(2, kFile, __LINE__);
        // A failed start gives the claim back. A quick notifier may have finished and stored 0
        // already, so the id is stored only over the claim; otherwise a finished thread would look
        // busy for good.
        if (id == 0) ws->NotifierThread = 0;
        else if (ws->NotifierThread == 1) ws->NotifierThread = id;
        OSEndCriticalSection(2, kFile, __LINE__);
    }
    if (wait) {
        bool said = false;
        // Waits at most 500 times 10 ms, about 5 seconds.
        for (int step = 0; step < 500 && __atomic_load_n(&ws->NotifierThread, __ATOMIC_SEQ_CST) != 0; ++step) {
            if (!said) DebugOutput("%s: Wait for Notification completion - Adapter %d \n", fn, int(i));
            said = true;
            OSSleep(10);
        }
    }
    // 0xFFFFFFFF is never lowered, so such an interval sends once and not again.
    if (sendCountdown && *sendCountdown != 0 && *sendCountdown != 0xFFFFFFFF) --*sendCountdown;
}

// ---- the broadcaster --------------------------------------------------------

bool KIVOBroadcasterTick(KIVOWorkingSet *ws, KivoBroadcasterState *st) {
    // One tick, about a second: each segment whose counter is at a multiple of 60 gets a pass.
    if (!primary(ws)) return false;
    uint32_t n = ws->AddressCount ? ws->AddressCount : 1;
    uint32_t **arrays[] = {&st->Ticks, &st->Kind, &st->SendCountdown, &st->NotifyCountdown, &st->SmallestInterval};
    // Allocated on the first tick and kept in the state; a failed one is tried again on the next
    // call.
    for (uint32_t **a : arrays)
        if (!*a) *a = static_cast<uint32_t *>(allocate(ws, n, 4, __LINE__));
    for (uint32_t **a : arrays)
        if (!*a) return false;
    // Set only after the arrays exist; the broadcaster thread gives up when its first tick does
    // not get this far.
    st->Active = true;
    for (uint32_t i = 0; i < ws->AddressCount; ++i) {
        if (st->Ticks[i] % 60 == 0) {
            // Kind 0 means no pass has been made yet, so the first one announces the host in full
            // and later ones are short.
            uint32_t kind = st->Kind[i] ? st->Kind[i] : KIVO_DISCOVERY_FULL;
            VnlKivoBroadcastAndNotifyServer(ws, &st->Ticks[i], &st->NotifyCountdown[i], &st->SendCountdown[i],
                                            &st->SmallestInterval[i], kind, i, "KIVOBroadcaster", 0, 0, 0);
            st->Kind[i] = KIVO_DISCOVERY_SHORT;
        }
        // Counted after the pass, which may itself have moved the counter to spread the hosts.
        ++st->Ticks[i];
    }
    return true;
}

// Thread body: ticks about once a second until shutdown. The first tick follows the wait for the
// monitor without a further second.
void KIVOBroadcaster(void *argument) {
    static const char fn[] = "KIVOBroadcaster";
    auto *ws = static_cast<KIVOWorkingSet *>(argument);
    KivoBroadcasterState state{};
    // The monitor starts first; its socket is what the first passes send
    // beside, so a moment is given to it.
    for (int i = 0; i < 100 && ws->MonitorThread != 0 && ws->MonitorSocket == -1 &&
                    !(ws->Flags & KIVO_FLAG_SHUTTING_DOWN); ++i)
        OSSleep(10);
    for (uint32_t t = 0;; ++t) {
        if (t != 0) {
            // A second in steps of 10 ms, so a shutdown is noticed quickly.
            for (int i = 0; i < 100 && !(ws->Flags & KIVO_FLAG_SHUTTING_DOWN); ++i) OSSleep(10);
        }
        if (ws->Flags & KIVO_FLAG_SHUTTING_DOWN) break;
        KIVOBroadcasterTick(ws, &state);
        // Active stays set once a tick has succeeded, so discovery switched off later only leaves
        // the loop idle.
        if (!state.Active) break;
    }
    if (trace(KIVO_DEBUG_SHUTDOWN | KIVO_DEBUG_DISCOVERY)) DebugOutput("%s: shutdown\n", fn);
    OSCriticalSection(2, kFile, __LINE__);
    ws->BroadcasterThread = 0;
    OSEndCriticalSection(2, kFile, __LINE__);
    OSEndThread("KIVOBroadcaster");
}

// ---- the notifier -----------------------------------------------------------

int SendDiscoveryProgress(HTTPClientPacket *client) {
    // Callback of the notifier's post, called with the client's progress: it switches off proxy
    // and cookies in their states and finally hands the HTTP status to the server entry. It
    // returns 1 in each case.
    if (!client) return 1;
    uint32_t state = KIVOClientState(client);
    if (state == KIVO_CLIENT_OPENED) {
        KIVOClientDisableProxy(client);
    } else if (state == KIVO_CLIENT_CONNECTED) {
        KIVOClientDisableCookie(client);
    } else if (state == KIVO_CLIENT_RESPONSE_DONE) {
        // The user object is the server pointer that KIVONotifier passed to the post; the stored
        // status is what it loads afterwards.
        auto *server = reinterpret_cast<EventNotification *>(uintptr_t(KIVOClientGetUserObject(client)));
        if (server) __atomic_store_n(&server->Status, KIVOClientStatus(client), __ATOMIC_SEQ_CST);
    }
    return 1;
}

// Writes the used slots as form fields joined by '&' and returns the length without the NUL. Field
// 3 is the host's first three octets with the slot as the fourth; the master mark, name and
// minutes appear only where they apply.
std::size_t VnlKivoBuildNotifyBody(KIVOWorkingSet *ws, uint32_t i, uint32_t smallest, char *buffer, std::size_t size) {
    // Even an empty table needs CR, LF and the NUL.
    if (!buffer || size < 3) return 0;
    std::size_t at = 0;
    buffer[0] = '\0';
    KivoDeviceEntry *table = ws->DeviceTables ? ws->DeviceTables[i] : nullptr;
    uint32_t own = host_address(ws, i);
    const uint8_t *a = octets(own);
    bool first = true;
    for (int slot = 0; table && slot < 256; ++slot) {
        KivoDeviceEntry *e = &table[slot];
        KivoDiscoveryDatagram *d = datagram(e);
        if (d->Type == 0) continue;
        Text64 id(d->Id), name(d->Name);
        char master[8] = "", named[72] = "", minutes[24] = "";
        if (d->Type & KIVO_DISCOVERY_MASTER) std::strcpy(master, "&4=1");
        if (name.text[0]) std::snprintf(named, sizeof named, "&5=%s", name.text);
        // The interval goes out once, with the first entry: 900 seconds give "&6=15".
        if (first && smallest / 60 != 0) std::snprintf(minutes, sizeof minutes, "&6=%d", int(smallest / 60));
        // Room is kept for the closing CR LF.
        int n = std::snprintf(buffer + at, size - at - 2, "%s0=%s&1=%08X&2=%d&3=%d.%d.%d.%d%s%s%s", first ? "" : "&",
                              id.text, unsigned(d->Update), int(int8_t(e->State)), a[0], a[1], a[2], slot, master,
                              named, minutes);
        // An entry that does not fit whole is cut off again and ends the list, so the body never
        // holds half an entry.
        if (n < 0 || std::size_t(n) >= size - at - 2) {
            buffer[at] = '\0';
            break;
        }
        at += std::size_t(n);
        first = false;
    }
    std::memcpy(buffer + at, "\r\n", 3);
    return at + 2;
}

// Thread body: posts the segment's table to its servers if this host is master, then advances the
// countdown. The parameters are copied first, and the thread id is cleared last because the next
// pass may then overwrite them.
void KIVONotifier(void *argument) {
    static const char fn[] = "KIVONotifier";
    auto *ws = static_cast<KIVOWorkingSet *>(argument);
    uint32_t i = ws->NotifierSegment;
    uint32_t smallest = ws->NotifierInterval;
    auto *countdown = reinterpret_cast<uint32_t *>(uintptr_t(ws->NotifierCountdown));
    int64_t since = OSClockMilliseconds();
    if (i < ws->AddressCount && ws->MasterSlot && ws->MasterSlot[i] != 0 && ws->ManagementServers) {
        auto *server = static_cast<EventNotification *>(ws->ManagementServers[i]);
        for (int n = 0; server && n < kServerListLimit && !(ws->Flags & KIVO_FLAG_SHUTTING_DOWN);
             server = server->Next, ++n) {
            if (OSClockMilliseconds() - since > 10000) {
                DebugOutput("KIVONotifier: Sleep a while in Notifier\n");
                OSSleep(0);
                since = OSClockMilliseconds();
            }
            // A countdown above 0 means the report is not due yet; the loop then only walks the
            // list.
            if (!(server->Flags & KIVO_SERVER_LISTED) || (countdown && *countdown != 0) || !ws->NotifyBuffer) continue;
            char *body = reinterpret_cast<char *>(ws->NotifyBuffer);
            // Built anew for each server, so later ones get the table as it is by then.
            std::size_t length = VnlKivoBuildNotifyBody(ws, i, smallest, body, KIVO_NOTIFY_BUFFER_SIZE);
            char target[400], hostPort[32];
            uint32_t address;
            std::memcpy(&address, server->IpAddress, 4);
            std::snprintf(target, sizeof target, "http://%s%s", CreateUrlTarget(hostPort, address, server->IpPort),
                          server->Url ? server->Url : "/ActiveDiscovery");
            if (listed_state(server)) {
                // Cleared before the post, so a 0 afterwards means that no response came.
                server->Status = 0;
                KIVOClientPostUrlEx(ws, target, "application/x-www-form-urlencoded", nullptr, body, uint32_t(length),
                                    SendDiscoveryProgress, uint32_t(reinterpret_cast<uintptr_t>(server)));
                uint32_t status = __atomic_load_n(&server->Status, __ATOMIC_SEQ_CST);
                // Only a pending server is disabled for silence, and only with the flag; an
                // approved one stays and is tried again.
                if (status == 0 && VnlKivoServerStateIs(server, "pending") && (ws->Flags & KIVO_FLAG_AUTO_DISABLE)) {
                    DebugOutput("Server Disabled \n");
                    OSCriticalSection(2, kFile, __LINE__);
                    VnlKivoSetServerState(ws, server, "disabled");
                    OSEndCriticalSection(2, kFile, __LINE__);
                } else if (status != 0) {
                    // Any HTTP status counts as a sign of life, whatever its value.
                    server->Time = uint32_t(OSGetTime());
                }
                if (trace()) {
                    DebugOutput("%s[%dw]: %s %u ", fn, ws->MonitorSocket, target, unsigned(server->Time));
                    DebugOutput("%s", body);
                }
            } else if (trace()) {
                DebugOutput("%s[%dw]: %s not approved %s\n", fn, ws->MonitorSocket, target,
                            server->Registration ? server->Registration : "");
            }
        }
    }
    if (countdown) {
        // Runs on hosts that are not master too. From 0 with smallest 900 it goes to 15 and then
        // 14, so the next report is due 15 notifier runs later. Below 60 seconds it stays 0 and
        // each run reports.
        if (*countdown == 0) *countdown = smallest / 60;
        if (*countdown != 0 && *countdown != 0xFFFFFFFF) --*countdown;
    }
    OSCriticalSection(2, kFile, __LINE__);
    ws->NotifierThread = 0;
    OSEndCriticalSection(2, kFile, __LINE__);
    OSEndThread("KIVONotifier");
}
