// Stand-in for the target's SDI headers and calls, shared by the storage
// agents and the simulated host adapters: the ioctl numbers, the equipped
// device table entry, the SCSI control block and the pass-through argument,
// the vnlsc driver's requests and answers, the temporary node of a device
// number and plock. The layouts are ours, documented here; the fields the
// agents use sit at the positions they read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/devio/sysi86.h"   // sysi86(SI86SDIDEV, &number)

// ---- ioctl numbers ----
constexpr int B_GETDEV = 0x4202;               // a target node's SDI device number (32-bit word out)
constexpr int B_RXEDT = 0x4207;                // the whole equipped device table
constexpr int B_EDT_CNT = 0x4208;              // its number of entries (32-bit word out)
constexpr int SDI_SEND = 0x81;                 // one command on an SDI device node
constexpr int SDI_IOC_PASSTHRU = 0x5344490F;   // one command through a host adapter node
// The vnlsc driver's controller ioctls (array drivers use some of the same numbers).
constexpr int VNLSC_IOC_CONFIG = 0x53444900;        // operation 1
constexpr int VNLSC_IOC_SET = 0x53444901;           // operation 4
constexpr int VNLSC_IOC_CLEAR = 0x53444902;         // operation 5
constexpr int VNLSC_IOC_OP11 = 0x53444903;          // operation 11
constexpr int VNLSC_IOC_OP13 = 0x53444904;          // operation 13
constexpr int VNLSC_IOC_CNTLR_STATS = 0x53444905;   // operation 7
constexpr int VNLSC_IOC_TARGET_STATS = 0x53444906;  // operation 8
constexpr int VNLSC_IOC_CNTLR_INFO = 0x53444907;    // operation 9
constexpr int VNL_CHA_SMGR_INFO = 0x53444908;       // operation 99
constexpr int LEDCTL_BOX_INFO = 0x5344490A;
constexpr int LEDCTL_BOX_STATUS = 0x5344490B;

// ---- equipped device table ----
constexpr std::uint8_t ID_PROCESSOR = 3;   // a host adapter itself, or a box controller
constexpr std::size_t XEDT_INQ_SIZE = 64;
struct scsi_xedt {
    std::uint32_t xedt_lun;          // 0
    std::uint32_t xedt_ordinal;      // 4: the entry's number in the table
    std::uint32_t xedt_reserved;     // 8
    std::uint8_t xedt_pdtype;        // 12: peripheral device type
    std::uint8_t xedt_qual;          // 13
    std::uint16_t xedt_ctl;          // 14: SDI controller number
    std::uint16_t xedt_target;       // 16
    std::uint8_t xedt_bus;           // 18
    std::uint8_t xedt_pad[10];       // 19
    char xedt_tcinq[XEDT_INQ_SIZE];  // 29: "(vnlsc,0) ..." or vendor, product, revision
    std::uint8_t xedt_tail[3];       // 93
};
static_assert(sizeof(scsi_xedt) == 96);
static_assert(offsetof(scsi_xedt, xedt_pdtype) == 12);
static_assert(offsetof(scsi_xedt, xedt_ctl) == 14);
static_assert(offsetof(scsi_xedt, xedt_target) == 16);
static_assert(offsetof(scsi_xedt, xedt_bus) == 18);
static_assert(offsetof(scsi_xedt, xedt_tcinq) == 29);

