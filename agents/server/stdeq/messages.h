// vokstdeqd's message texts (format strings for log_message) and the texts it publishes.
#pragma once

// The texts are macros so that they can stand directly as format arguments. A change to a
// conversion has to be matched wherever the macro is used, since number, order and type of the
// arguments follow from it. The log texts down to the usage lines bring their own newline.
#define STDEQ_MSG_POLL_RATE "%s: Invalid polling rate  (SMUX3002)\n"
#define STDEQ_MSG_BAD_ARGUMENT "%s: Bad %s argument: %s  (SMUX3005)\n"
#define STDEQ_MSG_UNKNOWN_OPTION "%s: Unknown command line option: %c  (SMUX3022)\n"
#define STDEQ_MSG_RUNNING "%s: Already Running\n"
#define STDEQ_MSG_NOT_ROOT "You must be root to run this utility\n"
#define STDEQ_MSG_NOT_VARNEL "Cannot run this utility on a non-Varnel machine\n"
#define STDEQ_MSG_MACHINE_ID "Machine ID From Configuration Memory\n"
#define STDEQ_MSG_VIDEO_BIOS "get_system_memory KEYBOARD_BIOS_ADDR failed.\n"
#define STDEQ_MSG_SET_REBOOT "\n The Set_Reboot got a value of %d\n"
#define STDEQ_MSG_SET_REBOOT_FLAGS "\nThe value of EV this august day,under Set_Reboot_Flags is : %d\n"
#define STDEQ_MSG_GET_BYTE_OPEN "get_byte: open_file: can't open %s\n"
#define STDEQ_MSG_SERIAL_OPEN "System Identification Number - cannot open device %s\n"
#define STDEQ_MSG_SERIAL_FAILED "System Identification Number - INT 15 command failed\n"
#define STDEQ_MSG_SERIAL_UNSUPPORTED "Read Serial Number - INT 15 command not supported on this machine\n"
#define STDEQ_MSG_ISA_ID_OPEN "ISA System ID - cannot open device %s\n"

// The usage: each line its own log record; the first takes the program name.
inline constexpr const char *STDEQ_MSG_USAGE_LINES[] = {
    "USAGE %s: \n",
    "  -p arg : Poll frequency (in seconds)\n",
    "  -i     : Ignore SMUX Peer stop message\n",
    "  -s arg : Configure MIB item 'sets':\n",
    "             OK     - enable sets\n",
    "             NOT_OK - disable sets\n",
    "  -t arg : Configure traps:\n",
    "             OK     - enable traps\n",
    "             NOT_OK - disable traps\n",
    "  -a arg : snmp agent flag\n",
    "  -r arg : Configure system reboot\n",
    "             OK     - enable reboot\n",
    "             NOT_OK - disable reboot\n",
};

// From here on the texts are item values, not log lines, and end without a newline.
#define STDEQ_COMMON_NAME "Standard Equipment Agent for UnixWare 7"
#define STDEQ_SINFO1_NAME "Varnel Standard Equipment Agent for UnixWare 7"
#define STDEQ_PURPOSE "To gather Standard Equipment data for UnixWare."
#define STDEQ_PERSONAL_COMPUTER "Varnel Personal Computer"
#define STDEQ_ENHANCED_KEYBOARD "101-Key Enhanced Keyboard"
#define STDEQ_AT_KEYBOARD "AT-Compatible Keyboard"
// The precision cuts the name to three characters: "VGA Plus" gives "VGA-compatible Adapter".
#define STDEQ_ADAPTER "%.3s-compatible Adapter"
// There are two blanks before "Type" here and one in the redundant ROM's format, so equal
// arguments still give different strings.
#define STDEQ_ROM_VERSION "%c%d, %s,  Type %c%c"
#define STDEQ_REDUNDANT_ROM_VERSION "%c%d, %s, Type %c%c"
#define STDEQ_SIT_DATE "%02d/%02d/%4d"
// Four lower-case hex digits, padded with zeros: 0x1b gives "VNL001b".
#define STDEQ_SERVER_ID "VNL%04x"
#define STDEQ_PRODUCT_ID_PREFIX "Product ID: "
// Both numbers come from the arguments: 1 and 0x3F8 give "COM1 (Address 0x3F8)".
#define STDEQ_SERIAL_PORT "COM%d (Address 0x%X)"
#define STDEQ_PARALLEL_PORT "LPT%d (Address 0x%X)"
#define STDEQ_REBOOT_WALL \
    "The system is shutting down due to a Lumeris Console reboot command.  Shutdown in progress."
