// Redundancy groups and their verdict, event thresholds and polling periods
// with the coded multiplier, and the shutdown request list against the
// services table's scheduling on the machine clock.
#include <cstring>
#include <vector>

#include "driver/features/composers.h"
#include "driver/features/groups.h"
#include "driver/tests/bench/kind_bench.h"
#include "driver/features/tests/ftr_lib.h"
#include "driver/frame/tovek.h"

using namespace ftrlib;

namespace {

// Puts entries of hd->PowerData into redundancy groups by index. A test sets an entry's state
// first and then reports it with OsGrpUpdateGroupStatus, since the group does not see the change
// by itself.
class Groups : public Lib {
protected:
    void TearDown() override {
        // This works on hd and its group list, so it runs before the base class takes its own
        // set-up down.
        OsGrpRemoveGroups(hd.get(), &hd->PowerGroups);
        Lib::TearDown();
    }
    COMMONFEATUREINFO &ps(int i) { return hd->PowerData[i].CommonInfo; }
    REDGROUP *add(int i, std::uint16_t word) {
        // The entry needs the word too, because joining a group writes the minimum in use back
        // into this field.
        ps(i).RedGroup = word;
        return OsGrpAddFeature(hd.get(), &hd->PowerGroups, std::uint8_t(i), word, &ps(i), 0);
    }
    void state(int i, bool present, bool failed) {
        ps(i).DeviceState = std::uint16_t((present ? bit_PhysicallyPresent : 0) | (failed ? bit_PhysicallyFailed : 0));
    }
};

// Group 1, redundancy capable, two needed for redundancy, minimum to run from the word (0).
constexpr std::uint16_t kWord = 0x0001 | (2 << 1) | (1 << 6);

}  // namespace

