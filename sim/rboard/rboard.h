// Simulated remote management board: the 256 KB shared window with the
// SMIF header at +4096, its two rings (card 8192 bytes, host 4096), the critical log and the urgent
// buffer; the doorbells and interrupt mask (the i960 board's inside the
// window as registers over the memory, the maker's in a 16-byte block at
// BAR2); and the board's firmware, which runs on the machine clock.
//
// Profile key (numbers may be JSON numbers or "0x..." strings):
//   "remote_board": {"kind": "maker" | "i960",    default maker (59CC:00B1; i960 8086:1960)
//                    "key": 20, "main_key": 21,   resource-manager keys of the board and its main entry
//                    "slot": 3, "irq": 11, "revision": 1, "subsystem": "0xC00059CC",
//                    "window": "0xFE000000", "registers": "0xFE100000", "limit": "0xFFFC0000",
//                    "smif_revision": "0x30001",  (i960 default 0x20001)
//                    "status_word": "0x4400",     word 54 of the status block
//                    "firmware_date": "0x...",    word 26 of the status block
//                    "trap_error": 0,             error code of the trap answer
//                    "poll_ms": 20,               how long the firmware gathers work once woken
//                    "status_bits": "0x000B",     word 12 of the status block
//                    "rom_revision": "0x0205", "rom_date": "0x...",  words 16 and 18 (packed date)
//                    "selftest": 0, "selftest_mask": "0x1FF",        words 22 and 64
//                    "last_update": "0x...", "serial": "...",        word 30, 20 bytes at 34
//                    "model_a": 1, "model_b": 0,  bytes 68 and 69
//                    "system_id": "...",          15 bytes at 62 of the server record (4)
//                    "login_threshold": 3,        bad-login threshold (314 of 6, 204 of 0x37)
//                    "comm": {"type": 0, "line": "0x0205", "texts": ["", "", "", ""],
//                             "dial": 0, "pager": 0},   0x37: 12, 14, texts at 16/58/120/162, 206, 208
//                    "pcmcia": {"type": 2, "model": "..."},  0x36: 12, text at 20
//                    "events": [{"number": 1, "date": "0x...", "text": "..."}],  the event log
//                    "nic": {"flags": 1, "condition": 2, "mtu": 1500, "mac": "HEX12", "ip": "0x0A000005",
//                            "mask": ..., "gateway": ..., "host": "...", "model": "...",
//                            "dns_flags": 0, "domain": "...",           0x32 and 0x3D
//                            "speed": 100, "duplex": 1, "counters": [14 numbers], "good_mark": false}  0x34
// The firmware wakes when the host writes the card ring's head, the control
// flags word or the urgent buffer's words, and once a machine second.
// The window is plain memory; the board answers 2 (100-byte status block),
// 3, 4 (386 bytes), 5, 14 (12 bytes, error code at 8), 0x30/0x31 (12
// bytes), 6 (366), 0x37 (268), 0x36 (80), 0x0F (16 + 108 per asked entry
// held, at most 30; total at 12; a status write with 0x200 empties the log), 0x32 (276), 0x3D (348), 0x34 (156); any other request comes
// back whole as its own answer. A status write (3) takes only the bits at
// 12 and a non-zero clock at 26; a server record write (5) the system id. Answers go
// out in reverse order within one poll. Journal kind
// "rboard": one line per packet ("card" read from the card ring, "host"
// written to the host ring, "urgent" taken from the urgent buffer).
// The board keeps an IML copy: a 0x30 packet (either way in) empties it, a
// 0x31 adds its data bytes as one record.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/machine.h"

namespace sim {

class RemoteBoard {
public:
    RemoteBoard(Machine &m, const nlohmann::json &config);
    ~RemoteBoard();
    RemoteBoard(const RemoteBoard &) = delete;
    RemoteBoard &operator=(const RemoteBoard &) = delete;

    bool valid() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    // Raises the board's interrupt line; called from the firmware thread.
    std::function<void()> on_irq;
    void start();
    // Stops the firmware; the window and registers keep answering.
    void stop();

