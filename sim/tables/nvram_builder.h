// Builder of a Dravin power supply's configuration NVRAM image (256 bytes,
// records in the style of Plug and Play resource data): the serial number
// item (large item 0x8D, sub-type 0x3D) at byte 0, a reserved large item,
// the three-byte AutoRev item at byte 53, a reserved small item, the
// configuration block item (0x8D, sub-type 0x1F) at byte 62 with the block
// from byte 66 (so the model code is NVRAM bytes 107-109 and the version
// 110-111), and the end tag behind the block.
//
// Profile form (the "nvram" key of a "dravin" device of "asic.devices"):
//   "nvram": {"serial": "text", "model": "0x0a1010", "revision": 1,
//             "version": [6, 22], "autorev": "A01",
//             "ratings": [[180, 720], [90, 470]],               volts, watts
//             "channels": [[3300, 20, 20, 48, 8, 0, 100, 37, 37], ...],
//                 millivolts, low and high tolerance, multiplier, shift,
//                 offset, second multiplier, surge and working amperes
//             "temps": [[480, 48, 8, 35]],                      divisor, multiplier, shift, offset
//             "fans": [2],                                      type bytes
//             "line": [90, 264],
//             "overrides": {"62": "0x00", ...}}                 bytes set last (malformed images)
//   every key optional; the defaults are the first built-in image's values.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/tables/shaft_builder.h"

namespace sim::tables {

struct DravinChannelRecord {
    std::uint16_t millivolts = 3300;
    std::uint8_t low_tolerance = 20, high_tolerance = 20;
    std::uint8_t multiplier = 48, shift = 8, offset = 0;
    std::uint16_t multiplier2 = 100;
    std::uint8_t surge = 37, working = 37;
};

struct DravinTempRecord {
    std::uint16_t divisor = 480;
    std::uint8_t multiplier = 48, shift = 8, offset = 35;
};

struct DravinNvram {
    std::string serial = "DRAVIN-SERIAL-00000000";   // up to 22 characters, then the terminator
    std::uint32_t model = 0x0A1010;                  // 24 bits
    std::uint8_t revision = 1;
    std::array<std::uint8_t, 2> version = {6, 22};
    std::string autorev = "A01";
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ratings = {{180, 720}, {90, 470}};
    std::vector<DravinChannelRecord> channels = {
        {3300, 20, 20, 48, 8, 0, 100, 37, 37}, {5100, 30, 30, 48, 8, 0, 133, 39, 39},
        {12250, 50, 50, 48, 8, 0, 301, 37, 37}};
    std::vector<DravinTempRecord> temps = {{}};
    std::vector<std::uint8_t> fans = {2};
    std::uint16_t line_low = 90, line_high = 264;
    std::map<int, std::uint8_t> overrides;
};

constexpr int DRAVIN_BLOCK_ITEM = 62;   // the block item's head; the block starts 4 bytes on

// The 256-byte image (a block too long for the image is cut at its end).
Bytes dravin_nvram(const DravinNvram &n);
bool dravin_nvram_from_json(const nlohmann::json &j, DravinNvram *out, std::string *error);

}  // namespace sim::tables
