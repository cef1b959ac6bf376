// The feature handler framework: the dispatch state machine, listing a
// feature under the mechanisms its record names, the generic operations
// that read, set up and enable hardware through mechanism descriptors, and
// the feature lists of the ASIC block.
#include <cstring>

#include "driver/hw/asic.h"
#include "driver/features/ftrhnd.h"
#include "driver/data/health_data.h"
#include "driver/hw/iic.h"
#include "driver/os/osptrs.h"

// Runs hardware features through their handler functions and builds the per-ASIC lists those
// features are found on. A feature is described by a table of 32-byte mechanism descriptors, whose
// kind and sub-type bytes select how each operation reaches the hardware. Insertion copies a
// filled handler block onto interrupt, polling and blowout lists; FtrDispatch later takes a bundle
// naming one such block and steps it through set-up, read, verify, process and set. The generic
// read, verify and set-up routines share the FTRSTATE and descriptors reached through that bundle.
// The kind helpers must be registered before blowout insertion or power set-up uses them.
#define FTR_OUT(...)                                             \
    do {                                                         \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {
const FTRKINDHELPERS *g_kind_helpers = nullptr;
}  // namespace

void FtrSetKindHelpers(const FTRKINDHELPERS *helpers) { g_kind_helpers = helpers; }
// Dereferences the registered pointer without a test, so FtrSetKindHelpers has to run first. The
// table is kept by pointer and must stay alive as long as features are inserted or set up.
const FTRKINDHELPERS &FtrKindHelpers() { return *g_kind_helpers; }

namespace {

// ---- descriptor fields ---------------------------------------------------------------------
// Offsets within one 32-byte mechanism descriptor.
constexpr int M_KIND = 0;
constexpr int M_SUB = 1;
constexpr int M_GPI_LINE = 2;
constexpr int M_GPI_CONFIG = 3;     // bit 5: polarity
constexpr int M_GPI_ASIC = 6;
// The word occupies bytes 7 and 8, low byte first, and is put together bytewise because it is not
// aligned.
constexpr int M_COMPOSITE = 7;      // 16-bit flag word
// Bit 0 selects AND instead of OR with the mask, bit 1 a compare with the expected value, bit 2
// the polarity.
constexpr int M_FR_FLAGS = 9;       // ASIC function read
constexpr int M_FR_OFFSET = 10;
constexpr int M_FR_CODE = 11;
constexpr int M_FR_MASK = 12;
constexpr int M_FR_VALUE = 13;
constexpr int M_FR_ASIC = 14;
constexpr int M_SU_FLAGS = 15;      // ASIC set-up
// Three bytes in a row: scan offset, AND mask, OR mask.
constexpr int M_SU_DATA = 16;
constexpr int M_SU_ASIC = 19;
constexpr int M_POLL_PERIOD = 20;
constexpr int M_POLL_ASIC = 22;
constexpr int M_BLOWOUT_ASIC = 23;
constexpr int M_FIELD_MASK = 24;    // 32-bit
constexpr int M_FIELD_POLARITY = 28;
constexpr int M_FIELD_ASIC = 29;
constexpr int M_BYTE = 2;           // single-byte payloads (0x20/8, 0x24/1)
constexpr int M_CHIP_BYTE = 12;     // 0x27: the fan chip's byte, the blowout node's coded period
constexpr int M_IIC_ADDR = 2;
constexpr int M_IIC_FLAGS = 4;
constexpr int M_IIC_MASK = 5;       // 0x22/3: AND mask
constexpr int M_IIC_VALUE = 6;      // 0x22/3: OR mask

// These sub-types count only under kind 0x20. The same number means something else under another
// kind: sub-type 2 is a GPI line here but an I2C read under 0x22.
constexpr std::uint8_t MECH_ASIC_COMPOSITE_SUB = 1;
constexpr std::uint8_t MECH_ASIC_GPI_SUB = 2;
constexpr std::uint8_t MECH_ASIC_FUNCREAD_SUB = 3;
constexpr std::uint8_t MECH_ASIC_SETUP_SUB = 4;
constexpr std::uint8_t MECH_ASIC_POLLING_SUB = 5;
constexpr std::uint8_t MECH_ASIC_BLOWOUT_SUB = 6;
constexpr std::uint8_t MECH_ASIC_FIELD_SUB = 7;
constexpr std::uint8_t MECH_ASIC_SLAVE_SUB = 8;

constexpr std::uint8_t K_ASIC = 0x20;
constexpr std::uint8_t K_IIC = 0x22;
constexpr std::uint8_t K_IIC_INT = 0x24;
constexpr std::uint8_t K_BLOWOUT_CTLR = 0x27;

std::uint16_t composite(const std::uint8_t *m) { return std::uint16_t(m[M_COMPOSITE] | m[M_COMPOSITE + 1] << 8); }
std::uint32_t field_mask(const std::uint8_t *m) {
    return std::uint32_t(m[M_FIELD_MASK]) | std::uint32_t(m[M_FIELD_MASK + 1]) << 8 |
           std::uint32_t(m[M_FIELD_MASK + 2]) << 16 | std::uint32_t(m[M_FIELD_MASK + 3]) << 24;
}

// The ASIC block an ASIC index names: only index 0 exists.
ASICDATA *asic_of(HEALTH_DATA *hd, std::uint8_t asic_byte) {
    // Only the low three bits pick the ASIC. In slave descriptors bits 3 to 5 of the same byte
    // hold the slave number, so 0x10 is ASIC 0, slave 2, and passes this test.
    if (!hd || (asic_byte & 7) != 0) return nullptr;
    return &hd->AsicData;
}

std::uint32_t init_gpio(HEALTH_DATA *hd, const std::uint8_t *mech) { return OsasmInitGPIO(hd, mech); }

// A GPI input register (0 lines 0-31, 1 lines 32-63) through the ASIC's register-read function.
std::uint32_t gpi_input(ASICDATA *a, int bank) {
    // Without a read function the lines all read as 0, which a caller cannot tell from low inputs.
    if (!a->ReadDword) return 0;
    return a->ReadDword(a->Regs[bank ? AR_GPI_IN1 : AR_GPI_IN0].ulAddress);
}

// Fills in the two context pointers, so callers set only the operation's own fields. A missing
// ASIC or service function gives 0, the same as a refused request.
std::uint8_t call_advsm(HEALTH_DATA *hd, ASICDATA *a, ASICMECHREQUEST *req) {
    if (!a || !a->pOSadvsm) return 0;
    req->pAsic = a;
    req->pHealth = hd;
    return a->pOSadvsm(req);
}

// A sub-type 2 descriptor for GPI line `line` with a field's polarity and ASIC bytes.
void gpi_from_field(std::uint8_t *out, const std::uint8_t *field, int line) {
    // Clears a whole descriptor, so the caller's buffer must hold 32 bytes.
    std::memset(out, 0, 32);
    out[M_KIND] = K_ASIC;
    out[M_SUB] = MECH_ASIC_GPI_SUB;
    out[M_GPI_LINE] = std::uint8_t(line);
    out[M_GPI_CONFIG] = field[M_FIELD_POLARITY];
    out[M_GPI_ASIC] = field[M_FIELD_ASIC];
}

void pause_us(std::uint32_t us) {
    if (!us) return;
    FTR_OUT("\nPausing for %lu microseconds ", static_cast<unsigned long>(us));
    if (OSPtrs.pMicroDelay) OSPtrs.pMicroDelay(us);
}

// The composite's members, in the order listing and GPIO programming take them.
struct Member {
    std::uint16_t flag;
    int pos;
};
// The order of this table is the order of the lists and of GPIO programming. OsHndHandlerInsrt
// gathers at most one descriptor per row into an array of five, so a new row needs a larger array
// there.
constexpr Member kMembers[] = {{COMP_POS64, MECHPOS_PRESENCE},
                               {COMP_POS0, MECHPOS_MEMBER0},
                               {COMP_POS128, MECHPOS_POWER},
                               {COMP_POS32, MECHPOS_ENABLE},
                               {COMP_POS160, MECHPOS_SETUP}};

// Returns 0 for success, like the I2C calls below it, while most OsHnd functions in this unit
// return nonzero for success. Callers compare with 0 for that reason.
std::uint32_t iic_read(HEALTH_DATA *hd, const std::uint8_t *mech, std::uint8_t *data) {
    IIC_MASTER *m = nullptr;
    if (SetptrMasterIICPtrs(&m, hd, mech) != 0 || !m) return 1;
    std::uint8_t addr = mech[M_IIC_ADDR];
    return IICSimpleRead(hd, &m->EnginePtrs, &addr, data, 0, 0, 1, m->ucEngineNumber);
}

std::uint32_t iic_write(HEALTH_DATA *hd, const std::uint8_t *mech, std::uint8_t data) {
    IIC_MASTER *m = nullptr;
    if (SetptrMasterIICPtrs(&m, hd, mech) != 0 || !m) return 1;
    std::uint8_t addr = mech[M_IIC_ADDR];
    return IICSimpleWrite(hd, &m->EnginePtrs, &addr, data, 0, 0, 1, m->ucEngineNumber);
}

// Combines a read byte with a descriptor's mask and answers it by its flags.
std::uint32_t masked(std::uint8_t byte, std::uint8_t flags, std::uint8_t mask) {
    const std::uint8_t v = (flags & 1) ? std::uint8_t(byte & mask) : std::uint8_t(byte | mask);
    if (flags & 2) return v;
    return v != 0 ? 1 : 0;
}

// Indexed directly by the state number, so the order must follow the state constants. A null entry
// means the state is run without a trace line.
const char *const kStateNames[16] = {
    "\nNEW_FTR_STATE",         "\nSETUP_FTR_STATE",       nullptr,
    nullptr,                   "\nREAD_DELAY_FTR_STATE",  "\nREAD_FTR_STATE",
    "\nVERIFY_DELAY_FTR_STATE", "\nVERIFY_FTR_STATE",     "\nPROCESS_FTR_STATE",
    "\nSET_DELAY_FTR_STATE",   "\nSET_FTR_STATE",         "\nEND_FTR_STATE",
    "\nBLOWOUT_NEW_FTR_STATE", "\nBLOWOUT_SETUP_FTR_STATE", "\nBLOWOUT_FTR_STATE",
    "\nBLOWOUT_END_FTR_STATE"};

}  // namespace

// ---- the state machine ---------------------------------------------------------------------

void FtrDispatch(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pCurrFtr) return;
    OSFEATUREHNDLERS *f = b->pCurrFtr;
    HEALTH_DATA *hd = b->pHealthData;
    // Taken once before the loop so that the block and unblock calls stay paired even if a handler
    // changes the flag.
    const bool block_iic = !f->ucNoIICBlock;
    if (block_iic) IICBlockThreads(hd, b->ucAsic);

    for (;;) {
        const std::uint8_t state = b->ucState;
        // Checked before the name table is indexed; an unknown state ends the run with ucFtrOk
        // cleared rather than looping forever.
        if (state == 3 || state > BLOWOUT_END_FTR_STATE) {
            b->ucFtrOk = 0;
            break;
        }
        if (kStateNames[state]) FTR_OUT("%s", kStateNames[state]);
        if (state == END_FTR_STATE || state == BLOWOUT_END_FTR_STATE) break;

        switch (state) {
        case NEW_FTR_STATE:
            b->ucFtrOk = 0;
            b->ucProcess = 0;
            // The masked flag bits are the number of read rounds. Zero means the feature has
            // nothing to read and goes straight to processing.
            b->ucCurrReadAndVerify = f->ucFtrFlags & FTR_READ_VERIFY_MASK;
            b->ucState = SETUP_FTR_STATE;
            break;
        case SETUP_FTR_STATE:
            b->ucState = THRESHOLD_CHECK_FTR_STATE;
            if (f->pSetup) f->pSetup(b);
            break;
        case THRESHOLD_CHECK_FTR_STATE:
            if (b->ucCurrReadAndVerify) {
                b->ucState = READ_DELAY_FTR_STATE;
            } else {
                b->ucProcess = 1;
                b->ucState = PROCESS_FTR_STATE;
            }
            // A nonzero answer overrides the state chosen just above and ends the run before
            // anything is read, processed or set.
            if (f->pThresholdCheck && f->pThresholdCheck(b)) b->ucState = END_FTR_STATE;
            break;
        case READ_DELAY_FTR_STATE:
            b->ucState = READ_FTR_STATE;
            pause_us(f->ulReadDelay);
            break;
        case READ_FTR_STATE:
            FTR_OUT("\nucCurrReadAndVerify = %d", b->ucCurrReadAndVerify);
            if (b->ucCurrReadAndVerify) {
                // Counted down before the read, so each pass uses up one round and the read and
                // verify states cannot cycle endlessly.
                b->ucCurrReadAndVerify--;
                if (!f->pReadStatus) {
                    FTR_OUT("\nError!  Reached read state without read routine");
                    b->ucState = END_FTR_STATE;
                    break;
                }
                // With a verify routine the run detours through the verify states, which set
                // ucProcess; without one, a read is accepted as it is and ucProcess is set here.
                if (f->pVerifyStatus) {
                    b->ucState = VERIFY_DELAY_FTR_STATE;
                } else {
                    b->ucProcess = 1;
                    b->ucState = READ_FTR_STATE;
                }
                f->pReadStatus(b);
            } else {
                // Reached when the rounds are used up. The feature is processed only if ucProcess
                // was left set.
                b->ucState = b->ucProcess ? PROCESS_FTR_STATE : END_FTR_STATE;
            }
            break;
        case VERIFY_DELAY_FTR_STATE:
            b->ucState = VERIFY_FTR_STATE;
            pause_us(f->ulVerifyDelay);
            break;
        case VERIFY_FTR_STATE:
            if (!f->pVerifyStatus) {
                FTR_OUT("\nError!  Reached verify state without verify routine");
                b->ucState = END_FTR_STATE;
                break;
            }
            b->ucState = READ_FTR_STATE;
            // Overwritten on each round, so the last verify decides: with two rounds, a mismatch
            // followed by a match still leads to processing.
            b->ucProcess = f->pVerifyStatus(b) ? 1 : 0;
            break;
        case PROCESS_FTR_STATE:
            b->ucState = SET_DELAY_FTR_STATE;
            if (f->pProcess) f->pProcess(b);
            break;
        case SET_DELAY_FTR_STATE:
            b->ucState = SET_FTR_STATE;
            pause_us(f->ulSetDelay);
            break;
        case SET_FTR_STATE:
            b->ucState = END_FTR_STATE;
            if (f->pSet) f->pSet(b);
            break;
        case BLOWOUT_NEW_FTR_STATE:
            b->ucState = BLOWOUT_SETUP_FTR_STATE;
            break;
        case BLOWOUT_SETUP_FTR_STATE:
            b->ucState = BLOWOUT_FTR_STATE;
            if (f->pSetup) f->pSetup(b);
            break;
        case BLOWOUT_FTR_STATE:
            b->ucState = BLOWOUT_END_FTR_STATE;
            if (f->pBlowout) f->pBlowout(b);
            break;
        default:
            break;
        }
    }

    if (block_iic) IICUnblockThreads(hd, b->ucAsic);
}

