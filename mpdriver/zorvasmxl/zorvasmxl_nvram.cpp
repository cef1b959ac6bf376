// zorvasmxl's OEM NVRAM channel (command 2): firmware variables and the
// controller's IML. Every wrapper allocates its request and answer, presets
// the status to 0x88 (no answer) and copies out no more than arrived.
#include <cstring>

#include "mpdriver/zorvasmxl/zorvasmxl_health.h"

namespace zorvasmxl {

namespace {

// The wrappers below share one path: build a little-endian request whose first byte is the
// sub-type, send it through Buffers::run, then read the status from answer byte 1. This value
// stands in that byte until a usable answer replaces it, so a caller can tell silence from a
// status the controller sent.
constexpr std::uint8_t NO_ANSWER = 0x88;
constexpr std::uint16_t IML_ENTRY_MAX = 256;

std::uint16_t le16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more doesn't land in
// the sign bit of an int.
std::uint32_t le32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
// Only the low 16 bits are stored and higher bits are dropped without notice, which put32 relies
// on for its first half.
void put16(std::uint8_t *p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t *p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// A request and an answer buffer from the OS, freed on scope exit.
struct Buffers {
    // The lengths are kept beside the pointers because the OS free routine wants the size as well.
    // Either pointer may be null after construction, so ok() must be checked before run() or any
    // write to req.
    std::uint8_t *req = nullptr, *ans = nullptr;
    std::uint32_t req_len, ans_len;
    std::uint16_t got = 0;
    Buffers(std::uint32_t rq, std::uint32_t an) : req_len(rq), ans_len(an) {
        req = static_cast<std::uint8_t *>(OSPtrs.malloc(rq));
        ans = static_cast<std::uint8_t *>(OSPtrs.malloc(an));
        // Zeroing means that request bytes a wrapper doesn't set go out as 0, such as the two
        // after the entry in OsLogIMLEvent.
        if (req) std::memset(req, 0, rq);
        if (ans) std::memset(ans, 0, an);
    }
    ~Buffers() {
        if (req) OSPtrs.free(req, req_len);
        if (ans) OSPtrs.free(ans, ans_len);
    }
    bool ok() const { return req && ans; }
    // The exchange; the status byte (answer byte 1) preset to "no answer".
    int run(HEALTH_DATA *hd) {
        // This writes answer byte 1, so the answer buffer must hold at least two bytes.
        ans[1] = NO_ANSWER;
        _KCS_REQPKT pkt{};
        // Starting from 0xFF makes an exchange count as failed unless the completion code was
        // really set to 0.
        std::uint8_t cc = 0xFF;
        std::uint16_t reply = 0;
        pkt.ucNetFn = 0x36;
        pkt.ucCommand = 0x02;
        pkt.pucReqData = req;
        pkt.usReqDataLen = static_cast<std::uint16_t>(req_len);
        pkt.pucRespData = ans;
        pkt.usRespDataLen = static_cast<std::uint16_t>(ans_len);
        pkt.pusReplyLen = &reply;
        pkt.pucCCode = &cc;
        const int r = OSPtrs.OsKcsExecCmd ? OSPtrs.OsKcsExecCmd(hd, &pkt, nullptr) : 0;
        // The driver call leaves the received length in usRespDataLen; a failed call counts as
        // nothing received.
        got = r ? pkt.usRespDataLen : 0;
        if (!r || cc != 0) {
            ans[1] = NO_ANSWER;
            return 0;
        }
        // A reply too short to hold a status still returns 1, so callers have to look at the
        // status as well as the result.
        if (got < 2) ans[1] = NO_ANSWER;
        return 1;
    }
    // Answer bytes after sub-type, status and size that arrived.
    std::uint32_t data_len() const { return got > 4 ? got - 4u : 0u; }
};

std::uint16_t entry_length(const void *entry) {
    return le16(static_cast<const std::uint8_t *>(entry));
}

}  // namespace

// Sends a request the caller has already laid out in full. The private answer buffer is at least
// two bytes, so run() can preset the status even when the caller's buffer is smaller. If
// allocation fails, the caller's answer is left untouched.
int OsExecuteOEMNVRAMAccessCommand(HEALTH_DATA *hd, std::uint8_t *request, std::uint32_t length, std::uint8_t *answer,
                                   std::uint32_t answer_len) {
    Buffers b(length, answer_len < 2 ? 2 : answer_len);
    if (!b.ok()) return 0;
    std::memcpy(b.req, request, length);
    const int r = b.run(hd);
    std::memcpy(answer, b.ans, answer_len < b.got ? answer_len : b.got);
    // With fewer than two bytes received, the copy above didn't carry the status byte over, so it
    // is set here.
    if (answer_len >= 2 && b.got < 2) answer[1] = NO_ANSWER;
    return r;
}

// Returns 1 whenever the exchange itself worked, even if the controller refused the request; the
// caller must check *status and then *length. The request is sub-type 4, the 16-bit buffer size
// and the name with its terminating zero, so a three-letter name makes 3 + 4 = 7 bytes.
int OsGetEV(HEALTH_DATA *hd, const char *name, void *buffer, std::uint32_t size, std::uint32_t *status,
            std::uint32_t *length) {
    *status = NO_ANSWER;
    *length = 0;
    const std::uint32_t name_len = static_cast<std::uint32_t>(std::strlen(name)) + 1;
    // The answer adds four bytes in front of the value, and its total length travels in 16 bits,
    // so the value can be at most 65531 bytes.
    if (size > 0xFFFF - 4) size = 0xFFFF - 4;
    Buffers b(3 + name_len, 4 + size);
    if (!b.ok()) return 0;
    b.req[0] = 4;
    put16(b.req + 1, size);
    std::memcpy(b.req + 3, name, name_len);
    if (!b.run(hd)) return 0;
    *status = b.ans[1];
    if (*status != 0) return 1;
    const std::uint32_t value = b.got >= 4 ? le16(b.ans + 2) : 0;
    // The size the controller states is believed only if it fits both the caller's buffer and the
    // bytes received. Otherwise nothing is copied and *length stays 0.
    if (value > size || value > b.data_len()) {
        OSPtrs.OutErr(0x30, "%s %d bytes, buffer is %d bytes\n", name, int(value), int(size));
        return 1;
    }
    std::memcpy(buffer, b.ans + 4, value);
    *length = value;
    return 1;
}

int OsSetEV(HEALTH_DATA *hd, const char *name, const void *data, std::uint32_t size, std::uint32_t *status,
            std::uint32_t *written) {
    *status = NO_ANSWER;
    *written = 0;
    const std::uint32_t name_len = static_cast<std::uint32_t>(std::strlen(name)) + 1;
    // Header, name and data must fit a 16-bit request length. A nine-letter name takes 10 bytes
    // with its zero, leaving 65535 - 13 = 65522 for data.
    if (size + name_len + 3 > 0xFFFF) return 0;
    Buffers b(3 + name_len + size, 8);
    if (!b.ok()) return 0;
    b.req[0] = 5;
    put16(b.req + 1, size);
    std::memcpy(b.req + 3, name, name_len);
    // With size 0 the data pointer is never read, and the request still goes out with just the
    // name.
    if (size) std::memcpy(b.req + 3 + name_len, data, size);
    if (!b.run(hd)) return 0;
    *status = b.ans[1];
    if (*status == 0 && b.got >= 6) *written = le16(b.ans + 4);
    return 1;
}

// The entry carries its own length in its first two bytes, which must cover at least the header
// and at most 256 bytes. On success the controller's 32-bit entry number is returned and also
// noted in the public event log data.
int OsLogIMLEvent(HEALTH_DATA *hd, std::uint16_t match, void *entry, std::uint8_t *status, std::uint8_t *overwrite,
                  std::uint32_t *number) {
    *status = NO_ANSWER;
    *overwrite = 0;
    const std::uint16_t len = entry_length(entry);
    if (len < sizeof(EVT_HEADER) || len > IML_ENTRY_MAX) return 0;
    Buffers b(5u + len + 2u, 8);
    if (!b.ok()) return 0;
    b.req[0] = 7;
    put16(b.req + 1, len);
    put16(b.req + 3, match);
    std::memcpy(b.req + 5, entry, len);
    if (!b.run(hd)) return 0;
    std::uint8_t st = b.ans[1];
    // Status 1 is reported to the caller as 0 with *overwrite set, so callers needn't treat it as
    // an error.
    if (st == 1) {
        st = 0;
        *overwrite = 1;
    }
    *status = st;
    // The test uses the raw answer byte, not the adjusted st. The size field must be 4, the width
    // of the entry number, and 4 + 4 = 8 bytes must have arrived before it is read.
    if (b.ans[1] == NO_ANSWER || b.got < 8 || le16(b.ans + 2) != 4) return 0;
    *number = le32(b.ans + 4);
    EVENTLOGJADATA &log = hd->Public.EventLogData;
    log.ulTotalEventLogsByDriverThisBoot++;
    log.dwEvtNumber = *number;
    return 1;
}

int OsGetNextIMLEvent(HEALTH_DATA *hd, std::uint16_t match, std::uint16_t length, std::uint32_t start, void *entry,
                      std::uint8_t *status, std::uint16_t *out_len, std::uint32_t *number) {
    *status = NO_ANSWER;
    *out_len = 0;
    // The answer has room for the four leading bytes, the 4-byte entry number and an entry of up
    // to 256 bytes.
    Buffers b(11, 4 + 4 + IML_ENTRY_MAX);
    if (!b.ok()) return 0;
    b.req[0] = 8;
    put16(b.req + 1, 3);
    put16(b.req + 3, match);
    put16(b.req + 5, length);
    put32(b.req + 7, start);
    if (!b.run(hd)) return 0;
    *status = b.ans[1];
    if (*status != 0) return 0;
    const std::uint32_t size = b.got >= 4 ? le16(b.ans + 2) : 0;
    // The stated size includes the entry number, so less than 4 can't be valid. Requiring 8
    // received bytes also keeps the data_len() - 4 below from wrapping under zero.
    if (size < 4 || b.got < 8) {
        *status = NO_ANSWER;
        return 0;
    }
    // No further than 256 bytes, what arrived and the caller's buffer.
    std::uint32_t n = size - 4;
    // For example, size 68 gives n = 64; with 72 bytes received that stands, and a caller's length
    // of 32 then cuts it to 32. A cut entry still returns 1, with *out_len giving the bytes
    // copied.
    if (n > b.data_len() - 4) n = b.data_len() - 4;
    if (n > IML_ENTRY_MAX) n = IML_ENTRY_MAX;
    if (n > length) n = length;
    std::memcpy(entry, b.ans + 8, n);
    *out_len = static_cast<std::uint16_t>(n);
    *number = le32(b.ans + 4);
    return 1;
}

// Unlike logging, this returns no number and leaves dwEvtNumber as it was, though the change still
// counts in the event total.
int OsModifyIMLEvent(HEALTH_DATA *hd, void *entry, std::uint8_t *status) {
    *status = NO_ANSWER;
    const std::uint16_t len = entry_length(entry);
    if (len < sizeof(EVT_HEADER) || len > IML_ENTRY_MAX) return 0;
    Buffers b(3u + len + 1u, 4);
    if (!b.ok()) return 0;
    b.req[0] = 9;
    put16(b.req + 1, len);
    std::memcpy(b.req + 3, entry, len);
    if (!b.run(hd)) return 0;
    *status = b.ans[1];
    if (*status != 0) return 0;
    hd->Public.EventLogData.ulTotalEventLogsByDriverThisBoot++;
    return 1;
}

int OsClearEntireIMLLog(HEALTH_DATA *hd, std::uint8_t byte, std::uint8_t *status) {
    *status = NO_ANSWER;
    Buffers b(4, 4);
    if (!b.ok()) return 0;
    b.req[0] = 10;
    put16(b.req + 1, 1);
    b.req[3] = byte;
    if (!b.run(hd)) return 0;
    *status = b.ans[1];
    if (*status != 0) return 0;
    // The last entry number starts again from 0, while the running total goes up, because clearing
    // counts as one more log event.
    hd->Public.EventLogData.dwEvtNumber = 0;
    hd->Public.EventLogData.ulTotalEventLogsByDriverThisBoot++;
    return 1;
}

}  // namespace zorvasmxl
