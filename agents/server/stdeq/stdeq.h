// vokstdeqd, the standard equipment agent of the server package: the
// server's standard equipment and system information as registry objects
// under <registry root>/stdeq, collected once at start; its poll carries
// out a requested reboot and takes the health agent's corrected-error flags
// from the shared segment.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/agent.h"
#include "framework/registry.h"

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

// ---- the frame (stdeq.cpp) ----

extern const char *stdeq_program;   // base name of argv[0]
int stdeq_poll_period();            // the current poll period in seconds (30 until set)
bool stdeq_is_eisa();               // the EISA decision of the start
bool stdeq_sets_on();               // -s: sets accepted
bool stdeq_reboots_on();            // -r: reboots allowed
// The system board id read at start: 0 with the 5 bytes, or -1.
int stdeq_board_id(std::uint8_t id[5]);
std::string stdeq_path(const char *name);   // <registry root>/stdeq/<name>
registry_object *stdeq_create(const char *name, int parse_instance, long data_size, long items);

int set_mib_condition(int condition);
int do_stdeq_misc();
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

// ---- system information (sinfo.cpp) ----

registry_object *do_sinfo(int create);
registry_object *do_sinfo1(int create);
int sinfo_service_number();
int sinfo_product_and_ids();
int sinfo_keyboard();
int sinfo_rom_versions();
int sinfo_rom_date_and_flash();
int sinfo_cmos_bytes();
int sinfo_security_features();
int sinfo_usb_ports();
int sinfo_form_factor();
int sinfo_display_adapter();
int sinfo_server_system_id();
int sinfo_system_product_id();
int sinfo_set_action(long op, registry_object *obj, registry_item *item, void *value);
// The reboot items at creation and the system partition search.
void sinfo_reboot_items(sinfo_data *d);
// Items 13 to 17 from the chipset of the system id (vnlSiSystemId) or its probe.
void sinfo_port_controls(sinfo_data *d);

// ---- ports and disks (ports.cpp) ----

int do_ports();
int do_diskettes();
int do_fixed_disks();
int add_serial_port(int com, unsigned address);
int add_parallel_port(int lpt, unsigned address);
int add_usb_port(int index, int type);

// ---- calculations, free of devices ----

// The first 64-bit decimal number of memsize's output, in KB (bytes >> 10); 0 without one.
unsigned long memsize_kilobytes(const char *text);
// The 7 bytes of vnlSiQuickTestRomDate from QXHCSM (n bytes; n 0: unreadable or
// empty) or, when its byte 1 is 0, from the ROM date text (may be null).
void rom_date_bytes(const unsigned char *qxhcsm, std::size_t n, const char *date_text, unsigned char out[7]);
// Dates "mm/dd/yy" or "mm/dd/yyyy": < 0, 0 or > 0 against month, day and a
// two-digit year (a four-digit year is compared with the year plus 1900).
int compare_rom_date(const char *date_text, int month, int day, int year);
// SMBIOS chassis type to form factor; entry 7's byte 2 to form factor.
int chassis_form_factor(int chassis_type);
int sit_form_factor(int byte2);
// The tri-state value of a feature: present ? (on ? 3 : 2) : 1.
long tri_state(bool present, bool on);
// Capacity in MB of a fixed disk's geometry.
long disk_capacity_mb(long cylinders, long heads, long sectors);
// The fields of a "mount -p" line with their \ooo escapes resolved.
std::vector<std::string> mount_fields(const char *line);
// 1 when a file or directory named cf.exe lies at or under the path (a
// bounded walk that follows no symbolic links), else 0.
int tree_holds_cf_exe(const std::string &path);
// The chipset kind of a system id from the table, -1 when the table has none.
int chipset_kind_of(long system_id);
