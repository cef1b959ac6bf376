// Simulated I2C bus and its devices.
#include "sim/asic/i2c_bus.h"

#include <cstdio>

namespace sim {

namespace {
// Routes bus conditions to the addressed device and logs each as text. I2cBus::start picks the
// current device, write and read pass bytes to it, and stop releases it; address 0 goes to all
// attached devices instead. RegisterDevice supplies a register file with a moving pointer.
std::string cond(const char *what, std::uint8_t b) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s %02X", what, b);
    return buf;
}
}  // namespace

bool RegisterDevice::start(bool read) {
    ++starts_;
    if (nak_) return false;
    // The pointer itself is kept, so a read continues from the register last set or reached.
    if (!read) index_ = 0;
    return true;
}

bool RegisterDevice::write(std::uint8_t byte) {
    if (nak_) return false;
    if (index_ < address_bytes_) {
        // with two address bytes the last one names the register
        if (index_ == address_bytes_ - 1) ptr_ = byte;
        ++index_;
        return true;
    }
    // The 8-bit pointer wraps from 255 to 0, which keeps it inside the array.
    regs_[ptr_++] = byte;
    return true;
}

std::uint8_t RegisterDevice::read() {
    ++reads_;
    const std::uint8_t r = ptr_++;
    auto it = alt_.find(r);
    if (it != alt_.end()) {
        Alt &a = it->second;
        // The first read gives a, the second b. The counter wraps at 256, an even number, so the
        // turn order holds.
        return (a.n++ & 1) ? a.b : a.a;
    }
    return regs_[r];
}

bool RegisterDevice::general_call(std::uint8_t byte) {
    if (!gcall_) return false;
    gcalls_.push_back(byte);
    return true;
}

I2cDevice *I2cBus::device(std::uint8_t address) const {
    auto it = devices_.find(address & 0xFE);
    return it == devices_.end() ? nullptr : it->second;
}

void I2cBus::set_nak(std::uint8_t address, bool on) {
    if (on)
        naks_.insert(address & 0xFE);
    else
        naks_.erase(address & 0xFE);
}

bool I2cBus::take_bus_error() {
    // The permanent setting is checked first and leaves the injected count untouched.
    if (bus_errors_always_) return true;
    if (bus_errors_ <= 0) return false;
    --bus_errors_;
    return true;
}

bool I2cBus::start(std::uint8_t a) {
    // Logged before busy_ is set, since busy_ tells a repeated start from a first one.
    log_.push_back(cond(busy_ ? "Sr" : "S", a));
    busy_ = true;
    reading_ = a & 1;
    general_ = (a & 0xFE) == 0;
    sending_ = false;
    cur_ = nullptr;
    // A general call is acknowledged for writing only, and no device's start is called.
    if (general_) return !reading_;
    if (naks_.count(a & 0xFE)) return false;
    auto it = devices_.find(a & 0xFE);
    if (it == devices_.end()) return false;
    if (!it->second->start(reading_)) return false;
    // Set only after the device acknowledged, so one that refused gets no later bytes and no stop.
    cur_ = it->second;
    sending_ = reading_;
    return true;
}

bool I2cBus::write(std::uint8_t b) {
    log_.push_back(cond("W", b));
    if (general_) {
        bool any = false;
        // `|=` does not short-circuit, so each device receives the byte even after one has
        // accepted it.
        for (auto &d : devices_) any |= d.second->general_call(b);
        return any;
    }
    if (!cur_ || reading_) return false;
    return cur_->write(b);
}

std::uint8_t I2cBus::read(bool ack) {
    std::uint8_t b = 0xFF;
    if (cur_ && reading_ && sending_) b = cur_->read();
    if (!ack) sending_ = false;
    log_.push_back(cond(ack ? "R" : "Rn", b));
    return b;
}

void I2cBus::stop() {
    log_.push_back("P");
    if (cur_) cur_->stop();
    cur_ = nullptr;
    busy_ = false;
    reading_ = sending_ = general_ = false;
}

}  // namespace sim
