// voksm2d's frame: the command line, the board device, the board class and
// clock at start, the poll order, the shutdown and the objects
// vkcb/common.<n> and vkcb/misc.
#include "agents/server/sm2/sm2.h"

#include "agents/server/sm2/messages.h"

#include "framework/log.h"
#include "framework/options.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "platform/devio/devio.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

// Brings the agent up, runs one poll round at a time and takes the agent down again. init_agent
// checks the package and the options, clears the vkcb directory, opens the device and prepares the
// board, then fills the misc and common objects before the first poll. get_data picks the poll's
// groups by sm2.kcb_class and calls them through sm2_later, with the alarm stopped while they work
// and set again afterwards. The sm2 state is shared throughout: the descriptor must be open and
// the class known before a poll can succeed. shutdown_agent stops the alarm, drops the objects and
// closes the descriptor.
const char *sm2_program = "voksm2d";
sm2_state sm2;

namespace {

constexpr unsigned kOpenSleepMs = 30000;

// -d OK switches the debug lines on; any other word off.
int sm2_letter(int, const char *argument, int, char **) {
    if (std::strcmp(argument, "OK") == 0) {
        sm2.debug = 1;
    } else {
        // NOT_OK is the silent way to switch off; another word logs a message too, yet 0 is still
        // returned.
        if (std::strcmp(argument, "NOT_OK") != 0) log_message(stderr, SM2_MSG_DEBUG_FLAG);
        sm2.debug = 0;
    }
    return 0;
}

// The limit of 60 matches the upper bound set_poll_frequency accepts, so change the two together.
constexpr agent_options kOptions = {
    .letters = "d:",
    .poll_limit = 60,
    .bad_poll = SM2_MSG_POLL_RATE,
    .bad_poll_value = SM2_MSG_POLL_TIME,
    .bad_switch = SM2_MSG_BAD_ARGUMENT,
    .unknown = SM2_MSG_UNKNOWN_OPTION,
    .usage = SM2_MSG_USAGE_LINES,
    .usage_lines = std::size(SM2_MSG_USAGE_LINES),
    .letter = sm2_letter,
};

// Test-only: VNL_TEST_SM2_OPEN_SLEEP_MS shortens the sleep after a failed open.
unsigned open_sleep_ms() { return test_wait_ms("VNL_TEST_SM2_OPEN_SLEEP_MS", kOpenSleepMs); }

// Never gives less than 1, because the result goes to alarm(), where 0 would cancel the timer and
// end the polling.
int poll_period() {
    int p = agent_poll_interval();
    return p > 0 ? p : 1;
}

// "pkginfo -l voksvr | grep VERSION | cut -d: -f2 | sed 's/^[ \t]*//'": its
// first line, at most 80 bytes, without the newline; "" when there is none.
std::string agent_version() {
    std::string out;
    // A failed command counts as no version, which makes common_init give up on instance 1.
    if (read_command_output({"/usr/bin/pkginfo", "-l", "voksvr"}, &out, false) != 0) return "";
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        // The first line containing VERSION decides the result, even when its value turns out
        // empty.
        if (line.find("VERSION") == std::string::npos) continue;
        std::size_t colon = line.find(':');
        std::string field = colon == std::string::npos ? line : line.substr(colon + 1);
        // Cuts at the next colon as cut -f2 does: "VERSION: 7:4" gives " 7", then "7" once the
        // blanks are skipped. A line without a colon is kept whole, also as cut does.
        field = field.substr(0, field.find(':'));
        std::size_t first = field.find_first_not_of(" \t");
        std::string v = first == std::string::npos ? "" : field.substr(first);
        if (v.size() > 79) v.resize(79);
        return v;
    }
    return "";
}

// Fills a 7-byte date with the year's high byte first: 1998 is 0x07CE, so d[0] is 7 and d[1] is
// 206. The last three bytes stay 0, as the callers have no time of day.
void put_date(unsigned char *d, unsigned year, unsigned month, unsigned day) {
    d[0] = static_cast<unsigned char>(year >> 8);
    d[1] = static_cast<unsigned char>(year);
    d[2] = static_cast<unsigned char>(month);
    d[3] = static_cast<unsigned char>(day);
    d[4] = d[5] = d[6] = 0;
}

registry_object *sm2_create(const std::string &path, int parse_instance, long data_size, long items) {
    return create_obj(&agent_objects, next_object_key(), path.c_str(), parse_instance, data_size, items);
}

