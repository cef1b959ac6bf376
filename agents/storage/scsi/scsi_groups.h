// vokscsid's groups, as the frame calls them: the controller-level objects
// and the device steps of a collection pass.
#pragma once
#include <cstdint>

#include "agents/storage/scsi/scsi_objects.h"

// ---- controllers, module table and targets ----
// Frees every context, dropped ones too, and empties the table (a fresh start).
void scsi_release_contexts();
int scsi_startup_objects();
void discover_controller(int index);
void controller_statistics(scsi_controller_context *c);
void discover_targets(scsi_controller_context *c);
void target_statistics(scsi_controller_context *c);
// The controller's status item, with trap 5005 when it changed.
void controller_status(scsi_controller_context *c);
// The controller's condition item, and the object when it changed.
void write_controller(scsi_controller_context *c, std::uint32_t condition);
void scsi_mib_condition();
int set_poll_frequency(long operation, registry_object *object, registry_item *item, void *value);
int model_code(std::uint32_t board_id, int index);
int speed_class(std::uint32_t speed);

// ---- storage boxes ----
void discover_storage_box(scsi_controller_context *c);
void storage_box_status(scsi_controller_context *c);
void storage_box_step(scsi_controller_context *c);
void write_storage_box(scsi_controller_context *c);

// ---- hard drives ----
void do_hard_drives(scsi_controller_context *c);
void hard_drive_status(scsi_controller_context *c);
void hard_drive_step(scsi_controller_context *c);
void write_hard_drives(scsi_controller_context *c);
// The drive's condition, 0 without a drive record.
std::uint32_t hard_drive_condition(const scsi_controller_context *c, int id);
// Capacity in MiB from the last block address and block length (-1 for a length of 0).
std::uint32_t capacity_mib(std::uint32_t last_lba, std::uint32_t block_length);
int rotational_speed_class(std::uint32_t rpm);

// ---- CD libraries and CD-ROM drives ----
int do_cd_drives(scsi_controller_context *c);   // 1 when a library was found
void cd_library_status(scsi_controller_context *c);
void cd_step(scsi_controller_context *c);
void write_cd_libraries(scsi_controller_context *c);
void write_cd_drives(scsi_controller_context *c);
// The library's condition for the roll-up, 0 without a library.
std::uint32_t cd_library_condition(const scsi_controller_context *c, int id);

// ---- tape drives and tape libraries ----
void do_tape_library(scsi_controller_context *c);
void do_tape_drives(scsi_controller_context *c);
void tape_library_details(scsi_controller_context *c, int id);
void tape_step(scsi_controller_context *c);
void write_tape_drives(scsi_controller_context *c);
void write_tape_libraries(scsi_controller_context *c);
void write_tape_counters(scsi_controller_context *c);
// The drive's or library's condition for the roll-up, 0 without one.
std::uint32_t tape_drive_condition(const scsi_controller_context *c, int id);
std::uint32_t tape_library_condition(const scsi_controller_context *c, int id);

// ---- the frame's roll-up (tests drive it) ----
// The devices' changed objects, the controller's status and its condition
// worsened by its devices'.
void controller_condition(int index);
