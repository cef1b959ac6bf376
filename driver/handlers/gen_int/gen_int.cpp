// The generic interrupt kind.
#include "driver/handlers/gen_int/gen_int.h"

#include <cstring>

#include "driver/features/groups.h"
#include "driver/hw/asic.h"
#include "driver/os/osptrs.h"
#include "driver/os/rom.h"
#include "driver/handlers/common/kind_common.h"
#include "driver/handlers/mem_protect/mem_protect.h"

// Drains the firmware's event queue while the generic interrupt line is active, then writes the
// output reset. The insert call fills the handler slots, and init marks a detected feature as
// available and present. A processing pass needs bit_Enabled; without it neither the queue nor the
// reset is touched. The pass samples the line itself through ReadGenIntGPI and does not look at
// the status that the read handler leaves in the bundle. Both descriptors, line and reset, are
// found by byte offset in the one mechanism block of GenIntStats.
#define GENINT_OUT(...)                                           \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

COMMONFEATUREINFO &info(HEALTH_DATA *hd) { return hd->GenIntData.CommonInfo; }
std::uint8_t *mechs(HEALTH_DATA *hd) { return hd->GenIntStats.Mechanisms; }

}  // namespace

void InsrtGenIntFuncs(OSFEATUREHNDLERS *b) {
    // Slots not assigned below stay null after this, among them pSetup and pThresholdCheck.
    KindClearSlots(b);
    b->pInit = HandlerInitGenInt;
    b->pEnable = HandlerEnableGenInt;
    b->pDisable = HandlerDisableGenInt;
    b->pReadStatus = HandlerReadStatusGenInt;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessGenInt;
}

// Returns 0 on success and 1 on failure, the reverse of HandlerInitGenInt. Index 0 is the one
// instance this kind accepts.
int HandlerInsrtGenInt(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (!hd || index != 0 || !block) return 1;
    static const INSRTFUNCBLOCK fillers = {InsrtGenIntFuncs, nullptr, nullptr, nullptr};
    block->pFtrMechs = mechs(hd);
    return OsHndHandlerInsrt(hd, mechs(hd), index, block, &fillers) ? 1 : 0;
}

std::uint32_t HandlerInitGenInt(HEALTH_DATA *hd, std::uint8_t index) {
    if (!hd || index != 0 || !(info(hd).FeatureState & bit_Detected)) return 0;
    const std::uint32_t r = OsHndHandlerInitialize(hd, mechs(hd), index);
    if (r == 1) {
        info(hd).FeatureState |= bit_Avail;
        info(hd).DeviceState |= bit_PhysicallyPresent;
        GENINT_OUT("\nGeneric Health Interrupt Detected");
    }
    return r;
}

std::uint32_t HandlerEnableGenInt(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                  std::uint8_t hardware) {
    if (!hd || index != 0) return 0;
    return KindEnable(hd, &info(hd), mechs(hd), index, part_a, part_b, hardware, HandlerDisableGenInt);
}

std::uint32_t HandlerDisableGenInt(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                   std::uint8_t hardware) {
    if (!hd || index != 0) return 0;
    GENINT_OUT("\n********* DISABLE %d Generic Interrupt ************", int(index));
    return KindDisable(hd, &info(hd), mechs(hd), part_a, part_b, hardware);
}

void HandlerReadStatusGenInt(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pHealthData || !b->pFtrState || !b->pCurrFtr || b->pCurrFtr->ucFtrIndex != 0) return;
    GENINT_OUT("\n********* READANDVERIFY ************");
    b->pFtrState->ulStatus = OsHndHandlerRead(b, mechs(b->pHealthData) + GENINT_POS_GPI);
    GENINT_OUT("\nMonRet for GenInt Monitor = %s", (b->pFtrState->ulStatus & 0xFF) ? "TRUE" : "FALSE");
}

