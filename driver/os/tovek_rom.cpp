// The ROM interface: finds the BIOS32 service directories, the maker's ROM
// services and the fixed ROM tables at bring-up, maps and copies what the
// driver needs into the ROM interface block, and releases it at shutdown.
#include <cstring>

#include "driver/os/osptrs.h"
#include "driver/os/rom.h"
#include "driver/frame/tovek.h"

// Fills the TOVEK_ROMCNTRL block of an instance from the ROM area below 1 MB and the services it
// advertises. tovekrom_init_interfaces sets the order: the maker check and directory scan come
// first, because the table and service detectors query Bios32SDArray through
// tovekrom_BiosDirectoryService, which in turn calls the ROM through OSC_MakeRomCall. What is
// needed later is copied into driver memory or left mapped, with its length recorded for
// tovekrom_release_interfaces. The detectors return 0 for found and 1 for not found.
BIOS32_SERVICE_DIRECTORY_ADDRESS Bios32SDArray[MAX_BIOS32_SDS];
std::uint32_t gulTotalBIOS32SDsFound = 0;

namespace {

// One byte less than 64 KB, so a window at 0xF0000 has 0xFFFFE as its last byte and stays inside
// the first megabyte.
constexpr std::uint32_t WINDOW = 65535;
constexpr std::uint32_t OPTION_WINDOW = 32767;
// Two 4 KB pages: an entry's offset within its page is at most 0xFFF, so at least 4097 bytes from
// the entry on are mapped.
constexpr std::uint32_t ENTRY_PAGE = 8192;
constexpr std::uint32_t MIN_SHAFT_COPY = 1024;

std::uint8_t *map(std::uint32_t pa, std::uint32_t len) { return static_cast<std::uint8_t *>(OSC_Map32BitPhys(pa, len)); }
void unmap(void *va, std::uint32_t len) {
    if (va) OSC_UnMap32BitPhys(va, len);
}

// Built byte by byte, low byte first, so the field may sit at any address: bytes 34 12 give
// 0x1234.
std::uint16_t get16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t get32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

TOVEK_ROMCNTRL *rom_of(TOVEK_DATA *inst) { return inst ? inst->pRomInterface : nullptr; }

// Searches [pa, pa+len) for `sig` on every byte; the physical address of the first match.
bool find_in(std::uint32_t pa, std::uint32_t len, const char *sig, std::uint32_t sig_len, std::uint32_t *found) {
    std::uint8_t *area = map(pa, len);
    if (!area) return false;
    std::uint32_t pos = 0;
    bool ok = tovekrom_FindSignature(&pos, sig, sig_len, area, len) == 0;
    unmap(area, len);
    if (ok) *found = pa + pos;
    return ok;
}

// The same in 16-byte steps; `need` bytes must fit behind the match.
bool find_aligned(std::uint32_t pa, std::uint32_t len, const char *sig, std::uint32_t need, std::uint8_t *copy,
                  std::uint32_t *found) {
    std::uint8_t *area = map(pa, len);
    if (!area) return false;
    bool ok = false;
    for (std::uint32_t off = 0; off + need <= len; off += 16)
        if (std::memcmp(area + off, sig, 4) == 0) {
            if (copy) std::memcpy(copy, area + off, need);
            *found = pa + off;
            ok = true;
            break;
        }
    unmap(area, len);
    return ok;
}

// A window of 65535 bytes holding an interrupt-style or far-call entry.
int phys_addr_fixup(std::uint32_t base, std::uint32_t offset, void **mapped, void **entry, std::uint32_t *length) {
    const std::uint32_t pa = base + offset;
    if (pa == 0) return 1;
    std::uint8_t *m;
    std::uint32_t start = pa;
    if (pa >= 0xC8000 && pa <= 0xFFFFF) {
        static constexpr std::uint32_t kWindows[] = {0xF0000, 0xE0000, 0xD0000, 0xC8000};
        // The starts are in falling order, so the first one not above pa is the nearest. For pa
        // 0xE1234 that is 0xE0000, and the entry lies 0x1234 into the mapping. An address outside
        // this area is mapped from itself.
        for (std::uint32_t w : kWindows)
            if (w <= pa) {
                start = w;
                break;
            }
    }
    m = map(start, WINDOW);
    if (!m) return 1;
    *mapped = m;
    *entry = m + (pa - start);
    *length = WINDOW;
    return 0;
}

// A table "$SHF"/"$SHP" found through the directories or by a scan of the
// option-ROM area; `patch` selects the copy size rule of the patch table.
int table_detect(TOVEK_DATA *inst, const char *sig, const char *end, bool patch, std::uint8_t **copy,
                 std::uint32_t *copy_size) {
    std::uint32_t base = 0, offset = 0, length = 0;
    int not_found = 1;
    // The four signature characters, taken low byte first, are also the service id the directories
    // are asked for.
    tovekrom_BiosDirectoryService(get32(reinterpret_cast<const std::uint8_t *>(sig)), &base, &offset, &length,
                                  &not_found);
    std::uint32_t region = 0, region_len = 0;
    if (!not_found && base + offset != 0) {
        region = base + offset;
        region_len = length;
    } else {
        // With no usable answer from a directory, the option-ROM area is searched byte by byte. A
        // hit must also have the 7-byte end marker at the distance given by the length field at
        // offset 6, which rejects chance matches of the four characters.
        std::uint8_t *area = map(0xC8000, OPTION_WINDOW);
        if (!area) return 1;
        for (std::uint32_t p = 0; p + 8 <= OPTION_WINDOW; ++p) {
            if (std::memcmp(area + p, sig, 4) != 0) continue;
            std::uint32_t len = get16(area + p + 6);
            if (p + len + 7 <= OPTION_WINDOW && std::memcmp(area + p + len, end, 7) == 0) {
                region = 0xC8000 + p;
                region_len = OPTION_WINDOW - p;
                break;
            }
        }
        unmap(area, OPTION_WINDOW);
    }
    if (!region || !region_len) return 1;
    std::uint8_t *m = map(region, region_len);
    if (!m) return 1;
    std::uint32_t table = 0;
    // The length field counts up to the end marker, so its 7 bytes are added: 0x200 gives 519
    // bytes. A region without the signature leaves table at 0.
    if (region_len >= 8 && std::memcmp(m, sig, 4) == 0) table = get16(m + 6) + 7u;
    // The patch table is copied at its exact size. The other one copies at least 1024 bytes and
    // gets 1024 more of buffer: a 519-byte table copies 1024 into 2048, a 3000-byte table 3000
    // into 4024.
    std::uint32_t bytes = patch ? table : (table > MIN_SHAFT_COPY ? table : MIN_SHAFT_COPY);
    std::uint32_t buffer = patch ? table : bytes + MIN_SHAFT_COPY;
    // The mapping must hold every byte copied.
    if (bytes == 0 || bytes > region_len) {
        unmap(m, region_len);
        return 1;
    }
    // The caller gets this buffer size, not the table size, because release passes it to OSC_Free.
    auto *b = static_cast<std::uint8_t *>(OSC_Malloc(buffer));
    if (!b) {
        unmap(m, region_len);
        return 1;
    }
    std::memcpy(b, m, bytes);
    unmap(m, region_len);
    // For the patch table a wrong signature already ended in bytes == 0. For the other one the
    // 1024-byte minimum let it through, so it is caught here.
    if (std::memcmp(b, sig, 4) != 0) {
        OSC_Free(b, buffer);
        return 1;
    }
    *copy = b;
    *copy_size = buffer;
    return 0;
}

// "$EVT" and "$CRU": the ROM service mapped from its entry, and a copy of its code.
int service_copy(std::uint32_t id, void **copy, void **slow, std::uint32_t *length, void **mapped, void **keep) {
    std::uint32_t base = 0, offset = 0, len = 0;
    int not_found = 1;
    tovekrom_BiosDirectoryService(id, &base, &offset, &len, &not_found);
    if (not_found || base + offset == 0 || len == 0) return 1;
    std::uint8_t *m = map(base + offset, len);
    if (!m) return 1;
    void *b = OSC_Malloc(len);
    if (!b) {
        unmap(m, len);
        return 1;
    }
    // *copy receives the copy in driver memory as the entry to call, *slow the mapped ROM. *keep
    // and *mapped hold the same two addresses again, so that release does not depend on the
    // entries.
    std::memcpy(b, m, len);
    *copy = b;
    *keep = b;
    *slow = m;
    *mapped = m;
    *length = len;
    return 0;
}

}  // namespace

