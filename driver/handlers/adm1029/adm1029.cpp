// The ADM1029 fan controller kind. The chip is reached through the
// controller's MechReading slot (byte 2 the 8-bit device address, byte 3 the
// ASIC whose I2C master serves the bus).
#include "driver/handlers/adm1029/adm1029.h"

#include <cstring>

#include "driver/features/ftrhnd.h"
#include "driver/hw/iic.h"
#include "driver/os/osptrs.h"
#include "driver/handlers/adt74xx/adt74xx.h"
#include "driver/handlers/common/kind_common.h"

// Drives fan and temperature monitoring on a chip reached over I2C. Init matches configured fans
// and sensors to chip slots through link records in their mechanism bytes, and the other handlers
// then work slot by slot from that map. In a poll, ReadStatus caches registers in the controller's
// private data, Process turns the cached values into fan states, log events and reactions, and Set
// clears latches using the same cache. That order matters, because Process and Set do not read the
// chip themselves. Feature bits gate the life cycle: Init sets bit_Avail, which PostInit and
// Enable require.
#define ADM_OUT(...)                                              \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

// Both tag bytes must match before the bytes in a fan's or sensor's MechReading slot are taken as
// a link; other contents of that slot belong to a different kind of reading mechanism.
constexpr std::uint8_t LINK_KIND = 0x28, LINK_SUB = 1;
// packed fields: no references
#define SET_BIT(v, bit, on) ((v) = (on) ? ((v) | (bit)) : ((v) & ~(bit)))

// Guards the entry points that take an index from outside; the helpers below index FanCntlrStats
// unchecked and rely on it having been called.
bool valid_ctlr(HEALTH_DATA *hd, std::uint8_t c) { return hd && c < MGMT_MAX_FAN_CONTROLLERS; }
FANCTLRDATA &ctlr(HEALTH_DATA *hd, std::uint8_t c) { return hd->FanCntlrStats[c]; }
std::uint8_t *ctlr_mechs(HEALTH_DATA *hd, std::uint8_t c) { return ctlr(hd, c).Mechanisms; }
const std::uint8_t *chip_mech(HEALTH_DATA *hd, std::uint8_t c) {
    return ctlr_mechs(hd, c) + offsetof(SHAFTMECHBLOCK, MechReading);
}
FANBLOCKS &fan(HEALTH_DATA *hd, std::uint8_t f) { return hd->FansData[f]; }
// A fan or sensor of this kind carries an ADM1029LINK in the slot where the controller itself
// keeps its bus address. Check is_link before trusting the other fields.
ADM1029LINK *link_at(std::uint8_t *mechs) {
    return reinterpret_cast<ADM1029LINK *>(mechs + offsetof(SHAFTMECHBLOCK, MechReading));
}
bool is_link(const ADM1029LINK *l) { return l->ucKind == LINK_KIND && l->ucSubType == LINK_SUB; }
std::uint16_t fdesc(HEALTH_DATA *hd, std::uint8_t f) { return fan(hd, f).FanBasic.FanDescriptor; }
bool tach_for_fault(HEALTH_DATA *hd, std::uint8_t f) { return fdesc(hd, f) & FANDESCRIPTOR::bit_TachForFault; }
bool present(const COMMONFEATUREINFO &c) { return c.DeviceState & bit_PhysicallyPresent; }
bool failed(const COMMONFEATUREINFO &c) { return c.DeviceState & bit_PhysicallyFailed; }
// Clamps the reported count to the array size, so loops over FansData and FanStats stay in bounds
// even if the header claims more.
std::uint8_t fan_count(HEALTH_DATA *hd) {
    const std::uint8_t n = hd->FanHeader.ucNumSupportedByChassis;
    return n < MGMT_MAX_FANS ? n : MGMT_MAX_FANS;
}
std::uint8_t temp_count(HEALTH_DATA *hd) {
    const std::uint8_t n = hd->TempHeader.ucNumSupportedByChassis;
    return n < MGMT_MAX_THERMAL_SENSORS ? n : MGMT_MAX_THERMAL_SENSORS;
}

// Resolves the I2C master afresh for each register access from the controller's mechanism bytes. A
// null result makes the access report failure without touching the bus.
IIC_MASTER *master(HEALTH_DATA *hd, std::uint8_t c) {
    IIC_MASTER *m = nullptr;
    if (SetptrMasterIICPtrs(&m, hd, chip_mech(hd, c)) != 0) return nullptr;
    return m;
}

// One register access with the given last option flag; true when done.
bool chip_read(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t reg, std::uint8_t *value, std::uint8_t opt) {
    // On failure the caller's value must not be relied on, so callers test the result before
    // caching what was read.
    IIC_MASTER *m = master(hd, c);
    if (!m) return false;
    // The address goes through a local copy because the bus routine takes a pointer; the stored
    // mechanism byte cannot be altered by the call.
    std::uint8_t addr = chip_mech(hd, c)[2];
    if (IICGenericRead(hd, &m->EnginePtrs, &addr, reg, value, 0, 1, opt, m->ucEngineNumber) == 0) return true;
    ADM_OUT("ADM1029 read of register 0x%02X failed\n", reg);
    return false;
}
bool chip_write(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t reg, std::uint8_t value) {
    IIC_MASTER *m = master(hd, c);
    if (!m) return false;
    std::uint8_t addr = chip_mech(hd, c)[2];
    if (IICGenericWrite(hd, &m->EnginePtrs, &addr, reg, value, 0, 1, 0, m->ucEngineNumber) == 0) return true;
    ADM_OUT("ADM1029 write of register 0x%02X failed\n", reg);
    return false;
}

