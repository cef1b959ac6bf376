// Memory modules from SMBIOS, the ROM system information table or the
// model-specific probes of early EISA systems (the slot scan chain and the
// bytes the BIOS keeps in its extended data area), and the board revisions
// of an EISA server's configuration.
#include "agents/server/stdeq/stdeq_objects.h"

#include "agents/server/common/hwaccess.h"
#include "framework/log.h"
#include "framework/smbios.h"

#include <cstdio>
#include <cstring>

// Defined below.
int store_memory_module(int board, int module, long size_kb, long speed, long type, long technology);
int smbios_module_type(int form_factor);
int smbios_module_technology(unsigned detail);
long smbios_module_kb(unsigned size_word);
std::string board_revision_text(std::uint8_t byte5);

namespace {

// The offsets are packed without padding and end at 1060 + 4 = 1064, the data size new_module
// passes. The enum below gives each row's position and put_item32 is called with that position, so
// a row added or moved here needs the same change in the enum, and a new length needs a new size.
constexpr object_item kModuleItems[] = {
    {"vnlSiMemBoardIndex", 4, REG_SIGNED, 0},          {"vnlSiMemModuleIndex", 4, REG_SIGNED, 4},
    {"vnlSiMemModuleSize", 4, REG_SIGNED, 8},          {"vnlSiMemModuleType", 4, REG_SIGNED, 12},
    {"vnlSiMemModuleSpeed", 4, REG_SIGNED, 16},        {"vnlSiMemModuleTechnology", 4, REG_SIGNED, 20},
    {"vnlSiMemModuleManufacturer", 256, REG_STRING, 24}, {"vnlSiMemModulePartNo", 256, REG_STRING, 280},
    {"vnlSiMemModuleDate", 8, REG_RAW, 536},           {"vnlSiMemModuleSerialNo", 256, REG_STRING, 544},
    {"vnlSiMemModuleECCStatus", 4, REG_SIGNED, 800},   {"vnlSiMemModuleHwLocation", 256, REG_STRING, 804},
    {"vnlSiMemModuleFrequency", 4, REG_SIGNED, 1060},
};
enum : int {
    MODULE_BOARD_INDEX, MODULE_INDEX, MODULE_SIZE, MODULE_TYPE, MODULE_SPEED, MODULE_TECHNOLOGY,
    MODULE_MANUFACTURER, MODULE_PART_NO, MODULE_DATE, MODULE_SERIAL_NO, MODULE_ECC_STATUS, MODULE_HW_LOCATION,
    MODULE_FREQUENCY,
};
// The rows end at 34 + 9 = 43, the size do_board_revisions passes. The string lengths include the
// terminating null: a revision such as "AL ver 8" has 8 characters and just fills its 9 bytes. The
// same lengths are repeated as the snprintf limits where the items are filled.
constexpr object_item kBoardRevItems[] = {
    {"vnlSiBoardRevSlotIndex", 4, REG_SIGNED, 0}, {"vnlSiBoardRevIndex", 4, REG_SIGNED, 4},
    {"vnlSiBoardRevId", 17, REG_STRING, 8},       {"vnlSiBoardRevCur", 9, REG_STRING, 25},
    {"vnlSiBoardRevPrev", 9, REG_STRING, 34},
};
enum : int {
    BOARD_REV_SLOT_INDEX, BOARD_REV_INDEX, BOARD_REV_ID, BOARD_REV_CUR, BOARD_REV_PREV,
};

// Indexed by the low five bits of a revision byte, so the table needs its full 32 entries. I, O,
// Q, S, U and V are left out of the single letters, which is why the letter cannot be computed
// from the index.
constexpr const char *kRevLetters[32] = {" ",  "A",  "B",  "C",  "D",  "E",  "F",  "G",  "H",  "J",  "K",
                                         "L",  "M",  "N",  "P",  "R",  "T",  "W",  "X",  "Y",  "Z",  "AA",
                                         "AB", "AC", "AD", "AE", "AF", "AG", "AH", "AJ", "AK", "AL"};
// Indexed by the top three bits of a revision byte. The lowest of the three adds 4 and the upper
// two count from 1: index 3 (binary 011) gives 1 + 1 + 4 = '6', index 4 (binary 100) gives 1 + 2 =
// '3'.
constexpr char kVersionDigits[8] = {'1', '5', '2', '6', '3', '7', '4', '8'};

// The name is the key. A name that exists already yields null, so the first source to publish a
// board and module pair wins and a later one leaves that object as it is.
registry_object *new_module(int board, int module) {
    const std::string name = "memodule." + std::to_string(board) + "." + std::to_string(module);
    return make_inventory_object(name.c_str(), 1064, kModuleItems);
}

// Walks the memory arrays (type 16) and, for each, the memory devices (type 17) whose word at 4
// holds the array's handle. The result is 0 only when there is no array at all. With one present
// it is 1 even if nothing was published, and do_memory_modules then tries no other source.
int smbios_modules() {
    if (!smb_nth(16, 0)) return 0;
    for (int i = 0;; ++i) {
        const unsigned char *a = smb_nth(16, i);
        if (!a) break;
        // Use 3 is system memory in SMBIOS; arrays such as video or cache memory are passed over,
        // but they still advance i, which is the default board number.
        if (smb_byte_at(a, 5) != 3) continue;
        for (int j = 0;; ++j) {
            const unsigned char *m = smb_nth(17, j);
            if (!m) break;
            if (static_cast<int>(smb_word_at(m, 4)) != smb_handle(a)) continue;
            // Fallback numbers: the array's position and the device's position plus one. j runs
            // over the devices of every array, so on a second array the module numbers do not
            // start again at 1.
            int board = i, module = j + 1;
            const unsigned char *x = nullptr;
            // x ends as the type 202 record that points back at this device's handle, or as null
            // when the records run out; the test after the loop relies on that.
            for (int k = 0; (x = smb_nth(202, k)); ++k)
                if (static_cast<int>(smb_word_at(x, 4)) == smb_handle(m)) break;
            if (x) {
                board = static_cast<int>(smb_byte_at(x, 6));
                module = static_cast<int>(smb_byte_at(x, 7));
            } else {
                const char *locator = smb_string_at(m, 0x10);
                // A locator "SLOT 2 DIMM 3" gives board 2 and module 3. Each keyword counts on its
                // own, so "DIMM 3" alone changes the module and keeps the fallback board.
                const int b = keyword_number(locator, "SLOT"), d = keyword_number(locator, "DIMM");
                if (b >= 0) board = b;
                if (d >= 0) module = d;
            }
            registry_object *o = new_module(board, module);
            if (!o) continue;
            // The item shows board 255 as 0, while the object's name keeps the 255.
            put_item32(o, MODULE_BOARD_INDEX, board == 255 ? 0 : board);
            put_item32(o, MODULE_INDEX, module);
            // A device with size 0 is published too, unlike in the EISA probes, where probe_module
            // drops it.
            put_item32(o, MODULE_SIZE, smbios_module_kb(smb_word_at(m, 0x0C)));
            put_item32(o, MODULE_TYPE, smbios_module_type(static_cast<int>(smb_byte_at(m, 0x0E))));
            put_item32(o, MODULE_SPEED, 0);
            put_item32(o, MODULE_TECHNOLOGY, smbios_module_technology(smb_word_at(m, 0x13)));
            // A record too short to have the word at 0x15 yields 0 here, as smb_word_at answers 0
            // beyond the formatted part.
            put_item32(o, MODULE_FREQUENCY, smb_word_at(m, 0x15));
            log_data(o);
        }
    }
    return 1;
}

// The ROM table paths; false when they do not apply (no table or no entry 6).
bool rom_modules() {
    // The result tells do_memory_modules whether to go on to the EISA probes. False means the
    // table cannot be used; true stops the search even when no module was published, as when cpu.0
    // cannot be had or entry 8 is empty.
    const sit_cached &e6 = sit_entry6();
    if (rom_sit_absent() || e6.length < 0) return false;
    // cpu.0 with its segment row (also one the SMBIOS path made).
    const cpu_data *cpu0 = stdeq_inventory.eisa_cpu_object(0, nullptr, 0, 0);
    if (!cpu0) return true;
    const int cpu_board = static_cast<int>(cpu0->slot);
    // Module number for the memory on the processor board itself, published last. It moves on each
    // time a row of that board carries exactly this number: rows 0, 1, 2 leave 3, while rows 0, 2
    // leave 1. The count starts at 0 for the 129 entries and at 1 for entry 8, whose module
    // numbers are made to start at 1.
    int next = -1;
    bool any = false;
    for (int n = 1;; ++n) {
        unsigned char e[224] = {};
        int length = sizeof e;
        if (rom_sit_read(129, n, e, &length) != 0) break;
        // The length comes back from the read, so it is cut to the buffer before the row loop uses
        // it as its bound.
        if (length > static_cast<int>(sizeof e)) length = sizeof e;
        if (!any) next = 0;
        any = true;
        const int count = e[0];
        // A row is taken only when it lies wholly within the bytes read, whatever the count byte
        // says. With a length of 20, rows 0 and 1 fit (1 + 18 = 19) and row 2 would need 28.
        for (int k = 0; k < count && 1 + 9 * (k + 1) <= length; ++k) {
            const unsigned char *r = e + 1 + 9 * k;
            // Nine-byte row: module, board, size in MB (low byte first), speed, then type and
            // technology in low nibbles. A size of 64 is stored as 65536 KB. A technology nibble
            // above 3 makes a sum above 5, which store_memory_module turns into 1.
            store_memory_module(r[1], r[0], static_cast<long>(le16(r + 2)) * 1024, r[4], (r[5] & 0x0F) + 5,
                                (r[6] & 0x0F) + 2);
            if (r[1] == cpu_board && r[0] == next) ++next;
        }
    }
    if (!any) {
        // Entry 8 is the fallback, used only when no 129 entry could be read; mixing both would
        // number the same modules in two ways.
        const sit_cached &e8 = sit_entry8();
        if (e8.length <= 0) return true;
        next = 1;
        const int count = e8.data[0];
        for (int k = 0; k < count && 1 + 4 * (k + 1) <= e8.length; ++k) {
            const unsigned char *r = e8.data + 1 + 4 * k;
            // One byte holds both numbers: 0x21 is board 2, module 2, because the low nibble
            // counts from 0. Technology sits in the top three bits of the fourth byte and type in
            // its low nibble.
            const int board = r[0] >> 4, module = (r[0] & 0x0F) + 1;
            store_memory_module(board, module, r[1] * 1024l, r[2], (r[3] & 0x0F) + 5, (r[3] >> 5) + 2);
            if (board == cpu_board && module == next) ++next;
        }
    }
    // The word at 6 needs at least 8 bytes of entry 6; a shorter entry counts as no memory on the
    // board.
    const unsigned board_mb = e6.length >= 8 ? le16(e6.data + 6) : 0;
    if (board_mb) store_memory_module(cpu_board, next, board_mb * 1024l, 0, 2, 1);
    return true;
}

// ---- the model-specific probes of early EISA systems ----

constexpr std::uint16_t kChainControl = 0xC64;   // bit 0 starts the slot scan chain
constexpr std::uint16_t kChainData = 0xC63;      // each read: the chain's next byte
constexpr unsigned long kEbdaPointer = 0x40E;    // the EBDA segment, in the BIOS data area

// The size code table in MB: 0 for 0, else 2 to the power n-1.
long size_code_mb(int n) { return n <= 0 ? 0 : 1l << (n - 1); }
// The two-bit codes of the EBDA bytes: 0, 1, 4 and 2 MB.
long two_bit_mb(int code) {
    // The mask lets callers pass a shifted byte with its higher bits still in place, as
    // probe_slot9_board does with b[k] >> 4.
    constexpr long mb[4] = {0, 1, 4, 2};
    return mb[code & 3];
}

// A module of a probe: published only when it holds memory.
void probe_module(int board, int module, long mb, long speed = 0, long type = 5) {
    if (mb > 0) store_memory_module(board, module, mb * 1024, speed, type, 1);
}

// Sets bit 0 and writes the other bits back as they were read. The data port then delivers the
// chain from its first byte, so this has to precede a series of reads and must not come in the
// middle of one.
int request_slot_scan_chain() {
    std::uint8_t v = 0;
    if (port_inb(kChainControl, &v) != 0 || port_outb(kChainControl, static_cast<std::uint8_t>(v | 1)) != 0) {
        log_message(stderr, "request_slot_scan_chain: failed\n");
        return -1;
    }
    return 0;
}

// Starts the chain and reads its first byte, the slot types.
int chain_slot_types(std::uint8_t *types) {
    if (request_slot_scan_chain() != 0) return -1;
    if (port_inb(kChainData, types) != 0) {
        log_message(stderr, "GetHalvardMemoryModules: Can't get slot types\n");
        return -1;
    }
    return 0;
}

// One memory board of the chain: a byte per two modules, size class in
// bits 0-1 (2 MB, 8 MB, a double module sized by bits 4-5, none), speed in
// bits 2-3 (100 ns, 80 ns, unknown).
int chain_board(int board, int modules) {
    // Both modules of a pair get the same size, speed and type. For b = 0x16 the size class is 2,
    // the speed code 1 and bits 4-5 are 1, so each is 32 MB, 80 ns, type 4. A byte saying "none"
    // must still be read, or the following pairs would be decoded from the wrong bytes.
    for (int m = 1; m <= modules; m += 2) {
        std::uint8_t b = 0;
        if (port_inb(kChainData, &b) != 0) {
            log_message(stderr, "request_slot_scan_chain: failed\n");
            return -1;
        }
        constexpr long kDouble[4] = {8, 32, 128, 0};
        const int size_class = b & 3;
        const long mb = size_class == 0 ? 2 : size_class == 1 ? 8 : size_class == 2 ? kDouble[(b >> 4) & 3] : 0;
        const int speed_code = (b >> 2) & 3;
        const long speed = speed_code == 0 ? 100 : speed_code == 1 ? 80 : 0;
        const long type = size_class == 2 ? 4 : 3;
        probe_module(board, m, mb, speed, type);
        // With an odd module count the last byte describes one module only.
        if (m + 1 <= modules) probe_module(board, m + 1, mb, speed, type);
    }
    return 0;
}

// The 4 bytes at the EBDA segment x 16 + offset.
int ebda_bytes(unsigned offset, std::uint8_t out[4]) {
    // The pointer is a real-mode segment: 0x9FC0 x 16 + 156 is physical address 0x9FC9C.
    // ReadPhysMem reports success as 1, not 0, and the second read depends on the first, so the
    // order of the two tests matters.
    std::uint8_t seg[2] = {};
    if (ReadPhysMem(kEbdaPointer, sizeof seg, seg) != 1 ||
        ReadPhysMem(static_cast<unsigned long>(le16(seg)) * 16 + offset, 4, out) != 1) {
        log_message(stderr, "GetOstrelLMemoryModules: Can't get memory\n");
        return -1;
    }
    return 0;
}

// The id number (the two bytes after the letters) of the board in a slot of
// the map: 0 for an empty slot, -1 when the slot cannot be read.
long slot_id_number(int logical) {
    // ReadSlotInfo takes the slot by address, hence the local copy. A result other than 0 and -1
    // counts as an empty slot; for 0 the id is built high byte first, so bytes FA and 1D give
    // 0xFA1D.
    int slot = logical, kind = 0;
    std::uint8_t info[12];
    const int rc = stdeq_inventory.ReadSlotInfo(&slot, info, &kind);
    if (rc == -1) return -1;
    return rc == 0 ? static_cast<long>(info[10]) << 8 | info[11] : 0;
}

int probe_scan_chain_boards() {
    std::uint8_t types = 0;
    if (chain_slot_types(&types) != 0) return -1;
    // The boards share one stream of bytes, so they must be read in this order, and a board the
    // type byte rules out takes no bytes from it. Types 0x14 selects all three: 2 bytes for board
    // 8, then 3 for board 11 and 3 for board 15.
    if ((types & 3) == 0 && chain_board(8, 4) != 0) return -1;
    if (((types >> 2) & 3) == 1 && chain_board(11, 6) != 0) return -1;
    if (((types >> 4) & 3) == 1 && chain_board(15, 6) != 0) return -1;
    return 0;
}

int probe_scan_chain_board9() {
    std::uint8_t types = 0;
    // The type byte is not evaluated here, but it has to be read so that the next byte is the
    // first of board 9.
    if (chain_slot_types(&types) != 0) return -1;
    return chain_board(9, 6);
}

int probe_slot9_board() {
    const long id = slot_id_number(9);
    if (id < 0) {
        log_message(stderr, "GetOstrelLMemoryModules: Can't get processor id\n");
        return -1;
    }
    if (id == 0) return 0;
    std::uint8_t b[4];
    if (ebda_bytes(156, b) != 0) return -1;
    // Each byte covers two modules, the high nibble the odd one. For b[0] = 0x9C module 1 has 4 +
    // 1 = 5 MB and module 2 has 2 + 0 = 2 MB.
    for (int k = 0; k < 4; ++k) {
        probe_module(9, 2 * k + 1, two_bit_mb(b[k] >> 6) + two_bit_mb(b[k] >> 4));
        probe_module(9, 2 * k + 2, two_bit_mb(b[k] >> 2) + two_bit_mb(b[k]));
    }
    return 0;
}

int probe_nibble_pairs() {
    std::uint8_t b[4];
    if (ebda_bytes(156, b) != 0) return -1;
    // A module is the sum of its two nibbles' sizes: 0x34 is 8 MB for code 4 plus 4 MB for code 3,
    // so 12 MB.
    for (int k = 0; k < 4; ++k) probe_module(0, k + 1, size_code_mb(b[k] & 0x0F) + size_code_mb(b[k] >> 4));
    return 0;
}

int probe_low_nibbles() {
    std::uint8_t b[4];
    if (ebda_bytes(164, b) != 0) return -1;
    // Here one nibble is the whole module, 15 marks a module to skip, and the numbers start at 0
    // instead of 1.
    for (int k = 0; k < 4; ++k)
        if ((b[k] & 0x0F) != 15) probe_module(0, k, size_code_mb(b[k] & 0x0F));
    return 0;
}

int probe_two_bit_pairs() {
    std::uint8_t b[4];
    if (ebda_bytes(156, b) != 0) return -1;
    // Only the low four bits count: 0x0B is code 3 (2 MB) plus code 2 (4 MB), 6 MB in all.
    for (int k = 0; k < 4; ++k) probe_module(0, k + 1, two_bit_mb(b[k]) + two_bit_mb(b[k] >> 2));
    return 0;
}

// Groups of four modules, each group two size codes (a byte's nibbles)
// shared by its four modules; four groups when the processor board in the
// logical slot of the physical slot is the 0xFA1D board, else two.
int probe_groups(int physical) {
    std::uint8_t types = 0;
    if (chain_slot_types(&types) != 0) return -1;
    const long id = slot_id_number(stdeq_inventory.eisa_logical_slot(physical));
    if (id < 0) {
        log_message(stderr, physical == 9 ? "GetHalvardMemoryModules: Can't get processor id\n"
                                          : "GetHalvardMemoryModules: Can't get sec proc id\n");
        return -1;
    }
    std::uint8_t b[4];
    if (ebda_bytes(156, b) != 0) return -1;
    // An empty slot has id 0 and so also gets two groups. Four groups is the limit the four bytes
    // of b allow.
    const int groups = id == 0xFA1D ? 4 : 2;
    for (int g = 0; g < groups; ++g) {
        // Computed in KB before the division, since a quarter of a group can be less than 1 MB: a
        // 1 MB group gives four modules of 256 KB. That is also why probe_module, which takes
        // whole MB, is not used. A byte of 0x44 gives 16 MB, 4096 KB for each module.
        const long kb = (size_code_mb(b[g] & 0x0F) + size_code_mb(b[g] >> 4)) * 1024 / 4;
        for (int m = 1; m <= 4; ++m)
            if (kb > 0) store_memory_module(0, 4 * g + m, kb, 0, 5, 1);
    }
    return 0;
}

// The probe of an early EISA system by its system id; any other id publishes nothing.
int eisa_memory_probe(long system_id) {
    switch (system_id) {
    case 0x0101:
    case 0x0109: return probe_scan_chain_boards();
    case 0x0401:
    case 0x1201:
    case 0x1301: return probe_scan_chain_board9();
    case 0x0501:
    case 0x0509:
    case 0x0511:
    case 0x0519: return probe_slot9_board();
    case 0x0601:
    case 0x0609:
    case 0x0621:
    case 0x0629:
    case 0x0639:
    case 0x0641: return probe_nibble_pairs();
    case 0x0611:
    case 0x0631: return probe_low_nibbles();
    case 0x1001:
    case 0x1009:
    case 0x1401:
    case 0x1409: return probe_two_bit_pairs();
    case 0x1501: return probe_groups(9);
    case 0x1509:
    case 0x1519:
    case 0x1529: return probe_groups(13);
    default: return 0;
    }
}

// One board or component named in the configuration data. Slot and name together identify it when
// the current and the previous data are compared.
struct rev_record {
    int slot;
    std::string name, revision;
};

std::vector<rev_record> revision_records(const std::uint8_t *data, int length) {
    std::vector<rev_record> out;
    if (!data || length <= 0) return out;
    // Byte 0 bounds the records, but the bytes really supplied bound them too. Records start at 4,
    // behind the three bytes board_revision_date reads.
    const int end = std::min<int>(data[0], length - 1);
    for (int at = 4; at < end;) {
        const std::uint8_t *r = data + at;
        const int len = r[0];
        // A zero length would keep the loop on the same record for good, and the six bytes read
        // below must lie within the data. The records gathered before a bad one are kept.
        if (len == 0 || len >= 0x80 || at + 6 > length) break;
        rev_record rec;
        char name[32];
        if (r[1] == 'S' && r[2] == 'Y') {
            std::snprintf(name, sizeof name, "System Board");
            rec.slot = 0;
        } else if (r[1] == 'S') {
            std::snprintf(name, sizeof name, "Slot %d", r[2]);
            rec.slot = r[2];
        } else if (r[1] == 'R') {
            std::snprintf(name, sizeof name, "Riser Board");
            rec.slot = 0;
        } else {
            // The slot is the whole byte at 4 when the byte at 3 is 0xFF, otherwise its high
            // nibble: 0x30 means slot 3. In the names below, a second byte under 0x30 is printed
            // as a number; as it is compared signed, so is one of 0x80 or more.
            rec.slot = r[3] == 0xFF ? r[4] : r[4] >> 4;
            if (r[1] == 'P') std::snprintf(name, sizeof name, "Processor %d", r[2]);
            else if (r[1] == 'M') std::snprintf(name, sizeof name, "Memory %d", r[2]);
            else if (static_cast<signed char>(r[2]) < 0x30) std::snprintf(name, sizeof name, "%c%d", r[1], r[2]);
            else std::snprintf(name, sizeof name, "%c%c", r[1], r[2]);
        }
        rec.name = name;
        rec.revision = board_revision_text(r[5]);
        out.push_back(rec);
        at += len;
    }
    return out;
}

}  // namespace

