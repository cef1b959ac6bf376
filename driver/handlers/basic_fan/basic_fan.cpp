// The basic fan kind: the monitor (slot 1) says whether the fan turns, the
// presence mechanism (slot 3) whether it is there. Hot-plug fans report
// insertion and removal; every fan reports failure and healing, keeps its
// group's and shared group's verdict and swaps the reaction in force
// between the record's redundant and non-redundant words. A supply's
// integrated fan (sub-type 7) reports through its supply.
#include "driver/handlers/basic_fan/basic_fan.h"

#include <cstring>

#include "driver/features/ftrhnd.h"
#include "driver/hw/cru.h"
#include "driver/os/osptrs.h"
#include "driver/handlers/basic_temp/basic_temp.h"

// The do-while wrapper makes a call one statement, which the unbraced if/else pairs below rely on.
// Without an OutErr hook the arguments are not evaluated, so they must not carry side effects the
// code needs.
#define FAN_OUT(...)                                              \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

constexpr std::uint32_t WARNING_LEVEL = 0x30;
constexpr std::uint8_t PROCESSOR_ZONE = 3;
constexpr int BLOWOUT_MARGIN_BYTE = 10;   // of MechBlowout: the fan-control temperature offset
constexpr std::uint8_t PS_FAN_FAILED = 2;  // the supply's fan condition word

// The accessors below index their arrays unchecked, so every entry point that takes an index from
// outside has to pass this test, or an equivalent one, first.
bool valid(HEALTH_DATA *hd, std::uint8_t i) { return hd && i < MGMT_MAX_FANS; }
FANBLOCKS &pub(HEALTH_DATA *hd, std::uint8_t i) { return hd->FansData[i]; }
std::uint8_t *mechs(HEALTH_DATA *hd, std::uint8_t i) { return hd->FanStats[i].Mechanisms; }
const std::uint8_t *presence(HEALTH_DATA *hd, std::uint8_t i) { return mechs(hd, i) + MECHPOS_PRESENCE; }

bool failed(const FANBLOCKS &f) { return f.CommonInfo.DeviceState & bit_PhysicallyFailed; }
bool present_bit(const FANBLOCKS &f) { return f.CommonInfo.DeviceState & bit_PhysicallyPresent; }
void set_failed(FANBLOCKS &f, bool on) { KindSetDeviceBit(&f.CommonInfo, bit_PhysicallyFailed, on); }
void set_present(FANBLOCKS &f, bool on) { KindSetDeviceBit(&f.CommonInfo, bit_PhysicallyPresent, on); }
bool descriptor(const FANBLOCKS &f, std::uint16_t bit) { return f.FanBasic.FanDescriptor & bit; }
bool shared_fan(const FANBLOCKS &f) { return descriptor(f, FANDESCRIPTOR::bit_SharedFan); }

OSACTION_INFO request(std::uint32_t action) {
    OSACTION_INFO r;
    std::memset(&r, 0, sizeof r);
    r.Action.usDeviceType = DEV_FAN;
    r.Action.ulAction = action;
    return r;
}

// Sends the code to BasicFanReaction as it is, without deriving the repair flag from the fan's
// state. With the default detail of 0 no reaction bit applies, so a plain code is only logged and
// no LED is driven.
void raise(HEALTH_DATA *hd, std::uint8_t i, std::uint32_t code, std::uint16_t detail = 0) {
    OSACTION_INFO r = request(code);
    BasicFanReaction(hd, i, &r, detail);
}

void single(HEALTH_DATA *hd, std::uint8_t i, std::uint32_t preset = 0) {
    // The reaction word is read at the moment of the call. Since FanReevaluate may swap that word,
    // calling this before or after it decides which of the two words is acted on.
    OSACTION_INFO r = request(preset);
    DealWithSingleBasicFan(hd, i, &r, pub(hd, i).CommonInfo.Reaction);
}

