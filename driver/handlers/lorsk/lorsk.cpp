// The Lorsk kind (lorsk.h). A sensor reaches its chip through its
// MechReading slot, a fan through its Lorsk blowout mechanism (byte 2 the
// 8-bit device address, byte 3 the ASIC whose I2C master serves the bus).
// Register access failures are traced and skipped: the published values stay.
#include "driver/handlers/lorsk/lorsk.h"

#include <cstring>

#include "driver/features/ftrhnd.h"
#include "driver/hw/asic.h"
#include "driver/hw/cru.h"
#include "driver/hw/devaccess.h"
#include "driver/hw/iic.h"
#include "driver/os/osptrs.h"
#include "driver/handlers/crovane_fan/crovane_fan.h"

// Runs Lorsk temperature sensors and the fans they steer, from function-table set-up to chip
// registers. On the sensor path, init programs limits and interrupts, the read routine takes a
// reading, the verify routine may smooth it, and the process routine compares it with the
// threshold and raises or repairs an alarm. On the fan path, a blowout pass turns the zone's state
// into a speed step and then moves the sensors' limit window around the current reading. The two
// paths meet in HEALTH_DATA: the blowout request counter, the chip status and mask copies, and the
// stored readings. Init saves limits and speeds before changing them, so that the reset routine
// can put them back.
#define LORSK_OUT(...)                                            \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

constexpr std::uint8_t K_BLOWOUT_CTLR = 0x27, LORSK_BLOWOUT_SUB = 1;
constexpr std::uint8_t K_ASIC = 0x20, ASIC_SETUP_SUB = 4;
// The ASIC set-up mechanism's bytes.
constexpr int SU_FLAGS = 15, SU_OFFSET = 16, SU_AND = 17, SU_OR = 18, SU_ASIC = 19;
constexpr std::uint32_t INIT_READ_DELAY_US = 10000;
constexpr std::uint8_t SIMPLE_WINDOW = 4;
// The off mark lies 5 degrees below the on mark, so a reading that hovers between them does not
// toggle the switch.
constexpr int SIMPLE_OFF_BELOW = 32;   // degrees under the threshold
constexpr int SIMPLE_ON_FROM = 27;
constexpr std::uint8_t CPU_ZONE = 3;

// Checks the null pointer and the array bound together; the small accessors below index without
// any check, so entry points call this or valid_fan first.
bool valid_temp(HEALTH_DATA *hd, std::uint8_t i) { return hd && i < MGMT_MAX_THERMAL_SENSORS; }
bool valid_fan(HEALTH_DATA *hd, std::uint8_t f) { return hd && f < MGMT_MAX_FANS; }
TEMPERATUREBLOCKS &temp(HEALTH_DATA *hd, std::uint8_t i) { return hd->TempData[i]; }
// The chassis count is capped at the array size, so loops over sensors stay inside TempData even
// when the table claims more.
int temp_count(const HEALTH_DATA *hd) {
    const int n = hd->TempHeader.ucNumSupportedByChassis;
    return n < MGMT_MAX_THERMAL_SENSORS ? n : MGMT_MAX_THERMAL_SENSORS;
}
// Fans are told apart by their mechanisms: every slot is looked at.
int fan_count(const HEALTH_DATA *) { return MGMT_MAX_FANS; }
const std::uint8_t *temp_mech(HEALTH_DATA *hd, std::uint8_t i) { return hd->TempStats[i].Mechanisms + TEMP_CHIP_MECHPOS; }
const std::uint8_t *temp_blowout(HEALTH_DATA *hd, std::uint8_t i) { return hd->TempStats[i].Mechanisms + MECHPOS_BLOWOUT; }
const std::uint8_t *fan_mech(HEALTH_DATA *hd, std::uint8_t f) { return hd->FanStats[f].Mechanisms + MECHPOS_BLOWOUT; }
// An address of 0 means the sensor has no chip to talk to; the handlers return early on it.
std::uint8_t temp_addr(HEALTH_DATA *hd, std::uint8_t i) { return temp_mech(hd, i)[LORSK_ADDR_BYTE]; }
bool is_lorsk(HEALTH_DATA *hd, std::uint8_t i) { return temp(hd, i).CommonInfo.ucTypeOf == LORSK_TEMP_SUB; }
bool enabled(HEALTH_DATA *hd, std::uint8_t i) { return temp(hd, i).CommonInfo.FeatureState & bit_Enabled; }
bool detected(HEALTH_DATA *hd, std::uint8_t i) { return temp(hd, i).CommonInfo.FeatureState & bit_Detected; }
bool present(const COMMONFEATUREINFO &c) { return c.DeviceState & bit_PhysicallyPresent; }
// Such a sensor is treated as a second view of a channel, which is why read_limit and write_limit
// bypass the chip for it.
bool additional(HEALTH_DATA *hd, std::uint8_t i) {
    return temp(hd, i).TempBasic.TempDescriptor & bit_AdditionalInstance;
}
// packed fields: no references
#define SET_BIT(v, bit, on) ((v) = (on) ? ((v) | (bit)) : ((v) & ~(bit)))

// A sensor's channel: its temperature and limit registers and interrupt bit.
struct Channel {
    // The last member is the channel's bit in both the status and the mask register, so one value
    // serves to test and to mask.
    std::uint8_t temp, high, low, bit;
};
// Without bit_Remote the local channel is chosen whatever bit_2ndRemote says; the second bit
// counts only for remote sensors.
Channel channel(HEALTH_DATA *hd, std::uint8_t i) {
    const std::uint16_t d = temp(hd, i).TempBasic.TempDescriptor;
    if (!(d & bit_Remote)) return {LORSK_LOCAL, LORSK_LOCAL_HIGH, LORSK_LOCAL_LOW, LORSK_ST_LOCAL};
    if (d & bit_2ndRemote) return {LORSK_REMOTE2, LORSK_REMOTE2_HIGH, LORSK_REMOTE2_LOW, LORSK_ST_REMOTE2};
    return {LORSK_REMOTE1, LORSK_REMOTE1_HIGH, LORSK_REMOTE1_LOW, LORSK_ST_REMOTE1};
}