// Maps SMBIOS form factors to the values of the module type item; a DIMM, form factor 9, becomes
// 8. A form factor not listed becomes 1.
int smbios_module_type(int form_factor) {
    switch (form_factor) {
    case 3: return 5;
    case 8: return 7;
    case 9: return 8;
    case 12: return 10;
    case 13: return 9;
    case 14: return 11;
    default: return 1;
    }
}

// The first match wins, so the order matters: a device with both the synchronous bit 0x0080 and
// the EDO bit 0x0200 gives 5, not 3.
int smbios_module_technology(unsigned detail) {
    if (detail & 0x0008) return 2;
    if (detail & 0x0080) return 5;
    if (detail & 0x0200) return 3;
    return 1;
}

// Bit 15 tells the unit: 0x8200 is 512 KB as it stands, while 0x0040 is 64 MB and gives 65536.
long smbios_module_kb(unsigned word) {
    const long v = word & 0x7FFF;
    return (word & 0x8000) ? v : v * 1024;
}

// For 0x4B the low five bits are 11, "L", and the top three are 2, '2': the text is "L ver 2".
std::string board_revision_text(std::uint8_t b) {
    char text[16];
    std::snprintf(text, sizeof text, "%.2s ver %c", kRevLetters[b & 0x1F], kVersionDigits[b >> 5]);
    return text;
}

