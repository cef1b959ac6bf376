// Direct-access targets: one scsi/hd object per drive with its identity,
// capacity, serial number, counters from the target statistics, hot-plug
// placement and status, and trap 5017 when the status changes.
#include "agents/storage/scsi/scsi_objects.h"

#include "framework/log.h"
#include "vnl/byte_fields.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// Keeps a registry object up to date for each disk target of a controller and reports status
// changes by trap. hard_drive_step first lets do_hard_drives create missing drive records and
// query the devices, unless the low bit of scsi.rediscovery is set. It then runs
// hard_drive_status, which works from target statistics, the bay data in the context and, where
// pre-failure monitoring is on, a log page. The drive records hang on the context by target id,
// and the registry items double as memory between passes, since the previous status and size are
// read back from them. write_hard_drives stores the objects as a separate step.
constexpr object_item kHdItems[] = {
    {"vnlScsiPhyDrvCntlrIndex", 4, REG_UNSIGNED},        {"vnlScsiPhyDrvBusIndex", 4, REG_UNSIGNED},
    {"vnlScsiPhyDrvIndex", 4, REG_UNSIGNED},             {"vnlScsiPhyDrvModel", 18, REG_STRING},
    {"vnlScsiPhyDrvFWRev", 9, REG_STRING},               {"vnlScsiPhyDrvVendor", 10, REG_STRING},
    {"vnlScsiPhyDrvSize", 4, REG_UNSIGNED},              {"vnlScsiPhyDrvScsiID", 4, REG_UNSIGNED},
    {"vnlScsiPhyDrvStatus", 4, REG_UNSIGNED},            {"vnlScsiPhyDrvServiceHours", 4, REG_UNSIGNED},
    {"vnlScsiPhyDrvHighReadSectors", 4, REG_UNSIGNED},   {"vnlScsiPhyDrvLowReadSectors", 4, REG_UNSIGNED},
    {"vnlScsiPhyDrvHighWriteSectors", 4, REG_UNSIGNED},  {"vnlScsiPhyDrvLowWriteSectors", 4, REG_UNSIGNED},
    {"vnlScsiPhyDrvHardReadErrs", 4, REG_UNSIGNED},      {"vnlScsiPhyDrvHardWriteErrs", 4, REG_UNSIGNED},
    {"vnlScsiPhyDrvEccCorrReads", 4, REG_UNSIGNED},      {"vnlScsiPhyDrvRecvReadErrs", 4, REG_UNSIGNED},
    {"vnlScsiPhyDrvRecvWriteErrs", 4, REG_UNSIGNED},     {"vnlScsiPhyDrvSeekErrs", 4, REG_UNSIGNED},
    {"vnlScsiPhyDrvSpinupTime", 4, REG_UNSIGNED},        {"vnlScsiPhyDrvUsedReallocs", 4, REG_UNSIGNED},
    {"vnlScsiPhyDrvTimeouts", 4, REG_UNSIGNED},          {"vnlScsiPhyDrvPostErrs", 4, REG_UNSIGNED},
    {"vnlScsiPhyDrvPostErrCode", 4, REG_UNSIGNED},       {"vnlScsiPhyDrvCondition", 4, REG_UNSIGNED},
    {"vnlScsiPhyDrvFuncTest1", 4, REG_UNSIGNED},         {"vnlScsiPhyDrvFuncTest2", 4, REG_UNSIGNED},
    {"vnlScsiPhyDrvStatsPreserved", 4, REG_UNSIGNED},    {"vnlScsiPhyDrvSerialNum", 14, REG_STRING},
    {"vnlScsiPhyDrvLocation", 4, REG_UNSIGNED},          {"vnlScsiPhyDrvParent", 4, REG_UNSIGNED},
    {"vnlScsiPhyDrvSectorSize", 4, REG_UNSIGNED},        {"vnlScsiPhyDrvHotPlug", 4, REG_UNSIGNED},
    {"vnlScsiPhyDrvPlacement", 4, REG_UNSIGNED},         {"vnlScsiPhyDrvPreFailMonitoring", 4, REG_UNSIGNED},
    {"vnlScsiPhyDrvOsName", 256, REG_STRING},            {"vnlScsiPhyDrvRotationalSpeed", 4, REG_UNSIGNED},
};
// Item indexes into kHdItems. The order must match the table entry for entry, because put_item32
// and get_item32 address items by these numbers; a new item goes at the same position in both.
enum {
    HD_CNTLR, HD_BUS, HD_INDEX, HD_MODEL, HD_FW, HD_VENDOR, HD_SIZE, HD_SCSI_ID, HD_STATUS, HD_HOURS,
    HD_HIGH_READ, HD_LOW_READ, HD_HIGH_WRITE, HD_LOW_WRITE, HD_HARD_READ, HD_HARD_WRITE, HD_ECC_READS,
    HD_RECV_READ, HD_RECV_WRITE, HD_SEEK, HD_SPINUP, HD_REALLOCS, HD_TIMEOUTS, HD_POST_ERRS, HD_POST_CODE,
    HD_CONDITION, HD_FUNC1, HD_FUNC2, HD_PRESERVED, HD_SERIAL, HD_LOCATION, HD_PARENT, HD_SECTOR, HD_HOT_PLUG,
    HD_PLACEMENT, HD_PREFAIL, HD_OS_NAME, HD_SPEED
};
constexpr int kHdCount = sizeof kHdItems / sizeof kHdItems[0];
// All ones marks an item without a value. do_hard_drives also tests HD_SIZE against it to decide
// whether the capacity still has to be worked out.
constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
constexpr std::uint16_t kBayHotPlug = 0x0200, kBayPresent = 0x0100, kBayFailedRemoved = 0x4000,
                        kBayRemovedA = 0x1000, kBayRemovedB = 0x2000;

