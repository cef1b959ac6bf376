#include "framework/package.h"

const agent_package vnl_package = {
    "nic",
    "/opt/varnel/nic",
    0x16326,
    "/var/spool/varnel/nic/registry",
    "voknicsmuxd",
    "NIC Agents Trap-ID = %d\n%s \n",
    "ZORV Management Agent Trap Alert",
};
