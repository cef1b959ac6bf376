/*
 * Exercises the message queue between the manager and its agents against a real System V queue.
 * The fixture makes a new queue for each test, the tests send through the mail functions, and the
 * raw bytes are then taken off the queue and compared with fixed offsets, or read by mbox_receive.
 * Mail to the manager has type MAIL_MANAGER, and mail to an agent has the agent's process id as
 * its type. The queue and the global mbox_queue_id outlive a single call, so setup and teardown
 * must clear both.
 */
#include "framework/mailbox.h"

#include "tests/support/test_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Reads the effective capability mask and tests bit 24, CAP_SYS_RESOURCE. If the status file can't
// be opened or has no such line, the mask stays 0 and the answer is false.
bool has_sys_resource() {
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    unsigned long long cap = 0;
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "CapEff: %llx", &cap) == 1) break;
    if (f) fclose(f);
    return cap & (1ULL << 24);
}

// A fresh queue for each test; removed afterwards.
class Mailbox : public ::testing::Test {
protected:
    void SetUp() override {
        // With flags 0, msgget only looks the key up. A queue left by an earlier run is removed
        // first, so that old messages and an old byte limit can't reach this test.
        int old = msgget(mbox_key(), 0);
        if (old >= 0) msgctl(old, IPC_RMID, nullptr);
        qid = mbox_create();
        ASSERT_GE(qid, 0);
    }
    void TearDown() override {
        msgctl(qid, IPC_RMID, nullptr);
        mbox_queue_id = -1;
    }
    // The raw message as it stands on the queue: type, then its text bytes.
    std::vector<unsigned char> take(long type, long *mtype) {
        // msgrcv stores the type as a long in front of the text, and its size argument counts the
        // text alone; hence the subtraction here and the erase below. IPC_NOWAIT turns a missing
        // message into a test failure instead of a hang. After a failed receive n is -1 and an
        // empty vector is returned.
        std::vector<unsigned char> buf(8192);
        ssize_t n = msgrcv(qid, buf.data(), buf.size() - sizeof(long), type, IPC_NOWAIT);
        EXPECT_GE(n, 0) << strerror(errno);
        std::memcpy(mtype, buf.data(), sizeof(long));
        buf.erase(buf.begin(), buf.begin() + sizeof(long));
        buf.resize(n < 0 ? 0 : n);
        return buf;
    }
    // Offsets are those of the whole record, whose first 4 bytes are the destination and travel as
    // the message type. Record offset 8, the command, is thus text byte 4. The layout assumes a
    // long of 4 bytes.
    static long at(const std::vector<unsigned char> &text, std::size_t record_offset) {
        long v;
        std::memcpy(&v, text.data() + record_offset - 4, 4);  // text starts at offset 4
        return v;
    }
    int qid = -1;
};

}  // namespace

