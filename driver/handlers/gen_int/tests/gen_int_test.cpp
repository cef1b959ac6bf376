// The generic interrupt kind on the handler bench: the CRU event queue
// drained on an active line, memory records handed on, and the output
// reset written once per pass.
#include <cstring>
#include <deque>
#include <vector>

#include "driver/tests/bench/kind_bench.h"
#include "driver/features/groups.h"
#include "driver/handlers/gen_int/gen_int.h"

using ftrbench::KindBench;

namespace {

// Runs HandlerProcessGenInt against a simulated CRU service and GPI register, and judges it by
// three counts: fetches made, memory events recorded and scan writes issued. The fixture answers
// the event function from a queue that each test fills. A test first calls bring_up to insert,
// initialise and enable the feature, then sets the line level and the queue, and then runs one
// pass with process. The bench and its counters live as long as the fixture, so cases that share a
// test must reset or subtract what earlier ones left.
constexpr std::uint8_t kLine = 9;

// The config byte ends up as byte 3 of the line descriptor, where 0x20 makes the line active-low.
sim::tables::Feature genint_record(std::uint8_t config = 0) {
    sim::tables::Feature f;
    f.type = 0xE4;
    f.id = 1;
    f.sub = 1;
    f.mechanisms.push_back(ftrbench::gpi_mech(1, kLine, config));
    f.mechanisms.push_back(ftrbench::composite_mech(2, COMP_POS96));
    f.mechanisms.push_back(ftrbench::gpi_mech(5, kLine, config));
    // the output reset: apply both masks, scan byte 2, AND 0xFE, OR 0x01, ASIC 0
    f.mechanisms.push_back({6, 0x20, 4, {3, 2, 0xFE, 0x01, 0}});
    return f;
}

class GenInt : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bench.ready());
        hd = bench.hd();
        // Function 10, subfunction 1 matches what GenCRUGetEvent puts in the registers. An empty
        // queue answers with type 0 and no carry, which is a successful fetch that still ends the
        // drain.
        bench.cru().set_function(10, 1, [this](sim::RomRegs &r) -> std::uint8_t {
            ++fetches;
            if (endless) {
                r.eax = 6;
                return 0;
            }
            if (queue.empty()) {
                r.eax = 0;
                return 0;
            }
            r.eax = queue.front();
            queue.pop_front();
            return 0;
        });
    }
    void bring_up(std::uint8_t config = 0) {
        ASSERT_EQ(bench.insert(genint_record(config)), 0);
        bench.init_all();
        bench.enable_all();
        // Scan writes made during bring-up are dropped here, so resets counts those of the pass
        // under test.
        bench.asic_calls().clear();
    }
    void process() {
        STATEMACHINEBUNDLE b{};
        FTRSTATE st{};
        b.pHealthData = hd;
        b.pFtrState = &st;
        b.pCurrFtr = bench.gpi_list(kLine);
        HandlerProcessGenInt(&b);
    }
    // Checks the operands of each scan write as well as counting them; the values are those of the
    // slot 6 mechanism, whose flags byte 3 asks for both masks.
    int resets() {
        int n = 0;
        for (auto &c : bench.asic_calls())
            if (c.op == ASICOP_SCAN_WRITE) {
                ++n;
                EXPECT_EQ(c.scan_offset, 2);
                EXPECT_EQ(c.and_mask, 0xFE);
                EXPECT_EQ(c.or_mask, 0x01);
                EXPECT_EQ(c.apply_and, 1);
                EXPECT_EQ(c.apply_or, 1);
            }
        return n;
    }

    KindBench bench;
    HEALTH_DATA *hd = nullptr;
    std::deque<std::uint32_t> queue;
    bool endless = false;
    int fetches = 0;
};

}  // namespace

TEST_F(GenInt, InsertInitAndEnable) {
    bring_up();
    OSFEATUREHNDLERS *n = bench.gpi_list(kLine);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->pProcess, HandlerProcessGenInt);
    EXPECT_EQ(n->pReadStatus, HandlerReadStatusGenInt);
    EXPECT_EQ(n->pVerifyStatus, OsHndHandlerVerify);
    EXPECT_EQ(n->pSetup, nullptr);
    EXPECT_EQ(n->pThresholdCheck, nullptr);
    const std::uint16_t fs = hd->GenIntData.CommonInfo.FeatureState;
    EXPECT_EQ(fs & (bit_Detected | bit_Avail | bit_Enabled), bit_Detected | bit_Avail | bit_Enabled);
    EXPECT_TRUE(hd->GenIntData.CommonInfo.DeviceState & bit_PhysicallyPresent);
}

