// The physical drive objects, the capacity probe and the traps 3046 and 3037.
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

trap_counter phys_traps;   // 3046 and 3037 share one running number
// Set by the answer check in do_phys_drives and kept between passes, one flag per controller slot
// key; it ends up as item I_HASMON, 1 for missing and 2 for available.
bool monitor_info_missing[YEB_SLOT_KEYS];

namespace {

const char *device() { return yeb.current.path; }
int instance_slot() { return controller_instance_slot(yeb.controller_slot_key); }
// These boards number their drives from 1 in object names. Maps and buffers still use the index
// counted from 0.
bool one_based() { return (yeb.board_id & 0xFF) == 1 || (yeb.board_id & 0xFF) == 2; }

constexpr int U = REG_UNSIGNED, T = REG_STRING;
// Items are addressed by position, through the I_ constants, PHYS_BLINK and the counter rows.
// Inserting or moving an entry means renumbering all of them.
const object_item kPhys[] = {
    {"vnlDaPhyDrvCntlrIndex", 4, U},           {"vnlDaPhyDrvIndex", 4, U},
    {"vnlDaPhyDrvModel", 256, T},              {"vnlDaPhyDrvFWRev", 256, T},
    {"vnlDaPhyDrvBay", 4, U},                  {"vnlDaPhyDrvStatus", 4, U},
    {"vnlDaPhyDrvFactReallocs", 4, U},         {"vnlDaPhyDrvUsedReallocs", 4, U},
    {"vnlDaPhyDrvRefHours", 4, U},             {"vnlDaPhyDrvHReads", 4, U},
    {"vnlDaPhyDrvReads", 4, U},                {"vnlDaPhyDrvHWrites", 4, U},
    {"vnlDaPhyDrvWrites", 4, U},               {"vnlDaPhyDrvHSeeks", 4, U},
    {"vnlDaPhyDrvSeeks", 4, U},                {"vnlDaPhyDrvHardReadErrs", 4, U},
    {"vnlDaPhyDrvRecvReadErrs", 4, U},         {"vnlDaPhyDrvHardWriteErrs", 4, U},
    {"vnlDaPhyDrvRecvWriteErrs", 4, U},        {"vnlDaPhyDrvHSeekErrs", 4, U},
    {"vnlDaPhyDrvSeekErrs", 4, U},             {"vnlDaPhyDrvSpinupTime", 4, U},
    {"vnlDaPhyDrvFunctTest1", 4, U},           {"vnlDaPhyDrvFunctTest2", 4, U},
    {"vnlDaPhyDrvFunctTest3", 4, U},           {"vnlDaPhyDrvDrqTimeouts", 4, U},
    {"vnlDaPhyDrvOtherTimeouts", 4, U},        {"vnlDaPhyDrvSpinupRetries", 4, U},
    {"vnlDaPhyDrvBadRecvReads", 4, U},         {"vnlDaPhyDrvBadRecvWrites", 4, U},
    {"vnlDaPhyDrvFormatErrs", 4, U},           {"vnlDaPhyDrvPostErrs", 4, U},
    {"vnlDaPhyDrvNotReadyErrs", 4, U},         {"vnlDaPhyDrvReallocAborts", 4, U},
    {"vnlDaPhyDrvThreshPassed", 4, U},         {"vnlDaPhyDrvHasMonInfo", 4, U},
    {"vnlDaPhyDrvCondition", 4, U},            {"vnlDaPhyDrvHotPlugs", 4, U},
    {"vnlDaPhyDrvMediaErrs", 4, U},            {"vnlDaPhyDrvHardwareErrs", 4, U},
    {"vnlDaPhyDrvAbortedCmds", 4, U},          {"vnlDaPhyDrvSpinUpErrs", 4, U},
    {"vnlDaPhyDrvBadTargetErrs", 4, U},        {"vnlDaPhyDrvLocation", 4, U},
    {"vnlDaPhyDrvSize", 4, U},                 {"vnlDaPhyDrvBusFaults", 4, U},
    {"vnlDaPhyDrvIrqDeglitches", 4, U},        {"vnlDaPhyDrvHotPlug", 4, U},
    {"vnlDaPhyDrvPlacement", 4, U},            {"vnlDaPhyDrvBusNumber", 4, U},
    {"vnlDaPhyDrvSerialNum", 41, T},           {"vnlDaPhyDrvPreFailMonitoring", 4, U},
    {"vnlDaPhyDrvCurrentWidth", 4, U},         {"vnlDaPhyDrvCurrentSpeed", 4, U},
    {"vnlDaPhyDrvFailureCode", 4, U},          {"vnlDaPhyDrvBlinkTime", 4, U},
    {"vnlDaPhyDrvSmartStatus", 4, U},          {"vnlDaPhyDrvConfigurationStatus", 4, U},
    {"vnlDaPhyDrvRotationalSpeed", 4, U},      {"vnlDaPhyDrvType", 4, U},
    {"vnlDaPhyDrvHostConnector", 5, T},        {"vnlDaPhyDrvBoxOnConnector", 4, U},
    {"vnlDaPhyDrvLocationString", 256, T},     {"vnlDaPhyDrvNegotiatedLinkRate", 4, U},
    {"vnlDaPhyDrvNcqSupport", 4, U},
};
constexpr int PHYS_DATA = 1058, PHYS_BLINK = 55;
enum {
    I_CNTLR = 0, I_INDEX = 1, I_MODEL = 2, I_FWREV = 3, I_BAY = 4, I_STATUS = 5, I_SPINUP = 21, I_FT1 = 22,
    I_THRESH = 34, I_HASMON = 35, I_COND = 36, I_LOCATION = 43, I_SIZE = 44, I_HOTPLUG = 47, I_PLACEMENT = 48,
    I_BUS = 49, I_SERIAL = 50, I_PREFAIL = 51, I_WIDTH = 52, I_SPEED = 53, I_FAILCODE = 54, I_SMART = 56,
    I_CONFIG = 57, I_ROTATION = 58, I_TYPE = 59, I_CONNECTOR = 60, I_BOX = 61, I_LOCSTRING = 62, I_LINK = 63,
    I_NCQ = 64
};

// Keyed by the same "yeb/phys.slot.drive" text that find_obj gets. create_phys_drive_obj attaches
// the object, and do_phys_drive later asks the entry whether the object changed.
std::map<std::string, stored_object> stores;

// First-page counters: item, offset, 32-bit word or 16-bit short.
struct counter_row {
    int item, at;
    bool word;
};
// Items 8 and 21 to 24 are left out because monitor_section derives them: 8 needs a division, the
// others need the second page. The row {25, 150, false} copies the 16 bits at offset 150 into item
// 25.
const counter_row kCounters[] = {
    {6, 142, true},  {7, 146, true},  {9, 76, true},   {10, 72, true},  {11, 100, true}, {12, 96, true},
    {13, 116, true}, {14, 112, true}, {15, 80, true},  {16, 84, true},  {17, 104, true}, {18, 108, true},
    {19, 124, true}, {20, 120, true}, {25, 150, false}, {26, 152, false}, {27, 156, false}, {28, 158, false},
    {29, 160, false}, {30, 162, false}, {31, 164, false}, {32, 166, true}, {33, 170, true},
};
// Copied at the end of monitor_section under a weaker condition: these rows need just the first
// page, while kCounters is copied when both pages are there.
const counter_row kLateCounters[] = {
    {37, 182, true},  {38, 198, false}, {39, 200, false}, {40, 202, false},
    {41, 204, false}, {42, 206, false}, {45, 178, true},  {46, 174, true},
};

struct phys_object {
    registry_object *o;
    std::uint32_t get(int i) const { return get_item32(o, i); }
    void put(int i, std::uint32_t v) const { put_item32(o, i, v); }
    // Points straight into the object's data, so writing through it changes the item. Callers must
    // stay within the item's size and keep the text terminated.
    char *text(int i) const { return reinterpret_cast<char *>(item_value(o, i)); }
};

std::uint32_t short_value(const std::uint8_t *p, int at) {
    const std::uint16_t v = le16(p, at);
    // All ones in 16 bits must stay all ones in 32, the value this code uses elsewhere for "not
    // available"; 0xFFFE simply becomes 65534.
    return v == 0xFFFF ? 0xFFFFFFFFu : v;
}

// Whether the identification read the drive's identity answer.
bool has_identity(int key, int d) {
    const yeb_drive_buffers &b = yeb.drives[key][d];
    if (!b.id_pdrive) return false;
    // With SAS the buffer alone is enough; otherwise the board must support the performance
    // commands and the drive must be present.
    return yeb.sas_controller ? true : yeb.perf_supported && drive_present(d);
}

// drives_per_bus may give 0 or less, so callers test the result before dividing by it.
int per_bus() { return yeb.sas_controller ? 16 : drives_per_bus(); }

// The failed map in one rule for both paths: flat in the small form (word 0,
// bit d), per bus in the others.
bool drive_failed(int d) { return drive_in_flat_map(d, yeb.failed_drive_map); }
// Counterpart of drive_failed and bound to the same map layout. In the small form drive 9 is bit 9
// of word 0; with 14 drives per bus, drive 17 is bit 3 of word 1. Indexes beyond the map are
// dropped.
void mark_failed(int d) {
    const int per = per_bus();
    if (per <= 0 || d < 0) return;
    if (!big_drive_maps() && !yeb.sas_controller) {
        if (d < 16) yeb.failed_drive_map[0] |= (std::uint16_t)(1u << d);
        return;
    }
    if (d / per < 8 && d % per < 16) yeb.failed_drive_map[d / per] |= (std::uint16_t)(1u << (d % per));
}

// One buffer for all drives, holding the answer of the last probe. do_phys_drives therefore probes
// right before do_phys_drive, whose drive_size step reads it.
std::uint8_t capacity[8];
bool capacity_failed = false;

void probe_capacity(int d, int b) {
    capacity_failed = false;
    if (!yeb.sas_controller && !yeb.ciss_controller) {
        yeb_scsi_passthrough p{};
        // Splits the flat index into bus and target. With 7 per bus, drive 9 is target 2 on bus 1,
        // counted from 0; the log message below counts buses from 1.
        const int per = big_drive_maps() ? yeb.identify[YEB_ID_DRIVES_PER_BUS] : 7;
        if (per <= 0) return;
        p.target = (std::uint8_t)(d % per);
        p.bus = (std::uint8_t)(d / per);
        p.cdb_length = 10;
        // 0x25 is the SCSI READ CAPACITY(10) command. Its 8-byte answer holds the last block
        // address and the block length, both big-endian, as probe_size_mb expects.
        p.cdb[0] = 0x25;
        if (array_command(yeb.descriptor, yeb.controller_index, YEB_SCSI_PASSTHROUGH, capacity, 8, 0, 0, 0, 0, &p) !=
            0) {
            const int dp = drives_per_bus() > 0 ? drives_per_bus() : 7;
            log_message(stderr, "\n  Read drive capacity cmd failed. (YEB3016)\n  Device: %s, Slot: %d \n  Bus: %d  Drive: %d\n",
                        device(), yeb.controller_slot, b + 1, d % dp);
            capacity_failed = true;
            // The probe comes before drive_status in the drive's turn, so a configured drive that
            // doesn't answer is reported as failed in the same pass.
            mark_failed(d);
        }
    }
}

// Copies the trap's items out of the drive object, so what the trap should show must be put there
// first. status_trap runs before monitor_section, hence model, serial and firmware are those of an
// earlier pass, or blank on a new object.
int send_3046(const phys_object &p, const char *message) {
    static const object_item items[] = {
        {"vnlDaCntlrHwLocation", 256, REG_STRING},    {"vnlDaPhyDrvCntlrIndex", 4, REG_SIGNED},
        {"vnlDaPhyDrvIndex", 4, REG_SIGNED},          {"vnlDaPhyDrvLocationString", 256, REG_STRING},
        {"vnlDaPhyDrvType", 4, REG_SIGNED},           {"vnlDaPhyDrvModel", 256, REG_STRING},
        {"vnlDaPhyDrvFWRev", 256, REG_STRING},        {"vnlDaPhyDrvSerialNum", 41, REG_STRING},
        {"vnlDaPhyDrvFailureCode", 4, REG_SIGNED},    {"vnlDaPhyDrvStatus", 4, REG_SIGNED},
        {"vnlDaPhyDrvBusNumber", 4, REG_SIGNED},
    };
    char path[160];
    trap_object_path(path, sizeof path, yeb.yeb_registry_dir.c_str(), 3046, &phys_traps);
    // 1089 is the sum of the item sizes: four texts of 256, the serial's 41 and six numbers of 4
    // bytes.
    registry_object *t = trap_object_create(path, 1089, items, 11);
    if (!t) return -1;
    const char *location = yeb.location_text[yeb.controller_slot_key];
    put_item_text(t, 0, location ? location : "");
    put_item32(t, 1, (std::int32_t)p.get(I_CNTLR));
    put_item32(t, 2, (std::int32_t)p.get(I_INDEX));
    put_item_text(t, 3, p.text(I_LOCSTRING));
    put_item32(t, 4, (std::int32_t)p.get(I_TYPE));
    put_item_text(t, 5, p.text(I_MODEL));
    put_item_text(t, 6, p.text(I_FWREV));
    // Copies the whole 41-byte item, terminator included, and so relies on both serial items
    // having the same size.
    std::memcpy(item_value(t, 7), p.text(I_SERIAL), 41);
    put_item32(t, 8, (std::int32_t)p.get(I_FAILCODE));
    put_item32(t, 9, (std::int32_t)p.get(I_STATUS));
    put_item32(t, 10, (std::int32_t)p.get(I_BUS));
    static const long which[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    trap_object_send(t, which, 11, message, 3046);
    return 0;
}

int send_3037(const phys_object &p, const char *message) {
    static const object_item items[] = {
        {"vnlDaCntlrHwLocation", 256, REG_STRING}, {"vnlDaPhyDrvCntlrIndex", 4, REG_SIGNED},
        {"vnlDaPhyDrvIndex", 4, REG_SIGNED},       {"vnlDaPhyDrvBusNumber", 4, REG_SIGNED},
        {"vnlDaPhyDrvBay", 4, REG_SIGNED},         {"vnlDaPhyDrvModel", 256, REG_STRING},
        {"vnlDaPhyDrvFWRev", 256, REG_STRING},     {"vnlDaPhyDrvSerialNum", 41, REG_STRING},
    };
    char path[160];
    trap_object_path(path, sizeof path, yeb.yeb_registry_dir.c_str(), 3037, &phys_traps);
    // 825 bytes are three texts of 256, the serial's 41 and four numbers of 4 bytes.
    registry_object *t = trap_object_create(path, 825, items, 8);
    if (!t) return -1;
    const char *location = yeb.location_text[yeb.controller_slot_key];
    put_item_text(t, 0, location ? location : "");
    put_item32(t, 1, (std::int32_t)p.get(I_CNTLR));
    put_item32(t, 2, (std::int32_t)p.get(I_INDEX));
    put_item32(t, 3, (std::int32_t)p.get(I_BUS));
    put_item32(t, 4, (std::int32_t)p.get(I_BAY));
    put_item_text(t, 5, p.text(I_MODEL));
    put_item_text(t, 6, p.text(I_FWREV));
    std::memcpy(item_value(t, 7), p.text(I_SERIAL), 41);
    static const long which[] = {0, 1, 2, 3, 4, 5, 6, 7};
    trap_object_send(t, which, 8, message, 3037);
    return 0;
}

void ensure_record(yeb_drive_buffers &b) {
    // Byte 0 remembers the last threshold state and byte 1 the last status, which is how traps are
    // sent on change only. An existing record is kept. calloc may fail, so users of the record
    // test the pointer.
    if (!b.state) b.state = static_cast<std::uint8_t *>(std::calloc(1, 2));
    // Bytes 0 to 11 take the three functional test results, byte 12 the condition; monitor_section
    // reads a 32-bit state at byte 16.
    if (!b.monitor) b.monitor = static_cast<std::uint8_t *>(std::calloc(1, 28));
}

}  // namespace

// Rates a test result against its base value, from 80 to 100, or all ones when the control bit is
// off or there is no current value. Current 60 and base 70 give 100 + 20 * -10 / 20 = 90; current
// 60 and base 100 give 60, raised to 80.
std::uint32_t functional_test_percent(std::uint16_t control, std::uint16_t current, std::uint16_t base) {
    if (!(control & 0x2000)) return 0xFFFFFFFFu;
    if (current == 0) return 0xFFFFFFFFu;
    if (base == 0) return 100;
    // Must come before the formula, whose divisor 80 - current would be 0. A base of 90 gives 80;
    // a base of 80 or less gives 100.
    if (current == 80) return current > base ? 100 : current < base ? 80 : 100;
    double p = 100.0 + 20.0 * ((double)current - (double)base) / (80.0 - (double)current);
    long v = (long)p;
    if (v < 80) v = 80;
    if (v > 100) v = 100;
    return (std::uint32_t)v;
}

namespace {

// Returns -1 when a trap object could not be made.
int monitor_section(const phys_object &p, int key, int d, int n, int *status) {
    // Works in layers: counters from the two statistics pages, then the threshold state and its
    // trap, then the identity answer, which overrides serial, firmware and condition where it
    // knows better. The status goes in and out through the pointer, because the identity can turn
    // it into 4.
    yeb_drive_buffers &b = yeb.drives[key][d];
    const std::uint8_t *first = b.phys_stat[0], *second = b.phys_stat[1];
    if (first && second) {
        // The pages don't overwrite the serial and firmware of a failed drive, so the object keeps
        // the texts it already had.
        if (*status != 3) {
            std::memcpy(p.text(I_SERIAL), first, 20);
            std::memcpy(p.text(I_FWREV), second + 20, 4);
        }
        for (const counter_row &c : kCounters)
            p.put(c.item, c.word ? le32(first, c.at) : short_value(first, c.at));
        // Stored divided by 60, rounded down: 7200 becomes 120.
        p.put(8, le32(first, 68) / 60);
        p.put(I_SPINUP, le16(second, 132));
        for (int i = 0; i < 3; ++i) {
            // The three control words sit at offsets 32, 34 and 36. Without the controls answer
            // the word counts as 0, which makes functional_test_percent return all ones.
            const std::uint16_t control = b.mp_controls ? le16(b.mp_controls, 32 + 2 * i) : 0;
            const std::uint32_t v = functional_test_percent(control, le16(first, 136 + 2 * i),
                                                            le16(second, 136 + 2 * i));
            p.put(I_FT1 + i, v);
            if (b.monitor) std::memcpy(b.monitor + 4 * i, &v, 4);
        }
    }
    // Bit 0 of the drive's status gives 2, reported as "passed"; a clear bit, or an index past the
    // table, gives 1, reported as "reset".
    const std::uint32_t passed = (d < 256 && (yeb.threshold_status[d] & 1)) ? 2 : 1;
    p.put(I_THRESH, passed);
    if (b.state && passed != b.state[0]) {
        char message[800];
        const char *word = passed == 2 ? "passed" : "reset";
        if (yeb.extended_commands)
            std::snprintf(message, sizeof message,
                          "Physical Drive Threshold %s for device: %s, \nslot number: %d, bus number : %d, drive: %d\n",
                          word, device(), yeb.controller_slot, d < 7 ? 1 : 2, n % 7);
        else
            std::snprintf(message, sizeof message,
                          "Physical Drive Threshold %s for device: %s, \nslot number: %d, drive: %d\n", word, device(),
                          yeb.controller_slot, d);
        // Returns before state[0] is updated, so the change is still seen as new on the next pass
        // and the trap is tried again.
        if (send_3037(p, message) != 0) return -1;
    }
    if (b.state) b.state[0] = (std::uint8_t)passed;
    // Replaces the condition set by condition_and_monitor_information, now that the threshold is
    // known: failed gives 4, a passed threshold 3, otherwise 2.
    p.put(I_COND, *status == 3 ? 4 : passed == 2 ? 3 : 2);
    p.put(I_PREFAIL, 2);

    if (yeb.perf_supported && b.id_pdrive) {
        const std::uint8_t *id = b.id_pdrive;
        const bool present = drive_present(d);
        // Cleared first so that a shorter new text leaves no tail of the old one. Copying 40 bytes
        // into 41 keeps the final zero.
        std::memset(p.text(I_SERIAL), 0, 41);
        std::memcpy(p.text(I_SERIAL), id + 52, 40);
        std::memset(p.text(I_FWREV), 0, 256);
        std::memcpy(p.text(I_FWREV), id + 92, 8);
        // 1 is the default that the tests below replace where the identity tells more; clearing it
        // here stops values of a previous drive in this bay from staying.
        for (int i : {I_ROTATION, I_CONFIG, I_TYPE, I_BOX, I_LINK}) p.put(i, 1);
        std::uint32_t width = 1, speed = 1;
        if (present) {
            width = (id[103] & 4) ? 3 : 2;
            // The order decides: bit 3 of byte 103 must be set for anything above 2, and then the
            // higher result is tested first. Byte 103 = 0xC8 with byte 106 = 0 gives 5, though the
            // bit for 4 is set too.
            if (!(id[103] & 8)) speed = 2;
            else if (id[106] & 8) speed = 7;
            else if (id[106] & 1) speed = 6;
            else if (id[103] & 0x80) speed = 5;
            else if (id[103] & 0x40) speed = 4;
            else speed = 3;
            const std::uint32_t rpm = le32(id, 116);
            // Accepts 99 either side of 7200, 10000 and 15000 rpm. 7150 gives 2, while 5400 falls
            // in no window and gives 1.
            p.put(I_ROTATION, rpm >= 7101 && rpm <= 7299     ? 2
                              : rpm >= 9901 && rpm <= 10099  ? 3
                              : rpm >= 14901 && rpm <= 15099 ? 4
                                                             : 1);
            const std::uint32_t type = id[120] == 0 ? 2 : id[120] == 1 ? 3 : id[120] == 2 ? 4 : 1;
            p.put(I_TYPE, type);
            if (type == 3 || type == 4) {
                char *c = p.text(I_CONNECTOR);
                // The connector is two characters; the zero after them is needed because the text
                // is printed with %s below.
                c[0] = (char)id[112], c[1] = (char)id[113], c[2] = 0;
                p.put(I_BOX, id[114]);
                std::snprintf(p.text(I_LOCSTRING), 256, "Port %s Box %u Bay %u", c, (unsigned)id[114],
                              (unsigned)p.get(I_BAY));
                // The second connector character overrules the placement and location set earlier
                // by location_placement_hot_plug, so this step has to come after it.
                if (c[1] == 'E') p.put(I_PLACEMENT, 3), p.put(I_LOCATION, 3);
                else if (c[1] == 'I') p.put(I_PLACEMENT, 2), p.put(I_LOCATION, 2);
                else p.put(I_PLACEMENT, 2), p.put(I_LOCATION, 1);
                if (id[1224] == 8) p.put(I_LINK, 2);
                else if (id[1224] == 9) p.put(I_LINK, 3);
            } else {
                std::snprintf(p.text(I_LOCSTRING), 256, "SCSI Port %u Drive %u", (unsigned)p.get(I_BUS),
                              (unsigned)p.get(I_BAY));
            }
        }
        p.put(I_SPEED, speed);
        p.put(I_WIDTH, width);
        p.put(I_FAILCODE, id[102]);
        // These are the block count and block size that identity_size_mb multiplies. If either is
        // 0, the model text and the failure prediction are left as they were.
        if (le32(id, 4) && le16(id, 2)) {
            std::memset(p.text(I_MODEL), 0, 256);
            std::memcpy(p.text(I_MODEL), id + 12, 40);
            const std::uint32_t state = b.monitor ? le32(b.monitor, 16) : 0;
            p.put(I_PREFAIL, state);
            // A prediction counts when the identity bit is set, the recorded state is 3 and the
            // drive hasn't failed. Status 4 then goes back to the caller, and the condition
            // becomes 3.
            if ((id[104] & 2) && *status != 3 && state == 3) {
                *status = 4;
                p.put(I_COND, 3);
                if (b.monitor) b.monitor[12] = 3;
            } else if (b.monitor) {
                b.monitor[12] = *status == 3 ? 4 : 2;
            }
            if (*status == 4) p.put(I_COND, 3);
        }
        // Without monitoring in state 3 the item is 1. With it, bit 1 or bit 3 of byte 104 gives
        // 3, and neither gives 2.
        if (p.get(I_PREFAIL) == 3) {
            if (id[104] & 0x0A) {
                p.put(I_SMART, 3);
                *status = 4;
            } else {
                p.put(I_SMART, 2);
            }
        } else {
            p.put(I_SMART, 1);
        }
        // drive_status already put a status, but the steps above may have changed it to 4 since.
        p.put(I_STATUS, (std::uint32_t)*status);
    }
    // Brings the record in line with the condition finally chosen, which can differ from what was
    // stored on the way.
    if (b.monitor) b.monitor[12] = (std::uint8_t)p.get(I_COND);
    if (first)
        for (const counter_row &c : kLateCounters)
            p.put(c.item, c.word ? le32(first, c.at) : short_value(first, c.at));
    return 0;
}

}  // namespace

std::uint32_t probe_size_mb(const std::uint8_t *answer) {
    // The answer is big-endian, hence the swap after the little-endian read. Both values are
    // widened to 64 bits, so adding 1 to the highest block address can't wrap to 0.
    const std::uint64_t last = byte_swap32(le32(answer, 0)), length = byte_swap32(le32(answer, 4));
    // Shifting by 7 and then 13 divides by 2^20 in two parts, which keeps the product small.
    // Length 512 and last block 4194303 give 4 * 4194304 >> 13 = 2048 MB.
    return (std::uint32_t)(((length >> 7) * (last + 1)) >> 13);
}

std::uint32_t identity_size_mb(const std::uint8_t *id) {
    // The cast makes the product 64 bits wide before the shift; in 32 bits, drives of 4 GB and up
    // would overflow. 4194304 blocks of 512 bytes give 2048.
    return (std::uint32_t)((std::uint64_t)le32(id, 4) * le16(id, 2) >> 20);
}

// Builds two names for one object: the one with "yeb/" keys the stores map and is used for lookup,
// the short one is relative to the registry directory. The blink time item gets blink_drive_trays
// as its handler.
registry_object *create_phys_drive_obj(int n) {
    char sub[96], name[64];
    std::snprintf(sub, sizeof sub, "yeb/phys.%d.%d", instance_slot(), n);
    std::snprintf(name, sizeof name, "phys.%d.%d", instance_slot(), n);
    registry_object *o = make_object(&agent_objects, yeb.yeb_registry_dir.c_str(), name, 1, PHYS_DATA, kPhys,
                                     PHYS_BLINK, blink_drive_trays);
    if (!o) return nullptr;
    stored_attach(&stores[sub], o);
    return o;
}

namespace {

// The state records of a drive present on the first written pass, here and
// on the partner controller.
void first_pass_records(int key, int d) {
    if (drive_present(d)) {
        yeb_drive_buffers &b = yeb.drives[key][d];
        ensure_record(b);
        // Start values of threshold "reset" and status OK, so a later pass sends a trap just for a
        // drive that differs from them.
        if (b.state) b.state[0] = 1, b.state[1] = 2;
        if (b.monitor) b.monitor[12] = 0;
        const int partner = partner_slot(key);
        // The partner's number is used as an array index, so a result outside the table, such as a
        // negative one, is skipped.
        if (partner >= 0 && partner < YEB_SLOT_KEYS) {
            yeb_drive_buffers &pb = yeb.drives[partner][d];
            ensure_record(pb);
            if (pb.state) pb.state[0] = 1, pb.state[1] = 2;
            if (pb.monitor) pb.monitor[12] = 0;
        }
    }
}

// One drive's turn of do_phys_drive: its object, records and the status the
// steps pass on.
struct drive_turn {
    // do_phys_drive fills these members by position, so their order matters; status and text keep
    // their defaults until drive_status runs. A const turn still lets steps write, as the object
    // and the records are reached through a pointer and a reference.
    phys_object p;
    int key, s, d, n;
    const std::uint8_t *blink;
    yeb_drive_buffers &b;
    bool sas, present;
    int per;
    const std::uint8_t *id;
    int status = 2;
    const char *text = "OK.";
};

// Status.
void drive_status(drive_turn &t) {
    const int key = t.key, d = t.d;
    int status;
    const char *text;
    if (!drive_configured(d)) {
        // For a drive outside the configuration the missing map decides, not the failed map, and
        // phys_failure_flag stays untouched.
        const bool missing = drive_in_flat_map(d, yeb.missing_drive_map);
        status = missing ? 3 : 2, text = missing ? "Failed." : "OK.";
    } else if (drive_failed(d)) {
        status = 3, text = "Failed.", phys_failure_flag = true;
    } else {
        status = 2, text = "OK.";
    }
    // Any of the five flags at 2 turns the status into 4, but a failed drive stays 3.
    for (int f = 0; f < 5 && status != 3; ++f)
        if (drive_threshold_flags[key][d][f] == 2) status = 4;
    t.p.put(I_STATUS, (std::uint32_t)status);
    t.status = status, t.text = text;
}

// Trap 3046; 1 when its object can't be made.
int status_trap(const drive_turn &t) {
    const phys_object &p = t.p;
    const yeb_drive_buffers &b = t.b;
    const int d = t.d, status = t.status;
    // Compares with what drive_status found last time. A later change to 4 by monitor_section
    // isn't recorded in state[1], so it doesn't set off this trap.
    if (b.state && status != b.state[1]) {
        char message[800];
        if (!t.sas && yeb.extended_commands) {
            std::snprintf(message, sizeof message,
                          "Physical Drive Status Change, device: %s, bus number: %d, drive: %d.\nStatus is now %s\n",
                          device(), drive_map_word(d) + 1, d % t.per, t.text);
        } else {
            // Zero-filled, so the text is terminated after two characters and prints as empty,
            // with box and bay 0, when there is no identity answer.
            char connector[3] = {};
            unsigned box = 0, bay = 0;
            if (b.id_pdrive) {
                connector[0] = (char)b.id_pdrive[112], connector[1] = (char)b.id_pdrive[113];
                box = b.id_pdrive[114], bay = b.id_pdrive[115];
            }
            std::snprintf(message, sizeof message,
                          "Physical Drive Status Change, slot number: %d, Port: %s, Box: %u, Bay: %u.\nStatus is now %s\n",
                          yeb.controller_slot, connector, box, bay, t.text);
            p.put(I_BAY, bay);
            std::memcpy(p.text(I_CONNECTOR), connector, 3);
            p.put(I_BOX, box);
        }
        if (send_3046(p, message) != 0) return 1;
    }
    if (b.state) b.state[1] = (std::uint8_t)status;
    if (b.monitor) b.monitor[12] = (std::uint8_t)p.get(I_COND);
    return 0;
}

// Condition and monitor information.
void condition_and_monitor_information(const drive_turn &t) {
    // The two scales cross: status 3, failed, is condition 4, while status 4 is condition 3.
    t.p.put(I_COND, t.status == 3 ? 4 : t.status == 4 ? 3 : 2);
    t.p.put(I_HASMON, monitor_info_missing[t.key] ? 1 : 2);
}

// Location, placement, hot plug.
void location_placement_hot_plug(const drive_turn &t) {
    const phys_object &p = t.p;
    const int low = (int)(yeb.board_id & 0xFF);
    if (low == 1 || low == 2) {
        p.put(I_LOCATION, 2), p.put(I_PLACEMENT, 2), p.put(I_HOTPLUG, 3);
    } else if (low == 0x10 && !yeb.extended_commands) {
        p.put(I_LOCATION, 3), p.put(I_PLACEMENT, 3), p.put(I_HOTPLUG, 3);
    } else if (!yeb.extended_commands) {
        p.put(I_HOTPLUG, 1);
    } else {
        // Drives that turned up after the first written pass get their records here. From then on
        // do_phys_drives visits them even if they leave the configuration.
        for (int x = 0; x < yeb.drive_count && x < YEB_DRIVES; ++x)
            if (drive_present(x)) ensure_record(yeb.drives[t.key][x]);
        p.put(I_PLACEMENT, t.b.id_pdrive && (t.b.id_pdrive[104] & 0x10) ? 3 : 2);
        const int w = drive_map_word(t.d);
        // The bus word is checked because it indexes bus_params. If the test fails, the hot plug
        // item keeps its earlier value.
        if (w >= 0 && w < YEB_BUS_BLOCKS && yeb.bus_params[w][36] == 1) p.put(I_HOTPLUG, 2);
    }
}

// The drive and controller indexes.
void indexes(const drive_turn &t) {
    // The index counted from 0, also on boards whose object names count from 1.
    t.p.put(I_INDEX, (std::uint32_t)t.d);
    t.p.put(I_CNTLR, (std::uint32_t)t.s);
}

// Bay and blink time.
void bay_and_blink_time(const drive_turn &t) {
    const phys_object &p = t.p;
    const int d = t.d;
    const bool sas = t.sas;
    if (t.present) {
        // A SAS drive with an identity is marked hot pluggable here, before the test below, so its
        // blink time is worked out in the same pass.
        if (sas && t.b.id_pdrive) p.put(I_BAY, t.b.id_pdrive[115]), p.put(I_HOTPLUG, 2);
        else if (!sas) p.put(I_BAY, (std::uint32_t)(d % t.per));
        if (p.get(I_HOTPLUG) == 2) {
            const std::uint8_t *blink = t.blink;
            // The flags start at byte 8, after the two 32-bit times; without SAS the drive number
            // has bit 7 set. Drive 5 is byte 13 with SAS and byte 141 without.
            const int at = 8 + (sas ? d : (d | 0x80));
            std::uint32_t left = 0;
            if (at < 512 && (blink[at] & 1)) {
                const std::uint32_t duration = le32(blink, 0), elapsed = le32(blink, 4);
                // Duration 600 with 150 elapsed leaves 450. A duration of 0 gives 0xFFFFFFFE, and
                // an elapsed time past the duration gives 0 rather than wrapping around.
                left = duration == 0 ? 0xFFFFFFFEu : elapsed > duration ? 0 : duration - elapsed;
            }
            p.put(PHYS_BLINK, left);
        } else {
            p.put(PHYS_BLINK, 0xFFFFFFFFu);
        }
    }
}

// Size, in 64 bits.
void drive_size(const drive_turn &t) {
    const int low = (int)(yeb.board_id & 0xFF);
    // A failed drive keeps the size it had before.
    if (t.status != 3) {
        if (low == 0x10 || yeb.extended_commands) {
            // Without an identity the size comes from the capacity buffer. do_phys_drives probes
            // under the same board condition, so the buffer was filled for this drive if it is
            // present.
            if (!t.id) t.p.put(I_SIZE, capacity_failed ? 0xFFFFFFFFu : probe_size_mb(capacity));
            else t.p.put(I_SIZE, identity_size_mb(t.id));
        } else {
            t.p.put(I_SIZE, 0xFFFFFFFFu);
        }
    }
}

// Bus number and the monitor section; 1 when a trap object can't be made.
int bus_number_and_monitor_section(drive_turn &t) {
    const phys_object &p = t.p;
    if (t.present) {
        if (t.sas && t.b.id_pdrive) p.put(I_BUS, t.b.id_pdrive[1220]);
        else if (!t.sas && yeb.extended_commands) p.put(I_BUS, (std::uint32_t)drive_map_word(t.d) + 1);
        else p.put(I_BUS, 0xFFFFFFFFu);
        // Left out once the answer check has set threshold_failed for this controller, since the
        // pages it needs may be missing.
        if (!yeb.threshold_failed[t.key] && monitor_section(p, t.key, t.d, t.n, &t.status) != 0) return 1;
    }
    return 0;
}

// A failed drive.
void failed_drive(const drive_turn &t) {
    const phys_object &p = t.p;
    const int d = t.d;
    // Runs after the monitor section so that its type and location win. It also covers a failed
    // drive that is no longer present, for which that section was skipped.
    if (drive_failed(d)) {
        if (!t.sas) {
            p.put(I_TYPE, 2);
            p.put(I_BUS, (std::uint32_t)drive_map_word(d) + 1);
            p.put(I_BAY, (std::uint32_t)(d % t.per));
            std::snprintf(p.text(I_LOCSTRING), 256, "SCSI Port %u Drive %u", (unsigned)p.get(I_BUS),
                          (unsigned)p.get(I_BAY));
        } else {
            p.put(I_TYPE, 4);
            char *c = p.text(I_CONNECTOR);
            if (t.b.id_pdrive) {
                p.put(I_BAY, t.b.id_pdrive[115]);
                c[0] = (char)t.b.id_pdrive[112], c[1] = (char)t.b.id_pdrive[113], c[2] = 0;
                p.put(I_BOX, t.b.id_pdrive[114]);
            }
            // If the identity answer is missing, connector, box and bay are the ones the object
            // still holds.
            std::snprintf(p.text(I_LOCSTRING), 256, "Port %s Box %u Bay %u", c, (unsigned)p.get(I_BOX),
                          (unsigned)p.get(I_BAY));
            p.put(I_LINK, 1), p.put(I_ROTATION, 1), p.put(I_PREFAIL, 2);
        }
    }
}

// Command queueing.
void command_queueing(const drive_turn &t) {
    const phys_object &p = t.p;
    if (p.get(I_TYPE) == 3) {
        // The type must be final by now, which is why this step is last. The controller is asked
        // before the drive: without its bit the item is 2 whatever the drive says. Drive byte 107
        // = 0x40 gives 4, 0xC0 gives 5.
        if (!(le32(yeb.identify, 184) & 0x200)) p.put(I_NCQ, 2);
        else if (!t.b.id_pdrive || !(t.b.id_pdrive[107] & 0x40)) p.put(I_NCQ, 3);
        else p.put(I_NCQ, (t.b.id_pdrive[107] & 0x80) ? 5 : 4);
    } else {
        p.put(I_NCQ, 1);
    }
}

}  // namespace

// Pass 1 does nothing, pass 2 creates the object and its start records, and later passes fill the
// object in. Returns 0, -1 when the object can't be made, or 1 when a trap object can't;
// do_phys_drives stops on either failure.
int do_phys_drive(std::uint8_t pass, int d, int n, const std::uint8_t *blink) {
    const int key = yeb.controller_slot_key, s = instance_slot();
    if (pass == 1) return 0;
    if (pass == 2) {
        first_pass_records(key, d);
        if (!create_phys_drive_obj(n)) {
            log_message(stderr, "\nPhysical drive initialization failed, device: %s, slot: %d, phys_inst: %d\n",
                        device(), yeb.controller_slot, n);
            return -1;
        }
        return 0;
    }
    char sub[96];
    std::snprintf(sub, sizeof sub, "yeb/phys.%d.%d", s, n);
    registry_object *o = find_obj(&agent_objects, 0, sub);
    // An object that is gone, or that pass 2 couldn't make, gets another chance here.
    if (!o && !(o = create_phys_drive_obj(n))) {
        log_message(stderr, "\nPhysical drive initialization failed again, device: %s, slot: %d, phys_inst: %d\n",
                    device(), yeb.controller_slot, n);
        return -1;
    }
    // The steps take the drive number modulo this value, so 0 must not get through.
    const int per = per_bus() > 0 ? per_bus() : 7;
    yeb_drive_buffers &b = yeb.drives[key][d];
    drive_turn t{phys_object{o}, key, s, d, n, blink, b, yeb.sas_controller, drive_present(d) != 0, per,
                 has_identity(key, d) ? b.id_pdrive : nullptr};
    // The order matters: the status feeds trap, condition and size, the hot plug item must be set
    // before the blink time, and the monitor section may change status and type, which the last
    // two steps rely on or overrule.
    drive_status(t);
    if (status_trap(t) != 0) return 1;
    condition_and_monitor_information(t);
    location_placement_hot_plug(t);
    indexes(t);
    bay_and_blink_time(t);
    drive_size(t);
    if (bus_number_and_monitor_section(t) != 0) return 1;
    failed_drive(t);
    command_queueing(t);
    // Written on change.
    store_if_changed(&stores[sub]);
    return 0;
}

int do_phys_drives(std::uint8_t pass) {
    const int key = yeb.controller_slot_key;
    // The key indexes the per-controller arrays below, so it is checked before anything else.
    if (key < 0 || key >= YEB_SLOT_KEYS) return -1;
    const bool sas = yeb.sas_controller;

    // 1. The answer check in four rounds; the first missing answer ends it.
    bool stop = false;
    for (int round = 0; round < 4 && !stop; ++round)
        for (int d = 0; d < yeb.drive_count && d < YEB_DRIVES && !stop; ++d) {
            if (!drive_present(d)) continue;
            const yeb_drive_buffers &b = yeb.drives[key][d];
            const void *answer = round == 0 ? (const void *)b.mp_thresholds
                               : round == 1 ? (const void *)b.mp_controls
                               : round == 2 ? (const void *)b.phys_stat[1]
                                            : (const void *)b.phys_stat[0];
            if (!answer) {
                // do_phys_drives itself never resets this flag, so monitor sections stay off for
                // this controller in later passes too, unless it is cleared elsewhere.
                yeb.threshold_failed[key] = true;
                // A missing thresholds answer, round 0, stops the monitor section but doesn't
                // count as missing monitor information.
                if (round > 0) monitor_info_missing[key] = true;
                stop = true;
            } else if (round > 0) {
                monitor_info_missing[key] = false;
            }
        }

    // 2. The tray blink state.
    std::uint8_t blink[512] = {};
    if (!sas) {
        // A failure is just logged: the buffer starts zeroed, and without an answer no tray counts
        // as blinking.
        if (array_command(yeb.descriptor, yeb.controller_index, YEB_SENSE_BLINKING_DRIVE_TRAY, blink, 512, 0, 0, 0, 0,
                          nullptr) != 0)
            log_message(stderr, "SENSE_BLINKING_DRIVE_TRAY Failed for drive %d,lc\n", yeb.controller_index);
    } else {
        for (int d = 0; d < yeb.drive_count && d < YEB_DRIVES; ++d) {
            if (!drive_present(d)) continue;
            if (array_command(yeb.descriptor, yeb.controller_index, YEB_SENSE_BLINKING_DRIVE_TRAY, blink, 512, 0,
                              (std::uint32_t)d, 0, d, nullptr) != 0)
                log_message(stderr, "SENSE_BLINKING_DRIVE_TRAY Failed for drive %d,lc\n", d);
        }
    }

    // 3. Every drive with a state record or configured.
    const int per = sas ? 16 : drives_per_bus();
    if (per <= 0) return 0;
    const int buses = yeb.identify[YEB_ID_BUSES];
    for (int b = 0; b < buses; ++b)
        for (int t = 0; t < per; ++t) {
            const int d = b * per + t;
            if (d >= YEB_DRIVES) continue;
            // The state record keeps a drive in the loop after it was pulled, so that its failure
            // can still be reported.
            if (!yeb.drives[key][d].state && !drive_configured(d)) continue;
            const int n = one_based() ? d + 1 : d;
            // Must come before do_phys_drive, which reads both the capacity and the failed map
            // that a failed probe changes. Drives with an identity answer take their size from
            // there and need no command.
            if (drive_present(d) && !has_identity(key, d) && ((yeb.board_id & 0xFF) == 0x10 || yeb.extended_commands))
                probe_capacity(d, b);
            if (do_phys_drive(pass, d, n, blink) != 0) {
                log_message(stderr, "\nCan't get physical drive Monitor & Performance info., device: %s, slot: %d\n",
                            device(), yeb.controller_slot);
                // One failing drive ends the pass, and the drives after it aren't updated.
                return -1;
            }
        }
    return 0;
}