// ---- SCSI control block and pass-through ----
constexpr std::uint32_t SCB_TYPE = 2;
constexpr std::uint16_t SCB_READ = 1;
constexpr std::uint16_t SCB_WRITE = 0;
constexpr std::uint32_t SDI_ASW = 1;              // done
constexpr std::uint32_t SDI_CKSTAT = 0xD000000E;  // check the target status
constexpr std::uint32_t SDI_HAERR = 0xE000000B;   // host adapter error
constexpr std::uint8_t S_GOOD = 0;
constexpr std::uint8_t S_CKCON = 2;               // CHECK CONDITION
struct sdi_scb {
    std::uint32_t sb_type;       // 0: SCB_TYPE
    std::uint32_t sc_comp_code;  // 4: out
    std::uint32_t sc_cmdpt;      // 8: address of the command bytes
    std::uint32_t sc_cmdsz;      // 12
    std::uint32_t sc_datapt;     // 16: address of the data
    std::uint32_t sc_datasz;     // 20
    std::uint32_t sc_time;       // 24: time limit in milliseconds
    std::uint16_t sc_mode;       // 28: SCB_READ or SCB_WRITE
    std::uint8_t sc_status;      // 30: out, the target status
    std::uint8_t sc_fill;        // 31
    std::uint32_t sc_resid;      // 32: out, bytes not transferred
    std::uint32_t sc_link;       // 36
};
static_assert(sizeof(sdi_scb) == 40);
static_assert(offsetof(sdi_scb, sc_comp_code) == 4 && offsetof(sdi_scb, sc_status) == 30);
struct sdi_passthru_arg {
    std::uint32_t sp_dev;   // 0: SDI device number of the target
    sdi_scb sp_scb;         // 4
};
static_assert(sizeof(sdi_passthru_arg) == 44);

// ---- SDI_SEND on an SDI device node: one command, 68 bytes, zero except ----
#pragma pack(push, 1)
struct sdi_send_block {
    std::uint32_t two;          // 0: 2
    std::uint8_t zero1[12];
    std::uint32_t cdb;          // 16: address of the command bytes
    std::uint32_t buffer;       // 20: address of the data
    std::uint8_t zero2[20];
    std::uint16_t one;          // 44: 1
    std::uint8_t zero3[6];
    std::uint32_t cdb_length;   // 52
    std::uint32_t length;       // 56: data bytes
    std::uint8_t zero4[8];
};
#pragma pack(pop)
static_assert(sizeof(sdi_send_block) == 68 && offsetof(sdi_send_block, cdb) == 16 &&
              offsetof(sdi_send_block, buffer) == 20 && offsetof(sdi_send_block, one) == 44 &&
              offsetof(sdi_send_block, cdb_length) == 52 && offsetof(sdi_send_block, length) == 56);

// ---- vnlsc controller requests and answers (little-endian words) ----
struct vnlsc_request {          // operations 7, 8, 9, 11, 13
    std::uint8_t ha;            // 0: host adapter index (or the driver's controller number)
    std::uint8_t target;        // 1: operation 8
    std::uint16_t length;       // 2: answer bytes
    std::uint32_t buffer;       // 4: answer address
};
static_assert(sizeof(vnlsc_request) == 8);
struct vnlsc_config_request {   // operations 1, 4, 5
    std::uint32_t kind;         // 0: 0 for a vnlsc adapter
    std::uint32_t arg;          // 4: the argument handed to the driver
    std::uint8_t reserved[8];   // 8
    std::uint8_t ha;            // 16
    std::uint8_t pad[3];
};
static_assert(sizeof(vnlsc_config_request) == 20 && offsetof(vnlsc_config_request, ha) == 16);
struct vnl_smgr_params {        // operation 99's parameter block
    std::uint32_t one;              // 0: 1
    std::uint32_t driver_version;   // 4: "8.24" packed big-endian
    std::uint32_t zero;             // 8
    std::uint32_t reserved[2];      // 12
    std::uint32_t board_id;         // 20: out, the management board id
    std::uint32_t tail[2];          // 24
};
static_assert(sizeof(vnl_smgr_params) == 32 && offsetof(vnl_smgr_params, board_id) == 20);
struct vnl_smgr_header {        // operation 99
    std::uint32_t zero0;        // 0
    std::uint32_t params;       // 4: address of a vnl_smgr_params
    std::uint32_t zero1;        // 8
    std::uint8_t ha;            // 12
    std::uint8_t zero2[2];      // 13
    std::uint8_t pad;           // 15
};
static_assert(sizeof(vnl_smgr_header) == 16);
struct ledctl_request {
    char driver[8];             // 0: "vnlsc" or "adst70", NUL-filled
    std::uint8_t ha;            // 8
    std::uint8_t pad;           // 9
    std::uint16_t length;       // 10
    std::uint32_t buffer;       // 12
};
static_assert(sizeof(ledctl_request) == 16);

