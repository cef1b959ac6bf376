// The ECC kind: corrected memory errors fetched from the firmware, counted
// per location in a time window; a location that passes the threshold
// raises one event, switches the health LED and asks the memory protection
// kind for an online-spare switch-over.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/data/health_data.h"
#include "driver/features/composers.h"
#include "driver/features/ftrhnd.h"
#include "driver/tables/shaft.h"

constexpr int ECC_LOCATIONS = IML_ECC_BANKS;

// The kind's private record: the parser's entry (with EccParam1 and
// EccParam2), then the locations.
struct __attribute__((packed)) ECCPRIVDATA {
    SHAFTECCENTRY Entry;
    ECCLOCATION EccLocation[ECC_LOCATIONS];
};
static_assert(offsetof(ECCPRIVDATA, EccLocation) == IML_ECC_BOOK_OFFSET);
static_assert(sizeof(ECCPRIVDATA) <= sizeof(PRIVECCDATA::ucKind));

ECCPRIVDATA *EccFields(HEALTH_DATA *hd, std::uint8_t index);

int HandlerInsrtEcc(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
void InsrtEccFuncs(OSFEATUREHNDLERS *block);
void InsrtEccPollingFuncs(OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitEcc(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerEnableEcc(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                               std::uint8_t hardware);
std::uint32_t HandlerDisableEcc(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                std::uint8_t hardware);
void HandlerReadStatusEcc(STATEMACHINEBUNDLE *bundle);
void HandlerVerifyStatusEcc(STATEMACHINEBUNDLE *bundle);
void HandlerProcessEcc(STATEMACHINEBUNDLE *bundle);
void EccReaction(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t location_index, const std::uint8_t *location);
