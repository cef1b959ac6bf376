// The driver's kernel frame and wrappers: module load and unload, the
// kernel's operations table, device information, resource-manager values, locks and
// waits, timers and delays, memory and port access, physical mappings, user
// copies, console messages, the graceful shutdown and the weak calls into
// other kernel modules. Nothing else in the driver calls the DDI directly.
#include <cerrno>
#include <cstring>

#include "driver/frame/drv_frame.h"
#include "driver/frame/tovek.h"

// ---- module-wide data --------------------------------------------------------
TOVEK_DATA *pInstanceData = nullptr;
bcb_t *tovekw_bcb = nullptr;
char gPrintfBuff[256];
std::uint32_t gulInterruptCounter = 0;

// The lock allocators are handed the addresses of these records, so they have static storage and
// outlive the locks.
static lkinfo_t tovekw_rlock_info = {"tovekw RLock", 0, {0, 0}};
static lkinfo_t tovekw_qlock_info = {"tovekw QLock", 0, {0, 0}};
static lkinfo_t tovekw_ilock_info = {"tovekw ILock", 0, {0, 0}};
static lkinfo_t tovekw_iic_thread_lock_info = {"tovekw IICThreadLock", 0, {0, 0}};
// Guards gPrintfBuff: messages come from many callers at once.
static lkinfo_t tovekw_plock_info = {"tovekw PLock", 0, {0, 0}};
// Null before a successful load and after unload; print_locked tests it and prints without a lock
// in those times.
static lock_t *tovekw_printf_lock = nullptr;

// The entries are positional and must keep the order of drvops_t; a null entry is an operation
// this driver does not offer.
drvops_t tovekw_ops = {
    tovek_config, tovek_open, tovek_close, tovek_devinfo, nullptr, tovek_ioctl, nullptr, nullptr,
};
drvinfo_t tovekw_drvinfo = {&tovekw_ops, "tovek", 0x100, 11};

// ---- module load and unload ----------------------------------------------------
const TOVEK_OPERATIONS *tovekw_operations = nullptr;

int tovekw_load(const TOVEK_OPERATIONS *ops) {
    tovekw_operations = ops;   // before the driver is known to the kernel
    int r = vnlf_load(&tovekw_drvinfo, &tovekw_bcb);
    // An error of 12 is returned as ENOMEM and other errors pass unchanged. The allocation below
    // may sleep until memory is there, so its result is not tested.
    if (r != 0) return r == 12 ? ENOMEM : r;
    tovekw_printf_lock = LOCK_ALLOC(1, plhi, &tovekw_plock_info, KM_SLEEP);
    return 0;
}

int tovekw_unload() {
    // The driver leaves the kernel first, because the entry points go through tovekw_operations
    // and printing uses the lock, both of which are dropped next.
    vnlf_unload(&tovekw_drvinfo);
    LOCK_DEALLOC(tovekw_printf_lock);
    tovekw_printf_lock = nullptr;
    tovekw_operations = nullptr;
    return 0;
}

// ---- configuration, device information, interrupt and callback entries ----------
int tovek_config(int func, void *idata, rm_key_t key) {
    // idata changes meaning with the function: for CFG_ADD it is the place where the new instance
    // pointer goes, for remove and power-off it is the instance itself, and verify uses the key
    // alone.
    switch (func) {
    case CFG_ADD:
        return tovekw_operations->config_add(static_cast<void **>(idata), key);
    case CFG_REMOVE:
        return tovekw_operations->config_remove(static_cast<TOVEK_DATA *>(idata));
    case CFG_POWEROFF:
        return tovekw_operations->config_poweroff(static_cast<TOVEK_DATA *>(idata));
    case CFG_VERIFY:
        return tovekw_operations->config_verify(key);
    default:
        return 122;
    }
}

int tovek_devinfo(void *, channel_t, int parm, void *valp) { return vnlf_devinfo(tovekw_bcb, parm, valp); }

int tovekwintr(void *idata) {
    // The sense is turned round here: work that found events gives 0 to the kernel, work that
    // found none gives 2.
    return tovekw_operations->interrupt_work(static_cast<TOVEK_DATA *>(idata)) ? 0 : 2;
}