TEST_F(Groups, VerdictRedundantDegradedFailed) {
    // kWord is 0x45: bit 0 for redundancy capable, 2 from bit 1 up as the number needed for
    // redundancy, and group 1 from bit 6 up. Its minimum is 0, so the group works with 2 - 1 = 1,
    // and two members leave one spare.
    REDGROUP *g = add(0, kWord);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(add(1, kWord), g);
    EXPECT_EQ(hd->PowerGroups.ucCount, 1);
    EXPECT_EQ(g->usMembers, 2);
    EXPECT_EQ(g->usMinToRunEff, 1);
    EXPECT_EQ(g->usSpares, 1);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(RedMinimumToRun(ps(i).RedGroup), 1u);   // the minimum in use

    // Two working members make the group redundant, one leaves it neither redundant nor failed,
    // and none makes it failed. The cases share one group and build on each other, so the last one
    // also shows the recovery from failed.
    struct Case {
        const char *name;
        bool present0, failed0, present1, failed1;
        std::uint8_t redundant, failed;
    } cases[] = {
        {"both working", true, false, true, false, 1, 0},
        {"one failed", true, true, true, false, 0, 0},
        {"one removed", false, false, true, false, 0, 0},
        {"both failed", true, true, true, true, 0, 1},
        {"none present", false, false, false, false, 0, 1},
        {"both working again", true, false, true, false, 1, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        state(0, c.present0, c.failed0);
        state(1, c.present1, c.failed1);
        // Each call refreshes one member only, so both are reported. The flag is cleared before
        // each call because a change flagged by the first would make the group ignore the second.
        for (int i = 0; i < 2; ++i) {
            g->bChanged = 0;   // the owner has looked
            OsGrpUpdateGroupStatus(hd.get(), g, std::uint8_t(i));
        }
        EXPECT_EQ(g->bRedundant, c.redundant);
        EXPECT_EQ(g->bFailed, c.failed);
    }
}

TEST_F(Groups, ChangeFlagHoldsUntilTheOwnerLooked) {
    REDGROUP *g = add(0, kWord);
    add(1, kWord);
    state(0, true, false);
    state(1, true, false);
    // The flag is not cleared between these two calls, yet both members get counted. One working
    // member out of two is therefore not flagged as a change; becoming redundant is.
    OsGrpUpdateGroupStatus(hd.get(), g, 0);
    OsGrpUpdateGroupStatus(hd.get(), g, 1);
    EXPECT_EQ(g->bRedundant, 1);
    EXPECT_EQ(g->bChanged, 1);
    state(1, true, true);
    OsGrpUpdateGroupStatus(hd.get(), g, 1);   // ignored while the change is unreported
    EXPECT_EQ(g->usWorkingPresent, 2);
    // The ignored update was not kept for later: the count stays at 2 until the owner clears the
    // flag and the same call is made again.
    g->bChanged = 0;
    OsGrpUpdateGroupStatus(hd.get(), g, 1);
    EXPECT_EQ(g->usWorkingPresent, 1);
    EXPECT_EQ(g->bRedundant, 0);
}

TEST_F(Groups, SparesMembersAndRemoval) {
    REDGROUP *g = add(0, kWord);
    add(1, kWord);
    add(2, kWord);
    EXPECT_EQ(g->usSpares, 2);
    EXPECT_EQ(add(2, kWord), g);   // already a member: unchanged
    EXPECT_EQ(g->usMembers, 3);
    for (int i = 0; i < 3; ++i) {
        state(i, true, false);
        g->bChanged = 0;
        OsGrpUpdateGroupStatus(hd.get(), g, std::uint8_t(i));
    }
    EXPECT_EQ(g->usWorkingPresent, 3);
    // Member 1 was working, so its removal lowers the working count from 3 to 2 as well as the
    // members, and the spares go from 2 to 1.
    OsGrpRemoveFeature(hd.get(), g, 1);
    EXPECT_EQ(g->usMembers, 2);
    EXPECT_EQ(g->usWorkingPresent, 2);
    EXPECT_EQ(g->usSpares, 1);
    EXPECT_EQ(OsGrpFindFeature(hd.get(), g, 1), nullptr);
    // Here the 1 is the group number from kWord, not a member index. The group goes although
    // members 0 and 2 are still in it, and g must not be used after this.
    OsGrpRemoveGroup(hd.get(), &hd->PowerGroups, 1);
    EXPECT_EQ(hd->PowerGroups.pFirst, nullptr);
    EXPECT_EQ(hd->PowerGroups.ucCount, 0);
}

TEST_F(Groups, NoGroupOrNoMemory) {
    EXPECT_EQ(add(0, 0x0005), nullptr);   // group id 0
    g_mallocs_left = 1;                    // the group, not its member
    EXPECT_EQ(add(0, kWord), nullptr);
    EXPECT_EQ(hd->PowerGroups.pFirst, nullptr);   // the empty group went again
    EXPECT_EQ(hd->PowerGroups.ucCount, 0);
    // A value of -1 lifts the limit, so the next add gets both of its allocations.
    g_mallocs_left = -1;
    // The minimum is again the number needed less one: 0 - 1 kept in five bits gives 31.
    REDGROUP *g = add(0, (1 << 6));        // both fields 0: five-bit minimum of 31
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->usMinToRun, 31);
}

// ---- thresholds -----------------------------------------------------------------------------------
TEST(Multiplier, CodedByte) {
    // The low six bits are the value and the top two a power of ten. 0x83 is 3 with exponent 2, so
    // 300; 0xFF is 63 with exponent 3, so 63000.
    struct Case {
        std::uint8_t coded;
        std::uint32_t value;
    } cases[] = {{0, 0}, {3, 3}, {0x41, 10}, {0x83, 300}, {0xC2, 2000}, {0x3F, 63}, {0xFF, 63000}};
    for (auto &c : cases) EXPECT_EQ(ConvertMultiplyerToUlong(c.coded), c.value) << int(c.coded);
}

