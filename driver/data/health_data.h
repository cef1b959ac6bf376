// HEALTH_DATA: the one state block of the health library. Its public region
// is packed and each public record is the answer format of one data-table
// type; the private region holds the feature kinds' working records.
// Private records are given their fields by the kinds that own them; until
// then each holds a reserved area of a fixed size.
#pragma once
#include "vnl/tovek_records.h"
#include <cstddef>
#include <cstdint>

#include "driver/data/asic_data.h"
#include "driver/data/ftr_data.h"
#include "vnl/iml.h"

#define HD_PACKED __attribute__((packed))

// ---- counts -------------------------------------------------------------------
constexpr int MGMT_MAX_POWER_SUPPLIES = 4;
constexpr int MGMT_MAX_THERMAL_SENSORS = 32;
constexpr int MGMT_MAX_FANS = 10;
constexpr int MGMT_MAX_FAN_CONTROLLERS = 5;
constexpr int MGMT_MAX_INDICATORS = 4;
constexpr int MGMT_MAX_DCDC = 32;
constexpr int MGMT_MAX_RTC = 1;
constexpr int MGMT_MAX_NVRAM = 2;
constexpr int MGMT_MAX_ECC = 1;
constexpr int MGMT_MAX_ASR = 1;
constexpr int MGMT_MAX_IIC_MASTERS = 4;
constexpr int MGMT_MAX_NVRAM_CONTENTS = 256;
constexpr int MGMT_NMI_SOURCE_REGS = 32;
constexpr int MGMT_MECH_BLOCK = 256;   // eight mechanism slots of a feature

// ---- shared public parts --------------------------------------------------------
struct HD_PACKED COMMONFEATUREINFO {
    std::uint8_t ucDataAvailable;
    std::uint16_t DeviceState;
    std::uint16_t FeatureState;   // bit 0 detected/present, 1 initialised, 2 enabled
    std::uint8_t ucId;
    std::uint8_t ucTypeOf;
    std::uint16_t Location;
    std::uint16_t RedGroup;
    std::uint16_t Reaction;       // FEATUREREACTION bits
};
static_assert(sizeof(COMMONFEATUREINFO) == 13);

// FEATUREREACTION bits of COMMONFEATUREINFO.Reaction
constexpr std::uint16_t bit_ShutdownReq = 0x01;
constexpr std::uint16_t bit_Shutdown = 0x02;
constexpr std::uint16_t bit_Blowout = 0x04;
constexpr std::uint16_t bit_DisplayWarning = 0x08;
constexpr std::uint16_t bit_DisplayError = 0x10;
constexpr std::uint16_t bit_ImmediatePowerOff = 0x20;
constexpr std::uint16_t bit_HardPowerReset = 0x40;
constexpr std::uint16_t bit_DedicatedIndicator = 0x80;

// FeatureState bits
constexpr std::uint16_t bit_Detected = 0x1;
constexpr std::uint16_t bit_Avail = 0x2;
constexpr std::uint16_t bit_Enabled = 0x4;

// The three-byte header most kinds answer.
struct HD_PACKED KINDHEADER {
    std::uint8_t ucNumSupportedByChassis;
    std::uint8_t ucDataAvailable;
    std::uint8_t ucMaximum_ucID;
};
static_assert(sizeof(KINDHEADER) == 3);

// Count and availability only.
struct HD_PACKED SHORTHEADER {
    std::uint8_t ucNumSupportedByChassis;
    std::uint8_t ucDataAvailable;
};
static_assert(sizeof(SHORTHEADER) == 2);

struct HD_PACKED EVT_MINIHEADER {
    std::uint32_t dwEvtNumber;
    std::uint8_t bSeverity;
};
static_assert(sizeof(EVT_MINIHEADER) == 5);

// ---- event log ------------------------------------------------------------------
struct HD_PACKED EVENTLOGHEADER {
    std::uint8_t ucLogType;
    std::uint8_t ucDataAvailable;
    std::uint8_t ucNumSupportedByChassis;
};
static_assert(sizeof(EVENTLOGHEADER) == 3);

// EVENTLOGJADATA: vnl/tovek_records.h

// ---- power supplies ---------------------------------------------------------------
struct HD_PACKED POWERSUPPLYHEADER {
    std::uint8_t ucNumSupportedByChassis;
    std::uint8_t ucDataAvailable;
    std::uint8_t ucTotalHealthyPresent;
    std::uint8_t ucPowerSubsystemRedundant;
    std::uint8_t ucMaximum_ucID;
};
static_assert(sizeof(POWERSUPPLYHEADER) == 5);

