// What the driver's worker, bring-up and interrupt code call in the pieces
// that are linked into the driver separately (the ASIC, the feature
// framework, the device helpers, the I2C layer, the CRU layer, the ASR
// kind and the event-log channel). Each is a weak reference: null while
// its piece is not linked in, and every call site then skips that step.
#pragma once
#include <cstdint>

#include "driver/hw/asic.h"
#include "driver/hw/cru.h"
#include "driver/hw/devaccess.h"
#include "driver/features/ftrhnd.h"
#include "driver/features/groups.h"
#include "driver/hw/iic.h"
#include "driver/channels/tovek_chan.h"
#include "driver/handlers/asr/asr.h"

#define TOVEK_SEAM __attribute__((weak))

void FtrDispatch(STATEMACHINEBUNDLE *bundle) TOVEK_SEAM;
void OsasmFreeAllListFtr(ASICDATA *asic) TOVEK_SEAM;
void OsasmCollapseTables(ASICDATA *asic) TOVEK_SEAM;

std::uint32_t OsasmInit(ASICDATA *a, HEALTH_DATA *hd) TOVEK_SEAM;
void OsasmDelete(ASICDATA *a, HEALTH_DATA *hd) TOVEK_SEAM;
void OsasmRestoreIntMapping(ASICDATA *a) TOVEK_SEAM;
std::uint8_t OSC_SyncFuncCall(ASICMECHREQUEST *req) TOVEK_SEAM;
std::uint8_t AsicReadByte(ASICDATA *a, int slot) TOVEK_SEAM;
std::uint16_t AsicReadWord(ASICDATA *a, int slot) TOVEK_SEAM;
std::uint32_t AsicReadDword(ASICDATA *a, int slot) TOVEK_SEAM;
void AsicWriteByte(ASICDATA *a, int slot, std::uint8_t v) TOVEK_SEAM;
void AsicWriteWord(ASICDATA *a, int slot, std::uint16_t v) TOVEK_SEAM;
void AsicWriteDword(ASICDATA *a, int slot, std::uint32_t v) TOVEK_SEAM;

std::uint32_t BlowoutCheckState(HEALTH_DATA *hd) TOVEK_SEAM;
std::uint32_t ThresholdPollingExceeded(HEALTH_DATA *hd, std::uint8_t period, std::uint32_t *last_time,
                                       std::uint32_t *elapsed) TOVEK_SEAM;
std::uint8_t CheckIICStateMachine(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t engine_bit) TOVEK_SEAM;
std::uint32_t CruSetState(CRUCALLS *record, HEALTH_DATA *hd, std::uint8_t action, std::uint8_t previous,
                          std::uint8_t second_led) TOVEK_SEAM;

void HandlerAsrAccelerate(HEALTH_DATA *hd, std::uint8_t index, std::uint32_t seconds) TOVEK_SEAM;
void HandlerSetCheckEVFlg(HEALTH_DATA *hd, std::uint8_t index) TOVEK_SEAM;
void AsrSetPrivNmiCntrlFlg(HEALTH_DATA *hd, std::uint8_t mech_kind, std::uint8_t asic) TOVEK_SEAM;

int tovekevt_iml_log(int choice, int match, std::uint32_t number, EVT_HEADER *entry) TOVEK_SEAM;
int toveki_initialize_IML(TOVEK_DATA *inst) TOVEK_SEAM;
extern std::uint8_t *tovekc_pAsicPresent TOVEK_SEAM;

// The ASIC's mechanism call of the worker and the interrupt handler:
// operation, enable and line or engine on the ASIC block.
inline void toveki_asic_mech(HEALTH_DATA *hd, std::uint8_t op, std::uint8_t enable, std::uint8_t index) {
    if (!hd || !hd->AsicData.pOSadvsm) return;
    ASICMECHREQUEST req{};
    req.ucOperation = op;
    req.bEnable = enable;
    req.ucIndex = index;
    req.pAsic = &hd->AsicData;
    req.pHealth = hd;
    hd->AsicData.pOSadvsm(&req);
}
