// The operating-system services table and the services behind it: ROM calls
// with the busy retry, firmware variables, message levels, IML logging,
// shutdown scheduling, time stamps and the small formatter.
#include <cstring>

#include "driver/os/osptrs.h"
#include "driver/frame/tovek.h"

// Fills one table of function pointers with thin wrappers over the tovekw_ layer and with larger
// services built on them. Firmware variables, ECC and CRU requests all end in OSC_MakeRomCall,
// which picks the ROM entry, takes the ROM lock and repeats the call while the ROM is busy.
// Shutdown requests are counted in the instance, run at once or from a timer, and reach
// OSC_ShutdownRequiredNow unless enough cancels come first. Return conventions differ between
// services: OSC_GetEV gives 0 for success, OSC_GetEvAsrStruct gives 1.
OSUTILITYHANDLERS OSPtrs;
OSC_IML_HANDLER OSC_ImlHandler = nullptr;
// OSC_ShutdownRequiredNow tests this hook and the next one separately for null, so either may be
// left unset.
void (*OSC_AsrNmiCntrl)(HEALTH_DATA *hd) = nullptr;
void (*OSC_AsrAccelerate)(HEALTH_DATA *hd, std::uint32_t seconds) = nullptr;

namespace {

constexpr std::uint32_t DEBUG_FLAG = 0x10000;
constexpr std::uint32_t OUT_NOTE = 0x20;
constexpr std::uint32_t OUT_WARNING = 0x30;

// Gives null both when there is no instance and when its ROM block is not allocated, so callers
// test one pointer instead of two.
TOVEK_ROMCNTRL *rom_block() { return pInstanceData ? pInstanceData->pRomInterface : nullptr; }

bool in_nmi(const TOVEK_DATA *inst) {
    return inst && (__atomic_load_n(&inst->ulState, __ATOMIC_SEQ_CST) & TOVEK_IN_NMI);
}

// Keeps the low 32 bits of a pointer, so the ROM gets a usable address only for buffers below 4
// GB.
std::uint32_t addr32(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

bool debug_on() { return pInstanceData && (pInstanceData->ulUserFlags & DEBUG_FLAG); }

// ---- thin services ------------------------------------------------------------------
void OSC_MicroDelay(std::uint32_t usec) { tovekw_microdelay(usec); }
void OSC_memcpy(void *d, const void *s, std::uint32_t n) { tovekw_memcpy(d, s, n); }
int OSC_memcmp(const void *a, const void *b, std::uint32_t n) { return tovekw_strncmp(a, b, n); }
void OSC_memset(void *d, int v, std::uint32_t n) { tovekw_memset(d, v, n); }
char *OSC_strcpy(char *d, const char *s) { return tovekw_strcpy(d, s); }
char *OSC_strcat(char *d, const char *s) { return tovekw_strcat(d, s); }
std::uint32_t OSC_strlen(const char *s) { return tovekw_strlen(s); }
void OSC_memzero(void *d, std::uint32_t n) { tovekw_memzero(d, n); }
std::uint8_t OSC_InByte(std::uint16_t p) { return tovekw_read_byte(p); }
std::uint16_t OSC_InWord(std::uint16_t p) { return tovekw_read_word(p); }
std::uint32_t OSC_InDword(std::uint16_t p) { return tovekw_read_dword(p); }
void OSC_OutByte(std::uint16_t p, std::uint8_t v) { tovekw_write_byte(p, v); }
void OSC_OutWord(std::uint16_t p, std::uint16_t v) { tovekw_write_word(p, v); }
void OSC_OutDword(std::uint16_t p, std::uint32_t v) { tovekw_write_dword(p, v); }
// Does nothing, yet fills its table slot so that callers can use the pointer without a null test.
void OSC_Port84() {}
std::uint8_t OSC_InByteMem(const volatile void *a) { return tovekw_in_byte_mem(a); }
std::uint16_t OSC_InWordMem(const volatile void *a) { return tovekw_in_word_mem(a); }
std::uint32_t OSC_InDwordMem(const volatile void *a) { return tovekw_in_dword_mem(a); }
void OSC_OutByteMem(volatile void *a, std::uint8_t v) { tovekw_out_byte_mem(a, v); }
void OSC_OutWordMem(volatile void *a, std::uint16_t v) { tovekw_out_word_mem(a, v); }
void OSC_OutDwordMem(volatile void *a, std::uint32_t v) { tovekw_out_dword_mem(a, v); }
// The lock and semaphore slots carry no instance argument, so these wrappers take it from
// pInstanceData. Without one, allocation returns 1 and the others do nothing.
int OSC_AllocateSemaphore() { return pInstanceData ? tovekw_alloc_semaphore(pInstanceData) : 1; }
void OSC_WaitSemaphore() { if (pInstanceData) tovekw_wait_semaphore(pInstanceData); }
void OSC_SignalSemaphore() { if (pInstanceData) tovekw_signal_semaphore(pInstanceData); }
void OSC_FreeSemaphore() { if (pInstanceData) tovekw_free_semaphore(pInstanceData); }
int OSC_AllocateLock() { return pInstanceData ? tovekw_alloc_lock(pInstanceData) : 1; }
void OSC_TakeLock() { if (pInstanceData) tovekw_take_lock(pInstanceData); }
void OSC_ReleaseLock() { if (pInstanceData) tovekw_release_lock(pInstanceData); }
void OSC_FreeLock() { if (pInstanceData) tovekw_free_lock(pInstanceData); }

constexpr char OSC_hex[] = "0123456789abcdef";

}  // namespace

void *OSC_Map32BitPhys(std::uint32_t phys, std::uint32_t len) { return tovekw_map32_bit_phys(phys, len); }
void OSC_UnMap32BitPhys(void *virt, std::uint32_t len) { tovekw_unmap32_bit_phys(virt, len); }
void *OSC_Malloc(std::uint32_t size) { return tovekw_malloc(size); }
void OSC_Free(void *addr, std::uint32_t size) { tovekw_free(addr, size); }

// ---- the table ------------------------------------------------------------------------------
void OSC_AbstractOSFuncs(OSUTILITYHANDLERS *t) {
    // Clears the whole table first, so a slot without an assignment below reads as null rather
    // than as leftover bytes.
    std::memset(t, 0, sizeof *t);
    t->pMicroDelay = OSC_MicroDelay;
    t->memcpy = OSC_memcpy;
    t->memcmp = OSC_memcmp;
    t->memset = OSC_memset;
    t->strcpy = OSC_strcpy;
    t->strcat = OSC_strcat;
    t->strlen = OSC_strlen;
    t->memzero = OSC_memzero;
    t->InByte = OSC_InByte;
    t->InWord = OSC_InWord;
    t->InDword = OSC_InDword;
    t->OutByte = OSC_OutByte;
    t->OutWord = OSC_OutWord;
    t->OutDword = OSC_OutDword;
    t->ScheduleOSShutdown = OSC_ScheduleOSShutdown;
    t->CancelOSShutdown = OSC_CancelOSShutdown;
    t->GetEAAS = OSC_GetEAAS;
    t->GetEvAsrStruct = OSC_GetEvAsrStruct;
    t->GetEvAsrEnable = OSC_GetEvAsrEnable;
    t->CRURequest = OSC_CRURequest;
    t->ImlLog = OSC_ImlLog;
    t->ImlModify = OSC_ImlModify;
    t->ImlGetDate = OSC_ImlGetDate;
    t->GetTimeSecResolution = OSC_GetTimeSecResolution;
    t->ImlDisplay = OSC_ImlDisplay;
    t->EccNmiRomCall = OSC_EccNmiRomCall;
    t->OutErr = OSC_OutErr;
    t->Port84 = OSC_Port84;
    t->AddMemory = OSC_AddMemory;
    t->InByteMem = OSC_InByteMem;
    t->InWordMem = OSC_InWordMem;
    t->InDwordMem = OSC_InDwordMem;
    t->OutByteMem = OSC_OutByteMem;
    t->OutWordMem = OSC_OutWordMem;
    t->OutDwordMem = OSC_OutDwordMem;
    t->Map32BitPhysicalAddress = OSC_Map32BitPhys;
    t->UnMap32BitPhysicalAddress = OSC_UnMap32BitPhys;
    t->malloc = OSC_Malloc;
    t->free = OSC_Free;
    t->SetAssetTagsEVs = OSC_SetAssetTagsEVs;
    t->SetEV = OSC_SetEV;
    t->GetEV = OSC_GetEV;
    t->AllocateSemaphore = OSC_AllocateSemaphore;
    t->WaitSemaphore = OSC_WaitSemaphore;
    t->SignalSemaphore = OSC_SignalSemaphore;
    t->FreeSemaphore = OSC_FreeSemaphore;
    t->AllocateLock = OSC_AllocateLock;
    t->TakeLock = OSC_TakeLock;
    t->ReleaseLock = OSC_ReleaseLock;
    t->FreeLock = OSC_FreeLock;
}

// ---- ROM calls -------------------------------------------------------------------------------
int OSC_MakeRomCall(CMN_REGISTERS *regs, void *entry, int mode) {
    TOVEK_DATA *inst = pInstanceData;
    TOVEK_ROMCNTRL *rom = rom_block();
    if (!regs) return 1;
    void *use = nullptr;
    // The kind must match the entry: pRomInt15Entry is entered as an interrupt, the EVS entry and
    // a caller's own entry as far calls. A wrong pairing would make the ROM return through the
    // wrong stack frame.
    int kind = ROMCALL_FAR;
    switch (mode) {
    case 1:
        if (rom && (rom->RomEnv[1] & ROMENV_INT_VIA_EVS)) {
            use = rom->pRomEVSEntry;
        } else if (rom) {
            use = rom->pRomInt15Entry;
            kind = ROMCALL_INT;
        }
        break;
    case 2:
        use = entry;
        break;
    case 4:
        // Firmware variables prefer the EVS entry. Without it, a ROM whose RomEnv[2] demands EVS
        // is refused rather than sent to the Int15 entry, the fallback for other ROMs.
        if (rom && rom->pRomEVSEntry) {
            use = rom->pRomEVSEntry;
        } else if (rom && (rom->RomEnv[2] & ROMENV_EV_NEEDS_EVS)) {
            return 1;
        } else if (rom) {
            use = rom->pRomInt15Entry;
            kind = ROMCALL_INT;
        }
        break;
    default:
        return 1;
    }
    if (!use) return 1;

    // In NMI context the lock is skipped: the interrupted code may hold it and cannot run to
    // release it, so waiting would hang. The decision is kept in a constant so that the unlock
    // matches the lock even if ulState changes during the call.
    const bool lock = inst && inst->pLocks && inst->pLocks->pRomLock && !in_nmi(inst);
    if (lock) tovekw_lock_rom(inst);
    // The ROM overwrites the registers with its answer, so a retry must start from the caller's
    // original input.
    const CMN_REGISTERS saved = *regs;
    toveka_rom_call(regs, use, kind);
    // Counting starts at 1 because the first call is already made. With a limit of 3, say, that is
    // one call above and at most two here.
    for (int calls = 1; regs->u1.b.h == ROM_BUSY_AH && calls < ROM_BUSY_CALLS; ++calls) {
        *regs = saved;
        toveka_rom_call(regs, use, kind);
    }
    if (regs->u1.b.h == ROM_BUSY_AH) {
        OSC_OutErr(OUT_NOTE,
                   "The HW semaphore that is used to synchronize NVRAM access between the ROM and the uMX is "
                   "locked! See the man page for details.\n");
        // After the last busy answer, 0 is written to the port at I/O base + 0xE1 and the call is
        // made one final time. Whatever that returns, busy included, goes to the caller.
        if (inst) tovekw_write_byte(static_cast<std::uint16_t>(inst->ulIoBase + 0xE1), 0);
        *regs = saved;
        toveka_rom_call(regs, use, kind);
    }
    if (lock) tovekw_unlock_rom(inst);
    return 0;
}

// ---- firmware variables ----------------------------------------------------------------------
static int ev_call(std::uint32_t function, const char *name, void *buffer, std::uint32_t size) {
    TOVEK_ROMCNTRL *rom = rom_block();
    if (rom && !rom->pRomEVSEntry && (rom->RomEnv[2] & ROMENV_EV_NEEDS_EVS)) return 1;
    CMN_REGISTERS r{};
    r.u1.l = function;
    r.u3.l = size;
    r.resi = addr32(name);
    r.redi = addr32(buffer);
    if (OSC_MakeRomCall(&r, nullptr, 4) != 0) return 1;
    if ((r.reflags & CMN_CARRY) || r.u1.b.h != 0) return 1;
    return 0;
}

int OSC_GetEV(const char *name, void *buffer, std::uint32_t size) { return ev_call(0xD8A4, name, buffer, size); }
int OSC_SetEV(const char *name, void *buffer, std::uint32_t size) { return ev_call(0xD8A5, name, buffer, size); }

// Gives bit 0 of the variable's byte; a failed read also gives 1 and so counts as a set bit.
int OSC_GetEAAS() {
    std::uint8_t b = 0;
    if (OSC_GetEV("QXHCSM", &b, 1) != 0) return 1;
    return b & 1;
}

// Inverts OSC_GetEV's result: here 1 means the buffer was filled and 0 that the read failed.
int OSC_GetEvAsrStruct(void *buffer, std::uint32_t size) { return OSC_GetEV("QXHCPR", buffer, size) == 0 ? 1 : 0; }

// Returns 1 when the variable was read, whatever it holds. The setting goes to *enable: 1 for the
// character '1', 0 for anything else. On a failed read *enable keeps its old value.
int OSC_GetEvAsrEnable(std::uint8_t *enable) {
    char c = 0;
    if (OSC_GetEV("QXHSTS", &c, 1) == 0) {
        if (enable) *enable = c == '1' ? 1 : 0;
        return 1;
    }
    if (debug_on()) OSC_OutErr(OUT_WARNING, "Can not get QXHSTS!");
    return 0;
}

// An empty tag is skipped and leaves its variable as it was. A failure on the first tag still lets
// the second be tried, and one failure is enough for a result of 1.
int OSC_SetAssetTagsEVs() {
    TOVEK_DATA *inst = pInstanceData;
    if (!inst) return 1;
    int failed = 0;
    if (inst->AssetTag1[0] && OSC_SetEV("QXHLS1", inst->AssetTag1, 30) != 0) {
        OSC_OutErr(OUT_WARNING, "Unable to set QXHLS1 EV\n");
        failed = 1;
    }
    if (inst->AssetTag3[0] && OSC_SetEV("QXHLS3", inst->AssetTag3, 45) != 0) {
        OSC_OutErr(OUT_WARNING, "Unable to set QXHLS3 EV\n");
        failed = 1;
    }
    return failed;
}

int OSC_EccNmiRomCall(int operation, void *buffer) {
    CMN_REGISTERS r{};
    r.u1.l = 0xD8A3;
    r.resi = addr32(buffer);
    switch (operation) {
    case 1:
        r.u2.b.l = 1;
        break;
    case 4:
        r.u2.b.l = 0;
        break;
    case 240:
        r.u2.b.l = 0;
        r.u2.b.h = 0x10;
        break;
    default:
        r.u2.b.l = static_cast<std::uint8_t>(operation);
        break;
    }
    // A low byte other than 1 gets bit 0x20 in the high byte. Operation 4 thus sends low 0 and
    // high 0x20, operation 240 low 0 and high 0x10 | 0x20 = 0x30, operation 7 low 7 and high 0x20.
    if (r.u2.b.l != 1) r.u2.b.h |= 0x20;
    if (OSC_MakeRomCall(&r, nullptr, 1) != 0) return 1;
    if ((r.reflags & CMN_CARRY) || r.u1.b.h != 0) return 0;
    return 1;
}

int OSC_CRURequest(CMN_REGISTERS *regs) {
    TOVEK_ROMCNTRL *rom = rom_block();
    if (!regs) return 0;
    if (!rom || !rom->pRomCRUEntry) {
        // With no CRU service the carry flag is set here, so a caller that reads just the
        // registers sees a failure as if the ROM had reported it.
        regs->reflags |= CMN_CARRY;
        return 0;
    }
    return OSC_MakeRomCall(regs, rom->pRomCRUEntry, 2) == 0 ? 1 : 0;
}

// ---- messages --------------------------------------------------------------------------------
int OSC_OutErrLevel(std::uint32_t level, std::uint32_t user_flags) {
    const std::uint32_t byte = level & 0xFF;
    switch (byte & 0x0F) {
    case 0:
    case 1:
    case 4:
    case 5:
        break;
    default:
        return 0;
    }
    switch (byte >> 4) {
    case 0:
    case 1:
        return (user_flags & DEBUG_FLAG) ? 2 : 0;
    case 2:
        return 1;
    case 3:
    case 4:
        return 2;
    default:
        return 0;
    }
}

void OSC_vOutErr(std::uint32_t level, const char *format, va_list args) {
    if (!format) return;
    TOVEK_DATA *inst = pInstanceData;
    // Without an instance the flags count as 0, so notes and warnings still go out while the debug
    // levels are dropped.
    int ce = OSC_OutErrLevel(level, inst ? inst->ulUserFlags : 0);
    if (ce) tovekw_printf(ce, format, args, inst);
}

void OSC_OutErr(std::uint32_t level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    OSC_vOutErr(level, format, ap);
    va_end(ap);
}

// ---- IML -------------------------------------------------------------------------------------
std::int32_t OSC_ImlLog(EVT_HEADER *entry, int match) {
    if (!entry || !OSC_ImlHandler) return -1;
    int r;
    // A repaired entry that already has a number goes through operation 6 under that number, as in
    // OSC_ImlModify. Other entries go through operation 1 with the caller's match value.
    if (entry->bSeverity == EVT_SEV_REPAIRED && entry->dwEvtNumber != 0)
        r = OSC_ImlHandler(entry, 6, EVT_SEV_REPAIRED, entry->dwEvtNumber);
    else
        r = OSC_ImlHandler(entry, 1, match, 0);
    // dwEvtNumber is read after the handler has run, so a number the handler stores in the entry
    // is the one returned.
    return r == 0 ? static_cast<std::int32_t>(entry->dwEvtNumber) : -1;
}

std::int32_t OSC_ImlModify(EVT_HEADER *entry) {
    if (!entry || !OSC_ImlHandler) return -1;
    int r = OSC_ImlHandler(entry, 6, entry->bSeverity, entry->dwEvtNumber);
    return r == 0 ? static_cast<std::int32_t>(entry->dwEvtNumber) : -1;
}

int OSC_ImlGetDate(EVT_TIME_STAMP *stamp) {
    OSC_calculate_date_time(stamp, tovekw_get_seconds_from_jan11970(), pInstanceData);
    return 1;
}

int OSC_GetTimeSecResolution(std::uint32_t *seconds) {
    if (seconds) *seconds = tovekw_get_seconds_from_jan11970();
    return 1;
}

int OSC_ImlDisplay() { return 1; }

// ---- shutdown scheduling ----------------------------------------------------------------------
int OSC_ScheduleOSShutdown(SHUTDOWNLISTNODE *node) {
    TOVEK_DATA *inst = pInstanceData;
    if (!inst || !node || !node->pRequest) return 0;
    const SHUTDOWNREQUEST *req = node->pRequest;
    const std::uint32_t reason = req->ulReasonType;
    // Read before the count goes up, so it tells whether an earlier request is still open. Reason
    // 3 goes ahead regardless; the other reasons are taken when nothing is open.
    const bool outstanding = inst->ulShutdownRequests != 0;
    bool taken = false;
    std::uint32_t delay = 0;
    switch (reason) {
    case 3:
        taken = true;
        break;
    case 133:
        if (!outstanding) {
            taken = true;
            delay = inst->pHealthData ? inst->pHealthData->ShutdownData.ShutdownBasic.ulShutdownDelay : 0;
            inst->ucShutdownOption = req->ucOption;
        }
        break;
    case 135:
        taken = !outstanding;
        break;
    default:
        taken = !outstanding;
        delay = OSC_DEFAULT_SHUTDOWN_DELAY;
        break;
    }
    // A request that is not taken is counted all the same, and a cancel takes back one count.
    // After two requests the first cancel returns 0; the second, if the timer has not fired yet,
    // stops it.
    inst->ulShutdownRequests++;
    if (!taken) return 0;
    inst->ulShutdownReason = reason;
    inst->ulShutdownDelay = delay;
    if (delay) {
        // The timer takes microseconds in 32 bits.
        const std::uint64_t us = std::uint64_t(delay) * 1000000u;
        tovekw_timeout(OSC_ShutdownRequiredNow, inst, us > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(us),
                       OSC_SHUTDOWN_TIMER_SLOT, inst);
    } else {
        OSC_ShutdownRequiredNow(inst);
    }
    return 1;
}

// Runs directly from OSC_ScheduleOSShutdown or as its timer callback. The extra count changes what
// a cancel can do: a lone request stands at 2 by now, so one cancel brings it to 1 and returns 0.
void OSC_ShutdownRequiredNow(void *arg) {
    auto *inst = static_cast<TOVEK_DATA *>(arg);
    if (!inst) return;
    inst->ulShutdownRequests++;
    std::uint32_t bits;
    switch (inst->ulShutdownReason) {
    case 1:
    case 2:
    case 3:
        bits = TOVEK_TERMINATING;
        break;
    case 133:
        bits = TOVEK_TERMINATING | (inst->ucShutdownOption ? TOVEK_SHUTDOWN_ASKED : TOVEK_POWEROFF);
        break;
    case 135:
        bits = TOVEK_TERMINATING | TOVEK_POWEROFF;
        break;
    case 244:
        bits = TOVEK_TERMINATING | TOVEK_ASR_SHUTDOWN;
        break;
    default:
        // Reasons without a case start no shutdown. That includes 0, which OSC_CancelOSShutdown
        // stores, so a timer callback that runs just after a cancel ends here.
        return;
    }
    // Set before tovekw_graceful_shutdown so that code reading ulState during the shutdown finds
    // the bits. The atomic or leaves other bits, such as TOVEK_IN_NMI, as they are.
    __atomic_fetch_or(&inst->ulState, bits, __ATOMIC_SEQ_CST);
    if (inst->ulShutdownReason == 244) {
        if (OSC_AsrNmiCntrl) OSC_AsrNmiCntrl(inst->pHealthData);
        if (OSC_AsrAccelerate) OSC_AsrAccelerate(inst->pHealthData, 120);
        OSC_OutErr(OUT_WARNING, "Attempting to shutdown due to ASR timer expiration!\n");
    }
    tovekw_graceful_shutdown(inst);
}

int OSC_CancelOSShutdown() {
    TOVEK_DATA *inst = pInstanceData;
    if (!inst || inst->ulShutdownRequests == 0) return 0;
    if (--inst->ulShutdownRequests != 0) return 0;
    inst->ulShutdownReason = 0;
    tovekw_cancel_timeout(OSC_SHUTDOWN_TIMER_SLOT, inst);
    // Packed so that the reason byte follows the header at once: 28 bytes plus 1 make the 29 in
    // wEvtLength, and the assertion stops the build if EVT_HEADER changes size.
    struct __attribute__((packed)) {
        EVT_HEADER hdr;
        std::uint8_t bReason;
    } entry{};
    static_assert(sizeof entry == 29);
    entry.hdr.wEvtLength = 29;
    entry.hdr.bSeverity = 2;
    entry.hdr.wClass = 14;
    entry.hdr.wCode = 2;
    entry.bReason = 129;
    // dwEvtNumber is still 0, so this takes operation 1 whatever the severity. The result is not
    // used: the cancel stands even if no entry could be logged.
    OSC_ImlLog(&entry.hdr, 0);
    return 1;
}

// ---- memory hot-add ------------------------------------------------------------------------
int OSC_AddMemory(HEALTH_DATA *hd) {
    if (!hd) return 1;
    const PRIVMEMORYDATA &m = hd->MemoryData;
    // 64-bit values are passed as halves, low first: a start of 0x180000000 goes as 0x80000000 and
    // 1.
    auto lo = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
    auto hi = [](std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); };
    // Without a second range zeros are passed, so leftover values in ullStart2 and ullLength2 are
    // not used.
    const std::uint64_t s2 = m.bSecondRange ? m.ullStart2 : 0, l2 = m.bSecondRange ? m.ullLength2 : 0;
    return tovekw_add_memory(lo(m.ullStart1), hi(m.ullStart1), lo(m.ullLength1), hi(m.ullLength1), lo(s2), hi(s2),
                             lo(l2), hi(l2));
}


