// The I2C master records of the ASIC block: one engine's registers,
// counters and pointer block.
#pragma once
#include <cstdint>

// Lays out the state of one I2C engine as values and as a view over values. IIC_MASTER holds the
// fields, register arrays and counters, and embeds an IICENGINEPTRS whose pointer types match
// those fields, joined by plain function pointers for register access. The forward declaration is
// enough for that block to hold an ASICDATA pointer. A bytewise copy of an IIC_MASTER keeps the
// old pointer values, so the copied block still points where the source's did.
struct ASICDATA;

constexpr int IIC_NUBREL_REGS = 9;
constexpr int IIC_PILDOR_REGS = 16;
constexpr int IIC_MAX_ENGINES = 4;
constexpr int IIC_MAX_READN = 256;

// Error and event counters of one engine, in this order.
struct IICCOUNTERS {
    std::uint32_t ulNotAcknowledged;
    std::uint32_t ulLostArbitration;
    std::uint32_t ulReadVerifyMismatch;
    std::uint32_t ulReadOffsetVerifyMismatch;
    std::uint32_t ulUnused;
    std::uint32_t ulWriteVerifyMismatch;
    std::uint32_t ulBusError;
    std::uint32_t ulCommandNotAccepted;
    std::uint32_t ulHungBus;
    std::uint32_t ulTimeout;
    std::uint32_t ulWaitCompleted;
    std::uint32_t ulControllerReset;
    // These two bytes follow twelve 32-bit counters, at offsets 48 and 49; alignment then pads the
    // struct to 52 bytes.
    std::uint8_t bLastLostArbitration;
    std::uint8_t bLastBusError;
};

using IIC_READB_FN = std::uint8_t (*)(std::uint32_t addr);
using IIC_READW_FN = std::uint16_t (*)(std::uint32_t addr);
using IIC_READD_FN = std::uint32_t (*)(std::uint32_t addr);
using IIC_WRITEB_FN = void (*)(std::uint32_t addr, std::uint8_t value);
using IIC_WRITEW_FN = void (*)(std::uint32_t addr, std::uint16_t value);
using IIC_WRITED_FN = void (*)(std::uint32_t addr, std::uint32_t value);

// The pointer block every engine routine works through (28 slots).
struct IICENGINEPTRS {
    std::uint8_t *pOwnAddress;           // 1
    std::uint8_t *pOwnAddress7;          // 2
    std::uint8_t *p10BitFlag;            // 3
    std::uint16_t *p10BitAddress;        // 4
    std::uint16_t *p10BitInUse;          // 5
    std::uint8_t *pClock;                // 6
    std::uint8_t *pConfigured;           // 7
    std::uint8_t *pEngineNumber;         // 8
    std::uint32_t *pNubrelRegs;          // 9
    std::uint32_t *pPildorRegs;          // 10
    IICCOUNTERS *pCounters;              // 11
    std::uint8_t *pIOMode;               // 12
    std::uint32_t *pRetryBeforeDelay;    // 13
    std::uint8_t *pNoDelay;              // 14
    std::uint8_t *pResetCapable;         // 15
    IIC_READB_FN ReadByte;               // 16
    IIC_READW_FN ReadWord;               // 17
    IIC_READD_FN ReadDword;              // 18
    IIC_WRITEB_FN WriteByte;             // 19
    IIC_WRITEW_FN WriteWord;             // 20
    IIC_WRITED_FN WriteDword;            // 21
    std::uint8_t *pControllerRefused;    // 22
    ASICDATA *pAsic;                     // 23
    std::uint32_t ulAsicValue;           // 24
    // Held by value, so it is separate storage from IIC_MASTER::hIicSemaphore: writing one leaves
    // the other unchanged.
    std::uint32_t hIicSemaphore;         // 25
    std::uint16_t *pTransferState;       // 26
    std::uint8_t *pIntDriven;            // 27
    std::uint8_t *pIntWasEnabled;        // 28
};
// Holds with 4-byte pointers, where the block is 112 bytes. With 8-byte pointers the two 32-bit
// members, slots 24 and 25, would share one slot, giving 27 * 8 = 216 bytes instead of 224, and
// the build stops.
static_assert(sizeof(IICENGINEPTRS) == 28 * sizeof(void *));

// One I2C master engine.
struct IIC_MASTER {
    std::uint8_t ucPresent;
    std::uint8_t ucOwnAddress;           // bus form
    std::uint8_t ucOwnAddress7;
    std::uint8_t b10BitAddress;
    std::uint16_t us10BitOwnAddress;
    std::uint16_t us10BitInUse;
    std::uint8_t ucClock;
    std::uint8_t ucConfigured;
    std::uint8_t ucEngineNumber;
    std::uint8_t ucEngineValue;
    std::uint32_t NubrelRegs[IIC_NUBREL_REGS];
    std::uint32_t PildorRegs[IIC_PILDOR_REGS];
    // Sized by the same constant as NubrelRegs, so one index stays in range for both arrays.
    std::uint16_t NubrelPorts[IIC_NUBREL_REGS];
    std::uint16_t PildorPorts[IIC_PILDOR_REGS];
    IICCOUNTERS Counters;
    std::uint8_t bIOMode;
    std::uint32_t ulRetryBeforeDelay;
    std::uint8_t bNoDelay;
    std::uint8_t bResetCapable;
    std::uint16_t usTransferState;
    std::uint8_t bIntDriven;
    std::uint8_t bIntWasEnabled;
    std::uint32_t hIicSemaphore;
    IICENGINEPTRS EnginePtrs;
};
