// Drive bay maps: one 32-bit flat map, or one 16-bit map per port.
#include <cstring>

#include "agents/storage/fca/fca_objects.h"

namespace {

std::uint32_t flat_of(const drive_bay_map *m) {
    std::uint32_t v;
    std::memcpy(&v, m->bits, 4);
    return v;
}
void set_flat(drive_bay_map *m, std::uint32_t v) { std::memcpy(m->bits, &v, 4); }
// Each port has two bytes, so port 3 lies at bytes 6 and 7 and eight ports fill the 16 bytes. The
// flat map shares the first four of them, so mode decides which reading is valid.
std::uint16_t word_of(const drive_bay_map *m, int port) {
    std::uint16_t v;
    std::memcpy(&v, m->bits + 2 * port, 2);
    return v;
}
void set_word(drive_bay_map *m, int port, std::uint16_t v) { std::memcpy(m->bits + 2 * port, &v, 2); }

// A port-mode drive number: encoded (bit 7) or plain (7 bays a port).
void decode(int drive, int *port, int *bay) {
    // 0xA3 is port 2, bay 3; plain 16 is 16 / 7 = port 2, bay 2. The encoded form can name ports 0
    // to 7 only, while a plain number can go past them, so callers check the port.
    if (drive & 0x80) {
        *port = (drive >> 4) & 7;
        *bay = drive & 0x0F;
    } else {
        *port = drive / 7;
        *bay = drive % 7;
    }
}

// Caps the count at the eight words that the map can store.
int ports_of(const drive_bay_map *m) { return m->ports > 8 ? 8 : m->ports; }

enum class op { OR, AND, XOR };

drive_bay_map *combine(const drive_bay_map *a, const drive_bay_map *b, drive_bay_map *result, op o) {
    if (!a || !b || !result) return nullptr;
    if ((a->mode != 0) != (b->mode != 0)) return nullptr;
    auto f = [o](std::uint32_t x, std::uint32_t y) {
        return o == op::OR ? (x | y) : o == op::AND ? (x & y) : (x ^ y);
    };
    // Working on a copy lets result be the same map as a or b. Words past the port count of a keep
    // what result held before.
    drive_bay_map r = *result;
    r.mode = a->mode;
    r.ports = a->ports;
    r.bays = a->bays;
    if (a->mode == 0) {
        set_flat(&r, f(flat_of(a), flat_of(b)));
    } else {
        for (int p = 0; p < ports_of(a); ++p) set_word(&r, p, std::uint16_t(f(word_of(a, p), word_of(b, p))));
    }
    *result = r;
    return result;
}

}  // namespace

// In flat mode only the first four bytes are set and source is ignored. In port mode flat is
// ignored, and source, if given, must supply 16 bytes.
drive_bay_map *map_init(drive_bay_map *m, int mode, int ports, int bays, std::uint32_t flat, const std::uint8_t *source) {
    m->mode = static_cast<std::uint8_t>(mode);
    m->ports = static_cast<std::uint8_t>(ports);
    m->bays = static_cast<std::uint8_t>(bays);
    if (mode == 0) {
        set_flat(m, flat);
    } else if (source) {
        std::memcpy(m->bits, source, 16);
    } else {
        std::memset(m->bits, 0, 16);
    }
    return m;
}

// list[0] receives the count and the drives follow, so list needs maximum + 1 bytes. In port mode
// base is not used and drives come out encoded: port 2, bay 3 as 0xA3.
void map_to_list(std::uint8_t *list, const drive_bay_map *m, int maximum, int base) {
    if (m->mode == 0) {
        bitmap_to_list(list, flat_of(m), maximum, base);
        return;
    }
    int n = 0;
    for (int p = 0; p < ports_of(m); ++p)
        for (int b = 0; b < m->bays && b < 16; ++b)
            if ((word_of(m, p) >> b & 1) && n < maximum) list[1 + n++] = std::uint8_t(0x80 | p << 4 | b);
    list[0] = static_cast<std::uint8_t>(n);
}

// The search includes drive itself, so to go on after a hit the caller passes the next number.
// With flat bits 1 and 4 set, 0 gives 1, 2 gives 4 and 5 gives 255, which means none.
int map_next(const drive_bay_map *m, int drive) {
    if (m->mode == 0) {
        for (int i = drive < 0 ? 0 : drive; i < 32; ++i)
            if (flat_of(m) >> i & 1) return i;
        return 255;
    }
    int port, bay;
    decode(drive, &port, &bay);
    // Only the first port starts at the given bay; later ports start at bay 0.
    for (int p = port; p < ports_of(m); ++p)
        for (int b = p == port ? bay : 0; b < m->bays && b < 16; ++b)
            if (word_of(m, p) >> b & 1) return 0x80 | p << 4 | b;
    return 255;
}

int map_test(const drive_bay_map *m, int drive) {
    // The range test must precede the shift, as shifting a 32-bit value by 32 or more is
    // undefined.
    if (m->mode == 0) return drive >= 0 && drive < 32 && (flat_of(m) >> drive & 1);
    int port, bay;
    decode(drive, &port, &bay);
    return port < 8 && bay < 16 && (word_of(m, port) >> bay & 1);
}

drive_bay_map *map_or(const drive_bay_map *a, const drive_bay_map *b, drive_bay_map *r) { return combine(a, b, r, op::OR); }
drive_bay_map *map_and(const drive_bay_map *a, const drive_bay_map *b, drive_bay_map *r) { return combine(a, b, r, op::AND); }
drive_bay_map *map_xor(const drive_bay_map *a, const drive_bay_map *b, drive_bay_map *r) { return combine(a, b, r, op::XOR); }

drive_bay_map *map_not(const drive_bay_map *a, drive_bay_map *result) {
    if (!a || !result) return nullptr;
    drive_bay_map r = *result;
    r.mode = a->mode;
    r.ports = a->ports;
    r.bays = a->bays;
    if (a->mode == 0) {
        set_flat(&r, ~flat_of(a));
    } else {
        // All 16 bits are flipped, those at and above bays included; map_to_list and map_next stop
        // at bays and do not report them.
        for (int p = 0; p < ports_of(a); ++p) set_word(&r, p, std::uint16_t(~word_of(a, p)));
    }
    *result = r;
    return result;
}

// Returns 0 when the maps match over the ports of a. A null map or mixed modes give -1, which an
// ordinary difference can give too.
int map_compare(const drive_bay_map *a, const drive_bay_map *b) {
    if (!a || !b || (a->mode != 0) != (b->mode != 0)) return -1;
    if (a->mode == 0) return static_cast<int>(flat_of(a) - flat_of(b));
    for (int p = 0; p < ports_of(a); ++p) {
        int d = int(word_of(a, p)) - int(word_of(b, p));
        if (d) return d;
    }
    return 0;
}
