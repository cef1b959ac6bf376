// The I2C fan devices: a controller's fan table read in one transfer, the
// fans' presence, failures, redundancy and shutdown request from it, one fan
// of each healthy pair kept in standby, the standby fans exercised, and the
// blowout speeds. The controller is reached through its MechReading slot
// (an I2C device: byte 2 the address, 0 for none, byte 3 the segment).
#include <cstring>

#include "driver/features/ftrhnd.h"
#include "driver/hw/iic.h"
#include "driver/os/osptrs.h"
#include "driver/handlers/perrix/perrix.h"

// The output hook may be unset, so it is checked at each use. The do-while makes the macro a
// single statement that works in an unbraced if.
#define IICFAN_OUT(...)                                           \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

// 20 seconds in microseconds. FanTicklePerDevice waits this long twice, so one call blocks for
// about 40 seconds.
constexpr std::uint32_t TICKLE_USEC = 20000000;
// a new failure was retested; cleared by a read without one (all controllers)
std::uint8_t g_retested = 0;

// Evaluates v more than once, so pass a plain field without side effects.
#define SET_BIT(v, bit, on) ((v) = (on) ? ((v) | (bit)) : ((v) & ~(bit)))

bool valid_ctlr(HEALTH_DATA *hd, std::uint8_t d) { return hd && d < MGMT_MAX_FAN_CONTROLLERS; }
FANCTLRDATA &ctlr(HEALTH_DATA *hd, std::uint8_t d) { return hd->FanCntlrStats[d]; }
const std::uint8_t *dev_mech(HEALTH_DATA *hd, std::uint8_t d) {
    return ctlr(hd, d).Mechanisms + offsetof(SHAFTMECHBLOCK, MechReading);
}
// 0 stands for no usable device: the mechanism is not I2C, has another subtype or carries no
// address. Callers test for 0 before they start a transfer.
std::uint8_t dev_addr(HEALTH_DATA *hd, std::uint8_t d) {
    const std::uint8_t *m = dev_mech(hd, d);
    return (m[0] == MECH_IIC && m[1] == 1) ? m[2] : 0;
}
FANBLOCKS &fan(HEALTH_DATA *hd, std::uint8_t f) { return hd->FansData[f]; }
// The chassis count comes from data, so it is capped at the size of FansData before it bounds a
// loop or checks an index.
std::uint8_t fan_count(HEALTH_DATA *hd) {
    const std::uint8_t n = hd->FanHeader.ucNumSupportedByChassis;
    return n < MGMT_MAX_FANS ? n : MGMT_MAX_FANS;
}
bool fan_failed(HEALTH_DATA *hd, std::uint8_t f) { return fan(hd, f).CommonInfo.DeviceState & bit_PhysicallyFailed; }

// Looks up the bus master that serves the controller's segment. A null answer means no transfer is
// possible, and the register routines then report failure.
IIC_MASTER *master(HEALTH_DATA *hd, std::uint8_t d) {
    IIC_MASTER *m = nullptr;
    if (SetptrMasterIICPtrs(&m, hd, dev_mech(hd, d)) != 0) return nullptr;
    return m;
}
// Register accesses of the controller's device; 0 when done.
std::uint8_t dev_read(HEALTH_DATA *hd, std::uint8_t d, std::uint8_t reg, std::uint8_t *buf, std::uint32_t n) {
    IIC_MASTER *m = master(hd, d);
    if (!m) return 1;
    // The I2C routines take the address by pointer, so they get a local copy and not the mechanism
    // bytes.
    std::uint8_t addr = dev_addr(hd, d);
    const std::uint8_t r = n == 1 ? IICGenericRead(hd, &m->EnginePtrs, &addr, reg, buf, 0, 1, 0, m->ucEngineNumber)
                                  : IICGenericReadN(hd, &m->EnginePtrs, &addr, reg, buf, n, 0, 0, 0, m->ucEngineNumber);
    if (r) IICFAN_OUT("I2C fan controller %d: read of 0x%02X failed\n", d, reg);
    return r ? 1 : 0;
}
// Single bytes and blocks go through different I2C routines. Both report 0 for success, and any
// other result is turned into 1 so that callers can combine results with OR.
std::uint8_t dev_write(HEALTH_DATA *hd, std::uint8_t d, std::uint8_t reg, const std::uint8_t *buf, std::uint32_t n) {
    IIC_MASTER *m = master(hd, d);
    if (!m) return 1;
    std::uint8_t addr = dev_addr(hd, d);
    const std::uint8_t r = n == 1 ? IICGenericWrite(hd, &m->EnginePtrs, &addr, reg, buf[0], 0, 1, 0, m->ucEngineNumber)
                                  : IICGenericWriteN(hd, &m->EnginePtrs, &addr, reg, buf, n, 0, 1, 0, m->ucEngineNumber);
    if (r) IICFAN_OUT("I2C fan controller %d: write of 0x%02X failed\n", d, reg);
    return r ? 1 : 0;
}
// A command is written as its own register number.
std::uint8_t command(HEALTH_DATA *hd, std::uint8_t d, std::uint8_t cmd) { return dev_write(hd, d, cmd, &cmd, 1); }

