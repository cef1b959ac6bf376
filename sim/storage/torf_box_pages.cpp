// A torf box's answers beyond its array configuration: the configuration
// signature, spares in use, stripe and auto-reliability delay, the identify
// physical drive answer's monitoring bytes, the drive monitoring pages
// (0xA0), threshold values (0xA2) and threshold flags (0xA4), the board and
// part identification of 0x66, the backplane answer (0x65) and the
// environment processor's RECEIVE pages.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/profile.h"
#include "sim/storage/storage_model.h"

namespace sim {

namespace {

// Writes both bytes or neither, unlike put32, which cuts a field at the end of the buffer.
void put16(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
    if (at + 1 < b.size()) b[at] = std::uint8_t(v), b[at + 1] = std::uint8_t(v >> 8);
}
void put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
// A drive number's bit in the profile's masks (a wide number: port x 16 + target).
bool in(std::uint32_t mask, int d) {
    // Bit 7 marks a wide number: 0x93 is port 1, target 3, so drive 19. Smaller numbers are used
    // as they are.
    if (d & 0x80) d = ((d >> 4) & 7) * 16 + (d & 15);
    // The range test must come before the shift, as shifting a 32-bit value by 32 or more is
    // undefined.
    return d >= 0 && d < 32 && (mask & (1u << d));
}

// Page 0: counters that tell the drive apart (hours = 1000 + drive), page 1:
// the functional test values; both give spin-up and the three test values.
void monitoring_page(const TorfBox &box, int drive, int page, std::vector<std::uint8_t> &buf) {
    if (page == 0) {
        // The hours are stored in minutes: drive 2 gives 60 x 1002 = 60120.
        put32(buf, 68, 60u * (1000 + drive));
        // Each counter is its own offset plus the drive number, so a reader using a wrong offset
        // or drive gets a visibly wrong value: drive 2 has 78 at offset 76.
        for (int at = 72; at <= 124; at += 4) put32(buf, std::size_t(at), std::uint32_t(at + drive));
        put32(buf, 146, 7);
        put16(buf, 152, 3);
        put32(buf, 166, 2);
        put32(buf, 178, 1);
        put32(buf, 182, 4);
        for (int i = 0; i < 3; ++i) put16(buf, std::size_t(136 + 2 * i), 100);
    } else {
        // Any page other than 0 lands here.
        put16(buf, 132, 250);
        for (int i = 0; i < 3; ++i) put16(buf, std::size_t(136 + 2 * i), std::uint32_t(box.test_current));
    }
}

void put_text(std::vector<std::uint8_t> &b, std::size_t at, const std::string &t, std::size_t n) {
    for (std::size_t i = 0; i < n && i < t.size() && at + i < b.size(); ++i) b[at + i] = std::uint8_t(t[i]);
}

// The environment processor's pages: two power supplies installed (bays 2
// and 3), a fan installed, sensors at 30 of limit 60 and threshold 50, a
// backplane of 7 bays, duplex top; the profile's bytes over them.
void receive_page(const TorfBox &box, int page, int target, std::vector<std::uint8_t> &buf) {
    // Bytes past the end are dropped, so a short allocation length just cuts the page.
    auto at = [&](std::size_t i, std::uint8_t v) {
        if (i < buf.size()) buf[i] = v;
    };
    switch (page) {
    case 131: at(2, 0x40); break;
    case 132: at(2, 0x40), at(4, 0x41); break;
    case 133:
        // Four sensors of four bytes each, starting at offsets 2, 6, 10 and 14: status, reading,
        // limit, threshold.
        for (int i = 0; i < 4; ++i) at(2 + 4 * i, 0x44), at(3 + 4 * i, 30), at(4 + 4 * i, 60), at(5 + 4 * i, 50);
        break;
    case 135: at(4, 7), at(6, 0x44); break;
    }
    // Keys are target, page and offset packed together, so one page is a contiguous run of 256
    // keys: target 1, page 133 covers 0x18500 to 0x185FF. This runs after the defaults so that the
    // stored bytes win.
    const int key = target << 16 | page << 8;
    for (auto it = box.page_bytes.lower_bound(key); it != box.page_bytes.end() && it->first < key + 256; ++it)
        at(std::size_t(it->first - key), it->second);
}

// A 32-bit mask as a wide image: port words 0 and 1.
void put_image(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t mask) {
    // Drive 16 becomes bit 0 of the second word.
    put16(b, at, mask & 0xFFFF);
    put16(b, at + 2, mask >> 16);
}
// The reverse of the decoding in in(): drive 19 gives 0x93.
int wide_number(int i) { return 0x80 | (i / 16) << 4 | (i % 16); }

// The wide form of the answers the array part gives narrow.
void wide_answer(const TorfBox &box, int command, const std::uint8_t *header, std::vector<std::uint8_t> &buf) {
    switch (command) {
    case 0x11:
        // A buffer too short for the wide fields keeps its narrow answer.
        if (buf.size() < 86) return;
        buf[41] = 0x80;
        buf[44] = std::uint8_t(box.ports);
        buf[53] = std::uint8_t(box.per_port);
        std::fill(buf.begin() + 18, buf.begin() + 26, 0);
        put_image(buf, 54, box.drives);   // also the configuration signature
        // Starts right behind the four image bytes at 54, so the image isn't cleared again.
        std::fill(buf.begin() + 58, buf.begin() + 70, 0);
        break;
    case 0x50:
        if (header[1] < box.logical && buf.size() > 130) {
            std::fill(buf.begin() + 46, buf.begin() + 50, 0);
            std::fill(buf.begin() + 52, buf.begin() + 56, 0);
            // Spares are taken out of the data drives: drives 0x0F with spares 0x08 give 0x07 here
            // and 0x08 at 114.
            put_image(buf, 98, box.drives & ~box.spares);
            put_image(buf, 114, box.spares);
        }
        break;
    case 0x12:
        // Byte 987 is the last one written, hence 988.
        if (buf.size() < 988) return;
        std::fill(buf.begin() + 1, buf.begin() + 5, 0);
        // This also wipes the narrow spare mask that torf_box_pages put at 494; the wide form goes
        // to 827 instead.
        std::fill(buf.begin() + 490, buf.begin() + 498, 0);
        put_image(buf, 539, box.failed);
        if (header[1] == box.spare_user) put_image(buf, 827, box.spare_in_use);
        buf[425] = 0;
        // Drive 19 is reported as 0x93; a value of 32 or more is reported as 255.
        buf[987] = std::uint8_t(box.rebuilding < 32 ? wide_number(box.rebuilding) : 255);
        break;
    }
}

}  // namespace

// Writes over an answer already in buf and doesn't clear it first, so text fields need a zeroed
// buffer to end cleanly. drive is used directly as an index into drive_serials and matters only
// for 0x15.
void torf_box_profile_answer(const TorfBox &box, int command, std::size_t drive, std::vector<std::uint8_t> &buf) {
    switch (command) {
    case 0x15:
        put_text(buf, 12, "SIMDISK", 40);
        // A drive without a serial of its own gets one from its number, such as "D3", so drives
        // stay distinct.
        put_text(buf, 52, drive < box.drive_serials.size() && !box.drive_serials[drive].empty()
                              ? box.drive_serials[drive]
                              : "D" + std::to_string(drive),
                 40);
        if (buf.size() > 3) buf[2] = 0, buf[3] = 2;
        put32(buf, 4, 2048u * 1024);
        break;
    case 0x64: put_text(buf, 82, box.name, 32); break;
    case 0xC1:
        // Covers the last two-byte field, which ends at byte 209.
        if (buf.size() >= 210) {
            buf[40] = std::uint8_t(box.batteries);
            std::memcpy(&buf[42], &box.batteries_charged, 2);
            std::memcpy(&buf[208], &box.batteries_failed, 2);
            // A negative accel_word leaves bytes 32 to 35 as they were.
            if (box.accel_word >= 0) put32(buf, 32, std::uint32_t(box.accel_word));
        }
        break;
    }
}

// Lays the box's own bytes over the answer already in buf. The narrow form is written first and,
// for a wide box, converted at the end.
void torf_box_pages(const TorfBox &box, int command, const std::uint8_t *header, int unit, std::vector<std::uint8_t> &buf) {
    if (buf.empty()) return;
    // For RECEIVE, header[3] is the page and unit is the target; the command switch and the wide
    // form don't apply.
    if (header[0] == 0x08) {   // RECEIVE
        receive_page(box, header[3], unit, buf);
        return;
    }
    switch (command) {
    case 0x66:
        // 23 characters from 180 end at byte 202, just before the bytes set at 203.
        put_text(buf, 180, "SB" + box.serial, 23);
        put_text(buf, 212, "PB" + box.serial, 23);
        put_text(buf, 276, "FAN" + box.serial, 23);
        put_text(buf, 308, "PS1" + box.serial, 23);
        put_text(buf, 340, "PS2" + box.serial, 23);
        if (buf.size() > 367) {
            for (std::size_t i = 0; i < 3; ++i) buf[203 + i] = std::uint8_t(i + 1);
            buf[334] = buf[366] = 2, buf[335] = buf[367] = 5;
        }
        break;
    case 0x65:
        put_text(buf, 32, "0100", 4);
        if (!box.backplane_product.empty() && buf.size() > 300) {
            buf[36] = 1;
            put_text(buf, 8, "SIMBP", 8);
            put_text(buf, 16, box.backplane_product, 16);
            put_text(buf, 268, "BP" + box.serial, 40);
            buf[133] = 2;
        }
        // Applied last so that a configured byte overrides the fields above; offsets past the
        // buffer are skipped.
        for (const auto &[off, v] : box.backplane_bytes)
            if (std::size_t(off) < buf.size()) buf[std::size_t(off)] = v;
        break;
    case 0x15: {
        const int d = header[5];
        if (box.monitoring && buf.size() > 104) {
            buf[101] = 1;
            // 4 is set for each monitored drive and 2 is added for a predicted failure, giving 4
            // or 6.
            buf[104] = std::uint8_t(4 | (in(box.predicted, d) ? 2 : 0));
        }
        // Independent of monitoring: a failed drive shows its code either way.
        if (buf.size() > 102 && in(box.failed, d)) buf[102] = std::uint8_t(box.failure_code);
        break;
    }
    case 0x11:
        // A wide box has its drive image at this offset, so the signature goes only into the
        // narrow form.
        if (!box.wide) put32(buf, 54, box.signature);
        break;
    case 0x12:
        if (header[1] == box.spare_user) put32(buf, 494, box.spare_in_use);
        break;
    case 0x50:
        if (header[1] < box.logical) put16(buf, 50, 128);   // stripe in blocks
        break;
    case 0x70: put16(buf, 100, 150); break;   // auto-reliability delay, tenths of seconds
    case 0xA0:
        // Without monitoring the answer stays as it came in.
        if (box.monitoring) monitoring_page(box, header[2], header[3], buf);
        break;
    case 0xA2:
        put16(buf, 42, 300);
        for (int i = 0; i < 3; ++i) put16(buf, std::size_t(46 + 2 * i), 200);
        put16(buf, 52, 50);
        break;
    case 0xA4: {
        // Only the word at 40 carries this flag: 0x3000 for a drive past its threshold, otherwise
        // 0x2000 like the others.
        const std::uint32_t passed = in(box.threshold_passed, header[2]) ? 0x1000 : 0;
        for (int at : {28, 32, 34, 36, 40}) put16(buf, std::size_t(at), 0x2000 | (at == 40 ? passed : 0));
        break;
    }
    }
    // Must follow the switch, because it clears or replaces narrow fields written there.
    if (box.wide) wide_answer(box, command, header, buf);
}

// monitoring, backplane_product and wide fall back to their defaults when the row lacks them; the
// other fields keep the value the box already has.
void torf_box_pages_from_profile(const nlohmann::json &row, TorfBox &box) {
    box.monitoring = row.value("monitoring", false);
    box.backplane_product = row.value("backplane_product", "");
    box.wide = row.value("wide", false);
    if (row.contains("ports")) box.ports = int(profile_number(row["ports"], "ports") & 0xFF);
    if (row.contains("per_port")) box.per_port = int(profile_number(row["per_port"], "per_port") & 0xFF);
    // Goes through the setter so that profile values are masked exactly as values set by key.
    for (const char *k : {"predicted", "threshold_passed", "failure_code", "test_current", "signature",
                          "spare_in_use", "spare_user", "accel_word"})
        if (row.contains(k)) torf_box_pages_set(box, k, std::uint32_t(profile_number(row[k], k)));
}

// Returns false for an unknown key and changes nothing then.
bool torf_box_pages_set(TorfBox &box, const std::string &key, std::uint32_t v) {
    // page.TARGET.PAGE.OFFSET and backplane.OFFSET set one answer byte
    unsigned t = 0, pg = 0, off = 0;
    char end = 0;
    // The trailing %c catches leftovers: "page.1.133.3" converts three items and sets key 0x18503,
    // while "page.1.133.3x" converts four and is refused. The limits keep the packed parts from
    // running into each other.
    if (std::sscanf(key.c_str(), "page.%u.%u.%u%c", &t, &pg, &off, &end) == 3 && t < 256 && pg < 256 && off < 256) {
        box.page_bytes[int(t << 16 | pg << 8 | off)] = std::uint8_t(v);
        return true;
    }
    if (std::sscanf(key.c_str(), "backplane.%u%c", &off, &end) == 1 && off < 512) {
        box.backplane_bytes[int(off)] = std::uint8_t(v);
        return true;
    }
    if (key == "monitoring") box.monitoring = v != 0;
    else if (key == "predicted") box.predicted = v;
    else if (key == "threshold_passed") box.threshold_passed = v;
    else if (key == "failure_code") box.failure_code = int(v & 0xFF);
    else if (key == "test_current") box.test_current = int(v & 0xFFFF);
    else if (key == "signature") box.signature = v;
    else if (key == "spare_in_use") box.spare_in_use = v;
    else if (key == "spare_user") box.spare_user = int(v & 0xFF);
    else if (key == "drives") box.drives = v;
    else if (key == "accel_word") box.accel_word = v;
    else return false;
    return true;
}

// Leaves buf untouched when no blink was set.
void torf_box_blink_state(const TorfBox &box, std::uint64_t now_us, std::vector<std::uint8_t> &buf) {
    if (box.last_blink.empty()) return;
    std::copy_n(box.last_blink.begin(), std::min(box.last_blink.size(), buf.size()), buf.begin());
    // Whole seconds, rounded down: 2500000 us gives 2. A clock not past the set time gives 0
    // instead of wrapping around.
    const std::uint64_t elapsed = now_us > box.blink_set_us ? (now_us - box.blink_set_us) / 1000000 : 0;
    // Comes after the copy, as it replaces bytes 4 to 7 of the stored request.
    put32(buf, 4, std::uint32_t(elapsed));
}

// Hands out the oldest event and removes it, so each is read once, even if a short buffer cuts it.
// With no events buf stays as it was.
void torf_box_next_event(TorfBox &box, std::vector<std::uint8_t> &buf) {
    if (box.events.empty()) return;
    std::copy_n(box.events.front().begin(), std::min(box.events.front().size(), buf.size()), buf.begin());
    box.events.erase(box.events.begin());
}

// Takes three 16-bit numbers, stored at 4, 6 and 8, and optionally two byte values at 12 and 13.
// The record is built locally, so a bad number leaves the queue unchanged.
bool torf_box_queue_event(TorfBox &box, const std::vector<std::string> &numbers) {
    if (numbers.size() != 3 && numbers.size() != 5) return false;
    std::vector<std::uint8_t> record(512, 0);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        long long v = 0;
        if (!control_number(numbers[i], 0, i < 3 ? 0xFFFF : 0xFF, &v)) return false;
        if (i < 3) put16(record, 4 + 2 * i, std::uint32_t(v));
        else record[12 + (i - 3)] = std::uint8_t(v);
    }
    // A full queue refuses the new event rather than dropping an old one.
    if (box.events.size() >= 64) return false;
    box.events.push_back(std::move(record));
    return true;
}

bool torf_box_drive_serial(TorfBox &box, const std::string &drive, const std::string &serial) {
    long long d = 0;
    // 40 is the width of the serial field in the 0x15 answer.
    if (!control_number(drive, 0, 31, &d) || serial.size() > 40) return false;
    if (box.drive_serials.size() <= std::size_t(d)) box.drive_serials.resize(std::size_t(d) + 1);
    // "-" clears the serial, which brings back the one derived from the drive number.
    box.drive_serials[std::size_t(d)] = serial == "-" ? "" : serial;
    return true;
}

}  // namespace sim