// One pass whose only operation is Setup over the controller's mechanisms.
void setup_pass(HEALTH_DATA *hd, std::uint8_t c) {
    KindSetupPass(hd, c, ctlr_mechs(hd, c));
}

// A fan can belong to a basic group, a shared group, both or neither, and a null pointer means no
// membership. Both groups are refreshed, unlike reevaluate, which picks one.
void update_groups(HEALTH_DATA *hd, std::uint8_t f) {
    FANPRIVFIELDS *p = FanFields(hd, f);
    if (p->pRedGroup) OsGrpUpdateGroupStatus(hd, p->pRedGroup, f);
    if (p->pSharedRedGroup) OsGrpUpdateGroupStatus(hd, p->pSharedRedGroup, f);
}

// The shared group takes precedence: a fan in both groups is handled only as a shared fan, and one
// in neither is left alone.
void reevaluate(HEALTH_DATA *hd, std::uint8_t f, std::uint8_t log) {
    FANPRIVFIELDS *p = FanFields(hd, f);
    if (p->pSharedRedGroup)
        DealWithRedundantSharedFans(hd, f, log);
    else if (p->pRedGroup)
        DealWithRedundantBasicFans(hd, f, log);
}

void log_fan(HEALTH_DATA *hd, std::uint8_t f, std::uint32_t action) {
    OSACTION_INFO r;
    std::memset(&r, 0, sizeof r);
    r.Action.usDeviceType = DEV_FAN2;
    r.Action.ulAction = action;
    OsimlLogEvent(hd, &r, f, 0);
}
// Sets the failed bit before logging. The redundancy bit is read before run_machine updates the
// groups, so the choice between a warning and a plain failure reflects the group as it stood
// before this fan failed.
void log_failed(HEALTH_DATA *hd, std::uint8_t f) {
    FANBLOCKS &fb = fan(hd, f);
    fb.CommonInfo.DeviceState |= bit_PhysicallyFailed;
    if (fb.CommonInfo.DeviceState & bit_GroupIsRedundant)
        log_fan(hd, f, FAN_ACTION_I2C_REDUNDANT | ACTION_WARNING);
    else
        log_fan(hd, f, FAN_ACTION_FAILED);
}

// When present is false, working is ignored and the absent column of the table is used.
struct FanInputs {
    bool present, working;
};

// One row of a state machine: the next state and its entries for each input.
enum Entry : std::uint8_t { NONE = 0, INSERTED = 1, REMOVED = 2, FAILED = 4, REPAIRED = 8 };
// entries is a mask of Entry values, so one move can log several events; INSERTED | REPAIRED logs
// the insertion first and then the repair.
struct Move {
    std::uint8_t next;
    std::uint8_t entries;
};
// A state with no row in a table cannot be left through run_machine, which is how a fan is parked
// in ADM_FAN_OUT.
struct Row {
    std::uint8_t state;
    Move absent, working, not_working;
};

// UpdateHotPlugFanState's table.
constexpr Row HOT_PLUG[] = {
    {ADM_FAN_RUNNING, {ADM_FAN_REMOVED, REMOVED}, {ADM_FAN_RUNNING, NONE}, {ADM_FAN_FAILED, FAILED}},
    {ADM_FAN_REMOVED, {ADM_FAN_REMOVED, NONE}, {ADM_FAN_RUNNING, INSERTED}, {ADM_FAN_FAILED, INSERTED | FAILED}},
    {ADM_FAN_FAILED, {ADM_FAN_REMOVED_FAILED, REMOVED}, {ADM_FAN_FAILED, NONE}, {ADM_FAN_FAILED, NONE}},
    {ADM_FAN_REMOVED_FAILED, {ADM_FAN_REMOVED_FAILED, NONE}, {ADM_FAN_RUNNING, INSERTED | REPAIRED},
     {ADM_FAN_FAILED, INSERTED}},
};
// UpdateNonHotPlugFanState's table.
constexpr Row FIXED[] = {
    {ADM_FAN_RUNNING, {ADM_FAN_REMOVED, FAILED}, {ADM_FAN_RUNNING, NONE}, {ADM_FAN_FAILED, FAILED}},
    {ADM_FAN_REMOVED, {ADM_FAN_OUT, NONE}, {ADM_FAN_OUT, NONE}, {ADM_FAN_OUT, NONE}},
    {ADM_FAN_FAILED, {ADM_FAN_OUT, NONE}, {ADM_FAN_RUNNING, REPAIRED}, {ADM_FAN_FAILED, NONE}},
};

