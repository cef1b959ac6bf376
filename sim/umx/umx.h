// Simulated embedded management controller: a KCS system interface in a
// 256-byte register window and the controller's message layer.
//
// Profile key (numbers may be JSON numbers or "0x..." strings):
//   "controller": {"memory": "0xFC000000",      window base (else the board's bar0)
//                  "spacing": 0 | 1 | 2,        register spacing code (1, 4 or 16 bytes)
//                  "device_id": "hex",          the 15-byte Get Device ID answer
//                  "latency_us": 0,             machine time before an answer is ready
//                  "sdr": ["hex", ...],         repository records (header included)
//                  "sdr_ext": {"ID": "hex"},    OEM extension (64 bytes) by record id low byte
//                  "sensors": [...],            records built from a sensor list (umx_sdr.h)
//                  "sdr_next": {"ID": "0xFFFF"}, the next id a record's Get SDR answers instead
//                  "variables": {"NAME": "text"}, NVRAM channel variables (OEM 0x36/2, sub-types 4, 5)
//                  "iml_capacity": N,           IML entries kept (0 no limit)
//                  "iml_full": "overwrite",     an append to a full IML: "overwrite" the oldest (status 1)
//                                               or "refuse" (0x87)
//                  "erase_steps": 1,            status queries before a clear is done (-1 never)
//                  "init_agent_steps": 1,       status queries before the init agent is done
//                  "i2c": [{"bus": 1, "address": "0xA0", "bytes": "hex"}],   Master Write-Read devices
//                  "watchdog": {"running": true, "use": 4, "action": 1, "count": 600}}
//                                               a watchdog already set (and counting down when running) at start
// The IML (sub-types 7-10) answers as the firmware's event-log store: 0x87
// no such entry or the log full, 0x88 a length below the 28-byte header or
// above 256 bytes.
// The watchdog (NetFn 06: 0x22 Reset, 0x24 Set, 0x25 Get) counts down on the
// machine clock in 100-ms ticks; a Reset before any Set answers 0x80. At
// expiry with the hard-reset action it resets the machine ("reset" journal
// line); an armed pre-time-out NMI runs on_nmi that many seconds earlier.
// NetFn 06 0x31/0x33/0x30 serve the receive message queue (0x80: empty).
// Registers at spacing s: data in/out at 0, command/status at s, interrupt
// enable at 2s (bit 0), interrupt status at 3s (bit 0 while output raised
// the interrupt). Journal kinds: "kcs" (host register writes, while wanted) and
// "ipmi" (requests and answers).
#pragma once
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/machine.h"

namespace sim {

class UmxController {
public:
    UmxController(Machine &m, const nlohmann::json &config);
    ~UmxController();
    UmxController(const UmxController &) = delete;
    UmxController &operator=(const UmxController &) = delete;

    bool attach(PhysicalSpace &phys, std::uint64_t base);
    std::uint64_t base() const { return base_; }
    bool valid() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    // Raises the machine's interrupt line; called from the model's own line thread.
    std::function<void()> on_irq;
    // The watchdog's pre-time-out NMI (from the clock's timer thread).
    std::function<void()> on_nmi;

    struct Watchdog {
        bool set = false, running = false;
        std::uint8_t use = 0, action = 0, pretimeout = 0, flags = 0;
        std::uint16_t initial = 0, present = 0;
        std::uint64_t expiries = 0, nmis = 0;
    };
    Watchdog watchdog() const;
    // The next Reset answers 0x80 (as after a controller restart); the timer stops.
    void forget_watchdog();

    // The message layer: request bytes (NetFn << 2, command, data) in, the
    // answer (NetFn << 2, command, completion code, data) out.
    std::vector<std::uint8_t> exchange(const std::vector<std::uint8_t> &request);

