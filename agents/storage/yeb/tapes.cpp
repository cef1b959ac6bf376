// The tape drives and libraries behind the tape-capable array controllers:
// discovery by the non-disk device maps, identity, the drive status and
// counters from log pages, the library element scan and the rescan.
#include "agents/storage/yeb/yeb_objects.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "framework/log.h"
#include "vnl/byte_fields.h"

// Kept in ascending slot order by tape_add_controller, one record per slot.
std::vector<tape_controller *> tape_controllers;

namespace {

bool tape_capable(std::uint32_t board) {
    static const std::uint32_t kBoards[] = {0x59CC4040, 0x59CC4070, 0x59CC4080, 0x59CC4082, 0x59CC4083, 0x59CC4091,
                                            0x59CC409A, 0x59CC409B, 0x59CC409C, 0x59CC409D, 0x4D2A3223};
    for (std::uint32_t b : kBoards)
        if (b == board) return true;
    return false;
}

// The rest of the block is zero, so the callers below set just the command bytes they need.
scsi_request request(int bus, int target, int lun) {
    scsi_request r{};
    r.bus = (std::uint8_t)bus, r.target = (std::uint8_t)target, r.lun = (std::uint8_t)lun;
    return r;
}

// Vendor (8) and product (16) joined, blanks at the end of each cut.
void join_name(char *name, std::size_t size, const std::uint8_t *identity) {
    // One byte more than each field, so both stay terminated when the device fills them
    // completely.
    char vendor[9] = {}, product[17] = {};
    std::memcpy(vendor, identity + 8, 8);
    std::memcpy(product, identity + 16, 16);
    for (char *c : {vendor, product})
        for (char *p = c; *p; ++p)
            if ((unsigned char)*p < ' ') *p = ' ';
    trim_trailing_blanks(vendor);
    trim_trailing_blanks(product);
    std::snprintf(name, size, "%s %s", vendor, product);
    trim_trailing_blanks(name);
}

// The serial is left empty when the page can't be read. The caller's array must hold 65 bytes.
void read_serial(const long *h, int bus, int target, char *serial) {
    std::uint8_t page[68] = {};
    serial[0] = 0;
    if (scsi_inquiry(h, bus, target, 0, 0x80, page, sizeof page) != 0) return;
    // The page buffer has 4 header bytes and room for 64 more, whatever length the device claims.
    const int n = page[3] > 64 ? 64 : page[3];
    std::memcpy(serial, page + 4, (std::size_t)n);
    serial[n] = 0;
    trim_trailing_blanks(serial);
}

// Identity: page 0xCC of the maker when the standard data announces it.
bool identity(const long *h, int bus, int target, const std::uint8_t *standard, std::uint8_t *out, int *subtype) {
    std::memcpy(out, standard, 96);
    if ((standard[41] & 0x0F) != 0x0C) return false;
    std::uint8_t cc[96] = {};
    if (scsi_inquiry(h, bus, target, 0, 0xCC, cc, sizeof cc) != 0 || !maker_vendor(reinterpret_cast<char *>(cc + 8)))
        return false;
    std::memcpy(out, cc, 96);
    *subtype = standard[43];
    return true;
}

// Outputs keep their earlier values when the identify command fails. A caller passing a null
// protocol, as for libraries, stays with protocol 2 and so gets width and speed.
void link_values(tape_controller *c, int bus, int target, int *width, int *speed, int *protocol, int *link_rate) {
    std::uint8_t *id = nullptr;
    if (zalloc(1536, reinterpret_cast<void **>(&id)) != 0) return;
    // Drive numbers step by 16 per bus and start at 0x80 when the board has bus parameters: bus 1,
    // target 5 is 21 + 128 = 149.
    const int drive = bus * 16 + target + (c->no_bus_parameters ? 0 : 0x80);
    if (tape_identify_pdrive(c->handle, drive, id) == 0) {
        const std::uint8_t b103 = id[103];
        int proto = 2;
        if (protocol && (b103 & 2)) proto = id[120] == 0 ? 2 : id[120] == 1 ? 3 : id[120] == 2 ? 4 : 1;
        if (protocol && (b103 & 2)) *protocol = proto;
        if (proto == 2) {
            *width = b103 & 4 ? 3 : 2;
            *speed = !(b103 & 8) ? 2 : (id[106] & 1) ? 6 : (b103 & 0x80) ? 5 : (b103 & 0x40) ? 4 : 3;
        } else if (link_rate) {
            *link_rate = id[1224] == 8 ? 2 : id[1224] == 9 ? 3 : *link_rate;
        }
    }
    zfree(id);
}

void fill_tape_drive(tape_controller *c, tape_drive *d, int bus, int target, const std::uint8_t *standard,
                     const std::uint8_t *params) {
    d->slot = c->slot, d->bus = bus, d->target = target, d->lun = 0;
    std::snprintf(d->location, sizeof d->location, "%s", c->location);
    // The counter index numbers buses from 1, while d->bus stays 0-based for addressing commands.
    d->counter_index[0] = bus + 1, d->counter_index[1] = target, d->counter_index[2] = 0, d->counter_index[3] = c->slot;
    if (params[36]) {
        // Each bus has a 16-bit word from offset 216, one bit per target: bus 1, target 5 is bit 5
        // of the word at 218.
        if (target < 16 && le16(params, 216 + 2 * bus) >> target & 1) {
            // The value 2 makes drive_status compare the bay word on later passes, so the word
            // read here is the baseline.
            d->hot_plug = 2;
            d->bay_word = le16(params, 41 + 2 * target);
            d->placement = params[28] == 'E' ? 3 : params[28] == 'I' ? 2 : 1;
        } else {
            d->hot_plug = 3;
        }
    }
    std::uint8_t id[96];
    d->maker = identity(c->handle, bus, target, standard, id, &d->firmware_subtype);
    join_name(d->name, sizeof d->name, id);
    std::memcpy(d->firmware, id + 32, 4);
    d->firmware[4] = 0;
    d->type = model_code(d->name);
    read_serial(c->handle, bus, target, d->serial);
    if (d->type == 12 || d->type == 18) {
        std::uint8_t mode[36] = {};
        if (scsi_mode_sense(c->handle, bus, target, 1, 0x1D, mode, sizeof mode) == 0) d->magazine = mode[12] << 8 | mode[13];
    }
    link_values(c, bus, target, &d->width, &d->speed, &d->protocol, &d->link_rate);
}

void fill_tape_library(tape_controller *c, tape_library *l, int bus, int target, const std::uint8_t *standard) {
    // A library stores its bus from 1, so later commands to it must take 1 off again.
    l->slot = c->slot, l->bus = bus + 1, l->target = target, l->lun = 0;
    std::snprintf(l->location, sizeof l->location, "%s", c->location);
    std::uint8_t id[96];
    int subtype = 0;
    l->maker = identity(c->handle, bus, target, standard, id, &subtype);
    join_name(l->name, sizeof l->name, id);
    std::memcpy(l->firmware, id + 32, 4);
    l->firmware[4] = 0;
    read_serial(c->handle, bus, target, l->serial);
    // The scan waits for DatpUpdateArrayTape, when the drives it has to match by serial are known.
    l->scan_pending = true;
    link_values(c, bus, target, &l->width, &l->speed, nullptr, nullptr);
}

void read_bus(tape_controller *c, int bus, std::uint8_t *params) {
    std::memset(params, 0, 512);
    // Cleared again after a failure, since a partly filled buffer could pass the params[36] test
    // of the callers.
    if (c->no_bus_parameters || tape_sense_bus(c->handle, bus, params) != 0) std::memset(params, 0, 512);
}

void probe_tape_device(tape_controller *c, int bus, int target, const std::uint8_t *params) {
    std::uint8_t standard[96] = {};
    if (scsi_inquiry(c->handle, bus, target, 0, -1, standard, sizeof standard) != 0) return;
    const int type = standard[0] & 0x1F;
    auto key = [](int s, int b, int t, int l) { return std::make_tuple(s, b, t, l); };
    if (type == 1) {
        for (tape_drive *d : c->drives)
            if (d->bus == bus && d->target == target) return;   // same path: dropped
        auto *d = new tape_drive();
        fill_tape_drive(c, d, bus, target, standard, params);
        // Inserted before the first greater key, which keeps the list sorted by slot, bus, target
        // and LUN.
        auto at = std::find_if(c->drives.begin(), c->drives.end(), [&](tape_drive *x) {
            return key(x->slot, x->bus, x->target, x->lun) > key(d->slot, d->bus, d->target, d->lun);
        });
        c->drives.insert(at, d);
    } else if (type == 8) {
        for (tape_library *l : c->libraries)
            if (l->bus == bus + 1 && l->target == target) return;
        auto *l = new tape_library();
        fill_tape_library(c, l, bus, target, standard);
        auto at = std::find_if(c->libraries.begin(), c->libraries.end(), [&](tape_library *x) {
            return key(x->slot, x->bus, x->target, x->lun) > key(l->slot, l->bus, l->target, l->lun);
        });
        c->libraries.insert(at, l);
    }
}

void scan_new(tape_controller *c, const std::uint16_t *map) {
    std::uint8_t params[512];
    const int buses = c->buses > 8 ? 8 : c->buses;
    for (int b = 0; b < buses; ++b) {
        // Just bits that are new since the last map are probed: map 0x60 with 0x20 known leaves
        // 0x40, target 6.
        const std::uint16_t fresh = (std::uint16_t)(map[b] & ~c->map[b]);
        if (!fresh) continue;
        read_bus(c, b, params);
        for (int t = 0; t < c->ids && t < 16; ++t)
            if (fresh >> t & 1) probe_tape_device(c, b, t, params);
    }
}

// Element scan of a library of the maker: fewer than 10 elements, read
// within the bytes returned and the buffer.
bool scan_elements(tape_controller *c, tape_library *l) {
    constexpr int kBuffer = 1936;
    std::uint8_t *b = nullptr;
    if (zalloc(kBuffer, reinterpret_cast<void **>(&b)) != 0) return false;
    bool ok = false;
    if (scsi_read_element_status(c->handle, l->bus - 1, l->target, b, kBuffer) == 0) {
        const int elements = b[2] << 8 | b[3];
        const int report = b[5] << 16 | b[6] << 8 | b[7];
        // The byte count excludes the 8-byte header. The smaller of buffer and report bounds the
        // reads below.
        const int end = std::min(kBuffer, 8 + report);
        // With 10 or more elements the result stays false, so the library remains pending and is
        // scanned again at the next rescan.
        if (elements < 10) {
            ok = true;
            const int length = b[10] << 8 | b[11];
            const bool tags = b[9] & 0x80;
            // Volume tags push the identifier 36 bytes further into the descriptor, from 32 to 68
            // in the whole answer.
            const int id_at = tags ? 68 : 32;
            const int room = length - (tags ? 52 : 16);
            // A 36-byte descriptor without tags leaves 20 bytes and a 20-character serial; one of
            // 26 bytes leaves 10 and a 10-character serial.
            const int chars = room > 19 ? 20 : 10;
            l->drive_count = 0;
            // A descriptor length of 0 would put every element at the same place, so nothing is
            // read then.
            for (int e = 0; e < elements && length > 0; ++e) {
                const int at = 16 + e * length;
                const int from = at + id_at - 16;   // the identifier inside the descriptor
                // Ends the scan at the first descriptor that passes the answer. The result is
                // still true and the library is not asked again.
                if (from < 0 || from + chars > end || at + length > end) break;
                char serial[21] = {};
                std::memcpy(serial, b + from, (std::size_t)chars);
                trim_trailing_blanks(serial);
                tape_drive *d = find_drive_by_serial(serial);
                // Serials that match no known drive are skipped, and the list stops growing at 9
                // entries.
                if (!d || l->drive_count >= 9) continue;
                l->drives[l->drive_count++] = d;
                d->library_drive = 2;
            }
        }
    }
    zfree(b);
    return ok;
}

// Page 2 decides between status 5 and 2; pages 3 and 0x3E add counters and cleaning flags. A page
// that fails leaves the values of the previous pass in place.
void drive_status(tape_controller *c, tape_drive *d) {
    std::uint8_t *w = nullptr, *r = nullptr;
    if (zalloc(1024, reinterpret_cast<void **>(&w)) != 0) return;
    if (zalloc(1024, reinterpret_cast<void **>(&r)) != 0) return (void)zfree(w);
    int wl = 1024, rl = 1024;
    if (scsi_log_sense(c->handle, d->bus, d->target, 2, w, &wl) != 0) {
        d->status = 5;
    } else {
        d->status = 2;
        if (scsi_log_sense(c->handle, d->bus, d->target, 3, r, &rl) == 0) {
            tape_counters t{};
            tape_counters_from_pages(&t, w, wl, r, rl);
            d->rewrites = t.rewrites, d->rereads = t.rereads, d->total_errors = t.total_errors;
            d->total_uncorrectable = t.total_uncorrectable, d->total_bytes = t.total_bytes;
            int sl = 1024;
            // The buffer is used a second time, so the write counters must already have been taken
            // from it.
            std::memset(w, 0, 1024);
            if (scsi_log_sense(c->handle, d->bus, d->target, 0x3E, w, &sl) == 0) {
                tape_cleaning_from_page(&t, w, sl);
                d->clean_required = t.clean_required, d->clean_replace = t.clean_replace;
                d->clean_count = t.clean_count;
            }
        }
    }
    if (d->hot_plug == 2) {
        std::uint8_t params[512];
        read_bus(c, d->bus, params);
        if (params[36] && d->target < 16 && le16(params, 216 + 2 * d->bus) >> d->target & 1) {
            const std::uint16_t bay = le16(params, 41 + 2 * d->target);
            // A different bay word is taken as a changed drive: DatpUpdateArrayTape then drops
            // this record and a later rescan probes the target afresh.
            if (bay != d->bay_word) d->removed = true;
            d->bay_word = bay;
        }
    }
    d->condition = tape_condition(d->status, d->clean_required, d->clean_replace);
    zfree(w);
    zfree(r);
}

}  // namespace