// On failure *position is not touched. A signature shorter than 2 bytes or longer than the area
// counts as not found.
int tovekrom_FindSignature(std::uint32_t *position, const void *signature, std::uint32_t signature_length,
                           const void *area, std::uint32_t area_length) {
    if (!position || !signature || !area || signature_length < 2 || signature_length > area_length) return 1;
    const auto *a = static_cast<const std::uint8_t *>(area);
    for (std::uint32_t i = 0; i + signature_length <= area_length; ++i)
        if (std::memcmp(a + i, signature, signature_length) == 0) {
            *position = i;
            return 0;
        }
    return 1;
}

// The bytes must add up to 0 modulo 256 over the length in h[9], which counts 16-byte units: 1
// means 16 bytes. The product is kept in 8 bits, so 16 units wrap to 0 and are refused. The caller
// must have that many bytes mapped.
bool tovekrom_ValidHeader(const std::uint8_t *h) {
    if (std::memcmp(h, "_32_", 4) != 0) return false;
    const std::uint8_t count = static_cast<std::uint8_t>(h[9] * 16);
    if (count == 0) return false;
    std::uint8_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) sum = static_cast<std::uint8_t>(sum + h[i]);
    return sum == 0;
}

// Answers 1 for yes and 0 for no, the reverse of the detectors; a segment that cannot be mapped
// counts as no.
int tovekrom_IsVarnelSystemROM() {
    std::uint8_t *seg = map(0xF0000, WINDOW);
    if (!seg) return 0;
    bool ok = std::memcmp(seg + (ROM_MAKER_MARK - 0xF0000), "VARNEL", 6) == 0;
    unmap(seg, WINDOW);
    return ok ? 1 : 0;
}

