// vokfcad's groups, as the frame calls them: discovery and status
// collection, the traps, and the array and storage-system objects; and the
// frame's own steps that the tests drive.
#pragma once
#include <cstdint>
#include <string>

#include "agents/storage/fca/fca_objects.h"

// ---- discovery and status collection ----

int build_fca_lists(FcaList *list);
int check_fca_events(FcaList *list);
int update_fca_lists(FcaList *list);
void free_fca_lists(FcaList *list);
// The status rules, one value each.
int fca_functional_test(int current, int reference, int threshold, int enabled);
int fca_battery_status(int count, std::uint16_t charged, std::uint16_t failed);
int fca_fault_tolerance(int type);
// ILLEGAL REQUEST with additional sense 0x3A in a request's sense bytes.
bool fca_no_medium(const fca_request &r);
int fca_percent_rebuilt(std::uint32_t left, std::uint32_t total);
int fca_combine_twins(int a, int b);
bool fca_event_is_news(const std::uint8_t *answer512);

// ---- traps (traps.cpp) ----

// After a collection pass: every watched status against the one the checks
// saw last; a trap object and a trap for each change that the rules send.
int check_fca_traps(FcaList *list);
int check_storage_system_traps(FcaList *list);
// The send rules: 1 when a change from `remembered` to `current` is sent.
bool fca_trap_sends(fca_trap_rule rule, int remembered, int current);
// The status words of the texts.
const char *fca_controller_word(int status);
const char *fca_accel_word(int status);
const char *fca_logical_word(int status);
const char *fca_physical_word(int status);
const char *fca_backplane_word(int trap, int status);
// The running numbers of the array trap files and the physical drive
// check's first run; process-wide (reset by tests).
void fca_traps_reset();

// ---- array and storage-system objects ----

int update_array_objects(FcaList *list, int rebuild);
// The storage-system objects of every box (storage_system.cpp).
extern const fca_item_template chassis_template[], ioslot_template[], pwrbay_template[], fan_template[],
    temp_template[], backplane_template[], fibreattach_template[], scsiattach_template[];
int update_storage_system_objects(FcaList *list, int rebuild);
// The common module texts from pkginfo's long listing.
std::string fca_package_name(const std::string &pkginfo_output);
std::string fca_package_version(const std::string &pkginfo_output);

// ---- frame ----

// The collection steps of a pass, in order (tests replace them).
struct fca_steps_table {
    int (*build_lists)(FcaList *);
    int (*check_events)(FcaList *);   // -1 a box path failed, else 0
    int (*update_lists)(FcaList *);
    int (*check_traps)(FcaList *);
    int (*check_storage_system_traps)(FcaList *);
    int (*update_storage_system_objects)(FcaList *, int rebuild);
};
extern fca_steps_table fca_steps;
void fca_steps_default();

void fca_registry_dirs(const char *root);
int fca_parse_options(int argc, char **argv);
int CreateFcaLists();
void trap_object_housekeeping();
