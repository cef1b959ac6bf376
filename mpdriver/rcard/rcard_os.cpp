// rcard's OS layer: the board probe, the resource manager, mappings, the
// five locks, wait points, delays and timers, the interrupt attachment, the
// node name and the instance's release; and the core wrappers under rcard's
// names.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver/frame/drv_frame.h"
#include "mpdriver/rcard/rcard.h"

namespace rcard {

namespace {

// Entry i describes the lock that rcardw_alloc_os puts at locks[i], so the order must follow the
// lock numbers.
lkinfo_t lock_info[LOCKS] = {
    {"rcardw CardbufLock", 0, {0, 0}}, {"rcardw IoctlLock", 0, {0, 0}},  {"rcardw HostbufLock", 0, {0, 0}},
    {"rcardw ImlLock", 0, {0, 0}},     {"rcardw QlockLock", 0, {0, 0}},
};

// Rounds up so that a wait is never shorter than asked. With HZ at 100 a tick is 10000
// microseconds, and 15000 gives 24999 / 10000 = 2. The 64-bit sum keeps large values from
// wrapping.
long usec_to_ticks(std::uint32_t usec) {
    constexpr std::uint64_t per_tick = 1000000 / HZ;
    return static_cast<long>((static_cast<std::uint64_t>(usec) + per_tick - 1) / per_tick);
}

// Reads a parameter stored as hex text. At most 20 characters go into the 21-byte buffer, so the
// text is always terminated. The transaction is ended before the result is tested, so a failed
// read doesn't leave it open.
bool rm_text(rm_key_t key, const char *name, std::uint32_t *value) {
    char text[21] = {};
    if (cm_begin_trans(key, RM_READ) != 0) return false;
    cm_args a{key, name, text, 20, 0};
    int r = cm_getval(&a);
    cm_end_trans(key);
    if (r != 0) return false;
    text[20] = '\0';
    *value = static_cast<std::uint32_t>(rcardw_hextol(text));
    return true;
}

bool rm_number(rm_key_t key, const char *name, std::uint32_t *value) {
    std::uint32_t v = 0;
    if (cm_begin_trans(key, RM_READ) != 0) return false;
    cm_args a{key, name, &v, sizeof v, 0};
    int r = cm_getval(&a);
    cm_end_trans(key);
    if (r != 0) return false;
    *value = v;
    return true;
}

bool config_dword(rm_key_t key, off_t at, std::uint32_t *value) {
    *value = 0;
    // A short read counts as failure, so a caller never works with part of a value.
    return cm_read_devconfig(key, at, value, 4) == 4;
}

// Maps an index to its wait point: WAIT_SNMP to the reader's, 0 to SLOTS - 1 to a sender's. The
// null result for other indexes is what the wait and notify calls test for.
RCARD_WAIT *wait_point(int index, RCARD_INSTANCE *inst) {
    if (!inst || !inst->os) return nullptr;
    if (index == WAIT_SNMP) return &inst->os->snmp_wait;
    if (index < 0 || index >= SLOTS) return nullptr;
    return &inst->os->slot_wait[index];
}

}  // namespace

// ---- core wrappers ------------------------------------------------------------------------------
void *rcardw_malloc(std::uint32_t len) { return vnlf_malloc(len); }
void rcardw_free(void *block, std::uint32_t len) { vnlf_free(block, len); }
void *rcardw_memcpy(void *dst, const void *src, std::uint32_t len) { return vnlf_memcpy(dst, src, len); }
void *rcardw_memzero(void *dst, std::uint32_t len) { return vnlf_memzero(dst, len); }
void rcardw_write_byte(std::uint16_t port, std::uint8_t value) { vnlf_write_byte(port, value); }
std::uint8_t rcardw_read_byte(std::uint16_t port) { return vnlf_read_byte(port); }
int rcardw_get_ubuff(const void *user, void *kernel, std::uint32_t len, RCARD_INSTANCE *) {
    return vnlf_get_ubuff(user, kernel, len);
}
int rcardw_put_ubuff(void *user, const void *kernel, std::uint32_t len, RCARD_INSTANCE *) {
    return vnlf_put_ubuff(user, kernel, len);
}
ulong_t rcardw_hextol(const char *text) { return vnlf_hextol(text); }

// Prints nothing, though the arguments at the call are still evaluated.
void rcardw_dbg(int, const char *, ...) {}

// ---- board memory and registers -----------------------------------------------------------------
std::uint32_t smif_read32(RCARD_INSTANCE *inst, std::uint32_t off) {
    // Without a mapped board the result is 0, which a caller can't tell from a register that holds
    // 0.
    if (!inst || !inst->board || !inst->board->smif) return 0;
    return ddi_mem_read32(inst->board->smif + off);
}
void smif_write32(RCARD_INSTANCE *inst, std::uint32_t off, std::uint32_t value) {
    if (!inst || !inst->board || !inst->board->smif) return;
    ddi_mem_write32(inst->board->smif + off, value);
}
std::uint32_t reg_read(std::uint8_t *reg) { return reg ? ddi_mem_read32(reg) : 0; }
void reg_write(std::uint8_t *reg, std::uint32_t value) {
    if (reg) ddi_mem_write32(reg, value);
}

// ---- probe ----------------------------------------------------------------------------------------
int rcardw_pci_find_dev(std::uint16_t vendor, std::uint16_t device, RCARD_INSTANCE *inst) {
    if (!inst) return -1;
    std::uint32_t id = 0;
    if (!rm_text(inst->key, "BRDID", &id)) return -1;
    inst->board_id = id;
    // The vendor sits in the upper half: 0x8086 and 0x1960 match a board id of 0x80861960.
    // board_id is stored even when the comparison fails.
    return id == (static_cast<std::uint32_t>(vendor) << 16 | device) ? 0 : -1;
}

void rcardw_pci_find_slot(RCARD_INSTANCE *inst) {
    std::uint32_t slot = 0;
    if (inst && rm_number(inst->key, "SLOT", &slot)) inst->slot = slot;
}

// Scans keys 0 to 199 for the main entry and copies its MEMADDR to the given key. Returns the key
// found, or 0 if there is none; a failed copy doesn't change the result.
rm_key_t rcardw_find_main_p(rm_key_t key) {
    for (rm_key_t k = 0; k < 200; ++k) {
        std::uint32_t id = 0;
        if (!rm_text(k, "BRDID", &id) || id != RCARD_MAIN_ID) continue;
        // The main entry's memory address moves to the board's own key.
        std::uint32_t mem[2] = {};
        if (cm_begin_trans(k, RM_READ) == 0) {
            cm_args a{k, "MEMADDR", mem, sizeof mem, 0};
            int r = cm_getval(&a);
            cm_end_trans(k);
            if (r == 0 && cm_begin_trans(key, RM_RDWR) == 0) {
                cm_args d{key, "MEMADDR", nullptr, 0, 0};
                // Deletes until no value is left, as a parameter may hold several; the add below
                // then leaves the main entry's address as the only one.
                while (cm_delval(&d) == 0) {
                }
                cm_args add{key, "MEMADDR", mem, a.cm_vallen, 0};
                cm_addval(&add);
                cm_end_trans(key);
            }
        }
        return k;
    }
    return 0;
}

// Identifies the board, maps its memory and sets the doorbell and mask pointers. On failure,
// mappings already made stay in the table, and free_os releases them with the instance.
int rcard_check_pcikcb(RCARD_INSTANCE *inst) {
    if (!inst || !inst->board) return -1;
    RCARD_BOARD *b = inst->board;
    const rm_key_t own = inst->key;
    // The memory addresses come from the main entry if one was found, while identity, subsystem
    // and interrupt line come from the board's own key.
    const rm_key_t main = inst->main_key ? inst->main_key : inst->key;
    if (rcardw_pci_find_dev(0x8086, 0x1960, inst) == 0) {
        inst->kind = KIND_I960;
    } else if (rcardw_pci_find_dev(0x59CC, 0x00B1, inst) == 0) {
        std::uint8_t rev = 0;
        if (cm_read_devconfig(own, 8, &rev, 1) != 1 || rev == 0) return -1;
        inst->kind = KIND_MAKER;
    } else {
        return -1;
    }
    std::uint32_t sub = 0;
    // Offset 44 of PCI configuration space holds the subsystem vendor in its low half and the
    // subsystem device in its high half.
    if (!config_dword(own, 44, &sub)) return -1;
    const std::uint16_t sub_vendor = static_cast<std::uint16_t>(sub & 0xFFFF);
    const std::uint16_t sub_device = static_cast<std::uint16_t>(sub >> 16);
    const bool ours = sub_vendor == RCARD_SUB_VENDOR && (sub_device == 0xC000 || sub_device == 0x00B3);
    // A subsystem vendor of 0 is accepted as not filled in; another foreign vendor or an unknown
    // device ends the probe.
    if (!ours && sub_vendor != 0) return -1;
    rcardw_pci_find_slot(inst);
    std::uint32_t window = 0, regs = 0;
    // Offsets 16, 20 and 24 are the first three PCI base addresses. KIND_I960 has its window in
    // the first; KIND_MAKER has the window in the second and its registers in the third.
    if (!config_dword(main, inst->kind == KIND_I960 ? 16 : 20, &window)) return -1;
    if (inst->kind == KIND_MAKER && !config_dword(main, 24, &regs)) return -1;
    // The low 12 bits are cleared, which removes the flag bits and aligns the address to 4096:
    // 0xFEB01008 becomes 0xFEB01000.
    b->window_phys = window & ~0xFFFu;
    b->regs_phys = regs & ~0xFFFu;
    if (b->window_phys) {
        inst->flags |= RF_MAPPED;
        b->window = static_cast<std::uint8_t *>(rcardw_map32_bit_phys(b->window_phys, WINDOW_SIZE, inst));
        if (!b->window) return -1;
        b->smif = b->window + SMIF_OFFSET;
    }
    std::uint32_t limit = 0;
    // The value is used only for the debug message, yet a failed read ends the probe.
    if (!config_dword(own, 64, &limit)) return -1;
    rcardw_dbg(1, "rcard: window size 0x%x\n", (~(limit & ~0xFFFu)) + 1);
    std::uint8_t line = 0;
    if (cm_read_devconfig(own, 60, &line, 1) != 1) return -1;
    inst->irq = line;
    if (inst->kind == KIND_MAKER && b->regs_phys) {
        inst->flags |= RF_MAPPED;
        b->regs = static_cast<std::uint8_t *>(rcardw_map32_bit_phys(b->regs_phys, REGS_SIZE, inst));
        if (!b->regs) return -1;
    }
    if (inst->kind == KIND_I960) {
        if (!b->window) return -1;   // the registers live in the window
        b->in_doorbell = b->window + 32;
        b->out_doorbell = b->window + 44;
        b->intr_mask = b->window + 52;
    } else {
        // A register address of 0 skipped the mapping above, so it is caught here before pointers
        // are built on a null base.
        if (!b->regs) return -1;
        b->in_doorbell = b->regs + 0;
        b->out_doorbell = b->regs + 4;
        b->intr_mask = b->regs + 8;
    }
    return 0;
}

// ---- mappings: a mapping is released when its last user unmaps it ---------------------------------
void *rcardw_map32_bit_phys(std::uint32_t phys, std::uint32_t size, RCARD_INSTANCE *inst) {
    // Mappings are shared: the same address and size give the same pointer and one more user. A
    // free entry is one with phys 0, which is why address 0 is refused. A full table gives null.
    if (!inst || !inst->os || phys == 0 || size == 0) return nullptr;
    RCARD_MAPPING *m = inst->os->maps;
    for (int i = 0; i < MAPPINGS; ++i)
        if (m[i].phys == phys && m[i].size == size) {
            ++m[i].use_count;
            return m[i].virt;
        }
    for (int i = 0; i < MAPPINGS; ++i) {
        if (m[i].phys != 0) continue;
        m[i].phys = phys;
        m[i].size = size;
        m[i].index = static_cast<std::uint32_t>(i);
        m[i].virt = physmap(phys, size, KM_NOSLEEP);
        if (!m[i].virt) {
            // Empties the entry again, or the failed address would be found by the next call and
            // its null pointer handed out.
            m[i] = RCARD_MAPPING{};
            return nullptr;
        }
        m[i].use_count = 1;
        return m[i].virt;
    }
    return nullptr;
}

// The entry is found by its pointer and freed with the size recorded at mapping time; the size
// argument isn't used. Unknown pointers are ignored.
void rcardw_unmap32_bit_phys(void *virt, std::uint32_t, RCARD_INSTANCE *inst) {
    if (!inst || !inst->os || !virt) return;
    for (auto &m : inst->os->maps) {
        if (m.phys == 0 || m.virt != virt) continue;
        if (m.use_count) --m.use_count;
        if (m.use_count == 0) {
            physmap_free(m.virt, m.size, 0);
            m = RCARD_MAPPING{};
        }
        return;
    }
}

// ---- locks and wait points ------------------------------------------------------------------------
void rcardw_lock(int lock, RCARD_INSTANCE *inst) {
    if (!inst || !inst->os || lock < 0 || lock >= LOCKS || !inst->os->locks[lock].lock) return;
    RCARD_LOCK &l = inst->os->locks[lock];
    // The old level goes into a local first and is stored only once the lock is held, because
    // l.saved belongs to the current holder.
    pl_t pl = LOCK(l.lock, pldisk);
    l.saved = pl;
}

void rcardw_unlock(int lock, RCARD_INSTANCE *inst) {
    if (!inst || !inst->os || lock < 0 || lock >= LOCKS || !inst->os->locks[lock].lock) return;
    RCARD_LOCK &l = inst->os->locks[lock];
    UNLOCK(l.lock, l.saved);
}

namespace {

// Sleeps once on the wait point with its guarding lock held; the lock is
// held again on return. 0 woken, 1 signal, 2 time limit.
int wait_once(int index, RCARD_INSTANCE *inst) {
    RCARD_WAIT *w = wait_point(index, inst);
    if (!w || !w->sv) return 1;
    RCARD_LOCK &l = inst->os->locks[index == WAIT_SNMP ? LK_IOCTL : LK_CARDBUF];
    // Others take and release the lock during the sleep and overwrite l.saved. The level of this
    // holder is kept here and put back afterwards, so that its own unlock restores the right one.
    const pl_t saved = l.saved;
    int r = 0;
    if (w->expired) {
        r = 2;
    } else if (!w->woken) {
        // SV_WAIT_SIG releases the lock as it goes to sleep and returns without it, false when a
        // signal ended the sleep. Hence the LOCK that follows.
        const bool woken = SV_WAIT_SIG(w->sv, primed, l.lock);
        LOCK(l.lock, pldisk);
        l.saved = saved;
        // The time limit is tested before the signal. A signal counts only if no notify came as
        // well, so a delivered event isn't reported as an interruption.
        if (w->expired) r = 2;
        else if (!woken && !w->woken) r = 1;
    }
    w->woken = 0;
    return r;
}

// A timed wait's timer carries the wait point's index and the wait's
// generation, not a pointer: a callback that runs late (after its wait
// ended) finds another generation and changes nothing.
void wait_expired(void *arg) {
    const auto code = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg));
    // Undoes the packing in rcardw_wait_for_event_timeout: 0x307 gives index 7 - 2 = 5 and
    // generation 3.
    const int index = static_cast<int>(code & 0xFF) - 2;
    const std::uint32_t gen = code >> 8;
    RCARD_INSTANCE *inst = gpRcardInstance;
    RCARD_WAIT *w = wait_point(index, inst);
    if (!w) return;
    RCARD_LOCK &l = inst->os->locks[index == WAIT_SNMP ? LK_IOCTL : LK_CARDBUF];
    pl_t pl = LOCK(l.lock, pldisk);
    // Compared under the guarding lock, since the waiter changes the generation with that lock
    // held.
    if (w->gen == gen) {
        w->expired = 1;
        SV_BROADCAST(w->sv, 0);
    }
    UNLOCK(l.lock, pl);
}

}  // namespace

