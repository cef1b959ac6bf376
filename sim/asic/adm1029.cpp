/*
 * Plays both sides of a fan chip on one register array: set_fan, set_tach and set_temp change
 * readings as hardware would, and write applies a bus master's bytes under the chip's masks. Fan
 * events raise sticky bits through latch, which outlast the event until write clears them. start
 * and write share index_, which tells the pointer byte from the data bytes after it.
 */
#include "sim/asic/adm1029.h"

namespace sim {

namespace {
constexpr std::uint8_t STATUS = 0x10, TEMP_CONTROL = 0x40, TEMP_LIMIT = 0x48, TACH = 0x70, TACH_LIMIT = 0x78,
                       TEMP = 0xA0;
constexpr std::uint8_t LIVE = 0x05, LATCHES = 0xCA;
}  // namespace

Adm1029::Adm1029() {
    reg(0x06) = 0xFF;   // every sensor slot installed
    reg(0x0E) = 0x21;
    for (int n = 0; n < 8; ++n) {
        reg(std::uint8_t(TACH + n)) = 60;
        reg(std::uint8_t(TACH_LIMIT + n)) = 100;
        reg(std::uint8_t(TEMP_LIMIT + n)) = 70;
        reg(std::uint8_t(TEMP + n)) = 30;
    }
}

bool Adm1029::fan_state(const std::string &w, FanState *s) {
    if (w == "absent") *s = ABSENT;
    else if (w == "present") *s = PRESENT;
    else if (w == "fault") *s = FAULT;
    else if (w == "ok") *s = OK;
    else return false;
    return true;
}

void Adm1029::latch(int slot, std::uint8_t bits) {
    std::uint8_t &s = reg(std::uint8_t(STATUS + slot));
    // Bit 7 goes up with every latch, so a count of 101 over a limit of 100 adds 0xC0.
    s = std::uint8_t(s | bits | 0x80);
}

void Adm1029::set_fan(int slot, FanState st) {
    slot &= 7;
    std::uint8_t &s = reg(std::uint8_t(STATUS + slot));
    // Latches fire only when the live bit changes, so repeating a state after its latch was
    // cleared raises nothing. OK drops both live bits but no latch.
    switch (st) {
    case ABSENT:
        if (!(s & 0x01)) latch(slot, 0x02);
        s |= 0x01;
        break;
    case PRESENT:
        s &= std::uint8_t(~0x01);
        break;
    case FAULT:
        if (!(s & 0x04)) latch(slot, 0x08);
        s = std::uint8_t((s & ~0x01) | 0x04);
        break;
    case OK:
        s &= std::uint8_t(~LIVE);
        break;
    }
}

void Adm1029::set_tach(int slot, std::uint8_t count) {
    slot &= 7;
    reg(std::uint8_t(TACH + slot)) = count;
    if (count > reg(std::uint8_t(TACH_LIMIT + slot))) latch(slot, 0x40);
}

void Adm1029::set_temp(int slot, int degrees) {
    slot &= 7;
    reg(std::uint8_t(TEMP + slot)) = std::uint8_t(degrees);
    // Both sides compare as signed bytes: -5 is stored as 0xFB and still counts as below 70.
    if (std::int8_t(degrees) > std::int8_t(reg(std::uint8_t(TEMP_LIMIT + slot))))
        reg(std::uint8_t(TEMP_CONTROL + slot)) |= 0x80;
}

bool Adm1029::start(bool read) {
    if (!read) index_ = 0;
    return RegisterDevice::start(read);
}

bool Adm1029::write(std::uint8_t byte) {
    const std::uint8_t at = pointer();
    if (index_++ == 0) return RegisterDevice::write(byte);
    const std::uint8_t old = reg(at);
    if (!RegisterDevice::write(byte)) return false;
    written_.push_back(at);
    // With old 0x83, writing 0x80 gives 0x81: bit 1 clears, bit 7 stays and live bit 0 ignores the
    // write.
    if (at >= STATUS && at < STATUS + 8)
        // the live bits stay the chip's; a latch stays unless written as 0
        reg(at) = std::uint8_t((old & LIVE) | (old & byte & LATCHES));
    else if (at >= TEMP_CONTROL && at < TEMP_CONTROL + 8)
        reg(at) = std::uint8_t((byte & 0x7F) | (old & byte & 0x80));
    return true;
}

}  // namespace sim