TEST_F(Groups, ThresholdWindows) {
    // The threshold is the number of events still tolerated, so with 3 the fourth exceeds. Window
    // 0x41 decodes to 10 seconds. In the second case the events at 12, 13, 14 and 15 do not exceed
    // and 16 is the first that does, which fits a count that drops to 0 at 12 without counting
    // that event.
    struct Case {
        const char *name;
        std::uint8_t threshold, window;
        std::vector<std::uint32_t> times;       // seconds of successive events
        std::vector<std::uint32_t> exceeded;    // result of each
    } cases[] = {
        {"fourth inside 10 s exceeds", 3, 0x41, {0, 1, 2, 3, 4}, {0, 0, 0, 1, 1}},
        {"10 s between counted events restart the count", 3, 0x41, {0, 6, 12, 13, 14, 15, 16}, {0, 0, 0, 0, 0, 0, 1}},
        {"threshold 0 never exceeds", 0, 0x41, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
        {"threshold 1", 1, 0x41, {0, 1}, {0, 1}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The caller keeps this state between events. It starts from zero for each case but has to
        // survive the inner loop, or no count could build up.
        std::uint32_t count = 0, last = 0, elapsed = 0;
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            g_now = 5000 + c.times[i];
            EXPECT_EQ(ThresholdExceeded(hd.get(), c.threshold, &count, &last, &elapsed, c.window), c.exceeded[i])
                << "event " << i;
        }
    }
}

TEST_F(Groups, PollingPeriods) {
    std::uint32_t last = 0, elapsed = 0;
    g_now = 100;
    // With last still 0, the clock at 100 would already be past the 10-second period; the result 0
    // shows that a first call only takes the time.
    EXPECT_EQ(ThresholdPollingExceeded(hd.get(), 0x41, &last, &elapsed), 0u);   // the first call stores the time
    std::vector<std::uint32_t> due;
    for (int t = 1; t <= 25; ++t) {
        g_now = 100 + 3 * std::uint32_t(t);   // a 3-second tick
        if (ThresholdPollingExceeded(hd.get(), 0x41, &last, &elapsed)) due.push_back(3 * t);
    }
    // The period of 10 seconds is first reached on the tick at 12, and the next one starts from
    // there. Were the 2 seconds over carried along, the second would fall due at 21 instead of 24.
    EXPECT_EQ(due, (std::vector<std::uint32_t>{12, 24, 36, 48, 60, 72}));
    last = elapsed = 0;
    for (int t = 0; t < 5; ++t) {
        g_now = 1000 + 100 * std::uint32_t(t);
        EXPECT_EQ(ThresholdPollingExceeded(hd.get(), 0, &last, &elapsed), 0u);   // code 0: never
    }
}

// ---- shutdown requests --------------------------------------------------------------------------------
namespace {

SHUTDOWNREQUEST request(std::uint32_t reason, std::uint32_t priority, std::uint8_t abort) {
    SHUTDOWNREQUEST r{};
    r.ulReasonType = reason;
    // Reason 2 gets its own abort reason, a countdown of 60 and option 1; the others share 129 and
    // zeros. The abort reason shows up in the log when the request is cancelled.
    r.ulAbortReasonType = reason == 2 ? 131 : 129;
    r.bAllowAbort = abort;
    r.ulPriority = priority;
    r.usCountdownLength = reason == 2 ? 60 : 0;
    r.ucOption = reason == 2 ? 1 : 0;
    return r;
}

class Shutdowns : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bench.ready());
        hd = bench.hd();
        hd->ShutdownData.ShutdownBasic.ulShutdownDelay = 30;
        OsShtDwnInitializeList(hd, &hd->ShutdownList);
        inst = static_cast<TOVEK_DATA *>(bench.kernel().instance("tovek"));
    }
    void TearDown() override { OsShtDwnDeleteList(hd, &hd->ShutdownList); }
    // The last argument asks for a copy of the request when it is 1. In these tests the result is
    // 1 on an empty list, 2 when an entry is already there, even for a repeat, and 0 when memory
    // runs out.
    std::uint32_t add(SHUTDOWNREQUEST &r) { return OsShtDwnAddShutdownRequest(hd, &hd->ShutdownList, &r, 0); }
    std::uint32_t cancel(SHUTDOWNREQUEST &r) { return OsShtDwnCancelShutdownRequest(hd, &hd->ShutdownList, &r, 1); }
    std::uint32_t active() const {
        auto *n = hd->ShutdownList.pActive;
        // 0 stands for no active request, so a test must not use it as a reason.
        return n && n->pRequest ? n->pRequest->ulReasonType : 0;
    }
    // The schedule and cancel calls as text: "S2" scheduled reason 2, "C" a cancel.
    std::string calls() {
        std::string s;
        for (auto &c : bench.shutdowns()) s += c.schedule ? "S" + std::to_string(c.reason) + " " : std::string("C ");
        // Clearing the record makes each check see only the calls since the previous one.
        bench.shutdowns().clear();
        return s;
    }

    ftrbench::KindBench bench;
    HEALTH_DATA *hd = nullptr;
    TOVEK_DATA *inst = nullptr;
};

}  // namespace

