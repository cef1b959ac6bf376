// Agent run time: the frame every agent daemon runs in. The library owns main
// (vnl_agent_main, framework/agent_main/), the poll tick, the connection to the
// package's manager over the mailbox, the manager's mails and the agent side
// of traps; the agent supplies the hooks below.
#pragma once
#include <cstddef>

#include "framework/list.h"
#include "vnl/mail.h"
#include "vnl/registry.h"

// agent_hooks: defined by every agent program, called by name.
//   init_agent: once, before signals and the alarm; non-zero ends the agent.
//   get_data: after every tick; non-zero ends the agent (server package: after retries).
//   shutdown_agent: once, from agent_terminate; removes the agent's objects and directories.
// Per-item set_action callbacks are stored in the items with item_init.
int init_agent(int argc, char **argv);
int get_data();
int shutdown_agent();

// The agent's registry objects; apply_set searches it, shutdown_agent empties it.
extern list_node *agent_objects;

// Setters for init_agent.
void set_poll_interval(int seconds);   // 0 (or less) is taken as 1
int configure_sets(int value);         // 0 on, -1 off; anything else -1, unchanged
int configure_traps(int value);        // the same for traps
void set_ignore_stop(int flag);        // a stop mail only drops the connection

// The run time's state, for agents and diagnostics.
const char *agent_program();   // base name of argv[0]
int agent_poll_interval();     // 0 until set_poll_interval
int agent_debug();             // toggled by the debug mail
int agent_connected();

// Raises a trap: mailed to the manager while connected (0 or -1, the send's
// result); while disconnected mailed to root and queued for the next connect.
// With traps switched off nothing happens (0). An object is always given.
int send_trap(registry_object *object, const long *items, int count, const char *text,
              int trap_number);

// Start, the main loop and the end (vnl_agent_main).
int agent_main(int argc, char **argv);
void agent_init(int argc, char **argv);
[[noreturn]] void agent_terminate();

// The steps of the run time.
int agent_reconnect();   // with back-off; 0 when connected
int agent_connect();     // connect mail, then wait for the acknowledgement until the next tick
int agent_disconnect();  // disconnect mail with the program name
int read_mail();         // one mail of the own mailbox: 0 go on, anything else ends the agent
// A set request in a received buffer of `room` bytes (from the start of the
// record): 0 accepted, -1 refused.
int apply_set(set_request *request, std::size_t room);

// Process set-up: program name, umask, owner pid (steps before init_agent).
void agent_setup(const char *argv0);
// Signal handlers (SIGCHLD, SIGALRM, SIGINT, SIGTERM); 0 or -1 after SMUX3000.
int agent_signals();
// alarm with the poll period, or 30 s while none is set.
void agent_arm_alarm();

// Flags set by the signal handlers; the main loop acts on them.
bool agent_take_tick();       // the tick flag, cleared
bool agent_stop_requested();  // SIGINT or SIGTERM came
void agent_clear_tick();
// Raises the tick flag: the main loop calls get_data next, without waiting
// for the alarm (a set callback that wants the poll at once).
void agent_raise_tick();
// Waits for a signal without losing one that came just before.
void agent_pause();

// Back-off of agent_reconnect and the trap queue, for tests.
int agent_backoff_level();
int agent_queued_traps();
