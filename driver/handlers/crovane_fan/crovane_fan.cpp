// The Crovane fan kind: the basic fan kind, but at PostInit a fan whose
// Crovane supply did not come up leaves the system (its list nodes, its
// groups and the fan count).
#include "driver/handlers/crovane_fan/crovane_fan.h"

#include "driver/features/ftrhnd.h"
#include "driver/handlers/basic_temp/basic_temp.h"

namespace {

constexpr std::uint8_t PS_SUB_CROVANE = 3;
constexpr std::uint16_t ZONE_AND_INSTANCE = 0x03FF;

bool valid(HEALTH_DATA *hd, std::uint8_t i) { return hd && i < MGMT_MAX_FANS; }

// A Crovane supply that came up at the fan's location.
bool supply_up(HEALTH_DATA *hd, std::uint16_t location) {
    for (const POWERSUPPLYBLOCKS &ps : hd->PowerData) {
        const COMMONFEATUREINFO &c = ps.CommonInfo;
        if (c.ucDataAvailable && c.ucTypeOf == PS_SUB_CROVANE && (c.FeatureState & bit_Avail) &&
            (c.Location & ZONE_AND_INSTANCE) == (location & ZONE_AND_INSTANCE))
            return true;
    }
    return false;
}

}  // namespace

void InsrtCrovaneFanFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitBasicFan;
    b->pPostInit = HandlerPostInitCrovaneFan;
    b->pEnable = HandlerEnableBasicFan;
    b->pDisable = HandlerDisableBasicFan;
    b->pReadStatus = HandlerReadStatusBasicFan;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicFan;
    b->pThresholdCheck = HandlerBasicFanThresholdCheck;
}

void InsrtCrovaneFanPollingFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pReadStatus = HandlerReadStatusBasicFan;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicFan;
}

int HandlerInsrtCrovaneFan(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    static const INSRTFUNCBLOCK fillers = {InsrtCrovaneFanFuncs, InsrtCrovaneFanPollingFuncs,
                                           InsrtCrovaneFanPollingFuncs, nullptr};
    return FanInsert(hd, index, block, &fillers);
}

std::uint32_t HandlerPostInitCrovaneFan(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    FANBLOCKS &f = hd->FansData[index];
    // each of the fan's interrupt nodes calls this; a retired fan stays retired
    if (!f.CommonInfo.ucDataAvailable) return 0;
    if (supply_up(hd, f.CommonInfo.Location)) return HandlerPostInitBasicFan(hd, index);

    // Its nodes are known by the fan's mechanism block and index: the
    // polling copies have no PostInit slot to tell them by.
    KindRetireNodes(hd, hd->FanStats[index].Mechanisms, index);
    f.CommonInfo.ucDataAvailable = 0;
    f.FanBasic.ucDataAvailable = 0;
    FANHEADER &h = hd->FanHeader;
    if (h.ucNumSupportedByChassis > 0) h.ucNumSupportedByChassis--;
    if (h.ucNumSupportedByChassis == 0) h.ucDataAvailable = 0;
    FANPRIVFIELDS *p = FanFields(hd, index);
    if (p->pRedGroup) OsGrpRemoveFeature(hd, p->pRedGroup, index);
    if (p->pSharedRedGroup) OsGrpRemoveFeature(hd, p->pSharedRedGroup, index);
    p->pRedGroup = p->pSharedRedGroup = nullptr;
    return 0;
}
