// The ROM's critical and correctable error logs as health/crit_log_status,
// crit_log.<n>, corr_log_status and corr_log.<n>; the processors' corrected
// error flags in the shared segment; traps 6016 and 6056. The entries are
// read only while the integrated management log is absent.
#include "agents/server/health/health_objects.h"

#include "agents/server/common/segment.h"
#include "framework/registry.h"
#include "framework/romvar.h"
#include "vnl/tovek_records.h"
#include "vnl/byte_fields.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <sys/shm.h>
#include <vector>

// The date formats are the log's own ("%02.2d"): the zero flag beside the precision is kept.
#pragma GCC diagnostic ignored "-Wformat"

int crit_log_set_action(long op, registry_object *obj, registry_item *item, void *value);
int corr_log_set_action(long op, registry_object *obj, registry_item *item, void *value);
std::string corr_description(std::uint32_t event, unsigned syndrome, unsigned ddr, bool *replace);

namespace {

constexpr int kCrit = 0, kCorr = 1;
// Goes into eax for both requests. A zero ecx asks for the log's sizes, and a byte count there
// reads the entries.
constexpr std::uint32_t kRomLogs = 0xD8A2;

#pragma pack(push, 1)
// The object's data as published. Item tables take their offsets from these packed structs, so a
// changed field has to be changed in the matching table too.
struct crit_status_data {
    std::int32_t supported, condition;
    char abend[256];
};
struct crit_entry_data {
    // entry_bytes reads the log position from the first four bytes of the data, so index has to
    // stay the first field here and in corr_entry_data.
    std::int32_t index, status, type;
    std::uint8_t time[3], pad;
    std::uint8_t info[4];
    char desc[256];
};
struct corr_status_data {
    std::int32_t status, condition, threshold;
};
struct corr_entry_data {
    std::int32_t index, count;
    std::uint8_t time[3], pad;
    std::uint8_t ddr[2], syndrome[2];
    char desc[80];
};
#pragma pack(pop)
static_assert(sizeof(crit_status_data) == 264);
static_assert(sizeof(crit_entry_data) == 276);
static_assert(sizeof(corr_status_data) == 12);
static_assert(sizeof(corr_entry_data) == 96);

// A log as the first call fixed it: its entries and the copies last written.
struct rom_log {
    // True until the status object is first asked for; that call fixes count and buffer for good,
    // until errlog_reset.
    bool first = true;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> buffer;
    // The slot the log's latest read named as current, from which the walk goes backwards.
    std::uint8_t position = 0;
    std::map<int, std::vector<std::uint8_t>> copies;   // by n
    std::vector<std::uint8_t> status_copy;
};

rom_log g_crit, g_corr;
int g_crit_reported = -1, g_corr_reported = -1;
int g_corr_answer = -1;        // memfault 0x14: -1 unreadable, else its answer
// g_replace_needed is left by corr_entries for the next do_corr_log. g_replacement_trap holds back
// trap 6056 while the condition lasts.
bool g_replace_needed = false, g_replacement_trap = false;
// The status of the previous pass, kept so that the change from 4 to 3 can be seen.
int g_last_correction = 0;

std::uint32_t addr32(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Bit 0 of eflags is the carry flag, by which the ROM reports failure, so a call succeeds only if
// the driver took it and carry came back clear.
bool rom_logs_call(all_reg_t *r) {
    if (health.rom < 0) return false;
    if (devio_ioctl(health.rom, NVFW_ROM_CALL, r) != 0) return false;
    return (r->eflags_reg.data & 1) == 0;
}

// The entry count of a log: 0 when the query fails.
std::uint32_t log_count(int log) {
    all_reg_t r;
    rom_request_init(&r);
    r.eax_reg.data = kRomLogs;
    r.ebx_reg.data = static_cast<std::uint32_t>(log);
    r.ecx_reg.data = 0;
    if (!rom_logs_call(&r) || ((r.eax_reg.data >> 8) & 0xFF) != 0) return 0;
    // cx holds the log's size in bytes and dh the size of one entry: 512 bytes with 8-byte entries
    // make 64. A zero entry size is refused before the division.
    const std::uint32_t bytes = r.ecx_reg.data & 0xFFFF, entry = (r.edx_reg.data >> 8) & 0xFF;
    if (entry == 0) return 0;
    return bytes / entry;
}

// Refreshes the whole buffer and the current position. Both requests assume 8 bytes an entry,
// which is also the stride of each index into the buffer. A log with no entries fails without a
// call.
bool log_read(rom_log &l, int log) {
    if (l.count == 0) return false;
    all_reg_t r;
    rom_request_init(&r);
    r.eax_reg.data = kRomLogs;
    r.ebx_reg.data = static_cast<std::uint32_t>(log);
    r.ecx_reg.data = l.count * 8;
    r.esi_reg.opcode = VNL_REG_BUFFER;
    r.esi_reg.data = addr32(l.buffer.data());
    r.esi_reg.length = l.count * 8;
    if (!rom_logs_call(&r)) return false;
    l.position = static_cast<std::uint8_t>(r.edx_reg.data & 0xFF);
    return true;
}

void log_setup(rom_log &l, int log) {
    l.count = log_count(log);
    if (l.count > 255) l.count = 255;   // positions are one byte
    l.buffer.assign(l.count * 8, 0);
}

// Bit 7, the corrected mark, is left out of the test, so a slot holding nothing but that mark
// still counts as empty. The top three bits are ignored as well.
bool crit_empty(const std::uint8_t *e) { return (le32(e) & 0x1FFFFF7Fu) == 0; }
// The second word counts here too. An entry whose count was set to 0 still has its date, syndrome
// or DDR and so is not empty, which lets it be described as replaced.
bool corr_empty(const std::uint8_t *e) { return (le32(e) & 0x1FFFFFFFu) == 0 && le32(e + 4) == 0; }

// The date shares the first word with the type or count in bits 0 to 7: hour in bits 8 to 12, day
// 13 to 17, month 18 to 21, year 22 to 28. The word 0x189CAD00 is hour 13 on day 5 of month 7,
// year 98.
int hour_of(std::uint32_t w) { return (w >> 8) & 0x1F; }
int day_of(std::uint32_t w) { return (w >> 13) & 0x1F; }
int month_of(std::uint32_t w) { return (w >> 18) & 0xF; }
// Two-digit years split at 80: 98 is 1998 and 5 is 2005. A stored 105 also comes out as 2005.
int year_of(int y) { return y >= 80 ? 1900 + y : 2000 + y; }

// The position of the walk's k-th step back from the current one.
unsigned walk_position(const rom_log &l, unsigned k) {
    const unsigned cur = l.position % l.count;
    return (cur + l.count - (k % l.count)) % l.count;
}

// Writes the object when its data differ from the copy.
void store_changed(registry_object *o, std::vector<std::uint8_t> &copy, std::size_t size) {
    if (copy.size() == size && std::memcmp(copy.data(), o->data, size) == 0) return;
    log_data(o);
    copy.assign(o->data, o->data + size);
}

// An entry object found, or made with the items (item 1 settable).
template <std::size_t N>
registry_object *entry_object(const char *kind, int n, long size, const object_item (&items)[N], set_action_fn set) {
    const std::string name = std::string(kind) + "." + std::to_string(n);
    if (registry_object *o = health_find(name.c_str())) return o;
    return make_object(&agent_objects, health_dir().c_str(), name.c_str(), 0, size, items, 1, set);
}

constexpr object_item kCritStatusItems[] = {
    {"vnlHeCritLogSupported", 4, REG_SIGNED, offsetof(crit_status_data, supported)},
    {"vnlHeCritLogCondition", 4, REG_SIGNED, offsetof(crit_status_data, condition)},
    {"vnlHeLastCritErrorAbendMsg", 256, REG_STRING, offsetof(crit_status_data, abend)},
};

registry_object *crit_status_object() {
    if (!g_crit.first) return health_find("crit_log_status");
    // Cleared before the object is made, so a failed make is not tried again: later calls only
    // look the object up, and the count stays 0.
    g_crit.first = false;
    registry_object *o = make_object(&agent_objects, health_dir().c_str(), "crit_log_status", 0,
                                     sizeof(crit_status_data), kCritStatusItems);
    if (!o) return nullptr;
    log_setup(g_crit, kCrit);
    return o;
}

// The processors' corrected-error flags: the segment while its handshake
// is set, else null.
stdeq_shared_segment *attach_segment() {
    int id = shmget(stdeq_segment_key(), STDEQ_SEGMENT_SIZE, 0);
    if (id < 0) return nullptr;
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) return nullptr;
    auto *s = static_cast<stdeq_shared_segment *>(p);
    if (s->cpu_handshake == 0) {
        shmdt(p);
        return nullptr;
    }
    const int rows = s->cpu_count < 0 ? 0 : s->cpu_count > STDEQ_SEGMENT_CPUS ? STDEQ_SEGMENT_CPUS : s->cpu_count;
    // Old flags are dropped as soon as the handshake is seen, so that after the walk only
    // processors with an open entry are set. The caller has to detach the segment.
    for (int i = 0; i < rows; ++i) s->cpu_corrected_flag[i] = 0;
    return s;
}

void flag_cpu(stdeq_shared_segment *s, std::uint32_t info) {
    // The count comes from shared memory and is held to the array's size before it is used as a
    // bound.
    const int rows = s->cpu_count < 0 ? 0 : s->cpu_count > STDEQ_SEGMENT_CPUS ? STDEQ_SEGMENT_CPUS : s->cpu_count;
    for (int i = 0; i < rows; ++i)
        if (std::uint8_t(s->cpu_slot[i]) == (info & 0xFF) && std::uint8_t(s->cpu_socket[i]) == ((info >> 8) & 0xFF))
            s->cpu_corrected_flag[i] = 1;
}

constexpr object_item kCritEntryItems[] = {
    {"vnlHeCriticalErrorIndex", 4, REG_SIGNED, offsetof(crit_entry_data, index)},
    {"vnlHeCriticalErrorStatus", 4, REG_SIGNED, offsetof(crit_entry_data, status)},
    {"vnlHeCriticalErrorType", 4, REG_SIGNED, offsetof(crit_entry_data, type)},
    {"vnlHeCriticalErrorTime", 3, REG_RAW, offsetof(crit_entry_data, time)},
    {"vnlHeCriticalErrorInfo", 4, REG_RAW, offsetof(crit_entry_data, info)},
    {"vnlHeCriticalErrorDesc", 256, REG_STRING, offsetof(crit_entry_data, desc)},
};

// Starts with "! " for an open entry and blanks for a corrected one, then a star or blanks, then
// the date. star_used is shared over the walk, so only the first qualifying entry, the one nearest
// the current position, gets the star.
std::string crit_description(const std::uint8_t *e, bool *star_used) {
    const std::uint32_t w = le32(e), info = le32(e + 4);
    const int type = w & 0x7F;
    std::string desc = (w & 0x80) ? "  " : "! ";
    const bool star = (type == 12 && (info & 0x100)) || ((type == 25 || type == 27) && (info & 0x1000000));
    if (star && !*star_used) {
        desc += "* ";
        *star_used = true;
    } else {
        desc += "  ";
    }
    // The seven-bit year can exceed 99, so it is reduced to two digits before the century is
    // chosen.
    const int hour = hour_of(w), year = year_of(((w >> 22) & 0x7F) % 100);
    char t[64];
    if (hour == 0)
        std::snprintf(t, sizeof t, "%02.2d/%02.2d/%04.4d 12am    ", month_of(w), day_of(w), year);
    else if (hour < 12)
        std::snprintf(t, sizeof t, "%02.2d/%02.2d/%04.4d %2dam    ", month_of(w), day_of(w), year, hour);
    else if (hour == 12)
        std::snprintf(t, sizeof t, "%02.2d/%02.2d/%04.4d 12pm    ", month_of(w), day_of(w), year);
    else
        std::snprintf(t, sizeof t, "%02.2d/%02.2d/%04.4d %2dpm    ", month_of(w), day_of(w), year, hour - 12);
    desc += t;
    // Four marker characters and the longest date make more than 20; cutting to 20 leaves one
    // blank after the hour and starts the error text in the same column each time.
    desc.resize(20, ' ');
    desc += crit_error_text(type, info);
    // Leaves room for the terminator in the 256-byte field, which crit_entries has cleared
    // beforehand.
    if (desc.size() > 255) desc.resize(255);
    return desc;
}

// Publishes the entries from the current one backwards and flags processors with open type 37
// errors in the shared segment. A failed read ends the pass without an error, while an object that
// cannot be made ends it with -1.
int crit_entries() {
    stdeq_shared_segment *seg = attach_segment();
    // Used on each way out after the attach, since the mapping would otherwise stay with the
    // process.
    auto detach = [&] {
        if (seg) shmdt(seg);
        seg = nullptr;
    };
    if (!log_read(g_crit, kCrit)) {
        detach();
        return 0;
    }
    bool star_used = false;
    for (unsigned k = 0; k < g_crit.count; ++k) {
        const unsigned pos = walk_position(g_crit, k);
        const std::uint8_t *e = &g_crit.buffer[pos * 8];
        if (crit_empty(e)) continue;
        const std::uint32_t w = le32(e), info = le32(e + 4);
        if ((w & 0x7F) == 37 && !(w & 0x80) && seg) flag_cpu(seg, info);
        const int n = static_cast<int>(k) + 1;
        registry_object *o = entry_object("crit_log", n, sizeof(crit_entry_data), kCritEntryItems, crit_log_set_action);
        if (!o) {
            detach();
            return -1;
        }
        auto *d = data_of<crit_entry_data>(o);
        std::memset(d, 0, sizeof *d);
        d->index = static_cast<std::int32_t>(pos);
        d->status = (w & 0x80) ? 2 : 1;
        // Published types are two above the log's own: log type 1 appears as 3.
        d->type = static_cast<std::int32_t>(w & 0x7F) + 2;
        // Bytes 1 to 3 are the packed date, copied as they are.
        std::memcpy(d->time, e + 1, 3);
        std::memcpy(d->info, e + 4, 4);
        const std::string desc = crit_description(e, &star_used);
        std::memcpy(d->desc, desc.data(), desc.size());
        store_changed(o, g_crit.copies[n], sizeof *d);
    }
    // Cleared only once the walk is complete and the flags are final. After an early exit it stays
    // set, so the next pass attaches again and starts over.
    if (seg) seg->cpu_handshake = 0;
    detach();
    return 0;
}

constexpr object_item kCorrStatusItems[] = {
    {"vnlHeCorrMemLogStatus", 4, REG_SIGNED, offsetof(corr_status_data, status)},
    {"vnlHeCorrMemLogCondition", 4, REG_SIGNED, offsetof(corr_status_data, condition)},
    {"vnlHeCorrMemErrorCntThresh", 4, REG_SIGNED, offsetof(corr_status_data, threshold)},
};

// Asks the driver once whether the log can be used and sets the log up only for answer 1. The
// threshold is copied here just once, so detect_board_family has to have run before.
registry_object *corr_status_object() {
    if (!g_corr.first) return health_find("corr_log_status");
    g_corr.first = false;
    std::int32_t answer = 0;
    g_corr_answer = health.memfault >= 0 && devio_ioctl(health.memfault, 0x14, &answer) == 0 ? answer : -1;
    registry_object *o = make_object(&agent_objects, health_dir().c_str(), "corr_log_status", 0,
                                     sizeof(corr_status_data), kCorrStatusItems);
    if (!o) return nullptr;
    auto *d = data_of<corr_status_data>(o);
    d->threshold = board_family.threshold;
    if (g_corr_answer == 1) {
        log_setup(g_corr, kCorr);
        if (g_corr.count) log_read(g_corr, kCorr);
    }
    return o;
}

constexpr object_item kCorrEntryItems[] = {
    {"vnlHeCorrMemErrIndex", 4, REG_SIGNED, offsetof(corr_entry_data, index)},
    {"vnlHeCorrMemErrCount", 4, REG_SIGNED, offsetof(corr_entry_data, count)},
    {"vnlHeCorrMemErrTime", 3, REG_RAW, offsetof(corr_entry_data, time)},
    {"vnlHeCorrMemErrDdr", 2, REG_RAW, offsetof(corr_entry_data, ddr)},
    {"vnlHeCorrMemErrSyndrome", 2, REG_RAW, offsetof(corr_entry_data, syndrome)},
    {"vnlHeCorrMemErrDesc", 80, REG_STRING, offsetof(corr_entry_data, desc)},
};

int corr_entries() {
    if (!log_read(g_corr, kCorr)) return 0;
    // Reset only after a successful read, so a failed one keeps the earlier finding.
    g_replace_needed = false;
    for (unsigned k = 0; k < g_corr.count; ++k) {
        const unsigned pos = walk_position(g_corr, k);
        const std::uint8_t *e = &g_corr.buffer[pos * 8];
        if (corr_empty(e)) continue;
        // Objects are numbered from 0 here, while the critical log's start at 1.
        const int n = static_cast<int>(k);
        registry_object *o = entry_object("corr_log", n, sizeof(corr_entry_data), kCorrEntryItems, corr_log_set_action);
        if (!o) return -1;
        auto *d = data_of<corr_entry_data>(o);
        std::memset(d, 0, sizeof *d);
        const std::uint32_t w = le32(e);
        const unsigned syndrome = e[4] | unsigned(e[5]) << 8, ddr = e[6] | unsigned(e[7]) << 8;
        d->index = static_cast<std::int32_t>(pos);
        d->count = static_cast<std::int32_t>(w & 0xFF);
        std::memcpy(d->time, e + 1, 3);
        // Both words are stored low byte first in the log and published high byte first: e[6] = 34
        // and e[7] = 12 appear as 12 34.
        d->ddr[0] = e[7];
        d->ddr[1] = e[6];
        d->syndrome[0] = e[5];
        d->syndrome[1] = e[4];
        bool replace = false;
        const std::string desc = corr_description(w, syndrome, ddr, &replace);
        if (replace) g_replace_needed = true;
        // At most 79 characters are copied, so the last byte stays zero from the memset. An
        // undecoded location leaves the description empty.
        std::memcpy(d->desc, desc.data(), desc.size() < 79 ? desc.size() : 79);
        store_changed(o, g_corr.copies[n], sizeof *d);
    }
    return 0;
}

// The log entry behind an entry object (null when the object names none).
std::uint8_t *entry_bytes(rom_log &l, registry_object *obj) {
    std::int32_t pos;
    std::memcpy(&pos, obj->data, sizeof pos);
    if (pos < 0 || static_cast<std::uint32_t>(pos) >= l.count) return nullptr;
    return &l.buffer[static_cast<std::size_t>(pos) * 8];
}

}  // namespace

