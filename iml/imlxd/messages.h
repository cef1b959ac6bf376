// imlxd's message texts: printed, and (IX_LOG_*) written to the system log.
#pragma once

// Holds the daemon's texts as macros, most of them printf or syslog formats. A text and its
// conversions belong to the call that uses it, so a change to a %s or %x has to be made in
// imlxd.cpp as well.
#define IX_USAGE "usage: %s [-htdlm?]\n"
#define IX_USAGE_COMMANDS                                       \
    "    Command(s):\n\th - help, this screen\n"                 \
    "\tt - Terminate the daemons and stop monitoring\n"         \
    "\td - Enable Verbose debugging in the driver\n"
#define IX_CANNOT_OPEN "imlxd: Cannot open %s!\n"

#define IX_DRIVER_DISABLED "imlxd: Cannot open %s, zorv MerVanta Event Logging Driver disabled!\n"
// %m is syslog's own conversion: it prints the error text for errno and takes no argument.
#define IX_LOG_DRIVER_DISABLED "Cannot open %s, zorv MerVanta Event Logging Driver disabled! Error:  %m\n"
#define IX_NO_INFO "imlxd: The IMLX device driver kernel thread did not provide info!\n"
#define IX_LOG_NO_INFO "The IMLX device driver kernel thread did not provide info!  Error:  %m"
// The seven blanks are as wide as "imlxd: ", so this text lines up under the message printed
// before it.
#define IX_IMLX_DISABLED "       The IMLX driver is disabled!"
#define IX_LOG_IMLX_DISABLED "The IMLX driver is disabled!"
#define IX_NO_CHILD "imlxd: Not able to create main kernel daemon!\n"
#define IX_LOG_NO_CHILD "Not able to create main kernel daemon"
#define IX_STARTED "imlxd: zorv MerVanta Event Logging daemon started . . .\n"
#define IX_LOG_STARTED "zorv MerVanta Event Logging daemon started"
#define IX_DEBUG_PARENT_EXIT "DEBUG:  imlxd parent thread exiting normally\n"
#define IX_DEBUG_CHILDREN "DEBUG:  imlxd children should be running now.\n\n"
#define IX_INITIALIZING "imlxd: zorv MerVanta Console daemon Initializing . . .\n"
#define IX_LOG_INITIALIZING "zorv MerVanta Console daemon Initializing"
#define IX_NO_BUFFER "Cannot allocate memory for EVT buffer"
#define IX_WAIT_FAILED "imlxd: The IMLX device driver kernel thread failed to initialize!\n"
#define IX_LOG_WAIT_FAILED "The IMLX device driver kernel thread failed to initialize!  Error:  %m"
#define IX_DEBUG_FLAGS "imlxd: ulUserFlags (bShutdown) is 0x%x\n"
// debug_opened picks this or the next text with the same argument list, so both must keep exactly
// one %s.
#define IX_DEBUG_OPENED "DEBUG imlxd: The %s file could be opened successfully\n"
#define IX_DEBUG_NOT_OPENED "DEBUG imlxd: The %s file could NOT be opened\n"
#define IX_LOG_NO_MAIL_FILE "Cannot create the mail file %s, no mail sent!  Error:  %m"

// The log line: prefix by severity, the entry's text, the repaired suffix.
#define IX_NOTICE "NOTICE: tovek: "
#define IX_WARNING "WARNING: tovek: "
// Used for every severity that imlxdc_translate_and_log does not list by name.
#define IX_ERROR "ERROR: tovek: "
// Appended directly to the entry's text, hence the leading blank.
#define IX_REPAIRED " has been repaired"
// Filled with the host name; serves as the mail's subject and as the last line of its body.
#define IX_WEB_PAGE "https://%s:2381"
