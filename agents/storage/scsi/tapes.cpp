// Sequential-access targets and medium changers: scsi/tapephy and
// scsi/tapecounter objects per tape drive, scsi/tapelib per tape library,
// their identity, error counters, cleaning and library state, and the
// traps 5019, 5008, 5009, 5013, 5014 and 5018.
#include "agents/storage/scsi/scsi_objects.h"

#include "framework/log.h"
#include "vnl/byte_fields.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Tracks the tape drives and tape libraries among a controller's targets and keeps their registry
// objects current. tape_step first confirms presence and creates the records, drives before
// libraries, and then refreshes the details of those that answer. A tape record hangs on the
// context under its target id and holds either a drive's two objects or a library's one.
// Agent-wide tables remember whether an id was seen, so that a loss or return is reported once.
// Refreshing saves the old item values, overwrites them from several SCSI pages, and sends traps
// by comparing the two. The write functions store changed objects afterwards.
constexpr object_item kPhyItems[] = {
    {"vnlTapePhyDrvCntlrIndex", 4, REG_UNSIGNED},     {"vnlTapePhyDrvBusIndex", 4, REG_UNSIGNED},
    {"vnlTapePhyDrvScsiIdIndex", 4, REG_UNSIGNED},    {"vnlTapePhyDrvLunIndex", 4, REG_UNSIGNED},
    {"vnlTapePhyDrvType", 4, REG_UNSIGNED},           {"vnlTapePhyDrvCondition", 4, REG_UNSIGNED},
    {"vnlTapePhyDrvMagSize", 4, REG_UNSIGNED},        {"vnlTapePhyDrvSerialNumber", 64, REG_STRING},
    {"vnlTapePhyDrvCleanReq", 4, REG_UNSIGNED},       {"vnlTapePhyDrvCleanTapeRepl", 4, REG_UNSIGNED},
    {"vnlTapePhyDrvFwSubtype", 4, REG_UNSIGNED},      {"vnlTapePhyDrvName", 128, REG_STRING},
    {"vnlTapePhyDrvCleanTapeCount", 4, REG_UNSIGNED}, {"vnlTapePhyDrvFwRev", 8, REG_STRING},
    {"vnlTapePhyDrvStatus", 4, REG_UNSIGNED},         {"vnlTapePhyDrvHotPlug", 4, REG_UNSIGNED},
    {"vnlTapePhyDrvPlacement", 4, REG_UNSIGNED},
};
enum { PHY_CNTLR, PHY_BUS, PHY_ID, PHY_LUN, PHY_TYPE, PHY_CONDITION, PHY_MAG_SIZE, PHY_SERIAL, PHY_CLEAN_REQ,
       PHY_CLEAN_TAPE, PHY_SUBTYPE, PHY_NAME, PHY_CLEAN_COUNT, PHY_FW, PHY_STATUS, PHY_HOT_PLUG, PHY_PLACEMENT };

constexpr object_item kCounterItems[] = {
    {"vnlTapeCountersCntlrIndex", 4, REG_UNSIGNED},  {"vnlTapeCountersBusIndex", 4, REG_UNSIGNED},
    {"vnlTapeCountersScsiIdIndex", 4, REG_UNSIGNED}, {"vnlTapeCountersLunIndex", 4, REG_UNSIGNED},
    {"vnlTapeCountersReWrites", 4, REG_UNSIGNED},    {"vnlTapeCountersReReads", 4, REG_UNSIGNED},
    {"vnlTapeCountersTotalErrors", 4, REG_UNSIGNED}, {"vnlTapeCountersTotalUncorrectable", 4, REG_UNSIGNED},
    {"vnlTapeCountersTotalBytes", 4, REG_UNSIGNED},
};
// Starts at 4 because the first four items are the controller, bus, id and LUN indexes, which
// make() fills by number in all three tables.
enum { CNT_REWRITES = 4, CNT_REREADS, CNT_ERRORS, CNT_UNCORRECTABLE, CNT_BYTES };

constexpr object_item kLibItems[] = {
    {"vnlTapeLibraryCntlrIndex", 4, REG_UNSIGNED},   {"vnlTapeLibraryBusIndex", 4, REG_UNSIGNED},
    {"vnlTapeLibraryScsiIdIndex", 4, REG_UNSIGNED},  {"vnlTapeLibraryLunIndex", 4, REG_UNSIGNED},
    {"vnlTapeLibraryCondition", 4, REG_UNSIGNED},    {"vnlTapeLibraryStatus", 4, REG_UNSIGNED},
    {"vnlTapeLibraryDoorStatus", 4, REG_UNSIGNED},   {"vnlTapeLibraryStatHours", 4, REG_UNSIGNED},
    {"vnlTapeLibraryStatMoves", 4, REG_UNSIGNED},    {"vnlTapeLibraryName", 128, REG_STRING},
    {"vnlTapeLibrarySerialNumber", 64, REG_STRING},  {"vnlTapeLibraryDriveList", 64, REG_RAW},
    {"vnlTapeLibraryState", 4, REG_UNSIGNED},        {"vnlTapeLibraryTemperature", 4, REG_UNSIGNED},
    {"vnlTapeLibraryRedundancy", 4, REG_UNSIGNED},   {"vnlTapeLibraryHotSwap", 4, REG_UNSIGNED},
    {"vnlTapeLibraryFwRev", 8, REG_STRING},
};
enum { LIB_CNTLR, LIB_BUS, LIB_ID, LIB_LUN, LIB_CONDITION, LIB_STATUS, LIB_DOOR, LIB_HOURS, LIB_MOVES, LIB_NAME,
       LIB_SERIAL, LIB_DRIVES, LIB_STATE, LIB_TEMPERATURE, LIB_REDUNDANCY, LIB_HOT_SWAP, LIB_FW };