// Advances one slot's fan by one table step, returning true only if the state changed. For
// example, a hot-plug fan in ADM_FAN_FAILED that is pulled goes to ADM_FAN_REMOVED_FAILED and logs
// a removal; a working replacement then takes it to ADM_FAN_RUNNING and logs an insertion and a
// repair. Without the pull it stays failed even if its status recovers, whereas the table for
// fixed fans lets it recover in place.
template <std::size_t N>
bool run_machine(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t slot, const Row (&table)[N], FanInputs in) {
    ADM1029CTLRDATA *d = ADM1029Data(hd, c);
    const std::uint8_t f = d->ucFanIndex[slot];
    FANPRIVFIELDS *p = FanFields(hd, f);
    FANBLOCKS &fb = fan(hd, f);
    const std::uint8_t was = p->ucFanState;
    if (was == ADM_FAN_OUT) ADM_OUT("Fan %d is out of service\n", f);
    const Row *row = nullptr;
    for (const Row &r : table)
        if (r.state == was) row = &r;
    if (!row) return false;   // 0 and 9 are left only through a new Init
    // The presence bit follows the input even when the state stays the same, but a fan whose state
    // has no row has already returned and keeps its old bit.
    SET_BIT(fb.CommonInfo.DeviceState, bit_PhysicallyPresent, in.present);
    const Move m = !in.present ? row->absent : in.working ? row->working : row->not_working;
    if (m.entries & INSERTED) log_fan(hd, f, FAN_ACTION_INSERTED);
    if (m.entries & REMOVED) log_fan(hd, f, FAN_ACTION_REMOVED);
    // Must run before the group update below, since it sets the failed bit and reads the
    // redundancy bit as it was.
    if (m.entries & FAILED) log_failed(hd, f);
    if (m.entries & REPAIRED) log_fan(hd, f, FAN_ACTION_FAILED | ACTION_REPAIR);
    // False tells Process to skip both the reaction and the redundancy check, so a steady
    // condition is reported once and not on each poll.
    if (m.next == was) return false;
    // Only entering ADM_FAN_RUNNING clears the failed bit; a failed fan that is pulled out keeps
    // it until a working one is seen.
    if (m.next == ADM_FAN_RUNNING) fb.CommonInfo.DeviceState &= ~bit_PhysicallyFailed;
    p->ucFanState = m.next;
    ADM_OUT("Fan %d state was %d now %d\n", f, was, m.next);
    // Comes after the device bits and the state are written, so the groups are updated from the
    // new values and working_count then sees the result.
    update_groups(hd, f);
    return true;
}

// For a fan in a basic group this is the group's count of working fans; otherwise it is 1 or 0 for
// the fan alone. Process compares the value before and after a state change to tell a loss from a
// recovery.
std::uint16_t working_count(HEALTH_DATA *hd, std::uint8_t f) {
    FANPRIVFIELDS *p = FanFields(hd, f);
    if (p->pRedGroup) return p->pRedGroup->usWorkingPresent;
    const FANBLOCKS &fb = fan(hd, f);
    return (fb.FanBasic.ucDataAvailable && present(fb.CommonInfo) && !failed(fb.CommonInfo)) ? 1 : 0;
}

}  // namespace

// The private data is an overlay on the ucKind bytes of the controller's own record, so nothing is
// allocated or freed, and ADM1029CTLRDATA must fit in that area.
ADM1029CTLRDATA *ADM1029Data(HEALTH_DATA *hd, std::uint8_t c) {
    return reinterpret_cast<ADM1029CTLRDATA *>(hd->FanCntlrStats[c].ucKind);
}

// ---- table fillers -------------------------------------------------------------------------------

void InsrtADM1029ControllerFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitADM1029Controller;
    b->pPostInit = HandlerPostInitADM1029Controller;
    b->pEnable = HandlerEnableADM1029Controller;
    b->pDisable = HandlerDisableADM1029Controller;
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusADM1029Controller;
    b->pProcess = HandlerProcessADM1029Controller;
    b->pSet = HandlerSetADM1029Controller;
}

// Leaves out the init, enable and disable slots, so a block filled this way can poll and clear
// latches but does not run the life cycle.
void InsrtADM1029CntrlPollWithIntFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusADM1029Controller;
    b->pProcess = HandlerProcessADM1029Controller;
    b->pSet = HandlerSetADM1029Controller;
}

void InsrtADM1029CntrlPollOnlyFuncs(OSFEATUREHNDLERS *b) { InsrtADM1029ControllerFuncs(b); }

// Blowout has its own set with just setup and the blowout step, so such a pass neither reads
// status nor changes fan states.
void InsrtADM1029ControllerBlowoutFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pSetup = OsHndHandlerSetup;
    b->pBlowout = HandlerBlowoutADM1029Controller;
}