// A member's verdict: R for the group it is updated from, O for its other group.
void set_member(HEALTH_DATA *hd, REDMEMBER *m, bool r, bool o, bool as_shared) {
    // A member without an info block or with an index outside the fan array is passed over.
    if (!m->pInfo || m->ucFtrIndex >= MGMT_MAX_FANS) return;
    FANBLOCKS &f = pub(hd, m->ucFtrIndex);
    const FANPRIVFIELDS *p = FanFields(hd, m->ucFtrIndex);
    KindSetDeviceBit(&f.CommonInfo, as_shared ? bit_SharedGrpIsRedundant : bit_GroupIsRedundant, r);
    // The redundant word applies only when both groups are redundant. With r true and o false the
    // fan's bit for this group is set, yet it gets the non-redundant word and ucRedundant 0.
    // Callers pass o as true for a fan that has no second group.
    const bool both = r && o;
    f.CommonInfo.Reaction = both ? FanReactionRedundant(p) : FanReactionNotRedundant(p);
    f.ucRedundant = both ? 1 : 0;
}

// A missing group counts as not redundant.
bool group_redundant(const REDGROUP *g) { return g && g->bRedundant; }

// The health LED change a reaction asks for.
struct LedChange {
    // Tells a chosen LED change from none at all; the zeros in the other fields are no request in
    // themselves.
    bool noted = false;
    std::uint8_t now = 0, before = 0, state = 0;
};

}  // namespace

FANPRIVFIELDS *FanFields(HEALTH_DATA *hd, std::uint8_t index) {
    // Overlays the fan's fields on the kind-specific bytes of its private record. The index is not
    // checked here.
    return reinterpret_cast<FANPRIVFIELDS *>(hd->FanStats[index].ucKind);
}

// ---- table fillers ------------------------------------------------------------------------------

void InsrtBasicFanFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitBasicFan;
    b->pPostInit = HandlerPostInitBasicFan;
    b->pEnable = HandlerEnableBasicFan;
    b->pDisable = HandlerDisableBasicFan;
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusBasicFan;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicFan;
    b->pThresholdCheck = HandlerBasicFanThresholdCheck;
}

void InsrtBasicFanPollingFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusBasicFan;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicFan;
}

void InsrtBasicFanPollingOnlyFuncs(OSFEATUREHNDLERS *b) {
    // Takes the full set and then removes the threshold check; the removal has to come second, or
    // the filler would put the check back.
    InsrtBasicFanFuncs(b);
    b->pThresholdCheck = nullptr;
}

int FanInsert(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block, const INSRTFUNCBLOCK *fillers) {
    if (!valid(hd, index) || !block) return 1;
    block->pFtrMechs = mechs(hd, index);
    // The groups come after this call, so a fan whose insert is refused joins none. A result of 1
    // means refused, 0 inserted.
    if (OsHndHandlerInsrt(hd, mechs(hd, index), index, block, fillers)) return 1;
    FANPRIVFIELDS *p = FanFields(hd, index);
    FANBLOCKS &f = pub(hd, index);
    // Null means "no such group" to all the code below, so both pointers are cleared before the
    // fan joins any group.
    p->pRedGroup = nullptr;
    p->pSharedRedGroup = nullptr;
    // Group ID 0 means that the fan has no group of its own. A fan marked as shared is added a
    // second time under its shared group's ID, with 1 as the last argument, and then belongs to
    // two groups in the same list.
    if (RedGroupId(f.CommonInfo.RedGroup) != 0)
        p->pRedGroup = OsGrpAddFeature(hd, &hd->FanGroups, index, f.CommonInfo.RedGroup, &f.CommonInfo, 0);
    if (shared_fan(f))
        p->pSharedRedGroup = OsGrpAddFeature(hd, &hd->FanGroups, index, f.FanBasic.SharedRedGroup, &f.CommonInfo, 1);
    return 0;
}

int HandlerInsrtBasicFan(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    static const INSRTFUNCBLOCK fillers = {InsrtBasicFanFuncs, InsrtBasicFanPollingFuncs,
                                           InsrtBasicFanPollingOnlyFuncs, nullptr};
    return FanInsert(hd, index, block, &fillers);
}

