// The framework's I2C mechanisms over the simulated ASIC's first bus: byte
// tests read and verified, a value that changes between reads, a device
// that does not answer, the disabled bit and the read-modify-write set-up.
#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/tests/bench/kind_bench.h"
#include "driver/features/tests/ftr_lib.h"
#include "sim/asic/i2c_bus.h"

// The framework's own tests hand the bench nothing: no kinds.
const ftrbench::BenchTables ftrbench::kBenchTables = {nullptr, nullptr};

namespace {

// A one-register device read and written without a register offset.
class OneByte : public sim::I2cDevice {
public:
    std::vector<std::uint8_t> answers;   // successive reads; the last repeats
    std::vector<std::uint8_t> written;
    bool nak = false;
    std::size_t next = 0;
    bool start(bool) override { return !nak; }
    bool write(std::uint8_t b) override {
        written.push_back(b);
        return true;
    }
    std::uint8_t read() override {
        if (answers.empty()) return 0;
        const std::uint8_t v = answers[std::min(next, answers.size() - 1)];
        ++next;
        return v;
    }
};

int g_processed;
std::uint32_t g_status;

void read_byte(STATEMACHINEBUNDLE *b) {
    b->pFtrState->ulStatus = OsHndHandlerRead(b, b->pCurrFtr->pFtrMechs + MECHPOS_MEMBER0);
}
void process(STATEMACHINEBUNDLE *b) {
    g_processed++;
    g_status = b->pFtrState->ulStatus;
    b->ucFtrOk = 1;
}

constexpr std::uint8_t kAddr = 0x90;

class FtrIic : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bench.ready());
        asic = bench.attach_asic();
        ASSERT_NE(asic, nullptr);
        asic->bus(0).attach(kAddr, &dev);
        g_processed = 0;
        g_status = 0;
        mechs = bench.hd()->TempStats[0].Mechanisms;
        std::memset(&node, 0, sizeof node);
        node.pFtrMechs = mechs;
        node.pReadStatus = read_byte;
        node.pVerifyStatus = OsHndHandlerVerify;
        node.pProcess = process;
        node.pSetup = OsHndHandlerSetup;
        node.ucFtrFlags = 1;
    }
    void TearDown() override {
        if (asic) asic->bus(0).detach(kAddr);
    }
    // A byte test: the value itself (flag bit 1), ANDed with `mask`.
    void byte_test(std::uint8_t flags, std::uint8_t mask = 0xFF) {
        std::uint8_t *m = mechs + MECHPOS_MEMBER0;
        std::memset(m, 0, 32);
        m[0] = 0x22;
        m[1] = 2;
        m[2] = kAddr;
        m[3] = 0;   // bus 0
        m[4] = flags;
        m[5] = mask;
    }

    ftrbench::KindBench bench;
    sim::MgmtAsic *asic = nullptr;
    OneByte dev;
    std::uint8_t *mechs = nullptr;
    OSFEATUREHNDLERS node;
};

}  // namespace

TEST_F(FtrIic, ByteTestReadAndVerified) {
    byte_test(0x03, 0x0F);
    dev.answers = {0x5A};
    bench.dispatch(&node);
    EXPECT_EQ(g_processed, 1);
    EXPECT_EQ(g_status, 0x0Au);   // 0x5A & 0x0F
    EXPECT_EQ(dev.next, 2u);      // the read and its verify
}

TEST_F(FtrIic, ValueChangingBetweenReadsIsNotProcessed) {
    byte_test(0x03);
    dev.answers = {1, 2, 3, 4};
    node.ucFtrFlags = 2;   // differ, differ
    bench.dispatch(&node);
    EXPECT_EQ(g_processed, 0);
    dev.answers = {1, 2, 3, 3};
    dev.next = 0;
    bench.dispatch(&node);   // differ, agree
    EXPECT_EQ(g_processed, 1);
    EXPECT_EQ(g_status, 3u);
}

TEST_F(FtrIic, SilentDeviceSetsTheReadErrorAndNothingIsProcessed) {
    byte_test(0x03);
    dev.nak = true;
    bench.dispatch(&node);
    EXPECT_EQ(g_processed, 0);
    EXPECT_EQ(bench.hd()->FtrState.ucReadError, 1);
}

TEST_F(FtrIic, TruthModeAndTheDisabledBit) {
    byte_test(0x01, 0x80);   // AND mask, truth value
    dev.answers = {0x81};
    bench.dispatch(&node);
    EXPECT_EQ(g_status, 1u);
    byte_test(0x01 | 0x08, 0x80);   // disabled: no bus traffic
    dev.next = 0;
    bench.dispatch(&node);
    EXPECT_EQ(g_status, 0u);
    EXPECT_EQ(dev.next, 0u);
}

TEST_F(FtrIic, SetupReadModifyWrite) {
    std::uint8_t *su = mechs + MECHPOS_SETUP;
    std::memset(su, 0, 32);
    su[0] = 0x22;
    su[1] = 3;
    su[2] = kAddr;
    su[4] = 0x03;   // apply both masks
    su[5] = 0xF0;   // AND
    su[6] = 0x01;   // OR
    dev.answers = {0x3C};
    STATEMACHINEBUNDLE b{};
    b.pCurrFtr = &node;
    b.pHealthData = bench.hd();
    b.pFtrState = &bench.hd()->FtrState;
    EXPECT_EQ(OsHndHandlerSetupStatus(&b), 1u);
    ASSERT_FALSE(dev.written.empty());
    EXPECT_EQ(dev.written.back(), 0x31);
    dev.nak = true;   // the read fails: nothing is written
    dev.written.clear();
    EXPECT_EQ(OsHndHandlerSetupStatus(&b), 0u);
    EXPECT_TRUE(dev.written.empty());
}
