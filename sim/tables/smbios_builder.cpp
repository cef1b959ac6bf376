// SMBIOS structure and SIT record builders.
#include "sim/tables/smbios_builder.h"

#include <stdexcept>

#include "sim/tables/shaft_builder.h"

namespace sim::tables {

namespace {

// Appends in the byte order of SMBIOS, low byte first.
void put16(Bytes &b, std::uint32_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
// Overwrites two bytes that must already exist; b is not grown, so callers size their buffer
// first.
void set16(Bytes &b, std::size_t at, std::uint32_t v) {
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}

// Booleans count as 1 and 0, so flags such as "boot" and "populated" can be written as true or
// false. Strings are read with base 0, which allows "0x12".
std::uint32_t num(const nlohmann::json &j) {
    if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
    if (j.is_number_integer() || j.is_number_unsigned()) return j.get<std::uint32_t>();
    if (j.is_string()) return std::uint32_t(std::stoul(j.get<std::string>(), nullptr, 0));
    throw std::runtime_error("expected a number");
}
std::uint32_t num_or(const nlohmann::json &j, const char *key, std::uint32_t dflt) {
    return j.contains(key) ? num(j[key]) : dflt;
}

}  // namespace

// The length byte covers the 4-byte head and the formatted part, not the strings. Formatted fields
// refer to strings by number, starting at 1, so the order of the list matters.
Bytes smbios_structure(std::uint8_t type, std::uint16_t handle, const Bytes &formatted,
                       const std::vector<std::string> &strings) {
    Bytes out{type, std::uint8_t(4 + formatted.size())};
    put16(out, handle);
    out.insert(out.end(), formatted.begin(), formatted.end());
    for (auto &s : strings) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }
    // The string area ends with two zeros. With strings present, the last one's terminator is the
    // first of them; without any, it has to be added here. Two formatted bytes and no strings give
    // length 6 and 8 bytes in all.
    if (strings.empty()) out.push_back(0);
    out.push_back(0);
    return out;
}

// Builds a type 4 structure. Offsets are written as in the SMBIOS layout, which counts the 4-byte
// head; f starts behind that head, hence the subtraction of 4 throughout.
Bytes smbios_processor(const SmbProcessor &p) {
    Bytes f(0x20 - 4, 0);   // the 2.3 layout: bytes 4-31
    auto at = [&](int off) -> std::uint8_t & { return f[off - 4]; };
    at(5) = 3;   // central processor
    at(6) = p.family;
    // String number 1, or 0 for no string; it must agree with the list filled below.
    at(7) = p.maker.empty() ? 0 : 1;
    set16(f, 18 - 4, p.clock);
    // Offset 20 is the maximum speed and 22 the current one; the simulated processor runs at its
    // maximum.
    set16(f, 20 - 4, p.speed);
    set16(f, 22 - 4, p.speed);
    // Bit 6 marks the socket as populated and the low bits value 1 means enabled; an empty socket
    // is all zeros.
    at(24) = p.populated ? 0x41 : 0x00;
    // In the three cache fields a handle names a cache structure, and 0xFFFF means that none is
    // given.
    set16(f, 26 - 4, 0xFFFF);   // first-level cache
    set16(f, 28 - 4, p.l2);
    set16(f, 30 - 4, p.l3);
    std::vector<std::string> strings;
    if (!p.maker.empty()) strings.push_back(p.maker);
    return smbios_structure(4, p.handle, f, strings);
}

// Builds a type 7 structure, whose handle a processor's l2 or l3 can name. The same size is stored
// as maximum and as installed.
Bytes smbios_cache(std::uint16_t handle, std::uint8_t mode, std::uint16_t size, std::uint8_t speed,
                   std::uint8_t level) {
    // The level is stored minus one in three bits, so 0 or 9 would spill into other bits. Mode 1
    // and level 2 give 0x0080 | 0x0100 | 1 = 0x0181.
    if (level < 1 || level > 8) throw std::runtime_error("a cache level is 1 to 8");
    Bytes f(0x13 - 4, 0);
    // enabled, operational mode, level
    set16(f, 5 - 4, 0x0080 | std::uint32_t(mode & 3) << 8 | std::uint32_t(level - 1));
    set16(f, 7 - 4, size);
    set16(f, 9 - 4, size);
    f[15 - 4] = speed;
    return smbios_structure(7, handle, f);
}

// type4 is the handle of the processor structure this one belongs to, so it must equal the handle
// given to smbios_processor. The six bytes are packed without gaps, which gives a length byte of
// 10.
Bytes smbios_qx_processor(std::uint16_t handle, std::uint16_t type4, std::uint8_t apic, bool boot, std::uint8_t slot,
                          std::uint8_t socket) {
    Bytes f;
    put16(f, type4);
    f.push_back(apic);
    f.push_back(boot ? 1 : 0);
    f.push_back(slot);
    f.push_back(socket);
    return smbios_structure(197, handle, f);
}

// Tied to its processor by type4, as in smbios_qx_processor; the value follows directly.
Bytes smbios_tcontrol(std::uint16_t handle, std::uint16_t type4, std::uint8_t value) {
    Bytes f;
    put16(f, type4);
    f.push_back(value);
    return smbios_structure(211, handle, f);
}

Bytes smbios_amd_offset(std::uint16_t handle, std::uint16_t type4, std::uint8_t offset) {
    Bytes f;
    put16(f, type4);
    f.push_back(offset);
    return smbios_structure(217, handle, f);
}

// Carries no processor handle, unlike the structures above.
Bytes smbios_mca_threshold(std::uint16_t handle, std::uint8_t flags, std::uint8_t threshold) {
    return smbios_structure(215, handle, Bytes{flags, threshold});
}

// Builds a type 16 structure, to which memory devices refer by its handle.
Bytes smbios_memory_array(std::uint16_t handle, std::uint8_t location, std::uint32_t capacity_kb,
                          std::uint16_t devices) {
    Bytes f(15 - 4, 0);
    f[0] = location;
    f[1] = 3;   // system memory
    f[2] = 6;   // multi-bit ECC
    // Four bytes, lowest first, at offsets 7 to 10: 1048576 KB (0x100000) becomes 00 00 10 00.
    for (int i = 0; i < 4; ++i) f[3 + i] = std::uint8_t(capacity_kb >> (8 * i));
    // 0xFFFE says that no error information structure is provided.
    set16(f, 11 - 4, 0xFFFE);
    // The count comes from the caller and is not compared with the devices actually built.
    set16(f, 13 - 4, devices);
    return smbios_structure(16, handle, f);
}

// Builds a type 17 structure; d.array must be the handle of its memory array. Fields not set here
// stay zero, which for the string numbers means no string.
Bytes smbios_memory_device(const SmbMemoryDevice &d) {
    Bytes f(27 - 4, 0);
    set16(f, 4 - 4, d.array);
    set16(f, 6 - 4, 0xFFFE);
    // Total width and data width get the same value.
    set16(f, 8 - 4, d.width);
    set16(f, 10 - 4, d.width);
    set16(f, 12 - 4, d.size);
    f[14 - 4] = d.form;
    f[15 - 4] = d.set;
    f[16 - 4] = d.locator.empty() ? 0 : 1;
    f[18 - 4] = d.type;
    set16(f, 21 - 4, d.speed);
    std::vector<std::string> strings;
    if (!d.locator.empty()) strings.push_back(d.locator);
    return smbios_structure(17, d.handle, f, strings);
}

// The first key found selects the builder, and its other settings come from the nested object.
// Without a known key the object is taken as a raw structure. Errors are thrown for expand_tables
// to report.
Bytes smbios_structure_from_json(const nlohmann::json &j) {
    if (j.contains("memory_array")) {
        const auto &a = j["memory_array"];
        return smbios_memory_array(std::uint16_t(num_or(a, "handle", 0)), std::uint8_t(num_or(a, "location", 3)),
                                   num_or(a, "capacity_kb", 0), std::uint16_t(num_or(a, "devices", 0)));
    }
    if (j.contains("memory_device")) {
        const auto &m = j["memory_device"];
        SmbMemoryDevice d;
        d.handle = std::uint16_t(num_or(m, "handle", 0));
        d.array = std::uint16_t(num_or(m, "array", 0));
        d.size = std::uint16_t(num_or(m, "size", 0));
        d.speed = std::uint16_t(num_or(m, "speed", 0));
        d.width = std::uint16_t(num_or(m, "width", 72));
        d.form = std::uint8_t(num_or(m, "form", 9));
        d.set = std::uint8_t(num_or(m, "set", 0));
        d.type = std::uint8_t(num_or(m, "type", 0x12));
        d.locator = m.value("locator", std::string());
        return smbios_memory_device(d);
    }
    if (j.contains("processor")) {
        const auto &p = j["processor"];
        SmbProcessor sp;
        sp.handle = std::uint16_t(num_or(p, "handle", 0));
        sp.family = std::uint8_t(num_or(p, "family", 11));
        // An explicitly empty maker gives a structure without strings, while an absent one gets
        // the default.
        sp.maker = p.value("maker", std::string("Intel"));
        sp.clock = std::uint16_t(num_or(p, "clock", 200));
        sp.speed = std::uint16_t(num_or(p, "speed", 3000));
        sp.populated = num_or(p, "populated", 1) != 0;
        sp.l2 = std::uint16_t(num_or(p, "l2", 0xFFFF));
        sp.l3 = std::uint16_t(num_or(p, "l3", 0xFFFF));
        return smbios_processor(sp);
    }
    if (j.contains("cache")) {
        const auto &c = j["cache"];
        // The handle is required here, since processors refer to caches by it.
        return smbios_cache(std::uint16_t(num(c.at("handle"))), std::uint8_t(num_or(c, "mode", 0)),
                            std::uint16_t(num_or(c, "size", 0)), std::uint8_t(num_or(c, "speed", 0)),
                            std::uint8_t(num_or(c, "level", 1)));
    }
    if (j.contains("qx_processor")) {
        const auto &q = j["qx_processor"];
        return smbios_qx_processor(std::uint16_t(num(q.at("handle"))), std::uint16_t(num(q.at("type4"))),
                                   std::uint8_t(num_or(q, "apic", 0)), num_or(q, "boot", 0) != 0,
                                   std::uint8_t(num_or(q, "slot", 0)), std::uint8_t(num_or(q, "socket", 0)));
    }
    if (j.contains("tcontrol")) {
        const auto &q = j["tcontrol"];
        return smbios_tcontrol(std::uint16_t(num(q.at("handle"))), std::uint16_t(num(q.at("type4"))),
                               std::uint8_t(num_or(q, "value", 0)));
    }
    if (j.contains("amd_offset")) {
        const auto &q = j["amd_offset"];
        return smbios_amd_offset(std::uint16_t(num(q.at("handle"))), std::uint16_t(num(q.at("type4"))),
                                 std::uint8_t(num_or(q, "offset", 0)));
    }
    if (j.contains("mca_threshold")) {
        const auto &q = j["mca_threshold"];
        return smbios_mca_threshold(std::uint16_t(num_or(q, "handle", 0)), std::uint8_t(num_or(q, "flags", 0)),
                                    std::uint8_t(num_or(q, "threshold", 0)));
    }
    std::vector<std::string> strings;
    if (j.contains("strings"))
        for (auto &s : j["strings"]) strings.push_back(s.get<std::string>());
    // "formatted" holds the bytes behind the 4-byte head, as the head is built from type, handle
    // and size.
    return smbios_structure(std::uint8_t(num(j.at("type"))), std::uint16_t(num_or(j, "handle", 0)),
                            j.contains("formatted") ? from_hex(j["formatted"].get<std::string>()) : Bytes{}, strings);
}

Bytes sit_record(std::uint8_t type, const Bytes &data) {
    // The size has to fit the single length byte.
    if (data.size() > 255) throw std::runtime_error("a SIT record holds at most 255 bytes");
    Bytes out{type, std::uint8_t(data.size())};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Packs all processors into one type 13 record with 13 bytes each. 19 of them take 247 bytes; a
// twentieth would make 260, which sit_record refuses.
Bytes sit_processor_map(const std::vector<SitProcessor> &cpus) {
    Bytes d;
    for (auto &c : cpus) {
        put16(d, c.speed);
        put16(d, c.clock);
        d.push_back(c.vendor & 7);
        // The family keeps the low four bits and bit 7 marks the boot processor: family 15 with
        // boot gives 0x8F.
        d.push_back(std::uint8_t((c.family & 0x0F) | (c.boot ? 0x80 : 0)));
        for (int i = 0; i < 6; ++i) d.push_back(0);   // no cache data
        // The slot is in the low half and the socket in the high half, so slot 2 and socket 1 give
        // 0x12.
        d.push_back(std::uint8_t((c.slot & 0x0F) | (c.socket & 0x0F) << 4));
    }
    return sit_record(13, d);
}

// The threshold is the last of eight data bytes; the others stay zero.
Bytes sit_system_division(std::uint8_t threshold) {
    Bytes d(8, 0);
    d[7] = threshold;
    return sit_record(15, d);
}

// Joins the records in profile order and adds no end marker; an empty list gives no bytes.
Bytes sit_records_from_json(const nlohmann::json &records) {
    Bytes out;
    for (auto &r : records) {
        Bytes one;
        if (r.contains("processor_map")) {
            std::vector<SitProcessor> cpus;
            for (auto &c : r["processor_map"]) {
                SitProcessor p;
                p.speed = std::uint16_t(num_or(c, "speed", 0));
                p.clock = std::uint16_t(num_or(c, "clock", 0));
                p.vendor = std::uint8_t(num_or(c, "vendor", 0));
                p.family = std::uint8_t(num_or(c, "family", 0));
                p.boot = num_or(c, "boot", 0) != 0;
                p.slot = std::uint8_t(num_or(c, "slot", 0));
                p.socket = std::uint8_t(num_or(c, "socket", 0));
                cpus.push_back(p);
            }
            one = sit_processor_map(cpus);
        } else if (r.contains("system_division")) {
            one = sit_system_division(std::uint8_t(num_or(r["system_division"], "threshold", 0)));
        } else {
            // The raw form requires a type; absent data gives a record of just its two head bytes.
            one = sit_record(std::uint8_t(num(r.at("type"))),
                             r.contains("data") ? from_hex(r["data"].get<std::string>()) : Bytes{});
        }
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

}  // namespace sim::tables