int tovekw_poweroff_handler(void *idata) {
    return tovekw_operations->poweroff_callback(static_cast<TOVEK_DATA *>(idata));
}
int tovekw_nmi_handler(void *idata) { return tovekw_operations->nmi_callback(static_cast<TOVEK_DATA *>(idata)); }
int tovekw_mca_handler(void *idata) { return tovekw_operations->mca_callback(static_cast<TOVEK_DATA *>(idata)); }
int tovekw_asr_reload(void *idata) {
    return tovekw_operations->asr_reload_callback(static_cast<TOVEK_DATA *>(idata));
}

// ---- resource manager --------------------------------------------------------------
int tovekw_rm_get(rm_key_t key, const char *name, uint_t n, void *buf, size_t *len) {
    int r = cm_begin_trans(key, RM_READ);
    if (r != 0) return r;
    // *len is the buffer size going in and the value length coming out. It is rewritten even when
    // cm_getval fails, but left alone when the transaction can't be opened.
    cm_args a{key, name, buf, *len, n};
    r = cm_getval(&a);
    *len = a.cm_vallen;
    cm_end_trans(key);
    return r;
}

int tovekw_rm_add(rm_key_t key, const char *name, const void *buf, size_t len) {
    int r = cm_begin_trans(key, RM_RDWR);
    if (r != 0) return r;
    cm_args a{key, name, const_cast<void *>(buf), len, 0};
    r = cm_addval(&a);
    // The transaction is ended whether or not the add succeeded, and the result of the add is what
    // the caller gets.
    cm_end_trans(key);
    return r;
}

int tovekw_rm_del(rm_key_t key, const char *name, uint_t n) {
    int r = cm_begin_trans(key, RM_RDWR);
    if (r != 0) return r;
    cm_args a{key, name, nullptr, 0, n};
    r = cm_delval(&a);
    cm_end_trans(key);
    return r;
}

ulong_t tovekw_hextol(const char *text) { return vnlf_hextol(text); }

// ---- interrupts ------------------------------------------------------------------------
int tovekw_attach_interrupt(TOVEK_DATA *inst) {
    TOVEK_LOCKS *l = inst->pLocks;
    // The cookie is kept in the lock block because tovekw_detach_interrupt needs it to undo the
    // attachment.
    return cm_intr_attach(l->RmKey, tovekwintr, inst, &tovekw_drvinfo, &l->pIntrCookie);
}

void tovekw_detach_interrupt(TOVEK_DATA *inst) {
    TOVEK_LOCKS *l = inst->pLocks;
    // Clearing the cookie after use makes a second detach harmless, which matters since
    // tovekw_free_instance also calls this.
    if (l && l->pIntrCookie) {
        cm_intr_detach(l->pIntrCookie);
        l->pIntrCookie = nullptr;
    }
}

// ---- locks and waiting --------------------------------------------------------------
int tovekw_alloc_instance_locks(TOVEK_DATA *inst) {
    TOVEK_LOCKS *l = inst->pLocks;
    // KM_NOSLEEP allocations may fail, so all four are tried and judged together at the end. The
    // first argument is the lock's place in the hierarchy: ROM 1, queue 2 and, further down, I2C
    // 3, so code that nests them takes them in that order.
    l->pRomLock = LOCK_ALLOC(1, pldisk, &tovekw_rlock_info, KM_NOSLEEP);
    l->pQueueLock = LOCK_ALLOC(2, pldisk, &tovekw_qlock_info, KM_NOSLEEP);
    l->pEventSv = SV_ALLOC(KM_NOSLEEP);
    l->pMcaSv = SV_ALLOC(KM_NOSLEEP);
    return l->pRomLock && l->pQueueLock && l->pEventSv && l->pMcaSv ? 0 : 1;
}

