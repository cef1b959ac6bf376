// The ROM's critical and correctable error logs, the system board family
// their memory locations are decoded by, and the advanced memory
// protection objects.
#pragma once
#include <cstdint>
#include <string>

#include "agents/server/health/health.h"

// ---- the board family (found once, when the health object is created) ----
struct board_family_state {
    bool group[6] = {};        // A to F
    int sit_type = 0;          // byte 3 of SIT entry 12, AND 0x7F
    int threshold = 5;         // correctable errors that ask for a replacement
    std::uint8_t memory_mask = 0;   // group B's memory configuration
};
extern board_family_state board_family;
void board_family_reset();
// The group (0 A .. 5 F) of a board id (bytes 3 and 4 of the system board id), or -1.
int board_family_from_id(unsigned id);
int detect_board_family();

// ---- decoding ----
struct memory_location {
    int kind = 0;   // 0 system, 1 expansion, 2 processor, 3 memory board; 255 the system board summary
    int slot = 0, module = 0;
};
int ddr_position(unsigned ddr);   // -1: no decoding
bool decode_location(unsigned syndrome, int d, memory_location *out);   // false: the decoding failed
int syndrome_decoder1(unsigned syndrome);                 // module, -1 when it fails
int syndrome_decoder2(unsigned byte, int position);       // module, -1 when it fails
const char *board_kind_name(int kind);
std::string crit_error_text(int type, std::uint32_t info);

// ---- the logs ----
int do_crit_log();
int do_corr_log();
// The logs as before their first poll (their objects are the caller's to delete).
void errlog_reset();
int crit_log_set_action(long op, registry_object *obj, registry_item *item, void *value);
int corr_log_set_action(long op, registry_object *obj, registry_item *item, void *value);
// The correctable log entry's description (count, time and location by the family).
std::string corr_description(std::uint32_t event, unsigned syndrome, unsigned ddr, bool *replace);

// ---- advanced memory protection ----
int do_res_mem();
int do_cartridge();
// A resilient-memory request on the memory descriptor (hotmem0 or hwtbl): the ioctl's result.
int resmem_request(int type, void *buffer, unsigned size, int index1, int index2);
extern bool health_module_table;   // set once modules report: the log sends no 6056 of its own

// ---- the integrated management log ----
int do_event_log();
int event_log_set_action(long op, registry_object *obj, registry_item *item, void *value);
int append_entry();          // the "cleared" entry; 1, or 0 without memory
void analyse_event_log();    // processor flags and traps from the entry list

// ---- POST messages and the IRC object (read once, at start) ----
int do_postmsg();
int do_irc();
int postmsg_set_action(long op, registry_object *obj, registry_item *item, void *value);
const char *post_code_text(int code);          // "" for a code without text
int read_post_messages(std::uint8_t *buffer);  // QXHPMS into 9 bytes: 0 or -1
void post_error_trap();
