// Temperature chips of the simulated I2C buses.
#include "sim/asic/temp_chips.h"

namespace sim {

// ---- LM75 ----------------------------------------------------------------------------------

Lm75::Lm75() {
    tos_ = std::uint16_t(80 << 8);    // the chip's power-on limits
    thyst_ = std::uint16_t(75 << 8);
}

// The configuration has no 16-bit slot: index 1 would land on tos_, so set_reg() and write() deal
// with it before they call this.
std::uint16_t &Lm75::slot(int r) {
    switch (r & 3) {
    case 0: return temp_;
    case 2: return thyst_;
    default: return tos_;
    }
}

std::uint16_t Lm75::reg(int r) const {
    switch (r & 3) {
    case 0: return temp_;
    case 1: return std::uint16_t(config_ << 8);
    case 2: return thyst_;
    default: return tos_;
    }
}

void Lm75::set_reg(int r, std::uint16_t value) {
    if ((r & 3) == 1)
        config_ = std::uint8_t(value >> 8);
    else
        slot(r) = value;
}

bool Lm75::start(bool read) {
    if (nak_) return false;
    if (read) {
        read_index_ = 0;
        // Counts transfers, not bytes: a read start with the pointer at 0 adds one however many
        // bytes follow.
        if ((pointer_ & 3) == 0) ++temp_reads_;
    } else {
        index_ = 0;
    }
    return true;
}

bool Lm75::write(std::uint8_t byte) {
    if (nak_) return false;
    if (index_++ == 0) {
        pointer_ = byte & 3;
        return true;
    }
    const int n = index_ - 2;   // data byte 0, 1, ...
    if ((pointer_ & 3) == 1) {
        if (n == 0) config_ = byte;
        return true;
    }
    if ((pointer_ & 3) == 0) return true;   // the temperature is read-only
    std::uint16_t &r = slot(pointer_);
    // Each byte replaces its own half, so a one-byte write keeps the old low byte. Writing 0x50,
    // 0xFF leaves 0x5080, as just bit 7 of the second byte is kept; a third byte changes nothing.
    if (n == 0) r = std::uint16_t((byte << 8) | (r & 0xFF));
    if (n == 1) r = std::uint16_t((r & 0xFF00) | (byte & 0x80));
    return true;
}

std::uint8_t Lm75::read() {
    const int n = read_index_++;
    if ((pointer_ & 3) == 1) return config_;
    const std::uint16_t r = reg(pointer_);
    return (n & 1) ? std::uint8_t(r & 0xFF) : std::uint8_t(r >> 8);
}

// ---- MAX1617 -------------------------------------------------------------------------------

std::uint8_t Max1617::status() {
    std::uint8_t s = open_ ? 0x04 : 0;
    // Compared as signed values: 0xC9 is -55. An open diode counts as 127, so it trips a high
    // limit of 126 but not the default of 127.
    const std::int8_t l = std::int8_t(local_), r = std::int8_t(open_ ? 127 : remote_);
    if (l > std::int8_t(limits_[0])) latched_ |= 0x40;
    if (l < std::int8_t(limits_[1])) latched_ |= 0x20;
    if (r > std::int8_t(limits_[2])) latched_ |= 0x10;
    if (r < std::int8_t(limits_[3])) latched_ |= 0x08;
    // The open bit follows open_ and stays out of latched_, so read() clears the alarms alone; an
    // alarm whose cause persists is set again by the next status().
    return s | latched_;
}

std::uint8_t Max1617::reg(int command) const {
    switch (command) {
    case 0: return local_;
    case 1: return open_ ? 127 : remote_;
    case 3: return config_;
    case 4: return rate_;
    case 5: return limits_[0];
    case 6: return limits_[1];
    case 7: return limits_[2];
    case 8: return limits_[3];
    default: return 0xFF;
    }
}

bool Max1617::start(bool read) {
    if (nak_) return false;
    if (!read) index_ = 0;
    return true;
}

bool Max1617::write(std::uint8_t byte) {
    if (nak_) return false;
    if (index_++ == 0) {
        command_ = byte;
        // A command above 14 is stored but refused.
        return command_ <= 14;
    }
    // index_ already counts the command byte, so 2 means the first data byte; later ones are
    // accepted and dropped.
    if (index_ != 2) return true;   // one data byte
    switch (command_) {
    case 9: config_ = byte; break;
    case 10: rate_ = byte; break;
    case 11: limits_[0] = byte; break;
    case 12: limits_[1] = byte; break;
    case 13: limits_[2] = byte; break;
    case 14: limits_[3] = byte; break;
    default: break;
    }
    return true;
}

std::uint8_t Max1617::read() {
    if (command_ == 2) {
        const std::uint8_t s = status();
        latched_ = 0;
        return s;
    }
    return reg(command_);
}

}  // namespace sim