// The previous priority level is stored in the lock block, not handed to the caller. It is written
// only once the lock is held, so it belongs to the current holder until the matching unlock reads
// it.
void tovekw_lock_rom(TOVEK_DATA *inst) { inst->pLocks->RomPl = LOCK(inst->pLocks->pRomLock, pldisk); }
void tovekw_unlock_rom(TOVEK_DATA *inst) { UNLOCK(inst->pLocks->pRomLock, inst->pLocks->RomPl); }
void tovekw_lock_queue(TOVEK_DATA *inst) { inst->pLocks->QueuePl = LOCK(inst->pLocks->pQueueLock, pldisk); }
void tovekw_unlock_queue(TOVEK_DATA *inst) { UNLOCK(inst->pLocks->pQueueLock, inst->pLocks->QueuePl); }
void tovekw_lock_iic(TOVEK_DATA *inst) { inst->pLocks->IicPl = LOCK(inst->pLocks->pIicLock, pldisk); }
void tovekw_unlock_iic(TOVEK_DATA *inst) { UNLOCK(inst->pLocks->pIicLock, inst->pLocks->IicPl); }

static bool terminating(const TOVEK_DATA *inst) {
    return __atomic_load_n(&inst->ulState, __ATOMIC_SEQ_CST) & TOVEK_TERMINATING;
}

// Called with the queue lock held; returns with it held.
static int wait_on(TOVEK_DATA *inst, sv_t *sv) {
    // During termination nobody is put to sleep; the caller gets 1 and still owns the queue lock.
    if (terminating(inst)) return 1;
    TOVEK_LOCKS *l = inst->pLocks;
    // While this thread sleeps, other holders overwrite QueuePl with their own levels. SV_WAIT
    // also returns without the lock and at base level, so the level of the first acquisition is
    // put back after relocking.
    pl_t saved = l->QueuePl;
    SV_WAIT(sv, primed, l->pQueueLock);
    LOCK(l->pQueueLock, pldisk);
    l->QueuePl = saved;
    // 0 says only that the thread was woken, not why, so the caller has to test its condition
    // again.
    return 0;
}

int tovekw_wait_for_event(TOVEK_DATA *inst) { return wait_on(inst, inst->pLocks->pEventSv); }
int tovekw_mca_thread_wait(TOVEK_DATA *inst) { return wait_on(inst, inst->pLocks->pMcaSv); }
// A broadcast with nobody asleep leaves no trace, so a waiter must check its condition under the
// queue lock before it waits.
void tovekw_event_notify(TOVEK_DATA *inst) { SV_BROADCAST(inst->pLocks->pEventSv, 0); }
void tovekw_wakeup_mca_threads(TOVEK_DATA *inst) { SV_BROADCAST(inst->pLocks->pMcaSv, 0); }

int tovekw_alloc_semaphore(TOVEK_DATA *inst) {
    TOVEK_LOCKS *l = inst->pLocks;
    l->pIicLock = LOCK_ALLOC(3, pldisk, &tovekw_ilock_info, KM_NOSLEEP);
    l->pIicSemaphore = SV_ALLOC(KM_NOSLEEP);
    return l->pIicLock && l->pIicSemaphore ? 0 : 1;
}

// The I2C semaphore keeps a signal that comes before the wait (an engine
// interrupt that fires between enabling it and sleeping is not lost), and a
// wait gives up after TOVEK_IIC_WAIT_USEC: the waiting transfer reads its
// engine again either way and bounds its own retries.
static long usec_to_ticks(std::uint32_t usec);

// Runs under the semaphore's lock: the waiter holds it from arming this
// timeout until SV_WAIT lets it go, so an expiry can't fall in between and
// be lost (the waiter would then sleep for good).
static void iic_wait_expired(void *arg) {
    auto *inst = static_cast<TOVEK_DATA *>(arg);
    TOVEK_LOCKS *l = inst->pLocks;
    // With the lock block, the lock or the variable absent there is no sleeper to wake.
    if (!l || !l->pIicLock || !l->pIicSemaphore) return;
    pl_t pl = LOCK(l->pIicLock, pldisk);
    SV_BROADCAST(l->pIicSemaphore, 0);
    UNLOCK(l->pIicLock, pl);
}

