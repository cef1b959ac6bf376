// The LM75 kind: a temperature sensor that is an LM75 thermometer on an I2C
// bus of the management ASIC (table sub-type 4). The chip's O.S. threshold
// and hysteresis are programmed from the sensor's threshold at Init; the
// reading is compared with the threshold in software.
#pragma once
#include <cstdint>

#include "driver/handlers/basic_temp/basic_temp.h"

// LM75 registers.
constexpr std::uint8_t LM75_TEMP = 0;
constexpr std::uint8_t LM75_CONFIG = 1;
constexpr std::uint8_t LM75_THYST = 2;
constexpr std::uint8_t LM75_TOS = 3;
// T_HYST lies this far below T_OS.
constexpr std::uint8_t LM75_HYSTERESIS = 5;

int HandlerInsrtLM75Temp(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitLM75Temp(HEALTH_DATA *hd, std::uint8_t index);
void HandlerReadStatusLM75Temp(STATEMACHINEBUNDLE *bundle);
void HandlerProcessLM75Temp(STATEMACHINEBUNDLE *bundle);
int LM75IsThisAnLM75(std::uint8_t subtype);
int LM75GetAllDataPerDevice(HEALTH_DATA *hd, std::uint8_t index);
int LM75GetRuntimeDataPerDevice(HEALTH_DATA *hd, std::uint8_t index);
int LM75ProcessAllDataPerDevice(HEALTH_DATA *hd, std::uint8_t index);
int LM75InitIICPerDevice(HEALTH_DATA *hd, std::uint8_t index);
int LM75SetTempThreshold(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t threshold);
void LM75TempReaction(HEALTH_DATA *hd, OSACTION_INFO *request, std::uint8_t index);
void InsrtLM75TempFuncs(OSFEATUREHNDLERS *block);
void InsrtLM75TempPollWithIntFuncs(OSFEATUREHNDLERS *block);
void InsrtLM75TempPollOnlyFuncs(OSFEATUREHNDLERS *block);
