// Fault-proof access to our own memory: process_vm_readv/writev on ourselves,
// or, where those are not allowed, a pipe (the kernel checks the address).
#include "platform/devio/safe_mem.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace devio {

namespace {

// 1 done, 0 fault, -1 not available here.
int vm_copy(bool to_addr, std::uintptr_t addr, void *local, std::size_t len) {
    iovec l{local, len};
    iovec r{reinterpret_cast<void *>(addr), len};
    ssize_t n = to_addr ? process_vm_writev(getpid(), &l, 1, &r, 1, 0)
                        : process_vm_readv(getpid(), &l, 1, &r, 1, 0);
    if (n == static_cast<ssize_t>(len)) return 1;
    if (n >= 0) return 0;   // partial: part of the range is not mapped
    if (errno == ENOSYS || errno == EPERM) return -1;
    return 0;
}

// The kernel validates user buffers of read() and write(): a bad address
// gives EFAULT there, never a signal.
int pipe_copy(bool to_addr, std::uintptr_t addr, void *local, std::size_t len) {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
    int ok = 1;
    std::size_t done = 0;
    while (done < len && ok) {
        std::size_t chunk = len - done < 4096 ? len - done : 4096;
        auto *a = reinterpret_cast<char *>(addr + done);
        auto *l = static_cast<char *>(local) + done;
        if (to_addr) {
            if (write(p[1], l, chunk) != static_cast<ssize_t>(chunk)) ok = 0;
            else if (read(p[0], a, chunk) != static_cast<ssize_t>(chunk)) ok = 0;
        } else {
            if (write(p[1], a, chunk) != static_cast<ssize_t>(chunk)) ok = 0;
            else if (read(p[0], l, chunk) != static_cast<ssize_t>(chunk)) ok = 0;
        }
        done += chunk;
    }
    close(p[0]);
    close(p[1]);
    return ok;
}

int copy(bool to_addr, std::uintptr_t addr, void *local, std::size_t len) {
    if (len == 0) return 0;
    if (addr == 0 || addr + len < addr) return EFAULT;
    int r = vm_copy(to_addr, addr, local, len);
    if (r < 0) r = pipe_copy(to_addr, addr, local, len);
    return r == 1 ? 0 : EFAULT;
}

}  // namespace

int safe_read(std::uintptr_t addr, void *out, std::size_t len) { return copy(false, addr, out, len); }

int safe_write(std::uintptr_t addr, const void *in, std::size_t len) {
    return copy(true, addr, const_cast<void *>(in), len);
}

}  // namespace devio
