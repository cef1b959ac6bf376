// Builds the management ASIC, its I2C devices and the CRU service of a
// machine from the profile, and installs the CRU service as the firmware's
// "$CRU" handler. simkernel and tests call it after the firmware is loaded.
// The ASIC's watchdog pulls the machine's reset line when it runs out, and
// its register writes go to the journal (kind "asic") while that is wanted;
// each scan-chain output write goes there as kind "scan" (offset, the byte
// before and after, the bits cleared and set).
//
// Profile keys (numbers may be JSON numbers or "0x..." strings):
//   "asic": {"generation": "classic" | "later_a" | "later_b",
//            "engines": "nubrel" | "pildor",
//            "memory": "0xFE000000",            window base (optional)
//            "ports": "0x1800",                 I/O base (optional)
//            "gpi": [22, ...],                  lines that read 1 at power-on
//            "hot_add": false,                  bit 7 of byte 0x13 of data window 2 (memory hot-add)
//            "devices": [{"engine": 0, "address": "0x58",      bus form
//                         "kind": "registers" | "eeprom",
//                         "address_bytes": 1, "bytes": "hex", "nak": false},
//                        {"engine": 0, "address": "0xa0", "kind": "eeprom",
//                         "fru": {"model": "text", "serial": "text", ...}},   an IPMI FRU
//                                                         image (sim/tables/fru_builder.h)
//                        {"engine": 0, "address": "0x92", "kind": "lm75", "degrees": 25},
//                        {"engine": 0, "address": "0x30", "kind": "max1617",
//                         "local": 30, "remote": 40, "open_diode": false},
//                        {"engine": 0, "address": "0x60", "kind": "dravin",    a Dravin supply
//                         "version": [6, 10], "nvram": {...} (sim/tables/nvram_builder.h)
//                         or "nvram_bytes": "hex", "status": "hex", "int_status": "hex",
//                         "volts": "hex", "amps": "hex", "temps": "hex", "line": "hex",
//                         "calibration": "hex", "duty": 129, "switch": "in" | "out"}]},
//                        {"engine": 1, "address": "0x5c", "kind": "adt7463",   an ADT7463
//                         "temps": [30, 30, 30], "volts12": 768 (10-bit counts)},
//                        {"engine": 0, "address": "0x98", "kind": "adt7461",
//                         "local": 30, "remote": 35, "open_diode": false},
//                        {"engine": 0, "address": "0x5a", "kind": "lorsk",     a Lorsk chip
//                         "local": 30, "remote1": 30, "remote2": 30,
//                         "alert_gpi": 12}   the GPI line that reads 1 while it alerts (optional)
//                        {"engine": 0, "address": "0x5e", "kind": "adm1029",   an ADM1029
//                         "fans": ["ok", "absent", ...] (slots 0-7: absent|present|fault|ok),
//                         "temps": [30, ...]}
//                        {"engine": 0, "address": "0x5c", "kind": "perrix",    a Perrix fan controller
//                         "fans": ["ok", "ok", ...]}  its fan entries in pairs (absent|present|fault|ok)
//            a bus with a MAX1617 answers at the alert response address 0x18 too
//   "cru": {"leds": [0, 0], "indicator": 0, "enclosure": 0,
//           "memory": {...},                   the memory calls (sim/asic/cru_memory.h)
//           "unsupported": [[7, 4], ...],       probes answered with the carry set
//           "busy": 0}                          calls that find the NVRAM semaphore locked (AH 0x8A)
//                                               until port 0xE1 is written
//
// `asic/` — the management ASIC (classic, later A and later B layouts; GPI lines with the index read-
// back protocol, the level interrupt, the ASR watchdog on the machine clock, scan chain, data windows,
// semaphores, ECC/FERR, control registers) with its Pildor or Nubrel I2C engines over simulated I2C
// buses (register devices, a 256-byte EEPROM, general call, NAK, alternating values, bus errors, a
// hung bus), and the firmware's CRU service with its health LEDs, the UID light (function 1) and a
// journal of calls ("cru" and "led" entries), and the NVRAM semaphore it shares with the management
// processor (`cru.busy`: that many calls answer AH 0x8A; a write to port 0xE1 releases it;
// `cru.unsupported`: [[FUNCTION, SUBFUNCTION], ...] answer with the carry and AH 1, a failing support
// probe). Built from the profile's `asic` and `cru` keys (described at the head of
// `asic/asic_models.h`). The watchdog pulls the machine's reset line when it runs out; 1 written alone
// to its control register (91) stops it. `asic/i2c_faults.*` turns control words into bus faults
// (`simctl i2c`). `asic/temp_chips.*` are the temperature chips on those buses (profile device kinds
// "lm75" and "max1617"): an LM75 (pointer, temperature, configuration, T_HYST, T_OS; a two-byte write
// fills one register), a MAX1617 (commands 0-14; status bit 2 an open remote diode) and the alert
// response address 0x18 on every bus with a MAX1617, which counts its receives. `asic/adt7463.*` are
// the fan controllers (device kinds "adt7463": tachometers, 12 V, three temperatures, status 0x41/0x42
// and masks 0x74/0x75; "adt7461": 0x00-0x21, limits written at 0x09-0x0E and read at 0x03-0x08) and
// `asic/lorsk.*` the Lorsk chip (device kind "lorsk": three temperatures with high and low limits,
// status 0x41 raised when a reading leaves its window unless masked in 0x43, `alert_gpi` the GPI line
// that follows its alert, fan speed 0x19). `asic/adm1029.*` is the ADM1029 fan controller (device kind
// "adm1029", `fans` and `temps` per slot): fan status 0x10+n with latches (bit 1 removal, 3 fault, 6 a
// tachometer over its limit 0x78+n, 7 any) cleared only by writing them back as 0, temperature control
// 0x40+n latching bit 7 over the limit 0x48+n, readings 0xA0+n, the alarm speed 0x07 kept as written.
// `asic/perrix.*` is the Perrix fan controller (device kind "perrix", `fans`: one state per fan entry,
// in pairs): identification 0x23, the fan table at 0xF4's register, its length b * c + a from
// 0xFA-0xFC, commands 0xF5-0xF8; the table reads only between 0xF6 and 0xF5, an entry's latched fault
// (bit 3) clears only when written as 0 between 0xF7 and 0xF8, its standby bit (6) is written at any
// time; speeds at 0xFE kept. The default profile's ADT7463 (engine 1, 0x5c) is an "adt7463".
// `asic/dravin_supply.*` is a Dravin power supply's microcontroller (profile device kind "dravin",
// keys at the head of `asic/asic_models.h`): a command device, each command its own answer length, its
// NVRAM read a byte at a time through {31, k}, the general calls 3, 4 and 11 and the writes 23-26 and
// 40 journaled, the power switch in status byte 7 bit 0, and silent with NAKs or with bus errors. Its
// NVRAM image comes from `tables/nvram_builder.*` (key `nvram`); `tables/fixtures/dravin_nvram.hex` is
// a hand-written image the builder and the driver's parse are checked against. An "eeprom" device with
// a `fru` key holds an IPMI FRU image (model, serial and the other product fields) built by
// `tables/fru_builder.*`; `tables/fixtures/fru_supply.hex` is a hand-written image the builder and the
// driver's FRU readers are checked against. `asic/cru_memory.*` is the CRU's memory side (profile key
// `cru.memory`, described at the head of the header): function 2 over up to 10 boards of 32 module
// slots (mode, switch-over, subsystem, board and module status, SPD bytes, the Gen2 event map of 2/8
// when `gen2`, capabilities, options, board groups, setup mode, module data bits with the module's
// bank designation, interleave group size and group in EBX), the bounded event-record queue of 10/1
// (64 records) and the module indicator call 5/4; a call is made to fail with the service's carry
// switch. The firmware's ECC call 0xD8A3 with BL 1 writes the next queued 8-byte ECC answer at ESI
// (none queued: byte 0 is 0). The ASIC journals each scan-chain output write as kind `scan` (`offset 2
// 0x01 to 0x01 cleared 0x00 set 0x00`); `asic.hot_add` sets bit 7 of byte 0x13 of data window 2
// (memory hot-add configured). SMBIOS structures `memory_array` (type 16) and `memory_device` (type
// 17) come from `tables/smbios_builder.*`. `memadd/` is the kernel's memory hot-add entry
// `dynamic_add_memory`, a stand-in module that journals each range (kind `memadd`: `add start
// 0x100000000 length 0x40000000 result 0`) and answers the result `simctl hotadd` set (0 at start).
// `profiles/memory.json` is the default machine with a Gen3 two-board mirror (boards 1 and 2 of four
// 512 MB modules, one group): the memory record's GPI on line 16 with its re-arming output (scan byte
// 1), the generic interrupt on line 24 with its output reset (scan byte 2), the ECC record on line 32
// (threshold 3 in a 10 s window), hot-add configured.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/asic/cru_memory.h"
#include "sim/asic/cru_service.h"
#include "sim/asic/adm1029.h"
#include "sim/asic/adt7463.h"
#include "sim/asic/dravin_supply.h"
#include "sim/asic/i2c_bus.h"
#include "sim/asic/lorsk.h"
#include "sim/asic/mgmt_asic.h"
#include "sim/asic/perrix.h"
#include "sim/asic/temp_chips.h"
#include "sim/machine.h"

