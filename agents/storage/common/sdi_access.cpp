// The SDI pass-through object (sdi_access.h).
#include "agents/storage/common/sdi_access.h"

#include "agents/storage/common/sdi_messages.h"
#include "framework/log.h"
#include "platform/devio/devio.h"
#include "platform/devio/sysi86.h"
#include "framework/util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// Reaches SCSI devices and host adapters through the SDI driver. readxedt fetches the equipped
// device table, scan_hbas turns it into per-driver maps from adapter index to SDI controller
// number, and the command and ioctl functions look an index up in those maps before they open a
// node. The maps start as zeros, which would read as controller 0, so scan_hbas has to run first;
// sdi.adapter_kind then selects the map in use. Conditions that leave nothing to work with end the
// process through sys_error, others come back as a result.
sdi_state sdi;

namespace {

constexpr std::uint32_t kPassthruTime = 3600000;   // one hour
// Milliseconds like the constant above, so 30 seconds.
constexpr std::uint32_t kSenseTime = 30000;
constexpr int kBusy = 16;
// Each busy answer is followed by a one-second sleep, the fifth included, so a device that stays
// busy holds the caller for about five seconds.
constexpr int kBusyCalls = 5;
constexpr int kOpenTries = 3;
constexpr const char *kBoxInquiry = "VARNEL  MERVANTA";
constexpr std::uint32_t kDriverVersion = ('8' << 24) | ('.' << 16) | ('2' << 8) | '4';   // "8.24"

struct driver_row {
    const char *prefix;
    const char *description;
    int kind;
};
// The rows stand in sdi_driver order, because the row number is also the index into sdi.maps. The
// comma closing each prefix keeps a driver name from matching a longer one that starts the same
// way.
constexpr driver_row kDrivers[SDI_DRIVERS] = {
    {"(vnlsc,", "Varnel Fast-SCSI-2 Controller", 1},
    {"(adss,", "Adaptec 152x Adapter", 4},
    {"(adsc,", "Adaptec 154x/Adaptec 174x (std mode)", 4},
    {"(adse,", "Adaptec 174x (enhanced mode)", 4},
    {"(adst70,", "Adaptec Ultra 160/m", 4},
};

hba_name_row g_names[SDI_NAME_ROWS];
// Stands in when a request brings no sense buffer, so the next such request overwrites what it
// holds.
std::uint8_t g_sense[SENSE_LENGTH];

// The text of a format in one record after `lead`.
void log_record(const char *lead, const char *format, va_list ap) {
    // Longer texts are cut at 1023 characters, not overrun.
    char text[1024];
    std::vsnprintf(text, sizeof text, format, ap);
    log_message(stderr, "%s%s", lead, text);
}

// Locks the process in memory once; later calls return at the flag. A failed plock does not come
// back from sys_error, so the flag is set only after success.
void lock_in_memory() {
    if (sdi.locked) return;
    int rc = plock(PROCLOCK);
    if (rc != 0) sys_error(SDI_MSG_PLOCK, rc);
    sdi.locked = true;
}

// Prefix comparison inside the entry's inquiry field.
bool inquiry_begins(const scsi_xedt &e, const char *prefix) {
    // A prefix longer than the field cannot match, and the length test keeps the comparison inside
    // xedt_tcinq, which need not end in a NUL.
    std::size_t n = std::strlen(prefix);
    return n <= sizeof e.xedt_tcinq && std::strncmp(e.xedt_tcinq, prefix, n) == 0;
}

// The SDI controller number of an index through the current kind's map, or -1.
int mapped_controller(int index) {
    // Any adapter kind other than SDI_KIND_ADST70 falls to the vnlsc map. Slots that scan_hbas
    // left unfilled also give -1, so callers test for a negative number alone.
    const int *map = sdi.maps[sdi.adapter_kind == SDI_KIND_ADST70 ? SDI_ADST70 : SDI_VNLSC];
    return index >= 0 && index < SDI_MAP_SIZE ? map[index] : -1;
}

void free_table(scsi_xedt *t) { std::free(t); }

}  // namespace

