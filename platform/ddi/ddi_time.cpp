// DDI stand-in: time services on the machine clock.
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "platform/ddi/ddi_internal.h"

using namespace ddi;

namespace {
constexpr long kUsPerTick = 1000000 / HZ;

std::mutex g_timeouts_m;
std::map<toid_t, std::uint64_t> g_timeouts;   // toid -> clock timer id
toid_t g_next_toid = 1;
// Functions running now (toid -> thread): untimeout waits for one, as the
// kernel's does, unless the caller holds a spin lock or is that function.
std::map<toid_t, std::thread::id> g_running;
std::condition_variable g_ran;
}  // namespace

long drv_usectohz(long usec) {
    if (usec <= 0) return 0;
    return (usec + kUsPerTick - 1) / kUsPerTick;
}

long drv_hztousec(long ticks) { return ticks * kUsPerTick; }

toid_t itimeout(void (*fn)(void *), void *arg, long ticks, pl_t pl) {
    if (!fn) return 0;
    if (ticks < 1) ticks = 1;
    Machine &m = the_machine();
    std::lock_guard lk(g_timeouts_m);
    toid_t id = g_next_toid++;
    if (g_next_toid <= 0) g_next_toid = 1;
    std::uint64_t due = m.clock_now_us() + static_cast<std::uint64_t>(ticks) * kUsPerTick;
    g_timeouts[id] = m.clock_add_timer(due, [id, fn, arg, pl] {
        {
            std::lock_guard lk2(g_timeouts_m);
            auto it = g_timeouts.find(id);
            if (it == g_timeouts.end()) return;   // cancelled as it came due
            g_timeouts.erase(it);
            g_running[id] = std::this_thread::get_id();
        }
        ThreadCtx saved = t_ctx;
        t_ctx = ThreadCtx{};
        t_ctx.in_intr = true;
        t_ctx.pl = pl;
        fn(arg);
        DDI_CHECK(t_ctx.spin_held == 0, "timeout function returned holding a spin lock");
        t_ctx = saved;
        std::lock_guard lk2(g_timeouts_m);
        g_running.erase(id);
        g_ran.notify_all();
    });
    return id;
}

void untimeout(toid_t id) {
    std::uint64_t timer = 0;
    {
        std::unique_lock lk(g_timeouts_m);
        auto it = g_timeouts.find(id);
        if (it == g_timeouts.end()) {
            if (t_ctx.spin_held != 0) return;
            const auto me = std::this_thread::get_id();
            g_ran.wait(lk, [&] {
                auto r = g_running.find(id);
                return r == g_running.end() || r->second == me;
            });
            return;
        }
        timer = it->second;
        g_timeouts.erase(it);
    }
    the_machine().clock_cancel_timer(timer);
}

void delay(long ticks) {
    check_may_sleep("delay");
    counters().delays++;
    counters().last_delay_ticks = ticks;
    if (ticks <= 0) return;
    Machine &m = the_machine();
    m.clock_sleep_until(m.clock_now_us() + static_cast<std::uint64_t>(ticks) * kUsPerTick);
}

bool ddi::reset_since_entry() { return t_ctx.resettable && the_machine().resets() != t_ctx.resets_at_entry; }

// A processor the machine reset spins no more: its busy-wait does not
// return to the driver, the kernel's callback runner takes over.
void drv_usecwait(long usec) {
    counters().usecwaits++;
    counters().last_usecwait = usec;
    const bool spent = usec <= 0 || the_machine().clock_spend(static_cast<std::uint64_t>(usec), reset_since_entry);
    if (!spent || reset_since_entry()) throw MachineReset{};
}

int drv_getparm(ulong_t parm, void *value) {
    if (!value) return -1;
    switch (parm) {
    case LBOLT:
        *static_cast<ulong_t *>(value) = static_cast<ulong_t>(the_machine().clock_now_us() / kUsPerTick);
        return 0;
    case TIME:
        *static_cast<ulong_t *>(value) = static_cast<ulong_t>(the_machine().clock_wall_seconds());
        return 0;
    case UCRED:
        if (!t_ctx.proc) return -1;
        *static_cast<cred_t **>(value) = &t_ctx.proc->cred;
        return 0;
    case PPID:
        if (!t_ctx.proc) return -1;
        *static_cast<pid_t *>(value) = t_ctx.proc->cred.cr_pid;
        return 0;
    default:
        return -1;
    }
}

namespace {
std::mutex g_halt_m;
std::condition_variable g_halt_cv;
std::uint64_t g_halt_generation = 0;
int g_halted = 0;
}  // namespace

// A halted processor waits on a condition, looking now and then for a
// machine reset; release_halted ends every such wait.
void ddi_halt_cpu() {
    std::unique_lock lk(g_halt_m);
    const std::uint64_t gen = g_halt_generation;
    ++g_halted;
    while (g_halt_generation == gen && !reset_since_entry())
        g_halt_cv.wait_for(lk, std::chrono::milliseconds(20));
    --g_halted;
    throw MachineReset{};
}

int ddi::release_halted() {
    std::lock_guard lk(g_halt_m);
    ++g_halt_generation;
    g_halt_cv.notify_all();
    return g_halted;
}

int ddi::halted_cpus() {
    std::lock_guard lk(g_halt_m);
    return g_halted;
}
