// The VRM kind on the handler bench: a group of three needing two, removal
// and insertion, the immediate shutdown request, the blowout reaction, the
// event threshold and the working test.
#include <gtest/gtest.h>

#include "driver/features/groups.h"
#include "driver/handlers/basic_temp/tests/temp_rig.h"
#include "driver/handlers/basic_vrm/basic_vrm.h"
#include "platform/ddi/ddi_kernel.h"

using ftrbench::KindBench;

namespace {

// These tests drive the VRM kind through a simulated bench and check what it logs, which state
// bits it sets and which reaction is in force. A test describes its modules as values, record()
// turns each into a table feature, and Rig::up inserts, initialises, enables and polls them once.
// After that a test changes input lines and runs an interrupt pass or a polling pass, because a
// changed line has no effect until a pass reads it. The log is shared state: entries() empties it,
// so a record needed later must be copied first. The last test skips the rig and calls the working
// test directly on a borrowed table slot.
struct Vrm {
    std::uint8_t id = 1;
    std::uint16_t red_group = 0x0045;   // capable, two for redundancy, group 1
    std::uint16_t reaction = 0;         // in force while not redundant
    std::uint16_t red_reaction = 0;     // in force while redundant
    std::uint8_t slot = 1, socket = 1, powers = 1;
    std::uint8_t monitor = 4;           // monitor and interrupt line
    std::uint8_t presence = 12;         // present while low
    std::uint8_t event_threshold = 0, event_window = 0;
};

// VRM n (1-3): its own lines, socket n.
Vrm vrm(std::uint8_t id) {
    Vrm v;
    v.id = id;
    v.socket = id;
    v.monitor = std::uint8_t(3 + id);
    v.presence = std::uint8_t(11 + id);
    return v;
}

sim::tables::Feature record(const Vrm &v) {
    sim::tables::Feature f;
    f.type = 0x42;
    f.id = v.id;
    f.sub = 1;
    f.red_group = v.red_group;
    f.reaction = v.reaction;
    f.red_reaction = v.red_reaction;
    f.params[0] = v.event_threshold;
    f.params[1] = v.event_window;
    f.fields = {0, 0, v.slot, v.socket, v.powers};
    // The monitor line is named twice, and together with the composite and polling mechanisms this
    // puts the feature in both the line's GPI list and the polling list. A test can therefore
    // reach it by either kind of pass.
    f.mechanisms = {ftrbench::gpi_mech(1, v.monitor), ftrbench::composite_mech(2, COMP_POS96),
                    ftrbench::gpi_mech(5, v.monitor), ftrbench::gpi_mech(3, v.presence), ftrbench::polling_mech(1)};
    return f;
}

struct Rig {
    void up(std::initializer_list<Vrm> vrms) {
        // A fatal assertion leaves only this helper, not the test that called it, so a failed
        // bring-up is followed by further failures in the test body.
        ASSERT_TRUE(bench.ready());
        for (const Vrm &v : vrms) ASSERT_EQ(bench.insert(record(v)), 0);
        bench.init_all();
        bench.enable_all();
        bench.poll_ticks(1, 1);
    }
    // The index counts from zero in insertion order. The tests insert by rising ID, so VRM 3 is
    // c(2).
    COMMONFEATUREINFO &c(int i) { return bench.hd()->DcDcData[i].CommonInfo; }
    // Changes one bit of the simulated input word and leaves the other lines alone; the driver
    // sees it at the next pass.
    void set(std::uint8_t line, bool high) {
        if (high)
            bench.gpi_input[0] |= 1u << line;
        else
            bench.gpi_input[0] &= ~(1u << line);
    }
    // High is the failed level of these monitors. The interrupt pass runs for this one line, so
    // the other VRMs are not read again here.
    void fail(const Vrm &v) {
        set(v.monitor, true);
        bench.gpi_pass(v.monitor);
    }
    void poll() { bench.poll_ticks(1, 1); }
    // Returns the entries logged since the previous call, because the log is emptied once the
    // strings are built.
    std::vector<std::string> entries() {
        std::vector<std::string> e = temprig::entries(bench);
        bench.iml().clear();
        return e;
    }
    KindBench bench;
};

}  // namespace

