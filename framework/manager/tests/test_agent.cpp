// Test agent for the manager's tests: connects, owns one registry object and
// answers SETs as told; every event is a line (time in seconds, text) in $VARNEL_ROOT/tmp/agent-NAME.log.
//
//   vnl_manager_test_agent [-n NAME] [-m ack|refuse|silent] [-d MS] [-o GROUP/NAME] [-t] [args...]
//     -d MS   wait before answering a SET
//     -t      on a SET test, first mail the manager a trap (25) and a debug (14) mail
//   vnl_manager_test_agent --send COMMAND [TEXT [SENDER]]
//     one mail to the manager: TEXT at offset 12 (connect, disconnect, dump)
//     or a trap's text (25); SENDER replaces the sender field
#include "framework/log.h"
#include "framework/mailbox.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "vnl/vnl_path.h"

#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/msg.h>
#include <unistd.h>

namespace {

// Written by the SIGTERM handler and polled by the main loop and sleep_ms; volatile sig_atomic_t
// is the type a signal handler may portably write.
volatile sig_atomic_t g_term = 0;
std::string g_name;
std::string g_log;
// The manager's queue; it stays -1 until mbox_open succeeds, and leave() then sends no disconnect.
int g_queue = -1;

void on_term(int) { g_term = 1; }
// The body is empty on purpose: without a handler SIGALRM would kill the process, with one it just
// interrupts the receive that waits for the connect answer.
void on_alarm(int) {}

void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Builds the whole line first and appends it with one write on an O_APPEND descriptor, so lines of
// several processes in the same log do not mix. A log that cannot be opened drops the line
// silently.
void note(const char *format, ...) {
    char line[1024];
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int stamp = std::snprintf(line, sizeof line, "%ld.%03ld ", (long)now.tv_sec, now.tv_nsec / 1000000L);
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line + stamp, sizeof line - 1 - stamp, format, ap);
    va_end(ap);
    if (n < 0) return;
    n += stamp;
    // vsnprintf returns the length it wanted, not the length it wrote, so a long message gives n
    // past the buffer. The cut to 1022 puts the newline over the terminating NUL, and the line is
    // at most 1023 bytes.
    if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
    line[n++] = '\n';
    int fd = open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, line, (size_t)n);  // one write per line
    (void)w;
    close(fd);
}

// nanosleep leaves the remaining time in ts, so another signal only resumes the wait, while
// SIGTERM ends it early. 1500 ms becomes 1 s and 500000000 ns.
void sleep_ms(int ms) {
    struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && !g_term) {
    }
}

// Ends the agent once the log is set up: logs the reason, tells the manager by name if the queue
// was opened, and exits with 0 even for a failure, so the reason is found in the log and not in
// the status.
[[noreturn]] void leave(const char *why) {
    note("%s pid=%d", why, (int)getpid());
    // The bytes are used through mail structures with long fields, hence the alignment.
    alignas(long) unsigned char rec[MAIL_AGENT_BUFSIZE + 8] = {};
    std::snprintf(reinterpret_cast<mail_text *>(rec)->text, 256, "%s", g_name.c_str());
    if (g_queue >= 0) mail_send_command(g_queue, MAIL_DISCONNECT, rec, mail_text_length(g_name.size()));
    std::exit(0);
}

// Needs argc of at least 3, which main checks. Returns 0 when sent, 2 without the manager's queue,
// 64 for a text that is too long and 3 when the send fails.
int send_to_manager(int argc, char **argv) {
    long command = std::atol(argv[2]);
    const char *text = argc > 3 ? argv[3] : "";
    int q = mbox_open("SMUX_PEER");
    if (q < 0) return 2;
    alignas(long) unsigned char rec[MAIL_MANAGER_BUFSIZE + 8] = {};
    std::size_t length = MAIL_PLAIN_LENGTH;
    if (command == MAIL_TRAP) {
        auto *t = reinterpret_cast<trap_request *>(rec);
        std::snprintf(t->subpath, sizeof t->subpath, "test/trap");
        t->trap_number = 1234;
        std::size_t n = std::strlen(text);
        std::memcpy(reinterpret_cast<char *>(rec) + TRAP_REQUEST_ITEMS_OFFSET, text, n + 1);
        // The size field inside the mail and the length handed to the send are the same number,
        // computed for n characters and no item indices.
        t->total_size = (long)trap_request_size(n, 0);
        length = (std::size_t)t->total_size;
    } else if (argc > 3) {
        std::size_t n = std::strlen(text);
        // The text starts at offset 12 and takes its NUL along, so the longest one accepted ends
        // at 12 + (MAIL_MANAGER_BUFSIZE - 20) + 1, seven bytes before the limit.
        if (n > MAIL_MANAGER_BUFSIZE - 20) return 64;
        std::memcpy(reinterpret_cast<mail_text *>(rec)->text, text, n + 1);
        length = mail_text_length(n);
    }
    // mail_send_command has no parameter for the sender, so a chosen sender needs the head filled
    // in here and the plain mbox_send.
    if (argc > 4) {
        auto *m = reinterpret_cast<mail_message *>(rec);
        m->destination = MAIL_MANAGER;
        m->sender = std::atol(argv[4]);
        m->command = command;
        return mbox_send(q, rec, length) < 0 ? 3 : 0;
    }
    return mail_send_command(q, command, rec, length) < 0 ? 3 : 0;
}

