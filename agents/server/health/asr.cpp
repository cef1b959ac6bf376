// The automatic server recovery object health/asr: the watchdog's state
// from /dev/wdrec, its paging and dial-in settings from the ROM variables,
// their sets, and trap 6025 after an ASR restart.
#include "agents/server/health/health_objects.h"

#include "framework/log.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "vnl/run_program.h"
#include "vnl/vnl_path.h"
#include "vnl/tovek_records.h"

#include <cctype>
#include <unistd.h>
#include <cstring>
#include <string>

// Publishes the state and settings of the automatic server recovery watchdog and carries out the
// changes a manager makes. The first do_asr call makes the object, marks the settable items and
// fills a cache of the settings from ROM variables; each call then joins the watchdog's live state
// with that cache. asr_set_action therefore updates the cache along with the object data, or the
// next poll would bring the old value back. Turning the watchdog on goes through asr_enable, which
// may first have to start a daemon.
int asr_set_action(long op, registry_object *obj, registry_item *item, void *value);
int asr_enable(int mode);

namespace {

constexpr unsigned kVariableSize = 512;
constexpr int kTextSize = 60, kMessageSize = 8;
const char *const kDaemon = "/usr/bin/varnel/asr/vnlasrd";

#pragma pack(push, 1)
struct asr_data {
    std::int32_t status, major, minor, timeout, base_io, reset, reboot, limit, count, pager;
    char pager_number[kTextSize];
    std::int32_t port, baud;
    char message[kMessageSize];
    std::int32_t condition, dial_in, dial_out;
    char dial_out_number[kTextSize];
    std::int32_t network;
};
#pragma pack(pop)
static_assert(sizeof(asr_data) == 192);

// Positions in kAsrItems; asr_set_action switches on them, so both lists must keep the same order,
// and the plain numbers in kAsrSettable must follow it.
enum {
    A_STATUS, A_MAJOR, A_MINOR, A_TIMEOUT, A_BASE, A_RESET, A_REBOOT, A_LIMIT, A_COUNT, A_PAGER, A_PAGER_NUMBER,
    A_PORT, A_BAUD, A_MESSAGE, A_CONDITION, A_DIAL_IN, A_DIAL_OUT, A_DIAL_OUT_NUMBER, A_NETWORK
};

// The values read once, then changed only by the sets.
struct asr_cache {
    asr_freeform_t block{};
    std::int32_t reset = 1, reboot = 1, count = 0, limit = 0, port = 0, baud = 0, pager = 1, dial_in = 1,
                 dial_out = 1, network = 1;
};

bool g_first = true;
asr_cache g_cache;
registry_object *g_asr = nullptr;
asr_data g_copy;
int g_reported = -1;

// The text of a variable, "" when unreadable.
std::string read_text(const char *name) {
    char buffer[kVariableSize + 1] = {};
    unsigned int size = kVariableSize;
    if (health_rom.read(name, buffer, &size) != 0) return "";
    if (size > kVariableSize) size = kVariableSize;
    return std::string(buffer, strnlen(buffer, size));
}

// A numeric variable: its decimal value when it starts with a digit, else -1.
long read_number(const char *name) {
    char buffer[kVariableSize + 1] = {};
    unsigned int size = kVariableSize;
    if (health_rom.read(name, buffer, &size) != 0) return -1;
    if (size > kVariableSize) size = kVariableSize;
    buffer[size] = '\0';
    if (!std::isdigit(static_cast<unsigned char>(buffer[0]))) return -1;
    // Stops after nine significant digits, which keeps the value within 32 bits: 1234567890 gives
    // 123456789. Text after the digits is ignored, so 12ab gives 12.
    long v = 0;
    for (const char *p = buffer; std::isdigit(static_cast<unsigned char>(*p)) && v < 100000000; ++p)
        v = v * 10 + (*p - '0');
    return v;
}

// 0 means off and becomes 2, 1 means on and becomes 3; anything else, also the -1 of an unreadable
// variable, becomes 1.
int flag_value(long n) { return n == 0 ? 2 : n == 1 ? 3 : 1; }
long non_negative(long n) { return n < 0 ? 0 : n; }

int read_reset() {
    std::string t = read_text("QXHRST");
    return t == "0" ? 2 : t == "1" ? 3 : t == "4" ? 4 : 1;
}
// Compares the whole text, so it is stricter than flag_value on read_number: "1x" gives 1 here and
// 3 there.
int read_char_flag(const char *name) {
    std::string t = read_text(name);
    return t == "0" ? 2 : t == "1" ? 3 : 1;
}
int read_baud() {
    static const char *const codes[] = {"0", "1", "2", "3", "4"};
    static const int rates[] = {300, 1200, 2400, 4800, 9600};
    std::string t = read_text("QXHBPS");
    for (int i = 0; i < 5; ++i)
        if (t == codes[i]) return rates[i];
    return 0;
}

// ioctl 6: true with its answer when the descriptor is open and the call works.
bool wdrec_state(std::int32_t *answer) {
    if (health.wdrec < 0) return false;
    std::int32_t v = 0;
    if (devio_ioctl(health.wdrec, 6, &v) != 0) return false;
    *answer = v;
    return true;
}

// Gives 2 when the watchdog cannot be asked, 1 when it answers -1 and 3 when it answers 0. Any
// other answer means 4 with the health driver; without it ioctl 9 decides, where 1 gives 4,
// another value 3 and a failed call 2.
int read_status() {
    std::int32_t v;
    if (!wdrec_state(&v)) return 2;
    if (v == -1) return 1;
    if (v == 0) return 3;
    if (health.health_driver) return 4;
    std::int32_t w = 0;
    if (devio_ioctl(health.wdrec, 9, &w) != 0) return 2;
    return w == 1 ? 4 : 3;
}

bool write_text(const char *name, const std::string &text) {
    return health_rom.write(name, text.data(), static_cast<unsigned>(text.size())) == 0;
}

// Whether the first line of "ps -u root | grep vnlasrd" would hold vnlasrd.
bool daemon_seen() {
    std::string out;
    if (read_command_output({"/bin/ps", "-u", "root"}, &out, false, 65536) != 0) return false;
    return out.find("vnlasrd") != std::string::npos;
}

// Whether enabling could find or start vnlasrd: refused in the test phase,
// since a commit that fails can no longer be reported to the manager.
bool daemon_available() {
    return daemon_seen() || access(vnl_path(kDaemon).c_str(), X_OK) == 0;
}

void start_daemon() {
    const char *argv[] = {kDaemon, nullptr};
    run_request req;
    req.argv = argv;
    req.timeout_ms = 5000;
    run_result res;
    run_program(req, &res);
}

// Clears the whole field, so no bytes of a longer earlier text remain to upset the compare in
// do_asr, and keeps the last byte zero: the 8-byte message holds 7 characters.
void copy_text(char *to, int size, const std::string &text) {
    std::memset(to, 0, size);
    std::memcpy(to, text.data(), text.size() < std::size_t(size - 1) ? text.size() : size - 1);
}

// Needs reset, count and limit already filled in d. With reset 3 the restarts left decide: limit 3
// gives 3 at count 2 and 4 at count 3. An unknown watchdog state or reset gives 1.
int asr_condition(const asr_data &d) {
    std::int32_t v;
    if (!wdrec_state(&v) || v == -1) return 1;
    switch (d.reset) {
    case 1: return 1;
    case 2:
    case 4: return 2;
    case 3: return d.count < d.limit ? 3 : 4;
    default: return 4;
    }
}

constexpr object_item kAsrItems[] = {
    {"vnlHeAsrStatus", 4, REG_SIGNED, offsetof(asr_data, status)},
    {"vnlHeAsrMajorVersion", 4, REG_SIGNED, offsetof(asr_data, major)},
    {"vnlHeAsrMinorVersion", 4, REG_SIGNED, offsetof(asr_data, minor)},
    {"vnlHeAsrTimeout", 4, REG_SIGNED, offsetof(asr_data, timeout)},
    {"vnlHeAsrBaseIo", 4, REG_SIGNED, offsetof(asr_data, base_io)},
    {"vnlHeAsrReset", 4, REG_SIGNED, offsetof(asr_data, reset)},
    {"vnlHeAsrReboot", 4, REG_SIGNED, offsetof(asr_data, reboot)},
    {"vnlHeAsrRebootLimit", 4, REG_SIGNED, offsetof(asr_data, limit)},
    {"vnlHeAsrRebootCount", 4, REG_SIGNED, offsetof(asr_data, count)},
    {"vnlHeAsrPagerStatus", 4, REG_SIGNED, offsetof(asr_data, pager)},
    {"vnlHeAsrPagerNumber", kTextSize, REG_STRING, offsetof(asr_data, pager_number)},
    {"vnlHeAsrCommPort", 4, REG_SIGNED, offsetof(asr_data, port)},
    {"vnlHeAsrBaudRate", 4, REG_SIGNED, offsetof(asr_data, baud)},
    {"vnlHeAsrPagerMessage", kMessageSize, REG_STRING, offsetof(asr_data, message)},
    {"vnlHeAsrCondition", 4, REG_SIGNED, offsetof(asr_data, condition)},
    {"vnlHeAsrDialInStatus", 4, REG_SIGNED, offsetof(asr_data, dial_in)},
    {"vnlHeAsrDialOutStatus", 4, REG_SIGNED, offsetof(asr_data, dial_out)},
    {"vnlHeAsrDialOutNumber", kTextSize, REG_STRING, offsetof(asr_data, dial_out_number)},
    {"vnlHeAsrNetworkAccessStatus", 4, REG_SIGNED, offsetof(asr_data, network)},
};
// The items a manager may set.
constexpr int kAsrSettable[] = {0, 5, 6, 8, 9, 10, 11, 13, 15, 16, 17, 18};

void read_cache() {
    g_cache.reset = read_reset();
    g_cache.reboot = read_char_flag("QXHBOS");
    long count = read_number("QXHRCN");
    g_cache.count = static_cast<std::int32_t>(non_negative(count));
    // A count above 0 at the first poll is taken as a restart by the watchdog. do_asr makes the
    // object before this runs, so the trap has one to carry.
    if (count > 0 && g_asr)
        health_send_trap(g_asr, nullptr, 0,
                         "An 'ASR Recover Complete' trap signifies that the system has\nbeen shutdown by the ASR "
                         "feature and has just become operational\nagain.\n",
                         6025);
    g_cache.limit = static_cast<std::int32_t>(non_negative(read_number("QXHRLM")));
    long port = read_number("QXHCOM");
    // The variable counts ports from 0 and the object from 1, which leaves 0 for unreadable; a set
    // of the port is then refused.
    g_cache.port = port < 0 ? 0 : static_cast<std::int32_t>(port + 1);
    g_cache.baud = read_baud();
    g_cache.pager = read_char_flag("QXHPGN");
    g_cache.dial_in = flag_value(read_number("QXHDIS"));
    g_cache.dial_out = flag_value(read_number("QXHDOS"));
    g_cache.network = flag_value(read_number("QXHNET"));
    // Cleared first, so without an open watchdog descriptor the versions, timeout and base address
    // are zero.
    g_cache.block = asr_freeform_t{};
    if (health.wdrec >= 0) devio_ioctl(health.wdrec, 5, &g_cache.block);
}

// Sets of the settings that run the watchdog on: enable, then status 4.
int enable_for(asr_data *d) {
    if (asr_enable(4) != 0) return -1;
    d->status = 4;
    return 0;
}

}  // namespace

