// The simulated machine's control socket: one request line per connection
// ("clock jump 300"), answered with "ok" and a body, or "error: <why>".
// simctl is its command-line client; tests and the demo inject events here.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class ControlServer {
public:
    // Answers the body; sets *ok = false (and answers the reason) on failure.
    using Handler = std::function<std::string(const std::vector<std::string> &args, bool *ok)>;

    ~ControlServer();
    void on(const std::string &command, Handler fn);
    // A command that waits ("sleep"): each request runs on a thread of its
    // own and answers when it is done, while the socket serves the others.
    // stop() calls `wake` so that a waiting handler looks at stopping().
    void on_deferred(const std::string &command, Handler fn, std::function<void()> wake);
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
    std::set<std::string> deferred_;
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
