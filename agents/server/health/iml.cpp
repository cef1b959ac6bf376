// The integrated management log as health/event_log_status and one
// health/event_log.<number> per entry: its texts, its condition, the
// processors' corrected-error flags in the shared segment, traps 6046 and
// 6056, and the manager's clear and repaired marks.
#include "agents/server/health/health_objects.h"

#include "agents/server/common/segment.h"
#include "framework/registry.h"
#include "framework/log.h"
#include "framework/util.h"
#include "vnl/mail.h"
#include "vnl/tovek_records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <sys/shm.h>
#include <vector>


// Each poll asks the driver for its event counter and, when that has moved or g_forced is set,
// reads the log entry by entry into g_list and writes the entries as registry objects. The
// processor flags, the memory and cache traps and the condition are then worked out from g_list
// without asking the driver again, so the list has to be filled before analyse_event_log runs.
// Sets by the manager go to the driver through event_log_set_action, which runs the poll itself
// after a clear so that the objects follow at once.
int event_log_set_action(long op, registry_object *obj, registry_item *item, void *value);

namespace {

constexpr std::uint32_t kReadSize = 312;        // the first request's length
constexpr std::uint32_t kMaxEntry = 1024;       // the largest entry the driver keeps
constexpr const char *kClearedText = "IML Log file cleared by SNMP Agents";

#pragma pack(push, 1)
struct event_status_data {
    std::int32_t supported, condition;
};
struct event_entry_data {
    std::int32_t number, severity, cls, code, count;
    std::uint8_t init_time[6], update_time[6];
    char desc[256];
    std::uint8_t free_form[128];
    std::uint32_t free_length;
};
#pragma pack(pop)
static_assert(sizeof(event_status_data) == 8);
static_assert(sizeof(event_entry_data) == 420);

// One entry as the driver answered it (header and free-form part).
struct iml_entry {
    std::vector<std::uint8_t> bytes;
    const EVT_HEADER &hdr() const { return *reinterpret_cast<const EVT_HEADER *>(bytes.data()); }
};

std::map<std::uint32_t, iml_entry> g_list;   // ascending by event number
EVENTLOGJADATA g_saved{};
bool g_first = true, g_forced = false;
// The memory report_condition keeps for this group; -1 lets the first condition 2 through.
int g_reported = -1;
// 2 means no such entry and 3 means one is in the log. Both start at 2, so an entry already there
// when the agent starts counts as a change at the first full read.
int g_memory_state = 2, g_cache_state = 2;
// The status object's bytes as last logged. It is empty before the first poll, and the size test
// then makes that poll log.
std::vector<std::uint8_t> g_status_copy;

// Pairs of class and code that count towards the condition. Entries of other kinds still become
// objects but leave the condition alone, as does the "cleared" entry of append_entry with class 33
// and code 1.
const std::pair<int, int> kConditionClasses[] = {
    {5, 1},  {5, 2},  {3, 1},  {3, 2},  {3, 3},  {3, 5},  {3, 6},  {3, 8},  {3, 9},  {3, 10}, {3, 11}, {3, 12},
    {4, 1},  {6, 1},  {7, 1},  {7, 2},  {7, 3},  {7, 4},  {8, 1},  {9, 5},  {9, 7},  {11, 2}, {11, 3}, {11, 7},
    {11, 12}, {13, 1}, {13, 2}, {13, 3}, {14, 1}, {14, 2}, {14, 3}, {14, 4}, {20, 1}, {20, 2}};

bool condition_class(int cls, int code) {
    for (auto [c, k] : kConditionClasses)
        if (c == cls && k == code) return true;
    return false;
}

// 15 and above give 4, 9 to 14 give 3, and 8 or less give 2. An entry marked repaired has severity
// 6 and so no longer raises the condition.
int severity_condition(int severity) { return severity > 14 ? 4 : severity < 9 ? 2 : 3; }

// A request of `size` bytes: the information block and room for the entry.
std::vector<std::uint8_t> make_request(std::uint32_t size, std::uint32_t choice, std::uint32_t number) {
    std::vector<std::uint8_t> req(size, 0);
    auto *r = reinterpret_cast<EVT_IOCTL_ENTRY *>(req.data());
    r->Info.length = size;
    r->Info.choice = choice;
    r->Info.match_code = 0;
    r->Info.EvtNumber = number;
    // The entry's share is the request less 18 bytes, 294 of the first 312. read_entry adds the
    // same 18 to get from an entry length to a request size, so the two places must agree.
    r->Entry.Hdr.wEvtLength = static_cast<std::uint16_t>(size - 18);
    return req;
}

// Brings both kinds of failure into one number: errno when the ioctl gives -1, otherwise the
// ioctl's own result. Callers can then compare it with the EVT_ codes whichever way it came.
int passthrough(std::vector<std::uint8_t> &req) {
    int rc = devio_ioctl(health.imlx, EVT_PASSTHROUGH, req.data());
    return rc == -1 ? errno : rc;
}

// The entry at or after `number` into req: 0, 1 no more entries, else the failure.
int read_entry(std::uint32_t number, std::vector<std::uint8_t> &req) {
    req = make_request(kReadSize, EVT_CHOICE_READ, number);
    int rc = passthrough(req);
    // An entry too long for the first request leaves its length in wEvtLength. The length must lie
    // between the header size and 1024 before it sizes a buffer: 400 leads to one more request of
    // 418 bytes, while 2000 gives EVT_TOO_SMALL back to the caller.
    if (rc == EVT_TOO_SMALL) {
        const std::uint32_t needed = reinterpret_cast<EVT_IOCTL_ENTRY *>(req.data())->Entry.Hdr.wEvtLength;
        if (needed < EVT_HEADER_SIZE || needed > kMaxEntry) return rc;
        req = make_request(needed + 18, EVT_CHOICE_READ, number);
        rc = passthrough(req);
    }
    return rc;
}

// The entry part of an answered request, limited to what the request holds.
iml_entry entry_of(const std::vector<std::uint8_t> &req) {
    const auto *r = reinterpret_cast<const EVT_IOCTL_ENTRY *>(req.data());
    std::size_t n = r->Entry.Hdr.wEvtLength;
    const std::size_t room = req.size() - sizeof(LOG_INFO);
    // The copy stops at the end of the request and is at least a header long, so that hdr() has a
    // whole header to read.
    if (n > room) n = room;
    if (n < EVT_HEADER_SIZE) n = EVT_HEADER_SIZE;
    iml_entry e;
    e.bytes.assign(req.begin() + sizeof(LOG_INFO), req.begin() + sizeof(LOG_INFO) + n);
    // The length stays the one the driver gave, even when fewer bytes were copied. Whoever reads
    // the free-form part must therefore limit it by bytes.size() too, as write_entry and free_form
    // do.
    reinterpret_cast<EVT_HEADER *>(e.bytes.data())->wEvtLength = static_cast<std::uint16_t>(
        r->Entry.Hdr.wEvtLength);
    return e;
}

// The year is stored in two bytes, the high one first: century 20 and year 24 make 2024, written
// as 7 and 232.
void put_time(std::uint8_t *to, const EVT_TIME_STAMP &t) {
    const unsigned year = t.bCentury * 100u + t.bYear;
    to[0] = static_cast<std::uint8_t>(year >> 8);
    to[1] = static_cast<std::uint8_t>(year);
    to[2] = t.bMonth;
    to[3] = t.bDay;
    to[4] = t.bHour;
    to[5] = t.bMinute;
}

// free_length has no row, so it stays in the object's data without being an item.
// event_log_set_action takes index 1 for the severity.
constexpr object_item kEventEntryItems[] = {
    {"vnlHeEventLogEntryNumber", 4, REG_SIGNED, offsetof(event_entry_data, number)},
    {"vnlHeEventLogEntrySeverity", 4, REG_SIGNED, offsetof(event_entry_data, severity)},
    {"vnlHeEventLogEntryClass", 4, REG_SIGNED, offsetof(event_entry_data, cls)},
    {"vnlHeEventLogEntryCode", 4, REG_SIGNED, offsetof(event_entry_data, code)},
    {"vnlHeEventLogEntryCount", 4, REG_SIGNED, offsetof(event_entry_data, count)},
    {"vnlHeEventLogInitialTime", 6, REG_RAW, offsetof(event_entry_data, init_time)},
    {"vnlHeEventLogUpdateTime", 6, REG_RAW, offsetof(event_entry_data, update_time)},
    {"vnlHeEventLogErrorDesc", 256, REG_STRING, offsetof(event_entry_data, desc)},
    {"vnlHeEventLogFreeFormData", 128, REG_RAW, offsetof(event_entry_data, free_form)},
};

std::string entry_name(std::uint32_t number) { return "event_log." + std::to_string(number); }

// Writes the entry as its object: false when it can be neither found nor made.
bool write_entry(const iml_entry &e) {
    const EVT_HEADER &h = e.hdr();
    const std::string name = entry_name(h.dwEvtNumber);
    registry_object *o = health_find(name.c_str());
    // A known entry is overwritten in its own object, so reading the log again makes no second
    // one.
    if (!o) {
        o = make_object(&agent_objects, health_dir().c_str(), name.c_str(), 0, sizeof(event_entry_data),
                        kEventEntryItems, 1, event_log_set_action);
        if (!o) return false;
    }
    auto *d = data_of<event_entry_data>(o);
    d->number = static_cast<std::int32_t>(h.dwEvtNumber);
    d->severity = h.bSeverity;
    d->cls = h.wClass;
    d->code = h.wCode;
    d->count = static_cast<std::int32_t>(h.dwCount);
    put_time(d->init_time, h.InitTime);
    put_time(d->update_time, h.UpdateTime);
    // Zeroed first, so that a shorter text leaves nothing of the previous one behind it.
    std::memset(d->desc, 0, sizeof d->desc);
    TranslateEventLogMessage(reinterpret_cast<const EVT_LOG_ENTRY *>(e.bytes.data()), d->desc, sizeof d->desc);
    std::memset(d->free_form, 0, sizeof d->free_form);
    // Three limits apply: the length the entry claims, the 128 bytes of the field and the bytes
    // really held. An entry claiming 200 free-form bytes gives at most 128, and one no longer than
    // its header gives none.
    std::size_t n = h.wEvtLength > EVT_HEADER_SIZE ? h.wEvtLength - EVT_HEADER_SIZE : 0;
    if (n > sizeof d->free_form) n = sizeof d->free_form;
    if (n > e.bytes.size() - EVT_HEADER_SIZE) n = e.bytes.size() - EVT_HEADER_SIZE;
    std::memcpy(d->free_form, e.bytes.data() + EVT_HEADER_SIZE, n);
    d->free_length = static_cast<std::uint32_t>(n);
    log_data(o);
    return true;
}

// Every entry from the first: false (the list kept) when one fails.
bool full_read() {
    std::map<std::uint32_t, iml_entry> fresh;
    std::uint32_t n = 0;
    // The driver answers with the entry at or after the number asked for, so gaps cost no extra
    // requests: entries 3 and 7 are found by asking for 0 and 4, and asking for 8 ends the log.
    // The guard bounds the loop should EVT_NO_MORE not come.
    for (unsigned guard = 0; guard < 100000; ++guard) {
        std::vector<std::uint8_t> req;
        const int rc = read_entry(n, req);
        if (rc == EVT_NO_MORE) break;
        if (rc != EVT_OK) return false;
        iml_entry e = entry_of(req);
        const std::uint32_t number = e.hdr().dwEvtNumber;
        if (!write_entry(e)) return false;
        fresh[number] = std::move(e);
        // One more than this number would wrap to 0 and start the log over.
        if (number == 0xFFFFFFFFu) break;
        n = number + 1;
    }
    // Old objects are deleted after the whole log has been read, so a failure part way removes
    // none. What is in g_list but not in the fresh list has left the driver's log.
    for (const auto &[number, e] : g_list) {
        if (fresh.count(number)) continue;
        const std::string name = entry_name(number);
        if (registry_object *o = health_find(name.c_str()))
            delete_obj(&agent_objects, o, 0);
        else
            log_message(stderr, "Error: cannot find event log entry object in %s\n", health_path(name.c_str()).c_str());
    }
    g_list = std::move(fresh);
    return true;
}

// The pointer leads into the entry's own bytes and is valid as long as the entry keeps them. *n is
// 0 for an entry that is just a header.
const std::uint8_t *free_form(const iml_entry &e, std::size_t *n) {
    const std::size_t len = e.hdr().wEvtLength;
    *n = len > EVT_HEADER_SIZE ? len - EVT_HEADER_SIZE : 0;
    if (*n > e.bytes.size() - EVT_HEADER_SIZE) *n = e.bytes.size() - EVT_HEADER_SIZE;
    return e.bytes.data() + EVT_HEADER_SIZE;
}

// The worst condition among the counted entries, 2 for an empty log. Severities 9 and 15 in
// counted classes give 4.
int list_condition() {
    int condition = 2;
    for (const auto &[number, e] : g_list) {
        const EVT_HEADER &h = e.hdr();
        if (!condition_class(h.wClass, h.wCode)) continue;
        const int c = severity_condition(h.bSeverity);
        if (c > condition) condition = c;
    }
    return condition;
}

// Severity 6 or less does not count, so an entry the manager marked repaired stops being found
// once a full read has brought its new severity into the list.
bool has_entry(int cls, int code) {
    for (const auto &[number, e] : g_list)
        if (e.hdr().bSeverity > 6 && e.hdr().wClass == cls && e.hdr().wCode == code) return true;
    return false;
}

constexpr object_item kEventStatusItems[] = {
    {"vnlHeEventLogSupported", 4, REG_SIGNED, offsetof(event_status_data, supported)},
    {"vnlHeEventLogCondition", 4, REG_SIGNED, offsetof(event_status_data, condition)},
};

// made is set after success, so a failed creation is tried again at the next poll; from then on
// the object is looked up by name.
registry_object *status_object() {
    static bool made = false;
    if (made) return health_find("event_log_status");
    registry_object *o = make_object(&agent_objects, health_dir().c_str(), "event_log_status", 0,
                                     sizeof(event_status_data), kEventStatusItems, 0, event_log_set_action);
    if (!o) return nullptr;
    made = true;
    return o;
}

}  // namespace

