// The LM75 kind. The chip is reached through mechanism slot 6 (byte 2 its
// 8-bit I2C address, 0 for none; byte 3 the ASIC whose master serves the
// bus). Registers are selected by a pointer byte; writes of T_OS and T_HYST
// take two bytes (whole degrees, then the half-degree byte 0).
#include "driver/handlers/lm75/lm75.h"

#include <cstring>

#include "driver/features/ftrhnd.h"
#include "driver/os/osptrs.h"

// Reads temperatures from LM75 chips, programs their thresholds and reports crossings. Init
// collects the data of a sensor first and then writes the threshold to the chip, since the
// threshold may itself have been read from the chip. At run time the read handler stores the
// reading in the shared TempData record, and the process handler takes it from there, so reading
// has to come before processing. Chip access, storage and the reaction itself are left to the
// common temperature helpers, where a result of 0 from a chip read or write means success.
#define LM75_OUT(...)                                             \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

constexpr std::uint8_t SUB_LM75 = 4;

bool valid(HEALTH_DATA *hd, std::uint8_t index) { return hd && index < MGMT_MAX_THERMAL_SENSORS; }
TEMPERATUREBLOCKS &pub(HEALTH_DATA *hd, std::uint8_t i) { return hd->TempData[i]; }
bool is_lm75(HEALTH_DATA *hd, std::uint8_t i) { return LM75IsThisAnLM75(pub(hd, i).CommonInfo.ucTypeOf); }
// An additional instance never has its threshold read from the chip or written to it here.
bool additional(HEALTH_DATA *hd, std::uint8_t i) { return pub(hd, i).TempBasic.TempDescriptor & bit_AdditionalInstance; }

std::uint8_t write_reg(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t reg, std::uint8_t degrees) {
    const std::uint8_t data[2] = {degrees, 0};
    return TempChipWrite(hd, i, reg, data, 2);
}

void trace_reading(HEALTH_DATA *hd, std::uint8_t i) {
    const TEMPERATUREBLOCKS &t = pub(hd, i);
    LM75_OUT("Temperature LM75 %d is %d Celsius with threshold of %d Celsius.\n", t.CommonInfo.ucId,
             t.TempNumbers.ucCelciusTemperature, t.TempNumbers.ucCelciusThreshold);
}

// Clears the request first so that fields not set here are zero, then sets the repair bit when an
// alarm ends.
void react(HEALTH_DATA *hd, std::uint8_t i, std::uint16_t device, bool repair) {
    OSACTION_INFO req;
    std::memset(&req, 0, sizeof req);
    req.Action.usDeviceType = device;
    req.Action.ulAction = TEMP_ACTION | (repair ? ACTION_REPAIR : 0);
    LM75TempReaction(hd, &req, i);
}

}  // namespace

int LM75IsThisAnLM75(std::uint8_t subtype) { return subtype == SUB_LM75 ? 1 : 0; }

// ---- table fillers ------------------------------------------------------------------------------

void InsrtLM75TempFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitLM75Temp;
    b->pEnable = HandlerEnableBasicTemp;
    b->pDisable = HandlerDisableBasicTemp;
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusLM75Temp;
    b->pProcess = HandlerProcessLM75Temp;
    b->pThresholdCheck = HandlerBasicTempThresholdCheck;
}

// Carries no init, enable, disable or threshold check, unlike InsrtLM75TempFuncs.
void InsrtLM75TempPollWithIntFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusLM75Temp;
    b->pProcess = HandlerProcessLM75Temp;
}

// Has the init, enable and disable handlers but leaves the threshold check null.
void InsrtLM75TempPollOnlyFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitLM75Temp;
    b->pEnable = HandlerEnableBasicTemp;
    b->pDisable = HandlerDisableBasicTemp;
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusLM75Temp;
    b->pProcess = HandlerProcessLM75Temp;
}

int HandlerInsrtLM75Temp(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    static const INSRTFUNCBLOCK fillers = {InsrtLM75TempFuncs, InsrtLM75TempPollWithIntFuncs,
                                           InsrtLM75TempPollOnlyFuncs, nullptr};
    return TempInsert(hd, index, block, &fillers);
}

// ---- operations ---------------------------------------------------------------------------------

std::uint32_t HandlerInitLM75Temp(HEALTH_DATA *hd, std::uint8_t index) {
    // An undetected sensor is left alone; the result is 0 either way and tells the caller nothing.
    if (!valid(hd, index) || !(pub(hd, index).CommonInfo.FeatureState & bit_Detected)) return 0;
    TempSetupOnlyPass(hd, index);
    HandlerInitBasicTemp(hd, index);
    LM75GetAllDataPerDevice(hd, index);
    // Must follow the data collection: a threshold of 0 in the record may just have been replaced
    // by the chip's own, and this call writes the record's value.
    LM75InitIICPerDevice(hd, index);
    return 0;
}

