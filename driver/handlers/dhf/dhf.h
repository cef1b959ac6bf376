// Dhf fan speed control: a fan's speed in seven steps on three output lines
// of a scan-chain byte of the management ASIC, moved by the fan-control
// action of the fan's zone on every poll.
#pragma once
#include <cstdint>

#include "driver/data/health_data.h"

// The Dhf blowout mechanism (kind 0x27, sub-type 2), bytes of the slot.
constexpr int DHF_FLAGS_BYTE = 2;       // not used: the keep mask always applies (dhf.cpp)
constexpr int DHF_REG_BYTE = 3;         // ucDhfReg, the scan-chain output byte
constexpr int DHF_KEEP_BYTE = 4;        // ucDhfKeepMask: its zero bits are the output lines
constexpr int DHF_ASIC_BYTE = 6;        // bits 0-2
constexpr int DHF_MAX_STEP_BYTE = 7;    // ucDhfMaxStep
constexpr std::uint8_t DHF_STEPS = 7;

// Output codes (bits 2, 1, 0 on the three lines) and percentages by step.
extern const std::uint8_t ucDhfFanSpeeds[DHF_STEPS];
extern const std::uint8_t ucDhfFanPcts[DHF_STEPS];

void InsrtDhfBlowoutFuncs(OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitDhf(HEALTH_DATA *hd, std::uint8_t index);
void HandlerBlowoutDhf(STATEMACHINEBUNDLE *bundle);

// The three line shifts of a keep mask: false when its complement has fewer
// than three set bits.
bool DhfCalculateShifts(std::uint8_t keep_mask, std::uint8_t shifts[3]);
// The output byte of a step (0xFF for 7 or more).
std::uint8_t DhfMorphSpeed(std::uint8_t step, const std::uint8_t shifts[3]);
// Writes a step's output and reports the step in the fan's speed fields.
void DhfSetFanSpeed(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t step);
// The step an action moves `step` to, with `max` the highest step.
std::uint8_t DhfStepForAction(std::uint8_t step, std::uint8_t action, std::uint8_t max);
// One Blowout: 1 when the step was set, 0 when the action kept it.
std::uint32_t DhfFanSpeedAdjustPerDevice(HEALTH_DATA *hd, std::uint8_t index);
