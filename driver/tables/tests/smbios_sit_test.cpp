// The system information table and SMBIOS readers, with the tables laid out
// in the test services table's physical memory.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/os/rom.h"
#include "driver/tables/smbios_sit.h"
#include "driver/tables/tests/shaft_test_support.h"
#include "driver/frame/tovek.h"
#include "sim/tables/smbios_builder.h"

using namespace sim::tables;

namespace {

// Builds firmware tables in memory, runs the readers over them and checks what reaches the
// processor map, the APIC id table, the warranty threshold and the health data. The fixture owns
// those blocks and wires them into one instance; smbios() and sit() lay out a table and announce
// it in the ROM block, so a test calls them before the reader. Some tests call the SMBIOS parser
// alone, others the combined entry that also tries the SIT and sets the defaults.
constexpr std::uint32_t SMBIOS_AT = 0xF7100;
constexpr std::uint32_t SIT_AT = 0xF9000;

// inst borrows pointers to the other members, so they must outlive its use; TearDown therefore
// releases the reader's table copy through inst while the members still exist.
class Processors : public ::testing::Test {
protected:
    void SetUp() override {
        test_services_install();
        test_phys_clear();
        hd = new_health_data();
        // Assigning fresh values rather than relying on construction lets a test call SetUp again
        // in a loop and start each case from zeroed blocks.
        rom = TOVEK_ROMCNTRL{};
        mca = MCA_BLOCK{};
        inst = TOVEK_DATA{};
        inst.pHealthData = hd.get();
        inst.pRomInterface = &rom;
        inst.pMcaData = &mca;
    }
    void TearDown() override { toveksmb_deinit_SMB_table(&inst); }
    void smbios(const std::vector<Bytes> &structures) {
        Bytes table;
        for (auto &s : structures) table.insert(table.end(), s.begin(), s.end());
        std::memcpy(rom.SMBIOSEntry, "_SM_", 4);
        rom.SMBIOSEntry[SMBIOS_EP_TABLE_LENGTH] = std::uint8_t(table.size());
        rom.SMBIOSEntry[SMBIOS_EP_TABLE_LENGTH + 1] = std::uint8_t(table.size() >> 8);
        // The address goes in low byte first: 0xF7100 becomes 00 71 0F 00. The length above is
        // split the same way over two bytes.
        for (int i = 0; i < 4; ++i) rom.SMBIOSEntry[SMBIOS_EP_TABLE_ADDRESS + i] = std::uint8_t(SMBIOS_AT >> (8 * i));
        rom.ulRomFlags |= ROMFLAG_SMBIOS;
        test_phys_add(SMBIOS_AT, table);
    }
    // A length of 0 means the real size, signature included. A given length is reported as it
    // stands and the block is resized to match, so a larger one adds zero bytes and a smaller one
    // cuts a record short.
    void sit(const Bytes &records, std::uint32_t length = 0) {
        Bytes t{'!', 'S', 'I', 'T'};
        t.insert(t.end(), records.begin(), records.end());
        rom.SITLocation.ulPhysAddress = SIT_AT;
        rom.SITLocation.ulLength = length ? length : std::uint32_t(t.size());
        t.resize(rom.SITLocation.ulLength, 0);
        test_phys_add(SIT_AT, t);
    }
    std::unique_ptr<HEALTH_DATA> hd;
    TOVEK_ROMCNTRL rom{};
    MCA_BLOCK mca{};
    TOVEK_DATA inst{};
};

Bytes cpu(std::uint16_t handle, std::uint8_t family, const std::string &maker, bool populated = true,
          std::uint16_t l2 = 0xFFFF, std::uint16_t l3 = 0xFFFF) {
    SmbProcessor p;
    p.handle = handle;
    p.family = family;
    p.maker = maker;
    // Deriving the speed from the handle gives each processor its own value, 2024 for handle
    // 0x400, so a map entry filled from the wrong structure shows up.
    p.speed = std::uint16_t(1000 + handle);
    p.clock = 133;
    p.populated = populated;
    p.l2 = l2;
    p.l3 = l3;
    return smbios_processor(p);
}

TEST_F(Processors, MapAndApicTableFromSmbios) {
    struct Cpu {
        std::uint8_t family;
        const char *maker;
        bool populated;
        std::uint8_t apic;
        // expected map entry
        std::uint8_t vendor, family_byte;
    };
    const std::vector<Cpu> cpus = {
        {5, "Intel(R) Corporation", true, 0, 0, 0x80},   // the boot processor
        {6, "AMD", true, 1, 1, 0x01},
        {11, "Cyrix", true, 2, 2, 0x02},
        {12, "TI", true, 3, 3, 0x03},
        {13, "", true, 4, 0, 0x04},                     // no manufacturer string
        {16, "Other", true, 5, 0, 0x05},
        {17, "Intel", false, 6, 0, 0x00},               // empty socket: APIC id only
        {176, "Intel", true, 7, 0, 0x08},
        {99, "Intel", true, 8, 0, 0x0F},
    };
    std::vector<Bytes> s;
    // The processor at index i gets handle 0x400 + i, and its companion structure 0xC500 + i names
    // that handle so that the two can be paired. Only the first one refers to caches; 0xFFFF for
    // the others raises no missing-cache message.
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        const std::uint16_t h = std::uint16_t(0x400 + i);
        s.push_back(cpu(h, cpus[i].family, cpus[i].maker, cpus[i].populated, i == 0 ? 0x700 : 0xFFFF,
                        i == 0 ? 0x701 : 0xFFFF));
        s.push_back(smbios_qx_processor(std::uint16_t(0xC500 + i), h, cpus[i].apic, i == 0, std::uint8_t(i),
                                        std::uint8_t(i + 1)));
    }
    s.push_back(smbios_cache(0x700, 1, 0x0180, 12));
    s.push_back(smbios_cache(0x701, 0, 0, 0));   // not installed
    smbios(s);