void sdi_sleep(unsigned ms) { sleep_ms(test_wait_ms("VNL_TEST_SDI_SLEEP_MS", ms)); }

void sys_error(const char *format, ...) {
    // errno is taken before anything else, since formatting and logging may change it. A zero
    // value drops the system error line, which is why callers set errno to 0 when the failure did
    // not come from a system call.
    int e = errno;
    va_list ap;
    va_start(ap, format);
    log_record(SDI_MSG_ERROR, format, ap);
    va_end(ap);
    if (e) log_message(stderr, SDI_MSG_SYSTEM_ERROR, std::strerror(e));
    std::fflush(stderr);
    sdi_sleep(5000);
    // Seen by the parent process as exit status 255.
    std::exit(-1);
}

void sys_warning(const char *format, ...) {
    int e = errno;
    va_list ap;
    va_start(ap, format);
    log_record(SDI_MSG_WARNING, format, ap);
    va_end(ap);
    if (e) log_message(stderr, SDI_MSG_SYSTEM_ERROR, std::strerror(e));
    // Unlike sys_error this returns, so the reported errno is cleared to keep it out of a later
    // message.
    errno = 0;
    std::fflush(stderr);
    sdi_sleep(5000);
}

const hba_name_row *hba_name_table() { return g_names; }

// Makes a temporary node for the SDI device number, opens it, asks for the entry count and then
// reads that many entries into one zeroed block. Each failure path closes what is open before
// sys_error, so a returned pointer is never null and *count is at least 1.
scsi_xedt *readxedt(int *count) {
    if (setuid(0) != 0) errno = 0;   // as root already, or not privileged: the open decides
    std::uint32_t number = 0;
    if (sysi86(SI86SDIDEV, &number) != 0) sys_error(SDI_MSG_SDIDEV);
    std::string node;
    if (sdi_make_temp_node(number, &node) != 0) sys_error(SDI_MSG_MKNOD);
    errno = 0;
    int fd = sdi_open_temp_node(node, O_RDONLY);
    int e = errno;
    // The open descriptor stays usable after its node is gone, and removing it here leaves no node
    // behind on the exits below. errno is kept across the removal so that the message tells why
    // the open failed.
    sdi_remove_temp_node(node);   // at once, opened or not
    errno = e;
    if (fd < 0) sys_error(SDI_MSG_OPEN_SDI, node.c_str());
    std::uint32_t n = 0;
    if (devio_ioctl(fd, B_EDT_CNT, &n) != 0) {
        e = errno;
        devio_close(fd);
        errno = e;
        sys_error(SDI_MSG_EDT_CNT);
    }
    if (n == 0) {
        devio_close(fd);
        errno = 0;
        sys_error(SDI_MSG_EDT_NONE);
    }
    // count x 96 must fit; a count that cannot is an allocation that fails.
    scsi_xedt *table = n <= (std::uint32_t)(INT32_MAX / sizeof(scsi_xedt))
                           ? static_cast<scsi_xedt *>(std::calloc(n, sizeof(scsi_xedt)))
                           : nullptr;
    // With 96-byte entries the limit is 22369621; a larger count skips calloc and ends here as
    // well. It also keeps the count within an int.
    if (!table) {
        devio_close(fd);
        errno = 0;
        sys_error(SDI_MSG_CALLOC);
    }
    if (devio_ioctl(fd, B_RXEDT, table) != 0) {
        e = errno;
        devio_close(fd);
        free_table(table);
        errno = e;
        sys_error(SDI_MSG_RXEDT);
    }
    devio_close(fd);
    *count = (int)n;
    return table;
}

// Counts controllers, not entries, walking the table from its end. After a match it passes over
// the neighbouring entries with the same controller number. With controllers 0, 0, 1, 1 and
// matches at indexes 1, 2 and 3, index 3 counts controller 1 and skips index 2, then index 1
// counts controller 0, giving 2. This needs a controller's entries to be adjacent.
int count_edt_devices(const char *prefix) {
    int n = 0;
    scsi_xedt *t = readxedt(&n);
    if (!t) sys_error(SDI_MSG_READXEDT);
    int found = 0;
    for (int i = n - 1; i >= 0;) {
        if (t[i].xedt_pdtype == ID_PROCESSOR && inquiry_begins(t[i], prefix)) {
            ++found;
            const std::uint16_t ctl = t[i].xedt_ctl;
            for (--i; i >= 0 && t[i].xedt_ctl == ctl; --i) {
            }
        } else {
            --i;
        }
    }
    free_table(t);
    return found;
}

