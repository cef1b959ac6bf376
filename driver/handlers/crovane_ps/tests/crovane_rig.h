// Crovane supplies and their fans on the handler bench.
#pragma once
#include "driver/handlers/basic_fan/tests/fan_rig.h"
#include "driver/handlers/crovane_ps/crovane_ps.h"

namespace crovanerig {

struct Supply {
    std::uint8_t id = 1;
    std::uint16_t location = 1 | (1 << 5);   // zone type 1, instance 1
    std::uint8_t monitor = 20;               // works while low
    std::uint8_t presence = 24;              // present while low
    bool composite = false;                  // interrupt: a composite of presence and monitor
};

inline Supply supply(std::uint8_t id) {
    Supply s;
    s.id = id;
    s.location = std::uint16_t(1 | (id << 5));
    s.monitor = std::uint8_t(19 + id);
    s.presence = std::uint8_t(23 + id);
    return s;
}

inline sim::tables::Feature record(const Supply &s) {
    sim::tables::Feature f;
    f.type = 0x40;
    f.id = s.id;
    f.sub = 3;
    f.location = s.location;
    f.fields = {0x01, 0x00};   // hot-plug
    f.mechanisms = {ftrbench::gpi_mech(1, s.monitor), ftrbench::composite_mech(2, COMP_POS96),
                    ftrbench::gpi_mech(3, s.presence), ftrbench::polling_mech(1)};
    f.mechanisms.push_back(s.composite ? ftrbench::composite_mech(5, COMP_POS64 | COMP_POS0)
                                       : ftrbench::gpi_mech(5, s.monitor));
    return f;
}

// The Crovane fan of a supply: same location.
inline fanrig::Fan fan_of(const Supply &s, std::uint8_t id) {
    fanrig::Fan f = fanrig::fan(id);
    f.sub = FAN_SUB_CROVANE;
    f.red_group = 0;
    f.location = s.location;
    return f;
}

// Lines of supplies absent (presence high) and fans working.
inline std::uint32_t lines(std::initializer_list<Supply> absent, std::initializer_list<fanrig::Fan> fans) {
    std::uint32_t l = fanrig::working(fans);
    for (const Supply &s : absent) l |= 1u << s.presence;
    return l;
}

inline int in_use(ftrbench::KindBench &b, const std::uint8_t *mechs) {
    int n = 0;
    for (auto *node : b.nodes()) n += node->pFtrMechs == mechs && node->bInUse;
    return n;
}

}  // namespace crovanerig
