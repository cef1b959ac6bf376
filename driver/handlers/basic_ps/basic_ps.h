// The basic power supply kind: a supply whose presence and health are lines
// of the management ASIC. Its record, Enable, Disable, ReadStatus, working
// test, redundancy update and alive count serve the Dravin and Crovane
// supply kinds as well.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/data/health_data.h"
#include "driver/features/composers.h"
#include "driver/features/groups.h"
#include "driver/tables/shaft.h"
#include "driver/handlers/common/kind_common.h"

// A supply's fields in its private record (PowerStats[i].ucKind). The table
// parser's entry comes first: the reactions (NonRedReaction, RedReaction),
// the coded event threshold and window (ucFeatureParam1, 2), the chassis and
// the ID of the failure image. The power composer's book follows; its
// ulErrorCode is the supply's ulPsStatusCode (the bPsErrorId of failure
// entries), its last number, severity and data the supply's last entry
// (EvtCommon, Evt). Fields marked D belong to the Dravin kinds.
struct PSPRIVFIELDS {
    SHAFTPSENTRY Entry;                // placed by the table parser
    std::uint8_t ucReserved[6];
    IMLPSBOOK Book;                    // kept by the power composer
    std::uint8_t ucDvnPolled;          // D
    std::uint8_t ucPrevPresent;        // presence as last processed
    std::uint8_t ucDvnDataValid;       // D
    std::uint8_t ucPowerDelaySet;      // D
    std::uint8_t ucStatusActed;        // D
    std::uint8_t ucDvnPresent;         // D
    std::uint8_t ucDvnNotWorking;      // D
    std::uint8_t ucAcFailMark;         // D
    std::uint8_t ucDvnPrevPresent;     // D
    std::uint8_t ucBlowoutVote;        // 1 once the supply counts in ulBlowoutRequests
    std::uint8_t ucInsertLogged;       // D
    std::uint8_t ucRemoveLogged;       // D
    std::uint8_t ucSavedAcStatus;      // D
    std::uint8_t ucReserved2;
    KINDTHRESHSTATE Thresh;
    REDGROUP *pRedGroup;               // the supply's redundancy group, or none
};
static_assert(offsetof(PSPRIVFIELDS, Entry) == 0);
static_assert(offsetof(PSPRIVFIELDS, Book) == IML_BOOK_OFFSET);
static_assert(offsetof(PSPRIVFIELDS, Thresh) % 4 == 0);
static_assert(offsetof(PSPRIVFIELDS, pRedGroup) % alignof(REDGROUP *) == 0);
static_assert(sizeof(PSPRIVFIELDS) <= sizeof(PRIVPOWERSUPPLYDDATA::ucKind));

// The variant part behind the mechanism block: a sub-type 7 supply's IPMI
// FRU EEPROM image.
constexpr std::uint32_t PS_FRU_IMAGE_SIZE = 256;
static_assert(PS_FRU_IMAGE_SIZE <= sizeof(PRIVPOWERSUPPLYDDATA::ucVariant));

PSPRIVFIELDS *BasicPSFields(HEALTH_DATA *hd, std::uint8_t index);
std::uint8_t *BasicPSFruImage(HEALTH_DATA *hd, std::uint8_t index);
// The supply's status code, ulPsStatusCode (bPsErrorId of its failure entries).
inline std::uint32_t PsStatusCode(const PSPRIVFIELDS *p) { return p->Book.ulErrorCode; }
inline void SetPsStatusCode(PSPRIVFIELDS *p, std::uint32_t code) { p->Book.ulErrorCode = code; }

// PsDescriptor bits (a scope of their own: the temperature descriptor's
// bit_HotPlug is another bit).
struct PSDESCRIPTOR {
    static constexpr std::uint16_t bit_HotPlug = 0x1;
};

// Where the supply's FRU EEPROM lies: slot 6 (byte 2 the 8-bit I2C
// address, byte 3 the ASIC whose I2C master reaches it).
constexpr int PS_EEPROM_MECHPOS = offsetof(SHAFTMECHBLOCK, MechReading);

// Action codes of the supply events.
constexpr std::uint32_t PS_ACTION_INSERTED = 1;
constexpr std::uint32_t PS_ACTION_REMOVED = 2;
constexpr std::uint32_t PS_ACTION_REDUNDANCY = 3;
constexpr std::uint32_t PS_ACTION_FAILURE = 4;

int HandlerInsrtBasicPS(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitBasicPS(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerEnableBasicPS(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                   std::uint8_t hardware);
std::uint32_t HandlerDisableBasicPS(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                    std::uint8_t hardware);
void HandlerReadStatusBasicPS(STATEMACHINEBUNDLE *bundle);
void HandlerProcessBasicPS(STATEMACHINEBUNDLE *bundle);
std::uint32_t HandlerBasicPSThresholdCheck(STATEMACHINEBUNDLE *bundle);
void HandlerGetPSEEPROMData(HEALTH_DATA *hd, std::uint8_t index);
std::uint8_t BasicPSWorking(HEALTH_DATA *hd, std::uint8_t index, const FTRSTATE *state);
void DealWithSingleBasicPS(HEALTH_DATA *hd, std::uint8_t index, OSACTION_INFO *request, std::uint16_t reaction);
void DealWithRedundantBasicPS(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t log);
void BasicPSReaction(HEALTH_DATA *hd, OSACTION_INFO *request, std::uint8_t index);
std::uint8_t BasicPSCurrentAlive(HEALTH_DATA *hd);
void InsrtBasicPSFuncs(OSFEATUREHNDLERS *block);
void InsrtBasicPSPollingFuncs(OSFEATUREHNDLERS *block);
