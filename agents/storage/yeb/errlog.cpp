// The physical drive error log objects and the drive threshold objects.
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

// Turns controller answers into two families of registry objects, one per logged drive error and
// one per drive's thresholds. do_error_logs reads each present drive's log, puts its entries in
// order and hands them to do_phys_err, while do_thresholds passes each drive to do_threshold,
// which copies from buffers already held in yeb. Both per-object functions take a pass number: 1
// does nothing, 2 creates the object, and any other value fills it and calls store_if_changed. The
// object name ties the steps together, since it is the key both for find_obj and for the stores
// map.
const char *device() { return yeb.current.path; }
// Boards whose low ID byte is 1 or 2 number drives from one, so index 3 becomes 4 there and stays
// 3 elsewhere. Only threshold objects use this number; error objects are named with the plain
// index.
int reported_number(int d) { return ((yeb.board_id & 0xFF) == 1 || (yeb.board_id & 0xFF) == 2) ? d + 1 : d; }
int instance_slot() { return controller_instance_slot(yeb.controller_slot_key); }

// Keyed by the full "yeb/..." name. The create and update functions format that name separately,
// so their formats must stay identical: operator[] silently adds a blank entry for a name that was
// never attached.
std::map<std::string, stored_object> stores;

// The name must start with "yeb/", because four characters are skipped without a check. Pass -1 as
// string_item when there is no text item, and null for is_signed when all numbers are unsigned.
// data_size must cover 4 bytes per number plus 256 for the text.
registry_object *make(const char *sub, long data_size, const char *const *names, int count, int string_item,
                      const bool *is_signed) {
    char path[200];
    std::snprintf(path, sizeof path, "%s/%s", yeb.yeb_registry_dir.c_str(), sub + 4);   // past "yeb/"
    registry_object *o = create_obj(&agent_objects, next_object_key(), path, 1, data_size, count);
    if (!o) return nullptr;
    // Items are packed in index order with no gaps. In an error object the numbers 0 to 12 take
    // bytes 0 to 51, the text takes 52 to 307 and item 14 starts at 308, which are the offsets
    // put_description relies on.
    long at = 0;
    for (int i = 0; i < count; ++i) {
        const bool text = i == string_item;
        item_init(i, &o->items[i], names[i], text ? 256 : 4,
                  text ? REG_STRING : (is_signed && is_signed[i]) ? REG_SIGNED : REG_UNSIGNED, REG_RD, REG_ENABLED,
                  o->data + at, nullptr);
        at += text ? 256 : 4;
    }
    stored_attach(&stores[sub], o);
    return o;
}

// ---- error log ----

const char *const kErrNames[] = {
    "vnlDaPhyDrvErrCntlrIndex", "vnlDaPhyDrvErrIDIndex", "vnlDaPhyDrvErrIndex",  "vnlDaPhyDrvErrType",
    "vnlDaPhyDrvScsiOp",        "vnlDaPhyDrvScsiStatus", "vnlDaPhyDrvCamStatus", "vnlDaPhyDrvSenseKey",
    "vnlDaPhyDrvQualifier",     "vnlDaPhyDrvSenseCode",  "vnlDaPhyDrvBlockValid", "vnlDaPhyDrvBlock",
    "vnlDaPhyDrvTime",          "vnlDaPhyDrvUserDesc",   "vnlDaPhyDrvErrDesc",
};
// Fourteen numbers and one text need 14 * 4 + 256 = 312 bytes, which fits in ERR_DATA. Moving the
// text from index 13 also means changing the offsets in put_description.
constexpr int ERR_ITEMS = 15, ERR_DATA = 316, ERR_DESC = 13;

// The position matters twice: the code tables refer to texts by index, and index + 1 is published
// as the description code. These eleven texts use codes 1 to 11, and the two fallback messages use
// 12 and 13, so a new text here would collide with 12.
const char *const kTexts[] = {
    "Drive Failure",
    "Communication Failure",
    "Drive I/O Error",
    "SCSI Communication Error",
    "Varnel EISA Configuration Utility or OS upgrade required",
    "Drive Write Protected - Check Drive Jumpers",
    "Invalid Request",
    "SCSI Message Error",
    "Controller Failure",
    "Internal/External Conflict on Port 1",
    "Internal Drive Failure",
};

