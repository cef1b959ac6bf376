// vokstdeqd's frame: the agent hooks, the command line, the single-instance
// check, the shared segment, the collection driver, the poll, and the table
// through which one group reaches another.
#include "agents/server/stdeq/stdeq_groups.h"
#include "agents/server/stdeq/stdeq_objects.h"

#include "agents/server/common/segment.h"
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

// Runs the agent from start to shutdown. init_agent takes the options, turns away a second copy,
// settles whether the machine is EISA, attaches the shared segment and then makes one full
// collection; get_data is the poll that follows, and shutdown_agent takes down what the start
// built. The option callbacks and init_agent leave their findings in stdeq_start, which must be
// complete before the segment is attached. The alarm is held off while a collection or a poll
// works and is set again at its end.
extern char **environ;

namespace {

constexpr int kEisaThreshold = 130, kOtherThreshold = 322;   // -e and -o at most these: not EISA

// 999 lies above both thresholds, so without -e and -o the figures decide nothing and the ROM is
// asked. A word with no leading number becomes 0 through atoi and counts as below the threshold.
int g_eisa_option = 999;     // -e
int g_other_option = 999;    // -o
// init_agent reached the segment step: from there on the start owns a
// segment and a registry directory that its shutdown removes.
bool g_owns_resources = false;
// Filled in init_agent and handed on near the end of run_collectors; it stays empty when there is
// no SMBIOS entry point.
char g_smbios_version[16] = "";

// -s: any word but OK switches the sets off.
int set_word(const char *word) {
    stdeq_start.sets = std::strcmp(word, "OK") == 0 ? 0 : -1;
    return stdeq_start.sets;
}

// -a is taken and ignored; -e and -o the EISA figures; -r the reboot switch.
int stdeq_letter(int option, const char *argument, int, char **) {
    switch (option) {
    case 'e': g_eisa_option = std::atoi(argument); break;
    case 'o': g_other_option = std::atoi(argument); break;
    case 'r': stdeq_start.reboots = std::strcmp(argument, "OK") == 0 ? 0 : -1; break;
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

void board_name(const char *id, char *name, std::size_t size) {
    board_name_lookup("BOARD", id, name, size, nullptr);
}

// "/bin/ps -e | grep  vokstdeq| wc -l", without a shell.
int running_instances() { return count_ps_lines("vokstdeq"); }

// The conventions differ: do_sinfo and do_sinfo1 fail with a zero result, the checks and
// do_cpumicropatch with a nonzero one. The other collectors' results are not tested, so the
// collection goes on after them whatever they return.
int run_collectors() {
    // This is the real user id, so a set-uid start by another user is refused as well.
    if (getuid() != 0) {
        log_message(stderr, STDEQ_MSG_NOT_ROOT);
        return -1;
    }
    if (maker_rom_check() != 0) {
        log_message(stderr, STDEQ_MSG_NOT_VARNEL);
        return -1;
    }
    // Set ahead of the collectors, so that board_names_file() gives this path from the first of
    // them on.
    set_board_names_file("/opt/varnel/server/etc/vnlbssa.txt");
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
    // Without SMBIOS neither processor step runs. With it, do_cpu runs even when smbios_cpu_tables
    // found no processor structure.
    if (smbios_present()) {
        stdeq_inventory.smbios_cpu_tables();
        stdeq_inventory.do_cpu();
    }
    if (stdeq_is_eisa()) stdeq_inventory.eisa_report();
    if (stdeq_inventory.do_cpumicropatch() != 0) return -1;
    stdeq_inventory.do_memory_modules();
    stdeq_inventory.do_cpu_caches();
    sinfo_display_adapter();
    sinfo_server_system_id();
    sinfo_system_product_id();
    set_misc_smbios_version(g_smbios_version);
    if (!do_sinfo(0) || !do_sinfo1(0)) return -1;
    return 0;
}

// The directory is removed and made afresh, so entries of an earlier run do not mix with the new
// ones. After a failed step the alarm stays off.
int start_collection() {
    std::string dir = stdeq_dir();
    remove_registry_dir(dir.c_str());
    make_registry_path(dir.c_str(), 1);
    alarm(0);
    // The order counts: the first failure stops the chain, so write_common runs only after a
    // complete collection.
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
        setsid();
        // The second fork leaves the command to be reaped by init, while the waitpid below
        // collects the short-lived first child. If this fork fails, the child just exits and
        // nothing is started.
        if (fork() == 0) {
            // Ignored signals and the signal mask survive an exec, so both are reset here or the
            // command would inherit the agent's.
            for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (chdir("/") != 0) _exit(127);
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            // Closes descriptors the agent had open, and the spare one for /dev/null, so the
            // command does not hold them.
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
    // The result is not looked at: the shutdown is started even when wall fails.
    run_program(req, nullptr);
    start_in_background({"/etc/shutdown", "-i6", "-y", "-g1", nullptr});
}

}  // namespace

// Designated initialisers must follow the order in which the struct declares its members, and a
// member left out would be a null pointer for whoever calls through it.
const inventory_collectors stdeq_inventory = {
    .read_system_board_id = read_system_board_id,
    .readPciInfo = readPciInfo,
    .smbios_cpu_tables = smbios_cpu_tables,
    .do_cpu = do_cpu,
    .eisa_report = eisa_report,
    .do_cpumicropatch = do_cpumicropatch,
    .do_memory_modules = do_memory_modules,
    .do_cpu_caches = do_cpu_caches,
    .cpu_threshold_check = cpu_threshold_check,
    .ReadSlotInfo = ReadSlotInfo,
    .ReadFunctionInfo = ReadFunctionInfo,
    .board_name = board_name,
    .slot0_board_id = eisa_slot0_board_id,
    .do_sinfo = do_sinfo,
    .add_usb_port = add_usb_port,
    .eisa_cpu_object = eisa_cpu_object,
    .eisa_npx_object = eisa_npx_object,
    .rom_cpu_records = rom_cpu_records,
    .do_board_revisions = do_board_revisions,
    .pci_slot_occupied = pci_slot_occupied,
    .eisa_pci_map_data = eisa_pci_map_data,
    .eisa_logical_slot = eisa_logical_slot,
};

int init_agent(int argc, char **argv) {
    // Done first because the option reader and the messages below use the program name.
    if (argc > 0 && argv[0]) stdeq_program = path_tail(static_cast<const char *>(argv[0]), PATH_TAIL_LAST);
    if (!check_package_version("ptfnvfw", "7", "74", 0)) return -1;
    if (agent_read_options(kOptions, stdeq_program, argc, argv) != 0) return -1;
    // The count takes in this process's own line, so 1 is the normal answer and 2 means another
    // copy.
    if (running_instances() > 1) {
        log_message(stderr, STDEQ_MSG_RUNNING, stdeq_program);
        return -1;
    }
    smbios_load();
    // Bytes 6 and 7 of the entry point are the major and minor version: 2 and 3 give "2.3".
    if (const unsigned char *ep = smbios_entry_point())
        std::snprintf(g_smbios_version, sizeof g_smbios_version, "%d.%d", ep[6], ep[7]);
    // Both figures must be low to settle it without the ROM: -e 130 -o 322 means not EISA at once,
    // while -e 131 -o 322 goes on to eisa_machine_check.
    if ((g_other_option <= kOtherThreshold && g_eisa_option <= kEisaThreshold) || eisa_machine_check() != 0) {
        stdeq_start.non_eisa = -1;
        stdeq_start.board_result = -1;
    } else {
        stdeq_start.non_eisa = 0;
        stdeq_start.board_result = stdeq_inventory.read_system_board_id(stdeq_start.board_id) == 0 ? 0 : -1;
    }
    // Set before the attach, so that a failure in the attach or in the collection still gets the
    // full cleanup.
    g_owns_resources = true;
    if (stdeq_segment_attach(stdeq_start.non_eisa, stdeq_start.board_result, stdeq_start.board_id) != 0) return -1;
    if (start_collection() != 0) return -1;
    // Set last, so the mark appears only after the whole collection has succeeded.
    if (stdeq_shared_segment *s = stdeq_segment()) s->collection_done = 1;
    return 0;
}

int get_data() {
    alarm(0);
    if (reboot_requested()) run_reboot_command();
    // The check runs while the field is 0; the 1 stored afterwards keeps later polls from
    // repeating it until the field is cleared again.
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
        stdeq_forget_objects();
        std::string dir = stdeq_dir();
        remove_registry_dir(dir.c_str());
        // The root goes only when nothing else is left in it, so other entries there are kept.
        if (dir_is_empty(vnl_package.registry_root)) remove_registry_dir(vnl_package.registry_root);
    }
    // Outside the ownership test, because a start can fail after smbios_load without owning a
    // segment.
    smbios_free();
    return 0;
}
