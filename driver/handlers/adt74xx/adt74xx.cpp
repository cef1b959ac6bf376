// The ADT74XX fan controller kind. The chip is reached through the
// controller's MechReading slot (byte 2 the 8-bit device address, byte 3 the
// ASIC whose I2C master serves the bus). Fans and sensors are claimed once
// per controller index and then read and judged by the controller.
#include "driver/handlers/adt74xx/adt74xx.h"

#include <cstring>

#include "driver/features/ftrhnd.h"
#include "driver/hw/asic.h"
#include "driver/hw/cru.h"
#include "driver/hw/iic.h"
#include "driver/os/osptrs.h"
#include "driver/handlers/common/kind_common.h"

// The do/while wrapper makes the macro a single statement, so it can stand as an unbraced branch
// before an else. Without an output routine it does nothing.
#define ADT_OUT(...)                                              \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)
constexpr std::uint32_t WARNING_LEVEL = 0x30;
#define ADT_WARN(...)                                      \
    do {                                                   \
        if (OSPtrs.OutErr) OSPtrs.OutErr(WARNING_LEVEL, __VA_ARGS__);  \
    } while (0)

namespace {

// Values of the controller's ucTypeOf. Two of them select the same ADT7463 handling. Sensors use
// their own list below, so a number has to be compared with the list for its record kind.
constexpr std::uint8_t SUB_7463_A = 8, SUB_7463_B = 10, SUB_7461 = 16;
constexpr std::uint8_t TEMP_SUB_7463_A = 14, TEMP_SUB_7463_B = 17, TEMP_SUB_7461 = 16;
constexpr std::uint8_t LINK_KIND = 0x29, LINK_SUB = 1;
constexpr int READ_TRIES = 3;
// The wait comes before the second and the third try, so with the delay routine present a chip
// that does not answer costs at least 100 ms for each byte read.
constexpr std::uint32_t RETRY_USEC = 50000;
constexpr std::uint16_t TACH_NONE = 0xFFFF;

// Marks the controller indexes whose fans and sensors are already claimed. Claiming replaces the
// controller id in each link with the controller's index, so a second claim would compare an index
// with an id and could miss links or match wrong ones.
bool discovered[MGMT_MAX_FAN_CONTROLLERS];

bool valid_ctlr(HEALTH_DATA *hd, std::uint8_t c) { return hd && c < MGMT_MAX_FAN_CONTROLLERS; }
bool valid_fan(HEALTH_DATA *hd, std::uint8_t f) { return hd && f < MGMT_MAX_FANS; }
FANCTLRDATA &ctlr(HEALTH_DATA *hd, std::uint8_t c) { return hd->FanCntlrStats[c]; }
std::uint8_t *ctlr_mechs(HEALTH_DATA *hd, std::uint8_t c) { return ctlr(hd, c).Mechanisms; }
const std::uint8_t *chip_mech(HEALTH_DATA *hd, std::uint8_t c) {
    return ctlr_mechs(hd, c) + offsetof(SHAFTMECHBLOCK, MechReading);
}
FANBLOCKS &fan(HEALTH_DATA *hd, std::uint8_t f) { return hd->FansData[f]; }
std::uint8_t *fan_mechs(HEALTH_DATA *hd, std::uint8_t f) { return hd->FanStats[f].Mechanisms; }
// The link is a view of the fan's own mechanism bytes, so a write through it changes the record in
// place. The fields mean something only after is_link has matched.
ADT74XXLINK *fan_link(HEALTH_DATA *hd, std::uint8_t f) {
    return reinterpret_cast<ADT74XXLINK *>(fan_mechs(hd, f) + offsetof(SHAFTMECHBLOCK, MechReading));
}
ADT74XXLINK *temp_link(HEALTH_DATA *hd, std::uint8_t t) {
    return reinterpret_cast<ADT74XXLINK *>(hd->TempStats[t].Mechanisms + offsetof(SHAFTMECHBLOCK, MechReading));
}
bool is_link(const ADT74XXLINK *l) { return l->ucKind == LINK_KIND && l->ucSubType == LINK_SUB; }
bool is_7463_sub(std::uint8_t sub) { return sub == SUB_7463_A || sub == SUB_7463_B; }
bool has_fanblk(HEALTH_DATA *hd, std::uint8_t f) { return fan_link(hd, f)->ucLinkFlags & LINK_FANBLK; }
bool has_presence(HEALTH_DATA *hd, std::uint8_t f) { return fan_link(hd, f)->ucLinkFlags & LINK_PRESENCE; }
std::uint16_t fdesc(HEALTH_DATA *hd, std::uint8_t f) { return fan(hd, f).FanBasic.FanDescriptor; }
bool present(const COMMONFEATUREINFO &c) { return c.DeviceState & bit_PhysicallyPresent; }
bool failed(const COMMONFEATUREINFO &c) { return c.DeviceState & bit_PhysicallyFailed; }
// The fan's group: the shared one for a shared fan.
REDGROUP *fan_group(HEALTH_DATA *hd, std::uint8_t f) {
    FANPRIVFIELDS *p = FanFields(hd, f);
    return (fdesc(hd, f) & FANDESCRIPTOR::bit_SharedFan) ? p->pSharedRedGroup : p->pRedGroup;
}
// A plain shutdown reaction counts only while GetEAAS answers 1. When that routine is absent it is
// ignored, whereas bit_ShutdownReq counts without any condition.
bool asks_shutdown(std::uint16_t reaction) {
    return (reaction & bit_ShutdownReq) || ((reaction & bit_Shutdown) && OSPtrs.GetEAAS && OSPtrs.GetEAAS() == 1);
}
// packed fields: no references
#define SET_BIT(v, bit, on) ((v) = (on) ? ((v) | (bit)) : ((v) & ~(bit)))

// Null means that no I2C master could be set up for the controller's mechanism; the byte routines
// below report that as a failed access.
IIC_MASTER *master(HEALTH_DATA *hd, std::uint8_t c) {
    IIC_MASTER *m = nullptr;
    if (SetptrMasterIICPtrs(&m, hd, chip_mech(hd, c)) != 0) return nullptr;
    return m;
}

// A fan's register set; the link channel is bounded at the claim.
ADT74XXFANREGS &fan_regs(ADT74XXCTLRDATA *d, HEALTH_DATA *hd, std::uint8_t f) {
    // The mask keeps the index below ADT74XX_FANS whatever the channel byte holds. It leaves
    // claimed channels unchanged only while that count is a power of two.
    return d->Fan[fan_link(hd, f)->ucLinkChannel & (ADT74XX_FANS - 1)];
}

bool over_7463(HEALTH_DATA *hd, std::uint8_t c) { return ADT74XXData(hd, c)->ucChipFlags & ADT_CHIP_7463; }

// For registers that are read and written at the same address. The ADT7461 uses different
// addresses for the two directions, so claim_sensors fills those descriptors field by field.
void clear_and_fill(ADT74XXREGDESC &d, std::uint8_t reg, std::uint8_t data) {
    d.ucReadReg = reg;
    d.ucWriteReg = reg;
    d.ucData = data;
}

}  // namespace

ADT74XXCTLRDATA *ADT74XXData(HEALTH_DATA *hd, std::uint8_t c) {
    return reinterpret_cast<ADT74XXCTLRDATA *>(hd->FanCntlrStats[c].ucKind);
}

// Lets the next Init claim again. That works only on freshly built records, whose links hold
// controller ids again and not the indexes that an earlier claim stored.
void ADT74XXForgetDiscovery() { std::memset(discovered, 0, sizeof discovered); }

// ---- chip access -------------------------------------------------------------------------------

int ADT74XXRead1Byte(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t reg, std::uint8_t *value) {
    // This layer answers 1 for success and 0 for failure, the reverse of the I2C routines it
    // calls, where 0 means done. Callers therefore test the result with a plain not.
    if (!valid_ctlr(hd, c) || !value) return 0;
    IIC_MASTER *m = master(hd, c);
    if (!m) return 0;
    for (int t = 0; t < READ_TRIES; ++t) {
        if (t && OSPtrs.pMicroDelay) OSPtrs.pMicroDelay(RETRY_USEC);
        // The address is handed over by pointer, so each try starts from a fresh copy of the
        // mechanism's byte.
        std::uint8_t addr = chip_mech(hd, c)[2];
        if (IICGenericRead(hd, &m->EnginePtrs, &addr, reg, value, 0, 1, 1, m->ucEngineNumber) == 0) return 1;
    }
    ADT_OUT("ADT74XX Read 1 Byte FAILED!  Reg: 0x%02X, Data: 0x%02X\n", reg, *value);
    return 0;
}

