// The shared memory segment of the two server agents: the standard
// equipment agent creates, fills and removes it; the health agent attaches
// to it, reads the board id and the PCI buses and posts the processors'
// corrected-error flags. A packed layout read by two separately built programs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr int STDEQ_SEGMENT_PROJECT = 10745;
constexpr std::size_t STDEQ_SEGMENT_SIZE = 179;
constexpr int STDEQ_SEGMENT_CPUS = 16;
constexpr int STDEQ_SEGMENT_BUSES = 32;

#pragma pack(push, 1)
struct stdeq_shared_segment {
    std::int8_t attach_count;                     // standard equipment agent instances attached
    std::int8_t pci_bus_count;                    // valid entries of pci_buses
    std::int8_t collection_done;                  // 1 once the start-up collection finished
    std::int8_t pci_buses[STDEQ_SEGMENT_BUSES];   // ascending, no duplicates
    std::int8_t cpu_count;                        // processor rows
    std::int8_t cpu_handshake;                    // 1: flags taken; 0: the health agent posted a batch
    std::int8_t cpu_id[STDEQ_SEGMENT_CPUS];       // unit index of the row's cpu object
    std::int8_t cpu_slot[STDEQ_SEGMENT_CPUS];
    std::int8_t cpu_socket[STDEQ_SEGMENT_CPUS];
    std::int8_t cpu_status[STDEQ_SEGMENT_CPUS];   // 1 unknown, 2 ok, 3 degraded, 4 failed, 5 disabled
    std::int8_t cpu_last_status[STDEQ_SEGMENT_CPUS];
    std::int8_t cpu_last_flag[STDEQ_SEGMENT_CPUS];
    std::int8_t cpu_condition[STDEQ_SEGMENT_CPUS];
    std::int8_t cpu_corrected_flag[STDEQ_SEGMENT_CPUS];   // written by the health agent only
    std::int8_t ready;                            // 1 once non_eisa .. board_id are filled
    std::int32_t non_eisa;                        // 0 EISA system, -1 not
    std::int32_t board_id_result;                 // 0 board_id holds the id, -1 not read
    std::uint8_t board_id[5];                     // three capital letters and the two number bytes
};
#pragma pack(pop)
static_assert(sizeof(stdeq_shared_segment) == STDEQ_SEGMENT_SIZE);
static_assert(offsetof(stdeq_shared_segment, pci_buses) == 3);
static_assert(offsetof(stdeq_shared_segment, cpu_count) == 35);
static_assert(offsetof(stdeq_shared_segment, cpu_handshake) == 36);
static_assert(offsetof(stdeq_shared_segment, cpu_id) == 37);
static_assert(offsetof(stdeq_shared_segment, cpu_corrected_flag) == 149);
static_assert(offsetof(stdeq_shared_segment, ready) == 165);
static_assert(offsetof(stdeq_shared_segment, non_eisa) == 166);
static_assert(offsetof(stdeq_shared_segment, board_id_result) == 170);
static_assert(offsetof(stdeq_shared_segment, board_id) == 174);

// ftok of the server package directory (under the root) with project 10745.
key_t stdeq_segment_key();

// A segment that no live process uses: nothing attached and its creator
// gone (a standard equipment agent keeps its attachment until it ends, so
// this is one left by a copy that was killed). Its ready byte is stale.
bool stdeq_segment_abandoned(int id);

// What a processor row is made of (a cpu object's data).
struct segment_cpu {
    int unit, slot, socket, status;
};

// The standard equipment agent's side. The segment it holds, or null.
stdeq_shared_segment *stdeq_segment();
int stdeq_segment_id();
// Creates or attaches (5 attempts) and fills the head: 0, or -1 after
// "shmat failed, shmid = %d\n" or "shmget failed, key = %d\n".
int stdeq_segment_attach(int non_eisa, int board_id_result, const std::uint8_t board_id[5]);
// Detaches; the last attachment removes the segment. Nothing without a held id.
void stdeq_segment_detach();

// Adds or updates the processor's row; a 17th row is dropped. 0 (also without a segment).
int register_cpu_in_segment(const segment_cpu &cpu);
// Inserts a PCI function's bus number in order, once; a 33rd bus is dropped.
void segment_add_pci_bus(int bus);
// The same on a segment image (the operations above work through these).
int segment_register_cpu(stdeq_shared_segment *s, const segment_cpu &cpu);
void segment_insert_bus(stdeq_shared_segment *s, int bus);
