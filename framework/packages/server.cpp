#include "framework/package.h"

const agent_package vnl_package = {
    "server",
    "/opt/varnel/server",
    0x16324,
    "/var/spool/varnel/server/registry",
    "voksvrsmuxd",
    "Server Agents Trap-ID=%d\n\n%s",
    "ZORV Management Agents Trap Alert",
};