    // Controls (simctl umx).
    void set_latency_us(std::uint64_t us);
    // Get Sensor Reading's answer for one sensor (reading 0, flags 0xC0,
    // state 0 until set); a negative value keeps that part.
    void set_sensor(std::uint8_t number, int reading, int state, int flags, int cc);
    void set_completion_code(std::uint8_t netfn, std::uint8_t cmd, std::uint8_t code);
    void lose_next_interrupt();
    void set_silent(bool on);
    void enter_error_state();
    void wrong_netfn_next();
    void reply_length_next(int bytes);
    void reset_for(std::uint64_t seconds);
    // The receive message queue (Get Message Flags, Get Message, Clear
    // Message Flags): a message (channel byte first) raises the attention
    // flag and the interrupt. `down_seconds`: once the host has read it, the
    // controller answers nothing for that long (a reset alert). A non-empty
    // `iml_entry` is appended to the IML store as it stands.
    void post_message(std::vector<std::uint8_t> bytes, std::uint64_t down_seconds = 0,
                      const std::vector<std::uint8_t> &iml_entry = {});
    std::size_t messages_waiting() const;

    std::uint32_t read(std::uint32_t off, int width);
    void write(std::uint32_t off, int width, std::uint32_t value);

private:
    enum class K : std::uint8_t { Idle = 0, Read = 1, Write = 2, Error = 3 };
    std::uint32_t spacing() const;
    bool deaf_locked() const;
    void output_locked(std::uint8_t byte, bool interrupt = true);
    void message_done_locked();
    void answer_ready_locked(std::vector<std::uint8_t> answer);
    std::vector<std::uint8_t> serve_locked(const std::vector<std::uint8_t> &req);
    std::vector<std::uint8_t> nvram_locked(const std::uint8_t *d, std::size_t n);
    void journal_kcs(const char *reg, std::uint8_t v);
    std::uint16_t present_locked() const;
    void arm_locked();
    void disarm_locked();
    void expire();
    void pretimeout();
    void raise_locked();
    void line_thread();

    Machine &m_;
    std::string error_;
    std::uint64_t base_ = 0;
    mutable std::mutex mu_;
    int spacing_code_ = 0;
    K state_ = K::Idle;
    bool obf_ = false, ibf_ = false, atn_ = false;
    bool write_end_ = false, aborting_ = false;
    std::uint8_t out_ = 0, enable_ = 0, error_code_ = 0;
    std::vector<std::uint8_t> req_, resp_;
    std::size_t resp_pos_ = 0;
    std::uint64_t latency_us_ = 0, timer_ = 0, deaf_until_us_ = 0;
    bool silent_ = false, lose_next_ = false, wrong_netfn_ = false, isr_ = false;
    bool answering_ = false;   // the read phase carries a message's answer (not an abort's status)
    int reply_length_ = 0;
    std::map<std::uint16_t, std::uint8_t> codes_;
    // message layer state
    std::vector<std::uint8_t> device_id_;
    std::uint8_t globals_ = 0;
    std::vector<std::vector<std::uint8_t>> sdr_;
    std::uint16_t reservation_ = 0;
    std::map<int, std::vector<std::uint8_t>> sdr_ext_;
    struct Sensor {
        std::uint8_t reading = 0, flags = 0xC0, cc = 0;
        std::uint16_t state = 0;
    };
    std::map<std::uint8_t, Sensor> sensors_;
    std::map<int, std::uint16_t> sdr_next_;   // next record id answered instead, by record id
    std::map<std::string, std::vector<std::uint8_t>> variables_;
    std::vector<std::vector<std::uint8_t>> iml_;
    std::size_t iml_capacity_ = 0;   // 0: no limit
    bool iml_refuse_ = false;        // a full IML refuses appends instead of overwriting
    std::uint32_t iml_last_ = 0;
    std::uint8_t uid_state_ = 0;   // OEM LED command: the UID light
    std::map<std::uint8_t, std::uint8_t> leds_;   // and the health LEDs' settings by type
    int erase_steps_ = 1, erase_left_ = 0, agent_steps_ = 1, agent_left_ = 0;
    std::map<std::pair<int, int>, std::vector<std::uint8_t>> i2c_;
    struct Message {
        std::vector<std::uint8_t> bytes;
        std::uint64_t down_s = 0;
    };
    std::deque<Message> messages_;
    std::uint64_t down_after_us_ = 0;
    bool down_armed_ = false;
    Watchdog wd_;
    std::uint64_t wd_due_us_ = 0, wd_timer_ = 0, wd_nmi_timer_ = 0;
    // the line
    std::mutex line_mu_;
    std::condition_variable line_cv_;
    bool line_pending_ = false, line_stop_ = false;
    std::thread line_;
};

}  // namespace sim
