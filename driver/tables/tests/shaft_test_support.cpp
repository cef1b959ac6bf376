// Test stand-in for the services table.
#include "driver/tables/tests/shaft_test_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/os/osptrs.h"

namespace {

// Backs the services table with process memory so that table readers run without a machine:
// messages land in one list, allocations come from the heap, and a map request succeeds when a
// registered block covers it whole. It also hands the parser plain calls. The state is global and
// shared by the tests, so a test installs the services first and clears the physical blocks
// itself, which installing does not do.
std::vector<TestMessage> g_messages;
std::map<std::uint32_t, std::vector<std::uint8_t>> g_phys;
int g_mapped;

void out_err(std::uint32_t level, const char *format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    // Text beyond 511 characters is cut, since the buffer also holds the terminator.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    g_messages.push_back({level, buf});
}

void *map_phys(std::uint32_t pa, std::uint32_t length) {
    // The end is summed in 64 bits, so a request near the top of the 32-bit space cannot wrap to a
    // low address: 0xFFFFFFF0 plus 0x20 gives 0x100000010, past a block that ends at 4 GiB.
    for (auto &[base, bytes] : g_phys)
        if (pa >= base && pa + std::uint64_t(length) <= base + bytes.size()) {
            ++g_mapped;
            return bytes.data() + (pa - base);
        }
    return nullptr;
}
void unmap_phys(void *, std::uint32_t) { --g_mapped; }
void *mem_alloc(std::uint32_t size) { return std::calloc(1, size); }
void mem_free(void *p, std::uint32_t) { std::free(p); }

template <typename Header, typename Rec, int N>
void max_id(Header &h, Rec (&recs)[N]) {
    // Starting from 0 makes an array of zeroed records yield 0 as its highest ID.
    std::uint8_t m = 0;
    for (auto &r : recs)
        if (r.CommonInfo.ucId > m) m = r.CommonInfo.ucId;
    h.ucMaximum_ucID = m;
}

void fill_max_ids(HEALTH_DATA *hd) {
    max_id(hd->PowerHeader, hd->PowerData);
    max_id(hd->TempHeader, hd->TempData);
    max_id(hd->FanHeader, hd->FansData);
    max_id(hd->DcDcHeader, hd->DcDcData);
    max_id(hd->NvramHeader, hd->NvramData);
    max_id(hd->EccHeader, hd->EccData);
    max_id(hd->AsrHeader, hd->AsrData);
}

void fill_fan_data(FANBLOCKS *pub, FANPRIVDATA *) {
    pub->FanBasic.ucSpinTypeIsValid = 1;
    pub->FanBasic.ucSpinType = 2;
    pub->FanBasic.ucSpeedStateIsValid = 1;
    pub->FanBasic.ucSpeedState = 1;
}

void fill_chassis(std::uint8_t *chassis) {
    chassis[0] = 1;
    chassis[1] = 0;
    chassis[2] = 0;
}

int no_insert(HEALTH_DATA *, std::uint8_t, OSFEATUREHNDLERS *) { return 0; }

SHAFTPARSERCALLS g_calls;
KINDINSERT g_no_kinds[KIND_SLOTS];

}  // namespace

void test_services_install() {
    // Services not set below stay null.
    std::memset(&OSPtrs, 0, sizeof OSPtrs);
    OSPtrs.OutErr = out_err;
    OSPtrs.Map32BitPhysicalAddress = map_phys;
    OSPtrs.UnMap32BitPhysicalAddress = unmap_phys;
    OSPtrs.malloc = mem_alloc;
    OSPtrs.free = mem_free;
    test_parser_install();
    g_messages.clear();
}

void test_parser_install(const KINDINSERT *kinds) {
    for (int i = 0; i < KIND_SLOTS; ++i) g_no_kinds[i] = {KIND_SLOT(i), no_insert};
    g_calls = {kinds ? kinds : g_no_kinds, fill_max_ids, fill_fan_data, fill_chassis};
    ShaftSetCalls(&g_calls);
}

std::vector<TestMessage> &test_messages() { return g_messages; }

std::vector<std::string> test_texts(std::uint32_t level) {
    std::vector<std::string> out;
    for (auto &m : g_messages)
        if (!level || m.level == level) out.push_back(m.text);
    return out;
}

void test_phys_add(std::uint32_t pa, std::vector<std::uint8_t> bytes) { g_phys[pa] = std::move(bytes); }
void test_phys_clear() {
    g_phys.clear();
    g_mapped = 0;
}
int test_phys_mapped() { return g_mapped; }

std::unique_ptr<HEALTH_DATA> new_health_data() { return std::unique_ptr<HEALTH_DATA>(new HEALTH_DATA()); }
