// System information: the sinfo object, its collectors (identity, ROM,
// CMOS, security features and port controls, USB ports, form factor,
// display adapter, server ids), the system partition search and the set
// callback of its settable items.
#include "agents/server/stdeq/stdeq_objects.h"

#include "agents/server/common/hwaccess.h"
#include "framework/log.h"
#include "framework/registry.h"
#include "framework/smbios.h"
#include "framework/util.h"
#include "vnl/run_program.h"
#include "vnl/vnl_path.h"
#include "vnl/byte_fields.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Defined below.
int sinfo_set_action(long op, registry_object *obj, registry_item *item, void *value);
void sinfo_reboot_items(sinfo_data *d);
int compare_rom_date(const char *date_text, int month, int day, int year);
std::vector<std::string> mount_fields(const char *line);
int tree_holds_cf_exe(const std::string &path);
int chipset_kind_of(long system_id);

namespace {

// Set once by do_sinfo. Until then sinfo() yields null, and the collectors that fill the object
// return without storing anything.
registry_object *g_sinfo = nullptr;
// Set when partition_search starts. While it is false, sinfo_set_action refuses both reboot items.
bool g_search_ran = false;
int g_partition_found = 2;   // 1 found, 2 not found

// Entries of the ROM system information table, read once; length 0 when not read.
struct sit_entry {
    unsigned char data[256];
    int length;
};
sit_entry g_sit5, g_sit7;
bool g_sit_read = false;

// The flag is raised before reading, so a failed read is not retried. Later code sees the failure
// as length 0 and turns to its next source.
void read_sit_entries() {
    if (g_sit_read) return;
    g_sit_read = true;
    auto one = [](int type, sit_entry &e, int room) {
        e.length = room;
        // The length goes in as the room available and comes back through the same variable, so a
        // failure has to reset it to 0 explicitly.
        if (rom_sit_first(type, e.data, &e.length) != 0) e.length = 0;
    };
    one(5, g_sit5, 4);    // security feature mask
    one(7, g_sit7, 11);   // system data
}

// Model names by machine id AND 0x7F: none known, so every id falls through
// to the next rule, as an unknown id does.
constexpr const char *kProductNames[128] = {};

// Security feature mask by CMOS machine id, ending at id 0.
constexpr struct {
    signed char id;
    unsigned char mask;
} kMachineMasks[] = {
    {'A', 0x0B}, {'8', 0x0B}, {'F', 0x0B}, {'B', 0x0B}, {'D', 0x0B}, {';', 0x0B}, {'1', 0x00}, {'Q', 0x03},
    {'T', 0x0B}, {'S', 0x0F}, {'2', 0x00}, {'6', 0x03}, {':', 0x03}, {'<', 0x0F}, {'5', 0x00}, {'9', 0x03},
    {'=', 0x0F}, {'7', 0x03}, {'3', 0x00}, {'R', 0x01}, {'U', 0x01}, {'b', 0x1B}, {'a', 0x1B}, {'e', 0x1B},
    {'h', 0x1B}, {'g', 0x1B}, {0, 0},
};

// Kinds select the register layout sinfo_port_controls uses. Kinds 0, 3 and 4 are absent here
// because they come from its probe of port 0xC94.
constexpr struct {
    long id;
    int kind;
} kChipsetKinds[] = {
    {0x1201, 1}, {0x0101, 1}, {0x0401, 2}, {0x0571, 5}, {0x0579, 5}, {0x0589, 5}, {0x0671, 5}, {0x0679, 6},
    {0x0688, 6}, {0x0689, 6}, {0x0691, 6}, {0x0709, 6}, {0x0808, 6}, {0x0809, 6}, {0x0687, 6}, {0x0686, 6},
};

// SMBIOS chassis types 1 to 24.
constexpr int kChassisFormFactors[25] = {1, 1, 1, 4, 4, 4, 6, 5, 2, 3, 3, 3, 1, 4, 3, 4, 4, 1, 1, 1, 1, 1, 1, 7, 1};

// An item's position here is its item number: do_sinfo makes number 24 writable by position, so
// inserting or reordering rows shifts what such numbers refer to.
constexpr object_item kSinfoItems[] = {
    {"vnlSiReboot", 4, REG_SIGNED, offsetof(sinfo_data, reboot)},
    {"vnlSiSystemId", 4, REG_SIGNED, offsetof(sinfo_data, system_id)},
    {"vnlSiSysSerialNum", 256, REG_STRING, offsetof(sinfo_data, serial_num)},
    {"vnlSiProductId", 4, REG_SIGNED, offsetof(sinfo_data, product_id)},
    {"vnlSiProductName", 256, REG_STRING, offsetof(sinfo_data, product_name)},
    {"vnlSiQuickTestRomDate", 7, REG_STRING, offsetof(sinfo_data, rom_date)},
    {"vnlSiFlashRomSupport", 4, REG_SIGNED, offsetof(sinfo_data, flash_rom)},
    {"vnlSiAuxiliaryInput", 4, REG_SIGNED, offsetof(sinfo_data, auxiliary_input)},
    {"vnlSiPowerOnPassword", 4, REG_SIGNED, offsetof(sinfo_data, power_on_password)},
    {"vnlSiNetServerMode", 4, REG_SIGNED, offsetof(sinfo_data, net_server_mode)},
    {"vnlSiQuickLockPassword", 4, REG_SIGNED, offsetof(sinfo_data, quick_lock_password)},
    {"vnlSiQuickBlank", 4, REG_SIGNED, offsetof(sinfo_data, quick_blank)},
    {"vnlSiDisketteBootControl", 4, REG_SIGNED, offsetof(sinfo_data, diskette_boot)},
    {"vnlSiSerialPortAControl", 4, REG_SIGNED, offsetof(sinfo_data, serial_a)},
    {"vnlSiSerialPortBControl", 4, REG_SIGNED, offsetof(sinfo_data, serial_b)},
    {"vnlSiParallelPortControl", 4, REG_SIGNED, offsetof(sinfo_data, parallel)},
    {"vnlSiFloppyDiskControl", 4, REG_SIGNED, offsetof(sinfo_data, floppy)},
    {"vnlSiFixedDiskControl", 4, REG_SIGNED, offsetof(sinfo_data, fixed_disk)},
    {"vnlSiFormFactor", 4, REG_SIGNED, offsetof(sinfo_data, form_factor)},
    {"vnlSiCurRevDate", 9, REG_STRING, offsetof(sinfo_data, cur_rev_date)},
    {"vnlSiPrevRevDate", 9, REG_STRING, offsetof(sinfo_data, prev_rev_date)},
    {"vnlSiMibRevMajor", 4, REG_SIGNED, offsetof(sinfo_data, mib_rev_major)},
    {"vnlSiMibRevMinor", 4, REG_SIGNED, offsetof(sinfo_data, mib_rev_minor)},
    {"vnlSiMibCondition", 4, REG_SIGNED, offsetof(sinfo_data, mib_condition)},
    {"vnlSiOsCommonPollFreq", 4, REG_SIGNED, offsetof(sinfo_data, poll_freq)},
    {"vnlSiRackServerShutdownRole", 4, REG_SIGNED, offsetof(sinfo_data, rack_role)},
    {"vnlSiRackServerMasterName", 256, REG_STRING, offsetof(sinfo_data, rack_master)},
    {"vnlSiRebootFlags", 4, REG_SIGNED, offsetof(sinfo_data, reboot_flags)},
    {"vnlSiSysServiceNum", 256, REG_STRING, offsetof(sinfo_data, service_num)},
    {"vnlSiAssetTag", 256, REG_STRING, offsetof(sinfo_data, asset_tag)},
    {"vnlSiServerSystemId", 9, REG_STRING, offsetof(sinfo_data, server_system_id)},
    {"vnlSiSysProductId", 256, REG_STRING, offsetof(sinfo_data, sys_product_id)},
};

// The items sinfo_set_action serves.
constexpr int kSinfoSettable[] = {SINFO_REBOOT, SINFO_FORM_FACTOR, SINFO_RACK_ROLE, SINFO_RACK_MASTER,
                                  SINFO_REBOOT_FLAGS};

// Bounds the directories tree_holds_cf_exe keeps open at once, since each level holds one handle.
constexpr int kSearchDepth = 32;
constexpr int kSearchEntries = 100000;
constexpr std::size_t kMountLine = 99;   // the longest line a mount table read keeps

sinfo_data *sinfo() { return g_sinfo ? data_of<sinfo_data>(g_sinfo) : nullptr; }

// Clears the whole field first, so a shorter text leaves nothing of a longer one and the last byte
// stays zero. A null text empties the field; a long one is cut at max or N - 1, whichever is
// smaller.
template <std::size_t N> void put_text(char (&field)[N], const char *text, std::size_t max = N - 1) {
    std::memset(field, 0, N);
    if (!text) return;
    std::size_t n = strnlen(text, max < N - 1 ? max : N - 1);
    std::memcpy(field, text, n);
}

// A byte or word of a structure's formatted part, 0 beyond it.
unsigned smb_byte(const unsigned char *s, int offset) { return s && s[1] > offset ? s[offset] : 0; }
unsigned smb_word(const unsigned char *s, int offset) {
    // Both bytes must lie inside the formatted part: with a length of 6, the word at offset 4 is
    // read, but at offset 5 the result is 0.
    return s && s[1] > offset + 1 ? le16(s + offset) : 0;
}
// The string whose number is at the offset, "" when there is none.
const char *smb_string(const unsigned char *s, int offset) {
    const char *t = s ? smbios_get_string(s, static_cast<int>(smb_byte(s, offset))) : nullptr;
    return t ? t : "";
}
// Returns the nth structure of a type, counting from 0, or null when there is none or no SMBIOS at
// all. Callers walk a type by raising n until they get null.
const unsigned char *smb_find(int type, int n = 0) {
    unsigned char *s = nullptr;
    return smbios_present() && smbios_find_structure(type, n, &s) ? s : nullptr;
}

// The 8 characters at 0xFFFF5; false when they cannot be read or hold no text.
bool rom_date_fffff5(std::string *text) {
    // One byte more than is read, and zeroed, so the 8 characters end up terminated.
    char date[9] = {};
    if (get_phys_bytes(0xFFFF5, 8, date) != 0 || !date[0]) return false;
    *text = date;
    return true;
}

// The ROM system information form of the date (entry 128: month, day, 16-bit year).
bool rom_date_sit(std::string *text) {
    unsigned char e[4];
    int length = sizeof e;
    if (rom_sit_first(128, e, &length) != 0) return false;
    char buf[32];
    // The year is low byte first: CA 07 is 0x07CA, or 1994.
    std::snprintf(buf, sizeof buf, STDEQ_SIT_DATE, e[0], e[1], e[2] | e[3] << 8);
    *text = buf;
    return true;
}

// The ROM's date text: the SMBIOS BIOS structure's release date (when asked
// for), the system information entry, or the characters at 0xFFFF5.
bool rom_date_text(bool smbios, std::string *text) {
    if (smbios)
        if (const unsigned char *s = smb_find(0); s && *smb_string(s, 8)) {
            *text = smb_string(s, 8);
            return true;
        }
    return rom_date_sit(text) || rom_date_fffff5(text);
}

// Bits 0 to 4 say which security features the machine has. The ROM's own mask wins when it was
// read; otherwise the CMOS machine id is looked up in the table, and the ROM date may then trim
// the result.
int feature_mask() {
    if (!rom_sit_absent() && g_sit5.length > 0) {
        std::uint32_t m;
        std::memcpy(&m, g_sit5.data, sizeof m);
        return static_cast<int>(m);
    }
    const auto id = static_cast<signed char>(get_byte(0x24));
    int m = -1;
    for (const auto &e : kMachineMasks) {
        if (e.id == 0) break;
        if (e.id == id) m = e.mask;
    }
    // A machine id missing from the table is taken to have all five features.
    if (m < 0) return 0x1F;
    std::string date;
    if (!rom_date_sit(&date) && !rom_date_fffff5(&date)) return -1;
    // ROMs dated before May 15, 1990 lose bits 2 to 4: a table mask of 0x0B becomes 0x03.
    if (compare_rom_date(date.c_str(), 5, 15, 90) < 0) m &= ~0x1C;
    if ((id == 'Z' || id == 0x13) && compare_rom_date(date.c_str(), 8, 3, 92) < 0) m = 1;
    return m;
}

// The port accesses of the control probes; false at the first that fails.
struct port_io {
    // Stays false after the first failure. From then on in() returns 0xFF without touching the
    // port and out() does nothing, so a sequence can run to its end as long as ok is tested before
    // a value is stored.
    bool ok = true;
    std::uint8_t in(std::uint16_t port) {
        std::uint8_t v = 0xFF;
        if (ok && port_inb(port, &v) != 0) ok = false;
        return v;
    }
    void out(std::uint16_t port, std::uint8_t v) {
        if (ok && port_outb(port, v) != 0) ok = false;
    }
};

// Uses the same codes as tri_state: 3 for a set bit, 2 for a clear one. The code 1, unknown, is
// what a field keeps when no probe reaches it.
long bit0(std::uint8_t v) { return (v & 1) ? 3 : 2; }

// The five port controls by number (serial A, serial B, parallel, diskette,
// fixed disk): the record is packed, so they are set by name, not through pointers.
void set_control(sinfo_data *d, int which, long value) {
    switch (which) {
    case 0: d->serial_a = value; break;
    case 1: d->serial_b = value; break;
    case 2: d->parallel = value; break;
    case 3: d->floppy = value; break;
    default: d->fixed_disk = value; break;
    }
}

// Fixed-disk control of kinds 5 and 6: the first readable function of EISA slot 0.
void slot0_disk_control(sinfo_data *d) {
    int slot = 0, kind = 0;
    std::uint8_t info[12] = {};
    // When the slot cannot be read, the fixed-disk control keeps the value the caller gave it.
    if (stdeq_inventory.ReadSlotInfo(&slot, info, &kind) != 0) return;
    for (int f = 0; f < info[6]; ++f) {
        std::uint8_t block[320] = {};
        // An unreadable function is passed over; the first readable one decides, and later ones
        // are not looked at.
        if (stdeq_inventory.ReadFunctionInfo(0, f, block) != 0) continue;
        d->fixed_disk = std::memcmp(block + 35, "MSD,DSKCTL;CTL", 14) == 0 ? 3 : 2;
        return;
    }
}

}  // namespace

