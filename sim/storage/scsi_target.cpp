// SCSI target commands: INQUIRY (standard data and page 0x80), TEST UNIT
// READY, READ CAPACITY and REQUEST SENSE, and the profile's further pages
// (LOG SENSE, MODE SENSE, INQUIRY pages, READ DEFECT DATA, the 0x08 read,
// READ ELEMENT STATUS); anything else is an illegal request.
#include "sim/storage/scsi_target.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/profile.h"

namespace sim {

namespace {

constexpr std::uint8_t kInquiry = 0x12, kTestUnitReady = 0x00, kReadCapacity = 0x25, kRequestSense = 0x03;
constexpr std::uint8_t kLogSense = 0x4D, kModeSense = 0x1A, kReadDefects = 0x37, kReceive = 0x08,
                        kReadElementStatus = 0xB8;
constexpr std::uint8_t kInquiryWide16 = 0x20;   // byte 7: 16-bit wide bus

// Cuts long text and pads short text with blanks, without a terminating zero. The vector must
// already reach at + width, as nothing is resized here.
void put_text(std::vector<std::uint8_t> &b, std::size_t at, std::size_t width, const std::string &text) {
    for (std::size_t i = 0; i < width; ++i) b[at + i] = i < text.size() ? std::uint8_t(text[i]) : ' ';
}

void put_be32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
}

std::uint32_t number_or(const nlohmann::json &row, const char *key, std::uint32_t fallback) {
    return row.contains(key) ? std::uint32_t(profile_number(row[key], key)) : fallback;
}

// Every failing path of execute comes through here, so the sense data is stored before the caller
// sees the status and a following REQUEST SENSE can fetch it. Sense left from an earlier failure
// is replaced.
ScsiOutcome check_condition(ScsiTarget &t, std::vector<std::uint8_t> sense) {
    t.pending_sense = std::move(sense);
    ScsiOutcome o;
    o.comp_code = SDI_CKSTAT;
    o.status = S_CKCON;
    return o;
}

}  // namespace

// Blanks are dropped before the digits are paired, so they may stand anywhere: "12 0A" and "1 20A"
// both give the bytes 12 0A. An empty text gives no bytes.
std::vector<std::uint8_t> scsi_hex_bytes(const std::string &text) {
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    if (digits.size() % 2) throw std::runtime_error("odd number of hex digits: " + text);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        std::size_t used = 0;
        unsigned long b = std::stoul(digits.substr(i, 2), &used, 16);
        // Catches a pair such as "1G", where stoul stops after the first digit without throwing.
        if (used != 2) throw std::runtime_error("bad hex digits: " + text);
        out.push_back(std::uint8_t(b));
    }
    return out;
}

std::vector<std::uint8_t> fixed_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    std::vector<std::uint8_t> s(kSenseSize, 0);
    s[0] = 0x70;
    s[2] = key & 0x0F;
    // The additional length counts the bytes after byte 7: 23 - 8 = 15.
    s[7] = std::uint8_t(kSenseSize - 8);
    s[12] = asc;
    s[13] = ascq;
    return s;
}

