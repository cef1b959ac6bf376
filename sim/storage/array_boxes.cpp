// The array controller model's storage boxes (the SENSE_BUS_PARAMETERS
// answer of a SCSI bus or SAS box position, its profile rows and the simctl
// controls of its status bits) and its tape targets on the buses (their
// pages, counters, cleaning state and element answer by simctl).
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "sim/profile.h"
#include "sim/storage/storage_model.h"

namespace sim {

namespace {

// Copies at most max bytes and adds no terminator; a shorter string leaves the rest of its field
// as it was. at + max must lie within b, which array_box_answer ensures by assigning 512 bytes
// before the first call.
void text(std::vector<std::uint8_t> &b, std::size_t at, const std::string &t, std::size_t max) {
    std::memcpy(b.data() + at, t.data(), std::min(t.size(), max));
}
char one_char(const nlohmann::json &row, const char *key, char fallback) {
    if (!row.contains(key)) return fallback;
    const std::string s = row[key].get<std::string>();
    if (s.size() != 1) throw std::runtime_error(std::string(key) + " is one character");
    return s[0];
}
// The fallback is returned without the range check, so a caller can pass a value outside 0 to max
// to mean "not given", as array_box_from_profile does with -1 for the position. A value that is
// there must lie in 0 to max, both ends included.
int number(const nlohmann::json &row, const char *key, int fallback, int max) {
    if (!row.contains(key)) return fallback;
    const long long v = profile_number(row[key], key);
    if (v < 0 || v > max) throw std::runtime_error(std::string(key) + " out of range");
    return int(v);
}
const ArrayBox *box_at(const ArrayController &c, int position) {
    for (const ArrayBox &x : c.storage_boxes)
        if (x.position == position) return &x;
    return nullptr;
}

}  // namespace

ArrayBox array_box_from_profile(const nlohmann::json &row) {
    ArrayBox x;
    x.position = number(row, "position", -1, 7);
    if (x.position < 0) throw std::runtime_error("a storage box names its position (0-7)");
    x.present = row.value("present", true);
    x.vendor = row.value("vendor", "");
    x.model = row.value("model", "");
    x.firmware = row.value("firmware", "");
    x.serial = row.value("serial", "");
    x.port = row.value("port", "");
    x.backplane = one_char(row, "backplane", '0');
    x.bays = one_char(row, "bays", '0');
    x.placement = one_char(row, "placement", 'I');
    x.duplex = row.value("duplex", "  ");
    if (x.duplex.size() != 2 || x.port.size() > 2) throw std::runtime_error("duplex is 2 characters, port at most 2");
    x.total_bays = number(row, "total_bays", 0, 255);
    x.box_on_port = number(row, "box_on_port", 0, 255);
    x.state = number(row, "state", 0, 255);
    x.temperature = number(row, "temperature", 0, 255);
    x.sensors = number(row, "sensors", 0, 255);
    x.fan_degraded = row.value("fan_degraded", false);
    x.speed = number(row, "speed", 0, 255);
    x.board_revision = number(row, "board_revision", 0, 255);
    x.hot_plug_map = std::uint16_t(number(row, "hot_plug_map", 0, 0xFFFF));
    if (row.contains("bay_words"))
        for (const auto &[k, v] : row["bay_words"].items()) {
            // JSON object keys are strings, so the target is parsed here; std::stoi throws when
            // the key does not start with a number. Targets 0-15 keep the words within bytes 41-72
            // of the answer.
            const int t = std::stoi(k);
            if (t < 0 || t > 15) throw std::runtime_error("bay word target out of range");
            x.bay_words[t] = std::uint16_t(profile_number(v, "bay word"));
        }
    return x;
}

// Returns false and leaves the buffer untouched when no box has the position. Otherwise the 512
// bytes are rebuilt from the box, so a control change shows in the next answer. A box with present
// off still answers, with byte 36 at 0.
bool array_box_answer(const ArrayController &c, int position, std::vector<std::uint8_t> *answer) {
    const ArrayBox *x = box_at(c, position);
    if (!x) return false;
    std::vector<std::uint8_t> &b = *answer;
    b.assign(512, 0);
    text(b, 8, x->vendor, 8);
    // Must come before the single-byte writes below: the model field covers bytes 16-31, and 25,
    // 27, 28, 30 and 31 are then written over it. A model of up to 9 characters ends at byte 24
    // and is kept whole.
    text(b, 16, x->model, 16);
    b[25] = std::uint8_t(x->backplane);
    b[27] = std::uint8_t(x->bays);
    b[28] = std::uint8_t(x->placement);
    b[30] = std::uint8_t(x->duplex[0]);
    b[31] = std::uint8_t(x->duplex[1]);
    text(b, 32, x->firmware, 4);
    b[36] = x->present ? 1 : 0;
    b[105] = std::uint8_t(x->box_on_port);
    b[107] = std::uint8_t(x->state);
    b[108] = std::uint8_t(x->temperature);
    b[109] = std::uint8_t(x->sensors);
    b[131] = x->fan_degraded ? 1 : 0;
    b[132] = std::uint8_t(x->speed);
    b[133] = std::uint8_t(x->board_revision);
    text(b, 214, x->port, 2);
    b[266] = std::uint8_t(x->total_bays);
    text(b, 268, x->serial, 40);
    // One little-endian word per position: position 3 uses bytes 222-223, and position 7 ends at
    // 231. The words of the other positions stay 0.
    const std::size_t hp = 216 + 2 * std::size_t(x->position);
    b[hp] = std::uint8_t(x->hot_plug_map), b[hp + 1] = std::uint8_t(x->hot_plug_map >> 8);
    for (const auto &[t, w] : x->bay_words) b[41 + 2 * t] = std::uint8_t(w), b[42 + 2 * t] = std::uint8_t(w >> 8);
    return true;
}

ArrayTape array_tape_from_profile(const nlohmann::json &row) {
    ArrayTape t;
    // The upper bound follows from array_tape, which compares bus + 1 with six bits of the LUN:
    // bus 62 gives 63, the largest value they hold.
    t.bus = number(row, "bus", 0, 62);
    t.target = ScsiTarget::from_profile(row);
    if (row.contains("nodes"))
        for (const auto &n : row["nodes"]) {
            const std::string path = n.get<std::string>();
            // The prefix is 9 characters long, so the search for another slash starts at the name,
            // and a size of 9 means an empty name. "/dev/rmt/0m" passes; "/dev/rmt/a/b" and a path
            // with ".." throw.
            if (path.rfind("/dev/rmt/", 0) != 0 || path.find('/', 9) != std::string::npos || path.size() == 9 ||
                path.find("..") != std::string::npos)
                throw std::runtime_error("a tape node is a name under /dev/rmt/");
            t.nodes.push_back(path);
        }
    return t;
}

// Matches an 8-byte LUN address: bytes 0-5 zero, byte 6 the target id, the low six bits of byte 7
// the bus plus one. Bus 0, id 3 is 00 00 00 00 00 00 03 01. The upper two bits of byte 7 are
// ignored. A tape marked gone is passed over, as if it were not there.
ArrayTape *array_tape(ArrayController &c, const std::uint8_t *lun) {
    for (int i = 0; i < 6; ++i)
        if (lun[i]) return nullptr;
    for (ArrayTape &t : c.tapes)
        if (t.target.id == lun[6] && t.bus + 1 == (lun[7] & 0x3F) && !t.target.gone) return &t;
    return nullptr;
}

// The words start at POSITION; NODE and INDEX of the usage text are not among them. ok is written
// on failure alone, so the caller must set it to true beforehand. Changes go straight into the box
// that array_box_answer reads.
std::string array_box_control(ArrayController &c, const std::vector<std::string> &a, bool *ok) {
    auto fail = [ok](const std::string &why) {
        *ok = false;
        return why;
    };
    const char *usage = "usage: array box NODE INDEX POSITION state|temperature|sensors|hot_plug BITS | "
                        "fan_degraded|present on|off | bay TARGET WORD";
    long long p = 0, v = 0, t = 0;
    if (a.size() == 4 && a[1] == "bay" && control_number(a[0], 0, 7, &p) && control_number(a[2], 0, 15, &t) &&
        control_number(a[3], 0, 0xFFFF, &v)) {
        for (ArrayBox &b : c.storage_boxes)
            if (b.position == int(p)) return b.bay_words[int(t)] = std::uint16_t(v), "ok";
        return fail("no storage box at position " + a[0]);
    }
    if (a.size() != 3 || !control_number(a[0], 0, 7, &p)) return fail(usage);
    ArrayBox *x = nullptr;
    for (ArrayBox &b : c.storage_boxes)
        if (b.position == int(p)) x = &b;
    if (!x) return fail("no storage box at position " + a[0]);
    const std::string &field = a[1];
    if ((field == "fan_degraded" || field == "present") && (a[2] == "on" || a[2] == "off")) {
        (field == "present" ? x->present : x->fan_degraded) = a[2] == "on";
        return "ok";
    }
    // The limit follows the field's width in the answer: a word for hot_plug, a byte for the
    // others. An unknown field name is held to the byte limit here and refused at the end of the
    // chain.
    if (!control_number(a[2], 0, field == "hot_plug" ? 0xFFFF : 255, &v)) return fail(usage);
    if (field == "hot_plug") x->hot_plug_map = std::uint16_t(v);
    else if (field == "state") x->state = int(v);
    else if (field == "temperature") x->temperature = int(v);
    else if (field == "sensors") x->sensors = int(v);
    else return fail(usage);
    return "ok";
}

namespace {

// A log page of 4-byte parameters (code, value); missing ones left out.
std::vector<std::uint8_t> log_page(int page, const std::vector<std::pair<int, std::uint32_t>> &params) {
    std::vector<std::uint8_t> b = {std::uint8_t(page), 0, 0, 0};
    for (const auto &[code, v] : params)
        b.insert(b.end(), {std::uint8_t(code >> 8), std::uint8_t(code), 0, 4, std::uint8_t(v >> 24),
                           std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
    // Filled in once the parameters are there; the four header bytes do not count. Two parameters
    // of 8 bytes make b 20 long and the length 16; without parameters the length is 0.
    b[2] = std::uint8_t((b.size() - 4) >> 8), b[3] = std::uint8_t(b.size() - 4);
    return b;
}

// The READ ELEMENT STATUS answer: `count` elements in the header, one data
// transfer descriptor of 36 bytes per identifier (20 characters at 16).
std::vector<std::uint8_t> element_answer(int count, const std::vector<std::string> &ids) {
    constexpr std::size_t kDescriptor = 36;
    // The report length leaves out the first 8 header bytes but counts the 8 bytes at 8-15. Two
    // identifiers give data 72, report 80 and a buffer of 88. count is taken as given and need not
    // equal the number of identifiers.
    const std::size_t data = kDescriptor * ids.size(), report = 8 + data;
    std::vector<std::uint8_t> b(16 + data, 0);
    b[1] = 1;   // first element address
    b[2] = std::uint8_t(count >> 8), b[3] = std::uint8_t(count);
    b[5] = std::uint8_t(report >> 16), b[6] = std::uint8_t(report >> 8), b[7] = std::uint8_t(report);
    b[8] = 4;   // data transfer elements, no volume tags
    b[10] = 0, b[11] = std::uint8_t(kDescriptor);
    b[13] = std::uint8_t(data >> 16), b[14] = std::uint8_t(data >> 8), b[15] = std::uint8_t(data);
    for (std::size_t e = 0; e < ids.size(); ++e) {
        std::uint8_t *d = b.data() + 16 + e * kDescriptor;
        d[1] = std::uint8_t(e + 1);
        // Identifiers are padded with spaces to 20 characters and longer ones are cut. "-" gives
        // 20 spaces, an element without an identifier.
        for (std::size_t i = 0; i < 20; ++i) d[16 + i] = i < ids[e].size() && ids[e] != "-" ? std::uint8_t(ids[e][i]) : ' ';
    }
    return b;
}

}  // namespace

// Unlike array_tape, the lookup here also finds tapes marked gone, which is what lets "gone off"
// bring one back.
std::string array_tape_control(ArrayController &c, const std::vector<std::string> &a, bool *ok) {
    auto fail = [ok](const std::string &why) {
        *ok = false;
        return why;
    };
    const char *usage = "usage: array tape NODE INDEX BUS ID gone|sdi_fail on|off | page log|mode|vpd CODE HEX | page defects|receive|elements HEX | "
                        "counters write|read REWRITES CORRECTED BYTES UNCORRECTED | cleaning BITS COUNT | "
                        "elements COUNT [ID ...]";
    long long bus = 0, id = 0;
    if (a.size() < 4 || !control_number(a[0], 0, 62, &bus) || !control_number(a[1], 0, 15, &id)) return fail(usage);
    ArrayTape *t = nullptr;
    for (ArrayTape &x : c.tapes)
        if (x.bus == int(bus) && x.target.id == int(id)) t = &x;
    if (!t) return fail("no tape at bus " + a[0] + " id " + a[1]);
    if ((a[2] == "gone" || a[2] == "sdi_fail") && a.size() == 4 && (a[3] == "on" || a[3] == "off")) {
        (a[2] == "gone" ? t->target.gone : t->sdi_fails) = a[3] == "on";
        return "ok";
    }
    std::string key;
    const std::size_t taken = a[2] == "page" ? control_page_key(a, 3, &key) : 0;
    if (taken && a.size() == 4 + taken) {
        try {
            // The right side is evaluated before pages[key], so an exception from it leaves no
            // empty page behind.
            t->target.pages[key] = scsi_hex_bytes(a.back());
        } catch (const std::exception &e) {
            return fail(e.what());
        }
        return "ok";
    }
    // A counter or the cleaning count "-": the parameter is missing.
    auto params = [&](std::size_t from, const std::vector<int> &codes,
                      std::vector<std::pair<int, std::uint32_t>> *out) {
        for (std::size_t i = 0; i < codes.size(); ++i) {
            long long v = 0;
            if (a[from + i] == "-") continue;
            if (!control_number(a[from + i], 0, 0xFFFFFFFFLL, &v)) return false;
            out->push_back({codes[i], std::uint32_t(v)});
        }
        return true;
    };
    std::vector<std::pair<int, std::uint32_t>> p;
    // Codes pair with the words in order: "counters write 5 - 100 0" stores code 2 as 5, code 5 as
    // 100 and code 6 as 0, and leaves code 3 out. The page is rebuilt, so earlier counters are not
    // merged in.
    if (a[2] == "counters" && a.size() == 8 && (a[3] == "write" || a[3] == "read") && params(4, {2, 3, 5, 6}, &p)) {
        const int page = a[3] == "write" ? 2 : 3;
        t->target.pages[page == 2 ? "log 02" : "log 03"] = log_page(page, p);
        return "ok";
    }
    if (a[2] == "cleaning" && a.size() == 5 && params(3, {1, 3}, &p)) {
        t->target.pages["log 3E"] = log_page(0x3E, p);
        return "ok";
    }
    long long count = 0;
    if (a[2] == "elements" && a.size() >= 4 && control_number(a[3], 0, 0xFFFF, &count)) {
        t->target.pages["elements"] = element_answer(int(count), std::vector<std::string>(a.begin() + 4, a.end()));
        return "ok";
    }
    return fail(usage);
}

}  // namespace sim