void tovekw_wait_semaphore(TOVEK_DATA *inst) {
    TOVEK_LOCKS *l = inst->pLocks;
    if (!l->pIicLock || !l->pIicSemaphore) return;
    // The level is also held in a local, since another holder can change IicPl while this thread
    // sleeps.
    pl_t pl = LOCK(l->pIicLock, pldisk);
    l->IicPl = pl;
    // A signal that has already arrived, or termination, skips the sleep altogether.
    if (!terminating(inst) && !l->bIicSignalled) {
        toid_t id = itimeout(iic_wait_expired, inst, usec_to_ticks(TOVEK_IIC_WAIT_USEC), pldisk);
        SV_WAIT(l->pIicSemaphore, primed, l->pIicLock);
        LOCK(l->pIicLock, pldisk);
        // After a wake-up by signal the timer may still be pending; left alone, it could cut a
        // later wait short.
        if (id) untimeout(id);
    }
    // One wait takes the signal however many were sent, so two signals before a wait count as one.
    // Nothing is returned, so the caller can't tell a signal from an expiry.
    l->bIicSignalled = 0;
    UNLOCK(l->pIicLock, pl);
}

void tovekw_signal_semaphore(TOVEK_DATA *inst) {
    TOVEK_LOCKS *l = inst->pLocks;
    if (!l->pIicLock || !l->pIicSemaphore) return;
    pl_t pl = LOCK(l->pIicLock, pldisk);
    // Flag and broadcast are done under one lock hold: a waiter either sees the flag before
    // sleeping or is already asleep and gets the broadcast.
    l->bIicSignalled = 1;
    SV_BROADCAST(l->pIicSemaphore, 0);
    UNLOCK(l->pIicLock, pl);
}

void tovekw_free_semaphore(TOVEK_DATA *inst) {
    TOVEK_LOCKS *l = inst->pLocks;
    LOCK_DEALLOC(l->pIicLock);
    SV_DEALLOC(l->pIicSemaphore);
    // With the pointers cleared, later waits and signals return at once. Nobody may still be
    // waiting when this is called.
    l->pIicLock = nullptr;
    l->pIicSemaphore = nullptr;
}

int tovekw_alloc_lock(TOVEK_DATA *inst) {
    // A sleep lock, unlike the basic locks above, may be held across a sleep, so its owner can
    // wait on the I2C semaphore.
    inst->pLocks->pIicThreadLock = SLEEP_ALLOC(0, &tovekw_iic_thread_lock_info, KM_NOSLEEP);
    return inst->pLocks->pIicThreadLock ? 0 : 1;
}
void tovekw_take_lock(TOVEK_DATA *inst) { SLEEP_LOCK(inst->pLocks->pIicThreadLock, primed); }
void tovekw_release_lock(TOVEK_DATA *inst) { SLEEP_UNLOCK(inst->pLocks->pIicThreadLock); }
void tovekw_free_lock(TOVEK_DATA *inst) {
    SLEEP_DEALLOC(inst->pLocks->pIicThreadLock);
    inst->pLocks->pIicThreadLock = nullptr;
}

// ---- time ----------------------------------------------------------------------------------
// Clock ticks for a time in microseconds, rounded up; exact for the whole 32-bit range.
static long usec_to_ticks(std::uint32_t usec) {
    // With HZ at 100 a tick is 10000 microseconds: 100000 gives 10 ticks and 15000 gives 2. The
    // sum is done in 64 bits because rounding up would overflow 32 bits near the top of the range.
    constexpr std::uint64_t per_tick = 1000000 / HZ;
    return static_cast<long>((static_cast<std::uint64_t>(usec) + per_tick - 1) / per_tick);
}

void tovekw_microdelay(std::uint32_t usec) {
    // delay() gives up the processor, so times from 15000 microseconds up need a context that may
    // sleep. Shorter ones spin for the exact time, which a whole tick would overshoot.
    if (usec >= TOVEK_SLEEP_THRESHOLD_USEC) delay(usec_to_ticks(usec));
    else drv_usecwait(static_cast<long>(usec));
}

toid_t tovekw_timeout(void (*fn)(void *), void *arg, std::uint32_t usec, int slot, TOVEK_DATA *inst) {
    // Without a function this is a sleep in the caller's own thread; slot and instance are ignored
    // and 0 is returned.
    if (!fn) {
        delay(usec_to_ticks(usec));
        return 0;
    }
    if (slot < 0 || slot >= TOVEK_TIMER_SLOTS || !inst || !inst->pLocks) return 0;
    // The callback runs later at pldisk. The slot remembers only the latest id, so a timer has to
    // be cancelled through its slot before the slot is used again.
    toid_t id = itimeout(fn, arg, usec_to_ticks(usec), pldisk);
    inst->pLocks->TimerId[slot] = id;
    return id;
}

