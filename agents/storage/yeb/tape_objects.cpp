// The tape drive (yeb/tapedrv.<c>.<b>.<t>.0) and tape counter
// (yeb/tapecnt.<c>.<b>.<t>.0) objects from the tape model's drive records.
#include "agents/storage/yeb/yeb_objects.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "agents/storage/common/stored_object.h"
#include "framework/agent.h"
#include "framework/log.h"
#include "framework/registry.h"
#include "vnl/byte_fields.h"

namespace {

// Publishes two registry objects for each tape drive, one for its state and one for its counters,
// from the records in tape_controllers. Both sides do nothing before pass 3, create their objects
// in pass 3, and afterwards look them up by path, fill them and store them if changed. Only the
// drive side calls add_controllers and DatpUpdateArrayTape; the counter side uses the records as
// it finds them.
struct item_def {
    const char *name;
    int size, type;
};
// The order fixes each item's number and offset, and do_tape_drive writes by those numbers, so a
// new item in the middle means renumbering there.
const item_def kDrive[] = {
    {"vnlDaTapeDrvCntlrIndex", 4, REG_UNSIGNED},     {"vnlDaTapeDrvBusIndex", 4, REG_UNSIGNED},
    {"vnlDaTapeDrvScsiIdIndex", 4, REG_UNSIGNED},    {"vnlDaTapeDrvLunIndex", 4, REG_UNSIGNED},
    {"vnlDaTapeDrvName", 256, REG_STRING},           {"vnlDaTapeDrvSerialNumber", 256, REG_STRING},
    {"vnlDaTapeDrvFwRev", 256, REG_STRING},          {"vnlDaTapeDrvStatus", 4, REG_UNSIGNED},
    {"vnlDaTapeDrvCondition", 4, REG_UNSIGNED},      {"vnlDaTapeDrvFwSubtype", 4, REG_UNSIGNED},
    {"vnlDaTapeDrvType", 4, REG_UNSIGNED},           {"vnlDaTapeDrvCleanReq", 4, REG_UNSIGNED},
    {"vnlDaTapeDrvCleanTapeRepl", 4, REG_UNSIGNED},  {"vnlDaTapeDrvCleanTapeCount", 4, REG_UNSIGNED},
    {"vnlDaTapeDrvLibraryDrive", 4, REG_UNSIGNED},   {"vnlDaTapeDrvMagSize", 4, REG_UNSIGNED},
    {"vnlDaTapeDrvHotPlug", 4, REG_UNSIGNED},        {"vnlDaTapeDrvPlacement", 4, REG_UNSIGNED},
    {"vnlDaTapeDrvCurrentWidth", 4, REG_UNSIGNED},   {"vnlDaTapeDrvCurrentSpeed", 4, REG_UNSIGNED},
    {"vnlDaTapeDrvProtocol", 4, REG_UNSIGNED},       {"vnlDaTapeDrvNegotiatedLinkRate", 4, REG_UNSIGNED},
};
const item_def kCounters[] = {
    {"vnlDaTapeCountersCntlrIndex", 4, REG_UNSIGNED},  {"vnlDaTapeCountersBusIndex", 4, REG_UNSIGNED},
    {"vnlDaTapeCountersScsiIdIndex", 4, REG_UNSIGNED}, {"vnlDaTapeCountersLunIndex", 4, REG_UNSIGNED},
    {"vnlDaTapeCountersReWrites", 4, REG_UNSIGNED},    {"vnlDaTapeCountersReReads", 4, REG_UNSIGNED},
    {"vnlDaTapeCountersTotalErrors", 4, REG_UNSIGNED}, {"vnlDaTapeCountersTotalUncorrectable", 4, REG_UNSIGNED},
    {"vnlDaTapeCountersTotalBytes", 4, REG_UNSIGNED},
};
// The drive items take 844 bytes (three texts of 256 and nineteen numbers of 4) and the counter
// items 36; both must fit in these sizes.
constexpr int DRIVE_DATA = 848, COUNTER_DATA = 40;

// Drives and counters share this map; the differing name part of the path keeps their entries
// apart.
std::map<std::string, stored_object> stores;
std::string last_drive_path, last_counter_path;

// Must build the same tail as the path in create, because the later passes find the object by it.
void sub_path(char *out, std::size_t n, const char *name, int key, int bus, int target) {
    std::snprintf(out, n, "yeb/%s.%d.%d.%d.0", name, key, bus, target);
}

// Returns null both when the path repeats the one just before it and when the object can't be
// made; the callers treat either as a failure. last belongs to one kind of object, so drives and
// counters don't block each other.
registry_object *create(const char *name, const item_def *items, int count, int data, std::string *last, int bus,
                        int target, int key) {
    char path[300], sub[96];
    std::snprintf(path, sizeof path, "%s/%s.%d.%d.%d.0", yeb.yeb_registry_dir.c_str(), name, key, bus, target);
    if (*last == path) return nullptr;   // the same path again
    *last = path;
    registry_object *o = create_obj(&agent_objects, next_object_key(), path, 1, data, count);
    if (!o) return nullptr;
    // Items lie end to end, so the offset is a running sum: in a drive object the name starts at
    // byte 16, the serial number at 272 and the status at 784.
    int at = 0;
    for (int i = 0; i < count; ++i) {
        item_init(i, &o->items[i], items[i].name, items[i].size, items[i].type, REG_RD, REG_ENABLED, o->data + at,
                  nullptr);
        at += items[i].size;
    }
    sub_path(sub, sizeof sub, name, key, bus, target);
    stored_attach(&stores[sub], o);
    return o;
}

// The source needs no terminator within its first most bytes. Since most must stay below 256, the
// cleared item always keeps a zero after the text.
void put_text(registry_object *o, int i, const char *text, std::size_t most) {
    char *to = reinterpret_cast<char *>(registry_item_value(&o->items[i]));
    std::memset(to, 0, 256);
    std::memcpy(to, text, strnlen(text, most));
}

// The controllers of the object list get their tape records.
void add_controllers() {
    for (controller_node *n = controller_list; n; n = n->next) {
        // A node that already has its record is left alone, so running this again adds nothing
        // twice.
        if (n->tape_record) continue;
        // The first word of the controller object's data is its slot key. A key outside the table
        // gets an empty location instead of an index out of range.
        const int key = (int)le32(n->data, 0);
        const char *location = key >= 0 && key < YEB_SLOT_KEYS ? yeb.location_text[key] : nullptr;
        tape_controller *made = nullptr;
        // The record is kept only on success with a non-null result; otherwise the node stays
        // without one and is tried again on the next call.
        if (tape_add_controller(n->command_handle, key, n->identify, &made, location ? location : "") == 0 && made)
            n->tape_record = made;
    }
}

}  // namespace

