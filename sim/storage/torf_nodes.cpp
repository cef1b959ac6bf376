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
#include "vnl/torf.h"
#include "vnl/vnl_path.h"

namespace sim {

namespace {

void *uaddr(std::uint32_t a) { return reinterpret_cast<void *>(std::uintptr_t(a)); }

std::string hex(const std::uint8_t *b, std::size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

void put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
void put_text(std::vector<std::uint8_t> &b, std::size_t at, const std::string &t, std::size_t n) {
    for (std::size_t i = 0; i < n && i < t.size() && at + i < b.size(); ++i) b[at + i] = std::uint8_t(t[i]);
}

// The answers a box gives from its profile row; the rest stays zero.
void box_answer(const TorfBox &box, int command, const torf_passthru_block &blk, std::vector<std::uint8_t> &buf) {
    if (buf.empty()) return;
    const int unit = blk.header[1];
    switch (command) {
    case 0x66:
        buf[0] = std::uint8_t(box.slot);
        put_text(buf, 4, box.serial, 32);
        put_text(buf, 44, box.serial.empty() ? "" : "C" + std::to_string(box.slot) + box.serial, 32);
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
        if (unit < box.logical) {
            buf[10] = 1;
            buf[12] = std::uint8_t(box.fault_tolerance);
            put32(buf, 0, 0x100u + unit);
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
        put32(buf, 421, box.blocks_left);
        if (buf.size() > 425) buf[425] = std::uint8_t(box.rebuilding);
        break;
    default: torf_box_profile_answer(box, command, blk.header[5], buf); break;
    }
}

class TorfDriverNode : public NodeOps {
public:
    TorfDriverNode(StorageModel &s, std::size_t row) : s_(s), row_(row) {}
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        std::lock_guard lk(s_.lock());
        TorfHost &h = s_.torf[row_];
        if (cmd == TORF_IOC_CNTLR_INFO) {
            torf_cntlr_info_request r;
            if (copyin(reinterpret_cast<void *>(arg), &r, sizeof r)) return EFAULT;
            note("info code " + std::to_string(r.code) + " length " + std::to_string(r.length));
            return 0;
        }
        torf_ioctl_arg a;
        if (copyin(reinterpret_cast<void *>(arg), &a, sizeof a)) return EFAULT;
        const std::string who = "controller " + std::to_string(a.controller) + " box " + std::to_string(a.box);
        switch (cmd) {
        case TORF_IOC_DRIVER_NAME: {
            note("name " + who);
            char name[TORF_NAME_SIZE] = {};
            std::strncpy(name, h.driver.c_str(), sizeof name - 1);
            return copyout(name, uaddr(a.data), sizeof name);
        }
        case TORF_IOC_NODE_INFO: {
            note("node " + who);
            if (h.info_errno) return h.info_errno;
            if (h.driver == "ciss") {
                std::uint16_t instance = std::uint16_t(h.instance);
                return copyout(&instance, uaddr(a.data), 2);
            }
            std::uint8_t info[TORF_NODE_INFO_SIZE] = {};
            // the slot word at 8 is the controller id read big-endian
            for (int i = 0; i < 4; ++i) info[TORF_NODE_SLOT + i] = std::uint8_t(h.id >> (24 - 8 * i));
            std::memcpy(info + TORF_NODE_WWN, h.wwn, 8);
            info[TORF_NODE_BOXES] = std::uint8_t(h.boxes.size());
            return copyout(info, uaddr(a.data), sizeof info);
        }
        case TORF_IOC_SLOT_INFO: {
            note("slot " + who);
            std::uint8_t s[TORF_SLOT_ANSWER_SIZE] = {};
            std::memcpy(s + TORF_SLOT_BOARD, &h.board_id, 4);
            std::uint16_t slot = std::uint16_t(h.slot);
            std::memcpy(s + TORF_SLOT_SLOT, &slot, 2);
            return copyout(s, uaddr(a.data), sizeof s);
        }
        case TORF_IOC_BOX_PROBE: {
            note("probe " + who);
            if (a.box >= h.boxes.size() || h.boxes[a.box].silent) return ENXIO;
            std::uint8_t p[TORF_PROBE_SIZE] = {std::uint8_t(h.boxes[a.box].state)};
            return copyout(p, uaddr(a.data), sizeof p);
        }
        case TORF_IOC_PASSTHRU: {
            torf_passthru_block b;
            if (copyin(uaddr(a.data), &b, sizeof b)) return EFAULT;
            note("command " + who + " header " + hex(b.header, 16) + " unit " + std::to_string(b.unit) + " length " +
                 std::to_string(b.length) + " type " + std::to_string(b.type));
            if (a.box >= h.boxes.size() || b.length > 65535) return EINVAL;
            TorfBox &box = h.boxes[a.box];
            const int command = b.header[6];
            if (box.silent || std::find(box.failing.begin(), box.failing.end(), command) != box.failing.end())
                return EIO;
            std::vector<std::uint8_t> buf(b.length);
            if (b.length && copyin(uaddr(b.data), buf.data(), buf.size())) return EFAULT;
            if (!box.controllers.empty()) {
                if (int rc = torf_box_model_command(s_, box, b.header, b.type, buf)) return rc;
                return b.type == 0x27 || !b.length || !copyout(buf.data(), uaddr(b.data), buf.size()) ? 0 : EFAULT;
            }
            if (b.type == 0x27) {
                if (command == 0x16) box.last_blink = buf, box.blink_set_us = s_.machine().clock.now_us();
                return 0;
            }
            std::fill(buf.begin(), buf.end(), 0);
            box_answer(box, command, b, buf);
            torf_box_pages(box, command, b.header, int(b.unit), buf);
            if (command == 0x17 && b.header[0] == 0x26) torf_box_blink_state(box, s_.machine().clock.now_us(), buf);
            if (command == 0xD0 && b.header[0] == 0x26) torf_box_next_event(box, buf);
            return b.length && copyout(buf.data(), uaddr(b.data), buf.size()) ? EFAULT : 0;
        }
        }
        return EINVAL;
    }

private:
    void note(const std::string &what) { s_.machine().journal.add("torf", "", s_.torf[row_].node + " " + what); }
    StorageModel &s_;
    std::size_t row_;
};

constexpr const char *kUsage =
    "usage: torf info NODE ERRNO | torf silent NODE BOX on|off | torf fail NODE BOX CODE on|off | "
    "torf set NODE BOX logical_status|failed|blocks_left|rebuilding|batteries|batteries_charged|batteries_failed|"
    "monitoring|predicted|threshold_passed|failure_code|test_current|signature|"
    "spare_in_use|spare_user|drives|accel_word VALUE | torf name NODE BOX TEXT | "
    "torf event NODE BOX CLASS SUBCLASS DETAIL [BYTE12 BYTE13] | torf serial NODE BOX DRIVE TEXT";

std::string apply(StorageModel &model, const std::vector<std::string> &a, bool *ok) {
    auto fail = [ok](const std::string &why) {
        *ok = false;
        return why;
    };
    if (a.size() < 3) return fail(kUsage);
    std::lock_guard lk(model.lock());
    TorfHost *h = nullptr;
    for (auto &x : model.torf)
        if (x.node == a[1]) h = &x;
    if (!h) return fail("no torf node " + a[1]);
    long long n = 0, box = 0, code = 0;
    if (a[0] == "info" && a.size() == 3 && control_number(a[2], 0, 255, &n)) {
        h->info_errno = int(n);
        return "ok";
    }
    if (a[0] == "unit" || a[0] == "down" || a[0] == "blink") {
        if (!control_number(a[2], 0, 255, &box) || std::size_t(box) >= h->boxes.size()) return fail(kUsage);
        return torf_box_control(h->boxes[std::size_t(box)], a, ok);
    }
    if (a.size() < 4 || !control_number(a[2], 0, 255, &box) || std::size_t(box) >= h->boxes.size())
        return fail(kUsage);
    TorfBox &b = h->boxes[std::size_t(box)];
    if (a[0] == "silent" && a.size() == 4 && (a[3] == "on" || a[3] == "off")) {
        b.silent = a[3] == "on";
        return "ok";
    }
    if (a[0] == "fail" && a.size() == 5 && control_number(a[3], 0, 255, &code) && (a[4] == "on" || a[4] == "off")) {
        b.failing.erase(std::remove(b.failing.begin(), b.failing.end(), int(code)), b.failing.end());
        if (a[4] == "on") b.failing.push_back(int(code));
        return "ok";
    }
    long long v = 0;
    if (a[0] == "set" && a.size() == 5 && control_number(a[4], 0, 0xFFFFFFFFll, &v)) {
        const std::string &k = a[3];
        if (k == "logical_status") b.logical_status = int(v & 0xFF);
        else if (k == "failed") b.failed = std::uint32_t(v);
        else if (k == "blocks_left") b.blocks_left = std::uint32_t(v);
        else if (k == "rebuilding") b.rebuilding = int(v & 0xFF);
        else if (k == "batteries") b.batteries = int(v & 0xFF);
        else if (k == "batteries_charged") b.batteries_charged = std::uint16_t(v);
        else if (k == "batteries_failed") b.batteries_failed = std::uint16_t(v);
        else if (!torf_box_pages_set(b, k, std::uint32_t(v))) return fail(kUsage);
        return "ok";
    }
    if (a[0] == "event" && torf_box_queue_event(b, std::vector<std::string>(a.begin() + 3, a.end()))) return "ok";
    if (a[0] == "serial" && a.size() == 5 && torf_box_drive_serial(b, a[3], a[4])) return "ok";
    if (a[0] == "name" && a.size() == 4) {
        b.name = a[3].substr(0, 32);
        return "ok";
    }
    return fail(kUsage);
}

}  // namespace

TorfHost torf_host_from_profile(const nlohmann::json &row) {
    TorfHost h;
    h.node = row.at("node").get<std::string>();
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
                    const int v = int(profile_number(b[k], k));
                    if (!std::strcmp(k, "slot")) x.slot = v & 1;
                    else if (!std::strcmp(k, "redundancy")) x.redundancy = v;
                    else if (!std::strcmp(k, "logical")) x.logical = std::min(v, 32);
                    else if (!std::strcmp(k, "fault_tolerance")) x.fault_tolerance = v;
                    else x.rebuilding = v;
                }
            for (const char *k : {"board", "drives", "spares", "failed", "blocks", "blocks_left"})
                if (b.contains(k)) {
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
            if (b.contains("controllers")) x.controllers = torf_box_controllers_from_profile(b["controllers"]);
            h.boxes.push_back(std::move(x));
        }
    if (h.boxes.size() > 255) throw std::runtime_error("more than 255 boxes on a torf node");
    return h;
}

bool add_torf_nodes(NodeServer &nodes, StorageModel &model, std::string *error) {
    if (model.torf.empty()) return true;
    std::error_code ec;
    std::filesystem::create_directories(vnl_path("/dev/hba"), ec);
    for (std::size_t i = 0; i < model.torf.size(); ++i)
        if (!nodes.add(vnl_path(model.torf[i].node), std::make_shared<TorfDriverNode>(model, i), error)) return false;
    return true;
}

void add_torf_controls(ControlServer &control, StorageModel &model) {
    control.on("torf", [&model](const std::vector<std::string> &args, bool *ok) { return apply(model, args, ok); });
}

}  // namespace sim
