// vokyebd, the drive array agent, below its groups: driver contexts, the
// current controller, the drive maps, device access and the helpers the
// collection pass and the groups share.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vnl/registry.h"
#include "vnl/yeb.h"
#include "vnl/byte_fields.h"

constexpr int YEB_CONTROLLERS = 32;
constexpr int YEB_SLOT_KEYS = 84;
constexpr int YEB_DRIVES = 128;
constexpr int YEB_LOGICAL_DRIVES = 32;
constexpr int YEB_PAIR_ROWS = 7;
constexpr int YEB_SPARE_ROWS = 128;
constexpr int YEB_CISS_BOARD_OFFSET_KEY = 0x40;

constexpr int YEB_BUS_BLOCKS = 8;

// The per-drive replies and the two state records of the physical drive code.
struct yeb_drive_buffers {
    std::uint8_t *id_pdrive;      // 1536
    std::uint8_t *phys_stat[2];   // 256 each
    std::uint8_t *mp_thresholds;  // 160
    std::uint8_t *mp_controls;    // 128
    std::uint8_t *state;          // 2
    std::uint8_t *monitor;        // 28, state word at 16
};

// The group counters of the collection pass.
enum yeb_group {
    YEB_GROUP_PHYSICAL, YEB_GROUP_THRESHOLDS, YEB_GROUP_LOGICAL, YEB_GROUP_SPARES, YEB_GROUP_ERROR_LOG,
    YEB_GROUP_CONTROLLER, YEB_GROUP_ACCEL, YEB_GROUP_BOXES, YEB_GROUP_TAPE, YEB_GROUP_TAPE_COUNTERS, YEB_GROUPS
};

enum yeb_kind { YEB_KIND_YEB = 0, YEB_KIND_CISS = 1, YEB_KIND_SAS = 2 };

struct hba_driver_context {
    char path[513];
    long index_to_slot[YEB_CONTROLLERS];
    long slot_to_index[YEB_CONTROLLERS];
    long descriptor;
};

struct yeb_state {
    hba_driver_context contexts[3];
    int node_count[3] = {};
    std::uint32_t ciss_mask = 0, sas_mask = 0;

    // The current controller.
    hba_driver_context current{};
    long descriptor = -1;
    int controller_index = 0;
    bool ciss_controller = false, sas_controller = false;
    int controller_slot = 0;
    int controller_slot_key = 0;
    std::uint8_t identify[512] = {};
    std::uint32_t board_id = 0;
    bool extended_commands = false;
    bool perf_supported = false;
    int sas_drive_count = 128;
    int drives_per_bus = 7;         // the context's figure, set from the second pass
    int drive_count = 14;
    bool drive_monitor = false;     // bit 7 of identify byte 145
    int redundancy_type = -1, redundancy_error = -1;
    int rebuild_priority = 0, expand_priority = 0;
    std::uint32_t logical_drive_map = 0;
    std::uint8_t ld_status[YEB_LOGICAL_DRIVES][1024] = {};
    std::uint8_t ld_config[YEB_LOGICAL_DRIVES][512] = {};
    std::uint8_t accel_status[512] = {};
    std::uint8_t bus_params[YEB_BUS_BLOCKS][512] = {};
    int bus_blocks = 0;             // blocks read this pass
    std::uint8_t threshold_status[256] = {};
    std::uint8_t controller_params[512] = {};
    std::uint8_t perf_buffer[2136] = {};
    bool identified_10 = false, identified_11 = false;

    std::uint16_t configured_drive_map[8] = {}, failed_drive_map[8] = {}, missing_drive_map[8] = {};
    std::uint16_t *unconf_phys_map = nullptr;  // the working map of a controller's turn

