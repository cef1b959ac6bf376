// The machine profile: one JSON file that describes the simulated server.
// Fields read so far: name, clock epoch, CPUs, physical memory regions, and
// the boards with their resource-manager entries (board ids among them).
//
//   {
//     "name": "...",
//     "clock": {"epoch": 1767225600},            optional; default: real time
//     "cpus": [{"apic_id": 0}, ...],             at least one
//     "memory": [{"base": "0xF0000", "length": "0x10000", "fill": 0, "name": "rom",
//                 "bytes": {"0xFFFF5": "hex" | {"text": "11/07/05"}}}],   contents by address
//     "boards": [{"key": 1, "driver": "tovek",
//                 "values": {"BRDID": "0x59CCB203",       text -> text value
//                            "IRQ": 10,                    number -> 32-bit value
//                            "IOADDR": ["0x1800", "0x18FF"],   list -> 32-bit words
//                            "MEMADDR": [["0xFE000000", "0xFE000FFF"]]}}]   list of lists -> several values
//     a board's "driver" may be a list of candidates; "pci": {"vendor", "device", "subvendor",
//     "subdevice", "irq", "bar0".."bar5", "revision", "limit" (dword at 0x40)} gives its PCI configuration
//     space; "remote_board" adds the board entries of sim/rboard/rboard_profile.h
//   }
// Sections read by the builders of later parts keep their own format notes:
// "storage" (the SCSI host adapters and targets behind the simulated SDI:
// sim/storage/storage_model.h and sim/README.md), "asic" and "cru"
// (sim/asic/asic_models.h), "firmware", "rom", "cmos", "chipset".
// Numbers may be written as JSON numbers or as strings ("0x..." or decimal)
// wherever a number is expected, except as a whole resource-manager value,
// where a string is a text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct RmValue {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

struct BoardProfile {
    std::uint32_t key = 0;
    std::string driver;                    // empty while candidates decide
    std::vector<std::string> candidates;   // "driver": [...]: offered in order, the first to verify takes it
    std::vector<RmValue> values;           // in file order; a name may repeat
    std::vector<std::uint8_t> pci;         // 256-byte configuration space ("pci"), empty without one
};

struct CpuProfile {
    std::uint32_t apic_id = 0;
};

struct MemoryProfile {
    std::uint64_t base = 0;
    std::uint32_t length = 0;
    std::uint8_t fill = 0;
    std::string name;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> bytes;   // contents by address
};

struct MachineProfile {
    std::string name;
    std::uint64_t epoch = 0;   // 0: real time at start
    std::vector<CpuProfile> cpus;
    std::vector<MemoryProfile> memory;
    std::vector<BoardProfile> boards;
    nlohmann::json raw;        // the whole document, for the builders of later tables
};

// A number of a profile: a JSON integer, or a string in C notation ("0x1F");
// std::runtime_error naming `what` otherwise.
std::uint64_t profile_number(const nlohmann::json &j, const char *what);

// Text values are stored as their bytes, NUL-padded to at least 16 bytes.
bool parse_profile(const std::string &text, MachineProfile *out, std::string *error);
bool load_profile(const std::string &path, MachineProfile *out, std::string *error);

}  // namespace sim
