// Advanced memory protection: the summary health/res_mem, the boards
// cartridge.<n> and their modules module.<b>.<m> from the resilient-memory
// tables of the memory descriptor, with traps 6047, 6051 to 6053 and 6056
// to 6059.
#include "agents/server/health/health_objects.h"

#include "framework/registry.h"
#include "vnl/tovek_records.h"
#include "vnl/byte_fields.h"

#include <cstdio>
#include <cstring>

// Polls the resilient-memory tables, publishes them as registry objects and sends traps when a
// state changes. do_res_mem has to read the configuration before do_cartridge does anything,
// because the board and module counts come from there. do_cartridge then fills one object per
// board, and board_entry goes on to the modules of that board. Both get their tables through
// resmem_request, which hides two driver interfaces behind one call. File-level state holds what
// was last seen, so that a lasting condition is not reported on each poll.
int resmem_request(int type, void *buffer, unsigned size, int index1, int index2);

namespace {

constexpr int kHotmemRequest = 0x721E0;
// kBoards bounds the trap memory, not the boards shown: a sixth board still gets its objects but
// sends no traps. kModules also caps the modules read per board.
constexpr int kBoards = 5, kModules = 8;

#pragma pack(push, 1)
struct res_mem_data {
    std::int32_t type_active, type_available, status, condition, hot_plug, speed, os_size, total_size, riv_state;
};
struct board_data {
    std::int32_t slot, online, error, locked, sockets, os_size, total_size, condition, hot_plug;
};
struct module_data {
    std::int32_t board, module;
    char part[32];
    std::int32_t status, condition;
    std::uint8_t spd[256];
};
#pragma pack(pop)
static_assert(sizeof(res_mem_data) == 36);
static_assert(sizeof(board_data) == 36);
static_assert(sizeof(module_data) == 304);

bool g_first = true, g_counts_kept = false;
registry_object *g_res_mem = nullptr;
res_mem_data g_copy;
bool g_copy_valid = false;
std::uint32_t g_cartridges = 0, g_modules = 0;
int g_first_board = 0;
int g_last_condition = 0;
// Last known presence per board: 0 not seen yet, 2 present, 3 removed, 1 when the first reading
// was unclear.
int g_board_trap[kBoards] = {};
bool g_bus_error_trap[kBoards] = {};
int g_module_trap[kBoards][kModules] = {};
int g_module_objects = 0;

constexpr object_item kResMemItems[] = {
    {"vnlHeResilientMemTypeActive", 4, REG_SIGNED},     {"vnlHeResilientMemTypeAvailable", 4, REG_SIGNED},
    {"vnlHeResilientMemStatus", 4, REG_SIGNED},         {"vnlHeResilientMemCondition", 4, REG_SIGNED},
    {"vnlHeResilientMemHotPlug", 4, REG_SIGNED},        {"vnlHeResilientMemOperatingSpeed", 4, REG_SIGNED},
    {"vnlHeResilientMemOsMemSize", 4, REG_SIGNED},      {"vnlHeResilientMemTotalMemSize", 4, REG_SIGNED},
    {"vnlHeResilientMemRivState", 4, REG_SIGNED},
};
constexpr object_item kBoardItems[] = {
    {"vnlHeResMemBoardSlotIndex", 4, REG_SIGNED},    {"vnlHeResMemBoardOnlineStatus", 4, REG_SIGNED},
    {"vnlHeResMemBoardErrorStatus", 4, REG_SIGNED},  {"vnlHeResMemBoardLocked", 4, REG_SIGNED},
    {"vnlHeResMemBoardNumSockets", 4, REG_SIGNED},   {"vnlHeResMemBoardOsMemSize", 4, REG_SIGNED},
    {"vnlHeResMemBoardTotalMemSize", 4, REG_SIGNED}, {"vnlHeResMemBoardCondition", 4, REG_SIGNED},
    {"vnlHeResMemBoardHotPlug", 4, REG_SIGNED},
};
constexpr object_item kModuleItems[] = {
    {"vnlHeResMemBoardIndex", 4, REG_SIGNED, offsetof(module_data, board)},
    {"vnlHeResMemModuleIndex", 4, REG_SIGNED, offsetof(module_data, module)},
    {"vnlHeResMemModuleSparePartNo", 32, REG_STRING, offsetof(module_data, part)},
    {"vnlHeResMemModuleStatus", 4, REG_SIGNED, offsetof(module_data, status)},
    {"vnlHeResMemModuleCondition", 4, REG_SIGNED, offsetof(module_data, condition)},
    {"vnlHeResMemModuleSpd", 256, REG_RAW, offsetof(module_data, spd)},
};

// The configuration: type active and available, hot plug and the rebuild state.
void read_config(res_mem_data *d) {
    std::uint8_t c[108];
    if (resmem_request(DT_RESMEMCONFIG, c, sizeof c, 1, 1) != 0) {
        d->type_active = 1;
        return;
    }
    // The first configuration that can be read fixes the counts for the life of the process; later
    // reads leave them alone.
    if (!g_counts_kept) {
        g_counts_kept = true;
        if (le32(c, 4)) g_cartridges = le32(c, 4);
        if (le32(c, 0)) g_modules = le32(c, 0);
    }
    // The first nonzero word wins, so the order matters: with the words at 28 and 32 both set the
    // result is 3, not 6. None set gives 2.
    d->type_active = le32(c, 28) ? 3 : le32(c, 88) ? 5 : le32(c, 32) ? 6 : le32(c, 96) ? 7 : le32(c, 24) ? 8
                   : le32(c, 104) ? 4 : 2;
    // Unlike the active type, several can be available together: nonzero words at 16 and 84 give 1
    // | 4 = 5.
    d->type_available = (le32(c, 16) ? 1 : 0) | (le32(c, 100) ? 2 : 0) | (le32(c, 84) ? 4 : 0) |
                        (le32(c, 20) ? 8 : 0) | (le32(c, 92) ? 0x10 : 0) | (le32(c, 12) ? 0x20 : 0);
    d->hot_plug = le32(c, 8) ? 2 : 3;
    if (le32(c, 68)) {
        std::uint8_t riv[12];
        if (resmem_request(DT_RESMEMRIVSTATUS, riv, sizeof riv, 1, 1) == 0) {
            const std::uint32_t s = le32(riv, 4);
            d->riv_state = s == 1 ? 2 : s == 2 ? 3 : s == 3 ? 4 : s >= 4 && s <= 6 ? 5 : 1;
        }
    }
}

// Fills one module from two separate requests, so either part can be missing: without the
// configuration the numbers and texts stay zero, without the status both states stay 1 and
// status_read stays false.
void module_entry(int a, int m, module_data *d, bool *status_read) {
    std::memset(d, 0, sizeof *d);
    d->status = d->condition = 1;
    *status_read = false;
    std::uint8_t c[382];
    if (resmem_request(DT_RESMEMDIMMCONFIG, c, sizeof c, a, m) == 0) {
        d->board = static_cast<std::int32_t>(le32(c, 0));
        d->module = static_cast<std::int32_t>(le32(c, 4));
        std::memcpy(d->part, c + 90, 32);
        // The 256 bytes are taken only when the word before them is nonzero; 126 + 256 = 382 ends
        // exactly at the buffer's end.
        if (le32(c, 122)) std::memcpy(d->spd, c + 126, 256);
    }
    std::uint8_t s[56];
    if (resmem_request(DT_RESMEMDIMMSTATUS, s, sizeof s, a, m) == 0) {
        // Pairs of status and condition indexed by the raw value: raw 9 gives status 11 and
        // condition 3, and 11 is what board_modules reports.
        static const int map[10][2] = {{2, 1}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 3}, {8, 3}, {9, 3}, {10, 3}, {11, 3}};
        const std::uint32_t w = le32(s, 12);
        d->status = w <= 9 ? map[w][0] : 1;
        d->condition = w <= 9 ? map[w][1] : 1;
        *status_read = true;
    }
}

