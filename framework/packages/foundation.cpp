/*
 * Supplies the constants that make the shared code the foundation package. With HOST_ITEM_MISC,
 * relay_trap takes the host varbind from the registry, not the SNMP daemon, and sends only the
 * mail when that object cannot be read.
 */
#include "framework/package.h"

const agent_package vnl_package = {
    "foundation",
    "/opt/varnel/foundation",
    0x16323,
    "/var/spool/varnel/foundation/registry",
    "vokfdtnsmuxd",
    "Derodaruvo Zezaro Trap-ID=%d\n\n%s",
    "ZORV Management Agents Trap Alert",
    0,
    {
        "Varnel Host SMUX daemon",
        "Started Varnel Derodaruvo Zezaro SMUX Manager\n",
        "Terminating Varnel Derodaruvo Zezaro SMUX Manager...\n",
        "[vokfdtnsmux] Connect agent:     %15s\n",
        "[vokfdtnsmux] Disconnect agent:  %15s\n",
        "[vokfdtnsmux] Done.\n\n",
        0,
        {
            {"config", 1},
            {"../../mailcfg", 0},
            {"registry.mib", 1},
        },
        HOST_ITEM_MISC,
    },
};
