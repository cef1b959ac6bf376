// zorvasmxl's ROM interface: the machine identification, the BIOS32
// service directories and the CRU service, ROM calls with the NVRAM
// semaphore retry, and the SMBIOS entry point, table copy and walkers.
#include <cstring>
#include <initializer_list>

#include "driver/os/rom.h"
#include "mpdriver/zorvasmxl/zorvasmxl.h"

namespace zorvasmxl {

namespace {

// Finds the firmware's services and tables in the ROM area below 1 MB and makes them usable to the
// driver. Zorvasmxl_sios_InitRomInterface runs the steps in order: BIOS32 directories, SMBIOS
// entry point, table copy, then the CRU lookup through the directories. Results collect in the
// instance's pRomCntrl, apart from the table copy in pSMBIOSTable. ROM services are called through
// zorvasmxl_sios_MakeRomCall, which serialises them with the ROM lock. The record lookups work on
// the copied table of gpInstance and return pointers into it, valid until the common data is
// freed.
constexpr std::uint32_t kSig32 = 0x5F32335F;    // "_32_"
// Stored low byte first, so 0x24 is the "$" and 0x55 the "U"; the value goes to the directory
// service in a register.
constexpr std::uint32_t kSigCRU = 0x55524324;   // "$CRU"
constexpr std::uint32_t kRomBase = 0xF0000;
// One byte short of 64 KB: the mapping ends at 0xFFFFE, and scans must keep their reads below
// that.
constexpr std::uint32_t kRomLength = 65535;
// Two 4 KB pages. The entry point lies somewhere in the first, so at least 4097 bytes from it
// onward are mapped.
constexpr std::uint32_t kEntryWindow = 8192;

ZORVASMXL_ROMCNTRL *rom_of(ZORVASMXL_DATA *inst) { return inst ? inst->pRomCntrl : nullptr; }

// Built from single bytes, low one first, because table fields need not be aligned: 0x34, 0x12
// gives 0x1234.
std::uint16_t word_at(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Table bounds of the copied SMBIOS table.
bool table(ZORVASMXL_DATA *inst, std::uint8_t **start, std::uint8_t **end) {
    // Fails until zorvasmxl_sios_InitSMBIOSTable has made its copy. The end pointer is one past
    // the last byte.
    if (!inst || !inst->pSMBIOSTable || !inst->pRomCntrl) return false;
    *start = inst->pSMBIOSTable;
    *end = inst->pSMBIOSTable + inst->pRomCntrl->SMBIOSEntry.wSTLength;
    return true;
}

}  // namespace

// ---- identification ----------------------------------------------------------------------------------
int zorvasmxl_sios_IsVarnelSystemROM() {
    auto *rom = static_cast<std::uint8_t *>(zorvasmxl_priv_Map32BitPhysicalAddress(kRomBase, kRomLength));
    if (!rom) return 0;
    // 0xFFFEA lies 65514 bytes into the mapping, so the six compared bytes end at 65520, inside
    // the 65535 mapped. The result is taken before the unmap because rom is invalid afterwards.
    const bool match = std::memcmp(rom + (0xFFFEA - kRomBase), "VARNEL", 6) == 0;
    zorvasmxl_priv_UnMap32BitPhysicalAddress(rom, kRomLength);
    return match ? 1 : 0;
}

// The system flag and id are set before the board is looked up, so they stay set even when this
// returns 0. The remaining fields are filled only once the board is found.
int zorvasmxl_sios_Identify(ZORVASMXL_DATA *inst) {
    if (!inst || !zorvasmxl_sios_IsVarnelSystemROM()) return 0;
    inst->bVarnelSystem = 1;
    inst->ulSystemID = zorvasmxl_priv_ReadPortDword(0xC80);
    std::uint8_t bus = 0, dev = 0, func = 0;
    if (!zorvasmxl_priv_PciFindDevice(ZORV_BOARD_ID, ZORV_SUB_BOARD_ID, &bus, &dev, &func, inst)) return 0;
    // The ids are constants, since the lookup above has already matched the board; bus, device and
    // function are what the resource manager reported.
    inst->usVendorID = 0x4D2A;
    inst->usDeviceID = 0x3302;
    inst->usSubVendorID = 0x4D2A;
    inst->usSubDeviceID = 0x3305;
    inst->ucBusNum = bus;
    inst->ucDevNum = dev;
    inst->ucFunctionNum = func;
    return 1;
}

// ---- ROM interface -----------------------------------------------------------------------------------
int zorvasmxl_sios_InitRomInterface(ZORVASMXL_DATA *inst) {
    return zorvasmxl_sios_Detect32BitBiosSD(inst) && zorvasmxl_sios_SMBIOSDetect(inst) &&
                   zorvasmxl_sios_InitSMBIOSTable(inst) && zorvasmxl_sios_CRUDetect(inst)
               ? 1
               : 0;
}

// The bytes must add up to 0 modulo 256, as 0xF0 and 0x10 do. A count of 0 is refused because an
// empty sum would pass.
int zorvasmxl_sios_VerifyChecksum(const std::uint8_t *address, std::uint32_t count) {
    if (!address || count == 0) return 0;
    std::uint8_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) sum = static_cast<std::uint8_t>(sum + address[i]);
    return sum == 0 ? 1 : 0;
}

// The header's length byte x 16 is taken modulo 256 as the byte count.
int zorvasmxl_sios_CheckForBIOS32Support(const std::uint8_t *address) {
    if (!address) return 0;
    std::uint32_t sig = 0;
    std::memcpy(&sig, address, 4);
    if (sig != kSig32) return 0;
    // A length byte of 1 gives 16 bytes to sum. A length byte of 16 gives 256, which is cut to 0
    // and then refused by the checksum.
    const std::uint32_t count = static_cast<std::uint8_t>(address[9] * 16);
    return zorvasmxl_sios_VerifyChecksum(address, count);
}

// Records at most one directory per range and two in all. The array index is the running total, so
// the check on entry keeps it within the two slots.
void zorvasmxl_sios_SearchRangeFor32BitBiosSD(std::uint32_t start, std::uint32_t length, ZORVASMXL_DATA *inst) {
    ZORVASMXL_ROMCNTRL *rom = rom_of(inst);
    if (!rom || rom->ulTotalBIOS32SDsFound >= 2) return;
    auto *base = static_cast<std::uint8_t *>(zorvasmxl_priv_Map32BitPhysicalAddress(start, length));
    if (!base) return;
    // A header must lie wholly inside the range.
    for (std::uint32_t off = 0; off + sizeof(_BIOS32_SERVICE_DIRECTORY) <= length; off += 16) {
        const std::uint8_t *p = base + off;
        if (!zorvasmxl_sios_CheckForBIOS32Support(p)) continue;
        BIOS32SD &d = rom->Bios32SDArray[rom->ulTotalBIOS32SDsFound];
        std::memcpy(&d.Header, p, sizeof d.Header);
        // Splits the entry address into page and offset for mapping: 0xFD861 becomes page 0xFD000
        // and offset 0x861.
        d.Address.ulEntryPointPhysAddress = d.Header.ulEntryPoint & ~0xFFFu;
        d.Address.ulEntryPointOffset = d.Header.ulEntryPoint - d.Address.ulEntryPointPhysAddress;
        d.Address.ulEntryPointLength = kEntryWindow;
        d.Address.pEntryPointMappedAddress = static_cast<std::uint8_t *>(
            zorvasmxl_priv_Map32BitPhysicalAddress(d.Address.ulEntryPointPhysAddress, kEntryWindow));
        // A directory whose entry could not be mapped is still counted; its entry pointer is not
        // set here, and zorvasmxl_sios_CheckBiosDirectoryService passes over null ones.
        if (d.Address.pEntryPointMappedAddress)
            d.Address.pEntryPoint = d.Address.pEntryPointMappedAddress + d.Address.ulEntryPointOffset;
        ++rom->ulTotalBIOS32SDsFound;
        break;
    }
    zorvasmxl_priv_UnMap32BitPhysicalAddress(base, length);
}

int zorvasmxl_sios_Detect32BitBiosSD(ZORVASMXL_DATA *inst) {
    ZORVASMXL_ROMCNTRL *rom = rom_of(inst);
    if (!rom) return 0;
    zorvasmxl_sios_SearchRangeFor32BitBiosSD(0xF0000, 0xFFFF, inst);
    zorvasmxl_sios_SearchRangeFor32BitBiosSD(0xE0000, 0xFFFF, inst);
    // The lower ranges are searched only if one of the first two held a directory. When both did,
    // the limit of two makes these calls return at once.
    if (rom->ulTotalBIOS32SDsFound) {
        zorvasmxl_sios_SearchRangeFor32BitBiosSD(0xC8000, 0x7FFF, inst);
        zorvasmxl_sios_SearchRangeFor32BitBiosSD(0xD0000, 0xFFFF, inst);
    }
    return rom->ulTotalBIOS32SDsFound ? 1 : 0;
}

void zorvasmxl_sios_CheckBiosDirectoryService(BIOS32SD *entry, std::uint32_t signature, std::uint32_t *base,
                                              std::uint32_t *length, std::uint32_t *offset,
                                              std::uint8_t *not_found, ZORVASMXL_DATA *inst) {
    *not_found = 1;
    // The caller sees "not found" from here on unless the service answers, and the other outputs
    // are written on success alone.
    if (!entry || !entry->Address.pEntryPoint) return;
    CMN_REGISTERS r;
    std::memset(&r, 0, sizeof r);
    r.u1.l = signature;
    // Two conditions: the call was made at all, and the service returned 0 in the low byte of the
    // first register. Base, length and offset come back in the next three registers.
    if (zorvasmxl_sios_MakeRomCall(&r, entry->Address.pEntryPoint, ZORV_ROMCALL_32, inst) && r.u1.b.l == 0) {
        *base = r.u2.l;
        *length = r.u3.l;
        *offset = r.u4.l;
        *not_found = 0;
    }
}

void zorvasmxl_sios_BiosDirectoryService(std::uint32_t signature, std::uint32_t *base, std::uint32_t *length,
                                         std::uint32_t *offset, std::uint8_t *not_found, ZORVASMXL_DATA *inst) {
    *not_found = 1;
    ZORVASMXL_ROMCNTRL *rom = rom_of(inst);
    if (!rom) return;
    // Asks the directories in the order they were found and stops at the first that knows the
    // signature.
    for (std::uint32_t i = 0; i < rom->ulTotalBIOS32SDsFound && *not_found; ++i)
        zorvasmxl_sios_CheckBiosDirectoryService(&rom->Bios32SDArray[i], signature, base, length, offset, not_found,
                                                 inst);
}

// Finding the service sets bCRUPresent, which the machine-check poll reads.
int zorvasmxl_sios_CRUDetect(ZORVASMXL_DATA *inst) {
    ZORVASMXL_ROMCNTRL *rom = rom_of(inst);
    if (!rom) return 0;
    std::uint32_t base = 0, length = 0, offset = 0;
    std::uint8_t not_found = 1;
    zorvasmxl_sios_BiosDirectoryService(kSigCRU, &base, &length, &offset, &not_found, inst);
    if (not_found) return 1;   // the driver runs without CRU
    // The service was reported but its location is unusable, so this counts as failure, unlike a
    // service that is simply absent.
    if (base + offset == 0 || length == 0) return 0;
    // The mapping starts at the entry point itself, so the start of the mapping and the start of
    // the copy can both be called directly.
    auto *mapped = static_cast<std::uint8_t *>(zorvasmxl_priv_Map32BitPhysicalAddress(base + offset, length));
    if (!mapped) return 0;
    auto *copy = static_cast<std::uint8_t *>(zorvasmxl_priv_malloc(length));
    if (!copy) {
        zorvasmxl_priv_UnMap32BitPhysicalAddress(mapped, length);
        return 0;
    }
    std::memcpy(copy, mapped, length);
    rom->ulCRULength = length;
    // Both forms are kept: zorvasmxl_sios_CRURequest calls the copy unless bUseSlowCRU selects the
    // mapped ROM. Their shared length is needed again to release them in
    // zorvasmxl_sios_DeleteInterfaces.
    rom->pRomCRUEntry = copy;
    rom->pRomSlowCRUEntry = mapped;
    rom->bCRUPresent = 1;
    return 1;
}

void zorvasmxl_sios_RomIsCruPresent(std::uint8_t *present, ZORVASMXL_DATA *inst) {
    if (present) *present = rom_of(inst) ? rom_of(inst)->bCRUPresent : 0;
}

// Returns 1 when the call was made, which says nothing about the service's own result; callers
// read that from regs. Null arguments and modes other than ZORV_ROMCALL_32 give 0.
int zorvasmxl_sios_MakeRomCall(CMN_REGISTERS *regs, void *entry, int mode, ZORVASMXL_DATA *inst) {
    if (!regs || !entry || mode != ZORV_ROMCALL_32) return 0;
    // The ROM overwrites the registers with its results, so every attempt has to start from this
    // copy of the caller's input.
    const CMN_REGISTERS saved = *regs;
    // Remembered in a variable so that the unlock matches the lock even if the NMI bit changes
    // during the call.
    const bool locked = !(zorvasmxl_state(inst) & ZS_IN_NMI);
    if (locked) zorvasmxl_priv_LockRom(inst);
    // Repeats only while the ROM reports the NVRAM as busy; any other status, good or bad, ends
    // the loop.
    for (int i = 0; i < ZORV_ROM_RETRIES; ++i) {
        *regs = saved;
        toveka_rom_call(regs, entry, ROMCALL_FAR);
        if (regs->u1.b.h != ZORV_NVRAM_BUSY) break;
    }
    if (regs->u1.b.h == ZORV_NVRAM_BUSY) {
        zorvasmxl_sios_OutErr(0x20,
                              "The HW semaphore that is                     used to synchronize NVRAM access between "
                              "the ROM                          and the uMX is locked! See the man page for "
                              "details.\n");
        // After the last busy answer a zero is written to this port and the call is made once
        // more. That result goes back to the caller even if it is busy again.
        zorvasmxl_priv_WritePortByte(static_cast<std::uint16_t>((inst ? inst->ulIOAddr : 0) + 0xE1), 0);
        *regs = saved;
        toveka_rom_call(regs, entry, ROMCALL_FAR);
    }
    if (locked) zorvasmxl_priv_UnLockRom(inst);
    return 1;
}

// ---- SMBIOS ------------------------------------------------------------------------------------------
int zorvasmxl_sios_SMBIOSDetect(ZORVASMXL_DATA *inst) {
    ZORVASMXL_ROMCNTRL *rom = rom_of(inst);
    if (!rom) return 0;
    // Cleared first so that a flag from an earlier detection cannot survive a failed one.
    rom->RomEnv &= ~ROMENV_SMBIOS;
    for (std::uint32_t start : {0xF0000u, 0xE0000u}) {
        auto *base = static_cast<std::uint8_t *>(zorvasmxl_priv_Map32BitPhysicalAddress(start, kRomLength));
        // A range that cannot be mapped is skipped, leaving the other one a chance.
        if (!base) continue;
        for (std::uint32_t off = 0; off + sizeof(_SMBIOSEntryPoint) <= kRomLength; off += 16)
            if (std::memcmp(base + off, "_SM_", 4) == 0) {
                // The entry point is copied because the mapping is removed right after the scan,
                // found or not.
                std::memcpy(&rom->SMBIOSEntry, base + off, sizeof rom->SMBIOSEntry);
                rom->RomEnv |= ROMENV_SMBIOS;
                break;
            }
        zorvasmxl_priv_UnMap32BitPhysicalAddress(base, kRomLength);
        if (rom->RomEnv & ROMENV_SMBIOS) return 1;
    }
    return 0;
}

// Works on a private copy, so later lookups need no mapping. The copy is freed with the size in
// SMBIOSEntry.wSTLength, so that field must not change while the copy exists.
int zorvasmxl_sios_InitSMBIOSTable(ZORVASMXL_DATA *inst) {
    ZORVASMXL_ROMCNTRL *rom = rom_of(inst);
    if (!rom) return 0;
    const std::uint32_t len = rom->SMBIOSEntry.wSTLength;
    if (len == 0) return 0;
    auto *mapped = static_cast<std::uint8_t *>(zorvasmxl_priv_Map32BitPhysicalAddress(rom->SMBIOSEntry.dwSTAddr, len));
    if (!mapped) return 0;
    auto *copy = static_cast<std::uint8_t *>(zorvasmxl_priv_malloc(len));
    if (copy) {
        std::memcpy(copy, mapped, len);
        inst->pSMBIOSTable = copy;
    }
    // The mapping is released on both paths; without a copy pSMBIOSTable is left as it was.
    zorvasmxl_priv_UnMap32BitPhysicalAddress(mapped, len);
    return copy ? 1 : 0;
}

// Reports that an entry point was found, not that the table was copied; the lookups below check
// for the copy themselves.
int zorvasmxl_sios_IsSMBIOSPresent() {
    ZORVASMXL_ROMCNTRL *rom = rom_of(gpInstance);
    return rom && (rom->RomEnv & ROMENV_SMBIOS) ? 1 : 0;
}

// The walk stays inside the copied table: a record whose formatted area or
// string set runs past the table's end ends the walk.
int zorvasmxl_sios_SmbiosGetRecord(std::uint8_t **cursor, ZORVASMXL_DATA *inst) {
    std::uint8_t *start, *end;
    if (!cursor || !table(inst, &start, &end)) return 0;
    std::uint8_t *next;
    if (!*cursor) {
        next = start;
    } else {
        std::uint8_t *p = *cursor;
        if (p < start || p + 4 > end || p + p[1] > end) return 0;
        // Skips the formatted area, then looks for the two zero bytes that close the string set.
        // With a length of 24 and strings "AB" and "C", the zeros lie at 28 and 29 and the next
        // record starts at 30.
        p += p[1];
        while (p + 1 < end && !(p[0] == 0 && p[1] == 0)) ++p;
        if (p + 1 >= end) return 0;
        next = p + 2;
    }
    // The header takes 4 bytes, so a smaller length is malformed and ends the walk. The bounds
    // test comes first because next[1] may be read only inside the table.
    if (next + 4 > end || next + next[1] > end || next[1] < 4) return 0;
    *cursor = next;
    return 1;
}

// Counts from zero: n = 1 gives the second record of the type, since seen advances on matching
// records only. The record pointer may be null to ask just whether one exists.
int zorvasmxl_sios_GetSMBIOSRecordByType(int type, int n, std::uint8_t **record) {
    if (record) *record = nullptr;
    std::uint8_t *cur = nullptr;
    int seen = 0;
    while (zorvasmxl_sios_SmbiosGetRecord(&cur, gpInstance))
        if (cur[0] == type && seen++ == n) {
            if (record) *record = cur;
            return 1;
        }
    return 0;
}

int zorvasmxl_sios_CountSMBIOSRecordsByType(int type) {
    std::uint8_t *cur = nullptr;
    int count = 0;
    while (zorvasmxl_sios_SmbiosGetRecord(&cur, gpInstance))
        if (cur[0] == type) ++count;
    return count;
}

// The handle occupies bytes 2 and 3 of the header, and the first record carrying it is returned.
int zorvasmxl_sios_GetSMBIOSRecordByHandle(std::uint16_t handle, std::uint8_t **record) {
    if (record) *record = nullptr;
    std::uint8_t *cur = nullptr;
    while (zorvasmxl_sios_SmbiosGetRecord(&cur, gpInstance))
        if (word_at(cur + 2) == handle) {
            if (record) *record = cur;
            return 1;
        }
    return 0;
}

// Strings are numbered from 1. The result is never null: a bad record, a number of 0 or one past
// the last string yields the static empty string, so callers can print it directly.
const char *zorvasmxl_sios_GetSMBIOSStringByNumber(const std::uint8_t *record, int n) {
    static const char kEmpty[] = "";
    std::uint8_t *start, *end;
    if (!record || n <= 0 || !table(gpInstance, &start, &end)) return kEmpty;
    if (record < start || record + 4 > end || record + record[1] >= end) return kEmpty;
    const std::uint8_t *p = record + record[1];
    // With strings "AB" and "C", n = 2 passes "AB", steps over its terminator and returns "C"; for
    // n = 3 the loop meets the closing zero and ends.
    for (int i = 1; p < end && *p; ++i) {
        const std::uint8_t *s = p;
        while (p < end && *p) ++p;
        if (p >= end) return kEmpty;   // unterminated at the table's end
        if (i == n) return reinterpret_cast<const char *>(s);
        ++p;
    }
    return kEmpty;
}

}  // namespace zorvasmxl
