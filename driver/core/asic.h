// The management ASIC: its block in HEALTH_DATA, its register map, the
// initialisation and shutdown of the chip and the synchronous hardware
// access (pOSadvsm) through which features switch interrupts, read and
// write the scan chain and load the ASR watchdog.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/core/iic.h"
// The feature handler records, when the framework that owns them is there.
#if __has_include("driver/core/ftrhnd.h")
#include "driver/core/ftrhnd.h"
#endif

struct HEALTH_DATA;
struct ASICDATA;
struct OSFEATUREHNDLERS;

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

constexpr int ASIC_DATA_WINDOW_BYTES = 32;
constexpr int ASIC_SCAN_OUT_BYTES = 4;
constexpr int ASIC_GPI_LINES = 48;

// Register slots of the table, one per mapped register.
enum ASICREG : int {
    AR_GPI_IN0, AR_GPI_EN0, AR_GPI_STS0, AR_GPI_ROUTE, AR_GPIO_MODE, AR_ASR_COUNT, AR_ASR_CTRL, AR_ASR_STATUS,
    AR_REG93, AR_GPI_IN1, AR_GPI_EN1, AR_GPI_STS1, AR_I2C_INT_STS, AR_I2C_INT_CTRL,
    AR_DATA_WINDOW,
    AR_REG160 = AR_DATA_WINDOW + ASIC_DATA_WINDOW_BYTES,
    AR_WINDOW_SELECT, AR_REG168,
    AR_SCAN_OUT,
    AR_REG180 = AR_SCAN_OUT + ASIC_SCAN_OUT_BYTES,
    AR_SCAN_IN, AR_IRQ_ROUTE, AR_ECC_CTRL, AR_INT_MASK, AR_IRQ_ROUTE_MASK, AR_ENGINE_CTRL, AR_CTRL,
    AR_SEM_A, AR_SEM_B, AR_REG226, AR_HW_SEM, AR_HARD_RESET,
    AR_COUNT
};
// Offset of each slot's register.
std::uint32_t AsicRegOffset(int slot);

struct ASICREGSLOT {
    std::uint32_t ulAddress;   // memory: window + offset; I/O: &usPort
    std::uint16_t usPort;
};

// ---- what the hardware description table says of the ASIC -----------------------------
struct ASICIICENGINEINFO {
    std::uint8_t ucPresent;
    std::uint8_t ucOwnAddress;
    std::uint8_t b10BitAddress;
    std::uint16_t us10BitOwnAddress;
    std::uint8_t ucClock;
    std::uint8_t ucConfigured;
    std::uint8_t ucEngineNumber;
    std::uint8_t ucEngineValue;
    std::uint8_t bIntDriven;
};
// ASIC information from the table, as the table parser leaves it.
struct ASICTABLEINFO {
    std::uint8_t ucPresent;            // ASIC info sub-type 1 or 5 parsed
    std::uint16_t usFeatures;          // bit 0: the ASIC is there
    std::uint8_t ucAsicType;           // bit 0: never use the memory window
    std::uint8_t ucLocation;
    std::uint8_t ucLocationFlag;       // bit 6 of the location byte
    std::uint8_t ucParam1;
    std::uint8_t ucParam2;
    std::uint16_t usIntMask;           // sub-type 2
    std::uint8_t ucIntMaskAsic;
    std::uint8_t ucSecondFunction;     // sub-type 3 present
    std::uint16_t usIrqRouting;
    std::uint8_t ucIrqRoutingFlags;
    std::uint8_t bGenerationA;
    std::uint8_t bGenerationB;
    std::uint8_t ucEngineKind;         // 0 Nubrel engines, 1 Pildor engines
    ASICIICENGINEINFO Engines[IIC_MAX_ENGINES];
};

// The request handed to pOSadvsm (callers clear it before filling it).
struct ASICMECHREQUEST {
    std::uint8_t ucOperation;
    std::uint8_t bEnable;
    std::uint8_t ucIndex;
    std::uint8_t ucCount;
    std::uint8_t *pBuffer;
    std::uint8_t ucScanOffset;
    std::uint8_t ucAndMask;
    std::uint8_t ucOrMask;
    std::uint8_t bApplyAnd;
    std::uint8_t bApplyOr;
    std::uint8_t bLoadControlOnly;
    std::uint8_t ucAsrIndex;
    std::uint8_t ucAsrStatusSelect;
    ASICDATA *pAsic;
    HEALTH_DATA *pHealth;
    std::uint8_t ucReserved[12];
};
static_assert(sizeof(ASICMECHREQUEST) == 36);

