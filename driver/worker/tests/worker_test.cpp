// The worker protocol in-process: information, initialise and run, the
// timers driving passes, a GPI interrupt, pause and resume, terminate and
// restart, and the event words the interrupt handler leaves for the worker.
#include <gtest/gtest.h>

#include "driver/hw/asic.h"
#include "driver/tables/shaft.h"
#include "driver/worker/tests/worker_rig.h"

namespace {

using wrig::Driver;
using wrig::wait_for;

constexpr char kPoll[] = "tovek: Processing POLLING Interrupt";
constexpr char kHobbs[] = "tovek: Processing HOBBS Interrupt";
constexpr char kGpi[] = "tovek: Processing GPI Interrupt";

std::uint32_t hour_meter(Driver &d) {
    std::vector<std::uint8_t> v;
    std::uint32_t minutes = 0;
    if (d.fw->variable("QXPHOB", &v) && v.size() >= 4) std::memcpy(&minutes, v.data(), 4);
    return minutes;
}

TEST(Worker, InformationCopiesTheBlockAndTakesFlagsPeriodAndTexts) {
    Driver d;
    ASSERT_EQ(d.boot(), 0);
    KTHREAD_INFO out{};
    EXPECT_EQ(d.info(TOVEK_UF_DEBUG | TOVEK_UF_POLL_PERIOD, 0, &out), 0);
    EXPECT_EQ(out.ulTimeOffset, 2u);   // the processor count comes back in word 0
    EXPECT_EQ(d.inst()->ulUserFlags, TOVEK_UF_DEBUG | TOVEK_UF_POLL_PERIOD | TOVEK_UF_DEBUG_SEEN);
    EXPECT_EQ(d.inst()->ulPollPeriod, 0u);
    EXPECT_STREQ(d.inst()->AssetTag1, "asset one");
    // a bad block address changes nothing
    d.inst()->ulUserFlags = 0;
    EXPECT_EQ(d.ioctl(TOVEK_KTHREAD_INFO, reinterpret_cast<void *>(8)), EFAULT);
    EXPECT_EQ(d.inst()->ulUserFlags, 0u);
}

TEST(Worker, RunServesTheTimersAPollPeriodOfZeroPollsEvery30Seconds) {
    Driver d;
    ASSERT_EQ(d.boot(), 0);
    ASSERT_EQ(d.start(TOVEK_UF_DEBUG | TOVEK_UF_POLL_PERIOD, 0), 0);
    EXPECT_TRUE(tovekc_state(d.inst()) & TOVEK_INITIALISED);
    EXPECT_EQ(d.info(), 1);   // information on a running driver
    std::atomic<int> run{-1};
    d.lend(TOVEK_KTHREAD_RUN, 0, &run);
    const std::uint32_t before = hour_meter(d);
    const int polls = d.count(kPoll);
    d.k->clock().advance(30 * 1000000ull);
    EXPECT_TRUE(d.saw(kPoll, polls + 1));
    d.k->clock().advance(30 * 1000000ull);
    EXPECT_TRUE(d.saw(kPoll, polls + 2));
    EXPECT_TRUE(d.saw(kHobbs));
    EXPECT_TRUE(wait_for([&] { return hour_meter(d) == before + 1; })) << hour_meter(d);
    ASSERT_TRUE(d.worker_waiting());
    EXPECT_EQ(d.ioctl(TOVEK_KTHREAD_TERM, nullptr), 0);
    EXPECT_TRUE(wait_for([&] { return run != -1; }));
    EXPECT_EQ(run, 0);   // woken from its wait, ended at the loop test
    d.lent.back().join();
    d.lent.clear();
}

TEST(Worker, GpiInterruptRunsAPassAndTwoBeforeThePassLandInTheNextWords) {
    Driver d;
    ASSERT_EQ(d.boot(), 0);
    TOVEK_DATA *inst = d.inst();
    // Not initialised: counted, not found.
    const std::uint32_t counted = gulInterruptCounter;
    EXPECT_EQ(tovekwintr(inst), 2);
    EXPECT_EQ(gulInterruptCounter, counted + 1);

    ASSERT_EQ(d.start(), 0);
    sim::MgmtAsic &asic = *d.models->asic;
    asic.set_gpi(5, true);
    // the handler reads status from the enabled lines: enable line 5 and 6 first
    ASICDATA *a = &d.hd()->AsicData;
    AsicWriteDword(a, AR_GPI_EN0, AsicReadDword(a, AR_GPI_EN0) | 0x60);
    asic.set_gpi(5, false);
    asic.set_gpi(5, true);
    EXPECT_EQ(tovekwintr(inst), 0);
    EXPECT_EQ(inst->ulGpiPending & 0x20, 0x20u);
    EXPECT_TRUE(inst->ulEvents & TOVEK_EV_GPI);
    asic.set_gpi(6, true);
    EXPECT_EQ(tovekwintr(inst), 0);
    EXPECT_EQ(inst->ulGpiNext & 0x40, 0x40u);
    EXPECT_EQ(inst->ulNextValid & 1, 1u);
    EXPECT_EQ(inst->ulGpiPending & 0x40, 0u);
    // the worker serves both: the second in the next turn, without a new wake-up
    std::atomic<int> run{-1};
    d.lend(TOVEK_KTHREAD_RUN, 0, &run);
    EXPECT_TRUE(d.saw(kGpi, 2));
    EXPECT_TRUE(wait_for([&] {
        tovekw_lock_queue(inst);
        const bool idle = inst->ulGpiPending == 0 && inst->ulGpiNext == 0 && !(inst->ulEvents & TOVEK_EV_GPI);
        tovekw_unlock_queue(inst);
        return idle;
    }));
}

// A feature whose run does not confirm the interrupt is switched off with
// its line, unless it keeps its interrupt.
TEST(Worker, GpiPassDisablesAFeatureThatDidNotTakeItsInterrupt) {
    Driver d;
    ASSERT_EQ(d.boot(), 0);
    ASSERT_EQ(d.start(), 0);
    TOVEK_DATA *inst = d.inst();
    ASICDATA *a = &d.hd()->AsicData;
    auto node = [](std::uint8_t index, std::uint8_t flags) {
        auto *n = static_cast<OSFEATUREHNDLERS *>(tovekw_malloc(sizeof(OSFEATUREHNDLERS)));
        n->ucFtrIndex = index;
        n->ucFtrFlags = flags;
        n->bInUse = 1;
        return n;
    };
    OSFEATUREHNDLERS *off = node(7, 1), *keep = node(8, 1 | FTR_KEEP_INT);
    tovekw_lock_queue(inst);
    a->GpiLists[5] = off;
    a->GpiLists[6] = keep;
    tovekw_unlock_queue(inst);
    AsicWriteDword(a, AR_GPI_EN0, 0x60);
    std::atomic<int> run{-1};
    d.lend(TOVEK_KTHREAD_RUN, 0, &run);
    sim::MgmtAsic &asic = *d.models->asic;
    asic.set_gpi(5, true);
    asic.set_gpi(6, true);
    EXPECT_EQ(tovekwintr(inst), 0);
    EXPECT_TRUE(d.saw("tovek: Feature 7 has been disabled"));
    EXPECT_TRUE(wait_for([&] { return off->bInUse == 0; }));
    EXPECT_EQ(keep->bInUse, 1);
    EXPECT_EQ(d.count("tovek: Feature 8 has been disabled"), 0);
    EXPECT_TRUE(wait_for([&] { return (AsicReadDword(a, AR_GPI_EN0) & 0x60) == 0x40; }))
        << std::hex << AsicReadDword(a, AR_GPI_EN0);
    // a later interrupt on the disabled line is reported as queued for a disabled feature
    asic.set_gpi(5, false);
    EXPECT_EQ(tovekwintr(inst), 0);
    EXPECT_TRUE(d.saw("tovek: Previously queued interrupt:  Feature 7 disabled"));
}

TEST(Worker, PauseWaitsForThePassResumeAndTerminateThenRestart) {
    Driver d;
    ASSERT_EQ(d.boot(), 0);
    EXPECT_EQ(d.ioctl(TOVEK_KTHREAD_PAUSE, nullptr), 1);   // not initialised
    ASSERT_EQ(d.start(), 0);
    std::atomic<int> run{-1};
    d.lend(TOVEK_KTHREAD_RUN, 0, &run);
    EXPECT_EQ(d.ioctl(TOVEK_KTHREAD_PAUSE, nullptr), 0);
    EXPECT_TRUE(tovekc_state(d.inst()) & TOVEK_PAUSED);
    EXPECT_FALSE(tovekc_state(d.inst()) & TOVEK_BUSY);
    // paused: a poll tick runs no pass
    const int polls = d.count(kPoll);
    d.k->clock().advance(60 * 1000000ull);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(d.count(kPoll), polls);
    EXPECT_EQ(d.ioctl(TOVEK_KTHREAD_RESUME, nullptr), 0);   // the pending poll runs
    EXPECT_TRUE(d.saw(kPoll, polls + 1));

    ASSERT_TRUE(d.worker_waiting());
    EXPECT_EQ(d.ioctl(TOVEK_KTHREAD_TERM, nullptr), 0);
    EXPECT_TRUE(wait_for([&] { return run != -1; }));
    d.lent.back().join();
    d.lent.clear();
    EXPECT_EQ(run, 0);
    EXPECT_EQ(d.k->machine().clock.pending_timers(), 0) << "terminate cancels the timers";
    // information on a terminated driver makes it restartable; initialise restarts it
    KTHREAD_INFO out{};
    EXPECT_EQ(d.info(0, 0, &out), 0);
    EXPECT_EQ(out.ulTimeOffset, 2u);
    EXPECT_EQ(tovekc_state(d.inst()) & (TOVEK_RESTARTABLE | TOVEK_INITIALISED | TOVEK_TERMINATING), TOVEK_RESTARTABLE);
    const std::uint32_t pd = d.inst()->ulPollPeriod;
    KTHREAD_INFO b{};
    EXPECT_EQ(d.ioctl(TOVEK_KTHREAD_INIT, &b), 0);
    EXPECT_EQ(b.ulTimeOffset, 2u);
    EXPECT_EQ(tovekc_state(d.inst()) & (TOVEK_RESTARTABLE | TOVEK_INITIALISED), TOVEK_INITIALISED);
    EXPECT_EQ(d.inst()->ulPollPeriod, pd);
    EXPECT_EQ(d.ioctl(TOVEK_KTHREAD_INIT, &b), 1);   // initialised once more: refused
    d.lend(TOVEK_KTHREAD_RUN, 0, &run);
    const int again = d.count(kPoll);
    d.k->clock().advance(std::uint64_t(pd ? pd : 30) * 1000000ull);
    EXPECT_TRUE(d.saw(kPoll, again + 1));
}

TEST(Worker, EccThresholdThroughTheCruWithoutAnEccFeature) {
    Driver d;
    ASSERT_EQ(d.boot(), 0);
    ASSERT_EQ(d.start(), 0);
    std::uint32_t v = 0;
    d.hd()->EccData[0].CommonInfo.FeatureState = bit_Detected;
    auto *entry = reinterpret_cast<SHAFTECCENTRY *>(ShaftEntry(d.hd(), SHAFT_ECC, 0));
    ASSERT_NE(entry, nullptr);
    v = 0x1234;
    EXPECT_EQ(d.ioctl(TOVEK_ECC_THRESHOLD_SET, &v), 0);
    EXPECT_EQ(entry->EccParam1, 0x34);
    v = 0;
    EXPECT_EQ(d.ioctl(TOVEK_ECC_THRESHOLD_GET, &v), 0);
    EXPECT_EQ(v, 0x34u);
}

}  // namespace
