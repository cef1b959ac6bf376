// The agents' command line: -h, -p period, -s and -t with OK or NOT_OK and
// -i, read the same way for every agent from a table of its own texts and
// letters. getopt's own messages are off: only the agent's texts are written.
#pragma once
#include <cstddef>

struct agent_options {
    // The agent's own letters in getopt's form ("x:", "d", "ae:o:r:"); "" for none.
    const char *letters;
    // A -p period above this is cut to it; 0: no limit.
    int poll_limit;
    // The messages, each with the program name first:
    const char *bad_poll;         // a negative -p
    const char *bad_poll_value;   // then, when given, this with the value
    const char *bad_switch;       // a refused -s or -t: ("set" or "trap", the word); or, when NULL,
    const char *bad_set;          //   these two with the word
    const char *bad_trap;
    const char *unknown;          // an unknown letter or a missing argument: the letter
    // The usage (after -h and an unknown letter): the first line takes the
    // program name; each line is its own log record.
    const char *const *usage;
    std::size_t usage_lines;
    // One of the agent's letters with its argument (NULL for none): 0 goes
    // on, 1 ends the options and the start goes on, -1 refuses the start.
    // NULL: the letters are taken and ignored.
    int (*letter)(int option, const char *argument, int argc, char **argv);
    // The value of a -s word; NULL: OK 0, NOT_OK -1, anything else refused.
    int (*set_word)(const char *word);
};

// Reads argv from its first option (the ignore-stop flag off first): 0, or
// -1 after the agent's message when the start is refused (also after -h).
int agent_read_options(const agent_options &table, const char *program, int argc, char **argv);

// The usage, line by line.
void agent_show_usage(const agent_options &table, const char *program);

// OK 0, NOT_OK -1, anything else a value the switches refuse.
int agent_switch_word(const char *word);
