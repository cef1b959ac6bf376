// The power state kind: one value that the enclosure's power manager
// presents to the server, read through the feature's status mechanism and
// kept as ucEMPowerRequest of the power-management record (at most one
// feature).
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/data/health_data.h"
#include "driver/tables/shaft.h"
#include "driver/handlers/common/kind_common.h"

// The feature's fields in its private record (PowerStateStats.ucKind): the
// table parser's entry (reactions, not acted on; the coded event threshold
// and window), then the threshold state.
struct POWERSTATEPRIVFIELDS {
    SHAFTSMALLENTRY Entry;             // placed by the table parser
    std::uint8_t ucReserved;
    KINDTHRESHSTATE Thresh;
};
static_assert(offsetof(POWERSTATEPRIVFIELDS, Entry) == 0);
static_assert(offsetof(POWERSTATEPRIVFIELDS, Thresh) % 4 == 0);
static_assert(sizeof(POWERSTATEPRIVFIELDS) <= sizeof(PRIVSMALLKINDDATA::ucKind));

POWERSTATEPRIVFIELDS *PowerStateFields(HEALTH_DATA *hd);

// ucEMPowerRequest until the first reading differs.
constexpr std::uint8_t POWERSTATE_INITIAL_REQUEST = 3;

int HandlerInsrtBasicPowerState(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitBasicPowerState(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerEnableBasicPowerState(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a,
                                           std::uint8_t part_b, std::uint8_t hardware);
std::uint32_t HandlerDisableBasicPowerState(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a,
                                            std::uint8_t part_b, std::uint8_t hardware);
void HandlerReadStatusBasicPowerState(STATEMACHINEBUNDLE *bundle);
void HandlerProcessBasicPowerState(STATEMACHINEBUNDLE *bundle);
std::uint32_t HandlerBasicPowerStateThresholdCheck(STATEMACHINEBUNDLE *bundle);
void InsrtBasicPowerStateFuncs(OSFEATUREHNDLERS *block);
void InsrtBasicPowerStatePollingFuncs(OSFEATUREHNDLERS *block);
void InsrtBasicPowerStatePollingOnlyFuncs(OSFEATUREHNDLERS *block);