// ---- chip access ----------------------------------------------------------------------------
// Register access through a device mechanism; 1 when done.
int chip_read(HEALTH_DATA *hd, const std::uint8_t *mech, std::uint8_t reg, std::uint8_t *value, std::uint8_t verify,
              std::uint8_t check) {
    // The mechanism bytes select the I2C master, so a sensor and a fan share this routine by
    // passing different slots. A failed lookup returns 0 before any bus traffic.
    IIC_MASTER *m = nullptr;
    if (SetptrMasterIICPtrs(&m, hd, mech) != 0 || !m) return 0;
    // The access routine takes the address by pointer, so it gets a local copy and the const
    // mechanism table stays out of its reach.
    std::uint8_t addr = mech[LORSK_ADDR_BYTE];
    return IICGenericRead(hd, &m->EnginePtrs, &addr, reg, value, 0, verify, check, m->ucEngineNumber) == 0;
}
// Same lookup and result convention as chip_read: 1 when the register was written, 0 when the
// master lookup or the transfer failed.
int chip_write(HEALTH_DATA *hd, const std::uint8_t *mech, std::uint8_t reg, std::uint8_t value) {
    IIC_MASTER *m = nullptr;
    if (SetptrMasterIICPtrs(&m, hd, mech) != 0 || !m) return 0;
    std::uint8_t addr = mech[LORSK_ADDR_BYTE];
    return IICGenericWrite(hd, &m->EnginePtrs, &addr, reg, value, 0, 0, 1, m->ucEngineNumber) == 0;
}

// The value is cleared first, so a failed master lookup leaves 0 behind; callers must still test
// the result, as 0 is also a valid temperature.
int read_temp(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t *v) {
    *v = 0;
    return chip_read(hd, temp_mech(hd, i), channel(hd, i).temp, v, 0, 0);
}
int read_reg(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t reg, std::uint8_t *v) {
    return chip_read(hd, temp_mech(hd, i), reg, v, 0, 1);
}
int write_reg(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t reg, std::uint8_t v) {
    return chip_write(hd, temp_mech(hd, i), reg, v);
}
// An additional instance shares its channel with another sensor: its limits
// are never read or written.
int read_limit(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t reg, std::uint8_t *v) {
    // The sensor's own threshold stands in for the register and the call reports success, so
    // callers need no special case for additional instances.
    if (additional(hd, i)) {
        *v = temp(hd, i).TempNumbers.ucCelciusThreshold;
        return 1;
    }
    return read_reg(hd, i, reg, v);
}
// Reports success without a write for an additional instance, which keeps LorskAdjustTempWindow
// from treating the skipped write as a failure.
int write_limit(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t reg, std::uint8_t v) {
    if (additional(hd, i)) return 1;
    return write_reg(hd, i, reg, v);
}

int read_fan_speed(HEALTH_DATA *hd, std::uint8_t f, std::uint8_t *v) {
    return chip_read(hd, fan_mech(hd, f), LORSK_FAN_SPEED, v, 1, 1);
}

// The mask and status registers into the sensor's copies; an unmasked status
// bit asks for a blowout check.
void read_mask_status(HEALTH_DATA *hd, std::uint8_t i) {
    // The mask is read first because the status is judged against it. A set mask bit silences its
    // status bit: status 0x40 with mask 0x40 asks for nothing, with mask 0x00 it adds one request.
    // If a read fails, the earlier copy stays in use.
    TEMPPRIVFIELDS *p = TempFields(hd, i);
    std::uint8_t v = 0;
    if (read_reg(hd, i, LORSK_INT_MASK, &v)) p->ucChipIntMask = v;
    if (read_reg(hd, i, LORSK_STATUS, &v)) {
        p->ucChipStatus = v;
        if (v & ~p->ucChipIntMask) hd->ulBlowoutRequests++;
    }
}

// Stores the reading before raising the valid and available flags. Both the direct path and the
// filtered path end here.
void publish(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t degrees) {
    TEMPERATUREBLOCKS &t = temp(hd, i);
    TempStoreReading(hd, i, degrees);
    t.TempNumbers.ucTemperatureIsValid = 1;
    t.TempNumbers.ucDataAvailable = 1;
    t.TempBasic.ucDataAvailable = 1;
}

// The processor offset of a processor zone's instance 1 or 2: bit 7 set
// subtracts the low 6 bits, clear adds them; below 0 reads 1.
std::uint8_t with_offset(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t raw) {
    // The raw byte is signed, so 0xF6 is -10 and comes out as 1. With offset byte 0x85 a raw 50
    // becomes 45, and with 0x05 it becomes 55. The clamp applies to every sensor, with or without
    // an offset.
    const std::uint16_t loc = temp(hd, i).CommonInfo.Location;
    const unsigned inst = InstanceOfZoneType(loc);
    int v = std::int8_t(raw);
    if (hd->ucAmdOffsetsValid && ZoneType(loc) == CPU_ZONE && (inst == 1 || inst == 2)) {
        const std::uint8_t off = hd->ucAmdOffsets[inst - 1];
        v += (off & 0x80) ? -int(off & 0x3F) : int(off & 0x3F);
    }
    return v < 0 ? 1 : std::uint8_t(v);
}

