// The logical drive and logical drive performance objects and trap 3034.
#include "agents/storage/yeb/yeb_objects.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "agents/storage/common/stored_object.h"
#include "agents/storage/common/trap_object.h"
#include "framework/agent.h"
#include "framework/log.h"
#include "framework/registry.h"
#include "vnl/byte_fields.h"

namespace {

const char *device() { return yeb.current.path; }

constexpr int U = REG_UNSIGNED, R = REG_RAW;
// The order must match the LOG_ enum below, because values are written by position and not by
// name.
const object_item kLogItems[] = {
    {"vnlDaLogDrvCntlrIndex", 4, U},   {"vnlDaLogDrvIndex", 4, U},          {"vnlDaLogDrvFaultTol", 4, U},
    {"vnlDaLogDrvStatus", 4, U},       {"vnlDaLogDrvAutoRel", 4, U},        {"vnlDaLogDrvRebuildBlks", 4, U},
    {"vnlDaLogDrvHasAccel", 4, U},     {"vnlDaLogDrvAvailSpares", 256, R},  {"vnlDaLogDrvSize", 4, U},
    {"vnlDaLogDrvPhyDrvIDs", 256, R},  {"vnlDaLogDrvCondition", 4, U},      {"vnlDaLogDrvPercentRebuild", 4, U},
    {"vnlDaLogDrvStripeSize", 4, U},   {"vnlDaLogDrvOsName", 256, REG_STRING}, {"vnlDaLogDrvBlinkTime", 4, U},
    {"vnlDaLogDrvSpareReplaceMap", 256, R}, {"vnlDaLogDrvRebuildingPhyDrv", 4, U},
};
// The items need 13 * 4 + 4 * 256 = 1076 bytes, so this figure has to grow if items are added.
constexpr int LOG_DATA = 1080;
// Items of the logical drive object, in table order.
enum : int {
    // Some code below uses bare positions: items[7] is LOG_AVAIL_SPARES, items[9] is
    // LOG_PHY_DRV_IDS and items[13] is LOG_OS_NAME. Moving an entry means changing those too.
    LOG_CNTLR_INDEX, LOG_INDEX, LOG_FAULT_TOL, LOG_STATUS, LOG_AUTO_REL, LOG_REBUILD_BLKS, LOG_HAS_ACCEL,
    LOG_AVAIL_SPARES, LOG_SIZE, LOG_PHY_DRV_IDS, LOG_CONDITION, LOG_PERCENT_REBUILD, LOG_STRIPE_SIZE, LOG_OS_NAME,
    LOG_BLINK_TIME, LOG_SPARE_REPLACE_MAP, LOG_REBUILDING_PHY_DRV,
};

const object_item kPerfItems[] = {
    {"vnlDaLogDrvPerfCntlrIndex", 4, U},
    {"vnlDaLogDrvPerfIndex", 4, U},
    {"vnlDaLogDrvPerfInstance", 4, U},
    {"vnlDaLogDrvPerfSampleInterval", 4, U},
    {"vnlDaLogDrvPerfAvgQueueDepth", 4, U},
    {"vnlDaLogDrvPerfReads", 4, U},
    {"vnlDaLogDrvPerfWrites", 4, U},
    {"vnlDaLogDrvPerfTotalIO", 4, U},
    {"vnlDaLogDrvPerfCacheHits", 4, U},
    {"vnlDaLogDrvPerfCacheMisses", 4, U},
    {"vnlDaLogDrvPerfReadAheadSectors", 4, U},
    {"vnlDaLogDrvPerfSectorsRead", 4, U},
    {"vnlDaLogDrvPerfSectorsWritten", 4, U},
};
// Has to hold the thirteen 4-byte items, 52 bytes in total.
constexpr int PERF_DATA = 56;
// Items of the logical drive performance object.
enum : int {
    LPERF_CNTLR_INDEX, LPERF_INDEX, LPERF_INSTANCE, LPERF_SAMPLE_INTERVAL, LPERF_AVG_QUEUE_DEPTH, LPERF_READS,
    LPERF_WRITES, LPERF_TOTAL_IO, LPERF_CACHE_HITS, LPERF_CACHE_MISSES, LPERF_READ_AHEAD_SECTORS,
    LPERF_SECTORS_READ, LPERF_SECTORS_WRITTEN,
};


// Indexed by slot key and zero-based logical drive. The create functions attach an object to its
// entry, and the later passes call store_if_changed on the same entry.
stored_object log_store[YEB_SLOT_KEYS][YEB_LOGICAL_DRIVES], perf_store[YEB_SLOT_KEYS][YEB_LOGICAL_DRIVES];
trap_counter trap3034_counter;
// Shared between two functions: do_log_drive writes the text before it calls send_3034, which puts
// it in the trap message.
char status_text[64];

// Turns the controller's code into the reported value; code 5 becomes 7, for example. Code 0 and
// unknown codes give 2, and for that value do_log_drive leaves the spare list empty.
int fault_tolerance(int code) {
    switch (code) {
    case 2: return 3;
    case 1: return 4;
    case 3: return 5;
    case 5: return 7;
    default: return 2;
    }
}

// Indexed by the controller's status byte, 0 to 12, not by the reported status, which is 2 higher.
const char *const kStatusTexts[] = {"OK.", "Failed.", "Unconfigured.", "Recovering.", "Ready for rebuild.",
                                    "Rebuilding.", "Wrong drive.", "Bad connect.", "Overheating.", "Shutdown.",
                                    "Expanding.", "NotAvailable.", "QueuedForExpansion."};

// Takes the reported status, not the controller's byte. A rebuilding drive has byte 5, so status 7
// and condition 3; a failed one has byte 1, so status 3 and condition 4.
int condition_of_status(int status) {
    switch (status) {
    case 3: case 4: case 8: case 9: case 11: return 4;
    case 5: case 6: case 7: case 10: case 12: case 13: case 14: return 3;
    case 1: return 1;
    default: return 2;
    }
}

// 100 - 100 * left / base, truncated; a base of 0 gives 0xFFFFFFFF and more
// blocks left than the base 0.
std::uint32_t percent_done(std::uint64_t left, std::uint64_t base) {
    if (base == 0) return 0xFFFFFFFFu;
    if (left > base) return 0;
    // With 1 block left of 3 this is 100 - 33.3, reported as 66.
    return (std::uint32_t)(100.0 - 100.0 * (double)left / (double)base);
}

// Copies the indexes and the status out of the logical drive object, so the caller must have put
// LOG_STATUS there first. Returns -1 if the trap object can't be created.
int send_3034(registry_object *o, int n) {
    static const object_item items[] = {
        {"vnlDaCntlrHwLocation", 256, REG_STRING},
        {"vnlDaLogDrvCntlrIndex", 4, REG_SIGNED},
        {"vnlDaLogDrvIndex", 4, REG_SIGNED},
        {"vnlDaLogDrvStatus", 4, REG_SIGNED},
    };
    char path[160];
    trap_object_path(path, sizeof path, yeb.yeb_registry_dir.c_str(), 3034, &trap3034_counter);
    // 268 is one 256-byte text plus three 4-byte numbers.
    registry_object *t = trap_object_create(path, 268, items, 4);
    if (!t) return -1;
    put_item_text(t, 0, yeb.location_text[yeb.controller_slot_key]);
    put_item32(t, 1, get_item_int32(o, LOG_CNTLR_INDEX));
    put_item32(t, 2, get_item_int32(o, LOG_INDEX));
    put_item32(t, 3, get_item_int32(o, LOG_STATUS));
    char message[800];
    std::snprintf(message, sizeof message,
                  "Logical Drive Status Change, device: %s, slot number: %d, drive: %d.\nStatus is now %s\n", device(),
                  yeb.controller_slot, n, status_text);
    // Positions in the items table above; all four go out with the trap.
    static const long which[] = {0, 1, 2, 3};
    trap_object_send(t, which, 4, message, 3034);
    return 0;
}

// Looks an object up by the tail of the path it was created with, such as yeb/log.3.1 for slot 3
// and drive 1. The performance objects carry an extra .1, so the formats here and in the create
// functions must agree.
bool find_logical(const char *kind, int s, int n, bool perf, registry_object **out) {
    char sub[80];
    if (perf) std::snprintf(sub, sizeof sub, "yeb/%s.%d.%d.1", kind, s, n);
    else std::snprintf(sub, sizeof sub, "yeb/%s.%d.%d", kind, s, n);
    *out = find_obj(&agent_objects, 0, sub);
    if (!*out) {
        log_message(stderr, perf ? "\nCan't find logical drive performance monitoring obj: %s for device: %s\n"
                                 : "\nCan't find logical drive obj: %s for device: %s\n",
                    sub, device());
        return false;
    }
    return true;
}

}  // namespace

