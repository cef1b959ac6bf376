// The Crovane supply kind on the handler bench: Init without set-up, a
// supply absent at Init failed and taken out at PostInit with its fans, a
// supply kept by an available one at its location, a composite interrupt's
// nodes, and the bring-up answers.
#include <gtest/gtest.h>

#include "driver/handlers/crovane_fan/crovane_fan.h"
#include "driver/handlers/crovane_ps/tests/crovane_rig.h"

using crovanerig::Supply;

// All input lines are 0, and both supply lines are active low, so the supply is present and
// working. The exact comparison of DeviceState also proves that the failed bit is clear.
TEST(CrovanePS, FillersAndAPresentSupply) {
    fanrig::Rig r;
    Supply s = crovanerig::supply(1);
    r.up({crovanerig::record(s)}, 0);
    OSFEATUREHNDLERS *irq = r.bench.gpi_list(s.monitor), *poll = r.bench.polling_list();
    ASSERT_TRUE(irq && poll);
    EXPECT_EQ(irq->pInit, HandlerInitCrovanePS);
    EXPECT_EQ(irq->pPostInit, HandlerPostInitCrovanePS);
    EXPECT_EQ(irq->pSetup, nullptr);
    EXPECT_EQ(irq->pThresholdCheck, HandlerBasicPSThresholdCheck);
    // The polling copy has no Init, while the interrupt node above carries the bring-up handlers.
    EXPECT_EQ(poll->pInit, nullptr);
    EXPECT_EQ(poll->pProcess, HandlerProcessBasicPS);
    const POWERSUPPLYBLOCKS &ps = r.bench.hd()->PowerData[0];
    EXPECT_EQ(ps.CommonInfo.FeatureState, bit_Detected | bit_Avail | bit_Enabled);
    EXPECT_EQ(ps.CommonInfo.DeviceState, bit_PhysicallyPresent);
    EXPECT_EQ(temprig::answer(r.bench, DT_POWERSUPPLYHEADER, 1)[0], 1);
}

// The high presence line makes supply 1 absent, so it never gets bit_Avail. Its location is 1 + 32
// = 0x21, and the fan built from it has the same one, so both PostInits find no available supply
// there and retire their records. Supply 2 and its fan sit at 0x41 and are untouched, which shows
// that retirement goes by location.
TEST(CrovanePS, ASupplyAbsentAtInitLeavesWithItsFan) {
    fanrig::Rig r;
    Supply gone = crovanerig::supply(1), kept = crovanerig::supply(2);
    fanrig::Fan gone_fan = crovanerig::fan_of(gone, 1), kept_fan = crovanerig::fan_of(kept, 2);
    r.up({crovanerig::record(gone), crovanerig::record(kept), fanrig::record(gone_fan), fanrig::record(kept_fan)},
         crovanerig::lines({gone}, {gone_fan, kept_fan}));
    HEALTH_DATA *hd = r.bench.hd();
    const POWERSUPPLYBLOCKS &ps = hd->PowerData[0];
    EXPECT_TRUE(ps.CommonInfo.DeviceState & bit_PhysicallyFailed);
    EXPECT_EQ(ps.CommonInfo.ucDataAvailable, 0);
    EXPECT_EQ(ps.PowerSupplyBasic.ucDataAvailable, 0);
    EXPECT_EQ(r.fan(0).CommonInfo.ucDataAvailable, 0);
    EXPECT_EQ(r.fan(1).CommonInfo.ucDataAvailable, 1);
    EXPECT_EQ(temprig::answer(r.bench, DT_POWERSUPPLYHEADER, 2)[0], 1);   // one lower
    EXPECT_EQ(temprig::answer(r.bench, DT_FANHEADER, 2)[0], 1);
    EXPECT_EQ(hd->PowerHeader.ucTotalHealthyPresent, 1);                  // the last record still counts
    // Interrupt nodes and polling copies share the mechanism block, so a count of 0 covers both.
    EXPECT_EQ(crovanerig::in_use(r.bench, hd->PowerStats[0].Mechanisms), 0);
    EXPECT_EQ(crovanerig::in_use(r.bench, hd->FanStats[0].Mechanisms), 0);
    EXPECT_EQ(r.bench.gpi_list(gone.monitor), nullptr);   // collapsed
    EXPECT_EQ(r.bench.gpi_list(gone_fan.monitor), nullptr);
    EXPECT_NE(r.bench.gpi_list(kept.monitor), nullptr);

    // its lines change: nothing runs for either
    r.bench.gpi_input[0] &= ~(1u << gone.presence);
    r.bench.gpi_input[0] &= ~(1u << gone_fan.monitor);
    r.bench.gpi_pass(gone.monitor);
    r.bench.gpi_pass(gone_fan.monitor);
    for (int i = 0; i < 3; ++i) r.poll();
    EXPECT_TRUE(r.bench.iml().empty());
    EXPECT_TRUE(ps.CommonInfo.DeviceState & bit_PhysicallyFailed);
}

