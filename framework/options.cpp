// The agents' command line (options.h).
#include "framework/options.h"

#include "framework/agent.h"
#include "framework/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Differs from the 0 and -1 of the two valid words, so configure_sets and configure_traps can tell
// a bad word apart.
constexpr int kRefused = 9999;

// -s or -t: 0 taken, -1 refused after the message.
int read_switch(const agent_options &t, const char *program, int option, const char *word) {
    const bool sets = option == 's';
    // Only -s can have the agent's own reading of the word; -t goes through agent_switch_word.
    const int value = sets && t.set_word ? t.set_word(word) : agent_switch_word(word);
    if ((sets ? configure_sets(value) : configure_traps(value)) == 0) return 0;
    if (t.bad_switch)
        log_message(stderr, t.bad_switch, program, sets ? "set" : "trap", word);
    else
        log_message(stderr, sets ? t.bad_set : t.bad_trap, program, word);
    return -1;
}

}  // namespace

int agent_switch_word(const char *word) {
    if (std::strcmp(word, "OK") == 0) return 0;
    if (std::strcmp(word, "NOT_OK") == 0) return -1;
    return kRefused;
}

void agent_show_usage(const agent_options &t, const char *program) {
    // Only the first line is used as a format; the others pass through %s, so a percent sign in
    // them is printed as it stands.
    for (std::size_t i = 0; i < t.usage_lines; ++i) {
        if (i == 0)
            log_message(stderr, t.usage[0], program);
        else
            log_message(stderr, "%s", t.usage[i]);
    }
}

int agent_read_options(const agent_options &t, const char *program, int argc, char **argv) {
    const std::string letters = std::string("hp:s:t:i") + (t.letters ? t.letters : "");
    set_ignore_stop(0);
    opterr = 0;
    // getopt keeps its position between calls, so it is set back to the first argument.
    optind = 1;
    int option;
    while ((option = getopt(argc, argv, letters.c_str())) != -1) {
        switch (option) {
        case 'h': agent_show_usage(t, program); return -1;
        case 'p': {
            // atoi turns text without digits into 0, which passes the test below as a period of 0.
            const int period = std::atoi(optarg);
            if (period < 0) {
                log_message(stderr, t.bad_poll, program);
                if (t.bad_poll_value) log_message(stderr, t.bad_poll_value, period);
                return -1;
            }
            // With a limit of 300, a period of 500 becomes 300; with a limit of 0 it stays 500.
            set_poll_interval(t.poll_limit > 0 && period > t.poll_limit ? t.poll_limit : period);
            break;
        }
        case 's':
        case 't':
            if (read_switch(t, program, option, optarg) != 0) return -1;
            break;
        case 'i': set_ignore_stop(1); break;
        case '?':
            log_message(stderr, t.unknown, program, optopt);
            agent_show_usage(t, program);
            return -1;
        default:
            if (t.letter) {
                const int r = t.letter(option, optarg, argc, argv);
                // A positive result leaves the remaining options unread and reports success, so
                // the agent still starts.
                if (r != 0) return r > 0 ? 0 : -1;
            }
        }
    }
    return 0;
}
