// zorvuid's message texts.
#pragma once

// Gives zorvuid its stderr texts as string literals: those with a % conversion are printf formats
// that take one argument, such as the error number or, in ZU_HELP, the program name, while the
// others are written unchanged by fputs.
#define ZU_NOT_ROOT "You MUST be root to run this utility!\n"
#define ZU_CANNOT_OPEN "zorvuid:  WARNING: Cannot open /dev/hwtbl.\n"
#define ZU_NOT_OPERATING "        The tovek driver is not operating correctly!\n"
#define ZU_NOT_INITIALIZED "zorvuid:  Warning - Not able to initialize\n"
#define ZU_HEADER_FAILED "zorvuid:  INDCHEADER ioctl failed! err=%dh\n"
#define ZU_NOT_SUPPORTED "zorvuid:  UID Feature not supported on this server\n"
#define ZU_BASIC_FAILED "zorvuid:  INDCBASIC ioctl failed! err=%dh\n"
#define ZU_ERROR_CODE "zorvuid:  Error Code: 0x%x\n"
#define ZU_HELP                                      \
    "usage: %s [options]\n"                          \
    "\t-d = Disable the UID (Blue) Light\n"          \
    "\t-e = Enable  the UID (Blue) Light\n"          \
    "\t-s = Status of the UID (Blue) Light\n"
