// The ECC kind.
#include "driver/handlers/ecc/ecc.h"

#include <cstring>

#include "driver/features/groups.h"
#include "driver/hw/cru.h"
#include "driver/os/osptrs.h"
#include "driver/handlers/common/kind_common.h"
#include "driver/handlers/mem_protect/mem_protect.h"

// The output hook is optional. Arguments are evaluated only when it is set, so they must not have
// side effects; the do-while makes the macro a single statement.
#define ECC_OUT(...)                                              \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

constexpr std::uint16_t kExternalAccess = 0x400;   // Location bit

// The small accessors below do not check their arguments, so callers go through valid or
// bundle_index first.
bool valid(HEALTH_DATA *hd, std::uint8_t index) { return hd && index < MGMT_MAX_ECC; }
COMMONFEATUREINFO &info(HEALTH_DATA *hd, std::uint8_t i) { return hd->EccData[i].CommonInfo; }
std::uint8_t *mechs(HEALTH_DATA *hd, std::uint8_t i) { return hd->EccStats[i].Mechanisms; }
bool enabled(HEALTH_DATA *hd, std::uint8_t i) { return info(hd, i).FeatureState & bit_Enabled; }

// Writes *index only when it returns true. Callers leave their variable uninitialized and must
// return on false.
bool bundle_index(STATEMACHINEBUNDLE *b, std::uint8_t *index) {
    if (!b || !b->pHealthData || !b->pFtrState || !b->pCurrFtr) return false;
    if (b->pCurrFtr->ucFtrIndex >= MGMT_MAX_ECC) return false;
    *index = b->pCurrFtr->ucFtrIndex;
    return true;
}

}  // namespace

// Views the raw ucKind bytes as the private record, without a copy, so writes go straight into the
// health data. Neither argument is checked here.
ECCPRIVDATA *EccFields(HEALTH_DATA *hd, std::uint8_t index) {
    return reinterpret_cast<ECCPRIVDATA *>(hd->EccStats[index].ucKind);
}

void InsrtEccFuncs(OSFEATUREHNDLERS *b) {
    // Clearing comes first, as the assignments below fill only the slots this kind uses.
    KindClearSlots(b);
    b->pInit = HandlerInitEcc;
    b->pEnable = HandlerEnableEcc;
    b->pDisable = HandlerDisableEcc;
    b->pReadStatus = HandlerReadStatusEcc;
    // The slot wants a return value and HandlerVerifyStatusEcc returns none, so the wrapper hands
    // back ucFtrOk, or 0 for a null bundle.
    b->pVerifyStatus = [](STATEMACHINEBUNDLE *bundle) -> std::uint8_t {
        HandlerVerifyStatusEcc(bundle);
        return bundle ? bundle->ucFtrOk : 0;
    };
    b->pProcess = HandlerProcessEcc;
}

void InsrtEccPollingFuncs(OSFEATUREHNDLERS *b) { InsrtEccFuncs(b); }

// Returns 0 on success and 1 for bad arguments or when the common insertion reports anything but
// zero.
int HandlerInsrtEcc(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (!valid(hd, index) || !block) return 1;
    // Static, so the table outlives this call.
    static const INSRTFUNCBLOCK fillers = {InsrtEccFuncs, InsrtEccPollingFuncs, InsrtEccPollingFuncs, nullptr};
    block->pFtrMechs = mechs(hd, index);
    return OsHndHandlerInsrt(hd, mechs(hd, index), index, block, &fillers) ? 1 : 0;
}

// Returns 0 only when the feature was detected, the ROM call is present and the common
// initialization returns 1; otherwise bit_Avail is not set here. The memory refresh at the end
// runs in either case and does not change the result.
std::uint32_t HandlerInitEcc(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 1;
    std::uint32_t result = 1;
    if ((info(hd, index).FeatureState & bit_Detected) && OSPtrs.EccNmiRomCall &&
        OsHndHandlerInitialize(hd, mechs(hd, index), index) == 1) {
        info(hd, index).FeatureState |= bit_Avail;
        info(hd, index).DeviceState |= bit_PhysicallyPresent;
        ECC_OUT("\nEcc Detected");
        result = 0;
    }
    // Refresh the memory protection picture under the generation its own
    // Init chose (none without a memory record): settings first; only when
    // they read, online spare is supported and boards, modules (full SPD)
    // and capacities are read again.
    if (GetResMemConfig(hd)) {
        MemFields(hd)->ucSupportsOnlineSpare = 1;
        GetCartridgeInfo(hd);
        GetSocketInfo(hd, 1);
        GetMemoryCapacities(hd);
    }
    return result;
}