// Modes are the status values: 3 switches the watchdog off, 4 on, anything else fails. The choice
// is stored in the ROM variable before the driver is told, and a failed write stops there.
int asr_enable(int mode) {
    if (health.wdrec < 0) return -1;
    int command;
    const char *value;
    if (mode == 3) {
        command = 3;
        value = "0";
    } else if (mode == 4) {
        if (!health.health_driver) {
            bool seen = false;
            // Each round looks before it starts, so a daemon already seen running is not started
            // again, and the next round's look confirms a start.
            for (int attempt = 0; attempt < 3 && !seen; ++attempt) {
                seen = daemon_seen();
                if (!seen) start_daemon();
            }
            if (!seen) return -1;
        }
        command = 4;
        value = "1";
    } else {
        return -1;
    }
    if (health_rom.write("QXHSTS", value, 1) != 0) return -1;
    if (devio_ioctl(health.wdrec, command, nullptr) < 0) return -1;
    return 0;
}

int do_asr() {
    if (g_first) {
        g_first = false;
        g_asr = make_object(&agent_objects, health_dir().c_str(), "asr", 0, sizeof(asr_data), kAsrItems);
        if (!g_asr) return -1;
        for (int i : kAsrSettable) make_item_writable(g_asr, i, asr_set_action);
        read_status();
        read_cache();
        // A pattern no real reading has, since the status would be -1, so the first poll differs
        // and is logged.
        std::memset(&g_copy, 0xFF, sizeof g_copy);
    } else if (!health_find("asr")) {
        return -1;
    }
    auto *d = data_of<asr_data>(g_asr);
    int status = read_status();
    if (status == 2) {
        // With no watchdog to ask, the numbers go to zero and the states to 1, and sets of the
        // on/off items refuse a current value of 1.
        std::memset(d, 0, sizeof *d);
        d->status = 2;
        d->reset = d->reboot = d->pager = d->condition = d->dial_in = d->dial_out = d->network = 1;
    } else {
        d->status = status;
        d->major = g_cache.block.major_version;
        d->minor = g_cache.block.minor_version;
        d->timeout = g_cache.block.timeout_value;
        std::uint16_t base;
        // Copied as bytes because offset 5 is odd and a direct 16-bit read could be misaligned.
        std::memcpy(&base, reinterpret_cast<const unsigned char *>(&g_cache.block) + 5, sizeof base);
        d->base_io = base;
        d->reset = g_cache.reset;
        d->reboot = g_cache.reboot;
        d->limit = g_cache.limit;
        d->count = g_cache.count;
        d->pager = g_cache.pager;
        d->port = g_cache.port;
        d->baud = g_cache.baud;
        d->dial_in = g_cache.dial_in;
        d->dial_out = g_cache.dial_out;
        d->network = g_cache.network;
        // The three texts are read from ROM on each such poll and are not cached, so their sets
        // need not update g_cache.
        copy_text(d->pager_number, kTextSize, read_text("QXHPNM"));
        copy_text(d->message, kMessageSize, read_text("QXHMSG"));
        copy_text(d->dial_out_number, kTextSize, read_text("QXHDON"));
        d->condition = asr_condition(*d);
    }
    report_condition(d->condition, SLOT_ASR, &g_reported);
    if (std::memcmp(d, &g_copy, sizeof g_copy) != 0) {
        log_data(g_asr);
        std::memcpy(&g_copy, d, sizeof g_copy);
    }
    return 0;
}

