// The simulated machine.
#include "sim/machine.h"

#include <cstdio>

namespace sim {

// Joins the clock, memory, ports and journal into one machine. The constructor wires them up, so
// entries carry machine time and port writes are journalled while "port" is wanted; apply() then
// takes a profile, from which boards() and nodename() later answer.
Machine::Machine() {
    journal.set_time_source([this] { return clock.now_us(); });
    ports.set_observer([this](std::uint16_t port, int width, std::uint32_t value) {
        if (!journal.wanted("port")) return;
        char text[64];
        std::snprintf(text, sizeof text, "port 0x%x width %d value 0x%x", port, width, value);
        journal.add("port", "", text);
    });
}

void Machine::reset(const std::string &cause) {
    // The count rises before the clock is interrupted, so a wait ended by the interrupt already
    // finds the new count.
    ++resets_;
    journal.add("reset", "", cause);
    clock.interrupt();
}

bool Machine::apply(const MachineProfile &p, std::string *error) {
    // Nothing is rolled back on failure: the new profile, its epoch and the regions added before
    // the overlapping one stay.
    profile = p;
    if (p.epoch) clock.set_epoch(p.epoch);
    for (auto &m : p.memory) {
        if (!phys.add_memory(m.base, m.length, m.fill, m.name)) {
            if (error) *error = "memory region " + m.name + " overlaps another";
            return false;
        }
        for (auto &[at, b] : m.bytes) phys.write(at, b.data(), static_cast<std::uint32_t>(b.size()));
    }
    return true;
}

std::vector<ddi::MachineBoard> Machine::boards() const {
    std::vector<ddi::MachineBoard> out;
    for (auto &b : profile.boards) {
        ddi::MachineBoard board;
        board.key = b.key;
        board.driver = b.driver;
        board.candidates = b.candidates;
        board.pci = b.pci;
        for (auto &v : b.values) board.values.push_back({v.name, v.bytes});
        out.push_back(std::move(board));
    }
    return out;
}

bool Machine::nodename(std::string *name) const {
    const auto &raw = profile.raw;
    if (!raw.is_object() || !raw.contains("nodename") || !raw["nodename"].is_string()) return false;
    *name = raw["nodename"].get<std::string>();
    return true;
}

}  // namespace sim
