// The VRM kind: the monitor (slot 1) says whether the VRM works, the
// presence mechanism (slot 3) whether it is there. Insertion, removal,
// failure and recovery are each reported once; only failures and the loss
// or return of a group's redundancy reach the IML.
#include "driver/handlers/basic_vrm/basic_vrm.h"

#include <cstring>

#include "driver/features/ftrhnd.h"
#include "driver/os/osptrs.h"

// Trace output is dropped when the OS layer supplies no OutErr hook. The do/while wrapper makes
// the macro a single statement, so it can stand in an unbraced if.
#define VRM_OUT(...)                                              \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

constexpr std::uint32_t WARNING_LEVEL = 0x30;

// The helpers below index their arrays unchecked, so the entry points must pass this test before
// they use pub, mechs or BasicVrmFields.
bool valid(HEALTH_DATA *hd, std::uint8_t index) { return hd && index < MGMT_MAX_DCDC; }
DCDCBLOCKS &pub(HEALTH_DATA *hd, std::uint8_t i) { return hd->DcDcData[i]; }
std::uint8_t *mechs(HEALTH_DATA *hd, std::uint8_t i) { return hd->DcDcStats[i].Mechanisms; }
const std::uint8_t *monitor(HEALTH_DATA *hd, std::uint8_t i) { return mechs(hd, i) + MECHPOS_MEMBER0; }
const std::uint8_t *presence(HEALTH_DATA *hd, std::uint8_t i) { return mechs(hd, i) + MECHPOS_PRESENCE; }

void set_state(COMMONFEATUREINFO &c, std::uint16_t bit, bool on) { KindSetDeviceBit(&c, bit, on); }

OSACTION_INFO request(std::uint32_t action) {
    OSACTION_INFO r;
    std::memset(&r, 0, sizeof r);
    r.Action.usDeviceType = DEV_DCDC;
    r.Action.ulAction = action;
    return r;
}

bool bundle_vrm(STATEMACHINEBUNDLE *b, std::uint8_t *index) { return KindBundleIndex(b, MGMT_MAX_DCDC, index); }

// The count is clamped to MGMT_MAX_DCDC, so the group loops cannot run past the records even if
// the chassis header claims more.
int parsed(HEALTH_DATA *hd) {
    return hd->DcDcHeader.ucNumSupportedByChassis < MGMT_MAX_DCDC ? hd->DcDcHeader.ucNumSupportedByChassis
                                                                  : MGMT_MAX_DCDC;
}

// A record that belongs to the redundancy group `id`.
bool in_group(const COMMONFEATUREINFO &c, unsigned id) {
    // The group number alone is not enough: a record without data, or one not marked redundant
    // capable, neither counts towards the group nor takes its state.
    return c.ucDataAvailable && RedGroupId(c.RedGroup) == id && (c.RedGroup & bit_RedundantCapable);
}

}  // namespace

// The private fields overlay the raw bytes of ucKind; the static_asserts in the header keep them
// within that area and at the offsets the parser and composer use. The index is not checked here.
VRMPRIVFIELDS *BasicVrmFields(HEALTH_DATA *hd, std::uint8_t index) {
    return reinterpret_cast<VRMPRIVFIELDS *>(hd->DcDcStats[index].ucKind);
}

// ---- table fillers ------------------------------------------------------------------------------

void InsrtBasicVrmFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitBasicVrm;
    b->pEnable = HandlerEnableBasicVrm;
    b->pDisable = HandlerDisableBasicVrm;
    b->pReadStatus = HandlerReadStatusBasicVrm;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicVrm;
    b->pThresholdCheck = HandlerBasicVrmThresholdCheck;
}

// A polling node reads, verifies and processes only. Init, enable, disable and the threshold check
// are filled in by InsrtBasicVrmFuncs alone.
void InsrtBasicVrmPollingFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pReadStatus = HandlerReadStatusBasicVrm;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicVrm;
}

int HandlerInsrtBasicVrm(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (!valid(hd, index) || !block) return 1;
    static const INSRTFUNCBLOCK fillers = {InsrtBasicVrmFuncs, InsrtBasicVrmPollingFuncs, InsrtBasicVrmPollingFuncs,
                                           nullptr};
    block->pFtrMechs = mechs(hd, index);
    return OsHndHandlerInsrt(hd, mechs(hd, index), index, block, &fillers) & 0xFF;
}

