// The basic temperature kind: the monitor line (slot 1) says whether the
// sensor is over its threshold, the presence mechanism (slot 3) whether it
// is there. A change of the line is reported once as an overheat event or
// its repair, with the reactions the table record asks for.
#include "driver/handlers/basic_temp/basic_temp.h"

#include <cstring>

#include "driver/features/ftrhnd.h"
#include "driver/features/groups.h"
#include "driver/hw/cru.h"
#include "driver/hw/iic.h"
#include "driver/os/osptrs.h"

namespace {

constexpr std::uint32_t WARNING_LEVEL = 0x30;
// The sub-type of a sensor built into a power supply. Its state is frozen while it is absent, and
// its events are logged under the supply.
constexpr std::uint8_t SUB_POWER_SUPPLY = 12;

// The accessors below index without a check of their own, so the entry points call this first, or
// bundle_sensor() when they are handed a bundle.
bool valid(HEALTH_DATA *hd, std::uint8_t index) { return hd && index < MGMT_MAX_THERMAL_SENSORS; }
TEMPERATUREBLOCKS &pub(HEALTH_DATA *hd, std::uint8_t i) { return hd->TempData[i]; }
std::uint8_t *mechs(HEALTH_DATA *hd, std::uint8_t i) { return hd->TempStats[i].Mechanisms; }
const std::uint8_t *monitor(HEALTH_DATA *hd, std::uint8_t i) { return mechs(hd, i) + MECHPOS_MEMBER0; }
const std::uint8_t *presence(HEALTH_DATA *hd, std::uint8_t i) { return mechs(hd, i) + MECHPOS_PRESENCE; }

void set_present(COMMONFEATUREINFO &info, bool present) { KindSetDeviceBit(&info, bit_PhysicallyPresent, present); }

bool bundle_sensor(STATEMACHINEBUNDLE *b, std::uint8_t *index) {
    return KindBundleIndex(b, MGMT_MAX_THERMAL_SENSORS, index);
}

// The supply a sub-type 12 sensor sits in, or -1 when its zone instance is
// 0 or names no parsed supply.
int integrated_supply(HEALTH_DATA *hd, std::uint8_t index) {
    // The zone instance counts from 1 and lies in bits 5 to 9 of the location: 0x40 gives instance
    // 2, which is supply index 1.
    const unsigned instance = InstanceOfZoneType(pub(hd, index).CommonInfo.Location);
    if (instance == 0 || instance > MGMT_MAX_POWER_SUPPLIES) return -1;
    const int ps = int(instance) - 1;
    if (!(hd->PowerData[ps].CommonInfo.FeatureState & bit_Detected)) return -1;
    return ps;
}

}  // namespace

TEMPPRIVFIELDS *TempFields(HEALTH_DATA *hd, std::uint8_t index) {
    // The private record is raw bytes in the health data; the static_asserts beside TEMPPRIVFIELDS
    // keep the overlay within its size and the log book at the offset the composer expects.
    return reinterpret_cast<TEMPPRIVFIELDS *>(hd->TempStats[index].ucKind);
}

// ---- table fillers ------------------------------------------------------------------------------

void InsrtBasicTempFuncs(OSFEATUREHNDLERS *b) {
    // Clearing first leaves each slot not named below empty, so the node does not run an operation
    // left over from an earlier use.
    KindClearSlots(b);
    b->pInit = HandlerInitBasicTemp;
    b->pEnable = HandlerEnableBasicTemp;
    b->pDisable = HandlerDisableBasicTemp;
    b->pReadStatus = HandlerReadStatusBasicTemp;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicTemp;
    b->pThresholdCheck = HandlerBasicTempThresholdCheck;
}

// For a polling node that accompanies an interrupt node: it reads, verifies and processes, and
// leaves Init, Enable and Disable to the other node so that they do not run twice.
void InsrtBasicTempPollingFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pReadStatus = HandlerReadStatusBasicTemp;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicTemp;
}

