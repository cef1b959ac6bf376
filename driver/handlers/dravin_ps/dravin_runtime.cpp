// The Dravin power controller's runtime half: the per-pass poll of every
// supply (presence, hot plug, version, status, voltages, currents, line,
// temperatures and fan), the status decoding into one condition code per
// supply, the reports and the power redundancy decision.
#include <cstring>

#include "driver/features/composers.h"
#include "driver/features/ftrhnd.h"
#include "driver/os/osptrs.h"
#include "driver/handlers/dravin_ps/dravin_ps.h"

// Skips the output, and the evaluation of its arguments, while no OutErr routine is installed; the
// do/while shell lets the macro stand as one statement after an if.
#define DVN_OUT(...)                                              \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

void DravinSetFanStates(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t duty);

namespace {

constexpr std::uint32_t PASS_WAIT_US = 10000;
// Wait after the first answer of a supply that was not answering, before its registers are read.
constexpr std::uint32_t NEW_ANSWER_WAIT_US = 3000000;
constexpr std::uint32_t RETRY_WAIT_US = 1000000;
// Whole degrees at which a supply asks for the blowout; 34 raises the vote and 33 drops it again.
constexpr std::uint32_t TEMP_VOTE = 34;
// Only published with each sensor's reading; the blowout decision compares with TEMP_VOTE instead.
constexpr std::uint8_t TEMP_THRESHOLD = 35;
constexpr std::uint32_t TEMP_ACTION = 9;

// Module state, one set for the driver.
struct DvnModule {
    std::uint32_t ulFailedTotal;   // the I2C error total after the last failed retries
    std::uint32_t ulSnapshot;      // the total at the start of the last per-supply pass
    // Alive count of the previous redundancy decision, which tells a drop from two supplies to one
    // from a system that had only one all along.
    std::uint8_t ucLastAlive;
    // 1 from a reported loss of redundancy until its repair is reported, so the two requests
    // alternate.
    std::uint8_t ucRedLogged;
    // 0 until the first process pass has ended and 1 afterwards; redundancy is not judged while it
    // is 0.
    std::uint8_t ucFirstPass;
};
DvnModule g_mod = {};

bool valid(HEALTH_DATA *hd, std::uint8_t i) { return hd && i < MGMT_MAX_POWER_SUPPLIES; }
POWERSUPPLYBLOCKS &pub(HEALTH_DATA *hd, std::uint8_t i) { return hd->PowerData[i]; }
PSPRIVFIELDS *fields(HEALTH_DATA *hd, std::uint8_t i) { return BasicPSFields(hd, i); }
// Two ucPresent fields must be kept apart: the one in PowerSupplyNumbers means the supply answers
// on the bus, the one in PowerSupplyPower that it is physically plugged in.
bool answering(HEALTH_DATA *hd, std::uint8_t i) { return pub(hd, i).PowerSupplyNumbers.ucPresent != 0; }
void set_answering(HEALTH_DATA *hd, std::uint8_t i, bool on) { pub(hd, i).PowerSupplyNumbers.ucPresent = on ? 1 : 0; }
std::uint32_t code(HEALTH_DATA *hd, std::uint8_t i) { return PsStatusCode(fields(hd, i)); }
void set_code(HEALTH_DATA *hd, std::uint8_t i, std::uint32_t c) { SetPsStatusCode(fields(hd, i), c); }
IMLPSBOOK &book(HEALTH_DATA *hd, std::uint8_t i) { return fields(hd, i)->Book; }
void set_failed(HEALTH_DATA *hd, std::uint8_t i, bool on) {
    KindSetDeviceBit(&pub(hd, i).CommonInfo, bit_PhysicallyFailed, on);
}

// Callers compare two totals taken at different moments; equal totals mean the bus engine counted
// no error in between.
std::uint32_t total_errors(HEALTH_DATA *hd, std::uint8_t i) {
    IIC_MASTER *m = DravinMaster(hd, i);
    return m ? IICGetTotalErrors(hd, &m->EnginePtrs, m->ucEngineNumber) : 0;
}

// A released I2C bus reads as all ones, so a byte of FFh is taken as a sign that nobody drove the
// data.
bool any_ff(const std::uint8_t *b, int n) {
    for (int k = 0; k < n; ++k)
        if (b[k] == 0xFF) return true;
    return false;
}

// Shifts of the configuration are bytes of outside input: above 31 they
// are taken as 31 (a wider shift is undefined).
std::uint32_t shift_down(std::uint64_t v, std::uint8_t shift) { return std::uint32_t(v >> (shift > 31 ? 31 : shift)); }

// Configuration words are stored low byte first: the bytes 2Ch, 01h give 300.
std::uint16_t le16(const std::uint8_t *p) { return std::uint16_t(p[0] | (p[1] << 8)); }

int channels(const DRAVINVIEW *v) { return DravinCount(v->pDvnChannels); }

// Without status bits the decoder finds no new condition, but the supply's stored code survives
// and has to be reset separately.
void clear_status(DRAVINVIEW *v) {
    std::memset(v->ucStatusBytes, 0, sizeof v->ucStatusBytes);
    std::memset(v->ucIntStatus, 0, sizeof v->ucIntStatus);
}

// Marks the whole arrays of the record, not just the entries the configuration lists.
void set_parts_present(POWERSUPPLYBLOCKS &ps, std::uint8_t on) {
    for (auto &c : ps.Channels) c.ucPresent = on;
    for (auto &f : ps.Fans) f.ucPresent = on;
    for (auto &t : ps.Temps) t.ucPresent = on;
}

}  // namespace

