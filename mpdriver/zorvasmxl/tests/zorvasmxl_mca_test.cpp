// Machine-check polling on the simulated processors: the socket table and
// threshold from SMBIOS, set-up per processor, the bank poll and the stop.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/os/rom.h"
#include "mpdriver/zorvasmxl/tests/zorv_fixture.h"
#include "platform/ddi/ddi.h"

namespace {

using namespace zorvasmxl;

// Page-aligned physical bases, one per processor, so each can report its own APIC id. The profile
// puts them in MSR 0x1B and the fixture writes the id word at offset 0x20 of each page.
constexpr std::uint32_t kApicPage[2] = {0x90000, 0x91000};

// The umx profile: processor 0 (APIC id 5, two logical processors) and
// processor 1 (APIC id 1); sockets at APIC ids 4 and 1; threshold 10.
nlohmann::json mca_profile() {
    nlohmann::json p = zorvtest::umx_profile();
    for (int c = 0; c < 2; ++c) {
        auto &cpu = p["cpus"][c];
        // Bits 16-23 of the second register give the logical processor count: 0x00020800 holds 2
        // and 0x00010800 holds 1. Bit 14 of the last word is the machine-check architecture flag.
        cpu["cpuid"]["0x1"] = {"0x6f6", c == 0 ? "0x00020800" : "0x00010800", 0, "0x178bfbff"};
        // MSR 0x1B takes the page address plus the enable bit 0x800, 0x179 gives two banks, and
        // 0x401 and 0x405 are the status registers of banks 0 and 1. Bit 63 marks a valid record,
        // so bank 0 holds one and bank 1 does not.
        cpu["msr"] = {{"0x1B", std::to_string(kApicPage[c] | 0x800)},
                      {"0x179", "2"},
                      {"0x401", "0x8000000000000005"},
                      {"0x405", "0x0000000000000007"}};
    }
    auto &s = p["rom"]["smbios"]["structures"];
    // APIC id 5 with two logical processors has base id 4 (5 with its low bit cleared), so the
    // socket listed at 0 has to move to 4 to be matched.
    for (auto &e : s)
        if (e.contains("qx_processor") && e["qx_processor"]["apic"] == 0) e["qx_processor"]["apic"] = 4;
    // The second formatted byte, 0x0A, is the threshold of 10 that the first test reads back.
    s.push_back({{"type", 215}, {"handle", "0xD700"}, {"formatted", "010A"}});
    return p;
}

// Builds the machine first and adds the boards last, so the hooks and the APIC id words are in
// place before the driver attaches. Tests check inst for null before they use the driver.
struct Mca {
    nlohmann::json profile;
    std::unique_ptr<zorvtest::Machine> m;
    explicit Mca(nlohmann::json p = mca_profile()) : profile(std::move(p)) {
        m = std::make_unique<zorvtest::Machine>(profile, false);
        zorvasmxl_mca_install();
        const std::uint32_t ids[2] = {5u << 24, 1u << 24};
        // The id occupies the top byte of the register at offset 0x20, hence the shift by 24.
        for (int c = 0; c < 2; ++c) m->k.machine().phys.write(kApicPage[c] + 0x20, &ids[c], 4);
        m->added = m->k.add_boards("zorvasmxl");
        m->inst = static_cast<ZORVASMXL_DATA *>(m->k.instance("zorvasmxl"));
    }
    // A test may leave the thread bound to processor 1, so processor 0 is bound again before the
    // boards are removed. Nothing is removed when the attach gave no instance.
    ~Mca() {
        ddi_bind_cpu(0);
        if (m && m->inst) ddi::remove_boards("zorvasmxl");
    }
    // The bound processor and the index handed to the driver are independent here, which lets a
    // test pass an index that matches no processor.
    int on(int cpu, int cmd, std::uint32_t index) {
        ddi_bind_cpu(cpu);
        return m->ioctl(cmd, &index);
    }
    // MSRs are per processor, so the binding decides whose bank is read. The two 32-bit halves are
    // joined into one value.
    std::uint64_t msr(int cpu, std::uint32_t n) {
        ddi_bind_cpu(cpu);
        std::uint32_t lo = 0, hi = 0;
        tovekpent_ReadMSR(n, &lo, &hi);
        return std::uint64_t(hi) << 32 | lo;
    }
};

// Returns a reference, so edits through it change the caller's profile.
nlohmann::json &smbios_of(nlohmann::json &p) { return p["rom"]["smbios"]["structures"]; }

TEST(ZorvMca, SetUpPollAndStop) {
    Mca t;
    ASSERT_NE(t.m->inst, nullptr) << t.m->error;
    EXPECT_EQ(t.m->console_count("MCA feature will not be supported"), 0);
    std::uint16_t threshold = 0;
    EXPECT_EQ(t.m->ioctl(ZC_MCA_THRESHOLD, &threshold), 0);
    EXPECT_EQ(threshold, 10);

    EXPECT_EQ(t.on(0, ZC_MCA_SETUP, 0), 0) << "APIC id 5 of two matches the socket at 4";
    EXPECT_EQ(t.on(1, ZC_MCA_SETUP, 1), 0);
    // With two processors the valid indexes are 0 and 1, so 2 is the first one refused.
    EXPECT_EQ(t.on(0, ZC_MCA_SETUP, 2), 1) << "index past the processor count";
    EXPECT_EQ(t.on(0, ZC_MCA_SETUP, 16), 1);

    EXPECT_EQ(t.on(0, ZC_MCA_POLL, 0), 0);
    EXPECT_EQ(t.msr(0, 0x401), 0u) << "bit 63 set: cleared";
    EXPECT_EQ(t.msr(0, 0x405), 7u) << "not valid: left";
    EXPECT_EQ(t.msr(1, 0x401), 0x8000000000000005ull) << "the other processor's banks untouched";

    // The stop is sent from processor 0 with index 0, yet processor 1 is refused too: it holds for
    // both until a new set-up.
    EXPECT_EQ(t.on(0, ZC_MCA_POLL_STOP, 0), 0);
    EXPECT_EQ(t.on(1, ZC_MCA_POLL, 1), 1);
    EXPECT_EQ(t.msr(1, 0x401), 0x8000000000000005ull);
    EXPECT_EQ(t.on(1, ZC_MCA_SETUP, 1), 0) << "a set-up polls again";
    EXPECT_EQ(t.on(1, ZC_MCA_POLL, 1), 0);
    EXPECT_EQ(t.msr(1, 0x401), 0u);
}

TEST(ZorvMca, SetUpRefused) {
    // Each case spoils one condition of a profile that otherwise sets up. The feature case turns
    // 0x178bfbff into 0x178bbbff, which clears bit 14 alone.
    struct Case {
        const char *name;
        void (*change)(nlohmann::json &);
    } cases[] = {
        {"another vendor", [](nlohmann::json &p) { p["cpus"][0]["cpuid"]["0x0"] = {1, "0x69727943", "0x64616574", "0x736e4978"}; }},
        {"no banks", [](nlohmann::json &p) { p["cpus"][0]["msr"]["0x179"] = "0"; }},
        {"no machine-check feature", [](nlohmann::json &p) { p["cpus"][0]["cpuid"]["0x1"][3] = "0x178bbbff"; }},
        {"APIC disabled", [](nlohmann::json &p) { p["cpus"][0]["msr"]["0x1B"] = std::to_string(kApicPage[0]); }},
        {"no socket at the base id", [](nlohmann::json &p) {
             // Processor 0 looks for base id 4; with that socket moved to 6 there is no match
             // left.
             for (auto &e : smbios_of(p))
                 if (e.contains("qx_processor") && e["qx_processor"]["apic"] == 4) e["qx_processor"]["apic"] = 6;
         }},
        {"no socket table", [](nlohmann::json &p) {
             auto &s = smbios_of(p);
             // erase returns the next element, so the iterator advances by hand just when an
             // element is kept.
             for (auto it = s.begin(); it != s.end();) it = it->contains("qx_processor") ? s.erase(it) : it + 1;
         }},
    };
    for (const Case &c : cases) {
        nlohmann::json p = mca_profile();
        c.change(p);
        Mca t(p);
        ASSERT_NE(t.m->inst, nullptr) << c.name;
        EXPECT_EQ(t.on(0, ZC_MCA_SETUP, 0), 1) << c.name;
        // The poll returns 0 even after a refused set-up, so its result proves nothing; the
        // untouched status register below does.
        EXPECT_EQ(t.on(0, ZC_MCA_POLL, 0), 0) << c.name;
        EXPECT_EQ(t.msr(0, 0x401), 0x8000000000000005ull) << c.name << ": not polled";
    }
}

TEST(ZorvMca, NoThresholdNoSupport) {
    nlohmann::json p = mca_profile();
    auto &s = smbios_of(p);
    for (auto it = s.begin(); it != s.end();) it = (it->contains("type") && (*it)["type"] == 215) ? s.erase(it) : it + 1;
    // The replacement record has 0 as its second byte, which the driver takes as no threshold.
    s.push_back({{"type", 215}, {"handle", "0xD700"}, {"formatted", "0100"}});
    Mca t(p);
    ASSERT_NE(t.m->inst, nullptr);
    EXPECT_EQ(t.m->console_count("zorvasmxl : MCA feature will not be supported"), 1);
    // A marker value: it must survive, since a refused request leaves the caller's word alone.
    std::uint16_t threshold = 0xABCD;
    EXPECT_EQ(t.m->ioctl(ZC_MCA_THRESHOLD, &threshold), 1);
    EXPECT_EQ(threshold, 0xABCD);
}

}  // namespace
