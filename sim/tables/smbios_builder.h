// Builders of the SMBIOS structures and system information table records
// the driver reads: processor (4), cache (7) and the maker's processor
// (197), TControl (211), machine-check threshold (215) and AMD offset (217) structures; the SIT processor
// map (13) and system division (15) records.
//
// Profile form of a structure (in "rom": {"smbios": {"structures": [...]}},
// beside plain hex strings):
//   {"processor": {"handle": 4, "family": 11, "maker": "Intel", "clock": 200, "speed": 3000,
//                  "populated": true, "l2": "0x700", "l3": "0xFFFF"}}
//   {"cache": {"handle": "0x700", "mode": 1, "size": 512, "speed": 10, "level": 2}}   level default 1
//   {"qx_processor": {"handle": "0xC500", "type4": 4, "apic": 0, "boot": true, "slot": 1, "socket": 1}}
//   {"tcontrol": {"handle": "0xD300", "type4": 4, "value": 90}}
//   {"amd_offset": {"handle": "0xD900", "type4": 4, "offset": 3}}
//   {"mca_threshold": {"handle": "0xD700", "flags": 1, "threshold": 5}}   flags bit 0: external access
//   {"memory_array": {"handle": "0x1000", "location": 3, "capacity_kb": "0x100000", "devices": 4}}
//   {"memory_device": {"handle": "0x1100", "array": "0x1000", "size": 512, "speed": 133,
//                      "width": 72, "form": 9, "set": 1, "type": "0x12", "locator": "DIMM 1"}}
//   {"type": 1, "handle": 1, "formatted": "hex after the 4-byte head", "strings": ["..."]}
// SIT records ("rom": {"sit": {"records": [...]}}), written after "!SIT":
//   {"processor_map": [{"speed": 3000, "clock": 200, "vendor": 0, "family": 11, "boot": true,
//                       "slot": 1, "socket": 1}]}
//   {"system_division": {"threshold": 6}}, {"type": 0, "data": ""}
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim::tables {

using Bytes = std::vector<std::uint8_t>;

// One structure: its formatted part (from byte 4) and strings.
Bytes smbios_structure(std::uint8_t type, std::uint16_t handle, const Bytes &formatted,
                       const std::vector<std::string> &strings = {});

struct SmbProcessor {
    std::uint16_t handle = 0;
    std::uint8_t family = 11;
    std::string maker = "Intel";   // empty: no manufacturer string
    std::uint16_t clock = 200, speed = 3000;
    bool populated = true;
    std::uint16_t l2 = 0xFFFF, l3 = 0xFFFF;
};
Bytes smbios_processor(const SmbProcessor &p);
// level 1 to 8 (bits 0-2 of the configuration word hold level - 1).
Bytes smbios_cache(std::uint16_t handle, std::uint8_t mode, std::uint16_t size, std::uint8_t speed,
                   std::uint8_t level = 1);
Bytes smbios_qx_processor(std::uint16_t handle, std::uint16_t type4, std::uint8_t apic, bool boot, std::uint8_t slot,
                          std::uint8_t socket);
Bytes smbios_tcontrol(std::uint16_t handle, std::uint16_t type4, std::uint8_t value);
Bytes smbios_amd_offset(std::uint16_t handle, std::uint16_t type4, std::uint8_t offset);
// Corrected machine-check errors per hour that count as a prefailure, and the flags byte.
Bytes smbios_mca_threshold(std::uint16_t handle, std::uint8_t flags, std::uint8_t threshold);
// Physical memory array (16) and memory device (17), 2.3 layouts; size in
// MB (0 an empty socket), speed in MHz.
Bytes smbios_memory_array(std::uint16_t handle, std::uint8_t location, std::uint32_t capacity_kb,
                          std::uint16_t devices);
struct SmbMemoryDevice {
    std::uint16_t handle = 0, array = 0;
    std::uint16_t size = 0, speed = 0, width = 72;
    std::uint8_t form = 9, set = 0, type = 0x12;
    std::string locator;
};
Bytes smbios_memory_device(const SmbMemoryDevice &d);

Bytes smbios_structure_from_json(const nlohmann::json &j);

// SIT records.
struct SitProcessor {
    std::uint16_t speed = 0, clock = 0;
    std::uint8_t vendor = 0, family = 0;
    bool boot = false;
    std::uint8_t slot = 0, socket = 0;
};
Bytes sit_record(std::uint8_t type, const Bytes &data);
Bytes sit_processor_map(const std::vector<SitProcessor> &cpus);
Bytes sit_system_division(std::uint8_t threshold);
Bytes sit_records_from_json(const nlohmann::json &records);

}  // namespace sim::tables