struct code_text {
    int code, text;
};
const code_text kSense[] = {
    {0x01, 0}, {0x03, 0}, {0x06, 0}, {0x19, 0}, {0x1C, 0}, {0x30, 0}, {0x31, 0}, {0x32, 0}, {0x40, 0}, {0x41, 0},
    {0x42, 0}, {0x44, 0}, {0x05, 1}, {0x08, 1}, {0x1B, 1}, {0x29, 1}, {0x2A, 1}, {0x2C, 1}, {0x45, 1}, {0x47, 1},
    {0x4A, 1}, {0x4B, 1}, {0x00, 2}, {0x10, 2}, {0x11, 2}, {0x12, 2}, {0x13, 2}, {0x14, 2}, {0x16, 2}, {0x17, 2},
    {0x18, 2}, {0x1D, 2}, {0x1E, 2}, {0x33, 2}, {0x3F, 2}, {0x20, 3}, {0x22, 3}, {0x24, 3}, {0x25, 3}, {0x26, 3},
    {0x37, 3}, {0x39, 3}, {0x3D, 3}, {0x21, 4}, {0x27, 5}, {0x5A, 5}, {0x02, 10}, {0x04, 10}, {0x09, 10},
    {0x0C, 10}, {0x15, 10}, {0x1A, 10}, {0x43, 10}, {0x48, 10}, {0x49, 10}, {0x4E, 10}, {0x62, 10},
};
// CAM statuses 4, 0x80 and 0x84 have no row because error_entry_description sends them to the
// sense code lookup before it searches this table.
const code_text kCam[] = {
    {0x0B, 0}, {0x0A, 1}, {0x0F, 1}, {0x10, 1}, {0x12, 1}, {0x1D, 1}, {0x22, 1}, {0x0E, 2}, {0x14, 3},
    {0x19, 3}, {0x06, 6}, {0x0D, 7}, {0x1A, 8}, {0x1B, 8}, {0x1F, 9}, {0x13, 10}, {0x1C, 10},
};
// The first matching row wins, so row order is free while codes are unique. -1 means no row, and
// callers must test for it before indexing kTexts.
int text_of(const code_text *table, std::size_t n, int code) {
    for (std::size_t i = 0; i < n; ++i)
        if (table[i].code == code) return table[i].text;
    return -1;
}

// Writes item 13, the text, and item 14, its code. Clearing all 256 bytes first keeps the tail of
// a longer earlier text from staying behind a shorter new one.
void put_description(unsigned char *data, const char *text, std::uint32_t code) {
    char *t = reinterpret_cast<char *>(data + 13 * 4);
    std::memset(t, 0, 256);
    std::snprintf(t, 256, "%s", text);
    std::memcpy(data + 13 * 4 + 256, &code, 4);
}

void cam_fallback(unsigned char *data, int s) {
    char text[64];
    std::snprintf(text, sizeof text, "CAM Error, CAM status =%xh", s);
    put_description(data, text, 13);
}

}  // namespace

// Works from byte 6 of the entry. Code 0x05 finds index 1, giving "Communication Failure" with
// code 2. Code 0x5B is within range but has no row, so it gives "SCSI Error, Sense Code =0x5b"
// with code 12.
void scsi_error_text(unsigned char *data, const std::uint8_t *entry) {
    const int c = entry[6];
    const int t = c == 0 || c > 0x62 ? -1 : text_of(kSense, sizeof kSense / sizeof *kSense, c);
    if (t < 0) {
        char text[64];
        std::snprintf(text, sizeof text, "SCSI Error, Sense Code =0x%x", c);
        put_description(data, text, 12);
    } else {
        put_description(data, kTexts[t], (std::uint32_t)t + 1);
    }
}

void error_entry_description(unsigned char *data, const std::uint8_t *entry) {
    if (entry[0] == 1) {
        scsi_error_text(data, entry);
    } else if (entry[0] == 2) {
        const int s = entry[3];
        // Zero and values above 0x84 skip the table and get the generic CAM text. Of the rest,
        // 0x0D finds index 7 and gives "SCSI Message Error" with code 8.
        if (s == 0 || s > 0x84) cam_fallback(data, s);
        else if (s == 4 || s == 0x80 || s == 0x84) scsi_error_text(data, entry);
        else {
            const int t = text_of(kCam, sizeof kCam / sizeof *kCam, s);
            if (t < 0) cam_fallback(data, s);
            else put_description(data, kTexts[t], (std::uint32_t)t + 1);
        }
    }
}

// The last number in the name is the entry's place in the order built by do_error_logs, not its
// slot in the controller's log. The same object can therefore describe a different error after the
// log grows.
registry_object *create_phys_err_obj(int d, int i) {
    char sub[96];
    std::snprintf(sub, sizeof sub, "yeb/phys_err.%d.%d.%d", instance_slot(), d, i);
    return make(sub, ERR_DATA, kErrNames, ERR_ITEMS, ERR_DESC, nullptr);
}