// Returns 0 for success and 1 for a bad index, a null block or a failed insertion. The four
// fillers are handed over together and the insertion code chooses among them.
int HandlerInsrtADM1029Controller(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (!valid_ctlr(hd, index) || !block) return 1;
    static const INSRTFUNCBLOCK fillers = {InsrtADM1029ControllerFuncs, InsrtADM1029CntrlPollWithIntFuncs,
                                           InsrtADM1029CntrlPollOnlyFuncs, InsrtADM1029ControllerBlowoutFuncs};
    block->pFtrMechs = ctlr_mechs(hd, index);
    return OsHndHandlerInsrt(hd, ctlr_mechs(hd, index), index, block, &fillers) ? 1 : 0;
}

// ---- discovery -----------------------------------------------------------------------------------

void FindADM1029Fans(HEALTH_DATA *hd, std::uint8_t c) {
    ADM1029CTLRDATA *d = ADM1029Data(hd, c);
    const std::uint8_t id = ctlr(hd, c).CommonInfo.ucId;
    for (std::uint8_t f = 0; f < fan_count(hd); ++f) {
        const ADM1029LINK *l = link_at(hd->FanStats[f].Mechanisms);
        if (!is_link(l) || l->ucCtlrId != id || !(l->ucFlags & ADM_LINK_FAN)) continue;
        // The slot number comes from configuration and indexes the per-slot arrays, so a value out
        // of range must be dropped before the writes below.
        if (l->ucSlot >= ADM1029_SLOTS) {
            ADM_OUT("ADM1029: fan %d names slot %d, none such\n", f, l->ucSlot);
            continue;
        }
        d->ucFanSlotUsed[l->ucSlot] = 1;
        d->ucFanIndex[l->ucSlot] = f;
        FANBLOCKS &fb = fan(hd, f);
        FANPRIVFIELDS *p = FanFields(hd, f);
        // Stores null when no group is configured; the group helpers and PostInit rely on that to
        // skip the fan.
        p->pRedGroup = RedGroupId(fb.CommonInfo.RedGroup)
                           ? OsGrpAddFeature(hd, &hd->FanGroups, f, fb.CommonInfo.RedGroup, &fb.CommonInfo, 0)
                           : nullptr;
        p->pSharedRedGroup = (fdesc(hd, f) & FANDESCRIPTOR::bit_SharedFan)
                                 ? OsGrpAddFeature(hd, &hd->FanGroups, f, fb.FanBasic.SharedRedGroup, &fb.CommonInfo, 1)
                                 : nullptr;
    }
}

// Works as FindADM1029Fans does, with the sensor flag in the link, but sensors join no redundancy
// group.
void FindADM1029ThermalSensors(HEALTH_DATA *hd, std::uint8_t c) {
    ADM1029CTLRDATA *d = ADM1029Data(hd, c);
    const std::uint8_t id = ctlr(hd, c).CommonInfo.ucId;
    for (std::uint8_t t = 0; t < temp_count(hd); ++t) {
        const ADM1029LINK *l = link_at(hd->TempStats[t].Mechanisms);
        if (!is_link(l) || l->ucCtlrId != id || !(l->ucFlags & ADM_LINK_TEMP)) continue;
        if (l->ucSlot >= ADM1029_SLOTS) {
            ADM_OUT("ADM1029: sensor %d names slot %d, none such\n", t, l->ucSlot);
            continue;
        }
        d->ucSensorSlotUsed[l->ucSlot] = 1;
        d->ucSensorIndex[l->ucSlot] = t;
    }
}

// ---- operations ------------------------------------------------------------------------------------

namespace {
void read_temp(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t slot) {
    ADM1029CTLRDATA *d = ADM1029Data(hd, c);
    const std::uint8_t t = d->ucSensorIndex[slot];
    std::uint8_t v = 0;
    // A failed read returns early, leaving the previous temperature and its valid flag in place.
    if (!chip_read(hd, c, std::uint8_t(ADM1029_TEMP + slot), &v, 1)) return;
    TempFields(hd, t)->Entry.ucCelciusTemperature = v;
    hd->TempData[t].TempNumbers.ucTemperatureIsValid = 1;
    hd->TempData[t].TempNumbers.ucCelciusTemperature = v;
}
}  // namespace

