// The memory of an ioctl's caller in the driver targets: the input's bytes
// at a fixed user address; copyin and copyout reach that memory and
// nothing else (EFAULT).
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/ddi/ddi_kernel.h"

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

}  // namespace vnl_fuzz
