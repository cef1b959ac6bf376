// simkernel's simulated management controller (profile key "controller")
// and its controls: umx raw|trace|latency|cc|lost-interrupt|silent|error-state|
// wrong-netfn|reply-length|reset.
#pragma once
#include <cstdint>
#include <string>

#include "sim/control.h"
#include "sim/machine.h"

namespace sim {

// Builds the profile's controller into its window (before the boards are
// added); false with a reason when it cannot be built.
bool build_umx(Machine &m, std::string *error);
void add_umx_controls(ControlServer &control);
// Queues the controller's embedded health alert (class 36) of `code`, as
// `umx alert health CODE 0 0 0` does; false without a controller.
bool umx_health_alert(std::uint16_t code);

}  // namespace sim
