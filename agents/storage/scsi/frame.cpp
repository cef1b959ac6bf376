// vokscsid's frame: the agent hooks, the command line, the start-up scan,
// the collection pass with its rediscovery schedule, and the end.
#include "agents/storage/scsi/scsi_groups.h"

#include "framework/log.h"
#include "framework/options.h"
#include "framework/package.h"
#include "framework/romvar.h"
#include "framework/util.h"
#include "vnl/vnl_path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kMarker = "/tmp/.no_scsi_found";
// Room for 30 records of 9 bytes.
constexpr unsigned kSpinupSize = 270;
// Room for 85 rows of 3 bytes, with one byte left over.
constexpr unsigned kTwoChannelSize = 256;

// -d switches the debug dumps on.
int scsi_letter(int, const char *, int, char **) {
    scsi.debug = true;
    return 0;
}

constexpr agent_options kOptions = {
    .letters = "d",
    .poll_limit = 0,
    .bad_poll = SCSI_MSG_BAD_POLL,
    .bad_set = SCSI_MSG_BAD_SET,
    .bad_trap = SCSI_MSG_BAD_TRAP,
    .unknown = SCSI_MSG_UNKNOWN_OPTION,
    .usage = SCSI_MSG_USAGE_LINES,
    .usage_lines = std::size(SCSI_MSG_USAGE_LINES),
    .letter = scsi_letter,
};

std::string registry_path(const char *name) { return std::string(vnl_package.registry_root) + "/" + name; }

// Counts the adapters before creating any object, so a host without one leaves only the marker
// behind. The -1 then makes init_agent fail.
int startup_scan() {
    scan_hbas();
    scsi.vnlsc_count = count_vnlsc_hbas();
    scsi.adst70_count = count_adst70_hbas();
    if (scsi.vnlsc_count < 1 && scsi.adst70_count < 1) {
        // The marker is made directly (mkdir(2)), not by a command.
        mkdir(vnl_path(kMarker).c_str(), 0777);
        return -1;
    }
    scsi.box_count = find_storage_box_device();
    if (scsi_startup_objects() != 0) return -1;
    unsigned size = kSpinupSize;
    // The size goes in as the capacity and is read afterwards as the length: 45 bytes give 5
    // records. A missing or oversized variable is no error and leaves the record count alone.
    if (rom_read_variable("SPINUPTIME", scsi.spinup, &size) == 0 && size <= kSpinupSize)
        scsi.spinup_records = (int)(size / 9);
    return 0;
}

// Has to run before the first discover_controller, which looks up its slot and bus in these rows.
// If the variable is missing, the rows stay as they were and the start goes on.
void read_two_channel_table() {
    std::uint8_t table[kTwoChannelSize] = {};
    unsigned size = kTwoChannelSize;
    if (rom_read_variable("QXHSPT", table, &size) != 0 || size > kTwoChannelSize) return;
    // The division drops an incomplete last row.
    scsi.two_channel_rows = (int)(size / 3);
    for (int i = 0; i < scsi.two_channel_rows; ++i)
        scsi.two_channel[i] = {table[3 * i + 1] & 7, table[3 * i] & 7, false};
}

// One controller's share of a pass. The adapter kind is set first because the calls below depend
// on it, and the statistics come before the device steps because they set the range of ids to
// scan.
void controller_step(int kind, int index) {
    sdi.adapter_kind = kind;
    // True on one pass in 256, and after controller_status has reported a change.
    if ((scsi.rediscovery & 255) == 0) {
        discover_controller(index);
        // The first pass stops after discovery, since the controller maps are only arranged once
        // the vnlsc indexes have been visited.
        if (scsi.first_pass) return;
    }
    scsi_controller_context *c = scsi.contexts[index];
    if (!c || !c->controller.object) return;
    controller_statistics(c);
    storage_box_step(c);
    // Targets are looked for on every second pass; their statistics are read on each.
    if ((scsi.rediscovery & 1) == 0) discover_targets(c);
    target_statistics(c);
    hard_drive_step(c);
    cd_step(c);
    tape_step(c);
}

// After the first pass: vnlsc controllers take the first contexts, adst70
// controllers the ones that follow.
void arrange_maps() {
    int *vnlsc = sdi.maps[SDI_VNLSC];
    int *adst70 = sdi.maps[SDI_ADST70];
    // All seven entries set: seven vnlsc controllers (the first negative entry's index otherwise).
    int n = SCSI_VISITED;
    for (int i = 0; i < SCSI_VISITED; ++i)
        if (vnlsc[i] < 0) {
            n = i;
            break;
        }
    // collection_pass uses this as the end of the vnlsc indexes and the start of the adst70 ones.
    scsi.vnlsc_controllers = n;
    if (n != 0)
        for (int k = SDI_MAP_SIZE - 1 - n; k >= 0; --k) {
            // Runs from the top down so that no entry is overwritten before it has moved. With n =
            // 2, entry 1 goes to 3, then entry 0 to 2, and both old places become -1.
            adst70[k + n] = adst70[k];
            adst70[k] = -1;
        }
    for (int i = 0; i < SDI_COMBINED_SIZE; ++i) sdi.combined[i] = vnlsc[i] >= 0 ? vnlsc[i] : adst70[i];
}

