// The machine clock: manual (tests) or a multiple of real time (simkernel).
#include "sim/clock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace sim {

namespace {
// Keeps simulated microseconds behind one mutex in one of two modes: a counter moved by hand, or a
// base plus elapsed steady-clock time multiplied by a factor. now_locked turns either into a
// reading and needs m_ held. Changes that waiters must notice bump generation_ and notify cv_;
// sleep_until and the timer thread remember a generation and wait for it to differ. Timers sit in
// a map ordered by due time and run through run_due_locked, from advance in manual mode or from
// timer_thread in scaled mode.
std::int64_t real_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

MachineClock::MachineClock() : epoch_(static_cast<std::uint64_t>(std::time(nullptr))) {}

MachineClock::~MachineClock() {
    std::thread *t = nullptr;
    {
        std::lock_guard lk(m_);
        quit_ = true;
        t = thread_;
        thread_ = nullptr;
        cv_.notify_all();
    }
    // Joined after m_ is released, because timer_thread needs the lock to see quit_ and leave its
    // loop.
    if (t) {
        t->join();
        delete t;
    }
}

std::uint64_t MachineClock::now_locked() const {
    if (manual_) return manual_now_;
    // With a multiple of 2, 3,000,000 real nanoseconds are 3000 us and count as 6000. A negative
    // span is held at 0 before the conversion to unsigned.
    double elapsed_us = double(real_ns() - real_base_ns_) / 1000.0 * multiple_;
    return base_us_ + static_cast<std::uint64_t>(elapsed_us > 0 ? elapsed_us : 0);
}

std::uint64_t MachineClock::now_us() const {
    std::lock_guard lk(m_);
    return now_locked();
}

bool MachineClock::manual() const {
    std::lock_guard lk(m_);
    return manual_;
}

double MachineClock::multiple() const {
    std::lock_guard lk(m_);
    return manual_ ? 0.0 : multiple_;
}

void MachineClock::set_manual() {
    std::lock_guard lk(m_);
    // Read before manual_ flips, so manual time goes on from the last scaled reading.
    manual_now_ = now_locked();
    manual_ = true;
    ++generation_;
    cv_.notify_all();
}

void MachineClock::set_scaled(double multiple) {
    // sleep_until and timer_thread divide by the multiple, so zero must not get through.
    if (multiple <= 0) multiple = 1.0;
    std::unique_lock lk(m_);
    // The reading is taken under the old mode and factor, so the new factor applies just to time
    // from here on. Going from 1 to 5 at 10000 us, 100 real us later the clock reads 10500.
    base_us_ = now_locked();
    real_base_ns_ = real_ns();
    multiple_ = multiple;
    manual_ = false;
    ++generation_;
    if (!thread_) thread_ = new std::thread([this] { timer_thread(); });
    cv_.notify_all();
}

void MachineClock::run_due_locked(std::unique_lock<std::mutex> &lk, std::uint64_t upto) {
    while (!timers_.empty() && timers_.begin()->first <= upto) {
        // The front is looked up afresh each round, since a callback runs unlocked and may add or
        // cancel timers. One it adds with a due time up to `upto` runs in this same pass.
        auto it = timers_.begin();
        std::uint64_t due = it->first;
        Callback fn = std::move(it->second.second);
        timers_.erase(it);
        // Manual time steps to the timer's own due time first: at 100, advance(50) with a timer at
        // 120 lets the callback read 120, and the clock ends at 150. A timer that spend already
        // passed does not move time back.
        if (manual_ && due > manual_now_) {
            manual_now_ = due;
            ++generation_;
            cv_.notify_all();
        }
        // Callbacks may call the clock themselves, and m_ is not recursive.
        lk.unlock();
        fn();
        lk.lock();
    }
}

void MachineClock::advance(std::uint64_t us) {
    std::unique_lock lk(m_);
    if (manual_) {
        std::uint64_t target = manual_now_ + us;
        run_due_locked(lk, target);
        // A callback may have moved time past the target, for example with spend; it must not be
        // pulled back.
        if (manual_now_ < target) manual_now_ = target;
    } else {
        // The jump goes into the base. Timers it makes due are left to the timer thread, which the
        // generation bump wakes.
        base_us_ = now_locked() + us;
        real_base_ns_ = real_ns();
    }
    ++generation_;
    cv_.notify_all();
}

bool MachineClock::spend(std::uint64_t us, const std::function<bool()> &stop) {
    std::unique_lock lk(m_);
    if (manual_) {
        manual_now_ += us;
        ++generation_;
        cv_.notify_all();
        return true;
    }
    std::uint64_t due = now_locked() + us;
    // A switch to manual mode also ends the wait, and then counts as all spent.
    while (!manual_ && now_locked() < due) {
        lk.unlock();
        if (stop && stop()) return false;
        std::this_thread::yield();
        lk.lock();
    }
    return true;
}

bool MachineClock::sleep_until(std::uint64_t due_us, const std::function<bool()> &stop) {
    std::unique_lock lk(m_);
    ++sleepers_;
    // Counted before the time check, so a sleep whose due time has already passed still counts as
    // begun.
    ++sleeps_begun_;
    cv_.notify_all();
    bool reached = false;
    for (;;) {
        std::uint64_t now = now_locked();
        if (now >= due_us) {
            reached = true;
            break;
        }
        if (stop) {
            lk.unlock();
            bool s = stop();
            lk.lock();
            if (s) break;
            // stop() ran without the lock, so time may have arrived meanwhile.
            if (now_locked() >= due_us) {
                reached = true;
                break;
            }
        }
        std::uint64_t gen = generation_;
        if (manual_) {
            cv_.wait(lk, [&] { return generation_ != gen; });
        } else {
            // Simulated time left becomes real time: 10000 us at a multiple of 4 is 2500 us, plus
            // 1 to make up for the truncated fraction.
            double real_us = double(due_us - now) / multiple_;
            auto wait = std::chrono::microseconds(static_cast<std::int64_t>(real_us) + 1);
            if (wait > std::chrono::milliseconds(200)) wait = std::chrono::milliseconds(200);
            cv_.wait_for(lk, wait, [&] { return generation_ != gen; });
        }
    }
    --sleepers_;
    cv_.notify_all();
    return reached;
}

void MachineClock::interrupt() {
    std::lock_guard lk(m_);
    ++generation_;
    cv_.notify_all();
}

int MachineClock::sleepers() const {
    std::lock_guard lk(m_);
    return sleepers_;
}

bool MachineClock::wait_for_sleepers(int n, int timeout_ms) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return sleepers_ >= n; });
}