// Filtering needs at least two reads per pass and a nonzero delay between them; otherwise the read
// routine publishes directly and the verify routine has nothing to do.
bool filter_on(const OSFEATUREHNDLERS *f) {
    return (f->ucFtrFlags & FTR_READ_VERIFY_MASK) >= 2 && f->ulVerifyDelay != 0;
}

// A fan in zone 0, or one that always speeds up, is matched with every sensor; any other fan only
// with sensors of its own zone.
bool in_zone(HEALTH_DATA *hd, std::uint8_t f, std::uint8_t k) {
    const FANBLOCKS &fan = hd->FansData[f];
    const unsigned zone = ZoneType(fan.CommonInfo.Location);
    return zone == 0 || (fan.FanBasic.FanDescriptor & FANDESCRIPTOR::bit_AlwaysSpeedsUp) ||
           ZoneType(temp(hd, k).CommonInfo.Location) == zone;
}

// A window move of a sensor that need not be enabled now; its enable bit
// is put back as it was.
int adjust_enabled_for_now(HEALTH_DATA *hd, std::uint8_t k, std::uint8_t delta) {
    // LorskAdjustTempWindow refuses a sensor whose enable bit is clear, so without this the init
    // routines could not set limits for one that is not enabled yet. The whole state word is
    // restored, which drops any change made to it during the call.
    const std::uint16_t was = temp(hd, k).CommonInfo.FeatureState;
    temp(hd, k).CommonInfo.FeatureState = std::uint16_t(was | bit_Enabled);
    const int r = LorskAdjustTempWindow(hd, k, delta);
    temp(hd, k).CommonInfo.FeatureState = was;
    return r;
}

// The request is zeroed first, so the reaction routine starts from just the device type, the
// action and the optional repair flag.
void react(HEALTH_DATA *hd, std::uint8_t i, bool repair) {
    OSACTION_INFO req;
    std::memset(&req, 0, sizeof req);
    req.Action.usDeviceType = TEMP_DEVICE2;
    req.Action.ulAction = TEMP_ACTION | (repair ? ACTION_REPAIR : 0);
    LorskTempReaction(hd, &req, i);
}

// An action's new speed; `delta` gets the window delta the action asks for.
std::uint8_t step_speed(std::uint8_t speed, std::uint8_t action, unsigned inc, std::uint8_t *delta) {
    switch (action) {
    case FANCTL_NORMAL: return 0;
    case FANCTL_DOWN_TWO:
    case FANCTL_DOWN_ONE:
        *delta = 2;
        return speed > inc ? std::uint8_t(speed - inc) : 0;
    case FANCTL_UP_ONE:
    case FANCTL_UP_TWO:
        *delta = 1;
        return speed + inc > 255 ? 255 : std::uint8_t(speed + inc);
    case FANCTL_FULL: return 255;
    default: return speed;
    }
}

// Turns the step from percent into register units with integer rounding down: 10 percent gives
// 2560 / 100 = 25.
unsigned increment(HEALTH_DATA *hd, std::uint8_t f) { return fan_mech(hd, f)[LORSK_SPEED_STEP_BYTE] * 256u / 100u; }

}  // namespace

// Tells a Lorsk fan from other kinds by the first two mechanism bytes. The fan routines rely on it
// before they read the remaining bytes, whose meaning depends on the kind.
bool LorskFanHasBlowout(HEALTH_DATA *hd, std::uint8_t f) {
    if (!valid_fan(hd, f)) return false;
    const std::uint8_t *m = fan_mech(hd, f);
    return m[0] == K_BLOWOUT_CTLR && m[1] == LORSK_BLOWOUT_SUB;
}

// ---- table fillers ------------------------------------------------------------------------------

void InsrtLorskTempFuncs(OSFEATUREHNDLERS *b) {
    // Clearing comes first in each filler, so a slot not assigned below holds no leftover from an
    // earlier kind.
    KindClearSlots(b);
    b->pInit = HandlerInitLorskTemp;
    b->pEnable = HandlerEnableBasicTemp;
    b->pDisable = HandlerDisableBasicTemp;
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusLorskTemp;
    b->pVerifyStatus = HandlerVerifyStatusLorskTemp;
    b->pProcess = HandlerProcessLorskTemp;
    b->pSet = HandlerSetLorskTemp;
    b->pReset = HandlerResetLorskCntlr;
    b->pThresholdCheck = HandlerBasicTempThresholdCheck;
}

// Leaves out init, enable, disable, reset and threshold check, unlike the full table above.
void InsrtLorskPollWithIntFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusLorskTemp;
    b->pVerifyStatus = HandlerVerifyStatusLorskTemp;
    b->pProcess = HandlerProcessLorskTemp;
    b->pSet = HandlerSetLorskTemp;
}

// Has init, enable and disable but neither the reset nor the threshold check slot, so saved limits
// are not written back through this table.
void InsrtLorskPollOnlyFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitLorskTemp;
    b->pEnable = HandlerEnableBasicTemp;
    b->pDisable = HandlerDisableBasicTemp;
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusLorskTemp;
    b->pVerifyStatus = HandlerVerifyStatusLorskTemp;
    b->pProcess = HandlerProcessLorskTemp;
    b->pSet = HandlerSetLorskTemp;
}

void InsrtLorskBlowoutFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitLorskFan;
    b->pSetup = OsHndHandlerSetup;
    b->pBlowout = HandlerBlowoutLorsk;
}

void InsrtLorskSimpleBlowoutFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitLorskSimpleBlowout;
    b->pSetup = OsHndHandlerSetup;
    b->pBlowout = HandlerLorskSimpleBlowout;
}

