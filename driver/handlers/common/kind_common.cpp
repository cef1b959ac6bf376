// The operations the feature kinds share (kind_common.h).
#include "driver/handlers/common/kind_common.h"

#include <cstring>

#include "driver/features/ftrhnd.h"
#include "driver/features/groups.h"
#include "driver/tables/shaft.h"

// Carries out the steps the feature kinds have in common: private dispatch passes, switching on
// and off, event counting, and taking features out of service or out of their lists. The two pass
// functions build a handler block and bundle on the stack and hand them to the dispatcher, so no
// list node is involved and `read` must not keep pointers to them. Enable and Disable work on
// FeatureState, where bit_Enabled records the outcome. A kind's threshold check counts an event
// first and, once over the limit, takes the feature out of service. List nodes are matched by the
// address of the mechanism block, so that address must stay the same while a feature is listed.
std::uint8_t KindInitReadPass(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t *mechs, FTR_STEP_FN read,
                              FTRSTATE *state, FTR_STEP_FN setup) {
    OSFEATUREHNDLERS block;
    STATEMACHINEBUNDLE bundle;
    std::memset(&block, 0, sizeof block);
    std::memset(&bundle, 0, sizeof bundle);
    std::memset(state, 0, sizeof *state);
    block.pSetup = setup;
    block.pReadStatus = read;
    block.pVerifyStatus = OsHndHandlerVerify;
    block.pFtrMechs = mechs;
    block.ucFtrIndex = index;
    block.ucFtrFlags = 1;   // one read, verified
    bundle.pCurrFtr = &block;
    bundle.pHealthData = hd;
    bundle.pFtrState = state;
    bundle.ucState = NEW_FTR_STATE;
    FtrDispatch(&bundle);
    return bundle.ucProcess;
}

void KindSetupPass(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t *mechs) {
    OSFEATUREHNDLERS block;
    STATEMACHINEBUNDLE bundle;
    // The readings are local here and dropped on return; unlike the read pass, this one hands
    // nothing back to the caller.
    FTRSTATE state;
    std::memset(&block, 0, sizeof block);
    std::memset(&bundle, 0, sizeof bundle);
    std::memset(&state, 0, sizeof state);
    block.pSetup = OsHndHandlerSetup;
    block.pFtrMechs = mechs;
    block.ucFtrIndex = index;
    bundle.pCurrFtr = &block;
    bundle.pHealthData = hd;
    bundle.pFtrState = &state;
    bundle.ucState = NEW_FTR_STATE;
    FtrDispatch(&bundle);
}

std::uint32_t KindEnable(HEALTH_DATA *hd, COMMONFEATUREINFO *info, const std::uint8_t *mechs, std::uint8_t index,
                         std::uint8_t part_a, std::uint8_t part_b, std::uint8_t hardware, FTR_ENABLE_FN disable) {
    // Taken before anything changes, so both tests below see the state on entry. An undetected or
    // unavailable feature matches neither and ends as a failure.
    const std::uint16_t s = info->FeatureState;
    std::uint32_t on = 0;
    if ((s & bit_Detected) && (s & bit_Avail) && !(s & bit_Enabled))
        on = OsHndHandlerEnable(hd, mechs, part_a, part_b, hardware, 1) ? 1 : 0;
    else if ((s & bit_Detected) && (s & bit_Avail) && (s & bit_Enabled))
        on = 1;
    if (!on) {
        // KindDisable skips the hardware for a feature not marked enabled, so the bit has to be
        // set before `disable` runs or a half-enabled mechanism would stay on.
        info->FeatureState |= bit_Enabled;
        if (disable) disable(hd, index, part_a, part_b, hardware);
    }
    // Written last on purpose: `disable` may leave bit_Enabled set when it fails, and this makes
    // the answer follow `on` alone.
    if (on)
        info->FeatureState |= bit_Enabled;
    else
        info->FeatureState &= std::uint16_t(~bit_Enabled);
    return info->FeatureState & bit_Enabled;
}