// ---- time stamps -------------------------------------------------------------------------------
int OSC_is_lunar_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

void OSC_calculate_date_time(EVT_TIME_STAMP *stamp, std::uint32_t seconds, TOVEK_DATA *inst) {
    OSC_calculate_date_time_offset(stamp, seconds, inst ? inst->ulTimeOffset : 0);
}

// Finds the date without looping over the years: a first guess of days / 365 is corrected by the
// leap days so far and stepped back a year if it overshoots. Seconds within the minute are not
// stored.
void OSC_calculate_date_time_offset(EVT_TIME_STAMP *stamp, std::uint32_t seconds, std::int32_t iTZOffset) {
    static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (!stamp) return;
    // Unsigned addition wraps modulo 2^32, so a negative offset subtracts: -3600 is added as
    // 0xFFFFF1F0 and takes off one hour.
    const std::uint32_t t = seconds + static_cast<std::uint32_t>(iTZOffset);
    const std::uint32_t minutes = t / 60, hours = minutes / 60;
    const int minute = static_cast<int>(minutes % 60), hour = static_cast<int>(hours % 24);
    // Day numbers start at 1: second 0 gives days 1, years 0 and day 1, which is 1 January 1970.
    const int days = static_cast<int>(hours / 24) + 1;
    int years = days / 365;
    int year2 = (years + 70) % 100;
    int century = (years + 70) / 100 + 19;
    // (years + 2) / 4 counts the leap days, 1972 being year 2 here. 1 January 1972 is day 731, so
    // day is 731 - 730 - 1 = 0, which the leap branch below raises to 1.
    int day = days - years * 365 - (years + 2) / 4;
    const int leap_first = OSC_is_lunar_year(year2);
    // In a leap year the formula has already taken that year's 29 February,
    // so its 1 January comes out as day 0: only a day below that belongs
    // to the year before.
    if (day < 1 - leap_first) {
        // Stepping back also returns a leap day if the first guess was a leap year. 31 December
        // 1975 is day 2191: years 6 gives 2191 - 2190 - 2 = -1, so it becomes 2191 - 1825 - (2 -
        // 1) = 365 in year 75.
        day = days - (years - 1) * 365 - ((years + 2) / 4 - leap_first);
        --years;
        year2 = (years + 70) % 100;
        century = (years + 70) / 100 + 19;
    }
    int month = 1;
    if (OSC_is_lunar_year(year2)) {
        // In a leap year 28 February is day 58 here, so 59 is the 29th and must be caught before
        // the table, which gives February 28 days. Lower days go up by 1; from 1 March, day 60,
        // the number already fits the table.
        if (day == 59) {
            month = 2;
            day = 29;
            goto done;
        }
        if (day < 59) ++day;
    }
    for (int m = 0; m < 12 && day > kMonthDays[m]; ++m) {
        day -= kMonthDays[m];
        ++month;
    }
done:
    stamp->bCentury = static_cast<std::uint8_t>(century);
    stamp->bYear = static_cast<std::uint8_t>(year2);
    stamp->bMonth = static_cast<std::uint8_t>(month);
    stamp->bDay = static_cast<std::uint8_t>(day);
    stamp->bHour = static_cast<std::uint8_t>(hour);
    stamp->bMinute = static_cast<std::uint8_t>(minute);
}

