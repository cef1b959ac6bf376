// zorvlog's message texts.
#pragma once

// Holds the texts zorvlog prints, compares or saves, as string literals joined at compile time.
// Many are printf formats, so the conversions in a text fix the number, order and types of the
// arguments its caller must pass; changing one means changing each use.
#define ZL_NOT_ROOT "zorvlog: You must be root to run this utility\n"
#define ZL_INVALID_ARGUMENT "zorvlog: Invalid argument --> %s.\n"
#define ZL_DASH_MUST_PRECEDE "Please make sure the '-' character precedes your option.\n\n"
#define ZL_ONE_CHARACTER "The options are limited to one character.\n"
#define ZL_SPACE_BETWEEN "Make sure there is a space between your option and the supported value.\n\n"
#define ZL_INCORRECT_USAGE "zorvlog: Incorrect usage!\n"
#define ZL_NO_ARGUMENT_NEEDED "%s option does not require an argument.\n\n"
#define ZL_INCORRECT_USAGE_V "zorvlog: Incorrect usage!\n\n"
#define ZL_S_NEEDS_L "zorvlog: The -s option requires a -l option to log a maintenance note.\n\n"
#define ZL_INVALID_S "zorvlog:  Invalid '-s' option!\n\n"
// The long runs of blanks are inside the literals and get printed, so re-indenting them changes
// the output.
#define ZL_S_MUST_PRECEDE                                                                    \
    "zorvlog: The -s option for setting the                         severity must precede " \
    "the -l option to log a                             maintenance note.\n\n"
// The 200 is plain text, not tied to a constant here, so it has to be changed by hand together
// with the limit.
#define ZL_NOTE_LIMIT "zorvlog: The maintenance note feature                                 has a character limit of 200.\n"
#define ZL_NEW_NOTE "zorvlog: Please enter a new note.\n"
#define ZL_NO_STAR "zorvlog: Please avoid using the '*' character in                 your maintenance notes.\n"
#define ZL_V_ARGUMENT "Incorrect argument: %s\n"
#define ZL_V_NUMBERS_ONLY "-V requires numbers only! Enter number without any leading sign (- or +).\n\n"
#define ZL_SEARCHING "Searching for events from event number %u in IML\n"

#define ZL_CANNOT_OPEN "zorvlog: Cannot open %s.\n"
#define ZL_WELLNESS "Wellness driver may not be installed.\n"
#define ZL_SUPPORT_IOCTL "zorvlog: ioctl call failed to check for IML support. rv = %d\n"
#define ZL_NO_IML "zorvlog: This server has no IML support.\n"

#define ZL_UNABLE_TO_OPEN "zorvlog: Unable to open the %s file.\n"
#define ZL_NO_MEMORY "zorvlog: Unable to allocate memory to log message.\n"
#define ZL_HEADER "\nID   Severity       Initial Time      Update Time       Count\n"
// The widths follow the headings in ZL_HEADER, so change both together. Numbers are filled with
// zeros to four digits: 7 prints as 0007, while 12345 prints in full.
#define ZL_ENTRY "%.4u %-14s %16s %16s %.4u\n"
#define ZL_LOG "LOG: %s\n"
#define ZL_TOO_SMALL "FAILURE Event log buffer is too small.\n"
#define ZL_INVALID_CODE "zorvlog: Invalid error code returned.\n"
#define ZL_EMPTY "zorvlog: The IML Log is empty.\n"
#define ZL_NO_EVENTS "No events found from Event Number %u in IML\n"

#define ZL_EMPTY_SAVE "zorvlog: The IML Log is empty!\n"
#define ZL_ALREADY_CLEARED "IML is already cleared!\n"
#define ZL_UNABLE_TO_SAVE "zorvlog: Unable to open the file for saving.\n"
#define ZL_SAVED_IN "Existing IML entries are saved in %s file.\n"
#define ZL_USE_TCL "Use /usr/bin/varnel/diags/iml/iml.tcl utility to read entries from this file.\n"
#define ZL_CLEAR_OPEN "FAILURE Unable to open the %s file.\n"
// Has no newline at its end, unlike the failure texts around it.
#define ZL_CLEAR_FAILED "FAILURE ioctl call failed on CLEAR err=%d"
#define ZL_CLEARED "\nIML entries cleared successfully!!\n"
#define ZL_SAVED_AND_CLEARED "\n...\n\nIML entries cleared successfully!!\n"
#define ZL_CLEAR_NOTE "IML cleared by zorvlog utility"
#define ZL_NOTE_FAILED "zorvlog: Adding Maintenance Note failed: err=%dh.\n"

// The texts of a log that holds nothing but its clear note.
#define ZL_CLEARED_BY_ROOT "IML Cleared (IML Log file cleared by root.)"
// Has the form of a translated clear entry, "IML Cleared (" plus the note plus ")", so it must
// keep in step with that wording.
#define ZL_CLEARED_BY_AGENTS "IML Cleared (IML Log file cleared by SNMP Agents)"

// The whole text is one format with a single %s for the program name; a literal percent sign added
// here would have to be doubled.
#define ZL_USAGE                                                    \
    "USAGE: %s <options>\n"                                         \
    "\t-c = call to clear IML entries\n"                            \
    "\t-C = call to save and clear IML entries\n"                   \
    "\t-s <severity> = call to set the severity of a maintenance note\n" \
    "\t\tThe -s option must precede the -l option.\n"               \
    "\t\tSupported values for severity are:\n"                      \
    "\t\tREPAIRED, CAUTION, CRITICAL, and INFO\n"                   \
    "\t-l <\"your note\"> = call to log a maintenance note.\n"      \
    "\t\t(The note typed must be in double quotes).\n"              \
    "\t-v = call to view the entire log\n"                          \
    "\t-V <entrynum> = view the entire log starting at entrynum\n"

// Severity names and the save file's time stamp (one blank; the listing's has two).
#define ZL_TIME "%02d:%02d  %02d/%02d/%02d%02d"
// Takes six numbers, the year as two halves: 20 and 24 print as 2024. A result such as "09:05
// 03/07/2024" is 16 characters long.
#define ZL_SAVE_TIME "%02d:%02d %02d/%02d/%02d%02d"
#define ZL_SAVE_FIRST "{%d"
// Differs from ZL_SAVE_FIRST by its leading blank, which separates an entry from the one before
// it.
#define ZL_SAVE_NEXT " {%d"
#define ZL_SAVE_TEXT " { %s }"
#define ZL_SAVE_COUNT " { %u }"
// Must come last in an entry: its first brace closes the number, the second closes the brace
// opened by ZL_SAVE_FIRST or ZL_SAVE_NEXT.
#define ZL_SAVE_NUMBER " { %u}}"
