// The outside array drivers' nodes /dev/hba/hba<n>: the driver name, the
// controller information and the array commands in the yeb, CISS and SAS
// forms, answered by one controller model from the profile; simctl array
// fails commands or controllers and edits answer bytes.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
#include "vnl/vnl_path.h"
#include "vnl/yeb.h"

namespace sim {

namespace {

// The ioctl structures carry addresses as integers; copyin and copyout want pointers, so each
// address passes through this cast.
void *uaddr(std::uintptr_t a) { return reinterpret_cast<void *>(a); }

// A missing key gives an empty list rather than an error, so the optional drive lists of a profile
// can be left out.
std::vector<int> int_list(const nlohmann::json &row, const char *key) {
    std::vector<int> out;
    if (row.contains(key))
        for (const auto &v : row[key]) out.push_back(int(profile_number(v, key)));
    return out;
}

// Written in the host's byte order, with no bounds check: the caller sizes the buffer first.
// memcpy lets the offset be unaligned.
void put16(std::vector<std::uint8_t> &b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
// Copies at most max bytes and adds no terminator or padding; the zeros after a short text come
// from the buffer having been cleared beforehand.
void text_at(std::vector<std::uint8_t> &b, std::size_t at, const std::string &t, std::size_t max) {
    std::memcpy(b.data() + at, t.data(), std::min(t.size(), max));
}

// Drive d in a map: 32-bit small form, or 8 16-bit words (word d / p, bit d mod p).
void small_bit(std::vector<std::uint8_t> &b, std::size_t at, int d) {
    // The map has 32 bits, so any other drive number is left out silently; shifting by it would be
    // undefined.
    if (d < 0 || d >= 32) return;
    std::uint32_t v;
    // Read, set one bit and write back, so the drives marked by earlier calls stay marked.
    std::memcpy(&v, b.data() + at, 4);
    put32(b, at, v | 1u << d);
}
// With 7 drives per bus, drive 17 is word 2, bit 3: the word at offset at + 4 gains 0x0008. With
// 16 per bus the same drive is word 1, bit 1.
void word_bit(std::vector<std::uint8_t> &b, std::size_t at, int d, int per) {
    // per is tested before the divisions because a profile can give 0 drives per bus. Drives
    // beyond the eighth word or sixteenth bit are dropped, which keeps the write within 16 bytes
    // of the map.
    if (d < 0 || per <= 0 || d / per >= 8 || d % per >= 16) return;
    std::uint16_t v;
    std::memcpy(&v, b.data() + at + 2 * (d / per), 2);
    put16(b, at + 2 * (d / per), std::uint16_t(v | 1u << (d % per)));
}

// One array node. kind_ picks the request form: "yeb" takes yeb requests, "zorvsas" the SAS
// layout, and other kinds the CISS layout. The forms are unpacked separately but end in run, and
// so in the one answer routine; only requests without a command header go to scsi_command instead.
class ArrayDriverNode : public NodeOps {
public:
    ArrayDriverNode(StorageModel &s, int node, std::string kind) : s_(s), node_(node), kind_(std::move(kind)) {}
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        hba_ioctl_block block;
        // The block is read before the command is looked at, so a bad address gives EFAULT even
        // for a command the node does not know.
        if (copyin(uaddr(arg), &block, sizeof block)) return EFAULT;
        const bool yeb = kind_ == "yeb";
        if (cmd == (yeb ? YEB_IOC_DRIVER_NAME : CISS_IOC_DRIVER_NAME)) {
            char name[256] = {};
            std::snprintf(name, sizeof name, "%s", kind_.c_str());
            // The whole zero-padded array is offered, so a caller asking for more than the name's
            // length gets zeros after it.
            return out(block.data, name, block.length, sizeof name);
        }
        if (cmd == (yeb ? YEB_IOC_CNTLR_INFO : CISS_IOC_CNTLR_INFO)) {
            std::uint8_t info[256] = {};
            {
                // The lock covers only the lookup and the slot; the copy to the caller happens
                // after it is released.
                std::lock_guard lk(s_.lock());
                const ArrayController *c = controller(block.controller);
                // A controller that is down looks the same as one that does not exist. The array
                // commands answer both with EIO instead.
                if (!c || c->down) return ENXIO;
                if (yeb) {
                    // The yeb form has the slot as 32 bits in two places, at the start and at its
                    // own offset; the other kinds have it once, as 16 bits.
                    std::int32_t slot = c->slot;
                    std::memcpy(info, &slot, 4);
                    std::memcpy(info + YEB_INFO_SLOT_OFFSET, &slot, 4);
                } else {
                    std::uint16_t slot = std::uint16_t(c->slot);
                    std::memcpy(info + CISS_INFO_SLOT_OFFSET, &slot, 2);
                }
            }
            return out(block.data, info, block.length, sizeof info);
        }
        // Each form's command counts only on a node of that kind; sent to the other kind it falls
        // through to EINVAL.
        if (cmd == YEB_IOC_ARRAY_COMMAND && yeb) return yeb_command(block);
        if (cmd == CISS_IOC_PASSTHRU && !yeb) return ciss_command(block);
        return EINVAL;
    }
    // The model's answer for a controller outside the array nodes (a torf box's).
    bool answer_for(ArrayController &c, int code, int unit, std::uint32_t parameter, std::vector<std::uint8_t> *data) {
        // The drive field is 0 here, and no lock is taken, whereas run calls answer with the lock
        // held.
        return answer(c, code, unit, parameter, 0, data);
    }

private:
    // The result points into the model's own vector, so it is good only while the lock is held and
    // the controller list is unchanged. Null means this node has no such index.
    ArrayController *controller(int index) {  // under the lock
        for (auto &n : s_.arrays)
            if (n.node == node_)
                for (auto &c : n.controllers)
                    if (c.index == index) return &c;
        return nullptr;
    }

    // Copies the smaller of what was asked and what there is: 100 asked of 256 gives 100 bytes. A
    // negative or zero length copies nothing and still succeeds.
    int out(std::uint32_t to, const void *from, std::int32_t asked, std::size_t have) {
        std::size_t n = asked < 0 ? 0 : std::min<std::size_t>(std::size_t(asked), have);
        return n && copyout(from, uaddr(to), n) ? EFAULT : 0;
    }

    // run calls this before it looks the controller up, so refused commands and those for unknown
    // controllers are in the journal too.
    void journal(int index, int code, int unit, std::uint32_t parameter, int direction, std::uint32_t length,
                 int drive) {
        s_.machine().journal.add("array", "",
                                 "hba" + std::to_string(node_) + " " + kind_ + " " + std::to_string(index) +
                                     " code " + std::to_string(code) + " unit " + std::to_string(unit) + " param " +
                                     std::to_string(parameter) + " dir " + std::to_string(direction) + " len " +
                                     std::to_string(length) + " drive " + std::to_string(drive));
    }

    // Keeps only the latest request, its raw bytes followed by those of the command header if
    // there is one. It takes the lock itself, so the command routines call it before they lock.
    void keep(const void *req, std::size_t n, const void *header, std::size_t m) {
        std::lock_guard lk(s_.lock());
        auto *p = static_cast<const std::uint8_t *>(req);
        s_.last_array_request.assign(p, p + n);
        auto *h = static_cast<const std::uint8_t *>(header);
        if (h) s_.last_array_request.insert(s_.last_array_request.end(), h, h + m);
    }

    // The model's answer of one command; false when refused.
    bool answer(ArrayController &c, int code, int unit, std::uint32_t parameter, int drive_field,
                std::vector<std::uint8_t> *data) {
        std::vector<std::uint8_t> &b = *data;
        const bool sas = kind_ == "zorvsas";
        // The divisor that splits a drive number into bus word and bit: 16 on SAS, the profile's
        // figure with big maps, otherwise 7.
        const int per = sas ? 16 : c.big_maps ? c.drives_per_bus : 7;
        auto in = [](const std::vector<int> &v, int d) { return std::find(v.begin(), v.end(), d) != v.end(); };
        // Null when the unit does not exist. The cases differ on this: status answers 2,
        // configuration answers zeros, and identify refuses the command.
        const ArrayLogicalDrive *ld =
            unit >= 0 && unit < int(c.logical_drives.size()) ? &c.logical_drives[std::size_t(unit)] : nullptr;
        switch (code) {
        case YEB_IDENTIFY_CONTROLLER: {
            // Sizing and clearing comes first in each case that answers data; the fixed offsets
            // after it rely on that size, and bytes not set read as zero.
            b.assign(512, 0);
            b[0] = std::uint8_t(c.logical_drives.size());
            text_at(b, 5, "1.50", 4);
            // The high 16-bit word comes first, with each word low byte first: 0x12345678 is
            // stored as 34 12 78 56.
            std::uint8_t *p = b.data() + YEB_ID_BOARD_ID;  // stored b1 b0 b3 b2
            p[1] = std::uint8_t(c.board_id >> 24);
            p[0] = std::uint8_t(c.board_id >> 16);
            p[3] = std::uint8_t(c.board_id >> 8);
            p[2] = std::uint8_t(c.board_id);
            b[40] = 'B';
            b[YEB_ID_FLAGS] = c.big_maps ? 0x80 : 0;
            b[YEB_ID_BUSES] = std::uint8_t(c.buses);
            b[YEB_ID_DRIVES_PER_BUS] = std::uint8_t(c.drives_per_bus);
            for (int d : c.present) {
                // The small map serves only controllers with neither big maps nor SAS; the failed,
                // member and spare maps below make the same choice.
                if (!c.big_maps && !sas) small_bit(b, YEB_ID_SMALL_PRESENT_MAP, d);
                else word_bit(b, YEB_ID_BIG_PRESENT_MAP, d, per);
            }
            // Without a redundant pair these bytes stay zero.
            if (c.redundant) {
                b[105] = 1;
                b[106] = std::uint8_t(c.redundancy_type);
                b[107] = c.active ? 0x04 : 0;
                b[108] = std::uint8_t(c.redundancy_error);
            }
            b[160] = std::uint8_t(c.boxes);
            // Two bytes per bus, one bit per SCSI id: id 10 on bus 1 sets bit 2 of byte 89. A tape
            // marked gone drops out of the map, and buses from 8 up have no room in it.
            for (const ArrayTape &t : c.tapes)   // the non-disk device map
                if (t.bus < 8 && !t.target.gone) b[86 + 2 * t.bus + t.target.id / 8] |= std::uint8_t(1 << (t.target.id % 8));
            break;
        }
        case YEB_SENSE_LOGICAL_DRIVE_STATUS:
            b.assign(1024, 0);
            b[0] = ld ? std::uint8_t(ld->status) : 2;
            if (ld)
                for (int d : ld->failed) {
                    // These map offsets are odd, which the memcpy in the bit helpers allows for.
                    if (!c.big_maps && !sas) small_bit(b, 1, d);
                    else word_bit(b, 539, d, per);
                }
            // Runs after the failed map is written and works on the same buffer.
            if (ld) array_spare_answer(c, *ld, sas, per, &b);
            break;
        case YEB_SENSE_CONFIGURATION:
            b.assign(512, 0);
            // An unknown unit is not refused here: the caller gets 512 zero bytes and success.
            if (ld) {
                // The small member map fills bytes 46 to 49, just before the stripe at 50, and the
                // small spare map starts at 52. The word maps take 16 bytes each, 98 to 113 for
                // members and 114 to 129 for spares.
                for (int d : ld->drives) {
                    if (!c.big_maps && !sas) small_bit(b, 46, d);
                    else word_bit(b, 98, d, per);
                }
                for (int d : ld->spares) {
                    if (!c.big_maps && !sas) small_bit(b, 52, d);
                    else word_bit(b, 114, d, per);
                }
                put16(b, 50, std::uint16_t(ld->stripe));
                put32(b, 78, ld->rebuild_base);
            }
            break;
        case YEB_IDENTIFY_LOGICAL_DRIVE:
            // Refusing makes run return EIO, so a caller can tell that the unit does not exist.
            if (!ld) return false;
            b.assign(512, 0);
            put16(b, 0, std::uint16_t(ld->block_size));
            put32(b, 2, ld->blocks);
            break;
        case YEB_ID_PDRIVE: {
            // The top byte of the parameter names the drive, without its high bit when the maps
            // are big: 0x85000000 is then drive 5. SAS does not use this number and sets the byte
            // below without consulting the present list.
            const int d = sas ? -1 : int((parameter >> 24) & (c.big_maps ? 0x7F : 0xFF));
            b.assign(1536, 0);
            if (sas || in(c.present, d)) b[101] = 1;
            break;
        }
        case YEB_SENSE_CONTROLLER_PARAMETERS:
            b.assign(512, 0);
            b[14] = 0x40;
            break;
        case YEB_SENSE_BUS_PARAMETERS:
            b.assign(512, 0);
            // The box position is the top byte of the parameter on SAS and the whole parameter
            // otherwise. When the box model answers, the default byte below is not set.
            if (array_box_answer(c, int(sas ? parameter >> 24 : parameter), &b)) break;
            if (sas) b[266] = 1;
            else b[36] = 1;
            break;
        case YEB_SENSE_SUBSYSTEM_INFO:
            b.assign(1024, 0);
            text_at(b, 44, c.serial, 32);
            text_at(b, 76, c.accel_serial, 32);
            break;
        case YEB_SENSE_RED_CNTL_PARM:
            b.assign(512, 0);
            b[120] = std::uint8_t(c.members[0]);
            b[121] = std::uint8_t(c.members[1]);
            break;
        case YEB_RET_PHYS_STAT:
        case YEB_RETURN_THRESHOLD_VIOLATION_STATUS: b.assign(256, 0); break;
        case YEB_RETURN_MP_THRESHOLDS: b.assign(160, 0); break;
        case YEB_RETURN_MP_CONTROLS: b.assign(128, 0); break;
        case YEB_RETURN_POSTED_WRITE_STATUS: b.assign(512, 0); break;
        case YEB_READ_PERFORMANCE: b.assign(2136, 0); break;
        case YEB_SENSE_BLINKING_DRIVE_TRAY: {
            // The last BLINK_DRIVE_TRAY: its duration, the seconds since it
            // came on the machine clock, and its drive bytes.
            b.assign(512, 0);
            // Eight bytes are the least that holds the two leading 32-bit fields, the second of
            // which is overwritten below. run stores at most 512, so the copy fits the answer.
            if (c.last_blink.size() >= 8) {
                std::copy(c.last_blink.begin(), c.last_blink.end(), b.begin());
                // Microseconds to whole seconds, rounded down: 2,900,000 gives 2.
                const std::uint64_t since = (s_.machine().clock.now_us() - c.blink_started_us) / 1000000;
                put32(b, 4, std::uint32_t(since));
            }
            break;
        }
        case YEB_RETURN_ERROR_LOG: b.assign(1024, 0); break;   // an empty log; edits fill it
        case YEB_SCSI_PASSTHROUGH:
            // READ CAPACITY's 8 bytes (last block, block length, big-endian); edits fill them.
            b.assign(8, 0);
            break;
        case YEB_START_PERFORMANCE_MONITORING:
        case YEB_STOP_PERFORMANCE_MONITORING:
        // Nothing to send back, and the early return also skips the per-drive answers and the
        // edits.
        case YEB_BLINK_DRIVE_TRAY: b.clear(); return true;
        default: return false;
        }
        // The drive a per-drive command names: the drive field on SAS (and the
        // pass-through's target and bus), else the parameter's top byte.
        const int named = sas || code == YEB_SCSI_PASSTHROUGH ? drive_field : int((parameter >> 24) & 0x7F);
        // Only these commands concern a single drive; for the others the answer built above goes
        // straight to the edits.
        switch (code) {
        case YEB_ID_PDRIVE:
        case YEB_RET_PHYS_STAT:
        case YEB_RETURN_MP_THRESHOLDS:
        case YEB_RETURN_MP_CONTROLS:
        case YEB_RETURN_ERROR_LOG:
        case YEB_SCSI_PASSTHROUGH:
        case YEB_RETURN_THRESHOLD_VIOLATION_STATUS:
            array_drive_answer(c, code, named, int(sas ? parameter >> 8 & 1 : parameter >> 16 & 1), &b);
            break;
        default: break;
        }
        // Edits come last so that they override whatever the model wrote, and a later edit wins
        // over an earlier one on the same byte. A negative unit or drive matches all. Bytes past
        // the end are dropped: two bytes at offset 7 of the 8-byte READ CAPACITY answer change
        // only the last one.
        for (const ArrayEdit &e : c.edits)
            if (e.code == code && (e.unit < 0 || e.unit == unit) && (e.drive < 0 || e.drive == named))
                for (std::size_t i = 0; i < e.bytes.size() && e.offset + i < b.size(); ++i) b[e.offset + i] = e.bytes[i];
        return true;
    }

    // Journals the command and answers it; EIO when refused.
    // target: the drive a pass-through names (-1: none).
    int run(int index, int code, int unit, std::uint32_t parameter, int direction, std::uint32_t buffer,
            std::uint32_t length, int drive, int target = -1) {
        journal(index, code, unit, parameter, direction, length, drive);
        std::vector<std::uint8_t> data;
        {
            // Held over the lookup, the answer and the stored blink buffer, since all of them use
            // the controller in place. The answer is built in a local vector, so it can be copied
            // out after the lock is released.
            std::lock_guard lk(s_.lock());
            ArrayController *c = controller(index);
            // A command listed as failing gets the same EIO as a controller that is missing or
            // down.
            if (!c || c->down || std::find(c->failing.begin(), c->failing.end(), code) != c->failing.end())
                return EIO;
            // Only a pass-through has a target. A drive with no entry of its own is not refused;
            // one whose probe fails is. The target then replaces the drive field, so per-drive
            // answers and edits apply to it.
            if (target >= 0) {
                const ArrayDrive *x = array_drive(*c, target, false);
                if (x && x->probe_fails) return EIO;
                drive = target;
            }
            if (!answer(*c, code, unit, parameter, drive, &data)) return EIO;
            // Direction 1 brings data in from the caller. Up to 512 bytes are kept with the time
            // of arrival, which YEB_SENSE_BLINKING_DRIVE_TRAY and the blink control command read
            // back.
            if (code == YEB_BLINK_DRIVE_TRAY && direction == 1) {
                c->last_blink.assign(std::min<std::uint32_t>(length, 512), 0);
                c->blink_started_us = s_.machine().clock.now_us();
                if (!c->last_blink.empty() && copyin(uaddr(buffer), c->last_blink.data(), c->last_blink.size()))
                    return EFAULT;
            }
        }
        // Only direction 0 returns data; with any other direction the command succeeds without
        // touching the caller's buffer.
        if (direction != 0 || data.empty()) return 0;
        // A long answer is cut to the caller's length. A short one is copied as it is, leaving the
        // rest of the caller's buffer unchanged.
        if (data.size() > length) data.resize(length);
        return copyout(data.data(), uaddr(buffer), data.size()) ? EFAULT : 0;
    }

    int yeb_command(const hba_ioctl_block &block) {
        yeb_array_request req;
        // The length must match the request exactly; a longer block is refused just like a shorter
        // one.
        if (block.length != sizeof req || copyin(uaddr(block.data), &req, sizeof req)) return EFAULT;
        keep(&req, sizeof req, nullptr, 0);
        int target = -1;
        // Any other shape leaves target at -1, and run then treats the command as naming no
        // particular drive.
        if (req.command == YEB_SCSI_PASSTHROUGH && req.second_buffer && req.second_length == 40) {
            // The pass-through descriptor: its target, bus and command block.
            yeb_scsi_passthrough p;
            if (copyin(uaddr(req.second_buffer), &p, sizeof p)) return EFAULT;
            char cdb[32] = {};
            // Each step writes two digits and a terminator that the next step overwrites. Ten
            // bytes at most make 20 digits, well inside the buffer.
            for (int i = 0; i < p.cdb_length && i < 10; ++i) std::snprintf(cdb + 2 * i, 3, "%02X", p.cdb[i]);
            s_.machine().journal.add("array", "", "hba" + std::to_string(node_) + " " + kind_ + " " +
                                                      std::to_string(block.controller) + " scsi target " +
                                                      std::to_string(p.target) + " bus " + std::to_string(p.bus) +
                                                      " cdb " + cdb);
            // This lock ends with the enclosing block, before run takes the same lock again.
            std::lock_guard lk(s_.lock());
            if (const ArrayController *c = controller(block.controller)) {
                const int per = c->big_maps ? c->drives_per_bus : 7;
                // Turns bus and target into the flat drive number used by the maps: bus 1, target
                // 2 with 7 per bus is drive 9. With no drives per bus the target stays -1.
                if (per > 0) target = p.bus * per + p.target;
            }
        }
        return run(block.controller, req.command, req.unit, req.parameter, req.direction, req.buffer, req.length, 0,
                   target);
    }

    // The SCSI form: journalled with its LUN address; a tape on a bus answers.
    int scsi_command(int index, const ciss_passthru_request &req) {
        // In this form the header length counts the bytes of the SCSI command block, which has
        // room for 16.
        const int n = std::min<int>(int(req.header_length), 16);
        // Two digits for each of 8 and 16 bytes, plus the terminator.
        char lun[17] = {}, cdb[33] = {};
        for (int i = 0; i < 8; ++i) std::snprintf(lun + 2 * i, 3, "%02X", req.lun[i]);
        for (int i = 0; i < n; ++i) std::snprintf(cdb + 2 * i, 3, "%02X", req.cdb[i]);
        s_.machine().journal.add("array", "", "hba" + std::to_string(node_) + " " + kind_ + " " +
                                                  std::to_string(index) + " lun " + lun + " cdb " + cdb);
        ScsiOutcome out;
        {
            std::lock_guard lk(s_.lock());
            ArrayController *c = controller(index);
            if (!c || c->down) return EIO;
            ArrayTape *t = array_tape(*c, req.lun);
            if (!t) return EIO;
            // Runs under the lock because the tape is part of the shared model; the outcome is
            // taken by value and used after the lock is gone.
            out = t->target.execute(req.cdb, std::size_t(n));
        }
        // Both the completion code and the SCSI status must be good. The caller sees a plain EIO,
        // whichever of them was not.
        if (out.comp_code != SDI_ASW || out.status != S_GOOD) return EIO;
        if (out.data.size() > req.length) out.data.resize(req.length);
        // A command that returns no data succeeds without a copy.
        return out.data.empty() || !copyout(out.data.data(), uaddr(req.buffer), out.data.size()) ? 0 : EFAULT;
    }

    int ciss_command(const hba_ioctl_block &block) {
        const bool sas = kind_ == "zorvsas";
        // Cleared first because the copied size depends on the kind; a field beyond that size then
        // reads as zero.
        ciss_passthru_request req{};
        const std::size_t size = sas ? SAS_REQUEST_SIZE : CISS_REQUEST_SIZE;
        if (block.length != std::int32_t(size) || copyin(uaddr(block.data), &req, size)) return EFAULT;
        // A null header address marks the SCSI form. It branches off before keep, so
        // last_array_request still holds the last command that had a header.
        if (!req.header) return scsi_command(block.controller, req);
        int code, unit;
        std::uint32_t parameter;
        if (sas) {
            sas_command_header h;
            if (copyin(uaddr(req.header), &h, sizeof h)) return EFAULT;
            code = h.command, unit = h.unit, parameter = h.parameter;
            keep(&req, size, &h, sizeof h);
        } else {
            ciss_command_header h;
            if (copyin(uaddr(req.header), &h, sizeof h)) return EFAULT;
            code = h.command, unit = h.unit, parameter = h.parameter;
            keep(&req, size, &h, sizeof h);
        }
        // Only the SAS request passes a drive field on; for CISS the drive is in the parameter's
        // top byte, where answer looks for it.
        return run(block.controller, code, unit, parameter, req.direction, req.buffer, req.length,
                   sas ? req.drive : 0);
    }

    // Shared with the other nodes and the control commands; its lock guards the controllers and
    // the last request.
    StorageModel &s_;
    int node_;
    std::string kind_;
};

constexpr const char *kUsage = "usage: array fail NODE INDEX CODE on|off | array down NODE INDEX on|off | "
                               "array edit NODE INDEX CODE OFFSET HEX|- [UNIT [DRIVE]] | array blink NODE INDEX | "
                               "array drive NODE INDEX DRIVE ... | array spare NODE INDEX UNIT DRIVE ...";

// Carries out one control command and returns the reply text. ok is written only on failure, so
// the caller sets it to true beforehand.
std::string apply(StorageModel &model, const std::vector<std::string> &a, bool *ok) {
    auto fail = [ok](const std::string &why) {
        *ok = false;
        return why;
    };
    long long node = 0, index = 0, code = 0, offset = 0, unit = -1, drive = -1;
    // The three leading words are checked before anything else, which makes a[0] to a[2] valid for
    // all the branches below.
    if (a.size() < 3 || !control_number(a[1], 0, 31, &node) || !control_number(a[2], 0, 31, &index)) return fail(kUsage);
    // Held to the end of the function, so a command on a node sees either the state before this
    // change or the state after it.
    std::lock_guard lk(model.lock());
    ArrayController *c = nullptr;
    for (auto &n : model.arrays)
        if (n.node == node)
            for (auto &x : n.controllers)
                if (x.index == index) c = &x;
    if (!c) return fail("no array controller " + a[2] + " on node " + a[1]);
    if (a[0] == "down" && a.size() == 4 && (a[3] == "on" || a[3] == "off")) {
        c->down = a[3] == "on";
        return "ok";
    }
    if (a[0] == "fail" && a.size() == 5 && control_number(a[3], 0, 255, &code) && (a[4] == "on" || a[4] == "off")) {
        // Removing first keeps a code in the list at most once: "on" twice followed by one "off"
        // leaves it working. It also clears a code that came from the profile.
        c->failing.erase(std::remove(c->failing.begin(), c->failing.end(), int(code)), c->failing.end());
        if (a[4] == "on") c->failing.push_back(int(code));
        return "ok";
    }
    // The size tests stand before the optional words, so a[6] and a[7] are read only when present.
    // Left out, unit and drive stay at -1, which matches any.
    if (a[0] == "edit" && a.size() >= 6 && a.size() <= 8 && control_number(a[3], 0, 255, &code) &&
        control_number(a[4], 0, 4095, &offset) && (a.size() < 7 || control_number(a[6], -1, 31, &unit)) &&
        (a.size() < 8 || control_number(a[7], -1, 127, &drive))) {
        // Removal goes by code, unit and drive and ignores the offset, though one must be given.
        // The match is exact: an edit made for unit 3 stays when the unit is left out here.
        if (a[5] == "-") {
            c->edits.erase(std::remove_if(c->edits.begin(), c->edits.end(),
                                          [&](const ArrayEdit &e) {
                                              return e.code == code && e.unit == unit && e.drive == drive;
                                          }),
                           c->edits.end());
            return "ok";
        }
        try {
            // The hex text is converted before the edit is added, so a conversion that throws
            // leaves the list as it was and its message becomes the reply.
            c->edits.push_back({int(code), int(unit), std::size_t(offset), scsi_hex_bytes(a[5]), int(drive)});
        } catch (const std::exception &e) {
            return fail(e.what());
        }
        return "ok";
    }
    // The helpers get only the words after the index.
    if (a[0] == "box") return array_box_control(*c, std::vector<std::string>(a.begin() + 3, a.end()), ok);
    if (a[0] == "tape") return array_tape_control(*c, std::vector<std::string>(a.begin() + 3, a.end()), ok);
    if (a[0] == "drive" || a[0] == "spare") {
        const std::vector<std::string> rest(a.begin() + 3, a.end());
        return a[0] == "drive" ? array_drive_control(*c, rest, model.machine().clock.now_us(), ok)
                               : array_spare_control(*c, rest, ok);
    }
    if (a[0] == "blink" && a.size() == 3) {
        // The last BLINK_DRIVE_TRAY buffer: its time and the drive bytes set.
        std::string out;
        // The first four bytes are the time, and the drive bytes start at 8: a nonzero byte 11 is
        // reported as drive 3. A shorter or absent buffer gives "none".
        if (c->last_blink.size() >= 8) {
            std::int32_t t;
            std::memcpy(&t, c->last_blink.data(), 4);
            out = "time " + std::to_string(t) + " drives";
            for (std::size_t i = 8; i < c->last_blink.size(); ++i)
                if (c->last_blink[i]) out += " " + std::to_string(i - 8);
        }
        return out.empty() ? "none" : out;
    }
    return fail(kUsage);
}

}  // namespace

// Borrows the node's answer code through a temporary. The node number -1 plays no part, because
// the controller is passed in rather than looked up; "yeb" chooses the non-SAS layout. No lock is
// taken here, and false means the command was refused.
bool array_controller_answer(StorageModel &model, ArrayController &c, int code, int unit, std::uint32_t parameter,
                             std::vector<std::uint8_t> *data) {
    return ArrayDriverNode(model, -1, "yeb").answer_for(c, code, unit, parameter, data);
}

// Builds one controller from its profile entry. Only index and slot are required, and at() throws
// without them; an absent optional number keeps the default of its structure.
ArrayController array_controller_from_profile(const nlohmann::json &c) {
    ArrayController a;
    a.index = int(profile_number(c.at("index"), "index"));
    a.slot = int(profile_number(c.at("slot"), "slot"));
    if (c.contains("board_id")) a.board_id = std::uint32_t(profile_number(c["board_id"], "board_id"));
    a.big_maps = c.value("big_maps", false);
    if (c.contains("buses")) a.buses = int(profile_number(c["buses"], "buses"));
    if (c.contains("drives_per_bus")) a.drives_per_bus = int(profile_number(c["drives_per_bus"], "drives_per_bus"));
    a.present = int_list(c, "present");
    if (c.contains("logical_drives"))
        for (const auto &l : c["logical_drives"]) {
            ArrayLogicalDrive d;
            if (l.contains("status")) d.status = int(profile_number(l["status"], "status"));
            d.drives = int_list(l, "drives");
            d.spares = int_list(l, "spares");
            d.failed = int_list(l, "failed");
            if (l.contains("block_size")) d.block_size = int(profile_number(l["block_size"], "block_size"));
            if (l.contains("blocks")) d.blocks = std::uint32_t(profile_number(l["blocks"], "blocks"));
            if (l.contains("stripe")) d.stripe = int(profile_number(l["stripe"], "stripe"));
            if (l.contains("rebuild_base")) d.rebuild_base = std::uint32_t(profile_number(l["rebuild_base"], "rebuild_base"));
            if (l.contains("spare_states"))
                for (const auto &x : l["spare_states"]) d.spare_states.push_back(array_spare_from_profile(x));
            a.logical_drives.push_back(std::move(d));
        }
    // Keeps units within 0 to 31, the same range the edit command accepts.
    if (a.logical_drives.size() > 32) throw std::runtime_error("more than 32 logical drives");
    if (c.contains("redundant")) {
        const auto &r = c["redundant"];
        a.redundant = true;
        // A pair described without "active" counts as active.
        a.active = r.value("active", true);
        if (r.contains("type")) a.redundancy_type = int(profile_number(r["type"], "type"));
        if (r.contains("error")) a.redundancy_error = int(profile_number(r["error"], "error"));
        std::vector<int> m = int_list(r, "members");
        // Both entries are read without a check when YEB_SENSE_RED_CNTL_PARM is answered, so any
        // other count is rejected here.
        if (m.size() != 2) throw std::runtime_error("a redundant pair names two members");
        a.members[0] = m[0], a.members[1] = m[1];
    }
    if (c.contains("drives"))
        for (const auto &x : c["drives"]) {
            ArrayDrive d = array_drive_from_profile(x);
            // Looked up among the drives read so far, before this one is added, so a repeated
            // number stops the load instead of hiding the second entry.
            if (array_drive(a, d.number, false)) throw std::runtime_error("drive " + std::to_string(d.number) + " twice");
            a.drives.push_back(std::move(d));
        }
    if (c.contains("tapes"))
        for (const auto &x : c["tapes"]) a.tapes.push_back(array_tape_from_profile(x));
    if (c.contains("storage_boxes"))
        for (const auto &x : c["storage_boxes"]) a.storage_boxes.push_back(array_box_from_profile(x));
    if (c.contains("boxes")) a.boxes = int(profile_number(c["boxes"], "boxes"));
    a.serial = c.value("serial", "");
    a.accel_serial = c.value("accel_serial", "");
    a.down = c.value("down", false);
    for (int code : int_list(c, "failing")) a.failing.push_back(code);
    if (c.contains("edits"))
        for (const auto &e : c["edits"]) {
            ArrayEdit x;
            // An edit must have a code, an offset and bytes; unit and drive only narrow it down.
            x.code = int(profile_number(e.at("code"), "code"));
            if (e.contains("unit")) x.unit = int(profile_number(e["unit"], "unit"));
            if (e.contains("drive")) x.drive = int(profile_number(e["drive"], "drive"));
            x.offset = std::size_t(profile_number(e.at("offset"), "offset"));
            x.bytes = scsi_hex_bytes(e.at("hex").get<std::string>());
            a.edits.push_back(std::move(x));
        }
    return a;
}

namespace {

// Always eight digits, so 0x1A becomes 0x0000001A.
std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// Where a tape sits: its array node, controller and SCSI address.
struct TapePlace {
    // The tape nodes keep these values instead of a pointer and find the tape again on every call.
    int node = 0;
    std::string kind;
    int index = 0, bus = 0, id = 0;
    // Has the same start as the driver node's journal lines, so a tape's entries read alike
    // whichever path was used.
    std::string prefix() const { return "hba" + std::to_string(node) + " " + kind + " " + std::to_string(index); }
};

// Null when no controller has a tape at this place; the result may be used only while the lock is
// held.
ArrayTape *tape_at(StorageModel &s, const TapePlace &p) {  // under the lock
    for (auto &n : s.arrays)
        if (n.node == p.node)
            for (auto &c : n.controllers)
                if (c.index == p.index)
                    for (auto &t : c.tapes)
                        if (t.bus == p.bus && t.target.id == p.id) return &t;
    return nullptr;
}

// A tape's /dev/rmt node: it opens (the agents' tape probe) and gives the
// tape's SDI device number (B_GETDEV).
class ArrayTapeNode : public NodeOps {
public:
    ArrayTapeNode(StorageModel &s, TapePlace p, std::string path) : s_(s), p_(std::move(p)), path_(std::move(path)) {}
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        if (cmd != B_GETDEV) return EINVAL;
        std::uint32_t number = 0;
        {
            std::lock_guard lk(s_.lock());
            const ArrayTape *t = tape_at(s_, p_);
            if (!t) return ENXIO;
            // Copied out of the tape so that the journal entry and the copyout can follow after
            // the lock is released.
            number = t->device;
        }
        s_.machine().journal.add("array", "", p_.prefix() + " rmt " + path_ + " B_GETDEV " + hex32(number));
        return copyout(&number, uaddr(arg), sizeof number) ? EFAULT : 0;
    }

private:
    StorageModel &s_;
    TapePlace p_;
    std::string path_;
};

// The SDI node of a tape's device number: SDI_SEND runs one command on the
// tape model (the same one the SCSI form reaches). Each block goes into the
// journal whole; a command that does not end good fails with EIO.
class ArraySdiTapeNode : public NodeOps {
public:
    ArraySdiTapeNode(StorageModel &s, TapePlace p) : s_(s), p_(std::move(p)) {}
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        if (cmd != SDI_SEND) return EINVAL;
        sdi_send_block b;
        if (copyin(uaddr(arg), &b, sizeof b)) return EFAULT;
        std::uint8_t cdb[16] = {};
        // A longer command block is cut to 16 bytes, both for the tape model and for the journal
        // line.
        const std::size_t n = std::min<std::uint32_t>(b.cdb_length, sizeof cdb);
        if (n && copyin(uaddr(b.cdb), cdb, n)) return EFAULT;
        std::string line = p_.prefix() + " sdi " + std::to_string(p_.bus) + " " + std::to_string(p_.id) + " block ";
        // The block is logged byte by byte as it lies in memory, so multi-byte fields appear in
        // the host's byte order.
        const auto *raw = reinterpret_cast<const std::uint8_t *>(&b);
        char h[4];
        for (std::size_t i = 0; i < sizeof b; ++i) std::snprintf(h, sizeof h, "%02X", raw[i]), line += h;
        line += " cdb ";
        for (std::size_t i = 0; i < n; ++i) std::snprintf(h, sizeof h, "%02X", cdb[i]), line += h;
        ScsiOutcome out;
        {
            std::lock_guard lk(s_.lock());
            ArrayTape *t = tape_at(s_, p_);
            // A tape that is missing, gone or set to fail on this path is refused before the
            // command reaches the model, so the tape's state does not change.
            if (!t || t->target.gone || t->sdi_fails) {
                s_.machine().journal.add("array", "", line + " -> failed");
                return EIO;
            }
            out = t->target.execute(cdb, n);
        }
        // The command has run by this point, so the journal line records the SCSI status even
        // though the caller gets only EIO.
        if (out.comp_code != SDI_ASW || out.status != S_GOOD) {
            s_.machine().journal.add("array", "", line + " -> status " + std::to_string(out.status));
            return EIO;
        }
        s_.machine().journal.add("array", "", line);
        if (out.data.size() > b.length) out.data.resize(b.length);
        return out.data.empty() || !copyout(out.data.data(), uaddr(b.buffer), out.data.size()) ? 0 : EFAULT;
    }

private:
    StorageModel &s_;
    TapePlace p_;
};

