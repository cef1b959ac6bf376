// The manager's mail loop: one mail per tick, the acknowledgement wait with
// its deferred mails, the agent list.
#include "framework/manager/manager.h"
#include "framework/manager/manager_state.h"

#include "framework/config/config.h"
#include "framework/log.h"
#include "framework/mailbox.h"
#include "framework/registry.h"
#include "vnl/vnl_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

volatile sig_atomic_t manager_tick_flag = 0;
// Seconds between ticks. read_mail replaces it while it waits for an answer and restores it before
// it returns.
volatile sig_atomic_t manager_tick_period = 1;
volatile sig_atomic_t manager_terminate_signal = 0;
bool manager_queue_created = false;
// The mailbox whose answer the current wait is for. A value of zero or less means that an
// unanswered wait leaves no reply owed.
long manager_awaited_owner = 0;

namespace {

// A received mail: the destination field, up to 4096 bytes, and a zero word
// so that a text at the very end is still terminated.
constexpr std::size_t kMailBuffer = sizeof(long) + MAIL_MANAGER_BUFSIZE + sizeof(long);

struct deferred_mail {
    std::vector<unsigned char> bytes;  // the whole buffer as received
    int length;                        // what mbox_receive returned
};
// Oldest first. read_mail replays one per call before it looks at the queue again, except while it
// waits for an acknowledgement.
std::deque<deferred_mail> g_deferred;

// Replies still owed by agents whose SET wait ran out. Replies carry no tag,
// so the next reply of such an agent answers the old SET, not the current one.
std::map<long, int> g_owed_replies;

bool is_reply(long command) { return command == MAIL_ACK || command == MAIL_REFUSE; }

// A late reply of an agent that still owes one: consumed.
bool settle_owed_reply(long sender) {
    auto it = g_owed_replies.find(sender);
    if (it == g_owed_replies.end()) return false;
    // An agent that owes two replies goes from 2 to 1 and stays listed; the next reply brings it
    // to 0 and removes the entry.
    if (--it->second <= 0) g_owed_replies.erase(it);
    return true;
}

// Copies the full buffer, not just the received bytes, because read_mail later copies kMailBuffer
// bytes back, zero word included.
void defer(const unsigned char *buffer, int length) {
    try {
        g_deferred.push_back({std::vector<unsigned char>(buffer, buffer + kMailBuffer), length});
    } catch (const std::bad_alloc &) {
        // Dropped: no memory for the copy.
    }
}

void dump_mail(const char *subpath) {
    registry_object *obj = nullptr;
    // A rejected subpath never becomes a path; it is reported just like an object that is missing.
    if (dump_subpath_ok(subpath)) {
        std::string path = vnl_path(registry_root) + "/" + subpath;
        obj = object_read(path.c_str());
    }
    if (obj)
        dump_object(stdout, obj, 1);
    else
        std::fprintf(stdout, "Can't find object: %.60s\n", subpath);
    std::fflush(stdout);
}

void copy_name(char *target, std::size_t size, const char *name) {
    std::size_t n = strnlen(name, size - 1);
    std::memcpy(target, name, n);
    target[n] = '\0';
}

}  // namespace

// Empties the queue without blocking. Replies are dropped, whether or not one was owed, and other
// mails move to g_deferred in arrival order. It ends on an empty queue, a signal or a failed
// receive.
void drain_stale_replies() {
    if (mbox_queue_id < 0) return;
    alignas(long) unsigned char buffer[kMailBuffer];
    for (;;) {
        // mbox_receive clears the destination field and the MAIL_MANAGER_BUFSIZE bytes after it,
        // but not this last word, which terminates a text that fills the buffer.
        std::memset(buffer + kMailBuffer - sizeof(long), 0, sizeof(long));
        int n = mbox_receive(mbox_queue_id, buffer, MAIL_MANAGER_BUFSIZE, 1);
        if (n <= 0) return;
        auto *m = reinterpret_cast<mail_message *>(buffer);
        if (is_reply(m->command)) {
            settle_owed_reply(m->sender);
            continue;
        }
        defer(buffer, n);
    }
}

void manager_alarm(int) {
    manager_tick_flag = 1;
    alarm((unsigned)manager_tick_period);
    // The flag is set before the byte is written, so a loop woken by the pipe finds the tick.
    manager_wake();
}

