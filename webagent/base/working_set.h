// A server instance: its working set and the lists it keeps, with the small
// calls that read or mark it. The working set's address is the handle the
// host holds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>

#include "vnl/kivo.h"
#include "webagent/base/http_request.h"

struct KIVOIsapiReference;

constexpr uint32_t KIVO_STARTUP_BLOCK_SIZE = 1579;
constexpr uint32_t KIVO_WORKING_SET_SIZE = 916;

// Flags bits.
constexpr uint32_t KIVO_FLAG_LISTENING = 0x1;
constexpr uint32_t KIVO_FLAG_REGISTER_PROXY = 0x2;
constexpr uint32_t KIVO_FLAG_SHUTTING_DOWN = 0x40;
constexpr uint32_t KIVO_FLAG_REQUEST_LOGGING = 0x100;
constexpr uint32_t KIVO_FLAG_SHUT_DOWN = 0x1000;
constexpr uint32_t KIVO_FLAG_NO_HOST_ENTRY = 0x10000;
constexpr uint32_t KIVO_FLAG_RECONNECT_ONLY = 0x20000;
constexpr uint32_t KIVO_FLAG_RECONFIGURING = 0x100000;
constexpr uint32_t KIVO_FLAG_UNINSTALL = 0x400000;
constexpr uint32_t KIVO_FLAG_NO_OWN_RECORD = 0x800000;
constexpr uint32_t KIVO_FLAG_UNINSTALL_DATA = 0x1000000;
constexpr uint32_t KIVO_FLAG_RECONFIGURE = 0x4000000;
constexpr uint32_t KIVO_FLAG_RELEASE_MEMORY = 0x8000000;

// Port word markers.
constexpr uint32_t KIVO_PORT_KEEP = 0x80000000;
constexpr uint32_t KIVO_PORT_RESELECT = 0x20000000;

// Connections are refused while the instance's root holds this many pools.
constexpr uint32_t KIVO_POOL_LIMIT = 70;

// A node of the working set's IgnoredFiles list; the path follows it in
// the same block.
struct KivoIgnoredFile {
    KivoIgnoredFile *Next;
    uint32_t Length;
    char *Path;
    uint32_t Time;
};

// One device slot of a segment's discovery table.
struct __attribute__((packed)) KivoDeviceEntry {
    uint8_t Datagram[212];
    uint32_t Broadcast;
    uint32_t Check;
    int8_t Threshold;
    uint8_t State;
};
static_assert(sizeof(KivoDeviceEntry) == 222);
static_assert(offsetof(KivoDeviceEntry, Threshold) == 220);

// One running request thread, newest first on ActiveRequests.
struct KivoActiveNode {
    KivoActiveNode *Next;
    HTTPRequestPacket *Request;
    const char *File;      // source of the last stage the request passed
    uint32_t Line;
    uint32_t Time;
};
static_assert(sizeof(KivoActiveNode) == 20);

// One per peer address (a second one while the first is busy), kept for
// the instance's life in order of first connection.
struct KivoConnectionRecord {
    KivoConnectionRecord *Next;
    uint32_t Address;          // network order
    uint32_t Port;             // as received
    uint32_t FirstConnection;
    uint32_t LastConnection;
    HTTPRequestPacket *Request;
    uint32_t Flags;
    char *Url;
};
static_assert(sizeof(KivoConnectionRecord) == 32);

struct KivoHeldRequest {
    KivoHeldRequest *Next;
    char *Url;
};

struct KivoArchive {
    KivoArchive *Next;
    char *Name;
    char *ArchiveFile;
};

