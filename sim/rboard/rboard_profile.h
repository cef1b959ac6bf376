// The remote management board's resource entries, derived from the profile
// key "remote_board" (see sim/rboard/rboard.h): the board's own entry (its
// PCI configuration, BRDID, SLOT, IRQ) and the main entry (BRDID
// "0x59CC005A" with MEMADDR, no driver).
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

// Turns the "remote_board" object of the profile into the two resource entries of the board.
// Numbers go through rboard_number, which gives the default for a missing key and otherwise takes
// a JSON integer or a string, so 20 and "0x14" mean the same. The "kind" key chooses the PCI
// identity and the layout of the BARs. Both entries carry a copy of one PCI description, so they
// agree on it.
inline std::uint64_t rboard_number(const nlohmann::json &j, const char *key, std::uint64_t dflt) {
    if (!j.contains(key)) return dflt;
    const auto &v = j[key];
    if (v.is_number_unsigned() || v.is_number_integer()) return v.get<std::uint64_t>();
    // Base 0 lets the prefix choose the radix; stoull throws when the text does not begin with a
    // number.
    if (v.is_string()) return std::stoull(v.get<std::string>(), nullptr, 0);
    throw std::runtime_error(std::string("remote_board.") + key + " is not a number");
}

inline bool rboard_i960(const nlohmann::json &rb) { return rb.value("kind", std::string("maker")) == "i960"; }

inline nlohmann::json rboard_board_entries(const nlohmann::json &rb) {
    auto hex = [](std::uint64_t v, int digits) {
        char t[16];
        std::snprintf(t, sizeof t, "0x%0*llX", digits, static_cast<unsigned long long>(v));
        return std::string(t);
    };
    const bool i960 = rboard_i960(rb);
    const std::uint64_t window = rboard_number(rb, "window", 0xFE000000);
    const std::uint64_t regs = rboard_number(rb, "registers", 0xFE100000);
    // The low half becomes the subvendor and the high half the subdevice: 0xC00059CC gives 0x59CC
    // and 0xC000.
    const std::uint64_t sub = rboard_number(rb, "subsystem", 0xC00059CC);
    const std::uint64_t irq = rboard_number(rb, "irq", 11);
    nlohmann::json pci = {{"vendor", i960 ? "0x8086" : "0x59CC"},
                          {"device", i960 ? "0x1960" : "0x00B1"},
                          {"revision", rboard_number(rb, "revision", 1)},
                          {"subvendor", sub & 0xFFFF},
                          {"subdevice", sub >> 16},
                          {"irq", irq},
                          {"limit", rboard_number(rb, "limit", 0xFFFC0000)}};
    // The i960 kind has its window in BAR 0 and does not use "registers".
    if (i960) pci["bar0"] = window;
    else {
        pci["bar1"] = window;
        pci["bar2"] = regs;
    }
    nlohmann::json own = {{"key", rboard_number(rb, "key", 20)},
                          {"driver", "rcard"},
                          {"values",
                           {{"BRDID", i960 ? "0x80861960" : "0x59CC00B1"},
                            {"SLOT", rboard_number(rb, "slot", 3)},
                            {"IRQ", irq}}},
                          {"pci", pci}};
    // MEMADDR holds the first and the last address, both inclusive: a window at 0xFE000000 gives
    // "0xFE000000" and "0xFE03FFFF", 256 KB.
    nlohmann::json main = {{"key", rboard_number(rb, "main_key", 21)},
                           {"values",
                            {{"BRDID", "0x59CC005A"},
                             {"MEMADDR", nlohmann::json::array({hex(window, 8), hex(window + 0x3FFFF, 8)})}}},
                           {"pci", pci}};
    return nlohmann::json::array({own, main});
}

}  // namespace sim
