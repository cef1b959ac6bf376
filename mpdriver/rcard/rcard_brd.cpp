// rcard's life from configuration to removal: the configuration entry,
// bring-up and tear-down, the interface and card resets, the error
// handler, the battery and alert handshake, the server information
// exchange, the board status, the flash watch and the ROM's critical log.
#include <algorithm>
#include <cstring>

#include "driver/os/rom.h"
#include "mpdriver/rcard/rcard.h"

namespace rcard {

namespace {

// Takes a board from configuration to removal and brings it back when it stops answering. CFG_ADD
// allocates the instance, finds and starts the board, marks the host as up and exchanges the
// server information; CFG_REMOVE undoes this in reverse, with the interrupt going first. Resets
// share one proof of success: the signature is zeroed beforehand and must reappear. Recovery tries
// the interface reset before the slower card reset and refills the board's logs only after the
// latter. Two timers carry on after configuration, one for the first IML copy and one for the
// flash watch.
void no_iml(RCARD_INSTANCE *) {}

// Both resets zero this word first, so finding the value afterwards means that the board has
// written it again.
bool signature(RCARD_INSTANCE *inst) { return smif_read32(inst, SMIF_SIGNATURE) == SMIF_SIG_VALUE; }

// Reads the word before writing it, so that bits already set, such as the host-up pair, survive.
void control_or(RCARD_INSTANCE *inst, std::uint32_t bits) {
    smif_write32(inst, SMIF_CONTROL, smif_read32(inst, SMIF_CONTROL) | bits);
}

// A board area of `len` bytes at `off` from the SMIF header, or null when it
// does not lie inside the window.
std::uint8_t *smif_area(RCARD_INSTANCE *inst, std::uint32_t off, std::uint32_t len) {
    RCARD_BOARD *b = inst->board;
    // The sum is made in 64 bits because the offset comes from board memory. With an offset of
    // 0xFFFFF000, a 32-bit sum with 4096 would wrap to 0 and pass the check below.
    const std::uint64_t start = SMIF_OFFSET + static_cast<std::uint64_t>(off);
    // An area may end exactly at the window's end: 8 bytes can start at 0x3FFF8 at the latest,
    // which is header offset 0x3EFF8.
    if (start + len > WINDOW_SIZE) return nullptr;
    return b->window + start;
}

// Timer callback for T_IML, armed by rcardc_common_init; the argument is the instance.
void first_iml_copy(void *instance) {
    auto *inst = static_cast<RCARD_INSTANCE *>(instance);
    if (!inst || !inst->board) return;
    rcard_build_iml(inst);   // arms the flash watch on its first completed copy
}

// Sends a packet the driver built itself through the same path as an ioctl. The header holds
// addresses as 32-bit numbers, so both buffers must have addresses that fit, and the final 1 marks
// them as kernel memory.
int send(RCARD_INSTANCE *inst, void *pkt, std::uint32_t len, void *answer, std::uint32_t answer_len) {
    KCB_IOCTL_HEADER hdr{static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pkt)), len,
                         static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(answer)), answer_len};
    return ioctl_send_pkt(inst, &hdr, 1);
}

// The command is the third 16-bit field of the packet header, hence byte 4. Callers compare it
// with the request's command plus the answer bit to see that the reply belongs to the request.
std::uint16_t answer_command(const std::uint8_t *answer) {
    std::uint16_t c = 0;
    std::memcpy(&c, answer + 4, 2);
    return c;
}

}  // namespace

// Starts with an empty function, so the callers can call through it without testing for null.
void (*rcard_build_iml)(RCARD_INSTANCE *inst) = no_iml;

int rcardw_register_handler(RCARD_INSTANCE *) { return 0; }