// Returns 0 with sm2.fd open, or -1 after a sleep. errno is examined straight after the failed
// open, before another call can change it.
int open_device() {
    sm2.fd = devio_open(RCARD_DEVICE, O_RDWR);
    if (sm2.fd >= 0) return 0;
    switch (errno) {
    case EPERM: log_message(stderr, "vnlsm2d : Permission denied. Agent execution should be done from root.\n"); break;
    // A missing node or device gets no message, but still sleeps and fails like the other cases.
    case ENOENT:
    case ENODEV: break;
    case EIO:
        log_message(stderr, "vnlsm2d : Open failed as initialisation of theLumeris Board failed. Please check "
                            "Lumeris Board configuration. \n");
        break;
    default:
        log_message(stderr, "vnlsm2d : Unable to open Lumeris Board.Please check the Lumeris Board configuration \n");
    }
    unsigned ms = open_sleep_ms();
    // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so a signal doesn't restart the full wait; a
    // requested stop ends it early.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !agent_stop_requested()) {
    }
    return -1;
}

}  // namespace

// Filled by position, so the order must follow the struct. The first six entries have the same
// type, and swapping two of them would still compile.
sm2_later_entries sm2_later = {do_sm2_ctlr, do_comm, do_zubcomm, do_event, do_nicstat, do_niccfg, getpkt};

void sm2_debug(const char *format, ...) {
    if (!sm2.debug) return;
    va_list ap;
    va_start(ap, format);
    char line[1024];
    // Longer text is cut to 1023 characters. The result is then passed as an argument to "%s", so
    // a percent sign in it isn't taken as a format again.
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    log_message(stderr, "%s", line);
}

std::string sm2_dir() { return std::string(vnl_package.registry_root) + "/vkcb"; }

registry_object *sm2_find(const char *name) {
    std::string sub = std::string("vkcb/") + name;
    return find_obj(&agent_objects, 0, sub.c_str());
}

// Creates and fills vkcb/common.<instance>: fixed text and the package version for instance 1, the
// driver's KCB_MODINFO answer for others. Returns null on failure, deleting an object it had
// already created so that no half-filled one remains. The caller logs the data.
registry_object *common_init(int instance) {
    registry_object *o = sm2_create(sm2_dir() + "/common." + std::to_string(instance), 1, sizeof(sm2_common_data), 5);
    if (!o) {
        log_message(stderr, "voksm2d : common.c : create_obj() failed\n");
        return nullptr;
    }
    auto *d = reinterpret_cast<sm2_common_data *>(o->data);
    // Zeroing first matters: the copies below write no terminator of their own and rely on the
    // zero bytes left behind them.
    std::memset(d, 0, sizeof *d);
    registry_item *it = o->items;
    // Each item points straight into the object's data, so values stored in d afterwards are what
    // the items show.
    item_init(0, &it[0], "vnlSm2OsCommonModuleIndex", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->index, nullptr);
    item_init(1, &it[1], "vnlSm2OsCommonModuleName", 256, REG_STRING, REG_RD, REG_ENABLED, d->name, nullptr);
    item_init(2, &it[2], "vnlSm2OsCommonModuleVersion", 7, REG_STRING, REG_RD, REG_ENABLED, d->version, nullptr);
    item_init(3, &it[3], "vnlSm2OsCommonModuleDate", 7, REG_RAW, REG_RD, REG_ENABLED, d->date, nullptr);
    item_init(4, &it[4], "vnlSm2OsCommonModulePurpose", 256, REG_STRING, REG_RD, REG_ENABLED, d->purpose, nullptr);
    d->index = instance;
    if (instance == 1) {
        std::snprintf(d->name, sizeof d->name, "%s", "Remote Lumeris Board Agent");
        std::string v = agent_version();
        if (v.empty()) {
            delete_obj(&agent_objects, o, 0);
            return nullptr;
        }
        // At most 6 of the 7 bytes are copied, keeping the last as terminator; "10.20.30" is
        // stored as "10.20.".
        std::memcpy(d->version, v.data(), v.size() < 6 ? v.size() : 6);
        put_date(d->date, 1998, 1, 23);
        std::snprintf(d->purpose, sizeof d->purpose, "%s", "To gather Remote Lumeris Board data for UnixWare 7 ");
        return o;
    }
    unsigned char answer[316] = {};
    KCB_IOCTL_HEADER h{0, 0, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(answer)), sizeof answer};
    if (rcard_send_packet(sm2.fd, KCB_MODINFO, &h) != 1) {
        log_message(stderr, "voksm2d : Can't receive VKCB Driver information\n");
        delete_obj(&agent_objects, o, 0);
        return nullptr;
    }
    RCARD_MOD_INFO info;
    std::memcpy(&info, answer, sizeof info);
    std::memcpy(d->name, info.name, strnlen(info.name, sizeof info.name));
    std::memcpy(d->version, info.version, strnlen(info.version, 6));
    std::uint32_t w = info.date;
    // The date word holds the day in bits 0 to 4, the month in bits 5 to 8 and the full year above
    // them: 1023031 gives 1998, 1 and 23.
    put_date(d->date, w >> 9, (w >> 5) & 15, w & 31);
    std::memcpy(d->purpose, info.description, strnlen(info.description, sizeof info.description));
    return o;
}

