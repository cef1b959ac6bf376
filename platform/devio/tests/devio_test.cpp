// Device-node client: fault-proof copies and the node protocol against a
// scripted node.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/devio/devio.h"
#include "platform/devio/devio_wire.h"
#include "platform/devio/safe_mem.h"
#include "tests/support/test_root.h"

using namespace devio_wire;

TEST(SafeMem, BadAddressesAnswerEfault) {
    long page = sysconf(_SC_PAGESIZE);
    auto *ro = static_cast<char *>(mmap(nullptr, page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(ro, MAP_FAILED);
    std::strcpy(ro, "read only");
    ASSERT_EQ(mprotect(ro, page, PROT_READ), 0);
    ASSERT_EQ(munmap(ro + page, page), 0);   // the second page is gone
    char buf[16] = {};
    auto a = [](const void *p) { return reinterpret_cast<std::uintptr_t>(p); };
    EXPECT_EQ(devio::safe_read(a(ro), buf, 10), 0);
    EXPECT_STREQ(buf, "read only");
    EXPECT_EQ(devio::safe_write(a(ro), "x", 1), EFAULT);              // not writable
    EXPECT_EQ(devio::safe_read(a(ro + page - 4), buf, 8), EFAULT);     // runs into the hole
    EXPECT_EQ(devio::safe_read(0, buf, 1), EFAULT);
    EXPECT_EQ(devio::safe_read(0xFFFFFFF0u, buf, 16), EFAULT);
    char dst[4] = {};
    EXPECT_EQ(devio::safe_write(a(dst), "abc", 4), 0);
    EXPECT_STREQ(dst, "abc");
    munmap(ro, page);
}

namespace {

struct Nested {
    std::uint32_t len;
    char *data;
};

// A node that copies in a record, then the buffer it points to, writes the
// buffer back upper-cased and answers 7.
void scripted_node(int lfd) {
    int c = accept(lfd, nullptr, nullptr);
    ASSERT_GE(c, 0);
    Header h;
    ASSERT_TRUE(recv_all(c, &h, sizeof h));
    ASSERT_EQ(h.op, OPEN);
    EXPECT_EQ(h.a, static_cast<std::uint32_t>(O_RDWR));
    send_msg(c, RESULT, 0, 0, 0);
    ASSERT_TRUE(recv_all(c, &h, sizeof h));
    ASSERT_EQ(h.op, IOCTL);
    EXPECT_EQ(h.a, 0x1234u);
    std::uint32_t rec_addr = h.b;
    send_msg(c, COPYIN, rec_addr, sizeof(Nested), 0);
    ASSERT_TRUE(recv_all(c, &h, sizeof h));
    ASSERT_EQ(h.op, DATA);
    ASSERT_EQ(h.len, sizeof(Nested));
    Nested rec;
    ASSERT_TRUE(recv_all(c, &rec, sizeof rec));
    send_msg(c, COPYIN, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(rec.data)), rec.len, 0);
    ASSERT_TRUE(recv_all(c, &h, sizeof h));
    std::vector<char> text(h.len);
    ASSERT_TRUE(recv_all(c, text.data(), h.len));
    for (char &ch : text) ch = static_cast<char>(std::toupper(ch));
    send_msg(c, COPYOUT, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(rec.data)), rec.len, 0,
             text.data(), rec.len);
    ASSERT_TRUE(recv_all(c, &h, sizeof h));
    EXPECT_EQ(h.op, ACK);
    EXPECT_EQ(h.a, 0u);
    // A copy from address 4 is refused by the client, not a crash.
    send_msg(c, COPYIN, 4, 8, 0);
    ASSERT_TRUE(recv_all(c, &h, sizeof h));
    EXPECT_EQ(h.op, DATA);
    EXPECT_EQ(h.a, static_cast<std::uint32_t>(EFAULT));
    send_msg(c, RESULT, 0, 7, 0);
    // The next request fails with the driver's error number.
    ASSERT_TRUE(recv_all(c, &h, sizeof h));
    send_msg(c, RESULT, EPERM, 0, 0);
    char x;
    EXPECT_EQ(recv(c, &x, 1, 0), 0);   // the client closed
    close(c);
}

}  // namespace

// A listening socket at the node's path under the test root, -1 when it cannot be made.
int listening_node(const char *node) {
    std::string path = vnl_test::root() + node;
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(lfd, 4) != 0) {
        close(lfd);
        return -1;
    }
    return lfd;
}