// ---- configuration --------------------------------------------------------------------------------------
int rcard_config(int func, void *idata, rm_key_t key) {
    // Failed allocations here return 11 and a failed bring-up returns 122. Power-off also returns
    // 122 after it has done its work, as does a function not handled here.
    switch (func) {
    case CFG_ADD: {
        auto *inst = static_cast<RCARD_INSTANCE *>(rcardw_malloc(sizeof(RCARD_INSTANCE)));
        if (!inst) return 11;
        inst->os = rcardw_alloc_os();
        if (!inst->os) {
            rcardw_free(inst, sizeof *inst);
            return 11;
        }
        // Published before bring-up, so code that finds the instance through the global can
        // already run while the board is being started.
        gpRcardInstance = inst;
        inst->key = key;
        inst->os->key = key;
        const rm_key_t main = rcardw_find_main_p(key);
        inst->main_key = main ? main : key;
        inst->os->main_key = inst->main_key;
        if (rcardc_common_init(key, inst) != 0) {
            rcardw_free_instance(inst);
            return 122;
        }
        *static_cast<void **>(idata) = inst;
        inst->configured |= R_CONFIGURED;
        cmn_err(CE_NOTE, "rcard:\t%s, IRQ %u , Slot %u (rev %s)\n", RCARD_NAME, static_cast<unsigned>(inst->irq),
                static_cast<unsigned>(inst->slot), RCARD_REVISION);
        return 0;
    }
    case CFG_REMOVE: {
        auto *inst = static_cast<RCARD_INSTANCE *>(idata);
        if (!inst) return 0;
        // The mark goes first, then the board is stopped, and the memory is released last because
        // tear-down still uses both blocks.
        inst->configured &= ~R_CONFIGURED;
        rcard_uninitialise_brd(inst);
        rcardw_free_instance(inst);
        return 0;
    }
    case CFG_POWEROFF: {
        auto *inst = static_cast<RCARD_INSTANCE *>(idata);
        if (inst) {
            // Power-off keeps the instance, its mappings and its queues; it halts the driver's
            // side and then clears the host-up bits.
            rcardw_halt(inst);
            set_board_status(inst, 0);
        }
        return 122;
    }
    default:
        return 122;
    }
}

// ---- bring-up and tear-down -------------------------------------------------------------------------
int rcardc_common_init(rm_key_t, RCARD_INSTANCE *inst) {
    inst->board = static_cast<RCARD_BOARD *>(rcardw_malloc(sizeof(RCARD_BOARD)));
    if (!inst->board) return -1;
    // Zeroed so that the test after the probe can tell a probe that ran without error but matched
    // no board.
    inst->kind = 0;
    if (rcard_check_pcikcb(inst) != 0) {
        rcard_uninitialise_brd(inst);
        return -1;
    }
    if (inst->kind == 0) return -1;
    if (rcard_initialise_brd(inst) != 0) {
        rcard_uninitialise_brd(inst);
        return -1;
    }
    // The first copy waits 120 seconds and runs from the timer, so configuration does not wait for
    // the event log.
    if (inst->flags & RF_INITIALISED) rcardw_timeout(first_iml_copy, inst, 120000000u, T_IML, inst);
    rcardw_register_handler(inst);
    set_board_status(inst, 1);
    // Its result is not looked at: a board that does not reply to this exchange is still
    // configured.
    setup_server_information(inst);
    return 0;
}

int rcard_initialise_brd(RCARD_INSTANCE *inst) {
    RCARD_BOARD *b = inst->board;
    if (!b->smif) return 1;
    // A board that already shows its signature is left alone. Otherwise the interface reset is
    // tried, then the card reset, and bring-up gives up only if both fail.
    if (!signature(inst) && rcard_reset_SMIF(inst) != 0 && rcard_reset_card(inst) != 0) return 1;
    const std::uint32_t rev = smif_read32(inst, SMIF_REVISION);
    // The upper half is the major revision and must match the kind: 0x00020001 gives 2 and suits
    // the i960 kind, while the maker kind needs 3.
    if ((rev >> 16) != (inst->kind == KIND_I960 ? 2u : 3u)) return 1;
    // Rings and buffers must lie inside the window.
    b->card_ring = smif_area(inst, smif_read32(inst, SMIF_CARD_RING), 8);
    b->host_ring = smif_area(inst, smif_read32(inst, SMIF_HOST_RING), 8);
    b->crit_log = smif_area(inst, smif_read32(inst, SMIF_CRIT_LOG), CRIT_HEAD + CRIT_BUFFER);
    if (!ring_valid(inst, b->card_ring) || !ring_valid(inst, b->host_ring) || !b->crit_log) {
        // All three are dropped even if just one was bad, so that no later caller works with a
        // half-valid set.
        b->card_ring = b->host_ring = b->crit_log = nullptr;
        return 1;
    }
    b->snmp_q.max = SNMP_QUEUE_MAX;
    b->snmp_q.state = S_FREE;
    // The sequence number and the slots are reset together, so that numbering starts again with no
    // old answer waiting.
    b->sequence = 0;
    for (auto &s : b->slots) s = SEQ_SLOT{};
    if (rev > 0x10000) {
        b->urgent_q.max = URGENT_QUEUE_MAX;
        b->urgent_q.state = S_FREE;
        b->urgent = smif_area(inst, smif_read32(inst, SMIF_URGENT), 16 + 8);
        if (!b->urgent) return 1;
        // Clears the first four 16-bit words, at offsets 0, 2, 4 and 6, before the interrupt is
        // attached.
        for (int off = 0; off < 8; off += 2) ddi_mem_write16(b->urgent + off, 0);
    }
    const std::uint32_t mask = reg_read(b->intr_mask);
    // The two kinds need opposite operations: bit 2 is cleared on the i960 kind and bit 24 is set
    // on the maker kind. The other mask bits keep their values.
    reg_write(b->intr_mask, inst->kind == KIND_I960 ? (mask & ~0x4u) : (mask | 0x1000000u));
    control_or(inst, CF_HOST_INTR);
    // Comes after the rings, queues and slots are ready, because an interrupt may arrive as soon
    // as the handler is attached. The flags follow only on success, so tear-down knows whether
    // there is something to detach.
    if (rcardw_call_idistributed(1, inst) != 0) return 1;
    inst->flags |= RF_INTR_ATTACHED | RF_INITIALISED;
    return 0;
}

