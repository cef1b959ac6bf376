// The basic fan kind on the handler bench: a redundant pair losing a fan,
// its removal and return, a shared group, the reaction words, a supply's
// integrated fan, the event threshold, PostInit's missing fan and the
// working test.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/features/groups.h"
#include "driver/hw/cru.h"
#include "driver/handlers/basic_fan/tests/fan_rig.h"

using fanrig::Fan;
using fanrig::Rig;

namespace {

// Copies the first n payload bytes of an entry. The count is clamped to the payload size, so a
// short entry gives a shorter vector and a failed comparison instead of a read past its end.
std::vector<std::uint8_t> data(const ftrbench::ImlRecord &e, std::size_t n) {
    return std::vector<std::uint8_t>(e.data.begin(), e.data.begin() + std::min(n, e.data.size()));
}

}  // namespace

TEST(BasicFan, InsertFillsTheListsAndInitFindsThePairRedundant) {
    Rig r;
    Fan a = fanrig::fan(1), b = fanrig::fan(2);
    r.up({fanrig::record(a), fanrig::record(b)}, fanrig::working({a, b}));
    OSFEATUREHNDLERS *irq = r.bench.gpi_list(a.monitor), *poll = r.bench.polling_list();
    ASSERT_TRUE(irq && poll);
    // A polled fan has two nodes, one on its monitor's interrupt line and one on the polling list.
    // PostInit and the threshold check are looked for on the interrupt node, while the polling
    // node must have an empty init slot and still share the process routine.
    EXPECT_EQ(irq->pPostInit, HandlerPostInitBasicFan);
    EXPECT_EQ(irq->pThresholdCheck, HandlerBasicFanThresholdCheck);
    EXPECT_EQ(poll->pInit, nullptr);
    EXPECT_EQ(poll->pProcess, HandlerProcessBasicFan);
    // Both records carry the red group word 0x0045, so they must land in one group numbered 1, and
    // both private records must point at that same object.
    REDGROUP *g = OsGrpFindGroup(r.bench.hd(), &r.bench.hd()->FanGroups, 1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->usMembers, 2);
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.priv(i)->pRedGroup, g);
        EXPECT_EQ(r.priv(i)->pSharedRedGroup, nullptr);
        EXPECT_EQ(r.fan(i).CommonInfo.FeatureState, bit_Detected | bit_Avail | bit_Enabled);
        EXPECT_EQ(r.fan(i).CommonInfo.DeviceState, bit_PhysicallyPresent | bit_GroupIsRedundant);
        EXPECT_EQ(r.fan(i).ucRedundant, 1);
        EXPECT_EQ(r.fan(i).ucPartnerValid, 1);
        // The partner is held as a fan ID, not an index: the fan at index 0 names 2 and the fan at
        // index 1 names 1.
        EXPECT_EQ(r.fan(i).ucRedundantPartner, i == 0 ? 2 : 1);
        EXPECT_EQ(r.priv(i)->ucLastPresent, 1);
    }
    // Bringing up working fans must log nothing; the other tests rely on this when they compare
    // the whole list of entries.
    EXPECT_TRUE(r.bench.iml().empty());
}