// ---- the table copy ----------------------------------------------------------------------------
// Header bytes 1-3 count from the table start like an entry's bytes 0-2 count
// from the entry's start (byte 0 of the header is not read).
struct Layout {
    bool ok;
    unsigned first, count, stride, length;
};
// Checks the header before use: the copy must be valid and long enough to contain the header
// bytes, a stride must cover the three bytes of an entry, and the first entry must start inside
// the table. The numbers are filled in even when ok is false, so offsets have to be taken from
// entry_at.
Layout layout(const PERRIXCTLRDATA *p) {
    Layout l{false, 0, 0, 0, p->ucDataLength};
    if (!p->ucDataValid || l.length <= PERRIX_HDR_STRIDE) return l;
    l.first = p->FanTable[PERRIX_HDR_FIRST];
    l.count = p->FanTable[PERRIX_HDR_COUNT];
    l.stride = p->FanTable[PERRIX_HDR_STRIDE];
    l.ok = l.stride >= 3 && l.first < l.length;
    return l;
}
// Entry n's offset in the table, or -1 when it does not lie whole in the table.
int entry_at(const Layout &l, unsigned n) {
    if (!l.ok || n >= l.count) return -1;
    const unsigned off = l.first + n * l.stride;
    // All three entry bytes must fit. With first 4, stride 3 and length 10, entry 1 at offset 7
    // just fits, while entry 2 at offset 10 gives -1.
    return off + 3 <= l.length ? int(off) : -1;
}

// The fan entries of the used slots: slot s is the s-th fan entry.
struct Slot {
    std::uint8_t slot, fan;
    unsigned n;    // entry number in the table
    int off;       // entry offset
};
// Walks the table in entry order and calls fn for each fan entry whose slot was claimed in
// FanInitIICPerDevice. The layout is taken once at the start, so fn may change entry bytes but
// must not read the table anew.
template <class F>
void each_used_slot(HEALTH_DATA *hd, std::uint8_t d, F &&fn) {
    PERRIXCTLRDATA *p = PerrixData(hd, d);
    const Layout l = layout(p);
    std::uint8_t slot = 0;
    for (unsigned n = 0; n < l.count && slot < PERRIX_SLOTS; ++n) {
        const int off = entry_at(l, n);
        // Offsets only grow, so once an entry falls outside the table the later ones do too.
        if (off < 0) break;
        if (p->FanTable[off + 1] & PERRIX_TYPE_MASK) continue;
        // The slot number advances before the used check, so an unused slot still takes its
        // number. If entries 0 and 2 are fans and entry 1 is of another type, they are slots 0 and
        // 1.
        const std::uint8_t s = slot++;
        if (!p->ucPerrixSlotUsed[s]) continue;
        const std::uint8_t f = p->ucPerrixFanIndex[s];
        if (f >= fan_count(hd)) continue;
        fn(Slot{s, f, n, off});
    }
}

bool entry_present(std::uint8_t b0) { return b0 & PERRIX_PRESENT; }
// Bits 3-5; with bit 7 set only the latched bit 3 counts.
bool entry_fault(std::uint8_t b0) {
    // For example, bits 7 and 4 together are no fault, whereas bits 7 and 3 are.
    return (b0 & PERRIX_IGNORE_45) ? (b0 & PERRIX_FAULT_LATCHED) != 0 : (b0 & PERRIX_FAULTS) != 0;
}
// Standby plays no part here: a resting fan counts as healthy.
bool entry_ok(std::uint8_t b0) { return entry_present(b0) && !entry_fault(b0); }

// The partner entry's offset (FanSetDataNextPtr): the next entry when byte 1
// bit 4 is set, else the previous one; -1 when that lies outside the entries.
int partner_entry(HEALTH_DATA *hd, std::uint8_t d, const Slot &s) {
    PERRIXCTLRDATA *p = PerrixData(hd, d);
    const Layout l = layout(p);
    // The neighbour is taken by entry number, not by slot number, so entries of other types in
    // between are not skipped.
    if (p->FanTable[s.off + 1] & PERRIX_PARTNER_NEXT) return entry_at(l, s.n + 1);
    return s.n == 0 ? -1 : entry_at(l, s.n - 1);
}

// Writes bytes 0 and 1 of the entry from the table copy as two single-byte writes. Byte 2, the
// speed, is left out because the controller reports it. A failure of the first write skips the
// second.
std::uint8_t write_entry(HEALTH_DATA *hd, std::uint8_t d, int off) {
    PERRIXCTLRDATA *p = PerrixData(hd, d);
    const std::uint8_t reg = std::uint8_t(p->ucDataBase + off);
    if (dev_write(hd, d, reg, &p->FanTable[off], 1)) return 1;
    return dev_write(hd, d, std::uint8_t(reg + 1), &p->FanTable[off + 1], 1);
}

