// Library utilities: commands, mail, SNMP community and value, package
// versions, registry directories, paths and strings.
#include "framework/util.h"
#include "framework/util_internal.h"

#include "framework/log.h"
#include "framework/package.h"
#include "vnl/run_program.h"
#include "vnl/vnl_path.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <ctime>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char *kPkginfo = "/usr/bin/pkginfo";
// The order matters: the first directory with an executable of that name wins.
constexpr const char *kSearchPath[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// The path is mapped by vnl_path before the test, so callers pass and keep the plain path. The
// mode is that of access, by default mere existence.
bool exists_rooted(const std::string &path, int mode = F_OK) {
    return access(vnl_path(path).c_str(), mode) == 0;
}

// The program of a command's first word: absolute as given, else from the
// fixed search path (stand-ins under the root first, as vnl_path maps them).
std::string resolve_program(const std::string &name) {
    if (name.empty() || name[0] == '/') return name;
    for (const char *dir : kSearchPath) {
        std::string cand = std::string(dir) + "/" + name;
        if (exists_rooted(cand, X_OK)) return cand;
    }
    // A name found nowhere goes back unchanged, which leaves it to the start of the program to
    // fail and be reported.
    return name;
}

// Lexically normal, absolute, without a trailing separator.
fs::path normal_path(const std::string &p) {
    std::error_code ec;
    // Normalising can leave a trailing slash, as /a/b/.. becomes /a/, which would not compare
    // equal to /a; the loop below strips it but keeps a lone /.
    fs::path out = fs::path(p).lexically_normal();
    if (out.is_relative()) out = fs::absolute(out, ec).lexically_normal();
    std::string s = out.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

// Resolves links in the part of the path that exists and keeps the rest lexically. On an error the
// path comes back as given, so a comparison falls back to its text.
fs::path canonical_path(const fs::path &p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    return ec ? p : normal_path(c.string());
}

}  // namespace

namespace vnl_util {

// The pointers borrow from the words, which must outlive the result and stay unchanged. The
// closing null marks the end of the argument list.
std::vector<const char *> argv_of(const std::vector<std::string> &words) {
    std::vector<const char *> argv;
    for (const auto &w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return argv;
}

// Runs argv with standard error joined; output kept in `out`. -1 when it cannot start.
int run_words(const std::vector<std::string> &words, std::string *out, int input_fd, bool merge,
              std::size_t capacity) {
    std::vector<const char *> argv = argv_of(words);
    std::vector<char> buf(capacity + 1);
    run_request req;
    req.argv = argv.data();
    req.output = buf.data();
    req.output_size = buf.size();
    req.merge_stderr = merge;
    req.input_fd = input_fd;
    req.exit_wait_ms = kCommandExitWaitMs;
    run_result res;
    int rc = run_program(req, &res);
    // A command that answered but had to be ended for lingering still counts as run, so its output
    // is kept and the result is 0.
    if (rc < 0 && !res.timed_out) return -1;
    if (out) out->assign(buf.data(), res.output_len);
    return 0;
}

std::string upper(std::string s) {
    // The cast matters: toupper is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    for (char &c : s) c = (char)std::toupper((unsigned char)c);
    return s;
}

// Splits at blanks only, with no quoting, which suits tool output; command lines go through
// split_command instead.
std::vector<std::string> blank_words(const char *line) {
    std::vector<std::string> words;
    const char *p = line;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
        if (!*p) break;
        const char *start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
        words.emplace_back(start, p);
    }
    return words;
}

}  // namespace vnl_util

using namespace vnl_util;

// Splits in the manner of a shell but expands nothing, so $, ; and backquotes stay plain
// characters. Returns false for a null command, an unclosed quote or no words; after an unclosed
// quote the vector may already hold the earlier words.
bool split_command(const char *command, std::vector<std::string> *words) {
    words->clear();
    if (!command) return false;
    const char *p = command;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
        if (!*p) break;
        std::string w;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n') {
            if (*p == '\'') {
                const char *end = std::strchr(p + 1, '\'');
                if (!end) return false;
                w.append(p + 1, end);
                p = end + 1;
            } else if (*p == '"') {
                ++p;
                while (*p && *p != '"') {
                    // Inside double quotes a backslash escapes only a quote or another backslash;
                    // before anything else it is kept as text.
                    if (*p == '\\' && (p[1] == '"' || p[1] == '\\')) ++p;
                    w.push_back(*p++);
                }
                if (*p != '"') return false;
                ++p;
            } else if (*p == '\\' && p[1]) {
                w.push_back(p[1]);
                p += 2;
            } else {
                w.push_back(*p++);
            }
        }
        words->push_back(std::move(w));
    }
    return !words->empty();
}

