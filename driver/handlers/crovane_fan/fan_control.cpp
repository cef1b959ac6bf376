// The fan-control action decision: the temperature sensors of a fan's
// cooling zone vote for a speed action; the first controller of a zone in
// a pass decides for the zone and the others take its action. A failed fan
// whose controller blows out on failure forces full speed until the
// failure is gone.
#include "driver/handlers/crovane_fan/crovane_fan.h"

#include "driver/features/ftrhnd.h"
#include "driver/os/osptrs.h"
#include "driver/handlers/basic_temp/basic_temp.h"

#define FANCTL_OUT(...)                                           \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

constexpr std::uint8_t NO_SENSOR = 0xFF;
constexpr int CONTROLLER_BITS = 8;   // the zone's controller mask is one byte
constexpr int FULL_SPEED_MARGIN = 3; // degrees below the threshold that force full speed

int sensor_count(const HEALTH_DATA *hd) {
    const int n = hd->TempHeader.ucNumSupportedByChassis;
    return n < MGMT_MAX_THERMAL_SENSORS ? n : MGMT_MAX_THERMAL_SENSORS;
}

}  // namespace

ZONEACTIONENTRY *FanCtlZone(HEALTH_DATA *hd, unsigned zone) {
    return reinterpret_cast<ZONEACTIONENTRY *>(hd->ucZoneActionCache) + (zone % FANCTL_ZONES);
}

// Signed on the byte values: a raised sensor steps down only once it has
// fallen far enough below the reading it was raised at.
std::uint8_t FanCtlCheckState(std::uint8_t reading, std::uint8_t remembered, std::uint8_t step, std::uint8_t target,
                              std::uint8_t raised) {
    const int r = std::int8_t(reading), m = std::int8_t(remembered), s = std::int8_t(step), t = std::int8_t(target);
    if (!raised) return r > t ? FANCTL_UP_ONE : FANCTL_KEEP;
    if (r >= m) return r > m ? FANCTL_UP_ONE : FANCTL_KEEP;
    if (r < t - s) return FANCTL_NORMAL;
    if (r < m - 5) return FANCTL_DOWN_TWO;
    if (r < m - 3) return FANCTL_DOWN_ONE;
    return FANCTL_KEEP;
}

// Every parsed fan is looked at, a retired one (no data) skipped: the fan
// count drops at retirement while the record keeps its place.
std::uint8_t FanCtlDetermineFailedFanAction(HEALTH_DATA *hd) {
    if (!hd) return FANCTL_KEEP;
    for (const FANBLOCKS &f : hd->FansData) {
        const std::uint16_t s = f.CommonInfo.DeviceState;
        if (f.CommonInfo.ucDataAvailable && (s & bit_PhysicallyFailed) && (s & bit_PhysicallyPresent)) {
            hd->ucFailedFanForced = 1;
            return FANCTL_FULL;
        }
    }
    if (hd->ucFailedFanForced) {
        hd->ucFailedFanForced = 0;
        return FANCTL_DOWN_ONE;
    }
    return FANCTL_KEEP;
}

std::uint8_t FanCtlDetermineActionForController(std::uint8_t step, std::uint8_t offset, std::uint8_t,
                                                std::uint8_t index, std::uint8_t, HEALTH_DATA *hd) {
    if (!hd || index >= MGMT_MAX_FANS) return FANCTL_KEEP;
    const FANBLOCKS &fan = hd->FansData[index];
    const std::uint8_t controller = hd->FanStats[index].Mechanisms[MECHPOS_BLOWOUT + FANCTL_CONTROLLER_BYTE];
    if (controller >= CONTROLLER_BITS) {
        FANCTL_OUT("Fan %d: controller bit %d is outside the zone mask\n", index, controller);
        return FANCTL_KEEP;
    }
    const std::uint8_t bit = std::uint8_t(1u << controller);
    const unsigned zone = ZoneType(fan.CommonInfo.Location);
    ZONEACTIONENTRY *e = FanCtlZone(hd, zone);
    std::uint8_t action = FANCTL_KEEP;
    bool force = false;

    if (fan.FanBasic.FanDescriptor & FANDESCRIPTOR::bit_FailedFanBlowOut) {
        const std::uint8_t failed = FanCtlDetermineFailedFanAction(hd);
        if (failed == FANCTL_FULL) {
            e->ucZoneEvaluated = 1;
            e->ucZoneCtrlMask |= bit;
            e->ucZoneAction = FANCTL_FULL;
            e->ucZoneSensor = NO_SENSOR;
            action = FANCTL_FULL;
        } else if (failed == FANCTL_DOWN_ONE) {
            action = FANCTL_NORMAL;
            force = true;
            e->ucZoneEvaluated = 0;
            e->ucZoneAction = FANCTL_NORMAL;
        }
    }

    if (e->ucZoneEvaluated) {
        if (!(e->ucZoneCtrlMask & bit)) {
            e->ucZoneCtrlMask |= bit;
            return e->ucZoneAction;
        }
        return action;
    }

    std::uint32_t zone_set = 0, normal = 0, down = 0, up = 0;
    std::uint8_t decider = NO_SENSOR;
    const int n = sensor_count(hd);
    for (int k = 0; k < n; ++k) {
        TEMPERATUREBLOCKS &t = hd->TempData[k];
        if ((zone != 0 && ZoneType(t.CommonInfo.Location) != zone) || !(t.CommonInfo.FeatureState & bit_Enabled))
            continue;
        TEMPPRIVFIELDS *p = TempFields(hd, std::uint8_t(k));
        const std::uint32_t kbit = 1u << k;
        zone_set |= kbit;
        const std::uint8_t r = t.TempNumbers.ucCelciusTemperature;
        const std::uint8_t threshold = t.TempNumbers.ucCelciusThreshold;
        const std::uint8_t target = std::uint8_t(threshold - offset);
        if (p->ucRememberedTemp == 0) p->ucRememberedTemp = r;
        std::uint8_t m = p->ucRememberedTemp;
        std::uint8_t raised = p->ucBlowoutVote;
        if (force) {
            raised = 1;
            m = std::uint8_t(m + 1);
            p->ucBlowoutVote = 1;
        }
        const std::uint8_t state = int(std::int8_t(r)) >= int(std::int8_t(threshold)) - FULL_SPEED_MARGIN
                                       ? FANCTL_FULL
                                       : FanCtlCheckState(r, m, step, target, raised);
        if (state == FANCTL_NORMAL) normal |= kbit;
        else if (state == FANCTL_DOWN_TWO || state == FANCTL_DOWN_ONE) down |= kbit;
        else if (state == FANCTL_UP_ONE || state == FANCTL_FULL) up |= kbit;
        if (state > action) {
            action = state;
            decider = std::uint8_t(k);
            if (state != FANCTL_DOWN_ONE) p->ucRememberedTemp = r;
            if (state == FANCTL_UP_ONE || state == FANCTL_FULL) p->ucBlowoutVote = 1;
            else if (state == FANCTL_NORMAL) p->ucBlowoutVote = 0;
        }
    }
    // a step down needs every sensor of the zone to agree
    if (!up && down != zone_set && !normal) action = FANCTL_KEEP;

    e->ucZoneEvaluated = 1;
    e->ucZoneCtrlMask |= bit;
    e->ucZoneAction = action;
    e->ucZoneSensor = decider;
    return action;
}