// A negative page asks for the standard data. The length must fit the one CDB byte, and 253 and
// above are refused.
int scsi_inquiry(const long *h, int bus, int target, int lun, int page, std::uint8_t *buffer, int length) {
    if (length >= 253) return -1;
    scsi_request r = request(bus, target, lun);
    r.cdb_length = 6;
    r.cdb[0] = 0x12;
    if (page >= 0) r.cdb[1] = 1, r.cdb[2] = (std::uint8_t)page;
    r.cdb[4] = (std::uint8_t)length;
    std::uint32_t n = (std::uint32_t)length;
    return tape_command(h, &r, &n, buffer);
}

// The length goes in as the buffer size and comes back as the usable size.
int scsi_log_sense(const long *h, int bus, int target, int page, std::uint8_t *buffer, int *length) {
    scsi_request r = request(bus, target, 0);
    r.cdb_length = 10;
    r.cdb[0] = 0x4D;
    // The top two bits select cumulative values: page 2 is sent as 0x42.
    r.cdb[2] = (std::uint8_t)(0x40 + page);
    r.cdb[7] = (std::uint8_t)(*length >> 8), r.cdb[8] = (std::uint8_t)*length;
    r.cdb[9] = page == 0x3E ? 0x40 : 0;
    std::uint32_t n = (std::uint32_t)*length;
    const int rc = tape_command(h, &r, &n, buffer);
    if (rc != 0) return rc;
    const int page_length = buffer[2] << 8 | buffer[3];
    // A wrong page or one longer than the buffer still returns 0, but with usable length 0, so the
    // parsers find no parameter.
    if ((buffer[0] & 0x3F) != page || page_length > *length - 4) *length = 0;
    return 0;
}