int HandlerInsrtLorskTemp(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    // Static storage keeps the table valid after this function returns, whatever TempInsert does
    // with the pointer.
    static const INSRTFUNCBLOCK fillers = {InsrtLorskTempFuncs, InsrtLorskPollWithIntFuncs, InsrtLorskPollOnlyFuncs,
                                           nullptr};
    return TempInsert(hd, index, block, &fillers);
}

// ---- the limit window ---------------------------------------------------------------------------

int LorskAdjustTempWindow(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t delta) {
    // Brackets the current reading with the chip's low and high limits, so that the next change of
    // delta degrees or more is noticed. Returns 0 for a sensor that is of another kind, disabled
    // or without an address, and when a limit write fails.
    if (!valid_temp(hd, i) || !is_lorsk(hd, i) || !enabled(hd, i) || temp_addr(hd, i) == 0) return 0;
    const Channel ch = channel(hd, i);
    const std::uint8_t r = temp(hd, i).TempNumbers.ucCelciusTemperature;
    const std::uint8_t t = temp(hd, i).TempNumbers.ucCelciusThreshold;
    std::uint8_t back = 0;
    // Byte arithmetic wraps below zero: a reading of 2 with delta 4 gives 254, the byte for -2.
    const std::uint8_t low = std::uint8_t(r - delta);
    if (!write_limit(hd, i, ch.low, low)) {
        LORSK_OUT("Failed to adjust LORSK interrupts for sensor %d.\n", i);
        return 0;
    }
    // The read-back serves the trace alone; its result does not affect the return value.
    read_limit(hd, i, ch.low, &back);
    LORSK_OUT("Lorsk %d low limit %d (read back %d)\n", i, low, back);
    std::uint8_t high = std::uint8_t(r + delta);
    // A threshold inside the upper half of the window becomes the high limit, so crossing it is
    // not missed. Reading 68, threshold 70, delta 4: the high limit is 70, not 72. At reading 70
    // the condition fails and the limit is 74.
    if (r < t && t < high) high = t;
    if (!write_limit(hd, i, ch.high, high)) {
        LORSK_OUT("Failed to adjust LORSK interrupts for sensor %d.\n", i);
        return 0;
    }
    read_limit(hd, i, ch.high, &back);
    LORSK_OUT("Lorsk %d high limit %d (read back %d)\n", i, high, back);
    return 1;
}

// Moves the window of those enabled Lorsk sensors in the fan's zone whose channel bit is set and
// unmasked. It uses the status copy left by the last read pass and does not read the chip's status
// again. Returns 1 when no move failed, also when none was needed.
int LorskCheckTempWindow(HEALTH_DATA *hd, std::uint8_t f, std::uint8_t delta) {
    if (!valid_fan(hd, f)) return 0;
    const std::uint8_t margin = fan_mech(hd, f)[LORSK_MARGIN_BYTE];
    int ok = 1;
    for (int k = 0; k < temp_count(hd); ++k) {
        const std::uint8_t s = std::uint8_t(k);
        if (!is_lorsk(hd, s) || !enabled(hd, s) || !in_zone(hd, f, s)) continue;
        TEMPPRIVFIELDS *p = TempFields(hd, s);
        if (!(channel(hd, s).bit & p->ucChipStatus & ~p->ucChipIntMask)) continue;
        const TEMPERATURENUMBERS &n = temp(hd, s).TempNumbers;
        // Near the threshold the window narrows to 1 degree. With threshold 70 and margin 10, a
        // reading of 61 gives 1, while a reading of 60 still gives the caller's delta.
        const std::uint8_t by = std::uint8_t(n.ucCelciusThreshold - margin) < n.ucCelciusTemperature ? 1 : delta;
        if (!LorskAdjustTempWindow(hd, s, by)) ok = 0;
    }
    return ok;
}

// ---- temperature operations ---------------------------------------------------------------------

void SaveLorskInfo(HEALTH_DATA *hd, std::uint8_t n) {
    // sensor n keeps the state of fan n, when fan n is a Lorsk fan
    if (!hd || n >= fan_count(hd) || !LorskFanHasBlowout(hd, n)) return;
    LORSKSAVEDATA &s = hd->LorskData;
    std::uint8_t v = 0;
    // A failed read leaves the previously saved speed in place; the limits below follow the same
    // rule.
    if (read_fan_speed(hd, n, &v)) s.ucSavedFanSpeed[n] = v;
    s.ucSavedBlowoutMode = hd->ucBlowoutMode;
    const unsigned zone = ZoneType(hd->FansData[n].CommonInfo.Location);
    // The limits are stored by sensor number, not by fan, and HandlerResetLorskCntlr reads them
    // back with the same index.
    for (int k = 0; k < temp_count(hd); ++k) {
        const std::uint8_t t = std::uint8_t(k);
        if (!present(temp(hd, t).CommonInfo) || ZoneType(temp(hd, t).CommonInfo.Location) != zone) continue;
        const Channel ch = channel(hd, t);
        if (read_limit(hd, t, ch.low, &v)) s.ucSavedLowLimit[k] = v;
        if (read_limit(hd, t, ch.high, &v)) s.ucSavedHighLimit[k] = v;
    }
}