void FanClearFailure(HEALTH_DATA *hd, std::uint8_t d, int off) {
    PERRIXCTLRDATA *p = PerrixData(hd, d);
    // Just the latched fault bit can be cleared by command; other fault bits are left for the next
    // read to show.
    if (!(p->FanTable[off] & PERRIX_FAULT_LATCHED)) return;
    command(hd, d, PERRIX_CMD_BEGIN);
    // The table copy drops the fault bit only after the controller took the clear command. The two
    // closing commands are sent either way, so the exchange begun above is always ended.
    if (command(hd, d, PERRIX_CMD_CLEAR) == 0) {
        p->FanTable[off] &= std::uint8_t(~PERRIX_FAULT_LATCHED);
        const std::uint8_t reg = std::uint8_t(p->ucDataBase + off);
        if (dev_write(hd, d, reg, &p->FanTable[off], 1) == 0)
            dev_write(hd, d, std::uint8_t(reg + 1), &p->FanTable[off + 1], 1);
    }
    command(hd, d, PERRIX_CMD_CLEARED);
    command(hd, d, PERRIX_CMD_END);
}

std::uint8_t FanSwitchOver(HEALTH_DATA *hd, std::uint8_t d, int off) {
    // The XOR turns a running fan into the standby one and back, so two calls restore the entry.
    PerrixData(hd, d)->FanTable[off] ^= PERRIX_STANDBY;
    return write_entry(hd, d, off);
}

// ---- fan events --------------------------------------------------------------------------------
void log_fan(HEALTH_DATA *hd, std::uint8_t f, std::uint32_t action) {
    OSACTION_INFO r;
    // Zeroed because only the device type and action are filled in, while the whole record is
    // passed on.
    std::memset(&r, 0, sizeof r);
    r.Action.usDeviceType = DEV_FAN2;
    r.Action.ulAction = action;
    OsimlLogEvent(hd, &r, f, 0);
}

// A pair shares one shutdown request, so a request filed for the partner counts for this fan as
// well.
bool partner_filed(HEALTH_DATA *hd, std::uint8_t f) {
    const int j = FanGetRedundantPartner(hd, f);
    return j >= 0 && FanFields(hd, std::uint8_t(j))->ucShutdownFiled;
}

// Judges the partner by the table just read, not by its recorded DeviceState, which may not have
// been updated yet in the current walk. A fan without a partner entry has no healthy buddy.
bool FanCheckBuddy(HEALTH_DATA *hd, std::uint8_t d, const Slot &s) {
    const int b = partner_entry(hd, d, s);
    return b >= 0 && entry_ok(PerrixData(hd, d)->FanTable[b]);
}

// Acts on the change from absent to present. A fan that arrives with a fault just gets the present
// bit here; FanProcessFailure, which is called right after, deals with the fault.
bool FanProcessInsert(HEALTH_DATA *hd, std::uint8_t d, const Slot &s) {
    COMMONFEATUREINFO &ci = fan(hd, s.fan).CommonInfo;
    const bool was = ci.DeviceState & bit_PhysicallyPresent;
    ci.DeviceState |= bit_PhysicallyPresent;
    if (was || !entry_ok(PerrixData(hd, d)->FanTable[s.off])) return false;
    log_fan(hd, s.fan, FAN_ACTION_INSERTED);
    // The replaced fan was recorded as failed, so the old failure is closed with a repair entry
    // before the redundancy is worked out again.
    if (ci.DeviceState & bit_PhysicallyFailed) {
        ci.DeviceState &= ~bit_PhysicallyFailed;
        log_fan(hd, s.fan, FAN_ACTION_FAILED | ACTION_REPAIR);
    }
    FanUpdateRedundancy(hd, s.fan, 1);
    FANPRIVFIELDS *me = FanFields(hd, s.fan);
    const int j = FanGetRedundantPartner(hd, s.fan);
    FANPRIVFIELDS *buddy = j >= 0 ? FanFields(hd, std::uint8_t(j)) : nullptr;
    // A healthy fan in either place ends the reason for the shutdown, so the pair's request is
    // withdrawn whichever fan filed it. At most one of the two flags is set, because
    // FanSafeFanShutdown does not file when the partner has done so.
    if (me->ucShutdownFiled || (buddy && buddy->ucShutdownFiled)) {
        hd->FanShutdownRequest.ulReasonType = SHTDWN_REASON_FAN;
        OsShtDwnCancelShutdownRequest(hd, &hd->ShutdownList, &hd->FanShutdownRequest, 1);
        if (me->ucShutdownFiled)
            me->ucShutdownFiled = 0;
        else
            buddy->ucShutdownFiled = 0;
    }
    return true;
}

