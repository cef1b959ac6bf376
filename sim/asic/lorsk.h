// The Lorsk temperature-and-fan chip of the simulated I2C buses: byte
// registers behind a register pointer. Temperatures 0x27 (local), 0x26
// (remote 1) and 0x20 (remote 2), each with a high and low limit (0x39/0x3A,
// 0x37/0x38, 0x2B/0x2C), configuration 0x40 (bit 1 interrupts on), status
// 0x41 (bit 0 local, 5 remote 1, 1 remote 2 out of their window; 7 and 2
// the remote diodes open) with its mask 0x43 (1 = masked), the fan speed
// 0x19. A reading outside its window raises its status bit unless masked;
// with interrupts on an unmasked bit calls the alert callback (a GPI line).
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/asic/i2c_bus.h"

namespace sim {

class Lorsk : public RegisterDevice {
public:
    enum Channel { LOCAL = 0, REMOTE1 = 1, REMOTE2 = 2 };
    Lorsk();
    void set_temp(Channel c, int degrees);
    // Readings the channel answers in turn, once each, before its register.
    void queue_temps(Channel c, std::vector<int> degrees);
    // A remote diode not connected: its status bit set, the reading -128.
    void set_open_diode(Channel c, bool open);
    std::uint8_t fan_speed() { return reg(0x19); }
    void fail_reads(std::uint8_t r, bool on) { fail_ = on ? r : -1; }
    void fail_writes(bool on) { fail_writes_ = on; }
    // The registers written, in order.
    const std::vector<std::uint8_t> &written() const { return written_; }
    std::function<void(bool)> on_alert;

    static std::uint8_t temp_reg(Channel c);
    static std::uint8_t bit(Channel c);

    bool start(bool read) override;
    bool write(std::uint8_t byte) override;
    std::uint8_t read() override;

private:
    void judge();
    std::vector<std::uint8_t> written_;
    std::deque<int> queued_[3];
    int index_ = 0;
    int fail_ = -1;
    bool fail_writes_ = false;
};

}  // namespace sim
