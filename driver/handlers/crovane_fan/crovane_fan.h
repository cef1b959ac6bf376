// The Crovane fan kind (a fan of a Crovane power supply, leaving the system
// with its supply) and the fan-control action decision that turns a cooling
// zone's temperatures into a speed action for a fan controller.
#pragma once
#include <cstdint>

#include "driver/data/health_data.h"
#include "driver/handlers/basic_fan/basic_fan.h"

// ---- the Crovane fan ------------------------------------------------------------------------
int HandlerInsrtCrovaneFan(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
std::uint32_t HandlerPostInitCrovaneFan(HEALTH_DATA *hd, std::uint8_t index);
void InsrtCrovaneFanFuncs(OSFEATUREHNDLERS *block);
void InsrtCrovaneFanPollingFuncs(OSFEATUREHNDLERS *block);

// ---- fan control ----------------------------------------------------------------------------
// Actions of a fan controller.
constexpr std::uint8_t FANCTL_KEEP = 0;
constexpr std::uint8_t FANCTL_NORMAL = 1;
constexpr std::uint8_t FANCTL_DOWN_TWO = 2;
constexpr std::uint8_t FANCTL_DOWN_ONE = 3;
constexpr std::uint8_t FANCTL_UP_ONE = 4;
constexpr std::uint8_t FANCTL_UP_TWO = 5;   // the Dhf adjuster's; never decided here
constexpr std::uint8_t FANCTL_FULL = 6;

// The fan-control bytes of a fan's blowout mechanism.
constexpr int FANCTL_STEP_BYTE = 9;        // the hysteresis step s
constexpr int FANCTL_OFFSET_BYTE = 10;     // the temperature offset o
constexpr int FANCTL_CONTROLLER_BYTE = 11; // the controller's bit c in its zone

// One zone's decision in the current pass (ucZoneActionCache, by zone type).
struct ZONEACTIONENTRY {
    std::uint8_t ucZoneAction;     // the action decided
    std::uint8_t ucZoneEvaluated;  // decided in this pass
    std::uint8_t ucZoneSensor;     // the deciding sensor, 0xFF for a fan failure or none
    std::uint8_t ucZoneCtrlMask;   // bit c of each controller that took the action
};
constexpr int FANCTL_ZONES = 32;
static_assert(sizeof(ZONEACTIONENTRY) * FANCTL_ZONES == sizeof(HEALTH_DATA::ucZoneActionCache));
ZONEACTIONENTRY *FanCtlZone(HEALTH_DATA *hd, unsigned zone);

std::uint8_t FanCtlDetermineActionForController(std::uint8_t step, std::uint8_t offset, std::uint8_t controller,
                                                std::uint8_t index, std::uint8_t asic, HEALTH_DATA *hd);
std::uint8_t FanCtlDetermineFailedFanAction(HEALTH_DATA *hd);
std::uint8_t FanCtlCheckState(std::uint8_t reading, std::uint8_t remembered, std::uint8_t step,
                              std::uint8_t target, std::uint8_t raised);
