// The MAX1617 kind: one channel (local or remote diode) of a MAX1617 or
// register-compatible sensor on an I2C bus of the management ASIC (table
// sub-types 5 and 13; 13 must release its ALERT output after each status
// read). The chip's limits are programmed at Init; a remote channel without
// a diode is mapped out; the reading is compared in software.
#pragma once
#include <cstdint>

#include "driver/handlers/basic_temp/basic_temp.h"

// Commands (local, remote).
constexpr std::uint8_t MAX1617_READ_TEMP[2] = {0, 1};
constexpr std::uint8_t MAX1617_READ_STATUS = 2;
constexpr std::uint8_t MAX1617_READ_HIGH[2] = {5, 7};
constexpr std::uint8_t MAX1617_READ_LOW[2] = {6, 8};
constexpr std::uint8_t MAX1617_WRITE_HIGH[2] = {11, 13};
constexpr std::uint8_t MAX1617_WRITE_LOW[2] = {12, 14};
// Status bit 2: the remote diode is open.
constexpr std::uint8_t MAX1617_OPEN_DIODE = 0x04;
// The SMBus alert response address (8-bit form).
constexpr std::uint8_t MAX1617_ALERT_RESPONSE = 0x18;
// A reading of this many degrees is refused.
constexpr std::uint8_t MAX1617_REJECTED = 127;
// The low limit that never alarms, and the high limit of a mapped-out channel.
constexpr std::uint8_t MAX1617_LOW_LIMIT = 0x80;
constexpr std::uint8_t MAX1617_SILENT_HIGH = 127;

int HandlerInsrtMaxim1617Temp(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitMaxim1617Temp(HEALTH_DATA *hd, std::uint8_t index);
void HandlerReadStatusMaxim1617Temp(STATEMACHINEBUNDLE *bundle);
void HandlerProcessMaxim1617Temp(STATEMACHINEBUNDLE *bundle);
std::uint8_t MAX1617ReadTemperature(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t *buffer);
std::uint8_t MAX1617ReadSensorStatus(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t *buffer);
std::uint8_t MAX1617ReadHighThreshold(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t *buffer);
std::uint8_t MAX1617ReadLowThreshold(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t *buffer);
std::uint8_t MAX1617WriteHighThreshold(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t *buffer);
std::uint8_t MAX1617WriteLowThreshold(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t *buffer);
int MAX1617IsThisA1617(std::uint8_t subtype);
int MAX1617IsSensorRemote(const TEMPERATUREBLOCKS *pub);
std::uint8_t *MAX1617GetIICAddress(PRIVTEMPERATUREDDATA *priv);
int MAX1617IsSensorValid(HEALTH_DATA *hd, std::uint8_t index);
void MAX1617MapOutThisSensor(HEALTH_DATA *hd, std::uint8_t index);
int MAX1617GetAllDataPerDevice(HEALTH_DATA *hd, std::uint8_t index);
int MAX1617InitIICPerDevice(HEALTH_DATA *hd, std::uint8_t index);
int MAX1617GetRuntimeDataPerDevice(HEALTH_DATA *hd, std::uint8_t index);
int MAX1617ProcessAllDataPerDevice(HEALTH_DATA *hd, std::uint8_t index);
void MAX1617TempReaction(HEALTH_DATA *hd, OSACTION_INFO *request, std::uint8_t index);
void InsrtMaxim1617TempFuncs(OSFEATUREHNDLERS *block);
void InsrtMaxim1617PollWithIntFuncs(OSFEATUREHNDLERS *block);
void InsrtMaxim1617PollOnlyFuncs(OSFEATUREHNDLERS *block);