int board_modules(int a) {
    const std::uint32_t count = g_modules < kModules ? g_modules : kModules;
    // Row in the trap arrays, from zero whichever index the boards start at: first board 1 and a =
    // 3 give row 2.
    const int b = a - g_first_board;
    for (std::uint32_t m = 1; m <= count; ++m) {
        module_data entry;
        bool status_read = false;
        module_entry(a, static_cast<int>(m), &entry, &status_read);
        int *trap = b >= 0 && b < kBoards ? &g_module_trap[b][m - 1] : nullptr;
        if (status_read) {
            // The first status read becomes the starting point, so a module already at 11 when the
            // agent starts sends no trap.
            if (trap && *trap == 0) *trap = entry.status;
            health_module_table = true;
        }
        const std::string name = "module." + std::to_string(a + 1) + "." + std::to_string(m);
        registry_object *o = health_find(name.c_str());
        if (!o) {
            o = make_object(&agent_objects, health_dir().c_str(), name.c_str(), 0, sizeof(module_data),
                            kModuleItems);
            if (!o) return -1;
            ++g_module_objects;
        }
        std::memcpy(o->data, &entry, sizeof entry);
        log_data(o);
        // Runs once per module, on the change to 11; setting the state to 11 keeps later polls
        // quiet.
        if (entry.status == 11 && trap && *trap != 11) {
            if (g_cartridges) {
                char text[160];
                std::snprintf(text, sizeof text,
                              "Correctable memory errors require a replacement of the                  memory module "
                              "in slot %d, socket %d",
                              a + 1, static_cast<int>(m));
                const long items[] = {0, 1, 2, 5};
                health_send_trap(o, items, 4, text, 6056);
            }
            *trap = 11;
        }
    }
    return 0;
}