// Prepares the sensor and its chip channel: save the old state, take a first reading, then set
// limits and mask with interrupts off. Returns 0 on every path, so the result tells the caller
// nothing about success.
std::uint32_t HandlerInitLorskTemp(HEALTH_DATA *hd, std::uint8_t i) {
    if (!valid_temp(hd, i) || !detected(hd, i)) return 0;
    (void)INIT_READ_DELAY_US;   // the set-up pass has no read routine: the delay never runs
    TempSetupOnlyPass(hd, i);
    HandlerInitBasicTemp(hd, i);
    // Has to come before the limit writes further down, since the saved values are what the reset
    // routine later restores.
    SaveLorskInfo(hd, i);
    if (!is_lorsk(hd, i) || temp_addr(hd, i) == 0) return 0;

    TEMPERATUREBLOCKS &t = temp(hd, i);
    TEMPPRIVFIELDS *p = TempFields(hd, i);
    // Gives a sensor without an id its index plus one; traces and the shutdown request identify
    // the sensor by this number.
    if (t.CommonInfo.ucId == 0) t.CommonInfo.ucId = std::uint8_t(i + 1);
    std::uint8_t v = 0;
    // If the read fails, the stored temperature, its flags and the filter's reference all stay as
    // they were.
    if (read_temp(hd, i, &v)) {
        t.TempNumbers.ucCelciusTemperature = v;
        t.TempNumbers.ucTemperatureIsValid = 1;
        t.TempNumbers.ucDataAvailable = 1;
        t.CommonInfo.DeviceState |= bit_PhysicallyPresent;
        TempStoreReading(hd, i, v);
        // the read filter's reference: the first pass starts from this
        // reading, not from 0
        p->ucRememberedTemp = v;
        p->ucNewReading = v;
    }
    read_mask_status(hd, i);

    // set-up: interrupts off while the limits change
    const Channel ch = channel(hd, i);
    p->ucChipIntMask |= LORSK_MASK_ALWAYS;
    if (read_reg(hd, i, LORSK_CONFIG, &v)) {
        // The chip is written with its interrupt bit cleared while the other configuration bits
        // are kept; the copy is used again at the end to switch interrupts back on.
        p->ucChipConfig = std::uint8_t(v & ~LORSK_CONFIG_INT);
        write_reg(hd, i, LORSK_CONFIG, p->ucChipConfig);
    }
    // The low limit starts at 0 until the first window move raises it towards the reading.
    write_limit(hd, i, ch.low, 0);
    read_limit(hd, i, ch.low, &v);
    const std::uint8_t reading = t.TempNumbers.ucCelciusTemperature;
    bool ok = true;
    // A remote channel counts as missing when its open bit is set in the status copy or the
    // reading is 0x80. The local channel is not tested and passes at once.
    if (t.TempBasic.TempDescriptor & bit_Remote) {
        const std::uint8_t open = (t.TempBasic.TempDescriptor & bit_2ndRemote) ? LORSK_ST_REMOTE2_OPEN : LORSK_ST_REMOTE1_OPEN;
        ok = !(p->ucChipStatus & open) && reading != 0x80;
    }
    if (ok) {
        // Clearing the mask bit lets the channel raise interrupts; the register itself is written
        // further down, after the limits.
        p->ucChipIntMask &= std::uint8_t(~ch.bit);
        t.CommonInfo.FeatureState |= bit_Avail;
        write_limit(hd, i, ch.high, t.TempNumbers.ucCelciusThreshold);
    } else {
        // A missing channel is masked and loses its enabled, available and present bits, so the
        // read, process and window routines return early for it.
        p->ucChipIntMask |= ch.bit;
        t.TempNumbers.ucDataAvailable = 0;
        t.TempNumbers.ucTemperatureIsValid = 0;
        t.TempNumbers.ucThresholdIsValid = 0;
        SET_BIT(t.CommonInfo.FeatureState, bit_Enabled | bit_Avail, false);
        SET_BIT(t.CommonInfo.DeviceState, bit_PhysicallyPresent, false);
        LORSK_OUT("Disabling Lorsk temp sensor %d\n", i);
        // 127 is the highest value of a signed byte, so the unused channel's limit is as far out
        // of the way as it can be.
        write_limit(hd, i, ch.high, 127);
    }
    // The mask goes out before the interrupt bit is set again, so interrupts resume with the new
    // mask and limits already in place.
    write_reg(hd, i, LORSK_INT_MASK, p->ucChipIntMask);
    p->ucChipConfig |= LORSK_CONFIG_INT;
    write_reg(hd, i, LORSK_CONFIG, p->ucChipConfig);
    return 0;
}

// Refreshes the mask and status copies and takes one reading. Without the filter it is published
// at once; with the filter it waits in ucNewReading until HandlerVerifyStatusLorskTemp accepts it.
// A failed read changes neither.
void HandlerReadStatusLorskTemp(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    HEALTH_DATA *hd = b->pHealthData;
    const std::uint8_t i = b->pCurrFtr->ucFtrIndex;
    if (!valid_temp(hd, i)) return;
    TEMPPRIVFIELDS *p = TempFields(hd, i);
    const bool filter = filter_on(b->pCurrFtr);
    // The last value becomes the reference before the new one is read. If that read then fails,
    // both are equal and the verify step lets the old value through.
    if (filter) p->ucRememberedTemp = p->ucNewReading;
    if (!is_lorsk(hd, i) || !enabled(hd, i) || temp_addr(hd, i) == 0) return;
    read_mask_status(hd, i);
    std::uint8_t v = 0;
    if (!read_temp(hd, i, &v)) {
        LORSK_OUT("(Refresh failed!) ");
        return;
    }
    v = with_offset(hd, i, v);
    if (filter)
        p->ucNewReading = v;
    else
        publish(hd, i, v);
}

