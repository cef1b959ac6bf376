// imlpost's requests and operations.
#include "imlpost.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "eventstr.h"
#include "evt_client.h"
#include "messages.h"
#include "platform/devio/devio.h"
#include "vnl/run_program.h"
#include "vnl/tovek_records.h"

// Turns a request line into calls on the event-log device and prints the reply. The line is split
// at its stars, the first field picks the operation, and the operation opens the device, sends its
// request blocks and closes it again. The initial request has to come first, because it sets the
// path the later ones open. Failures are not returned to the dispatcher: they become part of the
// printed reply, which the dispatcher then ends with a newline and a flush.
char DataTablePath[64];
char EventLogPath[64];
int ImlSize;

namespace {

// Also the amount the size figure grows by for an entry listed, whatever the entry's real length.
constexpr std::uint32_t READ_BLOCK = 312;
constexpr std::uint32_t READ_ROOM = 284;
constexpr std::uint32_t CLEAR_BLOCK = 56;
// Large because the entry is read whole and sent back from the same block.
constexpr std::uint32_t REPAIR_BLOCK = 32000;

using Request = EvtRequest;

int passthrough(int fd, Request &q) { return EvtPassthrough(fd, q); }

// The head claims the block's present size, so the block must have its final size before this
// call.
void set_read(Request &q, std::uint32_t number, std::uint32_t room) {
    EvtSetRead(q, number, static_cast<std::uint32_t>(q.block.size()), room);
}

// The entry at or after `number` (see EvtReadEntry).
int read_entry(int fd, Request &q, std::uint32_t number, std::uint32_t *skip_to) {
    return EvtReadEntry(fd, q, number, READ_BLOCK, READ_ROOM, skip_to, IP_TOO_SMALL);
}

std::string entry_text(const EVT_LOG_ENTRY *e) { return EvtEntryText(e); }

const char *severity_name(std::uint8_t severity) { return EvtSeverityName(severity); }

std::string stamp(const EVT_TIME_STAMP &t) {
    char out[64];
    std::snprintf(out, sizeof out, IP_TIME, t.bHour, t.bMinute, t.bMonth, t.bDay, t.bCentury, t.bYear);
    return out;
}

int open_path(const char *path) {
    int fd = devio_open(path, O_RDONLY);
    if (fd < 0) std::printf(IP_UNABLE_TO_OPEN, path);
    return fd;
}

// True when a line of "/bin/ps -U root" names the daemon.
bool daemon_runs(const char *name) {
    static const char *const argv[] = {"/bin/ps", "-U", "root", nullptr};
    std::vector<char> out(256 * 1024);
    run_request rq;
    rq.argv = argv;
    rq.output = out.data();
    rq.output_size = out.size();
    run_result rs;
    // A ps that cannot be run or that fails counts as a daemon that is not running.
    if (run_program(rq, &rs) != 0 || rs.exit_status != 0) return false;
    for (const char *line = out.data(); *line;) {
        const char *end = std::strchr(line, '\n');
        // The last line may lack its newline; it is still searched before the loop ends.
        const std::string one(line, end ? static_cast<std::size_t>(end - line) : std::strlen(line));
        if (one.find(name) != std::string::npos) return true;
        if (!end) break;
        line = end + 1;
    }
    return false;
}

// A field of the request line as a number; a field that is not there reads as `missing`.
int number_field(const std::vector<std::string> &fields, std::size_t i, int missing) {
    // A field that is there but holds no number reads as 0, not as `missing`: "abc" gives
    // operation 0, which is no option.
    return i < fields.size() ? std::atoi(fields[i].c_str()) : missing;
}

}  // namespace