void tovekw_cancel_timeout(int slot, TOVEK_DATA *inst) {
    if (slot < 0 || slot >= TOVEK_TIMER_SLOTS || !inst || !inst->pLocks) return;
    // A reference, so that zeroing id below empties the slot itself; 0 stands for no timer, and
    // cancelling an empty slot does nothing.
    toid_t &id = inst->pLocks->TimerId[slot];
    if (id) untimeout(id);
    id = 0;
}

std::uint32_t tovekw_get_seconds_from_jan11970() {
    ulong_t now = 0;
    drv_getparm(TIME, &now);
    return static_cast<std::uint32_t>(now);
}

// ---- memory and access ---------------------------------------------------------------
void *tovekw_malloc(std::uint32_t size) { return vnlf_malloc(size); }
void tovekw_free(void *addr, std::uint32_t size) { vnlf_free(addr, size); }
void tovekw_memcpy(void *dst, const void *src, std::uint32_t count) { vnlf_memcpy(dst, src, count); }
void tovekw_memzero(void *dst, std::uint32_t count) { vnlf_memzero(dst, count); }

void tovekw_memset(void *dst, int value, std::uint32_t count) {
    if (value == 0) {
        tovekw_memzero(dst, count);
        return;
    }
    auto *p = static_cast<std::uint8_t *>(dst);
    // Only the low byte of value is stored: 0x1FF fills the range with 0xFF.
    for (std::uint32_t i = 0; i < count; ++i) p[i] = static_cast<std::uint8_t>(value);
}

// No length is checked here or in tovekw_strcat, so the caller must provide room for the text and
// its terminator.
char *tovekw_strcpy(char *dst, const char *src) { return std::strcpy(dst, src); }
char *tovekw_strcat(char *dst, const char *src) { return std::strcat(dst, src); }
std::uint32_t tovekw_strlen(const char *text) { return static_cast<std::uint32_t>(std::strlen(text)); }

int tovekw_strncmp(const void *a, const void *b, std::uint32_t count) {
    // Bytes compare as signed and a zero byte does not end the comparison, so both areas must be
    // readable for count bytes unless they differ earlier. 0x80 against 0x01 gives -128 - 1 =
    // -129, so 0x80 sorts first.
    auto *x = static_cast<const signed char *>(a);
    auto *y = static_cast<const signed char *>(b);
    for (std::uint32_t i = 0; i < count; ++i)
        if (x[i] != y[i]) return x[i] - y[i];
    return 0;
}

std::uint8_t tovekw_read_byte(std::uint16_t port) { return vnlf_read_byte(port); }
std::uint16_t tovekw_read_word(std::uint16_t port) { return inw(port); }
std::uint32_t tovekw_read_dword(std::uint16_t port) { return static_cast<std::uint32_t>(inl(port)); }
void tovekw_write_byte(std::uint16_t port, std::uint8_t value) { vnlf_write_byte(port, value); }
void tovekw_write_word(std::uint16_t port, std::uint16_t value) { outw(port, value); }
void tovekw_write_dword(std::uint16_t port, std::uint32_t value) { outl(port, value); }

std::uint8_t tovekw_in_byte_mem(const volatile void *addr) { return ddi_mem_read8(addr); }
std::uint16_t tovekw_in_word_mem(const volatile void *addr) { return ddi_mem_read16(addr); }
std::uint32_t tovekw_in_dword_mem(const volatile void *addr) { return ddi_mem_read32(addr); }
void tovekw_out_byte_mem(volatile void *addr, std::uint8_t value) { ddi_mem_write8(addr, value); }
void tovekw_out_word_mem(volatile void *addr, std::uint16_t value) { ddi_mem_write16(addr, value); }
void tovekw_out_dword_mem(volatile void *addr, std::uint32_t value) { ddi_mem_write32(addr, value); }

// tovek's channels answer a fault as EFAULT.
int tovekw_get_ubuff(const void *user, void *kernel, std::uint32_t len) {
    return vnlf_get_ubuff(user, kernel, len) == 0 ? 0 : EFAULT;
}
int tovekw_put_ubuff(void *user, const void *kernel, std::uint32_t len) {
    return vnlf_put_ubuff(user, kernel, len) == 0 ? 0 : EFAULT;
}