// Returns 0 once the command has run, whatever its exit status, and -1 when it cannot be split or
// started, with the buffer untouched.
int read_command_output(const char *command, char *buffer, int size) {
    std::vector<std::string> words;
    if (!split_command(command, &words)) return -1;
    words[0] = resolve_program(words[0]);
    std::string out;
    if (run_words(words, &out, -1, true, size > 0 ? (std::size_t)size : 1) < 0) return -1;
    if (buffer && size > 0) {
        // One byte is reserved for the terminator, so size 5 holds at most four characters and
        // longer output is cut.
        std::size_t n = out.size() < (std::size_t)size - 1 ? out.size() : (std::size_t)size - 1;
        std::memcpy(buffer, out.data(), n);
        buffer[n] = '\0';
    }
    return 0;
}

// Takes ready-made words, so an argument with blanks or quotes needs no quoting. The words are
// copied because the first one is replaced by its resolved path.
int read_command_output(const std::vector<std::string> &words, std::string *out, bool merge_stderr,
                        std::size_t size) {
    if (words.empty() || words[0].empty()) return -1;
    std::vector<std::string> argv = words;
    argv[0] = resolve_program(argv[0]);
    return run_words(argv, out, -1, merge_stderr, size);
}

int send_mail(const char *mail_command, const char *text) {
    char name[64];
    std::snprintf(name, sizeof name, "/tmp/vnlmail.%d.XXXXXX", (int)getpid());
    std::string file = vnl_path(name);
    // mkstemp: a new file, created exclusively, mode 0600.
    int fd = mkostemp(file.data(), O_CLOEXEC);
    if (fd < 0) {
        log_message(stderr, "%s: Can't %s file: %s (SMUX3020)\n", "send_mail", "open", file.c_str());
        return -1;
    }
    std::size_t len = text ? std::strlen(text) : 0, done = 0;
    // A write may take only part of the text, so the loop goes on from what is done and retries
    // after a signal. A null text gives length 0 and an empty mail.
    while (done < len) {
        ssize_t w = write(fd, text + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += (std::size_t)w;
    }
    if (done < len) {
        log_message(stderr, "%s: Can't %s file: %s (SMUX3020)\n", "send_mail", "write", file.c_str());
        close(fd);
        unlink(file.c_str());
        return -1;
    }
    int rc = 0;
    std::vector<std::string> words;
    // Writing left the file offset at the end, so it has to be rewound before the mailer inherits
    // the descriptor, or the mailer would read nothing. The order also ensures that words[0]
    // exists before it is resolved.
    if (!split_command(mail_command, &words) || lseek(fd, 0, SEEK_SET) != 0 ||
        (words[0] = resolve_program(words[0]), run_words(words, nullptr, fd, true) < 0)) {
        log_message(stderr, "%s: Can't send UNIX mail message: %s  (SMUX3021)\n", "send_mail",
                    mail_command ? mail_command : "");
        rc = -1;
    }
    close(fd);
    // The file is removed whether or not the mailer could be started.
    unlink(file.c_str());
    return rc;
}

// Returns 1 to go on and 0 to refuse. It also returns 1 when pkginfo cannot be run, since then
// nothing is known about the package.
int check_package_version(const char *package, const char *major, const char *minor, int required) {
    std::string out;
    // Its error lines never start with "VERSION:", so they may stay in the output.
    if (run_words({kPkginfo, "-l", package}, &out, -1, true) < 0) {
        log_message(stderr, "Process command \"%s\" failed!\n",
                    (std::string(kPkginfo) + " -l " + package).c_str());
        return 1;
    }
    // The VERSION field of the long listing: the word after "VERSION:".
    std::string version;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::vector<std::string> w = blank_words(out.substr(pos, end - pos).c_str());
        // A VERSION: line without a value has just one word and is passed over, so the version
        // stays empty, as for a package that is not installed.
        if (w.size() >= 2 && w[0] == "VERSION:") {
            version = w[1];
            break;
        }
        pos = end + 1;
    }
    if (version.empty()) {
        if (!required) return 1;
        log_message(stderr, "Required package \"%s\" not found. Exiting ...\n", package);
        return 0;
    }
    std::size_t dot = version.find('.');
    std::string imaj = version.substr(0, dot);
    std::string imin = dot == std::string::npos ? "" : version.substr(dot + 1);
    std::string emaj = major ? major : "", emin = minor ? minor : "";
    // Without leading zeros, a longer number is the larger one, so major 10 passes against 7
    // without comparing text. A shorter major falls through to the message.
    if (imaj.size() > emaj.size()) return 1;
    if (imaj.size() == emaj.size()) {
        int c = std::strcmp(imaj.c_str(), emaj.c_str());
        // The minor is compared as text: for 7.74, an installed 7.8 passes and 7.100 does not. A
        // missing minor is the empty string and sorts before any other.
        if (c > 0 || (c == 0 && std::strcmp(imin.c_str(), emin.c_str()) >= 0)) return 1;
    }
    std::string have = imaj + (imin.empty() ? "" : "." + imin);
    std::string want = emaj + (emin.empty() ? "" : "." + emin);
    log_message(stderr, "Incompatible package found: \"%s\" version %s. Expecting version %s.\n",
                package, have.c_str(), want.c_str());
    return 0;
}

