// Test manager: the real start-up and mail loop, with standard input in the
// place of the SMUX session, so that tests can forward SETs and settle them.
//   set ROW u NUMBER [INSTANCE...]   forward_set with a 4-byte value
//   set ROW s TEXT [INSTANCE...]     forward_set with a text (no blanks)
//   commit | rollback                flush_pending_sets
//   pending                          the number of pending SETs
// Each command answers one line on standard output.
#include "framework/manager/manager.h"

#include "framework/config/config.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/select.h>
#include <unistd.h>
#include <vector>

namespace {

void answer(const char *format, long value) {
    std::printf(format, value);
    std::fflush(stdout);
}

void command(const std::string &line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "set") {
        long row = -1;
        std::string kind, value;
        in >> row >> kind >> value;
        std::vector<unsigned int> instance;
        unsigned int id;
        while (in >> id) instance.push_back(id);
        if (kind == "u") {
            std::uint32_t v = (std::uint32_t)std::strtoul(value.c_str(), nullptr, 0);
            answer("forward_set %ld\n", forward_set(row, instance.data(), &v, sizeof v, set_value_kind::number));
        } else {
            answer("forward_set %ld\n", forward_set(row, instance.data(), value.data(), value.size(), set_value_kind::octets));
        }
    } else if (word == "commit" || word == "rollback") {
        flush_pending_sets(word == "rollback");
        answer("flushed %ld\n", (long)pending_set_count());
    } else if (word == "pending") {
        answer("pending %ld\n", (long)pending_set_count());
    } else if (!word.empty()) {
        answer("unknown %ld\n", 0);
    }
}

}  // namespace

int main() {
    int rc = manager_init();
    pairs_table.assign(registry_mib_rows.begin(), registry_mib_rows.end());
    answer("init %ld\n", rc);
    manager_start_tick();
    std::string pending;
    bool input_open = true;
    for (;;) {
        manager_tick();
        sigset_t old;
        sigprocmask(SIG_BLOCK, manager_signals(), &old);
        fd_set readable;
        FD_ZERO(&readable);
        if (input_open) FD_SET(0, &readable);
        int n = 0;
        if (!manager_event_pending()) n = pselect(1, &readable, nullptr, nullptr, nullptr, &old);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (n <= 0 || !FD_ISSET(0, &readable)) continue;
        char buf[512];
        ssize_t got = read(0, buf, sizeof buf);
        if (got <= 0) {
            input_open = false;
            continue;
        }
        pending.append(buf, (std::size_t)got);
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            command(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
}
