// Device-node sockets of simkernel.
#include "sim/simkernel/node_server.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/ddi/ddi_kernel.h"
#include "platform/devio/devio_wire.h"

using namespace devio_wire;

namespace sim {

int NodeOps::read(std::uintptr_t, std::uint32_t, std::uint32_t, int *) { return ENODEV; }
int NodeOps::write(std::uintptr_t, std::uint32_t, std::uint32_t, int *) { return ENODEV; }

int DriverChannelNode::open(int kflags, cred_t *cr) {
    if (!drv_->drv_ops->d_open) return ENODEV;
    channel_t ch = channel_;
    return drv_->drv_ops->d_open(idata_, &ch, kflags, cr, nullptr);
}

int DriverChannelNode::close(int kflags, cred_t *cr) {
    return drv_->drv_ops->d_close ? drv_->drv_ops->d_close(idata_, channel_, kflags, cr, nullptr) : 0;
}

int DriverChannelNode::ioctl(int cmd, std::uintptr_t arg, int kflags, cred_t *cr, int *rval) {
    if (!drv_->drv_ops->d_ioctl) return ENOTTY;
    return drv_->drv_ops->d_ioctl(idata_, channel_, cmd, reinterpret_cast<void *>(arg), kflags, cr, rval);
}

struct NodeServer::State {
    struct Node {
        std::string path;
        int fd;
        std::shared_ptr<NodeOps> ops;
    };
    std::mutex m;
    std::vector<Node> nodes;
    std::set<int> conns;
    int wake[2] = {-1, -1};
    std::thread acceptor;
    std::atomic<bool> stopping{false};
    std::atomic<int> live{0};
    std::atomic<int> busy{0};
    std::atomic<long> accepted{0};
    std::atomic<bool> messages_only{false};
};

namespace {

struct Msg {
    Header h;
    std::vector<char> payload;
    pid_t pid = 0;   // the sending process, as the kernel names it; 0 unknown
};

// The header of the next message and the pid the kernel attached to its
// first bytes (SO_PASSCRED); false at end of file or on error.
bool recv_header(int fd, Header *h, pid_t *pid) {
    auto *p = reinterpret_cast<char *>(h);
    std::size_t got = 0;
    *pid = 0;
    while (got < sizeof *h) {
        iovec iov{p + got, sizeof *h - got};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (got == 0)
            for (cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm))
                if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS) {
                    ucred uc;
                    std::memcpy(&uc, CMSG_DATA(cm), sizeof uc);
                    *pid = uc.pid;
                }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// One caller.
struct Conn : ddi::UserSpace {
    int fd;
    std::shared_ptr<NodeOps> ops;
    std::shared_ptr<NodeServer::State> server;
    ddi::Proc proc;
    std::mutex m;
    std::condition_variable cv;
    std::deque<Msg> requests, replies;
    bool dead = false;
    // The caller of the request in progress. Copies go straight to and from
    // its memory while the kernel lets us; else through the copy messages.
    pid_t caller = 0;
    bool direct = true;
    bool reading = false;     // a thread is reading the socket
    bool executing = false;   // a thread is running a request
    bool reader_wanted = false;   // the running request needs the socket read meanwhile
    bool opened = false;
    int kflags = 0;
    int cpu = -1;   // the processor the caller bound its requests to; -1 none

    void hang_up() {
        std::lock_guard lk(m);
        dead = true;
        ddi::signal_proc(&proc);
        cv.notify_all();
    }

    // The other thread reads the socket while this one runs a request that
    // waits for the caller's replies or signals; a request that does neither
    // runs without waking it.
    void want_reader() {
        std::lock_guard lk(m);
        if (reader_wanted) return;
        reader_wanted = true;
        if (!reading) cv.notify_all();
    }

    void waiting_for_signal() override { want_reader(); }

    bool next_reply(std::uint32_t op, Msg *out) {
        want_reader();
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return dead || !replies.empty(); });
        if (replies.empty()) return false;
        *out = std::move(replies.front());
        replies.pop_front();
        return out->h.op == op;
    }

    bool is_dead() {
        std::lock_guard lk(m);
        return dead;
    }

    // 0 done, EFAULT for an address the caller cannot reach, -1 when the
    // copy must go through the messages.
    int direct_copy(bool to_user, std::uintptr_t user, void *kernel, std::size_t len) {
        if (!direct || caller <= 0 || is_dead()) return -1;
        // A caller that has gone has closed its end: its pid is never used after that.
        pollfd pf{fd, 0, 0};
        if (poll(&pf, 1, 0) != 0 && (pf.revents & (POLLHUP | POLLERR))) {
            hang_up();
            return EFAULT;
        }
        if (user == 0 || user + len < user || user > UINT32_MAX - len) return EFAULT;
        iovec local{kernel, len};
        iovec remote{reinterpret_cast<void *>(user), len};
        ssize_t n = to_user ? process_vm_writev(caller, &local, 1, &remote, 1, 0)
                            : process_vm_readv(caller, &local, 1, &remote, 1, 0);
        if (n == static_cast<ssize_t>(len)) return 0;
        if (n >= 0 || errno == EFAULT) return EFAULT;   // a part of the range is not mapped
        if (errno == EPERM || errno == ENOSYS) direct = false;
        return -1;
    }

