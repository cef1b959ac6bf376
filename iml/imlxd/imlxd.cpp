// imlxd, the event log daemon: waits on the outside event-log driver's
// /dev/vnlevt for every new or changed IML entry, writes its text to the
// system log and the console, and mails caution and critical entries to the
// addresses of /etc/imlxdm.conf. Started once, it forks the child that does
// the work; -t stops it.
//
//   imlxd [-d] | -t | -h
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "eventstr.h"
#include "messages.h"
#include "platform/devio/devio.h"
#include "vnl/iml.h"
#include "vnl/run_program.h"
#include "vnl/vnl_path.h"
#include "vnl/vnl_syslog.h"
#include "vnl/vnlevt.h"

namespace {

// Works as two processes. main checks the driver in the foreground and forks through
// imlxdw_make_child; the parent reports the start and exits, while child_main loops on the
// driver's wait request. An entry that comes back goes to imlxdc_translate_and_log, which builds
// one line, hands it to imlxdw_console_log and, for the two severe levels, on to
// imlxdc_parse_imlxdmfile. g_debug and g_fd are set before the fork and inherited by the child, so
// that order has to stay; g_stop_asked links the signal handler to the loop. The configuration
// files are read again for the entries that need them, so an edit takes effect without a restart.
constexpr const char *VNLEVT_DEVICE = "/dev/vnlevt";
constexpr const char *CONSOLE_DEVICE = "/dev/console";
constexpr const char *FACILITY_FILE = "/etc/imlxdl.conf";
constexpr const char *MAIL_FILE = "/etc/imlxdm.conf";
constexpr const char *MAIL_PROGRAM = "/bin/mail";
// Size with the terminator, so an entry's text has at most 255 characters before prefix and suffix
// are added.
constexpr std::size_t TEXT_SIZE = 256;

bool g_debug = false;
int g_fd = -1;
// volatile sig_atomic_t is the kind of object a signal handler may write while the main flow reads
// it.
volatile sig_atomic_t g_stop_asked = 0;

void imlxdw_stop_child(int sig) { g_stop_asked = sig; }

// The driver argument takes the buffer's address as a 32-bit number. The step over uintptr_t is
// needed because a pointer cannot be cast directly to an integer type narrower than itself.
std::uint32_t addr32(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

// IX_USAGE is a format with one %s for the program name; the command list has no arguments and
// goes out through fputs. The exit value -1 reaches the shell as 255.
[[noreturn]] void usage(const char *program) {
    std::fprintf(stderr, IX_USAGE, program);
    std::fputs(IX_USAGE_COMMANDS, stderr);
    std::exit(-1);
}

// -t: tells the running daemon to stop.
int terminate_daemons() {
    // Opens a descriptor of its own, as -t runs in a separate process and returns before main sets
    // g_fd.
    int fd = devio_open(VNLEVT_DEVICE, O_RDONLY);
    if (fd < 0) {
        std::printf(IX_CANNOT_OPEN, VNLEVT_DEVICE);
        return -1;
    }
    std::uint32_t word = 0;
    int r = devio_ioctl(fd, VNLEVT_STOP, &word);
    devio_close(fd);
    return r == -1 ? -1 : 0;
}

// Ends the child once a signal asked it to: the stop for every waiter, then out.
[[noreturn]] void stop_child() {
    devio_set_wait_mask(nullptr);   // the stop request itself is not cut short
    std::uint32_t word = 0;
    if (devio_ioctl(g_fd, VNLEVT_STOP, &word) == -1) std::exit(-1);
    devio_close(g_fd);
    std::exit(0);
}

// A stat that fails for whatever reason counts as absent, not just a missing file.
bool exists(const char *path) {
    struct stat st;
    return stat(vnl_path(path).c_str(), &st) == 0;
}

// The lines of a configuration file that are not comments, cut into words.
std::vector<std::vector<std::string>> config_words(const char *path, const char *separators, bool *opened) {
    // One element per line that is kept. A blank line gives an empty word list, so callers must
    // not take back() without a check. With the separators " =\t\n", "facility = local3" becomes
    // {"facility", "local3"}.
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(vnl_path(path));
    *opened = in.is_open();
    std::string line;
    while (std::getline(in, line)) {
        // A comment needs its # in the first column; after a leading blank the # is an ordinary
        // word character.
        if (!line.empty() && line[0] == '#') continue;
        std::vector<std::string> words;
        for (std::size_t at = 0; at < line.size();) {
            // Runs of separators are skipped as a whole, so no empty word is ever stored. The mail
            // loop relies on this when it looks at address[0].
            std::size_t from = line.find_first_not_of(separators, at);
            if (from == std::string::npos) break;
            std::size_t to = line.find_first_of(separators, from);
            words.push_back(line.substr(from, to == std::string::npos ? std::string::npos : to - from));
            at = to == std::string::npos ? line.size() : to;
        }
        lines.push_back(std::move(words));
    }
    return lines;
}

// Both formats take the path as their one %s, which lets a single call choose between them.
void debug_opened(bool opened, const char *path) {
    if (g_debug) std::printf(opened ? IX_DEBUG_OPENED : IX_DEBUG_NOT_OPENED, path);
}

// The facility of the last word of the last line that has one.
int imlxdc_parse_imlxdlfile() {
    // A file that cannot be opened yields no lines, so word stays empty and the result is
    // LOG_DAEMON, the same as for an unknown name.
    bool opened = false;
    auto lines = config_words(FACILITY_FILE, " =\t\n", &opened);
    debug_opened(opened, FACILITY_FILE);
    std::string word;
    for (const auto &words : lines)
        if (!words.empty()) word = words.back();
    static const int locals[] = {LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3,
                                 LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7};
    // Exactly "local" and one digit from 0 to 7 will do: "local3" gives locals[3], LOG_LOCAL3,
    // while "local8", "local10" and "Local3" fall through to LOG_DAEMON. The size test comes
    // first, so word[5] exists when it is read.
    if (word.size() == 6 && word.compare(0, 5, "local") == 0 && word[5] >= '0' && word[5] <= '7')
        return locals[word[5] - '0'];
    return LOG_DAEMON;
}

void imlxdw_console_log(const std::string &line, int facility) {
    // O_NOCTTY keeps the console from becoming the controlling terminal of a process that has
    // none, which would expose it to signals typed there.
    int fd = open(vnl_path(CONSOLE_DEVICE).c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::printf(IX_CANNOT_OPEN, CONSOLE_DEVICE);
        std::exit(-1);
    }
    vnl_openlog("imlxd", LOG_PID, facility);
    // The line goes in as an argument, not as the format, so a % in an entry's text is written as
    // it stands.
    vnl_syslog(LOG_INFO, "%s", line.c_str());
    const std::string console = line + "\n";
    ssize_t w = write(fd, console.data(), console.size());
    (void)w;
    vnl_closelog();
    close(fd);
}

// Mails the line to every address of the mail file, one /bin/mail each,
// the body from a file made anew for it (mode 0600, no link followed).
void imlxdc_parse_imlxdmfile(const std::string &line) {
    bool opened = false;
    auto lines = config_words(MAIL_FILE, " ,;\t\n", &opened);
    debug_opened(opened, MAIL_FILE);
    if (!opened) return;

    // The size handed to gethostname is one less than the array, so the last byte stays zero even
    // if the name is cut. The page then needs at most 8 + 255 + 5 = 268 characters, which fits
    // into 300.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    char page[300];
    std::snprintf(page, sizeof page, IX_WEB_PAGE, host);
    const std::string body = line + "\n" + page + "\n";

    // The name is the same for every mail of this process. Together with O_EXCL this means the
    // file must be gone before the next entry is mailed, and a leftover of that name makes the
    // open fail and the mail be dropped with an alert. The log shows the plain name, while the
    // file is opened under what vnl_path returns.
    const std::string name = "/tmp/mail." + std::to_string(getpid());
    const std::string path = vnl_path(name);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        vnl_openlog("imlxd", LOG_PID, LOG_DAEMON);
        vnl_syslog(LOG_ALERT, IX_LOG_NO_MAIL_FILE, name.c_str());
        vnl_closelog();
        return;
    }
    // A short write counts as a failure too, so no mail goes out with half a body.
    if (write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
        vnl_openlog("imlxd", LOG_PID, LOG_DAEMON);
        vnl_syslog(LOG_ALERT, IX_LOG_NO_MAIL_FILE, name.c_str());
        vnl_closelog();
        close(fd);
        unlink(path.c_str());
        return;
    }
    for (const auto &words : lines)
        for (const std::string &address : words) {
            if (address[0] == '-') continue;   // mail would take it for an option
            const char *argv[] = {MAIL_PROGRAM, "-s", page, address.c_str(), nullptr};
            // The same descriptor serves every address, and reading it moves its offset to the
            // end. Without the rewind the second recipient would get an empty body.
            lseek(fd, 0, SEEK_SET);
            run_request rq;
            rq.argv = argv;
            rq.input_fd = fd;
            run_result rs;
            run_program(rq, &rs);
        }
    close(fd);
    unlink(path.c_str());
}

// Turns one raw entry into its log line and spreads it. A repaired fan failure, for example,
// becomes "NOTICE: tovek: Fan Failure (Fan 2, Location Power Supply) has been repaired" and a
// newline. The two flags say whether the configuration files existed when the entry arrived; a
// missing one costs just its own step, and the line is logged under LOG_DAEMON without it.
void imlxdc_translate_and_log(EVT_LOG_ENTRY *entry, bool facility_file, bool mail_file) {
    if (entry->Hdr.wClass == 33) return;   // maintenance notes
    if (entry->Hdr.wEvtLength > VNLEVT_BUFFER_SIZE) entry->Hdr.wEvtLength = VNLEVT_BUFFER_SIZE;   // what arrived
    char text[TEXT_SIZE] = {};
    TranslateEventLogMessage(entry, text, sizeof text);
    // Control characters and bytes from 0x80 up become blanks, so an entry cannot break the line
    // in two or send escape sequences to the console. The cast is needed because a plain char may
    // be negative.
    for (char *p = text; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) >= 0x80) *p = ' ';
    // Read from the header, not from the text. The value picks the prefix, the repaired suffix
    // and, further down, whether mail is sent.
    const std::uint8_t severity = entry->Hdr.bSeverity;
    std::string line;
    switch (severity) {
    case EVT_SEV_INFO:
    case EVT_SEV_INFO2:
    case EVT_SEV_REPAIRED: line = IX_NOTICE; break;
    case EVT_SEV_CAUTION:
    case EVT_SEV_CRITICAL: line = IX_WARNING; break;
    default: line = IX_ERROR; break;
    }
    line += text;
    if (severity == EVT_SEV_REPAIRED) line += IX_REPAIRED;
    line += "\n";

