// Faults of the simulated I2C buses from control words.
#include "sim/asic/i2c_faults.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

// Base 0 lets a word be decimal, hex or octal: 30 and 0x1E give the same value, and 010 gives 8.
// *out is written only on success, so the parser can use a failed call to learn that a word is not
// a number.
bool number(const std::string &s, long max, long *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 0);
    // The number must use up the whole word, so 12x is refused. A value too large for long comes
    // back as LONG_MAX and fails the max test.
    if (!end || *end || v < 0 || v > max) return false;
    *out = v;
    return true;
}

bool fail(std::string *error, const std::string &why) {
    if (error) *error = why;
    return false;
}

}  // namespace

bool parse_i2c_fault(const std::vector<std::string> &w, I2cFault *out, std::string *error) {
    // The fault is built in a local and copied out at the end, which keeps *out untouched on each
    // failing return.
    I2cFault f;
    std::size_t i = 0;
    long v = 0;
    if (w.empty() || !number(w[0], 255, &v)) return fail(error, I2C_FAULT_USAGE);
    f.bus = static_cast<int>(v);
    ++i;
    // The address is optional, and the kinds are not numbers, so a word that fails here is taken
    // as the kind. 256 also fails and is then reported as an unknown fault.
    if (i < w.size() && number(w[i], 255, &v)) {
        // Bit 0 is dropped, so 0x5C and 0x5D name the same device.
        f.address = static_cast<int>(v & 0xFE);
        ++i;
    }
    if (i + 1 >= w.size()) return fail(error, I2C_FAULT_USAGE);
    const std::string &kind = w[i++];
    if (kind == "hang") f.kind = I2cFault::Kind::hang;
    else if (kind == "buserror") f.kind = I2cFault::Kind::bus_error;
    else if (kind == "nak") f.kind = I2cFault::Kind::nak;
    else if (kind == "change") f.kind = I2cFault::Kind::change;
    else return fail(error, "unknown i2c fault " + kind);
    const std::string &state = w[i++];
    if (state != "on" && state != "off") return fail(error, "expected on or off, not " + state);
    f.on = state == "on";

    const bool per_device = f.kind == I2cFault::Kind::nak || f.kind == I2cFault::Kind::change;
    if (per_device && f.address < 0) return fail(error, kind + " needs a device address");
    if (!per_device && f.address >= 0) return fail(error, kind + " is a fault of the whole bus: no address");
    // i is now past the on/off word. For "0 0x5C change on 0x20 30 40" there are 7 words and i is
    // 4, which leaves the 3 that change needs.
    const std::size_t rest = w.size() - i;
    if (f.kind == I2cFault::Kind::change && f.on) {
        long r = 0, a = 0, b = 0;
        if (rest != 3 || !number(w[i], 255, &r) || !number(w[i + 1], 255, &a) || !number(w[i + 2], 255, &b))
            return fail(error, "change on needs REGISTER A B, each 0-255");
        f.reg = static_cast<int>(r);
        f.a = static_cast<std::uint8_t>(a);
        f.b = static_cast<std::uint8_t>(b);
    } else if (f.kind == I2cFault::Kind::change) {
        if (rest > 1 || (rest == 1 && !number(w[i], 255, &v))) return fail(error, "change off takes one REGISTER at most");
        // Without a register f.reg stays -1, and apply_i2c_fault then steadies the whole device.
        if (rest == 1) f.reg = static_cast<int>(v);
    } else if (rest != 0) {
        return fail(error, "too many words for " + kind);
    }
    *out = f;
    return true;
}

bool apply_i2c_fault(AsicModels &models, const I2cFault &f, std::string *error) {
    MgmtAsic *asic = models.asic.get();
    if (!asic) return fail(error, "the machine has no management ASIC");
    // bus() masks its argument to one bit, so without this check bus 2 would quietly act on bus 0.
    const int buses = asic->engines() == AsicEngines::pildor ? 2 : 1;
    if (f.bus >= buses) return fail(error, "no I2C bus " + std::to_string(f.bus));
    // Held until return, so a fault cannot land in the middle of a register access that is driving
    // the same bus.
    auto hold = asic->hold();
    I2cBus &bus = asic->bus(f.bus);
    char where[48];
    std::snprintf(where, sizeof where, "0x%02x on bus %d", f.address, f.bus);
    switch (f.kind) {
    case I2cFault::Kind::hang:
        bus.set_hung(f.on);
        return true;
    case I2cFault::Kind::bus_error:
        bus.set_bus_errors(f.on);
        return true;
    case I2cFault::Kind::nak:
        bus.set_nak(static_cast<std::uint8_t>(f.address), f.on);
        return true;
    case I2cFault::Kind::change: {
        // A device of some other type fails the cast, since only a RegisterDevice can alternate
        // its values.
        auto *dev = dynamic_cast<RegisterDevice *>(bus.device(static_cast<std::uint8_t>(f.address)));
        if (!dev) return fail(error, std::string("no register device at ") + where);
        if (f.on)
            dev->alternate(static_cast<std::uint8_t>(f.reg), f.a, f.b);
        else if (f.reg >= 0)
            dev->steady(static_cast<std::uint8_t>(f.reg));
        else
            dev->steady_all();
        return true;
    }
    }
    return fail(error, I2C_FAULT_USAGE);
}

}  // namespace sim
