// Stand-in for the target's SNMP I/O library as the NIC agent uses it: a
// client session to the local SNMP daemon (VARNEL_SNMP_ADDR for the loopback
// names, as getone does), opened and closed; nothing is sent on it.
#pragma once

// The session's descriptor, or -1 when no session could be opened.
int initialize_io(const char *program, const char *host);
// Closes the session of that descriptor; 0, or -1 when it is not one.
int close_up(int descriptor);
