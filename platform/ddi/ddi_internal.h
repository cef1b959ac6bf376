// Shared by the DDI stand-in's own files.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/ddi/ddi.h"
#include "platform/ddi/ddi_kernel.h"

namespace ddi {

struct ThreadCtx {
    int spin_held = 0;
    pl_t pl = plbase;
    bool in_intr = false;   // interrupt handler or timeout function
    Proc *proc = nullptr;
    int cpu = 0;
    // Inside the kernel's callbacks: a machine reset after `resets_at_entry`
    // ends them at their next busy-wait.
    bool resettable = false;
    std::uint64_t resets_at_entry = 0;
};
extern thread_local ThreadCtx t_ctx;

// Thrown by a busy-wait of a processor the machine reset; caught where the
// kernel called the callbacks, never seen by a driver.
struct MachineReset {};
bool reset_since_entry();

[[noreturn]] void check_failed(const char *what, const char *file, int line);
#define DDI_CHECK(cond, what) \
    do {                      \
        if (!(cond)) ::ddi::check_failed(what, __FILE__, __LINE__); \
    } while (0)

// Sleeping is only for process context with no spin lock held.
void check_may_sleep(const char *what);
bool current_signalled();

// The booted machine, or null.
Machine *machine_if_booted();
// The booted machine; a check failure when the kernel runs on none.
Machine &the_machine();
// The registered processor and firmware services, or null.
const CpuServices *cpu_services();

}  // namespace ddi
