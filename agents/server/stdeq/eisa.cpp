// The EISA configuration: the slot map, slot and function information
// through the ROM's EISA services, the slot, function and resource objects,
// the name board, and the product name of an EISA server.
//
// The name board is a virtual slot from 16 up whose id has three zero
// letter codes and the number bytes FE 00; the function numbered by a
// slot's physical number names that slot's board after "->" in its type
// string.
#include "agents/server/stdeq/stdeq_objects.h"

#include "agents/server/common/hwaccess.h"
#include "framework/log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Defined below.
int ReadSlotInfo(int *slot, std::uint8_t info[12], int *kind);
int ReadFunctionInfo(int slot, int function, std::uint8_t block[320]);
bool type_names(const char *type, const char *a, const char *b);

namespace {

constexpr int kSlots = 16;
// The literal 320 in the declarations of ReadFunctionInfo must stay equal to this. The resource
// lists sit at fixed offsets inside the block, and the last one, the port initialisations from
// 260, runs to its end.
constexpr int kBlock = 320;
// Width of the free-form item. The data starts at block offset 115, so at most 320 - 115 = 205
// bytes, length byte included, are copied into it.
constexpr int kFreeValue = 206;

// The index in g_map is the logical slot, the number that appears in object names; `physical` is
// the number handed to the ROM calls. A kind of 6 makes the readers check the PCI inventory before
// they trust the slot.
struct slot_entry {
    int physical;
    int kind;   // 255: no slot
};
slot_entry g_map[kSlots];
bool g_map_ready = false;
// Set when eisa_report reaches slot 0 and read later by product_name as the key for the machine
// name, so the slot loop has to run first.
std::string g_slot0_id;
int g_name_board = -2;   // -2 not scanned, -1 none, else its slot
std::vector<std::uint8_t> g_pci_map;

// Gives the map its starting state once. Later calls must leave it alone, or they would wipe the
// entries that build_slot_map has filled in.
void default_map() {
    if (g_map_ready) return;
    g_map_ready = true;
    // Slot 0 must be usable from the start: the function that holds the real map is itself read
    // through logical slot 0.
    g_map[0] = {0, 6};
    for (int i = 1; i < kSlots; ++i) g_map[i] = {i, 255};
}

// Each row is name, length, type and byte offset. An offset is the sum of the lengths before it,
// and the last row gives the object size that the creating call passes: 286 + 4 = 290 here. A
// changed length therefore moves the later offsets and that size.
constexpr object_item kSlotItems[] = {
    {"vnlSeEisaSlotIndex", 4, REG_UNSIGNED, 0},       {"vnlSeEisaSlotRaw", 12, REG_RAW, 4},
    {"vnlSeEisaSlotBoardId", 8, REG_STRING, 16},      {"vnlSeEisaSlotBoardName", 256, REG_STRING, 24},
    {"vnlSeEisaSlotCfRev", 6, REG_STRING, 280},       {"vnlSeEisaSlotType", 4, REG_UNSIGNED, 286},
};
// Row numbers of the table above. The put_item32 and item_value calls address items by these, so
// both lists must keep the same order.
enum : int {
    SLOT_INDEX, SLOT_RAW, SLOT_BOARD_ID, SLOT_BOARD_NAME, SLOT_CF_REV, SLOT_TYPE,
};
// The rows end at 126 + 4 = 130. The object is made 450 bytes long because the raw 320-byte
// function block is stored behind them, outside the table.
constexpr object_item kFuncItems[] = {
    {"vnlSeEisaFunctSlotIndex", 4, REG_SIGNED, 0}, {"vnlSeEisaFunctIndex", 4, REG_SIGNED, 4},
    {"vnlSeEisaFunctStatus", 4, REG_SIGNED, 8},    {"vnlSeEisaFunctType", 81, REG_STRING, 12},
    {"vnlSeEisaFunctCfgRev", 6, REG_STRING, 93},   {"vnlSeEisaFunctSels", 27, REG_RAW, 99},
    {"vnlSeEisaFunctInfo", 4, REG_UNSIGNED, 126},
};
enum : int {
    FUNC_SLOT_INDEX, FUNC_INDEX, FUNC_STATUS, FUNC_TYPE, FUNC_CFG_REV, FUNC_SELS, FUNC_INFO,
};
constexpr object_item kMemItems[] = {
    {"vnlSeEisaMemSlotIndex", 4, REG_SIGNED, 0},    {"vnlSeEisaMemFunctIndex", 4, REG_SIGNED, 4},
    {"vnlSeEisaMemAllocIndex", 4, REG_SIGNED, 8},   {"vnlSeEisaMemStartAddr", 4, REG_UNSIGNED, 12},
    {"vnlSeEisaMemSize", 4, REG_UNSIGNED, 16},      {"vnlSeEisaMemShare", 4, REG_SIGNED, 20},
    {"vnlSeEisaMemType", 4, REG_SIGNED, 24},        {"vnlSeEisaMemCache", 4, REG_SIGNED, 28},
    {"vnlSeEisaMemAccess", 4, REG_SIGNED, 32},      {"vnlSeEisaMemDecode", 4, REG_SIGNED, 36},
    {"vnlSeEisaMemDataSize", 4, REG_SIGNED, 40},
};
enum : int {
    MEM_SLOT_INDEX, MEM_FUNCT_INDEX, MEM_ALLOC_INDEX, MEM_START_ADDR, MEM_SIZE, MEM_SHARE, MEM_TYPE, MEM_CACHE,
    MEM_ACCESS, MEM_DECODE, MEM_DATA_SIZE,
};
constexpr object_item kIrqItems[] = {
    {"vnlSeEisaIntSlotIndex", 4, REG_SIGNED, 0}, {"vnlSeEisaIntFunctIndex", 4, REG_SIGNED, 4},
    {"vnlSeEisaIntAllocIndex", 4, REG_SIGNED, 8}, {"vnlSeEisaIntNum", 4, REG_SIGNED, 12},
    {"vnlSeEisaIntShare", 4, REG_SIGNED, 16},    {"vnlSeEisaIntTrigger", 4, REG_SIGNED, 20},
};
enum : int {
    IRQ_SLOT_INDEX, IRQ_FUNCT_INDEX, IRQ_ALLOC_INDEX, IRQ_NUM, IRQ_SHARE, IRQ_TRIGGER,
};
constexpr object_item kDmaItems[] = {
    {"vnlSeEisaDmaSlotIndex", 4, REG_SIGNED, 0}, {"vnlSeEisaDmaFunctIndex", 4, REG_SIGNED, 4},
    {"vnlSeEisaDmaAllocIndex", 4, REG_SIGNED, 8}, {"vnlSeEisaDmaChannel", 4, REG_SIGNED, 12},
    {"vnlSeEisaDmaShare", 4, REG_SIGNED, 16},    {"vnlSeEisaDmaTiming", 4, REG_SIGNED, 20},
    {"vnlSeEisaDmaXfer", 4, REG_SIGNED, 24},     {"vnlSeEisaDmaXferCount", 4, REG_SIGNED, 28},
};
enum : int {
    DMA_SLOT_INDEX, DMA_FUNCT_INDEX, DMA_ALLOC_INDEX, DMA_CHANNEL, DMA_SHARE, DMA_TIMING, DMA_XFER, DMA_XFER_COUNT,
};
constexpr object_item kPortItems[] = {
    {"vnlSeEisaPortSlotIndex", 4, REG_SIGNED, 0}, {"vnlSeEisaPortFunctIndex", 4, REG_SIGNED, 4},
    {"vnlSeEisaPortAllocIndex", 4, REG_SIGNED, 8}, {"vnlSeEisaPortAddr", 4, REG_SIGNED, 12},
    {"vnlSeEisaPortShare", 4, REG_SIGNED, 16},    {"vnlSeEisaPortSize", 4, REG_SIGNED, 20},
};
enum : int {
    PORT_SLOT_INDEX, PORT_FUNCT_INDEX, PORT_ALLOC_INDEX, PORT_ADDR, PORT_SHARE, PORT_SIZE,
};
constexpr object_item kInitItems[] = {
    {"vnlSeEisaInitSlotIndex", 4, REG_SIGNED, 0},    {"vnlSeEisaInitFunctIndex", 4, REG_SIGNED, 4},
    {"vnlSeEisaInitAllocIndex", 4, REG_SIGNED, 8},   {"vnlSeEisaInitUseMask", 4, REG_UNSIGNED, 12},
    {"vnlSeEisaInitAccess", 4, REG_UNSIGNED, 16},    {"vnlSeEisaInitAddr", 4, REG_UNSIGNED, 20},
    {"vnlSeEisaInitValue", 4, REG_UNSIGNED, 24},     {"vnlSeEisaInitMask", 4, REG_UNSIGNED, 28},
};
enum : int {
    INIT_SLOT_INDEX, INIT_FUNCT_INDEX, INIT_ALLOC_INDEX, INIT_USE_MASK, INIT_ACCESS, INIT_ADDR, INIT_VALUE,
    INIT_MASK,
};
// The length of the value row is a maximum; resource_objects lowers it in each object to the bytes
// really copied.
constexpr object_item kFreeItems[] = {
    {"vnlSeEisaFreeFormSlotIndex", 4, REG_SIGNED, 0},
    {"vnlSeEisaFreeFormFunctIndex", 4, REG_SIGNED, 4},
    {"vnlSeEisaFreeFormValue", kFreeValue, REG_RAW, 8},
};
enum : int {
    FREE_SLOT_INDEX, FREE_FUNCT_INDEX, FREE_VALUE,
};

// Builds the object names: ("mem", 3, 1, 0) gives "mem.3.1.0", and without an entry number
// ("func", 3, 1) gives "func.3.1".
std::string name3(const char *what, int s, int f, int n = -1) {
    std::string t = std::string(what) + "." + std::to_string(s) + "." + std::to_string(f);
    if (n >= 0) t += "." + std::to_string(n);
    return t;
}

// Slot information by physical slot: 0 with the 12 bytes and AH; -1 when
// the device cannot be opened, -2 when the call fails.
int slot_call(int physical, std::uint8_t info[12], int *status, const char *open_message = nullptr) {
    all_reg_t r;
    if (const int rc = rom_eisa_slot_call(physical, &r, open_message); rc != 0) return rc;
    const std::uint32_t ax = r.eax_reg.data, bx = r.ebx_reg.data, cx = r.ecx_reg.data, dx = r.edx_reg.data;
    const std::uint32_t si = r.esi_reg.data, di = r.edi_reg.data;
    // Lays the registers out as bytes: AH, AL, BL, BH, CL, CH, DH, DL, then SI and DI low byte
    // first. Readers rely on these positions: 1 holds the slot type in bits 4 and 5, 2 and 3 the
    // revision word, 6 the number of functions, 8 to 11 the compressed board id.
    info[0] = static_cast<std::uint8_t>(ax >> 8);
    info[1] = static_cast<std::uint8_t>(ax);
    info[2] = static_cast<std::uint8_t>(bx);
    info[3] = static_cast<std::uint8_t>(bx >> 8);
    info[4] = static_cast<std::uint8_t>(cx);
    info[5] = static_cast<std::uint8_t>(cx >> 8);
    info[6] = static_cast<std::uint8_t>(dx >> 8);
    info[7] = static_cast<std::uint8_t>(dx);
    info[8] = static_cast<std::uint8_t>(si);
    info[9] = static_cast<std::uint8_t>(si >> 8);
    info[10] = static_cast<std::uint8_t>(di);
    info[11] = static_cast<std::uint8_t>(di >> 8);
    *status = info[0];
    // Zero means only that the call was made; the ROM's own verdict is in *status and the caller
    // has to test it as well.
    return 0;
}

// The function block by physical slot: 0, -1 (no device), -2 (call failed) or the AH.
int function_call(int physical, int function, std::uint8_t block[kBlock], const char *open_message = nullptr) {
    all_reg_t r;
    rom_request_init(&r);
    // ESI is passed as a buffer and not as a plain number, so its length must match the array that
    // receives the data.
    r.esi_reg.opcode = VNL_REG_BUFFER;
    r.esi_reg.length = kBlock;
    // Clearing first means that a short answer leaves zeros behind it, which the parsers read as
    // empty strings and lists without entries.
    std::memset(block, 0, kBlock);
    if (const int rc = rom_eisa_function_call(physical, function, block, &r, open_message); rc != 0) return rc;
    // AH lies between 0 and 255, so it cannot be confused with the negative results above.
    return (r.eax_reg.data >> 8) & 0xFF;
}

int scan_name_board() {
    // The result is kept for the life of the process, a failed search included, since the scan can
    // cost up to 240 ROM calls.
    if (g_name_board != -2) return g_name_board;
    g_name_board = -1;
    for (int slot = 16; slot <= 255; ++slot) {
        std::uint8_t info[12];
        int status = 0;
        // The first virtual slot that does not answer with status 0 ends the search; a board
        // behind a gap is not looked for.
        if (slot_call(slot, info, &status) != 0 || status != 0) break;
        // The id packs three letters of five bits each into bytes 8 and 9: bits 6 to 2 of byte 8,
        // then its low two bits with the top three of byte 9, then the low five of byte 9. Bit 7
        // of byte 8 is left out of the test.
        if ((info[8] & 0x7C) == 0 && ((info[8] & 3) << 3 | info[9] >> 5) == 0 && (info[9] & 0x1F) == 0 &&
            info[10] == 0xFE && info[11] == 0x00) {
            g_name_board = slot;
            break;
        }
    }
    return g_name_board;
}

// The name board's name of a board, "" when there is none.
std::string name_board_name(int physical) {
    const int nb = scan_name_board();
    if (nb < 0) return "";
    std::uint8_t block[kBlock];
    // The physical slot number serves as the function number here. Any nonzero result, be it a
    // failed call or a ROM status, means that the board has no name.
    if (function_call(nb, physical, block) != 0) return "";
    const char *type = reinterpret_cast<const char *>(block + 35);
    // The type string may fill its 80 bytes without a terminator, hence the bounded length. A
    // string such as "OTH->Network Board" yields "Network Board".
    const std::string t(type, strnlen(type, 80));
    const std::size_t arrow = t.find("->");
    return arrow == std::string::npos ? "" : t.substr(arrow + 2);
}

// Replaces the default map with the one stored in slot 0's "ISA,MAP" free-form function. On a read
// error, or when there is no such function, the map stays as it was. It must run before the slots
// are walked, because until then slots 1 to 15 count as absent.
void build_slot_map() {
    default_map();
    int slot = 0, kind = 0;
    std::uint8_t info[12];
    if (ReadSlotInfo(&slot, info, &kind) != 0) return;
    // Searched from the last function down, so if several maps exist the one with the highest
    // number is used.
    for (int f = info[6] - 1; f >= 0; --f) {
        std::uint8_t block[kBlock];
        if (ReadFunctionInfo(0, f, block) != 0) return;
        const char *type = reinterpret_cast<const char *>(block + 35);
        if (!(block[34] & 0x40) || !type_names(type, "ISA", "MAP")) continue;
        const int length = block[115];
        // Byte 115 is the length and byte 115 + i describes physical slot i.
        for (int i = 1; i <= 15 && i <= length && 115 + i < kBlock; ++i) {
            const int b = block[115 + i];
            // The top three bits are the kind less 2 and the low five the logical slot. Values
            // from 224, where the top bits are all set, describe no slot, so the kinds stored run
            // from 2 to 8. Example: 0x23 at i = 5 gives t = 3 and kind 1 + 2 = 3, so logical slot
            // 3 becomes physical slot 5.
            if (b >= 224) continue;
            int t = b & 0x1F;
            // A zero logical number means that the slot keeps its physical number. It also keeps
            // slot 0's own entry from being overwritten.
            if (t == 0) t = i;
            if (t >= kSlots) continue;   // the map has 16 entries
            g_map[t] = {i, ((b >> 5) & 7) + 2};
        }
        return;
    }
}

// The entries of a list: `each` gets the entry's offset and its number; it
// answers the entry's length (0 ends the list).
template <class F> void walk_list(const std::uint8_t *block, int start, int end, int max, F each) {
    int at = start;
    for (int n = 0; n < max && at < end; ++n) {
        const int len = each(at, n);
        // The callback has already run for this entry, so a callback with variable lengths must
        // check the end itself before it reads; this test only stops the walk.
        if (len <= 0 || at + len > end) break;
        // Bit 7 of an entry's first byte says that another follows. It is read before `at` moves
        // on, as it belongs to the entry just handled.
        const bool more = block[at] & 0x80;
        at += len;
        if (!more) break;
    }
}

// Turns one function block into inventory objects. Byte 34 holds a flag for each kind of data
// present, and each list has a fixed place in the block. Two-way flags are stored as 1 for clear
// and 2 for set. An object that cannot be made is skipped, but the callback still returns its
// length so that the walk goes on.
void resource_objects(int s, int f, const std::uint8_t *block) {
    const int info = block[34];
    // Free-form data occupies the same bytes from 115 on as the resource lists, so a block with
    // this flag must not be parsed as lists too.
    if (info & 0x40) {
        registry_object *o = make_inventory_object(name3("free", s, f).c_str(), 214, kFreeItems);
        if (!o) return;
        put_item32(o, FREE_SLOT_INDEX, s);
        put_item32(o, FREE_FUNCT_INDEX, f);
        // The length byte is copied along with the data. A length byte of 255 gives 256, cut to
        // 206 for the item and then to 205 for the end of the block.
        int n = 1 + block[115];
        if (n > kFreeValue) n = kFreeValue;
        if (115 + n > kBlock) n = kBlock - 115;
        std::memcpy(item_value(o, FREE_VALUE), block + 115, static_cast<std::size_t>(n));
        o->items[FREE_VALUE].length = static_cast<std::uint16_t>(n);
        log_data(o);
        return;
    }
    if (info & 0x02)
        walk_list(block, 115, 115 + 9 * 7, 9, [&](int at, int n) {
            const std::uint8_t *e = block + at;
            if (registry_object *o = make_inventory_object(name3("mem", s, f, n).c_str(), 44, kMemItems)) {
                // The 24-bit start address counts units of 256 bytes, so a quarter of it is in
                // kilobytes: 0x001000 becomes 1024, that is 1 MB. The size field counts kilobytes
                // and is stored in bytes, so the two items use different units.
                const long units = e[2] | e[3] << 8 | e[4] << 16;
                put_item32(o, MEM_SLOT_INDEX, s), put_item32(o, MEM_FUNCT_INDEX, f), put_item32(o, MEM_ALLOC_INDEX, n);
                put_item32(o, MEM_START_ADDR, units / 4);
                put_item32(o, MEM_SIZE, static_cast<long>(le16(e + 5)) * 1024);
                put_item32(o, MEM_SHARE, (e[0] & 0x20) ? 2 : 1);
                put_item32(o, MEM_TYPE, ((e[0] >> 3) & 3) + 1);
                put_item32(o, MEM_CACHE, (e[0] & 2) ? 2 : 1);
                put_item32(o, MEM_ACCESS, (e[0] & 1) + 1);
                put_item32(o, MEM_DECODE, (e[1] >> 2) & 3);
                put_item32(o, MEM_DATA_SIZE, e[1] & 3);
                log_data(o);
            }
            return 7;
        });
    if (info & 0x04)
        walk_list(block, 178, 178 + 7 * 2, 7, [&](int at, int n) {
            const std::uint8_t *e = block + at;
            if (registry_object *o = make_inventory_object(name3("irq", s, f, n).c_str(), 24, kIrqItems)) {
                put_item32(o, IRQ_SLOT_INDEX, s), put_item32(o, IRQ_FUNCT_INDEX, f), put_item32(o, IRQ_ALLOC_INDEX, n);
                put_item32(o, IRQ_NUM, e[0] & 0x0F);
                put_item32(o, IRQ_SHARE, (e[0] & 0x40) ? 2 : 1);
                put_item32(o, IRQ_TRIGGER, (e[0] & 0x20) ? 2 : 1);
                log_data(o);
            }
            return 2;
        });
    if (info & 0x08)
        walk_list(block, 192, 192 + 4 * 2, 4, [&](int at, int n) {
            const std::uint8_t *e = block + at;
            const unsigned word = le16(e);
            if (registry_object *o = make_inventory_object(name3("dma", s, f, n).c_str(), 32, kDmaItems)) {
                put_item32(o, DMA_SLOT_INDEX, s), put_item32(o, DMA_FUNCT_INDEX, f), put_item32(o, DMA_ALLOC_INDEX, n);
                put_item32(o, DMA_CHANNEL, e[0] & 7);
                put_item32(o, DMA_SHARE, (e[0] & 0x40) ? 2 : 1);
                put_item32(o, DMA_TIMING, ((word >> 12) & 3) + 1);
                // Bits 10 and 11 give the transfer width. Example: the bytes 05 04 form the word
                // 0x0405, so channel 5, x = 1, a width of 16 and a count of 2.
                const unsigned x = (word >> 10) & 3;
                put_item32(o, DMA_XFER, x == 0 ? 8 : x == 1 ? 16 : 32);
                put_item32(o, DMA_XFER_COUNT, static_cast<long>(x) + 1);
                log_data(o);
            }
            return 2;
        });
    if (info & 0x10)
        walk_list(block, 200, 200 + 20 * 3, 20, [&](int at, int n) {
            const std::uint8_t *e = block + at;
            if (registry_object *o = make_inventory_object(name3("port", s, f, n).c_str(), 24, kPortItems)) {
                put_item32(o, PORT_SLOT_INDEX, s), put_item32(o, PORT_FUNCT_INDEX, f), put_item32(o, PORT_ALLOC_INDEX, n);
                put_item32(o, PORT_ADDR, static_cast<long>(le16(e + 1)));
                put_item32(o, PORT_SHARE, (e[0] & 0x40) ? 2 : 1);
                put_item32(o, PORT_SIZE, e[0] & 0x1F);
                log_data(o);
            }
            return 3;
        });
    if (info & 0x20)
        walk_list(block, 260, kBlock, 60, [&](int at, int n) {
            const std::uint8_t *e = block + at;
            const int w = e[0] & 3;
            // A width code of 3 has no known length, so the next entry could not be found;
            // returning 0 ends the list.
            if (w == 3) return 0;
            const int width = w == 0 ? 1 : w == 1 ? 2 : 4;
            const bool mask = e[0] & 4;
            // One flag byte and a two-byte port address, then the value and, if bit 2 is set, a
            // mask of the same width. A first byte of 0x05 means a 2-byte value with mask: 3 + 2 *
            // 2 = 7 bytes, with the value at 3 and the mask at 5.
            const int len = 3 + width * (mask ? 2 : 1);
            // Must come before the value is read, since the lengths vary and the list may run into
            // the end of the block.
            if (at + len > kBlock) return 0;
            auto value = [&](const std::uint8_t *p) -> long {
                return width == 1 ? p[0] : width == 2 ? static_cast<long>(le16(p)) : static_cast<long>(le32(p));
            };
            if (registry_object *o = make_inventory_object(name3("init", s, f, n).c_str(), 32, kInitItems)) {
                put_item32(o, INIT_SLOT_INDEX, s), put_item32(o, INIT_FUNCT_INDEX, f), put_item32(o, INIT_ALLOC_INDEX, n);
                put_item32(o, INIT_USE_MASK, ((e[0] >> 2) & 1) + 1);
                put_item32(o, INIT_ACCESS, (e[0] & 3) + 1);
                put_item32(o, INIT_ADDR, static_cast<long>(le16(e + 1)));
                put_item32(o, INIT_VALUE, value(e + 3));
                put_item32(o, INIT_MASK, mask ? value(e + 3 + width) : 0);
                log_data(o);
            }
            return len;
        });
}

// The free-form data of a function block (length byte first), bounded by the block.
std::vector<std::uint8_t> free_form(const std::uint8_t *block) {
    // At least the length byte is returned, even for a length of 0, so an empty vector can stand
    // for "no such function" in the callers.
    const int n = std::min(1 + block[115], kBlock - 115);
    return std::vector<std::uint8_t>(block + 115, block + 115 + n);
}

// Fills the product name of the system information object, first from ROM record 16 and otherwise
// from a lookup by the system board's id and the CPU board's id. It runs after the slot loop,
// which supplies g_slot0_id and the CPU objects. Without a CPU object it returns before the object
// is logged.
void product_name() {
    registry_object *si = stdeq_inventory.do_sinfo(0);
    if (!si) return;
    auto *d = data_of<sinfo_data>(si);
    unsigned char entry[256] = {};
    int length = 256;
    const bool have16 = rom_sit_first(16, entry, &length) == 0;
    if (have16) {
        std::memset(d->product_name, 0, sizeof d->product_name);
        std::memcpy(d->product_name, entry, static_cast<std::size_t>(std::min(length, 255)));
    }
    const cpu_data *cpu = stdeq_inventory.eisa_cpu_object(0, nullptr, 0, 0);
    if (!cpu) return;
    if (!have16) {
        std::string cpu_board;
        int slot = static_cast<int>(cpu->slot), kind = 0;
        std::uint8_t info[12];
        // If the CPU's slot cannot be read the lookup still goes ahead, with an empty CPU board
        // id.
        if (ReadSlotInfo(&slot, info, &kind) == 0) cpu_board = eisa_id_text(info + 8);
        char name[256];
        machine_name_lookup(g_slot0_id.c_str(), cpu_board.c_str(), name, sizeof name);
        // A result that begins with "VNL" is not used as a product name; the general name takes
        // its place.
        if (std::strncmp(name, "VNL", 3) == 0) std::snprintf(name, sizeof name, "%s", STDEQ_PERSONAL_COMPUTER);
        std::memset(d->product_name, 0, sizeof d->product_name);
        std::snprintf(d->product_name, sizeof d->product_name, "%s", name);
    }
    log_data(si);
}

}  // namespace

