// Physical memory, positioned writes, I/O ports and the ROM system information table.
#include "agents/server/common/hwaccess.h"

#include "framework/log.h"
#include "framework/smbios.h"
#include "platform/devio/devio.h"
#include "platform/devio/sysi86.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {

// Reads physical memory, writes at a file position, touches I/O ports and walks a table in the
// ROM. Each memory read opens its device, reads once and closes it, so no descriptor is held
// between calls. rom_sit_read builds on get_phys_bytes: it finds the table through a pointer,
// checks the signature and steps from entry to entry. Two flags outlive a call: one remembers a
// granted I/O privilege, the other that the table was seen.
constexpr unsigned long kSitPointer = 0xF8026;
constexpr unsigned long kSitSegment = 0xF0000;
constexpr unsigned long kSitLimit = 0x100000;
constexpr int kSitEntries = 16;
constexpr unsigned long kSitWindow = 2 + 255;   // type, length and the longest data

// Set after a granted request; a refusal leaves it 0, so the next port call asks again.
int g_iopl = 0;
int g_sit_absent = 1;

}  // namespace

int open_file_logged(const char *path, int flags, int *fd) {
    if (open_file(path, flags, fd) == 0) return 0;
    log_message(stderr, "open_file: open: can't open %s\n", path);
    return -1;
}

int get_buffer(const char *path, unsigned long offset, unsigned long size, void *buffer) {
    int fd = -1;
    if (open_file_logged(path, O_RDONLY, &fd) != 0) {
        log_message(stderr, "get_buffer: open_file: can't open %s\n", path);
        return -1;
    }
    int r = read_buf(fd, offset, size, buffer);
    devio_close(fd);
    return r;
}

int get_phys_bytes(unsigned long address, unsigned long size, void *buffer) {
    std::memset(buffer, 0, size);
    return get_buffer("/dev/mem", address, size, buffer);
}

int ReadPhysMem(unsigned long address, unsigned long size, void *buffer) {
    int fd = -1;
    if (open_file("/dev/mem", O_RDONLY, &fd) != 0) {
        std::printf("open_file FAILED\n");
        std::fflush(stdout);
        return 0;
    }
    int r = read_buf(fd, address, size, buffer);
    devio_close(fd);
    if (r != 0) {
        std::printf("read_buf FAILED\n");
        std::fflush(stdout);
        return 0;
    }
    return 1;
}

int write_at(int fd, unsigned long offset, unsigned long length, const void *data) {
    if (devio_lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) return -1;
    // A short write counts as failure and is not continued, though part of the data may already be
    // written.
    return devio_write(fd, data, length) == static_cast<ssize_t>(length) ? 0 : -1;
}

int set_IO_privilege() {
    if (sysi86(SI86IOPL, 3) == 0) return 0;
    log_message(stderr, "set_IO_privilege: sysi86 call failed %x\n", errno);
    return -1;
}

int port_inb(std::uint16_t port, std::uint8_t *value) {
    if (!g_iopl) {
        if (set_IO_privilege() != 0) return -1;
        g_iopl = 1;
    }
    *value = inb(port);
    return 0;
}

int port_outb(std::uint16_t port, std::uint8_t value) {
    if (!g_iopl) {
        if (set_IO_privilege() != 0) return -1;
        g_iopl = 1;
    }
    outb(port, value);
    return 0;
}

int rom_sit_read(int type, int n, void *buffer, int *length) {
    // Taken before *length is overwritten; a zero or negative length gives no room, and the entry
    // is still looked up.
    const int room = *length > 0 ? *length : 0;
    std::memset(buffer, 0, static_cast<std::size_t>(room));
    std::uint16_t offset = 0;
    if (get_phys_bytes(kSitPointer, sizeof offset, &offset) != 0) return -1;
    const unsigned long table = kSitSegment + offset;
    if (table > kSitLimit) return -1;
    char signature[4];
    if (get_phys_bytes(table, sizeof signature, signature) != 0 || std::memcmp(signature, "!SIT", 4) != 0)
        return -1;
    // Cleared by the signature alone, so a table without the wanted entry still counts as present.
    g_sit_absent = 0;
    unsigned long at = table + 4;
    int seen = 0;
    for (int i = 0; i < kSitEntries; ++i) {
        unsigned char entry[kSitWindow];
        if (get_phys_bytes(at, sizeof entry, entry) != 0) return -1;
        // Type 0 ends the table.
        if (entry[0] == 0) return -1;
        const int len = entry[1];
        // The count moves on matching types alone: for types 1, 5, 5 and n = 2 of type 5, the
        // third entry is returned.
        if (entry[0] == type && ++seen == n) {
            // An entry of 20 bytes with room for 8 copies 8 and reports 20, which shows the caller
            // that the data was cut.
            std::memcpy(buffer, entry + 2, static_cast<std::size_t>(len < room ? len : room));
            *length = len;
            return 0;
        }
        at += static_cast<unsigned long>(len) + 2;
    }
    return -1;
}

int rom_sit_first(int type, void *buffer, int *length) { return rom_sit_read(type, 1, buffer, length); }

int rom_sit_absent() { return g_sit_absent; }
