// Simulated embedded management controller.
#include "sim/umx/umx.h"

#include "sim/umx/umx_sdr.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// Emulates a management controller behind a KCS register window and answers the requests that
// arrive through it. Register writes collect a request byte by byte in write(); the finished
// message goes through serve_locked(), and its answer is handed out one byte per data read, with
// 0x68 written in between. exchange() enters at serve_locked() directly and so shares all message
// state with the register path. Methods ending in _locked expect mu_ to be held by the caller.
// Interrupts are only flagged under the locks; a separate thread calls on_irq with none held.
constexpr std::uint8_t CC_INVALID = 0xC1, CC_RESERVATION = 0xC5, CC_NOT_PRESENT = 0xCB, CC_LENGTH = 0xC7;

// Strings are parsed with base 0, so "0x10" gives 16, "10" gives 10 and "010" gives 8. A negative
// JSON integer wraps to a huge unsigned value, which the caller's narrowing cast then cuts.
// Floating-point values, booleans and null throw.
std::uint64_t num(const nlohmann::json &v) {
    if (v.is_number_unsigned() || v.is_number_integer()) return v.get<std::uint64_t>();
    if (v.is_string()) return std::stoull(v.get<std::string>(), nullptr, 0);
    throw std::runtime_error("not a number");
}

