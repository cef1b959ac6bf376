// The storage agents' SDI pass-through object: the equipped device table,
// the host adapter scan with its adapter maps and name table, single SCSI
// commands through the pass-through ioctl, the host adapter driver's
// controller ioctls and the storage box LED driver. Fatal conditions end
// the process (sys_error).
#pragma once
#include <cstdint>

#include "platform/sdi/sdi.h"

// ---- process-wide state ----
constexpr int SDI_KIND_VNLSC = 1;
constexpr int SDI_KIND_ADST70 = 2;
constexpr int SDI_MAP_SIZE = 8;
constexpr int SDI_COMBINED_SIZE = 7;
enum sdi_driver { SDI_VNLSC = 0, SDI_ADSS, SDI_ADSC, SDI_ADSE, SDI_ADST70, SDI_DRIVERS };

struct sdi_state {
    int maps[SDI_DRIVERS][SDI_MAP_SIZE];   // per driver: the SDI controller number of its k-th adapter, or -1
    int combined[SDI_COMBINED_SIZE];       // the agent's controller index -> SDI controller number
    int adapter_kind = SDI_KIND_VNLSC;     // of the controller being worked on
    bool locked = false;                   // plock done
    bool led_allowed = true;               // cleared for good after a failed LED open
    std::uint32_t management_board_id = 0; // the last operation 99 answer
};
extern sdi_state sdi;

constexpr int SDI_NAME_ROWS = 7;
struct hba_name_row {
    char description[64];
    int count;
    int kind;
};
const hba_name_row *hba_name_table();

// ---- requests ----
constexpr int SENSE_LENGTH = 23;
struct scsi_command_record {
    void *data;                  // data buffer
    std::uint32_t length;        // data length
    std::uint16_t direction;     // 0 reads from the device
    std::uint8_t cdb[12];        // command descriptor block
    std::uint8_t cdb_length;     // the command's length (filled by the command layer)
    std::uint8_t host_status;    // out
    std::uint8_t target_status;  // out
};
struct scsi_request {
    std::int8_t ha;              // host adapter index 0..7
    std::uint8_t target;
    std::uint8_t lun;
    scsi_command_record *command;
    std::uint8_t *sense;         // SENSE_LENGTH bytes, or null (the process-wide buffer is used)
};

// ---- interfaces ----
[[noreturn]] void sys_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void sys_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The whole device table (the caller frees it); never returns without one.
scsi_xedt *readxedt(int *count);
int count_edt_devices(const char *prefix);
int count_vnlsc_hbas();
int count_adst70_hbas();
int find_storage_box_device();
void scan_hbas();
void check_scsi_command(sdi_scb *block, scsi_command_record *command);
std::uint32_t sdi_device_number(int controller, int bus, int target, int lun);
int unixware_passthru(scsi_request *request);
int open_passthru_node(int index);
// request: a vnlsc_request (operations 7, 8, 9, 11, 13, 99), a
// vnlsc_config_request (1, 4, 5), or {32-bit row, buffer address} (6).
int controller_ioctl(int operation, void *request);
int open_led_device(int controller);
int led_ioctl(ledctl_request *request, int operation);

// The SDI sleeps (1 s busy retries and node retries, 5 s after warnings
// and errors); test-only: VNL_TEST_SDI_SLEEP_MS makes each that long.
void sdi_sleep(unsigned ms);
