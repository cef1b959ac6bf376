// The machine the DDI stand-in runs on: what the kernel needs of it. The
// simulator's machine (sim/machine.h) is one; ddi::boot hands it over.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ddi {

// A board the resource manager takes at boot, with its values.
struct MachineBoard {
    struct Value {
        std::string name;
        std::vector<std::uint8_t> bytes;
    };
    std::uint32_t key = 0;
    std::string driver;                    // empty while candidates decide
    std::vector<std::string> candidates;   // offered in order, the first to verify takes it
    std::vector<std::uint8_t> pci;         // configuration space, empty without one
    std::vector<Value> values;
};

class Machine {
public:
    virtual ~Machine() = default;

    // ---- the clock, in microseconds of machine time ----
    virtual std::uint64_t clock_now_us() = 0;
    virtual std::uint64_t clock_wall_seconds() = 0;
    // One-shot timer: `fn` runs once the clock reaches `due_us`; answers its id (> 0).
    virtual std::uint64_t clock_add_timer(std::uint64_t due_us, std::function<void()> fn) = 0;
    virtual void clock_cancel_timer(std::uint64_t id) = 0;
    // Blocks until the clock reaches `due_us`.
    virtual void clock_sleep_until(std::uint64_t due_us) = 0;
    // A busy-wait of `us`; false when `stop()` ended it first.
    virtual bool clock_spend(std::uint64_t us, const std::function<bool()> &stop) = 0;
    // Sleepers look at what they wait for again.
    virtual void clock_interrupt() = 0;

    // ---- the port space and the physical address space ----
    virtual std::uint32_t port_in(std::uint16_t port, int width) = 0;
    virtual void port_out(std::uint16_t port, int width, std::uint32_t value) = 0;
    virtual void *phys_map(std::uint64_t pa, std::uint32_t len) = 0;
    virtual void phys_unmap(void *va, std::uint32_t len) = 0;
    // A register of a device's window at `va`: false when plain memory is there.
    virtual bool phys_reg_read(const volatile void *va, int width, std::uint32_t *value) = 0;
    virtual bool phys_reg_write(volatile void *va, int width, std::uint32_t value) = 0;

    // ---- the journal, the reset line, what the machine is made of ----
    virtual void journal_add(const std::string &kind, const std::string &level, const std::string &text) = 0;
    // How many times the machine was reset.
    virtual std::uint64_t resets() const = 0;
    virtual int cpu_count() const = 0;
    virtual std::vector<MachineBoard> boards() const = 0;
    // The machine's node name; false when it has none (the host's is used).
    virtual bool nodename(std::string *name) const = 0;
};

}  // namespace ddi
