// vokfcad, the fibre channel array agent of the storage package: its state,
// the torf/ciss access layer, drive bay maps, the collection records, the
// box environment reads and the registry object layer.
#pragma once
#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agents/storage/fca/messages.h"
#include "framework/registry.h"
#include "vnl/byte_fields.h"

// ---- access layer ----

constexpr int FCA_KIND_OPENING = 1;
constexpr int FCA_KIND_TORF = 4;
constexpr int FCA_KIND_CISS = 5;

struct fca_handle {
    int fd = -1;
    int index = 0;        // controller index (position in the node list)
    int lc = 0;           // logical controller number
    int box = 0;          // box number; 0 in a controller handle
    std::uint32_t slot = 0;
    int kind = 0;
    std::uint32_t ciss_box = 0;   // ciss: the box word
    std::uint8_t lun[8] = {};
    int walk_state = 0;
    std::uint8_t ciss = 0;
    // ciss controller: the report walk (entries of the last physical LUN
    // report, the next one to look at, the report; empty: none read)
    int report_entries = 0, report_next = 0;
    std::vector<std::uint8_t> report;
};

// The array command request: bytes 0 command, 1 unit, 2 direction, 3-6
// parameters, 7-10 data length (32-bit); sense data at 11, 14, 24, 25.
constexpr int FCA_REQUEST_SIZE = 32;
struct fca_request {
    std::uint8_t b[FCA_REQUEST_SIZE] = {};
};
fca_request fca_make_request(int command, int unit, int direction, const std::uint8_t params[4], std::uint32_t length);

// The SCSI request: command bytes from 0, the command length at 15, the
// direction at 16, the target at 17 (sent in the block's unit field).
constexpr int FCA_SCSI_REQUEST_SIZE = 18;

struct fca_host_record {
    int model = 0;
    int state = 1;
    char wwn[20] = {};
    char location[129] = {};
    std::uint8_t ciss = 0;
    char wwn2[20] = {};   // ciss: the identification page's second name
};

constexpr int FCA_MAX_NODES = 11;
constexpr int FCA_NODE_NAME_SIZE = 30;

// The controller node list (from -c) and what the access layer keeps.
struct fca_access_state {
    char nodes[FCA_MAX_NODES][FCA_NODE_NAME_SIZE] = {};
    int node_count = 0;
    int node_fd[FCA_MAX_NODES] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int last_fd = -1;
    int current_lc = 0;
    int current_box = 0;
    int torf_mode = 0;
    int restart = 0;
    int cached_lc = -1;
    int cached_boxes = 0;
    std::uint16_t sequence = 0;
    int performance_monitoring = 0;
    struct key {
        int command, fd, lc, box;
    };
    std::vector<key> error_keys;
    bool scsi_error_logged = false;
    void *list_head = nullptr;
};
extern fca_access_state fca_access;

// Adds a -c node name; refused (one log line, 0) past the 11th or over 29 characters.
int fca_add_node(const char *name);
void fca_access_reset();   // closes kept descriptors and clears the state (tests)

int fca_alloc(std::size_t size, void **out);
int fca_free(void *p);
void release_fca_handle(fca_handle *h);

int OpenFcaHostCntrlHandle(int index, fca_handle **out);
int OpenFcaBoxHandle(fca_handle *controller, int box, fca_handle **out);
int FcaPassthrough(fca_handle *h, fca_request *request, void *buffer);
int FcaScsiPassthrough(fca_handle *h, std::uint8_t *request, std::uint32_t size, void *buffer);
int FcCissPassthrough(fca_handle *h, const void *request, std::uint32_t length, void *buffer, std::uint32_t *length_out);
int torf_drive_info(int fd, std::uint32_t code, void *buffer, std::uint32_t length);
int next_fca_controller(fca_handle *after, fca_handle **out, int *index, std::uint32_t *slot);
int next_fca_box(fca_handle *controller, fca_handle *previous, fca_handle **out, int *box, void *buffer, int *retry);
int fca_controller_identify(fca_handle *controller, fca_host_record *record, int flag);
int fca_box_responds(fca_handle *box);
int fca_box_identify(fca_handle *box, void *buffer1024, int *retry);
int fca_box_command_d0(fca_handle *box, void *buffer512);
int fca_box_status_d0(fca_handle *box, void *buffer512);
int fca_box_address(fca_handle *box, std::uint8_t out[3]);
void set_box_restart();
void clear_box_restart();
int next_discovery_sequence(int list_type);
void *fca_list_head(int list_type, void *head, int set);

