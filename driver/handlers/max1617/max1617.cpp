// The MAX1617 kind. Commands are one byte followed by one data byte; the
// remote channel's commands are the local ones' neighbours. A sensor with
// bit_AdditionalInstance shares its chip's limits with another record: its
// limit writes are skipped and its limit reads answer the stored threshold.
#include "driver/handlers/max1617/max1617.h"

#include <cstring>

#include "driver/features/ftrhnd.h"
#include "driver/os/osptrs.h"

// The do/while (0) makes a trace and its semicolon one statement, so it can stand unbraced between
// if and else, as it does in several methods below. Without an OutErr hook the arguments are not
// evaluated.
#define MAX_OUT(...)                                              \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

constexpr std::uint8_t SUB_MAX1617 = 5;
constexpr std::uint8_t SUB_MAX1617_ALERT = 13;

// The helpers below index TempData unchecked, so the per-device methods test this first; the
// register access functions do not and rely on their caller.
bool valid(HEALTH_DATA *hd, std::uint8_t index) { return hd && index < MGMT_MAX_THERMAL_SENSORS; }
TEMPERATUREBLOCKS &pub(HEALTH_DATA *hd, std::uint8_t i) { return hd->TempData[i]; }
// The answer is an index into the command tables: 0 for the local channel, 1 for the remote.
int channel(HEALTH_DATA *hd, std::uint8_t i) { return MAX1617IsSensorRemote(&pub(hd, i)) ? 1 : 0; }
bool additional(HEALTH_DATA *hd, std::uint8_t i) { return pub(hd, i).TempBasic.TempDescriptor & bit_AdditionalInstance; }
bool is_max(HEALTH_DATA *hd, std::uint8_t i) { return MAX1617IsThisA1617(pub(hd, i).CommonInfo.ucTypeOf); }
bool enabled(HEALTH_DATA *hd, std::uint8_t i) { return pub(hd, i).CommonInfo.FeatureState & bit_Enabled; }
bool has_chip(HEALTH_DATA *hd, std::uint8_t i) { return TempChipAddress(hd, i) != 0; }

std::uint8_t write_one(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t command, const std::uint8_t *value) {
    return TempChipWrite(hd, i, command, value, 1);
}

// Stores a reading unless it is the refused 127; true when it was stored.
bool take_reading(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t raw) {
    // The conversion comes first, so the refused value is compared in degrees. After a refusal the
    // last stored reading stays, and callers leave its valid flags as they were.
    const std::uint8_t degrees = TempChipDegrees(raw);
    if (degrees == MAX1617_REJECTED) {
        MAX_OUT("Rejecting 127 degree reading ");
        return false;
    }
    TempStoreReading(hd, i, degrees);
    return true;
}

void react(HEALTH_DATA *hd, std::uint8_t i, bool repair) {
    OSACTION_INFO req;
    // Zeroed so that the fields not set here hold 0; a repair is the same action with
    // ACTION_REPAIR added.
    std::memset(&req, 0, sizeof req);
    req.Action.usDeviceType = TEMP_DEVICE2;
    req.Action.ulAction = TEMP_ACTION | (repair ? ACTION_REPAIR : 0);
    MAX1617TempReaction(hd, &req, i);
}

}  // namespace

int MAX1617IsThisA1617(std::uint8_t subtype) { return subtype == SUB_MAX1617 || subtype == SUB_MAX1617_ALERT; }

int MAX1617IsSensorRemote(const TEMPERATUREBLOCKS *p) { return p && (p->TempBasic.TempDescriptor & bit_Remote) ? 1 : 0; }

// Points into the record's own bytes, so a write through it changes the record; priv must not be
// null.
std::uint8_t *MAX1617GetIICAddress(PRIVTEMPERATUREDDATA *priv) { return priv->Mechanisms + TEMP_CHIP_MECHPOS + 2; }

// ---- chip access ----------------------------------------------------------------------------------