int ADT74XXRead2Bytes(HEALTH_DATA *hd, std::uint8_t c, ADT74XXREG2 *r) {
    // the high byte is latched by the low byte's read and sits in the next register
    if (!ADT74XXRead1Byte(hd, c, r->ucReg, &r->ucLow)) return 0;
    return ADT74XXRead1Byte(hd, c, std::uint8_t(r->ucReg + 1), &r->ucHigh);
}

int ADT74XXWrite1Byte(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t reg, std::uint8_t value) {
    if (!valid_ctlr(hd, c)) return 0;
    IIC_MASTER *m = master(hd, c);
    if (!m) return 0;
    std::uint8_t addr = chip_mech(hd, c)[2];
    // A write gets one attempt, unlike a read, which is tried up to three times.
    if (IICGenericWrite(hd, &m->EnginePtrs, &addr, reg, value, 0, 1, 1, m->ucEngineNumber) == 0) return 1;
    ADT_OUT("ADT74XX Write 1 Byte FAILED!  Reg: 0x%02X, Data: 0x%02X\n", reg, value);
    return 0;
}

namespace {
// Reads, changes and writes back the register, so the mask bits of other fans and sensors survive.
// With 0x10 in the register and 0x04 in the descriptor, setting gives 0x14 and clearing gives 0x10
// again. A failed read ends before the write, since the other bits would be unknown.
int mask_op(HEALTH_DATA *hd, std::uint8_t c, const ADT74XXREGDESC *d, bool set) {
    // A controller without an interrupt has nothing to mask. It answers success without touching
    // the chip.
    if (ADT74XXData(hd, c)->ucChipFlags & ADT_CHIP_NO_INTERRUPT) return 1;
    std::uint8_t v = 0;
    if (!ADT74XXRead1Byte(hd, c, d->ucReadReg, &v)) return 0;
    v = set ? std::uint8_t(v | d->ucData) : std::uint8_t(v & ~d->ucData);
    return ADT74XXWrite1Byte(hd, c, d->ucWriteReg, v);
}
}  // namespace

int ADT74XXSetMask(HEALTH_DATA *hd, std::uint8_t c, const ADT74XXREGDESC *d) { return mask_op(hd, c, d, true); }
int ADT74XXClearMask(HEALTH_DATA *hd, std::uint8_t c, const ADT74XXREGDESC *d) { return mask_op(hd, c, d, false); }

// ---- table fillers -------------------------------------------------------------------------------

void InsrtADT74XXControllerFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitADT74XXController;
    b->pPostInit = HandlerPostInitADT74XXController;
    b->pEnable = HandlerEnableADT74XXController;
    b->pDisable = HandlerDisableADT74XXController;
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusADT74XXController;
    b->pProcess = HandlerProcessADT74XXController;
}

// This variant fills no Init, Enable or Disable slot; those belong to the full controller set
// above.
void InsrtADT74XXCntrlPollWithIntFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusADT74XXController;
    b->pProcess = HandlerProcessADT74XXController;
}

void InsrtADT74XXCntrlPollOnlyFuncs(OSFEATUREHNDLERS *b) { InsrtADT74XXControllerFuncs(b); }

// The blowout node gets its own small Init, which just sets the mode, so the controller's chip
// set-up is not repeated through this node.
void InsrtADT74XXControllerBlowoutFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pInit = HandlerInitADT74XXBlowout;
    b->pSetup = OsHndHandlerSetup;
    b->pBlowout = HandlerBlowoutADT74XXController;
}

// There is no Init slot because the controller's Init brings up each claimed fan through
// ADT74XXInitFan.
void InsrtADT74XXFanFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pEnable = HandlerEnableADT74XXFan;
    b->pDisable = HandlerDisableADT74XXFan;
    b->pReadStatus = HandlerReadStatusADT74XXFan;
    b->pProcess = HandlerProcessADT74XXFan;
}

void InsrtADT74XXFanPollWithIntFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pReadStatus = HandlerReadStatusADT74XXFan;
    b->pProcess = HandlerProcessADT74XXFan;
}

void InsrtADT74XXFanPollOnlyFuncs(OSFEATUREHNDLERS *b) { InsrtADT74XXFanFuncs(b); }

int HandlerInsrtADT74XXController(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (!valid_ctlr(hd, index) || !block) return 1;
    static const INSRTFUNCBLOCK fillers = {InsrtADT74XXControllerFuncs, InsrtADT74XXCntrlPollWithIntFuncs,
                                           InsrtADT74XXCntrlPollOnlyFuncs, InsrtADT74XXControllerBlowoutFuncs};
    block->pFtrMechs = ctlr_mechs(hd, index);
    // Any nonzero answer from the insert routine becomes 1, so the caller sees just 0 for done and
    // 1 for failed.
    return OsHndHandlerInsrt(hd, ctlr_mechs(hd, index), index, block, &fillers) ? 1 : 0;
}

int HandlerInsrtADT74XXFan(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    // The last filler is null: a fan has no blowout operation of its own, and the controller's
    // blowout updates the speed state of the fans it claimed.
    static const INSRTFUNCBLOCK fillers = {InsrtADT74XXFanFuncs, InsrtADT74XXFanPollWithIntFuncs,
                                           InsrtADT74XXFanPollOnlyFuncs, nullptr};
    return FanInsert(hd, index, block, &fillers);
}

// ---- discovery -----------------------------------------------------------------------------------