int scsi_mode_sense(const long *h, int bus, int target, int lun, int page, std::uint8_t *buffer, int length) {
    scsi_request r = request(bus, target, lun);
    r.cdb_length = 6;
    r.cdb[0] = 0x1A;
    // Asks the device to leave out block descriptors, so the mode page follows the header
    // directly.
    r.cdb[1] = 0x08;
    r.cdb[2] = (std::uint8_t)page;
    r.cdb[4] = (std::uint8_t)length;
    std::uint32_t n = (std::uint32_t)length;
    return tape_command(h, &r, &n, buffer);
}

int scsi_read_element_status(const long *h, int bus, int target, std::uint8_t *buffer, int length) {
    scsi_request r = request(bus, target, 0);
    r.cdb_length = 12;
    r.cdb[0] = 0xB8;
    // Volume tags are requested together with element type 4, the data transfer elements.
    r.cdb[1] = 0x14;
    r.cdb[5] = 16;
    // A 24-bit big-endian length: 1936 goes out as 00 07 90.
    r.cdb[7] = (std::uint8_t)(length >> 16), r.cdb[8] = (std::uint8_t)(length >> 8), r.cdb[9] = (std::uint8_t)length;
    std::uint32_t n = (std::uint32_t)length;
    return tape_command(h, &r, &n, buffer);
}

