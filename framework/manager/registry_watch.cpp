// The registry files and table listings the manager keeps between requests,
// and the inotify watches that say when they no longer hold.
#include "framework/manager/registry_watch.h"

#include "framework/registry.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace {

// What changes the name of a file or directory inside a watched directory,
// or the watched directory itself. A symbolic link on the way is refused
// (IN_DONT_FOLLOW with IN_ONLYDIR): its target's own directories are not
// watched.
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// Descriptors kept free for everything else the manager opens.
constexpr long kSpareDescriptors = 256;

// Registry paths share their long head: the tail and the length tell them apart.
struct text_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
        std::size_t n = s.size() < 32 ? s.size() : 32;
        return std::hash<std::string_view>{}(s.substr(s.size() - n)) ^ s.size();
    }
};
template <typename T>
using text_map = std::unordered_map<std::string, T, text_hash, std::equal_to<>>;

// One watched directory: its path and the names in it that lead to other
// watched directories.
struct watch {
    std::string path;
    std::unordered_set<std::string, text_hash, std::equal_to<>> below;
};

// One directory's listing, by table file base name. Without a watch it
// holds while the directory is the same inode with the same times.
struct listing {
    bool watched = false;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{}, ctime{};
    std::unordered_map<std::string, registry_table> tables;
};

struct view {
    bool use_watch = true;   // false: status checks only
    bool started = false;
    int in = -1;             // inotify
    int mounts = -1;         // the mount table, readable with POLLPRI after a change
    int epoll = -1;          // the main loop's set, or -1
    std::uint64_t tag = 0;
    bool trusted = false;    // inside begin/end: the wait has shown the notices
    std::size_t max_files = 0;
    std::unordered_map<int, watch> watches;     // by watch descriptor
    text_map<int> wd_of;                        // by directory path
    text_map<int> files;                        // open registry files by path
    text_map<listing> listings;                 // by directory path
    unsigned long epoch = 0;                    // advanced whenever a listing is dropped
    int last_fd = -1;                           // what the last read read through
    std::string scratch;                        // a notice's path, in room made once
};
view g;

// Into the main loop's set or out of it, before the descriptor is closed.
void enlist(int fd, std::uint32_t events, std::uint64_t tag) {
    if (g.epoll < 0 || fd < 0) return;
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag;
    epoll_ctl(g.epoll, EPOLL_CTL_ADD, fd, &e);
}

void unlist(int fd) {
    if (g.epoll >= 0 && fd >= 0) epoll_ctl(g.epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void close_all() {
    ++g.epoch;
    for (auto &[path, fd] : g.files) close(fd);
    g.files.clear();
    g.listings.clear();
    g.watches.clear();
    g.wd_of.clear();
    unlist(g.in);
    if (g.in >= 0) close(g.in);
    g.in = -1;
}

std::size_t descriptor_budget() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
    if (r.rlim_cur == RLIM_INFINITY) return 65536;
    return r.rlim_cur > (rlim_t)kSpareDescriptors ? (std::size_t)(r.rlim_cur - kSpareDescriptors) : 0;
}

// The inotify instance and the mount table, once; false in status mode.
bool start() {
    if (!g.use_watch) return false;
    if (g.in >= 0) return true;
    if (!g.started) {
        g.started = true;
        g.max_files = descriptor_budget();
        // Room for any path: a notice about a name allocates nothing.
        g.scratch.reserve(PATH_MAX);
        // Into the set at once: a change is reported once, to the first
        // that looks, and nothing is kept yet that it could concern.
        g.mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        enlist(g.mounts, EPOLLPRI, g.tag + 1);
    }
    // Without the mount table a mount over the tree would go unseen.
    if (g.mounts < 0) return false;
    g.in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g.in < 0) {
        // No instance to be had (the user's limit): status checks from now on.
        g.use_watch = false;
        return false;
    }
    enlist(g.in, EPOLLIN, g.tag);
    return true;
}

// The file `name` of the directory `dir`, when it is held open.
void drop_file(const std::string &dir, std::string_view name) {
    std::string &path = g.scratch;
    path.assign(dir);
    if (dir != "/") path += '/';
    path.append(name);
    auto it = g.files.find(path);
    if (it == g.files.end()) return;
    close(it->second);
    g.files.erase(it);
}

// One notice. A changed name of a watched directory, of one on the way to it
// or a lost notice drops everything; a changed file name drops that file and
// its directory's listing.
void take(const inotify_event *e) {
    if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) {
        close_all();
        return;
    }
    auto w = g.watches.find(e->wd);
    if (w == g.watches.end() || e->len == 0) return;
    std::string_view name(e->name, strnlen(e->name, e->len));
    if (w->second.below.find(name) != w->second.below.end()) {
        close_all();
        return;
    }
    if (g.listings.erase(w->second.path)) ++g.epoch;
    drop_file(w->second.path, name);
}

