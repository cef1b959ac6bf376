// What simkernel adds for the driver's worker and its interrupt and
// callback paths: the ASIC's interrupt line delivered to the kernel from a
// thread of its own, and control commands that fire NMIs, machine checks,
// power-off, GPI changes and machine-check bank errors, and edit the ROM's
// error logs (their reference: the table in worker_controls.cpp, `simctl
// help`). The callbacks answer "ran N", or "reset" when the machine reset
// under them. Each processor whose APIC base MSR (0x1B) has its enable bit
// gets a local APIC page there: its id register (page + 0x20) answers the
// APIC id of the processor that reads it in bits 24 and up.
#pragma once
#include <cstdint>

#include "sim/asic/asic_models.h"
#include "sim/control.h"
#include "sim/firmware/firmware.h"
#include "sim/machine.h"

namespace sim {

// `irq` is the ASIC's interrupt line (the board's "IRQ" value).
void add_worker_controls(ControlServer &control, Machine &m, Firmware &fw, AsicModels *models, std::uint32_t irq);

}  // namespace sim