registry_object *create_log_drive_obj(int n) {
    // The path uses the slot from controller_instance_slot, while the store is indexed by the key
    // itself.
    const int key = yeb.controller_slot_key, s = controller_instance_slot(key);
    char path[160];
    std::snprintf(path, sizeof path, "%s/%s.%d.%d", yeb.yeb_registry_dir.c_str(), "log", s, n);
    registry_object *o =
        make_object(&agent_objects, nullptr, path, 1, LOG_DATA, kLogItems, LOG_BLINK_TIME, blink_drive_trays);
    // blink_drive_trays is registered together with the LOG_BLINK_TIME item, the one do_log_drive
    // fills with the remaining blink time.
    if (!o) return nullptr;
    // n counts from 1 and the store from 0. An n outside the range still yields an object, but one
    // with no store entry.
    if (n >= 1 && n <= YEB_LOGICAL_DRIVES) stored_attach(&log_store[key][n - 1], o);
    return o;
}

registry_object *create_log_perf_obj(int n) {
    const int key = yeb.controller_slot_key, s = controller_instance_slot(key);
    char path[160];
    // The trailing 1 is the instance number that do_log_drive_perf also writes into
    // LPERF_INSTANCE.
    std::snprintf(path, sizeof path, "%s/%s.%d.%d.1", yeb.yeb_registry_dir.c_str(), "logpf", s, n);
    registry_object *o = make_object(&agent_objects, nullptr, path, 1, PERF_DATA, kPerfItems);
    if (!o) return nullptr;
    if (n >= 1 && n <= YEB_LOGICAL_DRIVES) stored_attach(&perf_store[key][n - 1], o);
    return o;
}

