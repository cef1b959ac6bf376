// The physical address space of the simulated machine: plain memory regions
// (backed by host memory) and register regions whose accesses go to a device
// model's callbacks. Kernel mappings of register regions get addresses that
// fault if touched directly; the DDI's memory accessors route them here.
//
// `physmem.*`, `ports.*` — the physical address space (plain regions, and register regions whose
// accesses go to a device model's callbacks through the DDI memory accessors) and the I/O port space
// (unclaimed ports read all ones).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct RegisterOps {
    // offset from the region's start, access width 1, 2 or 4
    std::function<std::uint32_t(std::uint32_t offset, int width)> read;
    std::function<void(std::uint32_t offset, int width, std::uint32_t value)> write;
};

class PhysicalSpace {
public:
    PhysicalSpace();
    ~PhysicalSpace();

    // A plain region, zero-filled (or filled with `fill`); answers false when it overlaps another.
    bool add_memory(std::uint64_t base, std::uint32_t length, std::uint8_t fill = 0, std::string name = {});
    bool add_registers(std::uint64_t base, std::uint32_t length, RegisterOps ops, std::string name = {});
    // Registers over plain memory: the DDI's accessors at [pa, pa+length)
    // reach `ops` (offsets from pa), plain copies see the memory beneath.
    // False unless the range lies in plain memory.
    bool add_overlay(std::uint64_t pa, std::uint32_t length, RegisterOps ops);

    // Host pointer to plain memory covering [pa, pa+len), or null.
    std::uint8_t *plain(std::uint64_t pa, std::uint32_t len);
    // Copies for test and firmware builders; false when not all plain memory.
    bool write(std::uint64_t pa, const void *data, std::uint32_t len);
    bool read(std::uint64_t pa, void *data, std::uint32_t len);

    // A kernel virtual address for [pa, pa+len): into plain memory, into a
    // register region's reserved window, or (for a range that touches no
    // region) into fresh memory that reads as an open bus (0xFF).
    // Null for a range that spans more than one region.
    void *map(std::uint64_t pa, std::uint32_t len);
    void unmap(void *va, std::uint32_t len);

    // Register access by kernel virtual address: true when `va` lies in a
    // register window (the value is read or written there).
    bool reg_read(const volatile void *va, int width, std::uint32_t *value);
    bool reg_write(volatile void *va, int width, std::uint32_t value);

    int mappings() const;

private:
    struct Region;
    Region *find(std::uint64_t pa, std::uint32_t len);
    // The ops and offset of the register window holding [va, va+width); false when none does.
    bool window_ops(const volatile void *va, int width, RegisterOps *ops, std::uint32_t *offset);
    bool overlaps(std::uint64_t base, std::uint32_t length) const;

    mutable std::mutex m_;
    std::vector<std::unique_ptr<Region>> regions_;
    struct Hole {
        void *va;
        std::uint32_t len;
    };
    std::vector<Hole> holes_;
    int mappings_ = 0;
};

}  // namespace sim