namespace {

// Flags that found the standard equipment agent still holding the last batch:
// posted at a later poll even when the log has not changed by then.
bool g_flags_pending = false;

// Posts the processors' corrected-error flags from the list; false when the
// segment is missing or its last batch has not been taken yet.
bool post_processor_flags() {
    int id = shmget(stdeq_segment_key(), STDEQ_SEGMENT_SIZE, 0);
    // A failed shmget is given the value shmat returns on failure, so one test covers both.
    void *p = id < 0 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) return false;
    auto *s = static_cast<stdeq_shared_segment *>(p);
    // A handshake other than 0 says the last batch was taken. While it is 0 nothing in the segment
    // is touched, and after new flags are written it goes back to 0 as the last step, so the
    // reader does not see a batch half done.
    const bool taken = s->cpu_handshake != 0;
    if (taken) {
        // The count comes from shared memory, so it is held between 0 and the size of the arrays
        // before it is used as a bound.
        const int rows = s->cpu_count < 0                    ? 0
                         : s->cpu_count > STDEQ_SEGMENT_CPUS ? STDEQ_SEGMENT_CPUS
                                                             : s->cpu_count;
        for (int i = 0; i < rows; ++i) s->cpu_corrected_flag[i] = 0;
        for (const auto &[number, e] : g_list) {
            const EVT_HEADER &h = e.hdr();
            if (h.bSeverity <= 6 || h.wClass != 5 || h.wCode != 1) continue;
            std::size_t n;
            const std::uint8_t *ff = free_form(e, &n);
            // The first free-form byte is matched with the socket and the second with the slot; a
            // byte the entry lacks counts as 0.
            const std::uint8_t socket = n > 0 ? ff[0] : 0, slot = n > 1 ? ff[1] : 0;
            for (int i = 0; i < rows; ++i)
                if (std::uint8_t(s->cpu_slot[i]) == slot && std::uint8_t(s->cpu_socket[i]) == socket)
                    s->cpu_corrected_flag[i] = 1;
        }
        s->cpu_handshake = 0;
    }
    shmdt(p);
    return taken;
}

}  // namespace

