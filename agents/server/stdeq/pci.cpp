// The PCI configuration: headers and the interrupt routing table through
// the PCI BIOS (the BIOS32 directory found in physical memory, its "$PCI"
// service copied into the process), the scan with slots inherited across
// bridges, the decoding, and the pcislot, pcifunc and pcimem objects.
//
// Ours: the bridge device table below names the system's own bridge and
// controller boards (by their 32-bit vendor/device or subsystem id), and the
// per-board slot tables hold the slots of the EISA system boards that carry
// PCI but no routing table. Both may hold few rows. The fourth byte of the
// class code is the description's first character (0 when disabled).
#include "agents/server/stdeq/stdeq_objects.h"

#include "agents/server/common/hwaccess.h"
#include "agents/server/common/segment.h"
#include "framework/log.h"
#include "framework/smbios.h"

#include <array>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <unistd.h>

// Defined below.
int getRawPciCfg(int bus, int device, int function, std::uint8_t out[64]);
int getIRQRoutingTbl(std::uint8_t *table, int *count);
pci_decoded decode_pci_header(const std::uint8_t header[64]);

namespace {

// The search covers 8192 steps of 16 bytes, 128 KB, and so ends at 0xFFFFF, the top of the first
// megabyte.
constexpr std::uint32_t kBiosArea = 0xE0000;
constexpr int kBiosSteps = 8192;
constexpr std::uint32_t kCodeCopy = 8192;
// Upper limit for the service length the directory reports; a larger one is refused before memory
// is allocated for it.
constexpr std::uint32_t kServiceMax = 0x10000;
constexpr std::uint32_t kPciId = 0x49435024;   // "$PCI"
// With 16 bytes an entry this is at most 4096 bytes, well within the 16-bit size field of the
// buffer descriptor.
constexpr int kRoutingMax = 256;

constexpr const char *kBaseClasses[18] = {
    "Device base class unknown", "Mass Storage controller", "Network controller", "Display controller",
    "Multimedia controller", "Memory controller", "Bridge device", "Simple communication controller",
    "Base system peripheral", "Input device", "Docking station", "Processor", "Serial bus controller",
    "Wireless controllers", "I2O controllers", "Satellite communication controllers",
    "Encryption/decryption controllers", "Data acquisition and signal processing controllers"};

// Searched for the exact pair of class and sub-class; a pair without a row gets "Unknown
// Sub-class".
constexpr struct {
    std::uint8_t cls, sub;
    const char *name;
} kSubClasses[] = {
    {0x00, 0x00, "All non-VGA devices"}, {0x00, 0x01, "VGA compatible controller"},
    {0x01, 0x00, "SCSI bus controller"}, {0x01, 0x01, "IDE controller"}, {0x01, 0x02, "Floppy disk controller"},
    {0x01, 0x03, "IPI bus controller"}, {0x01, 0x04, "RAID controller"},
    {0x01, 0x80, "Other mass storage controller"}, {0x02, 0x00, "Ethernet controller"},
    {0x02, 0x01, "Token Ring controller"}, {0x02, 0x02, "FDDI controller"}, {0x02, 0x03, "ATM controller"},
    {0x02, 0x04, "ISDN controller"}, {0x02, 0x80, "Other network controller"},
    {0x03, 0x00, "VGA compatible controller"}, {0x03, 0x01, "XGA controller"}, {0x03, 0x02, "3D controller"},
    {0x03, 0x80, "Other display controller"}, {0x04, 0x00, "Multimedia Video"}, {0x04, 0x01, "Multimedia Audio"},
    {0x04, 0x02, "Computer telephony device"}, {0x04, 0x80, "Other multimedia device"},
    {0x05, 0x00, "RAM memory controller"}, {0x05, 0x01, "FLASH memory controller"},
    {0x05, 0x80, "Other memory controller"}, {0x06, 0x00, "Host/PCI bridge"}, {0x06, 0x01, "PCI/ISA bridge"},
    {0x06, 0x02, "PCI/EISA bridge"}, {0x06, 0x03, "PCI/MCA bridge"}, {0x06, 0x04, "PCI/PCI bridge"},
    {0x06, 0x05, "PCI/PCMCIA bridge"}, {0x06, 0x06, "PCI/NuBus bridge"}, {0x06, 0x07, "PCI/CardBus bridge"},
    {0x06, 0x08, "RACEway bridge"}, {0x06, 0x80, "Other bridge"}, {0x07, 0x00, "Serial controller"},
    {0x07, 0x01, "Parallel port"}, {0x07, 0x02, "Multiport serial controller"}, {0x07, 0x03, "Modem"},
    {0x07, 0x80, "Other communications device"}, {0x08, 0x00, "PIC controller"}, {0x08, 0x01, "DMA controller"},
    {0x08, 0x02, "System timer"}, {0x08, 0x03, "RTC controller"}, {0x08, 0x04, "PCI-Hot Plug controller"},
    {0x08, 0x80, "Other system peripheral"}, {0x09, 0x00, "Keyboard controller"}, {0x09, 0x01, "Digitizer (pen)"},
    {0x09, 0x02, "Mouse controller"}, {0x09, 0x03, "Scanner controller"}, {0x09, 0x04, "Gameport controller"},
    {0x09, 0x80, "Other input controller"}, {0x0A, 0x00, "Generic docking station"},
    {0x0A, 0x80, "Other docking station"}, {0x0B, 0x00, "386"}, {0x0B, 0x01, "486"}, {0x0B, 0x02, "Pentium"},
    {0x0B, 0x10, "Alpha"}, {0x0B, 0x20, "PowerPC"}, {0x0B, 0x30, "386"}, {0x0B, 0x40, "Co-processor"},
    {0x0C, 0x00, "FireWire"}, {0x0C, 0x01, "ACCESS bus"}, {0x0C, 0x02, "SSA"}, {0x0C, 0x03, "USB"},
    {0x0C, 0x04, "Fibre channel"}, {0x0C, 0x05, "SMBus"}, {0x0D, 0x00, "iRDA controller"},
    {0x0D, 0x01, "Consumer IR controller"}, {0x0D, 0x10, "RF controller"},
    {0x0D, 0x80, "Other type of wireless controller"}, {0x0E, 0x00, "I2O Controller"},
    {0x0F, 0x01, "Satellite TV"}, {0x0F, 0x02, "Satellite Audio"}, {0x0F, 0x03, "Satellite Voice"},
    {0x0F, 0x04, "Satellite Data"}, {0x10, 0x00, "Network and computing encryption/decryption"},
    {0x10, 0x10, "Entertainment encryption/decryption"}, {0x10, 0x80, "Other type encryption/decryption"},
    {0x11, 0x00, "DPIO modules"}, {0x11, 0x80, "Other Data Acquistion and signal processing device"},
};

// Bridge device rows: a device found on the bridge's primary (bus choice 0)
// or subordinate (1) bus that stands for the bridge's record.
struct bridge_row {
    // Compared with a little-endian 32-bit read, so the vendor is the low half: in 0xB0F359CC the
    // subsystem vendor is 0x59CC and the subsystem device 0xB0F3.
    std::uint32_t id;         // vendor | device << 16, or the subsystem id
    bool subsystem;
    // count is the number of matching devices to look for; each one after the first becomes a
    // record of its own.
    int count, function, bus_choice;
    bool inherit;             // the secondary bus inherits the bridge's slot
    // Passed on to the record, where it makes decode_record ask pci_special_name first.
    bool special;
};
constexpr bridge_row kBridgeDevices[18] = {
    {0xB0F359CC, true, 1, 0, 1, true, true},
    {0xB10359CC, true, 2, 0, 1, true, true},
};
// Rows past this number are zero-filled and not looked at, so a new row takes effect only when the
// number is raised with it.
constexpr int kBridgeRows = 2;   // rows in use

// Slots of EISA system boards without a routing table, by compressed id.
struct board_slot {
    // devfn holds the device in its upper five bits and the function in the lower three: 0x30 is
    // device 6, function 0.
    std::uint8_t slot, bus, devfn;
};
struct board_slots {
    std::uint8_t id[4];
    board_slot rows[4];
    int count;
};
constexpr board_slots kBoardSlots[6] = {
    {{0x59, 0xCC, 0x00, 0x01}, {{1, 0, 0x30}, {2, 0, 0x38}}, 2},
};

// One function found by the scan. It owns its header through a unique_ptr and so can be moved but
// not copied. The header may be that of a device standing in for a bridge, while bus, device and
// function remain those of the bridge.
struct pci_record {
    int bus, device, function, slot;
    bool special;
    std::unique_ptr<std::uint8_t[]> header;   // 64 bytes, or none
    std::string name, subsystem_id;
    pci_decoded decoded;
    std::uint8_t class_bytes[3]{};
    unsigned device_id = 0, vendor_id = 0, revision = 0;
};

struct slot_map_entry {
    int slot, bus, device, function;
};

// Absent functions are kept too, as 64 bytes of 0xFF, so bridge_substitute and the main scan can
// ask for the same address without a second firmware call.
std::map<std::uint32_t, std::array<std::uint8_t, 64>> g_headers;   // by bus << 8 | devfn
// Indexed by physical slot up to 16. Slot 0, given to devices without a known slot, is not marked.
bool g_occupied[17];
bool g_pci_present = false;
bool g_scanned = false;
std::vector<pci_record> g_list;

// The copied "$PCI" service: the copy and its entry offset; null before it was found.
std::vector<std::uint8_t> g_service;
// Kept as an offset because the entry lies inside the copy, not at its start.
std::uint32_t g_entry = 0;

// Ends the process instead of returning, since after a fault such as SIGSEGV a return would run
// the same instruction again. errno is saved first, before the logging can change it, and becomes
// the exit status.
void pci_lib(int sig, siginfo_t *info, void *) {
    const int e = errno;
    log_message(stderr, "pci_lib: received the %d signal and errno = %d\n", sig, e);
    log_message(stderr, "                     si_signo = %d\n", info ? info->si_signo : sig);
    log_message(stderr, "                     si_code  = %d\n", info ? info->si_code : 0);
    if (sig == SIGSEGV) {
        const int code = info ? info->si_code : 0;
        if (code == 1) log_message(stderr, "           Address not mapped to object\n");
        else if (code == 2) log_message(stderr, "           Invalide permission for mapped object\n");
        else log_message(stderr, "           Unknown SI CODE\n");
    }
    log_message(stderr, "                     si_errno = %d\n", info ? info->si_errno : 0);
    std::exit(e);
}

}  // namespace

