// The simulated machine's control socket: one request line per connection
// ("clock jump 300"), answered with "ok" and a body, or "error: <why>".
// simctl is its command-line client; tests and the demo inject events here.
#pragma once
#include <functional>
#include <map>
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
    // Binds `path` with mode 0600: only the machine's owner may drive it.
    bool start(const std::string &path, std::string *error);
    void stop();

    // The answer to one request line (also used by tests).
    std::string answer(const std::string &line);

private:
    void loop();
    std::map<std::string, Handler> handlers_;
    std::string path_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// Client side: sends `line`, returns false when the socket cannot be reached.
bool control_request(const std::string &path, const std::string &line, std::string *reply);

}  // namespace sim