bool FanProcessRemove(HEALTH_DATA *hd, std::uint8_t d, const Slot &s) {
    COMMONFEATUREINFO &ci = fan(hd, s.fan).CommonInfo;
    const bool was = ci.DeviceState & bit_PhysicallyPresent;
    ci.DeviceState &= ~bit_PhysicallyPresent;
    // An absent fan is seen on each pass; only the first one after its removal is an event.
    if (!was) return false;
    log_fan(hd, s.fan, FAN_ACTION_REMOVED);
    // Must come before the test below: it refreshes the redundant bit read through ci and the
    // Reaction that FanSafeFanShutdown goes by.
    FanUpdateRedundancy(hd, s.fan, 1);
    if (!(ci.DeviceState & bit_GroupIsRedundant) && !FanCheckBuddy(hd, d, s)) FanSafeFanShutdown(hd, s.fan);
    return true;
}

// Acts on the change to failed and clears the mark without a log entry once the fault is gone. The
// severity depends on the redundancy held before this failure: a fan whose group was still
// redundant gives a warning, any other is logged as failed and may lead to a shutdown.
bool FanProcessFailure(HEALTH_DATA *hd, std::uint8_t d, const Slot &s) {
    COMMONFEATUREINFO &ci = fan(hd, s.fan).CommonInfo;
    if (!entry_fault(PerrixData(hd, d)->FanTable[s.off])) {
        ci.DeviceState &= ~bit_PhysicallyFailed;
        return false;
    }
    if (ci.DeviceState & bit_PhysicallyFailed) return false;
    ci.DeviceState |= bit_PhysicallyFailed;
    if (!(ci.DeviceState & bit_GroupIsRedundant)) {
        log_fan(hd, s.fan, FAN_ACTION_FAILED);
        FanSafeFanShutdown(hd, s.fan);
    } else {
        FanUpdateRedundancy(hd, s.fan, 1);
        log_fan(hd, s.fan, FAN_ACTION_I2C_REDUNDANT | ACTION_WARNING);
    }
    return true;
}

void FanProcessSpeed(HEALTH_DATA *hd, std::uint8_t d, const Slot &s) {
    const std::uint8_t v = PerrixData(hd, d)->FanTable[s.off + 2];
    FANPRIVFIELDS *p = FanFields(hd, s.fan);
    // The first nonzero speed seen is kept as the normal one, and FanBlowoutPerDevice returns to
    // it later.
    if (p->ucNormalSpeed == 0) p->ucNormalSpeed = v;
    // 225 and above is state 2, 16 to 224 is state 1 and lower values are state 3. The blowout
    // speed 0xFE (254) thus reads as 2 and the default 0xBF (191) as 1.
    fan(hd, s.fan).FanBasic.ucSpeedState = v >= 225 ? 2 : v >= 16 ? 1 : 3;
}

// Catches pairs in which neither fan is healthy, including fans whose failure was logged on an
// earlier pass. Repeated calls do no harm, since FanSafeFanShutdown files once for a pair.
void FanRecheckForShutdown(HEALTH_DATA *hd, std::uint8_t d, const Slot &s) {
    if (FanCheckBuddy(hd, d, s)) return;
    const std::uint8_t b0 = PerrixData(hd, d)->FanTable[s.off];
    if (!entry_present(b0) || entry_fault(b0)) FanSafeFanShutdown(hd, s.fan);
}

}  // namespace

// ---- shared routines ----------------------------------------------------------------------------

std::uint8_t FanRetestDone() { return g_retested; }

// Returns the index of the first other fan in the same redundancy group, or -1. Group 0 means the
// fan belongs to none. Entries with the same ucId are passed over, so a fan is never its own
// partner.
int FanGetRedundantPartner(HEALTH_DATA *hd, std::uint8_t i) {
    const COMMONFEATUREINFO &me = fan(hd, i).CommonInfo;
    const unsigned group = RedGroupId(me.RedGroup);
    if (!group) return -1;
    for (std::uint8_t j = 0; j < fan_count(hd); ++j) {
        const COMMONFEATUREINFO &o = fan(hd, j).CommonInfo;
        if (j != i && RedGroupId(o.RedGroup) == group && o.ucId != me.ucId) return j;
    }
    return -1;
}

