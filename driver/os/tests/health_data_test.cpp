// Health data block: the public region's packed layout and the per-kind
// pointer functions with their index checks.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <memory>
#include <sstream>

#include "driver/data/health_data.h"
#include "driver/tests/rom_fixture.h"

// Public records are wire formats: their sizes are fixed here once more,
// apart from the header, as the data-table answers give them.
static_assert(sizeof(EVENTLOGHEADER) == 3 && sizeof(EVENTLOGJADATA) == 11);
// These checks run at compile time, so a record that grows by even one byte stops the build
// instead of shifting what user programs read.
static_assert(sizeof(POWERSUPPLYHEADER) == 5 && sizeof(POWERSUPPLYBLOCKS) == 395);
static_assert(sizeof(POWERSUPPLYBASIC) == 3 && sizeof(POWERSUPPLYNUMBERS) == 5 && sizeof(POWERSUPPLYPOWERDATA) == 136);
static_assert(sizeof(POWERSUPPLYRATINGDATA) == 9 && sizeof(POWERSUPPLYCHANNELDATA) == 46);
static_assert(sizeof(POWERSUPPLYTEMPDATA) == 3 && sizeof(POWERSUPPLYCOOLINGFANDATA) == 3);
static_assert(sizeof(TEMPERATUREHEADER) == 3 && sizeof(TEMPERATUREBASIC) == 4 && sizeof(TEMPERATURENUMBERS) == 7);
static_assert(sizeof(TEMPERATURELM75DATA) == 48);
static_assert(sizeof(FANHEADER) == 4 && sizeof(FANBASIC) == 11 && sizeof(FANDDATA) == 47);
static_assert(sizeof(DCDCHEADER) == 3 && sizeof(DCDCBASIC) == 6);
static_assert(sizeof(NVRAMHEADER) == 3 && sizeof(NVRAMBASIC) == 7 && sizeof(NVRAMCONTENTS) == 256 + 3);
static_assert(sizeof(POWERSWITCHHEADER) == 2 && sizeof(POWERSWITCHDATA) == 10);
static_assert(sizeof(LCDHEADER) == 2 && sizeof(LCDDATA) == 9);
static_assert(sizeof(ECCHEADER) == 4 && sizeof(ECCBASIC) == 3);
static_assert(sizeof(ASRHEADER) == 3 && sizeof(ASRBASIC) == 2);
static_assert(sizeof(INDCHEADER) == 3 && sizeof(INDCBASIC) == 5);
static_assert(sizeof(PUBSHAFTVERSIONINFO) == 39);
static_assert(sizeof(POWERMGMTHEADER) == 4 && sizeof(POWERMGMTDATA) == 13);
static_assert(sizeof(BLADEHEADER) == 4 && sizeof(BLADEDATA) == 4);
static_assert(sizeof(RESMEMBASIC) == 5 && sizeof(COMMONFEATUREINFO) == 13);
static_assert(offsetof(POWERSUPPLYPOWERDATA, EvtCommon) == 13 && offsetof(POWERSUPPLYPOWERDATA, szSerialNumber) == 67);
static_assert(offsetof(FANBLOCKS, FanTool) == 28);

// The public region is packed: its members follow each other without gaps.
static_assert(offsetof(HEALTH_PUBLIC, EventLogData) == 3);
// Each offset is the sum of the sizes before it: 3 + 11 = 14 for the power header, and 5 more give
// 19 for the first supply.
static_assert(offsetof(HEALTH_PUBLIC, PowerHeader) == 14);
static_assert(offsetof(HEALTH_PUBLIC, PowerData) == 19);
// Four supplies of 395 bytes end at 19 + 1580 = 1599. The 3-byte header then puts the sensors at
// 1602, and 32 sensors of 24 bytes put the fan header at 2370.
static_assert(offsetof(HEALTH_PUBLIC, TempHeader) == 19 + 4 * 395);
static_assert(offsetof(HEALTH_PUBLIC, TempData) == 19 + 4 * 395 + 3);
static_assert(offsetof(HEALTH_PUBLIC, FanHeader) == 19 + 4 * 395 + 3 + 32 * 24);
static_assert(offsetof(HEALTH_PUBLIC, CruStatus) == offsetof(HEALTH_PUBLIC, ShaftVersionInfo) + 39 + 3);
// The last member is a single byte that ends the region, so a member added behind it fails here.
static_assert(offsetof(HEALTH_PUBLIC, ucLoadNotRedundant) == sizeof(HEALTH_PUBLIC) - 1);