// Reads bytes 1 to 3, so the caller must have at least 4 bytes. Day and year each cross a byte
// boundary: with 20 9A 18 the day is 2 x 8 + 1 = 17, the month 6 and the year 24 x 4 + 2 = 98,
// giving "06/17/98".
std::string board_revision_date(const std::uint8_t *d) {
    const int day = (d[2] & 3) << 3 | d[1] >> 5;
    const int month = (d[2] >> 2) & 0x0F;
    const int year = (d[3] & 0x1F) << 2 | d[2] >> 6;
    char text[16];
    std::snprintf(text, sizeof text, "%.2d/%.2d/%.2d", month, day, year);
    return text;
}

// Shared by the ROM table and the EISA probes. A pair published earlier gives -1 and stays
// unchanged. A technology outside 1 to 5 is stored as 1.
int store_memory_module(int board, int module, long size_kb, long speed, long type, long technology) {
    registry_object *o = new_module(board, module);
    if (!o) return -1;
    put_item32(o, MODULE_BOARD_INDEX, board);
    put_item32(o, MODULE_INDEX, module);
    put_item32(o, MODULE_SIZE, size_kb);
    put_item32(o, MODULE_TYPE, type);
    put_item32(o, MODULE_SPEED, speed);
    put_item32(o, MODULE_TECHNOLOGY, technology >= 1 && technology <= 5 ? technology : 1);
    return log_data(o);
}

