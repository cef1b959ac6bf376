// The inventory collectors: processors, coprocessors, caches and the
// corrected-error threshold (cpu.cpp); the EISA configuration and the board
// names file (eisa.cpp, boardnames.cpp); the PCI configuration (pci.cpp);
// memory modules and board revisions (memory.cpp). The frame reaches them
// through stdeq_inventory; the decoders free of devices are here for tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vnl/registry.h"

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

// ---- board names file (boardnames.cpp) ----
// The rest of the first line of the file whose words begin with the keys
// (an empty key list entry ends it); false when none matches.
bool board_names_match(const char *path, const std::vector<std::string> &keys, std::string *rest, bool upper);
void board_name_lookup(const char *section, const char *id, char *name, std::size_t size, int *found);
void machine_name_lookup(const char *system_id, const char *cpu_board_id, char *name, std::size_t size);
int pci_class_name(char *buffer, std::size_t size, int cls, int subclass, int interface);
int pci_special_name(const char *key, char *buffer, std::size_t size);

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
struct pci_bar {
    unsigned long base;
    int type;   // 2 I/O, 3 memory, 4 expansion ROM
};
// The decoded fields of a 64-byte header.
struct pci_decoded {
    int state = 2;
    std::string description;
    std::vector<pci_bar> bars;
    unsigned irq = 255;
};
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
