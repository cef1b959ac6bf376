// vokhealthd's groups as the frame calls them: cooling, power, recovery, the
// error logs, the advanced memory protection objects, the management log,
// POST messages, bus utilisation and the management processor.
#pragma once
#include "agents/server/health/health_objects.h"

// ---- the frame (frame.cpp) ----
int get_driver_variables();
int set_poll_frequency(long op, registry_object *obj, registry_item *item, void *value);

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

// The clock the utilisation groups read (time() unless a test replaces it).
extern std::time_t (*sysutil_clock)();

// ---- bus utilisation ----
int do_sysutil();
int do_sysutilpci();
// Minutes from an uptime line: "N day(s), H:MM", "N day(s), M min", "H:MM"
// or "M min" after "up"; 0 when none of them is there.
unsigned uptime_minutes_from(const std::string &line);
unsigned uptime_minutes();   // Linux's uptime, run once
unsigned rom_lifetime();     // QXPHOB, 0 when unreadable
// The first bus of the standard equipment agent's list above `after`;
// -1 segment missing or not complete, -2 none.
int next_pci_bus(int after);
// 0 and a snapshot (empty when the size query switched PCI utilisation off), or -1.
int read_pci_utilisation(std::vector<std::uint8_t> *snapshot);
double pci_minute_utilisation(const std::vector<std::uint8_t> &snapshot, int bus);
std::uint32_t util_percent(double x);
// One EISA answer (sysst 0x32, 496 bytes) as a percentage; false when it is not used.
bool eisa_utilisation(const std::uint8_t *answer, std::int32_t *value);

// ---- the management processor ----
int do_mgmt_info();
int uid_set_action(long op, registry_object *obj, registry_item *item, void *value);
void mgmt_processor_trap(int trap);
void mgmt_processor_state();
