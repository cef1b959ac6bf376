// Dhf fan speed control (dhf.h). The step lives in the fan's ucNormalSpeed
// byte; the fan's FANBASIC speed fields report it.
#include "driver/handlers/dhf/dhf.h"

#include <cstring>

#include "driver/features/ftrhnd.h"
#include "driver/hw/devaccess.h"
#include "driver/os/osptrs.h"
#include "driver/handlers/basic_fan/basic_fan.h"
#include "driver/handlers/crovane_fan/crovane_fan.h"

#define DHF_OUT(...)                                              \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

const std::uint8_t ucDhfFanSpeeds[DHF_STEPS] = {4, 3, 6, 2, 1, 5, 0};
const std::uint8_t ucDhfFanPcts[DHF_STEPS] = {20, 30, 40, 50, 60, 80, 100};

namespace {

constexpr std::uint8_t TOP_STEP = DHF_STEPS - 1;

const std::uint8_t *mech(HEALTH_DATA *hd, std::uint8_t i) { return hd->FanStats[i].Mechanisms + MECHPOS_BLOWOUT; }

// A mechanism the tables can drive: three output lines and a highest step
// within them. Anything else is refused and nothing is written.
bool usable(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t shifts[3]) {
    const std::uint8_t *m = mech(hd, i);
    if (!DhfCalculateShifts(m[DHF_KEEP_BYTE], shifts) || m[DHF_MAX_STEP_BYTE] > TOP_STEP) {
        DHF_OUT("Dhf fan %d: keep mask 0x%x or maximum step %d refused\n", i, m[DHF_KEEP_BYTE], m[DHF_MAX_STEP_BYTE]);
        return false;
    }
    return true;
}

}  // namespace

bool DhfCalculateShifts(std::uint8_t keep_mask, std::uint8_t shifts[3]) {
    const std::uint8_t lines = std::uint8_t(~keep_mask);
    int found = 0;
    for (int bit = 0; bit < 8 && found < 3; ++bit)
        if (lines & (1u << bit)) {
            shifts[found] = std::uint8_t(bit - found);
            ++found;
        }
    return found == 3;
}

std::uint8_t DhfMorphSpeed(std::uint8_t step, const std::uint8_t shifts[3]) {
    if (step >= DHF_STEPS) return 0xFF;
    const std::uint8_t code = ucDhfFanSpeeds[step];
    return std::uint8_t(((code & 1) << shifts[0]) | ((code & 2) << shifts[1]) | ((code & 4) << shifts[2]));
}

void DhfSetFanSpeed(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t step) {
    std::uint8_t shifts[3];
    if (!hd || index >= MGMT_MAX_FANS || !usable(hd, index, shifts) || step >= DHF_STEPS) return;
    const std::uint8_t *m = mech(hd, index);
    ASICDATA *a = (m[DHF_ASIC_BYTE] & 7) == 0 ? &hd->AsicData : nullptr;
    if (a && a->pOSadvsm) {
        ASICMECHREQUEST req;
        std::memset(&req, 0, sizeof req);
        req.ucOperation = ASICOP_SCAN_WRITE;
        req.ucScanOffset = m[DHF_REG_BYTE];
        req.ucAndMask = m[DHF_KEEP_BYTE];
        req.ucOrMask = DhfMorphSpeed(step, shifts);
        // The AND always applies: it is what clears the three lines before
        // the new code is ORed in; without it a change of step would leave
        // the old code's bits set (steps 1 then 0 would read 0x0E with the
        // keep mask 0xF1).
        req.bApplyAnd = 1;
        req.bApplyOr = 1;
        req.pAsic = a;
        req.pHealth = hd;
        a->pOSadvsm(&req);
    }
    FANBASIC &b = hd->FansData[index].FanBasic;
    if (step == TOP_STEP) {
        b.ucSpeedState = 2;
        b.ucSpeedPct = 100;
    } else {
        b.ucSpeedState = step == m[DHF_MAX_STEP_BYTE] ? 2 : 1;
        b.ucSpeedPct = ucDhfFanPcts[step];
    }
    b.ucSpeedPctIsValid = 1;
}

void InsrtDhfBlowoutFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitDhf;
    b->pBlowout = HandlerBlowoutDhf;
}

std::uint32_t HandlerInitDhf(HEALTH_DATA *hd, std::uint8_t index) {
    std::uint8_t shifts[3];
    if (!hd || index >= MGMT_MAX_FANS || !usable(hd, index, shifts)) return 0;
    FanFields(hd, index)->ucNormalSpeed = 0;
    DhfSetFanSpeed(hd, index, 0);
    hd->ucBlowoutMode = BLOWOUT_EVERY_POLL;
    return 0;
}

std::uint8_t DhfStepForAction(std::uint8_t step, std::uint8_t action, std::uint8_t max) {
    int s = step;
    switch (action) {
    case FANCTL_DOWN_TWO: s = s >= 2 ? s - 2 : 0; break;
    case FANCTL_DOWN_ONE: s = s >= 1 ? s - 1 : 0; break;
    // a step of 7 or more stays where it is
    case FANCTL_UP_ONE: if (s < DHF_STEPS) s = s + 1 > max ? max : s + 1; break;
    case FANCTL_UP_TWO: if (s < DHF_STEPS) s = s + 2 > max ? max : s + 2; break;
    case FANCTL_FULL: s = max; break;
    default: break;   // 1 (back to normal) and anything else keep the step
    }
    return std::uint8_t(s);
}

std::uint32_t DhfFanSpeedAdjustPerDevice(HEALTH_DATA *hd, std::uint8_t index) {
    std::uint8_t shifts[3];
    if (!hd || index >= MGMT_MAX_FANS || !usable(hd, index, shifts)) return 0;
    const std::uint8_t *m = hd->FanStats[index].Mechanisms + MECHPOS_BLOWOUT;
    const std::uint8_t action =
        FanCtlDetermineActionForController(m[FANCTL_STEP_BYTE], m[FANCTL_OFFSET_BYTE], m[FANCTL_CONTROLLER_BYTE],
                                           index, m[DHF_ASIC_BYTE] & 7, hd);
    if (action == FANCTL_KEEP) return 0;
    FANPRIVFIELDS *p = FanFields(hd, index);
    const std::uint8_t step = DhfStepForAction(p->ucNormalSpeed, action, m[DHF_MAX_STEP_BYTE]);
    p->ucNormalSpeed = step;
    DhfSetFanSpeed(hd, index, p->ucNormalSpeed);
    return 1;
}

void HandlerBlowoutDhf(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    const std::uint8_t index = b->pCurrFtr->ucFtrIndex;
    DHF_OUT("Dhf blowout, fan %d\n", index);
    b->ucFtrOk = std::uint8_t(DhfFanSpeedAdjustPerDevice(b->pHealthData, index));
}
