// The shared segment: creation and attach, the rows and buses, detach.
#include "agents/server/common/segment.h"

#include "framework/log.h"
#include "vnl/vnl_path.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

// Creates or joins a System V shared memory segment, keeps its processor rows and bus list, and
// removes it with the last attachment. stdeq_segment_attach must come first: it sets the held
// pointer and id that the register and bus wrappers rely on and that stdeq_segment_detach clears.
// Without a held segment the wrappers do nothing. The row and bus functions take the segment as an
// argument and narrow values to the signed bytes it stores.
constexpr int kAttempts = 5;

stdeq_shared_segment *g_segment = nullptr;
int g_id = -1;

}  // namespace

key_t stdeq_segment_key() { return ftok(vnl_path("/opt/varnel/server").c_str(), STDEQ_SEGMENT_PROJECT); }

bool stdeq_segment_abandoned(int id) {
    shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_nattch != 0) return false;
    // Signal 0 sends nothing and just probes the process; ESRCH means it is gone, while a refusal
    // for lack of permission means it still exists.
    return kill(ds.shm_cpid, 0) != 0 && errno == ESRCH;
}

stdeq_shared_segment *stdeq_segment() { return g_segment; }
int stdeq_segment_id() { return g_id; }

int stdeq_segment_attach(int non_eisa, int board_id_result, const std::uint8_t board_id[5]) {
    const key_t key = stdeq_segment_key();
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        bool created = true;
        // IPC_EXCL makes the call fail when the segment exists, which is how creating is told from
        // joining.
        int id = shmget(key, STDEQ_SEGMENT_SIZE, IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0) {
            if (errno != EEXIST) break;
            created = false;
            id = shmget(key, STDEQ_SEGMENT_SIZE, 0);
            // It went away between the two calls; the next attempt can create it.
            if (id < 0) continue;
            // Left by a copy that was killed: nobody would ever remove it.
            if (stdeq_segment_abandoned(id)) {
                shmctl(id, IPC_RMID, nullptr);
                continue;
            }
        }
        void *at = shmat(id, nullptr, 0);
        if (at == reinterpret_cast<void *>(-1)) {
            if (attempt < kAttempts) continue;
            log_message(stderr, "shmat failed, shmid = %d\n", id);
            return -1;
        }
        g_id = id;
        g_segment = static_cast<stdeq_shared_segment *>(at);
        stdeq_shared_segment *s = g_segment;
        s->attach_count = created ? 1 : static_cast<std::int8_t>(s->attach_count + 1);
        s->pci_bus_count = 0;
        s->collection_done = 0;
        s->cpu_count = 0;
        s->cpu_handshake = 1;
        // Lowered while the board fields change and raised after them, so a reader that checks it
        // does not take half-filled values.
        s->ready = 0;
        s->non_eisa = non_eisa;
        s->board_id_result = board_id_result;
        if (board_id_result == 0) std::memcpy(s->board_id, board_id, sizeof s->board_id);
        s->ready = 1;
        if (shmget(key, STDEQ_SEGMENT_SIZE, 0) >= 0) return 0;
        // Removed under us: let go of it and try again.
        shmdt(g_segment);
        g_segment = nullptr;
        g_id = -1;
    }
    log_message(stderr, "shmget failed, key = %d\n", (int)key);
    return -1;
}

void stdeq_segment_detach() {
    if (g_id < 0) return;
    bool last = false;
    if (g_segment) {
        g_segment->attach_count = static_cast<std::int8_t>(g_segment->attach_count - 1);
        // Read before shmdt, since the memory is out of reach afterwards.
        last = g_segment->attach_count <= 0;
        shmdt(g_segment);
        g_segment = nullptr;
    }
    if (last) shmctl(g_id, IPC_RMID, nullptr);
    g_id = -1;
}

int segment_register_cpu(stdeq_shared_segment *s, const segment_cpu &cpu) {
    if (!s) return 0;
    int n = s->cpu_count;
    if (n < 0) n = 0;
    if (n > STDEQ_SEGMENT_CPUS) n = STDEQ_SEGMENT_CPUS;
    const auto status = static_cast<std::int8_t>(cpu.status);
    // Both sides are compared as signed bytes: unit 200 is stored as -56 and would not match
    // uncast, adding a second row.
    for (int i = 0; i < n; ++i)
        if (s->cpu_id[i] == static_cast<std::int8_t>(cpu.unit) && s->cpu_slot[i] == static_cast<std::int8_t>(cpu.slot) &&
            s->cpu_socket[i] == static_cast<std::int8_t>(cpu.socket)) {
            // A known processor changes its status alone; last status and condition keep their
            // values.
            s->cpu_status[i] = status;
            return 0;
        }
    if (n >= STDEQ_SEGMENT_CPUS) return 0;   // the table is full: the row is dropped
    s->cpu_id[n] = static_cast<std::int8_t>(cpu.unit);
    s->cpu_slot[n] = static_cast<std::int8_t>(cpu.slot);
    s->cpu_socket[n] = static_cast<std::int8_t>(cpu.socket);
    s->cpu_status[n] = s->cpu_last_status[n] = s->cpu_condition[n] = status;
    s->cpu_last_flag[n] = 0;
    s->cpu_corrected_flag[n] = 0;
    s->cpu_count = static_cast<std::int8_t>(n + 1);
    return 0;
}

void segment_insert_bus(stdeq_shared_segment *s, int bus) {
    if (!s) return;
    int n = s->pci_bus_count;
    if (n < 0) n = 0;
    if (n > STDEQ_SEGMENT_BUSES) n = STDEQ_SEGMENT_BUSES;
    const auto b = static_cast<std::int8_t>(bus);
    for (int i = 0; i < n; ++i)
        if (s->pci_buses[i] == b) return;
    if (n >= STDEQ_SEGMENT_BUSES) return;   // the list is full: the bus is dropped
    int at = n;
    for (int i = 0; i < n; ++i)
        if (s->pci_buses[i] > b) {
            at = i;
            break;
        }
    // With buses 0, 2, 5 and new bus 3, at is 2: the 5 moves up one place and the list becomes 0,
    // 2, 3, 5.
    std::memmove(s->pci_buses + at + 1, s->pci_buses + at, static_cast<std::size_t>(n - at));
    s->pci_buses[at] = b;
    s->pci_bus_count = static_cast<std::int8_t>(n + 1);
}

int register_cpu_in_segment(const segment_cpu &cpu) { return segment_register_cpu(g_segment, cpu); }

void segment_add_pci_bus(int bus) { segment_insert_bus(g_segment, bus); }