// Every notice waiting.
void drain() {
    if (g.in < 0) return;
    alignas(inotify_event) char buf[8192];
    for (;;) {
        ssize_t n = read(g.in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at + (ssize_t)sizeof(inotify_event) <= n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
            at += (ssize_t)(sizeof(inotify_event) + e->len);
            take(e);
            if (g.in < 0) return;   // everything dropped: the rest is moot
        }
    }
}

// True when what is kept may be used now. Inside a request bracket the wait
// has shown the notices; without the main loop's set they are looked at
// now; outside a bracket of the loop nothing kept is used (the mount table
// shows a change once, and that is the set's to see).
bool usable() {
    if (!g.use_watch) return false;
    if (g.trusted) return true;
    if (g.epoll >= 0) return false;
    if (g.in < 0) return true;
    pollfd p[2] = {{g.in, POLLIN, 0}, {g.mounts, POLLPRI, 0}};
    if (poll(p, 2, 0) <= 0) return true;
    if (p[1].revents & (POLLPRI | POLLERR)) close_all();
    else if (p[0].revents & POLLIN) drain();
    return true;
}

// An absolute path spelled one way only: no empty, "." or ".." component,
// no "/" at the end (unless it is "/").
bool canonical(std::string_view p) {
    if (p.empty() || p[0] != '/') return false;
    if (p.size() == 1) return true;
    if (p.back() == '/') return false;
    for (std::size_t at = 1; at <= p.size();) {
        std::size_t end = p.find('/', at);
        if (end == std::string_view::npos) end = p.size();
        std::string_view c = p.substr(at, end - at);
        if (c.empty() || c == "." || c == "..") return false;
        at = end + 1;
    }
    return true;
}

// Watches the directory `dir` (canonical) and every directory above it;
// false when one of them cannot be watched (then nothing below it is kept).
bool watch_dir(std::string_view dir) {
    if (!start()) return false;
    if (g.wd_of.find(dir) != g.wd_of.end()) return true;
    if (!canonical(dir)) return false;
    std::string path;
    watch *parent = nullptr;
    std::size_t at = 0;
    for (;;) {
        // The next component; "/" first.
        std::string name;
        if (path.empty()) {
            path = "/";
        } else {
            while (at < dir.size() && dir[at] == '/') ++at;
            if (at == dir.size()) break;
            std::size_t end = dir.find('/', at);
            if (end == std::string_view::npos) end = dir.size();
            name.assign(dir.substr(at, end - at));
            at = end;
            if (path.size() > 1) path += '/';
            path += name;
        }
        auto known = g.wd_of.find(path);
        watch *w;
        if (known != g.wd_of.end()) {
            w = &g.watches[known->second];
        } else {
            int wd = inotify_add_watch(g.in, path.c_str(), kEvents);
            if (wd < 0) return false;
            // One directory under two names (a bind mount): not kept.
            if (g.watches.count(wd)) return false;
            w = &g.watches[wd];
            w->path = path;
            g.wd_of[path] = wd;
        }
        // A change of this name in the directory above drops everything.
        if (parent) parent->below.insert(name);
        parent = w;
    }
    return true;
}

// ---- listings ----

bool whole_number(std::string_view s, long *out) {
    if (s.empty() || !(std::isdigit((unsigned char)s[0]) || s[0] == '-')) return false;
    char text[32];
    if (s.size() >= sizeof text) return false;
    std::memcpy(text, s.data(), s.size());
    text[s.size()] = '\0';
    char *end;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    if (*end != '\0' || errno == ERANGE) return false;
    *out = n;
    return true;
}

