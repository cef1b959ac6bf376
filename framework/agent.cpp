// Agent run time: state, signals, the connection to the manager, mail
// handling, SETs and traps. The main loop and the hooks' callers are in
// framework/agent_main/, so programs that are not agents can link this.
#include "framework/agent.h"

#include "framework/log.h"
#include "framework/mailbox.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "framework/util.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

list_node *agent_objects = nullptr;

namespace {

constexpr unsigned kDefaultAlarm = 30;  // while no poll period is set
constexpr int kBackoffSeconds = 900;    // the longest gap between attempts

struct queued_trap {
    std::size_t size;     // the request's total size
    unsigned char *mail;  // size + 4 bytes: the spare bytes of the length rule
};

char g_program[256] = "";
int g_queue = -1;  // the manager's queue id; -1 while not connected
bool g_connected = false;
volatile sig_atomic_t g_tick = 0;
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_poll = 0;  // seconds; 0 until set
int g_sets = 0;                    // 0 on, -1 off
int g_traps = 0;
int g_ignore_stop = 0;
int g_debug = 0;
int g_skip = 0;
int g_level = 0;
list_node *g_trap_queue = nullptr;

// A received mail as read_mail takes it: the destination field, the agent's
// 2048 bytes and a zero word.
constexpr std::size_t kMailBuffer = MAIL_AGENT_BUFSIZE + sizeof(long);

// Mails that came while the connect waited for its acknowledgement (a SET
// the manager forwarded to the owner of our objects, a probe, a stop): kept,
// oldest first, and handled by read_mail once connected.
struct kept_mail {
    std::vector<unsigned char> bytes;  // kMailBuffer bytes
    int length;                        // what mbox_receive returned
};
std::deque<kept_mail> g_kept;

void keep_mail(const unsigned char *buffer, int length) {
    try {
        g_kept.push_back({std::vector<unsigned char>(buffer, buffer + kMailBuffer), length});
    } catch (const std::bad_alloc &) {
        // Dropped: no memory for the copy.
    }
}

unsigned alarm_seconds() { return g_poll > 0 ? (unsigned)g_poll : kDefaultAlarm; }

void on_alarm(int) {
    g_tick = 1;
    alarm(alarm_seconds());
}

// The loop ends the agent; the alarm makes a blocking receive that was just
// being entered return soon.
void on_stop(int) {
    if (g_stop) return;
    g_stop = 1;
    alarm(1);
}

void drop_connection() {
    g_queue = -1;
    mbox_queue_id = -1;
    g_connected = false;
}

// Replies carry no payload: L 12, the record with its 4 spare bytes.
int reply(int qid, long command) {
    alignas(long) unsigned char rec[MAIL_PLAIN_LENGTH + 4] = {};
    return mail_send_command(qid, command, rec, MAIL_PLAIN_LENGTH);
}

// Sets or traps on or off: > 0 switches on (acknowledge), else off (refuse).
void switch_mail(int *sw, const mail_switch *m) {
    *sw = m->value > 0 ? 0 : -1;
    reply((int)m->head.sender, *sw == 0 ? MAIL_ACK : MAIL_REFUSE);
}

void send_queued_traps() {
    while (void *p = list_pop(&g_trap_queue, LIST_HEAD)) {
        auto *t = static_cast<queued_trap *>(p);
        mail_send_command(g_queue, MAIL_TRAP, t->mail, t->size);
        std::free(t->mail);
        delete t;
    }
}

void queue_trap(const unsigned char *mail, std::size_t size) {
    auto *t = new (std::nothrow) queued_trap{size, static_cast<unsigned char *>(std::malloc(size + 4))};
    if (!t || !t->mail || !list_add(&g_trap_queue, t, LIST_TAIL)) {
        if (t) std::free(t->mail);
        delete t;
        return;
    }
    std::memcpy(t->mail, mail, size + 4);
}

}  // namespace

void set_poll_interval(int seconds) { g_poll = seconds > 0 ? seconds : 1; }

int configure_sets(int value) {
    if (value != 0 && value != -1) return -1;
    g_sets = value;
    return 0;
}

int configure_traps(int value) {
    if (value != 0 && value != -1) return -1;
    g_traps = value;
    return 0;
}

void set_ignore_stop(int flag) { g_ignore_stop = flag ? 1 : 0; }

const char *agent_program() { return g_program; }
int agent_poll_interval() { return g_poll; }
int agent_debug() { return g_debug; }
int agent_connected() { return g_connected ? 1 : 0; }
int agent_backoff_level() { return g_level; }
int agent_queued_traps() { return list_count(&g_trap_queue); }

