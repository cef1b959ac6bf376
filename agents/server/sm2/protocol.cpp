// voksm2d's packet exchange with the board through /dev/rcard: sending with
// its retries and resets, the interface switches, and the status writes.
#include "agents/server/sm2/sm2_objects.h"

#include "framework/log.h"
#include "platform/devio/devio.h"
#include "vnl/byte_fields.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Counts all calls, the first one included.
constexpr int kTries = 5;

std::uint32_t addr(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }
// The reverse of addr: gets back from the 32-bit address in an ioctl header to the buffer.
std::uint8_t *at(std::uint32_t a) { return reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(a)); }

// The ioctl, again while the driver answers EBUSY; 0 or -1 with errno.
int ioctl_tries(int fd, int cmd, void *arg) {
    int r = -1;
    for (int n = 0; n < kTries; ++n) {
        r = devio_ioctl(fd, cmd, arg);
        // errno is looked at only after a failure; an error other than EBUSY ends the tries at
        // once.
        if (r == 0 || errno != EBUSY) break;
    }
    return r;
}

// A NIC statistics answer marked good (62 at 8) in an answer buffer.
bool nic_stats_mark(const KCB_IOCTL_HEADER *h) {
    // At least 12 bytes are needed because the mark is a 4-byte word at offset 8. Only the low 16
    // bits of the header's length field count.
    if (!h || !h->answer || (h->answer_length & 0xFFFF) < 12) return false;
    const std::uint8_t *a = at(h->answer);
    return le16(a + 4) == KCB_NIC_STATS_ANSWER && le32(a + 8) == KCB_NIC_STATS_GOOD_MARK;
}

// Reads the status record into `answer` (sm2_status_size() bytes).
int read_status(std::uint8_t *answer) { return sm2_request(KCB_CMD_GET_STATUS, answer, sm2_status_size()); }

// The request is as long as the status record and is built from the answer just read; the board's
// reply goes to a buffer of its own, leaving that answer intact.
int write_status(const std::uint8_t *answer, std::uint16_t bits, std::uint32_t clock) {
    std::vector<std::uint8_t> req(sm2_status_size());
    sm2_build_status_write(answer, bits, clock, req.data());
    std::uint8_t reply[KCB_SET_ANSWER_SIZE];
    return sm2_send(req.data(), static_cast<std::uint32_t>(req.size()), reply, sizeof reply);
}

// set_qrl_sts and clear_board_event_log: a fresh read, then the write.
int status_change(bool clear_log, std::uint16_t bits) {
    std::uint8_t answer[KCB_STATUS_BLOCK_SIZE];
    int r = read_status(answer);
    if (r == 0) {
        log_message(stderr, "voksm2d : sm2_cntrl_set():KCB_SENDPKT ioctl failed\n");
        return 0;
    }
    if (r == 2) {
        log_message(stderr, "voksm2d : KCB_SENDPKT Error Respone Packet received\n");
        return 2;
    }
    // Keeps the bits the board reports now and adds the clear request; the bits argument is not
    // used in this case.
    if (clear_log) bits = static_cast<std::uint16_t>(le16(answer + 12) | KCB_STS_CLEAR_LOG);
    r = write_status(answer, bits, 0);
    if (r == 0) log_message(stderr, "voksm2d : sm2_cntrl_set():KCB_SENDPKT ioctl failed\n");
    if (r == 2) log_message(stderr, "voksm2d : KCB_SENDPKT Error Respone Packet received\n");
    return r;
}

}  // namespace

// The size follows kcb_class, which set_smif records, so the class has to be known before the
// status record is read or written.
std::uint32_t sm2_status_size() {
    return sm2.kcb_class == 0 ? KCB_STATUS_BLOCK_SIZE_QRL : KCB_STATUS_BLOCK_SIZE;
}