// SDI device numbers of the array tapes: a major of their own below the
// SDI device's, the minor counting the tapes.
std::uint32_t tape_major(const StorageModel &model) {
    // The low 18 bits of a device number are the minor; the shift leaves the major.
    const std::uint32_t sdi = model.sdi_device() >> 18;
    // Two below the SDI major, or two above when it is under 2, where the unsigned subtraction
    // would wrap: 5 gives 3, and 1 gives 3 as well.
    return sdi >= 2 ? sdi - 2 : sdi + 2;
}

}  // namespace

bool add_array_nodes(NodeServer &nodes, StorageModel &model, std::string *error) {
    // Without arrays there is nothing to serve, and not even the directory is made.
    if (model.arrays.empty()) return true;
    std::error_code ec;
    // Passing ec keeps a failure from throwing; its value is not looked at.
    std::filesystem::create_directories(vnl_path("/dev/hba"), ec);
    // Counts on across all nodes and controllers, so no two tapes share a device number.
    std::uint32_t minor = 0;
    for (auto &n : model.arrays) {
        if (!nodes.add(vnl_path("/dev/hba/hba" + std::to_string(n.node)),
                       std::make_shared<ArrayDriverNode>(model, n.node, n.kind), error))
            return false;
        for (auto &c : n.controllers)
            for (auto &t : c.tapes) {
                std::filesystem::create_directories(vnl_path("/dev/rmt"), ec);
                std::filesystem::create_directories(vnl_path("/dev/.devnum"), ec);
                const TapePlace place{n.node, n.kind, c.index, t.bus, t.target.id};
                {
                    std::lock_guard lk(model.lock());
                    // With major 3, the second tape gets 3 << 18 | 1, which is 0xC0001. The number
                    // has to be set before the SDI node below is named after it, and B_GETDEV
                    // later reports the same value.
                    t.device = tape_major(model) << 18 | minor++;
                }
                if (!nodes.add(vnl_path(sdi_devnum_node(t.device)), std::make_shared<ArraySdiTapeNode>(model, place),
                               error))
                    return false;
                std::vector<std::string> paths = t.nodes;
                // Tape 4 on bus 1 of controller 0 becomes /dev/rmt/c0b1t4l0 when the profile gives
                // no names.
                if (paths.empty())
                    paths.push_back("/dev/rmt/c" + std::to_string(c.index) + "b" + std::to_string(t.bus) + "t" +
                                    std::to_string(t.target.id) + "l0");
                // A path that already exists is left alone, so if two tapes list the same name the
                // first one keeps it.
                for (const std::string &path : paths)
                    if (!std::filesystem::exists(vnl_path(path)) &&
                        !nodes.add(vnl_path(path), std::make_shared<ArrayTapeNode>(model, place, path), error))
                        return false;
            }
    }
    return true;
}