// Takes at most one directory from each range, and looks into the option-ROM ranges only if a main
// range gave one.
int tovekrom_Detect32BitBiosSD(TOVEK_DATA *) {
    struct Range {
        std::uint32_t pa, len;
    };
    static constexpr Range kMain[] = {{0xF0000, WINDOW}, {0xE0000, WINDOW}};
    static constexpr Range kOption[] = {{0xC8000, OPTION_WINDOW}, {0xD0000, WINDOW}};
    auto scan = [](const Range &r) {
        if (gulTotalBIOS32SDsFound >= MAX_BIOS32_SDS) return;
        std::uint8_t *area = map(r.pa, r.len);
        if (!area) return;
        for (std::uint32_t off = 0; off + 16 <= r.len; off += 16) {
            const std::uint8_t *h = area + off;
            if (std::memcmp(h, "_32_", 4) != 0) continue;
            // The length is checked against the window before tovekrom_ValidHeader adds up the
            // bytes, which could otherwise read past the mapping.
            if (off + static_cast<std::uint8_t>(h[9] * 16) > r.len || !tovekrom_ValidHeader(h)) continue;
            BIOS32_SERVICE_DIRECTORY_ADDRESS &d = Bios32SDArray[gulTotalBIOS32SDsFound];
            std::memcpy(&d.Bios32ServiceDirectoryHeader, h, 16);
            const std::uint32_t entry = d.Bios32ServiceDirectoryHeader.ul32BitEntryPoint;
            ROM_ADDRESS_BLOCK &a = d.AddressBlock;
            // The entry is split at a page boundary for mapping: 0xFD123 becomes page 0xFD000 and
            // offset 0x123, and the offset is added back to the mapped address.
            a.ulEntryPointPhysAddress = entry & ~0xFFFu;
            a.ulEntryPointOffset = entry & 0xFFFu;
            a.ulEntryPointLength = ENTRY_PAGE;
            a.pEntryPointMappedAddress = map(a.ulEntryPointPhysAddress, ENTRY_PAGE);
            a.pEntryPoint = a.pEntryPointMappedAddress
                                ? static_cast<std::uint8_t *>(a.pEntryPointMappedAddress) + a.ulEntryPointOffset
                                : nullptr;
            // Counted even if its entry could not be mapped; pEntryPoint is then null and
            // tovekrom_CheckBiosDirectoryService passes over it.
            gulTotalBIOS32SDsFound++;
            break;
        }
        unmap(area, r.len);
    };
    for (const Range &r : kMain) scan(r);
    if (gulTotalBIOS32SDsFound)
        for (const Range &r : kOption) scan(r);
    return gulTotalBIOS32SDsFound ? 0 : 1;
}