void rcard_uninitialise_brd(RCARD_INSTANCE *inst) {
    if (!inst) return;
    // The handler is detached before the queues are emptied and the window is unmapped; otherwise
    // an interrupt could still use them.
    if ((inst->flags & RF_INTR_ATTACHED) && inst->os && inst->os->intr_cookie) {
        cm_intr_detach(inst->os->intr_cookie);
        inst->os->intr_cookie = nullptr;
    }
    inst->flags &= ~(RF_INTR_ATTACHED | RF_INITIALISED);
    rcardw_halt(inst);
    RCARD_BOARD *b = inst->board;
    if (!b) return;
    rcardw_lock(LK_IOCTL, inst);
    free_queue(inst, &b->snmp_q);
    rcardw_unlock(LK_IOCTL, inst);
    rcardw_lock(LK_QLOCK, inst);
    free_queue(inst, &b->urgent_q);
    rcardw_unlock(LK_QLOCK, inst);
    if (inst->flags & RF_MAPPED) {
        if (b->regs) rcardw_unmap32_bit_phys(b->regs, REGS_SIZE, inst);
        if (b->window) rcardw_unmap32_bit_phys(b->window, WINDOW_SIZE, inst);
        // The header, ring and doorbell pointers refer to the mappings just released, so they are
        // nulled with them. The board block itself stays allocated.
        b->regs = b->window = b->smif = nullptr;
        b->card_ring = b->host_ring = b->crit_log = b->urgent = nullptr;
        b->in_doorbell = b->out_doorbell = b->intr_mask = nullptr;
        inst->flags &= ~RF_MAPPED;
    }
}

// Sets or clears both host-up bits together and leaves the rest: a control word of 0x15 becomes
// 0x04 when the host goes down. The kind test keeps a call made before a board is found from
// touching the header.
void set_board_status(RCARD_INSTANCE *inst, int status) {
    if (!inst || (inst->kind != KIND_I960 && inst->kind != KIND_MAKER)) return;
    const std::uint32_t w = smif_read32(inst, SMIF_CONTROL);
    smif_write32(inst, SMIF_CONTROL, status ? (w | CF_HOST_UP) : (w & ~CF_HOST_UP));
}

// ---- resets -----------------------------------------------------------------------------------------------
int rcard_reset_SMIF(RCARD_INSTANCE *inst) {
    if (!inst->board || !inst->board->smif) return -1;
    // Must precede the reset request, or the old signature would be taken for a finished reset.
    smif_write32(inst, SMIF_SIGNATURE, 0);
    control_or(inst, CF_SMIF_RESET);
    // Polls once a second and returns as soon as the signature is back, after five seconds at
    // most.
    for (int i = 0; i < 5; ++i) {
        rcardw_microdelay(1000000, inst);
        if (signature(inst)) {
            set_board_status(inst, 1);
            return 0;
        }
    }
    return -1;
}

