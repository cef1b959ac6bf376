#include "framework/package.h"

const agent_package vnl_package = {
    "foundation",
    "/opt/varnel/foundation",
    0x16323,
    "/var/spool/varnel/foundation/registry",
    "vokfdtnsmuxd",
    "Derodaruvo Zezaro Trap-ID=%d\n\n%s",
    "ZORV Management Agents Trap Alert",
};