// Resets the five controls to 1, finds the chipset kind, reads the registers that kind has, and
// finally lets SMBIOS structure 194 replace everything. It depends on system_id, so
// sinfo_product_and_ids has to run first for the table lookup to work.
void sinfo_port_controls(sinfo_data *d) {
    d->serial_a = d->serial_b = d->parallel = d->floppy = d->fixed_disk = 1;
    int k = chipset_kind_of(d->system_id);
    port_io io;
    if (k < 0) {
        // The system id was not in the table, so port 0xC94 is probed. A failed read, 0xFF or 0xBC
        // gives kind 0, for which no control registers are read.
        std::uint8_t v = io.in(0xC94);
        if (!io.ok || v == 0xFF || v == 0xBC) {
            k = 0;
        } else {
            // Writes 4 into the low half and checks whether it sticks. Starting from 0xA0, 0xA4 is
            // written; reading 4 back in the low half means kind 4, any other low half kind 3. A
            // failed access gives -1, which matches no branch below.
            io.out(0xC94, static_cast<std::uint8_t>((v & 0xF0) | 4));
            std::uint8_t back = io.in(0xC94);
            k = !io.ok ? -1 : (back & 0x0F) == 4 ? 4 : 3;
        }
    }
    if (k == 6) {
        const std::uint8_t devices[] = {6, 5, 4};   // serial A, serial B, parallel
        for (int i = 0; i < 3 && io.ok; ++i) {
            // Port 0x15C picks a register and 0x15D carries its value. The device must be selected
            // through register 7 before register 0x30 is read, or the answer would belong to the
            // device selected earlier.
            io.out(0x15C, 7);
            io.out(0x15D, devices[i]);
            io.out(0x15C, 0x30);
            std::uint8_t v = io.in(0x15D);
            if (io.ok) set_control(d, i, bit0(v));
        }
    } else if (k == 5) {
        // Bit positions for serial A, serial B and parallel in a single register. A value of 0x02
        // gives 3 for serial A and 2 for the other two.
        const int bits[] = {1, 2, 0};
        for (int i = 0; i < 3 && io.ok; ++i) {
            // Keeps only the top bit of the index port, which selects register 0 without
            // disturbing that bit.
            std::uint8_t index = io.in(0x398) & 0x80;
            io.out(0x398, index);
            std::uint8_t v = io.in(0x399);
            if (io.ok) set_control(d, i, bit0(static_cast<std::uint8_t>(v >> bits[i])));
        }
    }
    if (k == 5 || k == 6) {
        // For these kinds the diskette control comes from CMOS, not from a chipset port; an
        // unreadable byte leaves it at 1.
        int c = get_byte(0x29);
        if (c >= 0) d->floppy = (c & 0x10) ? 3 : 2;
        slot0_disk_control(d);
    } else if (k >= 1 && k <= 4) {
        // The high half of 0xC94 is preserved through all the writes below. The low half selects
        // what the ports from 0xC98 to 0xC9B show, so each read must follow its own selecting
        // write.
        const std::uint8_t v = io.in(0xC94) & 0xF0;
        io.out(0xC94, static_cast<std::uint8_t>(v | (k == 1 ? 1 : 0)));
        std::uint8_t x = io.in(0xC9B);
        if (io.ok) d->serial_a = bit0(x);
        // Kinds 1 and 2 have serial B behind a second set of ports at 0xDC94. A reading of 0xFF
        // there leaves serial B at 1.
        if (k == 1 || k == 2) {
            std::uint8_t y = io.in(0xDC94);
            if (io.ok && y != 0xFF) {
                io.out(0xDC94, static_cast<std::uint8_t>((y & 0xF0) | (k == 1 ? 1 : 0)));
                x = io.in(0xDC9B);
                if (io.ok) d->serial_b = bit0(x);
            }
        } else {
            io.out(0xC94, static_cast<std::uint8_t>(v | 1));
            x = io.in(0xC9B);
            // Serial B shares the register of serial A under another selection. The value 2 is not
            // taken as an answer, so the control stays at 1.
            if (io.ok && x != 2) d->serial_b = bit0(x);
        }
        io.out(0xC94, static_cast<std::uint8_t>(v | 2));
        x = io.in(0xC9B);
        if (io.ok) d->parallel = bit0(x);
        io.out(0xC94, static_cast<std::uint8_t>(v | 3));
        x = io.in(0xC9A);
        bool c98_read = false;
        std::uint8_t c98 = 0;
        // Bit 0 of 0xC9A must be clear for the diskette register to be read; otherwise the control
        // stays at 1. The value is kept because the fixed disk may need it below.
        if (io.ok && !(x & 1)) {
            c98 = io.in(0xC98);
            c98_read = io.ok;
            if (io.ok) d->floppy = bit0(c98);
        }
        if (io.ok) {
            // The disk has its own register when bit 1 is clear, and for kinds 1 and 2 whatever
            // that bit says.
            if (!(x & 2) || k == 1 || k == 2) {
                std::uint8_t y = io.in(0xC99);
                if (io.ok) d->fixed_disk = bit0(y);
            } else {
                // Kinds 3 and 4 with the disk bit set: the diskette's register tells.
                d->fixed_disk = c98_read ? bit0(c98) : 3;
            }
        }
    }
    // Runs last so that it overrides whatever the ports gave. One bit per control in set_control
    // order: 0x05 sets serial A and parallel to 3 and the other three to 2.
    if (const unsigned char *s = smb_find(194)) {
        const unsigned b = smb_byte(s, 4);
        for (int i = 0; i < 5; ++i) set_control(d, i, (b >> i) & 1 ? 3 : 2);
    }
}