// ---- physical mappings ------------------------------------------------------------------
void *tovekw_map32_bit_phys(std::uint32_t phys, std::uint32_t len) {
    // The mapping table is that of the global instance, so until pInstanceData is set each request
    // gets null.
    TOVEK_DATA *inst = pInstanceData;
    if (!inst || !inst->pLocks || len == 0) return nullptr;
    TOVEK_LOCKS *l = inst->pLocks;
    TOVEK_MAPPING *entry = nullptr;
    // A mapping is shared only when it starts at the same address and is long enough. With 0x10000
    // bytes mapped at 0xE0000, a request for 0x400 bytes at 0xE0000 reuses it, while one at
    // 0xE0400 takes its own entry.
    for (auto &m : l->Mappings)
        if (m.ulLength && m.ulPhysAddr == phys && m.ulLength >= len) {
            entry = &m;
            break;
        }
    if (!entry) {
        // Length 0 marks a free entry. Unmapping never empties an entry, so the table fills from 0
        // upwards and the position serves as the number of the "MEMADDR" value added below.
        for (int i = 0; i < TOVEK_MAPPINGS; ++i)
            if (l->Mappings[i].ulLength == 0) {
                entry = &l->Mappings[i];
                entry->ulIndex = static_cast<std::uint32_t>(i);
                break;
            }
        if (!entry) return nullptr;   // table full
        // The range holds first and last address, both included: 0x10000 bytes at 0xE0000 become
        // 0xE0000 and 0xEFFFF.
        std::uint32_t range[2] = {phys, phys + len - 1};
        if (tovekw_rm_add(l->RmKey, "MEMADDR", range, sizeof range) != 0) return nullptr;
        // Filled in only after the resource manager took the range, so a refusal leaves the entry
        // free.
        entry->ulPhysAddr = phys;
        entry->ulLength = len;
        entry->pVirtAddr = nullptr;
    }
    // Reached by a new entry and by one whose earlier mapping failed; the latter is tried again
    // without adding its range a second time.
    if (!entry->pVirtAddr) {
        size_t size = 0;
        if (devmem_size(l->RmKey, entry->ulIndex, &size) == 0)
            entry->pVirtAddr = devmem_mapin(l->RmKey, entry->ulIndex, 0, size);
    }
    if (!entry->pVirtAddr) return nullptr;
    // Each successful call counts as one use, to be paired with one tovekw_unmap32_bit_phys.
    entry->ulUseCount++;
    return entry->pVirtAddr;
}

void tovekw_unmap32_bit_phys(void *virt, std::uint32_t) {
    TOVEK_DATA *inst = pInstanceData;
    if (!inst || !inst->pLocks || !virt) return;
    for (auto &m : inst->pLocks->Mappings)
        if (m.pVirtAddr == virt) {
            // Only the use count drops. The mapping stays in place for the next request and is
            // removed in tovekw_free_instance. virt must be the very address that was handed out;
            // another one is ignored.
            if (m.ulUseCount) m.ulUseCount--;
            return;
        }
}

// ---- instance allocation and release -------------------------------------------------------
TOVEK_DATA *tovekw_new_instance(rm_key_t key) {
    auto *inst = static_cast<TOVEK_DATA *>(tovekw_malloc(sizeof(TOVEK_DATA)));
    if (!inst) return nullptr;
    inst->pLocks = static_cast<TOVEK_LOCKS *>(tovekw_malloc(sizeof(TOVEK_LOCKS)));
    if (!inst->pLocks) {
        tovekw_free(inst, sizeof *inst);
        return nullptr;
    }
    // The key is needed by everything that talks to the resource manager later, such as the
    // interrupt attachment and the mappings.
    inst->pLocks->RmKey = key;
    if (tovekw_alloc_instance_locks(inst) != 0) {
        tovekw_free_instance(inst);
        return nullptr;
    }
    inst->ulProcessorCount = static_cast<std::uint32_t>(ddi_cpu_count());
    // The new instance is not published here: pInstanceData is left for the caller to set.
    return inst;
}

