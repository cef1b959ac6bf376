// What simkernel adds for the driver's worker and its interrupt and
// callback paths: the ASIC's interrupt line delivered to the kernel from a
// thread of its own, and control commands that fire NMIs, machine checks,
// power-off, GPI changes and machine-check bank errors.
//
//   nmi KIND [ERRINFO] [CPU]     the firmware's NMI source record, then the NMI callbacks
//   nmi unreadable [CPU]         a source the firmware cannot read
//   mce CPU BANK STATUS          writes a machine-check bank status register
//   mce CPU BANK                 reads it back ("0x" and 16 hex digits)
//   mca [ADDRESS]                the kernel's machine-check callbacks (address valid when given)
//   poweroff                     the kernel's power-off callbacks
// The callbacks answer "ran N", or "reset" when the machine reset under them.
//   gpi LINE 0|1                 sets a GPI input of the management ASIC
//   interrupt                    raises the ASIC's interrupt line once
// Each processor whose APIC base MSR (0x1B) has its enable bit gets a local
// APIC page there: its id register (page + 0x20) answers the APIC id of the
// processor that reads it in bits 24 and up.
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
