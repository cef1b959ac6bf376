/*
 * Puts a local time stamp and a process-wide prefix in front of each message written to a stdio
 * stream. log_init fills the static buffer that log_vmessage reads, so a record written before it
 * carries the stamp alone. log_message packs the variadic arguments for log_vmessage, and
 * log_fatal goes through log_message before it ends the process.
 */
#include "framework/log.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/utsname.h>
#include <unistd.h>

namespace {
char g_prefix[256] = "";
}

int log_init(const char *program_path) {
    struct utsname un;
    const char *node = uname(&un) == 0 ? un.nodename : "";
    const char *base = program_path ? std::strrchr(program_path, '/') : nullptr;
    base = base ? base + 1 : (program_path ? program_path : "");
    int n = std::snprintf(g_prefix, sizeof g_prefix, "%s %s[%d]: ", node, base, (int)getpid());
    if (n < 0) {
        g_prefix[0] = '\0';
        return 0;
    }
    // snprintf returns the length before cutting, so a prefix of 300 characters is reported as
    // 255, the number really stored.
    return n < (int)sizeof g_prefix ? n : (int)sizeof g_prefix - 1;
}

const char *log_prefix() { return g_prefix; }

static int log_vmessage(FILE *stream, const char *format, va_list ap) {
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    size_t sn = strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &tm);
    stamp[sn] = '\0';

    int total = 0, n;
    if ((n = std::fprintf(stream, "%s ", stamp)) < 0) return -1;
    total += n;
    if ((n = std::fputs(g_prefix, stream)) < 0) return -1;
    // fputs promises only a non-negative value, so the prefix is counted with strlen.
    total += (int)std::strlen(g_prefix);
    if ((n = std::vfprintf(stream, format, ap)) < 0) return -1;
    total += n;
    if (std::fflush(stream) != 0) return -1;
    return total;
}

int log_message(FILE *stream, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = log_vmessage(stream, format, ap);
    va_end(ap);
    return r;
}

void log_fatal(const char *format, const char *arg) {
    log_message(stderr, format, arg);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::exit(1);
}