int LM75GetAllDataPerDevice(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    TEMPERATUREBLOCKS &t = pub(hd, index);
    TEMPPRIVFIELDS *p = TempFields(hd, index);
    hd->TempHeader.ucDataAvailable = 1;
    t.CommonInfo.DeviceState |= bit_PhysicallyPresent;
    // A missing id defaults to the index plus one, so sensor 0 becomes number 1. The public and
    // the private record are filled separately, as either may already have an id.
    if (t.CommonInfo.ucId == 0) t.CommonInfo.ucId = std::uint8_t(index + 1);
    if (p->Entry.ucId == 0) p->Entry.ucId = std::uint8_t(index + 1);
    // Without a chip address the sensor still counts as present and has its id, but no reading is
    // taken.
    if (TempChipAddress(hd, index) == 0) return 0;
    std::uint8_t v = 0;
    if (TempChipRead(hd, index, LM75_TEMP, &v) == 0) {
        TempStoreReading(hd, index, TempChipDegrees(v));
        t.TempBasic.ucDataAvailable = 1;
        t.TempNumbers.ucDataAvailable = 1;
        t.TempNumbers.ucTemperatureIsValid = 1;
    }
    // A threshold already in the record wins over the chip's. The conditions are tested in order,
    // so the chip is not read when an earlier one fails.
    if (t.TempNumbers.ucCelciusThreshold == 0 && !additional(hd, index) && TempChipRead(hd, index, LM75_TOS, &v) == 0) {
        t.TempNumbers.ucCelciusThreshold = v;
        t.TempNumbers.ucThresholdIsValid = 1;
        t.TempNumbers.ucDataAvailable = 1;
        t.TempBasic.ucDataAvailable = 1;
    }
    trace_reading(hd, index);
    return 0;
}

int LM75InitIICPerDevice(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index) || TempChipAddress(hd, index) == 0) return 0;
    return LM75SetTempThreshold(hd, index, pub(hd, index).TempNumbers.ucCelciusThreshold);
}

// Returns 0 whether or not the writes succeed, so a caller cannot learn of a failure from the
// result.
int LM75SetTempThreshold(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t threshold) {
    if (!valid(hd, index) || !is_lm75(hd, index) || additional(hd, index)) return 0;
    // O.S. asserts at the threshold and releases five degrees below it; a
    // failed step leaves the rest unwritten, silently.
    if (write_reg(hd, index, LM75_TOS, threshold) != 0) return 0;
    // With a threshold of 70, for example, the release point written is 65.
    if (write_reg(hd, index, LM75_THYST, std::uint8_t(threshold - LM75_HYSTERESIS)) != 0) return 0;
    std::uint8_t discard = 0;
    // The value and the result are both dropped, so a failure here changes nothing in the record.
    // The LM75 keeps its pointer between accesses, and this read leaves it at the temperature
    // register.
    TempChipRead(hd, index, LM75_TEMP, &discard);
    return 0;
}

int LM75GetRuntimeDataPerDevice(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index) || !is_lm75(hd, index) || TempChipAddress(hd, index) == 0) return 0;
    std::uint8_t v = 0;
    if (TempChipRead(hd, index, LM75_TEMP, &v) == 0) {
        TempStoreReading(hd, index, TempChipDegrees(v));
        pub(hd, index).TempBasic.ucDataAvailable = 1;
        // Has no newline because trace_reading completes the line.
        LM75_OUT("(Clean data) ");
    } else {
        // The previous reading stays in the record, and the trace below prints that older value.
        LM75_OUT("(REFRESH FAILED!) ");
    }
    trace_reading(hd, index);
    return 0;
}

void HandlerReadStatusLM75Temp(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    LM75GetRuntimeDataPerDevice(b->pHealthData, b->pCurrFtr->ucFtrIndex);
}

// Reports a crossing once in each direction. With a threshold of 70, a reading of 70 is not over;
// 71 sets the latch and raises the alarm, 72 changes nothing more, and a return to 70 clears the
// latch and reports the repair. The five-degree gap programmed into the chip plays no part in this
// comparison.
int LM75ProcessAllDataPerDevice(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index) || !is_lm75(hd, index)) return 0;
    TEMPERATUREBLOCKS &t = pub(hd, index);
    TEMPPRIVFIELDS *p = TempFields(hd, index);
    const std::uint8_t temp = t.TempNumbers.ucCelciusTemperature;
    // A reading of 255 is never treated as over the threshold.
    if (temp > t.TempNumbers.ucCelciusThreshold && temp != 255) {
        t.TempBasic.bOverThreshold = 1;
        LM75_OUT("Temp LM75 %d at %d Celsius has tripped.\n", t.CommonInfo.ucId, temp);
        // The over-threshold flag is refreshed on every pass, while the latch holds back a second
        // alarm for the same excursion.
        if (p->ucAlarmLatched) return 0;
        p->ucAlarmLatched = 1;
        react(hd, index, TEMP_DEVICE, false);
    } else {
        t.TempBasic.bOverThreshold = 0;
        if (!p->ucAlarmLatched) return 0;
        p->ucAlarmLatched = 0;
        react(hd, index, TEMP_DEVICE2, true);
    }
    return 0;
}

void HandlerProcessLM75Temp(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    LM75ProcessAllDataPerDevice(b->pHealthData, b->pCurrFtr->ucFtrIndex);
    // Set even when the sensor is over its threshold, because the alarm has already been handled
    // through the latch.
    b->ucFtrOk = 1;
}

void LM75TempReaction(HEALTH_DATA *hd, OSACTION_INFO *req, std::uint8_t index) { TempReact(hd, req, index, false); }