int count_vnlsc_hbas() {
    int n = count_edt_devices(kDrivers[SDI_VNLSC].prefix);
    // None found is reported as -1, not 0, here and in the two functions below, so a result used
    // as a count needs a sign test first.
    return n ? n : -1;
}

int count_adst70_hbas() {
    int n = count_edt_devices(kDrivers[SDI_ADST70].prefix);
    return n ? n : -1;
}

int find_storage_box_device() {
    int n = count_edt_devices(kBoxInquiry);
    return n ? n : -1;
}

// Rebuilds the maps and the name table from a fresh device table. With vnlsc adapters on
// controllers 0 and 3 and an adst70 on 2, the vnlsc map becomes 0, 3, -1 and so on, the adst70 map
// 2, -1 and so on, and the name table holds a vnlsc row with count 2, an adst70 row with count 1
// and the end row.
void scan_hbas() {
    std::memset(g_names, 0, sizeof g_names);
    int n = 0;
    scsi_xedt *t = readxedt(&n);
    if (!t) sys_error(SDI_MSG_READXEDT);
    for (auto &map : sdi.maps)
        for (int &e : map) e = -1;
    hba_name_row rows[SDI_DRIVERS + 1] = {};
    for (int i = 0; i < n; ++i) {
        if (t[i].xedt_pdtype != ID_PROCESSOR) continue;
        for (int d = 0; d < SDI_DRIVERS; ++d) {
            if (!inquiry_begins(t[i], kDrivers[d].prefix)) continue;
            // The map takes the first eight adapters of a driver, while the count below goes on
            // rising past eight.
            if (rows[d].count < SDI_MAP_SIZE) sdi.maps[d][rows[d].count] = t[i].xedt_ctl;
            if (rows[d].count++ == 0) {
                std::snprintf(rows[d].description, sizeof rows[d].description, "%s", kDrivers[d].description);
                rows[d].kind = kDrivers[d].kind;
            }
            // The first match wins (an adse match would also try adst70, which cannot match).
            break;
        }
    }
    std::snprintf(rows[SDI_DRIVERS].description, sizeof rows[SDI_DRIVERS].description, "LAST ENTRY");
    // The -1 carries the end row through the filter below, which drops rows with count 0. It is
    // turned back into 0 once the rows are copied.
    rows[SDI_DRIVERS].count = -1;
    rows[SDI_DRIVERS].kind = 0;
    int out = 0;
    for (const hba_name_row &r : rows)
        if (r.count != 0 && out < SDI_NAME_ROWS) g_names[out++] = r;
    for (hba_name_row &r : g_names)
        if (r.count == -1) r.count = 0;
    free_table(t);
}

// Fills the control block from the command record. Addresses are stored in 32 bits, so the CDB and
// data buffer must lie in that range and stay valid until the ioctl returns.
void check_scsi_command(sdi_scb *block, scsi_command_record *command) {
    std::memset(block, 0, sizeof *block);
    block->sb_type = SCB_TYPE;
    block->sc_cmdpt = (std::uint32_t)reinterpret_cast<std::uintptr_t>(command->cdb);
    block->sc_datapt = (std::uint32_t)reinterpret_cast<std::uintptr_t>(command->data);
    block->sc_datasz = command->length;
    block->sc_mode = command->direction == 0 ? SCB_READ : SCB_WRITE;
    block->sc_time = kPassthruTime;
    // The length follows from the opcode's SCSI group, its top three bits: 0x12 is in group 0 with
    // 6 bytes, 0x25 in group 1 and 0x4D in group 2 with 10, 0xB8 in group 5 with 12. An opcode not
    // listed ends the process, so a new command needs a case here.
    switch (command->cdb[0]) {
    case 0x00: case 0x08: case 0x12: case 0x1A: block->sc_cmdsz = 6; break;
    case 0x25: case 0x37: case 0x4D: block->sc_cmdsz = 10; break;
    case 0xB8: block->sc_cmdsz = 12; break;
    default: errno = 0; sys_error(SDI_MSG_BAD_COMMAND, command->cdb[0]);
    }
    if (command->data && command->length) std::memset(command->data, 0, command->length);
}

