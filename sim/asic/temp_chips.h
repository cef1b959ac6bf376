// Temperature chips of the simulated I2C buses: the LM75 thermometer, the
// MAX1617 remote/local sensor, and the SMBus alert response address that a
// MAX1617's master reads to release the chip's ALERT output.
#pragma once
#include <cstdint>

#include "sim/asic/i2c_bus.h"

namespace sim {

// LM75: a pointer register selects one of four registers (0 temperature,
// 1 configuration, 2 T_HYST, 3 T_OS). Temperature and limits are two
// bytes (whole degrees in two's complement, then the half degree in bit 7),
// the configuration one. The pointer does not move on: a two-byte write
// fills the one register, reads repeat it.
class Lm75 : public I2cDevice {
public:
    Lm75();
    void set_temperature(int degrees) { temp_ = std::uint16_t(std::uint8_t(degrees) << 8); }
    int temperature() const { return std::int8_t(temp_ >> 8); }
    // A register's two bytes (MSB, LSB); the configuration in the MSB.
    std::uint16_t reg(int r) const;
    void set_reg(int r, std::uint16_t value);
    void set_nak(bool on) { nak_ = on; }
    int temperature_reads() const { return temp_reads_; }

    bool start(bool read) override;
    bool write(std::uint8_t byte) override;
    std::uint8_t read() override;

private:
    std::uint16_t &slot(int r);
    std::uint16_t temp_ = 0, thyst_ = 0, tos_ = 0;
    std::uint8_t config_ = 0;
    std::uint8_t pointer_ = 0;
    int index_ = 0;        // bytes since the last start with W
    int read_index_ = 0;   // bytes since the last start with R
    bool nak_ = false;
    int temp_reads_ = 0;
};

// MAX1617: a command byte, then one data byte written or read. Commands
// 0 local and 1 remote temperature, 2 status, 3 configuration, 4 conversion
// rate, 5-8 the local high, local low, remote high and remote low limits;
// 9-14 write configuration, rate and the four limits. Status bit 2: the
// remote diode is open (its temperature then reads 127); bits 3-6 the
// remote low, remote high, local low and local high alarms, cleared by a
// status read.
class Max1617 : public I2cDevice {
public:
    void set_local(int degrees) { local_ = std::uint8_t(degrees); }
    void set_remote(int degrees) { remote_ = std::uint8_t(degrees); }
    void set_open_diode(bool on) { open_ = on; }
    std::uint8_t reg(int command) const;   // the register a read command answers
    void set_nak(bool on) { nak_ = on; }

    bool start(bool read) override;
    bool write(std::uint8_t byte) override;
    std::uint8_t read() override;

private:
    std::uint8_t status();
    std::uint8_t local_ = 0, remote_ = 0;
    std::uint8_t limits_[4] = {127, 0xC9, 127, 0xC9};   // local high, local low, remote high, remote low
    std::uint8_t config_ = 0, rate_ = 2;
    bool open_ = false;
    std::uint8_t latched_ = 0;
    std::uint8_t command_ = 0;
    int index_ = 0;
    bool nak_ = false;
};

// The alert response address (0x18 in bus form): one byte answered to a
// receive; counts the receives. It acknowledges its address in either
// direction, as an engine that always addresses with W first (then a
// repeated start with R) needs, but takes no data.
class AlertResponse : public I2cDevice {
public:
    static constexpr std::uint8_t ADDRESS = 0x18;
    int receives() const { return receives_; }
    bool start(bool) override { return true; }
    bool write(std::uint8_t) override { return false; }
    std::uint8_t read() override {
        ++receives_;
        return 0xFF;
    }

private:
    int receives_ = 0;
};

}  // namespace sim
