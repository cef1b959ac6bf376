// State shared by the manager's own files.
#pragma once
#include <csignal>
#include <vector>

#include "framework/package.h"

// Set by the handlers, read and cleared by the loop.
extern volatile sig_atomic_t manager_tick_flag;
extern volatile sig_atomic_t manager_tick_period;       // 1, or the ack wait while waiting
extern volatile sig_atomic_t manager_terminate_signal;  // the signal that asked for the end, or 0

// The queue was created by this process (mbox_queue_id then holds it).
extern bool manager_queue_created;

// The process ids of the agents this manager forked, in start order.
extern std::vector<long> manager_started_agents;

// The owner a SET's acknowledgement wait is for (0: none).
extern long manager_awaited_owner;

// Drops acknowledgements and refusals already queued (nobody waits for them)
// and defers every other queued mail, in arrival order.
void drain_stale_replies();

// A whole number from 1 to 99999 in the environment variable `name`, else `fallback`.
int manager_env_setting(const char *name, int fallback);

inline const char *manager_program() { return vnl_package.manager_program; }
