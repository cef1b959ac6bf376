// The simulated machine's journal.
#include "sim/journal.h"

#include <chrono>

namespace sim {

// Keeps the machine's log entries in memory, numbered in order, and optionally copies them to a
// file and stderr. Writers go through add, which stores the entry and wakes threads blocked in
// wait_for; readers get copies taken under the same mutex. The set of wanted kinds has its own
// mutex and does not filter what add stores.
Journal::~Journal() {
    if (file_) std::fclose(file_);
}

bool Journal::set_file(const std::string &path) {
    std::lock_guard lk(m_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
    // An empty path just turns file output off and counts as success. If opening fails, file_ is
    // null and entries are still kept in memory.
    if (path.empty()) return true;
    file_ = std::fopen(path.c_str(), "a");
    return file_ != nullptr;
}

std::string Journal::format(const JournalEntry &e) {
    std::string t;
    for (char c : e.text) {
        // Escaping newlines and tabs keeps an entry on one line with its text in one field;
        // escaping the backslash too lets a reader tell a real newline from a typed \n.
        if (c == '\\') t += "\\\\";
        else if (c == '\n') t += "\\n";
        else if (c == '\t') t += "\\t";
        else t += c;
    }
    char head[64];
    // Microseconds become seconds with six padded digits: 2000042 prints as 2.000042. The longest
    // head is 43 characters, so 64 bytes are enough.
    std::snprintf(head, sizeof head, "%llu\t%llu.%06llu\t", static_cast<unsigned long long>(e.seq),
                  static_cast<unsigned long long>(e.time_us / 1000000),
                  static_cast<unsigned long long>(e.time_us % 1000000));
    return head + e.kind + "\t" + e.level + "\t" + t;
}

std::uint64_t Journal::add(const std::string &kind, const std::string &level, const std::string &text) {
    // The clock is read before m_ is taken, so a clock function that itself uses the journal does
    // not deadlock. Without a clock the time is 0.
    std::uint64_t now = now_ ? now_() : 0;
    std::lock_guard lk(m_);
    JournalEntry e{next_++, now, kind, level, text};
    while (!e.text.empty() && e.text.back() == '\n') e.text.pop_back();
    if (file_) {
        std::string line = format(e) + "\n";
        std::fputs(line.c_str(), file_);
        // Flushed per entry, so another process following the file sees the line right away.
        std::fflush(file_);
    }
    if (echo_ && kind == "console") std::fprintf(stderr, "%s: %s\n", level.c_str(), e.text.c_str());
    entries_.push_back(std::move(e));
    cv_.notify_all();
    // m_ is still held, so this is the number given to this entry even with several writers.
    return next_ - 1;
}

void Journal::set_wanted(const std::string &kind, bool on) {
    std::lock_guard lk(wanted_m_);
    if (on)
        wanted_.insert(kind);
    else
        wanted_.erase(kind);
    // Lets wanted() answer without taking the mutex while no kind is wanted.
    any_wanted_ = !wanted_.empty();
}

bool Journal::wanted(const std::string &kind) const {
    if (!any_wanted_) return false;
    std::lock_guard lk(wanted_m_);
    return wanted_.count(kind) != 0;
}

// The comparison is strict, so passing the last number seen returns just what came after it.
std::vector<JournalEntry> Journal::since(std::uint64_t after_seq) const {
    std::lock_guard lk(m_);
    std::vector<JournalEntry> out;
    for (auto &e : entries_)
        if (e.seq > after_seq) out.push_back(e);
    return out;
}

std::vector<JournalEntry> Journal::of_kind(const std::string &kind) const {
    std::lock_guard lk(m_);
    std::vector<JournalEntry> out;
    for (auto &e : entries_)
        if (e.kind == kind) out.push_back(e);
    return out;
}

// Matches the whole stored text, from which add has cut trailing newlines: "ready\n" is found as
// "ready".
int Journal::count(const std::string &kind, const std::string &text) const {
    std::lock_guard lk(m_);
    int n = 0;
    for (auto &e : entries_)
        if (e.kind == kind && e.text == text) ++n;
    return n;
}

// Numbering goes on from where it was, so a number saved before the clear still works with
// since(). The file keeps its lines.
void Journal::clear() {
    std::lock_guard lk(m_);
    entries_.clear();
}

bool Journal::wait_for(const std::string &kind, const std::string &text, int timeout_ms) const {
    std::unique_lock lk(m_);
    // Stored entries are checked before sleeping, so a match already present returns true at once.
    // After a timeout the result is that of one last check.
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
        for (auto &e : entries_)
            if (e.kind == kind && e.text == text) return true;
        return false;
    });
}

}  // namespace sim