    // Controls (simctl rboard).
    void host_query();
    void pass_through(const std::vector<std::uint8_t> &data);   // a command-13 request with these data bytes
    void error_answer(std::uint16_t sequence);
    void half_packet();        // half now, the rest at the next poll
    void flood(int n);         // n pass-through requests in one go, as many as fit
    void zero_length();        // a packet whose length word is 0
    void set_silent(bool on);
    void set_noack(bool on);
    // Seconds until the signature returns after an interface or card reset; -1 never.
    void set_reset_delay(bool card, int seconds);
    void flash();              // status word 0x400000
    bool smif_write(std::uint32_t offset, std::uint32_t value);
    void set_trap_error(std::uint32_t code);
    std::uint32_t smif_read(std::uint32_t offset);
    void set_status_bits(std::uint16_t bits);
    void set_battery(std::uint16_t word);
    void set_selftest(std::uint32_t bits);
    // The answer to a command: 0 normal, 0xFFFF an error answer, else that word at 8.
    void set_answer_error(std::uint16_t command, std::uint32_t mode);
    // Silent, and the signature never comes back after a reset; off: alive again.
    void set_dead(bool on);
    // The event log: an entry added at the end (packed date word), or all removed.
    void add_event(std::uint32_t number, std::uint32_t date, const std::string &text);
    void clear_events();
    void set_nic_condition(std::uint8_t condition);
    // The board's IML copy: the records 0x31 packets brought since the last 0x30.
    std::vector<std::vector<std::uint8_t>> iml_copy();

private:
    void load_answers(const nlohmann::json &rb);
    void lay_out_locked();
    void firmware();
    void poll_locked(std::vector<std::vector<std::uint8_t>> *answers);
    std::vector<std::uint8_t> answer_locked(const std::vector<std::uint8_t> &pkt, std::uint16_t len);
    bool host_put_locked(const std::vector<std::uint8_t> &pkt, std::size_t bytes);
    void doorbell_locked();
    void journal(const char *ring, const std::uint8_t *pkt, std::size_t len);
    std::uint8_t *smif() { return window_ + 4096; }
    std::uint16_t rd16(std::uint32_t off);
    void wr16(std::uint32_t off, std::uint16_t v);
    std::uint32_t rd32(std::uint32_t off);
    void wr32(std::uint32_t off, std::uint32_t v);
    std::uint32_t reg_read(std::uint32_t off);
    void reg_write(std::uint32_t off, std::uint32_t v);

    Machine &m_;
    std::string error_;
    bool i960_ = false;
    std::uint64_t window_pa_ = 0, regs_pa_ = 0;
    std::uint8_t *window_ = nullptr;
    std::uint32_t revision_ = 0, status_word_ = 0, fw_date_ = 0, trap_error_ = 0;
    std::uint16_t status_bits_ = 0, rom_revision_ = 0, login_threshold_ = 0;
    std::uint32_t rom_date_ = 0, selftest_ = 0, selftest_mask_ = 0, last_update_ = 0;
    std::uint8_t model_a_ = 1, model_b_ = 0;
    std::string serial_, system_id_;
    struct Event {
        std::uint32_t number, date;
        std::string text;
    };
    std::vector<Event> events_;
    std::vector<std::vector<std::uint8_t>> iml_;   // the IML copy
    void take_iml_locked(const std::uint8_t *pkt, std::size_t len);
    // Fixed answers of 0x37, 0x36, 0x32, 0x3D and 0x34 (length word and command filled in).
    std::vector<std::uint8_t> comm_, pcmcia_, nic_config_, dns_, nic_stats_;
    std::map<std::uint16_t, std::uint32_t> answer_errors_;
    bool dead_ = false;
    std::uint64_t poll_us_ = 20000;
    std::mutex mu_;
    std::uint32_t in_doorbell_ = 0, out_doorbell_ = 0, mask_ = 0;
    bool silent_ = false, noack_ = false;
    int smif_delay_ = 0, card_delay_ = 3;
    std::uint64_t signature_at_ = 0;   // machine time the signature returns; 0 none pending
    bool signature_pending_ = false;
    std::uint16_t board_seq_ = 0;
    std::vector<std::uint8_t> rest_;   // the second half of a half-written packet
    std::atomic<bool> stop_{false};
    std::atomic<bool> kicked_{false};
    std::thread thread_;
};

// Builds the board of the profile's "remote_board" (none without it), with
// its interrupt on the machine's line. Null with an error for a bad board.
std::unique_ptr<RemoteBoard> build_rboard(Machine &m, const nlohmann::json &profile, std::string *error);

}  // namespace sim