namespace {

// Takes over each fan whose link names this controller's id and carries the fan flag, then works
// out the chip registers that serve it. Later code finds the fan through ulFanMask and its
// registers through the link's channel. A fan of another type, or with a channel or tachometer out
// of range, is reported and left unclaimed.
void claim_fans(HEALTH_DATA *hd, std::uint8_t c) {
    ADT74XXCTLRDATA *d = ADT74XXData(hd, c);
    const std::uint8_t id = ctlr(hd, c).CommonInfo.ucId;
    for (std::uint8_t f = 0; f < MGMT_MAX_FANS; ++f) {
        ADT74XXLINK *l = fan_link(hd, f);
        if (!is_link(l) || l->ucLinkCtlr != id || !(l->ucLinkFlags & LINK_FAN_CTLR)) continue;
        const std::uint8_t sub = fan(hd, f).CommonInfo.ucTypeOf;
        // the channel and tachometer index register tables and shift a bit
        if (!is_7463_sub(sub) || l->ucLinkChannel >= ADT74XX_FANS || l->ucLinkTach >= 4) {
            ADT_WARN("ADT74XX Unknown Fan!  0x%02X\n", sub);
            continue;
        }
        // From here on the link holds the controller's index and no longer its id. The fan
        // operations and the blowout check use it directly as an index.
        l->ucLinkCtlr = c;
        d->ulFanMask |= 1u << f;
        ADT74XXFANREGS &r = d->Fan[l->ucLinkChannel];
        const std::uint8_t t = l->ucLinkTach;
        // A fan without a fan block is judged by its tachometer. Tachometer 2, for example, gets
        // its count and its minimum at 4 above the base registers, and its status and mask bit is
        // 0x04 << 2 = 0x10. A fan block fan gets none of this, and its empty mask later keeps
        // ADT74XXInitFan from unmasking anything.
        if (!(l->ucLinkFlags & LINK_FANBLK)) {
            r.Tach.ucReg = std::uint8_t(ADT7463_TACH + 2 * t);
            r.TachMin.ucReg = std::uint8_t(ADT7463_TACH_MIN + 2 * t);
            r.ucStatusIndex = 1;
            r.ucStatusBit = std::uint8_t(0x04 << t);
            clear_and_fill(r.IntMask, ADT7463_INT_MASK2, std::uint8_t(0x04 << t));
        }
        clear_and_fill(r.Duty, std::uint8_t(ADT7463_DUTY + l->ucLinkChannel), 0);
        clear_and_fill(r.PwmConfig, std::uint8_t(ADT7463_PWM_CONFIG + l->ucLinkChannel), 0);
    }
}

// Works like claim_fans, but fills the table by channel: ucSensorMask says which channels are in
// use and ucSensorIndex leads from a channel back to the sensor's record.
void claim_sensors(HEALTH_DATA *hd, std::uint8_t c) {
    ADT74XXCTLRDATA *d = ADT74XXData(hd, c);
    const std::uint8_t id = ctlr(hd, c).CommonInfo.ucId;
    for (std::uint8_t t = 0; t < MGMT_MAX_THERMAL_SENSORS; ++t) {
        ADT74XXLINK *l = temp_link(hd, t);
        if (!is_link(l) || l->ucLinkCtlr != id || !(l->ucLinkFlags & LINK_TEMP_CTLR)) continue;
        const std::uint8_t sub = hd->TempData[t].CommonInfo.ucTypeOf;
        const std::uint16_t desc = hd->TempData[t].TempBasic.TempDescriptor;
        const std::uint8_t n = l->ucLinkChannel;
        const bool known = sub == TEMP_SUB_7463_A || sub == TEMP_SUB_7463_B || sub == TEMP_SUB_7461;
        // The channel is checked before it is used, because it both indexes the sensor tables and
        // shifts a bit into an eight-bit mask.
        if (!known || n >= ADT74XX_SENSORS) {
            ADT_WARN("ADT74XX Unknown TEMP!  0x%02X\n", sub);
            continue;
        }
        d->ucSensorMask |= std::uint8_t(1u << n);
        d->ucSensorIndex[n] = t;
        ADT74XXSENSORREGS &s = d->Sensor[n];
        std::memset(&s, 0, sizeof s);
        // This chip has separate read and write addresses for its limits and its configuration.
        // Only the remote channel has a fault bit; the local one gets 0, which sensor_present
        // takes as present.
        if (sub == TEMP_SUB_7461) {
            const bool remote = desc & bit_Remote;
            s.ucValueReg = remote ? ADT7461_REMOTE : ADT7461_LOCAL;
            s.Limit.ucReadReg = remote ? ADT7461_REMOTE_HIGH_R : ADT7461_LOCAL_HIGH_R;
            s.Limit.ucWriteReg = remote ? ADT7461_REMOTE_HIGH_W : ADT7461_LOCAL_HIGH_W;
            s.ucFaultIndex = 0;
            s.ucFaultBit = remote ? 0x40 : 0;
            s.AlertMask = {ADT7461_CONFIG_R, ADT7461_CONFIG_W, 0x80};
        } else {
            // The value registers lie one apart and the limits two apart. Channel 1 therefore
            // reads at base + 1, has its limit at base + 2 and uses 0x10 << 1 = 0x20 as its alert
            // mask.
            s.ucValueReg = std::uint8_t(ADT7463_TEMP + n);
            clear_and_fill(s.Limit, std::uint8_t(ADT7463_TEMP_LIMIT + 2 * n), 0);
            s.ucFaultIndex = 1;
            // The second remote is tested first, so a descriptor with both remote bits set gets
            // 0x80. A sensor with neither bit has no fault bit.
            s.ucFaultBit = (desc & bit_2ndRemote) ? 0x80 : (desc & bit_Remote) ? 0x40 : 0;
            clear_and_fill(s.AlertMask, ADT7463_INT_MASK1, std::uint8_t(0x10 << n));
        }
        l->ucLinkCtlr = c;
    }
}

// Caches the status registers for the fan and sensor code, which looks at the cached bytes and not
// at the chip. After a failed read the previous byte stays in place.
void read_int_status(HEALTH_DATA *hd, std::uint8_t c) {
    ADT74XXCTLRDATA *d = ADT74XXData(hd, c);
    for (int i = 0; i < d->ucNumIntStatus && i < 2; ++i) {
        std::uint8_t v = 0;
        if (ADT74XXRead1Byte(hd, c, d->IntStatus[i].ucReadReg, &v))
            d->IntStatus[i].ucData = v;
        else
            ADT_OUT("ADT74XXReadStatus FAILED to READ INTR status!\n");
    }
}

// Presence is deduced from the fault bit in the cached status, so read_int_status has to run
// first. A sensor with no fault bit cannot be found missing.
bool sensor_present(ADT74XXCTLRDATA *d, int n) {
    const ADT74XXSENSORREGS &s = d->Sensor[n];
    if (!s.ucFaultBit) return true;
    return !(d->IntStatus[s.ucFaultIndex & 1].ucData & s.ucFaultBit);
}

}  // namespace

// ---- controller operations ------------------------------------------------------------------------

std::uint32_t HandlerInitADT74XXController(HEALTH_DATA *hd, std::uint8_t c) {
    // Each path through this function returns 0, so success is not visible in the return value. A
    // controller whose Init stopped early is recognised by its missing bit_Avail.
    if (!valid_ctlr(hd, c)) return 0;
    FANCTLRDATA &k = ctlr(hd, c);
    ADT74XXCTLRDATA *d = ADT74XXData(hd, c);
    const SHAFTMECHBLOCK *mb = reinterpret_cast<const SHAFTMECHBLOCK *>(k.Mechanisms);
    // A zero first byte means that the interrupt mechanism is empty. The flag then turns the mask
    // operations into no-ops and skips the interrupt set-up here and in Enable and Disable.
    if (reinterpret_cast<const std::uint8_t *>(&mb->MechInterrupt)[0] == 0) d->ucChipFlags |= ADT_CHIP_NO_INTERRUPT;
    const std::uint8_t sub = k.CommonInfo.ucTypeOf;
    if (is_7463_sub(sub)) {
        d->ucChipFlags |= ADT_CHIP_7463;
        d->ucNumIntStatus = 2;
        // The current data byte is passed back in, so that filling in the register address does
        // not wipe the cached status.
        clear_and_fill(d->IntStatus[0], ADT7463_INT1, d->IntStatus[0].ucData);
        clear_and_fill(d->IntStatus[1], ADT7463_INT2, d->IntStatus[1].ucData);
    } else if (sub == SUB_7461) {
        d->ucNumIntStatus = 1;
        clear_and_fill(d->IntStatus[0], ADT7461_STATUS, d->IntStatus[0].ucData);
        // Reads the whole register range for the trace output alone; none of the values is kept.
        for (std::uint8_t r = 0; r <= ADT7461_LAST_REG; ++r) {
            std::uint8_t v = 0;
            if (ADT74XXRead1Byte(hd, c, r, &v)) ADT_OUT("ADT7461 Reg: 0x%02X, Data: 0x%02X\n", r, v);
        }
    } else {
        // Clearing bit_Detected makes Init leave just below, and it also makes a later Enable
        // answer 1.
        k.CommonInfo.FeatureState &= ~bit_Detected;
        ADT_WARN("ADT74XX Unknown CTLR!  0x%02X\n", sub);
    }
    if (!(k.CommonInfo.FeatureState & bit_Detected)) return 0;

    KindSetupPass(hd, c, k.Mechanisms);

    // A controller with an interrupt must get its mechanisms initialized before it may become
    // available. A zero answer stops here, with nothing claimed and bit_Avail not set by this
    // pass.
    if (!(d->ucChipFlags & ADT_CHIP_NO_INTERRUPT) && !OsHndHandlerInitialize(hd, k.Mechanisms, c)) return 0;
    k.CommonInfo.FeatureState |= bit_Avail;
    k.CommonInfo.DeviceState |= bit_PhysicallyPresent;
    // The flag is set before the claim, so a repeated Init goes on with the masks and links from
    // the first one.
    if (!discovered[c]) {
        discovered[c] = true;
        claim_fans(hd, c);
        claim_sensors(hd, c);
    }

    const std::uint16_t length = d->Entry.usInitDataLength;
    if (d->Entry.ucCntlrParam == 1 && length) {
        IIC_MASTER *m = master(hd, c);
        // The table is pairs of register and value. Testing i + 1 drops an odd last byte: a length
        // of 5 handles the pairs at 0 and 2 and ignores byte 4. The loop also ends at the size of
        // the table and does not start without a bus master.
        for (std::uint32_t i = 0; m && i + 1 < length && i + 1 < sizeof d->Entry.ucInitTable; i += 2) {
            std::uint8_t addr = chip_mech(hd, c)[2];
            const std::uint8_t reg = d->Entry.ucInitTable[i];
            // The read comes before the write, so the read-back area records what each register
            // held before the table changed it: the register number at i, the old value at i + 1.
            d->ucInitReadBack[i] = reg;
            if (IICGenericRead(hd, &m->EnginePtrs, &addr, reg, &d->ucInitReadBack[i + 1], 0, 1, 0, m->ucEngineNumber))
                ADT_OUT("ADT74XX Init: Can Not Read Reg: 0x%02X\n", reg);
            addr = chip_mech(hd, c)[2];
            if (IICGenericWrite(hd, &m->EnginePtrs, &addr, reg, d->Entry.ucInitTable[i + 1], 0, 1, 0,
                                m->ucEngineNumber))
                ADT_OUT("ADT74XX Init: Can Not Write Reg: 0x%02X\n", reg);
        }
    }

    // The fans come after the init table because ADT74XXInitFan reads the tachometer minimum and
    // the PWM configuration, which the table may just have written.
    for (std::uint8_t f = 0; f < hd->FanHeader.ucNumSupportedByChassis && f < MGMT_MAX_FANS; ++f)
        if (d->ulFanMask & (1u << f)) ADT74XXInitFan(hd, c, f);
    // The sensor loop below decides presence from these cached bytes, so they have to be fresh
    // before it starts.
    read_int_status(hd, c);

    for (int n = 0; n < ADT74XX_SENSORS; ++n) {
        if (!(d->ucSensorMask & (1u << n))) continue;
        const std::uint8_t t = d->ucSensorIndex[n];
        TEMPERATUREBLOCKS &tb = hd->TempData[t];
        const bool here = sensor_present(d, n);
        // A missing sensor loses bit_Avail as well, and sensors_enabled then passes over it when
        // the controller is enabled.
        SET_BIT(tb.CommonInfo.DeviceState, bit_PhysicallyPresent, here);
        SET_BIT(tb.CommonInfo.FeatureState, bit_Avail, here);
        if (!here) continue;
        std::uint8_t v = 0;
        if (ADT74XXRead1Byte(hd, c, d->Sensor[n].ucValueReg, &v)) {
            TempFields(hd, t)->Entry.ucCelciusTemperature = v;
            tb.TempNumbers.ucTemperatureIsValid = 1;
            tb.TempNumbers.ucCelciusTemperature = v;
        }
        // An additional instance leaves the limit and the alert mask of the chip alone;
        // ADT74XXProcessTempData makes the same exception.
        if (tb.TempBasic.TempDescriptor & bit_AdditionalInstance) continue;
        ADT74XXClearMask(hd, c, &d->Sensor[n].AlertMask);
        // Loads the threshold from the sensor's record into the chip, so that the chip's own alert
        // and the comparison made during polling use the same number.
        ADT74XXWrite1Byte(hd, c, d->Sensor[n].Limit.ucWriteReg, tb.TempNumbers.ucCelciusThreshold);
    }
    return 0;
}