std::uint8_t MAX1617ReadTemperature(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t *buffer) {
    return TempChipRead(hd, i, MAX1617_READ_TEMP[channel(hd, i)], buffer);
}

// The alert response is requested after the status read, whether or not that succeeded. Its own
// failure is dropped, so the answer speaks for the status alone.
std::uint8_t MAX1617ReadSensorStatus(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t *buffer) {
    const std::uint8_t r = TempChipRead(hd, i, MAX1617_READ_STATUS, buffer);
    if (pub(hd, i).CommonInfo.ucTypeOf == SUB_MAX1617_ALERT) {
        // releases the chip's ALERT output; the answer is of no use
        std::uint8_t discard = 0;
        TempChipReceive(hd, i, MAX1617_ALERT_RESPONSE, &discard);
    }
    return r;
}

std::uint8_t MAX1617ReadHighThreshold(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t *buffer) {
    if (additional(hd, i)) {
        *buffer = pub(hd, i).TempNumbers.ucCelciusThreshold;
        return 0;
    }
    return TempChipRead(hd, i, MAX1617_READ_HIGH[channel(hd, i)], buffer);
}

// For a shared record this too is the stored high threshold, so the low limit read-back traced
// during Init shows that value and not the chip's.
std::uint8_t MAX1617ReadLowThreshold(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t *buffer) {
    if (additional(hd, i)) {
        *buffer = pub(hd, i).TempNumbers.ucCelciusThreshold;
        return 0;
    }
    return TempChipRead(hd, i, MAX1617_READ_LOW[channel(hd, i)], buffer);
}

// A skipped write answers 0 like a good one, so callers take their success path while the chip
// keeps its limit.
std::uint8_t MAX1617WriteHighThreshold(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t *buffer) {
    if (additional(hd, i)) return 0;
    return write_one(hd, i, MAX1617_WRITE_HIGH[channel(hd, i)], buffer);
}

std::uint8_t MAX1617WriteLowThreshold(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t *buffer) {
    if (additional(hd, i)) return 0;
    return write_one(hd, i, MAX1617_WRITE_LOW[channel(hd, i)], buffer);
}

// ---- table fillers ------------------------------------------------------------------------------

void InsrtMaxim1617TempFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitMaxim1617Temp;
    b->pEnable = HandlerEnableBasicTemp;
    b->pDisable = HandlerDisableBasicTemp;
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusMaxim1617Temp;
    b->pProcess = HandlerProcessMaxim1617Temp;
}

// Init, Enable and Disable are not filled here, unlike in the other two sets.
void InsrtMaxim1617PollWithIntFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusMaxim1617Temp;
    b->pProcess = HandlerProcessMaxim1617Temp;
}

void InsrtMaxim1617PollOnlyFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitMaxim1617Temp;
    b->pEnable = HandlerEnableBasicTemp;
    b->pDisable = HandlerDisableBasicTemp;
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusMaxim1617Temp;
    b->pProcess = HandlerProcessMaxim1617Temp;
}

int HandlerInsrtMaxim1617Temp(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    static const INSRTFUNCBLOCK fillers = {InsrtMaxim1617TempFuncs, InsrtMaxim1617PollWithIntFuncs,
                                           InsrtMaxim1617PollOnlyFuncs, nullptr};
    return TempInsert(hd, index, block, &fillers);
}

// ---- operations ---------------------------------------------------------------------------------

std::uint32_t HandlerInitMaxim1617Temp(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index) || !(pub(hd, index).CommonInfo.FeatureState & bit_Detected)) return 0;
    TempSetupOnlyPass(hd, index);
    HandlerInitBasicTemp(hd, index);
    // Has to come before MAX1617InitIICPerDevice, which judges the sensor by the temperature and
    // chip status stored here and writes out the threshold this may have taken from the chip.
    MAX1617GetAllDataPerDevice(hd, index);
    MAX1617InitIICPerDevice(hd, index);
    return 0;
}