    EXPECT_EQ(toveksmb_parse_SMBIOS(&inst), 1);
    EXPECT_TRUE(test_texts().empty());
    EXPECT_EQ(test_phys_mapped(), 0);
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        SCOPED_TRACE(i);
        const MCA_MAP_ENTRY &e = mca.ProcessorMap[i];
        EXPECT_EQ(mca.ucApicIdTable[i], cpus[i].apic);
        if (!cpus[i].populated) {
            EXPECT_EQ(e.usCurrentSpeed, 0);
            continue;
        }
        EXPECT_EQ(e.usCurrentSpeed, 0x400 + i + 1000);
        EXPECT_EQ(e.usExternalClock, 133);
        EXPECT_EQ(e.ucVendor & 7, cpus[i].vendor);
        EXPECT_EQ(e.ucFamily, cpus[i].family_byte);
        // Two numbers share this byte, i in the low half and i + 1 in the high half: index 2 gives
        // 0x32.
        EXPECT_EQ(e.ucSlotSocket, std::uint8_t(i | (i + 1) << 4));
    }
    const MCA_MAP_ENTRY &boot = mca.ProcessorMap[0];
    EXPECT_EQ(boot.ucL2Flags, 0x25);   // present, operating mode reported, bit 5
    EXPECT_EQ(boot.ucL2Size, 0x80);
    EXPECT_EQ(boot.ucL2Speed, 12);
    EXPECT_EQ(boot.ucL3Flags, 0);
    // APIC ids past the processors stay as the caller left them
    EXPECT_EQ(mca.ucApicIdTable[cpus.size()], 0);
}

TEST_F(Processors, MoreProcessorsThanTheMapHoldsAreRefused) {
    std::vector<Bytes> s;
    // One processor too many. The parser still returns 1 and keeps the ones that fit, so the last
    // valid slot is checked for its own id and speed.
    for (int i = 0; i < MCA_MAX_PROCESSORS + 1; ++i) {
        s.push_back(cpu(std::uint16_t(0x400 + i), 11, "Intel"));
        s.push_back(smbios_qx_processor(std::uint16_t(0xC500 + i), std::uint16_t(0x400 + i), std::uint8_t(i), false, 0, 0));
    }
    smbios(s);
    std::memset(mca.Processor, 0, sizeof mca.Processor);
    EXPECT_EQ(toveksmb_parse_SMBIOS(&inst), 1);
    EXPECT_EQ(mca.ucApicIdTable[MCA_MAX_PROCESSORS - 1], MCA_MAX_PROCESSORS - 1);
    EXPECT_NE(mca.ProcessorMap[MCA_MAX_PROCESSORS - 1].usCurrentSpeed, 0);
    EXPECT_EQ(mca.Processor[0].bInitialized, 0);   // nothing written past the table
}

