// The Perrix fan controller of the simulated I2C buses: identification at
// 0x23 (2 bytes), the fan table's first register at 0xF4 and its length
// b * c + a (8-bit) at 0xFA-0xFC, commands 0xF5-0xF8 written as their own
// number, fan speeds at 0xFE (2 bytes, kept). The table: header byte 1 the
// first entry's offset, byte 2 the entry count, byte 3 the stride; entry
// byte 0 bit 2 present, bits 3-5 faults (bit 3 latched), bit 6 standby,
// bit 7 faults in bits 4-5 ignored; byte 1 bits 0-3 the type (0 fan), bit 4
// the partner is the next entry; byte 2 the speed reading. The table reads
// (0xFF otherwise) only between 0xF6 and 0xF5; the latched fault clears only
// when written as 0 between 0xF7 and 0xF8; a write changes only the standby
// bit and the latch of an entry.
#pragma once
#include <cstdint>
#include <string>

#include "sim/asic/i2c_bus.h"

namespace sim {

class Perrix : public RegisterDevice {
public:
    enum FanState { ABSENT, PRESENT, FAULT, OK };
    static constexpr std::uint8_t BASE = 0x40;
    static constexpr int FIRST = 4, STRIDE = 3;
    // `fans` fan entries in pairs (entry 2k's partner the next, 2k+1's the previous).
    explicit Perrix(int fans = 2);
    // "absent", "present", "fault" (bits 3 and 4) or "ok".
    static bool fan_state(const std::string &word, FanState *s);
    int fans() const { return fans_; }
    void set_fan(int entry, FanState s);
    // Entry n's byte b (0-2), as the model keeps it.
    std::uint8_t &entry(int n, int b) { return reg(std::uint8_t(BASE + FIRST + n * STRIDE + b)); }
    // One line per entry: "fan N present|absent ok|fault active|standby SPEED", joined by "; ".
    std::string table();
    std::uint8_t speed(int which) { return reg(std::uint8_t(0xFE + (which & 1))); }
    bool in_transfer() const { return transfer_; }

    bool start(bool read) override;
    bool write(std::uint8_t byte) override;
    std::uint8_t read() override;

private:
    bool in_table(std::uint8_t r) const { return r >= BASE && r < BASE + FIRST + fans_ * STRIDE; }
    int fans_;
    int index_ = 0;
    bool transfer_ = false;
    bool clearing_ = false;
};

}  // namespace sim