void do_init(int num) {
    // A request without a third field arrives here as -1, so "6" takes the plain paths and "6**2"
    // takes /dev/hwtbl0.2 and /dev/imlx0.2.
    if (num == -1) {
        std::snprintf(DataTablePath, sizeof DataTablePath, "/dev/hwtbl");
        std::snprintf(EventLogPath, sizeof EventLogPath, "/dev/imlx");
    } else {
        std::snprintf(DataTablePath, sizeof DataTablePath, "/dev/hwtbl0.%d", num);
        std::snprintf(EventLogPath, sizeof EventLogPath, "/dev/imlx0.%d", num);
    }
    int fd = devio_open(DataTablePath, O_RDONLY);
    if (fd < 0) {
        std::printf(IP_CANNOT_OPEN, DataTablePath);
        return;
    }
    if (!daemon_runs("tovekd")) {
        std::fputs(IP_NO_TOVEKD, stdout);
        devio_close(fd);
        return;
    }
    if (!daemon_runs("imlxd")) {
        std::fputs(IP_NO_IMLXD, stdout);
        devio_close(fd);
        return;
    }
    EVENTLOGHEADER header{};
    DT_IOCTL req{};
    req.DtHdr.size = sizeof header;
    req.DtHdr.DT_Type = DT_EVENTLOGHEADER;
    req.pData = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&header));
    // A failed call is reported but does not stop the listing below; an answer saying that no data
    // is available does.
    if (devio_ioctl(fd, DT_IOCTL_CMD, &req) == -1) {
        std::fputs(IP_SUPPORT_IOCTL, stdout);
    } else if (header.ucDataAvailable == 0) {
        std::fputs(IP_NO_IML, stdout);
        devio_close(fd);
        return;
    }
    devio_close(fd);
    print_entire_log();
}

// Every listing sets the size figure anew: 312 bytes an entry listed.
void print_entire_log() {
    int fd = open_path(EventLogPath);
    if (fd < 0) return;
    Request q(READ_BLOCK);
    ImlSize = 0;
    std::uint32_t n = 0;
    // The block is captured by reference: a read may grow it, and the walk must look at the entry
    // in that same block.
    const auto read = [fd, &q](std::uint32_t at, std::uint32_t *skip_to) { return read_entry(fd, q, at, skip_to); };
    const bool ok = EvtWalkLog(q, 0, read, [](const EVT_LOG_ENTRY *e) {
        std::printf(IP_ENTRY, entry_text(e).c_str(), EventClassName(e->Hdr.wClass), severity_name(e->Hdr.bSeverity),
                    e->Hdr.dwCount, stamp(e->Hdr.UpdateTime).c_str(), stamp(e->Hdr.InitTime).c_str(),
                    e->Hdr.dwEvtNumber);
        ImlSize += static_cast<int>(READ_BLOCK);
    }, &n);
    if (!ok) {
        // Goes to both streams, so the reply shows that the listing was cut short.
        std::fputs(IP_INVALID_CODE, stderr);
        std::fputs(IP_INVALID_CODE, stdout);
    }
    devio_close(fd);
    // The walk moves past an entry it lists or steps over, so even an entry numbered 0 leaves n at
    // 1; 0 means that none was met.
    if (n == 0) std::fputs(IP_EMPTY, stdout);
}

void mark_repaired(const char *path, std::uint32_t number) {
    int fd = open_path(path);
    if (fd < 0) return;
    Request q(REPAIR_BLOCK);
    // Starts as the result that keeps the search going, so the first read takes place.
    int r = EVT_NO_ENTRY;
    // A number the driver does not hold: the next ones, a bounded few.
    for (int tries = 0; tries <= REPAIR_SEARCH_MAX && r == EVT_NO_ENTRY; ++tries, ++number) {
        set_read(q, number, REPAIR_BLOCK - sizeof(LOG_INFO));
        r = passthrough(fd, q);
        // Leaves before the increment could wrap to 0 and carry the search on from the start of
        // the log.
        if (number == 0xFFFFFFFF) break;
    }
    if (r != 0) {
        std::printf(IP_REPAIR_FAILED, r);
        devio_close(fd);
        return;
    }
    // A reference into the block: the change below is made in the very bytes that are sent back.
    EVT_HEADER &h = q.entry()->Hdr;
    // A toggle: a repaired entry becomes critical, and any other severity, caution or information
    // too, becomes repaired.
    h.bSeverity = h.bSeverity == EVT_SEV_REPAIRED ? EVT_SEV_CRITICAL : EVT_SEV_REPAIRED;
    // The read claimed the full 32000 bytes; the write claims the entry and its head, 56 for an
    // entry of 40.
    q.info()->length = h.wEvtLength + sizeof(LOG_INFO);
    q.info()->choice = EVT_CHOICE_MODIFY;
    q.info()->match_code = 0;
    // The number found, not the one asked for: a search from 5 that met entry 9 must change 9.
    q.info()->EvtNumber = h.dwEvtNumber;
    if (int m = passthrough(fd, q)) std::printf(IP_MODIFY_FAILED, m);
    devio_close(fd);
}