// Brings up one claimed fan. It starts in state 1, as if working, and falls back to 0 when its
// tachometer minimum cannot be read or when it is not available. ADT74XXProcessFanData has no
// branch for 0, so such a fan is no longer judged.
void ADT74XXInitFan(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t f) {
    ADT74XXCTLRDATA *d = ADT74XXData(hd, c);
    FANPRIVFIELDS *p = FanFields(hd, f);
    FANBLOCKS &fb = fan(hd, f);
    ADT74XXFANREGS &r = fan_regs(d, hd, f);
    p->ucFanState = 1;
    const SHAFTMECHBLOCK *mb = reinterpret_cast<const SHAFTMECHBLOCK *>(fan_mechs(hd, f));
    if (has_presence(hd, f) || has_fanblk(hd, f)) {
        // No polling bundle exists during Init, so a zeroed one is built on the stack to let the
        // normal status reading run. It must not be kept after the call.
        STATEMACHINEBUNDLE b;
        FTRSTATE state;
        std::memset(&b, 0, sizeof b);
        std::memset(&state, 0, sizeof state);
        b.pHealthData = hd;
        b.pFtrState = &state;
        ADT74XXReadStatusExternalFan(&b, c, f);
    }
    if (has_presence(hd, f)) OsasmInitGPIO(hd, reinterpret_cast<const std::uint8_t *>(&mb->MechPresence));
    if (has_fanblk(hd, f)) OsasmInitGPIO(hd, reinterpret_cast<const std::uint8_t *>(&mb->MechStatus));
    // The minimum has to be read before the status, because ADT74XXReadStatusInternalFan compares
    // the running count with it.
    if (!has_fanblk(hd, f) && (fdesc(hd, f) & FANDESCRIPTOR::bit_TachForFault)) {
        if (!ADT74XXRead2Bytes(hd, c, &r.TachMin)) {
            ADT_OUT("ADT74XX: Can Not Read TachMin!\n");
            p->ucFanState = 0;
        } else {
            ADT74XXReadStatusInternalFan(hd, c, f);
        }
    }
    // With neither a presence mechanism nor the hot-plug bit there is no way to notice that the
    // fan is gone, so it counts as present. The read routines apply the same rule.
    if (!has_presence(hd, f) && !(fdesc(hd, f) & FANDESCRIPTOR::bit_HotPlug))
        fb.CommonInfo.DeviceState |= bit_PhysicallyPresent;
    if (present(fb.CommonInfo)) {
        REDGROUP *g = fan_group(hd, f);
        // Only a fan block that can be redundant by itself is added to the counts here. The group
        // pointer may be null, in which case there is nothing to count.
        if ((fdesc(hd, f) & FANDESCRIPTOR::bit_FanBlkRedCapable) && g) {
            g->usPresent++;
            g->usWorkingPresent++;
            g->usWorking++;
        }
        if (fb.CommonInfo.RedGroup & bit_RedundantCapable) FanReevaluate(hd, f, 0);
        fb.CommonInfo.FeatureState |= bit_Avail;
    } else {
        // An absent hot-plug fan stays available, since it may be inserted later. An absent fixed
        // fan becomes unavailable, and the next test puts it in state 0.
        SET_BIT(fb.CommonInfo.FeatureState, bit_Avail, fdesc(hd, f) & FANDESCRIPTOR::bit_HotPlug);
    }
    // The interrupt is unmasked only for a tachometer fan that is still in state 1 and has a mask
    // bit. After a failed read of the minimum the state is 0 and the mask stays as it is.
    if (!(fb.CommonInfo.FeatureState & bit_Avail))
        p->ucFanState = 0;
    else if ((fdesc(hd, f) & FANDESCRIPTOR::bit_TachForFault) && p->ucFanState == 1 && r.IntMask.ucData)
        ADT74XXClearMask(hd, c, &r.IntMask);
    if (r.PwmConfig.ucReadReg) ADT74XXRead1Byte(hd, c, r.PwmConfig.ucReadReg, &r.ucSavedPwmConfig);
}

std::uint32_t HandlerPostInitADT74XXController(HEALTH_DATA *hd, std::uint8_t c) {
    // A controller whose Init did not get as far as bit_Avail leaves its fans alone here.
    if (!valid_ctlr(hd, c) || !(ctlr(hd, c).CommonInfo.FeatureState & bit_Avail)) return 0;
    for (std::uint8_t f = 0; f < MGMT_MAX_FANS; ++f)
        if (ADT74XXData(hd, c)->ulFanMask & (1u << f)) HandlerPostInitBasicFan(hd, f);
    return 0;
}

namespace {
// Switching on passes over sensors that Init found missing; switching off clears the bit on each
// claimed sensor, whether available or not.
void sensors_enabled(HEALTH_DATA *hd, std::uint8_t c, bool on) {
    ADT74XXCTLRDATA *d = ADT74XXData(hd, c);
    for (int n = 0; n < ADT74XX_SENSORS; ++n) {
        if (!(d->ucSensorMask & (1u << n))) continue;
        COMMONFEATUREINFO &ci = hd->TempData[d->ucSensorIndex[n]].CommonInfo;
        if (on && !(ci.FeatureState & bit_Avail)) continue;
        SET_BIT(ci.FeatureState, bit_Enabled, on);
    }
}
}  // namespace

std::uint32_t HandlerEnableADT74XXController(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t presence,
                                             std::uint8_t status, std::uint8_t act) {
    if (!valid_ctlr(hd, c)) return 1;
    COMMONFEATUREINFO &ci = ctlr(hd, c).CommonInfo;
    if ((ci.FeatureState & (bit_Detected | bit_Avail)) != (bit_Detected | bit_Avail)) return 1;
    // A repeated Enable counts as done and does not touch the hardware again.
    if (ci.FeatureState & bit_Enabled) return 0;
    if (ADT74XXData(hd, c)->ucChipFlags & ADT_CHIP_NO_INTERRUPT) act = 0;
    // OsHndHandlerEnable answers 1 for done
    if (act && !OsHndHandlerEnable(hd, ctlr_mechs(hd, c), presence, status, 1, 1)) {
        // bit_Enabled is not set yet at this point, so Disable makes no hardware call here; it
        // just clears the enabled bits of the controller and its sensors.
        HandlerDisableADT74XXController(hd, c, presence, status, act);
        ci.FeatureState &= ~bit_Enabled;
        return 1;
    }
    ci.FeatureState |= bit_Enabled;
    sensors_enabled(hd, c, true);
    return 0;
}