TEST(Devio, NestedCopiesResultAndErrno) {
    int lfd = listening_node("/dev/scripted");
    ASSERT_GE(lfd, 0);
    std::thread node(scripted_node, lfd);

    EXPECT_EQ(devio_open("/dev/none", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    int fd = devio_open("/dev/scripted", O_RDWR);
    ASSERT_GE(fd, 0);
    char text[] = "nested";
    Nested rec{6, text};
    EXPECT_EQ(devio_ioctl(fd, 0x1234, &rec), 7);
    EXPECT_STREQ(text, "NESTED");
    EXPECT_EQ(devio_ioctl(fd, 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    // positions: off_t up to 2 GB, the 64-bit call up to the 4 GB of a node's offsets
    struct Seek {
        bool wide;
        off64_t offset;
        int whence;
        off64_t answer;   // -1: refused with `error`, the position unchanged
        int error;
    } seeks[] = {
        {false, 10, SEEK_SET, 10, 0},
        {false, -4, SEEK_CUR, 6, 0},
        {false, 0, SEEK_END, -1, EINVAL},
        {false, -7, SEEK_CUR, -1, EINVAL},
        {false, 0x7FFFFFFF, SEEK_SET, 0x7FFFFFFF, 0},
        {false, 1, SEEK_CUR, -1, EOVERFLOW},
        {true, 1, SEEK_CUR, 0x80000000ll, 0},
        {false, 0, SEEK_CUR, -1, EOVERFLOW},
        {true, 0xFEB00000ll, SEEK_SET, 0xFEB00000ll, 0},
        {true, 0x100000001ll, SEEK_SET, -1, EINVAL},
        {true, 0x100000000ll, SEEK_SET, 0x100000000ll, 0},
        {true, -0x100000000ll, SEEK_CUR, 0, 0},
    };
    for (const Seek &c : seeks) {
        SCOPED_TRACE(testing::Message() << c.offset << " whence " << c.whence);
        errno = 0;
        const off64_t got = c.wide ? devio_lseek64(fd, c.offset, c.whence) : devio_lseek(fd, static_cast<off_t>(c.offset), c.whence);
        EXPECT_EQ(got, c.answer);
        if (c.answer < 0) {
            EXPECT_EQ(errno, c.error);
        }
    }
    EXPECT_EQ(devio_close(fd), 0);
    EXPECT_EQ(devio_close(fd), -1);
    EXPECT_EQ(errno, EBADF);
    node.join();
    close(lfd);
}

namespace {

volatile sig_atomic_t g_usr1 = 0;
void on_usr1(int) { g_usr1 = 1; }

// A node whose ioctl waits for the caller's interruption: RESULT EINTR when
// it comes within 3 seconds, else RESULT 0.
void waiting_node(int lfd) {
    int c = accept(lfd, nullptr, nullptr);
    ASSERT_GE(c, 0);
    Header h;
    ASSERT_TRUE(recv_all(c, &h, sizeof h));
    send_msg(c, RESULT, 0, 0, 0);
    ASSERT_TRUE(recv_all(c, &h, sizeof h));
    ASSERT_EQ(h.op, IOCTL);
    timeval tv{3, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const bool interrupted = recv_all(c, &h, sizeof h) && h.op == INTR;
    send_msg(c, RESULT, interrupted ? EINTR : 0, 0, 0);
    char x;
    recv(c, &x, 1, 0);   // until the client closes
    close(c);
}

}  // namespace

// A signal that came while blocked, after the caller tested its flag and
// before the wait: the wait mask lets it in at the wait, which ends at once.
TEST(Devio, WaitMaskTakesASignalThatCameBeforeTheWait) {
    int lfd = listening_node("/dev/waiting");
    ASSERT_GE(lfd, 0);
    std::thread node(waiting_node, lfd);
    int fd = devio_open("/dev/waiting", O_RDWR);
    ASSERT_GE(fd, 0);

    struct sigaction sa{}, old_sa;
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old_sa);
    sigset_t usr1, old, waiting;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old);
    waiting = old;
    sigdelset(&waiting, SIGUSR1);
    devio_set_wait_mask(&waiting);
    g_usr1 = 0;
    pthread_kill(pthread_self(), SIGUSR1);   // pending: the flag is still clear here
    EXPECT_EQ(g_usr1, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(devio_ioctl(fd, 0x55, nullptr), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(g_usr1, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

    devio_set_wait_mask(nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGUSR1, &old_sa, nullptr);
    devio_close(fd);
    node.join();
    close(lfd);
}
