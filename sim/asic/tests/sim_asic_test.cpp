// The ASIC models built from a profile, the register protocols the driver
// relies on, and the CRU service as the firmware's "$CRU".
#include <gtest/gtest.h>

#include "sim/asic/asic_models.h"

namespace {

using sim::AsicEngines;
using sim::AsicGeneration;

TEST(SimAsic, BuiltFromTheProfileAndReachedByMemoryAndPorts) {
    sim::Machine m;
    const auto profile = nlohmann::json::parse(R"({
      "asic": {"generation": "classic", "engines": "nubrel", "memory": "0xFE000000", "ports": "0x1800",
               "devices": [{"address": "0x58", "bytes": "0102"}, {"address": "0xA0", "kind": "eeprom"}]},
      "cru": {"leds": [1, 2], "unsupported": [[7, 4]]}})");
    std::string err;
    auto models = sim::build_asic_models(m, nullptr, profile, &err);
    ASSERT_NE(models, nullptr) << err;
    ASSERT_NE(models->asic, nullptr);
    EXPECT_EQ(models->devices.size(), 2u);
    EXPECT_EQ(models->devices[0]->reg(1), 2);
    EXPECT_EQ(models->cru.led(1), 2);

    // the same register through the window and through the ports
    void *w = m.phys.map(0xFE000000, sim::ASIC_MODEL_SPAN);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(m.phys.reg_write(static_cast<std::uint8_t *>(w) + 221, 1, 0x38));
    EXPECT_EQ(m.ports.in(0x1800 + 221, 1), 0x38u);
    m.ports.out(0x1800 + 68, 4, 0x5);
    std::uint32_t v = 0;
    ASSERT_TRUE(m.phys.reg_read(static_cast<std::uint8_t *>(w) + 68, 4, &v));
    EXPECT_EQ(v, 0x5u);
    m.phys.unmap(w, sim::ASIC_MODEL_SPAN);

    for (const char *bad : {R"({"asic": {"generation": "x"}})", R"({"asic": {"devices": [{"kind": "x", "address": 1}]}})"}) {
        err.clear();
        EXPECT_EQ(sim::build_asic_models(m, nullptr, nlohmann::json::parse(bad), &err), nullptr);
        EXPECT_FALSE(err.empty());
    }
}

TEST(SimAsic, IndexedRoutingAndModeReadBack) {
    sim::MachineClock clock;
    sim::MgmtAsic a(clock, AsicGeneration::later_b, AsicEngines::pildor);
    a.write(76, 2, (5 << 8) | 3);   // line 3 routing 5
    a.write(78, 2, (2 << 8) | 40);  // line 40 mode 2
    a.write(76, 1, 3);              // select line 3, read the word
    EXPECT_EQ(a.read(76, 2), (5u << 8) | 3);
    a.write(78, 1, 40);
    EXPECT_EQ(a.read(78, 2), (2u << 8) | 40);
    // semaphore: the first read takes it (reads 0), the next reads 1 until released
    EXPECT_EQ(a.read(225, 1), 0u);
    EXPECT_EQ(a.read(225, 1), 1u);
    a.write(225, 1, 0);
    EXPECT_EQ(a.read(225, 1), 0u);
    // data windows by the select register
    a.windows[2][19] = 0x77;
    a.write(166, 2, 2);
    EXPECT_EQ(a.read(128 + 19, 1), 0x77u);
}

TEST(SimAsic, ClassicEccAndFerrRaiseTheLevelInterrupt) {
    sim::MachineClock clock;
    sim::MgmtAsic a(clock, AsicGeneration::classic, AsicEngines::nubrel);
    int rises = 0;
    a.on_irq = [&] { ++rises; };
    a.raise_ecc();
    EXPECT_FALSE(a.irq());
    a.write(196, 1, 0x10);
    EXPECT_TRUE(a.irq());
    EXPECT_EQ(rises, 1);
    EXPECT_EQ(a.read(196, 1), 0x30u);
    a.write(196, 1, 0x20);
    EXPECT_FALSE(a.irq());
    a.raise_ferr();
    a.write(196, 1, 0x01);
    EXPECT_EQ(a.read(196, 1), 0x13u);   // the ECC source stays pending while off
    EXPECT_EQ(rises, 2);
}

TEST(SimAsic, CruServiceAnswersAsTheFirmwaresCru) {
    sim::Machine m;
    sim::Firmware fw(m);
    std::string err;
    auto models = sim::build_asic_models(m, &fw, nlohmann::json::parse(R"({"cru": {"leds": [0, 1]}})"), &err);
    ASSERT_NE(models, nullptr) << err;
    // the service code stub the driver calls: mark, kind, service
    const std::uint8_t stub[8] = {0x0F, 0x0B, 'V', 'S', 'V', 'C', sim::STUB_SERVICE,
                                  static_cast<std::uint8_t>(sim::Service::cru)};
    sim::RomRegs r{};
    r.eax = 0x0608;   // second health LED: read
    fw.call(r, stub, 2);
    EXPECT_EQ(r.eflags & sim::ROM_CARRY, 0u);
    EXPECT_EQ(r.eax & 0xFFFF, 0x0001u);
    r = {};
    r.eax = 0x0603;   // first LED failed
    fw.call(r, stub, 2);
    EXPECT_EQ(models->cru.led(0), 2);
    r = {};
    r.eax = 0x0F01;   // no such function
    fw.call(r, stub, 2);
    EXPECT_NE(r.eflags & sim::ROM_CARRY, 0u);
    EXPECT_EQ((r.eax >> 8) & 0xFF, 1u);
    ASSERT_EQ(models->cru.calls.size(), 3u);
    EXPECT_EQ(m.journal.count("led", "health led 1 failed"), 1);
    EXPECT_EQ(m.journal.of_kind("cru").size(), 3u);
}

TEST(SimAsic, CruIndicatorCallsSetWhatItsReadAnswers) {
    sim::CruService cru;
    auto call = [&](std::uint32_t eax) {
        sim::RomRegs r{};
        r.eax = eax;
        cru.call(r);
        EXPECT_EQ(r.eflags & sim::ROM_CARRY, 0u) << std::hex << eax;
        EXPECT_EQ((r.eax >> 8) & 0xFF, 0u) << std::hex << eax;
        return r.eax & 0xFF;
    };
    // subfunction, state the read then answers (0 off, 1 on, 2 blinking)
    for (auto [sub, state] : {std::pair{1u, 1u}, {3u, 2u}, {2u, 0u}, {3u, 2u}, {1u, 1u}}) {
        call(0x0100 | sub);
        EXPECT_EQ(call(0x0104), state) << sub;
        EXPECT_EQ(cru.indicator, state);
    }
}

}  // namespace
