// Debug output: the category filter, the ring file, console and printer
// copies, hex dumps, opening and closing, categories and the debug form.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "vnl/vnl_path.h"
#include "webagent/base/debug.h"
#include "webagent/base/directory.h"
#include "webagent/base/os.h"
#include "webagent/base/time_text.h"

// Formats each debug line, masks credentials in it and sends it to a ring file, with copies to the
// console and the printer while those are active. Writers first test DebugOutputActive, then pass
// through mask_text to write_target, which serializes the targets under its own lock. Section 1
// lies outside that lock and keeps one line's copies together; code that already holds it uses the
// unlocked writer. Opening the debug support or hitting an armed break point hands control to
// DebugProcess, after section 1 is released.
static const char kFile[] = "debug";

// The order matters: prefix searches return the first hit, so "http" finds http and not
// httpsummary. The null row ends each loop over the table.
const DebugCategoryEntry DebugCategories[29] = {
    {"memory", 0x1},           {"http", 0x2},
    {"isapi", 0x4},            {"threads", 0x8},
    {"socket", 0x10},          {"httpsummary", 0x20},
    {"client", 0x40},          {"startup", 0x80},
    {"information", 0x100},    {"basic", 0x200},
    {"port", 0x400},           {"memorysummary", 0x800},
    {"configuration", 0x1000}, {"isapicalls", 0x2000},
    {"discovery", 0x4000},     {"memorytrace", 0x8000},
    {"security", 0x10000},     {"clientcookie", 0x20000},
    {"applet", 0x40000},       {"extensioncall", 0x80000},
    {"timing", 0x100000},      {"shutdown", 0x200000},
    {"homepage", 0x400000},    {"filesearch", 0x800000},
    {"searchsummary", 0x1000000}, {"trace", 0x2000000},
    {"form", 0x4000000},       {"formsummary", 0x8000000},
    {nullptr, 0},
};

uint32_t Categories = KIVO_DEBUG_BASIC;
int DebugByteLimit = 0;
long DebugMaxFileSize = 8000000;
char DebugPrinterName[260] = "LPT1:";
int DebugOutputActive = 0;
int DebugInputActive = 0;
int DebugPrinterActive = 0;
int DebugStopOnLabel = 0;
// 0 means no prompt is waiting and 1 that the console stands at its prompt. The writer sets 2
// after breaking that line, which tells DebugProcess to show the prompt again.
int DebugNeedNewLine = 0;
char DebugOutputFileName[260] = "";
static char DebugInputFileName[260] = "";
static char DebugBreakFileName[260] = "";