constexpr int kSequential = 1, kChanger = 8;
constexpr std::uint8_t kNever = 0, kPresent = 1, kGone = 2;
constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
constexpr int kMaxListDrives = 15;   // 4 bytes each and the end mark inside the 64-byte item
constexpr int kElementAsked = 208;   // READ ELEMENT STATUS allocation length
constexpr int kElementBuffer = 2000;
constexpr int kPage35Asked = 154;
constexpr std::uint16_t kBayHotPlug = 0x0200, kBayPresent = 0x0100, kBayFailedRemoved = 0x4000,
                        kBayRemovedA = 0x1000, kBayRemovedB = 0x2000;

// The low five bits of inquiry byte 0 are the device type; the upper three are masked away. A
// missing target has no type.
bool has_type(const scsi_target_record *t, int type) { return t && (t->inquiry[0] & 0x1F) == type; }
// A result of 34 also counts as an answer whose page can be read. Calls that compare with 0
// directly are stricter.
bool answered(int rc) { return rc == 0 || rc == 34; }

// With debug on and a label given, the dump reads 256 bytes, so even short answers need a buffer
// of that size.
int command(int kind, scsi_controller_context *c, int id, void *buffer, const char *label) {
    const int rc = scsi_command(kind, c, id, buffer);
    if (scsi.debug && label) dump_answer(buffer, label, rc);
    return rc;
}

// The unit serial number page's text, cut at its page length.
void serial_text(const std::uint8_t *page, char out[65]) {
    std::memset(out, 0, 65);
    // Byte 3 is the page length. A length of 200 is cut to 64, which leaves the last byte of `out`
    // as the terminator.
    const int n = page[3] < 64 ? page[3] : 64;
    std::memcpy(out, page + 4, (std::size_t)n);
}

void set_serial(registry_object *o, int item, const std::uint8_t *page) {
    char text[65];
    serial_text(page, text);
    put_item_text(o, item, text, std::strlen(text));
}

// Name (vendor and product) and firmware revision from the identification page 0xCC.
void set_identity(registry_object *o, int name_item, int fw_item, const std::uint8_t *page) {
    char name[25] = {}, fw[5] = {};
    std::memcpy(name, page + 8, 24);
    // A NUL inside the field would cut the name short, and one at the end would stop trim_blanks
    // at once, so NULs become blanks first.
    for (char &ch : name)
        if (ch == '\0') ch = ' ';
    name[24] = '\0';
    trim_blanks(name, 24);
    std::memcpy(fw, page + 32, 4);
    put_item_text(o, name_item, name, std::strlen(name));
    put_item_text(o, fw_item, fw, strnlen(fw, 4));
}

// Names the object by slot, bus, id and LUN 0: slot 2, bus 1, id 5 gives "scsi/tapephy.2.1.5.0".
// Writes the same four numbers to items 0 to 3, so each table passed in must begin with them. On
// failure returns null and leaves `slot` unattached.
registry_object *make(scsi_controller_context *c, const char *base, int id, const object_item *items, int count,
                      stored_object *slot) {
    const std::uint32_t s = get_item32(c->controller.object, 3), bus = get_item32(c->controller.object, 1);
    char path[64];
    std::snprintf(path, sizeof path, "%s.%d.%d.%d.%d", base, (int)s, (int)bus, id, 0);
    registry_object *o = scsi_create(path, 4, items, count);
    if (!o) return nullptr;
    put_item32(o, 0, s);
    put_item32(o, 1, bus);
    put_item32(o, 2, (std::uint32_t)id);
    put_item32(o, 3, 0);
    stored_attach(slot, o);
    return o;
}

// The record is not yet on the context. The caller hangs it there once its objects exist, and
// deletes it otherwise.
scsi_tape_record *new_record(scsi_controller_context *c, int id) {
    auto *r = new (std::nothrow) scsi_tape_record();
    if (!r) {
        log_message(stderr, SCSI_MSG_NO_MEMORY);
        return nullptr;
    }
    r->context = c;
    r->id = id;
    r->target = c->targets[id];
    return r;
}