// Builds the device number passed in sp_dev: a major one below that of the SDI device, above 18
// bits of minor.
std::uint32_t sdi_device_number(int controller, int bus, int target, int lun) {
    if (setuid(0) != 0) errno = 0;
    std::uint32_t number = 0;
    if (sysi86(SI86SDIDEV, &number) != 0) sys_error(SDI_MSG_SDIDEV);
    std::uint32_t major = number >> 18;
    if (major > 0x1FFF) major = 0xFFFFFFFFu;
    major -= 1;
    const std::uint32_t b = (std::uint32_t)bus, t = (std::uint32_t)target, l = (std::uint32_t)lun,
                        c = (std::uint32_t)controller;
    // LUN and target are split between high and low fields. Controller 2, bus 0, target 9, LUN 5
    // gives 4096 for the LUN's upper part, 1024 for the target's, 64 for the controller, 4 for the
    // target's low bits and 1 for the LUN's, together 0x1445.
    std::uint32_t minor = ((b & 7) << 15) | (((l >> 2) & 7) << 12) | (((t >> 3) & 3) << 10) | ((c & 31) << 5) |
                          ((t & 7) << 2) | (l & 3);
    return (major << 18) | (minor & 0x3FFFF);
}

// Returns a descriptor the caller must close, or -1 for an unmapped index or a node that would not
// open. An index outside 0 to 7 ends the process, so callers may use the index on the maps after a
// successful return.
int open_passthru_node(int index) {
    errno = 0;
    if (index < 0 || index > 7) sys_error(SDI_MSG_BAD_HBA);
    int controller = mapped_controller(index);
    if (controller < 0) return -1;
    lock_in_memory();
    char path[64];
    std::snprintf(path, sizeof path, "/dev/hba/c%db0t7", controller);
    int fd = -1;
    for (int i = 0; i < kOpenTries; ++i) {
        fd = devio_open(path, O_RDWR);
        // Any descriptor is one (the target's code waited for one above 0).
        if (fd >= 0) return fd;
        // Three failed tries cost three seconds, and the warning after them another five.
        sdi_sleep(1000);
    }
    sys_warning(SDI_MSG_OPEN_HBA, fd, path);
    return -1;
}