// The id goes in u1.l; a zero u1.b.l on return means found, with base, length and offset in u2.l,
// u3.l and u4.l. The outputs are written in that case alone.
int tovekrom_CheckBiosDirectoryService(int dir, std::uint32_t id, std::uint32_t *base, std::uint32_t *offset,
                                       std::uint32_t *length) {
    if (dir < 0 || dir >= static_cast<int>(gulTotalBIOS32SDsFound)) return 1;
    void *entry = Bios32SDArray[dir].AddressBlock.pEntryPoint;
    if (!entry) return 1;
    CMN_REGISTERS r{};
    r.u1.l = id;
    r.u2.l = 0;
    // Mode 2 brings its own entry, so this works while the EVS and Int15 entries are still
    // unknown.
    if (OSC_MakeRomCall(&r, entry, 2) != 0 || r.u1.b.l != 0) return 1;
    *base = r.u2.l;
    *length = r.u3.l;
    *offset = r.u4.l;
    return 0;
}

// Directories are asked in the order they were found, and the first that knows the id wins.
// *not_found is reset on entry, so a caller may reuse its variables for a second id, as
// tovekrom_CLMDetect does.
int tovekrom_BiosDirectoryService(std::uint32_t id, std::uint32_t *base, std::uint32_t *offset, std::uint32_t *length,
                                  int *not_found) {
    *not_found = 1;
    for (int i = 0; i < static_cast<int>(gulTotalBIOS32SDsFound); ++i)
        if (tovekrom_CheckBiosDirectoryService(i, id, base, offset, length) == 0) {
            *not_found = 0;
            return 0;
        }
    return 1;
}

int tovekrom_ShaftDetect(TOVEK_DATA *inst) {
    TOVEK_ROMCNTRL *rom = rom_of(inst);
    if (!rom) return 1;
    return table_detect(inst, "$SHF", "$ENDSHF", false, &rom->pShaft, &rom->ulShaftSize);
}

int tovekrom_ShaftPatchDetect(TOVEK_DATA *inst) {
    TOVEK_ROMCNTRL *rom = rom_of(inst);
    if (!rom) return 1;
    return table_detect(inst, "$SHP", "$ENDSHP", true, &rom->pShaftPatch, &rom->ulShaftPatchLength);
}

int tovekrom_EVTDetect(TOVEK_DATA *inst) {
    TOVEK_ROMCNTRL *rom = rom_of(inst);
    if (!rom) return 1;
    return service_copy(rom_id("$EVT"), &rom->pRomEVTEntry, &rom->pRomSlowEVTEntry, &rom->ulEVTLength,
                        &rom->pEVTMapped, &rom->pEVTCopy);
}

int tovekrom_CRUDetect(TOVEK_DATA *inst) {
    TOVEK_ROMCNTRL *rom = rom_of(inst);
    if (!rom) return 1;
    return service_copy(rom_id("$CRU"), &rom->pRomCRUEntry, &rom->pRomSlowCRUEntry, &rom->ulCRULength,
                        &rom->pCRUMapped, &rom->pCRUCopy);
}

// One of the two services is enough for a result of 0. The flags hold 1 for not found, so both
// must be 1 to give 1.
int tovekrom_CLMDetect(TOVEK_DATA *inst) {
    TOVEK_ROMCNTRL *rom = rom_of(inst);
    if (!rom) return 1;
    std::uint32_t base = 0, offset = 0, length = 0;
    int not_found = 1;
    int found_clm = 1, found_evs = 1;
    tovekrom_BiosDirectoryService(rom_id("$CLM"), &base, &offset, &length, &not_found);
    // phys_addr_fixup puts the start of the window in pRomCLMEntry, which release unmaps, and the
    // callable address in pRomInt15Entry.
    if (!not_found && phys_addr_fixup(base, offset, &rom->pRomCLMEntry, &rom->pRomInt15Entry, &rom->ulCLMLength) == 0) {
        rom->ulInt15Length = rom->ulCLMLength;
        found_clm = 0;
    }
    tovekrom_BiosDirectoryService(rom_id("$EVS"), &base, &offset, &length, &not_found);
    if (!not_found && phys_addr_fixup(base, offset, &rom->pRomEVSMapped, &rom->pRomEVSEntry, &rom->ulEVSLength) == 0)
        found_evs = 0;
    return found_clm && found_evs ? 1 : 0;
}

