// vokfcad's discovery (hosts, box paths, box records, controller records,
// drive lists) and its per-pass status collection.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agents/storage/fca/fca_objects.h"
#include "framework/log.h"
#include "vnl/byte_fields.h"

// Builds the lists of hosts, box paths, boxes and drives, then collects their status pass by pass.
// build_fca_lists walks the controllers and, for each, the boxes behind it, reusing earlier
// records by number. Boxes are shared objects in list->boxes, kept alive by path_count, so several
// paths or hosts can point at one box. update_fca_lists works on those same lists, so it needs a
// build before it: it resets the per-pass fields, merges all paths into controller and box
// conditions and lifts the worst into the hosts. Changes noticed by either side or by
// check_fca_events are signalled through list->rebuild_request.
bool fca_no_medium(const fca_request &r) { return (r.b[14] & 0x0F) == 5 && r.b[24] == 0x3A; }

namespace {

// One array command; the argument bytes are those of the 16-byte request.
// For the drive identify, monitoring page 0 and threshold commands an
// ILLEGAL REQUEST with additional sense 0x3A counts as success.
int command(fca_handle *h, int code, int unit, int p3, int p4, int p5, int p6, std::vector<std::uint8_t> &buf,
            std::uint32_t length) {
    // Callers reuse one vector across loop rounds. Zeroing it first means bytes the command does
    // not write read as 0 instead of as the previous drive's answer.
    buf.assign(length, 0);
    const std::uint8_t params[4] = {std::uint8_t(p3), std::uint8_t(p4), std::uint8_t(p5), std::uint8_t(p6)};
    fca_request r = fca_make_request(code, unit, 0, params, length);
    const int rc = FcaPassthrough(h, &r, buf.data());
    // For 0xA0 the page travels in p4, so page 1 with the same sense stays a failure. A tolerated
    // failure still returns 0, and the caller then works with whatever the buffer holds;
    // discover_physical allows for this by accepting an empty serial.
    const bool tolerant = code == 0x15 || code == 0xA2 || code == 0xA4 || (code == 0xA0 && p4 == 0);
    return rc != 0 && tolerant && fca_no_medium(r) ? 0 : rc;
}

// True when the low two bits of byte 105 are clear or bit 2 of byte 107 is set. Its negation
// becomes the standby flag, and a standby controller is not asked for logical or physical drives.
int active_controller(const std::uint8_t *ic) { return (ic[105] & 3) == 0 || (ic[107] & 4); }

// The box's drive addressing from identify controller: wide (bit 7 of byte 41)
// with the ports of byte 44 and the drives a port of byte 53, 4 x 32 taken as
// 8 x 16; else narrow, 2 ports of 7.
void drive_addressing(fca_box &box, const std::uint8_t *ic) {
    box.wide = ic[41] & 0x80;
    if (!box.wide) {
        box.ports = 2, box.per_port = 7;
        return;
    }
    box.ports = ic[44], box.per_port = ic[53];
    if (box.ports == 4 && box.per_port == 32) box.ports = 8, box.per_port = 16;
    // Wide drive numbers are 0x80 | port << 4 | t in eight bits, so ports must stay within 0-7 and
    // drives within 0-15. Port 8 would shift into bit 7 and fall on the numbers of port 0.
    box.ports = std::min(box.ports, 8);
    box.per_port = std::min(box.per_port, 16);
}

// A drive map of an answer: the narrow mask or the wide 16-byte image.
fca_drive_set drive_map(const fca_box &box, const std::uint8_t *a, int mask_at, int image_at) {
    fca_drive_set set;
    drive_bay_map m;
    if (box.wide) {
        map_init(&m, 1, box.ports, box.per_port, 0, a + image_at);
        // Wide numbers start at 0x80: port 2, drive 5 gives 0x80 | 0x20 | 5 = 0xA5 (165). The set
        // therefore uses the same numbering as the drive records, and narrow numbers 0-31 cannot
        // collide with it.
        for (int port = 0; port < box.ports; ++port)
            for (int t = 0; t < box.per_port; ++t)
                if (const int d = 0x80 | port << 4 | t; map_test(&m, d)) set.set(std::size_t(d));
    } else {
        map_init(&m, 0, 0, 0, le32(a, mask_at), nullptr);
        for (int d = 0; d < 32; ++d)
            if (map_test(&m, d)) set.set(std::size_t(d));
    }
    return set;
}

// Numbers outside 0-255 count as not in the set, so the range is checked before the bit is looked
// up.
bool has(const fca_drive_set &s, int d) { return d >= 0 && d < 256 && s.test(std::size_t(d)); }

// Lists the set's numbers in ascending order and stops at the maximum. With the default, a map of
// 40 drives yields its 32 lowest numbers, which also bounds the drive and spare lists built from
// it.
std::vector<int> numbers_of(const fca_drive_set &s, std::size_t maximum = 32) {
    std::vector<int> v;
    for (int d = 0; d < 256 && v.size() < maximum; ++d)
        if (s.test(std::size_t(d))) v.push_back(d);
    return v;
}

// Buses count from 1. Wide takes the port bits, so 0xA5 is bus 3; narrow has seven drives a bus,
// so drive 9 is 9 / 7 + 1 = bus 2.
int bus_of(const fca_box &box, int d) { return box.wide ? ((d >> 4) & 7) + 1 : d / 7 + 1; }

// The first identifier that either side has decides alone. If one side has a serial and the other
// has none, the boxes differ even when text23 or wwn agree; the later fields count only when both
// earlier ones are empty on both sides.
bool same_box(const fca_box &b, const std::string &serial, const std::string &text23, const std::string &wwn) {
    if (!b.serial.empty() || !serial.empty()) return b.serial == serial;
    if (!b.text23.empty() || !text23.empty()) return b.text23 == text23;
    if (!b.wwn.empty() || !wwn.empty()) return b.wwn == wwn;
    return false;
}

// A new box takes the next counter value that no listed box holds.
int free_chassis_index(FcaList *list) {
    // The bound keeps the search finite when every value tried is held by a listed box; the result
    // is then 0.
    for (int tries = 0; tries < 65536; ++tries) {
        const int c = next_discovery_sequence(1);
        bool taken = false;
        for (const fca_box *b : list->boxes) taken = taken || b->chassis_index == c;
        if (!taken) return c;
    }
    return 0;
}

// The pointer leaves the list before the object goes, so list->boxes holds no dangling entry.
// Paths are not touched here, so no path may still refer to the box.
void free_box(FcaList *list, fca_box *b) {
    list->boxes.erase(std::remove(list->boxes.begin(), list->boxes.end(), b), list->boxes.end());
    delete b;
}

// Gives up a path's handle and its share of the box. The path's pointers are cleared first, so the
// path is left empty even if the box is freed below.
void release_path(FcaList *list, fca_box_path &p) {
    release_fca_handle(p.handle);
    p.handle = nullptr;
    fca_box *b = p.box;
    p.box = nullptr;
    if (!b) return;
    fca_box_controller &c = b->controller[p.slot & 1];
    // The last path to a controller is gone. In a redundant box the record stays, in state 2,
    // known only through its partner, and discover_path fills it again when that controller
    // answers; in other boxes it is emptied.
    if (c.present && --c.path_count <= 0) {
        c.path_count = 0;
        if (b->redundant) c.record_state = 2;
        else c = fca_box_controller{};
    }
    // The box lives as long as some path counts on it; the last one frees it and takes it off the
    // list.
    if (--b->path_count <= 0) free_box(list, b);
}

int fault_tolerance_of(int type) {
    switch (type) {
    case 0: return 2;
    case 1: return 4;
    case 2: return 3;
    case 3: return 5;
    case 5: return 7;
    default: return 1;
    }
}

// The logical drives of a box (0x50 for 0-31 until the configured count).
int discover_logical(fca_handle *h, fca_box &box, const std::uint8_t *ic, fca_drive_set *used,
                     fca_drive_set *spares) {
    std::vector<fca_logical_drive> found;
    // Byte 0 of identify controller is the configured count, which lets the loop stop before all
    // 32 units are asked.
    const int wanted = ic[0];
    std::vector<std::uint8_t> cfg, id, par;
    for (int n = 0, seen = 0; n < 32 && seen < wanted; ++n) {
        if (int rc = command(h, 0x50, n, 0, 0, 0, 0, cfg, 512); rc != 0) return rc;
        // An unconfigured unit does not count towards the total, so gaps are allowed. With units 0
        // and 2 configured and a count of 2, unit 1 is skipped and the drives are numbered 1 and
        // 3.
        if (cfg[10] == 0) continue;
        ++seen;
        const std::uint32_t word = le32(cfg.data(), 0);
        const fca_drive_set members = drive_map(box, cfg.data(), 46, 98), spare = drive_map(box, cfg.data(), 52, 114);
        *used |= members;
        *spares |= spare;
        fca_logical_drive ld;
        auto old = std::find_if(box.logical.begin(), box.logical.end(),
                                [&](const fca_logical_drive &l) { return l.number == n + 1; });
        // An unchanged first word keeps the old record with its collected status and saves the
        // identify and parameter commands. A different word or a new number builds the record
        // afresh.
        if (old != box.logical.end() && old->config_word == word) {
            ld = *old;
        } else {
            ld.number = n + 1;
            ld.config_word = word;
            ld.fault_tolerance = fault_tolerance_of(le16(cfg.data(), 12));
            ld.member_mask = members;
            ld.members = numbers_of(members);
            ld.config_total = le32(cfg.data(), 78);
            if (int rc = command(h, 0x10, n, 0, 0, 0, 0, id, 512); rc != 0) return rc;
            const std::uint16_t block = le16(id.data(), 0);
            ld.block_size = block;
            ld.blocks = le32(id.data(), 2);
            // Divides by the blocks in one MiB: with 512-byte blocks that is 2048, so 4194304
            // blocks are 2048 MiB. Only a zero block size needs the guard, since a 16-bit size
            // keeps the divisor at 16 or more.
            ld.size_mib = block ? ld.blocks / (1048576u / block) : 0;
            std::memcpy(ld.identity, id.data() + 102, 16);
            // A failure of this command does not end the discovery; the value is then -1. The raw
            // value is in tenths, so 100 becomes 10.
            ld.auto_rel = command(h, 0x70, n, 0, 0, 0, 0, par, 1536) == 0 ? le16(par.data(), 100) / 10 : -1;
            ld.blink_time = -1;
        }
        // Spares are refreshed for kept records as well, because they can change while the
        // configuration word stays the same.
        ld.spare_mask = spare;
        ld.spares = numbers_of(spare);
        found.push_back(ld);
    }
    // The list is replaced after every command has succeeded; an early return above leaves the
    // previous logical drives in place.
    box.logical = std::move(found);
    return 0;
}

// Each window is 100 either side of 7200, 10000 and 15000 with the ends excluded: 7200 gives 2,
// while 7300, or 0 from an empty answer, gives 1.
int rotation_of(std::uint32_t rpm) {
    if (rpm > 7100 && rpm < 7300) return 2;
    if (rpm > 9900 && rpm < 10100) return 3;
    if (rpm > 14900 && rpm < 15100) return 4;
    return 1;
}

// A physical drive's fill from its identify answer (0x15).
void fill_physical(fca_phy_drive &p, const fca_box &box, int d, const std::uint8_t *a) {
    p.number = d;
    p.model = fca_field_text(a, 12, 40);
    p.firmware = fca_field_text(a, 92, 8);
    p.serial = fca_field_text(a, 52, 40);
    // Byte 120 decides the type: 0 gives 2, 1 or 3 gives 3, and the rest give 1. The width and
    // speed below apply to type 2, the sata field to type 3.
    p.type = a[120] == 0 ? 2 : a[120] == 1 || a[120] == 3 ? 3 : 1;
    p.bus = bus_of(box, d);
    p.bay = box.model == 2 ? a[1] : a[115];
    p.status = 2;
    // A value of 2 here is what lets read_monitoring ask the drive for its monitoring pages.
    p.mon_flag = a[101] ? 2 : 1;
    // Reads box.external, so discover_path has to set that map before the physical drives are
    // discovered.
    p.external = has(box.external, d);
    const std::uint16_t block = le16(a, 2);
    p.size_mib = block ? le32(a, 4) / (1048576u / block) : 0;
    // A value of 3 is the condition under which physical_prediction evaluates the prediction bits
    // of the same byte.
    p.prefail = a[104] & 4 ? 3 : 2;
    p.spinup = -1;
    // Further bits are tested from the highest result down, so a drive with several set gets the
    // largest. Byte 103 = 0x4D with bits 0 and 3 of byte 106 clear gives width 3 (bit 2) and speed
    // 4 (bit 6, as bit 7 is clear).
    if (p.type == 2 && (a[103] & 1)) {
        p.width = a[103] & 4 ? 3 : 2;
        if (!(a[103] & 8)) p.speed = 2;
        else if (a[106] & 8) p.speed = 7;
        else if (a[106] & 1) p.speed = 6;
        else if (a[103] & 0x80) p.speed = 5;
        else if (a[103] & 0x40) p.speed = 4;
        else p.speed = 3;
    } else {
        p.width = p.speed = 1;
    }
    p.blink_time = -1;
    p.rotation = rotation_of(le32(a, 116));
    // Only type 3 looks at byte 121: 1 gives 2, 2 gives 3. Everything else is 1.
    p.sata = p.type == 3 && a[121] == 1 ? 2 : p.type == 3 && a[121] == 2 ? 3 : 1;
}

// Drive threshold values (0xA2): the threshold row and the raw values kept
// for the functional-test percentages.
void read_thresholds(fca_handle *h, fca_phy_drive &p) {
    std::vector<std::uint8_t> a;
    // On failure the raw thresholds become 0, which fca_functional_test answers with 255, so the
    // drive's tests show no percentage rather than a wrong one.
    if (command(h, 0xA2, 0, p.number, 0, 0, 0, a, 160) != 0) {
        p.thr_realloc = p.thr_spinup = -1;
        for (int i = 0; i < 3; ++i) p.thr_tests[i] = 255, p.raw_thresholds[i] = 0;
        return;
    }
    for (int i = 0; i < 3; ++i) {
        p.raw_thresholds[i] = le16(a.data(), 46 + 2 * i);
        // 80 is the percentage at which the test scale meets its threshold, as fca_functional_test
        // returns 80 for a value equal to it. A raw 65535 means no threshold and gives 255.
        p.thr_tests[i] = p.raw_thresholds[i] != 65535 ? 80 : 255;
    }
    p.thr_spinup = le16(a.data(), 42);
    p.thr_realloc = le16(a.data(), 52);
}

// Physical drives over the given narrow map (0x15 each).
int discover_physical(fca_handle *h, fca_box &box, const fca_drive_set &map) {
    std::vector<fca_phy_drive> found;
    std::vector<std::uint8_t> a;
    for (int d : numbers_of(map)) {
        // This command carries the drive number in the last argument byte, unlike the monitoring
        // and threshold commands, which use p3 or p4.
        if (int rc = command(h, 0x15, 0, 0, 0, 0, d, a, 1536); rc != 0) return rc;
        const std::string serial = fca_field_text(a.data(), 52, 40);
        auto old = std::find_if(box.physical.begin(), box.physical.end(),
                                [&](const fca_phy_drive &p) { return p.number == d; });
        // The same serial, or none in the answer, keeps the old record with its thresholds and its
        // monitoring_read mark. A different serial under the same number is a swapped drive and
        // gets a new record, so its monitoring data is read again.
        if (old != box.physical.end() && (serial.empty() || serial == old->serial)) {
            found.push_back(*old);
            continue;
        }
        fca_phy_drive p;
        fill_physical(p, box, d, a.data());
        read_thresholds(h, p);
        found.push_back(p);
    }
    box.physical = std::move(found);
    return 0;
}

// Rebuilds the spare list from the map, keeping the status of spares already known. Bus and bay
// are copied from box.physical, so this must follow discover_physical; a spare without a physical
// record keeps the bus and bay it had, 0 for a new one.
void discover_spares(fca_box &box, const fca_drive_set &map) {
    std::vector<fca_spare_drive> found;
    for (int d : numbers_of(map)) {
        auto old = std::find_if(box.spares.begin(), box.spares.end(),
                                [&](const fca_spare_drive &s) { return s.number == d; });
        fca_spare_drive s = old != box.spares.end() ? *old : fca_spare_drive{d, 0, 0, 2, -1, -1, 255};
        for (const auto &p : box.physical)
            if (p.number == d) s.bus = p.bus, s.bay = p.bay;
        found.push_back(s);
    }
    box.spares = std::move(found);
}

// One box path with its identify-box answer at hand.
int discover_path(FcaList *list, fca_box_path &path, const std::uint8_t *ib) {
    std::vector<std::uint8_t> ic;
    // Asked before anything on the path or box is changed, so a failure here leaves the records as
    // they were.
    if (int rc = command(path.handle, 0x11, 0, 0, 0, 0, 0, ic, 512); rc != 0) return rc;
    const std::string serial = fca_field_text(ib, 4, 32), text23 = fca_field_text(ib, 244, 23);
    char wwn[20];
    const std::string box_wwn = hex_text_or_empty(wwn, ib + 420, 8);
    // The path number is known but a different box now answers on it. The handle is taken out
    // during the release, because release_path would otherwise give up the handle this path goes
    // on using.
    if (path.box && !same_box(*path.box, serial, text23, box_wwn)) {
        fca_handle *keep = path.handle;
        path.handle = nullptr;
        release_path(list, path);
        path.handle = keep;
    }
    if (!path.box) {
        // The box may already be listed through another path or host; sharing that object is what
        // joins both controllers of a box in one record.
        for (fca_box *b : list->boxes)
            if (same_box(*b, serial, text23, box_wwn)) path.box = b;
        if (!path.box) {
            fca_box *b = new fca_box;
            b->chassis_index = free_chassis_index(list);
            b->model = 1;
            b->condition = 1;
            b->controller[0] = b->controller[1] = fca_box_controller{};
            // Inserting before the first larger index keeps list->boxes in ascending chassis
            // order.
            auto at = std::find_if(list->boxes.begin(), list->boxes.end(),
                                   [&](const fca_box *x) { return x->chassis_index > b->chassis_index; });
            list->boxes.insert(at, b);
            path.box = b;
        }
        // One count for each path attached, matched by the decrement in release_path. Slot -1
        // marks that no controller has counted this path yet, so the slot step further down adds
        // it.
        ++path.box->path_count;
        path.slot = -1;
    }
    fca_box &box = *path.box;
    box.serial = serial;
    box.text23 = text23;
    box.wwn = box_wwn;
    const int slot = ib[0] & 1;
    fca_box_fill(box, ib, ic.data(), slot);
    drive_addressing(box, ic.data());
    std::vector<std::uint8_t> params;
    if (int rc = command(path.handle, 0x64, 0, 0, 0, 0, 0, params, 512); rc != 0) return rc;
    box.name = fca_field_text(params.data(), 82, std::min(32, 512 - 82));
    // update_box uses the same fallback when it compares names. If the two differed, a box without
    // a name would ask for a rebuild on every pass.
    if (box.name.empty()) box.name = serial;
    fca_box_fill_rows(box, ib);
    // A standby controller is not asked for the backplanes; the box keeps what the active one
    // reported.
    if (active_controller(ic.data()))
        for (int port = 0; port < box.ports; ++port)
            if (int rc = fca_read_backplane(path.handle, box, port); rc != 0) return rc;
    // the controller record of the answering slot
    fca_box_controller &c = box.controller[slot];
    const std::string cserial = fca_field_text(ib, 44, 32);
    // A different serial in the same slot means the controller was replaced, so nothing of the old
    // record may carry over.
    if (c.present && c.record_state == 1 && c.serial != cserial) c = fca_box_controller{};
    // Fills a new record, or one known so far only through its partner (state 2), from the
    // controller's own answer. The path count is saved across the reset because existing paths
    // still refer to this slot.
    if (!c.present || c.record_state == 2) {
        const int paths = c.path_count;
        c = fca_box_controller{};
        c.present = true;
        c.slot = slot;
        c.firmware = fca_field_text(ic.data(), 5, 4);
        std::memcpy(c.wwn, ib + 36, 8);
        c.serial = cserial;
        if (ic[40] > 64) c.product = std::string(1, char(ic[40]));
        c.accel_serial = fca_field_text(ib, 76, 32);
        c.blink_time = -1;
        c.record_state = 1;
        c.path_count = paths;
    }
    c.standby = !active_controller(ic.data());
    // Once update_box has set the role in the current pass, discovery leaves it alone.
    if (!c.updated) c.role = c.standby ? 4 : 3;
    // Moves the path's count when it now reaches the other controller. Releasing a path later
    // decrements the slot stored here, so the count and path.slot must change together.
    if (path.slot != slot) {
        if (path.slot >= 0 && box.controller[path.slot & 1].path_count > 0) --box.controller[path.slot & 1].path_count;
        ++c.path_count;
        path.slot = slot;
    }
    path.io_slot = box.model == 8 ? 0 : slot + 1;
    // the partner
    fca_box_controller &other = box.controller[slot ^ 1];
    // In a redundant box the same answer also describes the partner. Its record is created in
    // state 2 from bytes 108 on, with firmware and product copied from this controller, until a
    // path of its own replaces it.
    box.redundant = ic[106] == 1 || ic[106] == 2;
    if (box.redundant && !other.present) {
        other = fca_box_controller{};
        other.present = true;
        other.slot = slot ^ 1;
        std::memcpy(other.wwn, ib + 108, 8);
        other.serial = fca_field_text(ib, 116, 32);
        other.firmware = c.firmware;
        other.product = c.product;
        other.accel_serial = fca_field_text(ib, 148, 32);
        other.blink_time = -1;
        other.record_state = 2;
        other.standby = !c.standby;
        other.role = other.standby ? 4 : 3;
    } else if (!box.redundant && other.present && other.record_state == 2 && other.path_count == 0) {
        // The box is no longer redundant and no path leads to the partner, so its second-hand
        // record goes.
        other = fca_box_controller{};
    }
    // The drive lists come from the active controller; a standby one leaves those already in the
    // box untouched.
    if (c.standby) return 0;
    // Order matters from here on: the external map is read while filling physical drives, and the
    // logical drives supply the used and spare sets for the two steps after them.
    box.present = drive_map(box, ic.data(), 18, 54);
    box.external = drive_map(box, ic.data(), 22, 70);
    fca_drive_set used, spares;
    if (int rc = discover_logical(path.handle, box, ic.data(), &used, &spares); rc != 0) return rc;
    box.used = used;
    box.spare_union = spares;
    // Adds the drives that logical drives use to those present, so a configured drive that has
    // dropped out still gets a record and can be shown as failed.
    if (int rc = discover_physical(path.handle, box, box.present | used); rc != 0) return rc;
    discover_spares(box, spares);
    return 0;
}

int discover_host(FcaList *list, fca_host &host) {
    // The old paths are set aside and matched by number during the walk; what remains afterwards
    // was not met again.
    std::vector<fca_box_path> old = std::move(host.paths);
    host.paths.clear();
    std::vector<std::uint8_t> ib(1024);
    fca_handle *previous = nullptr;
    int result = 0;
    for (int guard = 0; guard < 256; ++guard) {
        fca_handle *h = nullptr;
        int number = -1, retry = 0;
        if (next_fca_box(host.handle, previous, &h, &number, ib.data(), &retry) != 0 || !h) {
            // The walk asks for another attempt even though it ends here, so the request is passed
            // on before leaving.
            if (retry) list->rebuild_request = 1;
            break;
        }
        if (retry) list->rebuild_request = 1;
        fca_box_path path;
        auto it = std::find_if(old.begin(), old.end(), [&](const fca_box_path &p) { return p.number == number; });
        if (it != old.end()) {
            // The known path keeps its own handle, box and slot, and the handle the walk has just
            // opened is released.
            path = *it;
            old.erase(it);
            release_fca_handle(h);
        } else {
            path.handle = h;
            path.number = number;
            path.slot = -1;
        }
        // The next step of the walk starts from this handle, so it must be the one that was kept,
        // not the one released above.
        previous = path.handle;
        path.state = 2;
        const int rc = discover_path(list, path, ib.data());
        auto at = std::find_if(host.paths.begin(), host.paths.end(),
                               [&](const fca_box_path &p) { return p.number > path.number; });
        // Inserted in number order even after a failure, so the handle and the box count it holds
        // stay owned by the host and are released with it later.
        host.paths.insert(at, path);
        if (rc != 0) {
            result = rc;
            break;
        }
    }
    // A path the walk left out stays while its controller is listed: one whose box no longer answers, so that
    // its controller shows as not answering; and one whose box answers again by now (it came back after the
    // walk passed it), so that its box and controller keep their records, the statuses the trap checks saw
    // last among them, rather than being dropped until some later event.
    for (auto &p : old) {
        // After a failed walk nothing is known about the paths it did not reach, so those are
        // released instead of kept.
        if (result == 0 && p.box && p.box->controller[p.slot & 1].present) {
            p.state = fca_box_responds(p.handle) ? 2 : 3;
            auto at = std::find_if(host.paths.begin(), host.paths.end(),
                                   [&](const fca_box_path &q) { return q.number > p.number; });
            host.paths.insert(at, p);
        } else {
            release_path(list, p);
        }
    }
    return result;
}

}  // namespace