namespace {

// A program from its argument vector; its output is not wanted.
void run_argv(const std::vector<std::string> &words) {
    // The array holds pointers into words, which outlives the call, and ends with the null that
    // marks the end of an argument vector.
    std::vector<const char *> argv;
    for (const auto &w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    char out[80];
    run_request req;
    req.argv = argv.data();
    req.output = out;
    req.output_size = sizeof out;
    req.merge_stderr = true;
    req.exit_wait_ms = 5000;
    // The result is dropped on purpose by design of the caller: partition_search judges a mount by
    // whether cf.exe turns up.
    run_program(req, nullptr);
}

// The partitions "ls /dev/dsk/c0*p*" lists, in its order.
std::vector<std::string> dsk_partitions() {
    std::vector<std::string> names;
    char name[DIR_ENTRY_NAME_SIZE];
    DIR *handle = nullptr;
    for (int n = 0; n < kSearchEntries && dir_next_entry("/dev/dsk", name, &handle) == 0; ++n)
        if (fnmatch("c0*p*", name, FNM_PERIOD) == 0) names.emplace_back(std::string("/dev/dsk/") + name);
    // The loop can stop at its entry limit with the directory still open.
    if (handle) closedir(handle);
    std::sort(names.begin(), names.end());
    return names;
}

// The search for a system partition (a DOS file system holding cf.exe):
// first the mounted ones, then each partition mounted at /CFmnt in turn.
bool partition_search() {
    // Recorded before the early returns below, so a search that gives up still counts as run, with
    // the result not found. sinfo_set_action then accepts the reboot items but refuses the codes
    // that need the partition.
    g_search_ran = true;
    g_partition_found = 2;
    unsigned char buf[136];
    unsigned size = sizeof buf;
    // Both variables must be readable for the search to go on; their contents are not used. The
    // size is passed by address, so it is set again before the second read.
    if (rom_read_variable("QXTBT1", buf, &size) != 0) return false;
    size = sizeof buf;
    if (rom_read_variable("QXHUV", buf, &size) != 0) return false;
    std::vector<char> table(65536);
    bool found = false;
    if (read_command_output("/sbin/mount -p", table.data(), static_cast<int>(table.size())) == 0) {
        for (const char *line = table.data(); *line && !found;) {
            const char *end = std::strchr(line, '\n');
            std::size_t n = end ? static_cast<std::size_t>(end - line) : std::strlen(line);
            // Read in lines of at most 99 characters: a longer one comes in pieces.
            for (std::size_t at = 0; at < n && !found; at += kMountLine) {
                // A line of 150 characters is handled as pieces of 99 and 51, each split into
                // fields as if it were a line of its own.
                std::string piece(line + at, std::min(kMountLine, n - at));
                std::vector<std::string> f = mount_fields(piece.c_str());
                // Field 3 is the file system type and field 2 the mount point, counting from 0.
                // Shorter pieces are ignored.
                if (f.size() >= 4 && f[3] == "dosfs" && tree_holds_cf_exe(f[2])) found = true;
            }
            if (!end) break;
            line = end + 1;
        }
    }
    if (!found) {
        const std::string point = vnl_path("/CFmnt");
        // Each round creates the mount point, mounts, searches, unmounts and removes the
        // directory. The test for success comes after the cleanup, so a hit does not leave the
        // partition mounted.
        for (const std::string &dev : dsk_partitions()) {
            mkdir(point.c_str(), 0777);
            run_argv({"/sbin/mount", "-F", "dosfs", dev, "/CFmnt"});
            found = tree_holds_cf_exe("/CFmnt");
            run_argv({"/sbin/umount", "/CFmnt"});
            rmdir(point.c_str());
            if (found) break;
        }
    }
    if (found) g_partition_found = 1;
    return found;
}

void immediate_shutdown() {
    char answer[256];
    read_command_output("/sbin/shutdown -y", answer, sizeof answer);
}

}  // namespace

// ---- calculations ----

int compare_rom_date(const char *date, int month, int day, int year) {
    // Reads month, day and year at fixed positions, with the year at offset 6. Parts beyond the
    // end of a short text count as 0. The result is -1, 0 or 1 for earlier, same or later.
    const std::size_t len = std::strlen(date);
    int m = len >= 2 ? std::atoi(std::string(date, 2).c_str()) : 0;
    int d = len >= 5 ? std::atoi(std::string(date + 3, 2).c_str()) : 0;
    int y = len > 6 ? std::atoi(date + 6) : 0;
    // A 10-character date has a four-digit year, so the limit is widened to match: "08/03/1992" is
    // compared with 1992, "08/03/92" with 92.
    int want = len == 10 ? year + 1900 : year;
    if (y != want) return y < want ? -1 : 1;
    if (m != month) return m < month ? -1 : 1;
    if (d != day) return d < day ? -1 : 1;
    return 0;
}

// Packs a date as year high byte, year low byte, month and day, with the other three bytes zero.
// The ROM variable in q comes first and the text is only a fallback. All seven bytes stay zero
// when no date can be had.
void rom_date_bytes(const unsigned char *q, std::size_t n, const char *text, unsigned char out[7]) {
    std::memset(out, 0, 7);
    unsigned char b[4] = {};
    if (n) std::memcpy(b, q, n < sizeof b ? n : sizeof b);
    // No variable, or three 0xFF bytes in the date part, ends here with zeros, even when a text
    // was supplied.
    if (n == 0 || (b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF)) return;
    int year = 0, month = 0, day = 0;
    if (b[1] != 0) {
        month = b[1];
        day = b[2];
        // Two-digit years up to 92 belong to the 2000s, later ones to the 1900s: 5 becomes 2005,
        // 94 becomes 1994.
        year = b[3] + (b[3] <= 92 ? 2000 : 1900);
    } else {
        // A month byte of 0 means the date must come from the text, which needs at least 8
        // characters for its two-digit year.
        if (!text || std::strlen(text) < 8) return;
        month = std::atoi(std::string(text, 2).c_str());
        day = std::atoi(std::string(text + 3, 2).c_str());
        year = std::atoi(text + 6);
        if (std::strlen(text) != 10) year += year <= 92 ? 2000 : 1900;
    }
    // High byte first: 1994 is 0x07CA and is stored as 07 CA.
    out[0] = static_cast<unsigned char>(year >> 8);
    out[1] = static_cast<unsigned char>(year);
    out[2] = static_cast<unsigned char>(month);
    out[3] = static_cast<unsigned char>(day);
}

// Types outside the table give 1, the same code as an unclassified chassis. Type 7 gives 5, type
// 23 gives 7.
int chassis_form_factor(int type) { return type >= 1 && type <= 24 ? kChassisFormFactors[type] : 1; }

// A different numbering from the SMBIOS one: 1 and 2 move up by one, 4 to 7 stay as they are, and
// 3 or an unlisted value gives 1.
int sit_form_factor(int byte2) {
    switch (byte2) {
    case 1: return 2;
    case 2: return 3;
    case 4: return 4;
    case 5: return 5;
    case 6: return 6;
    case 7: return 7;
    default: return 1;
    }
}

// 1 when the feature is absent, whatever its switch says; otherwise 2 for off and 3 for on.
long tri_state(bool present, bool on) { return present ? (on ? 3 : 2) : 1; }

// Splits at blanks and tabs and stops at the line end. Runs of blanks yield no empty fields, and
// an empty line yields no fields.
std::vector<std::string> mount_fields(const char *line) {
    std::vector<std::string> fields;
    const char *p = line;
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p || *p == '\n') break;
        std::string f;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n') {
            if (p[0] == '\\' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' &&
                p[3] <= '7') {
                // Mount tables write special characters as a backslash and three octal digits, so
                // a blank inside a path does not split it: \040 becomes 4 << 3, or 32, a blank.
                f += static_cast<char>((p[1] - '0') << 6 | (p[2] - '0') << 3 | (p[3] - '0'));
                p += 4;
            } else {
                f += *p++;
            }
        }
        fields.push_back(std::move(f));
    }
    return fields;
}