struct HD_PACKED POWERSUPPLYBASIC {
    std::uint8_t ucDataAvailable;
    std::uint16_t PsDescriptor;
};
static_assert(sizeof(POWERSUPPLYBASIC) == 3);

struct HD_PACKED POWERSUPPLYNUMBERS {
    std::uint8_t ucPresent;
    std::uint8_t ucNumberOfRatings;
    std::uint8_t ucNumberOfChannels;
    std::uint8_t ucNumberOfSensors;
    std::uint8_t ucNumberOfFans;
};
static_assert(sizeof(POWERSUPPLYNUMBERS) == 5);

struct HD_PACKED REVLEVEL {
    std::uint8_t ucMajorRev;
    std::uint8_t ucMinorRev;
};

struct HD_PACKED POWERSUPPLYPOWERDATA {
    std::uint8_t ucPresent;
    std::uint32_t ulMilliLineVoltage;
    std::uint32_t ulMilliPowerCapacity;
    std::uint32_t ulMilliPower;
    EVT_MINIHEADER EvtCommon;
    EVT_POWER_SUPPLY_FAILURE Evt;          // its last byte starts the chassis name
    char cChassisNameContinued[31];
    std::uint32_t ulBrownOutsThisBoot;
    std::uint32_t ulLineHitsThisBoot;
    std::uint32_t ulBadLineVoltageThisBoot;
    char szSerialNumber[32];
    char szModelNumber[32];
    std::uint8_t ucAutoRev[3];
    REVLEVEL RevLevel;
};
static_assert(sizeof(EVT_POWER_SUPPLY_FAILURE) == 6);
static_assert(sizeof(POWERSUPPLYPOWERDATA) == 136);

struct HD_PACKED POWERSUPPLYRATINGDATA {
    std::uint8_t ucPresent;
    std::uint32_t ulThresholdVoltage;
    std::uint32_t ulTotalOutputPowerWatts;
};
static_assert(sizeof(POWERSUPPLYRATINGDATA) == 9);

struct HD_PACKED POWERSUPPLYCHANNELDATA {
    std::uint8_t ucPresent;
    std::uint32_t ulMilliNominalVolts;
    std::uint32_t ulMilliVolts;
    std::uint32_t ulMilliCurrent;
    std::uint32_t ulMilliPower;
    std::uint32_t ulMilliPowerCapacity;
    std::uint32_t ulMaximumSurgeCurrent;
    std::uint32_t ulMaximumWorkingCurrent;
    std::uint8_t bSeverity;
    std::uint32_t ulMilliMinVoltage;
    std::uint32_t ulMilliMaxVoltage;
    std::uint32_t ulMilliMinCurrent;
    std::uint32_t ulMilliMaxCurrent;
};
static_assert(sizeof(POWERSUPPLYCHANNELDATA) == 46);

struct HD_PACKED POWERSUPPLYTEMPDATA {
    std::uint8_t ucPresent;
    std::uint8_t ucCelciusTemp;
    std::uint8_t ucThresholdCelciusTemp;
};
static_assert(sizeof(POWERSUPPLYTEMPDATA) == 3);

struct HD_PACKED POWERSUPPLYCOOLINGFANDATA {
    std::uint8_t ucPresent;
    std::uint8_t ulType;
    std::uint8_t ulSpeedState;
};
static_assert(sizeof(POWERSUPPLYCOOLINGFANDATA) == 3);

struct HD_PACKED POWERSUPPLYBLOCKS {
    COMMONFEATUREINFO CommonInfo;
    POWERSUPPLYBASIC PowerSupplyBasic;
    POWERSUPPLYNUMBERS PowerSupplyNumbers;
    POWERSUPPLYPOWERDATA PowerSupplyPower;
    POWERSUPPLYRATINGDATA Ratings[4];
    POWERSUPPLYCHANNELDATA Channels[4];
    POWERSUPPLYTEMPDATA Temps[4];
    POWERSUPPLYCOOLINGFANDATA Fans[2];
};
static_assert(sizeof(POWERSUPPLYBLOCKS) == 395);

// ---- temperature ------------------------------------------------------------------
using TEMPERATUREHEADER = KINDHEADER;

struct HD_PACKED TEMPERATUREBASIC {
    std::uint8_t ucDataAvailable;
    std::uint16_t TempDescriptor;
    std::uint8_t bOverThreshold;
};
static_assert(sizeof(TEMPERATUREBASIC) == 4);