namespace {
struct saved_action {
    int sig;
    struct sigaction action;
};
// Holds just the actions that were really replaced. Being non-empty also tells pci_bios that the
// handlers are in place.
std::vector<saved_action> g_saved;
}  // namespace

// The fault handlers around the firmware calls (no SIGEMT on this system);
// the scan puts the earlier ones back when it ends.
void set_signals() {
    static constexpr struct {
        int sig;
        const char *text;
    } kSignals[] = {
        {SIGILL, "set_signals: Failed to set SIGILL - %d\n"},   {SIGTRAP, "set_signals: Failed to set SIGTRAP - %d\n"},
        {SIGABRT, "set_signals: Failed to set SIGABRT - %d\n"}, {SIGFPE, "set_signals: Failed to set SIGTRAP - %d\n"},
        {SIGBUS, "set_signals: Failed to set SIGBUS - %d\n"},   {SIGSEGV, "set_signals: Failed to set SIGSEGV - %d\n"},
        {SIGSYS, "set_signals: Failed to set SIGSYS - %d\n"},   {SIGXCPU, "set_signals: Failed to set SIGXCPU - %d\n"},
        {SIGXFSZ, "set_signals: Failed to set SIGXFSZ - %d\n"},
    };
    struct sigaction sa {};
    sa.sa_sigaction = pci_lib;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    // A signal that cannot be set is logged and left out of g_saved, and the others are still
    // installed.
    for (auto &s : kSignals) {
        saved_action old{s.sig, {}};
        if (sigaction(s.sig, &sa, &old.action) != 0) log_message(stderr, s.text, errno);
        else g_saved.push_back(old);
    }
}