registry_object *create_tape_drive_obj(int bus, int target, int key) {
    return create("tapedrv", kDrive, 22, DRIVE_DATA, &last_drive_path, bus, target, key);
}
registry_object *create_tape_counter_obj(int bus, int target, int key) {
    return create("tapecnt", kCounters, 9, COUNTER_DATA, &last_counter_path, bus, target, key);
}

// Returns 0 on success and for the passes it ignores, and -1 if any object is missing, can't be
// created or can't be stored.
int do_tape_drive(std::uint8_t pass) {
    if (pass < 3) return 0;
    if (pass == 3) {
        add_controllers();
        for (tape_controller *c : tape_controllers)
            for (tape_drive *d : c->drives)
                if (!create_tape_drive_obj(d->bus, d->target, c->slot)) {
                    log_message(stderr, "\nTape drive initialization failed\n");
                    return -1;
                }
        return 0;
    }
    // A failed update is logged but doesn't change the result: the records are still written as
    // they stand.
    if (DatpUpdateArrayTape() != 0) log_message(stderr, "DatpUpdateArrayTape error\n");
    int result = 0;
    for (tape_controller *c : tape_controllers)
        for (tape_drive *d : c->drives) {
            char sub[96];
            sub_path(sub, sizeof sub, "tapedrv", c->slot, d->bus, d->target);
            registry_object *o = find_obj(&agent_objects, 0, sub);
            if (!o) {
                // The others are still written; the failure is reported at the end.
                log_message(stderr, "\nCan't find tape drive obj: %s\n", sub);
                result = -1;
                continue;
            }
            put_item32(o, 0, (std::uint32_t)c->slot);
            put_item32(o, 1, (std::uint32_t)d->bus);
            put_item32(o, 2, (std::uint32_t)d->target);
            put_item32(o, 3, (std::uint32_t)d->lun);
            // The last argument is the most bytes taken from each field: 18, 64 and 9.
            put_text(o, 4, d->name, 18);
            put_text(o, 5, d->serial, 64);
            put_text(o, 6, d->firmware, 9);
            // The order has to follow kDrive from item 7 on: v[0] is the status, item 7, and v[14]
            // the link rate, item 21.
            const std::uint32_t v[] = {(std::uint32_t)d->status,         (std::uint32_t)d->condition,
                                       (std::uint32_t)d->firmware_subtype, (std::uint32_t)d->type,
                                       (std::uint32_t)d->clean_required, (std::uint32_t)d->clean_replace,
                                       d->clean_count,                   (std::uint32_t)d->library_drive,
                                       (std::uint32_t)d->magazine,       (std::uint32_t)d->hot_plug,
                                       (std::uint32_t)d->placement,      (std::uint32_t)d->width,
                                       (std::uint32_t)d->speed,          (std::uint32_t)d->protocol,
                                       (std::uint32_t)d->link_rate};
            for (int i = 0; i < 15; ++i) put_item32(o, 7 + i, v[i]);
            // A negative result marks the whole pass as failed, but the remaining drives are still
            // stored.
            if (store_if_changed(&stores[sub]) < 0) result = -1;
        }
    return result;
}

