// simkernel's simulated management controller and its controls.
#include "sim/simkernel/umx_controls.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "platform/ddi/ddi_kernel.h"
#include "sim/umx/umx.h"

namespace sim {

namespace {

// Set by build_umx when the profile has a controller and null until then. umx_health_alert and
// add_umx_controls test it, while umx_control dereferences it unchecked, relying on the command
// being registered only when it is set.
std::unique_ptr<UmxController> g_umx;
// Not owned, so the machine must outlive the controls; the trace command reaches its journal
// through this pointer.
Machine *g_machine = nullptr;

// Base 0 lets the prefix choose the radix, so "36", "0x24" and "044" all give 36. The empty string
// needs its own test because strtol leaves end at the terminator there, just as after a good
// number.
long word(const std::string &w, long lo, long hi) {
    char *end = nullptr;
    const long v = std::strtol(w.c_str(), &end, 0);
    if (w.empty() || *end || v < lo || v > hi) throw std::runtime_error("bad number: " + w);
    return v;
}

// Network functions and commands are written in hex, with or without "0x".
long hexword(const std::string &w, long hi) {
    // With base 16 a bare "10" means 16, unlike in word(), where it means ten.
    char *end = nullptr;
    const long v = std::strtol(w.c_str(), &end, 16);
    if (w.empty() || *end || v < 0 || v > hi) throw std::runtime_error("bad number: " + w);
    return v;
}

// Takes two digits per byte, so "0a1B" gives the bytes 0x0a and 0x1b. Empty text gives an empty
// vector, not an error.
std::vector<std::uint8_t> hex(const std::string &text) {
    if (text.size() % 2) throw std::runtime_error("odd hex: " + text);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char *end = nullptr;
        const std::string two = text.substr(i, 2);
        const long v = std::strtol(two.c_str(), &end, 16);
        // strtol stops at the first character it cannot use, so "1g" leaves end at the "g" and the
        // whole text is refused.
        if (*end) throw std::runtime_error("not hex: " + text);
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// Appends the low byte first: 0x1234 becomes 34 12. Bits above the sixteenth are dropped, so
// callers limit the range beforehand.
void put16(std::vector<std::uint8_t> &v, long x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void put32(std::vector<std::uint8_t> &v, long x) {
    // The low half goes first to keep the whole value little-endian: 0x12345678 becomes 78 56 34
    // 12.
    put16(v, x & 0xFFFF);
    put16(v, (x >> 16) & 0xFFFF);
}

// Messages for the receive queue: an IML event (also appended to the IML
// store), an embedded health alert, an IML change alert, or raw bytes.
std::string alert_control(UmxController &u, const std::vector<std::string> &a) {
    static const char *usage =
        "usage: umx alert iml CLASS CODE SENSOR SEVERITY EVENT [HEX] | alert health CODE FLAGS VALUE SENSOR "
        "[--down SECONDS] | alert change CODE EVENT | alert raw HEX";
    // a[0] is "alert" itself; umx_control calls in only with at least two words, so a[1] exists.
    const std::string &k = a[1];
    // The iml, health and change forms all start with these two bytes; raw ignores m and supplies
    // its own.
    std::vector<std::uint8_t> m = {7, 1};
    if (k == "iml" && (a.size() == 7 || a.size() == 8)) {
        const long cls = word(a[2], 0, 0xFFFF), code = word(a[3], 0, 0xFFFF), sensor = word(a[4], 0, 0xFFFF);
        const long severity = word(a[5], 0, 255), event = word(a[6], 0, 0x7FFFFFFF);
        std::vector<std::uint8_t> data = a.size() == 8 ? hex(a[7]) : std::vector<std::uint8_t>{};
        // 64 bytes is the room the message has for event data, so longer data is refused here
        // instead of being cut by the resize below.
        if (data.size() > 64) throw std::runtime_error("at most 64 event bytes");
        put16(m, cls);
        put16(m, code);
        put32(m, event);
        put16(m, sensor);
        put16(m, 0);
        m.push_back(static_cast<std::uint8_t>(severity));
        std::vector<std::uint8_t> specific = data;
        // Zero padding gives the message a fixed length: 15 bytes of fields and 64 of data, 79 in
        // all, however much HEX was given.
        specific.resize(64, 0);
        m.insert(m.end(), specific.begin(), specific.end());
        // the controller's own IML entry: the 28-byte header, then the data
        std::vector<std::uint8_t> e;
        // The length counts the header and the real data, not the padding used in the message:
        // three event bytes give 31, stored as 1f 00.
        put16(e, 28 + long(data.size()));
        put32(e, event);
        e.push_back(1);
        e.push_back(static_cast<std::uint8_t>(severity));
        put16(e, cls);
        put16(e, code);
        // Twelve bytes are written so far; this zeroes the rest of the header. It must come before
        // the next line, since byte 24 does not exist until then, and before the data, which
        // starts at byte 28.
        e.resize(28, 0);
        e[24] = 1;
        e.insert(e.end(), data.begin(), data.end());
        // The message and its log entry are handed over in one call. The 0 is the down time that
        // the health form can set.
        u.post_message(m, 0, e);
        return "alert queued";
    }
    // Six words without --down, eight with it. Seven, meaning --down without its seconds, falls
    // through to the usage error.
    if (k == "health" && (a.size() == 6 || a.size() == 8)) {
        std::uint64_t down = 0;
        if (a.size() == 8) {
            if (a[6] != "--down") throw std::runtime_error(usage);
            down = static_cast<std::uint64_t>(word(a[7], 0, 3600));
        }
        // After the two leading bytes come six 16-bit words: class, code, zero, flags, value and
        // sensor, 14 bytes in all. umx_health_alert builds the same layout and must change along
        // with this one.
        put16(m, 36);
        put16(m, word(a[2], 0, 0xFFFF));
        put16(m, 0);
        put16(m, word(a[3], 0, 0xFFFF));
        put16(m, word(a[4], 0, 0xFFFF));
        put16(m, word(a[5], 0, 0xFFFF));
        u.post_message(m, down);
        return "alert queued";
    }
    if (k == "change" && a.size() == 4) {
        put16(m, 36);
        put16(m, word(a[2], 0, 0xFFFF));
        put16(m, 0);
        // The 32-bit event number sits where the health form has its flags and value, and no
        // sensor follows, so this message is 12 bytes long.
        put32(m, word(a[3], 0, 0x7FFFFFFF));
        u.post_message(m);
        return "alert queued";
    }
    if (k == "raw" && a.size() == 3) {
        // The bytes are posted as given, with no check of class or length here, so a message of
        // another shape than those above can be queued.
        u.post_message(hex(a[2]));
        return "alert queued";
    }
    throw std::runtime_error(usage);
}

// Each branch tests the word count along with the name, so a known command with too few or too
// many words ends at the usage error at the bottom. Errors are thrown and become the reply text in
// the command's handler.
std::string umx_control(const std::vector<std::string> &a) {
    static const char *usage =
        "usage: umx raw NETFN CMD [HEX] | trace on|off | latency US | cc NETFN CMD CODE | lost-interrupt | silent on|off | "
        "error-state | wrong-netfn | reply-length 2|600 | reset SECONDS | "
        "sensor NUMBER [reading R] [state S] [flags F] [cc C] | watchdog [forget] | alert iml|health|change|raw ...";
    if (a.empty()) throw std::runtime_error(usage);
    UmxController &u = *g_umx;
    const std::string &c = a[0];
    if (c == "raw" && (a.size() == 3 || a.size() == 4)) {
        // The network function fills the upper six bits of the first byte and the lower two stay
        // zero: 06 becomes 0x18. The limit of 0x3F keeps the shifted value within a byte, at most
        // 0xFC.
        std::vector<std::uint8_t> req = {static_cast<std::uint8_t>(hexword(a[1], 0x3F) << 2),
                                         static_cast<std::uint8_t>(hexword(a[2], 255))};
        if (a.size() == 4) {
            auto d = hex(a[3]);
            req.insert(req.end(), d.begin(), d.end());
        }
        const auto resp = u.exchange(req);
        // The completion code is the third byte, so a shorter answer, including an empty one, has
        // none to show.
        if (resp.size() < 3) return "no answer";
        std::string out;
        char b[4];
        // Data starts after the two header bytes and the completion code: an answer of 1c 01 00 20
        // is shown as "cc 00 data 20".
        for (std::size_t i = 3; i < resp.size(); ++i) {
            std::snprintf(b, sizeof b, "%02x", resp[i]);
            out += b;
        }
        // b is shared with the loop above, so the completion code is formatted only once the data
        // has been collected.
        std::snprintf(b, sizeof b, "%02x", resp[2]);
        return std::string("cc ") + b + " data " + out;
    }
    if (c == "trace" && a.size() == 2 && (a[1] == "on" || a[1] == "off")) {
        g_machine->journal.set_wanted("kcs", a[1] == "on");
        return "kcs " + a[1];
    }
    if (c == "latency" && a.size() == 2) {
        // The upper limit is 60 seconds in microseconds.
        u.set_latency_us(static_cast<std::uint64_t>(word(a[1], 0, 60000000)));
        return "latency " + a[1];
    }
    if (c == "cc" && a.size() == 4) {
        // The first two arguments are read as hex, but the code goes through word(): 0xC1 needs
        // its prefix, and a bare "C1" is refused.
        u.set_completion_code(static_cast<std::uint8_t>(hexword(a[1], 0x3F)), static_cast<std::uint8_t>(hexword(a[2], 255)),
                              static_cast<std::uint8_t>(word(a[3], 0, 255)));
        return "cc set";
    }
    if (c == "lost-interrupt" && a.size() == 1) {
        u.lose_next_interrupt();
        return "next completion interrupt lost";
    }
    if (c == "silent" && a.size() == 2 && (a[1] == "on" || a[1] == "off")) {
        u.set_silent(a[1] == "on");
        return "silent " + a[1];
    }
    if (c == "error-state" && a.size() == 1) {
        u.enter_error_state();
        return "error state";
    }
    if (c == "wrong-netfn" && a.size() == 1) {
        u.wrong_netfn_next();
        return "next reply NetFn + 2";
    }
    // The length is compared as text, so only these two spellings pass; "0x258" is refused
    // although it equals 600.
    if (c == "reply-length" && a.size() == 2 && (a[1] == "2" || a[1] == "600")) {
        u.reply_length_next(static_cast<int>(word(a[1], 2, 600)));
        return "next reply " + a[1] + " bytes";
    }
    // An even count means the name and number are followed by whole pairs, so a[i + 1] in the loop
    // is always in range. "sensor 5" alone is accepted and passes on no settings.
    if (c == "sensor" && a.size() >= 2 && a.size() % 2 == 0) {
        const auto number = static_cast<std::uint8_t>(word(a[1], 0, 255));
        // -1 lies outside every range accepted below, so it marks a setting that was not given.
        int reading = -1, state = -1, flags = -1, cc = -1;
        for (std::size_t i = 2; i < a.size(); i += 2) {
            // A setting given twice keeps its last value. Nothing reaches the controller until all
            // pairs have parsed, so a bad pair changes nothing.
            if (a[i] == "reading") reading = static_cast<int>(word(a[i + 1], 0, 255));
            else if (a[i] == "state") state = static_cast<int>(word(a[i + 1], 0, 0xFFFF));
            else if (a[i] == "flags") flags = static_cast<int>(word(a[i + 1], 0, 255));
            else if (a[i] == "cc") cc = static_cast<int>(word(a[i + 1], 0, 255));
            else throw std::runtime_error(usage);
        }
        u.set_sensor(number, reading, state, flags, cc);
        return "sensor " + a[1] + " set";
    }
    if (c == "watchdog" && a.size() == 1) {
        // Taken once into a local, so all fields in the reply come from the same reading.
        const UmxController::Watchdog w = u.watchdog();
        char t[160];
        std::snprintf(t, sizeof t, "use %u running %d action 0x%02x pretimeout %u flags 0x%02x initial %u present %u expired %llu",
                      unsigned(w.use), w.running ? 1 : 0, unsigned(w.action), unsigned(w.pretimeout), unsigned(w.flags),
                      unsigned(w.initial), unsigned(w.present), static_cast<unsigned long long>(w.expiries));
        return t;
    }
    if (c == "watchdog" && a.size() == 2 && a[1] == "forget") {
        u.forget_watchdog();
        return "watchdog forgotten";
    }
    if (c == "alert" && a.size() >= 2) return alert_control(u, a);
    if (c == "reset" && a.size() == 2) {
        u.reset_for(static_cast<std::uint64_t>(word(a[1], 0, 3600)));
        return "reset for " + a[1] + " s";
    }
    throw std::runtime_error(usage);
}

}  // namespace

// Finds the register address and interrupt, builds the controller, attaches it to physical memory
// and then connects its interrupts. error is written without a null test, so the caller must pass
// a string.
bool build_umx(Machine &m, std::string *error) {
    const auto &raw = m.profile.raw;
    // A profile without a controller is not a failure: g_umx stays null and the umx command is not
    // offered.
    if (!raw.contains("controller")) return true;
    const auto &cfg = raw["controller"];
    std::uint64_t base = 0;
    std::uint32_t irq = 0;
    for (const auto &b : m.profile.boards) {
        // The header fields read below reach offset 0x3C, so a board with a shorter configuration
        // space is passed over.
        if (b.pci.size() < 0x40) continue;
        // Base address register 0 is little-endian: bytes 00 00 00 f0 give 0xF0000000. The first
        // board with a nonzero one supplies both address and interrupt.
        const std::uint32_t bar0 = std::uint32_t(b.pci[0x10]) | std::uint32_t(b.pci[0x11]) << 8 |
                                   std::uint32_t(b.pci[0x12]) << 16 | std::uint32_t(b.pci[0x13]) << 24;
        if (!bar0) continue;
        // The low four bits of a memory base register are flags, not address: 0xF0000008 gives
        // 0xF0000000.
        base = bar0 & ~0xFull;
        // Offset 0x3C is the PCI interrupt line register.
        irq = b.pci[0x3C];
        break;
    }
    try {
        // The profile's own address replaces only the base; the interrupt still comes from the
        // board found above, or stays 0. It may be a number or a string, since JSON has no hex
        // numbers, and a conversion that throws becomes the error text.
        if (cfg.contains("memory"))
            base = cfg["memory"].is_string() ? std::stoull(cfg["memory"].get<std::string>(), nullptr, 0)
                                             : cfg["memory"].get<std::uint64_t>();
    } catch (const std::exception &e) {
        *error = std::string("controller: ") + e.what();
        return false;
    }
    g_machine = &m;
    g_umx = std::make_unique<UmxController>(m, cfg);
    if (!g_umx->valid()) {
        *error = g_umx->error();
        return false;
    }
    // base is still 0 when neither a board nor the profile gave an address; testing it first keeps
    // attach from being tried at address 0.
    if (!base || !g_umx->attach(m.phys, base)) {
        *error = "controller: no free register window for the controller";
        return false;
    }
    // irq is captured by value because the callback outlives this function's locals.
    g_umx->on_irq = [irq] { ddi::raise_interrupt(irq); };
    g_umx->on_nmi = [] { ddi::run_callbacks(DRV_CB_NMI); };
    return true;
}

// Posts the same 14 bytes as the health command with zero flags, value and sensor; the first of
// the four zero words is the one that is zero there too.
bool umx_health_alert(std::uint16_t code) {
    if (!g_umx) return false;
    std::vector<std::uint8_t> m = {7, 1};
    put16(m, 36);
    put16(m, code);
    for (int i = 0; i < 4; ++i) put16(m, 0);
    g_umx->post_message(m, 0);
    return true;
}

namespace {

// Empty because the handler reaches its state through the globals above; the command table still
// needs a context type.
struct UmxControls {};

const ControlCommand<UmxControls> kUmxCommands[] = {
    {.command = "umx",
     .usage = "umx raw NETFN CMD [HEX]               # one exchange at the controller's message layer: \"cc CC data HEX\" (NETFN, CMD in hex)\n"
              "umx trace on|off                      # the \"kcs\" journal of host register writes\n"
              "umx latency US                        # machine time before the controller's answer is ready\n"
              "umx cc NETFN CMD CODE                 # that command (NETFN, CMD in hex) answers CODE (0 serves it again)\n"
              "umx lost-interrupt                    # the next command's completion interrupt does not come\n"
              "umx silent on|off                     # the controller answers nothing (registers read 0xFF)\n"
              "umx error-state                       # the KCS interface shows the error state, with an interrupt\n"
              "umx wrong-netfn                       # the next reply carries the request's NetFn + 2\n"
              "umx reply-length 2|600                # the next reply is cut or padded to that length\n"
              "umx reset SECONDS                     # nothing answers for that machine time\n"
              "umx sensor NUMBER [reading R] [state S] [flags F] [cc C]   # Get Sensor Reading's answer for that sensor\n"
              "umx watchdog                          # the watchdog: use, running, action, pre-time-out, flags, initial and present counts, expiries\n"
              "umx watchdog forget                   # the watchdog stops and the next Reset Watchdog answers 0x80 (never set)\n"
              "umx alert iml CLASS CODE SENSOR SEVERITY EVENT [HEX]   # an IML event alert in the receive queue (HEX: the event bytes); also appended to the IML store\n"
              "umx alert health CODE FLAGS VALUE SENSOR [--down SECONDS]   # an embedded health alert (class 36); --down: the controller answers nothing for that long once it was read\n"
              "umx alert change CODE EVENT           # an IML change alert (class 36)\n"
              "umx alert raw HEX                     # a Get Message answer as given (channel byte first)",
     .handler = [](UmxControls &, const ControlArgs &a, bool *ok) -> std::string {
         // Every throw from parsing or usage ends here, so a mistyped command gives a failed reply
         // with its reason instead of an exception in the control server.
         try {
             return umx_control(a);
         } catch (const std::exception &e) {
             *ok = false;
             return e.what();
         }
     }},
};

}  // namespace

void add_umx_controls(ControlServer &control) {
    // Must run after build_umx, or the command is left out even when the profile has a controller.
    if (g_umx) control.add(kUmxCommands, UmxControls{});
}

}  // namespace sim