struct vnlsc_cntlr_info {       // operation 9: 48 bytes
    std::uint8_t slot;          // 0
    std::uint8_t reserved0[15];
    std::uint32_t base_io;      // 16: low 16 bits also the spin-up key
    std::uint32_t reserved1;
    std::uint32_t board_id;     // 24
    std::uint32_t fault;        // 28: 8 or 32 a failed controller
    std::uint32_t reserved2;
    std::uint32_t state;        // 36: 1 working
    std::uint32_t reserved3;
    std::int8_t bus;            // 44
    std::uint8_t reserved4[3];
};
static_assert(sizeof(vnlsc_cntlr_info) == 48 && offsetof(vnlsc_cntlr_info, base_io) == 16 &&
              offsetof(vnlsc_cntlr_info, board_id) == 24 && offsetof(vnlsc_cntlr_info, fault) == 28 &&
              offsetof(vnlsc_cntlr_info, state) == 36 && offsetof(vnlsc_cntlr_info, bus) == 44);
struct vnlsc_cntlr_stats {      // operation 7: 132 bytes
    std::uint8_t reserved[100];
    std::uint32_t soft_resets;  // 100
    std::uint32_t hard_resets;  // 104
    std::uint32_t timeouts;     // 108
    std::uint32_t bus_width;    // 112: 8 or 16
    char serial[16];            // 116
};
static_assert(sizeof(vnlsc_cntlr_stats) == 132 && offsetof(vnlsc_cntlr_stats, soft_resets) == 100 &&
              offsetof(vnlsc_cntlr_stats, serial) == 116);
struct vnlsc_target_stats {     // operation 8: 160 bytes
    std::uint8_t reserved[128];
    std::uint32_t parity_errors;    // 128
    std::uint32_t phase_errors;     // 132
    std::uint32_t select_timeouts;  // 136
    std::uint32_t msg_rejects;      // 140
    std::uint32_t reserved2[2];     // 144
    std::uint32_t neg_speed;        // 152
    std::uint32_t neg_width;        // 156
};
static_assert(sizeof(vnlsc_target_stats) == 160 && offsetof(vnlsc_target_stats, parity_errors) == 128 &&
              offsetof(vnlsc_target_stats, neg_speed) == 152);
struct ledctl_bay {             // 12 bytes, one per target id
    std::uint8_t reserved[9];
    std::uint8_t state;         // 9: 7 a failed drive
    std::uint16_t flags;        // 10
};
struct ledctl_box_info {        // LED operation 1: 192 bytes
    ledctl_bay bays[16];
};
static_assert(sizeof(ledctl_bay) == 12 && offsetof(ledctl_bay, state) == 9 && sizeof(ledctl_box_info) == 192);

// ---- temporary node of a device number ----
// The target makes a character device node with mknod(2). Here a node of a
// device number is a regular file, mode 0400, holding "char <8 hex digits>\n",
// inside a private directory made by mkdtemp (0700) under the rooted scratch
// prefix /tmp/scsi*; opening it reaches simkernel's socket for that number,
// SDI_DEVNUM_NODE with the number, through platform/devio. No real device
// node is ever made (its number would reach a driver of this machine).
constexpr const char *SDI_DEVNUM_NODE = "/dev/.devnum/%08x";
std::string sdi_devnum_node(std::uint32_t number);
// Makes the directory and the node of `number` in it; the node's path goes
// to `path`. 0, or -1 with errno (nothing is left behind).
int sdi_make_temp_node(std::uint32_t number, std::string *path);
// Opens a node made above (O_NOFOLLOW: a link is refused); a devio descriptor,
// or -1 with errno.
int sdi_open_temp_node(const std::string &path, int oflags);
// Removes the node and its directory.
void sdi_remove_temp_node(const std::string &path);

// ---- plock ----
constexpr int PROCLOCK = 1;
// Recorded only (nothing is locked here); always 0.
int plock(int op);
int plock_calls();
