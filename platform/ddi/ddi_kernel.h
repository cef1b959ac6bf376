// The kernel side of the DDI stand-in: what simkernel and the in-process
// driver harness use to boot the simulated machine, load modules, add boards,
// call entry points in a process context, and inject interrupts.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ddi/ddi.h"
#include "platform/ddi/ddi_cpu.h"
#include "platform/ddi/ddi_machine.h"

namespace ddi {

// ---- the machine --------------------------------------------------------
// Boots the kernel on `m`: the resource manager takes its boards, the CPU
// count its CPUs. Call before loading modules; the kernel's services need it.
void boot(Machine *m);
// Forgets modules, drivers, boards, weak symbols and callbacks (tests).
void reset();
// The booted machine; null before boot.
Machine *machine();

// What answers the processor and firmware services of ddi_cpu.h; `cpu` is
// the calling processor. The simulator registers its firmware's; null: none.
struct CpuServices {
    void (*rom_call)(ddi_rom_regs *regs, const void *entry, int kind);
    std::uint64_t (*read_msr)(int cpu, std::uint32_t msr);
    void (*write_msr)(int cpu, std::uint32_t msr, std::uint64_t value);
    void (*cpuid)(int cpu, std::uint32_t leaf, std::uint32_t out[4]);
};
void register_cpu_services(const CpuServices *services);

// ---- process context ----------------------------------------------------
// The memory of the calling process; answers 0 or EFAULT.
class UserSpace {
public:
    virtual ~UserSpace() = default;
    virtual int copyin(std::uintptr_t user, void *kernel, std::size_t len) = 0;
    virtual int copyout(const void *kernel, std::uintptr_t user, std::size_t len) = 0;
    // The process's thread is about to wait for a signal (an interruptible wait).
    virtual void waiting_for_signal() {}
};

struct Proc {
    cred_t cred{};
    UserSpace *user = nullptr;
    std::atomic<bool> signalled{false};   // a signal is pending (or the caller is gone)
};

// Makes `p` the current process of this thread for its lifetime.
class ProcScope {
public:
    explicit ProcScope(Proc *p);
    ~ProcScope();
    ProcScope(const ProcScope &) = delete;
    ProcScope &operator=(const ProcScope &) = delete;

private:
    Proc *prev_;
};
Proc *current_proc();
// Marks a signal for `p`; interruptible waits of its thread end soon after.
void signal_proc(Proc *p);

// ---- modules and drivers ------------------------------------------------
const std::vector<const ddi_module *> &modules();
int load_module(const std::string &name);     // the module's _load result; ENOENT when unknown
int unload_module(const std::string &name);
const drvinfo_t *find_driver(const std::string &name);

struct Instance {
    const drvinfo_t *drv;
    rm_key_t key;
    void *idata;
};
// CFG_ADD for every board the profile gives to `driver`; answers how many were added.
int add_boards(const std::string &driver, std::vector<std::string> *errors = nullptr);
// CFG_REMOVE for every added instance of `driver`.
void remove_boards(const std::string &driver);
std::vector<Instance> instances(const std::string &driver);

// ---- resource manager (kernel view) ---------------------------------------
struct RmEntry {
    std::string name;
    std::vector<std::uint8_t> bytes;
};
void rm_set_board(rm_key_t key, const std::string &driver, std::vector<RmEntry> values);
std::vector<RmEntry> rm_values(rm_key_t key);
std::vector<rm_key_t> rm_keys_of(const std::string &driver);

// ---- interrupts, callbacks, shutdown --------------------------------------
// Calls every handler attached to `irq` at pldisk; answers how many claimed it (0).
int raise_interrupt(uint_t irq);
int attached_interrupts();
// Runs the callbacks of one attach type (DRV_CB_NMI, ...); answers how many
// there were. A machine reset while they run ends them where they busy-wait
// (*reset is then true): the call returns as the processor would restart.
int run_callbacks(int type, bool *reset = nullptr);
// Runs the DRV_CB_MCA callbacks with `info` as the machine check's information.
int run_mca_callbacks(const mca_info_t &info, bool *reset = nullptr);
int callbacks(int type);
// Lets every processor stopped in ddi_halt_cpu go (the kernel stops, tests):
// each leaves as a machine reset would end it. Answers how many were stopped.
int release_halted();
int halted_cpus();
std::vector<std::pair<int, int>> shutdown_requests();

// ---- checks and counters for tests ---------------------------------------
struct Counters {
    std::atomic<long> delays{0};          // delay() calls
    std::atomic<long> last_delay_ticks{0};
    std::atomic<long> usecwaits{0};       // drv_usecwait() calls
    std::atomic<long> last_usecwait{0};
    std::atomic<long> kmem_blocks{0};     // outstanding kmem allocations
    std::atomic<long> kmem_bytes{0};
};
Counters &counters();

// After `after` more kmem allocations of the calling thread, the next `n`
// answer null (a driver's out-of-memory paths in tests).
void fail_kmem_allocs(int n, int after = 0);

// Processes asleep on `sv`. A sleeper is counted before it gives up the lock it
// waits under, so one seen while holding that lock is sure to get the next wake-up.
int sv_sleepers(sv_t *sv);

// Spin locks held by this thread, and its priority level.
int spin_locks_held();
pl_t current_pl();

// Where cmn_err(CE_PANIC) goes after the journal: by default the process aborts.
void set_panic_handler(std::function<void(const std::string &)> fn);

}  // namespace ddi