// ---- lists ------------------------------------------------------------------------------------

std::uint32_t OsasmInsrtListFtr(OSFEATUREHNDLERS **head, const OSFEATUREHNDLERS *block) {
    if (!head || !block || !OSPtrs.malloc) return 0;
    auto *node = static_cast<OSFEATUREHNDLERS *>(OSPtrs.malloc(sizeof(OSFEATUREHNDLERS)));
    if (!node) return 0;
    std::memcpy(node, block, sizeof *node);
    // Marks the copy as live, since OsasmCollapseFtrTable removes nodes whose flag is not 1. The
    // link copied from the block is cleared as well, so that the new node ends the list.
    node->bInUse = 1;
    node->pNextFtr = nullptr;
    OSFEATUREHNDLERS **at = head;
    while (*at) at = &(*at)->pNextFtr;
    *at = node;
    return 1;
}

void OsasmFreeListFtr(OSFEATUREHNDLERS *first) {
    while (first) {
        // The link must be fetched before the node is released.
        OSFEATUREHNDLERS *next = first->pNextFtr;
        if (OSPtrs.free) OSPtrs.free(first, sizeof *first);
        first = next;
    }
}

// Unlinks and frees nodes that are no longer in use, over an array that must hold ASIC_GPI_LINES
// heads. Walking by the address of the link lets the first node be removed like any other; after a
// removal the address stays put, because it already refers to the next node.
void OsasmCollapseFtrTable(OSFEATUREHNDLERS **lists) {
    if (!lists) return;
    for (int i = 0; i < ASIC_GPI_LINES; ++i) {
        OSFEATUREHNDLERS **at = &lists[i];
        while (*at) {
            OSFEATUREHNDLERS *node = *at;
            if (node->bInUse == 1) {
                at = &node->pNextFtr;
                continue;
            }
            *at = node->pNextFtr;
            if (OSPtrs.free) OSPtrs.free(node, sizeof *node);
        }
    }
}