// The order of the cases decides the text: system board memory first, as it has no module to name,
// then an unknown slot or module, then the threshold, then a count of 0. Only the threshold case
// sets replace; with threshold 10, a count of 10 asks for a new module and a count of 9 is just an
// event.
std::string corr_description(std::uint32_t w, unsigned syndrome, unsigned ddr, bool *replace) {
    *replace = false;
    const int d = ddr_position(ddr);
    memory_location loc;
    if (d == -1 || !decode_location(syndrome, d, &loc)) return "";
    const int count = w & 0xFF, hour = hour_of(w), month = month_of(w), day = day_of(w);
    const int year = year_of((w >> 22) & 0x7F);
    char t[16];
    if (hour < 12) std::snprintf(t, sizeof t, "%2dam", hour);
    else if (hour == 12) std::snprintf(t, sizeof t, "12pm");
    else std::snprintf(t, sizeof t, "%2dpm", hour - 12);
    char out[160];
    const char *name = board_kind_name(loc.kind);
    const bool pair = board_family.sit_type == 7;
    if (loc.kind == 255) {
        std::snprintf(out, sizeof out, " \t%02.2d/%02.2d/%04.4d  %s\tSystem board (Count = %03d)", month, day, year, t,
                      count);
    } else if (loc.slot == 255 || loc.module == 255) {
        return "";
    } else if (count >= board_family.threshold) {
        *replace = true;
        if (loc.kind == 3)
            std::snprintf(out, sizeof out,
                          pair ? "!\t%02.2d/%02.2d/%04.4d %s\t%.9s board slot %d, Replace Memory Module in Pair %d"
                               : "!\t%02.2d/%02.2d/%04.4d %s\t%.9s board slot %d, Replace Memory Module %d",
                          month, day, year, t, name, loc.slot, loc.module);
        else
            std::snprintf(out, sizeof out,
                          pair ? "!\t%02.2d/%02.2d/%04.4d %s\t%.9s board, Replace Memory Module in Pair %d"
                               : "!\t%02.2d/%02.2d/%04.4d %s\t%.9s board, Replace Memory Module %d",
                          month, day, year, t, name, loc.module);
    } else if (count == 0) {
        if (loc.kind == 3)
            std::snprintf(out, sizeof out,
                          pair ? "\t%02.2d/%02.2d/%04.4d %s\t%.9s board slot %d, Memory Module in Pair %d Replaced"
                               : " \t%02.2d/%02.2d/%04.4d %s\t%.9s board slot %d, Memory Module %d Replaced",
                          month, day, year, t, name, loc.slot, loc.module);
        else
            std::snprintf(out, sizeof out,
                          pair ? "\t%02.2d/%02.2d/%04.4d %s\t%.9s board, Memory Module in Pair %d Replaced"
                               : " \t%02.2d/%02.2d/%04.4d %s\t%.9s board, Memory Module %d Replaced",
                          month, day, year, t, name, loc.module);
    } else {
        std::snprintf(out, sizeof out, " \t%02.2d/%02.2d/%04.4d %s\tCorrected Memory Event", month, day, year, t);
    }
    return out;
}