std::uint32_t HandlerEnableEcc(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                               std::uint8_t hardware) {
    if (!valid(hd, index)) return 0;
    // Written before KindEnable runs, so the message does not show that enabling succeeded.
    ECC_OUT("\n********* ENABLING  ECC ************");
    return KindEnable(hd, &info(hd, index), mechs(hd, index), index, part_a, part_b, hardware, HandlerDisableEcc);
}

std::uint32_t HandlerDisableEcc(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                std::uint8_t hardware) {
    if (!valid(hd, index)) return 0;
    ECC_OUT("\n********* DISABLE %d ECC ************", int(index));
    return KindDisable(hd, &info(hd, index), mechs(hd, index), part_a, part_b, hardware);
}

// Fetches at most one firmware answer per state: once ucFuncReadDone is set, the stored answer is
// not overwritten. A ROM call returning anything but 1 leaves the flag clear, and
// HandlerVerifyStatusEcc then reports 0.
void HandlerReadStatusEcc(STATEMACHINEBUNDLE *b) {
    std::uint8_t index;
    if (!bundle_index(b, &index)) return;
    FTRSTATE *st = b->pFtrState;
    if (!enabled(b->pHealthData, index) || !OSPtrs.EccNmiRomCall || st->ucFuncReadDone) return;
    if (OSPtrs.EccNmiRomCall(1, st->ucFuncReadData) == 1) st->ucFuncReadDone = 1;
}

void HandlerVerifyStatusEcc(STATEMACHINEBUNDLE *b) {
    std::uint8_t index;
    if (!bundle_index(b, &index)) return;
    const FTRSTATE *st = b->pFtrState;
    // Byte 0 of the answer must be nonzero too, so a call that worked but brought no error is not
    // passed on as one.
    b->ucFtrOk = (enabled(b->pHealthData, index) && OSPtrs.EccNmiRomCall && st->ucFuncReadDone == 1 &&
                  st->ucFuncReadData[0] != 0)
                     ? 1
                     : 0;
}

void EccReaction(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t location_index, const std::uint8_t *loc) {
    if (!valid(hd, index) || !loc) return;
    COMMONFEATUREINFO &ci = info(hd, index);
    // Slot goes into the low byte, then module, then the extra byte: slot 1, module 2, extra 0
    // gives 0x000201.
    const std::uint32_t location = std::uint32_t(loc[0]) | std::uint32_t(loc[1]) << 8 | std::uint32_t(loc[2]) << 16;
    if (hd->CruStatus & CRU_MEMMODULE) {
        CRUCALLS rec;
        std::memset(&rec, 0, sizeof rec);
        rec.ucCallType = 1;
        rec.ucFunction = 5;
        rec.ucSubFunction = 1;
        rec.uBC = location;
        CruSetState(&rec, hd, 1, 1, (ci.Location & kExternalAccess) ? 1 : 0);
    }
    std::uint32_t action = 4;
    // The switch-over replaces the normal reaction, so neither shutdown nor warning is added to
    // action 14. The cleared header flag is how HandlerProcessEcc learns of it.
    if (ResMemOnlineSpareMemorySwitchover(location)) {
        hd->EccHeader.ucReachedWarrantyThreshold = 0;
        action = 14;
    } else {
        if (ci.Reaction & bit_ShutdownReq) action |= ACTION_SHUTDOWN;
        // bit_Shutdown counts only while GetEAAS is present and returns 1; bit_ShutdownReq above
        // needs no such condition.
        if ((ci.Reaction & bit_Shutdown) && OSPtrs.GetEAAS && OSPtrs.GetEAAS() == 1) action |= ACTION_SHUTDOWN;
        if (ci.Reaction & bit_DisplayWarning) action |= ACTION_WARNING;
    }
    OSACTION_INFO req;
    std::memset(&req, 0, sizeof req);
    req.Action.usDeviceType = DEV_ECC;
    req.Action.ulAction = action;
    OsimlLogEvent(hd, &req, index, location_index);
}

