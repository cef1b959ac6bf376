// Machine profile loader.
#include "sim/profile.h"
#include "sim/rboard/rboard_profile.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim {

// Turns JSON text into a MachineProfile. load_profile() reads the file and passes its text to
// parse_profile(), which fills a local profile section by section with the helpers here. The
// helpers report bad input by throwing, and parse_profile() turns the exception into false and a
// message. The parsed document is kept whole beside the typed fields.
std::uint64_t profile_number(const nlohmann::json &j, const char *what) {
    if (j.is_number_unsigned() || j.is_number_integer()) return j.get<std::uint64_t>();
    if (j.is_string()) {
        const std::string s = j.get<std::string>();
        std::size_t used = 0;
        // Base 0 takes the base from the prefix: "0x1F" is 31, "31" is decimal and a leading 0
        // means octal. stoull throws by itself when there are no digits or the value overflows.
        std::uint64_t v = std::stoull(s, &used, 0);
        // stoull stops at the first character it cannot use, so "12abc" would pass as 12 without
        // this check.
        if (used != s.size()) throw std::runtime_error(std::string("bad number for ") + what + ": " + s);
        return v;
    }
    throw std::runtime_error(std::string("expected a number for ") + what);
}

namespace {

// Appends the low byte first: 0x59CCB203 becomes 03 B2 CC 59.
void put32(std::vector<std::uint8_t> &b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Hex digits (blanks allowed between bytes) or {"text": "..."}.
std::vector<std::uint8_t> content_bytes(const nlohmann::json &v) {
    std::vector<std::uint8_t> out;
    if (v.is_object()) {
        std::string t = v.at("text").get<std::string>();
        // No terminating zero is added, so "11/07/05" fills exactly 8 bytes.
        out.assign(t.begin(), t.end());
        return out;
    }
    std::string digits;
    for (char c : v.get<std::string>())
        if (c != ' ') digits += c;
    if (digits.size() % 2) throw std::runtime_error("odd number of hex digits in memory bytes");
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        std::size_t used = 0;
        unsigned long b = std::stoul(digits.substr(i, 2), &used, 16);
        // Catches a pair such as "1G", where stoul reads one digit and stops; for "G1" it throws
        // by itself.
        if (used != 2) throw std::runtime_error("bad hex digits in memory bytes: " + digits.substr(i, 2));
        out.push_back(static_cast<std::uint8_t>(b));
    }
    return out;
}

void add_value(BoardProfile &board, const std::string &name, const nlohmann::json &v) {
    RmValue rv{name, {}};
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        rv.bytes.assign(s.begin(), s.end());
        rv.bytes.push_back(0);
        // Short texts grow to 16 bytes: "tovek" takes 5, its zero and 10 more. A text of 20
        // characters stays at 21 bytes.
        if (rv.bytes.size() < 16) rv.bytes.resize(16, 0);
    } else if (v.is_array() && !v.empty() && v.front().is_array()) {
        // Each inner list becomes a value of its own under the same name. Returning here keeps the
        // still empty rv from being stored as well.
        for (auto &one : v) add_value(board, name, one);
        return;
    } else if (v.is_array()) {
        for (auto &w : v) put32(rv.bytes, static_cast<std::uint32_t>(profile_number(w, name.c_str())));
    } else {
        put32(rv.bytes, static_cast<std::uint32_t>(profile_number(v, name.c_str())));
    }
    board.values.push_back(std::move(rv));
}

// A type-0 configuration header: ids, interrupt line, base address registers.
std::vector<std::uint8_t> pci_space(const nlohmann::json &pci) {
    std::vector<std::uint8_t> cs(256, 0);
    // Stores little-endian and drops what exceeds the width, so vendor 0x59CC puts CC at 0 and 59
    // at 1.
    auto put = [&](std::size_t at, std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) cs[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto num = [&](const char *k, std::uint64_t dflt) { return pci.contains(k) ? profile_number(pci[k], k) : dflt; };
    // An ID of all ones is what PCI reads where no device answers, so a board without "vendor"
    // looks absent.
    put(0x00, num("vendor", 0xFFFF), 2);
    put(0x02, num("device", 0xFFFF), 2);
    put(0x2C, num("subvendor", 0), 2);
    put(0x2E, num("subdevice", 0), 2);
    put(0x08, num("revision", 0), 1);
    put(0x3C, num("irq", 0), 1);
    put(0x40, num("limit", 0), 4);
    put(0x3D, num("pin", 1), 1);
    for (int i = 0; i < 6; ++i) {
        std::string k = "bar" + std::to_string(i);
        // Base address registers are 4 bytes apart from 0x10, which puts bar5 at 0x24. Those not
        // named stay 0.
        if (pci.contains(k)) put(0x10 + 4 * i, profile_number(pci[k], k.c_str()), 4);
    }
    return cs;
}

}  // namespace

