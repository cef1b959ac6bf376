// Records of the remote management board driver's device /dev/rcard: the
// ioctl header, the board packet head and the trap packet the managers send.
// Little-endian i386 layouts.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(sizeof(long) == 4, "the board records are i386 layouts");

constexpr const char *RCARD_DEVICE = "/dev/rcard";

// Puts a request packet on the board's ring and waits for the board's answer.
constexpr int KCB_SENDPKT = 0x5A00;

// The argument of KCB_SENDPKT.
struct KCB_IOCTL_HEADER {
    std::uint32_t request;         // address of the request packet
    std::uint32_t request_length;  // low 16 bits: the packet's length word (> 7)
    std::uint32_t answer;          // address of the answer buffer
    std::uint32_t answer_length;   // low 16 bits used
};
static_assert(sizeof(KCB_IOCTL_HEADER) == 16);

// Head of every board packet; data from byte 8.
struct KCB_PACKET {
    std::uint16_t length;    // whole packet
    std::uint16_t sequence;  // set by the driver, 0 to 99
    std::uint16_t command;   // bit 15: an answer from the board
    std::uint16_t status;
};
static_assert(sizeof(KCB_PACKET) == 8);

constexpr std::uint16_t KCB_ANSWER_BIT = 0x8000;
constexpr std::uint16_t KCB_ERROR_RESPONSE = 0xFFFF;  // command of an error answer
constexpr std::size_t KCB_ERROR_CODE_OFFSET = 8;       // long: 0 = none

// Trap packet: head, trap fields, then the varbinds one after the other.
constexpr std::uint16_t KCB_CMD_TRAP = 14;
constexpr std::size_t KCB_TRAP_PACKET_SIZE = 8192;
constexpr int KCB_TRAP_ENTERPRISE_LEN = 7;

struct KCB_TRAP_PACKET {
    KCB_PACKET head;               // 0: length 52 + varbind bytes, command 14, status 0
    long generic;                  // 8: 6 (enterpriseSpecific)
    long specific;                 // 12: the trap number
    long varbind_count;            // 16
    long enterprise_length;        // 20: 7
    long enterprise[KCB_TRAP_ENTERPRISE_LEN];  // 24: 1.3.6.1.4.1.48391
    unsigned char varbinds[KCB_TRAP_PACKET_SIZE - 52];  // 52
};
static_assert(sizeof(KCB_TRAP_PACKET) == KCB_TRAP_PACKET_SIZE);
static_assert(offsetof(KCB_TRAP_PACKET, generic) == 8);
static_assert(offsetof(KCB_TRAP_PACKET, specific) == 12);
static_assert(offsetof(KCB_TRAP_PACKET, varbind_count) == 16);
static_assert(offsetof(KCB_TRAP_PACKET, enterprise_length) == 20);
static_assert(offsetof(KCB_TRAP_PACKET, enterprise) == 24);
static_assert(offsetof(KCB_TRAP_PACKET, varbinds) == 52);
constexpr std::size_t KCB_TRAP_HEAD_SIZE = 52;

// One varbind in the packet: three longs, the name's k sub-identifiers
// (4 bytes each), then the value.
struct KCB_TRAP_VARBIND {
    long type;          // 2 INTEGER (also Counter, Gauge), 4 OCTET STRING, 6 OBJECT IDENTIFIER, 0x43 TimeTicks
    long name_length;   // k
    long value_length;  // 4 for numbers, bytes of a string, sub-identifiers of an OID
};
static_assert(sizeof(KCB_TRAP_VARBIND) == 12);

// The answer buffer the managers give a trap.
constexpr std::size_t KCB_TRAP_ANSWER_SIZE = 12;
