// The indicator kind: the unit identification (UID) light and similar
// indicators. The light's state (off, on, blinking) comes from the
// firmware's CRU service; it is kept in the public record, where the data
// table answers it, and each change is told to the services table's
// notification entries.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/data/health_data.h"
#include "driver/tables/shaft.h"
#include "driver/handlers/common/kind_common.h"

// An indicator's fields in its private record (IndcStats[i].ucKind): the
// table parser's entry (reactions, not acted on here; the coded event
// threshold and window), the state last reported and the threshold state.
struct INDCPRIVFIELDS {
    SHAFTFEATUREENTRY Entry;           // placed by the table parser
    std::uint8_t ucReserved;
    std::uint8_t ucLastState;          // 0 off, 1 on, 2 blinking
    KINDTHRESHSTATE Thresh;
};
static_assert(offsetof(INDCPRIVFIELDS, Entry) == 0);
static_assert(offsetof(INDCPRIVFIELDS, Thresh) % 4 == 0);
static_assert(sizeof(INDCPRIVFIELDS) <= sizeof(PRIVINDCDATA::ucKind));

INDCPRIVFIELDS *BasicIndcFields(HEALTH_DATA *hd, std::uint8_t index);

// The light's states as the CRU reports them, and the codes a change is
// told with.
constexpr std::uint8_t INDC_OFF = 0, INDC_ON = 1, INDC_BLINKING = 2;
constexpr int INDC_CODE_ON = 1, INDC_CODE_OFF = 2, INDC_CODE_BLINKING = 4;
constexpr int INDC_ASYNC_NOTIFY = 1;
constexpr int INDC_NOTIFY_KIND = 7;

int HandlerInsrtBasicIndc(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitBasicIndc(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerEnableBasicIndc(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                     std::uint8_t hardware);
std::uint32_t HandlerDisableBasicIndc(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                      std::uint8_t hardware);
void HandlerReadStatusBasicIndc(STATEMACHINEBUNDLE *bundle);
void HandlerProcessBasicIndc(STATEMACHINEBUNDLE *bundle);
std::uint32_t HandlerBasicIndcThresholdCheck(STATEMACHINEBUNDLE *bundle);
// The state byte of the CRU state request after the call.
std::uint8_t BasicIndcCurrentState(HEALTH_DATA *hd, std::uint8_t index);
void InsrtBasicIndcFuncs(OSFEATUREHNDLERS *block);
void InsrtBasicIndcPollingFuncs(OSFEATUREHNDLERS *block);
void InsrtBasicIndcPollingOnlyFuncs(OSFEATUREHNDLERS *block);
// The code a change from `last` to `now` is told with, or 0 for no change.
int BasicIndcChange(std::uint8_t last, std::uint8_t now);