std::uint32_t HandlerDisableADT74XXController(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t presence,
                                              std::uint8_t status, std::uint8_t act) {
    if (!valid_ctlr(hd, c)) return 1;
    COMMONFEATUREINFO &ci = ctlr(hd, c).CommonInfo;
    if (ADT74XXData(hd, c)->ucChipFlags & ADT_CHIP_NO_INTERRUPT) act = 0;
    // The hardware is switched off only for a controller that is detected, available and enabled.
    // If that fails, the function returns 1 before any bit changes, so the records still say
    // enabled, which matches the hardware.
    const std::uint8_t all = bit_Detected | bit_Avail | bit_Enabled;
    if ((ci.FeatureState & all) == all && act && !OsHndHandlerEnable(hd, ctlr_mechs(hd, c), presence, status, 1, 0))
        return 1;
    ci.FeatureState &= ~bit_Enabled;
    sensors_enabled(hd, c, false);
    return 0;
}

void HandlerReadStatusADT74XXController(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    HEALTH_DATA *hd = b->pHealthData;
    const std::uint8_t c = b->pCurrFtr->ucFtrIndex;
    if (!valid_ctlr(hd, c)) return;
    ADT74XXCTLRDATA *d = ADT74XXData(hd, c);
    // Has to run first: the fan readings below test their fault bits in the bytes cached here.
    read_int_status(hd, c);
    for (std::uint8_t f = 0; f < MGMT_MAX_FANS; ++f) {
        if (!(d->ulFanMask & (1u << f))) continue;
        // A fan with a presence mechanism but no fan block goes through both routines: the first
        // settles whether it is there, the second judges its tachometer. A fan with a fan block
        // takes its verdict from the block and skips the tachometer.
        if (has_fanblk(hd, f) || has_presence(hd, f)) ADT74XXReadStatusExternalFan(b, c, f);
        if (!has_fanblk(hd, f)) ADT74XXReadStatusInternalFan(hd, c, f);
    }
    for (int n = 0; n < ADT74XX_SENSORS; ++n) {
        if (!(d->ucSensorMask & (1u << n))) continue;
        TEMPERATUREBLOCKS &tb = hd->TempData[d->ucSensorIndex[n]];
        if (!present(tb.CommonInfo)) continue;
        std::uint8_t v = 0;
        if (ADT74XXRead1Byte(hd, c, d->Sensor[n].ucValueReg, &v)) {
            // The old reading has to be saved before the next line overwrites it.
            tb.TempNumbers.ucPrevTemperature = tb.TempNumbers.ucCelciusTemperature;
            tb.TempNumbers.ucCelciusTemperature = v;
            tb.TempNumbers.ucTemperatureIsValid = 1;
            TempFields(hd, d->ucSensorIndex[n])->Entry.ucCelciusTemperature = v;
        } else {
            // A failed read withdraws only the valid flag; the last temperature stays in the
            // record.
            tb.TempNumbers.ucTemperatureIsValid = 0;
            ADT_OUT("Failed to read temperature from thermal sensor %d!\n", d->ucSensorIndex[n]);
        }
    }
}

void ADT74XXReadStatusInternalFan(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t f) {
    ADT74XXCTLRDATA *d = ADT74XXData(hd, c);
    ADT74XXFANREGS &r = fan_regs(d, hd, f);
    FANBLOCKS &fb = fan(hd, f);
    if (!has_presence(hd, f) && !(fdesc(hd, f) & FANDESCRIPTOR::bit_HotPlug))
        fb.CommonInfo.DeviceState |= bit_PhysicallyPresent;
    // Without a count there is nothing to judge, so the fan keeps its previous verdict and its
    // previous speed.
    if (!ADT74XXRead2Bytes(hd, c, &r.Tach)) {
        ADT_OUT("ADT74XX: Can Not Read Tachometer\n");
        return;
    }
    std::uint8_t duty = 0;
    if (!ADT74XXRead1Byte(hd, c, r.Duty.ucReadReg, &duty)) ADT_OUT("ADT74XX: Can Not Read PWM Output\n");
    // The count measures the time between pulses, so a larger count is a slower fan. With a
    // minimum of 1000, a count of 900 clears the failed bit. A count of 1200 sets it only if the
    // chip's cached status bit is set too; otherwise the last verdict stands.
    const std::uint16_t count = r.Tach.value();
    // 0xFFFF is a stopped fan: no pulses in the measuring window
    if (count <= r.TachMin.value() && count != TACH_NONE)
        fb.CommonInfo.DeviceState &= ~bit_PhysicallyFailed;
    else if (d->IntStatus[r.ucStatusIndex & 1].ucData & r.ucStatusBit)
        fb.CommonInfo.DeviceState |= bit_PhysicallyFailed;
    ADT74XXCalculateFanSpeed(hd, c, f);
}

// Turns a mechanism's raw reading into the value the fan code works with: 0 or 1 for the presence
// and status kinds, the untouched number for a fan block. Two kinds perform a write instead and
// return 0, as does an unknown kind.
std::uint32_t ADT74XXExternMechValue(STATEMACHINEBUNDLE *b, const std::uint8_t *mech) {
    const std::uint32_t v = OsHndHandlerRead(b, mech);
    const std::uint8_t kind = mech[0], sub = mech[1];
    // Flag 0x02 compares with the expected value instead of testing for nonzero, and a missing
    // flag 0x04 inverts the result. With an expected value of 2 and a reading of 2, flags 0x06
    // give 1 and flags 0x02 give 0.
    auto compare = [v](std::uint8_t flags, std::uint8_t expected) -> std::uint32_t {
        const bool hit = (flags & 0x02) ? v == expected : v != 0;
        return (flags & 0x04) ? (hit ? 1 : 0) : (hit ? 0 : 1);
    };
    // Bit 0x20 selects the polarity: set, a nonzero reading gives 1; clear, a zero reading does.
    if (kind == 0x20 && sub == 2) return (mech[3] & 0x20) ? (v != 0) : (v == 0);
    if (kind == 0x20 && sub == 3) return compare(mech[9], mech[13]);
    if (kind == 0x22 && sub == 2) return compare(mech[4], mech[6]);
    if (kind == 0x20 && sub == 7) return v;   // a fan block state
    if (kind == 0x20 && sub == 4) {
        // a set-up mechanism in the slot: its scan-chain write
        ASICDATA *a = (mech[19] & 7) == 0 ? &b->pHealthData->AsicData : nullptr;
        // Only a mechanism whose low three bits of byte 19 are 0 has an ASIC here. For other
        // numbers the pointer is null and the write is skipped.
        if (a && a->pOSadvsm) {
            ASICMECHREQUEST req;
            std::memset(&req, 0, sizeof req);
            req.ucOperation = ASICOP_SCAN_WRITE;
            req.ucScanOffset = mech[16];
            req.ucAndMask = mech[17];
            req.ucOrMask = mech[18];
            // Bit 0 of byte 15 applies the AND mask and bit 1 the OR mask, each on its own: 0x02
            // asks for the OR alone.
            req.bApplyAnd = mech[15] & 1;
            req.bApplyOr = (mech[15] >> 1) & 1;
            req.pAsic = a;
            req.pHealth = b->pHealthData;
            a->pOSadvsm(&req);
        }
        return 0;
    }
    if (kind == 0x22 && sub == 3) {
        // the device byte read, masked (AND with flag bit 0, OR with bit 1) and written back
        IIC_MASTER *m = nullptr;
        if (SetptrMasterIICPtrs(&m, b->pHealthData, mech) != 0 || !m) return 0;
        std::uint8_t addr = mech[2], byte = 0;
        // A failed read returns before the write, because the bits outside the masks would be
        // unknown.
        if (IICSimpleRead(b->pHealthData, &m->EnginePtrs, &addr, &byte, 0, 0, 1, m->ucEngineNumber) != 0) return 0;
        // The AND runs before the OR, so the OR can set bits that the AND has just cleared: 0xF3
        // with AND 0x0F and OR 0x40 becomes 0x03 and then 0x43.
        if (mech[4] & 1) byte &= mech[5];
        if (mech[4] & 2) byte |= mech[6];
        IICSimpleWrite(b->pHealthData, &m->EnginePtrs, &addr, byte, 0, 0, 1, m->ucEngineNumber);
        return 0;
    }
    return 0;
}