// Only the GPI lists are collapsed; unused nodes on the ECC, I2C, polling and blowout lists stay
// until OsasmFreeAllListFtr.
void OsasmCollapseTables(ASICDATA *asic) {
    if (asic) OsasmCollapseFtrTable(asic->GpiLists);
}

// Heads are reset to null after freeing, so a repeated call finds empty lists and later insertions
// start afresh.
void OsasmFreeAllListFtr(ASICDATA *asic) {
    if (!asic) return;
    for (auto &l : asic->GpiLists) {
        OsasmFreeListFtr(l);
        l = nullptr;
    }
    OsasmFreeListFtr(asic->EccList);
    OsasmFreeListFtr(asic->I2CIntList);
    asic->EccList = asic->I2CIntList = nullptr;
    for (auto &l : asic->I2CSlaveLists) {
        OsasmFreeListFtr(l);
        l = nullptr;
    }
    OsasmFreeListFtr(asic->PollingList);
    OsasmFreeListFtr(asic->BlowoutList);
    asic->PollingList = asic->BlowoutList = nullptr;
}

// ---- insertion --------------------------------------------------------------------------------

std::uint32_t OsHndInsrtInterrupt(HEALTH_DATA *hd, const std::uint8_t *mech, OSFEATUREHNDLERS *block) {
    if (!hd || !mech || !block || mech[M_KIND] != K_ASIC) return 0;
    switch (mech[M_SUB]) {
    case MECH_ASIC_GPI_SUB: {
        ASICDATA *a = asic_of(hd, mech[M_GPI_ASIC]);
        const int line = mech[M_GPI_LINE];
        if (!a || line >= ASIC_GPI_LINES) return 0;
        if (line == 32 && !AsicIsLater(a)) return OsasmInsrtListFtr(&a->EccList, block);
        return OsasmInsrtListFtr(&a->GpiLists[line], block);
    }
    case MECH_ASIC_FIELD_SUB: {
        ASICDATA *a = asic_of(hd, mech[M_FIELD_ASIC]);
        if (!a) return 0;
        const std::uint32_t mask = field_mask(mech);
        std::uint32_t any = 0;
        for (int i = 0; i < 32; ++i)
            if (mask & (1u << i)) any |= OsasmInsrtListFtr(&a->GpiLists[i], block);
        return any;
    }
    case MECH_ASIC_SLAVE_SUB: {
        ASICDATA *a = asic_of(hd, mech[M_BYTE]);
        const int slave = (mech[M_BYTE] >> 3) & 7;
        // four lists exist; a larger index names none
        if (!a || slave >= IIC_MAX_ENGINES) return 0;
        return OsasmInsrtListFtr(&a->I2CSlaveLists[slave], block);
    }
    default:
        return 0;
    }
}

