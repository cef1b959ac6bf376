// The I2C layer: engine selection, the transaction framing shared by the
// two engine kinds, master set-up and registration, thread blocking.
#include "driver/hw/iic.h"

#include <cstring>

#include "driver/hw/asic.h"
#include "driver/hw/devaccess.h"
#include "driver/data/health_data.h"
#include "driver/os/osptrs.h"

// One copied pointer block per engine, used when a caller passes no block of its own.
// InitIICEngine fills a slot and SafetyNetIICPtrs hands it out.
IICENGINEPTRS IICPtrs[IIC_MAX_ENGINES];

namespace {

// Tells a filled slot from an empty one, and makes the first copy stay until ResetIICEngineTable.
bool g_engine_copied[IIC_MAX_ENGINES];

// A verified read needs two equal values, so at least two of these four attempts must succeed.
constexpr int READ_ATTEMPTS = 4;
constexpr int WRITE_ATTEMPTS = 3;
constexpr std::uint32_t SLOW_PAUSE = 10000;

const IICENGINEOPS *ops_of(const IICENGINEPTRS *p) {
    return p->pAsic && p->pAsic->TableInfo.ucEngineKind ? &PildorIICOps : &NubrelIICOps;
}

// Adds the four bus error counters. The framing compares the sum before and after a transaction to
// catch errors counted without a failing return; verify mismatches are left out, so they don't
// fail an attempt this way.
std::uint32_t total_errors(const IICENGINEPTRS *p) {
    const IICCOUNTERS *c = p->pCounters;
    return c ? c->ulLostArbitration + c->ulBusError + c->ulCommandNotAccepted + c->ulHungBus : 0;
}

// One read transaction (no retry).
std::uint8_t read_once(HEALTH_DATA *hd, IICENGINEPTRS *p, const IICENGINEOPS *ops, int kind, std::uint8_t *addr,
                       std::uint8_t offset, const std::uint8_t *second, std::uint8_t *out, std::uint8_t slow,
                       std::uint8_t check) {
    switch (kind) {
    case IICK_GENERIC:
    case IICK_OFFSET2:
        *addr &= ~1u;
        if (ops->Address(hd, p, addr, slow, 0)) return 1;
        return ops->ReadData(hd, p, addr, offset, kind == IICK_OFFSET2 ? second : nullptr, out, slow, 1, 1, check, 0, 1);
    case IICK_SIMPLE:
        // The caller's address byte is changed in place: 0x90 becomes 0x91 for an engine that
        // wants the read bit in the address, and bit 0 is cleared for the others.
        if (ops->bAddressCarriesRead)
            *addr |= 1;
        else
            *addr &= ~1u;
        if (ops->Address(hd, p, addr, slow, 0)) return 1;
        return ops->ReadData(hd, p, addr, 0, nullptr, out, slow, 0, 1, check, 0, 1);
    case IICK_MAXIM:
        if (ops->bAddressCarriesRead)
            *addr |= 1;
        else
            *addr &= ~1u;
        if (ops->Address(hd, p, addr, slow, 1)) return 1;
        // The last argument drops to 0 when the address already carried the read bit and is 1
        // otherwise; the argument before it is 1 for this kind alone.
        return ops->ReadData(hd, p, addr, 0, nullptr, out, slow, 0, 1, check, 1, ops->bAddressCarriesRead ? 0 : 1);
    default:
        return 1;
    }
}

std::uint8_t write_once(HEALTH_DATA *hd, IICENGINEPTRS *p, const IICENGINEOPS *ops, int kind, std::uint8_t *addr,
                        std::uint8_t offset, const std::uint8_t *data, std::uint32_t count, std::uint8_t slow,
                        std::uint8_t check) {
    *addr &= ~1u;
    const std::uint8_t maxim = kind == IICK_WRITE_MAXIM;
    if (ops->Address(hd, p, addr, slow, maxim)) return 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Marks the byte that opens an IICK_WRITE_N transfer, while i + 1 == count marks the
        // closing one. Three bytes give the pairs 1/0, 0/0, 0/1; a single byte is both.
        const std::uint8_t with_first = kind == IICK_WRITE_N && i == 0;
        if (ops->WriteData(hd, p, addr, offset, data[i], slow, with_first, i + 1 == count, check, maxim)) return 1;
    }
    return 0;
}

