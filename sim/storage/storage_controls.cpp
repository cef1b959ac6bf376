// simctl scsi: faults of the simulated host adapters and targets.
//   scsi fault C WORD | scsi state C WORD      the controller information's words
//   scsi gone C T [L] | scsi back C T [L]      a target leaves or comes back
//   scsi busy C T L N                          its next N pass-throughs answer busy
//   scsi check C T L N SENSE                   its next N commands CHECK CONDITION, SENSE (hex) for REQUEST SENSE
//   scsi fail C OP on|off                      controller operation 7, 8, 9 or 99 fails
//   scsi box C fan|temperature|side_panel|power N   a status word of the storage box
//   scsi bay C T FLAGS STATE                   the box's bay entry of target id T
//   scsi page C T L KIND [CODE] HEX            a further answer of the target (log|mode|vpd CODE,
//                                              defects, receive, elements); HEX "-" removes it
//   scsi tape C T L cleaning|door|state N      a bit field of the device status log page 0x3E
//                                              (parameter 1: cleaning bits 0-2 and door bit 3 of
//                                              its first byte, state bits 0-1 of its second)
//   scsi element C T L N TEXT                  identifier of element N in the READ ELEMENT STATUS answer
// C is the SDI controller number.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/control.h"
#include "sim/storage/storage_model.h"

