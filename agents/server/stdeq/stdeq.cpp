// vokstdeqd's frame: the agent hooks, the command line, the single-instance
// check, the shared segment, the collection driver, the poll, and the
// objects misc and common.1.
#include "agents/server/stdeq/stdeq.h"

#include "agents/server/common/segment.h"
#include "agents/server/stdeq/hw.h"
#include "agents/server/stdeq/inventory.h"
#include "agents/server/stdeq/messages.h"
#include "framework/log.h"
#include "framework/options.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "framework/smbios.h"
#include "framework/util.h"
#include "vnl/run_program.h"
#include "vnl/vnl_path.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs the server's equipment agent: init_agent checks the start and collects the inventory once,
// get_data serves each later poll, and shutdown_agent takes the published objects away again.
// Options and the EISA decision land in file-level variables first, because the collectors and the
// shared segment read them through the small accessors here. start_collection then creates the
// misc object before the collectors run, since their results reach it through the set_misc
// functions, which return -1 while it does not exist. A reboot is requested through a flag and
// carried out by the next poll.
const char *stdeq_program = "vokstdeqd";

extern char **environ;

namespace {

constexpr int kEisaThreshold = 130, kOtherThreshold = 322;   // -e and -o at most these: not EISA

int g_sets = 0;              // -s
int g_reboots = 0;           // -r: 0 allowed, -1 not
int g_eisa_option = 999;     // -e
int g_other_option = 999;    // -o
// 0 means an EISA machine and -1 anything else; init_agent settles it before the segment and the
// collectors use it.
int g_non_eisa = -1;
// 0 only once g_board_id has been filled; stdeq_board_id copies the bytes out in that case alone.
int g_board_result = -1;
std::uint8_t g_board_id[5] = {};
// init_agent reached the segment step: from there on the start owns a
// segment and a registry directory that its shutdown removes.
bool g_owns_resources = false;
// Null until do_stdeq_misc has built the object and again after shutdown_agent deletes it; the
// setters test it before they touch the data.
registry_object *g_misc = nullptr;
// Starts outside the accepted range 1 to 4, so the first valid set_mib_condition call is written
// even if it repeats the value the object was created with.
long g_last_condition = -9;
bool g_reboot_requested = false;
char g_smbios_version[16] = "";

std::string registry_dir() { return std::string(vnl_package.registry_root) + "/stdeq"; }

// -s: any word but OK switches the sets off.
int set_word(const char *word) {
    g_sets = std::strcmp(word, "OK") == 0 ? 0 : -1;
    return g_sets;
}

// -a is taken and ignored; -e and -o the EISA figures; -r the reboot switch.
int stdeq_letter(int option, const char *argument, int, char **) {
    // The comparison with OK is exact, so "ok" turns reboots off. A figure that does not start
    // with a number becomes 0 through atoi and so counts as below its threshold.
    switch (option) {
    case 'e': g_eisa_option = std::atoi(argument); break;
    case 'o': g_other_option = std::atoi(argument); break;
    case 'r': g_reboots = std::strcmp(argument, "OK") == 0 ? 0 : -1; break;
    default: break;
    }
    return 0;
}

constexpr agent_options kOptions = {
    .letters = "ae:o:r:",
    .poll_limit = 0,
    .bad_poll = STDEQ_MSG_POLL_RATE,
    .bad_switch = STDEQ_MSG_BAD_ARGUMENT,
    .unknown = STDEQ_MSG_UNKNOWN_OPTION,
    .usage = STDEQ_MSG_USAGE_LINES,
    .usage_lines = std::size(STDEQ_MSG_USAGE_LINES),
    .letter = stdeq_letter,
    .set_word = set_word,
};

// "/bin/ps -e | grep  vokstdeq| wc -l", without a shell.
int running_instances() { return count_ps_lines("vokstdeq"); }

// The lines of a command's output.
std::vector<std::string> output_lines(const char *command, int size) {
    std::vector<char> out(static_cast<std::size_t>(size));
    std::vector<std::string> lines;
    if (read_command_output(command, out.data(), size) != 0) return lines;
    for (const char *line = out.data(); *line;) {
        const char *end = std::strchr(line, '\n');
        lines.emplace_back(line, end ? static_cast<std::size_t>(end - line) : std::strlen(line));
        if (!end) break;
        line = end + 1;
    }
    return lines;
}

// "pkginfo -l voksvr | grep VERSION | sed 's|.* ||'": the last word of the
// first VERSION line, read as a line of at most 79 characters that loses its
// last one (the newline); its first 6 characters.
std::string package_version() {
    for (const std::string &line : output_lines("/usr/bin/pkginfo -l voksvr", 4096)) {
        if (line.find("VERSION") == std::string::npos) continue;
        std::size_t blank = line.rfind(' ');
        // The blank before the last word is the cut: "VERSION:  5.40" leaves "5.40", and a line
        // without blanks is taken whole.
        std::string v = (blank == std::string::npos ? line : line.substr(blank + 1)) + "\n";
        if (v.size() > 79) v.resize(79);
        v.pop_back();
        return v.substr(0, 6);
    }
    return "";
}

// swver's lines that contain "Agents": the text after the first ":" up to
// the next ":" or the line's end, cut to 6 characters; the last one wins.
std::string swver_version() {
    std::string version;
    for (std::string line : output_lines("/opt/varnel/server/etc/swver", 8192)) {
        // A line of 100 characters is looked at as characters 0 to 78 and then 79 to 99; "Agents"
        // and the colon have to fall in the same piece to count.
        for (std::size_t at = 0; at < line.size(); at += 79) {   // read in lines of at most 79 characters
            std::string part = line.substr(at, 79);
            if (part.find("Agents") == std::string::npos) continue;
            std::size_t colon = part.find(':');
            if (colon == std::string::npos) continue;
            // For "Agents:5.40:x" the first cut leaves "5.40:x" and the second "5.40".
            std::string rest = part.substr(colon + 1);
            rest = rest.substr(0, rest.find(':'));
            version = rest.substr(0, 6);
        }
    }
    return version;
}

// Lays out the five items that common.1 and sinfo1.1 share, with the prefix telling their names
// apart: "vnlSe" gives vnlSeOsCommonModuleIndex. The items point straight into the object's data,
// so the caller can fill in name and version afterwards. The object must have been created with at
// least five items.
void module_items(registry_object *o, const char *prefix) {
    auto *d = data_of<module_data>(o);
    registry_item *it = o->items;
    std::string p = prefix;
    item_init(0, &it[0], (p + "OsCommonModuleIndex").c_str(), 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->index, nullptr);
    item_init(1, &it[1], (p + "OsCommonModuleName").c_str(), 256, REG_STRING, REG_RD, REG_ENABLED, d->name, nullptr);
    item_init(2, &it[2], (p + "OsCommonModuleVersion").c_str(), 6, REG_STRING, REG_RD, REG_ENABLED, d->version,
              nullptr);
    item_init(3, &it[3], (p + "OsCommonModuleDate").c_str(), 7, REG_RAW, REG_RD, REG_ENABLED, d->date, nullptr);
    item_init(4, &it[4], (p + "OsCommonModulePurpose").c_str(), 256, REG_STRING, REG_RD, REG_ENABLED, d->purpose,
              nullptr);
    d->index = 1;
    std::snprintf(d->purpose, sizeof d->purpose, "%s", STDEQ_PURPOSE);
}

registry_object *g_sinfo1 = nullptr;

int write_common() {
    registry_object *o = stdeq_create("common.1", 1, COMMON_DATA_SIZE, 5);
    if (!o) return -1;
    module_items(o, "vnlSe");
    auto *d = data_of<module_data>(o);
    std::snprintf(d->name, sizeof d->name, "%s", STDEQ_COMMON_NAME);
    std::string v = package_version();
    // Copies the characters without a terminator and never past the field; a shorter version
    // leaves the rest of the field as it was.
    std::memcpy(d->version, v.data(), v.size() < sizeof d->version ? v.size() : sizeof d->version);
    return log_data(o);
}

unsigned long total_memory_kb() {
    static bool read = false;
    static unsigned long kb = 0;
    if (read) return kb;
    // Set before the command runs, so a failure is remembered as 0 and the command is not tried
    // again.
    read = true;
    char out[128];
    if (read_command_output("/sbin/memsize", out, sizeof out) == 0) kb = memsize_kilobytes(out);
    return kb;
}

int run_collectors() {
    if (getuid() != 0) {
        log_message(stderr, STDEQ_MSG_NOT_ROOT);
        return -1;
    }
    if (maker_rom_check() != 0) {
        log_message(stderr, STDEQ_MSG_NOT_VARNEL);
        return -1;
    }
    set_board_names_file("/opt/varnel/server/etc/vnlbssa.txt");
    // The argument 1 creates and 0 writes out: do_sinfo1 does not log the object here, and the
    // closing pair of calls does so once the collectors are through.
    if (!do_sinfo(1) || !do_sinfo1(1)) return -1;
    sinfo_service_number();
    sinfo_product_and_ids();
    sinfo_keyboard();
    sinfo_rom_versions();
    sinfo_rom_date_and_flash();
    sinfo_cmos_bytes();
    sinfo_security_features();
    sinfo_usb_ports();
    sinfo_form_factor();
    do_ports();
    do_diskettes();
    do_fixed_disks();
    stdeq_inventory.readPciInfo();
    if (smbios_present()) {
        stdeq_inventory.smbios_cpu_tables();
        stdeq_inventory.do_cpu();
    }
    // Depends on g_non_eisa, which init_agent has decided before it calls start_collection.
    if (stdeq_is_eisa()) stdeq_inventory.eisa_report();
    // Of the steps between the two do_sinfo pairs, this is the one whose failure ends the
    // collection; the results of the others are not looked at.
    if (stdeq_inventory.do_cpumicropatch() != 0) return -1;
    stdeq_inventory.do_memory_modules();
    stdeq_inventory.do_cpu_caches();
    sinfo_display_adapter();
    sinfo_server_system_id();
    sinfo_system_product_id();
    // Needs the misc object, so do_stdeq_misc has to come before the collectors.
    set_misc_smbios_version(g_smbios_version);
    if (!do_sinfo(0) || !do_sinfo1(0)) return -1;
    return 0;
}

int start_collection() {
    std::string dir = registry_dir();
    // Clears what an earlier run left in the directory before it is made afresh, so old objects do
    // not mix with new ones.
    remove_registry_dir(dir.c_str());
    make_registry_path(dir.c_str(), 1);
    // Cancels a pending alarm so that no poll tick falls into the collection. The alarm is set
    // again only when the three steps below have succeeded; the first failure skips the remaining
    // ones.
    alarm(0);
    if (do_stdeq_misc() != 0 || run_collectors() != 0 || write_common() != 0) return -1;
    alarm(static_cast<unsigned>(stdeq_poll_period()));
    return 0;
}

// "cd /; ... /etc/shutdown -i6 -y -g1 &": started in the background from
// "/", with no input, and not waited for.
void start_in_background(const std::vector<const char *> &argv) {
    std::string program = vnl_path(argv[0]);
    pid_t child = fork();
    if (child < 0) return;
    if (child == 0) {
        // A new session cuts the command loose from the daemon's controlling terminal and process
        // group.
        setsid();
        if (fork() == 0) {
            // Ignored signals and the blocked mask survive execve, so both are reset; otherwise
            // the command would inherit the daemon's settings.
            for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            // _exit, unlike exit, skips the exit handlers and the flushing of stdio buffers that
            // were copied from the daemon by fork.
            if (chdir("/") != 0) _exit(127);
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            // Keeps the daemon's open files out of the command; the spare /dev/null descriptor
            // goes too if it is above 2.
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            std::vector<char *> args;
            for (const char *a : argv) args.push_back(const_cast<char *>(a));
            execve(program.c_str(), args.data(), environ);
            _exit(127);
        }
        _exit(0);
    }
    int status;
    waitpid(child, &status, 0);
}

// The reboot: wall's message, then the shutdown.
void run_reboot_command() {
    const char *wall[] = {"/usr/sbin/wall", nullptr};
    // A named string because the request holds just a pointer to its text, which must stay valid
    // until run_program returns.
    const std::string text = std::string(STDEQ_REBOOT_WALL) + "\n";
    char answer[256];
    run_request req;
    req.argv = wall;
    req.input = text.data();
    req.input_len = text.size();
    req.output = answer;
    req.output_size = sizeof answer;
    req.merge_stderr = true;
    req.exit_wait_ms = 5000;
    // The result is not looked at: a failed message does not hold back the shutdown.
    run_program(req, nullptr);
    start_in_background({"/etc/shutdown", "-i6", "-y", "-g1", nullptr});
}

}  // namespace