// Pass 1 resets the shared results, pass 2 creates the object, and later passes fill it from the
// status, configuration, blink and identify answers. ld counts from 0 and n is ld + 1. A nonzero
// result is logged by do_log_drives, which then goes on to the next drive.
int do_log_drive(std::uint8_t pass, int ld, int n, const std::uint8_t *blink, const std::uint8_t *id_ld) {
    const int key = yeb.controller_slot_key, s = controller_instance_slot(key);
    if (pass == 1) {
        std::memset(yeb.ld_condition, 0, sizeof yeb.ld_condition);
        // -1 stands for no percentage known, the same value the later passes store when there is
        // no progress to report.
        for (auto &r : yeb.ld_percent_rebuild)
            for (long &p : r) p = -1;
        return 0;
    }
    if (pass == 2) {
        if (!create_log_drive_obj(n)) {
            log_message(stderr, "\nLogical drive initialization failed, device: %s, slot: %d, inst: %d\n", device(),
                        s, n);
            return -1;
        }
        return 0;
    }
    registry_object *o;
    if (!find_logical("log", s, n, false, &o)) return -1;
    const std::uint8_t *st = yeb.ld_status[ld], *cfg = yeb.ld_config[ld];
    const bool big = big_drive_maps() || yeb.sas_controller;
    // Boards whose number ends in 1 or 2 have their physical drives reported from 1 instead of 0,
    // so this is added to the drive numbers below.
    const int one = ((yeb.board_id & 0xFF) == 1 || (yeb.board_id & 0xFF) == 2) ? 1 : 0;
    put_item32(o, LOG_CNTLR_INDEX, (std::uint32_t)s);
    registry_item_value(&o->items[13])[0] = 0;
    put_item32(o, LOG_INDEX, (std::uint32_t)n);
    put_item32(o, LOG_FAULT_TOL, (std::uint32_t)fault_tolerance(le16(cfg, 12)));
    const int byte = st[0];
    // Bytes 0 to 12 become 2 to 14, and anything higher becomes 1. The bound also keeps the text
    // lookup inside its 13 entries.
    const int status = byte <= 12 ? byte + 2 : 1;
    std::snprintf(status_text, sizeof status_text, "%s", byte <= 12 ? kStatusTexts[byte] : "Unknown status.");
    put_item32(o, LOG_STATUS, (std::uint32_t)status);
    if (status != yeb.last_ld_status[key][ld]) {
        // Leaves before last_ld_status is updated, so a change whose trap object could not be
        // created is tried again on the next pass. The items after LOG_STATUS are not refreshed
        // this time.
        if (send_3034(o, n) != 0) return 1;
    }
    yeb.last_ld_status[key][ld] = (std::uint8_t)status;

    const bool listed = yeb.os_release.compare(0, 7, "3.2v4.0") == 0 || yeb.os_release.compare(0, 7, "3.2v4.1") == 0;
    put_item32(o, LOG_AUTO_REL, listed ? 0xFFFFFFFFu : 0);

    // Rebuilding (5) and expanding (10) are the two states with blocks left to report. In other
    // states both items are set to all ones.
    if (byte == 5 || byte == 10) {
        put_item32(o, LOG_REBUILD_BLKS, le32(st, 421));
        put_item32(o, LOG_REBUILDING_PHY_DRV, yeb.sas_controller ? st[987] : st[425]);
    } else {
        put_item32(o, LOG_REBUILD_BLKS, 0xFFFFFFFFu);
        put_item32(o, LOG_REBUILDING_PHY_DRV, 0xFFFFFFFFu);
    }
    std::uint32_t percent = 0xFFFFFFFFu;
    if (byte == 5) {
        // Rebuilding is measured against the figure read_logical_drives took from the
        // configuration. If it is 0, percent_done returns all ones, so the percentage counts as
        // unknown.
        percent = percent_done(le32(st, 421), yeb.ld_rebuild_base[key][ld]);
    } else if (byte == 10) {
        std::uint64_t left = le32(st, 421);
        bool known = true;
        if (yeb.identify[145] & 0x80) {
            const std::uint64_t wide = (std::uint64_t)le32(st, 992) << 32 | le32(st, 988);
            // The 64-bit count is used for 512-byte blocks only. With another block size the
            // percentage is reported as unknown.
            if (le16(id_ld, 0) == 512) left = wide >> 11;
            else known = false;
        }
        percent = known ? percent_done(left, yeb.ld_total_blocks[key][ld]) : 0xFFFFFFFFu;
    }
    put_item32(o, LOG_PERCENT_REBUILD, percent);
    yeb.ld_percent_rebuild[key][ld] = percent == 0xFFFFFFFFu ? -1 : (long)percent;

    int accel = 2;
    // 2 is kept for boards without posted-write status. Otherwise the value is 4 if byte 8 is
    // nonzero or the drive's bit in the first word is set, and 3 if neither holds.
    if ((yeb.board_id & 0xFF) == 2 || yeb.extended_commands || yeb.sas_controller)
        accel = (yeb.accel_status[8] || (le32(yeb.accel_status, 0) >> ld & 1)) ? 4 : 3;
    put_item32(o, LOG_HAS_ACCEL, (std::uint32_t)accel);

    // Spares.
    registry_item *spares = &o->items[7];
    std::uint8_t *sp = registry_item_value(spares);
    std::memset(sp, 0, 256);
    int count = 0;
    if (get_item32(o, LOG_FAULT_TOL) != 2) {
        if (big) {
            for (int bus = 0; bus < 8; ++bus) {
                const std::uint16_t cmap = yeb.spare_union[key][bus], lmap = yeb.ld_spare_map[key][ld][bus];
                // A spare is listed only if it is in both the controller's spare map and this
                // logical drive's own map, so a bus with either word empty can be skipped.
                if (!cmap || !lmap) continue;
                for (int t = 0; t < 16 && count < 128; ++t)
                    if ((cmap >> t & 1) && (lmap >> t & 1)) {
                        // Drive numbers run in steps of 16 per bus: bus 1, target 3 is 19, or 20
                        // on boards that count from 1.
                        sp[count++] = (std::uint8_t)(bus * 16 + t + one);
                        yeb.ld_spare_ids[key][ld][t] = bus * 16 + t + one;
                    }
            }
        } else {
            for (int t = 0; t < 14; ++t)
                if (yeb.spare_union[key][0] >> t & 1) {
                    sp[count++] = (std::uint8_t)(t + one);
                    yeb.ld_spare_ids[key][ld][t] = t + one;
                }
        }
    }
    // The 256-byte area is fixed, so the length tells readers how many of the bytes are drive
    // numbers. It is 0 when there are no spares.
    spares->length = (std::uint16_t)count;

    if (yeb.identify[145] & 0x80) {
        const std::uint64_t blocks = (std::uint64_t)le32(id_ld, 98) << 32 | le32(id_ld, 94);
        // Shifting by 11 divides by 2048, turning 512-byte blocks into megabytes: 4194304 blocks
        // give 2048. Other block sizes are reported as all ones.
        put_item32(o, LOG_SIZE, le16(id_ld, 0) == 512 ? (std::uint32_t)(blocks >> 11) : 0xFFFFFFFFu);
    } else {
        // The largest possible product, 65535 * 255 * 255, still fits in 32 bits, so dividing last
        // loses nothing to overflow.
        put_item32(o, LOG_SIZE, (std::uint32_t)le16(cfg, 30) * cfg[32] * cfg[44] / 2048u);
    }

    // Members; on bus-and-target controllers the last member's tray decides the blink time.
    registry_item *members = &o->items[9];
    std::uint8_t *mp = registry_item_value(members);
    std::memset(mp, 0, 256);
    int m = 0;
    if (!big) {
        const std::uint32_t map = le32(cfg, 46);
        for (int b = 0; b < 14; ++b)
            if (map >> b & 1) mp[m++] = (std::uint8_t)(b + one);
    } else {
        for (int bus = 0; bus < 8; ++bus)
            for (int t = 0; t < 16; ++t) {
                // The configuration has one 16-bit member word per bus, starting at byte 98.
                // Drives in the controller's spare map are left out here.
                if (!(le16(cfg, 98 + 2 * bus) >> t & 1) || (yeb.spare_union[key][bus] >> t & 1)) continue;
                const int d = bus * 16 + t + one;
                mp[m++] = (std::uint8_t)d;
                // The answer has 8 bytes of times followed by one byte per drive. Drive 19 is at
                // byte 27 on SAS controllers and at 8 + 147 = 155 on the others, where 0x80 is
                // added to the number.
                const int at = 8 + (yeb.sas_controller ? d : (d | 0x80));
                std::uint32_t time = 0;
                if (at < 512 && (blink[at] & 1)) {
                    const std::uint32_t duration = le32(blink, 0), elapsed = le32(blink, 4);
                    // The time left to blink: a duration of 60 with 45 elapsed gives 15, and an
                    // elapsed time past the duration gives 0. A duration of 0 is reported as
                    // 0xFFFFFFFE, and a drive that isn't blinking as 0.
                    time = duration == 0 ? 0xFFFFFFFEu : elapsed > duration ? 0 : duration - elapsed;
                }
                put_item32(o, LOG_BLINK_TIME, time);
            }
    }
    members->length = (std::uint16_t)m;

    int condition = condition_of_status(status);
    // An OK logical drive is lowered to condition 3 if one of its drives has failed or, with small
    // maps, has bit 0 set in its threshold byte. Other statuses already have their final
    // condition.
    if (status == 2) {
        bool trouble = false;
        if (big) {
            for (int bus = 0; bus < 8; ++bus)
                if (le16(cfg, 98 + 2 * bus) & yeb.failed_drive_map[bus]) trouble = true;
        } else {
            const std::uint32_t map = le32(cfg, 46);
            if (map & yeb.failed_drive_map[0]) trouble = true;
            for (int b = 0; b < 14; ++b)
                if ((map >> b & 1) && (yeb.threshold_status[b] & 1)) trouble = true;
        }
        if (trouble) condition = 3;
    }
    put_item32(o, LOG_CONDITION, (std::uint32_t)condition);
    yeb.ld_condition[key][ld] = (std::uint8_t)condition;
    put_item32(o, LOG_STRIPE_SIZE, (std::uint32_t)yeb.ld_stripe[key][ld]);
    // Comes after the items have been set, so that the comparison covers this pass's values.
    store_if_changed(&log_store[key][ld]);
    return 0;
}

