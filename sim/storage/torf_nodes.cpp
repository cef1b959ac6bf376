// The fibre channel host adapters' nodes (the profile's "torf" rows): the
// torf driver's name, node information, box probe, pass-through block and
// controller information requests, or the ciss driver's name, instance and
// slot answer. Every request goes into the journal ("torf"); simctl torf
// fails the node information, silences a box or fails a command on a box.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "sim/control.h"
#include "sim/machine.h"
#include "sim/profile.h"
#include "sim/simkernel/node_server.h"
#include "sim/storage/scsi_target.h"
#include "sim/storage/storage_model.h"
#include "vnl/fca_known_boxes.h"
#include "vnl/torf.h"
#include "vnl/yeb.h"
#include "vnl/vnl_path.h"

namespace sim {

namespace {

// Request blocks carry 32-bit addresses; going through uintptr_t zero-extends them to pointer
// width before the cast.
void *uaddr(std::uint32_t a) { return reinterpret_cast<void *>(std::uintptr_t(a)); }

// Two lowercase digits per byte, high half first: 0x3C gives "3c". Used for the journal texts
// only.
std::string hex(const std::uint8_t *b, std::size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// Least significant byte first: 0x103 becomes 03 01 00 00. Bytes past the end of the buffer are
// dropped, so a short request gets a cut answer.
void put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
// Writes neither padding nor a terminator; a text shorter than n leaves the remaining bytes as
// they were, which is zero for the answers built here.
void put_text(std::vector<std::uint8_t> &b, std::size_t at, const std::string &t, std::size_t n) {
    for (std::size_t i = 0; i < n && i < t.size() && at + i < b.size(); ++i) b[at + i] = std::uint8_t(t[i]);
}

// The answers a box gives from its profile row; the rest stays zero.
void box_answer(const TorfBox &box, int command, const std::uint8_t *header, std::vector<std::uint8_t> &buf) {
    // The cases below write buf[0] without asking for the size again, so an empty buffer has to
    // leave here.
    if (buf.empty()) return;
    // The unit comes from byte 1 of the header, not from the unit number that box_command receives
    // beside it.
    const int unit = header[1];
    switch (command) {
    case 0x66:
        buf[0] = std::uint8_t(box.slot);
        put_text(buf, 4, box.serial, 32);
        // Slot 1 with serial "ABC" gives "C1ABC"; a box without a serial leaves the field zero.
        put_text(buf, 44, box.serial.empty() ? "" : "C" + std::to_string(box.slot) + box.serial, 32);
        // The other controller's name. The profile loader keeps slot at 0 or 1, so the exclusive
        // or always yields the opposite slot.
        if (box.redundancy) put_text(buf, 116, "C" + std::to_string(box.slot ^ 1) + box.serial, 32);
        break;
    case 0x11:
        buf[0] = std::uint8_t(box.logical);
        put_text(buf, 5, "1.00", 4);
        put32(buf, 18, box.drives);
        put32(buf, 26, box.board);
        if (buf.size() > 106) buf[106] = std::uint8_t(box.redundancy);
        break;
    case 0x50:
        // Units count from zero. One at or past the number of logical drives gets an all-zero
        // answer, and the command still succeeds.
        if (unit < box.logical) {
            buf[10] = 1;
            buf[12] = std::uint8_t(box.fault_tolerance);
            put32(buf, 0, 0x100u + unit);
            // Spares are taken out of the data drive mask: drives 0x0F with spares 0x08 gives 0x07
            // here and 0x08 in the next field.
            put32(buf, 46, box.drives & ~box.spares);
            put32(buf, 52, box.spares);
            put32(buf, 78, box.blocks);
        }
        break;
    case 0x10:
        buf[1] = 2;   // 512-byte blocks
        put32(buf, 2, box.blocks);
        break;
    case 0x12:
        buf[0] = std::uint8_t(box.logical_status);
        put32(buf, 1, box.failed);
        // Fills bytes 421 to 424, right up to the rebuilding byte at 425, which needs its own size
        // test.
        put32(buf, 421, box.blocks_left);
        if (buf.size() > 425) buf[425] = std::uint8_t(box.rebuilding);
        break;
    default: torf_box_profile_answer(box, command, header[5], buf); break;
    }
}

// One command to a box, the torf block's header (or a CISS command's bytes)
// with its type (0x27 sends buf) and unit; buf holds the data. 0 or an errno;
// *answered: buf holds the answer to send back.
int box_command(StorageModel &s, TorfBox &box, const std::uint8_t *header, int type, int unit,
                std::vector<std::uint8_t> &buf, bool *answered) {
    *answered = false;
    // The command code sits in byte 6 both in a torf header and in the 10-byte array commands a
    // ciss host passes on.
    const int command = header[6];
    // Tested before anything else, so a refused command changes neither the box nor the buffer.
    if (box.silent || std::find(box.failing.begin(), box.failing.end(), command) != box.failing.end()) return EIO;
    // A box with controllers in its profile is answered by the controller model alone; none of the
    // profile answers below apply to it.
    if (!box.controllers.empty()) {
        if (int rc = torf_box_model_command(s, box, header, type, buf)) return rc;
        *answered = type != 0x27;
        return 0;
    }
    // A write succeeds whatever its code, but only 0x16 leaves a trace: its data and the simulated
    // time are kept, and a later 0x17 read works out the blink state from the box and the time
    // then.
    if (type == 0x27) {
        if (command == 0x16) box.last_blink = buf, box.blink_set_us = s.machine().clock.now_us();
        return 0;
    }
    // The buffer may still hold the data copied in from the caller; without clearing, those bytes
    // would come back in places the answer doesn't fill.
    std::fill(buf.begin(), buf.end(), 0);
    // The calls from here on share one buffer, so a later one can overwrite what an earlier one
    // wrote; keep their order.
    box_answer(box, command, header, buf);
    torf_box_pages(box, command, header, unit, buf);
    // The code alone isn't enough here: byte 0 must also be 0x26. A plain SCSI command that
    // happens to carry 0x17 or 0xD0 in byte 6 skips these two steps.
    if (command == 0x17 && header[0] == 0x26) torf_box_blink_state(box, s.machine().clock.now_us(), buf);
    if (command == 0xD0 && header[0] == 0x26) torf_box_next_event(box, buf);
    *answered = true;
    return 0;
}

// Unlike put_text, this fills the rest of the field with spaces: "AB" in a field of 8 is followed
// by six blanks.
void put_padded(std::vector<std::uint8_t> &b, std::size_t at, const std::string &t, std::size_t n) {
    for (std::size_t i = 0; i < n && at + i < b.size(); ++i) b[at + i] = i < t.size() ? std::uint8_t(t[i]) : ' ';
}

// The identification page 0xC0: two 8-byte names (length 8 at 7 and 19).
void names_page(const std::uint8_t *first, const std::uint8_t *second, std::vector<std::uint8_t> &b) {
    // The last byte written is 27, so callers must bring a buffer of at least 28 bytes; both test
    // for it first.
    b[1] = 0xC0;
    b[3] = 36;
    b[7] = 8;
    std::memcpy(b.data() + 8, first, 8);
    b[19] = 8;
    std::memcpy(b.data() + 20, second, 8);
}

// A CISS command on a ciss host: LUN 0 is the adapter (the physical LUN
// report, its identification page), a box's LUN address the box (INQUIRY,
// controller status, array commands in their 10-byte form, SCSI commands).
// 0 with buf the answer, or EIO for a command the device fails.
int ciss_answer(StorageModel &s, TorfHost &h, const ciss_passthru_request &req, std::vector<std::uint8_t> &buf,
                bool *answered) {
    *answered = false;
    // Used twice: as the adapter's address to compare with, and as the empty second name on a
    // box's identification page.
    static const std::uint8_t zero[8] = {};
    const std::uint8_t *c = req.cdb;
    if (std::memcmp(req.lun, zero, 8) == 0) {
        std::fill(buf.begin(), buf.end(), 0);
        if (c[0] == 0xC3) {
            std::vector<std::array<std::uint8_t, 8>> entries = h.report;
            // report_set tells a list that was set, even an empty one, from no list at all.
            // Without one the entries follow the boxes in their order, leaving out those without a
            // LUN address.
            if (!h.report_set) {
                entries.clear();
                for (const TorfBox &b : h.boxes)
                    if (b.has_lun) entries.push_back(std::to_array(b.lun));
            }
            // A negative report_length means the true length, 8 bytes an entry: three entries give
            // 24. Otherwise the given number is reported while the entries stay the same, so the
            // two can disagree.
            const std::uint32_t length =
                h.report_length >= 0 ? std::uint32_t(h.report_length) : std::uint32_t(8 * entries.size());
            // Most significant byte first, the reverse of put32: 24 becomes 00 00 00 18.
            for (int i = 0; i < 4 && std::size_t(i) < buf.size(); ++i) buf[std::size_t(i)] = std::uint8_t(length >> (24 - 8 * i));
            // Only whole entries are copied. A 24-byte buffer takes two after the 8-byte head, yet
            // the length above still counts the full list, so a caller can see that it needs more
            // room.
            for (std::size_t e = 0; e < entries.size() && 8 + 8 * e + 8 <= buf.size(); ++e)
                std::memcpy(buf.data() + 8 + 8 * e, entries[e].data(), 8);
        } else if (c[0] == 0x12 && (c[1] & 1) && c[2] == 0xC0 && buf.size() >= 28) {
            names_page(h.wwn, h.wwn2, buf);
        } else {
            // The adapter knows just the two commands above; a page request with too small a
            // buffer ends here as well.
            return EIO;
        }
        *answered = true;
        return 0;
    }
    // The search doesn't stop at a match, so of two boxes with the same address the later one
    // answers.
    TorfBox *box = nullptr;
    for (TorfBox &b : h.boxes)
        if (b.has_lun && std::memcmp(b.lun, req.lun, 8) == 0) box = &b;
    // Silence is tested here because INQUIRY and controller status are answered below without
    // going through box_command.
    if (!box || box->silent) return EIO;
    if (c[0] == 0x12) {
        std::fill(buf.begin(), buf.end(), 0);
        if (c[1] & 1) {
            if (c[2] != 0xC0 || buf.size() < 28) return EIO;
            names_page(box->wwn, zero, buf);
        } else if (buf.size() >= 36) {
            buf[0] = std::uint8_t(box->device_type);
            // The number of bytes that follow byte 4: a 36-byte buffer gives 31. Buffers under 36
            // bytes skip this block and return zeros with success.
            buf[4] = std::uint8_t(buf.size() - 5);
            // A box whose profile names no vendor or product shows those of the first known box.
            put_padded(buf, 8, box->vendor.empty() ? fca_known_boxes[0].vendor : box->vendor, 8);
            put_padded(buf, 16, box->product.empty() ? fca_known_boxes[0].product : box->product, 16);
            put_padded(buf, 32, "1.00", 4);
        }
        *answered = true;
        return 0;
    }
    if (c[0] == 0xC0) {   // controller status: 28 bytes whatever the length bytes say
        // The list of failing codes is consulted in box_command, so neither this status nor
        // INQUIRY is affected by it; only silence stops them.
        std::fill(buf.begin(), buf.end(), 0);
        if (buf.size() > 6) buf[6] = std::uint8_t(box->status);
        *answered = true;
        return 0;
    }
    // For the array commands the first byte doubles as the transfer type and the second as the
    // unit.
    if (c[0] == 0x26 || c[0] == 0x27) return box_command(s, *box, c, c[0], c[1], buf, answered);
    // Bytes past the command's length stay zero, so a short command reads as code 0 at byte 6. The
    // unsigned cast turns a negative length into a huge one, which the minimum then cuts to 16.
    std::uint8_t header[16] = {};
    std::memcpy(header, c, std::min<std::size_t>(std::uint32_t(req.header_length), 16));
    return box_command(s, *box, header, 0x26, 0, buf, answered);
}

// One node for one row of the model's torf list. It keeps no state of its own: each ioctl looks
// the host up again, so changes made through simctl show at the next request.
class TorfDriverNode : public NodeOps {
public:
    TorfDriverNode(StorageModel &s, std::size_t row) : s_(s), row_(row) {}
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        // Held until the request returns. simctl's apply takes the same lock, so a box can't
        // change halfway through a command; the helpers called from here rely on it and take no
        // lock themselves.
        std::lock_guard lk(s_.lock());
        TorfHost &h = s_.torf[row_];
        // Needs the ciss driver. On a torf host the request goes on to the switch, which has no
        // case for it, and ends in EINVAL once its argument has been read.
        if (cmd == TORF_IOC_CISS_PASSTHRU && h.driver == "ciss") return ciss(h, arg);
        // Has an argument layout of its own, so it must be handled before the common one is copied
        // in. The request is journaled and nothing is sent back.
        if (cmd == TORF_IOC_CNTLR_INFO) {
            torf_cntlr_info_request r;
            if (copyin(reinterpret_cast<void *>(arg), &r, sizeof r)) return EFAULT;
            note("info code " + std::to_string(r.code) + " length " + std::to_string(r.length));
            return 0;
        }
        torf_ioctl_arg a;
        if (copyin(reinterpret_cast<void *>(arg), &a, sizeof a)) return EFAULT;
        // The controller number is only journaled here; the host is chosen by the node that was
        // opened.
        const std::string who = "controller " + std::to_string(a.controller) + " box " + std::to_string(a.box);
        switch (cmd) {
        case TORF_IOC_DRIVER_NAME: {
            note("name " + who);
            // Zeroed, and filled to one byte less than its size, so the name stays terminated and
            // no stray stack bytes reach the caller.
            char name[TORF_NAME_SIZE] = {};
            std::strncpy(name, h.driver.c_str(), sizeof name - 1);
            return copyout(name, uaddr(a.data), sizeof name);
        }
        case TORF_IOC_NODE_INFO: {
            note("node " + who);
            // After the journal entry, so a forced failure still shows up as a request that was
            // made.
            if (h.info_errno) return h.info_errno;
            if (h.driver == "ciss") {
                // With the ciss driver the same request returns just the 2-byte instance, not the
                // node information block. The narrower copy exists so that exactly two bytes can
                // be sent.
                std::uint16_t instance = std::uint16_t(h.instance);
                return copyout(&instance, uaddr(a.data), 2);
            }
            std::uint8_t info[TORF_NODE_INFO_SIZE] = {};
            // the slot word at 8 is the controller id read big-endian
            for (int i = 0; i < 4; ++i) info[TORF_NODE_SLOT + i] = std::uint8_t(h.id >> (24 - 8 * i));
            std::memcpy(info + TORF_NODE_WWN, h.wwn, 8);
            // Fits in one byte because the profile loader refuses more than 255 boxes.
            info[TORF_NODE_BOXES] = std::uint8_t(h.boxes.size());
            return copyout(info, uaddr(a.data), sizeof info);
        }
        case TORF_IOC_SLOT_INFO: {
            note("slot " + who);
            std::uint8_t s[TORF_SLOT_ANSWER_SIZE] = {};
            std::memcpy(s + TORF_SLOT_BOARD, &h.board_id, 4);
            // Narrowed first, as the answer holds a 16-bit slot while the host keeps an int.
            std::uint16_t slot = std::uint16_t(h.slot);
            std::memcpy(s + TORF_SLOT_SLOT, &slot, 2);
            return copyout(s, uaddr(a.data), sizeof s);
        }
        case TORF_IOC_BOX_PROBE: {
            note("probe " + who);
            // A silent box looks the same as an absent one: ENXIO here, whereas a command to a
            // silent box gives EIO.
            if (a.box >= h.boxes.size() || h.boxes[a.box].silent) return ENXIO;
            // The state is the first byte; the initializer zeroes the others.
            std::uint8_t p[TORF_PROBE_SIZE] = {std::uint8_t(h.boxes[a.box].state)};
            return copyout(p, uaddr(a.data), sizeof p);
        }
        case TORF_IOC_PASSTHRU: {
            torf_passthru_block b;
            if (copyin(uaddr(a.data), &b, sizeof b)) return EFAULT;
            // Journaled before the checks below, so refused commands are on record too.
            note("command " + who + " header " + hex(b.header, 16) + " unit " + std::to_string(b.unit) + " length " +
                 std::to_string(b.length) + " type " + std::to_string(b.type));
            // Checks the index before the box is touched and the length before memory is reserved:
            // 65535 bytes pass, 65536 don't.
            if (a.box >= h.boxes.size() || b.length > 65535) return EINVAL;
            TorfBox &box = h.boxes[a.box];
            const int command = b.header[6];
            // box_command makes the same test, but doing it here first means a failing box answers
            // EIO even if the data address is bad.
            if (box.silent || std::find(box.failing.begin(), box.failing.end(), command) != box.failing.end())
                return EIO;
            std::vector<std::uint8_t> buf(b.length);
            // Copied in whatever the type, so a read also needs a readable buffer; box_command
            // clears the contents before it builds an answer.
            if (b.length && copyin(uaddr(b.data), buf.data(), buf.size())) return EFAULT;
            bool answered = false;
            if (int rc = box_command(s_, box, b.header, b.type, int(b.unit), buf, &answered)) return rc;
            // A command of type 0x27 leaves answered false, so the caller's buffer isn't written.
            return answered && b.length && copyout(buf.data(), uaddr(b.data), buf.size()) ? EFAULT : 0;
        }
        }
        return EINVAL;
    }

private:
    // The ciss pass-through: {instance, 314, block}; a command the device
    // fails sets the block's status byte (41) to 1.
    int ciss(TorfHost &h, std::uintptr_t arg) {
        hba_ioctl_block blk;
        if (copyin(reinterpret_cast<void *>(arg), &blk, sizeof blk)) return EFAULT;
        ciss_passthru_request req{};
        // The length is compared first; a wrong one returns EFAULT without reading the request's
        // address.
        if (blk.length != std::int32_t(CISS_REQUEST_SIZE) || copyin(uaddr(blk.data), &req, CISS_REQUEST_SIZE))
            return EFAULT;
        // Bounds the journal's dump to 16 command bytes; the cast makes a negative length large,
        // and so also 16.
        const std::size_t n = std::min<std::size_t>(std::uint32_t(req.header_length), 16);
        note("ciss " + std::to_string(blk.controller) + " lun " + hex(req.lun, 8) + " cdb " + hex(req.cdb, n) +
             " length " + std::to_string(req.length) + " dir " + std::to_string(req.direction) + " tag " +
             std::to_string(req.zero1));
        // The block must name this host's own instance. This return and the EFAULT ones leave the
        // status byte alone.
        if (blk.controller != h.instance) return ENXIO;
        std::vector<std::uint8_t> buf(req.length);
        // A non-zero direction means data for the device.
        if (req.direction && !buf.empty() && copyin(uaddr(req.buffer), buf.data(), buf.size())) return EFAULT;
        bool answered = false;
        if (int rc = ciss_answer(s_, h, req, buf, &answered)) {
            // Only this byte of the caller's request is changed. The caller gets the errno as
            // well, and the data buffer isn't copied out.
            const std::uint8_t failed = 1;
            copyout(&failed, uaddr(blk.data + offsetof(ciss_passthru_request, zero2)), 1);
            return rc;
        }
        // Data goes back only for a direction of zero, even if ciss_answer has marked the buffer
        // as an answer.
        if (!answered || req.direction || buf.empty()) return 0;
        return copyout(buf.data(), uaddr(req.buffer), buf.size()) ? EFAULT : 0;
    }

    // Each entry starts with the node's path, which tells apart several hosts sharing the "torf"
    // journal name. Called with the model's lock held.
    void note(const std::string &what) { s_.machine().journal.add("torf", "", s_.torf[row_].node + " " + what); }
    StorageModel &s_;
    // An index into the model's torf list, so the rows must keep their order while the node is in
    // use.
    std::size_t row_;
};

constexpr const char *kUsage =
    "usage: torf info NODE ERRNO | torf silent NODE BOX on|off | torf fail NODE BOX CODE on|off | "
    "torf set NODE BOX logical_status|failed|blocks_left|rebuilding|batteries|batteries_charged|batteries_failed|"
    "monitoring|predicted|threshold_passed|failure_code|test_current|signature|"
    "spare_in_use|spare_user|drives|accel_word VALUE | torf name NODE BOX TEXT | "
    "torf event NODE BOX CLASS SUBCLASS DETAIL [BYTE12 BYTE13] | torf serial NODE BOX DRIVE TEXT | "
    "torf report NODE HEX...|none|boxes | torf report NODE length BYTES|- | torf set NODE BOX status VALUE";

// A LUN address or world wide name: 8 bytes as 16 hex digits.
std::array<std::uint8_t, 8> lun_of(const std::string &text) {
    // Throws on any other length. apply turns that into an error text, while the profile loader
    // lets it pass to its caller.
    std::vector<std::uint8_t> b = scsi_hex_bytes(text);
    if (b.size() != 8) throw std::runtime_error("\"" + text + "\" is not 8 bytes (16 hex digits)");
    std::array<std::uint8_t, 8> a;
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}

// Carries out one simctl command: a[0] is the verb, a[1] the node and, for most verbs, a[2] the
// box. *ok is only written on failure, so the caller must set it beforehand.
std::string apply(StorageModel &model, const std::vector<std::string> &a, bool *ok) {
    auto fail = [ok](const std::string &why) {
        *ok = false;
        return why;
    };
    // Makes a[1] and a[2] valid for everything below.
    if (a.size() < 3) return fail(kUsage);
    std::lock_guard lk(model.lock());
    TorfHost *h = nullptr;
    for (auto &x : model.torf)
        if (x.node == a[1]) h = &x;
    if (!h) return fail("no torf node " + a[1]);
    long long n = 0, box = 0, code = 0;
    // Only a ciss host has a LUN report; on a torf host the verb matches nothing further down and
    // ends in the usage text.
    if (a[0] == "report" && h->driver == "ciss") {
        if (a.size() == 4 && a[2] == "length") {
            // -1 returns to the computed length. The full 32-bit range is allowed, so -1 can't
            // collide with a real value.
            if (a[3] == "-") h->report_length = -1;
            else if (control_number(a[3], 0, 0xFFFFFFFFll, &n)) h->report_length = n;
            else return fail(kUsage);
            return "ok";
        }
        if (a.size() == 3 && (a[2] == "none" || a[2] == "boxes")) {
            h->report.clear();
            // "none" sets an empty list; "boxes" drops the list, so the report follows the boxes'
            // addresses again.
            h->report_set = a[2] == "none";
            return "ok";
        }
        // Parsed into a local list first, so one bad address leaves the previous report in place.
        std::vector<std::array<std::uint8_t, 8>> entries;
        try {
            for (std::size_t i = 2; i < a.size(); ++i) entries.push_back(lun_of(a[i]));
        } catch (const std::exception &e) {
            return fail(e.what());
        }
        h->report = std::move(entries);
        h->report_set = true;
        return "ok";
    }
    if (a[0] == "info" && a.size() == 3 && control_number(a[2], 0, 255, &n)) {
        h->info_errno = int(n);
        return "ok";
    }
    // Handled before the four-word test below, because blink has only three words. The box number
    // is checked here, the remaining words by torf_box_control.
    if (a[0] == "unit" || a[0] == "down" || a[0] == "blink") {
        if (!control_number(a[2], 0, 255, &box) || std::size_t(box) >= h->boxes.size()) return fail(kUsage);
        return torf_box_control(h->boxes[std::size_t(box)], a, ok);
    }
    if (a.size() < 4 || !control_number(a[2], 0, 255, &box) || std::size_t(box) >= h->boxes.size())
        return fail(kUsage);
    // The index was checked just above, and the verbs from here on rely on that.
    TorfBox &b = h->boxes[std::size_t(box)];
    if (a[0] == "silent" && a.size() == 4 && (a[3] == "on" || a[3] == "off")) {
        b.silent = a[3] == "on";
        return "ok";
    }
    if (a[0] == "fail" && a.size() == 5 && control_number(a[3], 0, 255, &code) && (a[4] == "on" || a[4] == "off")) {
        // Removing the code first keeps it in the list at most once, so a single "off" mends it
        // however often "on" was given.
        b.failing.erase(std::remove(b.failing.begin(), b.failing.end(), int(code)), b.failing.end());
        if (a[4] == "on") b.failing.push_back(int(code));
        return "ok";
    }
    long long v = 0;
    if (a[0] == "set" && a.size() == 5 && control_number(a[4], 0, 0xFFFFFFFFll, &v)) {
        const std::string &k = a[3];
        // Values answered as one byte are masked: 0x1FF is stored as 0xFF. Keys not listed here
        // are tried by torf_box_pages_set before the command is refused.
        if (k == "logical_status") b.logical_status = int(v & 0xFF);
        else if (k == "failed") b.failed = std::uint32_t(v);
        else if (k == "blocks_left") b.blocks_left = std::uint32_t(v);
        else if (k == "rebuilding") b.rebuilding = int(v & 0xFF);
        else if (k == "batteries") b.batteries = int(v & 0xFF);
        else if (k == "batteries_charged") b.batteries_charged = std::uint16_t(v);
        else if (k == "batteries_failed") b.batteries_failed = std::uint16_t(v);
        else if (k == "status") b.status = int(v & 0xFF);
        else if (!torf_box_pages_set(b, k, std::uint32_t(v))) return fail(kUsage);
        return "ok";
    }
    // At least four words are present by now, so begin() + 3 is in range. An event the queue
    // refuses ends in the usage text.
    if (a[0] == "event" && torf_box_queue_event(b, std::vector<std::string>(a.begin() + 3, a.end()))) return "ok";
    if (a[0] == "serial" && a.size() == 5 && torf_box_drive_serial(b, a[3], a[4])) return "ok";
    if (a[0] == "name" && a.size() == 4) {
        b.name = a[3].substr(0, 32);
        return "ok";
    }
    return fail(kUsage);
}

}  // namespace

// Builds a host from one profile row and throws on a malformed one. Absent keys keep the defaults
// of TorfHost and TorfBox.
TorfHost torf_host_from_profile(const nlohmann::json &row) {
    TorfHost h;
    h.node = row.at("node").get<std::string>();
    // The prefix takes 9 of the 29 characters, leaving 20 for the name. Refusing ".." keeps the
    // node's path from climbing out of /dev/hba.
    if (h.node.rfind("/dev/hba/", 0) != 0 || h.node.size() > 29 || h.node.find("..") != std::string::npos)
        throw std::runtime_error("a torf node is /dev/hba/NAME, at most 29 characters");
    h.driver = row.value("driver", "torf");
    if (h.driver != "torf" && h.driver != "ciss") throw std::runtime_error("unknown torf driver " + h.driver);
    if (row.contains("id")) h.id = std::uint32_t(profile_number(row["id"], "id"));
    if (row.contains("board_id")) h.board_id = std::uint32_t(profile_number(row["board_id"], "board_id"));
    if (row.contains("slot")) h.slot = int(profile_number(row["slot"], "slot"));
    if (row.contains("instance")) h.instance = int(profile_number(row["instance"], "instance"));
    if (row.contains("wwn")) {
        std::vector<std::uint8_t> w = scsi_hex_bytes(row["wwn"].get<std::string>());
        if (w.size() != 8) throw std::runtime_error("a world wide name is 8 bytes");
        std::memcpy(h.wwn, w.data(), 8);
    }
    if (row.contains("boxes"))
        for (const auto &b : row["boxes"]) {
            TorfBox x;
            if (b.contains("state")) x.state = int(profile_number(b["state"], "state"));
            if (b.contains("logical_status")) x.logical_status = int(profile_number(b["logical_status"], "logical_status"));
            x.silent = b.value("silent", false);
            x.serial = b.value("serial", "");
            x.name = b.value("name", "");
            for (const char *k : {"slot", "redundancy", "logical", "fault_tolerance", "rebuilding"})
                if (b.contains(k)) {
                    // The last branch takes whatever isn't named before it: a key added to the
                    // list without its own branch would land in rebuilding. Logical drives are
                    // capped at 32, and slot keeps its lowest bit so that box_answer can flip it.
                    const int v = int(profile_number(b[k], k));
                    if (!std::strcmp(k, "slot")) x.slot = v & 1;
                    else if (!std::strcmp(k, "redundancy")) x.redundancy = v;
                    else if (!std::strcmp(k, "logical")) x.logical = std::min(v, 32);
                    else if (!std::strcmp(k, "fault_tolerance")) x.fault_tolerance = v;
                    else x.rebuilding = v;
                }
            for (const char *k : {"board", "drives", "spares", "failed", "blocks", "blocks_left"})
                if (b.contains(k)) {
                    // As above, the final branch catches the remaining key, here blocks_left.
                    const std::uint32_t v = std::uint32_t(profile_number(b[k], k));
                    if (!std::strcmp(k, "board")) x.board = v;
                    else if (!std::strcmp(k, "drives")) x.drives = v;
                    else if (!std::strcmp(k, "spares")) x.spares = v;
                    else if (!std::strcmp(k, "failed")) x.failed = v;
                    else if (!std::strcmp(k, "blocks")) x.blocks = v;
                    else x.blocks_left = v;
                }
            torf_box_pages_from_profile(b, x);
            if (b.contains("failing"))
                for (const auto &c : b["failing"]) x.failing.push_back(int(profile_number(c, "failing")));
            // A non-empty list moves the box over to the controller model in box_command.
            if (b.contains("controllers")) x.controllers = torf_box_controllers_from_profile(b["controllers"]);
            if (b.contains("lun")) {
                const auto l = lun_of(b["lun"].get<std::string>());
                std::copy(l.begin(), l.end(), x.lun);
                // Without this mark the box is neither listed in the LUN report nor reachable by a
                // ciss command.
                x.has_lun = true;
            }
            if (b.contains("type")) x.device_type = int(profile_number(b["type"], "type")) & 0x1F;
            if (b.contains("status")) x.status = int(profile_number(b["status"], "status")) & 0xFF;
            x.vendor = b.value("vendor", "");
            x.product = b.value("product", "");
            if (b.contains("wwn")) {
                const auto w = lun_of(b["wwn"].get<std::string>());
                std::copy(w.begin(), w.end(), x.wwn);
            }
            h.boxes.push_back(std::move(x));
        }
    // The node information gives the count in one byte.
    if (h.boxes.size() > 255) throw std::runtime_error("more than 255 boxes on a torf node");
    if (row.contains("wwn2")) {
        const auto w = lun_of(row["wwn2"].get<std::string>());
        std::copy(w.begin(), w.end(), h.wwn2);
    }
    if (row.contains("report")) {
        // Set even for an empty array, which then means a report without entries rather than the
        // boxes' addresses.
        h.report_set = true;
        for (const auto &e : row["report"]) h.report.push_back(lun_of(e.get<std::string>()));
    }
    if (row.contains("report_length")) h.report_length = profile_number(row["report_length"], "report_length");
    return h;
}

// Call it once the model's rows are loaded: each node keeps a reference to the model and a row
// number, so the model must outlive the nodes. The first failure returns false, with earlier nodes
// already added.
bool add_torf_nodes(NodeServer &nodes, StorageModel &model, std::string *error) {
    if (model.torf.empty()) return true;
    std::error_code ec;
    std::filesystem::create_directories(vnl_path("/dev/hba"), ec);
    for (std::size_t i = 0; i < model.torf.size(); ++i)
        if (!nodes.add(vnl_path(model.torf[i].node), std::make_shared<TorfDriverNode>(model, i), error)) return false;
    return true;
}

namespace {

const ControlCommand<StorageModel *> kTorfCommands[] = {
    {.command = "torf",
     .usage = "torf info NODE ERRNO                     # node information fails (0 mends)\n"
              "torf silent NODE BOX on|off              # the probe and the box's commands fail\n"
              "torf fail NODE BOX CODE on|off           # a command fails on a box\n"
              "torf set NODE BOX KEY VALUE              # a box value (its keys: sim/README.md, storage)\n"
              "torf name NODE BOX TEXT                  # the box name\n"
              "torf unit NODE BOX UNIT status|failed|blocks_left|rebuilding|fault_tolerance VALUE   # a logical drive's value\n"
              "torf down NODE BOX SLOT on|off           # that controller refuses every command\n"
              "torf blink NODE BOX                      # the answering controller's last blink block\n"
              "torf event NODE BOX CLASS SUBCLASS DETAIL [BYTE12 BYTE13]   # an event record queued (at most 64)\n"
              "torf serial NODE BOX DRIVE TEXT          # another serial for drive 0-31 (\"-\" the default)\n"
              "torf report NODE HEX...|none|boxes       # the ciss host's LUN report: entries, an empty list, the boxes' addresses\n"
              "torf report NODE length BYTES|-          # the report's list length",
     .handler = [](StorageModel *&model, const ControlArgs &args, bool *ok) { return apply(*model, args, ok); }},
};

}  // namespace

// The handler follows this pointer at each command, so the model has to live as long as the
// control server uses it.
void add_torf_controls(ControlServer &control, StorageModel &model) { control.add(kTorfCommands, &model); }

}  // namespace sim