// With a nonzero argument it creates the object once and afterwards returns the same one. With 0
// it writes out the existing object, or returns null if there is none.
registry_object *do_sinfo1(int create) {
    if (!create) {
        if (g_sinfo1) log_data(g_sinfo1);
        return g_sinfo1;
    }
    if (g_sinfo1) return g_sinfo1;
    registry_object *o = stdeq_create("sinfo1.1", 1, SINFO1_DATA_SIZE, 5);
    if (!o) return nullptr;
    module_items(o, "vnlSi");
    auto *d = data_of<module_data>(o);
    std::snprintf(d->name, sizeof d->name, "%s", STDEQ_SINFO1_NAME);
    std::string v = swver_version();
    std::memcpy(d->version, v.data(), v.size() < sizeof d->version ? v.size() : sizeof d->version);
    g_sinfo1 = o;
    return o;
}

// The fallback of 30 seconds also keeps the value positive, which matters because alarm(0) would
// cancel the polling instead of scheduling it.
int stdeq_poll_period() {
    int p = agent_poll_interval();
    return p > 0 ? p : 30;
}

bool stdeq_is_eisa() { return g_non_eisa == 0; }
bool stdeq_sets_on() { return g_sets == 0; }
bool stdeq_reboots_on() { return g_reboots == 0; }

