// The hardware description table parser: the header and regions, the system
// set-up records, the feature records of every kind with their common data
// and mechanisms, and the environment region.
#include "driver/tables/shaft.h"

#include <cstring>

#include "driver/tables/kinds.h"
#include "driver/os/osptrs.h"

// Walks a firmware-supplied byte table and fills HEALTH_DATA from it. ParseSHAFT checks the header
// and hands the SSR region to ParseSSRData and the feature region to ParseFeatureData, which sends
// each present record of a known type through parse_kind and that type's row in kKinds.
// ParseSHAFTEnv is a separate pass over the same table for the environment region. ShaftSetCalls
// must have run before a parse, because taken features and the end of ParseSHAFT call through
// ShaftCalls. Duplicate counters and a saved version byte persist between parses until
// ShaftParserUnload clears them.
#define SHAFT_MSG(...)                                              \
    do {                                                            \
        if (OSPtrs.OutErr) OSPtrs.OutErr(SHAFT_MSG_LEVEL, __VA_ARGS__); \
    } while (0)

namespace {

// Built byte by byte because fields sit at odd offsets in the table and are stored low byte first:
// the bytes 34 12 give 0x1234.
std::uint16_t le16(const std::uint8_t *p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// ---- the kinds ------------------------------------------------------------------------

// What one feature record's parse works on.
struct KindCtx {
    // The context lives for one parse_kind call; info, entry and mechs point straight into hd (or
    // the discard areas), so a write through them is already the stored result.
    HEALTH_DATA *hd;
    const std::uint8_t *rec;
    // The kind's count at the start of the record. The count rises when a record is taken, so a
    // refused record's index is used again by the next one.
    int index;
    std::uint32_t total;        // record bytes left after the 4-byte head
    std::uint32_t fixed;        // fixed-part bytes left
    std::uint32_t pos;          // next kind field, as a record offset
    // Non-zero refuses the record and becomes parse_kind's return value, which ends the walk of
    // the feature region.
    std::uint8_t error;
    std::uint8_t subtype;
    COMMONFEATUREINFO *info;
    SHAFTFEATUREENTRY *entry;
    SHAFTMECHBLOCK *mechs;
    // The template handed to the insert function: ParseCommonData fills the delays and flags,
    // parse_kind the mechanism pointer and index.
    OSFEATUREHNDLERS block;
};

// A kind field: read when both counters hold it; a required field the
// record's total no longer holds makes the record invalid; a field only the
// fixed part lacks is passed over. True when read.
bool kind_field(KindCtx &c, void *dst, std::uint32_t width, bool required) {
    // The record total is tested before the fixed part, since a required field past the record's
    // end is an error while one past the fixed part is just absent. With total 3 and fixed 1, a
    // 2-byte field is passed over with no error and nothing is consumed.
    if (c.total < width) {
        if (required) c.error = 1;
        return false;
    }
    if (c.fixed < width) return false;
    // The position and both counters move together, so the difference between total and fixed
    // stays what the record's head gave; parse_kind relies on that when it looks for the mechanism
    // list.
    std::memcpy(dst, c.rec + c.pos, width);
    c.pos += width;
    c.total -= width;
    c.fixed -= width;
    return true;
}

// Dispatch results below zero are not slots, because KIND_SLOT starts at 0; parse_kind tells them
// apart by value.
constexpr int SUB_UNKNOWN = -1;   // unknown sub-type
constexpr int SUB_NO_HANDLER = -2;   // taken, no handler

// One row describes everything parse_kind needs to know of a feature type, so the common steps are
// written once and the differences are data and small callbacks.
struct KindDef {
    std::uint8_t type;
    // Number of array slots in HEALTH_DATA for the kind; both parse_kind and ShaftEntry bound
    // their index by it.
    int capacity;
    // When set, a record whose id is already in a counted slot is refused with msg_dup; a row that
    // sets this needs msg_dup.
    bool dup_check;
    bool header_avail;           // the header's ucDataAvailable is set when taken
    // msg_len0 may be null, in which case msg_len also reports an empty record; msg_handler may be
    // null, in which case a failed insert is returned without a message.
    const char *msg_max, *msg_len, *msg_len0, *msg_dup, *msg_unknown, *msg_handler;
    // The count is both the number of taken features and the index of the next one.
    std::uint8_t *(*count)(HEALTH_DATA *);
    std::uint8_t *(*avail)(HEALTH_DATA *);
    COMMONFEATUREINFO *(*info)(HEALTH_DATA *, int);
    std::uint8_t *(*priv)(HEALTH_DATA *, int);       // the kind's private area
    SHAFTMECHBLOCK *(*mechs)(HEALTH_DATA *, int);
    void (*fields)(KindCtx &);                       // kind fields; may be null
    // Runs after the mechanisms are parsed and may also change the feature's data, as ps_dispatch
    // and ctlr_dispatch do with the blowout slot.
    int (*dispatch)(KindCtx &);                      // sub-type -> kind slot
    // Runs after the insert function succeeded and the count was raised, so it can read the new
    // count.
    void (*taken)(KindCtx &);                        // may be null
};

// Counts records whose common data went through ParseCommonData, whether or not they were taken
// later, so it can run ahead of the kind's count in HEALTH_DATA.
int g_dup_counts[16];   // per kind (index into the kind table), for the life of the driver
// The low version byte is remembered once because the fan corrections set bit 0 of the published
// one; later fans must be matched against the value from before that change.
bool g_version_saved;
std::uint8_t g_saved_low_version;

// Views a private record's Mechanisms bytes as the slot block. The assertion stops the build if a
// kind's area and the block differ in size, as parse_kind clears the whole block.
template <typename T>
SHAFTMECHBLOCK *mech_of(T &rec) {
    static_assert(sizeof(rec.Mechanisms) == sizeof(SHAFTMECHBLOCK));
    return reinterpret_cast<SHAFTMECHBLOCK *>(rec.Mechanisms);
}

// The version as two bytes, high part first: ParseShaftRevision stores record byte 5 in [0] and
// byte 4 in [1].
std::uint8_t *pub_version(HEALTH_DATA *hd) { return reinterpret_cast<std::uint8_t *>(&hd->ShaftVersionInfo.ShaftVersion); }

// ---- fan
void fan_fields(KindCtx &c) {
    // Reads the fan's fixed part after the common data (descriptor, parameter, optional shared
    // group) and then adjusts the common data for two ROM families. It runs before dispatch, so a
    // changed ucTypeOf picks a different handler.
    FANBLOCKS &f = c.hd->FansData[c.index];
    auto *e = reinterpret_cast<SHAFTFANENTRY *>(c.entry);
    std::uint8_t b[2];
    if (kind_field(c, b, 2, true)) f.FanBasic.FanDescriptor = le16(b);
    kind_field(c, &e->ucFanParam, 1, true);
    // Not required, so a shorter record that ends before this word is still accepted and the group
    // keeps its former value.
    if (kind_field(c, b, 2, false)) f.FanBasic.SharedRedGroup = le16(b);
    if (c.error) return;

    // ROM corrections
    PUBSHAFTVERSIONINFO &v = c.hd->ShaftVersionInfo;
    // The version and family come from the SSR revision record, so the corrections apply when the
    // SSR region was parsed before the feature region.
    if (!v.ucDataAvailable || !v.ucVersionValid || !v.ucFamilyValid) return;
    std::uint8_t *ver = pub_version(c.hd);
    if (!g_version_saved) {
        g_version_saved = true;
        g_saved_low_version = ver[1];
    }
    const std::uint8_t *spec = reinterpret_cast<const std::uint8_t *>(&v.ShaftSpecVersion);
    // Specification 1.23 with version 1.0 of this family: sub-type 1 becomes 8, so fan_dispatch
    // chooses KIND_ADT74XX_FAN in place of KIND_BASIC_FAN. Testing the saved byte lets a second
    // fan match as well, though the published low byte is by then 1.
    if (spec[0] == 1 && spec[1] == 23 && g_saved_low_version == 0 && ver[0] == 1 &&
        std::strncmp(v.szRomFamily, "T61", 3) == 0) {
        if (c.info->ucTypeOf == 1) {
            c.info->ucTypeOf = 8;
            // Setting bit 0 of the published low version byte marks that a correction was applied.
            ver[1] |= 1;
        }
    } else if (spec[0] == 1 && spec[1] == 36 &&
               ((ver[0] == 1 && g_saved_low_version == 0x90) || (ver[0] == 2 && g_saved_low_version == 0x20)) &&
               std::strncmp(v.szRomFamily, "T27", 3) == 0) {
        // The redundancy group number is in the top five bits. A fan with location bits 4-0 zero
        // in group 1 moves to group 3 and keeps its lower eleven bits: 0x0802 becomes 0x1802.
        if ((c.info->Location & 0x1F) == 0 && (c.info->RedGroup >> 11) == 1) {
            c.info->RedGroup = std::uint16_t((c.info->RedGroup & 0x07FF) | 0x1800);
            ver[1] |= 1;
        }
    }
}
// Sub-types 2, 4 and 6 are counted and published but get no handler; a sub-type outside the list
// is reported and not counted.
int fan_dispatch(KindCtx &c) {
    switch (c.subtype) {
    case 1: return KIND_BASIC_FAN;
    case 3: return KIND_CROVANE_FAN;
    case 7:
        // Sub-type 7 shares the basic fan's handler and is told apart by descriptor bit 2, which
        // must be set before the insert function runs.
        c.hd->FansData[c.index].FanBasic.FanDescriptor |= 0x4;
        return KIND_BASIC_FAN;
    case 8:
    case 10: return KIND_ADT74XX_FAN;
    case 2:
    case 4:
    case 6: return SUB_NO_HANDLER;
    default: return SUB_UNKNOWN;
    }
}
void fan_taken(KindCtx &c) {
    c.hd->FansData[c.index].FanBasic.ucDataAvailable = 1;
    // The start values come from the layer above through the call table, which gets both the
    // public and the private half of the fan.
    ShaftCalls().FillInitFanData(&c.hd->FansData[c.index], &c.hd->FanStats[c.index]);
}

// ---- temperature
void temp_fields(KindCtx &c) {
    TEMPERATUREBLOCKS &t = c.hd->TempData[c.index];
    auto *e = reinterpret_cast<SHAFTTEMPENTRY *>(c.entry);
    std::uint8_t b[2];
    if (kind_field(c, b, 2, true)) t.TempBasic.TempDescriptor = le16(b);
    // The valid flag follows the read, so a threshold outside the fixed part is not announced as
    // valid.
    if (kind_field(c, &t.TempNumbers.ucCelciusThreshold, 1, true)) t.TempNumbers.ucThresholdIsValid = 1;
    if (kind_field(c, b, 2, false)) e->usSensorParam = le16(b);
}
// Several sub-types share one handler; 11, 14, 16 and 17 are published without one.
int temp_dispatch(KindCtx &c) {
    switch (c.subtype) {
    case 1:
    case 2:
    case 3:
    case 12: return KIND_BASIC_TEMP;
    case 4: return KIND_LM75_TEMP;
    case 5:
    case 13: return KIND_MAXIM1617_TEMP;
    case 7: return KIND_LORSK_TEMP;
    case 11:
    case 14:
    case 16:
    case 17: return SUB_NO_HANDLER;
    default: return SUB_UNKNOWN;
    }
}
void temp_taken(KindCtx &c) {
    TEMPERATUREBLOCKS &t = c.hd->TempData[c.index];
    auto *e = reinterpret_cast<SHAFTTEMPENTRY *>(c.entry);
    t.TempBasic.ucDataAvailable = 1;
    t.TempNumbers.ucDataAvailable = 1;
    // The mechanism block was cleared before parsing, so kind 0 means that the record gave no
    // reading mechanism. The temperature is then set to 255 and marked invalid.
    if (c.mechs->MechReading.ucKind == 0) {
        t.TempNumbers.ucCelciusTemperature = 255;
        t.TempNumbers.ucTemperatureIsValid = 0;
    }
    ShaftCalls().FillInChassisInfo(e->ucChassis);
    e->ucId = t.CommonInfo.ucId;
    e->ucLocation = std::uint8_t(t.CommonInfo.Location & 0x1F);
    // Copied last, so the private entry also receives the 255 set above for a sensor that cannot
    // be read.
    e->ucCelciusTemperature = t.TempNumbers.ucCelciusTemperature;
}

// ---- power supply
void ps_fields(KindCtx &c) {
    std::uint8_t b[2];
    if (kind_field(c, b, 2, true)) c.hd->PowerData[c.index].PowerSupplyBasic.PsDescriptor = le16(b);
}
// An ASIC blowout mechanism with bits 6-0 of its byte cleared.
void set_asic_blowout(SHAFTMECHBLOCK *m) {
    // Builds a mechanism the record need not carry. It must run after the mechanism list is
    // parsed, because parse_kind clears the block just before that.
    m->MechBlowout.ucKind = MECH_ASIC;
    m->MechBlowout.ucSubType = MECH_ASIC_BLOWOUT;
    m->MechBlowout.Asic.ucBlowoutAsic &= 0x80;
}
int ps_dispatch(KindCtx &c) {
    switch (c.subtype) {
    case 1:
    case 4:
    case 7: return KIND_BASIC_PS;
    // This supply brings a power switch with it: the switch is published here with a count of 1.
    // As the switch kind has a capacity of 1, a power switch record that follows is reported as
    // one too many and skipped.
    case 2: {
        set_asic_blowout(c.mechs);
        HEALTH_DATA *hd = c.hd;
        hd->PowerSwitchHeader.ucNumSupportedByChassis = 1;
        hd->PowerSwitchHeader.ucDataAvailable = 1;
        hd->PowerSwitchData.ucPresent = 1;
        hd->PowerSwitchData.ulPowerSwitchState = 1;
        hd->PowerSwitchData.ulPowerSwitchDelay = 0;
        hd->PowerSwitchData.ucTypeOf = 1;
        return KIND_DRAVIN_PS;
    }
    case 3: return KIND_CROVANE_PS;
    // The same handler as sub-type 2, but the blowout mechanism comes from the record itself and
    // no power switch is published.
    case 5: return KIND_DRAVIN_PS;
    default: return SUB_UNKNOWN;
    }
}
void ps_taken(KindCtx &c) {
    auto *e = reinterpret_cast<SHAFTPSENTRY *>(c.entry);
    c.hd->PowerData[c.index].PowerSupplyBasic.ucDataAvailable = 1;
    ShaftCalls().FillInChassisInfo(e->ucChassis);
    e->ucId = c.info->ucId;
}

// ---- VRM
void vrm_fields(KindCtx &c) {
    DCDCBASIC &d = c.hd->DcDcData[c.index].DcDcBasic;
    std::uint8_t b[2];
    if (kind_field(c, b, 2, true)) d.DcDcDescriptor = le16(b);
    kind_field(c, &d.ucSlot, 1, true);
    kind_field(c, &d.ucSocket, 1, true);
    // All four VRM fields are required: after the common data the record must still hold 2 + 1 + 1
    // + 1 = 5 bytes when the fixed part covers them.
    kind_field(c, &d.ucPowers, 1, true);
}
int vrm_dispatch(KindCtx &c) { return (c.subtype == 1 || c.subtype == 3) ? KIND_BASIC_VRM : SUB_UNKNOWN; }
// Copies the slot, socket and power bytes from the public block to the private entry, so
// vrm_fields must have filled them first.
void vrm_taken(KindCtx &c) {
    DCDCBASIC &d = c.hd->DcDcData[c.index].DcDcBasic;
    auto *e = reinterpret_cast<SHAFTVRMENTRY *>(c.entry);
    d.ucDataAvailable = 1;
    ShaftCalls().FillInChassisInfo(e->ucChassis);
    e->ucSlot = d.ucSlot;
    e->ucSocket = d.ucSocket;
    e->ucPowers = d.ucPowers;
}

// ---- power switch: taken only when someone is told of switch changes
int psw_dispatch(KindCtx &c) {
    if (c.subtype != 2) return SUB_UNKNOWN;
    // With no listener the result is -3, which is neither an unknown sub-type nor SUB_NO_HANDLER;
    // parse_kind then leaves the switch uncounted without a message.
    return OSPtrs.PowerSwitchNotify ? SUB_NO_HANDLER : SUB_NO_HANDLER - 1;
}
// Sets the same start state as ps_dispatch, with the type taken from the record.
void psw_taken(KindCtx &c) {
    c.hd->PowerSwitchData.ucPresent = 1;
    c.hd->PowerSwitchData.ulPowerSwitchState = 1;
    c.hd->PowerSwitchData.ulPowerSwitchDelay = 0;
    c.hd->PowerSwitchData.ucTypeOf = c.subtype;
}

// ---- ASR, ECC, resilient memory
int asr_dispatch(KindCtx &c) { return (c.subtype == 1 || c.subtype == 2) ? KIND_ASR : SUB_UNKNOWN; }
void asr_taken(KindCtx &c) { c.hd->AsrData[c.index].AsrBasic.ucDataAvailable = 1; }

// The fixed part after the common data is six bytes: a descriptor word, two parameters and two
// bytes that are read and dropped so that the length check still covers them.
void ecc_fields(KindCtx &c) {
    auto *e = reinterpret_cast<SHAFTECCENTRY *>(c.entry);
    std::uint8_t b[2];
    if (kind_field(c, b, 2, true)) c.hd->EccData[c.index].EccBasic.EccDescriptor = le16(b);
    kind_field(c, &e->EccParam1, 1, true);
    kind_field(c, &e->EccParam2, 1, true);
    kind_field(c, b, 1, true);   // two reserved bytes
    kind_field(c, b, 1, true);
}
int ecc_dispatch(KindCtx &c) { return c.subtype == 1 ? KIND_ECC : SUB_UNKNOWN; }
void ecc_taken(KindCtx &c) { c.hd->EccData[c.index].EccBasic.ucDataAvailable = 1; }

int mem_dispatch(KindCtx &c) { return c.subtype == 1 ? KIND_MEM : SUB_UNKNOWN; }
// There is one resilient memory block, so the index is not used.
void mem_taken(KindCtx &c) { c.hd->ResMemData.ResMemBasic.ucDataAvailable = 1; }

// ---- fan controller
void ctlr_fields(KindCtx &c) {
    // Sub-types 8, 10 and 16 share one set of fields and 6 has its own; both carry a block of
    // start-up bytes that is copied into the entry. The other sub-types have no fields after the
    // common data.
    auto *e = reinterpret_cast<SHAFTFANCTLRENTRY *>(c.entry);
    const std::uint8_t st = c.subtype;
    const bool adt = st == 8 || st == 10 || st == 16;
    if (!adt && st != 6) return;
    std::uint8_t b[2];
    // Sub-type 6 has this word too, but its value is dropped; it must still be read so that the
    // following fields line up.
    if (kind_field(c, b, 2, true) && adt) e->usCntlrParam = le16(b);
    std::uint16_t length = 0;
    std::uint8_t param = 0, offset = 0;
    if (kind_field(c, b, 2, true)) length = le16(b);
    kind_field(c, &param, 1, true);
    kind_field(c, &offset, 1, true);
    // A missing required field leaves the block's length and offset unknown, so the copy is not
    // tried.
    if (c.error) return;
    std::uint8_t *table = adt ? e->ucInitTable : e->ucAdmInitTable;
    // The block must lie inside the record's fixed part and fit the table.
    const std::uint32_t fixed_end = 4u + c.rec[3];
    // The offset counts from the record's first byte. With a fixed part of 32 bytes, 32 - 16 - 6 =
    // 10 are left here and the part ends at byte 36, so 10 bytes at offset 26 just fit. A block
    // that does not fit gives length 0, and the controller is still taken without start-up bytes.
    if (length == 0 || length > c.fixed || length > sizeof(e->ucInitTable) || offset + std::uint32_t(length) > fixed_end)
        length = 0;
    else
        std::memcpy(table, c.rec + offset, length);
    // The copied bytes are not taken off the counters; parse_kind steps over whatever is left of
    // the fixed part.
    if (adt) {
        e->usInitDataLength = length;
        e->ucCntlrParam = param;
    } else {
        e->usAdmInitDataLength = length;
        e->ucAdmCntlrParam = param;
    }
}
int ctlr_dispatch(KindCtx &c) {
    switch (c.subtype) {
    // Sub-types 2 and 4 use the same handler; 2 also gets the ASIC blowout mechanism made up here.
    case 2: set_asic_blowout(c.mechs); return KIND_PERRIX_CONTROLLER;
    case 4: return KIND_PERRIX_CONTROLLER;
    case 6: return KIND_ADM1029_CONTROLLER;
    case 8:
    case 10:
    case 16: return KIND_ADT74XX_CONTROLLER;
    default: return SUB_UNKNOWN;
    }
}

// ---- indicator
void indc_fields(KindCtx &c) {
    std::uint8_t b[2];
    if (kind_field(c, b, 2, true)) c.hd->IndcsData[c.index].IndcBasic.IndcDescriptor = le16(b);
}
int indc_dispatch(KindCtx &c) { return (c.subtype == 1 || c.subtype == 2) ? KIND_BASIC_INDC : SUB_UNKNOWN; }
void indc_taken(KindCtx &c) { c.hd->IndcsData[c.index].IndcBasic.ucDataAvailable = 1; }

// ---- the operating-system features
void os_feature_taken(KindCtx &c, int new_count) {
    SHORTHEADER &h = c.hd->OsFeatureHeader;
    // new_count is the calling kind's count after it was raised. The four kinds that call this
    // hold one feature each, so the shared count goes from 0 to 1 with the first of them and stays
    // there.
    if (new_count > h.ucNumSupportedByChassis) {
        h.ucNumSupportedByChassis++;
        h.ucDataAvailable = 1;
    }
}
int shutdown_dispatch(KindCtx &c) { return c.subtype == 1 ? KIND_BASIC_SHUTDOWN : SUB_UNKNOWN; }
void shutdown_taken(KindCtx &c) {
    // Relies on parse_kind having raised the shutdown count already; with the old count of 0 the
    // shared header would never be marked.
    os_feature_taken(c, c.hd->ShutdownHeader.ucNumSupportedByChassis);
    c.hd->ShutdownData.ShutdownBasic.ucDataAvailable = 1;
}
int pstate_dispatch(KindCtx &c) { return c.subtype == 1 ? KIND_BASIC_POWER_STATE : SUB_UNKNOWN; }
void pstate_taken(KindCtx &c) {
    os_feature_taken(c, c.hd->PowerStateHeader.ucNumSupportedByChassis);
    // The small entry starts in state 0 when the feature is taken.
    reinterpret_cast<SHAFTSMALLENTRY *>(c.entry)->ucState = 0;
}
int hreq_dispatch(KindCtx &c) { return c.subtype == 1 ? KIND_BASIC_HEALTH_REQUEST : SUB_UNKNOWN; }
void hreq_taken(KindCtx &c) {
    os_feature_taken(c, c.hd->HealthRequestHeader.ucNumSupportedByChassis);
    reinterpret_cast<SHAFTSMALLENTRY *>(c.entry)->ucState = 0;
}
int cart_dispatch(KindCtx &c) { return c.subtype == 1 ? KIND_BASIC_CRASH_CART : SUB_UNKNOWN; }
// The crash cart keeps no start values of its own, so taking it changes just the shared header.
void cart_taken(KindCtx &c) { os_feature_taken(c, c.hd->CrashCartHeader.ucNumSupportedByChassis); }

int genint_dispatch(KindCtx &c) { return c.subtype == 1 ? KIND_GEN_INT : SUB_UNKNOWN; }
void genint_taken(KindCtx &c) { c.hd->GenIntData.GenIntBasic.ucDataAvailable = 1; }

// The power switch's common data is decoded and discarded.
COMMONFEATUREINFO g_discard_info;
// Gives parse_kind a place for the reactions and parameters it writes for every kind. The switch's
// row has no duplicate check, so what stays here from an earlier record is not compared.
std::uint8_t g_discard_entry[sizeof(SHAFTFEATUREENTRY)];

// Expands to two row entries, count and avail, for a header with the usual two members. The fan
// controller row writes its own pair because its count is a separate member of the fan header.
#define HDR(member) [](HEALTH_DATA *hd) { return &hd->member.ucNumSupportedByChassis; }, \
                    [](HEALTH_DATA *hd) { return &hd->member.ucDataAvailable; }

// A row's position is also its index in g_dup_counts. The SHAFT_ constant in the first column is
// the key, so each type needs a single row: find_kind stops at the first match.
const KindDef kKinds[] = {
    {SHAFT_FAN, MGMT_MAX_FANS, true, true,
     "The number of fans present: %d is more than the maximum allowed: %d\n",
     "The record length for Fan #%d is invalid\n", nullptr, "Duplicate Fan IDs: Two Fans have ID #%d\n",
     "Unknown Fan Type: Fan #%d\n", "Handler for fan ID %d returned an error\n", HDR(FanHeader),
     [](HEALTH_DATA *hd, int i) { return &hd->FansData[i].CommonInfo; },
     [](HEALTH_DATA *hd, int i) { return hd->FanStats[i].ucKind; },
     [](HEALTH_DATA *hd, int i) { return mech_of(hd->FanStats[i]); }, fan_fields, fan_dispatch, fan_taken},
    {SHAFT_TEMP, MGMT_MAX_THERMAL_SENSORS, true, true,
     "The number of Sensors present: %d is more than the maximum allowed: %d\n",
     "The record length for Temperature Sensor #%d is invalid\n", nullptr,
     "Duplicate Temperature IDs: Two Temperature Sensors have ID #%d\n",
     "Unknown Temperature Sensor Type: Sensor #%d\n", "Handler for temperature sensor ID %d returned an error\n",
     HDR(TempHeader), [](HEALTH_DATA *hd, int i) { return &hd->TempData[i].CommonInfo; },
     [](HEALTH_DATA *hd, int i) { return hd->TempStats[i].ucKind; },
     [](HEALTH_DATA *hd, int i) { return mech_of(hd->TempStats[i]); }, temp_fields, temp_dispatch, temp_taken},
    {SHAFT_POWER_SUPPLY, MGMT_MAX_POWER_SUPPLIES, true, true,
     "The number of Power Supplies present: %d is more than the maximum allowed: %d\n",
     "The record length for power supply #%d is invalid\n", nullptr,
     "Duplicate Power Supply IDs: Two Power Supplies have ID #%d\n", "Unknown Power Supply Type: Power Supply #%d\n",
     "Handler for power supply ID %d returned an error\n", HDR(PowerHeader),
     [](HEALTH_DATA *hd, int i) { return &hd->PowerData[i].CommonInfo; },
     [](HEALTH_DATA *hd, int i) { return hd->PowerStats[i].ucKind; },
     [](HEALTH_DATA *hd, int i) { return mech_of(hd->PowerStats[i]); }, ps_fields, ps_dispatch, ps_taken},
    {SHAFT_VRM, MGMT_MAX_DCDC, false, true, "The number of VRMs present: %d is more than the maximum allowed: %d\n",
     "The record length for VRM #%d is invalid\n", nullptr, nullptr, "Unknown VRM Type: VRM #%d\n",
     "Handler for VRM ID %d returned an error\n", HDR(DcDcHeader),
     [](HEALTH_DATA *hd, int i) { return &hd->DcDcData[i].CommonInfo; },
     [](HEALTH_DATA *hd, int i) { return hd->DcDcStats[i].ucKind; },
     [](HEALTH_DATA *hd, int i) { return mech_of(hd->DcDcStats[i]); }, vrm_fields, vrm_dispatch, vrm_taken},
    {SHAFT_POWER_SWITCH, 1, false, true,
     "The number of Power Switches present: %d is more than the maximum allowed: %d\n",
     "The record length for Power Switch #%d is invalid\n", nullptr, nullptr,
     "Unknown Power Switch Type: Power Switch #%d\n", nullptr, HDR(PowerSwitchHeader),
     [](HEALTH_DATA *, int) { return &g_discard_info; }, [](HEALTH_DATA *, int) { return g_discard_entry; },
     [](HEALTH_DATA *hd, int) { return mech_of(hd->PowerSwitchStats); }, nullptr, psw_dispatch, psw_taken},
    {SHAFT_ASR, MGMT_MAX_ASR, true, true, "The number of ASRs present: %d is more than the maximum allowed: %d\n",
     "The record length for ASR #%d is invalid\n", nullptr, "Duplicate Asr IDs: Two Asr's have ID #%d\n",
     "Unknown ASR Type: ASR #%d\n", "Handler for ASR ID %d returned an error\n", HDR(AsrHeader),
     [](HEALTH_DATA *hd, int i) { return &hd->AsrData[i].CommonInfo; },
     // the ASR kind keeps its timer count and flags in front of the parser's part
     [](HEALTH_DATA *hd, int i) { return hd->AsrStats[i].ucKind + 8; },
     [](HEALTH_DATA *hd, int i) { return mech_of(hd->AsrStats[i]); }, nullptr, asr_dispatch, asr_taken},
    {SHAFT_ECC, MGMT_MAX_ECC, true, true, "The number of ECCs present: %d is more than the maximum allowed: %d\n",
     "The record length for ECC #%d is invalid\n", nullptr, "Duplicate Ecc IDs: Two Ecc's have ID #%d\n",
     "Unknown ECC Type: ECC #%d\n", "Handler for ECC ID %d returned an error\n", HDR(EccHeader),
     [](HEALTH_DATA *hd, int i) { return &hd->EccData[i].CommonInfo; },
     [](HEALTH_DATA *hd, int i) { return hd->EccStats[i].ucKind; },
     [](HEALTH_DATA *hd, int i) { return mech_of(hd->EccStats[i]); }, ecc_fields, ecc_dispatch, ecc_taken},
    {SHAFT_RESMEM, 1, false, true, "The number of ResMems present: %d is more than the maximum allowed: %d\n",
     "The record length for Resilient Memory #%d is invalid\n", nullptr, nullptr,
     "Unknown Resilient Memory Type: ResMem #%d\n", "Handler for Resilient Memory ID %d returned an error\n",
     HDR(ResMemHeader), [](HEALTH_DATA *hd, int) { return &hd->ResMemData.CommonInfo; },
     [](HEALTH_DATA *hd, int) { return hd->MemoryData.ucKind; },
     [](HEALTH_DATA *hd, int) { return mech_of(hd->MemoryData); }, nullptr, mem_dispatch, mem_taken},
    {SHAFT_FAN_CONTROLLER, MGMT_MAX_FAN_CONTROLLERS, true, true,
     "The number of Fan Controllers present: %d is more than the maximum allowed: %d\n",
     "The record length for fan controller #%d is invalid\n", nullptr,
     "Duplicate Fan Controller IDs: Two Fan Controllers have ID #%d\n",
     "Unknown Fan Controller Type: Fan Controller #%d\n", "Handler for fan controller ID %d returned an error\n",
     [](HEALTH_DATA *hd) { return &hd->FanHeader.ucNumFanControllers; },
     [](HEALTH_DATA *hd) { return &hd->FanHeader.ucDataAvailable; },
     [](HEALTH_DATA *hd, int i) { return &hd->FanCntlrStats[i].CommonInfo; },
     [](HEALTH_DATA *hd, int i) { return hd->FanCntlrStats[i].ucKind; },
     [](HEALTH_DATA *hd, int i) { return mech_of(hd->FanCntlrStats[i]); }, ctlr_fields, ctlr_dispatch, nullptr},
    {SHAFT_INDICATOR, MGMT_MAX_INDICATORS, true, true,
     "The number of Indicators present: %d is more than the maximum allowed: %d\n",
     "The record length for Indicator #%d is invalid\n", nullptr, "Duplicate Indicator IDs: Two Indicators have ID #%d\n",
     "Unknown Indicator Type: Indicator #%d\n", "Handler for indicator ID %d returned an error\n", HDR(IndcHeader),
     [](HEALTH_DATA *hd, int i) { return &hd->IndcsData[i].CommonInfo; },
     [](HEALTH_DATA *hd, int i) { return hd->IndcStats[i].ucKind; },
     [](HEALTH_DATA *hd, int i) { return mech_of(hd->IndcStats[i]); }, indc_fields, indc_dispatch, indc_taken},
    {SHAFT_SHUTDOWN, 1, true, true, "The number of Shut Down features present: %d is more than the maximum allowed: %d\n",
     "The record length for Shut Down #%d is invalid\n", nullptr,
     "Duplicate Shut Down IDs: Two Shut Down features have ID #%d\n", "Unknown Shut Down Type: Shut Down #%d\n",
     "Handler for Shut Down ID %d returned an error\n", HDR(ShutdownHeader),
     [](HEALTH_DATA *hd, int) { return &hd->ShutdownData.CommonInfo; },
     [](HEALTH_DATA *hd, int) { return hd->ShutdownStats.ucKind; },
     [](HEALTH_DATA *hd, int) { return mech_of(hd->ShutdownStats); }, nullptr, shutdown_dispatch, shutdown_taken},
    {SHAFT_POWER_STATE, 1, true, false,
     "The number of PowerState features present: %d is more than the maximum allowed: %d\n",
     "The record length for PowerState #%d is invalid\n", nullptr,
     "Duplicate PowerState IDs: Two PowerState features have ID #%d\n", "Unknown PowerState Type: PowerState #%d\n",
     "Handler for PowerState ID %d returned an error\n", HDR(PowerStateHeader),
     [](HEALTH_DATA *hd, int) { return &hd->PowerStateData; },
     [](HEALTH_DATA *hd, int) { return hd->PowerStateStats.ucKind; },
     [](HEALTH_DATA *hd, int) { return mech_of(hd->PowerStateStats); }, nullptr, pstate_dispatch, pstate_taken},
    {SHAFT_HEALTH_REQUEST, 1, true, false,
     "The number of HealthRequest features present: %d is more than the maximum allowed: %d\n",
     "The record length for HealthRequest #%d is invalid\n", nullptr,
     "Duplicate HealthRequest IDs: Two HealthRequest features have ID #%d\n",
     "Unknown HealthRequest Type: HealthRequest #%d\n", "Handler for HealthRequest ID %d returned an error\n",
     HDR(HealthRequestHeader), [](HEALTH_DATA *hd, int) { return &hd->HealthRequestData; },
     [](HEALTH_DATA *hd, int) { return hd->HealthRequestStats.ucKind; },
     [](HEALTH_DATA *hd, int) { return mech_of(hd->HealthRequestStats); }, nullptr, hreq_dispatch, hreq_taken},
    {SHAFT_CRASH_CART, 1, true, true,
     "The number of Crash Cart features present: %d is more than the maximum allowed: %d\n",
     "The record length for Crash Cart #%d is invalid\n", nullptr,
     "Duplicate Crash Cart IDs: Two Crash Cart features have ID #%d\n", "Unknown Crash Cart Type: Crash Cart #%d\n",
     "Handler for Crash Cart ID %d returned an error\n", HDR(CrashCartHeader),
     [](HEALTH_DATA *hd, int) { return &hd->CrashCartData; },
     [](HEALTH_DATA *hd, int) { return hd->CrashCartStats.ucKind; },
     [](HEALTH_DATA *hd, int) { return mech_of(hd->CrashCartStats); }, nullptr, cart_dispatch, cart_taken},
    {SHAFT_GENERIC_INT, 1, false, true,
     "The number of Generic Interrupts present: %d is more than the maximum allowed: %d\n",
     "The record length for Generic Interrupt #%d is invalid\n", "The record length for Generic interrupt #%d is invalid\n",
     nullptr, "Unknown Generic Interrupt Type: GenInt #%d\n", "Handler for Generic interrupt ID %d returned an error\n",
     HDR(GenIntHeader), [](HEALTH_DATA *hd, int) { return &hd->GenIntData.CommonInfo; },
     [](HEALTH_DATA *hd, int) { return hd->GenIntStats.ucKind; },
     [](HEALTH_DATA *hd, int) { return mech_of(hd->GenIntStats); }, nullptr, genint_dispatch, genint_taken},
};
#undef HDR
// Every row needs a duplicate counter, so a table that outgrows the counters does not build.
static_assert(sizeof(kKinds) / sizeof(kKinds[0]) <= sizeof(g_dup_counts) / sizeof(g_dup_counts[0]));

// A null result means an unknown type, which ParseFeatureData reports; slot may be null when the
// caller has no use for the row's index.
const KindDef *find_kind(std::uint8_t type, int *slot) {
    for (unsigned i = 0; i < sizeof(kKinds) / sizeof(kKinds[0]); ++i)
        if (kKinds[i].type == type) {
            if (slot) *slot = int(i);
            return &kKinds[i];
        }
    return nullptr;
}

// One feature record of a kind.
int parse_kind(std::uint8_t type, const std::uint8_t *rec, HEALTH_DATA *hd) {
    // Parses one record in a fixed order: common data, kind fields, mechanisms, dispatch, insert,
    // count. It returns 0 both for a taken record and for one that is skipped without ending the
    // walk, and non-zero for a bad record or a failed insert.
    int kslot = 0;
    const KindDef *k = find_kind(type, &kslot);
    if (!k || !rec || !hd) return 1;

    KindCtx c{};
    c.hd = hd;
    c.rec = rec;
    bool taken = true;

    std::uint8_t *count = k->count(hd);
    // A full kind is not an error for the region: the record is reported and stepped over. For a
    // kind with capacity 1, the second record prints 2 and 1.
    if (*count >= k->capacity) {
        SHAFT_MSG(k->msg_max, *count + 1, k->capacity);
        return 0;
    }
    c.index = *count;
    c.total = rec[2];
    c.fixed = rec[3];
    // The first kind field follows the 4-byte head and the 16 bytes of common data.
    c.pos = 20;
    // The mechanism list follows the fixed part, whose length excludes the head: a fixed part of
    // 24 puts the list at byte 28.
    const std::uint8_t *list = rec + 4 + c.fixed;
    // Read ahead of the common data so that messages about a damaged record can name its id; an
    // empty record reports id 0.
    const std::uint8_t id = c.total >= 1 ? rec[4] : 0;
    c.subtype = c.total >= 2 ? rec[5] : 0;
    c.info = k->info(hd, c.index);
    c.entry = reinterpret_cast<SHAFTFEATUREENTRY *>(k->priv(hd, c.index));
    c.mechs = k->mechs(hd, c.index);
    // The power switch reports a bad length after its mechanism step instead of straight after its
    // fields; length_reported keeps the message from appearing twice.
    const bool late_length_msg = type == SHAFT_POWER_SWITCH;
    bool length_reported = false;

    if (c.total == 0) {
        c.error = 1;
        SHAFT_MSG(k->msg_len0 ? k->msg_len0 : k->msg_len, id);
        length_reported = true;
    }
    bool duplicate = false;
    // A record with bytes but no fixed part skips the common data, and its sub-type stays the one
    // read from byte 5.
    if (c.total && c.fixed) {
        if (k->dup_check) {
            // The counter can pass the capacity because refused records are counted too, so it is
            // limited to the array before the ids are compared.
            int n = g_dup_counts[kslot] < k->capacity ? g_dup_counts[kslot] : k->capacity;
            for (int i = 0; i < n; ++i)
                if (k->info(hd, i)->ucId == id) {
                    SHAFT_MSG(k->msg_dup, id);
                    c.error = 1;
                    duplicate = true;
                }
        }
        // The id is compared before ParseCommonData writes to the slot, so a duplicate leaves the
        // slot's common data as it was.
        if (!duplicate) {
            // The locals start with the stored values because ParseCommonData does not write them
            // when the record is too short; storing them back then changes nothing.
            std::uint16_t non_red = c.entry->NonRedReaction, red = c.entry->RedReaction;
            ParseCommonData(reinterpret_cast<const SHAFTCOMMONDATA *>(rec + 4), c.info, &non_red, &red,
                            &c.entry->ucFeatureParam1, &c.entry->ucFeatureParam2, &c.total, &c.fixed, &c.block,
                            &c.error);
            c.entry->NonRedReaction = non_red;
            c.entry->RedReaction = red;
            // Counted even when the common data was too short, and before the fields and
            // mechanisms are known to be good.
            if (k->dup_check) g_dup_counts[kslot]++;
            if (!c.error) {
                // The field callbacks choose their layout by sub-type, so it is set from the
                // decoded common data first.
                c.subtype = c.info->ucTypeOf;
                if (k->fields) k->fields(c);
                c.subtype = c.info->ucTypeOf;   // a ROM correction may have changed it
            }
            // The mechanism list starts where the fixed part ends; a fixed
            // part longer than the record is a bad record length.
            if (!c.error && c.fixed > c.total) c.error = 1;
            if (c.error && !late_length_msg) {
                SHAFT_MSG(k->msg_len, id);
                length_reported = true;
            }
            // Drops the unread fixed bytes, leaving the mechanism list's length. A fan with total
            // 40 and fixed 24 has 24 and 8 after the common data and 19 and 3 after its five field
            // bytes; 19 - 3 = 16, which is 40 - 24.
            if (!c.error) c.total -= c.fixed;
        }
    }

    std::uint8_t mech_error = 0;
    if (!c.error) {
        // A record refused earlier at this index leaves nothing behind.
        std::memset(c.mechs, 0, sizeof(*c.mechs));
        // The count of bytes left bounds the list. A malformed mechanism sets mech_error, which is
        // kept apart from c.error because it has a milder result.
        ParseFeatureMechanisms(c.mechs, list, &c.total, &mech_error, &c.error);
    }
    if (c.error) {
        if (late_length_msg && !length_reported && !duplicate) SHAFT_MSG(k->msg_len, id);
        return c.error;
    }
    // A bad mechanism drops this one feature without a count or a message, and the region's walk
    // goes on.
    if (mech_error) return 0;

    // The template points at the mechanism block inside hd instead of a copy, while the template
    // itself is a local that ends with this call.
    c.block.pFtrMechs = reinterpret_cast<std::uint8_t *>(c.mechs);
    c.block.ucFtrIndex = std::uint8_t(c.index);
    // Dispatch has to follow the mechanism step: the blowout slot that some sub-types fill in
    // would otherwise be cleared again.
    const int action = k->dispatch(c);
    int result = 0;
    if (action >= 0) {
        result = OsKindInsert(action, hd, std::uint8_t(c.index), &c.block);
    } else if (action == SUB_UNKNOWN) {
        SHAFT_MSG(k->msg_unknown, id);
        taken = false;
    } else if (action != SUB_NO_HANDLER) {
        taken = false;   // checked, nothing counted
    }
    // A failed insert leaves the count as it was and ends the feature region's walk; features
    // taken before it stay registered.
    if (result) {
        if (k->msg_handler) SHAFT_MSG(k->msg_handler, id);
        return result;
    }
    // The count is raised before the taken callback because os_feature_taken compares the new
    // count.
    if (taken) {
        (*count)++;
        if (k->header_avail) *k->avail(hd) = 1;
        c.info->FeatureState |= bit_Detected;
        c.info->ucDataAvailable = 1;
        if (k->taken) k->taken(c);
    }
    return 0;
}

// ---- SSR records -----------------------------------------------------------------------

// Only one ASIC block exists; the engine numbers index its four engines.
ASICIICENGINEINFO *engine(HEALTH_DATA *hd, unsigned number) {
    // Engine numbers are three bits wide and can reach 7, so a number past the array gives null
    // and the callers leave out that engine's data.
    return number < MGMT_MAX_IIC_MASTERS ? &hd->AsicData.TableInfo.Engines[number] : nullptr;
}

void engine_address(ASICIICENGINEINFO *e, std::uint16_t desc, std::uint16_t address, std::uint8_t clock) {
    // Bit 0 is the configured flag, bits 3-1 the engine number and bit 4 selects the 10-bit
    // address. For 0x0015 that gives configured, engine 2 and a 10-bit address.
    e->ucEngineNumber = std::uint8_t((desc >> 1) & 7);
    e->ucConfigured = desc & 1;
    // Presence is set but not cleared here, so an engine that an earlier record announced stays
    // present.
    if (desc & 1) e->ucPresent = 1;
    e->b10BitAddress = (desc >> 4) & 1;
    if (e->b10BitAddress)
        e->us10BitOwnAddress = address;
    else
        e->ucOwnAddress = std::uint8_t(address & 0x7F);
    e->ucClock = clock;
}

}  // namespace

// ---- public helpers ----------------------------------------------------------------------

int ShaftSlotPosition(int slot) {
    // Byte offsets into the mechanism block, 32 bytes per slot but not in slot order: slot 4 is at
    // 160, while slots 5 and 6 are at 96 and 128. Numbers outside 1-8 give -1.
    static const int pos[9] = {-1, 0, 32, 64, 160, 96, 128, 192, 224};
    return (slot >= 1 && slot <= 8) ? pos[slot] : -1;
}

// The unit's low bit is bit 7 and its high bit bit 6: 0x85 is 5 ms, 0x45
// 5 s, 0xC5 no delay.
std::uint32_t ShaftDelayMicroseconds(std::uint8_t delay) {
    // The low six bits are the value, 0 to 63, so the largest result, 63 seconds, is 63000000 and
    // fits 32 bits.
    const std::uint32_t v = delay & 0x3F;
    switch (((delay >> 7) & 1) | ((delay >> 5) & 2)) {
    case 0: return v;
    case 1: return v * 1000u;
    case 2: return v * 1000000u;
    default: return 0;
    }
}

// Bounded by the kind's capacity and not by its count, so a slot that holds no taken feature still
// gives a pointer. It uses the same row callback as the parser, so both agree on where an ASR
// entry starts.
SHAFTFEATUREENTRY *ShaftEntry(HEALTH_DATA *hd, std::uint8_t type, int index) {
    const KindDef *k = find_kind(type, nullptr);
    if (!k || !hd || index < 0 || index >= k->capacity) return nullptr;
    return reinterpret_cast<SHAFTFEATUREENTRY *>(k->priv(hd, index));
}

// Must run before a table is parsed again from the start: with the old counters, the ids left in
// hd by the last parse would make the same records look like duplicates.
void ShaftParserUnload() {
    std::memset(g_dup_counts, 0, sizeof(g_dup_counts));
    g_version_saved = false;
    g_saved_low_version = 0;
}

void ParseCommonData(const SHAFTCOMMONDATA *common, COMMONFEATUREINFO *info, std::uint16_t *non_red_reaction,
                     std::uint16_t *red_reaction, std::uint8_t *param1, std::uint8_t *param2, std::uint32_t *total_left,
                     std::uint32_t *fixed_left, OSFEATUREHNDLERS *block, std::uint8_t *error) {
    const std::uint32_t n = sizeof(SHAFTCOMMONDATA);
    // A short record sets the error, lowers both counters without passing zero and writes nothing
    // to info, the reactions, the parameters or the block.
    if (*total_left < n || *fixed_left < n) {
        *error = 1;
        *total_left = *total_left < n ? 0 : *total_left - n;
        *fixed_left = *fixed_left < n ? 0 : *fixed_left - n;
        return;
    }
    const auto *b = reinterpret_cast<const std::uint8_t *>(common);
    info->ucId = b[0];
    info->ucTypeOf = b[1];
    info->Location = le16(b + 2);
    info->RedGroup = le16(b + 8);
    // Bytes 10-11 serve twice, as the published reaction and as the private non-redundant one; the
    // redundant reaction has its own word at byte 12.
    info->Reaction = le16(b + 10);
    *non_red_reaction = le16(b + 10);
    *red_reaction = le16(b + 12);
    *param1 = b[14];
    *param2 = b[15];
    // The three delay bytes are turned into microseconds once here, so the block carries plain
    // numbers.
    block->ulReadDelay = ShaftDelayMicroseconds(b[4]);
    block->ulVerifyDelay = ShaftDelayMicroseconds(b[5]);
    block->ulSetDelay = ShaftDelayMicroseconds(b[6]);
    block->ucFtrFlags = b[7];
    *total_left -= n;
    *fixed_left -= n;
}

// Reads one mechanism, its kind, sub-type and payload, into a 32-byte slot and moves the cursor
// and the bytes left past what it read. It returns 0 when done and 1 for an unknown kind or
// sub-type or for too few bytes.
int ParseMechanism(SHAFTMECHANISM *slot, const std::uint8_t **cursor, std::uint32_t *left) {
    const std::uint8_t *p = *cursor;
    // Uses up the odd byte as well, so the caller's list is at its end.
    if (*left < 2) {
        *cursor += *left;
        *left = 0;
        return 1;
    }
    const std::uint8_t kind = p[0], sub = p[1];
    *cursor += 2;
    *left -= 2;
    p = *cursor;
    auto *raw = reinterpret_cast<std::uint8_t *>(slot);

    // This kind has two parts: one that depends on the sub-type, placed from slot byte 2, and a
    // common tail of five bytes at slot byte 8. Sub-type 1 has 2 + 5 payload bytes and sub-type 2
    // has 6 + 5.
    if (kind == MECH_BLOWOUT_CTLR) {
        const std::uint32_t first = sub == 1 ? 2 : sub == 2 ? 6 : 0;
        // Another sub-type, or too few bytes for the first part, leaves the slot's kind and
        // sub-type unwritten, yet the five-byte tail is still read.
        if ((sub == 1 || sub == 2) && *left >= first) {
            raw[0] = kind;
            raw[1] = sub;
            std::memcpy(raw + 2, p, first);
            *cursor += first;
            *left -= first;
            // The tail starts after the first part, so the local pointer has to follow the cursor.
            p = *cursor;
        }
        if (*left < 5) return 1;
        std::memcpy(raw + 8, p, 5);
        *cursor += 5;
        *left -= 5;
        return 0;
    }

    // payload length and where it lands in the slot
    std::uint32_t len = 0, at = 2;
    switch (kind) {
    case MECH_ASIC:
        // Each ASIC sub-type has its own area in the slot. Together they fill bytes 2 to 30
        // without overlap, so a new length or position must not run into its neighbour: sub-type 2
        // ends at byte 6 and sub-type 1 starts at 7.
        switch (sub) {
        case 1: len = 2; at = 7; break;
        case 2: len = 5; at = 2; break;
        case 3: len = 6; at = 9; break;
        case 4: len = 5; at = 15; break;
        case 5: len = 3; at = 20; break;
        case 6: len = 1; at = 23; break;
        case 7: len = 7; at = 24; break;
        default: return 1;
        }
        break;
    case MECH_IIC:
        // Kinds that do not set a position keep the default and land right behind the kind and
        // sub-type bytes.
        if (sub == 1) len = 2;
        else if (sub == 2 || sub == 3) len = 5;
        else return 1;
        break;
    case MECH_IIC_INT:
    case 0x25:
        if (sub != 1) return 1;
        len = 1;
        break;
    case 0x26:
    case 0x29:
        if (sub != 1) return 1;
        len = 4;
        break;
    case 0x28:
        if (sub != 1) return 1;
        len = 3;
        break;
    default:
        return 1;   // 0x21, 0x23 and every kind outside 0x20-0x29
    }
    // Checked before the slot is written, so a cut-off payload leaves the slot as it was.
    if (*left < len) return 1;
    raw[0] = kind;
    raw[1] = sub;
    std::memcpy(raw + at, p, len);
    *cursor += len;
    *left -= len;
    return 0;
}

void ParseFeatureMechanisms(SHAFTMECHBLOCK *slots, const std::uint8_t *list, std::uint32_t *total_left,
                            std::uint8_t *mechanism_error, const std::uint8_t *stop) {
    const std::uint8_t *p = list;
    auto *base = reinterpret_cast<std::uint8_t *>(slots);
    // Each list element is a slot byte followed by a mechanism. The loop ends when the record's
    // bytes are used up, at the first bad mechanism, or at once when the caller's error is already
    // set.
    while (*total_left > 0 && !*mechanism_error && !*stop) {
        // The low four bits name the slot and the high four are ignored: 0x14 means slot 4, at
        // offset 160. Slot 0 and slots 9 to 15 are mechanism errors.
        const int pos = ShaftSlotPosition(*p & 0x0F);
        ++p;
        --*total_left;
        if (pos < 0) {
            *mechanism_error = 1;
            break;
        }
        // A slot named twice is written twice, the later payload going over the earlier one.
        if (ParseMechanism(reinterpret_cast<SHAFTMECHANISM *>(base + pos), &p, total_left)) *mechanism_error = 1;
    }
}

// These entry points fix the kind themselves, so the record's type byte is not looked at.
// ParseFeatureData does not use them; it passes the type byte to parse_kind directly.
int ParseFan(const std::uint8_t *r, HEALTH_DATA *hd) { return parse_kind(SHAFT_FAN, r, hd); }
int ParseSensor(const std::uint8_t *r, HEALTH_DATA *hd) { return parse_kind(SHAFT_TEMP, r, hd); }
int ParsePowerSupply(const std::uint8_t *r, HEALTH_DATA *hd) { return parse_kind(SHAFT_POWER_SUPPLY, r, hd); }
int ParseVrm(const std::uint8_t *r, HEALTH_DATA *hd) { return parse_kind(SHAFT_VRM, r, hd); }
int ParsePowerSwitch(const std::uint8_t *r, HEALTH_DATA *hd) { return parse_kind(SHAFT_POWER_SWITCH, r, hd); }
int ParseAsr(const std::uint8_t *r, HEALTH_DATA *hd) { return parse_kind(SHAFT_ASR, r, hd); }
int ParseEcc(const std::uint8_t *r, HEALTH_DATA *hd) { return parse_kind(SHAFT_ECC, r, hd); }
int ParseResilientMemory(const std::uint8_t *r, HEALTH_DATA *hd) { return parse_kind(SHAFT_RESMEM, r, hd); }
int ParseFanController(const std::uint8_t *r, HEALTH_DATA *hd) { return parse_kind(SHAFT_FAN_CONTROLLER, r, hd); }
int ParseIndicator(const std::uint8_t *r, HEALTH_DATA *hd) { return parse_kind(SHAFT_INDICATOR, r, hd); }
int ParseShutDown(const std::uint8_t *r, HEALTH_DATA *hd) { return parse_kind(SHAFT_SHUTDOWN, r, hd); }
int ParsePowerState(const std::uint8_t *r, HEALTH_DATA *hd) { return parse_kind(SHAFT_POWER_STATE, r, hd); }
int ParseHealthRequest(const std::uint8_t *r, HEALTH_DATA *hd) { return parse_kind(SHAFT_HEALTH_REQUEST, r, hd); }
int ParseCrashCart(const std::uint8_t *r, HEALTH_DATA *hd) { return parse_kind(SHAFT_CRASH_CART, r, hd); }
int ParseGenericInterrupt(const std::uint8_t *r, HEALTH_DATA *hd) { return parse_kind(SHAFT_GENERIC_INT, r, hd); }

// ---- SSR records ---------------------------------------------------------------------------

int ParseShaftAsmAsicInfo(const std::uint8_t *r, HEALTH_DATA *hd) {
    const std::uint8_t len = r[2], sub = r[3];
    std::uint8_t least;
    // The shortest length for each sub-type, counted after the 3-byte head. It covers the highest
    // byte read below: 7 allows up to byte 9, 4 up to byte 6 and 15 up to byte 17.
    switch (sub) {
    case 1: least = 7; break;
    case 2:
    case 3: least = 4; break;
    case 5: least = 15; break;
    default:
        SHAFT_MSG("Unknown ASIC Info subtype: 0x%x\n", sub);
        return 1;
    }
    if (len < least) return 1;
    ASICTABLEINFO &a = hd->AsicData.TableInfo;
    switch (sub) {
    case 1: {
        if (r[5] & 7) return 0;   // another ASIC: consumed and ignored
        a.ucPresent = 1;
        a.usFeatures |= 1;
        a.ucAsicType = r[4];
        a.ucLocation = r[5];
        a.ucLocationFlag = (r[5] >> 6) & 1;
        a.ucParam1 = r[8];
        a.ucParam2 = r[9];
        a.ucEngineKind = 0;
        // The location byte also holds the engine: bits 5-3 its number, bit 6 the location flag,
        // bit 7 configured. 0x90 is engine 2, configured, with the flag clear.
        if (ASICIICENGINEINFO *e = engine(hd, (r[5] >> 3) & 7)) {
            e->ucPresent = 1;
            e->ucEngineNumber = (r[5] >> 3) & 7;
            e->ucConfigured = r[5] >> 7;
            e->ucOwnAddress = r[6];
            e->ucClock = r[7];
        }
        return 0;
    }
    case 2:
        // The low three bits name the ASIC here as well; a record for another one is accepted
        // without effect.
        if (r[6] & 7) return 0;
        a.usIntMask = le16(r + 4);
        a.ucIntMaskAsic = r[6];
        return 0;
    case 3:
        if (r[6] & 7) return 0;
        a.usIrqRouting = le16(r + 4);
        a.ucIrqRoutingFlags = r[6];
        a.ucSecondFunction = 1;
        return 0;
    default: {   // 5
        if (r[5] & 7) return 0;
        // This sub-type describes two engines, each with a descriptor word, an address word and a
        // clock byte, starting at bytes 6 and 11.
        const std::uint16_t da = le16(r + 6), db = le16(r + 11);
        a.ucPresent = 1;
        a.usFeatures |= 1;
        a.bGenerationB = 1;
        a.bGenerationA = 0;
        a.ucAsicType = r[4];
        a.ucLocation = r[5];
        a.ucLocationFlag = (r[5] >> 6) & 1;
        a.ucParam1 = r[16];
        a.ucParam2 = r[17];
        if (ASICIICENGINEINFO *e = engine(hd, (da >> 1) & 7)) {
            engine_address(e, da, le16(r + 8), r[10]);
            // Descriptor bit 5 set means that the first engine has no value in bits 9-6, so its
            // stored value is left alone; the same bit decides ucEngineKind below.
            if (!(da & 0x20)) {
                e->ucEngineValue = std::uint8_t((da >> 6) & 0xF);
                e->bIntDriven = (da >> 10) & 1;
            }
        }
        a.ucEngineKind = (da & 0x20) ? 0 : 1;
        if (ASICIICENGINEINFO *e = engine(hd, (db >> 1) & 7)) {
            engine_address(e, db, le16(r + 13), r[15]);
            // The second descriptor holds its value one bit lower than the first, in bits 8-5.
            e->ucEngineValue = std::uint8_t((db >> 5) & 0xF);
            e->bIntDriven = (da >> 10) & 1;
        }
        return 0;
    }
    }
}

int ParseShaftRevision(const std::uint8_t *r, HEALTH_DATA *hd) {
    const std::uint8_t len = r[2];
    // A length of 4 covers the sub-type, both version bytes and byte 6, where the family text
    // starts.
    if (r[3] != 1 || len < 4) return 1;
    PUBSHAFTVERSIONINFO &v = hd->ShaftVersionInfo;
    std::uint8_t *ver = pub_version(hd);
    // The record stores the low part first, so the two bytes are swapped into the order that
    // pub_version's users expect.
    ver[0] = r[5];
    ver[1] = r[4];
    v.ucVersionValid = 1;
    // the family text runs from byte 6 to its NUL or the record's end
    const std::uint32_t end = 3u + len;
    std::uint32_t n = 0;
    // Stops one short of the array so that the clearing below always leaves a NUL. With a length
    // of 7 the record ends before byte 10, so at most the four characters at bytes 6 to 9 are
    // taken.
    while (n < sizeof(v.szRomFamily) - 1 && 6 + n < end && r[6 + n]) {
        v.szRomFamily[n] = char(r[6 + n]);
        ++n;
    }
    std::memset(v.szRomFamily + n, 0, sizeof(v.szRomFamily) - n);
    v.ucFamilyValid = 1;
    return 0;
}

int ParseShaftNmi(const std::uint8_t *r, HEALTH_DATA *hd) {
    const std::uint32_t len = r[2], size = 3 + len;
    if (r[3] != 1 || len < 2) return 1;
    // Cleared first, so a record without usable register addresses does not keep the flag of an
    // earlier one.
    hd->ucNmiSourceRegsValid = 0;
    hd->ucNmiPresent = 1;
    hd->ucNmiSourceKind = r[4];
    // The count is stored as the record gives it; the copy below may fill fewer entries, since it
    // is limited by the array and by the record's size.
    if (len >= 3) hd->ucNmiRegisterCount = r[5];
    // Register addresses need the nine leading bytes and a non-zero size at byte 6 that fits in
    // what follows them. Byte 8 is their offset from the record's start: with 9 there and a count
    // of 2 they are read at 9 and 13, which takes a record of 17 bytes.
    if (size >= 9 && r[6] != 0 && size - 9 >= r[6]) {
        hd->ucNmiSourceRegsValid = 1;
        std::uint32_t n = r[5] < MGMT_NMI_SOURCE_REGS ? r[5] : MGMT_NMI_SOURCE_REGS;
        const std::uint32_t at = r[8];
        // only addresses that lie inside the record
        for (std::uint32_t i = 0; i < n && at + 4 * i + 4 <= size; ++i) hd->ulNmiSourceRegs[i] = le32(r + at + 4 * i);
    }
    return 0;
}

int ParseShaftMca(const std::uint8_t *r, HEALTH_DATA *hd) {
    const std::uint32_t len = r[2];
    if (r[3] != 1 || len < 1) return 1;
    hd->ucMcaPresent = 1;
    // The length includes the sub-type byte, so the data is one shorter; what does not fit in the
    // array is cut off.
    std::uint32_t n = len - 1;
    if (n > sizeof(hd->ucMcaInfo)) n = sizeof(hd->ucMcaInfo);
    std::memcpy(hd->ucMcaInfo, r + 4, n);
    return 0;
}

int ParseShaftBlowout(const std::uint8_t *r, HEALTH_DATA *hd) {
    // Two bytes are the least: the sub-type and the one value that is kept.
    if (r[3] != 1 || r[2] < 2) return 1;
    hd->ucBlowoutInfo = r[4];
    return 0;
}

// Walks records that have a 3-byte head of type, flags and length. A bad length, a repeated record
// or a failing record parser ends the region with a non-zero result; an unknown type is reported
// and stepped over.
int ParseSSRData(const std::uint8_t *data, HEALTH_DATA *hd, std::uint32_t length) {
    static const char *const twice[6] = {nullptr, nullptr,
                                         "Attempting to parse the SHAFT Revision Info Record in SSR twice\n",
                                         "Attempting to parse the NMI Info Record in SSR twice\n",
                                         "Attempting to parse the MCA Info Record in SSR twice\n",
                                         "Attempting to parse the Blowout Info Record in SSR twice\n"};
    bool seen[6] = {};
    std::uint32_t left = length;
    const std::uint8_t *p = data;
    while (left > 0) {
        // The length byte is read after the test for three bytes, so the order of the two
        // conditions matters. A region that ends in one or two stray bytes is invalid.
        if (left < 3 || 3u + p[2] > left) {
            SHAFT_MSG("SSR Region length invalid: %d\n", int(left));
            return 1;
        }
        const std::uint32_t size = 3u + p[2];
        if (p[1] & SHAFT_PRESENT) {
            int r = 0;
            const std::uint8_t type = p[0];
            // The range also keeps the index inside seen and twice. ASIC records are not limited,
            // since their sub-types arrive as separate records.
            if (type >= SSR_REVISION && type <= SSR_BLOWOUT_INFO) {
                if (seen[type]) {
                    SHAFT_MSG(twice[type]);
                    return 1;
                }
                seen[type] = true;
            }
            switch (type) {
            case SSR_ASIC_INFO: r = ParseShaftAsmAsicInfo(p, hd); break;
            case SSR_REVISION: r = ParseShaftRevision(p, hd); break;
            case SSR_NMI_INFO: r = ParseShaftNmi(p, hd); break;
            case SSR_MCA_INFO: r = ParseShaftMca(p, hd); break;
            case SSR_BLOWOUT_INFO: r = ParseShaftBlowout(p, hd); break;
            default: SHAFT_MSG("Unknown SSR Record Type: 0x%x\n", type); break;
            }
            if (r) return r;
        }
        // A record without the present flag is stepped over by its length without a look at its
        // contents. The size is at least 3, so the loop always moves on.
        p += size;
        left -= size;
    }
    return 0;
}

// The same walk as for SSR records, but with a 4-byte head, as a feature record also gives the
// length of its fixed part. A record with length 36 takes 40 bytes.
int ParseFeatureData(const std::uint8_t *data, HEALTH_DATA *hd, std::uint32_t length) {
    std::uint32_t left = length;
    const std::uint8_t *p = data;
    while (left > 0) {
        if (left < 4 || 4u + p[2] > left) {
            SHAFT_MSG("Feature Region length invalid: %d\n", int(left));
            return 1;
        }
        const std::uint32_t size = 4u + p[2];
        if (p[1] & SHAFT_PRESENT) {
            int r = 0;
            if (p[0] == SHAFT_NONE) {
                // stepped over without a message
            } else if (find_kind(p[0], nullptr)) {
                r = parse_kind(p[0], p, hd);
            } else {
                SHAFT_MSG("Unknown Feature Type: 0x%x\n", p[0]);
            }
            if (r) return r;
        }
        p += size;
        left -= size;
    }
    return 0;
}

namespace {

// The region at `offset`, when its head and data lie inside the table.
bool region_in_table(const std::uint8_t *table, std::uint32_t end, std::uint32_t offset) {
    // The first test must come first, because the second reads the length word at offset + 1.
    return offset + 3 <= end && offset + 3 + le16(table + offset + 1) <= end;
}

}  // namespace

// Returns 1 when every region was parsed and every byte before the end signature is accounted for,
// and 0 otherwise. A result of 0 does not undo anything: features taken before the failure stay in
// hd and stay registered.
int ParseSHAFT(const std::uint8_t *table, HEALTH_DATA *hd) {
    // With no table the maximum ids are still filled in, from whatever hd holds.
    if (!table) {
        if (hd) ShaftCalls().FillInMaxIds(hd);
        return 0;
    }
    if (!hd) return 0;
    // The header's length word is also the offset of the end signature, so it bounds each region
    // below.
    const std::uint32_t end = le16(table + 6);
    if (std::memcmp(table + end, "$ENDSHF", SHAFT_END_SIGNATURE_LEN) != 0) {
        SHAFT_MSG("SHAFT end signature is incorrect\n");
        return 0;
    }
    const std::uint32_t regions = table[8];
    if (regions > SHAFT_MAX_REGIONS) {
        SHAFT_MSG("Number of Region IDs %d is more than maximum allowed\n", int(regions));
        return 0;
    }
    auto *spec = reinterpret_cast<std::uint8_t *>(&hd->ShaftVersionInfo.ShaftSpecVersion);
    // Stored high part first, like the ROM version; fan_fields compares it in that order, so it
    // has to be set before the regions are parsed.
    spec[0] = table[5];
    spec[1] = table[4];
    hd->ShaftVersionInfo.ucDataAvailable = 1;

    int result = 0;
    if (std::memcmp(table, "$SHF", 4) != 0 || table[5] > 1) {
        SHAFT_MSG("SHAFT identifier or version incorrect\n");
    } else {
        // Starts with the bytes that are neither header nor region offset list. Each parsed region
        // takes off its 3-byte head and its data: regions of 20 and 30 data bytes account for 23 +
        // 33 = 56.
        long remaining = long(end) - SHAFT_HEADER_FIXED - 2 * long(regions);
        bool failed = false, ssr = false, feature = false;
        for (std::uint32_t i = 0; i < regions && !failed; ++i) {
            const std::uint32_t off = le16(table + SHAFT_HEADER_FIXED + 2 * i);
            // Checked on its own first because the region's length cannot be read yet; the message
            // therefore gives 0 as the length.
            if (off + 3 > end) {
                SHAFT_MSG("Region length: %d greater than remaining SHAFT length: %d\n", 0, int(remaining));
                failed = true;
                break;
            }
            const std::uint32_t len = le16(table + off + 1);
            // The region must fit both the bytes not yet accounted for and its own place in the
            // table, since offsets can come in any order.
            if (long(len) > remaining || !region_in_table(table, end, off)) {
                SHAFT_MSG("Region length: %d greater than remaining SHAFT length: %d\n", int(len), int(remaining));
                failed = true;
                break;
            }
            const std::uint8_t *data = table + off + 3;
            switch (table[off]) {
            case SHAFT_REGION_SSR:
                // One region of each sort is allowed; a second SSR region would also start with a
                // fresh list of seen records.
                if (ssr) {
                    SHAFT_MSG("Attempting to parse the SSR Region twice\n");
                    failed = true;
                } else {
                    ssr = true;
                    failed = ParseSSRData(data, hd, len) != 0;
                }
                break;
            case SHAFT_REGION_FEATURE:
                if (feature) {
                    SHAFT_MSG("Attempting to parse the Feature Region twice\n");
                    failed = true;
                } else {
                    feature = true;
                    failed = ParseFeatureData(data, hd, len) != 0;
                }
                break;
            // Counted but not decoded here; ParseSHAFTEnv reads it in its own pass.
            case SHAFT_REGION_ENV:
                break;
            default:
                SHAFT_MSG("Unknown Region ID: 0x%x\n", table[off]);
                failed = true;
                break;
            }
            // A failed region is not taken off, so the remaining length in the final message
            // includes it.
            if (!failed) remaining -= 3 + long(len);
        }
        if (remaining == 0 && !failed)
            result = 1;
        else if (remaining != 0)
            SHAFT_MSG("Parsing of SHAFT incomplete. Remaining SHAFT length: %d\n", int(remaining));
    }
    // Done after a failed parse too, so the maximum ids cover the features that were taken before
    // the failure.
    ShaftCalls().FillInMaxIds(hd);
    return result;
}

// ---- environment region ------------------------------------------------------------------

int ParseShaftRom(const std::uint8_t *r, SHAFTENVDATA *out) {
    // The length counts the sub-type byte and the four data bytes, so 5 is the least; the present
    // flag is set after the check.
    if (r[3] != 1 || r[2] < 1 + 4) return 1;
    out->ucRomPresent = 1;
    std::memcpy(out->ucRom, r + 4, 4);
    return 0;
}

int ParseShaftOs(const std::uint8_t *r, SHAFTENVDATA *out) {
    // As for the ROM record, with 24 data bytes and so a least length of 25.
    if (r[3] != 1 || r[2] < 1 + 24) return 1;
    out->ucOsPresent = 1;
    std::memcpy(out->ucOs, r + 4, 24);
    return 0;
}

// Same record walk as ParseSSRData, but without messages: other types are stepped over, and a
// repeated record replaces the earlier one.
int ParseEnvData(const std::uint8_t *data, SHAFTENVDATA *out, std::uint32_t length) {
    std::uint32_t left = length;
    const std::uint8_t *p = data;
    while (left > 0) {
        if (left < 3 || 3u + p[2] > left) return 1;
        const std::uint32_t size = 3u + p[2];
        if (p[1] & SHAFT_PRESENT) {
            int r = 0;
            if (p[0] == 1)
                r = ParseShaftRom(p, out);
            else if (p[0] == 2)
                r = ParseShaftOs(p, out);
            if (r) return r;
        }
        p += size;
        left -= size;
    }
    return 0;
}

// Needs no HEALTH_DATA and reports nothing, so it can run apart from ParseSHAFT. It returns 1 when
// the regions account for the whole table; on 0, out may already hold records read before the
// stop.
int ParseSHAFTEnv(const std::uint8_t *table, SHAFTENVDATA *out) {
    if (!table || !out) return 0;
    if (std::memcmp(table, "$SHF", 4) != 0 || table[5] > 1) return 0;
    const std::uint32_t end = le16(table + 6);
    const std::uint32_t regions = table[8];
    long remaining = long(end) - SHAFT_HEADER_FIXED - 2 * long(regions);
    for (std::uint32_t i = 0; i < regions && i < SHAFT_MAX_REGIONS; ++i) {
        const std::uint32_t off = le16(table + SHAFT_HEADER_FIXED + 2 * i);
        // Any region that does not fit ends the pass, even one of another sort, because the final
        // byte count depends on all of them.
        if (off + 3 > end || !region_in_table(table, end, off)) return 0;
        const std::uint32_t len = le16(table + off + 1);
        if (long(len) > remaining) return 0;
        if (table[off] == SHAFT_REGION_ENV && ParseEnvData(table + off + 3, out, len)) return 0;
        // Regions that are not decoded here are taken off as well, or the sum could not reach
        // zero.
        remaining -= 3 + long(len);
    }
    return remaining == 0 ? 1 : 0;
}
