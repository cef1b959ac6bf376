// ROM interface: directory search and checksum, service lookups, the fixed
// ROM locations, table copies, ROM service code copies, release, and the
// MSR and CPUID primitives.
#include <cstring>

#include "driver/tests/rom_fixture.h"
#include "platform/ddi/ddi_kernel.h"
#include "driver/tests/test_module.h"

using romtest::base_profile;
using romtest::evs_profile;
using romtest::Machine;

// Bare instances.
TOVEKTEST_MODULE(tovektest::kBareOperations);

namespace {

// Packs the first four characters of a service name into the number the directory lookup takes,
// first character in the lowest byte: "$SHF" (0x24, 0x53, 0x48, 0x46) becomes 0x46485324. It does
// not look for a terminator, so the string must hold at least four characters.
std::uint32_t id(const char *s) {
    std::uint32_t v = 0;
    // Running from index 3 down leaves s[0] in the low byte. The cast keeps a character above 0x7F
    // from being sign-extended over the bytes already packed.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(s[i]);
    return v;
}

// Each comparison adds 0 or 1, so a service that was not called gives 0. The log also holds the
// calls made during initialization, unless a test clears it first.
int calls_to(const sim::Firmware &fw, const std::string &service) {
    int n = 0;
    for (auto &c : fw.calls()) n += c.service == service;
    return n;
}

}  // namespace

TEST(RomInterface, GoodImageFindsEveryPart) {
    Machine m(base_profile());
    ASSERT_TRUE(m.loaded) << m.error;
    ASSERT_NE(m.inst, nullptr);
    // 0 means success, and the failure tests below expect 1. The directory count, the directory
    // array and the ROM block are checked after this call because it is what fills them.
    ASSERT_EQ(tovekrom_init_interfaces(m.inst), 0);
    TOVEK_ROMCNTRL *rom = m.rom();
    ASSERT_NE(rom, nullptr);
    EXPECT_EQ(gulTotalBIOS32SDsFound, 1u);
    // The entry point 0xFD010 is split into its page, 0xFD000, and the offset 0x10 within it. The
    // length of 8192 covers that page and the next one.
    EXPECT_EQ(Bios32SDArray[0].AddressBlock.ulEntryPointPhysAddress, 0xFD000u);
    EXPECT_EQ(Bios32SDArray[0].AddressBlock.ulEntryPointOffset, 0x10u);
    EXPECT_EQ(Bios32SDArray[0].AddressBlock.ulEntryPointLength, 8192u);

    // A 200-byte table is copied as 1024 bytes into a zeroed buffer of 2048.
    ASSERT_NE(rom->pShaft, nullptr);
    EXPECT_EQ(rom->ulShaftSize, 2048u);
    EXPECT_EQ(std::memcmp(rom->pShaft, "$SHF", 4), 0);
    std::uint8_t image[1024];
    ASSERT_TRUE(m.k.machine().phys.read(0xF1000, image, sizeof image));
    EXPECT_EQ(std::memcmp(rom->pShaft, image, 1024), 0);
    // The end mark takes the last 7 bytes of the 200-byte table: 193 + 7 = 200.
    EXPECT_EQ(std::memcmp(rom->pShaft + 193, "$ENDSHF", 7), 0);
    for (std::uint32_t i = 1024; i < 2048; ++i) ASSERT_EQ(rom->pShaft[i], 0) << i;

    // The patch table's buffer has the table's own size.
    ASSERT_NE(rom->pShaftPatch, nullptr);
    // 17 bytes in all: the end mark checked next starts at 10, behind the first 8 + 2 bytes, and
    // its 7 bytes end the buffer.
    EXPECT_EQ(rom->ulShaftPatchLength, 8u + 2 + 7);
    EXPECT_EQ(std::memcmp(rom->pShaftPatch + 10, "$ENDSHP", 7), 0);

    // Event-log and CRU code: a kernel copy and the ROM mapping, both callable.
    ASSERT_NE(rom->pRomEVTEntry, nullptr);
    ASSERT_NE(rom->pRomSlowEVTEntry, nullptr);
    // Different pointers show that the code was really copied, and that the normal entry is not
    // just another name for the ROM mapping.
    EXPECT_NE(rom->pRomEVTEntry, rom->pRomSlowEVTEntry);
    EXPECT_EQ(rom->ulEVTLength, 0x200u);
    ASSERT_NE(rom->pRomCRUEntry, nullptr);
    EXPECT_NE(rom->pRomCRUEntry, rom->pRomSlowCRUEntry);

    EXPECT_NE(rom->pRomInt15Entry, nullptr);   // the INT 15h handler of the F000 segment
    EXPECT_NE(rom->pInt15VirtAddr, nullptr);
    // The distance equals the handler's offset in its segment, so the mapping must begin at
    // 0xF0000 itself: 0xF0000 + 0xF859 = 0xFF859.
    EXPECT_EQ(static_cast<std::uint8_t *>(rom->pRomInt15Entry) - static_cast<std::uint8_t *>(rom->pInt15VirtAddr),
              0xF859);
    EXPECT_EQ(rom->pRomEVSEntry, nullptr);
    EXPECT_EQ(rom->ulEisaID, 0x0116CC59u);      // port 0xC80
    EXPECT_EQ(calls_to(m.fw, "$PCI"), 1);

    EXPECT_EQ(rom->ulBios32ExtTableAddr, 0xFE800u);
    // Address and length come from the extension table at 0xFE800, whose bytes the golden test at
    // the end of the ROM tests spells out: 0x000F9000 and 0x0040, which is 64.
    EXPECT_EQ(rom->SITLocation.ulPhysAddress, 0xF9000u);
    EXPECT_EQ(rom->SITLocation.ulLength, 64u);
    EXPECT_EQ(rom->SITLocation.bVia32OS, 1);
    EXPECT_TRUE(rom->ulRomFlags & ROMFLAG_SMBIOS);
    EXPECT_EQ(std::memcmp(rom->SMBIOSEntry, "_SM_", 4), 0);
    EXPECT_EQ(std::memcmp(rom->SMBIOSEntry + 16, "_DMI_", 5), 0);
}