// When the result is not 0 the caller's buffer is left untouched, so the return value has to be
// checked before the bytes are used.
int stdeq_board_id(std::uint8_t id[5]) {
    if (g_board_result == 0) std::memcpy(id, g_board_id, sizeof g_board_id);
    return g_board_result;
}

std::string stdeq_path(const char *name) { return registry_dir() + "/" + name; }

registry_object *stdeq_create(const char *name, int parse_instance, long data_size, long items) {
    return create_obj(&agent_objects, next_object_key(), stdeq_path(name).c_str(), parse_instance, data_size, items);
}

// Writes the object only on a change. With the initial 2, a first call with 2 is logged, a second
// call with 2 returns 0 without writing, and 5 returns -1.
int set_mib_condition(int condition) {
    if (!g_misc || condition < 1 || condition > 4) return -1;
    if (condition != g_last_condition) {
        data_of<misc_data>(g_misc)->condition = condition;
        log_data(g_misc);
        g_last_condition = condition;
    }
    return 0;
}

// Builds the object on the first call; later calls just refresh the poll frequency and write it
// out again.
int do_stdeq_misc() {
    if (!g_misc) {
        // The 13 must match the items set up below, numbered 0 to 12.
        registry_object *o = stdeq_create("misc", 0, sizeof(misc_data), 13);
        if (!o) return -1;
        auto *d = data_of<misc_data>(o);
        registry_item *it = o->items;
        item_init(0, &it[0], "vnlSeMibRevMajor", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->rev_major, nullptr);
        item_init(1, &it[1], "vnlSeMibRevMinor", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->rev_minor, nullptr);
        item_init(2, &it[2], "vnlSeMibCondition", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->condition, nullptr);
        // The one writable item here; a set request goes through set_poll_frequency.
        item_init(3, &it[3], "vnlSeOsCommonPollFreq", 4, REG_SIGNED, REG_RDWR, REG_ENABLED, &d->poll_freq,
                  set_poll_frequency);
        item_init(4, &it[4], "vnlSeSysRomVer", 256, REG_STRING, REG_RD, REG_ENABLED, d->sys_rom_ver, nullptr);
        item_init(5, &it[5], "vnlSeBaseMem", 4, REG_UNSIGNED, REG_RD, REG_ENABLED, &d->base_mem, nullptr);
        item_init(6, &it[6], "vnlSeTotalMem", 4, REG_UNSIGNED, REG_RD, REG_ENABLED, &d->total_mem, nullptr);
        item_init(7, &it[7], "vnlSeVideoDesc", 256, REG_STRING, REG_RD, REG_ENABLED, d->video_desc, nullptr);
        item_init(8, &it[8], "vnlSeKeyboardDesc", 256, REG_STRING, REG_RD, REG_ENABLED, d->keyboard_desc, nullptr);
        item_init(9, &it[9], "vnlSeIsaCmosRaw", 64, REG_RAW, REG_RD, REG_ENABLED, d->isa_cmos_raw, nullptr);
        item_init(10, &it[10], "vnlSeRedundantSysRomVer", 256, REG_STRING, REG_RD, REG_ENABLED,
                  d->redundant_rom_ver, nullptr);
        item_init(11, &it[11], "vnlSeBiosRomDataRaw", 256, REG_STRING, REG_RD, REG_ENABLED, d->bios_rom_data,
                  nullptr);
        item_init(12, &it[12], "vnlSeSmbiosVer", 256, REG_STRING, REG_RD, REG_ENABLED, d->smbios_ver, nullptr);
        d->rev_major = 1;
        d->rev_minor = 19;
        d->condition = 2;
        // Two bytes joined with the low one first: 128 and 2 give 2 * 256 + 128 = 640. A negative
        // result for either byte makes the figure 0.
        int low = get_byte(21), high = get_byte(22);
        d->base_mem = low >= 0 && high >= 0 ? static_cast<unsigned long>(high << 8 | low) : 0;
        d->total_mem = total_memory_kb();
        // Published after the fields are filled, so the setters never find a half-built object,
        // but before the lines below, which work through g_misc.
        g_misc = o;
    }
    data_of<misc_data>(g_misc)->poll_freq = stdeq_poll_period();
    log_data(g_misc);
    return 0;
}

