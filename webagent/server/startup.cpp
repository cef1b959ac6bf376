// Instance start-up: the working set, its directories, host entry and
// extension file id, the configuration pass and the connection thread; the
// small calls that read or mark a working set.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "webagent/app/config_file.h"
#include "webagent/app/extension.h"
#include "webagent/app/server_calls.h"
#include "webagent/base/debug.h"
#include "webagent/base/directory.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/working_set.h"
#include "webagent/server/client.h"
#include "webagent/server/instance.h"
#include "webagent/server/proxy.h"

// Brings up one HTTP server instance and hands back its working set, which later calls take as
// their handle. Start-up is a single run of steps that pass a result code along: once the working
// set exists, a failing step sets the code, later steps test it, and one shutdown near the end
// takes down what was built. The helpers for directories, file id and built-in extension read the
// instance's own copy of the host's block, so that copy must be made first. The small calls at the
// end read or mark a working set, or check a wanted version against the server's and a table of
// exports.
static const char kFile[] = "server";

namespace {

constexpr uint32_t kMajor = 3, kMinor = 92, kBuild = 0;
constexpr uint32_t kVersion = kMajor * 1000 + kMinor;
// Ids tried for the instance's extension file before start-up gives up.
constexpr int kReserveAttempts = 64;

// A bounded copy that always terminates.
void copy_cut(char *to, std::size_t size, const char *from) {
    // A null source is copied as an empty text. The size must be at least 1, because size - 1
    // would wrap for 0. With size 4, "abcdef" is cut to "abc".
    if (!from) from = "";
    std::size_t n = strnlen(from, size - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// A text field of a host's block, which may fill its field without a NUL.
void copy_field(char *to, std::size_t size, const char *field, std::size_t fieldSize) {
    // The search for the NUL stops at the field's own size, so a field without one is not read
    // past its end. Two limits apply in turn, the field first and then the target less its
    // terminator.
    std::size_t n = strnlen(field, fieldSize);
    if (n > size - 1) n = size - 1;
    std::memcpy(to, field, n);
    to[n] = '\0';
}

// The instance's copy of a host's block: every text ends inside its field.
void terminate_texts(KIVOStartupBlock *b) {
    // The last byte is overwritten whether or not the text reached it, so a text that fills its
    // field loses its final character.
    b->KIVOName[sizeof b->KIVOName - 1] = '\0';
    b->WBEMDirectory[sizeof b->WBEMDirectory - 1] = '\0';
    b->ExtensionBase[sizeof b->ExtensionBase - 1] = '\0';
    b->DebugOptions[sizeof b->DebugOptions - 1] = '\0';
    b->HostNameOverride[sizeof b->HostNameOverride - 1] = '\0';
    b->AddressOverride[sizeof b->AddressOverride - 1] = '\0';
}

// Compares without regard to case. Both arguments must be non-null, since strlen reads them first;
// callers test for null before they come here.
bool same_name(const char *a, const char *b) {
    return std::strlen(a) == std::strlen(b) && stricmp(a, b) == 0;
}

uint32_t debug_on(uint32_t mask) { return DebugCategory(mask); }

// Steps 9: data directory, its subdirectories and the client cache.
void make_directories(KIVOWorkingSet *ws) {
    static const char fn[] = "KIVOStartupHTTPServer";
    KIVOStartupBlock *b = ws->StartupBlock;
    // An empty directory means the platform's default. The host name selects that default only
    // when the override flag is set as well, so a name left in the block without the flag has no
    // effect.
    if (!b->WBEMDirectory[0]) {
        bool named = (b->StartupFlags & KIVO_STARTUP_OVERRIDE) && b->HostNameOverride[0];
        if (named) OSGetDefaultWBEMDirectoryEx(b->HostNameOverride, b->WBEMDirectory, sizeof b->WBEMDirectory);
        else OSGetDefaultWBEMDirectory(b->WBEMDirectory, sizeof b->WBEMDirectory);
    }
    // The paths below add parts that begin with a slash, so a trailing one is removed first:
    // "/opt/agent/" becomes "/opt/agent", and "/ini/" then gives "/opt/agent/ini/".
    VnlKivoRemoveTrailingSlash(b->WBEMDirectory);
    VnlKivoRemoveTrailingSlash(b->ExtensionBase);
    // The root comes first, so it is there before the directories inside it are made.
    static const char *const kSubdirectories[] = {"/", "/ini/", "/cache/", "/homepage/"};
    for (const char *sub : kSubdirectories) {
        char path[300];
        std::snprintf(path, sizeof path, "%s%s", b->WBEMDirectory, sub);
        VnlKivoBuildDirectory(path);
    }
    char cache[300];
    std::snprintf(cache, sizeof cache, "%s/cache", b->WBEMDirectory);
    // The path was put together in a local array, so the working set gets a copy from its own pool
    // that outlives this call.
    VnlKivoCopyString(&ws->ClientCache, cache, &ws->PoolRoot, &ws->PoolGroup, kFile, __LINE__);
    OSFileAffinity(b->WBEMDirectory);
    OSFileAffinity(b->ExtensionBase);
    OSFileAffinity(ws->ClientCache);
    if (debug_on(KIVO_DEBUG_STARTUP))
        DebugOutput("%s: %s %d.%d.%d (%s)\nKIVOName: %s\nWBEMDirectory: %s\nExtensionBase: %s\n"
                    "ClientCache:   %s\nHomePage:      %s/homepage\n",
                    fn, ws->Name, int(ws->MajorVersion), int(ws->MinorVersion), int(ws->BuildVersion),
                    ws->FinalRelease ? "final" : "pre-release", b->KIVOName, b->WBEMDirectory,
                    b->ExtensionBase, ws->ClientCache, b->WBEMDirectory);
}

// Step 11: a fresh id whose EX<id>.CFG nobody holds, reserved by creating
// the file empty. 0, or the error of the last attempt once they are used up.
int reserve_configuration_id(KIVOWorkingSet *ws) {
    static const char fn[] = "KIVOStartupHTTPServer";
    // The error starts as EEXIST and falls back to it when errno is 0, so running out of attempts
    // can never return 0, which the caller would take for a reserved id.
    int error = EEXIST;
    for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
        // Time less a random number gives each attempt a different candidate in practice. The
        // subtraction is unsigned and may wrap, which does no harm because the id is only a label.
        uint32_t id = uint32_t(OSGetTime()) - uint32_t(std::rand());
        char digits[8], path[300];
        VnlKivoBase32Value(id, digits, 6);
        std::snprintf(path, sizeof path, "%s/EX%s.CFG", ws->StartupBlock->WBEMDirectory, digits);
        // O_CREAT with O_EXCL makes the test for an existing file and its creation one step. Two
        // instances that draw the same id cannot both succeed, as they could if the file were
        // looked up first and created afterwards.
        int fd = VnlKivoOpenSharedFileWithWait(path, KIVO_O_RDWR | KIVO_O_CREAT | KIVO_O_TRUNC | KIVO_O_EXCL,
                                               KIVO_LOCK_WRITE, 0664, 0);
        if (fd != -1) {
            // Only the file's existence holds the id, so the descriptor can go at once. The id is
            // stored in the working set on this path alone; after a failure it keeps its former
            // value.
            close(fd);
            ws->ConfigurationId = id;
            return 0;
        }
        error = errno ? errno : EEXIST;
    }
    DebugOutput("%s: no extension file could be reserved in %s, error %d\n", fn,
                ws->StartupBlock->WBEMDirectory, error);
    return error;
}

// Step 12: the per-address arrays of discovery.
void allocate_address_arrays(KIVOWorkingSet *ws) {
    // AddressCount must be set before this call, since it sizes every array here. With no address
    // one element is still requested, so the request is never for zero elements. With 3 addresses
    // AnswerMaps takes 3 * 32 = 96 bytes, 32 for each address.
    uint32_t n = ws->AddressCount;
    uint32_t *root = &ws->PoolRoot, *group = &ws->PoolGroup;
    auto words = [&](int line) {
        return static_cast<uint32_t *>(VnlKivoCallocMemory(root, group, n ? n : 1, 4, kFile, line));
    };
    ws->BroadcastSockets = reinterpret_cast<int *>(words(__LINE__));
    ws->DiscoveryInterval = words(__LINE__);
    ws->DiscoveryGroup = words(__LINE__);
    ws->DeviceTables = reinterpret_cast<KivoDeviceEntry **>(words(__LINE__));
    ws->ManagementServers = reinterpret_cast<void **>(words(__LINE__));
    ws->MasterSlot = words(__LINE__);
    ws->AnswerMaps = static_cast<uint8_t *>(VnlKivoCallocMemory(root, group, n ? n : 1, 32, kFile, __LINE__));
    for (uint32_t i = 0; i < n; ++i) {
        ws->DeviceTables[i] = static_cast<KivoDeviceEntry *>(
            VnlKivoCallocMemory(root, group, 256, sizeof(KivoDeviceEntry), kFile, __LINE__));
        // The memory comes zeroed, and 0 is a valid descriptor, so each slot is marked -1 until a
        // socket is opened for it.
        ws->BroadcastSockets[i] = -1;
    }
}

// The built-in extension's texts and properties, shared by every instance.
char kEnglish[] = "ENG";
char kServerText[] = "VarnelHTTPServer";
char kShutdown[] = "Shutdown", kUpload[] = "Upload", kDebug[] = "Debug", kPurge[] = "Purge";
KIVOMessage ProxyDescription[2] = {{sizeof(KIVOMessage), kEnglish, kServerText}, {0, nullptr, nullptr}};
// A row with size 0 closes this list and the descriptions above. The counts given in the reference
// include that row: 5 for four named properties, 2 for one text.
KIVOPropertyList PropertyList[5] = {
    {sizeof(KIVOPropertyList), kShutdown, 0, nullptr, 2, 4},
    {sizeof(KIVOPropertyList), kUpload, 0, nullptr, 2, 4},
    {sizeof(KIVOPropertyList), kDebug, 0, nullptr, 2, 4},
    {sizeof(KIVOPropertyList), kPurge, 0, nullptr, 2, 4},
    {0, nullptr, 0, nullptr, 0, 0},
};

// Fills the caller's record with pointers to the static tables above, so the record may live on
// the stack while the texts and properties stay valid. The startup block's copy must exist,
// because UrlBase is taken from it.
void build_builtin_reference(KIVOWorkingSet *ws, KIVOIsapiReference *ref) {
    std::memset(ref, 0, sizeof *ref);
    ref->Size = sizeof(KIVOIsapiReference);
    copy_cut(ref->Name, sizeof ref->Name, "/");
    copy_cut(ref->UrlBase, sizeof ref->UrlBase, ws->StartupBlock->ExtensionBase);
    ref->DescriptionCount = 2;
    ref->Description = ProxyDescription;
    ref->PropertiesCount = 5;
    ref->Properties = PropertyList;
    ref->GetExtensionVersion = VnlKivoGenericProxyServerVersion;
    ref->HttpExtensionProc = VnlKivoGenericProxyServer;
    ref->TerminateExtension = VnlKivoGenericProxyServerTermination;
}

}  // namespace

// ---- start-up ---------------------------------------------------------------

namespace {
// Both tables have static storage, so the addresses handed over below remain valid for the life of
// the process.
const KivoOsCallbacks kOsCallbacks = {VnlKivoOpenDebugFile};
const KivoServerCalls kServerCalls = {VnlKivoCheckActive, KivoForwardLookup, SetObjectWorkingSet,
                                     VnlKivoGenericProxyServer};
}  // namespace

// Connects the lower layers to functions of the server through tables of pointers. Start-up does
// this before it prepares the environment or opens sockets, and repeating it for each instance
// just installs the same tables again.
void VnlKivoInstallServerCallbacks(void) {
    OSSetCallbacks(&kOsCallbacks);
    VnlKivoSetServerCalls(&kServerCalls);
}

// The variable r carries the outcome from step to step. Before the working set exists a failure
// returns directly; afterwards it falls through to step 16, so the teardown is in one place.
// Returned here are 3 for an unusable block, 1 when memory fails, 9 when no host entry is found
// and EAGAIN when the thread does not start, besides codes passed on from the calls.
extern "C" int KIVOStartupHTTPServer(KIVOStartupBlock *block, KIVOWorkingSet **workingSet) {
    static const char fn[] = "KIVOStartupHTTPServer";
    // Cleared before any check, so the early returns leave the host with null and not with an old
    // pointer.
    if (workingSet) *workingSet = nullptr;
    // 1. The block.
    if (!block || block->Size != KIVO_STARTUP_BLOCK_SIZE || block->KIVOName[0] == '\0') return 3;

    // 2. The instance counts; the first sets the process up.
    VnlKivoInstallServerCallbacks();
    // The count rises for each accepted block, but the environment is prepared only by the call
    // that takes it to 1. From here on, every return before the working set exists must lower the
    // count again.
    if (IncreaseInstanceCount() == 1) {
        OSInitializeEnvironment(block, kFile, __LINE__);
        if (debug_on(KIVO_DEBUG_STARTUP)) DebugOutput("%s: debugfile '%s'\n", fn, HttpDebugFileName);
    }

    // 3. Sockets. A failure before the working set exists gives the count
    // back here: no shutdown will ever run for it.
    int r = OSInitializeSocket();
    if (r != 0) {
        DecreaseInstanceCount();
        return r;
    }

    // 4. The working set in a group of its own.
    uint32_t root = 0, group = KIVO_FREE_GROUP;
    auto *ws = static_cast<KIVOWorkingSet *>(
        VnlKivoCallocMemory(&root, &group, 1, sizeof(KIVOWorkingSet), kFile, __LINE__));
    if (!ws) {
        DecreaseInstanceCount();
        return 1;
    }
    ws->Size = KIVO_WORKING_SET_SIZE;
    copy_cut(ws->Name, sizeof ws->Name, "VarnelHTTPServer");
    copy_cut(ws->Realm, sizeof ws->Realm, "VarnelKIVDRealm");
    ws->MajorVersion = kMajor;
    ws->MinorVersion = kMinor;
    ws->BuildVersion = kBuild;
    ws->FinalRelease = 1;
    ws->PoolRoot = root;
    ws->PoolGroup = group;
    VnlKivoNamePool(root, group, ws->Name, kFile, __LINE__);
    ws->WBEMPort = 2301;
    ws->SecondaryFirstPort = 49400;
    ws->SecondaryLastPort = 49500;
    ws->AlternateFirstPort = 49501;
    ws->AlternateLastPort = 49600;
    ws->StackSize = 0x10000;
    ws->LoginKey = 1;
    ws->StartTime = uint32_t(OSGetTime());
    ws->ServerId = ws->StartTime + uint32_t(std::rand());
    // Stays 1 until step 15 has registered the built-in extension and sets it to 0.
    ws->ProxyRegistered = 1;
    // No descriptor is open yet: a failed start-up's shutdown must not take
    // descriptor 0 for one of its own.
    ws->ListenSocket = -1;
    ws->MonitorSocket = -1;
    ws->ConfigurationFile = -1;

    bool override = (block->StartupFlags & KIVO_STARTUP_OVERRIDE) != 0;
    // The terminated copy of the block is made only in step 8, and the host's fields may lack a
    // NUL, so the two overrides needed before then are copied into bounded locals.
    char hostOverride[sizeof block->HostNameOverride];
    char addressOverride[sizeof block->AddressOverride];
    copy_field(hostOverride, sizeof hostOverride, block->HostNameOverride, sizeof block->HostNameOverride);
    copy_field(addressOverride, sizeof addressOverride, block->AddressOverride, sizeof block->AddressOverride);

    // 5. System name and device id.
    if (override && hostOverride[0]) copy_cut(ws->SystemName, sizeof ws->SystemName, hostOverride);
    else OSGetSystemName(ws->SystemName, sizeof ws->SystemName);
    copy_cut(ws->DeviceId, sizeof ws->DeviceId, ws->SystemName);

    // 6. Own address and host name.
    in_addr_t own = override ? OSGetLocalNodeIpAddress(addressOverride) : htonl(INADDR_LOOPBACK);
    // The address is copied in network byte order. Without the override flag it is the loopback,
    // stored as the bytes 127, 0, 0, 1 on any machine.
    std::memcpy(ws->HostNetIp, &own, 4);
    if (override && hostOverride[0]) copy_cut(ws->HostName, sizeof ws->HostName, hostOverride);
    else OSGetHostName(ws->HostName, sizeof ws->HostName);

    // 7. Host entry, else the loopback's. The resolver's answer is its own
    // static record, so it is copied at once (step 12 uses the copy).
    struct hostent *entry = nullptr;
    if (ws->HostName[0]) {
        entry = OSGetHostByName(ws->HostName);
        if (!entry) OSGetLastSocketError("OSGetHostByName");
    }
    if (!entry) {
        // The flag stays set even when the loopback lookup below succeeds. That success only turns
        // the error 9 back into 0, so start-up goes on with the loopback's entry.
        ws->Flags |= KIVO_FLAG_NO_HOST_ENTRY;
        r = 9;
        struct in_addr loopback;
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        entry = OSGetHostByAddr(&loopback, sizeof loopback, AF_INET);
        if (entry) r = 0;
        else OSGetLastSocketError("OSGetHostByAddr");
    }
    // Kept in a local until step 12, where it is stored just before the arrays it sizes are
    // allocated. It stays 0 when neither lookup gave an entry.
    uint32_t addresses = 0;
    if (entry)
        addresses = uint32_t(CopyHostEntity(&ws->PoolRoot, &ws->PoolGroup, entry, &ws->HostEntity,
                                            &ws->HostEntitySize, &ws->HostAliasCount, &ws->HostAddressSlots));

    // 8. The instance's copy of the block.
    if (r == 0) {
        ws->StartupBlock = static_cast<KIVOStartupBlock *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, KIVO_STARTUP_BLOCK_SIZE, kFile, __LINE__));
        if (!ws->StartupBlock) r = 1;
        else {
            // The whole block is copied first and the texts are terminated in the copy, which
            // leaves the host's block unchanged.
            std::memcpy(ws->StartupBlock, block, KIVO_STARTUP_BLOCK_SIZE);
            terminate_texts(ws->StartupBlock);
        }
    }

    // Holds an id that was reserved without the shared file at hand; 0 means there is nothing to
    // undo after the pass.
    uint32_t unrecorded = 0;
    if (r == 0) {
        // 9. Directories.
        make_directories(ws);
        // 10. The shared configuration file.
        VnlKivoReadConfiguration(ws);
        VnlKivoTakeConfiguration(ws, 1);
        // 11. An extension file id of its own.
        // A known instance keeps its record, port included, for the pass.
        if (ws->ConfigurationId == 0) {
            // Without the file this start cannot tell whether a record
            // already names its id: the pass below may take that one.
            bool held = ws->ConfigurationFile != -1;
            r = reserve_configuration_id(ws);
            if (r == 0 && !held) unrecorded = ws->ConfigurationId;
            VnlKivoWriteConfiguration(ws);
        } else {
            CloseConfiguration(ws);
        }
    }

    if (r == 0) {
        // 12. Addresses and the discovery arrays.
        ws->AddressCount = addresses;
        ws->MonitorSocket = -1;
        if (!VnlKivoIsLittleEndian()) {
            if (debug_on(KIVO_DEBUG_STARTUP)) DebugOutput("I am Big Endian !\n");
            for (char **a = ws->HostEntity->h_addr_list; *a; ++a) {
                uint32_t v;
                std::memcpy(&v, *a, 4);
                v = ntohl(v);
                std::memcpy(*a, &v, 4);
            }
        }
        allocate_address_arrays(ws);
    }

    // 13. Configuration pass: full configuration, twin probe, connect.
    VnlKivoConfigureHTTPServer(ws, 0x1 | 0x2 | 0x8, &r);
    // When the pass has settled on another id, the empty file reserved above belongs to nobody and
    // is removed. If 500 was reserved and the pass took 420, the file of 500 goes; if the id is
    // still 500, the file stays.
    if (unrecorded && ws->ConfigurationId != unrecorded) {
        char path[300];
        unlink(VnlKivoExtensionFileName(ws, unrecorded, path, sizeof path));
    }

    // 14. The connection thread.
    if (r == 0 && ws->ListenSocket != -1) {
        // The events are made before the thread, which receives the working set and may use them
        // as soon as it runs.
        ws->StartedEvent = OSCreateSemaphoreEvent(&ws->PoolRoot, &ws->PoolGroup, kFile, __LINE__);
        ws->ShutdownEvent = OSCreateSemaphoreEvent(&ws->PoolRoot, &ws->PoolGroup, kFile, __LINE__);
        ws->ConnectionEndedEvent = OSCreateSemaphoreEvent(&ws->PoolRoot, &ws->PoolGroup, kFile, __LINE__);
        ws->ConnectionThread = OSStartThread("KIVOConnection", KIVOConnection, 0x10000, ws);
        if (ws->ConnectionThread) {
            OSWaitForSemaphoreEvent(ws->StartedEvent, kFile, __LINE__);
        } else {
            // No thread will ever signal either event.
            OSCloseSemaphoreEvent(&ws->ConnectionEndedEvent, kFile, __LINE__);
            r = EAGAIN;
        }
        // The started event serves only this handshake, so it is closed whether or not the thread
        // came up.
        OSCloseSemaphoreEvent(&ws->StartedEvent, kFile, __LINE__);
        if (r == 0 && debug_on(KIVO_DEBUG_STARTUP)) DebugOutput("%s[%dw]: started\n", fn, ws->ListenSocket);
    }

    // 15. The built-in extension and the archive of the home page.
    if (r == 0) {
        KIVOIsapiReference ref;
        build_builtin_reference(ws, &ref);
        ExamineHomePage(ws);
        KIVORegisterArchive(ws, "/", "homepage.zip");
        // The connection thread may already be running. Registering the extension and clearing
        // ProxyRegistered under one lock means that code holding section 2 sees both changes or
        // neither.
        OSCriticalSection(2, kFile, __LINE__);
        VnlKivoRegisterIsapiReference(ws, &ref, nullptr);
        ws->ProxyRegistered = 0;
        OSEndCriticalSection(2, kFile, __LINE__);
    }

    // 16. A failed start-up is taken down like a running instance.
    if (r != 0) {
        KIVOShutdownHTTPServer(ws);
        // The pointer is dropped after the shutdown, so step 17 is skipped and the host receives
        // null with the error.
        ws = nullptr;
    }
    // 17. Old debug files go.
    if (ws) DeleteOldDebugFiles(ws);
    // 18.
    if (workingSet) *workingSet = ws;
    return r;
}

