// The crash cart kind. The status mechanism (position 0) is the cart line;
// every pass rewrites ucCrashCartPresent from it. Nothing is logged and the
// pass is never confirmed: the feature keeps its interrupt only when its
// record asks for it.
#include "driver/handlers/crash_cart/crash_cart.h"

#include "driver/features/ftrhnd.h"
#include "driver/features/groups.h"
#include "driver/os/osptrs.h"

// Connects the single cart feature to the framework and turns its status reading into the present
// flag of the blade record. Insertion hands over three fillers, which choose the operations a list
// node gets. Init must confirm a reading and mark the feature available before Enable can succeed.
// In each pass ReadStatus leaves its readings in the bundle's state and Process derives the flag
// from them, while the threshold check can end monitoring altogether. All steps share
// CrashCartData for the state bits and CrashCartStats for the mechanisms and the event counters.
#define CART_OUT(...)                                             \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

constexpr std::uint32_t WARNING_LEVEL = 0x30;

COMMONFEATUREINFO &info(HEALTH_DATA *hd) { return hd->CrashCartData; }
std::uint8_t *mechs(HEALTH_DATA *hd) { return hd->CrashCartStats.Mechanisms; }

bool bundle_ok(STATEMACHINEBUNDLE *b) {
    // There is one cart record and no array behind it, so any index but 0 is refused.
    return b && b->pCurrFtr && b->pHealthData && b->pFtrState && b->pCurrFtr->ucFtrIndex == 0;
}

// An ASIC GPI status line with bit 5 of its descriptor byte 3 set is active
// low; any other status mechanism is active high.
bool active_low(const std::uint8_t *status) {
    // The type is tested first because bit 5 of byte 3 is a polarity only in a GPI descriptor;
    // elsewhere the byte may mean something else.
    return status[0] == MECH_ASIC && status[1] == MECH_ASIC_GPI && ((status[3] >> 5) & 1);
}

}  // namespace

CRASHCARTPRIVFIELDS *CrashCartFields(HEALTH_DATA *hd) {
    // Lays the kind's own fields over the raw record bytes. The size and alignment assertions
    // beside the struct keep this overlay within bounds.
    return reinterpret_cast<CRASHCARTPRIVFIELDS *>(hd->CrashCartStats.ucKind);
}

void InsrtBasicCrashCartFuncs(OSFEATUREHNDLERS *b) {
    // Clears first, because the lines below fill eight of the twelve slots and the rest must be
    // null, not left over.
    KindClearSlots(b);
    b->pInit = HandlerInitBasicCrashCart;
    b->pEnable = HandlerEnableBasicCrashCart;
    b->pDisable = HandlerDisableBasicCrashCart;
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusBasicCrashCart;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicCrashCart;
    b->pThresholdCheck = HandlerBasicCrashCartThresholdCheck;
}

void InsrtBasicCrashCartPollingFuncs(OSFEATUREHNDLERS *b) {
    // Only the steps of a pass are filled in. Init, Enable, Disable and the threshold check stay
    // null in this node.
    KindClearSlots(b);
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusBasicCrashCart;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicCrashCart;
}

void InsrtBasicCrashCartPollingOnlyFuncs(OSFEATUREHNDLERS *b) {
    InsrtBasicCrashCartFuncs(b);
    // Has to follow the full filler, which sets this slot. The node keeps Init, Enable and Disable
    // but does not count events.
    b->pThresholdCheck = nullptr;
}

int HandlerInsrtBasicCrashCart(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (!hd || index != 0 || !block) return 1;
    // Static, so the table outlives this call whatever the framework does with the pointer.
    static const INSRTFUNCBLOCK fillers = {InsrtBasicCrashCartFuncs, InsrtBasicCrashCartPollingFuncs,
                                           InsrtBasicCrashCartPollingOnlyFuncs, nullptr};
    // This address also identifies the feature later, when its other list copies are looked up by
    // mechanism block.
    block->pFtrMechs = mechs(hd);
    return OsHndHandlerInsrt(hd, mechs(hd), index, block, &fillers) ? 1 : 0;
}

