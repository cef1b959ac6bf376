// What the table parser asks of the data-table answers and the IML
// composers. Weak: the data-table and composer code replaces these when it
// is linked into the driver.
#include "driver/tables/shaft.h"

namespace {

template <typename Header, typename Rec, int N>
void max_id(Header &h, Rec (&recs)[N]) {
    std::uint8_t m = 0;
    for (auto &r : recs)
        if (r.CommonInfo.ucId > m) m = r.CommonInfo.ucId;
    h.ucMaximum_ucID = m;
}

}  // namespace

__attribute__((weak)) void DtthunkFillInMaxIds(HEALTH_DATA *hd) {
    if (!hd) return;
    max_id(hd->PowerHeader, hd->PowerData);
    max_id(hd->TempHeader, hd->TempData);
    max_id(hd->FanHeader, hd->FansData);
    max_id(hd->DcDcHeader, hd->DcDcData);
    max_id(hd->NvramHeader, hd->NvramData);
    max_id(hd->EccHeader, hd->EccData);
    max_id(hd->AsrHeader, hd->AsrData);
}

__attribute__((weak)) void DtthunkFillInitFanData(FANBLOCKS *pub, FANPRIVDATA *) {
    if (!pub) return;
    pub->FanBasic.ucSpinTypeIsValid = 1;
    pub->FanBasic.ucSpinType = 2;
    pub->FanBasic.ucSpeedStateIsValid = 1;
    pub->FanBasic.ucSpeedState = 1;
}

// The system chassis.
__attribute__((weak)) void OsimlFillInChassisInfo(std::uint8_t *chassis) {
    chassis[0] = 1;
    chassis[1] = 0;
    chassis[2] = 0;
}
