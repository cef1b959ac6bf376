// vokstdeqd, the standard equipment agent of the server package: the
// server's standard equipment and system information as registry objects
// under <registry root>/stdeq, collected once at start; its poll carries
// out a requested reboot and takes the health agent's corrected-error flags
// from the shared segment. What the groups share: the agent's state and
// its own objects, the object records, the device access, the object and
// SMBIOS helpers, the board names file, and the table through which one
// group reaches another.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agents/server/stdeq/messages.h"
#include "framework/agent.h"
#include "framework/registry.h"
#include "framework/romvar.h"
#include "platform/devio/devio.h"
#include "platform/devio/fwcall.h"
#include "platform/devio/sysi86.h"
#include "vnl/byte_fields.h"

// ---- registry object data ----

#pragma pack(push, 1)
struct misc_data {                       // misc
    long rev_major;                      // 0 vnlSeMibRevMajor
    long rev_minor;                      // 1 vnlSeMibRevMinor
    long condition;                      // 2 vnlSeMibCondition
    long poll_freq;                      // 3 vnlSeOsCommonPollFreq
    char sys_rom_ver[256];               // 4 vnlSeSysRomVer
    unsigned long base_mem;              // 5 vnlSeBaseMem (KB)
    unsigned long total_mem;             // 6 vnlSeTotalMem (KB)
    char video_desc[256];                // 7 vnlSeVideoDesc
    char keyboard_desc[256];             // 8 vnlSeKeyboardDesc
    unsigned char isa_cmos_raw[64];      // 9 vnlSeIsaCmosRaw
    char redundant_rom_ver[256];         // 10 vnlSeRedundantSysRomVer
    char bios_rom_data[256];             // 11 vnlSeBiosRomDataRaw
    char smbios_ver[256];                // 12 vnlSeSmbiosVer
};
static_assert(sizeof(misc_data) == 1624);
static_assert(offsetof(misc_data, base_mem) == 272 && offsetof(misc_data, isa_cmos_raw) == 792);
static_assert(offsetof(misc_data, smbios_ver) == 1368);

struct module_data {                     // common.1 (vnlSe...) and sinfo1.1 (vnlSi...)
    long index;                          // 0 OsCommonModuleIndex
    char name[256];                      // 1 OsCommonModuleName
    char version[6];                     // 2 OsCommonModuleVersion
    unsigned char date[7];               // 3 OsCommonModuleDate
    char purpose[256];                   // 4 OsCommonModulePurpose
};
static_assert(sizeof(module_data) == 529 && offsetof(module_data, purpose) == 273);

struct sinfo_data {                      // sinfo
    long reboot;                         // 0 vnlSiReboot
    long system_id;                      // 1 vnlSiSystemId
    char serial_num[256];                // 2 vnlSiSysSerialNum
    char asset_tag[256];                 // 29 vnlSiAssetTag
    long product_id;                     // 3 vnlSiProductId
    char product_name[256];              // 4 vnlSiProductName
    unsigned char rom_date[7];           // 5 vnlSiQuickTestRomDate
    long flash_rom;                      // 6 vnlSiFlashRomSupport
    long auxiliary_input;                // 7 vnlSiAuxiliaryInput
    long power_on_password;              // 8 vnlSiPowerOnPassword
    long net_server_mode;                // 9 vnlSiNetServerMode
    long quick_lock_password;            // 10 vnlSiQuickLockPassword
    long quick_blank;                    // 11 vnlSiQuickBlank
    long diskette_boot;                  // 12 vnlSiDisketteBootControl
    long serial_a;                       // 13 vnlSiSerialPortAControl
    long serial_b;                       // 14 vnlSiSerialPortBControl
    long parallel;                       // 15 vnlSiParallelPortControl
    long floppy;                         // 16 vnlSiFloppyDiskControl
    long fixed_disk;                     // 17 vnlSiFixedDiskControl
    long form_factor;                    // 18 vnlSiFormFactor
    char cur_rev_date[9];                // 19 vnlSiCurRevDate
    char prev_rev_date[9];               // 20 vnlSiPrevRevDate
    long mib_rev_major;                  // 21 vnlSiMibRevMajor
    long mib_rev_minor;                  // 22 vnlSiMibRevMinor
    long mib_condition;                  // 23 vnlSiMibCondition
    long poll_freq;                      // 24 vnlSiOsCommonPollFreq
    long rack_role;                      // 25 vnlSiRackServerShutdownRole
    char rack_master[256];               // 26 vnlSiRackServerMasterName
    long reboot_flags;                   // 27 vnlSiRebootFlags
    char service_num[256];               // 28 vnlSiSysServiceNum
    char server_system_id[9];            // 30 vnlSiServerSystemId
    char sys_product_id[256];            // 31 vnlSiSysProductId
};
static_assert(sizeof(sinfo_data) == 1658);
static_assert(offsetof(sinfo_data, asset_tag) == 264 && offsetof(sinfo_data, rom_date) == 780);
static_assert(offsetof(sinfo_data, form_factor) == 835 && offsetof(sinfo_data, mib_rev_major) == 857);
static_assert(offsetof(sinfo_data, reboot_flags) == 1133 && offsetof(sinfo_data, server_system_id) == 1393);