// Looks for `a`, skips one separator if there is one, and compares the word up to the next comma
// or semicolon with `b`. "ISA,MAP" and "ISA=MAP;X" match "ISA" and "MAP"; "ISA,MAPS" does not, as
// the whole word must be equal. Every occurrence of `a` is tried.
bool type_names(const char *type, const char *a, const char *b) {
    const std::string t(type, strnlen(type, 80));
    for (std::size_t at = t.find(a); at != std::string::npos; at = t.find(a, at + 1)) {
        std::size_t p = at + std::strlen(a);
        if (p < t.size() && (t[p] == ',' || t[p] == '=' || t[p] == ';')) ++p;
        const std::size_t end = t.find_first_of(",;", p);
        const std::string word = t.substr(p, end == std::string::npos ? std::string::npos : end - p);
        if (word == b) return true;
    }
    return false;
}

// Turns the revision word into text of at most five characters, which fits the six-byte item.
// Values outside 256 to 511 give no revision and hand back the previous one.
std::string eisa_cfg_revision(unsigned bx, const std::string &previous) {
    if (bx < 256 || bx > 511) return previous;
    char text[16];
    // Up to 287 the high byte is the major and the low byte the minor number, so 0x101 is "1.01".
    // From 288 the value is a decimal count offset by 88: 288 gives 200, "2.00", and 300 gives
    // 212, "2.12".
    if (bx > 287) std::snprintf(text, sizeof text, "%d.%02d", (bx - 88) / 100, (bx - 88) % 100);
    else std::snprintf(text, sizeof text, "%x.%02x", bx >> 8, bx & 0xFF);
    return text;
}

