// The configuration pass of an instance: option defaults, the configuration
// file (the instance's extension file id and recorded port), the probe for
// a running twin and the listening port. The INI files, the access-control
// file, the extension reload and the discovery threads join the pass with
// their own code.
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "webagent/app/acl.h"
#include "webagent/app/config_file.h"
#include "webagent/app/extension.h"
#include "webagent/app/ini.h"
#include "webagent/app/login.h"
#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/working_set.h"
#include "webagent/server/config_pass.h"
#include "webagent/server/instance.h"

// Carries an instance from stored settings to a listening port, and moves it to another port
// later. Records read from the configuration are copied onto a linked list, which the reload
// consumes from the front and the end of the pass empties. Critical section 5 keeps passes and
// port changes apart; section 2 is taken inside it for short stretches on the working set. A port
// change picks the port, sets flags and shuts communications down, and the connection thread then
// calls the pass again to bind. Extension redirects contain the port as text, so a moved port
// means rewriting them.
static const char kFile[] = "server";

namespace {
constexpr uint32_t kDebugConfiguration = 0x1000;
}

// Appends at the tail, so pops return records in file order. A null head or record, or a failed
// allocation, leaves the list as it was.
void PushExtensionForProxy(uint32_t *root, uint32_t *group, KIVOLoaded **head, const KIVORecord *record) {
    static const char fn[] = "PushExtensionForProxy";
    if (!head || !record) return;
    auto *node = static_cast<KIVOLoaded *>(VnlKivoCallocMemory(root, group, 1, sizeof(KIVOLoaded), kFile, __LINE__));
    if (!node) return;
    node->Copy = *record;
    node->Copy.Name[sizeof node->Copy.Name - 1] = '\0';
    // Points into the node itself, so the list does not depend on the caller's record, and the
    // pointer identifies its node in PopExtensionForProxy.
    node->Record = &node->Copy;
    KIVOLoaded **tail = head;
    for (int i = 0; *tail && i < 100000; ++i) tail = &(*tail)->Next;
    *tail = node;
    if (DebugCategory(kDebugConfiguration)) DebugOutput("%s: pushed %s\n", fn, node->Copy.Name);
}

// Peeks first and releases later: a null previous frees nothing, and passing back the record last
// returned frees its node and yields the next. A returned record is therefore valid only until it
// is passed back.
KIVORecord *PopExtensionForProxy(KIVOLoaded **head, KIVORecord *previous) {
    static const char fn[] = "PopExtensionForProxy";
    if (!head) return nullptr;
    if (previous && *head && (*head)->Record == previous) {
        KIVOLoaded *node = *head;
        *head = node->Next;
        VnlKivoFreeMemory(node, kFile, __LINE__);
    }
    if (!*head) return nullptr;
    if (DebugCategory(kDebugConfiguration)) DebugOutput("%s: pop %s\n", fn, (*head)->Record->Name);
    return (*head)->Record;
}

