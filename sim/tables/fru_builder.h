// Builder of IPMI FRU images (Platform Management FRU Information Storage
// Definition, version 1): the common header, a product information area
// and multirecords, each with its zero checksum. The simulated supplies'
// EEPROMs are filled from it.
//
// Profile form (an "eeprom" device of "asic.devices" with a "fru" key):
//   "fru": {"manufacturer": "text", "product": "text", "model": "text",
//           "version": "text", "serial": "text", "size": 256}
//   every key optional; "size" pads the image with 0xFF.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/tables/shaft_builder.h"

namespace sim::tables {

// One field of the product area: its text and the type bits (7-6) of its
// type/length byte, 3 for 8-bit ASCII.
struct FruField {
    std::string text;
    std::uint8_t type = 3;
};

struct FruMultiRecord {
    std::uint8_t type = 0;
    Bytes data;
};

struct FruImage {
    // the product area's fields in order
    FruField manufacturer, product, model, version, serial, asset_tag, file_id;
    std::vector<FruMultiRecord> multirecords;
    std::size_t size = 0;   // padded with 0xFF up to this many bytes
};

// The image; texts are cut to the 63 bytes a field can hold.
Bytes fru_image(const FruImage &f);
// From the profile form above; false with a reason.
bool fru_from_json(const nlohmann::json &j, FruImage *out, std::string *error);

}  // namespace sim::tables
