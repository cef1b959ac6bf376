// rcard's rings in the shared memory window, its two packet queues, the
// urgent buffer and its pump, and the driver statistics.
#include <algorithm>
#include <cstring>

#include "mpdriver/rcard/rcard.h"

namespace rcard {

// Counts pump runs that found the word at byte 4 still different from the counter at byte 0. Timer
// runs and direct sends both add to it, under LK_QLOCK. Once it reaches URGENT_POLLS, the next run
// no longer waits for the board.
int rcard_urgent_polls = 0;

// A null instance or an index outside 0 to 10 is ignored. The add is atomic, so a caller needs no
// lock to keep the count exact.
void rcard_stat(RCARD_INSTANCE *inst, int index) {
    if (inst && index >= 0 && index < 11) __atomic_fetch_add(&inst->stats.counts[index], 1, __ATOMIC_SEQ_CST);
}

namespace {

std::uint16_t rd16(const std::uint8_t *p) { return ddi_mem_read16(p); }
void wr16(std::uint8_t *p, std::uint16_t v) { ddi_mem_write16(p, v); }
void urgent_timer(void *instance);

}  // namespace

// The ring's head, its data area and its indices lie inside the window.
bool ring_valid(RCARD_INSTANCE *inst, const std::uint8_t *ring) {
    if (!inst || !inst->board || !ring || !inst->board->window) return false;
    const std::uint8_t *w = inst->board->window;
    if (ring < w || ring + 8 > w + WINDOW_SIZE) return false;
    const std::uint32_t size = rd16(ring + 4);
    // The size word is the highest index, not the byte count: 99 means 100 data bytes after the
    // 8-byte head, hence the extra 1.
    if (ring + 8 + size + 1 > w + WINDOW_SIZE) return false;
    return rd16(ring) <= size && rd16(ring + 2) <= size;
}

// Returns 0 once the packet is stored and 4 for an unusable ring, a null packet or too little
// space. It takes no lock, so callers must keep two senders from using the same in index.
int rcard_put_pkt_in_SMIF(RCARD_INSTANCE *inst, const void *packet, std::uint32_t length) {
    std::uint8_t *ring = inst && inst->board ? inst->board->card_ring : nullptr;
    if (!ring_valid(inst, ring) || !packet) return 4;
    const std::uint32_t in = rd16(ring), out = rd16(ring + 2), size = rd16(ring + 4);
    // room is what fits in one piece from in, free is the total. With size 99, in 90 and out 10,
    // room is 10 and free is 20.
    std::uint32_t room, free;
    if (out > in) {
        free = out - in;
        room = free;
    } else {
        room = size - in + 1;
        free = room + out;
    }
    // One byte stays unused, because equal indices have to mean an empty ring. With 20 free the
    // longest packet is 19 bytes, which moves in to (90 + 19) % 100 = 9, just behind out.
    if (length >= free) {
        rcard_stat(inst, RCARD_STAT_DROPPED);
        return 4;
    }
    std::uint8_t *data = ring + 8;
    const auto *src = static_cast<const std::uint8_t *>(packet);
    if (length <= room) {
        std::memcpy(data + in, src, length);
    } else {
        std::memcpy(data + in, src, room);
        std::memcpy(data, src + room, length - room);
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);   // the data before the index
    wr16(ring, static_cast<std::uint16_t>((in + length) % (size + 1)));
    rcard_stat(inst, RCARD_STAT_CARD_PUT);
    return 0;
}

// Does not compare in with out, so the caller must know that a packet is waiting. A null dest
// discards the packet.
void rcard_get_pkt_from_SMIF(RCARD_INSTANCE *inst, void *dest, std::uint32_t dest_size, std::uint32_t *copied) {
    if (copied) *copied = 0;
    std::uint8_t *ring = inst && inst->board ? inst->board->host_ring : nullptr;
    if (!ring_valid(inst, ring)) return;
    const std::uint32_t out = rd16(ring + 2), size = rd16(ring + 4);
    const std::uint8_t *data = ring + 8;
    // The length word is low byte first, and its second byte may already lie at index 0.
    const std::uint32_t length = data[out] | data[(out + 1) % (size + 1)] << 8;
    auto *dst = static_cast<std::uint8_t *>(dest);
    std::uint32_t n = 0;
    const std::uint32_t to_end = size - out + 1;
    if (!dst) dest_size = 0;
    if (length < to_end) {
        n = std::min(length, dest_size);
        if (n) std::memcpy(dst, data + out, n);
    } else {
        n = std::min(to_end, dest_size);
        if (n) std::memcpy(dst, data + out, n);
        if (dest_size > n) {
            const std::uint32_t more = std::min(dest_size - n, length - to_end);
            std::memcpy(dst + n, data, more);
            n += more;
        }
    }
    // out moves by the packet's own length even when the copy was cut short, so the next read
    // starts at a packet head. A length word of 0 leaves out where it was.
    wr16(ring + 2, static_cast<std::uint16_t>((out + length) % (size + 1)));
    rcard_stat(inst, RCARD_STAT_HOST_READ);
    if (copied) *copied = n;
}

// ---- packet queues ----------------------------------------------------------------------------------
std::uint16_t queue_pkt(RCARD_INSTANCE *inst, PKT_QUEUE *q, const void *data, std::uint32_t length) {
    if (!q) return 0;
    auto *e = static_cast<PKT_ELEM *>(rcardw_malloc(sizeof(PKT_ELEM)));
    auto *buf = static_cast<std::uint8_t *>(length ? rcardw_malloc(length) : nullptr);
    // Either allocation may have failed, so both are given back and the queue stays as it was.
    if (!e || (length && !buf)) {
        rcardw_free(e, sizeof(PKT_ELEM));
        rcardw_free(buf, length);
        return 0;
    }
    if (length) std::memcpy(buf, data, length);
    e->data = buf;
    e->length = length;
    e->next = nullptr;
    if (q->tail) q->tail->next = e;
    else q->head = e;
    q->tail = e;
    ++q->count;
    // The new packet is already linked, so a full queue loses its oldest one.
    if (q->count > q->max) dequeue_pkt(inst, q, nullptr, 0);
    // Only a free queue becomes queued here; a waiting reader's S_WAITING is not overwritten by
    // this line.
    if (q->state == S_FREE) q->state = Q_QUEUED;
    return static_cast<std::uint16_t>(q->tail ? q->tail->length : 0);
}

// Copies at most length bytes, then frees the whole element, so a cut-off tail is lost. Returns
// the packets left, which is 0 both for an empty queue and after the last packet.
std::uint16_t dequeue_pkt(RCARD_INSTANCE *, PKT_QUEUE *q, void *data, std::uint32_t length) {
    if (!q) return 0;
    PKT_ELEM *e = q->head;
    if (!e) {
        q->count = 0;
        q->state = S_FREE;
        q->tail = nullptr;
        return 0;
    }
    q->head = e->next;
    --q->count;
    if (data) std::memcpy(data, e->data, std::min(e->length, length));
    rcardw_free(e->data, e->length);
    rcardw_free(e, sizeof(PKT_ELEM));
    if (q->head) {
        q->state = Q_QUEUED;
    } else {
        q->tail = nullptr;
        q->state = S_FREE;
    }
    return q->count;
}

// The pass limit ends the loop even if the chain never does.
void free_queue(RCARD_INSTANCE *inst, PKT_QUEUE *q) {
    for (int i = 0; q && q->head && i < 0x10000; ++i) dequeue_pkt(inst, q, nullptr, 0);
}

std::uint16_t queue_snmp_pkt(RCARD_INSTANCE *inst, const void *data, std::uint32_t length) {
    return inst && inst->board ? queue_pkt(inst, &inst->board->snmp_q, data, length) : 0;
}
std::uint16_t dequeue_snmp_pkt(RCARD_INSTANCE *inst, void *data, std::uint32_t length) {
    return inst && inst->board ? dequeue_pkt(inst, &inst->board->snmp_q, data, length) : 0;
}
std::uint16_t queue_urgent_pkt(RCARD_INSTANCE *inst, const void *data, std::uint32_t length) {
    return inst && inst->board ? queue_pkt(inst, &inst->board->urgent_q, data, length) : 0;
}
std::uint16_t dequeue_urgent_pkt(RCARD_INSTANCE *inst, void *data, std::uint32_t length) {
    return inst && inst->board ? dequeue_pkt(inst, &inst->board->urgent_q, data, length) : 0;
}

// ---- the urgent buffer ---------------------------------------------------------------------------------
int rcard_put_pkt_in_urgent_buf(RCARD_INSTANCE *inst, const void *packet, std::uint32_t length) {
    rcardw_lock(LK_QLOCK, inst);
    queue_urgent_pkt(inst, packet, length);
    rcardw_unlock(LK_QLOCK, inst);
    // Runs after the unlock because the pump takes LK_QLOCK itself.
    rcard_tmout_urgent_buf(inst);
    return 0;
}

void rcard_tmout_urgent_buf(void *instance) {
    auto *inst = static_cast<RCARD_INSTANCE *>(instance);
    if (!inst || !inst->board || !inst->board->urgent || !inst->os) return;
    RCARD_BOARD *b = inst->board;
    std::uint8_t *u = b->urgent;
    // The packet area must hold the packet: the window's end bounds it.
    const std::uint32_t space = static_cast<std::uint32_t>(b->window + WINDOW_SIZE - (u + 16));
    rcardw_lock(LK_QLOCK, inst);
    const std::uint16_t counter = rd16(u);
    bool more;
    // Equal words mean the last packet was taken. Otherwise the run only counts, until the limit
    // lets a new packet replace the old one.
    if (rd16(u + 4) == counter || rcard_urgent_polls >= URGENT_POLLS) {
        rcard_urgent_polls = 0;
        PKT_ELEM *head = b->urgent_q.head;
        if (head) {
            const std::uint16_t next = static_cast<std::uint16_t>(counter + 1);
            // Advancing the counter first makes it differ from the word at byte 4, so later runs
            // hold back until that word catches up.
            wr16(u, next);
            std::memcpy(u + 16, head->data, std::min(head->length, space));
            __atomic_thread_fence(__ATOMIC_SEQ_CST);   // the packet before the marker
            wr16(u + 2, next);
            dequeue_urgent_pkt(inst, nullptr, 0);
        }
    } else {
        ++rcard_urgent_polls;
    }
    more = b->urgent_q.head != nullptr;
    // One pump is armed at a time: a direct run leaves an armed one alone.
    if (more && !inst->os->timers[T_URGENT]) rcardw_timeout(urgent_timer, inst, 1000000, T_URGENT, inst);
    rcardw_unlock(LK_QLOCK, inst);
}

namespace {
void urgent_timer(void *instance) {
    auto *inst = static_cast<RCARD_INSTANCE *>(instance);
    if (inst && inst->os) {
        rcardw_lock(LK_QLOCK, inst);
        // Cleared before the pump runs; otherwise the pump would take its own timer for an armed
        // one and never start another.
        inst->os->timers[T_URGENT] = 0;
        rcardw_unlock(LK_QLOCK, inst);
    }
    rcard_tmout_urgent_buf(instance);
}
}  // namespace

}  // namespace rcard
