// DDI stand-in: the thread context, checks, kmem, spin and sleep locks and
// synchronisation variables.
#include "platform/ddi/ddi_internal.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

namespace ddi {

// Keeps each thread's kernel state and the locking rules that rest on it. The context holds the
// spin-lock count, priority level, interrupt flag and current process; lock calls update it and
// use its address to mark ownership, and check_may_sleep reads it to stop a sleeping call made in
// the wrong place. A broken rule aborts the program through check_failed. Sleep locks and
// synchronisation variables pair a briefly held mutex with a condition variable, so a waiter gives
// up the mutex while it sleeps.
thread_local ThreadCtx t_ctx;

[[noreturn]] void check_failed(const char *what, const char *file, int line) {
    std::fprintf(stderr, "DDI check failed: %s (%s:%d)\n", what, file, line);
    std::fflush(stderr);
    std::abort();
}

Counters &counters() {
    static Counters c;
    return c;
}

int spin_locks_held() { return t_ctx.spin_held; }
pl_t current_pl() { return t_ctx.pl; }

ProcScope::ProcScope(Proc *p) : prev_(t_ctx.proc) { t_ctx.proc = p; }
ProcScope::~ProcScope() { t_ctx.proc = prev_; }
Proc *current_proc() { return t_ctx.proc; }

// A thread in SLEEP_LOCK_SIG or SV_WAIT_SIG is not notified from here; it sees the flag at its
// next poll, about 20 ms later at most.
void signal_proc(Proc *p) {
    if (!p) return;
    p->signalled = true;
    if (Machine *m = machine_if_booted()) m->clock_interrupt();
}

// The user hook runs before the flag is read, so a signal that arrives during the hook is seen by
// this same call. Both signal-aware waits call this with the mutex of their lock or variable held,
// so the hook must not use that same object.
bool current_signalled() {
    if (!t_ctx.proc) return false;
    if (t_ctx.proc->user) t_ctx.proc->user->waiting_for_signal();
    return t_ctx.proc->signalled.load();
}

void check_may_sleep(const char *what) {
    if (t_ctx.spin_held > 0) {
        std::string msg = std::string(what) + " while holding a spin lock";
        check_failed(msg.c_str(), __FILE__, __LINE__);
    }
    if (t_ctx.in_intr) {
        std::string msg = std::string(what) + " in interrupt or timeout context";
        check_failed(msg.c_str(), __FILE__, __LINE__);
    }
}

}  // namespace ddi

using namespace ddi;

// ---- kmem: a header keeps the size, checked at free ---------------------
namespace {
constexpr std::uint32_t kKmemMagic = 0x6B6D656Du;
struct KmemHeader {
    std::uint32_t magic;
    std::uint32_t size;
    std::uint32_t pad[2];
};
static_assert(sizeof(KmemHeader) == 16);
thread_local int t_kmem_failures = 0, t_kmem_before_failures = 0;
}  // namespace

// Applies to the calling thread only. With n = 2 and after = 1, the first kmem_alloc succeeds, the
// next two return null and the fourth works normally again.
void ddi::fail_kmem_allocs(int n, int after) {
    t_kmem_failures = n;
    t_kmem_before_failures = after;
}

// Returns the address just past the 16-byte header, which is where kmem_free steps back to find
// it. A KM_SLEEP caller can get null too, from an injected failure or from malloc.
void *kmem_alloc(size_t size, int flags) {
    DDI_CHECK(size > 0, "kmem_alloc of 0 bytes");
    if (flags == KM_SLEEP) check_may_sleep("kmem_alloc(KM_SLEEP)");
    if (t_kmem_failures > 0) {
        if (t_kmem_before_failures > 0) {
            --t_kmem_before_failures;
        } else {
            --t_kmem_failures;
            return nullptr;
        }
    }
    auto *h = static_cast<KmemHeader *>(std::malloc(sizeof(KmemHeader) + size));
    if (!h) return nullptr;
    h->magic = kKmemMagic;
    h->size = static_cast<std::uint32_t>(size);
    counters().kmem_blocks++;
    counters().kmem_bytes += static_cast<long>(size);
    return h + 1;
}

void *kmem_zalloc(size_t size, int flags) {
    void *p = kmem_alloc(size, flags);
    if (p) std::memset(p, 0, size);
    return p;
}

