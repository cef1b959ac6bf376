// vokhealthd, the health agent of the server package: the server's cooling,
// power and error state as registry objects under <registry root>/health,
// polled on the framework's alarm, with the traps of their changes.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "framework/agent.h"
#include "framework/registry.h"
#include "iml/eventstr/eventstr.h"
#include "platform/devio/devio.h"

extern const char *health_program;

// ---- registry object data ----
#pragma pack(push, 1)
struct health_module_data {              // OsCommonModule.<n>
    std::int32_t index;
    char name[256];
    char version[6];
    unsigned char date[7];
    char purpose[256];
};
#pragma pack(pop)
static_assert(sizeof(health_module_data) == 529);

struct ps_data {                         // ps.<c>.<n>
    std::int32_t chassis, bay, present, condition, status, main_voltage, capacity_used, capacity_maximum,
        redundant;
    char model[33];
    char serial[33];
    unsigned char auto_rev[4];
    std::int32_t hot_plug;
    char firmware_rev[25];
};
static_assert(sizeof(ps_data) == 140);

// ---- shared by the frame and the groups (health_objects.cpp) ----
std::string health_dir();                        // <registry root>/health
std::string health_path(const char *name);
registry_object *health_find(const char *name);   // by sub-path health/<name>
int set_group_condition(int condition, int slot);
// The condition reporting rule: 1, 3, 4 every poll; 2 once after start or a non-ok spell.
void report_condition(int condition, int slot, int *last_reported);

enum { SLOT_CRIT_LOG, SLOT_CORR_LOG, SLOT_ASR, SLOT_THERMAL, SLOT_FTPS, SLOT_POSTMSG, SLOT_IML, SLOT_COUNT };

// Descriptors (-1 when not open) and the driver variables.
struct health_state {
    int rom = -1, sysst = -1, memfault = -1, wdrec = -1, imlx = -1, hwtbl = -1, hotmem = -1, memdev = -1;
    unsigned required_fans = 0, present_fans = 0, cpu_fans = 0;
    std::uint32_t status_word = 0;
    std::uint32_t health_driver = 0;
    int util_supported = 0;
    std::uint32_t event_log_present = 0;
    int temperature_absent = -1, redundantfan_absent = -1, ps_absent = -1;
    std::int32_t non_eisa = -1, board_id_result = -1;
    std::uint8_t board_id[5] = {};
    std::int32_t slots[SLOT_COUNT] = {};
};
extern health_state health;

bool health_status_bit();   // bit 0 of the status word

// ---- device access ----
// A data-table request on the hwtbl descriptor: the buffer zeroed, then
// filled with at most size bytes. 0, or -1 (descriptor closed or ioctl failed).
int dt_request(int type, int index, void *buffer, unsigned size);
// A sysst ioctl into a buffer of size bytes (zeroed first): the ioctl's result, -1 when closed.
int sysst_ioctl(int cmd, void *buffer, unsigned size);

// ROM variables (replaceable for tests).
struct health_rom_access {
    int (*read)(const char *name, void *buffer, unsigned int *size);
    int (*write)(const char *name, const void *value, unsigned int size);
};
extern health_rom_access health_rom;

// Where the groups' traps go (the framework's send_trap; tests record them).
extern int (*health_send_trap)(registry_object *object, const long *items, int count, const char *text,
                               int trap_number);

// ---- the board family (decode.cpp; found once, when the health object is created) ----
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

// ---- decoding (decode.cpp) ----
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

// Set once modules report: the log sends no 6056 of its own.
extern bool health_module_table;
