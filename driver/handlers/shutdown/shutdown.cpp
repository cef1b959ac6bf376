// The shutdown kind. The monitor (position 0) is the request line, the
// detect mechanism position 64. The request it files is reason 133 with
// priority 3, which no condition request can supersede.
#include "driver/handlers/shutdown/shutdown.h"

#include <cstring>

#include "driver/features/composers.h"
#include "driver/features/ftrhnd.h"
#include "driver/features/groups.h"
#include "driver/os/osptrs.h"

// Turns a request line into a logged event and, when the feature's reaction calls for it, a
// shutdown request. The read handler leaves the line's state in the bundle, and the process
// handler compares it with ucShutDownPending to see whether a request has to be filed or
// withdrawn. Both directions go through the same action word, with a repair flag added for the
// withdrawal. Init clears the pending state, and the threshold check can take the feature out of
// service.
#define SHT_OUT(...)                                              \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

constexpr std::uint32_t WARNING_LEVEL = 0x30;

COMMONFEATUREINFO &info(HEALTH_DATA *hd) { return hd->ShutdownData.CommonInfo; }
std::uint8_t *mechs(HEALTH_DATA *hd) { return hd->ShutdownStats.Mechanisms; }

// Tests the whole word, so any nonzero status prints TRUE.
const char *truth(std::uint32_t v) { return v ? "TRUE" : "FALSE"; }

// The action word of the reaction; each later bit replaces the code and
// keeps the flag bits already set.
std::uint32_t action_of(std::uint16_t reaction) {
    std::uint32_t a = 0;
    // Clears the old code but not the flags. With bit_ShutdownReq and bit_DisplayWarning both set,
    // code 5 is replaced by 4, and the result carries ACTION_SHUTDOWN as well as ACTION_WARNING.
    // The order of the tests below therefore decides which code survives.
    auto code = [&a](std::uint32_t c, std::uint32_t flags) { a = (a & ~ACTION_CODE_MASK) | c | flags; };
    if (reaction & bit_ShutdownReq) code(5, ACTION_SHUTDOWN);
    // This reaction carries the shutdown flag only if GetEAAS is provided and returns 1; otherwise
    // code 7 goes out without it, and the process handler stops after logging.
    if (reaction & bit_Shutdown)
        code(7, (OSPtrs.GetEAAS && OSPtrs.GetEAAS() == 1) ? ACTION_SHUTDOWN : 0);
    if (reaction & bit_Blowout) code(9, ACTION_BLOWOUT);
    if (reaction & bit_DisplayWarning) code(4, ACTION_WARNING);
    if (reaction & bit_DisplayError) code(4, 0);
    return a;
}

}  // namespace

// Gives typed access to the raw ucKind bytes, where the table entry and the threshold state are
// kept.
SHUTDOWNPRIVFIELDS *ShutDownFields(HEALTH_DATA *hd) {
    return reinterpret_cast<SHUTDOWNPRIVFIELDS *>(hd->ShutdownStats.ucKind);
}

void InsrtBasicShutDownFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitBasicShutDown;
    b->pEnable = HandlerEnableBasicShutDown;
    b->pDisable = HandlerDisableBasicShutDown;
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusBasicShutDown;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicShutDown;
    b->pThresholdCheck = HandlerBasicShutDownThresholdCheck;
}

// Fills the pass slots alone; bring-up, enabling and the threshold check belong to the full set.
void InsrtBasicShutDownPollingFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusBasicShutDown;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicShutDown;
}

void InsrtBasicShutDownPollingOnlyFuncs(OSFEATUREHNDLERS *b) {
    InsrtBasicShutDownFuncs(b);
    // Cleared after the full filler has run, since that call would otherwise put the check back.
    b->pThresholdCheck = nullptr;
}

// A result of 1 means a rejected argument or a failed insertion, 0 success. The mechanism pointer
// is stored in the block before the block is handed on.
int HandlerInsrtBasicShutDown(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (!hd || index != 0 || !block) return 1;
    static const INSRTFUNCBLOCK fillers = {InsrtBasicShutDownFuncs, InsrtBasicShutDownPollingFuncs,
                                           InsrtBasicShutDownPollingOnlyFuncs, nullptr};
    block->pFtrMechs = mechs(hd);
    return OsHndHandlerInsrt(hd, mechs(hd), index, block, &fillers) ? 1 : 0;
}

// Also passed to the read pass in init, so it must work before the feature is available. It
// changes no shutdown state; that is left to the process handler.
void HandlerReadStatusBasicShutDown(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData || !b->pFtrState || b->pCurrFtr->ucFtrIndex != 0) return;
    SHT_OUT("\n********* READANDVERIFY ************");
    HEALTH_DATA *hd = b->pHealthData;
    KindReadMonitorAndPresence(b, mechs(hd));
    SHT_OUT("\nMonitor = %s", truth(b->pFtrState->ulStatus));
    SHT_OUT("\nDetect = %s", truth(std::uint32_t(b->pFtrState->lAnalogReading)));
}

