// The basic power supply kind: the monitor (slot 1) says whether the supply
// works, the presence mechanism (slot 3) whether it is there. Hot-plug
// supplies report insertion and removal; every supply reports failure and
// recovery, keeps its redundancy group's verdict and swaps the reaction in
// force between the record's redundant and non-redundant words.
#include "driver/handlers/basic_ps/basic_ps.h"

#include <cstring>

#include "driver/features/fru.h"
#include "driver/features/ftrhnd.h"
#include "driver/hw/iic.h"
#include "driver/os/osptrs.h"

// The do/while makes the macro a single statement, so it can stand before an else. OutErr may be
// null, and then the trace is dropped.
#define PS_OUT(...)                                               \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

constexpr std::uint32_t WARNING_LEVEL = 0x30;
constexpr std::uint8_t SUB_FRU = 7;
constexpr std::uint32_t REDUNDANCY_SETTLE_US = 100;

// The accessors below index the arrays unchecked, so each entry point must pass this test, or
// bundle_supply, before using them.
bool valid(HEALTH_DATA *hd, std::uint8_t index) { return hd && index < MGMT_MAX_POWER_SUPPLIES; }
POWERSUPPLYBLOCKS &pub(HEALTH_DATA *hd, std::uint8_t i) { return hd->PowerData[i]; }
std::uint8_t *mechs(HEALTH_DATA *hd, std::uint8_t i) { return hd->PowerStats[i].Mechanisms; }
const std::uint8_t *monitor(HEALTH_DATA *hd, std::uint8_t i) { return mechs(hd, i) + MECHPOS_MEMBER0; }
const std::uint8_t *presence(HEALTH_DATA *hd, std::uint8_t i) { return mechs(hd, i) + MECHPOS_PRESENCE; }

bool failed(const POWERSUPPLYBLOCKS &p) { return p.CommonInfo.DeviceState & bit_PhysicallyFailed; }
void set_failed(POWERSUPPLYBLOCKS &p, bool on) { KindSetDeviceBit(&p.CommonInfo, bit_PhysicallyFailed, on); }
// Presence is held twice, as a device state bit and as a byte of the power record. Changing it
// only here keeps the two in step.
void set_present(POWERSUPPLYBLOCKS &p, bool on) {
    KindSetDeviceBit(&p.CommonInfo, bit_PhysicallyPresent, on);
    p.PowerSupplyPower.ucPresent = on ? 1 : 0;
}
bool hot_plug(const POWERSUPPLYBLOCKS &p) { return p.PowerSupplyBasic.PsDescriptor & PSDESCRIPTOR::bit_HotPlug; }

// The whole request is zeroed first, so no stack contents reach the event log through fields that
// are not set here.
OSACTION_INFO request(std::uint32_t action) {
    OSACTION_INFO r;
    std::memset(&r, 0, sizeof r);
    r.Action.usDeviceType = DEV_PS;
    r.Action.ulAction = action;
    return r;
}

bool bundle_supply(STATEMACHINEBUNDLE *b, std::uint8_t *index) {
    return KindBundleIndex(b, MGMT_MAX_POWER_SUPPLIES, index);
}

// The supply failed (or was found so by its event threshold): the failure
// with the reaction in force, then the group.
void report_failure(HEALTH_DATA *hd, std::uint8_t index) {
    // The failed bit must be set first, because DealWithSingleBasicPS reads it to choose between
    // failure and repair. The single report also comes before the group update, so it uses the
    // reaction in force before this failure could change the group's verdict: a supply in a
    // redundant group still reports with its redundant word.
    set_failed(pub(hd, index), true);
    OSACTION_INFO r = request(PS_ACTION_FAILURE);
    DealWithSingleBasicPS(hd, index, &r, pub(hd, index).CommonInfo.Reaction);
    DealWithRedundantBasicPS(hd, index, 1);
}

}  // namespace

// The fields are an overlay on the raw ucKind bytes; the header's static_asserts keep the size and
// offsets within bounds. The index is not checked here.
PSPRIVFIELDS *BasicPSFields(HEALTH_DATA *hd, std::uint8_t index) {
    return reinterpret_cast<PSPRIVFIELDS *>(hd->PowerStats[index].ucKind);
}

std::uint8_t *BasicPSFruImage(HEALTH_DATA *hd, std::uint8_t index) { return hd->PowerStats[index].ucVariant; }

// ---- table fillers ------------------------------------------------------------------------------

void InsrtBasicPSFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitBasicPS;
    b->pEnable = HandlerEnableBasicPS;
    b->pDisable = HandlerDisableBasicPS;
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusBasicPS;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicPS;
    b->pThresholdCheck = HandlerBasicPSThresholdCheck;
}

