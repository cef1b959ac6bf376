// simkernel's remote management board: built from the profile's
// "remote_board", its interrupt on the board's line, and the "rboard"
// control command (see sim/README.md).
#pragma once
#include <string>

#include "sim/control.h"
#include "sim/machine.h"

namespace sim {

// No board without the key; false with a reason for a bad one.
bool build_rboard_model(Machine &m, std::string *error);
// Starts the board's firmware (after the kernel booted).
void start_rboard_model();
void add_rboard_controls(ControlServer &control);

}  // namespace sim