// Steps the vnlsc controllers, then the adst70 ones, and only then works out the conditions,
// because these need the device data of the whole pass.
int collection_pass() {
    if (scsi.first_pass) read_two_channel_table();
    // How many vnlsc controllers there are is not known until arrange_maps has run, so the first
    // pass tries every index.
    const int visit = scsi.first_pass ? SCSI_VISITED : scsi.vnlsc_controllers;
    for (int i = 0; i < visit; ++i) controller_step(SDI_KIND_VNLSC, i);
    if (scsi.first_pass) arrange_maps();
    if (scsi.adst70_count >= 1)
        for (int i = scsi.vnlsc_controllers; i < SCSI_VISITED; ++i) controller_step(SDI_KIND_ADST70, i);
    for (int i = 0; i < SCSI_VISITED; ++i) controller_condition(i);
    scsi_mib_condition();
    ++scsi.pass_count;
    // Turns the -1 that controller_status may have set into 0 for the next pass.
    ++scsi.rediscovery;
    scsi.first_pass = false;
    return 0;
}

}  // namespace

// Stores what the steps changed, then combines the conditions. An index without a context or
// controller object is skipped, so it is fine to call this for each visited index.
void controller_condition(int index) {
    scsi_controller_context *c = scsi.contexts[index];
    if (!c || !c->controller.object) return;
    // The devices' changed objects, in order.
    write_cd_libraries(c);
    write_cd_drives(c);
    write_tape_drives(c);
    write_tape_libraries(c);
    write_tape_counters(c);
    write_hard_drives(c);
    for (int id = 0; id < SCSI_TARGET_IDS; ++id)
        if (c->targets[id]) store_if_changed(&c->targets[id]->object);
    write_storage_box(c);

    controller_status(c);
    // The controller's own condition, worsened by its devices'.
    std::uint32_t condition = c->own_condition;
    condition = worsen(condition, scsi_box_condition(c));
    for (int id = 0; id < scsi.scan_count && id < SCSI_TARGET_IDS; ++id)
        condition = worsen(condition, hard_drive_condition(c, id));
    for (int id = 0; id < scsi.scan_count && id < SCSI_TARGET_IDS; ++id)
        condition = worsen(condition, tape_drive_condition(c, id));
    for (int id = 0; id < scsi.scan_count && id < SCSI_TARGET_IDS; ++id)
        condition = worsen(condition, tape_library_condition(c, id));
    for (int id = 0; id < scsi.scan_count && id < SCSI_TARGET_IDS; ++id)
        condition = worsen(condition, cd_library_condition(c, id));
    write_controller(c, condition);
}

int init_agent(int argc, char **argv) {
    // Set before any check, because the messages below print it.
    if (argc > 0 && argv[0]) scsi_program = path_tail(static_cast<const char *>(argv[0]), PATH_TAIL_LAST);
    if (check_package_version("vnlsc", "7", "74", 0) == 0) return -1;
    if (argc < 2) {
        log_message(stderr, SCSI_MSG_INSUFFICIENT, scsi_program);
        return -1;
    }
    if (agent_read_options(kOptions, scsi_program, argc, argv) != 0) return -1;
    // The count includes this process, so only a number above 1 means that another copy is
    // running.
    if (count_ps_lines("vokscsid") > 1) {
        log_message(stderr, SCSI_MSG_RUNNING, scsi_program);
        return -1;
    }
    make_registry_path(vnl_package.registry_root, 1);
    if (chdir(vnl_path(vnl_package.registry_root).c_str()) != 0) return -1;
    // From here on shutdown_agent cleans up the registry; an earlier return leaves it untouched.
    scsi.owns_registry = true;
    // A negative entry means no controller, the same convention arrange_maps tests for.
    for (int &e : sdi.combined) e = -1;
    if (startup_scan() != 0) return -1;
    return 0;
}

int get_data() {
    // Cancels a pending alarm so that it cannot go off in the middle of the pass. It is set again
    // only after the pass has succeeded.
    alarm(0);
    if (collection_pass() != 0) return -1;
    int period = agent_poll_interval();
    alarm((unsigned)(period > 0 ? period : 30));
    return 0;
}

int shutdown_agent() {
    // A start refused before the registry step owns nothing (a running copy may).
    if (!scsi.owns_registry) return 0;
    // The objects go first, so that stsys can be found empty below.
    delete_obj(&agent_objects, nullptr, 0);
    std::string stsys = registry_path("stsys");
    // stsys and the registry root are removed only when empty, since others may still have objects
    // there; scsi is removed without that test.
    if (dir_is_empty(stsys.c_str())) remove_registry_dir(stsys.c_str());
    remove_registry_dir(registry_path("scsi").c_str());
    // init_agent made the registry root the working directory, so the process leaves it before
    // removing it.
    if (chdir("/") != 0) errno = 0;
    if (dir_is_empty(vnl_package.registry_root)) remove_registry_dir(vnl_package.registry_root);
    return 0;
}