namespace sim {

bool control_number(const std::string &w, long long lo, long long hi, long long *out) {
    if (w.empty()) return false;
    char *end = nullptr;
    long long v = std::strtoll(w.c_str(), &end, 0);
    if (*end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

std::size_t control_page_key(const std::vector<std::string> &a, std::size_t at, std::string *key) {
    if (at >= a.size()) return 0;
    const std::string &kind = a[at];
    if (kind == "defects" || kind == "receive" || kind == "elements") {
        *key = kind;
        return 1;
    }
    long long code = 0;
    if ((kind != "log" && kind != "mode" && kind != "vpd") || at + 1 >= a.size() ||
        !control_number("0x" + a[at + 1], 0, 0xFF, &code))
        return 0;
    char text[16];
    std::snprintf(text, sizeof text, "%s %02llX", kind.c_str(), code);
    *key = text;
    return 2;
}

namespace {

constexpr const char *kUsage =
    "usage: scsi fault|state C WORD | scsi gone|back C T [L] | scsi busy C T L N | "
    "scsi check C T L N SENSE | scsi fail C 7|8|9|99 on|off | scsi box C fan|temperature|side_panel|power N | "
    "scsi bay C T FLAGS STATE | scsi page C T L KIND [CODE] HEX | scsi tape C T L cleaning|door|state N | "
    "scsi element C T L N TEXT";

std::string apply(StorageModel &model, const std::vector<std::string> &a, bool *ok) {
    auto fail = [ok](const std::string &why) {
        *ok = false;
        return why;
    };
    long long c = 0;
    if (a.size() < 3 || !control_number(a[1], 0, 31, &c)) return fail(kUsage);
    std::lock_guard lk(model.lock());
    HostAdapter *h = model.adapter(int(c));
    if (!h) return fail("no host adapter with SDI controller " + a[1]);
    const std::string &verb = a[0];
    long long v = 0;
    if (verb == "fault" || verb == "state") {
        if (a.size() != 3 || !control_number(a[2], 0, 0xFFFFFFFFLL, &v)) return fail(kUsage);
        (verb == "fault" ? h->info.fault : h->info.state) = std::uint32_t(v);
        return "ok";
    }
    if (verb == "fail") {
        if (a.size() != 4 || !control_number(a[2], 0, 99, &v) || (v != 7 && v != 8 && v != 9 && v != 99) ||
            (a[3] != "on" && a[3] != "off"))
            return fail(kUsage);
        if (a[3] == "on") h->failing.insert(int(v));
        else h->failing.erase(int(v));
        return "ok";
    }
    if (verb == "box") {
        static const struct {
            const char *word;
            std::size_t at;
        } words[] = {{"fan", 48}, {"temperature", 52}, {"side_panel", 56}, {"power", 58}};
        if (a.size() != 4 || !control_number(a[3], 0, 0xFFFF, &v)) return fail(kUsage);
        if (h->box_status.empty()) return fail("no storage box on controller " + a[1]);
        for (const auto &w : words)
            if (a[2] == w.word) {
                h->box_status[w.at] = std::uint8_t(v);
                h->box_status[w.at + 1] = std::uint8_t(v >> 8);
                return "ok";
            }
        return fail(kUsage);
    }
    if (verb == "bay") {
        long long id = 0, state = 0;
        if (a.size() != 5 || !control_number(a[2], 0, 15, &id) || !control_number(a[3], 0, 0xFFFF, &v) ||
            !control_number(a[4], 0, 255, &state))
            return fail(kUsage);
        if (h->box_info.empty()) return fail("no storage box on controller " + a[1]);
        h->box_info[std::size_t(12 * id + 9)] = std::uint8_t(state);
        h->box_info[std::size_t(12 * id + 10)] = std::uint8_t(v);
        h->box_info[std::size_t(12 * id + 11)] = std::uint8_t(v >> 8);
        return "ok";
    }
    long long t = 0, l = 0;
    if (!control_number(a[2], 0, 15, &t)) return fail(kUsage);
    if (a.size() > 3 && !control_number(a[3], 0, 31, &l)) return fail(kUsage);
    ScsiTarget *target = h->target(int(t), int(l));
    if (!target) return fail("no target " + a[2] + " LUN " + std::to_string(l) + " on controller " + a[1]);
    if (verb == "gone" || verb == "back") {
        if (a.size() > 4) return fail(kUsage);
        target->gone = verb == "gone";
        return "ok";
    }
    if (verb == "busy") {
        if (a.size() != 5 || !control_number(a[4], 0, 1000000, &v)) return fail(kUsage);
        target->busy = int(v);
        return "ok";
    }
    if (verb == "check") {
        if (a.size() != 6 || !control_number(a[4], 0, 1000000, &v)) return fail(kUsage);
        std::vector<std::uint8_t> sense;
        try {
            sense = scsi_hex_bytes(a[5]);
        } catch (const std::exception &e) {
            return fail(e.what());
        }
        if (sense.empty() || sense.size() > kSenseSize) return fail("sense data of 1 to 23 bytes");
        sense.resize(kSenseSize, 0);
        target->check = int(v);
        target->check_sense = sense;
        return "ok";
    }
    if (verb == "page") {
        std::string key;
        const std::size_t n = control_page_key(a, 4, &key);
        if (!n || a.size() != 5 + n) return fail(kUsage);
        const std::string &hex = a.back();
        std::vector<std::uint8_t> bytes;
        try {
            if (hex != "-") bytes = scsi_hex_bytes(hex);
        } catch (const std::exception &e) {
            return fail(e.what());
        }
        if (bytes.size() > 65536) return fail("a page of at most 65536 bytes");
        if (hex == "-") target->pages.erase(key);
        else if (bytes.empty()) return fail(kUsage);
        else target->pages[key] = bytes;
        return "ok";
    }
    if (verb == "tape") {
        if (a.size() != 6 || !control_number(a[5], 0, 255, &v)) return fail(kUsage);
        static const struct {
            const char *word;
            std::size_t at;
            std::uint8_t mask;
        } fields[] = {{"cleaning", 8, 0x07}, {"door", 8, 0x08}, {"state", 9, 0x03}};
        for (const auto &f : fields) {
            if (a[4] != f.word) continue;
            auto &page = target->pages["log 3E"];
            if (page.size() < 10) page = {0x3E, 0, 0, 6, 0, 1, 0, 2, 0, 0};
            const int shift = f.mask == 0x08 ? 3 : 0;
            page[f.at] = std::uint8_t((page[f.at] & ~f.mask) | ((unsigned(v) << shift) & f.mask));
            return "ok";
        }
        return fail(kUsage);
    }
    if (verb == "element") {
        if (a.size() != 6 || !control_number(a[4], 0, 15, &v)) return fail(kUsage);
        auto it = target->pages.find("elements");
        if (it == target->pages.end() || it->second.size() < 16) return fail("no element status answer on target " + a[2]);
        auto &b = it->second;
        const bool tag = b[9] & 0x80;
        const std::size_t d = std::size_t(b[10] << 8 | b[11]);
        const std::size_t length = int(d) - (tag ? 36 : 0) - 16 > 19 ? 20 : 10;
        const std::size_t at = (tag ? 68 : 32) + std::size_t(v) * d;
        if (at + length > b.size()) return fail("no element " + a[4] + " in the answer");
        for (std::size_t i = 0; i < length; ++i) b[at + i] = i < a[5].size() ? std::uint8_t(a[5][i]) : ' ';
        return "ok";
    }
    return fail(kUsage);
}

const ControlCommand<StorageModel *> kStorageCommands[] = {
    {.command = "scsi",
     .usage = "scsi fault|state C WORD               # the controller information's fault or state word (SDI controller C)\n"
              "scsi gone|back C T [L]                # a target leaves the device table and stops answering, or returns\n"
              "scsi busy C T L N                     # its next N pass-throughs answer busy (result 16)\n"
              "scsi check C T L N SENSE              # its next N commands CHECK CONDITION; SENSE (hex, up to 23 bytes) for REQUEST SENSE\n"
              "scsi fail C 7|8|9|99 on|off           # that controller operation fails (EIO)\n"
              "scsi box C fan|temperature|side_panel|power N   # a status word of the adapter's storage box\n"
              "scsi bay C T FLAGS STATE              # the box's bay entry of target id T\n"
              "scsi page C T L KIND [CODE] HEX|-     # a further answer of the target (log|mode|vpd CODE, defects, receive, elements); - removes it\n"
              "scsi tape C T L cleaning|door|state N # a field of the target's log page 0x3E parameter 1 (cleaning bits 0-2, door bit 3, state bits 0-1 of the next byte)\n"
              "scsi element C T L N TEXT             # the identifier of element N in the target's READ ELEMENT STATUS answer",
     .handler = [](StorageModel *&model, const ControlArgs &args, bool *ok) { return apply(*model, args, ok); }},
};

}  // namespace

void add_storage_controls(ControlServer &control, StorageModel &model) {
    control.add(kStorageCommands, &model);
    add_array_controls(control, model);
    add_torf_controls(control, model);
}

}  // namespace sim
