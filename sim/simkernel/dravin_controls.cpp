// simkernel's controls of the simulated Dravin power supplies.
#include "sim/simkernel/dravin_controls.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/asic/i2c_faults.h"
#include "sim/firmware/firmware.h"

namespace sim {

namespace {

// Carries out the "dravin" control command, which changes the state of one simulated power supply.
// The handler finds the supply by bus and address, then matches the third word together with the
// number and form of the words after it. Words that fit no form fall through to the usage text.
// Changes are made under the ASIC's hold, after the words have been checked.
constexpr const char *USAGE =
    "usage: dravin ENGINE ADDRESS switch out|in | dravin ENGINE ADDRESS silent nak|errors|off | "
    "dravin ENGINE ADDRESS status HEX | dravin ENGINE ADDRESS raw volts|amps|temps|line HEX";

// Takes decimal, 0x hex or, with a leading 0, octal. The whole word must be used up, so "5x" is
// refused, and *out is written only on success. A value too large for long is clamped by strtol
// and then fails the range check.
bool number(const std::string &w, long lo, long hi, long *out) {
    if (w.empty()) return false;
    char *end = nullptr;
    const long v = std::strtol(w.c_str(), &end, 0);
    if (*end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Hex digits only (blanks were split off already), whole bytes.
bool hex_word(const std::string &w, std::size_t most, std::vector<std::uint8_t> *out) {
    // The limit counts bytes, not digits: a limit of 8 allows 16 digits. An odd number of digits
    // is refused.
    if (w.empty() || w.size() % 2 || w.size() / 2 > most) return false;
    for (char c : w)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    *out = hex_bytes(w);
    return true;
}

}  // namespace

namespace {

struct DravinControls {
    AsicModels *models;
};

const ControlCommand<DravinControls> kDravinCommands[] = {
    {.command = "dravin",
     .usage = "dravin ENGINE ADDRESS switch out|in   # a Dravin supply's power switch (status byte 7 bit 0)\n"
              "dravin ENGINE ADDRESS silent nak|errors|off   # it stops answering: NAKs (as i2c ... nak) or bus errors\n"
              "dravin ENGINE ADDRESS status HEX      # its eight status bytes (command 16)\n"
              "dravin ENGINE ADDRESS raw volts|amps|temps|line HEX   # its raw readings (commands 17, 18, 20, 21)",
     .handler = [](DravinControls &c, const ControlArgs &a, bool *ok) -> std::string {
         AsicModels *models = c.models;
         auto fail = [ok](const std::string &why) {
             *ok = false;
             return why;
         };
         // The command is registered even without models, so this has to come before the first use
         // of the pointer.
         if (!models || !models->asic) return fail("the machine has no management ASIC");
         long engine = 0, address = 0;
         if (a.size() < 4 || !number(a[0], 0, 1, &engine) || !number(a[1], 0, 255, &address)) return fail(USAGE);
         // Bit 0 of an 8-bit I2C address is the read/write bit. With it cleared, 0xB0 and 0xB1
         // find the same supply.
         auto it = models->dravins.find({int(engine), std::uint8_t(address & 0xFE)});
         if (it == models->dravins.end()) return fail("no dravin at " + a[1] + " on bus " + a[0]);
         DravinSupply &s = *it->second;
         const std::string &what = a[2];
         std::vector<std::uint8_t> bytes;
         if (what == "switch" && a.size() == 4 && (a[3] == "out" || a[3] == "in")) {
             auto hold = models->asic->hold();
             s.set_switch_out(a[3] == "out");
             return "ok";
         }
         if (what == "silent" && a.size() == 4 && (a[3] == "nak" || a[3] == "errors" || a[3] == "off")) {
             I2cFault nak;
             nak.bus = int(engine);
             nak.address = int(address & 0xFE);
             nak.kind = I2cFault::Kind::nak;
             // The NAK fault is switched on for "nak" and off for both other words, so going from
             // "nak" to "errors" also ends the NAKs.
             nak.on = a[3] == "nak";
             std::string error;
             auto hold = models->asic->hold();
             // Comes before set_silent, so a fault that cannot be applied leaves the supply's own
             // silence setting alone.
             if (!apply_i2c_fault(*models, nak, &error)) return fail(error);
             s.set_silent(a[3] == "nak" ? DravinSupply::Silent::nak
                          : a[3] == "errors" ? DravinSupply::Silent::errors
                                             : DravinSupply::Silent::off);
             return "ok";
         }
         // hex_word only sets an upper limit; the size test makes it exactly eight bytes, as the
         // loop below reads all eight.
         if (what == "status" && a.size() == 4 && hex_word(a[3], 8, &bytes) && bytes.size() == 8) {
             auto hold = models->asic->hold();
             for (std::size_t i = 0; i < 8; ++i) s.status[i] = bytes[i];
             return "ok";
         }
         // Volts, amps and temps take one to eight bytes, and the new reading replaces the old one
         // together with its length. A line reading must have exactly three bytes; otherwise the
         // usage is answered and nothing changes.
         if (what == "raw" && a.size() == 5 && hex_word(a[4], 8, &bytes)) {
             auto hold = models->asic->hold();
             if (a[3] == "volts")
                 s.volts = bytes;
             else if (a[3] == "amps")
                 s.amps = bytes;
             else if (a[3] == "temps")
                 s.temps = bytes;
             else if (a[3] == "line" && bytes.size() == 3)
                 s.line = {bytes[0], bytes[1], bytes[2]};
             else
                 return fail(USAGE);
             return "ok";
         }
         return fail(USAGE);
     }},
};

}  // namespace

// models may be null, in which case the command answers with an error. Otherwise it must live as
// long as the command can be called, since only the pointer is kept.
void add_dravin_controls(ControlServer &control, AsicModels *models) {
    control.add(kDravinCommands, DravinControls{models});
}

}  // namespace sim