int fca_fault_tolerance(int type) { return fault_tolerance_of(type); }

// Returns 0 or the code of the failure that ended the walk. Hosts are matched by controller
// number, and known ones keep their identify record, paths and handle; the host whose boxes failed
// is still listed.
int build_fca_lists(FcaList *list) {
    std::vector<fca_host> old = std::move(list->hosts);
    list->hosts.clear();
    fca_handle *previous = nullptr;
    int result = 0;
    for (int guard = 0; guard < FCA_MAX_NODES + 1; ++guard) {
        fca_handle *h = nullptr;
        int index = -1;
        std::uint32_t slot = 0;
        if (next_fca_controller(previous, &h, &index, &slot) != 0 || !h) break;
        fca_host host;
        auto it = std::find_if(old.begin(), old.end(), [&](const fca_host &x) { return x.number == index; });
        if (it != old.end()) {
            host = std::move(*it);
            old.erase(it);
            release_fca_handle(h);
        } else {
            host.number = index;
            host.handle = h;
            host.slot = slot;
            if (int rc = fca_controller_identify(h, &host.record, 1); rc != 0) {
                // This host is not in the list yet, so its handle has to be released here.
                release_fca_handle(h);
                result = rc;
                break;
            }
            // An empty location is replaced by text such as "Slot 3".
            if (!host.record.location[0]) std::snprintf(host.record.location, sizeof host.record.location, "Slot %u", slot);
        }
        // Taken after the choice above, because for a known host the newly opened handle is
        // already released and cannot serve as the walk's position.
        previous = host.handle;
        const int rc = discover_host(list, host);
        list->hosts.push_back(std::move(host));
        if (rc != 0) {
            result = rc;
            break;
        }
    }
    // Hosts not met again, or not reached after a failure, give up their paths first, which may
    // free boxes, and then their own handle.
    for (auto &h : old) {
        for (auto &p : h.paths) release_path(list, p);
        release_fca_handle(h.handle);
    }
    return result;
}

