// The health request kind. The monitor (position 0) reads the status value,
// the detect mechanism is position 64. Status 1 is healthy, 2 failed; any
// other value counts as degraded.
#include "driver/handlers/health_request/health_request.h"

#include <cstring>

#include "driver/features/ftrhnd.h"
#include "driver/features/groups.h"
#include "driver/os/osptrs.h"

// Turns changes of the health status into log entries and notifications. The read handler puts the
// monitor value in the bundle, and the process handler compares it with ucEMHealthStatus in the
// blade record, which holds the last status seen. On a difference it updates the record, logs the
// action word chosen by HealthRequestAction and notifies. Init must run first, because it sets
// that record to healthy, the starting point for the first comparison. The threshold check is a
// separate path that takes the feature out of service when its events exceed the configured limit.
#define HR_OUT(...)                                               \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

constexpr std::uint32_t WARNING_LEVEL = 0x30;

COMMONFEATUREINFO &info(HEALTH_DATA *hd) { return hd->HealthRequestData; }
std::uint8_t *mechs(HEALTH_DATA *hd) { return hd->HealthRequestStats.Mechanisms; }
const char *truth(std::uint32_t v) { return v ? "TRUE" : "FALSE"; }

}  // namespace

// Lays the struct over the raw bytes of the live record, so writes through the pointer persist
// there. The pointer hd must not be null.
HEALTHREQPRIVFIELDS *HealthRequestFields(HEALTH_DATA *hd) {
    return reinterpret_cast<HEALTHREQPRIVFIELDS *>(hd->HealthRequestStats.ucKind);
}

void UpdateAssetTagEVs() {
    if (OSPtrs.SetAssetTagsEVs) OSPtrs.SetAssetTagsEVs();
}

// The low number ties a repair to the entry it clears: 1 to 3 gives 3 with the warning bit, and 3
// back to 1 gives 3 with the repair bit. Likewise 1 to 2 gives 5, and 2 to 1 gives 5 with the
// repair bit.
std::uint32_t HealthRequestAction(std::uint8_t o, std::uint8_t n) {
    constexpr std::uint32_t W = ACTION_WARNING, R = ACTION_REPAIR;
    const bool to_good = n == 1, to_failed = n == 2;
    switch (o) {
    case 1:
        // The bitwise OR binds tighter than the conditional, so the warning bit belongs to the 3
        // alone and a failure stays a plain 5.
        return to_failed ? 5 : 3 | W;
    case 2:
        // Leaving the failed state sets the repair bit even when the new status is merely
        // degraded; that case carries the warning bit too.
        return to_good ? 5 | R : 5 | W | R;
    case 0:
    case 3:
        return to_good ? 3 | R : to_failed ? 5 : 5 | W;
    default:
        return to_good ? 5 | R : to_failed ? 5 : 5 | W;
    }
}

void InsrtBasicHealthRequestFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitBasicHealthRequest;
    b->pEnable = HandlerEnableBasicHealthRequest;
    b->pDisable = HandlerDisableBasicHealthRequest;
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusBasicHealthRequest;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicHealthRequest;
    b->pThresholdCheck = HandlerBasicHealthRequestThresholdCheck;
}

// Leaves init, enable, disable and the threshold check null, unlike the other two fillers.
void InsrtBasicHealthRequestPollingFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusBasicHealthRequest;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicHealthRequest;
}

void InsrtBasicHealthRequestPollingOnlyFuncs(OSFEATUREHNDLERS *b) {
    InsrtBasicHealthRequestFuncs(b);
    // Has to follow the call above, which fills this slot.
    b->pThresholdCheck = nullptr;
}

int HandlerInsrtBasicHealthRequest(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (!hd || index != 0 || !block) return 1;
    static const INSRTFUNCBLOCK fillers = {InsrtBasicHealthRequestFuncs, InsrtBasicHealthRequestPollingFuncs,
                                           InsrtBasicHealthRequestPollingOnlyFuncs, nullptr};
    block->pFtrMechs = mechs(hd);
    return OsHndHandlerInsrt(hd, mechs(hd), index, block, &fillers) ? 1 : 0;
}