namespace {

constexpr uint32_t kModeNoReload = 0x8;

// The records of the configuration file just read, in file order.
void push_records(KIVOWorkingSet *ws, KIVOLoaded **head) {
    KivoConfiguration *c = ws->Configuration ? static_cast<KivoConfiguration *>(ws->Configuration) : nullptr;
    if (!c || !c->Header) return;
    int n = 0;
    for (KivoConfigurationLink *link = c->Records; link && n < 10000; link = link->Next, ++n)
        PushExtensionForProxy(&ws->PoolRoot, &ws->PoolGroup, head, link->Record);
}

// Reloads the registrations of the recorded instances that answer.
void reload_extensions(KIVOWorkingSet *ws, KIVOLoaded **head) {
    static const char fn[] = "VnlKivoConfigureHTTPServer";
    // Only the low 16 bits are the port number; flags such as KIVO_PORT_KEEP sit above them. An
    // instance away from WBEMPort reloads just the records with its own ConfigurationId.
    bool secondary = (ws->Port & 0xFFFF) != (ws->WBEMPort & 0xFFFF);
    for (KIVORecord *record = PopExtensionForProxy(head, nullptr); record; record = PopExtensionForProxy(head, record)) {
        if (secondary && record->ConfigurationId != ws->ConfigurationId) continue;
        uint32_t port = record->Port & 0xFFFF;
        if (port == 0) continue;
        // Records with another marker, and versions 1.21 and 1.31, are reloaded without a probe.
        // For the rest, a 0 from VnlKivoCheckActive skips the record.
        bool old = record->RecordMarker != KIVO_RECORD_MARKER ||
                   (record->MajorVersion == 1 && (record->MinorVersion == 21 || record->MinorVersion == 31));
        if (!old && VnlKivoCheckActive(ws, port, record->Name) == 0) continue;
        if (DebugCategory(kDebugConfiguration | KIVO_DEBUG_STARTUP)) {
            char id[8];
            VnlKivoBase32Value(record->ConfigurationId, id, 6);
            DebugOutput("%s[%dw]: load EX%s '%s' %08X\n", fn, ws->ListenSocket, id, record->Name,
                        unsigned(record->Port));
        }
        VnlKivoReloadIsapiExtension(ws, record->ConfigurationId, record->Port);
        if (secondary) UpdateIsapiPort(ws, record->Port);
    }
}

void redirect_text(const KIVOWorkingSet *ws, uint32_t port, char *buffer, std::size_t size) {
    // HostNetIp 1, 2, 3, 4 with port 8080 gives /Proxy/1_2_3_4/8080. UpdateIsapiPort matches
    // stored redirects against this text, so a changed format would no longer find them.
    std::snprintf(buffer, size, "/Proxy/%d_%d_%d_%d/%d", ws->HostNetIp[0], ws->HostNetIp[1], ws->HostNetIp[2],
                  ws->HostNetIp[3], int(port & 0xFFFF));
}

int connect_kept(KIVOWorkingSet *ws) {
    OSCriticalSection(2, kFile, __LINE__);
    // Without the mark, SelectPort would step past the current port, for example from 6001 to
    // 6002, instead of trying it first. Port 0 stays unmarked, so selection starts at the
    // beginning of the range.
    if (ws->Port != 0) ws->Port |= KIVO_PORT_KEEP;
    OSEndCriticalSection(2, kFile, __LINE__);
    return ConnectPort(ws);
}

}  // namespace

// Mode bits: 0x1 probes for a twin, 0x2 listens, 0x4 skips the configuration and only listens, 0x8
// omits the reload. The result is also an input: a nonzero value on entry skips both configuring
// and listening.
void VnlKivoConfigureHTTPServer(KIVOWorkingSet *ws, uint32_t mode, int *result) {
    static const char fn[] = "VnlKivoConfigureHTTPServer";
    int r = result ? *result : 0;
    KIVOLoaded *loaded = nullptr;
    OSCriticalSection(5, kFile, __LINE__);
    bool trace = DebugCategory(KIVO_DEBUG_PORT | KIVO_DEBUG_STARTUP) != 0;
    if (r == 0 && !(mode & 0x4)) {
        SetOptionDefaults(ws);
        VnlKivoLoadIniFiles(ws);
        VnlKivoSaveVnlkivdIniFile(ws);
        OSCriticalSection(6, kFile, __LINE__);
        VnlKivoDropLoginRecords(ws);
        OSEndCriticalSection(6, kFile, __LINE__);
        VnlKivoReadACL(ws);
        OSCriticalSection(2, kFile, __LINE__);
        VnlKivoReadConfiguration(ws);
        VnlKivoTakeConfiguration(ws, 0);
        // Copied under section 2, so the reload can walk its own list later without holding that
        // section.
        push_records(ws, &loaded);
        VnlKivoWriteConfiguration(ws);
        OSEndCriticalSection(2, kFile, __LINE__);
        if (mode & 0x1) {
            r = VnlKivoCheckActive(ws, ws->Port & 0xFFFF, ws->StartupBlock->KIVOName);
            // No twin answered and WBEMPort is unbound, so the recorded port is dropped and
            // selection starts over.
            if (r == 0 && ws->Port != ws->WBEMPort && VnlKivoIsPortBound(ws->WBEMPort, ws) == 0) {
                OSCriticalSection(2, kFile, __LINE__);
                ws->Port = 0;
                OSEndCriticalSection(2, kFile, __LINE__);
                if (trace) DebugOutput("ConfigureHTTPServer:Port=0;start from scratch\n");
            }
        }
        if (r == 0 && (mode & 0x2)) {
            r = connect_kept(ws);
            // ReconfigureHttpServer left the old port here; redirects that name it must follow the
            // instance to its new one.
            if (ws->PreviousPort != 0) {
                UpdateIsapiPort(ws, ws->PreviousPort);
                if (trace) DebugOutput("%s[%dw]: UpdateConfiguration to have correct port #'s()\n", fn, ws->ListenSocket);
                OSCriticalSection(2, kFile, __LINE__);
                VnlKivoUpdateConfiguration(ws, 0);
                OSEndCriticalSection(2, kFile, __LINE__);
            }
        }
        if (r == 0 && ws->Port == 0 && trace) DebugOutput("%s[%dw]: port not defined\n", fn, ws->ListenSocket);
        if (r == 0 && !(mode & kModeNoReload) && !(ws->Flags & KIVO_FLAG_RECONNECT_ONLY)) reload_extensions(ws, &loaded);
    } else if (r == 0) {
        r = connect_kept(ws);
    }
    if (ws->ExtensionList) SetUpAgentConfiguration(ws);
    if (r == 0) VnlKivoConfigureActiveDiscovery(ws);
    if (r == 0) {
        OSCriticalSection(2, kFile, __LINE__);
        // A full reconfiguration clears ProxyRegistered, while a mere reconnect keeps it. After a
        // failure both flags stay set, and RECONFIGURING keeps the loop in KIVOConnection going.
        if ((ws->Flags & KIVO_FLAG_RECONFIGURING) && !(ws->Flags & KIVO_FLAG_RECONNECT_ONLY))
            ws->ProxyRegistered = 0;
        ws->Flags &= ~(KIVO_FLAG_RECONFIGURING | KIVO_FLAG_RECONNECT_ONLY);
        OSEndCriticalSection(2, kFile, __LINE__);
        if (trace) DebugOutput("%s[%d]: done %s\n", fn, ws->ListenSocket, ws->StartupBlock->KIVOName);
    }
    // What the reload did not take goes with the pass.
    for (KIVORecord *record = PopExtensionForProxy(&loaded, nullptr); record;)
        record = PopExtensionForProxy(&loaded, record);
    if (result) *result = r;
    OSEndCriticalSection(5, kFile, __LINE__);
}