struct HD_PACKED TEMPERATURENUMBERS {
    std::uint8_t ucDataAvailable;
    std::uint8_t ucTemperatureIsValid;
    std::uint8_t ucCelciusTemperature;
    std::uint8_t ucThresholdIsValid;
    std::uint8_t ucCelciusThreshold;
    std::uint8_t ucPrevTempIsValid;
    std::uint8_t ucPrevTemperature;
};
static_assert(sizeof(TEMPERATURENUMBERS) == 7);

struct HD_PACKED TEMPERATUREBLOCKS {
    COMMONFEATUREINFO CommonInfo;
    TEMPERATUREBASIC TempBasic;
    TEMPERATURENUMBERS TempNumbers;
};
static_assert(sizeof(TEMPERATUREBLOCKS) == 24);

// Built on demand (not kept in the block): the sensor's last event.
struct HD_PACKED TEMPERATURELM75DATA {
    std::uint8_t ucPresent;
    EVT_MINIHEADER EvtCommon;
    EVT_MACH_OVERHEAT Evt;                 // its last byte starts the chassis name
    char cChassisNameContinued[31];
    std::uint8_t ucThresholdCelciusTemp;
    std::uint8_t ucHFATThresholdDataPresent;
    std::uint8_t ucThresholdGracefulShutdown;
    std::uint8_t ucThresholdImmediateShutdown;
};
static_assert(sizeof(TEMPERATURELM75DATA) == 48);
static_assert(offsetof(TEMPERATURELM75DATA, Evt) + offsetof(EVT_MACH_OVERHEAT, cChassisName) == 12);

// ---- fans ------------------------------------------------------------------------
struct HD_PACKED FANHEADER {
    std::uint8_t ucNumSupportedByChassis;
    std::uint8_t ucDataAvailable;
    std::uint8_t ucNumFanControllers;
    std::uint8_t ucMaximum_ucID;
};
static_assert(sizeof(FANHEADER) == 4);

struct HD_PACKED FANBASIC {
    std::uint8_t ucDataAvailable;
    std::uint16_t FanDescriptor;
    std::uint8_t ucSpinTypeIsValid;
    std::uint8_t ucSpinType;
    std::uint8_t ucSpeedStateIsValid;
    std::uint8_t ucSpeedState;
    std::uint8_t ucSpeedPctIsValid;
    std::uint8_t ucSpeedPct;
    std::uint16_t SharedRedGroup;
};
static_assert(sizeof(FANBASIC) == 11);

struct HD_PACKED FANTOOL {
    std::uint8_t ucDataAvailable;
    std::uint8_t ucBlowoutDeltaIsValid;
    std::uint8_t ucBlowoutDelta;
    std::uint8_t ucVoltageIsValid;
    std::uint32_t ulVoltage;
    std::uint8_t ucTachRpmIsValid;
    std::uint8_t ucTachometer;
    std::uint8_t ucDeltaFanShiftIsValid;
    std::uint8_t ucDeltaFanShift;
    std::uint8_t ucDeltaTempIsValid;
    std::uint8_t ucDeltaTemp;
    std::uint8_t ucFanSpeedIsValid;
    std::uint8_t ucFanSpeed;
    std::uint8_t ucControllerNumIsValid;
    std::uint8_t ucControllerNum;
};
static_assert(sizeof(FANTOOL) == 18);

struct HD_PACKED FANBLOCKS {
    COMMONFEATUREINFO CommonInfo;
    FANBASIC FanBasic;
    std::uint8_t ucReserved;
    std::uint8_t ucRedundant;
    std::uint8_t ucPartnerValid;
    std::uint8_t ucRedundantPartner;
    FANTOOL FanTool;
};
static_assert(sizeof(FANBLOCKS) == 46);

// Built on demand: the fan's last event.
struct HD_PACKED FANDDATA {
    std::uint8_t ucPresent;
    EVT_MINIHEADER EvtCommon;
    EVT_MACH_FAN_FAIL Evt;                 // its last byte starts the chassis name
    char cChassisNameContinued[31];
    std::uint8_t ucType;
    std::uint8_t ucSpeedState;
    std::uint8_t ucRedundant;
    std::uint8_t ucRedundantPartner;
};
static_assert(sizeof(FANDDATA) == 47);
static_assert(offsetof(FANDDATA, Evt) + offsetof(EVT_MACH_FAN_FAIL, cChassisName) == 11);

// ---- indicators -----------------------------------------------------------------
using INDCHEADER = KINDHEADER;

struct HD_PACKED INDCBASIC {
    std::uint8_t ucDataAvailable;
    std::uint8_t ucCurrState;
    std::uint16_t IndcDescriptor;
    std::uint8_t ucCRUReturnCode;
};
static_assert(sizeof(INDCBASIC) == 5);