// Returns 0 while more reads of the pass are due and 1 when it is finished. The counter runs from
// count - 1 down to 0, and the value is published at 0. Falls pass straight through, while rises
// are slowed.
std::uint8_t HandlerVerifyStatusLorskTemp(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return 1;
    if (!filter_on(b->pCurrFtr)) return 1;
    HEALTH_DATA *hd = b->pHealthData;
    const std::uint8_t i = b->pCurrFtr->ucFtrIndex;
    if (!valid_temp(hd, i)) return 1;
    TEMPPRIVFIELDS *p = TempFields(hd, i);
    const std::uint8_t count = b->pCurrFtr->ucFtrFlags & FTR_READ_VERIFY_MASK;
    // a first rise counts one third; every later read is capped by it
    if (b->ucCurrReadAndVerify == count - 1 && p->ucRememberedTemp < p->ucNewReading)
        p->ucRememberedTemp = std::uint8_t((p->ucNewReading + 2 * p->ucRememberedTemp + 2) / 3);
    if (p->ucRememberedTemp < p->ucNewReading) p->ucNewReading = p->ucRememberedTemp;
    if (b->ucCurrReadAndVerify) return 0;
    publish(hd, i, p->ucNewReading);
    return 1;
}

// Keeps bOverThreshold current on each pass, but reacts just once per excursion and once per
// recovery, with ucAlarmLatched remembering which has been done. ucFtrOk is set even when the
// sensor is then skipped.
void HandlerProcessLorskTemp(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    b->ucFtrOk = 1;
    HEALTH_DATA *hd = b->pHealthData;
    const std::uint8_t i = b->pCurrFtr->ucFtrIndex;
    if (!valid_temp(hd, i) || !is_lorsk(hd, i) || !enabled(hd, i) || temp_addr(hd, i) == 0) return;
    TEMPERATUREBLOCKS &t = temp(hd, i);
    TEMPPRIVFIELDS *p = TempFields(hd, i);
    const std::uint8_t r = t.TempNumbers.ucCelciusTemperature, th = t.TempNumbers.ucCelciusThreshold;
    // The comparison is signed and includes equality: with threshold 70 a reading of 70 trips and
    // 69 does not. A reading of 0xFF never trips.
    if (std::int8_t(r) >= std::int8_t(th) && r != 0xFF) {
        t.TempBasic.bOverThreshold = 1;
        if (p->ucAlarmLatched) return;
        p->ucAlarmLatched = 1;
        LORSK_OUT("Lorsk %d with temp %d and threshold %d Celcius has tripped its high temp alarm.\n",
                  t.CommonInfo.ucId, r, th);
        // The indicator is lit only if the sensor asks for one and the CRU status offers it; the
        // last argument tells externally accessible sensors from internal ones.
        if ((t.CommonInfo.Reaction & bit_DedicatedIndicator) && (hd->CruStatus & CRU_HLED1)) {
            CRUCALLS rec;
            std::memset(&rec, 0, sizeof rec);
            rec.ucCallType = 2;
            rec.ucFunction = 3;
            rec.ucSubFunction = 1;
            CruSetState(&rec, hd, HLED_FAILED, HLED_FAILED, (t.CommonInfo.Location & bit_ExternalAccess) ? 1 : 0);
        }
        react(hd, i, false);
    } else {
        t.TempBasic.bOverThreshold = 0;
        // Without an earlier trip there is nothing to repair, so a normal reading ends here and no
        // repair entry is logged.
        if (p->ucAlarmLatched != 1) return;
        p->ucAlarmLatched = 0;
        react(hd, i, true);
        LORSK_OUT("Lorsk %d is below its high temp threshold.\n", t.CommonInfo.ucId);
    }
}

void HandlerSetLorskTemp(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    (void)enabled(b->pHealthData, b->pCurrFtr->ucFtrIndex);   // nothing to set
}

// Turns the sensor's reaction bits into action flags, logs the event, and adds or cancels a
// shutdown request. It edits the caller's request in place.
void LorskTempReaction(HEALTH_DATA *hd, OSACTION_INFO *req, std::uint8_t i) {
    if (!valid_temp(hd, i) || !req) return;
    TEMPERATUREBLOCKS &t = temp(hd, i);
    const std::uint16_t reaction = t.CommonInfo.Reaction;
    std::uint32_t &a = req->Action.ulAction;
    const bool repair = a & ACTION_REPAIR;
    // bit_ShutdownReq asks for a shutdown unconditionally; bit_Shutdown does so only when the
    // GetEAAS hook exists and returns 1.
    if (reaction & bit_ShutdownReq) a |= ACTION_SHUTDOWN;
    if ((reaction & bit_Shutdown) && OSPtrs.GetEAAS && OSPtrs.GetEAAS() == 1) a |= ACTION_SHUTDOWN;
    if (reaction & bit_Blowout) {
        // a trip and its repair alike ask for a blowout check
        TempFields(hd, i)->ucBlowoutVote = 1;
        hd->ulBlowoutRequests++;
    }
    if (reaction & bit_DisplayWarning) a |= ACTION_WARNING;
    // Logging comes after the flags are complete, so the entry carries the shutdown and warning
    // bits, and events that need no shutdown are logged too.
    OsimlLogEvent(hd, req, i, 0);
    if (!(a & ACTION_SHUTDOWN)) return;
    // One request block in HEALTH_DATA serves each sensor that gets this far. It outlives the
    // call, so a repair can cancel the same block that a trip added.
    SHUTDOWNREQUEST &r = hd->TempShutdownRequest;
    r.ulReasonType = 2;
    if (repair) {
        OsShtDwnCancelShutdownRequest(hd, &hd->ShutdownList, &r, 1);
        return;
    }
    r.ulAbortReasonType = 131;
    r.bAllowAbort = 1;
    r.ulPriority = 1;
    r.ulFeatureId = t.CommonInfo.ucId;
    r.usCountdownLength = 60;
    r.ucOption = 1;
    OsShtDwnAddShutdownRequest(hd, &hd->ShutdownList, &r, 0);
}