// Failed requests do not make this fail, they leave 1 in the state fields; the result is that of
// board_modules.
int board_entry(int i, board_data *d) {
    *d = board_data{};
    d->online = d->error = d->locked = d->condition = d->hot_plug = 1;
    std::uint8_t c[152];
    std::uint8_t s[60];
    if (resmem_request(DT_RESMEMCARTCONFIG, c, sizeof c, i, 1) == 0) {
        d->slot = static_cast<std::int32_t>(le32(c, 0));
        d->sockets = static_cast<std::int32_t>(le32(c, 4));
        d->os_size = static_cast<std::int32_t>(le32(c, 140));
        d->total_size = static_cast<std::int32_t>(le32(c, 148));
        if (resmem_request(DT_RESMEMCARTSTATUS, s, sizeof s, i, 1) == 0) {
            const std::uint32_t online = le32(s, 4), locked = le32(s, 16), error = le32(s, 12);
            // 0 becomes 3 (absent), 1 and 2 become 2 (present), others 1; board_trap reacts to 2
            // and 3.
            d->online = online == 0 ? 3 : online <= 2 ? 2 : 1;
            d->hot_plug = le32(s, 8) ? 3 : 2;
            d->locked = locked == 0 ? 3 : locked == 1 ? 2 : 1;
            // Pairs of error and condition: raw 4 gives 6 and 4, and 6 is the bus error board_trap
            // looks for.
            static const int map[12][2] = {{2, 2}, {3, 4}, {4, 4}, {5, 4}, {6, 4}, {7, 4},
                                           {2, 2}, {2, 2}, {2, 2}, {11, 4}, {2, 2}, {13, 4}};
            d->error = error <= 11 ? map[error][0] : 1;
            d->condition = error <= 11 ? map[error][1] : 1;
        }
    }
    return board_modules(i);
}