// Returns 0 when all went well and 1 when a step failed, the reverse of the insertion helpers it
// calls. A failed step does not stop the later ones, so a feature may end up on some of its lists.
// The one block is refilled for each step, which works because listing copies it; a field that a
// step does not write keeps its value from the step before.
std::uint32_t OsHndHandlerInsrt(HEALTH_DATA *hd, std::uint8_t *mechs, std::uint8_t index, OSFEATUREHNDLERS *block,
                                const INSRTFUNCBLOCK *fillers) {
    if (!hd || !mechs || !block || !fillers) return 1;
    std::uint32_t failed = 0;
    bool interrupt_listed = false;

    // 1. the interrupt mechanism
    const std::uint8_t *irq = mechs + MECHPOS_INTERRUPT;
    if (irq[M_KIND] == K_ASIC) {
        const std::uint8_t *gathered[5];
        int n = 0;
        switch (irq[M_SUB]) {
        case MECH_ASIC_COMPOSITE_SUB: {
            // The composite holds no line of its own; its flags name the other positions of the
            // table to be listed. With no member flag set nothing is gathered, which is not a
            // failure and leaves the feature to polling.
            const std::uint16_t flags = composite(irq);
            for (const Member &m : kMembers)
                if (flags & m.flag) gathered[n++] = mechs + m.pos;
            break;
        }
        case MECH_ASIC_GPI_SUB:
        case MECH_ASIC_FIELD_SUB:
        case MECH_ASIC_SLAVE_SUB:
            gathered[n++] = irq;
            break;
        default:
            failed = 1;
            break;
        }
        for (int i = 0; i < n; ++i) {
            const std::uint8_t *d = gathered[i];
            // Members that cannot raise an interrupt, such as one read over I2C, are passed over
            // without counting as a failure.
            if (d[M_KIND] != K_ASIC ||
                (d[M_SUB] != MECH_ASIC_GPI_SUB && d[M_SUB] != MECH_ASIC_FIELD_SUB && d[M_SUB] != MECH_ASIC_SLAVE_SUB))
                continue;
            block->ucFtrIndex = index;
            if (fillers->Standard) fillers->Standard(block);
            if (OsHndInsrtInterrupt(hd, d, block))
                interrupt_listed = true;
            else
                failed = 1;
        }
    } else if (irq[M_KIND] == K_IIC_INT) {
        if (irq[M_SUB] == 1) {
            block->ucFtrIndex = index;
            if (fillers->Standard) fillers->Standard(block);
            ASICDATA *a = asic_of(hd, irq[M_BYTE]);
            // Only slave number 1 in bits 3 to 5 is listed, for example byte 0x08. Other numbers
            // are neither listed nor reported as a failure.
            if (((irq[M_BYTE] >> 3) & 7) == 1) {
                if (a && OsasmInsrtListFtr(&a->I2CIntList, block))
                    interrupt_listed = true;
                else
                    failed = 1;
            }
        } else {
            failed = 1;
        }
    }

    // 2. the polling mechanism
    const std::uint8_t *poll = mechs + MECHPOS_POLLING;
    if (poll[M_KIND] == K_ASIC && poll[M_SUB] == MECH_ASIC_POLLING_SUB) {
        block->ucFtrIndex = index;
        // This choice is why the interrupt step must come first: a feature that also has an
        // interrupt gets a different set of functions from one that is only polled.
        if (interrupt_listed) {
            if (fillers->Polling) fillers->Polling(block);
        } else if (fillers->PollingOnly) {
            fillers->PollingOnly(block);
        }
        // Written after the filler has run, so the descriptor's ASIC and period are the ones that
        // end up in the listed copy.
        block->ucMechAsic = poll[M_POLL_ASIC];
        block->ucPollPeriod = poll[M_POLL_PERIOD];
        ASICDATA *a = asic_of(hd, poll[M_POLL_ASIC]);
        if (!a || !OsasmInsrtListFtr(&a->PollingList, block)) failed = 1;
    }

    // 3. the blowout mechanism
    const std::uint8_t *bo = mechs + MECHPOS_BLOWOUT;
    FTR_FILLER_FN filler = nullptr;
    ASICDATA *bo_asic = nullptr;
    bool list_blowout = false;
    // The fan controller kind carries its coded period in the descriptor and is always listed on
    // the one ASIC block; the two ASIC kinds below name their ASIC in a descriptor byte.
    if (bo[M_KIND] == K_BLOWOUT_CTLR && (bo[M_SUB] == 1 || bo[M_SUB] == 2)) {
        filler = bo[M_SUB] == 1 ? FtrKindHelpers().InsrtLorskBlowoutFuncs : FtrKindHelpers().InsrtDhfBlowoutFuncs;
        block->ucPollPeriod = bo[M_CHIP_BYTE];
        bo_asic = &hd->AsicData;
        list_blowout = true;
    } else if (bo[M_KIND] == K_ASIC && bo[M_SUB] == MECH_ASIC_SETUP_SUB) {
        filler = FtrKindHelpers().InsrtLorskSimpleBlowoutFuncs;
        bo_asic = asic_of(hd, bo[M_SU_ASIC]);
        list_blowout = true;
    } else if (bo[M_KIND] == K_ASIC && bo[M_SUB] == MECH_ASIC_BLOWOUT_SUB) {
        filler = fillers->Blowout;
        block->ucMechAsic = bo[M_BLOWOUT_ASIC];
        bo_asic = asic_of(hd, bo[M_BLOWOUT_ASIC]);
        list_blowout = true;
    }
    if (list_blowout) {
        block->ucFtrIndex = index;
        if (filler) filler(block);
        if (!bo_asic || !OsasmInsrtListFtr(&bo_asic->BlowoutList, block)) failed = 1;
    }
    return failed;
}

