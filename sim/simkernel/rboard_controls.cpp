// The "rboard" control command of simkernel.
#include "sim/simkernel/rboard_controls.h"

#include <memory>
#include <stdexcept>

#include "platform/ddi/ddi_kernel.h"
#include "sim/rboard/rboard.h"
#include "sim/rboard/rboard_profile.h"

namespace sim {

namespace {

// The one board of the process, owned here. It stays null until build_rboard_model succeeds with a
// board in the profile, and the functions below that can run without a board test it first.
// rboard_control doesn't, because its command is registered only when a board exists.
std::unique_ptr<RemoteBoard> g_board;

// Base 0 lets the prefix choose the radix: "0x10" is 16, "010" is 8 and "10" is ten. stoull throws
// by itself on text without digits or a value beyond 64 bits; the check on `used` adds the refusal
// of trailing text, so "12x" fails rather than passing as 12.
std::uint64_t number(const std::string &s) {
    std::size_t used = 0;
    std::uint64_t v = std::stoull(s, &used, 0);
    if (used != s.size()) throw std::runtime_error("not a number: " + s);
    return v;
}

// Only these two exact lower-case words pass; anything else throws before the board's setter is
// called.
bool on_off(const std::string &s) {
    if (s == "on") return true;
    if (s == "off") return false;
    throw std::runtime_error("expected on or off: " + s);
}

// Takes two digits per byte, without separators or a leading 0x: "5a01" gives 0x5A, 0x01, and
// empty text gives no bytes. Each pair gets its own "0x" so that number() reads it as hex; a pair
// such as "zz" then stops after the 0 and is refused as trailing text.
std::vector<std::uint8_t> hex_bytes(const std::string &text) {
    if (text.size() % 2) throw std::runtime_error("odd number of hex digits");
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(number("0x" + text.substr(i, 2))));
    return out;
}

const char *kUsage =
    "usage: rboard query | passthru HEX | passthru-fill N | error SEQ | half | flood N | zero | "
    "silent on|off | noack on|off | reset smif|card SECONDS|never | flash | smif OFFSET VALUE | read OFFSET | "
    "trap-error CODE | bits VALUE | battery VALUE | selftest VALUE | answer-error COMMAND off|ffff|CODE | "
    "dead on|off | event-add NUMBER DATE TEXT | event-clear | nic-condition N | iml";

// `a` holds the words after "rboard", so a[0] selects the action. Each branch also tests the word
// count, which makes a known action with too few or too many words fall through to the usage
// error. Failures leave as exceptions, which the command's handler turns into an error answer.
std::string rboard_control(const std::vector<std::string> &a) {
    RemoteBoard &b = *g_board;
    const std::string op = a.empty() ? "" : a[0];
    if (op == "query" && a.size() == 1) b.host_query();
    else if (op == "passthru" && a.size() == 2) b.pass_through(hex_bytes(a[1]));
    else if (op == "passthru-fill" && a.size() == 2) {
        const std::uint64_t n = number(a[1]);
        // Checked on the full 64-bit value before the vector is built, so an oversized count never
        // becomes an allocation.
        if (n > 8184) throw std::runtime_error("at most 8184 bytes");
        b.pass_through(std::vector<std::uint8_t>(n, 0x5A));
    } else if (op == "error" && a.size() == 2) b.error_answer(static_cast<std::uint16_t>(number(a[1])));
    else if (op == "half" && a.size() == 1) b.half_packet();
    else if (op == "flood" && a.size() == 2) b.flood(static_cast<int>(std::min<std::uint64_t>(number(a[1]), 100000)));
    else if (op == "zero" && a.size() == 1) b.zero_length();
    else if (op == "silent" && a.size() == 2) b.set_silent(on_off(a[1]));
    else if (op == "noack" && a.size() == 2) b.set_noack(on_off(a[1]));
    else if (op == "reset" && a.size() == 3 && (a[1] == "smif" || a[1] == "card"))
        b.set_reset_delay(a[1] == "card", a[2] == "never" ? -1 : static_cast<int>(std::min<std::uint64_t>(number(a[2]), 3600)));
    else if (op == "flash" && a.size() == 1) b.flash();
    else if (op == "smif" && a.size() == 3) {
        if (!b.smif_write(static_cast<std::uint32_t>(number(a[1])), static_cast<std::uint32_t>(number(a[2]))))
            throw std::runtime_error("offset outside the window");
    } else if (op == "read" && a.size() == 2) {
        // The answer is decimal even when the offset was given in hex: a field holding 0x10 reads
        // back as "value 16".
        return "value " + std::to_string(b.smif_read(static_cast<std::uint32_t>(number(a[1]))));
    } else if (op == "trap-error" && a.size() == 2) b.set_trap_error(static_cast<std::uint32_t>(number(a[1])));
    else if (op == "bits" && a.size() == 2) b.set_status_bits(static_cast<std::uint16_t>(number(a[1])));
    else if (op == "battery" && a.size() == 2) b.set_battery(static_cast<std::uint16_t>(number(a[1])));
    else if (op == "selftest" && a.size() == 2) b.set_selftest(static_cast<std::uint32_t>(number(a[1])));
    else if (op == "answer-error" && a.size() == 3)
        b.set_answer_error(static_cast<std::uint16_t>(number(a[1])),
                           a[2] == "off" ? 0 : a[2] == "ffff" ? 0xFFFF : static_cast<std::uint32_t>(number(a[2])));
    else if (op == "dead" && a.size() == 2) b.set_dead(on_off(a[1]));
    else if (op == "event-add" && a.size() >= 3) {
        std::string text;
        // The text starts at the fourth word and is joined with single spaces: "event-add 5 0 Fan
        // failed" stores "Fan failed". With no words after the date the entry's text is empty.
        for (std::size_t i = 3; i < a.size(); ++i) text += (i > 3 ? " " : "") + a[i];
        b.add_event(static_cast<std::uint32_t>(number(a[1])), static_cast<std::uint32_t>(number(a[2])), text);
    } else if (op == "event-clear" && a.size() == 1) b.clear_events();
    else if (op == "nic-condition" && a.size() == 2) b.set_nic_condition(static_cast<std::uint8_t>(number(a[1])));
    else if (op == "iml" && a.size() == 1) {
        // A local copy, so the count in the first line and the records listed after it agree.
        const auto copy = b.iml_copy();
        std::string out = "records " + std::to_string(copy.size());
        for (const auto &r : copy) {
            // The newline goes before each record, so the answer has no trailing one and an empty
            // copy gives just "records 0".
            out += "\n";
            static const char *digits = "0123456789abcdef";
            // High half first, two digits a byte without spaces: 0x5A becomes "5a".
            for (std::uint8_t c : r) out += digits[c >> 4], out += digits[c & 15];
        }
        return out;
    }
    else throw std::runtime_error(kUsage);
    return "ok";
}

}  // namespace

