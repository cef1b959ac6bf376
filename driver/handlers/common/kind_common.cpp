// The operations the feature kinds share (kind_common.h).
#include "driver/handlers/common/kind_common.h"

#include <cstring>

#include "driver/core/features/ftrhnd.h"
#include "driver/core/features/groups.h"
#include "driver/core/tables/shaft.h"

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

std::uint32_t KindEnable(HEALTH_DATA *hd, COMMONFEATUREINFO *info, const std::uint8_t *mechs, std::uint8_t index,
                         std::uint8_t part_a, std::uint8_t part_b, std::uint8_t hardware, FTR_ENABLE_FN disable) {
    const std::uint16_t s = info->FeatureState;
    std::uint32_t on = 0;
    if ((s & bit_Detected) && (s & bit_Avail) && !(s & bit_Enabled))
        on = OsHndHandlerEnable(hd, mechs, part_a, part_b, hardware, 1) ? 1 : 0;
    else if ((s & bit_Detected) && (s & bit_Avail) && (s & bit_Enabled))
        on = 1;
    if (!on) {
        info->FeatureState |= bit_Enabled;
        if (disable) disable(hd, index, part_a, part_b, hardware);
    }
    if (on)
        info->FeatureState |= bit_Enabled;
    else
        info->FeatureState &= std::uint16_t(~bit_Enabled);
    return info->FeatureState & bit_Enabled;
}

std::uint32_t KindDisable(HEALTH_DATA *hd, COMMONFEATUREINFO *info, const std::uint8_t *mechs, std::uint8_t part_a,
                          std::uint8_t part_b, std::uint8_t hardware) {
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
    return ThresholdExceeded(hd, threshold, &st->ulThreshEventCount, &st->ulThreshLastTime, &st->ulThreshElapsed,
                             window);
}

void KindTakeOutOfService(STATEMACHINEBUNDLE *b) {
    OSFEATUREHNDLERS *f = b->pCurrFtr;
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
    return *index < limit;
}

void KindReadMonitorAndPresence(STATEMACHINEBUNDLE *b, const std::uint8_t *mechs) {
    b->pFtrState->ulStatus = OsHndHandlerRead(b, mechs + MECHPOS_MEMBER0);
    b->pFtrState->lAnalogReading = std::int32_t(OsHndHandlerRead(b, mechs + MECHPOS_PRESENCE));
}

void KindSetDeviceBit(COMMONFEATUREINFO *info, std::uint16_t bit, bool on) {
    if (on)
        info->DeviceState |= bit;
    else
        info->DeviceState &= std::uint16_t(~bit);
}

bool KindIsAsicGpi(const std::uint8_t *mech) { return mech && mech[0] == MECH_ASIC && mech[1] == MECH_ASIC_GPI; }

std::uint8_t KindMonitorPolarity(const std::uint8_t *mech) {
    return KindIsAsicGpi(mech) ? std::uint8_t((mech[3] >> 5) & 1) : 0;
}

void KindClearSlots(OSFEATUREHNDLERS *b) {
    FTR_INIT_FN *first = &b->pInit;
    std::memset(first, 0, 12 * sizeof(void *));
}
