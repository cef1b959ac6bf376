// The frames a user program sends simkernel on a device node's socket, the
// way every agent's ioctl crosses into the simulated kernel: the node
// server's reading of open, ioctl, read, write, processor and interrupt
// requests and of the caller's answers to its copy requests, with copies
// going through the messages (as where the kernel refuses straight copies).
// The node behind the socket copies in and out what the request names and
// waits for a signal, so that requests nest with their copies. The input is
// what the caller writes on one connection before it hangs up; the node's
// messages are read meanwhile and thrown away. Each input ends with the
// connection's end on the server's side.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/ddi/ddi.h"
#include "sim/simkernel/node_server.h"

namespace {

lkinfo_t fuzz_lock_info = {"fuzz node lock", 0, {0, 0}};

void *uaddr(std::uintptr_t a) { return reinterpret_cast<void *>(a); }

// cmd & 3: 0 a request block {length, address} copied in, then that many
// bytes in and back out; 1 a wait that only a signal ends; 2 and 3 copy
// (cmd >> 8) & 0xFFFF bytes out to or in from the argument.
class FuzzNode : public sim::NodeOps {
public:
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *rval) override {
        const std::uint32_t n = (static_cast<std::uint32_t>(cmd) >> 8) & 0xFFFF;
        switch (cmd & 3) {
        case 0: {
            std::uint32_t req[2];
            if (copyin(uaddr(arg), req, sizeof req)) return EFAULT;
            if (req[0] > 65536) return EINVAL;
            std::vector<char> buf(req[0]);
            if (copyin(uaddr(req[1]), buf.data(), buf.size())) return EFAULT;
            if (copyout(buf.data(), uaddr(req[1]), buf.size())) return EFAULT;
            *rval = static_cast<int>(req[0]);
            return 0;
        }
        case 1: {
            lock_t *lock = LOCK_ALLOC(1, plstr, &fuzz_lock_info, KM_SLEEP);
            sv_t *sv = SV_ALLOC(KM_SLEEP);
            pl_t pl = LOCK(lock, plstr);
            const boolean_t woken = SV_WAIT_SIG(sv, primed, lock);   // releases the lock
            (void)woken;
            (void)pl;
            SV_DEALLOC(sv);
            LOCK_DEALLOC(lock);
            return EINTR;
        }
        case 2: {
            std::vector<char> buf(n, 'x');
            return copyout(buf.data(), uaddr(arg), n) ? EFAULT : 0;
        }
        default: {
            std::vector<char> buf(n);
            return copyin(uaddr(arg), buf.data(), n) ? EFAULT : 0;
        }
        }
    }
    int read(std::uintptr_t user, std::uint32_t len, std::uint32_t offset, int *count) override {
        if (offset >= sizeof data_) return *count = 0, 0;
        const std::uint32_t n = len < sizeof data_ - offset ? len : static_cast<std::uint32_t>(sizeof data_ - offset);
        if (copyout(data_ + offset, uaddr(user), n)) return EFAULT;
        *count = static_cast<int>(n);
        return 0;
    }
    int write(std::uintptr_t user, std::uint32_t len, std::uint32_t offset, int *count) override {
        if (offset >= sizeof data_) return ENOSPC;
        const std::uint32_t n = len < sizeof data_ - offset ? len : static_cast<std::uint32_t>(sizeof data_ - offset);
        if (copyin(uaddr(user), data_ + offset, n)) return EFAULT;
        *count = static_cast<int>(n);
        return 0;
    }

private:
    char data_[256] = {};
};

sim::NodeServer *g_server = nullptr;
std::string g_path;

bool setup() {
    g_path = vnl_fuzz::root() + "/node";
    g_server = new sim::NodeServer;   // kept for the program's life
    g_server->copy_messages_only();
    std::string err;
    if (!g_server->add(g_path, std::make_shared<FuzzNode>(), &err) || !g_server->start(&err)) std::abort();
    return true;
}

int connect_node() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, g_path.c_str(), g_path.size() + 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) std::abort();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > FUZZ_MAX_LEN) return 0;
    static bool ready = setup();
    (void)ready;
    const long before = g_server->accepted();
    int fd = connect_node();
    char sink[65536];
    std::size_t off = 0;
    bool open = true;
    // Write the input and read the node's messages, until it hangs up.
    for (int round = 0; round < 100000; ++round) {
        pollfd p{fd, static_cast<short>(POLLIN | (off < size ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 1000) <= 0) break;
        if (p.revents & POLLOUT) {
            ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) off += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN) off = size;
        }
        if (off == size && open) {
            shutdown(fd, SHUT_WR);
            open = false;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        }
    }
    close(fd);
    // The server's side of the connection ends before the next input.
    for (int i = 0; i < 5000 && (g_server->accepted() == before || g_server->live() > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}