namespace sim {

struct AsicModels {
    std::unique_ptr<MgmtAsic> asic;                       // null without an "asic" key
    std::vector<std::unique_ptr<RegisterDevice>> devices;
    // The temperature chips by (engine, address in bus form).
    std::map<std::pair<int, std::uint8_t>, std::unique_ptr<Lm75>> lm75s;
    std::map<std::pair<int, std::uint8_t>, std::unique_ptr<Max1617>> max1617s;
    std::map<int, std::unique_ptr<AlertResponse>> alert_responses;   // by engine
    std::map<std::pair<int, std::uint8_t>, std::unique_ptr<DravinSupply>> dravins;
    std::map<std::pair<int, std::uint8_t>, std::unique_ptr<Adt7463>> adt7463s;
    std::map<std::pair<int, std::uint8_t>, std::unique_ptr<Adt7461>> adt7461s;
    std::map<std::pair<int, std::uint8_t>, std::unique_ptr<Lorsk>> lorsks;
    std::map<std::pair<int, std::uint8_t>, std::unique_ptr<Adm1029>> adm1029s;
    std::map<std::pair<int, std::uint8_t>, std::unique_ptr<Perrix>> perrixes;
    CruService cru;
    CruMemory memory;       // installed into `cru` with a "cru.memory" key
    bool has_memory = false;
};

// Null with a reason when the profile's keys are wrong.
std::unique_ptr<AsicModels> build_asic_models(Machine &m, Firmware *fw, const nlohmann::json &profile,
                                              std::string *error);

}  // namespace sim
