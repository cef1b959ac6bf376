// zorvasmxl's data-table answers: a type and its index bytes name a public
// health record (or a controller, CRU or SMBIOS query), copied behind the
// answer's 16-bit length.
#include <cstring>

#include "mpdriver/zorvasmxl/zorvasmxl_health.h"
#include "mpdriver/zorvasmxl/zorvasmxl_memory.h"

namespace zorvasmxl {

namespace {

// The position of index byte n among `count` records' ucId values, else n - 1 (0 for 0).
std::uint32_t resolve(const std::uint8_t *records, std::uint32_t size, std::uint32_t count, std::uint8_t n) {
    for (std::uint32_t i = 0; i < count; ++i) {
        COMMONFEATUREINFO c;
        // The records are raw byte rows, so the head is copied out rather than read through a cast
        // pointer, which would assume alignment. The first match wins: if two records share a
        // ucId, the lower position is answered.
        std::memcpy(&c, records + i * size, sizeof c);
        if (c.ucId == n) return i;
    }
    // The fallback is not held below count. With ids 1 and 2 in use, n = 9 answers position 8, so
    // a caller has to compare the result with its own maximum before indexing.
    return n ? n - 1u : 0u;
}

// Serves both as the length of the common head and as the offset of the fields behind it, so a
// record is answered either as its head (offset 0) or as its own data (offset kCommon).
constexpr std::uint32_t kCommon = sizeof(COMMONFEATUREINFO);

// The UID light's action (1 on, 2 off, 3 blinking) as the light's value (1 on, 0 off, 2 blinking).
constexpr std::uint8_t kUidValue[4] = {0, 1, 0, 2};

// Answers 0 when the light was read or set and 1 for a refusal or a failed call. The result is not
// returned directly: it goes into the public indicator record, from which type 1503 is then
// answered.
int uid_light(HEALTH_DATA *hd, const MGMTINFO_INPUT *in) {
    const std::uint32_t pos = DtVerifyIndcId(hd, in->ucIndex[0]);
    if (pos >= 1) return 1;
    ZORV_INDCDATA *ind = pub_indc(hd);
    if (!(ind->CommonInfo.FeatureState & 1) || in->ucIndex[2] != 1) return 1;
    const std::uint8_t action = in->ucIndex[3];
    // Actions 1 to 3 set the light and 4 just reads it. The range test, together with sending 4 to
    // the read call, keeps the index into the four-entry kUidValue at 3 or below.
    if (action < 1 || action > 4) return 1;
    std::uint8_t state = 0, rate = 0, error = 0;
    const int ok = action == 4 ? OsGetUIDLightState(hd, &state, &rate, &error)
                               : OsSetUIDLightState(hd, kUidValue[action], 0, &state, &rate, &error);
    if (!ok) return 1;
    // Stored after the call has succeeded, so a failed request leaves the record's earlier state
    // and return code in place.
    ind->ucCurrState = state;
    ind->ucLastReturnCode = error;
    return 0;
}

}  // namespace

// The leading word carries the record's own length even when fewer bytes fit, so a caller can tell
// that its answer was cut. A 136-byte record asked for with usSizeofDataAppWants of 10 and ample
// room gives the word 136 followed by 10 bytes.
void DtCopyInfo(const MGMTINFO_INPUT *in, void *output, std::uint32_t out_len, std::uint32_t data_len,
                const void *source) {
    if (!output || out_len < 2) return;
    const std::uint16_t has = static_cast<std::uint16_t>(data_len);
    std::memcpy(output, &has, sizeof has);
    std::uint32_t n = data_len;
    if (n > in->usSizeofDataAppWants) n = in->usSizeofDataAppWants;
    // Cannot wrap below zero, because an output shorter than its length word was turned away at
    // the top.
    if (n > out_len - 2) n = out_len - 2;
    if (n && source) std::memcpy(static_cast<std::uint8_t *>(output) + 2, source, n);
}

std::uint32_t DtVerifyPowerSupplyId(HEALTH_DATA *hd, std::uint8_t n) {
    return resolve(&hd->Public.PowerData[0][0], sizeof hd->Public.PowerData[0], ZORV_MAX_SUPPLIES, n);
}
std::uint32_t DtVerifySensorId(HEALTH_DATA *hd, std::uint8_t n) {
    return resolve(&hd->Public.TempData[0][0], sizeof hd->Public.TempData[0], ZORV_MAX_TEMPS, n);
}
std::uint32_t DtVerifyFanId(HEALTH_DATA *hd, std::uint8_t n) {
    return resolve(&hd->Public.FansData[0][0], sizeof hd->Public.FansData[0], ZORV_MAX_FANS, n);
}
// There is one ASR record, so n = 2 with no matching ucId resolves to position 1, which
// DtAcquireBuffer refuses.
std::uint32_t DtVerifyASRId(HEALTH_DATA *hd, std::uint8_t n) {
    return resolve(reinterpret_cast<const std::uint8_t *>(&hd->Public.AsrData[0]), sizeof hd->Public.AsrData[0], 1, n);
}
std::uint32_t DtVerifyIndcId(HEALTH_DATA *hd, std::uint8_t n) {
    return resolve(&hd->Public.IndcsData[0][0], sizeof hd->Public.IndcsData[0], 1, n);
}
std::uint32_t DtVerifyBladeId(HEALTH_DATA *, std::uint8_t n) {
    // The enclosure record has no common info: only the index names it.
    return n ? n - 1u : 0u;
}
std::uint32_t DtVerifyPowerMetId(HEALTH_DATA *hd, std::uint8_t n) {
    return resolve(&hd->Public.PwrMeterData[0][0], sizeof hd->Public.PwrMeterData[0], 1, n);
}

// Answers 0 once an answer has been written and 1 for a refusal. Most types are a fixed window
// into the public health data: header types are copied directly, while record types first turn
// index byte 0 into a position.
int DtAcquireBuffer(HEALTH_DATA *hd, void *input, std::uint32_t in_len, void *output, std::uint32_t out_len) {
    if (!hd || !input || !output || in_len < 2) return 1;
    MGMTINFO_INPUT in{};
    // The block starts zeroed, so a short request reads as having zero in its remaining fields,
    // and input beyond the structure is ignored.
    std::memcpy(&in, input, in_len < sizeof in ? in_len : sizeof in);
    PUBLIC_HEALTH_DATA &pub = hd->Public;
    const std::uint8_t n = in.ucIndex[0];
    auto answer = [&](const void *src, std::uint32_t len) {
        DtCopyInfo(&in, output, out_len, len, src);
        return 0;
    };
    // A record of a kind at its resolved position, from `offset` for `len` bytes.
    auto record = [&](const std::uint8_t *base, std::uint32_t size, std::uint32_t max, std::uint32_t pos,
                      std::uint32_t offset, std::uint32_t len) {
        // This is the bound the DtVerify functions leave to their caller. It must come before the
        // address is formed, since an unmatched index byte can yield a position as high as 254.
        if (pos >= max) return 1;
        return answer(base + pos * size + offset, len);
    };
    const std::uint8_t *power = &pub.PowerData[0][0];
    const std::uint8_t *temp = &pub.TempData[0][0];
    const std::uint8_t *fan = &pub.FansData[0][0];
    const auto *asr = reinterpret_cast<const std::uint8_t *>(&pub.AsrData[0]);
    switch (in.usTypeofData) {
    case 51: return answer(&pub.EventLogHeader, 3);
    case 52: return answer(&pub.EventLogData, 11);
    case 151: {
        // The header and the library's two power-subsystem bytes (healthy count, redundant).
        const HLTH_PRIVATE *p = zorvasmxl_hlth(hd);
        // The five bytes are put together here because the last two come from the private
        // structure, not from behind the header.
        std::uint8_t b[5];
        std::memcpy(b, &pub.PowerHeader, 3);
        b[3] = p->ucTotalHealthyPresent;
        b[4] = p->ucPowerSubsystemRedundant;
        return answer(b, sizeof b);
    }
    // The 152 is the stride between records and has to stay equal to the size of a PowerData row,
    // which the DtVerify lookup steps by. The window begins at ucPresent, the byte
    // zorvasmxl_sios_QlmFixup may later set to 1.
    case 156: return record(power, 152, ZORV_MAX_SUPPLIES, DtVerifyPowerSupplyId(hd, n), offsetof(ZORV_POWERDATA, ucPresent), 136);
    case 159: return record(power, 152, ZORV_MAX_SUPPLIES, DtVerifyPowerSupplyId(hd, n), kCommon, 3);
    case 162: return record(power, 152, ZORV_MAX_SUPPLIES, DtVerifyPowerSupplyId(hd, n), 0, kCommon);
    case 251: return answer(&pub.TempHeader, 3);
    case 253: return record(temp, 24, ZORV_MAX_TEMPS, DtVerifySensorId(hd, n), kCommon, 4);
    case 254: return record(temp, 24, ZORV_MAX_TEMPS, DtVerifySensorId(hd, n), offsetof(ZORV_TEMPDATA, ucCurrentTemp), 7);
    case 256: return record(temp, 24, ZORV_MAX_TEMPS, DtVerifySensorId(hd, n), 0, kCommon);
    case 351: {
        // The header fills three bytes and the zeroed fourth is answered with them.
        std::uint8_t b[4] = {};
        std::memcpy(b, &pub.FanHeader, 3);
        return answer(b, sizeof b);
    }
    case 353: return record(fan, 24, ZORV_MAX_FANS, DtVerifyFanId(hd, n), kCommon, 11);
    case 356: return record(fan, 24, ZORV_MAX_FANS, DtVerifyFanId(hd, n), 0, kCommon);
    case 1251: return answer(&pub.AsrHeader, 3);
    case 1252: return record(asr, sizeof(ZORV_ASRDATA), 1, DtVerifyASRId(hd, n), kCommon, 2);
    case 1253: return record(asr, sizeof(ZORV_ASRDATA), 1, DtVerifyASRId(hd, n), 0, kCommon);
    case 1500: return answer(&pub.IndcHeader, 3);
    case 1501: return record(&pub.IndcsData[0][0], 18, 1, DtVerifyIndcId(hd, n), kCommon, 5);
    case 1502: return record(&pub.IndcsData[0][0], 18, 1, DtVerifyIndcId(hd, n), 0, kCommon);
    case 1503:
        // The light is handled first, because the answer is read from the record that uid_light
        // has just updated. If it refuses, no answer is written.
        if (uid_light(hd, &in) != 0) return 1;
        return answer(&pub.IndcsData[0][kCommon], 5);
    case 1504: {
        // A zeroed register block with the four index bytes placed: BL, BH, then
        // the function in AH and the sub-function in AL.
        CMN_REGISTERS r{};
        r.u2.b.l = in.ucIndex[0];
        r.u2.b.h = in.ucIndex[1];
        r.u1.b.h = in.ucIndex[2];
        r.u1.b.l = in.ucIndex[3];
        if (!OSPtrs.CRURequest) return 1;
        // The block is passed by address and the same block is answered, so the caller sees
        // whatever the call left in the registers.
        OSPtrs.CRURequest(&r);
        return answer(&r, sizeof r);
    }
    case 2001: {
        pub.BladeHeader.ucMaximum_ucID = 1;
        std::uint8_t b[4] = {};
        std::memcpy(b, &pub.BladeHeader, 3);
        return answer(b, sizeof b);
    }
    case 2002: return record(&pub.BladeBlocks[0][0], 4, 1, DtVerifyBladeId(hd, n), 0, 4);
    case 4101:
    case 4102: {
        if (!OSPtrs.GetSMBIOSRecordByType) return 1;
        std::uint8_t *s = nullptr;
        // Index byte 1 counts instances from one, with 0 also taken as the first: 0 and 1 give
        // instance 0, and 3 gives instance 2.
        const int instance = in.ucIndex[1] ? in.ucIndex[1] - 1 : 0;
        if (!OSPtrs.GetSMBIOSRecordByType(in.ucIndex[0], instance, &s) || !s) return 1;
        // Byte 1 of an SMBIOS structure is the length of its formatted area. The strings that
        // follow that area are therefore left out, and type 4102 fetches them one at a time.
        if (in.usTypeofData == 4101) return answer(s, s[1]);
        const char *text = in.ucIndex[2] && OSPtrs.GetSMBIOSStringByNumber
                               ? OSPtrs.GetSMBIOSStringByNumber(s, in.ucIndex[2])
                               : nullptr;
        // String number 0, a missing lookup function and an unknown string end alike as an empty
        // text, answered as one zero byte with length 1.
        if (!text) text = "";
        return answer(text, static_cast<std::uint32_t>(std::strlen(text)) + 1);
    }
    case 5000: return answer(pub.BmcHeader, 2);
    case 5001: return answer(pub.BmcDescriptor, 1);
    case 5050: return answer(pub.SDRTableInfo, 41);
    case 6000: return answer(&pub.PwrMeterHeader, 3);
    case 6001: return record(&pub.PwrMeterData[0][0], 22, 1, DtVerifyPowerMetId(hd, n), kCommon, 9);
    default: {
        // Types not listed above are passed to the memory tables. A negative result becomes 1,
        // while 0 and positive results pass through unchanged.
        const int rc = MemoryDataTable(hd, &in, output, out_len);
        return rc < 0 ? 1 : rc;
    }
    }
}

// ---- rows --------------------------------------------------------------------------------------
int zorvasmxl_op_GetEV(HEALTH_DATA *hd, const char *name, void *value, std::uint32_t size, std::uint32_t *status,
                       std::uint32_t *length) {
    return OsGetEV(hd, name, value, size, status, length);
}
int zorvasmxl_op_SetEV(HEALTH_DATA *hd, const char *name, const void *value, std::uint32_t size,
                       std::uint32_t *status, std::uint32_t *length) {
    return OsSetEV(hd, name, value, size, status, length);
}

}  // namespace zorvasmxl
