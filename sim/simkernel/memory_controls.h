// simkernel's controls of the simulated memory subsystem: the CRU's event
// queue and memory events, CRU call failures, the Gen2 event map, the
// firmware's ECC answers and the hot-add result (their reference: the table
// in memory_controls.cpp, `simctl help`). Other lines (the memory and
// generic interrupt lines) by `gpi`. A wrong argument is an error and
// changes nothing.
#pragma once
#include <nlohmann/json.hpp>

#include "sim/asic/asic_models.h"
#include "sim/control.h"
#include "sim/firmware/firmware.h"

namespace sim {

void add_memory_controls(ControlServer &control, Firmware &fw, AsicModels *models, const nlohmann::json &profile);

}  // namespace sim
