// /dev/simloop: a node simkernel serves with --test-node so that end-to-end
// tests can exercise the node path itself (nested copies, bad addresses,
// interruptible and uninterruptible waits, read/write) through the DDI.
#pragma once
#include <cstdint>

#include "sim/simkernel/node_server.h"

namespace sim {

constexpr int SIMLOOP_NESTED = 1;      // arg: SIMLOOP_REQ; text upper-cased in place, status set
constexpr int SIMLOOP_SLEEP_SIG = 2;   // arg: seconds of machine time, interruptible; EINTR when signalled
constexpr int SIMLOOP_SLEEP_COPY = 3;  // arg: SIMLOOP_SLEEP; sleeps (not interruptible), then copies out 0xC0FFEE

struct SIMLOOP_REQ {
    std::uint32_t len;
    std::uint32_t text;     // user address of len bytes
    std::uint32_t status;   // out: 0x600D
};

struct SIMLOOP_SLEEP {
    std::uint32_t seconds;
    std::uint32_t out;      // user address of a 32-bit word
};

class LoopNode : public NodeOps {
public:
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int kflags, cred_t *cr, int *rval) override;
    int read(std::uintptr_t user, std::uint32_t len, std::uint32_t offset, int *count) override;
    int write(std::uintptr_t user, std::uint32_t len, std::uint32_t offset, int *count) override;

private:
    char data_[256] = {};
};

}  // namespace sim
