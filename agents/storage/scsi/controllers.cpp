// The SCSI agent's controller-level objects: the MIB revision objects of
// both groups, the poll period with its SET, the module table, one
// controller object per host adapter bus with its statistics, status trap
// and condition, and one target object per SCSI id.
#include "agents/storage/scsi/scsi_objects.h"

#include "framework/package_version.h"
#include "framework/log.h"
#include "vnl/mail.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// scsi/mib
constexpr object_item kMibItems[] = {
    {"vnlScsiMibRevMajor", 4, REG_UNSIGNED},
    {"vnlScsiMibRevMinor", 4, REG_UNSIGNED},
    {"vnlScsiMibCondition", 4, REG_UNSIGNED},
};
// Position of vnlScsiMibCondition in kMibItems; scsi_mib_condition fills it after each pass.
constexpr int MIB_CONDITION = 2;
// stsys/mib
constexpr object_item kStsysItems[] = {
    {"vnlSsMibRevMajor", 4, REG_UNSIGNED},
    {"vnlSsMibRevMinor", 4, REG_UNSIGNED},
};
constexpr object_item kPollItems[] = {{"vnlScsiOsCommonPollFreq", 4, REG_UNSIGNED}};
constexpr object_item kModuleItems[] = {
    {"vnlScsiOsCommonModuleIndex", 4, REG_UNSIGNED},
    {"vnlScsiOsCommonModuleDate", 7, REG_RAW},
    {"vnlScsiOsCommonModuleName", 256, REG_STRING},
    {"vnlScsiOsCommonModuleVersion", 6, REG_STRING},
    {"vnlScsiOsCommonModulePurpose", 256, REG_STRING},
};
// scsi/ha.<slot>.<bus>
constexpr object_item kCntlrItems[] = {
    {"vnlScsiCntlrIndex", 4, REG_UNSIGNED},      {"vnlScsiCntlrBusIndex", 4, REG_UNSIGNED},
    {"vnlScsiCntlrModel", 4, REG_UNSIGNED},      {"vnlScsiCntlrSlot", 4, REG_UNSIGNED},
    {"vnlScsiCntlrStatus", 4, REG_UNSIGNED},     {"vnlScsiCntlrHardResets", 4, REG_UNSIGNED},
    {"vnlScsiCntlrSoftResets", 4, REG_UNSIGNED}, {"vnlScsiCntlrTimeouts", 4, REG_UNSIGNED},
    {"vnlScsiCntlrBaseIOAddr", 4, REG_UNSIGNED}, {"vnlScsiCntlrCondition", 4, REG_UNSIGNED},
    {"vnlScsiCntlrBusWidth", 4, REG_UNSIGNED},   {"vnlScsiCntlrFWVers", 6, REG_STRING},
    {"vnlScsiCntlrSWVers", 6, REG_STRING},       {"vnlScsiCntlrSerialNum", 17, REG_STRING},
};
// Same order as kCntlrItems. The CD code reads HA_BUS and HA_SLOT by their numbers, 1 and 3, so
// moving either entry means changing that code too.
enum {
    HA_INDEX, HA_BUS, HA_MODEL, HA_SLOT, HA_STATUS, HA_HARD_RESETS, HA_SOFT_RESETS, HA_TIMEOUTS, HA_BASE_IO,
    HA_CONDITION, HA_BUS_WIDTH, HA_FW, HA_SW, HA_SERIAL
};
// scsi/id.<slot>.<bus>.<target>
constexpr object_item kTargetItems[] = {
    {"vnlScsiTargetCntlrIndex", 4, REG_UNSIGNED},     {"vnlScsiTargetBusIndex", 4, REG_UNSIGNED},
    {"vnlScsiTargetScsiIdIndex", 4, REG_UNSIGNED},    {"vnlScsiTargetType", 4, REG_UNSIGNED},
    {"vnlScsiTargetParityErrs", 4, REG_UNSIGNED},     {"vnlScsiTargetPhaseErrs", 4, REG_UNSIGNED},
    {"vnlScsiTargetSelectTimeouts", 4, REG_UNSIGNED}, {"vnlScsiTargetMsgRejects", 4, REG_UNSIGNED},
    {"vnlScsiTargetLocation", 4, REG_UNSIGNED},       {"vnlScsiTargetNegSpeed", 4, REG_UNSIGNED},
    {"vnlScsiTargetPhysWidth", 4, REG_UNSIGNED},      {"vnlScsiTargetNegWidth", 4, REG_UNSIGNED},
    {"vnlScsiTargetTypeExtended", 4, REG_UNSIGNED},   {"vnlScsiTargetCurrentSpeed", 4, REG_UNSIGNED},
    {"vnlScsiTargetModel", 18, REG_STRING},           {"vnlScsiTargetFWRev", 9, REG_STRING},
    {"vnlScsiTargetVendor", 10, REG_STRING},
};
// Same order as kTargetItems; the enumerators are used directly as item numbers.
enum {
    ID_CNTLR, ID_BUS, ID_TARGET, ID_TYPE, ID_PARITY, ID_PHASE, ID_SELECT, ID_REJECTS, ID_LOCATION, ID_NEG_SPEED,
    ID_PHYS_WIDTH, ID_NEG_WIDTH, ID_TYPE_EXT, ID_SPEED, ID_MODEL, ID_FW, ID_VENDOR
};