namespace {

// Writers may run without section 1 (the unlocked writer), so the file's
// read-position-write-header cycle has a lock of its own, taken innermost.
std::mutex g_write_lock;

// Matched in any case and anywhere in the text, not just at the start of a line.
constexpr const char *kSecretMarkers[] = {"Authorization:", "Set-Cookie:", "Cookie:", "Varnel-KIVD="};

bool marker_at(const unsigned char *data, std::size_t length, std::size_t at, const char *marker,
               std::size_t *markerLength) {
    std::size_t n = std::strlen(marker);
    // `at` must not exceed `length`, or the unsigned subtraction would wrap.
    if (length - at < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(data[at + i]) != std::tolower(static_cast<unsigned char>(marker[i]))) return false;
    *markerLength = n;
    return true;
}

// Marks the bytes of every header value or session cookie that must not
// reach the debug output: from after the marker to the end of its line.
void mark_secrets(const unsigned char *data, std::size_t length, std::vector<bool> &secret) {
    // The marker itself stays readable: "Cookie: a=1" comes out as "Cookie:****". Overlapping
    // hits, such as Cookie: inside Set-Cookie:, just mark the same bytes twice.
    secret.assign(length, false);
    for (std::size_t i = 0; i < length; ++i) {
        for (const char *m : kSecretMarkers) {
            std::size_t n = 0;
            if (!marker_at(data, length, i, m, &n)) continue;
            for (std::size_t j = i + n; j < length && data[j] != '\r' && data[j] != '\n'; ++j)
                secret[j] = true;
        }
    }
}

void mask_text(std::string &text) {
    std::vector<bool> secret;
    mark_secrets(reinterpret_cast<const unsigned char *>(text.data()), text.size(), secret);
    for (std::size_t i = 0; i < text.size(); ++i)
        if (secret[i]) text[i] = '*';
}

std::string vformat(const char *format, va_list arguments) {
    char small[512];
    va_list copy;
    // The first vsnprintf uses up its argument list, so it gets a copy and `arguments` stays fresh
    // for the second pass.
    va_copy(copy, arguments);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    // Up to 511 characters fit the stack buffer. Longer text is formatted again into a string with
    // one extra byte for the terminator, which the resize then drops.
    if (std::size_t(n) < sizeof small) return std::string(small, std::size_t(n));
    std::string big(std::size_t(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, arguments);
    big.resize(std::size_t(n));
    return big;
}

bool write_all(int fd, const char *p, std::size_t n, off_t at) {
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, since retrying it could loop forever.
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
        at += w;
    }
    return true;
}

std::string printer_path() {
    // An absolute name goes through vnl_path; another one, such as the initial "LPT1:", becomes a
    // file in the default data directory.
    if (DebugPrinterName[0] == '/') return vnl_path(DebugPrinterName);
    char dir[260];
    OSGetDefaultWBEMDirectory(dir, sizeof dir);
    return std::string(dir) + "/" + DebugPrinterName;
}

// One masked text to one target; the count written, or -1.
int write_target(int target, const std::string &text) {
    std::lock_guard<std::mutex> g(g_write_lock);
    if (target == 0) {
        // The console is where the prompt stands when a line is due.
        if (DebugNeedNewLine == 1) {
            std::fputc('\n', stdout);
            DebugNeedNewLine = 2;
        }
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return int(text.size());
    }
    if (target == 2) {
        // A printer is a file opened for each line.
        int fd = open(printer_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        // A short write is reported as failure and not continued, unlike in the debug file.
        bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
        close(fd);
        return ok ? int(text.size()) : -1;
    }
    // Output can be active without a file name; the file target then fails while the console copy
    // still works.
    if (DebugOutputFileName[0] == '\0') return -1;
    int fd = open(DebugOutputFileName, O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // Tracing must stay off here: a trace line would call DebugOutput, which comes back to
        // this function and its non-recursive lock, already held by this thread.
        VnlKivoUnsafeBuildDirectoryEx(DebugOutputFileName, 0);
        fd = open(DebugOutputFileName, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (fd < 0) return -1;
    // The file starts with eight hex digits and a newline, giving the offset of the next write.
    // Text therefore begins at offset 9.
    char header[10] = {};
    long offset = 0;
    if (pread(fd, header, 9, 0) == 9 && header[8] == '\n') {
        header[8] = '\0';
        char *end = nullptr;
        offset = std::strtol(header, &end, 16);
        if (end != header + 8) offset = 0;
    }
    // A new file, an unreadable header or an offset past the limit all restart the ring at 9,
    // overwriting the oldest text.
    if (offset <= 0 || offset > DebugMaxFileSize) offset = 9;
    bool ok = write_all(fd, text.data(), text.size(), off_t(offset));
    if (ok) offset += long(text.size());
    // The line that crosses the limit is still written whole, and the file is cut behind it to
    // drop what a longer earlier round left. With the limit at 8000000, 20 bytes at 7999990 leave
    // the header 007A120A (8000010), so the next write starts over at 9.
    if (offset > DebugMaxFileSize) ok = ftruncate(fd, off_t(offset)) == 0 && ok;
    std::snprintf(header, sizeof header, "%08lX\n", static_cast<unsigned long>(offset));
    // The header goes last, so its offset moves on only after the text has been written.
    ok = write_all(fd, header, 9, 0) && ok;
    close(fd);
    return ok ? int(text.size()) : -1;
}

void console_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Takes only the write lock and skips both the DebugOutputActive test and the masking, so the
// console can speak while output is off.
void console_text(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_write_lock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Copies at most 259 characters and terminates.
void copy_name(char (&to)[260], const char *from) { std::snprintf(to, sizeof to, "%s", from ? from : ""); }

}  // namespace

// ---- writing ----------------------------------------------------------------

int VDebugOutput(int target, const char *format, va_list arguments) {
    // Inactive output gives -1 here, but 0 in DebugOutput.
    if (!DebugOutputActive) return -1;
    std::string text = vformat(format, arguments);
    mask_text(text);
    return write_target(target, text);
}

extern "C" int DebugOutput(const char *format, ...) {
    if (!DebugOutputActive) return 0;
    // errno is saved and put back so that a debug line between a failed call and the test of its
    // errno does no harm.
    int saved = errno;
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    mask_text(text);
    OSCriticalSection(1, kFile, __LINE__);
    // The result is that of the file alone; failures on the console or printer are not reported.
    int n = write_target(1, text);
    if (DebugInputActive) write_target(0, text);
    if (DebugPrinterActive) write_target(2, text);
    OSEndCriticalSection(1, kFile, __LINE__);
    errno = saved;
    return n;
}

// Has no printer copy. Without section 1, lines of other threads may fall between its file and
// console copies.
int VnlKivoUnsafeDebugOutput(const char *format, ...) {
    if (!DebugOutputActive) return 0;
    int saved = errno;
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    mask_text(text);
    int n = write_target(1, text);
    if (DebugInputActive) write_target(0, text);
    errno = saved;
    return n;
}

extern "C" uint32_t DebugCategory(uint32_t mask) { return Categories & mask; }

extern "C" void DebugHexDump(const char *title, const void *data, int length) {
    if (title) DebugOutput("%s (%d bytes)\n", title, length);
    if (length <= 0) return;
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::vector<bool> secret;
    // Secrets are marked over the whole buffer before it is split into rows, so a value that runs
    // across several rows stays hidden in each.
    if (bytes) mark_secrets(bytes, std::size_t(length), secret);
    bool dotted = false;
    for (int offset = 0; offset < length; offset += 16) {
        int end = offset + 16 < length ? offset + 16 : length;
        // With a limit, rows are shown only near both ends. For 200 bytes and a limit of 32, the
        // row at 0 is shown, then one "..." line, then the rows at 160, 176 and 192.
        bool show = DebugByteLimit <= 0 || end >= length || end < DebugByteLimit ||
                    end > length - DebugByteLimit;
        if (!show) {
            if (!dotted) DebugOutput("...\n");
            dotted = true;
            continue;
        }
        char hex[49] = "", chars[17] = "";
        for (int i = offset; i < end; ++i) {
            // Null data is dumped as FF bytes. `secret` is empty in that case, so it must not be
            // indexed.
            unsigned char c = bytes ? bytes[i] : 0xFF;
            bool hidden = bytes && secret[std::size_t(i)];
            // Each step writes three characters and a terminator that the next step overwrites;
            // sixteen steps fill the 49 bytes exactly.
            std::snprintf(hex + 3 * (i - offset), 4, hidden ? "** " : "%02X ", c);
            chars[i - offset] = hidden ? '*' : (std::isprint(c) ? char(c) : '.');
        }
        chars[end - offset] = '\0';
        DebugOutput("%08X: %-48s- %-16s\n", unsigned(reinterpret_cast<uintptr_t>(bytes) + unsigned(offset)),
                    hex, chars);
    }
}

// ---- opening and closing ----------------------------------------------------

void OpenDebugConsole(void) { OSOpenConsole(); }
void CloseDebugConsole(void) { OSCloseConsole(0, 0); }

extern "C" void DebugSupportOpen(const char *inputFile, const char *outputFile, int flag) {
    bool inputOpened = false;
    OSCriticalSection(1, kFile, __LINE__);
    if (!DebugInputActive) {
        bool noInput = !inputFile || !*inputFile;
        // Only a missing input file together with flag -1 leaves the console off. Any other flag
        // turns it on even without a file.
        DebugInputActive = (noInput && flag == -1) ? 0 : 1;
        copy_name(DebugInputFileName, noInput ? "" : inputFile);
        inputOpened = DebugInputActive != 0;
    }
    if (!DebugOutputActive) {
        if (outputFile && *outputFile) {
            copy_name(DebugOutputFileName, outputFile);
            // Removing the old file makes the first write create a new one and start at offset 9.
            unlink(DebugOutputFileName);
        } else {
            console_text("Warning: no output file\n");
            DebugOutputFileName[0] = '\0';
        }
        DebugOutputActive = 1;
    }
    if (inputOpened) OpenDebugConsole();
    OSEndCriticalSection(1, kFile, __LINE__);
    DebugOutput("\nDebug Started %s\n", VnlKivoLocalTimeStamp());
    // The console is entered after section 1 is released, because it waits for its operator and
    // would block other threads' output. It runs only if this call turned the input on.
    if (inputOpened) DebugProcess();
}

extern "C" void DebugSupportClose(void) {
    OSCriticalSection(1, kFile, __LINE__);
    // Writers test this word before they format anything, so later lines are dropped early.
    DebugOutputActive = 0;
    CloseDebugConsole();
    OSEndCriticalSection(1, kFile, __LINE__);
}

// ---- categories ---------------------------------------------------------------

// The first category whose name begins with the n characters of `prefix`
// (any case); -1 for none or an empty prefix.
int VnlKivoFindCategory(const char *prefix, std::size_t n) {
    if (!prefix || n == 0) return -1;
    for (int i = 0; DebugCategories[i].Name; ++i) {
        const char *name = DebugCategories[i].Name;
        if (std::strlen(name) >= n && strnicmp(name, prefix, n) == 0) return i;
    }
    return -1;
}

static const char *category_state(int i) {
    return (Categories & DebugCategories[i].Bit) ? "ENABLED" : "disabled";
}

extern "C" void DebugSetCategory(const char *name) {
    if (!name) return;
    std::size_t n = std::strlen(name);
    // Text with its newline, such as "timing\n", is looked up as "timing". A single character
    // leaves an empty prefix and changes nothing.
    int i = n > 0 ? VnlKivoFindCategory(name, n - 1) : -1;  // less the last character
    if (i < 0) return;
    // The bit is toggled, not set: naming "basic", which is on at load, turns it off.
    Categories ^= DebugCategories[i].Bit;
    DebugOutput("debug.ini: %-13s is %s\n", DebugCategories[i].Name, category_state(i));
}

extern "C" void DebugShowCategories(void) {
    DebugOutput("DebugShowCategories\n");
    for (int i = 0; DebugCategories[i].Name; ++i)
        DebugOutput("%-13s is %s\n", DebugCategories[i].Name, category_state(i));
}

extern "C" int DebugEnableConsoleOutput(void) {
    DebugPrinterActive = 1;
    return OSConsoleSupported();
}

extern "C" void DebugCategoryForm(void *context, KivoPrintCallback print) {
    if (!print) return;
    print(context, "<p>\r\n");
    // Each box carries its bit as a decimal number, the form in which DebugSetCategoryForm reads
    // it back with %u.
    for (int i = 0; DebugCategories[i].Name; ++i)
        print(context, "<input type=checkbox name=category value=%d%s>%s\r\n", int(DebugCategories[i].Bit),
              (Categories & DebugCategories[i].Bit) ? " checked" : "", DebugCategories[i].Name);
    print(context,
          "</p>\r\nWhen the <b>socket</b> category is selected, the data displayed in the hex dump may be "
          "limited by setting the byte limit <input type=text name=DebugByteLimit size=5 value=%d> a value "
          "of 0 means there is no limit.<br>",
          DebugByteLimit);
}

static void reset_debug_file() {
    OSCriticalSection(1, kFile, __LINE__);
    // The next write finds no file and creates it again, so output goes on without being reopened.
    if (DebugOutputActive && DebugOutputFileName[0]) unlink(DebugOutputFileName);
    OSEndCriticalSection(1, kFile, __LINE__);
}

// Expects text that is already decoded, since the reset item is compared with a plain space in it.
// Items that match nothing are skipped.
extern "C" void DebugSetCategoryForm(const char *form) {
    if (!form) return;
    uint32_t mask = 0;
    bool anyCategory = false;
    const char *p = form;
    while (*p) {
        const char *end = std::strchr(p, '&');
        std::size_t n = end ? std::size_t(end - p) : std::strlen(p);
        std::string item(p, n);
        unsigned value = 0;
        if (std::sscanf(item.c_str(), "category=%u", &value) == 1) {
            // Bits are collected first and stored once after the loop: "category=2&category=32"
            // gives 0x22, http and httpsummary. Without a category item the old mask stays.
            mask |= value;
            anyCategory = true;
        } else if (item == "DebugInput=reset file") {
            reset_debug_file();
        } else if (std::sscanf(item.c_str(), "DebugByteLimit=%u", &value) == 1) {
            DebugByteLimit = int(value);
        }
        p += n;
        if (*p == '&') ++p;
    }
    if (anyCategory) Categories = mask;
}

// ---- break points ---------------------------------------------------------------

extern "C" void DebugForceBreakPoint(void) { DebugStopOnLabel = 1; }

extern "C" void DebugBreakPoint(const char *sourceFile, int line, const char *format, ...) {
    // Stops only with an active console and an armed label. DebugProcess disarms it on entry, and
    // its step command arms it again for the next break point.
    if (!DebugInputActive || !DebugStopOnLabel) return;
    const char *name = sourceFile ? sourceFile : "";
    for (const char *p = name; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    copy_name(DebugBreakFileName, name);
    va_list ap;
    va_start(ap, format);
    std::string message = vformat(format, ap);
    va_end(ap);
    // Section 1 keeps the label, message and newline together, hence the unlocked writer inside
    // it. It is released before the console starts waiting.
    OSCriticalSection(1, kFile, __LINE__);
    VnlKivoUnsafeDebugOutput("Label: %s#%d\n", DebugBreakFileName, line);
    VnlKivoUnsafeDebugOutput("%s", message.c_str());
    VnlKivoUnsafeDebugOutput("\n");
    OSEndCriticalSection(1, kFile, __LINE__);
    DebugProcess();
}

// The console's own text goes to standard output only.
void VnlKivoConsoleText(const char *text) { console_text("%s", text); }

int VnlKivoIsDebugFormAvailable(char *buffer, std::size_t size) {
    char directory[260];
    OSGetDefaultWBEMDirectory(directory, sizeof directory);
    // The directory is handed out even when the result is 0.
    if (buffer && size) std::snprintf(buffer, size, "%s", directory);
    std::string home = std::string(directory) + "/homepage/";
    struct stat st;
    return stat((home + "debug.frm").c_str(), &st) == 0 || stat((home + "debug.zip").c_str(), &st) == 0 ? 1 : 0;
}
