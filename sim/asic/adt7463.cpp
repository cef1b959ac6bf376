/*
 * Models two monitor chips whose setters store readings and raise status bits, while bus bytes
 * arrive through start and write. In both, a write start zeroes index_, so the next byte selects a
 * register and later ones are data logged in written_. The first chip tests limits and masks only
 * when a setter runs; the second rechecks with judge after readings, limit writes and status
 * reads.
 */
#include "sim/asic/adt7463.h"

namespace sim {

Adt7463::Adt7463() {
    for (int t = 0; t < 4; ++t) {
        run_fan(t);
        reg(std::uint8_t(0x54 + 2 * t)) = 0x00;
        reg(std::uint8_t(0x55 + 2 * t)) = 0x10;
    }
    for (int n = 0; n < 3; ++n) reg(std::uint8_t(0x25 + n)) = 30;
    set_12v(768);
}

void Adt7463::stop_fan(int t) {
    if (t < 0 || t > 3) return;
    reg(std::uint8_t(0x28 + 2 * t)) = 0xFF;
    reg(std::uint8_t(0x29 + 2 * t)) = 0xFF;
    const std::uint8_t bit = std::uint8_t(0x04 << t);
    // The mask counts only at this moment: unmasking later does not raise the bit. Tachometer 3
    // uses 0x20.
    if (!(reg(0x75) & bit)) reg(0x42) |= bit;
}

void Adt7463::run_fan(int t, std::uint16_t count) {
    if (t < 0 || t > 3) return;
    reg(std::uint8_t(0x28 + 2 * t)) = std::uint8_t(count & 0xFF);
    reg(std::uint8_t(0x29 + 2 * t)) = std::uint8_t(count >> 8);
    reg(0x42) &= std::uint8_t(~(0x04 << t));
}

void Adt7463::set_12v(unsigned counts) {
    if (counts > 1023) counts = 1023;
    // 769 counts store 0xC0 here and 1 in the low bits of 0x77, whose other bits are kept.
    reg(0x24) = std::uint8_t(counts >> 2);
    reg(0x77) = std::uint8_t((reg(0x77) & ~3u) | (counts & 3));
}

void Adt7463::set_temp(int n, int degrees) {
    if (n < 0 || n > 2) return;
    reg(std::uint8_t(0x25 + n)) = std::uint8_t(degrees);
    const std::uint8_t bit = std::uint8_t(0x10 << n);
    // Only raises the bit; a later reading under the limit leaves it set. Temperature 1 is held
    // against 0x51.
    if (std::int8_t(degrees) > std::int8_t(reg(std::uint8_t(0x4F + 2 * n))) && !(reg(0x74) & bit)) reg(0x41) |= bit;
}

bool Adt7463::start(bool read) {
    if (!read) index_ = 0;
    return RegisterDevice::start(read);
}

bool Adt7463::write(std::uint8_t byte) {
    // A fail_ of -1 matches no byte. A refused byte leaves index_ at 0 and does not reach the base
    // class.
    if (index_ == 0 && byte == fail_) return false;
    const std::uint8_t at = pointer();
    const bool ok = RegisterDevice::write(byte);
    if (ok && index_++ > 0) written_.push_back(at);
    return ok;
}

Adt7461::Adt7461() {
    reg(0x00) = 30;
    reg(0x01) = 35;
    reg(0x05) = 85;
    reg(0x07) = 85;
}

void Adt7461::judge() {
    if (std::int8_t(reg(0x00)) > std::int8_t(reg(0x05))) reg(0x02) |= 0x40;
    if (std::int8_t(reg(0x01)) > std::int8_t(reg(0x07))) reg(0x02) |= 0x10;
}

void Adt7461::set_local(int degrees) {
    reg(0x00) = std::uint8_t(degrees);
    judge();
}

void Adt7461::set_remote(int degrees) {
    reg(0x01) = std::uint8_t(degrees);
    judge();
}

void Adt7461::set_open_diode(bool open) {
    if (open)
        reg(0x02) |= 0x04;
    else
        reg(0x02) &= std::uint8_t(~0x04);
}

bool Adt7461::start(bool read) {
    if (!read) index_ = 0;
    return RegisterDevice::start(read);
}

// A write to 0x09-0x0E lands in the register it reads back from (0x03-0x08);
// the read-only registers ignore writes.
bool Adt7461::write(std::uint8_t byte) {
    if (index_++ == 0) {
        target_ = byte;
        return RegisterDevice::write(byte);
    }
    written_.push_back(target_);
    if (target_ >= 0x09 && target_ <= 0x0E) {
        // 0x0B lands in 0x05, the local high limit. Lowering a limit can put the current reading
        // over it, hence the recheck.
        reg(std::uint8_t(target_ - 6)) = byte;
        judge();
    }
    return true;
}

std::uint8_t Adt7461::read() {
    const std::uint8_t at = pointer();
    read_.push_back(at);
    // Taken before the clear below, so the reader still sees the alarms. With local at 90 over 85,
    // bit 6 is returned, cleared and raised again by judge.
    const std::uint8_t v = at <= 0x21 ? RegisterDevice::read() : 0xFF;
    if (at == 0x02) {
        reg(0x02) &= 0x04;   // a status read clears the alarms
        judge();
    }
    return v;
}

}  // namespace sim