// ---- enabling ---------------------------------------------------------------------------------

std::uint32_t OsHndEnable(HEALTH_DATA *hd, const std::uint8_t *mech, std::uint8_t enable) {
    if (!hd || !mech || mech[M_KIND] != K_ASIC) return 0;
    switch (mech[M_SUB]) {
    case MECH_ASIC_GPI_SUB: {
        ASICDATA *a = asic_of(hd, mech[M_GPI_ASIC]);
        if (!a || !a->pOSadvsm) return 0;
        ASICMECHREQUEST req;
        std::memset(&req, 0, sizeof req);
        req.ucOperation = ASICOP_GPI_INT;
        req.bEnable = enable;
        req.ucIndex = mech[M_GPI_LINE];
        FTR_OUT("calling pOSadvsm with bEnable %d : ucIntIndx %d ", enable, mech[M_GPI_LINE]);
        return call_advsm(hd, a, &req);
    }
    case MECH_ASIC_FIELD_SUB: {
        const std::uint32_t mask = field_mask(mech);
        std::uint32_t all = 1;
        std::uint8_t one[32];
        for (int i = 0; i < 32; ++i) {
            if (!(mask & (1u << i))) continue;
            // Each bit is turned into a single-line descriptor and handled by one recursive call.
            // Lines after a failed one are still tried.
            gpi_from_field(one, mech, i);
            // Reduced to 0 or 1 before the AND, because the service may return other nonzero
            // values and 1 & 2 would be 0.
            all &= OsHndEnable(hd, one, enable) ? 1u : 0u;
        }
        return all;
    }
    case MECH_ASIC_SLAVE_SUB: {
        ASICDATA *a = asic_of(hd, mech[M_BYTE]);
        const int slave = (mech[M_BYTE] >> 3) & 7;
        if (!a || slave >= IIC_MAX_ENGINES) return 0;
        ASICMECHREQUEST req;
        std::memset(&req, 0, sizeof req);
        req.ucOperation = ASICOP_I2C_INT;
        req.bEnable = enable;
        req.ucIndex = std::uint8_t(slave);
        return call_advsm(hd, a, &req);
    }
    default:
        return 0;
    }
}