// Returns 1 for success, 2 when the board answered with an error and 0 when the ioctl and both
// recovery steps failed. The recovery goes from mild to harsh: first the interface switch, then a
// full reset.
int rcard_send_packet(int fd, int cmd, KCB_IOCTL_HEADER *arg) {
    if (ioctl_tries(fd, cmd, arg) != 0) {
        if (nic_stats_mark(arg)) return 1;
        if (set_smif(1) == 1) return 1;
        return reset_card() == 1 ? 1 : 0;
    }
    if (cmd != KCB_SENDPKT || !arg) return 1;
    // An answer shorter than 12 bytes, or none, cannot hold the fields tested below and is
    // accepted as it is.
    if ((arg->answer_length & 0xFFFF) < 12 || !arg->answer) return 1;
    const std::uint8_t *a = at(arg->answer);
    // Must come before the error test, so that a marked statistics answer counts as good whatever
    // its error word holds.
    if (nic_stats_mark(arg)) return 1;
    if (le16(a + 4) == KCB_ERROR_RESPONSE || le32(a + KCB_ERROR_CODE_OFFSET) != 0) return 2;
    return 1;
}

int sm2_send(const void *request, std::uint32_t request_length, void *answer, std::uint32_t answer_length) {
    // Callers rely on this: fields the board did not fill read as zero, not as leftovers.
    std::memset(answer, 0, answer_length);
    KCB_IOCTL_HEADER h{addr(request), request_length, addr(answer), answer_length};
    return rcard_send_packet(sm2.fd, KCB_SENDPKT, &h);
}

// Sends a bare 8-byte packet, just the header with its own length and the command.
int sm2_request(std::uint16_t command, void *answer, std::uint32_t answer_length) {
    KCB_PACKET req{8, 0, command, 0};
    return sm2_send(&req, sizeof req, answer, answer_length);
}

int sm2_fetch(std::uint16_t command, void *answer, std::uint32_t answer_length) {
    int r = sm2_request(command, answer, answer_length);
    // A 1 may also follow a recovery in rcard_send_packet with the answer still all zero. Checking
    // the command word turns that into 2, so callers do not decode an empty answer.
    if (r == 1 && answer_length >= 6 && le16(static_cast<std::uint8_t *>(answer) + 4) != (command | KCB_ANSWER_BIT))
        return 2;
    return r;
}

// Reads the interface state, records the board class, then switches bits on for mode 0 or 1;
// another mode stops after recording the class. Returns 1 on success, 0 on a failed ioctl and 3
// when neither class flag is set.
int set_smif(int mode) {
    std::uint8_t info[sizeof(RCARD_SMIF_INFO)] = {};
    KCB_IOCTL_HEADER h{0, 0, addr(info), sizeof info};
    if (ioctl_tries(sm2.fd, KCB_GETSMIF, &h) != 0) {
        log_message(stderr, "voksm2d : KCB_GETSMIF ioctl failed \n");
        return 0;
    }
    std::uint32_t flags = le32(info + 8);
    // Class 1 wins when both flags are set.
    if (flags & KCB_SMIF_CLASS1) {
        sm2.kcb_class = 1;
    } else if (flags & KCB_SMIF_CLASS0) {
        sm2.kcb_class = 0;
    } else {
        log_message(stderr, "voksm2d : set_smif : invalid f/w version\n");
        return 3;
    }
    // Bits are only added to the current control word, so the ones already on stay on.
    std::uint32_t control = le32(info);
    if (mode == 0)
        control |= 0x11;
    else if (mode == 1)
        control |= 0x40;
    else
        return 1;
    KCB_IOCTL_HEADER s{addr(&control), 4, 0, 0};
    if (ioctl_tries(sm2.fd, KCB_SETSMIF, &s) != 0) {
        log_message(stderr, "voksm2d : KCB_SETSMIF ioctl failed\n");
        return 0;
    }
    return 1;
}

// Issued once, without the EBUSY tries the other calls get.
int reset_card() {
    int r = devio_ioctl(sm2.fd, KCB_RESET, nullptr);
    sm2_debug("voksm2d : Reset VKCB ioctl issued \n");
    return r == 0 ? 1 : 0;
}

// Packs a time into the layout event_date takes apart. The year is stored as its distance from
// base in 6 bits, so 2005 with base 1990 becomes 15, and base + 63 is the last year that fits.
std::uint32_t sm2_pack_time(int year, int month, int day, int hour, int minute, int second, int base) {
    return static_cast<std::uint32_t>((year - base) & 0x3F) << 26 | static_cast<std::uint32_t>(month & 0xF) << 22 |
           static_cast<std::uint32_t>(day & 0x1F) << 17 | static_cast<std::uint32_t>(hour & 0x1F) << 12 |
           static_cast<std::uint32_t>(minute & 0x3F) << 6 | static_cast<std::uint32_t>(second & 0x3F);
}

