// vokhostd's message texts (format strings for log_message).
#pragma once

#define HOST_MSG_INSUFFICIENT "%s: Insufficient parameters  (SMUX3001)\n"
#define HOST_MSG_POLL_RATE "%s: Invalid polling rate  (SMUX3002)\n"
#define HOST_MSG_BAD_ARGUMENT "%s: Bad %s argument: %s  (SMUX3005)\n"
#define HOST_MSG_UNKNOWN_OPTION "%s: Unknown command line option: %c  (SMUX3022)\n"
#define HOST_MSG_RUNNING "%s: Already Running\n"
#define HOST_MSG_OBJECT "%s: Can't %s object: %s  (SMUX3023)\n"
#define HOST_MSG_FILE "%s: Can't %s the file /etc/mnttab, error %d  (SMUX3034)\n"
// The usage: nine messages, each its own log record; the first takes the program name.
inline constexpr const char *HOST_MSG_USAGE_LINES[] = {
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