// Every path returns 0, so the result does not tell success from failure; bit_Avail on the
// controller does. A failure after that bit is set, such as an unreadable sensor register, still
// leaves the controller available.
std::uint32_t HandlerInitADM1029Controller(HEALTH_DATA *hd, std::uint8_t c) {
    if (!valid_ctlr(hd, c)) return 0;
    FANCTLRDATA &k = ctlr(hd, c);
    ADM1029CTLRDATA *d = ADM1029Data(hd, c);
    if (!(k.CommonInfo.FeatureState & bit_Detected)) return 0;
    setup_pass(hd, c);
    if (!OsHndHandlerInitialize(hd, k.Mechanisms, c)) return 0;
    k.CommonInfo.FeatureState |= bit_Avail;
    k.CommonInfo.DeviceState |= bit_PhysicallyPresent;
    // The slot map must exist before the loops below, which visit only slots marked as used.
    FindADM1029Fans(hd, c);
    FindADM1029ThermalSensors(hd, c);

    const std::uint16_t length = d->Entry.usAdmInitDataLength;
    if (d->Entry.ucAdmCntlrParam == 1 && length) {
        // The table holds register and value pairs and its length is in bytes. With a length of 5,
        // the pairs at 0 and 2 are written and the odd last byte is ignored. The second bound
        // stops a length larger than the table from running past its end.
        for (std::uint32_t i = 0; i + 1 < length && i + 1 < sizeof d->Entry.ucAdmInitTable; i += 2) {
            const std::uint8_t reg = d->Entry.ucAdmInitTable[i];
            d->ucInitReadBack[i] = reg;
            // Read before the write, so the read-back table keeps what the register held before it
            // was configured.
            chip_read(hd, c, reg, &d->ucInitReadBack[i + 1], 0);
            chip_write(hd, c, reg, d->Entry.ucAdmInitTable[i + 1]);
        }
    }
    std::uint8_t v = 0;
    // The write depends on the read succeeding; otherwise v would still be 0 and the write would
    // wipe the register's other bits.
    if (chip_read(hd, c, ADM1029_CONTROL, &v, 0)) chip_write(hd, c, ADM1029_CONTROL, std::uint8_t(v | 0x14));
    if (chip_read(hd, c, ADM1029_REVISION, &v, 0)) d->ucRevision = v;

    for (std::uint8_t s = 0; s < ADM1029_SLOTS; ++s) {
        if (!d->ucFanSlotUsed[s]) continue;
        const std::uint8_t f = d->ucFanIndex[s];
        FANBLOCKS &fb = fan(hd, f);
        FANPRIVFIELDS *p = FanFields(hd, f);
        const bool hot = fdesc(hd, f) & FANDESCRIPTOR::bit_HotPlug;
        std::uint8_t st = 0;
        if (!chip_read(hd, c, std::uint8_t(ADM1029_FAN_STATUS + s), &st, 0)) {
            // Neither state table has a row for this state, so a fan whose status could not be
            // read here is ignored by Process until Init runs again.
            p->ucFanState = ADM_FAN_START;
        } else if (st & ADM_FAN_ABSENT) {
            fb.CommonInfo.DeviceState &= ~bit_PhysicallyPresent;
            // An absent hot-plug fan waits in a state that can see an insertion. An absent fixed
            // fan goes out of service as failed, and polling cannot bring it back.
            if (hot) {
                p->ucFanState = ADM_FAN_REMOVED;
            } else {
                p->ucFanState = ADM_FAN_OUT;
                fb.CommonInfo.DeviceState |= bit_PhysicallyFailed;
            }
        } else {
            d->ucFanStatus[s] = st;
            fb.CommonInfo.DeviceState |= bit_PhysicallyPresent;
            // Running is set even if the status shows a fault; the first Process then sees the
            // move from running to failed and logs it.
            p->ucFanState = ADM_FAN_RUNNING;
        }
        FanReevaluate(hd, f, 0);
        // An empty hot-plug position still counts as available, so Enable covers it and a fan can
        // be inserted later.
        if (hot || present(fb.CommonInfo)) fb.CommonInfo.FeatureState |= bit_Avail;
        // The limit is read only here. The fixed-fan check and Set compare later tach counts with
        // this cached value.
        if (tach_for_fault(hd, f) && chip_read(hd, c, std::uint8_t(ADM1029_TACH_LIMIT + s), &v, 0))
            d->ucTachLimit[s] = v;
    }

    std::uint8_t installed = 0;
    if (!chip_read(hd, c, ADM1029_SENSORS, &installed, 0)) return 0;
    for (std::uint8_t s = 0; s < ADM1029_SLOTS; ++s) {
        // Bit s of the register stands for slot s: a value of 0x01 admits slot 0 alone. A
        // configured sensor that the chip does not report stays unavailable, and Enable skips it.
        if (!d->ucSensorSlotUsed[s] || !(installed & (1u << s))) continue;
        COMMONFEATUREINFO &ci = hd->TempData[d->ucSensorIndex[s]].CommonInfo;
        ci.DeviceState |= bit_PhysicallyPresent;
        ci.FeatureState |= bit_Avail;
        read_temp(hd, c, s);
    }
    return 0;
}