void FanReevaluate(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t log) {
    // The shared path ends by evaluating the fan's own group as well, so one call covers both
    // memberships.
    if (shared_fan(pub(hd, index)))
        DealWithRedundantSharedFans(hd, index, log);
    else
        DealWithRedundantBasicFans(hd, index, log);
}

// ---- operations ---------------------------------------------------------------------------------

std::uint32_t HandlerInitBasicFan(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    FANBLOCKS &f = pub(hd, index);
    FANPRIVFIELDS *p = FanFields(hd, index);
    if (!(f.CommonInfo.FeatureState & bit_Detected)) return 0;

    // The partner is the first group member whose ID differs from this fan's. When there is none,
    // the partner fields are left as they were.
    if (p->pRedGroup)
        for (REDMEMBER *m = p->pRedGroup->pFirst; m; m = m->pNext)
            if (m->pInfo && m->pInfo->ucId != f.CommonInfo.ucId) {
                f.ucPartnerValid = 1;
                f.ucRedundantPartner = m->pInfo->ucId;
                break;
            }

    FTRSTATE state;
    // A failed read leaves here before the presence and failure bits are touched and without
    // bit_Avail. The return value is 0 on every path, so it tells the caller nothing about
    // success.
    if (!KindInitReadPass(hd, index, mechs(hd, index), HandlerReadStatusBasicFan, &state)) return 0;
    const bool present = OsHndHandlerPresent(presence(hd, index), &state);
    set_present(f, present);
    // An absent fan starts out as failed and a present one as not failed, whatever its monitor
    // says; a present fan that does not turn is found by the first processing pass. The group is
    // evaluated after these bits are set, with logging off so that bring-up raises no redundancy
    // event.
    set_failed(f, !present);
    FanReevaluate(hd, index, 0);
    p->ucLastPresent = present ? 1 : 0;
    // An empty hot-plug slot is initialized too, since a fan may be inserted later. An absent fan
    // that cannot be hot-plugged stays without bit_Avail here.
    if ((present || descriptor(f, FANDESCRIPTOR::bit_HotPlug)) && OsHndHandlerInitialize(hd, mechs(hd, index), index))
        f.CommonInfo.FeatureState |= bit_Avail;

    // A processor-zone fan takes its fan-control offset from the processors'
    // thermal-control value; the last such sensor wins.
    if (hd->ucTControlValid && ZoneType(f.CommonInfo.Location) == PROCESSOR_ZONE) {
        // The sensor count is limited to the size of TempData, whatever the header says.
        const int n = hd->TempHeader.ucNumSupportedByChassis < MGMT_MAX_THERMAL_SENSORS
                          ? hd->TempHeader.ucNumSupportedByChassis
                          : MGMT_MAX_THERMAL_SENSORS;
        for (int k = 0; k < n; ++k) {
            const TEMPERATUREBLOCKS &t = hd->TempData[k];
            // Sensors with instance 0 are left out. The offset is kept in one byte: a threshold of
            // 80 with a control value of 70 stores 10, while 60 with 70 stores 246, which is -10
            // modulo 256.
            if (ZoneType(t.CommonInfo.Location) == PROCESSOR_ZONE && InstanceOfZoneType(t.CommonInfo.Location) != 0)
                mechs(hd, index)[MECHPOS_BLOWOUT + BLOWOUT_MARGIN_BYTE] =
                    std::uint8_t(t.TempNumbers.ucCelciusThreshold - hd->ucTControl);
        }
    }
    return 0;
}