// Counterpart of SaveLorskInfo: n names both the sensor whose table holds this routine and the fan
// whose state was saved. Restores the speed and blowout mode, then the limits of the enabled Lorsk
// sensors in the fan's zone.
std::uint32_t HandlerResetLorskCntlr(HEALTH_DATA *hd, std::uint8_t n) {
    if (!hd || n >= fan_count(hd) || !LorskFanHasBlowout(hd, n)) return 0;
    const LORSKSAVEDATA &s = hd->LorskData;
    LorskSetFanSpeed(hd, n, s.ucSavedFanSpeed[n]);
    hd->ucBlowoutMode = s.ucSavedBlowoutMode;
    if (fan_mech(hd, n)[LORSK_ADDR_BYTE] == 0) return 0;
    const unsigned zone = ZoneType(hd->FansData[n].CommonInfo.Location);
    for (int k = 0; k < temp_count(hd); ++k) {
        const std::uint8_t t = std::uint8_t(k);
        if (ZoneType(temp(hd, t).CommonInfo.Location) != zone || !present(temp(hd, t).CommonInfo) ||
            !is_lorsk(hd, t) || !enabled(hd, t))
            continue;
        const Channel ch = channel(hd, t);
        // write_limit skips additional instances, so the threshold saved in place of their limits
        // does not reach the chip.
        write_limit(hd, t, ch.high, s.ucSavedHighLimit[k]);
        write_limit(hd, t, ch.low, s.ucSavedLowLimit[k]);
    }
    return 0;
}

// ---- the fan blowout node -----------------------------------------------------------------------

void LorskSetFanSpeed(HEALTH_DATA *hd, std::uint8_t f, std::uint8_t speed) {
    if (!valid_fan(hd, f) || !LorskFanHasBlowout(hd, f)) return;
    // Taken from the speed asked for, before the minimum is applied: 255 gives state 2, anything
    // lower gives 1.
    const std::uint8_t state = speed == 255 ? 2 : 1;
    const std::uint8_t minimum = FanFields(hd, f)->Entry.ucFanParam;
    // No request can take the fan below its configured minimum, so a speed of 0 from FANCTL_NORMAL
    // means the minimum, not a standstill.
    if (speed < minimum) speed = minimum;
    // A failed write returns before anything is published, so the shown speed stays the last one
    // the chip accepted.
    if (!chip_write(hd, fan_mech(hd, f), LORSK_FAN_SPEED, speed)) {
        LORSK_OUT("Failed to write fan speed to Lorsk device\n");
        return;
    }
    const std::uint8_t step = fan_mech(hd, f)[LORSK_SPEED_STEP_BYTE];
    // Integer percent of the register range: 128 gives 50. The shown value is not allowed below
    // the fan's step size.
    std::uint8_t pct = std::uint8_t(speed * 100u / 255u);
    if (pct < step) pct = step;
    const std::uint8_t ch = fan_mech(hd, f)[LORSK_CHANNEL_BYTE];
    // every fan on the same output shows the speed
    for (int j = 0; j < fan_count(hd); ++j) {
        const std::uint8_t o = std::uint8_t(j);
        FANBLOCKS &b = hd->FansData[o];
        // Fans are matched by their channel byte; those without data or of another kind keep their
        // own values.
        if (!b.CommonInfo.ucDataAvailable || !LorskFanHasBlowout(hd, o) || fan_mech(hd, o)[LORSK_CHANNEL_BYTE] != ch)
            continue;
        b.FanBasic.ucSpeedPctIsValid = 1;
        b.FanBasic.ucSpeedPct = pct;
        b.FanBasic.ucSpeedState = state;
        b.FanTool.ucControllerNum = ch;
        b.FanTool.ulVoltage = speed;
    }
}

// Starts the fan at its minimum and sets the first limit window for the present sensors in its
// zone, whether or not they are enabled yet.
std::uint32_t HandlerInitLorskFan(HEALTH_DATA *hd, std::uint8_t f) {
    if (!valid_fan(hd, f) || !LorskFanHasBlowout(hd, f)) return 0;
    LorskSetFanSpeed(hd, f, FanFields(hd, f)->Entry.ucFanParam);
    hd->ucBlowoutMode = BLOWOUT_CHIP;
    const std::uint8_t delta = fan_mech(hd, f)[LORSK_WINDOW_DELTA_BYTE];
    for (int k = 0; k < temp_count(hd); ++k) {
        const std::uint8_t t = std::uint8_t(k);
        if (present(temp(hd, t).CommonInfo) && in_zone(hd, f, t)) adjust_enabled_for_now(hd, t, delta);
    }
    // another kind's sensor needs the blowout list run on every pass
    for (int k = 0; k < temp_count(hd); ++k)
        if (!is_lorsk(hd, std::uint8_t(k))) hd->ucBlowoutMode = BLOWOUT_EVERY_POLL;
    return 0;
}