std::uint32_t HandlerInitBasicShutDown(HEALTH_DATA *hd, std::uint8_t index) {
    if (!hd || index != 0 || !(info(hd).FeatureState & bit_Detected)) return 0;
    FTRSTATE state;
    // A failed first read ends init here, before the feature is marked present or its mechanisms
    // are programmed.
    if (!KindInitReadPass(hd, index, mechs(hd), HandlerReadStatusBasicShutDown, &state)) return 0;
    info(hd).DeviceState |= bit_PhysicallyPresent;
    if (OsHndHandlerInitialize(hd, mechs(hd), index)) {
        // Starting from 0 means that a line already asserted at bring-up counts as a change in the
        // first processed pass and is not missed.
        hd->ShutdownData.ShutdownBasic.ucShutDownPending = 0;
        info(hd).FeatureState |= bit_Avail;
    }
    return 0;
}

std::uint32_t HandlerEnableBasicShutDown(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a,
                                         std::uint8_t part_b, std::uint8_t hardware) {
    SHT_OUT("\n********* ENABLE %d SHUT DOWN  ************", index);
    if (!hd || index != 0) return 0;
    return KindEnable(hd, &info(hd), mechs(hd), index, part_a, part_b, hardware, HandlerDisableBasicShutDown);
}

std::uint32_t HandlerDisableBasicShutDown(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a,
                                          std::uint8_t part_b, std::uint8_t hardware) {
    SHT_OUT("\n********* DISABLE %d SHUT DOWN ************", index);
    if (!hd || index != 0) return 0;
    return KindDisable(hd, &info(hd), mechs(hd), part_a, part_b, hardware);
}

void HandlerProcessBasicShutDown(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData || !b->pFtrState || b->pCurrFtr->ucFtrIndex != 0) return;
    HEALTH_DATA *hd = b->pHealthData;
    SHT_OUT("\n********* Processing ShutDown %d ************", b->pCurrFtr->ucFtrIndex);
    SHUTDOWNBASIC &basic = hd->ShutdownData.ShutdownBasic;
    const std::uint8_t *monitor = mechs(hd) + MECHPOS_MEMBER0;
    const std::uint8_t polarity = KindMonitorPolarity(monitor);
    const std::uint32_t status = b->pFtrState->ulStatus;
    // With nonzero polarity the line counts as asserted at status 0; with zero polarity, at
    // exactly 1. The result is 0 or 1, so it can be compared directly with the pending flag.
    const std::uint8_t asserted = polarity ? (status == 0) : (status == 1);
    // A pass goes on only when line and flag disagree: asserted with nothing pending files a
    // request, released with one pending withdraws it. A line held steady after filing returns
    // here.
    if (asserted == basic.ucShutDownPending) return;

    OSACTION_INFO req;
    std::memset(&req, 0, sizeof req);
    req.Action.usDeviceType = DEV_SHUTDOWN;
    req.Action.ulAction = action_of(info(hd).Reaction);
    // Getting here with the flag set means that the line has been released, so the same action is
    // logged as a repair.
    if (basic.ucShutDownPending) req.Action.ulAction |= ACTION_REPAIR;
    OsimlLogEvent(hd, &req, 0, 0);

    // The event is already logged by now; reactions without the shutdown flag, such as a plain
    // warning, go no further.
    if (!(req.Action.ulAction & ACTION_SHUTDOWN)) return;
    SHUTDOWNREQUEST &r = hd->ShutdownRequestData;
    if (req.Action.ulAction & ACTION_REPAIR) {
        // The record is not cleared on this path; the reason is set again so that the cancellation
        // names the same reason as the filing.
        r.ulReasonType = SHTDWN_REASON_REQUESTED;
        OsShtDwnCancelShutdownRequest(hd, &hd->ShutdownList, &r, 1);
        basic.ucShutDownPending = 0;
    } else {
        // Clears whatever an earlier request left behind, so fields not set below are zero. The
        // record lives in hd, not on the stack, so its address outlasts this call.
        std::memset(&r, 0, sizeof r);
        r.ulReasonType = SHTDWN_REASON_REQUESTED;
        r.ulAbortReasonType = SHTDWN_ABORT_REQUESTED;
        r.bAllowAbort = 0;
        r.ulPriority = 3;
        // This is the record's ID, not the feature index, which is 0 for this kind.
        r.ulFeatureId = info(hd).ucId;
        r.usCountdownLength = 0;
        r.ucOption = 0;
        OsShtDwnAddShutdownRequest(hd, &hd->ShutdownList, &r, 0);
        basic.ucShutDownPending = 1;
    }
}

// Returns 1 once the event limit from the table entry is exceeded, after marking the feature
// failed and taking it out of service. Thresh carries the state from one call to the next, so it
// must not be reset between passes. This function itself neither files nor cancels a shutdown
// request.
std::uint32_t HandlerBasicShutDownThresholdCheck(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return 0;
    HEALTH_DATA *hd = b->pHealthData;
    SHT_OUT("\n*** Check ShutDown Threshold %d ***", b->pCurrFtr->ucFtrIndex);
    SHUTDOWNPRIVFIELDS *p = ShutDownFields(hd);
    if (!KindThresholdExceeded(hd, p->Entry.ucFeatureParam1, p->Entry.ucFeatureParam2, &p->Thresh)) return 0;
    info(hd).DeviceState |= bit_PhysicallyFailed;
    KindTakeOutOfService(b);
    if (OSPtrs.OutErr)
        OSPtrs.OutErr(WARNING_LEVEL, "Monitoring of shut down feature #%d has been disabled.\n", info(hd).ucId);
    return 1;
}