std::uint32_t HandlerPostInitBasicFan(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    FANBLOCKS &f = pub(hd, index);
    FANPRIVFIELDS *p = FanFields(hd, index);
    // The flag is set before anything is examined, so the check runs once per fan even when it
    // finds nothing to report.
    if (p->ucPostInitDone) return 0;
    p->ucPostInitDone = 1;
    // A group is short when fewer fans are present than it needs to run, for example 1 present
    // with a minimum of 2. A missing group is not short. Only an absent fan in a short group is
    // reported.
    auto short_of = [](const REDGROUP *g) { return g && g->usPresent < g->usMinToRun; };
    if (present_bit(f) || !(short_of(p->pRedGroup) || short_of(p->pSharedRedGroup))) return 0;
    raise(hd, index, FAN_ACTION_REMOVED);
    if (p->pSharedRedGroup)
        DealWithRedundantSharedFans(hd, index, 1);
    else
        DealWithRedundantBasicFans(hd, index, 1);
    // The first removal event above is a plain log entry. This second one carries the reaction
    // word, read after the group evaluation so that it is the word now in force.
    raise(hd, index, FAN_ACTION_REMOVED, f.CommonInfo.Reaction);
    return 0;
}

std::uint32_t HandlerEnableBasicFan(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                    std::uint8_t hardware) {
    if (!valid(hd, index)) return 0;
    return KindEnable(hd, &pub(hd, index).CommonInfo, mechs(hd, index), index, part_a, part_b, hardware,
                      HandlerDisableBasicFan);
}

std::uint32_t HandlerDisableBasicFan(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                     std::uint8_t hardware) {
    if (!valid(hd, index)) return 0;
    return KindDisable(hd, &pub(hd, index).CommonInfo, mechs(hd, index), part_a, part_b, hardware);
}

void HandlerReadStatusBasicFan(STATEMACHINEBUNDLE *b) {
    std::uint8_t index;
    if (!KindBundleIndex(b, MGMT_MAX_FANS, &index)) return;
    KindReadMonitorAndPresence(b, mechs(b->pHealthData, index));
}

// The monitor by the presence rule (polarity, bit or value mode) applied to
// the status reading; a fan without a monitor never works.
std::uint8_t BasicFanWorking(HEALTH_DATA *hd, std::uint8_t index, const FTRSTATE *state) {
    if (!valid(hd, index) || !state) return 0;
    const std::uint8_t *m = mechs(hd, index) + MECHPOS_MEMBER0;
    // The status is put into a copy because the caller's reading is const and must keep its own
    // analog value, which the presence test uses.
    FTRSTATE as_presence = *state;
    as_presence.lAnalogReading = std::int32_t(state->ulStatus);
    if (m[0] != 0 && OsHndHandlerPresent(m, &as_presence)) return 1;
    FAN_OUT("\nFAN %d Is Not Working", index);
    return 0;
}