// Builds instances 1 and 2 in turn and returns 0 at the first failure; an instance 1 already
// logged stays in place.
int do_common() {
    sm2_debug("voksm2d : Updating common group variables\n");
    for (int instance = 1; instance <= 2; ++instance) {
        registry_object *o = common_init(instance);
        if (!o) {
            log_message(stderr, "voksm2d :  common_init() failed\n");
            return 0;
        }
        log_data(o);
    }
    return 1;
}

// Creates vkcb/misc with four 32-bit values, 16 bytes in all. Slot numbers equal item indexes, and
// set_misc_condition and set_poll_frequency write slots 2 and 3 by number, so the order is fixed.
registry_object *misc_init() {
    registry_object *o = sm2_create(sm2_dir() + "/misc", 0, 16, 4);
    if (!o) return nullptr;
    auto *v = reinterpret_cast<std::int32_t *>(o->data);
    registry_item *it = o->items;
    item_init(0, &it[0], "vnlSm2MibRevMajor", 4, REG_SIGNED, REG_RD, REG_ENABLED, &v[0], nullptr);
    item_init(1, &it[1], "vnlSm2MibRevMinor", 4, REG_SIGNED, REG_RD, REG_ENABLED, &v[1], nullptr);
    item_init(2, &it[2], "vnlSm2MibCondition", 4, REG_SIGNED, REG_RD, REG_ENABLED, &v[2], nullptr);
    item_init(3, &it[3], "vnlSm2OsCommonPollFreq", 4, REG_SIGNED, REG_RDWR, REG_ENABLED, &v[3], set_poll_frequency);
    v[0] = 1;
    v[1] = 7;
    v[2] = 2;
    v[3] = poll_period();
    log_data(o);
    return o;
}

// Only the first call creates the object; later ones look it up and refresh the poll period.
// Returns 0 when there is no object.
int do_misc() {
    sm2_debug("voksm2d : Updating Miscellaneous group variables  \n");
    registry_object *o = nullptr;
    if (sm2.misc_first) {
        o = misc_init();
        sm2.misc_first = 0;
    } else {
        o = sm2_find("misc");
    }
    if (!o) return 0;
    reinterpret_cast<std::int32_t *>(o->data)[3] = poll_period();
    log_data(o);
    return 1;
}

// Returns 1 when stored and logged, 0 for a condition outside 1 to 4, and -1 while misc doesn't
// exist.
int set_misc_condition(int condition) {
    if (condition < 1 || condition > 4) return 0;
    registry_object *o = sm2_find("misc");
    if (!o) return -1;
    reinterpret_cast<std::int32_t *>(o->data)[2] = condition;
    log_data(o);
    return 1;
}

int set_poll_frequency(long op, registry_object *obj, registry_item *item, void *value) {
    sm2_debug("voksm2d : vnlSm2OsCommonPollFreq set routine is called \n");
    std::uint32_t v;
    std::memcpy(&v, value, sizeof v);
    // v is unsigned, so a negative value such as -1 becomes a huge number and fails the upper
    // bound.
    if (item->index != 3 || v < 1 || v > 60) return -1;
    // Operations other than the commit only check the value; nothing changes until SET_OP_COMMIT.
    if (op != SET_OP_COMMIT) return 0;
    reinterpret_cast<std::int32_t *>(obj->data)[3] = static_cast<std::int32_t>(v);
    set_poll_interval(static_cast<int>(v));
    log_data(obj);
    // Replaces the pending alarm, so the new period counts from now instead of after the old one
    // runs out.
    alarm(v);
    return 0;
}