void DravinResetModuleState() { g_mod = {}; }

// ---- the runtime pass --------------------------------------------------------------------------
std::uint32_t DravinGetRuntimeData(HEALTH_DATA *hd) {
    // Among the readers only the line reader can return nonzero, so a nonzero result means that
    // some supply gave an implausible line voltage and kept its earlier one.
    std::uint32_t r = 0;
    for (int i = 0; i < DravinSupplyCount(hd); ++i) r |= DravinGetRuntimeDataPerDevice(hd, std::uint8_t(i));
    return r;
}

// Polls one supply. A version read decides whether it answers: if so, its data is refreshed; if
// not, retries and the bus error total separate a removed supply, a lost AC line and a disturbed
// bus. The bus is quieted again before each read, since the host may have used it meanwhile.
std::uint32_t DravinGetRuntimeDataPerDevice(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    DravinWait(PASS_WAIT_US);
    DravinQuiet(hd);
    if (DravinAddress(hd, index) == 0) {
        g_mod.ulSnapshot = 0;
        DravinQuiet(hd);
        return 0;
    }
    PSPRIVFIELDS *p = fields(hd, index);
    POWERSUPPLYBLOCKS &ps = pub(hd, index);
    DRAVINVIEW *v = DravinView(hd, index);
    IIC_MASTER *m = DravinMaster(hd, index);
    const bool was_answering = answering(hd, index);
    // Must be taken before the first version read, because the later comparison has to cover that
    // read and all the retries.
    const std::uint32_t before = total_errors(hd, index);
    std::uint32_t result = 0;

    // The order matters: the insert and remove check compares the present flag with the previous
    // one, and DravinDetermineLoadNonRedClear then makes them equal. Run the other way round, no
    // hot plug would ever be seen.
    DravinSavePhysicalStatus(hd);
    DravinDetermineInsertRemoves(hd, index);
    DravinDetermineLoadNonRedClear(hd, index);

    DravinQuiet(hd);
    std::uint8_t version[2];
    if (DravinRead(hd, index, DVN_REG_VERSION, version, 2) == 0) {
        if (!was_answering) {
            DravinWait(NEW_ANSWER_WAIT_US);
            DravinQuiet(hd);
        }
        set_answering(hd, index, true);
        ps.PowerSupplyPower.RevLevel.ucMajorRev = version[0];
        ps.PowerSupplyPower.RevLevel.ucMinorRev = version[1];
        // Needs the snapshot of the preceding per-supply pass, so g_mod.ulSnapshot may be
        // overwritten only at the end of this one.
        DravinRestorePowerSupplyData(m, hd, index, g_mod.ulFailedTotal, g_mod.ulSnapshot);
        DVN_OUT("Power supply %d has firmware %d.%d ", ps.PowerSupplyPower.Evt.bPsId, version[0], version[1]);
        // The configuration is read again until the process pass has marked the supply as polled,
        // and also whenever the image is empty or the capacity is zero. An insertion and a line
        // failure both zero the capacity, which brings the supply through here when it answers
        // again.
        if (p->ucDvnPolled == 0 || v->ucNvramImage[0] == 0 || ps.PowerSupplyPower.ulMilliPowerCapacity == 0) {
            clear_status(v);
            if (!was_answering) {
                p->ucStatusActed = 0;
                set_failed(hd, index, false);
            }
            DravinGetInitData(hd, index);
        }
        // The order carries data: the current reader multiplies by the voltages just stored, and
        // the line reader compares the power summed by the current reader with the capacity it
        // selects.
        result |= DravinGetRuntimeDataStatus(m, hd, index);
        result |= DravinGetRuntimeDataVolt(m, hd, index);
        result |= DravinGetRuntimeDataCurrent(m, hd, index);
        result |= DravinGetRuntimeDataTemperature(m, hd, index);
        result |= DravinGetRuntimeDataLine(m, hd, index);
    } else if (!was_answering && p->ucDvnPresent == 0) {
        // Nothing was there before and nothing is plugged in now, so the retries and their waits
        // are skipped.
        set_answering(hd, index, false);
        p->ucDvnDataValid = 0;
    } else {
        // A supply that is plugged in or answered last time gets three more tries, one second
        // apart; a silent one therefore holds up the pass for three seconds.
        bool answered = false;
        for (int t = 0; t < 3 && !answered; ++t) {
            DravinWait(RETRY_WAIT_US);
            DravinQuiet(hd);
            answered = DravinRead(hd, index, DVN_REG_VERSION, version, 2) == 0;
        }
        if (answered) {
            // no line failure; the answer's data (and the restore after a
            // failure) wait for the next pass, which reads the version again
        } else {
            const std::uint32_t now = total_errors(hd, index);
            // Kept for DravinRestorePowerSupplyData, which waits for the total to stop moving
            // before it arms line failure detection again.
            g_mod.ulFailedTotal = now;
            if (p->ucDvnPresent == 0) {
                p->ucDvnDataValid = 0;
                set_answering(hd, index, false);
            } else if (now == before) {
                // silent while the bus counted no error: the supply lost its line
                p->ucDvnDataValid = 0;
                DravinDetermineACLineFailures(hd, index);
            } else {
                // The total grew, for example from 7 to 9, so the silence may come from the bus;
                // no line failure is reported and the supply still counts as answering.
                p->ucDvnNotWorking = 0;
            }
        }
    }
    g_mod.ulSnapshot = before;
    DravinQuiet(hd);
    return result;
}