// Compares this pass with the remembered presence and failure bits and handles at most one change:
// insertion, removal, failure or healing, tested in that order. When nothing has changed ucFtrOk
// is 1, which also holds for a fan already marked as failed.
void HandlerProcessBasicFan(STATEMACHINEBUNDLE *b) {
    std::uint8_t index;
    if (!KindBundleIndex(b, MGMT_MAX_FANS, &index)) return;
    HEALTH_DATA *hd = b->pHealthData;
    FANBLOCKS &f = pub(hd, index);
    FANPRIVFIELDS *p = FanFields(hd, index);
    const bool present = OsHndHandlerPresent(presence(hd, index), b->pFtrState);
    // An absent fan counts as not working, and its monitor is not evaluated, so no trace line is
    // printed for it.
    const bool working = present && BasicFanWorking(hd, index, b->pFtrState);
    const bool last = p->ucLastPresent;
    const bool hot = descriptor(f, FANDESCRIPTOR::bit_HotPlug);
    // Taken before the branches change the bit, since they need to know whether the fan had failed
    // before this pass.
    const bool was_failed = failed(f);
    const bool supply_fan = f.CommonInfo.ucTypeOf == FAN_SUB_POWER_SUPPLY;
    std::uint8_t ok = 1;

    if (!last && present && hot) {
        p->ucLastPresent = 1;
        set_present(f, true);
        raise(hd, index, FAN_ACTION_INSERTED);
        if (!working) {
            // A fan already marked as failed raises no second failure event. A slot that was empty
            // at Init carries that mark.
            if (!was_failed) {
                set_failed(f, true);
                raise(hd, index, FAN_ACTION_FAILED);
            }
        } else {
            set_failed(f, false);
            FanReevaluate(hd, index, 1);
            // The preset code counts only if the reaction word has no bit that selects another.
            // The repair flag is derived from the failure bit cleared just above.
            single(hd, index, was_failed ? 0 : FAN_ACTION_INSERTED);
        }
    } else if (last && !present && hot) {
        p->ucLastPresent = 0;
        set_present(f, false);
        raise(hd, index, FAN_ACTION_REMOVED);
        // A fan that had already failed got its reaction then, so its removal is only logged.
        // Otherwise the reaction used is the one in force before the group is evaluated without
        // this fan.
        if (!was_failed) {
            raise(hd, index, FAN_ACTION_REMOVED, f.CommonInfo.Reaction);
            FanReevaluate(hd, index, 1);
        }
        ok = 0;
    } else if (!working && !was_failed && (present || !hot || supply_fan)) {
        // A supply's fan is absent with its supply: it still asks for blowout
        // on every pass, but the supply's own kind reports the supply.
        hd->ulBlowoutRequests++;
        // Neither the failure bit nor the presence memory is changed for a supply's absent fan,
        // which is what lets the next pass come through here again.
        if (supply_fan && !present) {
            ok = 1;
        } else {
            // A fan without hot-plug support that disappears ends up here as well and counts as
            // failed. The bits are set first and the group evaluated next, so that the reaction
            // sent afterwards is already the non-redundant word if this failure cost the group its
            // redundancy.
            set_failed(f, true);
            p->ucLastPresent = present ? 1 : 0;
            set_present(f, present);
            FanReevaluate(hd, index, 1);
            single(hd, index);
            ok = 0;
        }
    } else if (working && last && was_failed) {
        FAN_OUT("Fan %d has Healed", index);
        set_failed(f, false);
        p->ucLastPresent = 1;
        set_present(f, true);
        // The repair goes out before the group is evaluated again, so it uses the word that was in
        // force during the failure. If that word asked for a shutdown, the repair cancels it; a
        // word swapped beforehand might lack the shutdown bit and leave the request standing.
        single(hd, index);
        FanReevaluate(hd, index, 1);
    }
    b->ucFtrOk = ok;
}

std::uint32_t HandlerBasicFanThresholdCheck(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return 0;
    const std::uint8_t index = b->pCurrFtr->ucFtrIndex;
    HEALTH_DATA *hd = b->pHealthData;
    if (!valid(hd, index)) return 0;
    FANPRIVFIELDS *p = FanFields(hd, index);
    // Both limits come from the fan's table entry, and the running state is kept in its private
    // record between calls. Below them the fan stays in service and the result is 0.
    if (!KindThresholdExceeded(hd, p->Entry.Common.ucFeatureParam1, p->Entry.Common.ucFeatureParam2, &p->Thresh))
        return 0;
    // Same order as for a failure found by a processing pass: mark, evaluate the group, react with
    // the word then in force. Only after that is the fan taken out of service.
    set_failed(pub(hd, index), true);
    FanReevaluate(hd, index, 1);
    single(hd, index);
    KindTakeOutOfService(b);
    if (OSPtrs.OutErr)
        OSPtrs.OutErr(WARNING_LEVEL, "Monitoring of fan #%d has been disabled.\n", pub(hd, index).CommonInfo.ucId);
    return 1;
}

// ---- groups -------------------------------------------------------------------------------------

