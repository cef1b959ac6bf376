// vokyebd's group writers, as the frame (and the tests) call them; the
// argument of a writer is its group pass.
#pragma once
#include <cstdint>

#include "agents/storage/yeb/yeb_objects.h"

extern const char *yeb_program;

// The collection pass.
int do_yeb();

// The controller and controller performance objects.
int do_ctlr(std::uint8_t pass);
int do_ctlr_perf(std::uint8_t pass);
registry_object *create_ctlr_obj(int index);
registry_object *create_ctlr_perf_obj(int index);
int controller_standard_interface(std::uint32_t board_id, const std::uint8_t *ld0_config);

// The accelerator.
int do_accel(std::uint8_t pass);
registry_object *create_accel_obj(int index);

// Logical drives.
int do_log_drives(std::uint8_t pass);
// One logical drive (number ld, N = ld + 1) with the pass's tray blink and identify-LD answers.
int do_log_drive(std::uint8_t pass, int ld, int n, const std::uint8_t *blink, const std::uint8_t *id_ld);
int do_log_drive_perf(std::uint8_t pass, int ld, int n);
registry_object *create_log_drive_obj(int n);
registry_object *create_log_perf_obj(int n);

// Physical drives: the pass, one drive, its object; the controller's
// monitor-info-missing flags.
int do_phys_drives(std::uint8_t pass);
int do_phys_drive(std::uint8_t pass, int d, int n, const std::uint8_t *blink);
registry_object *create_phys_drive_obj(int n);
extern bool monitor_info_missing[YEB_SLOT_KEYS];
// A functional test percentage: control word, current and base values.
std::uint32_t functional_test_percent(std::uint16_t control, std::uint16_t current, std::uint16_t base);
// Sizes in units of 2^20 bytes from the READ CAPACITY answer and from the
// drive identity, formed in 64 bits.
std::uint32_t probe_size_mb(const std::uint8_t *answer);
std::uint32_t identity_size_mb(const std::uint8_t *id_pdrive);

// Error logs and thresholds.
int do_error_logs(std::uint8_t pass);
int do_phys_err(std::uint8_t pass, int d, int i, const std::uint8_t *entry);
registry_object *create_phys_err_obj(int d, int i);
// Items 13 and 14 of an error log object's data from an entry's sense code;
// the description of any entry by its type.
void scsi_error_text(unsigned char *data, const std::uint8_t *entry);
void error_entry_description(unsigned char *data, const std::uint8_t *entry);
int do_thresholds(std::uint8_t pass);
int do_threshold(std::uint8_t pass, int d, int n);
registry_object *create_threshold_obj(int n);

// Spares.
int do_spares(std::uint8_t pass);
int do_spare(std::uint8_t pass, int d, int n, int ld);
registry_object *create_spare_obj(int n);
extern std::uint8_t spare_last_status[YEB_SLOT_KEYS][YEB_DRIVES];

// Storage boxes: a SCSI bus or SAS box position (1-8) with its bus
// parameter answer; 0, or -1 when the object can't be made or found.
int do_storage_box(std::uint8_t stage, int bus, const std::uint8_t *reply);
int do_storage_box_sas(std::uint8_t stage, int box, const std::uint8_t *reply);
registry_object *create_storage_box_object(int n);

// The tape drive and counter objects: nothing before group pass 3, made on
// it, written from group pass 4.
int get_tape_info(std::uint8_t pass);
int get_tape_counter_info(std::uint8_t pass);
int do_tape_drive(std::uint8_t pass);
int do_tape_counters(std::uint8_t pass);
registry_object *create_tape_drive_obj(int bus, int target, int key);
registry_object *create_tape_counter_obj(int bus, int target, int key);

// The misc and OS common module objects.
void yeb_registry_dirs(const char *root);   // the two group directories and the misc path
int do_misc();
int write_common_objects();
int set_poll_frequency(long operation, registry_object *object, registry_item *item, void *value);
// The drive array condition of the controller conditions.
int misc_condition_of(const std::uint8_t *table);