void kmem_free(void *addr, size_t size) {
    DDI_CHECK(addr != nullptr, "kmem_free of a null address");
    auto *h = static_cast<KmemHeader *>(addr) - 1;
    // The magic is tested before the size, because the size field means nothing in memory that has
    // no header from kmem_alloc.
    DDI_CHECK(h->magic == kKmemMagic, "kmem_free of memory kmem did not give (or freed twice)");
    DDI_CHECK(h->size == size, "kmem_free with a size other than the allocation's");
    h->magic = 0;
    counters().kmem_blocks--;
    counters().kmem_bytes -= static_cast<long>(size);
    std::free(h);
}

// ---- spin locks ---------------------------------------------------------
struct lock_t {
    std::mutex m;
    // Address of the holder's thread context, null when free. It is atomic because LOCK and UNLOCK
    // test it before they know whether they own m.
    std::atomic<const ThreadCtx *> owner{nullptr};
    std::string name;
    pl_t min_pl;
};

lock_t *LOCK_ALLOC(uchar_t, pl_t min_pl, lkinfo_t *info, int flags) {
    if (flags == KM_SLEEP) check_may_sleep("LOCK_ALLOC(KM_SLEEP)");
    auto *l = new lock_t;
    l->name = info && info->lk_name ? info->lk_name : "";
    l->min_pl = min_pl;
    return l;
}

void LOCK_DEALLOC(lock_t *lock) {
    if (!lock) return;
    DDI_CHECK(lock->owner.load() == nullptr, "LOCK_DEALLOC of a held lock");
    delete lock;
}

// The level only goes up here; the earlier one is returned for the caller to hand back to UNLOCK.
// The ownership test must precede m.lock(), since a std::mutex may not be locked twice by one
// thread.
pl_t LOCK(lock_t *lock, pl_t pl) {
    DDI_CHECK(lock != nullptr, "LOCK of a null lock");
    DDI_CHECK(lock->owner.load() != &t_ctx, "LOCK of a spin lock this thread already holds");
    lock->m.lock();
    lock->owner = &t_ctx;
    pl_t old = t_ctx.pl;
    if (pl > t_ctx.pl) t_ctx.pl = pl;
    t_ctx.spin_held++;
    return old;
}

void UNLOCK(lock_t *lock, pl_t pl) {
    DDI_CHECK(lock != nullptr, "UNLOCK of a null lock");
    DDI_CHECK(lock->owner.load() == &t_ctx, "UNLOCK of a spin lock this thread does not hold");
    // Cleared while m is still held: after the unlock another thread may already have stored
    // itself, and a late null would wipe out its ownership.
    lock->owner = nullptr;
    t_ctx.spin_held--;
    lock->m.unlock();
    t_ctx.pl = pl;
}

// ---- sleep locks --------------------------------------------------------
struct sleep_t {
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m. The lock counts as held while this is non-null, not while m is locked, so the
    // holder may itself sleep.
    const ThreadCtx *owner = nullptr;
    std::string name;
};

sleep_t *SLEEP_ALLOC(int, lkinfo_t *info, int flags) {
    if (flags == KM_SLEEP) check_may_sleep("SLEEP_ALLOC(KM_SLEEP)");
    auto *s = new sleep_t;
    s->name = info && info->lk_name ? info->lk_name : "";
    return s;
}

void SLEEP_DEALLOC(sleep_t *lock) {
    if (!lock) return;
    DDI_CHECK(lock->owner == nullptr, "SLEEP_DEALLOC of a held lock");
    delete lock;
}

void SLEEP_LOCK(sleep_t *lock, int) {
    check_may_sleep("SLEEP_LOCK");
    std::unique_lock lk(lock->m);
    DDI_CHECK(lock->owner != &t_ctx, "SLEEP_LOCK of a sleep lock this thread already holds");
    lock->cv.wait(lk, [&] { return lock->owner == nullptr; });
    lock->owner = &t_ctx;
}

// On B_FALSE the lock was not taken and must not be released. A free lock is taken without looking
// for a signal; the signal matters only while another thread is the owner.
boolean_t SLEEP_LOCK_SIG(sleep_t *lock, int) {
    check_may_sleep("SLEEP_LOCK_SIG");
    std::unique_lock lk(lock->m);
    DDI_CHECK(lock->owner != &t_ctx, "SLEEP_LOCK_SIG of a sleep lock this thread already holds");
    while (lock->owner != nullptr) {
        if (current_signalled()) return B_FALSE;
        lock->cv.wait_for(lk, std::chrono::milliseconds(20));
    }
    lock->owner = &t_ctx;
    return B_TRUE;
}

