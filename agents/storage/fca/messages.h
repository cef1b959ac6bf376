// vokfcad's command-line texts (format strings for log_message).
#pragma once

#define FCA_MSG_INSUFFICIENT "%s: insufficient arguments\n"
#define FCA_MSG_RUNNING "%s: Already Running\n"
#define FCA_MSG_BAD_POLL "%s: Bad poll time argument\n"
#define FCA_MSG_BAD_SET "%s: Bad set argument: %s\n"
#define FCA_MSG_BAD_TRAP "%s: Bad trap argument: %s\n"
#define FCA_MSG_UNKNOWN_OPTION "%s: Unknown command line option: %c\n"
// The usage: each line its own log record; the first takes the program name.
inline constexpr const char *FCA_MSG_USAGE_LINES[] = {
    "USAGE %s: \n",
    "  -p arg : Poll frequency (in seconds)\n",
    "  -i     : Ignore SMUX Peer stop message\n",
    "  -s arg : Configure MIB item 'sets':\n",
    "             OK     - enable sets\n",
    "             NOT_OK - disable sets\n",
    "  -t arg : Configure traps:\n",
    "             OK     - enable traps\n",
    "             NOT_OK - disable traps\n",
};
