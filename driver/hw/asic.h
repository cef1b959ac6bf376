// The management ASIC: its block in HEALTH_DATA, its register map, the
// initialisation and shutdown of the chip and the synchronous hardware
// access (pOSadvsm) through which features switch interrupts, read and
// write the scan chain and load the ASR watchdog.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/data/asic_data.h"
#include "driver/hw/iic.h"

struct HEALTH_DATA;

// ---- register offsets --------------------------------------------------------------
constexpr std::uint32_t ASIC_GPI_IN0 = 64;
constexpr std::uint32_t ASIC_GPI_EN0 = 68;
constexpr std::uint32_t ASIC_GPI_STS0 = 72;
constexpr std::uint32_t ASIC_GPI_ROUTE = 76;     // index and data: (value << 8) | line
constexpr std::uint32_t ASIC_GPIO_MODE = 78;     // same protocol, lines 0-47
constexpr std::uint32_t ASIC_ASR_COUNT = 88;     // low byte, then high byte
constexpr std::uint32_t ASIC_ASR_CTRL = 91;
constexpr std::uint32_t ASIC_ASR_STATUS = 92;
constexpr std::uint32_t ASIC_REG93 = 93;
constexpr std::uint32_t ASIC_GPI_IN1 = 96;       // later generations: lines 32-63
constexpr std::uint32_t ASIC_GPI_EN1 = 100;
constexpr std::uint32_t ASIC_GPI_STS1 = 104;
constexpr std::uint32_t ASIC_I2C_INT_STS = 108;  // bit 3 engine 0, bit 4 engine 1
constexpr std::uint32_t ASIC_I2C_INT_CTRL = 109;
constexpr std::uint32_t ASIC_DATA_WINDOW = 128;  // 128 + n, selected by 166
constexpr std::uint32_t ASIC_REG160 = 160;
constexpr std::uint32_t ASIC_WINDOW_SELECT = 166;
constexpr std::uint32_t ASIC_REG168 = 168;
constexpr std::uint32_t ASIC_SCAN_OUT = 176;     // 176 + n
constexpr std::uint32_t ASIC_REG180 = 180;
constexpr std::uint32_t ASIC_SCAN_IN = 184;
constexpr std::uint32_t ASIC_IRQ_ROUTE = 192;    // classic
constexpr std::uint32_t ASIC_ECC_CTRL = 196;     // classic ECC and FERR control
constexpr std::uint32_t ASIC_INT_MASK = 198;     // classic
constexpr std::uint32_t ASIC_IRQ_ROUTE_MASK = 200;  // classic
constexpr std::uint32_t ASIC_ENGINE_CTRL = 220;
constexpr std::uint32_t ASIC_CTRL = 221;
constexpr std::uint32_t ASIC_SEM_A = 224;
constexpr std::uint32_t ASIC_SEM_B = 225;
constexpr std::uint32_t ASIC_REG226 = 226;
constexpr std::uint32_t ASIC_HW_SEM = 227;
constexpr std::uint32_t ASIC_HARD_RESET = 231;
constexpr std::uint32_t ASIC_PILDOR_BASE = 256;  // 256 + 16 e + r
constexpr std::uint32_t ASIC_NUBREL_DATA = 0x50;
constexpr std::uint32_t ASIC_NUBREL_RESET = 0xE6;
constexpr std::uint32_t ASIC_WINDOW_UNMAP = 256;


// ---- interfaces -----------------------------------------------------------------------
std::uint32_t OsasmInit(ASICDATA *a, HEALTH_DATA *hd);
void OsasmDelete(ASICDATA *a, HEALTH_DATA *hd);
std::uint8_t OsasmSyncHardwareAccess(ASICMECHREQUEST *req);
std::uint8_t OSC_SyncFuncCall(ASICMECHREQUEST *req);
std::uint32_t OsasmInitGPIO(HEALTH_DATA *hd, const std::uint8_t *mech);
std::uint32_t OsasmEnableInterrupt(HEALTH_DATA *hd, const std::uint8_t *mech, std::uint8_t enable);
std::uint8_t OsasmQueryI2CIntState(HEALTH_DATA *hd, std::uint8_t asic, std::uint8_t engine);
void OsasmSaveIntMapping(ASICDATA *a);
void OsasmRestoreIntMapping(ASICDATA *a);
void OsasmSaveCurSettings(ASICDATA *a);
void OsasmRestoreCurSettings(ASICDATA *a);
void OsasmHardPowerReset(ASICDATA *a);
void OsasmInitCRUStatusBits(HEALTH_DATA *hd);

// Steps of the initialisation.
std::uint32_t OsasmCalcMemAddr(ASICDATA *a);
void OsasmCalcIOAddr(ASICDATA *a);
void OsasmInitDxfrPointers(ASICDATA *a);
void OsasmInitControl(ASICDATA *a);
void OsasmSetSemaphorePorts(ASICDATA *a);
void OsasmInitCommonIICData(ASICDATA *a, HEALTH_DATA *hd);

// Register access by slot.
std::uint8_t AsicReadByte(ASICDATA *a, int slot);
std::uint16_t AsicReadWord(ASICDATA *a, int slot);
std::uint32_t AsicReadDword(ASICDATA *a, int slot);
void AsicWriteByte(ASICDATA *a, int slot, std::uint8_t v);
void AsicWriteWord(ASICDATA *a, int slot, std::uint16_t v);
// Byte `offset` of data window `window` (register 166 selects it), read
// with semaphore B taken (up to 26 tries) and released after; -1 when the
// semaphore could not be taken or the offset is outside the window.
int AsicReadWindowByte(ASICDATA *a, std::uint16_t window, int offset);
void AsicWriteDword(ASICDATA *a, int slot, std::uint32_t v);