// Takes a logical slot below 16 and translates it through the map; other numbers go to the ROM as
// they are, and *kind is then left unset. Returns 0, -1 for a failure, -2 for an empty slot and -3
// for a slot to be passed over. *slot is not changed.
int ReadSlotInfo(int *slot, std::uint8_t info[12], int *kind) {
    default_map();
    int physical = *slot;
    if (*slot >= 0 && *slot < kSlots) {
        physical = g_map[*slot].physical;
        *kind = g_map[*slot].kind;
        if (*kind == 255) return -3;
        // A slot of kind 6 that the PCI inventory reports as occupied is treated as absent here,
        // so it is not reported as an EISA slot.
        if (*kind == 6 && physical >= 0 && physical <= 16 && stdeq_inventory.pci_slot_occupied(physical)) return -3;
    }
    int status = 0;
    const int rc = slot_call(physical, info, &status, "ReadSlotInfo: cannot open device %s\n");
    if (rc == -2) log_message(stderr, "ReadSlotInfo: get EISA Slot %d config info ROM call failed!\n", *slot);
    if (rc != 0) return -1;
    // 0x83 is the EISA status for an empty slot. It has its own result because eisa_report still
    // makes an object for such a slot.
    if (status == 0x83) return -2;
    if (status == 0xEE) return -3;
    if (status != 0) return -1;
    return 0;
}