// Copies the whole register set back as the event record. On failure the buffer is left untouched,
// so a caller that judges by the contents must clear it first.
int GenCRUGetEvent(void *buffer) {
    if (!buffer || !OSPtrs.CRURequest) return 0;
    CMN_REGISTERS r;
    std::memset(&r, 0, sizeof r);
    r.u1.b.h = 10;
    r.u1.b.l = 1;
    if (!OSPtrs.CRURequest(&r) || (r.reflags & CMN_CARRY)) return 0;
    std::memcpy(buffer, &r, sizeof r);
    return 1;
}

int ReadGenIntGPI(HEALTH_DATA *hd) {
    if (!hd) return 0;
    const std::uint8_t *m = mechs(hd) + GENINT_POS_GPI;
    int line = m[2];
    if (line >= ASIC_GPI_LINES) return 0;
    int slot = AR_GPI_IN0;
    if (line >= 32) {
        slot = AR_GPI_IN1;
        line -= 32;
    }
    const std::uint32_t v = AsicReadDword(&hd->AsicData, slot);
    const bool set = (v >> line) & 1u;
    const bool active_low = m[3] & 0x20;
    // Active means that the level differs from the active-low flag: 1 with the flag clear, or 0
    // with it set.
    return set != active_low ? 1 : 0;
}

// Builds the request from descriptor bytes 15 to 19. In the flags byte 15, a value of 1 applies
// the AND mask alone, 2 the OR mask alone and 3 both.
std::uint8_t ResetGenIntGPO(HEALTH_DATA *hd) {
    if (!hd) return 0;
    const std::uint8_t *d = mechs(hd) + GENINT_POS_RESET;
    if ((d[19] & 7) != 0) return 0;   // only ASIC 0 exists
    ASICDATA *a = &hd->AsicData;
    if (!a->pOSadvsm) return 0;
    ASICMECHREQUEST req;
    std::memset(&req, 0, sizeof req);
    req.ucOperation = ASICOP_SCAN_WRITE;
    req.ucScanOffset = d[16];
    req.ucAndMask = d[17];
    req.ucOrMask = d[18];
    req.bApplyAnd = d[15] & 1;
    req.bApplyOr = (d[15] >> 1) & 1;
    req.pAsic = a;
    req.pHealth = hd;
    return a->pOSadvsm(&req);
}

void HandlerProcessGenInt(STATEMACHINEBUNDLE *b) {
    GENINT_OUT("\n********* Processing Generic Interrupt ************");
    if (!b || !b->pHealthData) return;
    HEALTH_DATA *hd = b->pHealthData;
    if (!(info(hd).FeatureState & bit_Enabled)) return;
    if (ReadGenIntGPI(hd)) {
        CMN_REGISTERS rec;
        std::memset(&rec, 0, sizeof rec);
        // The result can be ignored because the record was just cleared: a failed fetch leaves
        // type 0, which ends the loop.
        GenCRUGetEvent(&rec);
        // a queue that never empties is cut off after its depth
        for (int n = 0; n < GENINT_MAX_DRAIN; ++n) {
            // The type is the low half of the first register, so 0x00030003 is type 3.
            const std::uint16_t type = std::uint16_t(rec.u1.l & 0xFFFF);
            if (type == 0) break;
            switch (type) {
            case 1: case 2: case 3: case 4: case 5: case 7:
                ProcessGen3MemEvent(b, &rec);
                break;
            case 6:
                if (OSPtrs.GenIntNotify) OSPtrs.GenIntNotify(1);
                break;
            // An unknown type is dropped and the drain goes on.
            default: break;
            }
            // Without this, a failed fetch would leave the previous record in place and it would
            // be handled again.
            std::memset(&rec, 0, sizeof rec);
            // No fetch follows the last permitted record, since the loop would end without
            // handling what it returned.
            if (n + 1 < GENINT_MAX_DRAIN) GenCRUGetEvent(&rec);
        }
    }
    // Reached for an inactive line too, and after the drain when there was one.
    ResetGenIntGPO(hd);
}
