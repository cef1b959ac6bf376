// rcard's module and device entries, the ioctl dispatcher and its eleven
// commands, and the common open and close.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "driver/frame/drv_frame.h"
#include "mpdriver/rcard/rcard.h"

namespace rcard {

// The instance that wait_expired works on, as a timer callback gets only an index and a
// generation. rcardw_free_instance clears it when it frees that instance.
RCARD_INSTANCE *gpRcardInstance = nullptr;
bcb_t *rcard_bcb = nullptr;

static drvops_t rcard_ops = {
    rcard_config, rcard_open, rcard_close, rcard_devinfo, nullptr, rcard_ioctl, nullptr, nullptr,
};
drvinfo_t rcard_drvinfo = {&rcard_ops, "rcard", 0x100, 1};

static int _load() { return vnlf_load(&rcard_drvinfo, &rcard_bcb); }

static int _unload() {
    vnlf_unload(&rcard_drvinfo);
    vnlf_free_bcb(&rcard_bcb);
    return 0;
}

DDI_MODULE(rcard, _load, _unload);

namespace {

// open_state holds two independent bits, RO_OPENED and RO_BUSY. They change only through atomic
// operations here, so setting one can't lose a change to the other.
std::uint32_t open_state(RCARD_INSTANCE *inst) { return __atomic_load_n(&inst->open_state, __ATOMIC_SEQ_CST); }
// Sets the busy bit; false when it was set already.
bool take_busy(RCARD_INSTANCE *inst) {
    // The fetch returns the bits as they were before the OR, so of several callers racing here
    // exactly one sees RO_BUSY clear and wins.
    return !(__atomic_fetch_or(&inst->open_state, RO_BUSY, __ATOMIC_SEQ_CST) & RO_BUSY);
}
void clear_busy(RCARD_INSTANCE *inst) { __atomic_fetch_and(&inst->open_state, ~RO_BUSY, __ATOMIC_SEQ_CST); }

// Addresses arrive in the ioctl header as 32-bit numbers and are widened with zeros, not
// sign-extended.
void *user_ptr(std::uint32_t address) { return reinterpret_cast<void *>(static_cast<std::uintptr_t>(address)); }

// With kernel set, src is a kernel address and is copied directly; otherwise the copy goes through
// the user-copy wrapper, which can report a fault. Nonzero means nothing usable was copied.
int copy_in(const void *src, void *dst, std::uint32_t len, int kernel, RCARD_INSTANCE *inst) {
    if (kernel) {
        if (!src) return -1;
        std::memcpy(dst, src, len);
        return 0;
    }
    return rcardw_get_ubuff(src, dst, len, inst);
}

int copy_out(void *dst, const void *src, std::uint32_t len, int kernel, RCARD_INSTANCE *inst) {
    if (kernel) {
        if (!dst) return -1;
        std::memcpy(dst, src, len);
        return 0;
    }
    return rcardw_put_ubuff(dst, src, len, inst);
}

long now_ticks() {
    ulong_t t = 0;
    drv_getparm(LBOLT, &t);
    return static_cast<long>(t);
}

// The reset the commands fall back on: card reset, handshake, IML copy.
int reset_and_handshake(RCARD_INSTANCE *inst) {
    // A failed card reset gives -1 and a failed handshake 7. The IML copy is rebuilt only after
    // both have succeeded. ioctl_reset_card and ioctl_cancel_req call this with the busy bit held.
    if (rcard_reset_card(inst) != 0) return -1;
    if (rcard_set_btry_alerts(inst) != 0) return 7;
    rcard_build_iml(inst);
    return 0;
}

}  // namespace

// ---- entries ------------------------------------------------------------------------------------------
int rcard_open(void *idata, channel_t *, int oflags, cred_t *crp, void *) {
    return vnlf_open(idata, oflags, crp, [](void *i) { return rcardc_common_open(static_cast<RCARD_INSTANCE *>(i)); });
}

int rcard_close(void *idata, channel_t, int, cred_t *, void *) {
    return vnlf_close(idata, [](void *i) { return rcardc_common_close(static_cast<RCARD_INSTANCE *>(i)); });
}

int rcard_devinfo(void *, channel_t, int parm, void *valp) { return vnlf_devinfo(rcard_bcb, parm, valp); }

// -1 (no instance, bad argument) reaches the caller as EINVAL, -2 (a reset,
// cancel or first-open handshake is running) as EBUSY.
int rcard_ioctl(void *idata, channel_t, int cmd, void *arg, int, cred_t *, int *) {
    const int r = rcardc_common_ioctl(cmd, arg, static_cast<RCARD_INSTANCE *>(idata));
    if (r == -1) return EINVAL;
    if (r == -2) return EBUSY;
    return r;
}

// ---- open and close --------------------------------------------------------------------------------------
int rcardc_common_open(RCARD_INSTANCE *inst) {
    if (!inst) return -1;
    // The first successful open does the handshake; later opens return here without touching the
    // board.
    if (open_state(inst) & RO_OPENED) return 0;
    if (!take_busy(inst)) return 2;
    // Another opener may have finished between the first test and take_busy, so the bit is tested
    // again before the handshake is repeated.
    if (open_state(inst) & RO_OPENED) {
        clear_busy(inst);
        return 0;
    }
    rcardw_lock(LK_CARDBUF, inst);
    // Read, change and write must stay under LK_CARDBUF, because ioctl_set_smif writes the same
    // register under that lock.
    smif_write32(inst, SMIF_CONTROL, smif_read32(inst, SMIF_CONTROL) | 0x1);
    rcardw_unlock(LK_CARDBUF, inst);
    // The nonzero start value lets the loop run; the handshake gets two tries. If both fail,
    // RO_OPENED stays clear and the next open starts over.
    int r = 7;
    for (int i = 0; i < 2 && r != 0; ++i) r = rcard_set_btry_alerts(inst);
    if (r == 0) __atomic_fetch_or(&inst->open_state, RO_OPENED, __ATOMIC_SEQ_CST);
    clear_busy(inst);
    return r;
}

// RO_OPENED stays set, so an open after this close returns at once without a new handshake.
int rcardc_common_close(RCARD_INSTANCE *inst) {
    if (!inst) return -1;
    clear_busy(inst);
    return 0;
}

// ---- the dispatcher -------------------------------------------------------------------------------------
int rcardc_common_ioctl(int cmd, void *arg, RCARD_INSTANCE *inst) {
    if (!inst || !inst->board) return -1;
    // While a reset, a cancel or the first open's handshake runs, every command is refused with
    // -2, including a second reset or cancel.
    if (open_state(inst) & RO_BUSY) return -2;
    // Reset and cancel use no header, so they are handled before arg is tested and may be called
    // with a null arg.
    if (cmd == KCB_RESET) return ioctl_reset_card(inst);
    if (cmd == KCB_CANCELREQ) return ioctl_cancel_req(inst);
    if (cmd < KCB_SENDPKT || cmd > KCB_GETCRIT) return 3;
    if (!arg) return -1;
    KCB_IOCTL_HEADER hdr{};
    // The handlers work on this kernel copy, so the lengths and addresses they check are the ones
    // they later use.
    if (rcardw_get_ubuff(arg, &hdr, sizeof hdr, inst) != 0) return -1;
    switch (cmd) {
    case KCB_SENDPKT: return ioctl_send_pkt(inst, &hdr, 0);
    case KCB_GETPKT: return ioctl_get_pkt(inst, &hdr);
    case KCB_GETSMIF: return ioctl_get_smif(inst, &hdr);
    case KCB_SETSMIF: return ioctl_set_smif(inst, &hdr);
    case KCB_GETSTAT: return ioctl_get_stats(inst, &hdr);
    case KCB_DEBUG: return ioctl_debug(inst, &hdr);
    case KCB_MODINFO: return ioctl_mod_info(inst, &hdr);
    case KCB_GETDIAG: return ioctl_get_diag(inst, &hdr);
    case KCB_GETCRIT: return ioctl_get_crit(inst, &hdr);
    default: return 3;
    }
}

// ---- KCB_SENDPKT ---------------------------------------------------------------------------------------------
int ioctl_send_pkt(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr, int kernel) {
    // Sends one packet and, for a request, sleeps until its answer is in, a cancel, the time bound
    // or a signal. A request takes the slot whose index equals the current sequence; the interrupt
    // side finds the slot again by that number. Packets with the answer bit take no slot and don't
    // wait.
    if (!inst || !inst->board || !hdr) return -1;
    RCARD_BOARD *b = inst->board;
    const std::uint32_t req_len = hdr->request_length & 0xFFFF;
    const std::uint32_t ans_len = hdr->answer_length & 0xFFFF;
    if (req_len == 0) return 5;
    KCB_PACKET head{};
    const void *req = user_ptr(hdr->request);
    if (copy_in(req, &head, sizeof head, kernel, inst) != 0) return 4;
    // Lets the interrupt side pass the answer to this command on to its sender instead of dropping
    // it. This has to be set before the packet goes out.
    if ((inst->flags & RF_INITIALISED) && (head.command == KCB_CMD_IML_CLEAR || head.command == KCB_CMD_IML_RECORD))
        b->iml_answer = 1;

    if (head.command & KCB_ANSWER_BIT) {
        // An answer to a board request goes by its own length word.
        if (head.length < sizeof head) return 1;
        auto *pkt = static_cast<std::uint8_t *>(rcardw_malloc(head.length));
        if (!pkt) return 1;
        int r = copy_in(req, pkt, head.length, kernel, inst) != 0 ? 1 : 0;
        if (r == 0) {
            rcardw_lock(LK_CARDBUF, inst);
            r = rcard_put_pkt_in_SMIF(inst, pkt, head.length) == 0 ? 0 : 1;
            rcardw_unlock(LK_CARDBUF, inst);
        }
        rcardw_free(pkt, head.length);
        return r;
    }

    // The packet's own length word must equal the length in the ioctl header and cover at least
    // the packet head.
    if (head.length != req_len || req_len < sizeof head) {
        rcard_stat(inst, RCARD_STAT_DROPPED);
        return 1;
    }
    auto *pkt = static_cast<std::uint8_t *>(rcardw_malloc(req_len));
    if (!pkt) return 4;
    // The caller's memory is read before LK_CARDBUF is taken, since a user copy may fault and
    // sleep, which must not happen under the lock.
    if (copy_in(req, pkt, req_len, kernel, inst) != 0) {
        rcardw_free(pkt, req_len);
        return 4;
    }
    rcardw_lock(LK_CARDBUF, inst);
    const std::uint16_t seq = b->sequence;
    SEQ_SLOT &slot = b->slots[seq];
    // Sequences wrap at SLOTS, so the slot may still belong to a request sent a full round
    // earlier. The sequence isn't advanced here, so the next sender tries the same slot.
    if (slot.state != S_FREE) {
        rcardw_unlock(LK_CARDBUF, inst);
        rcardw_free(pkt, req_len);
        rcard_stat(inst, RCARD_STAT_SLOT_BUSY);
        return 2;
    }
    b->sequence = static_cast<std::uint16_t>((seq + 1) % SLOTS);
    // A caller that wants no answer still gets a one-byte block, so a null pointer can only mean a
    // failed allocation. The same length is needed again for the free.
    const std::uint32_t alloc_len = std::max<std::uint32_t>(ans_len, 1);
    auto *answer = static_cast<std::uint8_t *>(rcardw_malloc(alloc_len));
    if (!answer) {
        rcardw_unlock(LK_CARDBUF, inst);
        rcardw_free(pkt, req_len);
        return 4;
    }
    slot.answer = answer;
    slot.answer_length = static_cast<std::uint16_t>(ans_len);
    // Bytes 2 and 3 carry the sequence; rcardc_common_intr reads it at offset 2 of the answer to
    // pick the slot.
    std::memcpy(pkt + 2, &seq, 2);
    int result;
    if (rcard_put_pkt_in_SMIF(inst, pkt, req_len) != 0) {
        rcard_stat(inst, RCARD_STAT_RING_FULL);
        result = 2;
    } else {
        // The state is set after the packet is out, but still under LK_CARDBUF. The interrupt
        // takes that lock before it looks at the slot, so even an immediate answer finds
        // S_WAITING.
        slot.state = S_WAITING;
        // The wait is bounded on the machine clock; a signal ends it too.
        const long deadline = now_ticks() + static_cast<long>(SEND_BOUND_SECONDS) * HZ;
        int w = 0;
        // A wakeup that leaves the slot waiting starts another wait, only for the ticks still
        // left. With HZ at 100, 50 ticks left become 50 * 10000 = 500000 microseconds.
        while (slot.state == S_WAITING && w == 0) {
            const long left = deadline - now_ticks();
            if (left <= 0) break;
            w = rcardw_wait_for_event_timeout(seq, static_cast<std::uint32_t>(left) * (1000000 / HZ), inst);
        }
        // The state decides, not w: an answer that came in just as the time ran out or a signal
        // arrived is still delivered.
        if (slot.state == S_ANSWERED) {
            std::uint16_t word = 0;
            std::memcpy(&word, answer, std::min<std::uint32_t>(2, ans_len));
            // The answer's first word is its length. With room for 64 and a word of 20, 20 bytes
            // are copied; with no room, word stays 0 and nothing is copied.
            const std::uint32_t n = std::min<std::uint32_t>(ans_len, word);
            // The lock is dropped for the user copy. The slot stays S_ANSWERED meanwhile, so no
            // other sender takes it and neither the interrupt nor a cancel touches it.
            rcardw_unlock(LK_CARDBUF, inst);
            result = copy_out(user_ptr(hdr->answer), answer, n, kernel, inst) == 0 ? 0 : 1;
            rcardw_lock(LK_CARDBUF, inst);
        } else if (slot.state == S_CANCELLED) {
            result = 10;
        } else {
            result = 5;   // the bound passed or a signal ended the wait
        }
    }
    // The buffer is freed and the slot emptied in one hold of the lock, so the interrupt can't
    // copy into a freed block.
    rcardw_free(answer, alloc_len);
    slot.answer = nullptr;
    slot.answer_length = 0;
    slot.state = S_FREE;
    rcardw_unlock(LK_CARDBUF, inst);
    rcardw_free(pkt, req_len);
    return result;
}

// ---- KCB_GETPKT ------------------------------------------------------------------------------------------------
int ioctl_get_pkt(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr) {
    // Hands the oldest SNMP packet to the caller, waiting for one if the queue is empty. q.state,
    // guarded by LK_IOCTL, both marks the single allowed reader and tells it why it was woken.
    RCARD_BOARD *b = inst->board;
    const std::uint32_t ans_len = hdr->answer_length & 0xFFFF;
    if ((hdr->request_length & 0xFFFF) == 0) return 1;
    std::uint16_t timeout_ms = 0;
    auto *buf = static_cast<std::uint8_t *>(rcardw_malloc(SNMP_BUFFER));
    if (!buf) return 1;
    PKT_QUEUE &q = b->snmp_q;
    int result = 0;
    bool have = false;
    std::uint32_t len = 0;
    // Takes the oldest packet; the copy never passes what the element holds.
    auto take = [&]() {
        PKT_ELEM *e = q.head;
        if (!e) return;
        std::uint16_t word = 0;
        std::memcpy(&word, e->data, std::min<std::uint32_t>(2, e->length));
        // The smallest of three limits wins: with room for 100, a length word of 60 and an element
        // of 48 bytes, 48 are taken.
        len = std::min({ans_len, static_cast<std::uint32_t>(word), e->length});
        dequeue_snmp_pkt(inst, buf, len);
        have = true;
    };
    rcardw_lock(LK_IOCTL, inst);
    // These three states all mean that another reader is still inside this call, even if it has
    // been answered or cancelled but hasn't run yet.
    if (q.state == S_WAITING || q.state == S_ANSWERED || q.state == S_CANCELLED) {
        rcardw_unlock(LK_IOCTL, inst);
        rcardw_free(buf, SNMP_BUFFER);
        return 2;
    }
    if (q.state == Q_QUEUED) {
        take();
    } else {
        // Claims the reader's place before the lock is dropped for the user copy, so a second
        // reader gets 2 in the meantime.
        q.state = S_WAITING;
        rcardw_unlock(LK_IOCTL, inst);
        const bool fault = rcardw_get_ubuff(user_ptr(hdr->request), &timeout_ms, 2, inst) != 0;
        rcardw_lock(LK_IOCTL, inst);
        if (fault) {
            result = 1;
        } else if (q.state == S_WAITING) {
            // A timeout of 0 waits without limit. Otherwise milliseconds become microseconds; the
            // largest value, 65535, gives 65535000, which fits in 32 bits.
            if (timeout_ms == 0) rcardw_wait_for_event(WAIT_SNMP, inst);
            else rcardw_wait_for_event_timeout(WAIT_SNMP, static_cast<std::uint32_t>(timeout_ms) * 1000, inst);
        }
        if (result == 0) {
            if (q.state == S_ANSWERED || q.state == Q_QUEUED) take();
            else if (q.state == S_CANCELLED) result = 5;
        }
    }
    // Gives up the reader's place on every path. A packet that arrived during a fault, or further
    // ones behind the one taken, leave the queue marked for the next reader.
    q.state = q.head ? Q_QUEUED : S_FREE;
    rcardw_unlock(LK_IOCTL, inst);
    if (have && rcardw_put_ubuff(user_ptr(hdr->answer), buf, len, inst) != 0) result = 1;
    rcardw_free(buf, SNMP_BUFFER);
    return result;
}

// ---- reset and cancel -------------------------------------------------------------------------------------------
int ioctl_reset_card(RCARD_INSTANCE *inst) {
    if (!take_busy(inst)) return -2;
    const int r = reset_and_handshake(inst);
    clear_busy(inst);
    return r;
}

int ioctl_cancel_req(RCARD_INSTANCE *inst) {
    if (!take_busy(inst)) return -2;
    RCARD_BOARD *b = inst->board;
    // rcardc_common_intr holds this lock for its whole drain, so no answer is delivered while
    // waiters are being cancelled. It is the outer lock here as there, with LK_CARDBUF and
    // LK_IOCTL taken inside it.
    rcardw_lock(LK_HOSTBUF, inst);
    bool ended[SLOTS] = {};
    rcardw_lock(LK_CARDBUF, inst);
    for (int i = 0; i < SLOTS; ++i)
        if (b->slots[i].state == S_WAITING) {
            b->slots[i].state = S_CANCELLED;
            // Remembered because the wakeups come after the unlock: rcardw_event_notify takes
            // LK_CARDBUF itself for a slot.
            ended[i] = true;
            rcard_stat(inst, RCARD_STAT_DROPPED);
        }
    rcardw_unlock(LK_CARDBUF, inst);
    for (int i = 0; i < SLOTS; ++i)
        if (ended[i]) rcardw_event_notify(i, inst);
    rcardw_lock(LK_IOCTL, inst);
    const bool reader = b->snmp_q.state == S_WAITING;
    if (reader) {
        b->snmp_q.state = S_CANCELLED;
        rcard_stat(inst, RCARD_STAT_DROPPED);
    }
    rcardw_unlock(LK_IOCTL, inst);
    if (reader) rcardw_event_notify(WAIT_SNMP, inst);
    rcardw_unlock(LK_HOSTBUF, inst);
    int r = 0;
    // The interface reset is tried first, with all locks released; the full card reset follows
    // only if it fails.
    if (rcard_reset_SMIF(inst) != 0) r = reset_and_handshake(inst);
    clear_busy(inst);
    return r;
}

// ---- the small commands --------------------------------------------------------------------------------------
int ioctl_get_smif(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr) {
    if ((hdr->answer_length & 0xFFFF) < sizeof(RCARD_SMIF_INFO)) return 4;
    RCARD_SMIF_INFO info{smif_read32(inst, SMIF_CONTROL), inst->board->fw_date, smif_read32(inst, SMIF_REVISION)};
    return rcardw_put_ubuff(user_ptr(hdr->answer), &info, sizeof info, inst) == 0 ? 0 : -1;
}

int ioctl_set_smif(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr) {
    if ((hdr->request_length & 0xFFFF) != 4) return 3;
    std::uint32_t word = 0;
    if (rcardw_get_ubuff(user_ptr(hdr->request), &word, 4, inst) != 0) return 1;
    if (word & CF_SMIF_RESET) {
        if (rcard_reset_SMIF(inst) != 0) {
            const int r = reset_and_handshake(inst);
            if (r != 0) return r;
        }
        // The reset has been done by now, so its bit is removed and the write below doesn't carry
        // it to the control register.
        word &= ~CF_SMIF_RESET;
    }
    rcardw_lock(LK_CARDBUF, inst);
    // The caller's word replaces the whole register, including the bit 0 that rcardc_common_open
    // sets.
    smif_write32(inst, SMIF_CONTROL, word);
    rcardw_unlock(LK_CARDBUF, inst);
    return 0;
}

int ioctl_get_stats(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr) {
    if ((hdr->answer_length & 0xFFFF) < sizeof(rcard_drv_stats)) return 4;
    rcard_drv_stats copy{};
    // Each counter is read atomically, but the set isn't taken at one moment, since interrupts may
    // count between two loads.
    for (int i = 0; i < 11; ++i) copy.counts[i] = __atomic_load_n(&inst->stats.counts[i], __ATOMIC_SEQ_CST);
    return rcardw_put_ubuff(user_ptr(hdr->answer), &copy, sizeof copy, inst) == 0 ? 0 : -1;
}

int ioctl_debug(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr) {
    if ((hdr->request_length & 0xFFFF) == 0) return 3;
    std::uint16_t v = 0;
    if (rcardw_get_ubuff(user_ptr(hdr->request), &v, 2, inst) != 0) return -1;
    // Only the RF_DEBUG bit changes, by an atomic operation. 0 clears it, 1 sets it and other
    // values are refused with 3.
    if (v == 0) __atomic_fetch_and(&inst->flags, ~RF_DEBUG, __ATOMIC_SEQ_CST);
    else if (v == 1) __atomic_fetch_or(&inst->flags, RF_DEBUG, __ATOMIC_SEQ_CST);
    else return 3;
    return 0;
}

int ioctl_mod_info(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr) {
    if ((hdr->answer_length & 0xFFFF) < sizeof(RCARD_MOD_INFO)) return 4;
    RCARD_MOD_INFO info{};
    // info starts zeroed, so no stack contents reach the caller. strncpy stops at the field's size
    // and fills the rest of a shorter string with zeros.
    std::strncpy(info.name, RCARD_NAME, sizeof info.name);
    std::strncpy(info.version, RCARD_VERSION, sizeof info.version);
    info.date = 23 | 7u << 5 | 2009u << 9;
    std::strncpy(info.description, RCARD_DESCRIPTION, sizeof info.description);
    return rcardw_put_ubuff(user_ptr(hdr->answer), &info, sizeof info, inst) == 0 ? 0 : -1;
}

int ioctl_get_diag(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr) {
    if ((hdr->answer_length & 0xFFFF) < 24) return 4;
    std::uint8_t diag[24] = {};
    // The area is read as six 32-bit words, at offsets 0, 4 and so on up to 20, because board
    // memory is accessed through smif_read32.
    for (std::uint32_t i = 0; i < 24; i += 4) {
        const std::uint32_t w = smif_read32(inst, SMIF_DIAG + i);
        std::memcpy(diag + i, &w, 4);
    }
    return rcardw_put_ubuff(user_ptr(hdr->answer), diag, sizeof diag, inst) == 0 ? 0 : -1;
}

int ioctl_get_crit(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr) {
    const std::uint32_t ans_len = hdr->answer_length & 0xFFFF;
    if (ans_len < 4) return 4;
    std::uint8_t *log = inst->board->crit_log;
    if (!log) return 4;
    // The count the board memory holds is bounded by the buffer's room.
    std::uint32_t used = ddi_mem_read32(log);
    // Bounds the copy for both buffers: the caller's by ans_len and the one on the stack by its
    // size. With a count of 300 and ans_len 100, 100 bytes are copied if the stack buffer holds
    // that many.
    used = std::min({used, ans_len, CRIT_HEAD + CRIT_BUFFER});
    std::uint8_t copy[CRIT_HEAD + CRIT_BUFFER];
    std::memcpy(copy, log, used);
    return rcardw_put_ubuff(user_ptr(hdr->answer), copy, used, inst) == 0 ? 0 : -1;
}

}  // namespace rcard
