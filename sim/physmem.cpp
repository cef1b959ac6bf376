// Physical address space of the simulated machine.
#include "sim/physmem.h"

#include <cstring>
#include <map>
#include <sys/mman.h>

namespace sim {

// Keeps physical ranges as regions backed either by host bytes or by a reserved address window
// with device callbacks. map() turns a physical range into a host pointer; reg_read() and
// reg_write() go the other way, using window_ops() to turn such a pointer into callbacks and an
// offset. Overlays add callbacks over part of a plain region and live in a process-wide table
// keyed by the space's address. m_ guards the regions, holes and mapping count; where the overlay
// lock is needed too, m_ is taken first.
struct PhysicalSpace::Region {
    std::uint64_t base;
    std::uint32_t length;
    std::string name;
    bool registers;
    std::vector<std::uint8_t> bytes;   // plain memory
    RegisterOps ops;                   // register region
    std::uint8_t *window = nullptr;    // register region: PROT_NONE reservation
};

namespace {

// Register overlays over plain memory, by space: the class's layout, which
// many binaries hold inline, stays as it was.
struct Overlay {
    // Points into the region's byte vector, which keeps its size after add_memory(), so the
    // pointer stays good for the life of the space.
    std::uint8_t *start;
    std::uint32_t length;
    RegisterOps ops;
};
// Never destroyed: spaces of static machines leave after it would.
std::mutex &overlays_m() {
    static auto *m = new std::mutex;
    return *m;
}
std::map<const PhysicalSpace *, std::vector<Overlay>> &overlays() {
    static auto *o = new std::map<const PhysicalSpace *, std::vector<Overlay>>;
    return *o;
}

}  // namespace

PhysicalSpace::PhysicalSpace() = default;

PhysicalSpace::~PhysicalSpace() {
    {
        // The table outlives the space, so the entry must go now: a later space at the same
        // address would otherwise inherit these overlays.
        std::lock_guard lk(overlays_m());
        overlays().erase(this);
    }
    for (auto &r : regions_)
        if (r->window) munmap(r->window, r->length);
    // Frees the open-bus blocks that were mapped and never unmapped.
    for (auto &h : holes_) delete[] static_cast<std::uint8_t *>(h.va);
}

// Ranges are half-open, so neighbours may touch: 0x1000 long 0x1000 and 0x2000 do not overlap. The
// caller holds m_.
bool PhysicalSpace::overlaps(std::uint64_t base, std::uint32_t length) const {
    for (auto &r : regions_)
        if (base < r->base + r->length && r->base < base + length) return true;
    return false;
}

bool PhysicalSpace::add_memory(std::uint64_t base, std::uint32_t length, std::uint8_t fill, std::string name) {
    std::lock_guard lk(m_);
    if (length == 0 || overlaps(base, length)) return false;
    auto r = std::make_unique<Region>();
    r->base = base;
    r->length = length;
    r->name = std::move(name);
    r->registers = false;
    r->bytes.assign(length, fill);
    regions_.push_back(std::move(r));
    return true;
}

bool PhysicalSpace::add_registers(std::uint64_t base, std::uint32_t length, RegisterOps ops, std::string name) {
    std::lock_guard lk(m_);
    if (length == 0 || overlaps(base, length)) return false;
    // The window only supplies unique addresses. PROT_NONE makes a direct load or store fault
    // instead of silently missing the device model.
    void *w = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (w == MAP_FAILED) return false;
    auto r = std::make_unique<Region>();
    r->base = base;
    r->length = length;
    r->name = std::move(name);
    r->registers = true;
    r->ops = std::move(ops);
    r->window = static_cast<std::uint8_t *>(w);
    regions_.push_back(std::move(r));
    return true;
}

bool PhysicalSpace::add_overlay(std::uint64_t pa, std::uint32_t length, RegisterOps ops) {
    std::lock_guard lk(m_);
    // Uses find() because m_ is already held; plain() would lock it a second time.
    Region *r = find(pa, length);
    if (!r || r->registers || length == 0) return false;
    std::lock_guard ok(overlays_m());
    overlays()[this].push_back({r->bytes.data() + (pa - r->base), length, std::move(ops)});
    return true;
}

// The whole range must fit in one region. With base 0xF0000 and length 0x10000, two bytes at
// 0xFFFFE fit, four do not. The caller holds m_.
PhysicalSpace::Region *PhysicalSpace::find(std::uint64_t pa, std::uint32_t len) {
    for (auto &r : regions_)
        if (pa >= r->base && pa + len <= r->base + r->length) return r.get();
    return nullptr;
}

std::uint8_t *PhysicalSpace::plain(std::uint64_t pa, std::uint32_t len) {
    std::lock_guard lk(m_);
    Region *r = find(pa, len);
    if (!r || r->registers) return nullptr;
    return r->bytes.data() + (pa - r->base);
}

bool PhysicalSpace::write(std::uint64_t pa, const void *data, std::uint32_t len) {
    std::uint8_t *p = plain(pa, len);
    if (!p) return false;
    std::memcpy(p, data, len);
    return true;
}

bool PhysicalSpace::read(std::uint64_t pa, void *data, std::uint32_t len) {
    std::uint8_t *p = plain(pa, len);
    if (!p) return false;
    std::memcpy(data, p, len);
    return true;
}

void *PhysicalSpace::map(std::uint64_t pa, std::uint32_t len) {
    if (len == 0) return nullptr;
    std::lock_guard lk(m_);
    if (Region *r = find(pa, len)) {
        ++mappings_;
        if (r->registers) return r->window + (pa - r->base);
        return r->bytes.data() + (pa - r->base);
    }
    // A range that is partly inside a region has no single backing, so it is refused rather than
    // treated as a hole.
    if (overlaps(pa, len)) return nullptr;
    // Each mapping of a hole gets its own block, so data written through one is not seen through
    // another.
    auto *mem = new std::uint8_t[len];
    std::memset(mem, 0xFF, len);
    holes_.push_back({mem, len});
    ++mappings_;
    return mem;
}

void PhysicalSpace::unmap(void *va, std::uint32_t len) {
    std::lock_guard lk(m_);
    if (mappings_ > 0) --mappings_;
    // Only hole blocks are owned by a mapping. Pointers into regions match nothing here and just
    // lower the count.
    for (auto it = holes_.begin(); it != holes_.end(); ++it) {
        if (it->va == va) {
            delete[] static_cast<std::uint8_t *>(it->va);
            holes_.erase(it);
            return;
        }
    }
}

int PhysicalSpace::mappings() const {
    std::lock_guard lk(m_);
    return mappings_;
}

// Hands out a copy of the callbacks, so the caller runs them after the locks are released and a
// device model may use this space again.
bool PhysicalSpace::window_ops(const volatile void *va, int width, RegisterOps *ops, std::uint32_t *offset) {
    auto a = reinterpret_cast<std::uintptr_t>(va);
    std::lock_guard lk(m_);
    for (auto &r : regions_) {
        if (!r->registers) continue;
        auto w = reinterpret_cast<std::uintptr_t>(r->window);
        // The access must end inside the window too: in one of 0x100 bytes, offset 0xFE takes
        // width 2 but not width 4.
        if (a >= w && a + width <= w + r->length) {
            *ops = r->ops;
            *offset = static_cast<std::uint32_t>(a - w);
            return true;
        }
    }
    std::lock_guard ok(overlays_m());
    auto it = overlays().find(this);
    if (it == overlays().end()) return false;
    // Overlays are searched in the order they were added, so the earlier one answers where two
    // cover the same bytes.
    for (auto &o : it->second) {
        auto w = reinterpret_cast<std::uintptr_t>(o.start);
        if (a >= w && a + width <= w + o.length) {
            *ops = o.ops;
            *offset = static_cast<std::uint32_t>(a - w);
            return true;
        }
    }
    return false;
}

bool PhysicalSpace::reg_read(const volatile void *va, int width, std::uint32_t *value) {
    RegisterOps ops;
    std::uint32_t off = 0;
    if (!window_ops(va, width, &ops, &off)) return false;
    // Cuts the device's answer to the access width. Without a read callback the mask itself is the
    // answer, so a 2-byte read gives 0xFFFF.
    std::uint32_t mask = width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu;
    *value = ops.read ? (ops.read(off, width) & mask) : mask;
    return true;
}

bool PhysicalSpace::reg_write(volatile void *va, int width, std::uint32_t value) {
    RegisterOps ops;
    std::uint32_t off = 0;
    if (!window_ops(va, width, &ops, &off)) return false;
    // A register without a write callback drops the value, yet the result is true because the
    // address did belong to a register.
    if (ops.write) ops.write(off, width, value);
    return true;
}

}  // namespace sim
