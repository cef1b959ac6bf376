// Simulated I2C bus: addressed devices, general call, and fault hooks
// (a device or an address that never acknowledges, bus errors on the next
// or on every transfer, a hung bus, a register whose value changes between
// reads). The engine models drive it one condition at a time.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sim {

class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    // A start (or repeated start) addressed this device; false: no acknowledge.
    virtual bool start(bool read) { (void)read; return true; }
    // A byte the master wrote; false: no acknowledge.
    virtual bool write(std::uint8_t byte) = 0;
    // The next byte the device sends.
    virtual std::uint8_t read() = 0;
    virtual void stop() {}
    // A general-call byte (address 0); false when the device ignores general calls.
    virtual bool general_call(std::uint8_t byte) { (void)byte; return false; }
};

// A device of 256 byte registers behind a register pointer: the first byte
// written after a start with W sets the pointer (with two-byte addressing
// the second byte sets it), later bytes write registers; reads return
// registers; the pointer moves on after each byte.
class RegisterDevice : public I2cDevice {
public:
    explicit RegisterDevice(int address_bytes = 1) : address_bytes_(address_bytes) { regs_.fill(0); }
    std::uint8_t &reg(std::uint8_t r) { return regs_[r]; }
    // Reads of `r` answer a and b in turn (a value that changes between reads).
    void alternate(std::uint8_t r, std::uint8_t a, std::uint8_t b) { alt_[r] = {a, b, 0}; }
    void steady(std::uint8_t r) { alt_.erase(r); }
    void steady_all() { alt_.clear(); }
    void set_nak(bool on) { nak_ = on; }
    int starts() const { return starts_; }
    int reads() const { return reads_; }
    const std::vector<std::uint8_t> &general_calls() const { return gcalls_; }
    void accept_general_call(bool on) { gcall_ = on; }
    std::uint8_t pointer() const { return ptr_; }

    bool start(bool read) override;
    bool write(std::uint8_t byte) override;
    std::uint8_t read() override;
    bool general_call(std::uint8_t byte) override;

private:
    struct Alt {
        std::uint8_t a, b, n;
    };
    int address_bytes_;
    std::array<std::uint8_t, 256> regs_;
    std::map<std::uint8_t, Alt> alt_;
    std::uint8_t ptr_ = 0;
    int index_ = 0;   // bytes since the last start with W
    bool nak_ = false;
    bool gcall_ = false;
    int starts_ = 0;
    int reads_ = 0;
    std::vector<std::uint8_t> gcalls_;
};

// A 256-byte EEPROM: a register device with one address byte.
class Eeprom256 : public RegisterDevice {
public:
    Eeprom256() : RegisterDevice(1) {}
};

class I2cBus {
public:
    // `address` in bus form (7-bit address << 1).
    void attach(std::uint8_t address, I2cDevice *dev) { devices_[address & 0xFE] = dev; }
    void detach(std::uint8_t address) { devices_.erase(address & 0xFE); }
    I2cDevice *device(std::uint8_t address) const;

    // The next `n` transfers end with a bus error.
    void inject_bus_errors(int n) { bus_errors_ = n; }
    // Every transfer ends with a bus error while on.
    void set_bus_errors(bool on) { bus_errors_always_ = on; }
    bool bus_errors() const { return bus_errors_always_; }
    // Starts addressed to `address` are not acknowledged while on, whatever
    // device (if any) answers there.
    void set_nak(std::uint8_t address, bool on);
    bool naks(std::uint8_t address) const { return naks_.count(address & 0xFE) != 0; }
    // A hung bus: nothing completes and the bus never shows free.
    void set_hung(bool on) { hung_ = on; }
    bool hung() const { return hung_; }
    // Consumes one injected bus error: true when this transfer fails so.
    bool take_bus_error();

    // Conditions. start/write answer the acknowledge.
    bool start(std::uint8_t address_byte);
    bool write(std::uint8_t byte);
    // Receives a byte; `ack` is the master's acknowledge (after a not
    // acknowledged byte the device stops sending: further reads are 0xFF).
    std::uint8_t read(bool ack);
    void stop();
    bool busy() const { return busy_; }

    // The conditions seen, for tests: "S A0", "W 05", "R 12", "Sr A1", "P".
    std::vector<std::string> &log() { return log_; }

private:
    std::map<std::uint8_t, I2cDevice *> devices_;
    I2cDevice *cur_ = nullptr;
    bool general_ = false;
    bool reading_ = false;
    bool sending_ = false;
    bool busy_ = false;
    bool hung_ = false;
    int bus_errors_ = 0;
    bool bus_errors_always_ = false;
    std::set<std::uint8_t> naks_;
    std::vector<std::string> log_;
};

}  // namespace sim
