// Control socket of the simulated machine.
#include "sim/control.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim {

namespace {
// Serves one-line text commands on a Unix socket and holds the client that sends them. loop
// accepts a connection, reads a line and answers it on the serving thread, or passes it to a
// detached thread through answer_later; both ways end in answer, which splits the words and calls
// the registered handler. Commands have to be registered before start, since the serving thread
// reads the tables without a lock. stop wakes the waiting handlers, gives them a bounded time,
// then ends loop through a pipe.
bool make_addr(const std::string &path, sockaddr_un *addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The terminating null is copied too, so a path exactly as long as sun_path is refused.
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

void write_all(int fd, const std::string &s) {
    const char *p = s.data();
    std::size_t n = s.size();
    while (n > 0) {
        // MSG_NOSIGNAL turns a peer that has gone into an error return, where SIGPIPE could end
        // the process. send may take part of the data, hence the loop.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}
}  // namespace

ControlServer::~ControlServer() { stop(); }

void ControlServer::on(const std::string &command, Handler fn, const std::string &usage) {
    handlers_[command] = std::move(fn);
    // A usage whose every form is the command word alone: arguments are refused.
    bool bare = !usage.empty();
    std::istringstream forms(usage);
    for (std::string form; bare && std::getline(forms, form);) {
        // Text from '#' on is dropped before the words are counted: "status  # show it" has one
        // word and stays bare, "jump 300" has two and ends the search. An empty usage is not bare,
        // so its arguments reach the handler.
        std::istringstream words(form.substr(0, form.find('#')));
        std::string first, more;
        words >> first >> more;
        bare = more.empty();
    }
    if (bare) bare_.insert(command);
    else bare_.erase(command);
    for (auto &u : usages_)
        if (u.first == command) {
            // Registering a command again replaces its text in place, so it keeps its position in
            // reference().
            u.second = usage;
            return;
        }
    usages_.emplace_back(command, usage);
}

void ControlServer::on_deferred(const std::string &command, Handler fn, std::function<void()> wake,
                                const std::string &usage) {
    on(command, std::move(fn), usage);
    deferred_.insert(command);
    if (wake) wakes_.push_back(std::move(wake));
}

std::string ControlServer::reference() const {
    std::string out;
    for (const auto &[command, usage] : usages_) {
        std::istringstream lines(usage.empty() ? command : usage);
        for (std::string line; std::getline(lines, line);) out += "simctl " + line + "\n";
    }
    return out;
}

// At most this many deferred requests wait at once; more are refused.
constexpr int kDeferredMax = 32;

void ControlServer::answer_later(int c, const std::string &line) {
    {
        std::lock_guard lk(deferred_m_);
        // The limit is checked and the count raised under one lock, so simultaneous changes cannot
        // overshoot it. A refused connection is closed here; an accepted one belongs to the new
        // thread, which closes it.
        if (stopping_ || deferred_live_ >= kDeferredMax) {
            write_all(c, stopping_ ? "error: stopping\n" : "error: too many waiting requests\n");
            ::close(c);
            return;
        }
        ++deferred_live_;
    }
    // Detached threads cannot be joined, so stop watches deferred_live_ instead. The line is
    // captured by copy because the caller moves on to its next connection.
    std::thread([this, c, line] {
        const std::string reply = answer(line);
        write_all(c, reply);
        ::close(c);
        std::lock_guard lk(deferred_m_);
        // Lowered after the reply is written and the connection closed, so a count of zero means
        // no accepted request is still being answered.
        --deferred_live_;
        deferred_cv_.notify_all();
    }).detach();
}

std::string ControlServer::answer(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return "error: empty request\n";
    auto it = handlers_.find(words[0]);
    if (it == handlers_.end()) return "error: unknown command " + words[0] + "\n";
    if (words.size() > 1 && bare_.count(words[0])) return "error: usage: " + words[0] + " takes no argument\n";
    bool ok = true;
    std::string body;
    // An exception derived from std::exception becomes an error reply; leaving the thread
    // function, it would end the process.
    try {
        body = it->second(std::vector<std::string>(words.begin() + 1, words.end()), &ok);
    } catch (const std::exception &e) {
        ok = false;
        body = e.what();
    }
    if (!ok) return "error: " + body + "\n";
    if (!body.empty() && body.back() != '\n') body += '\n';
    return "ok\n" + body;
}

bool ControlServer::start(const std::string &path, std::string *error) {
    sockaddr_un addr;
    if (!make_addr(path, &addr)) {
        if (error) *error = "control path too long";
        return false;
    }
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct stat st;
    // A socket left at this path would make bind fail. Anything that is not a socket is kept, and
    // bind then reports the error.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    // Takes all access to the new socket from group and others. The mask belongs to the whole
    // process, so it is put back right after bind.
    mode_t old = umask(0077);
    int r = bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (r != 0 || listen(fd_, 16) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        if (error) *error = "cannot serve " + path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void ControlServer::loop() {
    for (;;) {
        pollfd pf[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        if (poll(pf, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The wake pipe is looked at before the listening socket, so stopping goes ahead of a
        // connection that is waiting.
        if (pf[0].revents) break;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Each recv waits at most five seconds, so a silent client cannot hold up the others for
        // good. On a timeout the part read so far is taken as the request.
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string line;
        char ch;
        while (line.size() < 4096 && recv(c, &ch, 1, 0) == 1 && ch != '\n') line += ch;
        std::string first;
        std::istringstream(line) >> first;
        if (deferred_.count(first)) {
            answer_later(c, line);
            continue;
        }
        busy_ = true;
        const std::string reply = answer(line);
        busy_ = false;
        write_all(c, reply);
        ::close(c);
    }
    ended_ = true;
}

void ControlServer::stop(int wait_ms) {
    // Set before the wakes, so a woken handler that asks stopping() sees true and answer_later
    // refuses new requests.
    stopping_ = true;
    for (auto &w : wakes_) w();
    {
        std::unique_lock lk(deferred_m_);
        deferred_cv_.wait_for(lk, std::chrono::milliseconds(wait_ms), [this] { return deferred_live_ == 0; });
    }
    if (wake_[1] >= 0) {
        char b = 1;
        (void)!write(wake_[1], &b, 1);
    }
    if (thread_.joinable()) {
        // std::thread has no timed join, so ended_ is polled in steps of 10 ms: up to 200 of them
        // for the default 2000.
        for (int waited = 0; !ended_ && waited < wait_ms; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!ended_) {
            // still inside a handler: its descriptors stay open for it
            thread_.detach();
            unlink(path_.c_str());
            fd_ = wake_[0] = wake_[1] = -1;
            return;
        }
        thread_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        unlink(path_.c_str());
        // Marked closed, so a second stop, such as the destructor's after an explicit one, does
        // not close a reused descriptor.
        fd_ = -1;
    }
    for (int &w : wake_)
        if (w >= 0) {
            ::close(w);
            w = -1;
        }
}

bool control_request(const std::string &path, const std::string &line, std::string *reply) {
    sockaddr_un addr;
    if (!make_addr(path, &addr)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    write_all(fd, line + "\n");
    reply->clear();
    char buf[4096];
    // The server closes the connection after its reply, so end of stream marks the end of it. An
    // "error:" reply still returns true; the caller has to look at the text.
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace sim