void clear_iml_log(const char *path) {
    int fd = devio_open(path, O_RDONLY);
    if (fd < 0) {
        std::printf(IP_UNABLE_TO_OPEN, path);
        std::fprintf(stderr, IP_UNABLE_TO_OPEN "\n", path);
        return;
    }
    Request q(CLEAR_BLOCK);
    q.info()->length = CLEAR_BLOCK;
    q.info()->choice = EVT_CHOICE_CLEAR;
    if (int r = passthrough(fd, q)) {
        std::printf(IP_CLEAR_FAILED, r);
        std::fprintf(stderr, IP_CLEAR_FAILED "\n", r);
    }
    devio_close(fd);
}

void append_entry(const char *path, const char *text, int num) {
    int fd = open_path(path);
    if (fd < 0) return;
    const std::size_t len = std::strlen(text);
    // The block starts zeroed, so header fields not set below are sent as zero.
    Request q(len + 57);
    EVT_HEADER &h = q.entry()->Hdr;
    // "Fan replaced" has 12 characters and gives 42. The length field has 16 bits, so text must
    // stay short; a request line of at most 255 characters sees to that.
    h.wEvtLength = static_cast<std::uint16_t>(len + 30);
    h.bSeverity = EVT_SEV_INFO;
    h.wClass = 33;
    h.wCode = num == 3 ? 2 : 1;
    h.dwCount = 1;
    // One byte more than the text, to take its terminator along.
    std::memcpy(q.block.data() + sizeof(LOG_INFO) + sizeof(EVT_HEADER), text, len + 1);
    q.info()->length = h.wEvtLength + sizeof(LOG_INFO);
    q.info()->choice = EVT_CHOICE_APPEND;
    if (int r = passthrough(fd, q)) std::printf(IP_APPEND_FAILED, r);
    devio_close(fd);
}

// The figure of the latest listing, 0 before the first; the device is not asked.
void GetCurrentImlSize() { std::printf(IP_SIZE, ImlSize); }

bool imlpost_request_line(const char *line) {
    // Compares the first four characters, so the newline may be there or not.
    if (std::strncmp(line, "exit", 4) == 0) return false;
    if (std::strlen(line) < 2) return true;
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // op*text*num; a field that is not there: op none, text empty, num -1
    std::vector<std::string> fields;
    // A closing star makes one more, empty field: "2*7*" gives "2", "7" and "", and its num is 0
    // rather than -1. A star inside the text ends the text.
    for (std::size_t at = 0;;) {
        std::size_t star = text.find('*', at);
        fields.push_back(text.substr(at, star == std::string::npos ? std::string::npos : star - at));
        if (star == std::string::npos) break;
        at = star + 1;
    }
    const int op = number_field(fields, 0, 0);
    const std::string field_text = fields.size() > 1 ? fields[1] : "";
    const int num = number_field(fields, 2, -1);
    switch (op) {
    case 1:
    case 3: print_entire_log(); break;
    // Entry numbers use all 32 bits, hence strtoul instead of atoi; a missing number becomes 0 and
    // so takes the first entry.
    case 2: mark_repaired(EventLogPath, static_cast<std::uint32_t>(std::strtoul(field_text.c_str(), nullptr, 10))); break;
    case 4: clear_iml_log(EventLogPath); break;
    case 5: append_entry(EventLogPath, field_text.c_str(), num); break;
    case 6: do_init(num); break;
    case 7: GetCurrentImlSize(); break;
    default: std::fputs(IP_NO_SUCH_OPTION, stdout); break;
    }
    std::fputs("\n", stdout);
    // Standard output to a pipe is buffered in full, and the reader waits for this reply before it
    // goes on.
    std::fflush(stdout);
    return true;
}
