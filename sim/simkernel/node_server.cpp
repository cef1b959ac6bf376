// Device-node sockets of simkernel.
#include "sim/simkernel/node_server.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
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
};

namespace {

struct Msg {
    Header h;
    std::vector<char> payload;
};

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

    void hang_up() {
        std::lock_guard lk(m);
        dead = true;
        ddi::signal_proc(&proc);
        cv.notify_all();
    }

    bool next_reply(std::uint32_t op, Msg *out) {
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

    int copyin(std::uintptr_t user, void *kernel, std::size_t len) override {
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

void reader(Conn *c) {
    for (;;) {
        Msg msg;
        if (!recv_all(c->fd, &msg.h, sizeof msg.h) || msg.h.len > kMaxChunk) break;
        msg.payload.resize(msg.h.len);
        if (msg.h.len && !recv_all(c->fd, msg.payload.data(), msg.h.len)) break;
        std::lock_guard lk(c->m);
        switch (msg.h.op) {
        case INTR:
            ddi::signal_proc(&c->proc);
            break;
        case DATA:
        case ACK:
            c->replies.push_back(std::move(msg));
            break;
        default:
            c->requests.push_back(std::move(msg));
            break;
        }
        c->cv.notify_all();
    }
    c->hang_up();
}

void executor(std::shared_ptr<Conn> c) {
    ddi::ProcScope scope(&c->proc);
    std::thread rd(reader, c.get());
    bool opened = false;
    int kflags = 0;
    for (;;) {
        Msg req;
        {
            std::unique_lock lk(c->m);
            c->cv.wait(lk, [&] { return c->dead || !c->requests.empty(); });
            if (c->requests.empty()) break;
            req = std::move(c->requests.front());
            c->requests.pop_front();
            if (!c->dead) c->proc.signalled = false;   // a new system call
        }
        int err = 0, rval = 0;
        c->server->busy++;
        switch (req.h.op) {
        case OPEN:
            if (opened) {
                err = EINVAL;
                break;
            }
            kflags = static_cast<int>((req.h.a & O_ACCMODE) + 1);
            err = c->ops->open(kflags, &c->proc.cred);
            opened = err == 0;
            break;
        case IOCTL:
            err = opened ? c->ops->ioctl(static_cast<int>(req.h.a), req.h.b, kflags, &c->proc.cred, &rval) : EBADF;
            break;
        case READ:
            err = opened && (kflags & FREAD) ? c->ops->read(req.h.a, req.h.b, req.h.c, &rval) : EBADF;
            break;
        case WRITE:
            err = opened && (kflags & FWRITE) ? c->ops->write(req.h.a, req.h.b, req.h.c, &rval) : EBADF;
            break;
        default:
            err = EINVAL;
            break;
        }
        c->server->busy--;
        if (!send_msg(c->fd, RESULT, static_cast<std::uint32_t>(err), static_cast<std::uint32_t>(rval), 0))
            c->hang_up();
        if (req.h.op == OPEN && !opened) break;
    }
    if (opened) c->ops->close(kflags, &c->proc.cred);
    shutdown(c->fd, SHUT_RDWR);
    rd.join();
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
            c->fd = fd;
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
            std::thread(executor, c).detach();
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