struct HD_PACKED INDCBLOCKS {
    COMMONFEATUREINFO CommonInfo;
    INDCBASIC IndcBasic;
};
static_assert(sizeof(INDCBLOCKS) == 18);

// ---- VRMs (DC-DC converters) ----------------------------------------------------------
using DCDCHEADER = KINDHEADER;

struct HD_PACKED DCDCBASIC {
    std::uint8_t ucDataAvailable;
    std::uint16_t DcDcDescriptor;
    std::uint8_t ucPowers;
    std::uint8_t ucSlot;
    std::uint8_t ucSocket;
};
static_assert(sizeof(DCDCBASIC) == 6);

struct HD_PACKED DCDCBLOCKS {
    COMMONFEATUREINFO CommonInfo;
    DCDCBASIC DcDcBasic;
    std::uint8_t ucKindData[4];
};
static_assert(sizeof(DCDCBLOCKS) == 23);

// ---- real-time-clock battery (answers as empty) ------------------------------------------
using RTCHEADER = KINDHEADER;
struct HD_PACKED RTCBASIC {
    std::uint8_t ucDataAvailable;
};
struct HD_PACKED RTCBLOCKS {
    COMMONFEATUREINFO CommonInfo;
    RTCBASIC RtcBasic;
};
static_assert(sizeof(RTCBLOCKS) == 14);

// ---- power switch, LCD ----------------------------------------------------------------
using POWERSWITCHHEADER = SHORTHEADER;
struct HD_PACKED POWERSWITCHDATA {
    std::uint8_t ucPresent;
    std::uint32_t ulPowerSwitchState;
    std::uint32_t ulPowerSwitchDelay;
    std::uint8_t ucTypeOf;
};
static_assert(sizeof(POWERSWITCHDATA) == 10);

using LCDHEADER = SHORTHEADER;
struct HD_PACKED LCDDATA {
    std::uint8_t ucPresent;
    std::uint32_t ulLCDWidth;
    std::uint32_t ulLCDLines;
};
static_assert(sizeof(LCDDATA) == 9);

// ---- ECC, resilient memory, ASR -------------------------------------------------------
struct HD_PACKED ECCHEADER {
    std::uint8_t ucNumSupportedByChassis;
    std::uint8_t ucDataAvailable;
    std::uint8_t ucMaximum_ucID;
    std::uint8_t ucReachedWarrantyThreshold;
};
static_assert(sizeof(ECCHEADER) == 4);

struct HD_PACKED ECCBASIC {
    std::uint8_t ucDataAvailable;
    std::uint16_t EccDescriptor;
};
static_assert(sizeof(ECCBASIC) == 3);

struct HD_PACKED ECCBLOCKS {
    COMMONFEATUREINFO CommonInfo;
    ECCBASIC EccBasic;
};
static_assert(sizeof(ECCBLOCKS) == 16);

using RESMEMHEADER = SHORTHEADER;
struct HD_PACKED RESMEMBASIC {
    std::uint8_t ucDataAvailable;
    std::uint32_t ulNumberOfEvents;
};
static_assert(sizeof(RESMEMBASIC) == 5);

struct HD_PACKED RESMEMBLOCKS {
    COMMONFEATUREINFO CommonInfo;
    RESMEMBASIC ResMemBasic;
};
static_assert(sizeof(RESMEMBLOCKS) == 18);

using ASRHEADER = KINDHEADER;
struct HD_PACKED ASRBASIC {
    std::uint8_t ucDataAvailable;
    std::uint8_t ucTimeout;   // minutes
};
static_assert(sizeof(ASRBASIC) == 2);

struct HD_PACKED ASRBLOCKS {
    COMMONFEATUREINFO CommonInfo;
    ASRBASIC AsrBasic;
};
static_assert(sizeof(ASRBLOCKS) == 15);

// ---- NVRAM (answers as empty) ------------------------------------------------------------
using NVRAMHEADER = KINDHEADER;
struct HD_PACKED NVRAMBASIC {
    std::uint8_t ucDataAvailable;
    std::uint16_t NVRAMDescriptor;
    std::uint16_t usContentType;
    std::uint16_t usLengthOfNVRAM;
};
static_assert(sizeof(NVRAMBASIC) == 7);

struct HD_PACKED NVRAMCONTENTS {
    std::uint8_t ucDataAvailable;
    std::uint16_t usLengthOfNVRAM;
    std::uint8_t ucContents[MGMT_MAX_NVRAM_CONTENTS];
};
static_assert(sizeof(NVRAMCONTENTS) == 259);