std::uint32_t DravinSavePhysicalStatus(HEALTH_DATA *hd) {
    // Covers all supplies although it runs in each supply's pass, so the public physical state is
    // current for every slot before one of them is examined.
    for (int i = 0; i < DravinSupplyCount(hd); ++i) {
        const std::uint8_t present = fields(hd, std::uint8_t(i))->ucDvnPresent;
        pub(hd, std::uint8_t(i)).PowerSupplyPower.ucPresent = present;
        KindSetDeviceBit(&pub(hd, std::uint8_t(i)).CommonInfo, bit_PhysicallyPresent, present != 0);
    }
    return 0;
}

std::uint32_t DravinDetermineInsertRemoves(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    PSPRIVFIELDS *p = fields(hd, index);
    POWERSUPPLYBLOCKS &ps = pub(hd, index);
    POWERSUPPLYPOWERDATA &d = ps.PowerSupplyPower;
    // Newly plugged in: whatever the record holds may belong to another unit, so the failure
    // history, code, identity, readings and counters are wiped before the insertion is requested.
    if (!p->ucDvnPrevPresent && p->ucDvnPresent) {
        IMLPSBOOK &b = book(hd, index);
        b.Evt.ucLastSeverity = 0;
        // Only the failure category is reopened here; the other categories of the supply's event
        // book keep their logged state.
        b.Evt.ucLogged &= std::uint8_t(~EVT_CAT_FAILURE);
        b.Evt.ucRepaired &= std::uint8_t(~EVT_CAT_FAILURE);
        b.AcEvt.ucLogged = 0;
        b.AcEvt.ucRepaired = 0;
        set_code(hd, index, 0);
        p->ucSavedAcStatus = 0;
        DravinView(hd, index)->ucSavedFanSpeed = 0;
        d.RevLevel.ucMajorRev = d.RevLevel.ucMinorRev = 0;
        set_failed(hd, index, false);
        std::memset(d.szSerialNumber, 0, sizeof d.szSerialNumber);
        std::memset(d.szModelNumber, 0, sizeof d.szModelNumber);
        d.ulMilliPower = d.ulMilliPowerCapacity = d.ulMilliLineVoltage = 0;
        d.ulBrownOutsThisBoot = d.ulLineHitsThisBoot = d.ulBadLineVoltageThisBoot = 0;
        std::memset(d.ucAutoRev, 0, sizeof d.ucAutoRev);
        // The two logged flags work as a pair: each request sets its own and clears the other, so
        // an insertion is not requested twice without a removal in between.
        if (!p->ucInsertLogged) DravinRequest(hd, index, DEV_PS2, PS_ACTION_INSERTED);
        p->ucRemoveLogged = 0;
        p->ucInsertLogged = 1;
        // Blocks line failure reports for the new supply until it has answered with a steady error
        // total; one still starting up is thus not reported as having lost its line.
        p->ucAcFailMark = 1;
    } else if (p->ucDvnPrevPresent && !p->ucDvnPresent && !p->ucRemoveLogged) {
        DravinRequest(hd, index, DEV_PS2, PS_ACTION_REMOVED);
        p->ucInsertLogged = 0;
        p->ucRemoveLogged = 1;
    }
    return 0;
}

std::uint32_t DravinDetermineLoadNonRedClear(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    PSPRIVFIELDS *p = fields(hd, index);
    // A changed set of supplies makes the old load verdict void; the next redundancy decision
    // works it out afresh.
    if (p->ucDvnPresent != p->ucDvnPrevPresent) hd->ucLoadNotRedundant = 0;
    p->ucDvnPrevPresent = p->ucDvnPresent;
    return 0;
}

std::uint32_t DravinRestorePowerSupplyData(IIC_MASTER *, HEALTH_DATA *hd, std::uint8_t index,
                                           std::uint32_t failed_total, std::uint32_t snapshot) {
    if (!valid(hd, index)) return 0;
    PSPRIVFIELDS *p = fields(hd, index);
    // The mark is set by a line failure or an insertion. Only a line failure leaves code 5 behind,
    // so only that case requests a repair; clearing the code keeps the next pass from requesting
    // it again.
    if (p->ucAcFailMark) {
        if (p->ucSavedAcStatus == 0 && code(hd, index) == 5) {
            DravinRequest(hd, index, DEV_PS_AC, PS_ACTION_FAILURE | ACTION_REPAIR);
            IMLPSBOOK &b = book(hd, index);
            b.Evt.ucLastSeverity = 0;
            set_code(hd, index, 0);
            std::memset(b.AcEvt.ulCatEvtNumber, 0, sizeof b.AcEvt.ulCatEvtNumber);
            b.AcEvt.ulLastEvtNumber = 0;
            b.AcEvt.ucLogged = 0;
            b.AcEvt.ucRepaired = 0;
        }
        p->ucStatusActed = 0;
        const std::uint32_t now = total_errors(hd, index);
        // The mark falls only when the total equals both the one after the last failed retries and
        // the one at the start of the preceding per-supply pass. With both at 9, a total of 9
        // clears it, while 10 keeps it set and leaves line failure reports blocked for another
        // pass.
        if (now == failed_total && now == snapshot) p->ucAcFailMark = 0;
    }
    set_parts_present(pub(hd, index), 1);
    return 0;
}

