// The table of the inventory collectors not built yet.
#include "agents/server/stdeq/inventory.h"

#include <string>

namespace {

std::string g_board_names;

int not_read(std::uint8_t *) { return -1; }
int nothing_found() { return 0; }
int no_slot(int *, std::uint8_t *, int *) { return -1; }
int no_function(int, int, std::uint8_t *) { return 255; }
void no_name(const char *, char *name, std::size_t size) {
    if (size) name[0] = '\0';
}
const char *no_id() { return ""; }

}  // namespace

const inventory_collectors stdeq_inventory = {
    not_read,        // read_system_board_id
    nothing_found,   // readPciInfo
    nothing_found,   // smbios_cpu_tables
    nothing_found,   // do_cpu
    nothing_found,   // eisa_report
    nothing_found,   // do_cpumicropatch
    nothing_found,   // do_memory_modules
    nothing_found,   // do_cpu_caches
    nothing_found,   // cpu_threshold_check
    no_slot,         // ReadSlotInfo
    no_function,     // ReadFunctionInfo
    no_name,         // board_name
    no_id,           // slot0_board_id
};

void set_board_names_file(const char *path) { g_board_names = path ? path : ""; }
const char *board_names_file() { return g_board_names.c_str(); }
