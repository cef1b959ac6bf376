// vokscsid, the SCSI agent of the storage package: agent-wide state, the
// per-controller context the device steps hang their records on, and the
// steps of the collection pass.
#pragma once
#include <cstdint>
#include <string>

#include "agents/storage/common/sdi_access.h"
#include "agents/storage/common/stored_object.h"
#include "framework/agent.h"
#include "framework/registry.h"

constexpr int SCSI_CONTEXTS = 8;
constexpr int SCSI_VISITED = 7;       // controller indexes 0..6 are visited
constexpr int SCSI_TARGET_IDS = 16;
constexpr int SCSI_LUNS = 8;
constexpr int INQUIRY_LENGTH = 96;

// Records of the device steps that later parts of the agent fill.
struct scsi_box_state;
struct scsi_drive_record;
struct scsi_cd_record;
struct scsi_tape_record;

struct scsi_target_record {
    std::uint8_t inquiry[INQUIRY_LENGTH];
    int id = 0;
    ledctl_bay bay{};
    vnlsc_target_stats stats{};
    stored_object object;   // scsi/id.<slot>.<bus>.<target>
};

struct scsi_controller_context {
    int index = 0;
    stored_object controller;   // scsi/ha.<slot>.<bus>
    scsi_box_state *box = nullptr;
    scsi_target_record *targets[SCSI_TARGET_IDS] = {};
    scsi_drive_record *drives[SCSI_TARGET_IDS] = {};
    scsi_cd_record *cds[SCSI_TARGET_IDS][SCSI_LUNS] = {};
    scsi_tape_record *tapes[SCSI_TARGET_IDS] = {};
    vnlsc_cntlr_info info{};
    int bus = 0;
    vnlsc_cntlr_stats stats{};
    ledctl_box_info box_info{};
    std::uint32_t status = 1;      // the controller's status word (1 other, 2 ok, 3 failed)
    std::uint32_t own_condition = 1;
    std::uint32_t condition = 1;   // worst of its own and its devices'
};

struct two_channel_row {
    int slot;
    int bus;
    bool used;
};

struct scsi_agent_state {
    int pass_count = 0;
    int rediscovery = 0;
    bool first_pass = true;
    bool debug = false;
    int scan_count = 7;
    int vnlsc_count = -1;
    int adst70_count = -1;
    int box_count = -1;
    std::uint8_t spinup[270] = {};
    int spinup_records = 0;
    two_channel_row two_channel[86] = {};
    int two_channel_rows = 0;
    scsi_controller_context *contexts[SCSI_CONTEXTS] = {};
    int vnlsc_controllers = 0;   // after the first pass: contexts the vnlsc adapters take
    stored_object mib;           // scsi/mib
    stored_object stsys;         // stsys/mib
    stored_object poll;          // scsi/poll
    // Tapes, per target id of any controller: 0 never seen, 1 present, 2 gone.
    std::uint8_t tape_drive_seen[SCSI_TARGET_IDS] = {};
    std::uint8_t tape_library_seen[SCSI_TARGET_IDS] = {};
    std::uint8_t tape_status_seen[SCSI_TARGET_IDS] = {};   // the drive status step's own
    bool tape_unsupported = false;   // an unsupported tape type was seen
    bool owns_registry = false;  // the start reached the registry step
};
extern scsi_agent_state scsi;
extern const char *scsi_program;

// ---- objects (the common creation step) ----
// Lays the items out one after the other; the first item may get a set callback.
registry_object *scsi_create(const std::string &path, int instances, const object_item *items, int count,
                             set_action_fn first_set = nullptr);

// ---- controllers, module table and targets ----
// Frees a context with the records hung on it (its objects stay on the agent's list).
void release_context(scsi_controller_context *c);
// Frees every context, dropped ones too, and empties the table (a fresh start).
void scsi_release_contexts();
void release_box_state(scsi_box_state *b);
void release_drive_record(scsi_drive_record *d);
void release_cd_record(scsi_cd_record *r);
void release_tape_record(scsi_tape_record *r);
int scsi_startup_objects();
void discover_controller(int index);
void controller_statistics(scsi_controller_context *c);
void discover_targets(scsi_controller_context *c);
void target_statistics(scsi_controller_context *c);
void controller_condition(int index);
void scsi_mib_condition();
int set_poll_frequency(long operation, registry_object *object, registry_item *item, void *value);
int model_code(std::uint32_t board_id, int index);
int speed_class(std::uint32_t speed);
// Worsens a condition by one value (the roll-up rule).
std::uint32_t worsen(std::uint32_t current, std::uint32_t value);
// "Error %d %s\n" for the system error number when it is set.
void log_errno();

// ---- SCSI commands ----
extern std::uint8_t scsi_current_lun;
int scsi_command(int kind, scsi_controller_context *c, int target, void *buffer);
int scsi_inquiry(scsi_controller_context *c, int target, void *buffer);
int scsi_read_capacity(scsi_controller_context *c, int target, void *buffer);
int scsi_serial_page(scsi_controller_context *c, int target, void *buffer);
int scsi_read_defects(scsi_controller_context *c, int target, void *buffer);
int scsi_mode_iec(scsi_controller_context *c, int target, void *buffer);
int scsi_log_iec(scsi_controller_context *c, int target, void *buffer);
int scsi_log_3e_short(scsi_controller_context *c, int target, void *buffer);
int scsi_mode_geometry(scsi_controller_context *c, int target, void *buffer);
// The command bytes and data length of a kind; false for a kind not in the table.
bool scsi_command_bytes(int kind, std::uint8_t lun, std::uint8_t cdb[12], std::uint32_t *length);
// `size`: the bytes of the answer buffer (LOG SENSE answers are at most 255).
constexpr int LOG_PAGE_SIZE = 255;
long log_param_value(const std::uint8_t *page, int code, int size = LOG_PAGE_SIZE);
const std::uint8_t *log_param_find(const std::uint8_t *page, int code, int *length, int size = LOG_PAGE_SIZE);
void trim_blanks(char *text, int length);
void dump_answer(const void *buffer, const char *label, int result);

// ---- storage boxes ----
void discover_storage_box(scsi_controller_context *c);
void storage_box_status(scsi_controller_context *c);
void storage_box_step(scsi_controller_context *c);
void write_storage_box(scsi_controller_context *c);
// 0 none, 2 internal, 3 external; the box condition (0 without a box).
int scsi_box_placement(const scsi_controller_context *c);
std::uint32_t scsi_box_condition(const scsi_controller_context *c);
std::uint32_t scsi_box_backplane(const scsi_controller_context *c);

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
