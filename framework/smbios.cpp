// SMBIOS reader: entry point scan of 0xF0000-0xFFFFF, copy of the structure
// table, and walks over it that never leave the copy.
#include "framework/smbios.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "framework/log.h"
#include "platform/devio/devio.h"

namespace {

constexpr unsigned long kScanBase = 0xF0000;
constexpr unsigned long kScanSize = 0x10000;

unsigned char g_entry[SMBIOS_EP_SIZE];
unsigned char *g_table = nullptr;
unsigned int g_length = 0;
// Gates every accessor: g_entry keeps its old bytes after smbios_free, but smbios_entry_point
// hides them while this is 0.
int g_loaded = 0;

// Reads physical memory through /dev/mem, read-only.
int read_phys(unsigned long address, unsigned long size, void *buffer) {
    int fd = -1;
    if (open_file("/dev/mem", O_RDONLY, &fd) != 0) {
        log_message(stderr, "open_file FAILED\n");
        return -1;
    }
    int r = read_buf(fd, address, size, buffer);
    if (r != 0) log_message(stderr, "read_buf FAILED\n");
    devio_close(fd);
    return r;
}

bool valid_entry(const unsigned char *p, unsigned long room) {
    if (room < SMBIOS_EP_SIZE || std::memcmp(p, "_SM_", 4) != 0) return false;
    const unsigned len = p[5];
    if (len == 0 || len > room) return false;
    unsigned char sum = 0;
    // All len bytes, the checksum byte among them, must add up to 0 modulo 256.
    for (unsigned i = 0; i < len; ++i) sum = static_cast<unsigned char>(sum + p[i]);
    if (sum != 0) return false;
    // Bytes 6 and 7 are the major and minor version: 2.8 becomes 0x0208 and passes, 2.0 becomes
    // 0x0200 and does not.
    return (p[6] << 8 | p[7]) >= 0x0201;
}

const unsigned char *table_end() { return g_table + g_length; }

// The end of the structure at `s` (past its double NUL), or null when it
// runs past the table.
const unsigned char *structure_end(const unsigned char *s) {
    const unsigned char *end = table_end();
    // The four-byte header must be present before its length byte s[1] can be trusted to lead to
    // the string set.
    if (end - s < 4 || s[1] < 4 || s[1] > end - s) return nullptr;
    const unsigned char *p = s + s[1];
    // The search starts right behind the formatted area, so a structure of length 24 without
    // strings, followed at once by two NULs, ends at s + 26.
    while (end - p >= 2) {
        if (p[0] == 0 && p[1] == 0) return p + 2;
        ++p;
    }
    return nullptr;
}

}  // namespace

int open_file(const char *path, int flags, int *fd) {
    *fd = devio_open(path, flags);
    return *fd < 0 ? (*fd = -1, -1) : 0;
}

int read_buf(int fd, unsigned long offset, unsigned long size, void *buffer) {
    if (devio_lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) return -1;
    unsigned long got = 0;
    auto *b = static_cast<unsigned char *>(buffer);
    while (got < size) {
        ssize_t n = devio_read(fd, b + got, size - got);
        // End of file counts as failure too, because callers rely on the buffer being filled
        // completely; short reads just continue.
        if (n <= 0) return -1;
        got += static_cast<unsigned long>(n);
    }
    return 0;
}

