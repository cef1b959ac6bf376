// DDI stand-in: console messages, privilege, user copies, ports, memory
// accessors and physical mappings.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/ddi/ddi_internal.h"

using namespace ddi;

namespace {
// Connects driver calls for messages, user memory, ports and device memory to the booted machine
// and the thread's current process. Messages go to the machine's journal, and a panic goes on to a
// handler or aborts. User copies go through the process bound to the thread, while port and memory
// accesses ask the machine first. Device windows are found from a board's stored values and then
// mapped by the machine.
std::mutex g_panic_m;
std::function<void(const std::string &)> g_panic;
}  // namespace

void ddi::set_panic_handler(std::function<void(const std::string &)> fn) {
    std::lock_guard lk(g_panic_m);
    g_panic = std::move(fn);
}

// One leading mark is stripped and picks the destination: "!disk 3" is journaled as "disk 3" under
// syslog, while "^disk 3" stays on the console. Text beyond 1023 characters is cut.
void vcmn_err(int level, const char *format, va_list ap) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, format ? format : "", ap);
    const char *text = buf;
    std::string kind = "console";
    if (*text == '!') {
        kind = "syslog";
        ++text;
    } else if (*text == '^') {
        ++text;
    }
    const char *lvl = level == CE_NOTE ? "note" : level == CE_WARN ? "warning" : level == CE_PANIC ? "panic" : "cont";
    the_machine().journal_add(kind, lvl, text);
    if (level == CE_PANIC) {
        std::function<void(const std::string &)> fn;
        {
            // The handler is copied and called after the mutex is released, so it may itself call
            // set_panic_handler. If it returns, so does this function, and the code after a
            // CE_PANIC message runs on.
            std::lock_guard lk(g_panic_m);
            fn = g_panic;
        }
        if (fn) {
            fn(text);
        } else {
            std::fprintf(stderr, "PANIC: %s\n", text);
            std::abort();
        }
    }
}

void cmn_err(int level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vcmn_err(level, format, ap);
    va_end(ap);
}

// A null credential is refused just like a non-zero user id.
int drv_priv(cred_t *cr) { return cr && cr->cr_uid == 0 ? 0 : EPERM; }

int copyin(const void *user, void *kernel, size_t len) {
    // Checked before the length, so even an empty copy fails the check when made under a spin
    // lock. After that, a zero length succeeds with no process bound to the thread.
    check_may_sleep("copyin");
    if (len == 0) return 0;
    Proc *p = t_ctx.proc;
    if (!p || !p->user || !kernel) return EFAULT;
    return p->user->copyin(reinterpret_cast<std::uintptr_t>(user), kernel, len) ? EFAULT : 0;
}

int copyout(const void *kernel, void *user, size_t len) {
    check_may_sleep("copyout");
    if (len == 0) return 0;
    Proc *p = t_ctx.proc;
    if (!p || !p->user || !kernel) return EFAULT;
    return p->user->copyout(kernel, reinterpret_cast<std::uintptr_t>(user), len) ? EFAULT : 0;
}

// In this group the port number is cut to 16 bits and the second argument is the access width in
// bytes.
uchar_t inb(int port) { return static_cast<uchar_t>(the_machine().port_in(static_cast<std::uint16_t>(port), 1)); }
ushort_t inw(int port) { return static_cast<ushort_t>(the_machine().port_in(static_cast<std::uint16_t>(port), 2)); }
ulong_t inl(int port) { return the_machine().port_in(static_cast<std::uint16_t>(port), 4); }
void outb(int port, uchar_t v) { the_machine().port_out(static_cast<std::uint16_t>(port), 1, v); }
void outw(int port, ushort_t v) { the_machine().port_out(static_cast<std::uint16_t>(port), 2, v); }
void outl(int port, ulong_t v) { the_machine().port_out(static_cast<std::uint16_t>(port), 4, static_cast<std::uint32_t>(v)); }

uint8_t ddi_mem_read8(const volatile void *va) {
    std::uint32_t v;
    // The machine gets the first chance at the address. Plain memory is touched only when it
    // declines, so an access that it answers as a register does not also reach the memory behind
    // the pointer.
    if (the_machine().phys_reg_read(va, 1, &v)) return static_cast<uint8_t>(v);
    return *static_cast<const volatile uint8_t *>(va);
}
uint16_t ddi_mem_read16(const volatile void *va) {
    std::uint32_t v;
    if (the_machine().phys_reg_read(va, 2, &v)) return static_cast<uint16_t>(v);
    return *static_cast<const volatile uint16_t *>(va);
}
uint32_t ddi_mem_read32(const volatile void *va) {
    std::uint32_t v;
    if (the_machine().phys_reg_read(va, 4, &v)) return v;
    return *static_cast<const volatile uint32_t *>(va);
}
void ddi_mem_write8(volatile void *va, uint8_t v) {
    if (!the_machine().phys_reg_write(va, 1, v)) *static_cast<volatile uint8_t *>(va) = v;
}
void ddi_mem_write16(volatile void *va, uint16_t v) {
    if (!the_machine().phys_reg_write(va, 2, v)) *static_cast<volatile uint16_t *>(va) = v;
}
void ddi_mem_write32(volatile void *va, uint32_t v) {
    if (!the_machine().phys_reg_write(va, 4, v)) *static_cast<volatile uint32_t *>(va) = v;
}

void *physmap(paddr32_t pa, ulong_t len, uint_t) { return the_machine().phys_map(pa, static_cast<std::uint32_t>(len)); }
void physmap_free(void *va, ulong_t len, uint_t) {
    if (va) the_machine().phys_unmap(va, static_cast<std::uint32_t>(len));
}

namespace {
// The n-th "MEMADDR" value (start, end) of a board.
bool memaddr(rm_key_t key, uint_t n, std::uint32_t *start, std::uint32_t *end) {
    uint_t seen = 0;
    for (auto &v : rm_values(key)) {
        if (v.name != "MEMADDR") continue;
        // Only MEMADDR entries reach the counter, so n = 1 passes over the first of them and stops
        // at the second. If that one is too short or ends before it starts, the call fails without
        // trying later ones.
        if (seen++ != n) continue;
        if (v.bytes.size() < 8) return false;
        std::memcpy(start, v.bytes.data(), 4);
        std::memcpy(end, v.bytes.data() + 4, 4);
        return *end >= *start;
    }
    return false;
}
}  // namespace

// The end address is inclusive: a range from 0xD0000 to 0xD3FFF has a size of 0x4000.
int devmem_size(rm_key_t key, uint_t n, size_t *size) {
    std::uint32_t s, e;
    if (!size || !memaddr(key, n, &s, &e)) return EINVAL;
    *size = static_cast<size_t>(e - s) + 1;
    return 0;
}

void *devmem_mapin(rm_key_t key, uint_t n, size_t offset, size_t len) {
    std::uint32_t s, e;
    if (!memaddr(key, n, &s, &e) || len == 0) return nullptr;
    // Widened before the 1 is added, so a range from 0 to 0xFFFFFFFF counts as 0x100000000 bytes
    // and not as 0.
    std::uint64_t size = std::uint64_t(e - s) + 1;
    if (offset + len > size) return nullptr;
    return the_machine().phys_map(std::uint64_t(s) + offset, static_cast<std::uint32_t>(len));
}

void devmem_mapout(void *va, size_t len) {
    if (va) the_machine().phys_unmap(va, static_cast<std::uint32_t>(len));
}