// The low five bits of INQUIRY byte 0 are the peripheral device type, and 0 is direct access. An
// empty target slot (null) counts as no disk, so callers may pass the table entry unchecked.
bool is_disk(const scsi_target_record *t) { return t && (t->inquiry[0] & 0x1F) == 0; }

// Words for the prior and new status in the trap text. Values without a case, including the 0 of a
// status not yet set, give UNKNOWN.
const char *status_text(std::uint32_t s) {
    switch (s) {
    case 1: return "OTHER";
    case 2: return "OK";
    case 3: return "FAILED";
    case 6: return "OK REMOVED";
    case 7: return "FAILED REMOVED";
    case 8: return "PRE FAILURE";
    default: return "UNKNOWN";
    }
}

// Searches the 9-byte spin-up records for the low 16 bits of the controller's I/O base, the
// drive's id and a zero fourth byte. The first match supplies the 16-bit value at offset 4;
// without a match the item keeps what new_drive put there.
void look_up_spinup(scsi_controller_context *c, scsi_drive_record *d) {
    const std::uint32_t key = c->info.base_io & 0xFFFF;
    for (int r = 0; r < scsi.spinup_records; ++r) {
        const std::uint8_t *rec = scsi.spinup + 9 * r;
        if (le16(rec) != key || rec[2] != d->id || rec[3] != 0) continue;
        put_item32(d->object.object, HD_SPINUP, le16(rec + 4));
        return;
    }
}

// Creates the record and its registry object together, or neither. On failure it logs, frees the
// record and returns null; the caller's table entry then stays empty, so a later do_hard_drives
// tries again.
scsi_drive_record *new_drive(scsi_controller_context *c, scsi_target_record *t, int id) {
    const std::uint32_t slot = get_item32(c->controller.object, 3);   // vnlScsiCntlrSlot
    const std::uint32_t bus = get_item32(c->controller.object, 1);    // vnlScsiCntlrBusIndex
    auto *d = new (std::nothrow) scsi_drive_record();
    char path[64];
    std::snprintf(path, sizeof path, "%s.%d.%d.%d", "scsi/hd", (int)slot, (int)bus, id);
    registry_object *o = d ? scsi_create(path, 3, kHdItems, kHdCount) : nullptr;
    if (!o) {
        delete d;
        log_message(stderr, SCSI_MSG_NO_MEMORY);
        return nullptr;
    }
    d->context = c;
    d->target = t;
    d->id = id;
    put_item32(o, HD_CNTLR, slot);
    put_item32(o, HD_BUS, bus);
    put_item32(o, HD_INDEX, (std::uint32_t)id);
    put_item32(o, HD_SCSI_ID, (std::uint32_t)id);
    put_item32(o, HD_PARENT, (std::uint32_t)id + 1);
    put_item32(o, HD_SECTOR, 512);
    put_item32(o, HD_PRESERVED, 7);
    // These items start as unset. This has to come before look_up_spinup, which may replace the
    // HD_SPINUP value.
    for (int item : {HD_SIZE, HD_FUNC1, HD_FUNC2, HD_POST_ERRS, HD_POST_CODE, HD_SPINUP}) put_item32(o, item, kUnset);
    put_item_text(o, HD_OS_NAME, "", 0);
    // Attach before the spin-up lookup, which writes through d->object.object.
    stored_attach(&d->object, o);
    look_up_spinup(c, d);
    return d;
}

