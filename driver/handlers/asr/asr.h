// The ASR kind: the management ASIC's watchdog, started from the firmware's
// ASR settings, restarted on every poll of the worker, stopped and started
// on request and shortened when the server is to recover quickly.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/features/ftrhnd.h"
#include "driver/data/health_data.h"
#include "driver/tables/shaft.h"

// The firmware variable's image.
struct __attribute__((packed)) ASREVSTRUCT {
    std::uint8_t ucMajor_version;
    std::uint8_t ucMinor_version;
    std::uint8_t ucTimeoutValue;   // minutes
    std::uint8_t ucReserved;
    std::uint16_t usBaseAddr;
    std::uint16_t usScaleValue;
};
static_assert(sizeof(ASREVSTRUCT) == 8);

// The ASR's fields in its private record (AsrStats). The timer count comes
// first: the ASIC's timer load reads it there. The table parser's part
// (reactions and event threshold bytes) follows the three flags.
struct ASRPRIVFIELDS {
    std::uint32_t ulAsrTicks;      // the timeout in units of 128 ms
    std::uint8_t bCheckAsrEv;      // re-read the firmware settings on the next poll
    std::uint8_t bAsrEVOn;         // the firmware says ASR is enabled
    std::uint8_t bSetAsrNmi;       // the driver controls the watchdog's NMI
    std::uint8_t ucReserved;
    SHAFTFEATUREENTRY Entry;       // placed by the table parser
    std::uint8_t ucReserved2[2];
    ASREVSTRUCT AsrEvStruct;
};
constexpr std::size_t ASR_PARSER_ENTRY_OFFSET = 8;
static_assert(offsetof(ASRPRIVFIELDS, Entry) == ASR_PARSER_ENTRY_OFFSET);
static_assert(sizeof(ASRPRIVFIELDS) <= sizeof(PRIVASRDATA::ucKind));

ASRPRIVFIELDS *AsrFields(HEALTH_DATA *hd, std::uint8_t index);

int HandlerInsrtAsr(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
void InsrtAsrFuncs(OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitAsr(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerEnableAsr(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                               std::uint8_t hardware);
std::uint32_t HandlerDisableAsr(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                std::uint8_t hardware);
void HandlerProcessAsr(STATEMACHINEBUNDLE *bundle);
void HandlerAsrAccelerate(HEALTH_DATA *hd, std::uint8_t index, std::uint32_t seconds);
void HandlerSetCheckEVFlg(HEALTH_DATA *hd, std::uint8_t index);
void AsrNmiCntrl(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t on);
void AsrSetPrivNmiCntrlFlg(HEALTH_DATA *hd, std::uint8_t mech_kind, std::uint8_t asic);
void AsrStartStop(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t stop, std::uint8_t *asic_mech,
                  std::uint8_t *result);
void AsrRetrieveEvInfo(HEALTH_DATA *hd, std::uint8_t index);
void AsrCheckEvEnableStatus(HEALTH_DATA *hd, std::uint8_t index);

constexpr std::uint8_t ASR_DEFAULT_MINUTES = 10;