    int copyin(std::uintptr_t user, void *kernel, std::size_t len) override {
        if (len == 0) return 0;
        if (int r = direct_copy(false, user, kernel, len); r >= 0) return r;
        auto *k = static_cast<char *>(kernel);
        while (len > 0) {
            std::uint32_t chunk = len > kMaxChunk ? kMaxChunk : static_cast<std::uint32_t>(len);
            if (is_dead() || !send_msg(fd, COPYIN, static_cast<std::uint32_t>(user), chunk, 0)) return EFAULT;
            Msg r;
            if (!next_reply(DATA, &r) || r.h.a != 0 || r.payload.size() != chunk) return EFAULT;
            std::memcpy(k, r.payload.data(), chunk);
            k += chunk;
            user += chunk;
            len -= chunk;
        }
        return 0;
    }

    int copyout(const void *kernel, std::uintptr_t user, std::size_t len) override {
        if (len == 0) return 0;
        if (int r = direct_copy(true, user, const_cast<void *>(kernel), len); r >= 0) return r;
        auto *k = static_cast<const char *>(kernel);
        while (len > 0) {
            std::uint32_t chunk = len > kMaxChunk ? kMaxChunk : static_cast<std::uint32_t>(len);
            if (is_dead() || !send_msg(fd, COPYOUT, static_cast<std::uint32_t>(user), chunk, 0, k, chunk))
                return EFAULT;
            Msg r;
            if (!next_reply(ACK, &r) || r.h.a != 0) return EFAULT;
            k += chunk;
            user += chunk;
            len -= chunk;
        }
        return 0;
    }
};

// One message from the caller, or false at its hang-up.
bool receive(Conn *c, Msg *msg) {
    if (!recv_header(c->fd, &msg->h, &msg->pid) || msg->h.len > kMaxChunk) return false;
    msg->payload.resize(msg->h.len);
    return !msg->h.len || recv_all(c->fd, msg->payload.data(), msg->h.len);
}

// One request in the caller's process context; false when the connection ends with it.
bool run(Conn *c, const Msg &req) {
    int err = 0, rval = 0;
    c->server->busy++;
    if (c->cpu >= 0) ddi_bind_cpu(c->cpu);
    switch (req.h.op) {
    case OPEN:
        if (c->opened) {
            err = EINVAL;
            break;
        }
        c->kflags = static_cast<int>((req.h.a & O_ACCMODE) + 1);
        err = c->ops->open(c->kflags, &c->proc.cred);
        c->opened = err == 0;
        break;
    case IOCTL:
        err = c->opened ? c->ops->ioctl(static_cast<int>(req.h.a), req.h.b, c->kflags, &c->proc.cred, &rval)
                        : EBADF;
        break;
    case READ:
        err = c->opened && (c->kflags & FREAD) ? c->ops->read(req.h.a, req.h.b, req.h.c, &rval) : EBADF;
        break;
    case WRITE:
        err = c->opened && (c->kflags & FWRITE) ? c->ops->write(req.h.a, req.h.b, req.h.c, &rval) : EBADF;
        break;
    case CPU:
        if (!c->opened) err = EBADF;
        else if (req.h.a >= static_cast<std::uint32_t>(ddi_cpu_count())) err = EINVAL;
        else c->cpu = static_cast<int>(req.h.a);
        break;
    default:
        err = EINVAL;
        break;
    }
    c->server->busy--;
    if (!send_msg(c->fd, RESULT, static_cast<std::uint32_t>(err), static_cast<std::uint32_t>(rval), 0))
        c->hang_up();
    return !(req.h.op == OPEN && !c->opened);
}

