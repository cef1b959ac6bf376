// The SMUX peer manager's side of its package: start-up, the agents' mails,
// SETs forwarded to the owner agents with the pending list that the SMUX
// commit or rollback settles, and the orderly end.
//
// Single-threaded with signals. The handlers only set flags (tick, terminate)
// and write a byte to the wake pipe; the main loop acts on them through
// manager_tick(). A loop that also waits on the SMUX descriptor does, on
// every pass:
//     manager_tick();
//     if (!manager_event_pending()) poll(SMUX descriptor, manager_wake_fd());
//     manager_drain_wake() when the pipe was readable;
// so that neither a tick nor a terminate request is missed before the wait
// (a signal after the check leaves the pipe readable). Without the pipe the
// loop blocks manager_signals() around a ppoll/pselect that unblocks them.
#pragma once
#include <csignal>
#include <cstddef>
#include <vector>

#include "framework/config/config.h"
#include "vnl/mail.h"
#include "vnl/registry.h"

// ---- start-up ----

// umask, nice, the package's configuration files, the queue, the signals, the
// agents (each configured entry forked and executed once), the registry root
// as working directory, the start line. 0 or -1; after a success later calls
// return 0 at once.
int manager_init();

// The fixed PATH the agents are looked up in and run with: the package's bin
// directory under the root, then the system directories.
const char *agent_search_path();

// ---- mail ----

// Handles one mail. With no_wait clear it waits (alarm period 10 s) for the
// awaited command (15) and defers every other mail. Returns -1 (receive
// failure, unknown command), 1 (stop, shut down all), 15 or 16, otherwise 0.
int read_mail(int no_wait, long awaited);

// SIGALRM: sets the tick flag and re-arms the alarm with the tick period.
void manager_alarm(int signo);

// Starts the tick (manager_alarm once); installs the signal handlers first
// when manager_init did not get that far.
void manager_start_tick();

// One pass of the main loop: runs manager_terminate when SIGINT, SIGTERM or
// SIGHUP arrived; when the tick flag is set clears it and handles at most one
// mail (no wait), ending the manager on -1 or 1. Call it on every pass (also
// after an interrupted select).
void manager_tick();

// The mail loop of a manager without a SMUX session; never returns.
[[noreturn]] void manager_mail_loop();

// The signals that set the loop's flags (SIGALRM, SIGINT, SIGTERM, SIGHUP),
// for a loop that blocks them around its wait (pselect, sigsuspend).
const sigset_t *manager_signals();
// True while a tick or a terminate request waits for manager_tick().
bool manager_event_pending();
// The read end of the wake pipe (non-blocking, close-on-exec), -1 when it
// could not be made; the handlers write to it.
int manager_wake_fd();
// Opens the wake pipe unless it is open (before the handlers are installed).
void manager_open_wake();
// Empties the wake pipe.
void manager_drain_wake();
// Writes the wake byte; safe in a signal handler.
void manager_wake();

// Connect mail: records the agent and acknowledges; 0, or -1 for a negative sender.
int do_connect(const mail_text *mail);
// Disconnect mail: forgets the first agent of that name; 0, or -1 when unknown.
int do_disconnect(const mail_text *mail);

// Sends the command (L 12, no wait) to every connected agent and empties the list.
void mail_all_agents(long command);

// Mail 26: only "group/name" inside the registry root is read (no absolute
// path, no "." or ".." component, one "/", shorter than 60).
bool dump_subpath_ok(const char *subpath);

// ---- SETs ----

// The pairs table: one row per registry.mib entry, row number = position.
extern std::vector<pairs_entry> pairs_table;

// Tests a SET with the owner agent (operation 1, up to 10 s for the answer).
// 0 accepted (now pending), -1 no memory, -2 no object or item disabled or
// read-only, -3 refused, unanswered or not sent.
// `kind` says what the value is; one that the item would take for another
// kind (a string's bytes as a number, a number's as text or as raw bytes)
// is refused (-3) once the item is found settable.
enum class set_value_kind {
    number,     // INTEGER, Counter, Gauge, TimeTicks: 4 bytes
    octets,     // an OCTET STRING's bytes
    oid_text,   // an OBJECT IDENTIFIER as dotted text
};
int forward_set(long row, const unsigned int *instance, const void *value, std::size_t length,
                set_value_kind kind);

// The value a set_request carries for the item: STRING and OID get their NUL,
// cut to the maximum size with the NUL at the last position. Returns the length.
std::size_t prepare_set_value(const registry_item *item, const void *value, std::size_t length,
                              unsigned char *out, std::size_t out_size);

// Commit (resend each pending SET with operation 2, answers waited for but
// not looked at) or, with rollback set, drop them. The list is empty after.
void flush_pending_sets(int rollback);
std::size_t pending_set_count();

// ---- the end ----

// Stop line, SMUX shutdown, 5 s, stop to every connected agent, 5 s, queue
// removed, done line, exit status 1.
[[noreturn]] void manager_terminate();

// ---- seams of the SMUX session and the trap relay ----
// The session is in smux_session.cpp, the relay in trap.cpp (trap.h).

// Trap mail (command 25) from read_mail; 0 or -1, not looked at.
int relay_trap(const trap_request *mail, std::size_t length);
// Unregisters the groups and closes the session (nothing without one).
void smux_shutdown();
// The program's main.
int manager_main();

// ---- test-only settings (environment; defaults as on the target) ----
// VNL_MANAGER_ACK_WAIT: seconds an acknowledgement is waited for (10).
// VNL_MANAGER_STOP_WAIT_MS: each of manager_terminate's two waits (5000).
int manager_ack_wait_seconds();
int manager_stop_wait_ms();