// Takes the status from the object, so the caller writes and stores the new value first.
void status_trap(scsi_tape_record *r) {
    registry_object *o = r->phy.object;
    char text[128];
    std::snprintf(text, sizeof text, SCSI_TRAP_TAPE_STATUS, (int)get_item32(o, PHY_STATUS));
    const long items[] = {PHY_CNTLR, PHY_BUS, PHY_ID, PHY_LUN, PHY_NAME, PHY_FW, PHY_SERIAL, PHY_STATUS};
    send_trap(o, items, 8, text, 5019);
}

void cleaning_trap(scsi_tape_record *r, const char *format, int value, int number) {
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    const long items[] = {PHY_CONDITION};
    send_trap(r->phy.object, items, 1, text, number);
}

void library_status_trap(scsi_tape_record *r) {
    registry_object *o = r->lib.object;
    char text[128];
    std::snprintf(text, sizeof text, SCSI_TRAP_LIBRARY_STATUS, (int)get_item32(o, LIB_STATE));
    // Stored before the trap is sent, so a caller need not store the library itself.
    store_if_changed(&r->lib);
    const long items[] = {LIB_CNTLR, LIB_BUS, LIB_ID, LIB_LUN, LIB_NAME, LIB_FW, LIB_SERIAL, LIB_STATE};
    send_trap(o, items, 8, text, 5018);
}

void library_door_trap(scsi_tape_record *r) {
    registry_object *o = r->lib.object;
    const std::uint32_t door = get_item32(o, LIB_DOOR);
    // Just closed (2) and open (3) are reported. The 4 that tape_library_details sets for type 2
    // passes silently.
    if (door != 2 && door != 3) return;
    store_if_changed(&r->lib);
    const long items[] = {LIB_SERIAL};
    send_trap(o, items, 1, door == 3 ? SCSI_TRAP_LIBRARY_DOOR_OPEN : SCSI_TRAP_LIBRARY_DOOR_CLOSED,
              door == 3 ? 5013 : 5014);
}

// Drive serial numbers that begin with one of the library's element identifiers.
void element_drive_list(scsi_controller_context *c, scsi_tape_record *r) {
    // Static, so it is cleared on each call; otherwise descriptors of another library could remain
    // in it.
    static std::uint8_t answer[kElementBuffer];
    std::memset(answer, 0, sizeof answer);
    const int rc = command(31, c, r->id, answer, "Get SCSI element for Tape Library.");
    if (rc != 0) return;
    const int count = (int)be16(answer + 2);
    // Length of one element descriptor, which is the step from one drive entry to the next.
    const int d = (int)be16(answer + 10);
    const bool tag = (answer[9] & 0x80) != 0;
    // The first descriptor starts at 16, after two 8-byte headers. Its 12 fixed bytes, a 36-byte
    // volume tag if flagged, and a 4-byte identifier header come before the identifier: offset 32
    // without a tag, 68 with one.
    const int first = (tag ? 64 : 28) + 4;
    // Descriptors with room for 20 identifier bytes use 20, the others 10: without a tag, a length
    // of 52 leaves 36 and gives 20, while 30 leaves 14 and gives 10.
    const int ident_length = d - (tag ? 36 : 0) - 16 > 19 ? 20 : 10;
    // Inside the bytes the device says it returned and the bytes asked for.
    int end = 8 + (int)(answer[5] << 16 | answer[6] << 8 | answer[7]);
    if (end > kElementAsked) end = kElementAsked;
    // `idents` has 15 rows, so 16 or more elements are refused. A descriptor length of 0 would
    // read the same entry again and again.
    if (count >= 16 || d <= 0) return;
    char idents[15][21] = {};
    int found = 0;
    for (int e = 0; e < count; ++e) {
        const int at = first + e * d;
        // With first 32, length 52 and 20 identifier bytes, entry 3 ends at 188 + 20 = 208 and
        // still fits; entry 4 would not.
        if (at + ident_length > end) break;
        std::memcpy(idents[found], answer + at, (std::size_t)ident_length);
        for (int i = 0; i < ident_length; ++i)
            if (idents[found][i] == '\0') idents[found][i] = ' ';
        trim_blanks(idents[found], ident_length);
        ++found;
    }
    std::uint8_t list[64] = {};
    int drives = 0;
    // At most the first five identifiers are matched, although up to 15 are collected.
    for (int k = 0; k < found && k < 5; ++k) {
        const std::size_t n = std::strlen(idents[k]);
        if (n == 0) continue;   // an empty identifier names no drive
        // A library's drives may sit on another controller, so the tape records of every visited
        // context are searched. Contexts whose drives have not been found yet contribute nothing.
        for (int ci = 0; ci < SCSI_VISITED; ++ci) {
            scsi_controller_context *other = scsi.contexts[ci];
            if (!other) continue;
            for (int id = 0; id < SCSI_TARGET_IDS && drives < kMaxListDrives; ++id) {
                scsi_tape_record *t = other->tapes[id];
                if (!t || !t->phy.object) continue;
                const char *serial = reinterpret_cast<const char *>(item_value(t->phy.object, PHY_SERIAL));
                // Compares just the identifier's length, so a drive whose serial number is longer
                // still matches.
                if (std::strncmp(serial, idents[k], n) != 0) continue;
                // Copies the first byte of each of the four index items; a drive at slot 2, bus 1,
                // id 5 adds 2, 1, 5, 0 on a little-endian machine.
                for (int b = 0; b < 4; ++b) list[4 * drives + b] = item_value(t->phy.object, b)[0];
                ++drives;
            }
        }
    }
    // With no match, list_bytes stays 0 and find_libraries tries again on the next pass.
    if (drives == 0) return;
    // End mark. With 15 drives it lands at index 60, still inside the 64 bytes.
    list[4 * drives] = 255;
    std::memcpy(item_value(r->lib.object, LIB_DRIVES), list, sizeof list);
    r->list_bytes = 4 * drives;
}

