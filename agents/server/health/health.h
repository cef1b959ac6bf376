// vokhealthd, the health agent of the server package: the server's cooling,
// power and error state as registry objects under <registry root>/health,
// polled on the framework's alarm, with the traps of their changes.
#pragma once
#include <cstdint>
#include <string>

#include "framework/agent.h"
#include "vnl/registry.h"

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

// ---- the frame ----
std::string health_path(const char *name);
registry_object *health_create(const char *name, int parse_instance, long data_size, long items);
registry_object *health_find(const char *name);   // by sub-path health/<name>
int store_object(registry_object *o);
void show_usage(const char *program);
int get_driver_variables();
int set_group_condition(int condition, int slot);
int set_poll_frequency(long op, registry_object *obj, registry_item *item, void *value);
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

// ---- the groups ----
int do_thermal();
int do_fan();
int do_temperature();
int do_redundantfan();
int temperature_present();
int redundantfan_present();
int thermal_set_action(long op, registry_object *obj, registry_item *item, void *value);
int do_ftps();
int do_ps();
int do_power_conv();
int ps_present();
int do_asr();
int asr_set_action(long op, registry_object *obj, registry_item *item, void *value);
int asr_enable(int mode);   // 3 disable, 4 enable; 0 or -1

template <class T> T *data_of(registry_object *o) { return reinterpret_cast<T *>(o->data); }

// Where the groups' traps go (the framework's send_trap; tests record them).
extern int (*health_send_trap)(registry_object *object, const long *items, int count, const char *text,
                               int trap_number);
