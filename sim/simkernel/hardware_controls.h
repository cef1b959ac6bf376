// simkernel's controls for seeing and breaking the simulated hardware:
// trace switches, I2C faults, the temperature and fan chips, the
// indicator's CRU state, the NMI reason, port 0x61 and the scan chain. Their
// reference is their table (hardware_controls.cpp; `simctl help`). A wrong
// argument is an error and changes nothing.
#pragma once
#include "sim/asic/asic_models.h"
#include "sim/control.h"
#include "sim/machine.h"

namespace sim {

void add_hardware_controls(ControlServer &control, Machine &m, AsicModels *models);

}  // namespace sim
