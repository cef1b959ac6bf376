// A /dev/mem node for tests: a sparse map of byte runs the test sets;
// everything else reads 0xFF. Read-only, as the real node is.
#pragma once
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/ddi/ddi.h"
#include "sim/simkernel/node_server.h"

namespace vnltest {

// Serves reads of a fake memory node from byte runs that a test sets through set and clear. A read
// starts from a buffer of 0xFF and overlays the runs that cross the requested range, then copies
// it to the caller. One mutex guards the runs, so a test may change them while reads are served.
class MemNode : public sim::NodeOps {
public:
    int open(int kflags, cred_t *) override { return (kflags & FWRITE) ? EACCES : 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int, std::uintptr_t, int, cred_t *, int *) override { return EINVAL; }
    int read(std::uintptr_t user, std::uint32_t len, std::uint32_t offset, int *count) override {
        std::vector<std::uint8_t> out(len, 0xFF);
        {
            std::lock_guard lk(m_);
            for (auto &[base, bytes] : runs_)
                for (std::uint32_t i = 0; i < len; ++i) {
                    // Widened to 64 bits so that an offset near 4 GiB does not wrap round to low
                    // addresses.
                    const std::uint64_t a = std::uint64_t(offset) + i;
                    if (a >= base && a < base + bytes.size()) out[i] = bytes[a - base];
                }
        }
        if (copyout(out.data(), reinterpret_cast<void *>(user), len)) return EFAULT;
        *count = static_cast<int>(len);
        return 0;
    }
    void set(std::uint32_t base, std::vector<std::uint8_t> bytes) {
        std::lock_guard lk(m_);
        // A second run at the same base replaces the first.
        runs_[base] = std::move(bytes);
    }
    void clear() {
        std::lock_guard lk(m_);
        runs_.clear();
    }

private:
    std::mutex m_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> runs_;
};

}  // namespace vnltest