TEST(BasicVrm, GroupOfThreeNeedingTwo) {
    Rig r;
    Vrm a = vrm(1), b = vrm(2), c = vrm(3);
    // red_reaction stays 0, so the reaction in force tells which state the group is in: 0 while
    // redundant, bit_DisplayWarning once redundancy is lost.
    a.reaction = b.reaction = c.reaction = bit_DisplayWarning;
    r.up({a, b, c});
    OSFEATUREHNDLERS *irq = r.bench.gpi_list(a.monitor);
    ASSERT_NE(irq, nullptr);
    EXPECT_EQ(irq->pSetup, nullptr);
    EXPECT_EQ(irq->pThresholdCheck, HandlerBasicVrmThresholdCheck);
    EXPECT_EQ(r.bench.hd()->PowerGroups.pFirst, nullptr);   // VRMs join no group list
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.c(i).FeatureState, bit_Detected | bit_Avail | bit_Enabled);
        EXPECT_EQ(r.c(i).DeviceState, bit_PhysicallyPresent | bit_GroupIsRedundant);
        EXPECT_EQ(r.c(i).Reaction, 0);
    }
    EXPECT_TRUE(r.bench.iml().empty());

    r.fail(a);   // two still work
    EXPECT_EQ(r.bench.iml().size(), 1u);
    // Copied by value, since entries() on the next line clears the log this record lives in.
    const ftrbench::ImlRecord first = r.bench.iml()[0];
    EXPECT_EQ(r.entries(), std::vector<std::string>{"add 11/3 sev 9"});
    EXPECT_EQ(first.length, 34);
    EXPECT_EQ(temprig::hex(first.data, 6), "01 00 00 01 01 01");   // chassis, slot, socket, powers
    EXPECT_TRUE(r.c(2).DeviceState & bit_GroupIsRedundant);

    // With a and b both down, one of three works where two are needed. The pass logs the module's
    // own failure first and the lost redundancy second.
    r.fail(b);
    ASSERT_EQ(r.bench.iml().size(), 2u);
    const ftrbench::ImlRecord failure = r.bench.iml()[0], lost = r.bench.iml()[1];
    EXPECT_EQ(r.entries(), (std::vector<std::string>{"add 11/3 sev 9", "add 11/7 sev 9"}));
    EXPECT_EQ(lost.length, 35);
    // Byte 4 is the socket, here 02, so the group entry names the VRM whose failure broke the
    // redundancy.
    EXPECT_EQ(temprig::hex(lost.data, 7), "01 00 00 01 02 01 00");
    // The loss reaches every member, including c, which still works: all three drop the redundant
    // bit and take up the warning reaction.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(r.c(i).DeviceState & bit_GroupIsRedundant);
        EXPECT_EQ(r.c(i).Reaction, bit_DisplayWarning);
    }

    // Only b recovers. With a still failed, b and c make the needed two, which is enough to
    // restore the group.
    r.set(b.monitor, false);
    r.poll();
    ASSERT_EQ(r.bench.iml().size(), 2u);
    // Recovery remarks the existing entries under their old numbers instead of adding new ones.
    // The entry for a is not touched, as a is still down.
    EXPECT_EQ(r.bench.iml()[0].number, failure.number);
    EXPECT_EQ(r.bench.iml()[1].number, lost.number);
    EXPECT_EQ(r.entries(), (std::vector<std::string>{"remark 11/3 sev 6", "remark 11/7 sev 6"}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.c(i).Reaction, 0);
}

TEST(BasicVrm, RemovalAndInsertionLogNothing) {
    Rig r;
    Vrm a = vrm(1), b = vrm(2), c = vrm(3);
    r.up({a, b, c});
    // High means absent on a presence line. The monitor line stays at its working level, so this
    // is a removal and not a failure.
    r.set(c.presence, true);
    r.poll();
    EXPECT_TRUE(r.bench.iml().empty());
    // 456: the common record of ID 3, DeviceState present 0, failed 1
    std::vector<std::uint8_t> common = temprig::answer(r.bench, DT_DCDCCOMMON, 3);
    ASSERT_EQ(common.size(), sizeof(COMMONFEATUREINFO));
    EXPECT_EQ(common[1] & 3, 2);
    EXPECT_TRUE(r.c(0).DeviceState & bit_GroupIsRedundant);   // the other two still make it

    r.set(c.presence, false);
    r.poll();
    EXPECT_TRUE(r.bench.iml().empty());
    // Both low bits are compared at once: the module is present again and the failed bit it
    // carried while absent is gone.
    EXPECT_EQ(r.c(2).DeviceState & 3, bit_PhysicallyPresent);
}

TEST(BasicVrm, ShutdownRequestIsImmediate) {
    Rig r;
    Vrm v = vrm(1);
    // Outside a group there is no redundancy to fall back on, so `reaction` applies as soon as the
    // single VRM fails.
    v.red_group = 0;
    v.reaction = bit_ShutdownReq;
    r.up({v});
    // The request list does not belong to the bench, so the test notes its length and later checks
    // the growth by one.
    const std::size_t asked = ddi::shutdown_requests().size();
    r.fail(v);
    ASSERT_EQ(r.bench.iml().size(), 2u);
    EXPECT_EQ(r.bench.iml()[1].data[0], 3);   // the shutdown entry's cause
    EXPECT_EQ(r.entries(), (std::vector<std::string>{"add 11/3 sev 9", "add 14/2 sev 15"}));
    EXPECT_EQ(temprig::os_shutdowns(r.bench), std::vector<int>{3});
    const SHUTDOWNREQUEST &q = r.bench.hd()->DcDcShutdownRequest;
    EXPECT_EQ(q.ulAbortReasonType, 132u);
    EXPECT_EQ(q.ulPriority, 3u);
    EXPECT_EQ(q.usCountdownLength, 0);
    EXPECT_EQ(q.ulFeatureId, 1u);
    EXPECT_EQ(ddi::shutdown_requests().size(), asked + 1);   // at once, no countdown

    r.set(v.monitor, false);
    r.poll();
    // The recovery adds -1 after the 3 instead of removing it, so the list shows the request and
    // its withdrawal in order.
    EXPECT_EQ(temprig::os_shutdowns(r.bench), (std::vector<int>{3, -1}));
}

