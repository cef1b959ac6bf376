// The table of the inventory collectors.
#include "agents/server/stdeq/inventory.h"

#include "agents/server/stdeq/collectors.h"

#include <string>

namespace {

// Holds the path of the board names file and the table through which callers reach the collectors.
std::string g_board_names;

void board_name(const char *id, char *name, std::size_t size) {
    board_name_lookup("BOARD", id, name, size, nullptr);
}

}  // namespace

// Filled by position, so the order must match the struct's members.
const inventory_collectors stdeq_inventory = {
    read_system_board_id, readPciInfo, smbios_cpu_tables, do_cpu,       eisa_report,
    do_cpumicropatch,     do_memory_modules, do_cpu_caches, cpu_threshold_check, ReadSlotInfo,
    ReadFunctionInfo,     board_name,        eisa_slot0_board_id,
};

// A null path is stored as the empty string.
void set_board_names_file(const char *path) { g_board_names = path ? path : ""; }
const char *board_names_file() { return g_board_names.c_str(); }