int rcard_reset_card(RCARD_INSTANCE *inst) {
    if (!inst->board || !inst->board->smif) return -1;
    rcard_stat(inst, RCARD_STAT_RESETS);
    set_board_status(inst, 0);
    smif_write32(inst, SMIF_SIGNATURE, 0);
    // The i960 kind is reset by bit 31 of the inbound doorbell, the maker kind by bit 31 of the
    // control word.
    if (inst->kind == KIND_I960) reg_write(inst->board->in_doorbell, reg_read(inst->board->in_doorbell) | 0x80000000u);
    else control_or(inst, CF_CARD_RESET);
    // Unlike the interface reset, this waits the full 15 seconds and then checks once.
    rcardw_microdelay(15000000, inst);
    if (!signature(inst)) return -1;
    set_board_status(inst, 1);
    return 0;
}

// After a card reset the IML copy and the critical log are sent again, whereas an interface reset
// ends without that. The result of the log refill does not change the return value.
int rcard_err_handler(RCARD_INSTANCE *inst) {
    if (rcard_reset_SMIF(inst) == 0) return 0;
    if (rcard_reset_card(inst) != 0) return -1;
    if (smif_read32(inst, SMIF_REVISION) > 0x10000) rcard_build_iml(inst);
    rcard_cw_kcb_intf_func(inst);
    return 0;
}

// ---- the handshake and the server information ---------------------------------------------------------------
int rcard_issue_get_stat(RCARD_INSTANCE *inst, std::uint8_t *answer) {
    KCB_PACKET pkt{8, 0, KCB_CMD_GET_STATUS, 0};
    return send(inst, &pkt, sizeof pkt, answer, KCB_STATUS_BLOCK_SIZE);
}

int rcard_issue_set_stat(RCARD_INSTANCE *inst, std::uint8_t *block, std::uint8_t *answer) {
    // The new header overwrites the first 8 bytes of the block, which can therefore be the status
    // answer just received, with the rest sent back as it came.
    const KCB_PACKET head{KCB_STATUS_BLOCK_SIZE, 0, KCB_CMD_SET_STATUS, 0};
    std::memcpy(block, &head, sizeof head);
    return send(inst, block, KCB_STATUS_BLOCK_SIZE, answer, 12);
}

// Reads the status block, changes one bit and writes the block back. Each half gets up to three
// tries with the error handler after each failure; a failed recovery ends the tries early, and the
// result is then 7.
int rcard_set_btry_alerts(RCARD_INSTANCE *inst) {
    std::uint8_t status[KCB_STATUS_BLOCK_SIZE] = {};
    std::uint8_t answer[12] = {};
    bool ok = false;
    for (int i = 0; i < 3 && !ok; ++i) {
        // Cleared for each try, so that the command check cannot succeed on bytes left by an
        // earlier one.
        std::memset(status, 0, sizeof status);
        ok = rcard_issue_get_stat(inst, status) == 0 && answer_command(status) == (KCB_ANSWER_BIT | KCB_CMD_GET_STATUS);
        if (!ok && rcard_err_handler(inst) != 0) break;
    }
    if (!ok) return 7;
    std::memcpy(&inst->board->fw_date, status + 26, 4);
    rcardw_dbg(1, "rcard: board subclass %u\n", status[69]);
    std::uint16_t word = 0;
    std::memcpy(&word, status + 54, 2);
    // Clears bit 10 and keeps the others, so 0x0C01 goes back as 0x0801.
    word = static_cast<std::uint16_t>(word & ~0x400u);
    std::memcpy(status + 54, &word, 2);
    ok = false;
    for (int i = 0; i < 3 && !ok; ++i) {
        std::memset(answer, 0, sizeof answer);
        ok = rcard_issue_set_stat(inst, status, answer) == 0 && answer_command(answer) == (KCB_ANSWER_BIT | KCB_CMD_SET_STATUS);
        if (!ok && rcard_err_handler(inst) != 0) break;
    }
    return ok ? 0 : 7;
}

void setup_server_information(RCARD_INSTANCE *inst) {
    std::uint8_t info[KCB_SERVER_INFO_SIZE] = {};
    std::uint8_t answer[12] = {};
    KCB_PACKET pkt{8, 0, KCB_CMD_GET_SERVER_INFO, 0};
    // Fetched first so that the fields not changed here go back as the board had them. If the
    // request fails, the block is sent with whatever it then holds, zeros at the start.
    send(inst, &pkt, sizeof pkt, info, sizeof info);
    // The name has bytes 12 to 61, behind the packet header and four more bytes that stay as
    // fetched.
    rcardw_get_server_name(reinterpret_cast<char *>(info + 12), 50, inst);
    // Written last because the fetched answer has put its own header at the start of the block.
    const KCB_PACKET head{KCB_SERVER_INFO_SIZE, 0, KCB_CMD_SET_SERVER_INFO, 0};
    std::memcpy(info, &head, sizeof head);
    send(inst, info, sizeof info, answer, sizeof answer);
}

