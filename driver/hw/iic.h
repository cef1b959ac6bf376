// The I2C layer: one engine-neutral API over the management ASIC's Pildor
// or Nubrel master engines. Each IIC function resolves the engine's pointer
// block, asks the ASIC which kind of engine it carries and runs that
// engine's routine. Results: 0 success, 1 failure.
#pragma once
#include <cstdint>

#include "driver/data/iic_data.h"

// Bare names are enough because this header uses the three types through pointers alone; code that
// reaches into their members must include the full definitions.
struct HEALTH_DATA;
struct ASICDATA;
struct IICMASTERPTRS;

// What the ASIC hands to InitIICMaster.
struct IICINITBLOCK {
    // The Nubrel init compares this with exactly 1. At 1 the next four fields replace those of the
    // master; at another value, nonzero ones included, the master keeps its own settings and the
    // four are ignored.
    std::uint8_t bOverride;
    // Eight-bit form, with the address in bits 7 to 1. The Nubrel init turns a 0 in the master
    // into 0x12 and, for a configured engine, shifts it down to the seven-bit address, here 9.
    std::uint8_t ucOwnAddress;
    // Goes to the clock register unchanged. For a configured Nubrel engine 0 is replaced by 30, so
    // 0 serves as "use the default".
    std::uint8_t ucClock;
    // Has to be exactly 1 for the Nubrel engine to be registered and started. Otherwise its init
    // still fills in the master but leaves the hardware alone.
    std::uint8_t ucConfigured;
    // Indexes IICPtrs, so it must stay below IIC_MAX_ENGINES.
    std::uint8_t ucEngineNumber;
    // Filled in place by the init. In I/O mode the Nubrel register slots hold addresses inside
    // this object, so it must neither move nor be freed while the engine is in use.
    IIC_MASTER *pMaster;
    // Passed to RegisterIICMaster, a step the Nubrel init takes for a configured engine only.
    IICMASTERPTRS *pMasterPtrs;
    // Base of the memory-mapped registers, used when bIOMode is 0. A slot is this base plus its
    // offset: a window at 0x1000 puts the Nubrel control register at 0x1051.
    std::uint32_t ulWindow;
    // Base of the port numbers, used when bIOMode is nonzero. The Nubrel init cuts the sum of base
    // and offset to 16 bits; a base of 0x3000 gives control port 0x3051.
    std::uint32_t ulIoBase;
    // Chooses between ulIoBase (nonzero) and ulWindow (0). The Nubrel init copies it to the master
    // before it computes the register slots, because that loop tests the copy.
    std::uint8_t bIOMode;
    // The Nubrel engine sets its refused flag to 1 when a control code fails its read-back twice
    // in a row. It tests the pointer first, so null simply means nobody is told.
    std::uint8_t *pControllerRefused;
    // Handed on with ulAsicValue to InitIICMasterPtrs; the Nubrel init looks at neither itself.
    ASICDATA *pAsic;
    std::uint32_t ulAsicValue;
};

// The engine table, indexed by engine number.
extern IICENGINEPTRS IICPtrs[IIC_MAX_ENGINES];

// ---- the API ---------------------------------------------------------------------
std::uint8_t IICGenericRead(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t offset,
                            std::uint8_t *data, std::uint8_t slow, std::uint8_t verify, std::uint8_t check,
                            std::uint8_t engine);
// No register offset is taken: the engines' version passes offset 0 and no second register byte to
// the shared framing, and IICK_SIMPLE tells it that the 0 is a filler rather than register 0.
std::uint8_t IICSimpleRead(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t *data,
                           std::uint8_t slow, std::uint8_t verify, std::uint8_t check, std::uint8_t engine);
// Takes the same arguments as the simple read and differs below in its kind, IICK_MAXIM. The phase
// routines have a matching maxim flag, which on the Nubrel selects a wait without pauses.
std::uint8_t IICMaximRead(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t *data,
                          std::uint8_t slow, std::uint8_t verify, std::uint8_t check, std::uint8_t engine);
// The start register is one byte wide while count is 32 bits. The buffer carries no size of its
// own, so the caller must provide room for count bytes.
std::uint8_t IICGenericReadN(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t offset,
                             std::uint8_t *buffer, std::uint32_t count, std::uint8_t slow, std::uint8_t verify,
                             std::uint8_t check, std::uint8_t engine);
