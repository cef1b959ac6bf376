// A temperature sensor record for the handler bench, and what the tests of
// the temperature kinds read back.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "driver/tests/bench/kind_bench.h"
#include "driver/handlers/basic_temp/basic_temp.h"

namespace temprig {

constexpr std::uint8_t LINE = 4;   // the monitor and interrupt line

struct Sensor {
    std::uint8_t id = 3;
    std::uint8_t sub = 1;
    std::uint16_t location = 3;            // zone type 3
    std::uint16_t reaction = bit_ShutdownReq;
    std::uint16_t descriptor = 0;
    std::uint8_t threshold = 70;
    std::uint8_t event_threshold = 0;      // coded; 0: never disabled
    std::uint8_t event_window = 0;
    std::uint8_t line = LINE;
    std::uint8_t polarity = 0;             // of the monitor line
    bool interrupt = true;                 // a GPI interrupt on the line, else only polled
    bool polled = true;
    int chip = -1;                         // an I2C chip at this address (slot 6), -1 none
    std::uint8_t reads = 1;                // the record's read-and-verify count
};

inline sim::tables::Feature record(const Sensor &s) {
    sim::tables::Feature f;
    f.type = 0x30;
    f.id = s.id;
    f.sub = s.sub;
    f.location = s.location;
    f.count = s.reads;
    f.reaction = s.reaction;
    f.params[0] = s.event_threshold;
    f.params[1] = s.event_window;
    f.fields = {std::uint8_t(s.descriptor & 0xFF), std::uint8_t(s.descriptor >> 8), s.threshold, 0, 0};
    const std::uint8_t config = s.polarity ? 0x20 : 0;
    if (s.sub != 4 && s.sub != 5 && s.sub != 13) f.mechanisms.push_back(ftrbench::gpi_mech(1, s.line, config));
    if (s.interrupt) {
        f.mechanisms.push_back(ftrbench::composite_mech(2, COMP_POS96));
        f.mechanisms.push_back(ftrbench::gpi_mech(5, s.line, config));
    } else {
        f.mechanisms.push_back(ftrbench::composite_mech(2, COMP_POLLED));
        f.mechanisms.push_back(ftrbench::composite_mech(5, COMP_POLLED));
    }
    if (s.chip >= 0) f.mechanisms.push_back({6, 0x22, 1, {std::uint8_t(s.chip), 0}});
    if (s.polled) f.mechanisms.push_back(ftrbench::polling_mech(1));
    return f;
}

inline std::string hex(const std::vector<std::uint8_t> &b, std::size_t n) {
    std::string out;
    char two[4];
    for (std::size_t i = 0; i < n && i < b.size(); ++i) {
        std::snprintf(two, sizeof two, i ? " %02X" : "%02X", b[i]);
        out += two;
    }
    return out;
}

// "class/code sev" of every entry the bench saw, with its choice (1 append, 6 re-mark).
inline std::vector<std::string> entries(ftrbench::KindBench &b) {
    std::vector<std::string> out;
    for (auto &e : b.iml()) {
        char s[48];
        std::snprintf(s, sizeof s, "%s %u/%u sev %u", e.choice == 1 ? "add" : "remark", e.cls, e.code, e.severity);
        out.push_back(s);
    }
    return out;
}

// Schedules (reason) and cancels (-1) the OS layer saw.
inline std::vector<int> os_shutdowns(ftrbench::KindBench &b) {
    std::vector<int> out;
    for (auto &c : b.shutdowns()) out.push_back(c.schedule ? int(c.reason) : -1);
    return out;
}

inline int count_console(ftrbench::KindBench &b, const std::string &text) {
    int n = 0;
    for (auto &l : b.kernel().console()) n += l.find(text) != std::string::npos;
    return n;
}

// Data-table answer bytes after the 2-byte size, for the feature with `id`
// (the channel's index is the ID less one).
inline std::vector<std::uint8_t> answer(ftrbench::KindBench &b, std::uint16_t type, std::uint8_t id,
                                        std::uint8_t second = 0) {
    std::uint8_t raw[512] = {};
    if (b.data_table(type, std::uint8_t(id - 1), second, raw, sizeof raw) != 0) return {};
    std::uint16_t size;
    std::memcpy(&size, raw, 2);
    return std::vector<std::uint8_t>(raw + 2, raw + 2 + size);
}

}  // namespace temprig