TEST(RomInterface, ServiceLookupsAnswerFromTheDirectory) {
    Machine m(base_profile());
    ASSERT_EQ(tovekrom_init_interfaces(m.inst), 0);
    struct Case {
        const char *name;
        std::uint32_t base, offset, length;
    } cases[] = {
        {"$SHF", 0xF1000, 0, 0x1000}, {"$SHP", 0xF2000, 0, 0x100},  {"$EVT", 0xF4000, 0x20, 0x200},
        {"$CRU", 0xF5000, 0x40, 0x200}, {"$PCI", 0xF6000, 0x10, 0x100},
    };
    for (const Case &c : cases) {
        std::uint32_t base = 0, offset = 0, length = 0;
        // Starts at a value that is neither answer, so the 0 checked below must have been written
        // by the lookup.
        int not_found = 7;
        EXPECT_EQ(tovekrom_BiosDirectoryService(id(c.name), &base, &offset, &length, &not_found), 0)
            << c.name;
        EXPECT_EQ(not_found, 0) << c.name;
        EXPECT_EQ(base, c.base) << c.name;
        EXPECT_EQ(offset, c.offset) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
    }
    // A lookup that no directory can answer reports it twice, as return value 1 and as not_found
    // 1. The flag starts at 0 here, so the 1 has to come from the call.
    for (const char *absent : {"$EVS", "$CLM", "$XYZ"}) {
        std::uint32_t base = 0, offset = 0, length = 0;
        int not_found = 0;
        EXPECT_EQ(tovekrom_BiosDirectoryService(id(absent), &base, &offset, &length, &not_found), 1)
            << absent;
        EXPECT_EQ(not_found, 1) << absent;
    }
}