std::uint8_t IICGenericReadBufferOffset(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t first,
                                        std::uint8_t *buffer, std::uint32_t count, std::uint8_t start,
                                        std::uint8_t slow, std::uint8_t verify, std::uint8_t check,
                                        std::uint8_t engine);
// The engines offer no single-byte generic write; their counterpart is GenericWriteN, which takes
// a pointer and a count. That routine has no verify argument, so a verify requested here cannot be
// passed down to it.
std::uint8_t IICGenericWrite(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t offset,
                             std::uint8_t data, std::uint8_t slow, std::uint8_t verify, std::uint8_t check,
                             std::uint8_t engine);
// The engines' GenericWriteN has the same arguments except verify and engine. Checking what was
// written is therefore a matter for the layer above the engine's write.
std::uint8_t IICGenericWriteN(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t offset,
                              const std::uint8_t *data, std::uint32_t count, std::uint8_t slow, std::uint8_t verify,
                              std::uint8_t check, std::uint8_t engine);
// Data comes by value. The engines' version hands the framing the address of its own parameter
// with a count of 1, so one write routine serves single bytes and buffers.
std::uint8_t IICSimpleWrite(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t data,
                            std::uint8_t slow, std::uint8_t verify, std::uint8_t check, std::uint8_t engine);
// Has no single-byte partner among the engines' transactions; MaximWriteN with a count of 1 is the
// form that covers it there.
std::uint8_t IICMaximWrite(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t data,
                           std::uint8_t slow, std::uint8_t verify, std::uint8_t check, std::uint8_t engine);
// There is no register offset: the engines' version gives the framing offset 0 under
// IICK_WRITE_MAXIM. On the Nubrel the write phase skips its first byte whenever the maxim flag is
// set, so such an offset would not reach the bus.
std::uint8_t IICMaximWriteN(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, const std::uint8_t *data,
                            std::uint32_t count, std::uint8_t slow, std::uint8_t verify, std::uint8_t check,
                            std::uint8_t engine);
std::uint8_t IICGenericWriteBufferOffset(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr,
                                         std::uint8_t first_read, std::uint8_t first_write,
                                         const std::uint8_t *data, std::uint32_t count, std::uint8_t start,
                                         std::uint8_t slow, std::uint8_t verify, std::uint8_t check,
                                         std::uint8_t engine);

IICENGINEPTRS *SafetyNetIICPtrs(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t engine);
std::uint32_t IICGetTotalErrors(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t engine);
// The Nubrel init starts its master's ulRetryBeforeDelay at 250. The engine's waits compare their
// running count with that threshold to decide when to pause longer between polls.
std::uint32_t GetRetryBeforeDelay(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t engine);
// On the Nubrel the threshold trades processor time against response. With 250, a wait polls
// without pausing up to a count of 125, pauses 15 microseconds up to 250, and then 75, or 10000
// for a slow device. A larger value keeps it polling fast for longer.
void SetRetryBeforeDelay(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint32_t value, std::uint8_t engine);
void IICBlockThreads(HEALTH_DATA *hd, std::uint8_t asic);
void IICUnblockThreads(HEALTH_DATA *hd, std::uint8_t asic);

std::uint8_t InitIICMaster(HEALTH_DATA *hd, IICINITBLOCK *init);
// The Nubrel init calls this after the master's address, clock, modes and register slots are
// filled in and before registration. It runs for an engine that is not configured too.
void InitIICMasterPtrs(HEALTH_DATA *hd, IIC_MASTER *m, std::uint8_t *refused, ASICDATA *asic, std::uint32_t value);
void IICInitTransferPointers(IIC_MASTER *m);
// In the Nubrel init this comes after InitIICMasterPtrs and before InitIICEngine; an engine that
// is not configured never gets here.
void RegisterIICMaster(HEALTH_DATA *hd, IIC_MASTER *m, IICMASTERPTRS *ptrs);
// The Nubrel init passes the pointer block embedded in the master together with the master's
// engine number, and writes the clock to the hardware only after this returns.
void InitIICEngine(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t engine);
// Forgets which engine numbers were copied into IICPtrs (a new HEALTH_DATA).
void ResetIICEngineTable();
// For the Nubrel, a nonzero full writes both the own address and the clock, and 0 writes the clock
// alone. The full form is what a controller reset needs, since it has to program both again.
void IICSetClockandOwnAddress(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t full);
std::uint8_t CheckIICStateMachine(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t engine_bit);
void FreeIICEngine(HEALTH_DATA *hd, IIC_MASTER *m);
std::uint8_t SetIICEngineInterruptDriven(HEALTH_DATA *hd, IIC_MASTER *m, std::uint8_t flag);

