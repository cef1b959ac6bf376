// Firmware variables through ROM calls on /dev/nvfw: the name and the value
// travel as user buffers (ESI and EDI), the size in ECX, the firmware's
// carry flag comes back in the flags register.
#include "framework/romvar.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <vector>

#include "platform/devio/devio.h"

namespace {

int g_nvfw = -1;

std::uint32_t addr32(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

int variable_call(std::uint32_t function, const char *name, void *buffer, unsigned int size, unsigned int *out_size) {
    if (!name || rom_open() != 0) return -1;
    // The driver copies every buffer back after the call, the name too: it
    // goes from writable memory of our own.
    std::vector<char> own(name, name + std::strlen(name) + 1);
    all_reg_t r;
    rom_request_init(&r);
    r.eax_reg.data16 = static_cast<std::uint16_t>(function);
    r.ecx_reg.data16 = static_cast<std::uint16_t>(size);
    r.esi_reg.opcode = VNL_REG_BUFFER;
    r.esi_reg.data = addr32(own.data());
    r.esi_reg.length = static_cast<std::uint32_t>(own.size());
    r.edi_reg.opcode = VNL_REG_BUFFER;
    r.edi_reg.data = addr32(buffer);
    r.edi_reg.length = size;
    if (devio_ioctl(g_nvfw, NVFW_ROM_CALL, &r) != 0) return -1;
    if (out_size) *out_size = r.ecx_reg.data16;
    return (r.eflags_reg.data & 1) ? -1 : 0;
}

}  // namespace

int rom_open() {
    if (g_nvfw >= 0) return 0;
    g_nvfw = devio_open("/dev/nvfw", O_RDWR);
    return g_nvfw >= 0 ? 0 : -1;
}

void rom_request_init(all_reg_t *block) { std::memset(block, 0, sizeof *block); }

int rom_read_variable(const char *name, void *buffer, unsigned int *size) {
    if (!size) return -1;
    return variable_call(NVFW_READ_VARIABLE, name, buffer, *size, size);
}

int rom_write_variable(const char *name, const void *value, unsigned int size) {
    if (!value && size) return -1;
    const auto *v = static_cast<const char *>(value);
    std::vector<char> own(v, v + size);   // copied back after the call like every buffer
    return variable_call(NVFW_WRITE_VARIABLE, name, own.data(), size, nullptr);
}