// ---- operations ---------------------------------------------------------------------------------

std::uint32_t HandlerInitBasicVrm(HEALTH_DATA *hd, std::uint8_t index) {
    // The result is 0 on every path, so it says nothing about success; bit_Avail in FeatureState
    // does.
    if (!valid(hd, index)) return 0;
    COMMONFEATUREINFO &c = pub(hd, index).CommonInfo;
    if (!(c.FeatureState & bit_Detected)) return 0;
    FTRSTATE state;
    if (!KindInitReadPass(hd, index, mechs(hd, index), HandlerReadStatusBasicVrm, &state)) return 0;
    const bool present = OsHndHandlerPresent(presence(hd, index), &state);
    set_state(c, bit_PhysicallyPresent, present);
    // The monitor is not judged during init. With the failed mark cleared, a VRM that is present
    // but not working looks newly failed to the first processing pass, which then reports it.
    if (present) set_state(c, bit_PhysicallyFailed, false);
    // This must follow the presence and failed marks, because the group count reads them. Log 0
    // sets the group's starting state without an event.
    DealWithRedundantBasicVrm(hd, index, 0);
    // Seeding the previous presence keeps the first processing pass from reporting a VRM that was
    // there from the start as inserted.
    BasicVrmFields(hd, index)->ucPrevPresent = present ? 1 : 0;
    if (present && OsHndHandlerInitialize(hd, mechs(hd, index), index)) c.FeatureState |= bit_Avail;
    return 0;
}

std::uint32_t HandlerEnableBasicVrm(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                    std::uint8_t hardware) {
    VRM_OUT("\n********* ENABLE %d VRM ************", index);
    if (!valid(hd, index)) return 0;
    return KindEnable(hd, &pub(hd, index).CommonInfo, mechs(hd, index), index, part_a, part_b, hardware,
                      HandlerDisableBasicVrm);
}

std::uint32_t HandlerDisableBasicVrm(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                     std::uint8_t hardware) {
    VRM_OUT("\n********* DISABLE %d VRM ************", index);
    if (!valid(hd, index)) return 0;
    return KindDisable(hd, &pub(hd, index).CommonInfo, mechs(hd, index), part_a, part_b, hardware);
}

void HandlerReadStatusBasicVrm(STATEMACHINEBUNDLE *b) {
    std::uint8_t index;
    if (!bundle_vrm(b, &index)) return;
    KindReadMonitorAndPresence(b, mechs(b->pHealthData, index));
}

// An ASIC line by its polarity (descriptor byte 3 bit 5: 1 works while
// high); an ASIC function read by its polarity (byte 9 bit 2) in truth
// mode, or, with byte 9 bit 1, against the expected value in byte 13.
std::uint8_t BasicVrmWorking(HEALTH_DATA *hd, std::uint8_t index, const FTRSTATE *state) {
    if (!valid(hd, index) || !state) return 0;
    const std::uint8_t *m = monitor(hd, index);
    const std::uint32_t status = state->ulStatus;
    // Any monitor other than an ASIC line or function read counts as not working, so a present VRM
    // with such a monitor is processed as failed.
    if (m[0] != MECH_ASIC) return 0;
    if (m[1] == MECH_ASIC_GPI) {
        const bool high = (m[3] >> 5) & 1;
        // With byte 3 = 0x20 a status of 0x10 means working and 0 means failed; with byte 3 = 0 it
        // is the reverse.
        return (high ? status != 0 : status == 0) ? 1 : 0;
    }
    if (m[1] == MECH_ASIC_FUNCREAD) {
        const bool high = (m[9] >> 2) & 1;
        // Example: byte 9 = 0x06 and byte 13 = 5 make status 5 working and status 4 failed. With
        // byte 9 = 0x02 the polarity flips, so 5 is failed and 4 is working.
        if ((m[9] >> 1) & 1) return ((status == m[13]) == high) ? 1 : 0;
        return ((status != 0) == high) ? 1 : 0;
    }
    return 0;
}

