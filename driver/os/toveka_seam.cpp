// The driver's one architecture seam: calling a ROM entry with a register
// block, model-specific registers and CPUID. On the target these are a few
// lines of i386 assembly; here they are the platform's processor services
// (platform/ddi/ddi_cpu.h), answered by the machine's firmware.
#include <cstring>

#include "driver/os/rom.h"
#include "platform/ddi/ddi.h"
#include "platform/ddi/ddi_cpu.h"

static_assert(sizeof(CMN_REGISTERS) == sizeof(ddi_rom_regs));

void toveka_rom_call(CMN_REGISTERS *regs, void *entry, int mode) {
    if (mode == ROMCALL_SMI) {
        outb(ROM_SMI_PORT, static_cast<uchar_t>(inb(ROM_SMI_PORT) | 0x80));
        while (inb(ROM_SMI_PORT) & 0x80) {
        }
        return;
    }
    ddi_rom_regs r;
    std::memcpy(&r, regs, sizeof r);
    ddi_rom_call(&r, entry, mode == ROMCALL_INT ? 1 : 2);
    std::memcpy(regs, &r, sizeof r);
}

void tovekpent_ReadMSR(std::uint32_t msr, std::uint32_t *low, std::uint32_t *high) {
    const std::uint64_t v = ddi_read_msr(msr);
    if (low) *low = static_cast<std::uint32_t>(v);
    if (high) *high = static_cast<std::uint32_t>(v >> 32);
}

void tovekpent_WriteMSR(std::uint32_t msr, std::uint32_t low, std::uint32_t high) {
    ddi_write_msr(msr, std::uint64_t(high) << 32 | low);
}

// Every processor the system runs on has CPUID (EFLAGS bit 21 toggles).
int tovekpent_CheckCPUIdAvailable() { return 1; }

void tovekpent_VNLCpuId(std::uint32_t leaf, std::uint32_t *eax, std::uint32_t *ebx, std::uint32_t *ecx,
                        std::uint32_t *edx) {
    std::uint32_t out[4] = {0, 0, 0, 0};
    ddi_cpuid(leaf, out);
    *eax = out[0];
    *ebx = out[1];
    *ecx = out[2];
    *edx = out[3];
}
