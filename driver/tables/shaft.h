// The hardware description table (SHAFT): its records, the parser that
// fills HEALTH_DATA from a patched copy, the environment region reader and
// the patch table. Every multi-byte field is little-endian and unaligned.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/data/ftr_data.h"
#include "driver/data/health_data.h"

#define SHAFT_PACKED __attribute__((packed))

constexpr int SHAFT_MAX_REGIONS = 3;
constexpr int SHAFT_END_SIGNATURE_LEN = 7;
constexpr int SHAFT_HEADER_FIXED = 9;   // bytes before the region offsets

struct SHAFT_PACKED SHAFTHEADER {
    char Signature[4];                  // "$SHF" ("$SHP" for the patch table)
    std::uint8_t ucSpecMinor;
    std::uint8_t ucSpecMajor;
    std::uint16_t usEndOffset;          // where "$ENDSHF" stands
    std::uint8_t ucNumRegions;
    std::uint16_t usRegionOffset[SHAFT_MAX_REGIONS];
};
static_assert(offsetof(SHAFTHEADER, usEndOffset) == 6);
static_assert(offsetof(SHAFTHEADER, ucNumRegions) == 8);
static_assert(offsetof(SHAFTHEADER, usRegionOffset) == 9);

constexpr std::uint8_t SHAFT_REGION_SSR = 1;
constexpr std::uint8_t SHAFT_REGION_FEATURE = 2;
constexpr std::uint8_t SHAFT_REGION_ENV = 3;

struct SHAFT_PACKED SHAFTREGION {
    std::uint8_t ucRegionId;
    std::uint16_t usRegionLength;       // bytes after this head
};
static_assert(sizeof(SHAFTREGION) == 3);

constexpr std::uint8_t SHAFT_PRESENT = 0x01;   // ucFlags bit 0 of every record

// Records of the SSR and environment regions (and of the patch table).
struct SHAFT_PACKED SHAFTSSRRECORD {
    std::uint8_t ucType;
    std::uint8_t ucFlags;
    std::uint8_t ucLength;              // bytes after this 3-byte head
    std::uint8_t ucSubType;             // first data byte
};
static_assert(sizeof(SHAFTSSRRECORD) == 4);
using SHAFTENVRECORD = SHAFTSSRRECORD;

constexpr std::uint8_t SSR_ASIC_INFO = 1;
constexpr std::uint8_t SSR_REVISION = 2;
constexpr std::uint8_t SSR_NMI_INFO = 3;
constexpr std::uint8_t SSR_MCA_INFO = 4;
constexpr std::uint8_t SSR_BLOWOUT_INFO = 5;

struct SHAFT_PACKED SHAFTCOMMONDATA {
    std::uint8_t ucId;
    std::uint8_t ucTypeOf;
    std::uint16_t Location;
    std::uint8_t ucReadDelay;
    std::uint8_t ucVerifyDelay;
    std::uint8_t ucSetDelay;
    std::uint8_t ucReadVerifyCount;
    std::uint16_t RedGroup;
    std::uint16_t NonRedReaction;
    std::uint16_t RedReaction;
    std::uint8_t ucFeatureParam1;
    std::uint8_t ucFeatureParam2;
};
static_assert(sizeof(SHAFTCOMMONDATA) == 16);
static_assert(offsetof(SHAFTCOMMONDATA, RedGroup) == 8);
static_assert(offsetof(SHAFTCOMMONDATA, NonRedReaction) == 10);

struct SHAFT_PACKED SHAFTFEATURERECORD {
    std::uint8_t ucType;
    std::uint8_t ucFlags;
    std::uint8_t ucLength;              // bytes after this 4-byte head
    std::uint8_t ucFixedLength;         // common data and kind fields
    SHAFTCOMMONDATA CommonData;         // then kind fields, then mechanisms
};
static_assert(offsetof(SHAFTFEATURERECORD, CommonData) == 4);
static_assert(sizeof(SHAFTFEATURERECORD) == 20);

// Feature kinds (ucType of a feature record).
constexpr std::uint8_t SHAFT_FAN = 0x20;
constexpr std::uint8_t SHAFT_TEMP = 0x30;
constexpr std::uint8_t SHAFT_POWER_SUPPLY = 0x40;
constexpr std::uint8_t SHAFT_VRM = 0x42;
constexpr std::uint8_t SHAFT_POWER_SWITCH = 0x43;
constexpr std::uint8_t SHAFT_NONE = 0x50;
constexpr std::uint8_t SHAFT_ASR = 0x90;
constexpr std::uint8_t SHAFT_ECC = 0xA0;
constexpr std::uint8_t SHAFT_RESMEM = 0xA1;
constexpr std::uint8_t SHAFT_FAN_CONTROLLER = 0xB0;
constexpr std::uint8_t SHAFT_INDICATOR = 0xD0;
constexpr std::uint8_t SHAFT_SHUTDOWN = 0xE0;
constexpr std::uint8_t SHAFT_POWER_STATE = 0xE1;
constexpr std::uint8_t SHAFT_HEALTH_REQUEST = 0xE2;
constexpr std::uint8_t SHAFT_CRASH_CART = 0xE3;
constexpr std::uint8_t SHAFT_GENERIC_INT = 0xE4;

