// Data-table answers: DtAcquireBuffer and its item builders and ID lookups.
// Runs in the caller's process without a lock, reading HEALTH_DATA while the
// worker may be changing it; reaches the kernel only through OSPtrs.
#include "driver/channels/dt_answers.h"

#include <cstring>

#include "driver/hw/asic.h"
#include "driver/features/composers.h"
#include "driver/hw/cru.h"
#include "driver/hw/iic.h"
#include "driver/handlers/mem_protect/mem_answers.h"
#include "driver/os/osptrs.h"

namespace {

// The feature's last entry as the composers keep it.
int last_entry(HEALTH_DATA *hd, int kind, int index, EVT_MINIHEADER *common, std::uint8_t *data, std::uint32_t n) {
    // Stays null for a kind without a book and for a failed lookup. The function then returns 1
    // and leaves both outputs as the caller prepared them.
    const IMLEVTBOOK *book = nullptr;
    switch (kind) {
    case DT_KIND_POWERSUPPLY:
        // The power supply's event book is embedded in a larger record, so the address of its Evt
        // member is taken.
        if (const IMLPSBOOK *ps = OsimlPowerBook(hd, index)) book = &ps->Evt;
        break;
    case DT_KIND_TEMPERATURE:
        book = OsimlTempBook(hd, index);
        break;
    case DT_KIND_FAN:
        book = OsimlFanBook(hd, index);
        break;
    case DT_KIND_DCDC:
        book = OsimlDCDCBook(hd, index);
        break;
    default:
        break;
    }
    if (!book) return 1;
    common->dwEvtNumber = book->ulLastEvtNumber;
    common->bSeverity = book->ucLastSeverity;
    // Bounded by both sides: the caller's room and the size of the book's data array.
    if (data) std::memcpy(data, book->ucLastData, n < sizeof book->ucLastData ? n : sizeof book->ucLastData);
    return 0;
}

// Type 1503: the indicator's CRU state request, no health LED update.
int indicator_control(HEALTH_DATA *hd, int index, std::uint8_t function, std::uint8_t subfunction) {
    // Works on the live record. The CRU's return code is stored there and not returned, so a
    // failed call still gives 0 and the requester reads the code from IndcBasic.
    INDCBLOCKS &indc = hd->IndcsData[index];
    CRUCALLS rec{};
    rec.ucCallType = 3;
    rec.ucFunction = function;
    rec.ucSubFunction = subfunction;
    const std::uint8_t dedicated = (indc.CommonInfo.Reaction & bit_DedicatedIndicator) ? 1 : 0;
    CruSetState(&rec, hd, HLED_NO_UPDATE, 0, dedicated);
    indc.IndcBasic.ucCRUReturnCode = rec.ucCRUReturnCode;
    // Other subfunctions leave the last known state in place.
    if (subfunction == 4) indc.IndcBasic.ucCurrState = rec.ucCurrState;
    return 0;
}

// Type 1902: one processor query of CRU function 7.
int processor_info(HEALTH_DATA *, std::uint8_t subfunction, std::uint32_t *value) {
    // CruGetProcessorInfo reports success as 1. On failure *value is not touched, so the caller's
    // default survives.
    CRUCALLS rec{};
    rec.ucCallType = 7;
    rec.ucFunction = 7;
    rec.ucSubFunction = subfunction;
    if (CruGetProcessorInfo(&rec) != 1) return 1;
    *value = rec.uBC;
    return 0;
}

// Type 3001: one byte to or from an I2C device. Request bytes 8-15: flags
// (bit 0 register form, bit 1 ASIC set-up call first, bits 2-3 its AND and
// OR flags), ASIC and master numbers, device address (bit 0 read), register
// offset, the byte to write, and the set-up call's offset and masks.
int iic_pass_through(HEALTH_DATA *hd, const MGMTINFO_INPUT *in, MGMTINFO_OUTPUT *out, std::uint32_t out_size) {
    // The low half of the byte is the ASIC and the high half the master: 0x21 means ASIC 1, master
    // 2, which is pMaster[1].
    IIC_MASTER *master = DtVerifyIICMasterNumber(hd, in->ucIndex[1] & 0x0F, in->ucIndex[1] >> 4);
    if (!master) return 1;
    const std::uint8_t flags = in->ucIndex[0];
    std::uint8_t addr = in->ucIndex[2];
    const std::uint8_t offset = in->ucIndex[3];
    IICENGINEPTRS *p = &master->EnginePtrs;
    const std::uint8_t engine = master->ucEngineNumber;
    // The block covers both the set-up call and the transfer, so that they stay together. There
    // must be no return between here and IICUnblockThreads, or the threads would stay blocked.
    IICBlockThreads(hd, 0);
    // Without a set-up routine this step is passed over and the transfer still takes place.
    if ((flags & 0x2) && hd->AsicData.pOSadvsm) {
        ASICMECHREQUEST req{};
        req.ucOperation = 3;
        req.ucScanOffset = in->ucIndex[5];
        req.ucAndMask = in->ucIndex[6];
        req.ucOrMask = in->ucIndex[7];
        // Flags of 0x06 ask for the set-up call with the AND mask applied and the OR mask left
        // out.
        req.bApplyAnd = (flags >> 2) & 1;
        req.bApplyOr = (flags >> 3) & 1;
        req.pAsic = &hd->AsicData;
        req.pHealth = hd;
        hd->AsicData.pOSadvsm(&req);
    }
    std::uint8_t failed;
    // Bit 0 of the address byte picks the direction, and bit 0 of the flags then picks the form
    // with a register offset or the simple one.
    if (addr & 1) {
        std::uint8_t data = 0;
        failed = (flags & 1) ? IICGenericRead(hd, p, &addr, offset, &data, 0, 0, 0, engine)
                             : IICSimpleRead(hd, p, &addr, &data, 0, 0, 0, engine);
        if (!failed) {
            out->usSizeofDataDriverHas = 1;
            // The data follows the two-byte size field, so a buffer of just two bytes gets the
            // size but not the byte.
            if (out_size > 2) out->FirstByteOfData = data;
        }
    } else {
        const std::uint8_t data = in->ucIndex[4];
        failed = (flags & 1) ? IICGenericWrite(hd, p, &addr, offset, data, 0, 0, 0, engine)
                             : IICSimpleWrite(hd, p, &addr, data, 0, 0, 0, engine);
        // A write has nothing to return, so it reports a size of 0.
        if (!failed) out->usSizeofDataDriverHas = 0;
    }
    IICUnblockThreads(hd, 0);
    return failed ? 1 : 0;
}

}  // namespace

