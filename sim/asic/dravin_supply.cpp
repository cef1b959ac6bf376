// A Dravin power supply's microcontroller on the simulated I2C bus.
#include "sim/asic/dravin_supply.h"

namespace sim {

namespace {
// Models the supply as a command device: a start with W opens a command, write collects its data,
// and a start with R builds the answer that read then hands out. stop closes the transfer and
// journals selected writes. The command and its data survive stop until the next start with W, so
// a read may follow in a separate transfer.
constexpr std::uint8_t NVRAM = 31;
constexpr std::uint8_t STATUS = 16;

bool journaled_write(std::uint8_t c) { return (c >= 23 && c <= 26) || c == 40; }
}  // namespace

std::vector<int> DravinSupply::general_calls() const {
    std::vector<int> out;
    for (const Event &e : journal_)
        if (e.general) out.push_back(e.command);
    return out;
}

bool DravinSupply::start(bool read) {
    if (silent_ == Silent::nak) return false;
    if (silent_ == Silent::errors) {
        // The address is still acknowledged; the fault is left with the bus for take_bus_error to
        // consume.
        if (bus_) bus_->inject_bus_errors(1);   // the next condition fails
        return true;
    }
    if (!read) {
        index_ = 0;
        written_.clear();
        // The answer is built once per transfer, so a repeated start with R goes on from out_pos_
        // instead of starting over.
        answered_ = false;
    } else if (!answered_) {
        out_ = answer(command_);
        out_pos_ = 0;
        answered_ = true;
    }
    return true;
}

bool DravinSupply::write(std::uint8_t byte) {
    if (silent_ != Silent::off) return false;
    if (index_++ == 0) {
        command_ = byte;
        return true;
    }
    written_.push_back(byte);
    switch (command_) {
    case 23: duty = byte; break;
    case 24: delay = byte; break;
    case 26:
        // Bytes past the second are not stored in the mask but still reach the journal.
        if (written_.size() <= 2) int_mask[written_.size() - 1] = byte;
        break;
    default: break;
    }
    return true;
}

void DravinSupply::stop() {
    // Needs at least one data byte after the command, and skips transfers that turned into a read.
    if (index_ > 1 && journaled_write(command_) && !answered_) {
        if (command_ == 25) offsets = written_;
        journal_.push_back({false, command_, written_});
    }
    index_ = 0;
    answered_ = false;
}

std::uint8_t DravinSupply::read() {
    if (out_pos_ < out_.size()) return out_[out_pos_++];
    return 0xFF;
}

bool DravinSupply::general_call(std::uint8_t byte) {
    if (silent_ != Silent::off) return false;
    gc_.push_back(byte);
    if (gc_.size() == 2) {
        // Bytes pair up as command and value; pairs with other commands are acknowledged but not
        // journaled.
        if (gc_[0] == 3 || gc_[0] == 4 || gc_[0] == 11) journal_.push_back({true, gc_[0], {gc_[1]}});
        gc_.clear();
    }
    return true;
}

std::vector<std::uint8_t> DravinSupply::answer(std::uint8_t c) {
    switch (c) {
    case STATUS:
        // Called before the status is copied, so a change made by the script already shows in this
        // answer; the first call gets 0.
        if (on_status_read) on_status_read(status_reads_);
        ++status_reads_;
        return {status.begin(), status.end()};
    case 17: return volts;
    case 18:
        // a pass reads the currents twice; the second read may differ
        return ((amps_reads_++ & 1) && !amps_second.empty()) ? amps_second : amps;
    case 20: return temps;
    case 21: return {line.begin(), line.end()};
    case 22: return {duty_answer >= 0 ? std::uint8_t(duty_answer) : duty};
    case 27: return {int_mask.begin(), int_mask.end()};
    case 34: return {int_status.begin(), int_status.end()};
    case 35: return {version.begin(), version.end()};
    case 38: return calibration;
    case 42: return {delay};
    case NVRAM:
        // The first data byte is the offset: writing {31, 0x10} and then reading returns
        // nvram[0x10].
        if (!written_.empty()) return {nvram[written_[0]]};
        return {};
    default: return {};
    }
}

}  // namespace sim
