// The inventory collectors the frame and the system information collectors
// reach: processors, coprocessors, caches and the corrected-error
// threshold; the EISA configuration and the board names file; the PCI
// configuration; memory modules and board revisions (collectors.h).
#pragma once
#include <cstddef>
#include <cstdint>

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
};

extern const inventory_collectors stdeq_inventory;

// The board names file the lookups read.
void set_board_names_file(const char *path);
const char *board_names_file();