std::uint8_t offset_write_once(HEALTH_DATA *hd, IICENGINEPTRS *p, const IICENGINEOPS *ops, std::uint8_t *addr,
                               std::uint8_t first, std::uint8_t second, std::uint8_t data, std::uint8_t slow,
                               std::uint8_t check) {
    *addr &= ~1u;
    // A single try: both callers add the retries and the comparison of the error sum.
    if (ops->Address(hd, p, addr, slow, 0)) return 1;
    return ops->WriteOffsetData(hd, p, addr, first, second, data, slow, check);
}

}  // namespace

// ---- services ------------------------------------------------------------------------
void IICPause(std::uint32_t usec) {
    if (OSPtrs.pMicroDelay) OSPtrs.pMicroDelay(usec);
}

// The services table's POST-code entry takes no value; the code is for the reader.
void IICPostCode(std::uint8_t) {
    if (OSPtrs.Port84) OSPtrs.Port84();
}

// ---- framing ---------------------------------------------------------------------------
std::uint8_t IICFramedRead(HEALTH_DATA *hd, IICENGINEPTRS *p, const IICENGINEOPS *ops, int kind, std::uint8_t *addr,
                           std::uint8_t offset, const std::uint8_t *second, std::uint8_t *data, std::uint8_t slow,
                           std::uint8_t verify, std::uint8_t check) {
    // Address 0 is refused. pCounters is used right below, so it must be set, which IIC_RESOLVE
    // ensures for the API calls.
    if (!p || !addr || !data || *addr == 0) return 1;
    std::uint32_t *mismatch = &p->pCounters->ulReadVerifyMismatch;
    // Engines with bOwnOffsetCounter count mismatches of two-byte-offset reads apart from the
    // ordinary ones.
    if (kind == IICK_OFFSET2 && ops->bOwnOffsetCounter) mismatch = &p->pCounters->ulReadOffsetVerifyMismatch;
    std::uint8_t previous = 0;
    bool have_previous = false;
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
        const std::uint32_t before = total_errors(p);
        std::uint8_t v = 0;
        std::uint8_t r = read_once(hd, p, ops, kind, addr, offset, second, &v, slow, check);
        // An attempt that returned success still fails if a bus error was counted while it ran,
        // because its byte may not be what the device sent.
        if (!r && total_errors(p) != before) r = 1;
        if (!r) {
            // Verification wants two successive good reads to agree. Values 5, 7, 7 return 7 with
            // one mismatch counted; 5, 7, 5, 7 count three and fail. A failed attempt in between
            // doesn't discard the earlier value.
            if (!verify || (have_previous && v == previous)) {
                *data = v;
                return 0;
            }
            if (have_previous) ++*mismatch;
            previous = v;
            have_previous = true;
        } else if (slow) {
            IICPause(SLOW_PAUSE);
        }
    }
    return 1;
}

// Reads the block in one transaction per attempt and verifies by comparing whole blocks, where
// IICFramedRead compares single bytes.
std::uint8_t IICFramedReadN(HEALTH_DATA *hd, IICENGINEPTRS *p, const IICENGINEOPS *ops, std::uint8_t *addr,
                            std::uint8_t offset, std::uint8_t *buffer, std::uint32_t count, std::uint8_t slow,
                            std::uint8_t verify, std::uint8_t check) {
    // The upper bound protects the fixed rows of `attempts`, which hold IIC_MAX_READN bytes each.
    if (!p || !addr || !buffer || count == 0 || count > IIC_MAX_READN || *addr == 0) return 1;
    static std::uint8_t attempts[READ_ATTEMPTS][IIC_MAX_READN];   // under the I2C thread lock
    int previous = -1;
    bool first_byte = true;
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
        const std::uint32_t before = total_errors(p);
        std::uint8_t *buf = attempts[attempt];
        *addr &= ~1u;
        std::uint8_t r = ops->Address(hd, p, addr, slow, 0);
        for (std::uint32_t i = 0; i < count && !r; ++i) {
            // A pause precedes each byte read except the first of the call; first_byte isn't reset
            // per attempt, so a retry pauses before its first byte too.
            if (!first_byte) IICPause(30);
            first_byte = false;
            r = ops->ReadData(hd, p, addr, offset, nullptr, &buf[i], slow, i == 0, i + 1 == count, check, 0, 1);
            // Bytes reach the caller's buffer as they arrive, so after a failure it can hold a
            // partial or unconfirmed block. On success the last attempt has filled it completely.
            if (!r) buffer[i] = buf[i];
        }
        if (!r && total_errors(p) != before) r = 1;
        // Runs after failed attempts as well, for the engine kinds that supply it.
        if (ops->StopCheck) ops->StopCheck(hd, p);
        if (!r) {
            // `previous` is the row of the last good attempt, -1 while there is none; the two rows
            // must match over all count bytes.
            if (!verify || (previous >= 0 && std::memcmp(buf, attempts[previous], count) == 0)) return 0;
            if (previous >= 0) ++p->pCounters->ulReadVerifyMismatch;
            previous = attempt;
        } else if (slow) {
            IICPause(SLOW_PAUSE);
        }
    }
    return 1;
}

