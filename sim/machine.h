// The simulated machine: one clock, the physical address space, the port
// space, the journal and the profile they were built from, and the reset
// line. It is the machine the DDI stand-in's kernel runs on.
//
// `machine.*` — the machine and its reset line: `reset` journals the cause (kind `reset`, `ASR timer
// expired`) and ends the kernel's callbacks that were running at that moment where they next busy-
// wait; they return to whoever called them (`simctl poweroff` answers `reset`). Nothing else is reset:
// memory, the devices and the drivers stay as the reset found them (locks a callback held stay held)
// until simkernel is started again. The machine is what the DDI stand-in's kernel runs on
// (`ddi::boot`; the interface it needs is `platform/ddi/ddi_machine.h`), and installing the firmware
// (`install_firmware`) registers its ROM calls, MSRs and CPUID as the kernel's processor services
// (`platform/ddi/ddi_cpu.h`).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ddi/ddi_machine.h"
#include "sim/clock.h"
#include "sim/journal.h"
#include "sim/physmem.h"
#include "sim/ports.h"
#include "sim/profile.h"

namespace sim {

struct Machine final : ddi::Machine {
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
    std::uint64_t resets() const override { return resets_.load(); }

    // ---- the kernel's view (ddi::Machine) ----
    std::uint64_t clock_now_us() override { return clock.now_us(); }
    std::uint64_t clock_wall_seconds() override { return clock.wall_seconds(); }
    std::uint64_t clock_add_timer(std::uint64_t due_us, std::function<void()> fn) override {
        return clock.add_timer(due_us, std::move(fn));
    }
    void clock_cancel_timer(std::uint64_t id) override { clock.cancel_timer(id); }
    void clock_sleep_until(std::uint64_t due_us) override { clock.sleep_until(due_us); }
    bool clock_spend(std::uint64_t us, const std::function<bool()> &stop) override { return clock.spend(us, stop); }
    void clock_interrupt() override { clock.interrupt(); }
    std::uint32_t port_in(std::uint16_t port, int width) override { return ports.in(port, width); }
    void port_out(std::uint16_t port, int width, std::uint32_t value) override { ports.out(port, width, value); }
    void *phys_map(std::uint64_t pa, std::uint32_t len) override { return phys.map(pa, len); }
    void phys_unmap(void *va, std::uint32_t len) override { phys.unmap(va, len); }
    bool phys_reg_read(const volatile void *va, int width, std::uint32_t *value) override {
        return phys.reg_read(va, width, value);
    }
    bool phys_reg_write(volatile void *va, int width, std::uint32_t value) override {
        return phys.reg_write(va, width, value);
    }
    void journal_add(const std::string &kind, const std::string &level, const std::string &text) override {
        journal.add(kind, level, text);
    }
    int cpu_count() const override { return static_cast<int>(profile.cpus.size()); }
    std::vector<ddi::MachineBoard> boards() const override;
    bool nodename(std::string *name) const override;

private:
    std::atomic<std::uint64_t> resets_{0};
};

}  // namespace sim