// ---- the engines (reached only through the API's engine selection) ---------------------
// Bounds of the waits that have none of their own: a dead bus ends each of
// them as a time-out (counted, and reported as a failure) rather than
// holding the I2C lock for ever.
constexpr std::uint32_t PILDOR_WAIT_POLLS = 50000;
// Twenty times the normal bound of 50000, for devices addressed with slow set.
constexpr std::uint32_t PILDOR_WAIT_POLLS_SLOW = 1000000;
constexpr std::uint32_t PILDOR_WAIT_SLEEPS = 64;
constexpr std::uint32_t PILDOR_STOP_POLLS = 50000;

std::uint8_t InitPildorIICMaster(HEALTH_DATA *hd, IICINITBLOCK *init);
void PildorIICSetClockandOwnAddress(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t full);
// The state machine check and the free routine are declared for the Pildor alone; the Nubrel has
// just an init and a clock set-up, so callers must ask for the engine kind first.
std::uint8_t CheckPildorIICStateMachine(HEALTH_DATA *hd, IICENGINEPTRS *p);
void FreePildorIICEngine(HEALTH_DATA *hd, IIC_MASTER *m);
// The result runs opposite to that of the transactions: 1 means the engine was registered and
// started, 0 that it was not configured.
std::uint8_t InitNubrelIICMaster(HEALTH_DATA *hd, IICINITBLOCK *init);
// A null p is accepted and does nothing.
void NubrelIICSetClockandOwnAddress(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t full);

// The phase routines of one engine kind; the transaction framing shared by
// both kinds (attempts, verification, error counting) is built on them.
struct IICENGINEOPS {
    // address phase, with the direction bit of *addr (Nubrel always writes); 0 success
    std::uint8_t (*Address)(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t slow,
                            std::uint8_t maxim);
    // write phase: optionally a first byte, then the data byte
    std::uint8_t (*WriteData)(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t first,
                              std::uint8_t data, std::uint8_t slow, std::uint8_t with_first, std::uint8_t last,
                              std::uint8_t check, std::uint8_t maxim);
    // read phase: optionally the register offset (and a second register
    // byte), then a repeated start with R unless `restart` is 0, one byte
    std::uint8_t (*ReadData)(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t offset,
                             const std::uint8_t *second, std::uint8_t *out, std::uint8_t slow,
                             std::uint8_t with_offset, std::uint8_t last, std::uint8_t check, std::uint8_t maxim,
                             std::uint8_t restart);
    // offset-form write phase: first register byte, second register byte, data, stop
    std::uint8_t (*WriteOffsetData)(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t first,
                                    std::uint8_t second, std::uint8_t data, std::uint8_t slow, std::uint8_t check);
    // after an N-byte attempt, null when the engine has no check
    std::uint8_t (*StopCheck)(HEALTH_DATA *hd, IICENGINEPTRS *p);
    // The Nubrel has 0 here: its address phase clears bit 0 of *addr, and the switch to reading
    // happens in ReadData through a repeated start. Code that expects to address with R in one
    // step must test this flag.
    std::uint8_t bAddressCarriesRead;      // Pildor: the address phase can address with R
    std::uint8_t bOwnOffsetCounter;        // Nubrel counts offset-read mismatches apart
};
extern const IICENGINEOPS PildorIICOps;
// Constant and shared by the Nubrel engines. State that differs per engine travels in the
// IICENGINEPTRS argument, so the routines in the table can serve several engines.
extern const IICENGINEOPS NubrelIICOps;