int MAX1617GetAllDataPerDevice(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index) || !is_max(hd, index) || !has_chip(hd, index)) return 0;
    TEMPERATUREBLOCKS &t = pub(hd, index);
    if (!(t.CommonInfo.FeatureState & bit_Detected)) return 0;
    std::uint8_t v = 0;
    if (MAX1617ReadTemperature(hd, index, &v) == 0) {
        // The chip counts as present once it answers, even with the refused 127; the data flags
        // wait for a stored reading.
        t.CommonInfo.DeviceState |= bit_PhysicallyPresent;
        if (take_reading(hd, index, v)) {
            t.TempNumbers.ucTemperatureIsValid = 1;
            t.TempNumbers.ucDataAvailable = 1;
            t.TempBasic.ucDataAvailable = 1;
        }
    }
    // A stored threshold of 0 counts as none given, so the chip's own high limit is adopted. A
    // non-zero one is kept and goes out to the chip later in Init.
    if (t.TempNumbers.ucCelciusThreshold == 0 && MAX1617ReadHighThreshold(hd, index, &v) == 0) {
        t.TempNumbers.ucCelciusThreshold = v;
        t.TempNumbers.ucThresholdIsValid = 1;
        t.TempNumbers.ucDataAvailable = 1;
    }
    if (MAX1617ReadSensorStatus(hd, index, &v) == 0)
        TempFields(hd, index)->ucChipStatus = v;
    else
        MAX_OUT("Failed to read status from Maxim temp sensor %2d\n", t.CommonInfo.ucId);
    return 0;
}

int MAX1617IsSensorValid(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    // The local channel passes without a look at its reading or status; the checks below concern
    // the remote diode.
    if (!channel(hd, index)) return 1;
    const std::uint8_t temp = pub(hd, index).TempNumbers.ucCelciusTemperature;
    if (TempFields(hd, index)->ucChipStatus & MAX1617_OPEN_DIODE) return 0;
    // The cast makes the comparison signed: 0xC9 is -55 and fails, 0xCA is -54 and passes. A
    // remote reading of exactly 0 is refused too.
    if (temp == 0 || std::int8_t(temp) <= -55) return 0;
    return 1;
}

void MAX1617MapOutThisSensor(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return;
    TEMPERATUREBLOCKS &t = pub(hd, index);
    MAX_OUT("Disabling Maxim temp sensor %d\n", t.CommonInfo.ucId);
    t.TempNumbers.ucDataAvailable = 0;
    t.TempNumbers.ucTemperatureIsValid = 0;
    t.TempNumbers.ucThresholdIsValid = 0;
    // With bit_Enabled gone, the runtime read and the process step skip this sensor.
    t.CommonInfo.FeatureState &= std::uint16_t(~(bit_Enabled | bit_Avail));
    t.CommonInfo.DeviceState &= std::uint16_t(~bit_PhysicallyPresent);
    std::uint8_t silent = MAX1617_SILENT_HIGH;
    if (MAX1617WriteHighThreshold(hd, index, &silent) == 0)
        MAX_OUT("Maxim temp sensor %d high limit set to 127\n", t.CommonInfo.ucId);
    else
        MAX_OUT("Maxim temp sensor %d high limit write failed\n", t.CommonInfo.ucId);
}

