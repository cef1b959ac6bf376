// The tape path behind the array controllers: SCSI commands through the CISS
// or SAS pass-through (the LUN address names bus and target) or through the
// SDI device made for the yeb controller's bus; array commands through a
// controller's tape handle; the tape node probe.
#include "agents/storage/yeb/yeb_objects.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <vector>

#include "framework/log.h"
#include "platform/devio/devio.h"
#include "platform/sdi/sdi.h"
#include "vnl/vnl_path.h"

namespace {

// The driver request blocks hold addresses in 32-bit fields, so the pointer is cut to its low 32
// bits.
std::uint32_t addr(const void *p) { return (std::uint32_t)(std::uintptr_t)p; }

// The SDI devices made so far: the controller and bus each was made for.
struct sdi_device {
    long controller;
    int bus;
    int fd;
};
std::vector<sdi_device> sdi_devices;
// Set at the first command that finds no device, and not cleared here, so the line is logged once
// per process.
bool no_sdi_logged = false;

// The device of the handle's controller and the request's bus; the newest
// when none matches; -1 when none was made.
int sdi_device_for(long controller, int bus) {
    // Walked from the back so that a device remembered later for the same controller and bus wins
    // over an older one.
    for (auto it = sdi_devices.rbegin(); it != sdi_devices.rend(); ++it)
        if (it->controller == controller && it->bus == bus) return it->fd;
    return sdi_devices.empty() ? -1 : sdi_devices.back().fd;
}

}  // namespace

void remember_sdi_device(int fd, long controller, int bus) { sdi_devices.push_back({controller, bus, fd}); }

// The handle chooses the path: [0] is the node's descriptor, [1] the controller index, [2] is 1
// for the SAS form, [3] is 1 for the pass-through. Without the pass-through the command goes to an
// SDI device and the descriptor in [0] is not used.
int tape_command(const long *handle, scsi_request *r, std::uint32_t *length, void *buffer) {
    // Both block forms take the length from here, so it is cut to 12 before the copy into the
    // request.
    const int cdb_length = r->cdb_length > 12 ? 12 : r->cdb_length;
    if (handle[3] == 1) {
        ciss_passthru_request req{};
        req.lun[6] = r->target;
        // Buses are numbered from 1 in the LUN address: target 5 on bus 0 gives the last two bytes
        // 05 01.
        req.lun[7] = (std::uint8_t)((r->bus + 1) & 0x3F);
        std::memcpy(req.cdb, r->cdb, (std::size_t)cdb_length);
        req.direction = 0;
        req.buffer = addr(buffer);
        req.length = (std::uint16_t)*length;
        req.header = 0;
        req.header_length = (std::uint32_t)cdb_length;
        req.drive = 0;
        const bool sas = handle[2] == 1;
        hba_ioctl_block block{(std::int32_t)handle[1], sas ? (int)SAS_REQUEST_SIZE : (int)CISS_REQUEST_SIZE,
                              addr(&req)};
        const int rc = devio_ioctl((int)handle[0], CISS_IOC_PASSTHRU, &block);
        if (rc < 0) log_message(stderr, "CISS_PASS_THRU ioctl failed \n");
        return rc;
    }
    const int fd = sdi_device_for(handle[1], r->bus);
    if (fd < 0) {
        if (!no_sdi_logged) log_message(stderr, "No SDI device for the tape on bus %d\n", r->bus);
        no_sdi_logged = true;
        return -1;
    }
    sdi_send_block b{};
    b.two = 2;
    b.cdb = addr(r->cdb);
    b.buffer = addr(buffer);
    b.one = 1;
    b.cdb_length = (std::uint32_t)cdb_length;
    b.length = *length;
    // Cleared first so that the text logged below belongs to this ioctl.
    errno = 0;
    // Unlike the pass-through, which returns its error to the caller, a refused SDI command ends
    // the process with status 255.
    if (devio_ioctl(fd, SDI_SEND, &b) != 0) {
        const int e = errno;
        log_message(stderr, "ioctl test for opcode: %x failed\n", r->cdb[0]);
        log_message(stderr, "ioctl failed: %s\n", std::strerror(e));
        std::fflush(stderr);
        std::exit(255);
    }
    // The first byte and the length of the reply decide the empty reply flag, so this runs after
    // the device has filled the buffer.
    note_sdi_reply(static_cast<const std::uint8_t *>(buffer), *length);
    return 0;
}