// Fan 2 fails, is pulled and comes back working: each step's entries.
TEST(BasicFan, FailureRemovalAndReturnInARedundantPair) {
    Rig r;
    Fan a = fanrig::fan(1), b = fanrig::fan(2);
    r.up({fanrig::record(a), fanrig::record(b)}, fanrig::working({a, b}));
    // Taken after bring-up, so the later checks measure only what the failure adds.
    const std::uint32_t requests = r.bench.hd()->ulBlowoutRequests;

    // Polarity is 1, so a low monitor line means failed. The change is delivered through the
    // interrupt pass here; the later steps go through polling.
    r.set(b.monitor, false);
    r.bench.gpi_pass(b.monitor);
    // The loss of redundancy (code 6) is logged before the failure itself (code 2), and the number
    // checks further down depend on this order.
    ASSERT_EQ(r.entries(), (std::vector<std::string>{"add 2/6 sev 9", "add 2/2 sev 9"}));
    EXPECT_EQ(r.bench.iml()[0].length, 33);
    EXPECT_EQ(data(r.bench.iml()[0], 5), (std::vector<std::uint8_t>{1, 0, 0, 2, 0}));
    EXPECT_EQ(r.bench.iml()[1].length, 34);
    EXPECT_EQ(data(r.bench.iml()[1], 6), (std::vector<std::uint8_t>{1, 0, 0, 2, 2, 0}));
    EXPECT_EQ(r.bench.hd()->ulBlowoutRequests, requests + 1);
    // Losing redundancy touches both members: fan 1 still works, yet its redundancy bit and flag
    // are cleared along with those of the failed fan 2.
    for (int i : {0, 1}) {
        EXPECT_FALSE(r.fan(i).CommonInfo.DeviceState & bit_GroupIsRedundant);
        EXPECT_EQ(r.fan(i).CommonInfo.Reaction, FanReactionNotRedundant(r.priv(i)));
        EXPECT_EQ(r.fan(i).ucRedundant, 0);
    }
    EXPECT_TRUE(r.fan(1).CommonInfo.DeviceState & bit_PhysicallyFailed);
    r.poll();   // still failed: nothing new
    EXPECT_EQ(r.bench.iml().size(), 2u);

    // The presence line is active low, so driving it high removes the fan. The monitor line stays
    // low, and the removal must still add a single entry because the failure and the lost
    // redundancy are already logged.
    r.set(std::uint8_t(b.presence), true);   // pulled
    r.poll();
    ASSERT_EQ(r.entries().size(), 3u);
    EXPECT_EQ(r.entries()[2], "add 2/4 sev 3");
    EXPECT_FALSE(r.fan(1).CommonInfo.DeviceState & bit_PhysicallyPresent);

    // Both lines change before the poll, so one pass sees the fan inserted and working. It logs
    // the insertion first and then the two repairs, in the order in which their failures were
    // logged.
    r.set(std::uint8_t(b.presence), false);   // back, working
    r.set(b.monitor, true);
    r.poll();
    const std::vector<std::string> all = r.entries();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()),
              (std::vector<std::string>{"add 2/5 sev 3", "remark 2/6 sev 6", "remark 2/2 sev 6"}));
    // A repair reuses the number of the entry it repairs. Index 3 is the insertion, so the repairs
    // at 4 and 5 pair with the redundancy loss at 0 and the failure at 1.
    EXPECT_EQ(r.bench.iml()[4].number, r.bench.iml()[0].number);
    EXPECT_EQ(r.bench.iml()[5].number, r.bench.iml()[1].number);
    EXPECT_EQ(r.fan(1).CommonInfo.DeviceState, bit_PhysicallyPresent | bit_GroupIsRedundant);
    EXPECT_EQ(r.bench.hd()->ulBlowoutRequests, requests + 1);   // a repair never lowers it
}

// The two words are made different (a warning against 0) so that the Reaction field shows which
// one is in force. Fan 1 never fails here, so its switch can come only from the re-evaluation of
// the group.
TEST(BasicFan, RedundancyLossSwitchesEveryMemberToTheNonRedundantWord) {
    Rig r;
    Fan a = fanrig::fan(1), b = fanrig::fan(2);
    a.reaction = b.reaction = bit_DisplayWarning;
    a.red_reaction = b.red_reaction = 0;
    r.up({fanrig::record(a), fanrig::record(b)}, fanrig::working({a, b}));
    EXPECT_EQ(r.fan(0).CommonInfo.Reaction, 0);
    r.set(a.monitor, false);
    r.bench.gpi_pass(a.monitor);
    EXPECT_EQ(r.entries(), (std::vector<std::string>{"add 2/6 sev 9", "add 2/2 sev 9"}));
    EXPECT_EQ(r.fan(0).CommonInfo.Reaction, bit_DisplayWarning);
    EXPECT_EQ(r.fan(1).CommonInfo.Reaction, bit_DisplayWarning);
    // healing: the group is back and the redundant word (0) is in force
    r.set(a.monitor, true);
    r.poll();
    EXPECT_EQ(r.fan(0).CommonInfo.Reaction, 0);
    EXPECT_EQ(r.fan(1).CommonInfo.Reaction, 0);
    EXPECT_FALSE(r.fan(0).CommonInfo.DeviceState & bit_PhysicallyFailed);
}

