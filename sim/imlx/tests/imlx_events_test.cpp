// The event queue behind /dev/vnlevt.
#include "sim/imlx/imlx_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/ddi/ddi_kernel.h"

using namespace sim;

namespace {

// Checks the event queue's rules: which codes are kept, the size limit, and how a stop or a signal
// ends a wait. Entries are four bytes long with a tag in the first, so the tag read back shows
// which change arrived. The tests share one process-wide queue, so each begins by putting it into
// a known state with a stop or a new session.
void post(std::uint32_t code, std::uint8_t tag) {
    const std::uint8_t entry[4] = {tag, 0, 0, 0};
    imlx_events_post(code, entry, sizeof entry);
}

// The first byte of the next change, or -1 for a stop.
int next() {
    std::vector<std::uint8_t> e;
    bool stop = false;
    EXPECT_EQ(imlx_events_wait(&e, &stop), 0);
    return stop ? -1 : e.at(0);
}

TEST(ImlxEvents, ASessionKeepsAppendsModifiesAndRemarksInOrder) {
    // Ends any session left by another test, so the post that follows really finds none open.
    imlx_events_stop();
    post(1, 9);                       // no daemon yet: not kept
    imlx_events_session();
    EXPECT_EQ(imlx_events_queued(), 0u);
    // Five posts, but codes 0xE803 and 0 are not kept, which leaves tags 1, 3 and 4.
    for (auto [code, tag] : {std::pair{1u, 1}, {0xE803u, 2}, {3u, 3}, {6u, 4}, {0u, 5}}) post(code, tag);
    EXPECT_EQ(imlx_events_queued(), 3u);
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(next(), 3);
    EXPECT_EQ(next(), 4);
}

TEST(ImlxEvents, TheQueueIsBoundedAndDropsTheOldest) {
    imlx_events_session();
    // 70 posts into 64 places: tags 0 to 5 are pushed out, so 6 is the oldest left.
    for (int i = 0; i < static_cast<int>(IMLX_QUEUE_MAX) + 6; ++i) post(1, static_cast<std::uint8_t>(i));
    EXPECT_EQ(imlx_events_queued(), IMLX_QUEUE_MAX);
    EXPECT_EQ(next(), 6);
}

TEST(ImlxEvents, AStopWakesTheWaiterAndHoldsUntilTheNextSession) {
    imlx_events_session();
    // -2 is neither a tag nor the stop's -1, so it shows that the waiter has not returned.
    std::atomic<int> got{-2};
    std::thread waiter([&] { got = next(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got.load(), -2);        // asleep
    imlx_events_stop();
    waiter.join();
    EXPECT_EQ(got.load(), -1);
    EXPECT_FALSE(imlx_events_open());
    post(1, 7);                       // after the stop: not kept
    EXPECT_EQ(next(), -1);            // a later wait sees the stop at once
    imlx_events_session();
    post(1, 8);
    EXPECT_EQ(next(), 8);
}

TEST(ImlxEvents, ASignalEndsTheWait) {
    imlx_events_session();
    ddi::Proc proc;
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        // Makes proc the waiter thread's process, so that signalling proc interrupts this wait.
        ddi::ProcScope scope(&proc);
        std::vector<std::uint8_t> e;
        bool stop = false;
        result = imlx_events_wait(&e, &stop);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ddi::signal_proc(&proc);
    waiter.join();
    EXPECT_EQ(result.load(), EINTR);
    post(1, 5);                       // the session goes on
    EXPECT_EQ(next(), 5);
}

}  // namespace
