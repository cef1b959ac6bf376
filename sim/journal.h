// What the drivers did, in order, for tests to read: console lines first
// (later: IML store, CRU calls, LED states, shutdown and power-off requests).
// Each entry is also appended to the journal file when one is set. Some
// kinds (the hardware traces) are kept only while they are wanted.
//
// `journal.*` — what the drivers did, in order: console and system-log lines so far, plus simkernel's
// own boot and stop lines. One entry per line: `seq<TAB>seconds.micro<TAB>kind<TAB>level<TAB>text`.
// The hardware traces are kept only while switched on (`simctl trace`): `asic` (every register write
// of the management ASIC, by window or port: `register 91 width 1 value 0x1`), `rom` (every ROM call:
// `INT15 ax 0xd8a4 result ax 0x00a4 carry 0`, the AX before and after and the carry) and `port` (every
// port write, claimed or not: `port 0x70 width 1 value 0x80`). A write through the ASIC's ports is one
// line of each of `asic` and `port`.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim {

struct JournalEntry {
    std::uint64_t seq;       // 1, 2, ...
    std::uint64_t time_us;   // machine time
    std::string kind;        // "console", "syslog", "shutdown", ...
    std::string level;       // "note", "warning", "panic", "cont", or ""
    std::string text;        // without its trailing newline
};

class Journal {
public:
    ~Journal();
    // Appends entries to `path` as they come ("" stops); false when it cannot be opened.
    bool set_file(const std::string &path);
    void set_time_source(std::function<std::uint64_t()> now) { now_ = std::move(now); }
    // Echo console lines on stderr (simkernel).
    void set_echo(bool on) { echo_ = on; }

    std::uint64_t add(const std::string &kind, const std::string &level, const std::string &text);

    // The kinds a source adds only while they are wanted (off at first);
    // the source asks before it formats its entry.
    void set_wanted(const std::string &kind, bool on);
    bool wanted(const std::string &kind) const;
    std::vector<JournalEntry> since(std::uint64_t after_seq = 0) const;
    std::vector<JournalEntry> of_kind(const std::string &kind) const;
    int count(const std::string &kind, const std::string &text) const;
    void clear();
    // Waits (real time) until an entry of `kind` with `text` exists.
    bool wait_for(const std::string &kind, const std::string &text, int timeout_ms) const;

    // "seq<TAB>seconds.micro<TAB>kind<TAB>level<TAB>text" with tabs, newlines
    // and backslashes in the text escaped.
    static std::string format(const JournalEntry &e);

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<JournalEntry> entries_;
    std::uint64_t next_ = 1;
    std::function<std::uint64_t()> now_;
    std::FILE *file_ = nullptr;
    bool echo_ = false;
    mutable std::mutex wanted_m_;
    std::set<std::string> wanted_;
    std::atomic<bool> any_wanted_{false};   // the common case needs no lock
};

}  // namespace sim