int do_connect(const mail_text *mail) {
    char name[256];
    copy_name(name, sizeof name, mail->text);
    long sender = mail->head.sender;
    if (sender < 0) {
        log_message(stderr, "%s: do_connect: no available mbox: %s  (SMUX4021)\n", manager_program(), name);
        return -1;
    }
    agent_entry *entry = nullptr;
    for (agent_entry &e : agent_list)
        if (std::strcmp(e.program, name) == 0) {
            entry = &e;
            break;
        }
    if (!entry) {
        try {
            agent_list.emplace_back();
        } catch (const std::bad_alloc &) {
            return -1;
        }
        entry = &agent_list.back();
        copy_name(entry->program, sizeof entry->program, name);
    }
    // An agent that connects again under a known name keeps its entry and only gets the new
    // mailbox.
    entry->mailbox = sender;
    alignas(long) unsigned char ack[sizeof(mail_switch)] = {};
    // The entry stays even if the acknowledgement cannot be sent; only the log line depends on it.
    if (mail_to_mbox(sender, MAIL_ACK, ack, MAIL_PLAIN_LENGTH, 0) == 0)
        log_message(stderr, vnl_package.manager.connect_line, name);
    return 0;
}

int do_disconnect(const mail_text *mail) {
    char name[256];
    copy_name(name, sizeof name, mail->text);
    for (auto it = agent_list.begin(); it != agent_list.end(); ++it)
        if (std::strcmp(it->program, name) == 0) {
            // The erased iterator must not be stepped, so the function returns from inside the
            // loop.
            agent_list.erase(it);
            log_message(stderr, vnl_package.manager.disconnect_line, name);
            return 0;
        }
    return -1;
}

void mail_all_agents(long command) {
    while (!agent_list.empty()) {
        agent_entry entry = agent_list.front();
        // The entry is taken off before the send, so the loop ends even when sends fail. Entries
        // without a positive mailbox are dropped without a mail.
        agent_list.pop_front();
        if (entry.mailbox > 0) {
            alignas(long) unsigned char rec[sizeof(mail_switch)] = {};
            mail_to_mbox(entry.mailbox, command, rec, MAIL_PLAIN_LENGTH, 0);
        }
    }
}

bool dump_subpath_ok(const char *subpath) {
    std::size_t n = strnlen(subpath, REGISTRY_SUBPATH_SIZE);
    if (n == 0 || n >= REGISTRY_SUBPATH_SIZE || subpath[0] == '/') return false;
    const char *slash = std::strchr(subpath, '/');
    // Exactly one slash may remain: "net/eth0" passes, while "net", "a/b/c" and "net/.." are
    // refused.
    if (!slash || std::strchr(slash + 1, '/')) return false;
    std::string group(subpath, slash), name(slash + 1);
    for (const std::string &part : {group, name})
        if (part.empty() || part == "." || part == "..") return false;
    return true;
}