// Any operation but commit just checks the value and changes nothing; -1 refuses the set. On
// commit the ROM variable is written first, and cache and object change after that worked, so a
// setting whose write fails keeps its old value in memory.
int asr_set_action(long op, registry_object *obj, registry_item *item, void *value) {
    auto *d = data_of<asr_data>(obj);
    std::int32_t v = 0;
    if (item->type != REG_STRING) std::memcpy(&v, value, sizeof v);
    bool commit = op == SET_OP_COMMIT;
    // Used after the checks below have limited v to 2 or 3: 2 writes "0", 3 writes "1".
    const char *digit = v == 2 ? "0" : "1";
    // The on/off settings: current not 1, value 2 or 3, "0"/"1" written.
    auto flag = [&](std::int32_t *item_value, std::int32_t *cached, const char *name) -> bool {
        if (!commit) return true;
        if (!write_text(name, digit)) return false;
        *item_value = *cached = v;
        return true;
    };
    switch (item->index) {
    case A_STATUS: {
        if (d->status == 1 || d->status == 2 || (v != 3 && v != 4)) return -1;
        if (!commit && v == 4 && d->status != 4 && !health.health_driver && !daemon_available())
            return -1;
        if (!commit || d->status == v) return 0;
        if (asr_enable(v) != 0) return -1;
        d->status = v;
        // Switching off also switches off paging and both dial settings, the ones that switch the
        // watchdog on when they are set to 3.
        if (v == 3) {
            // Each setting taken only once its write worked; all three tried.
            bool ok = true;
            const struct {
                const char *name;
                std::int32_t *item, *cached;
            } off[] = {{"QXHPGN", &d->pager, &g_cache.pager},
                       {"QXHDIS", &d->dial_in, &g_cache.dial_in},
                       {"QXHDOS", &d->dial_out, &g_cache.dial_out}};
            for (const auto &o : off) {
                if (write_text(o.name, "0")) *o.item = *o.cached = 2;
                else ok = false;
            }
            if (!ok) return -1;
        }
        return 0;
    }
    case A_RESET:
        // The one step allowed is from 3 to 4; other values cannot be set from here.
        if (d->reset != 3 || v != 4) return -1;
        if (!commit) return 0;
        if (!write_text("QXHRST", "4")) return -1;
        d->reset = g_cache.reset = 4;
        return 0;
    case A_REBOOT:
        if (d->reboot == 1 || (v != 2 && v != 3)) return -1;
        return flag(&d->reboot, &g_cache.reboot, "QXHBOS") ? 0 : -1;
    case A_COUNT:
        if (v != 0) return -1;
        if (!commit || g_cache.count == 0) return 0;
        if (health_rom.write("QXHRCN", "0", 2) != 0) return -1;
        d->count = g_cache.count = 0;
        return 0;
    case A_PAGER:
    case A_DIAL_IN:
    case A_DIAL_OUT: {
        std::int32_t *current = item->index == A_PAGER ? &d->pager : item->index == A_DIAL_IN ? &d->dial_in : &d->dial_out;
        std::int32_t *cached = item->index == A_PAGER     ? &g_cache.pager
                               : item->index == A_DIAL_IN ? &g_cache.dial_in
                                                          : &g_cache.dial_out;
        const char *name = item->index == A_PAGER ? "QXHPGN" : item->index == A_DIAL_IN ? "QXHDIS" : "QXHDOS";
        if (*current == 1 || (v != 2 && v != 3)) return -1;
        // An unchanged pager value ends here; an unchanged dial value is written again, and a 3
        // runs on to enable the watchdog.
        if (!commit || (item->index == A_PAGER && *current == v)) return 0;
        if (!flag(current, cached, name)) return -1;
        if (v != 3) return 0;
        // Dial-out on brings dial-in with it: setting dial-out to 3 also stores "1" in the dial-in
        // variable and 3 in its cache.
        if (item->index == A_DIAL_OUT) {
            if (!write_text("QXHDIS", "1")) return -1;
            d->dial_in = g_cache.dial_in = 3;
        }
        return enable_for(d);
    }
    case A_NETWORK:
        if (d->network == 1 || (v != 2 && v != 3)) return -1;
        return flag(&d->network, &g_cache.network, "QXHNET") ? 0 : -1;
    case A_PORT:
        if (g_cache.port == 0 || (v != 1 && v != 2)) return -1;
        if (!commit) return 0;
        // Undoes the + 1 of read_cache: port 1 is stored as "0", port 2 as "1".
        if (!write_text("QXHCOM", v == 1 ? "0" : "1")) return -1;
        d->port = g_cache.port = v;
        return 0;
    case A_PAGER_NUMBER:
    case A_DIAL_OUT_NUMBER:
    case A_MESSAGE: {
        const char *text = static_cast<const char *>(value);
        int limit = item->index == A_MESSAGE ? kMessageSize : kTextSize;
        std::size_t n = strnlen(text, limit);
        // Reaching the limit means there is no room for a terminator: at most 59 characters for a
        // number, 7 for the message.
        if (n >= std::size_t(limit)) return -1;
        // strspn counts the leading allowed characters, so it equals the length when all are
        // allowed; an empty message passes with 0 = 0.
        if (item->index == A_MESSAGE && std::strspn(text, "1234567890#*") != n) return -1;
        if (!commit) return 0;
        const char *name = item->index == A_PAGER_NUMBER ? "QXHPNM" : item->index == A_MESSAGE ? "QXHMSG" : "QXHDON";
        std::string t(text, n);
        if (!write_text(name, t)) return -1;
        copy_text(reinterpret_cast<char *>(registry_item_value(item)), limit, t);
        return 0;
    }
    default: return -1;
    }
}