struct HD_PACKED NVRAMBLOCKS {
    COMMONFEATUREINFO CommonInfo;
    NVRAMBASIC NvramBasic;
    NVRAMCONTENTS NvramContents;
};
static_assert(sizeof(NVRAMBLOCKS) == 279);

// ---- table version, power management, blade ------------------------------------------------
struct HD_PACKED PUBSHAFTVERSIONINFO {
    std::uint8_t ucDataAvailable;
    std::uint16_t ShaftSpecVersion;
    std::uint8_t ucVersionValid;
    std::uint16_t ShaftVersion;
    std::uint8_t ucFamilyValid;
    char szRomFamily[32];
};
static_assert(sizeof(PUBSHAFTVERSIONINFO) == 39);

struct HD_PACKED POWERMGMTHEADER {
    std::uint8_t ucDataAvailable;
    std::uint8_t ucNumSupportedByChassis;
    std::uint8_t ucMaximum_ucID;
    std::uint8_t ucReserved;
};
static_assert(sizeof(POWERMGMTHEADER) == 4);

struct HD_PACKED POWERMGMTDATA {
    std::uint8_t ucDataAvailable;
    std::uint8_t ucPowerMgrPresent;
    std::uint8_t ucEMPowerRequest;
    std::uint8_t ucSpeedStepCapable;
    std::uint8_t ucCurrentBladePowerLevel;
    std::uint32_t ulCurrentProcessorSpeed;
    std::uint32_t ulMaximumProcessorSpeed;
};
static_assert(sizeof(POWERMGMTDATA) == 13);

struct HD_PACKED BLADEHEADER {
    std::uint8_t ucNumSupportedByChassis;
    std::uint8_t ucDataAvailable;
    std::uint8_t ucMaximum_ucID;
    std::uint8_t ucReserved;
};
static_assert(sizeof(BLADEHEADER) == 4);

struct HD_PACKED BLADEDATA {
    std::uint8_t ucDataAvailable;
    std::uint8_t ucEMHealthStatus;
    std::uint8_t ucCrashCartPresent;
    std::uint8_t ucEMFanSpeed;
};
static_assert(sizeof(BLADEDATA) == 4);

// ---- shutdown feature and the small kinds ---------------------------------------------------
using SHUTDOWNHEADER = KINDHEADER;
struct HD_PACKED SHUTDOWNBASIC {
    std::uint8_t ucDataAvailable;
    std::uint8_t ucShutDownPending;
    std::uint8_t ucCRUReturnCode;
    std::uint32_t ulShutdownDelay;   // seconds before a requested shutdown (reason 133)
};
static_assert(sizeof(SHUTDOWNBASIC) == 7);

struct HD_PACKED SHUTDOWNBLOCKS {
    COMMONFEATUREINFO CommonInfo;
    SHUTDOWNBASIC ShutdownBasic;
};
static_assert(sizeof(SHUTDOWNBLOCKS) == 20);

using POWERSTATEHEADER = KINDHEADER;
using HEALTHREQUESTHEADER = KINDHEADER;
using CRASHCARTHEADER = KINDHEADER;
using GENINTHEADER = KINDHEADER;

struct HD_PACKED GENINTBASIC {
    std::uint8_t ucDataAvailable;
};
struct HD_PACKED GENINTBLOCKS {
    COMMONFEATUREINFO CommonInfo;
    GENINTBASIC GenIntBasic;
};
static_assert(sizeof(GENINTBLOCKS) == 14);

