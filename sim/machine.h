// The simulated machine: one clock, the physical address space, the port
// space, the journal and the profile they were built from.
#pragma once
#include <string>

#include "sim/clock.h"
#include "sim/journal.h"
#include "sim/physmem.h"
#include "sim/ports.h"
#include "sim/profile.h"

namespace sim {

struct Machine {
    MachineClock clock;
    PhysicalSpace phys;
    PortSpace ports;
    Journal journal;
    MachineProfile profile;

    Machine();
    // Lays out the profile's memory regions and sets the clock's epoch.
    bool apply(const MachineProfile &p, std::string *error);
};

}  // namespace sim