namespace {

// Emptying the list lets a later firmware call install the handlers again.
void restore_signals() {
    for (const saved_action &s : g_saved) sigaction(s.sig, &s.action, nullptr);
    g_saved.clear();
}

}  // namespace

namespace {

// The "$PCI" service found and copied once: 0, or -1 after the operation's message.
int pci_bios(const char *op) {
    static bool failed = false;   // found absent once: the same answer for the process
    if (!g_service.empty()) return 0;
    if (failed) return -1;
    // Set before the attempt and cleared only at the very end, so each early return below is
    // remembered without further code. Later calls then return -1 with no message.
    failed = true;
    // The service runs inside this process and does its own port I/O, which needs the raised I/O
    // privilege level.
    if (sysi86(SI86IOPL, 3) != 0) {
        log_message(stderr, "%s: sysi86 call failed %x\n", op, errno);
        return -1;
    }
    int fd = -1;
    if (open_file("/dev/mem", O_RDONLY, &fd) != 0) {
        log_message(stderr, "%s: Could not open /dev/mem.\n", op);
        return -1;
    }
    // PCIBiosDetect: the BIOS32 directory on a 16-byte boundary.
    std::uint32_t entry = 0;
    bool found = false;
    std::vector<std::uint8_t> chunk(4096);
    // step counts paragraphs across chunks: a 4096-byte chunk holds 256 of them, so a full search
    // reads 32 chunks. It is advanced in the inner loop, which is why the outer one has no
    // increment.
    for (int step = 0; step < kBiosSteps && !found;) {
        const std::uint32_t at = kBiosArea + 16u * static_cast<std::uint32_t>(step);
        if (read_buf(fd, at, chunk.size(), chunk.data()) != 0) {
            log_message(stderr, "PCIBiosDetect: Could not seek to memory address %x !\n", at);
            break;
        }
        for (std::size_t off = 0; off + 16 <= chunk.size() && step < kBiosSteps; off += 16, ++step)
            if (std::memcmp(chunk.data() + off, "_32_", 4) == 0) {
                entry = le32(chunk.data() + off + 4);
                found = true;
                break;
            }
    }
    if (!found) {
        devio_close(fd);
        log_message(stderr, "%s: PCI Bios 32 support is not present.\n", op);
        return -1;
    }
    // The copy starts at the directory's entry point, so the call goes to the first byte of the
    // buffer.
    std::vector<std::uint8_t> directory(kCodeCopy);
    if (read_buf(fd, entry, directory.size(), directory.data()) != 0) {
        devio_close(fd);
        log_message(stderr, "%s: PCI Bios 32 support is not present.\n", op);
        return -1;
    }
    // The handlers must be in place before the first firmware call. Installing them twice would
    // save pci_lib as the earlier action, and restore_signals could not bring back the real one.
    if (g_saved.empty()) set_signals();
    fw_regs r{kPciId, 0, 0, 0, 0, 0, 0};
    // On success AL is 0 and the registers hold the service's base (EBX), length (ECX) and entry
    // offset (EDX). The entry must lie below the length, or the calls would jump outside the copy.
    if (firmware_call(directory.data(), &r) != 0 || (r.eax & 0xFF) != 0 || r.ecx == 0 || r.ecx > kServiceMax ||
        r.edx >= r.ecx) {
        devio_close(fd);
        log_message(stderr, "%s: PCI Bios 32 service is not present.\n", op);
        return -1;
    }
    std::vector<std::uint8_t> service(r.ecx);
    const std::uint32_t offset = r.edx;
    if (read_buf(fd, r.ebx, service.size(), service.data()) != 0) {
        devio_close(fd);
        log_message(stderr, "%s: PCI Bios 32 service is not present.\n", op);
        return -1;
    }
    devio_close(fd);
    fw_regs p{0xB101, 0, 0, 0, 0, 0, 0};
    // The copied service is tried with the PCI BIOS presence call, where a nonzero AH means
    // failure, and is kept only when that succeeds. A non-empty g_service therefore means a
    // service that has answered.
    if (firmware_call(service.data() + offset, &p) != 0 || ((p.eax >> 8) & 0xFF) != 0) {
        log_message(stderr, "%s: PCI Bios 32 service is not present.\n", op);
        return -1;
    }
    g_service = std::move(service);
    g_entry = offset;
    failed = false;
    return 0;
}

// Requires that pci_bios has returned 0 before; with an empty g_service there is no code to call.
int pci_call(fw_regs *r) { return firmware_call(g_service.data() + g_entry, r); }

// The cached header: 0 read, 3 absent.
int header_of(int bus, int device, int function, std::uint8_t out[64]) {
    // Bus 0, device 7, function 1 gives 0x39. Device must be below 32 and function below 8, or the
    // fields would run into each other.
    const std::uint32_t key = static_cast<std::uint32_t>(bus << 8 | device << 3 | function);
    auto it = g_headers.find(key);
    if (it == g_headers.end()) {
        std::array<std::uint8_t, 64> h;
        if (getRawPciCfg(bus, device, function, h.data()) != 0) {
            // A failure part of the way through may have left some registers filled in;
            // overwriting the whole header makes it read as absent, since a vendor of 0xFFFF means
            // no device.
            h.fill(0xFF);
            h[0] = h[1] = 0xFF;
        }
        it = g_headers.emplace(key, h).first;
    }
    std::memcpy(out, it->second.data(), 64);
    return le16(out) == 0xFFFF ? 3 : 0;
}

std::vector<slot_map_entry> routing_slots() {
    std::vector<slot_map_entry> map;
    int count = 0;
    // The first call, without a table, asks for the number of entries and the second fetches them.
    // Once a count was given, the result is final: if the second call fails, the map stays empty
    // and the EISA sources are not tried.
    if (getIRQRoutingTbl(nullptr, &count) == 0 && count > 0) {
        std::vector<std::uint8_t> table(static_cast<std::size_t>(count) * 16);
        if (getIRQRoutingTbl(table.data(), &count) == 0)
            for (int i = 0; i < count; ++i) {
                // In a routing entry byte 0 is the bus, byte 1 holds the device in its upper five
                // bits, and byte 14 is the slot.
                const std::uint8_t *e = table.data() + 16 * i;
                map.push_back({e[14], e[0], e[1] >> 3, e[1] & 7});
            }
        return map;
    }
    if (!stdeq_is_eisa()) return map;
    const std::vector<std::uint8_t> data = stdeq_inventory.eisa_pci_map_data();
    if (!data.empty()) {
        // Byte 0 gives the length of the rows, limited to the bytes present. Rows are slot, bus
        // and devfn: with a length of 6 they start at 1 and 4.
        const int n = std::min<int>(data[0], static_cast<int>(data.size()) - 1);
        for (int at = 1; at + 2 <= n; at += 3) map.push_back({data[at], data[at + 1], data[at + 2] >> 3, 0});
    }
    std::uint8_t id[5];
    if (stdeq_board_id(id) == 0) {
        for (const board_slots &b : kBoardSlots) {
            if (b.count == 0) continue;
            const std::string text = eisa_id_text(b.id);
            // The board id is three letters and two raw bytes, so the table's compressed id is
            // compared in two parts. These rows come after those from the configuration data, and
            // as the scan takes the first match, the configuration data wins.
            if (std::memcmp(text.data(), id, 3) != 0 || b.id[2] != id[3] || b.id[3] != id[4]) continue;
            for (int i = 0; i < b.count; ++i)
                map.push_back({b.rows[i].slot, b.rows[i].bus, b.rows[i].devfn >> 3, b.rows[i].devfn & 7});
        }
    }
    return map;
}

std::uint32_t subsystem_of(const std::uint8_t *h) { return le32(h + 44); }

int compare_records(const pci_record &a, const pci_record &b) {
    if (a.bus == b.bus && a.device == b.device) return 0;
    if (a.bus < b.bus && a.device < b.device) return -1;
    return 1;
}

// Fills in the raw ids, the decoded header and the name. The name comes from the first source that
// has one: the special names, the board names by subsystem id, then by vendor and device, then the
// class name, and last a fixed text.
void decode_record(pci_record &rec) {
    if (!rec.header) {
        rec.subsystem_id.assign(7, static_cast<char>(0xFF));
        rec.name = "(Empty)";
        return;
    }
    const std::uint8_t *h = rec.header.get();
    rec.vendor_id = le16(h);
    rec.device_id = le16(h + 2);
    rec.revision = h[8];
    rec.class_bytes[0] = h[9];
    rec.class_bytes[1] = h[10];
    rec.class_bytes[2] = h[11];
    rec.decoded = decode_pci_header(h);
    char key[16], name[128] = {};
    // The vendor is in upper case and the device in lower case, so 0x102B and 0x051A give
    // "102B051a".
    std::snprintf(key, sizeof key, "%04X%04x", rec.vendor_id, rec.device_id);
    bool named = false;
    if (rec.special) named = pci_special_name(key, name, 81) == 0;
    // A type 0 header has its subsystem id at 44; in a bridge header those bytes mean something
    // else. The mask drops the multi-function bit, and an id of 0 means there is none.
    if (!named && (h[14] & 0x7F) == 0 && subsystem_of(h) != 0) {
        // Each half byte-swapped, read as an EISA compressed id.
        const std::uint8_t id[4] = {h[45], h[44], h[47], h[46]};
        // Header bytes CC 59 F3 B0 become 59 CC B0 F3, whose letters decode to VNL. The text is
        // kept for the slot object even when the names file has no entry for it.
        rec.subsystem_id = eisa_id_text(id);
        std::string rest;
        if (board_names_match(board_names_file(), {"PCIBOARD", rec.subsystem_id}, &rest, false)) {
            std::snprintf(name, 81, "%s", rest.c_str());
            named = true;
        }
    }
    // One device whose revisions 0x10 to 0x1F have a name of their own; it must be tried before
    // the general lookup, which does not look at the revision.
    if (!named && rec.vendor_id == 0x1000 && rec.device_id == 0x000F && (rec.revision >> 4) == 1)
        named = pci_special_name("1000000f", name, 81) == 0;
    if (!named) {
        std::string rest;
        if (board_names_match(board_names_file(), {"PCIBOARD", key}, &rest, false)) {
            std::snprintf(name, 81, "%s", rest.c_str());
            named = true;
        }
    }
    if (!named) named = pci_class_name(name, 81, h[11], h[10], h[9]) == 0;
    rec.name = named ? name : "PCI DEVICE";
}

// Packed without padding up to 303 + 4 = 307, the size publish passes. As with the tables below
// (117 and 28 bytes), the enum after it must keep the order of the rows.
constexpr object_item kSlotItems[] = {
    {"vnlSePciSlotBusNumberIndex", 4, REG_UNSIGNED, 0},  {"vnlSePciSlotDeviceNumberIndex", 4, REG_UNSIGNED, 4},
    {"vnlSePciPhysSlot", 4, REG_UNSIGNED, 8},            {"vnlSePciSlotSubSystemID", 7, REG_RAW, 12},
    {"vnlSePciSlotBoardName", 256, REG_STRING, 19},      {"vnlSePciSlotWidth", 4, REG_SIGNED, 275},
    {"vnlSePciSlotSpeed", 4, REG_SIGNED, 279},           {"vnlSePciSlotExtendedInfo", 4, REG_SIGNED, 283},
    {"vnlSePciSlotType", 4, REG_SIGNED, 287},            {"vnlSePciSlotCurrentMode", 4, REG_SIGNED, 291},
    {"vnlSePciMaxSlotSpeed", 4, REG_SIGNED, 295},        {"vnlSePciXMaxSlotSpeed", 4, REG_SIGNED, 299},
    {"vnlSePciCurrentSlotSpeed", 4, REG_SIGNED, 303},
};
enum : int {
    SLOT_BUS_NUMBER_INDEX, SLOT_DEVICE_NUMBER_INDEX, SLOT_PHYS_SLOT, SLOT_SUB_SYSTEM_ID, SLOT_BOARD_NAME,
    SLOT_WIDTH, SLOT_SPEED, SLOT_EXTENDED_INFO, SLOT_TYPE, SLOT_CURRENT_MODE, SLOT_MAX_SLOT_SPEED,
    SLOT_X_MAX_SLOT_SPEED, SLOT_CURRENT_SLOT_SPEED,
};
constexpr object_item kFuncItems[] = {
    {"vnlSePciFunctBusNumberIndex", 4, REG_SIGNED, 0}, {"vnlSePciFunctDeviceNumberIndex", 4, REG_SIGNED, 4},
    {"vnlSePciFunctIndex", 4, REG_SIGNED, 8},          {"vnlSePciFunctClassCode", 4, REG_RAW, 12},
    {"vnlSePciFunctClassDescription", 81, REG_STRING, 16}, {"vnlSePciFunctDeviceID", 4, REG_SIGNED, 97},
    {"vnlSePciFunctVendorID", 4, REG_SIGNED, 101},     {"vnlSePciFunctRevID", 4, REG_SIGNED, 105},
    {"vnlSePciFunctIntLine", 4, REG_UNSIGNED, 109},    {"vnlSePciFunctDevStatus", 4, REG_SIGNED, 113},
};
enum : int {
    FUNC_BUS_NUMBER_INDEX, FUNC_DEVICE_NUMBER_INDEX, FUNC_INDEX, FUNC_CLASS_CODE, FUNC_CLASS_DESCRIPTION,
    FUNC_DEVICE_ID, FUNC_VENDOR_ID, FUNC_REV_ID, FUNC_INT_LINE, FUNC_DEV_STATUS,
};
constexpr object_item kMemItems[] = {
    {"vnlSePciMemoryBusNumberIndex", 4, REG_SIGNED, 0}, {"vnlSePciMemoryDeviceNumberIndex", 4, REG_SIGNED, 4},
    {"vnlSePciMemoryFunctionIndex", 4, REG_SIGNED, 8},  {"vnlSePciMemoryIndex", 4, REG_SIGNED, 12},
    {"vnlSePciMemoryBaseAddr", 4, REG_SIGNED, 16},      {"vnlSePciMemoryType", 4, REG_SIGNED, 20},
    {"vnlSePciMemorySize", 4, REG_SIGNED, 24},
};
enum : int {
    MEM_BUS_NUMBER_INDEX, MEM_DEVICE_NUMBER_INDEX, MEM_FUNCTION_INDEX, MEM_INDEX, MEM_BASE_ADDR, MEM_TYPE, MEM_SIZE,
};

// Fills the slot's hardware items from the first SMBIOS slot record (type 9) of a PCI kind whose
// byte at 9 is the physical slot. Without such a record, type, speed and width stay 2 and both
// maximum speeds 0.
void slot_values(registry_object *o, int physical) {
    long type = 2, speed = 2, width = 2, max_speed = 0, pcix_speed = 0, ext = 0;
    for (int n = 0;; ++n) {
        const unsigned char *s = smb_nth(9, n);
        if (!s) break;
        const unsigned t = smb_byte_at(s, 5);
        // In SMBIOS 6 is PCI, 14 is 66 MHz PCI, 18 is PCI-X and 165 is PCI Express; records of
        // other slot kinds are passed over even when the number matches.
        if ((t != 6 && t != 14 && t != 18 && t != 165) || static_cast<int>(smb_byte_at(s, 9)) != physical) continue;
        type = t == 6 ? 3 : t == 14 ? 4 : t == 18 ? 5 : 6;
        speed = t == 6 ? 3 : t == 14 ? 4 : t == 18 ? 5 : 1;
        const unsigned w = smb_byte_at(s, 6);
        // Width codes 6 to 13 are shifted down by 2, so 8 gives 6; 5 and 15 have values of their
        // own and the rest become 1.
        width = w == 5 ? 3 : (w >= 6 && w <= 13) ? static_cast<long>(w) - 2 : w == 15 ? 12 : 1;
        max_speed = t == 6 ? 33 : (t == 14 || t == 18) ? 66 : 0;
        // -1 goes to the two conventional PCI kinds and 133 to PCI-X; PCI Express keeps 0 in both
        // maximum speeds.
        pcix_speed = (t == 6 || t == 14) ? -1 : t == 18 ? 133 : 0;
        break;
    }
    // The extended information comes from a separate record, type 192, matched by the slot number
    // at 5, and is filled in even when no type 9 record matched.
    for (int n = 0;; ++n) {
        const unsigned char *s = smb_nth(192, n);
        if (!s) break;
        if (static_cast<int>(smb_byte_at(s, 5)) == physical) {
            ext = static_cast<long>(smb_dword_at(s, 6));
            break;
        }
    }
    put_item32(o, SLOT_WIDTH, width);
    put_item32(o, SLOT_SPEED, speed);
    put_item32(o, SLOT_EXTENDED_INFO, ext);
    put_item32(o, SLOT_TYPE, type);
    put_item32(o, SLOT_CURRENT_MODE, 2);
    put_item32(o, SLOT_MAX_SLOT_SPEED, max_speed);
    put_item32(o, SLOT_X_MAX_SLOT_SPEED, pcix_speed);
    put_item32(o, SLOT_CURRENT_SLOT_SPEED, 0);
}

void publish(const pci_record &rec) {
    const std::string bd = std::to_string(rec.bus) + "." + std::to_string(rec.device);
    // Functions of one device share a slot object, so the first record of a bus and device creates
    // it and the later ones find it there.
    if (!find_inventory_object(("pcislot." + bd).c_str()))
        if (registry_object *o = make_inventory_object(("pcislot." + bd).c_str(), 307, kSlotItems)) {
            put_item32(o, SLOT_BUS_NUMBER_INDEX, rec.bus);
            put_item32(o, SLOT_DEVICE_NUMBER_INDEX, rec.device);
            put_item32(o, SLOT_PHYS_SLOT, rec.slot);
            // A full seven-character id fills the raw item with no terminating null; a shorter
            // one, or none, leaves the remaining bytes untouched.
            std::memcpy(item_value(o, SLOT_SUB_SYSTEM_ID), rec.subsystem_id.data(), std::min<std::size_t>(rec.subsystem_id.size(), 7));
            std::snprintf(reinterpret_cast<char *>(item_value(o, SLOT_BOARD_NAME)), 256, "%.255s", rec.name.c_str());
            slot_values(o, rec.slot);
            log_data(o);
        }
    if (!rec.header) return;
    const std::string bdf = bd + "." + std::to_string(rec.function);
    if (registry_object *o = make_inventory_object(("pcifunc." + bdf).c_str(), 117, kFuncItems)) {
        put_item32(o, FUNC_BUS_NUMBER_INDEX, rec.bus);
        put_item32(o, FUNC_DEVICE_NUMBER_INDEX, rec.device);
        put_item32(o, FUNC_INDEX, rec.function);
        // The programming interface comes first and the base class third, the order they have in
        // the header from byte 9 on.
        o->data[12] = rec.class_bytes[0];
        o->data[13] = rec.class_bytes[1];
        o->data[14] = rec.class_bytes[2];
        o->data[15] = static_cast<std::uint8_t>(rec.decoded.state == 3 ? 0 : rec.decoded.description[0]);
        std::snprintf(reinterpret_cast<char *>(item_value(o, FUNC_CLASS_DESCRIPTION)), 81, "%s", rec.decoded.description.c_str());
        put_item32(o, FUNC_DEVICE_ID, static_cast<long>(rec.device_id));
        put_item32(o, FUNC_VENDOR_ID, static_cast<long>(rec.vendor_id));
        put_item32(o, FUNC_REV_ID, static_cast<long>(rec.revision));
        put_item32(o, FUNC_INT_LINE, static_cast<long>(rec.decoded.irq));
        put_item32(o, FUNC_DEV_STATUS, rec.decoded.state);
        log_data(o);
    }
    int n = 0;
    // n counts the ranges that were decoded, not the header's registers, so an unused register
    // leaves no gap in the numbers.
    for (const pci_bar &b : rec.decoded.bars) {
        const std::string name = "pcimem." + bdf + "." + std::to_string(n);
        if (registry_object *o = make_inventory_object(name.c_str(), 28, kMemItems)) {
            put_item32(o, MEM_BUS_NUMBER_INDEX, rec.bus);
            put_item32(o, MEM_DEVICE_NUMBER_INDEX, rec.device);
            put_item32(o, MEM_FUNCTION_INDEX, rec.function);
            put_item32(o, MEM_INDEX, n);
            put_item32(o, MEM_BASE_ADDR, static_cast<long>(b.base));
            put_item32(o, MEM_TYPE, b.type);
            put_item32(o, MEM_SIZE, 0);
            log_data(o);
        }
        ++n;
    }
}

// A bridge's record from the device table: the header of a device found on
// its primary or subordinate bus; false when no row applies.
bool bridge_substitute(pci_record &rec, const std::uint8_t *bridge, std::map<int, int> &inherited,
                       std::vector<pci_record> &extra) {
    // The first row with at least one matching device decides; later rows are not tried.
    for (int i = 0; i < kBridgeRows; ++i) {
        const bridge_row &row = kBridgeDevices[i];
        // In a bridge header byte 24 is the primary, 25 the secondary and 26 the subordinate bus.
        const int bus = row.bus_choice ? bridge[26] : bridge[24];
        int found = 0;
        for (int dev = 0; dev < 32 && found < row.count; ++dev) {
            std::uint8_t h[64];
            if (header_of(bus, dev, row.function, h) != 0) continue;
            const std::uint32_t id = row.subsystem ? subsystem_of(h) : le32(h);
            if (id != row.id) continue;
            if (found == 0) {
                // The record's header is overwritten here while the bridge's bytes are still
                // needed below, so the caller must pass a separate copy of the bridge header, not
                // rec.header.
                std::memcpy(rec.header.get(), h, 64);
                rec.special = row.special;
            } else {
                pci_record more;
                more.bus = rec.bus;
                more.device = rec.device;
                // Further devices are filed under the bridge's own bus and device with the next
                // function numbers: for a bridge at function 0 a second match becomes function 1.
                more.function = rec.function + found;
                more.slot = rec.slot;
                more.special = row.special;
                more.header.reset(new std::uint8_t[64]);
                std::memcpy(more.header.get(), h, 64);
                extra.push_back(std::move(more));
            }
            ++found;
        }
        if (found) {
            if (row.inherit) inherited[bridge[25]] = rec.slot;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string pci_class_description(int cls, int sub) {
    // Class 0 with sub-class 1 is the old coding for VGA and is described as a display controller.
    // Classes outside 1 to 17 get the "unknown" text alone, which also keeps the index within the
    // table.
    if (cls == 0 && sub == 1) cls = 3, sub = 0;
    if (cls < 1 || cls > 17) return kBaseClasses[0];
    const char *name = "Unknown Sub-class";
    for (auto &s : kSubClasses)
        if (s.cls == cls && s.sub == sub) name = s.name;
    return std::string(kBaseClasses[cls]) + " - " + name;
}

pci_decoded decode_pci_header(const std::uint8_t h[64]) {
    pci_decoded d;
    // Bits 0 and 1 of the command register enable I/O and memory access; with both off the device
    // answers to neither and is reported as disabled. Its ranges are decoded all the same.
    if ((le16(h + 4) & 3) == 0) {
        d.state = 3;
        d.description = "disabled";
    } else {
        d.description = pci_class_description(h[11], h[10]);
    }
    // Only a type 0 header has six base registers and the ROM register at these offsets. For a
    // bridge the list stays empty and the irq keeps its default.
    if ((h[14] & 0x7F) == 0) {
        d.irq = h[60] ? h[60] : 255;
        for (int i = 0; i < 6; ++i) {
            // Bit 0 separates I/O from memory ranges and the low bits are flags, not address:
            // 0xE001 is I/O at 0xE000 (type 2), 0xFEBF0008 is memory at 0xFEBF0000 (type 3). A
            // register with nothing above its flag bits is not in use.
            const std::uint32_t v = le32(h + 16 + 4 * i);
            if ((v & 1) && v > 3) d.bars.push_back({v & ~3u, 2});
            else if (!(v & 1) && v > 15) d.bars.push_back({v & ~15u, 3});
        }
        const std::uint32_t rom = le32(h + 48);
        // Bit 0 of the ROM register is its enable bit, so a ROM that is switched off gives no
        // range.
        if (rom & 1) d.bars.push_back({rom & ~0x3FFu, 4});
    }
    return d;
}

int getRawPciCfg(int bus, int device, int function, std::uint8_t out[64]) {
    // Filled with 0xFF before anything can fail, so an early return leaves a header that reads as
    // absent.
    std::memset(out, 0xFF, 64);
    if (pci_bios("getRawPciCfg") != 0) return -1;
    const std::uint32_t bx = static_cast<std::uint32_t>(bus << 8 | device << 3 | function);
    fw_regs r{0xB109, bx, 0, 0, 0, 0, 0};
    if (pci_call(&r) != 0 || ((r.eax >> 8) & 0xFF) != 0) {
        log_message(stderr, "getRawPciCfg: failed to read bus %d, device %d, function %d, register %d.\n", bus,
                    device, function, 0);
        return -1;
    }
    // A vendor of 0xFFFF is the normal answer for an address without a device, so it returns -1
    // without a log line; the scan meets this for most addresses it tries.
    if ((r.ecx & 0xFFFF) == 0xFFFF) return -1;
    for (int reg = 0; reg < 64; reg += 4) {
        fw_regs d{0xB10A, bx, 0, 0, static_cast<std::uint32_t>(reg), 0, 0};
        if (pci_call(&d) != 0 || ((d.eax >> 8) & 0xFF) != 0) {
            log_message(stderr, "getRawPciCfg: failed to read bus %d, device %d, function %d, register %d.\n", bus,
                        device, function, reg);
            return -1;
        }
        // The low byte of ECX goes to the lowest address, which restores the header's byte order
        // whatever follows reads it with le16 or le32.
        for (int i = 0; i < 4; ++i) out[reg + i] = static_cast<std::uint8_t>(d.ecx >> (8 * i));
    }
    return 0;
}

// On entry *count is the room in the table, on return the number of entries the BIOS has. With a
// null table it is just that query and returns 0; with too little room it returns -1 and the
// number needed.
int getIRQRoutingTbl(std::uint8_t *table, int *count) {
    if (pci_bios("getIRQRoutingTbl") != 0) return -1;
    const int room = table && *count > 0 ? std::min(*count, kRoutingMax) : 0;
    // The 16 extra bytes keep the buffer from being empty in a query, so the descriptor gets a
    // real address.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(room) * 16 + 16);
    fw_buffer_descriptor d{static_cast<std::uint16_t>(room * 16),
                           static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buf.data()))};
    fw_regs r{0xB10E, 0, 0, 0, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&d)), 0, 0};
    if (pci_call(&r) != 0) return -1;
    // The BIOS puts the size it needs into the descriptor: 96 bytes are 6 entries.
    const int needed = d.size / 16;
    if (!table) {
        *count = needed;
        return 0;
    }
    if (((r.eax >> 8) & 0xFF) != 0 || needed > room) {
        *count = needed;
        return -1;
    }
    std::memcpy(table, buf.data(), static_cast<std::size_t>(needed) * 16);
    *count = needed;
    return 0;
}

