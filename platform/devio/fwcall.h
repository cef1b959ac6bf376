// Stand-in for calling into firmware code a program copied out of physical
// memory (the BIOS32 service directory and the services it names). No
// copied code runs here: the call carries the register block and the
// address of the copy to simkernel's privileged node /dev/fwcall, which
// reads the copy's service mark and hands the registers to the simulated
// firmware. The routing-table buffer of the PCI BIOS (AX 0xB10E, EDI the
// address of a {16-bit size, 32-bit pointer} descriptor) is copied in and
// back out.
#pragma once
#include <cstdint>

struct fw_regs {
    std::uint32_t eax, ebx, ecx, edx, edi, esi, es;
};
static_assert(sizeof(fw_regs) == 28);

// The node's request: the registers in and out, the copied code's address.
constexpr int FWCALL_CALL = 0x5101;
struct fwcall_request {
    fw_regs regs;
    std::uint32_t code;
    std::uint32_t eflags;   // out: bit 0 carry
};
static_assert(sizeof(fwcall_request) == 36);

#pragma pack(push, 1)
struct fw_buffer_descriptor {
    std::uint16_t size;
    std::uint32_t buffer;
};
#pragma pack(pop)
static_assert(sizeof(fw_buffer_descriptor) == 6);

// Calls the code at `code` with the block loaded and stores it back: 0, or
// -1 with errno (the node refused or is not there; the block is unchanged).
int firmware_call(const void *code, fw_regs *regs);
