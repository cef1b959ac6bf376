// The simulated "$EVT" store on its own: numbering, capacity, read at or
// after a number, modify, clear, information, and entries from the profile.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/firmware/evt_store.h"
#include "sim/machine.h"

namespace {

// Builds log entries in memory and drives the simulated store through a register block, so the
// tests need no ROM image. One helper lays out an entry as the store expects it, with its length
// in the first two bytes and its class at byte 8. The bytes between stay zero because the store
// fills in the number at byte 2. The first test runs as one sequence, where each count and number
// depends on the calls before it.
std::vector<std::uint8_t> entry(std::uint16_t len, std::uint16_t cls) {
    std::vector<std::uint8_t> e(len, 0);
    std::memcpy(e.data(), &len, 2);
    std::memcpy(e.data() + 8, &cls, 2);
    return e;
}

// EDX carries the entry number for reads and changes, and ECX the buffer size. ESI has only 32
// bits, so the buffer must lie at an address that fits in them.
sim::RomRegs call(sim::EvtStore &s, std::uint32_t fn, std::vector<std::uint8_t> *buf, std::uint32_t ecx,
                  std::uint32_t edx = 0) {
    sim::RomRegs r{};
    r.eax = fn;
    r.ecx = ecx;
    r.edx = edx;
    r.esi = buf ? static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buf->data())) : 0;
    s.call(r);
    return r;
}

int ah(const sim::RomRegs &r) { return (r.eax >> 8) & 0xFF; }

TEST(EvtStore, AppendReadModifyClearAndInformation) {
    sim::Machine m;
    sim::EvtStore s(m, 100);
    // Two entries of 40 bytes take 80 of the 100, so a third can't fit.
    auto a = entry(40, 5), b = entry(40, 6), big = entry(40, 7);
    sim::RomRegs r = call(s, 0xE800, &a, 40);
    ASSERT_EQ(ah(r), 0);
    EXPECT_EQ(r.edx, 1u);
    EXPECT_EQ(call(s, 0xE800, &b, 40).edx, 2u);
    EXPECT_EQ(ah(call(s, 0xE800, &big, 40)), 0x87);           // 120 bytes > 100: full
    EXPECT_EQ(ah(call(s, 0xE800, &big, 20)), 0x88);           // shorter than a header
    EXPECT_TRUE((call(s, 0xE800, &big, 20).eflags & sim::ROM_CARRY) != 0);

    std::vector<std::uint8_t> out(64, 0);
    r = call(s, 0xE801, &out, 64, 2);
    ASSERT_EQ(ah(r), 0);
    EXPECT_EQ(r.edx, 2u);
    EXPECT_EQ(r.ecx & 0xFFFF, 40u);
    EXPECT_EQ(out[8], 6);
    std::uint32_t n;
    std::memcpy(&n, out.data() + 2, 4);
    EXPECT_EQ(n, 2u);                                         // the number is in the entry too
    EXPECT_EQ(ah(call(s, 0xE801, &out, 64, 3)), 0x87);
    // Number 0 finds the first entry, which needs 40 bytes and not 30. The refusal still reports
    // the size in CX.
    r = call(s, 0xE801, &out, 30, 0);
    EXPECT_EQ(ah(r), 0x88);
    EXPECT_EQ(r.ecx & 0xFFFF, 40u);

    auto changed = entry(50, 9);
    // Growing entry 1 from 40 to 50 bytes gives 50 + 40 = 90 in use. At 70 the total would be 110,
    // over the limit.
    EXPECT_EQ(ah(call(s, 0xE802, &changed, 50, 1)), 0);
    EXPECT_EQ(s.entries()[0].bytes[8], 9);
    EXPECT_EQ(s.used(), 90u);
    auto bigger = entry(70, 9);
    EXPECT_EQ(ah(call(s, 0xE802, &bigger, 70, 1)), 0x88);    // no room for it
    EXPECT_EQ(ah(call(s, 0xE802, &changed, 50, 7)), 0x87);

    EXPECT_EQ(call(s, 0xE804, nullptr, 0).ecx, 2u);
    EXPECT_EQ(ah(call(s, 0xE803, nullptr, 0)), 0);
    EXPECT_EQ(call(s, 0xE804, nullptr, 0).ecx, 0u);
    // The refused additions used up no number and the clear didn't reset the counter, so 3 follows
    // 2.
    EXPECT_EQ(call(s, 0xE800, &a, 40).edx, 3u);              // numbering goes on
    EXPECT_EQ(ah(call(s, 0xE8FF, nullptr, 0)), 0x86);
    EXPECT_EQ(m.journal.count("iml", "clear"), 1);
}

TEST(EvtStore, CapacityAndEntriesFromTheProfile) {
    sim::Machine m;
    sim::EvtStore s(m);
    // The first entry holds zero where its number belongs and gets number 1 on loading.
    s.load(nlohmann::json::parse(R"({"iml": {"capacity": "0x40", "entries": [
        "1c0000000000010209000300000000000000000000000000000000000000", "00"]}})"));
    EXPECT_EQ(s.capacity(), 0x40u);
    ASSERT_EQ(s.entries().size(), 1u);                         // the short one is skipped
    EXPECT_EQ(s.entries()[0].number, 1u);
    EXPECT_EQ(s.entries()[0].bytes[8], 9);
}

}  // namespace
