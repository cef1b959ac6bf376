// The feature state machine with a scripted kind, listing features under
// their mechanisms, enabling, reading and collapsing lists.
#include <cstring>
#include <vector>

#include "driver/features/tests/ftr_lib.h"

using namespace ftrlib;

namespace {

// ---- a scripted kind -------------------------------------------------------------------------
struct Script {
    std::vector<std::uint32_t> readings;   // ulStatus of successive ReadStatus calls
    std::size_t next = 0;
    int reads = 0, processes = 0, sets = 0, setups = 0, blowouts = 0;
    std::uint32_t threshold_result = 0;
} g;

// Plays back the scripted statuses and answers 0 once they run out. The analog reading stays
// constant, so a mismatch seen by the verify step can only come from ulStatus.
void s_read(STATEMACHINEBUNDLE *b) {
    g.reads++;
    b->pFtrState->ulStatus = g.next < g.readings.size() ? g.readings[g.next++] : 0;
    b->pFtrState->lAnalogReading = 7;
}
// Setting ucFtrOk here lets a test tell from the returned bundle whether the pass got as far as
// Process.
void s_process(STATEMACHINEBUNDLE *b) {
    g.processes++;
    b->ucFtrOk = 1;
}
void s_set(STATEMACHINEBUNDLE *) { g.sets++; }
void s_setup(STATEMACHINEBUNDLE *) { g.setups++; }
void s_blowout(STATEMACHINEBUNDLE *) { g.blowouts++; }
// A nonzero answer ends the pass before the first read; the default of 0 lets it go on.
std::uint32_t s_threshold(STATEMACHINEBUNDLE *) { return g.threshold_result; }

class Dispatch : public Lib {
protected:
    void SetUp() override {
        // The base set-up must come first, since the node below points into hd.
        Lib::SetUp();
        // The script is a global shared by the plain function handlers, so counts from one test
        // would otherwise leak into the next.
        g = Script{};
        std::memset(&node, 0, sizeof node);
        node.pSetup = s_setup;
        node.pReadStatus = s_read;
        // The verify step is the library's own routine, not a scripted one, so the read and
        // compare rules under test are the real ones.
        node.pVerifyStatus = OsHndHandlerVerify;
        node.pProcess = s_process;
        node.pSet = s_set;
        node.pThresholdCheck = s_threshold;
        node.pBlowout = s_blowout;
        node.pFtrMechs = hd->AsrStats[0].Mechanisms;
        node.ucNoIICBlock = 1;
    }
    // Runs the node until its end state, as the worker does; answers the bundle.
    STATEMACHINEBUNDLE run(std::uint8_t state = NEW_FTR_STATE) {
        STATEMACHINEBUNDLE b{};
        // The feature state lives in the health data and outlasts a pass. It is cleared so that a
        // reading or read error of an earlier run cannot influence this one.
        std::memset(&hd->FtrState, 0, sizeof hd->FtrState);
        b.pCurrFtr = &node;
        b.pHealthData = hd.get();
        b.pFtrState = &hd->FtrState;
        b.ucState = state;
        // States from BLOWOUT_NEW_FTR_STATE upward belong to the blowout pass, which has an end
        // state of its own.
        const std::uint8_t end = state >= BLOWOUT_NEW_FTR_STATE ? BLOWOUT_END_FTR_STATE : END_FTR_STATE;
        // The limit of ten steps turns a machine that never reaches its end state into a failed
        // check instead of a hung test.
        for (int i = 0; i < 10 && b.ucState != end; ++i) FtrDispatch(&b);
        return b;
    }
    OSFEATUREHNDLERS node;
};

}  // namespace