// Returns 0 when the agent is ready to poll, -1 when it must not start. The steps depend on each
// other: options before misc records the poll period, the device before board commands, and misc
// before set_misc_condition can find it.
int init_agent(int argc, char **argv) {
    if (!check_package_version("ptfrcard", "7", "74", 0)) return -1;
    if (argc < 2) {
        log_message(stderr, SM2_MSG_INSUFFICIENT, sm2_program);
        agent_show_usage(kOptions, sm2_program);
        return -1;
    }
    // The default is set ahead of the options so that it can't overwrite a period they choose.
    set_poll_interval(1);
    if (agent_read_options(kOptions, sm2_program, argc, argv) != 0) return -1;
    std::string dir = sm2_dir();
    delete_obj(&agent_objects, nullptr, 0);
    if (!dir_is_empty(dir.c_str())) remove_registry_dir(dir.c_str());
    make_registry_path(dir.c_str(), 1);
    if (open_device() != 0) return -1;
    int r = set_smif(0);
    if (r != 1) {
        log_message(stderr, "vnlsm2d : SMIF set SMIF_bit/SNMP_bit failed \n");
        // Only a board of neither class ends the start here; another failure is logged and the
        // start goes on.
        if (r == 3) return -1;
    }
    if (set_smif_time() != 1) log_message(stderr, "vnlsm2d : SMIF set time failed \n");
    if (!do_misc()) {
        log_message(stderr, "vnlsm2d : do_misc() routine failed \n");
        return -1;
    }
    if (!do_common()) {
        log_message(stderr, "vnlsm2d : do_common() routine failed \n");
        return -1;
    }
    if (sm2.kcb_class == 1 && !sm2_later.do_niccfg()) {
        log_message(stderr, "vnlsm2d : do_niccfg() routine failed \n");
        return -1;
    }
    if (get_data() == -1) return -1;
    if (sm2_later.getpkt) {
        pid_t child = fork();
        // The child inherits the open descriptor but not the alarm get_data has just set, so the
        // poll timer runs in the parent alone.
        if (child == 0) {
            sm2_debug("getpkt() routine is going to be called \n");
            sm2_later.getpkt();
            // _exit skips the exit handlers and stdio flushing that belong to the parent.
            _exit(0);
        }
    }
    return 0;
}

// Returns 0 or -1 from the class's poll. kcb_class starts at -1, so a poll before the class is
// known ends in the error below.
int get_data() {
    if (sm2.kcb_class == 0) return get_qrl_data();
    if (sm2.kcb_class == 1) return get_zub_data();
    log_message(stderr, "vnlsm2d : get_data : invalid - vkcb_kcb_class\n");
    return -1;
}

int get_qrl_data() {
    sm2_debug("vnlsm2d : get_qrl_data() called\n");
    // Stops the timer so that it can't go off in the middle of a round; it is set again once the
    // groups are done.
    alarm(0);
    bool ok = sm2_later.do_sm2_ctlr() != 0;
    // The call stands left of && so that it runs even when an earlier group failed; one failure
    // still makes the whole round return -1.
    ok = (sm2_later.do_comm() != 0) && ok;
    ok = (sm2_later.do_event() != 0) && ok;
    alarm(static_cast<unsigned>(poll_period()));
    return ok ? 0 : -1;
}

int get_zub_data() {
    sm2_debug("vnlsm2d : get_zub_data() called\n");
    alarm(0);
    bool ok = sm2_later.do_sm2_ctlr() != 0;
    // The flags are tested after do_sm2_ctlr, so a value it sets already counts in this round. A
    // board with either flag skips do_zubcomm.
    if (!sm2.model4 && !sm2.newer) ok = (sm2_later.do_zubcomm() != 0) && ok;
    ok = (sm2_later.do_event() != 0) && ok;
    ok = (sm2_later.do_nicstat() != 0) && ok;
    ok = (sm2_later.do_niccfg() != 0) && ok;
    alarm(static_cast<unsigned>(poll_period()));
    return ok ? 0 : -1;
}

int shutdown_agent() {
    alarm(0);
    sm2_debug("vnlsm2d Agent is brought down \n");
    delete_obj(&agent_objects, nullptr, 0);
    std::string dir = sm2_dir();
    if (dir_is_empty(dir.c_str())) remove_registry_dir(dir.c_str());
    if (sm2.fd >= 0) {
        // The cancel request needs the descriptor, so it goes out before the close. Setting fd to
        // -1 afterwards makes a second call skip both.
        rcard_send_packet(sm2.fd, KCB_CANCELREQ, nullptr);
        devio_close(sm2.fd);
        sm2.fd = -1;
    }
    return 0;
}
