// The CMOS RAM, the chipsets' port-control registers and the slot scan chain.
#include "sim/pc_legacy.h"

#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "sim/machine.h"

namespace sim {

namespace {

// Builds legacy PC port devices from a JSON profile and claims their ranges in the machine's port
// space. install_legacy_ports parses the profile with the helpers, which throw on bad values, into
// state its handlers share. Most accesses then go through byte_ops to the read or write function
// of their port family. Index and data pairs depend on order: the index is written first and the
// data port answers by it. The super I/O and the clock have handlers and state of their own, and
// Cmos is a plain byte store.
std::vector<std::uint8_t> hex(const std::string &text) {
    std::string digits;
    // Spaces go before the digits are paired, so "1 2 34" gives 0x12 and 0x34.
    for (char c : text)
        if (c != ' ') digits += c;
    if (digits.size() % 2) throw std::runtime_error("odd number of hex digits: " + text);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        std::size_t used = 0;
        unsigned long b = std::stoul(digits.substr(i, 2), &used, 16);
        // stoul stops quietly at a character it cannot use: "1g" gives 1 with used at 1, and only
        // this check turns it away.
        if (used != 2) throw std::runtime_error("bad hex digits: " + text);
        out.push_back(static_cast<std::uint8_t>(b));
    }
    return out;
}

std::uint8_t byte_of(const nlohmann::json &j, const char *what) {
    std::uint64_t v = profile_number(j, what);
    if (v > 0xFF) throw std::runtime_error(std::string(what) + " is not a byte");
    return static_cast<std::uint8_t>(v);
}

// Entries the array lacks stay 0xFF and those past the fourth are ignored.
std::array<std::uint8_t, 4> four(const nlohmann::json &j, const char *what) {
    std::array<std::uint8_t, 4> out{0xFF, 0xFF, 0xFF, 0xFF};
    for (std::size_t i = 0; i < 4 && i < j.size(); ++i) out[i] = byte_of(j[i], what);
    return out;
}

// JSON keys are strings, so each is converted like a value; keys that give the same number share
// one entry, and the last one visited stays.
std::map<int, std::uint8_t> by_index(const nlohmann::json &j, const char *what) {
    std::map<int, std::uint8_t> out;
    for (auto it = j.begin(); it != j.end(); ++it)
        out[static_cast<int>(profile_number(it.key(), what))] = byte_of(it.value(), what);
    return out;
}

// A select register that holds what was last written in its `keeps` bits
// and reads its fixed value elsewhere, and the data port that answers by the select.
struct SelectPair {
    std::uint8_t fixed = 0, keeps = 0, written = 0;
    std::array<std::uint8_t, 4> data{};
    // With fixed 0x50, keeps 0x03 and written 0xFE this gives 0x50 | 0x02 = 0x52.
    std::uint8_t select() const {
        return static_cast<std::uint8_t>((fixed & ~keeps) | (written & keeps));
    }
};

// One instance serves all the ranges registered through byte_ops, which is how a select written in
// one range steers the data read in another. m guards the whole of it.
struct ChipsetState {
    std::mutex m;
    SelectPair c94, dc94;
    std::uint8_t c98 = 0xFF, c99 = 0xFF, c9a = 0xFF;
    // index/data pairs: the index last written
    std::uint8_t index_15c = 0, ldn = 0, index_398 = 0;
    std::map<int, std::uint8_t> active;      // logical device -> register 0x30
    std::map<int, std::uint8_t> regs_398;    // index -> 0x399
    std::vector<std::uint8_t> chain;
    std::size_t chain_at = 0;
    std::uint8_t c64 = 0;
};

// One byte-wide model; a wider access reads or writes the ports after it in turn.
PortOps byte_ops(std::shared_ptr<ChipsetState> s, std::uint32_t (*rd)(ChipsetState &, std::uint16_t),
                 void (*wr)(ChipsetState &, std::uint16_t, std::uint8_t)) {
    return {[s, rd](std::uint16_t port, int width) {
                std::lock_guard lk(s->m);
                std::uint32_t v = 0;
                // The lowest port lands in the lowest byte: a read of width 4 at 0xC98 puts c98 in
                // bits 0-7 and the selected 0xC9B byte in bits 24-31.
                for (int i = 0; i < width; ++i) v |= rd(*s, static_cast<std::uint16_t>(port + i)) << (8 * i);
                return v;
            },
            [s, wr](std::uint16_t port, int width, std::uint32_t value) {
                std::lock_guard lk(s->m);
                // Ascending order lets one wide write set an index and then use it: 0x0407 at
                // 0x15C writes index 7, then 4 to 0x15D, which selects logical device 4. The lock
                // spans both bytes.
                for (int i = 0; i < width; ++i)
                    wr(*s, static_cast<std::uint16_t>(port + i), static_cast<std::uint8_t>(value >> (8 * i)));
            }};
}

std::uint32_t read_c9x(ChipsetState &s, std::uint16_t port) {
    switch (port) {
    case 0xC94: return s.c94.select();
    case 0xC98: return s.c98;
    case 0xC99: return s.c99;
    case 0xC9A: return s.c9a;
    // The low two bits of the select, as it reads back, choose the byte: 0x52 answers data[2].
    case 0xC9B: return s.c94.data[s.c94.select() & 3];
    case 0xDC94: return s.dc94.select();
    case 0xDC9B: return s.dc94.data[s.dc94.select() & 3];
    default: return 0xFF;
    }
}

// The whole byte is stored and select() masks it on reading, so bits outside `keeps` never show.
// Writes to the other ports are dropped.
void write_c9x(ChipsetState &s, std::uint16_t port, std::uint8_t v) {
    if (port == 0xC94) s.c94.written = v;
    if (port == 0xDC94) s.dc94.written = v;
}

// 0x15C/0x15D: register 7 selects the logical device, register 0x30 is its activation.
std::uint32_t read_15c(ChipsetState &s, std::uint16_t port) {
    if (port == 0x15C) return s.index_15c;
    if (port != 0x15D) return 0xFF;
    if (s.index_15c == 7) return s.ldn;
    if (s.index_15c == 0x30) {
        // Looked up with find so that a read adds no entry; a device not in the map reads 0.
        auto it = s.active.find(s.ldn);
        return it == s.active.end() ? 0 : it->second;
    }
    return 0xFF;
}

// To activate device 4, write 7 to 0x15C, 4 to 0x15D, 0x30 to 0x15C and 1 to 0x15D. The device
// need not be in the profile, as the write creates its entry. Data for another index is dropped.
void write_15c(ChipsetState &s, std::uint16_t port, std::uint8_t v) {
    if (port == 0x15C) s.index_15c = v;
    else if (port == 0x15D && s.index_15c == 7) s.ldn = v;
    else if (port == 0x15D && s.index_15c == 0x30) s.active[s.ldn] = v;
}

std::uint32_t read_398(ChipsetState &s, std::uint16_t port) {
    if (port == 0x398) return s.index_398;
    // Bit 7 of the index is ignored here though 0x398 reads it back: index 0x85 finds register 5.
    // Profile entries therefore need an index of at most 0x7F to be reached.
    auto it = s.regs_398.find(s.index_398 & 0x7F);
    return it == s.regs_398.end() ? 0xFF : it->second;
}

void write_398(ChipsetState &s, std::uint16_t port, std::uint8_t v) {
    if (port == 0x398) s.index_398 = v;
}

// Bit 0 of 0xC64 written from 0 to 1 starts the chain again; each read of
// 0xC63 then yields its next byte (0xFF past its end).
std::uint32_t read_chain(ChipsetState &s, std::uint16_t port) {
    if (port == 0xC64) return s.c64;
    // Reading advances the chain, so each byte is seen once per start. chain_at begins at 0, so
    // the first pass works even before 0xC64 is written.
    if (s.chain_at >= s.chain.size()) return 0xFF;
    return s.chain[s.chain_at++];
}

void write_chain(ChipsetState &s, std::uint16_t port, std::uint8_t v) {
    if (port != 0xC64) return;
    // Compares with the old c64, so it must run before the store below. Writing 1 twice rewinds
    // once; another rewind needs a 0 in between.
    if ((v & 1) && !(s.c64 & 1)) s.chain_at = 0;
    s.c64 = v;
}

// The super I/O's configuration pair 0x2E/0x2F: register 7 selects the
// logical device; device 4's registers 0x64/0x65 hold the ACPI PM1 control
// block's address (high, low).
struct SuperIo {
    std::mutex m;
    std::uint8_t index = 0, ldn = 0;
    // Set before the handlers are registered and constant afterwards, which is why the PM1 write
    // handler reads it without the lock.
    std::uint16_t pm1 = 0;
};

}  // namespace

