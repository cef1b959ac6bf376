// Multipart form data: reading the body line by line (the part that came
// with the request, then the rest through ReadClient), the part headers,
// and the files the matching parts are written to.
#include "webagent/app/upload.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "vnl/kivo_isapi.h"
#include "webagent/app/config_file.h"
#include "webagent/base/debug.h"
#include "webagent/base/directory.h"
#include "webagent/base/http_request.h"
#include "webagent/base/os.h"

namespace {

// Size of the path buffers here, and the size the caller's `path` buffer must have, terminating
// NUL included.
constexpr std::size_t kPath = 260;

int socket_of(_EXTENSION_CONTROL_BLOCK *cb) {
    auto *r = static_cast<HTTPRequestPacket *>(cb->ConnectionId);
    return r ? r->Socket : -1;
}

std::string forward_slashes(std::string text) {
    for (char &c : text)
        if (c == '\\') c = '/';
    return text;
}

// "." and ".." resolved in the text alone; false when ".." would climb
// above the root.
bool resolved(const std::string &path, std::string *out) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    bool absolute = !path.empty() && path[0] == '/';
    // The bound is inclusive so that an empty path or one ending in a slash yields one last empty
    // segment, which is skipped. "/a/./b/../c/" leaves a and c, giving "/a/c".
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string text = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "/" : "") + parts[i];
    *out = text;
    return true;
}