// ASIC numbers 0 and 1 name the one ASIC; master numbers 0 and 1 the first
// master, 2-4 the next ones: the master registered under that engine number.
IIC_MASTER *DtVerifyIICMasterNumber(HEALTH_DATA *hd, std::uint8_t asic, std::uint8_t master) {
    // Numbers out of range give null. A number in range can also give null when no master is
    // registered in that slot, so callers must test the result.
    if (asic > 1 || master > 4) return nullptr;
    // Master 0 and master 1 both give slot 0, and master 4 gives slot 3.
    const int n = master ? master - 1 : 0;
    return n < MGMT_MAX_IIC_MASTERS ? hd->IICMasterPtrs.pMaster[n] : nullptr;
}

namespace {

constexpr std::uint32_t TRACE = 0x10;
// The bit of CruStatus that must be set before the power-management answer asks the CRU about the
// processor.
constexpr std::uint32_t CRU_PROCESSOR_INFO = 1u << 10;

// Does nothing while OutErr is not set, so callers need no check of their own.
template <typename... A>
void trace(const char *format, A... args) {
    if (OSPtrs.OutErr) OSPtrs.OutErr(TRACE, format, args...);
}

// Looks for a record that carries the ID, then falls back to position: ID 0 is the first record
// and ID n the record at n - 1. With records of IDs 5 and 2, ID 2 finds index 1 by its ID, and ID
// 1 finds index 0 by position. With 8 records and no match, ID 9 gives -1. A valid index therefore
// does not prove that the record carries the ID.
template <typename T>
int by_id(T *records, int count, std::uint8_t id) {
    for (int i = 0; i < count; ++i)
        if (records[i].CommonInfo.ucId == id && id != 0) return i;
    int pos = id == 0 ? 0 : id - 1;
    return pos < count ? pos : -1;
}

// Gives 0 when no record has an ID.
template <typename T>
std::uint8_t max_id(const T *records, int count) {
    std::uint8_t m = 0;
    for (int i = 0; i < count; ++i)
        if (records[i].CommonInfo.ucId > m) m = records[i].CommonInfo.ucId;
    return m;
}

// A missing book is no error for the builders. The result is dropped and the fields keep what the
// builder put there before the call.
void last_event(HEALTH_DATA *hd, int kind, int index, EVT_MINIHEADER *common, void *data, std::uint32_t n) {
    last_entry(hd, kind, index, common, static_cast<std::uint8_t *>(data), n);
}

}  // namespace

