// The ASIC, its I2C engine and the CRU layer over the driver's own services
// table: window mapping, register access, delays and ROM calls go through
// the kernel stand-in to the simulated machine and firmware.
#include <gtest/gtest.h>

#include <cstdlib>

#include "driver/hw/asic.h"
#include "driver/hw/cru.h"
#include "driver/hw/devaccess.h"
#include "driver/data/health_data.h"
#include "driver/hw/iic.h"
#include "driver/tests/rom_fixture.h"
#include "sim/asic/asic_models.h"

namespace {

TEST(AsicOverDriverServices, InitReadAndRemove) {
    nlohmann::json p = romtest::base_profile();
    p["asic"] = nlohmann::json::parse(R"({"generation": "later_b", "engines": "pildor", "memory": "0xFEB00000",
        "devices": [{"engine": 0, "address": "0x92", "bytes": "1900"}]})");
    p["cru"] = nlohmann::json::parse(R"({"leds": [1, 0]})");
    romtest::Machine m(p);
    ASSERT_TRUE(m.loaded) << m.error;
    ASSERT_NE(m.inst, nullptr);
    ASSERT_EQ(tovekrom_init_interfaces(m.inst), 0);
    std::string err;
    auto models = sim::build_asic_models(m.k.machine(), &m.fw, p, &err);
    ASSERT_NE(models, nullptr) << err;
    ResetIICEngineTable();

    OSUTILITYHANDLERS table;
    OSC_AbstractOSFuncs(&table);
    InitFuncPointers(&table);
    auto *hd = static_cast<HEALTH_DATA *>(std::calloc(1, sizeof(HEALTH_DATA)));
    ASICDATA *a = &hd->AsicData;
    a->bMemSpace = 1;
    a->ulMemBase = 0xFEB00000;
    a->ulMemLength = sim::ASIC_MODEL_SPAN;
    a->pOSadvsm = OSC_SyncFuncCall;
    a->TableInfo.bGenerationB = 1;
    a->TableInfo.ucEngineKind = 1;
    a->TableInfo.Engines[0].ucPresent = 1;
    a->TableInfo.Engines[0].ucConfigured = 1;

    ASSERT_EQ(OsasmInit(a, hd), 1u);
    EXPECT_NE(a->ulWindow, 0u);
    EXPECT_EQ(models->asic->plain(109), 0x03);       // control registers reached through the window
    EXPECT_TRUE(hd->CruStatus & CRU_HLED1);          // probes answered by the firmware's CRU
    EXPECT_EQ(hd->ulHLedDegraded[0], 1u);
    EXPECT_TRUE(models->cru.enclosure_set_up);

    std::uint8_t addr = 0x92, v = 0;
    EXPECT_EQ(IICGenericRead(hd, nullptr, &addr, 0, &v, 0, 1, 1, 0), 0);
    EXPECT_EQ(v, 0x19);

    CRUCALLS c{};
    c.ucCallType = 2;
    c.ucFunction = 3;
    c.ucSubFunction = 1;
    EXPECT_EQ(CruSetState(&c, hd, HLED_FAILED, 0, 0), 1u);
    EXPECT_EQ(models->cru.led(0), 2);
    EXPECT_EQ(m.k.journal().count("led", "health led 1 failed"), 1);

    OsasmRestoreIntMapping(a);
    OsasmDelete(a, hd);
    EXPECT_FALSE(models->cru.enclosure_set_up);
    std::free(hd);
    std::memset(&OSPtrs, 0, sizeof OSPtrs);
}

}  // namespace
