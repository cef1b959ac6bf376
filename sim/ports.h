// The I/O port space of the simulated machine: ranges served by device models.
// An unclaimed port reads all ones and ignores writes, like an open bus.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct PortOps {
    std::function<std::uint32_t(std::uint16_t port, int width)> read;
    std::function<void(std::uint16_t port, int width, std::uint32_t value)> write;
};

// Sees every port write, claimed or not (the journal's "port" kind).
using PortObserver = std::function<void(std::uint16_t port, int width, std::uint32_t value)>;

class PortSpace {
public:
    void set_observer(PortObserver fn);
    // Claims [base, base+count); false when it overlaps a claimed range.
    bool add(std::uint16_t base, std::uint32_t count, PortOps ops, std::string name = {});
    // A port that reads as a fixed value (e.g. an id register); writes ignored.
    bool add_constant(std::uint16_t base, int width, std::uint32_t value, std::string name = {});
    std::uint32_t in(std::uint16_t port, int width);
    void out(std::uint16_t port, int width, std::uint32_t value);

private:
    struct Range {
        std::uint16_t base;
        std::uint32_t count;
        PortOps ops;
        std::string name;
    };
    const Range *find(std::uint16_t port);
    std::mutex m_;
    std::vector<Range> ranges_;
    PortObserver observer_;
};

}  // namespace sim