TEST_F(Shutdowns, SupersedeThenCancelFallsBackAndTheCountReturnsToZero) {
    SHUTDOWNREQUEST temp = request(2, 1, 1), feature = request(133, 3, 0);
    EXPECT_EQ(add(temp), 1u);
    EXPECT_EQ(calls(), "S2 ");
    // Priority 3 beats 1 and the active request allows an abort, so its schedule is cancelled
    // before the new one is made. That order keeps ulShutdownRequests at 1.
    EXPECT_EQ(add(feature), 2u);
    EXPECT_EQ(calls(), "C S133 ");
    EXPECT_EQ(active(), 133u);
    EXPECT_EQ(inst->ulShutdownRequests, 1u);
    EXPECT_EQ(inst->ulShutdownReason, 133u);

    // The superseded request stayed on the list, so cancelling the active one schedules reason 2
    // again.
    EXPECT_EQ(cancel(feature), 1u);
    EXPECT_EQ(calls(), "C S2 ");
    EXPECT_EQ(active(), 2u);
    EXPECT_EQ(inst->ulShutdownReason, 2u);
    EXPECT_EQ(cancel(temp), 1u);
    EXPECT_EQ(calls(), "C ");
    EXPECT_EQ(active(), 0u);
    EXPECT_EQ(hd->ShutdownList.ucCount, 0);
    EXPECT_EQ(hd->ShutdownList.pFirst, nullptr);
    EXPECT_EQ(inst->ulShutdownRequests, 0u);   // nothing left scheduled in the OS layer
    EXPECT_EQ(inst->ulShutdownReason, 0u);

    // each request was logged once and re-marked as repaired with its abort
    // code; the OS layer logged each of its three cancels itself (severity 2)
    std::vector<ftrbench::ImlRecord> iml, os;
    for (auto &r : bench.iml()) (r.severity == EVT_SEV_INFO ? os : iml).push_back(r);
    EXPECT_EQ(os.size(), 3u);
    // Two entries come from the adds and two from the cancels, in the order of the calls. Reason
    // 133 was cancelled first, so entry 2 carries the number of entry 1 and entry 3 that of entry
    // 0. The check is fatal because the lines below index all four.
    ASSERT_EQ(iml.size(), 4u);
    EXPECT_EQ(iml[0].choice, 1);
    EXPECT_EQ(iml[0].cls, 14);
    EXPECT_EQ(iml[0].code, 2);
    EXPECT_EQ(iml[0].severity, EVT_SEV_CRITICAL);
    EXPECT_EQ(iml[0].length, 29);
    EXPECT_EQ(iml[0].data, std::vector<std::uint8_t>{2});
    EXPECT_EQ(iml[1].data, std::vector<std::uint8_t>{133});
    EXPECT_EQ(iml[2].choice, 6);
    EXPECT_EQ(iml[2].number, iml[1].number);
    EXPECT_EQ(iml[2].data, std::vector<std::uint8_t>{129});
    EXPECT_EQ(iml[3].number, iml[0].number);
    EXPECT_EQ(iml[3].data, std::vector<std::uint8_t>{131});
}