std::uint32_t KindDisable(HEALTH_DATA *hd, COMMONFEATUREINFO *info, const std::uint8_t *mechs, std::uint8_t part_a,
                          std::uint8_t part_b, std::uint8_t hardware) {
    // A feature that is not detected, available and enabled goes straight to clearing the bit,
    // with no hardware call.
    const std::uint16_t s = info->FeatureState;
    bool still_on = false;
    if ((s & bit_Detected) && (s & bit_Avail) && (s & bit_Enabled))
        still_on = !OsHndHandlerEnable(hd, mechs, part_a, part_b, hardware, 0);
    if (still_on)
        info->FeatureState |= bit_Enabled;
    else
        info->FeatureState &= std::uint16_t(~bit_Enabled);
    return info->FeatureState & bit_Enabled;
}

std::uint32_t KindThresholdExceeded(HEALTH_DATA *hd, std::uint8_t threshold, std::uint8_t window,
                                    KINDTHRESHSTATE *st) {
    // The three counters live in the caller's `st` and are updated through these pointers, so each
    // feature needs its own state, kept between events.
    return ThresholdExceeded(hd, threshold, &st->ulThreshEventCount, &st->ulThreshLastTime, &st->ulThreshElapsed,
                             window);
}

void KindTakeOutOfService(STATEMACHINEBUNDLE *b) {
    OSFEATUREHNDLERS *f = b->pCurrFtr;
    // Dropping this flag is what lets the interrupt go after the pass; a record that asked to keep
    // it is overruled.
    f->ucFtrFlags &= std::uint8_t(~FTR_KEEP_INT);
    f->ucPollFlags |= POLL_SWITCHED_OFF;
    // Each list keeps its own copy of the feature: its polling copy stops too,
    // or its next poll would bring the feature back.
    if (b->pHealthData && f->pFtrMechs)
        for (OSFEATUREHNDLERS *n = b->pHealthData->AsicData.PollingList; n; n = n->pNextFtr)
            if (n->pFtrMechs == f->pFtrMechs) n->ucPollFlags |= POLL_SWITCHED_OFF;
    b->ucFtrOk = 0;
}

bool KindBundleIndex(STATEMACHINEBUNDLE *b, int limit, std::uint8_t *index) {
    if (!b || !b->pCurrFtr || !b->pHealthData || !b->pFtrState) return false;
    *index = b->pCurrFtr->ucFtrIndex;
    // The index is already stored when this answers false for being too large, so callers must
    // test the result before using it. With a limit of 32, 31 passes and 32 does not.
    return *index < limit;
}

void KindReadMonitorAndPresence(STATEMACHINEBUNDLE *b, const std::uint8_t *mechs) {
    b->pFtrState->ulStatus = OsHndHandlerRead(b, mechs + MECHPOS_MEMBER0);
    // lAnalogReading serves here as a second status slot, so one pass carries both the monitor and
    // the detect reading.
    b->pFtrState->lAnalogReading = std::int32_t(OsHndHandlerRead(b, mechs + MECHPOS_PRESENCE));
}

void KindSetDeviceBit(COMMONFEATUREINFO *info, std::uint16_t bit, bool on) {
    if (on)
        info->DeviceState |= bit;
    else
        info->DeviceState &= std::uint16_t(~bit);
}

bool KindIsAsicGpi(const std::uint8_t *mech) { return mech && mech[0] == MECH_ASIC && mech[1] == MECH_ASIC_GPI; }

// For a GPI line with descriptor byte 3 at 0x20, (0x20 >> 5) & 1 gives 1. A null mechanism answers
// 0, since the GPI test rejects null first.
std::uint8_t KindMonitorPolarity(const std::uint8_t *mech) {
    return KindIsAsicGpi(mech) ? std::uint8_t((mech[3] >> 5) & 1) : 0;
}