// Confirms each sequential target with a fresh inquiry, reports a drive that vanished, and creates
// the record and objects of a new one. Known drives are not refreshed here; drive_details does
// that.
void find_drives(scsi_controller_context *c) {
    for (int id = 0; id < SCSI_TARGET_IDS; ++id) {
        if (!has_type(c->targets[id], kSequential)) continue;
        scsi_current_lun = 0;
        std::uint8_t inquiry[256] = {};
        scsi_tape_record *r = c->tapes[id];
        if (scsi_inquiry(c, id, inquiry) != 0 || (inquiry[0] & 0x1F) != kSequential) {
            // Just the first miss after a good answer sends the trap, because the mark then moves
            // to kGone. An id that was never seen logs a line on each failed pass instead.
            if (scsi.tape_drive_seen[id] == kPresent) {
                if (r && r->phy.object) {
                    put_item32(r->phy.object, PHY_CONDITION, 4);
                    put_item32(r->phy.object, PHY_STATUS, 4);
                    store_if_changed(&r->phy);
                    status_trap(r);
                }
                scsi.tape_drive_seen[id] = kGone;
            } else if (scsi.tape_drive_seen[id] == kNever) {
                log_message(stderr, SCSI_MSG_DO_INQUIRY);
            }
            continue;
        }
        scsi.tape_drive_seen[id] = kPresent;
        std::uint8_t page[256] = {};
        const int serial_rc = scsi_serial_page(c, id, page);
        // From here on just a new drive is set up.
        if (r) continue;
        r = new_record(c, id);
        if (!r) continue;
        registry_object *counter = make(c, "scsi/tapecounter", id, kCounterItems, 9, &r->counter);
        // Both objects are needed: drive_details uses the counter object without testing it. If
        // either fails, the record is dropped and the next pass starts over.
        registry_object *o = counter ? make(c, "scsi/tapephy", id, kPhyItems, 17, &r->phy) : nullptr;
        if (!o) {
            log_message(stderr, SCSI_MSG_NO_MEMORY);
            delete r;   // an object already made stays in the registry, unused
            continue;
        }
        if (serial_rc == 0) set_serial(o, PHY_SERIAL, page);
        put_item32(o, PHY_CONDITION, 2);
        put_item32(o, PHY_MAG_SIZE, 1);
        put_item32(o, PHY_CLEAN_REQ, 3);
        put_item32(o, PHY_CLEAN_TAPE, 3);
        put_item32(o, PHY_HOT_PLUG, 1);
        put_item32(o, PHY_PLACEMENT, 1);
        put_item32(o, PHY_STATUS, 2);
        // Hung on the context last, so the other steps do not meet a half-built record.
        c->tapes[id] = r;
    }
}

