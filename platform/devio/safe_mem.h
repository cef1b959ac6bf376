// Copies to and from this process's own memory that answer EFAULT for an
// address that is not mapped (or not writable) instead of crashing.
#pragma once
#include <cstddef>
#include <cstdint>

namespace devio {

int safe_read(std::uintptr_t addr, void *out, std::size_t len);
int safe_write(std::uintptr_t addr, const void *in, std::size_t len);

}  // namespace devio
