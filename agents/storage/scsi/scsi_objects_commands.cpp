// SCSI command kinds, log page helpers, blank trimming and debug dumps.
#include "agents/storage/scsi/scsi_objects.h"

#include "framework/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Turns a command kind into a SCSI command block, sends it to a target through the pass-through
// call, and takes log pages apart. The wrappers and scsi_command look the kind up in kKinds, which
// gives the bytes, the LUN rule and the data length. The LUN is not an argument: it is this shared
// variable, so a caller sets it before sending and puts it back to 0 after using another one.
// Callers hand the filled buffer to the log parameter helpers.
std::uint8_t scsi_current_lun = 0;

namespace {

struct command_kind {
    int kind;
    std::uint8_t bytes[12];
    int lun_mode;   // 0 none, 1 LUN in byte 1, 2 LUN OR the byte's bits
    std::uint32_t length;
};

constexpr int NONE = 0, LUN = 1;
// Bytes of the command descriptor block; byte 1 takes the current LUN
// shifted left by 5 (OR its own bits) where lun_mode says so.
constexpr command_kind kKinds[] = {
    {5, {0x12, 0, 0, 0, 96, 0}, LUN, 96},
    {6, {0x00, 0}, LUN, 0},
    {7, {0x25, 0}, LUN, 8},
    {8, {0x12, 0, 0, 0, 96, 0}, LUN, 96},
    {9, {0x12, 1, 0xCC, 0, 36, 0}, LUN, 36},
    {10, {0x4D, 0, 0x42, 0, 0, 0, 0, 0, 255, 0}, NONE, 255},
    {11, {0x4D, 0, 0x43, 0, 0, 0, 0, 0, 255, 0}, NONE, 255},
    {12, {0x4D, 0, 0x7E, 0, 0, 0, 0, 0, 255, 0x40}, NONE, 255},
    {13, {0x1A, 8, 0x1D, 0, 24, 0}, LUN, 24},
    {14, {0x1A, 8, 0x1F, 0, 20, 0}, LUN, 20},
    {16, {0x12, 0, 0, 0, 96, 0}, NONE, 96},
    {17, {0x4D, 0, 0x7E, 0, 0, 0, 0, 0, 255, 0x40}, NONE, 255},
    {18, {0x4D, 0, 0x77, 0, 0, 0, 0, 0, 255, 0}, NONE, 255},
    {19, {0x4D, 0, 0x70, 0, 0, 0, 0, 0, 255, 0}, NONE, 255},
    {20, {0x12, 1, 0x80, 0, 68, 0}, LUN, 68},
    {21, {0x37, 0, 0x0D, 0, 0, 0, 0, 0, 4, 0}, LUN, 4},
    {22, {0x1A, 0, 0x1C, 0, 12, 0}, LUN, 12},
    {23, {0x4D, 0, 0x6F, 0, 0, 0, 0, 0, 10, 0}, LUN, 10},
    {25, {0x4D, 0, 0x7E, 0, 0, 0, 0, 0, 20, 0x40}, NONE, 20},
    {26, {0x1A, 8, 0x04, 0, 26, 0}, LUN, 26},
    // Page 0x35 with room for 15 entries of 10 bytes after the header.
    {30, {0x4D, 0, 0x75, 0, 0, 0, 0, 0, 154, 0}, NONE, 154},
    // 208 bytes asked for (0x0000D0) into a buffer of 2000.
    {31, {0xB8, 0x14, 0, 0, 0, 4, 0, 0, 0, 0xD0, 0, 0}, NONE, 2000},
    {32, {0x4D, 0, 0x7C, 0, 0, 0, 0, 0, 255, 0}, NONE, 255},
};

// Forces LUN 0 and leaves it at 0 afterwards, unlike scsi_inquiry, which uses whatever LUN the
// caller has set.
int fixed(int kind, scsi_controller_context *c, int target, void *buffer) {
    scsi_current_lun = 0;
    return scsi_command(kind, c, target, buffer);
}

}  // namespace

// For an unknown kind, cdb and length stay untouched.
bool scsi_command_bytes(int kind, std::uint8_t lun, std::uint8_t cdb[12], std::uint32_t *length) {
    for (const command_kind &k : kKinds) {
        if (k.kind != kind) continue;
        std::memcpy(cdb, k.bytes, 12);
        // The LUN goes into the top three bits beside the byte's own bits: kind 13 with LUN 1
        // gives 0x08 | 0x20 = 0x28.
        if (k.lun_mode == LUN) cdb[1] = (std::uint8_t)(cdb[1] | (lun << 5));
        *length = k.length;
        return true;
    }
    return false;
}