// With hardware zero nothing is touched and the call succeeds. Otherwise part_a gates the presence
// line and part_b the member and interrupt lines, and a line that is gated off or not flagged
// counts as successful.
std::uint32_t OsHndHandlerEnable(HEALTH_DATA *hd, const std::uint8_t *mechs, std::uint8_t part_a,
                                 std::uint8_t part_b, std::uint8_t hardware, std::uint8_t enable) {
    if (!hardware) return 1;
    if (!hd || !mechs) return 0;
    const std::uint8_t *d = mechs + MECHPOS_ENABLE;
    if (d[M_KIND] == 0) return 0;
    // For this kind nothing is programmed here; a known sub-type is simply reported as enabled.
    if (d[M_KIND] == K_IIC_INT) return d[M_SUB] == 1 ? 1 : 0;
    if (d[M_KIND] != K_ASIC || d[M_SUB] != MECH_ASIC_COMPOSITE_SUB) return 0;
    const std::uint16_t flags = composite(d);
    std::uint32_t part1 = 1, part2 = 1;
    if ((flags & COMP_POS64) && part_a) part1 = OsHndEnable(hd, mechs + MECHPOS_PRESENCE, enable);
    if ((flags & COMP_POS0) && part_b) part2 = OsHndEnable(hd, mechs + MECHPOS_MEMBER0, enable);
    if ((flags & COMP_POS96) && part_b) part2 = OsHndEnable(hd, mechs + MECHPOS_INTERRUPT, enable);
    // A polled feature can work without its interrupts, so their failure is forgiven after the
    // attempt. The presence part is forgiven only when enabling; a failed disable of it is still
    // reported.
    if (flags & COMP_POLLED) {
        part2 = 1;
        if (enable) part1 = 1;
    }
    return (part1 && part2) ? 1 : 0;
}