// Uses the same slot translation as ReadSlotInfo, but folds every failure into 255. The block may
// be used only after a 0, since a slot missing from the map returns before the block is written.
int ReadFunctionInfo(int slot, int function, std::uint8_t block[320]) {
    default_map();
    int physical = slot;
    if (slot >= 0 && slot < kSlots) {
        physical = g_map[slot].physical;
        const int kind = g_map[slot].kind;
        if (kind == 255 || (kind == 6 && physical <= 16 && stdeq_inventory.pci_slot_occupied(physical))) return 255;
    }
    const int ah = function_call(physical, function, block, "ReadFunctionInfo: cannot open device %s\n");
    // The message for a device that cannot be opened was handed down with the call, so nothing
    // more is logged here.
    if (ah == -1) return 255;
    if (ah < 0) {
        log_message(stderr, "ReadFunctionInfo: get EISA Slot %d, Function %d Config info ROM call failed!\n", slot,
                    function);
        return 255;
    }
    if (ah != 0) {
        log_message(stderr, "ReadFunctionInfo: get EISA Slot %d, Function %d Config info failed! Return code: %d\n",
                    slot, function, ah);
        return 255;
    }
    return 0;
}

// The result is three id letters as text followed by the two raw number bytes. It has no
// terminator and must not be treated as a string.
int read_system_board_id(std::uint8_t id[5]) {
    int slot = 0, kind = 0;
    std::uint8_t info[12];
    if (ReadSlotInfo(&slot, info, &kind) != 0) return -1;
    const std::string text = eisa_id_text(info + 8);
    std::memcpy(id, text.data(), 3);
    id[3] = info[10];
    id[4] = info[11];
    return 0;
}