// Needs the groups that Init builds. Groups hang off HEALTH_DATA, not off one controller, so
// partners are found only among fans whose Init has already added them.
std::uint32_t HandlerPostInitADM1029Controller(HEALTH_DATA *hd, std::uint8_t c) {
    if (!valid_ctlr(hd, c) || !(ctlr(hd, c).CommonInfo.FeatureState & bit_Avail)) return 0;
    ADM1029CTLRDATA *d = ADM1029Data(hd, c);
    setup_pass(hd, c);
    for (std::uint8_t s = 0; s < ADM1029_SLOTS; ++s) {
        if (!d->ucFanSlotUsed[s]) continue;
        const std::uint8_t f = d->ucFanIndex[s];
        FANPRIVFIELDS *p = FanFields(hd, f);
        FANBLOCKS &fb = fan(hd, f);
        REDGROUP *g = p->pRedGroup;
        if (!g) continue;
        // A group below its minimum has this fan forced to running. If the fan is really missing,
        // the next poll sees it go from running to absent and reports that as an event, instead of
        // quietly accepting it as removed since start.
        if (g->usPresent < g->usMinToRunEff) {
            ADM_OUT("Marking missing fan %d as present for mincount\n", f);
            p->ucFanState = ADM_FAN_RUNNING;
            fb.CommonInfo.DeviceState |= bit_PhysicallyPresent;
            update_groups(hd, f);
        }
        if (!(fb.CommonInfo.RedGroup & bit_RedundantCapable)) continue;
        // Records only the first group member with another id. In a group listing ids 1, 2 and 3,
        // fan 1 gets partner 2, while fans 2 and 3 both get partner 1.
        for (REDMEMBER *m = g->pFirst; m; m = m->pNext)
            if (m->pInfo && m->pInfo->ucId != fb.CommonInfo.ucId) {
                fb.ucPartnerValid = 1;
                fb.ucRedundantPartner = m->pInfo->ucId;
                break;
            }
    }
    return 0;
}

namespace {
// Enabling skips members without bit_Avail, but disabling clears the bit on all used slots, so
// none stays enabled under a disabled controller.
void members_enabled(HEALTH_DATA *hd, std::uint8_t c, bool on) {
    ADM1029CTLRDATA *d = ADM1029Data(hd, c);
    for (std::uint8_t s = 0; s < ADM1029_SLOTS; ++s) {
        COMMONFEATUREINFO *all[2] = {d->ucFanSlotUsed[s] ? &fan(hd, d->ucFanIndex[s]).CommonInfo : nullptr,
                                     d->ucSensorSlotUsed[s] ? &hd->TempData[d->ucSensorIndex[s]].CommonInfo : nullptr};
        for (COMMONFEATUREINFO *ci : all) {
            if (!ci || (on && !(ci->FeatureState & bit_Avail))) continue;
            SET_BIT(ci->FeatureState, bit_Enabled, on);
        }
    }
}
}  // namespace

std::uint32_t HandlerEnableADM1029Controller(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t presence,
                                             std::uint8_t status, std::uint8_t act) {
    if (!valid_ctlr(hd, c)) return 1;
    COMMONFEATUREINFO &ci = ctlr(hd, c).CommonInfo;
    if ((ci.FeatureState & (bit_Detected | bit_Avail)) != (bit_Detected | bit_Avail)) return 1;
    if (!(ci.FeatureState & bit_Enabled)) {
        // OsHndHandlerEnable answers 1 for done
        if (!OsHndHandlerEnable(hd, ctlr_mechs(hd, c), presence, status, 1, 1)) {
            // The controller's enabled bit is still clear at this point, so Disable skips its
            // mechanism call and just clears the members' bits.
            HandlerDisableADM1029Controller(hd, c, presence, status, act);
            ci.FeatureState &= ~bit_Enabled;
            return 1;
        }
        ci.FeatureState |= bit_Enabled;
    }
    // Runs even if the controller was already enabled, so a repeated call picks up members that
    // have become available since.
    members_enabled(hd, c, true);
    return 0;
}

std::uint32_t HandlerDisableADM1029Controller(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t presence,
                                              std::uint8_t status, std::uint8_t) {
    if (!valid_ctlr(hd, c)) return 1;
    COMMONFEATUREINFO &ci = ctlr(hd, c).CommonInfo;
    // A controller that is not enabled skips the mechanism call and succeeds. If the call fails,
    // the enabled bits of controller and members are left as they were.
    if ((ci.FeatureState & bit_Enabled) && !OsHndHandlerEnable(hd, ctlr_mechs(hd, c), presence, status, 1, 0))
        return 1;
    ci.FeatureState &= ~bit_Enabled;
    members_enabled(hd, c, false);
    return 0;
}

// Only gathers values; decisions are left to Process. A register that cannot be read keeps its
// cached value from the last good read.
void HandlerReadStatusADM1029Controller(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    HEALTH_DATA *hd = b->pHealthData;
    const std::uint8_t c = b->pCurrFtr->ucFtrIndex;
    if (!valid_ctlr(hd, c)) return;
    ADM1029CTLRDATA *d = ADM1029Data(hd, c);
    std::uint8_t main = 0;
    if (chip_read(hd, c, ADM1029_MAIN_STATUS, &main, 1)) ADM_OUT("ADM1029 main status 0x%02X\n", main);
    for (std::uint8_t s = 0; s < ADM1029_SLOTS; ++s) {
        if (!d->ucFanSlotUsed[s]) continue;
        const std::uint8_t f = d->ucFanIndex[s];
        std::uint8_t v = 0;
        if (chip_read(hd, c, std::uint8_t(ADM1029_FAN_STATUS + s), &v, 1)) d->ucFanStatus[s] = v;
        fan(hd, f).FanBasic.ucSpeedState = (main & 0x08) ? 2 : 1;
        if (tach_for_fault(hd, f) && chip_read(hd, c, std::uint8_t(ADM1029_TACH + s), &v, 1)) d->ucTachCount[s] = v;
    }
    for (std::uint8_t s = 0; s < ADM1029_SLOTS; ++s) {
        // Sensors that Init did not find present are not polled.
        if (!d->ucSensorSlotUsed[s] || !present(hd->TempData[d->ucSensorIndex[s]].CommonInfo)) continue;
        std::uint8_t v = 0;
        if (chip_read(hd, c, std::uint8_t(ADM1029_TEMP_CONTROL + s), &v, 1)) d->ucSensorControl[s] = v;
        read_temp(hd, c, s);
    }
}

