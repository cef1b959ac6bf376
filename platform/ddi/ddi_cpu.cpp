// DDI stand-in: the processor and firmware services (ddi_cpu.h), answered
// by what the simulator registered.
#include "platform/ddi/ddi_cpu.h"

#include "platform/ddi/ddi_internal.h"

using namespace ddi;

// Passes processor and firmware requests to the registered services, with the caller's bound
// processor number for register and CPUID calls, and gives fixed answers when none are registered.
void ddi_rom_call(ddi_rom_regs *regs, const void *entry, int kind) {
    if (const CpuServices *s = cpu_services()) {
        s->rom_call(regs, entry, kind);
        return;
    }
    // Replaces only AH: an EAX of 0x12345678 becomes 0x12348678, and the other flags keep their
    // values.
    regs->eax = (regs->eax & 0xFFFF00FF) | 0x8600;
    regs->eflags |= DDI_ROM_CARRY;
}

std::uint64_t ddi_read_msr(std::uint32_t msr) {
    const CpuServices *s = cpu_services();
    return s ? s->read_msr(ddi_current_cpu(), msr) : 0;
}

void ddi_write_msr(std::uint32_t msr, std::uint64_t value) {
    if (const CpuServices *s = cpu_services()) s->write_msr(ddi_current_cpu(), msr, value);
}

void ddi_cpuid(std::uint32_t leaf, std::uint32_t out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0;
    if (const CpuServices *s = cpu_services()) s->cpuid(ddi_current_cpu(), leaf, out);
}