// The status object comes first because its first call sizes the log. Condition 1 stands for no
// log or for one left to the management log, 2 for no open entries, 3 for at least one open entry
// and 4 for a log that could not be read.
int do_crit_log() {
    registry_object *o = crit_status_object();
    if (!o) return -1;
    auto *d = data_of<crit_status_data>(o);
    if (g_crit.count) {
        d->supported = 3;
        if (health.event_log_present) {
            d->condition = 1;
        } else if (!log_read(g_crit, kCrit)) {
            d->condition = 4;
        } else {
            d->condition = 2;
            for (std::uint32_t i = 0; i < g_crit.count; ++i) {
                const std::uint8_t *e = &g_crit.buffer[i * 8];
                // Entry order does not matter for the condition, so the slots are scanned from 0
                // and not along the walk.
                if (!crit_empty(e) && !(e[0] & 0x80)) d->condition = 3;
            }
        }
    } else {
        d->supported = 2;
        d->condition = 1;
    }
    report_condition(d->condition, SLOT_CRIT_LOG, &g_crit_reported);
    std::memset(d->abend, 0, sizeof d->abend);
    if (!health.event_log_present) {
        char abend[256] = {};
        unsigned int size = sizeof abend;
        if (health_rom.read("ABEND", abend, &size) == 0) {
            // Keeps the last byte of the field zero even if the variable fills the buffer; strnlen
            // also stops at an earlier terminator.
            if (size > sizeof abend - 1) size = sizeof abend - 1;
            std::memcpy(d->abend, abend, strnlen(abend, size));
        }
    }
    store_changed(o, g_crit.status_copy, sizeof *d);
    // The status object is written before the entries, which read the log once more for
    // themselves.
    if (!health.event_log_present && g_crit.count) return crit_entries();
    return 0;
}

