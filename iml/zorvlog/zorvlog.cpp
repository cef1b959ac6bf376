// zorvlog: views, saves, clears and annotates the integrated management log
// through the event-log device, after checking for log support on the
// data-table device.
//
//   zorvlog -v | -V n | -c | -C | -s severity -l note
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "eventstr.h"
#include "evt_client.h"
#include "messages.h"
#include "platform/devio/devio.h"
#include "vnl/tovek_records.h"

namespace {

// Runs one command line against the management log: main checks for root, has parse_arguments
// refuse malformed lines, then acts on the options in the order getopt gives them. Each operation
// opens the log device itself, passes requests through an EvtRequest buffer and closes the device
// before it returns. do_init only warns, so the operation after it runs whatever it found.
// Clearing is a chain: save_entire_log must return SAVE_GO_ON, clear_iml_log must return 0, and
// only then is the clear note appended. The severity of -s is kept in main until a later -l uses
// it.
constexpr const char *IMLX_DEVICE = "/dev/imlx";
constexpr const char *HWTBL_DEVICE = "/dev/hwtbl";

constexpr std::uint32_t READ_BLOCK = 312;        // the head and 296 bytes of entry
// Stays 12 bytes below the 296 that READ_BLOCK leaves behind its 16-byte head, so an entry filling
// this room still ends inside the buffer.
constexpr std::uint32_t READ_ROOM = 284;         // wEvtLength of a read: the room for the entry
constexpr std::uint32_t CLEAR_BLOCK = 56;
// The longest -l text main accepts. At 200 characters log_maintenance_note writes an entry length
// of 230, far inside the 16-bit field.
constexpr std::size_t NOTE_MAX = 200;

// Replaced by argv[0] at the start of main; the default serves when the caller passes no program
// name.
const char *g_program = "zorvlog";

void print_usage() { std::fprintf(stderr, ZL_USAGE, g_program); }

using Request = EvtRequest;

int passthrough(int fd, Request &q) { return EvtPassthrough(fd, q); }

// Reads the entry at or after `number` into q (see EvtReadEntry).
int read_entry(int fd, Request &q, std::uint32_t number, std::uint32_t *skip_to) {
    return EvtReadEntry(fd, q, number, READ_BLOCK, READ_ROOM, skip_to, ZL_TOO_SMALL);
}

// The walk's reader of the entries of one open log.
auto reader(int fd, Request &q) {
    // The descriptor is copied but q is held by reference, so the returned reader must not outlive
    // the request it fills.
    return [fd, &q](std::uint32_t n, std::uint32_t *skip_to) { return read_entry(fd, q, n, skip_to); };
}

std::string entry_text(const EVT_LOG_ENTRY *e) { return EvtEntryText(e); }

const char *GetSeverity(std::uint8_t severity) { return EvtSeverityName(severity); }

// The values go out in a fixed order: hour, minute, month, day, century, year. A format given here
// must take six integers in that order, and a result over 63 characters is cut.
std::string stamp(const EVT_TIME_STAMP &t, const char *format) {
    char out[64];
    std::snprintf(out, sizeof out, format, t.bHour, t.bMinute, t.bMonth, t.bDay, t.bCentury, t.bYear);
    return out;
}

// Returns a negative descriptor after reporting the failure, so callers just leave; on success the
// caller must close it.
int open_imlx() {
    int fd = devio_open(IMLX_DEVICE, O_RDONLY);
    if (fd < 0) std::fprintf(stderr, ZL_UNABLE_TO_OPEN, IMLX_DEVICE);
    return fd;
}

// ---- the operations -------------------------------------------------------------------

void do_init() {
    int fd = devio_open(HWTBL_DEVICE, O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, ZL_CANNOT_OPEN, HWTBL_DEVICE);
        std::fputs(ZL_WELLNESS, stderr);
        return;
    }
    // Zeroed first, so an answer the driver leaves unfilled reads as no data available.
    EVENTLOGHEADER header{};
    DT_IOCTL req{};
    req.DtHdr.size = sizeof header;
    req.DtHdr.DT_Type = DT_EVENTLOGHEADER;
    req.pData = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&header));
    int rv = devio_ioctl(fd, DT_IOCTL_CMD, &req);
    // The header is looked at only after the ioctl succeeded, since a failed call gives no answer
    // to judge.
    if (rv == -1) std::fprintf(stderr, ZL_SUPPORT_IOCTL, rv);
    else if (header.ucDataAvailable == 0) std::fputs(ZL_NO_IML, stderr);
    devio_close(fd);
}