// ---- mechanisms ------------------------------------------------------------------
// One 32-byte slot of a feature's mechanism block. ASIC mechanisms (kind
// 0x20) each write only their own group; other kinds lay their payload
// out from byte 2.
constexpr std::uint8_t MECH_ASIC = 0x20;
constexpr std::uint8_t MECH_IIC = 0x22;
constexpr std::uint8_t MECH_IIC_INT = 0x24;
constexpr std::uint8_t MECH_BLOWOUT_CTLR = 0x27;

constexpr std::uint8_t MECH_ASIC_COMPOSITE = 1;
constexpr std::uint8_t MECH_ASIC_GPI = 2;
constexpr std::uint8_t MECH_ASIC_FUNCREAD = 3;
constexpr std::uint8_t MECH_ASIC_SETUP = 4;
constexpr std::uint8_t MECH_ASIC_POLLING = 5;
constexpr std::uint8_t MECH_ASIC_BLOWOUT = 6;
constexpr std::uint8_t MECH_ASIC_FIELD = 7;

struct SHAFT_PACKED SHAFTMECHGPI {        // group 2
    std::uint8_t ucGpiBit;
    std::uint8_t ucData[3];
    std::uint8_t ucAsic;
};
struct SHAFT_PACKED SHAFTMECHFUNCREAD {   // group 3
    std::uint8_t ucFlags;
    std::uint8_t ucIndex;
    std::uint8_t ucParam;
    std::uint8_t ucMask;
    std::uint8_t ucValue;
    std::uint8_t ucAsic;
};
struct SHAFT_PACKED SHAFTMECHSETUP {      // group 4
    std::uint8_t ucFlags;
    std::uint8_t ucData[3];
    std::uint8_t ucAsic;
};
struct SHAFT_PACKED SHAFTMECHPOLL {       // group 5
    std::uint8_t ucPollPeriod;
    std::uint8_t ucParam;
    std::uint8_t ucAsic;
};
struct SHAFT_PACKED SHAFTMECHFIELD {      // group 7
    std::uint32_t ulMask;
    std::uint8_t ucData[3];
};
struct SHAFT_PACKED SHAFTMECHASIC {
    SHAFTMECHGPI Gpi;
    std::uint16_t usComposite;            // group 1: composite flag word
    SHAFTMECHFUNCREAD FuncRead;
    SHAFTMECHSETUP Setup;
    SHAFTMECHPOLL Poll;
    std::uint8_t ucBlowoutAsic;           // group 6
    SHAFTMECHFIELD Field;
};
struct SHAFT_PACKED SHAFTMECHIIC {        // 0x22 sub-types 2 and 3
    std::uint8_t ucDevAddr;
    std::uint8_t ucBus;
    std::uint8_t ucFlags;
    std::uint8_t ucMask;
    std::uint8_t ucValue;
};

struct SHAFT_PACKED SHAFTMECHANISM {
    std::uint8_t ucKind;                  // 0: slot unused
    std::uint8_t ucSubType;
    union SHAFT_PACKED {
        SHAFTMECHASIC Asic;
        SHAFTMECHIIC Iic;
        std::uint8_t ucData[30];
    };
};
static_assert(sizeof(SHAFTMECHANISM) == 32);
static_assert(offsetof(SHAFTMECHANISM, Asic) + offsetof(SHAFTMECHASIC, Gpi) == 2);
static_assert(offsetof(SHAFTMECHANISM, Asic) + offsetof(SHAFTMECHASIC, usComposite) == 7);
static_assert(offsetof(SHAFTMECHANISM, Asic) + offsetof(SHAFTMECHASIC, FuncRead) == 9);
static_assert(offsetof(SHAFTMECHANISM, Asic) + offsetof(SHAFTMECHASIC, Setup) == 15);
static_assert(offsetof(SHAFTMECHANISM, Asic) + offsetof(SHAFTMECHASIC, Poll) == 20);
static_assert(offsetof(SHAFTMECHANISM, Asic) + offsetof(SHAFTMECHASIC, ucBlowoutAsic) == 23);
static_assert(offsetof(SHAFTMECHANISM, Asic) + offsetof(SHAFTMECHASIC, Field) == 24);
static_assert(offsetof(SHAFTMECHANISM, Iic) + offsetof(SHAFTMECHIIC, ucBus) == 3);

