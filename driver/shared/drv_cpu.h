// The drivers' one architecture seam: calling a ROM entry with a register
// block, model-specific registers and CPUID.
#pragma once
#include <cstdint>

// The register block of every firmware call (shared with user programs).
#include "vnl/tovek_records.h"

// Kinds of vnlf_rom_call.
constexpr int ROMCALL_INT = 1;   // interrupt-style: the service returns with an interrupt return
constexpr int ROMCALL_FAR = 2;   // far call
constexpr int ROMCALL_SMI = 3;   // SMI through port 0xCD4, no entry called

constexpr std::uint16_t ROM_SMI_PORT = 0xCD4;

void vnlf_rom_call(CMN_REGISTERS *regs, void *entry, int mode);
void vnlf_read_msr(std::uint32_t msr, std::uint32_t *low, std::uint32_t *high);
void vnlf_write_msr(std::uint32_t msr, std::uint32_t low, std::uint32_t high);
int vnlf_cpuid_available();
void vnlf_cpuid(std::uint32_t leaf, std::uint32_t *eax, std::uint32_t *ebx, std::uint32_t *ecx, std::uint32_t *edx);
