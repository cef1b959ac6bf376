// The alarm table: the misc and common objects, the entries and their
// records, the sampling pass, the traps, the set callbacks and the table
// kept over a restart.
#include "agents/server/threshold/threshold_objects.h"

#include "framework/log.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "vnl/vnl_path.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Runs a table of threshold alarms in which each row is a registry object that managers configure
// through SETs. do_threshold_misc or create_threshold_misc must come first, since new_alarm_entry
// makes no row until g_misc exists. The row whose index equals next_index in misc is the ready
// one; setting its status to ALARM_CREATE opens it for setup and makes the next ready row.
// do_alarm_entries walks the list once a pass, frees rows whose countdown has ended and hands due
// rows to sample_alarm, which calls threshold_trap on a crossing. load_alarm_table rebuilds
// permanent alarms from the files kept over a restart.
int alarm_entry_set_action(long op, registry_object *obj, registry_item *item, void *value);
int threshold_misc_set_action(long op, registry_object *obj, registry_item *item, void *value);

namespace {

constexpr const char *kCopyDir = "/tmp/vnlalarm";
constexpr const char *kDefaultVariable = "enterprises.48391.1.2.5.4.1.1";

registry_object *g_misc = nullptr;
// The misc data as last logged with success; it means something only while g_misc_logged is true.
threshold_misc_data g_misc_written{};
bool g_misc_logged = false;

threshold_misc_data *misc() { return data_of<threshold_misc_data>(g_misc); }

int poll_period() {
    int p = agent_poll_interval();
    return p > 0 ? p : 30;
}

// The snapshot is taken only when log_data succeeds, so after a failed write do_threshold_misc
// still sees a difference and tries again on its next pass.
void write_misc() {
    if (log_data(g_misc) == 0) {
        g_misc_written = *misc();
        g_misc_logged = true;
    }
}

// The ready row is the one a manager finds through next_index. It must outlive a status of
// ALARM_UNUSED, so the delete paths test for it before they mark or free a row.
bool is_ready_entry(const alarm_entry &e) { return g_misc && e.index == misc()->next_index; }

// Only marks the row; do_alarm_entries frees it later. The countdown is tested before it is
// lowered, so a start value of 2 sees 2, 1 and 0 on three passes and the row goes on the third.
void mark_deleted(alarm_entry *e) {
    e->deleted = true;
    e->countdown = ALARM_DELETE_COUNTDOWN;
}

// Thresholds are held as long but readings are 32 bits wide, so both sides are compared as 32-bit
// values. With a 64-bit long, 4294967301 becomes 5.
std::int32_t word(long v) { return (std::int32_t)v; }

// The package version: the first 6 characters of the first VERSION line's
// last word with its line end, the last character removed.
std::string package_version() {
    char out[4096];
    if (read_command_output("/usr/bin/pkginfo -l vokfdtn", out, sizeof out) != 0) return "";
    for (char *line = out; *line;) {
        char *end = std::strchr(line, '\n');
        if (end) *end = '\0';
        if (std::strstr(line, "VERSION")) {
            const char *blank = std::strrchr(line, ' ');
            std::string v = std::string(blank ? blank + 1 : line).substr(0, 80) + "\n";
            // The added line end counts as one of the six characters: "4.1.0" comes back whole,
            // while "4.1.10" is cut to "4.1.1". The result never exceeds five characters.
            v = v.substr(0, 6);
            v.pop_back();
            return v;
        }
        if (!end) break;
        line = end + 1;
    }
    return "";
}

// Builds the registry object and fills in *e, but neither lists nor logs it; new_alarm_entry does
// both. On failure *e is left untouched. The items are bound to fields of the object's own data,
// so the item count of 13 given to create_obj has to match the item_init calls below.
int create_entry_object(long index, alarm_entry *e) {
    char name[32];
    std::snprintf(name, sizeof name, "%s.%ld", "entry", index);
    registry_object *o = create_obj(&agent_objects, next_object_key(), threshold_path(name).c_str(), 1,
                                    sizeof(alarm_entry_data), 13);
    if (!o) return -1;
    auto *d = data_of<alarm_entry_data>(o);
    registry_item *it = o->items;
    set_action_fn cb = alarm_entry_set_action;
    item_init(0, &it[0], "vnlMeAlarmIndex", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->index, nullptr);
    item_init(1, &it[1], "vnlMeAlarmInterval", 4, REG_SIGNED, REG_RDWR, REG_ENABLED, &d->interval, cb);
    item_init(2, &it[2], "vnlMeAlarmVariable", 128, REG_OID, REG_RDWR, REG_ENABLED, d->variable, cb);
    item_init(3, &it[3], "vnlMeAlarmSampleType", 4, REG_SIGNED, REG_RDWR, REG_ENABLED, &d->sample_type, cb);
    item_init(4, &it[4], "vnlMeAlarmValue", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->value, nullptr);
    item_init(5, &it[5], "vnlMeAlarmStartupAlarm", 4, REG_SIGNED, REG_RDWR, REG_ENABLED, &d->startup_alarm, cb);
    item_init(6, &it[6], "vnlMeAlarmRisingThreshold", 4, REG_SIGNED, REG_RDWR, REG_ENABLED, &d->rising_threshold,
              cb);
    item_init(7, &it[7], "vnlMeAlarmFallingThreshold", 4, REG_SIGNED, REG_RDWR, REG_ENABLED,
              &d->falling_threshold, cb);
    item_init(8, &it[8], "vnlMeAlarmPermanence", 4, REG_SIGNED, REG_RDWR, REG_ENABLED, &d->permanence, cb);
    item_init(9, &it[9], "vnlMeAlarmOwner", 128, REG_STRING, REG_RDWR, REG_ENABLED, d->owner, cb);
    item_init(10, &it[10], "vnlMeAlarmStatus", 4, REG_SIGNED, REG_RDWR, REG_ENABLED, &d->status, cb);
    item_init(11, &it[11], "vnlMeAlarmSeverity", 4, REG_SIGNED, REG_RDWR, REG_ENABLED, &d->severity, cb);
    item_init(12, &it[12], "vnlMeAlarmExtendedDescription", 128, REG_STRING, REG_RDWR, REG_ENABLED,
              d->description, cb);
    d->index = index;
    d->interval = 1;
    std::snprintf(d->variable, sizeof d->variable, "%s", kDefaultVariable);
    d->sample_type = 1;
    d->startup_alarm = 1;
    d->permanence = 1;
    // A new row starts unused, so do_alarm_entries passes over it until a SET moves its status to
    // ALARM_SAMPLING.
    d->status = ALARM_UNUSED;
    d->severity = 1;
    e->index = index;
    e->object = o;
    e->data = d;
    return 0;
}

// Inserts before the first larger index, which keeps the list ascending as lowest_free_index
// requires. The list is a std::list, so the returned pointer stays valid until this very row is
// erased.
alarm_entry *insert_entry(const alarm_entry &e) {
    auto at = std::find_if(alarm_entries.begin(), alarm_entries.end(),
                           [&](const alarm_entry &x) { return x.index > e.index; });
    return &*alarm_entries.insert(at, e);
}

void free_entry(std::list<alarm_entry>::iterator it) {
    delete_obj(&agent_objects, it->object, 0);
    alarm_entries.erase(it);
}

// The copy's path must be a directory of this user (removed and made again)
// or nothing at all; anything else is refused.
bool fresh_copy_dir(const std::string &dir) {
    struct stat st;
    // lstat examines the path itself and does not follow it, so a symbolic link there does not
    // count as a directory and is refused.
    if (lstat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (ec) return false;
    } else if (errno != ENOENT) {
        return false;
    }
    // mkdir fails if something has appeared at the path since the check above, and the function
    // then refuses it rather than using what it finds.
    if (mkdir(dir.c_str(), 0700) != 0) return false;
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// Puts numbered names in numeric order: "entry.2" comes before "entry.10", which plain text order
// would reverse.
bool by_length_then_name(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return std::strcmp(a.c_str(), b.c_str()) < 0;
}

void terminate_text(char *text) { text[ALARM_TEXT_SIZE - 1] = '\0'; }

}  // namespace

registry_object *threshold_misc() { return g_misc; }

int create_threshold_misc() {
    if (g_misc) return 0;
    registry_object *o =
        create_obj(&agent_objects, next_object_key(), threshold_path("misc").c_str(), 0, sizeof(threshold_misc_data), 5);
    if (!o) return -1;
    auto *d = data_of<threshold_misc_data>(o);
    registry_item *it = o->items;
    item_init(0, &it[0], "vnlMeMibRevMajor", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->rev_major, nullptr);
    item_init(1, &it[1], "vnlMeMibRevMinor", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->rev_minor, nullptr);
    item_init(2, &it[2], "vnlMeMibCondition", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->condition, nullptr);
    item_init(3, &it[3], "vnlMeOsCommonPollFreq", 4, REG_SIGNED, REG_RDWR, REG_ENABLED, &d->poll_freq,
              threshold_misc_set_action);
    item_init(4, &it[4], "vnlMeAlarmNextIndex", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->next_index, nullptr);
    d->rev_major = 1;
    d->rev_minor = 4;
    d->condition = 2;
    d->poll_freq = poll_period();
    d->next_index = 1;
    // g_misc is set only once the data is filled in, and clearing g_misc_logged makes the next
    // do_threshold_misc write the object whatever the old snapshot holds.
    g_misc = o;
    g_misc_logged = false;
    return 0;
}

int do_threshold_misc() {
    if (!g_misc) {
        // Made on first use, written on the next pass.
        return create_threshold_misc();
    }
    misc()->poll_freq = poll_period();
    if (!g_misc_logged || std::memcmp(&g_misc_written, misc(), sizeof g_misc_written) != 0) write_misc();
    return 0;
}

int create_threshold_common() {
    registry_object *o = create_obj(&agent_objects, next_object_key(), threshold_path("common.1").c_str(), 1,
                                    sizeof(threshold_common_data), 5);
    if (!o) return -1;
    auto *d = data_of<threshold_common_data>(o);
    registry_item *it = o->items;
    item_init(0, &it[0], "vnlMeOsCommonModuleIndex", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->index, nullptr);
    item_init(1, &it[1], "vnlMeOsCommonModuleName", 256, REG_STRING, REG_RD, REG_ENABLED, d->name, nullptr);
    item_init(2, &it[2], "vnlMeOsCommonModuleVersion", 6, REG_STRING, REG_RD, REG_ENABLED, d->version, nullptr);
    item_init(3, &it[3], "vnlMeOsCommonModuleDate", 4, REG_RAW, REG_RD, REG_ENABLED, d->date, nullptr);
    // item_init was given 4 for this raw item; the length is set here to the seven bytes that are
    // copied into the date below.
    it[3].length = 7;
    item_init(4, &it[4], "vnlMeOsCommonModulePurpose", 256, REG_STRING, REG_RD, REG_ENABLED, d->purpose, nullptr);
    d->index = 1;
    std::snprintf(d->name, sizeof d->name, "%s", THRESH_MODULE_NAME);
    std::string v = package_version();
    std::memcpy(d->version, v.data(), std::min(v.size(), sizeof d->version));
    static constexpr unsigned char kDate[7] = {0x00, 0x5D, 0x01, 0x01, 0x00, 0x00, 0x00};
    std::memcpy(d->date, kDate, sizeof kDate);
    std::snprintf(d->purpose, sizeof d->purpose, "%s", THRESH_MODULE_PURPOSE);
    return log_data(o) == 0 ? 0 : -1;
}

// Finds the first gap in one walk, relying on ascending order: indexes 1, 2 and 4 give 3, and an
// empty list gives 1. A row that is still counting down to its removal keeps its index taken.
long lowest_free_index() {
    long want = 1;
    for (const alarm_entry &e : alarm_entries) {
        if (e.index > want) break;
        if (e.index == want) ++want;
    }
    return want;
}

// Makes a row at next_index and logs it, first moving next_index to the lowest gap if choose_index
// is true. Since next_index then equals the new row's index, the newest row becomes the ready one.
// Returns null without a misc object or when the registry object cannot be made.
alarm_entry *new_alarm_entry(bool choose_index) {
    if (!g_misc) return nullptr;
    if (choose_index) misc()->next_index = lowest_free_index();
    alarm_entry e;
    if (create_entry_object(misc()->next_index, &e) != 0) return nullptr;
    alarm_entry *in = insert_entry(e);
    log_data(in->object);
    return in;
}

alarm_entry *find_alarm_entry(const registry_object *object) {
    for (alarm_entry &e : alarm_entries)
        if (e.object == object) return &e;
    return nullptr;
}

// Restores alarms from a copy of the registry directory, because new_alarm_entry and log_data work
// on the live objects while the loop is still reading. The misc object must already exist, as the
// last step stores next_index in it.
int load_alarm_table() {
    std::string copy = vnl_path(kCopyDir);
    if (!fresh_copy_dir(copy)) {
        log_message(stderr, THRESH_MSG_COPY, threshold_program, kCopyDir);
        return -1;
    }
    std::string dir = threshold_path("");
    dir.pop_back();
    copy_registry_dir(dir.c_str(), kCopyDir);

    std::vector<std::string> names;
    char name[DIR_ENTRY_NAME_SIZE];
    DIR *handle = nullptr;
    while (dir_next_entry(kCopyDir, name, &handle) == 0)
        if (wildcard_match(name, "*entry*") == 0) names.emplace_back(std::string(name).substr(0, 15));
    std::stable_sort(names.begin(), names.end(), by_length_then_name);

    // Walks a copy of the list because the body erases from names. What is left in names
    // afterwards are files that no restored row has taken over, and those are unlinked. If entry.2
    // and entry.5 are restored into an empty table they become entry.1 and entry.2, so only
    // entry.5 is removed.
    for (const std::string &n : std::vector<std::string>(names)) {
        registry_object *old = object_read((std::string(kCopyDir) + "/" + n).c_str());
        // A file with less data than the struct is skipped, since the memcpy below reads the full
        // size.
        if (!old || old->data_size < (long)sizeof(alarm_entry_data)) continue;
        alarm_entry_data kept;
        std::memcpy(&kept, old->data, sizeof kept);
        if (kept.status != ALARM_SAMPLING || kept.permanence != 2) continue;
        alarm_entry *e = new_alarm_entry(true);
        if (!e) continue;
        // The text comes from a file and may lack its end mark; later code reads these fields as C
        // strings.
        terminate_text(kept.variable);
        terminate_text(kept.owner);
        terminate_text(kept.description);
        *e->data = kept;
        // The copied struct brought its old index along, so the index of the new row is put back.
        e->data->index = e->index;
        // do_alarm_entries handles this status as well as ALARM_SAMPLING, so the alarm is tried on
        // the next pass and shows as sampling only after a read has worked.
        e->data->status = ALARM_READ_FAILED;
        log_data(e->object);
        std::string own = path_tail(static_cast<const char *>(e->object->path), PATH_TAIL_LAST);
        names.erase(std::remove(names.begin(), names.end(), own), names.end());
    }
    for (const std::string &n : names) unlink_file((dir + "/" + n).c_str());
    remove_registry_dir(kCopyDir);
    // Until here next_index still equals the index of the last restored row, which is_ready_entry
    // would take for the ready row.
    misc()->next_index = lowest_free_index();
    return 0;
}

// Sample type 3 sends only falling traps and type 4 only rising ones. The caller has already set
// its fired flag, so a trap dropped here still counts as fired.
void threshold_trap(alarm_entry *e, bool rising) {
    alarm_entry_data *d = e->data;
    if (!rising && d->sample_type == 4) return;
    if (rising && d->sample_type == 3) return;
    int number = rising ? TRAP_RISING : TRAP_FALLING;
    if (d->severity == 6) number = rising ? TRAP_RISING_SEVERE : TRAP_FALLING_SEVERE;
    std::string shown = alarm_display_name(d->variable);
    char text[1024];
    std::snprintf(text, sizeof text, THRESH_TRAP_TEXT, rising ? "Rising Threshold Trap" : "Falling Threshold Trap",
                  shown.c_str(), (int)(rising ? d->rising_threshold : d->falling_threshold), (int)d->value,
                  d->sample_type == 1 ? "ABSOLUTE VALUE" : "DELTA VALUE", d->owner, (int)d->severity,
                  d->description);
    const long items[] = {ALARM_VARIABLE, ALARM_SAMPLE_TYPE, ALARM_VALUE, rising ? ALARM_RISING : ALARM_FALLING,
                          ALARM_OWNER, ALARM_SEVERITY, ALARM_DESCRIPTION};
    // The manager reads the listed items from the file: it holds this sample's reading.
    log_data(e->object);
    alarm_trap_sender(e->object, items, 7, text, number);
}

// Takes one reading, tests it against both thresholds and logs the row. A failed read changes only
// the status; the value, the previous reading and the fired flags stay for the next try.
void sample_alarm(alarm_entry *e) {
    alarm_entry_data *d = e->data;
    if (d->variable[0] == '\0') return;
    std::int32_t reading;
    if (alarm_reader(d->variable, &reading) != 0) {
        d->status = ALARM_READ_FAILED;
        return;
    }
    d->status = ALARM_SAMPLING;
    // The raw reading is stored before the tests because threshold_trap prints and logs this
    // field. After them it is replaced by the tested figure, which for sample type 2 is the delta.
    d->value = reading;
    std::int32_t tested = reading;
    if (d->sample_type == 2) {
        // Subtracting as unsigned gives the right step when a counter wraps, where signed
        // arithmetic would overflow: from 2147483647 to -2147483648 the delta is 1.
        tested = (std::int32_t)((std::uint32_t)reading - (std::uint32_t)e->previous);
        e->delta = tested;
        e->previous = reading;
    }
    std::int32_t rise = word(d->rising_threshold), fall = word(d->falling_threshold);
    // Startup value 1 watches only the rising side, 2 only the falling side and 3 both.
    if (d->startup_alarm != 2) {
        // A fired rising alarm is armed again only once the figure has dropped to the falling
        // threshold, so a value hovering near the limit gives one trap. With 90 and 70, the series
        // 95, 80, 92, 65, 91 fires at 95 and 91. The falling side mirrors this.
        if (e->rising_fired && tested < rise && tested <= fall) e->rising_fired = false;
        if (tested >= rise && (e->first_sample || !e->rising_fired)) {
            e->rising_fired = true;
            threshold_trap(e, true);
        }
    }
    if (d->startup_alarm != 1) {
        if (e->falling_fired && tested > fall && tested >= rise) e->falling_fired = false;
        if (tested <= fall && (e->first_sample || !e->falling_fired)) {
            e->falling_fired = true;
            threshold_trap(e, false);
        }
    }
    d->value = tested;
    e->first_sample = false;
    log_data(e->object);
}

void do_alarm_entries() {
    ++threshold_pass;
    for (auto it = alarm_entries.begin(); it != alarm_entries.end();) {
        alarm_entry &e = *it;
        if (e.deleted && !is_ready_entry(e)) {
            if (e.countdown-- == 0) {
                // The iterator moves on before the erase, which invalidates only the iterator to
                // the erased row.
                auto gone = it++;
                free_entry(gone);
                continue;
            }
        }
        ++it;
        alarm_entry_data *d = e.data;
        if (d->status != ALARM_SAMPLING && d->status != ALARM_READ_FAILED) continue;
        // A row that has not started is read on every pass, whatever its interval, until a read
        // succeeds. For sample type 2 that reading is the baseline, so the sample taken right
        // after it measures the change since then and not the whole counter.
        if (!e.started) {
            std::int32_t reading;
            if (alarm_reader(d->variable, &reading) != 0) {
                // Not started; the status shows the failed read like a failed sample.
                d->status = ALARM_READ_FAILED;
                continue;
            }
            d->value = reading;
            log_data(e.object);
            if (d->sample_type == 2) {
                e.previous = reading;
                e.delta = 0;
            }
            sample_alarm(&e);
            e.started = true;
        } else if (d->interval > 0 && threshold_pass % (unsigned long)d->interval == 0) {
            sample_alarm(&e);
        }
    }
}

// Every op checks the value, but only SET_OP_COMMIT stores it or changes the status. Returns 0 if
// the value is accepted and -1 if it is refused or the object has no row.
int alarm_entry_set_action(long op, registry_object *obj, registry_item *item, void *value) {
    alarm_entry *e = find_alarm_entry(obj);
    if (!e) return -1;
    alarm_entry_data *d = e->data;
    // Text items carry only their text: the number is read for the others.
    bool text_item = item->index == ALARM_VARIABLE || item->index == ALARM_OWNER || item->index == ALARM_DESCRIPTION;
    long v = 0;
    if (!text_item) std::memcpy(&v, value, sizeof v);
    bool ok;
    switch (item->index) {
    case ALARM_INTERVAL: ok = (unsigned long)v > 1; break;
    case ALARM_VARIABLE:
    case ALARM_OWNER:
    case ALARM_DESCRIPTION: {
        const char *text = static_cast<const char *>(value);
        // The scan stops at the field size, and a text that fills it is refused, so there is
        // always room for the end mark.
        std::size_t n = strnlen(text, ALARM_TEXT_SIZE);
        if (n >= ALARM_TEXT_SIZE) {
            ok = false;
            break;
        }
        if (op == SET_OP_COMMIT) {
            char *to = reinterpret_cast<char *>(registry_item_value(item));
            // Clearing the whole field first ends the new text and leaves nothing of a longer old
            // one behind it.
            std::memset(to, 0, ALARM_TEXT_SIZE);
            std::memcpy(to, text, n);
        }
        return 0;
    }
    case ALARM_SAMPLE_TYPE: ok = v >= 1 && v <= 4; break;
    case ALARM_STARTUP: ok = v >= 1 && v <= 3; break;
    case ALARM_PERMANENCE: ok = v == 1 || v == 2; break;
    case ALARM_SEVERITY: ok = v >= 1 && v <= 6; break;
    case ALARM_RISING:
    case ALARM_FALLING: ok = true; break;
    case ALARM_STATUS: {
        ok = v == ALARM_SAMPLING || v == ALARM_CREATE || v == ALARM_UNUSED;
        if (v == ALARM_CREATE && (d->status == ALARM_SAMPLING || d->status == ALARM_SETUP)) ok = false;
        if (!ok) break;
        if (op != SET_OP_COMMIT) return 0;
        if (v == ALARM_SAMPLING) {
            // Coming from any other status, the row must start anew, so the next pass takes a
            // fresh first reading instead of waiting for the interval.
            if (d->status != ALARM_SAMPLING && d->status != ALARM_READ_FAILED) e->started = false;
            d->status = ALARM_SAMPLING;
        } else if (v == ALARM_CREATE) {
            d->status = ALARM_SETUP;
            // This moves next_index to the new row, so the row being set up is no longer the ready
            // one and can be deleted from now on.
            if (!new_alarm_entry(true)) return -1;
            // The next index is published at once: a manager reads it right after this SET.
            do_threshold_misc();
        } else {
            d->status = ALARM_UNUSED;
            if (!is_ready_entry(*e)) mark_deleted(e);
        }
        return 0;
    }
    default: return -1;
    }
    if (!ok) {
        // A refused value during setup gives up the whole row, even when the op was only a check.
        // Rows in other states keep their settings.
        if (d->status == ALARM_SETUP && !is_ready_entry(*e)) {
            d->status = ALARM_UNUSED;
            mark_deleted(e);
        }
        return -1;
    }
    if (op == SET_OP_COMMIT) std::memcpy(registry_item_value(item), &v, sizeof v);
    return 0;
}

// The agent's own interval is changed along with the stored item, because do_threshold_misc copies
// the agent's value back over poll_freq on each pass.
int threshold_misc_set_action(long op, registry_object *obj, registry_item *, void *value) {
    long v;
    std::memcpy(&v, value, sizeof v);
    if (op == SET_OP_COMMIT) {
        data_of<threshold_misc_data>(obj)->poll_freq = v;
        set_poll_interval((int)v);
    }
    return 0;
}

// Drops the rows, which hold pointers into registry objects, and forgets g_misc, so the next
// do_threshold_misc creates the misc object again with next_index at 1.
void threshold_reset() {
    alarm_entries.clear();
    delete_obj(&agent_objects, nullptr, 0);
    g_misc = nullptr;
    g_misc_logged = false;
    threshold_pass = 0;
}