void FanUpdateRedundancy(HEALTH_DATA *hd, std::uint8_t i, std::uint8_t log) {
    REDGROUP *g = FanFields(hd, i)->pRedGroup;
    if (!g) return;
    OsGrpUpdateGroupStatus(hd, g, i);
    if (!g->bChanged) return;
    // The change is consumed here, so a second call for the partner fan does not log the same
    // change again.
    g->bChanged = 0;
    const std::uint8_t r = g->bRedundant ? 1 : 0;
    // Redundancy belongs to the group, so the result is copied to each member, along with the
    // reaction that now applies to it. Updating just fan i would leave its partner with an
    // outdated Reaction.
    for (REDMEMBER *m = g->pFirst; m; m = m->pNext) {
        if (m->ucFtrIndex >= MGMT_MAX_FANS) continue;
        FANBLOCKS &fb = fan(hd, m->ucFtrIndex);
        const FANPRIVFIELDS *p = FanFields(hd, m->ucFtrIndex);
        SET_BIT(fb.CommonInfo.DeviceState, bit_GroupIsRedundant, r);
        fb.ucRedundant = r;
        fb.CommonInfo.Reaction = r ? FanReactionRedundant(p) : FanReactionNotRedundant(p);
    }
    // The first pass over the table passes log = 0, so the state found at start is not reported as
    // a change. Regained redundancy is logged as the repair of the earlier warning.
    if (log) log_fan(hd, i, FAN_ACTION_REDUNDANCY | ACTION_WARNING | (r ? ACTION_REPAIR : 0));
}

void FanSafeFanShutdown(HEALTH_DATA *hd, std::uint8_t i) {
    const std::uint16_t reaction = fan(hd, i).CommonInfo.Reaction;
    bool wanted = reaction & bit_ShutdownReq;
    // When bit_Shutdown is set it decides alone and replaces the result above: the shutdown is
    // wanted if there is no GetEAAS hook or if the hook answers 1.
    if (reaction & bit_Shutdown) wanted = !OSPtrs.GetEAAS || OSPtrs.GetEAAS() == 1;
    FANPRIVFIELDS *p = FanFields(hd, i);
    if (!wanted || p->ucShutdownFiled || partner_filed(hd, i)) return;
    p->ucShutdownFiled = 1;
    // One request structure in hd serves all fans; ulFeatureId tells which fan filed it last.
    SHUTDOWNREQUEST &q = hd->FanShutdownRequest;
    q.ulReasonType = SHTDWN_REASON_FAN;
    q.ulAbortReasonType = SHTDWN_ABORT_FAN;
    q.bAllowAbort = 1;
    q.ulPriority = 1;
    q.ulFeatureId = i;
    q.usCountdownLength = 60;
    q.ucOption = 1;
    OsShtDwnAddShutdownRequest(hd, &hd->ShutdownList, &q, 0);
}

// ---- per controller -----------------------------------------------------------------------------

std::uint8_t FanReadDataPerDevice(HEALTH_DATA *hd, std::uint8_t d) {
    if (!valid_ctlr(hd, d) || !dev_addr(hd, d)) return 1;
    PERRIXCTLRDATA *p = PerrixData(hd, d);
    // Doubles as a check that the controller responds; if it does not, no command is sent and the
    // old table stays.
    if (dev_read(hd, d, PERRIX_IDENT, p->aucIdent, 2)) return 1;
    command(hd, d, PERRIX_CMD_BEGIN);
    // The table is read into a local buffer first, so a transfer that breaks off leaves the
    // previous copy whole.
    std::uint8_t copy[PERRIX_TABLE_MAX + 1];
    if (p->ucDataLength && dev_read(hd, d, p->ucDataBase, copy, p->ucDataLength) == 0) {
        std::memcpy(p->FanTable, copy, p->ucDataLength);
        p->ucDataValid = 1;
    }
    return command(hd, d, PERRIX_CMD_END);
}

std::uint8_t FanCheckForFailurePerDevice(HEALTH_DATA *hd, std::uint8_t clear, std::uint8_t d) {
    if (!valid_ctlr(hd, d)) return 0;
    PERRIXCTLRDATA *p = PerrixData(hd, d);
    // Before the first processing pass the recorded fan states are still unset, so each existing
    // fault would look new.
    if (!p->ucDataValid || !p->ucProcessedOnce) return 0;
    std::uint8_t found = 0;
    each_used_slot(hd, d, [&](const Slot &s) {
        const std::uint8_t b0 = p->FanTable[s.off];
        // New means present and faulty in the table but not yet marked failed in DeviceState.
        // Known failures are left alone.
        if (!entry_present(b0) || !entry_fault(b0) || fan_failed(hd, s.fan)) return;
        IICFAN_OUT("I2C fan %d: a new failure\n", s.fan);
        found = 1;
        // Clearing the latch lets the next read show whether the fault is still there or was a
        // passing one.
        if (clear) FanClearFailure(hd, d, s.off);
    });
    return found;
}

// Exercises the standby fans: after 20 seconds the fans of each redundant pair trade roles, and
// after another 20 they trade back, so the pair ends as it began. The swaps also write the entries
// to the controller, which is why ucSleepChanged can be cleared at the end.
void FanTicklePerDevice(HEALTH_DATA *hd, std::uint8_t d) {
    if (OSPtrs.pMicroDelay) OSPtrs.pMicroDelay(TICKLE_USEC);
    FanSwapPerDevice(hd, d);
    if (OSPtrs.pMicroDelay) OSPtrs.pMicroDelay(TICKLE_USEC);
    FanSwapPerDevice(hd, d);
    PerrixData(hd, d)->ucSleepChanged = 0;
}