// Unpacks the 17-byte request of tape_array_request_for: code at 1, parameter at 2 to 5, length at
// 8 to 11. The request bytes themselves are not sent.
int tape_array_command(const long *handle, const std::uint8_t *request, void *buffer) {
    std::uint32_t length, parameter;
    std::memcpy(&length, request + 8, 4);
    std::memcpy(&parameter, request + 2, 4);
    const int code = request[1];
    if (handle[3] != 1) {
        yeb_array_request req{};
        req.command = (std::uint8_t)code;
        req.parameter = parameter;
        req.buffer = addr(buffer);
        req.length = length;
        hba_ioctl_block block{(std::int32_t)handle[1], (int)sizeof req, addr(&req)};
        const int rc = devio_ioctl((int)handle[0], YEB_IOC_ARRAY_COMMAND, &block);
        if (rc != 0) log_message(stderr, "\nDatape - YEBPassThrough IOCTL failed\n");
        return rc;
    }
    const bool sas = handle[2] == 1;
    ciss_passthru_request req{};
    // Both headers live on this stack frame and the request holds the address of one, so they must
    // outlast the ioctl.
    ciss_command_header ciss{(std::uint8_t)code, 0, parameter};
    sas_command_header sas_header{(std::uint8_t)code, 0, parameter};
    req.buffer = addr(buffer);
    req.length = (std::uint16_t)length;
    req.header = sas ? addr(&sas_header) : addr(&ciss);
    req.header_length = 16;
    // Byte 5 is also the top byte of the parameter: drive 9 gives parameter 9 << 24 = 150994944 in
    // either form, and the separate drive field just for SAS.
    req.drive = sas ? request[5] : 0;
    hba_ioctl_block block{(std::int32_t)handle[1], sas ? (int)SAS_REQUEST_SIZE : (int)CISS_REQUEST_SIZE, addr(&req)};
    const int rc = devio_ioctl((int)handle[0], CISS_IOC_PASSTHRU, &block);
    if (rc != 0)
        log_message(stderr, sas ? "\nDatape - YEBSASPassThrough IOCTL failed\n" : "\nDatape - YEBCissPassThrough IOCTL failed\n");
    return rc;
}

void tape_array_request_for(std::uint8_t *request, int code, int parameter_byte, int drive, std::uint32_t length) {
    std::memset(request, 0, 17);
    request[1] = (std::uint8_t)code;
    request[2] = (std::uint8_t)parameter_byte;
    request[5] = (std::uint8_t)drive;
    request[6] = request[7] = 1;
    std::memcpy(request + 8, &length, 4);
}

// The node is closed again before the return, so the result tells whether the open worked and must
// not be used as a descriptor.
int probe_tape_node(int controller, int bus, int target) {
    char path[64];
    std::snprintf(path, sizeof path, "/dev/rmt/c%db%dt%dl0", controller, bus, target);
    const int fd = devio_open(vnl_path(path).c_str(), O_RDWR);
    if (fd >= 0) devio_close(fd);
    if (fd > 0) {
        yeb.tape_present = yeb.tape_counters_present = true;
        empty_reply_flag = false;
    }
    return fd;
}

// On failure the caller's pointer is set to null; on success the caller owns the block and gives
// it back through zfree.
int zalloc(std::size_t size, void **block) {
    *block = std::calloc(1, size);
    return *block ? 0 : -1;
}
int zfree(void *block) {
    if (block) std::free(block);
    return 0;
}
