// The power state kind. The status mechanism (position 0) reads the power
// manager's request; each new value is copied into ucEMPowerRequest. The
// request is handed to the IML layer, which writes no entry for it, and
// the pass is never confirmed: the feature keeps its interrupt only when
// its record asks for it.
#include "driver/handlers/power_state/power_state.h"

#include <cstring>

#include "driver/features/composers.h"
#include "driver/features/ftrhnd.h"
#include "driver/features/groups.h"
#include "driver/os/osptrs.h"

// Supplies the handler functions for one feature and the fillers that place them in a handler
// block. In a pass, the read handler leaves the monitor value in the bundle's pFtrState, and the
// process handler compares it with the request stored in PwrMgmtData, so a value is stored and
// logged only when it differs. Init seeds that stored request before the mechanisms are
// programmed, which gives the first pass something to compare with. The threshold check works on
// its own state in the private record and can end monitoring altogether.
#define PST_OUT(...)                                              \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

constexpr std::uint32_t WARNING_LEVEL = 0x30;

COMMONFEATUREINFO &info(HEALTH_DATA *hd) { return hd->PowerStateData; }
std::uint8_t *mechs(HEALTH_DATA *hd) { return hd->PowerStateStats.Mechanisms; }
// Looks at the low byte alone, so a request of 5 prints TRUE and 0x100 would print FALSE.
const char *truth(std::uint32_t v) { return (v & 0xFF) ? "TRUE" : "FALSE"; }

}  // namespace

// Views the raw ucKind bytes as the kind's fields; the header's static asserts keep the structure
// within that array.
POWERSTATEPRIVFIELDS *PowerStateFields(HEALTH_DATA *hd) {
    return reinterpret_cast<POWERSTATEPRIVFIELDS *>(hd->PowerStateStats.ucKind);
}

void InsrtBasicPowerStateFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitBasicPowerState;
    b->pEnable = HandlerEnableBasicPowerState;
    b->pDisable = HandlerDisableBasicPowerState;
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusBasicPowerState;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicPowerState;
    b->pThresholdCheck = HandlerBasicPowerStateThresholdCheck;
}

// Sets no init, enable, disable or threshold slot: this block just carries a pass from setup to
// processing.
void InsrtBasicPowerStatePollingFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusBasicPowerState;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicPowerState;
}

void InsrtBasicPowerStatePollingOnlyFuncs(OSFEATUREHNDLERS *b) {
    InsrtBasicPowerStateFuncs(b);
    // Has to follow the full filler, which sets this slot itself.
    b->pThresholdCheck = nullptr;
}

// Returns 0 on success and 1 for a null pointer, an index other than 0 or a failed insertion. The
// filler table is static, so its address stays valid after the return.
int HandlerInsrtBasicPowerState(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (!hd || index != 0 || !block) return 1;
    static const INSRTFUNCBLOCK fillers = {InsrtBasicPowerStateFuncs, InsrtBasicPowerStatePollingFuncs,
                                           InsrtBasicPowerStatePollingOnlyFuncs, nullptr};
    block->pFtrMechs = mechs(hd);
    return OsHndHandlerInsrt(hd, mechs(hd), index, block, &fillers) ? 1 : 0;
}

std::uint32_t HandlerInitBasicPowerState(HEALTH_DATA *hd, std::uint8_t index) {
    if (!hd || index != 0 || !(info(hd).FeatureState & bit_Detected)) return 0;
    // Seeding with 3 means that a first reading of 3 counts as no change, while a first reading of
    // 0 or 5 is stored as a new request.
    hd->PwrMgmtData.ucEMPowerRequest = POWERSTATE_INITIAL_REQUEST;
    hd->PwrMgmtData.ucDataAvailable = 1;
    info(hd).DeviceState |= bit_PhysicallyPresent;
    const std::uint32_t programmed = OsHndHandlerInitialize(hd, mechs(hd), index);
    // The present bit is set even when programming yields 0; bit_Avail needs a nonzero result,
    // which is also what the caller gets.
    if (programmed) info(hd).FeatureState |= bit_Avail;
    return programmed;
}

std::uint32_t HandlerEnableBasicPowerState(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a,
                                           std::uint8_t part_b, std::uint8_t hardware) {
    PST_OUT("\n********* ENABLE %d POWERSTATE ************", index);
    if (!hd || index != 0) return 0;
    return KindEnable(hd, &info(hd), mechs(hd), index, part_a, part_b, hardware, HandlerDisableBasicPowerState);
}

std::uint32_t HandlerDisableBasicPowerState(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a,
                                            std::uint8_t part_b, std::uint8_t hardware) {
    PST_OUT("\n********* DISABLE %d POWERSTATE ************", index);
    if (!hd || index != 0) return 0;
    return KindDisable(hd, &info(hd), mechs(hd), part_a, part_b, hardware);
}

// The value for the process handler travels in ulStatus; the presence reading goes to
// lAnalogReading and is merely traced here.
void HandlerReadStatusBasicPowerState(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData || !b->pFtrState || b->pCurrFtr->ucFtrIndex != 0) return;
    const std::uint8_t *m = mechs(b->pHealthData);
    PST_OUT("\n********* READANDVERIFY ************");
    KindReadMonitorAndPresence(b, m);
    PST_OUT("\nMonRet for PowerState Monitor = %s", truth(b->pFtrState->ulStatus));
    PST_OUT("\nMonRet for PowerState Detect = %s", truth(std::uint32_t(b->pFtrState->lAnalogReading)));
}

void HandlerProcessBasicPowerState(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData || !b->pFtrState || b->pCurrFtr->ucFtrIndex != 0) return;
    HEALTH_DATA *hd = b->pHealthData;
    PST_OUT("\n********* Processing PowerState %d ************", b->pCurrFtr->ucFtrIndex);
    POWERMGMTDATA &pm = hd->PwrMgmtData;
    const std::uint32_t now = b->pFtrState->ulStatus;
    // With 3 stored, a reading of 5 passes this test, is stored and logged, and a second 5 returns
    // here. Without the test each pass would raise the event again.
    if (pm.ucEMPowerRequest == now) return;
    pm.ucEMPowerRequest = std::uint8_t(now & 0xFF);
    pm.ucDataAvailable = 1;
    OSACTION_INFO req;
    // Cleared first because just two fields are filled in before the whole structure is handed on.
    std::memset(&req, 0, sizeof req);
    req.Action.usDeviceType = DEV_POWER_STATE;
    req.Action.ulAction = ACTION_WARNING;
    OsimlLogEvent(hd, &req, 0, 0);
}

// Returns 1 when this call takes the feature out of service, otherwise 0. The coded limit and
// window come from the table entry, while the running state stays in Thresh between calls. The
// stored request is not touched here, so the last value read remains available.
std::uint32_t HandlerBasicPowerStateThresholdCheck(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return 0;
    HEALTH_DATA *hd = b->pHealthData;
    PST_OUT("\n*** Check PowerState Threshold %d ***", b->pCurrFtr->ucFtrIndex);
    POWERSTATEPRIVFIELDS *p = PowerStateFields(hd);
    if (!KindThresholdExceeded(hd, p->Entry.Common.ucFeatureParam1, p->Entry.Common.ucFeatureParam2, &p->Thresh))
        return 0;
    info(hd).DeviceState |= bit_PhysicallyFailed;
    KindTakeOutOfService(b);
    if (OSPtrs.OutErr)
        OSPtrs.OutErr(WARNING_LEVEL, "Monitoring of PowerState #%d has been disabled.\n", info(hd).ucId);
    return 1;
}
