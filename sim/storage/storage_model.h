// The simulated SDI: the profile's "storage" section (host adapters and
// their targets), the equipped device table as the OS lists it, and the
// nodes simkernel serves for it:
//   /dev/.sysi86            the kernel's answer to sysi86(SI86SDIDEV)
//   /dev/.devnum/<number>   the SDI device of that number: B_EDT_CNT, B_RXEDT
//   /dev/hba/c<n>b0t7       each host adapter: SDI_IOC_PASSTHRU and the
//                           driver's controller ioctls
// Every pass-through ("passthru") and controller ioctl ("hbaioctl") goes
// into the journal.
//
//   "storage": {"sdi_device": "0x00C80000",              the SI86SDIDEV answer
//     "adapters": [{"driver": "vnlsc" | "adst70" | "adss" | "adsc" | "adse",
//                   "controller": N,                    SDI controller number 0..31
//                   "slot", "bus", "board_id", "base_io", "fault", "state" (1),
//                   "width" (8 or 16), "serial", "counters": {"soft_resets",
//                   "hard_resets", "timeouts"}, "smgr_board_id" (operation 99),
//                   "targets": [{"id", "lun", "type", "vendor", "product", "revision",
//                                "wide", "removable", "inquiry" (hex), "serial",
//                                "capacity": {"blocks", "block_size"},
//                                "stats": {"parity_errors", "phase_errors",
//                                          "select_timeouts", "msg_rejects",
//                                          "neg_speed", "neg_width"}}]}]}
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/storage/host_adapter.h"

