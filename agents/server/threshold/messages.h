// vokthreshd's message texts (format strings for log_message).
#pragma once

#define THRESH_MSG_INSUFFICIENT "%s: Insufficient parameters  (SMUX3001)\n"
#define THRESH_MSG_POLL_RATE "%s: Invalid polling rate  (SMUX3002)\n"
#define THRESH_MSG_BAD_ARGUMENT "%s: Bad %s argument: %s  (SMUX3005)\n"
#define THRESH_MSG_UNKNOWN_OPTION "%s: Unknown command line option: %c  (SMUX3022)\n"
#define THRESH_MSG_RUNNING "%s: Already Running\n"
#define THRESH_MSG_MIB "Cant initialise the MIB: %s\n"
#define THRESH_MSG_REGISTRY "Can't load data registry: %s\n"
// The restart copy's path is taken by something that is not our own directory.
#define THRESH_MSG_COPY "%s: Can't use %s: not a directory of this user, alarm table not loaded\n"
// The usage: nine messages, each its own log record; the first takes the program name.
inline constexpr const char *THRESH_MSG_USAGE_LINES[] = {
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

#define THRESH_MODULE_NAME "Varnel Alarm Agent for UnixWare 7"
#define THRESH_MODULE_PURPOSE "To allow users to set thresholds on SNMP variables."
#define THRESH_TRAP_TEXT                                                                                        \
    "%s\n  Alarm Variable\t  %s\n  Threshold Value  \t  %d\n  Alarm Value \t\t  %d\n  Alarm Sample Type\t  %s\n" \
    "  Alarm Owner\t\t  %s\n  Alarm Severity\t  %d\n  Alarm Description\t  %s\n"
