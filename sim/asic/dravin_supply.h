// A Dravin power supply's microcontroller on a simulated I2C bus: a command
// device. The first byte after a start with W names the command; a read
// command answers its own bytes from the first one on (each command its
// own length, the rest reads 0xFF), also across repeated starts with R;
// the NVRAM is read a byte at a time through the command {31, k}. Writes
// of the fan duty cycle, power delay, current offsets, interrupt mask and
// the Set-pass marker, and the general calls 3, 4 and 11, are journaled.
// The supply can fall silent: its address is then not acknowledged, or it
// is and the next transfer ends with a bus error.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/asic/i2c_bus.h"

namespace sim {

class DravinSupply : public I2cDevice {
public:
    enum class Silent { off, nak, errors };
    struct Event {
        bool general;                     // a general call (data: its value)
        std::uint8_t command;
        std::vector<std::uint8_t> data;
    };

    explicit DravinSupply(I2cBus *bus = nullptr) : bus_(bus) { nvram.fill(0); }
    void set_bus(I2cBus *bus) { bus_ = bus; }

    // What the supply answers.
    std::array<std::uint8_t, 2> version = {6, 10};
    std::array<std::uint8_t, 8> status = {};
    std::array<std::uint8_t, 2> int_status = {};
    std::vector<std::uint8_t> volts = {0, 0, 0};         // raw, one per channel
    std::vector<std::uint8_t> amps = {0, 0, 0};
    std::vector<std::uint8_t> amps_second;               // every second current read (empty: as amps)
    std::vector<std::uint8_t> temps = {0};               // raw, one per sensor
    std::array<std::uint8_t, 3> line = {0, 0, 0};        // reading, low and high calibration points
    std::vector<std::uint8_t> calibration = {0, 0, 0, 0, 0, 0};   // lo, hi per channel
    std::uint8_t duty = 129;                            // fan duty cycle (command 22)
    int duty_answer = -1;                               // 0-255: command 22 answers this instead
    std::uint8_t delay = 0;                             // power delay (command 42)
    std::array<std::uint8_t, 2> int_mask = {0, 0};      // command 27
    std::vector<std::uint8_t> offsets;                  // last current-sense offsets written
    std::array<std::uint8_t, 256> nvram;
    // Called before each answer of the status command (16) with the count
    // of status reads so far: a script may move the switch.
    std::function<void(int)> on_status_read;

    void set_switch_out(bool out) { status[7] = std::uint8_t(out ? (status[7] | 1) : (status[7] & ~1)); }
    void set_silent(Silent s) { silent_ = s; }
    Silent silent() const { return silent_; }
    const std::vector<Event> &journal() const { return journal_; }
    void clear_journal() { journal_.clear(); }
    // The commands of the journaled general calls, in order.
    std::vector<int> general_calls() const;
    int status_reads() const { return status_reads_; }

    bool start(bool read) override;
    bool write(std::uint8_t byte) override;
    std::uint8_t read() override;
    void stop() override;
    bool general_call(std::uint8_t byte) override;

private:
    std::vector<std::uint8_t> answer(std::uint8_t command);
    I2cBus *bus_;
    Silent silent_ = Silent::off;
    int index_ = 0;                       // bytes written since the start with W
    std::uint8_t command_ = 0;
    std::vector<std::uint8_t> written_;   // data bytes after the command
    std::vector<std::uint8_t> out_;       // the answer being read
    std::size_t out_pos_ = 0;
    bool answered_ = false;
    std::vector<std::uint8_t> gc_;        // general-call bytes so far
    std::vector<Event> journal_;
    int status_reads_ = 0;
    int amps_reads_ = 0;
};

}  // namespace sim
