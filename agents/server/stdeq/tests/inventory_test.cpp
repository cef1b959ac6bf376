// The inventory's decoders and the board names file, free of devices:
// processor families and makers, cache and module sizes, revision texts and
// dates, EISA ids and type strings, PCI headers and class texts, and the
// board names file's lookups with their wildcards.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "agents/server/stdeq/stdeq_groups.h"
#include "tests/support/test_root.h"

namespace {

// Each row pairs a family code with its name and with whether that family brings its own
// coprocessor. Code 99 gives Other while 2 gives Unknown, so the two answers stay distinct.
TEST(Processors, FamilyNamesCoprocessorsAndDesigners) {
    const struct {
        int family;
        const char *name;
        bool fpu;
    } rows[] = {{9, "80387", false}, {11, "Pentium", true}, {178, "Pentium 4", true}, {18, "M1", false},
                {181, "Intel Xeon MP", true}, {99, "Other", false}, {2, "Unknown", false}};
    for (auto &r : rows) {
        EXPECT_STREQ(smbios_family_name(r.family), r.name) << r.family;
        EXPECT_EQ(family_has_fpu(r.family), r.fpu) << r.family;
    }
    // The maker is searched for inside the text once its first five characters are upper-cased.
    // "AuthenticAMD" becomes "AUTHEnticAMD" and still holds AMD, giving 3; "xxxxxIntel" becomes
    // "XXXXXIntel" and "mitsubishi" becomes "MITSUbishi", so neither is found and both give 1.
    const struct {
        const char *maker;
        int code;
    } makers[] = {{"Intel", 2},       {"intel corp", 2}, {"xxxxxIntel", 1}, {"AuthenticAMD", 3}, {"amd", 3},
                  {"Varnel Inc", 1},  {"VARNEL", 7},     {"", 1},           {"mitsubishi", 1},    {"Cyrix", 4},
                  {"MITSUBISHI", 9}};   // only the first five characters are upper-cased
    for (auto &m : makers) EXPECT_EQ(designer_of(m.maker), m.code) << m.maker;
    EXPECT_STREQ(rom_cpu_type_name(0), "386");
    EXPECT_STREQ(rom_cpu_type_name(8), "Pentium III Xeon");
    EXPECT_STREQ(rom_cpu_type_name(9), "Unknown");
}

TEST(Processors, CacheSizesAndPolicies) {
    // Bit 15 selects units of 64 KB: 0x8010 is 0x10 units, 16 * 64 = 1024 KB. With the bit clear
    // the number is KB already.
    EXPECT_EQ(smbios_cache_kb(0x8010), 1024u);
    EXPECT_EQ(smbios_cache_kb(512), 512u);
    EXPECT_EQ(smbios_cache_kb(0xFFFF), 0x7FFFu * 64);
    // Bits 8 and 9 choose the policy: value 0 gives 3, value 1 gives 2, and both 2 and 3 give 1.
    // Bit 0 in 0x0181 has no influence.
    EXPECT_EQ(smbios_cache_policy(0x0080), 3);
    EXPECT_EQ(smbios_cache_policy(0x0181), 2);
    EXPECT_EQ(smbios_cache_policy(0x0280), 1);
    EXPECT_EQ(smbios_cache_policy(0x0380), 1);
}

TEST(Memory, ModuleSizesTypesAndTechnologies) {
    // Here bit 15 means KB and a clear bit means MB: 0x8200 is 512 KB, 0x0200 is 512 * 1024 =
    // 524288 KB.
    EXPECT_EQ(smbios_module_kb(0x8200), 512);
    EXPECT_EQ(smbios_module_kb(0x0200), 524288);
    const int forms[][2] = {{3, 5}, {8, 7}, {9, 8}, {12, 10}, {13, 9}, {14, 11}, {1, 1}, {0, 1}};
    for (auto &f : forms) EXPECT_EQ(smbios_module_type(f[0]), f[1]) << f[0];
    EXPECT_EQ(smbios_module_technology(0x0080), 5);
    // 0x0088 carries bit 7, which alone gives 5, and bit 3, which decides the answer; changing the
    // order of the bit tests would change this result.
    EXPECT_EQ(smbios_module_technology(0x0088), 2);   // the first bit that matches
    EXPECT_EQ(smbios_module_technology(0x0200), 3);
    EXPECT_EQ(smbios_module_technology(0x0004), 1);
}

TEST(Memory, RevisionTextsAndDates) {
    EXPECT_EQ(board_revision_text(0x23), "C ver 5");
    // A zero byte still yields a text, with a blank in the letter's place and version 1. The
    // highest byte needs two letters, so the text has no fixed width.
    EXPECT_EQ(board_revision_text(0x00), "  ver 1");
    EXPECT_EQ(board_revision_text(0xFF), "AL ver 8");
    // The three bytes form 0x184DE0, low byte first. Bits 0 to 4 are the hour (0), the next five
    // the day (15), the next four the month (3), and the rest the year (0x61 = 97).
    const std::uint8_t d1[] = {0x20, 0xE0, 0x4D, 0x18};   // length byte, then the date
    EXPECT_EQ(board_revision_date(d1), "03/15/97");
    const std::uint8_t d2[] = {0x20, 0x1F, 0x00, 0x00};   // only the hour bits
    EXPECT_EQ(board_revision_date(d2), "00/00/00");
}

TEST(Eisa, IdsRevisionsAndTypeStrings) {
    // The first two bytes, high byte first, hold three five-bit letters counted from '@': 0x59CC
    // splits into 22, 14 and 12, which are V, N and L. The last two bytes are printed as four hex
    // digits.
    const std::uint8_t vnl[] = {0x59, 0xCC, 0x00, 0x01};
    EXPECT_EQ(eisa_id_text(vnl), "VNL0001");
    const std::uint8_t zero[] = {0, 0, 0xFE, 0};
    EXPECT_EQ(eisa_id_text(zero), "@@@FE00");
    // From 288 up the text is "2." and two decimal digits, so 300 - 288 = 12 gives 2.12. From 256
    // to 287 it is the hex digits with a point after the first: 270 is 0x10E, hence 1.0e. Values
    // outside 256 to 511 keep the text passed in.
    EXPECT_EQ(eisa_cfg_revision(300, "x"), "2.12");
    EXPECT_EQ(eisa_cfg_revision(270, "x"), "1.0e");
    EXPECT_EQ(eisa_cfg_revision(287, "x"), "1.1f");
    EXPECT_EQ(eisa_cfg_revision(288, "x"), "2.00");
    EXPECT_EQ(eisa_cfg_revision(255, "prev"), "prev");
    EXPECT_EQ(eisa_cfg_revision(512, "prev"), "prev");
    // Both names must occur, with a separator or nothing between them. The second must also end
    // there, which is why MAPS does not count as MAP.
    EXPECT_TRUE(type_names("ISA,MAP", "ISA", "MAP"));
    EXPECT_TRUE(type_names("SYS;ISA=MAP;X", "ISA", "MAP"));
    EXPECT_TRUE(type_names("PCIMAP", "PCI", "MAP"));
    EXPECT_FALSE(type_names("ISA,MAPS", "ISA", "MAP"));
    EXPECT_FALSE(type_names("PCI,BRIDGE", "PCI", "MAP"));
}

// Builds a configuration header with its multi-byte fields low byte first. Just the low byte of
// the command is stored, enough for the I/O, memory and bus master bits. Base registers and the
// interrupt byte stay zero until a test fills them.
std::array<std::uint8_t, 64> header(std::uint16_t command, std::uint8_t cls, std::uint8_t sub, std::uint8_t type) {
    std::array<std::uint8_t, 64> h{};
    h[0] = 0x86, h[1] = 0x80;
    h[4] = static_cast<std::uint8_t>(command);
    h[10] = sub, h[11] = cls, h[14] = type;
    return h;
}

void put32(std::uint8_t *p, std::uint32_t v) { std::memcpy(p, &v, 4); }

TEST(Pci, HeadersDecode) {
    // Command 3 enables both I/O and memory decoding, so the header counts as active.
    auto h = header(3, 0x0C, 0x03, 0);
    // Bit 0 marks an I/O base, and the flag bits are cleared from the result: 0x1001 becomes
    // 0x1000. In the memory base that follows, the low four bits are flags, so 0xF0000008 becomes
    // 0xF0000000.
    put32(h.data() + 16, 0x1001);
    put32(h.data() + 20, 0xF0000008);
    put32(h.data() + 24, 0);
    put32(h.data() + 28, 0x3);   // an I/O BAR of 3 or less: nothing
    // The expansion ROM address carries its enable flag in bit 0, which must not appear in the
    // reported base.
    put32(h.data() + 48, 0xFFFE0001);
    // An interrupt byte of 0 is reported as 255, the same value a fresh pci_decoded holds.
    h[60] = 0;
    pci_decoded d = decode_pci_header(h.data());
    EXPECT_EQ(d.state, 2);
    EXPECT_EQ(d.description, "Serial bus controller - USB");
    EXPECT_EQ(d.irq, 255u);
    ASSERT_EQ(d.bars.size(), 3u);
    EXPECT_EQ(d.bars[0].base, 0x1000u);
    EXPECT_EQ(d.bars[0].type, 2);
    EXPECT_EQ(d.bars[1].base, 0xF0000000u);
    EXPECT_EQ(d.bars[1].type, 3);
    EXPECT_EQ(d.bars[2].base, 0xFFFE0000u);
    EXPECT_EQ(d.bars[2].type, 4);

    // Command 4 sets bus mastering but neither I/O nor memory decoding. The state becomes 3 and
    // "disabled" replaces the class text, while the interrupt is still decoded.
    auto off = header(0x0004, 0x02, 0x00, 0);
    off[60] = 11;
    d = decode_pci_header(off.data());
    EXPECT_EQ(d.state, 3);
    EXPECT_EQ(d.description, "disabled");
    EXPECT_EQ(d.irq, 11u);

    auto bridge = header(3, 0x06, 0x04, 1);
    // The base register is filled on purpose: in a type 1 header it must not yield a bar.
    put32(bridge.data() + 16, 0x1001);
    d = decode_pci_header(bridge.data());
    EXPECT_TRUE(d.bars.empty());
    EXPECT_EQ(d.irq, 255u);
    EXPECT_EQ(d.description, "Bridge device - PCI/PCI bridge");

    EXPECT_EQ(pci_class_description(0x20, 0), "Device base class unknown");
    EXPECT_EQ(pci_class_description(0x00, 0x01), "Display controller - VGA compatible controller");
    EXPECT_EQ(pci_class_description(0x00, 0x00), "Device base class unknown");
    EXPECT_EQ(pci_class_description(0x02, 0x42), "Network controller - Unknown Sub-class");
    EXPECT_EQ(pci_class_description(0x11, 0x80),
              "Data acquisition and signal processing controllers - Other Data Acquistion and signal processing "
              "device");
}

class BoardNames : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir = vnl_test::root() + "/opt/varnel/server/etc";
        std::filesystem::create_directories(dir);
        std::ofstream f(dir + "/vnlbssa.txt");
        // A line is a section word, its keys, then the name. Runs of blanks and tabs separate the
        // keys, and the name keeps its inner blanks and commas. The 300-character line checks that
        // a lookup finds its place again on the line after it.
        f << "BOARD VNL0001 Varnel EISA System Board\n"
             "BOARD   VNL3011\tFast, SCSI\n"
             "COMPANY ADP Adeptic Systems\n"
             "MACHINE EISA VNL0001 VNL1101 Varnel EISA Server 4000\n"
             "MACHINE EISA VNL0002 VNL???? Varnel EISA Server 2000\n"
             "PCIBOARD VNLB0F3 Remote Board\n"
             "PCICLASS 0C 03 ?? USB Host Controller\n"
             "PCICLASS FF Any Device\n"
             "PCISPECIAL 1000000f Ultra SCSI\n"
          << std::string(300, 'X') << "\n"
          << "BOARD VNL9999 after a long line\n";
        f.close();
        // The path is given without the test root although the file lies under it. It is set
        // before each test, so a test may point it elsewhere.
        set_board_names_file("/opt/varnel/server/etc/vnlbssa.txt");
    }
};