void DealWithRedundantBasicFans(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t log) {
    if (!valid(hd, index)) return;
    REDGROUP *g = FanFields(hd, index)->pRedGroup;
    // A fan without a group keeps the reaction word it has.
    if (!g) return;
    OsGrpUpdateGroupStatus(hd, g, index);
    if (!g->bChanged) return;
    // The change mark is used up here, so each change of verdict updates the members and is logged
    // once; later calls stop at the test above until the verdict changes again.
    g->bChanged = 0;
    const bool r = g->bRedundant;
    FAN_OUT("Working fan count %d num for red %d\n", g->usWorkingPresent, RedNumberRequired(pub(hd, index).CommonInfo.RedGroup));
    if (r)
        FAN_OUT("Fan red group %d is redundant\n", RedGroupId(pub(hd, index).CommonInfo.RedGroup));
    else
        FAN_OUT("Fan red group %d is NOT redundant\n", RedGroupId(pub(hd, index).CommonInfo.RedGroup));
    for (REDMEMBER *m = g->pFirst; m; m = m->pNext) {
        if (m->ucFtrIndex >= MGMT_MAX_FANS) continue;
        const FANBLOCKS &mf = pub(hd, m->ucFtrIndex);
        const FANPRIVFIELDS *mp = FanFields(hd, m->ucFtrIndex);
        // The second verdict depends on how the member belongs to this group. A fan that is not
        // shared has no other group, so true is passed. A shared fan in its own group is also
        // judged by its shared group, and one that is here through its shared membership by its
        // own group. A redundant group thus still gives the non-redundant word to a member whose
        // other group is not redundant.
        if (!shared_fan(mf))
            set_member(hd, m, r, true, false);
        else if (!m->bShared)
            set_member(hd, m, r, group_redundant(mp->pSharedRedGroup), false);
        else
            set_member(hd, m, r, group_redundant(mp->pRedGroup), true);
    }
    // One event per change, raised for the fan that caused the evaluation and not for each member.
    // The repair flag marks redundancy regained.
    if (log) raise(hd, index, FAN_ACTION_REDUNDANCY | ACTION_WARNING | (r ? ACTION_REPAIR : 0));
}

void DealWithRedundantSharedFans(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t log) {
    if (!valid(hd, index)) return;
    FANPRIVFIELDS *p = FanFields(hd, index);
    REDGROUP *s = p->pSharedRedGroup;
    if (s) OsGrpUpdateGroupStatus(hd, s, index);
    if (s && s->bChanged) {
        s->bChanged = 0;
        const bool r = s->bRedundant;
        FAN_OUT("Working fan count %d num for shared red %d\n", s->usWorkingPresent,
                RedNumberRequired(pub(hd, index).FanBasic.SharedRedGroup));
        if (r)
            FAN_OUT("Fan shared red group %d is redundant\n", RedGroupId(pub(hd, index).FanBasic.SharedRedGroup));
        else
            FAN_OUT("Fan shared red group %d is NOT redundant\n", RedGroupId(pub(hd, index).FanBasic.SharedRedGroup));
        REDGROUP *g = p->pRedGroup;
        // The fan's own group is brought up to date before the loop so that its verdict can be
        // combined with the shared one. Its change mark is left for the call at the end.
        if (g) OsGrpUpdateGroupStatus(hd, g, index);
        const bool b = group_redundant(g);
        const unsigned gid = RedGroupId(pub(hd, index).CommonInfo.RedGroup);
        for (REDMEMBER *m = s->pFirst; m; m = m->pNext) {
            if (m->ucFtrIndex >= MGMT_MAX_FANS) continue;
            const FANBLOCKS &mf = pub(hd, m->ucFtrIndex);
            const std::uint16_t state = mf.CommonInfo.DeviceState;
            if (!shared_fan(mf)) {
                set_member(hd, m, r, true, false);
            } else if (!m->bShared) {
                // The member's other verdict is the fresh one when its other group is this fan's
                // own group, and otherwise the bit stored in its device state. With own group 1, a
                // member whose other group is 1 uses b, and one whose other group is 3 uses its
                // stored bit.
                const bool o = gid == RedGroupId(mf.FanBasic.SharedRedGroup) ? b : (state & bit_SharedGrpIsRedundant);
                set_member(hd, m, r, o, false);
            } else {
                const bool o = gid == RedGroupId(mf.CommonInfo.RedGroup) ? b : (state & bit_GroupIsRedundant);
                set_member(hd, m, r, o, true);
            }
        }
        if (log) raise(hd, index, FAN_ACTION_SHARED_REDUNDANCY | ACTION_WARNING | (r ? ACTION_REPAIR : 0));
    }
    // Runs even when the shared group is missing or unchanged, since the fan's own group may have
    // changed by itself.
    DealWithRedundantBasicFans(hd, index, log);
}

