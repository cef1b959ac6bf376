// simkernel's controls of the simulated Dravin power supplies:
//
//   dravin ENGINE ADDRESS switch out|in             the power switch (status byte 7 bit 0)
//   dravin ENGINE ADDRESS silent nak|errors|off     the supply stops answering: its address
//                                                   is not acknowledged (as i2c ... nak), or
//                                                   its transfers end with a bus error
//   dravin ENGINE ADDRESS status HEX                the eight status bytes (command 16)
//   dravin ENGINE ADDRESS raw volts|amps|temps|line HEX   raw readings (17, 18, 20, 21)
//
// A wrong argument is an error and changes nothing.
#pragma once
#include "sim/asic/asic_models.h"
#include "sim/control.h"

namespace sim {

void add_dravin_controls(ControlServer &control, AsicModels *models);

}  // namespace sim