// Without a "cmos" entry the bytes are all zero; a shorter text fills from index 0 and leaves the
// rest zero. Bad or overlong text throws after the old contents are already cleared.
void Cmos::load(const nlohmann::json &profile) {
    std::lock_guard lk(m_);
    bytes_.fill(0);
    if (!profile.contains("cmos")) return;
    auto b = hex(profile["cmos"].get<std::string>());
    if (b.size() > bytes_.size()) throw std::runtime_error("the CMOS holds 128 bytes");
    std::copy(b.begin(), b.end(), bytes_.begin());
}

bool Cmos::read(int index, std::uint8_t *value) const {
    if (index < 0 || index >= kSize) return false;
    std::lock_guard lk(m_);
    *value = bytes_[static_cast<std::size_t>(index)];
    return true;
}

// Exceptions from the parsing helpers end here as false with their text in `error`, which may be
// null. After one refused range `ok` skips the later adds, but ranges already added are not
// withdrawn.
bool install_legacy_ports(Machine &m, const nlohmann::json &profile, std::string *error) {
    try {
        auto s = std::make_shared<ChipsetState>();
        bool ok = true;
        if (profile.contains("chipset")) {
            const auto &c = profile["chipset"];
            // `reg` is indexed unchecked, and a const json must not be indexed by a missing key,
            // so callers test for it first. Without `keeps` the select always reads its fixed
            // value.
            auto pair = [&](SelectPair &p, const char *reg, const char *keeps, const char *data) {
                p.fixed = byte_of(c[reg], reg);
                p.keeps = c.contains(keeps) ? byte_of(c[keeps], keeps) : 0;
                if (c.contains(data)) p.data = four(c[data], data);
                else p.data.fill(0xFF);
            };
            if (c.contains("c94")) {
                pair(s->c94, "c94", "c94_keeps", "c9b");
                s->c98 = c.contains("c98") ? byte_of(c["c98"], "c98") : 0xFF;
                s->c99 = c.contains("c99") ? byte_of(c["c99"], "c99") : 0xFF;
                s->c9a = c.contains("c9a") ? byte_of(c["c9a"], "c9a") : 0xFF;
                // The second range runs from 0xC98 to 0xC9B, so it covers the three fixed bytes
                // and the data port that 0xC94 selects.
                ok = ok && m.ports.add(0xC94, 1, byte_ops(s, read_c9x, write_c9x), "port control select") &&
                     m.ports.add(0xC98, 4, byte_ops(s, read_c9x, write_c9x), "port control data");
            }
            if (c.contains("dc94")) {
                pair(s->dc94, "dc94", "dc94_keeps", "dc9b");
                ok = ok && m.ports.add(0xDC94, 1, byte_ops(s, read_c9x, write_c9x), "second port control select") &&
                     m.ports.add(0xDC9B, 1, byte_ops(s, read_c9x, write_c9x), "second port control data");
            }
            if (c.contains("index_15c")) {
                s->active = by_index(c["index_15c"], "index_15c");
                ok = ok && m.ports.add(0x15C, 2, byte_ops(s, read_15c, write_15c), "configuration index 0x15C");
            }
            if (c.contains("index_398")) {
                s->regs_398 = by_index(c["index_398"], "index_398");
                ok = ok && m.ports.add(0x398, 2, byte_ops(s, read_398, write_398), "configuration index 0x398");
            }
        }
        if (profile.contains("superio")) {
            const auto &c = profile["superio"];
            auto io = std::make_shared<SuperIo>();
            // The default of 0 makes a missing address fail the same check as a bad one. The upper
            // limit is 0xFFFE because two ports are claimed, the last then being 0xFFFF.
            const std::uint64_t pm1 = profile_number(c.value("pm1_control", nlohmann::json("0x0")), "pm1_control");
            if (pm1 == 0 || pm1 > 0xFFFE) throw std::runtime_error("superio.pm1_control is not a port");
            io->pm1 = static_cast<std::uint16_t>(pm1);
            PortOps cfg;
            cfg.read = [io](std::uint16_t port, int) -> std::uint32_t {
                std::lock_guard lk(io->m);
                if (port == 0x2E) return io->index;
                if (io->index == 7) return io->ldn;
                // The address is split over two registers: for pm1 0x408, 0x64 reads 0x04 and 0x65
                // reads 0x08.
                if (io->ldn == 4 && io->index == 0x64) return io->pm1 >> 8;
                if (io->ldn == 4 && io->index == 0x65) return io->pm1 & 0xFF;
                return 0xFF;
            };
            // Only the index and the device selection can be written, so the PM1 address read here
            // keeps matching the range claimed below.
            cfg.write = [io](std::uint16_t port, int, std::uint32_t v) {
                std::lock_guard lk(io->m);
                if (port == 0x2E) io->index = static_cast<std::uint8_t>(v);
                else if (io->index == 7) io->ldn = static_cast<std::uint8_t>(v);
            };
            PortOps pm;
            pm.read = [](std::uint16_t, int) -> std::uint32_t { return 0; };
            // Compares the port where the write starts: with pm1 0x404, a byte write of 0x34 (0x20
            // | 5 << 2) to 0x405 is journalled. Other writes have no effect.
            pm.write = [&m, io](std::uint16_t port, int, std::uint32_t v) {
                // sleep enable with sleep type 5 in the control register's high byte
                if (port == io->pm1 + 1 && (v & 0xFF) == 0x34) m.journal.add("power", "", "soft-off");
            };
            ok = ok && m.ports.add(0x2E, 1, cfg, "super I/O index") && m.ports.add(0x2F, 1, cfg, "super I/O data") &&
                 m.ports.add(io->pm1, 2, pm, "ACPI PM1 control");
        }
        if (profile.contains("scan_chain")) {
            s->chain = hex(profile["scan_chain"].get<std::string>());
            ok = ok && m.ports.add(0xC63, 2, byte_ops(s, read_chain, write_chain), "slot scan chain");
        }
        if (!ok) {
            if (error) *error = "a legacy port overlaps another device's ports";
            return false;
        }
        return true;
    } catch (const std::exception &e) {
        if (error) *error = e.what();
        return false;
    }
}