// ---- lookups ----------------------------------------------------------------------------
int DtVerifyPowerSupplyId(HEALTH_DATA *hd, std::uint8_t id) { return by_id(hd->PowerData, MGMT_MAX_POWER_SUPPLIES, id); }
// The bound is the size of the table and not the number of parts found, so the index may name a
// slot that was never filled.
int DtVerifySensorId(HEALTH_DATA *hd, std::uint8_t id) { return by_id(hd->TempData, MGMT_MAX_THERMAL_SENSORS, id); }
int DtVerifyFanId(HEALTH_DATA *hd, std::uint8_t id) { return by_id(hd->FansData, MGMT_MAX_FANS, id); }
int DtVerifyDCDCId(HEALTH_DATA *hd, std::uint8_t id) { return by_id(hd->DcDcData, MGMT_MAX_DCDC, id); }
int DtVerifyNvramId(HEALTH_DATA *hd, std::uint8_t id) { return by_id(hd->NvramData, MGMT_MAX_NVRAM, id); }
int DtVerifyECCId(HEALTH_DATA *hd, std::uint8_t id) { return by_id(hd->EccData, MGMT_MAX_ECC, id); }
int DtVerifyASRId(HEALTH_DATA *hd, std::uint8_t id) { return by_id(hd->AsrData, MGMT_MAX_ASR, id); }
int DtVerifyIndcId(HEALTH_DATA *hd, std::uint8_t id) { return by_id(hd->IndcsData, MGMT_MAX_INDICATORS, id); }
// There is one blade record and one power-management record, so IDs 0 and 1 both name it and
// anything higher is refused.
int DtVerifyBladeId(HEALTH_DATA *, std::uint8_t id) { return id <= 1 ? 0 : -1; }
int DtVerifyPwrMgmtId(HEALTH_DATA *, std::uint8_t id) { return id <= 1 ? 0 : -1; }

// ---- builders ---------------------------------------------------------------------------
void DtthunkFillInMaxIds(HEALTH_DATA *hd) {
    // The maxima are written into the shared headers, not into a copy. DtAcquireBuffer calls this
    // just before it copies one of these seven headers, so the value follows the current tables.
    hd->PowerHeader.ucMaximum_ucID = max_id(hd->PowerData, MGMT_MAX_POWER_SUPPLIES);
    hd->TempHeader.ucMaximum_ucID = max_id(hd->TempData, MGMT_MAX_THERMAL_SENSORS);
    hd->FanHeader.ucMaximum_ucID = max_id(hd->FansData, MGMT_MAX_FANS);
    hd->DcDcHeader.ucMaximum_ucID = max_id(hd->DcDcData, MGMT_MAX_DCDC);
    hd->NvramHeader.ucMaximum_ucID = max_id(hd->NvramData, MGMT_MAX_NVRAM);
    hd->EccHeader.ucMaximum_ucID = max_id(hd->EccData, MGMT_MAX_ECC);
    hd->AsrHeader.ucMaximum_ucID = max_id(hd->AsrData, MGMT_MAX_ASR);
}

// The parser's fan defaults; the last entry's data starts as the fan's own
// chassis, ID and zone type.
void DtthunkFillInitFanData(FANBLOCKS *pub, FANPRIVDATA *priv) {
    // A missing public record ends the work at once; a missing private one still leaves the basic
    // defaults set.
    if (!pub) return;
    pub->FanBasic.ucSpinTypeIsValid = 1;
    pub->FanBasic.ucSpinType = 2;
    pub->FanBasic.ucSpeedStateIsValid = 1;
    pub->FanBasic.ucSpeedState = 1;
    if (!priv) return;
    // The event book lies inside the private record's ucKind bytes, at a fixed offset.
    auto *book = reinterpret_cast<IMLEVTBOOK *>(priv->ucKind + IML_BOOK_OFFSET);
    book->ucLastData[0] = 1;   // the system chassis, the server, port 0
    book->ucLastData[1] = 0;
    book->ucLastData[2] = 0;
    // The ID and location are copied now, so they must be in the public record before this
    // function is called.
    book->ucLastData[3] = pub->CommonInfo.ucId;
    // The low five bits are kept: a Location of 0x23 gives 3.
    book->ucLastData[4] = static_cast<std::uint8_t>(pub->CommonInfo.Location & 0x1F);
}