TEST_F(Mailbox, QueueModeAndByteLimit) {
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(qid, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
    // The default limit is the system's msgmnb; create adds 4096 to it.
    FILE *f = fopen("/proc/sys/kernel/msgmnb", "r");
    ASSERT_NE(f, nullptr);
    unsigned long mnb = 0;
    ASSERT_EQ(fscanf(f, "%lu", &mnb), 1);
    fclose(f);
    // Raising the limit past msgmnb needs CAP_SYS_RESOURCE; without it the
    // queue keeps the default and is still used (the Part's rule).
    if (has_sys_resource()) {
        EXPECT_EQ(ds.msg_qbytes, mnb + 4096);
    } else {
        EXPECT_EQ(ds.msg_qbytes, mnb);
    }
    // Opening finds the queue that create made, so both give the same id.
    EXPECT_EQ(mbox_open("SMUX_PEER"), qid);
}

TEST_F(Mailbox, EveryCommandOnTheWire) {
    // The length leaves out the leading type: a plain mail of 12 bytes covers the fields at record
    // offsets 4, 8 and 12. For mails with text, the argument of mail_text_length is the string's
    // length, 8 for "vokhostd" and 9 for "host/misc".
    struct Case {
        long command;
        std::size_t length;
        bool from_agent;
    } cases[] = {
        {MAIL_STOP, 12, false},       {MAIL_PROBE, 12, false},   {MAIL_DEBUG, 12, false},
        {MAIL_ACK, 12, false},        {MAIL_REFUSE, 12, false},  {MAIL_SHUTDOWN_ALL, 12, false},
        {MAIL_SETS, 12, false},       {MAIL_TRAPS, 12, false},   {MAIL_CONNECT, mail_text_length(8), true},
        {MAIL_DISCONNECT, mail_text_length(8), true},
        {MAIL_DUMP, mail_text_length(9), false},
    };
    for (const auto &c : cases) {
        alignas(long) unsigned char rec[64] = {};
        auto *head = reinterpret_cast<mail_message *>(rec);
        if (c.command == MAIL_SETS || c.command == MAIL_TRAPS) reinterpret_cast<mail_switch *>(rec)->value = 1;
        if (c.command == MAIL_CONNECT || c.command == MAIL_DISCONNECT)
            std::strcpy(reinterpret_cast<mail_text *>(rec)->text, "vokhostd");
        if (c.command == MAIL_DUMP) std::strcpy(reinterpret_cast<mail_text *>(rec)->text, "host/misc");
        // Stands for an agent's process id; no such process is needed, because the test takes the
        // mail off the queue itself.
        long dest = 4242;
        if (c.from_agent) {
            ASSERT_EQ(mail_send_command(qid, c.command, rec, c.length), 0);
            dest = MAIL_MANAGER;
        } else {
            ASSERT_EQ(mail_to_mbox(dest, c.command, rec, c.length, 0), 0);
        }
        // The send functions fill in the destination in the caller's own record, so the buffer
        // passed to them must be writable.
        EXPECT_EQ(head->destination, dest);
        long mtype;
        auto text = take(dest, &mtype);
        SCOPED_TRACE(c.command);
        EXPECT_EQ(mtype, dest);
        ASSERT_EQ(text.size(), c.length);
        // The sender field depends on the direction: an agent puts its process id there, the
        // manager the queue id. An agent can therefore be answered through the sender field.
        EXPECT_EQ(at(text, 4), c.from_agent ? (long)getpid() : (long)qid);
        EXPECT_EQ(at(text, 8), c.command);
        if (c.command == MAIL_SETS || c.command == MAIL_TRAPS) { EXPECT_EQ(at(text, 12), 1); }
        if (c.from_agent) { EXPECT_STREQ(reinterpret_cast<const char *>(text.data() + 8), "vokhostd"); }
        if (c.command == MAIL_DUMP) { EXPECT_STREQ(reinterpret_cast<const char *>(text.data() + 8), "host/misc"); }
    }
}

TEST_F(Mailbox, SetAndTrapRequestsOnTheWire) {
    // A set of a 6-byte string value.
    std::vector<unsigned char> sbuf(set_request_size(6) + 4);
    auto *set = reinterpret_cast<set_request *>(sbuf.data());
    set->owner = 777;
    std::strcpy(set->subpath, "host/misc");
    set->operation = SET_OP_TEST;
    set->total_size = set_request_size(6);
    set->item = 3;
    std::memcpy(set->value, "hello", 6);
    ASSERT_EQ(mail_to_mbox(777, MAIL_SET, set, set->total_size, 0), 0);
    long mtype;
    auto text = take(777, &mtype);
    ASSERT_EQ(text.size(), 270u);
    EXPECT_EQ(at(text, 8), MAIL_SET);
    EXPECT_EQ(at(text, 12), 777);
    // The sub-path lies at record offset 116 and the value at 260; taking off 4 gives their places
    // in the received text.
    EXPECT_STREQ(reinterpret_cast<const char *>(text.data() + 116 - 4), "host/misc");
    EXPECT_EQ(at(text, 176), SET_OP_TEST);
    EXPECT_EQ(at(text, 244), 270);
    EXPECT_EQ(at(text, 248), 3);
    EXPECT_STREQ(reinterpret_cast<const char *>(text.data() + 260 - 4), "hello");

    // A trap with two items, and one without any: text right at 260.
    for (long n : {2L, 0L}) {
        const char *msg = "Derodaruvo Zezaro Trap-ID=11003\n\nfan";
        std::size_t total = trap_request_size(std::strlen(msg), n);
        std::vector<unsigned char> tbuf(total + 4);
        auto *trap = reinterpret_cast<trap_request *>(tbuf.data());
        std::strcpy(trap->subpath, "host/misc");
        trap->trap_number = 11003;
        trap->instance_count = n ? 1 : 0;
        trap->instance[0] = n ? 5 : 0;
        trap->total_size = total;
        trap->item_count = n;
        for (long i = 0; i < n; ++i) trap->items[i] = 8 + i;
        // The message follows the last item directly. With two items, 8 and 9 stand at 260 and 264
        // and the text starts at 268; with none it starts at 260.
        std::strcpy(reinterpret_cast<char *>(tbuf.data()) + 260 + 4 * n, msg);
        ASSERT_EQ(mail_send_command(qid, MAIL_TRAP, trap, total), 0);
        auto t = take(MAIL_MANAGER, &mtype);
        ASSERT_EQ(t.size(), total);
        EXPECT_EQ(at(t, 176), 11003);
        EXPECT_EQ(at(t, 180), n ? 5 : 0);
        EXPECT_EQ(at(t, 240), n ? 1 : 0);
        EXPECT_EQ(at(t, 244), (long)total);
        EXPECT_EQ(at(t, 248), n);
        if (n) { EXPECT_EQ(at(t, 264), 9); }
        EXPECT_STREQ(reinterpret_cast<const char *>(t.data() + 260 + 4 * n - 4), msg);
    }
}

TEST_F(Mailbox, TwoProcessesExchangeByProcessId) {
    pid_t child = fork();
    if (child == 0) {
        // The agent: opens the existing queue, connects, waits for its reply.
        mbox_queue_id = -1;
        int q = mbox_open("SMUX_PEER");
        alignas(long) unsigned char rec[64] = {};
        std::strcpy(reinterpret_cast<mail_text *>(rec)->text, "agent1");
        // The child leaves through _exit, so that it doesn't run the parent's test cleanup. Status
        // 2 means that opening or sending failed, 3 that the reply was wrong.
        if (q < 0 || mail_send_command(q, MAIL_CONNECT, rec, mail_text_length(6)) < 0) _exit(2);
        alignas(long) unsigned char in[MAIL_AGENT_BUFSIZE + 4];
        // Ends the child if no reply comes. Alarms are not inherited across fork, so the parent
        // sets its own.
        alarm(10);
        int n = mbox_receive(getpid(), in, MAIL_AGENT_BUFSIZE, 0);
        _exit(n == 12 && reinterpret_cast<mail_message *>(in)->command == MAIL_ACK ? 0 : 3);
    }
    alignas(long) unsigned char in[MAIL_MANAGER_BUFSIZE + 4];
    alarm(10);
    int n = mbox_receive(qid, in, MAIL_MANAGER_BUFSIZE, 0);
    alarm(0);
    ASSERT_EQ(n, (int)mail_text_length(6));
    auto *m = reinterpret_cast<mail_text *>(in);
    EXPECT_EQ(m->head.command, MAIL_CONNECT);
    EXPECT_EQ(m->head.sender, child);
    EXPECT_STREQ(m->text, "agent1");
    alignas(long) unsigned char ack[16] = {};
    // The reply goes to the sender id carried in the mail, not to the value known from fork.
    ASSERT_EQ(mail_to_mbox(m->head.sender, MAIL_ACK, ack, MAIL_PLAIN_LENGTH, 0), 0);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Doesn't use the fixture, because no queue may exist here. A failed open must leave the global id
// at -1.
TEST(MailboxOpen, BeforeTheManagerFails) {
    int old = msgget(mbox_key(), 0);
    if (old >= 0) msgctl(old, IPC_RMID, nullptr);
    mbox_queue_id = -1;
    EXPECT_EQ(mbox_open("SMUX_PEER"), -1);
    EXPECT_EQ(mbox_queue_id, -1);
}

TEST_F(Mailbox, FailuresAreClearAndNeverHang) {
    // A mail longer than the receiver's buffer fails the receive (the test
    // process is the manager: it reads type 1).
    std::vector<unsigned char> big(MAIL_MANAGER_BUFSIZE + 200);
    // The mail is 100 bytes longer than the receive buffer, while the source vector has 200 spare
    // bytes, so the send reads only memory that it owns.
    ASSERT_EQ(mail_send_command(qid, MAIL_TRAP, big.data(), MAIL_MANAGER_BUFSIZE + 100), 0);
    std::vector<unsigned char> in(MAIL_MANAGER_BUFSIZE + 4);
    EXPECT_EQ(mbox_receive(qid, in.data(), MAIL_MANAGER_BUFSIZE, 1), -1);
    EXPECT_STREQ(mbox_strerror(), strerror(E2BIG));

    // A full queue: the send gives up after its wait with EAGAIN.
    int saved = mbox_send_wait_ms;
    mbox_send_wait_ms = 100;
    std::vector<unsigned char> blk(4100);
    // Nobody reads type 99, so the mails pile up until one send fails. The count of 10000 only
    // stops the loop if the queue never fills.
    int sent = 0, rc;
    while ((rc = mail_to_mbox(99, MAIL_TRAP, blk.data(), 4000, 0)) == 0 && sent < 10000) ++sent;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, EAGAIN);
    mbox_send_wait_ms = saved;
}

TEST_F(Mailbox, QueueRemovedUnderAWaitingReceiver) {
    // The delay lets the main thread block in mbox_receive before the queue goes away. The alarm
    // ends the process if the removal doesn't wake the receiver.
    std::thread remover([this] {
        usleep(200 * 1000);
        msgctl(qid, IPC_RMID, nullptr);
    });
    alignas(long) unsigned char in[MAIL_AGENT_BUFSIZE + 4];
    alarm(10);
    EXPECT_EQ(mbox_receive(qid, in, MAIL_AGENT_BUFSIZE, 0), -1);
    alarm(0);
    EXPECT_STRNE(mbox_strerror(), "Success");
    remover.join();
}
