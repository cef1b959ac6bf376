// The Perrix fan controller kind: brings the controller up through its
// mechanisms and hands every per-device step to the I2C fan devices.
#include <cstring>

#include "driver/features/ftrhnd.h"
#include "driver/os/osptrs.h"
#include "driver/handlers/common/kind_common.h"
#include "driver/handlers/perrix/perrix.h"

// The null test lets handlers trace before an output routine is installed; the arguments are then
// not evaluated at all. The do/while wrapper makes the macro one statement, so it fits an unbraced
// if with an else.
#define PERRIX_OUT(...)                                           \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

// Must pass before ctlr, ctlr_mechs or PerrixData is used, since those index FanCntlrStats without
// a check of their own.
bool valid_ctlr(HEALTH_DATA *hd, std::uint8_t c) { return hd && c < MGMT_MAX_FAN_CONTROLLERS; }
FANCTLRDATA &ctlr(HEALTH_DATA *hd, std::uint8_t c) { return hd->FanCntlrStats[c]; }
std::uint8_t *ctlr_mechs(HEALTH_DATA *hd, std::uint8_t c) { return ctlr(hd, c).Mechanisms; }

// One pass whose only operation is Setup over the controller's mechanisms.
void setup_pass(HEALTH_DATA *hd, std::uint8_t c) {
    KindSetupPass(hd, c, ctlr_mechs(hd, c));
}

// The fans of the used slots.
template <class F>
void each_fan(HEALTH_DATA *hd, std::uint8_t c, F &&fn) {
    PERRIXCTLRDATA *d = PerrixData(hd, c);
    const std::uint8_t n = hd->FanHeader.ucNumSupportedByChassis;
    // A used slot is still skipped when its fan index is outside the chassis count or the FansData
    // array: with n = 4, a slot holding index 6 is passed over. Two slots naming the same fan
    // visit it twice, so fn should be repeatable, as setting or clearing a bit is.
    for (int s = 0; s < PERRIX_SLOTS; ++s)
        if (d->ucPerrixSlotUsed[s] && d->ucPerrixFanIndex[s] < n && d->ucPerrixFanIndex[s] < MGMT_MAX_FANS)
            fn(hd->FansData[d->ucPerrixFanIndex[s]].CommonInfo);
}

// Takes the controller index from the bundle's current feature. *c is written before its range is
// tested, so it may be used only when the result is true.
bool bundle_ctlr(STATEMACHINEBUNDLE *b, std::uint8_t *c) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return false;
    *c = b->pCurrFtr->ucFtrIndex;
    return valid_ctlr(b->pHealthData, *c);
}

}  // namespace

// Views the raw ucKind bytes as this kind's data; the size assertion in the header keeps the
// struct within them. The result points into hd and is not separately owned.
PERRIXCTLRDATA *PerrixData(HEALTH_DATA *hd, std::uint8_t c) {
    return reinterpret_cast<PERRIXCTLRDATA *>(hd->FanCntlrStats[c].ucKind);
}

void InsrtPerrixControllerFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitPerrixController;
    b->pPostInit = HandlerPostInitPerrixController;
    b->pEnable = HandlerEnablePerrixController;
    b->pDisable = HandlerDisablePerrixController;
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusPerrixController;
    b->pProcess = HandlerProcessPerrixController;
    b->pSet = HandlerSetPerrixController;
}

// Fills only the handlers of the recurring cycle, without init or enable entries. The insert
// handler uses it for two of its four fillers.
void InsrtPerrixControllerPollingFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusPerrixController;
    b->pProcess = HandlerProcessPerrixController;
    b->pSet = HandlerSetPerrixController;
}

void InsrtPerrixControllerBlowoutFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pSetup = OsHndHandlerSetup;
    b->pBlowout = HandlerBlowoutPerrixController;
}

int HandlerInsrtPerrixController(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (!valid_ctlr(hd, index) || !block) return 1;
    // Static, so the address handed to OsHndHandlerInsrt stays valid after this function returns.
    static const INSRTFUNCBLOCK fillers = {InsrtPerrixControllerFuncs, InsrtPerrixControllerPollingFuncs,
                                           InsrtPerrixControllerPollingFuncs, InsrtPerrixControllerBlowoutFuncs};
    block->pFtrMechs = ctlr_mechs(hd, index);
    return OsHndHandlerInsrt(hd, ctlr_mechs(hd, index), index, block, &fillers) ? 1 : 0;
}

// Returns 0 on every path, so the outcome shows only in the state bits: without bit_Avail,
// PostInit and Enable both stop early.
std::uint32_t HandlerInitPerrixController(HEALTH_DATA *hd, std::uint8_t c) {
    if (!valid_ctlr(hd, c)) return 0;
    PERRIX_OUT("Perrix controller %d: Init\n", c);
    COMMONFEATUREINFO &ci = ctlr(hd, c).CommonInfo;
    if (!(ci.FeatureState & bit_Detected)) return 0;
    setup_pass(hd, c);
    if (!OsHndHandlerInitialize(hd, ctlr_mechs(hd, c), c)) return 0;
    ci.FeatureState |= bit_Avail;
    ci.DeviceState |= bit_PhysicallyPresent;
    return 0;
}