int smbios_load() {
    // Drops the former table first, so a failed reload leaves nothing loaded. Cursors and strings
    // from before the call become invalid.
    smbios_free();
    auto *scan = static_cast<unsigned char *>(std::malloc(kScanSize));
    if (!scan) return 0;
    int found = 0;
    if (read_phys(kScanBase, kScanSize, scan) != 0) {
        log_message(stderr, "ReadPhysMem failed\n");
    } else {
        // Entry points lie on 16-byte boundaries. The last offset tried is 0xFFE0, as 31 bytes
        // from 0xFFF0 would pass the end of the area.
        for (unsigned long off = 0; off + SMBIOS_EP_SIZE <= kScanSize; off += 16) {
            if (!valid_entry(scan + off, kScanSize - off)) continue;
            std::memcpy(g_entry, scan + off, SMBIOS_EP_SIZE);
            std::uint16_t len;
            std::uint32_t addr;
            // The entry point holds the table's length at 0x16 and its physical address at 0x18;
            // both are copied out so that alignment does not matter.
            std::memcpy(&len, g_entry + 0x16, 2);
            std::memcpy(&addr, g_entry + 0x18, 4);
            auto *t = static_cast<unsigned char *>(std::malloc(len ? len : 1));
            if (t && len && read_phys(addr, len, t) == 0) {
                g_table = t;
                g_length = len;
                g_loaded = 1;
                found = 1;
            } else {
                std::free(t);
            }
            // Only the first valid entry point is tried, even when its table is empty or cannot be
            // read.
            break;
        }
    }
    std::free(scan);
    return found;
}

int smbios_present() { return g_loaded; }

void smbios_free() {
    g_loaded = 0;
    std::free(g_table);
    g_table = nullptr;
    g_length = 0;
}

const unsigned char *smbios_entry_point() { return g_loaded ? g_entry : nullptr; }

const unsigned char *smbios_table(unsigned int *length) {
    if (length) *length = g_loaded ? g_length : 0;
    return g_loaded ? g_table : nullptr;
}

int smbios_next_structure(unsigned char **cursor) {
    if (!g_loaded || !cursor) return 0;
    const unsigned char *next;
    if (!*cursor) {
        next = g_table;
    } else {
        // A cursor outside the current table is refused before anything is read through it.
        if (*cursor < g_table || *cursor >= table_end()) return 0;
        next = structure_end(*cursor);
        if (!next) return 0;
    }
    // The new structure must be complete as well, so callers may read its header and formatted
    // area. On a 0 result the cursor is not moved.
    if (next >= table_end() || !structure_end(next)) return 0;
    *cursor = const_cast<unsigned char *>(next);
    return 1;
}

int smbios_find_structure(int type, int n, unsigned char **out) {
    // Taken modulo 65536, so an n of -1 asks for index 65535 instead of failing at once.
    const std::uint16_t want = static_cast<std::uint16_t>(n);
    std::uint16_t seen = 0;
    unsigned char *c = nullptr;
    while (smbios_next_structure(&c)) {
        if (c[0] != type) continue;
        if (seen++ == want) {
            *out = c;
            return 1;
        }
    }
    return 0;
}

int smbios_find_handle(int handle, unsigned char **out) {
    unsigned char *c = nullptr;
    while (smbios_next_structure(&c)) {
        std::uint16_t h;
        // The handle is the 16-bit field at offset 2; only the low 16 bits of the argument are
        // compared.
        std::memcpy(&h, c + 2, 2);
        if (h == static_cast<std::uint16_t>(handle)) {
            *out = c;
            return 1;
        }
    }
    return 0;
}

int smbios_nth_structure(int n, unsigned char **out) {
    if (n < 0) return 0;
    unsigned char *c = nullptr;
    for (int i = 0; smbios_next_structure(&c); ++i)
        if (i == n) {
            *out = c;
            return 1;
        }
    return 0;
}

const char *smbios_get_string(const unsigned char *s, int n) {
    if (!s || n <= 0) return nullptr;
    const unsigned char *end = g_loaded && s >= g_table && s < table_end() ? structure_end(s) : nullptr;
    if (!end) return nullptr;
    const unsigned char *p = s + s[1];
    // With the strings "A" and "BC", n = 2 returns "BC" and n = 3 meets the closing NUL and gives
    // null. The pointer refers into the table copy and dies with smbios_free.
    for (int i = 1; p < end && *p; ++i) {
        if (i == n) return reinterpret_cast<const char *>(p);
        while (p < end && *p) ++p;
        ++p;
    }
    return nullptr;
}