// Called in more than one phase: any operation but the commit merely checks the item and the value
// and changes nothing. Values below 1 are refused, so a zero or negative period cannot be stored
// from here.
int set_poll_frequency(long op, registry_object *obj, registry_item *item, void *value) {
    if (item->index != MISC_POLL_FREQ) return -1;
    long v;
    // Copied bytewise because the untyped pointer need not be aligned for a long.
    std::memcpy(&v, value, sizeof v);
    if (v < 1) return -1;
    if (op != SET_OP_COMMIT) return 0;
    data_of<misc_data>(obj)->poll_freq = v;
    set_poll_interval(static_cast<int>(v));
    log_data(obj);
    return 0;
}

namespace {

// The field must be 256 bytes long. Text of up to 255 characters fits with its terminator, which
// the clearing supplies along with wiping the tail of a longer earlier text. Longer text is
// refused and the old value stays.
int set_misc_text(char *field, const char *text) {
    if (!g_misc) return -1;
    if (std::strlen(text) >= 256) return -1;
    std::memset(field, 0, 256);
    std::memcpy(field, text, std::strlen(text));
    return log_data(g_misc);
}

}  // namespace

// Stores three texts with a single write of the object. An overlong first text is refused before
// anything changes, while the other two are cut to their fields.
int set_misc_rom_texts(const char *rom, const char *redundant, const char *bios_data) {
    if (!g_misc || std::strlen(rom) >= 256) return -1;
    auto *d = data_of<misc_data>(g_misc);
    std::snprintf(d->sys_rom_ver, sizeof d->sys_rom_ver, "%s", rom);
    std::snprintf(d->redundant_rom_ver, sizeof d->redundant_rom_ver, "%s", redundant);
    std::snprintf(d->bios_rom_data, sizeof d->bios_rom_data, "%s", bios_data);
    return log_data(g_misc);
}