// ---- reactions ----------------------------------------------------------------------------------

void DealWithSingleBasicFan(HEALTH_DATA *hd, std::uint8_t index, OSACTION_INFO *req, std::uint16_t detail) {
    if (!valid(hd, index) || !req) return;
    req->Action.usDeviceType = DEV_FAN;
    std::uint32_t &a = req->Action.ulAction;
    // The repair flag follows the failure bit and replaces whatever the caller passed, so the bit
    // has to be updated before this is called.
    if (failed(pub(hd, index)))
        a &= ~ACTION_REPAIR;
    else
        a |= ACTION_REPAIR;
    std::uint32_t code = a & ACTION_CODE_MASK;
    // Later tests override earlier ones. A word with both bit_Shutdown and bit_DisplayError is
    // reported as FAN_ACTION_FAILED; the shutdown bit is not lost, because BasicFanReaction looks
    // at the whole word again.
    if (detail & bit_ShutdownReq) code = FAN_ACTION_SHUTDOWN_REQ;
    if (detail & bit_Shutdown) code = FAN_ACTION_SHUTDOWN;
    if (detail & bit_Blowout) code = FAN_ACTION_BLOWOUT;
    if (detail & (bit_DisplayWarning | bit_DisplayError)) code = FAN_ACTION_FAILED;
    a = (a & ~ACTION_CODE_MASK) | code;
    BasicFanReaction(hd, index, req, detail);
}

void DealWithIntegratedPSFan(HEALTH_DATA *hd, std::uint8_t *index, OSACTION_INFO *req) {
    if (!hd || !index || !req || *index >= MGMT_MAX_FANS) return;
    const unsigned instance = InstanceOfZoneType(pub(hd, *index).CommonInfo.Location);
    // the supply is the fan's instance, counted from 1
    if (instance == 0 || instance > unsigned(MGMT_MAX_POWER_SUPPLIES)) {
        // Without a matching supply the request and the index stay unchanged, so the caller logs
        // the event as the fan's own.
        FAN_OUT("Fan %d names no power supply\n", *index);
        return;
    }
    const std::uint8_t ps = std::uint8_t(instance - 1);
    std::uint32_t &a = req->Action.ulAction;
    // The supply's condition word is set before the event is logged: 0 for a repair, otherwise
    // PS_FAN_FAILED. Only the code part of the action is replaced; the repair, warning and
    // shutdown flags stay. Instance 2 becomes supply index 1.
    OsimlPowerBook(hd, ps)->ulErrorCode = (a & ACTION_REPAIR) ? 0 : PS_FAN_FAILED;
    req->Action.usDeviceType = DEV_PS2;
    a = (a & ~ACTION_CODE_MASK) | FAN_ACTION_POWER_SUPPLY;
    *index = ps;
}

