// The ASR kind. There is at most one ASR feature. It is an ASIC mechanism
// ASR when its enable descriptor (position 32) is an ASIC composite with the
// polled bit; only such an ASR is started, stopped, accelerated or has its
// NMI switched, on the ASIC its polling mechanism names.
#include "driver/handlers/asr/asr.h"

#include <cstring>

#include "driver/hw/asic.h"
#include "driver/features/groups.h"
#include "driver/os/osptrs.h"

// The do-while makes the macro a single statement, usable in an unbraced if. Without an OutErr
// hook the text is dropped and the arguments are not evaluated.
#define ASR_OUT(...)                                              \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

// The small helpers below index the arrays unchecked, so the public functions call this before
// using them.
bool valid(HEALTH_DATA *hd, std::uint8_t index) { return hd && index < MGMT_MAX_ASR; }

COMMONFEATUREINFO &info(HEALTH_DATA *hd, std::uint8_t index) { return hd->AsrData[index].CommonInfo; }
std::uint8_t *mechs(HEALTH_DATA *hd, std::uint8_t index) { return hd->AsrStats[index].Mechanisms; }

bool detected(HEALTH_DATA *hd, std::uint8_t i) { return info(hd, i).FeatureState & bit_Detected; }
bool avail(HEALTH_DATA *hd, std::uint8_t i) { return info(hd, i).FeatureState & bit_Avail; }
bool running(HEALTH_DATA *hd, std::uint8_t i) { return info(hd, i).FeatureState & bit_Enabled; }

// The ASIC block of an ASIC mechanism ASR, or null.
ASICDATA *asr_asic(HEALTH_DATA *hd, std::uint8_t index) {
    const std::uint8_t *m = mechs(hd, index);
    const std::uint8_t *en = m + MECHPOS_ENABLE;
    // The flags are stored low byte first: 0x34 then 0x12 gives 0x1234.
    const std::uint16_t flags = std::uint16_t(en[7] | en[8] << 8);
    if (en[0] != MECH_ASIC || en[1] != MECH_ASIC_COMPOSITE || !(flags & COMP_POLLED)) return nullptr;
    // The low three bits of this polling byte select the ASIC, and anything but 0 counts as no
    // ASIC mechanism.
    if ((m[MECHPOS_POLLING + 22] & 7) != 0) return nullptr;   // only ASIC 0 exists
    return &hd->AsicData;
}

std::uint8_t advsm(HEALTH_DATA *hd, ASICDATA *a, ASICMECHREQUEST *req) {
    // Without a state machine hook the answer is 0, which AsrStartStop passes on as a failed start
    // or stop.
    if (!a->pOSadvsm) return 0;
    req->pAsic = a;
    req->pHealth = hd;
    return a->pOSadvsm(req);
}

}  // namespace

// The private fields are laid over the feature's ucKind bytes, so changes made here live in the
// health data itself. The index is not checked.
ASRPRIVFIELDS *AsrFields(HEALTH_DATA *hd, std::uint8_t index) {
    return reinterpret_cast<ASRPRIVFIELDS *>(hd->AsrStats[index].ucKind);
}

// Clears the twelve consecutive pointers that begin at pInit and then sets the four that an ASR
// has. The clearing must come first, or it would wipe them again.
void InsrtAsrFuncs(OSFEATUREHNDLERS *b) {
    if (OSPtrs.memset)
        OSPtrs.memset(&b->pInit, 0, 12 * sizeof(void *));
    else
        std::memset(&b->pInit, 0, 12 * sizeof(void *));
    b->pInit = HandlerInitAsr;
    b->pEnable = HandlerEnableAsr;
    b->pDisable = HandlerDisableAsr;
    b->pProcess = HandlerProcessAsr;
}

// Answers 0 for success and 1 for a refusal, whatever nonzero value the common insertion gave.
int HandlerInsrtAsr(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (!valid(hd, index) || !block) return 1;
    static const INSRTFUNCBLOCK fillers = {InsrtAsrFuncs, InsrtAsrFuncs, InsrtAsrFuncs, nullptr};
    block->ucNoIICBlock = 1;
    block->pFtrMechs = mechs(hd, index);
    const std::uint32_t r = OsHndHandlerInsrt(hd, mechs(hd, index), index, block, &fillers);
    if (mechs(hd, index)[MECHPOS_POLLING] == 0) return 1;   // an ASR is kept alive by polling
    return r ? 1 : 0;
}