// Runs one command: checks the target against the device table, opens the adapter's node, issues
// the pass-through call and, on a check condition, fetches sense data. The statuses in the command
// record tell more than the result, but an unlisted target returns -1 with both still 0, so
// callers have to look at both.
int unixware_passthru(scsi_request *request) {
    scsi_command_record *cmd = request->command;
    cmd->host_status = 0;
    cmd->target_status = 0;
    // The pointer is stored in the caller's request, which therefore keeps naming the shared
    // buffer after the return.
    if (!request->sense) request->sense = g_sense;
    std::memset(request->sense, 0, SENSE_LENGTH);
    lock_in_memory();
    if (request->ha < 0 || request->ha > 7) {
        errno = 0;
        sys_error(SDI_MSG_BAD_HBA);
    }
    int controller = mapped_controller(request->ha);
    if (controller < 0) {
        cmd->host_status = 19;
        return -1;
    }
    int n = 0;
    scsi_xedt *t = readxedt(&n);
    if (!t) sys_error(SDI_MSG_READXEDT);
    bool found = false;
    for (int i = 0; i < n && !found; ++i)
        found = t[i].xedt_ctl == controller && t[i].xedt_target == request->target && t[i].xedt_bus == 0 &&
                (t[i].xedt_pdtype != ID_PROCESSOR || t[i].xedt_target == 8 || t[i].xedt_target == 16);
    if (!found) {
        free_table(t);
        return -1;
    }
    int fd = open_passthru_node(request->ha);
    if (fd < 0) {
        free_table(t);
        return fd;
    }
    sdi_passthru_arg arg{};
    check_scsi_command(&arg.sp_scb, cmd);
    arg.sp_dev = sdi_device_number(controller, 0, request->target, request->lun);
    int rc = 0;
    for (int call = 1;; ++call) {
        rc = devio_ioctl(fd, SDI_IOC_PASSTHRU, &arg);
        if (rc != kBusy) break;
        sdi_sleep(1000);
        // Still busy after the fifth call: rc stays 16 and becomes the host status below.
        if (call == kBusyCalls) break;
    }
    if (rc != 0) {
        // A result of -1 is stored as 255 and gets no warning; other nonzero results are logged.
        cmd->host_status = (std::uint8_t)(rc & 0xFF);
        cmd->target_status = 0;
        if (rc != -1) sys_warning(SDI_MSG_PASSTHRU, rc);
    } else {
        const std::uint32_t code = arg.sp_scb.sc_comp_code;
        if (code == SDI_ASW || code == SDI_CKSTAT) {
            cmd->host_status = 0;
            cmd->target_status = arg.sp_scb.sc_status;
        } else {
            cmd->host_status = (std::uint8_t)(code & 0xFF);
            // The device's own status is kept if it gave one; 0x22 fills in, so that a failed
            // completion does not show a target status of 0.
            cmd->target_status = arg.sp_scb.sc_status ? arg.sp_scb.sc_status : 0x22;
        }
        if (cmd->target_status == S_CKCON) {
            // REQUEST SENSE into the sense buffer, one more call to the same device.
            std::uint8_t sense_cdb[6] = {0x03, 0, 0, 0, SENSE_LENGTH, 0};
            sdi_passthru_arg sense{};
            sense.sp_dev = arg.sp_dev;
            sense.sp_scb.sb_type = SCB_TYPE;
            sense.sp_scb.sc_cmdpt = (std::uint32_t)reinterpret_cast<std::uintptr_t>(sense_cdb);
            sense.sp_scb.sc_cmdsz = 6;
            sense.sp_scb.sc_datapt = (std::uint32_t)reinterpret_cast<std::uintptr_t>(request->sense);
            sense.sp_scb.sc_datasz = SENSE_LENGTH;
            sense.sp_scb.sc_mode = SCB_READ;
            sense.sp_scb.sc_time = kSenseTime;
            // This replaces the first call's result. After a check condition the function returns
            // how the sense fetch went, and target_status is what shows that the command failed.
            rc = devio_ioctl(fd, SDI_IOC_PASSTHRU, &sense);
        }
    }
    devio_close(fd);
    free_table(t);
    return rc;
}

