// Records of the outside fibre channel array driver (torf) reached through
// the /dev/hba/... nodes named to vokfcad: the ioctl argument, the
// pass-through block and the answers the agent reads. i386 layouts, shared
// by the agent and the simulated nodes.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(sizeof(long) == 4, "the torf records are i386 layouts");

constexpr int TORF_IOC_SLOT_INFO = 0x53444902;     // ciss: slot answer of a device instance
constexpr int TORF_IOC_CISS_PASSTHRU = 0x53444903;
constexpr int TORF_IOC_DRIVER_NAME = 0x53444904;   // 256-byte name
constexpr int TORF_IOC_NODE_INFO = 0x53444905;
constexpr int TORF_IOC_BOX_PROBE = 0x53444906;
constexpr int TORF_IOC_PASSTHRU = 0x53444907;
constexpr int TORF_IOC_CNTLR_INFO = 0x53444909;

constexpr std::size_t TORF_NAME_SIZE = 256;
// Node information: the slot word (little-endian) at 8, which the same four
// bytes read big-endian make the controller id; the world wide name at 16;
// the number of boxes at 40.
constexpr std::size_t TORF_NODE_INFO_SIZE = 64;
constexpr std::size_t TORF_NODE_SLOT = 8;
constexpr std::size_t TORF_NODE_WWN = 16;
constexpr std::size_t TORF_NODE_BOXES = 40;
constexpr std::size_t TORF_PROBE_SIZE = 16;        // byte 0: 1, 2 or 3 when the box answers
constexpr std::size_t TORF_SLOT_ANSWER_SIZE = 27;  // board id at 6, 16-bit slot at 21
constexpr std::size_t TORF_SLOT_BOARD = 6;
constexpr std::size_t TORF_SLOT_SLOT = 21;

#pragma pack(push, 1)

// The argument of every torf ioctl.
struct torf_ioctl_arg {
    std::uint32_t controller;  // logical controller number
    std::uint32_t box;
    std::uint32_t zero1;
    std::uint32_t zero2;
    std::uint32_t data;        // address of the request's data
};
static_assert(sizeof(torf_ioctl_arg) == 20);

// The pass-through block of TORF_IOC_PASSTHRU (73 bytes).
struct torf_passthru_block {
    std::uint8_t header[16];   // 0: 0x26 read / 0x27 write, 1 unit, 2-5 parameters, 6 command, 7-8 length (BE)
    std::uint8_t direction;    // 16: SCSI form: the request's direction
    std::uint8_t reserved1;
    std::uint16_t unit;        // 18
    std::uint32_t length;      // 20
    std::uint8_t reserved2[44];
    std::uint32_t data;        // 68: address of the transfer buffer
    std::uint8_t type;         // 72: 0x26, or 0x27 for a command that sends data
};
static_assert(sizeof(torf_passthru_block) == 73);
static_assert(offsetof(torf_passthru_block, unit) == 18 && offsetof(torf_passthru_block, data) == 68);

// The controller information request of TORF_IOC_CNTLR_INFO.
struct torf_cntlr_info_request {
    std::uint32_t code;
    std::uint32_t buffer;
    std::uint32_t length;
};
static_assert(sizeof(torf_cntlr_info_request) == 12);

#pragma pack(pop)
