// Builders of the simulated ROM's hardware description table (SHAFT) and
// its patch table. A table is described by regions of records; every
// length, count and signature is computed unless the description
// overrides it, which is how tests get malformed tables.
//
// Profile form ("rom": {"shaft": {"table": {...}}, "shaft_patch": {"table": {...}}}):
//   {"signature": "$SHF", "spec": [1, 0], "end": "$ENDSHF",       signature/end optional
//    "regions": [
//      {"id": 1, "records": [                                      SSR (and environment) records
//         {"revision": {"version": "0x0102", "family": "P52"}},
//         {"asic": {"sub": 1, "bytes": "hex after the sub-type"}},
//         {"nmi": {"kind": 1, "registers": ["0xCA0", ...]}},
//         {"mca": "hex"}, {"blowout": 1},
//         {"type": 9, "flags": 1, "data": "hex (from the sub-type on)"}]},
//      {"id": 2, "features": [{"type": "0x20", "id": 1, "sub": 1, "location": 0, "delays": [0, 0, 0],
//          "count": 1, "red_group": 0, "reaction": 0, "red_reaction": 0, "params": [0, 0],
//          "fields": "hex", "mechanisms": [{"slot": 1, "kind": "0x20", "sub": 2, "payload": "hex"}]}]},
//      {"id": 3, "records": [{"type": 1, "data": "01 10000000"}]}]}
//   Patch tables take "patches" in their data region: {"fixed": {"offset": 40, "expected": "hex", "new": "hex"}}
//   or {"var": {...}}; their SSR region takes {"revision": ...} as above.
// Overrides for malformed tables: a record's "length", a feature's "length"
// and "fixed", a region's "length", the table's "num_regions" and
// "end_offset_delta" (added to the computed end offset).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim::tables {

using Bytes = std::vector<std::uint8_t>;

struct Mechanism {
    std::uint8_t slot = 1;
    std::uint8_t kind = 0;
    std::uint8_t sub = 0;
    Bytes payload;
};

struct Feature {
    std::uint8_t type = 0;
    std::uint8_t flags = 1;
    std::uint8_t id = 0;
    std::uint8_t sub = 0;
    std::uint16_t location = 0;
    std::uint8_t delays[3] = {0, 0, 0};
    std::uint8_t count = 1;
    std::uint16_t red_group = 0;
    std::uint16_t reaction = 0;
    std::uint16_t red_reaction = 0;
    std::uint8_t params[2] = {0, 0};
    Bytes fields;                 // kind fields after the common data
    std::vector<Mechanism> mechanisms;
    int length = -1;              // overrides of the record's two length bytes
    int fixed = -1;
};

// A record of the SSR or environment region: [type, flags, length, data].
struct Record {
    std::uint8_t type = 0;
    std::uint8_t flags = 1;
    Bytes data;                   // from the sub-type on
    int length = -1;
};

struct Region {
    std::uint8_t id = 0;
    Bytes body;
    int length = -1;
};

struct Table {
    std::string signature = "$SHF";
    std::uint8_t major = 1, minor = 0;
    std::vector<Region> regions;
    std::string end = "$ENDSHF";
    int num_regions = -1;
    int end_offset_delta = 0;
};

Bytes feature_bytes(const Feature &f);
Bytes record_bytes(const Record &r);
Bytes records_body(const std::vector<Record> &records);
Bytes features_body(const std::vector<Feature> &features);
Bytes build_table(const Table &t);

// Records of the SSR region.
Record revision_record(std::uint16_t version, const std::string &family);
Record nmi_record(std::uint8_t kind, const std::vector<std::uint32_t> &registers);
// Patch records.
Record fixed_patch(std::uint16_t offset, const Bytes &expected, const Bytes &fresh);
Record var_patch(std::uint16_t offset, const Bytes &expected, const Bytes &fresh);

// From the profile form above; false with a reason.
bool table_from_json(const nlohmann::json &j, bool patch, Table *out, std::string *error);

// Replaces the structured "table" forms of the profile's ROM tables
// ("shaft", "shaft_patch", "sit", "smbios" structures) by the byte forms the
// firmware loads. False with a reason.
bool expand_tables(nlohmann::json &profile, std::string *error);

std::string to_hex(const Bytes &b);
Bytes from_hex(const std::string &hex);   // blanks allowed
// A hex file: '#' starts a comment that runs to the end of the line.
bool hex_file(const std::string &path, Bytes *out, std::string *error);

}  // namespace sim::tables
