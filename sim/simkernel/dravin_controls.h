// simkernel's controls of the simulated Dravin power supplies: the power
// switch, silence, the status bytes and the raw readings (their reference:
// the table in dravin_controls.cpp, `simctl help`). A wrong argument is an
// error and changes nothing.
#pragma once
#include "sim/asic/asic_models.h"
#include "sim/control.h"

namespace sim {

void add_dravin_controls(ControlServer &control, AsicModels *models);

}  // namespace sim