// Copies a fixed-width INQUIRY text into an item. NUL bytes inside the field become blanks first,
// so text after one is not cut off: "AB", NUL, "C" is stored as "AB C". The width must stay below
// 20 to leave a terminator in the buffer.
void inquiry_field(registry_object *o, int item, const std::uint8_t *inquiry, int at, int width) {
    char text[20] = {};
    std::memcpy(text, inquiry + at, (std::size_t)width);
    for (int i = 0; i < width; ++i)
        if (text[i] == '\0') text[i] = ' ';
    trim_blanks(text, width);
    put_item_text(o, item, text, std::strlen(text));
}

}  // namespace

// Takes factors of two out of the block length and shifts the product right by the rest of the 20
// bits that make a MiB. With 512-byte blocks, t is 9 and the length becomes 1, so last_lba
// 71687371 is shifted by 11 and gives 35003. The limit of 20 keeps the shift from going negative,
// and the 64-bit product cannot overflow.
std::uint32_t capacity_mib(std::uint32_t last_lba, std::uint32_t block_length) {
    if (block_length == 0) return kUnset;
    int t = 0;
    while (t < 20 && (block_length & 1) == 0) {
        block_length >>= 1;
        ++t;
    }
    const std::uint64_t product = (std::uint64_t)last_lba * block_length;
    return (std::uint32_t)(product >> (20 - t));
}

// Accepts 99 rpm either side of 7200, 10000 and 15000 as classes 2, 3 and 4. Anything else, such
// as 5400 or a reported 0, is class 1.
int rotational_speed_class(std::uint32_t rpm) {
    if (rpm >= 7101 && rpm <= 7299) return 2;
    if (rpm >= 9901 && rpm <= 10099) return 3;
    if (rpm >= 14901 && rpm <= 15099) return 4;
    return 1;
}

