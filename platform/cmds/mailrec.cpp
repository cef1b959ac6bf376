// Stand-in for the target's mail commands (/bin/mailx, /bin/mail): nothing is
// delivered; each message is appended to /var/spool/varnel/mail.log as one
// JSON line {"program": ..., "argv": [...], "stdin": ...} so tests can read
// what was sent. Installed as the shutdown commands (/etc/shutdown,
// /sbin/shutdown) and wall (/usr/sbin/wall) it stops and tells nobody: each
// run goes to /var/spool/varnel/commands.log as {"command": argv[0], "argv":
// [...], "stdin": ...}.
#include "vnl/vnl_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

namespace {

constexpr const char *kMailLog = "/var/spool/varnel/mail.log";
constexpr const char *kCommandLog = "/var/spool/varnel/commands.log";

std::string json(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char **argv) {
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, (size_t)n);
    }
    const char *slash = std::strrchr(argv[0], '/');
    const char *base = slash ? slash + 1 : argv[0];
    // Wrappers run it as "mail.real" and the like: the name up to a "." counts.
    const std::string name(base, std::strcspn(base, "."));
    const bool mail = name == "mail" || name == "mailx";
    const char *file = mail ? kMailLog : kCommandLog;
    std::string rec = mail ? "{\"program\": " + json(base) : "{\"command\": " + json(argv[0]);
    rec += ", \"argv\": [";
    for (int i = 1; i < argc; ++i) rec += (i > 1 ? ", " : "") + json(argv[i]);
    rec += "], \"stdin\": " + json(text) + "}\n";
    std::string path = vnl_path(file);
    std::string dir = path.substr(0, path.rfind('/'));
    for (std::size_t i = 1; i <= dir.size(); ++i)
        if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, rec.data(), rec.size()) != (ssize_t)rec.size()) {
        std::fprintf(stderr, "%s: cannot record the %s in %s\n", base, mail ? "message" : "command", path.c_str());
        return 1;
    }
    close(fd);
    return 0;
}