void BasicFanReaction(HEALTH_DATA *hd, std::uint8_t index, OSACTION_INFO *req, std::uint16_t detail) {
    if (!valid(hd, index) || !req) return;
    FANBLOCKS &f = pub(hd, index);
    std::uint32_t &a = req->Action.ulAction;
    // Kept from before the supply path replaces the code in the request, so the tests below see
    // the fan's own event.
    const std::uint32_t code = a & ACTION_CODE_MASK;
    LedChange led;

    if (detail & bit_ShutdownReq) a |= ACTION_SHUTDOWN;
    if (detail & bit_Shutdown) {
        // This bit leads to a shutdown only when the GetEAAS hook exists and returns 1. Otherwise
        // it is softened to a warning, which the failure and the two shutdown codes do not get.
        if (OSPtrs.GetEAAS && OSPtrs.GetEAAS() == 1)
            a |= ACTION_SHUTDOWN;
        else if (code != FAN_ACTION_FAILED && code != FAN_ACTION_SHUTDOWN_REQ && code != FAN_ACTION_SHUTDOWN)
            a |= ACTION_WARNING;
    }
    if (detail & bit_Blowout) a |= ACTION_BLOWOUT;
    if (detail & bit_DisplayWarning) {
        a |= ACTION_WARNING;
        // A repair swaps the two LED values and passes state 2 instead of 1. A shutdown further
        // down replaces this choice with the failed LED.
        led = (a & ACTION_REPAIR) ? LedChange{true, HLED_OK, HLED_DEGRADED, 2} : LedChange{true, HLED_DEGRADED, HLED_OK, 1};
    }

    // A supply's fan speaks through its supply; its insertion and removal
    // are the supply's own events.
    std::uint8_t log_index = index;
    bool log = true;
    if (f.CommonInfo.ucTypeOf == FAN_SUB_POWER_SUPPLY) {
        if (code == FAN_ACTION_INSERTED || code == FAN_ACTION_REMOVED)
            log = false;
        else
            DealWithIntegratedPSFan(hd, &log_index, req);
    }
    // Logged before the shutdown request is made or cancelled. Only log_index may have become the
    // supply's; index still names the fan for everything that follows.
    if (log) OsimlLogEvent(hd, req, log_index, 0);

    // The request and the indicator carry the fan's own ID, also for a
    // supply's fan.
    if (a & ACTION_SHUTDOWN) {
        // The request record lives in HEALTH_DATA, so a repair in a later call gives the cancel
        // the same record that was added to the list. The reason is set for both directions, the
        // other fields only for a new request.
        SHUTDOWNREQUEST &r = hd->FanShutdownRequest;
        r.ulReasonType = SHTDWN_REASON_FAN;
        if (a & ACTION_REPAIR) {
            OsShtDwnCancelShutdownRequest(hd, &hd->ShutdownList, &r, 1);
            led = LedChange{true, HLED_OK, HLED_FAILED, 2};
        } else {
            r.ulAbortReasonType = SHTDWN_ABORT_FAN;
            r.bAllowAbort = 1;
            r.ulPriority = 1;
            r.ulFeatureId = f.CommonInfo.ucId;
            r.usCountdownLength = 60;
            r.ucOption = 1;
            OsShtDwnAddShutdownRequest(hd, &hd->ShutdownList, &r, 0);
            led = LedChange{true, HLED_FAILED, HLED_OK, 1};
        }
    }

    // The health LED: an external-access fan's is the second LED, and the
    // call goes out only where that LED is supported.
    const bool external = f.CommonInfo.Location & bit_ExternalAccess;
    // A shutdown or a warning chooses an LED change, but it is sent only when the reaction word
    // also has the dedicated-indicator bit.
    if (!(detail & bit_DedicatedIndicator) || !led.noted) return;
    if (!(hd->CruStatus & (external ? CRU_HLED2 : CRU_HLED1))) return;
    // An ID of 0 is replaced by the index plus 1, so fan 0 becomes ID 1. The new ID stays in the
    // fan's public data. A shutdown request made above has already taken the old value.
    if (f.CommonInfo.ucId == 0) f.CommonInfo.ucId = std::uint8_t(index + 1);
    CRUCALLS rec;
    // Cleared so that the fields not set below go out as zero.
    std::memset(&rec, 0, sizeof rec);
    rec.ucCallType = 11;
    rec.ucFunction = 11;
    rec.ucSubFunction = led.state;
    rec.uBC = f.CommonInfo.ucId;
    CruSetState(&rec, hd, led.now, led.before, external ? 1 : 0);
}
