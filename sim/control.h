// The simulated machine's control socket: one request line per connection
// ("clock jump 300"), answered with "ok" and a body, or "error: <why>".
// simctl is its command-line client; tests and the demo inject events here.
//
// `control.*`, `simctl.cpp` — the control socket and its client. Each control file registers one table
// of commands ({command, usage, handler}); `simctl help` prints their reference (below, under
// Running).
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sim {

using ControlArgs = std::vector<std::string>;

// One row of a control file's table of commands: the command, its
// reference (a line per form: the command and its arguments, then "  # "
// and what it does; `simctl help` prints each line after "simctl "), and
// its handler over the context the file registers the table with. A row
// with `wake` is a command that waits (ControlServer::on_deferred).
template <class Context>
struct ControlCommand {
    const char *command;
    const char *usage;
    std::string (*handler)(Context &ctx, const ControlArgs &args, bool *ok);
    void (*wake)(Context &ctx) = nullptr;
};

class ControlServer {
public:
    // Answers the body; sets *ok = false (and answers the reason) on failure.
    using Handler = std::function<std::string(const ControlArgs &args, bool *ok)>;

    ~ControlServer();
    void on(const std::string &command, Handler fn, const std::string &usage = {});
    // A command that waits ("sleep"): each request runs on a thread of its
    // own and answers when it is done, while the socket serves the others.
    // stop() calls `wake` so that a waiting handler looks at stopping().
    void on_deferred(const std::string &command, Handler fn, std::function<void()> wake,
                     const std::string &usage = {});
    // Every row of `table`, over `ctx` (kept as long as the server).
    template <class Context, std::size_t N>
    void add(const ControlCommand<Context> (&table)[N], Context ctx) {
        auto shared = std::make_shared<Context>(std::move(ctx));
        for (const ControlCommand<Context> &row : table) {
            auto fn = row.handler;
            Handler h = [shared, fn](const ControlArgs &args, bool *ok) { return fn(*shared, args, ok); };
            if (auto wake = row.wake)
                on_deferred(row.command, std::move(h), [shared, wake] { wake(*shared); }, row.usage);
            else
                on(row.command, std::move(h), row.usage);
        }
    }
    // The reference of the commands, in the order they were registered: a
    // line "simctl <form>" per form of each.
    std::string reference() const;
    bool stopping() const { return stopping_; }
    // Binds `path` with mode 0600: only the machine's owner may drive it.
    bool start(const std::string &path, std::string *error);
    // Stops answering and removes the socket. A request whose handler does
    // not return within `wait_ms` (one inside a driver that never comes
    // back) is left to end with the process.
    void stop(int wait_ms = 2000);
    // A handler is running now.
    bool busy() const { return busy_; }

    // The answer to one request line (also used by tests).
    std::string answer(const std::string &line);

private:
    void loop();
    void answer_later(int c, const std::string &line);
    std::map<std::string, Handler> handlers_;
    std::vector<std::pair<std::string, std::string>> usages_;   // (command, reference), in order
    std::set<std::string> deferred_;
    std::set<std::string> bare_;   // commands whose every usage form takes no argument
    std::vector<std::function<void()>> wakes_;
    std::mutex deferred_m_;
    std::condition_variable deferred_cv_;
    int deferred_live_ = 0;
    std::atomic<bool> stopping_{false};
    std::string path_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> ended_{false};
};

// Client side: sends `line`, returns false when the socket cannot be reached.
bool control_request(const std::string &path, const std::string &line, std::string *reply);

}  // namespace sim
