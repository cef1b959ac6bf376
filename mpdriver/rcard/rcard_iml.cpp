// The board's IML copy: a rebuild asks the event-log side for the whole log
// and sends every record through the urgent buffer; change reports pass one
// record on; critical errors go into the board's critical log.
#include "mpdriver/rcard/rcard_iml.h"

#include <cstring>

#include "platform/ddi/ddi.h"

namespace rcard {

// Copies the system's event log to the board and keeps that copy current. A rebuild clears the
// board's copy, fetches the whole log into a buffer that grows until it fits, and sends the
// records one by one through the urgent buffer. Later changes arrive as events, which forward a
// single record or write an 8-byte entry into the critical log. LK_IML is shared by both paths to
// keep their records apart. The flag here is nonzero until the first completed copy has armed the
// flash watch.
std::uint32_t gfirst_time_build_iml = 1;

namespace {

using EventHandler = int (*)(int type, int match, int number, void *record);

// Copied bytewise because a record can start at an odd address when the one before it has an odd
// length.
std::uint16_t rd16(const std::uint8_t *p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

std::uint32_t rd32(const std::uint8_t *p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Builds header and data in one temporary block and releases it as soon as the urgent call
// returns. The result is -1 if there was no memory and 0 otherwise; it does not report what the
// urgent buffer did with the packet.
void send_packet(RCARD_INSTANCE *inst, std::uint16_t command, const void *data, std::uint32_t length, int *result) {
    const std::uint32_t total = length + sizeof(KCB_PACKET);
    auto *pkt = static_cast<std::uint8_t *>(rcardw_malloc(total));
    if (!pkt) {
        *result = -1;
        return;
    }
    rcardw_memzero(pkt, total);
    const KCB_PACKET head{static_cast<std::uint16_t>(total), 0, command, 0};
    std::memcpy(pkt, &head, sizeof head);
    if (length) std::memcpy(pkt + sizeof head, data, length);
    rcard_put_pkt_in_urgent_buf(inst, pkt, total);
    rcardw_free(pkt, total);
    *result = 0;
}

}  // namespace

int rcardCallEventLog(int type, int match, int number, void *buffer) {
    // Looked up by name on each call, so this driver loads without the event-log module and finds
    // it if it is loaded later.
    auto fn = reinterpret_cast<EventHandler>(mod_weak("vnlwEventHandler"));
    if (!fn) return IML_NOT_LOADED;
    return fn(type, match, number, buffer);
}

int rcard_update_iml(RCARD_INSTANCE *inst, const void *record, std::uint32_t length) {
    // The packet length is a 16-bit field that includes the 8-byte header, so 65527 bytes of data,
    // giving 65535, is the most that fits.
    if (length > 0xFFFF - sizeof(KCB_PACKET)) return -1;
    int r = -1;
    send_packet(inst, KCB_CMD_IML_RECORD, record, length, &r);
    return r;
}

void rcard_clear_iml(RCARD_INSTANCE *inst) {
    if (inst->board) inst->board->iml_answer = 0;
    int r = -1;
    send_packet(inst, KCB_CMD_IML_CLEAR, nullptr, 0, &r);
}

// Replaces the board's copy as a whole: it is cleared first, so the records that follow do not add
// to old ones. If the log cannot be fetched, the board's copy stays empty.
void rcard_build_iml_copy(RCARD_INSTANCE *inst) {
    if (!inst || !inst->board) return;
    set_board_status(inst, 1);
    rcard_clear_iml(inst);
    std::uint32_t size = IML_FIRST_BUFFER;
    for (int rounds = 0; rounds < 16; ++rounds) {   // up to 72 KB
        auto *buf = static_cast<std::uint8_t *>(rcardw_malloc(size));
        if (!buf) return;
        rcardw_memzero(buf, size);
        // The first two bytes tell the handler how large the buffer is. They cannot express more
        // than 65535, so a larger buffer is announced as that.
        const std::uint16_t word = static_cast<std::uint16_t>(size > 0xFFFF ? 0xFFFF : size);
        std::memcpy(buf, &word, 2);
        const int r = rcardCallEventLog(7, 0, 0, buf);
        // 3 means that the buffer was too small; the next round starts over with a larger, freshly
        // zeroed one.
        if (r == 3) {
            rcardw_free(buf, size);
            size += IML_BUFFER_STEP;
            continue;
        }
        // 1 is the handler's own refusal (no instance, no memory), not a byte count.
        if (r == 0 || r == 1 || r == 8 || r == 9 || r == IML_NOT_LOADED || r < 0) {
            rcardw_free(buf, size);
            return;
        }
        // Never past the byte count or the buffer.
        const std::uint32_t n = static_cast<std::uint32_t>(r) < size ? static_cast<std::uint32_t>(r) : size;
        // Held for the whole run of records, so that a change report, which takes the same lock,
        // cannot land between them.
        rcardw_lock(LK_IML, inst);
        for (std::uint32_t at = 0; at + 2 <= n;) {
            const std::uint16_t len = rd16(buf + at);
            // Each record starts with its length, which counts the length field itself: records of
            // 20 and 30 bytes in 50 are read at 0 and 20. A length of 0 must end the walk, as it
            // would not advance, and a record cut off by the end is not sent.
            if (len == 0 || at + len > n) break;
            rcard_update_iml(inst, buf + at, len);
            at += len;
        }
        rcardw_unlock(LK_IML, inst);
        rcardw_free(buf, size);
        inst->board->iml_answer = 0;
        // Armed just once because the watch renews itself; arming it on each rebuild would start
        // another chain of timers.
        if (gfirst_time_build_iml) {
            rcardw_timeout(rcard_flash_tmout, inst, 60000000u, T_FLASH, inst);
            gfirst_time_build_iml = 0;
        }
        return;
    }
}

int rcard_event_handler(RCARD_INSTANCE *inst, void *event) {
    auto *ev = static_cast<std::uint8_t *>(event);
    const std::uint32_t type = rd32(ev);
    RCARD_BOARD *b = inst->board;
    if (type == 1) {
        if (!b || smif_read32(inst, SMIF_REVISION) == 0x10000) return -1;
        // This value empties the board's copy instead of passing on a record, and the return value
        // is -1 although the clear was sent.
        if (rd32(ev + 4) == 0xE803) {
            rcard_clear_iml(inst);
            return -1;
        }
        const std::uint8_t *record = ev + 16;
        const std::uint16_t len = rd16(record);
        rcardw_lock(LK_IML, inst);
        int r = rcard_update_iml(inst, record, len);
        // One more try is made with the counter stepped back first; the result of that second try
        // is returned.
        if (r != 0) {
            --b->iml_counter;
            r = rcard_update_iml(inst, record, len);
        }
        rcardw_unlock(LK_IML, inst);
        return r;
    }
    if (type == 2) {
        if (!b || !b->crit_log) return 0;
        // Brings a start value from the ROM into range before it is used: 20 would place the entry
        // beyond the 16 in use, so it becomes 0.
        if (b->crit_next >= 16) b->crit_next = 0;
        // Takes bytes 4 to 11 of the event. Index 15 goes to offset 262 + 120 = 382, and the
        // following entry overwrites the oldest position at 262.
        std::memcpy(b->crit_log + CRIT_HEAD + 8 * b->crit_next, ev + 4, 8);
        if (++b->crit_next >= 16) b->crit_next = 0;
        b->crit_log[261] = static_cast<std::uint8_t>(b->crit_log[261] + 8);
        smif_write32(inst, SMIF_CONTROL, smif_read32(inst, SMIF_CONTROL) | CF_CRIT_UPDATED);
        return 0;
    }
    return 0;
}

// Entry for callers that have no instance; before configuration has set the global, an event is
// ignored and 0 returned.
int rcardc_common_handler(void *event) {
    RCARD_INSTANCE *inst = gpRcardInstance;
    if (!inst || !event) return 0;
    return rcard_event_handler(inst, event);
}

}  // namespace rcard