TEST(RomInterface, SecondDirectoryAnswersWhatTheFirstDoesNotKnow) {
    auto p = base_profile();
    // The services are split so that neither directory knows them all. $CRU and $SHP can be found
    // only by going on to the second one.
    p["rom"]["directories"] = nlohmann::json::parse(R"([
        {"address": "0xFD000", "entry": "0xFD010", "services": ["$SHF", "$EVT", "$PCI"]},
        {"address": "0xE4000", "entry": "0xE4010", "services": ["$CRU", "$SHP"]}])");
    Machine m(p);
    ASSERT_EQ(tovekrom_init_interfaces(m.inst), 0);
    EXPECT_EQ(gulTotalBIOS32SDsFound, 2u);
    std::uint32_t base = 0, offset = 0, length = 0;
    int not_found = 1;
    // Initialization made lookups of its own. Without this the log would hold those too, and the
    // count of two calls would say nothing about the single lookup below.
    m.fw.clear_calls();
    EXPECT_EQ(tovekrom_BiosDirectoryService(id("$CRU"), &base, &offset, &length, &not_found), 0);
    EXPECT_EQ(base, 0xF5000u);
    ASSERT_EQ(m.fw.calls().size(), 2u);   // asked the first, then the second
    EXPECT_EQ(m.fw.calls()[0].service, "dir0");
    EXPECT_EQ(m.fw.calls()[1].service, "dir1");
    // Initialization depends on the same fallback: both of these parts are listed in the second
    // directory alone.
    EXPECT_NE(m.rom()->pRomCRUEntry, nullptr);
    EXPECT_NE(m.rom()->pShaftPatch, nullptr);
}

TEST(RomInterface, MissingMakerMarkFailsBeforeAnyDirectoryIsSearched) {
    auto p = base_profile();
    p["rom"]["maker_mark"] = false;
    Machine m(p);
    EXPECT_EQ(tovekrom_init_interfaces(m.inst), 1);
    EXPECT_EQ(gulTotalBIOS32SDsFound, 0u);
    // An empty log shows that the failure came before any ROM service was called, not from a
    // lookup that went wrong.
    EXPECT_TRUE(m.fw.calls().empty());
}

TEST(RomInterface, DirectoryWithBadChecksumIsNotFound) {
    auto p = base_profile();
    // This is the profile's one directory, so rejecting it leaves nothing to search and the whole
    // initialization fails.
    p["rom"]["directories"][0]["checksum"] = "bad";
    Machine m(p);
    EXPECT_EQ(tovekrom_init_interfaces(m.inst), 1);
    EXPECT_EQ(gulTotalBIOS32SDsFound, 0u);
}

TEST(RomInterface, HeaderByteCountIsKeptToEightBits) {
    // "_32_", entry 0xFD010, revision 0, then the length byte and the checksum.
    std::uint8_t h[32] = {'_', '3', '2', '_', 0x10, 0xD0, 0x0F, 0x00, 0x00, 0x01, 0xED};
    // The header counts one 16-byte unit. Its bytes without the checksum add up to 0x213, and
    // 0x213 + 0xED = 0x300, whose low eight bits are 0.
    EXPECT_TRUE(tovekrom_ValidHeader(h));
    // One less gives 0x2FF. The low byte is then 0xFF, not 0, so the header is refused.
    h[10] = 0xEC;
    EXPECT_FALSE(tovekrom_ValidHeader(h));
    // ucLength 16 counts 256 bytes, which is 0 in eight bits: never valid.
    std::uint8_t z[16] = {'_', '3', '2', '_', 0x10, 0xD0, 0x0F, 0x00, 0x00, 0x10, 0xF4};   // sums to 0
    EXPECT_FALSE(tovekrom_ValidHeader(z));
    // ucLength 17 counts 272 = 16 in eight bits: only the header is summed.
    std::uint8_t s[32] = {'_', '3', '2', '_', 0x10, 0xD0, 0x0F, 0x00, 0x00, 0x11};
    std::uint8_t sum = 0;
    // s[10] is still 0 here, so the loop adds up everything except the checksum: 0x223, kept as
    // 0x23. The next line then stores 0x100 - 0x23 = 0xDD.
    for (int i = 0; i < 16; ++i) sum = static_cast<std::uint8_t>(sum + s[i]);
    s[10] = static_cast<std::uint8_t>(0x100 - sum);
    // If byte 20 were counted the sum would no longer be 0, so acceptance shows that summing
    // stopped after 16 bytes.
    s[20] = 0x77;   // outside the counted bytes
    EXPECT_TRUE(tovekrom_ValidHeader(s));
    // A wrong signature is never valid.
    h[10] = 0xED;
    h[0] = '$';
    EXPECT_FALSE(tovekrom_ValidHeader(h));
}