// Time is worked out from the machine's wall clock, in UTC, at each data read, so nothing has to
// tick. Writes to 0x71 are dropped and cannot set the clock.
bool install_rtc_ports(Machine &m) {
    struct Rtc {
        std::mutex mu;
        std::uint8_t index = 0;
    };
    auto rtc = std::make_shared<Rtc>();
    Machine *machine = &m;
    PortOps ops{[rtc, machine](std::uint16_t port, int) -> std::uint32_t {
                    std::lock_guard lk(rtc->mu);
                    if (port == 0x70) return rtc->index;
                    const std::time_t now = static_cast<std::time_t>(machine->clock.wall_seconds());
                    std::tm t{};
                    gmtime_r(&now, &t);
                    int v;
                    // Bit 7 of the index is not part of the register number: 0x84 reads the hours
                    // just as 4 does.
                    switch (rtc->index & 0x7F) {
                    case 0: v = t.tm_sec; break;
                    case 2: v = t.tm_min; break;
                    case 4: v = t.tm_hour; break;
                    case 7: v = t.tm_mday; break;
                    case 8: v = t.tm_mon + 1; break;
                    case 9: v = t.tm_year % 100; break;
                    default: return 0;
                    }
                    // Packed as BCD: 59 seconds reads 0x59, and a tm_year of 125, cut to 25, reads
                    // 0x25.
                    return static_cast<std::uint32_t>((v / 10) << 4 | (v % 10));
                },
                [rtc](std::uint16_t port, int, std::uint32_t value) {
                    std::lock_guard lk(rtc->mu);
                    if (port == 0x70) rtc->index = static_cast<std::uint8_t>(value);
                }};
    return m.ports.add(0x70, 2, ops, "real-time clock");
}

}  // namespace sim