// The result points into one static string, so it holds only until the next successful call and
// must not be freed. Names starting with a slash are checked as they are; others are looked up
// along PATH.
const char *find_executable(const char *name) {
    static std::string kept;
    if (!name || !*name) return nullptr;
    if (name[0] == '/') {
        if (!exists_rooted(name)) return nullptr;
        kept = name;
        return kept.c_str();
    }
    const char *path = std::getenv("PATH");
    if (!path) return nullptr;
    std::string dirs = path;
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = dirs.find(':', pos);
        std::string dir = dirs.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // An empty entry in PATH stands for the current directory.
        std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (exists_rooted(cand)) {
            kept = cand;
            return kept.c_str();
        }
        if (end == std::string::npos) return nullptr;
        pos = end + 1;
    }
}

int remove_registry_dir(const char *path) {
    if (!path || !*path) return 0;
    // The root is refused however it is spelt: compared after normalising
    // and resolving both, never as plain text.
    fs::path target = normal_path(vnl_path(normal_path(path).string()));
    fs::path root = normal_path(vnl_path(vnl_package.registry_root));
    // The plain comparison catches spellings with dots or extra slashes, and the resolved one
    // catches a link that leads to the root. Refusal, success and failure all return 0, so a
    // caller has to look at the directory to tell them apart.
    if (target == root || canonical_path(target) == canonical_path(root)) return 0;
    std::error_code ec;
    fs::remove_all(target, ec);
    return 0;
}

int unlink_file(const char *path) {
    if (path) unlink(vnl_path(path).c_str());
    return 0;
}

int remove_empty_dir(const char *path) { return rmdir(vnl_path(path ? path : "").c_str()); }

int copy_registry_file(const char *from, const char *to) {
    if (!from || !to) return 0;
    std::error_code ec;
    fs::path src = vnl_path(from), dst = vnl_path(to);
    // When the target is a directory the file goes into it under its own name, as cp does.
    if (fs::is_directory(dst, ec)) dst /= src.filename();
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    return 0;
}

int copy_registry_dir(const char *from, const char *to) {
    if (!from || !to) return 0;
    std::string src = vnl_path(from), dst = vnl_path(to);
    DIR *d = opendir(src.c_str());
    if (!d) return 0;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // Skips dot and dot-dot and hidden files as well, as a * pattern would.
        if (name.empty() || name[0] == '.') continue;
        // Regular files only, never through a link at either end.
        int in = openat(dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (in < 0) continue;
        struct stat st;
        if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(in);
            continue;
        }
        std::string target = dst + "/" + name;
        // The old entry is removed first because O_EXCL refuses an existing name. A link at the
        // target is thereby replaced and not written through.
        unlink(target.c_str());
        int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
        if (out >= 0) {
            char buf[8192];
            ssize_t n;
            while ((n = read(in, buf, sizeof buf)) > 0)
                if (write(out, buf, (std::size_t)n) != n) break;
            close(out);
        }
        close(in);
    }
    closedir(d);
    return 0;
}