// The stored item is copied first and the last event laid over it. With no event book, the stored
// event fields remain.
void DtthunkPowerSupplyPowerData(POWERSUPPLYPOWERDATA *out, HEALTH_DATA *hd, int index) {
    *out = hd->PowerData[index].PowerSupplyPower;
    last_event(hd, DT_KIND_POWERSUPPLY, index, &out->EvtCommon, &out->Evt, sizeof out->Evt);
}

// The order matters: clear the item, bring in the last event, then set the chassis fields. The
// event's bytes land on the start of Evt, so values set earlier would be overwritten.
void DtthunkTemperatureLM75Data(TEMPERATURELM75DATA *out, HEALTH_DATA *hd, int index) {
    const TEMPERATUREBLOCKS &t = hd->TempData[index];
    std::memset(out, 0, sizeof *out);
    out->ucPresent = t.CommonInfo.DeviceState & 1;   // bit_PhysicallyPresent
    last_event(hd, DT_KIND_TEMPERATURE, index, &out->EvtCommon, &out->Evt, 7);
    out->Evt.Chassis.bType = 1;
    out->Evt.Chassis.bId = 0;
    out->Evt.Chassis.bPort = 0;
    out->Evt.cChassisName[0] = 0;
    out->ucThresholdCelciusTemp = t.TempNumbers.ucCelciusThreshold;
}

// Built in the same order as the temperature item. The fan's ID is set after the event data, so it
// comes from the live record even if the last event held another one.
void DtthunkFanDData(FANDDATA *out, HEALTH_DATA *hd, int index) {
    const FANBLOCKS &f = hd->FansData[index];
    std::memset(out, 0, sizeof *out);
    out->ucPresent = f.CommonInfo.DeviceState & 1;
    last_event(hd, DT_KIND_FAN, index, &out->EvtCommon, &out->Evt, 6);
    out->Evt.bFanId = f.CommonInfo.ucId;
    out->Evt.Chassis.bType = 1;
    out->Evt.Chassis.bId = 0;
    out->Evt.Chassis.bPort = 0;
    out->Evt.cChassisName[0] = 0;
    out->ucType = f.FanBasic.ucSpinType;
    out->ucSpeedState = f.FanBasic.ucSpeedState;
    out->ucRedundant = f.ucRedundant;
    out->ucRedundantPartner = f.ucRedundantPartner;
}

// Takes the number and severity of the last event but not its data bytes, hence the null pointer.
// Without an event book both stay 0 from the memset.
void DtthunkDCDCDData(DCDCDDATA *out, HEALTH_DATA *hd, int index) {
    const DCDCBLOCKS &d = hd->DcDcData[index];
    std::memset(out, 0, sizeof *out);
    out->ucPresent = d.CommonInfo.DeviceState & 1;
    last_event(hd, DT_KIND_DCDC, index, &out->EvtCommon, nullptr, 0);
    out->Chassis.bType = 1;
    out->ucRedundant = (d.CommonInfo.RedGroup & 1) ? 1 : 0;   // bit_GroupIsRedundant
}

void DtthunkNvramContents(NVRAMCONTENTS *out, HEALTH_DATA *hd, int index) {
    *out = hd->NvramData[index].NvramContents;
    // DtAcquireBuffer works out its copy size from this length, so an oversized value would make
    // it read past the structure.
    if (out->usLengthOfNVRAM > MGMT_MAX_NVRAM_CONTENTS) out->usLengthOfNVRAM = MGMT_MAX_NVRAM_CONTENTS;
}

// Several records may share one ID, so distinct IDs are counted and 0 is left out: IDs 1, 1, 2 and
// 0 give 2. The count goes into the caller's copy and the shared header stays as it is.
void DtthunkFillDCDCNumSupported(HEALTH_DATA *hd, DCDCHEADER *out) {
    *out = hd->DcDcHeader;
    // One flag for every value a byte can hold, so an ID needs no range check.
    bool seen[256] = {};
    int n = 0;
    for (const DCDCBLOCKS &d : hd->DcDcData) {
        const std::uint8_t id = d.CommonInfo.ucId;
        if (id && !seen[id]) {
            seen[id] = true;
            ++n;
        }
    }
    out->ucNumSupportedByChassis = static_cast<std::uint8_t>(n);
}

