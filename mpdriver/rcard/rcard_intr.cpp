// rcard's interrupt: the drain of the host ring, the host system query
// answer with the real-time clock's date and time, SNMP pass-through
// packets for the reader, answers for the waiting senders.
#include <algorithm>
#include <cstring>

#include "mpdriver/rcard/rcard.h"

namespace rcard {

namespace {

std::uint16_t rd16(const std::uint8_t *p) { return ddi_mem_read16(p); }
void wr16(std::uint8_t *p, std::uint16_t v) { ddi_mem_write16(p, v); }

// Moves out past a packet without reading it.
void skip(std::uint8_t *ring, std::uint16_t len) {
    // size is the highest offset in the data area, so positions wrap at size + 1: with size 1023
    // and out 1020, a packet of 8 bytes moves out to 1028 % 1024 = 4.
    const std::uint32_t size = rd16(ring + 4);
    wr16(ring + 2, static_cast<std::uint16_t>((rd16(ring + 2) + len) % (size + 1)));
}

// Selects a clock register through port 0x70, reads it from 0x71 and joins its two decimal digits:
// 0x59 gives 5 * 10 + 9 = 59.
std::uint32_t bcd(std::uint8_t reg) {
    rcardw_write_byte(0x70, reg);
    const std::uint8_t v = rcardw_read_byte(0x71);
    return (v >> 4) * 10u + (v & 0x0F);
}

}  // namespace

std::uint16_t retrieve_item_from_host_buf(RCARD_INSTANCE *, const std::uint8_t *ring, std::uint32_t offset) {
    const std::uint32_t out = rd16(ring + 2), size = rd16(ring + 4);
    const std::uint8_t *data = ring + 8;
    // Each byte wraps on its own, because a word may have its low byte at the last position and
    // its high byte at the first.
    const std::uint8_t lo = data[(out + offset) % (size + 1)];
    const std::uint8_t hi = data[(out + offset + 1) % (size + 1)];
    return static_cast<std::uint16_t>(lo | hi << 8);
}

void rcard_get_date_time(RCARD_INSTANCE *, std::uint32_t *packed) {
    if (!packed) return;
    const std::uint32_t y = bcd(9), mo = bcd(8), d = bcd(7), h = bcd(4), mi = bcd(2), s = bcd(0);
    // Two-digit years are counted from 1990: 95 gives 5 and 09 gives 19. The packing below keeps
    // six bits of the result.
    const std::uint32_t years = y >= 90 ? y - 90 : y + 10;
    *packed = (years & 0x3F) << 26 | (mo & 0xF) << 22 | (d & 0x1F) << 17 | (h & 0x1F) << 12 | (mi & 0x3F) << 6 |
              (s & 0x3F);
}

int rcardc_common_intr_drop_response(RCARD_INSTANCE *inst, std::uint8_t *ring, std::uint16_t, std::uint16_t len) {
    skip(ring, len);
    rcard_stat(inst, RCARD_STAT_DROPPED);
    return 0;
}

int rcardc_common_intr_host_sys_query(RCARD_INSTANCE *inst, std::uint8_t *ring, std::uint16_t, std::uint16_t len) {
    rcard_stat(inst, RCARD_STAT_HOST_READ);
    rcard_stat(inst, RCARD_STAT_BOARD_REQUESTS);
    // The request is skipped before the answer is built, so out has moved on even when the answer
    // can't be sent.
    skip(ring, len);
    std::uint8_t answer[KCB_HOST_QUERY_ANSWER_SIZE] = {};
    std::uint32_t when = 0;
    rcard_get_date_time(inst, &when);
    rcardw_lock(LK_CARDBUF, inst);
    // The sequence advances under the lock that guards it.
    RCARD_BOARD *b = inst->board;
    b->sequence = static_cast<std::uint16_t>((b->sequence + 1) % SLOTS);
    const std::uint16_t words[4] = {KCB_HOST_QUERY_ANSWER_SIZE, b->sequence,
                                    static_cast<std::uint16_t>(KCB_ANSWER_BIT | KCB_CMD_HOST_QUERY), 0};
    std::memcpy(answer, words, sizeof words);
    std::memcpy(answer + 12, &when, 4);
    const int r = rcard_put_pkt_in_SMIF(inst, answer, sizeof answer);
    rcardw_unlock(LK_CARDBUF, inst);
    return r;
}

int rcardc_common_intr_snmp_pass_thru(RCARD_INSTANCE *inst, std::uint8_t *, std::uint16_t, std::uint16_t) {
    rcard_stat(inst, RCARD_STAT_BOARD_REQUESTS);
    auto *buf = static_cast<std::uint8_t *>(rcardw_malloc(SNMP_BUFFER));
    // LK_IOCTL guards snmp_q and the reader's state, so ioctl_get_pkt sees the queued packet and
    // S_ANSWERED together.
    rcardw_lock(LK_IOCTL, inst);
    PKT_QUEUE &q = inst->board->snmp_q;
    if (buf) {
        rcard_get_pkt_from_SMIF(inst, buf, SNMP_BUFFER, nullptr);
        queue_snmp_pkt(inst, buf, SNMP_BUFFER);
    } else {
        rcard_get_pkt_from_SMIF(inst, nullptr, 0, nullptr);
    }
    if (q.state == S_WAITING) q.state = S_ANSWERED;
    rcardw_unlock(LK_IOCTL, inst);
    rcardw_free(buf, SNMP_BUFFER);
    // Comes after the unlock because rcardw_event_notify takes LK_IOCTL itself for WAIT_SNMP.
    rcardw_event_notify(WAIT_SNMP, inst);
    return 0;
}

int rcardc_common_intr_default_pkt(RCARD_INSTANCE *inst, std::uint8_t *ring, std::uint16_t seq, std::uint16_t len) {
    rcardw_lock(LK_CARDBUF, inst);
    RCARD_BOARD *b = inst->board;
    // The sequence is the slot index that ioctl_send_pkt stamped into the request. The range test
    // must come first, as seq is read from the ring. A sender whose wait ended has freed its slot,
    // so its late answer is dropped.
    if (seq < SLOTS && b->slots[seq].state == S_WAITING) {
        SEQ_SLOT &s = b->slots[seq];
        // Set before the copy, but LK_CARDBUF stays held until the copy is done, so the sender
        // can't see the state without the answer.
        s.state = S_ANSWERED;
        rcard_get_pkt_from_SMIF(inst, s.answer, s.answer_length, nullptr);
        rcardw_unlock(LK_CARDBUF, inst);
        rcardw_event_notify(seq, inst);
        return 0;
    }
    rcardw_unlock(LK_CARDBUF, inst);
    return rcardc_common_intr_drop_response(inst, ring, seq, len);
}

int rcardc_common_intr(RCARD_INSTANCE *inst) {
    if (!inst || !inst->board) return -1;
    RCARD_BOARD *b = inst->board;
    rcardw_lock(LK_HOSTBUF, inst);
    rcard_stat(inst, RCARD_STAT_INTERRUPTS);
    const std::uint32_t doorbell = reg_read(b->out_doorbell);
    // A KIND_MAKER board with bit 0 clear has raised nothing, so the call leaves before it touches
    // the ring or writes the doorbell.
    if (inst->kind == KIND_MAKER && !(doorbell & 1)) {
        rcard_stat(inst, RCARD_STAT_SPURIOUS);
        rcardw_unlock(LK_HOSTBUF, inst);
        return -1;
    }
    int result = 0;
    std::uint8_t *ring = b->host_ring;
    if (!ring || !ring_valid(inst, ring)) {
        result = 3;
    } else {
        // Equal in and out mean an empty ring. The pass limit ends the drain even if a packet of
        // length 0 leaves out where it was.
        for (int pass = 1; rd16(ring) != rd16(ring + 2); ++pass) {
            if (pass > MAX_DRAIN) {
                result = 3;
                break;
            }
            // The board may have written nonsense: every pass checks the ring again.
            if (!ring_valid(inst, ring)) {
                result = 3;
                break;
            }
            const std::uint16_t len = retrieve_item_from_host_buf(inst, ring, 0);
            const std::uint16_t seq = retrieve_item_from_host_buf(inst, ring, 2);
            const std::uint16_t cmd = retrieve_item_from_host_buf(inst, ring, 4);
            const std::uint32_t in = rd16(ring), out = rd16(ring + 2), size = rd16(ring + 4);
            // Bytes between out and in. With size 1023, out 1020 and in 4 the data wraps, giving
            // 1023 - 1020 + 4 + 1 = 8; a len above that can't be a whole packet.
            const std::uint32_t avail = in >= out ? in - out : size - out + in + 1;
            if (len > avail) {
                result = 4;
                break;
            }
            int r;
            // Answers to the IML clear and record commands are dropped while iml_answer is zero;
            // ioctl_send_pkt sets it when a caller sends one of those commands.
            if ((cmd == 0x8031 || cmd == 0x8030) && !b->iml_answer)
                r = rcardc_common_intr_drop_response(inst, ring, seq, len);
            else if (cmd == KCB_CMD_HOST_QUERY)
                r = rcardc_common_intr_host_sys_query(inst, ring, seq, len);
            else if (cmd == KCB_CMD_SNMP)
                r = rcardc_common_intr_snmp_pass_thru(inst, ring, seq, len);
            else {
                if (cmd == KCB_ERROR_RESPONSE) rcard_stat(inst, RCARD_STAT_ERROR_ANSWER);
                r = rcardc_common_intr_default_pkt(inst, ring, seq, len);
            }
            if (r != 0) {
                result = r;
                break;
            }
        }
    }
    // The bits read on entry are written back after a ring error too, since the error paths only
    // break out of the drain.
    reg_write(b->out_doorbell, doorbell);
    rcardw_unlock(LK_HOSTBUF, inst);
    return result;
}

}  // namespace rcard
