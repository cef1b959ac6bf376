// zorvasmxl's module and device entries, its bring-up and removal, and the
// ioctl dispatcher: a command is chosen by its number alone, on any channel.
#include <cerrno>
#include <cstring>

#include "driver/frame/drv_frame.h"
#include "mpdriver/zorvasmxl/zorvasmxl.h"
#include "mpdriver/zorvasmxl/zorvasmxl_health.h"
#include "mpdriver/zorvasmxl/zorvasmxl_iml.h"

namespace zorvasmxl {

ZORVASMXL_DATA *gpInstance = nullptr;
// Filled by vnlf_load, read by zorvasmxl_devinfo and released in _unload.
bcb_t *zorvasmxl_bcb = nullptr;

static drvops_t zorvasmxl_ops = {
    zorvasmxl_config, zorvasmxl_open, zorvasmxl_close, zorvasmxl_devinfo, nullptr, zorvasmxl_ioctl, nullptr, nullptr,
};
drvinfo_t zorvasmxl_drvinfo = {&zorvasmxl_ops, "zorvasmxl", 0x100, 16};

// ---- module ----------------------------------------------------------------------------------
static int _load() {
    const int r = vnlf_load(&zorvasmxl_drvinfo, &zorvasmxl_bcb);
    // The event-log entry points are exported once the load has succeeded, so a failed load leaves
    // nothing to withdraw.
    if (r == 0) zorvasmxl_iml_export();
    return r;
}

static int _unload() {
    // Runs in the reverse order of _load: the exports go first, while the driver behind them is
    // still loaded.
    zorvasmxl_iml_withdraw();
    vnlf_unload(&zorvasmxl_drvinfo);
    vnlf_free_bcb(&zorvasmxl_bcb);
    return 0;
}

DDI_MODULE(zorvasmxl, _load, _unload);

// ---- entries -----------------------------------------------------------------------------------
int zorvasmxl_config(int func, void *idata, rm_key_t key) {
    // The meaning of idata depends on the function: for CFG_ADD it is the place to store the new
    // instance pointer, for CFG_REMOVE it is the instance itself.
    switch (func) {
    case CFG_ADD:
        return zorvasmxl_add(static_cast<void **>(idata), key);
    case CFG_REMOVE:
        return zorvasmxl_remove(static_cast<ZORVASMXL_DATA *>(idata));
    case CFG_VERIFY:
        return zorvasmxl_priv_VerifyDevice(key) == 0 ? 0 : 19;
    default:
        return 122;
    }
}

// vnlf_open and vnlf_close take a driver-specific step as a callback. This driver has nothing to
// do there, so both answer success.
int zorvasmxl_sios_CommonOpen(void *) { return 0; }
int zorvasmxl_sios_CommonClose(void *) { return 0; }

int zorvasmxl_open(void *idata, channel_t *, int oflags, cred_t *crp, void *) {
    return vnlf_open(idata, oflags, crp, zorvasmxl_sios_CommonOpen);
}

int zorvasmxl_close(void *idata, channel_t, int, cred_t *, void *) {
    return vnlf_close(idata, zorvasmxl_sios_CommonClose);
}

int zorvasmxl_devinfo(void *, channel_t, int parm, void *valp) { return vnlf_devinfo(zorvasmxl_bcb, parm, valp); }

namespace {

// Callers inside an entry point are counted; removal waits for them.
struct Caller {
    ZORVASMXL_DATA *inst;
    // A null instance is accepted and simply not counted, so the ioctl entry can build the object
    // before it has tested the pointer.
    explicit Caller(ZORVASMXL_DATA *i) : inst(i) {
        if (inst) __atomic_fetch_add(&inst->ulCallers, 1, __ATOMIC_SEQ_CST);
    }
    // Being a destructor, this gives the count back on each return path of the ioctl. A count left
    // behind would keep zorvasmxl_remove waiting forever.
    ~Caller() {
        if (inst) __atomic_fetch_sub(&inst->ulCallers, 1, __ATOMIC_SEQ_CST);
    }
};

// The daemon's loops and their stops, and commands that change state outright.
bool privileged_command(int cmd) {
    // A command not listed here gets no check at the entry. The data-table, event-log and
    // firmware-variable commands make their own check later, once the request has been copied in
    // and shows whether it changes anything. A new command that changes state outright belongs in
    // this list.
    switch (cmd) {
    case ZC_ASR_ACCELERATE:
    case ZC_ASR_DISABLE:
    case ZC_ASR_ENABLE:
    case ZC_REINIT_LOOP:
    case ZC_ALERT_STOP:
    case ZC_POLL_PASS:
    case ZC_ALERT_PASS:
    case ZC_MCA_POLL:
    case ZC_REINIT_STOP:
    case ZC_TIME_ADJUST:
    case ZC_POLL_STOP:
    case ZC_MCA_POLL_STOP:
    case ZC_MCA_SETUP:
        return true;
    default:
        return false;
    }
}

// Driver privilege of the calling process: 0 or its error.
int caller_privilege() {
    cred_t *cr = nullptr;
    // Failing to obtain the credentials counts as having no privilege.
    if (drv_getparm(UCRED, &cr) != 0 || !cr) return EPERM;
    return drv_priv(cr);
}

}  // namespace

int zorvasmxl_ioctl(void *idata, channel_t, int cmd, void *arg, int, cred_t *crp, int *) {
    auto *inst = static_cast<ZORVASMXL_DATA *>(idata);
    if (privileged_command(cmd)) {
        int r = drv_priv(crp);
        if (r != 0) return r;
    }
    // The caller is counted before the removing bit is tested, and removal sets the bit before it
    // reads the count. In that order a caller either sees the bit and leaves, or is seen in the
    // count and waited for; testing first would leave a gap between the two.
    Caller in(inst);
    // Only removal keeps callers out: through a shutdown's immediate stage
    // (bit 0x04) the commands still answer.
    if (inst && (zorvasmxl_state(inst) & ZS_REMOVING)) return 1;
    return zorvasmxl_sios_CommonIoctl(cmd, arg, inst);
}

int zorvasmxlintr(void *idata) {
    auto *inst = static_cast<ZORVASMXL_DATA *>(idata);
    // With no instance there is no controller to ask, so the handler is not called.
    if (!inst) return 2;
    return zorvasmxl_later.BmcIsr(inst);
}

// ---- bring-up and removal ---------------------------------------------------------------------------
int zorvasmxl_add(void **idatap, rm_key_t key) {
    zorvasmxl_sios_InitOsUtlPointers();
    zorvasmxl_sios_InitSIOSUtlPointers();
    ZORVASMXL_DATA *inst = zorvasmxl_sios_AllocCommonData();
    if (!inst) return 11;
    gpInstance = inst;
    inst->pOsData = zorvasmxl_priv_AllocPrivateData();
    if (!inst->pOsData) {
        zorvasmxl_sios_FreeCommonData(inst);
        return 11;
    }
    inst->pOsData->RmKey = key;
    inst->ulNumOfCPUs = static_cast<std::uint32_t>(ddi_cpu_count());
    // Undoes a partial bring-up. The clean-up is skipped when identification itself failed and is
    // run for each later failure. Private data is freed before the common data, because the
    // pointer to it lives in the common data.
    auto fail = [&](bool cleanup) {
        if (cleanup) zorvasmxl_sios_Cleanup(inst);
        zorvasmxl_priv_FreePrivateData(inst->pOsData);
        inst->pOsData = nullptr;
        zorvasmxl_sios_FreeCommonData(inst);
        return 19;
    };
    if (!zorvasmxl_sios_Identify(inst)) return fail(false);
    if (!zorvasmxl_sios_InitRomInterface(inst)) return fail(true);
    // Not fatal: without MCA support the driver logs a note and carries on.
    if (!zorvasmxl_later.McaInit(inst)) cmn_err(CE_NOTE, "zorvasmxl : MCA feature will not be supported\n");
    // The interrupt path: the memory window from the first base address
    // register, the controller's defaults and pre-initialisation, the attach.
    std::uint32_t bar0 = 0;
    if (!zorvasmxl_priv_FindBaseAddr(0x10, &bar0, sizeof bar0, inst)) return fail(true);
    // The low four bits of a PCI memory base register are flags, not address. A register value of
    // 0xF7DF0008 gives the window address 0xF7DF0000.
    inst->ulMemAddr = bar0 & ~0xFu;
    if (!zorvasmxl_later.RegisterInterruptPath(inst)) return fail(true);
    // Connected after the window and the controller's defaults are in place, since an interrupt
    // may arrive as soon as the handler is attached.
    if (!zorvasmxl_priv_BmcIntConnect(&inst->ucIrq, inst)) return fail(true);
    inst->bISRRegistered = 1;
    zorvasmxl_later.MemoryInit(inst);
    zorvasmxl_later.StartCommandTimer(inst);
    // Both callbacks are registered after the last step that can fail, so the failure path has no
    // callback to detach.
    drv_callback(DRV_CB_POWEROFF, zorvasmxl_later.PoweroffHandler, inst);
    drv_callback(DRV_CB_NMI, zorvasmxl_priv_NmiHandler, inst);
    *idatap = inst;
    zorvasmxl_set_state(inst, ZS_CONFIGURED);
    cmn_err(CE_NOTE, "zorvasmxl:   zorv MerVanta ASM XL Driver (rev %s)\n", ZORVASMXL_REVISION);
    return 0;
}

int zorvasmxl_remove(ZORVASMXL_DATA *inst) {
    if (!inst) return 0;
    // Set before anything is taken down. ZS_REMOVING turns new ioctl callers away, and
    // ZS_TERMINATING makes the readiness wait give up and the poll and alert passes refuse.
    zorvasmxl_set_state(inst, ZS_TERMINATING | ZS_REMOVING);
    // Detached with the same handler and instance they were registered with, before the clean-up,
    // so that neither event is delivered to an instance being dismantled.
    drv_callback(DRV_CB_POWEROFF_DETACH, zorvasmxl_later.PoweroffHandler, inst);
    drv_callback(DRV_CB_NMI_DETACH, zorvasmxl_priv_NmiHandler, inst);
    zorvasmxl_sios_Cleanup(inst);
    zorvasmxl_sios_FreeImlQueue(inst);
    // Callers still inside a command leave before the instance goes: every
    // wait and loop ends on the terminating bit (a readiness wait within
    // 500 ms), so this wait is short.
    for (int looks = 0; __atomic_load_n(&inst->ulCallers, __ATOMIC_SEQ_CST) != 0; ++looks) {
        // True on the first look as well, so the signals go out at once and are then repeated
        // every tenth look, with a delay of one tick between looks.
        if (looks % 10 == 0) {   // wake whoever went to sleep after the clean-up's wake-ups
            zorvasmxl_priv_SignalAlert(inst);
            zorvasmxl_priv_SignalReSync(inst);
            zorvasmxl_priv_SignalCmdComplete(inst);
        }
        delay(1);
    }
    zorvasmxl_clear_state(inst, ZS_CONFIGURED);
    // The count has reached zero by now, so no ioctl caller still holds the instance.
    zorvasmxl_priv_FreePrivateData(inst->pOsData);
    inst->pOsData = nullptr;
    zorvasmxl_sios_FreeCommonData(inst);
    return 0;
}

// ---- the dispatcher -------------------------------------------------------------------------------------
namespace {

// Kept apart from 1, the usual refusal, so that a bad user address can be told from a rejected
// request.
constexpr int COPY_FAULT = 255;

int copy_out(const void *kernel, void *user, std::uint32_t len) {
    return zorvasmxl_priv_Copyout(kernel, user, len) == 0 ? 0 : COPY_FAULT;
}

// The value is a parameter, so its local copy supplies the kernel address to copy from, and four
// bytes are written to the caller.
int put_word(void *arg, std::uint32_t v) { return copy_out(&v, arg, sizeof v); }

// May be null. The dispatcher tests for that before it forms a pointer to the public data.
HEALTH_DATA *health(ZORVASMXL_DATA *inst) { return inst->pHlthData; }

// Data-table types whose requests change the machine (1503's action is index byte 3).
bool dt_changes_state(std::uint16_t type, std::uint8_t action) {
    // Action 4 of type 1503 reads the light, so it needs no privilege. Type 1504 counts as a
    // change whatever its function, because its bytes go to the CRU call as register values.
    return (type == 1503 && action >= 1 && action <= 3) || type == 1504;
}

// Translates the caller's header into the table code's input block and has the answer built in a
// kernel buffer. The data is then copied to the user's pData without the leading length word.
int dt_get(void *arg, ZORVASMXL_DATA *inst) {
    DT_IOCTL req{};
    if (zorvasmxl_priv_Copyin(arg, &req, sizeof req) != 0) return COPY_FAULT;
    const std::uint32_t size = req.DtHdr.size;
    if (size > ZORV_DT_MAX_ANSWER) return 1;   // before anything is allocated
    if (dt_changes_state(req.DtHdr.DT_Type, req.DtHdr.CRUSubfunction)) {
        int r = caller_privilege();
        if (r != 0) return r;
    }
    auto *in = static_cast<MGMTINFO_INPUT *>(zorvasmxl_priv_malloc(sizeof(MGMTINFO_INPUT)));
    // Two bytes are for the length word, and the table code is told of size + 2, one less than is
    // allocated. Each free has to pass the same size + 3.
    auto *answer = static_cast<std::uint8_t *>(zorvasmxl_priv_malloc(size + 3));
    if (!in || !answer) {
        zorvasmxl_priv_free(in, sizeof(MGMTINFO_INPUT));
        zorvasmxl_priv_free(answer, size + 3);
        return 1;
    }
    in->usTypeofData = req.DtHdr.DT_Type;
    in->usSizeofDataAppWants = static_cast<std::uint16_t>(size);
    in->ulReserved = 0;
    // The request counts from zero and the table code from one, so Index 0 becomes 1. An Index of
    // 255 wraps to 0, which the lookup takes as the first position unless some record has ucId 0.
    in->ucIndex[0] = static_cast<std::uint8_t>(req.DtHdr.Index + 1);
    in->ucIndex[1] = static_cast<std::uint8_t>(req.DtHdr.Index2 + 1);
    if (req.DtHdr.DT_Type == 1503 || req.DtHdr.DT_Type == 1504) {
        in->ucIndex[2] = req.DtHdr.CRUFunction;
        in->ucIndex[3] = req.DtHdr.CRUSubfunction;
    }
    const std::uint16_t preset = static_cast<std::uint16_t>(size);
    std::memcpy(answer, &preset, 2);
    // With size 7 and type 254 the table code gets room for 9 bytes: the length word and the seven
    // bytes from the current temperature on.
    int r = zorvasmxl_later.DtAcquireBuffer(health(inst), in, 16, answer, size + 2);
    // The fix-ups edit the answer in place, so they must come after the table code has filled it
    // and before it is copied out. A refusal here also keeps the answer from the caller.
    if (r == 0) r = zorvasmxl_sios_QlmFixup(health(inst), in, 16, answer, size + 2);
    if (r == 0)
        r = copy_out(answer + 2, reinterpret_cast<void *>(static_cast<std::uintptr_t>(req.pData)), size);
    zorvasmxl_priv_free(in, sizeof(MGMTINFO_INPUT));
    zorvasmxl_priv_free(answer, size + 3);
    return r;
}

// Unlike dt_get, the caller supplies the table code's own input block. Its index bytes are used as
// given, with no 1 added, the length word stays in the answer, and the fix-ups are not applied.
int dt_get_inputoutput(void *arg, ZORVASMXL_DATA *inst) {
    constexpr std::uint32_t kLen = sizeof(MGMTINFO_INPUTOUTPUT);
    auto *block = static_cast<MGMTINFO_INPUTOUTPUT *>(zorvasmxl_priv_malloc(kLen));
    if (!block) return 1;
    int r = 0;
    // The first test that fails sets r and the rest are skipped, so each outcome reaches the
    // single free below. The empty branch is the privilege refusal, whose error was stored in r by
    // the condition itself.
    if (zorvasmxl_priv_Copyin(arg, block, kLen) != 0) {
        r = COPY_FAULT;
    } else if (dt_changes_state(block->MgmtInput.usTypeofData, block->MgmtInput.ucIndex[3]) &&
               (r = caller_privilege()) != 0) {
    } else if (block->MgmtInput.usTypeofData == 1503 && !zorvasmxl_sios_BmcCheckInitComplete(inst)) {
        r = 1;
    } else {
        // The room of 1027 bytes is the two-byte length word and up to 1025 bytes of data.
        r = zorvasmxl_later.DtAcquireBuffer(health(inst), &block->MgmtInput, 16, &block->MgmtOutput, 1027);
        if (r == 0) r = copy_out(block, arg, kLen);
    }
    zorvasmxl_priv_free(block, kLen);
    return r;
}

// Choices of an event-log request that change the log.
bool evt_changes_state(std::uint32_t choice) {
    // Choices not named here are treated as reads and go ahead without a privilege check, so a new
    // choice that alters the log has to be added.
    return choice == EVT_CHOICE_APPEND || choice == EVT_CHOICE_MODIFY || choice == EVT_CHOICE_CLEAR ||
           choice == EVT_CHOICE_REMARK;
}

// The request's length is bounded and re-checked as on tovek's event-log
// channel: at least the head, at most the head and a 16-bit entry; a short
// request is zero-padded to a whole entry header, and the head acted on is
// the one checked.
int evt_passthrough(void *arg, ZORVASMXL_DATA *inst) {
    if (!zorvasmxl_sios_BmcCheckInitComplete(inst)) return 1;
    LOG_INFO head{};
    // The head is read alone first, because the length it holds decides how much to allocate and
    // copy.
    if (zorvasmxl_priv_Copyin(arg, &head, sizeof head) != 0) return COPY_FAULT;
    const std::uint32_t length = head.length;
    if (length < sizeof(LOG_INFO) || length > ZORV_EVT_IOCTL_MAX) return 1;
    if (evt_changes_state(head.choice)) {
        if (int r = caller_privilege()) return r;
    }
    // Rounded up so that the entry header can be read from the copy even when the caller sent
    // less. The copies from and to the user still use the caller's own length.
    const std::uint32_t size = length < ZORV_EVT_IOCTL_MIN ? ZORV_EVT_IOCTL_MIN : length;
    auto *copy = static_cast<std::uint8_t *>(zorvasmxl_priv_malloc(size));
    if (!copy) return 1;
    int r = 0;
    if (zorvasmxl_priv_Copyin(arg, copy, length) != 0) {
        r = COPY_FAULT;
    } else {
        LOG_INFO again{};
        EVT_HEADER entry{};
        std::memcpy(&again, copy, sizeof again);
        std::memcpy(&entry, copy + sizeof(LOG_INFO), sizeof entry);
        // The user's memory can change between the two copies. A different length would no longer
        // match the allocation, and a different choice could be one the privilege check was not
        // made for. The entry's own length must also fit in what follows the head.
        if (again.length != length || again.choice != head.choice || entry.wEvtLength > size - sizeof(LOG_INFO)) {
            r = 1;
        } else {
            r = zorvasmxl_later.LogImlEvent(again.choice, again.match_code, again.EvtNumber,
                                            reinterpret_cast<EVT_LOG_ENTRY *>(copy + sizeof(LOG_INFO)),
                                            size - sizeof(LOG_INFO));
            // Done even when the log call answered an error, whose code is kept unless this copy
            // faults too.
            if (zorvasmxl_priv_Copyout(copy, arg, length) != 0) r = COPY_FAULT;
        }
    }
    zorvasmxl_priv_free(copy, size);
    return r;
}

// The firmware variable request: name at most 21 bytes with its zero, value
// at most 512 bytes; a longer one answers 1 and nothing is done.
int firmware_variable(void *arg, ZORVASMXL_DATA *inst) {
    if (!zorvasmxl_sios_BmcCheckInitComplete(inst)) return 1;
    all_reg_t regs{};
    if (zorvasmxl_priv_Copyin(arg, &regs, sizeof regs) != 0) return COPY_FAULT;
    const std::uint16_t selector = regs.eax_reg.data16;
    // Other selectors answer 0 with the caller's registers left as they were.
    if (selector != NVFW_READ_VARIABLE && selector != NVFW_WRITE_VARIABLE) return 0;
    const std::uint32_t name_len = regs.esi_reg.length;
    const std::uint32_t value_len = regs.ecx_reg.data;
    // An empty name is refused, but a value length of 0 is allowed; a read then returns the
    // variable's length without any data.
    if (name_len == 0 || name_len > ZORV_EV_NAME_MAX || value_len > ZORV_EV_VALUE_MAX) return 1;
    if (selector == NVFW_WRITE_VARIABLE) {
        int r = caller_privilege();
        if (r != 0) return r;
    }
    // One byte longer than the largest accepted name, so a name that fills the limit without a
    // zero of its own is still terminated.
    char name[ZORV_EV_NAME_MAX + 1] = {};
    std::uint8_t value[ZORV_EV_VALUE_MAX] = {};
    void *uname = reinterpret_cast<void *>(static_cast<std::uintptr_t>(regs.esi_reg.data));
    void *uvalue = reinterpret_cast<void *>(static_cast<std::uintptr_t>(regs.edi_reg.data));
    if (zorvasmxl_priv_Copyin(uname, name, name_len) != 0) return COPY_FAULT;
    // Copied in for a read as well. If the read fails, ecx still holds the caller's length and
    // that many bytes go back, so the buffer has to start with the caller's own contents.
    if (value_len && zorvasmxl_priv_Copyin(uvalue, value, value_len) != 0) return COPY_FAULT;
    name[ZORV_EV_NAME_MAX] = '\0';
    std::uint32_t status = 0, length = 0;
    if (selector == NVFW_READ_VARIABLE) {
        if (zorvasmxl_later.GetEV(health(inst), name, value, value_len, &status, &length)) {
            // The outcome is reported as in a BIOS call: bit 0 of eflags, the x86 carry flag, is
            // set on failure, and the whole register is cleared on success.
            regs.eflags_reg.data = 0;
            regs.ecx_reg.data = length;
        } else {
            regs.eflags_reg.data |= 1;
        }
    } else {
        if (zorvasmxl_later.SetEV(health(inst), name, value, value_len, &status, &length)) regs.eflags_reg.data = 0;
        else regs.eflags_reg.data |= 1;
    }
    // Back: the value (no more than the caller's buffer), the name, the registers.
    const std::uint32_t back = regs.ecx_reg.data < value_len ? regs.ecx_reg.data : value_len;
    if (back && zorvasmxl_priv_Copyout(value, uvalue, back) != 0) return COPY_FAULT;
    if (zorvasmxl_priv_Copyout(name, uname, name_len) != 0) return COPY_FAULT;
    // Answers 0 even when the variable call failed, so the caller has to look at eflags.
    return copy_out(&regs, arg, sizeof regs);
}

int processor_command(int cmd, void *arg, ZORVASMXL_DATA *inst) {
    std::uint32_t cpu = 0;
    // The argument begins with the processor number. A copy fault is answered as 1 for ZC_MCA_POLL
    // and as COPY_FAULT for ZC_MCA_SETUP.
    if (zorvasmxl_priv_Copyin(arg, &cpu, sizeof cpu) != 0) return cmd == ZC_MCA_POLL ? 1 : COPY_FAULT;
    if (cpu >= ZORV_MAX_CPUS) return 1;
    return zorvasmxl_later.McaCommand(cmd, arg, inst);
}

}  // namespace

int zorvasmxl_sios_BmcCheckInitComplete(ZORVASMXL_DATA *inst) {
    // Looks three times with a 250 ms wait between looks, so it gives up after about half a
    // second. Readiness is tested before the terminating bit, so a ready controller is reported as
    // ready even during a shutdown.
    for (int look = 0;; ++look) {
        if (zorvasmxl_later.BmcIsReady(inst)) return 1;
        if (look == 2 || (zorvasmxl_state(inst) & ZS_TERMINATING)) return 0;
        zorvasmxl_priv_Timeout(nullptr, nullptr, 250000, 0, inst);
    }
}

int zorvasmxl_sios_CommonIoctl(int cmd, void *arg, ZORVASMXL_DATA *inst) {
    if (!inst) return 1;
    HEALTH_DATA *hd = health(inst);
    // Null when there is no health data. The cases that read it answer zeros or a refusal instead.
    PUBLIC_HEALTH_DATA *pub = hd ? &hd->Public : nullptr;
    switch (cmd) {
    case ZC_ASR_ACCELERATE:
    case ZC_ASR_DISABLE:
    case ZC_ASR_ENABLE:
    case ZC_ASR_INFO:
    case ZC_ASR_STATE:
        if (!zorvasmxl_sios_BmcCheckInitComplete(inst)) return 1;
        return zorvasmxl_later.AsrCommand(cmd, arg, inst);
    case ZC_ECC_SUPPORTED:
        return put_word(arg, pub ? pub->ResMemData[0].ResMemBasic.ucDataAvailable : 0);
    case ZC_DRIVER_PRESENT:
        // Answers the raw state bits, not a plain yes or no.
        return put_word(arg, zorvasmxl_state(inst));
    case ZC_DT_GET:
        return dt_get(arg, inst);
    case ZC_DT_GET_INPUTOUTPUT:
        return dt_get_inputoutput(arg, inst);
    case ZC_EVT_PRESENT: {
        const std::uint16_t state = pub ? pub->EventLogData.State : 0;
        // Bit 0 must be set for there to be an answer at all, and bit 2 is then the answer. State
        // 5 writes 1, state 1 writes 0, and state 4 returns 1 with nothing written.
        if (!(state & 0x1)) return 1;
        return put_word(arg, (state >> 2) & 1);
    }
    case ZC_EVT_PASSTHROUGH:
        return evt_passthrough(arg, inst);
    case ZC_EVT_JALOG: {
        if (!zorvasmxl_sios_BmcCheckInitComplete(inst)) return 1;
        EVENTLOGJADATA d{};
        if (pub) std::memcpy(&d, &pub->EventLogData, sizeof d);
        return copy_out(&d, arg, sizeof d);
    }
    case ZC_REINIT_LOOP:
        // Runs on the calling thread, which stays counted as a caller until the loop ends. That is
        // why removal sends wake-ups while it waits.
        zorvasmxl_later.ReInitLoop(inst);
        return 1;
    case ZC_ALERT_STOP:
        // Despite its name, the flag is set by the stop command. It is set before the signal so
        // that a woken sleeper already finds it.
        inst->bAlertThrdStarted = 1;
        zorvasmxl_priv_SignalAlert(inst);
        return 0;
    case ZC_POLL_PASS:
        // No new pass begins once a shutdown has started, even though other commands still answer
        // at that stage.
        if (zorvasmxl_state(inst) & ZS_TERMINATING) return 1;
        return zorvasmxl_later.PollPass(inst);
    case ZC_ALERT_PASS:
        if (zorvasmxl_state(inst) & ZS_TERMINATING) return 1;
        return zorvasmxl_later.AlertPass(inst);
    case ZC_MCA_THRESHOLD:
    case ZC_MCA_POLL_STOP:
        return zorvasmxl_later.McaCommand(cmd, arg, inst);
    case ZC_MCA_POLL:
    case ZC_MCA_SETUP:
        return processor_command(cmd, arg, inst);
    case ZC_REINIT_STOP:
        inst->bReSyncStopped = 1;
        zorvasmxl_priv_SignalReSync(inst);
        return 0;
    case ZC_TIME_ADJUST: {
        std::int32_t offset = 0;
        // A copy fault is reported, not answered as success.
        if (zorvasmxl_priv_Copyin(arg, &offset, sizeof offset) != 0) return COPY_FAULT;
        // The first non-zero offset stays. After -300 has been stored, a later 60 is answered with
        // 0 and ignored.
        if (inst->iTZOffset == 0) inst->iTZOffset = offset;
        return 0;
    }
    case ZC_CPU_COUNT:
        return put_word(arg, inst->ulNumOfCPUs);
    case ZC_POLL_STOP:
        // The flag is set and ASR disabled before the signal, so whoever wakes finds both already
        // done.
        inst->bPollThrdStarted = 1;
        zorvasmxl_later.DisableAsr(hd);
        zorvasmxl_priv_SignalCmdComplete(inst);
        return 0;
    case ZC_FIRMWARE_VARIABLE:
        return firmware_variable(arg, inst);
    default:
        // An unknown command number is answered as success and its argument is not touched.
        return 0;
    }
}

// ---- data-table fix-ups --------------------------------------------------------------------------------
namespace {

// An index byte among the ucId values of `count` public records of `size`
// bytes: the matching record's position, else n - 1 (0 for 0).
std::uint32_t position(const std::uint8_t *records, std::uint32_t size, std::uint32_t count, std::uint8_t n) {
    // Has to follow the same rule as resolve in the data-table code. Otherwise a fix-up would take
    // its state from a different record than the one the answer was copied from.
    for (std::uint32_t i = 0; i < count; ++i) {
        COMMONFEATUREINFO c;
        std::memcpy(&c, records + i * size, sizeof c);
        if (c.ucId == n) return i;
    }
    return n ? n - 1u : 0u;
}

std::uint16_t device_state(const std::uint8_t *record) {
    COMMONFEATUREINFO c;
    std::memcpy(&c, record, sizeof c);
    return c.DeviceState;
}

}  // namespace

// A position must name an existing record: position 8 of the 8 power
// supplies (and 32 and 16 of the sensors and fans) is refused, not read
// past the array.
int zorvasmxl_sios_QlmFixup(HEALTH_DATA *hd, MGMTINFO_INPUT *in, std::uint32_t in_len, std::uint8_t *answer,
                            std::uint32_t answer_len) {
    // With nothing to mend or no place to mend it, the answer is left as it is and reported as
    // good.
    if (answer_len == 0 || in_len < 2 || !hd || !in || !answer) return 0;
    PUBLIC_HEALTH_DATA &pub = hd->Public;
    const std::uint8_t n = in->ucIndex[0];
    std::uint8_t *data = answer + 2;   // behind the answer's size word
    // Measures the room in the buffer, not the length word in front of the answer, so the tests
    // below guard against writing past the buffer.
    const std::uint32_t data_len = answer_len > 2 ? answer_len - 2 : 0;
    switch (in->usTypeofData) {
    case 156:
    case 158: {
        const std::uint32_t pos = position(&pub.PowerData[0][0], sizeof pub.PowerData[0], 8, n);
        if (pos >= 8) {
            zorvasmxl_sios_OutErr(0x30, in->usTypeofData == 156 ? "(DT_POWERSUPPLYPOWERDATA) ucIndex > MGMT_MAX_POWER_SUPPLIES"
                                                                : "(DT_POWERSUPPLYNUMBER) ucIndex > MGMT_MAX_POWER_SUPPLIES");
            return 1;
        }
        // Bit 0 of DeviceState forces the first byte to 1. When the bit is clear, the byte keeps
        // what the table code answered.
        if (data_len >= 1 && (device_state(pub.PowerData[pos]) & 1)) data[0] = 1;
        return 0;
    }
    case 252:
    case 254: {
        // 252's overheat record is the data-table code's to mend.
        const std::uint32_t pos = position(&pub.TempData[0][0], sizeof pub.TempData[0], 32, n);
        if (pos >= 32) {
            zorvasmxl_sios_OutErr(0x30, in->usTypeofData == 252 ? "(DT_TEMPERATURELM75DATA) ucIndex > MGMT_MAX_TERMAL_SENSORS"
                                                                : "(DT_TEMPERATURENUMBERS) ucIndex > MGMT_MAX_THERMAL_SENSORS");
            return 1;
        }
        // 254 answers from the current temperature on: 0x80 there is answered 0xFF.
        if (in->usTypeofData == 254 && data_len >= 1) {
            ZORV_TEMPDATA t;
            std::memcpy(&t, pub.TempData[pos], sizeof t);
            if (t.ucCurrentTemp == 0x80) data[0] = 0xFF;
        }
        return 0;
    }
    case 352: {
        const std::uint32_t pos = position(&pub.FansData[0][0], sizeof pub.FansData[0], 16, n);
        // An out-of-range fan leaves the answer unmended and still succeeds, whereas a supply or
        // sensor out of range is refused.
        if (pos >= 16) return 0;
        // Byte 45 takes bit 2 of DeviceState, so 0x0004 gives 1 and 0x0003 gives 0. The answer
        // needs room for at least 46 data bytes, and a shorter one is left alone.
        if (data_len > 45) data[45] = static_cast<std::uint8_t>((device_state(pub.FansData[pos]) >> 2) & 1);
        return 0;
    }
    default:
        return 0;
    }
}

}  // namespace zorvasmxl
