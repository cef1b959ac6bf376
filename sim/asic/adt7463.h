// The ADT7463 fan controller and thermal monitor of the simulated I2C buses:
// 256 byte registers behind a register pointer. The model keeps the
// registers the driver uses: temperatures 0x25-0x27 and their limits
// 0x4F-0x53 (odd: high limit), tachometers 0x28-0x2F (low byte first) and
// their minimums 0x54-0x5B, duty cycles 0x30-0x32, the 12 V input 0x24 with
// its extended resolution in 0x77 bits 0-1, and the interrupt status
// registers 0x41/0x42 with their masks 0x74/0x75.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/asic/i2c_bus.h"

namespace sim {

class Adt7463 : public RegisterDevice {
public:
    Adt7463();
    // A stopped fan's tachometer reads 0xFFFF and raises its status bit
    // (0x42 bit 2 + t) unless masked in 0x75; a running one reads `count`.
    void stop_fan(int tach);
    void run_fan(int tach, std::uint16_t count = 0x0400);
    // 12 V input in 10-bit counts (768 is 12 V).
    void set_12v(unsigned counts);
    // Temperature n (0-2); over its limit raises 0x41 bit 4 + n unless masked in 0x74.
    void set_temp(int n, int degrees);
    // Reads of `r` are refused (no acknowledge of the register byte).
    void fail_reads(std::uint8_t r, bool on) { fail_ = on ? r : -1; }
    // The registers written, in order.
    const std::vector<std::uint8_t> &written() const { return written_; }

    bool start(bool read) override;
    bool write(std::uint8_t byte) override;

private:
    std::vector<std::uint8_t> written_;
    int index_ = 0;
    int fail_ = -1;
};

// The ADT7461 thermal monitor: registers 0x00-0x21 with separate read and
// write addresses: 0x00 local and 0x01 remote temperature, 0x02 status (bit
// 6 local high, bit 4 remote high, bit 2 the remote diode open), 0x03-0x08
// configuration, rate and the local and remote high and low limits as read,
// 0x09-0x0E the same written. A reading over its high limit sets its status bit.
class Adt7461 : public RegisterDevice {
public:
    Adt7461();
    void set_local(int degrees);
    void set_remote(int degrees);
    void set_open_diode(bool open);
    const std::vector<std::uint8_t> &written() const { return written_; }
    const std::vector<std::uint8_t> &read_order() const { return read_; }

    bool start(bool read) override;
    bool write(std::uint8_t byte) override;
    std::uint8_t read() override;

private:
    void judge();
    std::vector<std::uint8_t> written_, read_;
    int index_ = 0;
    std::uint8_t target_ = 0;
};

}  // namespace sim