// Releasing the paths already deletes each box whose count reaches zero and takes it off the list,
// so the second loop deletes just the boxes that are left and none twice.
void free_fca_lists(FcaList *list) {
    for (auto &h : list->hosts) {
        for (auto &p : h.paths) release_path(list, p);
        release_fca_handle(h.handle);
    }
    list->hosts.clear();
    for (fca_box *b : list->boxes) delete b;
    list->boxes.clear();
}

// Decides whether an event calls for a rebuild. In the last case bytes 12 and 13 are compared: 3
// and 3 is news, 3 and 4 is not, while a 2 in either or a 12 in byte 13 is news whatever the other
// holds.
bool fca_event_is_news(const std::uint8_t *a) {
    const int cls = le16(a, 4), sub = le16(a, 6), detail = le16(a, 8);
    if (cls == 5 && sub == 3) return true;
    if (cls == 1 || cls == 6) return true;
    if (cls == 0 && sub == 1 && detail == 0) return true;
    return cls == 5 && sub == 0 && detail == 0 && (a[12] == 2 || a[13] == 2 || a[13] == 12 || a[12] == a[13]);
}

int check_fca_events(FcaList *list) {
    int result = 0;
    std::uint8_t a[512];
    for (auto &h : list->hosts)
        for (auto &p : h.paths) {
            if (!p.handle || p.handle->kind == FCA_KIND_CISS) continue;
            // At most 64 events are taken from one path in a call, so a box that keeps reporting
            // cannot hold up the others.
            for (int guard = 0; guard < 64; ++guard) {
                // An answer left unwritten then reads as the all-zero event that ends the loop,
                // not as the previous event again.
                std::memset(a, 0, sizeof a);
                const int rc = fca_box_command_d0(p.handle, a);
                if (rc != 0) {
                    // The first failure is kept, with positive codes turned into -1, and the loop
                    // moves on to the next path.
                    if (result == 0) result = rc < 0 ? rc : -1;
                    break;
                }
                if (!le16(a, 4) && !le16(a, 6) && !le16(a, 8)) break;
                if (fca_event_is_news(a)) list->rebuild_request = 1;
            }
        }
    return result;
}