// Status 1 means the driver gave no answer, 2 that there is no usable log, 4 that correction is
// running and 3 that it has been switched off. The condition follows from the status, the
// management log and the entries, and traps go out only on a change.
int do_corr_log() {
    registry_object *o = corr_status_object();
    if (!o) return -1;
    auto *d = data_of<corr_status_data>(o);
    if (g_corr_answer == -1) {
        d->status = 1;
        d->condition = 1;
    } else if (g_corr_answer == 0 || g_corr.count == 0) {
        d->status = 2;
        d->condition = 1;
    } else {
        std::int32_t state = 0;
        if (devio_ioctl(health.memfault, 0x15, &state) != 0) d->status = 1;
        else d->status = state ? 4 : 3;
        if (health.event_log_present) {
            d->condition = 1;
        } else if (d->status == 3) {
            d->condition = 3;
        } else if (!log_read(g_corr, kCorr)) {
            d->condition = 4;
        } else {
            bool over = false;
            for (std::uint32_t i = 0; i < g_corr.count; ++i) {
                const std::uint8_t *e = &g_corr.buffer[i * 8];
                // Byte 0 of an entry is its error count.
                if (!corr_empty(e) && e[0] >= board_family.threshold) over = true;
            }
            // Both have to hold: the preceding corr_entries pass decoded a module to replace, and
            // the log just read still has a count at the threshold. As that pass runs at the end
            // of this method, a new fault shows in the condition one pass later.
            d->condition = g_replace_needed && over ? 3 : 2;
        }
    }
    // Only condition 2 arms the trap again; passing through 1 or 4 does not. Trap 6056 is thus
    // tried once for each spell of condition 3.
    if (d->condition == 2) g_replacement_trap = false;
    if (d->condition == 3 && !g_replacement_trap) {
        g_replacement_trap = true;
        if (!health_module_table)
            health_send_trap(nullptr, nullptr, 0, "Correctable memory errors require a replacement of the memory module",
                             6056);
    }
    report_condition(d->condition, SLOT_CORR_LOG, &g_corr_reported);
    store_changed(o, g_corr.status_copy, sizeof *d);
    // Needs a previous pass with status 4. Starting up with correction already off sends nothing,
    // because g_last_correction begins at 0.
    if (g_last_correction == 4 && d->status == 3) {
        const long items[] = {0};
        health_send_trap(o, items, 1,
                         "The frequency of correctable memory errors is so high that correctable \nerror "
                         "detection/correction has been disabled.\n",
                         6016);
    }
    g_last_correction = d->status;
    if (!health.event_log_present && g_corr.count) return corr_entries();
    return 0;
}