int MAX1617InitIICPerDevice(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index) || !is_max(hd, index) || !has_chip(hd, index)) return 0;
    TEMPERATUREBLOCKS &t = pub(hd, index);
    if (!(t.CommonInfo.FeatureState & bit_Detected)) return 0;
    // Written before the validity check, so a sensor that is then mapped out has been through this
    // step too.
    std::uint8_t low = MAX1617_LOW_LIMIT;
    if (MAX1617WriteLowThreshold(hd, index, &low) != 0) MAX_OUT("Maxim temp sensor %d low limit write failed\n", t.CommonInfo.ucId);
    // The read-back serves the trace alone; a value that differs from the one written changes
    // nothing.
    std::uint8_t back = 0;
    if (MAX1617ReadLowThreshold(hd, index, &back) == 0)
        MAX_OUT("Maxim temp sensor %d low limit reads %d\n", t.CommonInfo.ucId, std::int8_t(back));
    if (!MAX1617IsSensorValid(hd, index)) {
        MAX1617MapOutThisSensor(hd, index);
        return 0;
    }
    t.CommonInfo.FeatureState |= bit_Avail;
    // A copy, because the write function takes a pointer to non-const data and the stored
    // threshold should not be exposed to it.
    std::uint8_t high = t.TempNumbers.ucCelciusThreshold;
    if (MAX1617WriteHighThreshold(hd, index, &high) != 0)
        MAX_OUT("Maxim temp sensor %d high limit write failed\n", t.CommonInfo.ucId);
    return 0;
}

int MAX1617GetRuntimeDataPerDevice(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index) || !is_max(hd, index) || !enabled(hd, index) || !has_chip(hd, index)) return 0;
    std::uint8_t v = 0;
    // A failed read or a refused 127 skips the block, so the previous reading and its flags stay
    // and are what the process step judges.
    if (MAX1617ReadTemperature(hd, index, &v) == 0 && take_reading(hd, index, v)) {
        TEMPERATUREBLOCKS &t = pub(hd, index);
        t.TempNumbers.ucTemperatureIsValid = 1;
        t.TempNumbers.ucDataAvailable = 1;
        t.TempBasic.ucDataAvailable = 1;
    }
    // Runs even when the temperature read failed; for the alert sub-type it also requests the
    // alert response on each runtime pass.
    if (MAX1617ReadSensorStatus(hd, index, &v) == 0) TempFields(hd, index)->ucChipStatus = v;
    return 0;
}

void HandlerReadStatusMaxim1617Temp(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    MAX1617GetRuntimeDataPerDevice(b->pHealthData, b->pCurrFtr->ucFtrIndex);
}

int MAX1617ProcessAllDataPerDevice(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index) || !is_max(hd, index) || !enabled(hd, index) || !has_chip(hd, index)) return 0;
    TEMPERATUREBLOCKS &t = pub(hd, index);
    TEMPPRIVFIELDS *p = TempFields(hd, index);
    const std::uint8_t temp = t.TempNumbers.ucCelciusTemperature;
    const std::uint8_t threshold = t.TempNumbers.ucCelciusThreshold;
    // Both sides are signed, so 246 is -10 and lies below a threshold of 70. 255 is -1, so
    // excluding it matters only for thresholds of -1 or lower; it takes the else path, which ends
    // a latched alarm.
    if (std::int8_t(temp) >= std::int8_t(threshold) && temp != 255) {
        t.TempBasic.bOverThreshold = 1;
        // bOverThreshold is set on each pass, while the latch limits the reaction to crossings:
        // 70, 72, 60 against a threshold of 70 trips at 70, is quiet at 72 and repairs at 60.
        if (p->ucAlarmLatched) return 0;
        p->ucAlarmLatched = 1;
        MAX_OUT("Maxim 1617 %d with temp %d and threshold %d Celcius has tripped its high temp alarm.\n",
                t.CommonInfo.ucId, temp, threshold);
        react(hd, index, false);
    } else {
        t.TempBasic.bOverThreshold = 0;
        if (!p->ucAlarmLatched) return 0;
        p->ucAlarmLatched = 0;
        react(hd, index, true);
        MAX_OUT("Maxim 1617 %d is below its high temp threshold.\n", t.CommonInfo.ucId);
    }
    return 0;
}

void HandlerProcessMaxim1617Temp(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    MAX1617ProcessAllDataPerDevice(b->pHealthData, b->pCurrFtr->ucFtrIndex);
    // Set whether the sensor is over its threshold, below it or was skipped.
    b->ucFtrOk = 1;
}

void MAX1617TempReaction(HEALTH_DATA *hd, OSACTION_INFO *req, std::uint8_t index) { TempReact(hd, req, index, false); }
