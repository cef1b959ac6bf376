// The one clock of the simulated machine. In-process tests drive it by hand;
// simkernel runs it at a multiple of real time and jumps it on request.
// Every DDI time service (delay, itimeout, drv_usecwait, drv_getparm) uses it.
//
// `clock.*` — the machine clock. Manual in-process (tests call `advance()`; busy-waits `spend()`
// time), or a multiple of real time in simkernel, with jumps on request. Every DDI time service uses
// it.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace sim {

class MachineClock {
public:
    using Callback = std::function<void()>;

    MachineClock();
    ~MachineClock();
    MachineClock(const MachineClock &) = delete;
    MachineClock &operator=(const MachineClock &) = delete;

    // Manual: time moves only by advance() (and busy-waits); timers run in the
    // thread that advances. Scaled: time runs at `multiple` x real time and
    // timers run in the clock's own thread.
    void set_manual();
    void set_scaled(double multiple);
    bool manual() const;
    double multiple() const;

    // Microseconds since the machine started.
    std::uint64_t now_us() const;
    // Seconds since 1970 at machine start; the machine's wall clock is this plus now.
    std::uint64_t epoch_at_start() const { return epoch_; }
    void set_epoch(std::uint64_t seconds) { epoch_ = seconds; }
    std::uint64_t wall_seconds() const { return epoch_ + now_us() / 1000000; }

    // Moves time forward: in manual mode the due timers run here, in order of
    // their due times; in scaled mode this is a jump.
    void advance(std::uint64_t us);
    // Time spent by a busy-waiting processor: moves manual time without
    // running timers (they run at the next advance); in scaled mode waits,
    // or ends early once `stop()` returns true. True when all of it was spent.
    bool spend(std::uint64_t us, const std::function<bool()> &stop = {});

    // Blocks until the clock reaches `due_us` or `stop()` returns true (checked
    // whenever the clock moves or interrupt() is called). Returns true when the time came.
    bool sleep_until(std::uint64_t due_us, const std::function<bool()> &stop = {});
    // Wakes every sleeper so that it checks its stop condition.
    void interrupt();
    // Threads inside sleep_until now.
    int sleepers() const;
    // Waits (real time, bounded) until at least n threads sleep; for tests.
    bool wait_for_sleepers(int n, int timeout_ms = 5000) const;
    // Sleeps begun since the clock was made, and a bounded wait until `n`
    // have begun and one is still asleep; for tests stepping a sleeper.
    std::uint64_t sleeps_begun() const;
    bool wait_for_sleeps(std::uint64_t n, int timeout_ms = 5000) const;

    // One-shot timers: returns an id > 0. cancel() answers whether the timer
    // was still pending; it never waits for a callback that is running.
    std::uint64_t add_timer(std::uint64_t due_us, Callback fn);
    bool cancel_timer(std::uint64_t id);
    int pending_timers() const;
    // Microseconds until the earliest pending timer is due (0 when it is
    // due now); UINT64_MAX without one.
    std::uint64_t next_timer_in() const;

private:
    std::uint64_t now_locked() const;
    void run_due_locked(std::unique_lock<std::mutex> &lk, std::uint64_t upto);
    void timer_thread();

    mutable std::mutex m_;
    mutable std::condition_variable cv_;       // time moved, timers changed, interrupt
    std::uint64_t manual_now_ = 0;
    bool manual_ = true;
    double multiple_ = 1.0;
    // Scaled mode: now = base_us_ + (real - real_base) * multiple.
    std::uint64_t base_us_ = 0;
    std::int64_t real_base_ns_ = 0;
    std::uint64_t epoch_ = 0;
    std::uint64_t generation_ = 0;              // bumped on every change sleepers must see
    int sleepers_ = 0;
    std::uint64_t sleeps_begun_ = 0;
    std::uint64_t next_id_ = 1;
    std::multimap<std::uint64_t, std::pair<std::uint64_t, Callback>> timers_;  // due -> (id, fn)
    bool thread_running_ = false;
    bool quit_ = false;
    std::thread *thread_ = nullptr;
};

}  // namespace sim