std::uint32_t DravinDetermineACLineFailures(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    PSPRIVFIELDS *p = fields(hd, index);
    // One report per outage: the mark set below stays until the supply answers again and the error
    // total is steady.
    if (p->ucAcFailMark) return 0;
    // Code 5 is also what the restore step looks for when it decides whether to request the
    // repair.
    set_code(hd, index, 5);
    DravinRequest(hd, index, DEV_PS_AC, PS_ACTION_FAILURE);
    p->ucDvnNotWorking = 0;
    p->ucStatusActed = 1;
    p->ucAcFailMark = 1;
    hd->ucLoadNotRedundant = 0;
    // The restore step requests the repair only while the saved status is 0, so a saved 5 must not
    // outlive this failure.
    if (p->ucSavedAcStatus == 5) p->ucSavedAcStatus = 0;
    set_answering(hd, index, false);
    POWERSUPPLYBLOCKS &ps = pub(hd, index);
    ps.PowerSupplyPower.ulMilliLineVoltage = 0;
    ps.PowerSupplyPower.ulMilliPower = 0;
    // A zero capacity takes the supply out of the alive count and forces a new configuration read
    // on its return.
    ps.PowerSupplyPower.ulMilliPowerCapacity = 0;
    for (auto &c : ps.Channels) c.ucPresent = 0, c.ulMilliVolts = 0, c.ulMilliCurrent = 0, c.ulMilliPower = 0;
    for (auto &f : ps.Fans) f.ucPresent = 0;
    for (auto &t : ps.Temps) t.ucPresent = 0;
    clear_status(DravinView(hd, index));
    return 0;
}