namespace {

// The block lives on the heap, and make_unique value-initialises it. The IIC test below fills only
// two master entries and relies on the others being empty.
struct Block {
    std::unique_ptr<HEALTH_DATA> hd = std::make_unique<HEALTH_DATA>();
};

// The record types are deduced from the two functions, which must therefore agree on them. The
// array function supplies the base pointers, and every valid index of the single function must
// land on base + i, so a wrong element size is caught as well as a wrong start. `kind` only labels
// a failure.
template <typename Pub, typename Priv>
void check_kind(int (*single)(HEALTH_DATA *, int, Pub **, Priv **), int (*array)(HEALTH_DATA *, Pub **, Priv **),
                int count, const char *kind) {
    Block b;
    Pub *pub0 = nullptr, *pub = nullptr;
    Priv *priv0 = nullptr, *priv = nullptr;
    ASSERT_EQ(array(b.hd.get(), &pub0, &priv0), 0) << kind;
    ASSERT_NE(pub0, nullptr) << kind;
    ASSERT_NE(priv0, nullptr) << kind;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(single(b.hd.get(), i, &pub, &priv), 0) << kind << " " << i;
        EXPECT_EQ(pub, pub0 + i) << kind << " " << i;
        EXPECT_EQ(priv, priv0 + i) << kind << " " << i;
    }
    // `count` is the first index past the end, and -1 catches a check that looks at the upper
    // bound only.
    for (int bad : {count, count + 1, -1, 255}) {
        // Both outputs are set to valid pointers before each call, so finding null afterwards
        // proves that the function cleared them rather than left them alone.
        pub = pub0;
        priv = priv0;
        EXPECT_EQ(single(b.hd.get(), bad, &pub, &priv), 1) << kind << " " << bad;
        EXPECT_EQ(pub, nullptr) << kind << " " << bad;
        EXPECT_EQ(priv, nullptr) << kind << " " << bad;
    }
    EXPECT_EQ(single(nullptr, 0, &pub, &priv), 1) << kind;
}

}  // namespace

// An ASSERT inside check_kind leaves only that helper, so the remaining kinds are still checked
// after one fails.
TEST(HealthData, PointerFunctionsCheckTheIndex) {
    check_kind(SetptrSinglePowerSupplyPtrs, SetptrPowerSupplyArrayPtrs, 4, "power supply");
    check_kind(SetptrSingleTempSensorPtrs, SetptrTempSensorArrayPtrs, 32, "temperature");
    check_kind(SetptrSingleFanPtrs, SetptrFanArrayPtrs, 10, "fan");
    check_kind(SetptrSingleDCDCPtrs, SetptrDCDCArrayPtrs, 32, "VRM");
    check_kind(SetptrSingleRTCPtrs, SetptrRTCArrayPtrs, 1, "RTC");
    check_kind(SetptrSingleNVRAMPtrs, SetptrNVRAMArrayPtrs, 2, "NVRAM");
    check_kind(SetptrSingleECCPtrs, SetptrECCArrayPtrs, 1, "ECC");
    check_kind(SetptrSingleASRPtrs, SetptrASRArrayPtrs, 1, "ASR");
}

