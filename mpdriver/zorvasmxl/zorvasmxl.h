// The management processor driver zorvasmxl: its instance, the port layer's
// private data, the common data blocks, the two service tables and the
// entry points. Everything sits in namespace zorvasmxl: the system
// management driver, linked into the same kernel, has records and tables of
// the same names.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/ddi/ddi.h"
#include "vnl/iml.h"
#include "vnl/tovek_records.h"

namespace zorvasmxl {

// Removes padding, so a record's size is the plain sum of its fields and the size checks below can
// hold. The price is that wider members may start at odd addresses: read them through the struct,
// not through a std::uint16_t or std::uint32_t pointer taken to the member.
#define ZORV_PACKED __attribute__((packed))

constexpr const char *ZORVASMXL_REVISION = "7.811d";

// ---- ulDriverState ---------------------------------------------------------------
constexpr std::uint32_t ZS_CONFIGURED = 0x01;
// Separate bits of ulDriverState that may be set together: configured with a graceful shutdown
// pending is 0x01 | 0x08 = 0x09. Timers and hooks touch the same word, so go through
// zorvasmxl_state, zorvasmxl_set_state and zorvasmxl_clear_state instead of assigning it.
constexpr std::uint32_t ZS_TERMINATING = 0x04;
constexpr std::uint32_t ZS_SHUTDOWN = 0x08;        // a graceful shutdown follows the immediate stage
constexpr std::uint32_t ZS_SHUTDOWN_RETRY = 0x10;  // the retry already waited (or a reboot was asked)
constexpr std::uint32_t ZS_ASR_SHUTDOWN = 0x20;
constexpr std::uint32_t ZS_IN_NMI = 0x40;
constexpr std::uint32_t ZS_REMOVING = 0x80;   // the instance goes: no caller comes in
constexpr std::uint32_t ZS_RELEASED = 0x100;  // the controller was let go: no exchange starts

// ucEventFlags
constexpr std::uint8_t bit_SignalAlert = 0x01;
// One bit per event, so several can be pending in the single byte ucEventFlags: an alert together
// with a re-sync is 0x01 | 0x04 = 0x05. Test with a mask, not with equality.
constexpr std::uint8_t bit_SignalComplete = 0x02;
constexpr std::uint8_t bit_SignalReSynch = 0x04;

// PCI ids of the management processor.
constexpr std::uint32_t ZORV_BOARD_ID = 0x4D2A3302;
constexpr std::uint32_t ZORV_SUB_BOARD_ID = 0x4D2A3305;

// ---- health data -------------------------------------------------------------------
// Public records are what data-table requests copy out. Runs marked reserved
// are laid out by the health library and the controller code.
struct ZORV_PACKED COMMONFEATUREINFO {
    std::uint8_t ucDataAvailable;
    std::uint16_t DeviceState;
    // The bits add up: 7 is a feature that is detected, available and enabled, 3 one that is
    // available but not enabled.
    std::uint16_t FeatureState;   // bit 0 detected, 1 available, 2 enabled
    std::uint8_t ucId;
    std::uint8_t ucTypeOf;
    std::uint16_t Location;
    std::uint16_t RedundancyGroup;
    std::uint16_t Reaction;
};
// 1 + 2 + 2 + 1 + 1 + 2 + 2 + 2 = 13. DeviceState sits at the odd offset 1; with normal alignment
// the record would grow to 14 bytes and everything behind it in the public data would move.
static_assert(sizeof(COMMONFEATUREINFO) == 13);

// Stands before the feature arrays in PUBLIC_HEALTH_DATA. EVENTLOGHEADER is also three bytes long
// but is ordered differently: ucNumSupportedByChassis is byte 0 here and byte 2 there, so one must
// not be read through the other.
struct ZORV_PACKED FEATUREHEADER {
    std::uint8_t ucNumSupportedByChassis;
    std::uint8_t ucDataAvailable;
    std::uint8_t ucMaximum_ucID;
};
static_assert(sizeof(FEATUREHEADER) == 3);

struct ZORV_PACKED EVENTLOGHEADER {
    std::uint8_t ucLogType;
    std::uint8_t ucDataAvailable;
    std::uint8_t ucNumSupportedByChassis;
};

struct ZORV_PACKED ZORV_ASRBASIC {
    std::uint8_t ucDataAvailable;
    std::uint8_t ucTimeout;   // minutes
};
struct ZORV_PACKED ZORV_ASRDATA {
    COMMONFEATUREINFO CommonInfo;
    ZORV_ASRBASIC AsrBasic;
};
static_assert(sizeof(ZORV_ASRDATA) == 15);

struct ZORV_PACKED ZORV_RESMEMBASIC {
    std::uint8_t ucDataAvailable;
    std::uint32_t ulNumberOfEvents;
};
// The 32-bit count starts at offset 1. Without packing three bytes of padding would come before it
// and the size would be 8.
static_assert(sizeof(ZORV_RESMEMBASIC) == 5);

struct ZORV_PACKED ZORV_RESMEMDATA {
    COMMONFEATUREINFO CommonInfo;
    ZORV_RESMEMBASIC ResMemBasic;
};
static_assert(sizeof(ZORV_RESMEMDATA) == 18);

// The array lengths are part of the layout that requesters receive, so a longer array shifts all
// the members after it. EventLogData fills bytes 3 to 13, PowerHeader starts at 14 and PowerData
// at 17.
struct ZORV_PACKED PUBLIC_HEALTH_DATA {
    EVENTLOGHEADER EventLogHeader;
    EVENTLOGJADATA EventLogData;
    FEATUREHEADER PowerHeader;
    std::uint8_t PowerData[8][152];
    FEATUREHEADER TempHeader;
    std::uint8_t TempData[32][24];
    FEATUREHEADER FanHeader;
    std::uint8_t FansData[16][24];
    FEATUREHEADER IndcHeader;
    std::uint8_t IndcsData[1][18];
    FEATUREHEADER ResMemHeader;
    ZORV_RESMEMDATA ResMemData[1];
    FEATUREHEADER AsrHeader;
    ZORV_ASRDATA AsrData[1];
    FEATUREHEADER BladeHeader;
    std::uint8_t BladeBlocks[1][4];
    std::uint8_t BmcHeader[3];
    std::uint8_t BmcDescriptor[3];
    FEATUREHEADER PwrMeterHeader;
    std::uint8_t PwrMeterData[1][22];
    std::uint8_t SDRTableInfo[41];
};
// Everything except EventLogData adds up to 2519 bytes, so this also holds EVENTLOGJADATA, defined
// in another header, to 11 bytes. If the check fails after a change elsewhere, look at that record
// as well.
static_assert(sizeof(PUBLIC_HEALTH_DATA) == 2530);
static_assert(offsetof(PUBLIC_HEALTH_DATA, EventLogData) == 3);

// Kept as plain bytes because different code lays it out. The front belongs to the controller
// block and its counters, reached through zorvasmxl_bmc and zorvasmxl_bmc_stats; code that uses
// the rest has to stay behind them.
struct ZORV_PACKED PRIVATE_HEALTH_DATA {
    std::uint8_t ucReserved[105908];
};
static_assert(sizeof(PRIVATE_HEALTH_DATA) == 105908);

// The two parts lie back to back in one block of 2530 + 105908 = 108438 bytes. The private part
// therefore starts at byte 2530, which is not a multiple of 4; ZORV_BMC_OFFSET makes up for that.
struct ZORV_PACKED HEALTH_DATA {
    PUBLIC_HEALTH_DATA Public;
    PRIVATE_HEALTH_DATA Private;
};
static_assert(sizeof(HEALTH_DATA) == 2530 + 105908);

// ---- the other common data -----------------------------------------------------------
struct _ShutDownInfo {
    std::uint32_t ulDelay;
    std::uint32_t ulReason;
    std::uint32_t ulId;
    std::uint32_t ulShutdownCnt;
    std::uint8_t bReboot;
};

// The request the health library hands to the shutdown scheduling.
struct ZORV_PACKED ZORV_SHUTDOWN_REQUEST {
    std::uint32_t ulReason;
    std::uint8_t ucReserved[8];
    std::uint8_t bReboot;   // byte 12, with reason 133
    std::uint8_t ucPad[3];
};
static_assert(sizeof(ZORV_SHUTDOWN_REQUEST) == 16);
// 4 bytes of reason and 8 reserved bytes put the flag at 12. The scheduling functions take the
// request as a void pointer, so the compiler would not notice a moved field; this check does.
static_assert(offsetof(ZORV_SHUTDOWN_REQUEST, bReboot) == 12);

constexpr int ZORV_MAX_CPUS = 16;
struct _MCAControl {
    std::uint8_t ucReserved[1024];   // the machine-check poll's
};

// One IPMI request and its answer (the packet a caller builds on its stack).
struct _KCS_REQPKT {
    // IPMI sends the NetFn in the upper six bits of the first byte and the LUN in the lower two. A
    // value of 6 given here therefore travels as 6 << 2 = 0x18 for LUN 0; storing the shifted
    // value here would address a different function.
    std::uint8_t ucNetFn;          // without the LUN
    std::uint8_t ucCommand;
    // The packet holds pointers and no copies. The request, the answer buffer and the packet
    // itself must stay in place until the exchange has ended, which matters because they usually
    // live on the stack of the waiting caller.
    std::uint8_t *pucReqData;
    std::uint16_t usReqDataLen;
    std::uint8_t *pucRespData;
    // The same field goes in as a capacity and comes back as a count. Set it again before using a
    // packet a second time, or the length of the first answer becomes the buffer size of the next.
    std::uint16_t usRespDataLen;   // in: the buffer's size; out: data bytes answered
    // Counts three bytes more than the data: an answer with 15 data bytes gives 15 here as
    // usRespDataLen and 18 through this pointer.
    std::uint16_t *pusReplyLen;    // out: NetFn, command, completion code and data
    std::uint8_t *pucCCode;
};

// By the BIOS32 standard this header starts on a 16-byte boundary, and its bytes, ucChecksum
// included, add up to 0 modulo 256. The signature alone is no proof, since the same four
// characters can turn up elsewhere in a ROM.
struct ZORV_PACKED _BIOS32_SERVICE_DIRECTORY {
    std::uint32_t ulSignature;   // "_32_"
    std::uint32_t ulEntryPoint;
    std::uint8_t ucRevision;
    // A value of 1 means 16 bytes, the size of this struct. A checksum has to run over ucLength *
    // 16 bytes and not over ucLength.
    std::uint8_t ucLength;       // 16-byte units
    std::uint8_t ucChecksum;
    std::uint8_t ucReserved[5];
};
static_assert(sizeof(_BIOS32_SERVICE_DIRECTORY) == 16);

struct _ROM_ADDRESS_BLOCK {
    std::uint32_t ulEntryPointPhysAddress;
    std::uint32_t ulEntryPointOffset;
    std::uint32_t ulEntryPointLength;
    std::uint8_t *pEntryPointMappedAddress;
    std::uint8_t *pEntryPoint;
};

struct BIOS32SD {
    _BIOS32_SERVICE_DIRECTORY Header;
    _ROM_ADDRESS_BLOCK Address;
};

// Two checksums cover this record. bChecksum makes the whole entry point add up to 0 modulo 256;
// bIntermediateChecksum does the same for the 15 bytes from IntermediateAnchor, at offset 16, to
// the end. The structure table itself lies elsewhere, at the physical address dwSTAddr, and has to
// be mapped before it is read.
struct ZORV_PACKED _SMBIOSEntryPoint {
    char Anchor[4];   // "_SM_"
    std::uint8_t bChecksum;
    std::uint8_t bLength;
    std::uint8_t bMajorVersion;
    std::uint8_t bMinorVersion;
    std::uint16_t wMaxStructureSize;
    std::uint8_t bRevision;
    std::uint8_t bFormattedArea[5];
    char IntermediateAnchor[5];   // "_DMI_"
    std::uint8_t bIntermediateChecksum;
    std::uint16_t wSTLength;
    std::uint32_t dwSTAddr;
    std::uint16_t wNumStructures;
    std::uint8_t bBCDRevision;
};
static_assert(sizeof(_SMBIOSEntryPoint) == 31);

constexpr std::uint32_t ROMENV_SMBIOS = 0x2000;

struct ZORVASMXL_ROMCNTRL {
    std::uint8_t bCRUPresent;
    std::uint8_t *pRomCRUEntry;       // the CRU service copied into kernel memory
    std::uint8_t *pRomSlowCRUEntry;   // the CRU service where it is mapped
    std::uint32_t ulCRULength;
    _SMBIOSEntryPoint SMBIOSEntry;
    std::uint32_t RomEnv;
    std::uint32_t ulTotalBIOS32SDsFound;
    // Room for two directories, so a search may store at index 0 and 1 and must then stop storing.
    // bUseSlowCRU follows directly behind the array.
    BIOS32SD Bios32SDArray[2];
    std::uint8_t bUseSlowCRU;         // the NMI path calls the mapped entry
};

// ---- the port layer's private data ---------------------------------------------------
constexpr int ZORV_MAPPINGS = 16;
// A slot number is the index into TimerId, which lets zorvasmxl_priv_CancelTimeout find a timer
// without its caller keeping the toid_t. New slot names must stay below 6; 1 and 2 have no name
// here.
constexpr int ZORV_TIMER_SLOTS = 6;
constexpr int ZT_GRACEFUL = 0;
constexpr int ZT_OS_SHUTDOWN = 3;
constexpr int ZT_COMMAND = 4;
constexpr int ZT_RESYNC = 5;

// Keeps the physical and the virtual address of a mapped window together. The unmap call gets the
// virtual address and a length, so the physical side has to be looked up from here.
struct ZORV_MAPPING {
    std::uint32_t ulPhysAddr;
    std::uint32_t ulLength;
    void *pVirtAddr;
    std::uint32_t ulIndex;
    std::uint32_t ulUseCount;
};

// One wait point: its spin lock, the level saved when it was taken, the
// variable, and a wake-up noted for a waiter that has not slept yet.
struct ZORV_WAITPOINT {
    lock_t *pLock;
    // Belongs to whoever holds pLock at the moment. Read it before the lock is given up and use it
    // for that release; afterwards the next holder may have written its own level here.
    pl_t SavedPl;
    sv_t *pSv;
    // A synchronization variable does not remember a signal sent while nobody sleeps on it. If a
    // command completes between its start and the wait, this flag is the one trace of it; a waiter
    // that did not look here first would sleep through its own completion.
    std::uint8_t bSignalled;
};

struct ZORVASMXL_PRIVATE {
    rm_key_t RmKey;
    lock_t *pRomLock;
    // zorvasmxl_priv_LockRom and zorvasmxl_priv_UnLockRom pass no level between them, so it is
    // kept beside the lock. That works because the lock has one holder at a time.
    pl_t RomPl;
    ZORV_WAITPOINT Cmd;
    ZORV_WAITPOINT Alert;
    ZORV_WAITPOINT ReSync;
    toid_t TimerId[ZORV_TIMER_SLOTS];
    void *pIntrCookie;
    ZORV_MAPPING Mappings[ZORV_MAPPINGS];
};

// ---- the instance --------------------------------------------------------------------------
struct IMLQ;

// The record that ties the driver together: the port layer takes it as its last or sole argument,
// and the ROM, health, shutdown and machine-check blocks hang off it by pointer. Those pointers
// can be null while the instance is being built or taken down, so code that may run then has to
// test them.
struct ZORVASMXL_DATA {
    std::uint8_t bVarnelSystem;
    std::uint32_t ulDriverState;
    std::uint32_t ulSystemID;
    std::uint16_t usVendorID, usDeviceID;
    std::uint16_t usSubVendorID, usSubDeviceID;
    std::uint8_t ucBusNum, ucDevNum, ucFunctionNum;
    std::uint8_t ucIrq;
    std::uint32_t ulIOAddr, ulMemAddr, ulIOLength;
    std::uint32_t ulNumOfCPUs;
    std::uint8_t bISRRegistered;
    std::int32_t iTZOffset;
    std::uint32_t ulCmdSubmitTime;
    std::uint32_t ulMcaThrdFreq;
    std::uint8_t bMcaThrdStarted;
    std::uint32_t ulAlertThrdFreq;
    std::uint8_t bAlertThrdStarted;
    std::uint32_t ulPollThrdFreq;
    std::uint8_t bPollThrdStarted;
    std::uint8_t bReSyncStarted;
    std::uint8_t bReSyncStopped;
    std::uint32_t ulBmcRetries;
    std::uint8_t ucEventFlags;
    IMLQ *pImlQHead;
    // There is no separate pointer to the controller block, because it lies inside this one. Use
    // zorvasmxl_bmc(pHlthData); the result stops being valid when the health data is freed.
    HEALTH_DATA *pHlthData;
    _ShutDownInfo *pShutDownInfo;
    _MCAControl *pMcaCntrl;
    std::uint8_t *pSMBIOSTable;
    ZORVASMXL_ROMCNTRL *pRomCntrl;
    ZORVASMXL_PRIVATE *pOsData;
    // Points at a packet that a caller built on its stack, so it is valid for the length of that
    // exchange and must not be followed later.
    _KCS_REQPKT *pReqPkt;
    // Callers inside an entry point; removal waits for them to leave.
    std::uint32_t ulCallers;
};

// ---- the controller block (private health data) ---------------------------------------
constexpr std::uint32_t KCS_BUFFER = 512;
// Two of the 512 bytes go to the NetFn/LUN byte and the command byte that lead a KCS request,
// which leaves 510 for data. A longer request would not fit ucGlobalReq and has to be refused
// before it is copied.
constexpr std::uint32_t KCS_MAX_REQ_DATA = KCS_BUFFER - 2;

// KCS transfer states.
constexpr std::uint8_t KCS_IDLE = 1, KCS_START = 2, KCS_FIRST = 3, KCS_NEXT = 4, KCS_LAST = 5, KCS_READ = 6,
                       KCS_ERR1 = 7, KCS_ERR2 = 8, KCS_ERR3 = 9, KCS_ERR4 = 10, KCS_IN_RESET = 11;

// Register access by width. The signatures equal those of the InByteMem to OutDwordMem slots in
// OSUTILITYHANDLERS, so those functions fit here without a cast. The volatile pointers matter
// because reading a register can change the controller's state.
struct BMC_DXFR_FUNC {
    std::uint8_t (*ReadB)(const volatile void *addr);
    void (*WriteB)(volatile void *addr, std::uint8_t value);
    std::uint16_t (*ReadW)(const volatile void *addr);
    void (*WriteW)(volatile void *addr, std::uint16_t value);
    std::uint32_t (*ReadD)(const volatile void *addr);
    void (*WriteD)(volatile void *addr, std::uint32_t value);
};

// Four pointers for two KCS registers. Command and status share an address, as do data-in and
// data-out; the direction of the access selects which one is meant. Reading back a byte just
// written therefore gives the controller's output, not that byte.
struct BMC_CONTROL_PORTS {
    std::uint8_t *pucKCSCommandPort;
    std::uint8_t *pucKCSStatusPort;
    std::uint8_t *pucKCSDataInPort;
    std::uint8_t *pucKCSDataOutPort;
};

struct BMC_ISR_PORTS {
    std::uint8_t *pucPciIsr;
    std::uint8_t *pucPciEnablePort;
};

// The data of an IPMI Get Device ID answer, without the completion code. The manufacturer and
// product numbers are byte arrays with the low byte first. ucIpmiVersion has its digits swapped:
// 0x02 is version 2.0 and 0x51 is 1.5. The last four bytes are optional in the standard, so an
// answer of 11 bytes is still valid.
struct ZORV_PACKED _GET_DEVICEID_RESPONSE {
    std::uint8_t ucDeviceId, ucDeviceRev, ucFwMajor, ucFwMinor, ucIpmiVersion, ucAdditional;
    std::uint8_t ucManufacturer[3];
    std::uint8_t ucProduct[2];
    std::uint8_t ucAuxFw[4];
};
static_assert(sizeof(_GET_DEVICEID_RESPONSE) == 15);

// Laid over raw bytes of the private health data, so no constructor runs and fields have the
// values that the memory and the initialisation code give them. It is not packed: its pointers
// need their natural alignment.
struct _BMCCONTROL {
    BMC_DXFR_FUNC BmcDxfrFunc;
    BMC_CONTROL_PORTS BmcControlPorts;
    BMC_ISR_PORTS BmcIsrPorts;
    std::uint8_t bBmcInitCompleted, bBmcFirstInit, bBmcReInitInProgress, bBmcMsgWaiting;
    std::uint8_t bPollingMode, bPollingRequest, bAbortPollingRequest;
    std::uint16_t usDriverState;
    _GET_DEVICEID_RESPONSE DevId;
    std::uint8_t GetBmcGlobals;
    // Refers to the caller's packet for the exchange in progress. As the packet usually sits on a
    // stack, the pointer means nothing once that caller has returned.
    _KCS_REQPKT *pKcsReqPkt;
    std::uint8_t bCmdTimedOut;
    int (*pOsBmcSyncFuncCall)(_BMCCONTROL *bc);
    std::uint8_t *pucBmcVirtMemAddr;
    std::uint8_t BmcInterfaceType;
    std::uint32_t BmcBaseAddr;
    // The distance in bytes between neighbouring KCS registers. The data register comes first and
    // the command/status register second, so with a spacing of 4 and data at base + 0,
    // command/status is at base + 4.
    std::uint8_t ucRegisterSpacing;
    std::uint32_t ulBmcMemSpan;
    std::uint8_t ucErrorRetries;
    std::uint8_t IPMISpecRev;
    std::uint8_t bInProgress, bComplete;
    sleep_t *pBmcThreadLock;
    void *pBmcReplyEvent;
    std::uint8_t ucGlobalReq[KCS_BUFFER];
    // KCS wants a write-end code ahead of the last request byte. Knowing that exactly one byte
    // remains is thus part of the protocol and not just a loop bound; a wrong ulReqLen leaves the
    // controller waiting or cuts the request short.
    std::uint32_t ulReqPos, ulReqLen;
    std::uint8_t ucGlobalResp[KCS_BUFFER];
    std::uint32_t ulRespPos, ulRespLen, ulRespMax;
    std::uint8_t ucGlobalKcsState;
    // Needed because usRespDataLen in the packet turns into the number of bytes answered. Without
    // this copy a second attempt at the same command would take the earlier count for the size of
    // the buffer.
    std::uint16_t usCallerRespSize;   // the caller's response size, remembered at the start
    std::uint16_t usLastClass, usLastCode;   // the last IML alert handled
};

// Counters of the controller path.
struct BMC_STATS {
    std::uint32_t ulCommands, ulTimeouts, ulWrongNetFn, ulErrorStates, ulStepFailures, ulResends;
};

// The controller block and its counters sit at the head of the private
// health data, after two bytes that align them.
constexpr std::size_t ZORV_BMC_OFFSET = 2;
// 2530 + 2 = 2532 = 4 * 633, so in a block aligned to 4 the pointers of the controller block are
// aligned too. A changed public record stops the build here until the offset is adapted.
static_assert((sizeof(PUBLIC_HEALTH_DATA) + ZORV_BMC_OFFSET) % 4 == 0);
// Keeps the two overlaid records inside the private bytes, so growing either of them past the end
// is caught when compiling and not as overwritten memory.
static_assert(ZORV_BMC_OFFSET + sizeof(_BMCCONTROL) + sizeof(BMC_STATS) <= sizeof(PRIVATE_HEALTH_DATA));
// Null in gives null out, so a caller may pass pHlthData untested and test the result once. For a
// real block the result is 2532 bytes past hd. It points into the health data and must not be
// freed by itself. zorvasmxl_bmc_state below has no such test and needs a valid hd.
inline _BMCCONTROL *zorvasmxl_bmc(HEALTH_DATA *hd) {
    return hd ? reinterpret_cast<_BMCCONTROL *>(hd->Private.ucReserved + ZORV_BMC_OFFSET) : nullptr;
}
// The counters start right behind the controller block. sizeof(_BMCCONTROL) is a multiple of that
// block's alignment, so they are aligned as well, and they move along when a field is added to it.
inline BMC_STATS *zorvasmxl_bmc_stats(HEALTH_DATA *hd) {
    return hd ? reinterpret_cast<BMC_STATS *>(hd->Private.ucReserved + ZORV_BMC_OFFSET + sizeof(_BMCCONTROL))
              : nullptr;
}
// ucBmcState of the controller descriptor: 1 in service, 2 not answering.
inline std::uint8_t &zorvasmxl_bmc_state(HEALTH_DATA *hd) { return hd->Public.BmcDescriptor[0]; }

// Several service functions, such as zorvasmxl_sios_CancelOSShutdown, take no instance argument,
// because the health library's table fixes their signatures. This global is how such code can find
// the instance, so it has to be set before they are used.
extern ZORVASMXL_DATA *gpInstance;
extern bcb_t *zorvasmxl_bcb;
extern drvinfo_t zorvasmxl_drvinfo;

// ---- module and device entries ----------------------------------------------------------
int zorvasmxl_config(int func, void *idata, rm_key_t key);
int zorvasmxl_open(void *idata, channel_t *channelp, int oflags, cred_t *crp, void *q);
int zorvasmxl_close(void *idata, channel_t channel, int oflags, cred_t *crp, void *q);
int zorvasmxl_devinfo(void *idata, channel_t channel, int parm, void *valp);
int zorvasmxl_ioctl(void *idata, channel_t channel, int cmd, void *arg, int oflags, cred_t *crp, int *rvalp);
int zorvasmxlintr(void *idata);

int zorvasmxl_sios_CommonOpen(void *instance);
int zorvasmxl_sios_CommonClose(void *instance);
int zorvasmxl_sios_CommonIoctl(int cmd, void *arg, ZORVASMXL_DATA *inst);
int zorvasmxl_sios_BmcCheckInitComplete(ZORVASMXL_DATA *inst);
int zorvasmxl_sios_QlmFixup(HEALTH_DATA *hd, MGMTINFO_INPUT *in, std::uint32_t in_len, std::uint8_t *answer,
                            std::uint32_t answer_len);
int zorvasmxl_add(void **idatap, rm_key_t key);
// The order matters: ZS_REMOVING first keeps new callers out, then those counted in ulCallers have
// to be woken and leave, and after that the memory can go. Freed earlier, a caller asleep in an
// alert or re-sync wait would wake up inside a record that no longer exists.
int zorvasmxl_remove(ZORVASMXL_DATA *inst);

// Commands of the dispatcher.
constexpr int ZC_ASR_ACCELERATE = 2;
constexpr int ZC_ASR_DISABLE = 3;
constexpr int ZC_ASR_ENABLE = 4;
constexpr int ZC_ASR_INFO = 5;
constexpr int ZC_ASR_STATE = 6;
constexpr int ZC_ECC_SUPPORTED = 14;
constexpr int ZC_DRIVER_PRESENT = 54;
constexpr int ZC_DT_GET = 69;
constexpr int ZC_DT_GET_INPUTOUTPUT = 70;
constexpr int ZC_EVT_PRESENT = 80;
constexpr int ZC_EVT_PASSTHROUGH = 81;
constexpr int ZC_EVT_JALOG = 83;
// A loop command is issued by a thread that lends itself to the driver and may stay inside for
// long. Its stop is a command of its own, since it has to come from another thread: 92 is ended by
// 100 and 95 by 93.
constexpr int ZC_REINIT_LOOP = 92;
constexpr int ZC_ALERT_STOP = 93;
constexpr int ZC_POLL_PASS = 94;
constexpr int ZC_ALERT_PASS = 95;
constexpr int ZC_MCA_THRESHOLD = 96;
constexpr int ZC_MCA_POLL = 97;
constexpr int ZC_REINIT_STOP = 100;
constexpr int ZC_TIME_ADJUST = 101;
constexpr int ZC_CPU_COUNT = 102;
constexpr int ZC_POLL_STOP = 103;
constexpr int ZC_MCA_POLL_STOP = 104;
constexpr int ZC_MCA_SETUP = 111;
constexpr int ZC_FIRMWARE_VARIABLE = 0x4507;

constexpr std::uint32_t ZORV_DT_MAX_ANSWER = 4096;                      // as tovek's data-table channel
constexpr std::uint32_t ZORV_EVT_IOCTL_MAX = sizeof(LOG_INFO) + 0xFFFF;  // as tovek's event-log channel
// A shorter request cannot hold both headers, so its length must be compared with this before a
// field of either is read.
constexpr std::uint32_t ZORV_EVT_IOCTL_MIN = sizeof(LOG_INFO) + sizeof(EVT_HEADER);
// The terminating zero is counted, so a name has at most 20 characters. A name that fills all 21
// bytes without a zero must not be handed on as a string.
constexpr std::uint32_t ZORV_EV_NAME_MAX = 21;    // with its terminating zero
constexpr std::uint32_t ZORV_EV_VALUE_MAX = 512;

// ---- port layer ---------------------------------------------------------------------------------
int zorvasmxl_priv_VerifyDevice(rm_key_t key);
int zorvasmxl_priv_PciFindDevice(std::uint32_t board, std::uint32_t sub_board, std::uint8_t *bus, std::uint8_t *dev,
                                 std::uint8_t *func, ZORVASMXL_DATA *inst);
int zorvasmxl_priv_FindBaseAddr(std::uint32_t offset, void *buf, std::uint32_t len, ZORVASMXL_DATA *inst);
int zorvasmxl_priv_BmcIntConnect(std::uint8_t *irq, ZORVASMXL_DATA *inst);
void zorvasmxl_priv_BmcIntDisConnect(std::uint8_t irq, ZORVASMXL_DATA *inst);

std::uint8_t zorvasmxl_priv_ReadPortByte(std::uint16_t port);
std::uint32_t zorvasmxl_priv_ReadPortDword(std::uint16_t port);
void zorvasmxl_priv_WritePortByte(std::uint16_t port, std::uint8_t value);
void zorvasmxl_priv_Printf(int level, const char *format, ...);
// A variadic function cannot pass on its own "...", so a printing wrapper needs this form with a
// va_list. The list is used up by the call; print it a second time only from a va_copy.
void zorvasmxl_priv_VPrintf(int level, const char *format, va_list args);

void zorvasmxl_priv_LockRom(ZORVASMXL_DATA *inst);
void zorvasmxl_priv_UnLockRom(ZORVASMXL_DATA *inst);
// Has no result, unlike the alert and re-sync waits, so it cannot tell its caller why it ended.
// How the command went must be read from the controller's own records.
void zorvasmxl_priv_WaitForCmdComplete(ZORVASMXL_DATA *inst);
void zorvasmxl_priv_SignalCmdComplete(ZORVASMXL_DATA *inst);
// The alert and re-sync waits end on a signal to the caller (0) as well as
// on a wake-up (1): a daemon that is killed leaves its lent call.
int zorvasmxl_priv_WaitForAlert(ZORVASMXL_DATA *inst);
void zorvasmxl_priv_SignalAlert(ZORVASMXL_DATA *inst);
int zorvasmxl_priv_WaitForReSync(ZORVASMXL_DATA *inst);
void zorvasmxl_priv_SignalReSync(ZORVASMXL_DATA *inst);
sleep_t *zorvasmxl_priv_AllocateLock();
// A sleep lock may put its caller to sleep, so it is for code that runs in a thread. Interrupt
// handlers and timer functions must not take it; the wait points use spin locks for the data
// shared with those.
void zorvasmxl_priv_TakeLock(sleep_t *lock);
void zorvasmxl_priv_ReleaseLock(sleep_t *lock);
void zorvasmxl_priv_FreeLock(sleep_t *lock);

// A slot remembers one timer id, so timers that must run at the same time need different slots.
// The delay is in microseconds: 5 seconds are 5000000, and the 32-bit argument ends at about 71
// minutes.
void zorvasmxl_priv_Timeout(void (*fn)(void *), void *arg, std::uint32_t usec, int slot, ZORVASMXL_DATA *inst);
void zorvasmxl_priv_CancelTimeout(int slot, ZORVASMXL_DATA *inst);
std::uint32_t zorvasmxl_priv_pMicroDelay(std::uint32_t usec);
// 32 unsigned bits last until 2106. Measure a span by unsigned subtraction of two values and not
// by comparing them, which also stays right across a wrap.
std::uint32_t zorvasmxl_priv_GetSecondsSinceJan11970();

void *zorvasmxl_priv_malloc(std::uint32_t len);
// The length must be the one given to zorvasmxl_priv_malloc for the block. The kernel allocator
// does not store it, so the caller has to keep it or be able to work it out again.
void zorvasmxl_priv_free(void *block, std::uint32_t len);
// The source comes first here and in Copyout, the reverse of memcpy. Addresses from an ioctl
// belong to the calling process and may be unmapped, so they go through these two and are not
// dereferenced; the result has to be tested before the kernel copy is used.
int zorvasmxl_priv_Copyin(const void *user, void *kernel, std::uint32_t len);
int zorvasmxl_priv_Copyout(const void *kernel, void *user, std::uint32_t len);
char *zorvasmxl_priv_strcat(char *dst, const char *src);
void *zorvasmxl_priv_Map32BitPhysicalAddress(std::uint32_t phys, std::uint32_t len);
void *zorvasmxl_priv_Map32BitPhysicalAddress_mca(std::uint32_t phys, std::uint32_t len);
void zorvasmxl_priv_UnMap32BitPhysicalAddress(void *virt, std::uint32_t len);
ZORVASMXL_PRIVATE *zorvasmxl_priv_AllocPrivateData();
void zorvasmxl_priv_FreePrivateData(ZORVASMXL_PRIVATE *priv);

void zorvasmxl_priv_GracefulShutdown(ZORVASMXL_DATA *inst);
// An NMI can strike while the interrupted code holds a spin lock. Waiting for that lock here would
// hang the processor, since the holder cannot run on to release it, so this path must do without
// blocking and without sleeping.
int zorvasmxl_priv_NmiHandler(void *instance);

// State word helpers: the word is read and changed from timers and hooks.
std::uint32_t zorvasmxl_state(const ZORVASMXL_DATA *inst);
// Takes a mask and leaves the other bits alone: with the state at 0x01, setting 0x08 gives 0x09,
// and clearing 0x08 brings back 0x01. A plain read, change and write could lose a bit that a timer
// sets in between.
void zorvasmxl_set_state(ZORVASMXL_DATA *inst, std::uint32_t bits);
void zorvasmxl_clear_state(ZORVASMXL_DATA *inst, std::uint32_t bits);

// ---- the service tables ------------------------------------------------------------------------
struct OSUTILITYHANDLERS {
    // The position of a slot is its contract, because the health library takes this table over as
    // a whole. Slots marked empty must stay and must point to something callable; dropping slot 12
    // would make a call of ImlLog land in ImlModify.
    std::uint32_t (*pMicroDelay)(std::uint32_t usec);                              // 0
    void *(*memcpy)(void *dst, const void *src, std::uint32_t count);              // 1
    int (*memcmp)(const void *a, const void *b, std::uint32_t count);              // 2
    void *(*memset)(void *dst, int value, std::uint32_t count);                    // 3
    char *(*strcpy)(char *dst, const char *src);                                   // 4
    char *(*strcat)(char *dst, const char *src);                                   // 5
    std::uint32_t (*strlen)(const char *text);                                     // 6
    void *(*memzero)(void *dst, std::uint32_t count);                              // 7
    void (*ScheduleOSShutdown)(void *request);                                     // 8
    void (*ScheduleOSShutdownNow)(void *request);                                  // 9
    int (*CancelOSShutdown)();                                                     // 10
    int (*CRURequest)(CMN_REGISTERS *regs);                                        // 11
    void (*AsyncNotify)(int code);                                                 // 12 empty
    std::int32_t (*ImlLog)(void *record, std::uint32_t match);                     // 13
    std::int32_t (*ImlModify)(void *record);                                       // 14
    int (*ImlGetDate)(EVT_TIME_STAMP *stamp);                                      // 15
    int (*ImlDisplay)(void *entry);                                                // 16
    void (*OutErr)(std::uint32_t level, const char *format, ...);                  // 17
    int (*SMBIOSIsAvailable)();                                                    // 18
    int (*CountSMBIOSRecordsByType)(int type);                                     // 19
    // Zero or more records can share a type, so n selects one of them and CountSMBIOSRecordsByType
    // tells how many there are. The record comes back as a pointer through the last argument; use
    // it only when the call reports success.
    int (*GetSMBIOSRecordByType)(int type, int n, std::uint8_t **record);          // 20
    // SMBIOS numbers the strings of a record from 1, and 0 in a record's field means that it has
    // no string. The number belongs to that one record, so it must be used with the record it was
    // read from.
    const char *(*GetSMBIOSStringByNumber)(const std::uint8_t *record, int n);     // 21
    int (*GetSMBIOSRecordByHandle)(std::uint16_t handle, std::uint8_t **record);   // 22
    std::uint8_t (*InByteMem)(const volatile void *addr);                          // 23
    std::uint16_t (*InWordMem)(const volatile void *addr);                         // 24
    std::uint32_t (*InDwordMem)(const volatile void *addr);                        // 25
    void (*OutByteMem)(volatile void *addr, std::uint8_t value);                   // 26
    void (*OutWordMem)(volatile void *addr, std::uint16_t value);                  // 27
    void (*OutDwordMem)(volatile void *addr, std::uint32_t value);                 // 28
    void *(*Map32BitPhysicalAddress)(std::uint32_t phys, std::uint32_t len);       // 29
    void (*UnMap32BitPhysicalAddress)(void *virt, std::uint32_t len);              // 30
    void *(*malloc)(std::uint32_t len);                                            // 31
    void (*free)(void *block, std::uint32_t len);                                  // 32
    int (*WaitOnBmcEvent)(HEALTH_DATA *hd, std::uint8_t event);                    // 33
    void (*ClearEvent)(HEALTH_DATA *hd, std::uint8_t event);                       // 34
    int (*OsDisplay)(HEALTH_DATA *hd, void *alert);                                // 35
    int (*HandleBmcReset)(HEALTH_DATA *hd);                                        // 36
    void (*HandleKcsError)();                                                      // 37 empty
    void (*SetupPolling)();                                                        // 38 empty
    sleep_t *(*AllocateLock)();                                                    // 39
    void (*TakeLock)(sleep_t *lock);                                               // 40
    void (*ReleaseLock)(sleep_t *lock);                                            // 41
    void (*FreeLock)(sleep_t *lock);                                               // 42
    int (*OsKcsExecCmd)(HEALTH_DATA *hd, void *request, void *response);           // 43
    void (*OsReplaceSDR)();                                                        // 44 empty
};
// 45 slots of 4 bytes make 180. Besides a forgotten or an extra slot this catches a build with
// 64-bit pointers, but it does not notice two slots that changed places.
static_assert(sizeof(OSUTILITYHANDLERS) == 45 * 4);

// The table for the driver's own code. Its first eight slots match those of OSUTILITYHANDLERS,
// after which the orders part: ImlGetDate is slot 8 here and slot 15 there. The tables must
// therefore not be cast or copied into each other.
struct SIOSUTILITYHANDLERS {
    std::uint32_t (*pMicroDelay)(std::uint32_t usec);
    void *(*memcpy)(void *dst, const void *src, std::uint32_t count);
    int (*memcmp)(const void *a, const void *b, std::uint32_t count);
    void *(*memset)(void *dst, int value, std::uint32_t count);
    char *(*strcpy)(char *dst, const char *src);
    char *(*strcat)(char *dst, const char *src);
    std::uint32_t (*strlen)(const char *text);
    void *(*memzero)(void *dst, std::uint32_t count);
    int (*ImlGetDate)(EVT_TIME_STAMP *stamp);
    void (*OutErr)(std::uint32_t level, const char *format, ...);
    void *(*Map32BitPhysicalAddress)(std::uint32_t phys, std::uint32_t len);
    void *(*MapMca32BitPhysicalAddress)(std::uint32_t phys, std::uint32_t len);
    void (*UnMap32BitPhysicalAddress)(void *virt, std::uint32_t len);
    void *(*malloc)(std::uint32_t len);
    void (*free)(void *block, std::uint32_t len);
    int (*PciFindDevice)(std::uint32_t, std::uint32_t, std::uint8_t *, std::uint8_t *, std::uint8_t *,
                         ZORVASMXL_DATA *);
    std::uint8_t (*ReadPortByte)(std::uint16_t port);
    std::uint32_t (*ReadPortDword)(std::uint16_t port);
    void (*WritePortByte)(std::uint16_t port, std::uint8_t value);
    void (*Printf)(int level, const char *format, ...);
    int (*FindBaseAddr)(std::uint32_t offset, void *buf, std::uint32_t len, ZORVASMXL_DATA *inst);
    int (*BmcIntConnect)(std::uint8_t *irq, ZORVASMXL_DATA *inst);
    void (*BmcIntDisConnect)(std::uint8_t irq, ZORVASMXL_DATA *inst);
    void (*LockRom)(ZORVASMXL_DATA *inst);
    void (*UnLockRom)(ZORVASMXL_DATA *inst);
    void (*WaitForCmdComplete)(ZORVASMXL_DATA *inst);
    void (*SignalCmdComplete)(ZORVASMXL_DATA *inst);
    int (*WaitForAlert)(ZORVASMXL_DATA *inst);
    void (*SignalAlert)(ZORVASMXL_DATA *inst);
    int (*WaitForReSync)(ZORVASMXL_DATA *inst);
    void (*SignalReSync)(ZORVASMXL_DATA *inst);
    void (*Timeout)(void (*fn)(void *), void *arg, std::uint32_t usec, int slot, ZORVASMXL_DATA *inst);
    void (*CancelTimeout)(int slot, ZORVASMXL_DATA *inst);
    int (*Copyin)(const void *user, void *kernel, std::uint32_t len);
    int (*Copyout)(const void *kernel, void *user, std::uint32_t len);
    void (*GracefulShutdown)(ZORVASMXL_DATA *inst);
};
// 36 slots of 4 bytes, 144 in total. Each new service needs its slot here, a filled pointer and a
// new count in this check.
static_assert(sizeof(SIOSUTILITYHANDLERS) == 36 * 4);

extern OSUTILITYHANDLERS OSPtrs;
extern SIOSUTILITYHANDLERS SIOSPtrs;

// The health library's installer: copies the 45-slot table into OSPtrs.
void InitFuncPointers(const OSUTILITYHANDLERS *table);

// This and the next function belong at the start of bring-up: code that calls through OSPtrs or
// SIOSPtrs needs the pointers in place beforehand.
void zorvasmxl_sios_InitOsUtlPointers();
void zorvasmxl_sios_InitSIOSUtlPointers();
ZORVASMXL_DATA *zorvasmxl_sios_AllocCommonData();
void zorvasmxl_sios_FreeCommonData(ZORVASMXL_DATA *inst);
void zorvasmxl_sios_Cleanup(ZORVASMXL_DATA *inst);
void zorvasmxl_sios_DeleteInterfaces(ZORVASMXL_DATA *inst);

void zorvasmxl_sios_ScheduleOSShutdown(void *request);
void zorvasmxl_sios_ScheduleOSShutdownNow(void *request);
int zorvasmxl_sios_CancelOSShutdown();
int zorvasmxl_sios_CRURequest(CMN_REGISTERS *regs);
std::int32_t zorvasmxl_sios_ImlLog(void *record, std::uint32_t match);
std::int32_t zorvasmxl_sios_ImlModify(void *record);
int zorvasmxl_sios_ImlGetDate(EVT_TIME_STAMP *stamp);
void zorvasmxl_sios_OutErr(std::uint32_t level, const char *format, ...);
void zorvasmxl_sios_VOutErr(std::uint32_t level, const char *format, va_list args);
int zorvasmxl_sios_OsDisplay(HEALTH_DATA *hd, void *alert);

void *zorvasmxl_sios_memcpy(void *dst, const void *src, std::uint32_t count);
int zorvasmxl_sios_memcmp(const void *a, const void *b, std::uint32_t count);
void *zorvasmxl_sios_memset(void *dst, int value, std::uint32_t count);
char *zorvasmxl_sios_strcpy(char *dst, const char *src);
std::uint32_t zorvasmxl_sios_strlen(const char *text);
void *zorvasmxl_sios_memzero(void *dst, std::uint32_t count);
ulong_t zorvasmxl_hextol(const char *text);

// ---- ROM interface, identification and SMBIOS ---------------------------------------------
constexpr int ZORV_ROMCALL_32 = 2;
constexpr int ZORV_ROM_RETRIES = 500;
constexpr std::uint8_t ZORV_NVRAM_BUSY = 0x8A;

int zorvasmxl_sios_Identify(ZORVASMXL_DATA *inst);
int zorvasmxl_sios_IsVarnelSystemROM();
int zorvasmxl_sios_InitRomInterface(ZORVASMXL_DATA *inst);
int zorvasmxl_sios_Detect32BitBiosSD(ZORVASMXL_DATA *inst);
// Headers can start only on 16-byte boundaries, so the search needs to look at one address in 16.
// The range that the BIOS32 standard names, 0xE0000 to 0xFFFFF, is 0x20000 bytes long and gives
// 8192 candidates.
void zorvasmxl_sios_SearchRangeFor32BitBiosSD(std::uint32_t start, std::uint32_t length, ZORVASMXL_DATA *inst);
int zorvasmxl_sios_CheckForBIOS32Support(const std::uint8_t *address);
// The checksum byte is chosen so that the sum over the whole record is 0 modulo 256. If the other
// bytes add up to 0x2F3, it is 0x0D, since 0xF3 + 0x0D = 0x100. The count must include the
// checksum byte itself.
int zorvasmxl_sios_VerifyChecksum(const std::uint8_t *address, std::uint32_t count);
// A BIOS32 directory answers with the physical base of the service, its length and the offset of
// its entry point from that base. With base 0xF0000 and offset 0x1234 the entry is at 0xF1234. The
// three outputs mean something only when not_found says that the service exists.
void zorvasmxl_sios_BiosDirectoryService(std::uint32_t signature, std::uint32_t *base, std::uint32_t *length,
                                         std::uint32_t *offset, std::uint8_t *not_found, ZORVASMXL_DATA *inst);
// Puts the question to the one directory given as entry, where the function above is not tied to a
// particular one. The outputs have the same meaning in both.
void zorvasmxl_sios_CheckBiosDirectoryService(BIOS32SD *entry, std::uint32_t signature, std::uint32_t *base,
                                              std::uint32_t *length, std::uint32_t *offset,
                                              std::uint8_t *not_found, ZORVASMXL_DATA *inst);
int zorvasmxl_sios_CRUDetect(ZORVASMXL_DATA *inst);
void zorvasmxl_sios_RomIsCruPresent(std::uint8_t *present, ZORVASMXL_DATA *inst);
int zorvasmxl_sios_MakeRomCall(CMN_REGISTERS *regs, void *entry, int mode, ZORVASMXL_DATA *inst);
int zorvasmxl_sios_SMBIOSDetect(ZORVASMXL_DATA *inst);
int zorvasmxl_sios_InitSMBIOSTable(ZORVASMXL_DATA *inst);
int zorvasmxl_sios_IsSMBIOSPresent();
int zorvasmxl_sios_GetSMBIOSRecordByType(int type, int n, std::uint8_t **record);
int zorvasmxl_sios_CountSMBIOSRecordsByType(int type);
int zorvasmxl_sios_GetSMBIOSRecordByHandle(std::uint16_t handle, std::uint8_t **record);
const char *zorvasmxl_sios_GetSMBIOSStringByNumber(const std::uint8_t *record, int n);
// A record's length byte covers its formatted part only. The strings follow it and end with two
// zero bytes, so the next record is found by scanning for that pair; the scan has to stay within
// the table length from the entry point. The cursor is passed by address so that it can be moved
// on.
int zorvasmxl_sios_SmbiosGetRecord(std::uint8_t **cursor, ZORVASMXL_DATA *inst);

// ---- what later work fills ------------------------------------------------------------------
// Each entry has a default that answers as the driver does without that
// piece: commands 1, bring-up steps success doing nothing.
struct ZORVASMXL_LATER {
    // KCS interface, controller commands and the service loops
    int (*BmcIsReady)(ZORVASMXL_DATA *inst);
    int (*RegisterInterruptPath)(ZORVASMXL_DATA *inst);   // controller defaults and pre-initialisation: 1 done
    int (*StartCommandTimer)(ZORVASMXL_DATA *inst);
    // PCI interrupt lines can be shared, so the handler is also entered for another device's
    // interrupt. Answering 2 then leaves the interrupt to its real owner.
    int (*BmcIsr)(ZORVASMXL_DATA *inst);                  // 0 ours, 2 not
    int (*ReInitLoop)(ZORVASMXL_DATA *inst);              // command 92
    int (*PollPass)(ZORVASMXL_DATA *inst);                // command 94
    int (*AlertPass)(ZORVASMXL_DATA *inst);               // command 95
    // Comes before ControllerShutdown in a clean-up. Here the controller can still be given its
    // last commands; the register window goes away only after the interrupt is detached, because a
    // handler running later would read through an unmapped address.
    void (*ControllerRelease)(ZORVASMXL_DATA *inst);      // clean-up, exchanges still served: OsBmcDelete or OsHlthReset
    int (*WaitOnBmcEvent)(HEALTH_DATA *hd, std::uint8_t event);
    void (*ClearEvent)(HEALTH_DATA *hd, std::uint8_t event);
    int (*HandleBmcReset)(HEALTH_DATA *hd);
    int (*OsKcsExecCmd)(HEALTH_DATA *hd, void *request, void *response);
    // health library
    void (*InitFuncPointers)(const OSUTILITYHANDLERS *table);
    // ASR and the data tables
    int (*DtAcquireBuffer)(HEALTH_DATA *hd, void *input, std::uint32_t in_len, void *answer,
                           std::uint32_t answer_len);
    int (*AsrCommand)(int cmd, void *arg, ZORVASMXL_DATA *inst);   // 2 to 6
    void (*AsrAccelerate)(HEALTH_DATA *hd, std::uint32_t seconds);
    void (*DisableAsr)(HEALTH_DATA *hd);
    // The value buffer's capacity goes in as size, while the length found comes back through the
    // last pointer. The firmware's status is reported apart from the return value, so a caller has
    // two results to look at.
    int (*GetEV)(HEALTH_DATA *hd, const char *name, void *value, std::uint32_t size, std::uint32_t *status,
                 std::uint32_t *length);
    int (*SetEV)(HEALTH_DATA *hd, const char *name, const void *value, std::uint32_t size, std::uint32_t *status,
                 std::uint32_t *length);
    // event-log front
    int (*LogImlEvent)(std::uint32_t choice, std::uint32_t match, std::uint32_t number, EVT_LOG_ENTRY *entry,
                       std::uint32_t entry_len);
    // Differs from LogImlEvent above in letter case alone, yet it is another row with other
    // arguments: this one takes the health data and a record, the other a choice, a number and an
    // entry with its length.
    std::int32_t (*LogIMLEvent)(HEALTH_DATA *hd, void *record, std::uint32_t match);
    int (*ModifyIMLEvent)(HEALTH_DATA *hd, void *record);
    // controller alerts
    int (*ImlDisplay)(void *entry);
    int (*OsDisplay)(HEALTH_DATA *hd, void *alert);
    void (*ShutdownMessage)(std::uint32_t reason, int abort);   // class 14 code 2
    int (*LogNmi)(ZORVASMXL_DATA *inst);                        // 0, 1 ASR expiry, 2 fatal hardware
    int (*PoweroffHandler)(void *instance);
    // memory subsystem and machine checks
    int (*McaInit)(ZORVASMXL_DATA *inst);   // 1 supported
    int (*MemoryInit)(ZORVASMXL_DATA *inst);
    int (*McaCommand)(int cmd, void *arg, ZORVASMXL_DATA *inst);   // 96, 97, 104, 111
    // ASR's bring-up inside the health bring-up: 1 set up, 0 not available
    int (*OsInitAsr)(HEALTH_DATA *hd);
    // clean-up once the interrupt is detached: OsBmcShutdown (the window unmapped)
    void (*ControllerShutdown)(ZORVASMXL_DATA *inst);
};
extern ZORVASMXL_LATER zorvasmxl_later;
// Fills the controller rows (KCS, controller commands, loops and timers)
// with the real entries; the initial table has them.
void zorvasmxl_controller_install();
// Fills the machine-check rows (bring-up support test, commands 96, 97, 104, 111).
void zorvasmxl_mca_install();

// ---- KCS interface ------------------------------------------------------------------------------
int OsKCSExecuteCommand(HEALTH_DATA *hd, _KCS_REQPKT *pkt);
// Moves the transfer through the KCS_ states kept in ucGlobalKcsState. The position and length
// fields of the controller block carry the progress from step to step, so nothing else may change
// them while an exchange is running.
int OsKcsStateMachine(_BMCCONTROL *bc);
// KCS recovery is a small dialogue of its own: abort the transfer, read the error code, return to
// idle. The states KCS_ERR1 to KCS_ERR4 are there for it. A new command started before the
// interface is idle again would fail as well.
int OsKcsErrorHandler(_BMCCONTROL *bc);
void OsKcsStartCommand(_BMCCONTROL *bc);
// The controller clears IBF when it has taken the last byte. Writing a command or data byte before
// that would overwrite one it has not read yet, so this wait comes before each write.
int OsKCSWaitOnIBF(BMC_DXFR_FUNC *f, BMC_CONTROL_PORTS *p, _BMCCONTROL *bc);
// OBF set means that a byte is ready in data-out. Read before that, the register gives an old
// value that looks like part of the answer.
int OsKCSWaitOnOBF(BMC_DXFR_FUNC *f, BMC_CONTROL_PORTS *p, _BMCCONTROL *bc);
// Reading data-out is what clears OBF; the byte itself is thrown away. A leftover byte would
// otherwise be taken for the first one of the next answer.
int OsKCSClearOBF(BMC_DXFR_FUNC *f, BMC_CONTROL_PORTS *p);
// KCS puts its state in bits 7 and 6 of the status: 0 idle, 1 read, 2 write, 3 error. A status of
// 0x41 is the read state with OBF, bit 0, set. Do not mix these with the driver's own KCS_
// constants, where KCS_READ is 6.
std::uint8_t OsKcsGetState(std::uint8_t status);
// The attention bit, bit 2 of the status, says that the controller has a message for the driver.
// It is independent of the transfer state, so it can be set while the interface is idle.
std::uint8_t OsKcsGetAtn(std::uint8_t status);
void OsKCSDelayRetry(std::uint32_t usec);
// A KCS interface carries one exchange at a time, and nothing in the byte stream would separate
// two that overlap. An exchange runs between this call and KcsUnblockThreads, which must also be
// reached on the error paths, or the next command waits for good.
void KcsBlockThreads(HEALTH_DATA *hd);
void KcsUnblockThreads(HEALTH_DATA *hd);
void OsKCSCalcMemAddr(_BMCCONTROL *bc);

// ---- controller commands ------------------------------------------------------------------------
int OsBmcPreInit(_BMCCONTROL *bc, HEALTH_DATA *hd);
int OsCheckBmcStatus(HEALTH_DATA *hd, _BMCCONTROL *bc);
int OsBmcInit(HEALTH_DATA *hd);
void OsBmcDelete(_BMCCONTROL *bc, HEALTH_DATA *hd);
void OsBmcShutdown(_BMCCONTROL *bc, HEALTH_DATA *hd);
void OsBmcCalcMemAddr(_BMCCONTROL *bc);
void OsBmcInitDxfrPointers(_BMCCONTROL *bc);
void OsBmcInitCRUStatusBits(HEALTH_DATA *hd);
int OsBmcGetSdrRepositoryInfo(HEALTH_DATA *hd, std::uint8_t *answer);
// The buffers hold the raw IPMI request and answer. By the standard the answer's data starts with
// the id of the next record, low byte first, and 0xFFFF there marks the last one, which is how a
// walk through the repository ends.
int OsBmcGetSdr(HEALTH_DATA *hd, const std::uint8_t *req, std::uint16_t len, std::uint8_t *resp, std::uint16_t size,
                std::uint16_t *reply_len, std::uint8_t *ccode);
int OsBmcAddSdr(HEALTH_DATA *hd, const std::uint8_t *record, std::uint16_t *record_id);
int OsBmcDeleteSdr(HEALTH_DATA *hd, std::uint16_t record_id, std::uint16_t *deleted);
int OsBmcClearSdr(HEALTH_DATA *hd);
int OsBmcRunInitializationAgent(HEALTH_DATA *hd);
int OsBmcSdrExt(HEALTH_DATA *hd, const std::uint8_t *req, std::uint16_t len, std::uint8_t *resp, std::uint16_t size);
int OsBmcLedControl(HEALTH_DATA *hd, const std::uint8_t *req, std::uint16_t len, std::uint8_t *resp,
                    std::uint16_t size);
int OsBmcMasterWriteReadI2C(HEALTH_DATA *hd, const std::uint8_t *req, std::uint16_t len, std::uint8_t *resp,
                            std::uint16_t size, std::uint16_t *reply_len);
int OsBmcNMI(HEALTH_DATA *hd);
// The controller's IML in the calling form of the ROM's 32-bit event-log
// service: AX the function (0xE800 append, 0xE801 get next, 0xE802 modify,
// 0xE803 clear), BX the match code, CX the record's length, EDX the event
// number; the answer's AH the result (0x89: not served), the carry set when
// AH is not 0, CX and EDX as the service gives them. 1 when AH is 0.
int OsBmcAccessIMLLog(const CMN_REGISTERS *in, CMN_REGISTERS *out, HEALTH_DATA *hd, void *entry);

// Health-library calls this layer needs (until the library lands: nothing
// monitored, no CRU subfunctions, no reservation).
struct ZORV_HEALTH_CALLS {
    int (*OsHlthInit)(HEALTH_DATA *hd);
    void (*OsHlthReset)(HEALTH_DATA *hd);
    void (*OsHlthDelete)(HEALTH_DATA *hd);
    void (*OsCruRemove)(HEALTH_DATA *hd);
    int (*CruCallIsSupported)(HEALTH_DATA *hd, const std::uint8_t *request);
    // A controller cancels a reservation when its SDR repository changes. A record read in pieces
    // under a cancelled id is refused, so the reader has to fetch a new one and begin that record
    // again instead of joining old and new parts.
    std::uint16_t (*GetSDRReservation)(HEALTH_DATA *hd);
    void (*OsHlthfncPollFtrs)(HEALTH_DATA *hd);
    void (*OsAlertHandler)(HEALTH_DATA *hd);
    void (*LogQueuedIml)(ZORVASMXL_DATA *inst);
    // The controller's IML through its OEM NVRAM channel: 1 when the
    // exchange worked; the status is left at 0x88 when nothing answered.
    int (*OsLogIMLEvent)(HEALTH_DATA *hd, std::uint16_t match, void *entry, std::uint8_t *status,
                         std::uint8_t *overwrite, std::uint32_t *number);
    int (*OsGetNextIMLEvent)(HEALTH_DATA *hd, std::uint16_t match, std::uint16_t length, std::uint32_t start,
                             void *entry, std::uint8_t *status, std::uint16_t *out_len, std::uint32_t *number);
    int (*OsModifyIMLEvent)(HEALTH_DATA *hd, void *entry, std::uint8_t *status);
    int (*OsClearEntireIMLLog)(HEALTH_DATA *hd, std::uint8_t byte, std::uint8_t *status);
};
extern ZORV_HEALTH_CALLS zorvasmxl_health;
void zorvasmxl_health_defaults();

// ---- service loops, interrupt path and timers ---------------------------------------------------
int zorvasmxl_sios_RegisterIsr(ZORVASMXL_DATA *inst);
std::uint8_t zorvasmxl_sios_BmcDisableInterrupts(_BMCCONTROL *bc);
void zorvasmxl_sios_BmcEnableInterrupts(_BMCCONTROL *bc);
int zorvasmxl_sios_BmcCheckIntrAssertion(_BMCCONTROL *bc);
int zorvasmxl_sios_BmcIsr(ZORVASMXL_DATA *inst);
// PCI interrupts are level-triggered: the line stays asserted until the controller's request is
// acknowledged. Returning from the handler without that would lead straight back into it.
int zorvasmxl_sios_BmcISRAck(_BMCCONTROL *bc, ZORVASMXL_DATA *inst);
int zorvasmxl_sios_BmcSyncFuncCall(_BMCCONTROL *bc);
int zorvasmxl_sios_BmcReInit(ZORVASMXL_DATA *inst);
// The loop may be asleep in zorvasmxl_priv_WaitForReSync at this moment, so marking it as stopped
// is not enough; it also has to be woken to see the mark.
int zorvasmxl_sios_BmcReInitStop(ZORVASMXL_DATA *inst);
int zorvasmxl_sios_BmcAlertHandler(ZORVASMXL_DATA *inst);
int zorvasmxl_sios_BmcAlertStop(ZORVASMXL_DATA *inst);
int zorvasmxl_sios_BmcPollHandler(ZORVASMXL_DATA *inst);
int zorvasmxl_sios_BmcPollStop(ZORVASMXL_DATA *inst);
// Has the void pointer signature that zorvasmxl_priv_Timeout asks for, with the instance as the
// argument. It runs from a timer and not from a thread, so it may set flags and wake waiters but
// must not sleep. A pending timer has to be cancelled before the instance is freed.
void zorvasmxl_sios_BmcTimeout(void *instance);
void zorvasmxl_sios_ReSyncTimeout(void *instance);
int zorvasmxl_sios_WaitOnBmcEvent(HEALTH_DATA *hd, std::uint8_t event);
// Belongs before the start of an operation whose event will be waited for. A flag left over from
// an earlier one would otherwise end the new wait at once, with the operation still running.
void zorvasmxl_sios_ClearEvent(HEALTH_DATA *hd, std::uint8_t event);
int zorvasmxl_sios_HandleBmcReset(HEALTH_DATA *hd);
int zorvasmxl_sios_BmcIsReady(ZORVASMXL_DATA *inst);
// Puts every entry back to its default (tests).
void zorvasmxl_later_defaults();

}  // namespace zorvasmxl