// A trap goes out on the change from 2 to 3. An entry that stays raises no second trap, and once a
// read finds it gone a later one can raise it again. The memory state moves on even when
// health_module_table holds its trap back, so that trap is not sent late.
void analyse_event_log() {
    g_flags_pending = !post_processor_flags();
    const int memory = has_entry(3, 1) ? 3 : 2;
    if (g_memory_state == 2 && memory != 2 && !health_module_table)
        health_send_trap(nullptr, nullptr, 0, "Correctable memory errors require a replacement of the memory module",
                         6056);
    g_memory_state = memory;
    const int cache = has_entry(4, 1) ? 3 : 2;
    if (g_cache_state == 2 && cache != 2)
        health_send_trap(nullptr, nullptr, 0,
                         "Cache accelerator parity error occured. A cache module needs to be replaced.", 6046);
    g_cache_state = cache;
}

int do_event_log() {
    if (health.imlx < 0) return 0;
    // This value stays when the full read fails; flags, traps and the list are then left as they
    // were.
    int condition = 1;
    EVENTLOGJADATA state{};
    if (devio_ioctl(health.imlx, EVT_JALOG, &state) != 0) {
        log_message(stderr, "ERROR: ioctl dev_imlx EVT_JALOG failed!\n");
        return -1;
    }
    bool read = true;
    // The first poll reads the log whatever the counter says, since there is no saved counter to
    // compare with.
    if (g_first) {
        g_first = false;
        g_list.clear();
    } else if (state.ulTotalEventLogsByDriverThisBoot == g_saved.ulTotalEventLogsByDriverThisBoot && !g_forced) {
        read = false;
    }
    if (read) g_saved = state;
    if (!read || full_read()) {
        // With an unchanged log the traps need no second look, but flags that could not be posted
        // before are tried again.
        if (read)
            analyse_event_log();
        else if (g_flags_pending)
            g_flags_pending = !post_processor_flags();
        condition = list_condition();
    }
    registry_object *o = status_object();
    if (!o) return -1;
    auto *d = data_of<event_status_data>(o);
    d->supported = 3;
    d->condition = condition;
    report_condition(condition, SLOT_IML, &g_reported);
    // The condition is reported at each poll that gets this far, while the object is logged just
    // when its bytes differ from the last logged ones.
    if (g_status_copy.size() != sizeof *d || std::memcmp(g_status_copy.data(), d, sizeof *d) != 0) {
        log_data(o);
        g_status_copy.assign(o->data, o->data + sizeof *d);
    }
    return 0;
}

