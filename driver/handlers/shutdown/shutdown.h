// The shutdown kind: a hardware line that asks the operating system to shut
// down (at most one feature). Its assertion files a shutdown request on the
// request list when the reaction asks for one; its release cancels it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/data/health_data.h"
#include "driver/tables/shaft.h"
#include "driver/handlers/common/kind_common.h"

// The feature's fields in its private record (ShutdownStats.ucKind).
struct SHUTDOWNPRIVFIELDS {
    SHAFTFEATUREENTRY Entry;           // placed by the table parser: reactions, coded threshold and window
    std::uint8_t ucReserved[2];
    KINDTHRESHSTATE Thresh;
};
static_assert(offsetof(SHUTDOWNPRIVFIELDS, Entry) == 0);
static_assert(offsetof(SHUTDOWNPRIVFIELDS, Thresh) % 4 == 0);
static_assert(sizeof(SHUTDOWNPRIVFIELDS) <= sizeof(PRIVSHUTDOWNDATA::ucKind));

SHUTDOWNPRIVFIELDS *ShutDownFields(HEALTH_DATA *hd);

int HandlerInsrtBasicShutDown(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitBasicShutDown(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerEnableBasicShutDown(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a,
                                         std::uint8_t part_b, std::uint8_t hardware);
std::uint32_t HandlerDisableBasicShutDown(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a,
                                          std::uint8_t part_b, std::uint8_t hardware);
void HandlerReadStatusBasicShutDown(STATEMACHINEBUNDLE *bundle);
void HandlerProcessBasicShutDown(STATEMACHINEBUNDLE *bundle);
std::uint32_t HandlerBasicShutDownThresholdCheck(STATEMACHINEBUNDLE *bundle);
void InsrtBasicShutDownFuncs(OSFEATUREHNDLERS *block);
void InsrtBasicShutDownPollingFuncs(OSFEATUREHNDLERS *block);
void InsrtBasicShutDownPollingOnlyFuncs(OSFEATUREHNDLERS *block);