// ---- the readers ------------------------------------------------------------------------------
std::uint32_t DravinGetRuntimeDataStatus(IIC_MASTER *m, HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    DRAVINVIEW *v = DravinView(hd, index);
    std::uint8_t s[8];
    // A failed or FFh read leaves the previous status bytes in place, so the decoder goes on with
    // the last good ones.
    if (DravinRead(hd, index, DVN_REG_STATUS, s, 8) == 0 && !any_ff(s, 8)) {
        std::memcpy(v->ucStatusBytes, s, 8);
        DVN_OUT("has status %xh %xh %xh %xh %xh %xh %xh %xh ", s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
        // The switch is served straight from the poll, but only once the switch data has been
        // marked available.
        if (hd->PowerSwitchHeader.ucDataAvailable == 1 && (s[7] & 1)) DravinProcessPowerSwitch(m, hd, index);
    }
    DravinQuiet(hd);
    std::uint8_t i2[2];
    if (DravinRead(hd, index, DVN_REG_INT_STATUS, i2, 2) == 0 && !any_ff(i2, 2)) {
        std::memcpy(v->ucIntStatus, i2, 2);
        DVN_OUT("and interrupt status %xh %xh ", i2[0], i2[1]);
    }
    DravinQuiet(hd);
    std::uint8_t duty = 0;
    if (DravinRead(hd, index, DVN_REG_FAN, &duty, 1) == 0) {
        DravinSetFanStates(hd, index, duty);
        // Holds the first nonzero duty cycle seen since insertion, which clears the field; later
        // readings do not replace it.
        if (v->ucSavedFanSpeed == 0) v->ucSavedFanSpeed = duty;
        DVN_OUT("\nwith fan speed (duty cycle) %xh of ffh ", duty);
    }
    return 0;
}

std::uint32_t DravinGetRuntimeDataVolt(IIC_MASTER *, HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    DRAVINVIEW *v = DravinView(hd, index);
    const int nc = channels(v);
    if (!v->pDvnChannels || nc == 0) return 0;
    // The configured channel count must not exceed four, the size of this buffer and of the other
    // per-channel buffers.
    std::uint8_t raw[4];
    DravinQuiet(hd);
    if (DravinRead(hd, index, DVN_REG_VOLTS, raw, std::uint32_t(nc))) return 0;
    POWERSUPPLYBLOCKS &ps = pub(hd, index);
    for (int c = 0; c < nc; ++c) {
        const DVNCHANNEL ch = DravinChannel(v, c);
        POWERSUPPLYCHANNELDATA &cd = ps.Channels[c];
        // Example: raw 200, multipliers 60 and 64, shift 6 and offset 0 give 768000 >> 6 = 12000
        // mV. The product is formed in 64 bits so that it cannot overflow before the shift.
        std::uint32_t mv = shift_down(std::uint64_t(raw[c]) * ch.ucMult * ch.usMult2, ch.ucShift) + ch.ucOffset;
        // Tolerances are in thousandths of the nominal value: 12000 mV with a low tolerance of 50
        // gives a minimum of 11400 mV.
        const std::uint32_t min = ch.usNominal - ch.usNominal * ch.ucLowTol / 1000u;
        const std::uint32_t max = ch.usNominal + ch.usNominal * ch.ucHighTol / 1000u;
        // More than three times the maximum is a bad sample: an earlier voltage is kept, and
        // without one the minimum stands in so that the channel does not read zero.
        if (mv > 3 * max) {
            if (cd.ulMilliVolts != 0) continue;
            mv = min;
        }
        cd.ulMilliVolts = mv;
        cd.ulMilliMinVoltage = min;
        cd.ulMilliMaxVoltage = max;
        DVN_OUT("Ch%d MilliVolts %d ", c + 1, mv);
    }
    return 0;
}

std::uint32_t DravinGetRuntimeDataLine(IIC_MASTER *, HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    DRAVINVIEW *v = DravinView(hd, index);
    const int nr = DravinCount(v->pDvnRatings);
    if (!v->pDvnLine || !v->pDvnRatings || nr == 0) return 0;
    std::uint8_t b[3];
    DravinQuiet(hd);
    // Equal calibration bytes would make the slope below a division by zero.
    if (DravinRead(hd, index, DVN_REG_LINE, b, 3) || b[1] == b[2]) return 0;
    POWERSUPPLYBLOCKS &ps = pub(hd, index);
    POWERSUPPLYPOWERDATA &d = ps.PowerSupplyPower;
    // The configuration gives the two calibration voltages in volts, the supply the raw readings
    // that belong to them. Units with the serial revision flag and an upper reading below 135 use
    // 240 V instead of the configured upper point.
    const std::uint32_t top = (v->ucSerialRevFlag == 1 && b[2] < 135) ? 240000u : le16(v->pDvnLine + 2) * 1000u;
    const std::uint32_t low = le16(v->pDvnLine) * 1000u;
    const std::uint32_t slope = (top - low) / std::uint32_t(b[2] - b[1]);
    // Straight line through both points. With 100 V at 50 and 200 V at 150 the slope is 1000 mV
    // per step, and a reading of 70 gives 70000 + 200000 - 150000 = 120000 mV. A result below zero
    // wraps to a huge number and is caught by the next test.
    std::uint32_t line = b[0] * slope + top - b[2] * slope;
    DVN_OUT("Line MilliVolts %d with ", line);
    if (line > 3 * top) {
        if (d.ulMilliLineVoltage != 0) return 1;
        line = low;
    }
    d.ulMilliLineVoltage = line;
    const std::uint8_t *rating = v->pDvnRatings + 1;
    DVN_OUT(" Threshold voltage of %d ", le16(rating));
    // a single rating is in force at any line voltage
    const int in_force = (line / 1000 >= le16(rating) || nr < 2) ? 0 : 1;
    // A rating is four bytes: the threshold in volts, then the power in watts. With a threshold of
    // 180, a line of 230 V selects the first rating and 120 V the second, if there is one.
    d.ulMilliPowerCapacity = le16(rating + 4 * in_force + 2) * 1000u;
    DVN_OUT("Max Power Capacity of %d\n", d.ulMilliPowerCapacity);
    // Total power over the rating has no channel of its own, so channel 0 is flagged for the
    // overload report.
    if (d.ulMilliPower > d.ulMilliPowerCapacity) {
        ps.Channels[0].bSeverity = 1;
        set_code(hd, index, DVN_STATUS_OVERLOAD);
    }
    for (int r = 0; r < nr; ++r) ps.Ratings[r].ulTotalOutputPowerWatts = le16(rating + 4 * r + 2);
    return 0;
}

std::uint32_t DravinGetRuntimeDataCurrent(IIC_MASTER *, HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    DRAVINVIEW *v = DravinView(hd, index);
    const int nc = channels(v);
    if (!v->pDvnChannels || nc == 0) return 0;
    std::uint8_t a[4], bb[4], cal[8];
    DravinQuiet(hd);
    if (DravinRead(hd, index, DVN_REG_AMPS, a, std::uint32_t(nc))) return 0;
    DravinQuiet(hd);
    if (DravinRead(hd, index, DVN_REG_CAL, cal, std::uint32_t(2 * nc))) return 0;
    // One low upper calibration byte on a flagged unit condemns the calibration of the first three
    // channels together, not just its own.
    bool override = false;
    for (int c = 0; c < nc; ++c)
        if (v->ucSerialRevFlag == 1 && cal[2 * c + 1] < 150) override = true;
    DravinQuiet(hd);
    if (DravinRead(hd, index, DVN_REG_AMPS, bb, std::uint32_t(nc)) == 0) {
        static const int limit[3] = {20, 20, 40};
        for (int c = 0; c < nc && c < 3; ++c) {
            const int diff = a[c] > bb[c] ? a[c] - bb[c] : bb[c] - a[c];
            // Two samples that differ by more than the channel's limit, or a reading of 255, drop
            // the whole pass; all channels then keep their previous current and power.
            if (diff > limit[c] || a[c] == 255 || bb[c] == 255) return 0;
        }
    } else {
        std::memcpy(bb, a, sizeof bb);
    }
    if (override) {
        static const std::uint8_t fixed[6] = {105, 196, 109, 197, 100, 191};
        std::memcpy(cal, fixed, nc < 3 ? 2 * nc : 6);
    }
    POWERSUPPLYBLOCKS &ps = pub(hd, index);
    // The total is built up anew from the channels below; one whose calibration bytes are equal is
    // skipped and adds nothing.
    ps.PowerSupplyPower.ulMilliPower = 0;
    for (int c = 0; c < nc; ++c) {
        const std::uint8_t lo = cal[2 * c], hi = cal[2 * c + 1];
        if (hi == lo) continue;
        const DVNCHANNEL ch = DravinChannel(v, c);
        POWERSUPPLYCHANNELDATA &cd = ps.Channels[c];
        const std::uint32_t max_i = ch.ucWorking * 1000u;
        const std::uint32_t slope = (max_i - max_i / 2) / std::uint32_t(hi - lo);
        // The calibration bytes are the readings at half and at full working current. With 20 A,
        // lo 100 and hi 200, the slope is 100 mA per step, and a reading of 150 gives 20000 -
        // 20000 + 15000 = 15000 mA.
        std::uint32_t cur = max_i - hi * slope + a[c] * slope;
        const std::uint8_t b = bb[c] < 70 ? 70 : bb[c];
        // The second sample is raised to at least 70 before the margin is added: a sample of 50
        // gives 90 on the first two channels and 110 on the others.
        v->ucCurrentOffset[c] = std::uint8_t(b + (c < 2 ? 20 : 40));
        if (c == 0) {
            // Low readings are replaced by a fixed figure, as are those above three times the
            // maximum, where a result below zero also lands after wrapping. On this channel 3500
            // mA is stored as 2000.
            if (cur <= 4000 || cur > 3 * max_i) cur = 2000;
        } else if (c == 1) {
            if (cur <= 6000 || cur > 3 * max_i) cur = 3000;
        } else if (c == 2) {
            if (cur <= 8000)
                cur = 6000;
            else if (cur > 3 * max_i)
                cur = 4000;
            else if (!v->ucModelFlagB)
                cur = cur > 14500 ? cur * 100 / 95 : cur > 11500 ? cur * 100 / 89 : cur * 100 / 81;
        } else if (cur > 3 * max_i) {
            cur = 2000;
        }
        // The held-back pass keeps the previous current. If the next reading is still too high,
        // the latch is already set, so it is stored and flagged; from then on bSeverity lets high
        // readings through at once.
        if (v->ucOverloadLatch[c] == 0 && cur > max_i && cd.bSeverity == 0) {
            v->ucOverloadLatch[c] = 1;   // a first reading over the maximum is held back one pass
            cur = cd.ulMilliCurrent;
        } else {
            v->ucOverloadLatch[c] = 0;
            cd.ulMilliCurrent = cur;
        }
        // Millivolts times milliamps are microwatts, so dividing by 1000 gives milliwatts: 12000
        // mV at 5000 mA is 60000 mW. The 64-bit product is needed because large currents exceed 32
        // bits.
        const std::uint32_t power = std::uint32_t(std::uint64_t(cd.ulMilliVolts) * cur / 1000);
        cd.ulMilliMinCurrent = 0;
        cd.ulMilliPower = power;
        cd.ulMilliMaxCurrent = max_i;
        if (cur > max_i) {
            cd.bSeverity = 1;
            set_code(hd, index, DVN_STATUS_OVERLOAD);
        } else {
            cd.bSeverity = 0;
        }
        ps.PowerSupplyPower.ulMilliPower += power;
        DVN_OUT("Ch%d MilliAmps %d MilliWatts %d ", c + 1, cur, power);
    }
    DVN_OUT("\nTotal Power in MilliWatts %d\n", ps.PowerSupplyPower.ulMilliPower);
    return 0;
}

std::uint32_t DravinGetRuntimeDataTemperature(IIC_MASTER *, HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    DRAVINVIEW *v = DravinView(hd, index);
    const int nt = DravinCount(v->pDvnTemps);
    if (!v->pDvnTemps || nt == 0) return 0;
    std::uint8_t raw[4];
    DravinQuiet(hd);
    if (DravinRead(hd, index, DVN_REG_TEMPS, raw, std::uint32_t(nt))) return 0;
    POWERSUPPLYBLOCKS &ps = pub(hd, index);
    std::uint32_t t = 0;
    for (int s = 0; s < nt; ++s) {
        std::uint8_t *r = v->pDvnTemps + 1 + 5 * s;
        const std::uint16_t divisor = le16(r);
        // A missing offset is written back into the configuration image as 32, so later passes
        // find it there.
        if (r[4] == 0) r[4] = 32;
        const std::uint32_t a = shift_down(std::uint64_t(raw[s]) * r[2] * 100, r[3]);
        const std::uint32_t off = r[4] * 100u;
        const std::uint32_t dv = a > off ? a - off : off - a;
        if (divisor != 0) {
            // Scaled by ten for rounding. With multiplier 1, shift 0, offset 32 and divisor 1800,
            // a raw 180 gives 14800 * 100 / 1800 = 822, hence 82: Fahrenheit turned into Celsius.
            const std::uint32_t e = dv * 100 / divisor;
            t = e / 10 + (e % 10 > 4 ? 1 : 0);
        } else {
            t = dv;
        }
        if (t > 99) {
            if (ps.Temps[s].ucCelciusTemp != 0) continue;
            t = 0;
        }
        ps.Temps[s].ucCelciusTemp = std::uint8_t(t);
        ps.Temps[s].ucThresholdCelciusTemp = TEMP_THRESHOLD;
        DVN_OUT("Power Supply temperature value %d\n", t);
    }
    // ulBlowoutRequests counts votes for the whole machine. ucTempVote remembers this supply's own
    // vote, so it adds at most one and takes back only what it added.
    if (t >= TEMP_VOTE && v->ucTempVote == 0) {
        v->ucTempVote = 1;
        hd->ulBlowoutRequests++;
        DVN_OUT("Power Supply %d temperature is %d Celsius.\n", ps.PowerSupplyPower.Evt.bPsId, t);
        DravinRequest(hd, index, DEV_TEMP_PS, TEMP_ACTION | ACTION_BLOWOUT);
    } else if (t < TEMP_VOTE && v->ucTempVote == 1) {
        v->ucTempVote = 0;
        if (hd->ulBlowoutRequests) hd->ulBlowoutRequests--;
        DravinRequest(hd, index, DEV_TEMP_PS, TEMP_ACTION | ACTION_BLOWOUT | ACTION_REPAIR);
    }
    return 0;
}

// ---- the process pass -------------------------------------------------------------------------
std::uint32_t DravinProcessAllData(HEALTH_DATA *hd) {
    const int n = DravinSupplyCount(hd);
    for (int i = 0; i < n; ++i) {
        const std::uint8_t k = std::uint8_t(i);
        PSPRIVFIELDS *p = fields(hd, k);
        if (answering(hd, k)) {
            // A supply that begins to be polled starts with clean status bytes and may be acted on
            // again.
            if (p->ucDvnDataValid == 1 && p->ucDvnPolled == 0) {
                p->ucStatusActed = 0;
                p->ucDvnPolled = 1;
                clear_status(DravinView(hd, k));
            }
            DravinDetermineStatus(hd);
        } else if (p->ucDvnPolled == 1) {
            if (g_mod.ucFirstPass) DravinDetermineRedundantcy(hd);
            p->ucDvnPolled = 0;
        }
    }
    // The poll clears this flag for a supply that fell silent; it is set again only after the
    // status decoding above, whose alive count must still see it cleared.
    for (int i = 0; i < n; ++i) fields(hd, std::uint8_t(i))->ucDvnDataValid = 1;
    if (!g_mod.ucFirstPass)
        g_mod.ucFirstPass = 1;
    else
        DravinDetermineRedundantcy(hd);
    return 0;
}

std::uint32_t DravinDetermineStatus(HEALTH_DATA *hd) {
    const int n = DravinSupplyCount(hd);
    for (int i = 0; i < n; ++i) {
        const std::uint8_t k = std::uint8_t(i);
        if (!answering(hd, k)) continue;
        const std::uint8_t *s = DravinView(hd, k)->ucStatusBytes;
        const std::uint8_t *in = DravinView(hd, k)->ucIntStatus;
        // Starts from the stored code, so a condition stays in force when its bits disappear; the
        // first matching bit below replaces it.
        std::uint32_t c = code(hd, k);
        if (s[1] & 0x02) c = 5;
        else if (s[1] & 0x04) c = 6;
        else if (s[1] & 0x08) c = 7;
        else if (s[1] & 0x10) c = 8;
        else if (s[7] & 0x40) c = 7;
        else if (s[7] & 0x80) c = 5;
        else if (s[1] & 0x01) c = 1;
        else if ((s[1] & 0xC0) == 0xC0) c = 14;
        else if (in[0] & 0x01) c = 1;
        else if ((in[0] & 0x02) || (s[0] & 0x01)) c = 244;
        else if (in[1] & 0x02) c = 12;
        // These two weaker conditions count only when nothing else is pending. Codes from 241 up
        // are internal marks, which the action step replaces before it makes its request.
        if (c == 0) {
            if ((in[0] & 0x10) && !(s[0] & 0x04) && (s[2] & 0x0F)) c = 243;
            else if ((in[0] & 0x40) && (s[2] & 0xF0)) c = 241;
        }
        POWERSUPPLYPOWERDATA &d = pub(hd, k).PowerSupplyPower;
        if (s[3] & 0x01) d.ulBrownOutsThisBoot++;
        if (in[0] & 0x20) d.ulBadLineVoltageThisBoot++;
        if (in[1] & 0x01) d.ulLineHitsThisBoot++;
        // A line event only counts when no other condition exists. Together with one it takes over
        // the code, so the action step treats it as an AC line event: code 5 with a brownout
        // becomes 4.
        if (c != 0) {
            if (s[3] & 0x01) c = 4;
            else if (in[0] & 0x20) c = 245;
            else if (in[1] & 0x01) c = 3;
        }
        set_code(hd, k, c);
    }
    DravinDetermineStatusAction(hd);
    return 0;
}

// Turns codes into requests in three rounds of falling priority. Rounds A and B end the call once
// they have acted, so lower rounds wait for a later call; ucStatusActed keeps a supply from being
// reported twice.
std::uint32_t DravinDetermineStatusAction(HEALTH_DATA *hd) {
    const int n = DravinSupplyCount(hd);
    bool acted = false;
    for (int i = 0; i < n; ++i) {   // A: the AC line
        const std::uint8_t k = std::uint8_t(i);
        PSPRIVFIELDS *p = fields(hd, k);
        const std::uint32_t c = code(hd, k);
        if (p->ucStatusActed || (c != 3 && c != 4 && c != 245)) continue;
        // The mark is replaced before the request, so that the event is raised with code 2 instead
        // of 245.
        if (c == 245) set_code(hd, k, 2);
        p->ucStatusActed = 1;
        DravinRequest(hd, k, DEV_PS_AC, PS_ACTION_FAILURE);
        acted = true;
    }
    if (acted) return 0;
    for (int i = 0; i < n; ++i) {   // B: failures and overload
        const std::uint8_t k = std::uint8_t(i);
        PSPRIVFIELDS *p = fields(hd, k);
        const std::uint32_t c = code(hd, k);
        const bool listed = c == 1 || c == 5 || c == 6 || c == 7 || c == 8 || c == 9 || c == 12 || c == 13 ||
                            c == DVN_STATUS_OVERLOAD || c == 244;
        if (p->ucStatusActed || !listed) continue;
        if (c == 244) set_code(hd, k, 2);
        p->ucStatusActed = 1;
        POWERSUPPLYBLOCKS &ps = pub(hd, k);
        if (c == DVN_STATUS_OVERLOAD) {
            const int nc = channels(DravinView(hd, k));
            int ch = nc > 0 ? nc - 1 : 0;
            for (int j = 0; j < nc; ++j)
                if (ps.Channels[j].bSeverity) {
                    ch = j;
                    break;
                }
            // the overload entry's voltage byte is taken from the code
            set_code(hd, k, (ps.Channels[ch].ulMilliVolts + 250) / 1000);
            DravinRequest(hd, k, DEV_PS_OVERLOAD, PS_ACTION_FAILURE);
            set_code(hd, k, DVN_STATUS_OVERLOAD);
        } else {
            set_failed(hd, k, true);
            DravinRequest(hd, k, DEV_PS2, PS_ACTION_FAILURE);
        }
        // Must follow the setting of ucStatusActed, because a supply that was acted on no longer
        // counts as alive.
        DravinDetermineRedundantcy(hd);
        DravinDisableAllInterruptSources(DravinMaster(hd, k), hd, k);
        acted = true;
    }
    if (acted) return 0;
    for (int i = 0; i < n; ++i) {   // C: other failures
        const std::uint8_t k = std::uint8_t(i);
        PSPRIVFIELDS *p = fields(hd, k);
        const std::uint32_t c = code(hd, k);
        if (p->ucStatusActed || (c != 241 && c != 242 && c != 243)) continue;
        set_code(hd, k, 0);
        p->ucStatusActed = 1;
        set_failed(hd, k, true);
        DravinRequest(hd, k, DEV_PS2, PS_ACTION_FAILURE);
        DravinDetermineRedundantcy(hd);
        DravinDisableAllInterruptSources(DravinMaster(hd, k), hd, k);
    }
    return 0;
}

std::uint8_t DravinCurrentAlivePS(HEALTH_DATA *hd) {
    if (!hd) return 0;
    std::uint8_t alive = 0;
    for (int i = 0; i < DravinSupplyCount(hd); ++i) {
        const std::uint8_t k = std::uint8_t(i);
        PSPRIVFIELDS *p = fields(hd, k);
        // Alive means answering with valid data, a last severity below 9, a known capacity and no
        // failure acted on. The count is also published in the power header.
        if (p->ucDvnDataValid == 1 && answering(hd, k) && book(hd, k).Evt.ucLastSeverity < 9 &&
            pub(hd, k).PowerSupplyPower.ulMilliPowerCapacity != 0 && p->ucStatusActed == 0)
            ++alive;
    }
    hd->PowerHeader.ucTotalHealthyPresent = alive;
    return alive;
}

std::uint32_t DravinDetermineRedundantcy(HEALTH_DATA *hd) {
    if (!hd) return 0;
    // Redundancy needs two alive supplies at least, and enough capacity left for the load when any
    // answering one drops out, in total and on each channel.
    const std::uint8_t alive = DravinCurrentAlivePS(hd);
    const std::uint8_t last_alive = g_mod.ucLastAlive;
    g_mod.ucLastAlive = alive;
    const int n = DravinSupplyCount(hd);
    bool redundant = false;
    std::uint8_t was = 0;
    if (alive > 1) {
        was = hd->PowerHeader.ucPowerSubsystemRedundant;
        std::uint64_t load = 0, capacity = 0, ch_load[4] = {}, ch_cap[4] = {};
        for (int i = 0; i < n; ++i) {
            const std::uint8_t k = std::uint8_t(i);
            if (!answering(hd, k)) continue;
            const POWERSUPPLYBLOCKS &ps = pub(hd, k);
            load += ps.PowerSupplyPower.ulMilliPower;
            capacity += ps.PowerSupplyPower.ulMilliPowerCapacity;
            const int nc = channels(DravinView(hd, k));
            for (int c = 0; c < nc; ++c) {
                ch_load[c] += ps.Channels[c].ulMilliPower;
                ch_cap[c] += ps.Channels[c].ulMilliPowerCapacity;
            }
        }
        redundant = true;
        for (int i = 0; i < n; ++i) {
            const std::uint8_t k = std::uint8_t(i);
            if (!answering(hd, k)) continue;
            const POWERSUPPLYBLOCKS &ps = pub(hd, k);
            const std::uint64_t own = ps.PowerSupplyPower.ulMilliPowerCapacity;
            // Two supplies of 500 W with a load of 450 W stay redundant, since 450 + 500 is within
            // 1000; at 600 W the sum of 1100 exceeds it.
            if (load + own > capacity) {
                redundant = false;
                hd->ucLoadNotRedundant = 1;
            }
            const int nc = channels(DravinView(hd, k));
            for (int c = 0; c < nc; ++c) {
                // Compared with sums in milliwatts, so the maximum working current has to be in
                // amps here: 20 A at 12000 mV is 240000 mW.
                const std::uint64_t spare =
                    std::uint64_t(ps.Channels[c].ulMaximumWorkingCurrent) * ps.Channels[c].ulMilliVolts;
                if (ch_load[c] + spare > ch_cap[c]) {
                    redundant = false;
                    hd->ucLoadNotRedundant = 1;
                }
            }
        }
    } else {
        // With one supply or none, the old state matters only if more than one was alive last
        // time; a system that runs on one supply is not reported as having lost redundancy.
        was = last_alive > 1 ? hd->PowerHeader.ucPowerSubsystemRedundant : 0;
    }
    for (int i = 0; i < n; ++i) {
        POWERSUPPLYBLOCKS &ps = pub(hd, std::uint8_t(i));
        const SHAFTFEATUREENTRY &e = fields(hd, std::uint8_t(i))->Entry.Common;
        KindSetDeviceBit(&ps.CommonInfo, bit_GroupIsRedundant, redundant);
        // Every supply gets the reaction that fits the new state, including those that do not
        // answer.
        ps.CommonInfo.Reaction = redundant ? e.RedReaction : e.NonRedReaction;
    }
    hd->PowerHeader.ucPowerSubsystemRedundant = redundant ? 1 : 0;
    if (!redundant && was == 1 && !g_mod.ucRedLogged) {
        g_mod.ucRedLogged = 1;
        DravinRequest(hd, 0, DEV_PS2, PS_ACTION_REDUNDANCY);
    } else if (redundant && was == 0 && hd->ucLoadNotRedundant == 0 && g_mod.ucRedLogged == 1) {
        g_mod.ucRedLogged = 0;
        DravinRequest(hd, 0, DEV_PS2, PS_ACTION_REDUNDANCY | ACTION_REPAIR);
    }
    // Inverted sense: 0 means redundant.
    return redundant ? 0 : 1;
}