// Pass 1 does nothing, pass 2 creates the object, and later passes turn the counters in
// perf_buffer into rates. The buffer must have been filled for this controller beforehand.
int do_log_drive_perf(std::uint8_t pass, int ld, int n) {
    const int key = yeb.controller_slot_key, s = controller_instance_slot(key);
    if (pass == 1) return 0;
    if (pass == 2) {
        if (!create_log_perf_obj(n)) {
            log_message(stderr,
                        "\nLogical drive performance monitoring initialization failed, device: %s, slot: %d, inst: %d\n",
                        device(), s, n);
            return -1;
        }
        return 0;
    }
    registry_object *o;
    if (!find_logical("logpf", s, n, true, &o)) return -1;
    // An 88-byte header is followed by 64 bytes per logical drive, so drive 2 starts at byte 216.
    const std::uint8_t *p = yeb.perf_buffer, *r = yeb.perf_buffer + 88 + 64 * ld;
    const std::uint32_t t = le32(p, 0);
    // Computes count * 10 / t with the interval from the start of the buffer: a count of 200 over
    // an interval of 50 gives 40. An interval of 0 gives 0 instead of a division by zero.
    auto rate = [t](std::uint32_t count) { return t ? (std::uint32_t)(count * 10u) / t : 0u; };
    put_item32(o, LPERF_CNTLR_INDEX, (std::uint32_t)key);
    put_item32(o, LPERF_INDEX, (std::uint32_t)n);
    put_item32(o, LPERF_INSTANCE, 1);
    put_item32(o, LPERF_SAMPLE_INTERVAL, (std::uint32_t)yeb_poll_period());
    // Passed through as read, unlike the counters below, which are divided by the interval.
    put_item32(o, LPERF_AVG_QUEUE_DEPTH, le32(r, 8));
    const std::uint32_t reads = rate(le32(r, 4)), writes = rate(le32(r, 0));
    put_item32(o, LPERF_READS, reads);
    put_item32(o, LPERF_WRITES, writes);
    // The sum of the two truncated rates, so it equals the reads and writes shown beside it.
    put_item32(o, LPERF_TOTAL_IO, reads + writes);
    put_item32(o, LPERF_CACHE_HITS, rate(le32(r, 12)));
    put_item32(o, LPERF_CACHE_MISSES, rate(le32(r, 16)));
    put_item32(o, LPERF_READ_AHEAD_SECTORS, rate(le32(r, 20)));
    put_item32(o, LPERF_SECTORS_READ, rate(le32(r, 24)));
    put_item32(o, LPERF_SECTORS_WRITTEN, rate(le32(r, 28)));
    store_if_changed(&perf_store[key][ld]);
    return 0;
}

