// IPMI FRU image builder.
#include "sim/tables/fru_builder.h"

namespace sim::tables {

namespace {

constexpr std::uint8_t FRU_FORMAT = 1;
constexpr std::uint8_t END_OF_FIELDS = 0xC1;
// The length has six bits in a field's first byte, so 63 is the largest it can hold.
constexpr std::size_t MAX_FIELD = 63;
constexpr std::uint8_t LAST_RECORD = 0x80;
constexpr std::uint8_t RECORD_FORMAT = 0x02;

// The byte that brings the sum of [from, to) to zero modulo 256: 1, 0, 0, 0, 1 add up to 2, giving
// 0xFE.
std::uint8_t zero_sum(const Bytes &b, std::size_t from, std::size_t to) {
    std::uint8_t s = 0;
    for (std::size_t i = from; i < to; ++i) s = std::uint8_t(s + b[i]);
    return std::uint8_t(-s);
}

void field(Bytes &area, const FruField &f) {
    // Longer texts are cut silently. The type goes into the top two bits: type 3 with five
    // characters gives 0xC5.
    const std::size_t n = f.text.size() < MAX_FIELD ? f.text.size() : MAX_FIELD;
    area.push_back(std::uint8_t(f.type << 6 | n));
    area.insert(area.end(), f.text.begin(), f.text.begin() + std::ptrdiff_t(n));
}

// The product area: version, length in 8-byte units, language 0, the
// fields, the end marker, padding and the checksum.
Bytes product_area(const FruImage &f) {
    Bytes a = {FRU_FORMAT, 0, 0};
    for (const FruField *x : {&f.manufacturer, &f.product, &f.model, &f.version, &f.serial, &f.asset_tag, &f.file_id})
        field(a, *x);
    a.push_back(END_OF_FIELDS);
    while ((a.size() + 1) % 8) a.push_back(0);
    // The place for the checksum, which the padding left free. Seven empty fields make 11 bytes,
    // padded to 15 and 16 with this one, so the length byte becomes 2.
    a.push_back(0);
    a[1] = std::uint8_t(a.size() / 8);
    // Comes after the length is set, since the sum covers it.
    a.back() = zero_sum(a, 0, a.size() - 1);
    return a;
}

}  // namespace

Bytes fru_image(const FruImage &f) {
    Bytes b = {FRU_FORMAT, 0, 0, 0, 1, 0, 0, 0};   // the product area follows the header
    const Bytes area = product_area(f);
    b.insert(b.end(), area.begin(), area.end());
    // Header and product area are both multiples of 8, so the division is exact: 8 + 16 bytes give
    // 3. Without records the offset stays 0.
    if (!f.multirecords.empty()) b[5] = std::uint8_t(b.size() / 8);
    for (std::size_t i = 0; i < f.multirecords.size(); ++i) {
        const FruMultiRecord &r = f.multirecords[i];
        const std::size_t at = b.size();
        const bool last = i + 1 == f.multirecords.size();
        b.insert(b.end(), {r.type, std::uint8_t(RECORD_FORMAT | (last ? LAST_RECORD : 0)),
                           std::uint8_t(r.data.size()), 0, 0});
        b.insert(b.end(), r.data.begin(), r.data.end());
        // The data sum must be stored first, because the header sum on the next line includes it.
        b[at + 3] = zero_sum(b, at + 5, b.size());
        b[at + 4] = zero_sum(b, at, at + 4);
    }
    // Summed last, as the record offset in byte 5 isn't known earlier.
    b[7] = zero_sum(b, 0, 7);
    // Only ever grows the image; one already larger than the wanted size is left whole.
    if (b.size() < f.size) b.resize(f.size, 0xFF);
    return b;
}

bool fru_from_json(const nlohmann::json &j, FruImage *out, std::string *error) {
    if (!j.is_object()) {
        if (error) *error = "fru: an object expected";
        return false;
    }
    // Filled locally, so *out stays untouched if any key is refused.
    FruImage f;
    const std::pair<const char *, FruField *> keys[] = {{"manufacturer", &f.manufacturer}, {"product", &f.product},
                                                        {"model", &f.model},               {"version", &f.version},
                                                        {"serial", &f.serial}};
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool known = false;
        for (const auto &k : keys)
            if (it.key() == k.first) {
                if (!it.value().is_string()) {
                    if (error) *error = std::string("fru.") + k.first + ": a text expected";
                    return false;
                }
                k.second->text = it.value().get<std::string>();
                known = true;
            }
        if (it.key() == "size") {
            // The unsigned test rejects negative numbers and fractions before the value is read.
            if (!it.value().is_number_unsigned() || it.value().get<std::size_t>() > 256) {
                if (error) *error = "fru.size: a number up to 256 expected";
                return false;
            }
            f.size = it.value().get<std::size_t>();
            known = true;
        }
        if (!known) {
            if (error) *error = "fru: unknown key " + it.key();
            return false;
        }
    }
    *out = f;
    return true;
}

}  // namespace sim::tables
