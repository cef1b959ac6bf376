// The CRU service layer: one 9-byte call record names the call type, the
// CRU function and subfunction; the layer fills a register block from it,
// calls the firmware's "$CRU" service through the services table and keeps
// the two health LEDs consistent with the reasons features have reported.
// The calls answer 1 on success.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/os/rom.h"

struct HEALTH_DATA;

struct __attribute__((packed)) CRUCALLS {
    std::uint8_t ucCallType;
    std::uint8_t ucFunction;       // AH
    std::uint8_t ucSubFunction;    // AL
    std::uint8_t ucCurrState;      // AL after a subfunction 4
    std::uint8_t ucCRUReturnCode;  // AH after the call
    std::uint32_t uBC;
};
static_assert(sizeof(CRUCALLS) == 9);
static_assert(offsetof(CRUCALLS, uBC) == 5);

// CruStatus support bits.
constexpr std::uint32_t CRU_TEMP = 1u << 0;          // 3/4
constexpr std::uint32_t CRU_HLED1 = 1u << 1;         // 6/4
constexpr std::uint32_t CRU_HLED2 = 1u << 2;         // 6/8
constexpr std::uint32_t CRU_FAN = 1u << 3;           // 11/4
constexpr std::uint32_t CRU_MEMMODULE = 1u << 4;     // 5/4
constexpr std::uint32_t CRU_PROCESSOR = 1u << 5;     // 4/4
constexpr std::uint32_t CRU_MEMPROT = 1u << 6;       // 2/3
constexpr std::uint32_t CRU_INDICATOR = 1u << 9;     // 1/4
constexpr std::uint32_t CRU_PROCSPEED = 1u << 10;    // 7/4
constexpr std::uint32_t CRU_ENCLOSURE = 1u << 11;    // 8/4

// Health LED states and actions.
constexpr std::uint8_t HLED_OK = 0;
constexpr std::uint8_t HLED_DEGRADED = 1;
constexpr std::uint8_t HLED_FAILED = 2;
constexpr std::uint8_t HLED_NO_UPDATE = 4;   // CruSetState action: leave the LED alone
constexpr std::uint8_t HLED_READ_FAILED = 7;

constexpr std::uint32_t CRU_MSG_LEVEL = 0x30;

std::uint32_t CruSetState(CRUCALLS *record, HEALTH_DATA *hd, std::uint8_t action, std::uint8_t previous,
                          std::uint8_t second_led);
std::uint32_t CruGetState(CRUCALLS *record);
std::uint32_t CruGetProcessorInfo(CRUCALLS *record);
std::uint32_t CruMakeEnclosureCall(CRUCALLS *record);
std::uint32_t CruCallIsSupported(CMN_REGISTERS *regs);
std::uint32_t CruHLEDCheckState(HEALTH_DATA *hd, std::uint8_t action, std::uint8_t previous, std::uint8_t second_led);
std::uint8_t CruHLEDGetState(CRUCALLS *record);
std::uint32_t CruHLEDSetState(CRUCALLS *record);
void CruSetRegisterValues(CMN_REGISTERS *regs, const CRUCALLS *record);
std::uint32_t CruCheckReturnCode(const CMN_REGISTERS *regs, std::uint32_t eax_before);
