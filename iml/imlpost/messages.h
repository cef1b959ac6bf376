// imlpost's message texts.
#pragma once

// Holds the reply texts as string literal macros, so that a caller can join one with a further
// literal, as the clear operation does to add a newline for standard error. The arguments at the
// place of use must match the conversions in number and order.
#define IP_NO_SUCH_OPTION "No such option."
#define IP_CANNOT_OPEN "FAILURE Cannot open %s. Wellness driver may not be installed."
#define IP_NO_TOVEKD "FAILURE The tovekd daemon is not running. The IML Viewer will not function properly.\n"
#define IP_NO_IMLXD "FAILURE The imlxd daemon is not running. The IML viewer will not function properly.\n"
#define IP_SUPPORT_IOCTL "ioctl call failed to check for IML support.\n"
#define IP_NO_IML "FAILURE This server has no IML support.\n"

#define IP_UNABLE_TO_OPEN "FAILURE Unable to open the %s file."
#define IP_LIST_NO_MEMORY "print_entire_log: FAILURE Unable to allocate memory to log message."
// Seven values in this order: text, class, severity, count, time of update, time of creation and
// number. No newline follows, so entries run on in one line.
#define IP_ENTRY "%s * %s * %s * %u * %s * %s * %u . "
// Century and year stand side by side: 20 and 5 print as 2005.
#define IP_TIME "%02d:%02d  %02d/%02d/%02d%02d"
#define IP_TOO_SMALL "FAILURE Event log buffer is too small.\n"
#define IP_INVALID_CODE "FAILURE Invalid error code returned.\n"
#define IP_EMPTY "EMPTY The IML Log is empty."

#define IP_REPAIR_NO_MEMORY "mark_repaired: FAILURE Unable to allocate memory to log message."
#define IP_REPAIR_FAILED "FAILURE MARK REPAIRED ioctl failed !err=%dh"
#define IP_MODIFY_FAILED "FAILURE MODIFY ioctl failed! err=%dh\n"
#define IP_CLEAR_FAILED "FAILURE ioctl call failed on CLEAR err=%d"
#define IP_APPEND_NO_MEMORY "append_entry: FAILURE Unable to allocate memory to log message."
#define IP_APPEND_FAILED "FAILURE APPEND ioctl failed! err=%dh"
#define IP_SIZE "%d"
