// The system information table and SMBIOS readers of the driver.
#include "driver/tables/smbios_sit.h"

#include <cstring>

#include "driver/data/health_data.h"
#include "driver/os/osptrs.h"
#include "driver/os/rom.h"
#include "driver/frame/tovek.h"

// Collects processor facts from the firmware's tables into the MCA block and the health data.
// toveksmb_read_processor_tables drives it: when the ROM interface gives a SIT address the SIT is
// mapped, walked and unmapped, otherwise the SMBIOS structures are used. The SMBIOS table is
// copied once into inst->pSmbiosTable, and every lookup walks that copy through
// toveksmb_get_record, so lookups find nothing before toveksmb_init_SMB_table. The record and
// string pointers handed out point into the copy and die with toveksmb_deinit_SMB_table.
#define SMB_MSG(...)                                          \
    do {                                                      \
        if (OSPtrs.OutErr) OSPtrs.OutErr(0x30, __VA_ARGS__);  \
    } while (0)

namespace {

std::uint16_t le16(const std::uint8_t *p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// A field of a structure's formatted part; `missing` when the part is too short for it.
std::uint8_t byte_at(const std::uint8_t *s, int off, std::uint8_t missing = 0) {
    return off < s[1] ? s[off] : missing;
}
std::uint16_t word_at(const std::uint8_t *s, int off, std::uint16_t missing = 0) {
    // Both bytes must lie in the formatted part, whose length is s[1]: with length 32 a word at 30
    // is read, while one at 31 yields `missing`.
    return off + 1 < s[1] ? le16(s + off) : missing;
}

const std::uint8_t *table_start(TOVEK_DATA *inst) { return inst ? inst->pSmbiosTable : nullptr; }

// The result must fit four bits, since the caller merges it into the low nibble of ucFamily.
// Families not listed become 15.
std::uint8_t family_code(std::uint8_t family) {
    switch (family) {
    case 5: return 0;
    case 6: return 1;
    case 11: return 2;
    case 12: return 3;
    case 13: return 4;
    case 16: return 5;
    case 17: return 7;
    case 176: return 8;
    default: return 15;
    }
}

// The type-4 structure that a vendor structure names; null after reporting it missing.
const std::uint8_t *processor_of(const std::uint8_t *oem, TOVEK_DATA *inst) {
    const std::uint8_t *t4 = nullptr;
    // The handle occupies bytes 4 and 5, hence the minimum of 6. A handle that leads to a
    // structure of another type counts as missing too.
    if (oem[1] < 6 || !toveksmb_get_record_by_handle(le16(oem + 4), &t4, inst) || t4[0] != SMB_PROCESSOR) {
        SMB_MSG("Missing pType4Record in SMBIOS!\n");
        return nullptr;
    }
    return t4;
}

// Bit 6 of the SMBIOS processor status byte says that the socket is populated. A structure too
// short to have that byte counts as empty.
bool populated(const std::uint8_t *t4) { return byte_at(t4, 24) & 0x40; }

// The cache part of a map entry; false when the structure is missing.
bool fill_cache(std::uint16_t handle, std::uint8_t *flags, std::uint8_t *size, std::uint8_t *speed, const char *missing,
                TOVEK_DATA *inst) {
    // 0xFFFF means that there is no such cache, which is a success that leaves the entry's cache
    // fields as they were.
    if (handle == 0xFFFF) return true;
    const std::uint8_t *c = nullptr;
    if (!toveksmb_get_record_by_handle(handle, &c, inst) || c[0] != SMB_CACHE) {
        SMB_MSG(missing);
        return false;
    }
    // SMBIOS keeps the size's granularity in bit 15, so it is masked off before the test for zero.
    const std::uint16_t installed = word_at(c, 9) & 0x7FFF;
    if (installed == 0) return true;
    const std::uint16_t config = word_at(c, 5);
    // Sets bits 0 and 5, clears bit 1, and sets bit 2 when bits 8-9 of the configuration are
    // non-zero; other bits are kept. Old flags 0 with configuration 0x0180 become 0x25.
    std::uint8_t f = std::uint8_t(*flags | 0x01);
    f = std::uint8_t(f & ~0x02);
    f = std::uint8_t((f & ~0x04) | (((config >> 8) & 3) ? 0x04 : 0));
    *flags = std::uint8_t(f | 0x20);
    *size = std::uint8_t(installed & 0xFF);
    *speed = byte_at(c, 15);
    return true;
}

}  // namespace

// ---- system information table ------------------------------------------------------------

int SIT_McaProcessMPRRecord(const std::uint8_t *record, std::uint32_t left, MCA_BLOCK *mca) {
    std::uint32_t n = record[1];
    // The copy is limited by the bytes left in the table and then by the map's size. The caller
    // guarantees `left` >= 2, without which the subtraction would wrap.
    if (n > left - 2) n = left - 2;
    if (n > sizeof(mca->ProcessorMap)) n = sizeof(mca->ProcessorMap);   // the map holds 32 processors
    std::memcpy(mca->ProcessorMap, record + 2, n);
    return 0;
}

int SIT_McaProcessSysDivRecord(const std::uint8_t *record, std::uint32_t, MCA_BLOCK *mca) {
    // The count is the eighth payload byte, so shorter records are ignored. A count of zero
    // selects the default threshold.
    if (record[1] >= 8) {
        const std::uint8_t count = record[2 + 7];
        mca->usWarrantyThreshold = count ? count : MCA_DEFAULT_THRESHOLD;
    }
    return 0;
}

// Returns 0 on every path, so the result tells nothing; what was found is in `mca`.
int toveksit_McaDetectReadSITable(MCA_BLOCK *mca, TOVEK_DATA *inst) {
    if (!mca || !inst || !inst->pRomInterface) return 0;
    const SIT_LOCATION &loc = inst->pRomInterface->SITLocation;
    if (!loc.ulPhysAddress || loc.ulLength < 4 || !OSPtrs.Map32BitPhysicalAddress) return 0;
    auto *base = static_cast<const std::uint8_t *>(OSPtrs.Map32BitPhysicalAddress(loc.ulPhysAddress, loc.ulLength));
    if (!base) return 0;
    // Records start after the first 4 bytes, which is why a length below 4 was refused above.
    const std::uint8_t *p = base + 4;
    std::uint32_t left = loc.ulLength - 4;
    // The record limit bounds the walk, and `left` >= 2 ensures that the type and length bytes can
    // be read. A type of 0 ends it early.
    for (int i = 0; i < SIT_MAX_RECORDS && left >= 2; ++i) {
        if (p[0] == 0) break;
        // The length byte leaves out the two head bytes, so a value of 6 advances by 8.
        const std::uint32_t size = p[1] + 2u;
        if (size > left) break;   // a record is read only when it lies inside the table
        if (p[0] == SIT_PROCESSOR_MAP) SIT_McaProcessMPRRecord(p, left, mca);
        else if (p[0] == SIT_SYSTEM_DIVISION) SIT_McaProcessSysDivRecord(p, left, mca);
        p += size;
        left -= size;
    }
    // Every exit from the loop comes through here. The unmapping needs the original base and
    // length, not the advanced `p` and `left`.
    if (OSPtrs.UnMap32BitPhysicalAddress) OSPtrs.UnMap32BitPhysicalAddress(const_cast<std::uint8_t *>(base), loc.ulLength);
    return 0;
}

// ---- SMBIOS table copy and record access -------------------------------------------------

int toveksmb_is_SMBIOS_available(TOVEK_DATA *inst) {
    return inst && inst->pRomInterface && (inst->pRomInterface->ulRomFlags & ROMFLAG_SMBIOS) ? 1 : 0;
}

std::uint32_t toveksmb_table_length(TOVEK_DATA *inst) {
    if (!inst || !inst->pRomInterface) return 0;
    // Read from the entry point on each call. The same value sizes the allocation, bounds the
    // walks and is passed to free, so it must not change while the copy exists.
    return le16(inst->pRomInterface->SMBIOSEntry + SMBIOS_EP_TABLE_LENGTH);
}

int toveksmb_init_SMB_table(TOVEK_DATA *inst) {
    if (!toveksmb_is_SMBIOS_available(inst)) return 0;
    // Repeated calls keep the existing copy, so record pointers already handed out stay valid.
    if (inst->pSmbiosTable) return 1;
    const std::uint32_t len = toveksmb_table_length(inst);
    const std::uint32_t addr = le32(inst->pRomInterface->SMBIOSEntry + SMBIOS_EP_TABLE_ADDRESS);
    if (!len || !addr || !OSPtrs.Map32BitPhysicalAddress || !OSPtrs.malloc) return 0;
    void *mapped = OSPtrs.Map32BitPhysicalAddress(addr, len);
    if (!mapped) return 0;
    auto *copy = static_cast<std::uint8_t *>(OSPtrs.malloc(len));
    if (copy) std::memcpy(copy, mapped, len);
    // The mapping is released whether or not the allocation worked. After a failed allocation
    // pSmbiosTable stays null and a later call tries again.
    if (OSPtrs.UnMap32BitPhysicalAddress) OSPtrs.UnMap32BitPhysicalAddress(mapped, len);
    inst->pSmbiosTable = copy;
    return copy ? 1 : 0;
}

void toveksmb_deinit_SMB_table(TOVEK_DATA *inst) {
    if (!inst || !inst->pSmbiosTable) return;
    if (OSPtrs.free) OSPtrs.free(inst->pSmbiosTable, toveksmb_table_length(inst));
    // Clearing the pointer makes a second call do nothing and makes later lookups find no records.
    inst->pSmbiosTable = nullptr;
}

// A null *cursor asks for the first structure; otherwise it must be one this function returned. On
// 0 the cursor is left unchanged.
int toveksmb_get_record(const std::uint8_t **cursor, TOVEK_DATA *inst) {
    const std::uint8_t *start = table_start(inst);
    if (!start || !cursor) return 0;
    const std::uint8_t *end = start + toveksmb_table_length(inst);
    const std::uint8_t *next;
    if (!*cursor) {
        next = start;
    } else {
        // past the formatted part, then past the string set's two zero bytes
        const std::uint8_t *p = *cursor + (*cursor)[1];
        while (p + 1 < end && !(p[0] == 0 && p[1] == 0)) ++p;
        // The search needs both zero bytes inside the copy. A 27-byte structure at offset 0
        // without strings has them at 27 and 28, so the next one starts at 29.
        if (p + 1 >= end) return 0;
        next = p + 2;
    }
    // the next structure's head and formatted part must lie inside the copy
    if (next + 4 > end || next[1] < 4 || next + next[1] > end) return 0;
    // and its string set must end inside it
    const std::uint8_t *p = next + next[1];
    while (p + 1 < end && !(p[0] == 0 && p[1] == 0)) ++p;
    // Refusing an unterminated string set here is what lets toveksmb_get_string_by_number scan
    // without a bound of its own.
    if (p + 1 >= end) return 0;
    *cursor = next;
    return 1;
}

int toveksmb_count_records_by_type(int type, TOVEK_DATA *inst) {
    int n = 0;
    for (const std::uint8_t *r = nullptr; toveksmb_get_record(&r, inst);)
        if (r[0] == type) ++n;
    return n;
}

// `n` counts from zero and goes down only on records of the wanted type, so 2 returns the third
// match. On failure *record is not written.
int toveksmb_get_record_by_type(int type, int n, const std::uint8_t **record, TOVEK_DATA *inst) {
    for (const std::uint8_t *r = nullptr; toveksmb_get_record(&r, inst);)
        if (r[0] == type && n-- == 0) {
            *record = r;
            return 1;
        }
    return 0;
}

// ---- the services table's SMBIOS slots ------------------------------------------------------
int OSC_SMBIOSIsAvailable() { return toveksmb_is_SMBIOS_available(pInstanceData); }

int OSC_CountSMBIOSRecordsByType(int type) { return toveksmb_count_records_by_type(type, pInstanceData); }

int OSC_GetSMBIOSRecordByType(int type, int n, const std::uint8_t **record) {
    // Cleared first so that a failed lookup leaves null, which the function called below does not
    // do itself.
    if (record) *record = nullptr;
    return toveksmb_get_record_by_type(type, n, record, pInstanceData);
}

void OSC_AbstractSMBIOSFuncs(OSUTILITYHANDLERS *t) {
    t->SMBIOSIsAvailable = OSC_SMBIOSIsAvailable;
    t->CountSMBIOSRecordsByType = OSC_CountSMBIOSRecordsByType;
    t->GetSMBIOSRecordByType = OSC_GetSMBIOSRecordByType;
}

int toveksmb_get_record_by_handle(std::uint16_t handle, const std::uint8_t **record, TOVEK_DATA *inst) {
    // Each lookup walks from the start of the table. The handle is the word at bytes 2-3 of a
    // structure's head.
    for (const std::uint8_t *r = nullptr; toveksmb_get_record(&r, inst);)
        if (le16(r + 2) == handle) {
            *record = r;
            return 1;
        }
    return 0;
}

// Counts structures of every type, from zero, in table order.
int toveksmb_get_record_by_number(int n, const std::uint8_t **record, TOVEK_DATA *inst) {
    for (const std::uint8_t *r = nullptr; toveksmb_get_record(&r, inst);)
        if (n-- == 0) {
            *record = r;
            return 1;
        }
    return 0;
}

const char *toveksmb_get_string_by_number(const std::uint8_t *record, int n) {
    // SMBIOS string numbers start at 1, and 0 means that no string is given. Callers get an empty
    // string rather than null.
    if (!record || n <= 0) return "";
    const char *s = reinterpret_cast<const char *>(record + record[1]);
    // the string set ends with an empty string
    for (int i = 1; *s; ++i) {
        // With the strings "ab" and "cd", number 2 returns "cd"; number 3 meets the closing empty
        // string and yields "".
        if (i == n) return s;
        s += std::strlen(s) + 1;
    }
    return "";
}

// ---- processor information ---------------------------------------------------------------

int toveksmb_get_SMBIOS_processor_info(TOVEK_DATA *inst) {
    MCA_BLOCK *mca = inst ? inst->pMcaData : nullptr;
    if (!mca) return 0;
    int result = 0;
    const std::uint8_t *oem = nullptr;
    // the map and the APIC id table hold 32 processors; further records are refused
    for (int n = 0; n < MCA_MAX_PROCESSORS && toveksmb_get_record_by_type(SMB_QX_PROCESSOR, n, &oem, inst); ++n) {
        const std::uint8_t *t4 = processor_of(oem, inst);
        // One dangling reference fails the whole call, although entries filled in earlier rounds
        // remain.
        if (!t4) return 0;
        // Stored before the populated test, so empty sockets get their table value as well. `n`
        // indexes this table and the map alike, so an empty socket leaves its map entry untouched.
        mca->ucApicIdTable[n] = byte_at(oem, 6, MCA_APIC_UNKNOWN);
        if (!populated(t4)) continue;

        MCA_MAP_ENTRY &e = mca->ProcessorMap[n];
        e.usCurrentSpeed = word_at(t4, 22);
        e.usExternalClock = word_at(t4, 18);
        // Bits 4-6 are kept, the family code goes to bits 0-3 and bit 0 of byte 7 goes to bit 7.
        // Family 6 with that bit set gives 0x81 when the kept bits are zero.
        e.ucFamily = std::uint8_t((e.ucFamily & 0x70) | family_code(byte_at(t4, 6)) | ((byte_at(oem, 7) & 1) << 7));
        e.ucSlotSocket = std::uint8_t((byte_at(oem, 8) & 0x0F) | (byte_at(oem, 9) & 0x0F) << 4);
        static const struct {
            const char *name;
            std::uint32_t len;
            std::uint8_t code;
        } vendors[] = {{"Intel", 5, 0}, {"AMD", 3, 1}, {"Cyrix", 5, 2}, {"TI", 2, 3}};
        const char *maker = toveksmb_get_string_by_number(t4, byte_at(t4, 7));
        // Only the start of the maker string is compared, so trailing text does not matter.
        // Without a match ucVendor keeps its value.
        for (const auto &v : vendors)
            if (std::strncmp(maker, v.name, v.len) == 0) {
                e.ucVendor = std::uint8_t((e.ucVendor & ~0x07) | v.code);
                break;
            }
        // A processor structure too short for the cache handle yields 0xFFFF, which fill_cache
        // takes as no cache.
        if (!fill_cache(word_at(t4, 28, 0xFFFF), &e.ucL2Flags, &e.ucL2Size, &e.ucL2Speed,
                        "Missing pType7Record (Processor L2 Cache) in SMBIOS!\n", inst))
            return 0;
        if (!fill_cache(word_at(t4, 30, 0xFFFF), &e.ucL3Flags, &e.ucL3Size, &e.ucL3Speed,
                        "Missing pType7Record (Processor L3 Cache) in SMBIOS!\n", inst))
            return 0;
        result = 1;
    }
    return result;
}

int toveksmb_parse_SMBIOS(TOVEK_DATA *inst) {
    if (!toveksmb_init_SMB_table(inst)) return 0;
    return toveksmb_get_SMBIOS_processor_info(inst);
}

// Keeps the lowest value over all populated processors: 30, 25 and 28 store 25. A record without
// the byte counts as 255 and cannot lower the result.
int toveksmb_get_SMBIOS_tcontrol_info(TOVEK_DATA *inst) {
    HEALTH_DATA *hd = inst ? inst->pHealthData : nullptr;
    if (!hd) return 0;
    std::uint8_t lowest = 255;
    int stored = 0;
    const std::uint8_t *r = nullptr;
    for (int n = 0; toveksmb_get_record_by_type(SMB_QX_TCONTROL, n, &r, inst); ++n) {
        const std::uint8_t *t4 = processor_of(r, inst);
        if (!t4) return 0;
        if (!populated(t4)) continue;
        const std::uint8_t v = byte_at(r, 6, 255);
        if (v < lowest) lowest = v;
        hd->ucTControl = lowest;
        hd->ucTControlValid = 1;
        stored = 1;
    }
    return stored;
}

int toveksmb_get_SMBIOS_AMDOffset_info(TOVEK_DATA *inst) {
    HEALTH_DATA *hd = inst ? inst->pHealthData : nullptr;
    if (!hd) return 0;
    int stored = 0;
    const std::uint8_t *r = nullptr;
    // Testing `stored` first keeps the writes within four offsets. Empty sockets are skipped
    // without a gap, so an offset's index need not equal its record number.
    for (int n = 0; stored < 4 && toveksmb_get_record_by_type(SMB_QX_AMD_OFFSET, n, &r, inst); ++n) {
        const std::uint8_t *t4 = processor_of(r, inst);
        // Offsets stored before the missing structure still count as success, unlike in
        // toveksmb_get_SMBIOS_tcontrol_info.
        if (!t4) return stored ? 1 : 0;
        if (!populated(t4)) continue;
        hd->ucAmdOffsets[stored++] = byte_at(r, 6);
        hd->ucAmdOffsetsValid = 1;
    }
    return stored ? 1 : 0;
}

int toveksmb_parse_SMBIOS_TControl(TOVEK_DATA *inst) { return toveksmb_get_SMBIOS_tcontrol_info(inst); }
int toveksmb_parse_SMBIOS_AMDOffset(TOVEK_DATA *inst) { return toveksmb_get_SMBIOS_AMDOffset_info(inst); }

void toveksmb_read_processor_tables(TOVEK_DATA *inst) {
    if (!inst || !inst->pMcaData) return;
    MCA_BLOCK *mca = inst->pMcaData;
    // The valid flags are cleared up front so that values from an earlier run do not pass for
    // current ones. The SIT path never sets them again.
    if (HEALTH_DATA *hd = inst->pHealthData) {
        hd->ucTControlValid = 0;
        hd->ucAmdOffsetsValid = 0;
    }
    std::memset(mca->ucApicIdTable, MCA_APIC_UNKNOWN, sizeof(mca->ucApicIdTable));
    if (inst->pRomInterface && inst->pRomInterface->SITLocation.ulPhysAddress) {
        toveksit_McaDetectReadSITable(mca, inst);
        // the processors come from the SIT; the structure table is still
        // copied for the record lookups of the services table
        toveksmb_init_SMB_table(inst);
    } else if (toveksmb_is_SMBIOS_available(inst)) {
        if (toveksmb_parse_SMBIOS(inst) == 1) {
            // A threshold that is already set is kept; only zero is replaced by the default.
            if (mca->usWarrantyThreshold == 0) mca->usWarrantyThreshold = MCA_DEFAULT_THRESHOLD;
            // These two need the table copy that toveksmb_parse_SMBIOS made, and they run only if
            // it stored at least one populated processor.
            toveksmb_parse_SMBIOS_TControl(inst);
            toveksmb_parse_SMBIOS_AMDOffset(inst);
        }
    } else {
        SMB_MSG("Neither SMBIOS or SIT is present!\n");
    }
}