// Here the polling node stands alone, so it must carry Init, Enable and Disable itself. The
// threshold check belongs to the interrupt node's set only.
void InsrtBasicTempPollingOnlyFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitBasicTemp;
    b->pEnable = HandlerEnableBasicTemp;
    b->pDisable = HandlerDisableBasicTemp;
    b->pReadStatus = HandlerReadStatusBasicTemp;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = HandlerProcessBasicTemp;
}

// Returns 0 when the sensor is inserted and 1 for a bad argument or any nonzero result of the
// insertion.
int TempInsert(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block, const INSRTFUNCBLOCK *fillers) {
    if (!valid(hd, index) || !block) return 1;
    block->pFtrMechs = mechs(hd, index);
    return OsHndHandlerInsrt(hd, mechs(hd, index), index, block, fillers) ? 1 : 0;
}

int HandlerInsrtBasicTemp(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    static const INSRTFUNCBLOCK fillers = {InsrtBasicTempFuncs, InsrtBasicTempPollingFuncs,
                                           InsrtBasicTempPollingOnlyFuncs, nullptr};
    return TempInsert(hd, index, block, &fillers);
}

// ---- operations ---------------------------------------------------------------------------------

std::uint32_t HandlerInitBasicTemp(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    TEMPERATUREBLOCKS &t = pub(hd, index);
    if (!(t.CommonInfo.FeatureState & bit_Detected)) return 0;
    FTRSTATE state;
    if (!KindInitReadPass(hd, index, mechs(hd, index), HandlerReadStatusBasicTemp, &state)) return 0;
    const bool present = OsHndHandlerPresent(presence(hd, index), &state);
    // Stored before the early return, so that an absent sensor is also marked as such.
    set_present(t.CommonInfo, present);
    if (!present) return 0;
    // Starting from "not over" makes a sensor that is already hot count as a change on its first
    // processing pass, and so it is reported.
    t.TempBasic.bOverThreshold = 0;
    if (OsHndHandlerInitialize(hd, mechs(hd, index), index)) t.CommonInfo.FeatureState |= bit_Avail;
    return 0;
}

std::uint32_t HandlerEnableBasicTemp(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                     std::uint8_t hardware) {
    if (!valid(hd, index)) return 0;
    return KindEnable(hd, &pub(hd, index).CommonInfo, mechs(hd, index), index, part_a, part_b, hardware,
                      HandlerDisableBasicTemp);
}

std::uint32_t HandlerDisableBasicTemp(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                      std::uint8_t hardware) {
    if (!valid(hd, index)) return 0;
    return KindDisable(hd, &pub(hd, index).CommonInfo, mechs(hd, index), part_a, part_b, hardware);
}

void HandlerReadStatusBasicTemp(STATEMACHINEBUNDLE *b) {
    std::uint8_t index;
    if (!bundle_sensor(b, &index)) return;
    KindReadMonitorAndPresence(b, mechs(b->pHealthData, index));
}

// Returns 1 while the sensor is within its threshold. For a GPI monitor the polarity names the
// good level: with polarity 0, status 0 gives 1 and status 1 gives 0; with polarity set it is the
// reverse.
std::uint8_t BasicTempWorking(HEALTH_DATA *hd, std::uint8_t index, const FTRSTATE *state) {
    if (!valid(hd, index) || !state) return 0;
    const std::uint8_t *m = monitor(hd, index);
    if (KindIsAsicGpi(m)) {
        const std::uint8_t polarity = KindMonitorPolarity(m);
        return (polarity && state->ulStatus) || (!polarity && !state->ulStatus) ? 1 : 0;
    }
    // This kind of monitor is taken as working whatever the status says. Any other kind, or no
    // monitor at all, counts as not working.
    if (m[0] == MECH_IIC_INT && m[1] == 1) return 1;
    return 0;
}

