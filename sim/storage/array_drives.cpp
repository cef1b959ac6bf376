// The array controller model's physical drives: identity, the two
// statistics pages, monitor thresholds and controls, the threshold
// violation bit, READ CAPACITY and the error log ring; the spare states of
// a logical drive's status; their profile rows and simctl controls.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sim/profile.h"
#include "sim/storage/storage_model.h"
#include "vnl/yeb.h"

namespace sim {

namespace {

// Stores v little-endian: 0x1234 with width 2 gives 34 12. A field that would cross the end of b
// is left out whole, so array_drive_answer can fill in the identity fields of a short buffer. Bits
// above the width are dropped without notice.
void put(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v, int width) {
    if (at + std::size_t(width) > b.size()) return;
    for (int i = 0; i < width; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}
// The end test uses max, not the string's length: a 4-character serial in a 40-byte field is left
// out too when fewer than 40 bytes remain. A shorter string leaves the rest of its field
// unchanged.
void text(std::vector<std::uint8_t> &b, std::size_t at, const std::string &t, std::size_t max) {
    if (at + max > b.size()) return;
    std::memcpy(b.data() + at, t.data(), std::min(t.size(), max));
}

// First (0) and second (1) statistics page fields by name.
struct stat_field {
    const char *name;
    int page, at, width;
};
const stat_field kStats[] = {
    {"fact_reallocs", 0, 142, 4},  {"used_reallocs", 0, 146, 4},  {"ref_minutes", 0, 68, 4},
    {"hreads", 0, 76, 4},          {"reads", 0, 72, 4},           {"hwrites", 0, 100, 4},
    {"writes", 0, 96, 4},          {"hseeks", 0, 116, 4},         {"seeks", 0, 112, 4},
    {"hard_read_errs", 0, 80, 4},  {"recv_read_errs", 0, 84, 4},  {"hard_write_errs", 0, 104, 4},
    {"recv_write_errs", 0, 108, 4}, {"hseek_errs", 0, 124, 4},    {"seek_errs", 0, 120, 4},
    {"drq_timeouts", 0, 150, 2},   {"other_timeouts", 0, 152, 2}, {"spinup_retries", 0, 156, 2},
    {"bad_recv_reads", 0, 158, 2}, {"bad_recv_writes", 0, 160, 2}, {"format_errs", 0, 162, 2},
    {"post_errs", 0, 164, 2},      {"not_ready_errs", 0, 166, 4}, {"realloc_aborts", 0, 170, 4},
    {"irq_deglitches", 0, 174, 4}, {"bus_faults", 0, 178, 4},     {"hot_plugs", 0, 182, 4},
    {"media_errs", 0, 198, 2},     {"hardware_errs", 0, 200, 2},  {"aborted_cmds", 0, 202, 2},
    {"spin_up_errs", 0, 204, 2},   {"bad_target_errs", 0, 206, 2}, {"spinup_time", 1, 132, 2},
};

// A monitored item: its control word in the controls answer, its value in
// the thresholds answer (width 0: none).
struct threshold_field {
    const char *name;
    int control, at, width;
};
// seek_errs and hseek_errs share control word 24, so the last one set decides it for both, while
// their values at 30 and 34 stay separate. Rows of width 0 take a control word but no value.
const threshold_field kThresholds[] = {
    {"used_reallocs", 40, 0, 0},     {"ref_minutes", 6, 2, 4},        {"hard_read_errs", 10, 6, 4},
    {"recv_read_errs", 12, 10, 4},   {"hard_write_errs", 18, 22, 4},  {"recv_write_errs", 20, 26, 4},
    {"seek_errs", 24, 30, 4},        {"hseek_errs", 24, 34, 4},       {"spinup_time", 28, 0, 0},
    {"funct_test1", 32, 0, 0},       {"funct_test2", 34, 0, 0},       {"funct_test3", 36, 0, 0},
    {"drq_timeouts", 42, 56, 2},     {"other_timeouts", 44, 58, 2},   {"spinup_retries", 48, 62, 2},
    {"bad_recv_reads", 50, 64, 2},   {"bad_recv_writes", 52, 66, 2},  {"format_errs", 54, 68, 2},
    {"post_errs", 56, 70, 2},        {"not_ready_errs", 58, 72, 4},   {"realloc_aborts", 60, 76, 4},
    {"irq_deglitches", 62, 80, 4},   {"bus_faults", 64, 84, 4},       {"hot_plugs", 66, 88, 4},
    {"media_errs", 74, 96, 2},       {"hardware_errs", 76, 98, 2},    {"aborted_cmds", 78, 100, 2},
    {"spin_up_errs", 80, 102, 2},    {"bad_target_errs", 82, 104, 2},
};

template <class T, std::size_t N>
const T *by_name(const T (&table)[N], const std::string &name) {
    for (const T &t : table)
        if (name == t.name) return &t;
    return nullptr;
}

bool set_stat(ArrayDrive &d, const std::string &name, std::uint32_t v) {
    const stat_field *f = by_name(kStats, name);
    if (!f) return false;
    put(d.stat[f->page], std::size_t(f->at), v, f->width);
    return true;
}
// Test n has its current value in the first page and its base in the second, at the same offset:
// 136, 138 and 140 for n of 1 to 3. The third ends at 141, just before fact_reallocs at 142.
bool set_functional(ArrayDrive &d, int n, std::uint32_t current, std::uint32_t base) {
    if (n < 1 || n > 3) return false;
    put(d.stat[0], std::size_t(136 + 2 * (n - 1)), current, 2);
    put(d.stat[1], std::size_t(136 + 2 * (n - 1)), base, 2);
    return true;
}
// The control word is written for any known name. A value is stored when one was given and the
// item has a width; for a width of 0 it is ignored and the call still succeeds.
bool set_threshold(ArrayDrive &d, const std::string &name, std::uint32_t control, std::uint32_t value, bool valued) {
    const threshold_field *f = by_name(kThresholds, name);
    if (!f) return false;
    put(d.controls, std::size_t(f->control), control, 2);
    if (valued && f->width) put(d.thresholds, std::size_t(f->at), value, f->width);
    return true;
}

// Identity fields by name: text (max bytes) or a number.
bool set_field(ArrayDrive &d, const std::string &name, const std::string &value) {
    struct text_field {
        const char *name;
        std::string ArrayDrive::*field;
        std::size_t max;
    };
    static const text_field texts[] = {{"model", &ArrayDrive::model, 40},
                                       {"serial", &ArrayDrive::serial, 40},
                                       {"firmware", &ArrayDrive::firmware, 8},
                                       {"connector", &ArrayDrive::connector, 2}};
    for (const auto &t : texts)
        if (name == t.name) {
            if (value.size() > t.max) throw std::runtime_error(name + " of at most " + std::to_string(t.max) + " bytes");
            d.*t.field = value;
            return true;
        }
    struct number_field {
        const char *name;
        int ArrayDrive::*field;
        long long max;
    };
    // The limits match the widths array_drive_answer writes for YEB_ID_PDRIVE, two bytes for
    // block_size and one for the others, so no value accepted here is cut there.
    static const number_field numbers[] = {
        {"box", &ArrayDrive::box, 255},           {"bay", &ArrayDrive::bay, 255},
        {"sas_bus", &ArrayDrive::sas_bus, 255},   {"link_rate", &ArrayDrive::link_rate, 255},
        {"failure_code", &ArrayDrive::failure_code, 255}, {"type", &ArrayDrive::type, 255},
        {"transfer", &ArrayDrive::transfer, 255}, {"features", &ArrayDrive::features, 255},
        {"transfer_ext", &ArrayDrive::transfer_ext, 255}, {"queueing", &ArrayDrive::queueing, 255},
        {"block_size", &ArrayDrive::block_size, 0xFFFF},
    };
    long long v = 0;
    for (const auto &n : numbers)
        if (name == n.name) {
            if (!control_number(value, 0, n.max, &v)) throw std::runtime_error("bad " + name + " " + value);
            d.*n.field = int(v);
            return true;
        }
    if (name == "rpm" || name == "blocks") {
        if (!control_number(value, 0, 0xFFFFFFFFLL, &v)) throw std::runtime_error("bad " + name + " " + value);
        (name == "rpm" ? d.rpm : d.blocks) = std::uint32_t(v);
        return true;
    }
    return false;
}

// A new layout empties the ring: position, count and entries start again from zero. The limits fit
// the error log answer, which has one byte for the entry size and two for the slots.
void set_layout(ArrayDrive &d, int size, int slots) {
    if (size < 1 || size > 255 || slots < 1 || slots > 0xFFFF) throw std::runtime_error("bad error log layout");
    d.log_entry_size = size, d.log_slots = slots, d.log_next = 0, d.logged = 0;
    d.log.assign(std::size_t(size) * std::size_t(slots), 0);
}

// Logs one entry at the next position; the ring wraps over the slots.
void log_entry(ArrayDrive &d, int type, int cam, int sense, std::uint32_t block, bool block_valid,
               std::uint32_t seconds) {
    // Allocates the ring when its length does not match the layout, as with a log that is still
    // empty; the slot writes below rely on the full length.
    if (d.log.size() != std::size_t(d.log_entry_size) * std::size_t(d.log_slots))
        d.log.assign(std::size_t(d.log_entry_size) * std::size_t(d.log_slots), 0);
    std::vector<std::uint8_t> e(16, 0);
    e[0] = std::uint8_t(type);
    e[3] = std::uint8_t(cam);
    e[6] = std::uint8_t(sense);
    e[7] = block_valid ? 1 : 0;
    put(e, 8, block, 4);
    put(e, 12, seconds, 4);
    const std::size_t at = std::size_t(d.log_next) * std::size_t(d.log_entry_size);
    // The whole slot is cleared first, since the copy may cover less of it. With 32-byte slots,
    // bytes 16-31 stay 0; with 8-byte slots the copy is cut to 8, and the block and seconds are
    // not kept.
    std::fill(d.log.begin() + long(at), d.log.begin() + long(at + std::size_t(d.log_entry_size)), 0);
    std::copy(e.begin(), e.begin() + std::min<long>(16, d.log_entry_size), d.log.begin() + long(at));
    // With 16 slots, position 15 is followed by 0, where the oldest entry is the next to be
    // overwritten. logged does not wrap with the position, so it goes on counting past the number
    // of slots.
    d.log_next = (d.log_next + 1) % d.log_slots;
    ++d.logged;
}

}  // namespace

// Without make, a missing drive gives nullptr and the list stays as it is, so asking for an answer
// adds no record. With make, a record with default values is appended. Do not hold the pointer
// over a later call with make: appending may move the records.
ArrayDrive *array_drive(ArrayController &c, int d, bool make) {
    for (auto &x : c.drives)
        if (x.number == d) return &x;
    if (!make) return nullptr;
    ArrayDrive x;
    x.number = d;
    c.drives.push_back(std::move(x));
    return &c.drives.back();
}

ArrayDrive array_drive_from_profile(const nlohmann::json &row) {
    ArrayDrive d;
    d.number = int(profile_number(row.at("drive"), "drive"));
    if (d.number < 0 || d.number > 127) throw std::runtime_error("a drive number of 0-127");
    for (const char *k : {"model", "serial", "firmware", "connector"})
        if (row.contains(k)) set_field(d, k, row[k].get<std::string>());
    // Numbers go through set_field as text, so the profile and the set control share the same
    // limits: a bay of 300 becomes "300" and is refused for being above 255.
    for (const char *k : {"box", "bay", "sas_bus", "link_rate", "failure_code", "type", "transfer", "features",
                          "transfer_ext", "queueing", "block_size", "rpm", "blocks"})
        if (row.contains(k)) set_field(d, k, std::to_string(profile_number(row[k], k)));
    if (row.contains("stats"))
        for (const auto &[k, v] : row["stats"].items())
            if (!set_stat(d, k, std::uint32_t(profile_number(v, "stats")))) throw std::runtime_error("no statistic " + k);
    if (row.contains("functional")) {
        int n = 0;
        for (const auto &f : row["functional"]) {
            ++n;
            if (f.size() != 2 ||
                !set_functional(d, n, std::uint32_t(profile_number(f[0], "functional")),
                                std::uint32_t(profile_number(f[1], "functional"))))
                throw std::runtime_error("functional: up to three [current, base] pairs");
        }
    }
    if (row.contains("thresholds"))
        for (const auto &[k, v] : row["thresholds"].items()) {
            const bool valued = v.contains("value");
            if (!set_threshold(d, k, std::uint32_t(profile_number(v.at("control"), "control")),
                               valued ? std::uint32_t(profile_number(v["value"], "value")) : 0, valued))
                throw std::runtime_error("no threshold " + k);
        }
    d.past = row.value("past", false);
    d.probe_fails = row.value("probe_fails", false);
    if (row.contains("log")) {
        const auto &l = row["log"];
        set_layout(d, l.contains("entry_size") ? int(profile_number(l["entry_size"], "entry_size")) : 16,
                   l.contains("slots") ? int(profile_number(l["slots"], "slots")) : 16);
    }
    return d;
}

// drive and state are required, since at throws without them. array_spare_answer reads blocks for
// a building spare and replaced for an active one; "configured" has no branch of its own there and
// sets just the common bit.
ArrayLogicalDrive::Spare array_spare_from_profile(const nlohmann::json &row) {
    ArrayLogicalDrive::Spare s;
    s.drive = int(profile_number(row.at("drive"), "drive"));
    s.state = row.at("state").get<std::string>();
    if (s.state != "configured" && s.state != "building" && s.state != "active" && s.state != "failed")
        throw std::runtime_error("unknown spare state " + s.state);
    if (row.contains("blocks")) s.blocks = std::uint32_t(profile_number(row["blocks"], "blocks"));
    if (row.contains("replaced")) s.replaced = int(profile_number(row["replaced"], "replaced"));
    return s;
}

void array_drive_answer(ArrayController &c, int code, int n, int page, std::vector<std::uint8_t> *out) {
    std::vector<std::uint8_t> &b = *out;
    // Handled before the drive lookup because it reports on all drives at once: byte N belongs to
    // drive N, and its bit 0 is set where past is on. n and page are not used.
    if (code == YEB_RETURN_THRESHOLD_VIOLATION_STATUS) {
        for (const ArrayDrive &d : c.drives)
            if (d.past && std::size_t(d.number) < b.size()) b[std::size_t(d.number)] |= 1;
        return;
    }
    ArrayDrive *d = array_drive(c, n, false);
    if (!d) return;
    switch (code) {
    case YEB_ID_PDRIVE:
        put(b, 2, std::uint32_t(d->block_size), 2);
        put(b, 4, d->blocks, 4);
        text(b, 12, d->model, 40);
        text(b, 52, d->serial, 40);
        text(b, 92, d->firmware, 8);
        put(b, 102, std::uint32_t(d->failure_code), 1);
        put(b, 103, std::uint32_t(d->transfer), 1);
        put(b, 104, std::uint32_t(d->features), 1);
        put(b, 106, std::uint32_t(d->transfer_ext), 1);
        put(b, 107, std::uint32_t(d->queueing), 1);
        text(b, 112, d->connector, 2);
        put(b, 114, std::uint32_t(d->box), 1);
        put(b, 115, std::uint32_t(d->bay), 1);
        put(b, 116, d->rpm, 4);
        put(b, 120, std::uint32_t(d->type), 1);
        put(b, 1220, std::uint32_t(d->sas_bus), 1);
        put(b, 1224, std::uint32_t(d->link_rate), 1);
        break;
    case YEB_RET_PHYS_STAT:
        std::copy(d->stat[page & 1].begin(), d->stat[page & 1].begin() + long(std::min(b.size(), std::size_t(256))),
                  b.begin());
        // Must follow the copy so that the identity lies over the statistics: the serial in bytes
        // 0-19 of the first page, the firmware in bytes 20-23 of the second.
        if (page & 1) text(b, 20, d->firmware, 4);
        else text(b, 0, d->serial, 20);
        break;
    // There is no clipping here or in the controls case below: the buffer must be at least as long
    // as the stored block.
    case YEB_RETURN_MP_THRESHOLDS: std::copy(d->thresholds.begin(), d->thresholds.end(), b.begin()); break;
    case YEB_RETURN_MP_CONTROLS: std::copy(d->controls.begin(), d->controls.end(), b.begin()); break;
    case YEB_RETURN_ERROR_LOG:
        if (d->log.empty()) break;
        // An 8-byte header (entry size, slots, next position, total logged) comes before the ring,
        // which goes out in slot order rather than by age and is cut at the end of the buffer. 16
        // slots of 16 bytes need 264 bytes.
        b[0] = std::uint8_t(d->log_entry_size);
        put(b, 1, std::uint32_t(d->log_slots), 2);
        b[3] = std::uint8_t(d->log_next);
        put(b, 4, d->logged, 4);
        for (std::size_t i = 0; i < d->log.size() && 8 + i < b.size(); ++i) b[8 + i] = d->log[i];
        break;
    case YEB_SCSI_PASSTHROUGH:
        // READ CAPACITY: last block and block length, big-endian.
        if (d->blocks) {
            // 1000 blocks of 512 bytes give 00 00 03 E7 and 00 00 02 00. A drive with 0 blocks
            // does not get here, as 0 - 1 would wrap to 0xFFFFFFFF; its buffer is left as it was.
            const std::uint32_t last = d->blocks - 1, length = std::uint32_t(d->block_size);
            for (int i = 0; i < 4; ++i) b[std::size_t(i)] = std::uint8_t(last >> (24 - 8 * i));
            for (int i = 0; i < 4; ++i) b[std::size_t(4 + i)] = std::uint8_t(length >> (24 - 8 * i));
        }
        break;
    default: break;
    }
}

// Adds the spare states to an answer buffer the caller has sized. The flags in byte 498 build up
// over the spares: 1 for any spare, 2 building, 0x10 active, 0x20 failed. The single fields at 421
// and at 425 or 987 keep the last building spare.
void array_spare_answer(const ArrayController &, const ArrayLogicalDrive &ld, bool sas, int per,
                        std::vector<std::uint8_t> *out) {
    std::vector<std::uint8_t> &b = *out;
    for (const auto &s : ld.spare_states) {
        b[498] |= 1;
        if (s.state == "building") {
            b[498] |= 2;
            // A status already set on the logical drive wins; 5 is put in just for a status of 0.
            if (ld.status == 0) b[0] = 5;   // the logical drive rebuilds on it
            put(b, 421, s.blocks, 4);
            b[sas ? 987 : 425] = std::uint8_t(s.drive);
        } else if (s.state == "active") {
            b[498] |= 0x10;
            // per splits the drive number into a word and a bit. With per 16, drive 18 is word 1,
            // bit 2, so 0x0004 is added to bytes 829-830. Testing per first avoids a division by
            // zero. The eight words fill bytes 827-842, up to the table at 843.
            if (per > 0 && s.drive / per < 8 && s.drive % per < 16) {
                const std::size_t at = 827 + 2 * std::size_t(s.drive / per);
                put(b, at, (b[at] | b[at + 1] << 8) | 1u << (s.drive % per), 2);
            }
            if (s.replaced >= 0) {
                // Both tables are indexed by the spare's number and hold the number of the drive
                // it replaces. The one at 499 takes drives 0-39; the one at 843 takes higher
                // numbers too.
                if (s.drive < 40) b[499 + std::size_t(s.drive)] = std::uint8_t(s.replaced);
                b[843 + std::size_t(s.drive)] = std::uint8_t(s.replaced);
            }
        } else if (s.state == "failed") {
            b[498] |= 0x20;
        }
    }
}

// The words start at DRIVE. A verb whose words do not fit its form falls through to the usage
// text, and exceptions from set_field become the failure text. ok is written on failure alone.
// now_us serves the times of log entries.
std::string array_drive_control(ArrayController &c, const std::vector<std::string> &a, std::uint64_t now_us,
                                bool *ok) {
    auto fail = [ok](const std::string &why) {
        *ok = false;
        return why;
    };
    const char *usage = "usage: array drive NODE INDEX DRIVE failed|missing|past|probe on|off | set FIELD VALUE | "
                        "stat NAME VALUE | functional 1-3 CURRENT BASE | threshold NAME CONTROL [VALUE] | "
                        "log scsi SENSE [BLOCK] | log cam STATUS [SENSE [BLOCK]] | log layout SIZE SLOTS";
    long long n = 0, v = 0, w = 0, x = 0;
    if (a.size() < 3 || !control_number(a[0], 0, 127, &n)) return fail(usage);
    const int d = int(n);
    const std::string &verb = a[1];
    const bool flag = a.size() == 3 && (a[2] == "on" || a[2] == "off"), on = a[2] == "on";
    try {
        if (verb == "failed" && flag) {
            // In the failed map of every logical drive holding it.
            bool held = false;
            for (auto &ld : c.logical_drives) {
                auto in = [d](const std::vector<int> &l) { return std::find(l.begin(), l.end(), d) != l.end(); };
                if (!in(ld.drives) && !in(ld.spares)) continue;
                held = true;
                // Removing before adding keeps one entry per drive, so "on" given twice has the
                // effect of once.
                ld.failed.erase(std::remove(ld.failed.begin(), ld.failed.end(), d), ld.failed.end());
                if (on) ld.failed.push_back(d);
            }
            return held ? "ok" : fail("drive " + a[0] + " is in no logical drive");
        }
        if (verb == "missing" && flag) {
            // The list names the present drives, so the sense is turned round: on removes the
            // drive, off puts it back at the end.
            c.present.erase(std::remove(c.present.begin(), c.present.end(), d), c.present.end());
            if (!on) c.present.push_back(d);
            return "ok";
        }
        if ((verb == "past" || verb == "probe") && flag) {
            ArrayDrive *x = array_drive(c, d, true);
            (verb == "past" ? x->past : x->probe_fails) = on;
            return "ok";
        }
        if (verb == "set" && a.size() == 4) {
            // set_field works on a copy, and the record is stored after it succeeds, so a refused
            // value neither changes a drive nor creates one.
            ArrayDrive copy = array_drive(c, d, false) ? *array_drive(c, d, false) : ArrayDrive{};
            copy.number = d;
            if (!set_field(copy, a[2], a[3])) return fail("no drive field " + a[2]);
            *array_drive(c, d, true) = copy;
            return "ok";
        }
        if (verb == "stat" && a.size() == 4 && control_number(a[3], 0, 0xFFFFFFFFLL, &v)) {
            const stat_field *f = by_name(kStats, a[2]);
            if (!f) return fail("no statistic " + a[2]);
            // put would keep just the low 16 bits, 70000 becoming 4464, so a larger value is
            // refused before a record is made.
            if (f->width == 2 && v > 0xFFFF) return fail("a 16-bit statistic");
            set_stat(*array_drive(c, d, true), a[2], std::uint32_t(v));
            return "ok";
        }
        if (verb == "functional" && a.size() == 5 && control_number(a[2], 1, 3, &x) &&
            control_number(a[3], 0, 0xFFFF, &v) && control_number(a[4], 0, 0xFFFF, &w)) {
            set_functional(*array_drive(c, d, true), int(x), std::uint32_t(v), std::uint32_t(w));
            return "ok";
        }
        if (verb == "threshold" && (a.size() == 4 || a.size() == 5) && control_number(a[3], 0, 0xFFFF, &v) &&
            (a.size() == 4 || control_number(a[4], 0, 0xFFFFFFFFLL, &w))) {
            if (!by_name(kThresholds, a[2])) return fail("no threshold " + a[2]);
            set_threshold(*array_drive(c, d, true), a[2], std::uint32_t(v), std::uint32_t(w), a.size() == 5);
            return "ok";
        }
        if (verb == "log" && a.size() == 5 && a[2] == "layout" && control_number(a[3], 1, 255, &v) &&
            control_number(a[4], 1, 0xFFFF, &w)) {
            set_layout(*array_drive(c, d, true), int(v), int(w));
            return "ok";
        }
        const std::uint32_t seconds = std::uint32_t(now_us / 1000000);
        if (verb == "log" && a.size() >= 4 && a.size() <= 5 && a[2] == "scsi" && control_number(a[3], 0, 255, &v) &&
            (a.size() < 5 || control_number(a[4], 0, 0xFFFFFFFFLL, &w))) {
            // Type 1 entries carry no CAM status. The block counts as valid when its word was
            // given, so a block of 0 differs from one left out.
            log_entry(*array_drive(c, d, true), 1, 0, int(v), std::uint32_t(w), a.size() == 5, seconds);
            return "ok";
        }
        if (verb == "log" && a.size() >= 4 && a.size() <= 6 && a[2] == "cam" && control_number(a[3], 0, 255, &v) &&
            (a.size() < 5 || control_number(a[4], 0, 255, &x)) &&
            (a.size() < 6 || control_number(a[5], 0, 0xFFFFFFFFLL, &w))) {
            log_entry(*array_drive(c, d, true), 2, int(v), int(x), std::uint32_t(w), a.size() == 6, seconds);
            return "ok";
        }
    } catch (const std::exception &e) {
        return fail(e.what());
    }
    return fail(usage);
}

std::string array_spare_control(ArrayController &c, const std::vector<std::string> &a, bool *ok) {
    auto fail = [ok](const std::string &why) {
        *ok = false;
        return why;
    };
    const char *usage = "usage: array spare NODE INDEX UNIT DRIVE configured|building BLOCKS|active [REPLACED]|"
                        "failed|none";
    // v starts at -1 so that "active" without REPLACED stores -1, which array_spare_answer takes
    // as no replaced drive.
    long long unit = 0, d = 0, v = -1;
    if (a.size() < 3 || !control_number(a[0], 0, 31, &unit) || !control_number(a[1], 0, 127, &d)) return fail(usage);
    if (unit >= long(c.logical_drives.size())) return fail("no logical drive " + a[0]);
    const std::string &s = a[2];
    ArrayLogicalDrive::Spare x;
    x.drive = int(d), x.state = s;
    // These states carry no further word; the empty branch accepts them and keeps them from the
    // usage error in the last else.
    if ((s == "none" || s == "configured" || s == "failed") && a.size() == 3) {
    } else if (s == "building" && a.size() == 4 && control_number(a[3], 0, 0xFFFFFFFFLL, &v)) {
        x.blocks = std::uint32_t(v);
    } else if (s == "active" && a.size() <= 4 && (a.size() == 3 || control_number(a[3], 0, 127, &v))) {
        x.replaced = int(v);
    } else {
        return fail(usage);
    }
    auto &states = c.logical_drives[std::size_t(unit)].spare_states;
    // Earlier entries of the drive go first, so it ends up with at most one state in this logical
    // drive. For "none" that removal is the whole job.
    states.erase(std::remove_if(states.begin(), states.end(), [&](const auto &e) { return e.drive == d; }),
                 states.end());
    if (s == "none") return "ok";
    states.push_back(x);
    return "ok";
}

}  // namespace sim