int rcardw_wait_for_event(int index, RCARD_INSTANCE *inst) {
    RCARD_WAIT *w = wait_point(index, inst);
    // The caller must hold the wait point's guarding lock and have tested its own condition under
    // it; a notify from before this line is forgotten.
    if (w) w->expired = w->woken = 0;
    return wait_once(index, inst);
}

int rcardw_wait_for_event_timeout(int index, std::uint32_t usec, RCARD_INSTANCE *inst) {
    RCARD_WAIT *w = wait_point(index, inst);
    if (!w) return 1;
    w->expired = w->woken = 0;
    w->gen = (w->gen + 1) & 0xFFFFFF;
    // The offset of 2 keeps an index as low as -2 nonnegative in the low byte. The generation
    // fills the other 24 bits, so index 5 with generation 3 gives 7 + 768 = 775.
    const std::uintptr_t code = static_cast<std::uintptr_t>(index + 2) | static_cast<std::uintptr_t>(w->gen) << 8;
    // wait_expired finds its wait point through gpRcardInstance, so a timer is set only for that
    // instance.
    toid_t id = inst == gpRcardInstance ? itimeout(wait_expired, reinterpret_cast<void *>(code), usec_to_ticks(usec), pldisk) : 0;
    int r = wait_once(index, inst);
    w->gen = (w->gen + 1) & 0xFFFFFF;   // a late callback changes nothing now
    if (id) untimeout(id);
    w->expired = 0;
    return r;
}

