// Test tool: plays a package manager or an agent on the package queue.
//   mbox_tool serve N        create the queue, handle N mails (connect is acknowledged), remove it
//   mbox_tool connect NAME   open the queue, connect as NAME, wait 5 s for the acknowledgement
#include "framework/log.h"
#include "framework/mailbox.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <sys/msg.h>
#include <unistd.h>

// Runs one side of a mail exchange, chosen by the first argument. The serving side loops over
// received mails, prints each one and answers connects, then drains and removes its queue; the
// connecting side sends one mail and waits for the reply under an alarm. The exit status tells the
// outcome: 0 for a finished run, 1 to 4 for the step that failed, 64 for bad usage.
static volatile sig_atomic_t g_stop = 0;
// Empty on purpose: the default action of SIGALRM would end the process, while a handler only
// interrupts the wait.
static void on_alarm(int) {}
static void on_term(int) { g_stop = 1; }

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: mbox_tool serve N | connect NAME\n");
        return 64;
    }
    // Zeroed flags mean no SA_RESTART, so a signal can break a blocking receive.
    struct sigaction sa{};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    if (std::strcmp(argv[1], "serve") == 0) {
        int q = mbox_create();
        if (q < 0) return 1;
        std::printf("queue %d\n", q);
        // Piped output is block buffered; flushing lets a reader see the line at once.
        std::fflush(stdout);
        for (int i = 0, n = std::atoi(argv[2]); i < n && !g_stop;) {
            alignas(long) unsigned char in[MAIL_MANAGER_BUFSIZE + 4];
            int got = mbox_receive(q, in, MAIL_MANAGER_BUFSIZE, 0);
            if (got < 0) {
                log_message(stderr, "%s: Receive failed: %s  (SMUX3004)\n", "mbox_tool", mbox_strerror());
                break;
            }
            // Not counted as a mail; going round again also rechecks g_stop.
            if (got == 0) continue;
            ++i;
            auto *m = reinterpret_cast<mail_text *>(in);
            std::printf("mail command=%ld sender=%ld length=%d text=%s\n", m->head.command, m->head.sender,
                        got, m->head.command == MAIL_CONNECT ? m->text : "");
            std::fflush(stdout);
            if (m->head.command == MAIL_CONNECT) {
                alignas(long) unsigned char ack[16] = {};
                mail_to_mbox(m->head.sender, MAIL_ACK, ack, MAIL_PLAIN_LENGTH, 0);
            }
        }
        // Let the last replies be taken before the queue goes away.
        for (int waited = 0; waited < 5000; waited += 10) {
            struct msqid_ds ds;
            // Polls every 10 ms for up to 5 seconds, and stops early once the queue is empty or
            // gone.
            if (msgctl(q, IPC_STAT, &ds) < 0 || ds.msg_qnum == 0) break;
            usleep(10 * 1000);
        }
        mbox_remove(q);
        return 0;
    }
    if (std::strcmp(argv[1], "connect") == 0) {
        log_init(argv[0]);
        int q = mbox_open("SMUX_PEER");
        if (q < 0) {
            log_message(stderr, "no queue\n");
            return 2;
        }
        alignas(long) unsigned char rec[MAIL_AGENT_BUFSIZE + 4] = {};
        std::snprintf(reinterpret_cast<mail_text *>(rec)->text, 256, "%s", argv[2]);
        if (mail_send_command(q, MAIL_CONNECT, rec, mail_text_length(std::strlen(argv[2]))) < 0) return 3;
        alarm(5);
        int got = mbox_receive(getpid(), rec, MAIL_AGENT_BUFSIZE, 0);
        // Cancels the alarm if the reply came before it fired.
        alarm(0);
        if (got > 0 && reinterpret_cast<mail_message *>(rec)->command == MAIL_ACK) {
            log_message(stderr, "acknowledged\n");
            return 0;
        }
        log_message(stderr, "no acknowledgement\n");
        return 4;
    }
    return 64;
}