void ADT74XXReadStatusExternalFan(STATEMACHINEBUNDLE *b, std::uint8_t c, std::uint8_t f) {
    HEALTH_DATA *hd = b->pHealthData;
    ADT74XXCTLRDATA *d = ADT74XXData(hd, c);
    FANBLOCKS &fb = fan(hd, f);
    FANPRIVFIELDS *p = FanFields(hd, f);
    const SHAFTMECHBLOCK *mb = reinterpret_cast<const SHAFTMECHBLOCK *>(fan_mechs(hd, f));
    if (has_presence(hd, f)) {
        // The old presence is saved before the new reading replaces it. ADT74XXProcessFanData
        // compares the two to tell a fan pulled just now from one that was already gone.
        p->ucLastPresent = present(fb.CommonInfo) ? 1 : 0;
        const bool here = ADT74XXExternMechValue(b, reinterpret_cast<const std::uint8_t *>(&mb->MechPresence)) != 0;
        SET_BIT(fb.CommonInfo.DeviceState, bit_PhysicallyPresent, here);
    } else if (!(fdesc(hd, f) & FANDESCRIPTOR::bit_HotPlug)) {
        fb.CommonInfo.DeviceState |= bit_PhysicallyPresent;
    }
    // An absent fan that is not in a redundant group also counts as failed. One in a group does
    // not, and its loss is left to the group's evaluation.
    if (!present(fb.CommonInfo) && !(fb.CommonInfo.RedGroup & bit_RedundantCapable))
        fb.CommonInfo.DeviceState |= bit_PhysicallyFailed;
    // The fan block is read only while the fan is present; for an absent fan the degraded bit
    // stays as it was.
    if (present(fb.CommonInfo) && has_fanblk(hd, f)) {
        const std::uint32_t v = ADT74XXExternMechValue(b, reinterpret_cast<const std::uint8_t *>(&mb->MechStatus));
        const std::uint32_t bit = 1u << f;
        // A redundant fan block reports a state and not just good or bad. 3 is working, 1 and 2
        // are failed but not degraded, and 0 is failed and degraded. The degraded bit later
        // separates state 3 from state 4 and decides whether a speed is still shown.
        if (fdesc(hd, f) & FANDESCRIPTOR::bit_FanBlkRedCapable) {
            switch (v) {
            case 0:
                fb.CommonInfo.DeviceState |= bit_PhysicallyFailed;
                d->ulFanBlkDegraded |= bit;
                break;
            case 1:
            case 2:
                fb.CommonInfo.DeviceState |= bit_PhysicallyFailed;
                d->ulFanBlkDegraded &= ~bit;
                break;
            case 3:
                fb.CommonInfo.DeviceState &= ~bit_PhysicallyFailed;
                d->ulFanBlkDegraded &= ~bit;
                break;
            default:
                // An unexpected value changes neither bit, so the fan keeps its last verdict.
                ADT_WARN("ADT74XXReadStatusExternalFan invalid FANBLK state:  0x%x!\n", v);
                break;
            }
        } else {
            SET_BIT(fb.CommonInfo.DeviceState, bit_PhysicallyFailed, v == 0);
        }
    }
    ADT74XXCalculateFanSpeed(hd, c, f);
}

// Works out the speed in percent, either from the 12 V rail as measured by the controller named in
// the link, or from this controller's own PWM duty. The validity flag tells whether the reading
// succeeded; whether the number is shown depends on the state of the fan.
void ADT74XXCalculateFanSpeed(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t f) {
    ADT74XXCTLRDATA *d = ADT74XXData(hd, c);
    FANBLOCKS &fb = fan(hd, f);
    const ADT74XXLINK *l = fan_link(hd, f);
    unsigned pct = 0;
    bool ok = false;
    if (l->ucLinkFlags & LINK_12V) {
        // The flags from bit 5 up hold the measuring controller's index plus one. 0x40 >> 5 is 2
        // and means index 1; zero gives -1 and is rejected by the range check.
        const int v12 = (l->ucLinkFlags >> 5) - 1;
        if (v12 < 0 || v12 >= MGMT_MAX_FAN_CONTROLLERS || !is_7463_sub(ctlr(hd, std::uint8_t(v12)).CommonInfo.ucTypeOf)) {
            ADT_WARN("ADT74XX Unknown CTLR!  0x%02X\n",
                     v12 >= 0 && v12 < MGMT_MAX_FAN_CONTROLLERS ? ctlr(hd, std::uint8_t(v12)).CommonInfo.ucTypeOf : 0);
            fb.FanTool.ulVoltage = 0;
        } else {
            std::uint8_t low = 0, high = 0;
            if (!ADT74XXRead1Byte(hd, std::uint8_t(v12), ADT7463_EXT_RES, &low)) {
            } else if (!ADT74XXRead1Byte(hd, std::uint8_t(v12), ADT7463_12V, &high)) {
                fb.FanTool.ucVoltageIsValid = 0;
            } else {
                // The high byte and two extra bits form a ten-bit count, where 768 stands for 12
                // V. A count of 768 gives 1200, in hundredths of a volt, and 100 percent. A count
                // of 385 gives 38500 / 768 = 50, then 600 and 50 percent. The division comes
                // first, so the voltage moves in steps of 12.
                const std::uint32_t counts = std::uint32_t(high) * 4 + (low & 3);
                const std::uint32_t volts = counts * 100 / 768 * 12;
                fb.FanTool.ulVoltage = volts;
                fb.FanTool.ucVoltageIsValid = 1;
                fb.FanTool.ucControllerNum = c;
                pct = volts / 12;
                ok = true;
            }
        }
    } else {
        std::uint8_t duty = 0;
        if (ADT74XXRead1Byte(hd, c, fan_regs(d, hd, f).Duty.ucReadReg, &duty)) {
            // Scales the byte to percent in whole numbers: 128 gives 4992 / 100 = 49 and full
            // duty, 255, gives 99. It does not reach 100.
            pct = unsigned(duty) * 39 / 100;
            ok = true;
        }
    }
    fb.FanBasic.ucSpeedPctIsValid = ok ? 1 : 0;
    const bool fb_red = fdesc(hd, f) & FANDESCRIPTOR::bit_FanBlkRedCapable;
    // An absent or failed fan shows 0. The exception is a redundant fan block that has failed
    // without being degraded, which still reports its speed. The valid flag is not affected, so a
    // failed fan can show a valid 0.
    const bool shown = present(fb.CommonInfo) &&
                       (!failed(fb.CommonInfo) || (fb_red && !(d->ulFanBlkDegraded & (1u << f))));
    fb.FanBasic.ucSpeedPct = std::uint8_t(ok && shown ? pct : 0);
}

void HandlerProcessADT74XXController(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    HEALTH_DATA *hd = b->pHealthData;
    const std::uint8_t c = b->pCurrFtr->ucFtrIndex;
    if (!valid_ctlr(hd, c)) return;
    ADT74XXCTLRDATA *d = ADT74XXData(hd, c);
    for (std::uint8_t f = 0; f < MGMT_MAX_FANS; ++f)
        if (d->ulFanMask & (1u << f)) ADT74XXProcessFanData(hd, c, f);
    for (std::uint8_t n = 0; n < ADT74XX_SENSORS; ++n)
        if (d->ucSensorMask & (1u << n)) ADT74XXProcessTempData(hd, c, n);
    // Reports the pass as handled, whatever state the fans and sensors were found in.
    b->ucFtrOk = 1;
}