void view_entire_log(std::uint32_t start) {
    int fd = open_imlx();
    if (fd < 0) return;
    Request q(READ_BLOCK);
    bool printed = false;
    std::uint32_t n = 0;
    // The walk sets n and the callback sets printed, so the two closing messages are decided apart
    // and both can appear: n of 0 gives the empty-log text, no printed entry the no-events text.
    const bool ok = EvtWalkLog(q, start, reader(fd, q), [&](const EVT_LOG_ENTRY *e) {
        // The heading waits for the first entry, so a walk that finds none prints no heading.
        if (!printed) {
            std::fputs(ZL_HEADER, stdout);
            std::fputs(std::string(61, '-').append("\n").c_str(), stdout);
        }
        printed = true;
        // The strings made by stamp live until the end of this whole call, which keeps their
        // c_str() pointers valid while printf reads them.
        std::printf(ZL_ENTRY, e->Hdr.dwEvtNumber, GetSeverity(e->Hdr.bSeverity),
                    stamp(e->Hdr.InitTime, ZL_TIME).c_str(), stamp(e->Hdr.UpdateTime, ZL_TIME).c_str(),
                    e->Hdr.dwCount);
        std::printf(ZL_LOG, entry_text(e).c_str());
        std::fputs("\n", stdout);
    }, &n);
    if (!ok) std::fputs(ZL_INVALID_CODE, stderr);
    devio_close(fd);
    if (n == 0) std::fputs(ZL_EMPTY, stdout);
    if (!printed) std::printf(ZL_NO_EVENTS, start);
}

// Severity ranks of the save file.
int save_rank(std::uint8_t severity, int previous) {
    // An unlisted severity repeats the rank of the entry before it: after a critical entry (1), an
    // unknown one is saved as 1 too. With no entry before it, the caller's starting rank of 0
    // applies.
    switch (severity) {
    case EVT_SEV_REPAIRED: return 0;
    case EVT_SEV_CRITICAL: return 1;
    case EVT_SEV_CAUTION: return 2;
    case EVT_SEV_INFO:
    case EVT_SEV_INFO2: return 3;
    default: return previous;
    }
}

// Walks the log from number 0, calling f on every entry read.
template <class F>
void walk(int fd, Request &q, F f) {
    if (!EvtWalkLog(q, 0, reader(fd, q), f, nullptr)) std::fputs(ZL_INVALID_CODE, stderr);
}

// Only SAVE_GO_ON lets main clear the log. SAVE_ALREADY_CLEARED makes it print a message and stop
// there, and SAVE_FAILED makes it do nothing more, the error being printed already.
constexpr int SAVE_GO_ON = 0;
constexpr int SAVE_ALREADY_CLEARED = 1;
constexpr int SAVE_FAILED = -1;

// Counts the entries, tells an already cleared log and, for -C, saves the
// entries to ./<date>.iml, made anew (an existing file or a link there is refused).
int save_entire_log(std::uint32_t, int option) {
    int fd = open_imlx();
    if (fd < 0) return SAVE_FAILED;
    Request q(READ_BLOCK);
    int count = 0;
    std::string first;
    // This first pass only counts and keeps the first text as a string of its own; writing waits
    // for a second pass, so an already cleared log is recognised before a file is created.
    walk(fd, q, [&](const EVT_LOG_ENTRY *e) {
        if (count++ == 0) first = entry_text(e);
    });
    if (count == 0) {
        std::fputs(ZL_EMPTY_SAVE, stdout);
        devio_close(fd);
        return SAVE_ALREADY_CLEARED;
    }
    // After a clear, main appends ZL_CLEAR_NOTE, so a second -c finds one entry with exactly that
    // text and stops here. Any further entry makes the count 2 and the log can be cleared again.
    if (count == 1 && (first == ZL_CLEAR_NOTE || first == ZL_CLEARED_BY_ROOT || first == ZL_CLEARED_BY_AGENTS)) {
        devio_close(fd);
        return SAVE_ALREADY_CLEARED;
    }
    if (option == 'C') {
        char date[64] = {};
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        // The name is exact to one second, so a second save within the same second meets the
        // existing file and is refused by O_EXCL.
        std::strftime(date, sizeof date, "%b%d%y_%H%M%S", &tm);
        const std::string name = std::string("./") + date + ".iml";
        int out = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        FILE *file = out >= 0 ? fdopen(out, "w") : nullptr;
        if (!file) {
            // When fdopen fails, no FILE owns the descriptor and it must be closed here; once
            // fdopen succeeds, fclose closes it.
            if (out >= 0) close(out);
            std::fputs(ZL_UNABLE_TO_SAVE, stderr);
            devio_close(fd);
            return SAVE_FAILED;
        }
        std::printf(ZL_SAVED_IN, name.c_str());
        std::fputs(ZL_USE_TCL, stdout);
        // Kept outside the callback because save_rank needs the rank of the previous entry.
        int rank = 0;
        bool first_entry = true;
        walk(fd, q, [&](const EVT_LOG_ENTRY *e) {
            rank = save_rank(e->Hdr.bSeverity, rank);
            std::fprintf(file, first_entry ? ZL_SAVE_FIRST : ZL_SAVE_NEXT, rank);
            first_entry = false;
            std::fprintf(file, ZL_SAVE_TEXT, entry_text(e).c_str());
            std::fprintf(file, ZL_SAVE_TEXT, EventClassName(e->Hdr.wClass));
            std::fprintf(file, ZL_SAVE_TEXT, GetSeverity(e->Hdr.bSeverity));
            std::fprintf(file, ZL_SAVE_COUNT, e->Hdr.dwCount);
            std::fprintf(file, ZL_SAVE_TEXT, stamp(e->Hdr.UpdateTime, ZL_SAVE_TIME).c_str());
            std::fprintf(file, ZL_SAVE_TEXT, stamp(e->Hdr.InitTime, ZL_SAVE_TIME).c_str());
            std::fprintf(file, ZL_SAVE_NUMBER, e->Hdr.dwEvtNumber);
        });
        // Buffered text may reach the disk only now, so a full disk can first show here. Returning
        // SAVE_FAILED keeps main from clearing a log whose copy is incomplete.
        if (std::fclose(file) != 0) {
            std::fputs(ZL_UNABLE_TO_SAVE, stderr);
            devio_close(fd);
            return SAVE_FAILED;
        }
    }
    devio_close(fd);
    return SAVE_GO_ON;
}

