// vokfcad's CISS box path: storage boxes behind a ciss adapter are found by
// the adapter's physical LUN report and INQUIRY, and every array and SCSI
// command reaches a box as a CISS command through the ciss pass-through.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "agents/storage/fca/fca_objects.h"
#include "framework/log.h"
#include "platform/devio/devio.h"
#include "vnl/fca_known_boxes.h"
#include "vnl/torf.h"
#include "vnl/yeb.h"
#include "vnl/byte_fields.h"

namespace {

// The ioctl blocks carry 32-bit addresses, so anything passed here must have an address that fits.
std::uint32_t addr(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

constexpr std::uint8_t kControllerLun[8] = {};

// Holds the request in the layout that FcCissPassthrough reads back: the LUN at 16, the command
// bytes at 24, their count at 48 and the direction at 49, nonzero for a write. The rest stays
// zero.
struct ciss_request {
    std::uint8_t b[FCA_CISS_REQUEST_SIZE] = {};
    ciss_request(const std::uint8_t lun[8], int command_length, int direction) {
        std::memcpy(b + 16, lun, 8);
        b[48] = static_cast<std::uint8_t>(command_length);
        b[49] = static_cast<std::uint8_t>(direction);
    }
    std::uint8_t *cdb() { return b + 24; }
};

}  // namespace

// Copies the request into a driver block, wraps that in an ioctl header and issues it on the
// handle's descriptor. Returns 0, -1 for a refused call, an allocation error or the errno of the
// ioctl. Both blocks are freed on every way out after they are allocated.
int FcCissPassthrough(fca_handle *h, const void *request, std::uint32_t length, void *buffer,
                      std::uint32_t *length_out) {
    if (!h || h->kind != FCA_KIND_CISS || !request) return -1;
    if (length > 0xFFFF) {   // the block's length field holds 16 bits
        log_message(stderr, "FcCissPassthrough: length %u too long\n", length);
        return -1;
    }
    void *header_mem = nullptr, *block_mem = nullptr;
    if (int rc = fca_alloc(sizeof(hba_ioctl_block), &header_mem); rc != 0) return rc;
    if (int rc = fca_alloc(sizeof(ciss_passthru_request), &block_mem); rc != 0) {
        fca_free(header_mem);
        return rc;
    }
    auto *header = static_cast<hba_ioctl_block *>(header_mem);
    auto *block = static_cast<ciss_passthru_request *>(block_mem);
    const auto *r = static_cast<const std::uint8_t *>(request);
    std::memcpy(block->lun, r + 16, 8);
    std::memcpy(block->cdb, r + 24, 16);
    block->header_length = r[48];
    block->zero1 = 10;
    block->direction = r[49] ? 1 : 0;
    block->buffer = addr(buffer);
    block->length = static_cast<std::uint16_t>(length);
    header->controller = h->lc;
    header->length = static_cast<std::int32_t>(CISS_REQUEST_SIZE);
    header->data = addr(block);
    const int code = block->cdb[6];   // block byte 14: the array command code
    int result = 0;
    // While performance monitoring is on, these two commands are refused with -1 and never reach
    // the driver.
    if (fca_access.performance_monitoring && (code == 0xA0 || code == 0xA4)) {
        result = -1;
    } else {
        errno = 0;
        const int rc = devio_ioctl(h->fd, TORF_IOC_CISS_PASSTHRU, header);
        // errno is saved at once, before another library call can change it.
        const int e = errno;
        // a failed ioctl whose status byte stays 0 is taken as a success
        if (rc == -1 && code != 0x15 && block->zero2 == 1 && code != 0 && code != 0xA2) {
            // The index is checked because it serves only to name the node in the log; a handle
            // outside the table logs an empty name.
            const char *node = h->index >= 0 && h->index < fca_access.node_count ? fca_access.nodes[h->index] : "";
            log_message(stderr, "FcCissPassthrough: Ioctl error for cmd %x is %d for %s\n", code, e, node);
            result = e;
        } else if (length_out) {
            *length_out = length;
        }
    }
    fca_free(block_mem);
    fca_free(header_mem);
    return result;
}

// length is both input and output: it gives the buffer size and, on success, comes back as the
// size asked for, not as a count of bytes received. It has one byte in the command, so it must not
// exceed 255. A nonzero page asks for that vital product data page.
int ciss_inquiry(fca_handle *h, const std::uint8_t lun[8], int page, std::uint32_t *length, void *buffer, int *error) {
    ciss_request r(lun, 6, 0);
    std::uint8_t *c = r.cdb();
    c[0] = 0x12;
    c[1] = page ? 1 : 0;
    c[2] = static_cast<std::uint8_t>(page);
    c[4] = static_cast<std::uint8_t>(*length);
    const int rc = FcCissPassthrough(h, r.b, *length, buffer, length);
    if (error) *error = rc != 0;
    return rc;
}

// Repacks an array request into a 10-byte command: byte 0 of the request is the command code, byte
// 2 the write flag and bytes 7 to 10 the length.
int ciss_array_command(fca_handle *h, fca_request *request, void *buffer, const std::uint8_t lun[8]) {
    if (!h || !request) return -1;
    const std::uint8_t *q = request->b;
    std::uint32_t length;
    std::memcpy(&length, q + 7, 4);
    ciss_request r(lun, 10, q[2] ? 1 : 0);
    std::uint8_t *c = r.cdb();
    c[0] = q[2] ? 0x27 : 0x26;
    c[1] = q[1];
    std::memcpy(c + 2, q + 3, 4);
    // FcCissPassthrough reads the code back from this position for its monitoring and error tests,
    // so it must stay at byte 6.
    c[6] = q[0];
    // The length goes in high byte first: 1024 gives 4 and 0. Lengths that need more than these 16
    // bits are refused by FcCissPassthrough.
    c[7] = static_cast<std::uint8_t>(length >> 8);
    c[8] = static_cast<std::uint8_t>(length);
    return FcCissPassthrough(h, r.b, length, buffer, nullptr);
}

int ciss_scsi_command(fca_handle *h, const std::uint8_t *request, std::uint32_t size, void *buffer,
                      const std::uint8_t lun[8]) {
    if (!h || !request) return -1;
    // Byte 15 of the request is the command length, not part of the command, which is why only 15
    // bytes are copied.
    ciss_request r(lun, request[15], 0);
    std::memcpy(r.cdb(), request, 15);
    return FcCissPassthrough(h, r.b, size, buffer, nullptr);
}

int ciss_box_identify(fca_handle *h, const std::uint8_t lun[8], void *buffer1024, int *retry) {
    // the CISS form returns no sense data, so there is nothing to retry on
    if (retry) *retry = 0;
    fca_request r = fca_make_request(0x66, 0, 0, nullptr, 1024);
    return ciss_array_command(h, &r, buffer1024, lun);
}

int is_known_box(const std::uint8_t *inquiry) {
    // The low five bits of the first INQUIRY byte are the device type, and 0x0C is a storage array
    // controller. A zeroed answer fails here, so a buffer the device never filled is not taken for
    // a box.
    if ((inquiry[0] & 0x1F) != 0x0C) return 0;
    // Vendor and product are compared without regard to case and only over the table's lengths, so
    // a longer product name that starts with a listed one also matches.
    for (const fca_known_box &k : fca_known_boxes)
        if (strncasecmp(reinterpret_cast<const char *>(inquiry + 8), k.vendor, std::size_t(k.vendor_length)) == 0 &&
            strncasecmp(reinterpret_cast<const char *>(inquiry + 16), k.product, std::size_t(k.product_length)) == 0)
            return 1;
    return 0;
}

// Uses the LUN kept in the box handle, so next_ciss_box must have filled it in. A null handle or a
// failed command counts as no response.
int ciss_box_responds(fca_handle *box) {
    if (!box) return 0;
    constexpr std::uint32_t kLength = 28;
    ciss_request r(box->lun, 13, 0);
    std::uint8_t *c = r.cdb();
    c[0] = 0xC0;
    c[1] = 1;
    c[8] = static_cast<std::uint8_t>(kLength >> 24);
    c[9] = static_cast<std::uint8_t>(kLength >> 16);
    c[10] = static_cast<std::uint8_t>(kLength >> 8);
    std::uint8_t answer[kLength] = {};
    if (FcCissPassthrough(box, r.b, kLength, answer, nullptr) != 0) return 0;
    return answer[6] == 0 || answer[6] == 2;
}

int ciss_world_wide_names(fca_handle *h, const std::uint8_t lun[8], char *first, char *second) {
    std::uint8_t page[40] = {};
    std::uint32_t length = sizeof page;
    int error = 0;
    // Byte 3 counts what follows the 4-byte header, so 24 is the least that reaches the end of the
    // second name at byte 27.
    if (ciss_inquiry(h, lun, 0xC0, &length, page, &error) != 0 || error || page[3] < 24) return -1;
    // A name whose length byte is not 8 leaves the caller's text untouched, and the call still
    // returns 0; callers should set both texts beforehand.
    if (first && page[7] == 8) hex_text_or_empty(first, page + 8, 8);
    if (second && page[19] == 8) hex_text_or_empty(second, page + 20, 8);
    return 0;
}

// Finds the next known box that answers an identify, keeping the report and its position in the
// adapter handle between calls. The end of the list is not an error: it returns 0 with address all
// zero.
int ciss_report_walk(fca_handle *c, int restart, std::uint8_t address[8], void *identify1024, int *retry) {
    std::memset(address, 0, 8);
    if (retry) *retry = 0;
    if (!c) return -1;
    if (restart || c->report.empty()) {
        c->report.clear();
        c->report_entries = c->report_next = 0;
        std::vector<std::uint8_t> report(FCA_CISS_REPORT_SIZE, 0);
        ciss_request r(kControllerLun, 12, 0);
        std::uint8_t *cdb = r.cdb();
        cdb[0] = 0xC3;
        cdb[6] = static_cast<std::uint8_t>(FCA_CISS_REPORT_SIZE >> 24);
        cdb[7] = static_cast<std::uint8_t>(FCA_CISS_REPORT_SIZE >> 16);
        cdb[8] = static_cast<std::uint8_t>(FCA_CISS_REPORT_SIZE >> 8);
        cdb[9] = static_cast<std::uint8_t>(FCA_CISS_REPORT_SIZE);
        // On failure the stored report is still empty, so the next call asks the adapter again
        // even without restart.
        if (int rc = FcCissPassthrough(c, r.b, FCA_CISS_REPORT_SIZE, report.data(), nullptr); rc != 0) return rc;
        // a list length past the buffer counts only the entries the buffer holds
        const std::uint32_t entries = be32(report.data()) / 8;
        c->report_entries = entries > std::uint32_t(FCA_CISS_REPORT_MAX_ENTRIES) ? FCA_CISS_REPORT_MAX_ENTRIES
                                                                                 : int(entries);
        c->report = std::move(report);
    }
    while (c->report_next < c->report_entries) {
        // Entries begin after the 8-byte report header. The position moves on before the checks,
        // so a skipped entry is not tried again and the next call starts after the box returned by
        // this one.
        const std::uint8_t *entry = c->report.data() + 8 + 8 * c->report_next++;
        if ((le32(entry, 0) & 0xC0000000u) != 0xC0000000u || le32(entry, 4) != 0) continue;
        std::uint8_t inquiry[96] = {};
        std::uint32_t length = sizeof inquiry;
        int error = 0;
        if (ciss_inquiry(c, entry, 0, &length, inquiry, &error) != 0 || error || !is_known_box(inquiry)) continue;
        // Cleared for each candidate, so data from an earlier box that failed cannot show up in
        // the result.
        if (identify1024) std::memset(identify1024, 0, 1024);
        // A box that cannot be identified is passed over and does not end the walk.
        if (ciss_box_identify(c, entry, identify1024, retry) != 0) continue;
        std::memcpy(address, entry, 8);
        return 0;
    }
    return 0;
}

// previous matters only by being null or not: null starts a new report, anything else continues
// from the position kept in controller. At the end of the list it returns 0 with a null *out and
// leaves *box as it was.
int next_ciss_box(fca_handle *controller, fca_handle *previous, fca_handle **out, int *box, void *buffer, int *retry) {
    *out = nullptr;
    std::uint8_t address[8];
    if (int rc = ciss_report_walk(controller, previous == nullptr, address, buffer, retry); rc != 0) return rc;
    static const std::uint8_t none[8] = {};
    if (std::memcmp(address, none, 8) == 0) return 0;
    // The first four address bytes, read low byte first, serve as the box number for opening the
    // handle and for the caller.
    const std::uint32_t word = le32(address, 0);
    fca_handle *h = nullptr;
    if (OpenFcaBoxHandle(controller, static_cast<int>(word), &h) != 0 || !h) return -1;
    // The address is stored in the new handle so that later commands can be sent to this box.
    h->ciss_box = word;
    std::memcpy(h->lun, address, 8);
    *out = h;
    if (box) *box = static_cast<int>(word);
    return 0;
}