constexpr std::uint8_t ASICOP_GPI_INT = 1;
constexpr std::uint8_t ASICOP_SCAN_READ = 2;
constexpr std::uint8_t ASICOP_SCAN_WRITE = 3;
constexpr std::uint8_t ASICOP_ASR_LOAD = 4;
constexpr std::uint8_t ASICOP_ASR_STATUS = 5;
constexpr std::uint8_t ASICOP_I2C_INT = 6;

using ASICMECHFN = std::uint8_t (*)(ASICMECHREQUEST *req);

// The ASIC block.
struct ASICDATA {
    std::uint8_t ucAsicNumber;
    std::uint8_t bSecondFunction;
    std::uint8_t bIoSpace;
    std::uint8_t bMemSpace;
    std::uint32_t ulIoBase;
    std::uint32_t ulIoLength;
    std::uint32_t ulMemBase;
    std::uint32_t ulMemLength;
    std::uint32_t ulWindow;            // mapped window, 0 when none
    ASICREGSLOT Regs[AR_COUNT];
    std::uint8_t bEccOff;
    std::uint8_t bFerrOff;
    std::uint32_t ulI2CSlavePending;
    IIC_READB_FN ReadByte;
    IIC_WRITEB_FN WriteByte;
    IIC_READW_FN ReadWord;
    IIC_WRITEW_FN WriteWord;
    IIC_READD_FN ReadDword;
    IIC_WRITED_FN WriteDword;
    IIC_MASTER Masters[IIC_MAX_ENGINES];
    OSFEATUREHNDLERS *GpiLists[ASIC_GPI_LINES];
    OSFEATUREHNDLERS *EccList;
    OSFEATUREHNDLERS *I2CIntList;
    OSFEATUREHNDLERS *I2CSlaveLists[IIC_MAX_ENGINES];
    OSFEATUREHNDLERS *PollingList;
    OSFEATUREHNDLERS *BlowoutList;
    ASICMECHFN pOSadvsm;
    ASICTABLEINFO TableInfo;           // ASIC information, generation flags, engine kind
    std::uint32_t ulCurEnable0;        // saved current settings
    std::uint32_t ulCurEnable1;
    std::uint16_t usCurRoute[32];
    std::uint16_t usCurMode[ASIC_GPI_LINES];
    std::uint8_t ucCurEccCtrl;
    std::uint8_t ucMapRoute[32];       // saved interrupt mapping
    std::uint8_t ucMapMode[ASIC_GPI_LINES];
    std::uint32_t ulMapEnable0;
    std::uint32_t ulMapEnable1;
    std::uint8_t bControllerRefused;
    std::uint8_t ucMode;               // 0 none, 1 memory, 2 I/O
    std::uint32_t hIicLock;
};

constexpr std::uint8_t ASIC_MODE_NONE = 0;
constexpr std::uint8_t ASIC_MODE_MEM = 1;
constexpr std::uint8_t ASIC_MODE_IO = 2;

// The later generations (second GPI register, engine interrupts in 108/109).
inline bool AsicIsLater(const ASICDATA *a) { return a->TableInfo.bGenerationA || a->TableInfo.bGenerationB; }

// Bytes of an ASIC mechanism descriptor (kind 0x20) this code reads.
constexpr std::uint8_t ASICMECH_KIND = 0x20;
constexpr std::uint8_t ASICMECH_GPI = 2;          // one GPI line
constexpr std::uint8_t ASICMECH_FIELD = 7;        // a mask of lines
constexpr int ASICMECH_GPI_LINE = 2;              // line number
constexpr int ASICMECH_GPI_CONFIG = 3;            // bits 0-2 routing, bits 3-4 mode
constexpr int ASICMECH_GPI_ASIC = 6;              // ASIC number in bits 0-2
constexpr int ASICMECH_FIELD_MASK = 24;           // 32-bit line mask
constexpr int ASICMECH_FIELD_CONFIG = 28;
constexpr int ASICMECH_FIELD_ASIC = 29;
constexpr int ASICMECH_SIZE = 32;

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
void AsicWriteDword(ASICDATA *a, int slot, std::uint32_t v);