// Picks the driver command and adapter index for the operation, opens the adapter's node and
// issues the ioctl. The two casts view the same memory, and the operation decides which may be
// read.
int controller_ioctl(int operation, void *request) {
    int command = 0;
    int index = 0;
    auto *req = static_cast<vnlsc_request *>(request);
    auto *config = static_cast<vnlsc_config_request *>(request);
    switch (operation) {
    case 1:
    case 4:
    case 5:
        if (config->kind != 0) {
            // Operation 1 is refused without a warning, which would also pause for five seconds.
            if (operation != 1) sys_warning(SDI_MSG_NOT_VNLSC);
            errno = ENODEV;
            return -1;
        }
        command = operation == 1 ? VNLSC_IOC_CONFIG : operation == 4 ? VNLSC_IOC_SET : VNLSC_IOC_CLEAR;
        index = config->ha;
        break;
    case 6: {
        // {32-bit row, buffer address}: the row's description without its NUL.
        auto *words = static_cast<std::uint32_t *>(request);
        if (words[0] >= SDI_NAME_ROWS) return -1;
        const char *text = g_names[words[0]].description;
        // The buffer gets no terminator, so the caller must clear it beforehand or end the text
        // itself.
        std::memcpy(reinterpret_cast<void *>((std::uintptr_t)words[1]), text, std::strlen(text));
        return 0;
    }
    case 7: command = VNLSC_IOC_CNTLR_STATS; index = req->ha; break;
    case 8: command = VNLSC_IOC_TARGET_STATS; index = req->ha; break;
    case 9: command = VNLSC_IOC_CNTLR_INFO; index = req->ha; break;
    case 11: command = VNLSC_IOC_OP11; index = req->ha; break;
    case 13: command = VNLSC_IOC_OP13; index = req->ha; break;
    case 99: command = VNL_CHA_SMGR_INFO; index = req->ha; break;
    default: errno = 0; sys_error(SDI_MSG_BAD_IOCTL, operation);
    }
    int fd = open_passthru_node(index);
    if (fd < 0) return fd;
    int rc;
    if (operation == 1 || operation == 4 || operation == 5) {
        // The driver gets the address held in the request, not the request itself.
        rc = devio_ioctl(fd, command, reinterpret_cast<void *>((std::uintptr_t)config->arg));
    } else if (operation == 99) {
        vnl_smgr_params params{};
        params.one = 1;
        params.driver_version = kDriverVersion;
        vnl_smgr_header header{};
        header.params = (std::uint32_t)reinterpret_cast<std::uintptr_t>(&params);
        header.ha = (std::uint8_t)index;
        rc = devio_ioctl(fd, command, &header);
        // The answer outlives the call in sdi.management_board_id; a failure leaves the earlier
        // value standing.
        if (rc == 0) sdi.management_board_id = params.board_id;
        else log_message(stderr, SDI_MSG_SMGR_INFO);
    } else {
        std::memset(reinterpret_cast<void *>((std::uintptr_t)req->buffer), 0, req->length);
        const bool adst70 = sdi.adapter_kind == SDI_KIND_ADST70;
        // The index is swapped for the SDI controller number only now, because opening the node
        // needed the index. The change is made in the caller's request, so ha must be set again
        // before the request is reused.
        if (operation == 7 && adst70 && index < SDI_COMBINED_SIZE) req->ha = (std::uint8_t)sdi.combined[index];
        if (operation == 8 && adst70) req->ha = (std::uint8_t)sdi.maps[SDI_ADST70][index];
        if (operation == 9) req->ha = (std::uint8_t)mapped_controller(index);
        rc = devio_ioctl(fd, command, req);
    }
    devio_close(fd);
    return rc;
}

// Opens the LED node of the first storage box entry on the controller. The result is -1 if there
// is no such entry, the open fails or LED access was given up before.
int open_led_device(int controller) {
    errno = 0;
    int n = 0;
    scsi_xedt *t = readxedt(&n);
    if (!t) sys_error(SDI_MSG_READXEDT);
    int fd = -1;
    for (int i = 0; i < n; ++i) {
        if (t[i].xedt_pdtype != ID_PROCESSOR || t[i].xedt_ctl != controller || !inquiry_begins(t[i], kBoxInquiry))
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/dev/ledctl/c%db%dt%d", t[i].xedt_ctl, t[i].xedt_bus, t[i].xedt_target);
        if (sdi.led_allowed) {
            fd = devio_open(path, O_RDONLY | O_NONBLOCK);
            if (fd < 0) {
                sys_warning(SDI_MSG_OPEN_LED, fd, path);
                // Later calls skip the open for the rest of the process, and with it the
                // five-second pause of the warning.
                sdi.led_allowed = false;
            }
        }
        break;
    }
    free_table(t);
    return fd;
}

// Maps the adapter index, opens the LED device for this one call and closes it again. An unknown
// operation or an index of 8 and above ends the process; a missing box gives -1.
int led_ioctl(ledctl_request *request, int operation) {
    if (request->ha >= 8) {
        errno = 0;
        sys_error(SDI_MSG_BAD_HBA);
    }
    int controller = mapped_controller(request->ha);
    if (controller < 0) return -1;
    int fd = open_led_device(controller);
    if (fd < 0) return -1;
    int command = 0;
    if (operation == 1) command = LEDCTL_BOX_INFO;
    else if (operation == 3) command = LEDCTL_BOX_STATUS;
    else {
        devio_close(fd);
        errno = 0;
        sys_error(SDI_MSG_BAD_LEDCTL, operation);
    }
    int rc = devio_ioctl(fd, command, request);
    devio_close(fd);
    return rc;
}