int tape_identify_controller(const long *h, std::uint8_t *buffer) {
    std::uint8_t req[17];
    tape_array_request_for(req, YEB_IDENTIFY_CONTROLLER, 0, 0, 512);
    return tape_array_command(h, req, buffer);
}
int tape_sense_bus(const long *h, int bus, std::uint8_t *buffer) {
    std::uint8_t req[17];
    tape_array_request_for(req, YEB_SENSE_BUS_PARAMETERS, bus, 0, 512);
    return tape_array_command(h, req, buffer);
}
int tape_identify_pdrive(const long *h, int drive, std::uint8_t *buffer) {
    std::uint8_t req[17];
    tape_array_request_for(req, YEB_ID_PDRIVE, 0, drive, 1536);
    return tape_array_command(h, req, buffer);
}

tape_drive *find_drive_by_serial(const char *serial) {
    for (tape_controller *c : tape_controllers)
        for (tape_drive *d : c->drives)
            if (std::strcmp(d->serial, serial) == 0) return d;
    return nullptr;
}

// Returns 0 without a record for a board that has no tapes, and -1 when the slot is already taken.
// The handle is copied, so the caller's array may go away.
int tape_add_controller(const long *handle, int slot, const std::uint8_t *identify, tape_controller **made,
                        const char *location) {
    if (made) *made = nullptr;
    if (!tape_capable(identify_board_id(identify))) return 0;
    for (tape_controller *c : tape_controllers)
        if (c->slot == slot) return -1;
    auto *c = new tape_controller();
    std::memcpy(c->handle, handle, sizeof c->handle);
    c->slot = slot;
    std::snprintf(c->location, sizeof c->location, "%s", location ? location : "");
    std::uint16_t map[8];
    for (int b = 0; b < 8; ++b) map[b] = le16(identify, 86 + 2 * b);
    // With this flag the fixed shape of 8 buses with 16 ids replaces the figures of the answer,
    // and the bus parameters are not asked for.
    if (identify[145] & 0x20) c->buses = 8, c->ids = 16, c->no_bus_parameters = true;
    else c->buses = identify[44], c->ids = identify[53];
    // The new record's map is still zero here, so each named target in range is probed; the map is
    // stored afterwards.
    scan_new(c, map);
    std::memcpy(c->map, map, sizeof map);
    auto at = std::find_if(tape_controllers.begin(), tape_controllers.end(),
                           [&](tape_controller *x) { return x->slot > slot; });
    tape_controllers.insert(at, c);
    if (made) *made = c;
    return 0;
}

