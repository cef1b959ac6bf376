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

// The other commands of /dev/rcard. All but KCB_RESET and KCB_CANCELREQ take
// a KCB_IOCTL_HEADER; the call's result is its error number.
constexpr int KCB_GETPKT = 0x5A01;     // request: 16-bit time-out (ms, 0 none); answer: the packet
constexpr int KCB_RESET = 0x5A02;      // no argument
constexpr int KCB_CANCELREQ = 0x5A03;  // no argument
constexpr int KCB_GETSMIF = 0x5A04;    // answer: RCARD_SMIF_INFO
constexpr int KCB_SETSMIF = 0x5A05;    // request: the 32-bit control flags word, length 4
constexpr int KCB_GETSTAT = 0x5A06;    // answer: rcard_drv_stats
constexpr int KCB_DEBUG = 0x5A07;      // request: 16-bit 0 or 1
constexpr int KCB_MODINFO = 0x5A08;    // answer: RCARD_MOD_INFO
constexpr int KCB_GETDIAG = 0x5A09;    // answer: 24 bytes of board diagnostics
constexpr int KCB_GETCRIT = 0x5A0A;    // answer: the critical error log buffer

// Board commands the driver itself knows.
constexpr std::uint16_t KCB_CMD_HOST_QUERY = 1;
constexpr std::uint16_t KCB_CMD_GET_STATUS = 2;
constexpr std::uint16_t KCB_CMD_SET_STATUS = 3;
constexpr std::uint16_t KCB_CMD_GET_SERVER_INFO = 4;
constexpr std::uint16_t KCB_CMD_SET_SERVER_INFO = 5;
constexpr std::uint16_t KCB_CMD_SNMP = 13;
constexpr std::uint16_t KCB_CMD_IML_CLEAR = 0x30;
constexpr std::uint16_t KCB_CMD_IML_RECORD = 0x31;
constexpr std::size_t KCB_STATUS_BLOCK_SIZE = 100;
constexpr std::size_t KCB_SERVER_INFO_SIZE = 386;
constexpr std::size_t KCB_HOST_QUERY_ANSWER_SIZE = 16;

// Driver statistics (KCB_GETSTAT), zero at load, never reset.
struct rcard_drv_stats {
    std::uint32_t counts[11];
};
static_assert(sizeof(rcard_drv_stats) == 44);
enum : int {
    RCARD_STAT_HOST_READ = 0,     // packets read out of the host ring
    RCARD_STAT_CARD_PUT = 1,      // packets put on the card ring
    RCARD_STAT_DROPPED = 2,       // dropped or refused
    RCARD_STAT_ERROR_ANSWER = 4,  // 0xFFFF answers
    RCARD_STAT_RESETS = 5,
    RCARD_STAT_BOARD_REQUESTS = 6,
    RCARD_STAT_INTERRUPTS = 7,
    RCARD_STAT_SPURIOUS = 8,
    RCARD_STAT_SLOT_BUSY = 9,
    RCARD_STAT_RING_FULL = 10,
};

// KCB_MODINFO's answer.
struct __attribute__((packed)) RCARD_MOD_INFO {
    char name[50];
    char version[6];
    std::uint32_t date;   // bits 0-4 day, 5-8 month, 9-31 year
    char description[255];
};
static_assert(sizeof(RCARD_MOD_INFO) == 315);
static_assert(offsetof(RCARD_MOD_INFO, version) == 50);
static_assert(offsetof(RCARD_MOD_INFO, date) == 56);
static_assert(offsetof(RCARD_MOD_INFO, description) == 60);

// KCB_GETSMIF's answer.
struct RCARD_SMIF_INFO {
    std::uint32_t control_flags;   // SMIF header byte 20
    std::uint32_t firmware_date;   // from the last status block
    std::uint32_t revision;        // SMIF header byte 4
};
static_assert(sizeof(RCARD_SMIF_INFO) == 12);

// Board commands of the remote board agent.
constexpr std::uint16_t KCB_CMD_GET_COMM_QRL = 6;      // class 0 communication parameters
constexpr std::uint16_t KCB_CMD_GET_EVENT_LOG = 0x0F;
constexpr std::uint16_t KCB_CMD_GET_NIC_CONFIG = 0x32;
constexpr std::uint16_t KCB_CMD_GET_NIC_STATS = 0x34;
constexpr std::uint16_t KCB_CMD_GET_PCMCIA = 0x36;
constexpr std::uint16_t KCB_CMD_GET_COMM = 0x37;       // class 1 communication parameters
constexpr std::uint16_t KCB_CMD_GET_DNS = 0x3D;
constexpr std::size_t KCB_STATUS_BLOCK_SIZE_QRL = 60;
constexpr std::size_t KCB_SERVER_INFO_SIZE_QRL = 362;
constexpr std::size_t KCB_SET_ANSWER_SIZE = 12;        // answer of a status or server record write