// No read-back here: an attempt succeeds when each byte was accepted and the error sum didn't
// move. Up to three attempts resend the whole block.
std::uint8_t IICFramedWrite(HEALTH_DATA *hd, IICENGINEPTRS *p, const IICENGINEOPS *ops, int kind, std::uint8_t *addr,
                            std::uint8_t offset, const std::uint8_t *data, std::uint32_t count, std::uint8_t slow,
                            std::uint8_t check) {
    if (!p || !addr || !data || count == 0) return 1;
    for (int attempt = 0; attempt < WRITE_ATTEMPTS; ++attempt) {
        const std::uint32_t before = total_errors(p);
        std::uint8_t r = write_once(hd, p, ops, kind, addr, offset, data, count, slow, check);
        if (!r && total_errors(p) != before) r = 1;
        if (!r) return 0;
        if (slow) IICPause(SLOW_PAUSE);
    }
    return 1;
}

std::uint8_t IICFramedWriteOffset(HEALTH_DATA *hd, IICENGINEPTRS *p, const IICENGINEOPS *ops, std::uint8_t *addr,
                                  std::uint8_t first, std::uint8_t second, std::uint8_t data, std::uint8_t slow,
                                  std::uint8_t verify, std::uint8_t check) {
    if (!p || !addr) return 1;
    for (int attempt = 0; attempt < WRITE_ATTEMPTS; ++attempt) {
        const std::uint32_t before = total_errors(p);
        std::uint8_t r = offset_write_once(hd, p, ops, addr, first, second, data, slow, check);
        if (!r && total_errors(p) != before) r = 1;
        if (!r && verify) {
            std::uint8_t back = 0;
            // Reads the byte back once with the same two offset bytes. A failed read counts as a
            // mismatch too, and both repeat the write while attempts remain.
            if (read_once(hd, p, ops, IICK_OFFSET2, addr, first, &second, &back, slow, check) || back != data) {
                ++p->pCounters->ulWriteVerifyMismatch;
                r = 1;
            }
        }
        if (!r) return 0;
        if (slow) IICPause(SLOW_PAUSE);
    }
    return 1;
}

// ---- the API ------------------------------------------------------------------------------
IICENGINEPTRS *SafetyNetIICPtrs(HEALTH_DATA *, IICENGINEPTRS *p, std::uint8_t engine) {
    // A block passed by the caller wins and `engine` is then ignored; otherwise the number must
    // name a slot already filled, or the result is null.
    if (p) return p;
    if (engine >= IIC_MAX_ENGINES || !g_engine_copied[engine]) return nullptr;
    return &IICPtrs[engine];
}

// Expands inside an API function that has hd, p and engine in scope: it declares e and ops there,
// and returns 1 from that function when the engine can't be resolved.
#define IIC_RESOLVE()                                             \
    IICENGINEPTRS *e = SafetyNetIICPtrs(hd, p, engine);          \
    if (!e || !e->pAsic || !e->pCounters) return 1;              \
    const IICENGINEOPS *ops = ops_of(e)

std::uint8_t IICGenericRead(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t offset,
                            std::uint8_t *data, std::uint8_t slow, std::uint8_t verify, std::uint8_t check,
                            std::uint8_t engine) {
    IIC_RESOLVE();
    return IICFramedRead(hd, e, ops, IICK_GENERIC, addr, offset, nullptr, data, slow, verify, check);
}