    int facility = LOG_DAEMON;
    if (facility_file) facility = imlxdc_parse_imlxdlfile();
    else debug_opened(false, FACILITY_FILE);
    imlxdw_console_log(line, facility);
    if (severity == EVT_SEV_CAUTION || severity == EVT_SEV_CRITICAL) {
        if (mail_file) imlxdc_parse_imlxdmfile(line);
        else debug_opened(false, MAIL_FILE);
    }
}

// Body of the forked process; it leaves through exit and never returns to imlxdw_make_child.
// Signals are blocked before the handler is installed, and the wait mask is handed over before the
// first driver wait.
[[noreturn]] void child_main() {
    // Detached: descriptors 0-2 on /dev/null (the OS's, not a node), at "/".
    int null = open("/dev/null", O_RDWR);
    // If descriptors 0 to 2 were closed at the start, open may return one of them; that one is
    // left alone here and kept open by the test below. The child's later printf output goes to
    // /dev/null.
    for (int fd = 0; fd <= 2; ++fd)
        if (null >= 0 && null != fd) dup2(null, fd);
    if (null > 2) close(null);
    if (chdir("/") != 0) {
    }
    umask(0);
    // The handler only sets the flag. The signals stay blocked but while a
    // request to the driver waits (devio_set_wait_mask): a stop that comes
    // after the flag was tested still ends the wait at once, never only at
    // the next event.
    sigset_t stops, waiting;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    // waiting received the mask that was in force before the block. Taking the three signals out
    // lets them through during a wait even if the process was started with them blocked.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&waiting, sig);
    struct sigaction sa{};
    sa.sa_handler = imlxdw_stop_child;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    devio_set_wait_mask(&waiting);

    std::printf(IX_INITIALIZING);
    vnl_syslog(LOG_INFO, IX_LOG_INITIALIZING);
    vnl_closelog();

    std::vector<std::uint8_t> buffer(VNLEVT_BUFFER_SIZE);
    imlxd_wait_arg arg{};
    for (;;) {
        // Clears what the previous entry left, so a shorter one is not followed by old bytes.
        std::fill(buffer.begin(), buffer.end(), 0);
        // The flags travel both ways in the same field, as they are tested after the call, so the
        // debug bit is set again for each wait.
        if (g_debug) arg.ulUserFlags |= VNLEVT_DEBUG;
        arg.ulSize = VNLEVT_BUFFER_SIZE;
        arg.pBuffer = addr32(buffer.data());
        // Catches a signal that was handled during a wait which still delivered an entry: that
        // entry is logged first, then the child ends instead of waiting again.
        if (g_stop_asked) stop_child();
        if (devio_ioctl(g_fd, VNLEVT_WAIT_EVENT, &arg) == -1) {
            // An interrupted wait is an error only in form. Unless a stop was asked for, the
            // request is simply made again.
            if (errno == EINTR) {
                if (g_stop_asked) stop_child();
                continue;
            }
            std::printf(IX_WAIT_FAILED);
            std::printf(IX_IMLX_DISABLED);
            vnl_openlog("imlxd", LOG_PID, LOG_DAEMON);
            vnl_syslog(LOG_ALERT, IX_LOG_WAIT_FAILED);
            vnl_syslog(LOG_ALERT, IX_LOG_IMLX_DISABLED);
            vnl_closelog();
            devio_close(g_fd);
            std::exit(-1);
        }
        if (g_debug) std::printf(IX_DEBUG_FLAGS, arg.ulUserFlags);
        // Looked up for every event, so a configuration file created or removed while the daemon
        // runs counts from the next entry on.
        const bool facility_file = exists(FACILITY_FILE), mail_file = exists(MAIL_FILE);
        // Tested before the buffer is used: a wait that returns with this flag is not logged as an
        // entry.
        if (arg.ulUserFlags & VNLEVT_SHUTDOWN) break;
        imlxdc_translate_and_log(reinterpret_cast<EVT_LOG_ENTRY *>(buffer.data()), facility_file, mail_file);
    }
    devio_close(g_fd);
    std::exit(0);
}