TEST_F(Shutdowns, TwoConditionsOfOneReasonShareANode) {
    // These are two objects with the same reason. The list matches by reason and not by address,
    // so the second add raises the reference count of the first node.
    SHUTDOWNREQUEST temp = request(2, 1, 1), power = request(2, 1, 1);
    EXPECT_EQ(add(temp), 1u);
    EXPECT_EQ(add(power), 2u);
    EXPECT_EQ(calls(), "S2 ");   // the repeat is only counted
    ASSERT_NE(hd->ShutdownList.pFirst, nullptr);
    EXPECT_EQ(hd->ShutdownList.pFirst, hd->ShutdownList.pLast);
    EXPECT_EQ(hd->ShutdownList.pFirst->ucRefCount, 2);
    EXPECT_EQ(bench.iml().size(), 1u);

    // This only drops the count from 2 to 1, so the shutdown stays scheduled; the next cancel
    // releases the last reference and withdraws it.
    EXPECT_EQ(cancel(power), 1u);
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(active(), 2u);
    EXPECT_EQ(inst->ulShutdownRequests, 1u);
    EXPECT_EQ(cancel(temp), 1u);
    EXPECT_EQ(calls(), "C ");
    EXPECT_EQ(hd->ShutdownList.pFirst, nullptr);
    EXPECT_EQ(inst->ulShutdownRequests, 0u);
    EXPECT_EQ(cancel(temp), 0u);   // no longer listed
}

TEST_F(Shutdowns, NotAbortableActiveRequestIsNotSuperseded) {
    SHUTDOWNREQUEST power_switch = request(133, 2, 0), higher = request(3, 3, 0);
    // The helper gives option 1 to reason 2 only, so it is set by hand here.
    power_switch.ucOption = 1;
    EXPECT_EQ(add(power_switch), 1u);
    EXPECT_EQ(add(higher), 2u);
    EXPECT_EQ(calls(), "S133 ");
    EXPECT_EQ(active(), 133u);
    // The highest request is looked up by priority over the list, so it can differ from the active
    // one: 3 waits while 133 stays scheduled.
    EXPECT_EQ(OsShtDwnHighestShutdownRequest(&hd->ShutdownList)->pRequest->ulReasonType, 3u);
}

TEST_F(Shutdowns, CopiedRequestAndOutOfMemory) {
    SHUTDOWNREQUEST temp = request(2, 1, 1);
    EXPECT_EQ(OsShtDwnAddShutdownRequest(hd, &hd->ShutdownList, &temp, 1), 1u);
    ASSERT_NE(hd->ShutdownList.pFirst, nullptr);
    EXPECT_NE(hd->ShutdownList.pFirst->pRequest, &temp);
    EXPECT_EQ(hd->ShutdownList.pFirst->bOwned, 1);
    EXPECT_NE(hd->ShutdownList.pFirst->pRequest->ulEvtNumber, 0xFFFFFFFFu);   // logged
    // The node holds a copy at another address, so this cancel finds it by its contents.
    EXPECT_EQ(cancel(temp), 1u);

    auto saved = OSPtrs.malloc;
    OSPtrs.malloc = [](std::uint32_t) -> void * { return nullptr; };
    EXPECT_EQ(add(temp), 0u);
    // The hook is global to the driver, so it is put back before anything else allocates.
    OSPtrs.malloc = saved;
    EXPECT_EQ(hd->ShutdownList.pFirst, nullptr);
    // Both calls belong to the first add and its cancel; the add without memory scheduled nothing.
    EXPECT_EQ(calls(), "S2 C ");
}