// A null board has two meanings, told apart by `err`: empty text means the profile asks for none
// and counts as success, any other text is a failure. `error` may be null.
bool build_rboard_model(Machine &m, std::string *error) {
    std::string err;
    g_board = build_rboard(m, m.profile.raw, &err);
    if (!g_board && !err.empty()) {
        if (error) *error = "remote_board: " + err;
        return false;
    }
    if (g_board) {
        const auto irq = static_cast<uint_t>(rboard_number(m.profile.raw["remote_board"], "irq", 11));
        // The line number is captured by value because the callback outlives this function. It is
        // set before start_rboard_model runs, so the board has its interrupt path from the start.
        g_board->on_irq = [irq] { ddi::raise_interrupt(irq); };
    }
    return true;
}

void start_rboard_model() {
    if (g_board) g_board->start();
}

namespace {

// Empty, since the command's state is in g_board; it only fills the context type that
// ControlCommand takes.
struct RboardControls {};

const ControlCommand<RboardControls> kRboardCommands[] = {
    {.command = "rboard",
     .usage = "rboard query                          # the board sends a host system query (command 1)\n"
              "rboard passthru HEX | passthru-fill N # an SNMP pass-through request (13) with those data bytes, or N filler bytes\n"
              "rboard error SEQ                      # a 0xFFFF answer carrying that sequence\n"
              "rboard half | zero | flood N          # half a packet (the rest at the next poll), a length-0 packet, N requests at once\n"
              "rboard silent on|off                  # the board takes packets and answers none\n"
              "rboard noack on|off                   # urgent packets are not acknowledged\n"
              "rboard reset smif|card SECONDS|never  # when the signature returns after an interface or card reset\n"
              "rboard flash                          # the board status word gets 0x400000\n"
              "rboard smif OFFSET VALUE | read OFFSET   # a raw 32-bit write or read of a SMIF header field\n"
              "rboard trap-error CODE                # the error code of the trap answer (0x800E)\n"
              "rboard bits VALUE                     # the status bits (word 12 of the status block)\n"
              "rboard battery VALUE                  # the battery word (54): bit 14 disconnected, bit 15 failed, low byte percent\n"
              "rboard selftest VALUE                 # the self-test error bits (22)\n"
              "rboard answer-error COMMAND off|ffff|CODE  # that command's answers: normal, 0xFFFF, or CODE in the word at 8\n"
              "rboard dead on|off                    # silent, and the signature never back after a reset; off: alive again\n"
              "rboard event-add NUMBER DATE TEXT...  # an event log entry at the end (DATE the packed date word)\n"
              "rboard event-clear                    # the event log emptied\n"
              "rboard nic-condition N                # the NIC condition byte (23 of 0x32)\n"
              "rboard iml                            # the board's IML copy: \"records N\", then one record a line in hex (0x30 empties it, 0x31 adds one)",
     .handler = [](RboardControls &, const ControlArgs &a, bool *ok) -> std::string {
         // Catches both the messages thrown above and those of stoull, so a mistyped number
         // becomes the answer's text with *ok false instead of leaving the handler. On success *ok
         // is left as the caller set it.
         try {
             return rboard_control(a);
         } catch (const std::exception &e) {
             *ok = false;
             return e.what();
         }
     }},
};

}  // namespace

// Call after build_rboard_model: the test is made once, here, and without a board the "rboard"
// command is not registered at all.
void add_rboard_controls(ControlServer &control) {
    if (g_board) control.add(kRboardCommands, RboardControls{});
}

}  // namespace sim