// The shared transaction framing, by engine kind.
std::uint8_t IICFramedRead(HEALTH_DATA *hd, IICENGINEPTRS *p, const IICENGINEOPS *ops, int kind, std::uint8_t *addr,
                           std::uint8_t offset, const std::uint8_t *second, std::uint8_t *data, std::uint8_t slow,
                           std::uint8_t verify, std::uint8_t check);
// Takes no kind, because the engines have a single N-byte read form: a one-byte register offset
// followed by the data.
std::uint8_t IICFramedReadN(HEALTH_DATA *hd, IICENGINEPTRS *p, const IICENGINEOPS *ops, std::uint8_t *addr,
                            std::uint8_t offset, std::uint8_t *buffer, std::uint32_t count, std::uint8_t slow,
                            std::uint8_t verify, std::uint8_t check);
// The three write forms meet here and differ by kind. Offset is 0 for the simple and Maxim forms,
// so kind, not a zero offset, says whether a register byte belongs on the bus.
std::uint8_t IICFramedWrite(HEALTH_DATA *hd, IICENGINEPTRS *p, const IICENGINEOPS *ops, int kind, std::uint8_t *addr,
                            std::uint8_t offset, const std::uint8_t *data, std::uint32_t count, std::uint8_t slow,
                            std::uint8_t check);
// The second register byte arrives by value, whereas the read side takes a pointer. The engines'
// WriteOffset dereferences its second argument to get it, so null is not allowed there.
std::uint8_t IICFramedWriteOffset(HEALTH_DATA *hd, IICENGINEPTRS *p, const IICENGINEOPS *ops, std::uint8_t *addr,
                                  std::uint8_t first, std::uint8_t second, std::uint8_t data, std::uint8_t slow,
                                  std::uint8_t verify, std::uint8_t check);
// Read kinds, to be passed to IICFramedRead. Their numbers overlap with the write kinds below, so
// a constant from the wrong set compiles without complaint.
constexpr int IICK_GENERIC = 0;   // S addr+W, offset, Sr addr+R, byte, P
constexpr int IICK_SIMPLE = 1;
constexpr int IICK_MAXIM = 2;
// The one kind for which the engines pass a non-null second; the other three reads give nullptr,
// which the Nubrel read phase takes as "no second register byte".
constexpr int IICK_OFFSET2 = 3;   // two register bytes
// Write kinds, for IICFramedWrite. The two-byte register write is not among them, as it goes
// through IICFramedWriteOffset.
constexpr int IICK_WRITE_N = 0;
constexpr int IICK_WRITE_SIMPLE = 1;
constexpr int IICK_WRITE_MAXIM = 2;

// The engines' named transactions.
#define IIC_ENGINE_TRANSACTIONS(Kind)                                                                              \
    std::uint8_t Kind##IICGenericRead(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t offset,  \
                                      std::uint8_t *data, std::uint8_t slow, std::uint8_t verify, std::uint8_t check); \
    std::uint8_t Kind##IICSimpleRead(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t *data,    \
                                     std::uint8_t slow, std::uint8_t verify, std::uint8_t check);                  \
    std::uint8_t Kind##IICMaximRead(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t *data,     \
                                    std::uint8_t slow, std::uint8_t verify, std::uint8_t check);                   \
    std::uint8_t Kind##IICGenericReadN(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t offset, \
                                       std::uint8_t *buffer, std::uint32_t count, std::uint8_t slow,               \
                                       std::uint8_t verify, std::uint8_t check);                                   \
    std::uint8_t Kind##IICGenericWriteN(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t offset, \
                                        const std::uint8_t *data, std::uint32_t count, std::uint8_t slow,          \
                                        std::uint8_t check);                                                       \
    std::uint8_t Kind##IICSimpleWrite(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t data,    \
                                      std::uint8_t slow, std::uint8_t check);                                      \
    std::uint8_t Kind##IICMaximWriteN(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr,                       \
                                      const std::uint8_t *data, std::uint32_t count, std::uint8_t slow,            \
                                      std::uint8_t check);                                                         \
    std::uint8_t Kind##IICGenericReadOffset(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr,                 \
                                            std::uint8_t first, std::uint8_t *second, std::uint8_t *data,          \
                                            std::uint8_t slow, std::uint8_t verify, std::uint8_t check);           \
    std::uint8_t Kind##IICGenericWriteOffset(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr,                \
                                             std::uint8_t first, std::uint8_t *second, std::uint8_t data,          \
                                             std::uint8_t slow, std::uint8_t verify, std::uint8_t check);