// Compares the fresh reading with the stored flag and reports only the transitions: from good to
// over as an event, from over to good as a repair. A condition that merely lasts is not reported
// again.
void HandlerProcessBasicTemp(STATEMACHINEBUNDLE *b) {
    std::uint8_t index;
    if (!bundle_sensor(b, &index)) return;
    HEALTH_DATA *hd = b->pHealthData;
    TEMPERATUREBLOCKS &t = pub(hd, index);
    const bool present = OsHndHandlerPresent(presence(hd, index), b->pFtrState);
    const bool working = BasicTempWorking(hd, index, b->pFtrState);
    // Must be read before the flag is overwritten further down, or no change could be seen.
    const bool previous = t.TempBasic.bOverThreshold;
    bool change = false;
    // Both transitions require the sensor to be present, so an absent one reports neither an event
    // nor a repair.
    if (!previous && present && !working) {
        change = true;
        b->ucFtrOk = 0;
    } else if (previous && present && working) {
        change = true;
        b->ucFtrOk = 1;
    }
    set_present(t.CommonInfo, present);
    // an absent supply's sensor keeps its last state
    if (!(t.CommonInfo.ucTypeOf == SUB_POWER_SUPPLY && !present)) t.TempBasic.bOverThreshold = working ? 0 : 1;
    // The flag is already updated at this point, as it must be: DealWithBasicTemp() reads it to
    // tell an event from a repair.
    if (change)
        DealWithBasicTemp(hd, index);
    else
        b->ucFtrOk = 1;
}

std::uint32_t HandlerBasicTempThresholdCheck(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return 0;
    const std::uint8_t index = b->pCurrFtr->ucFtrIndex;
    HEALTH_DATA *hd = b->pHealthData;
    if (!valid(hd, index)) return 0;
    TEMPPRIVFIELDS *p = TempFields(hd, index);
    // The threshold and window come coded from the table record, and the running count is kept per
    // sensor in Thresh.
    if (!KindThresholdExceeded(hd, p->Entry.Common.ucFeatureParam1, p->Entry.Common.ucFeatureParam2, &p->Thresh))
        return 0;
    // Set by hand, whatever the line says, so that the report that follows is an overheat event
    // and not a repair.
    pub(hd, index).TempBasic.bOverThreshold = 1;
    DealWithBasicTemp(hd, index);
    KindTakeOutOfService(b);
    if (OSPtrs.OutErr)
        OSPtrs.OutErr(WARNING_LEVEL, "Temperature sensor #%d has been disabled.\n", pub(hd, index).CommonInfo.ucId);
    // A 1 tells the caller that the sensor has been taken out of service; the other paths return
    // 0.
    return 1;
}

void DealWithBasicTemp(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return;
    OSACTION_INFO req;
    // The flag bits must start at zero, because TempReact() only adds to them.
    std::memset(&req, 0, sizeof req);
    req.Action.usDeviceType = TEMP_DEVICE;
    req.Action.ulAction = TEMP_ACTION;
    if (!pub(hd, index).TempBasic.bOverThreshold) req.Action.ulAction |= ACTION_REPAIR;
    BasicTempReaction(hd, &req, index);
}

void BasicTempReaction(HEALTH_DATA *hd, OSACTION_INFO *req, std::uint8_t index) { TempReact(hd, req, index, true); }

// On entry *index is the sensor; on success it becomes the supply's index and the request is
// rewritten as a supply event. When no supply is found, both stay as they were.
void DealWithIntegratedPSTemp(HEALTH_DATA *hd, std::uint8_t *index, OSACTION_INFO *req) {
    if (!hd || !index || !req || *index >= MGMT_MAX_THERMAL_SENSORS) return;
    const int ps = integrated_supply(hd, *index);
    if (ps < 0) return;   // logged as the sensor's own event; no supply record is touched
    // Needs the sensor's index, so it has to come before *index is replaced.
    hd->PowerData[ps].Temps[0].ucThresholdCelciusTemp = pub(hd, *index).TempNumbers.ucCelciusThreshold;
    req->Action.usDeviceType = DEV_TEMP_PS;
    // Only the action code changes, from 9 to 8; the repair, shutdown and warning flags around it
    // are kept.
    req->Action.ulAction = (req->Action.ulAction & ~ACTION_CODE_MASK) | TEMP_PS_ACTION;
    *index = std::uint8_t(ps);
}