// The polling blocks carry only the read, verify and process steps. Init, Enable, Disable and the
// threshold check belong to the main block alone.
void InsrtBasicPSPollingFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusBasicPS;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicPS;
}

// Returns 0 on success and 1 on failure. The group is joined only after the common insertion has
// succeeded, so a supply that could not be inserted is never a member.
int HandlerInsrtBasicPS(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (!valid(hd, index) || !block) return 1;
    static const INSRTFUNCBLOCK fillers = {InsrtBasicPSFuncs, InsrtBasicPSPollingFuncs, InsrtBasicPSPollingFuncs,
                                           nullptr};
    block->pFtrMechs = mechs(hd, index);
    if (OsHndHandlerInsrt(hd, mechs(hd, index), index, block, &fillers)) return 1;
    PSPRIVFIELDS *p = BasicPSFields(hd, index);
    COMMONFEATUREINFO &info = pub(hd, index).CommonInfo;
    // A null group means the supply stands alone, and DealWithRedundantBasicPS then returns at
    // once. The pointer is cleared first so that group ID 0 cannot leave an old value behind.
    p->pRedGroup = nullptr;
    if (RedGroupId(info.RedGroup) != 0)
        p->pRedGroup = OsGrpAddFeature(hd, &hd->PowerGroups, index, info.RedGroup, &info, 0);
    return 0;
}

// ---- operations ---------------------------------------------------------------------------------

std::uint32_t HandlerInitBasicPS(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    POWERSUPPLYBLOCKS &ps = pub(hd, index);
    // An undetected supply is left untouched, and not even the alive count is refreshed for it.
    if (!(ps.CommonInfo.FeatureState & bit_Detected)) return 0;
    FTRSTATE state;
    if (KindInitReadPass(hd, index, mechs(hd, index), HandlerReadStatusBasicPS, &state, OsHndHandlerSetup)) {
        PSPRIVFIELDS *p = BasicPSFields(hd, index);
        const bool present = OsHndHandlerPresent(presence(hd, index), &state);
        set_present(ps, present);
        // The supply starts as not failed whatever the monitor says. If it does not work, the
        // first processing pass sees a change from good to failed and reports it in the usual way.
        set_failed(ps, false);
        if (!present) {
            // an absent supply counts as removed: its first removal is not logged again
            const OSACTION_INFO removed = request(PS_ACTION_REMOVED);
            OsimlSaveEventBits(&removed, &p->Book.Evt.ucRepaired, &p->Book.Evt.ucLogged);
        }
        // With log 0 the group verdict and the members' reactions are settled without an event,
        // since nothing has happened yet at start-up.
        DealWithRedundantBasicPS(hd, index, 0);
        // This is the baseline for HandlerProcessBasicPS: insertion and removal are found by
        // comparing the present reading with it.
        p->ucPrevPresent = present ? 1 : 0;
        // An empty hot-plug bay is still made available, otherwise a later insertion would go
        // unnoticed. An absent supply that cannot be hot-plugged does not become available.
        if ((present || hot_plug(ps)) && OsHndHandlerInitialize(hd, mechs(hd, index), index))
            ps.CommonInfo.FeatureState |= bit_Avail;
        if (present) HandlerGetPSEEPROMData(hd, index);
    }
    BasicPSCurrentAlive(hd);
    return 0;
}

std::uint32_t HandlerEnableBasicPS(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                   std::uint8_t hardware) {
    PS_OUT("ENABLE %d PS", index);
    if (!valid(hd, index)) return 0;
    return KindEnable(hd, &pub(hd, index).CommonInfo, mechs(hd, index), index, part_a, part_b, hardware,
                      HandlerDisableBasicPS);
}

std::uint32_t HandlerDisableBasicPS(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                    std::uint8_t hardware) {
    PS_OUT("DISABLE %d PS", index);
    if (!valid(hd, index)) return 0;
    return KindDisable(hd, &pub(hd, index).CommonInfo, mechs(hd, index), part_a, part_b, hardware);
}

void HandlerReadStatusBasicPS(STATEMACHINEBUNDLE *b) {
    std::uint8_t index;
    if (!bundle_supply(b, &index)) return;
    KindReadMonitorAndPresence(b, mechs(b->pHealthData, index));
}