std::uint64_t MachineClock::sleeps_begun() const {
    std::lock_guard lk(m_);
    return sleeps_begun_;
}

bool MachineClock::wait_for_sleeps(std::uint64_t n, int timeout_ms) const {
    std::unique_lock lk(m_);
    // sleeps_begun_ never falls, so without the second condition sleeps that have already ended
    // would satisfy the wait.
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                        [&] { return sleeps_begun_ >= n && sleepers_ > 0; });
}

std::uint64_t MachineClock::add_timer(std::uint64_t due_us, Callback fn) {
    std::lock_guard lk(m_);
    std::uint64_t id = next_id_++;
    // Equal due times keep their insertion order in a multimap, so such timers run in the order
    // they were added.
    timers_.emplace(due_us, std::make_pair(id, std::move(fn)));
    ++generation_;
    cv_.notify_all();
    return id;
}

bool MachineClock::cancel_timer(std::uint64_t id) {
    std::lock_guard lk(m_);
    // The map is ordered by due time, so an id needs a linear search. A timer whose callback has
    // started is already erased and gives false.
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first == id) {
            timers_.erase(it);
            return true;
        }
    }
    return false;
}

int MachineClock::pending_timers() const {
    std::lock_guard lk(m_);
    return static_cast<int>(timers_.size());
}

std::uint64_t MachineClock::next_timer_in() const {
    std::lock_guard lk(m_);
    if (timers_.empty()) return UINT64_MAX;
    const std::uint64_t due = timers_.begin()->first, now = now_locked();
    return due > now ? due - now : 0;
}

void MachineClock::timer_thread() {
    std::unique_lock lk(m_);
    while (!quit_) {
        if (manual_) {
            std::uint64_t gen = generation_;
            cv_.wait(lk, [&] { return quit_ || generation_ != gen; });
            continue;
        }
        std::uint64_t now = now_locked();
        run_due_locked(lk, now);
        // Callbacks ran unlocked and may have changed the mode, or the destructor may have set
        // quit_, so both are looked at again before a wait is worked out.
        if (quit_ || manual_) continue;
        std::uint64_t gen = generation_;
        std::chrono::microseconds wait(200000);
        if (!timers_.empty()) {
            std::uint64_t due = timers_.begin()->first;
            now = now_locked();
            double real_us = due > now ? double(due - now) / multiple_ : 0;
            std::chrono::microseconds w(static_cast<std::int64_t>(real_us) + 1);
            if (w < wait) wait = w;
        }
        cv_.wait_for(lk, wait, [&] { return quit_ || generation_ != gen; });
    }
}

}  // namespace sim