void tovekw_free_instance(TOVEK_DATA *inst) {
    if (!inst) return;
    if (TOVEK_LOCKS *l = inst->pLocks) {
        // The interrupt goes first, because its handler is given this instance and would otherwise
        // run on freed locks.
        tovekw_detach_interrupt(inst);
        SV_DEALLOC(l->pEventSv);
        SV_DEALLOC(l->pMcaSv);
        LOCK_DEALLOC(l->pRomLock);
        LOCK_DEALLOC(l->pQueueLock);
        l->pEventSv = l->pMcaSv = nullptr;
        l->pRomLock = l->pQueueLock = nullptr;
        for (auto &m : l->Mappings) {
            if (!m.ulPhysAddr || !m.ulLength || !m.pVirtAddr) continue;
            // A count above zero means a map call without its unmap. It is only noted, with the
            // leading "!" keeping the text off the console, and the mapping is removed all the
            // same.
            if (m.ulUseCount)
                cmn_err(CE_NOTE, "!tovek: Physical Address: 0x%x,  use_count:  %d\n", m.ulPhysAddr,
                        static_cast<int>(m.ulUseCount));
            devmem_mapout(m.pVirtAddr, m.ulLength);
            m.pVirtAddr = nullptr;
        }
        kmem_free(l, sizeof *l);
        inst->pLocks = nullptr;
    }
    // Another instance's global pointer is left alone.
    if (pInstanceData == inst) pInstanceData = nullptr;
    kmem_free(inst, sizeof *inst);
    vnlf_free_bcb(&tovekw_bcb);
}

// ---- console --------------------------------------------------------------------------------
static void print_locked(int ce, const char *format, va_list args) {
    static constexpr char kPrefix[] = "tovek: ";
    pl_t pl = tovekw_printf_lock ? LOCK(tovekw_printf_lock, plhi) : plbase;
    std::size_t used = sizeof kPrefix - 1;
    std::memcpy(gPrintfBuff, kPrefix, used);
    std::size_t n = format ? std::strlen(format) : 0;
    // The prefix takes 7 bytes and the terminator 1 of the 256, so at most 248 bytes of the format
    // are kept and the rest is cut off.
    if (n > sizeof gPrintfBuff - 1 - used) n = sizeof gPrintfBuff - 1 - used;
    std::memcpy(gPrintfBuff + used, format, n);
    gPrintfBuff[used + n] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The buffer is itself the format string, so the lock must stay held until vcmn_err has read
    // it.
    vcmn_err(ce, gPrintfBuff, args);
#pragma GCC diagnostic pop
    if (tovekw_printf_lock) UNLOCK(tovekw_printf_lock, pl);
}

// Gives print_locked the va_list it needs when the arguments come from this code and not from a
// caller's list.
static void print_one(int ce, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    print_locked(ce, format, ap);
    va_end(ap);
}

void tovekw_printf(int level, const char *format, va_list args, TOVEK_DATA *) {
    switch (level) {
    case 1:
        print_locked(CE_NOTE, format, args);
        return;
    case 2:
    case 3:
    case 5:
        print_locked(CE_WARN, format, args);
        return;
    case 4:
        // CE_PANIC stops the system, so control does not come back from this call.
        print_locked(CE_PANIC, format, args);
        return;
    // An unknown level is reported first, and the caller's message still goes out as a warning, so
    // its text is not lost.
    default:
        // The prefix is added again, hence "tovek:  Invalid..." with two blanks.
        print_one(CE_WARN, " Invalid Error Level from Common Code:  %d", level);
        print_locked(CE_WARN, format, args);
        return;
    }
}

void tovekw_print(int level, TOVEK_DATA *inst, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    tovekw_printf(level, format, ap, inst);
    va_end(ap);
}