// The eight slots of a feature in memory order. Table slot numbers:
// 1 status, 2 status 2, 3 presence, 4 set-up, 5 interrupt, 6 reading,
// 7 polling, 8 blowout.
struct SHAFTMECHBLOCK {
    SHAFTMECHANISM MechStatus;      // slot 1, position 0
    SHAFTMECHANISM MechStatus2;     // slot 2, position 32
    SHAFTMECHANISM MechPresence;    // slot 3, position 64
    SHAFTMECHANISM MechInterrupt;   // slot 5, position 96
    SHAFTMECHANISM MechReading;     // slot 6, position 128
    SHAFTMECHANISM MechSetup;       // slot 4, position 160
    SHAFTMECHANISM MechPolling;     // slot 7, position 192
    SHAFTMECHANISM MechBlowout;     // slot 8, position 224
};
static_assert(sizeof(SHAFTMECHBLOCK) == MGMT_MECH_BLOCK);
static_assert(offsetof(SHAFTMECHBLOCK, MechInterrupt) == 96);
static_assert(offsetof(SHAFTMECHBLOCK, MechSetup) == 160);
static_assert(offsetof(SHAFTMECHBLOCK, MechPolling) == 192);
static_assert(offsetof(SHAFTMECHBLOCK, MechBlowout) == 224);

// Position in the block of table slot `slot` (1-8), or -1.
int ShaftSlotPosition(int slot);

// ---- the parts of the private records the parser places ------------------------------
// Each kind keeps these where its private record says (see shaft.cpp).
struct SHAFT_PACKED SHAFTFEATUREENTRY {
    std::uint16_t NonRedReaction;
    std::uint16_t RedReaction;
    std::uint8_t ucFeatureParam1;
    std::uint8_t ucFeatureParam2;
};
struct SHAFT_PACKED SHAFTFANENTRY {
    SHAFTFEATUREENTRY Common;
    std::uint8_t ucFanParam;
};
struct SHAFT_PACKED SHAFTTEMPENTRY {
    SHAFTFEATUREENTRY Common;
    std::uint16_t usSensorParam;
    std::uint8_t ucChassis[3];
    std::uint8_t ucId;
    std::uint8_t ucLocation;             // low 5 bits of Location
    std::uint8_t ucCelciusTemperature;
};
struct SHAFT_PACKED SHAFTPSENTRY {
    SHAFTFEATUREENTRY Common;
    std::uint8_t ucChassis[3];
    std::uint8_t ucId;
};
struct SHAFT_PACKED SHAFTVRMENTRY {
    SHAFTFEATUREENTRY Common;
    std::uint8_t ucChassis[3];
    std::uint8_t ucSlot;
    std::uint8_t ucSocket;
    std::uint8_t ucPowers;
};
struct SHAFT_PACKED SHAFTECCENTRY {
    SHAFTFEATUREENTRY Common;
    std::uint8_t EccParam1;
    std::uint8_t EccParam2;
};
struct SHAFT_PACKED SHAFTSMALLENTRY {    // power state, health request
    SHAFTFEATUREENTRY Common;
    std::uint8_t ucState;
};
// Fan controllers: after the common info in the record's head.
struct SHAFT_PACKED SHAFTFANCTLRENTRY {
    SHAFTFEATUREENTRY Common;
    std::uint16_t usCntlrParam;          // sub-types 8, 10, 16
    // the ADM1029 part (sub-type 6)
    std::uint16_t usAdmInitDataLength;
    std::uint8_t ucAdmCntlrParam;
    std::uint8_t ucAdmInitTable[256];
    // the ADT74xx part (sub-types 8, 10, 16)
    std::uint16_t usInitDataLength;
    std::uint8_t ucCntlrParam;
    std::uint8_t ucInitTable[256];
};
static_assert(sizeof(SHAFTFANCTLRENTRY) <= sizeof(FANCTLRDATA::ucKind));

// ---- the environment block ------------------------------------------------------------
struct SHAFT_PACKED SHAFTENVDATA {
    std::uint8_t ucRomPresent;
    std::uint8_t ucRom[4];
    std::uint8_t ucOsPresent;
    std::uint8_t ucOs[24];
};
static_assert(sizeof(SHAFTENVDATA) == 30);

// ---- parser ---------------------------------------------------------------------------------
// 1 when the table was accepted.
int ParseSHAFT(const std::uint8_t *table, HEALTH_DATA *hd);
// 1 when the regions looked at accounted exactly for the table; the caller zeroes `out`.
int ParseSHAFTEnv(const std::uint8_t *table, SHAFTENVDATA *out);
// Forgets the per-kind duplicate counts and the saved version byte (module unload).
void ShaftParserUnload();