// The test is needed here as well as in set_misc_text, because the field's address is worked out
// from g_misc before that call.
int set_misc_video(const char *text) { return g_misc ? set_misc_text(data_of<misc_data>(g_misc)->video_desc, text) : -1; }

int set_misc_keyboard(const char *text) {
    return g_misc ? set_misc_text(data_of<misc_data>(g_misc)->keyboard_desc, text) : -1;
}

int set_misc_cmos(const unsigned char bytes[64]) {
    if (!g_misc) return -1;
    std::memcpy(data_of<misc_data>(g_misc)->isa_cmos_raw, bytes, 64);
    return log_data(g_misc);
}

int set_misc_smbios_version(const char *text) {
    return g_misc ? set_misc_text(data_of<misc_data>(g_misc)->smbios_ver, text) : -1;
}

void request_reboot() {
    // Set before the tick is raised, so a poll that follows at once already sees the request.
    g_reboot_requested = true;
    agent_raise_tick();
}

bool reboot_requested() { return g_reboot_requested; }

int init_agent(int argc, char **argv) {
    // Done first because the messages and the option reader below use this name.
    if (argc > 0 && argv[0]) stdeq_program = path_tail(static_cast<const char *>(argv[0]), PATH_TAIL_LAST);
    if (!check_package_version("ptfnvfw", "7", "74", 0)) return -1;
    if (agent_read_options(kOptions, stdeq_program, argc, argv) != 0) return -1;
    if (running_instances() > 1) {
        log_message(stderr, STDEQ_MSG_RUNNING, stdeq_program);
        return -1;
    }
    // Has to come before the entry point is asked for here and before the collectors ask whether
    // SMBIOS is present.
    smbios_load();
    // Bytes 6 and 7 of the SMBIOS entry point hold the major and minor version, so 2 and 3 become
    // "2.3". Without an entry point the text stays empty.
    if (const unsigned char *ep = smbios_entry_point())
        std::snprintf(g_smbios_version, sizeof g_smbios_version, "%d.%d", ep[6], ep[7]);
    // Both figures must be low to skip the hardware check: -e 130 with -o 322 settles it as not
    // EISA, but -e 130 alone leaves the other at 999 and eisa_machine_check decides.
    if ((g_other_option <= kOtherThreshold && g_eisa_option <= kEisaThreshold) || eisa_machine_check() != 0) {
        g_non_eisa = -1;
        g_board_result = -1;
    } else {
        g_non_eisa = 0;
        g_board_result = stdeq_inventory.read_system_board_id(g_board_id) == 0 ? 0 : -1;
    }
    // Set before the attach, so that shutdown_agent also cleans up after an attach or a collection
    // that failed halfway.
    g_owns_resources = true;
    if (stdeq_segment_attach(g_non_eisa, g_board_result, g_board_id) != 0) return -1;
    if (start_collection() != 0) return -1;
    // Raised last, so it stays unset when any part of the collection has failed.
    if (stdeq_shared_segment *s = stdeq_segment()) s->collection_done = 1;
    return 0;
}