// RedGroup: bit 0 the group is redundant, bits 1-5 the number needed for
// redundancy. DeviceState: bit 0 physically present, bit 1 physically failed.
void DtthunkDCDCCommonInfo(HEALTH_DATA *hd, std::uint8_t id, COMMONFEATUREINFO *out) {
    // Folds the records that share the ID into one answer. The first is copied whole and later
    // ones are merged into it; if none matches, *out keeps what the caller put there.
    bool first = true;
    for (const DCDCBLOCKS &d : hd->DcDcData) {
        const COMMONFEATUREINFO &c = d.CommonInfo;
        if (c.ucId != id) continue;
        if (first) {
            *out = c;
            first = false;
            continue;
        }
        out->ucDataAvailable |= c.ucDataAvailable;
        out->FeatureState |= c.FeatureState;
        out->DeviceState |= c.DeviceState & 0x1;
        out->RedGroup |= c.RedGroup & 0x1;
        // The failed bit is taken over from a later record only if that unit is also present.
        if (c.DeviceState & 0x1) out->DeviceState |= c.DeviceState & 0x2;
        std::uint16_t need = (out->RedGroup >> 1) & 0x1F;
        // Each further record lowers the number needed by one, but not below 1. Starting from a
        // RedGroup of 0x07 (redundant, 3 needed), a second record gives 0x05 and a third 0x03; the
        // redundant bit is kept throughout.
        if (need > 1) out->RedGroup = static_cast<std::uint16_t>((out->RedGroup & ~0x3E) | ((need - 1) << 1));
    }
}

void DtCopyInfo(const MGMTINFO_INPUT *in, MGMTINFO_OUTPUT *out, std::uint32_t out_size, std::uint32_t item_size,
                const void *item) {
    // Reports the full size of the item even if less is copied, so the caller can see that its
    // buffer was too short and ask again.
    out->usSizeofDataDriverHas = static_cast<std::uint16_t>(item_size & 0xFFFF);
    std::uint32_t n = in->usSizeofDataAppWants < item_size ? in->usSizeofDataAppWants : item_size;
    // The smallest of three sizes wins. For an item of 40 bytes and a buffer of 20, a request for
    // 10 copies 10 and a request for 100 copies 18, as two bytes hold the size field. The
    // subtraction needs out_size to be at least 2.
    if (n > out_size - 2) n = out_size - 2;
    n &= 0xFFFF;
    if (n && item) std::memcpy(&out->FirstByteOfData, item, n);
}

