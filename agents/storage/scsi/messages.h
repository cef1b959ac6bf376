// vokscsid's message texts (format strings for log_message).
#pragma once

// Supplies the agent's log, usage and trap texts as string literals, mostly macros expanded where
// they are used. Many are printf formats, so the number, order and types of the conversions are a
// contract with the calling code. Changing a placeholder means changing each use with it.
#define SCSI_MSG_BAD_POLL "%s: Bad poll time argument\n"
#define SCSI_MSG_BAD_SET "%s: Bad set argument: %s\n"
#define SCSI_MSG_BAD_TRAP "%s: Bad trap argument: %s\n"
#define SCSI_MSG_UNKNOWN_OPTION "%s: Unknown command line option: %c\n"
#define SCSI_MSG_INSUFFICIENT "%s: insufficient arguments\n"
#define SCSI_MSG_RUNNING "%s: Already Running\n"
// The usage: each line its own log record; the first takes the program name.
inline constexpr const char *SCSI_MSG_USAGE_LINES[] = {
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
#define SCSI_MSG_ROM_UPGRADE "WARNING! The SCSI controller in slot %d need to upgrade its ROM firmware\n"
// Takes the error number first, then its text.
#define SCSI_MSG_ERRNO "Error %d %s\n"
#define SCSI_MSG_UNKNOWN_ERROR "Unknown Error"
#define SCSI_MSG_NO_MEMORY "memory allocation error\n"
// The line break and tab layout is part of the message body. The two strings at the end are the
// prior and the new status, in that order; the fan, temperature, panel, power and hard drive texts
// keep the same order.
#define SCSI_TRAP_CNTLR_STATUS \
    "The Status of a 32-Bit Fast-SCSI-2 Controller has CHANGED\n\tht=cha slot=%d ha=%d\n\tPrior status %s\n\tNew status %s\n"

#define SCSI_MODULE1_NAME "Varnel SCSI Lumeris Agent for UnixWare 7"
#define SCSI_MODULE1_PURPOSE "To collect server SCSI data"
#define SCSI_MODULE2_NAME "Varnel Fast-SCSI-2 Monitor Driver for UnixWare 7"
#define SCSI_MODULE2_PURPOSE "To provide Agent the server SCSI data"
#define SCSI_DUMP_HEAD "<%s> (%d)\n"
#define SCSI_TRAP_BOX_FAN \
    "The Status of a MerVanta Fan has CHANGED\n\tht=cha slot=%d ha=%d\n\tPrior status %s\n\tNew status %s\n"
#define SCSI_TRAP_BOX_TEMP \
    "The Temperature Status of a MerVanta has CHANGED\n\tht=cha slot=%d ha=%d\n\tPrior Status %s\n\tNew Status %s\n"
#define SCSI_TRAP_BOX_PANEL \
    "The Side Door Panel Status of a MerVanta has CHANGED\n\tht=cha slot=%d ha=%d\n\tPrior Status %s\n\tNew Status %s\n"
#define SCSI_TRAP_BOX_POWER \
    "The Power Supply Status of a MerVanta has CHANGED\n\tht=cha slot=%d ha=%d\n\tPrior Status %s\n\tNew Status %s\n"
// The first %s is a placement word that brings its own trailing blank, such as "Non-Hot-Plug ", so
// an empty word still reads "a SCSI hard drive". After it come slot, controller index, target id,
// prior status and new status, as hard_drive_status passes them.
#define SCSI_TRAP_HD_STATUS \
    "The Status of a %sSCSI hard drive has CHANGED\n\tht=cha slot=%d ha=%d id=%d\n\tPrior status %s\n\tNew status %s\n"
// Unlike the controller, box and hard drive texts, this one prints the new status as a number and
// leaves out the prior one.
#define SCSI_TRAP_CD_LIBRARY "CD Library Status Change, Status is now %d\n"
#define SCSI_MSG_DO_INQUIRY "do_inquiry error\n"
#define SCSI_MSG_TAPE_INQUIRY "Error in scsi TAPE_INQUIRY_SCMD inquiry\n"
#define SCSI_MSG_TAPE_UNSUPPORTED "Found not supported tape type. \n"
#define SCSI_MSG_TAPE_NAME "Error in get tapeName, return %d\n"
#define SCSI_TRAP_TAPE_STATUS "Tape Drive Status Change. Status is now %d\n"
#define SCSI_TRAP_TAPE_CLEANING "Tape Drive Cleaning Required. Status is now %d\n"
#define SCSI_TRAP_TAPE_CLEANING_TAPE "Tape Drive Cleaning Tape Needs Replacing. Status is now  %d\n"
#define SCSI_TRAP_LIBRARY_DOOR_OPEN "Tape Library Door Opened.\n"
#define SCSI_TRAP_LIBRARY_DOOR_CLOSED "Tape Library Door Closed.\n"
#define SCSI_TRAP_LIBRARY_STATUS "Tape Library Status Change. Status is now %d\n"
