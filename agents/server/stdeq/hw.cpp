// CMOS bytes, the ROM checks, the ROM services and ROM variables of the
// standard equipment agent.
#include "agents/server/stdeq/stdeq_objects.h"

#include "agents/server/common/hwaccess.h"
#include "framework/log.h"

#include <cstring>
#include <fcntl.h>

namespace {

// Reads CMOS bytes, ROM marks and ROM data. CMOS reads and ROM calls open their device, make one
// request and close it again, so no descriptor is kept between calls. The ROM services fill a
// register block and share rom_call, which tells a failed open (-1) from a failed request (-2).
// stdeq_is_eisa gates them: the slot and function calls need an EISA system, read_isa_system_id
// one that is not.
constexpr const char *kRamwin = "/dev/ramwin";
constexpr const char *kNvfw = "/dev/nvfw";

// The register field takes 32 bits, so a buffer passed this way must lie below 4 GB.
std::uint32_t addr32(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

// One ROM call on a freshly opened /dev/nvfw: 0, -1 when it cannot be
// opened (after the open message, if any), -2 when the request fails.
int rom_call(all_reg_t *block, const char *open_message) {
    int fd = -1;
    if (open_file_logged(kNvfw, O_RDWR, &fd) != 0) {
        if (open_message) log_message(stderr, open_message, kNvfw);
        return -1;
    }
    int r = devio_ioctl(fd, NVFW_ROM_CALL, block);
    devio_close(fd);
    return r == 0 ? 0 : -2;
}

}  // namespace

// The index is cut to 8 bits, so 0x110 reads byte 0x10. A value read is 0 to 255 and cannot be
// mistaken for -1.
int get_byte(int index) {
    int fd = -1;
    if (open_file_logged(kRamwin, O_RDONLY, &fd) != 0) {
        log_message(stderr, STDEQ_MSG_GET_BYTE_OPEN, kRamwin);
        return -1;
    }
    unsigned char request[2] = {static_cast<unsigned char>(index), 0};
    int r = devio_ioctl(fd, RAMWIN_CMOS_READ, request);
    devio_close(fd);
    return r == 0 ? request[1] : -1;
}

int maker_rom_check() {
    char mark[6];
    if (get_phys_bytes(0xFFFEA, sizeof mark, mark) != 0) return -1;
    return std::memcmp(mark, "VARNEL", 6) == 0 ? 0 : -1;
}

// Either sign is enough: the "EISA" mark in the ROM, or bits 0x40 and 0x10 both set in byte 10 of
// the type 15 entry. 0x50 passes, 0x40 alone does not. A negative answer is remembered too, even
// if it came from a failed read.
int eisa_machine_check() {
    static bool checked = false;
    static int result = -1;
    static bool eisa_bit_seen = false, bus_bit_seen = false;
    if (checked) return result;
    checked = true;
    char mark[4];
    if (get_phys_bytes(0xFFFD9, sizeof mark, mark) == 0 && std::memcmp(mark, "EISA", 4) == 0) result = 0;
    unsigned char entry[32];
    int length = sizeof entry;
    if (rom_sit_first(15, entry, &length) == 0 && length > 10) {
        if (entry[10] & 0x40) eisa_bit_seen = true;
        if (entry[10] & 0x10) bus_bit_seen = true;
    }
    if (eisa_bit_seen && bus_bit_seen) result = 0;
    return result;
}

int rom_eisa_slot_call(int slot, all_reg_t *block, const char *open_message) {
    if (!stdeq_is_eisa()) return -1;
    rom_request_init(block);
    block->eax_reg.data = 0xD880;
    block->ecx_reg.data = static_cast<std::uint32_t>(slot) & 0xFF;
    return rom_call(block, open_message);
}

// The block is not initialised here, unlike in the slot call, so the caller has to prepare it.
int rom_eisa_function_call(int slot, int function, void *buffer, all_reg_t *block, const char *open_message) {
    if (!stdeq_is_eisa()) return -1;
    // The caller has set ESI's opcode and length for the buffer.
    block->eax_reg.data16 = 0xD881;
    // Function in bits 8 to 15, slot in bits 0 to 7: function 2 of slot 3 gives 0x0203.
    block->ecx_reg.data = (static_cast<std::uint32_t>(function) & 0xFF) << 8 | (static_cast<std::uint32_t>(slot) & 0xFF);
    block->esi_reg.data = addr32(buffer);
    return rom_call(block, open_message);
}

int read_serial_number(char *text) {
    unsigned char serial[17] = {};
    all_reg_t r;
    rom_request_init(&r);
    r.eax_reg.data = 0xD8A0;
    r.esi_reg.opcode = VNL_REG_BUFFER;
    r.esi_reg.length = sizeof serial;
    r.esi_reg.data = addr32(serial);
    int rc = rom_call(&r, STDEQ_MSG_SERIAL_OPEN);
    // rom_call has already logged the failed open, so no second message is written.
    if (rc == -1) return -1;
    if (rc != 0) {
        log_message(stderr, STDEQ_MSG_SERIAL_FAILED);
        return -1;
    }
    // Bit 0 of EFLAGS is the carry flag; with 0x86 in AL it means that the ROM lacks this service.
    if ((r.eax_reg.data & 0xFF) == 0x86 && (r.eflags_reg.data & 1)) {
        log_message(stderr, STDEQ_MSG_SERIAL_UNSUPPORTED);
        return -1;
    }
    // The first byte is the count, the text follows. A count of 12 copies 12 characters; 40 is
    // held to 16, which with the terminator fills the 17 bytes the caller must provide.
    std::size_t n = serial[0] < sizeof serial - 1 ? serial[0] : sizeof serial - 1;
    std::memcpy(text, serial + 1, n);
    text[n] = '\0';
    return 0;
}

int read_isa_system_id(unsigned *id, unsigned *second) {
    if (stdeq_is_eisa()) return -1;
    all_reg_t r;
    rom_request_init(&r);
    r.eax_reg.data = 0xE800;
    if (rom_call(&r, STDEQ_MSG_ISA_ID_OPEN) != 0) return -1;
    *id = r.ebx_reg.data16;
    *second = r.ecx_reg.data16;
    return 0;
}

int read_cpu_failed_map(void *buffer, unsigned *size) { return rom_read_variable("QXHCPF", buffer, size); }

int read_rom_date_var(void *buffer, unsigned *size) { return rom_read_variable("QXHCSM", buffer, size); }

int set_form_factor_flag(long value) {
    unsigned char flags[2] = {};
    unsigned size = sizeof flags;
    rom_read_variable("QXHQLM", flags, &size);   // a failed read leaves the buffer as it was
    // Only bit 0 changes: 0x06 becomes 0x07 for value 7 and stays 0x06 for others. The second byte
    // is written back as read.
    if (value == 7) flags[0] = static_cast<unsigned char>(flags[0] | 1);
    else flags[0] = static_cast<unsigned char>(flags[0] & ~1);
    return rom_write_variable("QXHQLM", flags, sizeof flags);
}