void KindClearSlots(OSFEATUREHNDLERS *b) {
    FTR_INIT_FN *first = &b->pInit;
    // Relies on the twelve slots lying side by side from pInit on, each the size of a pointer.
    // Adding or moving a slot means changing this count; fields outside that range, such as
    // pFtrMechs, keep their values.
    std::memset(first, 0, 12 * sizeof(void *));
}

namespace {

constexpr std::uint8_t MECH_ASIC = 0x20;
constexpr std::uint8_t MECH_COMPOSITE = 1;
constexpr std::uint8_t MECH_GPI = 2;
constexpr std::uint8_t MECH_POLLING = 5;

// `pos` is a byte offset into the mechanism block, not a slot number.
const SHAFTMECHANISM *slot_at(const std::uint8_t *mechs, int pos) {
    return reinterpret_cast<const SHAFTMECHANISM *>(mechs + pos);
}
bool is(const SHAFTMECHANISM *m, std::uint8_t sub) { return m->ucKind == MECH_ASIC && m->ucSubType == sub; }

// The first node of the feature in `list` goes out of use.
int retire_first(OSFEATUREHNDLERS *list, const std::uint8_t *mechs, std::uint8_t index) {
    for (OSFEATUREHNDLERS *n = list; n; n = n->pNextFtr)
        if (n->bInUse && n->pFtrMechs == mechs && n->ucFtrIndex == index) {
            // The node is marked and not unlinked. As bInUse is part of the match, a second call
            // on the same list finds the feature's next node, which matters when two composite
            // members name one line.
            n->bInUse = 0;
            return 1;
        }
    return 0;
}

// The GPI list a line mechanism names (only ASIC 0 exists).
OSFEATUREHNDLERS *gpi_list(HEALTH_DATA *hd, const SHAFTMECHANISM *m) {
    const std::uint8_t line = m->Asic.Gpi.ucGpiBit;
    // The line number is checked before it indexes the array. A null list is fine for the caller,
    // as the search then ends at once and counts 0.
    if ((m->Asic.Gpi.ucAsic & 7) != 0 || line >= ASIC_GPI_LINES) return nullptr;
    return hd->AsicData.GpiLists[line];
}

}  // namespace

int KindRetireNodes(HEALTH_DATA *hd, const std::uint8_t *mechs, std::uint8_t index) {
    if (!hd || !mechs) return 0;
    int retired = 0;
    const SHAFTMECHANISM *irq = slot_at(mechs, MECHPOS_INTERRUPT);
    if (is(irq, MECH_GPI)) {
        retired += retire_first(gpi_list(hd, irq), mechs, index);
    } else if (is(irq, MECH_COMPOSITE)) {
        // the members in the order the insertion takes them
        static constexpr struct {
            std::uint16_t flag;
            int pos;
        } members[] = {{COMP_POS64, MECHPOS_PRESENCE},
                       {COMP_POS0, MECHPOS_MEMBER0},
                       {COMP_POS128, MECHPOS_POWER},
                       {COMP_POS32, MECHPOS_ENABLE},
                       {COMP_POS160, MECHPOS_SETUP}};
        const std::uint16_t flags = irq->Asic.usComposite;
        for (const auto &m : members) {
            const SHAFTMECHANISM *member = slot_at(mechs, m.pos);
            // A member counts only when its flag is set and its slot holds a GPI mechanism; one of
            // another type has no line list to search.
            if ((flags & m.flag) && is(member, MECH_GPI)) retired += retire_first(gpi_list(hd, member), mechs, index);
        }
    }
    const SHAFTMECHANISM *poll = slot_at(mechs, MECHPOS_POLLING);
    if (is(poll, MECH_POLLING) && (poll->Asic.Poll.ucAsic & 7) == 0)
        retired += retire_first(hd->AsicData.PollingList, mechs, index);
    // A feature with one interrupt line and a polling mechanism gives 2 when both nodes were still
    // in use, and 0 when called again with no further copies.
    return retired;
}