// The entry must have 16 readable bytes, since the last field is a 32-bit value at offset 12. Pass
// 2 only creates the object, so its values arrive on a later pass.
int do_phys_err(std::uint8_t pass, int d, int i, const std::uint8_t *entry) {
    if (pass == 1) return 0;
    const int s = instance_slot();
    if (pass == 2) {
        if (!create_phys_err_obj(d, i)) {
            log_message(stderr,
                        "\nError log initialization failed, device: %s, slot: %d, drive id: %d, error log number: %d\n",
                        device(), s, d, i);
            return -1;
        }
        return 0;
    }
    char sub[96];
    std::snprintf(sub, sizeof sub, "yeb/phys_err.%d.%d.%d", s, d, i);
    registry_object *o = find_obj(&agent_objects, 0, sub);
    // A drive can log more errors after the creating pass, so a missing object is made here and
    // filled in the same call.
    if (!o && !(o = create_phys_err_obj(d, i))) {
        log_message(stderr, "\nCan't create new error log object, device: %s, drive id: %d, error log number: %d\n",
                    device(), d, i);
        return -1;
    }
    // The 4 * item offset holds only for items 0 to 12. Item 14 lies beyond the 256-byte text, so
    // put_description writes it instead.
    auto put = [o](int item, std::uint32_t v) { std::memcpy(o->data + 4 * item, &v, 4); };
    put(0, (std::uint32_t)yeb.controller_slot_key);
    put(1, (std::uint32_t)d);
    put(2, (std::uint32_t)i);
    // Entry types 0, 1 and 2 are published as 2, 3 and 4, and any other type becomes 1.
    put(3, entry[0] == 0 ? 2 : entry[0] == 1 ? 3 : entry[0] == 2 ? 4 : 1);
    // Entry bytes 1 to 6 land in items 4 to 9, one 32-bit item per byte.
    for (int k = 1; k <= 6; ++k) put(3 + k, entry[k]);
    put(10, entry[7] == 1 ? 2 : 1);
    put(11, le32(entry, 8));
    // Integer division drops the remainder, so 125 is stored as 2.
    put(12, le32(entry, 12) / 60);
    error_entry_description(o->data, entry);
    store_if_changed(&stores[sub]);
    return 0;
}

// A failed command or a failed entry ends the walk with -1 and leaves the remaining drives unread.
// An answer whose layout does not fit costs only that drive its update.
int do_error_logs(std::uint8_t pass) {
    const bool sas = yeb.sas_controller;
    const int buses = sas ? yeb.identify[160] + 1 : yeb.identify[YEB_ID_BUSES];
    const int per = sas ? 16 : drives_per_bus();
    if (!any_configured_drive() || per <= 0) return 0;
    // 1024 bytes of answer and room for the last entry's fields past it.
    static std::uint8_t log[1024 + 16];
    for (int b = 0; b < buses; ++b)
        for (int t = 0; t < per; ++t) {
            // Flattens bus and target into one index: with 16 drives per bus, bus 1 target 3 is
            // drive 19.
            const int d = b * per + t;
            if (d >= YEB_DRIVES || d >= yeb.drive_count) continue;
            if (!drive_present(d)) continue;
            // The buffer is static and shared by all drives, so without clearing it a short answer
            // could be read together with the previous drive's entries.
            std::memset(log, 0, sizeof log);
            // Outside SAS the drive number travels in the top byte, with 0x80 added for big drive
            // maps: drive 5 then gives 0x85000000. The cast comes before the shift, so setting the
            // top bit is well defined.
            const std::uint32_t parameter =
                sas ? 0 : (std::uint32_t)(d | (big_drive_maps() ? 0x80 : 0)) << 24;
            if (array_command(yeb.descriptor, yeb.controller_index, YEB_RETURN_ERROR_LOG, log, 1024, 0, parameter, 0,
                              d, nullptr) != 0) {
                log_message(stderr, "\nCan't return error log info, device: %s, slot: %d\n", device(),
                            yeb.controller_slot);
                return -1;
            }
            const std::uint32_t logged = le32(log, 4), slots = le16(log, 1), size = log[0], next = log[3];
            if (logged == 0) continue;
            // While the logged total does not exceed the slot count, n equals it and the log has
            // not wrapped. Beyond that, every slot holds an entry and n is the slot count.
            const std::uint32_t n = logged < slots ? logged : slots;
            // Checked in 32 bits: the layout must fit the answer and the next position name a slot.
            if (size == 0 || size * slots + 8 > 1024 || (next >= slots && logged != n)) {
                log_message(stderr, "\nError log buffer overflow, device: %s, slot: %d\n", device(),
                            yeb.controller_slot);
                continue;
            }
            // Large enough because the check above needs an entry size of at least 1 and size *
            // slots + 8 within 1024, which limits slots to 1016.
            int order[1024];
            int count = 0;
            // Lists slots backwards from the last one written. With 5 slots, 9 errors logged and
            // next at 2, the order is 1, 0, 4, 3, 2; an unwrapped log simply runs from n - 1 down
            // to 0.
            if (logged == n) {
                for (int k = (int)n - 1; k >= 0; --k) order[count++] = k;
            } else {
                for (int k = (int)next - 1; k >= 0; --k) order[count++] = k;
                for (int k = (int)n - 1; k >= (int)next; --k) order[count++] = k;
            }
            for (int i = 0; i < count; ++i)
                if (do_phys_err(pass, d, i, log + 8 + order[i] * size) != 0) {
                    log_message(stderr, "\nCan't get error log info., device: %s, slot: %d\n", device(),
                                yeb.controller_slot);
                    return -1;
                }
        }
    return 0;
}

