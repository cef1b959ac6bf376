// The Perrix fan controller kind and the I2C fan devices behind it. The
// controller keeps a table of fan entries in its register space (presence,
// fault bits, a standby bit per fan of a redundant pair, a speed reading);
// its fans have no handler of their own: the controller reads the table,
// keeps one fan of each healthy pair in standby, exercises the standby fans
// and sets the fan speeds for blowout.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/handlers/basic_fan/basic_fan.h"

constexpr int PERRIX_SLOTS = 4;
constexpr int PERRIX_TABLE_MAX = 255;   // ucDataLength is one byte

// The controller's own area (FanCntlrStats[i].ucKind): the table parser's
// entry first, then the kind's state and its copy of the fan table.
struct PERRIXCTLRDATA {
    SHAFTFANCTLRENTRY Entry;
    std::uint8_t ucDataBase;        // register where the fan table starts
    std::uint8_t ucDataLength;      // bytes of the fan table
    std::uint8_t ucProcessedOnce;   // the first Process pass is done
    std::uint8_t ucDataValid;       // the table was read at least once
    std::uint8_t aucIdent[2];       // identification last read
    std::uint8_t ucSleepChanged;    // standby bits changed locally, to be written
    std::uint8_t ucPerrixSlotUsed[PERRIX_SLOTS];
    std::uint8_t ucPerrixFanIndex[PERRIX_SLOTS];
    std::uint8_t FanTable[PERRIX_TABLE_MAX + 1];
    // Entries (by table offset, a bit each) whose standby bit the fix-up changed.
    std::uint8_t ucSleepDirty[(PERRIX_TABLE_MAX + 1) / 8];
};
static_assert(offsetof(PERRIXCTLRDATA, Entry) == 0);
static_assert(sizeof(PERRIXCTLRDATA::FanTable) > PERRIX_TABLE_MAX);
static_assert(sizeof(PERRIXCTLRDATA) <= sizeof(FANCTLRDATA::ucKind));

// Controller registers.
constexpr std::uint8_t PERRIX_IDENT = 0x23;     // 2 bytes
constexpr std::uint8_t PERRIX_BASE = 0xF4;
constexpr std::uint8_t PERRIX_LEN_A = 0xFA;     // the table is b * c + a bytes
constexpr std::uint8_t PERRIX_LEN_B = 0xFB;
constexpr std::uint8_t PERRIX_LEN_C = 0xFC;
constexpr std::uint8_t PERRIX_CMD_END = 0xF5;   // after a table transfer
constexpr std::uint8_t PERRIX_CMD_BEGIN = 0xF6; // before it
constexpr std::uint8_t PERRIX_CMD_CLEAR = 0xF7; // before a fault clear
constexpr std::uint8_t PERRIX_CMD_CLEARED = 0xF8;
constexpr std::uint8_t PERRIX_SPEEDS = 0xFE;    // 2 bytes: slot 0's fan, slot 2's fan

// Table header bytes (from the table start) and entry bits.
constexpr int PERRIX_HDR_FIRST = 1, PERRIX_HDR_COUNT = 2, PERRIX_HDR_STRIDE = 3;
constexpr std::uint8_t PERRIX_PRESENT = 0x04;
constexpr std::uint8_t PERRIX_FAULT_LATCHED = 0x08;
constexpr std::uint8_t PERRIX_FAULTS = 0x38;
constexpr std::uint8_t PERRIX_STANDBY = 0x40;
constexpr std::uint8_t PERRIX_IGNORE_45 = 0x80;
constexpr std::uint8_t PERRIX_TYPE_MASK = 0x0F;   // entry byte 1; 0 = fan
constexpr std::uint8_t PERRIX_PARTNER_NEXT = 0x10;

// The fan link (kind 0x25, sub-type 1) in a fan's MechReading slot: byte 2
// high nibble the controller's ucId, low nibble the slot.
constexpr std::uint8_t PERRIX_LINK_KIND = 0x25, PERRIX_LINK_SUB = 1;

PERRIXCTLRDATA *PerrixData(HEALTH_DATA *hd, std::uint8_t controller);

// ---- the controller kind
int HandlerInsrtPerrixController(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
void InsrtPerrixControllerFuncs(OSFEATUREHNDLERS *block);
void InsrtPerrixControllerPollingFuncs(OSFEATUREHNDLERS *block);
void InsrtPerrixControllerBlowoutFuncs(OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitPerrixController(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerPostInitPerrixController(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerEnablePerrixController(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t presence,
                                            std::uint8_t status, std::uint8_t act);
std::uint32_t HandlerDisablePerrixController(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t presence,
                                             std::uint8_t status, std::uint8_t act);
void HandlerReadStatusPerrixController(STATEMACHINEBUNDLE *bundle);
void HandlerProcessPerrixController(STATEMACHINEBUNDLE *bundle);
void HandlerSetPerrixController(STATEMACHINEBUNDLE *bundle);
void HandlerBlowoutPerrixController(STATEMACHINEBUNDLE *bundle);

// ---- the I2C fan devices, per controller `d`
std::uint8_t FanInitIICPerDevice(HEALTH_DATA *hd, std::uint8_t d);
std::uint8_t FanGetRuntimeDataPerDevice(HEALTH_DATA *hd, std::uint8_t d);
std::uint8_t FanProcessAllDataPerDevice(HEALTH_DATA *hd, std::uint8_t d);
std::uint8_t FanSetRuntimeDataPerDevice(HEALTH_DATA *hd, std::uint8_t d);
std::uint8_t FanBlowoutPerDevice(HEALTH_DATA *hd, std::uint8_t d, std::uint8_t on);
// ... over controllers 0 to ucNumFanControllers - 1, the results ORed.
std::uint8_t FanInitIIC(HEALTH_DATA *hd);
std::uint8_t FanGetRuntimeData(HEALTH_DATA *hd);
std::uint8_t FanProcessAllData(HEALTH_DATA *hd);
std::uint8_t FanSetRuntimeData(HEALTH_DATA *hd);
std::uint8_t FanBlowout(HEALTH_DATA *hd, std::uint8_t on);
std::uint8_t FanSwap(HEALTH_DATA *hd);

std::uint8_t FanReadDataPerDevice(HEALTH_DATA *hd, std::uint8_t d);
std::uint8_t FanCheckForFailurePerDevice(HEALTH_DATA *hd, std::uint8_t clear, std::uint8_t d);
void FanTicklePerDevice(HEALTH_DATA *hd, std::uint8_t d);
std::uint8_t FanSwapPerDevice(HEALTH_DATA *hd, std::uint8_t d);
std::uint8_t FanSetFanSpeed(HEALTH_DATA *hd, std::uint8_t d, std::uint8_t speed0, std::uint8_t speed2);
void FanSafeFanShutdown(HEALTH_DATA *hd, std::uint8_t fan);
// The lowest other fan of the fan's group with another ucId; -1 for none.
int FanGetRedundantPartner(HEALTH_DATA *hd, std::uint8_t fan);
void FanUpdateRedundancy(HEALTH_DATA *hd, std::uint8_t fan, std::uint8_t log);
void FanFixupSleepStatesPerDevice(HEALTH_DATA *hd, std::uint8_t d);
// The module-wide retest flag: a new failure was already retested.
std::uint8_t FanRetestDone();
