// zorvasmxl's port layer: everything of the driver that touches the kernel
// (resource manager, ports, console, locks and waits, timers, copies,
// mappings, shutdown and the NMI hook). The service tables point here.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/frame/drv_frame.h"
#include "mpdriver/zorvasmxl/zorvasmxl.h"

namespace zorvasmxl {

namespace {

// Supplies the driver's common code with kernel services as plain functions, which
// zorvasmxl_sios.cpp puts into its handler tables. Locks, wait points, timer ids, the interrupt
// cookie and the mapping table live in the private block behind pOsData, so
// zorvasmxl_priv_AllocPrivateData must succeed before they do anything. Threads sleep in wait_on
// until signal or the terminating bit of the state word releases them. Mappings take no instance
// argument and go through gpInstance, which has to be set first. The NMI handler marks the state
// word, and ROM calls then leave the ROM lock alone.
lkinfo_t rom_lock_info = {"zorvasmxl RomLockInfo", 0, {0, 0}};
lkinfo_t cmd_lock_info = {"zorvasmxl CmdLockInfo", 0, {0, 0}};
lkinfo_t alert_lock_info = {"zorvasmxl AlertLockInfo", 0, {0, 0}};
lkinfo_t resync_lock_info = {"zorvasmxl ReSyncLockInfo", 0, {0, 0}};
lkinfo_t kcs_lock_info = {"zorvasmxl BmcKCSLockInfo", 0, {0, 0}};

constexpr std::size_t kPrintfBuffer = 256;
constexpr char kPrefix[] = "zorvasmxl: ";

// Rounds up, so a short wait never becomes zero ticks: were HZ 100, a tick would be 10000 usec,
// 15000 usec would give 2 ticks and 1 usec would give 1. The sum is 64-bit because usec near the
// 32-bit limit would wrap when per_tick is added.
long usec_to_ticks(std::uint32_t usec) {
    constexpr std::uint64_t per_tick = 1000000 / HZ;
    return static_cast<long>((static_cast<std::uint64_t>(usec) + per_tick - 1) / per_tick);
}

// A resource-manager value as text of at most 20 bytes, read as hexadecimal.
bool rm_text(rm_key_t key, const char *name, std::uint32_t *value) {
    // One byte more than the 20 that cm_getval may fill, so the text stays terminated even when
    // the value uses all 20.
    char text[21] = {};
    if (cm_begin_trans(key, RM_READ) != 0) return false;
    cm_args a{key, name, text, 20, 0};
    int r = cm_getval(&a);
    // The transaction is closed before the result is tested, so a failed read does not leave it
    // open.
    cm_end_trans(key);
    if (r != 0) return false;
    text[20] = '\0';
    *value = static_cast<std::uint32_t>(vnlf_hextol(text));
    return true;
}

// An 8-bit value of a numeric resource-manager parameter; 0 when missing.
std::uint8_t rm_byte(rm_key_t key, const char *name) {
    // A stored 0 and a missing parameter look the same to the caller, and a larger value keeps its
    // low 8 bits: 0x105 comes back as 0x05.
    std::uint32_t v = 0;
    if (cm_begin_trans(key, RM_READ) != 0) return 0;
    cm_args a{key, name, &v, sizeof v, 0};
    int r = cm_getval(&a);
    cm_end_trans(key);
    return r == 0 ? static_cast<std::uint8_t>(v) : 0;
}

rm_key_t key_of(ZORVASMXL_DATA *inst) { return inst && inst->pOsData ? inst->pOsData->RmKey : 0; }

// One wait point: a wake-up noted before the waiter sleeps is kept, and a
// wait takes it, so none reaches the wait after. Removal (state bit 0x04)
// ends every wait; an interruptible one also ends on a signal to the caller
// (0, the wake-up left for the next wait).
int wait_on(ZORVASMXL_DATA *inst, ZORV_WAITPOINT &w, bool interruptible = false) {
    // A wait point that was never built counts as woken, so the caller goes on instead of sleeping
    // for good.
    if (!w.pLock || !w.pSv) return 1;
    // The level returned by this first LOCK is the one restored at the end. The LOCK calls after
    // each sleep run at the raised level already, so their results are dropped.
    pl_t pl = LOCK(w.pLock, pldisk);
    w.SavedPl = pl;
    // The condition is tested again after every wake-up because signal broadcasts: one waiter
    // takes the flag and the others go back to sleep. Whoever sets the terminating bit must signal
    // afterwards, since a sleeper looks at the state word only once it is woken.
    while (!w.bSignalled && !(zorvasmxl_state(inst) & ZS_TERMINATING)) {
        if (!interruptible) {
            SV_WAIT(w.pSv, primed, w.pLock);
        } else if (!SV_WAIT_SIG(w.pSv, primed, w.pLock)) {
            // The interrupted wait returns without the lock, so it is taken again before the flag
            // is read. If a wake-up arrived together with the signal, the wake-up wins and is
            // consumed below.
            LOCK(w.pLock, pldisk);
            if (!w.bSignalled) {
                UNLOCK(w.pLock, pl);
                return 0;
            }
            break;
        }
        LOCK(w.pLock, pldisk);
    }
    w.bSignalled = 0;
    UNLOCK(w.pLock, pl);
    return 1;
}

// Setting the flag under the lock closes the gap between a waiter's test and its sleep; a wake-up
// sent in that gap would otherwise be lost. Several signals before one wait merge into a single
// wake-up.
void signal(ZORV_WAITPOINT &w) {
    if (!w.pLock || !w.pSv) return;
    pl_t pl = LOCK(w.pLock, pldisk);
    w.bSignalled = 1;
    SV_BROADCAST(w.pSv, 0);
    UNLOCK(w.pLock, pl);
}

// On failure one half may already exist. Nothing is undone here; the caller passes the wait point
// to free_waitpoint, which tests each half.
bool make_waitpoint(ZORV_WAITPOINT &w, lkinfo_t *info) {
    w.pLock = LOCK_ALLOC(1, pldisk, info, KM_NOSLEEP);
    w.pSv = SV_ALLOC(KM_NOSLEEP);
    return w.pLock && w.pSv;
}

void free_waitpoint(ZORV_WAITPOINT &w) {
    if (w.pSv) SV_DEALLOC(w.pSv);
    if (w.pLock) LOCK_DEALLOC(w.pLock);
    w.pSv = nullptr;
    w.pLock = nullptr;
}

// Timer callbacks receive a plain pointer, so this turns it back into the instance for the second
// pass through the graceful shutdown.
void graceful_retry(void *arg) { zorvasmxl_priv_GracefulShutdown(static_cast<ZORVASMXL_DATA *>(arg)); }

}  // namespace

// ---- state word -------------------------------------------------------------------------
std::uint32_t zorvasmxl_state(const ZORVASMXL_DATA *inst) {
    // A null instance reads as no bits set, which lets callers test state before an instance
    // exists.
    return inst ? __atomic_load_n(&inst->ulDriverState, __ATOMIC_SEQ_CST) : 0;
}
void zorvasmxl_set_state(ZORVASMXL_DATA *inst, std::uint32_t bits) {
    // Interrupt, timer and thread code share this word, so bits are merged atomically; a separate
    // read and write could drop a bit set in between.
    __atomic_fetch_or(&inst->ulDriverState, bits, __ATOMIC_SEQ_CST);
}
void zorvasmxl_clear_state(ZORVASMXL_DATA *inst, std::uint32_t bits) {
    __atomic_fetch_and(&inst->ulDriverState, ~bits, __ATOMIC_SEQ_CST);
}

// ---- device and resource manager -----------------------------------------------------------
int zorvasmxl_priv_VerifyDevice(rm_key_t key) {
    // Returns 0 for a match and 1 otherwise, the reverse of the neighbouring functions, where 1
    // means success.
    std::uint32_t board = 0, sub = 0;
    if (!rm_text(key, "BRDID", &board) || !rm_text(key, "SBRDID", &sub)) return 1;
    return board == ZORV_BOARD_ID && sub == ZORV_SUB_BOARD_ID ? 0 : 1;
}

// Does not scan the bus: it compares the wanted ids with those the resource manager holds for this
// instance's own key. Each output pointer may be null, and a location parameter that cannot be
// read is reported as 0.
int zorvasmxl_priv_PciFindDevice(std::uint32_t board, std::uint32_t sub_board, std::uint8_t *bus, std::uint8_t *dev,
                                 std::uint8_t *func, ZORVASMXL_DATA *inst) {
    const rm_key_t key = key_of(inst);
    std::uint32_t b = 0, s = 0;
    if (!rm_text(key, "BRDID", &b) || !rm_text(key, "SBRDID", &s)) return 0;
    if (b != board || s != sub_board) return 0;
    if (bus) *bus = rm_byte(key, "BUSNUM");
    if (dev) *dev = rm_byte(key, "DEVNUM");
    if (func) *func = rm_byte(key, "FUNCNUM");
    return 1;
}

int zorvasmxl_priv_FindBaseAddr(std::uint32_t offset, void *buf, std::uint32_t len, ZORVASMXL_DATA *inst) {
    if (!buf) return 0;
    return cm_read_devconfig(key_of(inst), static_cast<off_t>(offset), buf, len) < 0 ? 0 : 1;
}

// The interrupt number is stored before the attach, so *irq is written even if attaching fails.
// The cookie is kept in the private block because the disconnect identifies the handler by it, not
// by number.
int zorvasmxl_priv_BmcIntConnect(std::uint8_t *irq, ZORVASMXL_DATA *inst) {
    if (!inst || !inst->pOsData) return 0;
    const rm_key_t key = key_of(inst);
    if (irq) *irq = rm_byte(key, "IRQ");
    void *cookie = nullptr;
    if (cm_intr_attach(key, zorvasmxlintr, inst, &zorvasmxl_drvinfo, &cookie) != 0) return 0;
    inst->pOsData->pIntrCookie = cookie;
    return 1;
}

void zorvasmxl_priv_BmcIntDisConnect(std::uint8_t, ZORVASMXL_DATA *inst) {
    if (!inst || !inst->pOsData || !inst->pOsData->pIntrCookie) return;
    cm_intr_detach(inst->pOsData->pIntrCookie);
    // Clearing the cookie makes a second disconnect return at the check above.
    inst->pOsData->pIntrCookie = nullptr;
}

// ---- ports and console ----------------------------------------------------------------------------
std::uint8_t zorvasmxl_priv_ReadPortByte(std::uint16_t port) { return vnlf_read_byte(port); }
std::uint32_t zorvasmxl_priv_ReadPortDword(std::uint16_t port) { return static_cast<std::uint32_t>(inl(port)); }
void zorvasmxl_priv_WritePortByte(std::uint16_t port, std::uint8_t value) { vnlf_write_byte(port, value); }

// The prefix is written once: a text that already begins with the driver's
// name ("zorvasmxl:" or "zorvasmxl :") is not given a second one. The line is
// formatted into the bounded buffer first, so no argument can run past it.
void zorvasmxl_priv_VPrintf(int level, const char *format, va_list args) {
    char line[kPrintfBuffer];
    std::size_t used = 0;
    // strncmp and vsnprintf both need a real string, so a null format is replaced first.
    if (!format) format = "";
    if (std::strncmp(format, "zorvasmxl", 9) != 0) {
        std::memcpy(line, kPrefix, sizeof kPrefix - 1);
        used = sizeof kPrefix - 1;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The prefix takes 11 of the 256 bytes, leaving 245 including the terminator; longer text is
    // cut off.
    std::vsnprintf(line + used, sizeof line - used, format, args);
#pragma GCC diagnostic pop
    switch (level) {
    case 1:
        // Passed as an argument to "%s" because the finished line may itself contain percent
        // signs, which must not be interpreted a second time.
        cmn_err(CE_NOTE, "%s", line);
        return;
    case 2:
    case 3:
    case 5:
        cmn_err(CE_WARN, "%s", line);
        return;
    default:
        // Any level outside 1, 2, 3 and 5, such as 4, still gets its text printed, after a warning
        // that names the level.
        cmn_err(CE_WARN, "zorvasmxl:  Invalid Error Level from Common Code:  %d", level);
        cmn_err(CE_WARN, "%s", line);
        return;
    }
}

void zorvasmxl_priv_Printf(int level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    zorvasmxl_priv_VPrintf(level, format, ap);
    va_end(ap);
}

// ---- locks and waits -----------------------------------------------------------------------------
void zorvasmxl_priv_LockRom(ZORVASMXL_DATA *inst) {
    ZORVASMXL_PRIVATE *p = inst ? inst->pOsData : nullptr;
    if (!p || !p->pRomLock) return;
    pl_t pl = LOCK(p->pRomLock, pldisk);
    // RomPl is shared, so it is written only after the lock is held; storing it earlier could
    // overwrite the level of the current holder. The unlock reads it while still holding the lock.
    p->RomPl = pl;
}

void zorvasmxl_priv_UnLockRom(ZORVASMXL_DATA *inst) {
    ZORVASMXL_PRIVATE *p = inst ? inst->pOsData : nullptr;
    if (!p || !p->pRomLock) return;
    UNLOCK(p->pRomLock, p->RomPl);
}

void zorvasmxl_priv_WaitForCmdComplete(ZORVASMXL_DATA *inst) {
    if (!inst || !inst->pOsData) return;
    inst->ulCmdSubmitTime = zorvasmxl_priv_GetSecondsSinceJan11970();
    wait_on(inst, inst->pOsData->Cmd);
}

void zorvasmxl_priv_SignalCmdComplete(ZORVASMXL_DATA *inst) {
    if (!inst || !inst->pOsData) return;
    // Time and retry count are reset before the wake-up. Done afterwards, the reset could wipe the
    // submit time a woken thread has just set for its next command.
    inst->ulCmdSubmitTime = 0;
    inst->ulBmcRetries = 0;
    signal(inst->pOsData->Cmd);
}

// Returns 0 only when a signal to the calling process broke the wait. A wake-up, removal and a
// missing private block all give 1, so callers that loop must check the state word themselves.
int zorvasmxl_priv_WaitForAlert(ZORVASMXL_DATA *inst) {
    return inst && inst->pOsData ? wait_on(inst, inst->pOsData->Alert, true) : 1;
}
void zorvasmxl_priv_SignalAlert(ZORVASMXL_DATA *inst) {
    if (inst && inst->pOsData) signal(inst->pOsData->Alert);
}
int zorvasmxl_priv_WaitForReSync(ZORVASMXL_DATA *inst) {
    return inst && inst->pOsData ? wait_on(inst, inst->pOsData->ReSync, true) : 1;
}
void zorvasmxl_priv_SignalReSync(ZORVASMXL_DATA *inst) {
    if (inst && inst->pOsData) signal(inst->pOsData->ReSync);
}

// A sleeping lock, unlike the ROM lock, so its holder may sleep. The allocation does not wait for
// memory and can return null, which the three functions below ignore.
sleep_t *zorvasmxl_priv_AllocateLock() { return SLEEP_ALLOC(0, &kcs_lock_info, KM_NOSLEEP); }
void zorvasmxl_priv_TakeLock(sleep_t *lock) {
    if (lock) SLEEP_LOCK(lock, primed);   // disk priority
}
void zorvasmxl_priv_ReleaseLock(sleep_t *lock) {
    if (lock) SLEEP_UNLOCK(lock);
}
void zorvasmxl_priv_FreeLock(sleep_t *lock) {
    if (lock) SLEEP_DEALLOC(lock);
}

// ---- time -----------------------------------------------------------------------------------------
void zorvasmxl_priv_Timeout(void (*fn)(void *), void *arg, std::uint32_t usec, int slot, ZORVASMXL_DATA *inst) {
    if (!fn) {
        delay(usec_to_ticks(usec));
        return;
    }
    if (slot < 0 || slot >= ZORV_TIMER_SLOTS || !inst || !inst->pOsData) return;
    __atomic_store_n(&inst->pOsData->TimerId[slot], itimeout(fn, arg, usec_to_ticks(usec), pldisk), __ATOMIC_SEQ_CST);
}

void zorvasmxl_priv_CancelTimeout(int slot, ZORVASMXL_DATA *inst) {
    if (slot < 0 || slot >= ZORV_TIMER_SLOTS || !inst || !inst->pOsData) return;
    toid_t &id = inst->pOsData->TimerId[slot];
    // untimeout waits for a run in progress, which may have armed the slot
    // again: cancel until the slot stays empty (a terminating instance is
    // not re-armed, so this ends)
    for (toid_t t; (t = __atomic_load_n(&id, __ATOMIC_SEQ_CST)) != 0;) {
        untimeout(t);
        // The slot is emptied only if it still holds the id just cancelled. If the callback stored
        // a new one meanwhile, the exchange fails and the next pass cancels that.
        __atomic_compare_exchange_n(&id, &t, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
}

std::uint32_t zorvasmxl_priv_pMicroDelay(std::uint32_t usec) {
    // Before the instance is configured this busy-waits for the exact time. Afterwards it sleeps
    // in whole ticks, so a short delay can last much longer than asked, and the caller must be
    // allowed to sleep.
    if (zorvasmxl_state(gpInstance) & ZS_CONFIGURED) delay(usec_to_ticks(usec));
    else drv_usecwait(static_cast<long>(usec));
    return usec;
}

std::uint32_t zorvasmxl_priv_GetSecondsSinceJan11970() {
    ulong_t now = 0;
    drv_getparm(TIME, &now);
    return static_cast<std::uint32_t>(now);
}

// ---- memory and copies -----------------------------------------------------------------------------
void *zorvasmxl_priv_malloc(std::uint32_t len) { return vnlf_malloc(len); }
void zorvasmxl_priv_free(void *block, std::uint32_t len) { vnlf_free(block, len); }
int zorvasmxl_priv_Copyin(const void *user, void *kernel, std::uint32_t len) {
    return vnlf_get_ubuff(user, kernel, len);
}
int zorvasmxl_priv_Copyout(const void *kernel, void *user, std::uint32_t len) {
    // The service takes the source first, while vnlf_put_ubuff takes the user address first, hence
    // the swap.
    return vnlf_put_ubuff(user, kernel, len);
}
char *zorvasmxl_priv_strcat(char *dst, const char *src) { return std::strcat(dst, src); }

namespace {
// Mappings are shared by exact address and length: a second request for the same pair raises the
// use count and returns the same pointer, while the same address with another length takes its own
// slot. Address 0 marks a free slot and therefore cannot be mapped.
void *map(std::uint32_t phys, std::uint32_t len) {
    ZORVASMXL_DATA *inst = gpInstance;
    if (!inst || !inst->pOsData || len == 0 || phys == 0) return nullptr;
    ZORV_MAPPING *m = inst->pOsData->Mappings;
    for (int i = 0; i < ZORV_MAPPINGS; ++i)
        if (m[i].ulPhysAddr == phys && m[i].ulLength == len) {
            ++m[i].ulUseCount;
            return m[i].pVirtAddr;
        }
    for (int i = 0; i < ZORV_MAPPINGS; ++i) {
        if (m[i].ulPhysAddr != 0) continue;
        m[i].ulPhysAddr = phys;
        m[i].ulLength = len;
        m[i].ulIndex = static_cast<std::uint32_t>(i);
        m[i].pVirtAddr = physmap(phys, len, KM_NOSLEEP);
        if (!m[i].pVirtAddr) {
            // Resets the whole slot, because a physical address left behind would make later
            // lookups return a null mapping as a hit.
            m[i] = ZORV_MAPPING{};
            return nullptr;
        }
        m[i].ulUseCount = 1;
        return m[i].pVirtAddr;
    }
    return nullptr;   // all 16 in use
}
}  // namespace

void *zorvasmxl_priv_Map32BitPhysicalAddress(std::uint32_t phys, std::uint32_t len) { return map(phys, len); }
// The same table; the kernel stand-in's mapping never needs to sleep.
void *zorvasmxl_priv_Map32BitPhysicalAddress_mca(std::uint32_t phys, std::uint32_t len) { return map(phys, len); }

// Finds the slot by virtual address and really unmaps on the last release only. Every successful
// map therefore needs one matching unmap, and an address not in the table is ignored.
void zorvasmxl_priv_UnMap32BitPhysicalAddress(void *virt, std::uint32_t len) {
    ZORVASMXL_DATA *inst = gpInstance;
    if (!inst || !inst->pOsData || !virt) return;
    for (auto &m : inst->pOsData->Mappings) {
        if (m.ulPhysAddr == 0 || m.pVirtAddr != virt) continue;
        if (m.ulUseCount) --m.ulUseCount;
        if (m.ulUseCount == 0) {
            physmap_free(m.pVirtAddr, len ? len : m.ulLength, 0);
            m = ZORV_MAPPING{};
        }
        return;
    }
}

ZORVASMXL_PRIVATE *zorvasmxl_priv_AllocPrivateData() {
    auto *p = static_cast<ZORVASMXL_PRIVATE *>(vnlf_malloc(sizeof(ZORVASMXL_PRIVATE)));
    if (!p) return nullptr;
    p->pRomLock = LOCK_ALLOC(1, pldisk, &rom_lock_info, KM_NOSLEEP);
    if (!p->pRomLock || !make_waitpoint(p->Cmd, &cmd_lock_info) || !make_waitpoint(p->Alert, &alert_lock_info) ||
        !make_waitpoint(p->ReSync, &resync_lock_info)) {
        // The free routine tests each pointer of this half-built block, so it relies on members
        // not reached yet being null.
        zorvasmxl_priv_FreePrivateData(p);
        return nullptr;
    }
    return p;
}

// Mappings still in the table are dropped whatever their use count, so pointers obtained from them
// die here. The bcb is released even when p is null.
void zorvasmxl_priv_FreePrivateData(ZORVASMXL_PRIVATE *p) {
    if (p) {
        free_waitpoint(p->Cmd);
        free_waitpoint(p->Alert);
        free_waitpoint(p->ReSync);
        if (p->pRomLock) LOCK_DEALLOC(p->pRomLock);
        for (auto &m : p->Mappings)
            if (m.ulPhysAddr && m.pVirtAddr) physmap_free(m.pVirtAddr, m.ulLength, 0);
        vnlf_free(p, sizeof *p);
    }
    vnlf_free_bcb(&zorvasmxl_bcb);
}

// ---- shutdown and NMI ---------------------------------------------------------------------------------
void zorvasmxl_priv_GracefulShutdown(ZORVASMXL_DATA *inst) {
    if (!inst) return;
    const std::uint32_t state = zorvasmxl_state(inst);
    if (state & ZS_SHUTDOWN_RETRY) {
        drv_shutdown(1, 0);
    } else if (state & (ZS_SHUTDOWN | ZS_ASR_SHUTDOWN)) {
        zorvasmxl_set_state(inst, ZS_SHUTDOWN_RETRY);
        zorvasmxl_priv_Timeout(graceful_retry, inst, 60000000u, ZT_GRACEFUL, inst);
    } else {
        drv_shutdown(0, 1);
    }
}

int zorvasmxl_priv_NmiHandler(void *instance) {
    auto *inst = static_cast<ZORVASMXL_DATA *>(instance);
    const unsigned port61 = zorvasmxl_priv_ReadPortByte(0x61);
    const int cpu = ddi_current_cpu();
    cmn_err(CE_WARN, "zorvasmxl:  NMI Handler has been called on processor %d \n         with Port 0x61 status 0x%x!\n",
            cpu, port61);
    if (!inst) return 0;
    // Processors other than 0 leave the logging to processor 0. They busy-wait, since an NMI
    // handler cannot sleep, then return if an ASR shutdown has been flagged and halt otherwise.
    if (cpu != 0) {
        cmn_err(CE_WARN, "zorvasmxl: Spinning for 2 seconds!\n");
        drv_usecwait(2000000);
        if (zorvasmxl_state(inst) & ZS_ASR_SHUTDOWN) return 0;
        cmn_err(CE_WARN, "zorvasmxl: Fatal NMI Detected - Processor %d spinning!\n", cpu);
        ddi_halt_cpu();
    }
    // The mark set below is not cleared in this function, so a further NMI on processor 0 ends
    // here instead of logging again.
    if (zorvasmxl_state(inst) & ZS_IN_NMI) {
        cmn_err(CE_WARN, "zorvasmxl: Nested NMI Occurred on Processor 0!  Reason:  0x%x\n", port61);
        return 2;
    }
    // Must precede LogNmi: zorvasmxl_sios_MakeRomCall skips the ROM lock once this bit is set. The
    // interrupted code may hold that lock, and waiting for it here would never end.
    zorvasmxl_set_state(inst, ZS_IN_NMI);
    zorvasmxl_priv_WritePortByte(0x70, 0x80);
    switch (zorvasmxl_later.LogNmi(inst)) {
    case 1:
        return 2;
    case 2:
        return 1;
    default:
        return 0;
    }
}

}  // namespace zorvasmxl
