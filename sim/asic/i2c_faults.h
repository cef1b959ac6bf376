// Faults of the simulated I2C buses, in the form the control socket takes
// them (simctl i2c), for every bus the management ASIC's engines drive:
//
//   BUS [ADDRESS] KIND on|off [ARGS]
//
//   BUS hang on|off                        nothing on the bus completes; it never shows free
//   BUS buserror on|off                    every transfer ends with a bus error
//   BUS ADDRESS nak on|off                 starts addressed to ADDRESS are not acknowledged
//   BUS ADDRESS change on REGISTER A B     reads of the device's REGISTER answer A and B in turn
//   BUS ADDRESS change off [REGISTER]      the register (or every one) reads steady again
//
// BUS is the engine number, ADDRESS the device address in bus form (7-bit
// address << 1; bit 0 is ignored). Faults of a particular chip are built on
// these by name.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/asic/asic_models.h"

namespace sim {

struct I2cFault {
    enum class Kind { hang, bus_error, nak, change };
    int bus = 0;
    int address = -1;            // -1: the fault is the whole bus's
    Kind kind = Kind::hang;
    bool on = false;
    int reg = -1;                // change: the register (-1 with off: every register)
    std::uint8_t a = 0, b = 0;   // change on: the two values
};

// False with a reason (and *out untouched) when the words do not make a fault.
bool parse_i2c_fault(const std::vector<std::string> &words, I2cFault *out, std::string *error);
// Applies a parsed fault to the machine's ASIC buses; false with a reason
// (and nothing changed) when the bus or the device is not there.
bool apply_i2c_fault(AsicModels &models, const I2cFault &fault, std::string *error);

constexpr const char *I2C_FAULT_USAGE =
    "usage: i2c BUS hang|buserror on|off | i2c BUS ADDRESS nak on|off | "
    "i2c BUS ADDRESS change on REGISTER A B | i2c BUS ADDRESS change off [REGISTER]";

}  // namespace sim
