// zorvasmxl's service tables, common data and own OS services: shutdown
// scheduling, the CRU request, the IML services, the error-level filter,
// memory-mapped access and the alert display; the clean-up.
#include <cstring>

#include "driver/frame/drv_frame.h"
#include "driver/os/osptrs.h"
#include "mpdriver/zorvasmxl/zorvasmxl.h"

namespace zorvasmxl {

// Connects the common code with the port and ROM layers through two tables of function pointers,
// and holds the services built on top of them. Shutdown requests pass from
// zorvasmxl_sios_ScheduleOSShutdown, directly or by timer, to
// zorvasmxl_sios_ScheduleOSShutdownNow, which sets state bits and calls the port's graceful
// shutdown; the shared _ShutDownInfo carries reason, delay and count between them. Handlers that
// take no instance use gpInstance. On removal zorvasmxl_sios_Cleanup has to run before the common
// data is freed, because releasing mappings still needs the instance.
OSUTILITYHANDLERS OSPtrs;
SIOSUTILITYHANDLERS SIOSPtrs;

namespace {

// Thin adapters that give the kernel's memory-mapped accessors the signatures the handler table
// expects.
std::uint8_t in_byte_mem(const volatile void *a) { return ddi_mem_read8(a); }
std::uint16_t in_word_mem(const volatile void *a) { return ddi_mem_read16(a); }
std::uint32_t in_dword_mem(const volatile void *a) { return ddi_mem_read32(a); }
void out_byte_mem(volatile void *a, std::uint8_t v) { ddi_mem_write8(a, v); }
void out_word_mem(volatile void *a, std::uint16_t v) { ddi_mem_write16(a, v); }
void out_dword_mem(volatile void *a, std::uint32_t v) { ddi_mem_write32(a, v); }

// These go through zorvasmxl_later at each call rather than storing its entries in the table when
// it is built.
int wait_on_bmc_event(HEALTH_DATA *hd, std::uint8_t event) { return zorvasmxl_later.WaitOnBmcEvent(hd, event); }
void clear_event(HEALTH_DATA *hd, std::uint8_t event) { zorvasmxl_later.ClearEvent(hd, event); }
int handle_bmc_reset(HEALTH_DATA *hd) { return zorvasmxl_later.HandleBmcReset(hd); }
int kcs_exec(HEALTH_DATA *hd, void *req, void *resp) { return zorvasmxl_later.OsKcsExecCmd(hd, req, resp); }
int iml_display(void *entry) { return zorvasmxl_later.ImlDisplay(entry); }

// The timer passes no request, because the one given to zorvasmxl_sios_ScheduleOSShutdown belongs
// to its caller and may be gone by now. The filed reason in _ShutDownInfo is used instead.
void run_immediate_stage(void *) { zorvasmxl_sios_ScheduleOSShutdownNow(nullptr); }

}  // namespace

// ---- the tables ---------------------------------------------------------------------------------
void InitFuncPointers(const OSUTILITYHANDLERS *table) {
    // Copies the whole table, so the caller's own may go out of scope afterwards.
    if (table) std::memcpy(&OSPtrs, table, sizeof OSPtrs);
}

void zorvasmxl_sios_InitOsUtlPointers() {
    OSUTILITYHANDLERS t;
    // Entries not assigned below stay null instead of holding stack contents.
    std::memset(&t, 0, sizeof t);
    t.pMicroDelay = zorvasmxl_priv_pMicroDelay;
    t.memcpy = zorvasmxl_sios_memcpy;
    t.memcmp = zorvasmxl_sios_memcmp;
    t.memset = zorvasmxl_sios_memset;
    t.strcpy = zorvasmxl_sios_strcpy;
    t.strcat = zorvasmxl_priv_strcat;
    t.strlen = zorvasmxl_sios_strlen;
    t.memzero = zorvasmxl_sios_memzero;
    t.ScheduleOSShutdown = zorvasmxl_sios_ScheduleOSShutdown;
    t.ScheduleOSShutdownNow = zorvasmxl_sios_ScheduleOSShutdownNow;
    t.CancelOSShutdown = zorvasmxl_sios_CancelOSShutdown;
    t.CRURequest = zorvasmxl_sios_CRURequest;
    t.ImlLog = zorvasmxl_sios_ImlLog;
    t.ImlModify = zorvasmxl_sios_ImlModify;
    t.ImlGetDate = zorvasmxl_sios_ImlGetDate;
    t.ImlDisplay = iml_display;
    t.OutErr = zorvasmxl_sios_OutErr;
    t.SMBIOSIsAvailable = zorvasmxl_sios_IsSMBIOSPresent;
    t.CountSMBIOSRecordsByType = zorvasmxl_sios_CountSMBIOSRecordsByType;
    t.GetSMBIOSRecordByType = zorvasmxl_sios_GetSMBIOSRecordByType;
    t.GetSMBIOSStringByNumber = zorvasmxl_sios_GetSMBIOSStringByNumber;
    t.GetSMBIOSRecordByHandle = zorvasmxl_sios_GetSMBIOSRecordByHandle;
    t.InByteMem = in_byte_mem;
    t.InWordMem = in_word_mem;
    t.InDwordMem = in_dword_mem;
    t.OutByteMem = out_byte_mem;
    t.OutWordMem = out_word_mem;
    t.OutDwordMem = out_dword_mem;
    t.Map32BitPhysicalAddress = zorvasmxl_priv_Map32BitPhysicalAddress;
    t.UnMap32BitPhysicalAddress = zorvasmxl_priv_UnMap32BitPhysicalAddress;
    t.malloc = zorvasmxl_priv_malloc;
    t.free = zorvasmxl_priv_free;
    t.WaitOnBmcEvent = wait_on_bmc_event;
    t.ClearEvent = clear_event;
    t.OsDisplay = zorvasmxl_sios_OsDisplay;
    t.HandleBmcReset = handle_bmc_reset;
    t.AllocateLock = zorvasmxl_priv_AllocateLock;
    t.TakeLock = zorvasmxl_priv_TakeLock;
    t.ReleaseLock = zorvasmxl_priv_ReleaseLock;
    t.FreeLock = zorvasmxl_priv_FreeLock;
    t.OsKcsExecCmd = kcs_exec;
    // The table is a local variable, so the receiver has to copy it before returning, as
    // InitFuncPointers above does.
    zorvasmxl_later.InitFuncPointers(&t);
}

// Fills the global table in place, unlike the function above. The entries are null between the
// clearing and their assignment, so this must finish before anything calls through the table.
void zorvasmxl_sios_InitSIOSUtlPointers() {
    std::memset(&SIOSPtrs, 0, sizeof SIOSPtrs);
    SIOSUTILITYHANDLERS &t = SIOSPtrs;
    t.pMicroDelay = zorvasmxl_priv_pMicroDelay;
    t.memcpy = zorvasmxl_sios_memcpy;
    t.memcmp = zorvasmxl_sios_memcmp;
    t.memset = zorvasmxl_sios_memset;
    t.strcpy = zorvasmxl_sios_strcpy;
    t.strcat = zorvasmxl_priv_strcat;
    t.strlen = zorvasmxl_sios_strlen;
    t.memzero = zorvasmxl_sios_memzero;
    t.ImlGetDate = zorvasmxl_sios_ImlGetDate;
    t.OutErr = zorvasmxl_sios_OutErr;
    t.Map32BitPhysicalAddress = zorvasmxl_priv_Map32BitPhysicalAddress;
    t.MapMca32BitPhysicalAddress = zorvasmxl_priv_Map32BitPhysicalAddress_mca;
    t.UnMap32BitPhysicalAddress = zorvasmxl_priv_UnMap32BitPhysicalAddress;
    t.malloc = zorvasmxl_priv_malloc;
    t.free = zorvasmxl_priv_free;
    t.PciFindDevice = zorvasmxl_priv_PciFindDevice;
    t.ReadPortByte = zorvasmxl_priv_ReadPortByte;
    t.ReadPortDword = zorvasmxl_priv_ReadPortDword;
    t.WritePortByte = zorvasmxl_priv_WritePortByte;
    t.Printf = zorvasmxl_priv_Printf;
    t.FindBaseAddr = zorvasmxl_priv_FindBaseAddr;
    t.BmcIntConnect = zorvasmxl_priv_BmcIntConnect;
    t.BmcIntDisConnect = zorvasmxl_priv_BmcIntDisConnect;
    t.LockRom = zorvasmxl_priv_LockRom;
    t.UnLockRom = zorvasmxl_priv_UnLockRom;
    t.WaitForCmdComplete = zorvasmxl_priv_WaitForCmdComplete;
    t.SignalCmdComplete = zorvasmxl_priv_SignalCmdComplete;
    t.WaitForAlert = zorvasmxl_priv_WaitForAlert;
    t.SignalAlert = zorvasmxl_priv_SignalAlert;
    t.WaitForReSync = zorvasmxl_priv_WaitForReSync;
    t.SignalReSync = zorvasmxl_priv_SignalReSync;
    t.Timeout = zorvasmxl_priv_Timeout;
    t.CancelTimeout = zorvasmxl_priv_CancelTimeout;
    t.Copyin = zorvasmxl_priv_Copyin;
    t.Copyout = zorvasmxl_priv_Copyout;
    t.GracefulShutdown = zorvasmxl_priv_GracefulShutdown;
}

// ---- common data ------------------------------------------------------------------------------------
ZORVASMXL_DATA *zorvasmxl_sios_AllocCommonData() {
    // Allocates the instance and its five parts, or nothing. The private block behind pOsData is
    // separate, and gpInstance is not set here.
    auto *inst = static_cast<ZORVASMXL_DATA *>(zorvasmxl_priv_malloc(sizeof(ZORVASMXL_DATA)));
    if (!inst) return nullptr;
    inst->pHlthData = static_cast<HEALTH_DATA *>(zorvasmxl_priv_malloc(sizeof(HEALTH_DATA)));
    inst->pShutDownInfo = static_cast<_ShutDownInfo *>(zorvasmxl_priv_malloc(sizeof(_ShutDownInfo)));
    inst->pMcaCntrl = static_cast<_MCAControl *>(zorvasmxl_priv_malloc(sizeof(_MCAControl)));
    inst->pRomCntrl = static_cast<ZORVASMXL_ROMCNTRL *>(zorvasmxl_priv_malloc(sizeof(ZORVASMXL_ROMCNTRL)));
    inst->pReqPkt = static_cast<_KCS_REQPKT *>(zorvasmxl_priv_malloc(sizeof(_KCS_REQPKT)));
    if (!inst->pHlthData || !inst->pShutDownInfo || !inst->pMcaCntrl || !inst->pRomCntrl || !inst->pReqPkt) {
        // The free routine also tests pSMBIOSTable, which nothing has set yet, so this path relies
        // on the new block being zeroed.
        zorvasmxl_sios_FreeCommonData(inst);
        return nullptr;
    }
    return inst;
}

void zorvasmxl_sios_FreeCommonData(ZORVASMXL_DATA *inst) {
    if (!inst) return;
    // Must come before pRomCntrl is freed, because the size of the table copy is stored there.
    if (inst->pSMBIOSTable && inst->pRomCntrl)
        zorvasmxl_priv_free(inst->pSMBIOSTable, inst->pRomCntrl->SMBIOSEntry.wSTLength);
    zorvasmxl_priv_free(inst->pRomCntrl, sizeof(ZORVASMXL_ROMCNTRL));
    zorvasmxl_priv_free(inst->pMcaCntrl, sizeof(_MCAControl));
    zorvasmxl_priv_free(inst->pShutDownInfo, sizeof(_ShutDownInfo));
    zorvasmxl_priv_free(inst->pHlthData, sizeof(HEALTH_DATA));
    zorvasmxl_priv_free(inst->pReqPkt, sizeof(_KCS_REQPKT));
    // The global pointer is dropped only if it names this instance, and before the memory goes, so
    // it is not left pointing at a freed block.
    if (gpInstance == inst) gpInstance = nullptr;
    zorvasmxl_priv_free(inst, sizeof(ZORVASMXL_DATA));
}

// Releases what the ROM interface holds: the CRU copy, the CRU mapping and the directory entry
// windows. The unmapping goes through gpInstance and its private block, so both must still exist.
void zorvasmxl_sios_DeleteInterfaces(ZORVASMXL_DATA *inst) {
    ZORVASMXL_ROMCNTRL *rom = inst ? inst->pRomCntrl : nullptr;
    if (!rom) return;
    if (rom->pRomCRUEntry) zorvasmxl_priv_free(rom->pRomCRUEntry, rom->ulCRULength);
    rom->pRomCRUEntry = nullptr;
    if (rom->pRomSlowCRUEntry) zorvasmxl_priv_UnMap32BitPhysicalAddress(rom->pRomSlowCRUEntry, rom->ulCRULength);
    rom->pRomSlowCRUEntry = nullptr;
    // Cleared after both releases, since the copy and the mapping are given back with this same
    // length.
    rom->ulCRULength = 0;
    rom->bCRUPresent = 0;
    // The count of found directories is left alone; lookups pass over these entries because their
    // entry pointers are now null.
    for (auto &d : rom->Bios32SDArray) {
        if (d.Address.pEntryPointMappedAddress)
            zorvasmxl_priv_UnMap32BitPhysicalAddress(d.Address.pEntryPointMappedAddress, d.Address.ulEntryPointLength);
        d.Address.pEntryPointMappedAddress = nullptr;
        d.Address.pEntryPoint = nullptr;
    }
}

// The controller is released while its interrupt and the command timer
// still serve exchanges; then the timers and the interrupt go, and only
// after that the register window.
void zorvasmxl_sios_Cleanup(ZORVASMXL_DATA *inst) {
    if (!inst) return;
    // Set before the signals below. A waiter woken without this bit would consume the wake-up, and
    // its next wait would sleep again.
    zorvasmxl_set_state(inst, ZS_TERMINATING | ZS_REMOVING);
    zorvasmxl_priv_SignalAlert(inst);
    zorvasmxl_priv_SignalReSync(inst);
    zorvasmxl_later.ControllerRelease(inst);
    zorvasmxl_set_state(inst, ZS_RELEASED);
    // Releases a thread still sleeping for a command the controller will no longer complete.
    zorvasmxl_priv_SignalCmdComplete(inst);
    // Cancelling waits for a callback already running, so once these two calls return neither
    // timer routine can touch the controller.
    zorvasmxl_priv_CancelTimeout(ZT_COMMAND, inst);
    zorvasmxl_priv_CancelTimeout(ZT_RESYNC, inst);
    if (inst->bISRRegistered) {
        zorvasmxl_priv_BmcIntDisConnect(inst->ucIrq, inst);
        inst->bISRRegistered = 0;
    }
    zorvasmxl_later.ControllerShutdown(inst);
    zorvasmxl_sios_DeleteInterfaces(inst);
}

// ---- shutdown scheduling --------------------------------------------------------------------------------
// Reasons 1 and 2 are immediate like 3: the immediate stage runs at once.
void zorvasmxl_sios_ScheduleOSShutdown(void *request) {
    ZORVASMXL_DATA *inst = gpInstance;
    if (!inst || !inst->pShutDownInfo || !request) return;
    _ShutDownInfo *sd = inst->pShutDownInfo;
    const auto *req = static_cast<const ZORV_SHUTDOWN_REQUEST *>(request);
    const std::uint32_t reason = req->ulReason;
    // Read before the count is raised below, so it tells whether an earlier request is still
    // pending.
    const bool outstanding = sd->ulShutdownCnt != 0;
    bool first = false;
    switch (reason) {
    // These override whatever is pending: reason and delay are replaced and the stage runs even if
    // another shutdown was already scheduled.
    case 1:
    case 2:
    case 3:
        sd->ulDelay = 0;
        sd->ulReason = reason;
        first = true;
        break;
    case 133:
        // The delay is not written here, so the value already in ulDelay decides between a timer
        // and an immediate start.
        if (!outstanding) {
            sd->ulReason = reason;
            sd->bReboot = req->bReboot;
            first = true;
        }
        break;
    case 135:
        if (!outstanding) {
            sd->ulDelay = 0;
            sd->ulReason = reason;
            first = true;
        }
        break;
    default:
        // A first request with any other reason gets 60 seconds' grace, during which
        // zorvasmxl_sios_CancelOSShutdown can still withdraw it.
        if (!outstanding) {
            sd->ulDelay = 60;
            sd->ulReason = reason;
            first = true;
        }
        break;
    }
    // Every request is counted and announced, even one that starts nothing, because cancelling has
    // to balance them. Two requests with reason 134 arm one timer but leave the count at 2.
    ++sd->ulShutdownCnt;
    zorvasmxl_later.ShutdownMessage(reason, 0);
    if (!first) return;
    // The timer takes microseconds in 32 bits: 60 seconds become 60000000, and a delay above 4294
    // seconds would wrap.
    if (sd->ulDelay)
        zorvasmxl_priv_Timeout(run_immediate_stage, nullptr, sd->ulDelay * 1000000u, ZT_OS_SHUTDOWN, inst);
    else
        zorvasmxl_sios_ScheduleOSShutdownNow(request);
}

void zorvasmxl_sios_ScheduleOSShutdownNow(void *request) {
    ZORVASMXL_DATA *inst = gpInstance;
    if (!inst || !inst->pShutDownInfo) return;
    _ShutDownInfo *sd = inst->pShutDownInfo;
    // Called at once with a request of its own (no request filed before):
    // the stage runs for that request's reason.
    if (request && sd->ulReason == 0) {
        const auto *req = static_cast<const ZORV_SHUTDOWN_REQUEST *>(request);
        sd->ulReason = req->ulReason;
        sd->bReboot = req->bReboot;
    }
    // This stage counts as well, so an immediate request leaves the count at 2, one from
    // scheduling and one from here.
    ++sd->ulShutdownCnt;
    // The state bits have to be in place before the graceful shutdown, which chooses its path from
    // them.
    switch (sd->ulReason) {
    case 1:
    case 2:
    case 3:
        zorvasmxl_set_state(inst, ZS_TERMINATING);
        break;
    case 133:
        // Both values contain 0x04, the terminating bit that ends the waits; bReboot selects 0x14
        // instead of 0x0C.
        zorvasmxl_set_state(inst, sd->bReboot ? 0x14 : 0x0C);
        break;
    case 135:
        zorvasmxl_set_state(inst, 0x0C);
        break;
    case 134:
        // Includes the terminating bit too. The message at level 0x30 passes the filter below and
        // comes out as a warning.
        zorvasmxl_set_state(inst, 0x24);
        zorvasmxl_later.AsrAccelerate(inst->pHlthData, 120);
        zorvasmxl_sios_OutErr(0x30, "Attempting to shutdown due to ASR timer expiration!\n");
        break;
    // Also reached when a cancel has reset the reason to 0: a timer that fires late raises the
    // count but starts no shutdown.
    default:
        return;
    }
    zorvasmxl_priv_GracefulShutdown(inst);
}

// Takes back one request and returns 1 only when that was the last. With a count of 2 the first
// call returns 0 and leaves the timer running; the second cancels it.
int zorvasmxl_sios_CancelOSShutdown() {
    ZORVASMXL_DATA *inst = gpInstance;
    if (!inst || !inst->pShutDownInfo) return 0;
    _ShutDownInfo *sd = inst->pShutDownInfo;
    if (sd->ulShutdownCnt == 0) return 0;
    if (--sd->ulShutdownCnt != 0) return 0;
    // Reset before the timer is cancelled, so a callback that starts in between finds no reason
    // and does nothing.
    sd->ulReason = 0;
    zorvasmxl_priv_CancelTimeout(ZT_OS_SHUTDOWN, inst);
    zorvasmxl_later.ShutdownMessage(0x81, 1);
    return 1;
}

// ---- CRU and IML -------------------------------------------------------------------------------------------
int zorvasmxl_sios_CRURequest(CMN_REGISTERS *regs) {
    ZORVASMXL_DATA *inst = gpInstance;
    if (!regs) return 0;
    ZORVASMXL_ROMCNTRL *rom = inst ? inst->pRomCntrl : nullptr;
    std::uint8_t *entry = nullptr;
    // Uses the copy in memory unless bUseSlowCRU asks for the mapped ROM. Both pointers are null
    // when no CRU service was found or after zorvasmxl_sios_DeleteInterfaces.
    if (rom) entry = rom->bUseSlowCRU ? rom->pRomSlowCRUEntry : rom->pRomCRUEntry;
    if (!entry) {
        // Bit 0 of the flags is the carry flag, set here so that a caller checking registers as
        // after a real ROM call also sees the failure.
        regs->reflags |= 1;
        return 0;
    }
    return zorvasmxl_sios_MakeRomCall(regs, entry, ZORV_ROMCALL_32, inst);
}

// Without an instance the health pointer goes down as null; the result is that of LogIMLEvent,
// unchanged.
std::int32_t zorvasmxl_sios_ImlLog(void *record, std::uint32_t match) {
    ZORVASMXL_DATA *inst = gpInstance;
    return zorvasmxl_later.LogIMLEvent(inst ? inst->pHlthData : nullptr, record, match);
}

// Returns the event number found in the record after the change, or -1 when there is no record or
// the change was refused. The record must begin with an EVT_HEADER.
std::int32_t zorvasmxl_sios_ImlModify(void *record) {
    ZORVASMXL_DATA *inst = gpInstance;
    if (!record) return -1;
    if (!zorvasmxl_later.ModifyIMLEvent(inst ? inst->pHlthData : nullptr, record)) return -1;
    return static_cast<std::int32_t>(static_cast<EVT_HEADER *>(record)->dwEvtNumber);
}

int zorvasmxl_sios_ImlGetDate(EVT_TIME_STAMP *stamp) {
    ZORVASMXL_DATA *inst = gpInstance;
    // The stamp is computed from the kernel's clock in seconds, shifted by the instance's time
    // zone offset, or by 0 when there is no instance.
    OSC_calculate_date_time_offset(stamp, zorvasmxl_priv_GetSecondsSinceJan11970(), inst ? inst->iTZOffset : 0);
    return 1;
}

// ---- the error-level filter --------------------------------------------------------------------------------
void zorvasmxl_sios_VOutErr(std::uint32_t level, const char *format, va_list args) {
    const std::uint32_t l = level & 0xFF;
    const std::uint32_t low = l & 0x0F, high = l >> 4;
    if (l == 0 || low == 2 || low == 3 || low > 5) return;
    int printf_level;
    switch (high) {
    case 2:
        printf_level = 1;
        break;
    case 3:
        printf_level = 2;
        break;
    case 4:
        printf_level = 3;
        break;
    default:
        return;
    }
    zorvasmxl_priv_VPrintf(printf_level, format, args);
}

// Only packages the arguments; filtering happens in zorvasmxl_sios_VOutErr, so a dropped message
// is never formatted.
void zorvasmxl_sios_OutErr(std::uint32_t level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    zorvasmxl_sios_VOutErr(level, format, ap);
    va_end(ap);
}

int zorvasmxl_sios_OsDisplay(HEALTH_DATA *hd, void *alert) { return zorvasmxl_later.OsDisplay(hd, alert); }

// ---- helpers -----------------------------------------------------------------------------------------------
void *zorvasmxl_sios_memcpy(void *dst, const void *src, std::uint32_t count) { return vnlf_memcpy(dst, src, count); }
// Compares as unsigned bytes and returns the first difference, so 0x80 against 0x7F gives 1 and
// not a negative number. A count of 0 gives 0.
int zorvasmxl_sios_memcmp(const void *a, const void *b, std::uint32_t count) {
    auto *x = static_cast<const std::uint8_t *>(a);
    auto *y = static_cast<const std::uint8_t *>(b);
    for (std::uint32_t i = 0; i < count; ++i)
        if (x[i] != y[i]) return x[i] - y[i];
    return 0;
}
void *zorvasmxl_sios_memset(void *dst, int value, std::uint32_t count) { return std::memset(dst, value, count); }
// No length is checked here or in the strcat entry, so the caller must provide a destination large
// enough for the text and its terminator.
char *zorvasmxl_sios_strcpy(char *dst, const char *src) { return std::strcpy(dst, src); }
std::uint32_t zorvasmxl_sios_strlen(const char *text) { return static_cast<std::uint32_t>(std::strlen(text)); }
void *zorvasmxl_sios_memzero(void *dst, std::uint32_t count) { return vnlf_memzero(dst, count); }
ulong_t zorvasmxl_hextol(const char *text) { return vnlf_hextol(text); }

}  // namespace zorvasmxl