std::uint8_t FanSwapPerDevice(HEALTH_DATA *hd, std::uint8_t d) {
    if (!valid_ctlr(hd, d) || !PerrixData(hd, d)->ucDataValid) return 0;
    std::uint8_t r = 0;
    each_used_slot(hd, d, [&](const Slot &s) {
        // Fans without redundancy are left out, since putting a lone working fan in standby would
        // stop the airflow.
        if (fan(hd, s.fan).ucRedundant) r |= FanSwitchOver(hd, d, s.off);
    });
    return r;
}

std::uint8_t FanGetRuntimeDataPerDevice(HEALTH_DATA *hd, std::uint8_t d) {
    std::uint8_t r = FanReadDataPerDevice(hd, d);
    const std::uint8_t found = FanCheckForFailurePerDevice(hd, 1, d);
    // A new failure gets one second chance: its latch has been cleared, the fans are exercised and
    // the table is read again, so that FanProcessAllDataPerDevice judges the result. The flag
    // keeps a lasting fault from costing the 40 seconds on each poll.
    if (found && !g_retested) {
        g_retested = 1;
        r |= FanReadDataPerDevice(hd, d);
        FanTicklePerDevice(hd, d);
        r |= FanReadDataPerDevice(hd, d);
    } else if (!found) {
        g_retested = 0;
    }
    return r;
}

// Keeps one fan of each healthy pair running and the other in standby, with the primary as the
// runner when both are in the same state. If one fan is bad, a healthy standby fan is woken and
// the bad one is put in standby instead. Only the table copy changes; FanSetRuntimeDataPerDevice
// sends it.
void FanFixupSleepStatesPerDevice(HEALTH_DATA *hd, std::uint8_t d) {
    PERRIXCTLRDATA *p = PerrixData(hd, d);
    each_used_slot(hd, d, [&](const Slot &s) {
        const int b = partner_entry(hd, d, s);
        if (b < 0) return;
        std::uint8_t &e = p->FanTable[s.off];
        std::uint8_t &o = p->FanTable[b];
        const bool primary = fan(hd, s.fan).FanBasic.FanDescriptor & FANDESCRIPTOR::bit_Primary;
        // Taken before any change, so the branches all judge the same state. When the partner's
        // slot is visited later, the pair is already split and no branch applies.
        const bool eok = entry_ok(e), ook = entry_ok(o), es = e & PERRIX_STANDBY, os = o & PERRIX_STANDBY;
        const std::uint8_t e0 = e, o0 = o;
        if (eok && ook && es && os) {
            if (!primary)
                o &= std::uint8_t(~PERRIX_STANDBY);
            else
                e &= std::uint8_t(~PERRIX_STANDBY);
        } else if (eok && ook && !es && !os) {
            if (!primary)
                e |= PERRIX_STANDBY;
            else
                o |= PERRIX_STANDBY;
        } else if (es && eok && !ook) {
            e &= std::uint8_t(~PERRIX_STANDBY);
            o |= PERRIX_STANDBY;
        } else if (os && ook && !eok) {
            o &= std::uint8_t(~PERRIX_STANDBY);
            e |= PERRIX_STANDBY;
        }
        // One bit for each table offset: offset 13 is bit 5 of byte 1. The partner is marked too,
        // as it may be the only entry that changed.
        if (e != e0) p->ucSleepDirty[s.off / 8] |= std::uint8_t(1u << (s.off % 8));
        if (o != o0) p->ucSleepDirty[b / 8] |= std::uint8_t(1u << (b % 8));
        if (e != e0 || o != o0) p->ucSleepChanged = 1;
    });
}

std::uint8_t FanProcessAllDataPerDevice(HEALTH_DATA *hd, std::uint8_t d) {
    if (!valid_ctlr(hd, d)) return 0;
    PERRIXCTLRDATA *p = PerrixData(hd, d);
    if (!p->ucDataValid) return 0;
    each_used_slot(hd, d, [&](const Slot &s) {
        const std::uint8_t b0 = p->FanTable[s.off];
        // Events need an earlier state to compare with, so the first pass just records presence,
        // speed and partner without logging inserts or failures.
        if (p->ucProcessedOnce) {
            if (!entry_present(b0)) {
                FanProcessRemove(hd, d, s);
            } else {
                // Insert goes first because it renews the group's redundancy, which
                // FanProcessFailure uses to choose between a warning and a failure.
                FanProcessInsert(hd, d, s);
                FanProcessFailure(hd, d, s);
            }
        }
        FanProcessSpeed(hd, d, s);
        if (!p->ucProcessedOnce && entry_present(b0)) {
            FANBLOCKS &fb = fan(hd, s.fan);
            fb.CommonInfo.DeviceState |= bit_PhysicallyPresent;
            FanUpdateRedundancy(hd, s.fan, 0);
            // The partner shown for this fan is the first group member with a different ucId.
            if (REDGROUP *g = FanFields(hd, s.fan)->pRedGroup)
                for (REDMEMBER *m = g->pFirst; m; m = m->pNext)
                    if (m->pInfo && m->pInfo->ucId != fb.CommonInfo.ucId) {
                        fb.ucPartnerValid = 1;
                        fb.ucRedundantPartner = m->pInfo->ucId;
                        break;
                    }
        }
    });
    // Set after the walk and not inside it, so that all slots get the first-pass treatment.
    p->ucProcessedOnce = 1;
    // A second walk, because the decision about a pair needs both of its fans to have been
    // processed.
    each_used_slot(hd, d, [&](const Slot &s) { FanRecheckForShutdown(hd, d, s); });
    FanFixupSleepStatesPerDevice(hd, d);
    return 0;
}