TEST(BasicFan, AFailedFanPulledRaisesOnlyTheRemoval) {
    Rig r;
    Fan a = fanrig::fan(1);
    // Without a redundancy group no code 6 entry can mix in, so the list holds just the fan's own
    // events.
    a.red_group = 0;
    r.up({fanrig::record(a)}, fanrig::working({a}));
    r.set(a.monitor, false);
    r.poll();
    r.set(std::uint8_t(a.presence), true);
    r.poll();
    // The monitor is still low when the fan is pulled. The full list shows that this neither
    // repeats the failure nor logs a repair for it.
    EXPECT_EQ(r.entries(), (std::vector<std::string>{"add 2/2 sev 9", "add 2/4 sev 3"}));
}

TEST(BasicFan, ASharedGroupReportsItsOwnRedundancy) {
    Rig r;
    Fan a = fanrig::fan(1), b = fanrig::fan(2);
    for (Fan *f : {&a, &b}) {
        f->descriptor |= FANDESCRIPTOR::bit_SharedFan;
        // The ordinary group is switched off, so the redundancy entry can come only from the
        // shared group. Its loss is logged with code 7 where an ordinary group uses 6.
        f->red_group = 0;
        f->shared_group = 0x0085;   // capable, two for redundancy, group 2
    }
    r.up({fanrig::record(a), fanrig::record(b)}, fanrig::working({a, b}));
    REDGROUP *s = OsGrpFindGroup(r.bench.hd(), &r.bench.hd()->FanGroups, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(r.priv(0)->pSharedRedGroup, s);
    EXPECT_TRUE(r.fan(0).CommonInfo.DeviceState & bit_SharedGrpIsRedundant);
    r.set(b.monitor, false);
    r.bench.gpi_pass(b.monitor);
    EXPECT_EQ(r.entries(), (std::vector<std::string>{"add 2/7 sev 9", "add 2/2 sev 9"}));
    EXPECT_FALSE(r.fan(0).CommonInfo.DeviceState & bit_SharedGrpIsRedundant);
}

TEST(BasicFan, ReactionWordToEventCode) {
    struct Case {
        std::uint16_t detail;
        std::uint32_t preset, code;
    };
    // An empty reaction word leaves the preset action alone. A display bit outranks shutdown, so
    // shutdown with a warning gives 4 and not 7; blowout outranks a shutdown request, so the pair
    // gives 9 and not 5.
    const Case cases[] = {
        {0, 1, 1},
        {bit_ShutdownReq, 0, 5},
        {bit_Shutdown, 0, 7},
        {bit_Blowout, 0, 9},
        {bit_DisplayWarning, 0, 4},
        {bit_DisplayError, 0, 4},
        {bit_Shutdown | bit_DisplayWarning, 0, 4},
        {bit_ShutdownReq | bit_Blowout, 0, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.detail);
        Rig r;
        Fan a = fanrig::fan(1);
        a.red_group = 0;
        r.up({fanrig::record(a)}, fanrig::working({a}));
        OSACTION_INFO req{};
        req.Action.ulAction = c.preset;
        DealWithSingleBasicFan(r.bench.hd(), 0, &req, c.detail);
        EXPECT_EQ(req.Action.usDeviceType, DEV_FAN);
        // The action word carries flags beside its code, so the code is masked out here and the
        // repair flag is tested on its own.
        EXPECT_EQ(req.Action.ulAction & ACTION_CODE_MASK, c.code);
        EXPECT_TRUE(req.Action.ulAction & ACTION_REPAIR);   // the fan is not failed
    }
}

TEST(BasicFan, ShutdownRequestOnFailureCancelledOnRepair) {
    Rig r;
    Fan a = fanrig::fan(1);
    a.red_group = 0;
    // Both words get the shutdown request, so the outcome doesn't depend on which of them is in
    // force for a fan without a group.
    a.reaction = a.red_reaction = bit_ShutdownReq;
    r.up({fanrig::record(a)}, fanrig::working({a}));
    r.set(a.monitor, false);
    r.poll();
    // the failure, then the shutdown list's own entry
    EXPECT_EQ(r.entries(), (std::vector<std::string>{"add 2/2 sev 15", "add 14/2 sev 15"}));
    EXPECT_EQ(temprig::os_shutdowns(r.bench), std::vector<int>{1});
    const SHUTDOWNREQUEST &q = r.bench.hd()->FanShutdownRequest;
    EXPECT_EQ(q.ulAbortReasonType, 130u);
    EXPECT_EQ(q.ulFeatureId, 1u);
    EXPECT_EQ(q.usCountdownLength, 60);
    r.set(a.monitor, true);
    r.poll();
    // The repair withdraws the request: the call with 1 is followed by one with -1.
    EXPECT_EQ(temprig::os_shutdowns(r.bench), (std::vector<int>{1, -1}));
    const std::vector<std::string> e = r.entries();
    // The search skips the first two entries and accepts the repair at any later place, so its
    // order against other entries of that pass is not fixed.
    EXPECT_NE(std::find(e.begin() + 2, e.end(), "remark 2/2 sev 6"), e.end());
}

// A supply's fan: its failure is the supply's (class 11), its absence only asks for blowout.
TEST(BasicFan, IntegratedSupplyFan) {
    Rig r;
    Fan a = fanrig::fan(1);
    a.sub = FAN_SUB_POWER_SUPPLY;
    a.red_group = 0;
    a.location = 7 | (1 << 5);   // instance 1: the first supply
    r.up({fanrig::record(a)}, fanrig::working({a}));
    EXPECT_TRUE(r.fan(0).FanBasic.FanDescriptor & FANDESCRIPTOR::bit_HotPlug);

    r.set(a.monitor, false);
    r.poll();
    ASSERT_EQ(r.entries(), std::vector<std::string>{"add 11/1 sev 9"});
    EXPECT_EQ(r.bench.iml()[0].data[4], 2);   // bPsErrorId: the fan
    // The fan's failure is also kept in the supply's book as error code 2, and the repair must
    // bring it back to 0.
    EXPECT_EQ(OsimlPowerBook(r.bench.hd(), 0)->ulErrorCode, 2u);
    r.set(a.monitor, true);
    r.poll();
    EXPECT_EQ(r.entries().back(), "remark 11/1 sev 6");
    EXPECT_EQ(OsimlPowerBook(r.bench.hd(), 0)->ulErrorCode, 0u);

    // pulled with its supply: no entry, blowout asked on every pass, not failed
    const std::size_t n = r.bench.iml().size();
    const std::uint32_t requests = r.bench.hd()->ulBlowoutRequests;
    r.set(a.monitor, false);
    r.set(std::uint8_t(a.presence), true);
    for (int i = 0; i < 3; ++i) r.poll();
    EXPECT_EQ(r.bench.iml().size(), n);
    // Of the three passes, the first only handles the removal; the second and third each ask for
    // blowout, which makes two requests.
    EXPECT_EQ(r.bench.hd()->ulBlowoutRequests, requests + 2);   // the first pass is the removal
    EXPECT_FALSE(r.fan(0).CommonInfo.DeviceState & bit_PhysicallyFailed);
}

TEST(BasicFan, EventThresholdTakesAStormingFanOutOfService) {
    Rig r;
    Fan a = fanrig::fan(1);
    a.red_group = 0;
    a.event_threshold = 3;
    a.event_window = 0x41;   // 10 seconds
    r.up({fanrig::record(a)}, fanrig::working({a}));
    // Six events one second apart all fall inside the 10 second window and go past the threshold
    // of 3. The notice must still appear just once, although interrupts keep coming afterwards.
    for (int i = 0; i < 6; ++i) {   // interrupts with the fan at rest
        r.bench.advance_seconds(1);
        r.bench.gpi_pass(a.monitor);
    }
    EXPECT_EQ(temprig::count_console(r.bench, "Monitoring of fan #1 has been disabled."), 1);
    EXPECT_TRUE(r.fan(0).CommonInfo.DeviceState & bit_PhysicallyFailed);
    // The interrupt path trips the threshold, but the polling node has to be switched off too, or
    // the next poll would keep handling the fan.
    EXPECT_TRUE(r.bench.polling_list()->ucPollFlags & POLL_SWITCHED_OFF);
    const std::size_t n = r.bench.iml().size();
    r.poll();
    EXPECT_EQ(r.bench.iml().size(), n);
}

TEST(BasicFan, PostInitReportsAMissingFanOfAGroupShortOfItsMinimum) {
    Rig r;
    Fan a = fanrig::fan(1), b = fanrig::fan(2);
    a.red_group = b.red_group = 0x1045;   // two needed to run
    r.up({fanrig::record(a), fanrig::record(b)}, fanrig::working({a, b}) | (1u << b.presence));
    EXPECT_TRUE(r.fan(1).CommonInfo.DeviceState & bit_PhysicallyFailed);
    EXPECT_FALSE(r.fan(1).CommonInfo.DeviceState & bit_PhysicallyPresent);
    const std::vector<std::string> e = r.entries();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e[0], "add 2/4 sev 3");
    EXPECT_EQ(r.priv(1)->ucPostInitDone, 1);
}