int tovekrom_Int15Detect(TOVEK_DATA *inst) {
    TOVEK_ROMCNTRL *rom = rom_of(inst);
    if (!rom) return 1;
    // An entry already supplied through $CLM stays in use. The fixed handler address is the
    // fallback, used on a ROM that bears the maker's mark.
    if (rom->pRomInt15Entry) return 0;
    if (!tovekrom_IsVarnelSystemROM()) return 1;
    rom->pInt15VirtAddr = map(0xF0000, WINDOW);
    if (!rom->pInt15VirtAddr) return 1;
    rom->pRomInt15Entry = static_cast<std::uint8_t *>(rom->pInt15VirtAddr) + (ROM_INT15_HANDLER - 0xF0000);
    rom->ulInt15Length = WINDOW;
    return 0;
}

int tovekrom_PCIDetect(TOVEK_DATA *inst) {
    TOVEK_ROMCNTRL *rom = rom_of(inst);
    if (!rom) return 1;
    std::uint32_t base = 0, offset = 0, length = 0;
    int not_found = 1;
    tovekrom_BiosDirectoryService(rom_id("$PCI"), &base, &offset, &length, &not_found);
    bool ok = false;
    // Here the mapping starts at base and not at the entry, so offset must be below length for the
    // entry to lie inside it.
    if (!not_found && base != 0 && offset < length) {
        auto *m = map(base, length);
        if (m) {
            rom->pPCIMapped = m;
            rom->pRomPCIEntry = m + offset;
            rom->ulPCILength = length;
            CMN_REGISTERS r{};
            // Finding the service is not enough: a call with 0xB181 must also come back with a
            // zero u1.b.h. If it does not, the mapping stays recorded in the block for release.
            r.u1.w.x = 0xB181;
            ok = OSC_MakeRomCall(&r, rom->pRomPCIEntry, 2) == 0 && r.u1.b.h == 0;
        }
    }
    if (!ok) {
        OSC_OutErr(0x30, "PCI BIOS is not detected!");
        return 1;
    }
    return 0;
}

int tovekrom_DetectVirtualEisaId(int *found, std::uint32_t *id, TOVEK_DATA *) {
    static constexpr std::uint8_t kMark[3] = {0x24, 0x59, 0xCC};
    struct Area {
        std::uint32_t pa, len;
    };
    static constexpr Area kAreas[] = {{0xC8000, 0xF0000 - 0xC8000}, {0xF0000, 0x10000}};
    *found = 0;
    for (const Area &a : kAreas) {
        std::uint8_t *m = map(a.pa, a.len);
        if (!m) continue;
        // The id starts one byte into the mark, so 5 bytes must remain. With 01 and 02 behind the
        // mark, the bytes 59 CC 01 02 are read low byte first as 0x0201CC59.
        for (std::uint32_t p = 0; p + 5 <= a.len; ++p)
            if (std::memcmp(m + p, kMark, 3) == 0) {
                *id = get32(m + p + 1);
                *found = 1;
                break;
            }
        unmap(m, a.len);
        if (*found) return 0;
    }
    return 1;
}

int tovekrom_SMBIOS_Detect(TOVEK_DATA *inst) {
    TOVEK_ROMCNTRL *rom = rom_of(inst);
    if (!rom) return 1;
    rom->ulRomFlags &= ~ROMFLAG_SMBIOS;
    std::uint32_t at = 0;
    // The search stops at the first hit, so 0xF0000 goes before 0xE0000. The entry is copied into
    // the block because find_aligned unmaps the window before it returns.
    if (find_aligned(0xF0000, WINDOW, "_SM_", SMBIOS_ENTRY_SIZE, rom->SMBIOSEntry, &at) ||
        find_aligned(0xE0000, WINDOW, "_SM_", SMBIOS_ENTRY_SIZE, rom->SMBIOSEntry, &at)) {
        rom->ulRomFlags |= ROMFLAG_SMBIOS;
        return 0;
    }
    return 1;
}

