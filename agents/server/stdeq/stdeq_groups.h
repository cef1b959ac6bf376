// vokstdeqd's groups as the frame calls them (and the tests): system
// information, ports and disks, and the inventory collectors of processors,
// coprocessors and caches (cpu.cpp), the EISA configuration (eisa.cpp), the
// PCI configuration (pci.cpp), memory modules and board revisions
// (memory.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agents/server/stdeq/stdeq_objects.h"

// ---- system information (sinfo.cpp) ----

registry_object *do_sinfo(int create);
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
// The fields of a "mount -p" line with their \ooo escapes resolved.
std::vector<std::string> mount_fields(const char *line);
// 1 when a file or directory named cf.exe lies at or under the path (a
// bounded walk that follows no symbolic links), else 0.
int tree_holds_cf_exe(const std::string &path);
// The chipset kind of a system id from the table, -1 when the table has none.
int chipset_kind_of(long system_id);

// ---- processors (cpu.cpp) ----
int smbios_cpu_tables();
int do_cpu();
int rom_cpu_records(const std::uint8_t *records, int length);
// With create 1 a processor from a "CPU" type string; with 0 cpu.0's row
// registered and the object written. The data, or null.
cpu_data *eisa_cpu_object(int create, const char *type, int slot, int unit);
int eisa_npx_object(const char *type, int slot);
int do_cpumicropatch();
int do_cpu_caches();
int cpu_threshold_check();
// The ROM processor table probe (cached): 1 with the count, 0 failed.
int rom_cpu_table_probe(int *count);

// Decoders.
const char *smbios_family_name(int family);
bool family_has_fpu(int family);
const char *rom_cpu_type_name(int type);
int designer_of(const char *manufacturer);
// An SMBIOS installed-size word in KB.
unsigned long smbios_cache_kb(unsigned word);
// The write policy of a configuration word: 3 write-through, 2 write-back, 1 other.
int smbios_cache_policy(unsigned config);

// ---- EISA (eisa.cpp) ----
int read_system_board_id(std::uint8_t id[5]);
int ReadSlotInfo(int *slot, std::uint8_t info[12], int *kind);
int ReadFunctionInfo(int slot, int function, std::uint8_t block[320]);
int eisa_report();
const char *eisa_slot0_board_id();
// The physical slot of a logical slot of the map, -1 when none; the logical
// slot of a physical slot, 0 when none (above 16 unchanged).
int eisa_logical_slot(int physical);
// The EISA system board's PCI MAP function's free-form data (length byte first); empty when none.
std::vector<std::uint8_t> eisa_pci_map_data();
// The configuration revision text of BX (the previous text when out of range).
std::string eisa_cfg_revision(unsigned bx, const std::string &previous);
// 1 when the type string holds `a` followed (after an optional ",", "=" or ";") by `b` up to "," or ";".
bool type_names(const char *type, const char *a, const char *b);

// ---- PCI (pci.cpp) ----
int readPciInfo();
// The configuration header through the PCI BIOS (0xFF first): 0, or -1 absent or failed.
int getRawPciCfg(int bus, int device, int function, std::uint8_t out[64]);
// The routing table (16-byte entries); a null table asks the count only.
int getIRQRoutingTbl(std::uint8_t *table, int *count);
void set_signals();
// Occupancy by physical slot (0-16) and the PCI-present flag.
bool pci_slot_occupied(int physical);
bool pci_present();
// The decoded fields of a 64-byte header.
pci_decoded decode_pci_header(const std::uint8_t header[64]);
std::string pci_class_description(int cls, int subclass);

// ---- memory modules and board revisions (memory.cpp) ----
int do_memory_modules();
int store_memory_module(int board, int module, long size_kb, long speed, long type, long technology);
int do_board_revisions(const std::uint8_t *current, int current_len, const std::uint8_t *previous, int previous_len);
int smbios_module_type(int form_factor);
int smbios_module_technology(unsigned detail);
long smbios_module_kb(unsigned size_word);
std::string board_revision_text(std::uint8_t byte5);
// The "mm/dd/yy" of the date packed in bytes 1 to 3 of revision data.
std::string board_revision_date(const std::uint8_t *data);