constexpr std::uint32_t kMibMajor = 1, kScsiMibMinor = 27, kSsMibMinor = 26;
constexpr std::uint32_t kSmgrBoardId = 0xB1A959CC;
// Flag in a target's bay record; target_statistics turns it into location 2.
constexpr std::uint16_t kBayHotPlug = 0x0200;
// Bit 5 of INQUIRY byte 7, with which a device reports support for 16-bit wide transfers.
constexpr std::uint8_t kWide16 = 0x20;

// Takes the array by reference, so the item counts follow the tables and a plain pointer does not
// compile.
template <class T, std::size_t N> constexpr int count_of(const T (&)[N]) { return (int)N; }

// The context an index had when it was dropped: its objects stay on the
// agent's list, so a rediscovery of that index on the same slot and bus
// takes the context (objects and target records) back.
scsi_controller_context *g_dropped[SCSI_CONTEXTS];

// Words for the status trap. A status item that has not been filled yet is 0 and reads as UNKNOWN.
const char *status_word(std::uint32_t s) {
    switch (s) {
    case 1: return "OTHER";
    case 2: return "OK";
    case 3: return "FAILED";
    default: return "UNKNOWN";
    }
}

// The context's status and own condition from its information answer.
void status_of(scsi_controller_context *c) {
    // State 1 is tested first and wins over the fault code: state 1 with fault 8 still gives
    // status 2 and condition 2.
    if (c->info.state == 1) {
        c->status = 2;
        c->own_condition = 2;
    } else if (c->info.fault == 8 || c->info.fault == 32) {
        // Status and condition use different scales, so a failed controller is 3 in one and 4 in
        // the other.
        c->status = 3;
        c->own_condition = 4;
    } else {
        c->status = 1;
        c->own_condition = 1;
    }
}

// "%.*s" of a blank-padded INQUIRY field, trimmed.
void inquiry_text(registry_object *o, int item, const std::uint8_t *inquiry, int at, int width) {
    // The width must stay below 32 so that the zeroed buffer keeps a terminator; the callers pass
    // 16, 8 and 4.
    char text[32] = {};
    std::memcpy(text, inquiry + at, (std::size_t)width);
    // An embedded NUL would end the text early at strlen, so it becomes a blank, and blanks at the
    // end are then trimmed.
    for (int i = 0; i < width; ++i)
        if (text[i] == '\0') text[i] = ' ';
    trim_blanks(text, width);
    put_item_text(o, item, text, std::strlen(text));
}

// Creates scsi/mod.<n> and writes it directly with log_data, because no stored record is attached
// to it. Returns -1 when the object cannot be created, otherwise the result of the write.
int module_object(int n, const char *name, const char *purpose, const std::string &version) {
    char path[32];
    std::snprintf(path, sizeof path, "scsi/mod.%d", n);
    registry_object *o = scsi_create(path, 1, kModuleItems, count_of(kModuleItems));
    if (!o) return -1;
    put_item32(o, 0, (std::uint32_t)n);
    put_item_text(o, 2, name, std::strlen(name));
    // The version item has 6 bytes, so at most five characters are passed: "10.2.3" is published
    // as "10.2.".
    put_item_text(o, 3, version.c_str(), version.size() < 5 ? version.size() : 5);
    put_item_text(o, 4, purpose, std::strlen(purpose));
    return log_data(o);
}

}  // namespace

// ---- object values ----