TEST(BasicFan, WorkingTestByMonitorKind) {
    struct Case {
        const char *what;
        std::vector<std::uint8_t> mech;   // kind, sub-type and the bytes after
        std::uint32_t status;
        std::uint8_t working;
    };
    // Polarity 0 inverts the comparison as well as the plain line: with the expected value 0x5A, a
    // status of 1 differs and counts as working, while the I2C case with 7 against 7 does not. In
    // bit mode a status of 3 is enough to count as working.
    const Case cases[] = {
        {"no monitor", {}, 0, 0},
        {"GPI, polarity 1, high", {0x20, 2, 4, 0x20}, 1, 1},
        {"GPI, polarity 1, low", {0x20, 2, 4, 0x20}, 0, 0},
        {"GPI, polarity 0, low", {0x20, 2, 4, 0}, 0, 1},
        {"function, value mode, equal", {0x20, 3, 0, 0, 0, 0, 0, 0, 0, 0x06, 0, 0, 0, 0x5A}, 0x5A, 1},
        {"function, value mode, other", {0x20, 3, 0, 0, 0, 0, 0, 0, 0, 0x06, 0, 0, 0, 0x5A}, 0x5B, 0},
        {"function, polarity 0, value mode, other", {0x20, 3, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x5A}, 1, 1},
        {"I2C, polarity 1, bit mode", {0x22, 2, 0x90, 0, 0x04}, 3, 1},
        {"I2C, polarity 0, value mode, equal", {0x22, 2, 0x90, 0, 0x02, 0, 7}, 7, 0},
        {"another kind", {0x24, 1, 0}, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        Fan a = fanrig::fan(1);
        a.red_group = 0;
        r.up({fanrig::record(a)}, fanrig::working({a}));
        std::uint8_t *m = r.bench.hd()->FanStats[0].Mechanisms;
        // The fan's own mechanisms are wiped after bring-up, so nothing of them survives behind a
        // shorter case. The empty case leaves zeros, which stand for having no monitor.
        std::memset(m, 0, 32);
        if (!c.mech.empty()) std::memcpy(m, c.mech.data(), c.mech.size());
        FTRSTATE s{};
        s.ulStatus = c.status;
        EXPECT_EQ(BasicFanWorking(r.bench.hd(), 0, &s), c.working);
    }
}

// The health LED goes through the CRU's fan call (function 11) only for a
// dedicated indicator, and only where the fan's LED is supported: the
// second LED for an external-access fan, else the first.
TEST(BasicFan, HealthLedByTheFansLed) {
    struct Case {
        const char *what;
        std::uint16_t location;
        std::uint32_t cru;
        bool called;
    };
    const Case cases[] = {
        {"first LED", 2, CRU_HLED1, true},
        {"first LED not supported", 2, CRU_HLED2, false},
        {"external access, second LED", 2 | bit_ExternalAccess, CRU_HLED2, true},
        {"external access, only the first LED", 2 | bit_ExternalAccess, CRU_HLED1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        Fan a = fanrig::fan(1);
        a.red_group = 0;
        a.location = c.location;
        a.reaction = a.red_reaction = bit_DisplayWarning | bit_DedicatedIndicator;
        r.up({fanrig::record(a)}, fanrig::working({a}));
        // The supported LED is chosen and the recorded calls are dropped after bring-up, so the
        // count covers only what the failure causes.
        r.bench.hd()->CruStatus = c.cru;
        r.bench.cru_calls().clear();
        r.set(a.monitor, false);
        r.poll();
        int fan_calls = 0;
        for (const auto &k : r.bench.cru_calls())
            if (k.function == 11) {
                ++fan_calls;
                EXPECT_EQ(k.subfunction, 1);   // degraded
                EXPECT_EQ(k.ebx, 1u);          // the fan's ID
            }
        // An unsupported LED means no call at all: the code must not fall back on the other LED.
        EXPECT_EQ(fan_calls, c.called ? 1 : 0);
    }
}
