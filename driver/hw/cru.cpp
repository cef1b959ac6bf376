// CRU calls and the health LED logic.
#include "driver/hw/cru.h"

#include <cstring>

#include "driver/data/health_data.h"
#include "driver/os/osptrs.h"

namespace {

// Makes the call; without a service the block reports failure by its carry.
void cru_request(CMN_REGISTERS *r) {
    if (OSPtrs.CRURequest)
        OSPtrs.CRURequest(r);
    else
        r->reflags |= CMN_CARRY;
}

// Fills, calls and judges one record; the registers stay for the caller.
std::uint32_t cru_call(CRUCALLS *rec, CMN_REGISTERS *r) {
    // Clearing the block first matters because CruSetRegisterValues leaves u2 untouched for
    // several call types and the carry has to start at 0.
    std::memset(r, 0, sizeof *r);
    CruSetRegisterValues(r, rec);
    // The service returns its status in AH, over the function number, so the request is kept for
    // the error text. Function 6, subfunction 4 is kept as 0x0604.
    const std::uint32_t before = r->u1.l;
    cru_request(r);
    return CruCheckReturnCode(r, before);
}

// Stops at zero, since a wrap to 0xFFFFFFFF would keep the LED showing a fault that no report
// supports.
void dec(std::uint32_t *v) {
    if (*v) --*v;
}

}  // namespace

void CruSetRegisterValues(CMN_REGISTERS *r, const CRUCALLS *rec) {
    const auto *b = reinterpret_cast<const std::uint8_t *>(rec);
    switch (rec->ucCallType) {
    case 1:
    case 11:
        r->u2.l = rec->uBC;
        break;
    case 2:
    case 5:
    case 7:
    case 8:
        break;
    case 3:
        // b[5] and b[6] are the two low bytes of uBC, and the second says whether the first is
        // passed: uBC 0x0102 gives u2.l = 2, while 0x0002 leaves u2 as it was.
        if (b[6] != 0) r->u2.l = b[5];
        break;
    case 4:
        r->u2.l = b[5];
        break;
    default:
        if (OSPtrs.OutErr) OSPtrs.OutErr(CRU_MSG_LEVEL, "CRU - No such CRU call");
        r->u1.l = 0;
        return;
    }
    r->u1.b.h = rec->ucFunction;
    r->u1.b.l = rec->ucSubFunction;
}

// A set carry fails at once without a message; otherwise AH decides, 0 being success. eax_before
// supplies the function and subfunction for the text.
std::uint32_t CruCheckReturnCode(const CMN_REGISTERS *r, std::uint32_t eax_before) {
    if (r->reflags & CMN_CARRY) return 0;
    const unsigned function = (eax_before >> 8) & 0xFF;
    const unsigned sub = eax_before & 0xFF;
    const unsigned ah = r->u1.b.h;
    if (ah == 0) return 1;
    if (!OSPtrs.OutErr) return 0;
    switch (ah) {
    case 1:
        OSPtrs.OutErr(CRU_MSG_LEVEL, "CRU - Unknown Function: 0x%x", function);
        break;
    case 2:
        OSPtrs.OutErr(CRU_MSG_LEVEL, "CRU - Unknown SubFunction: 0x%x\n(Function: 0x%x)", sub, function);
        break;
    case 3:
        OSPtrs.OutErr(CRU_MSG_LEVEL, "CRU - Operation Failed.\nFunction:    0x%x\nSubfunction: 0x%x", function, sub);
        break;
    default:
        OSPtrs.OutErr(CRU_MSG_LEVEL, "CRU - Unknown Status Returned: 0x%x", ah);
        break;
    }
    return 0;
}

// Runs the record's call, then hands the health change to CruHLEDCheckState and returns its
// result. With HLED_NO_UPDATE the call's own verdict is returned instead.
std::uint32_t CruSetState(CRUCALLS *rec, HEALTH_DATA *hd, std::uint8_t action, std::uint8_t previous,
                          std::uint8_t second_led) {
    if (!rec || !hd) return 0;
    CMN_REGISTERS r;
    const std::uint32_t verdict = cru_call(rec, &r);
    const std::uint32_t bit = second_led ? CRU_HLED2 : CRU_HLED1;
    if (!(hd->CruStatus & bit)) return 0;
    if (rec->ucSubFunction == 4) rec->ucCurrState = r.u1.b.l;
    rec->ucCRUReturnCode = r.u1.b.h;
    if (action == HLED_NO_UPDATE) return verdict;
    return CruHLEDCheckState(hd, action, previous, second_led);
}