// ---- status collection ----

int fca_percent_rebuilt(std::uint32_t left, std::uint32_t total) {
    // 255 stands for unknown. With 250 left of 1000 the result is 75. The 64-bit product matters
    // because left * 100 overflows 32 bits above 42949672.
    if (total == 0 || total < left) return 255;
    return int(100 - std::uint64_t(left) * 100 / total);
}

// A scale that is 100 at c == r and falls 20 points for each distance t - r, so that it meets 80
// at the threshold t. With r = 10, t = 60, c = 35: -25 * 640 / 50 / 32 = -10, giving 90. 255 means
// no result.
int fca_functional_test(int c, int r, int t, int e) {
    if (c == 65535) return 255;
    if (e == 0 || t == 0) return 255;
    int pct;
    if (r == t) {
        pct = 100;
    } else {
        // With the threshold below r the scale starts at 0 instead. As t is not 0 here, t - r
        // stays positive and the division is defined.
        if (t < r) r = 0;
        pct = (r - c) * 640 / (t - r) / 32 + 100;
        pct = std::clamp(pct, 0, 100);
    }
    // Integer division can land on the wrong side of 80, so the comparison with t has the last
    // word. With r = 0, t = 1000, c = 1001 the formula gives 80, and this turns it into 79.
    if (c == t) return 80;
    if (c > t && pct >= 80) return 79;
    if (c < t && pct <= 80) return 81;
    return pct;
}