// Read-and-verify counts: each verify reads again and compares with the
// read before it; only the last pair decides whether Process runs.
TEST_F(Dispatch, ReadVerifyCountsAndTheLastPairDecides) {
    // The readings are consumed in pairs, a read and then its verify. With count 3 and {1, 2, 3,
    // 3, 4, 5} the pairs are 1/2, 3/3 and 4/5: six reads are made, and the last pair differs, so
    // the feature is not processed although the middle pair agreed.
    struct Case {
        const char *name;
        std::uint8_t count;
        std::vector<std::uint32_t> readings;   // read, verify, read, verify, ...
        int reads;
        bool processed;
    };
    const Case cases[] = {
        {"no reads configured", 0, {}, 0, true},
        {"one agreeing pair", 1, {5, 5}, 2, true},
        {"one differing pair", 1, {5, 6}, 2, false},
        {"differ, agree, differ", 3, {1, 2, 3, 3, 4, 5}, 6, false},
        {"differ, differ, agree", 3, {1, 2, 3, 4, 5, 5}, 6, true},
        {"agree, agree, differ", 3, {1, 1, 2, 2, 3, 4}, 6, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the whole script also rewinds its read position, so each case starts from its
        // first reading.
        g = Script{};
        g.readings = c.readings;
        // The flags byte carries the number of read-and-verify rounds; 0 skips reading and goes on
        // to Process.
        node.ucFtrFlags = c.count;
        const STATEMACHINEBUNDLE b = run();
        EXPECT_EQ(b.ucState, END_FTR_STATE);
        EXPECT_EQ(g.reads, c.reads);
        EXPECT_EQ(g.processes, c.processed ? 1 : 0);
        // Set runs only after a processed pass, while Setup below runs once whatever the reads
        // said.
        EXPECT_EQ(g.sets, c.processed ? 1 : 0);
        EXPECT_EQ(b.ucFtrOk, c.processed ? 1 : 0);
        EXPECT_EQ(g.setups, 1);
    }
}

TEST_F(Dispatch, WithoutVerifyEveryReadIsMadeAndTheFeatureProcessed) {
    node.pVerifyStatus = nullptr;
    node.ucFtrFlags = 2;
    // The two readings differ on purpose. With no verify routine nothing compares them, and count
    // 2 means two reads instead of four.
    g.readings = {1, 2};
    run();
    EXPECT_EQ(g.reads, 2);
    EXPECT_EQ(g.processes, 1);
}

TEST_F(Dispatch, ThresholdCheckEndsThePassBeforeAnyRead) {
    // A count of 3 would cause six reads in a normal pass, so zero reads shows that the threshold
    // check comes first.
    node.ucFtrFlags = 3;
    g.threshold_result = 1;
    const STATEMACHINEBUNDLE b = run();
    EXPECT_EQ(b.ucState, END_FTR_STATE);
    EXPECT_EQ(g.reads, 0);
    EXPECT_EQ(g.processes, 0);
}

TEST_F(Dispatch, MissingReadRoutineEndsWithItsTrace) {
    // With a count of 1 the machine still enters its read state, where it has to trace the missing
    // routine instead of calling a null pointer.
    node.pReadStatus = nullptr;
    node.ucFtrFlags = 1;
    run();
    EXPECT_EQ(g.processes, 0);
    EXPECT_TRUE(traced("\nError!  Reached read state without read routine"));
}

TEST_F(Dispatch, DelaysArePausedAndTraced) {
    node.ucFtrFlags = 1;
    node.ulReadDelay = 10;
    node.ulVerifyDelay = 20;
    node.ulSetDelay = 30;
    // The pair has to agree, or the pass would end before Set and its delay of 30 would not be
    // recorded.
    g.readings = {4, 4};
    run();
    EXPECT_EQ(g_delays, (std::vector<std::uint32_t>{10, 20, 30}));
    EXPECT_TRUE(traced("\nPausing for 10 microseconds "));
    EXPECT_TRUE(traced("\nSET_FTR_STATE"));
}

TEST_F(Dispatch, InvalidStateClearsOkAndStops) {
    for (std::uint8_t s : {std::uint8_t(3), std::uint8_t(16), std::uint8_t(200)}) {
        STATEMACHINEBUNDLE b{};
        b.pCurrFtr = &node;
        b.pHealthData = hd.get();
        b.pFtrState = &hd->FtrState;
        b.ucState = s;
        // Preset to 1 so that the check below proves the dispatcher cleared it.
        b.ucFtrOk = 1;
        FtrDispatch(&b);
        EXPECT_EQ(b.ucFtrOk, 0);
        // The state is left as it was, so a caller looping until an end state needs some other way
        // to stop.
        EXPECT_EQ(b.ucState, s);
    }
}

TEST_F(Dispatch, BlowoutPassRunsSetupAndBlowoutOnly) {
    // A normal pass would read with this count; the blowout pass ignores it.
    node.ucFtrFlags = 1;
    const STATEMACHINEBUNDLE b = run(BLOWOUT_NEW_FTR_STATE);
    EXPECT_EQ(b.ucState, BLOWOUT_END_FTR_STATE);
    EXPECT_EQ(g.setups, 1);
    EXPECT_EQ(g.blowouts, 1);
    EXPECT_EQ(g.reads, 0);
}

// An I2C read error of the first read makes the generic verify refuse.
TEST_F(Dispatch, ReadErrorRefusesTheVerify) {
    // A lambda without captures converts to the plain function pointer the slot needs. It counts
    // the call and reports an error, and a total of one read shows that the verify step gave up
    // before reading again.
    node.pReadStatus = [](STATEMACHINEBUNDLE *b) {
        g.reads++;
        b->pFtrState->ucReadError = 1;
    };
    node.ucFtrFlags = 1;
    run();
    EXPECT_EQ(g.reads, 1);
    EXPECT_EQ(g.processes, 0);
}

// ---- insertion -------------------------------------------------------------------------------------
namespace {
int g_standard, g_polling, g_polling_only, g_blowout;
void f_standard(OSFEATUREHNDLERS *b) {
    g_standard++;
    // Clears twelve consecutive handler pointers starting at pInit, so slots filled by an earlier
    // filler do not survive. The count relies on the layout of the structure and must change if a
    // slot is added or removed.
    std::memset(&b->pInit, 0, 12 * sizeof(void *));
    // Of the four fillers only this one sets the threshold slot, so a listed node with that slot
    // filled came from the standard filler.
    b->pThresholdCheck = s_threshold;
    b->pProcess = s_process;
}
void f_polling(OSFEATUREHNDLERS *b) {
    g_polling++;
    std::memset(&b->pInit, 0, 12 * sizeof(void *));
    b->pProcess = s_process;
}
void f_polling_only(OSFEATUREHNDLERS *b) {
    g_polling_only++;
    std::memset(&b->pInit, 0, 12 * sizeof(void *));
    // pSet marks nodes made by the polling-only filler in the same way.
    b->pSet = s_set;
}
void f_blowout(OSFEATUREHNDLERS *b) {
    g_blowout++;
    std::memset(&b->pInit, 0, 12 * sizeof(void *));
    b->pBlowout = s_blowout;
}

class Insert : public Lib {
protected:
    void SetUp() override {
        Lib::SetUp();
        g_standard = g_polling = g_polling_only = g_blowout = 0;
        mechs = hd->FanStats[0].Mechanisms;
        std::memset(&block, 0, sizeof block);
        // The block must point at the same mechanism table that insert() hands over.
        block.pFtrMechs = mechs;
    }
    std::uint32_t insert(const INSRTFUNCBLOCK &f, std::uint8_t index = 0) {
        return OsHndHandlerInsrt(hd.get(), mechs, index, &block, &f);
    }
    std::uint8_t *mechs;
    OSFEATUREHNDLERS block;
    // The order matters: standard, polling, polling-only, blowout. A null entry means the kind has
    // no filler of that sort.
    INSRTFUNCBLOCK all{f_standard, f_polling, f_polling_only, f_blowout};
};

std::vector<ASICMECHREQUEST> g_requests;
// Stands in for the hardware access: it keeps a copy of each request and answers 1 for success.
std::uint8_t record_advsm(ASICMECHREQUEST *r) {
    g_requests.push_back(*r);
    return 1;
}
}  // namespace

TEST_F(Insert, InterruptAndPollingMechanismsListTwoNodes) {
    gpi(mechs, MECHPOS_INTERRUPT, 5);
    polling(mechs, 0x41);
    EXPECT_EQ(insert(all, 3), 0u);
    ASSERT_EQ(list_length(hd->AsicData.GpiLists[5]), 1);
    ASSERT_EQ(list_length(hd->AsicData.PollingList), 1);
    OSFEATUREHNDLERS *irq = hd->AsicData.GpiLists[5], *poll = hd->AsicData.PollingList;
    // Each list needs its own copy of the block, because the two nodes carry different handlers
    // and are linked separately.
    EXPECT_NE(irq, poll);
    EXPECT_EQ(irq->ucFtrIndex, 3);
    EXPECT_EQ(irq->bInUse, 1);
    EXPECT_NE(irq->pThresholdCheck, nullptr);   // Standard slots
    EXPECT_EQ(poll->pThresholdCheck, nullptr);  // Polling slots
    // The period stays in its coded form in the node; 0x41 stands for 10 seconds.
    EXPECT_EQ(poll->ucPollPeriod, 0x41);
    EXPECT_EQ(g_polling, 1);
    EXPECT_EQ(g_polling_only, 0);
}

TEST_F(Insert, WithoutPollingFillerThePollingNodeKeepsStandardSlots) {
    gpi(mechs, MECHPOS_INTERRUPT, 5);
    polling(mechs, 1);
    // The polling-only filler is present but must not be used: the feature also has an interrupt,
    // so the polling node falls back to the standard handlers.
    INSRTFUNCBLOCK f{f_standard, nullptr, f_polling_only, nullptr};
    EXPECT_EQ(insert(f), 0u);
    ASSERT_NE(hd->AsicData.PollingList, nullptr);
    EXPECT_NE(hd->AsicData.PollingList->pThresholdCheck, nullptr);
    EXPECT_EQ(g_polling_only, 0);
}

TEST_F(Insert, PollingOnlyFeatureTakesPollingOnlyFiller) {
    polling(mechs, 1);
    EXPECT_EQ(insert(all), 0u);
    ASSERT_NE(hd->AsicData.PollingList, nullptr);
    EXPECT_EQ(hd->AsicData.PollingList->pSet, s_set);
    EXPECT_EQ(g_polling_only, 1);
    EXPECT_EQ(g_standard, 0);
}

TEST_F(Insert, LineThirtyTwoGoesToTheEccListWithoutASecondRegister) {
    gpi(mechs, MECHPOS_INTERRUPT, 32);
    EXPECT_EQ(insert(all), 0u);
    EXPECT_EQ(list_length(hd->AsicData.EccList), 1);
    EXPECT_EQ(hd->AsicData.GpiLists[32], nullptr);

    hd->AsicData.TableInfo.bGenerationB = 1;
    EXPECT_EQ(insert(all), 0u);
    EXPECT_EQ(list_length(hd->AsicData.EccList), 1);
    EXPECT_EQ(list_length(hd->AsicData.GpiLists[32]), 1);
}

TEST_F(Insert, MultiLineFieldListsEachLineAndEnablesBoth) {
    field(mechs, MECHPOS_INTERRUPT, 0x5);
    EXPECT_EQ(insert(all), 0u);
    EXPECT_EQ(list_length(hd->AsicData.GpiLists[0]), 1);
    EXPECT_EQ(list_length(hd->AsicData.GpiLists[1]), 0);
    EXPECT_EQ(list_length(hd->AsicData.GpiLists[2]), 1);

    g_requests.clear();
    hd->AsicData.pOSadvsm = record_advsm;
    EXPECT_EQ(OsHndEnable(hd.get(), mechs + MECHPOS_INTERRUPT, 1), 1u);
    // One enable call becomes one request per line, in ascending order.
    ASSERT_EQ(g_requests.size(), 2u);
    EXPECT_EQ(g_requests[0].ucOperation, ASICOP_GPI_INT);
    EXPECT_EQ(g_requests[0].ucIndex, 0);
    EXPECT_EQ(g_requests[1].ucIndex, 2);
    EXPECT_EQ(g_requests[1].bEnable, 1);
    EXPECT_TRUE(traced("calling pOSadvsm with bEnable 1 : ucIntIndx 2 "));
}

TEST_F(Insert, CompositeListsItsMembersInOrder) {
    // The composite holds no line of its own. Its bits name the table positions where the members
    // are found: COMP_POS0 the first member, COMP_POS64 the presence position.
    composite(mechs, MECHPOS_INTERRUPT, COMP_POS0 | COMP_POS64);
    gpi(mechs, MECHPOS_MEMBER0, 7);
    gpi(mechs, MECHPOS_PRESENCE, 9);
    EXPECT_EQ(insert(all), 0u);
    EXPECT_EQ(list_length(hd->AsicData.GpiLists[7]), 1);
    EXPECT_EQ(list_length(hd->AsicData.GpiLists[9]), 1);
    // The standard filler runs once per member, since each member is listed through an insertion
    // of its own.
    EXPECT_EQ(g_standard, 2);
}

TEST_F(Insert, RefusedInterruptMechanismsAndOutOfMemoryFail) {
    struct Case {
        const char *name;
        std::uint8_t kind, sub;
    } cases[] = {{"function read", 0x20, 3}, {"set-up", 0x20, 4}, {"polling", 0x20, 5}, {"I2C interrupt 2", 0x24, 2}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        raw(mechs, MECHPOS_INTERRUPT, c.kind, c.sub);
        EXPECT_EQ(insert(all), 1u);
    }
    gpi(mechs, MECHPOS_INTERRUPT, 4);
    polling(mechs, 1);
    // One allocation is allowed. The interrupt list is served first and uses it up, so the polling
    // copy fails and the insertion reports 1, with the interrupt node still listed.
    g_mallocs_left = 1;   // the interrupt list takes its copy, the polling list none
    EXPECT_EQ(insert(all), 1u);
    EXPECT_EQ(list_length(hd->AsicData.GpiLists[4]), 1);
    EXPECT_EQ(hd->AsicData.PollingList, nullptr);
}

TEST_F(Insert, GenericBlowoutTakesTheKindsFiller) {
    asic_blowout(mechs);
    EXPECT_EQ(insert(all, 2), 0u);
    ASSERT_EQ(list_length(hd->AsicData.BlowoutList), 1);
    EXPECT_EQ(hd->AsicData.BlowoutList->pBlowout, s_blowout);
    EXPECT_EQ(hd->AsicData.BlowoutList->ucFtrIndex, 2);
}

TEST_F(Insert, MechanismsNamingAnotherAsicAreRefused) {
    gpi(mechs, MECHPOS_INTERRUPT, 3);
    // Byte 6 of a mechanism names the ASIC it belongs to; a mismatch must fail the insertion
    // before anything is listed.
    mechs[MECHPOS_INTERRUPT + 6] = 1;   // ASIC 1
    EXPECT_EQ(insert(all), 1u);
    EXPECT_EQ(hd->AsicData.GpiLists[3], nullptr);
}

TEST_F(Insert, CollapseKeepsLiveNodesInOrder) {
    for (std::uint8_t i = 1; i <= 3; ++i) {
        // The same block is reused with a new index each time, which works because the list stores
        // copies. New nodes go to the tail, so the order is 1, 2, 3.
        block.ucFtrIndex = i;
        ASSERT_EQ(OsasmInsrtListFtr(&hd->AsicData.GpiLists[6], &block), 1u);
    }
    // Removal takes two steps: a node is marked as not in use, and the collapse then unlinks it.
    hd->AsicData.GpiLists[6]->pNextFtr->bInUse = 0;
    OsasmCollapseTables(&hd->AsicData);
    OSFEATUREHNDLERS *n = hd->AsicData.GpiLists[6];
    ASSERT_EQ(list_length(n), 2);
    EXPECT_EQ(n->ucFtrIndex, 1);
    EXPECT_EQ(n->pNextFtr->ucFtrIndex, 3);

    // Dropping the first node must also move the list head itself, not just a neighbour's link.
    hd->AsicData.GpiLists[6]->bInUse = 0;   // the head goes
    OsasmCollapseTables(&hd->AsicData);
    ASSERT_EQ(list_length(hd->AsicData.GpiLists[6]), 1);
    EXPECT_EQ(hd->AsicData.GpiLists[6]->ucFtrIndex, 3);
}

// ---- enabling, reading, presence -----------------------------------------------------------------
TEST_F(Insert, HandlerEnableByTheEnableComposite) {
    g_requests.clear();
    hd->AsicData.pOSadvsm = record_advsm;
    // The last four arguments select part A, part B, whether the hardware is touched, and the
    // value to write. With the hardware argument at 0 the call succeeds even without an enable
    // descriptor.
    EXPECT_EQ(OsHndHandlerEnable(hd.get(), mechs, 1, 1, 0, 1), 1u);   // no hardware: only state
    EXPECT_EQ(OsHndHandlerEnable(hd.get(), mechs, 1, 1, 1, 1), 0u);   // no enable descriptor
    composite(mechs, MECHPOS_ENABLE, COMP_POS64 | COMP_POS96);
    gpi(mechs, MECHPOS_PRESENCE, 10);
    gpi(mechs, MECHPOS_INTERRUPT, 11);
    EXPECT_EQ(OsHndHandlerEnable(hd.get(), mechs, 1, 0, 1, 1), 1u);   // part A only
    ASSERT_EQ(g_requests.size(), 1u);
    EXPECT_EQ(g_requests[0].ucIndex, 10);
    EXPECT_EQ(OsHndHandlerEnable(hd.get(), mechs, 0, 1, 1, 0), 1u);   // part B only
    ASSERT_EQ(g_requests.size(), 2u);
    EXPECT_EQ(g_requests[1].ucIndex, 11);
    EXPECT_EQ(g_requests[1].bEnable, 0);
    hd->AsicData.pOSadvsm = nullptr;
    EXPECT_EQ(OsHndHandlerEnable(hd.get(), mechs, 1, 1, 1, 1), 0u);
    // A polled feature has no line to switch, so enabling succeeds even though the request routine
    // is still null.
    composite(mechs, MECHPOS_ENABLE, COMP_POLLED);
    EXPECT_EQ(OsHndHandlerEnable(hd.get(), mechs, 1, 1, 1, 1), 1u);
}

TEST_F(Insert, BitExtractAndGpiReads) {
    // The bits selected by the mask are packed together from bit 0. Mask 0b1010 picks bits 1 and 3
    // of the value 0b1000, which are 0 and 1, giving 0b10 = 2.
    EXPECT_EQ(OsHndBitExtract(0b1000, 0b1010), 2u);
    EXPECT_EQ(OsHndBitExtract(0xFFFFFFFF, 0x80000001), 3u);
    EXPECT_EQ(OsHndBitExtract(0, 0), 0u);

    // Static, because a lambda without captures can only reach variables of static storage.
    static std::uint32_t regs[2];
    regs[0] = 0x00000020;
    regs[1] = 0x00000004;
    hd->AsicData.ReadDword = [](std::uint32_t addr) { return regs[addr == 96 ? 1 : 0]; };
    hd->AsicData.Regs[AR_GPI_IN0].ulAddress = 64;
    hd->AsicData.Regs[AR_GPI_IN1].ulAddress = 96;
    STATEMACHINEBUNDLE b{};
    b.pHealthData = hd.get();
    b.pFtrState = &hd->FtrState;
    gpi(mechs, 0, 5);
    EXPECT_EQ(OsHndHandlerRead(&b, mechs), 1u);
    // Lines from 32 up are read from the second register: 34 - 32 = 2, and bit 2 is the one set in
    // regs[1].
    gpi(mechs, 0, 34);
    EXPECT_EQ(OsHndHandlerRead(&b, mechs), 1u);
    gpi(mechs, 0, 4);
    EXPECT_EQ(OsHndHandlerRead(&b, mechs), 0u);
    field(mechs, 0, 0x30);
    EXPECT_EQ(OsHndHandlerRead(&b, mechs), 2u);
}

TEST_F(Insert, PresenceByPolarityAndCompareMode) {
    FTRSTATE st{};
    struct Case {
        std::uint8_t config;
        std::int32_t reading;
        std::uint32_t present;
    } gpi_cases[] = {{0x20, 1, 1}, {0x20, 0, 0}, {0x00, 0, 1}, {0x00, 1, 0}};
    for (auto &c : gpi_cases) {
        gpi(mechs, MECHPOS_PRESENCE, 3, c.config);
        st.lAnalogReading = c.reading;
        EXPECT_EQ(OsHndHandlerPresent(mechs + MECHPOS_PRESENCE, &st), c.present);
    }
    raw(mechs, MECHPOS_PRESENCE, 0x20, 3);   // function read, compare mode
    // Byte 9 selects the compare mode and byte 13 holds the expected value, so presence needs an
    // exact match: 0x42 passes and 0x41 does not.
    mechs[MECHPOS_PRESENCE + 9] = 0x06;
    mechs[MECHPOS_PRESENCE + 13] = 0x42;
    st.lAnalogReading = 0x42;
    EXPECT_EQ(OsHndHandlerPresent(mechs + MECHPOS_PRESENCE, &st), 1u);
    st.lAnalogReading = 0x41;
    EXPECT_EQ(OsHndHandlerPresent(mechs + MECHPOS_PRESENCE, &st), 0u);
    EXPECT_EQ(OsHndHandlerPresent(nullptr, &st), 1u);                 // none: present
    raw(mechs, MECHPOS_PRESENCE, 0x24, 1);
    EXPECT_EQ(OsHndHandlerPresent(mechs + MECHPOS_PRESENCE, &st), 0u);  // other kinds: absent
}

TEST_F(Insert, SetupWritesTheScanChainThroughTheAsic) {
    g_requests.clear();
    hd->AsicData.pOSadvsm = record_advsm;
    std::uint8_t *su = mechs + MECHPOS_SETUP;
    raw(mechs, MECHPOS_SETUP, 0x20, 4);
    // Both low bits are set, one for each mask, so the request below must have both apply flags
    // on.
    su[15] = 3;   // apply both masks
    su[16] = 2;   // scan offset
    su[17] = 0xF0;
    su[18] = 0x01;
    STATEMACHINEBUNDLE b{};
    b.pHealthData = hd.get();
    // The set-up routine finds the mechanism table through the current node, so the block is
    // enough here and nothing has to be listed first.
    b.pCurrFtr = &block;
    EXPECT_EQ(OsHndHandlerSetupStatus(&b), 1u);
    ASSERT_EQ(g_requests.size(), 1u);
    EXPECT_EQ(g_requests[0].ucOperation, ASICOP_SCAN_WRITE);
    EXPECT_EQ(g_requests[0].ucScanOffset, 2);
    EXPECT_EQ(g_requests[0].ucAndMask, 0xF0);
    EXPECT_EQ(g_requests[0].ucOrMask, 0x01);
    EXPECT_EQ(g_requests[0].bApplyAnd, 1);
    EXPECT_EQ(g_requests[0].bApplyOr, 1);
}
