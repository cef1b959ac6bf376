// The simulated controller's SDR repository from a sensor list.
#include "sim/umx/umx_sdr.h"

#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// Turns a JSON sensor list into byte records, extension blocks and initial readings.
// umx_build_repository walks the list once, gives each entry the next id and picks a record
// builder by its kind; sensor kinds also draw on kKinds for defaults. The builders read their
// numeric keys mostly through num, which throws on bad input, and one catch at the end turns a
// throw into a false return. Results go into the caller's repository as they are made, so after a
// failure the entries before the bad one are still there.
long num(const nlohmann::json &e, const char *key, long fallback, long lo, long hi) {
    if (!e.contains(key)) return fallback;
    const auto &v = e[key];
    long x;
    // Base 0 lets a string carry its own radix: "0x1D" gives 29 and "29" gives the same. Text with
    // no number makes stol throw, which ends the build like a range error.
    if (v.is_number_integer()) x = v.get<long>();
    else if (v.is_string()) x = std::stol(v.get<std::string>(), nullptr, 0);
    else throw std::runtime_error(std::string("sensors: ") + key + " is not a number");
    if (x < lo || x > hi) throw std::runtime_error(std::string("sensors: ") + key + " out of range");
    return x;
}

// The range spans signed and unsigned bytes, so -1 and 255 both store 0xFF.
std::uint8_t b8(const nlohmann::json &e, const char *key, long fallback) {
    return static_cast<std::uint8_t>(num(e, key, fallback, -128, 255));
}

// Values used when an entry leaves the key out. The feature byte has no key of its own and comes
// only from here.
struct KindDefaults {
    const char *kind;
    std::uint8_t type, ertc, entity, feature;   // feature: extension byte 41
};
constexpr KindDefaults kKinds[] = {
    {"temperature", 0x01, 0x01, 0x03, 2}, {"fan", 0x04, 0x01, 0x1D, 3}, {"supply", 0x08, 0x6F, 0x0A, 4},
    {"uid", 0xC0, 0x6F, 0x17, 5},         {"blade", 0x28, 0x6F, 0x17, 8}, {"meter", 0x03, 0x01, 0x15, 10},
};

// Writes the id low byte first, so 0x0123 becomes 23 01.
void id_of(std::vector<std::uint8_t> &r, std::size_t id) {
    r[0] = static_cast<std::uint8_t>(id);
    r[1] = static_cast<std::uint8_t>(id >> 8);
    r[2] = 0x51;
}

// Splits a 10-bit two's complement value: -2 is 0x3FE, giving low byte 0xFE and 0xC0 in the top
// two bits of the high byte. The other six bits of the high byte are kept.
void ten_bit(std::uint8_t *low, std::uint8_t *high, long v) {
    const unsigned u = static_cast<unsigned>(v) & 0x3FF;
    *low = static_cast<std::uint8_t>(u);
    *high = static_cast<std::uint8_t>((*high & 0x3F) | (u >> 8) << 6);
}

// Builds a sensor or container record; k is null for a container, which then takes the fixed
// fallbacks.
std::vector<std::uint8_t> full_record(const nlohmann::json &e, const KindDefaults *k, std::size_t id, bool container) {
    const long length = num(e, "length", 59, 0, 250);
    // The length byte does not count the 5 header bytes, so the default 59 makes a 64-byte record.
    std::vector<std::uint8_t> r(static_cast<std::size_t>(5 + length), 0);
    std::vector<std::uint8_t> body(69, 0);   // laid out whole, cut to the length
    id_of(body, id);
    body[3] = 1;
    body[4] = static_cast<std::uint8_t>(length);
    body[5] = 0x20;
    body[7] = b8(e, "number", 0);
    body[8] = b8(e, "entity", k ? k->entity : 0x0A);
    const std::uint8_t instance = static_cast<std::uint8_t>(num(e, "instance", 1, 0, 127));
    // Instance is held to 7 bits so that the top bit is free to mark a container: 1 becomes 0x81.
    body[9] = static_cast<std::uint8_t>(instance | (container ? 0x80 : 0));
    body[10] = 0x7F;
    body[11] = 0x68;
    body[12] = b8(e, "type", k ? k->type : 0x0B);
    body[13] = b8(e, "ertc", k ? k->ertc : 0x0B);
    const long mask = num(e, "mask", 0x7FFF, 0, 0xFFFF);
    body[18] = static_cast<std::uint8_t>(mask);
    body[19] = static_cast<std::uint8_t>(mask >> 8);
    body[20] = b8(e, "units", 0);
    ten_bit(&body[24], &body[25], num(e, "m", 1, -512, 511));
    ten_bit(&body[26], &body[27], num(e, "b", 0, -512, 511));
    // Two signed 4-bit exponents share the byte: r_exp -1 and b_exp 2 give 0xF2.
    body[29] = static_cast<std::uint8_t>((num(e, "r_exp", 0, -8, 7) & 15) << 4 | (num(e, "b_exp", 0, -8, 7) & 15));
    body[34] = b8(e, "max", 0);
    body[37] = b8(e, "threshold", 0);
    body[46] = b8(e, "zone_instance", instance);
    const std::string name = e.value("name", std::string{});
    // Sixteen characters fill bytes 48 to 63, which is just where a record of the default length
    // ends.
    const std::size_t n = name.size() < 16 ? name.size() : 16;
    body[47] = static_cast<std::uint8_t>(0xC0 | n);
    std::memcpy(body.data() + 48, name.data(), n);
    // A shorter length cuts off the tail, name included; a length above 64 leaves zeros after byte
    // 68.
    std::memcpy(r.data(), body.data(), r.size() < body.size() ? r.size() : body.size());
    return r;
}

