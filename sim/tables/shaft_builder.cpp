// SHAFT and patch table builders.
#include "sim/tables/shaft_builder.h"

#include <fstream>
#include <stdexcept>

#include "sim/tables/smbios_builder.h"

namespace sim::tables {

namespace {

// Stores the low 16 bits, low byte first, and drops the rest; put32 relies on that when it passes
// the full value for its first half.
void put16(Bytes &b, std::uint32_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
void put32(Bytes &b, std::uint32_t v) {
    put16(b, v);
    put16(b, v >> 16);
}
void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

// Strings are read with base 0, so "0xCA0" is hexadecimal and a leading zero means octal. Trailing
// text, booleans and fractions are refused by an exception, which table_from_json turns into its
// error text.
std::uint32_t num(const nlohmann::json &j) {
    if (j.is_number_integer() || j.is_number_unsigned()) return j.get<std::uint32_t>();
    if (j.is_string()) {
        const std::string s = j.get<std::string>();
        std::size_t used = 0;
        const unsigned long v = std::stoul(s, &used, 0);
        if (used != s.size()) throw std::runtime_error("bad number: " + s);
        return std::uint32_t(v);
    }
    throw std::runtime_error("expected a number");
}
// The default stands in for an absent key only; a key with an unusable value still throws.
std::uint32_t num_or(const nlohmann::json &j, const char *key, std::uint32_t dflt) {
    return j.contains(key) ? num(j[key]) : dflt;
}
Bytes hex_of(const nlohmann::json &j, const char *key) {
    return j.contains(key) ? from_hex(j[key].get<std::string>()) : Bytes{};
}

// The key that is present selects the kind, tested in the order written here, so an object with
// two such keys yields the first one tested. The named kinds supply their own type and, except for
// "asic", their own sub-type; the last branch takes both from the profile.
Record record_from_json(const nlohmann::json &r) {
    if (r.contains("revision")) {
        const auto &v = r["revision"];
        return revision_record(std::uint16_t(num_or(v, "version", 0)), v.value("family", std::string()));
    }
    if (r.contains("nmi")) {
        std::vector<std::uint32_t> regs;
        if (r["nmi"].contains("registers"))
            for (auto &x : r["nmi"]["registers"]) regs.push_back(num(x));
        return nmi_record(std::uint8_t(num_or(r["nmi"], "kind", 0)), regs);
    }
    Record out;
    if (r.contains("asic")) {
        out.type = 1;
        // The sub-type is the first data byte, ahead of the bytes given in hex.
        out.data.push_back(std::uint8_t(num(r["asic"].at("sub"))));
        append(out.data, hex_of(r["asic"], "bytes"));
    } else if (r.contains("mca")) {
        out.type = 4;
        out.data.push_back(1);
        append(out.data, from_hex(r["mca"].get<std::string>()));
    } else if (r.contains("blowout")) {
        out.type = 5;
        out.data = {1, std::uint8_t(num(r["blowout"]))};
    } else if (r.contains("fixed") || r.contains("var")) {
        // Both patch forms have the same keys; they differ in the builder that lays them out.
        const auto &p = r.contains("fixed") ? r["fixed"] : r["var"];
        const Bytes e = hex_of(p, "expected"), n = hex_of(p, "new");
        out = r.contains("fixed") ? fixed_patch(std::uint16_t(num(p.at("offset"))), e, n)
                                  : var_patch(std::uint16_t(num(p.at("offset"))), e, n);
    } else {
        out.type = std::uint8_t(num(r.at("type")));
        out.data = hex_of(r, "data");
    }
    // The builder's flags stay unless the profile names others.
    out.flags = std::uint8_t(num_or(r, "flags", out.flags));
    // Changes just the length byte that record_bytes writes; the data keeps its real size.
    if (r.contains("length")) out.length = int(num(r["length"]));
    return out;
}

// Only "type" is required. Defaults must match those of the Feature struct, so that a feature from
// JSON and one built in code come out alike.
Feature feature_from_json(const nlohmann::json &f) {
    Feature out;
    out.type = std::uint8_t(num(f.at("type")));
    out.flags = std::uint8_t(num_or(f, "flags", 1));
    out.id = std::uint8_t(num_or(f, "id", 0));
    out.sub = std::uint8_t(num_or(f, "sub", 0));
    out.location = std::uint16_t(num_or(f, "location", 0));
    if (f.contains("delays"))
        for (int i = 0; i < 3; ++i) out.delays[i] = std::uint8_t(num(f["delays"].at(i)));
    out.count = std::uint8_t(num_or(f, "count", 1));
    out.red_group = std::uint16_t(num_or(f, "red_group", 0));
    out.reaction = std::uint16_t(num_or(f, "reaction", 0));
    out.red_reaction = std::uint16_t(num_or(f, "red_reaction", 0));
    if (f.contains("params"))
        for (int i = 0; i < 2; ++i) out.params[i] = std::uint8_t(num(f["params"].at(i)));
    out.fields = hex_of(f, "fields");
    if (f.contains("mechanisms"))
        for (auto &m : f["mechanisms"]) {
            // A mechanism has no defaults for slot, kind and sub: at() throws when one is absent.
            Mechanism mech;
            mech.slot = std::uint8_t(num(m.at("slot")));
            mech.kind = std::uint8_t(num(m.at("kind")));
            mech.sub = std::uint8_t(num(m.at("sub")));
            mech.payload = hex_of(m, "payload");
            out.mechanisms.push_back(std::move(mech));
        }
    // Left at -1 without these keys, which tells feature_bytes to compute the two bytes.
    if (f.contains("length")) out.length = int(num(f["length"]));
    if (f.contains("fixed")) out.fixed = int(num(f["fixed"]));
    return out;
}

}  // namespace

// hi holds the first digit of a pair, or -1 between pairs. For "1F" it becomes 1, then 1 << 4 | 15
// gives 31. Separators are skipped without touching hi, so "1 F" is the same byte.
Bytes from_hex(const std::string &hex) {
    Bytes out;
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == '\n' || c == '\t' || c == ':') continue;
        else throw std::runtime_error(std::string("bad hex digit: ") + c);
        if (hi < 0) hi = v;
        else {
            out.push_back(std::uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    // A digit without a partner means a mistyped string, so it is refused rather than padded.
    if (hi >= 0) throw std::runtime_error("odd number of hex digits");
    return out;
}

// Joins the lines with their comments removed and parses them in one go. Without a '#', find
// returns npos and substr keeps the whole line. Since blanks do not end a byte, a pair of digits
// may be split across two lines.
bool hex_file(const std::string &path, Bytes *out, std::string *error) {
    std::ifstream f(path);
    if (!f) {
        if (error) *error = "cannot open " + path;
        return false;
    }
    std::string line, hex;
    while (std::getline(f, line)) hex += line.substr(0, line.find('#')) + " ";
    // from_hex throws before the assignment, so *out is unchanged after bad input.
    try {
        *out = from_hex(hex);
        return true;
    } catch (const std::exception &e) {
        if (error) *error = path + ": " + e.what();
        return false;
    }
}

// Two lowercase digits per byte, the high one first, so 10 becomes "0a"; from_hex reads the result
// back unchanged.
std::string to_hex(const Bytes &b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (auto v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

// Lays out four head bytes, 16 common bytes, the kind fields and then the mechanisms. The parts
// are collected first because the head holds their sizes.
Bytes feature_bytes(const Feature &f) {
    Bytes common;
    common.push_back(f.id);
    common.push_back(f.sub);
    put16(common, f.location);
    for (auto d : f.delays) common.push_back(d);
    common.push_back(f.count);
    put16(common, f.red_group);
    put16(common, f.reaction);
    put16(common, f.red_reaction);
    common.push_back(f.params[0]);
    common.push_back(f.params[1]);
    Bytes mechs;
    // No payload size is written, so a reader has to know it from the mechanism's kind and sub.
    for (auto &m : f.mechanisms) {
        mechs.push_back(m.slot);
        mechs.push_back(m.kind);
        mechs.push_back(m.sub);
        append(mechs, m.payload);
    }
    // Neither length counts the four head bytes. With 4 bytes of fields and one mechanism with a
    // 5-byte payload, fixed is 16 + 4 = 20, the length is 20 + 8 = 28 and the record takes 32
    // bytes.
    const std::size_t fixed = common.size() + f.fields.size();
    Bytes out{f.type, f.flags, std::uint8_t(f.length >= 0 ? f.length : int(fixed + mechs.size())),
              std::uint8_t(f.fixed >= 0 ? f.fixed : int(fixed))};
    append(out, common);
    append(out, f.fields);
    append(out, mechs);
    return out;
}

// The length counts the data without the three head bytes. An override of 0 is used as given,
// since -1 is what asks for the computed value.
Bytes record_bytes(const Record &r) {
    Bytes out{r.type, r.flags, std::uint8_t(r.length >= 0 ? r.length : int(r.data.size()))};
    append(out, r.data);
    return out;
}

Bytes records_body(const std::vector<Record> &records) {
    Bytes out;
    for (auto &r : records) append(out, record_bytes(r));
    return out;
}

Bytes features_body(const std::vector<Feature> &features) {
    Bytes out;
    for (auto &f : features) append(out, feature_bytes(f));
    return out;
}

// A 9-byte header is followed by one 16-bit offset per region, the regions and the end signature;
// offsets count from the table start. One region with a 10-byte body starts at 9 + 2 = 11 and ends
// at 11 + 3 + 10 = 24, where the end signature goes. Overrides change the stated numbers, while
// the offsets and bodies follow the real sizes.
Bytes build_table(const Table &t) {
    const std::size_t n = t.regions.size();
    Bytes out(t.signature.begin(), t.signature.end());
    // Cuts or pads the signature to four characters, on which the fixed header size of 9 depends.
    out.resize(4, ' ');
    // The minor version comes first here, although the profile's "spec" lists the major one first.
    out.push_back(t.minor);
    out.push_back(t.major);
    std::size_t end = 9 + 2 * n;
    for (auto &r : t.regions) end += 3 + r.body.size();
    put16(out, std::uint32_t(int(end) + t.end_offset_delta));
    // An override alters this byte alone; the offset list still has one entry per region.
    out.push_back(std::uint8_t(t.num_regions >= 0 ? t.num_regions : int(n)));
    // This walk must add the same sizes as the loop that found the end, or the offsets would miss
    // their regions.
    std::size_t at = 9 + 2 * n;
    for (auto &r : t.regions) {
        put16(out, std::uint32_t(at));
        at += 3 + r.body.size();
    }
    for (auto &r : t.regions) {
        out.push_back(r.id);
        put16(out, std::uint32_t(r.length >= 0 ? r.length : int(r.body.size())));
        append(out, r.body);
    }
    // The end signature stands where the header says, even when that is off.
    const int sig_at = int(end) + t.end_offset_delta;
    // A large negative delta would make the copy below start in front of the buffer.
    if (sig_at < 0) throw std::runtime_error("end offset before the table");
    // Growing first gives the copy room. In the example, a delta of 4 leaves zeros at 24 to 27 and
    // the signature at 28; a delta of -4 puts it at 20, over the last four body bytes.
    if (out.size() < std::size_t(sig_at) + t.end.size()) out.resize(std::size_t(sig_at) + t.end.size(), 0);
    std::copy(t.end.begin(), t.end.end(), out.begin() + sig_at);
    return out;
}

// The family is stored with a closing zero. Version 0x0102 and family "P52" give the data 01 02 01
// 50 35 32 00.
Record revision_record(std::uint16_t version, const std::string &family) {
    Record r;
    r.type = 2;
    r.data = {1};
    put16(r.data, version);
    r.data.insert(r.data.end(), family.begin(), family.end());
    r.data.push_back(0);
    return r;
}

// The offset 9 is the three head bytes of record_bytes plus the six data bytes before the list, so
// a change to either must change it. Two registers give count 2 and list length 8. That length is
// a single byte, which limits the list to 63 registers.
Record nmi_record(std::uint8_t kind, const std::vector<std::uint32_t> &registers) {
    Record r;
    r.type = 3;
    // sub-type, kind, count, list length, unused, list offset (from the record start)
    r.data = {1, kind, std::uint8_t(registers.size()), std::uint8_t(4 * registers.size()), 0, 9};
    for (auto v : registers) put32(r.data, v);
    return r;
}

// The sub-type follows from the size of expected: 1 for one byte, 2 for two, 3 for other sizes. No
// separate size is written.
Record fixed_patch(std::uint16_t offset, const Bytes &expected, const Bytes &fresh) {
    Record r;
    r.type = 1;
    const std::size_t n = expected.size();
    r.data = {std::uint8_t(n == 1 ? 1 : n == 2 ? 2 : 3)};
    put16(r.data, offset);
    append(r.data, expected);
    append(r.data, fresh);
    return r;
}

// One 16-bit size, that of expected, stands for both runs of bytes, so fresh should be equally
// long.
Record var_patch(std::uint16_t offset, const Bytes &expected, const Bytes &fresh) {
    Record r;
    r.type = 2;
    r.data = {1};
    put16(r.data, offset);
    put16(r.data, std::uint32_t(expected.size()));
    append(r.data, expected);
    append(r.data, fresh);
    return r;
}

// The patch flag selects just the default signatures; the regions are read alike for both kinds of
// table. Values go into a local table, and *out is assigned once all of it has parsed.
bool table_from_json(const nlohmann::json &j, bool patch, Table *out, std::string *error) {
    try {
        Table t;
        t.signature = j.value("signature", std::string(patch ? "$SHP" : "$SHF"));
        t.end = j.value("end", std::string(patch ? "$ENDSHP" : "$ENDSHF"));
        if (j.contains("spec")) {
            t.major = std::uint8_t(num(j["spec"].at(0)));
            t.minor = std::uint8_t(num(j["spec"].at(1)));
        }
        if (j.contains("num_regions")) t.num_regions = int(num(j["num_regions"]));
        // Read directly as an int because it may be negative; unlike the other numbers it cannot
        // be a string.
        if (j.contains("end_offset_delta")) t.end_offset_delta = j["end_offset_delta"].get<int>();
        for (auto &rj : j.at("regions")) {
            Region r;
            r.id = std::uint8_t(num(rj.at("id")));
            // A region may combine several of these forms. Their bytes are joined in the order of
            // these tests, not in the order of the profile's keys.
            if (rj.contains("records"))
                for (auto &x : rj["records"]) append(r.body, record_bytes(record_from_json(x)));
            if (rj.contains("patches"))
                for (auto &x : rj["patches"]) append(r.body, record_bytes(record_from_json(x)));
            if (rj.contains("features"))
                for (auto &x : rj["features"]) append(r.body, feature_bytes(feature_from_json(x)));
            if (rj.contains("bytes")) append(r.body, from_hex(rj["bytes"].get<std::string>()));
            if (rj.contains("length")) r.length = int(num(rj["length"]));
            t.regions.push_back(std::move(r));
        }
        *out = std::move(t);
        return true;
    } catch (const std::exception &e) {
        if (error) *error = e.what();
        return false;
    }
}

// Works in place, and entries already in byte form are left alone, so a second run finds nothing
// to do. A profile without "rom" counts as success. After a failure, the tables converted before
// it stay converted.
bool expand_tables(nlohmann::json &profile, std::string *error) {
    if (!profile.is_object() || !profile.contains("rom")) return true;
    auto &rom = profile["rom"];
    try {
        for (const char *key : {"shaft", "shaft_patch"}) {
            if (!rom.contains(key) || !rom[key].contains("table")) continue;
            Table t;
            if (!table_from_json(rom[key]["table"], std::string(key) == "shaft_patch", &t, error)) return false;
            // Replaces any "bytes" already there; the structured form is then erased so that one
            // description remains.
            rom[key]["bytes"] = to_hex(build_table(t));
            rom[key].erase("table");
        }
        if (rom.contains("sit") && rom["sit"].contains("records")) {
            // Here "records" is the structured key, and the bytes are the SIT records one after
            // the other.
            rom["sit"]["bytes"] = to_hex(sit_records_from_json(rom["sit"]["records"]));
            rom["sit"].erase("records");
        }
        if (rom.contains("smbios") && rom["smbios"].contains("structures"))
            for (auto &s : rom["smbios"]["structures"])
                if (s.is_object()) s = to_hex(smbios_structure_from_json(s));
        return true;
    } catch (const std::exception &e) {
        if (error) *error = e.what();
        return false;
    }
}

}  // namespace sim::tables
