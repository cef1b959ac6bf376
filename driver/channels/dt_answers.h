// Data-table answers: one item of the health state per request, looked up
// in HEALTH_DATA, completed where the public record needs private data, and
// copied into the answer (MGMTINFO_OUTPUT).
#pragma once
#include <cstdint>

#include "driver/data/health_data.h"
#include "vnl/tovek_records.h"

// 0 done, 1 refused. For type 1504, request bytes 8-11 hold the address of
// a 32-byte register block in kernel memory (the channel copies the
// caller's block in and puts its own address there).
int DtAcquireBuffer(HEALTH_DATA *hd, const MGMTINFO_INPUT *in, std::uint32_t in_size, MGMTINFO_OUTPUT *out,
                    std::uint32_t out_size);
void DtCopyInfo(const MGMTINFO_INPUT *in, MGMTINFO_OUTPUT *out, std::uint32_t out_size, std::uint32_t item_size,
                const void *item);

// ID lookups: the position of the record carrying `id`, else id - 1 (0 for
// id 0); -1 when the position is at or beyond the kind's record count.
int DtVerifyPowerSupplyId(HEALTH_DATA *hd, std::uint8_t id);
int DtVerifySensorId(HEALTH_DATA *hd, std::uint8_t id);
int DtVerifyFanId(HEALTH_DATA *hd, std::uint8_t id);
int DtVerifyDCDCId(HEALTH_DATA *hd, std::uint8_t id);
int DtVerifyNvramId(HEALTH_DATA *hd, std::uint8_t id);
int DtVerifyECCId(HEALTH_DATA *hd, std::uint8_t id);
int DtVerifyASRId(HEALTH_DATA *hd, std::uint8_t id);
int DtVerifyIndcId(HEALTH_DATA *hd, std::uint8_t id);
int DtVerifyBladeId(HEALTH_DATA *hd, std::uint8_t id);
int DtVerifyPwrMgmtId(HEALTH_DATA *hd, std::uint8_t id);
// The I2C master that ASIC and master numbers (counted from 1) name, or null.
IIC_MASTER *DtVerifyIICMasterNumber(HEALTH_DATA *hd, std::uint8_t asic, std::uint8_t master);

// Item builders.
void DtthunkPowerSupplyPowerData(POWERSUPPLYPOWERDATA *out, HEALTH_DATA *hd, int index);
void DtthunkTemperatureLM75Data(TEMPERATURELM75DATA *out, HEALTH_DATA *hd, int index);
void DtthunkFanDData(FANDDATA *out, HEALTH_DATA *hd, int index);
void DtthunkNvramContents(NVRAMCONTENTS *out, HEALTH_DATA *hd, int index);
void DtthunkFillInMaxIds(HEALTH_DATA *hd);
// Called by the table parser for each fan record it accepts.
void DtthunkFillInitFanData(FANBLOCKS *pub, FANPRIVDATA *priv);
void DtthunkFillDCDCNumSupported(HEALTH_DATA *hd, DCDCHEADER *out);
void DtthunkDCDCCommonInfo(HEALTH_DATA *hd, std::uint8_t id, COMMONFEATUREINFO *out);

struct __attribute__((packed)) DCDCDDATA {
    std::uint8_t ucPresent;
    EVT_MINIHEADER EvtCommon;
    EVT_CHASSIS Chassis;
    std::uint8_t ucReserved[3];
    std::uint8_t ucRedundant;
};
static_assert(sizeof(DCDCDDATA) == 13);
void DtthunkDCDCDData(DCDCDDATA *out, HEALTH_DATA *hd, int index);

// Kinds of the last-event lookup.
enum : int { DT_KIND_POWERSUPPLY = 1, DT_KIND_TEMPERATURE = 2, DT_KIND_FAN = 3, DT_KIND_DCDC = 4 };

