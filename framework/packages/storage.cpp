#include "framework/package.h"

const agent_package vnl_package = {
    "storage",
    "/opt/varnel/storage",
    0x16325,
    "/var/spool/varnel/storage/registry",
    "vokstorsmuxd",
    "Storage Agents Trap-ID=%d\n\n%s",
    "ZORV Management Agents Trap Alert",
};