void UpdateIsapiPort(KIVOWorkingSet *ws, uint32_t oldPort) {
    static const char fn[] = "UpdateIsapiPort";
    if (!ws) return;
    OSCriticalSection(2, kFile, __LINE__);
    char before[60], after[60], port[8];
    redirect_text(ws, oldPort, before, sizeof before);
    redirect_text(ws, ws->Port, after, sizeof after);
    std::snprintf(port, sizeof port, "%u", unsigned(ws->Port & 0xFFFF));
    // Zero matches every extension, whatever its redirect says.
    bool all = oldPort == 0;
    for (KIVOIsapiReference *ref = ws->ExtensionList; ref; ref = ref->Next) {
        if (!all && strcasecmp(ref->Redirect, before) != 0) continue;
        if (DebugCategory(kDebugConfiguration | KIVO_DEBUG_PORT))
            DebugOutput("%s[%dw]: '%s' -> '%s'\n", fn, ws->ListenSocket, ref->Redirect, after);
        std::snprintf(ref->Redirect, sizeof ref->Redirect, "%s", after);
        std::snprintf(ref->HostInetPort, sizeof ref->HostInetPort, "%s", port);
    }
    VnlKivoSaveIsapiExtension(ws);
    OSEndCriticalSection(2, kFile, __LINE__);
}

void ReconfigureHttpServer(KIVOWorkingSet *ws) {
    static const char fn[] = "ReconfigureHttpServer";
    if (!ws) return;
    OSCriticalSection(5, kFile, __LINE__);
    OSCriticalSection(2, kFile, __LINE__);
    // Must be saved before SelectPort overwrites Port, because the next pass finds the old
    // redirects by it.
    ws->PreviousPort = ws->Port & 0xFFFF;
    bool picked = SelectPort(ws) != 0;
    // Makes the next ConnectPort try this very port. With a range of 6000 to 6010, 6000 becomes
    // 6001 here; unmarked, the pass would move on to 6002.
    if (picked) ws->Port |= KIVO_PORT_KEEP;
    VnlKivoUpdateConfiguration(ws, 0);
    bool reconnect = picked || (ws->Flags & KIVO_FLAG_RECONNECT_ONLY);
    if (reconnect) {
        if (DebugCategory(KIVO_DEBUG_PORT | kDebugConfiguration))
            DebugOutput("%s: reconnect %d\n", fn, int(ws->Port & 0xFFFF));
        // Set before the shutdown, since KIVOConnection reads it after a failed accept to choose
        // between another pass and ending.
        ws->Flags |= KIVO_FLAG_RECONFIGURING;
    }
    OSEndCriticalSection(2, kFile, __LINE__);
    // Section 2 is already released, but section 5 is still held, so the pass started by the
    // connection thread waits until this call is finished.
    if (reconnect) ShutdownCommunications(ws);
    OSEndCriticalSection(5, kFile, __LINE__);
}