int speed_class(std::uint32_t s) {
    // A speed of 0 means none was negotiated and gives class 1. The tests then run from fast to
    // slow, so each needs only its lower bound: 80000000 fails the first and gives 6.
    if (s == 0) return 1;
    if (s >= 160000000) return 8;
    if (s >= 80000000) return 6;
    if (s >= 40000000) return 5;
    if (s >= 20000000) return 4;
    if (s >= 10000000) return 3;
    // What is left is below 10000000. Values under 5000000 give 2, and the rest fall through to 7,
    // for example 6000000.
    if (s < 5000000) return 2;
    return 7;
}

// Maps a board id to the number published in vnlScsiCntlrModel. Board ids not listed give 1.
int model_code(std::uint32_t board_id, int index) {
    switch (board_id) {
    case 0x00011000: return 4;
    case 0x00031000: return 6;
    case 0x000A1000: case 0x000B1000: return 11;
    case 0x000C1000: case 0x00121000: return 10;
    // The only board id that needs a call to the controller. It is model 13 if call 99 succeeds
    // and the management board id matches, and 8 in every other case, including a failed call.
    case 0x000F1000: {
        vnlsc_request req{};
        req.ha = (std::uint8_t)index;
        return controller_ioctl(99, &req) == 0 && sdi.management_board_id == kSmgrBoardId ? 13 : 8;
    }
    case 0x00809005: case 0x00C09005: return 12;
    case 0x1044CC59: case 0x1144CC59: return 2;
    case 0x3044CC59: case 0x3144CC59: return 5;
    default: return 1;
    }
}

// ---- start-up objects ----

int set_poll_frequency(long operation, registry_object *object, registry_item *item, void *value);

// Creates the objects that do not depend on a controller. Any failure but a missing driver version
// returns -1, which makes startup_scan and so the agent's start fail.
int scsi_startup_objects() {
    registry_object *mib = scsi_create("scsi/mib", 0, kMibItems, count_of(kMibItems));
    if (!mib) return -1;
    put_item32(mib, 0, kMibMajor);
    put_item32(mib, 1, kScsiMibMinor);
    stored_attach(&scsi.mib, mib);   // written by the first pass

    registry_object *ss = scsi_create("stsys/mib", 0, kStsysItems, count_of(kStsysItems));
    if (!ss) return -1;
    put_item32(ss, 0, kMibMajor);
    put_item32(ss, 1, kSsMibMinor);
    stored_attach(&scsi.stsys, ss);
    // Both values of this object are already final here, so it is stored at once, unlike scsi/mib,
    // which still lacks its condition.
    store_if_changed(&scsi.stsys);

    // do_scsi_module
    if (module_object(1, SCSI_MODULE1_NAME, SCSI_MODULE1_PURPOSE, package_version_text("qlm")) != 0) return -1;
    std::string driver = package_version_text("vnlsc");
    // If neither package gives a version, scsi/mod.2 is simply not created and the start goes on.
    // Module 1 is created even with an empty version.
    if (driver.empty()) driver = package_version_text("base");
    if (!driver.empty() && module_object(2, SCSI_MODULE2_NAME, SCSI_MODULE2_PURPOSE, driver) != 0) return -1;

    // The only object created here with a SET handler.
    registry_object *poll = scsi_create("scsi/poll", 0, kPollItems, count_of(kPollItems), set_poll_frequency);
    if (!poll) return -1;
    int period = agent_poll_interval();
    // An interval of zero or less is published as 30, the same fallback get_data uses for its
    // alarm, so the object shows the period in effect.
    put_item32(poll, 0, (std::uint32_t)(period > 0 ? period : 30));
    stored_attach(&scsi.poll, poll);
    store_if_changed(&scsi.poll);
    return 0;
}

// Handles a SET of the poll period. It runs the same checks for each operation but changes state
// only on commit, so a bad value is refused before anything has been touched.
int set_poll_frequency(long operation, registry_object *object, registry_item *item, void *value) {
    if (item->index != 0) return -1;
    long v;
    // The value arrives as the bytes of a long; copying it makes no assumption about the alignment
    // of the pointer.
    std::memcpy(&v, value, sizeof v);
    // Both limits are allowed: 10 and 600 pass, 9 and 601 are refused.
    if (v < 10 || v > 600) return -1;
    if (operation != SET_OP_COMMIT) return 0;
    set_poll_interval((int)v);
    put_item32(object, 0, (std::uint32_t)v);
    // The attached object goes through its stored record so that later change checks compare with
    // what was written. Any other object has no such record here and is written directly.
    if (scsi.poll.object == object) store_if_changed(&scsi.poll);
    else log_data(object);
    return 0;
}

// ---- controllers ----

