// The NIC drivers' private STREAMS requests (I_STR, platform/streams) and
// their answers. The full statistics answer is the NIC agent's physical
// adapter record, byte for byte; answers A and B are the older layouts of
// the plorn and eeE8 drivers.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int NIC_STATS_FULL = 0x4E01;     // 706 bytes: nic_stats_full
constexpr int NIC_STATS_B = 0x4E02;        // eeE8 only: 60 bytes, nic_stats_b
constexpr int NIC_RESOURCES = 0x4E03;      // 16 bytes: nic_resources

constexpr int NIC_STATS_FULL_SIZE = 706;
constexpr int NIC_STATS_A_SIZE = 634;      // plorn: the full request with this length
constexpr int NIC_STATS_B_SIZE = 60;
constexpr int NIC_COUNTERS = 15;

// Duplex: 1 unknown, 2 half, 3 full. Condition, state and status: 2 with
// carrier, 4 without.
#pragma pack(push, 1)
struct nic_stats_full {
    std::int32_t index;              // 0
    std::uint8_t if_number[4];       // 4
    std::uint8_t unused[60];         // 8
    std::int32_t role;               // 68
    std::uint8_t mac[6];             // 72
    std::int32_t slot;               // 78
    std::int32_t io_addr;            // 82
    std::int32_t irq;                // 86
    std::int32_t dma;                // 90
    std::int32_t mem_addr;           // 94
    std::int32_t port;               // 98
    std::int32_t duplex;             // 102
    std::int32_t condition;          // 106
    std::int32_t state;              // 110
    std::int32_t status;             // 114
    std::int32_t stats_valid;        // 118
    std::int32_t counters[NIC_COUNTERS];  // 122 .. 178
    char hw_location[256];           // 182
    char part_number[256];           // 438
    std::uint32_t speed;             // 694: bit/s
    std::int32_t in_octets;          // 698
    std::int32_t out_octets;         // 702
};

struct nic_stats_a {
    std::uint8_t unused[14];
    std::int32_t slot;               // 14
    std::int32_t io_addr;            // 18
    std::int32_t irq;                // 22
    std::int32_t dma;                // 26
    std::int32_t mem_addr;           // 30
    std::int32_t port;               // 34: -1 none
    std::int32_t duplex;             // 38
    std::int32_t condition;          // 42
    std::int32_t unused2;            // 46
    std::int32_t status;             // 50
    std::int32_t unused3;            // 54
    std::int32_t counters[NIC_COUNTERS];  // 58
    std::uint8_t rest[NIC_STATS_A_SIZE - 118];
};

struct nic_stats_b {
    std::int32_t unused;
    std::int32_t slot;               // 4
    std::int32_t io_addr;            // 8
    std::int32_t irq;                // 12
    std::int32_t dma;                // 16
    std::int32_t mem_addr;           // 20
    std::int32_t port;               // 24: -1 none
    std::int32_t duplex;             // 28
    std::int32_t condition;          // 32
    std::int32_t status;             // 36
    std::int32_t unused2[5];
};

struct nic_resources {
    std::int32_t io_addr;
    std::int32_t mem_addr;
    std::int32_t irq;
    std::int32_t slot;
};
#pragma pack(pop)

static_assert(sizeof(nic_stats_full) == NIC_STATS_FULL_SIZE);
static_assert(offsetof(nic_stats_full, role) == 68 && offsetof(nic_stats_full, mac) == 72 &&
              offsetof(nic_stats_full, slot) == 78 && offsetof(nic_stats_full, stats_valid) == 118 &&
              offsetof(nic_stats_full, counters) == 122 && offsetof(nic_stats_full, hw_location) == 182 &&
              offsetof(nic_stats_full, part_number) == 438 && offsetof(nic_stats_full, speed) == 694 &&
              offsetof(nic_stats_full, in_octets) == 698 && offsetof(nic_stats_full, out_octets) == 702);
static_assert(sizeof(nic_stats_a) == NIC_STATS_A_SIZE && offsetof(nic_stats_a, condition) == 42 &&
              offsetof(nic_stats_a, status) == 50 && offsetof(nic_stats_a, counters) == 58);
static_assert(sizeof(nic_stats_b) == NIC_STATS_B_SIZE && offsetof(nic_stats_b, status) == 36);
static_assert(sizeof(nic_resources) == 16);

// The Linux counters (/sys/class/net/<if>/statistics) behind the fifteen
// counters, in item order: GoodTransmits, GoodReceives, BadTransmits,
// BadReceives, AlignmentErrors, FCSErrors, SingleCollisionFrames,
// MultipleCollisionFrames, DeferredTransmissions, LateCollisions,
// ExcessiveCollisions, InternalMacTransmitErrors, CarrierSenseErrors,
// FrameTooLongs, InternalMacReceiveErrors. Linux keeps no count of multiple
// collisions or deferred frames: those read 0 (an empty name).
inline constexpr const char *NIC_COUNTER_SOURCES[NIC_COUNTERS] = {
    "tx_packets",       "rx_packets",        "tx_errors",        "rx_errors",
    "rx_frame_errors",  "rx_crc_errors",     "collisions",       "",
    "",                 "tx_window_errors",  "tx_aborted_errors", "tx_fifo_errors",
    "tx_carrier_errors", "rx_length_errors", "rx_fifo_errors",
};