// Returns 0 on every path, so the outcome shows in bit_Avail and not in the result.
std::uint32_t HandlerInitBasicHealthRequest(HEALTH_DATA *hd, std::uint8_t index) {
    if (hd && index == 0 && (info(hd).FeatureState & bit_Detected)) {
        // Starting from 1 means a first reading of 1 logs nothing, while a first reading of 2 is
        // logged as a failure.
        hd->BladeBlocks.ucEMHealthStatus = 1;
        hd->BladeBlocks.ucDataAvailable = 1;
        info(hd).DeviceState |= bit_PhysicallyPresent;
        if (OsHndHandlerInitialize(hd, mechs(hd), index)) info(hd).FeatureState |= bit_Avail;
    }
    // Runs even when hd is null or the feature was not detected.
    UpdateAssetTagEVs();
    return 0;
}

std::uint32_t HandlerEnableBasicHealthRequest(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a,
                                              std::uint8_t part_b, std::uint8_t hardware) {
    HR_OUT("\n********* ENABLE %d HEALTHREQUEST ************", index);
    if (!hd || index != 0) return 0;
    return KindEnable(hd, &info(hd), mechs(hd), index, part_a, part_b, hardware, HandlerDisableBasicHealthRequest);
}

std::uint32_t HandlerDisableBasicHealthRequest(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a,
                                               std::uint8_t part_b, std::uint8_t hardware) {
    HR_OUT("\n********* DISABLE %d HEALTHREQUEST ************", index);
    if (!hd || index != 0) return 0;
    return KindDisable(hd, &info(hd), mechs(hd), part_a, part_b, hardware);
}

void HandlerReadStatusBasicHealthRequest(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData || !b->pFtrState || b->pCurrFtr->ucFtrIndex != 0) return;
    HEALTH_DATA *hd = b->pHealthData;
    KindReadMonitorAndPresence(b, mechs(hd));
    HR_OUT("\nMonitor = %s", truth(b->pFtrState->ulStatus));
    HR_OUT("\nDetect = %s", truth(std::uint32_t(b->pFtrState->lAnalogReading)));
}

void HandlerProcessBasicHealthRequest(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData || !b->pFtrState || b->pCurrFtr->ucFtrIndex != 0) return;
    HEALTH_DATA *hd = b->pHealthData;
    HR_OUT("\n********* Processing HealthRequest %d ************", b->pCurrFtr->ucFtrIndex);
    BLADEDATA &blade = hd->BladeBlocks;
    const std::uint32_t now = b->pFtrState->ulStatus;
    // A steady status ends here, so a failure that lasts many polls is logged once.
    if (now == blade.ucEMHealthStatus) return;
    // Saved before the record is overwritten, because the action depends on both the old and the
    // new status.
    const std::uint8_t from = blade.ucEMHealthStatus;
    blade.ucEMHealthStatus = std::uint8_t(now);
    blade.ucDataAvailable = 1;
    OSACTION_INFO req;
    std::memset(&req, 0, sizeof req);
    req.Action.usDeviceType = DEV_HEALTH_REQUEST;
    req.Action.ulAction = HealthRequestAction(from, std::uint8_t(now));
    OsimlLogEvent(hd, &req, 0, 0);
    if (OSPtrs.AsyncNotify) OSPtrs.AsyncNotify(HEALTHREQ_NOTIFY);
}

// Returns 1 when the limit was exceeded and the feature was taken out of service, otherwise 0. The
// running state of the count is kept in the private record's Thresh.
std::uint32_t HandlerBasicHealthRequestThresholdCheck(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return 0;
    HEALTH_DATA *hd = b->pHealthData;
    HR_OUT("\n*** Check HealthRequest Threshold %d ***", b->pCurrFtr->ucFtrIndex);
    HEALTHREQPRIVFIELDS *p = HealthRequestFields(hd);
    if (!KindThresholdExceeded(hd, p->Entry.Common.ucFeatureParam1, p->Entry.Common.ucFeatureParam2, &p->Thresh))
        return 0;
    info(hd).DeviceState |= bit_PhysicallyFailed;
    KindTakeOutOfService(b);
    // Goes out at the warning level and not through HR_OUT, which uses the trace level.
    if (OSPtrs.OutErr)
        OSPtrs.OutErr(WARNING_LEVEL, "Monitoring of HealthRequest #%d has been disabled.\n", info(hd).ucId);
    return 1;
}
