// Management ASIC: register table, initialisation, synchronous access,
// GPIO programming, interrupt mapping and shutdown.
#include "driver/hw/asic.h"

#include <cstring>

#include "driver/hw/cru.h"
#include "driver/hw/devaccess.h"
#include "driver/data/health_data.h"
#include "driver/os/osptrs.h"

namespace {

constexpr std::uint32_t OUTERR_TRACE_LEVEL = 0x210;   // handler debug trace

std::uint32_t addr32(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Most branches below turn on this: a classic chip has 32 GPI lines plus the ECC and FERR
// controls, a later one has the second GPI bank and the I2C interrupt registers.
bool classic(const ASICDATA *a) { return !AsicIsLater(a); }

// Slots that exist only on one generation.
bool slot_in_generation(const ASICDATA *a, int slot) {
    // A slot refused here gets address 0 from the two address calculations, which turns its reads
    // into open-bus values and its writes into nothing. Callers may therefore touch it without
    // harm, but must not trust what they read.
    switch (slot) {
    case AR_I2C_INT_STS:
    case AR_I2C_INT_CTRL:
        return !classic(a);
    case AR_IRQ_ROUTE:
    case AR_INT_MASK:
    case AR_IRQ_ROUTE_MASK:
        return classic(a);
    default:
        return true;
    }
}

void trace(std::uint32_t level, const char *fmt, int a, int b) {
    if (OSPtrs.OutErr) OSPtrs.OutErr(level, fmt, a, b);
}

ASICDATA *asic_of(HEALTH_DATA *hd, std::uint8_t asic_byte) {
    // Only the low three bits carry the number: 0x08 still means ASIC 0, while 0x01 gives null.
    if (!hd || (asic_byte & 0x07) != 0) return nullptr;   // one ASIC block: number 0
    return &hd->AsicData;
}

// The table's engine description goes into the master before it is set up.
void take_engine_info(IIC_MASTER *m, const ASICIICENGINEINFO *e) {
    m->ucPresent = e->ucPresent;
    m->ucOwnAddress = e->ucOwnAddress;
    m->b10BitAddress = e->b10BitAddress;
    m->us10BitOwnAddress = e->us10BitOwnAddress;
    m->ucClock = e->ucClock;
    m->ucConfigured = e->ucConfigured;
    m->ucEngineNumber = e->ucEngineNumber;
    m->ucEngineValue = e->ucEngineValue;
    m->bIntDriven = e->bIntDriven;
}

std::uint8_t mech_request(ASICDATA *a, HEALTH_DATA *hd, std::uint8_t op, std::uint8_t enable, std::uint8_t index) {
    ASICMECHREQUEST req;
    // Cleared first, so that the fields this operation does not use (buffer, masks, ASR selectors)
    // reach the handler as zero.
    std::memset(&req, 0, sizeof req);
    req.ucOperation = op;
    req.bEnable = enable;
    req.ucIndex = index;
    req.pAsic = a;
    req.pHealth = hd;
    trace(OUTERR_TRACE_LEVEL, "calling pOSadvsm with bEnable %d : ucIntIndx %d ", enable, index);
    // Without an access routine the answer is 0, the same as a refused operation.
    return a->pOSadvsm ? a->pOSadvsm(&req) : 0;
}

std::uint8_t set_bit(std::uint8_t v, int bit, bool on) {
    return on ? static_cast<std::uint8_t>(v | (1u << bit)) : static_cast<std::uint8_t>(v & ~(1u << bit));
}

int gpi_lines(const ASICDATA *a) { return classic(a) ? 32 : ASIC_GPI_LINES; }

}  // namespace

// ---- register table ----------------------------------------------------------------
std::uint32_t AsicRegOffset(int slot) {
    // The data window and the scan outputs are runs of consecutive slots, mapped by distance from
    // the first: AR_DATA_WINDOW + 5 gives 128 + 5 = 133. The remaining slots are looked up one by
    // one.
    if (slot >= AR_DATA_WINDOW && slot < AR_DATA_WINDOW + ASIC_DATA_WINDOW_BYTES)
        return ASIC_DATA_WINDOW + (slot - AR_DATA_WINDOW);
    if (slot >= AR_SCAN_OUT && slot < AR_SCAN_OUT + ASIC_SCAN_OUT_BYTES) return ASIC_SCAN_OUT + (slot - AR_SCAN_OUT);
    switch (slot) {
    case AR_GPI_IN0: return ASIC_GPI_IN0;
    case AR_GPI_EN0: return ASIC_GPI_EN0;
    case AR_GPI_STS0: return ASIC_GPI_STS0;
    case AR_GPI_ROUTE: return ASIC_GPI_ROUTE;
    case AR_GPIO_MODE: return ASIC_GPIO_MODE;
    case AR_ASR_COUNT: return ASIC_ASR_COUNT;
    case AR_ASR_CTRL: return ASIC_ASR_CTRL;
    case AR_ASR_STATUS: return ASIC_ASR_STATUS;
    case AR_REG93: return ASIC_REG93;
    case AR_GPI_IN1: return ASIC_GPI_IN1;
    case AR_GPI_EN1: return ASIC_GPI_EN1;
    case AR_GPI_STS1: return ASIC_GPI_STS1;
    case AR_I2C_INT_STS: return ASIC_I2C_INT_STS;
    case AR_I2C_INT_CTRL: return ASIC_I2C_INT_CTRL;
    case AR_REG160: return ASIC_REG160;
    case AR_WINDOW_SELECT: return ASIC_WINDOW_SELECT;
    case AR_REG168: return ASIC_REG168;
    case AR_REG180: return ASIC_REG180;
    case AR_SCAN_IN: return ASIC_SCAN_IN;
    case AR_IRQ_ROUTE: return ASIC_IRQ_ROUTE;
    case AR_ECC_CTRL: return ASIC_ECC_CTRL;
    case AR_INT_MASK: return ASIC_INT_MASK;
    case AR_IRQ_ROUTE_MASK: return ASIC_IRQ_ROUTE_MASK;
    case AR_ENGINE_CTRL: return ASIC_ENGINE_CTRL;
    case AR_CTRL: return ASIC_CTRL;
    case AR_SEM_A: return ASIC_SEM_A;
    case AR_SEM_B: return ASIC_SEM_B;
    case AR_REG226: return ASIC_REG226;
    case AR_HW_SEM: return ASIC_HW_SEM;
    case AR_HARD_RESET: return ASIC_HARD_RESET;
    default: return 0;
    }
}

// An unmapped slot (address 0) reads as an open bus and ignores writes.
std::uint8_t AsicReadByte(ASICDATA *a, int s) { return a->Regs[s].ulAddress && a->ReadByte ? a->ReadByte(a->Regs[s].ulAddress) : 0xFF; }
std::uint16_t AsicReadWord(ASICDATA *a, int s) {
    // A missing accessor is treated like an unmapped slot. The all-ones answer cannot be told from
    // a register that really holds 0xFFFF.
    return a->Regs[s].ulAddress && a->ReadWord ? a->ReadWord(a->Regs[s].ulAddress) : 0xFFFF;
}
std::uint32_t AsicReadDword(ASICDATA *a, int s) {
    return a->Regs[s].ulAddress && a->ReadDword ? a->ReadDword(a->Regs[s].ulAddress) : 0xFFFFFFFFu;
}
void AsicWriteByte(ASICDATA *a, int s, std::uint8_t v) { if (a->Regs[s].ulAddress && a->WriteByte) a->WriteByte(a->Regs[s].ulAddress, v); }
void AsicWriteWord(ASICDATA *a, int s, std::uint16_t v) { if (a->Regs[s].ulAddress && a->WriteWord) a->WriteWord(a->Regs[s].ulAddress, v); }

int AsicReadWindowByte(ASICDATA *a, std::uint16_t window, int offset) {
    if (!a || a->ucMode == ASIC_MODE_NONE || offset < 0 || offset >= ASIC_DATA_WINDOW_BYTES) return -1;
    bool taken = false;
    // Reading 0 means the semaphore was free and is now held. An open bus reads 0xFF, so a missing
    // register ends in -1 after the last try.
    for (int i = 0; i < 26 && !taken; ++i) taken = AsicReadByte(a, AR_SEM_B) == 0;
    if (!taken) return -1;
    // The select register is shared by all readers of the window, so it is written only while the
    // semaphore is held; otherwise another holder could switch windows between this write and the
    // read.
    AsicWriteWord(a, AR_WINDOW_SELECT, window);
    // Held as an int, so that a data byte of 0xFF comes back as 255 and stays distinct from the
    // failure value -1.
    const int v = AsicReadByte(a, AR_DATA_WINDOW + offset);
    AsicWriteByte(a, AR_SEM_B, 0);
    return v;
}
void AsicWriteDword(ASICDATA *a, int s, std::uint32_t v) {
    if (a->Regs[s].ulAddress && a->WriteDword) a->WriteDword(a->Regs[s].ulAddress, v);
}

std::uint32_t OsasmCalcMemAddr(ASICDATA *a) {
    void *w = OSPtrs.Map32BitPhysicalAddress ? OSPtrs.Map32BitPhysicalAddress(a->ulMemBase, a->ulMemLength) : nullptr;
    // On failure neither ulWindow nor the slots have been touched; OsasmInit then falls back to
    // ASIC_MODE_NONE.
    if (!w) return 0;
    a->ulWindow = addr32(w);
    for (int s = 0; s < AR_COUNT; ++s) {
        a->Regs[s].usPort = 0;
        // In memory mode the slot holds the mapped address itself. A nonzero ulWindow is also what
        // tells OsasmDelete that there is something to unmap.
        a->Regs[s].ulAddress = slot_in_generation(a, s) ? a->ulWindow + AsicRegOffset(s) : 0;
    }
    return 1;
}

void OsasmCalcIOAddr(ASICDATA *a) {
    for (int s = 0; s < AR_COUNT; ++s) {
        if (!slot_in_generation(a, s)) {
            a->Regs[s] = {};
            continue;
        }
        a->Regs[s].usPort = static_cast<std::uint16_t>(a->ulIoBase + AsicRegOffset(s));
        // In I/O mode ulAddress is not the port but the address of the usPort field beside it:
        // base 0x1000 and AR_GPI_EN0 (68) give port 0x1044, and ulAddress points at that value.
        // The nonzero test in the accessors thus works in both modes, but the block must not be
        // moved or copied after this, as the pointers would still lead to the old one.
        a->Regs[s].ulAddress = addr32(&a->Regs[s].usPort);
    }
}

void OsasmInitDxfrPointers(ASICDATA *a) {
    // Each mode needs its matching set, because ulAddress means a different thing in each. Any
    // mode other than I/O gets the memory routines, so the mode must be settled before this call.
    if (a->ucMode == ASIC_MODE_IO) {
        a->ReadByte = ReadByteIOMappedDevice;
        a->WriteByte = WriteByteIOMappedDevice;
        a->ReadWord = ReadWordIOMappedDevice;
        a->WriteWord = WriteWordIOMappedDevice;
        a->ReadDword = ReadDwordIOMappedDevice;
        a->WriteDword = WriteDwordIOMappedDevice;
    } else {
        a->ReadByte = ReadByteMemMappedDevice;
        a->WriteByte = WriteByteMemMappedDevice;
        a->ReadWord = ReadWordMemMappedDevice;
        a->WriteWord = WriteWordMemMappedDevice;
        a->ReadDword = ReadDwordMemMappedDevice;
        a->WriteDword = WriteDwordMemMappedDevice;
    }
}

void OsasmInitControl(ASICDATA *a) {
    const bool pildor = a->TableInfo.ucEngineKind != 0;
    if (!classic(a)) {
        // Bits 0 and 1 are set in every case. Engines 0 and 1 add bit 3 or 4 if they are present
        // and either interrupt driven or have a slave list: engine 1 alone adds 0x10. Bits already
        // set are left on.
        std::uint8_t v = AsicReadByte(a, AR_I2C_INT_CTRL) | 0x03;
        for (int e = 0; e < 2; ++e) {
            const IIC_MASTER &m = a->Masters[e];
            if (m.ucPresent && (m.bIntDriven || a->I2CSlaveLists[e])) v = set_bit(v, 3 + e, true);
        }
        AsicWriteByte(a, AR_I2C_INT_CTRL, v);
        if (pildor) AsicWriteByte(a, AR_ENGINE_CTRL, AsicReadByte(a, AR_ENGINE_CTRL) | 0x08);
        // Bit 3 is the inverse of the engine kind: cleared when ucEngineKind is nonzero, set when
        // it is 0.
        std::uint8_t c = set_bit(AsicReadByte(a, AR_CTRL), 3, !pildor);
        // The low two bits are filled in only when both are 0; a value such as 0x01 is taken as
        // already configured and kept.
        if (!(c & 0x03)) c |= 0x03;
        AsicWriteByte(a, AR_CTRL, c);
    } else {
        const std::uint8_t c = AsicReadByte(a, AR_CTRL);
        // Bits 3 to 5 must all be on; the write is skipped when they already are.
        if ((c & 0x38) != 0x38) AsicWriteByte(a, AR_CTRL, c | 0x38);
    }
    AsicWriteByte(a, AR_ASR_STATUS, 0);
    if (a->bSecondFunction && classic(a)) AsicWriteWord(a, AR_IRQ_ROUTE, a->TableInfo.usIrqRouting);
    if (classic(a)) {
        // With flag 0x08 the top four bits of the routing word name the one mask bit that may
        // survive: 0x5000 gives bit 5, or 0x0020. It stays only if it was set already, since the
        // register is ANDed with it. Without the flag the whole mask is cleared.
        const std::uint16_t keep = (a->TableInfo.ucIrqRoutingFlags & 0x08) ? static_cast<std::uint16_t>(1u << (a->TableInfo.usIrqRouting >> 12)) : 0;
        AsicWriteWord(a, AR_IRQ_ROUTE_MASK, AsicReadWord(a, AR_IRQ_ROUTE_MASK) & keep);
    }
}

void OsasmSetSemaphorePorts(ASICDATA *a) {
    // Writing 0 releases a semaphore, so whatever an earlier owner left held is given up before
    // the engines are set up. OsasmDelete does the same on the way out.
    AsicWriteByte(a, AR_SEM_A, 0);
    AsicWriteByte(a, AR_HW_SEM, 0);
    (void)AsicReadByte(a, AR_SEM_A);
}

void OsasmInitCommonIICData(ASICDATA *a, HEALTH_DATA *hd) {
    if (OSPtrs.AllocateLock && OSPtrs.FreeLock) {
        // A lock left from an earlier initialisation is given back before a new one is made, so
        // repeated calls do not pile up locks.
        if (a->hIicLock) OSPtrs.FreeLock();
        // The service answers 0 when it made the lock; the handle is then 1.
        a->hIicLock = OSPtrs.AllocateLock() == 0 ? 1 : 0;
    } else {
        a->hIicLock = 0;
    }
    for (int e = 0; e < IIC_MAX_ENGINES; ++e) {
        IIC_MASTER *m = &a->Masters[e];
        // ucPresent comes from the table through take_engine_info, so OsasmInit has to copy the
        // descriptions before this loop.
        if (!m->ucPresent) continue;
        IICINITBLOCK init{};
        init.pMaster = m;
        init.pMasterPtrs = &hd->IICMasterPtrs;
        init.ulWindow = a->ulWindow;
        init.ulIoBase = a->ulIoBase;
        init.bIOMode = a->ucMode == ASIC_MODE_IO;
        init.pControllerRefused = &a->bControllerRefused;
        init.pAsic = a;
        init.ulAsicValue = 0;
        m->bIOMode = init.bIOMode;
        InitIICMaster(hd, &init);
    }
}

void OsasmInitCRUStatusBits(HEALTH_DATA *hd) {
    static constexpr struct {
        // Each row is a call to try and the CruStatus bit that records its answer: {8, 4, 11}
        // tries function 8, subfunction 4 and sets or clears bit 11. Function 6 has two rows, one
        // for each health LED.
        std::uint8_t function, sub, bit;
    } probes[] = {{5, 4, 4}, {1, 4, 9}, {3, 4, 0}, {2, 3, 6}, {4, 4, 5}, {7, 4, 10}, {8, 4, 11}, {11, 4, 3}, {6, 4, 1}, {6, 8, 2}};
    for (const auto &p : probes) {
        CMN_REGISTERS r;
        // Cleared for every probe, because the call hands its answer back in the same registers.
        std::memset(&r, 0, sizeof r);
        r.u1.b.h = p.function;
        r.u1.b.l = p.sub;
        if (CruCallIsSupported(&r))
            hd->CruStatus |= 1u << p.bit;
        else
            hd->CruStatus &= ~(1u << p.bit);
        if (p.function == 6) {
            // The low byte now holds the LED's state instead of the subfunction, so the LED is
            // chosen from the table row: 4 counts under index 0, 8 under index 1.
            const int led = p.sub == 8 ? 1 : 0;
            if (r.u1.b.l == HLED_DEGRADED) ++hd->ulHLedDegraded[led];
            if (r.u1.b.l == HLED_FAILED) ++hd->ulHLedFailed[led];
        }
    }
}

// Returns 1 only when the registers became reachable. The steps depend on each other: mode,
// addresses, transfer routines, and only then the first register access.
std::uint32_t OsasmInit(ASICDATA *a, HEALTH_DATA *hd) {
    if (!a || !hd) return 0;
    std::uint32_t result = 0;
    a->bSecondFunction = a->TableInfo.ucSecondFunction;
    // Copied even if the chip turns out to be unreachable. OsasmInitControl and
    // OsasmInitCommonIICData both read these fields.
    for (int e = 0; e < IIC_MAX_ENGINES; ++e) take_engine_info(&a->Masters[e], &a->TableInfo.Engines[e]);

    a->ucMode = ASIC_MODE_NONE;
    // Memory access is preferred, but bit 0 of ucAsicType rules it out even when a base is
    // present. I/O space is the second choice.
    if (a->bMemSpace && a->ulMemBase != 0 && !(a->TableInfo.ucAsicType & 0x01))
        a->ucMode = ASIC_MODE_MEM;
    else if (a->bIoSpace)
        a->ucMode = ASIC_MODE_IO;

    bool ready = false;
    if (a->ucMode == ASIC_MODE_MEM) {
        ready = OsasmCalcMemAddr(a) != 0;
        // A failed mapping does not lead to an attempt through I/O space; the ASIC stays without a
        // mode and OsasmSyncHardwareAccess refuses its requests.
        if (!ready) a->ucMode = ASIC_MODE_NONE;
    } else if (a->ucMode == ASIC_MODE_IO) {
        OsasmCalcIOAddr(a);
        ready = true;
    }
    if (ready) {
        OsasmInitDxfrPointers(a);
        OsasmInitControl(a);
        OsasmSetSemaphorePorts(a);
        OsasmInitCommonIICData(a, hd);
        OsasmInitCRUStatusBits(hd);
        // Taken after the control registers are set, this is the snapshot that
        // OsasmRestoreIntMapping writes back later.
        OsasmSaveIntMapping(a);
        result = 1;
    }
    // The bit was set by the probes just above. Subfunction 1 here is paired with subfunction 2 in
    // OsasmDelete.
    if (ready && (hd->CruStatus & CRU_ENCLOSURE)) {
        CRUCALLS rec{};
        rec.ucFunction = 8;
        rec.ucSubFunction = 1;
        CruMakeEnclosureCall(&rec);
    }
    return result;
}

void OsasmDelete(ASICDATA *a, HEALTH_DATA *hd) {
    if (!a || !hd) return;
    // The semaphores are released first, while the registers can still be reached; after the
    // unmapping below these writes would be lost.
    if (a->ucMode != ASIC_MODE_NONE) {
        AsicWriteByte(a, AR_SEM_A, 0);
        AsicWriteByte(a, AR_HW_SEM, 0);
    }
    // Nonzero only after a successful memory mapping, so I/O mode skips this step.
    if (a->ulWindow) {
        // Mapped with the length the bring-up recorded; unmapped the same way.
        const std::uint32_t len = a->ulMemLength ? a->ulMemLength : ASIC_WINDOW_UNMAP;
        if (OSPtrs.UnMap32BitPhysicalAddress)
            OSPtrs.UnMap32BitPhysicalAddress(reinterpret_cast<void *>(static_cast<std::uintptr_t>(a->ulWindow)), len);
        a->ulWindow = 0;
        // With every address at 0, a late register access gets open-bus values instead of touching
        // the unmapped window.
        for (auto &r : a->Regs) r = {};
    }
    for (auto &m : a->Masters)
        if (m.ucPresent) FreeIICEngine(hd, &m);
    // the engine table points into this block: a later initialisation fills it anew
    ResetIICEngineTable();
    if (a->hIicLock) {
        if (OSPtrs.FreeLock) OSPtrs.FreeLock();
        // Zeroed so that neither a second call nor the next initialisation frees the same lock
        // again.
        a->hIicLock = 0;
    }
    if (hd->CruStatus & CRU_ENCLOSURE) {
        CRUCALLS rec{};
        rec.ucFunction = 8;
        rec.ucSubFunction = 2;
        CruMakeEnclosureCall(&rec);
    }
    // From here on OsasmSyncHardwareAccess and OsasmRestoreIntMapping return without touching a
    // register.
    a->ucMode = ASIC_MODE_NONE;
}

// ---- synchronous access ----------------------------------------------------------------
std::uint8_t OsasmSyncHardwareAccess(ASICMECHREQUEST *req) {
    if (!req || !req->pAsic) return 0;
    ASICDATA *a = req->pAsic;
    if (a->ucMode == ASIC_MODE_NONE) return 0;
    (void)AsicReadByte(a, AR_HW_SEM);   // takes the hardware semaphore; the value is not examined
    // Stays 0 for an unknown operation or one that this chip or its arguments do not allow. Cases
    // leave with break, not return, because the hardware semaphore taken above must be released at
    // the end.
    std::uint8_t result = 0;
    switch (req->ucOperation) {
    case ASICOP_GPI_INT: {
        const unsigned line = req->ucIndex;
        if (line < 32) {
            std::uint32_t v = AsicReadDword(a, AR_GPI_EN0);
            v = req->bEnable ? v | (1u << line) : v & ~(1u << line);
            AsicWriteDword(a, AR_GPI_EN0, v);
            result = 1;
        } else if (!classic(a) && line < 64) {
            std::uint32_t v = AsicReadDword(a, AR_GPI_EN1);
            v = req->bEnable ? v | (1u << (line - 32)) : v & ~(1u << (line - 32));
            AsicWriteDword(a, AR_GPI_EN1, v);
            result = 1;
        } else if (classic(a) && line == 32) {
            // Enable and disable are separate bits of this register, so one plain write is enough
            // and no read is needed. The off flag is cleared in both directions.
            AsicWriteByte(a, AR_ECC_CTRL, req->bEnable ? 0x10 : 0x20);
            a->bEccOff = 0;
            result = 1;
        } else if (classic(a) && line == 33) {
            AsicWriteByte(a, AR_ECC_CTRL, req->bEnable ? 0x01 : 0x02);
            a->bFerrOff = 0;
            result = 1;
        }
        break;
    }
    case ASICOP_SCAN_READ:
        if (!req->pBuffer) break;
        AsicWriteWord(a, AR_SCAN_IN, 0);
        // Each read of the same register delivers the next item of the chain, so the buffer must
        // hold ucCount bytes; only the low byte of each word is kept.
        for (unsigned i = 0; i < req->ucCount; ++i) req->pBuffer[i] = LowByte(AsicReadWord(a, AR_SCAN_IN));
        result = 1;
        break;
    case ASICOP_SCAN_WRITE: {
        if (req->ucScanOffset >= ASIC_SCAN_OUT_BYTES) break;
        const int slot = AR_SCAN_OUT + req->ucScanOffset;
        std::uint8_t v = AsicReadByte(a, slot);
        // The AND comes before the OR, so a bit named by both ends up set: 0xFF with AND 0xF0 and
        // OR 0x03 becomes 0xF3. Bits outside the masks keep their current output.
        if (req->bApplyAnd) v &= req->ucAndMask;
        if (req->bApplyOr) v |= req->ucOrMask;
        AsicWriteByte(a, slot, v);
        result = 1;
        break;
    }
    case ASICOP_ASR_LOAD:
        AsicWriteByte(a, AR_ASR_CTRL, 1);
        if (!req->bLoadControlOnly) {
            // The count is the first two bytes of the ASR's private record. Without health data,
            // or with an index out of range, 0 is loaded.
            std::uint16_t count = 0;
            if (req->pHealth && req->ucAsrIndex < MGMT_MAX_ASR)
                std::memcpy(&count, req->pHealth->AsrStats[req->ucAsrIndex].ucKind, sizeof count);
            // Both halves go through one register, low byte first: 0x1234 is written as 0x34, then
            // 0x12.
            AsicWriteByte(a, AR_ASR_COUNT, LowByte(count));
            AsicWriteByte(a, AR_ASR_COUNT, HighByte(count));
        }
        result = 1;
        break;
    case ASICOP_ASR_STATUS:
        AsicWriteByte(a, AR_ASR_STATUS, AsicReadByte(a, AR_ASR_STATUS) | (req->ucAsrStatusSelect ? 0x04 : 0x08));
        result = 1;
        break;
    case ASICOP_I2C_INT: {
        const unsigned e = req->ucIndex;
        // Register 109 and the engines' own control exist on later ASICs with Pildor engines only.
        if (e >= IIC_MAX_ENGINES || classic(a) || a->TableInfo.ucEngineKind == 0) break;
        std::uint8_t v = AsicReadByte(a, AR_I2C_INT_CTRL);
        // Only engines 0 and 1 have a bit here. For a higher engine the register is written back
        // unchanged and the request still counts as done.
        if (e < 2) v = set_bit(v, 3 + e, req->bEnable != 0);
        AsicWriteByte(a, AR_I2C_INT_CTRL, v);
        if (req->bEnable) a->ulI2CSlavePending &= ~(1u << e);
        const IIC_MASTER &m = a->Masters[e];
        if (e < 2 && m.PildorRegs[6]) {
            std::uint8_t c = m.EnginePtrs.ReadByte ? m.EnginePtrs.ReadByte(m.PildorRegs[6]) : 0;
            // Bits 0 and 4 of the engine's own control are kept opposite: enabling sets bit 0 and
            // clears bit 4, disabling does the reverse.
            c = set_bit(c, 0, req->bEnable != 0);
            c = set_bit(c, 4, req->bEnable == 0);
            if (m.EnginePtrs.WriteByte) m.EnginePtrs.WriteByte(m.PildorRegs[6], c);
        }
        result = 1;
        break;
    }
    default:
        break;
    }
    AsicWriteByte(a, AR_HW_SEM, 0);
    return result;
}

std::uint8_t OSC_SyncFuncCall(ASICMECHREQUEST *req) { return OsasmSyncHardwareAccess(req) & 0xFF; }

std::uint8_t OsasmQueryI2CIntState(HEALTH_DATA *hd, std::uint8_t asic, std::uint8_t engine) {
    ASICDATA *a = asic_of(hd, asic);
    // A 0 means either switched off or not available on this chip; the caller cannot tell the two
    // apart.
    if (!a || a->ucMode == ASIC_MODE_NONE || classic(a) || a->TableInfo.ucEngineKind == 0 || engine > 1) return 0;
    return (AsicReadByte(a, AR_I2C_INT_CTRL) >> (3 + engine)) & 1;
}

// ---- GPIO ------------------------------------------------------------------------------------
namespace {
std::uint32_t mask_of(const std::uint8_t *mech) {
    std::uint32_t v;
    // Copied bytewise because the mechanism is a plain byte array with no promise of alignment.
    std::memcpy(&v, mech + ASICMECH_FIELD_MASK, sizeof v);
    return v;
}
}  // namespace

std::uint32_t OsasmInitGPIO(HEALTH_DATA *hd, const std::uint8_t *mech) {
    if (!hd || !mech || mech[0] != ASICMECH_KIND) return 0;
    if (mech[1] == ASICMECH_GPI) {
        ASICDATA *a = asic_of(hd, mech[ASICMECH_GPI_ASIC]);
        if (!a) return 0;
        const unsigned line = mech[ASICMECH_GPI_LINE];
        const std::uint8_t config = mech[ASICMECH_GPI_CONFIG];
        // A line number beyond the chip's range counts as done: nothing is programmed and the
        // feature is not failed for it.
        if (line >= ASIC_GPI_LINES) return 1;
        if (line < 32) AsicWriteWord(a, AR_GPI_ROUTE, static_cast<std::uint16_t>(((config & 0x07) << 8) | line));
        AsicWriteWord(a, AR_GPIO_MODE, static_cast<std::uint16_t>((((config >> 3) & 0x03) << 8) | line));
        return 1;
    }
    if (mech[1] == ASICMECH_FIELD) {
        const std::uint32_t mask = mask_of(mech);
        std::uint32_t result = 1;
        for (int i = 0; i < 32; ++i) {
            if (!(mask & (1u << i))) continue;
            std::uint8_t one[ASICMECH_SIZE] = {};
            one[0] = ASICMECH_KIND;
            one[1] = ASICMECH_GPI;
            one[ASICMECH_GPI_LINE] = static_cast<std::uint8_t>(i);
            one[ASICMECH_GPI_CONFIG] = mech[ASICMECH_FIELD_CONFIG];
            one[ASICMECH_GPI_ASIC] = mech[ASICMECH_FIELD_ASIC];
            result &= OsasmInitGPIO(hd, one);
        }
        return result;
    }
    return 0;
}

std::uint32_t OsasmEnableInterrupt(HEALTH_DATA *hd, const std::uint8_t *mech, std::uint8_t enable) {
    if (!hd || !mech || mech[0] != ASICMECH_KIND) return 0;
    if (mech[1] == ASICMECH_GPI) {
        ASICDATA *a = asic_of(hd, mech[ASICMECH_GPI_ASIC]);
        if (!a) return 0;
        // The line number is not checked here; the access routine answers 0 for one that it does
        // not handle.
        return mech_request(a, hd, ASICOP_GPI_INT, enable, mech[ASICMECH_GPI_LINE]);
    }
    if (mech[1] == ASICMECH_FIELD) {
        ASICDATA *a = asic_of(hd, mech[ASICMECH_FIELD_ASIC]);
        if (!a) return 0;
        const std::uint32_t mask = mask_of(mech);
        // The answers are ANDed, so one refused line makes the whole field report 0, though the
        // other lines have still been switched.
        std::uint32_t result = 1;
        for (int i = 0; i < 32; ++i)
            if (mask & (1u << i)) result &= mech_request(a, hd, ASICOP_GPI_INT, enable, static_cast<std::uint8_t>(i));
        return result;
    }
    return 0;
}

// ---- interrupt mapping and current settings -----------------------------------------------
void OsasmSaveIntMapping(ASICDATA *a) {
    for (int line = 0; line < gpi_lines(a); ++line) {
        // Only the index byte is written, which selects the line without changing its setting; a
        // word write would overwrite the high byte that is about to be read.
        AsicWriteByte(a, AR_GPIO_MODE, static_cast<std::uint8_t>(line));
        a->ucMapMode[line] = HighByte(AsicReadWord(a, AR_GPIO_MODE));
        if (line < 32) {
            AsicWriteByte(a, AR_GPI_ROUTE, static_cast<std::uint8_t>(line));
            a->ucMapRoute[line] = HighByte(AsicReadWord(a, AR_GPI_ROUTE));
        }
    }
    a->ulMapEnable0 = AsicReadDword(a, AR_GPI_EN0);
    if (!classic(a)) a->ulMapEnable1 = AsicReadDword(a, AR_GPI_EN1);
}

void OsasmRestoreIntMapping(ASICDATA *a) {
    if (a->ucMode == ASIC_MODE_NONE) return;
    for (int line = 0; line < gpi_lines(a); ++line) {
        AsicWriteWord(a, AR_GPIO_MODE, static_cast<std::uint16_t>((a->ucMapMode[line] << 8) | line));
        if (line < 32) AsicWriteWord(a, AR_GPI_ROUTE, static_cast<std::uint16_t>((a->ucMapRoute[line] << 8) | line));
    }
    // The enables come last, so this call switches no line on before its mode and route are back.
    AsicWriteDword(a, AR_GPI_EN0, a->ulMapEnable0);
    if (!classic(a)) AsicWriteDword(a, AR_GPI_EN1, a->ulMapEnable1);
}

void OsasmSaveCurSettings(ASICDATA *a) {
    a->ulCurEnable0 = AsicReadDword(a, AR_GPI_EN0);
    if (!classic(a)) a->ulCurEnable1 = AsicReadDword(a, AR_GPI_EN1);
    for (int line = 0; line < gpi_lines(a); ++line) {
        AsicWriteByte(a, AR_GPIO_MODE, static_cast<std::uint8_t>(line));
        // Unlike OsasmSaveIntMapping this keeps the whole word, line number included, so the
        // restore can write it back as it stands.
        a->usCurMode[line] = AsicReadWord(a, AR_GPIO_MODE);
        if (line < 32) {
            AsicWriteByte(a, AR_GPI_ROUTE, static_cast<std::uint8_t>(line));
            a->usCurRoute[line] = AsicReadWord(a, AR_GPI_ROUTE);
        }
    }
    if (classic(a)) a->ucCurEccCtrl = AsicReadByte(a, AR_ECC_CTRL);
}

void OsasmRestoreCurSettings(ASICDATA *a) {
    for (int line = 0; line < gpi_lines(a); ++line) {
        AsicWriteWord(a, AR_GPIO_MODE, a->usCurMode[line]);
        if (line < 32) AsicWriteWord(a, AR_GPI_ROUTE, a->usCurRoute[line]);
    }
    AsicWriteDword(a, AR_GPI_EN0, a->ulCurEnable0);
    if (!classic(a)) AsicWriteDword(a, AR_GPI_EN1, a->ulCurEnable1);
    if (classic(a)) {
        std::uint8_t v = 0;
        if (a->ucCurEccCtrl & 0x02) v |= 0x01;
        if (a->ucCurEccCtrl & 0x20) v |= 0x10;
        AsicWriteByte(a, AR_ECC_CTRL, v);
    }
}

void OsasmHardPowerReset(ASICDATA *a) { AsicWriteByte(a, AR_HARD_RESET, 0xB2); }