// Supply a is absent and failed, but b came up at the same location. The PostInit scan of a finds
// b, and so does the scan of the fan, so neither is retired and both counts stay complete.
TEST(CrovanePS, AnAvailableSupplyAtTheSameLocationKeepsBoth) {
    fanrig::Rig r;
    Supply a = crovanerig::supply(1), b = crovanerig::supply(2);
    b.location = a.location;
    fanrig::Fan f = crovanerig::fan_of(a, 1);
    r.up({crovanerig::record(a), crovanerig::record(b), fanrig::record(f)}, crovanerig::lines({a}, {f}));
    HEALTH_DATA *hd = r.bench.hd();
    EXPECT_TRUE(hd->PowerData[0].CommonInfo.DeviceState & bit_PhysicallyFailed);
    EXPECT_EQ(hd->PowerData[0].CommonInfo.ucDataAvailable, 1);
    EXPECT_EQ(hd->PowerHeader.ucNumSupportedByChassis, 2);
    EXPECT_EQ(hd->FanHeader.ucNumSupportedByChassis, 1);
    // The two nodes are the supply's interrupt node and its polling copy.
    EXPECT_EQ(crovanerig::in_use(r.bench, hd->PowerStats[0].Mechanisms), 2);
    EXPECT_EQ(r.fan(0).CommonInfo.FeatureState & bit_Avail, bit_Avail);
    EXPECT_EQ(r.priv(0)->ucPostInitDone, 1);   // the basic PostInit ran
}

// A composite interrupt puts a node on the presence line and another on the monitor line, so
// PostInit can be called more than once for one supply. The first call must retire all nodes of
// the mechanism block, not just the one it was called from.
TEST(CrovanePS, ACompositeInterruptsNodesAllLeave) {
    fanrig::Rig r;
    Supply s = crovanerig::supply(1);
    s.composite = true;
    ASSERT_TRUE(r.bench.ready());
    ASSERT_EQ(r.bench.insert(crovanerig::record(s)), 0);
    ASSERT_NE(r.bench.gpi_list(s.presence), nullptr);
    ASSERT_NE(r.bench.gpi_list(s.monitor), nullptr);
    // Presence is high, so the supply is absent, while the low monitor line alone would report it
    // as working.
    r.bench.gpi_input[0] = 1u << s.presence;
    r.bench.init_all();
    EXPECT_EQ(r.bench.gpi_list(s.presence), nullptr);
    EXPECT_EQ(r.bench.gpi_list(s.monitor), nullptr);
    EXPECT_EQ(crovanerig::in_use(r.bench, r.bench.hd()->PowerStats[0].Mechanisms), 0);
    EXPECT_EQ(r.bench.hd()->PowerHeader.ucNumSupportedByChassis, 0);
    EXPECT_EQ(r.bench.hd()->PowerHeader.ucDataAvailable, 0);
}

// Without b at the same location, supply a would be retired at PostInit; here it stays in the
// system while failed, so its event bookkeeping can be tested.
TEST(CrovanePS, AnAbsentSupplyLogsNoFailureOrRedundancyUntilRepaired) {
    fanrig::Rig r;
    Supply a = crovanerig::supply(1), b = crovanerig::supply(2);
    b.location = a.location;   // kept in the system by b
    r.up({crovanerig::record(a), crovanerig::record(b)}, crovanerig::lines({a}, {}));
    const PSPRIVFIELDS *p = BasicPSFields(r.bench.hd(), 0);
    // Init marks both categories as logged already, without an entry having been written.
    EXPECT_EQ(p->Book.Evt.ucLogged & (EVT_CAT_FAILURE | EVT_CAT_REDUNDANCY), EVT_CAT_FAILURE | EVT_CAT_REDUNDANCY);
    OSACTION_INFO req{};
    req.Action.usDeviceType = DEV_PS;
    req.Action.ulAction = 4;
    // The reaction is called directly on the failed supply, and the log stays empty because of the
    // marks set at Init.
    BasicPSReaction(r.bench.hd(), &req, 0);
    EXPECT_TRUE(r.bench.iml().empty());
}