// Runs one pass over the configured logical drives, taking logical_drive_map from the last
// identification. Returns -1 if a status or identify command fails, which leaves the remaining
// drives for the next pass.
int do_log_drives(std::uint8_t pass) {
    if (yeb.identify[0] == 0) return 0;
    int seen = 0;
    // Ends once as many configured drives have been handled as the controller reported, wherever
    // they lie in the map.
    for (int ld = 0; ld < YEB_LOGICAL_DRIVES && seen < yeb.identify[0]; ++ld) {
        if (!(yeb.logical_drive_map >> ld & 1)) continue;
        ++seen;
        // Read again here because do_log_drive takes the status, and the blocks left, from this
        // buffer.
        if (array_command(yeb.descriptor, yeb.controller_index, YEB_SENSE_LOGICAL_DRIVE_STATUS, yeb.ld_status[ld], 1024,
                          ld, 0, 0, 0, nullptr) != 0) {
            log_message(stderr, "\nCan't identify logical drive status, device: %s, slot: %d\n", device(),
                        yeb.controller_slot);
            return -1;
        }
        std::uint8_t blink[512] = {};
        if (array_command(yeb.descriptor, yeb.controller_index, YEB_SENSE_BLINKING_DRIVE_TRAY, blink, 512, 0, 0, 0, 0,
                          nullptr) != 0) {
            // Blink data is optional: after a failure a zeroed answer makes each drive look as if
            // it isn't blinking, and the pass goes on.
            std::memset(blink, 0, sizeof blink);
            log_message(stderr, "SENSE_BLINKING_DRIVE_TRAY Failed for drive %d, lc\n", ld + 1);
        }
        std::uint8_t id_ld[512] = {};
        if (array_command(yeb.descriptor, yeb.controller_index, YEB_IDENTIFY_LOGICAL_DRIVE, id_ld, 512, ld, 0, 0, 0,
                          nullptr) != 0) {
            log_message(stderr, "\nCan't identify logical drive info, device: %s, slot: %d\n", device(),
                        yeb.controller_slot);
            return -1;
        }
        if (do_log_drive(pass, ld, ld + 1, blink, id_ld) != 0)
            log_message(stderr, "\nCan't get logical drive info., device: %s, slot: %d\n", device(),
                        yeb.controller_slot);
        // Only -1 is logged. A failure in the performance object affects neither the logical drive
        // object nor the return value.
        if (yeb.perf_supported && do_log_drive_perf(pass, ld, ld + 1) == -1)
            log_message(stderr, "\nCan't get logical drive performance monitoring info., device: %s, slot: %d\n",
                        device(), yeb.controller_slot);
    }
    return 0;
}
