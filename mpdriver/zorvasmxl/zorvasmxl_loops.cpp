// zorvasmxl's controller service: the interrupt path (registration,
// service, acknowledge, transfer start), the command and re-sync timers,
// the re-init loop and the alert and poll passes the daemon calls.
#include <cstring>

#include "mpdriver/zorvasmxl/zorvasmxl.h"
#include "mpdriver/zorvasmxl/zorvasmxl_alert.h"
#include "mpdriver/zorvasmxl/zorvasmxl_health.h"
#include "mpdriver/zorvasmxl/zorvasmxl_memory.h"

namespace zorvasmxl {

namespace {

constexpr std::uint32_t CMD_TIMER_US = 10000000;
constexpr std::uint32_t RESYNC_US = 30000000;
constexpr std::uint32_t CMD_LIMIT_S = 30;

_BMCCONTROL *bmc_of(ZORVASMXL_DATA *inst) { return inst ? zorvasmxl_bmc(inst->pHlthData) : nullptr; }
bool terminating(ZORVASMXL_DATA *inst) { return zorvasmxl_state(inst) & ZS_TERMINATING; }
// A shutdown's bit 0x04 ends the loops; exchanges stop only once removal
// has released the controller.
bool released(ZORVASMXL_DATA *inst) { return zorvasmxl_state(inst) & ZS_RELEASED; }

// Callers inside a controller exchange; the release waits for them.
int g_kcs_users = 0;

struct KcsUser {
    KcsUser() { __atomic_add_fetch(&g_kcs_users, 1, __ATOMIC_SEQ_CST); }
    ~KcsUser() { __atomic_sub_fetch(&g_kcs_users, 1, __ATOMIC_SEQ_CST); }
};

int exec_row(HEALTH_DATA *hd, void *request, void *) {
    KcsUser in;
    if (released(gpInstance)) return 0;
    return OsKCSExecuteCommand(hd, static_cast<_KCS_REQPKT *>(request));
}

int isr_row(ZORVASMXL_DATA *inst) { return zorvasmxl_sios_BmcIsr(inst) ? 0 : 2; }

int start_row(ZORVASMXL_DATA *inst) {
    _BMCCONTROL *bc = bmc_of(inst);
    if (bc && bc->pucBmcVirtMemAddr) zorvasmxl_sios_BmcEnableInterrupts(bc);
    zorvasmxl_sios_BmcTimeout(inst);
    return 1;
}

// Waits, in one-tick sleeps, until nobody is inside an exchange (and, with
// `callers`, inside an entry point), waking the loops' waits now and then.
// Every loop and pass ends on the terminating bit and every exchange within
// the command time-out, so the wait is bounded.
void wait_until_out(ZORVASMXL_DATA *inst, bool callers) {
    for (int looks = 0; __atomic_load_n(&g_kcs_users, __ATOMIC_SEQ_CST) != 0 ||
                        (callers && __atomic_load_n(&inst->ulCallers, __ATOMIC_SEQ_CST) != 0);
         ++looks) {
        if (looks % 10 == 0) {
            zorvasmxl_priv_SignalAlert(inst);
            zorvasmxl_priv_SignalReSync(inst);
        }
        delay(1);
    }
}

// Release at clean-up, while the interrupt and the command timer still
// serve exchanges: once the loops and callers are out, a controller in
// service is told (watchdog stop, enclosure remove, unload notice). A
// silent one costs one command time-out: the interface is then in reset
// and the rest is refused at once. After that no exchange starts.
void release_row(ZORVASMXL_DATA *inst) {
    _BMCCONTROL *bc = bmc_of(inst);
    if (!bc) return;
    wait_until_out(inst, true);
    if (bc->bBmcInitCompleted) OsBmcDelete(bc, inst->pHlthData);
    zorvasmxl_health.OsHlthReset(inst->pHlthData);
    zorvasmxl_set_state(inst, ZS_RELEASED);
    zorvasmxl_priv_SignalCmdComplete(inst);
    wait_until_out(inst, false);
    if (bc->pucBmcVirtMemAddr && bc->BmcDxfrFunc.ReadB) zorvasmxl_sios_BmcDisableInterrupts(bc);
}

// The window goes once the interrupt is detached: no step can touch it then.
void shutdown_row(ZORVASMXL_DATA *inst) {
    if (_BMCCONTROL *bc = bmc_of(inst)) OsBmcShutdown(bc, inst->pHlthData);
}

int exec_from_library(HEALTH_DATA *hd, void *request, void *response) { return exec_row(hd, request, response); }

}  // namespace

// ---- interrupt path ----------------------------------------------------------------------------------
// The frame's bring-up reads the base address register into ulMemAddr and
// attaches the interrupt afterwards; this is the rest of the registration.
int zorvasmxl_sios_RegisterIsr(ZORVASMXL_DATA *inst) {
    _BMCCONTROL *bc = bmc_of(inst);
    if (!bc) return 0;
    bc->usDriverState = 0;
    bc->ucRegisterSpacing = 0;
    bc->IPMISpecRev = 0x20;
    bc->BmcInterfaceType = 1;
    bc->ulBmcMemSpan = 256;
    bc->bBmcFirstInit = 1;
    bc->bBmcInitCompleted = bc->bBmcReInitInProgress = bc->bBmcMsgWaiting = bc->bPollingMode = 0;
    inst->ucEventFlags = 0;
    bc->pOsBmcSyncFuncCall = zorvasmxl_sios_BmcSyncFuncCall;
    bc->BmcBaseAddr = inst->ulMemAddr & ~0xFu;
    if (!OsBmcPreInit(bc, inst->pHlthData)) return 0;
    if (!bc->pucBmcVirtMemAddr) return 0;
    zorvasmxl_sios_BmcDisableInterrupts(bc);
    return 1;
}

std::uint8_t zorvasmxl_sios_BmcDisableInterrupts(_BMCCONTROL *bc) {
    std::uint8_t v = bc->BmcDxfrFunc.ReadB(bc->BmcIsrPorts.pucPciEnablePort);
    v = static_cast<std::uint8_t>(v & ~1u);
    bc->BmcDxfrFunc.WriteB(bc->BmcIsrPorts.pucPciEnablePort, v);
    return v;
}

void zorvasmxl_sios_BmcEnableInterrupts(_BMCCONTROL *bc) {
    const std::uint8_t v = bc->BmcDxfrFunc.ReadB(bc->BmcIsrPorts.pucPciEnablePort);
    bc->BmcDxfrFunc.WriteB(bc->BmcIsrPorts.pucPciEnablePort, static_cast<std::uint8_t>(v | 1));
}

int zorvasmxl_sios_BmcCheckIntrAssertion(_BMCCONTROL *bc) {
    return (bc->BmcDxfrFunc.ReadB(bc->BmcIsrPorts.pucPciIsr) & 1) &&
           (bc->BmcDxfrFunc.ReadB(bc->BmcIsrPorts.pucPciEnablePort) & 1);
}

int zorvasmxl_sios_BmcSyncFuncCall(_BMCCONTROL *bc) {
    ZORVASMXL_DATA *inst = gpInstance;
    // A wake-up left from an earlier command does not end this one's wait.
    if (inst && inst->pOsData && inst->pOsData->Cmd.pLock) {
        ZORV_WAITPOINT &w = inst->pOsData->Cmd;
        pl_t pl = LOCK(w.pLock, pldisk);
        w.bSignalled = 0;
        UNLOCK(w.pLock, pl);
    }
    zorvasmxl_sios_BmcDisableInterrupts(bc);
    if (inst && inst->pReqPkt && bc->pKcsReqPkt) *inst->pReqPkt = *bc->pKcsReqPkt;
    OsKcsStateMachine(bc);
    zorvasmxl_sios_BmcEnableInterrupts(bc);
    return 1;
}

int zorvasmxl_sios_BmcISRAck(_BMCCONTROL *bc, ZORVASMXL_DATA *inst) {
    zorvasmxl_sios_BmcDisableInterrupts(bc);
    const std::uint8_t st = bc->BmcDxfrFunc.ReadB(bc->BmcControlPorts.pucKCSStatusPort);
    if (OsKcsGetState(st) == 3) {
        inst->ucEventFlags |= bit_SignalReSynch;
        if (bc->usDriverState == 0) bc->usDriverState = 1;
        bc->bPollingMode = 1;
        if (BMC_STATS *s = zorvasmxl_bmc_stats(inst->pHlthData)) ++s->ulErrorStates;
        return 1;
    }
    const std::uint8_t atn = OsKcsGetAtn(st);
    if (atn && !bc->bBmcMsgWaiting && bc->bBmcInitCompleted && bc->ucGlobalKcsState != KCS_IN_RESET)
        inst->ucEventFlags |= bit_SignalAlert;
    bc->bBmcMsgWaiting = atn;
    // Every transfer step's interrupt comes with the output buffer full; one
    // without (the attention of a message arriving) steps nothing.
    if (!(st & 0x01)) {
        zorvasmxl_sios_BmcEnableInterrupts(bc);
        return 1;
    }
    if (OsKcsStateMachine(bc)) {
        if (bc->bComplete) inst->ucEventFlags |= bit_SignalComplete;
        zorvasmxl_sios_BmcEnableInterrupts(bc);
        return 1;
    }
    bc->BmcDxfrFunc.ReadB(bc->BmcControlPorts.pucKCSDataOutPort);
    inst->ucEventFlags |= bit_SignalReSynch;
    if (bc->usDriverState == 0) bc->usDriverState = 2;
    bc->bPollingMode = 1;
    if (BMC_STATS *s = zorvasmxl_bmc_stats(inst->pHlthData)) ++s->ulStepFailures;
    return 1;
}

int zorvasmxl_sios_BmcIsr(ZORVASMXL_DATA *inst) {
    _BMCCONTROL *bc = bmc_of(inst);
    if (!bc || !bc->pucBmcVirtMemAddr || !bc->BmcDxfrFunc.ReadB) return 0;
    if (!zorvasmxl_sios_BmcCheckIntrAssertion(bc)) return 0;
    zorvasmxl_sios_BmcISRAck(bc, inst);
    if (inst->ucEventFlags & bit_SignalReSynch) {
        inst->ucEventFlags &= static_cast<std::uint8_t>(~bit_SignalReSynch);
        zorvasmxl_priv_SignalReSync(inst);
    }
    if (inst->ucEventFlags & bit_SignalComplete) {
        inst->ucEventFlags &= static_cast<std::uint8_t>(~bit_SignalComplete);
        zorvasmxl_priv_SignalCmdComplete(inst);
    }
    if (inst->ucEventFlags & bit_SignalAlert) {
        inst->ucEventFlags &= static_cast<std::uint8_t>(~bit_SignalAlert);
        zorvasmxl_priv_SignalAlert(inst);
    }
    return 1;
}

// ---- timers -------------------------------------------------------------------------------------------
// It runs on through a shutdown's terminating bit and stops only once the
// controller is released, so that no exchange waits without a limit.
void zorvasmxl_sios_BmcTimeout(void *instance) {
    auto *inst = static_cast<ZORVASMXL_DATA *>(instance);
    if (!inst || released(inst)) return;
    const std::uint32_t submitted = __atomic_load_n(&inst->ulCmdSubmitTime, __ATOMIC_SEQ_CST);
    if (submitted && zorvasmxl_priv_GetSecondsSinceJan11970() - submitted > CMD_LIMIT_S)
        zorvasmxl_priv_SignalCmdComplete(inst);
    zorvasmxl_priv_Timeout(zorvasmxl_sios_BmcTimeout, inst, CMD_TIMER_US, ZT_COMMAND, inst);
}

void zorvasmxl_sios_ReSyncTimeout(void *instance) {
    auto *inst = static_cast<ZORVASMXL_DATA *>(instance);
    if (inst && !terminating(inst)) zorvasmxl_priv_SignalReSync(inst);
}

// ---- OS services for the health library -------------------------------------------------------------
// The completion flag is tested under the command wait point's lock, and
// the interrupt sets it before it signals there, so a completion that lands
// before the sleep is never missed.
int zorvasmxl_sios_WaitOnBmcEvent(HEALTH_DATA *hd, std::uint8_t) {
    ZORVASMXL_DATA *inst = gpInstance;
    _BMCCONTROL *bc = zorvasmxl_bmc(hd);
    if (!inst || !inst->pOsData || !bc || !inst->pOsData->Cmd.pLock) return 2;
    ZORV_WAITPOINT &w = inst->pOsData->Cmd;
    __atomic_store_n(&inst->ulCmdSubmitTime, zorvasmxl_priv_GetSecondsSinceJan11970(), __ATOMIC_SEQ_CST);
    pl_t pl = LOCK(w.pLock, pldisk);
    while (!__atomic_load_n(&bc->bComplete, __ATOMIC_SEQ_CST) && !w.bSignalled && !released(inst)) {
        SV_WAIT(w.pSv, primed, w.pLock);
        LOCK(w.pLock, pldisk);
    }
    const int r = __atomic_load_n(&bc->bComplete, __ATOMIC_SEQ_CST) ? 1 : 2;
    w.bSignalled = 0;
    UNLOCK(w.pLock, pl);
    __atomic_store_n(&inst->ulCmdSubmitTime, 0u, __ATOMIC_SEQ_CST);
    return r;
}

void zorvasmxl_sios_ClearEvent(HEALTH_DATA *, std::uint8_t) {}

int zorvasmxl_sios_HandleBmcReset(HEALTH_DATA *hd) {
    _BMCCONTROL *bc = zorvasmxl_bmc(hd);
    if (bc && bc->pucBmcVirtMemAddr && bc->BmcDxfrFunc.ReadB) zorvasmxl_sios_BmcDisableInterrupts(bc);
    zorvasmxl_priv_SignalReSync(gpInstance);
    return 1;
}

int zorvasmxl_sios_BmcIsReady(ZORVASMXL_DATA *inst) {
    _BMCCONTROL *bc = bmc_of(inst);
    return bc && bc->bBmcInitCompleted && bc->ucGlobalKcsState != KCS_IN_RESET && !bc->bBmcReInitInProgress;
}

// ---- the loops -------------------------------------------------------------------------------------------
int zorvasmxl_sios_BmcReInit(ZORVASMXL_DATA *inst) {
    _BMCCONTROL *bc = bmc_of(inst);
    if (!bc || terminating(inst)) return 1;
    HEALTH_DATA *hd = inst->pHlthData;
    int first_phase = 1, s = 0, unable = 0;
    for (;;) {
        // A controller that answered the check but could not be brought into
        // service waits a re-sync period too, not only the reset state. The
        // period's timer goes when the wait ends, whatever ended it: one
        // left to run out later would start a second bring-up.
        int woken = 1;
        if (bc->bBmcInitCompleted) {
            inst->bReSyncStarted = 0;
            woken = zorvasmxl_priv_WaitForReSync(inst);
            inst->bReSyncStarted = 1;
        } else if (!bc->bBmcFirstInit) {
            zorvasmxl_priv_Timeout(zorvasmxl_sios_ReSyncTimeout, inst, RESYNC_US, ZT_RESYNC, inst);
            inst->bReSyncStarted = 0;
            woken = zorvasmxl_priv_WaitForReSync(inst);
            inst->bReSyncStarted = 1;
            zorvasmxl_priv_CancelTimeout(ZT_RESYNC, inst);
        }
        if (terminating(inst)) return 1;
        if (inst->bReSyncStopped) {
            inst->bReSyncStopped = 0;
            return 1;
        }
        if (!woken) return 1;   // the daemon's process is going
        const std::uint16_t d = bc->usDriverState;
        // In service with nothing noted: a wake-up left from a timer, no re-sync.
        if (bc->bBmcInitCompleted && d == 0) continue;
        if (d == 3 || d == 4) {
            if (first_phase) {
                s = 0;
                first_phase = 0;
                zorvasmxl_health.OsHlthReset(hd);
                bc->usDriverState = 4;
            } else if (d == 4) {
                s = 0;
                bc->usDriverState = 5;
                first_phase = 1;
            }
        } else {
            bc->bPollingMode = 1;
            zorvasmxl_sios_BmcDisableInterrupts(bc);
            s = OsCheckBmcStatus(hd, bc);
            bc->bBmcFirstInit = 0;
        }
        if (terminating(inst)) return 1;
        if (s == 1) {
            if (bc->usDriverState == 1 || (bc->usDriverState == 2 && !bc->bCmdTimedOut)) {
                bc->usDriverState = 0;
                if (bc->bInProgress) {
                    if (++inst->ulBmcRetries > 5) {
                        zorvasmxl_priv_SignalCmdComplete(inst);
                    } else {
                        if (BMC_STATS *st = zorvasmxl_bmc_stats(hd)) ++st->ulResends;
                        bc->ulReqPos = 0;
                        bc->ulReqLen = (inst->pReqPkt ? inst->pReqPkt->usReqDataLen : 0) + 2u;
                        bc->ulRespPos = 0;
                        bc->ulRespLen = 0;
                        bc->bPollingMode = 0;
                        zorvasmxl_sios_BmcEnableInterrupts(bc);
                        OsKcsStartCommand(bc);
                    }
                } else {
                    bc->bPollingMode = 0;
                    zorvasmxl_sios_BmcEnableInterrupts(bc);
                }
            } else {
                if (unable) {
                    OSPtrs.OutErr(0x20, "Able to communicate with uMX\n");
                    unable = 0;
                }
                if (bc->usDriverState == 5) OSPtrs.OutErr(0x20, "uMX interface was reset\n");
                if (bc->usDriverState == 6) {
                    zorvasmxl_health.OsHlthReset(hd);
                    bc->bBmcMsgWaiting = 0;
                }
                bc->bPollingMode = 0;
                zorvasmxl_sios_BmcEnableInterrupts(bc);
                // The health monitoring is brought up only onto a controller in
                // service, and from reset tables; a failed bring-up leaves none.
                const int init = OsBmcInit(hd);
                int health = 0;
                if (init) {
                    zorvasmxl_health.OsHlthReset(hd);
                    health = zorvasmxl_health.OsHlthInit(hd);
                }
                if (init && health) {
                    bc->bBmcInitCompleted = 1;
                    zorvasmxl_bmc_state(hd) = 1;
                    bc->usDriverState = 0;
                    bc->bBmcReInitInProgress = 0;
                    bc->bBmcFirstInit = 0;
                    if (bc->bBmcMsgWaiting) zorvasmxl_priv_SignalAlert(inst);
                }
            }
        } else if (bc->usDriverState != 4 && bc->usDriverState != 5 && !unable) {
            OSPtrs.OutErr(0x30, "Unable to communicate with uMX\n");
            zorvasmxl_bmc_state(hd) = 2;
            unable = 1;
        }
        if (terminating(inst)) return 1;
    }
}

int zorvasmxl_sios_BmcReInitStop(ZORVASMXL_DATA *inst) {
    inst->bReSyncStopped = 1;
    zorvasmxl_priv_SignalReSync(inst);
    return 0;
}

int zorvasmxl_sios_BmcAlertHandler(ZORVASMXL_DATA *inst) {
    const int woken = zorvasmxl_priv_WaitForAlert(inst);
    if (terminating(inst)) return 1;
    if (!woken) return 1;   // the daemon's process is going
    if (zorvasmxl_sios_RunNmiStage(inst)) return 0;
    if (inst->bAlertThrdStarted) {
        inst->bAlertThrdStarted = 0;
        return 1;
    }
    if (!zorvasmxl_sios_BmcIsReady(inst)) return 1;
    zorvasmxl_health.OsAlertHandler(inst->pHlthData);
    return 0;
}

int zorvasmxl_sios_BmcAlertStop(ZORVASMXL_DATA *inst) {
    inst->bAlertThrdStarted = 1;
    zorvasmxl_priv_SignalAlert(inst);
    return 0;
}

// The poll stop disabled ASR; the watchdog follows the enable variable
// again from the next pass that polls (a new daemon's), so the state that
// command 6 answers is the watchdog's. A stop that came while this pass
// ran may have found the watchdog stopped before the pass restarted it:
// it is stopped once more.
int zorvasmxl_sios_BmcPollHandler(ZORVASMXL_DATA *inst) {
    if (terminating(inst)) return 1;
    HEALTH_DATA *hd = inst->pHlthData;
    if (inst->bPollThrdStarted) {
        inst->bPollThrdStarted = 0;
        OsAsrSetCheckEVFlg(hd);
        return 1;
    }
    if (!zorvasmxl_sios_BmcIsReady(inst)) return 0;
    zorvasmxl_health.OsHlthfncPollFtrs(hd);
    if (inst->pImlQHead) zorvasmxl_health.LogQueuedIml(inst);
    if (inst->bPollThrdStarted) zorvasmxl_later.DisableAsr(hd);
    return 0;
}

int zorvasmxl_sios_BmcPollStop(ZORVASMXL_DATA *inst) {
    inst->bPollThrdStarted = 1;
    zorvasmxl_later.DisableAsr(inst->pHlthData);
    zorvasmxl_priv_SignalCmdComplete(inst);
    return 0;
}

void zorvasmxl_controller_install() {
    ZORVASMXL_LATER &l = zorvasmxl_later;
    l.BmcIsReady = zorvasmxl_sios_BmcIsReady;
    l.RegisterInterruptPath = zorvasmxl_sios_RegisterIsr;
    l.StartCommandTimer = start_row;
    l.BmcIsr = isr_row;
    l.ReInitLoop = zorvasmxl_sios_BmcReInit;
    l.PollPass = zorvasmxl_sios_BmcPollHandler;
    l.AlertPass = zorvasmxl_sios_BmcAlertHandler;
    l.ControllerRelease = release_row;
    l.ControllerShutdown = shutdown_row;
    l.WaitOnBmcEvent = zorvasmxl_sios_WaitOnBmcEvent;
    l.ClearEvent = zorvasmxl_sios_ClearEvent;
    l.HandleBmcReset = zorvasmxl_sios_HandleBmcReset;
    l.OsKcsExecCmd = exec_from_library;
}

namespace {
// The driver as built runs its controller and its health library: the rows
// are filled before any module is loaded. Tests of the frame alone put the
// defaults back.
const bool g_installed = (zorvasmxl_controller_install(), zorvasmxl_health_install(), zorvasmxl_asr_install(),
                           zorvasmxl_alert_install(), zorvasmxl_memory_install(),
                           zorvasmxl_mca_install(), true);
}  // namespace

}  // namespace zorvasmxl