struct port_data {                       // serial.<n>, parallel.<n>
    long index;
    unsigned long address;
    char desc[256];
};
static_assert(sizeof(port_data) == 264);

struct floppy_data {                     // floppyDisk.<n>
    long index;
    long type;
};

struct fixed_disk_data {                 // fixedDisk.<n>
    long index, type, cylinders, heads, sectors, capacity;
};
static_assert(sizeof(fixed_disk_data) == 24);

struct usb_data {                        // usb.<n>
    long index;
    long type;
};
#pragma pack(pop)

constexpr long COMMON_DATA_SIZE = 532;   // common.1's data: the module record and 3 bytes
constexpr long SINFO1_DATA_SIZE = 529;

// Item indices the set callbacks name.
constexpr int MISC_POLL_FREQ = 3;
constexpr int SINFO_REBOOT = 0;
constexpr int SINFO_FORM_FACTOR = 18;
constexpr int SINFO_RACK_ROLE = 25;
constexpr int SINFO_RACK_MASTER = 26;
constexpr int SINFO_REBOOT_FLAGS = 27;

// The request codes of vnlSiReboot (besides the values 1 to 3 it reports).
constexpr long REBOOT_CODE = 4;             // reboot the system
constexpr long REBOOT_PARTITION_CODE = 5;   // reboot into the system partition
constexpr long REBOOT_SHUTDOWN_CODE = 6;    // shut the system down at once

// processor, coprocessor and cache records (cpu.cpp)
#pragma pack(push, 1)
struct cpu_data {                 // cpu.<unit>
    unsigned long unit;           // 0 vnlSeCpuUnitIndex
    unsigned long slot;           // 1 vnlSeCpuSlot
    char name[256];               // 2 vnlSeCpuName
    unsigned long speed;          // 3 vnlSeCpuSpeed
    unsigned long step;           // 4 vnlSeCpuStep
    unsigned long status;         // 5 vnlSeCpuStatus
    unsigned long ext_speed;      // 6 vnlSeCpuExtSpeed
    unsigned long designer;       // 7 vnlSeCpuDesigner
    unsigned long socket;         // 8 vnlSeCpuSocketNumber
    unsigned long thresh;         // 9 vnlSeCpuThreshPassed
    unsigned char rom_bit;        // the bit of the ROM's failed and disabled maps
    unsigned long cores;          // 10 vnlSeCpuCore
    unsigned long core_index;     // 11 vnlSeCPUCoreIndex
    unsigned long thread_index;   // 12 vnlSeCPUCoreThreadIndex
    unsigned long threads;        // 13 vnlSeCPUCoreMaxThreads
};
static_assert(sizeof(cpu_data) == 309);
static_assert(offsetof(cpu_data, status) == 272 && offsetof(cpu_data, thresh) == 288);
static_assert(offsetof(cpu_data, cores) == 293 && offsetof(cpu_data, threads) == 305);

struct fpu_data {                 // fpu.<unit>.<chip>
    unsigned long unit, chip, slot;
    char name[256];
    unsigned long speed, type;
};
static_assert(sizeof(fpu_data) == 276 && offsetof(fpu_data, speed) == 268);

struct cache_data {               // cache.<unit>.<level>
    unsigned long unit, level, size, speed, status, policy;
};
static_assert(sizeof(cache_data) == 24);
#pragma pack(pop)