int do_memory_modules() {
    // The sources are tried in order and the first that applies ends the search; the probes touch
    // I/O ports and physical memory, so they are left to EISA systems that the first two sources
    // did not cover.
    if (smbios_modules() || rom_modules() || !stdeq_is_eisa()) return 0;
    if (registry_object *si = stdeq_inventory.do_sinfo(1)) eisa_memory_probe(data_of<sinfo_data>(si)->system_id);
    return 0;
}

int do_board_revisions(const std::uint8_t *current, int current_len, const std::uint8_t *previous, int previous_len) {
    registry_object *si = stdeq_inventory.do_sinfo(0);
    if (si) {
        auto *d = data_of<sinfo_data>(si);
        // The date needs 4 bytes; with fewer, the item keeps the value it had.
        if (current && current_len >= 4)
            std::snprintf(d->cur_rev_date, sizeof d->cur_rev_date, "%s", board_revision_date(current).c_str());
        if (previous && previous_len >= 4)
            std::snprintf(d->prev_rev_date, sizeof d->prev_rev_date, "%s", board_revision_date(previous).c_str());
        log_data(si);
    }
    const std::vector<rev_record> cur = revision_records(current, current_len);
    const std::vector<rev_record> prev = revision_records(previous, previous_len);
    for (int s = 0; s < 16; ++s) {
        // The head is the slot's own board and becomes index 0. A slot with components but no
        // "Slot n" or "System Board" record publishes nothing.
        const rev_record *head = nullptr;
        for (const rev_record &r : cur)
            if (r.slot == s && (r.name.compare(0, 5, "Slot ") == 0 || r.name == "System Board")) {
                head = &r;
                break;
            }
        if (!head) continue;
        // Records carry physical slot numbers, while the object names and the slot item use the
        // logical one.
        const int logical = stdeq_inventory.eisa_logical_slot(s);
        auto publish = [&](const rev_record &r, int b) {
            const std::string name = "boardrev." + std::to_string(logical) + "." + std::to_string(b);
            registry_object *o = make_inventory_object(name.c_str(), 43, kBoardRevItems);
            if (!o) return false;
            put_item32(o, BOARD_REV_SLOT_INDEX, logical);
            put_item32(o, BOARD_REV_INDEX, b);
            std::snprintf(reinterpret_cast<char *>(item_value(o, BOARD_REV_ID)), 17, "%s", r.name.c_str());
            std::snprintf(reinterpret_cast<char *>(item_value(o, BOARD_REV_CUR)), 9, "%s", r.revision.c_str());
            std::string before = "N/A";
            // The same slot and name in the previous data supplies the earlier revision; a board
            // that was not there before shows "N/A".
            for (const rev_record &p : prev)
                if (p.slot == r.slot && p.name == r.name) {
                    before = p.revision;
                    break;
                }
            std::snprintf(reinterpret_cast<char *>(item_value(o, BOARD_REV_PREV)), 9, "%s", before.c_str());
            log_data(o);
            return true;
        };
        // If the head cannot be made, for instance because it exists already, the slot's other
        // components are skipped as well.
        if (!publish(*head, 0)) continue;
        int b = 1;
        // The comparison by address leaves out just the head itself, so a second record of the
        // same name is still published. b advances even when an object could not be made.
        for (const rev_record &r : cur)
            if (r.slot == s && &r != head) publish(r, b++);
    }
    return 0;
}
