// The VRM kind: the voltage regulator modules (DC-DC converters) of the
// processors and other loads. Each has a monitor line (working or failed)
// and a presence line; a VRM group's redundancy is computed from the
// records themselves (VRMs join no group list), and a VRM may ask for an
// immediate shutdown.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/data/health_data.h"
#include "driver/features/composers.h"
#include "driver/features/groups.h"
#include "driver/tables/shaft.h"
#include "driver/handlers/common/kind_common.h"

// A VRM's fields in its private record (DcDcStats[i].ucKind). The table
// parser's entry comes first: the reactions (NonRedReaction, RedReaction),
// the coded event threshold and window, and the failure image (chassis,
// bSlot, bConverter, bConverterType). The DC-DC composer's book follows
// (event bits, the failure, redundancy and last numbers, the last entry).
struct VRMPRIVFIELDS {
    SHAFTVRMENTRY Entry;               // placed by the table parser
    std::uint8_t ucReserved[4];
    IMLEVTBOOK Book;                   // kept by the DC-DC composer
    std::uint8_t ucPrevPresent;        // presence as last processed
    KINDTHRESHSTATE Thresh;
};
static_assert(offsetof(VRMPRIVFIELDS, Entry) == 0);
static_assert(offsetof(VRMPRIVFIELDS, Book) == IML_BOOK_OFFSET);
static_assert(offsetof(VRMPRIVFIELDS, Thresh) % 4 == 0);
static_assert(sizeof(VRMPRIVFIELDS) <= sizeof(PRIVDCDCDATA::ucKind));

VRMPRIVFIELDS *BasicVrmFields(HEALTH_DATA *hd, std::uint8_t index);

// The VRMs' shutdown request: reason 3, an immediate shutdown.
constexpr std::uint32_t VRM_SHUTDOWN_REASON = 3;
constexpr std::uint32_t VRM_SHUTDOWN_ABORT = 132;

// Action codes of the VRM events.
constexpr std::uint32_t VRM_ACTION_INSERTED = 1;
constexpr std::uint32_t VRM_ACTION_REMOVED = 2;
constexpr std::uint32_t VRM_ACTION_REDUNDANCY = 3;
constexpr std::uint32_t VRM_ACTION_FAILURE = 4;

int HandlerInsrtBasicVrm(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitBasicVrm(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerEnableBasicVrm(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                    std::uint8_t hardware);
std::uint32_t HandlerDisableBasicVrm(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                     std::uint8_t hardware);
void HandlerReadStatusBasicVrm(STATEMACHINEBUNDLE *bundle);
void HandlerProcessBasicVrm(STATEMACHINEBUNDLE *bundle);
std::uint32_t HandlerBasicVrmThresholdCheck(STATEMACHINEBUNDLE *bundle);
std::uint8_t BasicVrmWorking(HEALTH_DATA *hd, std::uint8_t index, const FTRSTATE *state);
void DealWithSingleBasicVrm(HEALTH_DATA *hd, std::uint8_t index, OSACTION_INFO *request, std::uint16_t reaction);
void DealWithRedundantBasicVrm(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t log);
void BasicVrmReaction(HEALTH_DATA *hd, OSACTION_INFO *request, std::uint8_t index);
void InsrtBasicVrmFuncs(OSFEATUREHNDLERS *block);
void InsrtBasicVrmPollingFuncs(OSFEATUREHNDLERS *block);