// The decoded fields of a PCI configuration header (pci.cpp).
struct pci_bar {
    unsigned long base;
    int type;   // 2 I/O, 3 memory, 4 expansion ROM
};
struct pci_decoded {
    int state = 2;
    std::string description;
    std::vector<pci_bar> bars;
    unsigned irq = 255;
};

// ---- the agent's state and its own objects misc, common.1 and sinfo1.1 ----

extern const char *stdeq_program;   // base name of argv[0]
// What the start decided, set by the frame: the switches and the EISA decision.
struct stdeq_settings {
    int sets = 0;              // -s: 0 accepted, -1 not
    int reboots = 0;           // -r: 0 allowed, -1 not
    int non_eisa = -1;         // 0 on an EISA system
    int board_result = -1;     // 0 when board_id was read
    std::uint8_t board_id[5] = {};
};
extern stdeq_settings stdeq_start;
int stdeq_poll_period();            // the current poll period in seconds (30 until set)
bool stdeq_is_eisa();               // the EISA decision of the start
bool stdeq_sets_on();               // -s: sets accepted
bool stdeq_reboots_on();            // -r: reboots allowed
// The system board id read at start: 0 with the 5 bytes, or -1.
int stdeq_board_id(std::uint8_t id[5]);
std::string stdeq_dir();                    // <registry root>/stdeq
std::string stdeq_path(const char *name);   // <registry root>/stdeq/<name>

int set_mib_condition(int condition);
int do_stdeq_misc();
// common.1, written once; sinfo1.1, made with create 1 and written with 0.
int write_common();
registry_object *do_sinfo1(int create);
// After the agent's objects are gone: misc and sinfo1.1 are made afresh.
void stdeq_forget_objects();
int set_poll_frequency(long op, registry_object *obj, registry_item *item, void *value);
// misc setters: each writes misc; -1 when misc does not exist or the text is too long
int set_misc_rom_texts(const char *rom, const char *redundant, const char *bios_data);
int set_misc_video(const char *text);
int set_misc_keyboard(const char *text);
int set_misc_cmos(const unsigned char bytes[64]);
int set_misc_smbios_version(const char *text);
// The reboot the poll carries out: requested by the reboot sets, never cleared.
void request_reboot();
bool reboot_requested();

// ---- calculations the groups share ----

// The first 64-bit decimal number of memsize's output, in KB (bytes >> 10); 0 without one.
unsigned long memsize_kilobytes(const char *text);
// Capacity in MB of a fixed disk's geometry.
long disk_capacity_mb(long cylinders, long heads, long sectors);

// ---- device access (hw.cpp) ----

// CMOS request of /dev/ramwin: byte 0 the index in, byte 1 the value out.
constexpr int RAMWIN_CMOS_READ = 0x4301;

// The CMOS byte at the index (the device opened for every byte), or -1.
int get_byte(int index);
// 0 when the 6 bytes at 0xFFFEA are "VARNEL", else -1.
int maker_rom_check();
// 0 on an EISA system, else -1; worked out once.
int eisa_machine_check();

// EISA slot and function information (ROM calls 0xD880, 0xD881): refused
// (-1) on a non-EISA system; -1 when /dev/nvfw cannot be opened (after the
// open message with the device's name, if one is given), -2 when the
// request fails, else 0 with the returned registers in the block.
int rom_eisa_slot_call(int slot, all_reg_t *block, const char *open_message = nullptr);
int rom_eisa_function_call(int slot, int function, void *buffer, all_reg_t *block,
                           const char *open_message = nullptr);
// ROM call 0xD8A0: the serial number into text (at least 17 bytes): 0 or -1.
int read_serial_number(char *text);
// ROM call 0xE800, non-EISA systems only: the id in BX, the second value in CX.
int read_isa_system_id(unsigned *id, unsigned *second);

// ROM variables.
int read_cpu_failed_map(void *buffer, unsigned *size);   // QXHCPF
int read_rom_date_var(void *buffer, unsigned *size);      // QXHCSM
// QXHQLM's bit 0 set for the rack-mount form factor (7), cleared for any other: the write's result.
int set_form_factor_flag(long value);

// ---- object and SMBIOS helpers (inventory_util.cpp) ----

