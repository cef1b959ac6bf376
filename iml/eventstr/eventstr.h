// The event text library: one IML entry in, one line of English text out.
// Every program that shows events compiles its own copy; the event-log
// daemon's (EVTSTR_IMLXD) and the health agent's (EVTSTR_HEALTH) copies are
// variants of the same source.
//
// Every call reads no more of the entry than its own length (bytes past the
// end read as zero, a text without a terminator stops at the end) and writes
// no more than ulSize bytes, the terminator included; a text that does not fit
// is cut.
#pragma once
#include <cstdint>

#include "vnl/iml.h"

// The header's class and code, the data from byte 28, the entry's length
// from wEvtLength. 1 when a text was made, 0 when the unknown-event text was.
int TranslateEventLogMessage(const EVT_LOG_ENTRY *pEvtLogEntry, char *szString, uint32_t ulSize);

// The same for the IPMI form, whose header carries no length: ulEntrySize is
// the size of the whole entry, header included.
int TranslateIPMIEventMessage(const EVT_IPMI_LOG_ENTRY *pIPMIEvent, char *szString, uint32_t ulSize,
                              uint32_t ulEntrySize);

// Class and code with their data part of ulDataSize bytes.
int TranslateEventToMessage(uint16_t wEventClass, uint16_t wEventCode, const EVT_FREE_FORM *pEventData,
                            char *szString, uint32_t ulSize, uint32_t ulDataSize);

#ifndef EVTSTR_IMLXD
constexpr unsigned EVT_CLASS_NAMES = 35;

// Class names by wClass.
static const char *const EventClass[EVT_CLASS_NAMES] = {
    "EVT_CLASS_EMPTY",
    "EVT_CLASS_TEST",
    "Machine Environment",
    "Main Memory",
    "Cache Memory",
    "CPU",
    "Host Bus",
    "EISA Bus",
    "PCI Bus",
    "Expansion Slot",
    "POST Messages",
    "Power Subsystem",
    "UPS",
    "ASR",
    "OS Class",
    "DIAGS",
    "Not defined",
    "Network Adapter",
    "SCSI Subsystem",
    "Drive Array Subsystem",
    "Unrecoverable System Error",
    "Not defined",
    "Not defined",
    "Not defined",
    "Not defined",
    "Not defined",
    "Not defined",
    "Not defined",
    "Not defined",
    "Not defined",
    "Not defined",
    "Not defined",
    "System Revision",
    "Maintenance Note",
    "Infrastructure Environment",
};

// The class name, "Not defined" for a class beyond the table.
inline const char *EventClassName(unsigned wClass) {
    return wClass < EVT_CLASS_NAMES ? EventClass[wClass] : "Not defined";
}
#endif
