/*
 * Simulates a three-channel temperature chip on top of RegisterDevice, which holds the register
 * bytes and the pointer. New temperatures and register writes both lead to judge(), which compares
 * each channel with its limits, latches status bits and raises the alert. Reading the status
 * register drops the alert and judges again, so a condition that persists is reported anew.
 */
#include "sim/asic/lorsk.h"

namespace sim {

namespace {
constexpr std::uint8_t HIGH[3] = {0x39, 0x37, 0x2B};
constexpr std::uint8_t LOW[3] = {0x3A, 0x38, 0x2C};
// Indexed by Channel like the limits; the local entry is 0 because that channel has no diode bit.
constexpr std::uint8_t OPEN[3] = {0, 0x80, 0x04};
}  // namespace

std::uint8_t Lorsk::temp_reg(Channel c) { return c == LOCAL ? 0x27 : c == REMOTE1 ? 0x26 : 0x20; }
std::uint8_t Lorsk::bit(Channel c) { return c == LOCAL ? 0x01 : c == REMOTE1 ? 0x20 : 0x02; }

Lorsk::Lorsk() {
    for (int c = 0; c < 3; ++c) {
        reg(temp_reg(Channel(c))) = 30;
        // Limits of 127 and -128 with strict comparisons put no signed byte outside the window
        // until software narrows it.
        reg(HIGH[c]) = 127;
        reg(LOW[c]) = 0x80;
    }
    reg(0x43) = 0xFF;
}

void Lorsk::set_temp(Channel c, int degrees) {
    reg(temp_reg(c)) = std::uint8_t(degrees);
    judge();
}

void Lorsk::queue_temps(Channel c, std::vector<int> degrees) {
    for (int d : degrees) queued_[c].push_back(d);
}

void Lorsk::set_open_diode(Channel c, bool open) {
    if (c == LOCAL) return;
    if (open) {
        reg(0x41) |= OPEN[c];
        reg(temp_reg(c)) = 0x80;
    } else {
        reg(0x41) &= std::uint8_t(~OPEN[c]);
    }
}

// Status bits stay set until the status register is read.
void Lorsk::judge() {
    bool alert = false;
    for (int c = 0; c < 3; ++c) {
        const int t = std::int8_t(reg(temp_reg(Channel(c))));
        const bool out = t > std::int8_t(reg(HIGH[c])) || t < std::int8_t(reg(LOW[c]));
        const std::uint8_t b = bit(Channel(c));
        if (out && !(reg(0x43) & b)) {
            reg(0x41) |= b;
            alert = true;
        }
    }
    if (alert && (reg(0x40) & 0x02) && on_alert) on_alert(true);
}

bool Lorsk::start(bool read) {
    if (!read) index_ = 0;
    return RegisterDevice::start(read);
}

bool Lorsk::write(std::uint8_t byte) {
    // The first byte after a write start is the register pointer. fail_ is -1 when off, which
    // equals no byte.
    if (index_ == 0 && byte == fail_) return false;
    if (index_ > 0 && fail_writes_) return false;
    const std::uint8_t at = pointer();
    const bool ok = RegisterDevice::write(byte);
    // Counts accepted bytes; the first only sets the pointer, so it is neither logged nor judged.
    if (ok && index_++ > 0) {
        written_.push_back(at);
        judge();
    }
    return ok;
}

std::uint8_t Lorsk::read() {
    const std::uint8_t at = pointer();
    for (int c = 0; c < 3; ++c)
        if (at == temp_reg(Channel(c)) && !queued_[c].empty()) {
            reg(at) = std::uint8_t(queued_[c].front());
            queued_[c].pop_front();
        }
    const std::uint8_t v = RegisterDevice::read();
    if (at == 0x41) {
        // a status read clears the window bits; the diode bits stay
        reg(0x41) &= 0x84;
        if (on_alert) on_alert(false);
        judge();
    }
    return v;
}

}  // namespace sim
