// vokhealthd's frame: the command line, the single-instance check, the
// device nodes, the driver variables, the wait for the standard equipment
// agent's segment, the poll order, the shutdown, the overall condition and
// the objects OsCommon, OsCommonModule.<n>, health and health_rev.
#include "agents/server/health/health_groups.h"

#include "agents/server/health/messages.h"

#include "agents/server/common/segment.h"
#include "framework/log.h"
#include "framework/options.h"
#include "framework/package_version.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "framework/romvar.h"
#include "framework/util.h"
#include "platform/devio/devio.h"
#include "vnl/tovek_records.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

namespace {

// The first attempt does not sleep, so 60 attempts have 59 gaps: 59 × 5000 ms is 295 s of waiting,
// just under five minutes, before the start gives up.
constexpr int kSegmentAttempts = 60;
constexpr unsigned kSegmentGapMs = 5000;

// -x takes an argument and is ignored.
constexpr agent_options kOptions = {
    .letters = "x:",
    .poll_limit = 0,
    .bad_poll = HEALTH_MSG_POLL_RATE,
    .bad_switch = HEALTH_MSG_BAD_ARGUMENT,
    .unknown = HEALTH_MSG_UNKNOWN_OPTION,
    .usage = HEALTH_MSG_USAGE_LINES,
    .usage_lines = std::size(HEALTH_MSG_USAGE_LINES),
};

// Set once the start got past the options, the package checks and the
// single-instance check: only then does the shutdown poll and remove files.
bool g_started = false;
// Cleared by the first failing do_res_mem() and not set again, so do_cartridge() is then skipped
// for the life of the process, while do_res_mem() itself is still called at each poll.
bool g_cartridge = true;
bool g_running = false;   // init_agent succeeded
// Counts the polls that looked again for power supplies; get_data() stops looking at 50.
int g_ps_polls = 0;

// Test-only: VNL_TEST_HEALTH_SEGMENT_SLEEP_MS shortens the gap between segment attempts.
unsigned segment_gap_ms() { return test_wait_ms("VNL_TEST_HEALTH_SEGMENT_SLEEP_MS", kSegmentGapMs); }

int open_node(const char *path) { return devio_open(path, O_RDONLY); }

// The ROM node is required: -1 without it, before the others are tried.
int open_devices() {
    health.rom = open_node("/dev/nvfw");
    if (health.rom < 0) health.rom = open_node("/dev/nvfw0");
    if (health.rom < 0) {
        log_message(stderr, "ERROR: Failed to open /dev/nvfw.\n");
        return -1;
    }
    struct {
        const char *path;
        int *fd;
        const char *warning;
    } nodes[] = {
        {"/dev/sysst", &health.sysst, "WARNING: Cannot open /dev/sysst.\n"},
        {"/dev/memfault", &health.memfault, "WARNING: Cannot open /dev/memfault.\n"},
        {"/dev/wdrec", &health.wdrec, "WARNING: Cannot open /dev/wdrec.\n"},
        {"/dev/imlx", &health.imlx, "WARNING: Cannot open /dev/imlx.\n"},
        {"/dev/hwtbl", &health.hwtbl, "WARNING: Cannot open /dev/hwtbl.\n"},
        {"/dev/hotmem0", &health.hotmem, "WARNING: Cannot open /dev/hotmem.\n"},
    };
    // A node that fails to open leaves its descriptor negative and costs only a warning. The code
    // that uses these descriptors must therefore cope with a closed one.
    for (auto &n : nodes) {
        *n.fd = open_node(n.path);
        if (*n.fd < 0) log_message(stderr, "%s", n.warning);
    }
    // This is a second name for one of the two descriptors, not a duplicate: closing hotmem and
    // hwtbl is enough, and closing memdev as well would close the same number twice. It stays
    // negative when neither node opened.
    health.memdev = health.hotmem >= 0 ? health.hotmem : health.hwtbl;
    return 0;
}

// Storing -1 after the close makes a second call on the same field harmless.
void close_fd(int *fd) {
    if (*fd >= 0) devio_close(*fd);
    *fd = -1;
}

// Waits for the standard equipment agent's segment to be ready and copies
// the board values from it.
int wait_for_segment() {
    unsigned gap = segment_gap_ms();
    for (int attempt = 0; attempt < kSegmentAttempts; ++attempt) {
        if (attempt) usleep(gap * 1000);
        // No creation flag is passed, so this only finds a segment that already exists. A missing
        // one is a reason to try again, not an error.
        int id = shmget(stdeq_segment_key(), STDEQ_SEGMENT_SIZE, 0);
        if (id < 0 || stdeq_segment_abandoned(id)) continue;   // a dead copy's: wait for the next one
        void *p = shmat(id, nullptr, SHM_RDONLY);
        if (p == reinterpret_cast<void *>(-1)) continue;
        auto *s = static_cast<const stdeq_shared_segment *>(p);
        // The values are taken only once the flag is set; before that the segment may exist
        // without its contents being filled in.
        bool ready = s->ready != 0;
        if (ready) {
            health.non_eisa = s->non_eisa;
            health.board_id_result = s->board_id_result;
            // A nonzero result means there is no id to take, and health.board_id keeps its initial
            // zeros; check board_id_result before relying on it.
            if (health.board_id_result == 0) std::memcpy(health.board_id, s->board_id, sizeof health.board_id);
        }
        // Detaches on both paths. Without this, each attempt that found the segment not yet ready
        // would leave another mapping behind.
        shmdt(p);
        if (ready) return 0;
    }
    log_message(stderr, "ERROR: Failed to communicate with vokstdeqd. Is vokstdeqd running?\n");
    return -1;
}

constexpr object_item kOsCommonItems[] = {
    {"vnlHeOsCommonPollFreq", 4, REG_SIGNED, 0},
};

// The offsets follow the packed struct: index at 0, name at 4, version at 260, date at 266 and
// purpose at 273, ending at 529. Changing a field's size means changing the size here too.
constexpr object_item kHealthModuleItems[] = {
    {"vnlHeOsCommonModuleIndex", 4, REG_SIGNED, offsetof(health_module_data, index)},
    {"vnlHeOsCommonModuleName", 256, REG_STRING, offsetof(health_module_data, name)},
    {"vnlHeOsCommonModuleVersion", 6, REG_STRING, offsetof(health_module_data, version)},
    {"vnlHeOsCommonModuleDate", 7, REG_RAW, offsetof(health_module_data, date)},
    {"vnlHeOsCommonModulePurpose", 256, REG_STRING, offsetof(health_module_data, purpose)},
};

int do_oscommon() {
    registry_object *o = make_object(&agent_objects, health_dir().c_str(), "OsCommon", 0, 4, kOsCommonItems, 0,
                                     set_poll_frequency);
    if (!o) return -1;
    auto *v = data_of<std::int32_t>(o);
    int period = agent_poll_interval();
    *v = period > 0 ? period : 30;
    if (log_data(o) != 0) return -1;
    const struct {
        const char *package, *name, *purpose;
    } modules[] = {
        {"voksvr", "Health Agent for UnixWare 7", "To collect server Health data."},
        {"ptfvnlw", "Health Driver for UnixWare 7", "To provide Agent the server Health data."},
    };
    for (int n = 0; n < 2; ++n) {
        std::string version = package_version_text(modules[n].package);
        // Ends the loop rather than skipping one entry: if the first package has no version, the
        // second is not published either. The function still succeeds.
        if (version.empty()) break;
        std::string name = "OsCommonModule." + std::to_string(n);
        registry_object *m = make_object(&agent_objects, health_dir().c_str(), name.c_str(), 1,
                                         sizeof(health_module_data), kHealthModuleItems);
        if (!m) return -1;
        auto *d = data_of<health_module_data>(m);
        d->index = n;
        std::snprintf(d->name, sizeof d->name, "%s", modules[n].name);
        // Copies at most the field's 6 bytes, with no terminator when the text fills it: "7.74.1a"
        // is stored as "7.74.1". Readers must go by the item's size.
        std::memcpy(d->version, version.data(), version.size() < 6 ? version.size() : 6);
        std::snprintf(d->purpose, sizeof d->purpose, "%s", modules[n].purpose);
        if (log_data(m) != 0) return -1;
    }
    return 0;
}

constexpr object_item kHealthItems[] = {
    {"vnlHeMibCondition", 4, REG_SIGNED, 0},
};

int do_health() {
    registry_object *o = make_object(&agent_objects, health_dir().c_str(), "health", 0, 4, kHealthItems);
    if (!o) return -1;
    auto *v = data_of<std::int32_t>(o);
    *v = 2;
    if (log_data(o) != 0) return -1;
    // The family detection's result becomes this function's own, so a nonzero one stops the start
    // even though the health object is already logged.
    return detect_board_family();
}

constexpr object_item kHealthRevItems[] = {
    {"vnlHeMibRevMajor", 4, REG_SIGNED, 0},
    {"vnlHeMibRevMinor", 4, REG_SIGNED, 4},
};

int do_health_rev() {
    registry_object *o = make_object(&agent_objects, health_dir().c_str(), "health_rev", 0, 8, kHealthRevItems);
    if (!o) return -1;
    auto *v = data_of<std::int32_t>(o);
    v[0] = 1;
    v[1] = 21;
    return log_data(o);
}

// alarm(0) would cancel the timer instead of setting it, so an interval of zero or less becomes 30
// seconds, the same default that do_oscommon() publishes.
unsigned poll_period() {
    int p = agent_poll_interval();
    return static_cast<unsigned>(p > 0 ? p : 30);
}

}  // namespace