// Builds the target in an order that matters: the inquiry data comes before the serial page,
// because it may still change the type that the page repeats in its first byte.
ScsiTarget ScsiTarget::from_profile(const nlohmann::json &row) {
    ScsiTarget t;
    t.id = int(profile_number(row.at("id"), "target id"));
    t.lun = int(number_or(row, "lun", 0));
    if (t.id < 0 || t.id > 15 || t.lun < 0 || t.lun > 31) throw std::runtime_error("target id or LUN out of range");
    t.type = std::uint8_t(number_or(row, "type", 0));
    if (row.contains("inquiry")) {
        t.inquiry = scsi_hex_bytes(row["inquiry"].get<std::string>());
        // Pads or cuts to 96 bytes, so that reading byte 0 here and bytes 8 to 35 in edt_text
        // stays in range even for a short text. The type is then taken from these bytes and
        // overrides a "type" key.
        t.inquiry.resize(96, 0);
        t.type = t.inquiry[0] & 0x1F;
    } else {
        t.inquiry.assign(96, 0);
        t.inquiry[0] = t.type & 0x1F;
        t.inquiry[1] = row.value("removable", false) ? 0x80 : 0;
        t.inquiry[2] = 2;   // SCSI-2
        t.inquiry[3] = 2;   // response data format
        // The additional length counts the bytes after byte 4, here 91.
        t.inquiry[4] = 96 - 5;
        t.inquiry[7] = std::uint8_t(0x10 | 0x02 | (row.value("wide", false) ? kInquiryWide16 : 0));
        put_text(t.inquiry, 8, 8, row.value("vendor", std::string()));
        put_text(t.inquiry, 16, 16, row.value("product", std::string()));
        put_text(t.inquiry, 32, 4, row.value("revision", std::string()));
    }
    if (row.contains("serial")) {
        std::string s = row["serial"].get<std::string>();
        // Four header bytes, then the serial without padding, since the width passed to put_text
        // is its own length. Byte 3 holds that length.
        t.serial_page.assign(4 + s.size(), 0);
        t.serial_page[0] = t.type;
        t.serial_page[1] = 0x80;
        t.serial_page[3] = std::uint8_t(s.size());
        put_text(t.serial_page, 4, s.size(), s);
    }
    t.capacity.assign(8, 0);
    if (row.contains("capacity")) {
        const auto &c = row["capacity"];
        std::uint32_t blocks = number_or(c, "blocks", 0), size = number_or(c, "block_size", 512);
        // READ CAPACITY reports the address of the last block, not the count: 1000 blocks are
        // stored as 999. A count of 0 stays 0 instead of wrapping to 0xFFFFFFFF.
        put_be32(t.capacity, 0, blocks ? blocks - 1 : 0);
        put_be32(t.capacity, 4, size);
    }
    if (row.contains("pages"))
        for (const auto &[key, value] : row["pages"].items()) t.pages[key] = scsi_hex_bytes(value.get<std::string>());
    if (row.contains("stats")) {
        const auto &s = row["stats"];
        auto *raw = reinterpret_cast<std::uint8_t *>(&t.stats);
        // Writes low byte first at a byte offset into the stats structure. The offsets used below
        // must therefore agree with the layout of vnlsc_target_stats; a change there has to be
        // followed here.
        auto put_le = [raw](std::size_t at, std::uint64_t v, int n) {
            for (int i = 0; i < n; ++i) raw[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
        };
        put_le(0, number_or(s, "start_time", 0), 4);
        if (s.contains("bytes_read")) put_le(52, std::uint64_t(profile_number(s["bytes_read"], "bytes_read")), 8);
        if (s.contains("bytes_written"))
            put_le(60, std::uint64_t(profile_number(s["bytes_written"], "bytes_written")), 8);
        // The order of the names is the order in the structure: entry i goes to offset 100 + 4 *
        // i, so "seek_errors" lands at 100 and "timeouts" at 124.
        const char *counters[] = {"seek_errors", "ecc_reads", "recovered_reads", "recovered_writes",
                                  "hard_reads", "hard_writes", "timeouts"};
        for (int i = 0; i < 7; ++i) put_le(100 + 4 * std::size_t(i), number_or(s, counters[i], 0), 4);
        t.stats.parity_errors = number_or(s, "parity_errors", 0);
        t.stats.phase_errors = number_or(s, "phase_errors", 0);
        t.stats.select_timeouts = number_or(s, "select_timeouts", 0);
        t.stats.msg_rejects = number_or(s, "msg_rejects", 0);
        t.stats.neg_speed = number_or(s, "neg_speed", 0);
        t.stats.neg_width = number_or(s, "neg_width", 0);
    }
    return t;
}

// Builds the map key from kind and code: "log" with 0x2F looks up "log 2F". The digits are upper
// case, so a profile key written "log 2f" is not found. For other kinds the code is ignored. The
// pointer refers into the pages map.
const std::vector<std::uint8_t> *ScsiTarget::page(const char *kind, std::uint8_t code) const {
    std::string key = kind;
    if (key == "log" || key == "mode" || key == "vpd") {
        char b[4];
        std::snprintf(b, sizeof b, " %02X", code);
        key += b;
    }
    auto it = pages.find(key);
    return it == pages.end() ? nullptr : &it->second;
}

// Takes the 28 characters at bytes 8 to 35, blanks included. The inquiry vector must hold at least
// 36 bytes, which from_profile ensures with its 96.
std::string ScsiTarget::edt_text() const {
    return std::string(inquiry.begin() + 8, inquiry.begin() + 36);
}

// Runs one command against the stored answers. Failures are reported in the outcome, with the
// sense kept in pending_sense; a later successful command does not clear it, only REQUEST SENSE
// does.
ScsiOutcome ScsiTarget::execute(const std::uint8_t *cdb, std::size_t length) {
    if (length == 0) return check_condition(*this, fixed_sense(5, 0x20, 0));
    const std::uint8_t op = cdb[0];
    // Handled ahead of the check counter, so that fetching sense neither fails nor uses up an
    // injected CHECK CONDITION. The sense is handed out once; asking again gives key 0, no sense.
    if (op == kRequestSense) {
        ScsiOutcome o;
        o.data = pending_sense.empty() ? fixed_sense(0, 0, 0) : pending_sense;
        pending_sense.clear();
        std::size_t want = length >= 5 ? cdb[4] : kSenseSize;
        if (o.data.size() > want) o.data.resize(want);
        return o;
    }
    // With check at 2 the next two commands fail, whatever their opcode, and the third runs
    // normally. If no sense was set, the answer is a unit attention (key 6, code 0x29).
    if (check > 0) {
        --check;
        return check_condition(*this, check_sense.empty() ? fixed_sense(6, 0x29, 0) : check_sense);
    }
    ScsiOutcome o;
    switch (op) {
    case kTestUnitReady: return o;
    case kInquiry: {
        if (length < 6) return check_condition(*this, fixed_sense(5, 0x24, 0));
        std::size_t want = cdb[4];
        // Bit 0 of byte 1 asks for a vital product data page instead of the standard data. For
        // page 0x80 the serial page is preferred, and a "vpd 80" entry serves only when there is
        // none.
        if (cdb[1] & 1) {
            if (cdb[2] == 0x80 && !serial_page.empty()) o.data = serial_page;
            else if (const auto *p = page("vpd", cdb[2])) o.data = *p;
            else return check_condition(*this, fixed_sense(5, 0x24, 0));
        } else {
            o.data = inquiry;
        }
        if (o.data.size() > want) o.data.resize(want);
        return o;
    }
    case kReadCapacity: o.data = capacity; return o;
    case kLogSense: case kModeSense: case kReadDefects: case kReceive: case kReadElementStatus: {
        // The mask drops the top two bits, which are not part of the page code: 0x6F becomes 0x2F,
        // the code used in the lookup.
        const std::uint8_t code = op == kLogSense || op == kModeSense ? cdb[2] & 0x3F : 0;
        const char *kind = op == kLogSense ? "log" : op == kModeSense ? "mode" : op == kReadDefects ? "defects"
                           : op == kReceive ? "receive" : "elements";
        const auto *p = page(kind, code);
        if (!p) return check_condition(*this, fixed_sense(5, 0x24, 0));
        o.data = *p;
        // No more than the allocation length of the command.
        std::size_t want = o.data.size();
        // The allocation length sits at a different place in each command, high byte first: bytes
        // 01 00 at 7 and 8 mean 256. The 0x08 read is not cut here and returns its whole entry;
        // passthru then limits it to the caller's buffer.
        if (op == kModeSense && length >= 6) want = cdb[4];
        else if ((op == kLogSense || op == kReadDefects) && length >= 10) want = std::size_t(cdb[7] << 8 | cdb[8]);
        else if (op == kReadElementStatus && length >= 12) want = std::size_t(cdb[7] << 16 | cdb[8] << 8 | cdb[9]);
        if (o.data.size() > want) o.data.resize(want);
        return o;
    }
    default: return check_condition(*this, fixed_sense(5, 0x20, 0));
    }
}

}  // namespace sim