int get_data() {
    // Holds off the next tick while this poll works; the period is counted anew from the end of
    // the poll.
    alarm(0);
    if (g_reboot_requested) run_reboot_command();
    // The threshold check runs when the segment's field is 0, and the field is set to 1 after the
    // check has returned. Later polls skip it unless the field goes back to 0.
    if (stdeq_shared_segment *s = stdeq_segment(); s && s->cpu_handshake == 0) {
        stdeq_inventory.cpu_threshold_check();
        s->cpu_handshake = 1;
    }
    alarm(static_cast<unsigned>(stdeq_poll_period()));
    return 0;
}

int shutdown_agent() {
    // A start refused before the segment step (options, package, a second
    // copy) owns nothing: the running copy's segment and files stay.
    if (g_owns_resources) {
        stdeq_segment_detach();
        delete_obj(&agent_objects, nullptr, 0);
        // The objects are gone after delete_obj, so the pointers are cleared to make later setter
        // calls return -1 instead of touching them.
        g_misc = g_sinfo1 = nullptr;
        std::string dir = registry_dir();
        remove_registry_dir(dir.c_str());
        // The root may also hold directories other than this one's, so it is removed only when
        // nothing is left in it.
        if (dir_is_empty(vnl_package.registry_root)) remove_registry_dir(vnl_package.registry_root);
    }
    smbios_free();
    return 0;
}