// Memory behind the object's four items, 20 bytes in all; make_object passes this size to
// create_obj and points each item at its field.
struct test_data {
    std::uint32_t value;
    char text[8];
    std::uint32_t read_only;
    std::uint32_t disabled;
};

// Builds the object in memory, writes it to the registry with log_data and frees it; nothing is
// kept for later SETs, which are logged but do not change the values. A failure is logged and the
// agent runs on.
void make_object(const char *subpath) {
    std::string path = std::string(vnl_package.registry_root) + "/" + subpath;
    registry_object *obj = create_obj(nullptr, next_object_key(), path.c_str(), 0, sizeof(test_data), 4);
    if (!obj) {
        note("object %s not made", subpath);
        return;
    }
    auto *d = reinterpret_cast<test_data *>(obj->data);
    d->value = 7;
    std::strcpy(d->text, "seven");
    // One item for each case a SET can meet: a writable number, a writable string of 8 bytes, a
    // read-only number, and a number that is writable but disabled.
    item_init(0, &obj->items[0], "vnlTestValue", 4, REG_UNSIGNED, REG_RDWR, REG_ENABLED, &d->value, nullptr);
    item_init(1, &obj->items[1], "vnlTestString", 8, REG_STRING, REG_RDWR, REG_ENABLED, d->text, nullptr);
    item_init(2, &obj->items[2], "vnlTestRo", 4, REG_UNSIGNED, REG_RD, REG_ENABLED, &d->read_only, nullptr);
    item_init(3, &obj->items[3], "vnlTestOff", 4, REG_UNSIGNED, REG_RDWR, REG_DISABLED, &d->disabled, nullptr);
    note(log_data(obj) == 0 ? "object %s written" : "object %s not written", subpath);
    std::free(obj);
}

}  // namespace