std::uint32_t HandlerInitBasicCrashCart(HEALTH_DATA *hd, std::uint8_t index) {
    if (!hd || index != 0 || !(info(hd).FeatureState & bit_Detected)) return 0;
    FTRSTATE state;
    // Without a confirmed reading bit_Avail stays clear, and KindEnable then refuses the feature.
    if (!KindInitReadPass(hd, index, mechs(hd), HandlerReadStatusBasicCrashCart, &state)) return 0;
    // The flag starts at 0 even if the line already shows a cart; the first processed pass sets
    // the real value.
    hd->BladeBlocks.ucCrashCartPresent = 0;
    // This bit is about the monitored feature, not the cart: it is set with no cart attached as
    // well.
    info(hd).DeviceState |= bit_PhysicallyPresent;
    if (OsHndHandlerInitialize(hd, mechs(hd), index)) info(hd).FeatureState |= bit_Avail;
    // The answer is 0 on every path, so success has to be read from bit_Avail in FeatureState.
    return 0;
}

std::uint32_t HandlerEnableBasicCrashCart(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a,
                                          std::uint8_t part_b, std::uint8_t hardware) {
    if (!hd || index != 0) return 0;
    // Passes its own Disable along, which KindEnable runs to clean up when switching on fails.
    return KindEnable(hd, &info(hd), mechs(hd), index, part_a, part_b, hardware, HandlerDisableBasicCrashCart);
}

std::uint32_t HandlerDisableBasicCrashCart(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a,
                                           std::uint8_t part_b, std::uint8_t hardware) {
    if (!hd || index != 0) return 0;
    return KindDisable(hd, &info(hd), mechs(hd), part_a, part_b, hardware);
}

void HandlerReadStatusBasicCrashCart(STATEMACHINEBUNDLE *b) {
    if (!bundle_ok(b)) return;
    const std::uint8_t *m = mechs(b->pHealthData);
    CART_OUT("\n********* READANDVERIFY ************");
    KindReadMonitorAndPresence(b, m);
    CART_OUT("\nMonRet for CrashCart Monitor = %s", (b->pFtrState->ulStatus & 0xFF) ? "TRUE" : "FALSE");
    CART_OUT("\nMonRet for CrashCart Detect = %s", (b->pFtrState->lAnalogReading & 0xFF) ? "TRUE" : "FASLE");
}

void HandlerProcessBasicCrashCart(STATEMACHINEBUNDLE *b) {
    if (!bundle_ok(b)) return;
    HEALTH_DATA *hd = b->pHealthData;
    CART_OUT("\n********* Processing CrashCart %d ************", b->pCurrFtr->ucFtrIndex);
    // Any nonzero status counts as high, so a byte of 0x40 works as well as 1.
    const bool line = b->pFtrState->ulStatus != 0;
    // On an active-low line, status 0 gives 1 and status 1 gives 0; otherwise the flag follows the
    // status.
    hd->BladeBlocks.ucCrashCartPresent = (active_low(mechs(hd) + MECHPOS_MEMBER0) ? !line : line) ? 1 : 0;
    hd->BladeBlocks.ucDataAvailable = 1;
}

std::uint32_t HandlerBasicCrashCartThresholdCheck(STATEMACHINEBUNDLE *b) {
    // Needs no dispatch scratch, as it works from the stored counters and not from a reading.
    if (!b || !b->pCurrFtr || !b->pHealthData) return 0;
    HEALTH_DATA *hd = b->pHealthData;
    CART_OUT("\n*** Check CrashCart Threshold %d ***", b->pCurrFtr->ucFtrIndex);
    CRASHCARTPRIVFIELDS *p = CrashCartFields(hd);
    if (!KindThresholdExceeded(hd, p->Entry.ucFeatureParam1, p->Entry.ucFeatureParam2, &p->Thresh)) return 0;
    // Set once the event limit is reached; no step of this kind clears it again.
    info(hd).DeviceState |= bit_PhysicallyFailed;
    KindTakeOutOfService(b);
    if (OSPtrs.OutErr)
        OSPtrs.OutErr(WARNING_LEVEL, "Monitoring of crash cart feature #%d has been disabled.\n", info(hd).ucId);
    return 1;
}