int append_entry() {
    const std::size_t text = std::strlen(kClearedText);
    std::vector<std::uint8_t> req;
    try {
        req.assign(text + 57, 0);
    } catch (const std::bad_alloc &) {
        log_message(stderr, "append_entry: FAILURE Unable to allocate memory to log message.");
        return 0;
    }
    auto *r = reinterpret_cast<EVT_IOCTL_ENTRY *>(req.data());
    r->Info.choice = EVT_CHOICE_APPEND;
    r->Info.match_code = 0;
    r->Info.EvtNumber = 0;
    // For the 35 characters of kClearedText the buffer has 92 bytes, the entry length is 65 and
    // the request length set below is 81. The three sums depend on the same text length and must
    // change together.
    r->Entry.Hdr.wEvtLength = static_cast<std::uint16_t>(text + 30);
    r->Entry.Hdr.bSeverity = 2;
    r->Entry.Hdr.wClass = 33;
    r->Entry.Hdr.wCode = 1;
    r->Entry.Hdr.dwCount = 1;
    std::memcpy(req.data() + sizeof(LOG_INFO) + EVT_HEADER_SIZE, kClearedText, text + 1);
    r->Info.length = r->Entry.Hdr.wEvtLength + 16u;
    // A failed ioctl is logged and the result is still 1; 0 is kept for missing memory.
    if (devio_ioctl(health.imlx, EVT_PASSTHROUGH, req.data()) == -1)
        log_message(stderr, "FAILURE APPEND ioctl failed! err=%dh", errno);
    return 1;
}

