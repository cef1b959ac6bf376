// The driver's I2C completion semaphore, which interrupt-driven engines
// sleep on: a signal given before the wait is kept, and every wait ends
// within its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver/frame/tovek.h"
#include "sim/harness/kernel_harness.h"
#include "driver/tests/test_module.h"

// Bare instances.
TOVEKTEST_MODULE(tovektest::kBareOperations);

namespace {

const char *kProfile = R"({
  "cpus": [{"apic_id": 0}],
  "memory": [{"base": "0xE0000", "length": "0x20000", "name": "rom"}],
  "boards": [{"key": 1, "driver": "tovek",
              "values": {"BRDID": "0x59CCB203", "IRQ": 10, "IOADDR": ["0x1800", "0x18FF"]}}]
})";

class IicSemaphore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(k.load("tovek"), 0);
        ASSERT_EQ(k.add_boards("tovek"), 1);
        inst = static_cast<TOVEK_DATA *>(k.instance("tovek"));
        ASSERT_NE(inst, nullptr);
        ASSERT_EQ(tovekw_alloc_semaphore(inst), 0);
    }
    void TearDown() override {
        if (inst) tovekw_free_semaphore(inst);
    }
    sim::KernelHarness k{kProfile};
    TOVEK_DATA *inst = nullptr;
};

TEST_F(IicSemaphore, SignalBeforeTheWaitIsKept) {
    // the interrupt service signals before the transfer sleeps
    tovekw_signal_semaphore(inst);
    std::atomic<bool> done{false};
    std::thread t([&] {
        tovekw_wait_semaphore(inst);
        done = true;
    });
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(done);   // returned without sleeping and without the clock moving
    if (!done) k.clock().advance(TOVEK_IIC_WAIT_USEC);
    t.join();
    // the signal was taken: the next wait sleeps until its bound
    std::atomic<bool> second{false};
    std::thread u([&] {
        tovekw_wait_semaphore(inst);
        second = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second);
    k.clock().advance(TOVEK_IIC_WAIT_USEC);
    u.join();
    EXPECT_TRUE(second);
}

TEST_F(IicSemaphore, SignalDuringTheWaitWakesIt) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        tovekw_wait_semaphore(inst);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done);
    tovekw_signal_semaphore(inst);
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(k.clock().pending_timers(), 0);   // its bound was cancelled
}

}  // namespace