std::uint8_t FanSetRuntimeDataPerDevice(HEALTH_DATA *hd, std::uint8_t d) {
    if (!valid_ctlr(hd, d)) return 0;
    PERRIXCTLRDATA *p = PerrixData(hd, d);
    // Set by the sleep fix-up. Without a change there is nothing to send, and the long exercise is
    // skipped.
    if (!p->ucSleepChanged) return 0;
    FanTicklePerDevice(hd, d);
    // The swaps wrote the entries of the fans whose group is redundant; a
    // changed entry of any other fan (a pair that just lost its redundancy)
    // is written here, so that the fix-up reaches the controller.
    each_used_slot(hd, d, [&](const Slot &s) {
        // These entries have gone out with the swaps, so their marks are dropped and they are not
        // written twice.
        if (fan(hd, s.fan).ucRedundant) p->ucSleepDirty[s.off / 8] &= std::uint8_t(~(1u << (s.off % 8)));
    });
    for (int off = 0; off <= PERRIX_TABLE_MAX; ++off)
        if (p->ucSleepDirty[off / 8] & (1u << (off % 8))) write_entry(hd, d, off);
    std::memset(p->ucSleepDirty, 0, sizeof p->ucSleepDirty);
    FanReadDataPerDevice(hd, d);
    // Changing roles can bring out a fault in a fan that was resting. Its latch has just been
    // cleared, so the table is read again and the fans are exercised once more.
    if (FanCheckForFailurePerDevice(hd, 1, d)) {
        FanReadDataPerDevice(hd, d);
        p->ucSleepChanged = 1;
        FanTicklePerDevice(hd, d);
    }
    return 0;
}

// Writes two speed bytes in one transfer; FanBlowoutPerDevice passes the speeds for slots 0 and 2.
std::uint8_t FanSetFanSpeed(HEALTH_DATA *hd, std::uint8_t d, std::uint8_t speed0, std::uint8_t speed2) {
    const std::uint8_t both[2] = {speed0, speed2};
    return dev_write(hd, d, PERRIX_SPEEDS, both, 2);
}

std::uint8_t FanBlowoutPerDevice(HEALTH_DATA *hd, std::uint8_t d, std::uint8_t on) {
    if (!valid_ctlr(hd, d) || !dev_addr(hd, d)) return 0;
    PERRIXCTLRDATA *p = PerrixData(hd, d);
    // Full speed is 0xFE. When blowout ends, the fan goes back to the normal speed recorded by
    // FanProcessSpeed, or to 0xBF if the slot is unused or no speed was ever read.
    auto speed = [&](int slot) -> std::uint8_t {
        if (on) return 0xFE;
        if (p->ucPerrixSlotUsed[slot] && p->ucPerrixFanIndex[slot] < fan_count(hd)) {
            const std::uint8_t v = FanFields(hd, p->ucPerrixFanIndex[slot])->ucNormalSpeed;
            if (v) return v;
        }
        return 0xBF;
    };
    FanSetFanSpeed(hd, d, speed(0), speed(2));
    // The state is set at once for all used slots; the next processed table replaces it with the
    // measured one.
    for (int s = 0; s < PERRIX_SLOTS; ++s)
        if (p->ucPerrixSlotUsed[s] && p->ucPerrixFanIndex[s] < fan_count(hd))
            fan(hd, p->ucPerrixFanIndex[s]).FanBasic.ucSpeedState = on ? 2 : 1;
    return 0;
}

