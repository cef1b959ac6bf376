// The spare drive objects and trap 3047.
#include "agents/storage/yeb/yeb_objects.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "agents/storage/common/stored_object.h"
#include "agents/storage/common/trap_object.h"
#include "framework/agent.h"
#include "framework/log.h"
#include "framework/registry.h"
#include "vnl/byte_fields.h"

// Keeps one registry object per spare drive up to date and sends trap 3047 when a spare's status
// changes. do_spares reads the status answer of each logical drive in the map, picks spares from
// the union maps and hands them to do_spare. There the pass decides the work: 1 resets shared
// state, 2 creates objects, and later passes fill and store them, so pass 2 must come first. This
// array holds the last status sent per controller slot and drive, which keeps an unchanged status
// from sending a second trap.
std::uint8_t spare_last_status[YEB_SLOT_KEYS][YEB_DRIVES];

namespace {

const char *device() { return yeb.current.path; }
int instance_slot() { return controller_instance_slot(yeb.controller_slot_key); }
// Boards whose id ends in 01 or 02 number their drives from 1, the rest from 0: flat drive 3 is
// reported as 4 or as 3.
int reported(int d) { return ((yeb.board_id & 0xFF) == 1 || (yeb.board_id & 0xFF) == 2) ? d + 1 : d; }

// The position here is both the item number and, times four, the byte offset in the object's data.
// The location has to stay last because it alone is longer than four bytes.
const char *const kNames[] = {
    "vnlDaSpareCntlrIndex",      "vnlDaSparePhyDrvIndex",          "vnlDaSpareStatus",
    "vnlDaSpareReplacedDrv",     "vnlDaSpareRebuildBlks",          "vnlDaSpareCondition",
    "vnlDaSpareBusNumber",       "vnlDaSpareBay",                  "vnlDaSpareReplacedDrvBusNumber",
    "vnlDaSpareReplacedDrvBay",  "vnlDaSparePercentRebuild",       "vnlDaSpareLocationString",
};
// Eleven 4-byte items take 44 bytes and the 256-byte location follows, so 300 of the 304 bytes are
// used.
constexpr int SPARE_ITEMS = 12, SPARE_DATA = 304, SPARE_LOCATION = 11;
enum { S_CNTLR, S_INDEX, S_STATUS, S_REPLACED, S_BLOCKS, S_COND, S_BUS, S_BAY, S_RBUS, S_RBAY, S_PERCENT };

// Keyed by the path without the registry directory. A std::map never moves its elements, so the
// entry address given to stored_attach stays good as spares are added.
std::map<std::string, stored_object> stores;
trap_counter trap3047_counter;

struct spare_object {
    registry_object *o;
    std::uint32_t get(int i) const { return le32(o->data, 4 * i); }
    void put(int i, std::uint32_t v) const { std::memcpy(o->data + 4 * i, &v, 4); }
    char *location() const { return reinterpret_cast<char *>(o->data + 4 * SPARE_LOCATION); }
};

// 3 and 4 read the same in the message; the trap's status item still carries the number that tells
// them apart.
const char *status_text(std::uint32_t status) {
    switch (status) {
    case 3: case 4: return "Failed.";
    case 5: return "Building.";
    case 6: return "Active.";
    default: return "Unknown.";
    }
}

// Copies the trap's items from the spare object, so its indexes, status and location must be
// filled in first. Returns -1 if the trap object can't be made.
int send_3047(const spare_object &p, const char *message) {
    static const object_item items[] = {
        {"vnlDaCntlrHwLocation", 256, REG_STRING},     {"vnlDaSpareCntlrIndex", 4, REG_SIGNED},
        {"vnlDaSparePhyDrvIndex", 4, REG_SIGNED},      {"vnlDaSpareStatus", 4, REG_SIGNED},
        {"vnlDaSpareLocationString", 256, REG_STRING}, {"vnlDaSpareBusNumber", 4, REG_SIGNED},
    };
    char path[160];
    trap_object_path(path, sizeof path, yeb.yeb_registry_dir.c_str(), 3047, &trap3047_counter);
    // 528 is the sum of the item sizes: two texts of 256 and four numbers of 4.
    registry_object *t = trap_object_create(path, 528, items, 6);
    if (!t) return -1;
    const char *location = yeb.location_text[yeb.controller_slot_key];
    put_item_text(t, 0, location ? location : "");
    put_item32(t, 1, (std::int32_t)p.get(S_CNTLR));
    put_item32(t, 2, (std::int32_t)p.get(S_INDEX));
    put_item32(t, 3, (std::int32_t)p.get(S_STATUS));
    put_item_text(t, 4, p.location());
    put_item32(t, 5, (std::int32_t)p.get(S_BUS));
    static const long which[] = {0, 1, 2, 3, 4, 5};
    trap_object_send(t, which, 6, message, 3047);
    return 0;
}

// The spare's bit in a per-bus field of the status answer (eight 16-bit words).
bool bus_bit(const std::uint8_t *st, int field, std::uint32_t bus, std::uint32_t bay) {
    // Buses count from 1, and the field has only eight words of 16 bits; anything outside reads as
    // not set. For field 827, bus 2, bay 3 the test is bit 3 of the word at 829.
    if (bus < 1 || bus > 8 || bay > 15) return false;
    return le16(st, field + 2 * (int)(bus - 1)) >> bay & 1;
}

}  // namespace