    // Per slot key, for the life of the agent.
    std::uint16_t saved_unconf_map[YEB_SLOT_KEYS][8] = {};
    bool accel_unavailable[YEB_SLOT_KEYS] = {};
    bool threshold_failed[YEB_SLOT_KEYS] = {};
    int perf_read_failed[YEB_SLOT_KEYS] = {};
    char *serial_text[YEB_SLOT_KEYS] = {};
    char *accel_serial_text[YEB_SLOT_KEYS] = {};
    std::uint8_t last_ld_status[YEB_SLOT_KEYS][YEB_LOGICAL_DRIVES] = {};
    std::uint8_t box_conditions[4][YEB_SLOT_KEYS][YEB_BUS_BLOCKS] = {};   // previous fan, temperature, panel, supply
    std::uint8_t box_condition[YEB_SLOT_KEYS][YEB_BUS_BLOCKS] = {};       // the box objects' conditions
    long ld_stripe[YEB_SLOT_KEYS][YEB_LOGICAL_DRIVES] = {};
    std::uint32_t ld_total_blocks[YEB_SLOT_KEYS][YEB_LOGICAL_DRIVES] = {};
    std::uint32_t ld_rebuild_base[YEB_SLOT_KEYS][YEB_LOGICAL_DRIVES] = {};
    long ld_percent_rebuild[YEB_SLOT_KEYS][YEB_LOGICAL_DRIVES];
    std::uint16_t ld_spare_map[YEB_SLOT_KEYS][YEB_LOGICAL_DRIVES][8] = {};
    std::uint16_t spare_union[YEB_SLOT_KEYS][8] = {};
    bool spare_building_flag = false;
    yeb_drive_buffers drives[YEB_SLOT_KEYS][YEB_DRIVES] = {};

    std::uint8_t redundant_pair_table[YEB_PAIR_ROWS][8] = {};
    int redundant_pair_count = 0;
    long spare_status_table[YEB_SPARE_ROWS][4] = {};
    int spare_status_count = 0;
    long controller_path_code[YEB_SLOT_KEYS];
    std::uint8_t controller_condition_table[YEB_SLOT_KEYS] = {};

    // The controller and accelerator writers' state per slot key.
    int last_board_status[YEB_SLOT_KEYS];
    int last_role[YEB_SLOT_KEYS] = {};
    char *location_text[YEB_SLOT_KEYS] = {};   // inside the controller object
    std::uint8_t accel_condition[YEB_SLOT_KEYS] = {};
    std::uint8_t spare_condition[YEB_SLOT_KEYS];
    std::uint8_t ld_condition[YEB_SLOT_KEYS][YEB_LOGICAL_DRIVES] = {};
    int last_accel_status[YEB_SLOT_KEYS] = {}, last_bad_data[YEB_SLOT_KEYS] = {};
    int last_battery_status[YEB_SLOT_KEYS] = {};
    long ld_spare_ids[YEB_SLOT_KEYS][YEB_LOGICAL_DRIVES][16] = {};

    std::string os_release;
    std::string yeb_registry_dir, stsys_registry_dir;
    int pass_count = 1;
    std::uint8_t group_pass[YEB_GROUPS];
    std::uint32_t init_flag = 1;
    bool tape_present = false, tape_counters_present = false;
    yeb_state();
};
extern yeb_state yeb;
// The poll period: the agent's interval, 30 seconds when none is set.
int yeb_poll_period();

// Discovery and commands.
int find_yeb_controllers();
int find_ciss_controllers();
int find_sas_controllers();
int array_command(long descriptor, int controller, int command, void *buffer, int length, int unit,
                  std::uint32_t parameter, int direction, int drive, void *second);
std::uint32_t byte_swap32(std::uint32_t value);
// Board id of the identify answer in the b1 b0 b3 b2 form.
std::uint32_t identify_board_id(const std::uint8_t *identify);
int controller_supported(std::uint32_t board_id);

// Drive maps of the current controller.
int big_drive_maps();
int drives_per_bus();
int drive_present(int d);
int drive_configured(int d);
int any_configured_drive();
int drive_in_map(int d, const std::uint16_t *map);
int drive_in_flat_map(int d, const std::uint16_t *map);
int drive_map_word(int d);
int mark_missing_drive(int d);
int mark_unconfigured_drive(int d);
int add_logical_drive_maps(int logical, int d);
int add_logical_drive_spares(int logical, int d);
int alloc_physical_drive_buffers();
int read_physical_drive_info();
int extended_commands_board(std::uint32_t board_id);
int perf_supported_board(std::uint32_t board_id);
int subsystem_info_board(std::uint32_t board_id);