// Refreshes identity and device answers for each disk in the scanned id range. A failed command
// affects just its own items, and the remaining queries still run.
void do_hard_drives(scsi_controller_context *c) {
    for (int id = 0; id < scsi.scan_count && id < SCSI_TARGET_IDS; ++id) {
        scsi_target_record *t = c->targets[id];
        if (!is_disk(t)) continue;
        scsi_drive_record *d = c->drives[id];
        if (!d) {
            d = new_drive(c, t, id);
            if (!d) continue;
            c->drives[id] = d;
        }
        // An existing record is pointed at the current target record on every run, not just at
        // creation.
        d->target = t;
        registry_object *o = d->object.object;
        inquiry_field(o, HD_MODEL, t->inquiry, 16, 16);
        inquiry_field(o, HD_FW, t->inquiry, 32, 4);
        inquiry_field(o, HD_VENDOR, t->inquiry, 8, 8);

        std::uint8_t answer[255] = {};
        // A failed read resets the size to unset, so the next successful one computes it again. A
        // size already known is left alone.
        if (scsi_read_capacity(c, id, answer) != 0) {
            put_item32(o, HD_SIZE, kUnset);
        } else if (get_item32(o, HD_SIZE) == kUnset) {
            put_item32(o, HD_SIZE, capacity_mib(be32(answer), be32(answer + 4)));
        }

        // One buffer serves all five commands, so it is cleared before each reuse to keep bytes of
        // an earlier answer from being read as part of the next.
        std::memset(answer, 0, sizeof answer);
        if (scsi_serial_page(c, id, answer) == 0) {
            int n = answer[3];
            if (n > 64) n = 64;   // inside the 68 bytes asked for
            if (n > 13) n = 13;
            // One byte more than the 13 characters kept, so the text stays terminated. A page
            // length of 20 is cut to 13.
            char serial[14] = {};
            std::memcpy(serial, answer + 4, (std::size_t)n);
            put_item_text(o, HD_SERIAL, serial, strnlen(serial, (std::size_t)n));
            std::memcpy(d->serial_page, answer, sizeof d->serial_page);
        } else if (get_item32(o, HD_STATUS) == 6) {
            put_item_text(o, HD_SERIAL, "SERIAL N/A", 10);
        }

        // Unset unless the defect list comes back in format 4 or 5, whose descriptors take 8 bytes
        // each: a list length of 24 means 3 defects.
        put_item32(o, HD_REALLOCS, kUnset);
        std::memset(answer, 0, sizeof answer);
        if (scsi_read_defects(c, id, answer) == 0) {
            const int format = answer[1] & 7;
            if (format == 4 || format == 5) put_item32(o, HD_REALLOCS, be16(answer + 2) / 8);
        }

        // The default 2 stays if the command fails. hard_drive_status requests the log page only
        // where this item is 3.
        put_item32(o, HD_PREFAIL, 2);
        std::memset(answer, 0, sizeof answer);
        if (scsi_mode_iec(c, id, answer) == 0 && (answer[2] & 0x08) == 0) put_item32(o, HD_PREFAIL, 3);

        put_item32(o, HD_SPEED, 1);
        std::memset(answer, 0, sizeof answer);
        if (scsi_mode_geometry(c, id, answer) == 0)
            put_item32(o, HD_SPEED, (std::uint32_t)rotational_speed_class(be16(answer + 24)));
    }
}