// Returns the existing object when there is one, so a spare shared by several logical drives can
// be asked for repeatedly.
registry_object *create_spare_obj(int n) {
    char sub[96], path[200];
    std::snprintf(sub, sizeof sub, "yeb/spare.%d.%d", instance_slot(), n);
    if (registry_object *o = find_obj(&agent_objects, 0, sub)) return o;
    std::snprintf(path, sizeof path, "%s/%s.%d.%d", yeb.yeb_registry_dir.c_str(), "spare", instance_slot(), n);
    registry_object *o = create_obj(&agent_objects, next_object_key(), path, 1, SPARE_DATA, SPARE_ITEMS);
    if (!o) return nullptr;
    for (int i = 0; i < SPARE_ITEMS; ++i) {
        const bool text = i == SPARE_LOCATION;
        item_init(i, &o->items[i], kNames[i], text ? 256 : 4, text ? REG_STRING : REG_UNSIGNED, REG_RD, REG_ENABLED,
                  o->data + 4 * i, nullptr);
    }
    stored_attach(&stores[sub], o);
    return o;
}

// d is the flat drive number used for indexing, n the reported number used in the object's path.
// Returns 0 when done, -1 on failure and 1 when the trap could not be made. The caller has already
// checked the controller key.
int do_spare(std::uint8_t pass, int d, int n, int ld) {
    const int key = yeb.controller_slot_key;
    if (pass == 1) {
        // Starting at 4 means that a spare first found with status 4 sends no trap, while any
        // other non-zero status does.
        std::memset(spare_last_status, 4, sizeof spare_last_status);
        std::memset(yeb.spare_condition, 0, sizeof yeb.spare_condition);
        return 0;
    }
    if (pass == 2) {
        if (!create_spare_obj(n)) {
            log_message(stderr, "\nSpare drive initialization failed, device: %s, inst: %d\n", device(), n);
            return -1;
        }
        return 0;
    }
    if (d < 0 || d >= YEB_DRIVES || ld < 0 || ld >= YEB_LOGICAL_DRIVES) return -1;
    char sub[96];
    std::snprintf(sub, sizeof sub, "yeb/spare.%d.%d", instance_slot(), n);
    registry_object *o = find_obj(&agent_objects, 0, sub);
    if (!o) {
        log_message(stderr, "\nCan't find spare drive obj: %s for device: %s\n", sub, device());
        return -1;
    }
    const spare_object p{o};
    const bool sas = yeb.sas_controller;
    // With 16 drives per bus, drive 18 becomes bus 2, bay 2. A count of zero or less must stop
    // here, before the divisions below.
    const int per = sas ? 16 : drives_per_bus();
    if (per <= 0) return -1;
    std::uint8_t *st = yeb.ld_status[ld];
    const yeb_drive_buffers &db = yeb.drives[key][d];

    // 2.
    p.put(S_CNTLR, (std::uint32_t)key);
    p.put(S_INDEX, (std::uint32_t)n);
    p.put(S_BUS, (std::uint32_t)(d / per + 1));
    p.put(S_BAY, (std::uint32_t)(d % per));
    const std::uint32_t bus = p.get(S_BUS), bay = p.get(S_BAY);

    // 3. No entry (-1) is no status: no rule applies.
    const long got = GetSpareStatus(key, ld, d);
    const unsigned s = got < 0 ? 0u : (unsigned)got & 0xFF;
    st[498] = (std::uint8_t)s;

    // 4-6. The status rules in order; none keeps the previous status.
    std::uint32_t status = p.get(S_STATUS);
    // The low seven bits of one byte name the drive being built; SAS controllers keep it at
    // another offset.
    const bool building_byte = sas ? (st[987] & 0x7F) == d : (st[425] & 0x7F) == d;
    // Must run before the next rule: the flag set here holds back status 6, even if that spare's
    // active bit is already set.
    if ((s & 2) && building_byte) {
        status = 5;
        p.put(S_BLOCKS, le32(st, 421));
        yeb.spare_building_flag = true;
    }
    const bool active_bit = bus_bit(st, 827, bus, bay);
    // Clearing the failure flag leads into the first branch below, but status 4 can't replace 6
    // there because it needs the active bit to be off.
    if ((s & 0x10) && active_bit && !yeb.spare_building_flag) {
        status = 6;
        p.put(S_BLOCKS, 0xFFFFFFFFu);
        phys_failure_flag = false;
    }
    if (!phys_failure_flag) {
        if ((s & 0x20) && !active_bit) {
            p.put(S_BLOCKS, 0xFFFFFFFFu);
            status = 4;
        }
    } else if (status != 5 && (s & 8) && bus_bit(st, 539, bus, bay)) {
        status = 3;
        phys_failure_flag = false;
    }
    p.put(S_STATUS, status);

    // 7.
    char connector[3] = {};
    // Without identify data the box and bay stay 0 and the connector empty. The third connector
    // byte stays zero and ends the text.
    unsigned box = 0, id_bay = 0;
    if (db.id_pdrive) {
        connector[0] = (char)db.id_pdrive[112], connector[1] = (char)db.id_pdrive[113];
        box = db.id_pdrive[114], id_bay = db.id_pdrive[115];
    }
    // Clears the whole item so that no tail of a longer earlier text remains.
    std::memset(p.location(), 0, 256);
    if (sas) std::snprintf(p.location(), 256, "Port %s Box %u Bay %u", connector, box, (unsigned)bay);
    else std::snprintf(p.location(), 256, "SCSI Port %u Drive %u", (unsigned)bus, (unsigned)bay);

    // 8. Trap 3047; a spare still without a status (0) claims none.
    if (status != 0 && status != spare_last_status[key][d]) {
        char message[800];
        if (!sas && yeb.extended_commands)
            std::snprintf(message, sizeof message,
                          "Spare Drive Status Change, device: %s, bus number: %d, drive: %d.\nStatus is now %s\n",
                          device(), drive_map_word(d) + 1, d % per, status_text(status));
        else
            std::snprintf(message, sizeof message,
                          "Spare Drive Status Change, slot number: %d, Port: %s, Box: %u, Bay: %u.\nStatus is now %s\n",
                          yeb.controller_slot, connector, box, id_bay, status_text(status));
        // Leaving here skips the remaining fields and the store. The last status is not updated
        // either, so the next pass tries the trap again.
        if (send_3047(p, message) != 0) return 1;
        spare_last_status[key][d] = (std::uint8_t)status;
    }

    // 9. The replaced drive.
    if (active_bit) {
        if (status == 5 || status == 6) {
            if ((yeb.board_id & 0xFF) == 1 || (yeb.board_id & 0xFF) == 2) {
                p.put(S_REPLACED, (std::uint32_t)st[499 + d] + 1);
            } else {
                const bool big = big_drive_maps() || sas;
                // Looks for the first failed drive that the status answer also names. With large
                // maps, drive 18 is bit 2 of its bus word. With small maps the 32-bit word must
                // hold that drive's bit alone, and u < 32 keeps the shift defined.
                for (int u = 0; u < yeb.drive_count && u < YEB_DRIVES; ++u) {
                    if (!drive_in_flat_map(u, yeb.failed_drive_map)) continue;
                    const int w = drive_map_word(u);
                    const bool match = big ? (w >= 0 && w < 8 && (le16(st, 539 + 2 * w) >> (u % 16) & 1))
                                           : u < 32 && le32(st, 1) == (1u << u);
                    if (!match) continue;
                    p.put(S_RBUS, (std::uint32_t)w + 1);
                    p.put(S_RBAY, (std::uint32_t)(u % 16));
                    if (!big) {
                        p.put(S_REPLACED, (std::uint32_t)u);
                    } else {
                        // The low seven bits give the flat number of the replaced drive. SAS
                        // reports the bay from that drive's identify data, or 0xFFFFFFFF without
                        // it; otherwise 35 with 16 drives per bus gives 3.
                        const int named = st[843 + d] & 0x7F;
                        if (sas) {
                            const std::uint8_t *nid = yeb.drives[key][named].id_pdrive;
                            p.put(S_REPLACED, nid ? nid[115] : 0xFFFFFFFFu);
                        } else {
                            p.put(S_REPLACED, (std::uint32_t)(named % per));
                        }
                    }
                    break;
                }
            }
        } else {
            p.put(S_REPLACED, 0xFFFFFFFFu);
        }
    } else if (status != 6) {
        p.put(S_REPLACED, 0xFFFFFFFFu);
        p.put(S_RBUS, 0xFFFFFFFFu);
        p.put(S_RBAY, 0xFFFFFFFFu);
    }

    // 10. Condition.
    std::uint32_t condition;
    // A failed drive or status 3 outranks the monitor data. Otherwise byte 12 passes on 3 or 1,
    // and every other value, or no monitor data, gives 2.
    if (drive_in_flat_map(d, yeb.failed_drive_map) || status == 3) condition = 4;
    else {
        const int c = db.monitor ? db.monitor[12] : 2;
        condition = c == 3 ? 3 : c == 1 ? 1 : 2;
    }
    p.put(S_COND, condition);
    yeb.spare_condition[key] = (std::uint8_t)condition;

    // 11.
    p.put(S_PERCENT, (status == 3 || status == 4 || status == 6) ? 0xFFFFFFFFu
                                                                 : (std::uint32_t)spare_rebuild_percent(key));
    // Comes last so that one store covers every field set above.
    store_if_changed(&stores[sub]);
    return 0;
}