// GETSMIF's interface flags (third word) naming the board class.
constexpr std::uint32_t KCB_SMIF_CLASS1 = 0x20000;
constexpr std::uint32_t KCB_SMIF_CLASS0 = 0x10000;

// Board status record (answer of command 2, class 1 size; class 0 ends at 60).
struct __attribute__((packed)) KCB_STATUS_RECORD {
    KCB_PACKET head;
    std::uint32_t error;            // 8: 0 = none
    std::uint16_t bits;             // 12
    std::uint16_t word14;           // 14
    std::uint16_t rom_revision;     // 16: major high byte, minor low byte
    std::uint32_t rom_date;         // 18: packed date
    std::uint32_t selftest;         // 22: self-test error bits
    std::uint32_t clock;            // 26: written by the host; read: firmware date
    std::uint32_t last_update;      // 30: packed date and time
    char serial[20];                // 34
    std::uint16_t battery;          // 54: bit 14 disconnected, bit 15 failed, low byte percent
    std::uint32_t word56;           // 56
    std::uint32_t word60;           // 60 (class 1 from here)
    std::uint32_t selftest_mask;    // 64
    std::uint8_t model_a;           // 68
    std::uint8_t model_b;           // 69
    std::uint8_t tail[30];          // 70
};
static_assert(sizeof(KCB_STATUS_RECORD) == KCB_STATUS_BLOCK_SIZE);
static_assert(offsetof(KCB_STATUS_RECORD, bits) == 12);
static_assert(offsetof(KCB_STATUS_RECORD, rom_revision) == 16);
static_assert(offsetof(KCB_STATUS_RECORD, rom_date) == 18);
static_assert(offsetof(KCB_STATUS_RECORD, selftest) == 22);
static_assert(offsetof(KCB_STATUS_RECORD, clock) == 26);
static_assert(offsetof(KCB_STATUS_RECORD, last_update) == 30);
static_assert(offsetof(KCB_STATUS_RECORD, serial) == 34);
static_assert(offsetof(KCB_STATUS_RECORD, battery) == 54);
static_assert(offsetof(KCB_STATUS_RECORD, word60) == 60);
static_assert(offsetof(KCB_STATUS_RECORD, selftest_mask) == 64);
static_assert(offsetof(KCB_STATUS_RECORD, model_a) == 68);
static_assert(offsetof(KCB_STATUS_RECORD, model_b) == 69);
static_assert(offsetof(KCB_STATUS_RECORD, tail) == 70);

constexpr std::uint16_t KCB_STS_BATTERY_ENABLED = 0x0001;
constexpr std::uint16_t KCB_STS_ALERTS_ENABLED = 0x0002;
constexpr std::uint16_t KCB_STS_ALERTS_PENDING = 0x0004;
constexpr std::uint16_t KCB_STS_VIDEO = 0x0008;
constexpr std::uint16_t KCB_STS_CONSOLE = 0x0010;
constexpr std::uint16_t KCB_STS_KEYBOARD = 0x0020;
constexpr std::uint16_t KCB_STS_BAD_LOGIN = 0x0040;
constexpr std::uint16_t KCB_STS_MOUSE = 0x0080;
constexpr std::uint16_t KCB_STS_CLEAR_LOG = 0x0200;

// Server information record: the system id text.
constexpr std::size_t KCB_SERVER_SYSTEM_ID_OFFSET = 62;
constexpr std::size_t KCB_SERVER_SYSTEM_ID_SIZE = 15;
static_assert(KCB_SERVER_SYSTEM_ID_OFFSET + KCB_SERVER_SYSTEM_ID_SIZE <= KCB_SERVER_INFO_SIZE_QRL);

// A NIC statistics answer with this word at 8 counts as a good answer.
constexpr std::uint16_t KCB_NIC_STATS_ANSWER = 0x8034;
constexpr std::uint32_t KCB_NIC_STATS_GOOD_MARK = 62;