// Both threads of a connection run this. One of them at a time reads the
// socket; a thread that has read a request runs it at once, and the other
// takes over the reading when the request waits for the caller's replies or
// for a signal, so the replies, signals and hang-up still arrive. Requests
// run one at a time, in order.
void serve(Conn *c) {
    ddi::ProcScope scope(&c->proc);
    std::unique_lock lk(c->m);
    for (;;) {
        if (!c->executing && !c->requests.empty()) {
            Msg req = std::move(c->requests.front());
            c->requests.pop_front();
            if (!c->dead) c->proc.signalled = false;   // a new system call
            c->caller = req.pid;
            c->executing = true;
            lk.unlock();
            bool more = run(c, req);
            lk.lock();
            c->executing = false;
            c->reader_wanted = false;
            if (!more) {
                c->dead = true;
                c->requests.clear();
                shutdown(c->fd, SHUT_RDWR);
            }
            if (c->dead || !c->requests.empty()) c->cv.notify_all();
            continue;
        }
        if (c->dead && c->requests.empty() && !c->executing) break;
        if (!c->reading && !c->dead && (!c->executing || c->reader_wanted)) {
            c->reading = true;
            lk.unlock();
            Msg msg;
            bool ok = receive(c, &msg);
            lk.lock();
            c->reading = false;
            if (!ok) {
                c->dead = true;
                ddi::signal_proc(&c->proc);
                c->cv.notify_all();
            } else if (msg.h.op == INTR) {
                ddi::signal_proc(&c->proc);
            } else if (msg.h.op == DATA || msg.h.op == ACK) {
                c->replies.push_back(std::move(msg));
                c->cv.notify_all();
            } else {
                // Run next by this thread, or by the one that ends the request in progress.
                c->requests.push_back(std::move(msg));
            }
            continue;
        }
        c->cv.wait(lk);
    }
    c->cv.notify_all();
}

void connection(std::shared_ptr<Conn> c) {
    std::thread other(serve, c.get());
    serve(c.get());
    shutdown(c->fd, SHUT_RDWR);
    other.join();
    if (c->opened) {
        ddi::ProcScope scope(&c->proc);
        c->ops->close(c->kflags, &c->proc.cred);
    }
    {
        std::lock_guard lk(c->server->m);
        c->server->conns.erase(c->fd);
    }
    ::close(c->fd);
    c->server->live--;
}

void accept_loop(std::shared_ptr<NodeServer::State> s) {
    for (;;) {
        std::vector<pollfd> pf;
        std::vector<std::shared_ptr<NodeOps>> ops;
        {
            std::lock_guard lk(s->m);
            pf.push_back({s->wake[0], POLLIN, 0});
            ops.push_back(nullptr);
            for (auto &n : s->nodes) {
                pf.push_back({n.fd, POLLIN, 0});
                ops.push_back(n.ops);
            }
        }
        if (poll(pf.data(), pf.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (s->stopping || pf[0].revents) return;
        for (std::size_t i = 1; i < pf.size(); ++i) {
            if (!(pf[i].revents & POLLIN)) continue;
            int fd = accept4(pf[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ucred uc{};
            socklen_t len = sizeof uc;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) {
                ::close(fd);
                continue;
            }
            auto c = std::make_shared<Conn>();
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
            c->fd = fd;
            c->direct = !s->messages_only;
            c->ops = ops[i];
            c->server = s;
            c->proc.cred.cr_uid = uc.uid;
            c->proc.cred.cr_ruid = uc.uid;
            c->proc.cred.cr_gid = uc.gid;
            c->proc.cred.cr_rgid = uc.gid;
            c->proc.cred.cr_pid = uc.pid;
            c->proc.user = c.get();
            {
                std::lock_guard lk(s->m);
                s->conns.insert(fd);
            }
            s->live++;
            s->accepted++;
            std::thread(connection, c).detach();
        }
    }
}

}  // namespace

NodeServer::NodeServer() : state_(std::make_shared<State>()) {}

NodeServer::~NodeServer() { stop(); }

bool NodeServer::add(const std::string &path, std::shared_ptr<NodeOps> ops, std::string *error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        if (error) *error = "node path too long: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    // Every message then carries its sender's pid, which a fork after the
    // open changes; the connection's own peer credentials do not follow it.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
        if (error) *error = "cannot serve " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    chmod(path.c_str(), 0666);
    std::lock_guard lk(state_->m);
    state_->nodes.push_back({path, fd, std::move(ops)});
    return true;
}

bool NodeServer::start(std::string *error) {
    if (pipe2(state_->wake, O_CLOEXEC) != 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    state_->acceptor = std::thread(accept_loop, state_);
    return true;
}

void NodeServer::stop() {
    auto &s = *state_;
    if (s.stopping.exchange(true)) return;
    if (s.wake[1] >= 0) {
        char b = 1;
        (void)!::write(s.wake[1], &b, 1);
    }
    if (s.acceptor.joinable()) s.acceptor.join();
    std::lock_guard lk(s.m);
    for (auto &n : s.nodes) {
        ::close(n.fd);
        unlink(n.path.c_str());
    }
    s.nodes.clear();
    for (int fd : s.conns) shutdown(fd, SHUT_RDWR);
    for (int &w : s.wake)
        if (w >= 0) {
            ::close(w);
            w = -1;
        }
}

void NodeServer::copy_messages_only() { state_->messages_only = true; }

int NodeServer::live() const { return state_->live; }
int NodeServer::busy() const { return state_->busy; }
long NodeServer::accepted() const { return state_->accepted; }

std::vector<std::string> NodeServer::paths() const {
    std::lock_guard lk(state_->m);
    std::vector<std::string> out;
    for (auto &n : state_->nodes) out.push_back(n.path);
    return out;
}

}  // namespace sim