bool parse_profile(const std::string &text, MachineProfile *out, std::string *error) {
    try {
        MachineProfile p;
        p.raw = nlohmann::json::parse(text);
        // j refers into p, so p must stay in place until the last section has been read.
        const auto &j = p.raw;
        if (!j.is_object()) throw std::runtime_error("the profile is not a JSON object");
        p.name = j.value("name", std::string());
        if (j.contains("clock") && j["clock"].contains("epoch"))
            p.epoch = profile_number(j["clock"]["epoch"], "clock.epoch");
        if (j.contains("cpus"))
            for (auto &c : j["cpus"]) {
                CpuProfile cpu;
                if (c.contains("apic_id"))
                    cpu.apic_id = static_cast<std::uint32_t>(profile_number(c["apic_id"], "apic_id"));
                p.cpus.push_back(cpu);
            }
        // Also reached when "cpus" is missing, so a parsed profile has at least one CPU.
        if (p.cpus.empty()) throw std::runtime_error("the profile names no CPU");
        if (j.contains("memory"))
            for (auto &m : j["memory"]) {
                MemoryProfile mp;
                mp.base = profile_number(m.at("base"), "memory.base");
                mp.length = static_cast<std::uint32_t>(profile_number(m.at("length"), "memory.length"));
                if (m.contains("fill")) mp.fill = static_cast<std::uint8_t>(profile_number(m["fill"], "memory.fill"));
                mp.name = m.value("name", std::string());
                if (m.contains("bytes"))
                    for (auto it = m["bytes"].begin(); it != m["bytes"].end(); ++it) {
                        std::uint64_t at = profile_number(it.key(), "memory.bytes");
                        auto b = content_bytes(it.value());
                        // Contents may end exactly at the region's end: 8 bytes at 0xFFFF5 end at
                        // 0xFFFFD, inside a region from 0xF0000 to 0x100000.
                        if (at < mp.base || at + b.size() > mp.base + mp.length)
                            throw std::runtime_error("memory bytes at " + it.key() + " lie outside region " + mp.name);
                        mp.bytes.emplace_back(at, std::move(b));
                    }
                p.memory.push_back(mp);
            }
        // A copy, so the remote board's entries can be appended without changing the raw document.
        // They come after the profile's own boards.
        nlohmann::json boards = j.contains("boards") ? j["boards"] : nlohmann::json::array();
        if (j.contains("remote_board"))
            for (auto &b : rboard_board_entries(j["remote_board"])) boards.push_back(b);
        if (!boards.empty())
            for (auto &b : boards) {
                BoardProfile bp;
                bp.key = static_cast<std::uint32_t>(profile_number(b.at("key"), "board key"));
                if (b.contains("driver") && b["driver"].is_array()) {
                    // With a list, driver stays empty and the names go to candidates in list
                    // order. An empty list is refused, as it would leave nothing to choose from.
                    for (auto &d : b["driver"]) bp.candidates.push_back(d.get<std::string>());
                    if (bp.candidates.empty()) throw std::runtime_error("board driver list is empty");
                } else {
                    bp.driver = b.value("driver", std::string());
                }
                if (b.contains("pci")) bp.pci = pci_space(b["pci"]);
                if (b.contains("values"))
                    for (auto it = b["values"].begin(); it != b["values"].end(); ++it)
                        add_value(bp, it.key(), it.value());
                p.boards.push_back(std::move(bp));
            }
        *out = std::move(p);
        return true;
    } catch (const std::exception &e) {
        // JSON syntax and type errors arrive here too, since the library's exceptions derive from
        // std::exception. *out is assigned only after the last section, so a failed parse leaves
        // it as it was.
        if (error) *error = e.what();
        return false;
    }
}

bool load_profile(const std::string &path, MachineProfile *out, std::string *error) {
    std::ifstream f(path);
    // Tells a file that cannot be opened from one with bad contents, which parse_profile() reports
    // without the path.
    if (!f) {
        if (error) *error = "cannot open " + path;
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    return parse_profile(ss.str(), out, error);
}

}  // namespace sim