// The base name ends at the first "." followed by a digit or "-"; the rest is
// the instance, whole numbers between dots.
bool parse_name(const char *name, std::string *base, registry_instance *out) {
    const char *dot = name;
    while ((dot = std::strchr(dot, '.')) && !(std::isdigit((unsigned char)dot[1]) || dot[1] == '-')) ++dot;
    if (!dot) return false;
    base->assign(name, (std::size_t)(dot - name));
    *out = registry_instance{};
    std::string_view rest(dot + 1);
    for (;;) {
        std::size_t end = rest.find('.');
        long v;
        if (out->n >= REGISTRY_NEXT_MAX || !whole_number(rest.substr(0, end), &v)) return false;
        out->ids[out->n++] = v;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out->n > 0;
}

bool instance_less(const registry_instance &a, const registry_instance &b) {
    for (int i = 0; i < REGISTRY_NEXT_MAX; ++i)
        if (a.ids[i] != b.ids[i]) return a.ids[i] < b.ids[i];
    return a.n < b.n;
}

bool read_listing(const std::string &path, listing *l) {
    DIR *d = opendir(path.c_str());
    if (!d) return false;
    std::string base;
    registry_instance inst;
    while (struct dirent *e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        if (parse_name(e->d_name, &base, &inst)) l->tables[base].rows.push_back(inst);
    }
    closedir(d);
    for (auto &[name, table] : l->tables) {
        std::sort(table.rows.begin(), table.rows.end(), instance_less);
        for (const registry_instance &i : table.rows) table.mixed = table.mixed || i.n != table.rows.front().n;
    }
    return true;
}

long long ns_of(const timespec &t) { return (long long)t.tv_sec * 1000000000LL + t.tv_nsec; }
bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool listing_holds(const listing &l, const struct stat &st) {
    return l.dev == st.st_dev && l.ino == st.st_ino && same_time(l.mtime, st.st_mtim) &&
           same_time(l.ctime, st.st_ctim);
}

// Without a watch a listing holds while the directory is the same inode with
// the same times, and its time stood more than a clock tick before the
// listing was taken: file systems stamp from a coarse clock, so a change made
// within the tick of the listing can carry the time the listing saw. Times in
// whole seconds mark a coarse file system: there the margin is two seconds.
bool settled(const struct stat &st, const timespec &listed) {
    long long tick = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0 ? 2000000000LL : 20000000LL;
    long long changed = std::max(ns_of(st.st_mtim), ns_of(st.st_ctim));
    return changed + tick < ns_of(listed);
}

const listing *status_listing(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (g.listings.erase(path)) ++g.epoch;
        return nullptr;
    }
    auto it = g.listings.find(path);
    if (it != g.listings.end() && !it->second.watched && listing_holds(it->second, st)) return &it->second;
    timespec listed;
    clock_gettime(CLOCK_REALTIME, &listed);
    listing l;
    ++g.epoch;
    if (!read_listing(path, &l)) {
        g.listings.erase(path);
        return nullptr;
    }
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    // A listing taken too soon after a change is used once and not kept.
    if (settled(st, listed)) {
        l.mtime = st.st_mtim;
        l.ctime = st.st_ctim;
    } else {
        l.mtime = timespec{-1, -1};
    }
    listing &kept = g.listings[path];
    kept = std::move(l);
    return &kept;
}

const listing *listing_of(const std::string &path, bool use_kept) {
    // The watch comes first: a change after it is noticed.
    if (!use_kept || !watch_dir(path)) return status_listing(path);
    auto it = g.listings.find(path);
    if (it != g.listings.end() && it->second.watched) return &it->second;
    listing l;
    ++g.epoch;
    if (!read_listing(path, &l)) {
        g.listings.erase(path);
        return nullptr;
    }
    l.watched = true;
    listing &kept = g.listings[path];
    kept = std::move(l);
    return &kept;
}

}  // namespace

registry_object *registry_watch_read(const char *path) {
    g.last_fd = -1;
    if (!usable()) return object_read(path);
    auto it = g.files.find(std::string_view(path));
    if (it != g.files.end()) {
        g.last_fd = it->second;
        return object_reread(it->second);
    }
    std::string_view p(path);
    std::size_t slash = p.rfind('/');
    // The watch comes first: a change after it is noticed.
    if (slash == std::string_view::npos || !canonical(p) ||
        !watch_dir(slash == 0 ? std::string_view("/") : p.substr(0, slash)) || g.files.size() >= g.max_files)
        return object_read(path);
    // The file itself a symbolic link: read through the name every time.
    // Reads leave its access time alone where the owner or root reads it.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ELOOP ? object_read(path) : nullptr;
    g.files.emplace(path, fd);
    g.last_fd = fd;
    return object_reread(fd);
}

unsigned long registry_watch_epoch() { return g.epoch; }
int registry_watch_last_fd() { return g.last_fd; }

const registry_table *registry_watch_table(const std::string &dir, const std::string &base) {
    // The last table asked for, while no listing has been dropped since.
    static struct {
        std::string dir, base;
        unsigned long epoch = 0;
        const registry_table *table = nullptr;
    } last;
    bool use_kept = usable();
    if (use_kept && last.table && last.epoch == g.epoch && last.dir == dir && last.base == base) return last.table;
    last.table = nullptr;
    const listing *l = listing_of(dir, use_kept);
    if (!l) return nullptr;
    auto t = l->tables.find(base);
    if (t == l->tables.end()) return nullptr;
    if (l->watched) {
        last.dir = dir;
        last.base = base;
        last.epoch = g.epoch;
        last.table = &t->second;
    }
    return &t->second;
}

void registry_watch_attach(int epoll_fd, std::uint64_t tag) {
    // What is kept came without the set: start again inside it.
    registry_watch_reset(g.use_watch);
    g.epoll = epoll_fd;
    g.tag = tag;
}

void registry_watch_begin(std::uint32_t notices, std::uint32_t mounts) {
    g.trusted = g.epoll >= 0;
    if (mounts & (EPOLLPRI | EPOLLERR)) close_all();
    else if (notices & EPOLLIN) drain();
}

void registry_watch_end() { g.trusted = false; }

void registry_watch_reset(bool watch) {
    close_all();
    unlist(g.mounts);
    if (g.mounts >= 0) close(g.mounts);
    g.mounts = -1;
    g.started = false;
    g.use_watch = watch;
    g.trusted = false;
}

std::size_t registry_watch_open_files() { return g.files.size(); }
