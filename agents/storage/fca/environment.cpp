// vokfcad's box environment: board identification, power supplies, fans,
// temperature sensors and backplanes of a storage box.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agents/storage/fca/fca_objects.h"
#include "vnl/byte_fields.h"

namespace {

// Turns raw device answers into the rows and conditions of an fca_box. fca_box_fill picks the
// model from the board number, and that model steers how fca_read_backplane reads a backplane and
// which I/O module type results, so it has to run before them. fca_read_backplane stores the fixed
// facts of one backplane; fca_backplane_status and fca_environment_pages refresh the statuses that
// change. Statuses are mapped onto conditions from 1 to 4, a higher number being worse, and the
// box conditions are built from those.
std::string hex3(const std::uint8_t *b, int at) {
    char out[8];
    return hex_text(out, b + at, 3);
}

constexpr int kAnswer = 512;
constexpr int kPage = 252;

int backplane_command(fca_handle *h, int page, int number, std::vector<std::uint8_t> &buf) {
    // Zeroed first, so bytes the device does not fill read as 0; fca_read_backplane takes a zero
    // at byte 36 as no backplane.
    buf.assign(kAnswer, 0);
    const std::uint8_t params[4] = {0, 0, std::uint8_t(page), std::uint8_t(number)};
    fca_request r = fca_make_request(0x65, 0, 0, params, kAnswer);
    return FcaPassthrough(h, &r, buf.data());
}

// RECEIVE (0x08) of one environment page from the given target.
int receive_page(fca_handle *h, int page, int target, std::vector<std::uint8_t> &buf) {
    buf.assign(kPage, 0);
    std::uint8_t req[FCA_SCSI_REQUEST_SIZE] = {};
    req[0] = 0x08;
    req[3] = std::uint8_t(page);
    // The length travels in a single byte, so kPage has to stay at 255 or below.
    req[4] = kPage;
    req[15] = 6;
    req[16] = 1;
    req[17] = std::uint8_t(target);
    return FcaScsiPassthrough(h, req, kPage, buf.data());
}

// Compares the first n characters without regard to case. The prefix must hold at least n
// characters, since only the length of s is checked.
bool begins(const std::string &s, const char *prefix, std::size_t n) {
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// Only upper-case letters count; a lower-case one gives -1 like any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The three board records share one shape, 32 bytes apart: 23 bytes of serial text, then 3
// revision bytes. The first starts at 180, so its revision is at 203.
void fca_box_fill(fca_box &box, const std::uint8_t *ib, const std::uint8_t *ic, int slot) {
    box.system_serial = fca_field_text(ib, 180, 23);
    box.system_rev = hex3(ib, 203);
    box.power_serial = fca_field_text(ib, 212, 23);
    box.power_rev = hex3(ib, 235);
    box.scsi_serial = fca_field_text(ib, 244, 23);
    box.scsi_rev = hex3(ib, 267);
    // Only an unset type gets the default; one found earlier from a backplane's product name
    // stays.
    if (box.io_module_type == 0) box.io_module_type = 1;
    box.model8 = false;
    switch (le32(ic, 26)) {
    case 0xE00159CCu:
        box.model = 2;
        box.connection_type = 2;
        // The mask keeps the index at 0 or 1, so an odd slot fills the second entry.
        box.controller_type[slot & 1] = 4;
        box.fan_count = 1, box.temp_count = 3, box.power_count = 2;
        break;
    case 0xE01159CCu:
        box.model = 4;
        box.connection_type = 3;
        box.controller_type[slot & 1] = 5;
        break;
    case 0xE02059CCu:
        box.model = 7;
        box.connection_type = 3;
        box.controller_type[slot & 1] = 5;
        break;
    case 0xE03059CCu:
        box.model = 8;
        box.connection_type = 3;
        // This model sets both controller entries, whatever slot the answer came from.
        box.controller_type[0] = box.controller_type[1] = 6;
        box.model8 = true;
        break;
    default: box.model = 1;
    }
}

void fca_box_fill_rows(fca_box &box, const std::uint8_t *ib) {
    // Needs power_count and fan_count to be set already; the limit of 2 matches the two supply
    // records, at 308 and 340.
    for (int i = 0; i < std::min(box.power_count, 2); ++i) {
        const int base = i == 0 ? 308 : 340;
        fca_power_row &r = box.power[i];
        r.serial = fca_field_text(ib, base, 23);
        r.board_rev = hex3(ib, base + 23);
        const int major = ib[base + 26], minor = ib[base + 27];
        // A version of 0.0 leaves the firmware text as it was. Major 2 and minor 5 give "2.05".
        if (major || minor) {
            char v[16];
            std::snprintf(v, sizeof v, "%u.%02u", unsigned(major), unsigned(minor));
            r.firmware = v;
        }
    }
    for (int i = 0; i < std::min(box.fan_count, 2); ++i) {
        box.fans[i].serial = fca_field_text(ib, 276, 23);
        box.fans[i].board_rev = hex3(ib, 299);
    }
}

// A result of 0 means the version is not known, and the caller then keeps the type it has. Version
// 5 with 14 bays and duplex 2 gives 3; with duplex 3 it gives 4.
int fca_io_module_type(int version, int bays, int duplex, int model) {
    switch (version) {
    case 4: return 2;
    case 5: return bays < 8 || duplex == 3 || duplex == 4 ? 4 : 3;
    case 7: return 6;
    case 6:
    case 8: return model == 8 ? 7 : 5;
    default: return 0;
    }
}

bool fca_parse_backplane_product(fca_box &box, fca_backplane_row &row, const std::string &p) {
    if (p.size() < 13) return false;
    if (p[9] < '1' || p[9] > '9') return false;
    const int bays = hex_digit(p[11]);
    if (bays < 0) return false;
    if (p[12] != 'E' && p[12] != 'I') return false;
    int duplex = 2;
    if (p.size() > 14 && p[14] == 'D') {
        if (p.size() > 15 && p[15] == 'T') duplex = 3;
        else if (p.size() > 15 && p[15] == 'B') duplex = 4;
        else return false;
    }
    row.version = p[9] - '0';
    row.bays = bays;
    row.placement = p[12] == 'E' ? 3 : 2;
    row.duplex = duplex;
    if (const int t = fca_io_module_type(row.version, row.bays, row.duplex, box.model); t) box.io_module_type = t;
    return true;
}

int fca_read_backplane(fca_handle *h, fca_box &box, int n) {
    if (n < 0 || n >= 8) return 0;
    fca_backplane_row &row = box.backplanes[n];
    std::vector<std::uint8_t> a;
    if (int rc = backplane_command(h, 0, n, a); rc != 0) return rc;
    // Model 2 takes bays and duplex from page 135, whose targets count from 1 while n counts from
    // 0. If that page fails, the row keeps its old values and the call still returns 0.
    if (box.model == 2) {
        box.env_flags |= FCA_ENV_PROCESSOR;
        row.absent = false;
        std::vector<std::uint8_t> page;
        if (receive_page(h, 135, n + 1, page) == 0) {
            row.bays = page[4];
            const int f = page[6];
            // The bits are tested in order: 0x40 clear gives 2, then bit 4 wins over bit 8. Flags
            // 0x48 give 4 and 0x40 alone gives 1.
            row.duplex = !(f & 0x40) ? 2 : f & 4 ? 3 : f & 8 ? 4 : 1;
            row.firmware = fca_field_text(a.data(), 32, 4);
        }
        return 0;
    }
    if (!a[36]) {
        // fca_backplane_status passes over absent rows, so this row is not polled until a later
        // read finds the backplane.
        row.absent = true;
        return 0;
    }
    box.env_flags |= FCA_BACKPLANE_PROCESSOR;
    row.absent = false;
    row.firmware = fca_field_text(a.data(), 32, 4);
    row.vendor = fca_field_text(a.data(), 8, 8);
    row.product = fca_field_text(a.data(), 16, 16);
    row.serial = fca_field_text(a.data(), 268, 40);
    row.board_rev = a[133];
    // Only 2 and 3 are taken from the answer; for other values the product name decides, with 1 as
    // the fallback.
    if (a[132] == 2 || a[132] == 3) row.speed = a[132];
    else if (begins(row.product, "MERVANTA 8S8I DB", 16) || begins(row.product, "MERVANTA 8S4I DT", 16) ||
             begins(row.product, "MERVANTA 8LCE", 13))
        row.speed = 4;
    else row.speed = 1;
    fca_parse_backplane_product(box, row, row.product);
    return 0;
}

int fca_backplane_status(fca_handle *h, fca_box &box, std::uint8_t *rebuild_request) {
    int worst = 1;
    for (int n = 0; n < 8; ++n) {
        fca_backplane_row &row = box.backplanes[n];
        if (row.absent) continue;
        std::vector<std::uint8_t> a;
        if (backplane_command(h, 0, n, a) != 0) continue;
        // A row that was present now answers as empty, so the caller is asked to rebuild and the
        // old row is left alone.
        if (!a[36]) {
            *rebuild_request = 1;
            continue;
        }
        row.value = le32(a.data(), 32);
        // the fan and power table: entries only while they lie inside the answer
        int fan = 0, power = 0;
        const int at = le16(a.data(), 416);
        if (at + 2 <= kAnswer) {
            const int fans = a[at], powers = a[at + 1];
            // Both counts come from the device, so the whole table must fit before it is read.
            // With at 500, 4 fans and 6 supplies end exactly at 512 and pass.
            if (at + 2 + fans + powers <= kAnswer) {
                // The last entry with both low bits set wins; only entries 1 and 2 have a status
                // of their own below.
                for (int i = 0; i < fans; ++i)
                    if ((a[at + 2 + i] & 3) == 3) fan = i + 1;
                for (int i = 0; i < powers; ++i)
                    if ((a[at + 2 + fans + i] & 3) == 3) power = i + 1;
            }
        }
        const int A = a[109], B = a[107], C = a[108], D = a[131];
        // The second backplane with placement 2 gets status 6 throughout, which maps to condition
        // 2.
        if (n == 1 && row.placement == 2) {
            row.fan_status = row.temp_status = row.power_status = 6;
        } else {
            row.fan_status = !(A & 1) ? 2 : B & 1 ? 5 : D & 1 ? 4 : 3;
            // An entry found in the table replaces the status chosen from the flag bits.
            if (fan == 1) row.fan_status = 7;
            else if (fan == 2) row.fan_status = 8;
            // With bit 2 of A set, C equal to 0 gives 3, 1 gives 4, and 2 or 3 gives 5.
            row.temp_status = !(A & 2) ? 2 : C & 2 ? 5 : 3 + (C & 1);
            row.power_status = (A & 8) && (B & 8) ? 4 : (A & 8) ? 3 : power == 1 ? 7 : power == 2 ? 8 : 2;
        }
        const int fs = row.fan_status, ts = row.temp_status, ps = row.power_status;
        const int fc = fs == 5 ? 4 : fs == 4 || fs == 7 || fs == 8 ? 3 : fs == 3 || fs == 6 ? 2 : 1;
        const int tc = ts == 5 ? 4 : ts == 4 ? 3 : ts == 3 || ts == 6 ? 2 : 1;
        const int pc = ps == 4 ? 3 : ps == 3 || ps == 6 ? 2 : 1;
        // Fan status 3, temperature 4 and power 2 become 2, 3 and 1, so the row's condition is 3.
        row.condition = std::max({1, fc, tc, pc});
        worst = std::max(worst, row.condition);
    }
    box.backplane_condition = worst;
    return 0;
}

// A page whose read failed leaves its rows and conditions as the last read
// left them: zeros in their place would read as parts gone and trap.
void fca_environment_pages(fca_handle *h, fca_box &box) {
    // power supplies: page 132 from targets 1 and 2
    std::vector<std::uint8_t> first, second;
    const bool have1 = receive_page(h, 132, 1, first) == 0;
    const bool have2 = receive_page(h, 132, 2, second) == 0;
    if (have1) {
        int worst = 1;
        bool all_failed = true;
        for (int i = 0; i < 2; ++i) {
            fca_power_row &r = box.power[i];
            // Entries are two bytes apart from byte 2. Without the second answer g is 0, and the
            // first target decides alone.
            const int f = first[2 + 2 * i], g = have2 ? second[2 + 2 * i] : 0;
            const int bits = f & 3;
            r.bay = bits == 0 ? 2 : bits == 1 ? 3 : 1;
            if (!(f & 0x40)) {
                r.status = 2;
                r.prev_status = 2;
            } else {
                const bool fail1 = f & 0x80, fail2 = g & 0x80;
                if (have2) {
                    // A supply counts as failed only when both targets say so; a single report
                    // leaves it at 3 but is counted under the target that made it.
                    r.status = fail1 && fail2 ? 4 : 3;
                    int which = -1;
                    if (fail1 && !fail2) which = 0;
                    else if (fail2 && !fail1) which = 1;
                    else if (fail1 && fail2 && r.prev_status != 4) which = 2;
                    if (which >= 0 && r.reports[which] < 255) ++r.reports[which];
                } else {
                    r.status = fail1 ? 4 : 3;
                }
                r.prev_status = r.status;
            }
            r.ups = 1;
            r.condition = r.status == 4 ? 4 : r.status == 1 || r.status == 2 ? 1 : 2;
            worst = std::max(worst, r.condition);
            all_failed = all_failed && r.condition == 4;
        }
        // One failed supply gives the box 3; only two failed supplies give 4.
        box.power_condition = worst == 4 ? (all_failed ? 4 : 3) : worst;
    }
    // the fan module: page 131's flags byte; only the first row
    std::vector<std::uint8_t> page;
    if (receive_page(h, 131, 1, page) == 0) {
        const int f = page[2];
        fca_fan_row &r = box.fans[0];
        // Flags 0xC8 give 5, 0xC0 give 4 and 0x40 gives 3; without 0x40 the other bits do not
        // matter.
        r.status = !(f & 0x40) ? 2 : (f & 0x80) && (f & 8) ? 5 : (f & 0x80) ? 4 : 3;
        r.location = (f & 7) == 7 ? 2 : 1;
        r.condition = r.status == 5 ? 4 : r.status == 4 ? 3 : r.status == 1 || r.status == 2 ? 1 : 2;
        box.fan_condition = r.condition;
    }
    // temperatures: page 133, four entries of flags, current, limit, threshold
    if (receive_page(h, 133, 1, page) == 0) {
        int worst_temp = 1;
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t *e = page.data() + 2 + 4 * i;
            fca_temp_row &r = box.temps[i];
            r.current = e[1], r.limit = e[2], r.threshold = e[3];
            // The device's own flag 0x80 comes before the comparison. Reaching the threshold is
            // enough: current 45 against threshold 45 gives 3.
            r.status = !(e[0] & 0x40) ? 1 : e[0] & 0x80 ? 4 : r.current >= r.threshold ? 3 : 2;
            const int loc = e[0] & 7;
            r.location = loc >= 4 && loc <= 6 ? 1 : loc == 7 ? 2 : 3;
            r.condition = r.status == 4 ? 4 : r.status == 3 ? 3 : r.status == 1 ? 1 : 2;
            worst_temp = std::max(worst_temp, r.condition);
        }
        box.temp_condition = worst_temp;
    }
}