std::uint32_t HandlerPostInitPerrixController(HEALTH_DATA *hd, std::uint8_t c) {
    if (!valid_ctlr(hd, c)) return 0;
    PERRIX_OUT("Perrix controller %d: PostInit\n", c);
    if (!(ctlr(hd, c).CommonInfo.FeatureState & bit_Avail)) return 0;
    setup_pass(hd, c);
    FanInitIICPerDevice(hd, c);
    // The fans have no init handler, so their availability is set here, from the slot table as it
    // stands after the device init.
    each_fan(hd, c, [](COMMONFEATUREINFO &f) { f.FeatureState |= bit_Avail; });
    return 0;
}

// Returns 0 for success and 1 for failure. A controller that is already enabled skips the
// mechanisms but still has its fans marked again.
std::uint32_t HandlerEnablePerrixController(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t presence,
                                            std::uint8_t status, std::uint8_t act) {
    if (!valid_ctlr(hd, c)) return 1;
    PERRIX_OUT("Perrix controller %d: Enable\n", c);
    COMMONFEATUREINFO &ci = ctlr(hd, c).CommonInfo;
    // Compares against the whole mask because both bits are required; a plain nonzero test would
    // accept a controller that is detected but never became available.
    if ((ci.FeatureState & (bit_Detected | bit_Avail)) != (bit_Detected | bit_Avail)) return 1;
    if (!(ci.FeatureState & bit_Enabled)) {
        // OsHndHandlerEnable answers 1 for done
        if (!OsHndHandlerEnable(hd, ctlr_mechs(hd, c), presence, status, 1, 1)) {
            // bit_Enabled is not set yet, so this call skips the mechanisms and just clears the
            // enabled flags, including those of the fans.
            HandlerDisablePerrixController(hd, c, presence, status, act);
            ci.FeatureState &= ~bit_Enabled;
            return 1;
        }
        ci.FeatureState |= bit_Enabled;
    }
    each_fan(hd, c, [](COMMONFEATUREINFO &f) { f.FeatureState |= bit_Enabled; });
    return 0;
}

std::uint32_t HandlerDisablePerrixController(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t presence,
                                             std::uint8_t status, std::uint8_t) {
    if (!valid_ctlr(hd, c)) return 1;
    PERRIX_OUT("Perrix controller %d: Disable\n", c);
    COMMONFEATUREINFO &ci = ctlr(hd, c).CommonInfo;
    const std::uint32_t on = bit_Detected | bit_Avail | bit_Enabled;
    // The mechanisms are switched off only if all three bits are set. If that fails, the flags
    // stay as they were and the call can be repeated. A controller that is not enabled goes
    // straight to clearing flags and returns 0.
    if ((ci.FeatureState & on) == on && !OsHndHandlerEnable(hd, ctlr_mechs(hd, c), presence, status, 1, 0))
        return 1;
    ci.FeatureState &= ~bit_Enabled;
    each_fan(hd, c, [](COMMONFEATUREINFO &f) { f.FeatureState &= ~bit_Enabled; });
    return 0;
}

void HandlerReadStatusPerrixController(STATEMACHINEBUNDLE *b) {
    std::uint8_t c = 0;
    if (!bundle_ctlr(b, &c)) return;
    PERRIX_OUT("Perrix controller %d: ReadStatus\n", c);
    FanGetRuntimeDataPerDevice(b->pHealthData, c);
}

void HandlerProcessPerrixController(STATEMACHINEBUNDLE *b) {
    std::uint8_t c = 0;
    if (!bundle_ctlr(b, &c)) return;
    PERRIX_OUT("Perrix controller %d: Process\n", c);
    FanProcessAllDataPerDevice(b->pHealthData, c);
    // Set whenever the pass has run, whatever the device step returned; a rejected bundle leaves
    // the field untouched.
    b->ucFtrOk = 1;
}

void HandlerSetPerrixController(STATEMACHINEBUNDLE *b) {
    std::uint8_t c = 0;
    if (!bundle_ctlr(b, &c)) return;
    PERRIX_OUT("Perrix controller %d: Set\n", c);
    FanSetRuntimeDataPerDevice(b->pHealthData, c);
}

void HandlerBlowoutPerrixController(STATEMACHINEBUNDLE *b) {
    std::uint8_t c = 0;
    if (!bundle_ctlr(b, &c)) return;
    PERRIX_OUT("Perrix controller %d: Blowout\n", c);
    // Reduces the flag to 0 or 1, so a ucBlowoutActive of 4 is passed as 1. Zero is passed on too,
    // so the same handler also runs when blowout is not active.
    FanBlowoutPerDevice(b->pHealthData, c, b->pHealthData->ucBlowoutActive ? 1 : 0);
}