// Empty until eisa_report has handled slot 0. The pointer refers to the global string, so it
// should not be kept across another report.
const char *eisa_slot0_board_id() { return g_slot0_id.c_str(); }

// The reverse of the map. Numbers above 16 are virtual slots and map to themselves. A physical
// slot that is not in the map gives 0, the same answer as for the system board.
int eisa_logical_slot(int physical) {
    if (physical > 16) return physical;
    default_map();
    for (int t = 0; t < kSlots; ++t)
        if (g_map[t].kind != 255 && g_map[t].physical == physical) return t;
    return 0;
}

std::vector<std::uint8_t> eisa_pci_map_data() {
    if (!stdeq_is_eisa()) return {};
    int slot = 0, kind = 0;
    std::uint8_t info[12];
    if (ReadSlotInfo(&slot, info, &kind) != 0) return {};
    for (int f = 0; f < info[6]; ++f) {
        std::uint8_t block[kBlock];
        // One unreadable function does not end this search, unlike the one in build_slot_map.
        if (ReadFunctionInfo(0, f, block) != 0) continue;
        if ((block[34] & 0x40) && type_names(reinterpret_cast<const char *>(block + 35), "PCI", "MAP"))
            return free_form(block);
    }
    return {};
}

// Walks the logical slots in order, makes a slot object with its function and resource objects,
// and completes the product name last. Objects logged before a failure stay logged. A return of -1
// means a non-EISA machine, a slot read failure or an object that could not be made.
int eisa_report() {
    if (!stdeq_is_eisa()) {
        log_message(stderr, "%s: this utility cannot be run on a non-eisa machine\n", stdeq_program);
        return -1;
    }
    build_slot_map();
    // Lives outside the loop on purpose: a slot whose revision word is out of range takes the text
    // of the slot before it.
    std::string revision;
    unsigned char sit13[104] = {};
    int sit13_length = sizeof sit13;
    const bool have_sit13 = rom_sit_first(13, sit13, &sit13_length) == 0;
    // The ROM may report a record longer than the buffer, so the length is cut to what the buffer
    // can hold.
    if (sit13_length > static_cast<int>(sizeof sit13)) sit13_length = sizeof sit13;
    for (int s = 0; s < kSlots; ++s) {
        int slot = s, kind = 0;
        std::uint8_t info[12] = {};
        const int r = ReadSlotInfo(&slot, info, &kind);
        if (r == -1) return -1;
        // Slot type 2 marks a virtual slot, which gets no object of its own here.
        if (r == -3 || (r == 0 && ((info[1] >> 4) & 3) == 2)) continue;
        registry_object *o = make_inventory_object(("slot." + std::to_string(s)).c_str(), 290, kSlotItems);
        if (!o) return -1;
        put_item32(o, SLOT_INDEX, s);
        put_item32(o, SLOT_TYPE, kind);
        char *id = reinterpret_cast<char *>(item_value(o, SLOT_BOARD_ID));
        char *name = reinterpret_cast<char *>(item_value(o, SLOT_BOARD_NAME));
        char *rev = reinterpret_cast<char *>(item_value(o, SLOT_CF_REV));
        if (r == -2) {
            // Offset 4 is the first byte of the raw slot item, where the ROM status would be; an
            // empty slot has no other raw data.
            o->data[4] = 0xFE;
            std::snprintf(name, 256, "(Empty)");
            revision = "0.00";
            std::snprintf(rev, 6, "%s", revision.c_str());
            log_data(o);
            continue;
        }
        std::memcpy(item_value(o, SLOT_RAW), info, 12);
        const std::string text = eisa_id_text(info + 8);
        std::snprintf(id, 8, "%s", text.c_str());
        revision = eisa_cfg_revision(le16(info + 2), revision);
        std::snprintf(rev, 6, "%s", revision.c_str());
        const int type = (info[1] >> 4) & 3;
        if (type == 0 || type == 1) {
            int found = 0;
            board_name_lookup("BOARD", text.c_str(), name, 256, &found);
            if (!found) {
                // The name board goes by physical slot, so the logical number has to be translated
                // first. It is asked only when the lookup by id finds nothing.
                const std::string nb = name_board_name(g_map[s].physical);
                if (!nb.empty()) std::snprintf(name, 256, "%s", nb.c_str());
            }
        }
        if (s == 0) g_slot0_id = text;
        std::vector<std::uint8_t> current, previous;
        for (int f = 0; f < info[6]; ++f) {
            std::uint8_t block[kBlock];
            // A function that cannot be read is left out, and the slot's other functions are still
            // reported.
            if (ReadFunctionInfo(s, f, block) != 0) continue;
            registry_object *fo = make_inventory_object(name3("func", s, f).c_str(), 450, kFuncItems);
            if (!fo) return -1;
            put_item32(fo, FUNC_SLOT_INDEX, s);
            put_item32(fo, FUNC_INDEX, f);
            put_item32(fo, FUNC_STATUS, (block[34] & 0x80) ? 2 : 3);
            const char *tstr = reinterpret_cast<const char *>(block + 35);
            const std::string t(tstr, strnlen(tstr, 80));
            // Bit 0 says that the type string is valid. At most 80 bytes are copied into the
            // 81-byte item.
            if (block[34] & 1) std::memcpy(item_value(fo, FUNC_TYPE), t.data(), t.size());
            char cfg[16];
            std::snprintf(cfg, sizeof cfg, "%02d.%02d", block[7], block[6]);
            std::memcpy(item_value(fo, FUNC_CFG_REV), cfg, std::min<std::size_t>(std::strlen(cfg), 5));
            // The 26 selection bytes end at offset 33, just before the flag byte at 34.
            std::memcpy(item_value(fo, FUNC_SELS), block + 8, 26);
            put_item32(fo, FUNC_INFO, block[34]);
            std::memcpy(fo->data + 130, block, kBlock);
            if (block[34] & 1) {
                // When ROM record 13 was read it takes precedence, and the CPU and NPX type
                // strings are used only without it.
                if (have_sit13) stdeq_inventory.rom_cpu_records(sit13, sit13_length);
                else if (t.compare(0, 3, "CPU") == 0) stdeq_inventory.eisa_cpu_object(1, t.c_str(), s, 0);
                else if (t.compare(0, 3, "NPX") == 0) stdeq_inventory.eisa_npx_object(t.c_str(), s);
            }
            resource_objects(s, f, block);
            if (block[34] & 0x40) {
                // The two revision lists come from different functions of the slot, in either
                // order, so they are kept until all functions have been read and then passed on
                // together.
                if (t.compare(0, 10, "OTH,CURREV") == 0) current = free_form(block);
                if (t.compare(0, 10, "OTH,PREREV") == 0) previous = free_form(block);
            }
            log_data(fo);
        }
        if (!current.empty() || !previous.empty())
            stdeq_inventory.do_board_revisions(current.empty() ? nullptr : current.data(), static_cast<int>(current.size()),
                               previous.empty() ? nullptr : previous.data(), static_cast<int>(previous.size()));
        log_data(o);
    }
    product_name();
    return 0;
}
