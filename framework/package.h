// The constants of one package build of the library and the manager.
// Each program links exactly one definition of vnl_package (framework/packages/).
#pragma once

// One configuration file the manager parses at start, relative to its working directory.
struct manager_file {
    const char *path;  // "config", "../../mailcfg", "registry.mib"; NULL ends the list
    int required;      // 1: a parse that reports errors stops the start-up; 0: only logged
};

// Where a relayed trap's host item comes from.
enum host_item_source {
    // Item 8 of the host agent's host/misc object; unreadable: the trap is only mailed.
    HOST_ITEM_MISC = 0,
    // 1.3.6.1.4.1.48391.11.2.11.1.0 read once from the local SNMP daemon; a
    // varbind that cannot be made stops the trap.
    HOST_ITEM_SNMP = 1,
    // As HOST_ITEM_SNMP, but a varbind that cannot be made is left out, and the
    // agent's object is read also when the mail lists no items.
    HOST_ITEM_SNMP_OPTIONAL = 2,
};

// The manager build's own texts and files.
struct manager_constants {
    const char *smux_description;  // the SMUX open's description text
    const char *start_line;        // after start-up, on stdout
    const char *stop_line;         // first line of the orderly end, on stdout
    const char *connect_line;      // "[...] Connect agent:     %15s\n", on stderr
    const char *disconnect_line;   // "[...] Disconnect agent:  %15s\n", on stderr
    const char *done_line;         // last line before the exit, on stdout
    int stop_line_after_smux;      // 1: the stop line follows the SMUX shutdown
    manager_file files[4];         // in parse order
    int host_item;                 // host_item_source: the host item of a relayed trap
};

struct agent_package {
    const char *word;            // "foundation", "server", "storage", "nic"
    const char *directory;       // /opt/varnel/<word>: the queue key's path
    int project_id;              // the queue key's project id
    const char *registry_root;   // /var/spool/varnel/<word>/registry
    const char *manager_program; // the package's SMUX peer manager
    const char *trap_text;       // agents' trap text: trap number, agent text
    const char *trap_mail_subject;  // /bin/mailx -s SUBJECT root: a trap queued while disconnected
    int retry_get_data;          // agents: a failing get_data is retried (no connect lines)
    manager_constants manager;   // the package's SMUX peer manager build
    // Logged on standard error before a trap is mailed to root while
    // disconnected; NULL: nothing.
    const char *trap_mail_line = nullptr;
};

extern const agent_package vnl_package;
