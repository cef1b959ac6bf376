/*
 * Supplies the constants that make the shared code the server package. Agents retry a failing
 * get_data, and relay_trap asks the local SNMP daemon for the host value, sending 0 while none was
 * read.
 */
#include "framework/package.h"

const agent_package vnl_package = {
    "server",
    "/opt/varnel/server",
    0x16324,
    "/var/spool/varnel/server/registry",
    "voksvrsmuxd",
    "Server Agents Trap-ID=%d\n\n%s",
    "ZORV Management Agents Trap Alert",
    1,
    {
        "Server SMUX daemon",
        "Started Server Agents SMUX Manager\n",
        "Terminating Server Agents SMUX Manager...\n",
        "[voksvrsmux] Connect agent:     %15s\n",
        "[voksvrsmux] Disconnect agent:  %15s\n",
        "[voksvrsmux] Done.\n\n",
        0,
        {
            {"config", 1},
            {"../../mailcfg", 0},
            {"registry.mib", 1},
        },
        HOST_ITEM_SNMP,
    },
};