void rcardw_event_notify(int index, RCARD_INSTANCE *inst) {
    RCARD_WAIT *w = wait_point(index, inst);
    if (!w || !w->sv) return;
    // Takes the guarding lock itself, so the caller must have released it; LK_HOSTBUF may still be
    // held, as the interrupt and the cancel do.
    RCARD_LOCK &l = inst->os->locks[index == WAIT_SNMP ? LK_IOCTL : LK_CARDBUF];
    pl_t pl = LOCK(l.lock, pldisk);
    // Recorded as well as broadcast, so that wait_once can tell a real wakeup from a signal.
    w->woken = 1;
    SV_BROADCAST(w->sv, 0);
    UNLOCK(l.lock, pl);
}

// ---- time -----------------------------------------------------------------------------------------------
void rcardw_microdelay(std::uint32_t usec, RCARD_INSTANCE *inst) {
    // delay sleeps and works in whole ticks, so it is used only once the instance is configured;
    // before that the processor waits in a loop.
    if (inst && (inst->configured & R_CONFIGURED)) delay(usec_to_ticks(usec));
    else drv_usecwait(static_cast<long>(usec));
}

void rcardw_timeout(void (*fn)(void *), void *arg, std::uint32_t usec, int slot, RCARD_INSTANCE *inst) {
    // Without a callback this is a plain delay, and slot isn't looked at.
    if (!fn) {
        rcardw_microdelay(usec, inst);
        return;
    }
    if (slot < 0 || slot >= TIMERS || !inst || !inst->os) return;
    inst->os->timers[slot] = itimeout(fn, arg, usec_to_ticks(usec), pldisk);
}

