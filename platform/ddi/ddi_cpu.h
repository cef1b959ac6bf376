// Processor and firmware services of the drivers' architecture seams: a call
// into ROM code with a register block, the model-specific registers and
// CPUID of the processor the caller runs on. On the target each is a few
// lines of i386 assembly; here the machine's firmware answers them, which
// the simulator registers at boot (ddi::register_cpu_services).
#pragma once
#include <cstdint>

// The register block of a ROM call.
struct ddi_rom_regs {
    std::uint32_t eax, ebx, ecx, edx, esi, edi;
    std::uint16_t ds, es;
    std::uint32_t eflags;   // bit 0 carry
};
static_assert(sizeof(ddi_rom_regs) == 32);
constexpr std::uint32_t DDI_ROM_CARRY = 1;

// Runs the ROM code at `entry`: kind 1 interrupt-style, 2 a far call. With
// no firmware the call fails as a missing service does: AH 0x86, carry set.
void ddi_rom_call(ddi_rom_regs *regs, const void *entry, int kind);
// The calling processor's register `msr`; 0 with no firmware.
std::uint64_t ddi_read_msr(std::uint32_t msr);
void ddi_write_msr(std::uint32_t msr, std::uint64_t value);
// CPUID `leaf` of the calling processor into out[0..3] (EAX, EBX, ECX, EDX); zeros with no firmware.
void ddi_cpuid(std::uint32_t leaf, std::uint32_t out[4]);