TEST(RomInterface, OptionRomAreaIsSearchedOnlyAfterAMainDirectory) {
    auto only_option = base_profile();
    only_option["rom"]["directories"] = nlohmann::json::parse(R"([{"address": "0xC9000", "entry": "0xC9010"}])");
    {
        // The block destroys this machine before the next is built. The directory count and array
        // are globals, not part of an instance, so two live machines would share them.
        Machine lone(only_option);
        EXPECT_EQ(tovekrom_init_interfaces(lone.inst), 1);
        EXPECT_EQ(gulTotalBIOS32SDsFound, 0u);
    }

    auto both = base_profile();
    both["rom"]["directories"] = nlohmann::json::parse(
        R"([{"address": "0xFD000", "entry": "0xFD010"}, {"address": "0xC9000", "entry": "0xC9010"}])");
    {
        Machine two(both);
        EXPECT_EQ(tovekrom_init_interfaces(two.inst), 0);
        EXPECT_EQ(gulTotalBIOS32SDsFound, 2u);
        // The option ROM directory comes second in the array, after the main one, so lookups ask
        // the main one first.
        EXPECT_EQ(Bios32SDArray[1].AddressBlock.ulEntryPointPhysAddress, 0xC9000u);
    }

    // Each range stops at its first header, and none is scanned once two were found.
    auto many = base_profile();
    many["rom"]["directories"] = nlohmann::json::parse(R"([
        {"address": "0xFD000", "entry": "0xFD010"}, {"address": "0xFD100", "entry": "0xFD110"},
        {"address": "0xE4000", "entry": "0xE4010"}, {"address": "0xD2000", "entry": "0xD2010"}])");
    Machine three(many);
    EXPECT_EQ(tovekrom_init_interfaces(three.inst), 0);
    EXPECT_EQ(gulTotalBIOS32SDsFound, 2u);
    // The directory at 0xFD100 is passed over because its range already ended at 0xFD000. The one
    // at 0xD2000 is passed over because 0xE4000 brought the count to two.
    EXPECT_EQ(Bios32SDArray[0].Bios32ServiceDirectoryHeader.ul32BitEntryPoint, 0xFD010u);
    EXPECT_EQ(Bios32SDArray[1].Bios32ServiceDirectoryHeader.ul32BitEntryPoint, 0xE4010u);
}

TEST(RomInterface, LengthByteThatCountsNoBytesMakesTheImageFail) {
    auto p = base_profile();
    // 16 units of 16 bytes are 256, which wraps to 0 in eight bits. Such a header is refused
    // whatever its checksum byte holds.
    p["rom"]["directories"][0]["length"] = 16;
    Machine m(p);
    EXPECT_EQ(tovekrom_init_interfaces(m.inst), 1);
    EXPECT_EQ(gulTotalBIOS32SDsFound, 0u);
}

TEST(RomInterface, LongerHeaderIsSummedOverItsLength) {
    auto p = base_profile();
    // Two units make 32 bytes. The entry stub at 0xFD010 directly follows the header at 0xFD000,
    // so its first 16 bytes take part in the sum and the checksum has to balance them as well.
    p["rom"]["directories"][0]["length"] = 2;   // the 16 bytes behind the header count too
    Machine m(p);
    EXPECT_EQ(tovekrom_init_interfaces(m.inst), 0);
    EXPECT_EQ(gulTotalBIOS32SDsFound, 1u);
}