// Spaces and colons are skipped wherever they stand, so "20 81:01" gives three bytes. Any other
// character, or an odd digit count, throws; an empty text gives an empty vector.
std::vector<std::uint8_t> hex(const std::string &text) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
        else if (c != ' ' && c != ':') throw std::runtime_error("not hex: " + text);
    if (digits.size() % 2) throw std::runtime_error("odd hex: " + text);
    for (std::size_t i = 0; i < digits.size(); i += 2) out.push_back(std::uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex_of(const std::uint8_t *p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

}  // namespace

// An exception from any key ends the reading of the profile and is kept in error_, so valid()
// turns false. Keys read before it stay applied and later ones keep their defaults. The line
// thread starts in both cases, which the destructor's join relies on.
UmxController::UmxController(Machine &m, const nlohmann::json &c) : m_(m) {
    device_id_ = {0x20, 0x81, 0x01, 0x10, 0x51, 0x2F, 0x0B, 0x00, 0x00, 0x01, 0x30, 0x00, 0x00, 0x00, 0x00};
    try {
        if (c.contains("spacing")) spacing_code_ = static_cast<int>(num(c["spacing"]));
        if (c.contains("device_id")) device_id_ = hex(c["device_id"].get<std::string>());
        if (c.contains("latency_us")) latency_us_ = num(c["latency_us"]);
        if (c.contains("sdr"))
            for (auto &r : c["sdr"]) sdr_.push_back(hex(r.get<std::string>()));
        if (c.contains("sdr_ext"))
            for (auto &[k, v] : c["sdr_ext"].items()) sdr_ext_[std::stoi(k, nullptr, 0)] = hex(v.get<std::string>());
        if (c.contains("sensors")) {
            UmxRepository repo;
            std::string why;
            // The raw "sdr" records must be loaded by now: their count is passed to the builder,
            // and the built records are placed behind them. A record's id is its index in sdr_.
            if (!umx_build_repository(c["sensors"], sdr_.size(), &repo, &why)) throw std::runtime_error(why);
            sdr_.insert(sdr_.end(), repo.records.begin(), repo.records.end());
            // An extension built from the sensor list replaces one given under the same id in
            // "sdr_ext".
            for (auto &[id, ext] : repo.extensions) sdr_ext_[id] = ext;
            // The third value is the completion code; 0 lets Get Sensor Reading answer with data.
            for (auto &[n, r] : repo.readings) sensors_[n] = {r.reading, r.flags, 0, r.state};
        }
        if (c.contains("sdr_next"))
            for (auto &[k, v] : c["sdr_next"].items()) sdr_next_[std::stoi(k, nullptr, 0)] = std::uint16_t(num(v));
        if (c.contains("variables"))
            for (auto &[k, v] : c["variables"].items()) {
                const std::string text = v.get<std::string>();
                variables_[k] = std::vector<std::uint8_t>(text.begin(), text.end());
            }
        if (c.contains("iml_capacity")) iml_capacity_ = static_cast<std::size_t>(num(c["iml_capacity"]));
        if (c.contains("iml_full")) {
            const std::string policy = c["iml_full"].get<std::string>();
            if (policy != "refuse" && policy != "overwrite") throw std::runtime_error("iml_full: " + policy);
            iml_refuse_ = policy == "refuse";
        }
        if (c.contains("erase_steps")) erase_steps_ = c["erase_steps"].get<int>();
        if (c.contains("init_agent_steps")) agent_steps_ = c["init_agent_steps"].get<int>();
        if (c.contains("i2c"))
            for (auto &d : c["i2c"])
                i2c_[{static_cast<int>(num(d["bus"])), static_cast<int>(num(d["address"]))}] =
                    hex(d.value("bytes", std::string{}));
        if (c.contains("watchdog")) {
            const auto &w = c["watchdog"];
            wd_.set = true;
            wd_.use = std::uint8_t(w.contains("use") ? num(w["use"]) : 4) & 0x07;
            wd_.action = std::uint8_t(w.contains("action") ? num(w["action"]) : 1);
            wd_.initial = std::uint16_t(w.contains("count") ? num(w["count"]) : 6000);
            // A watchdog that is set but not running reports this stored value; a running one has
            // its remaining time computed from the clock.
            wd_.present = wd_.initial;
            if (w.value("running", false)) {
                // arm_locked() needs mu_, and the timer it adds may call expire(), which takes the
                // same mutex.
                std::lock_guard lk(mu_);
                arm_locked();
            }
        }
    } catch (const std::exception &e) {
        error_ = std::string("controller: ") + e.what();
    }
    line_ = std::thread([this] { line_thread(); });
}

// The line thread is stopped and joined first, then the timers are cancelled, because their
// callbacks hold a pointer to this object.
UmxController::~UmxController() {
    {
        std::lock_guard lk(line_mu_);
        // Set under line_mu_, so the thread can't miss it between testing its wait condition and
        // going to sleep.
        line_stop_ = true;
        line_cv_.notify_all();
    }
    line_.join();
    std::lock_guard lk(mu_);
    if (timer_) m_.clock.cancel_timer(timer_);
    disarm_locked();
}

// ---- watchdog ----------------------------------------------------------------------------------
std::uint16_t UmxController::present_locked() const {
    if (!wd_.running) return wd_.present;
    const std::uint64_t now = m_.clock.now_us();
    if (now >= wd_due_us_) return 0;
    return std::uint16_t((wd_due_us_ - now + 99999) / 100000);
}

void UmxController::disarm_locked() {
    if (wd_timer_) m_.clock.cancel_timer(wd_timer_);
    if (wd_nmi_timer_) m_.clock.cancel_timer(wd_nmi_timer_);
    wd_timer_ = wd_nmi_timer_ = 0;
}

// Starts the count-down from the initial count (a Reset, or a running watchdog at start).
void UmxController::arm_locked() {
    disarm_locked();
    wd_.running = true;
    const std::uint64_t now = m_.clock.now_us();
    // The count is in 100-ms ticks: 600 gives 60,000,000 us, one minute from now.
    wd_due_us_ = now + std::uint64_t(wd_.initial) * 100000;
    wd_timer_ = m_.clock.add_timer(wd_due_us_, [this] { expire(); });
    // The pre-timeout is in seconds, unlike the count. With a count of 600 and a pre-timeout of
    // 10, the NMI comes 50 s after the start. It needs the value 2 in bits 4 to 6 of the action,
    // and a pre-timeout longer than the whole countdown arms no NMI; the comparison also keeps the
    // subtraction below from wrapping.
    const std::uint64_t before = std::uint64_t(wd_.pretimeout) * 1000000;
    if (((wd_.action >> 4) & 7) == 2 && before > 0 && wd_due_us_ >= now + before)
        wd_nmi_timer_ = m_.clock.add_timer(wd_due_us_ - before, [this] { pretimeout(); });
}

void UmxController::pretimeout() {
    {
        std::lock_guard lk(mu_);
        // This timer has fired, so its handle is dropped before anything can try to cancel it.
        wd_nmi_timer_ = 0;
        if (!wd_.running) return;
        ++wd_.nmis;
    }
    m_.journal.add("ipmi", "warning", "watchdog pre-timeout NMI");
    // Called after mu_ is released, so the handler may call watchdog() or other locking methods
    // without deadlock.
    if (on_nmi) on_nmi();
}

void UmxController::expire() {
    std::uint8_t action = 0;
    {
        std::lock_guard lk(mu_);
        wd_timer_ = 0;
        // Covers a callback that was already under way when the watchdog was stopped.
        if (!wd_.running) return;
        wd_.running = false;
        wd_.present = 0;
        // One flag bit per timer use: use 4 sets 0x10. Bits add up over expiries until a Set
        // command clears them through its mask byte.
        wd_.flags = std::uint8_t(wd_.flags | (1u << (wd_.use & 7)));
        ++wd_.expiries;
        action = wd_.action & 7;
    }
    m_.journal.add("ipmi", "warning", "watchdog expired, action " + std::to_string(action));
    // Only action 1 has an effect on the machine; other values leave the journal line, the flag
    // and the counter. The reset runs without mu_, since it may lead back into this object.
    if (action == 1) m_.reset("watchdog expired");
}

// Returns a copy in which the remaining count is worked out at the moment of the call, as the
// stored one isn't updated while the timer runs.
UmxController::Watchdog UmxController::watchdog() const {
    std::lock_guard lk(mu_);
    Watchdog w = wd_;
    w.present = present_locked();
    return w;
}

void UmxController::forget_watchdog() {
    std::lock_guard lk(mu_);
    disarm_locked();
    // A fresh Watchdog has `set` false, which is what makes the Reset command answer 0x80. The two
    // counters are carried over, so they span the whole life of the object.
    Watchdog fresh;
    fresh.expiries = wd_.expiries;
    fresh.nmis = wd_.nmis;
    wd_ = fresh;
}

// The register callbacks capture this object, so the address space mustn't use them after it is
// destroyed. base_ is stored even when the registration returns false.
bool UmxController::attach(PhysicalSpace &phys, std::uint64_t base) {
    RegisterOps ops;
    ops.read = [this](std::uint32_t off, int w) { return read(off, w); };
    ops.write = [this](std::uint32_t off, int w, std::uint32_t v) { write(off, w, v); };
    base_ = base;
    return phys.add_registers(base, 256, ops, "management controller");
}

// Waits for a raised line and calls on_irq once per wake-up. The pending mark is a flag and not a
// count, so several raises during one on_irq call lead to a single further call. A stop request
// wins over a pending raise.
void UmxController::line_thread() {
    std::unique_lock lk(line_mu_);
    for (;;) {
        line_cv_.wait(lk, [this] { return line_pending_ || line_stop_; });
        if (line_stop_) return;
        line_pending_ = false;
        // Released for the call so that the handler can access the registers: such an access may
        // reach raise_locked(), which takes line_mu_ itself and would deadlock here.
        lk.unlock();
        if (on_irq) on_irq();
        lk.lock();
    }
}

// Needs both the enable bit and a pending interrupt. Takes line_mu_ while mu_ is held; taking the
// two in the opposite order elsewhere could deadlock.
void UmxController::raise_locked() {
    if (!(enable_ & 1) || !isr_) return;
    std::lock_guard lk(line_mu_);
    line_pending_ = true;
    line_cv_.notify_one();
}

// Code 2 puts data at 0x00, command/status at 0x10, enable at 0x20 and interrupt status at 0x30.
// Codes other than 1 and 2 mean byte spacing.
std::uint32_t UmxController::spacing() const { return spacing_code_ == 1 ? 4 : spacing_code_ == 2 ? 16 : 1; }

// Two independent causes: the switch set by set_silent() and a time limit that runs out on the
// machine clock.
bool UmxController::deaf_locked() const { return silent_ || m_.clock.now_us() < deaf_until_us_; }

void UmxController::journal_kcs(const char *reg, std::uint8_t v) {
    if (!m_.journal.wanted("kcs")) return;
    char t[48];
    std::snprintf(t, sizeof t, "%s 0x%02x", reg, v);
    m_.journal.add("kcs", "info", t);
}

// Each byte offered to the host passes through here. With `interrupt` false a pending interrupt
// status is cleared too, so the byte can be found only by polling the status register.
void UmxController::output_locked(std::uint8_t byte, bool interrupt) {
    out_ = byte;
    obf_ = true;
    isr_ = interrupt;
    raise_locked();
}

std::uint32_t UmxController::read(std::uint32_t off, int) {
    std::lock_guard lk(mu_);
    const std::uint32_t s = spacing();
    if (deaf_locked()) return 0xFF;
    // Reading data has side effects: it marks the output as taken and drops the interrupt. The
    // byte stays in out_, so a second read returns the same value. The other registers can be read
    // without changing anything.
    if (off == 0) {
        obf_ = false;
        isr_ = false;
        if (down_armed_ && state_ == K::Idle) {   // the controller restarts once its reset alert was read
            deaf_until_us_ = m_.clock.now_us() + down_after_us_;
            down_after_us_ = 0;
            down_armed_ = false;
        }
        return out_;
    }
    // The state fills bits 6 and 7. A write phase (2) with a byte to read gives 0x81; a read phase
    // (1) with output and the attention flag gives 0x45.
    if (off == s)
        return std::uint32_t(static_cast<std::uint8_t>(state_) << 6) | (atn_ ? 4u : 0u) | (ibf_ ? 2u : 0u) |
               (obf_ ? 1u : 0u);
    if (off == 2 * s) return enable_;
    if (off == 3 * s) return isr_ ? 1u : 0u;
    return 0;
}

void UmxController::write(std::uint32_t off, int, std::uint32_t value) {
    std::lock_guard lk(mu_);
    const std::uint32_t s = spacing();
    const auto v = static_cast<std::uint8_t>(value);
    if (off == 2 * s) {
        const bool was = enable_ & 1;
        enable_ = v;
        // An interrupt that became pending while disabled is delivered on the change from 0 to 1.
        // Writing 1 again doesn't repeat it.
        if (!was && (enable_ & 1)) raise_locked();
        return;
    }
    if (off != 0 && off != s) return;
    // Journalled before the deaf check, so the host's attempts to reach a silent controller stay
    // visible.
    journal_kcs(off == 0 ? "data" : "command", v);
    if (deaf_locked()) return;
    if (off == s) {   // command register
        switch (v) {
        // Works from any state, and is the way out of Error for the host. It cancels an answer
        // still waiting for its latency; the next data write then moves to the read phase and
        // delivers the stored error code.
        case 0x60:   // get status / abort
            state_ = K::Write;
            answering_ = false;
            aborting_ = true;
            write_end_ = false;
            if (timer_) m_.clock.cancel_timer(timer_), timer_ = 0;
            ibf_ = false;
            output_locked(0);
            break;
        // Starts a new request. Error is left only through 0x60, so the write has no effect there
        // and gives no output.
        case 0x61:
            if (state_ == K::Error) return;
            state_ = K::Write;
            aborting_ = false;
            write_end_ = false;
            req_.clear();
            output_locked(0);
            break;
        // Announces that the next data byte is the last. Get Device ID is written as command 0x61,
        // data 0x18, command 0x62, data 0x01, which leaves {0x18, 0x01} in req_.
        case 0x62:
            if (state_ != K::Write) {
                // The error shows in the state bits alone: no byte is offered and no interrupt
                // raised. The code waits in error_code_ until an abort fetches it.
                state_ = K::Error;
                error_code_ = 0x02;
                return;
            }
            write_end_ = true;
            output_locked(0);
            break;
        default:
            state_ = K::Error;
            error_code_ = 0x03;
            break;
        }
        return;
    }
    // data register
    if (state_ == K::Write) {
        if (aborting_) {
            aborting_ = false;
            state_ = K::Read;
            // The status byte must go out before the code is cleared, so each error is reported
            // once.
            output_locked(error_code_);
            error_code_ = 0;
            return;
        }
        req_.push_back(v);
        if (!write_end_) {
            // Bounds what a host can pile up without ending the message: the 601st byte, if not
            // announced as the last, moves the interface to Error.
            if (req_.size() > 600) {
                state_ = K::Error;
                error_code_ = 0x06;
                return;
            }
            output_locked(0);
            return;
        }
        message_done_locked();
        return;
    }
    // 0x68 asks for the next byte. answer_ready_locked() has already put out the first, so a
    // four-byte answer takes three of these for the rest; a fourth finds nothing left, returns to
    // Idle and puts out a closing zero byte. Data writes in other states are ignored.
    if (state_ == K::Read && v == 0x68) {
        if (resp_pos_ + 1 < resp_.size()) {
            ++resp_pos_;
            output_locked(resp_[resp_pos_]);
        } else {
            state_ = K::Idle;
            resp_.clear();
            resp_pos_ = 0;
            down_armed_ = down_after_us_ != 0;   // after the host's last read of this answer
            // a lost completion: the answer's last output comes without the interrupt
            const bool irq = !(lose_next_ && answering_);
            // Used up only by a message's answer; the status read after an abort leaves the
            // request for a lost interrupt in place.
            if (answering_) lose_next_ = false;
            answering_ = false;
            output_locked(0, irq);
        }
    }
}

// The request is carried out at once and only its answer is delayed. Its effects, such as a
// restarted watchdog, are therefore in force before the host can read the completion code.
void UmxController::message_done_locked() {
    std::vector<std::uint8_t> answer = serve_locked(req_);
    if (latency_us_ == 0) {
        answer_ready_locked(std::move(answer));
        return;
    }
    // While the answer is pending the status shows the input as still occupied; the timer clears
    // this just before offering the first byte.
    ibf_ = true;
    timer_ = m_.clock.add_timer(m_.clock.now_us() + latency_us_, [this, answer] {
        std::lock_guard lk(mu_);
        timer_ = 0;
        ibf_ = false;
        answer_ready_locked(answer);
    });
}

void UmxController::answer_ready_locked(std::vector<std::uint8_t> answer) {
    resp_ = std::move(answer);
    resp_pos_ = 0;
    state_ = K::Read;
    answering_ = true;
    // The read phase always needs a first byte, and the next line reads element 0.
    if (resp_.empty()) resp_.push_back(0);
    output_locked(resp_[0]);
}

// Runs one request: NetFn in the upper six bits of byte 0, the command in byte 1, then data.
// Branches fill either the completion code or the data, and the common end builds the answer and
// applies the one-time faults. A request below two bytes returns early, unjournalled and without
// using up those faults.
std::vector<std::uint8_t> UmxController::serve_locked(const std::vector<std::uint8_t> &req) {
    if (req.size() < 2) return {0, 0, CC_LENGTH};
    const std::uint8_t netfn = req[0] >> 2, cmd = req[1];
    const std::uint8_t *d = req.data() + 2;
    const std::size_t n = req.size() - 2;
    m_.journal.add("ipmi", "info",
                   "request " + hex_of(&netfn, 1) + " " + hex_of(&cmd, 1) + (n ? " " + hex_of(d, n) : std::string{}));
    std::uint8_t cc = 0;
    std::vector<std::uint8_t> data;
    auto it = codes_.find(std::uint16_t(netfn << 8 | cmd));
    // A forced completion code comes first and replaces the command: nothing is executed and no
    // data is returned.
    if (it != codes_.end()) {
        cc = it->second;
    } else if (netfn == 0x06 && cmd == 0x01) {
        data = device_id_;
    } else if (netfn == 0x06 && cmd == 0x2E) {
        if (n != 1) cc = CC_LENGTH;
        else globals_ = d[0];
    } else if (netfn == 0x06 && cmd == 0x2F) {
        data = {globals_};
    } else if (netfn == 0x06 && cmd == 0x22) {
        if (n != 0) cc = CC_LENGTH;
        else if (!wd_.set) cc = 0x80;
        else arm_locked();
    } else if (netfn == 0x06 && cmd == 0x24) {
        if (n != 6) {
            cc = CC_LENGTH;
        } else {
            const bool keep = (d[0] & 0x40) != 0;
            wd_.set = true;
            wd_.use = d[0] & 0x07;
            wd_.action = d[1] & 0x77;
            wd_.pretimeout = d[2];
            // The mask clears the expiry bits that are set in it and leaves the others; 0x10
            // removes the flag of use 4.
            wd_.flags = std::uint8_t(wd_.flags & ~d[3]);
            // Low byte first: 0x58, 0x02 gives 600 ticks, or 60 s.
            wd_.initial = std::uint16_t(d[4] | d[5] << 8);
            wd_.present = wd_.initial;
            // Running bit clear stops it; set keeps a running one counting from the new count.
            if (!keep) {
                disarm_locked();
                wd_.running = false;
            } else if (wd_.running) {
                arm_locked();
            }
        }
    } else if (netfn == 0x06 && cmd == 0x31) {   // Get Message Flags: bit 0 a message waits
        data = {std::uint8_t(messages_.empty() ? 0 : 1)};
    } else if (netfn == 0x06 && cmd == 0x33) {   // Get Message: channel byte first
        if (messages_.empty()) {
            cc = 0x80;
        } else {
            data = messages_.front().bytes;
            // The down time is only noted here. The 0x68 that ends this answer arms it, and the
            // data read after that starts it, so the host receives the whole message before the
            // controller falls silent.
            if (messages_.front().down_s) down_after_us_ = messages_.front().down_s * 1000000;
            messages_.pop_front();
            // The attention flag stays up as long as further messages wait.
            atn_ = !messages_.empty();
        }
    } else if (netfn == 0x06 && cmd == 0x30) {   // Clear Message Flags: bit 0 flushes the queue
        if (n != 1) {
            cc = CC_LENGTH;
        } else if (d[0] & 1) {
            messages_.clear();
            atn_ = false;
        }
    } else if (netfn == 0x06 && cmd == 0x25) {
        const std::uint16_t present = present_locked();
        data = {std::uint8_t(wd_.use | (wd_.running ? 0x40 : 0)), wd_.action, wd_.pretimeout, wd_.flags,
                std::uint8_t(wd_.initial), std::uint8_t(wd_.initial >> 8), std::uint8_t(present),
                std::uint8_t(present >> 8)};
    } else if (netfn == 0x0A && cmd == 0x20) {
        std::uint16_t free = 0x1000;
        data = {0x51, std::uint8_t(sdr_.size()), std::uint8_t(sdr_.size() >> 8), std::uint8_t(free),
                std::uint8_t(free >> 8), 0, 0, 0, 0, 0, 0, 0, 0, 0x0F};
    } else if (netfn == 0x0A && cmd == 0x22) {
        ++reservation_;
        // Zero is skipped when the counter wraps, because it stands for "no reservation" in the
        // check made by delete and clear.
        if (reservation_ == 0) reservation_ = 1;
        data = {std::uint8_t(reservation_), std::uint8_t(reservation_ >> 8)};
    } else if (netfn == 0x0A && cmd == 0x23) {
        if (n != 6) {
            cc = CC_LENGTH;
        } else {
            std::size_t id = std::size_t(d[2] | d[3] << 8);
            // 0xFFFF asks for the last record. With an empty repository it becomes 0, which the
            // range check below turns into "not present".
            if (id == 0xFFFF) id = sdr_.empty() ? 0 : sdr_.size() - 1;
            if (id >= sdr_.size()) {
                cc = CC_NOT_PRESENT;
            } else {
                const auto &r = sdr_[id];
                std::size_t next = id + 1 < sdr_.size() ? id + 1 : 0xFFFF;
                // A configured next id replaces the computed one as it stands, so a profile can
                // end the chain early or make it loop.
                if (auto over = sdr_next_.find(int(id)); over != sdr_next_.end()) next = over->second;
                data = {std::uint8_t(next), std::uint8_t(next >> 8)};
                // Partial read: offset 48 and count 32 in a 64-byte record return the last 16
                // bytes. A count of 0xFF means up to the end. An offset at or past the end
                // succeeds with the next id alone.
                const std::size_t off = d[4];
                std::size_t count = d[5] == 0xFF ? r.size() : d[5];
                if (off < r.size()) {
                    if (off + count > r.size()) count = r.size() - off;
                    data.insert(data.end(), r.begin() + std::ptrdiff_t(off), r.begin() + std::ptrdiff_t(off + count));
                }
            }
        }
    } else if (netfn == 0x0A && cmd == 0x24) {
        sdr_.emplace_back(d, d + n);
        const std::size_t id = sdr_.size() - 1;
        data = {std::uint8_t(id), std::uint8_t(id >> 8)};
    } else if (netfn == 0x0A && (cmd == 0x26 || cmd == 0x27)) {
        const std::uint16_t res = n >= 2 ? std::uint16_t(d[0] | d[1] << 8) : 0;
        if (res != reservation_ || reservation_ == 0) {
            cc = CC_RESERVATION;
        } else if (cmd == 0x26) {
            const std::size_t id = n >= 4 ? std::size_t(d[2] | d[3] << 8) : 0xFFFF;
            // Deleting empties the record but keeps its slot, since removing it would shift the
            // ids of all later records. A second delete of the same id finds it empty and reports
            // it as not present.
            if (id >= sdr_.size() || sdr_[id].empty()) cc = CC_NOT_PRESENT;
            else sdr_[id].clear(), data = {d[2], d[3]};
        } else if (n != 6 || d[2] != 'C' || d[3] != 'L' || d[4] != 'R') {
            cc = CC_INVALID;
        } else {
            // 0xAA starts the erase and the same request already counts as a step. With
            // erase_steps_ at 1 it answers 0 (in progress), and the next query empties the
            // repository and answers 1. A negative count is never lowered, so the erase never
            // ends. Records stay readable until the final step.
            if (d[5] == 0xAA) erase_left_ = erase_steps_;
            if (erase_left_ == 0) {
                sdr_.clear();
                data = {0x01};
            } else {
                if (erase_left_ > 0) --erase_left_;
                data = {0x00};
            }
        }
    } else if (netfn == 0x0A && cmd == 0x2C) {
        // Counts like the erase above: with one step, the start answers 0 and the following query
        // 1. Without a start the agent reports done.
        if (n == 1 && d[0] == 1) agent_left_ = agent_steps_;
        if (agent_left_ == 0) data = {0x01};
        else {
            if (agent_left_ > 0) --agent_left_;
            data = {0x00};
        }
    } else if (netfn == 0x36 && cmd == 0x05) {
        auto ext = n == 3 && d[0] == 2 ? sdr_ext_.find(d[1]) : sdr_ext_.end();
        if (ext == sdr_ext_.end()) cc = CC_NOT_PRESENT;
        else data = ext->second;
    } else if (netfn == 0x36 && cmd == 0x02) {
        data = nvram_locked(d, n);
        // An empty result means the channel couldn't parse the request. Refusals such as "not
        // found" come back as a status byte in the data, under completion code 0.
        if (data.empty()) cc = CC_LENGTH;
    } else if (netfn == 0x36 && cmd == 0x03) {
        if (n != 9 || (d[0] != 1 && d[0] != 2)) cc = CC_LENGTH;
        else m_.journal.add("ipmi", "notice", d[0] == 1 ? "driver loaded" : "driver unloaded"), data = {0, 0, 0, 0};
    } else if (netfn == 0x36 && cmd == 0x01) {
        // type 1 the UID light (state in the status byte), others the health
        // LEDs (state in the setting byte)
        if (n < 2) cc = CC_LENGTH;
        else if (d[1] == 2 && n >= 3 && d[0] == 1) uid_state_ = d[2], data = {d[0], 0, uid_state_, 0, 0};
        else if (d[1] == 2 && n >= 4) leds_[d[0]] = d[3], data = {d[0], 0, 0, d[3], 0};
        else if (d[0] == 1) data = {d[0], 0, uid_state_, 0, 0};
        else data = {d[0], 0, 0, leds_[d[0]], 0};
    } else if (netfn == 0x04 && cmd == 0x2D) {
        if (n != 1) {
            cc = CC_LENGTH;
        } else {
            // A sensor not seen before is created with its default values, so it answers normally
            // instead of being reported as missing.
            const Sensor &s = sensors_[d[0]];
            cc = s.cc;
            if (!cc) data = {s.reading, s.flags, std::uint8_t(s.state), std::uint8_t(s.state >> 8)};
        }
    } else if (netfn == 0x00 && cmd == 0x02) {
        // The command is journalled and answered with success; it doesn't change the machine's
        // power state.
        m_.journal.add("ipmi", "notice", "chassis control " + hex_of(d, n));
    } else if (netfn == 0x06 && cmd == 0x52) {
        if (n < 3) {
            cc = CC_LENGTH;
        } else {
            // The bus is first looked up without bit 0 and then as the raw byte: 0x03 finds bus 1,
            // or bus 3 if the profile has no such device on bus 1. The address is compared
            // unshifted. Reads start at the device's first byte and are filled up with 0xFF past
            // its end; bytes after the count are ignored.
            auto dev = i2c_.find({d[0] >> 1, d[1]});
            if (dev == i2c_.end()) dev = i2c_.find({d[0], d[1]});
            if (dev == i2c_.end()) cc = 0x83;   // NAK on write
            else
                for (std::size_t i = 0; i < d[2]; ++i) data.push_back(i < dev->second.size() ? dev->second[i] : 0xFF);
        }
    } else {
        cc = CC_INVALID;
    }
    // An answer carries the request's NetFn plus one: 0x06 becomes 0x07, sent as 0x1C. The
    // one-time fault adds two instead, giving 0x20.
    std::uint8_t rnetfn = std::uint8_t(netfn + 1);
    if (wrong_netfn_) {
        wrong_netfn_ = false;
        rnetfn = std::uint8_t(netfn + 2);
    }
    std::vector<std::uint8_t> out = {std::uint8_t(rnetfn << 2), cmd, cc};
    out.insert(out.end(), data.begin(), data.end());
    if (reply_length_) {
        // The length includes the three header bytes, and the answer is cut or filled with zeros
        // to fit. A length of 2 loses the completion code, which is why the journal line below
        // tests the size first.
        out.resize(std::size_t(reply_length_), 0);
        reply_length_ = 0;
    }
    m_.journal.add("ipmi", "info",
                   "response " + (out.size() > 2 ? hex_of(&out[2], 1) : std::string("--")) +
                       (out.size() > 3 ? " " + hex_of(out.data() + 3, out.size() - 3) : std::string{}));
    return out;
}

// The NVRAM channel: firmware variables (4 get, 5 set) and the IML store
// (7 append, 8 get next at or after a number, 9 modify, 10 clear). The
// answer: sub-type, status, 16-bit size, data; an empty one is malformed.
std::vector<std::uint8_t> UmxController::nvram_locked(const std::uint8_t *d, std::size_t n) {
    constexpr std::uint8_t OK = 0, OVERWRITTEN = 1, NOT_FOUND = 2;
    // the IML's refusals, as the firmware's event-log store gives them
    constexpr std::uint8_t NONE_OR_FULL = 0x87, BAD_LENGTH = 0x88;
    constexpr std::size_t IML_HEADER = 28, IML_LARGEST = 256;
    if (n < 3) return {};
    const std::uint8_t sub = d[0];
    const std::size_t size = std::size_t(d[1] | d[2] << 8);
    const std::uint8_t *body = d + 3;
    const std::size_t left = n - 3;
    // The size field counts the payload only, not the four bytes in front of it.
    auto answer = [sub](std::uint8_t status, std::vector<std::uint8_t> payload = {}) {
        std::vector<std::uint8_t> a = {sub, status, std::uint8_t(payload.size()), std::uint8_t(payload.size() >> 8)};
        a.insert(a.end(), payload.begin(), payload.end());
        return a;
    };
    // `used` includes the terminating zero and stays 0 if there is none. That separates a missing
    // terminator (0) from an empty name (1).
    auto name_at = [](const std::uint8_t *p, std::size_t len, std::size_t *used) -> std::string {
        const void *z = std::memchr(p, 0, len);
        if (!z) return {};
        *used = std::size_t(static_cast<const std::uint8_t *>(z) - p) + 1;
        return std::string(reinterpret_cast<const char *>(p), *used - 1);
    };
    // The top byte is widened to unsigned before the shift; as a plain int, a value of 0x80 or
    // more would run into the sign bit.
    auto le32 = [](const std::uint8_t *p) { return std::uint32_t(p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24); };
    auto put32 = [](std::vector<std::uint8_t> &v, std::uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(std::uint8_t(x >> (8 * i)));
    };
    switch (sub) {
    case 4: {   // get: the whole size, no more data than the asker's buffer
        std::size_t used = 0;
        const std::string name = name_at(body, left, &used);
        if (!used) return {};
        auto it = variables_.find(name);
        if (it == variables_.end()) return answer(NOT_FOUND);
        const auto &v = it->second;
        // Built by hand because the size field must hold the variable's full length even when less
        // is sent. Ten stored bytes and a buffer of 4 give size 10 and four bytes, which tells the
        // asker how much room it needs.
        std::vector<std::uint8_t> a = {sub, OK, std::uint8_t(v.size()), std::uint8_t(v.size() >> 8)};
        a.insert(a.end(), v.begin(), v.begin() + std::ptrdiff_t(v.size() < size ? v.size() : size));
        return a;
    }
    case 5: {
        std::size_t used = 0;
        const std::string name = name_at(body, left, &used);
        // `used` is at most `left`, so the subtraction can't wrap.
        if (!used || left - used < size) return {};
        variables_[name] = std::vector<std::uint8_t>(body + used, body + used + size);
        return answer(OK, {std::uint8_t(size), std::uint8_t(size >> 8)});
    }
    case 7: {
        // Two bytes stand between the size and the entry in an append, hence the extra 2 here and
        // in the copy below.
        if (left < 2 + size || size < IML_HEADER || size > IML_LARGEST) return answer(BAD_LENGTH);
        std::uint8_t status = OK;
        if (iml_capacity_ && iml_.size() >= iml_capacity_) {
            if (iml_refuse_) return answer(NONE_OR_FULL);
            iml_.erase(iml_.begin());
            status = OVERWRITTEN;
        }
        std::vector<std::uint8_t> entry(body + 2, body + 2 + size);
        // Numbers start at 1 and overwrite bytes 2 to 5 of the entry, whatever the host sent
        // there. The lookups below find entries by these bytes.
        const std::uint32_t number = ++iml_last_;
        for (int i = 0; i < 4; ++i) entry[2 + i] = std::uint8_t(number >> (8 * i));
        iml_.push_back(std::move(entry));
        std::vector<std::uint8_t> num4;
        put32(num4, number);
        m_.journal.add("ipmi", "notice", "iml append " + std::to_string(number));
        return answer(status, num4);
    }
    case 8: {
        if (left < 8) return {};
        const std::uint32_t start = le32(body + 4);
        for (const auto &e : iml_) {
            // Takes the first entry in store order whose number is at least `start`. With entries
            // 3 and 5, asking for 4 returns 5, and asking for 6 answers 0x87; a host walks the log
            // by asking for the last number plus one.
            if (le32(e.data() + 2) < start) continue;
            std::vector<std::uint8_t> payload;
            put32(payload, le32(e.data() + 2));
            // The cap matters for entries stored by post_message(), whose length isn't checked
            // there.
            payload.insert(payload.end(), e.begin(), e.begin() + std::ptrdiff_t(e.size() < 256 ? e.size() : 256));
            return answer(OK, payload);
        }
        return answer(NONE_OR_FULL);
    }
    case 9: {
        if (left < size || size < IML_HEADER || size > IML_LARGEST) return answer(BAD_LENGTH);
        // Here the entry begins right at the body, without the two extra bytes of an append. The
        // length check above guarantees that bytes 2 to 5 exist.
        const std::uint32_t number = le32(body + 2);
        for (auto &e : iml_)
            if (le32(e.data() + 2) == number) {
                e.assign(body, body + size);
                return answer(OK);
            }
        return answer(NONE_OR_FULL);
    }
    case 10:
        // iml_last_ keeps its value, so numbering goes on after a clear and old numbers aren't
        // handed out again.
        iml_.clear();
        m_.journal.add("ipmi", "notice", "iml cleared");
        return answer(OK);
    default: return answer(NOT_FOUND);
    }
}

// Runs a request without the register interface: the configured latency doesn't apply and the KCS
// state isn't touched. An empty vector means that the controller is deaf at the moment.
std::vector<std::uint8_t> UmxController::exchange(const std::vector<std::uint8_t> &request) {
    std::lock_guard lk(mu_);
    if (deaf_locked()) return {};
    return serve_locked(request);
}

void UmxController::post_message(std::vector<std::uint8_t> bytes, std::uint64_t down_seconds,
                                 const std::vector<std::uint8_t> &iml_entry) {
    std::lock_guard lk(mu_);
    if (!iml_entry.empty()) {
        std::vector<std::uint8_t> e = iml_entry;
        const std::uint32_t number = e.size() >= 6 ? std::uint32_t(e[2] | e[3] << 8 | e[4] << 16 | std::uint32_t(e[5]) << 24) : 0;
        // Later appends must get higher numbers than this entry: after one numbered 40, the next
        // append is 41.
        if (number > iml_last_) iml_last_ = number;
        // The oldest entry is dropped here even under the "refuse" policy, which applies only to
        // the host's own appends.
        if (iml_capacity_ && iml_.size() >= iml_capacity_) iml_.erase(iml_.begin());
        iml_.push_back(std::move(e));
        m_.journal.add("ipmi", "notice", "iml append " + std::to_string(number));
    }
    messages_.push_back({std::move(bytes), down_seconds});
    atn_ = true;
    m_.journal.add("ipmi", "info", "message queued");
    // an idle interface raises the attention at once; a busy one shows it
    // in the status the transfer's next interrupt reads
    if (state_ == K::Idle && !obf_) {
        // No output byte belongs to this interrupt, so the status shows the attention flag without
        // the output bit. It stays pending if interrupts are disabled and is then raised when the
        // host enables them.
        isr_ = true;
        raise_locked();
    }
}

std::size_t UmxController::messages_waiting() const {
    std::lock_guard lk(mu_);
    return messages_.size();
}

// A nonzero `cc` makes the sensor answer that code without data; passing 0 brings the data back.
void UmxController::set_sensor(std::uint8_t number, int reading, int state, int flags, int cc) {
    std::lock_guard lk(mu_);
    Sensor &s = sensors_[number];
    if (reading >= 0) s.reading = std::uint8_t(reading);
    if (state >= 0) s.state = std::uint16_t(state);
    if (flags >= 0) s.flags = std::uint8_t(flags);
    if (cc >= 0) s.cc = std::uint8_t(cc);
}

void UmxController::set_latency_us(std::uint64_t us) {
    std::lock_guard lk(mu_);
    latency_us_ = us;
}
void UmxController::set_completion_code(std::uint8_t netfn, std::uint8_t cmd, std::uint8_t code) {
    std::lock_guard lk(mu_);
    // Code 0 removes the override, so the command is executed normally again.
    if (code == 0) codes_.erase(std::uint16_t(netfn << 8 | cmd));
    else codes_[std::uint16_t(netfn << 8 | cmd)] = code;
}
void UmxController::lose_next_interrupt() {
    std::lock_guard lk(mu_);
    lose_next_ = true;
}
void UmxController::set_silent(bool on) {
    std::lock_guard lk(mu_);
    silent_ = on;
    // Coming back starts from an idle interface without output, so a transfer cut off by the
    // silence isn't resumed. A running reset_for() period isn't shortened.
    if (!on) {
        state_ = K::Idle;
        obf_ = false;
    }
}
void UmxController::enter_error_state() {
    std::lock_guard lk(mu_);
    state_ = K::Error;
    error_code_ = 0xFF;
    // Unlike an error caused by a wrong command byte, this one offers a byte and raises the
    // interrupt. The code 0xFF is then fetched with an abort.
    output_locked(0);
}
void UmxController::wrong_netfn_next() {
    std::lock_guard lk(mu_);
    wrong_netfn_ = true;
}
void UmxController::reply_length_next(int bytes) {
    std::lock_guard lk(mu_);
    reply_length_ = bytes;
}
// The pending answer is dropped and the interface returns to Idle, but records, variables, queued
// messages and the watchdog are kept, and a running countdown goes on.
void UmxController::reset_for(std::uint64_t seconds) {
    std::lock_guard lk(mu_);
    deaf_until_us_ = m_.clock.now_us() + seconds * 1000000;
    state_ = K::Idle;
    obf_ = false;
    if (timer_) m_.clock.cancel_timer(timer_), timer_ = 0;
}

}  // namespace sim