TEST_F(Processors, MissingStructuresEndTheReading) {
    struct Case {
        const char *name;
        std::vector<Bytes> s;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no processor structure", {smbios_qx_processor(0xC500, 0x400, 0, true, 0, 0)}, "Missing pType4Record in SMBIOS!\n"},
        {"no second-level cache", {cpu(0x400, 11, "Intel", true, 0x700), smbios_qx_processor(0xC500, 0x400, 0, true, 0, 0)},
         "Missing pType7Record (Processor L2 Cache) in SMBIOS!\n"},
        {"no third-level cache",
         {cpu(0x400, 11, "Intel", true, 0xFFFF, 0x701), smbios_qx_processor(0xC500, 0x400, 0, true, 0, 0)},
         "Missing pType7Record (Processor L3 Cache) in SMBIOS!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown must come first: it releases through inst, which SetUp then overwrites with a
        // blank one. SetUp also empties the messages, so the exact comparison below sees only this
        // case.
        TearDown();
        SetUp();
        smbios(c.s);
        EXPECT_EQ(toveksmb_parse_SMBIOS(&inst), 0);
        EXPECT_EQ(test_texts(), std::vector<std::string>{c.message});
    }
}

TEST_F(Processors, TControlAndAmdOffsets) {
    // Handles 0x400 and 0x402 are populated and 0x401 is not. The lowest control value among
    // populated sockets wins, min(90, 80) = 80, and the offsets are packed without a gap, so 5
    // from the third processor lands at index 1.
    smbios({cpu(0x400, 176, "AMD"), cpu(0x401, 176, "AMD", false), cpu(0x402, 176, "AMD"),
            smbios_qx_processor(0xC500, 0x400, 0, true, 0, 0), smbios_qx_processor(0xC501, 0x401, 1, false, 1, 0),
            smbios_qx_processor(0xC502, 0x402, 2, false, 2, 0), smbios_tcontrol(0xD300, 0x400, 90),
            smbios_tcontrol(0xD301, 0x401, 10),   // empty socket: does not lower the value
            smbios_tcontrol(0xD302, 0x402, 80), smbios_amd_offset(0xD900, 0x400, 3), smbios_amd_offset(0xD901, 0x401, 4),
            smbios_amd_offset(0xD902, 0x402, 5)});
    hd->ucTControlValid = 1;
    toveksmb_read_processor_tables(&inst);
    EXPECT_EQ(mca.usWarrantyThreshold, MCA_DEFAULT_THRESHOLD);
    EXPECT_EQ(hd->ucTControlValid, 1);
    EXPECT_EQ(hd->ucTControl, 80);
    EXPECT_EQ(hd->ucAmdOffsetsValid, 1);
    EXPECT_EQ(hd->ucAmdOffsets[0], 3);
    EXPECT_EQ(hd->ucAmdOffsets[1], 5);
    EXPECT_EQ(hd->ucAmdOffsets[2], 0);
    // The combined reader marks ids beyond the three processors as unknown, whereas the parser
    // called alone leaves them untouched.
    EXPECT_EQ(mca.ucApicIdTable[3], MCA_APIC_UNKNOWN);
}

TEST_F(Processors, NoPopulatedProcessorReadsNothingMore) {
    smbios({cpu(0x400, 11, "Intel", false), smbios_qx_processor(0xC500, 0x400, 4, true, 0, 0),
            smbios_tcontrol(0xD300, 0x400, 90)});
    hd->ucTControlValid = 1;
    toveksmb_read_processor_tables(&inst);
    EXPECT_EQ(mca.usWarrantyThreshold, 0);
    EXPECT_EQ(hd->ucTControlValid, 0);   // cleared first, not read again
    EXPECT_EQ(mca.ucApicIdTable[0], 4);
    EXPECT_EQ(toveksmb_get_SMBIOS_tcontrol_info(&inst), 0);   // the only socket is empty
    EXPECT_EQ(hd->ucTControlValid, 0);
}

TEST_F(Processors, SitRecords) {
    SitProcessor p0{2400, 200, 0, 1, true, 1, 0}, p1{2400, 200, 1, 1, false, 2, 0};
    struct Case {
        const char *name;
        Bytes records;
        std::uint16_t threshold;
        bool map;
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // A division count of 9 or 12 becomes the threshold itself, a count of 0 gives 6, and a
    // threshold of 0 means that no usable division record was reached.
    const std::vector<Case> cases = {
        {"map and division", cat({sit_processor_map({p0, p1}), sit_system_division(9)}), 9, true},
        {"division count 0", cat({sit_system_division(0)}), 6, false},
        {"type 0 stops the walk", cat({sit_processor_map({p0}), sit_record(0, {}), sit_system_division(9)}), 0, true},
        {"type 0 first", cat({sit_record(0, {1, 2}), sit_processor_map({p0})}), 0, false},
        {"short division record", cat({sit_record(15, {0, 0, 0, 0, 0, 0, 9})}), 0, false},
        {"other types stepped over", cat({sit_record(7, {1, 2, 3}), sit_system_division(12)}), 12, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sit(c.records, 64);
        toveksmb_read_processor_tables(&inst);
        EXPECT_EQ(mca.usWarrantyThreshold, c.threshold);
        EXPECT_EQ(mca.ProcessorMap[0].usCurrentSpeed, c.map ? 2400 : 0);
        EXPECT_EQ(mca.ProcessorMap[0].ucFamily, c.map ? 0x81 : 0);
        EXPECT_EQ(mca.ucApicIdTable[0], MCA_APIC_UNKNOWN);
        EXPECT_EQ(test_phys_mapped(), 0);
    }
    // a map record longer than the table is not read
    SetUp();
    Bytes map = sit_processor_map({p0, p1});
    // Room for the 4-byte signature and 20 bytes of records; the map record runs past that end, so
    // not even its first processor may be taken.
    sit(map, 4 + 20);
    toveksmb_read_processor_tables(&inst);
    EXPECT_EQ(mca.ProcessorMap[0].usCurrentSpeed, 0);
}

TEST_F(Processors, NeitherTable) {
    toveksmb_read_processor_tables(&inst);
    EXPECT_EQ(test_texts(), std::vector<std::string>{"Neither SMBIOS or SIT is present!\n"});
    EXPECT_EQ(mca.ucApicIdTable[31], MCA_APIC_UNKNOWN);
}

TEST_F(Processors, RecordAccessStaysInsideTheCopy) {
    Bytes truncated = smbios_structure(1, 9, {1, 2}, {"cut"});
    truncated.pop_back();   // its string set never ends inside the table
    // Structures are numbered from 0 in table order, so number 2 is the processor, type 4. The cut
    // one would be number 4 with handle 9 and a third type 1; the lookups and the count below must
    // all miss it.
    smbios({smbios_structure(1, 1, {1, 2}, {"Maker", "Model"}), smbios_structure(3, 2, {}), cpu(3, 11, "Intel"),
            smbios_structure(1, 4, {}), truncated});
    ASSERT_EQ(toveksmb_init_SMB_table(&inst), 1);
    EXPECT_EQ(toveksmb_count_records_by_type(1, &inst), 2);
    const std::uint8_t *r = nullptr;
    ASSERT_EQ(toveksmb_get_record_by_type(1, 0, &r, &inst), 1);
    // String numbers start at 1; 0 and a number beyond the last string give an empty string
    // instead of reading on into the next structure.
    EXPECT_STREQ(toveksmb_get_string_by_number(r, 2), "Model");
    EXPECT_STREQ(toveksmb_get_string_by_number(r, 0), "");
    EXPECT_STREQ(toveksmb_get_string_by_number(r, 3), "");
    ASSERT_EQ(toveksmb_get_record_by_number(2, &r, &inst), 1);
    EXPECT_EQ(r[0], 4);
    ASSERT_EQ(toveksmb_get_record_by_handle(4, &r, &inst), 1);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(toveksmb_get_record_by_handle(9, &r, &inst), 0);
    EXPECT_EQ(toveksmb_get_record_by_number(4, &r, &inst), 0);
    EXPECT_EQ(toveksmb_get_record_by_type(1, 2, &r, &inst), 0);
}

TEST_F(Processors, NoTableCopyFindsNothing) {
    rom.ulRomFlags |= ROMFLAG_SMBIOS;   // an entry point, but its table cannot be mapped
    // Length 0x40 at address 0xF0000. No block is registered there, so the map service returns
    // null and no copy is made; the lookups must then report nothing found rather than follow a
    // missing table.
    rom.SMBIOSEntry[SMBIOS_EP_TABLE_LENGTH] = 0x40;
    rom.SMBIOSEntry[SMBIOS_EP_TABLE_ADDRESS + 2] = 0x0F;
    EXPECT_EQ(toveksmb_parse_SMBIOS(&inst), 0);
    const std::uint8_t *r = nullptr;
    EXPECT_EQ(toveksmb_count_records_by_type(4, &inst), 0);
    EXPECT_EQ(toveksmb_get_record(&r, &inst), 0);
}

}  // namespace