// ---- the public region ----------------------------------------------------------------------
struct HD_PACKED HEALTH_PUBLIC {
    EVENTLOGHEADER EventLogHeader;
    EVENTLOGJADATA EventLogData;
    POWERSUPPLYHEADER PowerHeader;
    POWERSUPPLYBLOCKS PowerData[MGMT_MAX_POWER_SUPPLIES];
    TEMPERATUREHEADER TempHeader;
    TEMPERATUREBLOCKS TempData[MGMT_MAX_THERMAL_SENSORS];
    FANHEADER FanHeader;
    FANBLOCKS FansData[MGMT_MAX_FANS];
    INDCHEADER IndcHeader;
    INDCBLOCKS IndcsData[MGMT_MAX_INDICATORS];
    DCDCHEADER DcDcHeader;
    DCDCBLOCKS DcDcData[MGMT_MAX_DCDC];
    RTCHEADER RtcHeader;
    RTCBLOCKS RtcData[MGMT_MAX_RTC];
    POWERSWITCHHEADER PowerSwitchHeader;
    POWERSWITCHDATA PowerSwitchData;
    LCDHEADER LcdHeader;
    LCDDATA LcdData;
    ECCHEADER EccHeader;
    ECCBLOCKS EccData[MGMT_MAX_ECC];
    RESMEMHEADER ResMemHeader;
    RESMEMBLOCKS ResMemData;
    ASRHEADER AsrHeader;
    ASRBLOCKS AsrData[MGMT_MAX_ASR];
    NVRAMHEADER NvramHeader;
    NVRAMBLOCKS NvramData[MGMT_MAX_NVRAM];
    PUBSHAFTVERSIONINFO ShaftVersionInfo;
    std::uint8_t ucReserved1[3];
    std::uint32_t CruStatus;
    POWERMGMTHEADER PwrMgmtHeader;
    POWERMGMTDATA PwrMgmtData;
    BLADEHEADER BladeHeader;
    BLADEDATA BladeBlocks;
    SHUTDOWNHEADER ShutdownHeader;
    SHUTDOWNBLOCKS ShutdownData;
    POWERSTATEHEADER PowerStateHeader;
    COMMONFEATUREINFO PowerStateData;
    HEALTHREQUESTHEADER HealthRequestHeader;
    COMMONFEATUREINFO HealthRequestData;
    CRASHCARTHEADER CrashCartHeader;
    COMMONFEATUREINFO CrashCartData;
    GENINTHEADER GenIntHeader;
    GENINTBLOCKS GenIntData;
    std::uint8_t ucReserved2[16];
    std::uint8_t ucLoadNotRedundant;   // the last byte of the public region
};

// ---- private region ----------------------------------------------------------------------------
// Shutdown request record (natural layout: the option byte is byte 28).
struct SHUTDOWNREQUEST {
    std::uint32_t ulReasonType;
    std::uint32_t ulAbortReasonType;
    std::uint8_t bAllowAbort;
    std::uint32_t ulPriority;
    std::uint32_t ulFeatureId;
    std::uint16_t usCountdownLength;
    std::uint32_t ulEvtNumber;
    std::uint8_t ucOption;
};
static_assert(offsetof(SHUTDOWNREQUEST, ucOption) == 28);

struct SHUTDOWNLISTNODE {
    SHUTDOWNLISTNODE *pNext;
    SHUTDOWNLISTNODE *pPrev;
    SHUTDOWNREQUEST *pRequest;
    std::uint8_t ucRefCount;
    std::uint8_t bOwned;
};

struct SHUTDOWNLISTHEAD {
    SHUTDOWNLISTNODE *pFirst;
    SHUTDOWNLISTNODE *pLast;
    SHUTDOWNLISTNODE *pActive;
    std::uint8_t ucCount;
};

struct REDGROUP;
struct REDGROUPHEAD {
    REDGROUP *pFirst;
    REDGROUP *pLast;
    std::uint8_t ucCount;
};

struct IIC_MASTER;
struct IICMASTERPTRS {
    std::uint8_t ucCount;
    IIC_MASTER *pMaster[MGMT_MAX_IIC_MASTERS];
};