// Derives counters, placement, status and condition for drives that already have a record; a disk
// without one is skipped until do_hard_drives has created it.
void hard_drive_status(scsi_controller_context *c) {
    for (int id = 0; id < scsi.scan_count && id < SCSI_TARGET_IDS; ++id) {
        scsi_target_record *t = c->targets[id];
        scsi_drive_record *d = c->drives[id];
        if (!is_disk(t) || !d) continue;
        registry_object *o = d->object.object;
        const auto *stats = reinterpret_cast<const std::uint8_t *>(&t->stats);
        const std::uint32_t start = le32(stats);
        const auto now = (std::uint32_t)std::time(nullptr);
        // Whole hours since the start time in the statistics; a start later than the system clock
        // gives 0 instead of wrapping around.
        put_item32(o, HD_HOURS, now >= start ? (now - start) / 3600 : 0);
        // Shifting by 9 converts to 512-byte sectors, matching HD_SECTOR. The result is split over
        // two 32-bit items: a counter of 2^41 gives high 1 and low 0.
        const std::uint64_t read = le64(stats + 52) >> 9, written = le64(stats + 60) >> 9;
        put_item32(o, HD_HIGH_READ, (std::uint32_t)(read >> 32));
        put_item32(o, HD_LOW_READ, (std::uint32_t)read);
        put_item32(o, HD_HIGH_WRITE, (std::uint32_t)(written >> 32));
        put_item32(o, HD_LOW_WRITE, (std::uint32_t)written);
        put_item32(o, HD_SEEK, le32(stats + 100));
        put_item32(o, HD_ECC_READS, le32(stats + 104));
        put_item32(o, HD_RECV_READ, le32(stats + 108));
        put_item32(o, HD_RECV_WRITE, le32(stats + 112));
        put_item32(o, HD_HARD_READ, le32(stats + 116));
        put_item32(o, HD_HARD_WRITE, le32(stats + 120));
        put_item32(o, HD_TIMEOUTS, le32(stats + 124));

        // The bay entry of the context's latest LED answer (a removal shows at once).
        const ledctl_bay bay = c->box_info.bays[id];
        std::uint32_t location = 1, hot_plug = 1, placement = 1, s = 1;
        const char *word = "";
        // In a hot-plug bay the present bit is tested first, then the removed bits, then
        // failed-removed. Flags 0x0300 with state 7 give 3, 0x1200 gives 6, 0x4200 gives 7, and
        // 0x0200 alone leaves 1.
        if (bay.flags & kBayHotPlug) {
            if (bay.flags & kBayPresent) s = bay.state == 7 ? 3 : 2;
            else if (bay.flags & (kBayRemovedA | kBayRemovedB)) s = 6;
            else if (bay.flags & kBayFailedRemoved) s = 7;
            location = hot_plug = 2;
            const int box_placement = scsi_box_placement(c);
            if (box_placement == 2) {
                word = "Internal Hot-Plug ";
                placement = 2;
            } else if (box_placement == 3) {
                word = "External Hot-Plug ";
                placement = 3;
            }
        } else {
            s = bay.state == 7 ? 3 : 2;
            word = "Non-Hot-Plug ";
            hot_plug = 3;
        }
        put_item32(o, HD_LOCATION, location);
        put_item32(o, HD_HOT_PLUG, hot_plug);
        put_item32(o, HD_PLACEMENT, placement);

        // Read before the new status is stored, because the log page check needs the status of the
        // previous pass.
        const std::uint32_t current = get_item32(o, HD_STATUS);
        if (get_item32(o, HD_PREFAIL) == 3) {
            std::uint8_t page[255] = {};
            if (scsi_log_iec(c, id, page) == 0) {
                // Sense code 0x5D (failure prediction threshold exceeded) turns the status into
                // pre-failure, but a drive already found failed stays failed.
                if (page[8] == 0x5D && s != 3) s = 8;
                else if (page[8] == 0 && current == 8) s = 2;
            }
        }
        // While the pass count is below 5 the status is stored straight away, so the comparison
        // below finds no difference and no trap is sent.
        if (scsi.pass_count < 5) put_item32(o, HD_STATUS, s);
        const std::uint32_t item = get_item32(o, HD_STATUS);
        if (s != item) {
            if (item == 0 && s == 2 && scsi.pass_count <= 2) {
                put_item32(o, HD_STATUS, s);
            } else {
                char text[512];
                std::snprintf(text, sizeof text, SCSI_TRAP_HD_STATUS, word, (int)get_item32(o, HD_CNTLR), c->index, id,
                              status_text(item), status_text(s));
                // The new status goes into the object before send_trap, which gets that object and
                // HD_STATUS among its items. The prior status is already in the text.
                put_item32(o, HD_STATUS, s);
                const long items[] = {HD_STATUS, HD_CNTLR, HD_BUS, HD_INDEX, HD_VENDOR, HD_MODEL, HD_FW, HD_SERIAL};
                send_trap(o, items, 8, text, 5017);
                // With -1 the low bit is set, so hard_drive_step skips do_hard_drives for as long
                // as this value stands.
                scsi.rediscovery = -1;
                put_item32(o, HD_SPINUP, kUnset);
            }
        }
        // Reduces the status to the condition used for the roll-up: ok 2, pre-failure 3, failed or
        // removed 4, otherwise 1.
        switch (s) {
        case 2: d->condition = 2; break;
        case 3: case 6: case 7: d->condition = 4; break;
        case 8: d->condition = 3; break;
        default: d->condition = 1;
        }
        put_item32(o, HD_CONDITION, d->condition);
    }
}

// Discovery runs first so that a drive created in this pass also gets its counters and status in
// the same pass.
void hard_drive_step(scsi_controller_context *c) {
    if ((scsi.rediscovery & 1) == 0) do_hard_drives(c);
    hard_drive_status(c);
}

void write_hard_drives(scsi_controller_context *c) {
    for (scsi_drive_record *d : c->drives)
        if (d) store_if_changed(&d->object);
}

// 0 means no drive record, distinct from the conditions 1 to 4 set by hard_drive_status. The id
// must be below SCSI_TARGET_IDS, as it is not checked here.
std::uint32_t hard_drive_condition(const scsi_controller_context *c, int id) {
    return c->drives[id] ? c->drives[id]->condition : 0;
}
