// System log client: RFC 3164 datagrams to the root's /dev/log.
#include "vnl/vnl_syslog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "vnl/vnl_path.h"

namespace {

// Bounds the formatted text with its terminator; the head is added on top.
constexpr std::size_t kMaxMessage = 2048;

// Shared by all calls in the process. The defaults serve a caller that logs without vnl_openlog;
// fd stays -1 until the first message is sent.
struct LogState {
    std::string ident;
    int option = 0;
    int facility = LOG_USER;
    int fd = -1;
};
LogState g_log;

// `format` with "%m" replaced by the error's text (itself made safe for printf).
std::string expand_m(const char *format, int error) {
    std::string out;
    for (const char *p = format; *p; ++p) {
        // "%%" is copied as a pair, so that the m in "%%m" is not taken for a %m directive.
        if (p[0] == '%' && p[1] == '%') {
            out += "%%";
            ++p;
        } else if (p[0] == '%' && p[1] == 'm') {
            for (const char *e = std::strerror(error); *e; ++e) {
                if (*e == '%') out += '%';
                out += *e;
            }
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// The socket is kept but never connected; the address is given with each send, so a log daemon
// that restarts with a new socket gets the next line.
void send_datagram(const std::string &msg) {
    if (g_log.fd < 0) {
        g_log.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (g_log.fd < 0) return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = vnl_path("/dev/log");
    // A path that doesn't fit the address is not cut short; the line is dropped.
    if (path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // No daemon listening: the line is lost, as with the C library.
    (void)sendto(g_log.fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
}

}  // namespace

// Only records the settings; the socket is opened by the first message.
void vnl_openlog(const char *ident, int option, int facility) {
    g_log.ident = ident ? ident : "";
    g_log.option = option;
    g_log.facility = facility & LOG_FACMASK;
}

void vnl_syslog(int priority, const char *format, ...) {
    // Taken before any other call can change errno: it feeds %m and is restored at the end.
    const int saved = errno;
    int pri = priority & (LOG_FACMASK | LOG_PRIMASK);
    // A priority without a facility gets the one from vnl_openlog: LOG_INFO, 6, with LOG_LOCAL3,
    // 152, gives 158.
    if ((pri & LOG_FACMASK) == 0) pri |= g_log.facility;

    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The month comes from a fixed table, so the stamp stays English in any locale.
    std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);

    std::string head = "<" + std::to_string(pri) + ">" + stamp + " " + g_log.ident;
    if (g_log.option & LOG_PID) head += "[" + std::to_string(getpid()) + "]";
    head += ": ";

    char body[kMaxMessage];
    // Only the format is expanded; a %m inside an argument is printed as it stands.
    const std::string fmt = expand_m(format ? format : "", saved);
    va_list ap;
    va_start(ap, format);
    // Longer text is cut to 2047 bytes.
    std::vsnprintf(body, sizeof body, fmt.c_str(), ap);
    va_end(ap);
    send_datagram(head + body);
    errno = saved;
}

void vnl_closelog() {
    if (g_log.fd >= 0) close(g_log.fd);
    g_log.fd = -1;
    g_log.ident.clear();
    g_log.option = 0;
    g_log.facility = LOG_USER;
}