// Private records of the kinds: a reserved area, then (where the kind
// has one) the eight mechanism slots.
struct PRIVPOWERSUPPLYDDATA {
    alignas(4) std::uint8_t ucKind[128];
    std::uint8_t Mechanisms[MGMT_MECH_BLOCK];
    // The kind's variant part: a sub-type 7 supply's FRU EEPROM image, or
    // the Dravin kinds' view (its NVRAM image and what the kind keeps
    // beside it).
    alignas(4) std::uint8_t ucVariant[320];
};
struct PRIVPOWERSWITCHDATA {
    std::uint8_t ucKind[64];
    std::uint8_t Mechanisms[MGMT_MECH_BLOCK];
    SHUTDOWNREQUEST SwitchShutdownRequest;   // filed by the switch of the Dravin supplies
};
struct PRIVTEMPERATUREDDATA {
    alignas(4) std::uint8_t ucKind[96];
    std::uint8_t Mechanisms[MGMT_MECH_BLOCK];
};
struct FANPRIVDATA {
    alignas(4) std::uint8_t ucKind[96];
    std::uint8_t Mechanisms[MGMT_MECH_BLOCK];
};
// Fan controller: its common info heads the record (it has no public one).
struct FANCTLRDATA {
    COMMONFEATUREINFO CommonInfo;
    alignas(4) std::uint8_t ucKind[1152];
    std::uint8_t Mechanisms[MGMT_MECH_BLOCK];
};
struct PRIVINDCDATA {
    alignas(4) std::uint8_t ucKind[32];
    std::uint8_t Mechanisms[MGMT_MECH_BLOCK];
};
struct PRIVDCDCDATA {
    alignas(4) std::uint8_t ucKind[64];
    std::uint8_t Mechanisms[MGMT_MECH_BLOCK];
};
struct PRIVNVRAMDATA {
    std::uint8_t ucKind[32];
    std::uint8_t Mechanisms[MGMT_MECH_BLOCK];
};
struct PRIVRTCDATA {
    std::uint8_t ucKind[32];
    std::uint8_t Mechanisms[MGMT_MECH_BLOCK];
};
struct PRIVECCDATA {
    std::uint8_t ucKind[800];   // the parser's entry, then 32 locations
    std::uint8_t Mechanisms[MGMT_MECH_BLOCK];
};
struct PRIVASRDATA {
    std::uint8_t ucKind[64];
    std::uint8_t Mechanisms[MGMT_MECH_BLOCK];
};
// Resilient memory: a flag for the second hot-add range, then each range's
// 64-bit start and 64-bit length, then the kind's own data.
struct PRIVMEMORYDATA {
    std::uint8_t bSecondRange;
    std::uint64_t ullStart1;
    std::uint64_t ullLength1;
    std::uint64_t ullStart2;
    std::uint64_t ullLength2;
    std::uint8_t ucKind[24576];   // 5 boards of 16 modules with their SPD
    std::uint8_t Mechanisms[MGMT_MECH_BLOCK];
};
// The ASIC block (ASICDATA, with ASICTABLEINFO) is in driver/data/asic_data.h.
// FTRSTATE, the dispatch scratch, is in driver/data/ftr_data.h.
struct PRIVSHUTDOWNDATA {
    alignas(4) std::uint8_t ucKind[64];
    std::uint8_t Mechanisms[MGMT_MECH_BLOCK];
};
struct PRIVSMALLKINDDATA {
    alignas(4) std::uint8_t ucKind[32];
    std::uint8_t Mechanisms[MGMT_MECH_BLOCK];
};

// The Lorsk kind's saved chip state: fan speeds by fan index, the blowout
// mode, and the limits by temperature index.
struct LORSKSAVEDATA {
    std::uint8_t ucSavedFanSpeed[MGMT_MAX_FANS];
    std::uint8_t ucSavedBlowoutMode;
    std::uint8_t ucSavedLowLimit[MGMT_MAX_THERMAL_SENSORS];
    std::uint8_t ucSavedHighLimit[MGMT_MAX_THERMAL_SENSORS];
};
static_assert(sizeof(LORSKSAVEDATA) == 10 + 1 + 32 + 32);

struct HEALTH_DATA : HEALTH_PUBLIC {
    PRIVPOWERSUPPLYDDATA PowerStats[MGMT_MAX_POWER_SUPPLIES];
    REDGROUPHEAD PowerGroups;
    SHUTDOWNREQUEST PowerShutdownRequest;
    PRIVPOWERSWITCHDATA PowerSwitchStats;
    PRIVTEMPERATUREDDATA TempStats[MGMT_MAX_THERMAL_SENSORS];
    SHUTDOWNREQUEST TempShutdownRequest;
    FANPRIVDATA FanStats[MGMT_MAX_FANS];
    FANCTLRDATA FanCntlrStats[MGMT_MAX_FAN_CONTROLLERS];
    REDGROUPHEAD FanGroups;
    SHUTDOWNREQUEST FanShutdownRequest;   // shared by all fans
    PRIVINDCDATA IndcStats[MGMT_MAX_INDICATORS];
    PRIVDCDCDATA DcDcStats[MGMT_MAX_DCDC];
    PRIVNVRAMDATA NvramStats[MGMT_MAX_NVRAM];
    SHUTDOWNREQUEST DcDcShutdownRequest;
    PRIVRTCDATA RtcStats[MGMT_MAX_RTC];
    PRIVECCDATA EccStats[MGMT_MAX_ECC];
    PRIVASRDATA AsrStats[MGMT_MAX_ASR];
    PRIVMEMORYDATA MemoryData;
    ASICDATA AsicData;
    IICMASTERPTRS IICMasterPtrs;
    FTRSTATE FtrState;
    // NMI information and machine-check settings from the table's SSR region
    std::uint8_t ucNmiPresent;
    std::uint8_t ucNmiSourceKind;
    std::uint8_t ucNmiRegisterCount;
    std::uint8_t ucMcaPresent;
    std::uint8_t ucMcaInfo[108];       // MCA info record bytes from byte 4
    std::uint8_t ucBlowoutInfo;
    std::uint8_t ucImlDisabled;
    LORSKSAVEDATA LorskData;
    PRIVSHUTDOWNDATA ShutdownStats;
    SHUTDOWNREQUEST ShutdownRequestData;
    PRIVSMALLKINDDATA PowerStateStats;
    PRIVSMALLKINDDATA HealthRequestStats;
    PRIVSMALLKINDDATA CrashCartStats;
    std::uint32_t ulNmiSourceRegs[MGMT_NMI_SOURCE_REGS];
    std::uint8_t ucNmiSourceRegsValid;
    SHUTDOWNLISTHEAD ShutdownList;
    PRIVSMALLKINDDATA GenIntStats;
    // processor values from SMBIOS
    std::uint8_t ucTControlValid;
    std::uint8_t ucTControl;
    std::uint8_t ucAmdOffsetsValid;
    std::uint8_t ucAmdOffsets[4];
    // the operating-system features (shutdown, power state, health request,
    // crash cart): the largest count of any of them and its availability
    SHORTHEADER OsFeatureHeader;
    // blowout check state (devaccess.h); the hold time is ucBlowoutInfo
    std::uint32_t ulBlowoutRequests;
    std::uint8_t ucBlowoutActive;
    std::uint8_t ucBlowoutMode;
    std::uint32_t ulBlowoutTimeStamp;
    std::uint32_t ulBlowoutElapsed;
    std::uint8_t ucZoneActionCache[128];
    std::uint8_t ucFailedFanForced;    // a failed fan forced full speed (fan control)
    // health LED reason counts (cru.h): [0] first LED, [1] second LED
    std::uint32_t ulHLedDegraded[2];
    std::uint32_t ulHLedFailed[2];
};

