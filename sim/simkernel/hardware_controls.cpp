// simkernel's trace switches and I2C faults.
#include "sim/simkernel/hardware_controls.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/asic/asic_models.h"
#include "sim/asic/i2c_faults.h"

namespace sim {

namespace {
// Defines the control commands that switch hardware traces and set what the simulated chips, the
// CRU service and port 0x61 answer. The table entries each hold a command's reference text and its
// handler, which gets the words after the command name and clears *ok on an error. The chip
// handlers share one pattern: chip_at finds the chip by bus and address, the remaining words are
// checked, and only then is the ASIC held and the chip changed. add_hardware_controls registers
// the table and connects port 0x61 to the byte that "port61" sets.
const char *const kTraced[] = {"asic", "rom", "port"};

// Guards the journal against unknown names: "trace" refuses a kind that is not in kTraced, which
// is also the list it prints.
bool traced_kind(const std::string &kind) {
    for (const char *k : kTraced)
        if (kind == k) return true;
    return false;
}
// A number of the control's words: decimal or 0x hex, within [lo, hi].
bool word_number(const std::string &w, long lo, long hi, long *out) {
    if (w.empty()) return false;
    char *end = nullptr;
    // Base 0 also reads a leading 0 as octal, so "010" is 8. Text beyond the largest long is
    // clamped by strtol and then refused by the range check.
    const long v = std::strtol(w.c_str(), &end, 0);
    if (*end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// The chip of `table` the first two words name, or null with a reason.
template <class Chip>
Chip *chip_at(std::map<std::pair<int, std::uint8_t>, std::unique_ptr<Chip>> &table, const std::vector<std::string> &w,
              const char *name, std::string *error) {
    long engine = 0, address = 0;
    // Only the first two words are checked here; the handlers check the rest, whose number differs
    // from command to command.
    if (w.size() < 2 || !word_number(w[0], 0, 1, &engine) || !word_number(w[1], 0, 255, &address)) {
        *error = std::string("usage: ") + name;
        return nullptr;
    }
    // The tables are searched with bit 0 clear, the read/write bit of an 8-bit I2C address, so
    // 0x90 and 0x91 name the same chip.
    auto it = table.find({int(engine), std::uint8_t(address & 0xFE)});
    if (it == table.end()) {
        *error = std::string("no ") + name + " at " + w[1] + " on bus " + w[0];
        return nullptr;
    }
    // The table keeps ownership; callers get a plain pointer and must not delete it.
    return it->second.get();
}

// These texts lack the "usage: " prefix, which the handlers add when they answer.
constexpr const char *LM75_USAGE = "lm75 ENGINE ADDRESS DEGREES";
constexpr const char *MAX1617_USAGE = "max1617 ENGINE ADDRESS local|remote DEGREES | max1617 ENGINE ADDRESS open-diode 0|1";
constexpr const char *ADT7463_USAGE =
    "adt7463 ENGINE ADDRESS stop|run T | adt7463 ENGINE ADDRESS 12v COUNTS | adt7463 ENGINE ADDRESS temp N DEGREES";
constexpr const char *LORSK_USAGE =
    "lorsk ENGINE ADDRESS local|remote1|remote2 DEGREES | lorsk ENGINE ADDRESS open-diode remote1|remote2 0|1";
constexpr const char *ADM1029_USAGE =
    "adm1029 ENGINE ADDRESS fan SLOT absent|present|fault|ok | adm1029 ENGINE ADDRESS tach SLOT COUNT | "
    "adm1029 ENGINE ADDRESS temp SLOT DEGREES";
constexpr const char *PERRIX_USAGE = "perrix ENGINE ADDRESS fan SLOT absent|present|fault|ok | perrix ENGINE ADDRESS table";

// Port 0x61 (the NMI status and control port): reads the byte last set.
std::atomic<std::uint8_t> port61{0xFF};   // as an open bus until set

// What the controls act on.
struct HardwareControls {
    // Not null: add_hardware_controls takes the address of a reference.
    Machine *m;
    // May be null on a machine without these models, so the handlers that use it test it first.
    AsicModels *models;
};

const ControlCommand<HardwareControls> kHardwareCommands[] = {
    {.command = "port61",
     .usage = "port61 BYTE                           # what I/O port 0x61 (NMI status) reads; 0xFF until set",
     .handler = [](HardwareControls &, const ControlArgs &args, bool *ok) -> std::string {
         long v = 0;
         if (args.size() != 1 || !word_number(args[0], 0, 255, &v)) {
             *ok = false;
             return "usage: port61 BYTE";
         }
         // The byte is atomic, so a port read needs no lock to see either the old value or the new
         // one.
         port61 = static_cast<std::uint8_t>(v);
         // Repeats the word as it was typed: "0x20" is answered as "port61 0x20", not 32.
         return "port61 " + args[0];
     }},
    // The NMI reason the CRU service answers (function 13, subfunction 2).
    {.command = "nmi-reason",
     .usage = "nmi-reason BYTE|none                  # the NMI reason the CRU service answers in AL (function 13/2); none: the call answers with the carry",
     .handler = [](HardwareControls &hw, const ControlArgs &args, bool *ok) -> std::string {
         AsicModels *models = hw.models;
         // Stays -1 for "none". The accepted numbers are 0 to 255, so -1 cannot be mistaken for a
         // reason byte.
         long v = -1;
         if (args.size() != 1 || (args[0] != "none" && !word_number(args[0], 0, 255, &v))) {
             *ok = false;
             return "usage: nmi-reason BYTE|none";
         }
         if (!models) {
             *ok = false;
             return "the machine has no CRU service";
         }
         models->cru.set_nmi_reason(int(v));
         return "nmi-reason " + args[0];
     }},
    {.command = "trace",
     .usage = "trace [asic|rom|port on|off]          # hardware traces in the journal; answers each switch",
     .handler = [](HardwareControls &hw, const ControlArgs &args, bool *ok) -> std::string {
         Machine &m = *hw.m;
         // Without words the command changes nothing and only lists the switches.
         if (!args.empty()) {
             if (args.size() != 2 || !traced_kind(args[0]) || (args[1] != "on" && args[1] != "off")) {
                 *ok = false;
                 return "usage: trace [asic|rom|port on|off]";
             }
             m.journal.set_wanted(args[0], args[1] == "on");
         }
         std::string out;
         // Runs after the change as well, so the answer shows the new state of every switch, one
         // to a line.
         for (const char *k : kTraced) out += std::string(k) + (m.journal.wanted(k) ? " on\n" : " off\n");
         return out;
     }},
    {.command = "lm75",
     .usage = "lm75 ENGINE ADDRESS DEGREES           # the temperature an LM75 reads",
     .handler = [](HardwareControls &hw, const ControlArgs &args, bool *ok) -> std::string {
         AsicModels *models = hw.models;
         // Preset for the case that the lookup below is skipped because there are no models or no
         // ASIC; chip_at replaces it with its own reason.
         std::string error = "the machine has no management ASIC";
         long degrees = 0;
         Lm75 *chip = models && models->asic ? chip_at(models->lm75s, args, "lm75", &error) : nullptr;
         // Checked only when a chip was found, so a wrong bus or address is reported before a
         // wrong temperature. For a chip that exists, 200 degrees is over 127 and gives the usage.
         if (chip && (args.size() != 3 || !word_number(args[2], -128, 127, &degrees))) {
             chip = nullptr;
             error = std::string("usage: ") + LM75_USAGE;
         }
         if (!chip) {
             *ok = false;
             return error;
         }
         // Taken after the checks, so an error answer does not hold the ASIC; it lasts until the
         // handler returns.
         auto hold = models->asic->hold();
         chip->set_temperature(int(degrees));
         return "ok";
     }},
    {.command = "max1617",
     .usage = "max1617 ENGINE ADDRESS local|remote DEGREES   # a MAX1617 channel's temperature\n"
              "max1617 ENGINE ADDRESS open-diode 0|1 # its remote diode open (reads 127) or back",
     .handler = [](HardwareControls &hw, const ControlArgs &args, bool *ok) -> std::string {
         AsicModels *models = hw.models;
         std::string error = "the machine has no management ASIC";
         Max1617 *chip = models && models->asic ? chip_at(models->max1617s, args, "max1617", &error) : nullptr;
         long v = 0;
         // The two forms differ in the third word, so at most one of them is true and both can use
         // v: 0 or 1 for the diode, degrees for a channel.
         const bool diode = args.size() == 4 && args[2] == "open-diode" && word_number(args[3], 0, 1, &v);
         const bool channel = args.size() == 4 && (args[2] == "local" || args[2] == "remote") &&
                              word_number(args[3], -128, 127, &v);
         // Clearing the pointer sends a bad form through the same error return as a failed lookup.
         if (chip && !diode && !channel) {
             chip = nullptr;
             error = std::string("usage: ") + MAX1617_USAGE;
         }
         if (!chip) {
             *ok = false;
             return error;
         }
         auto hold = models->asic->hold();
         if (diode)
             chip->set_open_diode(v != 0);
         else if (args[2] == "local")
             chip->set_local(int(v));
         else
             chip->set_remote(int(v));
         return "ok";
     }},
    {.command = "adt7463",
     .usage = "adt7463 ENGINE ADDRESS stop|run T     # an ADT7463 tachometer T (0-3) stopped (0xFFFF) or running\n"
              "adt7463 ENGINE ADDRESS 12v COUNTS     # its 12 V input, 10-bit counts (768 is 12 V)\n"
              "adt7463 ENGINE ADDRESS temp N DEGREES # its temperature N (0-2)",
     .handler = [](HardwareControls &hw, const ControlArgs &args, bool *ok) -> std::string {
         AsicModels *models = hw.models;
         std::string error = "the machine has no management ASIC";
         Adt7463 *chip = models && models->asic ? chip_at(models->adt7463s, args, "adt7463", &error) : nullptr;
         // What a holds depends on the form: the tachometer, the 12 V counts or the temperature's
         // index. Only "temp" uses b, for the degrees.
         long a = 0, b = 0;
         // Empty when the third word is missing, so no form matches and args[2] is not read past
         // the end.
         const std::string what = args.size() > 2 ? args[2] : "";
         const bool fan = args.size() == 4 && (what == "stop" || what == "run") && word_number(args[3], 0, 3, &a);
         // Ten bits allow 0 to 1023; by the scale in the usage text, where 768 is 12 V, 384 stands
         // for 6 V.
         const bool volts = args.size() == 4 && what == "12v" && word_number(args[3], 0, 1023, &a);
         const bool temp = args.size() == 5 && what == "temp" && word_number(args[3], 0, 2, &a) &&
                           word_number(args[4], -128, 127, &b);
         if (chip && !fan && !volts && !temp) {
             chip = nullptr;
             error = std::string("usage: ") + ADT7463_USAGE;
         }
         if (!chip) {
             *ok = false;
             return error;
         }
         auto hold = models->asic->hold();
         // The word alone is enough here, because the number of words and their ranges were
         // checked above.
         if (what == "stop")
             chip->stop_fan(int(a));
         else if (what == "run")
             chip->run_fan(int(a));
         else if (volts)
             chip->set_12v(unsigned(a));
         else
             chip->set_temp(int(a), int(b));
         return "ok";
     }},
    {.command = "lorsk",
     .usage = "lorsk ENGINE ADDRESS local|remote1|remote2 DEGREES   # a Lorsk channel's temperature\n"
              "lorsk ENGINE ADDRESS open-diode remote1|remote2 0|1  # a remote diode open (reads -128) or back",
     .handler = [](HardwareControls &hw, const ControlArgs &args, bool *ok) -> std::string {
         AsicModels *models = hw.models;
         std::string error = "the machine has no management ASIC";
         Lorsk *chip = models && models->asic ? chip_at(models->lorsks, args, "lorsk", &error) : nullptr;
         long v = 0;
         const std::string what = args.size() > 2 ? args[2] : "";
         // Leaves *c alone and returns false for an unknown name, so it serves both as a check and
         // as a conversion.
         auto channel = [](const std::string &w, Lorsk::Channel *c) {
             if (w == "local") *c = Lorsk::LOCAL;
             else if (w == "remote1") *c = Lorsk::REMOTE1;
             else if (w == "remote2") *c = Lorsk::REMOTE2;
             else return false;
             return true;
         };
         Lorsk::Channel c = Lorsk::LOCAL;
         // "local" is excluded by name because channel() would accept it, while only the two
         // remote channels have a diode to open.
         const bool diode = args.size() == 5 && what == "open-diode" && (args[3] == "remote1" || args[3] == "remote2") &&
                            channel(args[3], &c) && word_number(args[4], 0, 1, &v);
         // Here the channel is the third word, not the fourth. "open-diode" is no channel name, so
         // this form cannot match along with the one above.
         const bool degrees = args.size() == 4 && channel(what, &c) && word_number(args[3], -128, 127, &v);
         if (chip && !diode && !degrees) {
             chip = nullptr;
             error = std::string("usage: ") + LORSK_USAGE;
         }
         if (!chip) {
             *ok = false;
             return error;
         }
         auto hold = models->asic->hold();
         if (diode)
             chip->set_open_diode(c, v != 0);
         else
             chip->set_temp(c, int(v));
         return "ok";
     }},
    {.command = "adm1029",
     .usage = "adm1029 ENGINE ADDRESS fan SLOT absent|present|fault|ok   # an ADM1029 fan slot (0-7)\n"
              "adm1029 ENGINE ADDRESS tach SLOT COUNT    # its tachometer count (latches bit 6 over the limit)\n"
              "adm1029 ENGINE ADDRESS temp SLOT DEGREES  # its temperature channel's reading",
     .handler = [](HardwareControls &hw, const ControlArgs &args, bool *ok) -> std::string {
         AsicModels *models = hw.models;
         std::string error = "the machine has no management ASIC";
         Adm1029 *chip = models && models->asic ? chip_at(models->adm1029s, args, "adm1029", &error) : nullptr;
         long slot = 0, v = 0;
         Adm1029::FanState st = Adm1029::OK;
         const std::string what = args.size() > 2 ? args[2] : "";
         // The slot comes first in all three forms; the last word is then read according to the
         // third. A fan takes a state name, a tachometer a count of 0 to 255 and a temperature
         // -128 to 127 degrees.
         const bool good = args.size() == 5 && word_number(args[3], 0, 7, &slot) &&
                           ((what == "fan" && Adm1029::fan_state(args[4], &st)) ||
                            (what == "tach" && word_number(args[4], 0, 255, &v)) ||
                            (what == "temp" && word_number(args[4], -128, 127, &v)));
         if (chip && !good) {
             chip = nullptr;
             error = std::string("usage: ") + ADM1029_USAGE;
         }
         if (!chip) {
             *ok = false;
             return error;
         }
         auto hold = models->asic->hold();
         if (what == "fan")
             chip->set_fan(int(slot), st);
         else if (what == "tach")
             chip->set_tach(int(slot), std::uint8_t(v));
         else
             chip->set_temp(int(slot), int(v));
         return "ok";
     }},
    {.command = "perrix",
     .usage = "perrix ENGINE ADDRESS fan SLOT absent|present|fault|ok   # a Perrix fan entry (fault: bits 3 and 4)\n"
              "perrix ENGINE ADDRESS table               # its fan entries: presence, fault, standby, speed",
     .handler = [](HardwareControls &hw, const ControlArgs &args, bool *ok) -> std::string {
         AsicModels *models = hw.models;
         std::string error = "the machine has no management ASIC";
         Perrix *chip = models && models->asic ? chip_at(models->perrixes, args, "perrix", &error) : nullptr;
         long slot = 0;
         Perrix::FanState st = Perrix::OK;
         const std::string what = args.size() > 2 ? args[2] : "";
         const bool table = args.size() == 3 && what == "table";
         // The chip must be tested before fans() is called. The highest slot comes from the chip
         // itself: with four fans, slots 0 to 3 are accepted.
         const bool fan = args.size() == 5 && what == "fan" && chip && word_number(args[3], 0, chip->fans() - 1, &slot) &&
                          Perrix::fan_state(args[4], &st);
         if (chip && !table && !fan) {
             chip = nullptr;
             error = std::string("usage: ") + PERRIX_USAGE;
         }
         if (!chip) {
             *ok = false;
             return error;
         }
         auto hold = models->asic->hold();
         // Read under the hold as well, so the answer is put together while the ASIC is held.
         if (table) return chip->table();
         chip->set_fan(int(slot), st);
         return "ok";
     }},
    {.command = "indicator",
     .usage = "indicator 0|1|2                       # the indicator state the CRU answers (off, on, blinking)\n"
              "indicator fail on|off                 # that query (function 1/4) answered with the carry set",
     .handler = [](HardwareControls &hw, const ControlArgs &args, bool *ok) -> std::string {
         AsicModels *models = hw.models;
         long state = 0;
         // With two words only "fail on" and "fail off" are valid; a single word has to be a state
         // from 0 to 2.
         const bool fail = args.size() == 2 && args[0] == "fail" && (args[1] == "on" || args[1] == "off");
         if (!fail && (args.size() != 1 || !word_number(args[0], 0, 2, &state))) {
             *ok = false;
             return "usage: indicator 0|1|2 | indicator fail on|off";
         }
         if (!models) {
             *ok = false;
             return "the machine has no CRU service";
         }
         // This is the CRU's own hold, not the ASIC's, so the command also works on a machine that
         // has models but no ASIC.
         auto hold = models->cru.hold();
         // A new state does not touch the forced carry: after "fail on", only "fail off" in this
         // handler clears it again.
         if (!fail)
             models->cru.indicator = std::uint8_t(state);
         else if (args[1] == "on")
             models->cru.set_carry(1, 4, 1);
         else
             models->cru.clear_carry(1, 4);
         return "ok";
     }},
    {.command = "scan",
     .usage = "scan                                  # the ASIC's scan-chain output bytes (scan_out), hex, offset 0 first",
     .handler = [](HardwareControls &hw, const ControlArgs &args, bool *ok) -> std::string {
         AsicModels *models = hw.models;
         if (!args.empty() || !models || !models->asic) {
             *ok = false;
             // Extra words are reported first, even on a machine without an ASIC.
             return args.empty() ? "the machine has no management ASIC" : "usage: scan";
         }
         auto hold = models->asic->hold();
         std::string out;
         // Room for a blank, two hex digits and the terminating zero.
         char two[4];
         for (std::uint8_t b : models->asic->scan_out) {
             // The blank goes in front of each byte but the first, so 0x0A and 0xFF give "0a ff"
             // with none at the end.
             std::snprintf(two, sizeof two, out.empty() ? "%02x" : " %02x", b);
             out += two;
         }
         return out;
     }},
    {.command = "i2c",
     .usage = "i2c BUS hang on|off                   # nothing on the bus completes\n"
              "i2c BUS buserror on|off               # every transfer ends with a bus error\n"
              "i2c BUS ADDRESS nak on|off            # starts to ADDRESS are not acknowledged\n"
              "i2c BUS ADDRESS change on REG A B     # reads of the device's register answer A, B in turn\n"
              "i2c BUS ADDRESS change off [REG]      # steady again (one register, or all)",
     .handler = [](HardwareControls &hw, const ControlArgs &args, bool *ok) -> std::string {
         AsicModels *models = hw.models;
         I2cFault fault;
         std::string error;
         // The order matters: the words are parsed into fault first, and models is tested before
         // it is dereferenced for the apply step.
         if (!parse_i2c_fault(args, &fault, &error) || !models || !apply_i2c_fault(*models, fault, &error)) {
             *ok = false;
             // Without models the answer names the ASIC, even if the words were wrong too.
             return models ? error : "the machine has no management ASIC";
         }
         return "ok";
     }},
};

}  // namespace

// Port 0x61 is added whether or not there are models, since its byte does not depend on them. m
// and models are kept as pointers and must outlive the use of the commands.
void add_hardware_controls(ControlServer &control, Machine &m, AsicModels *models) {
    PortOps ops;
    // Answers the same byte whatever the width of the access.
    ops.read = [](std::uint16_t, int) -> std::uint32_t { return port61.load(); };
    // Writes are accepted and dropped, so a program cannot change the byte it reads back; only the
    // "port61" command sets it.
    ops.write = [](std::uint16_t, int, std::uint32_t) {};
    m.ports.add(0x61, 1, ops, "NMI status");
    control.add(kHardwareCommands, HardwareControls{&m, models});
}

}  // namespace sim