std::vector<std::uint8_t> extension(const nlohmann::json &e, const KindDefaults &k) {
    std::vector<std::uint8_t> x(64, 0);
    const long index = num(e, "index", 0, 0, 63);
    const long red = num(e, "red_reaction", 0, 0, 0xFFFF), reaction = num(e, "reaction", 0, 0, 0xFFFF);
    const long group = num(e, "group", 0, 0, 0xFFFF), descriptor = num(e, "descriptor", 0, 0, 0xFFFF);
    x[20] = static_cast<std::uint8_t>(red), x[21] = static_cast<std::uint8_t>(red >> 8);
    x[22] = static_cast<std::uint8_t>(reaction), x[23] = static_cast<std::uint8_t>(reaction >> 8);
    x[24] = static_cast<std::uint8_t>(group), x[25] = static_cast<std::uint8_t>(group >> 8);
    x[41] = k.feature;
    x[42] = static_cast<std::uint8_t>(descriptor), x[43] = static_cast<std::uint8_t>(descriptor >> 8);
    // Index takes bits 2 to 7 and the external flag bit 0, so index 5 with the flag gives 0x15.
    // The limit of 63 keeps the shifted index within the byte.
    x[47] = static_cast<std::uint8_t>(index << 2 | (e.value("external", true) ? 1 : 0));
    return x;
}

std::vector<std::uint8_t> association(const nlohmann::json &e, std::size_t id) {
    std::vector<std::uint8_t> r(16, 0);
    id_of(r, id);
    r[3] = 8;
    r[4] = 11;
    r[5] = b8(e, "entity", 0x0A);
    r[6] = static_cast<std::uint8_t>(num(e, "instance", 1, 0, 127) | 0x80);
    const bool ranges = e.contains("ranges");
    r[7] = ranges ? 0x80 : 0;
    // One arm is an element and the other a temporary, so the result is a copy that the const
    // reference keeps alive until the function returns.
    const auto &list = ranges ? e["ranges"] : e.value("members", nlohmann::json::array());
    // Both forms fill at most 8 bytes, 2 x 4 or 4 x 2, which is the room left after byte 7. The
    // two size checks below keep the writes inside the record.
    const std::size_t width = ranges ? 4 : 2, most = ranges ? 2 : 4;
    if (!list.is_array() || list.size() > most) throw std::runtime_error("sensors: too many association members");
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_array() || list[i].size() != width) throw std::runtime_error("sensors: bad association member");
        for (std::size_t j = 0; j < width; ++j) r[8 + i * width + j] = static_cast<std::uint8_t>(list[i][j].get<int>());
    }
    return r;
}

// A name selects the 64-byte form; without one the record is 18 bytes and ends right after the
// fixed fields.
std::vector<std::uint8_t> header(const nlohmann::json &e, std::size_t id) {
    const bool named = e.contains("name");
    std::vector<std::uint8_t> r(named ? 5 + 0x3B : 5 + 13, 0);
    id_of(r, id);
    r[3] = 0xC0;
    r[4] = named ? 0x3B : 13;
    const auto version = e.value("version", nlohmann::json::array({1, 0, 1, 0}));
    // Missing version parts stay zero and parts after the fourth are ignored.
    for (std::size_t i = 0; i < 4 && i < version.size(); ++i) r[8 + i] = static_cast<std::uint8_t>(version[i].get<int>());
    const long length = num(e, "table_length", 0, 0, 0x7FFFFFFF);
    for (int i = 0; i < 4; ++i) r[12 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    if (named) {
        const std::string name = e["name"].get<std::string>();
        std::memcpy(r.data() + 18, name.data(), name.size() < 32 ? name.size() : 32);
    }
    return r;
}

// An entry without a number gets no reading. When two entries share a number, the later one
// replaces the whole reading.
void reading_of(const nlohmann::json &e, UmxRepository *out) {
    if (!e.contains("number")) return;
    UmxSensorReading &s = out->readings[b8(e, "number", 0)];
    s.reading = b8(e, "reading", 0);
    s.flags = b8(e, "flags", 0xC0);
    s.state = static_cast<std::uint16_t>(num(e, "state", 0, 0, 0xFFFF));
}

}  // namespace

bool umx_build_repository(const nlohmann::json &sensors, std::size_t first_id, UmxRepository *out,
                          std::string *error) {
    try {
        if (!sensors.is_array()) throw std::runtime_error("sensors: not a list");
        std::size_t id = first_id;
        for (const auto &e : sensors) {
            const std::string kind = e.value("kind", std::string{});
            if (kind == "container") {
                out->records.push_back(full_record(e, nullptr, id, true));
                reading_of(e, out);
            } else if (kind == "association") {
                out->records.push_back(association(e, id));
            } else if (kind == "header") {
                out->records.push_back(header(e, id));
            } else {
                const KindDefaults *k = nullptr;
                for (const auto &d : kKinds)
                    if (kind == d.kind) k = &d;
                if (!k) throw std::runtime_error("sensors: unknown kind \"" + kind + "\"");
                out->records.push_back(full_record(e, k, id, false));
                // Only the low byte of the id is the key, so record 0x105 is filed under 5.
                if (e.value("extension", true)) out->extensions[static_cast<int>(id & 0xFF)] = extension(e, *k);
                reading_of(e, out);
            }
            ++id;
        }
    } catch (const std::exception &ex) {
        if (error) *error = ex.what();
        return false;
    } catch (...) {
        if (error) *error = "sensors: bad entry";
        return false;
    }
    return true;
}

}  // namespace sim
