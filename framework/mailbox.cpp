/*
 * Passes mails between processes over one System V message queue whose key comes from ftok.
 * mbox_create or mbox_open stores the queue id that mbox_receive and mail_to_mbox work on, so one
 * of them has to succeed first. The mail functions fill in the address fields and leave the
 * transfer to mbox_send. A failed open, removal, send or receive keeps its errno in g_last_errno
 * for mbox_strerror.
 */
#include "framework/mailbox.h"

#include "framework/log.h"
#include "framework/package.h"
#include "vnl/vnl_path.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

int mbox_queue_id = -1;
int mbox_send_wait_ms = 10000;
int (*mail_reply_wait)() = nullptr;

namespace {
long g_receive_type = 0;  // fixed on the first receive of the process
int g_last_errno = 0;

void pause_ms(int ms) {
    struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}
}  // namespace

key_t mbox_key() {
    std::string dir = vnl_path(vnl_package.directory);
    return ftok(dir.c_str(), vnl_package.project_id);
}

int mbox_create() {
    int qid = msgget(mbox_key(), IPC_CREAT | 0600);
    if (qid < 0) {
        log_message(stderr, "msgget failed, errno = %d\n", errno);
        return -1;
    }
    struct msqid_ds ds;
    if (msgctl(qid, IPC_STAT, &ds) < 0) {
        log_message(stderr, "msgctl IPC_STAT failed, errno = %d\n", errno);
    } else {
        // Enlarging the queue is optional: when it fails, the error is logged and the id is still
        // stored and returned.
        ds.msg_qbytes += 4096;
        if (msgctl(qid, IPC_SET, &ds) < 0)
            log_message(stderr, "msgctl IPC_SET failed, errno = %d\n", errno);
    }
    mbox_queue_id = qid;
    return qid;
}

int mbox_open(const char *) {
    int qid = msgget(mbox_key(), 0);
    if (qid < 0) {
        g_last_errno = errno;
        return -1;
    }
    mbox_queue_id = qid;
    return qid;
}

int mbox_remove(int qid) {
    if (msgctl(qid, IPC_RMID, nullptr) < 0) {
        g_last_errno = errno;
        return -1;
    }
    return 0;
}

int mbox_send(int qid, void *record, std::size_t length) {
    // The caller's alarm is suspended during the send and re-armed afterwards with the seconds it
    // had left, so time spent waiting here does not count against it.
    unsigned left = alarm(0);
    // Bounded where the target blocks for good: a full queue whose reader
    // died would otherwise hang the sender.
    int waited = 0, rc;
    for (;;) {
        rc = msgsnd(qid, record, length, IPC_NOWAIT);
        if (rc == 0) break;
        if (errno == EINTR) continue;
        // With the limit at 10000, a queue that stays full is tried 501 times with 500 pauses
        // between. A pause cut short by a signal still counts as 20 ms.
        if (errno != EAGAIN || waited >= mbox_send_wait_ms) break;
        pause_ms(20);
        waited += 20;
    }
    int saved = errno;
    if (left) alarm(left);
    if (rc < 0) {
        g_last_errno = saved;
        errno = saved;
        return -1;
    }
    return (int)length;
}

int mbox_receive(long caller_id, void *buffer, std::size_t size, int no_wait) {
    // Chosen once: a first caller that passes the queue id reads type 1, any other reads its own
    // pid. Later calls keep that type whatever caller_id they pass.
    if (g_receive_type == 0) g_receive_type = caller_id == mbox_queue_id ? 1 : (long)getpid();
    std::memset(buffer, 0, size + sizeof(long));
    ssize_t n = msgrcv(mbox_queue_id, buffer, size, g_receive_type, no_wait ? IPC_NOWAIT : 0);
    if (n < 0) {
        g_last_errno = errno;
        if (errno == ENOMSG || errno == EINTR) return 0;
        return -1;
    }
    return (int)n;
}

const char *mbox_strerror() { return std::strerror(g_last_errno); }

int mail_send_command(int qid, long command, void *record, std::size_t length) {
    auto *m = static_cast<mail_message *>(record);
    m->destination = MAIL_MANAGER;
    m->sender = (long)getpid();
    m->command = command;
    return mbox_send(qid, record, length) < 0 ? -1 : 0;
}

int mail_to_mbox(long destination, long command, void *record, std::size_t length, int wait) {
    auto *m = static_cast<mail_message *>(record);
    m->destination = destination;
    m->sender = mbox_queue_id;
    m->command = command;
    if (mbox_send(mbox_queue_id, record, length) < 0) return -1;
    if (!wait) return 0;
    if (!mail_reply_wait) return -1;
    return mail_reply_wait() == MAIL_ACK ? 0 : -1;
}
