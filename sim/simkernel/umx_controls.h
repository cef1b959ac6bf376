// simkernel's simulated management controller (profile key "controller")
// and its controls: umx raw|trace|latency|cc|lost-interrupt|silent|error-state|
// wrong-netfn|reply-length|reset.
#pragma once
#include <string>

#include "sim/control.h"
#include "sim/machine.h"

namespace sim {

// Builds the profile's controller into its window (before the boards are
// added); false with a reason when it cannot be built.
bool build_umx(Machine &m, std::string *error);
void add_umx_controls(ControlServer &control);

}  // namespace sim
