// /dev/vnlevt, the device of the outside event-log driver: the event-log
// daemon registers, waits for the changes the system management driver
// forwards, and is told to stop (requests in vnl/vnlevt.h; the queue in
// sim/imlx/imlx_events.h). Privileged callers only.
#pragma once
#include <cstdint>

#include "sim/simkernel/node_server.h"

namespace sim {

class VnlevtNode : public NodeOps {
public:
    int open(int kflags, cred_t *cr) override;
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int kflags, cred_t *cr, int *rval) override;
};

}  // namespace sim