void agent_setup(const char *argv0) {
    const char *base = argv0 ? std::strrchr(argv0, '/') : nullptr;
    base = base ? base + 1 : (argv0 ? argv0 : "");
    std::snprintf(g_program, sizeof g_program, "%s", base);
    umask(027);
    set_owner_pid((long)getpid());
}

int agent_signals() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART anywhere: the tick must interrupt a blocking receive or pause.
    sa.sa_handler = SIG_IGN;
    sa.sa_flags = SA_NOCLDSTOP;
    int rc = sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_flags = 0;
    sa.sa_handler = on_alarm;
    if (rc == 0) rc = sigaction(SIGALRM, &sa, nullptr);
    sa.sa_handler = on_stop;
    if (rc == 0) rc = sigaction(SIGINT, &sa, nullptr);
    if (rc == 0) rc = sigaction(SIGTERM, &sa, nullptr);
    if (rc != 0) {
        log_message(stderr, "%s: Error on sigaction call, error %d  (SMUX3000)\n", g_program, errno);
        return -1;
    }
    return 0;
}

void agent_arm_alarm() { alarm(alarm_seconds()); }

bool agent_take_tick() {
    if (!g_tick) return false;
    g_tick = 0;
    return true;
}

bool agent_stop_requested() { return g_stop != 0; }

void agent_clear_tick() { g_tick = 0; }

void agent_raise_tick() { g_tick = 1; }

void agent_pause() {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &old);
    if (!g_tick && !g_stop) sigsuspend(&old);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

int agent_connect() {
    alignas(long) unsigned char rec[MAIL_AGENT_BUFSIZE + sizeof(long)] = {};
    auto *m = reinterpret_cast<mail_text *>(rec);
    std::size_t len = std::strlen(g_program);
    if (len > MAIL_AGENT_BUFSIZE - 32) len = MAIL_AGENT_BUFSIZE - 32;
    std::memcpy(m->text, g_program, len);
    if (mail_send_command(g_queue, MAIL_CONNECT, rec, mail_text_length(len)) < 0) return -1;
    // The acknowledgement is awaited until the next tick interrupts the receive.
    // Replies are not matched, so any acknowledge ends the wait; a refuse
    // fails it. Other mails are not answers: they are kept for read_mail.
    for (;;) {
        int got = mbox_receive(getpid(), rec, MAIL_AGENT_BUFSIZE, 0);
        if (got < 0) {
            log_message(stderr, "%s: Receive failed: %s  (SMUX3004)\n", g_program, mbox_strerror());
            return -1;
        }
        if (got == 0) return -1;
        if (m->head.command == MAIL_ACK) return 0;
        if (m->head.command == MAIL_REFUSE) return -1;
        keep_mail(rec, got);
    }
}

int agent_reconnect() {
    if (++g_skip <= g_level) return -1;
    g_skip = 0;
    if (g_poll > 0 && g_level < kBackoffSeconds / g_poll) ++g_level;
    g_queue = mbox_open("SMUX_PEER");
    if (g_queue < 0) {
        drop_connection();
        return -1;
    }
    if (agent_connect() != 0) {
        drop_connection();
        return -1;
    }
    g_connected = true;
    g_level = 0;
    send_queued_traps();
    return 0;
}

int agent_disconnect() {
    alignas(long) unsigned char rec[MAIL_AGENT_BUFSIZE + sizeof(long)] = {};
    auto *m = reinterpret_cast<mail_text *>(rec);
    std::size_t len = std::strlen(g_program);
    if (len > MAIL_AGENT_BUFSIZE - 32) len = MAIL_AGENT_BUFSIZE - 32;
    std::memcpy(m->text, g_program, len);
    return mail_send_command(g_queue, MAIL_DISCONNECT, rec, mail_text_length(len));
}

