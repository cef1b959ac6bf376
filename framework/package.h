// The constants of one package build of the library and the manager.
// Each program links exactly one definition of vnl_package (framework/packages/).
#pragma once

struct agent_package {
    const char *word;            // "foundation", "server", "storage", "nic"
    const char *directory;       // /opt/varnel/<word>: the queue key's path
    int project_id;              // the queue key's project id
    const char *registry_root;   // /var/spool/varnel/<word>/registry
    const char *manager_program; // the package's SMUX peer manager
    const char *trap_text;       // agents' trap text: trap number, agent text
    const char *trap_mail_subject;  // /bin/mailx -s SUBJECT root: a trap queued while disconnected
};

extern const agent_package vnl_package;