// Returns 1 after a speed change was attempted, and 0 when the action is to keep the speed or the
// current speed cannot be read. HandlerBlowoutLorsk passes this on as ucFtrOk.
std::uint32_t LorskFanSpeedAdjustPerDevice(HEALTH_DATA *hd, std::uint8_t f) {
    if (!valid_fan(hd, f) || !LorskFanHasBlowout(hd, f)) return 0;
    const std::uint8_t *m = fan_mech(hd, f);
    std::uint8_t action = FanCtlDetermineActionForController(m[LORSK_WINDOW_DELTA_BYTE], m[LORSK_MARGIN_BYTE],
                                                             m[LORSK_CHANNEL_BYTE], f, m[LORSK_BUS_BYTE], hd);
    std::uint8_t delta = m[LORSK_WINDOW_DELTA_BYTE];
    // With the speed kept, windows still have to follow the readings for sensors whose interrupt
    // has fired.
    if (action == FANCTL_KEEP) {
        LorskCheckTempWindow(hd, f, delta);
        return 0;
    }
    std::uint8_t speed = 0;
    if (!read_fan_speed(hd, f, &speed)) return 0;
    // Indexed by the channel byte, hence 256 entries. It stops fans that share an output from
    // stepping it more than once in a pass.
    bool done[256] = {};
    LorskSetFanSpeed(hd, f, step_speed(speed, action, increment(hd, f), &delta));
    done[m[LORSK_CHANNEL_BYTE]] = true;
    for (int j = 0; j < fan_count(hd); ++j) {
        const std::uint8_t o = std::uint8_t(j);
        if (o == f || !LorskFanHasBlowout(hd, o) ||
            !(hd->FansData[o].FanBasic.FanDescriptor & FANDESCRIPTOR::bit_AlwaysSpeedsUp))
            continue;
        if (!read_fan_speed(hd, o, &speed)) continue;
        // a fan that always speeds up follows one step at a time
        if (action == FANCTL_FULL) action = FANCTL_UP_ONE;
        // Computed even for an output already done, because the call also sets the delta used for
        // the window move below.
        const std::uint8_t next = step_speed(speed, action, increment(hd, o), &delta);
        const std::uint8_t ch = fan_mech(hd, o)[LORSK_CHANNEL_BYTE];
        if (!done[ch]) LorskSetFanSpeed(hd, o, next);
        done[ch] = true;
    }
    // The zone's deciding sensor gets the new window; a number outside the sensor range means
    // there is none to move.
    const std::uint8_t decider = FanCtlZone(hd, ZoneType(hd->FansData[f].CommonInfo.Location))->ucZoneSensor;
    if (decider < temp_count(hd)) LorskAdjustTempWindow(hd, decider, delta);
    return 1;
}

void HandlerBlowoutLorsk(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    HEALTH_DATA *hd = b->pHealthData;
    // Takes back one request per pass and stops at 0, so the unsigned counter cannot wrap.
    if (hd->ulBlowoutRequests) hd->ulBlowoutRequests--;
    b->ucFtrOk = std::uint8_t(LorskFanSpeedAdjustPerDevice(hd, b->pCurrFtr->ucFtrIndex));
}

// ---- the simple blowout node --------------------------------------------------------------------

std::uint32_t HandlerInitLorskSimpleBlowout(HEALTH_DATA *hd, std::uint8_t i) {
    if (!valid_temp(hd, i)) return 0;
    // The mode is set before the detection test, so it applies even when this sensor is absent.
    hd->ucBlowoutMode = BLOWOUT_CHIP;
    if (!detected(hd, i)) return 0;
    adjust_enabled_for_now(hd, i, SIMPLE_WINDOW);
    // The vote doubles as the switch's remembered state. Starting at 1 makes the first pass with a
    // reading below the off mark carry out the off switch.
    TempFields(hd, i)->ucBlowoutVote = 1;
    return 0;
}

// Two-point switch on one sensor's reading, followed by a fresh limit window. A change of state
// sends one scan write to the ASIC; between the marks nothing is sent.
void HandlerLorskSimpleBlowout(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    HEALTH_DATA *hd = b->pHealthData;
    const std::uint8_t i = b->pCurrFtr->ucFtrIndex;
    if (hd->ulBlowoutRequests) hd->ulBlowoutRequests--;
    if (!valid_temp(hd, i) || !enabled(hd, i)) return;
    TEMPPRIVFIELDS *p = TempFields(hd, i);
    const std::uint8_t r = temp(hd, i).TempNumbers.ucCelciusTemperature;
    const std::uint8_t t = temp(hd, i).TempNumbers.ucCelciusThreshold;
    const int off_below = int(std::int8_t(t)) - SIMPLE_OFF_BELOW;
    int sw = -1;
    // With threshold 70 the off mark is 38 and the on mark 43. A reading of 43 switches on if the
    // vote is 0, 37 switches off if it is 1, and 38 to 42 leave things alone.
    if (int(std::int8_t(r)) >= off_below && r >= std::uint8_t(t - SIMPLE_ON_FROM) && !p->ucBlowoutVote)
        sw = 1;
    else if (int(std::int8_t(r)) < off_below && p->ucBlowoutVote)
        sw = 0;
    if (sw >= 0) {
        const std::uint8_t *m = temp_blowout(hd, i);
        // The low three bits hold the ASIC number, and only number 0 is served, through the
        // hd->AsicData block.
        ASICDATA *a = (m[SU_ASIC] & 7) == 0 ? &hd->AsicData : nullptr;
        if (m[0] == K_ASIC && m[1] == ASIC_SETUP_SUB && a && a->pOSadvsm) {
            ASICMECHREQUEST req;
            std::memset(&req, 0, sizeof req);
            req.ucOperation = ASICOP_SCAN_WRITE;
            req.ucScanOffset = m[SU_OFFSET];
            req.ucAndMask = m[SU_AND];
            // Switching off applies just the AND mask; switching on may add the OR mask, if bit 1
            // of the flags byte allows it. Bit 0 of the same byte governs the AND mask in both
            // directions.
            req.ucOrMask = sw ? m[SU_OR] : 0;
            req.bApplyAnd = m[SU_FLAGS] & 1;
            req.bApplyOr = sw ? (m[SU_FLAGS] >> 1) & 1 : 0;
            req.pAsic = a;
            req.pHealth = hd;
            a->pOSadvsm(&req);
        }
        p->ucBlowoutVote = std::uint8_t(sw);
    }
    // Runs on every pass, switched or not, so the limits follow the reading: at 50 degrees they
    // become 46 and 54, unless the threshold lies between.
    LorskAdjustTempWindow(hd, i, SIMPLE_WINDOW);
}