// Follows the same passes as do_tape_drive, but adds no controllers and asks for no update.
int do_tape_counters(std::uint8_t pass) {
    if (pass < 3) return 0;
    if (pass == 3) {
        for (tape_controller *c : tape_controllers)
            for (tape_drive *d : c->drives)
                if (!create_tape_counter_obj(d->bus, d->target, c->slot)) {
                    log_message(stderr, "Tape counter initialization failed\n");
                    return -1;
                }
        return 0;
    }
    int result = 0;
    for (tape_controller *c : tape_controllers)
        for (tape_drive *d : c->drives) {
            char sub[96];
            sub_path(sub, sizeof sub, "tapecnt", c->slot, d->bus, d->target);
            registry_object *o = find_obj(&agent_objects, 0, sub);
            if (!o) {
                log_message(stderr, "\nCan't find tape counter obj: %s\n", sub);
                result = -1;
                continue;
            }
            // counter_index holds the controller last, while the object wants it first, hence the
            // order 3, 0, 1, 2. The five counters follow as items 4 to 8.
            const std::uint32_t v[] = {(std::uint32_t)d->counter_index[3], (std::uint32_t)d->counter_index[0],
                                       (std::uint32_t)d->counter_index[1], (std::uint32_t)d->counter_index[2],
                                       d->rewrites, d->rereads, d->total_errors, d->total_uncorrectable,
                                       d->total_bytes};
            for (int i = 0; i < 9; ++i) put_item32(o, i, v[i]);
            if (store_if_changed(&stores[sub]) < 0) result = -1;
        }
    return result;
}

// Adds one summary line to the log after the detailed ones and hands the result on unchanged.
int get_tape_info(std::uint8_t pass) {
    const int rc = do_tape_drive(pass);
    if (rc != 0) log_message(stderr, "\nCan't get tape info\n");
    return rc;
}
int get_tape_counter_info(std::uint8_t pass) {
    const int rc = do_tape_counters(pass);
    if (rc != 0) log_message(stderr, "\nCan't get tape counter info\n");
    return rc;
}