TEST(RomInterface, SmiModeRaisesTheSmiWithoutCallingAnEntry) {
    Machine m(base_profile());
    CMN_REGISTERS r{};
    r.u1.l = 0x55;
    // No initialization is needed before this: the mode uses no entry address, so a null one is
    // accepted. With no handler set in this test, the registers come back as they went in.
    toveka_rom_call(&r, nullptr, ROMCALL_SMI);
    auto calls = m.fw.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].service, "SMI");
    EXPECT_EQ(r.u1.l, 0x55u);
}

TEST(RomInterface, ShaftFoundByScanWhenNoDirectoryKnowsIt) {
    auto p = base_profile();
    p["rom"]["services"].erase("$SHF");
    // The table is moved into the option ROM area and no directory lists it, so the scan has to
    // reach that far to find it.
    p["rom"]["shaft"]["address"] = "0xCA010";
    {
        Machine m(p);
        ASSERT_EQ(tovekrom_init_interfaces(m.inst), 0);
        ASSERT_NE(m.rom()->pShaft, nullptr);
        EXPECT_EQ(m.rom()->ulShaftSize, 2048u);
        EXPECT_EQ(std::memcmp(m.rom()->pShaft + 193, "$ENDSHF", 7), 0);
    }

    auto none = base_profile();
    none["rom"]["services"].erase("$SHF");
    none["rom"].erase("shaft");
    Machine bare(none);
    // With neither a directory entry nor a table to scan for, initialization fails. This part is
    // required, unlike the SMBIOS entry point, which may be absent.
    EXPECT_EQ(tovekrom_init_interfaces(bare.inst), 1);
}

TEST(RomInterface, EvsFormMakesNoPciCheckAndReadsNoEisaPort) {
    auto p = evs_profile();
    {
        Machine m(p);
        int port_reads = 0;
        // The handler returns an ID that differs from the profile's own, so a stray port read
        // would show both in the counter and in ulEisaID.
        ASSERT_TRUE(m.k.machine().ports.add(0xC80, 4, {[&](std::uint16_t, int) -> std::uint32_t {
                                                          ++port_reads;
                                                          return 0x0216CC59;
                                                      },
                                                      nullptr}));
        ASSERT_EQ(tovekrom_init_interfaces(m.inst), 0);
        EXPECT_EQ(port_reads, 0);
        EXPECT_EQ(calls_to(m.fw, "$PCI"), 0);
        TOVEK_ROMCNTRL *rom = m.rom();
        EXPECT_EQ(rom->ulEisaID, 0xD700CC59u);
        ASSERT_NE(rom->pRomEVSEntry, nullptr);
        EXPECT_EQ(rom->ulEVSLength, 65535u);
        // The window starts at the highest of C8000, D0000, E0000, F0000 below the entry.
        EXPECT_EQ(static_cast<std::uint8_t *>(rom->pRomEVSEntry) - static_cast<std::uint8_t *>(rom->pRomEVSMapped),
                  0x3030);
        // This form leaves the INT 15h entry unset, where the base profile finds the handler in
        // the F000 segment.
        EXPECT_EQ(rom->pRomInt15Entry, nullptr);
    }

    auto no_id = evs_profile();
    // Since this form does not read the port, the ID in the ROM is its one source, and
    // initialization fails without it.
    no_id["rom"].erase("virtual_eisa_id");
    Machine bad(no_id);
    EXPECT_EQ(tovekrom_init_interfaces(bad.inst), 1);
}

TEST(RomInterface, ClmEntryReplacesTheInt15Handler) {
    auto p = base_profile();
    p["rom"]["services"]["$CLM"] = {{"base", "0xE2000"}, {"length", "0x100"}, {"offset", "0x8"}};
    Machine m(p);
    ASSERT_EQ(tovekrom_init_interfaces(m.inst), 0);
    TOVEK_ROMCNTRL *rom = m.rom();
    EXPECT_EQ(rom->pInt15VirtAddr, nullptr);
    // The entry is 0xE2000 + 0x8 = 0xE2008 and the window starts at 0xE0000, which leaves 0x2008.
    // The INT 15h entry thus points into the CLM window, and the separate F000 mapping stays null.
    EXPECT_EQ(static_cast<std::uint8_t *>(rom->pRomInt15Entry) - static_cast<std::uint8_t *>(rom->pRomCLMEntry),
              0x2008);
    EXPECT_EQ(rom->ulCLMLength, 65535u);
    EXPECT_EQ(rom->ulInt15Length, 65535u);
    std::uint8_t v = 0;
    m.fw.clear_calls();
    // Goes through the replaced entry: the log, cleared just before, must hold this one call under
    // $CLM. v starts at 0, so the 1 must have been written by the call.
    EXPECT_EQ(OSC_GetEvAsrEnable(&v), 1);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(m.fw.calls().size(), 1u);
    EXPECT_EQ(m.fw.calls()[0].service, "$CLM");
    EXPECT_EQ(m.fw.calls()[0].kind, 1);
}