struct KIVOWorkingSet {
    uint32_t Size;                          // 916
    uint32_t ActiveAnswer;
    void *Configuration;
    char Name[32];                          // "VarnelHTTPServer"
    uint32_t MajorVersion, MinorVersion, BuildVersion;
    uint32_t FinalRelease;
    KIVOStartupBlock *StartupBlock;
    KIVOIsapiReference *ExtensionList;
    uint32_t PoolRoot, PoolGroup;
    uint32_t LastUser;
    uint32_t ConfigurationId;
    uint32_t ServerId;
    int ConfigurationFile;                  // -1 closed
    uint32_t Flags;
    uint32_t ChangeTime[2];
    uint32_t StartTime;
    char Realm[32];
    char DeviceId[64];
    char SystemName[64];
    char HostName[260];
    uint8_t HostNetIp[4];                   // network order
    struct hostent *HostEntity;
    uint32_t HostEntitySize, HostAliasCount, HostAddressSlots;
    uint32_t WBEMPort;
    uint32_t SecondaryFirstPort, SecondaryLastPort;
    uint32_t AlternateFirstPort, AlternateLastPort;
    uint32_t PreviousPort;
    uint32_t Port;                          // low 16 bits, markers above
    int ListenSocket;                       // -1 none
    uint32_t Error;
    uint32_t AddressCount;
    int *BroadcastSockets;
    int MonitorSocket;
    uint32_t *DiscoveryInterval;
    uint32_t ProxyRegistered;
    uint32_t StackSize;
    unsigned long ConnectionThread;
    uint32_t StartedEvent, ShutdownEvent, ConnectionEndedEvent;
    unsigned long SchedulerThread, BroadcasterThread, NotifierThread;
    uint32_t NotifierInterval, NotifierCountdown, NotifierSegment;
    unsigned long MonitorThread, SearchThread;
    uint32_t RequestThreads, ClientThreads;
    KivoActiveNode *ActiveRequests;
    char *ClientCache;
    char *RequestLogDirectory;
    uint32_t *MasterSlot;
    uint32_t *DiscoveryGroup;
    uint8_t *NotifyBuffer;
    uint8_t *AnswerMaps;
    KivoDeviceEntry **DeviceTables;
    void **ManagementServers;
    uint32_t RecordWords[2];                // never set; copied into the configuration record
    void *Accounts;
    KivoConnectionRecord *ConnectionStatistics;
    void *FileSearch;
    void *Logins;
    uint32_t LoginKey;
    char *IniTexts[2];
    void *AgentConfiguration;
    uint32_t RequestFreeHold;
    char *ClientProxy;
    char *ClientText;
    char *LoginUrls;
    char *UserOptions;
    void *PageTags;
    void *OpenPageFiles;
    void *IgnoredFiles;
    KivoArchive *Archives;
    KivoHeldRequest *HeldRequests;
    char *DefaultLanguage;
    void *ClientQueue;                      // transactions awaiting their call-back
    uint8_t Spare[128];                     // keeps the record at its size
};
static_assert(sizeof(KIVOWorkingSet) == KIVO_WORKING_SET_SIZE);
static_assert(offsetof(KIVOWorkingSet, Name) == 12);
static_assert(offsetof(KIVOWorkingSet, HostNetIp) == 528);
static_assert(offsetof(KIVOWorkingSet, Port) == 572);

extern "C" {
int KIVORegisterArchive(KIVOWorkingSet *workingSet, const char *name, const char *archiveFile);
}

int VnlKivoRemoveTrailingSlash(char *text);
int VnlKivoIsLittleEndian(void);
int CopyHostEntity(uint32_t *poolRoot, uint32_t *poolGroup, const struct hostent *entry,
                   struct hostent **copy, uint32_t *size, uint32_t *aliasSlots, uint32_t *addressSlots);

// The instance's bind address: the block's override with start-up flag
// 0x40, else any address.
in_addr_t VnlKivoBindAddress(const KIVOWorkingSet *workingSet);
// Port tests: a trial bind (0 free) and a trial connect (1 something answers).
int VnlKivoIsPortBound(unsigned int port, KIVOWorkingSet *workingSet);
int AreWeListening(unsigned int port, KIVOWorkingSet *workingSet);

// The active list and the request's end.
void AddRequestToActive(HTTPRequestPacket *request);
// The caller holds critical section 2.
void RemoveRequestFromActive(HTTPRequestPacket *request);
void VnlKivoUpdateRequestState(HTTPRequestPacket *request, const char *file, int line);
// The caller holds critical section 2: stamps the request's node and takes
// it off the active list; the pool group that still holds the request, for
// a release (VnlKivoClearPool) once nothing else can reach the packet.
uint32_t DetachHttpRequest(HTTPRequestPacket *request);
// The caller holds critical section 2: the detach and the release in one.
void FreeHttpRequest(HTTPRequestPacket *request);
// Requests that wait for bytes from their client: `step` 1 when a request
// starts such a wait, -1 when it ends; the count of the instance.
void VnlKivoRequestReading(HTTPRequestPacket *request, int step);
uint32_t VnlKivoRequestsReading(const KIVOWorkingSet *workingSet);
// Takes a socket out of its variable (leaving -1) so one owner closes it.
int VnlKivoTakeSocket(int *socket);

// Option defaults and the process-wide option values.
void SetOptionDefaults(KIVOWorkingSet *workingSet);
extern "C" {
extern int VnlKivoUserExpirationDays;
extern int VnlKivoUserExpirationMinutes;
extern int VnlKivoReleaseFreeMemoryMinutes;
}

// Cache names: base-32 digits without I, O and U.
char *VnlKivoBase32Value(uint32_t value, char *buffer, int digits);
char *VnlKivoCreateCacheName(char *buffer);
