// The firmware's bus configuration services: the EISA configuration the
// environment service answers (slot information 0xD880, function blocks
// 0xD881) and the PCI BIOS of the "$PCI" service (present 0xB101, read
// configuration word 0xB109 and double word 0xB10A, interrupt routing
// options 0xB10E).
//
// Profile keys:
//   "eisa": {"slots": [{"slot": 0, "status": 0, "flags": 0, "revision": 300, "checksum": 0,
//                       "id": "VNL0001" | "id_hex": "59CC0001",
//                       "functions": [{"type": "CPU,80486,SPD=33,STEP=1", "revision": [1, 0],
//                                      "selections": "hex", "disabled": false,
//                                      "memory": ["hex 7 bytes", ...], "irq": ["hex 2"], "dma": ["hex 2"],
//                                      "port": ["hex 3"], "init": "hex", "free": "hex (after the length byte)",
//                                      "keep_bits": false,      entries' "more" bits as given
//                                      "block": "hex (all 320 bytes)"}]}],
//            "name_board": {"slot": 16, "names": {"<physical slot>": "board name"}}}
//     Slots 0-15 not listed read as empty (status 0x83); slots from 16 fail
//     unless they are the name board. A status of 0x83 or 0xEE is answered as given.
//   "pci": {"functions": [{"bus": 0, "device": 3, "function": 0, "vendor": "0x8086", "device_id": "0x1229",
//                          "command": 3, "class": "0x020000", "revision": 1, "header_type": 0,
//                          "bars": ["0x1001", ...], "rom": 0, "irq": 10, "subsystem": "0x...",
//                          "secondary": 1, "subordinate": 1,
//                          "header": "hex (64 bytes, before the fields above)"}],
//           "routing": [{"bus": 0, "device": 3, "slot": 1}],
//           "host": true}     the functions of /sys/bus/pci/devices/*/config instead
//                             (a routing entry per device, slot 0)
//
// `firmware/bus_config.*` — the EISA configuration (0xD880 slot information, 0xD881 function blocks;
// profile key `eisa`: slots with their status, flags, revision, checksum, id and functions, and a name
// board) and the PCI BIOS of the "$PCI" service (0xB101, 0xB109, 0xB10A, 0xB10E; profile key `pci`:
// functions with their 64-byte headers and a routing table, or `"host": true` for this machine's
// /sys/bus/pci/devices/*/config). The keys are described at the head of `bus_config.h`. SMBIOS cache
// structures take a `level`. SMBIOS structure `mca_threshold` (type 215: `flags`, `threshold`) gives
// the machine-check warranty threshold. A processor whose APIC base MSR (`cpus[].msr` "0x1B") has its
// enable bit gets a local APIC page there: its id register (page + 0x20) answers the APIC id of the
// processor that reads it (`cpus[].apic_id`, bits 24 and up).
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ddi/ddi_cpu.h"

namespace sim {

using RomRegs = ddi_rom_regs;

class BusConfig {
public:
    void load(const nlohmann::json &profile);
    // The EISA functions of the environment service; false for other functions.
    bool eisa(RomRegs &r);
    // The PCI BIOS functions; false for other functions.
    bool pci(RomRegs &r);

    struct EisaSlot {
        std::uint8_t status = 0, flags = 0;
        std::uint16_t revision = 0, checksum = 0;
        std::array<std::uint8_t, 4> id{};
        std::vector<std::array<std::uint8_t, 320>> functions;
    };
    struct PciFunction {
        int bus = 0, device = 0, function = 0;
        std::array<std::uint8_t, 64> header{};
    };

private:
    std::map<int, EisaSlot> eisa_;
    std::vector<PciFunction> pci_;
    std::vector<std::array<std::uint8_t, 16>> routing_;
};

// The compressed EISA id of "ABC1234".
std::array<std::uint8_t, 4> eisa_compressed_id(const std::string &text);

}  // namespace sim