// The tach bit counts as a fault only if the fan's descriptor asks for it; the fault bit always
// counts.
bool UpdateHotPlugFanState(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t s) {
    ADM1029CTLRDATA *d = ADM1029Data(hd, c);
    const std::uint8_t st = d->ucFanStatus[s];
    const bool tach = tach_for_fault(hd, d->ucFanIndex[s]);
    const bool working = !(st & ADM_FAN_FAULT) && !(tach && (st & ADM_FAN_TACH_OVER));
    return run_machine(hd, c, s, HOT_PLUG, {!(st & ADM_FAN_ABSENT), working});
}

// With tach checking on, the cached count alone decides and the fault bit is ignored. A count
// equal to the limit still passes: with a limit of 200, 200 is working and 201 is not.
bool UpdateNonHotPlugFanState(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t s) {
    ADM1029CTLRDATA *d = ADM1029Data(hd, c);
    const std::uint8_t st = d->ucFanStatus[s];
    const bool working =
        tach_for_fault(hd, d->ucFanIndex[s]) ? d->ucTachCount[s] <= d->ucTachLimit[s] : !(st & ADM_FAN_FAULT);
    return run_machine(hd, c, s, FIXED, {!(st & ADM_FAN_ABSENT), working});
}

// Adds the fan's configured reactions to the action the caller prepared, then files or cancels a
// shutdown request. The caller's ACTION_REPAIR bit chooses between the two, so it must be set
// before the call.
void FanReaction(HEALTH_DATA *hd, std::uint8_t f, OSACTION_INFO *r) {
    const std::uint16_t reaction = fan(hd, f).CommonInfo.Reaction;
    std::uint32_t &a = r->Action.ulAction;
    if (reaction & bit_ShutdownReq) a |= ACTION_SHUTDOWN;
    // This reaction becomes a shutdown only if the GetEAAS hook exists and answers 1; otherwise it
    // is reduced to a warning.
    if (reaction & bit_Shutdown) a |= (OSPtrs.GetEAAS && OSPtrs.GetEAAS() == 1) ? ACTION_SHUTDOWN : ACTION_WARNING;
    if (reaction & bit_Blowout) a |= ACTION_BLOWOUT;
    if (reaction & bit_DisplayWarning) a |= ACTION_WARNING;
    if (!(a & ACTION_SHUTDOWN)) return;
    // One request record in HEALTH_DATA serves all fans, so a later fan's request overwrites the
    // feature id of an earlier one.
    SHUTDOWNREQUEST &q = hd->FanShutdownRequest;
    q.ulReasonType = SHTDWN_REASON_FAN;
    if (a & ACTION_REPAIR) {
        OsShtDwnCancelShutdownRequest(hd, &hd->ShutdownList, &q, 1);
        return;
    }
    q.ulAbortReasonType = SHTDWN_ABORT_FAN;
    q.bAllowAbort = 1;
    q.ulPriority = 1;
    q.ulFeatureId = fan(hd, f).CommonInfo.ucId;
    q.usCountdownLength = 60;
    q.ucOption = 1;
    OsShtDwnAddShutdownRequest(hd, &hd->ShutdownList, &q, 0);
}