// ---- small calls --------------------------------------------------------------

extern "C" char *KIVOGetSystemName(KIVOWorkingSet *workingSet) {
    // The result points into the working set, so it must not be freed or used after the working
    // set is gone.
    return workingSet ? workingSet->SystemName : nullptr;
}

extern "C" void KIVOSetIsapiStackSize(KIVOWorkingSet *workingSet, uint32_t size) {
    // Sizes up to 0x10000, the value set at start-up, are ignored without a report. 0x20000 is
    // accepted, and a later 0x18000 would replace it, since the test is against the fixed floor
    // and not the current size.
    if (!workingSet || size <= 0x10000) return;
    OSCriticalSection(2, kFile, __LINE__);
    workingSet->StackSize = size;
    OSEndCriticalSection(2, kFile, __LINE__);
}

// The name is compared with the working set's Name, the server's own name,
// not with the instance's KIVOName.
extern "C" int KIVOUninstall(KIVOWorkingSet *workingSet, const char *name, uint32_t options) {
    if (!workingSet) return 12;
    if (!name || same_name(name, workingSet->Name)) {
        OSCriticalSection(2, kFile, __LINE__);
        workingSet->Flags |= KIVO_FLAG_UNINSTALL;
        if (options & 0x1) workingSet->Flags |= KIVO_FLAG_UNINSTALL_DATA;
        OSEndCriticalSection(2, kFile, __LINE__);
        return 0;
    }
    if (workingSet->StartupBlock && (workingSet->StartupBlock->StartupFlags & KIVO_STARTUP_SECONDARY)) {
        // The data flag is set before the removal call, so it is already in the working set when
        // that call runs.
        if (options & 0x1) {
            OSCriticalSection(2, kFile, __LINE__);
            workingSet->Flags |= KIVO_FLAG_UNINSTALL_DATA;
            OSEndCriticalSection(2, kFile, __LINE__);
        }
        VnlKivoRemoveConfiguration(workingSet, name);
    }
    return 0;
}