TEST(RomInterface, MissingPciBiosFailsWithItsMessage) {
    auto p = base_profile();
    // Shows that the PCI check is required in the base form, while the EVS form above never makes
    // it.
    p["rom"]["services"].erase("$PCI");
    Machine m(p);
    EXPECT_EQ(tovekrom_init_interfaces(m.inst), 1);
    EXPECT_TRUE(m.console_has("tovek: PCI BIOS is not detected!"));
}

TEST(RomInterface, SmbiosInTheESegmentOnlyWithoutOneInTheFSegment) {
    auto e_only = base_profile();
    e_only["rom"]["smbios"]["address"] = "0xE8000";
    std::uint32_t table = 0;
    {
        Machine m1(e_only);
        ASSERT_EQ(tovekrom_init_interfaces(m1.inst), 0);
        EXPECT_TRUE(m1.rom()->ulRomFlags & ROMFLAG_SMBIOS);
        // Bytes 24 to 27 of an SMBIOS entry point hold the address of its structure table. Reading
        // them tells which entry point was chosen, as the signature is the same in both.
        std::memcpy(&table, m1.rom()->SMBIOSEntry + 24, 4);
        EXPECT_EQ(table, 0xE8020u);
    }

    auto both = base_profile();
    both["rom"]["smbios"]["address"] = "0xE8000";
    {
        Machine m2(both);
        // A second entry point in the F segment, with its table elsewhere.
        std::uint8_t ep[31] = {'_', 'S', 'M', '_'};
        std::uint32_t t = 0xF7720;
        std::memcpy(ep + 24, &t, 4);
        ASSERT_TRUE(m2.k.machine().phys.write(0xF7700, ep, sizeof ep));
        // The second entry point must be in memory before this call, because the search happens
        // here. The F segment then wins over the E segment: the table address is 0xF7720, not
        // 0xE8020.
        ASSERT_EQ(tovekrom_init_interfaces(m2.inst), 0);
        std::memcpy(&table, m2.rom()->SMBIOSEntry + 24, 4);
        EXPECT_EQ(table, 0xF7720u);
    }

    auto none = base_profile();
    none["rom"].erase("smbios");
    Machine m3(none);
    ASSERT_EQ(tovekrom_init_interfaces(m3.inst), 0);
    EXPECT_FALSE(m3.rom()->ulRomFlags & ROMFLAG_SMBIOS);
}

TEST(RomInterface, SystemInformationTableThroughThePointerWord) {
    auto p = base_profile();
    // Without the extension table the location has to come from the pointer word. That path
    // supplies no exact length, so 65535 is reported, and bVia32OS stays 0 to tell the two paths
    // apart.
    p["rom"].erase("ext_table");
    p["rom"]["sit"] = {{"address", "0xF8100"}, {"bytes", "00"}};
    p["rom"]["sit_pointer"] = true;
    {
        Machine m(p);
        ASSERT_EQ(tovekrom_init_interfaces(m.inst), 0);
        EXPECT_EQ(m.rom()->ulBios32ExtTableAddr, 0u);
        EXPECT_EQ(m.rom()->SITLocation.ulPhysAddress, 0xF8100u);
        EXPECT_EQ(m.rom()->SITLocation.ulLength, 65535u);
        EXPECT_EQ(m.rom()->SITLocation.bVia32OS, 0);
    }

    auto none = base_profile();
    none["rom"].erase("ext_table");
    none["rom"].erase("sit");
    Machine bare(none);
    ASSERT_EQ(tovekrom_init_interfaces(bare.inst), 0);   // step 9 results are not checked
    EXPECT_EQ(bare.rom()->SITLocation.ulPhysAddress, 0u);
    EXPECT_EQ(bare.rom()->SITLocation.ulLength, 0u);
}