// Needs open_devices() first. A failed request is not fatal: the fan masks keep their old values,
// the status and driver words become 0, and the result is 0 in every case.
int get_driver_variables() {
    unsigned char masks[8];
    if (sysst_ioctl(0x31, masks, sizeof masks) == 0) {
        health.required_fans = masks[3];
        health.present_fans = masks[4];
        health.cpu_fans = masks[5];
    }
    std::uint32_t word = 0;
    int r = sysst_ioctl(0x33, &word, sizeof word);
    if (r < 0)
        log_message(stderr,
                    "##### get_driver_variables: ioctl dev_csm CSM_GET_CSM_STATUS failed. return code = %d, "
                    "errno = %d\n",
                    r, errno);
    // Must be stored before health_status_bit() is called on the next line, since that reads bit 0
    // of this word.
    health.status_word = r == 0 ? word : 0;
    health.util_supported = health_status_bit() ? 1 : 0;
    word = 0;
    health.health_driver = sysst_ioctl(0x36, &word, sizeof word) == 0 ? word : 0;
    if (health.imlx >= 0) {
        word = 0;
        std::memset(&word, 0, sizeof word);
        if (devio_ioctl(health.imlx, EVT_PRESENT, &word) != 0)
            log_message(stderr, "ERROR: ioctl dev_imlx EVT_PRESENT failed!\n");
        else
            health.event_log_present = word;
    }
    // Despite the called functions' names, 0 means the equipment is there: get_data() polls a
    // group only when its flag is 0.
    health.temperature_absent = temperature_present();
    health.redundantfan_absent = redundantfan_present();
    health.ps_absent = ps_present();
    return 0;
}

