// The ASR kind on the handler-kind bench: a table record through the
// parser and the kind's insert function, bring-up, the keep-alive on every
// poll of the machine clock, acceleration and the firmware's switch.
#include <cstring>
#include <vector>

#include "driver/tests/bench/kind_bench.h"
#include "driver/handlers/asr/asr.h"

using ftrbench::KindBench;

namespace {

// Builds the table record the tests feed to the parser. Clearing asic_mechanism drops the first
// mechanism, which leaves the kind with nothing to start. Clearing polled drops the polling
// mechanism, without which the insert is refused. The mechanisms go in by that order: ASIC, second
// composite, polling.
sim::tables::Feature asr_record(bool asic_mechanism = true, bool polled = true) {
    sim::tables::Feature f;
    f.type = 0x90;
    f.id = 1;
    f.sub = 1;
    f.count = 0;   // no reads: every dispatch processes
    if (asic_mechanism) f.mechanisms.push_back(ftrbench::composite_mech(2, COMP_POLLED));
    f.mechanisms.push_back(ftrbench::composite_mech(5, COMP_POLLED));
    if (polled) f.mechanisms.push_back(ftrbench::polling_mech(1));   // every poll
    return f;
}

// The eight bytes follow ASREVSTRUCT: major version 1, minor version 0, then the timeout in
// minutes as the third byte, with the reserved byte and both 16-bit fields zero.
std::vector<std::uint8_t> asr_variable(std::uint8_t minutes) { return {1, 0, minutes, 0, 0, 0, 0, 0}; }

// Each test gets a new fixture object and so its own bench; no variable, recorded call or clock
// position carries over from one test to the next.
class Asr : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests use hd without
        // checking it.
        ASSERT_TRUE(bench.ready());
        hd = bench.hd();
    }
    // Inserts the ASR, runs Init, PostInit and Enable.
    void bring_up(const sim::tables::Feature &f = asr_record()) {
        // The order matters: the record must be inserted before Init can find it, and Enable makes
        // the first timer load. A failed ASSERT leaves only this helper; the calling test carries
        // on with the failure recorded.
        ASSERT_EQ(bench.insert(f), 0);
        bench.init_all();
        bench.enable_all();
    }
    std::uint16_t state() const { return hd->AsrData[0].CommonInfo.FeatureState; }
    // The ASR timer loads made so far: counts started (-1 for a stop).
    std::vector<int> loads() {
        std::vector<int> out;
        for (auto &c : bench.asic_calls())
            if (c.op == ASICOP_ASR_LOAD) out.push_back(c.load_control_only ? -1 : c.asr_count);
        // Reading empties the whole call record, not just the timer loads. Each call therefore
        // returns what happened since the previous one, and a test that wants other operations
        // must look at asic_calls() before calling loads().
        bench.asic_calls().clear();
        return out;
    }

    KindBench bench;
    HEALTH_DATA *hd = nullptr;
};

}  // namespace

// One record gives one node in the polling list. The node has no read or threshold handler,
// matching a record with a read count of 0, and its mechanism pointer leads into the private
// record in AsrStats, not to a copy.
TEST_F(Asr, InsertListsOnePollingNodeThatSkipsI2CBlocking) {
    ASSERT_EQ(bench.insert(asr_record()), 0);
    OSFEATUREHNDLERS *n = bench.polling_list();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->pNextFtr, nullptr);
    EXPECT_EQ(bench.nodes().size(), 1u);
    EXPECT_EQ(n->ucNoIICBlock, 1);
    EXPECT_EQ(n->pInit, HandlerInitAsr);
    EXPECT_EQ(n->pProcess, HandlerProcessAsr);
    EXPECT_EQ(n->pReadStatus, nullptr);
    EXPECT_EQ(n->pThresholdCheck, nullptr);
    EXPECT_EQ(n->pFtrMechs, hd->AsrStats[0].Mechanisms);
    EXPECT_EQ(state() & bit_Detected, bit_Detected);
    EXPECT_EQ(hd->AsrHeader.ucNumSupportedByChassis, 1);
}