// The stored timeout is used only if the hook exists, succeeds and gives a nonzero value;
// otherwise the default applies. HandlerProcessAsr calls this again when a recheck was asked for.
void AsrRetrieveEvInfo(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return;
    ASRPRIVFIELDS *p = AsrFields(hd, index);
    std::uint32_t minutes = ASR_DEFAULT_MINUTES;
    if (OSPtrs.GetEvAsrStruct && OSPtrs.GetEvAsrStruct(&p->AsrEvStruct, sizeof p->AsrEvStruct) &&
        p->AsrEvStruct.ucTimeoutValue)
        minutes = p->AsrEvStruct.ucTimeoutValue;
    hd->AsrData[index].AsrBasic.ucDataAvailable = 1;
    hd->AsrData[index].AsrBasic.ucTimeout = std::uint8_t(minutes);
    // A tick is 128 ms and the division rounds down: 10 minutes are 600000 / 128 = 4687 ticks.
    p->ulAsrTicks = minutes * 60000u / 128u;
    ASR_OUT("\nAsr timeout = %d minutes", int(minutes));
    ASR_OUT("\nAsr ticks = %lu", static_cast<unsigned long>(p->ulAsrTicks));
}

void AsrCheckEvEnableStatus(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return;
    ASRPRIVFIELDS *p = AsrFields(hd, index);
    std::uint8_t on = 1;
    // A missing or failed hook counts as enabled. The value is set again because a failed call may
    // have changed it.
    if (!OSPtrs.GetEvAsrEnable || !OSPtrs.GetEvAsrEnable(&on)) on = 1;
    p->bAsrEVOn = on;
    ASR_OUT("Checking Asr Enable/Disable status = %x", on);
}

// Answers 0 for success, unlike enable and disable, where 1 is success. bit_Avail is set only at
// the end, and until then those two do nothing to the hardware.
std::uint32_t HandlerInitAsr(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index) || !detected(hd, index)) return 1;
    AsrRetrieveEvInfo(hd, index);
    AsrCheckEvEnableStatus(hd, index);
    if (OsHndHandlerInitialize(hd, mechs(hd, index), index) != 1) return 1;
    info(hd, index).FeatureState |= bit_Avail;
    info(hd, index).DeviceState |= bit_PhysicallyPresent;
    return 0;
}

// Starts the ASR with stop at 0 and stops it with 1. Both outputs are cleared first, so every
// early return reads as no ASIC mechanism and no success; callers need both to be set.
void AsrStartStop(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t stop, std::uint8_t *asic_mech,
                  std::uint8_t *result) {
    if (asic_mech) *asic_mech = 0;
    if (result) *result = 0;
    if (!valid(hd, index)) return;
    ASICDATA *a = asr_asic(hd, index);
    if (!a) return;
    if (asic_mech) *asic_mech = 1;
    ASICMECHREQUEST req;
    std::memset(&req, 0, sizeof req);
    req.ucOperation = ASICOP_ASR_LOAD;
    req.bLoadControlOnly = stop;
    req.ucAsrIndex = index;
    const std::uint8_t r = advsm(hd, a, &req);
    if (result) *result = r;
}

// Passes the wanted NMI state on to the state machine. Its answer is dropped, so a failure here
// does not stop the caller.
void AsrNmiCntrl(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t on) {
    if (!valid(hd, index)) return;
    ASICDATA *a = asr_asic(hd, index);
    if (!a) return;
    ASICMECHREQUEST req;
    std::memset(&req, 0, sizeof req);
    req.ucOperation = ASICOP_ASR_STATUS;
    req.ucAsrStatusSelect = on;
    req.ucAsrIndex = index;
    advsm(hd, a, &req);
}

// Only records that the NMI is to be handled; the switching itself happens at the next enable or
// disable with hardware set. Just the low three bits of asic are compared, so 8 matches ASIC 0.
void AsrSetPrivNmiCntrlFlg(HEALTH_DATA *hd, std::uint8_t mech_kind, std::uint8_t asic) {
    if (!hd || mech_kind != 1) return;
    for (std::uint8_t i = 0; i < MGMT_MAX_ASR; ++i) {
        if (!detected(hd, i) || !asr_asic(hd, i)) continue;
        if ((mechs(hd, i)[MECHPOS_POLLING + 22] & 7) == (asic & 7)) AsrFields(hd, i)->bSetAsrNmi = 1;
    }
}

