// The simulated machine: one clock, the physical address space, the port
// space, the journal and the profile they were built from, and the reset
// line.
#pragma once
#include <atomic>
#include <cstdint>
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

    // The reset line (the ASR watchdog pulls it): a "reset" journal entry
    // naming the cause, and every processor that was running kernel code
    // for the kernel's callbacks stops doing so (the DDI's busy-waits see
    // the new count). Memory, devices and the drivers' state stay as they are.
    void reset(const std::string &cause);
    std::uint64_t resets() const { return resets_.load(); }

private:
    std::atomic<std::uint64_t> resets_{0};
};

}  // namespace sim