// ---- the answer -------------------------------------------------------------------------
int DtAcquireBuffer(HEALTH_DATA *hd, const MGMTINFO_INPUT *in, std::uint32_t in_size, MGMTINFO_OUTPUT *out,
                    std::uint32_t out_size) {
    // With out_size below 2, the subtraction in DtCopyInfo would wrap to a huge number.
    if (!hd || !in || !out || in_size < 2 || out_size < 2) {
        trace("IOCTL Failed due to bad IOCTL data\n");
        return 1;
    }
    const std::uint8_t id = in->ucIndex[0];
    const std::uint8_t k = in->ucIndex[1];   // second index, counted from 1
    int refused = 0;
    auto copy = [&](const void *item, std::uint32_t size) { DtCopyInfo(in, out, out_size, size, item); };
    // Turns a failed lookup into a refusal but still returns -1, so a case must test refused or
    // the result before it uses the index.
    auto at = [&](int pos) {
        if (pos < 0) refused = 1;
        return pos;
    };

    // A first pass refreshes the maximum IDs, so that the second switch copies a current header.
    // The blade header sets its own maximum in its case below.
    switch (in->usTypeofData) {
    case DT_POWERSUPPLYHEADER:
    case DT_TEMPERATUREHEADER:
    case DT_FANHEADER:
    case DT_DCDCHEADER:
    case DT_NVRAMHEADER:
    case DT_ECCHEADER:
    case DT_ASRHEADER:
        DtthunkFillInMaxIds(hd);
        break;
    default:
        break;
    }

    switch (in->usTypeofData) {
    case DT_EVENTLOGHEADER: copy(&hd->EventLogHeader, sizeof hd->EventLogHeader); break;
    case DT_EVENTLOGJADATA: copy(&hd->EventLogData, sizeof hd->EventLogData); break;

    case DT_POWERSUPPLYHEADER: copy(&hd->PowerHeader, sizeof hd->PowerHeader); break;
    case DT_POWERSUPPLYCOMMON:
    case DT_POWERSUPPLYBASIC:
    case DT_POWERSUPPLYNUMBER:
    case DT_POWERSUPPLYPOWERDATA:
    case DT_POWERSUPPLYRATING:
    case DT_POWERSUPPLYCHANNEL:
    case DT_POWERSUPPLYTEMP:
    case DT_POWERSUPPLYCOOLINGFAN: {
        int i = at(DtVerifyPowerSupplyId(hd, id));
        if (refused) break;
        POWERSUPPLYBLOCKS &p = hd->PowerData[i];
        // A power supply has two cooling-fan entries but four of each other indexed part. The
        // second index counts from 1, so 0 is refused as well as anything above the limit.
        const int limit = in->usTypeofData == DT_POWERSUPPLYCOOLINGFAN ? 2 : 4;
        // Relies on the order of the type constants: a new one placed between these two would also
        // be held to the second-index check.
        const bool second = in->usTypeofData >= DT_POWERSUPPLYRATING && in->usTypeofData <= DT_POWERSUPPLYCOOLINGFAN;
        if (second && (k == 0 || k > limit)) {
            refused = 1;
            break;
        }
        switch (in->usTypeofData) {
        case DT_POWERSUPPLYCOMMON: copy(&p.CommonInfo, sizeof p.CommonInfo); break;
        case DT_POWERSUPPLYBASIC: copy(&p.PowerSupplyBasic, sizeof p.PowerSupplyBasic); break;
        case DT_POWERSUPPLYNUMBER: copy(&p.PowerSupplyNumbers, sizeof p.PowerSupplyNumbers); break;
        case DT_POWERSUPPLYPOWERDATA: {
            // Composite items are put together in a local and then copied, so the stored record is
            // not altered.
            POWERSUPPLYPOWERDATA d;
            DtthunkPowerSupplyPowerData(&d, hd, i);
            copy(&d, sizeof d);
            break;
        }
        case DT_POWERSUPPLYRATING: copy(&p.Ratings[k - 1], sizeof p.Ratings[0]); break;
        case DT_POWERSUPPLYCHANNEL: copy(&p.Channels[k - 1], sizeof p.Channels[0]); break;
        case DT_POWERSUPPLYTEMP: copy(&p.Temps[k - 1], sizeof p.Temps[0]); break;
        default: copy(&p.Fans[k - 1], sizeof p.Fans[0]); break;
        }
        break;
    }

    case DT_TEMPERATUREHEADER: copy(&hd->TempHeader, sizeof hd->TempHeader); break;
    case DT_TEMPERATURECOMMON:
    case DT_TEMPERATUREBASIC:
    case DT_TEMPERATURENUMBERS:
    case DT_TEMPERATURELM75DATA: {
        int i = at(DtVerifySensorId(hd, id));
        if (refused) break;
        TEMPERATUREBLOCKS &t = hd->TempData[i];
        if (in->usTypeofData == DT_TEMPERATURECOMMON) copy(&t.CommonInfo, sizeof t.CommonInfo);
        else if (in->usTypeofData == DT_TEMPERATUREBASIC) copy(&t.TempBasic, sizeof t.TempBasic);
        else if (in->usTypeofData == DT_TEMPERATURENUMBERS) copy(&t.TempNumbers, sizeof t.TempNumbers);
        else {
            TEMPERATURELM75DATA d;
            DtthunkTemperatureLM75Data(&d, hd, i);
            copy(&d, sizeof d);
        }
        break;
    }

    case DT_FANHEADER: copy(&hd->FanHeader, sizeof hd->FanHeader); break;
    case DT_FANCOMMON:
    case DT_FANBASIC:
    case DT_FANDDATA: {
        int i = at(DtVerifyFanId(hd, id));
        if (refused) break;
        FANBLOCKS &f = hd->FansData[i];
        if (in->usTypeofData == DT_FANCOMMON) copy(&f.CommonInfo, sizeof f.CommonInfo);
        else if (in->usTypeofData == DT_FANBASIC) copy(&f.FanBasic, sizeof f.FanBasic);
        else {
            FANDDATA d;
            DtthunkFanDData(&d, hd, i);
            copy(&d, sizeof d);
        }
        break;
    }

    case DT_DCDCHEADER: {
        // The count of supported converters is worked out for each request and goes into this
        // local copy of the header.
        DCDCHEADER h;
        DtthunkFillDCDCNumSupported(hd, &h);
        copy(&h, sizeof h);
        break;
    }
    case DT_DCDCCOMMON: {
        // The lookup only decides whether the ID is acceptable. The answer is then gathered by ID
        // over the whole table, not taken from the position found.
        if (at(DtVerifyDCDCId(hd, id)) < 0) break;
        // Zeroed because an ID may be accepted by position alone; if no record carries it, the
        // answer stays all zeros.
        COMMONFEATUREINFO c{};
        DtthunkDCDCCommonInfo(hd, id, &c);
        copy(&c, sizeof c);
        break;
    }
    case DT_DCDCBASIC: {
        int i = at(DtVerifyDCDCId(hd, id));
        // Unlike the common item this is not merged: it comes from the single record that the
        // lookup found.
        if (!refused) copy(&hd->DcDcData[i].DcDcBasic, sizeof(DCDCBASIC));
        break;
    }

    case DT_NVRAMHEADER: copy(&hd->NvramHeader, sizeof hd->NvramHeader); break;
    case DT_NVRAMCOMMON:
    case DT_NVRAMBASIC:
    case DT_NVRAMCONTENTS: {
        int i = at(DtVerifyNvramId(hd, id));
        if (refused) break;
        NVRAMBLOCKS &n = hd->NvramData[i];
        if (in->usTypeofData == DT_NVRAMCOMMON) copy(&n.CommonInfo, sizeof n.CommonInfo);
        else if (in->usTypeofData == DT_NVRAMBASIC) copy(&n.NvramBasic, sizeof n.NvramBasic);
        else {
            NVRAMCONTENTS c;
            DtthunkNvramContents(&c, hd, i);
            // The length varies with the contents: 20 bytes of NVRAM make an item of 23.
            // DtthunkNvramContents must run first, as it limits the length used here.
            copy(&c, c.usLengthOfNVRAM + 3u);
        }
        break;
    }

    case DT_POWERSWITCHHEADER: copy(&hd->PowerSwitchHeader, sizeof hd->PowerSwitchHeader); break;
    case DT_POWERSWITCHDATA: copy(&hd->PowerSwitchData, sizeof hd->PowerSwitchData); break;
    case DT_LCDHEADER: copy(&hd->LcdHeader, sizeof hd->LcdHeader); break;
    case DT_LCDDATA: copy(&hd->LcdData, sizeof hd->LcdData); break;

    case DT_ECCHEADER: copy(&hd->EccHeader, sizeof hd->EccHeader); break;
    case DT_ECCCOMMON:
    case DT_ECCBASIC: {
        int i = at(DtVerifyECCId(hd, id));
        if (refused) break;
        if (in->usTypeofData == DT_ECCCOMMON) copy(&hd->EccData[i].CommonInfo, sizeof(COMMONFEATUREINFO));
        else copy(&hd->EccData[i].EccBasic, sizeof(ECCBASIC));
        break;
    }

    case DT_ASRHEADER: copy(&hd->AsrHeader, sizeof hd->AsrHeader); break;
    case DT_ASRCOMMON:
    case DT_ASRBASIC: {
        int i = at(DtVerifyASRId(hd, id));
        if (refused) break;
        if (in->usTypeofData == DT_ASRCOMMON) copy(&hd->AsrData[i].CommonInfo, sizeof(COMMONFEATUREINFO));
        else copy(&hd->AsrData[i].AsrBasic, sizeof(ASRBASIC));
        break;
    }

    case DT_SHAFTVERSION: copy(&hd->ShaftVersionInfo, sizeof hd->ShaftVersionInfo); break;

    case DT_INDCHEADER: copy(&hd->IndcHeader, sizeof hd->IndcHeader); break;
    case DT_INDCCOMMON:
    case DT_INDCBASIC:
    case DT_INDCCONTROL: {
        int i = at(DtVerifyIndcId(hd, id));
        if (refused) break;
        // A control request acts first and then answers with the basic item, where
        // indicator_control has just stored the CRU return code.
        if (in->usTypeofData == DT_INDCCONTROL) {
            if (indicator_control(hd, i, in->ucIndex[2], in->ucIndex[3]) != 0) {
                refused = 1;
                break;
            }
        }
        if (in->usTypeofData == DT_INDCCOMMON) copy(&hd->IndcsData[i].CommonInfo, sizeof(COMMONFEATUREINFO));
        else copy(&hd->IndcsData[i].IndcBasic, sizeof(INDCBASIC));
        break;
    }

    case DT_CRUCALL: {
        std::uint32_t a;
        std::memcpy(&a, &in->ucIndex[0], sizeof a);
        auto *block = reinterpret_cast<CMN_REGISTERS *>(static_cast<std::uintptr_t>(a));
        if (!block || !OSPtrs.CRURequest || OSPtrs.CRURequest(block) != 1) {
            refused = 1;
            break;
        }
        copy(block, sizeof(CMN_REGISTERS));
        break;
    }

    case DT_RESMEMCONFIG:
    case DT_RESMEMSTATUS:
    case DT_RESMEMCARTCONFIG:
    case DT_RESMEMCARTSTATUS:
    case DT_RESMEMDIMMCONFIG:
    case DT_RESMEMDIMMSTATUS: {
        std::uint8_t item[512] = {};
        // Passes the room in item to ResMemDtAnswer and brings back the size of the answer. It is
        // checked again before the copy, so that nothing is read past the array.
        std::uint32_t size = sizeof item;
        if (ResMemDtAnswer(hd, in, item, &size) != 0 || size > sizeof item) {
            refused = 1;
            break;
        }
        copy(item, size);
        break;
    }
    case DT_RESMEMBASIC: copy(&hd->ResMemData.ResMemBasic, sizeof(RESMEMBASIC)); break;

    case DT_POWERMGMTHEADER: copy(&hd->PwrMgmtHeader, sizeof hd->PwrMgmtHeader); break;
    case DT_POWERMGMTDATA: {
        if (at(DtVerifyPwrMgmtId(hd, id)) < 0) break;
        POWERMGMTDATA &d = hd->PwrMgmtData;
        // The values are cleared in the shared record before the queries, so an answer that cannot
        // be obtained shows as 0 and not as an old reading.
        d.ucSpeedStepCapable = 0;
        d.ulCurrentProcessorSpeed = 0;
        d.ulMaximumProcessorSpeed = 0;
        if (hd->CruStatus & CRU_PROCESSOR_INFO) {
            std::uint32_t v = 0;
            // Each query stands alone: if one fails its field stays 0 and the others are still
            // filled. Subfunction 1 gives the maximum speed, 2 the current speed and 4 the
            // capability.
            if (processor_info(hd, 1, &v) == 0) d.ulMaximumProcessorSpeed = v;
            if (processor_info(hd, 2, &v) == 0) d.ulCurrentProcessorSpeed = v;
            if (processor_info(hd, 4, &v) == 0) d.ucSpeedStepCapable = static_cast<std::uint8_t>(v);
        }
        copy(&d, sizeof d);
        break;
    }
    case DT_BLADEHEADER:
        // Set on each request, as there is one blade and max_id has no table to search.
        hd->BladeHeader.ucMaximum_ucID = 1;
        copy(&hd->BladeHeader, sizeof hd->BladeHeader);
        break;
    case DT_BLADEDATA:
        if (at(DtVerifyBladeId(hd, id)) >= 0) copy(&hd->BladeBlocks, sizeof hd->BladeBlocks);
        break;

    case DT_IICPASSTHROUGH:
        // This case fills the output itself and does not go through DtCopyInfo, so the size the
        // application asked for plays no part.
        if (iic_pass_through(hd, in, out, out_size) != 0) refused = 1;
        break;

    case DT_SMBIOSSTRUCTURE:
    case DT_SMBIOSSTRING: {
        const std::uint8_t *rec = nullptr;
        // The first two index bytes are handed to the record lookup, and a result of 0 means that
        // nothing was found. The pointer is tested as well, because both cases below read through
        // it.
        if (!OSPtrs.GetSMBIOSRecordByType || OSPtrs.GetSMBIOSRecordByType(in->ucIndex[0], in->ucIndex[1], &rec) == 0 ||
            !rec) {
            refused = 1;
            break;
        }
        if (in->usTypeofData == DT_SMBIOSSTRUCTURE) {
            // Byte 1 of an SMBIOS structure is the length of its formatted part. The strings that
            // follow it are not included and are asked for one at a time with DT_SMBIOSSTRING.
            copy(rec, rec[1]);
            break;
        }
        const char *s = OSPtrs.GetSMBIOSStringByNumber ? OSPtrs.GetSMBIOSStringByNumber(rec, in->ucIndex[2]) : nullptr;
        if (!s) {
            refused = 1;
            break;
        }
        // The terminating zero is part of the item, so "ABC" reports 4 bytes.
        copy(s, static_cast<std::uint32_t>(std::strlen(s)) + 1);
        break;
    }

    default:
        refused = 1;
        break;
    }
    // Refusals from the second switch meet here. None of those paths has written to the output
    // buffer, so the caller must go by the return value and not by the size field.
    if (refused) {
        trace("IOCTL Failed due bad mgmtinfo data\n");
        return 1;
    }
    return 0;
}
