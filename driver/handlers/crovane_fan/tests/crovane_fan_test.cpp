// The Crovane fan kind on the handler bench: its fillers and a fan whose
// supply came up.
#include <gtest/gtest.h>

#include "driver/handlers/crovane_fan/crovane_fan.h"
#include "driver/handlers/crovane_ps/tests/crovane_rig.h"

// Each case brings up two fans through the bench and checks what HandlerPostInitCrovaneFan made of
// them. Here both take the location of supply 1, whose Init has set bit_Avail before the fans'
// PostInit looks for it, so the call goes on to HandlerPostInitBasicFan and both fans stay
// counted.
TEST(CrovaneFan, FillersAndAFanWhoseSupplyCameUp) {
    fanrig::Rig r;
    crovanerig::Supply s = crovanerig::supply(1);
    fanrig::Fan f = crovanerig::fan_of(s, 1), g = crovanerig::fan_of(s, 2);
    f.red_group = g.red_group = 0x0045;
    r.up({crovanerig::record(s), fanrig::record(f), fanrig::record(g)}, crovanerig::lines({}, {f, g}));
    OSFEATUREHNDLERS *irq = r.bench.gpi_list(f.monitor);
    ASSERT_NE(irq, nullptr);
    EXPECT_EQ(irq->pPostInit, HandlerPostInitCrovaneFan);
    EXPECT_EQ(irq->pSetup, nullptr);
    EXPECT_EQ(irq->pThresholdCheck, HandlerBasicFanThresholdCheck);
    // Polling nodes carry no PostInit slot, so the fan's nodes are picked out by the address of
    // its mechanism block, the same key that retirement uses.
    for (OSFEATUREHNDLERS *n = r.bench.polling_list(); n; n = n->pNextFtr)
        if (n->pFtrMechs == r.bench.hd()->FanStats[0].Mechanisms) {
            EXPECT_EQ(n->pPostInit, nullptr);
            EXPECT_EQ(n->pProcess, HandlerProcessBasicFan);
        }
    EXPECT_EQ(r.bench.hd()->FanHeader.ucNumSupportedByChassis, 2);
    EXPECT_EQ(r.priv(0)->ucPostInitDone, 1);
    EXPECT_NE(r.priv(0)->pRedGroup, nullptr);
    // it behaves as a basic fan
    r.set(g.monitor, false);
    r.bench.gpi_pass(g.monitor);
    EXPECT_EQ(r.entries(), (std::vector<std::string>{"add 2/6 sev 9", "add 2/2 sev 9"}));
}

// Neither supply has a record, so both fans retire although their locations differ. The count goes
// 2, 1, 0, and the header loses its data flag only on reaching 0.
TEST(CrovaneFan, AFanWithoutItsSupplyLeavesItsGroup) {
    fanrig::Rig r;
    crovanerig::Supply s = crovanerig::supply(1);
    fanrig::Fan f = crovanerig::fan_of(s, 1), g = crovanerig::fan_of(crovanerig::supply(2), 2);
    f.red_group = g.red_group = 0x0045;
    // no supply record at fan 1's location
    r.up({fanrig::record(f), fanrig::record(g)}, crovanerig::lines({}, {f, g}));
    // Retirement removes members but leaves the group itself, so the lookup still succeeds and
    // finds it empty.
    REDGROUP *grp = OsGrpFindGroup(r.bench.hd(), &r.bench.hd()->FanGroups, 1);
    ASSERT_NE(grp, nullptr);
    EXPECT_EQ(grp->usMembers, 0);
    EXPECT_EQ(r.priv(0)->pRedGroup, nullptr);
    EXPECT_EQ(r.bench.hd()->FanHeader.ucNumSupportedByChassis, 0);
    EXPECT_EQ(r.bench.hd()->FanHeader.ucDataAvailable, 0);
    EXPECT_TRUE(r.bench.iml().empty());
}