// Counts the set bits of both masks against n. Of 4, one failed is 25 percent, not above the
// limit, and 3 charged are 75, so the result is 5; two failed give 4. n == 0 returns before the
// divisions.
int fca_battery_status(int n, std::uint16_t charged, std::uint16_t failed) {
    if (n == 0) return 6;
    const int c = __builtin_popcount(charged), f = __builtin_popcount(failed);
    if (f * 100 / n > 25) return 4;
    if (c * 100 / n > 74) return f > 0 ? 5 : 2;
    return 3;
}

// 4 takes both sides; a single 4 counts as 3 because the other still works. Without a 4 the larger
// value wins.
int fca_combine_twins(int a, int b) {
    if (a == 4 && b == 4) return 4;
    if (a == 4 || b == 4) return 3;
    return std::max(a, b);
}

namespace {

// Takes the status after the shift by 2 in update_box, not the raw code; 1 there stands for a code
// outside the known range.
int log_condition_of(int status) {
    switch (status) {
    case 3: case 8: case 9: case 11: return 4;
    case 5: case 6: case 7: case 10: case 12: case 13: case 14: return 3;
    case 1: return 1;
    default: return 2;
    }
}

// The ranges are moved, not kept in order: 0-4 become 3-7, 5-9 become 12-16 and 16-19 become 8-11.
// Codes without a mapping give 1.
int accel_error_code(int code) {
    if (code <= 4) return code + 3;
    if (code <= 9) return code + 7;
    if (code >= 16 && code <= 19) return code - 8;
    if (code == 20) return 17;
    if (code == 21) return 19;
    if (code == 22) return 20;
    return 1;
}

// Sense accelerator (0xC1) into the controller's accel row.
int read_accelerator(fca_box_path &p, fca_box &box, fca_box_controller &c) {
    std::vector<std::uint8_t> a;
    if (int rc = command(p.handle, 0xC1, 0, 0, 0, 0, 0, a, 512); rc != 0) return rc;
    fca_accel_row &r = c.accel;
    r.write_cache = le16(a.data(), 6);
    r.read_cache = le16(a.data(), 4);
    r.total_memory = le16(a.data(), 38);
    const std::uint32_t st = le32(a.data(), 32);
    // With this byte set the state bits are not evaluated for the status, and box.accel_map keeps
    // its earlier value.
    if (a[8]) {
        r.status = 2;
    } else {
        const int low = st & 7;
        r.status = low == 1 ? 3 : low == 2 ? 4 : low == 4 ? 5 : 1;
        // The answer's bits are inverted, so a set bit in accel_map makes update_box report
        // accel_use 3 for that logical drive.
        box.accel_map = ~le32(a.data(), 0);
    }
    r.bad_data = st & 0x10 ? 3 : 2;
    r.error_code = st & 6 ? accel_error_code(le16(a.data(), 36)) : 2;
    r.read_errors = le16(a.data(), 44);
    r.write_errors = le16(a.data(), 46);
    r.battery = fca_battery_status(le16(a.data(), 40), le16(a.data(), 42), le16(a.data(), 208));
    // Tested from worst to best, so a failed battery or status 5 outweighs everything else in the
    // row.
    if (r.battery == 4 || r.status == 5) r.condition = 4;
    else if (r.battery == 3 || r.battery == 5 || r.bad_data == 3 || r.status == 4) r.condition = 3;
    else r.condition = r.battery == 1 || r.status == 1 || r.status == 2 ? 1 : 2;
    return 0;
}

// Drive monitoring pages 0 and 1 (0xA0) and threshold flags (0xA4): read once in a node's life.
void read_monitoring(fca_handle *h, fca_phy_drive &p) {
    // Marked before the commands run, so a drive that refuses them is not asked again on each
    // pass.
    p.monitoring_read = true;
    if (p.mon_flag != 2) return;
    std::vector<std::uint8_t> p0, p1, fl;
    const bool have0 = command(h, 0xA0, 0, p.number, 0, 2, 0, p0, 256) == 0;
    const bool have1 = command(h, 0xA0, 0, p.number, 1, 2, 0, p1, 256) == 0;
    const bool flags = command(h, 0xA4, 0, p.number, 0, 0, 0, fl, 128) == 0;
    for (int i = 0; i < 3; ++i) {
        const int at = 136 + 2 * i;
        // Page 1 gives the value under test and page 0 its starting point, or 0 if that page
        // failed. Bit 13 of the flag word enables the test; without page 1 or the flags the result
        // is 255.
        p.tests[i] = have1 && flags ? fca_functional_test(le16(p1.data(), at), have0 ? le16(p0.data(), at) : 0,
                                                          p.raw_thresholds[i], (le16(fl.data(), 32 + 2 * i) >> 13) & 1)
                                    : 255;
    }
    if (have1) p.spinup = le16(p1.data(), 132);
    if (have0) {
        const std::uint8_t *a = p0.data();
        // Item offsets step by 4 from 528, so 532 is counter 1 and the highest used, 656, is
        // counter 32. A new entry needs an offset of that form within the array.
        auto put = [&](int item_offset, std::int32_t v) { p.counters[(item_offset - 528) / 4] = v; };
        const std::uint32_t minutes = le32(a, 68);
        // Minutes become whole hours, 125 giving 2; all bits set means no value and is stored as
        // -1.
        put(532, minutes == 0xFFFFFFFFu ? -1 : std::int32_t(minutes / 60));
        const struct { int from, to; } wide[] = {{72, 540}, {76, 536}, {80, 560}, {84, 564}, {96, 548},
                                                 {100, 544}, {104, 568}, {108, 572}, {112, 556}, {116, 552},
                                                 {120, 580}, {124, 576}, {146, 528}, {166, 616}, {178, 656},
                                                 {182, 628}};
        for (const auto &w : wide) put(w.to, std::int32_t(le32(a, w.from)));
        const struct { int from, to; } narrow[] = {{152, 600}, {158, 604}, {160, 608}, {162, 612}, {198, 632},
                                                   {200, 636}, {202, 640}, {204, 644}, {206, 648}};
        for (const auto &n : narrow) put(n.to, le16(a, n.from));
        // Page 0 also carries the identity texts, used only where identify left them empty.
        if (p.serial.empty()) p.serial = fca_field_text(a, 0, 20);
        if (p.model.empty()) p.model = fca_field_text(a, 28, 40);
        if (p.firmware.empty()) p.firmware = fca_field_text(a, 20, 8);
    }
    const int words[5] = {40, 28, 32, 34, 36};
    for (int i = 0; i < 5; ++i) {
        const std::uint16_t w = flags ? le16(fl.data(), words[i]) : 0;
        // Bit 13 clear gives 3, also used when the flags could not be read. With it set, bit 12
        // decides between 2, which physical_status turns into status 4, and 1.
        p.indicators[i] = !(w & 0x2000) ? 3 : w & 0x1000 ? 2 : 1;
    }
}

// Every pass: failure prediction and the failure code from identify physical drive (0x15).
int physical_prediction(fca_handle *h, fca_phy_drive &p) {
    // Both results are reset before the command, so a failure does not leave last pass's
    // prediction standing.
    p.failure_code = 0;
    p.prediction = 1;
    std::vector<std::uint8_t> a;
    if (int rc = command(h, 0x15, 0, 0, 0, 0, p.number, a, 1536); rc != 0) return rc;
    if (p.prefail == 3) p.prediction = a[104] & 0x0A ? 3 : 2;
    // Relies on p.failed for the current pass, which update_box sets before calling this.
    if (p.failed) p.failure_code = a[102];
    return 0;
}

int physical_status(const fca_phy_drive &p, bool used) {
    // The order is the precedence: failed hides a tripped indicator, which hides a prediction.
    // Whether a logical drive uses the disk counts only when none of them applies.
    if (p.failed) return 6;
    for (int v : p.indicators)
        if (v == 2) return 4;
    if (p.prediction == 3) return 5;
    return used ? 3 : 2;
}

// Status 2, a healthy drive that no logical drive uses, gives 1, so it does not raise the box's
// physical condition; only a used healthy drive gives 2.
int physical_condition_of(int status) {
    switch (status) {
    case 6: return 4;
    case 4: case 5: return 3;
    case 1: case 2: return 1;
    default: return 2;
    }
}

int update_box(fca_box_path &p, const std::uint8_t *ic, int *result) {
    fca_box &box = *p.box;
    fca_box_controller &c = box.controller[p.slot & 1];
    // Collects the extremes over all paths to this controller, starting from the 255 and 0 that
    // update_fca_lists sets. States 2 and 3 together give status 5, all 3 gives 4 and all 2 gives
    // 2; the status is revised as each path comes in.
    c.low_state = std::min(c.low_state, p.state);
    c.high_state = std::max(c.high_state, p.state);
    const fca_box_controller &partner = box.controller[(p.slot & 1) ^ 1];
    if (c.high_state == 3 && c.low_state == 3) {
        c.status = 4;
        c.role = partner.present && partner.role == 4 ? 3 : 4;
    } else {
        c.status = c.high_state == 3 ? 5 : 2;
    }
    // The first answering path of a pass does the controller's detailed collection; further paths
    // add only their state. For a path that does not answer, ic is all zeros and must not be used.
    const bool first = p.state == 2 && !c.updated;
    if (first) {
        c.updated = true;
        box.time = le32(ic, 49);
        box.redundant = ic[106] == 1 || ic[106] == 2;
        c.redundancy_type = ic[106] == 1 ? 3 : ic[106] == 2 ? 4 : 2;
        // Codes 0-10 are shifted by 2, so 3 becomes 5; larger ones become 1.
        c.redundancy_error = ic[108] < 11 ? ic[108] + 2 : 1;
        c.standby = !active_controller(ic);
        c.role = c.standby ? 4 : 3;
        if (!c.standby) {
            // The old bytes must be saved before the new ones overwrite them, so that the two can
            // be compared across passes.
            std::memcpy(c.state86_previous, c.state86, 16);
            std::memcpy(c.state86, ic + 86, 16);
        }
        std::vector<std::uint8_t> params;
        if (int rc = command(p.handle, 0x64, 0, 0, 0, 0, 0, params, 512); rc != 0) {
            if (*result == 0) *result = rc;
        } else {
            auto priority = [](int v) { return v == 0 ? 2 : v == 64 ? 3 : v == 118 || v == 128 ? 4 : 1; };
            c.rebuild_priority = priority(params[14]);
            c.expand_priority = priority(params[15]);
            std::string name = fca_field_text(params.data(), 82, 32);
            if (name.empty()) name = box.serial;
            // The new name is not stored here. The flag leads to a rebuild request, and
            // discover_path then takes the name over.
            if (name != box.name) box.rename = true;
        }
        if (int rc = read_accelerator(p, box, c); rc != 0 && *result == 0) *result = rc;
        // A partner in state 2 has no path of its own, so its row is filled from this controller's
        // values: the settings once, and status and role on every pass.
        if (fca_box_controller &o = box.controller[(p.slot & 1) ^ 1]; o.present && o.record_state == 2) {
            if (!o.partner_filled) {
                o.redundancy_type = c.redundancy_type;
                o.redundancy_error = c.redundancy_error;
                o.rebuild_priority = c.rebuild_priority;
                o.expand_priority = c.expand_priority;
                o.blink_time = -1;
                o.partner_filled = true;
                o.accel = fca_accel_row{};
                o.accel.status = 3;
                o.accel.write_cache = c.accel.write_cache;
                o.accel.read_cache = c.accel.read_cache;
                o.accel.total_memory = c.accel.total_memory;
            }
            o.status = 4;
            o.role = c.role == 3 ? 4 : 3;
            o.condition = o.accel.condition == 4 ? 3 : 4;
        }
    }
    c.condition = c.status == 4 || c.status == 3 ? 4 : c.status == 5 ? 3 : c.status == 1 ? 1 : 2;
    if (c.accel.condition == 4) c.condition = 3;
    else c.condition = std::max(c.condition, c.accel.condition);
    const fca_box_controller &a = box.controller[0], &b = box.controller[1];
    // With both controllers listed, the box is at 4 only if both are; one at 4 leaves it at 3.
    if (a.present && b.present)
        box.controller_condition = a.condition == 4 && b.condition == 4 ? 4
                                   : (a.condition == 4 || b.condition == 4) ? 3
                                                                             : std::max(a.condition, b.condition);
    else
        box.controller_condition = c.condition;
    // Drive status is collected once a pass, through the first answering path of an active
    // controller. When none answers, the drives keep the values of the last pass.
    if (first && !c.standby) {
        box.failed.reset();
        std::vector<bool> spare_seen(256, false);
        std::vector<std::uint8_t> blink;
        const bool blink_ok = command(p.handle, 0x17, 0, 0, 0, 0, 0, blink, 512) == 0;
        const std::int32_t duration = std::int32_t(le32(blink.data(), 0));
        const std::int32_t elapsed = std::int32_t(le32(blink.data(), 4));
        // A duration of 0 gives -2. Otherwise it is the time left: 600 with 200 elapsed gives 400,
        // and 700 elapsed gives 0.
        const std::int32_t remaining = duration == 0 ? -2 : elapsed > duration ? 0 : duration - elapsed;
        std::vector<std::uint8_t> st;
        int worst_ld = 1;
        fca_drive_set pass_in_use;
        for (auto &ld : box.logical) {
            ld.accel_use = box.accel_map & (1u << ((ld.number - 1) & 31)) ? 3 : 4;
            const int rc = command(p.handle, 0x12, ld.number - 1, 0, 0, 0, 0, st, 1024);
            if (rc != 0) {
                if (*result == 0) *result = rc;
                continue;
            }
            ld.status_code = st[0] < 13 ? st[0] : 0xFF;
            // Shifted by 2 like the error codes above, so raw 5 is status 7 and raw 10 is status
            // 12; raw values from 13 on become 1.
            const int status = st[0] < 13 ? st[0] + 2 : 1;
            ld.percent_rebuilt = ld.rebuilding = 255;
            if (status == 7 || status == 12) {
                // The two operations count against different totals: status 7 against the
                // configuration's total, status 12 against the drive's blocks.
                ld.percent_rebuilt =
                    fca_percent_rebuilt(le32(st.data(), 421), status == 7 ? ld.config_total : ld.blocks);
                if (status == 7) ld.rebuilding = box.wide ? st[987] : st[425];
            }
            // Compares the bit with the last pass; change_seen keeps the very first reading from
            // counting as a change.
            if (const int bit = st[498] & 1; ld.change_seen && bit != ld.change_bit) box.rename = true;
            ld.change_bit = st[498] & 1;
            ld.change_seen = true;
            const fca_drive_set failed = drive_map(box, st.data(), 1, 539);
            box.failed |= failed;
            ld.in_use = drive_map(box, st.data(), 494, 827);
            pass_in_use |= ld.in_use;
            const fca_drive_set inactive = drive_map(box, st.data(), 490, 811);
            for (auto &sp : box.spares) {
                if (!has(ld.spare_mask, sp.number)) continue;
                int v, percent = 255;
                if (has(failed, sp.number)) v = 3;
                else if (status == 7 && ld.rebuilding == sp.number && ld.percent_rebuilt != 255)
                    v = 4, percent = ld.percent_rebuilt;
                else if (has(inactive, sp.number)) v = 2;
                else v = 5;
                // A spare can serve several logical drives and shows its weightiest status: 3,
                // then 4, 5 and 2. The first logical drive of the pass replaces last pass's value
                // outright; after that a 5 yields to a 4 but not to a 2.
                auto rank = [](int x) { return x == 3 ? 4 : x == 4 ? 3 : x == 5 ? 2 : 1; };
                const std::size_t n = std::size_t(sp.number & 0xFF);
                if (!spare_seen[n] || rank(v) > rank(sp.status)) {
                    sp.status = v;
                    sp.percent = percent;
                    // the drive an active or building spare replaces
                    const int replaced = box.wide ? st[843 + (sp.number & 0x7F)] : st[(499 + sp.number) & 1023];
                    // Stays -1 for a failed or inactive spare, which replaces no drive.
                    sp.replaced_bus = sp.replaced_bay = -1;
                    if (v == 3 || v == 2) {
                    } else if (box.wide) {
                        for (const auto &pd : box.physical)
                            if (pd.number == replaced) sp.replaced_bus = pd.bus, sp.replaced_bay = pd.bay;
                    } else if (replaced < 32 && replaced != 0xFF) {
                        // Narrow numbers convert directly: drive 9 is bus 2, bay 2.
                        sp.replaced_bus = replaced / 7 + 1, sp.replaced_bay = replaced % 7;
                    }
                }
                spare_seen[n] = true;
            }
            std::vector<std::uint8_t> cfg;
            if (int rc = command(p.handle, 0x50, ld.number - 1, 0, 0, 0, 0, cfg, 512); rc != 0) {
                if (*result == 0) *result = rc;
            } else {
                ld.fault_tolerance = fault_tolerance_of(le16(cfg.data(), 12));
                // Blocks to KiB: 128 blocks of 512 bytes give 64.
                ld.stripe_kib = std::uint32_t(le16(cfg.data(), 50)) * ld.block_size / 1024;
                if (drive_map(box, cfg.data(), 52, 114) != ld.spare_mask) box.rename = true;   // asks for a rebuild
            }
            worst_ld = std::max(worst_ld, log_condition_of(status));
        }
        box.logical_condition = worst_ld;
        // the spares no other logical drive has in use
        for (auto &ld : box.logical) {
            // The exclusive-or leaves the drives in use by others alone. With spares 5 and 6, 5 in
            // use here and 6 elsewhere, only 5 remains available. It needs the complete union,
            // hence a second loop.
            ld.available = numbers_of(ld.spare_mask & ~(ld.in_use ^ pass_in_use));
            ld.available_set = true;
        }
        int worst_pd = 1;
        for (auto &pd : box.physical) {
            bool used = false;
            for (const auto &ld : box.logical) used = used || has(ld.member_mask, pd.number);
            // Failure flag, monitoring and prediction are all inputs of physical_status, so they
            // must be set before it is called.
            pd.failed = has(box.failed, pd.number);
            if (!pd.monitoring_read) read_monitoring(p.handle, pd);
            if (int rc = physical_prediction(p.handle, pd); rc != 0 && *result == 0) *result = rc;
            pd.status = physical_status(pd, used);
            pd.condition = physical_condition_of(pd.status);
            worst_pd = std::max(worst_pd, pd.condition);
            pd.blink_time = !blink_ok ? -1 : blink[8 + pd.number] ? remaining : 0;
        }
        box.physical_condition = worst_pd;
        // Spares that no logical drive reported on in this pass go back to idle.
        for (auto &sp : box.spares)
            if (!spare_seen[std::size_t(sp.number & 0xFF)]) sp.status = 2, sp.percent = 255;
        for (auto &ld : box.logical) {
            if (!blink_ok) {
                ld.blink_time = -1;
                continue;
            }
            bool same = true;
            // The lit drives must be exactly the members and spares of this logical drive. One
            // dark member or one lit stranger makes the time 0.
            const fca_drive_set mine = ld.member_mask | ld.spare_mask;
            if (box.wide) {
                for (int port = 0; port < box.ports; ++port)
                    for (int t = 0; t < box.per_port; ++t) {
                        const int d = 0x80 | port << 4 | t;
                        same = same && has(mine, d) == (blink[std::size_t(8 + d)] != 0);
                    }
            } else {
                for (int d = 0; d < 32; ++d) same = same && has(mine, d) == (blink[std::size_t(8 + d)] != 0);
            }
            ld.blink_time = same ? remaining : 0;
        }
        bool all_set = !box.physical.empty(), all_same = true;
        for (const auto &pd : box.physical) {
            all_set = all_set && blink[8 + pd.number];
            all_same = all_same && (blink[8 + pd.number] != 0) == (blink[8 + box.physical[0].number] != 0);
        }
        if (!blink_ok || (box.physical.empty() && box.model != 8)) c.blink_time = -1;
        else c.blink_time = all_same && all_set ? remaining : 0;
        if (box.env_flags & FCA_BACKPLANE_PROCESSOR) fca_backplane_status(p.handle, box, &box.backplane_news);
        if (box.env_flags & FCA_ENV_PROCESSOR) fca_environment_pages(p.handle, box);
    }
    if (box.backplane_news) box.rename = true, box.backplane_news = 0;   // asks for a rebuild
    int overall = std::max({1, box.controller_condition, box.logical_condition, box.power_condition,
                            box.fan_condition, box.temp_condition, box.backplane_condition});
    // Failed disks alone do not put the whole box at 4; they count as 3 here.
    overall = std::max(overall, box.physical_condition == 4 ? 3 : box.physical_condition);
    box.condition = overall;
    return 0;
}

// A changed configuration signature (identify controller 54-69) rediscovers the box's physical drives.
int check_signature(FcaList *list, fca_box_path &p, const std::uint8_t *ic) {
    fca_box &box = *p.box;
    std::array<std::uint8_t, 16> sig;
    std::memcpy(sig.data(), ic + 54, 16);
    auto &cached = list->signatures[box.chassis_index];
    if (cached == sig) return 0;
    cached = sig;
    // The same bytes hold the wide image of present drives, which is why a change in them calls
    // for a new drive list. Logical drives are not asked again; the used and spare sets of the
    // last discovery are reused.
    box.present = drive_map(box, ic, 18, 54);
    if (int rc = discover_physical(p.handle, box, box.present | box.used); rc != 0) return rc;
    discover_spares(box, box.spare_union);
    return 0;
}

// The attachment row of one box path.
void add_attachment(FcaList *list, const fca_host &h, const fca_box_path &p) {
    const fca_box &box = *p.box;
    if (box.connection_type == 2) {
        fca_fibre_attach a;
        a.host = h.number;
        a.device_index = box.chassis_index;
        a.device_port = (p.slot & 1) + 1;
        // Computed from the fields above, so it comes after them. upper_bound then keeps the rows
        // sorted by index, with equal ones in order of arrival.
        a.index = fca_fibre_attach_index(a.host, a.host_port, a.device_type, a.device_index, a.device_port);
        auto &v = list->fibre_attachments;
        v.insert(std::upper_bound(v.begin(), v.end(), a.index,
                                  [](std::uint32_t x, const fca_fibre_attach &y) { return x < y.index; }),
                 a);
        return;
    }
    std::uint8_t address[3];
    // Other connection types, and boxes whose address cannot be read, get no row.
    if (box.connection_type != 3 || fca_box_address(p.handle, address) != 0) return;
    fca_scsi_attach a;
    a.slot = h.slot;
    a.bus = address[0];
    a.target = address[1];
    a.chassis_index = box.chassis_index;
    a.io_slot = p.io_slot;
    a.state = p.state;
    a.condition = p.state == 2 ? 2 : p.state == 3 ? 4 : 1;
    a.index = fca_scsi_attach_index(a.slot, a.bus, a.target, a.lun);
    auto &v = list->scsi_attachments;
    v.insert(std::upper_bound(v.begin(), v.end(), a.index,
                              [](std::uint32_t x, const fca_scsi_attach &y) { return x < y.index; }),
             a);
}

}  // namespace

