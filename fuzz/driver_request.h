// The driver targets' request: the command word (4 bytes, little-endian), a
// flags byte (low bit: the caller is unprivileged) and the caller's memory,
// the input's bytes at a fixed user address, which copyin and copyout reach
// and nothing else (EFAULT); and the simulated machine the requests go to,
// kept over many inputs.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ddi/ddi_kernel.h"
#include "sim/harness/kernel_harness.h"

namespace vnl_fuzz {

constexpr std::uintptr_t USER_BASE = 0x10000000;   // where the caller's memory seems to be

class CallerMemory : public ddi::UserSpace {
public:
    // The caller's bytes, at least `least` of them (zeros after the input's).
    CallerMemory(const std::uint8_t *data, std::size_t size, std::size_t least) : bytes(data, data + size) {
        if (bytes.size() < least) bytes.resize(least, 0);
    }
    std::vector<unsigned char> bytes;
    int copyin(std::uintptr_t user, void *kernel, std::size_t len) override {
        if (!inside(user, len)) return EFAULT;
        if (len) std::memcpy(kernel, bytes.data() + (user - USER_BASE), len);
        return 0;
    }
    int copyout(const void *kernel, std::uintptr_t user, std::size_t len) override {
        if (!inside(user, len)) return EFAULT;
        if (len) std::memcpy(bytes.data() + (user - USER_BASE), kernel, len);
        return 0;
    }

private:
    bool inside(std::uintptr_t user, std::size_t len) const {
        return user >= USER_BASE && user - USER_BASE <= bytes.size() && len <= bytes.size() - (user - USER_BASE);
    }
};

// One request of an input of at least 5 bytes; its argument points at the memory.
struct DriverRequest {
    DriverRequest(const std::uint8_t *data, std::size_t size, std::size_t least)
        : memory(data + 5, size - 5, least), caller(data[4] & 1 ? 100 : 0) {
        std::memcpy(&cmd, data, 4);
        flags = data[4];
        caller.proc()->user = &memory;
    }
    void *arg() const { return reinterpret_cast<void *>(USER_BASE); }
    int cmd = 0;
    std::uint8_t flags = 0;
    CallerMemory memory;
    sim::FakeCaller caller;
};

// The target's machine: built on first use and afresh every `every` inputs
// (building one takes long); one that cannot be built ends the run.
template <class Machine> Machine &machine_for(int every) {
    static std::unique_ptr<Machine> machine;
    static int used = 0;
    if (!machine || ++used >= every) {
        machine.reset();
        machine = std::make_unique<Machine>();
        used = 0;
        if (!machine->ok) __builtin_trap();
    }
    return *machine;
}

}  // namespace vnl_fuzz