TEST(BasicVrm, BlowoutAloneCountsNoVote) {
    Rig r;
    Vrm v = vrm(1);
    v.red_group = 0;
    // With no other reaction bit set, the failure is still logged, but the blowout request count
    // stays 0 and no shutdown is asked for.
    v.reaction = bit_Blowout;
    r.up({v});
    r.fail(v);
    EXPECT_EQ(r.entries(), std::vector<std::string>{"add 11/3 sev 9"});
    EXPECT_EQ(r.bench.hd()->ulBlowoutRequests, 0u);
    EXPECT_TRUE(temprig::os_shutdowns(r.bench).empty());
}

TEST(BasicVrm, FloodTakesTheVrmOutOfService) {
    Rig r;
    Vrm v = vrm(1);
    v.red_group = 0;
    v.event_threshold = 3;
    v.event_window = 0x41;   // 10 seconds
    r.up({v});
    // Six interrupts one second apart pass the limit of 3 well within the 10 second window. The
    // monitor line stays low, the working level, so the failure comes from the event count and not
    // from a reading.
    for (int i = 0; i < 6; ++i) {
        r.bench.advance_seconds(1);
        r.bench.gpi_pass(v.monitor);
    }
    EXPECT_EQ(temprig::count_console(r.bench, "Monitoring of VRM #1 has been disabled."), 1);
    EXPECT_TRUE(r.c(0).DeviceState & bit_PhysicallyFailed);
    EXPECT_EQ(r.entries(), std::vector<std::string>{"add 11/3 sev 9"});
    EXPECT_TRUE(r.bench.polling_list()->ucPollFlags & POLL_SWITCHED_OFF);
    // The line still reads as working, so a live polling copy would clear the failure and remark
    // the entry. Nothing changes, which shows that polling has stopped too.
    r.poll();
    EXPECT_TRUE(r.c(0).DeviceState & bit_PhysicallyFailed);
    EXPECT_TRUE(r.bench.iml().empty());
}

TEST(BasicVrm, WorkingTestByMonitorKind) {
    struct Case {
        const char *what;
        std::vector<std::uint8_t> mech;
        std::uint32_t status;
        std::uint8_t working;
    };
    auto funcread = [](std::uint8_t flags) {
        return std::vector<std::uint8_t>{0x20, 3, 0, 0, 0, 0, 0, 0, 0, flags, 0, 0, 0xFF, 9};
    };
    // Each row gives a mechanism, the status read and the expected answer. For a line, bit 5 of
    // descriptor byte 3 picks the working level: 0x20 gives 1, so high works, and 0x00 gives 0, so
    // low works. For a function read with flags 2, status 9 is a failure and 8 is not; flags 6
    // turn that round.
    const Case cases[] = {
        {"line, low works", {0x20, 2, 4, 0x00}, 0, 1},
        {"line, low works: high", {0x20, 2, 4, 0x00}, 1, 0},
        {"line, high works", {0x20, 2, 4, 0x20}, 1, 1},
        {"function read, truth", funcread(0), 0, 1},
        {"function read, high", funcread(4), 1, 1},
        {"function read, not the expected", funcread(2), 8, 1},
        {"function read, the expected", funcread(2), 9, 0},
        {"function read, high, the expected", funcread(6), 9, 1},
        {"no monitor", {}, 0, 0},
    };
    KindBench bench;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Slot 31 is the last valid one and holds no inserted feature, so its mechanism block can
        // be rewritten for each case.
        std::uint8_t *m = bench.hd()->DcDcStats[31].Mechanisms;
        // Without this clearing, the "no monitor" case would still see the mechanism of the case
        // before it.
        std::memset(m, 0, 32);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!c.mech.empty()) std::memcpy(m, c.mech.data(), c.mech.size());
        FTRSTATE st{};
        st.ulStatus = c.status;
        EXPECT_EQ(BasicVrmWorking(bench.hd(), 31, &st), c.working);
    }
    FTRSTATE st{};
    EXPECT_EQ(BasicVrmWorking(bench.hd(), 32, &st), 0);
    OSFEATUREHNDLERS node{};
    // Index 32 is the first one past the table. Both steps must return before they touch anything,
    // and the marker value 77 shows whether they did.
    node.ucFtrIndex = 32;
    STATEMACHINEBUNDLE b{&node, bench.hd(), &st, 0, 0, 0, 0, 0};
    st.ulStatus = 77;
    HandlerReadStatusBasicVrm(&b);
    HandlerProcessBasicVrm(&b);
    EXPECT_EQ(st.ulStatus, 77u);
}