// An ASIC line by its polarity (descriptor byte 3 bit 5: 1 works while
// high); an ASIC function read by its polarity (byte 9 bit 2) against 0,
// or, with byte 9 bit 1, against the expected value in byte 13.
std::uint8_t BasicPSWorking(HEALTH_DATA *hd, std::uint8_t index, const FTRSTATE *state) {
    // A 0 here means not working, so an invalid argument or a monitor of another type also reads
    // as not working.
    if (!valid(hd, index) || !state) return 0;
    const std::uint8_t *m = monitor(hd, index);
    const std::uint32_t status = state->ulStatus;
    if (m[0] != MECH_ASIC) return 0;
    if (m[1] == MECH_ASIC_GPI) {
        const bool high = (m[3] >> 5) & 1;
        return (high ? status != 0 : status == 0) ? 1 : 0;
    }
    if (m[1] == MECH_ASIC_FUNCREAD) {
        // Example with 3 in byte 13: byte 9 = 0x06 works only while the status is 3, and 0x02
        // works for every status but 3. Without the compare bit byte 13 is ignored: 0x04 works on
        // any status but 0, and 0x00 only on 0.
        const bool high = (m[9] >> 2) & 1;
        const bool compare = (m[9] >> 1) & 1;
        const std::uint8_t expected = m[13];
        if (!high) return (compare ? status != expected : status == 0) ? 1 : 0;
        return (compare ? status == expected : status != 0) ? 1 : 0;
    }
    return 0;
}

// Handles at most one transition per pass, with insertion and removal tested before failure and
// recovery. Each branch updates the stored state, so the same reading on the next pass is no
// longer a change and is not reported twice.
void HandlerProcessBasicPS(STATEMACHINEBUNDLE *b) {
    std::uint8_t index;
    if (!bundle_supply(b, &index)) return;
    HEALTH_DATA *hd = b->pHealthData;
    POWERSUPPLYBLOCKS &ps = pub(hd, index);
    PSPRIVFIELDS *p = BasicPSFields(hd, index);
    const bool present = OsHndHandlerPresent(presence(hd, index), b->pFtrState);
    const bool working = BasicPSWorking(hd, index, b->pFtrState);
    const bool hot = hot_plug(ps);
    // Taken before any branch changes the bit, because the branches must know what the supply was,
    // not what it has just become.
    const bool was_failed = failed(ps);
    b->ucFtrOk = 1;

    if (!p->ucPrevPresent && present && hot) {
        PS_OUT("PS %d has been INSERTED", index);
        set_present(ps, true);
        p->ucPrevPresent = 1;
        // The bay may now hold a different supply, so the serial and model numbers are read again.
        HandlerGetPSEEPROMData(hd, index);
        OSACTION_INFO r = request(PS_ACTION_INSERTED);
        BasicPSReaction(hd, &r, index);
        if (working) {
            set_failed(ps, false);
            // The group is updated before the single report here, so the reaction passed on is the
            // one that holds with this supply back in its group.
            DealWithRedundantBasicPS(hd, index, 1);
            // A supply that was failed before its removal reports its failure as repaired; one
            // that was not has no failure code to report.
            OSACTION_INFO s = request(was_failed ? PS_ACTION_FAILURE : 0);
            DealWithSingleBasicPS(hd, index, &s, ps.CommonInfo.Reaction);
        } else if (!was_failed) {
            set_failed(ps, true);
            OSACTION_INFO s = request(PS_ACTION_FAILURE);
            // A reaction of 0 adds no shutdown, blowout or warning bit, so a supply that arrives
            // dead is reported as a plain failure.
            DealWithSingleBasicPS(hd, index, &s, 0);
        }
    } else if (p->ucPrevPresent && !present && hot) {
        PS_OUT("PS %d has been REMOVED", index);
        set_present(ps, false);
        p->ucPrevPresent = 0;
        OSACTION_INFO r = request(PS_ACTION_REMOVED);
        BasicPSReaction(hd, &r, index);
        // A supply that had already failed reports only its removal. Its failed bit stays set
        // while the bay is empty, and the insertion branch uses it to decide whether a repair is
        // due.
        if (!was_failed) {
            OSACTION_INFO s = request(0);
            DealWithSingleBasicPS(hd, index, &s, ps.CommonInfo.Reaction);
            DealWithRedundantBasicPS(hd, index, 1);
        }
    } else if (!working && !was_failed && (!hot || present)) {
        PS_OUT("PS %d has FAILED", index);
        report_failure(hd, index);
        b->ucFtrOk = 0;
    } else if (working && was_failed && (!hot || present)) {
        PS_OUT("PS %d has Healed", index);
        // Clearing the bit first makes DealWithSingleBasicPS add ACTION_REPAIR, which turns the
        // same failure code into a recovery.
        set_failed(ps, false);
        OSACTION_INFO s = request(PS_ACTION_FAILURE);
        DealWithSingleBasicPS(hd, index, &s, ps.CommonInfo.Reaction);
        DealWithRedundantBasicPS(hd, index, 1);
    } else {
        // Without a transition no state bit was changed in this pass, so the recount is skipped.
        return;
    }
    BasicPSCurrentAlive(hd);
}