// Runs once per phase of a set request. Any operation other than the commit only checks the value;
// the commit stores it, changes the agent's interval and logs the object. Zero is refused in both.
int set_poll_frequency(long op, registry_object *obj, registry_item *item, void *value) {
    std::int32_t v;
    std::memcpy(&v, value, sizeof v);
    if (item->index != 0 || v == 0) return -1;
    if (op != SET_OP_COMMIT) return 0;
    *data_of<std::int32_t>(obj) = v;
    set_poll_interval(v);
    log_data(obj);
    return 0;
}

int init_agent(int argc, char **argv) {
    if (argc > 0 && argv[0]) health_program = path_tail(static_cast<const char *>(argv[0]), PATH_TAIL_LAST);
    if (!check_package_version("ptfvnlw", "7", "74", 0) || !check_package_version("ptfnvfw", "7", "74", 0))
        return -1;
    if (argc < 2) {
        log_message(stderr, HEALTH_MSG_INSUFFICIENT, health_program);
        agent_show_usage(kOptions, health_program);
        return -1;
    }
    if (agent_read_options(kOptions, health_program, argc, argv) != 0) return -1;
    // "/bin/ps -e | grep  vokhealt| wc -l", without a shell.
    if (count_ps_lines("vokhealt") > 1) std::exit(0);
    // Reached only after the single-instance check, as a second copy clearing this directory would
    // delete the objects of the one already running.
    std::string dir = health_dir();
    remove_registry_dir(dir.c_str());
    make_registry_path(dir.c_str(), 1);
    // Set before the first step that can fail with the directory in place, so that
    // shutdown_agent() removes it after a failed start too.
    g_started = true;
    if (open_devices() != 0) return -1;
    get_driver_variables();
    if (wait_for_segment() != 0) return -1;
    if (do_oscommon() != 0 || do_health() != 0 || do_health_rev() != 0 || do_postmsg() != 0 || do_irc() != 0)
        return -1;
    if (get_data() != 0) return -1;
    g_running = true;
    return 0;
}