TEST_F(BoardNames, LookupsByEverySection) {
    char name[256];
    int found = -1;
    board_name_lookup("BOARD", "vnl0001", name, sizeof name, &found);
    EXPECT_STREQ(name, "Varnel EISA System Board");
    EXPECT_EQ(found, 1);
    board_name_lookup("BOARD", "VNL3011", name, sizeof name, &found);
    EXPECT_STREQ(name, "Fast, SCSI");
    // No BOARD line fits, so the first three letters are looked up under COMPANY and the name
    // joins id and company. Found stays 0 because the board itself is unknown.
    board_name_lookup("BOARD", "ADP3210", name, sizeof name, &found);
    EXPECT_STREQ(name, "ADP3210 - Adeptic Systems");
    EXPECT_EQ(found, 0);
    board_name_lookup("BOARD", "XYZ0001", name, sizeof name, &found);
    EXPECT_STREQ(name, "XYZ0001");
    board_name_lookup("BOARD", "VNL9999", name, sizeof name, &found);
    EXPECT_EQ(found, 1);   // a long line is read in pieces and matches nothing
    EXPECT_STREQ(name, "after a long line");

    machine_name_lookup("VNL0001", "VNL1101", name, sizeof name);
    EXPECT_STREQ(name, "Varnel EISA Server 4000");
    machine_name_lookup("VNL0002", "ABC0000", name, sizeof name);
    EXPECT_STREQ(name, "Varnel EISA Server 2000");
    machine_name_lookup("ADP0001", "VNL1101", name, sizeof name);
    EXPECT_STREQ(name, "ADP0001 - Adeptic Systems");

    EXPECT_EQ(pci_class_name(name, sizeof name, 0x0C, 0x03, 0x20), 0);
    EXPECT_STREQ(name, "USB Host Controller");
    // FF in the file stands for any class. The first matching line wins, so such a line must
    // follow the specific ones. Eight bytes leave room for seven characters and the terminator.
    EXPECT_EQ(pci_class_name(name, 8, 0x02, 0x00, 0x00), 0);
    EXPECT_STREQ(name, "Any Dev");   // cut to the buffer
    EXPECT_EQ(pci_special_name("1000000F", name, sizeof name), 0);
    EXPECT_STREQ(name, "Ultra SCSI");
    EXPECT_EQ(pci_special_name("10000010", name, sizeof name), -1);
}

