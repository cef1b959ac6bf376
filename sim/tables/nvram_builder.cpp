// Builder of Dravin supply NVRAM images.
#include "sim/tables/nvram_builder.h"

#include <stdexcept>

namespace sim::tables {

namespace {
// The low byte goes first, so 3300 (0x0CE4) is stored as E4 0C.
void put16(Bytes &b, std::uint16_t v) {
    b.push_back(std::uint8_t(v & 0xFF));
    b.push_back(std::uint8_t(v >> 8));
}

// Takes a JSON integer, or a string whose prefix picks the base: "0x10" is 16, "010" is 8 and "10"
// is ten. The whole string must be used up, so "12V" is refused. A failure is thrown and becomes
// the false return of dravin_nvram_from_json; callers narrow the result to the width of their
// field.
std::uint64_t number(const nlohmann::json &j, const char *what) {
    if (j.is_number_unsigned() || j.is_number_integer()) return j.get<std::uint64_t>();
    if (j.is_string()) {
        const std::string s = j.get<std::string>();
        std::size_t used = 0;
        const std::uint64_t v = std::stoull(s, &used, 0);
        if (used == s.size()) return v;
    }
    throw std::runtime_error(std::string("bad number for nvram.") + what);
}
}  // namespace

// The fixed items go to absolute positions, while the block is collected apart in blk, because its
// lists vary in length and the item head needs the total. With the default values the block is 117
// bytes long, fills bytes 66 to 182 and puts the end tag at 183.
Bytes dravin_nvram(const DravinNvram &n) {
    Bytes img(256, 0);
    img[0] = 0x8D;
    // 23 counts the sub-type and 22 characters; the high length byte at 2 stays zero.
    img[1] = 23;
    img[3] = 0x3D;
    // A shorter serial leaves zeros behind it, and the limit of 22 keeps byte 26 zero as the
    // terminator.
    for (std::size_t i = 0; i < n.serial.size() && i < 22; ++i) img[4 + i] = std::uint8_t(n.serial[i]);
    // The head at 27 to 29 and its 23 bytes end at 52, right before the AutoRev item.
    img[27] = 0x82;   // reserved large item: 23 bytes after its 3-byte head
    img[28] = 23;
    img[53] = 0x73;   // small item type 14, three bytes
    for (std::size_t i = 0; i < 3 && i < n.autorev.size(); ++i) img[54 + i] = std::uint8_t(n.autorev[i]);
    // Head and data take bytes 57 to 61, which is what puts the block item at DRAVIN_BLOCK_ITEM.
    img[57] = 0x14;   // reserved small item type 2, four bytes

    // blk[i] lands in image byte 66 + i, so the revision at 40 is byte 106. These 46 bytes keep
    // their place; the counted lists behind them shift whatever follows.
    Bytes blk(46, 0);
    blk[40] = n.revision;
    blk[41] = std::uint8_t(n.model & 0xFF);
    blk[42] = std::uint8_t((n.model >> 8) & 0xFF);
    blk[43] = std::uint8_t((n.model >> 16) & 0xFF);
    blk[44] = n.version[0];
    blk[45] = n.version[1];
    blk.push_back(std::uint8_t(n.ratings.size()));
    for (const auto &r : n.ratings) put16(blk, r.first), put16(blk, r.second);
    blk.push_back(std::uint8_t(n.channels.size()));
    // A channel takes 14 bytes, the last three of them zero; a change of that size moves the
    // temperature, fan and line data.
    for (const auto &c : n.channels) {
        put16(blk, c.millivolts);
        blk.insert(blk.end(), {c.low_tolerance, c.high_tolerance, c.multiplier, c.shift, c.offset});
        put16(blk, c.multiplier2);
        blk.insert(blk.end(), {c.surge, c.working, 0, 0, 0});
    }
    blk.push_back(std::uint8_t(n.temps.size()));
    for (const auto &t : n.temps) {
        put16(blk, t.divisor);
        blk.insert(blk.end(), {t.multiplier, t.shift, t.offset});
    }
    blk.push_back(std::uint8_t(n.fans.size()));
    for (std::uint8_t f : n.fans) blk.insert(blk.end(), {f, 0});
    blk.insert(blk.end(), {0, 0});
    put16(blk, n.line_low);
    put16(blk, n.line_high);
    blk.insert(blk.end(), {0, 0, 0, 0});

    img[DRAVIN_BLOCK_ITEM] = 0x8D;
    img[DRAVIN_BLOCK_ITEM + 1] = std::uint8_t(blk.size() & 0xFF);
    img[DRAVIN_BLOCK_ITEM + 3] = 0x1F;
    std::size_t at = DRAVIN_BLOCK_ITEM + 4;
    // There is room for 190 bytes, from 66 to 255. A longer block loses its tail and gets no end
    // tag.
    for (std::size_t i = 0; i < blk.size() && at < img.size(); ++i) img[at++] = blk[i];
    if (at < img.size()) img[at] = 0x78;   // the end tag
    // Applied last so that a test can overwrite any byte, lengths and tags included; positions
    // outside the image are ignored.
    for (const auto &o : n.overrides)
        if (o.first >= 0 && o.first < 256) img[std::size_t(o.first)] = o.second;
    return img;
}

bool dravin_nvram_from_json(const nlohmann::json &j, DravinNvram *out, std::string *error) {
    try {
        // Parsing fills a local object that starts with the defaults, so a failure halfway leaves
        // *out as it was.
        DravinNvram n;
        if (!j.is_object()) throw std::runtime_error("nvram must be an object");
        if (j.contains("serial")) n.serial = j["serial"].get<std::string>();
        if (j.contains("model")) n.model = std::uint32_t(number(j["model"], "model") & 0xFFFFFF);
        if (j.contains("revision")) n.revision = std::uint8_t(number(j["revision"], "revision"));
        if (j.contains("version"))
            n.version = {std::uint8_t(number(j["version"].at(0), "version")),
                         std::uint8_t(number(j["version"].at(1), "version"))};
        if (j.contains("autorev")) n.autorev = j["autorev"].get<std::string>();
        if (j.contains("ratings")) {
            // A list that is present replaces the default one instead of extending it; an empty
            // list gives a count of zero.
            n.ratings.clear();
            for (const auto &r : j["ratings"])
                n.ratings.push_back({std::uint16_t(number(r.at(0), "ratings")), std::uint16_t(number(r.at(1), "ratings"))});
        }
        if (j.contains("channels")) {
            n.channels.clear();
            for (const auto &c : j["channels"]) {
                if (c.size() != 9) throw std::runtime_error("a channel has nine numbers");
                auto v = [&](int k) { return number(c.at(std::size_t(k)), "channels"); };
                n.channels.push_back({std::uint16_t(v(0)), std::uint8_t(v(1)), std::uint8_t(v(2)), std::uint8_t(v(3)),
                                      std::uint8_t(v(4)), std::uint8_t(v(5)), std::uint16_t(v(6)), std::uint8_t(v(7)),
                                      std::uint8_t(v(8))});
            }
        }
        if (j.contains("temps")) {
            n.temps.clear();
            for (const auto &t : j["temps"]) {
                if (t.size() != 4) throw std::runtime_error("a temperature sensor has four numbers");
                n.temps.push_back({std::uint16_t(number(t.at(0), "temps")), std::uint8_t(number(t.at(1), "temps")),
                                   std::uint8_t(number(t.at(2), "temps")), std::uint8_t(number(t.at(3), "temps"))});
            }
        }
        if (j.contains("fans")) {
            n.fans.clear();
            for (const auto &f : j["fans"]) n.fans.push_back(std::uint8_t(number(f, "fans")));
        }
        if (j.contains("line")) {
            n.line_low = std::uint16_t(number(j["line"].at(0), "line"));
            n.line_high = std::uint16_t(number(j["line"].at(1), "line"));
        }
        // JSON keys are strings, so positions are parsed here too, and "0x3E" means byte 62.
        if (j.contains("overrides"))
            for (const auto &[k, v] : j["overrides"].items())
                n.overrides[int(std::stoi(k, nullptr, 0))] = std::uint8_t(number(v, "overrides"));
        *out = n;
        return true;
    } catch (const std::exception &e) {
        if (error) *error = e.what();
        return false;
    }
}

}  // namespace sim::tables
