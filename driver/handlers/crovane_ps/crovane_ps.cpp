// The Crovane power supply kind (crovane_ps.h). Everything after bring-up is
// the basic supply kind's.
#include "driver/handlers/crovane_ps/crovane_ps.h"

#include "driver/features/ftrhnd.h"

namespace {

constexpr std::uint8_t PS_SUB_CROVANE = 3;
// Only the low ten bits decide whether two locations match; higher bits are ignored. For example,
// 0x0441 and 0x0041 are the same place.
constexpr std::uint16_t ZONE_AND_INSTANCE = 0x03FF;

bool valid(HEALTH_DATA *hd, std::uint8_t index) { return hd && index < MGMT_MAX_POWER_SUPPLIES; }
std::uint8_t *mechs(HEALTH_DATA *hd, std::uint8_t i) { return hd->PowerStats[i].Mechanisms; }

}  // namespace

// Clearing first leaves every slot not assigned below empty, pSetup among them. Init and PostInit
// are the kind's own.
void InsrtCrovanePSFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitCrovanePS;
    b->pPostInit = HandlerPostInitCrovanePS;
    b->pEnable = HandlerEnableBasicPS;
    b->pDisable = HandlerDisableBasicPS;
    b->pReadStatus = HandlerReadStatusBasicPS;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicPS;
    b->pThresholdCheck = HandlerBasicPSThresholdCheck;
}

// Polling copies get neither Init nor PostInit, so bring-up runs from the interrupt nodes only.
void InsrtCrovanePSPollingFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pReadStatus = HandlerReadStatusBasicPS;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicPS;
}

// Returns 0 on success and 1 on a bad argument or a refused insertion. The group is joined only
// after the insertion succeeded, so a refused supply leaves no membership behind.
int HandlerInsrtCrovanePS(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (!valid(hd, index) || !block) return 1;
    static const INSRTFUNCBLOCK fillers = {InsrtCrovanePSFuncs, InsrtCrovanePSPollingFuncs,
                                           InsrtCrovanePSPollingFuncs, nullptr};
    block->pFtrMechs = mechs(hd, index);
    if (OsHndHandlerInsrt(hd, mechs(hd, index), index, block, &fillers)) return 1;
    PSPRIVFIELDS *p = BasicPSFields(hd, index);
    COMMONFEATUREINFO &info = hd->PowerData[index].CommonInfo;
    p->pRedGroup = nullptr;
    // Group id 0 means no redundancy group, and pRedGroup then stays null.
    if (RedGroupId(info.RedGroup) != 0)
        p->pRedGroup = OsGrpAddFeature(hd, &hd->PowerGroups, index, info.RedGroup, &info, 0);
    return 0;
}

// Sets the state that PostInit judges: bit_Avail is given only if the read pass worked, the supply
// is present and its mechanisms initialized. Both this kind's PostInit and the Crovane fan's look
// for that bit. The return value is 0 on every path, so it tells nothing about success.
std::uint32_t HandlerInitCrovanePS(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    POWERSUPPLYBLOCKS &ps = hd->PowerData[index];
    if (!(ps.CommonInfo.FeatureState & bit_Detected)) return 0;
    FTRSTATE state;
    if (KindInitReadPass(hd, index, mechs(hd, index), HandlerReadStatusBasicPS, &state)) {
        PSPRIVFIELDS *p = BasicPSFields(hd, index);
        const bool present = OsHndHandlerPresent(mechs(hd, index) + MECHPOS_PRESENCE, &state);
        KindSetDeviceBit(&ps.CommonInfo, bit_PhysicallyPresent, present);
        ps.PowerSupplyPower.ucPresent = present ? 1 : 0;
        // Failed is written as the opposite of present, so Init leaves no supply absent but
        // unfailed.
        KindSetDeviceBit(&ps.CommonInfo, bit_PhysicallyFailed, !present);
        // an absent supply logs no failure or redundancy entry until a repair
        if (!present) p->Book.Evt.ucLogged |= EVT_CAT_FAILURE | EVT_CAT_REDUNDANCY;
        DealWithRedundantBasicPS(hd, index, 0);
        p->ucPrevPresent = present ? 1 : 0;
        // The presence test comes first, so the mechanisms of an absent supply are not
        // initialized.
        if (present && OsHndHandlerInitialize(hd, mechs(hd, index), index)) ps.CommonInfo.FeatureState |= bit_Avail;
    }
    // Runs for a detected supply even when its read pass failed.
    BasicPSCurrentAlive(hd);
    return 0;
}

std::uint32_t HandlerPostInitCrovanePS(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    POWERSUPPLYBLOCKS &ps = hd->PowerData[index];
    // each of the supply's interrupt nodes calls this; a retired supply stays retired
    if (!ps.CommonInfo.ucDataAvailable) return 0;
    // The scan includes this supply itself, so one that came up finds its own record and stays.
    // One that did not is kept by any available Crovane supply at the same location.
    for (const POWERSUPPLYBLOCKS &other : hd->PowerData) {
        const COMMONFEATUREINFO &c = other.CommonInfo;
        if (c.ucDataAvailable && c.ucTypeOf == PS_SUB_CROVANE && (c.FeatureState & bit_Avail) &&
            (c.Location & ZONE_AND_INSTANCE) == (ps.CommonInfo.Location & ZONE_AND_INSTANCE))
            return 0;
    }
    // Its nodes are known by the supply's mechanism block and index: the
    // polling copies have no PostInit slot to tell them by. It stays in its group.
    KindRetireNodes(hd, mechs(hd, index), index);
    // This flag makes the calls from the supply's other interrupt nodes return early; without it,
    // each of them would lower the chassis count again.
    ps.CommonInfo.ucDataAvailable = 0;
    ps.PowerSupplyBasic.ucDataAvailable = 0;
    POWERSUPPLYHEADER &h = hd->PowerHeader;
    if (h.ucNumSupportedByChassis > 0) h.ucNumSupportedByChassis--;
    if (h.ucNumSupportedByChassis == 0) h.ucDataAvailable = 0;
    return 0;
}
