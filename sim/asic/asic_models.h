// Builds the management ASIC, its I2C devices and the CRU service of a
// machine from the profile, and installs the CRU service as the firmware's
// "$CRU" handler. simkernel and tests call it after the firmware is loaded.
// The ASIC's watchdog pulls the machine's reset line when it runs out, and
// its register writes go to the journal (kind "asic") while that is wanted.
//
// Profile keys (numbers may be JSON numbers or "0x..." strings):
//   "asic": {"generation": "classic" | "later_a" | "later_b",
//            "engines": "nubrel" | "pildor",
//            "memory": "0xFE000000",            window base (optional)
//            "ports": "0x1800",                 I/O base (optional)
//            "devices": [{"engine": 0, "address": "0x58",      bus form
//                         "kind": "registers" | "eeprom",
//                         "address_bytes": 1, "bytes": "hex", "nak": false}]},
//   "cru": {"leds": [0, 0], "indicator": 0, "enclosure": 0,
//           "unsupported": [[7, 4], ...]}       probes answered with the carry set
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/asic/cru_service.h"
#include "sim/asic/i2c_bus.h"
#include "sim/asic/mgmt_asic.h"
#include "sim/machine.h"

namespace sim {

struct AsicModels {
    std::unique_ptr<MgmtAsic> asic;                       // null without an "asic" key
    std::vector<std::unique_ptr<RegisterDevice>> devices;
    CruService cru;
};

// Null with a reason when the profile's keys are wrong.
std::unique_ptr<AsicModels> build_asic_models(Machine &m, Firmware *fw, const nlohmann::json &profile,
                                              std::string *error);

}  // namespace sim
