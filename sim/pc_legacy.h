// The PC's legacy hardware of the simulated machine: the 128-byte CMOS
// RAM, the chipsets' port-control registers and the slot scan chain.
//
// Profile keys:
//   "cmos": "hex",                        bytes from index 0; the rest of the 128 read 0
//   "chipset": {
//     "c94": "0x50", "c94_keeps": "0x03",  select register 0xC94: reads as given, but for the
//                                          bits of "c94_keeps", which read as last written
//     "c9b": [1, 0, 1, 0],                 0xC9B by the select (0xC94 AND 3)
//     "c98": 1, "c99": 1, "c9a": 0,        the disk-control registers
//     "dc94": "0x50", "dc9b": [1, 0, 0, 0],  the second select register and its data port
//     "index_15c": {"6": 1, "5": 0, "4": 1},  0x15C/0x15D: logical device (register 7) -> register 0x30
//     "index_398": {"0": "0x06"}           0x398/0x399: 0x399 by 0x398 AND 0x7F
//   },
//   "superio": {"pm1_control": "0x800"}  0x2E/0x2F: logical device (register 7) 4's registers
//                                        0x64/0x65 answer the PM1 control block's address; a
//                                        write of 0x34 at its +1 is journaled ("power", "soft-off")
//   "scan_chain": "hex"                    0xC64 (bit 0 written from 0 to 1 restarts it), 0xC63 the next byte
// Each register group is there only when its key is; unclaimed ports read all ones.
//
// `pc_legacy.*` — the PC's legacy hardware: the 128-byte CMOS RAM (profile key `cmos`), the chipsets'
// port-control registers (key `chipset`: the select registers 0xC94 and 0xDC94 with their data ports,
// the index pairs 0x15C/0x15D and 0x398/0x399) and the slot scan chain at 0xC64/0xC63 (key
// `scan_chain`), described at the head of `pc_legacy.h`. Memory regions of the profile take their
// contents by address (`"bytes": {"0x400": "hex"}`): the default machine's BIOS data area, ROM date
// and version bytes and fixed disk table come so. The firmware's serial number service 0xD8A0 answers
// `firmware.serial_number`; a variable read answers the bytes it copied in ECX. Variables are found by
// their whole name ("SPINUPTIME", not its first six characters).
#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

struct Machine;

class Cmos {
public:
    static constexpr int kSize = 128;
    void load(const nlohmann::json &profile);
    // false for an index beyond the RAM
    bool read(int index, std::uint8_t *value) const;

private:
    mutable std::mutex m_;
    std::array<std::uint8_t, kSize> bytes_{};
};

// Claims the chipset's and the scan chain's ports the profile names; false with a reason.
bool install_legacy_ports(Machine &m, const nlohmann::json &profile, std::string *error);

// Ports 0x70/0x71: the real-time clock's registers 0, 2, 4, 7, 8 and 9 answer
// the machine's wall clock (UTC) in BCD; other registers read 0. False when
// the ports are claimed already.
bool install_rtc_ports(Machine &m);

}  // namespace sim
