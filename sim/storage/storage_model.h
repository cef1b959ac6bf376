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
//
// `storage/` — the simulated SDI (profile key `storage`, described at the head of
// `storage/storage_model.h`): host adapters (`host_adapter.*`; the drivers in `hba_vnlsc.cpp` and
// `hba_adst70.cpp`, which also lists adss, adsc and adse), SCSI targets (`scsi_target.*`: INQUIRY with
// the unit serial number page 0x80, TEST UNIT READY, READ CAPACITY, REQUEST SENSE, and a target's
// "pages" key: "log XX", "mode XX", "vpd XX", "defects", "receive" (the 0x08 read), "elements" (READ
// ELEMENT STATUS) in hex, cut at the command's allocation length; other commands answer CHECK
// CONDITION, illegal request; an adapter's "box" key gives the LED node /dev/ledctl/c<n>b0t<id> of
// each "VARNEL MERVANTA" processor its box status and bay entries), and the nodes (`sdi_nodes.cpp`):
// `/dev/.sysi86` answers `sysi86(SI86SDIDEV)`, `/dev/.devnum/<8 hex digits>` is the SDI device of that
// number (B_EDT_CNT, B_RXEDT: per adapter its own entry at target 7, type 3, "(driver,n) ...", then
// one per present target and LUN; B_RXEDT copies at most the count B_EDT_CNT last reported), and
// `/dev/hba/c<n>b0t7` per adapter: SDI_IOC_PASSTHRU (the device number decoded as the agents pack it;
// result 16 while a target is busy; completion 1, 0xD000000E with status 2 for a CHECK CONDITION,
// 0xE000000B for a target that is gone or absent) and the controller ioctls 7, 8, 9 and 99 (adst70: 7,
// 8, 9). The temporary node an agent makes for a device number (`platform/sdi`) reaches the
// `/dev/.devnum` socket. Journal kinds `sdi` (SI86SDIDEV, B_EDT_CNT, B_RXEDT), `passthru` (`c1 dev
// 0x00C40034 cdb 12 00 00 00 60 00 len 96 mode 1 time 3600000 -> 0x00000001 status 0`, or `-> busy`)
// and `hbaioctl` (`c1 op 9 index 1`; operation 8 adds the target, 99 the driver version word). A
// profile row:  "storage": {"sdi_device": "0x00C80000", "adapters": [ {"driver": "vnlsc",
// "controller": 1, "slot": 3, "bus": 0, "board_id": "0x00011000", "base_io": "0x5000", "fault": 0,
// "state": 1, "width": 16, "serial": "...", "counters": {"soft_resets": 0, "hard_resets": 0,
// "timeouts": 0}, "smgr_board_id": "0xB1A959CC",       (operation 99 answers only with it) "targets":
// [{"id": 5, "lun": 0, "type": 0, "vendor": "...", "product": "...", "revision": "...", "wide": true,
// "removable": false, "inquiry": "hex (all 96 bytes, in place of the fields)", "serial": "page 0x80
// text", "capacity": {"blocks": N, "block_size": 512}, "stats": {"parity_errors": 0, "phase_errors":
// 0, "select_timeouts": 0, "msg_rejects": 0, "neg_speed": 0, "neg_width": 0}}]}]}  The default machine
// has one vnlsc adapter (controller 0, slot 3) with a disk at target 0. The storage section's "torf"
// key makes fibre channel host adapter nodes (`torf_nodes.cpp`): `[{"node": "/dev/hba/NAME", "driver":
// "torf" | "ciss", "id" (controller id, 0x59CC7200), "wwn" (16 hex digits), "boxes": [{"state" (probe
// answer, 1), "logical_status" (first byte of the 0x12 answer), "silent", "failing" (codes), "serial",
// "name", "slot" (answering controller), "redundancy" (0x11 byte 106), "board" (0x11 board id),
// "drives" and "spares" (narrow masks), "failed", "logical" (count, each over the drives that are not
// spares), "fault_tolerance", "blocks", "blocks_left", "rebuilding"}], "board_id", "slot", "instance"
// (ciss)}]`. A box with these answers 0x66 (slot, serial at 4, controller serials at 44 and 116),
// 0x11, 0x50, 0x10, 0x12 (status byte, failed mask at 1, blocks left at 421, rebuilding drive at 425),
// 0x15 (serial "D<n>" at 52) and 0x64 (name at 82). They answer the driver name, the node information
// (the id at bytes 8-11 big-endian, which is also the slot word, the world wide name at 16, the box
// count at 40; ciss: the instance), the ciss slot answer (board id at 6, slot at 21), the box probe,
// the pass-through block (answers zero filled; 0x16's data kept) and the controller information
// request. Every request goes into the journal kind `torf` (`/dev/hba/torf0 command controller 0 box 0
// header 2600...  unit 0 length 1024 type 38`). simctl: `torf info NODE ERRNO` (node information
// fails; 0 mends), `torf silent NODE BOX on|off` (the probe and the box's commands fail), `torf fail
// NODE BOX CODE on|off` (a command fails on a box), `torf set NODE BOX
// logical_status|failed|blocks_left|rebuilding|batteries|batteries_charged| batteries_failed VALUE`
// (the last three: 0xC1's count at 40 and the masks at 42 and 208), `torf name NODE BOX TEXT`. The
// default machine has one torf host /dev/hba/torf0 with one box, named in vokfcad's agent line. A box
// row's "controllers" (`torf_box.cpp`) makes its array controllers the drive array controller model:
// rows with the keys of an "arrays" controller ("index" 0 or 1 is the box slot, "slot", "board_id" in
// the model's form (0x59CCE001 reads as the box board 0xE00159CC), "serial", "present",
// "logical_drives", "redundant", "failing", "edits", "down"), each logical drive adding
// "fault_tolerance" (0x50 type at 12), "blocks_left" (0x12 at 421) and "rebuilding" (0x12 at 425). The
// controller in the box's "slot" answers every command the model knows (0x10, 0x11, 0x12, 0x15, 0x17
// with its blink clock, 0x50, 0x64, 0x65, 0x66, 0x82, 0xA0-0xA9, 0xC1; 0x16's data is its blink block)
// and the box adds its own over the model's answer: 0x66 the slot at 0, the box serial at 4, the
// controller serials at 44 and 116 (the partner's when redundant), 0x50 the configuration word and
// byte 10, 0x12 the rebuild progress, 0x15 the drive's identity, 0x64 the box name, 0xC1 the
// batteries; 0x67, 0x70 and 0xD0 answer zeros, other codes fail. The box's "failing" and "silent" come
// first. simctl: `torf unit NODE BOX UNIT status|failed|blocks_left|rebuilding|fault_tolerance VALUE`
// (failed: a narrow mask), `torf down NODE BOX SLOT on|off` (that controller refuses every command),
// `torf blink NODE BOX` (the answering controller's last blink block: "time T drives D..." or "none").
// Further box answers (`torf_box_pages.cpp`): box keys "monitoring" (0x15 byte 101 and the prediction
// bit 2 of byte 104; 0xA0 page 0 with reference minutes 60 x (1000 + drive) at 68, page 1 with spin-up
// 250 at 132 and the three test values at 136-140, 100 on page 0; 0xA2 thresholds 300 at 42, 200 at
// 46-50, 50 at 52; 0xA4 flags with bit 13 at 28-40), "predicted" and "threshold_passed" (drive masks:
// 0x15 byte 104 bit 1, 0xA4 word 40 bit 12), "failure_code" (0x15 byte 102 of a failed drive),
// "test_current" (150), "signature" (0x11 word at 54), "spare_in_use" and "spare_user" (0x12 map at
// 494 of that logical drive, 0-based), "backplane_product" (0x65 answers valid at 36 with this product
// at 16, vendor "SIMBP", serial "BP<serial>"; 0x65 always has firmware "0100" at 32), "wide" with
// "ports" and "per_port" (0x11 bytes 41/44/53, the masks as images: bit i is port i / 16, target i %
// 16, at 54, 98/114, 539/827 and the rebuilding drive at 987). 0x66 carries board serials "SB<serial>"
// at 180 and "PB<serial>" at 212 with revision 01 02 03 at 203, the fan serial at 276 and supply
// serials at 308/340 (firmware 2.05). RECEIVE (operation 0x08, target in the block's unit) answers
// environment pages 131 (fan flags 0x40 at 2), 132 (supplies 0x40, 0x41 at 2 and 4), 133 (four
// sensors: flags 0x44, current 30, limit 60, threshold 50) and 135 (bays 7 at 4, 0x44 at 6). 0x50
// gives a stripe of 128 blocks at 50, 0x70 an auto-reliability delay of 150 at 100. 0x17 answers the
// last 0x16 block with the seconds since it on the machine clock at 4; 0xD0 answers queued event
// records, all zero when none. Box key "accel_word" puts that 0xC1 status word at 32 (low bits 1
// enabled, 2 temporarily and 4 permanently disabled). simctl: `torf set NODE BOX` also takes these
// keys and `drives`, `page.TARGET.PAGE.OFFSET` (a RECEIVE byte) and `backplane.OFFSET` (a 0x65 byte);
// `torf event NODE BOX CLASS SUBCLASS DETAIL [BYTE12 BYTE13]` queues an event record (at most 64);
// `torf serial NODE BOX DRIVE TEXT` gives drive 0-31 another serial ("-" the default). A "ciss" row's
// boxes are reached by their LUN address: box keys "lun" (16 hex digits, the box word is its first
// four bytes little-endian), "type" (INQUIRY device type, 0x0C), "vendor" and "product" (INQUIRY
// texts; empty: the first row of `include/vnl/fca_known_boxes.h`), "status" (byte 6 of the controller
// status answer, 0), "wwn" (its page 0xC0 name); host keys "report" (the physical LUN report's
// entries, 16 hex digits each; without it the boxes' addresses), "report_length" (the list length in
// bytes; 8 per entry without it) and "wwn2" (the second name of the adapter's page 0xC0, "wwn" the
// first). The host answers the ciss pass-through 0x53444903 ({instance, 314, block}): LUN 0 REPORT
// PHYSICAL LUNS (0xC3) and INQUIRY page 0xC0; a box's LUN standard INQUIRY and page 0xC0, controller
// status 0xC0 (28 bytes whatever the length bytes say), array commands in the 10-byte form (0x26/0x27,
// unit, parameters, code, length) and SCSI commands, both answered as the torf pass-through answers
// the box (its "controllers", "failing", "silent"). A command the device fails sets the block's status
// byte 41 to 1; another instance is refused without it. Each goes into the journal (`/dev/hba/ciss0
// ciss 2 lun 010000c000000000 cdb 26000000000011020000 length 512 dir 0 tag 10`, tag: bytes 24-25).
// simctl: `torf report NODE HEX...|none|boxes` (the report's entries, an empty list, the boxes'
// addresses), `torf report NODE length BYTES|-`, `torf set NODE BOX status VALUE`; the box controls
// above take the box's position in "boxes". The storage section's "arrays" key makes the outside array
// drivers' nodes `/dev/hba/hba<n>` (`array_nodes.cpp`): `[{"node": N, "kind": "yeb" | "ciss" |
// "zorvsas", "controllers": [...]}]`; they answer the driver name, the controller information (yeb:
// slot at 0 and 48; CISS, SAS: at 21) and one controller model's array commands: identify (board id
// stored b1 b0 b3 b2, the small, big and SAS present maps, counts, bytes 105-108, 160), logical drive
// status, configuration and identify, controller parameters, redundant parameters, ID_PDRIVE (byte 101
// set for a present drive), RET_PHYS_STAT, M&P thresholds and controls, the error log (empty; see the
// drive model below), posted-write status, bus parameters (byte 36, SAS 266 set), threshold status,
// subsystem information, the performance commands and BLINK_DRIVE_TRAY (kept); others are refused. A
// controller's keys: `index`, `slot`, `board_id`, `big_maps`, `buses` (2), `drives_per_bus` (7),
// `present` (drive numbers), `logical_drives` (`[{"status" (0; unlisted units answer 2), "drives",
// "spares", "failed", "block_size" (512), "blocks", "stripe" (16), "rebuild_base"}]`), `redundant`
// (`{"active", "type", "error", "members": [A, B]}`), `boxes` (byte 160), `serial`, `accel_serial`,
// `down`, `failing` (codes) and `edits` (`[{"code", "unit", "offset", "hex", "drive"}]`, answer bytes
// replaced; `drive` only in the answers to a per-drive command naming that drive). Every array command
// goes into the journal kind `array` (`hba1 ciss 0 code 17 unit 0 param 0 dir 0 len 512 drive 0`).
// simctl: `array fail NODE INDEX CODE on|off` (a command refused), `array down NODE INDEX on|off` (the
// controller refuses everything, its information too), `array edit NODE INDEX CODE OFFSET HEX|- [UNIT
// [DRIVE]]` (answer bytes edited; `-` removes the edit), `array blink NODE INDEX` (the last blink
// buffer's time and drive bytes). SENSE_BLINKING_DRIVE_TRAY answers that buffer with the seconds since
// it came (machine clock) at 4. SCSI_PASSTHROUGH (0x91, yeb form) answers READ CAPACITY's 8 bytes
// (zero; `edits` fill them) and journals its descriptor (`hba0 yeb 0 scsi target 2 bus 0 cdb
// 25000000000000000000`). Physical drives with a model of their own (`array_drives.cpp`): a
// controller's `drives` key, `[{"drive": N (0-127), "model", "serial", "firmware", "connector" (2
// characters), "box", "bay", "sas_bus", "link_rate", "failure_code", "type", "transfer", "features",
// "transfer_ext", "queueing", "rpm", "blocks", "block_size" (512), "stats": {NAME: VALUE},
// "functional": [[CURRENT, BASE], ...] (up to three), "thresholds": {NAME: {"control", "value"}},
// "past", "probe_fails", "log": {"entry_size" (16), "slots" (16)}}]`. They fill ID_PDRIVE (block size
// at 2, blocks 4, model 12, serial 52, firmware 92, failure code 102, transfer 103, features 104, 106,
// queueing 107, connector 112, box 114, bay 115, rpm 116, type 120, SAS bus 1220, link rate 1224),
// RET_PHYS_STAT's first page (serial at 0, the counters, the functional tests' current values at 136)
// and second page (firmware at 20, spinup time at 132, the functional tests' bases at 136), the M&P
// thresholds and controls (each NAME's control word and value), the threshold violation status (byte N
// bit 0 when `past`), READ CAPACITY (last block and block length, big-endian, from `blocks` and
// `block_size`; refused when `probe_fails`; the drive is bus × drives per bus (7 small) + target) and
// the error log (entry size, slots, next position, count logged, the ring). NAMEs: `fact_reallocs`,
// `used_reallocs`, `ref_minutes`, `hreads`, `reads`, `hwrites`, `writes`, `hseeks`, `seeks`,
// `hard_read_errs`, `recv_read_errs`, `hard_write_errs`, `recv_write_errs`, `hseek_errs`, `seek_errs`,
// `drq_timeouts`, `other_timeouts`, `spinup_retries`, `bad_recv_reads`, `bad_recv_writes`,
// `format_errs`, `post_errs`, `not_ready_errs`, `realloc_aborts`, `irq_deglitches`, `bus_faults`,
// `hot_plugs`, `media_errs`, `hardware_errs`, `aborted_cmds`, `spin_up_errs`, `bad_target_errs`,
// `spinup_time` (statistics); thresholds take the same names (no value for `used_reallocs`,
// `spinup_time`, `funct_test1`-`3`). A logical drive's `spare_states` (`[{"drive", "state":
// "configured" | "building" | "active" | "failed", "blocks", "replaced"}]`) fill its status answer:
// byte 498 (bit 0 for any, 2 building, 0x10 active, 0x20 failed), while building status 5 (when the
// profile's is 0), blocks left at 421 and the drive at 425 (SAS 987), for an active spare its bit in
// the words at 827 and the drive it replaced at 499 + N and 843 + N. Edits still apply over all of
// these. simctl: `array drive NODE INDEX DRIVE failed|missing|past|probe on|off` (the drive in its
// logical drives' failed maps; out of the present map; the violation bit; READ CAPACITY refused), `...
// set FIELD VALUE` (a key above), `... stat NAME VALUE`, `... functional 1-3 CURRENT BASE`, `...
// threshold NAME CONTROL [VALUE]`, `... log scsi SENSE [BLOCK]` and `... log cam STATUS [SENSE
// [BLOCK]]` (an entry at the next position, the machine clock's seconds as its time; the ring wraps),
// `... log layout SIZE SLOTS` (an empty log of that layout); `array spare NODE INDEX UNIT DRIVE
// configured | building BLOCKS | active [REPLACED] | failed | none`. A controller's `storage_boxes`
// (`[{"position" (0-7: the bus, or the SAS box position), "present" (true; byte 36), "vendor",
// "model", "firmware", "serial", "backplane", "bays", "placement" (one character each; 25, 27, 28),
// "duplex" (two characters, 30), "port" (SAS host port, 214), "box_on_port" (105), "total_bays" (SAS,
// 266), "state", "temperature", "sensors" (bits, 107-109), "fan_degraded" (131 bit 0), "speed" (132),
// "board_revision" (133), "hot_plug_map" (216 + 2 × position), "bay_words" ({TARGET: word at 41 + 2 ×
// target})}]`) answer SENSE_BUS_PARAMETERS for their position (others answer as before); simctl `array
// box NODE INDEX POSITION state|temperature|sensors|hot_plug BITS`, `... fan_degraded|present on|off`
// and `... bay TARGET WORD`. Its `tapes` (`[{"bus", then a SCSI target row: "id", "inquiry", "serial",
// "pages"…}]`) answer the CISS and SAS pass-through's SCSI form by the LUN address (target at 6, bus +
// 1 at 7; journalled as `lun <8 bytes> cdb <bytes>`), set their bits in the identify answer's non-disk
// map at 86 and get a node /dev/rmt/c<index>b<bus>t<id>l0 that opens (or the names in the row's
// `"nodes"`, each a name under /dev/rmt/: the yeb agent's probe opens c<index>b<bus>…, its controller
// object c0b<bus + 1>…). Each tape node answers B_GETDEV (0x4202) with the tape's own SDI device
// number (journalled `rmt <path> B_GETDEV <number>`), and the SDI node of that number
// (/dev/.devnum/<number>, what the agent's temporary node opens) runs SDI_SEND (0x81) blocks on the
// same tape model, each journalled whole as `sdi <bus> <id> block <68 bytes> cdb <bytes>` (` ->
// failed` or ` -> status N` when refused with EIO: silent, failing, or not GOOD); simctl `array tape
// NODE INDEX BUS ID gone on|off` (silent, out of the map), `... sdi_fail on|off` (0x81 refused for
// that tape), `... page KIND [CODE] HEX` (a target page: `log 02`, `vpd CC`, `elements`…), `...
// counters write|read REWRITES CORRECTED BYTES UNCORRECTED` (log page 0x02 or 0x03, parameters 2, 3, 5
// and 6 of 4 bytes), `... cleaning BITS COUNT` (log page 0x3E: parameter 1 of 4 bytes, bits 24-26 the
// cleaning bits, parameter 3 the cleaning count) and `... elements COUNT [ID ...]` (the READ ELEMENT
// STATUS answer: COUNT in its header, one 36-byte data transfer descriptor per ID with the identifier
// at 16, 20 characters); a counter or COUNT `-` leaves that parameter out, an ID `-` is blank.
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
