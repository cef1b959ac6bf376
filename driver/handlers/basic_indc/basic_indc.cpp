// The indicator kind. Every pass asks the CRU for the light's state; a
// change of the state last reported is told to AsyncNotify and to the
// indicator notification, when the services table has them.
#include "driver/handlers/basic_indc/basic_indc.h"

#include <cstring>

#include "driver/features/ftrhnd.h"
#include "driver/features/groups.h"
#include "driver/hw/cru.h"
#include "driver/os/osptrs.h"

// The do/while makes the macro a single statement, so it can stand unbraced in an if/else. Without
// an OutErr hook the arguments are not evaluated, so they must not have side effects.
#define INDC_OUT(...)                                             \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

constexpr std::uint32_t WARNING_LEVEL = 0x30;
constexpr std::uint8_t SUB_CRU_STATE = 2;   // sub-type 1 sends its request cleared

// The accessors below index their arrays unchecked, so entry points must pass this test or
// bundle_indc first.
bool valid(HEALTH_DATA *hd, std::uint8_t index) { return hd && index < MGMT_MAX_INDICATORS; }
INDCBLOCKS &pub(HEALTH_DATA *hd, std::uint8_t i) { return hd->IndcsData[i]; }
std::uint8_t *mechs(HEALTH_DATA *hd, std::uint8_t i) { return hd->IndcStats[i].Mechanisms; }

bool bundle_indc(STATEMACHINEBUNDLE *b, std::uint8_t *index) { return KindBundleIndex(b, MGMT_MAX_INDICATORS, index); }

// The CRU state request: the state byte after the call, and whether the
// call succeeded.
bool query_state(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t *state) {
    CRUCALLS rec;
    // Clearing matters twice: sub-type 1 sends exactly these zeros, and the state byte read
    // afterwards is 0 unless the call fills it in.
    std::memset(&rec, 0, sizeof rec);
    if (pub(hd, index).CommonInfo.ucTypeOf == SUB_CRU_STATE) {
        rec.ucCallType = 3;
        rec.ucFunction = 1;
        rec.ucSubFunction = 4;
    }
    const bool ok = CruGetState(&rec) != 0;
    // The warning bypasses INDC_OUT because that macro writes at trace level. The state is handed
    // out even after a failure, so callers that store it must look at the result first.
    if (!ok && OSPtrs.OutErr) OSPtrs.OutErr(WARNING_LEVEL, "CRU - Unable to get current Indicator State.");
    *state = rec.ucCurrState;
    return ok;
}

// Only the low byte counts: 0x100 prints as FALSE.
const char *truth(std::uint32_t v) { return (v & 0xFF) ? "TRUE" : "FALSE"; }

}  // namespace

// Views the indicator's private bytes as this kind's fields, with no check of its own; the index
// must already be valid.
INDCPRIVFIELDS *BasicIndcFields(HEALTH_DATA *hd, std::uint8_t index) {
    return reinterpret_cast<INDCPRIVFIELDS *>(hd->IndcStats[index].ucKind);
}

// Asks the CRU afresh and leaves the stored states alone. A bad index gives 0, and the query's
// success is not passed on.
std::uint8_t BasicIndcCurrentState(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    std::uint8_t state = 0;
    query_state(hd, index, &state);
    return state;
}

// A change out of blinking is told with the code of the state the light
// went to, like any other.
int BasicIndcChange(std::uint8_t last, std::uint8_t now) {
    // Returns 0 when there is nothing to tell: the states are equal, or either one is not on, off
    // or blinking.
    if (last == now) return 0;
    switch (now) {
    case INDC_ON: return (last == INDC_OFF || last == INDC_BLINKING) ? INDC_CODE_ON : 0;
    case INDC_OFF: return (last == INDC_ON || last == INDC_BLINKING) ? INDC_CODE_OFF : 0;
    case INDC_BLINKING: return (last == INDC_OFF || last == INDC_ON) ? INDC_CODE_BLINKING : 0;
    default: return 0;
    }
}

// ---- table fillers ------------------------------------------------------------------------------

void InsrtBasicIndcFuncs(OSFEATUREHNDLERS *b) {
    // The slots are cleared before they are filled; the other way round would wipe the
    // assignments. Those not named here, such as PostInit, are left to the clearing.
    KindClearSlots(b);
    b->pInit = HandlerInitBasicIndc;
    b->pEnable = HandlerEnableBasicIndc;
    b->pDisable = HandlerDisableBasicIndc;
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusBasicIndc;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicIndc;
    b->pThresholdCheck = HandlerBasicIndcThresholdCheck;
}

// Holds just the setup, read, verify and process chain; init, enable, disable and the threshold
// check are not filled in.
void InsrtBasicIndcPollingFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusBasicIndc;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicIndc;
}

void InsrtBasicIndcPollingOnlyFuncs(OSFEATUREHNDLERS *b) {
    InsrtBasicIndcFuncs(b);
    // This has to follow the full filler, which sets the slot.
    b->pThresholdCheck = nullptr;
}