void scsi_release_contexts() {
    // A context is moved between the two arrays, not copied, so none is released twice. Empty
    // entries are passed as well, so release_context has to accept null.
    for (int i = 0; i < SCSI_CONTEXTS; ++i) {
        release_context(scsi.contexts[i]);
        release_context(g_dropped[i]);
        scsi.contexts[i] = g_dropped[i] = nullptr;
    }
}

// Brings one index up to date from call 9, with four outcomes: no answer drops the context, a
// known context takes the new information, a dropped one on the same slot and bus returns, and
// otherwise a new context and object are built.
void discover_controller(int index) {
    vnlsc_cntlr_info info{};
    vnlsc_request req{};
    req.ha = (std::uint8_t)index;
    req.length = sizeof info;
    req.buffer = (std::uint32_t)reinterpret_cast<std::uintptr_t>(&info);
    // A reference, so the assignments to slot below change scsi.contexts itself.
    scsi_controller_context *&slot = scsi.contexts[index];
    if (controller_ioctl(9, &req) != 0) {
        if (slot) {
            // g_dropped holds one context per index, so an older one must be released before its
            // place is taken.
            release_context(g_dropped[index]);
            g_dropped[index] = slot;
            slot = nullptr;
        }
        return;
    }
    if (slot) {
        // A known controller keeps its objects; its status follows the new answer.
        slot->info = info;
        status_of(slot);
        return;
    }
    scsi_controller_context *old = g_dropped[index];
    // The comparison uses the bus as reported in info, not c->bus, which may have been raised for
    // a second channel. On a mismatch the old context stays dropped and a new one is built.
    if (old && old->info.slot == info.slot && old->info.bus == info.bus) {
        g_dropped[index] = nullptr;
        old->info = info;
        status_of(old);
        slot = old;
        return;
    }
    auto *c = new (std::nothrow) scsi_controller_context();
    if (!c) {
        log_message(stderr, SCSI_MSG_NO_MEMORY);
        return;
    }
    c->index = index;
    c->info = info;
    c->bus = info.bus;
    {
        int model = model_code(info.board_id, index);
        int bus = info.bus;
        for (int i = 0; i < scsi.two_channel_rows; ++i) {
            two_channel_row &row = scsi.two_channel[i];
            if (row.slot != info.slot || row.bus != info.bus) continue;
            // The first controller that matches a row claims it and keeps its bus; the next match
            // gets the bus after it. With a row for slot 3, bus 0 and two controllers reporting
            // that pair, the objects are scsi/ha.3.0 and scsi/ha.3.1.
            if (!row.used) row.used = true;
            else bus = row.bus + 1;
            break;
        }
        // From here c->bus is the published bus, while c->info.bus keeps the reported one for the
        // comparison with a dropped context.
        c->bus = bus;
        char path[48];
        std::snprintf(path, sizeof path, "%s.%d.%d", "scsi/ha", info.slot, bus);
        registry_object *o = scsi_create(path, 2, kCntlrItems, count_of(kCntlrItems));
        if (!o) {
            delete c;
            log_message(stderr, SCSI_MSG_ROM_UPGRADE, info.slot);
            return;
        }
        put_item32(o, HA_INDEX, info.slot);
        put_item32(o, HA_BUS, (std::uint32_t)bus);
        put_item32(o, HA_MODEL, (std::uint32_t)model);
        put_item32(o, HA_SLOT, info.slot);
        put_item32(o, HA_BASE_IO, info.base_io);
        stored_attach(&c->controller, o);
    }
    status_of(c);
    // A starting value; controller_condition replaces it with the own condition worsened by that
    // of the devices.
    c->condition = c->own_condition;
    // The context is entered last, so the other steps find only contexts that have a controller
    // object.
    slot = c;
}