namespace sim {

struct Machine;
class NodeServer;
class ControlServer;

// An outside array driver's node /dev/hba/hba<node>: "arrays": [{"node": N,
// "kind": "yeb" | "ciss" | "zorvsas", "controllers": [...]}] (sim/README.md
// lists a controller's keys). Names, controller information and the array
// commands the drive array agent sends; every array command goes into the
// journal ("array"), other commands are refused.
struct ArrayLogicalDrive {
    int status = 0;
    std::vector<int> drives, spares, failed;
    int block_size = 512;
    std::uint32_t blocks = 0;
    int stripe = 16;
    std::uint32_t rebuild_base = 0;
    // Spare states answered in the status (byte 498 and the fields it points at).
    struct Spare {
        int drive = 0;
        std::string state;          // configured | building | active | failed
        std::uint32_t blocks = 0;   // building: blocks left (421)
        int replaced = -1;          // active: the drive it stands for (499 + d, 843 + d)
    };
    std::vector<Spare> spare_states;
};
// One physical drive of a controller: its identity (ID_PDRIVE), the two
// RET_PHYS_STAT pages, the monitor thresholds and controls, the threshold
// violation bit, the capacity READ CAPACITY answers and its error log ring.
struct ArrayDrive {
    int number = 0;
    std::string model, serial, firmware, connector;
    int box = 0, bay = 0, sas_bus = 0, link_rate = 0, failure_code = 0, type = 0;
    int transfer = 0, features = 0, transfer_ext = 0, queueing = 0;   // ID_PDRIVE 103, 104, 106, 107
    std::uint32_t rpm = 0, blocks = 0;
    int block_size = 512;
    std::vector<std::uint8_t> stat[2] = {std::vector<std::uint8_t>(256), std::vector<std::uint8_t>(256)};
    std::vector<std::uint8_t> thresholds = std::vector<std::uint8_t>(160), controls = std::vector<std::uint8_t>(128);
    bool past = false;         // threshold violation status bit 0
    bool probe_fails = false;  // SCSI_PASSTHROUGH naming it refused
    int log_entry_size = 16, log_slots = 16, log_next = 0;
    std::uint32_t logged = 0;
    std::vector<std::uint8_t> log;  // log_slots entries of log_entry_size bytes
};
struct ArrayEdit {
    int code = 0;
    int unit = -1;  // -1: every unit
    std::size_t offset = 0;
    std::vector<std::uint8_t> bytes;
    int drive = -1;  // -1: every drive; else only commands naming that drive
};
// A storage box on a bus (position = bus) or SAS box position: the
// SENSE_BUS_PARAMETERS answer's fields.
struct ArrayBox {
    int position = 0;
    bool present = true;                 // byte 36
    std::string vendor, model, firmware, serial, port;   // port: SAS host port, 2 characters
    char backplane = '0', bays = '0', placement = 'I';
    std::string duplex = "  ";
    int total_bays = 0;                  // SAS, byte 266
    int box_on_port = 0;                 // byte 105
    int state = 0, temperature = 0, sensors = 0;   // bytes 107-109
    bool fan_degraded = false;           // byte 131 bit 0
    int speed = 0, board_revision = 0;   // bytes 132, 133
    std::uint16_t hot_plug_map = 0;      // at 216 + 2 × position
    std::map<int, std::uint16_t> bay_words;   // target: word at 41 + 2 × target
};
// A tape drive or library on a controller bus: a SCSI target reached by the
// pass-through's SCSI form (LUN address: target, bus + 1), or by ioctl 0x81
// on the SDI node of the device number its /dev/rmt nodes give (0x4202).
struct ArrayTape {
    int bus = 0;
    ScsiTarget target;
    std::vector<std::string> nodes;   // /dev/rmt paths; none: c<index>b<bus>t<id>l0
    std::uint32_t device = 0;         // its SDI device number (given when the nodes are made)
    bool sdi_fails = false;           // ioctl 0x81 refused
};
struct ArrayController {
    int index = 0;
    int slot = 0;
    std::uint32_t board_id = 0;
    bool big_maps = false;
    int buses = 2, drives_per_bus = 7;
    std::vector<int> present;
    std::vector<ArrayLogicalDrive> logical_drives;
    bool redundant = false, active = true;
    int redundancy_type = 0, redundancy_error = 0;
    int members[2] = {0, 0};
    int boxes = 0;  // identify byte 160
    std::string serial, accel_serial;
    bool down = false;              // every command and the information refused
    std::vector<int> failing;       // command codes refused
    std::vector<ArrayEdit> edits;   // answer bytes replaced
    std::vector<ArrayDrive> drives; // physical drives with a model of their own
    std::vector<ArrayBox> storage_boxes;   // bus or box positions with a model of their own
    std::vector<ArrayTape> tapes;          // non-disk targets on the buses
    std::vector<std::uint8_t> last_blink;
    std::uint64_t blink_started_us = 0;  // machine clock at the last BLINK_DRIVE_TRAY
};
struct ArrayNode {
    int node = 0;
    std::string kind;
    std::vector<ArrayController> controllers;
};

// A fibre channel host adapter's node (the profile's "torf" rows, sim/README.md):
// the torf driver with its boxes, or a ciss driver's instance and slot.
// A box row's "controllers" are the drive array controller model (slot =
// index 0 or 1) with the box's own answers per logical drive.
struct TorfBoxUnit {
    int fault_tolerance = 0;          // 0x50 type at 12
    std::uint32_t blocks_left = 0;    // 0x12 at 421
    int rebuilding = 255;             // 0x12 at 425
};
struct TorfBoxController {
    ArrayController model;
    std::vector<TorfBoxUnit> units;   // by logical drive
};
struct TorfBox {
    int state = 1;                  // first probe answer byte
    int logical_status = 0;         // first byte of the 0x12 answer
    bool silent = false;            // the probe fails
    std::vector<int> failing;       // command codes refused
    std::vector<std::uint8_t> last_blink;
    // the box's identity and array (answers of 0x66, 0x11, 0x50, 0x10, 0x12, 0x15, 0x64)
    std::string serial, name;
    int slot = 0;                   // controller slot answering
    int redundancy = 0;             // identify controller byte 106
    std::uint32_t board = 0;        // identify controller board id
    std::uint32_t drives = 0;       // present drives (narrow mask)
    std::uint32_t spares = 0;       // spare drives of every logical drive
    std::uint32_t failed = 0;       // failed-drive map of the status answer
    int logical = 0;                // logical drives, each over the drives that are not spares
    int fault_tolerance = 0;        // 0x50 type
    std::uint32_t blocks = 4000, blocks_left = 0;
    int rebuilding = 255;
    std::vector<std::string> drive_serials;   // by drive number; default D<n>
    int batteries = 0;                        // 0xC1: count at 40, charged at 42, failed at 208
    std::uint16_t batteries_charged = 0, batteries_failed = 0;
    std::int64_t accel_word = -1;             // 0xC1 status word at 32; -1 leaves the answer's
    std::vector<TorfBoxController> controllers;   // none: the answers above
    // drive monitoring and the box's own pages (torf_box_pages.cpp)
    bool monitoring = false;              // drives keep monitoring data and predict failures
    std::uint32_t predicted = 0;          // drives predicting a failure (0x15 byte 104 bit 1)
    std::uint32_t threshold_passed = 0;   // drives whose 0xA4 flags show a threshold passed
    int failure_code = 0;                 // 0x15 byte 102
    int test_current = 150;               // page 1 functional test values (page 0 100, threshold 200)
    std::uint32_t signature = 0;          // 0x11 configuration signature (first word at 54)
    std::uint32_t spare_in_use = 0;       // 0x12 spares in use (494) of logical drive spare_user
    int spare_user = 0;
    std::map<int, std::uint8_t> page_bytes;        // RECEIVE answers: (target << 16 | page << 8 | offset)
    std::string backplane_product;                 // 0x65: a valid answer with this product text
    std::map<int, std::uint8_t> backplane_bytes;   // 0x65 answer bytes by offset
    // wide addressing: the masks above as images, bit i = port i / 16, target i % 16
    bool wide = false;
    int ports = 2, per_port = 16;
    std::uint64_t blink_set_us = 0;   // machine time of the last 0x16
    std::vector<std::vector<std::uint8_t>> events;   // 0xD0 answers queued (class, subclass, detail at 4, 6, 8)
    // behind a ciss host: the box's LUN address, its INQUIRY answers and the
    // controller status byte 6 (torf_nodes.cpp)
    bool has_lun = false;
    std::uint8_t lun[8] = {};
    int device_type = 0x0C;
    std::string vendor, product;   // empty: the first known box row's
    int status = 0;
    std::uint8_t wwn[8] = {};
};
// The box's own answers from its profile row, alike with or without an array
// model behind it: drive identity (0x15), box name (0x64) and accelerator
// batteries (0xC1); other commands leave buf alone.
void torf_box_profile_answer(const TorfBox &box, int command, std::size_t drive, std::vector<std::uint8_t> &buf);
// The box answers beyond the array's own (torf_box_pages.cpp).
void torf_box_pages(const TorfBox &box, int command, const std::uint8_t *header, int unit, std::vector<std::uint8_t> &buf);
void torf_box_pages_from_profile(const nlohmann::json &row, TorfBox &box);
bool torf_box_pages_set(TorfBox &box, const std::string &key, std::uint32_t value);
// 0x17: the last 0x16 block with its elapsed seconds at 4 on the machine clock.
void torf_box_blink_state(const TorfBox &box, std::uint64_t now_us, std::vector<std::uint8_t> &buf);
// 0xD0: the oldest queued event record, all zero when none.
void torf_box_next_event(TorfBox &box, std::vector<std::uint8_t> &buf);
// simctl torf event NODE BOX CLASS SUBCLASS DETAIL [BYTE12 BYTE13]: queues a record.
bool torf_box_queue_event(TorfBox &box, const std::vector<std::string> &numbers);
// simctl torf serial NODE BOX DRIVE TEXT: drive DRIVE (0-31) answers 0x15 with another serial ("-" the default).
bool torf_box_drive_serial(TorfBox &box, const std::string &drive, const std::string &serial);
struct TorfHost {
    std::string node;               // /dev/hba/...
    std::string driver = "torf";
    std::uint32_t id = 0x59CC7200;  // controller id (node information bytes 8-11, big-endian)
    std::uint8_t wwn[8] = {0x50, 0x06, 0x0B, 0x00, 0x00, 0x11, 0x22, 0x33};
    std::uint32_t board_id = 0;     // ciss
    int slot = 0, instance = 0;     // ciss
    int info_errno = 0;             // node information fails with it
    std::vector<TorfBox> boxes;
    // ciss: the physical LUN report's entries (unset: the boxes' LUN
    // addresses) and its list length in bytes (-1: 8 per entry)
    bool report_set = false;
    std::vector<std::array<std::uint8_t, 8>> report;
    long long report_length = -1;
    std::uint8_t wwn2[8] = {};
};

class StorageModel {
public:
    explicit StorageModel(Machine &m) : m_(m) {}
    // The profile's "storage" section; none leaves the model empty.
    bool load(const nlohmann::json &profile, std::string *error);