// Compares the new presence with the stored one and reports the change. A reading of 1 matches
// neither branch and leaves the state, so 2, 1, 2 sends nothing, while 2, 3, 2 sends 6057 and then
// 6058.
void board_trap(registry_object *o, int s_index, const board_data &d) {
    if (s_index < 0 || s_index >= kBoards) return;
    int &s = g_board_trap[s_index];
    const long items[] = {0};
    char text[200];
    if (s == 2 && d.online == 3) {
        std::snprintf(text, sizeof text,
                      "Server Agents : An Advanced Memory Protection subsystem board or cartridge \t                   "
                      "has been removed from the system from slot# %d.\n",
                      d.slot);
        health_send_trap(o, items, 1, text, 6057);
        s = 3;
    } else if (s != 2 && d.online == 2) {
        std::snprintf(text, sizeof text,
                      "Server Agents : An Advanced Memory Protection subsystem board or cartridge \t                   "
                      "has been inserted into the system into slot# %d.\n",
                      d.slot);
        health_send_trap(o, items, 1, text, 6058);
        s = 2;
    }
    // The bus error keeps a flag of its own: sharing the online state would
    // send 6058 and 6059 in turn on every poll while a board shows both.
    bool &bus = g_bus_error_trap[s_index];
    if (!bus && d.error == 6) {
        std::snprintf(text, sizeof text,
                      "Server Agents : An Advanced Memory Protection sub-system board or cartridge                      "
                      "      bus error has been detected in slot# %d.\n",
                      d.slot);
        health_send_trap(o, items, 1, text, 6059);
    }
    // Falls back to false when the error clears, so a new bus error is reported again.
    bus = d.error == 6;
}

}  // namespace

// Clears the buffer first, so bytes the driver does not supply read as zero. The hotmem descriptor
// gets a self-contained block with the answer inside it; any other descriptor gets a header that
// points at the caller's buffer.
int resmem_request(int type, void *buffer, unsigned size, int index1, int index2) {
    std::memset(buffer, 0, size);
    if (health.memdev < 0) return -1;
    if (health.memdev == health.hotmem) {
        MGMTINFO_INPUTOUTPUT block;
        std::memset(&block, 0, sizeof block);
        block.MgmtInput.usTypeofData = static_cast<std::uint16_t>(type);
        block.MgmtInput.usSizeofDataAppWants = static_cast<std::uint16_t>(size);
        block.MgmtInput.ucIndex[0] = static_cast<std::uint8_t>(index1);
        block.MgmtInput.ucIndex[1] = static_cast<std::uint8_t>(index2);
        int r = devio_ioctl(health.memdev, kHotmemRequest, &block);
        if (r != 0) return r;
        unsigned n = block.MgmtOutput.usSizeofDataDriverHas;
        // Limited by what the caller has room for and by what follows the 18 bytes before the
        // data: 60 bytes offered for a 24-byte request copy 24.
        if (n > size) n = size;
        if (n > sizeof block - 18) n = sizeof block - 18;
        std::memcpy(buffer, reinterpret_cast<const std::uint8_t *>(&block) + 18, n);
        return 0;
    }
    DT_IOCTL req{};
    req.DtHdr.size = size;
    req.DtHdr.DT_Type = static_cast<std::uint16_t>(type);
    // This interface counts from zero, so 1 and 1 go out as 0 and 0.
    req.DtHdr.Index = static_cast<std::uint8_t>(index1 - 1);
    req.DtHdr.Index2 = static_cast<std::uint8_t>(index2 - 1);
    req.pData = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer));
    return devio_ioctl(health.memdev, DT_IOCTL_CMD, &req);
}

