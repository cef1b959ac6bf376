// zorvasmxl's health library: feature lists, the generic sensor read and
// conversion, the SDR repository parse and the reset of the tables.
#include "mpdriver/zorvasmxl/zorvasmxl_health.h"

#include <cstdint>
#include <cstring>

namespace zorvasmxl {

namespace {

// The message texts take at most two integers; a text that needs fewer leaves the defaults at
// zero.
void report(const char *format, int a = 0, int b = 0) { OSPtrs.OutErr(0x30, format, a, b); }


// Assembles the value low byte first, whatever the host's byte order or the alignment of p: bytes
// 0x34 0x12 give 0x1234.
std::uint16_t le16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// The top bit of byte 9 is the container flag read by is_container, so it is masked off before
// instances are compared.
std::uint8_t instance_of(const std::uint8_t *sdr) { return sdr[9] & 0x7F; }
bool is_container(const std::uint8_t *sdr) { return (sdr[9] & 0x80) != 0; }
// Sign-extends a 10-bit two's complement number whose two high bits come from another byte. The
// range is -512 to 511: low 0xFF with high 3 is 0x3FF, which has bit 0x200 set and becomes 1023 -
// 1024 = -1.
std::int16_t ten_bit(unsigned low, unsigned high2) {
    int v = static_cast<int>(low | (high2 & 3) << 8);
    return static_cast<std::int16_t>(v & 0x200 ? v - 0x400 : v);
}
// The same sign extension for a nibble: 7 stays 7, 8 becomes -8 and 15 becomes -1.
std::int8_t four_bit(unsigned v) { return static_cast<std::int8_t>(v & 8 ? int(v & 15) - 16 : int(v & 15)); }

// ---- kinds ----------------------------------------------------------------------------------
enum Kind { K_TEMP, K_FAN, K_PS, K_METER, K_UID, K_BLADE };

struct KindInfo {
    int max;
    const char *max_text, *dup_instance, *dup_index;
};
// Indexed by Kind, so the rows must stay in the order of the enum. The first number is also the
// bound that keeps parse_full inside the private and public tables. The enclosure row has no
// duplicate texts because parse_full skips the duplicate check for that kind.
constexpr KindInfo kKinds[] = {
    {32, "Maximum thermal sensor count (%d) exceeded\n", "Duplicate thermal sensor instances: %d\n",
     "Duplicate thermal sensor indices: %d\n"},
    {16, "Maximum fan count (%d) exceeded\n", "Duplicate fan instances: %d\n", "Duplicate fan indices: %d\n"},
    {8, "Maximum supply count (%d) exceeded\n", "Duplicate supply instances: %d\n", "Duplicate supply indices: %d\n"},
    {1, "Maximum PwrMeter count (%d) exceeded\n", "Duplicate indicator instances: %d\n",
     "Duplicate indicator indices: %d\n"},
    {1, "Maximum indicator count (%d) exceeded\n", "Duplicate indicator instances: %d\n",
     "Duplicate indicator indices: %d\n"},
    {1, "Maximum enclosure count (%d) exceeded\n", nullptr, nullptr},
};

FEATUREHEADER *header_of(HEALTH_DATA *hd, Kind k) {
    switch (k) {
    case K_TEMP: return &hd->Public.TempHeader;
    case K_FAN: return &hd->Public.FanHeader;
    case K_PS: return &hd->Public.PowerHeader;
    case K_METER: return &hd->Public.PwrMeterHeader;
    case K_UID: return &hd->Public.IndcHeader;
    case K_BLADE: return &hd->Public.BladeHeader;
    }
    return nullptr;
}

// Returns null for K_BLADE, which has no common block here; parse_full puts a scratch block in its
// place and does not call duplicate for that kind.
COMMONFEATUREINFO *common_of(HEALTH_DATA *hd, Kind k, int i) {
    switch (k) {
    case K_TEMP: return &pub_temp(hd, i)->CommonInfo;
    case K_FAN: return &pub_fan(hd, i)->CommonInfo;
    case K_PS: return &pub_power(hd, i)->CommonInfo;
    case K_METER: return &pub_meter(hd)->CommonInfo;
    case K_UID: return &pub_indc(hd)->CommonInfo;
    default: return nullptr;
    }
}

// The index counts for temperatures, fans and supplies only. The other kinds have a single slot,
// and the index is ignored.
ZORV_PRIV_SENSOR *priv_of(HEALTH_DATA *hd, Kind k, int i) {
    HLTH_PRIVATE *p = zorvasmxl_hlth(hd);
    switch (k) {
    case K_TEMP: return &p->Temp[i].S;
    case K_FAN: return &p->Fan[i];
    case K_PS: return &p->Power[i];
    case K_METER: return &p->Meter.S;
    case K_UID: return &p->Indc[0];
    case K_BLADE: return &p->Blade;
    }
    return nullptr;
}

void set_descriptor(HEALTH_DATA *hd, Kind k, int i, std::uint16_t v) {
    switch (k) {
    case K_TEMP: pub_temp(hd, i)->usDescriptor = v; break;
    case K_FAN: pub_fan(hd, i)->usDescriptor = v; break;
    case K_PS: pub_power(hd, i)->usDescriptor = v; break;
    case K_METER: pub_meter(hd)->usDescriptor = v; break;
    case K_UID: pub_indc(hd)->usDescriptor = v; break;
    default: break;
    }
}

// ---- handlers ----------------------------------------------------------------------------------
HLTH_PRIVATE *hp(STATEMACHINEBUNDLE *b) { return zorvasmxl_hlth(b->pHealthData); }

// Unchanged value: one second slower (up to the maximum); changed: the
// minimum, once per pass.
void poll_follow(DYNAPOLL &d, bool changed) {
    // Bit 2 means an earlier sensor of this pass already set the minimum, so later unchanged
    // sensors cannot lengthen the interval again. OsHlthfncPollFtrs clears the bit at the start of
    // a pass.
    if (d.ucState & 2) return;
    if (changed) {
        d.ucCurrPollTime = d.ucMinPollTime;
        d.ucState |= 2;
    } else if (d.ucCurrPollTime < d.ucMaxPollTime) {
        d.ucCurrPollTime++;
    }
}

// The callers pass the result of a mask as the last argument; its conversion to bool makes a
// non-zero mask count as on, whatever its bit position.
void set_bit(std::uint16_t &w, std::uint16_t bit, bool on) { w = on ? std::uint16_t(w | bit) : std::uint16_t(w & ~bit); }

void read_temp(STATEMACHINEBUNDLE *b) {
    const int i = b->pCurrFtr->ucFtrIndex;
    if (i >= ZORV_MAX_TEMPS) return;
    // Records which feature is about to be read, before the request goes out. The type codes are
    // those of the readers, not of the SDR: a supply is 2 here but 8 in the record.
    ucGlobalDebugFtrType = 1, ucGlobalDebugFtrIndx = std::uint8_t(i);
    HEALTH_DATA *hd = b->pHealthData;
    ZORV_PRIV_TEMP &pt = hp(b)->Temp[i];
    OsHndHandlerRead(b, &pt.S.Lin);
    const std::uint16_t st = b->pFtrState->State;
    // After a failed read the published values stay as they were; OsHlthfncGetFtrStatus turns the
    // error bit into its return value.
    if (st & bit_GenError) return;
    ZORV_TEMPDATA *t = pub_temp(hd, i);
    if (st & bit_OpStatesValid) {
        std::uint16_t ds = t->CommonInfo.DeviceState;
        set_bit(ds, 1, st & bit_Present);
        t->CommonInfo.DeviceState = ds;
        if (st & bit_Present) t->CommonInfo.FeatureState = std::uint16_t(t->CommonInfo.FeatureState | 2);
    }
    if (st & bit_AnalogDataValid) {
        // The old value must be saved before the new one is stored: it becomes the previous
        // temperature, and both the poll interval and the change notice are judged against it.
        const std::uint8_t old = t->ucCurrentTemp;
        t->ucPreviousTemp = old;
        t->bPreviousTempValid = 1;
        pt.S.ucPreviousTemp = old;
        t->ucCurrentTemp = std::uint8_t(b->pFtrState->lConvertedReading);
        t->bCurrentTempValid = 1;
        t->bNumbersAvailable = 1;
        // Runs only once the parse has supplied a threshold, since the distance to it decides
        // whether the interval drops to the minimum.
        if (t->bThresholdValid) AdjustTempDynaPolling(hd, t->ucCurrentTemp, old, t->ucThreshold);
        t->bOverThreshold = t->ucCurrentTemp > t->ucThreshold;
        // Change bits gather over a pass and go out in one call at the end of OsHlthfncPollFtrs.
        // The parse presets the temperature to 255, so a first reading of anything else counts as
        // a change.
        if (t->ucCurrentTemp != old) hp(b)->ulPollingAsyncNotify |= 0x2;
    }
}

void read_fan(STATEMACHINEBUNDLE *b) {
    const int i = b->pCurrFtr->ucFtrIndex;
    if (i >= ZORV_MAX_FANS) return;
    ucGlobalDebugFtrType = 4, ucGlobalDebugFtrIndx = std::uint8_t(i);
    ZORV_PRIV_SENSOR &pf = hp(b)->Fan[i];
    OsHndHandlerRead(b, &pf.Lin);
    FTRSTATE *fs = b->pFtrState;
    if (fs->State & bit_GenError) return;
    ZORV_FANDATA *f = pub_fan(b->pHealthData, i);
    // Works on a copy of the device state that is written back once at the end, after the
    // presence, failure and redundancy bits have been settled.
    std::uint16_t ds = f->CommonInfo.DeviceState;
    if (fs->State & bit_OpStatesValid) {
        set_bit(ds, 1, fs->State & bit_Present);
        set_bit(ds, 2, !(fs->State & bit_Working));
    }
    // A fan that is absent or failed counts as standing still, whatever raw value the sensor
    // returned. This has to precede the percentage below.
    if (!(ds & 1) || (ds & 2)) fs->lAnalogReading = 0;
    if (fs->State & bit_AnalogDataValid) {
        const std::uint8_t old = f->ucSpeedPercent;
        // Byte 34 of the record is the raw value taken as full speed. With 255 there, a raw
        // reading of 128 gives 12800 / 255 = 50 percent. A zero would divide by zero and instead
        // marks speed and state as not valid.
        const std::uint8_t max = pf.Sdr[34];
        if (max) {
            f->ucSpeedPercent = std::uint8_t(fs->lAnalogReading * 100 / max);
            f->bSpeedPercentValid = 1;
            f->bSpeedStateValid = 1;
            poll_follow(hp(b)->DynaPoll, f->ucSpeedPercent != old);
            // State 2 is full speed and 1 anything between; at zero percent the state is 0 and
            // also flagged as not valid.
            if (f->ucSpeedPercent >= 100) f->ucSpeedState = 2;
            else if (f->ucSpeedPercent == 0) f->ucSpeedState = 0, f->bSpeedStateValid = 0;
            else f->ucSpeedState = 1;
        } else {
            f->ucSpeedState = f->bSpeedStateValid = 0;
            f->ucSpeedPercent = f->bSpeedPercentValid = 0;
        }
        if (f->ucSpeedPercent != old) hp(b)->ulPollingAsyncNotify |= 0x8;
    }
    // Without its own redundancy information the fan keeps bit 4 as it stands, so a value set
    // through its container by OsHlthfncUpdateFtrRedundancy survives this read.
    if (fs->State & bit_RedundantValid) set_bit(ds, 4, fs->State & bit_Redundant);
    f->CommonInfo.DeviceState = ds;
}

void read_ps(STATEMACHINEBUNDLE *b) {
    const int i = b->pCurrFtr->ucFtrIndex;
    if (i >= ZORV_MAX_SUPPLIES) return;
    ucGlobalDebugFtrType = 2, ucGlobalDebugFtrIndx = std::uint8_t(i);
    OsHndHandlerRead(b, &hp(b)->Power[i].Lin);
    const std::uint16_t st = b->pFtrState->State;
    if (st & bit_GenError) return;
    ZORV_POWERDATA *p = pub_power(b->pHealthData, i);
    std::uint16_t ds = p->CommonInfo.DeviceState;
    if (st & bit_OpStatesValid) {
        set_bit(ds, 1, st & bit_Present);
        set_bit(ds, 2, !(st & bit_Working));
        p->ucPresent = ds & 1;
    }
    if (st & bit_RedundantValid) set_bit(ds, 4, st & bit_Redundant);
    p->CommonInfo.DeviceState = ds;
    // The recount reads the public table, so it has to follow the store of this supply's new
    // state.
    BasicPSCurrentAlive(b->pHealthData);
}

void read_meter(STATEMACHINEBUNDLE *b) {
    if (b->pCurrFtr->ucFtrIndex != 0) return;
    ucGlobalDebugFtrType = 3, ucGlobalDebugFtrIndx = 0;
    ZORV_PRIV_METER &pm = hp(b)->Meter;
    OsHndHandlerRead(b, &pm.S.Lin);
    FTRSTATE *fs = b->pFtrState;
    if (fs->State & bit_GenError) return;
    ZORV_PWRMETERDATA *m = pub_meter(b->pHealthData);
    std::uint16_t ds = m->CommonInfo.DeviceState;
    if (fs->State & bit_OpStatesValid) {
        set_bit(ds, 1, fs->State & bit_Present);
        set_bit(ds, 2, !(fs->State & bit_Working));
        m->CommonInfo.DeviceState = ds;
        // An absent or failed meter is published as zero and not with its last conversion.
        if (!(ds & 1) || (ds & 2)) fs->lConvertedReading = 0;
    }
    if (fs->State & bit_AnalogDataValid) {
        const std::uint16_t before = pm.usReadingBefore, old = m->usCurrentReading;
        m->usPreviousReading = before;
        pm.usReadingBefore = old;
        m->usCurrentReading = std::uint16_t(fs->lConvertedReading);
        m->CommonInfo.ucDataAvailable = 1;
        poll_follow(hp(b)->DynaPoll, old != before);
    }
}

void read_blade(STATEMACHINEBUNDLE *b) {
    if (b->pCurrFtr->ucFtrIndex != 0) return;
    ucGlobalDebugFtrType = 0x28, ucGlobalDebugFtrIndx = 0;
    OsHndHandlerRead(b, &hp(b)->Blade.Lin);
    const std::uint16_t st = b->pFtrState->State;
    // Without valid operating states nothing is derived, and the last published health stays.
    if ((st & bit_GenError) || !(st & bit_OpStatesValid)) return;
    ZORV_BLADEDATA *bl = pub_blade(b->pHealthData);
    const std::uint8_t old = bl->ucHealthStatus;
    // Failure outranks degradation: 2 is not working, 3 is working but degraded, 1 is healthy.
    bl->ucHealthStatus = !(st & bit_Working) ? 2 : (st & bit_Degraded) ? 3 : 1;
    bl->ucDataAvailable = 1;
    poll_follow(hp(b)->DynaPoll, bl->ucHealthStatus != old);
    if (bl->ucHealthStatus != old) hp(b)->ulPollingAsyncNotify |= 0x4;
}

void read_indc(STATEMACHINEBUNDLE *b) {
    if (b->pCurrFtr->ucFtrIndex != 0) return;
    // This reader does not go through OsHndHandlerRead, which clears the state for the others, so
    // it has to do so itself.
    b->pFtrState->State = 0;
    ZORV_INDCDATA *ind = pub_indc(b->pHealthData);
    // The bit is set by parse_full when the indicator was found and listed; without it no command
    // is sent and the read counts as successful.
    if (!(ind->CommonInfo.FeatureState & 1)) return;
    ind->CommonInfo.DeviceState = std::uint16_t(ind->CommonInfo.DeviceState | 1);
    const std::uint8_t req[2] = {1, 1};
    std::uint8_t ans[5] = {};
    Kcs e(b->pHealthData, 0x36, 0x01, req, sizeof req, ans, sizeof ans);
    // Only a failed exchange raises the error bit, which makes OsHlthfncGetFtrStatus return 0.
    if (!e.ok) {
        b->pFtrState->State |= bit_GenError;
        return;
    }
    // A refused command keeps the state the light had.
    if (e.cc == 0 && e.got() >= 3) ind->ucCurrState = ans[2];
}

// Stamps out one plain function per reader, so that kFillers can hold ordinary function pointers.
// The whole pointer block is cleared first, which leaves pReadStatus as the only handler set.
template <void (*Op)(STATEMACHINEBUNDLE *)>
void filler(OSFEATUREHNDLERS *f) {
    std::memset(&f->FtrPointers, 0, sizeof f->FtrPointers);
    f->FtrPointers.pReadStatus = Op;
}

// Indexed by Kind like kKinds, so the order of the rows matters. A null filler makes
// OsHndHandlerInsrt skip that step; a missing polling filler also keeps the feature off the
// polling list, so OsHlthfncPollFtrs does not read supplies or the indicator.
const INSRTFUNCBLOCK kFillers[] = {
    {filler<read_temp>, filler<read_temp>},   {filler<read_fan>, filler<read_fan>},
    {filler<read_ps>, nullptr},               {filler<read_meter>, filler<read_meter>},
    {filler<read_indc>, nullptr},             {filler<read_blade>, filler<read_blade>},
};

int insert_kind(HEALTH_DATA *hd, Kind k, int index) {
    OSFEATUREHNDLERS ftr{};
    // Hands over the record copy held in the private table. The list entry keeps this pointer,
    // while the buffer being parsed is a local of ParseSDRs and gone afterwards.
    return OsHndHandlerInsrt(hd, priv_of(hd, k, index)->Sdr, static_cast<std::uint8_t>(index), &ftr, &kFillers[k]);
}

// Fetches the record's 64-byte extension; a short answer counts as none.
bool fetch_extension(HEALTH_DATA *hd, std::uint8_t record_id, std::uint8_t *ext) {
    const std::uint8_t req[3] = {2, record_id, 0};
    std::memset(ext, 0, ZORV_SDR_EXT_SIZE);
    Kcs e(hd, 0x36, 0x05, req, sizeof req, ext, ZORV_SDR_EXT_SIZE);
    return e.good() && e.got() >= ZORV_SDR_EXT_SIZE;
}

bool duplicate(HEALTH_DATA *hd, Kind k, const std::uint8_t *sdr, std::uint8_t index) {
    const FEATUREHEADER *h = header_of(hd, k);
    // Compares only with the features already accepted. Two sensors clash when byte 8 and the
    // instance both match, or when the index from the extension is already taken as an id.
    for (int i = 0; i < h->ucNumSupportedByChassis && i < kKinds[k].max; ++i) {
        const std::uint8_t *o = priv_of(hd, k, i)->Sdr;
        if (o[8] == sdr[8] && instance_of(o) == instance_of(sdr)) {
            report(kKinds[k].dup_instance, instance_of(sdr));
            return true;
        }
        if (common_of(hd, k, i)->ucId == index) {
            report(kKinds[k].dup_index, index);
            return true;
        }
    }
    return false;
}

// Returns 1 when the record was taken or may be passed over, and 0 when it was refused. Nothing is
// counted until the list insertion has succeeded.
int parse_full(HEALTH_DATA *hd, std::uint8_t *sdr, std::uint8_t record_id, Kind k) {
    std::uint8_t ext[ZORV_SDR_EXT_SIZE];
    if (!fetch_extension(hd, record_id, ext)) return 1;
    // These three kinds are confirmed by a byte of the extension. Another value there means the
    // record is not one this driver handles, and it is passed over without a message.
    if ((k == K_METER && ext[41] != 10) || (k == K_UID && ext[41] != 5) || (k == K_BLADE && ext[41] != 8)) return 1;
    FEATUREHEADER *h = header_of(hd, k);
    const KindInfo &ki = kKinds[k];
    // Must come before the count is used as a slot number: with 16 fans stored, the next slot
    // would lie behind the table.
    if (h->ucNumSupportedByChassis >= ki.max) {
        report(ki.max_text, ki.max);
        return 1;
    }
    // The index sits in the upper six bits, so 0x0D gives 3. Bit 0 of the same byte goes into the
    // location in ParseCommonData.
    const std::uint8_t index = ext[47] >> 2;
    if (k != K_BLADE && duplicate(hd, k, sdr, index)) return 0;
    if (k == K_TEMP && sdr[13] != 1) {
        report("Unknown type, thermal sensor %d\n", sdr[7]);
        return 0;
    }
    if (k == K_PS && sdr[13] != 0x6F) {
        report("Unknown type, supply %d\n", sdr[7]);
        return 0;
    }
    // The next slot is filled in place but claimed only by the increment further down, so a
    // refused record leaves the number for the next one.
    const int slot = h->ucNumSupportedByChassis;
    ZORV_PRIV_SENSOR *priv = priv_of(hd, k, slot);
    COMMONFEATUREINFO scratch{};
    // The enclosure has no public common block, yet ParseCommonData writes through this pointer;
    // the scratch block takes those writes and is dropped.
    COMMONFEATUREINFO *common = k == K_BLADE ? &scratch : common_of(hd, k, slot);
    common->ucTypeOf = k == K_UID ? 2 : 1;
    set_descriptor(hd, k, slot, le16(ext + 42));
    ParseCommonData(sdr, common, ext, &priv->Lin, &priv->NonRedReaction, &priv->RedReaction);
    // The copy must be in place before the insertion, because the list entry points at it and
    // OsHndHandlerInsrt reads the sensor number from it.
    std::memcpy(priv->Sdr, sdr, ZORV_SDR_SIZE);
    if (!insert_kind(hd, k, slot)) return 0;
    h->ucNumSupportedByChassis++;
    h->ucDataAvailable = 1;
    // The enclosure skips the steps below, which work on the common block; its highest id is
    // simply counted up.
    if (k == K_BLADE) {
        h->ucMaximum_ucID++;
        return 1;
    }
    // Detected: the UID's read and the later handlers ask for it.
    common->DeviceState = std::uint16_t(common->DeviceState | 1);
    common->FeatureState = std::uint16_t(common->FeatureState | 1);
    common->ucDataAvailable = 1;
    // Ids come from the extension and need not follow the slot order, so the highest one is
    // tracked on its own.
    if (common->ucId > h->ucMaximum_ucID) h->ucMaximum_ucID = common->ucId;
    if (k == K_TEMP) {
        ZORV_TEMPDATA *t = pub_temp(hd, slot);
        // The threshold is taken from the record as it stands, without the linear conversion. The
        // 255 below is a placeholder flagged as not valid until the first read.
        t->ucThreshold = sdr[37];
        t->bThresholdValid = 1;
        t->ucCurrentTemp = 255;
        t->bCurrentTempValid = 0;
    } else if (k == K_FAN) {
        ZORV_FANDATA *f = pub_fan(hd, slot);
        f->ucSpinType = 2;
        f->bSpinTypeValid = 1;
        f->ucSpeedState = 1;
        f->bSpeedStateValid = 1;
    } else if (k == K_PS) {
        ZORV_POWERDATA *p = pub_power(hd, slot);
        p->LastEventBody.ucChassisType = 1;
        p->LastEventBody.ucSupplyId = common->ucId;
    }
    return 1;
}

// The entries are copies owned by the list, made in OsBMCInsrtListFtr; the records they point to
// belong to the private tables and are not freed.
void free_list(OSFEATUREHNDLERS **head) {
    for (OSFEATUREHNDLERS *f = *head; f;) {
        // The link has to be read before the entry is freed.
        OSFEATUREHNDLERS *next = f->pNextFtr;
        OSPtrs.free(f, sizeof *f);
        f = next;
    }
    *head = nullptr;
}

std::uint16_t hl_reservation(HEALTH_DATA *hd) { return GetSDRReservation(hd); }
int hl_cru_supported(HEALTH_DATA *, const std::uint8_t *request) { return CruCallIsSupported(request); }
void hl_poll(HEALTH_DATA *hd) { OsHlthfncPollFtrs(hd); }


// OsHlthInit sends 1 and gives up without a good answer; OsHlthDelete sends 2 and ignores the
// result.
bool load_notice(HEALTH_DATA *hd, std::uint8_t what) {
    const std::uint8_t req[9] = {what, 0, 0, 0, 0x80, 0, 0, 0, 0};
    std::uint8_t ans[4] = {};
    Kcs e(hd, 0x36, 0x03, req, sizeof req, ans, sizeof ans);
    return e.good();
}

void enclosure_call(HEALTH_DATA *hd, std::uint8_t sub) {
    // Without this status bit no enclosure call is made, and the caller is not told.
    if (!(zorvasmxl_hlth(hd)->CruStatus & 2)) return;
    CRUCALLS c{};
    c.ucFunction = 8;
    c.ucSubFunction = sub;
    CruMakeEnclosureCall(&c);
}

}  // namespace

// ---- lists and registration ------------------------------------------------------------------
int OsBMCInsrtListFtr(OSFEATUREHNDLERS **head, const OSFEATUREHNDLERS *ftr) {
    // The list keeps its own copy, so callers may build the entry on the stack. Appending at the
    // tail keeps the order of insertion.
    auto *copy = static_cast<OSFEATUREHNDLERS *>(OSPtrs.malloc(sizeof(OSFEATUREHNDLERS)));
    if (!copy) return 0;
    *copy = *ftr;
    // The source may carry a link of its own; the copy goes last, so its link has to be null or
    // the walk would run on into another list.
    copy->pNextFtr = nullptr;
    copy->bInUse = 1;
    OSFEATUREHNDLERS **tail = head;
    while (*tail) tail = &(*tail)->pNextFtr;
    *tail = copy;
    return 1;
}

// Puts a feature on the event list of its sensor number and, with a polling filler, on the polling
// list as well. These are two separate copies: a later change to one, such as the container link
// set by LinkContainerRecs, does not reach the other.
int OsHndHandlerInsrt(HEALTH_DATA *hd, std::uint8_t *sdr, std::uint8_t index, OSFEATUREHNDLERS *ftr,
                      const INSRTFUNCBLOCK *fillers) {
    const _BMCCONTROL *bc = zorvasmxl_bmc(hd);
    if (bc->BmcInterfaceType != 1) return 0;
    HLTH_PRIVATE *p = zorvasmxl_hlth(hd);
    ftr->ucFtrIndex = index;
    ftr->pFtrSDR = sdr;
    // The filler sets the handlers in the caller's entry, so it has to run before the entry is
    // copied into the list.
    if (fillers && fillers->Standard) fillers->Standard(ftr);
    if (sdr) {
        // Event lists exist for sensor numbers below 64 only (checked by the parse).
        if (sdr[7] >= ZORV_EVENT_LISTS || !OsBMCInsrtListFtr(&p->pEventFtrHndlrs[sdr[7]], ftr)) return 0;
    }
    if (fillers && fillers->Polling) {
        // Refills the same entry for its second copy; the index and the record pointer set above
        // are kept.
        fillers->Polling(ftr);
        if (!OsBMCInsrtListFtr(&p->pPollingFtrHndlrs, ftr)) return 0;
    }
    return 1;
}

// ---- generic read and conversion -------------------------------------------------------------
// In 64 bits: a record's factors and exponents can reach past 32 (M 511,
// B 511 times 10 to the 7th); the result is held to the 32-bit range.
std::int32_t OsConvertAnalogReading(std::int32_t raw, const SDR_LINEARIZATION *lin) {
    // Computes (M * raw + B * 10^BExp) * 10^RExp in integers. With M 2, raw 50, B 5, BExp 1 and
    // RExp -1: 100 + 50 = 150, then 15.
    std::int64_t y = std::int64_t(lin->sM) * raw;
    std::int64_t b = lin->sB;
    if (b != 0 && lin->cBExp != 0) {
        // A negative exponent divides and drops the remainder at each step, so B 25 with exponent
        // -1 adds 2.
        for (int i = 0; i < (lin->cBExp > 0 ? lin->cBExp : -lin->cBExp); ++i) b = lin->cBExp > 0 ? b * 10 : b / 10;
    }
    y += b;
    if (y != 0 && lin->cRExp != 0) {
        const int n = lin->cRExp > 0 ? lin->cRExp : -lin->cRExp;
        for (int i = 0; i < n; ++i) {
            if (lin->cRExp > 0) {
                y *= 10;
            } else {
                // Rounding happens only before the last division, half away from zero; earlier
                // digits are cut off. With RExp -2, 1250 becomes 125, then 130 / 10 = 13, while
                // 1249 becomes 124 and then 12. A negative value mirrors this: -125 with RExp -1
                // gives -13.
                if (i == n - 1) {
                    if (y % 10 >= 5) y += 5;
                    else if (y % 10 <= -5) y -= 5;
                }
                y /= 10;
            }
        }
    }
    // Clamping keeps the sign and the order of extreme values, which a plain narrowing to 32 bits
    // would lose.
    if (y > INT32_MAX) return INT32_MAX;
    if (y < INT32_MIN) return INT32_MIN;
    return std::int32_t(y);
}

// Asks the controller for one sensor and translates the answer into the common state bits, so that
// the readers need not know the event code of the record. lin may be null when only the states
// matter, as for a container.
void OsHndHandlerRead(STATEMACHINEBUNDLE *bundle, const SDR_LINEARIZATION *lin) {
    FTRSTATE *st = bundle->pFtrState;
    // Set before the first exit, so a caller finds defined values even after a failure. A zero
    // state means that nothing is valid and nothing failed.
    st->State = 0;
    st->lAnalogReading = -1;
    st->lConvertedReading = 0;
    if (!bundle->pCurrFtr) return;
    const std::uint8_t *sdr = bundle->pCurrFtr->pFtrSDR;
    const std::uint8_t sensor = sdr[7];
    std::uint8_t ans[4] = {};
    Kcs e(bundle->pHealthData, 0x04, 0x2D, &sensor, 1, ans, sizeof ans);
    // The exchange itself failed. A refusal or a short answer is told apart below only in the
    // message; both end in the error bit.
    if (!e.ok) {
        st->State |= bit_GenError;
        report("Failed GET SENSOR READING, sensor %d\n", sensor);
        return;
    }
    if (e.cc != 0 || e.got() != 4) {
        st->State |= bit_GenError;
        report("Failed GET SENSOR READING (0x%X) sensor %d\n", e.cc, sensor);
        return;
    }
    // In IPMI this byte holds flags; 0xC0 means that events and scanning are on and the reading is
    // available. Otherwise the states count as valid with no bit set, which the readers take as
    // not present and not working.
    if (ans[1] != 0xC0) {
        st->State = bit_OpStatesValid;
        return;
    }
    bool analog = false;
    // The top two bits of byte 20 give the number format: 0 is unsigned, 2 is two's complement. A
    // raw 0xF6 is 246 in the first case and -10 in the second. With the other two formats there is
    // no analog value.
    switch (sdr[20] >> 6) {
    case 0: st->lAnalogReading = ans[0], analog = true; break;
    case 2: st->lAnalogReading = static_cast<std::int8_t>(ans[0]), analog = true; break;
    default: break;
    }
    if (analog) {
        st->State |= bit_AnalogDataValid;
        if (lin) st->lConvertedReading = OsConvertAnalogReading(st->lAnalogReading, lin);
    }
    // Keeps the states the record's mask declares and drops the top bit. The low byte is also
    // taken unmasked as b, which the branches for codes 1 and 9 use.
    const std::uint16_t s = (le16(ans + 2) & 0x7FFF) & le16(sdr + 18);
    const std::uint8_t b = ans[2];
    std::uint16_t &w = st->State;
    const std::uint8_t code = sdr[13];
    if (code == 0) {
        report("Sensor %d missing ERTC\n", sensor);
    } else if (code == 1) {
        // For a threshold sensor, presence follows from having a numeric value; bit 0x10 of the
        // comparison byte takes away only the working state.
        w |= bit_OpStatesValid;
        if (analog) {
            w |= bit_Present;
            if (!(b & 0x10)) w |= bit_Working;
        }
    } else if (code >= 2 && code <= 8) {
        report("Sensor %d invalid ERTC: 0x%X\n", sensor, code);
    } else if (code == 9) {
        w |= bit_OpStatesValid;
        if (analog) {
            if (b & 1) w &= ~(bit_Present | bit_Working);
            else if (b & 2) w |= bit_Present | bit_Working;
        }
    } else if (code == 10) {
        // Presence is settled first because the working state below depends on it. Among the
        // remaining bits the first match decides: 0x10 is not working, 0x1 or 0x8 is working if
        // present, and 0x40 is degraded.
        w |= bit_OpStatesValid;
        if (s & 0x100) w &= ~bit_Present;
        else w |= bit_Present;
        if (s & 0x10) {
            w &= ~bit_Working;
        } else if (s & 0x9) {
            if (w & bit_Present) w |= bit_Working;
        } else if (s & 0x40) {
            w |= bit_Degraded;
        } else {
            // None of the known states is set, so the answer is treated as a failed read rather
            // than guessed at.
            w &= ~bit_Present;
            w |= bit_GenError;
            report("Sensor %d invalid status state: 0x%X\n", sensor, s);
        }
        // Redundancy is reported only when the record's own mask includes the degraded state; then
        // present, working and not degraded together count as redundant.
        if (le16(sdr + 18) & 0x40) {
            w |= bit_RedundantValid;
            if ((w & bit_Present) && (w & bit_Working) && !(w & bit_Degraded)) w |= bit_Redundant;
        }
    } else if (code == 11) {
        // This is the code ParseLogicalContainer demands, so it carries the redundancy of a
        // container. It leaves the operating states without a valid mark.
        w |= bit_RedundantValid;
        if (s & 0x45) w |= bit_Redundant;
    } else if (code == 0x6F && sdr[12] == 8) {
        // For a supply, bit 0 means present and bit 1 failed: 1 is a good supply, 3 is one that is
        // present but not working.
        w |= bit_OpStatesValid;
        if (s & 1) w |= bit_Present;
        else w &= ~bit_Present;
        if (s & 2) w &= ~bit_Working;
        else w |= bit_Working;
    } else if (code == 0x6F && sdr[12] == 0x28) {
        w |= bit_OpStatesValid;
        // Here bit 0 has the opposite sense and means absent. With s = 2 the unit is present,
        // working and degraded, which read_blade publishes as health 3.
        if (s & 1) {
            w &= ~bit_Present;
        } else {
            w |= bit_Present;
            if (s & 4) w &= ~bit_Working;
            else w |= bit_Working;
            if (s & 2) w |= bit_Degraded;
            else w &= ~bit_Degraded;
        }
    } else if (code == 0x6F) {
        report("Sensor %d class 0x6F unknown type: 0x%X\n", sensor, sdr[12]);
    } else {
        report("Invalid ERTC: 0x%X\n", code);
    }
}

// ---- reset -----------------------------------------------------------------------------------
void OsHlthReset(HEALTH_DATA *hd) {
    HLTH_PRIVATE *p = zorvasmxl_hlth(hd);
    OsAsrRemove(hd);
    // The list entries point at records in the tables cleared below, so the lists go first and no
    // entry is left pointing at a wiped record.
    for (auto &head : p->pEventFtrHndlrs) free_list(&head);
    free_list(&p->pPollingFtrHndlrs);
    p->ucNumContainers = 0;
    std::memset(p->Containers, 0, sizeof p->Containers);
    std::memset(p->Power, 0, sizeof p->Power);
    std::memset(p->Temp, 0, sizeof p->Temp);
    std::memset(p->Fan, 0, sizeof p->Fan);
    std::memset(p->Indc, 0, sizeof p->Indc);
    std::memset(&p->Blade, 0, sizeof p->Blade);
    PUBLIC_HEALTH_DATA &pub = hd->Public;
    // One call clears the header and the data after it, which relies on the two being adjacent in
    // the structure without padding. The same holds for the five calls below. The zeroed counts
    // make the next parse start at slot 0.
    std::memset(&pub.PowerHeader, 0, sizeof pub.PowerHeader + sizeof pub.PowerData);
    std::memset(&pub.TempHeader, 0, sizeof pub.TempHeader + sizeof pub.TempData);
    std::memset(&pub.FanHeader, 0, sizeof pub.FanHeader + sizeof pub.FansData);
    std::memset(&pub.IndcHeader, 0, sizeof pub.IndcHeader + sizeof pub.IndcsData);
    std::memset(&pub.BladeHeader, 0, sizeof pub.BladeHeader + sizeof pub.BladeBlocks);
    std::memset(&pub.PwrMeterHeader, 0, sizeof pub.PwrMeterHeader + sizeof pub.PwrMeterData);
}

// ---- SDR parse -------------------------------------------------------------------------------
std::uint8_t GetZORVZoneType(const std::uint8_t *r) {
    switch (r[8]) {
    case 3: case 9: case 18: return 3;
    // Byte 8 alone does not settle this case; only a name that starts with Virtual gets a zone of
    // its own. The name test reads bytes 48 to 54 of the record.
    case 7: return std::memcmp(r + 48, "Virtual", 7) == 0 ? 15 : 0;
    case 8: case 32: return 4;
    case 10: case 14: case 19: return 7;
    case 11: case 16: return 2;
    case 12: case 13: case 22: case 24: case 25: case 31: return 9;
    case 15: return 5;
    case 17: case 34: case 36: return 1;
    case 39: return 8;
    default: return 0;
    }
}

void ParseCommonData(const std::uint8_t *r, COMMONFEATUREINFO *c, const std::uint8_t *ext, SDR_LINEARIZATION *lin,
                     std::uint16_t *non_red, std::uint16_t *red) {
    c->ucId = ext[47] >> 2;
    // Packs three fields: the zone in bits 0 to 4, the low five bits of byte 46 in bits 5 to 9,
    // and bit 0 of the extension byte in bit 10. Zone 1, byte 46 of 2 and extension byte 0x0D give
    // 1 + 64 + 1024 = 1089.
    c->Location = static_cast<std::uint16_t>((GetZORVZoneType(r) & 31) | (r[46] & 31) << 5 | (ext[47] & 1) << 10);
    c->RedundancyGroup = le16(ext + 24);
    // A feature starts with its non-redundant reaction; OsHlthfncUpdateFtrRedundancy picks between
    // the two stored values once the container has been read.
    c->Reaction = le16(ext + 22);
    *non_red = le16(ext + 22);
    *red = le16(ext + 20);
    lin->ucFunction = r[23];
    // The high two bits of M share a byte with the tolerance. Bytes 0x10 and 0x40 give 0x110, that
    // is 272, with a tolerance of 0.
    lin->sM = ten_bit(r[24], r[25] >> 6);
    lin->ucTolerance = r[25] & 0x3F;
    lin->sB = ten_bit(r[26], r[27] >> 6);
    lin->usAccuracy = static_cast<std::uint16_t>((r[27] & 0x3F) | (r[28] >> 4) << 6);
    lin->ucAccuracyExp = (r[28] >> 2) & 3;
    // Both exponents share one byte, the result's in the upper nibble: 0xD2 means RExp -3 and BExp
    // 2.
    lin->cRExp = four_bit(r[29] >> 4);
    lin->cBExp = four_bit(r[29] & 15);
}

int ParseLogicalContainer(HEALTH_DATA *hd, std::uint8_t *r) {
    HLTH_PRIVATE *p = zorvasmxl_hlth(hd);
    if (r[13] != 11) {
        report("Invalid ERTC for container %d\n", r[7]);
        return 0;
    }
    // A full table passes the record over and returns 1; a wrong event code, a duplicate or a
    // failed insertion returns 0.
    if (p->ucNumContainers >= ZORV_MAX_CONTAINERS) {
        report("Maximum container count (%d) exceeded\n", ZORV_MAX_CONTAINERS);
        return 1;
    }
    for (int i = 0; i < p->ucNumContainers; ++i) {
        if (p->Containers[i][8] == r[8] && instance_of(p->Containers[i]) == instance_of(r)) {
            report("Duplicate container instances: %d\n", instance_of(r));
            return 0;
        }
    }
    std::uint8_t *slot = p->Containers[p->ucNumContainers];
    std::memcpy(slot, r, ZORV_SDR_SIZE);
    OSFEATUREHNDLERS ftr{};
    // Without fillers the container gets no read handler and stays off the polling list.
    // OsHlthfncInitFeatures recognises it by its flag and reads it through
    // OsHlthfncUpdateFtrRedundancy. The sensor number serves as its index.
    if (!OsHndHandlerInsrt(hd, slot, r[7], &ftr, nullptr)) {
        report("Insert logical container %d failed\n", r[7]);
        return 0;
    }
    p->ucNumContainers++;
    return 1;
}

int IsContainedInThisEAR(const OSFEATUREHNDLERS *ftr, const std::uint8_t *r) {
    const std::uint8_t id = ftr->pFtrSDR[8], inst = instance_of(ftr->pFtrSDR);
    // The flag selects the layout. Clear, the bytes from 8 on are four pairs of id and instance
    // that must match exactly.
    if (!(r[7] & 0x80)) {
        for (int i = 0; i < 4; ++i)
            if (r[8 + 2 * i] == id && r[9 + 2 * i] == inst) return 1;
        return 0;
    }
    // Set, they are two ranges of four bytes each: low id, low instance, high id, high instance. A
    // range from 10/1 to 10/4 takes in 10/3 but not 10/5.
    for (int pair = 0; pair < 2; ++pair) {
        const std::uint8_t *lo = r + 8 + 4 * pair, *hi = lo + 2;
        if (id >= lo[0] && id <= hi[0] && inst >= lo[1] && inst <= hi[1]) return 1;
    }
    return 0;
}

int LinkContainerRecs(HEALTH_DATA *hd, const std::uint8_t *r) {
    HLTH_PRIVATE *p = zorvasmxl_hlth(hd);
    int link = -1;
    // Finds the container by id and instance; its list number is the sensor number that is stored
    // as the link. The containers and their members must be listed before this record is parsed,
    // as later ones are not linked by it.
    for (int i = 0; i < ZORV_EVENT_LISTS && link < 0; ++i) {
        const OSFEATUREHNDLERS *h = p->pEventFtrHndlrs[i];
        if (h && is_container(h->pFtrSDR) && h->pFtrSDR[8] == r[5] && instance_of(h->pFtrSDR) == (r[6] & 0x7F))
            link = i;
    }
    // Entries start with a zero link, so number 0 cannot serve as a link to a container and is
    // refused like a failed search.
    if (link <= 0) {
        report("No containers for EAR %d\n", le16(r));
        return 0;
    }
    for (auto *h : p->pEventFtrHndlrs)
        if (h && !is_container(h->pFtrSDR) && IsContainedInThisEAR(h, r)) h->ucFtrRedundRec = static_cast<std::uint8_t>(link);
    return 1;
}

int ParseSDRExtensionsHeader(HEALTH_DATA *hd, const std::uint8_t *r) {
    ZORV_SDRTABLEINFO *t = pub_sdrinfo(hd);
    t->ucDataAvailable = 1;
    t->ucExtMajor = r[8];
    t->ucExtMinor = r[9];
    t->ucTableMajor = r[10];
    t->ucTableMinor = r[11];
    std::memcpy(&t->ulTableLength, r + 12, 4);
    std::memset(t->TableName, 0, sizeof t->TableName);
    // The name is copied only when the record has exactly this length; otherwise it stays empty.
    // The last byte is then overwritten so that the text is terminated.
    if (r[4] == 0x3B) {
        std::memcpy(t->TableName, r + 18, sizeof t->TableName);
        t->TableName[sizeof t->TableName - 1] = 0;
    }
    return 1;
}

int ParseSingleSDR(HEALTH_DATA *hd, std::uint8_t *r) {
    switch (r[3]) {
    case 1: {
        // Byte 4 counts the bytes after the five-byte header. The parsers read fixed positions, so
        // a length outside this range is refused before they run.
        if (r[4] < 48 || r[4] > 64) return 0;
        // The sensor number selects one of the event lists, so a larger one cannot be stored. The
        // record is passed over and the parse goes on.
        if (r[7] >= ZORV_EVENT_LISTS) {
            report("Sensor %d out of range, record ignored\n", r[7]);
            return 1;
        }
        // Must precede the switch on the sensor type: a container may carry a type that would
        // otherwise be taken as a real feature.
        if (is_container(r)) return ParseLogicalContainer(hd, r);
        switch (r[12]) {
        case 1: return parse_full(hd, r, r[0], K_TEMP);
        case 3: return parse_full(hd, r, r[0], K_METER);
        case 4: return parse_full(hd, r, r[0], K_FAN);
        case 8: return parse_full(hd, r, r[0], K_PS);
        case 0x28: return parse_full(hd, r, r[0], K_BLADE);
        case 0xC0: return parse_full(hd, r, r[0], K_UID);
        default: return 1;
        }
    }
    case 8:
        // Eleven bytes after the header end at byte 15, the last one IsContainedInThisEAR reads.
        if (r[4] != 11) return 0;
        return LinkContainerRecs(hd, r);
    case 0xC0: return ParseSDRExtensionsHeader(hd, r);
    default: return 1;
    }
}

int ParseSDRs(HEALTH_DATA *hd, _BMCCONTROL *, const std::uint8_t *info) {
    const std::uint16_t count = le16(info + 1);
    if (count == 0) return 1;
    int result = 0;
    std::uint16_t id = 0;
    // The repository is a chain in which an answer names the next record. The announced count also
    // limits the turns, so a chain that loops back still ends.
    for (std::uint16_t n = 0; n < count; ++n) {
        // The record id goes low byte first; the last two bytes ask for the record from offset 0
        // in full.
        const std::uint8_t req[6] = {0, 0, std::uint8_t(id), std::uint8_t(id >> 8), 0, 0xFF};
        std::uint8_t ans[2 + ZORV_SDR_SIZE] = {};
        Kcs e(hd, 0x0A, 0x23, req, sizeof req, ans, sizeof ans);
        // The id is left as it is, so the next turn asks for the same record again. A retry uses
        // up one of the counted turns, which keeps a dead connection from holding the loop
        // forever.
        if (!e.ok || e.cc == 0xCA) {
            result = 0;
            continue;
        }
        if (e.cc != 0) {
            result = 0;
            break;
        }
        const std::uint16_t next = le16(ans);
        std::uint8_t rec[ZORV_SDR_SIZE] = {};
        const int got = e.got() >= 2 ? e.got() - 2 : 0;
        // The full length is the five-byte header plus its length byte, which sits at byte 6 of
        // the answer behind the next id. It is trusted only once the header has arrived; until
        // then five bytes are wanted and the record counts as short.
        const int want = got >= 5 ? 5 + ans[2 + 4] : 5;
        if (got < want) {
            // Never read past what arrived.
            report("SDR %d short: %d bytes\n", id, got);
            result = 0;
        } else {
            std::memcpy(rec, ans + 2, static_cast<std::size_t>(want));
            result = ParseSingleSDR(hd, rec);
        }
        // 0xFFFF marks the end of the chain and is not a record to ask for.
        if (next == 0xFFFF) break;
        id = next;
    }
    return result;
}

int ParseSDRRepository(HEALTH_DATA *hd) {
    HLTH_PRIVATE *p = zorvasmxl_hlth(hd);
    // The answer is kept in the private data because GetSDRReservation later tests byte 13 of it.
    if (!OsBmcGetSdrRepositoryInfo(hd, p->RepositoryInfo)) {
        report("Get SDR Repository Info failed, parse skipped\n");
        return 0;
    }
    return ParseSDRs(hd, zorvasmxl_bmc(hd), p->RepositoryInfo);
}

std::uint16_t GetSDRReservation(HEALTH_DATA *hd) {
    HLTH_PRIVATE *p = zorvasmxl_hlth(hd);
    // Depends on the repository info fetched by ParseSDRRepository; before that there is no
    // support bit to find.
    if (!(p->RepositoryInfo[13] & 0x02)) {
        report("Current firmware does not support reservations\n");
        return 0;
    }
    std::uint8_t id[2] = {};
    Kcs e(hd, 0x0A, 0x22, nullptr, 0, id, sizeof id);
    // A failed or short answer stores 0, so an old reservation id is not used again by mistake.
    p->usSDRReservationID = e.good() && e.got() >= 2 ? le16(id) : 0;
    return p->usSDRReservationID;
}

// Fills the function tables through which the health entry points are reached. The three hl_
// functions are thin wrappers around the real ones.
void zorvasmxl_health_install() {
    zorvasmxl_health.OsHlthInit = OsHlthInit;
    zorvasmxl_health.OsHlthReset = OsHlthReset;
    zorvasmxl_health.OsHlthDelete = OsHlthDelete;
    zorvasmxl_health.OsCruRemove = OsCruRemove;
    zorvasmxl_health.CruCallIsSupported = hl_cru_supported;
    zorvasmxl_health.GetSDRReservation = hl_reservation;
    zorvasmxl_health.OsHlthfncPollFtrs = hl_poll;
    zorvasmxl_health.OsLogIMLEvent = OsLogIMLEvent;
    zorvasmxl_health.OsGetNextIMLEvent = OsGetNextIMLEvent;
    zorvasmxl_health.OsModifyIMLEvent = OsModifyIMLEvent;
    zorvasmxl_health.OsClearEntireIMLLog = OsClearEntireIMLLog;
    zorvasmxl_later.InitFuncPointers = InitFuncPointers;
}

// ---- handlers' helpers ------------------------------------------------------------------------
std::uint8_t ucGlobalDebugFtrType = 0, ucGlobalDebugFtrIndx = 0;

void AdjustTempDynaPolling(HEALTH_DATA *hd, std::uint8_t now, std::uint8_t before, std::uint8_t threshold) {
    DYNAPOLL &d = zorvasmxl_hlth(hd)->DynaPoll;
    if (d.ucState & 2) return;
    int cur = d.ucCurrPollTime;
    // Tested first, so a steady temperature adds one second even close to the threshold. A change
    // of one to four degrees well below the threshold leaves the interval alone.
    if (now == before) {
        cur += 1;
        d.ucState |= 1;
    } else if (int(threshold) - int(now) < 2) {
        cur = d.ucMinPollTime;
        d.ucState |= 2;
    } else if (now > before + 4 || before > now + 4) {
        cur -= 30;
        if (cur < d.ucMinPollTime) cur = d.ucMinPollTime;
        d.ucState |= 1;
    }
    if (cur < d.ucMinPollTime) cur = d.ucMinPollTime;
    if (cur > d.ucMaxPollTime) cur = d.ucMaxPollTime;
    d.ucCurrPollTime = std::uint8_t(cur);
}

int BasicPSCurrentAlive(HEALTH_DATA *hd) {
    HLTH_PRIVATE *p = zorvasmxl_hlth(hd);
    int healthy = 0, redundant = 0;
    // A supply counts as healthy when present and not failed. One healthy supply with bit 4 set is
    // enough to call the power subsystem redundant; the bit on a failed one is ignored.
    for (int i = 0; i < hd->Public.PowerHeader.ucNumSupportedByChassis && i < ZORV_MAX_SUPPLIES; ++i) {
        const std::uint16_t ds = pub_power(hd, i)->CommonInfo.DeviceState;
        if ((ds & 1) && !(ds & 2)) {
            ++healthy;
            if (ds & 4) redundant = 1;
        }
    }
    p->ucTotalHealthyPresent = std::uint8_t(healthy);
    p->ucPowerSubsystemRedundant = std::uint8_t(redundant);
    return healthy;
}

// ---- features: status, pointers, enable, redundancy, initial reads ---------------------------
int OsHlthfncGetFtrStatus(HEALTH_DATA *hd, OSFEATUREHNDLERS *ftr) {
    FTRSTATE st{};
    STATEMACHINEBUNDLE b{ftr, hd, &st};
    // A feature without a read handler counts as a success, as nothing could fail.
    if (ftr->FtrPointers.pReadStatus) ftr->FtrPointers.pReadStatus(&b);
    return (st.State & bit_GenError) ? 0 : 1;
}

// Maps a list entry to its public and private blocks. The output is cleared first, so priv stays
// null for types without reactions; OsHlthfncUpdateFtrRedundancy relies on that. Containers and
// the enclosure return 0.
int OsHlthfncSetDevicePointers(HEALTH_DATA *hd, OSFEATUREHNDLERS *ftr, DEVICEPOINTERS *out) {
    *out = {};
    const std::uint8_t *sdr = ftr->pFtrSDR;
    if (!sdr || is_container(sdr)) return 0;
    const int i = ftr->ucFtrIndex;
    HLTH_PRIVATE *p = zorvasmxl_hlth(hd);
    COMMONFEATUREINFO *c = nullptr;
    ZORV_PRIV_SENSOR *s = nullptr;
    bool reactions = false;
    switch (sdr[12]) {
    case 1: if (i < ZORV_MAX_TEMPS) c = &pub_temp(hd, i)->CommonInfo, s = &p->Temp[i].S, reactions = true; break;
    case 3: if (i == 0) c = &pub_meter(hd)->CommonInfo, s = &p->Meter.S; break;
    case 4: if (i < ZORV_MAX_FANS) c = &pub_fan(hd, i)->CommonInfo, s = &p->Fan[i], reactions = true; break;
    case 8: if (i < ZORV_MAX_SUPPLIES) c = &pub_power(hd, i)->CommonInfo, s = &p->Power[i], reactions = true; break;
    case 0xC0: if (i == 0) c = &pub_indc(hd)->CommonInfo, s = &p->Indc[0]; break;
    default: break;
    }
    if (!c) return 0;
    out->common = c;
    out->lin = &s->Lin;
    if (reactions) out->priv = s;
    return 1;
}

int OsHlthfncEnableAllFtrs(HEALTH_DATA *hd) {
    HLTH_PRIVATE *p = zorvasmxl_hlth(hd);
    int seen = 0;
    for (auto *head : p->pEventFtrHndlrs) {
        for (OSFEATUREHNDLERS *f = head; f; f = f->pNextFtr) {
            DEVICEPOINTERS d;
            if (!OsHlthfncSetDevicePointers(hd, f, &d)) continue;
            seen = 1;
            std::uint16_t fs = d.common->FeatureState;
            // A thermal sensor that is not present loses bits 2 and 4, while other features get
            // them regardless. The initial reads must have run before, since they settle the
            // presence bit.
            if (f->pFtrSDR[12] == 1 && !(d.common->DeviceState & 1)) fs = std::uint16_t(fs & ~6);
            else fs = std::uint16_t(fs | 6);
            d.common->FeatureState = fs;
        }
    }
    return seen;
}

int OsHlthfncUpdateFtrRedundancy(HEALTH_DATA *hd, OSFEATUREHNDLERS *box) {
    FTRSTATE st{};
    STATEMACHINEBUNDLE b{box, hd, &st};
    // Only the state bits are wanted, so no conversion data is passed.
    OsHndHandlerRead(&b, nullptr);
    if (st.State & bit_GenError) return 0;
    if (!(st.State & bit_RedundantValid)) {
        report("Redundancy: Container %d missing information\n", box->pFtrSDR[7]);
        return 0;
    }
    const bool redundant = st.State & bit_Redundant;
    HLTH_PRIVATE *p = zorvasmxl_hlth(hd);
    for (auto *head : p->pEventFtrHndlrs) {
        for (OSFEATUREHNDLERS *f = head; f; f = f->pNextFtr) {
            // Members are found by the container's sensor number, which LinkContainerRecs stored
            // in their event list entries.
            if (is_container(f->pFtrSDR) || f->ucFtrRedundRec != box->pFtrSDR[7]) continue;
            DEVICEPOINTERS d;
            if (!OsHlthfncSetDevicePointers(hd, f, &d) || !d.priv) {
                report("Redundancy: SDR %d invalid type 0x%X\n", f->pFtrSDR[7], f->pFtrSDR[12]);
                return 1;
            }
            std::uint16_t ds = d.common->DeviceState;
            set_bit(ds, 4, redundant);
            d.common->DeviceState = ds;
            // The reaction follows the container's state, so a member switches between its two
            // stored values as redundancy is lost or regained.
            d.common->Reaction = redundant ? d.priv->RedReaction : d.priv->NonRedReaction;
        }
    }
    return 1;
}

int OsHlthfncInitFeatures(HEALTH_DATA *hd) {
    HLTH_PRIVATE *p = zorvasmxl_hlth(hd);
    bool any = false, failed = false;
    // The first failed read ends the walk, and the features behind it stay unread.
    for (int i = 0; i < ZORV_EVENT_LISTS && !failed; ++i) {
        for (OSFEATUREHNDLERS *f = p->pEventFtrHndlrs[i]; f && !failed; f = f->pNextFtr) {
            any = true;
            const int ok = is_container(f->pFtrSDR) ? OsHlthfncUpdateFtrRedundancy(hd, f) : OsHlthfncGetFtrStatus(hd, f);
            failed = !ok;
        }
    }
    // Counted again after the walk because a container may have changed the redundancy bit of
    // supplies that were read before it.
    BasicPSCurrentAlive(hd);
    if (!any) {
        report("Empty feature list\n");
        return 0;
    }
    if (failed) {
        report("Error during feature init\n");
        return 0;
    }
    return 1;
}

// ---- bring-up, poll, delete -------------------------------------------------------------------
int OsHlthInit(HEALTH_DATA *hd) {
    HLTH_PRIVATE *p = zorvasmxl_hlth(hd);
    hd->Public.EventLogData.State = std::uint16_t(hd->Public.EventLogData.State | 7);
    hd->Public.EventLogHeader.ucLogType = 2;
    hd->Public.EventLogHeader.ucDataAvailable = 1;
    hd->Public.EventLogHeader.ucNumSupportedByChassis = 1;
    p->DynaPoll = {0, 120, 10, 30};
    // Both hooks are optional, and a null one is skipped. They run before the parse, so the
    // repository is read after any replacement.
    if (zorvasmxl_later.OsInitAsr) zorvasmxl_later.OsInitAsr(hd);
    if (p->bReplaceSDR && OSPtrs.OsReplaceSDR) OSPtrs.OsReplaceSDR();
    // A failed bring-up drops what it listed: the next re-init starts clean.
    auto disabled = [hd](const char *why) {
        report(why);
        OsHlthReset(hd);
        return 0;
    };
    // The order matters: the parse builds the lists, the initial reads go over them, and enabling
    // looks at the presence those reads found. Only then is the controller told that the driver is
    // loaded.
    if (!ParseSDRRepository(hd)) return disabled("Cannot parse repository - monitoring disabled\n");
    if (!OsHlthfncInitFeatures(hd)) return disabled("Cannot init features - monitoring disabled\n");
    if (!OsHlthfncEnableAllFtrs(hd)) return disabled("Cannot enable features - monitoring disabled\n");
    if (!load_notice(hd, 1)) return disabled("uMX did not respond to load notification\n");
    hd->Public.BmcHeader[0] = hd->Public.BmcHeader[1] = 1;
    hd->Public.BmcDescriptor[0] = 1;
    enclosure_call(hd, 1);
    return 1;
}

int OsHlthfncPollFtrs(HEALTH_DATA *hd) {
    HLTH_PRIVATE *p = zorvasmxl_hlth(hd);
    // Opens a new pass, so that its first change may set the interval again.
    p->DynaPoll.ucState = 0;
    int result = 1;
    for (OSFEATUREHNDLERS *f = p->pPollingFtrHndlrs; f; f = f->pNextFtr) {
        // One failed read ends the pass; the features behind it wait for the next one.
        if (!OsHlthfncGetFtrStatus(hd, f)) {
            result = 0;
            break;
        }
    }
    // Changes found before a failure are still reported. The bits are cleared even when no
    // callback is set, so they do not pile up.
    if (p->ulPollingAsyncNotify) {
        if (OSPtrs.AsyncNotify) OSPtrs.AsyncNotify(static_cast<int>(p->ulPollingAsyncNotify));
        p->ulPollingAsyncNotify = 0;
    }
    return result;
}

void OsCruRemove(HEALTH_DATA *hd) { enclosure_call(hd, 2); }

// The notices go out before the reset drops the lists and tables. The answer to the unload notice
// is ignored, so that a silent controller cannot stop the removal.
void OsHlthDelete(HEALTH_DATA *hd) {
    OsAsrUnload(hd);
    OsCruRemove(hd);
    load_notice(hd, 2);
    OsHlthReset(hd);
}

// ---- OEM LED commands --------------------------------------------------------------------------
int OsExecuteOEMLEDCommand(HEALTH_DATA *hd, const LED_CONTROL_REQUEST *req, LED_CONTROL_RESPONSE *ans,
                           std::uint8_t *error) {
    auto *rq = static_cast<LED_CONTROL_REQUEST *>(OSPtrs.malloc(sizeof(LED_CONTROL_REQUEST)));
    auto *rs = static_cast<LED_CONTROL_RESPONSE *>(OSPtrs.malloc(sizeof(LED_CONTROL_RESPONSE)));
    int ok = 0;
    // If either buffer could not be had, no command is sent, and the answer and the error code
    // stay untouched.
    if (rq && rs) {
        *rq = *req;
        *rs = {};
        Kcs e(hd, 0x36, 0x01, reinterpret_cast<const std::uint8_t *>(rq), sizeof *rq,
              reinterpret_cast<std::uint8_t *>(rs), sizeof *rs);
        if (e.ok) {
            if (e.cc == 0) {
                // Success here means that the command was accepted. The device's own return code
                // can still be non-zero, so callers have to test ucReturnCode as well.
                ok = 1;
                if (rs->ucReturnCode != 0 && error) *error = 3;
            } else if (error) {
                *error = e.cc == 0xC1 ? 1 : (e.cc == 0xCB || e.cc == 0xCC || e.cc == 0xCD) ? 2 : 3;
            }
            *ans = *rs;
        }
    }
    if (rq) OSPtrs.free(rq, sizeof *rq);
    if (rs) OSPtrs.free(rs, sizeof *rs);
    return ok;
}

int OsSetUIDLightState(HEALTH_DATA *hd, std::uint8_t value, std::uint8_t rate, std::uint8_t *status,
                       std::uint8_t *out_rate, std::uint8_t *error) {
    // The rate goes out only with value 3; for other values it is sent as zero, whatever the
    // caller passed.
    const LED_CONTROL_REQUEST rq = {1, 2, value, 0, value == 3 ? rate : std::uint8_t(0)};
    LED_CONTROL_RESPONSE rs{};
    // The outputs are written only on full success and may be null.
    if (!OsExecuteOEMLEDCommand(hd, &rq, &rs, error) || rs.ucReturnCode != 0) return 0;
    if (status) *status = rs.ucStatus;
    if (out_rate) *out_rate = rs.ucRate;
    return 1;
}

int OsGetUIDLightState(HEALTH_DATA *hd, std::uint8_t *status, std::uint8_t *out_rate, std::uint8_t *error) {
    const LED_CONTROL_REQUEST rq = {1, 1, 0, 0, 0};
    LED_CONTROL_RESPONSE rs{};
    // The get sends only the type and the action.
    Kcs e(hd, 0x36, 0x01, reinterpret_cast<const std::uint8_t *>(&rq), 2, reinterpret_cast<std::uint8_t *>(&rs),
          sizeof rs);
    // A failed exchange leaves the error code as it was; only an answer from the controller sets
    // it.
    if (!e.ok) return 0;
    if (e.cc != 0) {
        // Sorts the completion codes into three classes: 0xC1, an unknown command, is 1; the three
        // codes about the requested data are 2; the rest are 3.
        if (error) *error = e.cc == 0xC1 ? 1 : (e.cc == 0xCB || e.cc == 0xCC || e.cc == 0xCD) ? 2 : 3;
        return 0;
    }
    if (rs.ucReturnCode != 0) {
        if (error) *error = 3;
        return 0;
    }
    if (status) *status = rs.ucStatus;
    if (out_rate) *out_rate = rs.ucRate;
    return 1;
}

int OsSetHLEDState(HEALTH_DATA *hd, std::uint8_t type, std::uint8_t setting, std::uint8_t *out_setting) {
    const LED_CONTROL_REQUEST rq = {type, 2, 1, setting, 0};
    LED_CONTROL_RESPONSE rs{};
    // Passes no error pointer, so the caller learns only that the command did not succeed, not
    // why.
    if (!OsExecuteOEMLEDCommand(hd, &rq, &rs, nullptr) || rs.ucReturnCode != 0) return 0;
    if (out_setting) *out_setting = rs.ucSetting;
    return 1;
}

// ---- CRU -------------------------------------------------------------------------------------
int CruCheckReturnCode(const CMN_REGISTERS *r) { return !(r->reflags & 1) && r->u1.b.h == 0; }

int CruMakeEnclosureCall(CRUCALLS *call) {
    CMN_REGISTERS r{};
    call->ucCallType = 8;
    // The function goes in through the high byte and the subfunction through the low one. The call
    // returns its status in the same high byte, which is why the return code is read from there
    // afterwards.
    r.u1.b.h = call->ucFunction;
    r.u1.b.l = call->ucSubFunction;
    if (!OSPtrs.CRURequest) return 0;
    OSPtrs.CRURequest(&r);
    call->ucReturnCode = r.u1.b.h;
    const int ok = CruCheckReturnCode(&r);
    // The low byte is taken as a result only for subfunction 4; otherwise ucValue keeps what the
    // caller had in it.
    if (ok && call->ucSubFunction == 4) call->ucValue = r.u1.b.l;
    return ok;
}

int CruCallIsSupported(const std::uint8_t *request) {
    CMN_REGISTERS r{};
    // Works on a copy, so the caller's request is not overwritten by the call.
    std::memcpy(&r, request, sizeof r);
    // Saved before the call, because the register that holds the function comes back with the
    // status.
    const std::uint8_t function = r.u1.b.h;
    if (!OSPtrs.CRURequest) return 0;
    OSPtrs.CRURequest(&r);
    if (!(r.reflags & 1)) return 1;
    // With the carry flag set, a call still counts as supported only for function 4, and only if
    // the status is something other than 1.
    return function == 4 && r.u1.b.h != 1;
}

}  // namespace zorvasmxl
