// The health request kind: the enclosure manager's report of a blade's
// health over a hardware line (at most one feature). The status is kept in
// the blade record and every change is logged as a health request event.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/data/health_data.h"
#include "driver/features/composers.h"
#include "driver/tables/shaft.h"
#include "driver/handlers/common/kind_common.h"

// The feature's fields in its private record (HealthRequestStats.ucKind).
struct HEALTHREQPRIVFIELDS {
    SHAFTSMALLENTRY Entry;             // placed by the table parser: reactions, coded threshold and window
    std::uint8_t ucReserved;
    IMLSMALLBOOK Book;                 // kept by the health request composer
    std::uint8_t ucReserved2[2];
    KINDTHRESHSTATE Thresh;
};
static_assert(offsetof(HEALTHREQPRIVFIELDS, Entry) == 0);
static_assert(offsetof(HEALTHREQPRIVFIELDS, Book) == IML_SMALL_BOOK_OFFSET);
static_assert(offsetof(HEALTHREQPRIVFIELDS, Thresh) % 4 == 0);
static_assert(sizeof(HEALTHREQPRIVFIELDS) <= sizeof(PRIVSMALLKINDDATA::ucKind));

HEALTHREQPRIVFIELDS *HealthRequestFields(HEALTH_DATA *hd);

// What AsyncNotify is told after a health request event.
constexpr int HEALTHREQ_NOTIFY = 4;

int HandlerInsrtBasicHealthRequest(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitBasicHealthRequest(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerEnableBasicHealthRequest(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a,
                                              std::uint8_t part_b, std::uint8_t hardware);
std::uint32_t HandlerDisableBasicHealthRequest(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a,
                                               std::uint8_t part_b, std::uint8_t hardware);
void HandlerReadStatusBasicHealthRequest(STATEMACHINEBUNDLE *bundle);
void HandlerProcessBasicHealthRequest(STATEMACHINEBUNDLE *bundle);
std::uint32_t HandlerBasicHealthRequestThresholdCheck(STATEMACHINEBUNDLE *bundle);
void InsrtBasicHealthRequestFuncs(OSFEATUREHNDLERS *block);
void InsrtBasicHealthRequestPollingFuncs(OSFEATUREHNDLERS *block);
void InsrtBasicHealthRequestPollingOnlyFuncs(OSFEATUREHNDLERS *block);
void UpdateAssetTagEVs();
// The action word of a change of the status from `from` to `to`.
std::uint32_t HealthRequestAction(std::uint8_t from, std::uint8_t to);