    std::uint32_t sdi_device() const { return sdi_device_; }
    bool empty() const { return adapters_.empty() && arrays.empty() && torf.empty(); }
    std::vector<ArrayNode> arrays;
    std::vector<TorfHost> torf;
    // The last array command's request bytes, then its header's (CISS, SAS).
    std::vector<std::uint8_t> last_array_request;

    // The device table: per adapter its own entry (target 7) and one per
    // present target and LUN, in controller order.
    std::vector<scsi_xedt> edt();

    std::mutex &lock() { return mu_; }
    HostAdapter *adapter(int controller);   // under lock()
    std::vector<HostAdapter> &adapters() { return adapters_; }
    Machine &machine() { return m_; }
    // Entries B_RXEDT may copy: the count the last B_EDT_CNT reported.
    std::uint32_t reported = 0;

private:
    Machine &m_;
    std::mutex mu_;
    std::uint32_t sdi_device_ = 0x00C80000;
    std::vector<HostAdapter> adapters_;
};

// Adds the nodes above (none when the profile has no storage section).
bool add_storage_nodes(NodeServer &nodes, StorageModel &model, std::string *error);
bool add_array_nodes(NodeServer &nodes, StorageModel &model, std::string *error);
ArrayController array_controller_from_profile(const nlohmann::json &row);
// The per-drive model (array_drives.cpp): a controller's "drives" rows and
// spare states, the answers they fill and simctl array drive|spare.
ArrayDrive array_drive_from_profile(const nlohmann::json &row);
ArrayLogicalDrive::Spare array_spare_from_profile(const nlohmann::json &row);
ArrayDrive *array_drive(ArrayController &c, int d, bool make);
// Fills the answer of a per-drive command naming drive d (page: RET_PHYS_STAT's).
void array_drive_answer(ArrayController &c, int code, int d, int page, std::vector<std::uint8_t> *b);
void array_spare_answer(const ArrayController &c, const ArrayLogicalDrive &ld, bool sas, int per,
                        std::vector<std::uint8_t> *b);
std::string array_drive_control(ArrayController &c, const std::vector<std::string> &a, std::uint64_t now_us, bool *ok);
std::string array_spare_control(ArrayController &c, const std::vector<std::string> &a, bool *ok);
// Storage boxes (array_boxes.cpp): the profile rows, the bus parameter
// answer of a position with a row (false: none) and simctl array box.
ArrayBox array_box_from_profile(const nlohmann::json &row);
bool array_box_answer(const ArrayController &c, int position, std::vector<std::uint8_t> *b);
std::string array_box_control(ArrayController &c, const std::vector<std::string> &a, bool *ok);
std::string array_tape_control(ArrayController &c, const std::vector<std::string> &a, bool *ok);
// A "tapes" row (bus and a SCSI target row), the tape a LUN address names
// (null: none) and the answer of one SCSI command to it.
ArrayTape array_tape_from_profile(const nlohmann::json &row);
ArrayTape *array_tape(ArrayController &c, const std::uint8_t *lun);
// simctl array ... (sim/README.md).
void add_array_controls(ControlServer &control, StorageModel &model);
bool add_torf_nodes(NodeServer &nodes, StorageModel &model, std::string *error);
TorfHost torf_host_from_profile(const nlohmann::json &row);
// simctl torf ... (sim/README.md).
void add_torf_controls(ControlServer &control, StorageModel &model);
// A box's "controllers" rows; its answer from the controller model (0, or
// EIO when refused), and simctl torf unit|down|blink (under the model lock).
std::vector<TorfBoxController> torf_box_controllers_from_profile(const nlohmann::json &rows);
// header: the pass-through block's 16 header bytes; type 0x27 sends buf.
int torf_box_model_command(StorageModel &model, TorfBox &box, const std::uint8_t *header, int type,
                           std::vector<std::uint8_t> &buf);
std::string torf_box_control(TorfBox &box, const std::vector<std::string> &args, bool *ok);
// One drive array controller command answered by the controller model in
// its yeb form (array_nodes.cpp), under lock(); false when refused.
bool array_controller_answer(StorageModel &model, ArrayController &c, int code, int unit, std::uint32_t parameter,
                             std::vector<std::uint8_t> *data);
// simctl scsi ... (sim/README.md).
void add_storage_controls(ControlServer &control, StorageModel &model);

// A control's number word (any base strtoll takes) within lo..hi.
bool control_number(const std::string &w, long long lo, long long hi, long long *out);
// The key of a target's further answer (ScsiTarget::pages) from a control's
// words at `at`: "log|mode|vpd CODE" (CODE in hex) or "defects|receive|elements".
// The number of words it took, 0 when they name no page.
std::size_t control_page_key(const std::vector<std::string> &words, std::size_t at, std::string *key);

}  // namespace sim