TEST(RomInterface, CopiedServiceCodeAndRomEntryReachTheSameService) {
    Machine m(base_profile());
    ASSERT_EQ(tovekrom_init_interfaces(m.inst), 0);
    int cru = 0;
    m.fw.set_handler(sim::Service::cru, [&](sim::RomRegs &r) {
        ++cru;
        // Clears bits 8 to 15, the AH register, and keeps the rest of eax. With AH 0 and carry
        // clear, OSC_CRURequest returns 1.
        r.eax &= 0xFFFF00FF;
        r.eflags &= ~sim::ROM_CARRY;
    });
    CMN_REGISTERS r{};
    r.u1.w.x = 0x0210;
    EXPECT_EQ(OSC_CRURequest(&r), 1);   // through the kernel copy
    TOVEK_ROMCNTRL *rom = m.rom();
    // Kept so that the check below can show that changing the entry pointer leaves the owning
    // pointer pCRUCopy alone.
    void *copy = rom->pRomCRUEntry;
    rom->pRomCRUEntry = rom->pRomSlowCRUEntry;   // as after an NMI
    // The first call wrote its results into r, so it is cleared before being used again.
    r = CMN_REGISTERS{};
    EXPECT_EQ(OSC_CRURequest(&r), 1);
    // One handler counted both calls, so the copy and the ROM mapping lead to the same service.
    // The count must still be 2 after the null-entry call below.
    EXPECT_EQ(cru, 2);
    EXPECT_EQ(rom->pCRUCopy, copy);   // the copy is still ours to free
    rom->pRomCRUEntry = nullptr;
    r = CMN_REGISTERS{};
    EXPECT_EQ(OSC_CRURequest(&r), 0);   // no entry: carry set, no call
    EXPECT_TRUE(r.reflags & CMN_CARRY);
    EXPECT_EQ(cru, 2);
}

TEST(RomInterface, ReleaseFreesCopiesAndUnmapsEntryPages) {
    Machine m(base_profile());
    // Taken after the machine is built and before initialization, so the difference counts just
    // what initialization allocates.
    const long before = ddi::counters().kmem_blocks.load();
    ASSERT_EQ(tovekrom_init_interfaces(m.inst), 0);
    // More than one new block: the ROM block itself plus at least one copy. The release must bring
    // this down to exactly one.
    EXPECT_GT(ddi::counters().kmem_blocks.load(), before + 1);
    EXPECT_EQ(tovekrom_release_interfaces(m.inst), 0);
    // Only the ROM block itself is left (the harness frees it).
    EXPECT_EQ(ddi::counters().kmem_blocks.load(), before + 1);
    EXPECT_EQ(gulTotalBIOS32SDsFound, 0u);
    // The ROM block outlives the release, so its pointers must be cleared; otherwise they would
    // still refer to freed copies.
    EXPECT_EQ(m.rom()->pShaft, nullptr);
    EXPECT_EQ(m.rom()->pRomEVTEntry, nullptr);
    EXPECT_EQ(tovekrom_release_interfaces(m.inst), 1);   // nothing left to unmap
}

TEST(RomInterface, FindSignatureBounds) {
    const char area[] = "xx_SM_yy";
    // 99 cannot be a position in this area, so the 2 checked below must come from the search.
    std::uint32_t pos = 99;
    EXPECT_EQ(tovekrom_FindSignature(&pos, "_SM_", 4, area, 8), 0);
    EXPECT_EQ(pos, 2u);
    // The signature covers bytes 2 to 5 and needs an area of at least 2 + 4 = 6 bytes, so 5 is one
    // too few.
    EXPECT_EQ(tovekrom_FindSignature(&pos, "_SM_", 4, area, 5), 1);   // runs past the area
    EXPECT_EQ(tovekrom_FindSignature(&pos, "_", 1, area, 8), 1);      // too short a signature
    // Nine bytes can never fit into an area of eight, so this must fail without comparing past the
    // end.
    EXPECT_EQ(tovekrom_FindSignature(&pos, "xx_SM_yyz", 9, area, 8), 1);
}

