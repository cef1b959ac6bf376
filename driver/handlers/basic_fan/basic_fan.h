// The basic fan kind: a chassis fan whose monitor and presence are lines or
// function reads of the management ASIC. Its record, presence state machine,
// group re-evaluation and reactions serve the Crovane fan kind and the fan
// controller kinds as well.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/data/health_data.h"
#include "driver/features/composers.h"
#include "driver/features/groups.h"
#include "driver/tables/shaft.h"
#include "driver/handlers/common/kind_common.h"

// A fan's fields in its private record (FanStats[i].ucKind). The table
// parser's entry comes first: the reactions to use while the fan's groups
// are not redundant and while they are (NonRedReaction, RedReaction), the
// coded event threshold and window (ucFeatureParam1, 2) and ucFanParam. The
// fan composer's book follows: the logged and repaired event bits, the
// numbers of the last failure, insert/remove and any entry, and the last
// entry's severity and body (chassis, fan ID, zone type).
struct FANPRIVFIELDS {
    SHAFTFANENTRY Entry;               // placed by the table parser
    std::uint8_t ucReserved[9];
    IMLEVTBOOK Book;                   // kept by the fan composer
    std::uint8_t ucLastPresent;        // presence as last processed (1 present)
    std::uint8_t ucNormalSpeed;        // I2C fans: first speed reading; Dhf fans: the speed step
    std::uint8_t ucShutdownFiled;      // I2C fans: this fan filed the fans' shutdown request
    std::uint8_t ucPostInitDone;
    std::uint8_t ucFanState;           // the fan controller kinds' state machines
    KINDTHRESHSTATE Thresh;
    REDGROUP *pRedGroup;               // the fan's redundancy group, or none
    REDGROUP *pSharedRedGroup;         // its shared redundancy group, or none
};
static_assert(offsetof(FANPRIVFIELDS, Entry) == 0);
static_assert(offsetof(FANPRIVFIELDS, Book) == IML_BOOK_OFFSET);
static_assert(offsetof(FANPRIVFIELDS, Thresh) % 4 == 0);
static_assert(offsetof(FANPRIVFIELDS, pRedGroup) % alignof(REDGROUP *) == 0);
static_assert(sizeof(FANPRIVFIELDS) <= sizeof(FANPRIVDATA::ucKind));

FANPRIVFIELDS *FanFields(HEALTH_DATA *hd, std::uint8_t index);
inline std::uint16_t FanReactionNotRedundant(const FANPRIVFIELDS *p) { return p->Entry.Common.NonRedReaction; }
inline std::uint16_t FanReactionRedundant(const FANPRIVFIELDS *p) { return p->Entry.Common.RedReaction; }

// FanDescriptor bits (a scope of their own: other kinds' descriptors have
// a bit_HotPlug of their own).
struct FANDESCRIPTOR {
    static constexpr std::uint16_t bit_Primary = 0x01;
    static constexpr std::uint16_t bit_SpeedCntrl = 0x02;
    static constexpr std::uint16_t bit_HotPlug = 0x04;
    static constexpr std::uint16_t bit_TachForFault = 0x08;
    static constexpr std::uint16_t bit_SharedFan = 0x10;
    static constexpr std::uint16_t bit_AlwaysSpeedsUp = 0x20;
    static constexpr std::uint16_t bit_FailedFanBlowOut = 0x40;
    static constexpr std::uint16_t bit_FanBlkRedCapable = 0x80;
};

// Fan sub-types.
constexpr std::uint8_t FAN_SUB_BASIC = 1;
constexpr std::uint8_t FAN_SUB_CROVANE = 3;
constexpr std::uint8_t FAN_SUB_POWER_SUPPLY = 7;

// Action codes of the fan events.
constexpr std::uint32_t FAN_ACTION_INSERTED = 1;
constexpr std::uint32_t FAN_ACTION_REMOVED = 2;
constexpr std::uint32_t FAN_ACTION_REDUNDANCY = 3;
constexpr std::uint32_t FAN_ACTION_FAILED = 4;
constexpr std::uint32_t FAN_ACTION_SHUTDOWN_REQ = 5;
constexpr std::uint32_t FAN_ACTION_I2C_REDUNDANT = 6;
constexpr std::uint32_t FAN_ACTION_SHUTDOWN = 7;
constexpr std::uint32_t FAN_ACTION_POWER_SUPPLY = 8;
constexpr std::uint32_t FAN_ACTION_BLOWOUT = 9;
constexpr std::uint32_t FAN_ACTION_SHARED_REDUNDANCY = 20;

// The fans' shutdown request: its reason and cancel code.
constexpr std::uint32_t SHTDWN_REASON_FAN = 1;
constexpr std::uint32_t SHTDWN_ABORT_FAN = 130;

int HandlerInsrtBasicFan(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitBasicFan(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerPostInitBasicFan(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerEnableBasicFan(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                    std::uint8_t hardware);
std::uint32_t HandlerDisableBasicFan(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                     std::uint8_t hardware);
void HandlerReadStatusBasicFan(STATEMACHINEBUNDLE *bundle);
void HandlerProcessBasicFan(STATEMACHINEBUNDLE *bundle);
std::uint32_t HandlerBasicFanThresholdCheck(STATEMACHINEBUNDLE *bundle);
std::uint8_t BasicFanWorking(HEALTH_DATA *hd, std::uint8_t index, const FTRSTATE *state);
void DealWithRedundantBasicFans(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t log);
void DealWithRedundantSharedFans(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t log);
void DealWithSingleBasicFan(HEALTH_DATA *hd, std::uint8_t index, OSACTION_INFO *request, std::uint16_t detail);
void BasicFanReaction(HEALTH_DATA *hd, std::uint8_t index, OSACTION_INFO *request, std::uint16_t detail);
void DealWithIntegratedPSFan(HEALTH_DATA *hd, std::uint8_t *index, OSACTION_INFO *request);
void InsrtBasicFanFuncs(OSFEATUREHNDLERS *block);
void InsrtBasicFanPollingFuncs(OSFEATUREHNDLERS *block);
void InsrtBasicFanPollingOnlyFuncs(OSFEATUREHNDLERS *block);

// Inserts a fan with a kind's fillers and joins its groups (the basic and
// Crovane kinds).
int FanInsert(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block, const INSRTFUNCBLOCK *fillers);
// Re-evaluates the fan's groups: the shared routine for a shared fan.
void FanReevaluate(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t log);
