// simkernel's trace switches and I2C faults.
#include "sim/simkernel/hardware_controls.h"

#include <string>
#include <vector>

#include "sim/asic/i2c_faults.h"

namespace sim {

namespace {
const char *const kTraced[] = {"asic", "rom", "port"};

bool traced_kind(const std::string &kind) {
    for (const char *k : kTraced)
        if (kind == k) return true;
    return false;
}
}  // namespace

void add_hardware_controls(ControlServer &control, Machine &m, AsicModels *models) {
    control.on("trace", [&m](const std::vector<std::string> &args, bool *ok) -> std::string {
        if (!args.empty()) {
            if (args.size() != 2 || !traced_kind(args[0]) || (args[1] != "on" && args[1] != "off")) {
                *ok = false;
                return "usage: trace [asic|rom|port on|off]";
            }
            m.journal.set_wanted(args[0], args[1] == "on");
        }
        std::string out;
        for (const char *k : kTraced) out += std::string(k) + (m.journal.wanted(k) ? " on\n" : " off\n");
        return out;
    });
    control.on("i2c", [models](const std::vector<std::string> &args, bool *ok) -> std::string {
        I2cFault fault;
        std::string error;
        if (!parse_i2c_fault(args, &fault, &error) || !models || !apply_i2c_fault(*models, fault, &error)) {
            *ok = false;
            return models ? error : "the machine has no management ASIC";
        }
        return "ok";
    });
}

}  // namespace sim
