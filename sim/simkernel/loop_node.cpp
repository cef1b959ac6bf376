// The test node /dev/simloop, written as kernel code on the DDI.
#include "sim/simkernel/loop_node.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {
// Serves a small node whose ioctls, reads and writes exercise user copies and waits through DDI
// calls. The interruptible wait shares a heap-allocated Sleeper between the calling thread and a
// timeout callback. Both take its lock and both leave through release, and the second one to do so
// frees it. Reads and writes work on the node's fixed 256-byte array at the caller's offset.
lkinfo_t loop_lock_info = {"simloop lock", 0, {0, 0}};

// Shared by the waiter and its timeout, freed by whichever is last; the
// timeout is never cancelled, so it always runs and lets go.
struct Sleeper {
    lock_t *lock;
    sv_t *sv;
    bool done;
    int refs;
};

// Must be entered with s->lock held, and drops it. The count is tested before the unlock because
// afterwards the other holder may free s.
void release(Sleeper *s, pl_t pl) {
    bool last = --s->refs == 0;
    UNLOCK(s->lock, pl);
    if (!last) return;
    SV_DEALLOC(s->sv);
    LOCK_DEALLOC(s->lock);
    delete s;
}

void wake(void *arg) {
    auto *s = static_cast<Sleeper *>(arg);
    pl_t pl = LOCK(s->lock, plstr);
    s->done = true;
    SV_BROADCAST(s->sv, 0);
    release(s, pl);
}

void *uaddr(std::uintptr_t a) { return reinterpret_cast<void *>(a); }
}  // namespace

int LoopNode::ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *rval) {
    switch (cmd) {
    case SIMLOOP_NESTED: {
        SIMLOOP_REQ req;
        if (copyin(uaddr(arg), &req, sizeof req)) return EFAULT;
        if (req.len > 4096) return EINVAL;
        char buf[4096];
        if (copyin(uaddr(req.text), buf, req.len)) return EFAULT;
        for (std::uint32_t i = 0; i < req.len; ++i) buf[i] = static_cast<char>(std::toupper(buf[i]));
        req.status = 0x600D;
        if (copyout(buf, uaddr(req.text), req.len)) return EFAULT;
        if (copyout(&req, uaddr(arg), sizeof req)) return EFAULT;
        *rval = static_cast<int>(req.len);
        return 0;
    }
    case SIMLOOP_SLEEP_SIG: {
        // Two references: one for this call, one for the timeout. If a signal ends the wait early,
        // wake still finds a live Sleeper and frees it.
        auto *s = new Sleeper{LOCK_ALLOC(1, plstr, &loop_lock_info, KM_SLEEP), SV_ALLOC(KM_SLEEP), false, 2};
        pl_t pl = LOCK(s->lock, plstr);
        itimeout(wake, s, static_cast<long>(arg) * HZ, plstr);
        int result = 0;
        while (!s->done) {
            // The wait gives up the lock and returns without it, so it is taken again before done
            // is tested or release is called.
            boolean_t woken = SV_WAIT_SIG(s->sv, primed, s->lock);
            LOCK(s->lock, plstr);
            if (!woken) {
                result = EINTR;
                break;
            }
        }
        release(s, pl);
        return result;
    }
    case SIMLOOP_SLEEP_COPY: {
        SIMLOOP_SLEEP req;
        if (copyin(uaddr(arg), &req, sizeof req)) return EFAULT;
        delay(static_cast<long>(req.seconds) * HZ);
        std::uint32_t word = 0xC0FFEE;
        return copyout(&word, uaddr(req.out), sizeof word);
    }
    default:
        return EINVAL;
    }
}

int LoopNode::read(std::uintptr_t user, std::uint32_t len, std::uint32_t offset, int *count) {
    if (offset >= sizeof data_) {
        *count = 0;
        return 0;
    }
    // Cut to the bytes left: offset 200 with len 100 gives 56. The subtraction cannot wrap, since
    // offsets of 256 and up have already returned.
    std::uint32_t n = len < sizeof data_ - offset ? len : static_cast<std::uint32_t>(sizeof data_ - offset);
    if (copyout(data_ + offset, uaddr(user), n)) return EFAULT;
    *count = static_cast<int>(n);
    return 0;
}

int LoopNode::write(std::uintptr_t user, std::uint32_t len, std::uint32_t offset, int *count) {
    if (offset >= sizeof data_) return ENOSPC;
    std::uint32_t n = len < sizeof data_ - offset ? len : static_cast<std::uint32_t>(sizeof data_ - offset);
    if (copyin(uaddr(user), data_ + offset, n)) return EFAULT;
    *count = static_cast<int>(n);
    return 0;
}

}  // namespace sim