// Works in three rounds over the controllers: new devices, pending libraries, then drive status
// and removal. Libraries wait for the whole first round because serials are looked up across
// controllers.
int DatpUpdateArrayTape() {
    for (tape_controller *c : tape_controllers) {
        std::uint8_t id[512] = {};
        // A controller that doesn't answer keeps its old map, so its devices are not probed again
        // later.
        if (tape_identify_controller(c->handle, id) != 0) continue;
        std::uint16_t map[8];
        for (int b = 0; b < 8; ++b) map[b] = le16(id, 86 + 2 * b);
        scan_new(c, map);
        std::memcpy(c->map, map, sizeof map);
    }
    for (tape_controller *c : tape_controllers)
        for (tape_library *l : c->libraries)
            if (l->maker && l->scan_pending && scan_elements(c, l)) l->scan_pending = false;
    for (tape_controller *c : tape_controllers)
        for (auto it = c->drives.begin(); it != c->drives.end();) {
            tape_drive *d = *it;
            if (d->maker) drive_status(c, d);
            if (!d->removed) {
                ++it;
                continue;
            }
            // Clears the target's bit so that the next rescan sees it as new and probes it again.
            if (d->bus < 8) c->map[d->bus] = (std::uint16_t)(c->map[d->bus] & ~(1u << d->target));
            // Libraries point at drives without owning them, so entries are set to null before the
            // delete. The count stays, and readers must expect null entries.
            for (tape_controller *x : tape_controllers)
                for (tape_library *l : x->libraries)
                    for (int i = 0; i < l->drive_count; ++i)
                        if (l->drives[i] == d) l->drives[i] = nullptr;
            it = c->drives.erase(it);
            delete d;
        }
    return 0;
}
