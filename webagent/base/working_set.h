// A server instance: its working set, the lists it keeps, the process-wide
// counters, and the calls of start-up, listening, request threads and
// shutdown. The working set's address is the handle the host holds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netdb.h>

#include "vnl/kivo.h"
#include "webagent/server/http_request.h"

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

// Process-wide words.
extern uint32_t HTTPServerInstanceCount;
extern uint32_t HTTPBlockUnloadCount;
extern uint32_t HTTPServerShutdown;
extern char HttpDebugFileName[260];

extern "C" {
// Instance entries of the host.
int KIVOStartupHTTPServer(KIVOStartupBlock *block, KIVOWorkingSet **workingSet);
int KIVOShutdownHTTPServer(KIVOWorkingSet *workingSet);
void KIVOSignalShutdown(KIVOWorkingSet *workingSet);
void KIVOWaitForShutdown(KIVOWorkingSet *workingSet);
void KIVOBlockUnload(void);
void KIVOAllowUnload(void);
int KIVOUninstall(KIVOWorkingSet *workingSet, const char *name, uint32_t options);
int KIVORegisterArchive(KIVOWorkingSet *workingSet, const char *name, const char *archiveFile);
int KIVOVerifyVersion(uint32_t *major, uint32_t *minor, const char *exportName);
char *KIVOGetSystemName(KIVOWorkingSet *workingSet);
void KIVOSetIsapiStackSize(KIVOWorkingSet *workingSet, uint32_t size);
// Host-level entries.
void VnlKivoOpenHttpServer(void);
void VnlKivoWaitForServerShutdown(void);
}

int VnlKivoRemoveTrailingSlash(char *text);
int VnlKivoIsLittleEndian(void);
int CopyHostEntity(uint32_t *poolRoot, uint32_t *poolGroup, const struct hostent *entry,
                   struct hostent **copy, uint32_t *size, uint32_t *aliasSlots, uint32_t *addressSlots);

// Ports, listening and the connection and request threads.
int SelectPort(KIVOWorkingSet *workingSet);
int ConnectPort(KIVOWorkingSet *workingSet);
int VnlKivoIsPortBound(unsigned int port, KIVOWorkingSet *workingSet);
int AreWeListening(unsigned int port, KIVOWorkingSet *workingSet);
void WaitTillNetworkUp(KIVOWorkingSet *workingSet);
void KIVOConnection(void *workingSet);
void HTTPRequestThread(void *request);
void AddRequestToActive(HTTPRequestPacket *request);
// The caller holds critical section 2.
void RemoveRequestFromActive(HTTPRequestPacket *request);
void VnlKivoUpdateRequestState(HTTPRequestPacket *request, const char *file, int line);
// The caller holds critical section 2.
void FreeHttpRequest(HTTPRequestPacket *request);
void HoldRequest(HTTPRequestPacket *request);
// The caller holds critical section 2.
KivoConnectionRecord *OpenConnectionStatistics(KIVOWorkingSet *workingSet, HTTPRequestPacket *request);
void OpenConnectionLog(HTTPRequestPacket *request);
// Takes a socket out of its variable (leaving -1) so one owner closes it.
int VnlKivoTakeSocket(int *socket);

// Process-wide state and the instance's take-down.
uint32_t IncreaseInstanceCount(void);
uint32_t DecreaseInstanceCount(void);
void VnlKivoSignalServerShutdown(void);
uint32_t VnlKivoTestServerShutdown(void);
void VnlKivoCloseHttpServer(void);
void ShutdownCommunications(KIVOWorkingSet *workingSet);

// Configuration pass (mode bits: 0x1 probe, 0x2 connect, 0x4 connect only,
// 0x8 no extension reload).
void VnlKivoConfigureHTTPServer(KIVOWorkingSet *workingSet, uint32_t mode, int *result);

// Options, housekeeping and the debug file.
void SetOptionDefaults(KIVOWorkingSet *workingSet);
extern "C" {
extern int VnlKivoUserExpirationDays;
extern int VnlKivoUserExpirationMinutes;
extern int VnlKivoReleaseFreeMemoryMinutes;
}
int VnlKivoCheckActive(KIVOWorkingSet *workingSet, uint32_t port, const char *name);
int VnlKivoOpenDebugFile(KIVOStartupBlock *startup);
void RunDebugIni(const char *directory);
int VnlKivoIsDebugFormAvailable(char *buffer, std::size_t size);
void DeleteOldDebugFiles(KIVOWorkingSet *workingSet);
// With a name, that extension's directory in every user cache directory;
// with null, the whole data directory.
void VnlKivoDeleteExtension(KIVOWorkingSet *workingSet, const char *name);
void VnlKivoHTTPGetDebugFile(HTTPRequestPacket *request, char *buffer, std::size_t size);

// Home page examination.
void ExamineHomePage(KIVOWorkingSet *workingSet);

// Cache names: base-32 digits without I, O and U.
char *VnlKivoBase32Value(uint32_t value, char *buffer, int digits);
char *VnlKivoCreateCacheName(char *buffer);