// Tries the table at ulBios32ExtTableAddr first and the fixed pointer in the system ROM second.
// Either location is accepted after "!SIT" has been seen there; if both fail, it is zeroed.
int tovekrom_FindSITable(TOVEK_DATA *inst) {
    TOVEK_ROMCNTRL *rom = rom_of(inst);
    if (!rom) return 1;
    SIT_LOCATION &sit = rom->SITLocation;
    if (gulTotalBIOS32SDsFound && rom->ulBios32ExtTableAddr) {
        const std::uint32_t ext = rom->ulBios32ExtTableAddr;
        // A 5-byte header and up to 255 entries of 10 bytes make 2555, as the count is one byte.
        // The length is cut at the 1 MB line: a table at 0xFFF00 maps 256 bytes, enough for 25
        // whole entries, where the loop stops.
        std::uint32_t len = 5 + 255 * 10;
        if (ext + len > 0x100000) len = ext < 0x100000 ? 0x100000 - ext : 5;
        std::uint8_t *t = map(ext, len);
        if (t) {
            const std::uint32_t count = t[4];
            for (std::uint32_t i = 0; i < count && 5 + (i + 1) * 10 <= len; ++i) {
                const std::uint8_t *e = t + 5 + i * 10;
                if (std::memcmp(e, "$SIT", 4) != 0) continue;
                // Bytes 4 to 7 of an entry hold the address, bytes 8 and 9 the length. The loop
                // goes on after a match, so the last $SIT entry counts.
                sit.ulPhysAddress = get32(e + 4);
                sit.ulLength = get16(e + 8);
                sit.bVia32OS = 1;
            }
            unmap(t, len);
        }
        if (sit.bVia32OS && sit.ulPhysAddress && sit.ulLength) {
            std::uint8_t *s = map(sit.ulPhysAddress, sit.ulLength);
            bool ok = s && sit.ulLength >= 4 && std::memcmp(s, "!SIT", 4) == 0;
            unmap(s, sit.ulLength);
            if (ok) return 0;
        }
    }
    std::uint8_t *seg = map(0xF0000, WINDOW);
    if (seg) {
        // The ROM holds a 16-bit offset from 0xF0000; the next line makes sure that the four
        // signature bytes lie within the window.
        const std::uint32_t off = get16(seg + (ROM_SIT_POINTER - 0xF0000));
        bool ok = off + 4 <= WINDOW && std::memcmp(seg + off, "!SIT", 4) == 0;
        unmap(seg, WINDOW);
        if (ok) {
            sit.ulPhysAddress = 0xF0000 + off;
            sit.ulLength = WINDOW;
            sit.bVia32OS = 0;
            return 0;
        }
    }
    std::memset(&sit, 0, sizeof sit);
    return 1;
}