// Byte 0 of the identify data limits how many logical drives are visited: with 2 and a map of
// binary 101, drives 0 and 2 are read and the loop ends. A failed status read ends the walk with
// -1.
int do_spares(std::uint8_t pass) {
    const int key = yeb.controller_slot_key;
    if (key < 0 || key >= YEB_SLOT_KEYS || yeb.identify[0] == 0) return 0;
    const bool big = big_drive_maps() || yeb.sas_controller;
    int seen = 0;
    for (int ld = 0; ld < YEB_LOGICAL_DRIVES && seen < yeb.identify[0]; ++ld) {
        if (!(yeb.logical_drive_map >> ld & 1)) continue;
        ++seen;
        std::uint8_t *st = yeb.ld_status[ld];
        // Cleared first so that a short answer can't leave the previous pass's bytes in place.
        std::memset(st, 0, 1024);
        if (array_command(yeb.descriptor, yeb.controller_index, YEB_SENSE_LOGICAL_DRIVE_STATUS, st, 1024, ld, 0, 0, 0,
                          nullptr) != 0) {
            log_message(stderr, "\nCan't identify logical drive status, device: %s, slot: %d\n", device(),
                        yeb.controller_slot);
            return -1;
        }
        if (!(st[498] & 1)) continue;
        // An entry naming another drive skips this one without an error. An entry of 0 lets it
        // through, and a matching entry also records the status byte for GetSpareStatus to look
        // up.
        auto one = [&](int d, int t) -> int {
            const int n = reported(d);
            const long e = yeb.ld_spare_ids[key][ld][t];
            if (e != 0 && e != n) return 0;
            if (e == n) remember_spare_status(key, ld, d, st[498]);
            return do_spare(pass, d, n, ld);
        };
        if (!big) {
            const std::uint16_t word = yeb.spare_union[key][0];
            if (!word) continue;
            // Small maps use the first word and 14 ids only, and here the first failing spare ends
            // the walk.
            for (int t = 0; t < 14; ++t)
                if ((word >> t & 1) && one(t, t) != 0) {
                    log_message(stderr, "\nCan't get spare drive status, device: %s, slot: %d\n", device(),
                                yeb.controller_slot);
                    return -1;
                }
        } else {
            for (int b = 0; b < 8; ++b) {
                const std::uint16_t word = yeb.spare_union[key][b], lmap = yeb.ld_spare_map[key][ld][b];
                if (!word) continue;
                for (int t = 0; t < 16; ++t) {
                    // Passes 1 and 2 take every spare of the controller, later ones only those of
                    // this logical drive. With word 6 and lmap 4, pass 2 takes ids 1 and 2, pass 3
                    // only id 2.
                    const bool take = pass <= 2 ? (word >> t & 1) : lmap && (lmap >> t & 1) && (word >> t & 1);
                    if (!take) continue;
                    // Bus b, id t is flat drive b * 16 + t, so bus 1, id 2 is 18. A failure is
                    // logged and the other spares still get their turn.
                    if (one(b * 16 + t, t) != 0)
                        log_message(stderr, "\nCan't get spare drive status, device: %s, slot: %d\n", device(),
                                    yeb.controller_slot);
                }
            }
        }
    }
    return 0;
}