// Programs the GPIO lines behind the interrupt mechanism. For a composite every named member is
// tried and one failure makes the result 0.
std::uint32_t OsHndHandlerInitialize(HEALTH_DATA *hd, const std::uint8_t *mechs, std::uint8_t index) {
    FTR_OUT("\n******** INITIALIZING  %d *************", index);
    if (!hd || !mechs) return 0;
    const std::uint8_t *irq = mechs + MECHPOS_INTERRUPT;
    if (irq[M_KIND] == K_IIC_INT) return irq[M_SUB] == 1 ? 1 : 0;
    if (irq[M_KIND] != K_ASIC) return 0;
    switch (irq[M_SUB]) {
    case MECH_ASIC_GPI_SUB:
    case MECH_ASIC_FIELD_SUB:
        return init_gpio(hd, irq);
    case MECH_ASIC_COMPOSITE_SUB: {
        const std::uint16_t flags = composite(irq);
        std::uint32_t result = 1;
        bool named = false;
        for (const Member &m : kMembers) {
            if (!(flags & m.flag)) continue;
            named = true;
            result &= init_gpio(hd, mechs + m.pos) ? 1u : 0u;
        }
        if (named) return result;
        // A composite that names no member has no line to program, which is acceptable only for a
        // polled feature.
        return (flags & COMP_POLLED) ? 1 : 0;
    }
    default:
        return 0;
    }
}

// ---- reading ----------------------------------------------------------------------------------

std::uint32_t OsHndBitExtract(std::uint32_t value, std::uint32_t mask) {
    std::uint32_t out = 0;
    int bit = 0;
    for (int i = 0; i < 32; ++i) {
        if (!(mask & (1u << i))) continue;
        if (value & (1u << i)) out |= 1u << bit;
        ++bit;
    }
    return out;
}

// Returns the raw reading without applying polarity; OsHndHandlerPresent does that afterwards. A 0
// may be a real reading or an unusable descriptor, and only a failed I2C transfer is marked in the
// state's ucReadError.
std::uint32_t OsHndHandlerRead(STATEMACHINEBUNDLE *b, const std::uint8_t *mech) {
    if (!b || !mech || !b->pHealthData) return 0;
    HEALTH_DATA *hd = b->pHealthData;
    FTRSTATE *st = b->pFtrState;
    if (mech[M_KIND] == K_ASIC) {
        switch (mech[M_SUB]) {
        case MECH_ASIC_GPI_SUB: {
            ASICDATA *a = asic_of(hd, mech[M_GPI_ASIC]);
            const int line = mech[M_GPI_LINE];
            if (!a || line >= ASIC_GPI_LINES) return 0;
            const std::uint32_t reg = gpi_input(a, line < 32 ? 0 : 1);
            return (reg >> (line & 31)) & 1;
        }
        case MECH_ASIC_FUNCREAD_SUB: {
            if (!st) return 0;
            ASICDATA *a = asic_of(hd, mech[M_FR_ASIC]);
            // One scan read fills the buffer for the whole state, so several descriptors are
            // answered from the same snapshot. The flag takes the call's result, so after a
            // failure the next descriptor tries again.
            if (!st->ucFuncReadDone) {
                ASICMECHREQUEST req;
                std::memset(&req, 0, sizeof req);
                req.ucOperation = ASICOP_SCAN_READ;
                req.ucCount = mech[M_FR_CODE];
                req.pBuffer = st->ucFuncReadData;
                st->ucFuncReadDone = call_advsm(hd, a, &req);
            }
            return masked(st->ucFuncReadData[mech[M_FR_OFFSET]], mech[M_FR_FLAGS], mech[M_FR_MASK]);
        }
        case MECH_ASIC_FIELD_SUB: {
            ASICDATA *a = asic_of(hd, mech[M_FIELD_ASIC]);
            if (!a) return 0;
            return OsHndBitExtract(gpi_input(a, 0), field_mask(mech));
        }
        default:
            return 0;
        }
    }
    if (mech[M_KIND] == K_IIC && mech[M_SUB] == 2) {
        const std::uint8_t flags = mech[M_IIC_FLAGS];
        // Flag bit 3 skips the bus access altogether and answers 0 without marking an error.
        if (flags & 8) return 0;
        std::uint8_t data = 0;
        if (iic_read(hd, mech, &data) != 0) {
            // Recorded so that OsHndHandlerVerify can reject the reading instead of taking the 0
            // for a value.
            if (st) st->ucReadError = 1;
            return 0;
        }
        return masked(data, flags, mech[M_IIC_MASK]);
    }
    return 0;
}

// Reads the feature a second time into a scratch state and returns 1 only if status and analog
// reading both match the first. A first reading marked as failed is rejected without another
// access.
std::uint8_t OsHndHandlerVerify(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pHealthData || !b->pFtrState || !b->pCurrFtr) return 0;
    FTRSTATE *first = b->pFtrState;
    if (first->ucReadError || !b->pCurrFtr->pReadStatus) return 0;
    FTRSTATE second;
    std::memset(&second, 0, sizeof second);
    // The scratch state starts with the first read's scan bytes marked as done, so function-read
    // descriptors reuse them while GPI and I2C descriptors go to the hardware again.
    second.ucFuncReadDone = 1;
    std::memcpy(second.ucFuncReadData, first->ucFuncReadData, sizeof second.ucFuncReadData);
    // The read routine gets a copy of the bundle, so its changes to the bundle's own fields, such
    // as ucState, do not disturb the running state machine.
    STATEMACHINEBUNDLE again = *b;
    again.pFtrState = &second;
    b->pCurrFtr->pReadStatus(&again);
    return (!second.ucReadError && second.ulStatus == first->ulStatus &&
            second.lAnalogReading == first->lAnalogReading)
               ? 1
               : 0;
}

