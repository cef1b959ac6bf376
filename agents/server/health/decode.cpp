// The system board family, found once at start, and the decoding of the
// ROM logs' memory locations and critical error texts by that family.
#include "agents/server/health/health_objects.h"

#include "agents/server/common/hwaccess.h"
#include "framework/smbios.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Works out which group of system board the server has, and turns raw memory error words into a
// board, slot and module and critical error codes into text. detect_board_family fills this shared
// state, and ddr_position, decode_location and crit_error_text read it, so detection has to run
// before them. A DDR word first becomes a position, and that position together with the syndrome
// becomes a location. Where no layout matches, the decoders answer -1 or false and the text falls
// back to the raw numbers or the bank.
board_family_state board_family;

namespace {

// Text beyond 255 characters is cut, because vsnprintf stops at the buffer size and still writes
// the terminator.
std::string format(const char *fmt, ...) {
    char buffer[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    return buffer;
}

// Decoder 1's rows: (check byte, value for a, value for b), built from the pairs.
struct decoder1_row {
    std::uint8_t check, a, b;
};
struct decoder1_table {
    decoder1_row rows[108];
    decoder1_table() {
        static const std::uint8_t pairs[36][2] = {
            {0x90, 0x70}, {0xA0, 0x50}, {0xC8, 0x84}, {0xAD, 0x5B}, {0x68, 0xD4}, {0x1A, 0x35}, {0x86, 0x4D},
            {0xA1, 0x53}, {0xA2, 0x51}, {0x8A, 0x45}, {0x09, 0x07}, {0x0A, 0x05}, {0x32, 0x21}, {0x24, 0x1C},
            {0x28, 0x14}, {0xC2, 0x81}, {0x01, 0x02}, {0x10, 0x20}, {0xB0, 0x60}, {0x48, 0xC4}, {0x88, 0x44},
            {0xA7, 0x5E}, {0xE8, 0x94}, {0x3A, 0x25}, {0x8E, 0x49}, {0xA3, 0x52}, {0xA8, 0x54}, {0x2A, 0x15},
            {0x0B, 0x06}, {0x12, 0x31}, {0x22, 0x11}, {0x2C, 0x18}, {0x42, 0xC1}, {0x82, 0x41}, {0x04, 0x08},
            {0x40, 0x80}};
        for (int k = 0; k < 36; ++k) {
            // The first 18 pairs get the bases 0, 8 up to 136 and the last 18 get 4, 12 up to 140.
            // With the 3 that may be added below, the highest value is 143, the last index of
            // kModuleMap.
            const std::uint8_t v = static_cast<std::uint8_t>(k < 18 ? 8 * k : 8 * (k - 18) + 4);
            const std::uint8_t c1 = pairs[k][0], c2 = pairs[k][1];
            // Each pair fills three rows. Pair 1 (A0, 50) has base 8, so A0 gives 8 or 10, 50
            // gives 9 or 11, and their exclusive or, F0, gives 8 or 10 like the first.
            rows[3 * k] = {c1, v, static_cast<std::uint8_t>(v + 2)};
            rows[3 * k + 1] = {c2, static_cast<std::uint8_t>(v + 1), static_cast<std::uint8_t>(v + 3)};
            rows[3 * k + 2] = {static_cast<std::uint8_t>(c1 ^ c2), v, static_cast<std::uint8_t>(v + 2)};
        }
    }
};
const decoder1_table &decoder1_rows() {
    static const decoder1_table t;
    return t;
}

// Indexed by the value decoder 1 finds, 0 to 143; the entries are module numbers 0 to 3.
const std::uint8_t kModuleMap[144] = {
    2, 2, 2, 2, 2, 2, 3, 3, 2, 2, 2, 2, 3, 3, 2, 2, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 3, 3, 1, 1, 3, 3, 0, 0, 0, 0,
    1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 2, 2, 3, 3, 3, 3, 3, 3, 2, 2,
    3, 3, 3, 3, 2, 2, 3, 3, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 2, 2, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1,
    0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 2, 2, 1, 0, 2, 3, 1, 0, 2, 3, 1, 0, 2, 3, 1, 0, 2, 3, 0, 0};

// The order carries meaning: a byte in the first 32 picks the lower module of a pair, one in the
// last 32 the upper. Moving an entry across the middle changes the module reported.
const std::uint8_t kList1[64] = {22,  38,  70,  134, 193, 194, 196, 200, 31,  47,  79,  143, 241, 242, 244, 248,
                                 21,  37,  69,  133, 26,  42,  74,  138, 25,  41,  73,  137, 81,  82,  84,  88,
                                 14,  11,  224, 176, 145, 146, 148, 152, 161, 162, 164, 168, 49,  50,  52,  56,
                                 19,  35,  67,  131, 28,  44,  76,  140, 97,  98,  100, 104, 7,   13,  112, 208};
// Single-bit bytes, split the same way after the fourth entry.
const std::uint8_t kList2[8] = {64, 128, 4, 8, 16, 32, 1, 2};
// The lower module of the pair at each position, so positions 0 and 1 share modules 1 and 2, and 6
// and 7 share 7 and 8.
const int kP[8] = {1, 1, 3, 3, 5, 5, 7, 7};

// Gathers two bits out of each of the syndrome's four nibbles, the low two with first 0 and the
// high two with first 2. For 0x1234, first 0 takes 0, 3, 2, 1 from the lowest nibble up and packs
// them as 0x6C; first 2 gives 0x01.
std::uint8_t pack_bits(unsigned syndrome, int first) {
    std::uint8_t v = 0;
    for (int pair = 0; pair < 4; ++pair)
        v |= static_cast<std::uint8_t>(((syndrome >> (first + 4 * pair)) & 3) << (2 * pair));
    return v;
}

bool group_a() { return board_family.group[0]; }
bool group_b() { return board_family.group[1]; }
bool group_c() { return board_family.group[2]; }

}  // namespace

// Detection sets group flags but does not clear them, so a repeated detection needs this first to
// drop the earlier group.
void board_family_reset() { board_family = board_family_state{}; }

// The result is an index into board_family.group, or -1 for an id that belongs to no group.
int board_family_from_id(unsigned id) {
    switch (id) {
    case 0x601: case 0x609: case 0x621: case 0x629: case 0x641: case 0x639: case 0x701: case 0x711: return 0;
    case 0x1501: case 0x1509: case 0x1519: case 0x1529: return 1;
    case 0x611: case 0x631: return 2;
    case 0x801: case 0x811: return 3;
    case 0x541: return 4;
    case 0x531: return 5;
    default: return -1;
    }
}

int detect_board_family() {
    if (health.non_eisa == 0 && health.board_id_result == 0) {
        // Byte 3 is the high half of the id: bytes 06 and 11 form 0x611, which is group 2.
        int g = board_family_from_id(unsigned(health.board_id[3]) << 8 | health.board_id[4]);
        if (g >= 0) board_family.group[g] = true;
    }
    if (!smbios_present()) smbios_load();
    unsigned char *s = nullptr;
    // When structure 198 exists, its threshold is taken and detection ends here, so sit_type and
    // memory_mask keep the values they had.
    if (smbios_present() && smbios_find_structure(198, 0, &s) && s) {
        board_family.threshold = s[6];
        return 0;
    }
    unsigned char entry[8];
    int length = sizeof entry;
    if (rom_sit_first(12, entry, &length) == 0) {
        board_family.sit_type = entry[3] & 0x7F;
        // The threshold is stored low byte first. Zero counts as not given and leaves the earlier
        // value.
        const unsigned t = entry[4] | unsigned(entry[5]) << 8;
        if (t) board_family.threshold = static_cast<int>(t);
    }
    // These boards need a mask that tells ddr_position which positions are in use. A port failure
    // on the way leaves memory_mask unchanged and is not reported as an error.
    if (group_b()) {
        std::uint8_t v = 0;
        if (port_inb(0xC64, &v) != 0 || port_outb(0xC64, v | 1) != 0) return 0;
        std::uint8_t last = 0;
        // Just the second read counts; the first is overwritten. Its bit 1 decides the low half of
        // the mask.
        for (int i = 0; i < 2; ++i)
            if (port_inb(0xC63, &last) != 0) return 0;
        std::uint8_t mask = (last & 2) ? 0x0F : 0x05;
        // Four further reads follow in sequence and the last one decides the high half. The
        // finished mask is 0x55, 0x5F, 0xF5 or 0xFF.
        for (int i = 0; i < 4; ++i)
            if (port_inb(0xC63, &last) != 0) return 0;
        mask |= (last & 2) ? 0xF0 : 0x50;
        board_family.memory_mask = mask;
    }
    return 0;
}

// Syndrome 0x0001 packs to a = 1, whose row gives 128, and kModuleMap[128] is module 2. Syndrome
// 0x0004 has a = 0 and b = 1, which gives 130 and module 1. The b half is consulted only when a is
// zero; a syndrome with neither, or with no matching row, yields -1.
int syndrome_decoder1(unsigned syndrome) {
    const std::uint8_t a = pack_bits(syndrome, 0), b = pack_bits(syndrome, 2);
    const decoder1_table &t = decoder1_rows();
    int v = -1;
    if (a) {
        for (const decoder1_row &r : t.rows)
            if (r.check == a) v = r.a;
    } else if (b) {
        for (const decoder1_row &r : t.rows)
            if (r.check == b) v = r.b;
    }
    if (v < 0 || v == 255 || v >= 144) return -1;
    return kModuleMap[v];
}

// Byte 22 at position 2 is in the first half of kList1 and gives module 3; byte 14 opens the
// second half and gives 4. Results run from 1 to 8, and a byte in neither list gives -1.
int syndrome_decoder2(unsigned byte, int position) {
    if (position < 0 || position > 7) return -1;
    for (int i = 0; i < 64; ++i)
        if (kList1[i] == byte) return kP[position] + (i >= 32 ? 1 : 0);
    for (int i = 0; i < 8; ++i)
        if (kList2[i] == byte) return kP[position] + (i >= 4 ? 1 : 0);
    return -1;
}

// The groups store the position inverted, hence the complements: in group 0 a DDR word of 0x0E00
// gives position 1. The sit_type is consulted only if none of the three groups is set.
int ddr_position(unsigned ddr) {
    if (group_a()) return static_cast<int>(~(ddr >> 8) & 0xF);
    if (group_c()) return static_cast<int>(~(ddr >> 9) & 3);
    if (group_b()) {
        // A position whose mask bit is clear moves up by one. With mask 0x55, DDR 0x0C00 gives s =
        // 1, bit 1 is clear, and the result is 2; with mask 0xFF it stays 1.
        const int s = static_cast<int>(~(ddr >> 9) & 7);
        return (board_family.memory_mask >> s) & 1 ? s : s + 1;
    }
    switch (board_family.sit_type) {
    case 2: case 3: case 4: case 6: case 7: return static_cast<int>(ddr & 0xFF);
    default: return -1;
    }
}

// Kind 255 stands for memory on the system board itself, and module 255 for a module that could
// not be told. The location is to be used only when the result is true, since a false return may
// leave it partly filled.
bool decode_location(unsigned syndrome, int d, memory_location *out) {
    *out = memory_location{};
    const unsigned low = syndrome & 0xFF, high = (syndrome >> 8) & 0xFF;
    if (group_a()) {
        if (d < 2) out->kind = 255;
        else out->module = d / 2;
        return true;
    }
    if (group_b()) {
        out->kind = d > 3 ? 1 : 0;
        const int m = syndrome_decoder1(syndrome);
        // Bit 1 of the position selects the upper four modules: position 6 with decoder result 2
        // is module 6 on the expansion board.
        out->module = m < 0 ? 255 : m + ((d & 2) ? 4 : 0);
        return true;
    }
    if (group_c()) {
        out->kind = d > 1 ? 0 : 255;
        return false;
    }
    switch (board_family.sit_type) {
    case 2: {
        if (d == 0) {
            out->kind = 255;
            return true;
        }
        // Position 1 has no module here. Positions 2 to 7 are shifted to 0 to 5 for the decoder,
        // which limits the modules to 1 to 6.
        if (d < 2 || d > 7) return false;
        const int m = syndrome_decoder2(low, d - 2);
        if (m < 0) return false;
        out->kind = 2;
        out->module = m;
        return true;
    }
    case 3:
    case 6: {
        if (d >= 8 || d < 0) return false;
        const int m = syndrome_decoder2(low, d);
        if (m < 0) return false;
        out->kind = 2;
        out->module = m;
        return true;
    }
    case 4:
    case 7:
        // Here the syndrome word holds the location directly: 0x0302 is module 3 in slot 2. Module
        // 0 is tested first, so it means system memory whatever the slot says.
        out->module = static_cast<int>(high);
        out->slot = static_cast<int>(low);
        if (out->module == 0) out->kind = 255;
        else if (out->slot == 0) out->kind = 0;
        else if (out->slot == 255) return false;
        else out->kind = 3;
        return true;
    default: return false;
    }
}

const char *board_kind_name(int kind) {
    switch (kind) {
    case 0: return "System";
    case 1: return "Expansion";
    case 2: return "Processor";
    case 3: return "Memory";
    default: return "";
    }
}

// The meaning of info depends on the type; mostly the top byte holds a number or code. Processor
// numbers are stored from 0 and shown from 1.
std::string crit_error_text(int type, std::uint32_t info) {
    const unsigned cpu = (info >> 24) + 1, b16 = (info >> 16) & 0xFF, top = info >> 24;
    switch (type) {
    case 1: {
        const unsigned syndrome = info & 0xFFFF, ddr = info >> 16;
        const int d = ddr_position(ddr);
        if (d == -1) return format("NMI - Uncorrectable memory error (DDR %x, Syndrome %x)", ddr, syndrome);
        // Group 1 has two positions to a bank, so position 5 is bank 3; elsewhere each position is
        // its own bank.
        const int bank = group_b() ? d / 2 + 1 : d + 1;
        memory_location loc;
        if (!decode_location(syndrome, d, &loc)) return format("NMI - Uncorrectable memory error (Bank %d)", bank);
        if (loc.kind == 255) return "NMI - Uncorrectable memory error (System Memory";
        const char *name = board_kind_name(loc.kind);
        if (loc.slot == 255 || loc.module == 255)
            return format("NMI - Uncorrectable memory error (%.9s, Bank %d)", name, bank);
        const bool pair = board_family.sit_type == 7;
        if (loc.kind == 3)
            return format(pair ? "NMI - Uncorrectable memory error (%.9s, Slot %d, Memory Module pair %d) "
                               : "NMI - Uncorrectable memory error (%.9s, Slot %d, Memory Module %d) ",
                          name, loc.slot, loc.module);
        return format(pair ? "NMI - Uncorrectable memory error (%.9s, Memory Module Pair %d)"
                           : "NMI - Uncorrectable memory error (%.9s, SIMM %d)",
                      name, loc.module);
    }
    case 2: return "NMI - Expansion bus master timeout";
    case 3: return "NMI - Expansion bus slave timeout";
    case 4: return "NMI - Expansion board error";
    case 5: return "NMI - Expansion bus arbitration error";
    case 6: return format("NMI - Processor cache parity error (CPU %d)", cpu);
    case 7: return format("NMI - Processor parity error (CPU %d)", cpu);
    case 8: return "NMI - System concurrency error";
    case 9:
        switch (top) {
        case 0: return "Processor failure - CPU 1 failed";
        case 1: return "Processor failure - CPU 2 failed";
        case 0x20: return "Processor failure on CPU 1 - cache failure";
        case 0x21: return "Processor failure on CPU 2 - cache failure";
        case 0x90: return "Processor failure on CPU 1 - built in self test failed";
        case 0x91: return "Processor failure on CPU 2 - built in self test failed";
        case 0xC0: return "Processor failure on CPU 1 secondary cache controller - built in self test failed";
        case 0xC1: return "Processor failure on CPU 2 secondary cache controller - built in self test failed";
        default: return "Processor failure - unknown type";
        }
    case 10:
        return format((info >> 16) & 1 ? "Caution temperature exceeded (Sensor %d, Auto Shutdown initiated)"
                                       : "Caution temperature exceeded (Sensor %d)",
                      top);
    case 11: return format("Error detected at boot up (Error %X) ", top);
    case 12: return format("Processor exception (CPU %d, Exception %X)", b16 + 1, top);
    case 13: return format("Kestrane failure (Error %X)", top);
    case 14: return format("NMI - Processor internal error (CPU %d)", cpu);
    case 15: return format("NMI - Processor address error 1 (CPU %d)", cpu);
    case 16: return format("NMI - Processor internal error 2 (CPU %d)", cpu);
    case 17: return format("NMI - Processor address error 2 (CPU %d)", cpu);
    case 18: return format("NMI - Processor local error (CPU %d)", cpu);
    case 19: return "NMI - Failsafe timer expiration";
    case 20: return "NMI - Software generated interrupt";
    case 21: return "Automatic Server Recovery base memory parity error";
    case 22: return "Automatic Server Recovery extended memory parity error";
    case 23: return "Automatic Server Recovery reset limit reached";
    case 24: return "Automatic Server Recovery parity error";
    case 25: return "Abnormal Program Termination";
    case 26: return "Automatic Server Recovery Test Event";
    case 27: return "NMI - Automatic Server Recovery timer expiration";
    case 28: return (info >> 16) & 1 ? "Fan failure, Auto Shutdown initiated" : "Fan failure";
    case 29:
        switch (top) {
        case 0: return "UPS - O/S shutdown initiated after A/C line failure";
        case 1: return "UPS - Battery depletion detected during A/C line failure with auto shutdown disabled";
        case 2: return "UPS - User initiated shutdown after A/C line failure";
        default: return "UPS - O/S shutdown initiated or battery almost depleted after \nA/C line failure";
        }
    case 30: return "ASR detected by ROM";
    case 31: return "Fault Tolerant Power Supply Failure.";
    case 32:
        // The third byte packs device and function: info 0x02590000 is bus 2, and 0x59 splits into
        // device 11 and function 1.
        return format("PCI bus parity error detected (bus %d) (device %d) (function %d)", top, (info >> 19) & 0x1F,
                      (info >> 16) & 7);
    case 33: return format("An Advanced Diagnostic Error occurred and was logged. (error code %d)", info & 0xFFFFF);
    case 34:
        return "slow system battery warning. Replace battery within 7 days to prevent loss of nonvolatile "
               "configuration memory.";
    case 35:
        return info & 1 ? "A non-recoverable data parity error has occurred externally on the processor bus"
                        : "A non-recoverable address parity error has occurred externally on the processor bus";
    case 36: {
        const unsigned kind = (info >> 8) & 0xFF;
        if (kind == 1) return format("A CPU power module has failed  (slot %d, converter socket %d)", b16, top);
        if (kind == 2) return format("A PCI power module has failed (converter socket %d)", top);
        return format("An I/O power module has failed (converter socket %d)", top);
    }
    case 37:
        // Slot and cpu come from the two lowest bytes, the same ones flag_cpu compares in
        // errlog.cpp.
        return format(b16 == 2 ? "A CPU has passed an internal corrected error threshold - Excessive interal ECC "
                                 "cache errors (slot %d, cpu %d)."
                               : "A CPU has passed an internal corrected error threshold (slot %d, cpu %d).",
                      info & 0xFF, (info >> 8) & 0xFF);
    default: return format("Unknown error (Type %d)", type);
    }
}