// Redundant pairs and spares.
int controller_is_secondary(int key);
int controller_is_primary(int key);
int partner_slot(int key);
int pair_index(int key);
int controller_instance_slot(int key);
int remember_spare_status(int key, int logical, int spare, long status);
long GetSpareStatus(int key, int logical, int spare);
long spare_rebuild_percent(int key);

int check_multipath_package();
// The yeb tape path's SDI device (-1 until made) and its empty-reply flag.
extern int sdi_device_fd;
extern bool empty_reply_flag;
// Makes and opens the SDI device of an open tape node's target, closes the
// tape node; 0, or the agent ends (254, 254, 252).
int open_sdi_temp_device(int tape_fd);
// After a successful SDI-path command: a 512-byte answer sets the flag when
// its first byte is zero and clears it otherwise.
void note_sdi_reply(const std::uint8_t *buffer, std::uint32_t length);
// Board 0x59CC4040: per bus the first tape node of the identify answer's
// tape map that opens makes the SDI device.
void open_tape_nodes();
// The BLINK_DRIVE_TRAY buffer: time at 0, one byte per drive from 8.
enum yeb_blink_target { YEB_BLINK_CONTROLLER, YEB_BLINK_PHYSICAL };
void blink_buffer(std::uint8_t *buffer, long value, yeb_blink_target target, bool sas, int drive);
// A logical drive's members and spares: one byte per drive number.
void blink_buffer_drives(std::uint8_t *buffer, long value, bool sas, const std::uint8_t *drives, int count);
int blink_drive_trays(long operation, registry_object *object, registry_item *item, void *value);

// One SCSI command to a tape behind an array controller.
struct scsi_request {
    std::uint8_t bus, target, lun, cdb_length;
    std::uint8_t cdb[12];
    std::uint32_t timeout = 1000;
    std::uint8_t status;
    std::uint8_t sense[32];
};
// The tape path; a handle is a controller_node's command_handle: descriptor,
// controller index, 1 on a SAS controller, 1 on the CISS or SAS driver.
int tape_command(const long *handle, scsi_request *request, std::uint32_t *length, void *buffer);
// A 17-byte array request (code at 1, parameter at 2-5, length at 8-11).
int tape_array_command(const long *handle, const std::uint8_t *request, void *buffer);
void tape_array_request_for(std::uint8_t *request, int code, int parameter_byte, int drive, std::uint32_t length);
int probe_tape_node(int controller, int bus, int target);
// Keeps an SDI device with the controller and bus it was made for.
void remember_sdi_device(int fd, long controller, int bus);
int zalloc(std::size_t size, void **block);
int zfree(void *block);

// The tape drive model's helpers.
void trim_trailing_blanks(char *text);
int model_code(const char *name);          // the model table's code, else 1
bool maker_vendor(const char *vendor);     // 8 characters
// A log page parameter: 0 with its value, or -1 (value -1) when missing.
int log_parameter(const std::uint8_t *page, int code, long *value, int length);
struct tape_counters {
    std::uint32_t rewrites, rereads, total_errors, total_uncorrectable, total_bytes;
    int clean_required, clean_replace;
    std::uint32_t clean_count;
};
// The error counters from the write and read error pages (usable lengths),
// the cleaning state from the device status page.
void tape_counters_from_pages(tape_counters *t, const std::uint8_t *write_page, int write_length,
                              const std::uint8_t *read_page, int read_length);
void tape_cleaning_from_page(tape_counters *t, const std::uint8_t *page, int length);
int tape_condition(int status, int clean_required, int clean_replace);

