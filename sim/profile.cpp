// Machine profile loader.
#include "sim/profile.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim {

std::uint64_t profile_number(const nlohmann::json &j, const char *what) {
    if (j.is_number_unsigned() || j.is_number_integer()) return j.get<std::uint64_t>();
    if (j.is_string()) {
        const std::string s = j.get<std::string>();
        std::size_t used = 0;
        std::uint64_t v = std::stoull(s, &used, 0);
        if (used != s.size()) throw std::runtime_error(std::string("bad number for ") + what + ": " + s);
        return v;
    }
    throw std::runtime_error(std::string("expected a number for ") + what);
}

namespace {

void put32(std::vector<std::uint8_t> &b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void add_value(BoardProfile &board, const std::string &name, const nlohmann::json &v) {
    RmValue rv{name, {}};
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        rv.bytes.assign(s.begin(), s.end());
        rv.bytes.push_back(0);
        if (rv.bytes.size() < 16) rv.bytes.resize(16, 0);
    } else if (v.is_array() && !v.empty() && v.front().is_array()) {
        for (auto &one : v) add_value(board, name, one);
        return;
    } else if (v.is_array()) {
        for (auto &w : v) put32(rv.bytes, static_cast<std::uint32_t>(profile_number(w, name.c_str())));
    } else {
        put32(rv.bytes, static_cast<std::uint32_t>(profile_number(v, name.c_str())));
    }
    board.values.push_back(std::move(rv));
}

}  // namespace

bool parse_profile(const std::string &text, MachineProfile *out, std::string *error) {
    try {
        MachineProfile p;
        p.raw = nlohmann::json::parse(text);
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
        if (p.cpus.empty()) throw std::runtime_error("the profile names no CPU");
        if (j.contains("memory"))
            for (auto &m : j["memory"]) {
                MemoryProfile mp;
                mp.base = profile_number(m.at("base"), "memory.base");
                mp.length = static_cast<std::uint32_t>(profile_number(m.at("length"), "memory.length"));
                if (m.contains("fill")) mp.fill = static_cast<std::uint8_t>(profile_number(m["fill"], "memory.fill"));
                mp.name = m.value("name", std::string());
                p.memory.push_back(mp);
            }
        if (j.contains("boards"))
            for (auto &b : j["boards"]) {
                BoardProfile bp;
                bp.key = static_cast<std::uint32_t>(profile_number(b.at("key"), "board key"));
                bp.driver = b.value("driver", std::string());
                if (b.contains("values"))
                    for (auto it = b["values"].begin(); it != b["values"].end(); ++it)
                        add_value(bp, it.key(), it.value());
                p.boards.push_back(std::move(bp));
            }
        *out = std::move(p);
        return true;
    } catch (const std::exception &e) {
        if (error) *error = e.what();
        return false;
    }
}

bool load_profile(const std::string &path, MachineProfile *out, std::string *error) {
    std::ifstream f(path);
    if (!f) {
        if (error) *error = "cannot open " + path;
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    return parse_profile(ss.str(), out, error);
}

}  // namespace sim
