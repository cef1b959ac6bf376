// A fan record for the handler bench and a rig that brings fans up, for
// the tests of the fan kinds.
#pragma once
#include <initializer_list>

#include "driver/tests/bench/kind_bench.h"
#include "driver/handlers/basic_fan/basic_fan.h"
#include "driver/handlers/basic_temp/tests/temp_rig.h"

namespace fanrig {

struct Fan {
    std::uint8_t id = 1;
    std::uint8_t sub = FAN_SUB_BASIC;
    std::uint16_t location = 2;             // zone type 2
    std::uint16_t descriptor = FANDESCRIPTOR::bit_HotPlug;
    std::uint16_t red_group = 0x0045;       // capable, two for redundancy, group 1
    std::uint16_t shared_group = 0;
    std::uint16_t reaction = bit_DisplayWarning;      // while not redundant
    std::uint16_t red_reaction = bit_DisplayWarning;  // while redundant
    std::uint8_t monitor = 4;               // monitor and interrupt line
    std::uint8_t monitor_config = 0x20;     // polarity 1: works while high
    int presence = 8;                       // present while low; -1 no presence mechanism
    std::uint16_t interrupt = 0;            // 0: a GPI interrupt on the monitor line, else a composite's flags
    bool polled = true;
    std::uint8_t event_threshold = 0;
    std::uint8_t event_window = 0;
    std::vector<std::uint8_t> blowout;      // slot 8 from its kind on, empty for none
};

// Fan n: its own monitor and presence lines.
inline Fan fan(std::uint8_t id) {
    Fan f;
    f.id = id;
    f.monitor = std::uint8_t(3 + id);
    f.presence = 7 + id;
    return f;
}

inline sim::tables::Feature record(const Fan &f) {
    sim::tables::Feature r;
    r.type = 0x20;
    r.id = f.id;
    r.sub = f.sub;
    r.location = f.location;
    r.red_group = f.red_group;
    r.reaction = f.reaction;
    r.red_reaction = f.red_reaction;
    r.params[0] = f.event_threshold;
    r.params[1] = f.event_window;
    r.fields = {std::uint8_t(f.descriptor & 0xFF), std::uint8_t(f.descriptor >> 8), 0,
                std::uint8_t(f.shared_group & 0xFF), std::uint8_t(f.shared_group >> 8)};
    r.mechanisms = {ftrbench::gpi_mech(1, f.monitor, f.monitor_config), ftrbench::composite_mech(2, COMP_POS96)};
    if (f.interrupt)
        r.mechanisms.push_back(ftrbench::composite_mech(5, f.interrupt));
    else
        r.mechanisms.push_back(ftrbench::gpi_mech(5, f.monitor, f.monitor_config));
    if (f.presence >= 0) r.mechanisms.push_back(ftrbench::gpi_mech(3, std::uint8_t(f.presence)));
    if (f.polled) r.mechanisms.push_back(ftrbench::polling_mech(1));
    if (!f.blowout.empty()) r.mechanisms.push_back({8, f.blowout[0], f.blowout[1], {f.blowout.begin() + 2, f.blowout.end()}});
    return r;
}

struct Rig {
    explicit Rig(const nlohmann::json &profile = ftrbench::bench_profile()) : bench(profile) {}
    // Inserts the records, sets the lines and brings everything up; the
    // polling nodes start their periods.
    void up(std::initializer_list<sim::tables::Feature> records, std::uint32_t lines) {
        ASSERT_TRUE(bench.ready());
        for (const auto &f : records) ASSERT_EQ(bench.insert(f), 0);
        bench.gpi_input[0] = lines;
        bench.init_all();
        bench.enable_all();
        bench.poll_ticks(1, 1);
    }
    FANBLOCKS &fan(int i) { return bench.hd()->FansData[i]; }
    FANPRIVFIELDS *priv(int i) { return FanFields(bench.hd(), std::uint8_t(i)); }
    void set(std::uint8_t line, bool high) {
        if (high)
            bench.gpi_input[0] |= 1u << line;
        else
            bench.gpi_input[0] &= ~(1u << line);
    }
    void poll() { bench.poll_ticks(1, 1); }
    std::vector<std::string> entries() { return temprig::entries(bench); }
    ftrbench::KindBench bench;
};

// The lines of working, present fans (monitor high, presence low).
inline std::uint32_t working(std::initializer_list<Fan> fans) {
    std::uint32_t lines = 0;
    for (const Fan &f : fans) lines |= 1u << f.monitor;
    return lines;
}

}  // namespace fanrig
