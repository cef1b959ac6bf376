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