// Searches depth first with its own stack of open directories and returns 1 on the first entry
// named exactly cf.exe. A start that cannot be opened gives 0, unless its own name is already
// cf.exe.
int tree_holds_cf_exe(const std::string &start) {
    const std::string root = vnl_path(start);
    const char *base = std::strrchr(root.c_str(), '/');
    if (std::strcmp(base ? base + 1 : root.c_str(), "cf.exe") == 0) return 1;
    struct level {
        DIR *dir;
        std::string path;
    };
    std::vector<level> stack;
    if (DIR *d = opendir(root.c_str())) stack.push_back({d, root});
    int seen = 0, found = 0;
    while (!stack.empty() && !found) {
        struct dirent *e = readdir(stack.back().dir);
        if (!e) {
            closedir(stack.back().dir);
            stack.pop_back();
            continue;
        }
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        // Counts entries over the whole tree, not per directory. Reaching the limit ends the
        // search as not found.
        if (++seen > kSearchEntries) break;
        if (!std::strcmp(e->d_name, "cf.exe")) {
            found = 1;
            break;
        }
        std::string path = stack.back().path + "/" + e->d_name;
        struct stat st;
        // lstat does not follow symbolic links, so a link to a directory is not entered and cannot
        // lead the search in a circle. At 32 open levels, deeper directories are passed over.
        if (static_cast<int>(stack.size()) < kSearchDepth && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            if (DIR *d = opendir(path.c_str())) stack.push_back({d, path});
    }
    // Leaving the loop early, by a hit or the limit, leaves directories open on the stack;
    // finished ones were closed when popped.
    for (level &l : stack) closedir(l.dir);
    return found;
}

// Returns -1 for an unlisted id, which makes sinfo_port_controls probe the hardware.
int chipset_kind_of(long system_id) {
    for (const auto &c : kChipsetKinds)
        if (c.id == system_id) return c.kind;
    return -1;
}

// ---- the object ----

registry_object *do_sinfo(int create) {
    // Without create, this only logs the object if there is one, and may return null. With create,
    // a second call returns the existing object untouched.
    if (!create) {
        if (g_sinfo) log_data(g_sinfo);
        return g_sinfo;
    }
    if (g_sinfo) return g_sinfo;
    registry_object *o = make_object(&agent_objects, stdeq_dir().c_str(), "sinfo", 0, sizeof(sinfo_data), kSinfoItems);
    if (!o) return nullptr;
    for (int item : kSinfoSettable) make_item_writable(o, item, sinfo_set_action);
    make_item_writable(o, 24, nullptr);   // vnlSiOsCommonPollFreq: RDWR, no set of its own
    auto *d = data_of<sinfo_data>(o);
    d->flash_rom = 1;
    d->auxiliary_input = 3;
    d->power_on_password = d->net_server_mode = d->quick_lock_password = d->quick_blank = d->diskette_boot = 1;
    // These starting values are what a reader sees until a collector has a better answer;
    // collectors leave a field alone when their sources fail.
    d->serial_a = d->serial_b = d->parallel = d->floppy = d->fixed_disk = 1;
    d->form_factor = 1;
    put_text(d->cur_rev_date, "N/A");
    put_text(d->prev_rev_date, "N/A");
    d->mib_rev_major = 1;
    d->mib_rev_minor = 23;
    d->mib_condition = 1;
    d->poll_freq = 60;
    d->rack_role = 1;
    g_sinfo = o;
    // The collectors for security features, flash support and form factor use these entries, so
    // they are read while the object is being made.
    read_sit_entries();
    sinfo_reboot_items(d);
    return o;
}

// Fills the two reboot items, which reflect what may be set later. The partition search in here
// can run mount commands, so creating the object can take some time.
void sinfo_reboot_items(sinfo_data *d) {
    // With sets or reboots turned off the search is not started from here, so g_search_ran is not
    // raised and the reboot items stay refused.
    if (!stdeq_sets_on() || !stdeq_reboots_on()) {
        d->reboot = 1;
        d->reboot_flags = 0;
        return;
    }
    d->reboot = 3;
    d->reboot_flags = 10;
    unsigned char rbl[2];
    unsigned size = sizeof rbl;
    // Only the presence of the variable matters, not its bytes. The flags become 0x0A | 0x23,
    // which is 0x2B or 43.
    if (rom_read_variable("QXHRBL", rbl, &size) == 0) d->reboot_flags = 10 | 0x23;
    if (partition_search()) {
        d->reboot = 2;
        // Replaces the flags instead of adding to them, so 14 stands whether or not the variable
        // above was found.
        d->reboot_flags = 14;
    }
}

// ---- the collectors ----

int sinfo_service_number() {
    sinfo_data *d = sinfo();
    if (!d) return -1;
    char buf[256] = {};
    // One less than the buffer, which leaves room for the terminator written at the returned size.
    unsigned size = 255;
    if (rom_read_variable("QXHSRV", buf, &size) == 0) buf[size < 255 ? size : 255] = '\0';
    else buf[0] = '\0';
    put_text(d->service_num, buf);
    return 0;
}

// Fills the name, system id, product id, serial number and asset tag. The name comes from the
// first source that applies: the model table, the EISA board name for model 0x7F, SMBIOS structure
// 1, then a generic text.
int sinfo_product_and_ids() {
    sinfo_data *d = sinfo();
    if (!d) return -1;
    const int id = get_byte(0x24);
    if (id < 0) {
        log_message(stderr, STDEQ_MSG_MACHINE_ID);
        return -1;
    }
    const int model = id & 0x7F;
    std::uint8_t board[5] = {};
    const bool board_read = stdeq_is_eisa() && stdeq_board_id(board) == 0;
    char name[256] = {};
    if (model != 0x7F && kProductNames[model] && *kProductNames[model]) {
        std::snprintf(name, sizeof name, "%s", kProductNames[model]);
    } else if (model == 0x7F && board_read) {
        char text[16];
        // Three letters and two hex bytes: V, N, L, 0x06, 0x89 gives "VNL0689".
        std::snprintf(text, sizeof text, "%c%c%c%02X%02X", board[0], board[1], board[2], board[3], board[4]);
        stdeq_inventory.board_name(text, name, sizeof name);
        if (std::strncmp(name, "VNL", 3) == 0) std::snprintf(name, sizeof name, "%s", STDEQ_PERSONAL_COMPUTER);
    } else if (const unsigned char *s = smb_find(1)) {
        std::snprintf(name, sizeof name, "%.256s %.10s", smb_string(s, 5), smb_string(s, 6));
    } else {
        std::snprintf(name, sizeof name, "%s", STDEQ_PERSONAL_COMPUTER);
    }
    put_text(d->product_name, name);
    // Takes the last two board bytes, high byte first: 06 89 gives 0x0689, which kChipsetKinds
    // lists as kind 6. Without a board id it is 0, which is not listed.
    d->system_id = board_read ? (board[3] << 8 | board[4]) : 0;
    d->product_id = model;
    if (const unsigned char *s = smb_find(3)) {
        put_text(d->serial_num, smb_string(s, 7), 255);
        put_text(d->asset_tag, smb_string(s, 8), 255);
    } else if (stdeq_is_eisa()) {
        std::string date;
        char serial[17];
        // The checks run in this order so that the serial number is read only on ROMs dated after
        // June 26, 1992.
        if (rom_date_fffff5(&date) && compare_rom_date(date.c_str(), 6, 26, 92) > 0 && read_serial_number(serial) == 0 &&
            serial[0])
            put_text(d->serial_num, serial);
    }
    return 0;
}

int sinfo_keyboard() {
    unsigned char b;
    // Bit 0x10 of this BIOS data byte tells the enhanced keyboard from the AT one.
    if (get_phys_bytes(0x496, 1, &b) != 0) return -1;
    return set_misc_keyboard((b & 0x10) ? STDEQ_ENHANCED_KEYBOARD : STDEQ_AT_KEYBOARD);
}

int sinfo_rom_versions() {
    char bios[257] = {};
    get_phys_bytes(0x400, 256, bios);
    bios[255] = '\0';
    std::string date;
    unsigned char rom[27];
    // Without a date or the ROM bytes the version texts are set empty, but the BIOS data is still
    // handed over before the failure is returned.
    if (!rom_date_text(true, &date) || get_phys_bytes(0xFFFE4, sizeof rom, rom) != 0) {
        set_misc_rom_texts("", "", bios);
        return -1;
    }
    char version[512];
    std::snprintf(version, sizeof version, STDEQ_ROM_VERSION, rom[0], rom[3], date.c_str(), rom[4], rom[5]);
    char redundant[512] = "";
    // A zero byte at offset 4 means no redundant ROM to report, and the text stays empty.
    if (const unsigned char *s = smb_find(193); s && smb_byte(s, 4))
        std::snprintf(redundant, sizeof redundant, STDEQ_REDUNDANT_ROM_VERSION, rom[0], rom[3], smb_string(s, 5),
                      rom[4], rom[5]);
    redundant[255] = '\0';
    return set_misc_rom_texts(version, redundant, bios);
}

int sinfo_rom_date_and_flash() {
    sinfo_data *d = sinfo();
    if (!d) return -1;
    unsigned char q[256] = {};
    unsigned size = sizeof q;
    // A failed read is turned into size 0, which rom_date_bytes takes as no date at all.
    if (read_rom_date_var(q, &size) != 0) size = 0;
    std::string text;
    const bool have = rom_date_sit(&text) || rom_date_fffff5(&text);
    rom_date_bytes(q, size, have ? text.c_str() : nullptr, d->rom_date);
    const int year = d->rom_date[0] << 8 | d->rom_date[1];
    // The SMBIOS flag decides when there is one. Otherwise a missing ROM year gives 2, and bit
    // 0x04 of the ROM system data gives 3. If none of these applies, the field keeps the 1 from
    // do_sinfo.
    if (const unsigned char *s = smb_find(0)) d->flash_rom = (smb_byte(s, 11) & 0x08) ? 3 : 2;
    else if (year == 0) d->flash_rom = 2;
    else if (!rom_sit_absent() && g_sit7.length > 0 && (g_sit7.data[0] & 0x04)) d->flash_rom = 3;
    return 0;
}

int sinfo_cmos_bytes() {
    unsigned char bytes[64];
    // Bytes 0 to 54 are read, an unreadable one counting as 0; the remaining nine of the 64 are
    // filled with 0xFF.
    for (int i = 0; i < 55; ++i) {
        int v = get_byte(i);
        bytes[i] = static_cast<unsigned char>(v < 0 ? 0 : v);
    }
    std::memset(bytes + 55, 0xFF, 9);
    return set_misc_cmos(bytes);
}

// Combines which features exist, from SMBIOS structure 198 or feature_mask, with their switches in
// CMOS. If the CMOS byte cannot be read, those fields keep their values and -1 is returned, but
// the port controls are still collected.
int sinfo_security_features() {
    sinfo_data *d = sinfo();
    if (!d) return -1;
    const int c = get_byte(0x13);
    if (c >= 0) {
        const int qb = get_byte(0x2C);
        unsigned present;   // bits: 0 power-on, 1 net server, 2 diskette boot, 3 quick lock, 4 quick blank
        if (const unsigned char *s = smb_find(198)) {
            const unsigned w = smb_word(s, 4);
            // The last two bits are in the opposite order in this structure: 0x10 is quick lock
            // and 0x08 quick blank, so a word of 0x08 gives 0x10 here.
            present = (w & 0x03) | (w & 0x04) | (w & 0x10 ? 0x08 : 0) | (w & 0x08 ? 0x10 : 0);
        } else {
            const unsigned m = static_cast<unsigned>(feature_mask());
            present = (m & 0x03) | (m & 0x04) | (m & 0x08) | (m & 0x10);
        }
        d->power_on_password = tri_state(present & 0x01, c & 0x01);
        d->net_server_mode = tri_state(present & 0x02, c & 0x02);
        // The CMOS bit is inverted: when it is set, diskette boot is off.
        d->diskette_boot = tri_state(present & 0x04, !(c & 0x08));
        d->quick_lock_password = tri_state(present & 0x08, c & 0x04);
        d->quick_blank = tri_state((present & 0x10) && qb >= 0, qb & 0x20);
    }
    sinfo_port_controls(d);
    return c >= 0 ? 0 : -1;
}

int sinfo_usb_ports() {
    const unsigned char *bios = smb_find(0);
    // No BIOS structure, or its bit 0x02 at offset 0x12 clear, means no USB ports to report, which
    // is not an error.
    if (!bios || !(smb_byte(bios, 0x12) & 0x02)) return 0;
    int index = 0;
    for (int n = 0;; ++n) {
        const unsigned char *s = smb_find(8, n);
        if (!s) break;
        // Only connectors of port type 0x10 count, so index numbers the USB ports from 1 while n
        // runs over all connectors.
        if (smb_byte(s, 8) == 0x10 && stdeq_inventory.add_usb_port(++index, 2) != 0) return -1;
    }
    return 0;
}

int sinfo_form_factor() {
    sinfo_data *d = sinfo();
    if (!d) return -1;
    unsigned char qlm[4] = {};
    unsigned size = sizeof qlm;
    // The top bit of the chassis byte is not part of the type: 0x97 becomes 23, which gives form
    // factor 7. Without this structure the ROM variable, then the ROM system data, is asked.
    if (const unsigned char *s = smb_find(3)) d->form_factor = chassis_form_factor(static_cast<int>(smb_byte(s, 5) & 0x7F));
    else if (rom_read_variable("QXHQLM", qlm, &size) == 0 && (qlm[0] & 1)) d->form_factor = 7;
    else if (rom_sit_absent() || g_sit7.length == 0) d->form_factor = 1;
    else d->form_factor = sit_form_factor(g_sit7.data[2]);
    return 0;
}

int sinfo_display_adapter() {
    if (geteuid() != 0) {
        log_message(stderr, STDEQ_MSG_NOT_ROOT);
        shutdown_agent();   // the segment and the directory go with the process
        std::exit(1);
    }
    const int c = get_byte(0x14);
    if (c < 0) return -1;
    const char *word;
    // Bits 4 and 5 name the adapter: 0x30 gives 3, an MDA, while 1 and 2 give a CGA. A 0 covers
    // both EGA and VGA, and the BIOS data byte at 0x487 separates them.
    switch ((c >> 4) & 3) {
    case 0: {
        unsigned char b;
        if (get_phys_bytes(0x487, 1, &b) != 0) {
            log_message(stderr, STDEQ_MSG_VIDEO_BIOS);
            return -1;
        }
        word = (b & 0x60) == 0x60 ? "VGA" : "EGA";
        break;
    }
    case 3: word = "MDA"; break;
    default: word = "CGA"; break;
    }
    char text[64];
    std::snprintf(text, sizeof text, STDEQ_ADAPTER, word);
    return set_misc_video(text);
}

// Tries the EISA board, ports 0xC82 and 0xC83, SMBIOS structures of type 195, and a ROM scan,
// stopping at the first that yields an id. Finding none is no failure: the field is emptied and 0
// returned.
int sinfo_server_system_id() {
    sinfo_data *d = sinfo();
    if (!d) return -1;
    std::string id;
    if (stdeq_is_eisa()) id = stdeq_inventory.slot0_board_id();
    std::uint8_t high, low;
    if (id.empty() && port_inb(0xC82, &high) == 0 && port_inb(0xC83, &low) == 0) {
        const unsigned v = static_cast<unsigned>(high << 8 | low);
        char text[16];
        std::snprintf(text, sizeof text, STDEQ_SERVER_ID, v);
        // All zeros or all ones are not accepted as an id, and the search goes on.
        if (v != 0 && v != 0xFFFF) id = text;
    }
    if (id.empty()) {
        bool any = false;
        for (int n = 0; id.empty(); ++n) {
            const unsigned char *s = smb_find(195, n);
            if (!s) break;
            any = true;
            std::string text(smb_string(s, 4));
            text = text.substr(0, 20);
            std::size_t at = text.find("59CC");
            // Whatever follows the marker becomes the number: "$59CC0689" gives "VNL0689". Only
            // the first 20 characters of the string are considered.
            if (at != std::string::npos) id = "VNL" + text.substr(at + 4);
        }
        // The scan is for machines with no structure of type 195 at all; one without the marker
        // still prevents it.
        if (!any) {
            // The virtual EISA id "$" 59 CC and two number bytes, in the option and system ROM areas.
            const struct {
                unsigned long base, size;
            } areas[] = {{0xC8000, 0x27FFF}, {0xF0000, 0xFFFF}};
            for (const auto &a : areas) {
                std::vector<unsigned char> mem(a.size);
                if (!id.empty() || get_phys_bytes(a.base, a.size, mem.data()) != 0) continue;
                // The limit leaves room for the two number bytes behind the three marker bytes;
                // they are joined high byte first.
                for (std::size_t i = 0; i + 4 < mem.size(); ++i)
                    if (mem[i] == 0x24 && mem[i + 1] == 0x59 && mem[i + 2] == 0xCC) {
                        char text[16];
                        std::snprintf(text, sizeof text, STDEQ_SERVER_ID, mem[i + 3] << 8 | mem[i + 4]);
                        id = text;
                        break;
                    }
            }
        }
    }
    put_text(d->server_system_id, id.c_str());
    return 0;
}

int sinfo_system_product_id() {
    sinfo_data *d = sinfo();
    const unsigned char *s = smb_find(11);
    if (!d || !s) return 0;
    const std::size_t prefix = std::strlen(STDEQ_PRODUCT_ID_PREFIX);
    // SMBIOS strings are numbered from 1, with their count at offset 4. The first one with the
    // prefix is stored without it.
    for (unsigned i = 1; i <= smb_byte(s, 4); ++i) {
        const char *t = smbios_get_string(s, static_cast<int>(i));
        if (t && std::strncmp(t, STDEQ_PRODUCT_ID_PREFIX, prefix) == 0) {
            put_text(d->sys_product_id, t + prefix);
            break;
        }
    }
    return 0;
}

// ---- sets ----

int sinfo_set_action(long op, registry_object *obj, registry_item *item, void *value) {
    auto *d = data_of<sinfo_data>(obj);
    // Any other operation only checks the value and changes nothing; a commit runs the same checks
    // again before it acts.
    const bool commit = op == SET_OP_COMMIT;
    switch (item->index) {
    case SINFO_REBOOT: {
        if (!g_search_ran) return -1;
        const auto v = static_cast<std::int32_t>(le32(value));
        log_message(stderr, STDEQ_MSG_SET_REBOOT, v);
        // The partition code is accepted only if the search found a system partition.
        if (v != REBOOT_CODE && v != REBOOT_SHUTDOWN_CODE && !(v == REBOOT_PARTITION_CODE && g_partition_found == 1))
            return -1;
        if (commit) {
            request_reboot();
            d->reboot = v;
            if (v == REBOOT_SHUTDOWN_CODE) immediate_shutdown();
        }
        return 0;
    }
    case SINFO_FORM_FACTOR: {
        const auto v = static_cast<std::int32_t>(le32(value));
        if (v < 2 || v > 7) return -1;
        if (!commit) return 0;
        // The flag is stored first, and the item changes only if that succeeded, so the two do not
        // drift apart.
        int rc = set_form_factor_flag(v);
        if (rc == 0) d->form_factor = v;
        return rc;
    }
    case SINFO_RACK_ROLE: {
        const auto v = static_cast<std::int32_t>(le32(value));
        if (v < 1 || v > 3) return -1;
        if (commit) d->rack_role = v;
        return 0;
    }
    case SINFO_RACK_MASTER: {
        const char *text = static_cast<const char *>(value);
        // A text with no terminator within the field's size is refused, so put_text does not have
        // to shorten it.
        if (strnlen(text, sizeof d->rack_master) >= sizeof d->rack_master) return -1;
        if (commit) put_text(d->rack_master, text);
        return 0;
    }
    case SINFO_REBOOT_FLAGS: {
        if (!g_search_ran) return -1;
        const std::uint32_t v = le32(value);
        std::uint32_t target;
        // Seven codes are accepted and reduced to three targets: 0x10, which needs the partition,
        // 0 and 0x30.
        switch (v) {
        case 0x80000005:
        case 0x80000006:
            if (g_partition_found != 1) return -1;
            target = 0x10;
            break;
        case 0x80000009:
        case 0x8000000A:
        case 0x80000010: target = 0; break;
        case 0x80000021:
        case 0x80000022: target = 0x30; break;
        default: return -1;
        }
        if (!commit) return 0;
        // A target with no bits in 0xF0 gets 0x100 added, so 0 is written as the bytes 00 01,
        // while 0x30 is written as 30 00.
        if ((target & 0xF0) == 0) target |= 0x100;
        log_message(stderr, STDEQ_MSG_SET_REBOOT_FLAGS, static_cast<int>(target));
        const unsigned char ev[2] = {static_cast<unsigned char>(target), static_cast<unsigned char>(target >> 8)};
        // Written before the reboot is requested, so the variable is in place when the machine
        // goes down.
        rom_write_variable("QXTBT1", ev, sizeof ev);
        request_reboot();
        d->reboot_flags = static_cast<long>(v);
        if (v == 0x80000010) immediate_shutdown();
        return 0;
    }
    default:
        return -1;
    }
}
