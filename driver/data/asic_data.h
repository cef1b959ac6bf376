// The ASIC block of HEALTH_DATA: the register slots, what the hardware
// description table says of the ASIC, the request handed to its
// synchronous access and the bytes of an ASIC mechanism descriptor.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/data/iic_data.h"

struct HEALTH_DATA;
struct ASICDATA;
struct OSFEATUREHNDLERS;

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
