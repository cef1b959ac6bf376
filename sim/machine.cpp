// The simulated machine.
#include "sim/machine.h"

namespace sim {

Machine::Machine() {
    journal.set_time_source([this] { return clock.now_us(); });
}

bool Machine::apply(const MachineProfile &p, std::string *error) {
    profile = p;
    if (p.epoch) clock.set_epoch(p.epoch);
    for (auto &m : p.memory) {
        if (!phys.add_memory(m.base, m.length, m.fill, m.name)) {
            if (error) *error = "memory region " + m.name + " overlaps another";
            return false;
        }
    }
    return true;
}

}  // namespace sim