// True when `path` lies below `directory` once both are resolved.
bool below(const std::string &path, const std::string &directory) {
    std::string p, d;
    if (!resolved(path, &p) || !resolved(directory, &d)) return false;
    // A root or an empty relative directory has no separator of its own to check, so anything
    // longer lies below it.
    if (d.empty() || d == "/") return p.size() > d.size();
    // The slash check keeps "/up/ab" from counting as below "/up/a", and the length check excludes
    // the directory itself.
    return p.size() > d.size() + 1 && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

// The value of `name` in a disposition line ("name=" is not the end of
// "filename="), quoted marks removed.
bool disposition_value(const std::string &line, const char *name, std::string *value) {
    // Searching a lowered copy makes the match ignore case, so `name` must be given in lower case.
    // Offsets stay the same, and the value is taken from the original line with its case kept.
    std::string lower = line;
    for (char &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::size_t n = std::strlen(name);
    for (std::size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
        if (std::strcmp(name, "name=") == 0 && at >= 4 && lower.compare(at - 4, 4, "file") == 0) continue;
        // A copy is needed because VnlKivoGetQuotedString writes into its argument.
        std::vector<char> rest(line.begin() + long(at + n), line.end());
        rest.push_back('\0');
        char *quoted = VnlKivoGetQuotedString(rest.data());
        if (!quoted) return false;
        *value = quoted;
        return true;
    }
    return false;
}

// State carried from line to line while the body is read. `openFailed` keeps a failed open from
// being tried again for each further line of content, and `copied` decides the error word at the
// end.
struct Upload {
    int fd = -1;
    bool readOnly = false;  // the read-only mark
    bool openFailed = false;
    bool copied = false;
};

// Called at each delimiter and once after the loop. With no open file it does nothing, so skipped
// parts leave the reported path alone.
void finish(_EXTENSION_CONTROL_BLOCK *cb, Upload &u, char *current, char *path) {
    if (u.fd == -1) return;
    // The position after the last write is the file's length. Content "abc" was written as 5 bytes
    // with its CR LF, and is cut back to 3.
    off_t end = lseek(u.fd, 0, SEEK_CUR);
    // The CR LF before a delimiter belongs to the delimiter.
    if (end >= 0 && ftruncate(u.fd, end >= 2 ? end - 2 : 0) != 0 && DebugCategory(0x2))
        DebugOutput("ProcessMultiFormData[%d]: truncate of %s failed\n", socket_of(cb), current);
    close(u.fd);
    u.fd = -1;
    if (u.readOnly && chmod(current, 0444) != 0 && DebugCategory(0x2))
        DebugOutput("ProcessMultiFormData[%d]: chmod on %s failed (rdonly)\n", socket_of(cb), current);
    // Each finished file overwrites the path, so the caller sees the last one.
    if (path) std::snprintf(path, kPath, "%s", current);
    u.copied = true;
}

}  // namespace

// Works in place: the result points into `text` and lives only as long as it does. A missing
// closing quote is accepted, a missing opening one gives null.
char *VnlKivoGetQuotedString(char *text) {
    if (!text) return nullptr;
    char *open = std::strchr(text, '"');
    if (!open) return nullptr;
    char *close = std::strchr(open + 1, '"');
    if (close) *close = '\0';
    return open + 1;
}

// Returns the line's byte count including its LF, or 0 at the end of input. `line` needs size + 1
// bytes for the NUL. A longer line comes back in several pieces, so a piece need not end in LF.
uint32_t GetMultiFormLine(_EXTENSION_CONTROL_BLOCK *cb, char *line, uint32_t size, char *body, uint32_t *length,
                          uint32_t *position, uint32_t *total) {
    uint32_t n = 0;
    while (n < size) {
        if (*position >= *length) {
            if (*total >= cb->TotalBytes || *length == 0) break;
            // A portion is never requested larger than the one before, which keeps it within
            // `body`, whose size is that of the preloaded part. With 100 of 250 bytes preloaded,
            // the reads ask for 100 and then 50.
            uint32_t want = *length;
            if (want > cb->TotalBytes - *total) want = cb->TotalBytes - *total;
            uint32_t got = want;
            // A failed or empty read ends the input, yet bytes already gathered for this line are
            // still returned.
            if (!cb->ReadClient || !cb->ReadClient(cb->ConnectionId, body, &got) || got == 0) break;
            *length = got;
            *position = 0;
            *total += got;
        }
        char c = body[(*position)++];
        line[n++] = c;
        if (c == '\n') break;
    }
    line[n] = '\0';
    return n;
}

// Sets `current` only when a disposition line is accepted; on each early return it stays as it
// was, and an empty `current` makes the caller skip the part's content.
void ParseMultiFormHeader(_EXTENSION_CONTROL_BLOCK *, char *line, uint32_t length, const char *field,
                          const char *directory, uint32_t *, char *current) {
    std::string text(line, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (strncasecmp(text.c_str(), "Content-Disposition:", 20) != 0) return;
    std::string name, file;
    if (!disposition_value(text, "name=", &name) || !disposition_value(text, "filename=", &file)) return;
    std::size_t fieldLength = std::strlen(field);
    // Only the beginning has to match, so the field "Upload" also takes "Upload1" and "upload2".
    if (name.size() < fieldLength || strncasecmp(name.c_str(), field, fieldLength) != 0) return;
    char drive[kPath], dir[kPath], base[kPath], extension[kPath], targetDrive[kPath];
    uint32_t s1 = kPath, s2 = kPath, s3 = kPath, s4 = kPath, s5 = kPath;
    OSSplitPath(file.c_str(), drive, &s1, dir, &s2, base, &s3, extension, &s4);
    // Only the drive of the target is wanted, to be put in place of whatever drive the browser
    // sent.
    OSSplitPath(directory, targetDrive, &s5, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // A browser that sent no file names none.
    if (!base[0] && !extension[0]) return;
    std::string target = forward_slashes(directory);
    std::string leaf = std::string(base) + extension;
    // The browser's directory is kept for now, to see whether it already names a place below the
    // target. For target "/t/", "/t/sub/b.txt" keeps its subdirectory, while "C:\dir\a.txt" ends
    // as "/t/a.txt". As the comparison ignores case, the matching prefix is replaced by the
    // target's own spelling.
    std::string path = forward_slashes(std::string(targetDrive) + dir + base + extension);
    if (path.size() >= target.size() && strncasecmp(path.c_str(), target.c_str(), target.size()) == 0)
        path = target + path.substr(target.size());
    else
        path = target + leaf;
    // Nothing outside the target directory.
    if (!below(path, target) || leaf.find('/') != std::string::npos) path = target + leaf;
    // Checked again because the leaf alone can still climb, as ".." would.
    if (!below(path, target)) return;
    // Leaves room for the NUL, so the copy into `current` is never cut to a different name.
    if (path.size() >= kPath) return;
    // Must come before the file is opened, since the path may contain subdirectories that do not
    // exist yet.
    VnlKivoBuildDirectory(path.c_str());
    std::snprintf(current, kPath, "%s", path.c_str());
}

// Returns 0 in every case, so the outcome is in `*error`: 11 when no file was finished, otherwise
// untouched, which means the caller has to set it beforehand.
int VnlKivoProcessMultiFormData(_EXTENSION_CONTROL_BLOCK *cb, const char *boundary, uint32_t flags,
                                const char *field, const char *directory, uint32_t *error, char *path) {
    if (!cb || !boundary || !field || !directory || !error) return 0;
    int s = socket_of(cb);
    // This buffer is refilled by later reads, so the control block's data is copied and not
    // overwritten. Its size also sets the largest portion.
    std::vector<char> body(cb->AvailableBytes ? cb->AvailableBytes : 1);
    if (cb->AvailableBytes && cb->Data) std::memcpy(body.data(), cb->Data, cb->AvailableBytes);
    uint32_t length = cb->Data ? cb->AvailableBytes : 0, position = 0, total = length;
    std::vector<char> line(KIVO_MULTIFORM_LINE + 1);
    char current[kPath] = "";
    std::size_t b = std::strlen(boundary);
    Upload u;
    u.readOnly = (flags & 0x2) != 0;
    // 0 is before the first delimiter, 1 in a part's headers, 2 in its content. Lines met in state
    // 0 are dropped.
    int state = 0;
    for (;;) {
        uint32_t n = GetMultiFormLine(cb, line.data(), KIVO_MULTIFORM_LINE, body.data(), &length, &position, &total);
        if (n == 0) break;
        const char *text = line.data();
        // The boundary comes without its two leading dashes. A line that begins like a delimiter
        // but goes on with neither CR LF nor "--" falls through and is handled as an ordinary
        // line.
        if (n >= 2 + b && text[0] == '-' && text[1] == '-' && strncasecmp(text + 2, boundary, b) == 0) {
            const char *rest = text + 2 + b;
            std::size_t left = n - 2 - b;
            if (left >= 2 && rest[0] == '\r' && rest[1] == '\n') {
                // The previous file is finished while `current` still names it. Clearing the name
                // afterwards keeps a part without an accepted header from being written to that
                // file.
                finish(cb, u, current, path);
                current[0] = '\0';
                state = 1;
                continue;
            }
            if (left >= 2 && rest[0] == '-' && rest[1] == '-') break;
        }
        if (state == 1) {
            // The blank line ends the headers; content starts with the next line.
            if (n == 2 && text[0] == '\r' && text[1] == '\n') state = 2;
            else ParseMultiFormHeader(cb, line.data(), n, field, directory, error, current);
            continue;
        }
        if (state != 2) continue;
        // Opening waits for the first content line. An empty upload still has one, the CR LF
        // before the delimiter, so its file is created and then cut to length 0.
        if (u.fd == -1 && current[0] && !u.openFailed) {
            struct stat st;
            // With flag 0x1 an existing file that cannot be written is made writable first, and
            // the mark has finish() turn it back to 0444.
            if (stat(current, &st) == 0 && access(current, W_OK) != 0 && (flags & 0x1)) {
                if (chmod(current, 0664) == 0) u.readOnly = true;
                else if (DebugCategory(0x2)) DebugOutput("ProcessMultiFormData[%d]: chmod on %s failed\n", s, current);
            }
            u.fd = VnlKivoOpenSharedFileWithWait(current, KIVO_O_RDWR | KIVO_O_CREAT | KIVO_O_TRUNC, KIVO_LOCK_WRITE,
                                                 0664, 3);
            if (u.fd == -1) u.openFailed = true;
        }
        if (u.fd != -1) {
            std::size_t done = 0;
            // write() may take fewer bytes than asked or be interrupted, so the rest is offered
            // again. Counting by n preserves NUL bytes in the content.
            while (done < n) {
                ssize_t w = write(u.fd, text + done, n - done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                done += std::size_t(w);
            }
        } else if (DebugCategory(0x2)) {
            DebugOutput("ProcessMultiFormData[%d]: ignoring %d bytes\n", s, int(n));
        }
    }
    // Reached after the closing delimiter as well as when the body ends early, so the last file is
    // trimmed and closed either way.
    finish(cb, u, current, path);
    if (!u.copied) *error = 11;
    return 0;
}