int update_fca_lists(FcaList *list) {
    int result = 0;
    list->fibre_attachments.clear();
    list->scsi_attachments.clear();
    // Starting values for the minimum and maximum that the paths build up, and the mark that lets
    // the first answering path collect again.
    for (fca_box *b : list->boxes)
        for (auto &c : b->controller) c.low_state = 255, c.high_state = 0, c.updated = false;
    std::vector<std::vector<int>> box_lists;
    for (auto &h : list->hosts) {
        fca_controller_identify(h.handle, &h.record, 0);
        h.condition = h.record.state == 2 ? 2 : h.record.state == 3 ? 4 : 1;
        h.overall = 1;
        std::vector<int> boxes;
        for (auto &p : h.paths) {
            if (!p.box) continue;
            p.state = fca_box_responds(p.handle) ? 2 : 3;
            std::vector<std::uint8_t> ic(512, 0);
            if (p.state == 2) {
                // This failure ends the pass at once, unlike those kept in result while the loop
                // goes on.
                if (int rc = command(p.handle, 0x11, 0, 0, 0, 0, 0, ic, 512); rc != 0) return rc;
                if (int rc = check_signature(list, p, ic.data()); rc != 0 && result == 0) result = rc;
            }
            // Kept sorted, so two hosts that reach the same boxes in a different order still
            // compare equal below; at most 36 are compared.
            if (boxes.size() < 36)
                boxes.insert(std::upper_bound(boxes.begin(), boxes.end(), p.box->chassis_index), p.box->chassis_index);
            update_box(p, ic.data(), &result);
            add_attachment(list, h, p);
            // All reasons for a rebuild found in update_box arrive through this one flag, which is
            // cleared once passed on.
            if (p.box->rename) list->rebuild_request = 1, p.box->rename = false;
            h.overall = std::max(h.overall, p.box->condition);
        }
        box_lists.push_back(boxes);
    }
    // Hosts with equal box lists count as twins. If one is at 4 and the other at 2, each takes 3,
    // since the boxes are still reachable through the other host; conditions of the boxes
    // themselves are not lowered.
    for (std::size_t i = 0; i < list->hosts.size(); ++i) {
        int value = list->hosts[i].condition;
        for (std::size_t j = 0; j < list->hosts.size(); ++j)
            if (j != i && box_lists[j] == box_lists[i])
                value = fca_combine_twins(list->hosts[i].condition, list->hosts[j].condition);
        list->hosts[i].overall = std::max(list->hosts[i].overall, value);
    }
    list->mib_condition = 1;
    for (const auto &h : list->hosts) list->mib_condition = std::max(list->mib_condition, h.overall);
    return result;
}
