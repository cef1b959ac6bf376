// Bus utilisation (health/sysutil and sysutilpci.<n>) and the management
// processor object (health/mgmt_info) with its UID light and reset traps.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "agents/server/health/health.h"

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