// ---- the small formatter -----------------------------------------------------------------------
int OSC_vsprintf(char *dest, std::uint32_t size, const char *format, va_list args) {
    if (!dest || size == 0) return 0;
    std::uint32_t out = 0;
    // One byte is kept for the terminator. With size 5, "abcdef" is stored as "abcd" and the
    // result is 4, the count stored, unlike C's snprintf, which returns the full length.
    const std::uint32_t limit = size - 1;
    auto put = [&](char c) {
        if (out < limit) dest[out++] = c;
    };
    for (const char *p = format; p && *p && out < limit; ++p) {
        if (*p == '%') {
            ++p;
            std::uint32_t width = 0;
            // Digits build the width; '-', '.' and 'l' are skipped. So "%-10s" and "%10s" both pad
            // on the right, and "%.3s" pads to 3 but cuts nothing.
            while (*p && ((*p >= '0' && *p <= '9') || *p == '-' || *p == '.' || *p == 'l')) {
                if (*p >= '0' && *p <= '9') width = width * 10 + static_cast<std::uint32_t>(*p - '0');
                ++p;
            }
            if (!*p) break;
            if (*p == '%') {
                put('%');
            } else if (*p == 's') {
                const char *s = va_arg(args, const char *);
                std::uint32_t n = 0;
                for (; s && s[n]; ++n) put(s[n]);
                for (; n < width; ++n) put(' ');
            } else if (*p == 'x') {
                std::uint32_t v = va_arg(args, std::uint32_t);
                // Eight digits hold any 32-bit value. They are produced lowest first and written
                // back in reverse; the do loop gives 0 its one digit.
                char digits[8];
                int nd = 0;
                do {
                    digits[nd++] = OSC_hex[v & 0xF];
                    v >>= 4;
                } while (v);
                // Hex is padded with zeros even without a leading 0 in the width: "%4x" with 0x2a
                // gives "002a".
                for (std::uint32_t n = static_cast<std::uint32_t>(nd); n < width; ++n) put('0');
                while (nd) put(digits[--nd]);
            }
            // any other conversion writes nothing and takes no argument
        } else if (*p == '\\') {
            // Handles a backslash still present in the text at run time, as two characters; the
            // escapes of a C literal are already single characters by then.
            ++p;
            if (!*p) break;
            switch (*p) {
            // The zero byte ends the text for C string functions, yet formatting goes on and the
            // byte is counted in the result.
            case '0': put('\0'); break;
            case 'b': put('\b'); break;
            case 'n': put('\n'); break;
            case 't': put('\t'); break;
            default:
                if (out < limit) ++out;   // one byte left as it was
                break;
            }
        } else {
            put(*p);
        }
    }
    dest[out] = '\0';
    return static_cast<int>(out);
}

int OSC_sprintf(char *dest, std::uint32_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = OSC_vsprintf(dest, size, format, ap);
    va_end(ap);
    return n;
}