std::uint8_t IICSimpleRead(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t *data,
                           std::uint8_t slow, std::uint8_t verify, std::uint8_t check, std::uint8_t engine) {
    IIC_RESOLVE();
    return IICFramedRead(hd, e, ops, IICK_SIMPLE, addr, 0, nullptr, data, slow, verify, check);
}

std::uint8_t IICMaximRead(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t *data,
                          std::uint8_t slow, std::uint8_t verify, std::uint8_t check, std::uint8_t engine) {
    IIC_RESOLVE();
    return IICFramedRead(hd, e, ops, IICK_MAXIM, addr, 0, nullptr, data, slow, verify, check);
}

std::uint8_t IICGenericReadN(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t offset,
                             std::uint8_t *buffer, std::uint32_t count, std::uint8_t slow, std::uint8_t verify,
                             std::uint8_t check, std::uint8_t engine) {
    IIC_RESOLVE();
    return IICFramedReadN(hd, e, ops, addr, offset, buffer, count, slow, verify, check);
}

std::uint8_t IICGenericReadBufferOffset(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t first,
                                        std::uint8_t *buffer, std::uint32_t count, std::uint8_t start,
                                        std::uint8_t slow, std::uint8_t, std::uint8_t check, std::uint8_t engine) {
    // Tested before the engine is resolved, so address 0 answers success with the buffer untouched
    // even when there is no engine.
    if (addr && *addr == 0) return 0;   // nothing to read from
    IIC_RESOLVE();
    if (!buffer) return 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The second offset byte wraps at 256: start 0xFE with four bytes reads 0xFE, 0xFF, 0x00,
        // 0x01.
        const std::uint8_t second = static_cast<std::uint8_t>(start + i);
        bool done = false;
        for (int t = 0; t < READ_ATTEMPTS && !done; ++t) {
            // Verification is always on here. With four tries around the four attempts inside
            // IICFramedRead, a byte can take up to 16 transactions before the call gives up.
            done = IICFramedRead(hd, e, ops, IICK_OFFSET2, addr, first, &second, &buffer[i], slow, 1, check) == 0;
            if (!done && slow) IICPause(SLOW_PAUSE);
        }
        if (!done) return 1;
    }
    return 0;
}

std::uint8_t IICGenericWrite(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t offset,
                             std::uint8_t data, std::uint8_t slow, std::uint8_t verify, std::uint8_t check,
                             std::uint8_t engine) {
    return IICGenericWriteN(hd, p, addr, offset, &data, 1, slow, verify, check, engine);
}

std::uint8_t IICGenericWriteN(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t offset,
                              const std::uint8_t *data, std::uint32_t count, std::uint8_t slow, std::uint8_t,
                              std::uint8_t check, std::uint8_t engine) {
    IIC_RESOLVE();
    return IICFramedWrite(hd, e, ops, IICK_WRITE_N, addr, offset, data, count, slow, check);
}

std::uint8_t IICSimpleWrite(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t data,
                            std::uint8_t slow, std::uint8_t, std::uint8_t check, std::uint8_t engine) {
    IIC_RESOLVE();
    return IICFramedWrite(hd, e, ops, IICK_WRITE_SIMPLE, addr, 0, &data, 1, slow, check);
}

std::uint8_t IICMaximWrite(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t data,
                           std::uint8_t slow, std::uint8_t verify, std::uint8_t check, std::uint8_t engine) {
    return IICMaximWriteN(hd, p, addr, &data, 1, slow, verify, check, engine);
}

std::uint8_t IICMaximWriteN(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, const std::uint8_t *data,
                            std::uint32_t count, std::uint8_t slow, std::uint8_t, std::uint8_t check,
                            std::uint8_t engine) {
    IIC_RESOLVE();
    return IICFramedWrite(hd, e, ops, IICK_WRITE_MAXIM, addr, 0, data, count, slow, check);
}

