// zorvasmxl's health library: the public feature records that data-table
// answers copy, the library's private block, the feature lists, the SDR
// parse and the generic sensor read. The library reaches the system only
// through OSPtrs and the controller only through its KCS command slot.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mpdriver/zorvasmxl/zorvasmxl.h"

namespace zorvasmxl {

// One exchange through the library's KCS slot; true when the controller
// answered with completion code 0.
struct Kcs {
    // The packet holds pointers to cc and reply of this same object, so a copied Kcs would carry a
    // packet that still points into the original.
    _KCS_REQPKT pkt{};
    // Starts as a failure, so an exchange that never stores a completion code cannot pass good().
    std::uint8_t cc = 0xFF;
    std::uint16_t reply = 0;
    int ok = 0;
    // The constructor performs the whole exchange, so the object is a finished result by the time
    // a caller can ask good() or got(). The req and resp buffers stay the caller's and must live
    // until the constructor returns; size is the room in resp, not the length expected back.
    Kcs(HEALTH_DATA *hd, std::uint8_t netfn, std::uint8_t cmd, const std::uint8_t *req, std::uint16_t len,
        std::uint8_t *resp, std::uint16_t size) {
        pkt.ucNetFn = netfn;
        pkt.ucCommand = cmd;
        pkt.pucReqData = const_cast<std::uint8_t *>(req);
        pkt.usReqDataLen = len;
        pkt.pucRespData = resp;
        pkt.usRespDataLen = size;
        pkt.pusReplyLen = &reply;
        pkt.pucCCode = &cc;
        // With no command slot filled in, ok stays 0: good() is then false and got() is 0, so
        // callers need no separate test for the slot.
        ok = OSPtrs.OsKcsExecCmd ? OSPtrs.OsKcsExecCmd(hd, &pkt, nullptr) : 0;
    }
    bool good() const { return ok && cc == 0; }
    // The length comes from the packet field that held the buffer size on the way in, not from
    // reply, and it ignores cc. Ask good() before using the bytes: a refused command can still
    // give a nonzero length.
    std::uint16_t got() const { return ok ? pkt.usRespDataLen : 0; }
};

// ---- public records (seen by users: sizes fixed) ----------------------------------------------
struct ZORV_PACKED ZORV_TEMPDATA {
    COMMONFEATUREINFO CommonInfo;
    std::uint16_t usDescriptor;
    std::uint8_t bOverThreshold;
    std::uint8_t ucCurrentTemp, bCurrentTempValid;
    std::uint8_t ucThreshold, bThresholdValid;
    std::uint8_t ucPreviousTemp, bPreviousTempValid;
    std::uint8_t bNumbersAvailable;
    std::uint8_t ucReserved;
};
// Adding up the packed fields, 11 bytes follow the common info, which leaves 13 for
// COMMONFEATUREINFO. A change in the size of that shared type therefore breaks the other records
// that begin with it as well.
static_assert(sizeof(ZORV_TEMPDATA) == 24);

struct ZORV_PACKED ZORV_FANDATA {
    COMMONFEATUREINFO CommonInfo;
    std::uint16_t usDescriptor;
    std::uint8_t ucSpinType, bSpinTypeValid;
    std::uint8_t ucSpeedState, bSpeedStateValid;
    std::uint8_t ucSpeedPercent, bSpeedPercentValid;
    std::uint16_t usSharedGroup;
    std::uint8_t ucReserved;
};
static_assert(sizeof(ZORV_FANDATA) == 24);

struct ZORV_PACKED ZORV_PSEVENTBODY {
    std::uint8_t ucChassisType;
    std::uint8_t ucSupplyId;
    // The reserved tail pads the body to 32 bytes; a new field must be taken out of it, or
    // ZORV_POWERDATA outgrows its 152 bytes.
    std::uint8_t ucReserved[30];
};

struct ZORV_PACKED ZORV_POWERDATA {
    COMMONFEATUREINFO CommonInfo;
    std::uint16_t usDescriptor;
    std::uint8_t ucPresent;
    std::uint16_t usLineVoltage;
    std::uint16_t usCapacity;
    std::uint32_t ulPowerMilli;
    std::uint8_t LastEventHeader[8];
    ZORV_PSEVENTBODY LastEventBody;
    char ChassisName[16];
    std::uint16_t usBrownOuts, usLineHits;
    char SerialNumber[32];
    char ModelNumber[32];
    std::uint32_t ulRevision;
};
// The last event takes 40 of these bytes (8 of header, 32 of body) and the text 80 (16 + 32 + 32);
// the common info and the remaining fields make up the other 32.
static_assert(sizeof(ZORV_POWERDATA) == 152);

struct ZORV_PACKED ZORV_INDCDATA {
    COMMONFEATUREINFO CommonInfo;
    std::uint8_t ucCurrState;
    std::uint16_t usDescriptor;
    std::uint8_t ucLastReturnCode;
    std::uint8_t ucReserved;
};
static_assert(sizeof(ZORV_INDCDATA) == 18);

struct ZORV_PACKED ZORV_BLADEDATA {
    std::uint8_t ucDataAvailable, ucHealthStatus, bCrashCartPresent, ucFanSpeed;
};
static_assert(sizeof(ZORV_BLADEDATA) == 4);

struct ZORV_PACKED ZORV_PWRMETERDATA {
    COMMONFEATUREINFO CommonInfo;
    std::uint16_t usDescriptor;
    std::uint16_t usCurrentReading;
    std::uint16_t usPreviousReading;
    std::uint8_t ucReserved[3];
};
static_assert(sizeof(ZORV_PWRMETERDATA) == 22);

struct ZORV_PACKED ZORV_SDRTABLEINFO {
    std::uint8_t ucDataAvailable;
    std::uint8_t ucExtMajor, ucExtMinor, ucTableMajor, ucTableMinor;
    std::uint32_t ulTableLength;
    char TableName[32];
};
static_assert(sizeof(ZORV_SDRTABLEINFO) == 41);

// The public health data stores these records as raw arrays, and the pub_ accessors below cast one
// to the other. Equal sizes keep element i of the array and record i on the same bytes; a larger
// record would run into its neighbour.
static_assert(sizeof(ZORV_POWERDATA) == sizeof(PUBLIC_HEALTH_DATA::PowerData[0]));
static_assert(sizeof(ZORV_TEMPDATA) == sizeof(PUBLIC_HEALTH_DATA::TempData[0]));
static_assert(sizeof(ZORV_FANDATA) == sizeof(PUBLIC_HEALTH_DATA::FansData[0]));
static_assert(sizeof(ZORV_INDCDATA) == sizeof(PUBLIC_HEALTH_DATA::IndcsData[0]));
static_assert(sizeof(ZORV_BLADEDATA) == sizeof(PUBLIC_HEALTH_DATA::BladeBlocks[0]));
static_assert(sizeof(ZORV_PWRMETERDATA) == sizeof(PUBLIC_HEALTH_DATA::PwrMeterData[0]));
static_assert(sizeof(ZORV_SDRTABLEINFO) == sizeof(PUBLIC_HEALTH_DATA::SDRTableInfo));

constexpr int ZORV_MAX_TEMPS = 32, ZORV_MAX_FANS = 16, ZORV_MAX_SUPPLIES = 8, ZORV_MAX_CONTAINERS = 6;
constexpr int ZORV_EVENT_LISTS = 64;
constexpr int ZORV_SDR_SIZE = 64, ZORV_SDR_EXT_SIZE = 64;

// ---- private records ---------------------------------------------------------------------------
struct ZORV_PACKED SDR_LINEARIZATION {
    std::uint8_t ucFunction;
    std::int16_t sM;
    std::uint8_t ucTolerance;
    std::int16_t sB;
    std::int8_t cBExp;
    std::uint16_t usAccuracy;
    std::uint8_t ucAccuracyExp;
    std::int8_t cRExp;
};
static_assert(sizeof(SDR_LINEARIZATION) == 11);

// A private sensor record; a temperature keeps its previous reading in the
// byte after the linearization.
struct ZORV_PRIV_SENSOR {
    std::uint8_t Sdr[ZORV_SDR_SIZE];
    SDR_LINEARIZATION Lin;
    std::uint8_t ucPreviousTemp;
    std::uint16_t NonRedReaction;
    std::uint16_t RedReaction;
};
// 64 + 11 + 1 = 76, so the two 16-bit reactions start on an even offset and need no padding.
// Taking out ucPreviousTemp would leave the linearization ending at 75 and put a hidden byte
// there.
static_assert(sizeof(ZORV_PRIV_SENSOR) == 80);

struct ZORV_PRIV_TEMP {
    ZORV_PRIV_SENSOR S;
};

struct ZORV_PRIV_METER {
    ZORV_PRIV_SENSOR S;
    std::uint16_t usReadingBefore;
    std::uint16_t usReserved;
};

// The bundle every handler operation gets.
struct FTRSTATE {
    std::uint16_t State;
    std::int32_t lAnalogReading;
    std::int32_t lConvertedReading;
};
// Independent flags for FTRSTATE::State, so a state is a sum of them: 0x31 is bit_OpStatesValid,
// bit_Present and bit_Working. A clear bit alone is ambiguous; for bit_Redundant, test
// bit_RedundantValid first, since "not redundant" and "not known" otherwise look the same.
constexpr std::uint16_t bit_OpStatesValid = 0x01, bit_RedundantValid = 0x02, bit_AnalogDataValid = 0x04,
                        bit_Redundant = 0x08, bit_Present = 0x10, bit_Working = 0x20, bit_Degraded = 0x40,
                        bit_GenError = 0x80;

// Declared ahead because the bundle points at a feature record, while the feature record holds a
// function that takes the bundle.
struct OSFEATUREHNDLERS;
struct STATEMACHINEBUNDLE {
    OSFEATUREHNDLERS *pCurrFtr;
    HEALTH_DATA *pHealthData;
    FTRSTATE *pFtrState;
};

struct FTRPOINTERS {
    void (*pReadStatus)(STATEMACHINEBUNDLE *bundle);
};

struct OSFEATUREHNDLERS {
    // Links the record into a singly linked list. With a single link, a record cannot be on the
    // polling list and on an event list at once.
    OSFEATUREHNDLERS *pNextFtr;
    FTRPOINTERS FtrPointers;
    std::uint8_t *pFtrSDR;
    std::uint8_t ucFtrIndex;
    std::uint8_t ucFtrRedundRec;
    std::uint8_t bInUse;
};

struct INSRTFUNCBLOCK {
    void (*Standard)(OSFEATUREHNDLERS *ftr);
    void (*Polling)(OSFEATUREHNDLERS *ftr);
};

struct DYNAPOLL {
    std::uint8_t ucState, ucMaxPollTime, ucMinPollTime, ucCurrPollTime;
};

// ---- memory records (their logic belongs to the memory code) --------------------------------
struct ZORV_PACKED _PRIVDIMMDATA {
    std::uint32_t ulSize;
    std::uint16_t usSpeed, usWidth;
    std::uint8_t ucBank, ucFormFactor, ucMemType;
    std::uint8_t ucPartNumber[16];
    std::uint8_t bInUse, bDimmPresent, bReachedEccThreshold;
    std::uint32_t ulValidSPD;
    std::uint8_t spd[256];
    std::uint32_t ulDimmStatus;
    std::uint32_t ulInterleaveGroup;
    std::uint8_t ucBankDesignation;
};
static_assert(sizeof(_PRIVDIMMDATA) == 299);

// Slots count from 1, so 33 entries give 32 usable DIMMs, and a loop over them runs from 1 to
// ZORV_MAX_DIMMS - 1.
constexpr int ZORV_MAX_BOARDS = 10, ZORV_MAX_DIMMS = 33;

struct ZORV_PACKED _PRIVBOARDDATA {
    std::uint8_t ucDataAvailable, bBoardPresent;
    std::uint32_t ulMemorySizeTotal, ulMemorySizeResilient, ulMemorySizeInUse, ulMemorySizeHotAdded;
    std::uint32_t ulError, ulMaximumCapacity, ulNumberOfSockets;
    _PRIVDIMMDATA Dimm[ZORV_MAX_DIMMS];   // slots numbered from 1
    std::uint32_t ulMirrorEvtNum, ulRAIDEvtNum, ulCfgErrorEvtNum;
    std::uint8_t bMemCfgError, bBoardRemoved, bBoardFailed, bBoardHotAdded, bBoardRemovable;
    std::uint32_t ulBoardPIRN, ulBoardStatus;
};
// 30 bytes before the slots, 33 * 299 = 9,867 for them and 25 after make 9,922.
static_assert(sizeof(_PRIVBOARDDATA) == 9922);

struct ZORV_PACKED _PRIVMEMORYDDATA {
    std::uint32_t ulNumberOfBoards, ulMaxNumberOfDimmsPerBoard;
    std::uint64_t SizeOfAddedMemory;
    _PRIVBOARDDATA Board[ZORV_MAX_BOARDS];
    std::uint8_t bMirroredMemEngaged, bReachedECCThreshold, bUseSystemBoard, ucInterleaveGroupSize, bUseStandupBoard;
};

struct ZORV_PACKED _PRIVMEMORYCONFIGSETTING {
    std::uint8_t bSettingValid, ucConfiguredForOnlineSpare, ucConfiguredForSingleBoardMirroring,
        ucConfiguredForMultiBoardMirroring, ucConfiguredForMirroring, ucConfiguredForAdvancedECC,
        ucConfiguredForHotAdd, ucConfiguredForRAID;
};

struct ZORV_PACKED _PRIVMEMORYDATA {
    _PRIVMEMORYDDATA Memory;
    std::uint8_t ucSupportsOnlineSpare, ucSupportsHotReplace, ucSupportsHotAdd, ucSupportsSingleBoardMirroring,
        ucSupportsMultiBoardMirroring, ucSupportsRAID;
    _PRIVMEMORYCONFIGSETTING TOLMSUSetting, ActiveSetting;
    std::uint32_t ulMemorySizeTotal, ulMemorySizeResilient, ulMemorySizeInUse;
    std::uint8_t bMemorySizeInUseCalculated, bMemoryInitComplete;
    std::uint16_t wSpeed;
    std::uint32_t ulMemorySubsystemStatus;
    std::uint8_t ucMemoryType;
    std::uint8_t ucReserved[4];   // the fields packed are 99,284 bytes; the record is 99,288
};
// Ten boards take 99,220 of these bytes, which makes this record by far the largest part of
// HLTH_PRIVATE. Work on it in place inside the health data; a local copy could overrun a kernel
// stack.
static_assert(sizeof(_PRIVMEMORYDATA) == 99288);

// The settings variable "QXHCPR".
struct ZORV_PACKED ASR_EVSTRUCT {
    std::uint8_t ucMajor_version, ucMinor_version;
    std::uint8_t ucTimeoutValue;   // minutes
    std::uint8_t ucReserved;
    std::uint16_t usBaseAddress, usScale;
};
static_assert(sizeof(ASR_EVSTRUCT) == 8);

struct ZORV_PRIV_ASR {
    std::uint8_t bCheckAsrEv, bAsrEVOn, bSetAsrNmi, bDriverAsr;
    std::uint16_t NonRedReaction, RedReaction;
    // Not the unit of AsrEvStruct.ucTimeoutValue: one minute there is 600 ticks here, so 10
    // minutes become 6,000.
    std::uint32_t ulAsrTicks;   // 100-ms units
    ASR_EVSTRUCT AsrEvStruct;
};

// The library's private block, after the controller block in the private
// health data (its layout is the library's own; users never see it).
struct HLTH_PRIVATE {
    std::uint8_t ucNumContainers;
    std::uint8_t bReplaceSDR;
    std::uint8_t ucTotalHealthyPresent, ucPowerSubsystemRedundant;
    std::uint8_t Containers[ZORV_MAX_CONTAINERS][ZORV_SDR_SIZE];
    OSFEATUREHNDLERS *pPollingFtrHndlrs;
    // Where polling has a single list, events have 64 separate heads. An index must stay below
    // ZORV_EVENT_LISTS, as an overrun would write into RepositoryInfo.
    OSFEATUREHNDLERS *pEventFtrHndlrs[ZORV_EVENT_LISTS];
    std::uint8_t RepositoryInfo[14];
    // IPMI cancels a reservation when the repository changes, so a kept number can go stale and
    // need a new GetSDRReservation.
    std::uint16_t usSDRReservationID;
    ZORV_PRIV_SENSOR Power[ZORV_MAX_SUPPLIES];
    ZORV_PRIV_TEMP Temp[ZORV_MAX_TEMPS];
    ZORV_PRIV_SENSOR Fan[ZORV_MAX_FANS];
    ZORV_PRIV_SENSOR Indc[1];
    ZORV_PRIV_SENSOR Blade;
    ZORV_PRIV_METER Meter;
    _PRIVMEMORYDATA MemoryData;
    ZORV_SHUTDOWN_REQUEST ShutdownRequest;
    std::uint32_t CruStatus;   // bit 0 processor LED calls, bit 1 enclosure functions
    DYNAPOLL DynaPoll;
    std::uint32_t ulPollingAsyncNotify;
    ZORV_PRIV_ASR *pAsr;   // from ASR's bring-up until the reset (the block has no room for it)
};

// Aligned from the start of the health data (the private part begins at 2,530).
constexpr std::size_t ZORV_HLTH_ALIGN = alignof(HLTH_PRIVATE);
// Rounds the end of the blocks before it up to the alignment, counted from the start of the health
// data, then takes the public size off again because zorvasmxl_hlth adds the offset to the private
// bytes. With a public size of 2,530, an alignment of 8 and an end at 3,001, the sum rounds to
// 3,008 and the offset is 478, which is not itself a multiple of 8.
constexpr std::size_t ZORV_HLTH_OFFSET =
    ((sizeof(PUBLIC_HEALTH_DATA) + ZORV_BMC_OFFSET + sizeof(_BMCCONTROL) + sizeof(BMC_STATS) + ZORV_HLTH_ALIGN - 1) &
     ~(ZORV_HLTH_ALIGN - 1)) -
    sizeof(PUBLIC_HEALTH_DATA);
// Checks the distance from the start of HEALTH_DATA; the block is really aligned only when the
// health data itself was allocated at such an address.
static_assert((sizeof(PUBLIC_HEALTH_DATA) + ZORV_HLTH_OFFSET) % ZORV_HLTH_ALIGN == 0);
static_assert(ZORV_HLTH_OFFSET + sizeof(HLTH_PRIVATE) <= sizeof(PRIVATE_HEALTH_DATA));
// Gives a view into hd, not a copy: it is valid as long as hd is and must not be freed. There is
// no null test, so check hd first.
inline HLTH_PRIVATE *zorvasmxl_hlth(HEALTH_DATA *hd) {
    return reinterpret_cast<HLTH_PRIVATE *>(hd->Private.ucReserved + ZORV_HLTH_OFFSET);
}
// The index counts from 0 and is not checked here or in the fan and power accessors that follow;
// callers keep it in range. The record is packed, so the cast asks no alignment of the array.
inline ZORV_TEMPDATA *pub_temp(HEALTH_DATA *hd, int i) {
    return reinterpret_cast<ZORV_TEMPDATA *>(hd->Public.TempData[i]);
}
inline ZORV_FANDATA *pub_fan(HEALTH_DATA *hd, int i) { return reinterpret_cast<ZORV_FANDATA *>(hd->Public.FansData[i]); }
inline ZORV_POWERDATA *pub_power(HEALTH_DATA *hd, int i) {
    return reinterpret_cast<ZORV_POWERDATA *>(hd->Public.PowerData[i]);
}
inline ZORV_INDCDATA *pub_indc(HEALTH_DATA *hd) { return reinterpret_cast<ZORV_INDCDATA *>(hd->Public.IndcsData[0]); }
inline ZORV_PWRMETERDATA *pub_meter(HEALTH_DATA *hd) {
    return reinterpret_cast<ZORV_PWRMETERDATA *>(hd->Public.PwrMeterData[0]);
}
inline ZORV_BLADEDATA *pub_blade(HEALTH_DATA *hd) {
    return reinterpret_cast<ZORV_BLADEDATA *>(hd->Public.BladeBlocks[0]);
}
inline ZORV_SDRTABLEINFO *pub_sdrinfo(HEALTH_DATA *hd) {
    return reinterpret_cast<ZORV_SDRTABLEINFO *>(hd->Public.SDRTableInfo);
}

struct DEVICEPOINTERS {
    COMMONFEATUREINFO *common;   // reaction, feature and device state
    SDR_LINEARIZATION *lin;
    ZORV_PRIV_SENSOR *priv;      // both private reactions; none for the meter and the UID
};

struct CRUCALLS {
    std::uint8_t ucCallType, ucFunction, ucSubFunction, ucCurrentState, ucReturnCode, ucValue;
};
static_assert(sizeof(CRUCALLS) == 6);

struct ZORV_PACKED LED_CONTROL_REQUEST {
    std::uint8_t ucType, ucAction, ucValue, ucSetting, ucRate;
};
struct ZORV_PACKED LED_CONTROL_RESPONSE {
    std::uint8_t ucType, ucReturnCode, ucStatus, ucSetting, ucRate;
};
static_assert(sizeof(LED_CONTROL_REQUEST) == 5 && sizeof(LED_CONTROL_RESPONSE) == 5);

extern std::uint8_t ucGlobalDebugFtrType, ucGlobalDebugFtrIndx;

// ---- the library's calls -----------------------------------------------------------------------
int OsBMCInsrtListFtr(OSFEATUREHNDLERS **head, const OSFEATUREHNDLERS *ftr);
int OsHndHandlerInsrt(HEALTH_DATA *hd, std::uint8_t *sdr, std::uint8_t index, OSFEATUREHNDLERS *ftr,
                      const INSRTFUNCBLOCK *fillers);
// The factors travel separately because neither the bundle nor the feature record has a field for
// them; OsHlthfncSetDevicePointers yields the lin that belongs to a feature.
void OsHndHandlerRead(STATEMACHINEBUNDLE *bundle, const SDR_LINEARIZATION *lin);
// The result is a whole number, so fractions of a unit cannot be returned: a raw 25 with M 1, B 0
// and RExp -1 stands for 2.5, which has no exact answer here.
std::int32_t OsConvertAnalogReading(std::int32_t raw, const SDR_LINEARIZATION *lin);
void OsHlthReset(HEALTH_DATA *hd);
int OsHlthInit(HEALTH_DATA *hd);
int OsHlthfncPollFtrs(HEALTH_DATA *hd);
void OsHlthDelete(HEALTH_DATA *hd);
void OsCruRemove(HEALTH_DATA *hd);
int OsHlthfncGetFtrStatus(HEALTH_DATA *hd, OSFEATUREHNDLERS *ftr);
int OsHlthfncSetDevicePointers(HEALTH_DATA *hd, OSFEATUREHNDLERS *ftr, DEVICEPOINTERS *out);
int OsHlthfncEnableAllFtrs(HEALTH_DATA *hd);
int OsHlthfncUpdateFtrRedundancy(HEALTH_DATA *hd, OSFEATUREHNDLERS *box);
int OsHlthfncInitFeatures(HEALTH_DATA *hd);
void AdjustTempDynaPolling(HEALTH_DATA *hd, std::uint8_t now, std::uint8_t before, std::uint8_t threshold);
int BasicPSCurrentAlive(HEALTH_DATA *hd);
int OsExecuteOEMLEDCommand(HEALTH_DATA *hd, const LED_CONTROL_REQUEST *req, LED_CONTROL_RESPONSE *ans,
                           std::uint8_t *error);
int OsSetUIDLightState(HEALTH_DATA *hd, std::uint8_t value, std::uint8_t rate, std::uint8_t *status,
                       std::uint8_t *out_rate, std::uint8_t *error);
int OsGetUIDLightState(HEALTH_DATA *hd, std::uint8_t *status, std::uint8_t *out_rate, std::uint8_t *error);
int OsSetHLEDState(HEALTH_DATA *hd, std::uint8_t type, std::uint8_t setting, std::uint8_t *out_setting);
int CruMakeEnclosureCall(CRUCALLS *call);
int CruCallIsSupported(const std::uint8_t *request);
int CruCheckReturnCode(const CMN_REGISTERS *regs);

int ParseSDRRepository(HEALTH_DATA *hd);
int ParseSDRs(HEALTH_DATA *hd, _BMCCONTROL *bc, const std::uint8_t *info);
int ParseSingleSDR(HEALTH_DATA *hd, std::uint8_t *record);
int ParseLogicalContainer(HEALTH_DATA *hd, std::uint8_t *record);
int LinkContainerRecs(HEALTH_DATA *hd, const std::uint8_t *record);
int IsContainedInThisEAR(const OSFEATUREHNDLERS *ftr, const std::uint8_t *record);
int ParseSDRExtensionsHeader(HEALTH_DATA *hd, const std::uint8_t *record);
void ParseCommonData(const std::uint8_t *record, COMMONFEATUREINFO *common, const std::uint8_t *ext,
                     SDR_LINEARIZATION *lin, std::uint16_t *non_red, std::uint16_t *red);
std::uint8_t GetZORVZoneType(const std::uint8_t *record);
std::uint16_t GetSDRReservation(HEALTH_DATA *hd);

// The OEM NVRAM channel: variables and the controller's IML.
int OsExecuteOEMNVRAMAccessCommand(HEALTH_DATA *hd, std::uint8_t *request, std::uint32_t length, std::uint8_t *answer,
                                   std::uint32_t answer_len);
int OsGetEV(HEALTH_DATA *hd, const char *name, void *buffer, std::uint32_t size, std::uint32_t *status,
            std::uint32_t *length);
int OsSetEV(HEALTH_DATA *hd, const char *name, const void *data, std::uint32_t size, std::uint32_t *status,
            std::uint32_t *written);
// Two results have to be checked, the return value and status. zorvasmxl_op_LogIMLEvent accepts
// the number only when the first is nonzero and the second is 0.
int OsLogIMLEvent(HEALTH_DATA *hd, std::uint16_t match, void *entry, std::uint8_t *status, std::uint8_t *overwrite,
                  std::uint32_t *number);
int OsGetNextIMLEvent(HEALTH_DATA *hd, std::uint16_t match, std::uint16_t length, std::uint32_t start, void *entry,
                      std::uint8_t *status, std::uint16_t *out_len, std::uint32_t *number);
int OsModifyIMLEvent(HEALTH_DATA *hd, void *entry, std::uint8_t *status);
int OsClearEntireIMLLog(HEALTH_DATA *hd, std::uint8_t byte, std::uint8_t *status);

// ASR on the controller's watchdog.
int OsInitAsr(HEALTH_DATA *hd);
int OsInsrtAsr(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *ftr);
void InsrtAsrFuncs(OSFEATUREHNDLERS *ftr);
void HandlerProcessAsr(STATEMACHINEBUNDLE *bundle);
void OsEnableAsr(HEALTH_DATA *hd);
void OsDisableAsr(HEALTH_DATA *hd);
void OsAsrAccelerate(HEALTH_DATA *hd, std::uint32_t seconds);
void OsAsrSetCheckEVFlg(HEALTH_DATA *hd);
int AsrRetrieveEvInfo(HEALTH_DATA *hd);
int AsrCheckEvEnableStatus(HEALTH_DATA *hd);
// No length is passed, so the caller must supply room for the full answer.
int AsrGetTimer(HEALTH_DATA *hd, std::uint8_t *answer);
int AsrResetTimer(HEALTH_DATA *hd);
int AsrStartStop(HEALTH_DATA *hd, std::uint8_t index, int stop, std::uint8_t *running);
void OsAsrRemove(HEALTH_DATA *hd);
// The unload's stop: a watchdog the driver owns is left stopped, whatever its last state.
void OsAsrUnload(HEALTH_DATA *hd);
// Commands 2 to 6 of the dispatcher.
int zorvasmxl_sios_AsrCommand(int cmd, void *arg, ZORVASMXL_DATA *inst);

// Data-table answers.
int DtAcquireBuffer(HEALTH_DATA *hd, void *input, std::uint32_t in_len, void *output, std::uint32_t out_len);
// out_len is the room at output and data_len the size of source. They may differ, and both are
// needed to keep a copy inside either buffer.
void DtCopyInfo(const MGMTINFO_INPUT *in, void *output, std::uint32_t out_len, std::uint32_t data_len,
                const void *source);
std::uint32_t DtVerifyPowerSupplyId(HEALTH_DATA *hd, std::uint8_t n);
std::uint32_t DtVerifySensorId(HEALTH_DATA *hd, std::uint8_t n);
std::uint32_t DtVerifyFanId(HEALTH_DATA *hd, std::uint8_t n);
std::uint32_t DtVerifyASRId(HEALTH_DATA *hd, std::uint8_t n);
std::uint32_t DtVerifyIndcId(HEALTH_DATA *hd, std::uint8_t n);
std::uint32_t DtVerifyBladeId(HEALTH_DATA *hd, std::uint8_t n);
std::uint32_t DtVerifyPowerMetId(HEALTH_DATA *hd, std::uint8_t n);

// Fills the ASR, variable and data-table rows of zorvasmxl_later.
void zorvasmxl_asr_install();

// Installs the library's entries into zorvasmxl_health and its table
// installer into zorvasmxl_later.
void zorvasmxl_health_install();

}  // namespace zorvasmxl