int do_res_mem() {
    if (g_first) {
        // Cleared before the object is made, so a failed creation is not tried again; later calls
        // rest on health_find.
        g_first = false;
        g_res_mem =
            make_object(&agent_objects, health_dir().c_str(), "res_mem", 0, sizeof(res_mem_data), kResMemItems);
        if (!g_res_mem) return -1;
    } else if (!health_find("res_mem")) {
        return -1;
    }
    auto *d = data_of<res_mem_data>(g_res_mem);
    *d = res_mem_data{1, 0, 1, 1, 1, 0, 0, 0, 1};
    read_config(d);
    std::uint8_t s[24];
    const int result = resmem_request(DT_RESMEMSTATUS, s, sizeof s, 1, 1);
    // Without a status the type from the configuration is withdrawn too, but hot plug and the
    // rebuild state stay.
    if (result != 0) {
        d->type_active = 1;
        d->type_available = 0;
        d->status = d->condition = 1;
    } else {
        static const int map[12][2] = {{2, 2}, {3, 2}, {4, 3},  {4, 3},  {5, 2},  {6, 2},
                                       {7, 3}, {8, 2}, {9, 3}, {10, 2}, {11, 3}, {12, 2}};
        const std::uint32_t w = le32(s, 0);
        d->status = w <= 11 ? map[w][0] : 1;
        d->condition = w <= 11 ? map[w][1] : 1;
        d->speed = static_cast<std::int32_t>(le32(s, 4));
        d->os_size = static_cast<std::int32_t>(le32(s, 8));
        d->total_size = static_cast<std::int32_t>(le32(s, 16));
    }
    // The packed struct has no padding, so a plain byte compare finds real changes and unchanged
    // polls log nothing.
    if (!g_copy_valid || std::memcmp(&g_copy, d, sizeof g_copy) != 0) {
        log_data(g_res_mem);
        g_copy = *d;
        g_copy_valid = true;
    }
    // Sent on entering condition 3, not while it lasts. The active type picks the text, and types
    // without a case of their own share the mirrored one.
    if (d->condition == 3 && g_last_condition != 3) {
        switch (d->type_active) {
        case 3:
            health_send_trap(nullptr, nullptr, 0,
                             "The Resilient Memory Protection subsystem has engaged the online spare memory .\n", 6047);
            break;
        case 5:
            health_send_trap(nullptr, nullptr, 0,
                             "The Resilient Memory Protection subsystem has engaged the advance ECC memory .\n", 6052);
            break;
        case 8:
            health_send_trap(nullptr, nullptr, 0,
                             "The Resilient Memory Protection subsystem has engaged the XOR memory .\n", 6053);
            break;
        default:
            health_send_trap(nullptr, nullptr, 0,
                             "The Resilient Memory Protection subsystem has engaged the Mirrored memory .\n", 6051);
            break;
        }
    }
    g_last_condition = d->condition;
    return result == 0 ? 0 : -1;
}

int do_cartridge() {
    if (g_cartridges == 0) return 0;
    std::uint8_t c[108];
    resmem_request(DT_RESMEMCONFIG, c, sizeof c, 1, 1);
    std::uint8_t b[152];
    // Index 1 is the first board when it answers with a nonzero total size and has a slot number
    // or no sockets; otherwise counting starts at 0.
    g_first_board = resmem_request(DT_RESMEMCARTCONFIG, b, sizeof b, 1, 1) == 0 && le32(b, 148) != 0 &&
                            (le32(b, 0) != 0 || le32(b, 4) == 0)
                        ? 1
                        : 0;
    int result = 0;
    // With a first index of 1 the last is 1 + 254 = 255, the highest that fits the one-byte index
    // of a request.
    for (std::uint32_t k = 0; k < g_cartridges && k < 255; ++k) {
        const int i = g_first_board + static_cast<int>(k);
        board_data entry;
        if (board_entry(i, &entry) != 0) result = -1;
        const std::string name = "cartridge." + std::to_string(i + 1);
        registry_object *o = health_find(name.c_str());
        if (!o) {
            o = make_object(&agent_objects, health_dir().c_str(), name.c_str(), 0, sizeof(board_data), kBoardItems);
            if (!o) return -1;
        }
        std::memcpy(o->data, &entry, sizeof entry);
        log_data(o);
        // Seeded before board_trap runs, so boards present at the first poll are not reported as
        // inserted.
        if (k < kBoards && g_board_trap[k] == 0) g_board_trap[k] = entry.online;
        board_trap(o, static_cast<int>(k), entry);
    }
    return result;
}