int read_mail() {
    alignas(long) unsigned char buf[kMailBuffer];
    int got;
    if (!g_kept.empty()) {
        std::memcpy(buf, g_kept.front().bytes.data(), kMailBuffer);
        got = g_kept.front().length;
        g_kept.pop_front();
    } else {
        got = mbox_receive(getpid(), buf, MAIL_AGENT_BUFSIZE, 0);
    }
    if (got < 0) {
        log_message(stderr, "%s: Receive failed: %s  (SMUX3004)\n", g_program, mbox_strerror());
        return -1;
    }
    if (got == 0) return 0;
    auto *m = reinterpret_cast<mail_message *>(buf);
    switch (m->command) {
    case MAIL_STOP:
        if (!g_ignore_stop) return 1;
        drop_connection();
        return 0;
    case MAIL_PROBE:
        reply(g_queue, MAIL_ACK);
        return 0;
    case MAIL_DEBUG:
        g_debug = !g_debug;
        log_message(stderr, "read_mail: received DEBUG %s\n", g_debug ? "on" : "off");
        std::fflush(stderr);
        return 0;
    case MAIL_ACK:
    case MAIL_REFUSE:
        return 0;
    case MAIL_SHUTDOWN_ALL:
        return MAIL_SHUTDOWN_ALL;
    case MAIL_SETS:
        switch_mail(&g_sets, reinterpret_cast<mail_switch *>(buf));
        return 0;
    case MAIL_TRAPS:
        switch_mail(&g_traps, reinterpret_cast<mail_switch *>(buf));
        return 0;
    case MAIL_SET: {
        int rc = apply_set(reinterpret_cast<set_request *>(buf), sizeof buf);
        reply((int)m->sender, rc == 0 ? MAIL_ACK : MAIL_REFUSE);
        return 0;
    }
    default:
        log_message(stderr, "%s: Unknown mail command: %d  (SMUX3006)\n", g_program, (int)m->command);
        return -1;
    }
}

int apply_set(set_request *req, std::size_t room) {
    if (g_sets != 0) return -1;
    char subpath[MAIL_SUBPATH_SIZE + 1];
    std::memcpy(subpath, req->subpath, MAIL_SUBPATH_SIZE);
    subpath[MAIL_SUBPATH_SIZE] = '\0';
    registry_object *obj = find_obj(&agent_objects, 0, subpath);
    if (!obj) return -1;
    if (req->item < 0 || req->item >= obj->item_count) return -1;
    registry_item *item = &obj->items[req->item];
    if (item->state != REG_ENABLED || item->access == REG_RD) return -1;

    unsigned char *value = reinterpret_cast<unsigned char *>(req) + SET_REQUEST_VALUE_OFFSET;
    int rc = 0;
    if (item->set_action) {
        rc = item->set_action(req->operation, obj, item, value);
        if (rc == -1) return -1;
    } else if (req->operation == SET_OP_COMMIT) {
        // The item's whole maximum size, but never past the received buffer.
        std::size_t have = room > SET_REQUEST_VALUE_OFFSET ? room - SET_REQUEST_VALUE_OFFSET : 0;
        std::size_t n = item->max_size < have ? item->max_size : have;
        unsigned char *dst = registry_item_value(item);
        std::memcpy(dst, value, n);
        std::memset(dst + n, 0, item->max_size - n);
    }
    if (rc == 0) log_data(obj);
    return 0;
}

int send_trap(registry_object *object, const long *items, int count, const char *text,
              int trap_number) {
    if (g_traps != 0) return 0;
    if (!text) text = "";
    int tlen = std::snprintf(nullptr, 0, vnl_package.trap_text, trap_number, text);
    if (tlen < 0) return -1;
    std::string formatted((std::size_t)tlen, '\0');
    std::snprintf(formatted.data(), formatted.size() + 1, vnl_package.trap_text, trap_number, text);

    bool listed = object && count > 0 && items;
    std::size_t n = listed ? (std::size_t)count : 0;
    std::size_t size = trap_request_size(formatted.size(), n);
    auto *mail = static_cast<unsigned char *>(std::calloc(1, size + 4));
    if (!mail) return -1;
    auto *t = reinterpret_cast<trap_request *>(mail);
    if (object) std::memcpy(t->subpath, object->subpath, strnlen(object->subpath, MAIL_SUBPATH_SIZE - 1));
    t->trap_number = trap_number;
    t->total_size = (long)size;
    t->item_count = (long)n;
    if (listed) {
        t->instance_count = object->instance_count;
        std::memcpy(t->instance, object->instance, sizeof t->instance);
        std::memcpy(mail + TRAP_REQUEST_ITEMS_OFFSET, items, 4 * n);
    }
    std::memcpy(mail + TRAP_REQUEST_ITEMS_OFFSET + 4 * n, formatted.data(), formatted.size());

    int rc;
    if (g_connected) {
        rc = mail_send_command(g_queue, MAIL_TRAP, mail, size);
    } else {
        if (vnl_package.trap_mail_line) log_message(stderr, "%s", vnl_package.trap_mail_line);
        std::string command = std::string("/bin/mailx -s '") + vnl_package.trap_mail_subject + "' root";
        rc = send_mail(command.c_str(), (formatted + "\n").c_str());
        queue_trap(mail, size);
    }
    std::free(mail);
    return rc;
}