// Declares nine functions whose names begin with the given kind, such as PildorIICGenericRead. The
// macro body ends in its own semicolon. A changed signature must be changed in the defining macro
// as well, or the declaration and the definition become two different overloads.
IIC_ENGINE_TRANSACTIONS(Pildor)
IIC_ENGINE_TRANSACTIONS(Nubrel)

#define IIC_ENGINE_TRANSACTIONS_DEFINE(Kind, Ops)                                                                  \
    std::uint8_t Kind##IICGenericRead(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t offset,  \
                                      std::uint8_t *data, std::uint8_t slow, std::uint8_t verify, std::uint8_t check) { \
        return IICFramedRead(hd, p, &Ops, IICK_GENERIC, addr, offset, nullptr, data, slow, verify, check);         \
    }                                                                                                              \
    std::uint8_t Kind##IICSimpleRead(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t *data,    \
                                     std::uint8_t slow, std::uint8_t verify, std::uint8_t check) {                 \
        return IICFramedRead(hd, p, &Ops, IICK_SIMPLE, addr, 0, nullptr, data, slow, verify, check);               \
    }                                                                                                              \
    std::uint8_t Kind##IICMaximRead(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t *data,     \
                                    std::uint8_t slow, std::uint8_t verify, std::uint8_t check) {                  \
        return IICFramedRead(hd, p, &Ops, IICK_MAXIM, addr, 0, nullptr, data, slow, verify, check);                \
    }                                                                                                              \
    std::uint8_t Kind##IICGenericReadN(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t offset, \
                                       std::uint8_t *buffer, std::uint32_t count, std::uint8_t slow,               \
                                       std::uint8_t verify, std::uint8_t check) {                                  \
        return IICFramedReadN(hd, p, &Ops, addr, offset, buffer, count, slow, verify, check);                      \
    }                                                                                                              \
    std::uint8_t Kind##IICGenericWriteN(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t offset, \
                                        const std::uint8_t *data, std::uint32_t count, std::uint8_t slow,          \
                                        std::uint8_t check) {                                                      \
        return IICFramedWrite(hd, p, &Ops, IICK_WRITE_N, addr, offset, data, count, slow, check);                  \
    }                                                                                                              \
    std::uint8_t Kind##IICSimpleWrite(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t data,    \
                                      std::uint8_t slow, std::uint8_t check) {                                     \
        return IICFramedWrite(hd, p, &Ops, IICK_WRITE_SIMPLE, addr, 0, &data, 1, slow, check);                     \
    }                                                                                                              \
    std::uint8_t Kind##IICMaximWriteN(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr,                       \
                                      const std::uint8_t *data, std::uint32_t count, std::uint8_t slow,            \
                                      std::uint8_t check) {                                                        \
        return IICFramedWrite(hd, p, &Ops, IICK_WRITE_MAXIM, addr, 0, data, count, slow, check);                   \
    }                                                                                                              \
    std::uint8_t Kind##IICGenericReadOffset(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr,                 \
                                            std::uint8_t first, std::uint8_t *second, std::uint8_t *data,          \
                                            std::uint8_t slow, std::uint8_t verify, std::uint8_t check) {          \
        return IICFramedRead(hd, p, &Ops, IICK_OFFSET2, addr, first, second, data, slow, verify, check);           \
    }                                                                                                              \
    std::uint8_t Kind##IICGenericWriteOffset(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr,                \
                                             std::uint8_t first, std::uint8_t *second, std::uint8_t data,          \
                                             std::uint8_t slow, std::uint8_t verify, std::uint8_t check) {         \
        return IICFramedWriteOffset(hd, p, &Ops, addr, first, *second, data, slow, verify, check);                 \
    }

// Pause through the services table (nothing when it has no delay).
void IICPause(std::uint32_t usec);
// POST code through the services table's entry, when present.
void IICPostCode(std::uint8_t code);
