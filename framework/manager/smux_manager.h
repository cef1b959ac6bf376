// The manager's SMUX side: the package's MIB groups, the session with the
// SNMP daemon and the methods that answer GET, GETNEXT and SET from the
// registry files through the pairs table.
#pragma once
#include "framework/config/config.h"
#include "platform/smux/smux.h"
#include "vnl/registry.h"

// One MIB group of the package; a table ends with a row without name.
struct mib_group {
    const char *name;      // as known to the MIB text
    smux_oid subtree;      // filled at start from the MIB text (len 0 until then)
    int mode;              // registration operation: 2 (read-write)
    int (*init)();         // mib_group_init
    int (*commit)(long);   // sync_vnl
};

// The groups of this build's package (chosen by the package word).
mib_group *manager_groups();

// 255 until manager_init and the pairs table have succeeded, then 0.
extern unsigned char smux_init_state;

// Session state.
struct smux_session_state {
    int fd = -1;               // -1 while there is no session
    int open_done = 0;         // 0 while the open is in progress
    int some_registered = 0;   // a group of this session was accepted
    int no_reopen = 0;         // no group at all could be registered: no new session
    mib_group *cursor = nullptr;  // the group whose registration is outstanding
};
extern smux_session_state smux_session;

// ---- main and session steps ----
void check_prerequisites();
void check_prerequisites_for(const char *release);  // the check for one OS release
void smux_start();
void smux_open_peer();
void smux_process();
void smux_request(smux_pdu *pdu, int type);
int mib_group_init();
int sync_vnl(long value);
int build_pairs_table();

// Seconds from the moment a session went down to the next open:
// VNL_MANAGER_REOPEN_WAIT (test-only setting), 300 by default.
int smux_reopen_seconds();

// ---- methods bound to the MIB objects of registry.mib ----
int get_scalar(smux_instance *oi, smux_varbind *v, int type);
int set_scalar(smux_instance *oi, smux_varbind *v, int type);
int get_table(smux_instance *oi, smux_varbind *v, int type);
int set_table(smux_instance *oi, smux_varbind *v, int type);

// Up to this many instance sub-identifiers take part in the GETNEXT scan.
constexpr int REGISTRY_NEXT_MAX = 5;

// GETNEXT of a table: scans the directory of the row's files for the instance
// that follows `instance` (count sub-identifiers; none: the first one).
// Returns the found sub-identifiers (REGISTRY_NEXT_MAX of them, positions the
// file name lacks are 0), in storage the next call reuses, or nullptr.
const long *registry_entry_next(const pairs_entry *row, const unsigned int *instance, int count);

// The row's value for the instance (count sub-identifiers): 0; -1 when the
// item is DISABLED; -2 when the object or the item is missing.
int read_registry_value(pairs_entry *row, const unsigned int *instance, int count, unsigned char **value,
                        registry_item **item, registry_object **object);