int ParseSSRData(const std::uint8_t *data, HEALTH_DATA *hd, std::uint32_t length);
int ParseFeatureData(const std::uint8_t *data, HEALTH_DATA *hd, std::uint32_t length);
int ParseEnvData(const std::uint8_t *data, SHAFTENVDATA *out, std::uint32_t length);
int ParseShaftAsmAsicInfo(const std::uint8_t *record, HEALTH_DATA *hd);
int ParseShaftRevision(const std::uint8_t *record, HEALTH_DATA *hd);
int ParseShaftNmi(const std::uint8_t *record, HEALTH_DATA *hd);
int ParseShaftMca(const std::uint8_t *record, HEALTH_DATA *hd);
int ParseShaftBlowout(const std::uint8_t *record, HEALTH_DATA *hd);
int ParseShaftRom(const std::uint8_t *record, SHAFTENVDATA *out);
int ParseShaftOs(const std::uint8_t *record, SHAFTENVDATA *out);

// Decodes the common data; takes 16 from both counters, sets *error when
// either held fewer.
void ParseCommonData(const SHAFTCOMMONDATA *common, COMMONFEATUREINFO *info, std::uint16_t *non_red_reaction,
                     std::uint16_t *red_reaction, std::uint8_t *param1, std::uint8_t *param2, std::uint32_t *total_left,
                     std::uint32_t *fixed_left, OSFEATUREHNDLERS *block, std::uint8_t *error);
// Delay byte -> microseconds.
std::uint32_t ShaftDelayMicroseconds(std::uint8_t delay);
void ParseFeatureMechanisms(SHAFTMECHBLOCK *slots, const std::uint8_t *list, std::uint32_t *total_left,
                            std::uint8_t *mechanism_error, const std::uint8_t *stop);
// 0 success, 1 failure; the cursor and the counter advance in any case.
int ParseMechanism(SHAFTMECHANISM *slot, const std::uint8_t **cursor, std::uint32_t *left);

// One record of a kind: 0 taken or quietly refused, non-zero to reject the table.
int ParseFan(const std::uint8_t *record, HEALTH_DATA *hd);
int ParseSensor(const std::uint8_t *record, HEALTH_DATA *hd);
int ParsePowerSupply(const std::uint8_t *record, HEALTH_DATA *hd);
int ParseVrm(const std::uint8_t *record, HEALTH_DATA *hd);
int ParsePowerSwitch(const std::uint8_t *record, HEALTH_DATA *hd);
int ParseAsr(const std::uint8_t *record, HEALTH_DATA *hd);
int ParseEcc(const std::uint8_t *record, HEALTH_DATA *hd);
int ParseResilientMemory(const std::uint8_t *record, HEALTH_DATA *hd);
int ParseFanController(const std::uint8_t *record, HEALTH_DATA *hd);
int ParseIndicator(const std::uint8_t *record, HEALTH_DATA *hd);
int ParseShutDown(const std::uint8_t *record, HEALTH_DATA *hd);
int ParsePowerState(const std::uint8_t *record, HEALTH_DATA *hd);
int ParseHealthRequest(const std::uint8_t *record, HEALTH_DATA *hd);
int ParseCrashCart(const std::uint8_t *record, HEALTH_DATA *hd);
int ParseGenericInterrupt(const std::uint8_t *record, HEALTH_DATA *hd);

// Where each kind keeps the parser's part of its private record.
SHAFTFEATUREENTRY *ShaftEntry(HEALTH_DATA *hd, std::uint8_t type, int index);

// ---- patch table ------------------------------------------------------------------------------
// 1 when the whole patch table was applied to the SHAFT copy of
// `shaft_size` bytes.
int PatchSHAFT(std::uint8_t *shaft, std::uint32_t shaft_size, const std::uint8_t *patch);
int ParsePatchSSRData(const std::uint8_t *record, std::uint32_t region_length, const std::uint8_t *shaft,
                      std::uint32_t shaft_size);
int ParsePatchRevision(const std::uint8_t *record, const std::uint8_t *shaft, std::uint32_t shaft_size);
int ParsePatchDataRegion(const std::uint8_t *data, std::uint32_t region_length, std::uint8_t *shaft,
                         std::uint32_t shaft_size);
int ParseFixedData(const std::uint8_t *data, std::uint32_t record_length, std::uint8_t *shaft, std::uint32_t shaft_size);
int ParseVarData(const std::uint8_t *data, std::uint32_t record_length, std::uint8_t *shaft, std::uint32_t shaft_size);

// OutErr level of every message of the table code.
constexpr std::uint32_t SHAFT_MSG_LEVEL = 0x30;