// 0 when the log was cleared.
int clear_iml_log() {
    int fd = devio_open(IMLX_DEVICE, O_RDONLY);
    if (fd < 0) {
        std::printf(ZL_CLEAR_OPEN, IMLX_DEVICE);
        std::fprintf(stderr, ZL_CLEAR_OPEN, IMLX_DEVICE);
        return -1;
    }
    Request q(CLEAR_BLOCK);
    // A clear carries no entry, so the length is the whole block, unlike an append, which counts
    // its entry and the LOG_INFO.
    q.info()->length = CLEAR_BLOCK;
    q.info()->choice = EVT_CHOICE_CLEAR;
    int r = passthrough(fd, q);
    devio_close(fd);
    if (r != 0) {
        std::printf(ZL_CLEAR_FAILED, r);
        std::fprintf(stderr, ZL_CLEAR_FAILED "\n", r);
        return -1;
    }
    return 0;
}

// Appends one entry of class 33. A 10-character text gives wEvtLength 40, a request length of 40
// plus sizeof(LOG_INFO), and a 67-byte request. The entry number is not set, as the firmware
// assigns it on append. A failure is only printed; after a clear the log is then left empty, which
// save_entire_log also treats as already cleared.
void log_maintenance_note(const char *text, std::uint8_t severity) {
    int fd = open_imlx();
    if (fd < 0) return;
    const std::size_t len = std::strlen(text);
    Request q(len + 57);
    EVT_HEADER &h = q.entry()->Hdr;
    h.wEvtLength = static_cast<std::uint16_t>(len + 30);
    h.bSeverity = severity;
    h.wClass = 33;
    h.wCode = 2;
    h.dwCount = 1;
    // The text goes straight behind the 28-byte header, where the entry's data begins, and len + 1
    // takes its terminating zero along.
    std::memcpy(q.block.data() + sizeof(LOG_INFO) + sizeof(EVT_HEADER), text, len + 1);
    q.info()->length = h.wEvtLength + sizeof(LOG_INFO);
    q.info()->choice = EVT_CHOICE_APPEND;
    if (int r = passthrough(fd, q)) std::fprintf(stderr, ZL_NOTE_FAILED, r);
    devio_close(fd);
}

// ---- the command line -----------------------------------------------------------------

void invalid_argument(const char *arg) {
    std::fprintf(stderr, ZL_INVALID_ARGUMENT, arg);
    std::fputs(ZL_ONE_CHARACTER, stderr);
    std::fputs(ZL_SPACE_BETWEEN, stderr);
}

// False for a bad command line (its messages printed).
bool parse_arguments(int argc, char **argv) {
    // Needs argc of at least 2, which main checks first. The early checks only note a failure and
    // go on, so one bad line can draw several messages.
    bool good = true;
    const char *first = argv[1];
    if (!std::strchr(first, '-')) {
        std::fprintf(stderr, ZL_INVALID_ARGUMENT, first);
        std::fputs(ZL_DASH_MUST_PRECEDE, stderr);
        good = false;
    }
    // Refuses joined forms such as -V5 or -cv, which getopt itself would accept.
    if (std::strlen(first) > 2) {
        invalid_argument(first);
        good = false;
    }
    if ((!std::strcmp(first, "-c") || !std::strcmp(first, "-C") || !std::strcmp(first, "-v")) && argc > 2) {
        std::fputs(ZL_INCORRECT_USAGE, stderr);
        std::fprintf(stderr, ZL_NO_ARGUMENT_NEEDED, first);
        good = false;
    }
    if (!std::strcmp(first, "-V") && argc > 3) {
        std::fputs(ZL_INCORRECT_USAGE_V, stderr);
        good = false;
    }
    // In "-s info -l note" argv[3] is the -l, so three or more characters there, as in -lnote,
    // mean a joined option.
    if (std::strcmp(first, "-v") != 0 && argc >= 4 && std::strlen(argv[3]) >= 3) {
        invalid_argument(argv[3]);
        return false;
    }
    return good;
}

