// voknicd's message texts (format strings for log_message).
#pragma once

// Supplies the agent's log, trap and usage texts as literals that callers pass on with their
// arguments. The placeholders differ from text to text, so changing one means changing its callers
// too.
#define NIC_MSG_INSUFFICIENT "%s: Insufficient arguments\n"
#define NIC_MSG_NO_SNMP "%s: Cannot open SNMP API connection to localhost  (SMUX4027)\n"
#define NIC_MSG_BAD_POLL "%s: Bad poll time argument\n"
#define NIC_MSG_BAD_SET "%s: Bad set argument: %s\n"
#define NIC_MSG_BAD_TRAP "%s: Bad trap argument: %s\n"
// The second argument is a single character, not a string.
#define NIC_MSG_UNKNOWN_OPTION "%s: Unknown command line option: %c\n"
#define NIC_MSG_RUNNING "%s: Already Running\n"
#define NIC_MSG_FIRST_POLL "%s: Updating Current Condtion failed \n"
#define NIC_MSG_IFPHYS_OBJECT "%s: do_init failure, following  find_obj failure: %s\n\t (VNL6005)\n"
#define NIC_MSG_IFLOGMAP_OBJECT "%s: do_init failure, following find_obj  failure: %s\n\t (VNL6005)\n"
#define NIC_MSG_IFMAPALL_OBJECT "%s: do_init failure, following find_obj failure: %s\nt (VNL6005)\n"
#define NIC_MSG_DEVICE_OPEN "%s: Couldn't open %s\n\t (VNL6004)\n"
// Has no placeholder and no newline; yes_no and sibling_of log it through a "%s" format.
#define NIC_MSG_NO_PARTNER "Failed to find Failover partner"
#define NIC_MSG_SIBLING " sibling finding failed \n"
#define NIC_MSG_NO_MDI "Failed to open MDI driver"
#define NIC_MSG_SDEVICE " Entered sdevice .......\r\n"
#define NIC_MSG_TRAP_OBJECT "can't create trap obj  path=%s\n"
#define NIC_MSG_INFO_FILE "The fopen command on /usr/lib/netcfg/info/%s failed.\r\n"
// Takes slot, then port, both as int: 5 and 1 give "slot 5, port 1". The restored text below needs
// the same order.
#define NIC_MSG_TRAP_LOST "Connectivity lost for adapter in slot %d, port %d\n"
#define NIC_MSG_TRAP_RESTORED "Connectivity is restored for adapter in slot %d, port %d\n"

// The usage: nine messages, each its own log record.
inline constexpr const char *NIC_MSG_USAGE_LINES[] = {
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