// check_kind compares the two functions only with each other. Here the last valid elements, sensor
// 31 and fan 9, are compared with the members themselves, so a pair that agreed on a wrong array
// would fail.
TEST(HealthData, PointersLandOnTheNamedMembers) {
    Block b;
    // The private region follows the public one.
    EXPECT_GE(reinterpret_cast<char *>(&b.hd->PowerStats[0]) - reinterpret_cast<char *>(b.hd.get()),
              static_cast<std::ptrdiff_t>(sizeof(HEALTH_PUBLIC)));
    TEMPERATUREBLOCKS *t;
    PRIVTEMPERATUREDDATA *tp;
    ASSERT_EQ(SetptrSingleTempSensorPtrs(b.hd.get(), 31, &t, &tp), 0);
    EXPECT_EQ(t, &b.hd->TempData[31]);
    EXPECT_EQ(tp, &b.hd->TempStats[31]);
    FANBLOCKS *f;
    FANPRIVDATA *fp;
    ASSERT_EQ(SetptrSingleFanPtrs(b.hd.get(), 9, &f, &fp), 0);
    EXPECT_EQ(f, &b.hd->FansData[9]);
    EXPECT_EQ(fp, &b.hd->FanStats[9]);
}

TEST(HealthData, IicMasterOfTheDescriptorsBus) {
    Block b;
    // The two addresses are markers to compare; the test never reads through them.
    auto *m0 = reinterpret_cast<IIC_MASTER *>(0x1000);
    auto *m3 = reinterpret_cast<IIC_MASTER *>(0x4000);
    b.hd->IICMasterPtrs.pMaster[0] = m0;
    b.hd->IICMasterPtrs.pMaster[3] = m3;
    // Byte 3 of the descriptor selects the bus: 0 gives entry 0, 1 finds an empty entry, and 9 is
    // held to entry 3.
    std::uint8_t mech[8] = {0x22, 0, 0x90, 0};
    IIC_MASTER *out = nullptr;
    EXPECT_EQ(SetptrMasterIICPtrs(&out, b.hd.get(), mech), 0);
    EXPECT_EQ(out, m0);
    mech[3] = 1;
    EXPECT_EQ(SetptrMasterIICPtrs(&out, b.hd.get(), mech), 1);   // none registered there
    // `out` still held m0 from the call before, so the failing lookup must have cleared it.
    EXPECT_EQ(out, nullptr);
    mech[3] = 9;   // buses 4 and above share the last entry
    EXPECT_EQ(SetptrMasterIICPtrs(&out, b.hd.get(), mech), 0);
    EXPECT_EQ(out, m3);
    EXPECT_EQ(SetptrMasterIICPtrs(&out, b.hd.get(), nullptr), 1);
}

// The machine profile shipped as the default brings the ROM interface up.
TEST(DefaultProfile, RomInterfaceComesUp) {
    std::ifstream f(VNL_DEFAULT_PROFILE);
    ASSERT_TRUE(f) << VNL_DEFAULT_PROFILE;
    std::stringstream ss;
    ss << f.rdbuf();
    auto profile = nlohmann::json::parse(ss.str());
    // Bring-up moves the board's memory window into the driver's own mapping
    // table before the ROM is searched; a bare instance has no window at all.
    for (auto &b : profile["boards"]) b["values"].erase("MEMADDR");
    // The machine is built from the edited profile, so the window has to be erased before this
    // line.
    romtest::Machine m(profile);
    ASSERT_TRUE(m.loaded) << m.error;
    ASSERT_NE(m.inst, nullptr);
    EXPECT_EQ(tovekrom_init_interfaces(m.inst), 0);
    // This one is an ASSERT because the lines below read through the pointer.
    ASSERT_NE(m.rom(), nullptr);
    EXPECT_NE(m.rom()->pShaft, nullptr);
    EXPECT_NE(m.rom()->pRomEVTEntry, nullptr);
    EXPECT_NE(m.rom()->pRomCRUEntry, nullptr);
    EXPECT_TRUE(m.rom()->ulRomFlags & ROMFLAG_SMBIOS);
    EXPECT_EQ(m.rom()->SITLocation.bVia32OS, 1);
}