// The CISS box path (ciss.cpp). A CISS request: bytes 16-23 the LUN address,
// 24-39 the command bytes, 48 the command length, 49 the direction (non-zero:
// data goes to the device).
constexpr int FCA_CISS_REQUEST_SIZE = 56;
constexpr std::uint32_t FCA_CISS_REPORT_SIZE = 8008;   // 1000 entries after the 8-byte head
constexpr int FCA_CISS_REPORT_MAX_ENTRIES = (FCA_CISS_REPORT_SIZE - 8) / 8;
// The walk state is the controller handle's; address all zero: no further box.
int ciss_report_walk(fca_handle *controller, int restart, std::uint8_t address[8], void *identify1024, int *retry);
int next_ciss_box(fca_handle *controller, fca_handle *previous, fca_handle **out, int *box, void *buffer, int *retry);
int ciss_inquiry(fca_handle *h, const std::uint8_t lun[8], int page, std::uint32_t *length, void *buffer, int *error);
int ciss_box_responds(fca_handle *box);
int ciss_world_wide_names(fca_handle *h, const std::uint8_t lun[8], char *first, char *second);
int ciss_array_command(fca_handle *h, fca_request *request, void *buffer, const std::uint8_t lun[8]);
int ciss_scsi_command(fca_handle *h, const std::uint8_t *request, std::uint32_t size, void *buffer,
                      const std::uint8_t lun[8]);
int ciss_box_identify(fca_handle *h, const std::uint8_t lun[8], void *buffer1024, int *retry);
int is_known_box(const std::uint8_t *inquiry);

// A text field of an array answer: up to n bytes, cut at the first NUL,
// trailing blanks dropped.
std::string fca_field_text(const std::uint8_t *b, int at, int n);
char *hex_text(char *out, const std::uint8_t *bytes, int count);
char *hex_text_or_empty(char *out, const std::uint8_t *bytes, int count);
void bitmap_to_list(std::uint8_t *list, std::uint32_t map, int maximum, int base);

// ---- drive bay maps ----

#pragma pack(push, 1)
struct drive_bay_map {
    std::uint8_t bits[16];
    std::uint8_t mode;    // 0 flat, else port mode
    std::uint8_t ports;
    std::uint8_t bays;
};
#pragma pack(pop)
static_assert(sizeof(drive_bay_map) == 19);

drive_bay_map *map_init(drive_bay_map *m, int mode, int ports, int bays, std::uint32_t flat, const std::uint8_t *source);
void map_to_list(std::uint8_t *list, const drive_bay_map *m, int maximum, int base);
int map_next(const drive_bay_map *m, int drive);
int map_test(const drive_bay_map *m, int drive);
drive_bay_map *map_or(const drive_bay_map *a, const drive_bay_map *b, drive_bay_map *result);
drive_bay_map *map_and(const drive_bay_map *a, const drive_bay_map *b, drive_bay_map *result);
drive_bay_map *map_xor(const drive_bay_map *a, const drive_bay_map *b, drive_bay_map *result);
drive_bay_map *map_not(const drive_bay_map *a, drive_bay_map *result);
int map_compare(const drive_bay_map *a, const drive_bay_map *b);

// ---- collection records (built by discovery; hand-built in tests) ----

// A set of drive numbers: narrow 0-31 (port x 7 + target), wide 0x80 | port << 4 | target.
using fca_drive_set = std::bitset<256>;

