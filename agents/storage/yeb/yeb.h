// vokyebd, the drive array agent: driver contexts, the current controller,
// the drive maps and the helpers the collection pass shares.
#pragma once
#include <cstdint>
#include <string>

#include "vnl/registry.h"
#include "vnl/yeb.h"

constexpr int YEB_CONTROLLERS = 32;
constexpr int YEB_SLOT_KEYS = 84;
constexpr int YEB_DRIVES = 128;
constexpr int YEB_LOGICAL_DRIVES = 32;
constexpr int YEB_PAIR_ROWS = 7;
constexpr int YEB_SPARE_ROWS = 128;
constexpr int YEB_CISS_BOARD_OFFSET_KEY = 0x40;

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
    bool extended_commands = false;
    int sas_drive_count = 128;

    std::uint16_t configured_drive_map[8] = {}, failed_drive_map[8] = {}, unconf_phys_map[8] = {},
                  missing_drive_map[8] = {};

    std::uint8_t redundant_pair_table[YEB_PAIR_ROWS][8] = {};
    int redundant_pair_count = 0;
    long spare_status_table[YEB_SPARE_ROWS][4] = {};
    int spare_status_count = 0;
    long controller_path_code[YEB_SLOT_KEYS];
    std::uint8_t controller_condition_table[YEB_SLOT_KEYS] = {};

    std::string os_release;
    std::string yeb_registry_dir, stsys_registry_dir;
    int pass_count = 1;
};
extern yeb_state yeb;
extern const char *yeb_program;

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

// Redundant pairs and spares.
int controller_is_secondary(int key);
int controller_is_primary(int key);
int partner_slot(int key);
int pair_index(int key);
int controller_instance_slot(int key);
int remember_spare_status(int key, int logical, int spare, long status);
long GetSpareStatus(int key, int logical, int spare);

int check_multipath_package();
// The BLINK_DRIVE_TRAY buffer: time at 0, one byte per drive from 8.
enum yeb_blink_target { YEB_BLINK_CONTROLLER, YEB_BLINK_PHYSICAL };
void blink_buffer(std::uint8_t *buffer, long value, yeb_blink_target target, bool sas, int drive);

// The collection pass and the frame.
void yeb_registry_dirs(const char *root);   // the two group directories and the misc path
int do_yeb();
// The current controller's identify answer, board check and slot key; 0 or -1.
int identify_controller(int index);
int do_misc();
int set_poll_frequency(long operation, registry_object *object, registry_item *item, void *value);
// The drive array condition of the controller conditions.
int misc_condition_of(const std::uint8_t *table);
