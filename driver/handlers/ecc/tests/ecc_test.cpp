// The ECC kind on the handler bench: firmware answers from a scripted ROM
// call, counting per location on the machine clock, the one event at the
// crossing, and the online-spare switch-over through the memory kind.
#include <cstring>
#include <deque>
#include <vector>

#include "driver/features/groups.h"
#include "driver/hw/cru.h"
#include "driver/tests/bench/kind_bench.h"
#include "driver/handlers/ecc/ecc.h"

using ftrbench::KindBench;

namespace {

std::deque<std::vector<std::uint8_t>> g_answers;
int g_rom_calls = 0;

// Plays one scripted answer per call. Returning 0, for another mode or an empty queue, leaves the
// handler's state unread. Each queued answer needs at least 8 bytes.
int ecc_rom(int mode, void *buffer) {
    ++g_rom_calls;
    if (mode != 1 || g_answers.empty()) return 0;
    std::memcpy(buffer, g_answers.front().data(), 8);
    g_answers.pop_front();
    return 1;
}

std::vector<std::uint8_t> answer(std::uint8_t slot, std::uint8_t module, std::uint8_t extra = 0,
                                 std::uint8_t nocount = 0) {
    // Byte 0 makes the answer valid for the verify step; bytes 4 to 7 are the ones
    // HandlerProcessEcc reads.
    return {1, 0, 0, 0, slot, module, extra, nocount};
}

sim::tables::Feature ecc_record() {
    sim::tables::Feature f;
    f.type = 0xA0;
    f.id = 1;
    f.sub = 1;
    f.count = 0;
    // The third and fourth bytes come back as EccParam1 and EccParam2 in the private record.
    f.fields = {0, 0, 3, 0x41, 0, 0};   // threshold 3, window 10 s
    f.mechanisms.push_back(ftrbench::gpi_mech(1, 13));
    f.mechanisms.push_back(ftrbench::composite_mech(2, COMP_POS96));
    f.mechanisms.push_back(ftrbench::gpi_mech(5, 13));
    return f;
}

// Sets up a bench whose firmware answers come from g_answers and whose ROM functions are scripted.
// A test may change mode, subsystem or the ROM hook first, then calls bring_up, and feeds errors
// through error().
class Ecc : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bench.ready());
        hd = bench.hd();
        g_answers.clear();
        g_rom_calls = 0;
        // Has to be in place before bring_up, as Init does not make the feature available without
        // it.
        OSPtrs.EccNmiRomCall = ecc_rom;
        auto &c = bench.cru();
        // The lambdas read mode and subsystem through this at call time, so values set in a test
        // body still take effect.
        c.set_function(2, 1, [this](sim::RomRegs &r) -> std::uint8_t { r.eax = mode; return 0; });
        c.set_function(2, 3, [this](sim::RomRegs &r) -> std::uint8_t { r.eax = subsystem; return 0; });
        c.set_function(2, 2, [](sim::RomRegs &r) -> std::uint8_t { r.eax = 0; return 0; });
        c.set_function(5, 1, [](sim::RomRegs &) -> std::uint8_t { return 0; });
    }
    void bring_up() {
        ASSERT_EQ(bench.insert(ecc_record()), 0);
        bench.init_all();
        bench.enable_all();
        node = nullptr;
        // The node is recognized by its process function, which InsrtEccFuncs puts into the block.
        for (auto *n : bench.nodes())
            if (n->pProcess == HandlerProcessEcc) node = n;
        ASSERT_NE(node, nullptr);
        bench.iml().clear();
    }
    // One ECC pass with the firmware's answer: read, verify, process; ucFtrOk of Process.
    int error(std::uint8_t slot, std::uint8_t module, std::uint8_t nocount = 0) {
        g_answers.push_back(answer(slot, module, 0, nocount));
        // A zeroed state for every error keeps ucFuncReadDone clear; otherwise the read step would
        // skip the new answer.
        FTRSTATE st{};
        STATEMACHINEBUNDLE b{};
        b.pHealthData = hd;
        b.pFtrState = &st;
        b.pCurrFtr = node;
        HandlerReadStatusEcc(&b);
        HandlerVerifyStatusEcc(&b);
        // -1 tells an unconfirmed answer from the 0 that HandlerProcessEcc leaves when a location
        // has passed its threshold.
        if (!b.ucFtrOk) return -1;
        HandlerProcessEcc(&b);
        return b.ucFtrOk;
    }
    ECCPRIVDATA *p() { return EccFields(hd, 0); }

    KindBench bench;
    HEALTH_DATA *hd = nullptr;
    OSFEATUREHNDLERS *node = nullptr;
    // These defaults log a crossing as a plain event; the spare test sets 0 and 2 instead.
    std::uint32_t mode = 1, subsystem = 0;
};

}  // namespace

TEST_F(Ecc, InitNeedsTheRomCall) {
    OSPtrs.EccNmiRomCall = nullptr;
    ASSERT_EQ(bench.insert(ecc_record()), 0);
    bench.init_all();
    EXPECT_EQ(hd->EccData[0].CommonInfo.FeatureState & bit_Avail, 0);
}