// Writes one byte per transaction, each with its own second offset byte, and with verify confirms
// it before going on. Write and read-back may need different first bytes, hence first_write and
// first_read.
std::uint8_t IICGenericWriteBufferOffset(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr,
                                         std::uint8_t first_read, std::uint8_t first_write,
                                         const std::uint8_t *data, std::uint32_t count, std::uint8_t start,
                                         std::uint8_t slow, std::uint8_t verify, std::uint8_t check,
                                         std::uint8_t engine) {
    IIC_RESOLVE();
    if (!addr || !data) return 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t second = static_cast<std::uint8_t>(start + i);
        bool confirmed = false;
        for (int t = 0; t < WRITE_ATTEMPTS && !confirmed; ++t) {
            const std::uint32_t before = total_errors(e);
            // offset_write_once doesn't look at the counters, so the error sum is compared here as
            // in the framing.
            bool written = offset_write_once(hd, e, ops, addr, first_write, second, data[i], slow, check) == 0 &&
                           total_errors(e) == before;
            if (written && !verify) confirmed = true;
            // Up to four read-backs follow each write before the byte is written again, with a
            // pause before the second and later ones, or before all of them when slow.
            for (int k = 0; written && verify && k < READ_ATTEMPTS && !confirmed; ++k) {
                if (k > 0 || slow) IICPause(SLOW_PAUSE);
                std::uint8_t back = 0;
                // verify is 0 because the comparison with data[i] already does the checking.
                confirmed = IICFramedRead(hd, e, ops, IICK_OFFSET2, addr, first_read, &second, &back, slow, 0, check) == 0 &&
                            back == data[i];
            }
            if (!confirmed && slow) IICPause(SLOW_PAUSE);
        }
        // Bytes before this one have been written already; nothing is rolled back.
        if (!confirmed) return 1;
    }
    return 0;
}

std::uint32_t IICGetTotalErrors(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t engine) {
    IICENGINEPTRS *e = SafetyNetIICPtrs(hd, p, engine);
    // 0 means either no errors or no such engine.
    return e ? total_errors(e) : 0;
}

std::uint32_t GetRetryBeforeDelay(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t engine) {
    IICENGINEPTRS *e = SafetyNetIICPtrs(hd, p, engine);
    return e && e->pRetryBeforeDelay ? *e->pRetryBeforeDelay : 0;
}

void SetRetryBeforeDelay(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint32_t value, std::uint8_t engine) {
    IICENGINEPTRS *e = SafetyNetIICPtrs(hd, p, engine);
    if (e && e->pRetryBeforeDelay) *e->pRetryBeforeDelay = value;
}

void IICBlockThreads(HEALTH_DATA *hd, std::uint8_t asic) {
    // The lock is taken for asic 0 alone, and IICUnblockThreads tests the same conditions, so
    // calls must come in pairs with the same asic.
    if (hd && asic == 0 && hd->AsicData.hIicLock && OSPtrs.TakeLock) OSPtrs.TakeLock();
}

void IICUnblockThreads(HEALTH_DATA *hd, std::uint8_t asic) {
    if (hd && asic == 0 && hd->AsicData.hIicLock && OSPtrs.ReleaseLock) OSPtrs.ReleaseLock();
}

// ---- set-up ---------------------------------------------------------------------------------
std::uint8_t InitIICMaster(HEALTH_DATA *hd, IICINITBLOCK *init) {
    if (!hd || !init || !init->pMaster || !init->pAsic) return 0;
    return init->pAsic->TableInfo.ucEngineKind ? InitPildorIICMaster(hd, init) : InitNubrelIICMaster(hd, init);
}

void IICInitTransferPointers(IIC_MASTER *m) {
    IICENGINEPTRS &p = m->EnginePtrs;
    // bIOMode must be settled before this call, since the choice is copied into function pointers
    // and a later change of the flag doesn't switch them.
    if (m->bIOMode) {
        p.ReadByte = ReadByteIOMappedDevice;
        p.ReadWord = ReadWordIOMappedDevice;
        p.ReadDword = ReadDwordIOMappedDevice;
        p.WriteByte = WriteByteIOMappedDevice;
        p.WriteWord = WriteWordIOMappedDevice;
        p.WriteDword = WriteDwordIOMappedDevice;
    } else {
        p.ReadByte = ReadByteMemMappedDevice;
        p.ReadWord = ReadWordMemMappedDevice;
        p.ReadDword = ReadDwordMemMappedDevice;
        p.WriteByte = WriteByteMemMappedDevice;
        p.WriteWord = WriteWordMemMappedDevice;
        p.WriteDword = WriteDwordMemMappedDevice;
    }
}

