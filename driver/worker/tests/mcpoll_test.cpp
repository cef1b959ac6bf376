// Machine-check polling on the machine clock: pollers lent per processor,
// woken by the one-minute event; corrected cache errors counted against the
// hourly threshold; the CRU call for the processor's socket.
#include <gtest/gtest.h>

#include "driver/worker/tests/worker_rig.h"

namespace {

using wrig::Driver;
using wrig::wait_for;

constexpr std::uint64_t kValid = 1ull << 63;
constexpr std::uint64_t kCacheError = kValid | 0x0135;   // bits 15-8: 0x01, a cache hierarchy error
constexpr std::uint64_t kMinute = 60 * 1000000ull;

class McPoll : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(d.boot(), 0);
        // polls every two hours: no polling pass shares these minutes
        ASSERT_EQ(d.start(TOVEK_UF_DEBUG | TOVEK_UF_POLL_PERIOD, 7200), 0);
        ASSERT_EQ(d.ioctl(TOVEK_MCA_INIT, nullptr), 0);
        mca = d.inst()->pMcaData;
        ASSERT_NE(mca, nullptr);
        ASSERT_EQ(mca->usWarrantyThreshold, 6);
        const std::uint32_t polls = gulMCACounter[1];
        d.lend(TOVEK_KTHREAD_RUN, 0, &worker);
        d.lend(TOVEK_MCA_RUN, 1, &poller);
        ASSERT_TRUE(wait_for([&] { return gulMCACounter[1] > polls; })) << "the first poll runs at once";
        d.pumping = false;
    }
    // One minute of machine time: the one-minute event wakes the pollers.
    bool minute() {
        const std::uint32_t polls = gulMCACounter[1];
        d.k->clock().advance(kMinute);
        return wait_for([&] { return gulMCACounter[1] > polls || poller != -1; });
    }
    void error_on_cpu1() { d.fw->write_msr(1, 0x401, kCacheError); }
    int cru_processor_calls(int socket) {
        char text[64];
        std::snprintf(text, sizeof text, "function 4 subfunction 1 ebx 0x%x status 0", socket);
        return d.k->journal().count("cru", text);
    }
    int socket() { return mca->ProcessorMap[mca->Processor[1].ucMapIndex].ucSlotSocket >> 4; }

    Driver d;
    MCA_BLOCK *mca = nullptr;
    std::atomic<int> worker{-1}, poller{-1};
};

TEST_F(McPoll, SixCacheErrorsWithinTheHourMakeOneCruCallAndEndThatPoller) {
    const int before = cru_processor_calls(socket());
    for (int i = 0; i < 6; ++i) {
        error_on_cpu1();
        ASSERT_TRUE(minute()) << i;
        EXPECT_EQ(d.fw->read_msr(1, 0x401), 0u) << "the bank is cleared";
    }
    EXPECT_TRUE(wait_for([&] { return poller != -1; }));
    EXPECT_EQ(poller, 1);
    EXPECT_EQ(cru_processor_calls(socket()), before + 1);
    EXPECT_EQ(mca->Processor[1].usMCAERRCount, 6);
    // an error on the other processor is nobody's: no poller was lent for it
    d.fw->write_msr(0, 0x401, kCacheError);
    ASSERT_TRUE(minute());
    EXPECT_EQ(d.fw->read_msr(0, 0x401), kCacheError);
}

TEST_F(McPoll, TheSixthErrorAtOneHourRestartsTheCount) {
    const int before = cru_processor_calls(socket());
    for (int i = 0; i < 5; ++i) {
        error_on_cpu1();
        ASSERT_TRUE(minute());
    }
    const std::uint32_t start = mca->Processor[1].ulStart;
    // quiet minutes, then the sixth error an hour after the first
    while (d.k->clock().wall_seconds() < start + 3600 - 60) ASSERT_TRUE(minute());
    error_on_cpu1();
    ASSERT_TRUE(minute());
    EXPECT_GE(mca->Processor[1].ulNow - start, 3600u);
    EXPECT_LT(mca->Processor[1].ulNow - start, 3660u);
    EXPECT_EQ(poller, -1) << "still polling";
    EXPECT_EQ(cru_processor_calls(socket()), before);
    EXPECT_EQ(mca->Processor[1].usThresholdCount, 0);
    EXPECT_EQ(mca->Processor[1].ulStart, mca->Processor[1].ulNow);
    // other errors are counted and cleared but never reach the threshold
    for (int i = 0; i < 6; ++i) {
        d.fw->write_msr(1, 0x405, kValid | 0x0800);
        ASSERT_TRUE(minute());
    }
    EXPECT_EQ(mca->Processor[1].usMCAERRCount, 12);
    EXPECT_EQ(mca->Processor[1].usThresholdCount, 0);
    d.pumping = true;
    ASSERT_TRUE(d.pollers_waiting(1));
    EXPECT_EQ(d.ioctl(TOVEK_KTHREAD_TERM, nullptr), 0);
    EXPECT_TRUE(wait_for([&] { return poller != -1; }));
    EXPECT_EQ(poller, 0) << "a terminate while it sleeps ends the run with 0";
}

// The hour window itself, on the machine's wall clock: the sixth error
// 3,599 seconds after the first crosses, at 3,600 it starts a new window.
TEST(McPollThreshold, SixthErrorWithinOrAtTheHour) {
    Driver d;
    ASSERT_EQ(d.boot(), 0);
    ASSERT_EQ(d.start(), 0);
    ASSERT_EQ(d.ioctl(TOVEK_MCA_INIT, nullptr), 0);
    d.pumping = false;
    for (std::uint32_t last : {3599u, 3600u}) {
        MCA_PROCESSOR p{};
        int crossed = 0;
        for (int i = 0; i < 5; ++i) {
            crossed += tovekmca_threshold_check(&p, d.inst());
            d.k->clock().advance(60 * 1000000ull);
        }
        d.k->clock().advance(std::uint64_t(last - 300) * 1000000ull);
        crossed += tovekmca_threshold_check(&p, d.inst());
        EXPECT_EQ(p.ulNow - p.ulStart, last == 3599 ? 3599u : 0u) << last;
        EXPECT_EQ(crossed, last == 3599 ? 1 : 0) << last;
        EXPECT_EQ(p.usThresholdCount, 0) << last;
    }
}

TEST(McPollRun, RefusedIndexesAndProcessorsWithoutMachineChecks) {
    Driver d;
    // the second processor has no machine-check architecture
    d.profile["cpus"][1]["cpuid"]["0x1"][3] = "0x00000001";
    ASSERT_EQ(d.boot(), 0);
    ASSERT_EQ(d.start(), 0);
    ASSERT_EQ(d.ioctl(TOVEK_MCA_INIT, nullptr), 0);
    std::uint32_t index = 32;
    EXPECT_EQ(d.ioctl(TOVEK_MCA_RUN, &index), 1);
    index = 1;
    EXPECT_EQ(d.ioctl(TOVEK_MCA_RUN, &index), 1);   // not polled: returns at once
    EXPECT_EQ(d.inst()->pMcaData->Processor[1].bInitialized, 1);
}

}  // namespace
