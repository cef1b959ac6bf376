// vokscsid, the SCSI agent of the storage package: agent-wide state, the
// per-controller context with the device records hung on it, the object
// helpers and the SCSI commands the groups share.
#pragma once
#include <cstdint>
#include <string>

#include "agents/storage/common/sdi_access.h"
#include "agents/storage/common/stored_object.h"
#include "agents/storage/scsi/messages.h"
#include "agents/storage/scsi/products.h"
#include "framework/agent.h"
#include "framework/registry.h"

constexpr int SCSI_CONTEXTS = 8;
constexpr int SCSI_VISITED = 7;       // controller indexes 0..6 are visited
constexpr int SCSI_TARGET_IDS = 16;
constexpr int SCSI_LUNS = 8;
constexpr int INQUIRY_LENGTH = 96;

// Records of the device steps, defined below the context that holds them.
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

// ---- device records hung on a context ----

constexpr int BOX_STATUS_SIZE = 68;

struct scsi_box_state {
    std::uint8_t status[BOX_STATUS_SIZE] = {};
    int placement = 0;   // 0 none, 2 internal, 3 external
    std::uint32_t condition = 1;
    stored_object object;   // stsys/ss.<slot>.<bus>
};
// Items of stsys/ss (the box step writes them; the target scan reads the backplane).
enum {
    SS_CNTLR, SS_BUS, SS_FAN, SS_CONDITION, SS_TEMP, SS_PANEL, SS_POWER, SS_BACKPLANE, SS_BAYS, SS_PLACEMENT,
    SS_DUPLEX, SS_BOARD_REV, SS_MODEL, SS_FW, SS_VENDOR, SS_SERIAL, SS_HW_LOCATION, SS_SPEED, SS_CONNECTION,
    SS_HOST_CONNECTOR, SS_ON_CONNECTOR, SS_LOCATION
};

struct scsi_drive_record {
    scsi_controller_context *context = nullptr;
    scsi_target_record *target = nullptr;
    int id = 0;
    std::uint8_t serial_page[68] = {};
    std::uint32_t condition = 1;
    stored_object object;   // scsi/hd.<slot>.<bus>.<id>
};

struct scsi_cd_record {
    scsi_controller_context *context = nullptr;
    scsi_target_record *target = nullptr;
    int lun = 0;
    stored_object object;   // scsi/cdlib (LUN 0) or scsi/cd
};

struct scsi_tape_record {
    scsi_controller_context *context = nullptr;
    int id = 0;
    scsi_target_record *target = nullptr;
    stored_object phy;       // scsi/tapephy (a drive)
    stored_object counter;   // scsi/tapecounter (a drive)
    stored_object lib;       // scsi/tapelib (a library)
    int list_bytes = 0;      // drive-list bytes filled
};

// Frees a context with the records hung on it (its objects stay on the agent's list).
void release_context(scsi_controller_context *c);
// 0 none, 2 internal, 3 external; the box condition (0 without a box).
int scsi_box_placement(const scsi_controller_context *c);
std::uint32_t scsi_box_condition(const scsi_controller_context *c);
std::uint32_t scsi_box_backplane(const scsi_controller_context *c);

// ---- objects (the common creation step) ----
// Lays the items out one after the other; the first item may get a set callback.
registry_object *scsi_create(const std::string &path, int instances, const object_item *items, int count,
                             set_action_fn first_set = nullptr);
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