// The directory, its entry stub and the extension table as bytes, written
// by hand from the layouts, not from the builder's code.
TEST(RomImage, GoldenDirectoryAndExtensionTable) {
    Machine m(base_profile());
    ASSERT_TRUE(m.loaded) << m.error;
    const std::uint8_t dir[16] = {
        0x5F, 0x33, 0x32, 0x5F,   // "_32_"
        0x10, 0xD0, 0x0F, 0x00,   // entry 0x000FD010
        0x00,                     // revision
        0x01,                     // one 16-byte unit
        0xED,                     // 0x5F+0x33+0x32+0x5F+0x10+0xD0+0x0F+0x01 = 0x213
        0x00, 0x00, 0x00, 0x00, 0x00,
    };
    std::uint8_t got[16];
    ASSERT_TRUE(m.k.machine().phys.read(0xFD000, got, 16));
    EXPECT_EQ(std::memcmp(got, dir, 16), 0);
    const std::uint8_t stub[8] = {0x0F, 0x0B, 'V', 'S', 'V', 'C', 0x01, 0x00};
    ASSERT_TRUE(m.k.machine().phys.read(0xFD010, got, 8));
    EXPECT_EQ(std::memcmp(got, stub, 8), 0);
    // The last six bytes are the low-byte-first address 0x000F9000 and length 0x0040 that
    // GoodImageFindsEveryPart expects in SITLocation.
    const std::uint8_t ext[15] = {'3', '2', 'O', 'S', 0x01, '$', 'S', 'I', 'T', 0x00, 0x90, 0x0F, 0x00, 0x40, 0x00};
    std::uint8_t e[15];
    ASSERT_TRUE(m.k.machine().phys.read(0xFE800, e, 15));
    EXPECT_EQ(std::memcmp(e, ext, 15), 0);
    const std::uint8_t mark[6] = {'V', 'A', 'R', 'N', 'E', 'L'};
    ASSERT_TRUE(m.k.machine().phys.read(0xFFFEA, got, 6));
    EXPECT_EQ(std::memcmp(got, mark, 6), 0);
}

TEST(Processor, MsrAndCpuidArePerCpu) {
    Machine m(base_profile());
    std::uint32_t lo = 0, hi = 0;
    // The MSR primitives act on the CPU the thread is bound to, so the binding has to come before
    // each group of reads and writes.
    ddi_bind_cpu(0);
    tovekpent_ReadMSR(0x179, &lo, &hi);
    EXPECT_EQ(lo, 0x105u);
    ddi_bind_cpu(1);
    tovekpent_ReadMSR(0x179, &lo, &hi);
    EXPECT_EQ(lo, 0x205u);
    // Written while bound to CPU 1. The low and high halves are passed separately and must come
    // back in the same order.
    tovekpent_WriteMSR(0x17A, 0x11, 0x22);
    tovekpent_ReadMSR(0x17A, &lo, &hi);
    EXPECT_EQ(lo, 0x11u);
    EXPECT_EQ(hi, 0x22u);
    ddi_bind_cpu(0);
    // Back on CPU 0 the same register still reads 0, so the write did not leak over from CPU 1.
    tovekpent_ReadMSR(0x17A, &lo, &hi);
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(tovekpent_CheckCPUIdAvailable(), 1);
    std::uint32_t a, b, c, d;
    tovekpent_VNLCpuId(0, &a, &b, &c, &d);
    EXPECT_EQ(b, 0x756e6547u);
    // Leaf 1 overwrites all four results, so anything needed from leaf 0 has to be checked before
    // this call.
    tovekpent_VNLCpuId(1, &a, &b, &c, &d);
    EXPECT_EQ(a, 0x6f6u);
    EXPECT_EQ(d, 0x178bfbffu);
}