TEST_F(BoardNames, AFileThatCannotBeOpenedMatchesNothing) {
    set_board_names_file("/opt/varnel/server/etc/missing.txt");
    char name[64];
    // The -1 shows that the lookup sets the flag itself even when there is no file to read.
    int found = -1;
    board_name_lookup("BOARD", "VNL0001", name, sizeof name, &found);
    EXPECT_EQ(found, 0);
    EXPECT_STREQ(name, "VNL0001");
    EXPECT_EQ(pci_special_name("1000000F", name, sizeof name), -1);
}

// The keyword must be a whole word, compared without case, and the number comes from the word
// after it. Leading marks are passed over, so "#12" gives 12. A keyword at the end, a longer word
// or a null text gives -1.
TEST(Keywords, NumbersAfterAWord) {
    EXPECT_EQ(keyword_number("DIMM 3", "DIMM"), 3);
    EXPECT_EQ(keyword_number("Slot 2  dimm\t#12", "DIMM"), 12);
    EXPECT_EQ(keyword_number("SLOT 2 DIMM 4", "SLOT"), 2);
    EXPECT_EQ(keyword_number("Proc 1", "Proc"), 1);
    EXPECT_EQ(keyword_number("DIMM", "DIMM"), -1);
    EXPECT_EQ(keyword_number("DIMMS 3", "DIMM"), -1);
    EXPECT_EQ(keyword_number(nullptr, "DIMM"), -1);
}

}  // namespace