// Turns a sensor's configured reactions into action bits, logs the event and then files or cancels
// the shutdown request. The same path serves an alarm and its repair; ACTION_REPAIR, set by the
// caller, tells them apart.
void ThermalReaction(HEALTH_DATA *hd, OSACTION_INFO *req, std::uint8_t index) {
    if (!hd || !req || index >= MGMT_MAX_THERMAL_SENSORS) return;
    TEMPERATUREBLOCKS &t = hd->TempData[index];
    TEMPPRIVFIELDS *p = TempFields(hd, index);
    const std::uint16_t reaction = t.CommonInfo.Reaction;
    // This is a reference into the request, so the bits added below are already in it when the
    // event is logged.
    std::uint32_t &a = req->Action.ulAction;
    const bool repair = a & ACTION_REPAIR;
    if (reaction & bit_ShutdownReq) a |= ACTION_SHUTDOWN;
    if ((reaction & bit_Shutdown) && OSPtrs.GetEAAS && OSPtrs.GetEAAS() == 1) a |= ACTION_SHUTDOWN;
    if (reaction & bit_Blowout) {
        a |= ACTION_BLOWOUT;
        // The vote lets a sensor raise the request count here only once until its repair takes the
        // vote back. The blowout operation also lowers the count, so it may already be 0 by then;
        // the test keeps it from going below.
        if (!repair && p->ucBlowoutVote == 0) {
            p->ucBlowoutVote = 1;
            hd->ulBlowoutRequests++;
        } else if (repair && p->ucBlowoutVote == 1) {
            p->ucBlowoutVote = 0;
            if (hd->ulBlowoutRequests) hd->ulBlowoutRequests--;
        }
    }
    if (reaction & bit_DisplayWarning) a |= ACTION_WARNING;
    if (reaction & bit_DedicatedIndicator) {
        // A sensor without an id gets its index plus one, for example 5 at index 4, and keeps it;
        // the shutdown request below uses that id.
        if (t.CommonInfo.ucId == 0) t.CommonInfo.ucId = std::uint8_t(index + 1);
        if (hd->CruStatus & CRU_HLED1) {
            // Looks at the action bits collected so far, so the shutdown and warning reactions
            // have to be handled before the indicator.
            const bool serious = (a & (ACTION_SHUTDOWN | ACTION_WARNING)) != 0;
            CRUCALLS rec;
            std::memset(&rec, 0, sizeof rec);
            rec.ucCallType = 2;
            rec.ucFunction = 3;
            rec.ucSubFunction = serious ? 1 : 0;
            CruSetState(&rec, hd, serious ? 2 : 4, 2, (t.CommonInfo.Location & bit_ExternalAccess) ? 1 : 0);
        }
    }
    // The event is logged before the early return, so a sensor that asks for no shutdown still
    // gets its entry.
    OsimlLogEvent(hd, req, index, 0);
    if (!(a & ACTION_SHUTDOWN)) return;
    SHUTDOWNREQUEST &r = hd->TempShutdownRequest;
    // Set ahead of the repair branch because cancelling passes the same request record.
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

// Compares the last reading with the threshold and reacts once for each crossing. ucAlarmLatched
// remembers that the alarm was raised, so a sensor that stays hot logs nothing more until it has
// come back down and crossed again.
void ADT74XXProcessTempData(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t n) {
    ADT74XXCTLRDATA *d = ADT74XXData(hd, c);
    const std::uint8_t i = d->ucSensorIndex[n];
    TEMPERATUREBLOCKS &t = hd->TempData[i];
    TEMPPRIVFIELDS *p = TempFields(hd, i);
    const std::uint8_t was = t.TempBasic.bOverThreshold;
    OSACTION_INFO req;
    std::memset(&req, 0, sizeof req);
    req.Action.usDeviceType = DEV_TEMP2;
    req.Action.ulAction = TEMP_ACTION;
    // Both bytes are compared as signed numbers: 0xF0 is -16 and lies below a threshold of 60. A
    // reading equal to the threshold is not over it.
    if (std::int8_t(t.TempNumbers.ucCelciusTemperature) <= std::int8_t(t.TempNumbers.ucCelciusThreshold)) {
        t.TempBasic.bOverThreshold = 0;
        if (p->ucAlarmLatched == 1) {
            p->ucAlarmLatched = 0;
            ADT_OUT("Thermal sensor %d has dropped below its threshold\n", i);
            // Asks the blowout operation to look at the fans and sensors again; the same count is
            // raised when the threshold is exceeded.
            hd->ulBlowoutRequests++;
            req.Action.ulAction |= ACTION_REPAIR;
            ThermalReaction(hd, &req, i);
        }
    } else {
        t.TempBasic.bOverThreshold = 1;
        if (p->ucAlarmLatched == 0) {
            p->ucAlarmLatched = 1;
            ADT_OUT("Thermal sensor %d has exceeded its threshold\n", i);
            hd->ulBlowoutRequests++;
            ThermalReaction(hd, &req, i);
        }
    }
    if (was == t.TempBasic.bOverThreshold || (t.TempBasic.TempDescriptor & bit_AdditionalInstance)) return;
    // While the sensor is over its threshold its alert stays masked, so a condition already known
    // does not keep interrupting. It is unmasked once the reading is back in range.
    if (t.TempBasic.bOverThreshold)
        ADT74XXSetMask(hd, c, &d->Sensor[n].AlertMask);
    else
        ADT74XXClearMask(hd, c, &d->Sensor[n].AlertMask);
}

namespace {
OSACTION_INFO fan_event(std::uint32_t code) {
    OSACTION_INFO r;
    std::memset(&r, 0, sizeof r);
    r.Action.usDeviceType = DEV_FAN;
    r.Action.ulAction = code;
    return r;
}
void fan_react(HEALTH_DATA *hd, std::uint8_t f, std::uint32_t code) {
    OSACTION_INFO r = fan_event(code);
    BasicFanReaction(hd, f, &r, fan(hd, f).CommonInfo.Reaction);
}
void fan_single(HEALTH_DATA *hd, std::uint8_t f, std::uint16_t reaction) {
    OSACTION_INFO r = fan_event(0);
    DealWithSingleBasicFan(hd, f, &r, reaction);
}
void fan_single(HEALTH_DATA *hd, std::uint8_t f) { fan_single(hd, f, fan(hd, f).CommonInfo.Reaction); }
}  // namespace

// Runs the fan's state machine on the bits the read pass left. 1 is working, 2 is a hot-plug fan
// that is out, 3 is a fan to be judged again, 4 is a degraded fan block and 5 is a fixed fan that
// is gone. A fan that fails in place goes from 1 to 3 and stays there; pulled, it goes to 2; put
// back working, it passes through 3 to 1 in a single pass.
void ADT74XXProcessFanData(HEALTH_DATA *hd, std::uint8_t c, std::uint8_t f) {
    ADT74XXCTLRDATA *d = ADT74XXData(hd, c);
    FANPRIVFIELDS *p = FanFields(hd, f);
    FANBLOCKS &fb = fan(hd, f);
    const std::uint8_t start = p->ucFanState;
    const bool hot = fdesc(hd, f) & FANDESCRIPTOR::bit_HotPlug;
    const bool degraded = d->ulFanBlkDegraded & (1u << f);
    bool left1 = false, from3 = false;
    // every state either stops or moves on; the table has no loop without a stop
    for (int step = 0; step < 8; ++step) {
        const bool here = present(fb.CommonInfo), bad = failed(fb.CommonInfo);
        const std::uint8_t s = p->ucFanState;
        if (s == 1) {
            if (here && !bad) break;
            const bool capable = fb.CommonInfo.RedGroup & bit_RedundantCapable;
            REDGROUP *g = capable ? fan_group(hd, f) : nullptr;
            if (capable) {
                // a fan pulled from a group that was not redundant: its reactions alone
                if (g && !g->bRedundant && p->ucLastPresent && !here) fan_react(hd, f, 0);
                // The test above needs the group as it was before the loss and the one below needs
                // it re-evaluated, so this call has to stay between them.
                FanReevaluate(hd, f, 1);
            }
            if (bad && here) {
                std::uint16_t reaction = fb.CommonInfo.Reaction;
                // the group still runs without redundancy: the loss is logged once,
                // and the fan is judged by its redundant reactions
                if (g && !g->bRedundant && g->usWorkingPresent >= g->usMinToRunEff && g->usMinToRunEff >= g->usMinToRun) {
                    OSACTION_INFO r = fan_event(FAN_ACTION_REDUNDANCY | ACTION_WARNING);
                    BasicFanReaction(hd, f, &r, 0);
                    reaction = FanReactionRedundant(p);
                }
                fan_single(hd, f, reaction);
            }
            p->ucFanState = 3;
            left1 = true;
            // Asks for a blowout check. The loop then judges state 3 in the same pass, so a fixed
            // fan that disappears goes from 1 through 3 to 5 at once.
            hd->ulBlowoutRequests++;
            continue;
        }
        if (s == 2) {
            if (!here) break;
            fan_react(hd, f, FAN_ACTION_INSERTED);
            p->ucFanState = 3;
            hd->ulBlowoutRequests++;
            continue;
        }
        if (s == 3) {
            from3 = true;
            if (!here) {
                // a move to 5, or to 2 without an entry, asks for no blowout check
                if (hot) {
                    // The removal is logged only in the pass where presence was lost. A fan that
                    // was already absent moves to 2 without an entry.
                    if (p->ucLastPresent) {
                        fan_react(hd, f, FAN_ACTION_REMOVED);
                        hd->ulBlowoutRequests++;
                    }
                    p->ucFanState = 2;
                } else {
                    fan_react(hd, f, 5);
                    p->ucFanState = 5;
                }
                break;
            }
            if (bad) {
                // A failed fan that is not degraded waits in 3 and is not logged again; it leaves
                // when it works, is pulled or becomes degraded.
                if (!degraded) break;
                fan_react(hd, f, 5);
                p->ucFanState = 4;
                hd->ulBlowoutRequests++;
                continue;
            }
            fan_single(hd, f);
            if (fb.CommonInfo.RedGroup & bit_RedundantCapable) FanReevaluate(hd, f, 1);
            p->ucFanState = 1;
            hd->ulBlowoutRequests++;
            break;
        }
        if (s == 4) {
            // A degraded block stays in 4 until the read pass clears its degraded bit. Then a
            // shutdown that its reaction may have asked for is cancelled, and state 3 judges the
            // fan afresh.
            if (degraded) break;
            if (asks_shutdown(fb.CommonInfo.Reaction)) {
                hd->FanShutdownRequest.ulReasonType = SHTDWN_REASON_FAN;
                OsShtDwnCancelShutdownRequest(hd, &hd->ShutdownList, &hd->FanShutdownRequest, 1);
            }
            p->ucFanState = 3;
            hd->ulBlowoutRequests++;
            continue;
        }
        break;
    }
    // The next pass compares against this value. It has to be stored here too, because the
    // external read routine updates it only for fans with a presence mechanism.
    p->ucLastPresent = present(fb.CommonInfo) ? 1 : 0;
    const std::uint8_t end = p->ucFanState;
    // Counts as a change when the fan left state 1, or started in 3 and ended in 1, 4 or 5.
    // Waiting in 3 and moving from 3 to 2 leave the mask as it is.
    const bool changed = (start == 1 && left1) || (from3 && start == 3 && (end == 1 || end == 4 || end == 5));
    if (changed && (fdesc(hd, f) & FANDESCRIPTOR::bit_TachForFault)) {
        ADT74XXFANREGS &r = fan_regs(d, hd, f);
        // A fan that works again gets its interrupt back. In any other end state it is masked, so
        // that a fan already known to be bad does not keep interrupting.
        if (end == 1)
            ADT74XXClearMask(hd, c, &r.IntMask);
        else
            ADT74XXSetMask(hd, c, &r.IntMask);
    }
}

std::uint32_t HandlerInitADT74XXBlowout(HEALTH_DATA *hd, std::uint8_t) {
    if (hd) hd->ucBlowoutMode = 4;
    return 0;
}

void HandlerBlowoutADT74XXController(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    HEALTH_DATA *hd = b->pHealthData;
    const std::uint8_t c = b->pCurrFtr->ucFtrIndex;
    // Does nothing until someone has asked for a check, and handles only the ADT7463 types.
    if (!valid_ctlr(hd, c) || hd->ulBlowoutRequests == 0 || !over_7463(hd, c)) return;
    // Each call uses up one request, so several events lead to several checks. The result is
    // worked out from the current state each time, so extra checks do no more than confirm it.
    hd->ulBlowoutRequests--;
    ADT74XXCTLRDATA *d = ADT74XXData(hd, c);
    bool want = false;
    for (std::uint8_t f = 0; f < MGMT_MAX_FANS; ++f) {
        if (!(d->ulFanMask & (1u << f))) continue;
        const COMMONFEATUREINFO &ci = fan(hd, f).CommonInfo;
        // One available, present and failed fan is enough to want high speed. An absent fan does
        // not count here, even if its failed bit is set.
        if ((ci.FeatureState & bit_Avail) && present(ci) && failed(ci)) want = true;
    }
    for (std::uint8_t t = 0; t < MGMT_MAX_THERMAL_SENSORS; ++t) {
        // The link can be compared with the index because claim_sensors replaced the id. One
        // available sensor over its threshold is enough.
        const ADT74XXLINK *l = temp_link(hd, t);
        if ((hd->TempData[t].CommonInfo.FeatureState & bit_Avail) && l->ucKind == LINK_KIND && l->ucLinkCtlr == c &&
            hd->TempData[t].TempBasic.bOverThreshold == 1)
            want = true;
    }
    // Nothing changes when the recorded speed already matches, so the fans' speed state moves only
    // on a real switch.
    if (want == (d->ucHighSpeed == 1)) return;
    d->ucHighSpeed = want ? 1 : 0;
    for (std::uint8_t f = 0; f < MGMT_MAX_FANS; ++f)
        if (d->ulFanMask & (1u << f)) fan(hd, f).FanBasic.ucSpeedState = want ? 2 : 1;
}

// ---- fan operations ---------------------------------------------------------------------------------

namespace {
std::uint32_t fan_enable(HEALTH_DATA *hd, std::uint8_t f, std::uint8_t presence, std::uint8_t status, std::uint8_t act,
                         bool on) {
    if (!valid_fan(hd, f)) return 1;
    COMMONFEATUREINFO &ci = fan(hd, f).CommonInfo;
    // Without a fan block there is no status mechanism to switch, so that part of the request is
    // dropped and the enabled bit is set or cleared at once. With a fan block the bit changes only
    // after the hardware call has succeeded.
    if (!has_fanblk(hd, f)) {
        status = 0;
        SET_BIT(ci.FeatureState, bit_Enabled, on);
    }
    if (act && !OsHndHandlerEnable(hd, fan_mechs(hd, f), presence, status, 1, on ? 1 : 0)) return 1;
    SET_BIT(ci.FeatureState, bit_Enabled, on);
    return 0;
}
// Holds a controller index only after claim_fans has stored it; before that it is the id from the
// table. Callers therefore check ulFanMask as well as the range.
std::uint8_t fan_ctlr(HEALTH_DATA *hd, std::uint8_t f) { return fan_link(hd, f)->ucLinkCtlr; }
}  // namespace

std::uint32_t HandlerEnableADT74XXFan(HEALTH_DATA *hd, std::uint8_t f, std::uint8_t presence, std::uint8_t status,
                                      std::uint8_t act) {
    return fan_enable(hd, f, presence, status, act, true);
}

std::uint32_t HandlerDisableADT74XXFan(HEALTH_DATA *hd, std::uint8_t f, std::uint8_t presence, std::uint8_t status,
                                       std::uint8_t act) {
    return fan_enable(hd, f, presence, status, act, false);
}

void HandlerReadStatusADT74XXFan(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    HEALTH_DATA *hd = b->pHealthData;
    const std::uint8_t f = b->pCurrFtr->ucFtrIndex;
    if (!valid_fan(hd, f)) return;
    const std::uint8_t c = fan_ctlr(hd, f);
    // An unclaimed fan may carry a number that happens to be a valid index, so the controller's
    // own mask has the last word.
    if (!valid_ctlr(hd, c) || !(ADT74XXData(hd, c)->ulFanMask & (1u << f))) return;
    // Same order as in the controller's read pass: presence is settled before the tachometer is
    // judged. The interrupt status is not read again here, so the fault bits are those cached by
    // the controller.
    if (has_fanblk(hd, f) || has_presence(hd, f)) ADT74XXReadStatusExternalFan(b, c, f);
    if (!has_fanblk(hd, f)) ADT74XXReadStatusInternalFan(hd, c, f);
}

void HandlerProcessADT74XXFan(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr || !b->pHealthData) return;
    HEALTH_DATA *hd = b->pHealthData;
    const std::uint8_t f = b->pCurrFtr->ucFtrIndex;
    if (!valid_fan(hd, f)) return;
    const std::uint8_t c = fan_ctlr(hd, f);
    if (valid_ctlr(hd, c) && (ADT74XXData(hd, c)->ulFanMask & (1u << f))) ADT74XXProcessFanData(hd, c, f);
    // The pass is reported as handled even when no controller has claimed the fan and nothing was
    // judged.
    b->ucFtrOk = 1;
}
