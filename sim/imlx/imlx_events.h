// The outside event-log driver's side of /dev/vnlevt: the changes the
// system management driver forwards wait here, in a bounded queue, for the
// event-log daemon.
//
// A daemon's VNLEVT_THREAD_INFO opens a session: the queue starts empty and
// keeps every entry appended (forward code 1), modified (3) or re-marked (6)
// from then on, also before the daemon's first wait; a clear carries no
// entry and is not queued. Nothing is kept outside a session. A stop ends
// the session: every waiter, now and later, returns with the stop until the
// next session opens.
#pragma once
#include <cstdint>
#include <vector>

namespace sim {

constexpr std::size_t IMLX_QUEUE_MAX = 64;   // the oldest change goes first

// A forwarded change (code, entry bytes); queued when a session is open.
void imlx_events_post(std::uint32_t code, const std::uint8_t *entry, std::size_t len);
void imlx_events_session();
void imlx_events_stop();

// Sleeps (interruptibly) until a change is queued or a stop was asked:
// 0 with *stop set, or with the oldest change in *entry; EINTR when a signal
// ended the wait.
int imlx_events_wait(std::vector<std::uint8_t> *entry, bool *stop);

// For tests: the changes queued now, and whether a session is open.
std::size_t imlx_events_queued();
bool imlx_events_open();

}  // namespace sim