namespace {

// One entry serves all the array subcommands. The handler passes the words on unchanged, and apply
// picks the action from the first of them.
const ControlCommand<StorageModel *> kArrayCommands[] = {
    {.command = "array",
     .usage = "array fail NODE INDEX CODE on|off        # a command refused\n"
              "array down NODE INDEX on|off             # the controller refuses everything, its information too\n"
              "array edit NODE INDEX CODE OFFSET HEX|- [UNIT [DRIVE]]   # answer bytes edited; - removes the edit\n"
              "array blink NODE INDEX                   # the last blink buffer's time and drive bytes\n"
              "array drive NODE INDEX DRIVE failed|missing|past|probe on|off   # the drive failed, out of the present map, past its threshold, READ CAPACITY refused\n"
              "array drive NODE INDEX DRIVE set FIELD VALUE | stat NAME VALUE | functional 1-3 CURRENT BASE | threshold NAME CONTROL [VALUE]\n"
              "array drive NODE INDEX DRIVE log scsi SENSE [BLOCK] | log cam STATUS [SENSE [BLOCK]] | log layout SIZE SLOTS\n"
              "array spare NODE INDEX UNIT DRIVE configured | building BLOCKS | active [REPLACED] | failed | none\n"
              "array box NODE INDEX POSITION state|temperature|sensors|hot_plug BITS | fan_degraded|present on|off | bay TARGET WORD\n"
              "array tape NODE INDEX BUS ID gone|sdi_fail on|off | page log|mode|vpd CODE HEX | page defects|receive|elements HEX | cleaning BITS COUNT | elements COUNT [ID ...]\n"
              "array tape NODE INDEX BUS ID counters write|read REWRITES CORRECTED BYTES UNCORRECTED",
     .handler = [](StorageModel *&model, const ControlArgs &args, bool *ok) { return apply(*model, args, ok); }},
};

}  // namespace

// The table gets the model's address, not a copy, so the model has to outlive the control server's
// use of these commands.
void add_array_controls(ControlServer &control, StorageModel &model) { control.add(kArrayCommands, &model); }

}  // namespace sim