std::uint32_t HandlerBasicPSThresholdCheck(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return 0;
    const std::uint8_t index = b->pCurrFtr->ucFtrIndex;
    HEALTH_DATA *hd = b->pHealthData;
    if (!valid(hd, index)) return 0;
    PSPRIVFIELDS *p = BasicPSFields(hd, index);
    // The first parameter is the coded event threshold and the second the coded window; Thresh
    // carries the running count between calls. Below the threshold nothing is changed and 0 is
    // returned.
    if (!KindThresholdExceeded(hd, p->Entry.Common.ucFeatureParam1, p->Entry.Common.ucFeatureParam2, &p->Thresh))
        return 0;
    // The failure is reported without asking the monitor: too many events are reason enough. The
    // return value 1 tells the caller that the supply was taken out of service.
    report_failure(hd, index);
    KindTakeOutOfService(b);
    if (OSPtrs.OutErr)
        OSPtrs.OutErr(WARNING_LEVEL, "Monitoring of power supply #%d has been disabled.\n",
                      pub(hd, index).CommonInfo.ucId);
    return 1;
}

// Turns a reaction word into action bits and hands the request on. The caller fills in the event
// code and must have set or cleared the failed bit beforehand. A failure (4) with only
// bit_DisplayWarning set, for example, goes out as 4 with ACTION_WARNING.
void DealWithSingleBasicPS(HEALTH_DATA *hd, std::uint8_t index, OSACTION_INFO *req, std::uint16_t reaction) {
    if (!valid(hd, index) || !req) return;
    PSPRIVFIELDS *p = BasicPSFields(hd, index);
    std::uint32_t &a = req->Action.ulAction;
    req->Action.usDeviceType = DEV_PS;
    // The repair bit is forced both ways from the supply's state, so whatever the caller put there
    // is overridden.
    if (failed(pub(hd, index)))
        a &= ~ACTION_REPAIR;
    else
        a |= ACTION_REPAIR;
    if (reaction & bit_ShutdownReq) a |= ACTION_SHUTDOWN;
    // bit_ShutdownReq asks for a shutdown unconditionally, while bit_Shutdown counts only if
    // GetEAAS exists and returns exactly 1.
    if ((reaction & bit_Shutdown) && OSPtrs.GetEAAS && OSPtrs.GetEAAS() == 1) a |= ACTION_SHUTDOWN;
    if (reaction & bit_Blowout) {
        a |= ACTION_BLOWOUT;
        // a supply's vote is counted once and never withdrawn
        if (p->ucBlowoutVote == 0) {
            p->ucBlowoutVote = 1;
            hd->ulBlowoutRequests++;
        }
    }
    if (reaction & bit_DisplayWarning) a |= ACTION_WARNING;
    BasicPSReaction(hd, req, index);
}

void DealWithRedundantBasicPS(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t log) {
    if (!valid(hd, index)) return;
    REDGROUP *g = BasicPSFields(hd, index)->pRedGroup;
    // A supply outside any group has no redundancy to lose, so nothing is updated and nothing is
    // logged.
    if (!g) return;
    if (OSPtrs.pMicroDelay) OSPtrs.pMicroDelay(REDUNDANCY_SETTLE_US);
    OsGrpUpdateGroupStatus(hd, g, index);
    // A changed verdict concerns the whole group, so every member's bit and reaction word are
    // rewritten, not just those of the supply that caused it. The flag is cleared here so that the
    // next call does not repeat the work.
    if (g->bChanged) {
        g->bChanged = 0;
        for (REDMEMBER *m = g->pFirst; m; m = m->pNext) {
            // BasicPSFields does not check its index, so a member outside the power table must be
            // skipped before the lookup.
            if (!m->pInfo || m->ucFtrIndex >= MGMT_MAX_POWER_SUPPLIES) continue;
            const SHAFTFEATUREENTRY &e = BasicPSFields(hd, m->ucFtrIndex)->Entry.Common;
            if (g->bRedundant) {
                m->pInfo->DeviceState |= bit_GroupIsRedundant;
                m->pInfo->Reaction = e.RedReaction;
            } else {
                m->pInfo->DeviceState &= std::uint16_t(~bit_GroupIsRedundant);
                m->pInfo->Reaction = e.NonRedReaction;
            }
        }
    }
    // The redundancy event follows the log argument, not bChanged, so it goes out even if the
    // verdict stayed the same. A redundant group adds ACTION_REPAIR; a group without redundancy
    // sends the bare warning.
    if (log) {
        OSACTION_INFO r = request(PS_ACTION_REDUNDANCY | ACTION_WARNING | (g->bRedundant ? ACTION_REPAIR : 0));
        BasicPSReaction(hd, &r, index);
    }
}

