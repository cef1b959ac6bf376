// Client side of the device-node sockets.
#include "platform/devio/devio.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/devio/devio_wire.h"
#include "platform/devio/safe_mem.h"
#include "vnl/vnl_path.h"

using namespace devio_wire;

namespace {

// Offsets travel as 32 bits: a node's positions end at 4 GB.
constexpr off64_t kEndOfOffsets = 0x100000000ll;

struct FdState {
    off64_t offset = 0;
};
// Guards g_fds. It is held for map access alone and released before a request goes out, so a
// blocked ioctl does not stall other threads.
std::mutex g_m;
std::map<int, FdState> g_fds;

// Kept per thread, so one thread's mask leaves the waits of others alone; t_wait_mask counts only
// while t_masked is true.
thread_local bool t_masked = false;
thread_local sigset_t t_wait_mask;

// Under the wait mask: false when a signal came before the socket had
// something to read (a failure is left to the receive that follows).
bool readable_under_mask(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        // ppoll swaps the mask in atomically with the wait, so a signal already pending under the
        // thread's own mask is delivered here and shows up as EINTR.
        int n = ppoll(&p, 1, nullptr, &t_wait_mask);
        if (n < 0 && errno == EINTR) return false;
        if (n != 0) return true;
    }
}

bool known(int fd) {
    std::lock_guard lk(g_m);
    return g_fds.count(fd) != 0;
}

// Serves the node's copy requests until its RESULT; answers -1 with errno
// set, or the return value.
int serve(int fd, int *error) {
    // A request sends INTR at most once; later signals just resume the wait.
    bool interrupted_sent = false;
    std::vector<char> buf;
    for (;;) {
        Header h;
        bool eintr = false;
        if (t_masked && !readable_under_mask(fd)) eintr = true;
        // A signal counts only between messages: recv_all reports it only while no header byte has
        // arrived, so the stream stays in step. After INTR the loop keeps waiting, because it is
        // the node's RESULT that ends the request.
        if (eintr || !recv_all(fd, &h, sizeof h, &eintr)) {
            if (eintr) {
                if (!interrupted_sent) send_msg(fd, INTR, 0, 0, 0);
                interrupted_sent = true;
                continue;
            }
            *error = EIO;
            return -1;
        }
        // Checked before the resize, so a header cannot make the buffer grow past 1 MiB.
        if (h.len > kMaxChunk) {
            *error = EIO;
            return -1;
        }
        buf.resize(h.len);
        if (h.len && !recv_all(fd, buf.data(), h.len)) {
            *error = EIO;
            return -1;
        }
        switch (h.op) {
        case COPYIN: {
            if (h.b > kMaxChunk) {
                send_msg(fd, DATA, EFAULT, 0, 0);
                break;
            }
            std::vector<char> data(h.b);
            // A failed copy sends DATA with the error and no payload; the request goes on and the
            // node decides its result.
            int err = devio::safe_read(h.a, data.data(), h.b);
            if (err) send_msg(fd, DATA, static_cast<std::uint32_t>(err), 0, 0);
            else send_msg(fd, DATA, 0, 0, 0, data.data(), h.b);
            break;
        }
        case COPYOUT: {
            // The announced length must match the payload received; a mismatch is answered with
            // EFAULT and nothing is written.
            int err = h.b == h.len ? devio::safe_write(h.a, buf.data(), h.len) : EFAULT;
            send_msg(fd, ACK, static_cast<std::uint32_t>(err), 0, 0);
            break;
        }
        case RESULT:
            if (h.a != 0) {
                *error = static_cast<int>(h.a);
                return -1;
            }
            return static_cast<int>(h.b);
        default:
            *error = EIO;
            return -1;
        }
    }
}

// Sends one request and stays in serve until its RESULT. Descriptors that devio_open did not
// register are refused before anything is written to them. errno is set last, since the socket
// calls inside serve may change it.
int request(int fd, std::uint32_t op, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    if (!known(fd)) {
        errno = EBADF;
        return -1;
    }
    if (!send_msg(fd, op, a, b, c)) {
        errno = EIO;
        return -1;
    }
    int error = 0;
    int r = serve(fd, &error);
    if (r < 0) errno = error;
    return r;
}

}  // namespace