// If it ran before, tovekrom_release_interfaces must come first, since the block's pointers are
// cleared here and their mappings would be lost. On a result of 1 whatever was set up so far stays
// in the block, so release is needed then as well.
int tovekrom_init_interfaces(TOVEK_DATA *inst) {
    if (!inst) return 1;
    if (!inst->pRomInterface) {
        inst->pRomInterface = static_cast<TOVEK_ROMCNTRL *>(OSC_Malloc(sizeof(TOVEK_ROMCNTRL)));
        if (!inst->pRomInterface) return 1;
    }
    TOVEK_ROMCNTRL *rom = inst->pRomInterface;
    std::memset(rom, 0, sizeof *rom);
    std::memset(Bios32SDArray, 0, sizeof Bios32SDArray);
    gulTotalBIOS32SDsFound = 0;

    if (!tovekrom_IsVarnelSystemROM()) return 1;
    if (tovekrom_Detect32BitBiosSD(inst) != 0) return 1;
    if (tovekrom_ShaftDetect(inst) != 0) return 1;
    if (tovekrom_EVTDetect(inst) != 0) return 1;
    tovekrom_CLMDetect(inst);
    // Without an EVS entry, the Int15 entry and the PCI service are required and the EISA id is
    // read from a port. With one, neither is required, but the id has to be found in the ROM
    // image.
    if (!rom->pRomEVSEntry) {
        if (tovekrom_Int15Detect(inst) != 0) return 1;
        rom->ulEisaID = tovekw_read_dword(ROM_EISA_ID_PORT);
        if (tovekrom_PCIDetect(inst) != 0) return 1;
    } else {
        int found = 0;
        std::uint32_t id = 0;
        tovekrom_DetectVirtualEisaId(&found, &id, inst);
        if (!found) return 1;
        rom->ulEisaID = id;
    }
    std::uint32_t ext = 0;
    // Must come before tovekrom_FindSITable, which reads ulBios32ExtTableAddr.
    if (find_in(0xF0000, WINDOW, "32OS", 4, &ext) || find_in(0xE0000, WINDOW, "32OS", 4, &ext))
        rom->ulBios32ExtTableAddr = ext;
    // The remaining results are not checked: a ROM without these tables or the CRU service still
    // completes bring-up.
    tovekrom_SMBIOS_Detect(inst);
    tovekrom_ShaftPatchDetect(inst);
    tovekrom_CRUDetect(inst);
    tovekrom_FindSITable(inst);
    return 0;
}

// Works on a partly filled block, since null pointers are skipped, and may be run again. The block
// itself stays allocated, and the next bring-up reuses it.
int tovekrom_release_interfaces(TOVEK_DATA *inst) {
    TOVEK_ROMCNTRL *rom = rom_of(inst);
    if (rom) {
        if (rom->pShaft) OSC_Free(rom->pShaft, rom->ulShaftSize);
        if (rom->pShaftPatch) OSC_Free(rom->pShaftPatch, rom->ulShaftPatchLength);
        rom->pShaft = rom->pShaftPatch = nullptr;
        unmap(rom->pInt15VirtAddr, WINDOW);
        unmap(rom->pRomCLMEntry, rom->ulCLMLength);
        unmap(rom->pRomEVSMapped, rom->ulEVSLength);
        rom->pInt15VirtAddr = rom->pRomCLMEntry = rom->pRomEVSMapped = nullptr;
        // These two point into the mappings just released, so they are cleared and not unmapped
        // themselves.
        rom->pRomInt15Entry = rom->pRomEVSEntry = nullptr;
        // The NMI path may have switched the entries to the ROM's own; the copies stay ours.
        if (rom->pEVTCopy) OSC_Free(rom->pEVTCopy, rom->ulEVTLength);
        if (rom->pCRUCopy) OSC_Free(rom->pCRUCopy, rom->ulCRULength);
        rom->pEVTCopy = rom->pCRUCopy = nullptr;
        unmap(rom->pEVTMapped, rom->ulEVTLength);
        unmap(rom->pCRUMapped, rom->ulCRULength);
        rom->pRomEVTEntry = rom->pRomSlowEVTEntry = rom->pEVTMapped = nullptr;
        rom->pRomCRUEntry = rom->pRomSlowCRUEntry = rom->pCRUMapped = nullptr;
        unmap(rom->pPCIMapped, rom->ulPCILength);
        rom->pPCIMapped = rom->pRomPCIEntry = nullptr;
    }
    int unmapped = 0;
    // The directories are global, so they are released even when the instance has no ROM block.
    for (std::uint32_t i = 0; i < gulTotalBIOS32SDsFound; ++i) {
        ROM_ADDRESS_BLOCK &a = Bios32SDArray[i].AddressBlock;
        if (a.pEntryPointMappedAddress) {
            unmap(a.pEntryPointMappedAddress, a.ulEntryPointLength);
            ++unmapped;
        }
        std::memset(&Bios32SDArray[i], 0, sizeof Bios32SDArray[i]);
    }
    gulTotalBIOS32SDsFound = 0;
    // A 0 means that at least one directory entry was unmapped; a second call finds none and gives
    // 1.
    return unmapped ? 0 : 1;
}