// The errors come at 0, 1, 2 and 3 seconds, well inside the 10 second window. The first three
// reach the threshold of 3 without passing it, and the fourth is the crossing.
TEST_F(Ecc, FourthErrorWithinTheWindowLogsOnce) {
    bring_up();
    EXPECT_EQ(p()->Entry.EccParam1, 3);
    EXPECT_EQ(p()->Entry.EccParam2, 0x41);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(error(1, 2), 1) << i;
        bench.advance_seconds(1);
    }
    EXPECT_TRUE(bench.iml().empty());
    EXPECT_EQ(error(1, 2), 0);
    ASSERT_EQ(bench.iml().size(), 1u);
    const auto &e = bench.iml()[0];
    EXPECT_EQ(e.cls, 3);
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.severity, 9);
    EXPECT_EQ(e.length, 31);
    ASSERT_GE(e.data.size(), 3u);
    EXPECT_EQ(e.data[0], 1);
    EXPECT_EQ(e.data[1], 2);
    EXPECT_EQ(e.data[2], 0);
    EXPECT_EQ(hd->EccHeader.ucReachedWarrantyThreshold, 1);
    // reached: later errors there count nothing and report 0
    for (int i = 0; i < 3; ++i) EXPECT_EQ(error(1, 2), 0);
    EXPECT_EQ(bench.iml().size(), 1u);
}

TEST_F(Ecc, APauseOfTheWindowRestartsTheCount) {
    bring_up();
    bench.advance_seconds(1);
    for (int i = 0; i < 2; ++i) error(1, 2);
    // 11 seconds is just beyond the 10 second window, so the two errors before it no longer count.
    // Were they kept, the entry would come within the four errors that follow.
    bench.advance_seconds(11);
    // the first error after the pause restarts the window; three more count
    for (int i = 0; i < 4; ++i) EXPECT_EQ(error(1, 2), 1) << i;
    EXPECT_TRUE(bench.iml().empty());
    EXPECT_EQ(error(1, 2), 0);
    EXPECT_EQ(bench.iml().size(), 1u);
}

TEST_F(Ecc, NotToBeCountedAndEmptyAnswers) {
    bring_up();
    // Six errors would be enough to cross the threshold if they counted, and not even a location
    // entry may be taken.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(error(1, 2, 1), 1);
    EXPECT_TRUE(bench.iml().empty());
    EXPECT_EQ(p()->EccLocation[0].ucInUse, 0);
    // answer byte 0 clear: the pass is not confirmed
    g_answers.push_back({0, 0, 0, 0, 1, 2, 0, 0});
    // The bundle is built by hand because error() always queues an answer with byte 0 set. The
    // read succeeds here and only the verify step turns it down.
    FTRSTATE st{};
    STATEMACHINEBUNDLE b{};
    b.pHealthData = hd;
    b.pFtrState = &st;
    b.pCurrFtr = node;
    HandlerReadStatusEcc(&b);
    HandlerVerifyStatusEcc(&b);
    EXPECT_EQ(b.ucFtrOk, 0);
}

// Nine locations with four errors each, no time passing between them. Location 8 maps to slot 2,
// module 0, which the last entry must show.
TEST_F(Ecc, EveryLocationLogsItsOwnEntry) {
    bring_up();
    for (std::uint8_t loc = 0; loc < 9; ++loc)
        for (int i = 0; i < 4; ++i) error(std::uint8_t(loc / 4), std::uint8_t(loc % 4));
    ASSERT_EQ(bench.iml().size(), 9u);
    EXPECT_EQ(bench.iml()[8].data[0], 2);
    EXPECT_EQ(bench.iml()[8].data[1], 0);
}

// Every entry is in use, already reached and on slot 9, so an error at 7/7 matches none and takes
// over the last one. Its old ucReached must be cleared with the rest, or the four errors would log
// nothing.
TEST_F(Ecc, FullTableHandsOnTheLastEntry) {
    bring_up();
    for (int i = 0; i < ECC_LOCATIONS; ++i) {
        ECCLOCATION &l = p()->EccLocation[i];
        l.ucInUse = 1;
        l.ucReached = 1;
        l.ucLoggedBits = 1;
        l.ucSlot = 9;
        l.ucModule = std::uint8_t(i);
    }
    for (int i = 0; i < 4; ++i) error(7, 7);
    ASSERT_EQ(bench.iml().size(), 1u);
    EXPECT_EQ(bench.iml()[0].data[0], 7);
    EXPECT_EQ(bench.iml()[0].data[1], 7);
    EXPECT_EQ(p()->EccLocation[0].ucModule, 0);   // untouched
}

TEST_F(Ecc, OnlineSpareSwitchOverLogsTheSpareCopy) {
    // Set before bring_up, because Init reads the memory settings through these ROM functions.
    mode = 0;
    subsystem = 2;
    bring_up();
    // Without this bit EccReaction leaves out the LED call counted below.
    hd->CruStatus |= CRU_MEMMODULE;
    // Calls made during bring-up are dropped, so the totals below belong to the four errors.
    bench.cru().calls.clear();
    for (int i = 0; i < 3; ++i) error(1, 2);
    // The crossing returns 1 here, not 0, because the switch-over cleared the header flag.
    EXPECT_EQ(error(1, 2), 1);
    ASSERT_EQ(bench.iml().size(), 1u);
    EXPECT_EQ(bench.iml()[0].cls, 3);
    EXPECT_EQ(bench.iml()[0].code, 8);
    EXPECT_EQ(hd->EccHeader.ucReachedWarrantyThreshold, 0);
    EXPECT_EQ(p()->EccLocation[0].ulThreshEventCount, 0u);
    // The whole crossing must cost one switch-over call (2/2) and one LED call (5/1).
    int switches = 0, leds = 0;
    for (auto &c : bench.cru().calls) {
        switches += c.function == 2 && c.sub == 2;
        leds += c.function == 5 && c.sub == 1;
    }
    EXPECT_EQ(switches, 1);
    EXPECT_EQ(leds, 1);
}
