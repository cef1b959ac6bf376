// The simulated firmware CRU service ("$CRU"): a table of functions and
// subfunctions with the two health LEDs, the indicator, processor and
// enclosure queries and the answers to support probes, and a journal of
// every call, and the NVRAM semaphore's busy count. Installed into the
// simulated firmware as its "$CRU" handler.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/ports.h"

namespace sim {

class Journal;

class CruService {
public:
    struct Call {
        std::uint8_t function, sub;
        std::uint32_t ebx, ecx;
        std::uint8_t ah;     // status returned
        bool carry;
    };
    // One entry of the function table: fills AL/ECX, answers the status (AH).
    using Fn = std::function<std::uint8_t(RomRegs &r)>;

    CruService();

    // Handles one call in the firmware's register block.
    void call(RomRegs &r);
    // Becomes the firmware's "$CRU" service; calls go to `journal` too when given.
    void install(Firmware &fw, Journal *journal = nullptr);
    // The NVRAM hardware semaphore shared with the management processor: the
    // next `n` calls find it locked (AH 0x8A, nothing done); a write to I/O
    // port 0xE1 releases it. Claims that port in `ports`.
    bool attach_semaphore_port(PortSpace &ports);
    void set_busy(int n);
    int busy() const;

    void set_function(std::uint8_t function, std::uint8_t sub, Fn fn) { table_[{function, sub}] = std::move(fn); }
    void remove_function(std::uint8_t function, std::uint8_t sub) { table_.erase({function, sub}); }
    // A call answered with the carry set and this AH (a failing probe).
    void set_carry(std::uint8_t function, std::uint8_t sub, std::uint8_t ah) { carry_[{function, sub}] = ah; }
    void clear_carry(std::uint8_t function, std::uint8_t sub) { carry_.erase({function, sub}); }

    // Function 13 subfunction 2, the reason of the last NMI in AL; a
    // negative reason: none (the call answers with the carry).
    void set_nmi_reason(int reason);

    // Held by every call; a control that changes the service from another
    // thread holds it too.
    std::unique_lock<std::recursive_mutex> hold() { return std::unique_lock(m_); }

    int led(int which) const { return led_[which & 1]; }   // 0 OK, 1 degraded, 2 failed
    void set_led(int which, int state) { led_[which & 1] = state; }
    int led_sets(int which) const { return led_sets_[which & 1]; }
    std::uint8_t indicator = 0;
    std::uint32_t processor_speed[3] = {2400, 3000, 1};   // ECX of 7/1, 7/2, 7/4
    std::uint8_t enclosure = 0;                           // AL of 8/4
    bool enclosure_set_up = false;
    int failing_processor = -1;

    std::vector<Call> calls;
    std::vector<Call> calls_of(std::uint8_t function) const;

private:
    std::map<std::pair<std::uint8_t, std::uint8_t>, Fn> table_;
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint8_t> carry_;
    int busy_ = 0;
    int led_[2] = {0, 0};
    int led_sets_[2] = {0, 0};
    Journal *journal_ = nullptr;
    std::recursive_mutex m_;
};

}  // namespace sim
