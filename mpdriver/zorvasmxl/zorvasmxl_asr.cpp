// zorvasmxl's automatic server recovery: the controller's watchdog armed
// from the firmware variables "QXHCPR" (settings) and "QXHSTS" (enable),
// reset on every poll pass, and commands 2 to 6.
#include <cstring>

#include "mpdriver/zorvasmxl/zorvasmxl_health.h"

namespace zorvasmxl {

namespace {

// Keeps the controller's watchdog counting while the driver polls, so that a hung system gets
// reset. OsInitAsr allocates the private record, claims the watchdog if nobody else runs it, and
// puts HandlerProcessAsr on the polling list. Each pass of that handler either resets the
// count-down or, when bCheckAsrEv is set, reads the firmware variables again and starts or stops
// the watchdog to match. The detected, available and running bits in FeatureState steer all of
// this, and starting needs the first two. Commands change the state and set bCheckAsrEv so that a
// poll pass settles the rest.
constexpr std::uint16_t kDetected = 0x1, kAvailable = 0x2, kRunning = 0x4;
constexpr int COPY_FAULT = 255;   // as the dispatcher answers a fault

ZORV_ASRDATA &asr(HEALTH_DATA *hd) { return hd->Public.AsrData[0]; }
// Only called once the record exists (every entry checks `ready`).
ZORV_PRIV_ASR &priv(HEALTH_DATA *hd) { return *zorvasmxl_hlth(hd)->pAsr; }
bool ready(HEALTH_DATA *hd) { return hd && zorvasmxl_hlth(hd)->pAsr != nullptr; }

void set_state(HEALTH_DATA *hd, std::uint16_t bits, bool on) {
    std::uint16_t w = asr(hd).CommonInfo.FeatureState;
    w = on ? std::uint16_t(w | bits) : std::uint16_t(w & ~bits);
    asr(hd).CommonInfo.FeatureState = w;
}
// True only when all the given bits are set, so a test for several bits fails if one is missing.
bool has(HEALTH_DATA *hd, std::uint16_t bits) { return (asr(hd).CommonInfo.FeatureState & bits) == bits; }

// One watchdog exchange (NetFn 06): false when nothing answered.
bool exchange(HEALTH_DATA *hd, std::uint8_t cmd, const std::uint8_t *req, std::uint16_t len, std::uint8_t *resp,
              std::uint16_t size, std::uint8_t *cc) {
    _KCS_REQPKT pkt{};
    std::uint16_t reply = 0;
    *cc = 0xFF;
    pkt.ucNetFn = 0x06;
    pkt.ucCommand = cmd;
    pkt.pucReqData = const_cast<std::uint8_t *>(req);
    pkt.usReqDataLen = len;
    pkt.pucRespData = resp;
    pkt.usRespDataLen = size;
    pkt.pusReplyLen = &reply;
    pkt.pucCCode = cc;
    // A missing KCS hook counts as no answer. Callers must check cc as well, because true only
    // says that the exchange took place.
    return OSPtrs.OsKcsExecCmd && OSPtrs.OsKcsExecCmd(hd, &pkt, nullptr);
}

}  // namespace

int AsrGetTimer(HEALTH_DATA *hd, std::uint8_t *answer) {
    std::uint8_t cc = 0;
    // The buffer must hold eight bytes; it is cleared first so that a short reply leaves zeros
    // behind it.
    std::memset(answer, 0, 8);
    return exchange(hd, 0x25, nullptr, 0, answer, 8, &cc) && cc == 0 ? 1 : 0;
}

int AsrResetTimer(HEALTH_DATA *hd) {
    if (!ready(hd)) return 0;
    std::uint8_t cc = 0;
    if (!exchange(hd, 0x22, nullptr, 0, nullptr, 0, &cc)) return 0;
    if (cc == 0) return 1;
    if (cc == 0x80) {
        // Not initialised (the controller lost its settings): stop, read the variables again.
        OsDisableAsr(hd);
        // OsDisableAsr keeps the running bit when its stop fails, so it is cleared here in any
        // case. That lets the next check of the variables start the watchdog afresh. The stop path
        // of AsrStartStop never calls AsrResetTimer, so this does not recurse.
        set_state(hd, kRunning, false);
        priv(hd).bCheckAsrEv = 1;
    }
    return 0;
}

// Returns 0 on success, 0xFF when the record is missing or an exchange fails, and otherwise the
// controller's completion code. *running is written only on success, so callers preset it.
int AsrStartStop(HEALTH_DATA *hd, std::uint8_t, int stop, std::uint8_t *running) {
    if (!ready(hd)) return 0xFF;
    const ZORV_PRIV_ASR &p = priv(hd);
    // A count past 16 bits arms the longest watchdog, not the low bits' shorter one.
    const std::uint16_t count = p.ulAsrTicks > 0xFFFF ? std::uint16_t(0xFFFF) : std::uint16_t(p.ulAsrTicks);
    // Start and stop differ in bit 0x40 of the first byte, the bit OsInitAsr tests to see whether
    // a watchdog runs. With bSetAsrNmi the controller raises an NMI 9 seconds before the reset.
    // The count goes low byte first: 6000 ticks is 0x1770, sent as 0x70, 0x17.
    const std::uint8_t req[6] = {std::uint8_t(stop ? 0x04 : 0x44),
                                 std::uint8_t(p.bSetAsrNmi ? 0x21 : 0x01),
                                 std::uint8_t(p.bSetAsrNmi ? 9 : 0),
                                 std::uint8_t(stop ? 0x10 : 0),
                                 std::uint8_t(count),
                                 std::uint8_t(count >> 8)};
    std::uint8_t cc = 0;
    if (!exchange(hd, 0x24, req, sizeof req, nullptr, 0, &cc)) return 0xFF;
    if (cc != 0) return cc;
    if (stop) {
        if (running) *running = 0;
        return 0;
    }
    std::uint8_t timer[8];
    if (!AsrGetTimer(hd, timer)) return 0xFF;
    // Setting the timer does not start it under IPMI; this first reset begins the count-down.
    if (!AsrResetTimer(hd)) return 0xFF;
    if (running) *running = 1;
    return 0;
}

int AsrRetrieveEvInfo(HEALTH_DATA *hd) {
    if (!ready(hd)) return 0;
    ZORV_PRIV_ASR &p = priv(hd);
    std::uint32_t minutes = 10, status = 0xFF, length = 0;
    ASR_EVSTRUCT ev{};
    const int read = OsGetEV(hd, "QXHCPR", &ev, sizeof ev, &status, &length);
    if (read && status == 0 && length >= sizeof ev) p.AsrEvStruct = ev;
    // The default of 10 minutes stands when the variable is missing, too short, read with a bad
    // status or holds a zero time-out.
    if (read && status == 0 && length >= sizeof ev && ev.ucTimeoutValue != 0) minutes = ev.ucTimeoutValue;
    // Kept as the rule reads: below 5 minutes the poll time's maximum is
    // the time-out halved (in seconds), 30 under 2 minutes.
    if (minutes < 5) {
        DYNAPOLL &d = zorvasmxl_hlth(hd)->DynaPoll;
        d.ucMaxPollTime = minutes < 2 ? std::uint8_t(30) : std::uint8_t(minutes / 2);
    }
    asr(hd).AsrBasic.ucTimeout = std::uint8_t(minutes);
    asr(hd).AsrBasic.ucDataAvailable = 1;
    // A tick is 100 ms, so a minute is 600 ticks and the default 10 minutes give 6000. A time-out
    // of 120 minutes gives 72000, which AsrStartStop caps at 65535.
    p.ulAsrTicks = minutes * 600;
    return read;
}

int AsrCheckEvEnableStatus(HEALTH_DATA *hd) {
    if (!ready(hd)) return 0;
    char value[16] = {};
    std::uint32_t status = 0xFF, length = 0;
    const int read = OsGetEV(hd, "QXHSTS", value, sizeof value, &status, &length);
    bool on = true;
    // Only a value starting with '0' turns ASR off; a missing, empty or unreadable variable leaves
    // it on.
    if (read && status == 0 && length > 0 && value[0] == '0') on = false;
    priv(hd).bAsrEVOn = on ? 1 : 0;
    return read;
}

void OsEnableAsr(HEALTH_DATA *hd) {
    if (!ready(hd)) return;
    // A watchdog already running is left alone, so a time-out read in the meantime applies from
    // the next start.
    if (!has(hd, kDetected | kAvailable) || has(hd, kRunning) || !priv(hd).bAsrEVOn) return;
    std::uint8_t running = 0;
    if (AsrStartStop(hd, 0, 0, &running) == 0 && running) set_state(hd, kRunning, true);
    if (!has(hd, kRunning)) {
        // A half-done start may have armed it: stop it.
        std::uint8_t stopped = 0;
        AsrStartStop(hd, 0, 1, &stopped);
        set_state(hd, kRunning, false);
    }
}

void OsDisableAsr(HEALTH_DATA *hd) {
    if (!ready(hd)) return;
    if (!has(hd, kDetected | kAvailable | kRunning)) return;
    std::uint8_t running = 1;
    // If the stop fails the running bit stays set, and the poll handler goes on resetting a
    // watchdog that may still be counting.
    if (AsrStartStop(hd, 0, 1, &running) == 0) set_state(hd, kRunning, running != 0);
}

void OsAsrAccelerate(HEALTH_DATA *hd, std::uint32_t seconds) {
    if (!ready(hd)) return;
    if (!has(hd, kRunning)) return;
    // Seconds become 100 ms ticks: 120 seconds give 1200. The value replaces the configured one
    // until AsrRetrieveEvInfo runs again.
    priv(hd).ulAsrTicks = seconds * 1000 / 100;
    std::uint8_t running = 0;
    if (AsrStartStop(hd, 0, 0, &running) != 0 || !running) set_state(hd, kRunning, false);
}

void OsAsrSetCheckEVFlg(HEALTH_DATA *hd) {
    if (!ready(hd)) return;
    if (has(hd, kAvailable)) priv(hd).bCheckAsrEv = 1;
}

void HandlerProcessAsr(STATEMACHINEBUNDLE *b) {
    HEALTH_DATA *hd = b->pHealthData;
    if (!ready(hd)) return;
    ZORV_PRIV_ASR &p = priv(hd);
    if (!p.bCheckAsrEv) {
        if (!has(hd, kDetected | kAvailable | kRunning)) return;
        std::uint8_t timer[8];
        // The timer is read and then reset; a failure of either marks the feature with a general
        // error for this pass.
        if (!AsrGetTimer(hd, timer) || !AsrResetTimer(hd)) b->pFtrState->State |= bit_GenError;
        return;
    }
    AsrCheckEvEnableStatus(hd);
    if (p.bAsrEVOn) {
        AsrRetrieveEvInfo(hd);
        OsEnableAsr(hd);
    } else {
        OsDisableAsr(hd);
    }
    p.bCheckAsrEv = 0;
}

void InsrtAsrFuncs(OSFEATUREHNDLERS *ftr) {
    std::memset(&ftr->FtrPointers, 0, sizeof ftr->FtrPointers);
    ftr->FtrPointers.pReadStatus = HandlerProcessAsr;
}

int OsInsrtAsr(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *ftr) {
    static const INSRTFUNCBLOCK kAsr = {InsrtAsrFuncs, InsrtAsrFuncs};
    return OsHndHandlerInsrt(hd, nullptr, index, ftr, &kAsr);   // the polling list only
}

int OsInitAsr(HEALTH_DATA *hd) {
    HLTH_PRIVATE *hp = zorvasmxl_hlth(hd);
    // The record is allocated once and reused if initialisation runs again. It must be in place
    // before anything below, since priv() dereferences it unchecked.
    if (!hp->pAsr) {
        hp->pAsr = static_cast<ZORV_PRIV_ASR *>(OSPtrs.malloc(sizeof(ZORV_PRIV_ASR)));
        if (!hp->pAsr) return 0;
        std::memset(hp->pAsr, 0, sizeof(ZORV_PRIV_ASR));
    }
    ZORV_PRIV_ASR &p = priv(hd);
    ZORV_ASRDATA &a = asr(hd);
    FEATUREHEADER &h = hd->Public.AsrHeader;
    std::uint8_t timer[8];
    if (!AsrGetTimer(hd, timer)) return 0;
    if (timer[0] & 0x40) {
        // Already running: another owner uses the watchdog.
        p.bDriverAsr = 0;
        h.ucDataAvailable = 0;
        a.AsrBasic.ucDataAvailable = 0;
        a.CommonInfo.ucDataAvailable = 0;
        set_state(hd, kDetected | kAvailable, false);
        a.CommonInfo.DeviceState = std::uint16_t(a.CommonInfo.DeviceState & ~1u);
        return 0;
    }
    a.CommonInfo.ucTypeOf = 2;
    a.CommonInfo.ucId = 1;
    a.CommonInfo.ucDataAvailable = 1;
    set_state(hd, kDetected, true);
    h.ucNumSupportedByChassis = 1;
    h.ucDataAvailable = 1;
    a.CommonInfo.Location = 0;
    a.AsrBasic.ucDataAvailable = 1;
    // The available bit depends on the settings read going through. Without it OsEnableAsr does
    // nothing, although the handler is still put on the polling list.
    if (AsrRetrieveEvInfo(hd)) {
        AsrCheckEvEnableStatus(hd);
        set_state(hd, kAvailable, true);
        a.CommonInfo.DeviceState = std::uint16_t(a.CommonInfo.DeviceState | 1);
    }
    // Marks the watchdog as this driver's; OsAsrUnload stops it only when this is set.
    p.bDriverAsr = 1;
    OSFEATUREHNDLERS ftr{};
    if (!OsInsrtAsr(hd, 0, &ftr)) return 0;
    OsEnableAsr(hd);
    if (h.ucMaximum_ucID < 1) h.ucMaximum_ucID = 1;
    return 1;
}

// The health tables' reset: a running watchdog is stopped (nothing would
// reset it any more) and the record goes.
void OsAsrRemove(HEALTH_DATA *hd) {
    if (!ready(hd)) return;
    // The stop has to come before the free, because AsrStartStop builds its request from the
    // record.
    OsDisableAsr(hd);
    HLTH_PRIVATE *hp = zorvasmxl_hlth(hd);
    OSPtrs.free(hp->pAsr, sizeof(ZORV_PRIV_ASR));
    hp->pAsr = nullptr;
    // One memset covers the header and the data array, so AsrData must directly follow AsrHeader
    // in the public block.
    std::memset(&hd->Public.AsrHeader, 0, sizeof hd->Public.AsrHeader + sizeof hd->Public.AsrData);
}

// The unload stops a watchdog the driver owns whatever its running bit
// says (after a poll stop the bit is clear): the controller is left with
// no count-down of this driver's.
void OsAsrUnload(HEALTH_DATA *hd) {
    if (!ready(hd) || !priv(hd).bDriverAsr || !has(hd, kDetected | kAvailable)) return;
    std::uint8_t running = 1;
    if (AsrStartStop(hd, 0, 1, &running) == 0) set_state(hd, kRunning, running != 0);
}

// ---- commands 2 to 6 ---------------------------------------------------------------------------
int zorvasmxl_sios_AsrCommand(int cmd, void *arg, ZORVASMXL_DATA *inst) {
    HEALTH_DATA *hd = inst ? inst->pHlthData : nullptr;
    if (!hd) return 1;
    const bool known = ready(hd);
    switch (cmd) {
    case ZC_ASR_ACCELERATE:
        if (has(hd, kDetected)) {
            OsAsrAccelerate(hd, std::uint32_t(asr(hd).AsrBasic.ucTimeout) * 60);
            OsAsrSetCheckEVFlg(hd);
        }
        return 0;
    case ZC_ASR_DISABLE: {
        std::uint32_t status = 0xFF, written = 0;
        OsSetEV(hd, "QXHSTS", "1", 1, &status, &written);
        OsDisableAsr(hd);
        // Status is set back to 0xFF so that a success left from the first write cannot pass for
        // success of this one, which decides the command's result.
        status = 0xFF;
        const int done = OsSetEV(hd, "QXHSTS", "0", 1, &status, &written) && status == 0;
        // The flag is set before PollPass so that a handler run in that pass reads the variables
        // again instead of just resetting the timer.
        OsAsrSetCheckEVFlg(hd);
        zorvasmxl_later.PollPass(inst);
        return done ? 0 : 1;
    }
    case ZC_ASR_ENABLE:
        OsEnableAsr(hd);
        OsAsrSetCheckEVFlg(hd);
        zorvasmxl_later.PollPass(inst);
        return 0;
    case ZC_ASR_INFO: {
        // The versions are the settings variable's (as tovek answers this command).
        asr_freeform_t f{};
        // Without a detected watchdog the caller still gets a full structure, filled with zeros.
        if (known && has(hd, kDetected)) {
            f.major_version = priv(hd).AsrEvStruct.ucMajor_version;
            f.minor_version = priv(hd).AsrEvStruct.ucMinor_version;
            f.timeout_value = asr(hd).AsrBasic.ucTimeout;
        }
        return zorvasmxl_priv_Copyout(&f, arg, sizeof f) == 0 ? 0 : COPY_FAULT;
    }
    case ZC_ASR_STATE: {
        // Read again: the variable may have been written since the last pass.
        std::uint32_t on = 0;
        if (known) {
            AsrCheckEvEnableStatus(hd);
            on = priv(hd).bAsrEVOn;
        }
        return zorvasmxl_priv_Copyout(&on, arg, sizeof on) == 0 ? 0 : COPY_FAULT;
    }
    default:
        return 1;
    }
}

}  // namespace zorvasmxl