// ---- thresholds ----

namespace {

const char *const kThrNames[] = {
    "vnlDaPhyDrvThrCntlrIndex",     "vnlDaPhyDrvThrIndex",          "vnlDaPhyDrvThrUsedReallocs",
    "vnlDaPhyDrvThrRefHours",       "vnlDaPhyDrvThrHardReadErrs",   "vnlDaPhyDrvThrRecvReadErrs",
    "vnlDaPhyDrvThrHardWriteErrs",  "vnlDaPhyDrvThrRecvWriteErrs",  "vnlDaPhyDrvThrHSeekErrs",
    "vnlDaPhyDrvThrSeekErrs",       "vnlDaPhyDrvThrSpinupTime",     "vnlDaPhyDrvThrFunctTest1",
    "vnlDaPhyDrvThrFunctTest2",     "vnlDaPhyDrvThrFunctTest3",     "vnlDaPhyDrvThrDrqTimeouts",
    "vnlDaPhyDrvThrOtherTimeouts",  "vnlDaPhyDrvThrSpinupRetries",  "vnlDaPhyDrvThrBadRecvReads",
    "vnlDaPhyDrvThrBadRecvWrites",  "vnlDaPhyDrvThrFormatErrs",     "vnlDaPhyDrvThrPostErrs",
    "vnlDaPhyDrvThrNotReadyErrs",   "vnlDaPhyDrvThrReallocAborts",  "vnlDaPhyDrvThrHotPlugs",
    "vnlDaPhyDrvThrMediaErrs",      "vnlDaPhyDrvThrHardwareErrs",   "vnlDaPhyDrvThrAbortedCmds",
    "vnlDaPhyDrvThrSpinUpErrs",     "vnlDaPhyDrvThrBadTargetErrs",  "vnlDaPhyDrvThrViUsedReallocs",
    "vnlDaPhyDrvThrViSpinupTime",   "vnlDaPhyDrvThrViFunctTest1",   "vnlDaPhyDrvThrViFunctTest2",
    "vnlDaPhyDrvThrViFunctTest3",   "vnlDaPhyDrvThrBusFaults",      "vnlDaPhyDrvThrIrqDeglitches",
};
constexpr int THR_ITEMS = 36, THR_DATA = 148;
// Items 11 to 13 are signed; the entries not listed are initialized to false.
const bool kThrSigned[THR_ITEMS] = {false, false, false, false, false, false, false, false, false, false, false,
                                    true,  true,  true};

// How an item takes its value: a 32-bit word, that word over 60, a 16-bit
// word, a value no answer field holds, or a threshold state.
enum thr_kind { W32, W32_MIN, W16, KEPT, STATE };
// control is the byte offset of a 16-bit control word. at depends on the kind: a byte offset into
// the thresholds for the W kinds, an index into drive_threshold_flags for STATE, and unused for
// KEPT.
struct thr_row {
    int item, control;
    thr_kind kind;
    int at;
};
// Covers items 2 to 35; do_threshold writes 0 and 1 itself. Each KEPT row shares its control word
// with a STATE row, as items 2 and 29 do at offset 40.
const thr_row kThr[] = {
    {2, 40, KEPT, 0},   {3, 6, W32_MIN, 2}, {4, 10, W32, 6},   {5, 12, W32, 10},  {6, 18, W32, 22},
    {7, 20, W32, 26},   {8, 24, W32, 34},   {9, 24, W32, 30},  {10, 28, KEPT, 0}, {11, 32, KEPT, 0},
    {12, 34, KEPT, 0},  {13, 36, KEPT, 0},  {14, 42, W16, 56}, {15, 44, W16, 58}, {16, 48, W16, 62},
    {17, 50, W16, 64},  {18, 52, W16, 66},  {19, 54, W16, 68}, {20, 56, W16, 70}, {21, 58, W32, 72},
    {22, 60, W32, 76},  {23, 66, W32, 88},  {24, 74, W16, 96}, {25, 76, W16, 98}, {26, 78, W16, 100},
    {27, 80, W16, 102}, {28, 82, W16, 104}, {29, 40, STATE, 0}, {30, 28, STATE, 1}, {31, 32, STATE, 2},
    {32, 34, STATE, 3}, {33, 36, STATE, 4}, {34, 64, W32, 84}, {35, 62, W32, 80},
};

}  // namespace