struct fca_phy_drive {
    int number = 0, bus = 0, bay = 0;
    std::int32_t blink_time = 0;
    bool failed = false;
    std::string model, firmware, serial;
    int status = 3;   // item value
    int condition = 2;
    std::uint32_t size_mib = 0;
    bool external = false;
    int failure_code = 0;
    // identification (0x15) and monitoring (0xA0 pages, 0xA2, 0xA4)
    int mon_flag = 1, prefail = 2, type = 1, width = 1, speed = 1, rotation = 1, sata = 1;
    int prediction = 1;
    bool monitoring_read = false;
    std::int32_t spinup = -1;
    int tests[3] = {255, 255, 255};
    std::int32_t counters[33] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};   // phy offsets 528-656
    std::int32_t thr_realloc = -1, thr_spinup = -1;
    int thr_tests[3] = {255, 255, 255};
    int raw_thresholds[3] = {0, 0, 0};
    int indicators[5] = {3, 3, 3, 3, 3};   // used reallocations, spin-up, tests 1-3
    int trap_status = 0;   // the status the trap check saw last
};
struct fca_logical_drive {
    int number = 0;
    std::vector<int> members, spares;
    std::int32_t blink_time = 0;
    int status_code = 0;
    int fault_tolerance = 1;
    std::uint32_t size_mib = 0, stripe_kib = 0;
    int percent_rebuilt = 255, rebuilding = 255;
    std::uint32_t config_word = 0, config_total = 0, blocks = 0;
    fca_drive_set member_mask, spare_mask, in_use;
    int change_bit = 0;
    bool change_seen = false;
    std::int32_t auto_rel = -1;
    int accel_use = 4;
    std::uint8_t identity[16] = {};   // identify logical drive bytes 102-117
    std::uint16_t block_size = 0;
    std::vector<int> available;   // spares no other logical drive has in use (set by the status pass)
    bool available_set = false;
    int trap_status = 0;
};
struct fca_spare_drive {
    int number = 0, bus = 0, bay = 0, status = 2;
    int replaced_bus = -1, replaced_bay = -1, percent = 255;
    int trap_status = 0;
};
struct fca_accel_row {
    int status = 1, bad_data = 2, error_code = 2, battery = 2, condition = 2;
    int read_errors = 0, write_errors = 0, write_cache = 0, read_cache = 0, total_memory = 0;
    int trap_status = 0, trap_battery_lost = 0, trap_battery_failed = 0;
};
struct fca_box_controller {
    bool present = false;
    bool standby = false;
    int slot = 0;
    std::int32_t blink_time = 0;
    std::string firmware, serial;
    std::uint8_t wwn[8] = {};
    int status = 2, condition = 2, role = 3;
    fca_accel_row accel;
    std::string product, accel_serial;   // product letter (identify controller byte 40)
    std::uint8_t state86[16] = {}, state86_previous[16] = {};   // identify controller 86-101 of an active one
    int redundancy_type = 2, redundancy_error = 1, rebuild_priority = 1, expand_priority = 1;
    int record_state = 1;   // 1 own answers, 2 from the partner
    bool partner_filled = false;
    int path_count = 0, low_state = 255, high_state = 0;
    bool updated = false;
    int trap_status = 0;
};
// The box's environment rows (the storage-system view of a box).
struct fca_power_row {
    int bay = 1, status = 1, ups = 1, condition = 1;
    std::string serial, board_rev, firmware;
    int prev_status = 1;
    int reports[3] = {0, 0, 0};   // failure shown by the first page, the second, both
    int trap_status = 0, trap_ups = 0, traps = 0;
};
struct fca_fan_row {
    int status = 1, location = 1, condition = 1;
    std::string serial, board_rev;
    int trap_status = 0, traps = 0;
};
struct fca_temp_row {
    int status = 1, location = 1, condition = 1;
    int current = 0, limit = 0, threshold = 0;
    int trap_status = 0, traps = 0;
};
struct fca_backplane_row {
    bool absent = true;
    std::string firmware, vendor, product, serial;
    int bays = 0, duplex = 1, condition = 1, version = 0;
    int fan_status = 1, temp_status = 1, power_status = 1, placement = 1;
    int board_rev = 0, speed = 0;
    std::uint32_t value = 0;   // the answer's word at 32
    int trap_fan = 0, trap_temp = 0, trap_power = 0, traps = 0;
};
constexpr int FCA_ENV_PROCESSOR = 1, FCA_BACKPLANE_PROCESSOR = 2;