// Returns 0 on success, 1 for an unknown kind without sending anything, the pass-through's own
// result when that call fails, or else the host or target status.
int scsi_command(int kind, scsi_controller_context *c, int target, void *buffer) {
    scsi_command_record record{};
    if (!scsi_command_bytes(kind, scsi_current_lun, record.cdb, &record.length)) return 1;
    record.data = buffer;
    record.direction = 0;
    scsi_request request{};
    request.ha = (std::int8_t)c->index;
    request.target = (std::uint8_t)target;
    request.lun = scsi_current_lun;
    request.command = &record;
    request.sense = nullptr;
    // Cleared so that log_errno reports this call's error and not an older one.
    errno = 0;
    int rc = unixware_passthru(&request);
    if (rc == 0) {
        // With this adapter kind the status fields are not consulted; a passed call counts as
        // success.
        if (sdi.adapter_kind == SDI_KIND_ADST70) return 0;
        return record.host_status ? record.host_status : record.target_status;
    }
    log_errno();
    return rc;
}

int scsi_inquiry(scsi_controller_context *c, int target, void *buffer) { return scsi_command(5, c, target, buffer); }
int scsi_read_capacity(scsi_controller_context *c, int target, void *buffer) { return fixed(7, c, target, buffer); }
int scsi_serial_page(scsi_controller_context *c, int target, void *buffer) { return fixed(20, c, target, buffer); }
int scsi_read_defects(scsi_controller_context *c, int target, void *buffer) { return fixed(21, c, target, buffer); }
int scsi_mode_iec(scsi_controller_context *c, int target, void *buffer) { return fixed(22, c, target, buffer); }
int scsi_log_iec(scsi_controller_context *c, int target, void *buffer) { return fixed(23, c, target, buffer); }
int scsi_log_3e_short(scsi_controller_context *c, int target, void *buffer) { return fixed(25, c, target, buffer); }
int scsi_mode_geometry(scsi_controller_context *c, int target, void *buffer) { return fixed(26, c, target, buffer); }

const std::uint8_t *log_param_find(const std::uint8_t *page, int code, int *length, int size) {
    *length = 0;
    // The page length in bytes 2 and 3 leaves out the 4-byte header: a length of 8 puts the end at
    // 12.
    int end = 4 + (page[2] << 8 | page[3]);
    if (end > size) end = size;   // a page length beyond the answer stays inside the buffer
    // Each parameter has a 4-byte header with its value length in the last byte, so a step is 4
    // plus that length.
    for (int at = 4; at + 4 <= end;) {
        const int len = page[at + 3];
        // A value that would run past the buffer ends the search, so a returned pointer has its
        // full length inside `size`.
        if (at + 4 + len > size) break;
        // Compares the low byte of the parameter code; the high byte at `at` is not looked at.
        if (page[at + 1] == (std::uint8_t)code) {
            *length = len;
            return page + at + 4;
        }
        at += 4 + len;
    }
    return nullptr;
}

// Reads a big-endian value: the bytes 01 02 give 258. Returns -1 when the parameter is missing and
// 0 when its length is neither 1 to 4 nor 8, so callers test for -1 before using bits.
long log_param_value(const std::uint8_t *page, int code, int size) {
    int length = 0;
    const std::uint8_t *v = log_param_find(page, code, &length, size);
    if (!v) return -1;
    if (length == 8) length = 4;   // the most significant 4 bytes
    if (length < 1 || length > 4) return 0;
    unsigned long value = 0;
    for (int i = 0; i < length; ++i) value = value << 8 | v[i];
    return (long)value;
}

// Needs room for length + 1 bytes. Trimming stops at the first character that is not a blank, a
// NUL included, so callers with padded fields turn NULs into blanks first.
void trim_blanks(char *text, int length) {
    for (int i = length - 1; i >= 0 && text[i] == ' '; --i) text[i] = '\0';
    text[length] = '\0';
}

// Prints 256 bytes whatever the command returned, so the buffer must be at least that large.
void dump_answer(const void *buffer, const char *label, int result) {
    const auto *b = static_cast<const std::uint8_t *>(buffer);
    std::printf(SCSI_DUMP_HEAD, label, result);
    for (int row = 0; row < 256; row += 16) {
        std::printf("%2x : ", row);
        for (int i = 0; i < 16; ++i) std::printf(" %2x ", b[row + i]);
        std::printf("\n");
    }
    std::fflush(stdout);
}
