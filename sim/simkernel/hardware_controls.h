// simkernel's controls for seeing and breaking the simulated hardware:
//
//   trace [asic|rom|port on|off]   journal kinds kept only while switched on:
//                                  ASIC register writes, ROM calls, port writes;
//                                  answers the state of each
//   i2c BUS [ADDRESS] KIND on|off [ARGS]   a fault of an I2C bus (sim/asic/i2c_faults.h)
//
// A wrong argument is an error and changes nothing.
#pragma once
#include "sim/asic/asic_models.h"
#include "sim/control.h"
#include "sim/machine.h"

namespace sim {

void add_hardware_controls(ControlServer &control, Machine &m, AsicModels *models);

}  // namespace sim