// Must run before the target steps of the same controller: it sets scsi.scan_count, which bounds
// their loops, and reads the box information that discover_targets takes the bays from.
void controller_statistics(scsi_controller_context *c) {
    vnlsc_cntlr_stats stats{};
    vnlsc_request req{};
    req.ha = (std::uint8_t)c->index;
    req.length = sizeof stats;
    req.buffer = (std::uint32_t)reinterpret_cast<std::uintptr_t>(&stats);
    // The answer goes to a local copy first. After a failed call the last good counters stay and
    // are published again.
    if (controller_ioctl(7, &req) == 0) c->stats = stats;
    registry_object *o = c->controller.object;
    put_item32(o, HA_HARD_RESETS, c->stats.hard_resets);
    put_item32(o, HA_SOFT_RESETS, c->stats.soft_resets);
    put_item32(o, HA_TIMEOUTS, c->stats.timeouts);
    // The serial may fill its field without a terminator, so its length is bounded by the field
    // size.
    put_item_text(o, HA_SERIAL, c->stats.serial, strnlen(c->stats.serial, sizeof c->stats.serial));
    if (c->stats.bus_width == 8) {
        put_item32(o, HA_BUS_WIDTH, 2);
        // A narrow bus scans ids 0 to 6; a wide one scans 0 to 15.
        scsi.scan_count = 7;
    } else if (c->stats.bus_width == 16) {
        put_item32(o, HA_BUS_WIDTH, 3);
        scsi.scan_count = 16;
    } else {
        put_item32(o, HA_BUS_WIDTH, 1);
    }
    if (scsi.box_count != -1 && c->box) {
        ledctl_box_info box{};
        ledctl_request led{};
        // The request names the driver it is meant for, chosen by the adapter kind that
        // controller_step set for this controller.
        std::snprintf(led.driver, sizeof led.driver, "%s", sdi.adapter_kind == SDI_KIND_ADST70 ? "adst70" : "vnlsc");
        led.ha = (std::uint8_t)c->index;
        led.length = sizeof box;
        led.buffer = (std::uint32_t)reinterpret_cast<std::uintptr_t>(&box);
        // Cleared so that log_errno cannot report an error left by an earlier call.
        errno = 0;
        if (led_ioctl(&led, 1) == 0) c->box_info = box;
        else log_errno();
    }
}

// Sends an INQUIRY to each scanned id. A new device gets a record and an object, and a known one
// is refreshed unless its type is excluded. An id that does not answer keeps what it has.
void discover_targets(scsi_controller_context *c) {
    const std::uint32_t slot = get_item32(c->controller.object, HA_SLOT);
    const std::uint32_t bus = get_item32(c->controller.object, HA_BUS);
    // Backplane type 3 limits the scan to ids 0 to 6 even on a wide bus. The limit also holds for
    // the later steps of this controller in the same pass.
    if (scsi_box_backplane(c) == 3) scsi.scan_count = 7;
    for (int id = 0; id < scsi.scan_count && id < SCSI_TARGET_IDS; ++id) {
        scsi_current_lun = 0;
        std::uint8_t inquiry[INQUIRY_LENGTH] = {};
        if (scsi_inquiry(c, id, inquiry) != 0) continue;
        scsi_target_record *t = c->targets[id];
        if (t) {
            const int type = t->inquiry[0] & 0x1F;
            // Tapes (1), processors (3) and changers (8) keep the INQUIRY data from when they were
            // first seen, and their object's descriptive items stay as they are.
            if (type == 1 || type == 3 || type == 8) continue;
            char vendor[9] = {}, product[17] = {};
            std::memcpy(vendor, inquiry + 8, 8);
            std::memcpy(product, inquiry + 16, 16);
            trim_blanks(vendor, 8);
            trim_blanks(product, 16);
            // A nearly blank answer must not replace good data. Three characters of vendor and
            // three of product make 6 and are ignored; one more character and the answer is taken
            // over.
            if (std::strlen(vendor) + std::strlen(product) > 6) std::memcpy(t->inquiry, inquiry, sizeof inquiry);
        } else {
            t = new (std::nothrow) scsi_target_record();
            char path[64];
            std::snprintf(path, sizeof path, "%s.%d.%d.%d", "scsi/id", (int)slot, (int)bus, id);
            registry_object *o = t ? scsi_create(path, 3, kTargetItems, count_of(kTargetItems)) : nullptr;
            // Covers both a failed record and a failed object. Deleting a null record does
            // nothing, and the id stays empty for a later discovery.
            if (!o) {
                delete t;
                log_message(stderr, SCSI_MSG_NO_MEMORY);
                continue;
            }
            t->id = id;
            t->bay = c->box_info.bays[id];
            std::memcpy(t->inquiry, inquiry, sizeof inquiry);
            put_item32(o, ID_CNTLR, slot);
            put_item32(o, ID_BUS, bus);
            put_item32(o, ID_TARGET, (std::uint32_t)id);
            stored_attach(&t->object, o);
            c->targets[id] = t;
        }
        registry_object *o = t->object.object;
        const int type = t->inquiry[0] & 0x1F;
        // The published type is the SCSI type plus 2: a disk (0) gives 2, a tape (1) gives 3, a
        // changer (8) gives 10. Types above 9 all give 1.
        put_item32(o, ID_TYPE, type > 9 ? 1 : (std::uint32_t)type + 2);
        char product[17] = {};
        std::memcpy(product, t->inquiry + 16, 16);
        std::uint32_t extended = 1;
        // This test is wider than is_cd_library: a processor needs only "CD" in its product to get
        // 5 here, but "CD Storage" to get a library object.
        if (type == 8 && is_autoloader_product(product)) extended = 4;
        else if (type == 3 && std::strstr(product, "CD")) extended = 5;
        put_item32(o, ID_TYPE_EXT, extended);
        inquiry_text(o, ID_MODEL, t->inquiry, 16, 16);
        inquiry_text(o, ID_FW, t->inquiry, 32, 4);
        inquiry_text(o, ID_VENDOR, t->inquiry, 8, 8);
        // Same codes as the controller's bus width item: 3 for 16 bits, 2 for 8.
        put_item32(o, ID_PHYS_WIDTH, (t->inquiry[7] & kWide16) ? 3 : 2);
    }
}