registry_object *create_threshold_obj(int n) {
    char sub[96];
    std::snprintf(sub, sizeof sub, "yeb/threshold.%d.%d", instance_slot(), n);
    return make(sub, THR_DATA, kThrNames, THR_ITEMS, -1, kThrSigned);
}

// d selects the drive's buffers and flags, while n is the reported number used in the object name
// and in item 1. The two can differ by one.
int do_threshold(std::uint8_t pass, int d, int n) {
    if (pass == 1) return 0;
    const int s = instance_slot(), key = yeb.controller_slot_key;
    if (pass == 2) {
        if (!create_threshold_obj(n)) {
            log_message(stderr, "\nThreshold initialization failed, device: %s, slot: %d, inst: %d\n", device(), s, n);
            return -1;
        }
        return 0;
    }
    char sub[96];
    std::snprintf(sub, sizeof sub, "yeb/threshold.%d.%d", s, n);
    registry_object *o = find_obj(&agent_objects, 0, sub);
    // Unlike do_phys_err, a recreated object is left unfilled in this call and gets its values on
    // the next one.
    if (!o) {
        log_message(stderr, "\nCan't find threshold obj: %s for device: %s\n", sub, device());
        if (!create_threshold_obj(n)) {
            log_message(stderr, "\nThreshold initialization failed again, device: %s, slot: %d, inst: %d\n", device(),
                        s, n);
            return -1;
        }
        return 0;
    }
    auto put = [o](int item, std::uint32_t v) { std::memcpy(o->data + 4 * item, &v, 4); };
    put(0, (std::uint32_t)key);
    put(1, (std::uint32_t)n);
    const yeb_drive_buffers &b = yeb.drives[key][d];
    // Without usable buffers only the two index items are written, and the threshold items keep
    // their previous contents.
    if (!yeb.threshold_failed[key] && b.mp_controls && b.mp_thresholds) {
        for (const thr_row &r : kThr) {
            const std::uint16_t control = le16(b.mp_controls, r.control);
            const bool monitored = control & 0x2000;
            switch (r.kind) {
            case STATE: {
                // State 2 needs both bits: control 0x3000 gives 2, while 0x2000 or 0x1000 alone
                // gives 1.
                const std::uint32_t state = monitored && (control & 0x1000) ? 2 : 1;
                put(r.item, state);
                drive_threshold_flags[key][d][r.at] = state;
                break;
            }
            case KEPT:
                // A monitored item keeps what the object already holds, because no answer field
                // supplies it. All ones marks an unmonitored item and reads as -1 in the signed
                // ones.
                if (!monitored) put(r.item, 0xFFFFFFFFu);
                break;
            case W32: put(r.item, monitored ? le32(b.mp_thresholds, r.at) : 0xFFFFFFFFu); break;
            case W32_MIN: put(r.item, monitored ? le32(b.mp_thresholds, r.at) / 60 : 0xFFFFFFFFu); break;
            case W16: put(r.item, monitored ? le16(b.mp_thresholds, r.at) : 0xFFFFFFFFu); break;
            }
        }
    }
    store_if_changed(&stores[sub]);
    return 0;
}

// A configured drive is handled even when it is not present, whereas the error log walk requires
// presence. The first failure stops the loop.
int do_thresholds(std::uint8_t pass) {
    for (int d = 0; d < yeb.drive_count && d < YEB_DRIVES; ++d) {
        if (!drive_in_flat_map(d, yeb.configured_drive_map) && !drive_present(d)) continue;
        if (do_threshold(pass, d, reported_number(d)) != 0) {
            log_message(stderr, "\nCan't get physical drive threshold, device: %s, slot: %d\n", device(),
                        yeb.controller_slot);
            return -1;
        }
    }
    return 0;
}