int devio_open(const char *path, int oflags) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    std::string where = vnl_path(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL must fit too: with Linux's 108-byte sun_path, the longest path is 107
    // characters.
    if (where.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, where.c_str(), where.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int e = errno;
        close(fd);
        // No server behind the node is a device that is not there.
        errno = (e == ECONNREFUSED) ? ENXIO : e;
        return -1;
    }
    {
        // Registered before OPEN is sent, because request refuses a descriptor that is not in the
        // map.
        std::lock_guard lk(g_m);
        g_fds[fd] = FdState{};
    }
    if (request(fd, OPEN, static_cast<std::uint32_t>(oflags), 0, 0) < 0) {
        int e = errno;
        {
            // Erased before close: once closed, the number can be handed to another thread's open,
            // whose new entry would then be lost.
            std::lock_guard lk(g_m);
            g_fds.erase(fd);
        }
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int devio_close(int fd) {
    {
        std::lock_guard lk(g_m);
        // Lookup and removal are one step under the lock, so of two closes only one reaches
        // close() and the other gets EBADF.
        if (!g_fds.erase(fd)) {
            errno = EBADF;
            return -1;
        }
    }
    return close(fd);
}

int devio_ioctl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    // The argument travels as one 32-bit word, so an address passed here must lie below 4 GB.
    return request(fd, IOCTL, static_cast<std::uint32_t>(cmd),
                   static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg)), 0);
}

void devio_set_wait_mask(const sigset_t *mask) {
    t_masked = mask != nullptr;
    // Copied, so the caller's set need not outlive this call.
    if (mask) t_wait_mask = *mask;
}

int devio_set_cpu(int fd, int cpu) {
    if (cpu < 0) {
        errno = EINVAL;
        return -1;
    }
    return request(fd, CPU, static_cast<std::uint32_t>(cpu), 0, 0);
}

// The position lives on this side: it is read under the lock, sent with the request, and advanced
// by the count the node returns. An error or a zero count leaves it where it was.
static ssize_t transfer(int fd, std::uint32_t op, const void *buf, size_t len) {
    off64_t off;
    {
        std::lock_guard lk(g_m);
        auto it = g_fds.find(fd);
        if (it == g_fds.end()) {
            errno = EBADF;
            return -1;
        }
        off = it->second.offset;
    }
    // The end position 0x100000000 would be cut to 0 in the 32-bit offset field, so it answers 0
    // bytes without asking the node.
    if (off >= kEndOfOffsets) return 0;
    // The count comes back as an int, so a longer request is shortened to 2^31-1 bytes.
    if (len > 0x7FFFFFFF) len = 0x7FFFFFFF;
    // Stops at the end of the offsets: at 0xFFFFF000 a length of 0x2000 becomes 0x1000.
    if (static_cast<off64_t>(len) > kEndOfOffsets - off) len = static_cast<size_t>(kEndOfOffsets - off);
    int n = request(fd, op, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buf)),
                    static_cast<std::uint32_t>(len), static_cast<std::uint32_t>(off));
    if (n > 0) {
        std::lock_guard lk(g_m);
        // Looked up again because another thread may have closed the descriptor during the
        // request.
        auto it = g_fds.find(fd);
        if (it != g_fds.end()) it->second.offset += n;
    }
    return n;
}

ssize_t devio_read(int fd, void *buf, size_t len) { return transfer(fd, READ, buf, len); }
ssize_t devio_write(int fd, const void *buf, size_t len) { return transfer(fd, WRITE, buf, len); }

// Moves the position; a position beyond `limit` fails with `too_far` and moves nothing.
static off64_t seek(int fd, off64_t offset, int whence, off64_t limit, int too_far) {
    std::lock_guard lk(g_m);
    auto it = g_fds.find(fd);
    if (it == g_fds.end()) {
        errno = EBADF;
        return -1;
    }
    off64_t next;
    if (whence == SEEK_SET) next = offset;
    else if (whence == SEEK_CUR) next = it->second.offset + offset;
    else {
        errno = EINVAL;
        return -1;
    }
    // The range test comes before the limit, so 0x100000001 is EINVAL for both callers. The end
    // itself is a valid position.
    if (next < 0 || next > kEndOfOffsets) {
        errno = EINVAL;
        return -1;
    }
    if (next > limit) {
        errno = too_far;
        return -1;
    }
    it->second.offset = next;
    return next;
}

off64_t devio_lseek64(int fd, off64_t offset, int whence) { return seek(fd, offset, whence, kEndOfOffsets, EINVAL); }

// With a 32-bit off_t, moving 1 on from 0x7FFFFFFF gives EOVERFLOW; with a 64-bit one the range
// test always acts first.
off_t devio_lseek(int fd, off_t offset, int whence) {
    return static_cast<off_t>(seek(fd, offset, whence, std::numeric_limits<off_t>::max(), EOVERFLOW));
}
