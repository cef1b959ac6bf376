// I/O port space of the simulated machine.
#include "sim/ports.h"

namespace sim {

// Routes port accesses to the device model that claimed the range. Ranges never overlap, so at
// most one serves a port. in() and out() copy the callbacks under the lock and call them after
// releasing it, so a callback may itself use the port space.
bool PortSpace::add(std::uint16_t base, std::uint32_t count, PortOps ops, std::string name) {
    std::lock_guard lk(m_);
    for (auto &r : ranges_)
        if (base < r.base + r.count && r.base < base + count) return false;
    ranges_.push_back({base, count, std::move(ops), std::move(name)});
    return true;
}

bool PortSpace::add_constant(std::uint16_t base, int width, std::uint32_t value, std::string name) {
    PortOps ops;
    ops.read = [base, value](std::uint16_t port, int w) {
        // Picks the bytes from the addressed port upward: with value 0x12345678 at base 0x1800,
        // port 0x1802 shifts by 16 to 0x1234, and in() masks a byte read to 0x34.
        return value >> (8 * (port - base));
    };
    return add(base, static_cast<std::uint32_t>(width), std::move(ops), std::move(name));
}

const PortSpace::Range *PortSpace::find(std::uint16_t port) {
    for (auto &r : ranges_)
        if (port >= r.base && port < r.base + r.count) return &r;
    return nullptr;
}

std::uint32_t PortSpace::in(std::uint16_t port, int width) {
    std::uint32_t mask = width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu;
    PortOps ops;
    {
        std::lock_guard lk(m_);
        const Range *r = find(port);
        if (!r || !r->ops.read) return mask;
        ops = r->ops;
    }
    return ops.read(port, width) & mask;
}

void PortSpace::set_observer(PortObserver fn) {
    std::lock_guard lk(m_);
    observer_ = std::move(fn);
}

void PortSpace::out(std::uint16_t port, int width, std::uint32_t value) {
    PortOps ops;
    PortObserver seen;
    {
        std::lock_guard lk(m_);
        seen = observer_;
        if (const Range *r = find(port)) ops = r->ops;
    }
    // The observer runs before the device, so it sees a write ahead of any further writes the
    // device's callback makes.
    if (seen) seen(port, width, value & (width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu));
    if (ops.write) ops.write(port, width, value);
}

}  // namespace sim
