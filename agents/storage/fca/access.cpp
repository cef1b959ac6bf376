// vokfcad's access layer: controller and box handles on the -c nodes, array
// and SCSI commands through the torf pass-through block, controller
// information commands, and the controller and box iteration.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "agents/storage/fca/fca_objects.h"
#include "framework/log.h"
#include "platform/devio/devio.h"
#include "vnl/torf.h"
#include "vnl/vnl_path.h"
#include "vnl/byte_fields.h"

// Opens controllers and boxes as handles and sends array and SCSI commands to them. A handle's
// kind decides the path: ciss handles go to the ciss functions, others through a torf pass-through
// block. The iterators open the next handle that works, and the caller owns it. fca_access holds
// the node descriptors, the current controller and box, the box walk's state and the record of
// logged errors. Since torf_drive_info takes its target from the current controller and box, a
// handle must be opened or used just before it.
fca_access_state fca_access;

namespace {

constexpr std::uint32_t kMaxTransfer = 65535;   // the header's length field holds 16 bits

// The driver structures carry 32-bit addresses, so buffers passed down must lie in that range.
std::uint32_t addr(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

// One torf ioctl for a logical controller and box; errno cleared first.
int torf_ioctl(int fd, int cmd, std::uint32_t lc, std::uint32_t box, void *data) {
    torf_ioctl_arg arg{lc, box, 0, 0, addr(data)};
    // Clearing errno lets callers judge the call by errno alone, as several do without looking at
    // the result.
    errno = 0;
    return devio_ioctl(fd, cmd, &arg);
}

bool node_named(int index) {
    return index >= 0 && index < fca_access.node_count && fca_access.nodes[index][0] != 0;
}

// The node's descriptor: opened once per node and kept.
int node_descriptor(int index) {
    // An index with no node name falls back on the descriptor used last.
    if (!node_named(index)) return fca_access.last_fd;
    // Handles on one node share its descriptor. That is why releasing a handle closes nothing and
    // fca_access_reset does the closing.
    if (fca_access.node_fd[index] > 0) return fca_access.last_fd = fca_access.node_fd[index];
    int fd = devio_open(vnl_path(fca_access.nodes[index]).c_str(), O_RDONLY);
    if (fd > 0) {
        fca_access.node_fd[index] = fd;
        fca_access.last_fd = fd;
    }
    return fd;
}

// Sets what the commands have in common; the callers' switches then place unit and parameters. The
// length goes high byte first into the header, so 1024 becomes 0x04, 0x00, and in full into
// blk.length. The command is cut to its low byte.
void fill_header(torf_passthru_block &blk, int command, std::uint32_t length, void *data) {
    std::memset(&blk, 0, sizeof blk);
    blk.header[0] = 0x26;
    blk.header[6] = static_cast<std::uint8_t>(command);
    blk.header[7] = static_cast<std::uint8_t>(length >> 8);
    blk.header[8] = static_cast<std::uint8_t>(length);
    blk.length = length;
    blk.data = addr(data);
    blk.type = 0x26;
}

}  // namespace

// Lays out a request: command, unit, direction, four parameter bytes at 3 to 6, and the length at
// 7 to 10 in the machine's own byte order. The length is copied bytewise because offset 7 is not
// aligned; readers have to fetch it the same way.
fca_request fca_make_request(int command, int unit, int direction, const std::uint8_t params[4], std::uint32_t length) {
    fca_request r;
    r.b[0] = static_cast<std::uint8_t>(command);
    r.b[1] = static_cast<std::uint8_t>(unit);
    r.b[2] = static_cast<std::uint8_t>(direction);
    if (params) std::memcpy(r.b + 3, params, 4);
    std::memcpy(r.b + 7, &length, 4);
    return r;
}

// Returns 1 when the node is taken and 0 when it is refused. Both limits are checked first, so the
// copy below fits with its NUL.
int fca_add_node(const char *name) {
    if (fca_access.node_count >= FCA_MAX_NODES) {
        log_message(stderr, "%s: too many controller nodes, %s not used\n", fca_program, name);
        return 0;
    }
    if (std::strlen(name) > FCA_NODE_NAME_SIZE - 1) {
        log_message(stderr, "%s: controller node name too long, %s not used\n", fca_program, name);
        return 0;
    }
    std::strcpy(fca_access.nodes[fca_access.node_count++], name);
    return 1;
}

// Closes the kept descriptors and returns the state to its defaults. Handles opened earlier still
// hold the old descriptor numbers and must not be used afterwards.
void fca_access_reset() {
    for (int &fd : fca_access.node_fd)
        if (fd > 0) devio_close(fd);
    fca_access = fca_access_state{};
}

// Zeroed memory, at least one byte, so that a null pointer means failure even for size 0.
int fca_alloc(std::size_t size, void **out) {
    *out = std::calloc(1, size ? size : 1);
    return *out ? 0 : -1;
}

int fca_free(void *p) {
    if (p) std::free(p);
    return 0;
}

void release_fca_handle(fca_handle *h) { delete h; }

// Opens a node and finds out which driver answers, which sets the handle's kind, slot and logical
// controller. Returns 0 with a handle in *out, or -1 or an errno value with *out null, so callers
// should test for nonzero, not for a negative result.
int OpenFcaHostCntrlHandle(int index, fca_handle **out) {
    *out = nullptr;
    fca_handle *h = new (std::nothrow) fca_handle;
    if (!h) return -1;
    int fd = node_descriptor(index);
    if (node_named(index) && fd <= 0) {
        log_message(stderr, " Controller Not Found\n");
        delete h;
        return -1;
    }
    h->index = index;
    h->kind = FCA_KIND_OPENING;
    char name[TORF_NAME_SIZE] = {};
    int rc = torf_ioctl(fd, TORF_IOC_DRIVER_NAME, index, 0, name);
    name[TORF_NAME_SIZE - 1] = 0;
    // A failed query counts as not ciss, so such a node is tried as a torf controller next.
    if (rc < 0 || errno != 0 || std::strcmp(name, "ciss") != 0) {
        std::uint8_t info[TORF_NODE_INFO_SIZE] = {};
        torf_ioctl(fd, TORF_IOC_NODE_INFO, index, 0, info);
        if (errno != 0) {
            int e = errno;
            log_message(stderr, "OpenFcaHostCntrlHandle: torf_ioctl error %d\n", e);
            delete h;
            return e;
        }
        std::memcpy(&h->slot, info + TORF_NODE_SLOT, 4);
        h->kind = FCA_KIND_TORF;
        // A torf controller is addressed by its node index, a ciss one by the instance number its
        // driver reports. Later calls must therefore use lc, not index.
        h->lc = index;
    } else {
        h->ciss = 1;
        h->kind = FCA_KIND_CISS;
        std::uint16_t instance = 0;
        if (torf_ioctl(fd, TORF_IOC_NODE_INFO, index, 0, &instance) < 0 || errno != 0) {
            log_message(stderr, "Device Instance not found \n");
            delete h;
            return -1;
        }
        std::uint8_t slot[TORF_SLOT_ANSWER_SIZE] = {};
        if (torf_ioctl(fd, TORF_IOC_SLOT_INFO, instance, 0, slot) < 0 || errno != 0) {
            log_message(stderr, "Controller slot not found \n");
            delete h;
            return -1;
        }
        std::uint32_t board;
        std::uint16_t s;
        std::memcpy(&board, slot + TORF_SLOT_BOARD, 4);
        std::memcpy(&s, slot + TORF_SLOT_SLOT, 2);
        // For this board id bit 0x40 is set in the slot number: slot 3 is kept as 0x43.
        h->slot = board == 0x59CC409Du ? (s | 0x40u) : s;
        h->lc = instance;
    }
    h->fd = fd;
    h->box = 0;
    fca_access.current_lc = h->lc;
    fca_access.current_box = 0;
    *out = h;
    return 0;
}

// Opens a box on a controller. For torf it takes the first box from the given number upwards that
// answers a probe, so the handle's box may be higher than asked; for ciss the number is stored
// without a probe.
int OpenFcaBoxHandle(fca_handle *controller, int box, fca_handle **out) {
    fca_access.torf_mode = 1;
    *out = nullptr;
    if (!controller) return -1;
    fca_access.current_lc = controller->lc;
    fca_access.current_box = box;
    if (controller->kind == FCA_KIND_CISS) {
        fca_handle *h = nullptr;
        // The new handle comes from a full controller open, so it has its own copy of the fields
        // and the caller's handle can be released separately.
        if (OpenFcaHostCntrlHandle(controller->index, &h) != 0 || !h) return -1;
        h->box = box;
        h->ciss = controller->ciss;
        *out = h;
        return 0;
    }
    if (!node_named(controller->index)) {
        log_message(stderr, "OpenFcaBoxHandle:No Fibre channel card Found\n");
        return -1;
    }
    int fd = controller->fd;
    std::uint8_t info[TORF_NODE_INFO_SIZE] = {};
    if (torf_ioctl(fd, TORF_IOC_NODE_INFO, controller->lc, 0, info) < 0 || errno != 0) {
        log_message(stderr, "FCA controller not responding\n");
        return -1;
    }
    const int count = info[TORF_NODE_BOXES];
    if (box == count) return -1;
    int found = -1;
    // With 4 boxes and a start of 1, a silent box 1 and an answering box 2 give a handle for box
    // 2. A start past the last box leaves found at -1.
    for (int b = box; b < count; ++b) {
        std::uint8_t probe[TORF_PROBE_SIZE] = {};
        torf_ioctl(fd, TORF_IOC_BOX_PROBE, controller->lc, b, probe);
        if (errno == 0) {
            found = b;
            break;
        }
    }
    if (found < 0) return -1;
    fca_handle *h = new (std::nothrow) fca_handle;
    if (!h) return -1;
    h->fd = fd;
    h->index = controller->index;
    h->lc = controller->lc;
    h->box = found;
    h->slot = controller->slot;
    h->kind = controller->kind;
    fca_access.current_box = found;
    log_message(stderr, "The value of ulPort in fcauwlow.c is %d\n", controller->lc);
    *out = h;
    return 0;
}

// Sends a drive command in one of two forms. Until torf_mode is set, the code goes unchanged into
// a controller information request; afterwards it is unpacked into a pass-through block for the
// current controller and box.
int torf_drive_info(int fd, std::uint32_t code, void *buffer, std::uint32_t length) {
    if (!fca_access.torf_mode) {
        torf_cntlr_info_request req{code, addr(buffer), length};
        errno = 0;
        return devio_ioctl(fd, TORF_IOC_CNTLR_INFO, &req);
    }
    // The unit sits in the top byte and the command in the low 12 bits: 0x03000012 is command 0x12
    // for unit 3.
    const int command = code & 0xFFF;
    const int unit = code >> 24;
    torf_passthru_block blk;
    fill_header(blk, command, length, buffer);
    switch (command) {
    case 0x10:
    case 0x12:
    case 0x50: blk.header[1] = unit; blk.unit = unit; break;
    case 0x11:
    case 0xA3: break;
    case 0x15: blk.header[5] = unit; blk.unit = unit; break;
    case 0x65: blk.header[5] = unit; break;
    case 0xA7:
    case 0xA9:
        // These two transfer no data, so the length set by fill_header is taken out of the header
        // and the block.
        blk.header[7] = blk.header[8] = 0;
        blk.length = 0;
        blk.header[0] = 0x27;
        break;
    case 0xA8: blk.header[4] = unit == 1 ? 1 : 0; break;
    case 0xC1:
    // Needed for 0x168, whose low byte alone would leave 0x68 in the header.
    case 0x168: blk.header[6] = 0xC1; break;
    case 0xE0:
        blk.header[1] = unit;
        blk.unit = unit;
        blk.header[0] = 0x27;
        blk.type = 0x27;
        break;
    case 0x62:
    case 0xC2:
        blk.header[0] = 0x27;
        blk.type = 0x27;
        break;
    default:
        log_message(stderr, "torfdiag: Unsupported bmic code [%x]\n", code & 0xFF);
        return -1;
    }
    return torf_ioctl(fd, TORF_IOC_PASSTHRU, fca_access.current_lc, fca_access.current_box, &blk);
}

// Sends an array command to the handle's box. The torf path works on a copy of the request and on
// its own transfer buffer, so the caller's buffer stays untouched when the command fails. The
// buffer must hold the length given in the request.
int FcaPassthrough(fca_handle *h, fca_request *request, void *buffer) {
    if (!h) return -1;
    if (h->kind == FCA_KIND_CISS) {
        fca_access.current_lc = h->lc;
        fca_access.current_box = h->box;
        std::uint32_t length;
        std::memcpy(&length, request->b + 7, 4);
        // A longer transfer would lose its upper bits in the header's 16-bit field, so it is
        // refused before anything is sent.
        if (length > kMaxTransfer) {
            log_message(stderr, "FcaPassthrough: cmd = x%x length %u too long\n", request->b[0], length);
            return -1;
        }
        return ciss_array_command(h, request, buffer, h->lun);
    }
    fca_access.current_lc = h->lc;
    fca_access.current_box = h->box;
    fca_request r = *request;
    const int command = r.b[0];
    std::uint32_t length;
    std::memcpy(&length, r.b + 7, 4);
    if (length > kMaxTransfer) {
        log_message(stderr, "FcaPassthrough: cmd = x%x length %u too long\n", command, length);
        return -1;
    }
    void *transfer = nullptr;
    if (fca_alloc(length, &transfer) != 0) return -1;
    torf_passthru_block blk;
    fill_header(blk, command, length, transfer);
    switch (command) {
    case 0x10: blk.header[1] = r.b[1]; break;
    case 0x12:
    case 0x50: blk.header[1] = r.b[1]; blk.unit = r.b[1]; break;
    case 0x15: blk.header[5] = r.b[6]; blk.unit = r.b[6]; break;
    case 0x16:
        blk.header[0] = 0x27;
        blk.type = 0x27;
        // Of the commands placed here, this one alone carries the caller's data to the device. A
        // null buffer sends zeros.
        if (buffer) std::memcpy(transfer, buffer, length);
        break;
    case 0xA0:
        blk.header[2] = r.b[3]; blk.header[3] = r.b[4]; blk.header[4] = r.b[5];
        blk.unit = r.b[3];
        break;
    case 0xA2: blk.header[2] = r.b[3]; blk.unit = r.b[3]; break;
    case 0xA3:
        blk.header[1] = r.b[1]; blk.header[2] = r.b[3]; blk.header[3] = r.b[4];
        blk.header[4] = r.b[5]; blk.header[5] = r.b[6];
        break;
    case 0xA4:
        for (int i = 0; i < 4; ++i) blk.header[2 + i] = r.b[3 + i];
        blk.unit = r.b[3];
        break;
    case 0xD0: blk.header[5] = 1; break;
    case 0x65: blk.header[4] = r.b[5]; blk.header[5] = r.b[6]; break;
    default: break;
    }
    // Command 0x50 is preceded by a 0x12 query for the same unit, and it is not sent if that query
    // fails or its first byte is 2, meaning no logical drives.
    if (command == 0x50) {
        std::uint8_t status[1024] = {};
        int rc = torf_drive_info(h->fd, (std::uint32_t(r.b[1]) << 24) | 0x12, status, sizeof status);
        // the check's own command moved the current box along with it
        fca_access.current_lc = h->lc;
        fca_access.current_box = h->box;
        if (rc < 0) {
            log_message(stderr, "ioctl: Can't identify logical status");
            fca_free(transfer);
            return -1;
        }
        if (status[0] == 2) {
            log_message(stderr, "ioctl: No Logical Drives configured\n");
            fca_free(transfer);
            return -1;
        }
    }
    int rc = torf_ioctl(h->fd, TORF_IOC_PASSTHRU, h->lc, h->box, &blk);
    // Command 0x15 counts as done even when the ioctl fails; the buffer then receives what the
    // zeroed transfer area holds.
    if (rc >= 0 || command == 0x15) {
        if (buffer && length) std::memcpy(buffer, transfer, length);
        fca_free(transfer);
        return 0;
    }
    bool known = false;
    for (const auto &k : fca_access.error_keys)
        if (k.command == command && k.fd == h->fd && k.lc == h->lc && k.box == h->box) known = true;
    // A failure is logged once for each combination of command, descriptor, controller and box,
    // which keeps a polling agent from filling the log. After 255 combinations new ones are no
    // longer logged.
    if (!known && fca_access.error_keys.size() < 255) {
        fca_access.error_keys.push_back({command, h->fd, h->lc, h->box});
        log_message(stderr, "FcaPassthrough: torf_ioctl error: cmd = x%x fd=%d lc =%d node=%d\n", command, h->fd,
                    h->lc, h->box);
    }
    fca_free(transfer);
    return rc;
}

// Sends a raw SCSI command. On the torf path the request must be at least 18 bytes: 16 of command
// descriptor block, then the direction and the unit.
int FcaScsiPassthrough(fca_handle *h, std::uint8_t *request, std::uint32_t size, void *buffer) {
    if (!h) return -1;
    if (h->kind == FCA_KIND_CISS) return ciss_scsi_command(h, request, size, buffer, h->lun);
    if (size > kMaxTransfer) {
        log_message(stderr, "FcaScsiPassthrough: length %u too long\n", size);
        return -1;
    }
    void *transfer = nullptr;
    if (fca_alloc(size, &transfer) != 0) return -1;
    torf_passthru_block blk;
    std::memset(&blk, 0, sizeof blk);
    std::memcpy(blk.header, request, 16);
    blk.direction = request[16];
    blk.unit = request[17];
    blk.length = size;
    blk.data = addr(transfer);
    blk.type = 0x26;
    fca_access.current_lc = h->lc;
    fca_access.current_box = h->box;
    const bool failed = torf_ioctl(h->fd, TORF_IOC_PASSTHRU, h->lc, h->box, &blk) < 0;
    if (failed && !fca_access.scsi_error_logged) {
        // One message serves all handles until fca_access_reset clears the flag.
        fca_access.scsi_error_logged = true;
        log_message(stderr, "FcaScsiPassthrough: torf_ioctl call error\n");
    }
    // A failed command still hands back its all-zero buffer; the result
    // tells it from an answer of zeros.
    if (buffer && size) std::memcpy(buffer, transfer, size);
    fca_free(transfer);
    return failed ? -1 : 0;
}

// Finds the next controller after the given one, or the first when it is null, passing over nodes
// that do not open. The result is 0 at the end of the list too, so the caller must look at *out.
// index and slot may be null and are left alone when nothing is found.
int next_fca_controller(fca_handle *after, fca_handle **out, int *index, std::uint32_t *slot) {
    fca_access.torf_mode = 1;
    *out = nullptr;
    for (int i = after ? after->index + 1 : 0; i < fca_access.node_count; ++i) {
        fca_handle *h = nullptr;
        if (OpenFcaHostCntrlHandle(i, &h) == 0 && h) {
            *out = h;
            if (index) *index = i;
            if (slot) *slot = h->slot;
            return 0;
        }
    }
    return 0;
}

// Finds the next box that opens, responds and identifies itself. A null *out with result 0 means
// the walk is over; -1 means no controller or one that does not answer. A buffer, if given, must
// hold 1024 bytes.
int next_fca_box(fca_handle *controller, fca_handle *previous, fca_handle **out, int *box, void *buffer, int *retry) {
    *out = nullptr;
    if (!controller) return -1;
    // The start is worked out before the restart flag is cleared below, or a requested restart
    // would be lost.
    int start = (!previous || fca_access.restart) ? 0 : previous->box + 1;
    if (controller->kind == FCA_KIND_CISS) return next_ciss_box(controller, previous, out, box, buffer, retry);
    fca_access.restart = 0;
    // The box count is asked for once and reused while the walk stays on the same controller, so a
    // changed count is not noticed until another controller or a reset comes between.
    if (controller->lc != fca_access.cached_lc) {
        std::uint8_t info[TORF_NODE_INFO_SIZE] = {};
        if (torf_ioctl(controller->fd, TORF_IOC_NODE_INFO, controller->lc, 0, info) < 0 || errno != 0) {
            log_message(stderr, "FCA controller not responding\n");
            return -1;
        }
        fca_access.cached_lc = controller->lc;
        fca_access.cached_boxes = info[TORF_NODE_BOXES];
    }
    for (int b = start; b < fca_access.cached_boxes; ++b) {
        fca_handle *h = nullptr;
        if (OpenFcaBoxHandle(controller, b, &h) != 0 || !h) continue;
        // Opening may have skipped silent boxes. Moving b along keeps the loop from trying the
        // same box again: if 1 opened box 2, the next round starts at 3.
        b = h->box;
        if (fca_box_responds(h)) {
            if (buffer) std::memset(buffer, 0, 1024);
            if (fca_box_identify(h, buffer, retry) == 0) {
                *out = h;
                if (box) *box = h->box;
                return 0;
            }
        }
        // A box that fails either check gives its handle back here; a successful one passes to the
        // caller above.
        release_fca_handle(h);
    }
    return 0;
}

int fca_controller_identify(fca_handle *controller, fca_host_record *record, int flag) {
    if (!controller) return -1;
    std::uint8_t info[TORF_NODE_INFO_SIZE] = {};
    torf_ioctl(controller->fd, TORF_IOC_NODE_INFO, controller->lc, 0, info);
    // 6 is ENXIO, no such device. Other errors do not end the call, and info then keeps the zeros
    // it started with.
    if (errno == 6) {
        log_message(stderr, "errno = %d lc = %d\n", errno, controller->lc);
        return -1;
    }
    // With any other flag, or without a record, the call is only a test that the controller is
    // there.
    if (flag != 1 || !record) return 0;
    if (controller->kind == FCA_KIND_CISS) {
        record->model = 1;
        record->state = 2;
        record->ciss = 1;
        static const std::uint8_t controller_lun[8] = {};
        ciss_world_wide_names(controller, controller_lun, record->wwn, record->wwn2);
        return 0;
    }
    // The board id is stored high byte first: the bytes 59 CC A0 EC give 0x59CCA0EC, model 2. An
    // unknown id is logged and takes model 1, the same value as a ciss controller.
    const std::uint32_t id = std::uint32_t(info[8]) << 24 | std::uint32_t(info[9]) << 16 |
                             std::uint32_t(info[10]) << 8 | info[11];
    switch (id) {
    case 0x59CC7200u: record->model = 3; break;
    case 0x59CCA0ECu: record->model = 2; break;
    case 0x59CCA0FCu: record->model = 4; break;
    default:
        log_message(stderr, "Unknown controller 0x%x\n", id);
        record->model = 1;
    }
    record->state = 2;
    hex_text(record->wwn, info + TORF_NODE_WWN, 8);
    return 0;
}

// The probe's result is ignored because torf_ioctl clears errno first, so a zero errno means that
// it went through. The first byte must then be 1, 2 or 3.
int fca_box_responds(fca_handle *box) {
    if (!box) return 0;
    if (box->kind == FCA_KIND_CISS) return ciss_box_responds(box);
    std::uint8_t probe[TORF_PROBE_SIZE] = {};
    torf_ioctl(box->fd, TORF_IOC_BOX_PROBE, box->lc, box->box, probe);
    return errno == 0 && probe[0] >= 1 && probe[0] <= 3;
}

int fca_box_identify(fca_handle *box, void *buffer1024, int *retry) {
    fca_request r = fca_make_request(0x66, 0, 0, nullptr, 1024);
    int rc = FcaPassthrough(box, &r, buffer1024);
    if (retry) {
        const int key = r.b[14] & 0x0F, asc = r.b[24], ascq = r.b[25];
        *retry = rc != 0 && ((key == 2 && asc == 4 && ascq == 1) || (key == 6 && asc == 0x29)) ? 1 : 0;
    }
    return rc;
}

int fca_box_command_d0(fca_handle *box, void *buffer512) {
    // The 1 lands in request byte 6. On the torf path FcaPassthrough sets header byte 5 to 1 for
    // this command by itself.
    const std::uint8_t params[4] = {0, 0, 0, 1};
    fca_request r = fca_make_request(0xD0, 0, 0, params, 512);
    return FcaPassthrough(box, &r, buffer512);
}

int fca_box_status_d0(fca_handle *box, void *buffer512) {
    if (!box) return -1;
    // A ciss box reports success without a command, so the buffer keeps whatever the caller had in
    // it.
    if (box->kind == FCA_KIND_CISS) return 0;
    return fca_box_command_d0(box, buffer512);
}

// Splits the ciss address of a box: 0x41000005 gives 1 from the low six bits of the top byte and 5
// from the lowest byte. Handles of other kinds get -1 and leave out unchanged.
int fca_box_address(fca_handle *box, std::uint8_t out[3]) {
    if (!box || box->kind != FCA_KIND_CISS) return -1;
    out[0] = (box->ciss_box >> 24) & 0x3F;
    out[1] = box->ciss_box & 0xFF;
    out[2] = 0;
    return 0;
}

// Makes the next box walk begin at box 0 whatever previous handle it is given, and the discovery
// sequence begin again at 1.
void set_box_restart() {
    fca_access.restart = 1;
    fca_access.sequence = 0;
}

void clear_box_restart() { fca_access.restart = 0; }

int next_discovery_sequence(int list_type) {
    if (list_type != 1) return 0;
    return ++fca_access.sequence;
}

// Stores the head when set is nonzero and returns the one now kept, so one function both writes
// and reads it. List types other than 1 give null and change nothing.
void *fca_list_head(int list_type, void *head, int set) {
    if (list_type != 1) return nullptr;
    if (set) fca_access.list_head = head;
    return fca_access.list_head;
}

// Reads at most n bytes, stops at a NUL and then drops trailing spaces, so "AB  " becomes "AB".
// Leading spaces stay.
std::string fca_field_text(const std::uint8_t *b, int at, int n) {
    std::string s;
    for (int i = 0; i < n && b[at + i]; ++i) s += char(b[at + i]);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// out must hold two characters for each byte and a NUL, 17 for eight bytes. 0x0A, 0xFF becomes
// "0AFF"; a count of 0 gives an empty string.
char *hex_text(char *out, const std::uint8_t *bytes, int count) {
    out[0] = 0;
    for (int i = 0; i < count; ++i) std::sprintf(out + 2 * i, "%02X", bytes[i]);
    return out;
}

char *hex_text_or_empty(char *out, const std::uint8_t *bytes, int count) {
    hex_text(out, bytes, count);
    // Sixteen zeros match an eight-byte field, so an unset name of that size becomes empty; zeros
    // of another length stay as digits.
    if (std::strcmp(out, "0000000000000000") == 0) out[0] = 0;
    return out;
}

// Writes the count first and then the numbers of the set bits. Map 0x5 with base 1 gives 2, 1, 3.
// list needs room for maximum + 1 bytes, and set bits beyond the maximum are dropped.
void bitmap_to_list(std::uint8_t *list, std::uint32_t map, int maximum, int base) {
    int n = 0;
    for (int i = 0; i < 32 && n < maximum; ++i)
        if (map & (1u << i)) list[1 + n++] = static_cast<std::uint8_t>(base + i);
    list[0] = static_cast<std::uint8_t>(n);
}