void rcardw_cancel_timeout(int slot, RCARD_INSTANCE *inst) {
    if (slot < 0 || slot >= TIMERS || !inst || !inst->os) return;
    toid_t id = inst->os->timers[slot];
    // The id is cleared before the cancel, so a second cancel of the same slot, such as the one in
    // rcardw_halt, does nothing.
    inst->os->timers[slot] = 0;
    if (id) untimeout(id);
}

void rcardw_halt(RCARD_INSTANCE *inst) {
    for (int i = 0; i < TIMERS; ++i) rcardw_cancel_timeout(i, inst);
}

// ---- interrupt, node name -----------------------------------------------------------------------------------
int rcardwintr(void *idata) { return rcardc_common_intr(static_cast<RCARD_INSTANCE *>(idata)) != 0 ? 1 : 0; }

int rcardw_call_idistributed(int flag, RCARD_INSTANCE *inst) {
    // Only a flag of 1 attaches the interrupt; other values report success without doing anything.
    // The cookie is kept for the detach in rcardw_free_instance.
    if (flag != 1) return 0;
    if (!inst || !inst->os) return 122;
    void *cookie = nullptr;
    if (cm_intr_attach(inst->key, rcardwintr, inst, &rcard_drvinfo, &cookie) != 0) return 122;
    inst->os->intr_cookie = cookie;
    return 0;
}