void imlxdw_make_child() {
    pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own keeps signals meant for the starter's group, such as Ctrl-C
        // at its terminal, away from the child.
        if (setpgid(0, 0) != 0) {
            std::printf(IX_NO_CHILD);
            vnl_syslog(LOG_ALERT, IX_LOG_NO_CHILD);
            std::exit(-1);
        }
        child_main();
    }
    if (pid < 0) {
        std::printf(IX_NO_CHILD);
        vnl_syslog(LOG_ALERT, IX_LOG_NO_CHILD);
        std::exit(-1);
    }
    // Gives the child time to write its own start messages before the parent reports and exits.
    sleep(2);
    std::printf(IX_STARTED);
    vnl_syslog(LOG_INFO, IX_LOG_STARTED);
    if (g_debug) {
        std::printf(IX_DEBUG_PARENT_EXIT);
        std::printf(IX_DEBUG_CHILDREN);
    }
    vnl_closelog();
    std::exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    const char *program = argc > 0 && argv[0] ? argv[0] : "imlxd";
    int c;
    while ((c = getopt(argc, argv, "thd?:")) != -1) {
        switch (c) {
        // Returns from inside the option loop, so options after -t are not looked at. Neither the
        // log nor g_fd is open yet at this point.
        case 't': return terminate_daemons() == 0 ? 0 : 255;
        case 'd': g_debug = true; break;
        default: usage(program);
        }
    }
    vnl_openlog("imlxd", LOG_PID, LOG_DAEMON);
    // Done before the fork, so a driver that cannot be opened is still reported on the caller's
    // terminal and in the exit status.
    g_fd = devio_open(VNLEVT_DEVICE, O_RDONLY);
    if (g_fd < 0) {
        std::printf(IX_DRIVER_DISABLED, VNLEVT_DEVICE);
        vnl_syslog(LOG_ALERT, IX_LOG_DRIVER_DISABLED, VNLEVT_DEVICE);
        return -1;
    }
    // -1 is a valid niceness as well as the error value, so errno has to be cleared first to tell
    // them apart.
    errno = 0;
    const int niceness = nice(0);
    if (niceness != -1 || errno == 0) {
        // nice adds its argument, so the negated value brings the process to 0: from 10 it adds
        // -10, from -5 it adds 5. Going down needs privilege; a refusal is ignored and the daemon
        // runs on at its old niceness.
        int r = nice(-niceness);
        (void)r;
    }
    imlxd_wait_arg arg{};
    if (devio_ioctl(g_fd, VNLEVT_THREAD_INFO, &arg) == -1) {
        std::printf(IX_NO_INFO);
        std::printf(IX_IMLX_DISABLED);
        vnl_syslog(LOG_ALERT, IX_LOG_NO_INFO);
        vnl_syslog(LOG_ALERT, IX_LOG_IMLX_DISABLED);
        devio_close(g_fd);
        return -1;
    }
    // Text still in the stdio buffer would be copied by fork and could be printed by both
    // processes.
    std::fflush(stdout);
    imlxdw_make_child();
}