TEST_F(Asr, RecordWithoutPollingMechanismIsRefused) {
    EXPECT_NE(bench.insert(asr_record(true, false)), 0);
    bool said = false;
    // The whole console is searched, since other lines may stand before or after the handler's
    // message.
    for (auto &l : bench.kernel().console()) said |= l.find("Handler for ASR ID 1 returned an error") != std::string::npos;
    EXPECT_TRUE(said);
}

// Ticks are the timeout in units of 128 ms, rounded down: 10 minutes are 600000 ms, and 600000 /
// 128 = 4687.5 gives 4687; 1 minute gives 468.75, so 468. A missing variable and a timeout of 0
// both fall back to ASR_DEFAULT_MINUTES.
TEST(AsrTicks, FromTheFirmwareVariables) {
    struct Case {
        const char *name;
        bool variable;
        std::uint8_t minutes;
        std::uint8_t timeout;
        std::uint32_t ticks;
    } cases[] = {
        {"no variable: 10 minutes", false, 0, 10, 4687},
        {"timeout 0: 10 minutes", true, 0, 10, 4687},
        {"5 minutes", true, 5, 5, 2343},
        {"1 minute", true, 1, 1, 468},
        {"30 minutes", true, 30, 30, 14062},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bench for each case keeps one case's firmware variable from reaching the next,
        // which the case without a variable depends on.
        KindBench bench;
        ASSERT_TRUE(bench.ready());
        // The variable has to be in place before Init: the ticks are checked right after it, with
        // no Enable or poll in between.
        if (c.variable) bench.firmware().set_variable("QXHCPR", asr_variable(c.minutes));
        ASSERT_EQ(bench.insert(asr_record()), 0);
        bench.init_all();
        HEALTH_DATA *hd = bench.hd();
        EXPECT_EQ(AsrFields(hd, 0)->ulAsrTicks, c.ticks);
        EXPECT_EQ(hd->AsrData[0].AsrBasic.ucDataAvailable, 1);
        EXPECT_EQ(hd->AsrData[0].AsrBasic.ucTimeout, c.timeout);
        EXPECT_EQ(hd->AsrData[0].CommonInfo.FeatureState & bit_Avail, bit_Avail);
        EXPECT_EQ(hd->AsrData[0].CommonInfo.DeviceState & 1, 1);

        // the ASR basic answer: its size, then ucDataAvailable and the timeout
        std::uint8_t answer[8] = {};
        ASSERT_EQ(bench.data_table(1252, 0, 0, answer, sizeof answer), 0);
        // The size is 16 bits, low byte first, and counts only the two bytes that follow it, not
        // itself.
        EXPECT_EQ(answer[0] | answer[1] << 8, 2);
        EXPECT_EQ(answer[2], 1);
        EXPECT_EQ(answer[3], c.timeout);
    }
}

TEST_F(Asr, KeepAliveLoadsOnEveryPoll) {
    bring_up();
    EXPECT_EQ(state() & bit_Enabled, bit_Enabled);
    EXPECT_EQ(loads(), (std::vector<int>{4687}));
    // loads() has cleared the ASIC calls but not the register writes, so the three writes of the
    // first start can still be checked. 4687 is 0x124F: 0x4F goes out first, then 0x12.
    auto &w = bench.reg_writes();
    ASSERT_EQ(w.size(), 3u);   // control, then the count low byte first
    EXPECT_EQ(w[0].offset, ASIC_ASR_CTRL);
    EXPECT_EQ(w[0].value, 1u);
    EXPECT_EQ(w[1].offset, ASIC_ASR_COUNT);
    EXPECT_EQ(w[1].value, 4687u & 0xFF);
    EXPECT_EQ(w[2].value, 4687u >> 8);

    bench.polling_pass();   // the first pass only starts the period
    EXPECT_TRUE(loads().empty());
    bench.poll_ticks(3, 60);
    EXPECT_EQ(loads(), (std::vector<int>{4687, 4687, 4687}));
}