namespace {

struct VersionRow {
    uint32_t Major, Minor;
    const char *Name;
};

// The null name in the last row ends the search loop, so new rows go before it.
constexpr VersionRow kVersions[] = {
    {1, 2, "KIVOVerifyVersion"},       {1, 1, "KIVOBlockUnload"},         {1, 1, "KIVOAllowUnload"},
    {1, 1, "KIVOStartupHTTPServer"},   {1, 3, "KIVORegisterArchive"},     {1, 3, "KIVOUninstall"},
    {1, 1, "KIVORegisterIsapiExtension"}, {1, 1, "KIVOShutdownHTTPServer"}, {1, 1, "KIVOWaitForShutdown"},
    {1, 1, "KIVOSignalShutdown"},      {1, 1, "KIVOSetIsapiStackSize"},   {1, 2, "KIVOStatusUpdate"},
    {1, 3, "KIVOExportHtmlTags"},      {1, 1, "KIVOClientGetUrl"},        {1, 2, "KIVOClientPostUrl"},
    {1, 2, "KIVOClientPostUrlEx"},     {1, 2, "KIVOGetSystemName"},       {1, 1, "KIVOClientState"},
    {1, 1, "KIVOClientStatus"},        {1, 1, "KIVOClientError"},         {1, 1, "KIVOClientHeader"},
    {1, 1, "KIVOClientCacheFileName"}, {1, 1, "KIVOClientContentLength"}, {1, 1, "KIVOClientCacheLength"},
    {1, 1, "KIVOClientCacheBuffer"},   {1, 1, "KIVOClientGetUserObject"}, {1, 2, "KIVOClientWhichHeader"},
    {1, 2, "KIVOClientUpdateHeader"},  {1, 2, "KIVOClientSendBytes"},     {1, 2, "KIVOClientDisableProxy"},
    {1, 2, "KIVOClientDisableCookie"}, {1, 2, "OSSplitPath"},             {1, 2, "OSMakePath"},
    {1, 2, "OSFindFirstFile"},         {1, 2, "OSFindNextFile"},          {1, 2, "OSFindClose"},
    {0, 0, nullptr},
};
// Counts 36 exports and the closing row; adding or dropping an export means changing this number
// too.
static_assert(sizeof kVersions / sizeof kVersions[0] == 37);

}  // namespace