// Acts on what ReadStatus cached: fans first, through the state machines, then sensors, through a
// latch that reports crossings of the threshold.
void HandlerProcessADM1029Controller(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    HEALTH_DATA *hd = b->pHealthData;
    const std::uint8_t c = b->pCurrFtr->ucFtrIndex;
    if (!valid_ctlr(hd, c)) return;
    ADM1029CTLRDATA *d = ADM1029Data(hd, c);
    for (std::uint8_t s = 0; s < ADM1029_SLOTS; ++s) {
        if (!d->ucFanSlotUsed[s]) continue;
        const std::uint8_t f = d->ucFanIndex[s];
        // Must be taken before the state update, which changes the group's working count.
        const std::uint16_t before = working_count(hd, f);
        const bool changed = (fdesc(hd, f) & FANDESCRIPTOR::bit_HotPlug) ? UpdateHotPlugFanState(hd, c, s)
                                                                          : UpdateNonHotPlugFanState(hd, c, s);
        if (!changed) continue;
        const std::uint16_t after = working_count(hd, f);
        // Pulling a fan that had already failed changes its state but not the working count, so no
        // reaction follows, though redundancy is still re-evaluated. A count going from 2 to 1 is
        // a failure, and from 1 to 2 a repair.
        if (after != before) {
            OSACTION_INFO r;
            std::memset(&r, 0, sizeof r);
            r.Action.usDeviceType = DEV_FAN2;
            r.Action.ulAction = FAN_ACTION_FAILED | (after > before ? ACTION_REPAIR : 0);
            FanReaction(hd, f, &r);
        }
        reevaluate(hd, f, 1);
    }
    for (std::uint8_t s = 0; s < ADM1029_SLOTS; ++s) {
        if (!d->ucSensorSlotUsed[s]) continue;
        const std::uint8_t i = d->ucSensorIndex[s];
        TEMPERATUREBLOCKS &t = hd->TempData[i];
        TEMPPRIVFIELDS *p = TempFields(hd, i);
        OSACTION_INFO req;
        std::memset(&req, 0, sizeof req);
        req.Action.usDeviceType = DEV_TEMP2;
        req.Action.ulAction = TEMP_ACTION;
        // Both bytes are compared as signed. A reading of 0xF6 is -10 and stays below a threshold
        // of 70; unsigned it would be 246 and raise an alarm.
        if (std::int8_t(t.TempNumbers.ucCelciusTemperature) > std::int8_t(t.TempNumbers.ucCelciusThreshold)) {
            t.TempBasic.bOverThreshold = 1;
            // The latch gives one reaction per crossing. With a threshold of 70, readings of 71,
            // 72 and 70 give an alarm, nothing, then a repair, since equal counts as not over.
            if (p->ucAlarmLatched == 0) {
                p->ucAlarmLatched = 1;
                ADM_OUT("Thermal sensor %d has exceeded its threshold\n", i);
                ThermalReaction(hd, &req, i);
            }
        } else {
            t.TempBasic.bOverThreshold = 0;
            if (p->ucAlarmLatched == 1) {
                p->ucAlarmLatched = 0;
                ADM_OUT("Thermal sensor %d has dropped below its threshold\n", i);
                req.Action.ulAction |= ACTION_REPAIR;
                ThermalReaction(hd, &req, i);
            }
        }
    }
    b->ucFtrOk = 1;
}

// Works from the status that ReadStatus cached, so it must follow it in the same poll. Slots with
// no latched bit are skipped, which saves a bus write.
void HandlerSetADM1029Controller(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    HEALTH_DATA *hd = b->pHealthData;
    const std::uint8_t c = b->pCurrFtr->ucFtrIndex;
    if (!valid_ctlr(hd, c)) return;
    ADM1029CTLRDATA *d = ADM1029Data(hd, c);
    for (std::uint8_t s = 0; s < ADM1029_SLOTS; ++s) {
        if (!d->ucFanSlotUsed[s]) continue;
        std::uint8_t v = d->ucFanStatus[s];
        if (!(v & ADM_FAN_LATCHES)) {
            ADM_OUT("ADM1029 fan slot %d: no latch to clear\n", s);
            continue;
        }
        // The tach bit is rebuilt from the cached count, so it stays set while the fan is still
        // over its limit and is cleared once it is not.
        const bool over = tach_for_fault(hd, d->ucFanIndex[s]) && d->ucTachCount[s] > d->ucTachLimit[s];
        v = std::uint8_t(v & ~0x8A);
        v = over ? std::uint8_t(v | ADM_FAN_TACH_OVER) : std::uint8_t(v & ~ADM_FAN_TACH_OVER);
        chip_write(hd, c, std::uint8_t(ADM1029_FAN_STATUS + s), v);
    }
    for (std::uint8_t s = 0; s < ADM1029_SLOTS; ++s) {
        if (!d->ucSensorSlotUsed[s]) continue;
        if (!(d->ucSensorControl[s] & 0x80)) {
            ADM_OUT("ADM1029 sensor slot %d: no latch to clear\n", s);
            continue;
        }
        // Clears only the top bit and writes the rest back unchanged: a cached 0xC1 becomes 0x41.
        chip_write(hd, c, std::uint8_t(ADM1029_TEMP_CONTROL + s), std::uint8_t(d->ucSensorControl[s] & 0x7F));
    }
}

// Handles both the start and the end of a blowout, depending on ucBlowoutActive.
void HandlerBlowoutADM1029Controller(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    HEALTH_DATA *hd = b->pHealthData;
    const std::uint8_t c = b->pCurrFtr->ucFtrIndex;
    if (!valid_ctlr(hd, c)) return;
    const bool on = hd->ucBlowoutActive != 0;
    // The chip is written first; if that fails, the fans keep their reported speed state, so it
    // does not claim a change that never reached the chip.
    if (!chip_write(hd, c, ADM1029_ALARM_SPEED, on ? 0xFF : 0x00)) return;
    ADM1029CTLRDATA *d = ADM1029Data(hd, c);
    for (std::uint8_t s = 0; s < ADM1029_SLOTS; ++s)
        if (d->ucFanSlotUsed[s]) fan(hd, d->ucFanIndex[s]).FanBasic.ucSpeedState = on ? 2 : 1;
}
