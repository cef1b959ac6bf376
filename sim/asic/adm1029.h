// The ADM1029 fan controller of the simulated I2C buses: byte registers
// behind a register pointer. Fan slot n has its status at 0x10+n (bit 0 not
// present, bit 2 fault; latches bit 1 on a removal, bit 3 on a fault, bit 6
// with the tachometer 0x70+n over its limit 0x78+n, bit 7 on any of them),
// temperature channel n its control 0x40+n (bit 7 latched on a reading over
// the limit 0x48+n) and its reading 0xA0+n. A latch is cleared only by
// writing its bit back as 0; the alarm speed 0x07 keeps what is written.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/asic/i2c_bus.h"

namespace sim {

class Adm1029 : public RegisterDevice {
public:
    enum FanState { ABSENT, PRESENT, FAULT, OK };
    Adm1029();
    // "absent", "present", "fault" or "ok".
    static bool fan_state(const std::string &word, FanState *s);
    void set_fan(int slot, FanState s);
    void set_tach(int slot, std::uint8_t count);
    void set_temp(int slot, int degrees);
    std::uint8_t fan_status(int slot) { return reg(std::uint8_t(0x10 + (slot & 7))); }
    // The registers written, in order.
    const std::vector<std::uint8_t> &written() const { return written_; }

    bool start(bool read) override;
    bool write(std::uint8_t byte) override;

private:
    void latch(int slot, std::uint8_t bits);
    std::vector<std::uint8_t> written_;
    int index_ = 0;
};

}  // namespace sim
