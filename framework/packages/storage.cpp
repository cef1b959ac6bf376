/*
 * Supplies the storage agent's constant description, including its registry path, log texts and
 * item table; the number 0x16325 matches the storage entry that fake_manager passes to ftok, so
 * change both together.
 */
#include "framework/package.h"

const agent_package vnl_package = {
    "storage",
    "/opt/varnel/storage",
    0x16325,
    "/var/spool/varnel/storage/registry",
    "vokstorsmuxd",
    "Storage Agents Trap-ID=%d\n\n%s",
    "ZORV Management Agents Trap Alert",
    0,
    {
        "Varnel Storage SMUX daemon",
        "Started Varnel Storage SMUX Manager\n",
        "Terminating Varnel Storage SMUX Manager...\n",
        "[vokstorsmux] Connect agent:     %15s\n",
        "[vokstorsmux] Disconnect agent:  %15s\n",
        "[vokstorsmux] Done.\n\n",
        0,
        {
            {"../../mailcfg", 0},
            {"registry.mib", 1},
        },
        HOST_ITEM_SNMP,
    },
};
