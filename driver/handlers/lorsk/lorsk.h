// The Lorsk kind: the temperature-and-fan chip on an I2C bus. Its
// temperature sensors (sub-type 7) track each reading with a moving window
// of limits, filter rising readings over repeated reads and restore the
// chip's saved state on Reset; a fan with a Lorsk blowout mechanism steps
// the chip's fan speed from its zone's fan-control action; a sensor with an
// ASIC set-up mechanism as its blowout switches that output around its
// threshold.
#pragma once
#include <cstdint>

#include "driver/handlers/basic_fan/basic_fan.h"
#include "driver/handlers/basic_temp/basic_temp.h"

// Chip registers.
constexpr std::uint8_t LORSK_LOCAL = 0x27;
constexpr std::uint8_t LORSK_REMOTE1 = 0x26;
constexpr std::uint8_t LORSK_REMOTE2 = 0x20;
constexpr std::uint8_t LORSK_LOCAL_HIGH = 0x39, LORSK_LOCAL_LOW = 0x3A;
constexpr std::uint8_t LORSK_REMOTE1_HIGH = 0x37, LORSK_REMOTE1_LOW = 0x38;
constexpr std::uint8_t LORSK_REMOTE2_HIGH = 0x2B, LORSK_REMOTE2_LOW = 0x2C;
constexpr std::uint8_t LORSK_CONFIG = 0x40;
constexpr std::uint8_t LORSK_STATUS = 0x41;
constexpr std::uint8_t LORSK_INT_MASK = 0x43;
constexpr std::uint8_t LORSK_FAN_SPEED = 0x19;
// Configuration bit 1: interrupts enabled.
constexpr std::uint8_t LORSK_CONFIG_INT = 0x02;
// Status and mask bits.
constexpr std::uint8_t LORSK_ST_LOCAL = 0x01;
constexpr std::uint8_t LORSK_ST_REMOTE2 = 0x02;
constexpr std::uint8_t LORSK_ST_REMOTE2_OPEN = 0x04;
constexpr std::uint8_t LORSK_ST_REMOTE1 = 0x20;
constexpr std::uint8_t LORSK_ST_THERM = 0x40;
constexpr std::uint8_t LORSK_ST_REMOTE1_OPEN = 0x80;
// Always masked: the open-diode bits and bit 4.
constexpr std::uint8_t LORSK_MASK_ALWAYS = 0x94;

constexpr std::uint8_t LORSK_TEMP_SUB = 7;

// The Lorsk blowout mechanism (kind 0x27, sub-type 1) in a fan's MechBlowout slot.
constexpr int LORSK_ADDR_BYTE = 2;
constexpr int LORSK_BUS_BYTE = 3;
constexpr int LORSK_SPEED_STEP_BYTE = 8;       // percent per step, also the lowest percent shown
constexpr int LORSK_WINDOW_DELTA_BYTE = 9;     // degrees
constexpr int LORSK_MARGIN_BYTE = 10;          // degrees
constexpr int LORSK_CHANNEL_BYTE = 11;         // the chip's fan output

int HandlerInsrtLorskTemp(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
void InsrtLorskTempFuncs(OSFEATUREHNDLERS *block);
void InsrtLorskPollWithIntFuncs(OSFEATUREHNDLERS *block);
void InsrtLorskPollOnlyFuncs(OSFEATUREHNDLERS *block);
void InsrtLorskBlowoutFuncs(OSFEATUREHNDLERS *block);
void InsrtLorskSimpleBlowoutFuncs(OSFEATUREHNDLERS *block);

std::uint32_t HandlerInitLorskTemp(HEALTH_DATA *hd, std::uint8_t index);
void HandlerReadStatusLorskTemp(STATEMACHINEBUNDLE *bundle);
std::uint8_t HandlerVerifyStatusLorskTemp(STATEMACHINEBUNDLE *bundle);
void HandlerProcessLorskTemp(STATEMACHINEBUNDLE *bundle);
void HandlerSetLorskTemp(STATEMACHINEBUNDLE *bundle);
std::uint32_t HandlerResetLorskCntlr(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerInitLorskFan(HEALTH_DATA *hd, std::uint8_t fan);
void HandlerBlowoutLorsk(STATEMACHINEBUNDLE *bundle);
std::uint32_t HandlerInitLorskSimpleBlowout(HEALTH_DATA *hd, std::uint8_t index);
void HandlerLorskSimpleBlowout(STATEMACHINEBUNDLE *bundle);

// 1 when the high limit was written.
int LorskAdjustTempWindow(HEALTH_DATA *hd, std::uint8_t sensor, std::uint8_t delta);
// 0 when any window move failed.
int LorskCheckTempWindow(HEALTH_DATA *hd, std::uint8_t fan, std::uint8_t delta);
void LorskSetFanSpeed(HEALTH_DATA *hd, std::uint8_t fan, std::uint8_t speed);
std::uint32_t LorskFanSpeedAdjustPerDevice(HEALTH_DATA *hd, std::uint8_t fan);
void SaveLorskInfo(HEALTH_DATA *hd, std::uint8_t n);
void LorskTempReaction(HEALTH_DATA *hd, OSACTION_INFO *request, std::uint8_t index);
// True for a fan whose MechBlowout slot holds a Lorsk blowout mechanism.
bool LorskFanHasBlowout(HEALTH_DATA *hd, std::uint8_t fan);