// Three seconds are 3000 / 128 = 23.4, so 23 ticks; 300 seconds give 2343. The second call shows
// that the latest request replaces the count even when it is longer than the shortened one. Each
// call on a running ASR loads the timer at once.
TEST_F(Asr, AccelerationShortensAndStartsAtOnce) {
    bring_up();
    bench.polling_pass();
    loads();
    HandlerAsrAccelerate(hd, 0, 3);
    EXPECT_EQ(AsrFields(hd, 0)->ulAsrTicks, 23u);
    EXPECT_EQ(loads(), (std::vector<int>{23}));
    bench.poll_ticks(1, 60);   // the next poll keeps the shortened value
    EXPECT_EQ(loads(), (std::vector<int>{23}));
    HandlerAsrAccelerate(hd, 0, 300);
    EXPECT_EQ(loads(), (std::vector<int>{2343}));

    // After the stop neither an acceleration nor a poll loads the timer, and the count stays at
    // 2343, the value of the last acceleration made while it ran.
    EXPECT_EQ(HandlerDisableAsr(hd, 0, 1, 1, 1), 1u);
    EXPECT_EQ(loads(), (std::vector<int>{-1}));
    EXPECT_EQ(state() & bit_Enabled, 0);
    HandlerAsrAccelerate(hd, 0, 3);   // a stopped ASR: nothing
    EXPECT_TRUE(loads().empty());
    EXPECT_EQ(AsrFields(hd, 0)->ulAsrTicks, 2343u);
    bench.poll_ticks(2, 60);
    EXPECT_TRUE(loads().empty());
}

TEST_F(Asr, FirmwareSwitchedOffNeverStarts) {
    // The switch is the character '0', not a zero byte, and is set before bring-up so that the
    // first reading of the settings already finds ASR off.
    bench.firmware().set_variable("QXHSTS", {'0'});
    bring_up();
    EXPECT_EQ(AsrFields(hd, 0)->bAsrEVOn, 0);
    for (int l : loads()) EXPECT_EQ(l, -1);   // at most the clean stop
    EXPECT_EQ(state() & bit_Enabled, 0);
    bench.poll_ticks(3, 60);
    EXPECT_TRUE(loads().empty());
}

TEST_F(Asr, RecheckAfterTheFirmwareSwitchedOffStopsAtTheNextPoll) {
    bring_up();
    bench.polling_pass();
    loads();
    bench.firmware().set_variable("QXHSTS", {'0'});
    // The call only marks the settings for reading again. The next poll reads them, stops the
    // timer and clears the mark, so the two polls after that have nothing to do.
    HandlerSetCheckEVFlg(hd, 0);
    EXPECT_TRUE(loads().empty());   // nothing until the poll
    bench.poll_ticks(1, 60);
    EXPECT_EQ(loads(), (std::vector<int>{-1}));
    EXPECT_EQ(state() & bit_Enabled, 0);
    EXPECT_EQ(AsrFields(hd, 0)->bCheckAsrEv, 0);
    bench.poll_ticks(2, 60);
    EXPECT_TRUE(loads().empty());

    // switched on again with a new timeout: started with it
    bench.firmware().set_variable("QXHSTS", {'1'});
    bench.firmware().set_variable("QXHCPR", asr_variable(5));
    HandlerSetCheckEVFlg(hd, 0);
    // The poll alone starts the timer again, with no call to Enable, and takes the new timeout:
    // 300000 / 128 gives 2343 ticks.
    bench.poll_ticks(1, 60);
    EXPECT_EQ(loads(), (std::vector<int>{2343}));
    EXPECT_EQ(state() & bit_Enabled, bit_Enabled);
}

TEST_F(Asr, NmiControlWhenTheDriverTakesIt) {
    ASSERT_EQ(bench.insert(asr_record()), 0);
    bench.init_all();
    // The flag is set between Init and Enable, because Enable is where it takes effect: the NMI
    // status call has to come before the timer load, which is why the first recorded call is
    // checked.
    AsrSetPrivNmiCntrlFlg(hd, 1, 0);
    EXPECT_EQ(AsrFields(hd, 0)->bSetAsrNmi, 1);
    bench.enable_all();
    ASSERT_FALSE(bench.asic_calls().empty());
    EXPECT_EQ(bench.asic_calls()[0].op, ASICOP_ASR_STATUS);
    EXPECT_EQ(bench.asic_calls()[0].status_select, 1);
    EXPECT_EQ(bench.reg_writes()[0].offset, ASIC_ASR_STATUS);
    EXPECT_EQ(bench.reg_writes()[0].value, 0x04u);
    HandlerDisableAsr(hd, 0, 1, 1, 1);
    bool off = false;
    for (auto &c : bench.asic_calls()) off |= c.op == ASICOP_ASR_STATUS && c.status_select == 0;
    EXPECT_TRUE(off);
}