// ---- the flash watch ------------------------------------------------------------------------------------------------
void rcard_flash_tmout(void *instance) {
    auto *inst = static_cast<RCARD_INSTANCE *>(instance);
    if (!inst || !inst->board) return;
    if (smif_read32(inst, SMIF_STATUS) & BS_FLASHED) {
        set_board_status(inst, 1);
        rcard_build_iml(inst);
    }
    // Arms itself again on each run, flashed or not, so it needs to be started just once and then
    // looks every minute.
    rcardw_timeout(rcard_flash_tmout, inst, 60000000u, T_FLASH, inst);
}

// ---- the ROM's critical error log -----------------------------------------------------------------------------
int rcard_call_int15(RCARD_INSTANCE *inst, RCARD_REGS *regs) {
    // The lock is taken only while the device is open. The choice is stored, so that the release
    // matches it even if the open state changes during the call.
    const bool locked = inst && (__atomic_load_n(&inst->open_state, __ATOMIC_SEQ_CST) & RO_OPENED);
    auto *rom = static_cast<std::uint8_t *>(rcardw_map32_bit_phys(0xF0000, 0x10000, inst));
    if (!rom) return 0x86;
    if (locked) rcardw_lock(LK_CARDBUF, inst);
    CMN_REGISTERS r{};
    r.u1.l = regs->eax;
    r.u2.l = regs->ebx;
    r.u3.l = regs->ecx;
    r.u4.l = regs->edx;
    r.resi = regs->esi;
    r.redi = regs->edi;
    // The ROM segment is mapped from 0xF0000, so this enters at physical address 0xFF859, the
    // traditional INT 15h entry of a PC ROM.
    toveka_rom_call(&r, rom + 0xF859, ROMCALL_INT);
    regs->eax = r.u1.l;
    regs->ebx = r.u2.l;
    regs->ecx = r.u3.l;
    regs->edx = r.u4.l;
    regs->esi = r.resi;
    regs->edi = r.redi;
    if (locked) rcardw_unlock(LK_CARDBUF, inst);
    rcardw_unmap32_bit_phys(rom, 0x10000, inst);
    // The status is the AH byte: an eax of 0x8600 gives 0x86, and 0 means success. A failed
    // mapping above returns the same 0x86.
    return (regs->eax >> 8) & 0xFF;
}

std::uint32_t rcard_get_crit_size(RCARD_INSTANCE *inst, int *failed) {
    // With a count of 0 in ecx the call yields the log's size in ecx; rcard_cw_kcb_intf_func uses
    // the same code with a size and a buffer to read the log.
    RCARD_REGS r{0xD8A2, 0, 0, 0, 0, 0};
    if (failed) *failed = 0;
    if (rcard_call_int15(inst, &r) == 0) return r.ecx;
    if (failed) *failed = 1;
    return 0;
}

int rcard_cw_kcb_intf_func(RCARD_INSTANCE *inst) {
    int failed = 0;
    std::uint32_t size = rcard_get_crit_size(inst, &failed);
    if (size == 0 && failed) return 0x86;
    size = std::min(size, CRIT_BUFFER);   // the ROM reads into the 200-byte buffer
    std::uint8_t buffer[CRIT_BUFFER] = {};
    RCARD_REGS r{0xD8A2, 0, size, 0, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer)), 0};
    const int ah = rcard_call_int15(inst, &r);
    if (ah != 0) return ah;
    std::uint8_t *log = inst->board ? inst->board->crit_log : nullptr;
    if (!log) return 0;
    // The entries are copied first, then the next-entry value, the count and the length, and the
    // update bit is raised last so that the board is told about a finished log. For 128 bytes the
    // count is 16 and the length 128 + 262 = 390.
    std::memcpy(log + CRIT_HEAD, buffer, size);
    inst->board->crit_next = r.edx & 0xFF;
    log[261] = static_cast<std::uint8_t>(r.edx & 0xFF);
    log[260] = static_cast<std::uint8_t>(size / 8);
    ddi_mem_write32(log, size + CRIT_HEAD);
    control_or(inst, CF_CRIT_UPDATED);
    return 0;
}

}  // namespace rcard
