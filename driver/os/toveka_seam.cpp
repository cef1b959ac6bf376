// The driver's one architecture seam: calling a ROM entry with a register
// block, model-specific registers and CPUID. On the target these are a few
// lines of i386 assembly; on the simulated machine the ROM entry reaches the
// simulated firmware's service by the entry address, and the MSR and CPUID
// values are the simulated processor's (the one the caller runs on).
#include <cstring>

#include "driver/os/rom.h"
#include "platform/ddi/ddi.h"
#include "sim/firmware/firmware.h"

static_assert(sizeof(CMN_REGISTERS) == sizeof(sim::RomRegs));

void toveka_rom_call(CMN_REGISTERS *regs, void *entry, int mode) {
    if (mode == ROMCALL_SMI) {
        outb(ROM_SMI_PORT, static_cast<uchar_t>(inb(ROM_SMI_PORT) | 0x80));
        while (inb(ROM_SMI_PORT) & 0x80) {
        }
        return;
    }
    sim::RomRegs r;
    std::memcpy(&r, regs, sizeof r);
    if (sim::Firmware *fw = sim::installed_firmware()) {
        fw->call(r, entry, mode == ROMCALL_INT ? 1 : 2);
    } else {
        r.eax = (r.eax & 0xFFFF00FF) | 0x8600;
        r.eflags |= sim::ROM_CARRY;
    }
    std::memcpy(regs, &r, sizeof r);
}

void tovekpent_ReadMSR(std::uint32_t msr, std::uint32_t *low, std::uint32_t *high) {
    std::uint64_t v = 0;
    if (sim::Firmware *fw = sim::installed_firmware()) v = fw->read_msr(ddi_current_cpu(), msr);
    if (low) *low = static_cast<std::uint32_t>(v);
    if (high) *high = static_cast<std::uint32_t>(v >> 32);
}

void tovekpent_WriteMSR(std::uint32_t msr, std::uint32_t low, std::uint32_t high) {
    if (sim::Firmware *fw = sim::installed_firmware())
        fw->write_msr(ddi_current_cpu(), msr, std::uint64_t(high) << 32 | low);
}

// Every processor the system runs on has CPUID (EFLAGS bit 21 toggles).
int tovekpent_CheckCPUIdAvailable() { return 1; }

void tovekpent_VNLCpuId(std::uint32_t leaf, std::uint32_t *eax, std::uint32_t *ebx, std::uint32_t *ecx,
                        std::uint32_t *edx) {
    std::uint32_t out[4] = {0, 0, 0, 0};
    if (sim::Firmware *fw = sim::installed_firmware()) fw->cpuid(ddi_current_cpu(), leaf, out);
    *eax = out[0];
    *ebx = out[1];
    *ecx = out[2];
    *edx = out[3];
}
