/*
 * Answers register accesses as a fan controller whose table sits in the register array of
 * RegisterDevice, with filters laid over the bus side. The constructor fills the array, and
 * set_fan() and table() work on it directly, past the filters. On the bus the first byte after a
 * write start is the pointer; later bytes pass through the command and table rules of write(). The
 * two command flags outlive a transaction, so one transfer can open the table for the next.
 */
#include "sim/asic/perrix.h"

#include <cstdio>

namespace sim {

namespace {
constexpr std::uint8_t PRESENT_BIT = 0x04, LATCH = 0x08, FAULTS = 0x38, STANDBY = 0x40;
}

// The count is held to 0..16, so the table ends before 0x40 + 4 + 16 * 3 = 0x74, well below the
// registers at 0xF4.
Perrix::Perrix(int fans) : fans_(fans < 0 ? 0 : fans > 16 ? 16 : fans) {
    reg(0x23) = 0x50;
    reg(0x24) = 0x01;
    reg(0xF4) = BASE;
    // 16 * 16 wraps to 0: the length is a
    reg(0xFA) = std::uint8_t(FIRST + fans_ * STRIDE);
    reg(0xFB) = 16;
    reg(0xFC) = 16;
    reg(BASE) = 0x01;
    reg(BASE + 1) = FIRST;
    reg(BASE + 2) = std::uint8_t(fans_);
    reg(BASE + 3) = STRIDE;
    for (int n = 0; n < fans_; ++n) {
        entry(n, 0) = PRESENT_BIT;
        entry(n, 1) = (n % 2 == 0) ? 0x10 : 0x00;
        entry(n, 2) = 0x80;
    }
}

bool Perrix::fan_state(const std::string &w, FanState *s) {
    if (w == "absent") *s = ABSENT;
    else if (w == "present") *s = PRESENT;
    else if (w == "fault") *s = FAULT;
    else if (w == "ok") *s = OK;
    else return false;
    return true;
}

void Perrix::set_fan(int n, FanState st) {
    if (n < 0 || n >= fans_) return;
    std::uint8_t &b = entry(n, 0);
    switch (st) {
    case ABSENT: b &= std::uint8_t(~PRESENT_BIT); break;
    case PRESENT: b |= PRESENT_BIT; break;
    case FAULT: b |= LATCH | 0x10; break;
    case OK: b = std::uint8_t((b & ~FAULTS) | PRESENT_BIT); break;
    }
}

std::string Perrix::table() {
    std::string out;
    char line[80];
    for (int n = 0; n < fans_; ++n) {
        const std::uint8_t b = entry(n, 0);
        // With bit 7 set just the latch counts: 0x90 shows ok, 0x88 shows fault.
        const bool fault = (b & 0x80) ? (b & LATCH) : (b & FAULTS);
        std::snprintf(line, sizeof line, "%sfan %d %s %s %s %d", n ? "; " : "", n,
                      (b & PRESENT_BIT) ? "present" : "absent", fault ? "fault" : "ok",
                      (b & STANDBY) ? "standby" : "active", entry(n, 2));
        out += line;
    }
    return out;
}

bool Perrix::start(bool read) {
    if (!read) index_ = 0;
    return RegisterDevice::start(read);
}

bool Perrix::write(std::uint8_t byte) {
    const std::uint8_t at = pointer();
    if (index_++ == 0) return RegisterDevice::write(byte);
    if (at >= 0xF5 && at <= 0xF8) {
        if (byte == at) {
            if (at == 0xF6) transfer_ = true;
            if (at == 0xF5) transfer_ = false;
            if (at == 0xF7) clearing_ = true;
            if (at == 0xF8) clearing_ = false;
        }
        return RegisterDevice::write(byte);
    }
    if (at == 0xFE || at == 0xFF) return RegisterDevice::write(byte);
    const std::uint8_t old = reg(at);
    RegisterDevice::write(byte);   // moves the pointer on
    std::uint8_t kept = old;
    // The entries' flag bytes lie at 0x44, 0x47, 0x4A and so on. With 0x0C stored, writing 0x40
    // gives 0x4C, or 0x44 while clearing_ is set.
    if (in_table(at) && at >= BASE + FIRST && (at - BASE - FIRST) % STRIDE == 0) {
        kept = std::uint8_t((old & ~STANDBY) | (byte & STANDBY));
        if (clearing_ && !(byte & LATCH)) kept &= std::uint8_t(~LATCH);
    }
    reg(at) = kept;
    return true;
}

std::uint8_t Perrix::read() {
    // Taken before the base read, which may move the pointer and which runs even when 0xFF is
    // answered.
    const std::uint8_t at = pointer();
    const std::uint8_t v = RegisterDevice::read();
    return (in_table(at) && !transfer_) ? 0xFF : v;
}

}  // namespace sim