// Makes each parent with mode 0700, and the last component only for flag 1. Results of mkdir are
// ignored, since parents usually exist already; the return value is 0 in every case.
int make_registry_path(const char *path, int flag) {
    if (!path || !*path) return 0;
    std::string p = vnl_path(path);
    for (std::size_t i = 1; i < p.size(); ++i)
        if (p[i] == '/' && p[i - 1] != '/') mkdir(p.substr(0, i).c_str(), 0700);
    if (flag == 1) mkdir(p.c_str(), 0700);
    return 0;
}

// Keeps its place in *handle, which must be null on the first call; the directory name is used
// only then. The name buffer needs DIR_ENTRY_NAME_SIZE bytes. At the end the handle is closed and
// set to null, so a caller that stops early has to close it itself.
int dir_next_entry(const char *directory, char *name, DIR **handle) {
    if (!handle) return -1;
    if (!*handle) {
        *handle = opendir(vnl_path(directory ? directory : "").c_str());
        if (!*handle) return -1;
    }
    while (struct dirent *e = readdir(*handle)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        std::snprintf(name, DIR_ENTRY_NAME_SIZE, "%s", e->d_name);
        return 0;
    }
    closedir(*handle);
    *handle = nullptr;
    return -1;
}

// A directory that cannot be opened counts as empty, while a hidden file makes it non-empty.
int dir_is_empty(const char *directory) {
    DIR *d = opendir(vnl_path(directory ? directory : "").c_str());
    if (!d) return 1;
    int empty = 1;
    while (struct dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) {
            empty = 0;
            break;
        }
    closedir(d);
    return empty;
}

// Outside PATH_TAIL_LAST it walks back from the last slash to the one before, so
// registry/host/misc gives host/misc. With no earlier slash the whole path is returned. The result
// points into the argument.
const char *path_tail(const char *path, int mode) {
    if (!path) return nullptr;
    const char *last = std::strrchr(path, '/');
    if (mode == PATH_TAIL_LAST) return last ? last + 1 : path;
    if (!last) return path;
    for (const char *p = last; p > path;)
        if (*--p == '/') return p + 1;
    return path;
}

char *path_tail(char *path, int mode) {
    if (!path) return nullptr;
    if (mode & 0x80) {
        char *last = std::strrchr(path, '/');
        if (last)
            *last = '\0';
        else
            path[0] = '\0';
        return path;
    }
    return const_cast<char *>(path_tail(static_cast<const char *>(path), mode));
}

int copy_bytes(void *target, const void *source, int count) {
    // Only the low 16 bits of the count are kept, so 65539 copies 3 bytes and 65536 none; the
    // return value is the number really copied.
    std::uint16_t n = (std::uint16_t)count;
    if (n) std::memmove(target, source, n);
    return n;
}

// Needs no recursion: it remembers only the last star and where its text began. On a mismatch that
// star takes one more character and matching resumes after it. For abc against a*b, b fits first,
// but c is left over, so the star grows until the text ends with b unmatched, giving -1.
int wildcard_match(const char *text, const char *pattern) {
    if (!text || !pattern) return -1;
    const char *t = text, *p = pattern, *star = nullptr, *mark = nullptr;
    while (*t) {
        if (*p == '?' || (*p && *p != '*' && *p == *t)) {
            ++t, ++p;
        } else if (*p == '*') {
            star = p++;
            mark = t;
        } else if (star) {
            p = star + 1;
            t = ++mark;
        } else {
            return -1;
        }
    }
    while (*p == '*') ++p;
    return *p ? -1 : 0;
}

// Counts lines that contain the word anywhere, so sh also counts bash, and a line counts once
// however often it matches. The static buffer is shared between calls and is cut into lines in
// place.
int count_ps_lines(const char *word) {
    static char out[65536];
    if (!word || read_command_output("/bin/ps -e", out, sizeof out) != 0) return 0;
    int count = 0;
    for (char *line = out; *line;) {
        char *end = std::strchr(line, '\n');
        if (end) *end = '\0';
        if (std::strstr(line, word)) ++count;
        if (!end) break;
        line = end + 1;
    }
    return count;
}

void sleep_ms(unsigned ms) {
    struct timespec left{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    // A signal ends nanosleep early and leaves the remaining time in left, so the loop sleeps just
    // the rest. For 1500 ms it starts with 1 second and 500000000 nanoseconds.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