// The tape model: drives and libraries of the tape-capable controllers.
struct tape_drive {
    int slot = 0, bus = 0, target = 0, lun = 0;
    char name[129] = {}, serial[65] = {}, firmware[5] = {}, location[129] = {};
    bool maker = false;
    int status = 1, condition = 1, firmware_subtype = 0, type = 1;
    int clean_required = 1, clean_replace = 1;
    std::uint32_t clean_count = 0xFFFFFFFFu;
    int library_drive = 3, magazine = -1, hot_plug = 1, placement = 1, width = 1, speed = 1, protocol = 1,
        link_rate = 1;
    std::uint16_t bay_word = 0;
    int counter_index[4] = {};
    std::uint32_t rewrites = 0xFFFFFFFFu, rereads = 0xFFFFFFFFu, total_errors = 0xFFFFFFFFu,
                  total_uncorrectable = 0xFFFFFFFFu, total_bytes = 0xFFFFFFFFu;
    bool removed = false;
};
struct tape_library {
    int slot = 0, bus = 0, target = 0, lun = 0;   // bus counted from 1
    char name[129] = {}, serial[65] = {}, firmware[5] = {}, location[129] = {};
    bool maker = false, scan_pending = true;
    int width = 1, speed = 1;
    int drive_count = 0;
    tape_drive *drives[9] = {};
};
struct tape_controller {
    long handle[4] = {};
    int slot = 0;
    std::uint16_t map[8] = {};
    int buses = 0, ids = 0;
    bool no_bus_parameters = false;
    char location[129] = {};
    std::vector<tape_drive *> drives;
    std::vector<tape_library *> libraries;
};
extern std::vector<tape_controller *> tape_controllers;   // by slot
int tape_add_controller(const long *handle, int slot, const std::uint8_t *identify, tape_controller **made,
                        const char *location);
int DatpUpdateArrayTape();
tape_drive *find_drive_by_serial(const char *serial);
int scsi_inquiry(const long *h, int bus, int target, int lun, int page, std::uint8_t *buffer, int length);
// *length: the allocation length in, the usable length out.
int scsi_log_sense(const long *h, int bus, int target, int page, std::uint8_t *buffer, int *length);
int scsi_mode_sense(const long *h, int bus, int target, int lun, int page, std::uint8_t *buffer, int length);
int scsi_read_element_status(const long *h, int bus, int target, std::uint8_t *buffer, int length);
int tape_identify_controller(const long *h, std::uint8_t *buffer);
int tape_sense_bus(const long *h, int bus, std::uint8_t *buffer);
int tape_identify_pdrive(const long *h, int drive, std::uint8_t *buffer);

// One controller's object in creation order: what the tape writers reach.
struct controller_node {
    char subpath[256];
    std::uint8_t identify[512];
    unsigned char *data;
    void *tape_record;
    long command_handle[4];   // descriptor, controller index, reserved, 1 on the CISS or SAS driver
    controller_node *next;
};
extern controller_node *controller_list;


// The controller model code of a board id, 11 for revision C of two boards, else 1.
int controller_model(std::uint32_t board_id, char revision);

// Set by the physical drive writer when a configured drive has failed; the
// spare writer takes it.
extern bool phys_failure_flag;
// Used reallocations, spin-up time, functional tests 1-3: 2 when reached.
extern std::uint32_t drive_threshold_flags[YEB_SLOT_KEYS][YEB_DRIVES][5];

// The collection pass's own steps.
// Identification of the current controller; 0 or -1.
int init_controller(int index, std::uint32_t init_flag);
// The end of a controller's turn: the working unconfigured map is released.
void release_working_map();
// After the first scan: serial texts, performance flags, box conditions,
// the redundant pairs and the last logical drive states.
void reset_collection_tables();
// Tape nodes behind the array controllers; the first node of a controller
// number is enough for it.
void probe_tapes();
// A controller that failed identification: an active controller's object
// is marked failed.
void mark_failed_controller();
// The subsystem serials and the performance monitoring restart on the
// second pass, the performance read on every pass.
void performance_commands(int key);