// <registry root>/stdeq/<name> with its items (all RD, ENABLED), instance
// parsed; null when it exists already or cannot be made.
registry_object *make_inventory_object(const char *name, long data_size, const object_item *items, int count);
template <std::size_t N>
registry_object *make_inventory_object(const char *name, long data_size, const object_item (&items)[N]) {
    return make_inventory_object(name, data_size, items, static_cast<int>(N));
}
// The agent's object of that file name under stdeq, or null.
registry_object *find_inventory_object(const char *name);

// SMBIOS fields: 0 beyond the formatted part.
unsigned smb_byte_at(const unsigned char *s, int offset);
unsigned smb_word_at(const unsigned char *s, int offset);
std::uint32_t smb_dword_at(const unsigned char *s, int offset);
const char *smb_string_at(const unsigned char *s, int offset);   // "" when none
const unsigned char *smb_nth(int type, int n);
int smb_handle(const unsigned char *s);

// Words split at blanks and tabs; the first number in the word after the
// keyword (compared without regard to case); -1 when none.
int keyword_number(const char *text, const char *keyword);

// Entries of the ROM system information table read once; length -1 when not read.
struct sit_cached {
    unsigned char data[256];
    int length;
};
const sit_cached &sit_entry6();   // up to 21 bytes
const sit_cached &sit_entry8();   // up to 144 bytes

// The three-letter, four-digit text of an EISA compressed id.
std::string eisa_id_text(const std::uint8_t id[4]);

// ---- board names file (boardnames.cpp) ----
// The rest of the first line of the file whose words begin with the keys
// (an empty key list entry ends it); false when none matches.
bool board_names_match(const char *path, const std::vector<std::string> &keys, std::string *rest, bool upper);
void board_name_lookup(const char *section, const char *id, char *name, std::size_t size, int *found);
void machine_name_lookup(const char *system_id, const char *cpu_board_id, char *name, std::size_t size);
int pci_class_name(char *buffer, std::size_t size, int cls, int subclass, int interface);
int pci_special_name(const char *key, char *buffer, std::size_t size);

// ---- the groups one group reaches, in the frame's table ----

struct inventory_collectors {
    // The system board id (three letters and two number bytes): 0, or -1 not read.
    int (*read_system_board_id)(std::uint8_t id[5]);
    int (*readPciInfo)();
    int (*smbios_cpu_tables)();      // 0 when there is no SMBIOS processor structure
    int (*do_cpu)();
    int (*eisa_report)();
    int (*do_cpumicropatch)();       // -1 fails the collection
    int (*do_memory_modules)();
    int (*do_cpu_caches)();
    int (*cpu_threshold_check)();
    // EISA slot and function information through the slot map: 0, or the
    // ReadSlotInfo codes -1, -2, -3; ReadFunctionInfo 0 or 255.
    int (*ReadSlotInfo)(int *slot, std::uint8_t info[12], int *kind);
    int (*ReadFunctionInfo)(int slot, int function, std::uint8_t block[320]);
    // The board name of a board id text, from the board names file.
    void (*board_name)(const char *id, char *name, std::size_t size);
    // The id text of EISA slot 0 remembered by the EISA collection ("" when none).
    const char *(*slot0_board_id)();
    // sinfo: made with create 1 (once), written with 0; the object or null.
    registry_object *(*do_sinfo)(int create);
    // A USB port object usb.<index>: 0, or -1.
    int (*add_usb_port)(int index, int type);
    // With create 1 a processor from a "CPU" type string; with 0 cpu.0's row
    // registered and the object written. The data, or null.
    cpu_data *(*eisa_cpu_object)(int create, const char *type, int slot, int unit);
    int (*eisa_npx_object)(const char *type, int slot);
    int (*rom_cpu_records)(const std::uint8_t *records, int length);
    int (*do_board_revisions)(const std::uint8_t *current, int current_len, const std::uint8_t *previous,
                              int previous_len);
    // Occupancy by physical slot (0-16).
    bool (*pci_slot_occupied)(int physical);
    // The EISA system board's PCI MAP function's free-form data (length byte first); empty when none.
    std::vector<std::uint8_t> (*eisa_pci_map_data)();
    // The logical slot of a physical slot, 0 when none (above 16 unchanged).
    int (*eisa_logical_slot)(int physical);
};

extern const inventory_collectors stdeq_inventory;

// The board names file the lookups read.
void set_board_names_file(const char *path);
const char *board_names_file();