// Lowercases the word in place, changing the argument itself, so "Caution" matches "caution" and
// gives 9. No listed word has the value 0, which leaves 0 free to mean unknown.
int severity_of(char *word) {
    for (char *p = word; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    struct Word {
        const char *name;
        int severity;
    };
    // The numbers are those of EVT_SEV_INFO, EVT_SEV_CAUTION, EVT_SEV_CRITICAL and
    // EVT_SEV_REPAIRED, and go into the entry header unchanged.
    static const Word words[] = {{"info", 2}, {"caution", 9}, {"critical", 15}, {"repaired", 6}};
    for (const Word &w : words)
        if (!std::strcmp(word, w.name)) return w.severity;
    return 0;
}

// Refuses the empty string as well as signs and blanks, which strtoull in event_number would let
// through.
bool all_digits(const char *s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

// Numbers too large for 32 bits become the largest one instead of wrapping: 4294967296 gives
// 0xFFFFFFFF, not 0, which would show the whole log.
std::uint32_t event_number(const char *s) {
    unsigned long long v = std::strtoull(s, nullptr, 10);
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 0 && argv[0]) g_program = argv[0];
    if (getuid() != 0) {
        std::fputs(ZL_NOT_ROOT, stderr);
        return 1;
    }
    if (argc < 2) {
        print_usage();
        return 1;
    }
    if (!parse_arguments(argc, argv)) {
        print_usage();
        return 1;
    }
    int severity = 0;
    bool handled = false, noted = false;
    int c;
    while ((c = getopt(argc, argv, "l:s:cCvV:")) != -1) {
        handled = true;
        switch (c) {
        case 's': {
            int s = severity_of(optarg);
            if (s) {
                severity = s;
            } else {
                std::fputs(ZL_INVALID_S, stderr);
                print_usage();
            }
            break;
        }
        case 'l':
            // Set before the checks, so a note refused for its length or a star does not also
            // bring the message that -s needs -l.
            noted = true;
            if (!severity) {
                std::fputs(ZL_S_MUST_PRECEDE, stderr);
                print_usage();
                return 1;
            }
            if (std::strlen(optarg) > NOTE_MAX) {
                std::fputs(ZL_NOTE_LIMIT, stderr);
                std::fputs(ZL_NEW_NOTE, stderr);
            } else if (std::strchr(optarg, '*')) {
                std::fputs(ZL_NO_STAR, stderr);
            } else {
                do_init();
                log_maintenance_note(optarg, static_cast<std::uint8_t>(severity));
            }
            break;
        case 'V':
            if (!all_digits(optarg)) {
                std::fprintf(stderr, ZL_V_ARGUMENT, optarg);
                std::fputs(ZL_V_NUMBERS_ONLY, stderr);
                print_usage();
                break;
            }
            do_init();
            std::printf(ZL_SEARCHING, event_number(optarg));
            view_entire_log(event_number(optarg));
            break;
        case 'v':
            do_init();
            view_entire_log(0);
            break;
        case 'c':
        case 'C': {
            do_init();
            // The letter itself is the option: 'C' writes the file, 'c' only counts and checks.
            int saved = save_entire_log(0, c);
            if (saved == SAVE_ALREADY_CLEARED) {
                std::fputs(ZL_ALREADY_CLEARED, stdout);
            } else if (saved == SAVE_GO_ON && clear_iml_log() == 0) {
                std::fputs(c == 'c' ? ZL_CLEARED : ZL_SAVED_AND_CLEARED, stdout);
                // Must follow the clear, which would otherwise remove it; as the sole entry it is
                // what the next save_entire_log recognises.
                log_maintenance_note(ZL_CLEAR_NOTE, EVT_SEV_INFO);
            }
            break;
        }
        default:
            print_usage();
            break;
        }
    }
    // A lone "-" passes parse_arguments but is no option to getopt, so it ends up here.
    if (!handled) {
        print_usage();
    } else if (severity && !noted) {
        std::fputs(ZL_S_NEEDS_L, stderr);
        print_usage();
        return 1;
    }
    return 0;
}
