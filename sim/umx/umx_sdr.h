// The simulated controller's SDR repository built from a profile's sensor
// list ("controller.sensors"), one entry per record, in order:
//   {"kind": "temperature" | "fan" | "supply" | "meter" | "blade" | "uid",
//    "number": N, "entity": E, "instance": I, "index": feature index,
//    "threshold": upper critical (temperature), "max": normal maximum (fan),
//    "reading": R, "state": S, "flags": F (Get Sensor Reading, flags 0xC0),
//    optional "length" (record length byte, 59), "type", "ertc", "mask",
//    "units", "m", "b", "b_exp", "r_exp", "name", "zone_instance",
//    "external" (true), "reaction", "red_reaction", "group", "descriptor",
//    "extension": false (no OEM extension)}
//   {"kind": "container", "number": N, "entity": E, "instance": I, "state": S}
//   {"kind": "association", "entity": E, "instance": I,
//    "members": [[E, I], ...] (up to 4) | "ranges": [[E1, I1, E2, I2], ...] (up to 2)}
//   {"kind": "header", "version": [a, b, c, d], "table_length": L, "name": "text" (the 0x3B form)}
// Record ids follow the position in the repository (after any raw "sdr"
// records, whose count is `first_id`).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct UmxSensorReading {
    std::uint8_t reading = 0, flags = 0xC0;
    std::uint16_t state = 0;
};

struct UmxRepository {
    std::vector<std::vector<std::uint8_t>> records;
    std::map<int, std::vector<std::uint8_t>> extensions;   // by record id low byte
    std::map<std::uint8_t, UmxSensorReading> readings;     // by sensor number
};

// Fills `out` from the list; false with `error` set on a bad entry.
bool umx_build_repository(const nlohmann::json &sensors, std::size_t first_id, UmxRepository *out,
                          std::string *error);

}  // namespace sim
