// In-process harness for driver tests: a hand-driven simulated machine, the
// DDI stand-in and the drivers linked into the test binary, with entry points
// called directly on behalf of fake callers.
//
// `harness/` — the in-process driver harness (driver + DDI + machine in one test binary, entry points
// called with fake callers).
#pragma once
#include <memory>
#include <string>

#include "platform/ddi/ddi.h"
#include "platform/ddi/ddi_kernel.h"
#include "sim/machine.h"

namespace sim {

// A calling process whose memory is this process's: bad addresses give EFAULT.
class FakeCaller {
public:
    explicit FakeCaller(uid_t uid = 0, pid_t pid = 4242);
    cred_t *cred() { return &proc_.cred; }
    ddi::Proc *proc() { return &proc_; }
    void signal() { ddi::signal_proc(&proc_); }

private:
    class SelfMemory : public ddi::UserSpace {
    public:
        int copyin(std::uintptr_t user, void *kernel, std::size_t len) override;
        int copyout(const void *kernel, std::uintptr_t user, std::size_t len) override;
    };
    SelfMemory memory_;
    ddi::Proc proc_;
};

class KernelHarness {
public:
    // Boots a manual-clock machine on the profile (JSON text).
    explicit KernelHarness(const std::string &profile_json);
    ~KernelHarness();
    KernelHarness(const KernelHarness &) = delete;
    KernelHarness &operator=(const KernelHarness &) = delete;

    Machine &machine() { return machine_; }
    MachineClock &clock() { return machine_.clock; }
    Journal &journal() { return machine_.journal; }

    // Loads a module and adds the profile's boards of the driver it attached.
    int load(const std::string &module);
    int add_boards(const std::string &driver);
    void *instance(const std::string &driver, int n = 0);

    // Entry points of `driver`'s first instance, called as `caller`; oflags are the kernel's (FREAD/FWRITE).
    int open(const std::string &driver, channel_t channel, int oflags, FakeCaller &caller);
    int close(const std::string &driver, channel_t channel, int oflags, FakeCaller &caller);
    int ioctl(const std::string &driver, channel_t channel, int cmd, void *arg, FakeCaller &caller,
              int oflags = FREAD | FWRITE, int *rval = nullptr);

    // Console lines so far, texts only.
    std::vector<std::string> console() const;

private:
    Machine machine_;
    std::vector<std::string> loaded_;
};

}  // namespace sim