// Acts on at most one mail, a deferred one first, otherwise one from the queue. While an
// acknowledgement is awaited, the deferred list is only added to, so other mails are handled after
// the SET. The alarm is the timeout: its signal interrupts the blocking receive, which then
// reports 0.
int read_mail(int no_wait, long awaited) {
    bool waiting = !no_wait;
    bool waiting_for_ack = waiting && awaited == MAIL_ACK;
    int saved_period = manager_tick_period;
    if (waiting) {
        // The running tick is stopped first, since it would otherwise cut the longer wait short.
        alarm(0);
        manager_tick_period = manager_ack_wait_seconds();
        alarm((unsigned)manager_tick_period);
    }

    int result = 0;
    bool have = false;
    int length = 0;  // bytes of the record in hand, from its start
    alignas(long) unsigned char buffer[kMailBuffer];
    if (!g_deferred.empty() && !waiting_for_ack) {
        std::memcpy(buffer, g_deferred.front().bytes.data(), kMailBuffer);
        // The stored length leaves out the destination field: with an 8-byte long, 12 received
        // bytes make a record of 20.
        length = g_deferred.front().length + (int)sizeof(long);
        g_deferred.pop_front();
        have = true;
    } else if (mbox_queue_id >= 0) {
        // No queue (start-up failed before it): nothing to receive.
        for (;;) {
            std::memset(buffer + kMailBuffer - sizeof(long), 0, sizeof(long));
            int n = mbox_receive(mbox_queue_id, buffer, MAIL_MANAGER_BUFSIZE, no_wait);
            if (n < 0) {
                log_message(stderr, "%s: Receive failed: %s  (SMUX3004)\n", manager_program(), mbox_strerror());
                result = -1;
                break;
            }
            if (n == 0) break;  // empty, or the wait ran out
            auto *m = reinterpret_cast<mail_message *>(buffer);
            // The order of the tests matters: settle_owed_reply has to run even when no
            // acknowledgement is awaited, so waiting_for_ack comes last. Without a wait, the late
            // reply goes on to the switch.
            if (is_reply(m->command) && settle_owed_reply(m->sender) && waiting_for_ack) continue;
            if (waiting_for_ack && !is_reply(m->command)) {
                defer(buffer, n);
                if (manager_terminate_signal) break;  // the end was asked for: stop waiting
                continue;
            }
            length = n + (int)sizeof(long);
            have = true;
            break;
        }
    }

    if (have) {
        // No tick fires while the mail is handled; the alarm call at the end starts a full period
        // again.
        alarm(0);
        auto *m = reinterpret_cast<mail_message *>(buffer);
        auto *text = reinterpret_cast<mail_text *>(buffer);
        switch (m->command) {
        case MAIL_CONNECT: do_connect(text); break;
        case MAIL_DISCONNECT: do_disconnect(text); break;
        case MAIL_DEBUG:
            // The complement turns 0 into -1 and -1 back into 0, so each such mail toggles the
            // flag.
            debug_flag = ~debug_flag;
            log_message(stderr, "read_mail: received DEBUG %s\n", debug_flag ? "on" : "off");
            std::fflush(stderr);
            break;
        case MAIL_ACK:
        // The command itself is the result, which mail_to_mbox compares with MAIL_ACK after its
        // wait.
        case MAIL_REFUSE: result = (int)m->command; break;
        case MAIL_SHUTDOWN_ALL:
            mail_all_agents(MAIL_SHUTDOWN_ALL);
            result = 1;
            break;
        case MAIL_STOP: result = 1; break;
        case MAIL_TRAP:
            relay_trap(reinterpret_cast<const trap_request *>(buffer), (std::size_t)length);
            break;
        case MAIL_DUMP: dump_mail(text->text); break;
        default:
            log_message(stderr, "%s: Unknown mail command: %d  (SMUX3006)\n", manager_program(), (int)m->command);
            result = -1;
            break;
        }
    }

    if (waiting) {
        // The owner's own answer settles its SET; anything else (no answer,
        // another agent's reply) leaves that answer owed.
        bool answered = have && is_reply(result) &&
                        reinterpret_cast<mail_message *>(buffer)->sender == manager_awaited_owner;
        // For example, an agent that misses its first wait has a count of 1. If its late reply
        // arrives during the next wait, it is skipped and the count returns to 0.
        if (!answered && manager_awaited_owner > 0) g_owed_replies[manager_awaited_owner]++;
        manager_tick_period = saved_period;
    }
    alarm((unsigned)manager_tick_period);
    return result;
}

const sigset_t *manager_signals() {
    static sigset_t set = [] {
        sigset_t s;
        sigemptyset(&s);
        for (int sig : {SIGALRM, SIGINT, SIGTERM, SIGHUP}) sigaddset(&s, sig);
        return s;
    }();
    return &set;
}

bool manager_event_pending() { return manager_tick_flag || manager_terminate_signal; }

namespace {
int g_wake[2] = {-1, -1};
}  // namespace

int manager_wake_fd() { return g_wake[0]; }

void manager_open_wake() {
    if (g_wake[0] >= 0) return;
    // Non-blocking on both ends: a handler's write cannot hang on a full pipe, and the draining
    // read stops when the pipe is empty.
    if (pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) g_wake[0] = g_wake[1] = -1;
}

void manager_drain_wake() {
    char bytes[64];
    if (g_wake[0] >= 0)
        while (read(g_wake[0], bytes, sizeof bytes) > 0) {
        }
}

void manager_wake() {
    if (g_wake[1] < 0) return;
    int saved = errno;
    // A full pipe already wakes the loop.
    ssize_t n = write(g_wake[1], "", 1);
    (void)n;
    // A handler can run between a failed call and the check of its errno, so the write must leave
    // errno as it was.
    errno = saved;
}

void manager_tick() {
    // manager_terminate does not return, so a terminate request takes precedence over a waiting
    // tick.
    if (manager_terminate_signal) manager_terminate();
    if (!manager_tick_flag) return;
    // Cleared before the mail is read, so a tick that arrives during read_mail is kept for the
    // next pass.
    manager_tick_flag = 0;
    int rc = read_mail(1, 0);
    if (rc == -1 || rc == 1) manager_terminate();
}

void manager_mail_loop() {
    for (;;) {
        manager_tick();
        sigset_t old;
        // Blocking the signals closes the gap between check and sleep. sigsuspend restores the old
        // mask and sleeps in one step, so a signal that arrives after the check still ends the
        // wait.
        sigprocmask(SIG_BLOCK, manager_signals(), &old);
        while (!manager_event_pending()) sigsuspend(&old);
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }
}
