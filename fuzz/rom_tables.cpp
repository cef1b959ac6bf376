// The ROM tables the driver reads at start (FUZZ_KIND): 1 the hardware
// description table, after its patch table when the input starts with one
// ("$SHP": the patch, then the table); 2 the SMBIOS structure table; 3 the
// system information table. Copied and handed over as the driver does.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/frame/tovek.h"
#include "driver/os/rom.h"
#include "driver/tables/shaft.h"
#include "driver/tables/smbios_sit.h"
#include "driver/tables/tests/shaft_test_support.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::uint32_t ROM_WINDOW = 0x10000;   // the mapping a table is found in
constexpr std::uint32_t MIN_COPY = 1024;        // the driver copies at least this much of the table
constexpr std::uint32_t TABLE_AT = 0xF7100;

std::uint32_t le16(const uint8_t *p) { return p[0] | (std::uint32_t)p[1] << 8; }

// The driver's copy of a table found at the start of `region`: the table's
// own length (end offset + 7), at least MIN_COPY for the description table,
// in a buffer MIN_COPY longer; nullptr when the mapping cannot hold it.
uint8_t *table_copy(const std::vector<uint8_t> &region, bool patch, std::uint32_t *buffer_size) {
    std::uint32_t table = region.size() >= 8 ? le16(region.data() + 6) + 7u : 0;
    std::uint32_t bytes = patch ? table : (table > MIN_COPY ? table : MIN_COPY);
    std::uint32_t buffer = patch ? table : bytes + MIN_COPY;
    if (bytes == 0 || bytes > region.size()) return nullptr;
    auto *b = static_cast<uint8_t *>(std::calloc(1, buffer));
    std::memcpy(b, region.data(), bytes);
    *buffer_size = buffer;
    return b;
}

void shaft(const uint8_t *data, std::size_t size) {
    std::vector<uint8_t> patch_region, shaft_region;
    std::size_t at = 0;
    if (size >= 8 && std::memcmp(data, "$SHP", 4) == 0) {
        at = le16(data + 6) + 7u;
        if (at > size) at = size;
        patch_region.assign(data, data + at);
        patch_region.resize(ROM_WINDOW, 0);
    }
    shaft_region.assign(data + at, data + size);
    if (shaft_region.size() < 4 || std::memcmp(shaft_region.data(), "$SHF", 4) != 0) return;
    shaft_region.resize(ROM_WINDOW, 0);
    std::uint32_t shaft_size = 0, patch_size = 0;
    uint8_t *copy = table_copy(shaft_region, false, &shaft_size);
    if (!copy) return;
    uint8_t *patch = patch_region.empty() ? nullptr : table_copy(patch_region, true, &patch_size);
    auto hd = new_health_data();
    bool ok = !patch || PatchSHAFT(copy, shaft_size, patch) == 1;
    if (ok && ParseSHAFT(copy, hd.get()) == 1) {
        SHAFTENVDATA env{};
        ParseSHAFTEnv(copy, &env);
    }
    ShaftParserUnload();
    std::free(patch);
    std::free(copy);
}

void processor_tables(const uint8_t *data, std::size_t size, bool sit) {
    test_phys_clear();
    auto hd = new_health_data();
    TOVEK_ROMCNTRL rom{};
    MCA_BLOCK mca{};
    TOVEK_DATA inst{};
    inst.pHealthData = hd.get();
    inst.pRomInterface = &rom;
    inst.pMcaData = &mca;
    if (size == 0) return;
    if (sit) {
        rom.SITLocation.ulPhysAddress = TABLE_AT;
        rom.SITLocation.ulLength = (std::uint32_t)size;
    } else {
        if (size > 0xFFFF) size = 0xFFFF;
        std::memcpy(rom.SMBIOSEntry, "_SM_", 4);
        rom.SMBIOSEntry[SMBIOS_EP_TABLE_LENGTH] = std::uint8_t(size);
        rom.SMBIOSEntry[SMBIOS_EP_TABLE_LENGTH + 1] = std::uint8_t(size >> 8);
        for (int i = 0; i < 4; ++i) rom.SMBIOSEntry[SMBIOS_EP_TABLE_ADDRESS + i] = std::uint8_t(TABLE_AT >> (8 * i));
        rom.ulRomFlags |= ROMFLAG_SMBIOS;
    }
    // Exactly the table's bytes are mapped: a read past them is caught.
    test_phys_add(TABLE_AT, std::vector<uint8_t>(data, data + size));
    toveksmb_read_processor_tables(&inst);
    toveksmb_deinit_SMB_table(&inst);
    if (test_phys_mapped() != 0) __builtin_trap();   // every mapping released
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static bool once = (test_services_install(), true);
    (void)once;
    test_messages().clear();
    if (FUZZ_KIND == 1) shaft(data, size);
    else processor_tables(data, size, FUZZ_KIND == 3);
    return 0;
}