void find_libraries(scsi_controller_context *c) {
    for (int id = 0; id < SCSI_TARGET_IDS; ++id) {
        if (!has_type(c->targets[id], kChanger)) continue;
        scsi_current_lun = 0;
        std::uint8_t inquiry[256] = {};
        scsi_tape_record *r = c->tapes[id];
        if (scsi_inquiry(c, id, inquiry) != 0 || (inquiry[0] & 0x1F) != kChanger) {
            // An absent library gets state 5, condition 4 and door 2 on each pass, but the trap
            // goes out just on the change from present to gone.
            if (scsi.tape_library_seen[id] != kNever) {
                if (r && r->lib.object) {
                    put_item32(r->lib.object, LIB_STATE, 5);
                    put_item32(r->lib.object, LIB_DOOR, 2);
                    put_item32(r->lib.object, LIB_CONDITION, 4);
                    if (scsi.tape_library_seen[id] == kPresent) library_status_trap(r);
                }
                scsi.tape_library_seen[id] = kGone;
            } else {
                log_message(stderr, SCSI_MSG_DO_INQUIRY);
            }
            continue;
        }
        // A library that comes back is set to 2 and reported before its mark changes.
        // tape_library_details replaces these values later in the pass if the device says
        // otherwise.
        if (scsi.tape_library_seen[id] == kGone && r && r->lib.object) {
            put_item32(r->lib.object, LIB_CONDITION, 2);
            put_item32(r->lib.object, LIB_STATE, 2);
            library_status_trap(r);
        }
        scsi.tape_library_seen[id] = kPresent;
        std::uint8_t page[256] = {};
        const int serial_rc = scsi_serial_page(c, id, page);
        if (!r) {
            r = new_record(c, id);
            if (!r) continue;
            registry_object *o = make(c, "scsi/tapelib", id, kLibItems, 17, &r->lib);
            if (!o) {
                log_message(stderr, SCSI_MSG_NO_MEMORY);
                delete r;
                continue;
            }
            if (serial_rc == 0) set_serial(o, LIB_SERIAL, page);
            put_item32(o, LIB_CONDITION, 2);
            put_item32(o, LIB_DOOR, 2);
            put_item32(o, LIB_STATE, 2);
            put_item32(o, LIB_TEMPERATURE, 2);
            put_item32(o, LIB_REDUNDANCY, 2);
            put_item32(o, LIB_HOT_SWAP, 2);
            c->tapes[id] = r;
        }
        // Runs for old records as well, until one drive has been matched or tape_library_details
        // has filled a list.
        if (r->list_bytes == 0) element_drive_list(c, r);
    }
}

// Bay entry of the target: status, condition, hot-plug and placement.
void bay_status(scsi_controller_context *c, int id, registry_object *o) {
    const ledctl_bay bay = c->box_info.bays[id];
    std::uint32_t status = 1, condition = 1;
    // For a hot-plug bay the flags are tried in order: present, failed and removed, removed. The
    // results are 2 (or 4 when the bay state is 7), then status 7, then status 6, the last two
    // with condition 4. With none of these flags both values stay 1.
    if (bay.flags & kBayHotPlug) {
        if (bay.flags & kBayPresent) {
            status = condition = bay.state == 7 ? 4 : 2;
        } else if (bay.flags & kBayFailedRemoved) {
            status = 7;
            condition = 4;
        } else if (bay.flags & (kBayRemovedA | kBayRemovedB)) {
            status = 6;
            condition = 4;
        }
        put_item32(o, PHY_HOT_PLUG, 2);
        const int placement = scsi_box_placement(c);
        // Without a known placement the item keeps the 1 that drive_details has just written.
        if (placement == 2 || placement == 3) put_item32(o, PHY_PLACEMENT, (std::uint32_t)placement);
    } else {
        // A bay entry of zeros ends up here and gives status and condition 2 with hot-plug 3.
        status = condition = bay.state == 7 ? 4 : 2;
        put_item32(o, PHY_HOT_PLUG, 3);
    }
    put_item32(o, PHY_STATUS, status);
    put_item32(o, PHY_CONDITION, condition);
}

// Condition 3 (degraded) unless the drive is already failed.
void degrade(registry_object *o) {
    if (get_item32(o, PHY_CONDITION) != 4) put_item32(o, PHY_CONDITION, 3);
}

// Adds the write page's counters (kind 10) to the read page's (kind 11). With 5 write and 3 read
// errors, and 1 uncorrectable on each page, the object gets 5 + 3 + 2 = 10 errors and 2
// uncorrectable.
void error_counters(scsi_controller_context *c, int id, registry_object *n) {
    std::uint8_t page[256] = {};
    const bool writes = answered(command(10, c, id, page, "log sense 2"));
    long errors = 0, bytes = 0, uncorrectable = 0;
    if (writes) {
        // A missing parameter is -1 and is stored as 0xFFFFFFFF.
        put_item32(n, CNT_REWRITES, (std::uint32_t)log_param_value(page, 2));
        errors = log_param_value(page, 3);
        bytes = log_param_value(page, 5);
        uncorrectable = log_param_value(page, 6);
    }
    // Cleared so that values of the write page cannot be taken for read counters.
    std::memset(page, 0, sizeof page);
    if (answered(command(11, c, id, page, "log sense 3."))) {
        put_item32(n, CNT_REREADS, (std::uint32_t)log_param_value(page, 2));
        if (writes) {
            // -1 means missing: such a total stays -1, and a missing read value leaves the write
            // value as it is.
            auto add = [](long &total, long value) {
                if (total != -1 && value != -1) total += value;
            };
            add(errors, log_param_value(page, 3));
            add(bytes, log_param_value(page, 5));
            add(uncorrectable, log_param_value(page, 6));
            if (errors != -1 && uncorrectable != -1) errors += uncorrectable;
        }
    }
    // Without the write counters the totals keep their last values.
    if (!writes) return;
    put_item32(n, CNT_ERRORS, (std::uint32_t)errors);
    put_item32(n, CNT_BYTES, (std::uint32_t)bytes);
    put_item32(n, CNT_UNCORRECTABLE, (std::uint32_t)uncorrectable);
}