void target_statistics(scsi_controller_context *c) {
    for (int id = 0; id < scsi.scan_count && id < SCSI_TARGET_IDS; ++id) {
        scsi_target_record *t = c->targets[id];
        if (!t) continue;
        vnlsc_target_stats stats{};
        vnlsc_request req{};
        req.ha = (std::uint8_t)c->index;
        req.target = (std::uint8_t)id;
        req.length = sizeof stats;
        req.buffer = (std::uint32_t)reinterpret_cast<std::uintptr_t>(&stats);
        // A failed call leaves the last good counters in the record, and those are published
        // again.
        if (controller_ioctl(8, &req) == 0) t->stats = stats;
        registry_object *o = t->object.object;
        put_item32(o, ID_PARITY, t->stats.parity_errors);
        put_item32(o, ID_PHASE, t->stats.phase_errors);
        put_item32(o, ID_SELECT, t->stats.select_timeouts);
        put_item32(o, ID_REJECTS, t->stats.msg_rejects);
        put_item32(o, ID_LOCATION, (t->bay.flags & kBayHotPlug) ? 2 : 1);
        // An unknown speed of 0 is published as all ones, while speed_class still receives the 0
        // and gives class 1.
        put_item32(o, ID_NEG_SPEED, t->stats.neg_speed ? t->stats.neg_speed : 0xFFFFFFFFu);
        put_item32(o, ID_NEG_WIDTH, t->stats.neg_width);
        put_item32(o, ID_SPEED, (std::uint32_t)speed_class(t->stats.neg_speed));
    }
}

// Compares the context's status with the published item, which serves as the memory of the last
// reported status. A trap therefore goes out once per change, not once per pass.
void controller_status(scsi_controller_context *c) {
    registry_object *o = c->controller.object;
    const std::uint32_t item = get_item32(o, HA_STATUS);
    if (c->status != item) {
        // Item 0 means no status has been published yet. A first status of 2 is recorded quietly,
        // but a first status of 3 sends a trap reading UNKNOWN to FAILED.
        if (item == 0 && c->status == 2) {
            put_item32(o, HA_STATUS, c->status);
        } else {
            char text[512];
            std::snprintf(text, sizeof text, SCSI_TRAP_CNTLR_STATUS, (int)get_item32(o, HA_SLOT), c->index,
                          status_word(item), status_word(c->status));
            // Set after the text has been built from the old value and before the trap, which
            // carries this item.
            put_item32(o, HA_STATUS, c->status);
            const long items[] = {HA_STATUS};
            send_trap(o, items, 1, text, 5005);
            // collection_pass adds one at its end, which makes this 0, so the next pass
            // rediscovers controllers and targets.
            scsi.rediscovery = -1;
        }
    }
}

// Keeps the condition in the context as well, since scsi_mib_condition reads it from there and not
// from the object.
void write_controller(scsi_controller_context *c, std::uint32_t condition) {
    c->condition = condition;
    put_item32(c->controller.object, HA_CONDITION, condition);
    store_if_changed(&c->controller);
}

void scsi_mib_condition() {
    // Starts at 2, so an agent without any context publishes 2. The contexts' conditions must be
    // up to date, which is why collection_pass calls this after the controller_condition loop.
    std::uint32_t condition = 2;
    for (scsi_controller_context *c : scsi.contexts)
        if (c) condition = worsen(condition, c->condition);
    put_item32(scsi.mib.object, MIB_CONDITION, condition);
    store_if_changed(&scsi.mib);
}
