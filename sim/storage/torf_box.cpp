// A torf box whose array controllers are the drive array controller model:
// the controller in the box's answering slot answers what the model knows
// (identify controller, logical drive status and configuration, identify
// logical and physical drive, controller parameters, blink state,
// accelerator), and the box adds its own answers over the model's: the
// identify-box record, the configuration word and fault tolerance, rebuild
// progress, drive identity, the box name and the accelerator batteries.
// The box-only commands (0x67, 0x70, 0xD0) answer zeros; other codes are
// refused like the model refuses them.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sim/control.h"
#include "sim/machine.h"
#include "sim/profile.h"
#include "sim/storage/storage_model.h"

namespace sim {

namespace {

// Stores v low byte first and stops at the end of the buffer, so a field that only partly fits is
// cut. 0x102 becomes 02 01 00 00.
void put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
// Copies at most n characters and writes neither terminator nor padding; what follows the text
// stays as the buffer had it.
void put_text(std::vector<std::uint8_t> &b, std::size_t at, const std::string &t, std::size_t n) {
    for (std::size_t i = 0; i < n && i < t.size() && at + i < b.size(); ++i) b[at + i] = std::uint8_t(t[i]);
}
std::vector<int> drives_of(std::uint32_t mask) {
    std::vector<int> v;
    for (int d = 0; d < 32; ++d)
        if (mask & (1u << d)) v.push_back(d);
    return v;
}

// Falls back to the first controller when none has the slot's index, so null means the box has
// none. The pointer goes into box.controllers and lasts only while that vector isn't resized. A
// down controller is still returned; callers check for that.
TorfBoxController *answering(TorfBox &box) {
    for (auto &c : box.controllers)
        if (c.model.index == box.slot) return &c;
    return box.controllers.empty() ? nullptr : &box.controllers.front();
}

// The controller's own serial wins. Otherwise one is derived, so that two controllers of a box
// differ: index 1 in box "X9" gives "C1X9".
std::string controller_serial(const TorfBox &box, const TorfBoxController &c) {
    if (!c.model.serial.empty()) return c.model.serial;
    return box.serial.empty() ? "" : "C" + std::to_string(c.model.index) + box.serial;
}

}  // namespace

std::vector<TorfBoxController> torf_box_controllers_from_profile(const nlohmann::json &rows) {
    std::vector<TorfBoxController> out;
    for (const auto &row : rows) {
        TorfBoxController c;
        c.model = array_controller_from_profile(row);
        if (c.model.index < 0 || c.model.index > 1) throw std::runtime_error("a box controller's index is 0 or 1");
        // Lookups by index take the first match, so a second controller with the same index could
        // never be reached.
        for (const auto &o : out)
            if (o.model.index == c.model.index) throw std::runtime_error("two box controllers with one index");
        if (row.contains("logical_drives"))
            for (const auto &l : row["logical_drives"]) {
                // A unit is pushed even when the row has none of these keys, because its position
                // in the list is the unit number commands look up.
                TorfBoxUnit u;
                if (l.contains("fault_tolerance")) u.fault_tolerance = int(profile_number(l["fault_tolerance"], "fault_tolerance"));
                if (l.contains("blocks_left")) u.blocks_left = std::uint32_t(profile_number(l["blocks_left"], "blocks_left"));
                if (l.contains("rebuilding")) u.rebuilding = int(profile_number(l["rebuilding"], "rebuilding"));
                c.units.push_back(u);
            }
        out.push_back(std::move(c));
    }
    return out;
}

// Returns 0 or EIO. buf is the data sent when type is 0x27 and otherwise receives the answer.
int torf_box_model_command(StorageModel &model, TorfBox &box, const std::uint8_t *header, int type,
                           std::vector<std::uint8_t> &buf) {
    TorfBoxController *c = answering(box);
    if (!c || c->model.down) return EIO;
    const int command = header[6], unit = header[1];
    std::uint32_t parameter =
        std::uint32_t(header[2]) | std::uint32_t(header[3]) << 8 | std::uint32_t(header[4]) << 16 |
        std::uint32_t(header[5]) << 24;
    // The drive-monitoring commands name the drive in parameter byte 2 (and
    // 0xA0 its page in byte 3); the array model reads them where the array
    // commands carry them: the drive in the top byte, the page in bit 16.
    if (command == 0xA0 || command == 0xA2 || command == 0xA4)
        parameter = std::uint32_t(header[2]) << 24 | (command == 0xA0 ? std::uint32_t(header[3] & 1) << 16 : 0);
    // Checked before the direction, so a listed command fails for reads and writes alike.
    if (std::find(c->model.failing.begin(), c->model.failing.end(), command) != c->model.failing.end()) return EIO;
    if (type == 0x27) {
        if (command != 0x16) return EIO;
        c->model.last_blink.assign(buf.begin(), buf.begin() + std::min<std::size_t>(buf.size(), 512));
        // Uses the simulated machine's clock, the same time base as the rest of the model.
        c->model.blink_started_us = model.machine().clock.now_us();
        return 0;
    }
    std::vector<std::uint8_t> data;
    // These codes skip the model, so data stays empty and the fill below makes the whole answer
    // zeros.
    const bool box_only = command == 0x67 || command == 0x70 || command == 0xD0;
    if (!box_only && !array_controller_answer(model, c->model, command, unit, parameter, &data)) return EIO;
    // The model's answer may be shorter than the buffer; clearing first keeps the caller's old
    // bytes out of the tail.
    std::fill(buf.begin(), buf.end(), 0);
    std::copy_n(data.begin(), std::min(data.size(), buf.size()), buf.begin());
    if (buf.empty()) return 0;
    // Null when the unit has no box extras; the model's own bytes then stand.
    const TorfBoxUnit *u = unit < int(c->units.size()) ? &c->units[std::size_t(unit)] : nullptr;
    const bool configured = unit < int(c->model.logical_drives.size());
    switch (command) {
    case 0x66:   // identify box: the model's subsystem record under the box's identity
        buf[0] = std::uint8_t(c->model.index);
        put_text(buf, 4, box.serial, 32);
        put_text(buf, 44, controller_serial(box, *c), 32);
        // Only a redundant controller reports its peer's serial.
        for (const auto &p : box.controllers)
            if (&p != c && c->model.redundant) put_text(buf, 116, controller_serial(box, p), 32);
        break;
    case 0x50:
        if (configured) {
            buf[10] = 1;
            // Replaces the model's first four bytes with a word unique to the unit: unit 2 gives
            // 0x102.
            put32(buf, 0, 0x100u + unit);
            if (u) buf[12] = std::uint8_t(u->fault_tolerance);
        }
        break;
    case 0x12:
        if (u) {
            put32(buf, 421, u->blocks_left);
            if (buf.size() > 425) buf[425] = std::uint8_t(u->rebuilding);
        }
        break;
    case 0x15:
        // Byte 101 comes from the model's answer. When it is zero, break before the identity is
        // written, or an empty bay would show a serial.
        if (buf.size() > 101 && !buf[101]) break;   // no drive there
        [[fallthrough]];
    case 0x64:
    case 0xC1: torf_box_profile_answer(box, command, header[5], buf); break;
    }
    return 0;
}

// Sets *ok only on failure, so the caller must start it as true. a must hold at least one word;
// NODE and BOX aren't read here.
std::string torf_box_control(TorfBox &box, const std::vector<std::string> &a, bool *ok) {
    auto fail = [ok](const std::string &why) {
        *ok = false;
        return why;
    };
    static const char *usage = "usage: torf unit NODE BOX UNIT status|failed|blocks_left|rebuilding|fault_tolerance "
                               "VALUE | torf down NODE BOX SLOT on|off | torf blink NODE BOX";
    TorfBoxController *c = answering(box);
    if (!c) return fail("the box has no controllers");
    long long n = 0, v = 0;
    if (a[0] == "unit" && a.size() == 6 && control_number(a[3], 0, 31, &n) &&
        control_number(a[5], 0, 0xFFFFFFFFll, &v)) {
        if (std::size_t(n) >= c->model.logical_drives.size()) return fail("no logical drive " + a[3]);
        // Units missing from the profile get default extras. The resize has to come before the
        // reference u is taken, since it may move the elements.
        if (c->units.size() <= std::size_t(n)) c->units.resize(std::size_t(n) + 1);
        ArrayLogicalDrive &ld = c->model.logical_drives[std::size_t(n)];
        TorfBoxUnit &u = c->units[std::size_t(n)];
        const std::string &k = a[4];
        // The value of "failed" is a drive mask, not a drive number: 5 fails drives 0 and 2.
        if (k == "status") ld.status = int(v & 0xFF);
        else if (k == "failed") ld.failed = drives_of(std::uint32_t(v));
        else if (k == "blocks_left") u.blocks_left = std::uint32_t(v);
        else if (k == "rebuilding") u.rebuilding = int(v & 0xFF);
        else if (k == "fault_tolerance") u.fault_tolerance = int(v & 0xFF);
        else return fail(usage);
        return "ok";
    }
    if (a[0] == "down" && a.size() == 5 && control_number(a[3], 0, 1, &n) && (a[4] == "on" || a[4] == "off")) {
        // Picks the controller by its index, not the answering one, so either can be taken down.
        for (auto &x : box.controllers)
            if (x.model.index == n) {
                x.model.down = a[4] == "on";
                return "ok";
            }
        return fail("no box controller " + a[3]);
    }
    if (a[0] == "blink" && a.size() == 3) {
        std::string out;
        // The first four bytes are the time and flags start at byte 8, one per drive: a nonzero
        // byte 10 prints drive 2. Shorter data counts as no blink.
        if (c->model.last_blink.size() >= 8) {
            std::int32_t t;
            std::memcpy(&t, c->model.last_blink.data(), 4);
            out = "time " + std::to_string(t) + " drives";
            for (std::size_t i = 8; i < c->model.last_blink.size(); ++i)
                if (c->model.last_blink[i]) out += " " + std::to_string(i - 8);
        }
        return out.empty() ? "none" : out;
    }
    return fail(usage);
}

}  // namespace sim