int main(int argc, char **argv) {
    // Handled before the log and the signal handlers are set up, so a one-shot mail leaves no
    // agent log and no connection.
    if (argc >= 3 && std::strcmp(argv[1], "--send") == 0) return send_to_manager(argc, argv);

    const char *base = std::strrchr(argv[0], '/');
    // The program's base name is the default, so a copy started under another name logs and
    // connects under that name unless -n is given.
    g_name = base ? base + 1 : argv[0];
    std::string mode = "ack", object;
    int delay_ms = 0;
    bool side_mails = false;
    // Unknown arguments, and an option whose value is missing, are skipped here but still show up
    // in the start line below.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-n") && i + 1 < argc) g_name = argv[++i];
        else if (!std::strcmp(argv[i], "-m") && i + 1 < argc) mode = argv[++i];
        else if (!std::strcmp(argv[i], "-d") && i + 1 < argc) delay_ms = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "-o") && i + 1 < argc) object = argv[++i];
        else if (!std::strcmp(argv[i], "-t")) side_mails = true;
    }
    g_log = std::string(vnl_root()) + "/tmp/agent-" + g_name + ".log";
    std::string args;
    // The bar keeps argument borders visible: arguments a and "b c" are logged as a|b c.
    for (int i = 0; i < argc; ++i) args += std::string(i ? "|" : "") + argv[i];
    char cwd[512] = "";
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    note("start pid=%d argv=%s cwd=%s path=%s", (int)getpid(), args.c_str(), cwd,
         std::getenv("PATH") ? std::getenv("PATH") : "");

    // The zeroed flags leave SA_RESTART out, so a signal can break a blocking call and the loop
    // gets to look at g_term.
    struct sigaction sa{};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    set_owner_pid(getpid());

    // The manager may still be starting: 100 tries with 50 ms between them wait about 5 seconds
    // for its queue.
    for (int i = 0; i < 100 && g_queue < 0; ++i) {
        g_queue = mbox_open("SMUX_PEER");
        if (g_queue < 0) sleep_ms(50);
    }
    if (g_queue < 0) leave("no queue");
    alignas(long) unsigned char buf[MAIL_AGENT_BUFSIZE + 8] = {};
    std::snprintf(reinterpret_cast<mail_text *>(buf)->text, 256, "%s", g_name.c_str());
    if (mail_send_command(g_queue, MAIL_CONNECT, buf, mail_text_length(g_name.size())) < 0) leave("no send");
    // Limits the wait for the answer to 5 seconds; alarm(0) then cancels it so that it cannot
    // interrupt a later receive.
    alarm(5);
    int got = mbox_receive(getpid(), buf, MAIL_AGENT_BUFSIZE, 0);
    alarm(0);
    // Any first mail other than MAIL_ACK counts as not connected, but the agent goes on to its
    // object and the loop either way.
    bool acked = got > 0 && reinterpret_cast<mail_message *>(buf)->command == MAIL_ACK;
    note(acked ? "connected pid=%d" : "not connected pid=%d", (int)getpid());
    if (!object.empty()) make_object(object.c_str());

    while (!g_term) {
        got = mbox_receive(getpid(), buf, MAIL_AGENT_BUFSIZE, 0);
        if (got < 0) leave("receive failed");
        if (got == 0) continue;
        auto *m = reinterpret_cast<mail_message *>(buf);
        switch (m->command) {
        case MAIL_SET: {
            auto *r = reinterpret_cast<set_request *>(buf);
            // The value's length is what total_size holds beyond 264: a total of 268 gives 4. At
            // zero or below, the hex text stays empty.
            long len = r->total_size - 264;
            std::uint32_t u = 0;
            // u shows the first four value bytes as a number whatever the item's type, so it means
            // something for numeric items only; hex shows up to 64 bytes.
            std::memcpy(&u, r->value, 4);
            std::string hex;
            for (long i = 0; i < len && i < 64; ++i) {
                char h[4];
                std::snprintf(h, sizeof h, "%02x", r->value[i]);
                hex += h;
            }
            note("set op=%ld item=%ld owner=%ld sub=%s len=%ld u=%u hex=%s", r->operation, r->item, r->owner,
                 r->subpath, len, (unsigned)u, hex.c_str());
            // These go out before the delay and the answer, so they reach the manager while its
            // SET test is still unanswered.
            if (side_mails && r->operation == SET_OP_TEST) {
                alignas(long) unsigned char t[512] = {};
                auto *trap = reinterpret_cast<trap_request *>(t);
                std::snprintf(trap->subpath, sizeof trap->subpath, "%s", object.c_str());
                trap->trap_number = 4321;
                std::strcpy(reinterpret_cast<char *>(t) + TRAP_REQUEST_ITEMS_OFFSET, "side trap");
                // 9 is the length of "side trap"; the two must change together.
                trap->total_size = (long)trap_request_size(9, 0);
                mail_send_command(g_queue, MAIL_TRAP, t, (std::size_t)trap->total_size);
                alignas(long) unsigned char d[16] = {};
                mail_send_command(g_queue, MAIL_DEBUG, d, MAIL_PLAIN_LENGTH);
            }
            if (delay_ms) sleep_ms(delay_ms);
            // Only "ack" accepts; any other mode except "silent" refuses, a misspelt one too. The
            // answer goes to the sender named in the SET, not to g_queue.
            if (mode != "silent") {
                alignas(long) unsigned char reply[16] = {};
                mail_send_command((int)r->head.sender, mode == "ack" ? MAIL_ACK : MAIL_REFUSE, reply,
                                  MAIL_PLAIN_LENGTH);
                note("replied %s", mode.c_str());
            }
            break;
        }
        // leave() does not return, so these cases cannot fall through into the next.
        case MAIL_STOP: leave("stop");
        case MAIL_SHUTDOWN_ALL: leave("shutdown-all");
        default: note("mail %ld", m->command); break;
        }
    }
    // Reached only through g_term, as the loop's other ways out call leave() themselves.
    leave("term");
}
