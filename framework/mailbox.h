// The package's message queue: one mailbox per process id, 1 for the manager.
#pragma once
#include <cstddef>
#include <sys/types.h>

#include "vnl/mail.h"

// The process-wide queue id; -1 until mbox_create or mbox_open set it.
extern int mbox_queue_id;

// How long a send waits for room in a full queue before it fails (EAGAIN).
extern int mbox_send_wait_ms;

// ftok of the package directory (under VARNEL_ROOT) with the package's project id.
key_t mbox_key();

int mbox_create();
int mbox_open(const char *name);
int mbox_remove(int qid);

// Sends L bytes from record + 4; the record must have L + 4 bytes.
int mbox_send(int qid, void *record, std::size_t length);

// One message into `buffer`, which holds the destination field plus `size`
// bytes; the buffer is cleared first. Returns the bytes after the destination
// field, 0 for nothing (no-wait) or a signal, -1 on failure (a longer mail too).
int mbox_receive(long caller_id, void *buffer, std::size_t size, int no_wait);

const char *mbox_strerror();

// Agent: destination 1, sender = own pid, the command; 0 or -1.
int mail_send_command(int qid, long command, void *record, std::size_t length);

// Manager: destination, sender = queue id, the command. With the wait flag the
// manager's reply wait (set by the manager) decides: 0 only for acknowledge.
int mail_to_mbox(long destination, long command, void *record, std::size_t length, int wait);

// The manager's acknowledgement wait; returns the awaited reply command (15 or
// 16) or anything else for no reply. Unset: a wait always fails.
extern int (*mail_reply_wait)();