// A status write replaces the whole record, so what the board reported in a is copied back and
// only the bits and the clock come from the caller. Both a and r must span sm2_status_size()
// bytes.
void sm2_build_status_write(const std::uint8_t *a, std::uint16_t bits, std::uint32_t clock, std::uint8_t *r) {
    const std::uint32_t size = sm2_status_size();
    std::memset(r, 0, size);
    const std::uint16_t len = static_cast<std::uint16_t>(size), cmd = KCB_CMD_SET_STATUS;
    std::memcpy(r, &len, 2);
    std::memcpy(r + 4, &cmd, 2);
    // In this order: later copies overwrite earlier bytes.
    std::memcpy(r + 12, &bits, 2);
    std::memcpy(r + 14, a + 14, 2);
    std::memcpy(r + 16, a + 16, 2);
    std::memcpy(r + 17, a + 18, 4);
    std::memcpy(r + 21, a + 22, 4);
    std::memcpy(r + 26, &clock, 4);
    std::memcpy(r + 30, a + 30, 4);
    std::memcpy(r + 33, a + 34, 20);
    std::memcpy(r + 54, a + 54, 2);
    std::memcpy(r + 56, a + 56, 4);
    // Only the class 1 record goes on past offset 60; its last copy ends at byte 99.
    if (sm2.kcb_class == 1) {
        std::memcpy(r + 60, a + 60, 4);
        std::memcpy(r + 64, a + 64, 4);
        r[68] = a[68];
        std::memcpy(r + 69, a + 70, 30);
    }
}

int set_smif_time() {
    std::uint8_t answer[KCB_STATUS_BLOCK_SIZE];
    int r = read_status(answer);
    if (r == 0) {
        log_message(stderr, "voksm2d : set_smif_time failed\n");
        return 0;
    }
    if (r == 2) {
        log_message(stderr, "voksm2d : set_smif_time :Error Respone Packet received\n");
        return 2;
    }
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    std::uint32_t clock = sm2_pack_time(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 1990);
    // The bits just read go back unchanged, so only the clock is altered.
    r = write_status(answer, le16(answer + 12), clock);
    if (r == 0) {
        log_message(stderr, "voksm2d : set_smif_time() ioctl failed\n");
        return 0;
    }
    if (r == 2) {
        log_message(stderr, "voksm2d : set_smif_time : Error Respone Packet received\n");
        return 2;
    }
    return 1;
}

// Replaces the whole bits word, so a caller that wants to change one bit must start from the
// current value, as check_thresh_bit does.
int set_qrl_sts(std::uint16_t bits) { return status_change(false, bits); }

int clear_board_event_log() { return status_change(true, 0); }

// Returns 1 only when the bad login bit was set and has now been cleared. A 0 means either that
// the bit was not set or that an exchange failed; 2 is an error answer to the read.
int check_thresh_bit() {
    std::uint8_t answer[KCB_STATUS_BLOCK_SIZE];
    int r = read_status(answer);
    if (r == 0) {
        log_message(stderr, "voksm2d : check_thresh_bit:KCB_SENDPKT ioctl failed\n");
        return 0;
    }
    if (r == 2) {
        log_message(stderr, "voksm2d : check_thresh_bit :Error Respone Packet received\n");
        return 2;
    }
    std::uint16_t bits = le16(answer + 12);
    if (!(bits & KCB_STS_BAD_LOGIN)) return 0;
    if (set_qrl_sts(static_cast<std::uint16_t>(bits & ~KCB_STS_BAD_LOGIN)) == 1) return 1;
    log_message(stderr, "voksm2d : check_thresh_bit(): set_qrl_sts() failed\n");
    return 0;
}

int board_interface_status() {
    std::uint8_t answer[KCB_STATUS_BLOCK_SIZE];
    int r = read_status(answer);
    // A good answer gives 2, an error answer 1 and no answer 3.
    return r == 1 ? 2 : r == 2 ? 1 : 3;
}