int HandlerInsrtBasicIndc(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (!valid(hd, index) || !block) return 1;
    static const INSRTFUNCBLOCK fillers = {InsrtBasicIndcFuncs, InsrtBasicIndcPollingFuncs,
                                           InsrtBasicIndcPollingOnlyFuncs, nullptr};
    block->pFtrMechs = mechs(hd, index);
    // Whatever nonzero result the insertion gives is reduced to 1, the same value a bad argument
    // returns.
    return OsHndHandlerInsrt(hd, mechs(hd, index), index, block, &fillers) ? 1 : 0;
}

// ---- operations ---------------------------------------------------------------------------------

std::uint32_t HandlerInitBasicIndc(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    INDCBLOCKS &indc = pub(hd, index);
    // Init returns 0 on every path, so its success shows only in bit_Avail, which is set at the
    // very end.
    if (!(indc.CommonInfo.FeatureState & bit_Detected)) return 0;
    FTRSTATE state;
    if (!KindInitReadPass(hd, index, mechs(hd, index), HandlerReadStatusBasicIndc, &state)) return 0;
    indc.CommonInfo.DeviceState |= bit_PhysicallyPresent;
    if (!OsHndHandlerInitialize(hd, mechs(hd, index), index)) return 0;
    std::uint8_t now = 0;
    // Seeding the last state with the present one keeps the first pass from telling the initial
    // state as a change. A failed query leaves both states as they were and does not stop the
    // indicator from becoming available.
    if (query_state(hd, index, &now)) {
        indc.IndcBasic.ucCurrState = now;
        BasicIndcFields(hd, index)->ucLastState = now;
    }
    indc.CommonInfo.FeatureState |= bit_Avail;
    return 0;
}

std::uint32_t HandlerEnableBasicIndc(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                     std::uint8_t hardware) {
    INDC_OUT("\n********* ENABLE %d INDICATOR  ************", index);
    if (!valid(hd, index)) return 0;
    return KindEnable(hd, &pub(hd, index).CommonInfo, mechs(hd, index), index, part_a, part_b, hardware,
                      HandlerDisableBasicIndc);
}

std::uint32_t HandlerDisableBasicIndc(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                      std::uint8_t hardware) {
    if (!valid(hd, index)) return 0;
    return KindDisable(hd, &pub(hd, index).CommonInfo, mechs(hd, index), part_a, part_b, hardware);
}

void HandlerReadStatusBasicIndc(STATEMACHINEBUNDLE *b) {
    std::uint8_t index;
    if (!bundle_indc(b, &index)) return;
    const std::uint8_t *m = mechs(b->pHealthData, index);
    INDC_OUT("\n********* READANDVERIFY ************");
    // As the traces show, the monitor result lands in ulStatus and the detect result in
    // lAnalogReading. Processing uses neither, because it gets the light's state from the CRU
    // itself.
    KindReadMonitorAndPresence(b, m);
    INDC_OUT("\nMonRet for Indc Monitor = %s", truth(b->pFtrState->ulStatus));
    INDC_OUT("\nMonRet for Indc Detect = %s", (b->pFtrState->lAnalogReading & 0xFF) ? "TRUE" : "FASLE");
}

void HandlerProcessBasicIndc(STATEMACHINEBUNDLE *b) {
    std::uint8_t index;
    if (!bundle_indc(b, &index)) return;
    HEALTH_DATA *hd = b->pHealthData;
    INDC_OUT("\n********* Processing Indc %d ************", index);
    // Set before the query, so a CRU failure does not leave the indicator itself marked as not
    // working.
    b->ucFtrOk = 1;
    std::uint8_t now = 0;
    // A failed query says nothing of the light: its state stays as it was.
    if (!query_state(hd, index, &now)) return;
    pub(hd, index).IndcBasic.ucCurrState = now;
    INDCPRIVFIELDS *p = BasicIndcFields(hd, index);
    const int code = BasicIndcChange(p->ucLastState, now);
    // The current state is already published, but the last state moves only with a reported
    // change. After on, an unknown state and then off, the last state is still on, so off is told;
    // had the light returned to on, nothing would be.
    if (!code) return;
    // Stored before the hooks run, so a pass started from within one would not tell the same
    // change again.
    p->ucLastState = now;
    if (OSPtrs.AsyncNotify) OSPtrs.AsyncNotify(INDC_ASYNC_NOTIFY);
    if (OSPtrs.IndicatorNotify) OSPtrs.IndicatorNotify(hd, 0, 0, code, INDC_NOTIFY_KIND);
}

std::uint32_t HandlerBasicIndcThresholdCheck(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return 0;
    const std::uint8_t index = b->pCurrFtr->ucFtrIndex;
    HEALTH_DATA *hd = b->pHealthData;
    INDC_OUT("\n*** Check Indc Threshold %d ***", index);
    if (!valid(hd, index)) return 0;
    INDCPRIVFIELDS *p = BasicIndcFields(hd, index);
    // The two feature parameters are the limits and Thresh keeps the running count between calls.
    // The return value is 1 only when this call takes the indicator out of service.
    if (!KindThresholdExceeded(hd, p->Entry.ucFeatureParam1, p->Entry.ucFeatureParam2, &p->Thresh)) return 0;
    pub(hd, index).CommonInfo.DeviceState |= bit_PhysicallyFailed;
    KindTakeOutOfService(b);
    if (OSPtrs.OutErr) OSPtrs.OutErr(WARNING_LEVEL, "Monitoring of UID Indicator has been disabled.\n");
    return 1;
}