int event_log_set_action(long op, registry_object *obj, registry_item *item, void *value) {
    std::int32_t v;
    std::memcpy(&v, value, sizeof v);
    if (item->index == 1) {
        // The severity takes no value but 6, and the status item below none but 4. Before the
        // commit the value alone is checked and nothing reaches the driver.
        if (v != 6) return -1;
        if (op != SET_OP_COMMIT) return 0;
        if (health.imlx < 0) return -1;
        auto *d = data_of<event_entry_data>(obj);
        const std::uint32_t number = static_cast<std::uint32_t>(d->number);
        std::vector<std::uint8_t> req;
        if (read_entry(number, req) != EVT_OK) return -1;
        auto *r = reinterpret_cast<EVT_IOCTL_ENTRY *>(req.data());
        // read_entry may answer with a later entry when the one asked for is gone. Without this
        // test that other entry would be marked repaired.
        if (r->Entry.Hdr.dwEvtNumber != number) return -1;
        const bool post = r->Entry.Hdr.wClass == 10;
        r->Info.choice = EVT_CHOICE_MODIFY;
        r->Info.match_code = 0;
        r->Info.EvtNumber = number;
        r->Entry.Hdr.bSeverity = 6;
        if (devio_ioctl(health.imlx, EVT_PASSTHROUGH, req.data()) != 0)
            log_message(stderr, "set_action: EVT_PASSTHROUGH MODIFY ioctl failed! err=%dh\n", errno);
        if (post) {
            // An entry of class 10 also has its source in the ROM: QXHPMS, which the POST message
            // group reads as 9 bytes, is zeroed along with the mark.
            const std::uint8_t zeros[9] = {};
            if (health_rom.write("QXHPMS", zeros, sizeof zeros) != 0)
                log_message(stderr, "reset POST EV QXHPMS failed!\n");
        }
        d->severity = 6;
        log_data(obj);
        return 0;
    }
    if (item->index == 0) {
        if (v != 4) return -1;
        if (op != SET_OP_COMMIT) return 0;
        if (health.imlx < 0) return -1;
        std::vector<std::uint8_t> req;
        // The clear request reuses the buffer of a read from number 0. An empty log fails that
        // read, so clearing it again returns -1.
        if (read_entry(0, req) != EVT_OK) return -1;
        auto *r = reinterpret_cast<EVT_IOCTL_ENTRY *>(req.data());
        r->Info.choice = EVT_CHOICE_CLEAR;
        r->Info.match_code = 0;
        r->Info.EvtNumber = 0;
        if (devio_ioctl(health.imlx, EVT_PASSTHROUGH, req.data()) != 0) {
            log_message(stderr, "set_action: EVT_PASSTHROUGH CLEAR ioctl failed! err=%dh\n", errno);
        } else {
            // Forces the poll below to read the log even if the counter has not moved. The
            // "cleared" entry is appended first, so the same poll drops the old objects and can
            // pick up the new entry.
            g_forced = true;
            append_entry();
        }
        return do_event_log() != 0 ? -1 : 0;
    }
    return -1;
}
