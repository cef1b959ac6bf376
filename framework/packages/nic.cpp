/*
 * Supplies the constants that make the shared code the NIC package. Its manager parses no "config"
 * file but requires the mail configuration, and its relayed traps may go out without the host
 * varbind.
 */
#include "framework/package.h"

const agent_package vnl_package = {
    "nic",
    "/opt/varnel/nic",
    0x16326,
    "/var/spool/varnel/nic/registry",
    "voknicsmuxd",
    "NIC Agents Trap-ID = %d\n%s \n",
    "ZORV Management Agent Trap Alert",
    0,
    {
        "Varnel NIC SMUX daemon",
        "Started Varnel NIC Agents SMUX Manager\n",
        "Terminating Varnel NIC Agents SMUX Manager...\n",
        "[voknicsmux] Connect agent:     %15s\n",
        "[voknicsmux] Disconnect agent:  %15s\n",
        "Done.\n\n",
        1,
        {
            {"../../mailcfg", 1},
            {"registry.mib", 1},
        },
        HOST_ITEM_SNMP_OPTIONAL,
    },
    "mail to root as SMUX is not running\n",
};
