// Per-kind pointer functions of the health data block.
#include "driver/data/health_data.h"

namespace {

// N is deduced from both arrays at once, so a kind whose public and private arrays differ in
// length does not compile. Either output may be null when the caller wants only the other record.
template <typename Pub, typename Priv, int N>
int single(int i, Pub (&pubs)[N], Priv (&privs)[N], Pub **pub, Priv **priv) {
    // An index outside the arrays would hand out a pointer past the block.
    if (i < 0 || i >= N) {
        if (pub) *pub = nullptr;
        if (priv) *priv = nullptr;
        return 1;
    }
    if (pub) *pub = &pubs[i];
    if (priv) *priv = &privs[i];
    return 0;
}

// Hands out the first elements without a count; the caller must bound its own walk by the kind's
// MGMT_MAX constant.
template <typename Pub, typename Priv, int N>
int array(Pub (&pubs)[N], Priv (&privs)[N], Pub **pub, Priv **priv) {
    if (pub) *pub = pubs;
    if (priv) *priv = privs;
    return 0;
}

}  // namespace

// A null block answers 1 and leaves the outputs untouched, unlike a bad index, which nulls them.
#define HD_SETPTR(Kind, PubArr, PrivArr, PubT, PrivT)                                          \
    int SetptrSingle##Kind##Ptrs(HEALTH_DATA *hd, int i, PubT **pub, PrivT **priv) {          \
        if (!hd) return 1;                                                                    \
        return single(i, hd->PubArr, hd->PrivArr, pub, priv);                                 \
    }

#define HD_SETARR(Kind, PubArr, PrivArr, PubT, PrivT)                                          \
    int Setptr##Kind##ArrayPtrs(HEALTH_DATA *hd, PubT **pub, PrivT **priv) {                  \
        if (!hd) return 1;                                                                    \
        return array(hd->PubArr, hd->PrivArr, pub, priv);                                     \
    }

// Each pair defines the functions declared in the header. A fan index of 10, for instance, equals
// MGMT_MAX_FANS and gives null pointers and 1.
HD_SETPTR(PowerSupply, PowerData, PowerStats, POWERSUPPLYBLOCKS, PRIVPOWERSUPPLYDDATA)
HD_SETARR(PowerSupply, PowerData, PowerStats, POWERSUPPLYBLOCKS, PRIVPOWERSUPPLYDDATA)
HD_SETPTR(TempSensor, TempData, TempStats, TEMPERATUREBLOCKS, PRIVTEMPERATUREDDATA)
HD_SETARR(TempSensor, TempData, TempStats, TEMPERATUREBLOCKS, PRIVTEMPERATUREDDATA)
HD_SETPTR(Fan, FansData, FanStats, FANBLOCKS, FANPRIVDATA)
HD_SETARR(Fan, FansData, FanStats, FANBLOCKS, FANPRIVDATA)
HD_SETPTR(DCDC, DcDcData, DcDcStats, DCDCBLOCKS, PRIVDCDCDATA)
HD_SETARR(DCDC, DcDcData, DcDcStats, DCDCBLOCKS, PRIVDCDCDATA)
HD_SETPTR(RTC, RtcData, RtcStats, RTCBLOCKS, PRIVRTCDATA)
HD_SETARR(RTC, RtcData, RtcStats, RTCBLOCKS, PRIVRTCDATA)
HD_SETPTR(NVRAM, NvramData, NvramStats, NVRAMBLOCKS, PRIVNVRAMDATA)
HD_SETARR(NVRAM, NvramData, NvramStats, NVRAMBLOCKS, PRIVNVRAMDATA)
HD_SETPTR(ECC, EccData, EccStats, ECCBLOCKS, PRIVECCDATA)
HD_SETARR(ECC, EccData, EccStats, ECCBLOCKS, PRIVECCDATA)
HD_SETPTR(ASR, AsrData, AsrStats, ASRBLOCKS, PRIVASRDATA)
HD_SETARR(ASR, AsrData, AsrStats, ASRBLOCKS, PRIVASRDATA)

int SetptrMasterIICPtrs(IIC_MASTER **out, HEALTH_DATA *hd, const std::uint8_t *mech) {
    // The output is cleared before the other arguments are checked, so a failure past this point
    // leaves null there.
    if (!out) return 1;
    *out = nullptr;
    if (!hd || !mech) return 1;
    unsigned bus = mech[3];
    // Clamping keeps the index inside pMaster: bus 6 becomes entry 3.
    if (bus >= MGMT_MAX_IIC_MASTERS) bus = MGMT_MAX_IIC_MASTERS - 1;
    *out = hd->IICMasterPtrs.pMaster[bus];
    // An empty slot counts as failure, so an answer of 0 means a usable pointer was written.
    return *out ? 0 : 1;
}