TEST_F(GenInt, PassesOverTheQueue) {
    struct Case {
        const char *name;
        std::vector<std::uint32_t> queue;
        std::uint8_t config;     // line polarity
        std::uint32_t input;     // the GPI input register
        std::vector<std::uint16_t> mem;
        int fetches;
    };
    const std::uint32_t bit = 1u << kLine;
    // An active line costs one fetch more than it has records, because the final fetch returns
    // type 0: three events take four. In the third case 5 and 7 count as memory events, while 6
    // and the unknown 9 are passed over without ending the drain. An inactive line makes no fetch
    // but still gets its reset.
    const Case cases[] = {
        {"empty queue", {}, 0, bit, {}, 1},
        {"three memory events", {0x00010001, 0x00030003, 0x00010004}, 0, bit, {1, 3, 4}, 4},
        {"types 5, 7 and 6 skipped", {6, 5, 6, 7, 9}, 0, bit, {5, 7}, 6},
        {"active-low line reading 1", {1}, 0x20, bit, {}, 0},
        {"active-low line reading 0", {2}, 0x20, 0, {2}, 2},
        {"active-high line reading 0", {1}, 0, 0, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the queue, since a case with an inactive line leaves its records unread.
        queue.assign(c.queue.begin(), c.queue.end());
        fetches = 0;
        bench.gpi_input[0] = c.input;
        // The feature is brought up once, for the first case; later cases find the state bits set.
        if (!hd->GenIntData.CommonInfo.FeatureState) bring_up(c.config);
        // Polarity is changed directly in the descriptor, which ReadGenIntGPI reads anew on each
        // call.
        hd->GenIntStats.Mechanisms[GENINT_POS_GPI + 3] = c.config;
        bench.asic_calls().clear();
        // The event counter runs on across the cases, so the difference is what gets compared.
        const std::uint32_t before = hd->ResMemData.ResMemBasic.ulNumberOfEvents;
        process();
        EXPECT_EQ(hd->ResMemData.ResMemBasic.ulNumberOfEvents - before, c.mem.size());
        EXPECT_EQ(fetches, c.fetches);
        EXPECT_EQ(resets(), 1);
    }
}

TEST_F(GenInt, NotificationSlotGetsTypeSix) {
    bring_up();
    bench.record_notifies();
    bench.gpi_input[0] = 1u << kLine;
    queue = {6, 0};
    process();
    int seen = 0;
    for (auto &n : bench.notifies())
        if (n.slot == 37) {
            ++seen;
            EXPECT_EQ(n.value, 1);
        }
    EXPECT_EQ(seen, 1);
}

// Unlike an inactive line, a disabled feature returns before the reset.
TEST_F(GenInt, DisabledDoesNothing) {
    bring_up();
    hd->GenIntData.CommonInfo.FeatureState &= ~bit_Enabled;
    bench.gpi_input[0] = 1u << kLine;
    queue = {1};
    process();
    EXPECT_EQ(fetches, 0);
    EXPECT_EQ(resets(), 0);
    EXPECT_EQ(hd->ResMemData.ResMemBasic.ulNumberOfEvents, 0u);
}

// The carry makes GenCRUGetEvent return without copying, so the cleared record reads as type 0 and
// neither queued event is handled.
TEST_F(GenInt, FailedFetchEndsTheDrainAndStillResets) {
    bring_up();
    bench.gpi_input[0] = 1u << kLine;
    queue = {1, 2};
    bench.cru().set_carry(10, 1, 0x86);
    process();
    EXPECT_EQ(hd->ResMemData.ResMemBasic.ulNumberOfEvents, 0u);
    EXPECT_EQ(resets(), 1);
}

TEST_F(GenInt, EndlessQueueIsCutOff) {
    bring_up();
    bench.gpi_input[0] = 1u << kLine;
    endless = true;
    process();
    // Exactly 64 and not 65, because the loop skips the fetch after its last record.
    EXPECT_EQ(fetches, GENINT_MAX_DRAIN);
    EXPECT_EQ(resets(), 1);
}

TEST_F(GenInt, WithoutAdvsmTheResetIsSkipped) {
    bring_up();
    hd->AsicData.pOSadvsm = nullptr;
    EXPECT_EQ(ResetGenIntGPO(hd), 0);
}