std::uint8_t FanInitIICPerDevice(HEALTH_DATA *hd, std::uint8_t d) {
    if (!valid_ctlr(hd, d)) return 1;
    FANCTLRDATA &k = ctlr(hd, d);
    PERRIXCTLRDATA *p = PerrixData(hd, d);
    for (std::uint8_t f = 0; f < fan_count(hd); ++f) {
        // For these fans the reading mechanism is a link to a controller, not a device address.
        // Byte 2 holds the controller's id in the high half and the slot in the low half: 0x21 is
        // slot 1 of controller 2.
        const std::uint8_t *m = hd->FanStats[f].Mechanisms + offsetof(SHAFTMECHBLOCK, MechReading);
        FANBLOCKS &fb = fan(hd, f);
        if (m[0] != PERRIX_LINK_KIND || m[1] != PERRIX_LINK_SUB || (m[2] >> 4) != k.CommonInfo.ucId ||
            fb.CommonInfo.ucTypeOf != k.CommonInfo.ucTypeOf)
            continue;
        const std::uint8_t slot = m[2] & 0x0F;
        // The low half can be up to 15, so it is checked before it indexes the slot arrays.
        if (slot >= PERRIX_SLOTS) {
            IICFAN_OUT("I2C fan controller %d: fan %d names slot %d, none such\n", d, f, slot);
            continue;
        }
        FANPRIVFIELDS *fp = FanFields(hd, f);
        // A fan that already has its group is not added again, so repeating Init does not enter it
        // twice.
        if (!fp->pRedGroup && RedGroupId(fb.CommonInfo.RedGroup))
            fp->pRedGroup = OsGrpAddFeature(hd, &hd->FanGroups, f, fb.CommonInfo.RedGroup, &fb.CommonInfo, 0);
        if (!fp->pSharedRedGroup && (fb.FanBasic.FanDescriptor & FANDESCRIPTOR::bit_SharedFan))
            fp->pSharedRedGroup =
                OsGrpAddFeature(hd, &hd->FanGroups, f, fb.FanBasic.SharedRedGroup, &fb.CommonInfo, 1);
        p->ucPerrixSlotUsed[slot] = 1;
        p->ucPerrixFanIndex[slot] = f;
    }
    // The slots are assigned before this, so the fans stay linked to the controller even when it
    // does not answer now.
    if (dev_addr(hd, d) && dev_read(hd, d, PERRIX_IDENT, p->aucIdent, 2) == 0) {
        hd->FanHeader.ucDataAvailable = 1;
        if (dev_read(hd, d, PERRIX_BASE, &p->ucDataBase, 1) == 0) {
            std::uint8_t a = 0, b = 0, c = 0;
            // The table length is built from three registers, e.g. 6 * 3 + 4 = 22. If one of the
            // reads fails the length is not set, and with a length of 0 FanReadDataPerDevice skips
            // the table.
            if (dev_read(hd, d, PERRIX_LEN_A, &a, 1) == 0 && dev_read(hd, d, PERRIX_LEN_B, &b, 1) == 0 &&
                dev_read(hd, d, PERRIX_LEN_C, &c, 1) == 0)
                p->ucDataLength = std::uint8_t(b * c + a);
        }
    }
    return std::uint8_t(FanGetRuntimeDataPerDevice(hd, d) | FanProcessAllDataPerDevice(hd, d));
}

// ---- all controllers ------------------------------------------------------------------------------
namespace {
// Runs fn for each I2C controller and combines the results with OR, so one failure shows in the
// answer but does not keep the rest from being served. A null hd counts as no controllers.
template <class F>
std::uint8_t all(HEALTH_DATA *hd, F &&fn) {
    std::uint8_t r = 0;
    const std::uint8_t n = hd ? hd->FanHeader.ucNumFanControllers : 0;
    for (std::uint8_t d = 0; d < n && d < MGMT_MAX_FAN_CONTROLLERS; ++d) {
        const std::uint8_t sub = hd->FanCntlrStats[d].CommonInfo.ucTypeOf;
        if (sub == 2 || sub == 4) r |= fn(d);   // the other kinds' areas are not laid out so
    }
    return r;
}
}  // namespace

std::uint8_t FanInitIIC(HEALTH_DATA *hd) { return all(hd, [&](std::uint8_t d) { return FanInitIICPerDevice(hd, d); }); }
std::uint8_t FanGetRuntimeData(HEALTH_DATA *hd) {
    return all(hd, [&](std::uint8_t d) { return FanGetRuntimeDataPerDevice(hd, d); });
}
// Works on the copy fetched by FanGetRuntimeData and leaves the standby changes for
// FanSetRuntimeData, so a polling pass calls the three in the order get, process, set.
std::uint8_t FanProcessAllData(HEALTH_DATA *hd) {
    return all(hd, [&](std::uint8_t d) { return FanProcessAllDataPerDevice(hd, d); });
}
std::uint8_t FanSetRuntimeData(HEALTH_DATA *hd) {
    return all(hd, [&](std::uint8_t d) { return FanSetRuntimeDataPerDevice(hd, d); });
}
std::uint8_t FanBlowout(HEALTH_DATA *hd, std::uint8_t on) {
    return all(hd, [&](std::uint8_t d) { return FanBlowoutPerDevice(hd, d, on); });
}
// A single swap: the pairs keep their exchanged roles until the next swap or fix-up, unlike the
// exercise, which swaps twice.
std::uint8_t FanSwap(HEALTH_DATA *hd) { return all(hd, [&](std::uint8_t d) { return FanSwapPerDevice(hd, d); }); }