void cleaning_log_3c(scsi_controller_context *c, int id, registry_object *o) {
    std::uint8_t page[256] = {};
    // On failure the cleaning item keeps what the earlier page 0x3E check left in it.
    if (scsi_command(32, c, id, page) != 0) return;
    const long value = log_param_value(page, 0x11);
    // Must come before the bit test: -1 has its low bit set and would otherwise count as a
    // cleaning request.
    if (value == -1) {
        put_item32(o, PHY_CLEAN_REQ, 3);
    } else if (value & 1) {
        degrade(o);
        put_item32(o, PHY_CLEAN_REQ, 2);
    } else {
        put_item32(o, PHY_CLEAN_REQ, 3);
    }
}

// Rebuilds the drive's items from scratch on each pass: bay state, serial number, type, counters,
// cleaning state and name. `first` is the inquiry answer the caller already has, kept as a
// fallback.
void drive_details(scsi_controller_context *c, int id, scsi_tape_record *r, const std::uint8_t *first) {
    registry_object *o = r->phy.object;
    // Saved before anything is overwritten; the trap decisions at the end compare with these.
    const std::uint32_t status_before = get_item32(o, PHY_STATUS), clean_before = get_item32(o, PHY_CLEAN_REQ),
                        tape_before = get_item32(o, PHY_CLEAN_TAPE);
    put_item32(o, PHY_HOT_PLUG, 1);
    put_item32(o, PHY_PLACEMENT, 1);
    // Sets status and condition anew, so it must come before the cleaning checks; run later, it
    // would wipe out what degrade() has set.
    bay_status(c, id, o);

    std::uint8_t page[256] = {};
    if (scsi_serial_page(c, id, page) == 0) set_serial(o, PHY_SERIAL, page);

    scsi_current_lun = 0;
    std::uint8_t inquiry[256] = {};
    if (scsi_command(8, c, id, inquiry) != 0) {
        std::printf(SCSI_MSG_TAPE_INQUIRY);
        std::fflush(stdout);
        std::memcpy(inquiry, first, INQUIRY_LENGTH);   // the status step's own answer
    }
    const int type = tape_drive_type(inquiry);
    // The flag belongs to the agent: the message appears once, and from then on the page 0x3E
    // check below is skipped for every drive.
    if (type == 255 && !scsi.tape_unsupported) {
        log_message(stderr, SCSI_MSG_TAPE_UNSUPPORTED);
        scsi.tape_unsupported = true;
    }
    put_item32(o, PHY_TYPE, (std::uint32_t)type);
    put_item32(o, PHY_MAG_SIZE, 1);
    // 1 stands until one of the pages below gives an answer, so a value from the previous pass
    // does not linger.
    put_item32(o, PHY_CLEAN_REQ, 1);
    put_item32(o, PHY_CLEAN_TAPE, 1);
    put_item32(o, PHY_SUBTYPE, 0);

    error_counters(c, id, r->counter.object);

    if (!scsi.tape_unsupported) {
        std::memset(page, 0, sizeof page);
        if (answered(command(12, c, id, page, "log sense 3e."))) {
            int length = 0;
            const std::uint8_t *v = log_param_find(page, 1, &length);
            if (v && length >= 1) {
                // Bit 0 concerns the cleaning tape, bits 1 and 2 the drive's need for cleaning. A
                // byte of 5 sets both: 5 & 1 is 1, and 5 & 6 is 4.
                if (v[0] & 1) {
                    degrade(o);
                    put_item32(o, PHY_CLEAN_TAPE, 2);
                } else {
                    put_item32(o, PHY_CLEAN_TAPE, 3);
                }
                if (v[0] & 6) {
                    degrade(o);
                    put_item32(o, PHY_CLEAN_REQ, 2);
                } else {
                    put_item32(o, PHY_CLEAN_REQ, 3);
                }
            }
        }
    }

    scsi_current_lun = 0;
    std::memset(page, 0, sizeof page);
    const int name_rc = command(9, c, id, page, "Get new varnel inquiry page, tapephy.");
    if (name_rc != 0) {
        std::printf(SCSI_MSG_TAPE_NAME, name_rc);
        std::fflush(stdout);
    } else {
        set_identity(o, PHY_NAME, PHY_FW, page);
    }

    const std::uint8_t byte43 = inquiry[43];
    // The subtype comes from inquiry byte 43 for most types, from byte 36 for 5 and 6, and is
    // fixed at 1 for 7. For 5 and 6 any other byte leaves the 0 set above.
    if (type < 2 || type > 11) {
        put_item32(o, PHY_SUBTYPE, byte43);
    } else if (type == 2 || type == 3 || type == 4) {
        put_item32(o, PHY_SUBTYPE, byte43);
        if (type == 3) {
            std::uint8_t mode[256] = {};
            // The magazine size is asked of LUN 1. The LUN is shared state, so it goes back to 0
            // before the next command.
            scsi_current_lun = 1;
            if (scsi_command(13, c, id, mode) == 0) put_item32(o, PHY_MAG_SIZE, be16(mode + 12));
            scsi_current_lun = 0;
            std::memset(mode, 0, sizeof mode);
            if (scsi_command(14, c, id, mode) == 0) {
                if (mode[7] & 1) {
                    degrade(o);
                    put_item32(o, PHY_CLEAN_TAPE, 2);
                } else {
                    put_item32(o, PHY_CLEAN_TAPE, 3);
                }
            }
        }
        // Runs after the page 0x3E check and, when it gets an answer, its result replaces that
        // one.
        cleaning_log_3c(c, id, o);
    } else if (type == 5 || type == 6) {
        if (inquiry[36] == 1) put_item32(o, PHY_SUBTYPE, 1);
        else if (inquiry[36] == 0x61) put_item32(o, PHY_SUBTYPE, 2);
    } else if (type == 7) {
        put_item32(o, PHY_SUBTYPE, 1);
    } else {
        put_item32(o, PHY_SUBTYPE, byte43);
    }

    std::uint32_t remembered = status_before;
    // In pass 2 the new status is taken as the remembered one, so no status trap goes out.
    if (scsi.pass_count == 2) remembered = get_item32(o, PHY_STATUS);
    if (get_item32(o, PHY_STATUS) != remembered) {
        store_if_changed(&r->phy);
        status_trap(r);
    }
    const std::uint32_t clean = get_item32(o, PHY_CLEAN_REQ), tape = get_item32(o, PHY_CLEAN_TAPE);
    // Sent on the change to 2, not on each pass in which cleaning is still needed: 3 to 2 sends
    // trap 5008, 2 to 2 is silent. The cleaning tape check below works the same way.
    if (clean == 2 && clean_before != 2) {
        store_if_changed(&r->phy);
        cleaning_trap(r, SCSI_TRAP_TAPE_CLEANING, (int)clean, 5008);
    }
    if (tape == 2 && tape_before != 2) {
        store_if_changed(&r->phy);
        cleaning_trap(r, SCSI_TRAP_TAPE_CLEANING_TAPE, (int)tape, 5009);
    }
}

}  // namespace