// Each valid request is logged first; only one with ACTION_SHUTDOWN goes on to the shutdown list,
// where ACTION_REPAIR decides between cancelling and filing.
void BasicPSReaction(HEALTH_DATA *hd, OSACTION_INFO *req, std::uint8_t index) {
    if (!valid(hd, index) || !req) return;
    OsimlLogEvent(hd, req, index, 0);
    const std::uint32_t a = req->Action.ulAction;
    if (!(a & ACTION_SHUTDOWN)) return;
    // Temperature sensors file the same reason: one request in the list for both.
    SHUTDOWNREQUEST &r = hd->PowerShutdownRequest;
    r.ulReasonType = SHTDWN_REASON_CONDITION;
    if (a & ACTION_REPAIR) {
        OsShtDwnCancelShutdownRequest(hd, &hd->ShutdownList, &r, 1);
        return;
    }
    r.ulAbortReasonType = SHTDWN_ABORT_CONDITION;
    r.bAllowAbort = 1;
    r.ulPriority = 1;
    r.ulFeatureId = pub(hd, index).CommonInfo.ucId;
    r.usCountdownLength = 60;
    r.ucOption = 1;
    OsShtDwnAddShutdownRequest(hd, &hd->ShutdownList, &r, 0);
}

// Recounts from the records instead of stepping a counter, so a repeated call cannot drift. With
// one good, one failed and one absent supply it returns 1. The subsystem counts as redundant once
// a single healthy supply has its group bit set.
std::uint8_t BasicPSCurrentAlive(HEALTH_DATA *hd) {
    if (!hd) return 0;
    POWERSUPPLYHEADER &h = hd->PowerHeader;
    std::uint8_t alive = 0, redundant = 0;
    // Every parsed record, a retired one (no data) skipped: a retired supply
    // lowers the count but keeps its place.
    for (const POWERSUPPLYBLOCKS &ps : hd->PowerData) {
        if (!ps.CommonInfo.ucDataAvailable) continue;
        const std::uint16_t s = ps.CommonInfo.DeviceState;
        if (!(s & bit_PhysicallyPresent) || (s & bit_PhysicallyFailed)) continue;
        ++alive;
        if (s & bit_GroupIsRedundant) redundant = 1;
    }
    h.ucTotalHealthyPresent = alive;
    h.ucPowerSubsystemRedundant = redundant;
    return alive;
}

void HandlerGetPSEEPROMData(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return;
    POWERSUPPLYPOWERDATA &d = pub(hd, index).PowerSupplyPower;
    if (pub(hd, index).CommonInfo.ucTypeOf != SUB_FRU) return;
    const std::uint8_t *m = mechs(hd, index) + PS_EEPROM_MECHPOS;
    std::uint8_t *image = BasicPSFruImage(hd, index);
    IIC_MASTER *master = nullptr;
    std::uint8_t address = m[2];
    // The order of the tests matters: address 0 means no EEPROM is described, and master is used
    // only after the lookup returned 0 and set it. The read then fetches 256 bytes from offset 0.
    const bool read = address != 0 && SetptrMasterIICPtrs(&master, hd, m) == 0 && master &&
                      IICGenericReadN(hd, &master->EnginePtrs, &address, 0, image, PS_FRU_IMAGE_SIZE, 0, 0, 1,
                                      master->ucEngineNumber) == 0;
    if (!read) {
        // On a failed read both strings are emptied, so the numbers of a supply that was there
        // before do not stay in the record.
        std::memset(d.szSerialNumber, 0, sizeof d.szSerialNumber);
        std::memset(d.szModelNumber, 0, sizeof d.szModelNumber);
        return;
    }
    // at most 31 characters and the NUL
    IPMIFRUGetSerialNumberString(image, PS_FRU_IMAGE_SIZE, d.szSerialNumber, sizeof d.szSerialNumber);
    IPMIFRUGetModelNumberString(image, PS_FRU_IMAGE_SIZE, d.szModelNumber, sizeof d.szModelNumber);
}
