// The crash cart kind: whether a crash cart (a local console cart on a
// blade enclosure's front connector) is attached, read from one status
// line and kept as ucCrashCartPresent of the blade record (at most one
// feature).
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/data/health_data.h"
#include "driver/tables/shaft.h"
#include "driver/handlers/common/kind_common.h"

// The feature's fields in its private record (CrashCartStats.ucKind): the
// table parser's entry (reactions, not acted on; the coded event threshold
// and window), then the threshold state.
struct CRASHCARTPRIVFIELDS {
    SHAFTFEATUREENTRY Entry;           // placed by the table parser
    std::uint8_t ucReserved[2];
    KINDTHRESHSTATE Thresh;
};
static_assert(offsetof(CRASHCARTPRIVFIELDS, Entry) == 0);
static_assert(offsetof(CRASHCARTPRIVFIELDS, Thresh) % 4 == 0);
static_assert(sizeof(CRASHCARTPRIVFIELDS) <= sizeof(PRIVSMALLKINDDATA::ucKind));

CRASHCARTPRIVFIELDS *CrashCartFields(HEALTH_DATA *hd);

int HandlerInsrtBasicCrashCart(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitBasicCrashCart(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerEnableBasicCrashCart(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a,
                                          std::uint8_t part_b, std::uint8_t hardware);
std::uint32_t HandlerDisableBasicCrashCart(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a,
                                           std::uint8_t part_b, std::uint8_t hardware);
void HandlerReadStatusBasicCrashCart(STATEMACHINEBUNDLE *bundle);
void HandlerProcessBasicCrashCart(STATEMACHINEBUNDLE *bundle);
std::uint32_t HandlerBasicCrashCartThresholdCheck(STATEMACHINEBUNDLE *bundle);
void InsrtBasicCrashCartFuncs(OSFEATUREHNDLERS *block);
void InsrtBasicCrashCartPollingFuncs(OSFEATUREHNDLERS *block);
void InsrtBasicCrashCartPollingOnlyFuncs(OSFEATUREHNDLERS *block);