// Does not wait for the owner. A lock the caller itself holds counts as busy and gives B_FALSE,
// not a check failure.
boolean_t SLEEP_TRYLOCK(sleep_t *lock) {
    std::lock_guard lk(lock->m);
    if (lock->owner) return B_FALSE;
    lock->owner = &t_ctx;
    return B_TRUE;
}

void SLEEP_UNLOCK(sleep_t *lock) {
    std::lock_guard lk(lock->m);
    DDI_CHECK(lock->owner == &t_ctx, "SLEEP_UNLOCK of a sleep lock this thread does not hold");
    lock->owner = nullptr;
    lock->cv.notify_all();
}

// ---- synchronisation variables ------------------------------------------
struct sv_t {
    std::mutex m;
    std::condition_variable cv;
    // Points to flags on the waiting threads' stacks, oldest first. An entry must leave the list
    // before its sv_wait returns, or a later signal would write to a dead stack frame.
    std::list<bool *> waiters;
};

sv_t *SV_ALLOC(int flags) {
    if (flags == KM_SLEEP) check_may_sleep("SV_ALLOC(KM_SLEEP)");
    return new sv_t;
}

void SV_DEALLOC(sv_t *sv) {
    if (!sv) return;
    {
        std::lock_guard lk(sv->m);
        DDI_CHECK(sv->waiters.empty(), "SV_DEALLOC with waiters");
    }
    delete sv;
}

namespace {
// Enters with `lock` as the only spin lock held and returns with it released and the level at
// plbase, whether woken or signalled. The caller takes the lock again if it needs it.
boolean_t sv_wait(sv_t *sv, lock_t *lock, bool sig) {
    DDI_CHECK(sv != nullptr && lock != nullptr, "SV_WAIT on a null variable or lock");
    DDI_CHECK(lock->owner.load() == &t_ctx, "SV_WAIT without holding its lock");
    DDI_CHECK(!t_ctx.in_intr, "SV_WAIT in interrupt or timeout context");
    if (t_ctx.spin_held > 1) check_failed("SV_WAIT while holding another spin lock", __FILE__, __LINE__);
    bool woken = false;
    std::list<bool *>::iterator me;
    {
        std::lock_guard lk(sv->m);
        // Queued before the lock is released, so a thread that takes the lock next and signals
        // finds this waiter and the wake-up is not lost.
        sv->waiters.push_back(&woken);
        me = std::prev(sv->waiters.end());
    }
    UNLOCK(lock, plbase);
    std::unique_lock lk(sv->m);
    while (!woken) {
        if (sig && current_signalled()) {
            // A wake-up removes the entry and sets the flag under the same mutex, so while the
            // flag is false `me` is still a valid position in the list.
            sv->waiters.erase(me);
            return B_FALSE;
        }
        if (sig) sv->cv.wait_for(lk, std::chrono::milliseconds(20));
        else sv->cv.wait(lk);
    }
    return B_TRUE;
}
}  // namespace

void SV_WAIT(sv_t *sv, int, lock_t *lock) { sv_wait(sv, lock, false); }
boolean_t SV_WAIT_SIG(sv_t *sv, int, lock_t *lock) { return sv_wait(sv, lock, true); }

// Wakes the longest waiter; with none queued the signal is not remembered. All threads are
// notified because they share one condition variable, and those whose flag is still false go back
// to waiting.
void SV_SIGNAL(sv_t *sv, int) {
    std::lock_guard lk(sv->m);
    if (sv->waiters.empty()) return;
    *sv->waiters.front() = true;
    sv->waiters.pop_front();
    sv->cv.notify_all();
}

int ddi::sv_sleepers(sv_t *sv) {
    if (!sv) return 0;
    std::lock_guard lk(sv->m);
    return static_cast<int>(sv->waiters.size());
}

void SV_BROADCAST(sv_t *sv, int) {
    std::lock_guard lk(sv->m);
    for (bool *w : sv->waiters) *w = true;
    sv->waiters.clear();
    sv->cv.notify_all();
}