// ---- per-kind pointer functions -----------------------------------------------------------------
// Each writes the public and private record of feature `i` (Single) or the
// start of the arrays (Array). An index at or beyond the kind's array size
// writes null pointers and answers 1; otherwise the answer is 0.
int SetptrSinglePowerSupplyPtrs(HEALTH_DATA *hd, int i, POWERSUPPLYBLOCKS **pub, PRIVPOWERSUPPLYDDATA **priv);
int SetptrPowerSupplyArrayPtrs(HEALTH_DATA *hd, POWERSUPPLYBLOCKS **pub, PRIVPOWERSUPPLYDDATA **priv);
int SetptrSingleTempSensorPtrs(HEALTH_DATA *hd, int i, TEMPERATUREBLOCKS **pub, PRIVTEMPERATUREDDATA **priv);
int SetptrTempSensorArrayPtrs(HEALTH_DATA *hd, TEMPERATUREBLOCKS **pub, PRIVTEMPERATUREDDATA **priv);
int SetptrSingleFanPtrs(HEALTH_DATA *hd, int i, FANBLOCKS **pub, FANPRIVDATA **priv);
int SetptrFanArrayPtrs(HEALTH_DATA *hd, FANBLOCKS **pub, FANPRIVDATA **priv);
int SetptrSingleDCDCPtrs(HEALTH_DATA *hd, int i, DCDCBLOCKS **pub, PRIVDCDCDATA **priv);
int SetptrDCDCArrayPtrs(HEALTH_DATA *hd, DCDCBLOCKS **pub, PRIVDCDCDATA **priv);
int SetptrSingleRTCPtrs(HEALTH_DATA *hd, int i, RTCBLOCKS **pub, PRIVRTCDATA **priv);
int SetptrRTCArrayPtrs(HEALTH_DATA *hd, RTCBLOCKS **pub, PRIVRTCDATA **priv);
int SetptrSingleNVRAMPtrs(HEALTH_DATA *hd, int i, NVRAMBLOCKS **pub, PRIVNVRAMDATA **priv);
int SetptrNVRAMArrayPtrs(HEALTH_DATA *hd, NVRAMBLOCKS **pub, PRIVNVRAMDATA **priv);
int SetptrSingleECCPtrs(HEALTH_DATA *hd, int i, ECCBLOCKS **pub, PRIVECCDATA **priv);
int SetptrECCArrayPtrs(HEALTH_DATA *hd, ECCBLOCKS **pub, PRIVECCDATA **priv);
int SetptrSingleASRPtrs(HEALTH_DATA *hd, int i, ASRBLOCKS **pub, PRIVASRDATA **priv);
int SetptrASRArrayPtrs(HEALTH_DATA *hd, ASRBLOCKS **pub, PRIVASRDATA **priv);

// The I2C master of the bus that an I2C mechanism descriptor names (its
// byte 3); buses 4 and above share the last entry. Null when none is registered.
int SetptrMasterIICPtrs(IIC_MASTER **out, HEALTH_DATA *hd, const std::uint8_t *mech);