struct fca_box {
    int chassis_index = 0;
    int model = 1;
    int condition = 2;
    fca_box_controller controller[2];
    std::vector<fca_logical_drive> logical;
    std::vector<fca_phy_drive> physical;
    std::vector<fca_spare_drive> spares;
    // discovery's identity and state
    std::string serial, text23, wwn, name;
    int path_count = 0;
    int logical_condition = 1, physical_condition = 1, controller_condition = 1;
    fca_drive_set present, external, failed;
    std::uint32_t accel_map = 0;
    fca_drive_set used, spare_union;   // drives of the logical drives, their spares
    bool wide = false;                 // drive addressing: ports of drives
    int ports = 2, per_port = 7;
    bool redundant = false;
    bool rename = false;   // a change that asks for a rebuild
    // the storage-system part of the record
    int connection_type = 1, io_module_type = 0;
    std::string system_serial, system_rev, power_serial, power_rev, scsi_serial, scsi_rev;
    std::uint32_t time = 0;
    int controller_type[2] = {2, 2};   // the I/O slot rows
    fca_power_row power[2];
    fca_fan_row fans[2];
    fca_temp_row temps[4];
    fca_backplane_row backplanes[8];
    int fan_count = 0, temp_count = 0, power_count = 0;
    int env_flags = 0;
    bool model8 = false;
    int power_condition = 1, fan_condition = 1, temp_condition = 1, backplane_condition = 1;
    std::uint8_t backplane_news = 0;   // an absent backplane answer this pass
};
struct fca_box_path {
    fca_handle *handle = nullptr;
    int state = 2;      // 2 answers
    int io_slot = 0;
    fca_box *box = nullptr;
    int number = 0;       // box slot on the host controller
    int slot = 0;         // controller slot in the box
};
struct fca_host {
    int number = 0;
    fca_handle *handle = nullptr;
    fca_host_record record;
    std::uint32_t slot = 0;
    int condition = 2, overall = 2;
    std::vector<fca_box_path> paths;
};
// How a host controller reaches a box: fibre rows, and SCSI rows for the CISS path.
struct fca_fibre_attach {
    std::uint32_t index = 0;   // packed: host, port, device type, device index, device port
    int host = 0, host_port = 1, device_type = 2, device_index = 0, device_port = 1;
};
struct fca_scsi_attach {
    std::uint32_t index = 0;   // packed: host slot, bus, target, LUN
    std::uint32_t slot = 0;
    int bus = 0, target = 0, lun = 0, chassis_index = 0, io_slot = 0, state = 2, condition = 2;
};
// The collection context.
struct FcaList {
    std::vector<fca_host> hosts;
    std::uint8_t rebuild_request = 0;
    std::vector<fca_box *> boxes;   // discovery's box records, ascending chassis index
    std::map<int, std::array<std::uint8_t, 16>> signatures;   // configuration signature by chassis index
    std::vector<fca_fibre_attach> fibre_attachments;   // rebuilt every pass, ascending index
    std::vector<fca_scsi_attach> scsi_attachments;
    int mib_condition = 1;
};
extern FcaList fca_list;

// ---- box environment ----

// The box environment (environment.cpp): the fill from the identify answers,
// the backplane reads and the per-pass environment and backplane status.
void fca_box_fill(fca_box &box, const std::uint8_t *identify_box, const std::uint8_t *identify_controller, int slot);
void fca_box_fill_rows(fca_box &box, const std::uint8_t *identify_box);
int fca_read_backplane(fca_handle *h, fca_box &box, int number);
bool fca_parse_backplane_product(fca_box &box, fca_backplane_row &row, const std::string &product);
int fca_backplane_status(fca_handle *h, fca_box &box, std::uint8_t *rebuild_request);
void fca_environment_pages(fca_handle *h, fca_box &box);
int fca_io_module_type(int version, int bays, int duplex, int model);

// ---- registry object layer ----

struct fca_item_template {
    const char *name;
    std::uint16_t size;
    int type, access, state;
};
struct fca_lengths {
    int count = 0;
    struct {
        int item, length;
    } pair[10];
};
extern const fca_item_template misc_template[], common_template[], host_template[], array_template[],
    accel_template[], log_template[], phy_template[], threshold_template[], spare_template[];

registry_object *do_fca_init(const char *path, const fca_item_template *tmpl, int data_size, int instance);
int write_fca_object(const char *path, const void *image, const fca_item_template *tmpl, int data_size,
                     const fca_lengths *lengths, int rebuild);
void sweep_unvisited_objects();
int fca_set_blink_time(long operation, registry_object *object, registry_item *item, void *value);
int blink_controller(FcaList *list, int chassis, int number, std::int32_t value);
int blink_logical_drive(FcaList *list, int chassis, int number, std::int32_t value);
int blink_physical_drive(FcaList *list, int chassis, int number, std::int32_t value);
std::uint32_t fca_fibre_attach_index(int host, int host_port, int device_type, int device_index, int device_port);
std::uint32_t fca_scsi_attach_index(std::uint32_t slot, int bus, int target, int lun);
// The controller's I/O slot item: 0 in a model 8 box, else its slot + 1.
int controller_slot_item(const fca_box &b, const fca_box_controller &c);

// ---- trap rules ----

// The send rules of the trap checks, one per kind of watched status.
enum fca_trap_rule {
    FCA_RULE_CONTROLLER, FCA_RULE_ACCEL, FCA_RULE_LOGICAL, FCA_RULE_SPARE, FCA_RULE_PHYSICAL_FIRST,
    FCA_RULE_PHYSICAL, FCA_RULE_POWER, FCA_RULE_FAN, FCA_RULE_TEMP, FCA_RULE_BACKPLANE
};

// ---- agent state ----

struct fca_frame_state {
    std::string fca_dir, stsys_dir;
    int total_failures = 0, consecutive_failures = 0;
    bool first_pass = true, connection_lost = false;
    int housekeeping_counter = 0;
    std::vector<std::string> trap_objects;   // real paths
    bool common_written = false;
    int worst_condition = 1;
};
extern fca_frame_state fca_frame;
extern const char *fca_program;
int fca_poll_period();