// Decides from lAnalogReading whether the part is there, so the presence descriptor must have been
// read into that state beforehand. A feature with no presence descriptor counts as present, while
// an unsupported descriptor counts as absent.
std::uint32_t OsHndHandlerPresent(const std::uint8_t *mech, const FTRSTATE *state) {
    if (!mech || mech[M_KIND] == 0) return 1;
    if (!state) return 0;
    bool polarity, compare = false;
    std::uint8_t expected = 0;
    if (mech[M_KIND] == K_ASIC && mech[M_SUB] == MECH_ASIC_GPI_SUB) {
        polarity = mech[M_GPI_CONFIG] & 0x20;
    } else if (mech[M_KIND] == K_ASIC && mech[M_SUB] == MECH_ASIC_FUNCREAD_SUB) {
        polarity = mech[M_FR_FLAGS] & 4;
        // The same bit makes masked return the whole byte, so the reading can be compared with the
        // expected value; without it the reading is just 0 or 1.
        compare = mech[M_FR_FLAGS] & 2;
        expected = mech[M_FR_VALUE];
    } else if (mech[M_KIND] == K_IIC && mech[M_SUB] == 2) {
        polarity = mech[M_IIC_FLAGS] & 4;
        compare = mech[M_IIC_FLAGS] & 2;
        // In sub-type 2 this byte is the expected value, while OsHndHandlerSetupStatus uses the
        // same position as the OR mask of sub-type 3.
        expected = mech[M_IIC_VALUE];
    } else {
        return 0;
    }
    const std::int32_t v = state->lAnalogReading;
    // Polarity set means present on a match or a nonzero reading, and clear inverts the test. A
    // GPI line with config 0x20 is present at 1, and with config 0 it is present at 0.
    if (polarity) return compare ? (v == expected) : (v != 0);
    return compare ? (v != expected) : (v == 0);
}

// ---- set-up -----------------------------------------------------------------------------------

std::uint32_t OsHndHandlerSetupStatus(STATEMACHINEBUNDLE *b) {
    if (!b || !b->pHealthData || !b->pCurrFtr || !b->pCurrFtr->pFtrMechs) return 0;
    HEALTH_DATA *hd = b->pHealthData;
    const std::uint8_t *mechs = b->pCurrFtr->pFtrMechs;
    const std::uint8_t *su = mechs + MECHPOS_SETUP;
    std::uint32_t result = 0;
    if (su[M_KIND] == K_ASIC && su[M_SUB] == MECH_ASIC_SETUP_SUB) {
        ASICDATA *a = asic_of(hd, su[M_SU_ASIC]);
        if (a && a->pOSadvsm) {
            ASICMECHREQUEST req;
            std::memset(&req, 0, sizeof req);
            req.ucOperation = ASICOP_SCAN_WRITE;
            req.ucScanOffset = su[M_SU_DATA];
            req.ucAndMask = su[M_SU_DATA + 1];
            req.ucOrMask = su[M_SU_DATA + 2];
            // The masks are always passed on, and these two flag bits tell the service which of
            // them to use.
            req.bApplyAnd = su[M_SU_FLAGS] & 1;
            req.bApplyOr = (su[M_SU_FLAGS] >> 1) & 1;
            result = call_advsm(hd, a, &req);
        }
    } else if (su[M_KIND] == K_IIC && su[M_SUB] == 3) {
        std::uint8_t v = 0;
        // The register is written only after a good read, since the bits outside the masks must be
        // put back unchanged.
        if (iic_read(hd, su, &v) == 0) {
            // AND comes before OR, so a bit named in both ends up set: 0x3C with AND 0xF0 and OR
            // 0x01 becomes 0x31.
            if (su[M_IIC_FLAGS] & 1) v &= su[M_IIC_MASK];
            if (su[M_IIC_FLAGS] & 2) v |= su[M_IIC_VALUE];
            result = iic_write(hd, su, v) == 0 ? 1 : 0;
        }
    }
    const std::uint8_t *pw = mechs + MECHPOS_POWER;
    if (pw[M_KIND] == K_IIC) {
        IIC_MASTER *m = nullptr;
        SetptrMasterIICPtrs(&m, hd, pw);
        // When the power position holds an I2C descriptor, this result replaces that of the set-up
        // step.
        result = FtrKindHelpers().DravinQuietSuppliesWrapper(hd, m, pw);
    }
    return result;
}

// Form without a result, for use where the outcome is not needed; a failed set-up goes unreported
// here.
void OsHndHandlerSetup(STATEMACHINEBUNDLE *b) { OsHndHandlerSetupStatus(b); }