void HandlerProcessBasicVrm(STATEMACHINEBUNDLE *b) {
    std::uint8_t index;
    if (!bundle_vrm(b, &index)) return;
    HEALTH_DATA *hd = b->pHealthData;
    COMMONFEATUREINFO &c = pub(hd, index).CommonInfo;
    VRMPRIVFIELDS *p = BasicVrmFields(hd, index);
    const bool present = OsHndHandlerPresent(presence(hd, index), b->pFtrState);
    bool working = BasicVrmWorking(hd, index, b->pFtrState);
    // This is the mark left by earlier passes; comparing it with the new reading is what makes a
    // failure or a recovery count once.
    const bool failed = c.DeviceState & bit_PhysicallyFailed;
    OSACTION_INFO r = request(0);
    // The reaction stays 0 for insertion and removal, so these never ask for a shutdown, blowout
    // or warning.
    std::uint16_t reaction = 0;
    bool taken = true, failure = false;
    if (p->ucPrevPresent && !present) {
        VRM_OUT("VRM %d has been REMOVED", index);
        working = false;
        r.Action.ulAction = VRM_ACTION_REMOVED;
    } else if (present && !working && !failed) {
        VRM_OUT("VRM %d has FAILED", index);
        r.Action.ulAction = VRM_ACTION_FAILURE;
        reaction = c.Reaction;
        failure = true;
    } else if (present && working && failed) {
        // Tested ahead of insertion: a VRM that comes back working while still marked failed is
        // handled as a repair, with its reaction.
        VRM_OUT("VRM %d has Healed", index);
        r.Action.ulAction = VRM_ACTION_FAILURE | ACTION_REPAIR;
        reaction = c.Reaction;
    } else if (!p->ucPrevPresent && present) {
        VRM_OUT("VRM %d has been INSERTED", index);
        r.Action.ulAction = VRM_ACTION_INSERTED;
    } else {
        taken = false;
    }
    // a removed VRM is marked failed as well
    set_state(c, bit_PhysicallyPresent, present);
    set_state(c, bit_PhysicallyFailed, !working);
    p->ucPrevPresent = present ? 1 : 0;
    // Not OK is returned only by the pass that discovers the failure; later passes over the same
    // failed VRM set 1 again.
    b->ucFtrOk = failure ? 0 : 1;
    if (!taken) return;
    // Both calls read the device bits written above. The VRM's own event goes first, with the
    // reaction fetched before the group is recomputed, so the failure that costs the group its
    // redundancy still acts on the redundant reaction.
    DealWithSingleBasicVrm(hd, index, &r, reaction);
    DealWithRedundantBasicVrm(hd, index, 1);
}

std::uint32_t HandlerBasicVrmThresholdCheck(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return 0;
    const std::uint8_t index = b->pCurrFtr->ucFtrIndex;
    HEALTH_DATA *hd = b->pHealthData;
    if (!valid(hd, index)) return 0;
    VRMPRIVFIELDS *p = BasicVrmFields(hd, index);
    if (!KindThresholdExceeded(hd, p->Entry.Common.ucFeatureParam1, p->Entry.Common.ucFeatureParam2, &p->Thresh))
        return 0;
    COMMONFEATUREINFO &c = pub(hd, index).CommonInfo;
    // The mark is set whatever the monitor reads. It must precede the two calls: the first would
    // otherwise turn the action into a repair, and the second would count this VRM as working.
    c.DeviceState |= bit_PhysicallyFailed;
    OSACTION_INFO r = request(VRM_ACTION_FAILURE);
    DealWithSingleBasicVrm(hd, index, &r, c.Reaction);
    DealWithRedundantBasicVrm(hd, index, 1);
    KindTakeOutOfService(b);
    if (OSPtrs.OutErr) OSPtrs.OutErr(WARNING_LEVEL, "Monitoring of VRM #%d has been disabled.\n", c.ucId);
    return 1;
}