// ---- graceful shutdown -------------------------------------------------------------------------
void tovekw_graceful_shutdown(void *arg) {
    auto *inst = static_cast<TOVEK_DATA *>(arg);
    // The function is its own timer callback, and ulState tells the two passes apart: the first
    // sets TOVEK_SHUTDOWN_ASKED, the second finds it and takes the first branch.
    std::uint32_t state = __atomic_load_n(&inst->ulState, __ATOMIC_SEQ_CST);
    if (state & TOVEK_SHUTDOWN_ASKED) {
        drv_shutdown(1, 0);
    } else if (state & (TOVEK_ASR_SHUTDOWN | TOVEK_POWEROFF)) {
        __atomic_fetch_or(&inst->ulState, TOVEK_SHUTDOWN_ASKED, __ATOMIC_SEQ_CST);
        // Armed after the flag is set and before the shutdown is asked for, so the second pass
        // comes 60 seconds later if the system is still up. It occupies timer slot 0, and
        // cancelling that slot withdraws it.
        tovekw_timeout(tovekw_graceful_shutdown, inst, 60000000, 0, inst);
        drv_shutdown(0, 0);
    } else {
        // With neither an ASR nor a power-off shutdown pending, one request is made and no timer
        // follows it.
        drv_shutdown(0, 1);
    }
}

// ---- weak calls into other kernel modules ----------------------------------------------------
using imlxw_reg_iml_handler_fn = int (*)(int op, void *handler);
using imlxw_KCB_interface_fn = int (*)(void *request);
using dynamic_add_memory_fn = int (*)(std::uint32_t start_lo, std::uint32_t start_hi, std::uint32_t len_lo,
                                      std::uint32_t len_hi, int flags);

int tovekw_register_IML(void *handler) {
    // The symbol is looked up on each call, so the answer follows whether the other module is
    // there now. If it is not, 0 is returned, just as for success. Operation 1 registers and 2,
    // below, deregisters.
    auto fn = reinterpret_cast<imlxw_reg_iml_handler_fn>(mod_weak("imlxw_reg_iml_handler"));
    return fn ? fn(1, handler) : 0;
}

int tovekw_deregister_IML(void *handler) {
    auto fn = reinterpret_cast<imlxw_reg_iml_handler_fn>(mod_weak("imlxw_reg_iml_handler"));
    return fn ? fn(2, handler) : 0;
}

int tovekw_log_to_KCB(void *request) {
    auto fn = reinterpret_cast<imlxw_KCB_interface_fn>(mod_weak("imlxw_KCB_interface"));
    return fn ? fn(request) : 0;
}

static void hot_add_message(const char *who, int r) {
    // Turns the error into console text only; the caller returns 1 whichever case is taken.
    switch (r) {
    case 7:
        cmn_err(CE_WARN, "%s Hot Add Memory size is too big.", who);
        break;
    case 22:
        cmn_err(CE_WARN, "%s The memory size you requested to add was not a multiple of 32MB.", who);
        break;
    case 159:
        cmn_err(CE_WARN, "%s Hot Add Memory not supported.", who);
        break;
    default:
        cmn_err(CE_WARN, "%s (dynamic_add_memory) Unknown Error ID: 0x%x", who, r);
        break;
    }
}

int tovekw_add_memory(std::uint32_t start1_lo, std::uint32_t start1_hi, std::uint32_t len1_lo, std::uint32_t len1_hi,
                      std::uint32_t start2_lo, std::uint32_t start2_hi, std::uint32_t len2_lo, std::uint32_t len2_hi) {
    auto fn = reinterpret_cast<dynamic_add_memory_fn>(mod_weak("dynamic_add_memory"));
    // Absence of the function counts as failure here, unlike in the IML calls above.
    if (!fn) return 1;
    int r = fn(start1_lo, start1_hi, len1_lo, len1_hi, 0);
    if (r != 0) {
        hot_add_message("tovek:", r);
        return 1;
    }
    // The second range is optional and is left out only when both halves of its start are 0; a low
    // half of 0 with a high half of 1 is still added.
    if (start2_lo == 0 && start2_hi == 0) return 0;
    r = fn(start2_lo, start2_hi, len2_lo, len2_hi, 0);
    if (r != 0) {
        // The "(2)" tells the reader which range failed. The first range stays added although 1 is
        // returned.
        hot_add_message("tovek(2):", r);
        return 1;
    }
    return 0;
}

// ---- hooks with nothing to do here ------------------------------------------------------------
int tovekw_pci_hotplug_nmi() { return 0; }
void tovekw_hook_mca_vector() {}
int tovekw_os_mca_init() { return 0; }
int tovekmca_os_mca_poll() { return 0; }
// Callers are told each time that no signal is pending, so a wait that relies on this is not
// broken off by one.
int tovekw_signal_pending() { return 0; }