// Meaningful once readPciInfo has run; before that each slot reads as free. A slot outside 0 to 16
// is answered with false.
bool pci_slot_occupied(int physical) { return physical >= 0 && physical <= 16 && g_occupied[physical]; }
bool pci_present() { return g_pci_present; }

int readPciInfo() {
    if (g_scanned) return 0;
    // Set before the work, so a scan that finds nothing is not repeated either.
    g_scanned = true;
    struct restore {
        // Runs on each return from here on, so the earlier signal handlers come back also when
        // there is no slot map.
        ~restore() { restore_signals(); }
    } restore_at_end;
    const std::vector<slot_map_entry> map = routing_slots();
    if (map.empty()) return 0;   // no slot map: nothing found
    int highest = 0;
    for (const slot_map_entry &e : map) highest = std::max(highest, e.bus);
    std::map<int, int> inherited;   // bus -> slot
    std::vector<pci_record> found;
    // highest is tested again for each bus because bridges found on the way raise it. Buses go
    // upwards so that a bridge has recorded its slot before the bus behind it, which has a higher
    // number, is scanned.
    for (int bus = 0; bus <= highest && bus < 256; ++bus)
        for (int dev = 0; dev < 32; ++dev)
            for (int fn = 0; fn < 8; ++fn) {
                std::uint8_t h[64];
                const int absent = header_of(bus, dev, fn, h);
                if (absent) {
                    // A device must have function 0, so without it the other seven are not asked
                    // for. A gap at a later function does not end the search.
                    if (fn == 0) break;
                    continue;
                }
                int slot = -1;
                for (const slot_map_entry &e : map)
                    if (e.bus == bus && e.device == dev) {
                        slot = e.slot;
                        break;
                    }
                // The map decides first, compared by bus and device without the function.
                // Otherwise the slot of the bridge leading to this bus applies, and 0 when there
                // is none, as for devices on the system board.
                if (slot < 0) slot = inherited.count(bus) ? inherited[bus] : 0;
                pci_record rec;
                rec.bus = bus;
                rec.device = dev;
                rec.function = fn;
                rec.slot = slot;
                rec.special = false;
                rec.header.reset(new std::uint8_t[64]);
                std::memcpy(rec.header.get(), h, 64);
                std::vector<pci_record> extra;
                // PCI-to-PCI bridges: class 6, sub-class 4.
                if (h[11] == 6 && h[10] == 4 && (h[14] & 0x7F) == 1) {
                    // Recorded before the device rows are tried, so devices behind an ordinary
                    // bridge in slot 3 are reported in slot 3 as well.
                    inherited[h[25]] = slot;
                    // The subordinate bus is the highest one behind the bridge; the slot map alone
                    // might not reach it.
                    highest = std::max<int>(highest, h[26]);
                    std::uint8_t f1[64];
                    // This pair is handled apart from the table because the device standing for
                    // the bridge is its own function 1, not one on another bus. The record keeps
                    // the bridge's function number.
                    if (le16(h) == 0x8086 && le16(h + 2) == 0x0960 && header_of(bus, dev, 1, f1) == 0 &&
                        le16(f1) == 0x8086 && le16(f1 + 2) == 0x1960 && subsystem_of(f1) == 0xC00059CC) {
                        std::memcpy(rec.header.get(), f1, 64);
                    } else {
                        bridge_substitute(rec, h, inherited, extra);
                    }
                }
                found.push_back(std::move(rec));
                for (pci_record &e : extra) found.push_back(std::move(e));
                // Bit 7 of the header type marks a multi-function device. It is read from the
                // bridge's own header h, as rec.header may hold another device's by now.
                if (fn == 0 && !(h[14] & 0x80)) break;
            }
    for (const pci_record &r : found) {
        // Slot 0 is left out, but its records still count as PCI being present.
        if (r.slot > 0 && r.slot <= 16) g_occupied[r.slot] = true;
        g_pci_present = true;
    }
    for (pci_record &r : found) {
        // Decoding works on the final header, after any bridge substitution. Equal records are
        // passed over when looking for the place, so functions of one device keep the order they
        // were found in and function 0 creates the slot object.
        decode_record(r);
        auto at = g_list.begin();
        while (at != g_list.end() && compare_records(r, *at) >= 0) ++at;
        g_list.insert(at, std::move(r));
    }
    for (const pci_record &r : g_list) {
        segment_add_pci_bus(r.bus);
        publish(r);
    }
    return 0;
}