std::uint32_t CruGetState(CRUCALLS *rec) {
    if (!rec) return 0;
    CMN_REGISTERS r;
    const std::uint32_t verdict = cru_call(rec, &r);
    rec->ucCurrState = r.u1.b.l;
    return verdict;
}

std::uint32_t CruGetProcessorInfo(CRUCALLS *rec) {
    if (!rec) return 0;
    rec->ucCallType = 7;
    CMN_REGISTERS r;
    const std::uint32_t verdict = cru_call(rec, &r);
    rec->ucCRUReturnCode = r.u1.b.h;
    // Call type 7 sends no uBC, so the field can carry u3.l back; a failed call or another
    // subfunction leaves it unchanged.
    if (verdict && (rec->ucSubFunction == 1 || rec->ucSubFunction == 2 || rec->ucSubFunction == 4))
        rec->uBC = r.u3.l;
    return verdict;
}

std::uint32_t CruMakeEnclosureCall(CRUCALLS *rec) {
    if (!rec) return 0;
    rec->ucCallType = 8;
    CMN_REGISTERS r;
    const std::uint32_t verdict = cru_call(rec, &r);
    rec->ucCRUReturnCode = r.u1.b.h;
    if (verdict && rec->ucSubFunction == 4) reinterpret_cast<std::uint8_t *>(rec)[5] = r.u1.b.l;
    return verdict;
}

std::uint32_t CruCallIsSupported(CMN_REGISTERS *r) {
    if (!r) return 0;
    const unsigned function = r->u1.b.h;
    cru_request(r);
    if (!(r->reflags & CMN_CARRY)) return 1;
    // For functions 4 and 5 a carry still counts as support unless AH is 1, the unknown-function
    // status. AH 3 after function 5 gives 1, after function 6 it gives 0.
    return (function == 4 || function == 5) && r->u1.b.h != 1;
}

std::uint8_t CruHLEDGetState(CRUCALLS *rec) {
    CMN_REGISTERS r;
    if (!cru_call(rec, &r)) return HLED_READ_FAILED;
    rec->ucCurrState = r.u1.b.l;
    return r.u1.b.l;
}

std::uint32_t CruHLEDSetState(CRUCALLS *rec) {
    CMN_REGISTERS r;
    const std::uint32_t verdict = cru_call(rec, &r);
    rec->ucCRUReturnCode = r.u1.b.h;
    return verdict;
}

// Keeps counts of degraded and failed reports for each LED and shows the worst state that still
// has one. `previous` tells which count an earlier report went into.
std::uint32_t CruHLEDCheckState(HEALTH_DATA *hd, std::uint8_t action, std::uint8_t previous, std::uint8_t second_led) {
    if (!hd) return 0;
    const int i = second_led ? 1 : 0;
    const std::uint8_t read_sub = second_led ? 8 : 4;
    const std::uint8_t set_base = second_led ? 5 : 1;   // + state: OK, degraded, failed
    std::uint32_t *degraded = &hd->ulHLedDegraded[i];
    std::uint32_t *failed = &hd->ulHLedFailed[i];

    CRUCALLS rec{};
    rec.ucCallType = 2;
    rec.ucFunction = 6;
    rec.ucSubFunction = read_sub;
    const std::uint8_t state = CruHLEDGetState(&rec);
    // Leaves before the counts change, so a failed LED read doesn't record the report.
    if (state == HLED_READ_FAILED) return 0;

    std::uint8_t show;
    switch (action) {
    case HLED_OK:
        if (previous == HLED_FAILED) dec(failed);
        if (previous == HLED_DEGRADED) dec(degraded);
        // With failed 1 and degraded 2, an OK whose previous was HLED_FAILED drops failed to 0 and
        // shows degraded.
        show = *failed ? HLED_FAILED : *degraded ? HLED_DEGRADED : HLED_OK;
        break;
    case HLED_DEGRADED:
        ++*degraded;
        if (previous == HLED_FAILED) dec(failed);
        show = *failed ? HLED_FAILED : HLED_DEGRADED;
        break;
    case HLED_FAILED:
        ++*failed;
        if (state == HLED_FAILED) return 1;
        show = HLED_FAILED;
        break;
    default:
        rec.ucSubFunction = read_sub;
        return CruHLEDSetState(&rec);
    }
    // The state is added to the base: degraded is 1 + 1 = 2 on the first LED and 5 + 1 = 6 on the
    // second.
    rec.ucSubFunction = static_cast<std::uint8_t>(set_base + show);
    return CruHLEDSetState(&rec);
}