void InitIICMasterPtrs(HEALTH_DATA *, IIC_MASTER *m, std::uint8_t *refused, ASICDATA *asic, std::uint32_t value) {
    // Many entries point into *m, so the master must stay at its address for as long as the block,
    // or a copy of it, is in use.
    IICENGINEPTRS &p = m->EnginePtrs;
    p.pOwnAddress = &m->ucOwnAddress;
    p.pOwnAddress7 = &m->ucOwnAddress7;
    p.p10BitFlag = &m->b10BitAddress;
    p.p10BitAddress = &m->us10BitOwnAddress;
    p.p10BitInUse = &m->us10BitInUse;
    p.pClock = &m->ucClock;
    p.pConfigured = &m->ucConfigured;
    p.pEngineNumber = &m->ucEngineNumber;
    p.pNubrelRegs = m->NubrelRegs;
    p.pPildorRegs = m->PildorRegs;
    p.pCounters = &m->Counters;
    p.pIOMode = &m->bIOMode;
    p.pRetryBeforeDelay = &m->ulRetryBeforeDelay;
    p.pNoDelay = &m->bNoDelay;
    p.pResetCapable = &m->bResetCapable;
    IICInitTransferPointers(m);
    p.pControllerRefused = refused;
    p.pAsic = asic;
    p.ulAsicValue = value;
    // Copied by value, so the semaphore has to be in the master before this runs.
    p.hIicSemaphore = m->hIicSemaphore;
    p.pTransferState = &m->usTransferState;
    p.pIntDriven = &m->bIntDriven;
    p.pIntWasEnabled = &m->bIntWasEnabled;
}

void RegisterIICMaster(HEALTH_DATA *, IIC_MASTER *m, IICMASTERPTRS *ptrs) {
    if (!m || !ptrs) return;
    unsigned n = m->ucEngineNumber;
    // A number past the end goes to the last slot, which keeps the index below
    // MGMT_MAX_IIC_MASTERS.
    if (n >= MGMT_MAX_IIC_MASTERS) n = MGMT_MAX_IIC_MASTERS - 1;
    ptrs->pMaster[n] = m;
    ++ptrs->ucCount;
}

void InitIICEngine(HEALTH_DATA *, IICENGINEPTRS *p, std::uint8_t engine) {
    if (!p || engine >= IIC_MAX_ENGINES || g_engine_copied[engine]) return;
    // A shallow copy: counters and settings are still those of the master, but the function
    // pointers, pAsic and the semaphore are fixed as of now.
    IICPtrs[engine] = *p;
    g_engine_copied[engine] = true;
}

// Clearing the flags lets InitIICEngine fill the slots again; until then lookups without a
// caller's block give null.
void ResetIICEngineTable() {
    std::memset(IICPtrs, 0, sizeof IICPtrs);
    std::memset(g_engine_copied, 0, sizeof g_engine_copied);
}

void IICSetClockandOwnAddress(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t full) {
    if (!p || !p->pAsic) return;
    if (p->pAsic->TableInfo.ucEngineKind)
        PildorIICSetClockandOwnAddress(hd, p, full);
    else
        NubrelIICSetClockandOwnAddress(hd, p, full);
}

std::uint8_t CheckIICStateMachine(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t) {
    // The check exists for the nonzero engine kind; the other kind answers 0, as does a missing
    // block.
    if (!p || !p->pAsic || !p->pAsic->TableInfo.ucEngineKind) return 0;
    return CheckPildorIICStateMachine(hd, p);
}

void FreeIICEngine(HEALTH_DATA *hd, IIC_MASTER *m) {
    if (!m || !m->EnginePtrs.pAsic) return;
    if (m->EnginePtrs.pAsic->TableInfo.ucEngineKind) FreePildorIICEngine(hd, m);
}

// Returns the flag as stored, or 0 on refusal, which looks the same as switching the mode off.
// InitIICMasterPtrs must have set pAsic first, and engine kind 0 refuses.
std::uint8_t SetIICEngineInterruptDriven(HEALTH_DATA *, IIC_MASTER *m, std::uint8_t flag) {
    if (!m) return 0;
    if (!m->EnginePtrs.pAsic) {
        if (OSPtrs.OutErr) OSPtrs.OutErr(0x30, "SetIICEngineInterruptDriven() called before OsasmInit()!\n");
        return 0;
    }
    if (!m->EnginePtrs.pAsic->TableInfo.ucEngineKind) return 0;
    m->bIntDriven = flag;
    return flag;
}