void TempReact(HEALTH_DATA *hd, OSACTION_INFO *req, std::uint8_t index, bool power_supply) {
    if (!valid(hd, index) || !req) return;
    TEMPERATUREBLOCKS &t = pub(hd, index);
    TEMPPRIVFIELDS *p = TempFields(hd, index);
    const std::uint16_t reaction = t.CommonInfo.Reaction;
    // A reference into the request: the flags added below are what the log call and the shutdown
    // step see.
    std::uint32_t &a = req->Action.ulAction;
    const bool repair = a & ACTION_REPAIR;

    if (reaction & bit_ShutdownReq) a |= ACTION_SHUTDOWN;
    // Unlike bit_ShutdownReq, this reaction counts only if the platform supplies GetEAAS and it
    // returns 1.
    if ((reaction & bit_Shutdown) && OSPtrs.GetEAAS && OSPtrs.GetEAAS() == 1) a |= ACTION_SHUTDOWN;
    if (reaction & bit_Blowout) {
        a |= ACTION_BLOWOUT;
        // one vote per sensor, however often it reports
        if (repair && p->ucBlowoutVote == 1) {
            p->ucBlowoutVote = 0;
            // The count is shared through the health data and unsigned; the check keeps it from
            // wrapping below 0.
            if (hd->ulBlowoutRequests) hd->ulBlowoutRequests--;
        } else if (!repair && p->ucBlowoutVote == 0) {
            p->ucBlowoutVote = 1;
            hd->ulBlowoutRequests++;
        }
    }
    if (reaction & bit_DisplayWarning) a |= ACTION_WARNING;
    if (reaction & bit_DedicatedIndicator) {
        // A sensor without an id gets its position counted from 1, so index 0 becomes id 1; the
        // shutdown request further down uses the same id.
        if (t.CommonInfo.ucId == 0) t.CommonInfo.ucId = std::uint8_t(index + 1);
        // The indicator and the health LED show the condition while it lasts;
        // the repair puts both back.
        const bool serious = (a & (ACTION_SHUTDOWN | ACTION_WARNING)) != 0;
        CRUCALLS rec;
        std::memset(&rec, 0, sizeof rec);
        rec.ucCallType = 2;
        rec.ucFunction = 3;
        rec.ucSubFunction = serious && !repair ? 1 : 0;
        // Three outcomes: without a shutdown or warning the health LED is left alone, a serious
        // event sets it to failed, and the repair of one sets it to OK. A blowout vote alone does
        // not count as serious.
        const std::uint8_t action = !serious ? HLED_NO_UPDATE : repair ? HLED_OK : HLED_FAILED;
        if (hd->CruStatus & CRU_TEMP)
            CruSetState(&rec, hd, action, HLED_FAILED, (t.CommonInfo.Location & bit_ExternalAccess) ? 1 : 0);
    }
    std::uint8_t log_index = index;
    // Works on a copy of the index, since the call may turn it into a supply's index while the
    // code below still belongs to the sensor.
    if (power_supply && t.CommonInfo.ucTypeOf == SUB_POWER_SUPPLY) DealWithIntegratedPSTemp(hd, &log_index, req);
    OsimlLogEvent(hd, req, log_index, 0);

    // Holds for repairs as well: a request is cancelled only if the reactions in force at the
    // repair still ask for a shutdown.
    if (!(a & ACTION_SHUTDOWN)) return;
    // One record in the health data serves all sensors and is refilled on each event, so
    // ulFeatureId names the sensor that reported last.
    SHUTDOWNREQUEST &r = hd->TempShutdownRequest;
    if (!repair) {
        r.ulReasonType = SHTDWN_REASON_CONDITION;
        r.ulAbortReasonType = SHTDWN_ABORT_CONDITION;
        r.bAllowAbort = 1;
        r.ulPriority = 1;
        r.ulFeatureId = t.CommonInfo.ucId;
        r.usCountdownLength = 60;
        r.ucOption = 1;
        OsShtDwnAddShutdownRequest(hd, &hd->ShutdownList, &r, 0);
    } else {
        r.ulReasonType = SHTDWN_REASON_CONDITION;
        OsShtDwnCancelShutdownRequest(hd, &hd->ShutdownList, &r, 1);
    }
}

