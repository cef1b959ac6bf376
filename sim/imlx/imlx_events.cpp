// The event queue of the outside event-log driver's stand-in, on the DDI's
// locks and synchronisation variables like any kernel driver.
#include "sim/imlx/imlx_events.h"

#include <cerrno>
#include <deque>

#include "platform/ddi/ddi.h"

namespace sim {
namespace {

// Holds forwarded log changes for the event-log daemon in one process-wide bounded queue. A
// session opens the queue, posts append to it and wake sleepers, waits take entries from the
// front, and a stop empties it and turns waiters away until another session opens. The flags and
// the queue are read and changed under a single DDI lock, which the synchronisation variable
// releases while a waiter sleeps.
lkinfo_t events_lock_info = {"imlx events", 0, {0, 0}};

struct Events {
    lock_t *lock;
    sv_t *sv;
    std::deque<std::vector<std::uint8_t>> queue;
    bool open = false;
    bool stopping = false;
};

Events &events() {
    // Built on first use, by whichever function comes first, and never deleted, so the lock and
    // the variable last as long as the process.
    static Events *e = [] {
        auto *n = new Events;
        n->lock = LOCK_ALLOC(1, plstr, &events_lock_info, KM_NOSLEEP);
        n->sv = SV_ALLOC(KM_NOSLEEP);
        return n;
    }();
    return *e;
}

bool wakes_daemon(std::uint32_t code) { return code == 1 || code == 3 || code == 6; }

}  // namespace

void imlx_events_post(std::uint32_t code, const std::uint8_t *entry, std::size_t len) {
    if (!wakes_daemon(code) || !entry || len == 0) return;
    Events &e = events();
    pl_t pl = LOCK(e.lock, plstr);
    if (e.open && !e.stopping) {
        // A full queue loses its front entry before the new one goes in: with 64 waiting, the 65th
        // post drops the first and the size stays 64.
        if (e.queue.size() == IMLX_QUEUE_MAX) e.queue.pop_front();
        e.queue.emplace_back(entry, entry + len);
        // Wakes all waiters; one takes the entry, and the others find the queue empty and sleep
        // again.
        SV_BROADCAST(e.sv, 0);
    }
    UNLOCK(e.lock, pl);
}

void imlx_events_session() {
    Events &e = events();
    pl_t pl = LOCK(e.lock, plstr);
    e.queue.clear();
    e.open = true;
    e.stopping = false;
    UNLOCK(e.lock, pl);
}

void imlx_events_stop() {
    Events &e = events();
    pl_t pl = LOCK(e.lock, plstr);
    // Stays set after the call, which is what makes later waits return at once.
    e.stopping = true;
    e.open = false;
    e.queue.clear();
    SV_BROADCAST(e.sv, 0);
    UNLOCK(e.lock, pl);
}

int imlx_events_wait(std::vector<std::uint8_t> *entry, bool *stop) {
    Events &e = events();
    pl_t pl = LOCK(e.lock, plstr);
    // Rechecked after each wake-up, since another waiter may have emptied the queue in between.
    while (!e.stopping && e.queue.empty()) {
        if (!SV_WAIT_SIG(e.sv, primed, e.lock)) return EINTR;   // the lock is released
        // The wait returns without the lock, so it is retaken before the flags and queue are read
        // again. The level saved by the first LOCK is still the one to restore.
        LOCK(e.lock, plstr);
    }
    *stop = e.stopping;
    // On a stop *entry is left as it was, so callers must look at *stop first.
    if (!e.stopping) {
        *entry = std::move(e.queue.front());
        e.queue.pop_front();
    }
    UNLOCK(e.lock, pl);
    return 0;
}

std::size_t imlx_events_queued() {
    Events &e = events();
    pl_t pl = LOCK(e.lock, plstr);
    std::size_t n = e.queue.size();
    UNLOCK(e.lock, pl);
    return n;
}

bool imlx_events_open() {
    Events &e = events();
    pl_t pl = LOCK(e.lock, plstr);
    bool open = e.open;
    UNLOCK(e.lock, pl);
    return open;
}

}  // namespace sim