void tape_library_details(scsi_controller_context *c, int id);

void do_tape_library(scsi_controller_context *c) {
    // Drives come first because the library's drive list is matched against the serial numbers in
    // their objects.
    find_drives(c);
    find_libraries(c);
}

void do_tape_drives(scsi_controller_context *c) {
    for (int id = 0; id < SCSI_TARGET_IDS; ++id) {
        if (!has_type(c->targets[id], kSequential)) continue;
        scsi_current_lun = 0;
        std::uint8_t inquiry[256] = {};
        scsi_tape_record *r = c->tapes[id];
        // A second presence check with its own table, since find_drives may already have marked
        // the id as gone. A loss here sets the items to 4 without a trap.
        if (scsi_inquiry(c, id, inquiry) != 0 || (inquiry[0] & 0x1F) != kSequential) {
            if (scsi.tape_status_seen[id] == kPresent) {
                if (r && r->phy.object) {
                    put_item32(r->phy.object, PHY_CONDITION, 4);
                    put_item32(r->phy.object, PHY_STATUS, 4);
                }
                scsi.tape_status_seen[id] = kGone;
            } else if (scsi.tape_status_seen[id] == kNever) {
                log_message(stderr, SCSI_MSG_DO_INQUIRY);
            }
            continue;
        }
        scsi.tape_status_seen[id] = kPresent;
        if (r && r->phy.object) drive_details(c, id, r, inquiry);
    }
    scsi_current_lun = 0;
    // Library details follow the drives and rely on the presence marks that find_libraries set.
    for (int id = 0; id < SCSI_TARGET_IDS; ++id)
        if (has_type(c->targets[id], kChanger) && scsi.tape_library_seen[id] == kPresent && c->tapes[id] &&
            c->tapes[id]->lib.object)
            tape_library_details(c, id);
}