void HandlerProcessEcc(STATEMACHINEBUNDLE *b) {
    std::uint8_t index;
    if (!bundle_index(b, &index)) return;
    HEALTH_DATA *hd = b->pHealthData;
    const std::uint8_t *ans = b->pFtrState->ucFuncReadData;
    b->ucFtrOk = 0;
    if (!enabled(hd, index) || !OSPtrs.EccNmiRomCall) return;
    // A nonzero byte 7 marks an error that is not to be counted. The pass is fine and no location
    // entry is taken for it.
    if (ans[7] != 0) {
        b->ucFtrOk = 1;
        return;
    }
    ECCPRIVDATA *p = EccFields(hd, index);
    int at = -1;
    // Stops at the first entry that is free or matches. Entries are taken from the front and not
    // freed here, so a match cannot lie behind a free one. The extra byte plays no part in the
    // match.
    for (int i = 0; i < ECC_LOCATIONS; ++i) {
        const ECCLOCATION &l = p->EccLocation[i];
        if (!l.ucInUse || (l.ucSlot == ans[4] && l.ucModule == ans[5])) {
            at = i;
            break;
        }
    }
    bool fresh = false;
    if (at < 0) {
        // all in use: the last entry is taken over, and it is that entry
        // (with its counts and bits restarted) that is handed on
        at = ECC_LOCATIONS - 1;
        std::memset(&p->EccLocation[at], 0, sizeof(ECCLOCATION));
        fresh = true;
    }
    ECCLOCATION &l = p->EccLocation[at];
    if (!l.ucInUse || fresh) {
        l.ucInUse = 1;
        l.ucSlot = ans[4];
        l.ucModule = ans[5];
        l.ucExtra = ans[6];
        // Threshold and window are copied when the entry is taken, so a later change to Entry does
        // not reach locations already in use.
        l.ucEventThreshold = p->Entry.EccParam1;
        l.ucEventWindow = p->Entry.EccParam2;
    }
    // This location has had its event. ucFtrOk stays 0 from above, and nothing more is counted or
    // logged for it.
    if (l.ucReached) return;
    ECC_OUT("Count = %d", int(l.ulThreshEventCount));
    // the packed entry's counters go through aligned copies
    std::uint32_t count = l.ulThreshEventCount, last = l.ulThreshLastTime, elapsed = l.ulThreshElapsed;
    const std::uint32_t exceeded = ThresholdExceeded(hd, l.ucEventThreshold, &count, &last, &elapsed, l.ucEventWindow);
    // Written back before the result is looked at, so the count survives to the next error. With a
    // threshold of 3, three errors in the window pass and the fourth exceeds it.
    l.ulThreshEventCount = count;
    l.ulThreshLastTime = last;
    l.ulThreshElapsed = elapsed;
    if (!exceeded) {
        b->ucFtrOk = 1;
        return;
    }
    b->pCurrFtr->ucFtrFlags &= std::uint8_t(~0x40);
    // Must be set before EccReaction, which clears it on a switch-over; the test after the call
    // relies on that.
    hd->EccHeader.ucReachedWarrantyThreshold = 1;
    l.ucReached = 1;
    const std::uint8_t loc[3] = {l.ucSlot, l.ucModule, l.ucExtra};
    EccReaction(hd, index, std::uint8_t(at), loc);
    // Zero here means the online spare took over. The pass then counts as good, the 0x40 flag
    // removed above is restored and the count starts again.
    if (hd->EccHeader.ucReachedWarrantyThreshold == 0) {
        b->ucFtrOk = 1;
        b->pCurrFtr->ucFtrFlags |= 0x40;
        l.ulThreshEventCount = 0;
    }
}
