// The bench's own passes with a scripted kind: a GPI pass reads the line
// through the ASIC, keeps a confirmed feature and disables an unconfirmed
// one; a polling pass runs a node once per period of the machine clock.
#include <cstring>

#include "driver/tests/bench/kind_bench.h"
#include "driver/features/tests/ftr_lib.h"

// The framework's own tests hand the bench nothing: no kinds.
const ftrbench::BenchTables ftrbench::kBenchTables = {nullptr, nullptr};

namespace {

int g_processed;

void read_line(STATEMACHINEBUNDLE *b) {
    b->pFtrState->ulStatus = OsHndHandlerRead(b, b->pCurrFtr->pFtrMechs + MECHPOS_MEMBER0);
}
void process(STATEMACHINEBUNDLE *b) {
    g_processed++;
    if (b->pFtrState->ulStatus) b->ucFtrOk = 1;
}
void fill(OSFEATUREHNDLERS *b) {
    std::memset(&b->pInit, 0, 12 * sizeof(void *));
    b->pReadStatus = read_line;
    b->pVerifyStatus = OsHndHandlerVerify;
    b->pProcess = process;
}

class BenchPasses : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bench.ready());
        g_processed = 0;
    }
    void insert(std::uint8_t index, std::uint8_t line, std::uint8_t period = 0) {
        std::uint8_t *m = bench.hd()->FanStats[index].Mechanisms;
        ftrlib::gpi(m, MECHPOS_MEMBER0, line);
        ftrlib::gpi(m, MECHPOS_INTERRUPT, line);
        if (period) ftrlib::polling(m, period);
        OSFEATUREHNDLERS block{};
        block.pFtrMechs = m;
        block.ucFtrFlags = 1;
        const INSRTFUNCBLOCK f{fill, fill, fill, nullptr};
        ASSERT_EQ(OsHndHandlerInsrt(bench.hd(), m, index, &block, &f), 0u);
    }
    ftrbench::KindBench bench;
};

}  // namespace

TEST_F(BenchPasses, GpiPassKeepsConfirmedAndDisablesUnconfirmedFeatures) {
    insert(0, 5);
    insert(1, 6);
    bench.gpi_input[0] = 1u << 5;   // line 5 active, line 6 not
    bench.gpi_pass(5);
    bench.gpi_pass(6);
    EXPECT_EQ(g_processed, 2);
    EXPECT_EQ(bench.gpi_list(5)->bInUse, 1);
    EXPECT_EQ(bench.gpi_list(6)->bInUse, 0);
    ASSERT_FALSE(bench.reg_writes().empty());
    EXPECT_EQ(bench.reg_writes().back().offset, ASIC_GPI_EN0);
    EXPECT_EQ(bench.gpi_enabled[0], 1u << 5);   // line 6 switched off again
    bench.gpi_pass(6);                           // a node not in use is not run
    EXPECT_EQ(g_processed, 2);
}

TEST_F(BenchPasses, PollingPassRunsOncePerPeriod) {
    insert(0, 3, 0x41);   // every 10 seconds
    bench.gpi_input[0] = 1u << 3;
    bench.polling_pass();
    EXPECT_EQ(g_processed, 0);   // the first pass starts the period
    bench.poll_ticks(6, 4);      // 4-second ticks: due at 12 and 24
    EXPECT_EQ(g_processed, 2);
    bench.polling_list()->ucPollFlags |= POLL_SWITCHED_OFF;
    bench.poll_ticks(5, 4);
    EXPECT_EQ(g_processed, 2);
}