void tape_library_details(scsi_controller_context *c, int id) {
    scsi_tape_record *r = c->tapes[id];
    registry_object *o = r->lib.object;
    // Read first, because the branches below overwrite both items and the traps depend on the
    // difference.
    const std::uint32_t state_before = get_item32(o, LIB_STATE), door_before = get_item32(o, LIB_DOOR);
    scsi_current_lun = 0;
    std::uint8_t answer[256] = {};
    const int type = command(16, c, id, answer, "Get library type.") == 0 ? tape_library_type(answer) : 255;
    // An inquiry that fails counts as 255 and gives condition 4 with state 5; type 1 gives 1 for
    // both. Neither goes on to the other pages.
    if (type == 255 || type == 1) {
        put_item32(o, LIB_CONDITION, type == 1 ? 1 : 4);
        put_item32(o, LIB_STATE, type == 1 ? 1 : 5);
        return;
    }
    std::memset(answer, 0, sizeof answer);
    if (command(20, c, id, answer, "Get library serial number.") == 0) set_serial(o, LIB_SERIAL, answer);
    std::memset(answer, 0, sizeof answer);
    if (command(9, c, id, answer, "Varnel inquiry page, tape library.") == 0) set_identity(o, LIB_NAME, LIB_FW, answer);
    // For this type the serial number and name are refreshed, while state, door and statistics
    // keep their values.
    if (type == 240) return;

    if (type == 2) {
        put_item32(o, LIB_CONDITION, 1);
        put_item32(o, LIB_STATE, 1);
        put_item32(o, LIB_DOOR, 4);
        std::memset(answer, 0, sizeof answer);
        if (command(30, c, id, answer, "Get list of tape drive library.") == 0) {
            // The entries are 10 bytes each after a 4-byte header, so a page length of 20 means
            // two drives.
            int n = (int)be16(answer + 2) / 10;
            if (n > (kPage35Asked - 4) / 10) n = (kPage35Asked - 4) / 10;   // inside the bytes asked for
            std::uint8_t list[64] = {};
            // This list begins with its byte count, unlike the one from element_drive_list, which
            // ends with 255. Two drives give 8 here and list_bytes 9; the limit of 15 fills 61 of
            // the 64 bytes.
            list[0] = (std::uint8_t)(4 * n);
            for (int e = 0; e < n; ++e) {
                const std::uint8_t *entry = answer + 4 + 10 * e;
                list[1 + 4 * e] = (std::uint8_t)get_item32(o, LIB_CNTLR);
                list[2 + 4 * e] = (std::uint8_t)get_item32(o, LIB_BUS);
                // Bytes 8 and 9 of the entry take the places of id and LUN; controller and bus are
                // the library's own.
                list[3 + 4 * e] = entry[8];
                list[4 + 4 * e] = entry[9];
            }
            std::memcpy(item_value(o, LIB_DRIVES), list, sizeof list);
            r->list_bytes = 1 + 4 * n;
        }
    } else {
        std::memset(answer, 0, sizeof answer);
        const int rc = command(17, c, id, answer, "Get Varnel device status log page.");
        if (!answered(rc)) {
            put_item32(o, LIB_CONDITION, 4);
            put_item32(o, LIB_STATE, 5);
        } else {
            int length = 0;
            const std::uint8_t *v = log_param_find(answer, 1, &length);
            if (v && length >= 2) {
                // The two low bits 0 to 3 become 1 to 4 and serve as both condition and state:
                // bits of 1 give 2.
                const std::uint32_t value = (std::uint32_t)(v[1] & 3) + 1;
                put_item32(o, LIB_CONDITION, value);
                put_item32(o, LIB_STATE, value);
                put_item32(o, LIB_DOOR, (v[0] & 0x08) ? 3 : 2);
            }
        }
    }
    // Sent after either branch, once condition, state and door are all set, because both trap
    // functions store the whole object first.
    if (get_item32(o, LIB_DOOR) != door_before) library_door_trap(r);
    if (get_item32(o, LIB_STATE) != state_before) library_status_trap(r);

    std::memset(answer, 0, sizeof answer);
    if (answered(command(18, c, id, answer, "Get tape library statistics, odometer."))) {
        // The counters are taken at fixed offsets in the page, not searched for by parameter code.
        put_item32(o, LIB_MOVES, be32(answer + 4));
        put_item32(o, LIB_HOURS, be32(answer + 20));
    }
    std::memset(answer, 0, sizeof answer);
    if (command(19, c, id, answer, "Get tape library last error condition.") == 0) put_item32(o, LIB_STATUS, answer[7]);
}

// Order matters: the first call creates the records and sets the library presence marks that the
// second one uses.
void tape_step(scsi_controller_context *c) {
    do_tape_library(c);
    do_tape_drives(c);
}

// Every discovered target (discovery covers ids 0-15).
void write_tape_drives(scsi_controller_context *c) {
    // Drives and libraries share the tapes array, so the test for the object picks out the drives.
    for (scsi_tape_record *r : c->tapes)
        if (r && r->phy.object) store_if_changed(&r->phy);
}

void write_tape_libraries(scsi_controller_context *c) {
    for (scsi_tape_record *r : c->tapes)
        if (r && r->lib.object) store_if_changed(&r->lib);
}

void write_tape_counters(scsi_controller_context *c) {
    for (scsi_tape_record *r : c->tapes)
        if (r && r->counter.object) store_if_changed(&r->counter);
}

std::uint32_t tape_drive_condition(const scsi_controller_context *c, int id) {
    const scsi_tape_record *r = c->tapes[id];
    // worsen() ignores a 0, so an id without a drive does not affect a roll-up.
    return r && r->phy.object ? get_item32(r->phy.object, PHY_CONDITION) : 0;
}

std::uint32_t tape_library_condition(const scsi_controller_context *c, int id) {
    const scsi_tape_record *r = c->tapes[id];
    return r && r->lib.object ? get_item32(r->lib.object, LIB_CONDITION) : 0;
}