TEST_F(Asr, WithoutAnAsicMechanismOrWhenTheAsicRefusesItStaysStopped) {
    bring_up(asr_record(false));
    EXPECT_EQ(state() & bit_Enabled, 0);
    EXPECT_TRUE(loads().empty());
    // A stopped ASR still counts as processed when it is dispatched; the result of 1 does not mean
    // that the timer was loaded.
    EXPECT_EQ(bench.dispatch(bench.polling_list()), 1);   // processed, nothing to restart
    EXPECT_TRUE(loads().empty());
}

TEST_F(Asr, RefusedStartLeavesItStopped) {
    // The refusal must be arranged before bring-up. The bench records refused calls too, so the
    // list shows the attempted start with 4687 followed by the stop.
    bench.asic_result = 0;
    bring_up();
    EXPECT_EQ(state() & bit_Enabled, 0);
    EXPECT_EQ(loads(), (std::vector<int>{4687, -1}));   // the start was refused, then the clean stop
}

// With the simulated ASIC and the real access code: the watchdog counts on
// the machine clock, the polls keep it from running out, and it runs out
// once they stop.
TEST(AsrWatchdog, PollsKeepItAliveAndItRunsOutWithoutThem) {
    KindBench bench;
    ASSERT_TRUE(bench.ready());
    sim::MgmtAsic *asic = bench.attach_asic();
    ASSERT_NE(asic, nullptr);
    ASSERT_EQ(bench.insert(asr_record()), 0);
    bench.init_all();
    bench.enable_all();
    EXPECT_EQ(asic->asr_loaded(), 4687);
    EXPECT_EQ(asic->asr_loads(), 1);
    std::vector<sim::MgmtAsic::Access> asr_writes;
    for (auto &w : asic->writes())
        if (w.offset == ASIC_ASR_CTRL || w.offset == ASIC_ASR_COUNT) asr_writes.push_back(w);
    ASSERT_EQ(asr_writes.size(), 3u);
    EXPECT_EQ(asr_writes[0], (sim::MgmtAsic::Access{true, ASIC_ASR_CTRL, 1, 1}));
    EXPECT_EQ(asr_writes[1], (sim::MgmtAsic::Access{true, ASIC_ASR_COUNT, 1, 4687 & 0xFF}));
    EXPECT_EQ(asr_writes[2], (sim::MgmtAsic::Access{true, ASIC_ASR_COUNT, 1, 4687 >> 8}));

    bench.polling_pass();
    bench.poll_ticks(20, 60);   // twenty minutes of polls
    EXPECT_FALSE(asic->asr_expired());
    // One load comes from Enable and twenty from the polls; the first polling pass only starts the
    // period and adds none.
    EXPECT_EQ(asic->asr_loads(), 21);
    // The clock now moves without polls. The count lasts 4687 x 0.128 = 599.9 seconds, so the
    // timer is still running at 540 seconds and has run out at 601.
    bench.advance_seconds(9 * 60);
    EXPECT_FALSE(asic->asr_expired());
    bench.advance_seconds(61);   // ten minutes after the last poll
    EXPECT_TRUE(asic->asr_expired());
}

TEST(AsrWatchdog, AcceleratedTimerRunsOutInSeconds) {
    KindBench bench;
    ASSERT_TRUE(bench.ready());
    sim::MgmtAsic *asic = bench.attach_asic(sim::AsicGeneration::classic);
    ASSERT_NE(asic, nullptr);
    ASSERT_EQ(bench.insert(asr_record()), 0);
    bench.init_all();
    bench.enable_all();
    HandlerAsrAccelerate(bench.hd(), 0, 3);
    EXPECT_EQ(asic->asr_loaded(), 23);
    // 23 ticks last 2.944 seconds: not yet over after two seconds, over after three.
    bench.advance_seconds(2);
    EXPECT_FALSE(asic->asr_expired());
    bench.advance_seconds(1);   // 23 x 128 ms
    EXPECT_TRUE(asic->asr_expired());
}