void DealWithSingleBasicVrm(HEALTH_DATA *hd, std::uint8_t index, OSACTION_INFO *req, std::uint16_t reaction) {
    if (!valid(hd, index) || !req) return;
    std::uint32_t &a = req->Action.ulAction;
    req->Action.usDeviceType = DEV_DCDC;
    // The failed mark decides the repair bit and overrides what the caller passed. A working VRM's
    // insertion thus goes out as a repair, a removal does not.
    if (pub(hd, index).CommonInfo.DeviceState & bit_PhysicallyFailed)
        a &= ~ACTION_REPAIR;
    else
        a |= ACTION_REPAIR;
    if (reaction & bit_ShutdownReq) a |= ACTION_SHUTDOWN;
    // The automatic shutdown needs the GetEAAS hook to exist and return 1, whereas bit_ShutdownReq
    // above is unconditional.
    if ((reaction & bit_Shutdown) && OSPtrs.GetEAAS && OSPtrs.GetEAAS() == 1) a |= ACTION_SHUTDOWN;
    if (reaction & bit_Blowout) a |= ACTION_BLOWOUT;   // no vote is counted
    if (reaction & bit_DisplayWarning) a |= ACTION_WARNING;
    BasicVrmReaction(hd, req, index);
}

void DealWithRedundantBasicVrm(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t log) {
    if (!valid(hd, index)) return;
    const COMMONFEATUREINFO &me = pub(hd, index).CommonInfo;
    if (!(me.RedGroup & bit_RedundantCapable)) return;
    const unsigned id = RedGroupId(me.RedGroup);
    const int count = parsed(hd);
    unsigned needed = RedNumberRequired(me.RedGroup);
    bool redundant = false;
    // Counts down over present, unfailed members. If 2 are needed and one of three has failed, the
    // other two bring it to 0 and the group is redundant. A requirement of 0 skips the loop and
    // leaves it not redundant.
    for (int i = 0; i < count && needed > 0; ++i) {
        const COMMONFEATUREINFO &c = hd->DcDcData[i].CommonInfo;
        if (!in_group(c, id) || !(c.DeviceState & bit_PhysicallyPresent) || (c.DeviceState & bit_PhysicallyFailed))
            continue;
        if (--needed == 0) redundant = true;
    }
    const bool marked = me.DeviceState & bit_GroupIsRedundant;
    // The loop below gives the members the same mark, so this VRM's own mark stands for the group.
    // Stopping when nothing changed prevents repeated redundancy events.
    if (redundant == marked) return;
    for (int i = 0; i < count; ++i) {
        COMMONFEATUREINFO &c = hd->DcDcData[i].CommonInfo;
        if (!in_group(c, id)) continue;
        const SHAFTFEATUREENTRY &e = BasicVrmFields(hd, std::uint8_t(i))->Entry.Common;
        set_state(c, bit_GroupIsRedundant, redundant);
        // Each member switches to the reaction from its own table entry, which governs its next
        // failure or recovery.
        c.Reaction = redundant ? e.RedReaction : e.NonRedReaction;
    }
    if (!log) return;
    // Here the repair bit follows the group, not this VRM, so the request bypasses
    // DealWithSingleBasicVrm. It carries no shutdown bit and is therefore only logged.
    OSACTION_INFO r = request(VRM_ACTION_REDUNDANCY | ACTION_WARNING | (redundant ? ACTION_REPAIR : 0));
    BasicVrmReaction(hd, &r, index);
}

void BasicVrmReaction(HEALTH_DATA *hd, OSACTION_INFO *req, std::uint8_t index) {
    if (!valid(hd, index) || !req) return;
    OsimlLogEvent(hd, req, index, 0);
    const std::uint32_t a = req->Action.ulAction;
    if (!(a & ACTION_SHUTDOWN)) return;
    // One record for every VRM: the list refers to it.
    SHUTDOWNREQUEST &r = hd->DcDcShutdownRequest;
    r.ulReasonType = VRM_SHUTDOWN_REASON;
    // A recovery carries the same shutdown bit as the failure did; together with the repair bit it
    // withdraws the request instead of adding one.
    if (a & ACTION_REPAIR) {
        OsShtDwnCancelShutdownRequest(hd, &hd->ShutdownList, &r, 1);
        return;
    }
    r.ulAbortReasonType = VRM_SHUTDOWN_ABORT;
    r.bAllowAbort = 1;
    r.ulPriority = 3;
    // The record is shared, so it names the VRM that asked last.
    r.ulFeatureId = pub(hd, index).CommonInfo.ucId;
    r.usCountdownLength = 0;
    r.ucOption = 1;
    OsShtDwnAddShutdownRequest(hd, &hd->ShutdownList, &r, 0);
}