// Both version arguments are read as the wanted version and written only when the answer is 1 or
// 2. The result is 0 when the request is met, 1 when the server is older than wanted, 2 when the
// export needs a newer server and 3 for an unknown export. A null version pointer counts as 0, and
// a null export name skips the table.
extern "C" int KIVOVerifyVersion(uint32_t *major, uint32_t *minor, const char *exportName) {
    static const char fn[] = "KIVOVerifyVersion";
    uint32_t wantMajor = major ? *major : 0, wantMinor = minor ? *minor : 0;
    uint32_t wanted = wantMajor * 1000 + wantMinor;
    // Wanting 3.93 gives 3093, above 3092, so the caller gets 1 with 3 and 92 written back.
    // Wanting 2.100 gives 2100 and passes.
    if (wanted > kVersion) {
        if (debug_on(KIVO_DEBUG_INFORMATION))
            DebugOutput("%s: is %d.%d need %d.%d\n", fn, int(kMajor), int(kMinor), int(wantMajor), int(wantMinor));
        if (major) *major = kMajor;
        if (minor) *minor = kMinor;
        return 1;
    }
    if (!exportName) return 0;
    for (const VersionRow *row = kVersions; row->Name; ++row) {
        if (!same_name(row->Name, exportName)) continue;
        // The row is measured against the server's version, not the caller's wanted one. A 1.3 row
        // gives 1003, below 3092, and is accepted.
        if (row->Major * 1000 + row->Minor > kVersion) {
            if (major) *major = row->Major;
            if (minor) *minor = row->Minor;
            return 2;
        }
        return 0;
    }
    return 3;
}