void rcardw_get_server_name(char *buffer, std::uint32_t length, RCARD_INSTANCE *) {
    if (!buffer || length == 0) return;
    char name[256] = {};
    ddi_nodename(name, sizeof name);
    std::memset(buffer, 0, length);
    // Copies no more than fits, so a name as long as the buffer or longer fills it without a
    // terminator; a shorter one is followed by zeros.
    std::memcpy(buffer, name, std::min<std::size_t>(length, std::strlen(name)));
}

// ---- the OS block and the instance's release ------------------------------------------------------------
namespace {
// Tests each resource before releasing it, so it also serves a block that rcardw_alloc_os could
// only partly fill. Mappings go whatever their use count, so their pointers must be out of use by
// then.
void free_os(RCARD_OS *os) {
    for (auto &l : os->locks)
        if (l.lock) LOCK_DEALLOC(l.lock);
    if (os->snmp_wait.sv) SV_DEALLOC(os->snmp_wait.sv);
    for (auto &w : os->slot_wait)
        if (w.sv) SV_DEALLOC(w.sv);
    for (auto &m : os->maps)
        if (m.phys && m.virt) physmap_free(m.virt, m.size, 0);
    rcardw_free(os, sizeof *os);
}
}  // namespace

RCARD_OS *rcardw_alloc_os() {
    auto *os = static_cast<RCARD_OS *>(rcardw_malloc(sizeof(RCARD_OS)));
    if (!os) return nullptr;
    bool ok = true;
    for (int i = 0; i < LOCKS; ++i) {
        os->locks[i].lock = LOCK_ALLOC(1, pldisk, &lock_info[i], KM_NOSLEEP);
        // The loops carry on after a failure so that each entry gets its result, null or not, and
        // free_os can test them all.
        ok = ok && os->locks[i].lock;
    }
    os->snmp_wait.sv = SV_ALLOC(KM_NOSLEEP);
    ok = ok && os->snmp_wait.sv;
    for (auto &w : os->slot_wait) {
        w.sv = SV_ALLOC(KM_NOSLEEP);
        ok = ok && w.sv;
    }
    if (!ok) {
        free_os(os);
        return nullptr;
    }
    return os;
}

void rcardw_free_instance(RCARD_INSTANCE *inst) {
    if (!inst) return;
    if (inst->os) {
        // The interrupt is detached first, because its handler uses the locks, the mappings and
        // the board block freed below. The timers are cancelled next, before the OS block that
        // holds their ids goes.
        if (inst->os->intr_cookie) cm_intr_detach(inst->os->intr_cookie);
        inst->os->intr_cookie = nullptr;
        rcardw_halt(inst);
        free_os(inst->os);
        inst->os = nullptr;
    }
    if (inst->board) {
        // The queued packets are freed while the board block still exists, since the queue heads
        // are inside it.
        free_queue(inst, &inst->board->snmp_q);
        free_queue(inst, &inst->board->urgent_q);
        rcardw_free(inst->board, sizeof(RCARD_BOARD));
        inst->board = nullptr;
    }
    if (gpRcardInstance == inst) gpRcardInstance = nullptr;
    rcardw_free(inst, sizeof *inst);
    vnlf_free_bcb(&rcard_bcb);
}

}  // namespace rcard