// Answers 1 if the ASR runs afterwards. One that is already running is left untouched, and with
// hardware at 0 only the state bit changes.
std::uint32_t HandlerEnableAsr(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                               std::uint8_t hardware) {
    ASR_OUT("\n********* ENABLE  ASR ************");
    if (!valid(hd, index)) return 0;
    ASRPRIVFIELDS *p = AsrFields(hd, index);
    std::uint32_t result = 0;
    if (detected(hd, index) && avail(hd, index) && !running(hd, index)) {
        if (hardware) {
            if (p->bSetAsrNmi) AsrNmiCntrl(hd, index, 1);
            // With the stored setting off, result stays 0 and the call ends in the stop below.
            if (p->bAsrEVOn) {
                std::uint8_t is_asic = 0, ok = 0;
                AsrStartStop(hd, index, 0, &is_asic, &ok);
                result = (is_asic && ok) ? 1 : 0;
            }
        } else {
            result = 1;
        }
    } else if (running(hd, index)) {
        result = 1;
    }
    if (result == 0) {
        // stop whatever may have been started, cleanly
        info(hd, index).FeatureState |= bit_Enabled;
        HandlerDisableAsr(hd, index, part_a, part_b, hardware);
    }
    if (result)
        info(hd, index).FeatureState |= bit_Enabled;
    else
        info(hd, index).FeatureState &= std::uint16_t(~bit_Enabled);
    return result;
}

// Answers 1 only if this call stopped the ASR; one that was not running gives 0. After a failed
// stop bit_Enabled stays set, so polling goes on treating it as running.
std::uint32_t HandlerDisableAsr(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t, std::uint8_t,
                                std::uint8_t hardware) {
    ASR_OUT("\n********* DISABLE ASR ************");
    if (!valid(hd, index)) return 0;
    if (!detected(hd, index) || !avail(hd, index) || !running(hd, index)) return 0;
    std::uint8_t stopped = 1;
    if (hardware) {
        if (AsrFields(hd, index)->bSetAsrNmi) AsrNmiCntrl(hd, index, 0);
        std::uint8_t is_asic = 0, ok = 0;
        AsrStartStop(hd, index, 1, &is_asic, &ok);
        stopped = (is_asic && ok) ? 1 : 0;
    }
    if (stopped) info(hd, index).FeatureState &= std::uint16_t(~bit_Enabled);
    return stopped;
}

// Each poll either handles a requested recheck of the stored settings or sends the keep-alive, not
// both.
void HandlerProcessAsr(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    HEALTH_DATA *hd = b->pHealthData;
    const std::uint8_t index = b->pCurrFtr->ucFtrIndex;
    ASR_OUT("\n********* Processing Asr ************");
    if (!valid(hd, index)) return;
    ASRPRIVFIELDS *p = AsrFields(hd, index);
    if (p->bCheckAsrEv) {
        AsrCheckEvEnableStatus(hd, index);
        if (!p->bAsrEVOn) {
            HandlerDisableAsr(hd, index, 1, 1, 1);
        } else {
            AsrRetrieveEvInfo(hd, index);
            // For an ASR already running this does not touch the hardware, so a changed timeout is
            // loaded by the next pass's keep-alive.
            HandlerEnableAsr(hd, index, 1, 1, 1);
        }
        p->bCheckAsrEv = 0;
    } else if (detected(hd, index) && avail(hd, index) && running(hd, index)) {
        // the keep-alive: a restart reloads ulAsrTicks
        std::uint8_t is_asic = 0, ok = 0;
        AsrStartStop(hd, index, 0, &is_asic, &ok);
    }
    b->ucFtrOk = 1;
}

// Shortens or lengthens the running countdown and restarts it at once. The new value lasts until
// AsrRetrieveEvInfo works out the ticks again.
void HandlerAsrAccelerate(HEALTH_DATA *hd, std::uint8_t index, std::uint32_t seconds) {
    if (!valid(hd, index) || !running(hd, index)) return;
    // The product is taken in 64 bits because seconds * 1000 overflows 32 bits above 4294967. For
    // 30 seconds it gives 30000 / 128 = 234 ticks.
    AsrFields(hd, index)->ulAsrTicks = std::uint32_t(std::uint64_t(seconds) * 1000u / 128u);
    std::uint8_t is_asic = 0, ok = 0;
    AsrStartStop(hd, index, 0, &is_asic, &ok);
}

// Only leaves a note for the next HandlerProcessAsr, which rereads the settings and clears the
// flag. Before initialisation has succeeded the request is dropped.
void HandlerSetCheckEVFlg(HEALTH_DATA *hd, std::uint8_t index) {
    if (valid(hd, index) && avail(hd, index)) AsrFields(hd, index)->bCheckAsrEv = 1;
}