// One full poll, run first by init_agent() and last by shutdown_agent(). The alarm is off while it
// runs, so a slow poll is not interrupted by the next, and is set again only at the end: a group
// that fails returns -1 with no alarm pending.
int get_data() {
    alarm(0);
    if (do_crit_log() != 0 || do_corr_log() != 0 || do_mgmt_info() != 0) return -1;
    if (health.event_log_present && do_event_log() != 0) return -1;
    if (do_asr() != 0 || do_ftps() != 0 || do_thermal() != 0 || do_fan() != 0) return -1;
    if (do_res_mem() != 0) g_cartridge = false;
    if (g_cartridge && do_cartridge() != 0) return -1;
    if (health.temperature_absent == 0 && do_temperature() != 0) return -1;
    if (health.redundantfan_absent == 0 && do_redundantfan() != 0) return -1;
    if (health.ps_absent == 0) {
        if (do_ps() != 0) return -1;
    } else if (g_ps_polls < 50) {
        // Supplies may be reported late, so the check is repeated for up to 50 polls, about 25
        // minutes at 30 seconds each. When it finds them, do_ps() first runs at the following
        // poll, because this one has already taken the other branch.
        ++g_ps_polls;
        health.ps_absent = ps_present();
    }
    if (do_sysutil() != 0 || do_sysutilpci() != 0) return -1;
    do_power_conv();
    alarm(poll_period());
    return 0;
}

int shutdown_agent() {
    // A start refused before the directory reset owns nothing; one that failed
    // later runs no final poll (its groups were never set up).
    if (!g_started) return 0;
    // Has to come before the descriptors are closed, as the groups read through them. A failure
    // here does not stop the cleanup.
    if (g_running) get_data();
    close_fd(&health.rom);
    close_fd(&health.sysst);
    close_fd(&health.memfault);
    close_fd(&health.wdrec);
    close_fd(&health.imlx);
    close_fd(&health.hwtbl);
    close_fd(&health.hotmem);
    std::string dir = health_dir();
    remove_registry_dir(dir.c_str());
    // The root is removed only when nothing else is left in it, so objects outside the health
    // directory survive this agent's exit.
    if (dir_is_empty(vnl_package.registry_root)) remove_registry_dir(vnl_package.registry_root);
    return 0;
}