// With first true again and the copies empty, the next pass asks for the log sizes anew and writes
// its objects again.
void errlog_reset() {
    g_crit = rom_log{};
    g_corr = rom_log{};
    g_crit_reported = g_corr_reported = -1;
    g_corr_answer = -1;
    g_replace_needed = g_replacement_trap = false;
    g_last_correction = 0;
}

// Accepts only the value 2, corrected, for the status item. Any op but commit is just a check and
// changes nothing, and an entry already corrected succeeds without a driver call.
int crit_log_set_action(long op, registry_object *obj, registry_item *item, void *value) {
    std::int32_t v;
    std::memcpy(&v, value, sizeof v);
    if (item->index != 1 || v != 2) return -1;
    std::uint8_t *e = entry_bytes(g_crit, obj);
    if (!e || crit_empty(e)) return -1;
    if (op != SET_OP_COMMIT || (e[0] & 0x80)) return 0;
    if (health.memfault < 0) return -1;
    std::int32_t pos;
    std::memcpy(&pos, obj->data, sizeof pos);
    // The driver goes first: if it refuses, the buffer and the object keep the open state and
    // agree with the log.
    if (devio_ioctl(health.memfault, 0x25, static_cast<long>(pos)) != 0) return -1;
    e[0] |= 0x80;
    data_of<crit_entry_data>(obj)->status = 2;
    log_data(obj);
    return 0;
}

// Accepts only a count of 0, the sign that the module was replaced. The checks and their order
// match crit_log_set_action.
int corr_log_set_action(long op, registry_object *obj, registry_item *item, void *value) {
    std::int32_t v;
    std::memcpy(&v, value, sizeof v);
    if (item->index != 1 || v != 0) return -1;
    std::uint8_t *e = entry_bytes(g_corr, obj);
    if (!e || corr_empty(e)) return -1;
    if (op != SET_OP_COMMIT || e[0] == 0) return 0;
    if (health.memfault < 0) return -1;
    std::int32_t pos;
    std::memcpy(&pos, obj->data, sizeof pos);
    if (devio_ioctl(health.memfault, 0x26, static_cast<long>(pos)) != 0) return -1;
    // Only the count byte is cleared. Date, syndrome and DDR stay, so corr_description can still
    // name the module as replaced.
    e[0] = 0;
    auto *d = data_of<corr_entry_data>(obj);
    d->count = 0;
    // Overwrites the leading "!" of a replace message at once; the full text is rebuilt by the
    // next corr_entries pass.
    d->desc[0] = ' ';
    log_data(obj);
    return 0;
}