// ---- the chip kinds -------------------------------------------------------------------------

void TempSetupOnlyPass(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return;
    OSFEATUREHNDLERS block;
    STATEMACHINEBUNDLE bundle;
    FTRSTATE state;
    std::memset(&block, 0, sizeof block);
    std::memset(&bundle, 0, sizeof bundle);
    std::memset(&state, 0, sizeof state);
    // All other operation slots remain null from the memset, so set-up is the only step this node
    // offers.
    block.pSetup = OsHndHandlerSetup;
    block.pFtrMechs = mechs(hd, index);
    block.ucFtrIndex = index;
    block.ucFtrFlags = 0;   // no reads: the set-up step and nothing else
    bundle.pCurrFtr = &block;
    bundle.pHealthData = hd;
    bundle.pFtrState = &state;
    bundle.ucState = NEW_FTR_STATE;
    FtrDispatch(&bundle);
}

namespace {

const std::uint8_t *chip_mech(HEALTH_DATA *hd, std::uint8_t i) { return mechs(hd, i) + TEMP_CHIP_MECHPOS; }

IIC_MASTER *chip_master(HEALTH_DATA *hd, std::uint8_t i) {
    IIC_MASTER *m = nullptr;
    // A null result covers any failure to find the I2C master; the read, write and receive
    // functions turn it into their failure value 1.
    if (SetptrMasterIICPtrs(&m, hd, chip_mech(hd, i)) != 0) return nullptr;
    return m;
}

}  // namespace

std::uint8_t TempChipAddress(HEALTH_DATA *hd, std::uint8_t index) {
    return valid(hd, index) ? chip_mech(hd, index)[2] : 0;
}

// A bad index or an unreachable master returns 1, the same as a failed transfer, so callers have a
// single failure to handle. *value is not written on those two paths.
std::uint8_t TempChipRead(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t reg, std::uint8_t *value) {
    IIC_MASTER *m = valid(hd, index) ? chip_master(hd, index) : nullptr;
    if (!m) return 1;
    std::uint8_t addr = TempChipAddress(hd, index);
    return IICGenericRead(hd, &m->EnginePtrs, &addr, reg, value, 0, 0, 1, m->ucEngineNumber);
}

std::uint8_t TempChipWrite(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t reg, const std::uint8_t *data,
                           std::uint32_t count) {
    IIC_MASTER *m = valid(hd, index) ? chip_master(hd, index) : nullptr;
    if (!m) return 1;
    std::uint8_t addr = TempChipAddress(hd, index);
    return IICGenericWriteN(hd, &m->EnginePtrs, &addr, reg, data, count, 0, 0, 1, m->ucEngineNumber);
}

// The address comes from the caller and not from the sensor's mechanism, which is used only to
// find the master.
std::uint8_t TempChipReceive(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t address, std::uint8_t *value) {
    IIC_MASTER *m = valid(hd, index) ? chip_master(hd, index) : nullptr;
    if (!m) return 1;
    // a receive byte: S addr+R, one byte, P
    return IICMaximRead(hd, &m->EnginePtrs, &address, value, 0, 0, 1, m->ucEngineNumber);
}

// The reading is kept twice: in the sensor's public numbers and in the image that goes with its
// overheat entry. Writing both here keeps them in step.
void TempStoreReading(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t degrees) {
    if (!valid(hd, index)) return;
    pub(hd, index).TempNumbers.ucCelciusTemperature = degrees;
    TempFields(hd, index)->Entry.ucCelciusTemperature = degrees;
}
