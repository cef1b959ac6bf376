// Simulated remote management board: shared window, registers, firmware.
#include "sim/rboard/rboard.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/rboard/rboard_profile.h"

namespace sim {

namespace {

// The window's first 4096 bytes lie below smif(), so offsets relative to smif() end at 0x40000 -
// 0x1000 = 0x3F000.
constexpr std::uint32_t kWindow = 0x40000;
// The card ring holds 8192 bytes, room for a 4108-byte pass-through answer.
constexpr std::uint32_t kCard = 0x100, kHost = 0x2200, kCrit = 0x3400, kUrgent = 0x3800;
// Both are the ring's byte count minus one, as stored in the ring header; the code wraps positions
// with size + 1, so 4095 gives a modulus of 4096.
constexpr std::uint16_t kCardRingSize = 8191, kRingSize = 4095;
// The firmware serves the rings only while the word at SMIF offset 0 holds this value.
constexpr std::uint32_t kSignature = 0x46494D53;   // "SMIF"

std::string hex(const std::uint8_t *p, std::size_t n) {
    std::string out;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

std::vector<std::uint8_t> make_packet(std::uint16_t len, std::uint16_t seq, std::uint16_t cmd) {
    // The buffer holds the 8 header bytes even for a smaller len, while the length word keeps len
    // as given. zero_length() relies on this: len 0 yields 8 bytes whose length word is 0.
    std::vector<std::uint8_t> p(std::max<std::size_t>(len, 8), 0);
    std::memcpy(p.data(), &len, 2);
    std::memcpy(p.data() + 2, &seq, 2);
    std::memcpy(p.data() + 4, &cmd, 2);
    return p;
}


void put_bytes(std::vector<std::uint8_t> &a, std::size_t off, const void *p, std::size_t n) {
    // A write that would pass the end is dropped whole, never cut short.
    if (off + n <= a.size()) std::memcpy(a.data() + off, p, n);
}
void put_text(std::vector<std::uint8_t> &a, std::size_t off, const std::string &s, std::size_t n) {
    // Long text is cut at n bytes and no terminator is written; what follows the text keeps the
    // zeros the buffer was filled with.
    put_bytes(a, off, s.data(), std::min(s.size(), n));
}
// T sets the width of the field in the answer, so it must be named at each call; a larger profile
// value is narrowed to it.
template <typename T> void put_num(std::vector<std::uint8_t> &a, std::size_t off, const nlohmann::json &j,
                                   const char *key, std::uint64_t dflt) {
    const T v = static_cast<T>(rboard_number(j, key, dflt));
    put_bytes(a, off, &v, sizeof v);
}

}  // namespace

// A failure doesn't throw out of here: it leaves a text in error_, which makes valid() false and
// start() do nothing.
RemoteBoard::RemoteBoard(Machine &m, const nlohmann::json &rb) : m_(m) {
    try {
        i960_ = rboard_i960(rb);
        window_pa_ = rboard_number(rb, "window", 0xFE000000);
        regs_pa_ = rboard_number(rb, "registers", 0xFE100000);
        revision_ = static_cast<std::uint32_t>(rboard_number(rb, "smif_revision", i960_ ? 0x20001 : 0x30001));
        status_word_ = static_cast<std::uint32_t>(rboard_number(rb, "status_word", 0x4400));
        fw_date_ = static_cast<std::uint32_t>(rboard_number(rb, "firmware_date", 0));
        trap_error_ = static_cast<std::uint32_t>(rboard_number(rb, "trap_error", 0));
        // The clock counts microseconds, so the default of 20 ms becomes 20000. A configured 0 is
        // raised to 1000 below.
        poll_us_ = rboard_number(rb, "poll_ms", 20) * 1000;
        status_bits_ = static_cast<std::uint16_t>(rboard_number(rb, "status_bits", 0x000B));
        rom_revision_ = static_cast<std::uint16_t>(rboard_number(rb, "rom_revision", 0x0205));
        rom_date_ = static_cast<std::uint32_t>(rboard_number(rb, "rom_date", (9u << 26) | (3u << 22) | (14u << 17)));
        selftest_ = static_cast<std::uint32_t>(rboard_number(rb, "selftest", 0));
        selftest_mask_ = static_cast<std::uint32_t>(rboard_number(rb, "selftest_mask", 0x1FF));
        last_update_ = static_cast<std::uint32_t>(rboard_number(rb, "last_update", 0));
        model_a_ = static_cast<std::uint8_t>(rboard_number(rb, "model_a", 1));
        model_b_ = static_cast<std::uint8_t>(rboard_number(rb, "model_b", 0));
        login_threshold_ = static_cast<std::uint16_t>(rboard_number(rb, "login_threshold", 3));
        serial_ = rb.value("serial", std::string("RB00000001"));
        system_id_ = rb.value("system_id", std::string());
        // Stays inside the try, since a malformed text, number or MAC in the answer tables throws
        // and has to end up in error_.
        load_answers(rb);
        if (poll_us_ == 0) poll_us_ = 1000;
    } catch (const std::exception &e) {
        error_ = e.what();
        return;
    }
    if (!m.phys.add_memory(window_pa_, kWindow, 0, "remote board window")) {
        error_ = "the remote board's window overlaps another region";
        return;
    }
    window_ = m.phys.plain(window_pa_, kWindow);
    // The callbacks hold this, so the board must stay at one address for as long as the machine
    // can reach its registers.
    RegisterOps ops{[this](std::uint32_t off, int) { return reg_read(off); },
                    [this](std::uint32_t off, int, std::uint32_t v) { reg_write(off, v); }};
    // The i960 registers cover window bytes 32 to 55, below the SMIF header, so they hide none of
    // the shared structures. The other kind gets its own 16-byte block.
    const bool ok = i960_ ? m.phys.add_overlay(window_pa_ + 32, 24, ops)
                          : m.phys.add_registers(regs_pa_, 16, ops, "remote board registers");
    // The words the host writes to hand the board work: the card ring's
    // head, the control flags and the urgent buffer's words wake the firmware.
    auto kick_ops = [this](std::uint32_t base) {
        // Reads and writes go through to the same window bytes that rd16() and rd32() use, so the
        // firmware sees the host's values without a second copy. A narrow read is zero-extended.
        return RegisterOps{[this, base](std::uint32_t off, int width) {
                               std::uint32_t v = 0;
                               std::memcpy(&v, smif() + base + off, static_cast<std::size_t>(width));
                               return v;
                           },
                           [this, base](std::uint32_t off, int width, std::uint32_t v) {
                               std::memcpy(smif() + base + off, &v, static_cast<std::size_t>(width));
                               // Set after the memory write and before the interrupt: the sleeping
                               // firmware tests kicked_ when woken, and must then find the new
                               // word in place.
                               kicked_ = true;
                               m_.clock.interrupt();
                           }};
    };
    // Each range is relative to SMIF at window + 4096. The 8 bytes at the card ring cover its
    // head, tail and size words; a failed register mapping skips these and reports the same error.
    const bool kicks = ok && m.phys.add_overlay(window_pa_ + 4096 + kCard, 8, kick_ops(kCard)) &&
                       m.phys.add_overlay(window_pa_ + 4096 + 20, 4, kick_ops(20)) &&
                       m.phys.add_overlay(window_pa_ + 4096 + kUrgent, 8, kick_ops(kUrgent));
    if (!kicks) {
        error_ = "the remote board's registers overlap another region";
        return;
    }
    std::lock_guard lk(mu_);
    // The signature is written last, so the header and rings are complete by the time it appears.
    // The lock is needed because the registers are already mapped.
    lay_out_locked();
    wr32(0, kSignature);
}

// Prepares the fixed answers once, with bytes 0 to 5 left zero; answer_locked() fills in length,
// sequence and command on a copy for each request.
void RemoteBoard::load_answers(const nlohmann::json &rb) {
    const nlohmann::json none = nlohmann::json::object();
    // A missing key or one that isn't an object yields the empty object, so every field below
    // falls back to its default. The returned reference may point at none, which must outlive its
    // uses.
    auto sub = [&](const char *key) -> const nlohmann::json & {
        return rb.contains(key) && rb[key].is_object() ? rb[key] : none;
    };
    const auto &c = sub("comm");
    comm_.assign(268, 0);
    put_num<std::uint16_t>(comm_, 12, c, "type", 0);
    put_num<std::uint16_t>(comm_, 14, c, "line", 0x0205);
    if (c.contains("texts") && c["texts"].is_array()) {
        // Each text has 42 bytes: 16 + 42 = 58 and 120 + 42 = 162. The last ends at 204, where
        // answer_locked() puts the login threshold.
        const std::size_t at[4] = {16, 58, 120, 162};
        for (std::size_t i = 0; i < 4 && i < c["texts"].size(); ++i)
            put_text(comm_, at[i], c["texts"][i].get<std::string>(), 42);
    }
    put_num<std::uint16_t>(comm_, 206, c, "dial", 0);
    put_num<std::uint16_t>(comm_, 208, c, "pager", 0);
    const auto &p = sub("pcmcia");
    pcmcia_.assign(80, 0);
    put_num<std::uint16_t>(pcmcia_, 12, p, "type", 0);
    // 20 + 59 = 79, so the last of the 80 bytes stays zero and ends the text.
    put_text(pcmcia_, 20, p.value("model", std::string()), 59);
    if (rb.contains("events") && rb["events"].is_array())
        for (const auto &e : rb["events"])
            events_.push_back({static_cast<std::uint32_t>(rboard_number(e, "number", 0)),
                               static_cast<std::uint32_t>(rboard_number(e, "date", 0)),
                               e.value("text", std::string())});
    const auto &n = sub("nic");
    nic_config_.assign(276, 0);
    put_num<std::uint32_t>(nic_config_, 16, n, "flags", 1);
    put_num<std::uint8_t>(nic_config_, 23, n, "condition", 2);
    put_num<std::uint16_t>(nic_config_, 24, n, "mtu", 1500);
    const std::string mac = n.value("mac", std::string("00505A000001"));
    // Two hex digits make one byte: for i = 2 the default gives "5A", stored at offset 28. A short
    // string leaves the remaining bytes zero; a pair stoul can't convert throws and becomes the
    // constructor's error.
    for (std::size_t i = 0; i < 6 && 2 * i + 1 < mac.size(); ++i)
        nic_config_[26 + i] = static_cast<std::uint8_t>(std::stoul(mac.substr(2 * i, 2), nullptr, 16));
    put_num<std::uint32_t>(nic_config_, 32, n, "ip", 0);
    put_num<std::uint32_t>(nic_config_, 36, n, "mask", 0);
    put_num<std::uint32_t>(nic_config_, 40, n, "gateway", 0);
    // 48 + 49 = 97, which leaves byte 97 as a zero between the host name and the model at 98.
    put_text(nic_config_, 48, n.value("host", std::string()), 49);
    put_text(nic_config_, 98, n.value("model", std::string()), 80);
    dns_.assign(348, 0);
    put_num<std::uint32_t>(dns_, 12, n, "dns_flags", 0);
    put_text(dns_, 92, n.value("domain", std::string()), 255);
    nic_stats_.assign(156, 0);
    put_num<std::uint32_t>(nic_stats_, 12, n, "speed", 0);
    put_num<std::uint8_t>(nic_stats_, 19, n, "duplex", 0);
    if (n.value("good_mark", false)) {
        const std::uint32_t mark = 62;
        // Offset 8 is also where answer_locked() puts a code from set_answer_error(), so such a
        // code for 0x34 replaces this mark.
        put_bytes(nic_stats_, 8, &mark, 4);
    }
    if (n.contains("counters") && n["counters"].is_array()) {
        // The counters aren't contiguous in the answer, hence the table. Array elements past the
        // fourteenth are ignored, and missing ones stay zero.
        const std::size_t at[14] = {44, 52, 56, 60, 64, 68, 72, 100, 108, 112, 116, 120, 124, 128};
        for (std::size_t i = 0; i < 14 && i < n["counters"].size(); ++i) {
            const auto v = static_cast<std::uint32_t>(n["counters"][i].get<std::uint64_t>());
            put_bytes(nic_stats_, at[i], &v, 4);
        }
    }
}

RemoteBoard::~RemoteBoard() { stop(); }

// stop_ is set before the interrupt so that the woken sleep sees it. Call this from a thread other
// than the firmware's, because it joins that thread. stop_ is not reset, so the firmware doesn't
// run again afterwards.
void RemoteBoard::stop() {
    stop_ = true;
    m_.clock.interrupt();
    if (thread_.joinable()) thread_.join();
}

void RemoteBoard::start() {
    // A second call while the thread exists does nothing. Set on_irq beforehand, since the
    // firmware thread reads it without the lock.
    if (!thread_.joinable() && valid()) thread_ = std::thread([this] { firmware(); });
}

// ---- board memory ----------------------------------------------------------------------------------
std::uint16_t RemoteBoard::rd16(std::uint32_t off) {
    std::uint16_t v;
    std::memcpy(&v, smif() + off, 2);
    return v;
}
// Writes the memory directly and not through the mapped callbacks, so the firmware's own ring
// updates don't set kicked_. The offset is not checked here.
void RemoteBoard::wr16(std::uint32_t off, std::uint16_t v) { std::memcpy(smif() + off, &v, 2); }
std::uint32_t RemoteBoard::rd32(std::uint32_t off) {
    std::uint32_t v;
    std::memcpy(&v, smif() + off, 4);
    return v;
}
void RemoteBoard::wr32(std::uint32_t off, std::uint32_t v) { std::memcpy(smif() + off, &v, 4); }

// The header without the signature, empty rings, cleared urgent words.
void RemoteBoard::lay_out_locked() {
    // Words 8, 12, 16 and 60 tell the host where each area starts, relative to the SMIF header.
    // The signature at 0 and the control word at 20 are left to the callers.
    wr32(4, revision_);
    wr32(8, kCard);
    wr32(12, kHost);
    wr32(16, kCrit);
    wr32(60, kUrgent);
    for (std::uint32_t r : {kCard, kHost}) {
        // Equal head and tail mean an empty ring.
        wr16(r, 0);
        wr16(r + 2, 0);
        wr16(r + 4, r == kCard ? kCardRingSize : kRingSize);
    }
    for (std::uint32_t o = 0; o < 8; o += 2) wr16(kUrgent + o, 0);
    // Without this, the second half of a packet could land in the fresh ring without its first
    // half.
    rest_.clear();
}

// ---- registers: in 0, out 4, mask 8 (i960: in 0, out 12, mask 20 from window + 32) ---------------------
std::uint32_t RemoteBoard::reg_read(std::uint32_t off) {
    std::lock_guard lk(mu_);
    if (off == 0) return in_doorbell_;
    if (off == (i960_ ? 12u : 4u)) return out_doorbell_;
    if (off == (i960_ ? 20u : 8u)) return mask_;
    return 0;
}

void RemoteBoard::reg_write(std::uint32_t off, std::uint32_t v) {
    std::lock_guard lk(mu_);
    if (off == 0) {
        in_doorbell_ = v;
        if (i960_ && (v & 0x80000000u)) {   // card reset request
            // The request bit clears itself, so a later read of the doorbell doesn't show it.
            in_doorbell_ &= ~0x80000000u;
            m_.journal.add("rboard", "", "reset card");
            signature_pending_ = card_delay_ >= 0;
            // Seconds become microseconds: the default of 3 gives now + 3000000. The max keeps a
            // negative delay from turning into a huge unsigned number.
            signature_at_ = m_.clock.now_us() + static_cast<std::uint64_t>(std::max(card_delay_, 0)) * 1000000;
            kicked_ = true;
            m_.clock.interrupt();
        }
    } else if (off == (i960_ ? 12u : 4u)) {
        // Writing a 1 clears that bit, and bits the host didn't write stay pending.
        out_doorbell_ &= ~v;   // the host writes back what it saw
    } else if (off == (i960_ ? 20u : 8u)) {
        mask_ = v;
    }
}

// ---- firmware --------------------------------------------------------------------------------------------
void RemoteBoard::journal(const char *ring, const std::uint8_t *pkt, std::size_t len) {
    std::uint16_t l = 0, s = 0, c = 0;
    if (len >= 2) std::memcpy(&l, pkt, 2);
    if (len >= 4) std::memcpy(&s, pkt + 2, 2);
    if (len >= 6) std::memcpy(&c, pkt + 4, 2);
    char head[96];
    std::snprintf(head, sizeof head, "%s length %u sequence %u command 0x%x data ", ring, l, s, c);
    m_.journal.add("rboard", "", head + (len > 8 ? hex(pkt + 8, len - 8) : std::string()));
}

// Copies the first bytes of pkt into the host ring, or nothing at all if they don't fit. bytes may
// be less than the packet's size, which half_packet() uses. The caller holds mu_ and rings the
// doorbell.
bool RemoteBoard::host_put_locked(const std::vector<std::uint8_t> &pkt, std::size_t bytes) {
    const std::uint32_t in = rd16(kHost), out = rd16(kHost + 2), size = rd16(kHost + 4);
    // With a wrapped ring, in = 10 and out = 4090 give 4096 - 4090 + 10 = 16 bytes used.
    const std::uint32_t used = in >= out ? in - out : size + 1 - out + in;
    // One byte always stays free, because a completely full ring would have head equal to tail and
    // look empty. An empty host ring thus takes at most 4095 bytes.
    if (bytes + used >= size + 1) {
        m_.journal.add("rboard", "", "host ring full");
        return false;
    }
    std::uint8_t *data = smif() + kHost + 8;
    for (std::size_t i = 0; i < bytes; ++i) data[(in + i) % (size + 1)] = pkt[i];
    // The data must be visible before the head moves, or a host on another thread could read bytes
    // not yet written.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wr16(kHost, static_cast<std::uint16_t>((in + bytes) % (size + 1)));
    return true;
}

// Only sets the bit and wakes the firmware; the mask test and the call to on_irq happen in
// firmware(), outside the lock.
void RemoteBoard::doorbell_locked() {
    out_doorbell_ |= 1;
    kicked_ = true;
    m_.clock.interrupt();
}

void RemoteBoard::poll_locked(std::vector<std::vector<std::uint8_t>> *answers) {
    const std::uint32_t size = rd16(kCard + 4);
    std::uint8_t *data = smif() + kCard + 8;
    // At most 1000 packets are taken per pass, so a host that keeps the ring filled can't hold the
    // lock without end.
    for (int n = 0; n < 1000 && rd16(kCard + 2) != rd16(kCard); ++n) {
        const std::uint32_t out = rd16(kCard + 2);
        // The length's two bytes may be split across the ring's end: at out = 8191 the high byte
        // comes from position 0.
        const std::uint16_t len = static_cast<std::uint16_t>(data[out] | data[(out + 1) % (size + 1)] << 8);
        std::vector<std::uint8_t> pkt(std::max<std::size_t>(len, 8));
        for (std::size_t i = 0; i < pkt.size(); ++i) pkt[i] = data[(out + i) % (size + 1)];
        // The tail moves at least 8 bytes, so a packet of length 0 can't stall the loop. Example:
        // out = 8188 and len = 12 give 8200 % 8192 = 8.
        wr16(kCard + 2, static_cast<std::uint16_t>((out + std::max<std::uint32_t>(len, 8)) % (size + 1)));
        take_iml_locked(pkt.data(), std::min<std::size_t>(len, pkt.size()));
        journal("card", pkt.data(), len);
        // A silent board still drains the ring, logs the packets and updates its IML copy; it just
        // doesn't answer.
        if (silent_) continue;
        std::uint16_t cmd = 0;
        std::memcpy(&cmd, pkt.data() + 4, 2);
        if (cmd & 0x8000) continue;   // the host's answer to a board request
        answers->push_back(answer_locked(pkt, len));
    }
}

std::vector<std::uint8_t> RemoteBoard::answer_locked(const std::vector<std::uint8_t> &pkt, std::uint16_t len) {
    std::uint16_t seq = 0, cmd = 0;
    std::memcpy(&seq, pkt.data() + 2, 2);
    std::memcpy(&cmd, pkt.data() + 4, 2);
    const auto answer_cmd = static_cast<std::uint16_t>(cmd | 0x8000);
    auto put = [](std::vector<std::uint8_t> &a, std::size_t off, const void *p, std::size_t n) {
        if (off + n <= a.size()) std::memcpy(a.data() + off, p, n);
    };
    auto text = [&](std::vector<std::uint8_t> &a, std::size_t off, const std::string &s, std::size_t n) {
        put(a, off, s.data(), std::min(s.size(), n));
    };
    auto err = answer_errors_.find(cmd);
    // Returns before the command is carried out, so a write such as 3 or 5 leaves the board's
    // state unchanged in this mode. Other modes carry it out and only replace the word at 8.
    if (err != answer_errors_.end() && err->second == 0xFFFF) return make_packet(12, seq, 0xFFFF);
    std::vector<std::uint8_t> a;
    if (cmd == 2) {
        a = make_packet(100, seq, 0x8002);
        put(a, 12, &status_bits_, 2);
        put(a, 16, &rom_revision_, 2);
        put(a, 18, &rom_date_, 4);
        put(a, 22, &selftest_, 4);
        put(a, 26, &fw_date_, 4);
        put(a, 30, &last_update_, 4);
        text(a, 34, serial_, 20);
        const auto w = static_cast<std::uint16_t>(status_word_);
        put(a, 54, &w, 2);
        put(a, 64, &selftest_mask_, 4);
        a[68] = model_a_;
        a[69] = model_b_;
    } else if (cmd == 3 && len >= 30) {   // only the bits and the clock are taken
        std::uint32_t clock = 0;
        std::memcpy(&status_bits_, pkt.data() + 12, 2);
        if (status_bits_ & 0x0200) events_.clear();
        // The bit is a one-time request to empty the log, so it is removed and later status blocks
        // don't report it.
        status_bits_ &= static_cast<std::uint16_t>(~0x0200);
        std::memcpy(&clock, pkt.data() + 26, 4);
        if (clock) fw_date_ = clock;
        a = make_packet(12, seq, answer_cmd);
    } else if (cmd == 4) {
        a = make_packet(386, seq, 0x8004);
        text(a, 62, system_id_, 15);
    } else if (cmd == 5 && len >= 77) {
        // 62 + 15 = 77 is the length tested above, so these bytes lie within the packet. The id
        // ends at the first zero or after 15 characters.
        system_id_.assign(reinterpret_cast<const char *>(pkt.data() + 62), strnlen(reinterpret_cast<const char *>(pkt.data() + 62), 15));
        a = make_packet(12, seq, answer_cmd);
    } else if (cmd == 3 || cmd == 5 || cmd == 14 || cmd == 0x30 || cmd == 0x31) {
        a = make_packet(12, seq, answer_cmd);
        if (cmd == 14) put(a, 8, &trap_error_, 4);
    } else if (cmd == 6) {
        a = make_packet(366, seq, answer_cmd);
        put(a, 314, &login_threshold_, 2);
    } else if (cmd == 0x0F) {   // total at 12, then the asked entries held
        std::uint16_t count = 0;
        if (len >= 14) std::memcpy(&count, pkt.data() + 12, 2);
        // Entries are taken from the start of the log. Thirty of them make 16 + 108 * 30 = 3256
        // bytes, which still fits an empty host ring.
        const std::size_t n = std::min<std::size_t>({count, events_.size(), 30});
        // Asking for 5 with 2 held gives 16 + 216 = 232 bytes. A non-zero request to an empty log
        // still gets one zeroed entry, 124 bytes; a request for none gets 16.
        a = make_packet(static_cast<std::uint16_t>(16 + 108 * std::max<std::size_t>(n, count ? 1 : 0)), seq,
                        answer_cmd);
        // The total counts the whole log, not just the entries returned, so the host can tell that
        // more exist.
        const auto total = static_cast<std::uint16_t>(events_.size());
        put(a, 12, &total, 2);
        for (std::size_t i = 0; i < n; ++i) {
            put(a, 16 + 108 * i, &events_[i].number, 4);
            put(a, 20 + 108 * i, &events_[i].date, 4);
            text(a, 24 + 108 * i, events_[i].text, 100);
        }
    } else if (cmd == 0x37 || cmd == 0x36 || cmd == 0x32 || cmd == 0x3D || cmd == 0x34) {
        // Works on a copy, because the header words written next belong to this request alone.
        a = cmd == 0x37 ? comm_ : cmd == 0x36 ? pcmcia_ : cmd == 0x32 ? nic_config_ : cmd == 0x3D ? dns_ : nic_stats_;
        const auto l = static_cast<std::uint16_t>(a.size());
        std::memcpy(a.data(), &l, 2);
        std::memcpy(a.data() + 2, &seq, 2);
        std::memcpy(a.data() + 4, &answer_cmd, 2);
        if (cmd == 0x37) put(a, 204, &login_threshold_, 2);
    } else {   // other commands: the request comes back as its answer
        a = pkt;
        a.resize(len < 8 ? 8 : len);
        std::memcpy(a.data() + 4, &answer_cmd, 2);
    }
    // The size test leaves out answers that end before the word at 8, such as an echoed 8-byte
    // request.
    if (err != answer_errors_.end() && a.size() >= 12) put(a, 8, &err->second, 4);
    return a;
}

void RemoteBoard::firmware() {
    while (!stop_) {
        // Idle polls are a second apart; host work wakes the board, which
        // gathers what comes within one poll period.
        m_.clock.sleep_until(m_.clock.now_us() + 1000000, [this] { return stop_.load() || kicked_.load(); });
        if (stop_) break;
        // The flag is cleared before the gathering sleep, so a write that arrives during it sets
        // the flag again and gets another pass.
        if (kicked_.exchange(false))
            m_.clock.sleep_until(m_.clock.now_us() + poll_us_, [this] { return stop_.load(); });
        bool ring = false;
        {
            std::lock_guard lk(mu_);
            const std::uint64_t now = m_.clock.now_us();
            std::uint32_t control = rd32(20);
            if (control & 0x40) {   // interface reset
                wr32(20, control & ~0x40u);
                m_.journal.add("rboard", "", "reset interface");
                signature_pending_ = smif_delay_ >= 0;
                signature_at_ = now + static_cast<std::uint64_t>(std::max(smif_delay_, 0)) * 1000000;
                if (!signature_pending_) wr32(0, 0);
            }
            // Read again because the interface reset above may have changed the word; both reset
            // bits can be handled in one pass.
            control = rd32(20);
            if (!i960_ && (control & 0x80000000u)) {   // card reset
                wr32(20, control & ~0x80000000u);
                // The signature goes at once and comes back only through the timed step below, so
                // the host can watch the card disappear.
                wr32(0, 0);
                m_.journal.add("rboard", "", "reset card");
                signature_pending_ = card_delay_ >= 0;
                signature_at_ = now + static_cast<std::uint64_t>(std::max(card_delay_, 0)) * 1000000;
            }
            if (dead_) signature_pending_ = false;
            // Tested once per pass, so the signature can return up to about a second after it is
            // due when nothing wakes the board. A delay of 0 is met in the same pass as the reset.
            if (signature_pending_ && now >= signature_at_) {
                signature_pending_ = false;
                lay_out_locked();
                wr32(0, kSignature);
            }
            // While a reset is pending, or the signature is absent, neither ring nor the urgent
            // buffer is served.
            if (rd32(0) == kSignature && !signature_pending_) {
                std::vector<std::vector<std::uint8_t>> answers;
                poll_locked(&answers);
                for (auto it = answers.rbegin(); it != answers.rend(); ++it) {
                    // An answer that doesn't fit is dropped, not kept for a later pass; the
                    // journal then shows only the full ring.
                    if (host_put_locked(*it, it->size())) {
                        journal("host", it->data(), it->size());
                        ring = true;
                    }
                }
                // If there is no room, the half stays in rest_ and is tried again on the next
                // pass.
                if (!rest_.empty() && host_put_locked(rest_, rest_.size())) {
                    rest_.clear();
                    ring = true;
                }
                const std::uint16_t marker = rd16(kUrgent + 2);
                // A marker at +2 that differs from the one at +4 means a new urgent packet at +16.
                // With noack_ set it stays unread and is taken once the setting is turned off.
                if (!noack_ && marker != rd16(kUrgent + 4)) {
                    std::uint16_t len = 0;
                    std::memcpy(&len, smif() + kUrgent + 16, 2);
                    take_iml_locked(smif() + kUrgent + 16, std::min<std::uint16_t>(len, 8192));
                    journal("urgent", smif() + kUrgent + 16, std::min<std::uint16_t>(len, 8192));
                    // Copying the marker acknowledges the packet, so this follows the reading:
                    // after it the host may reuse the buffer.
                    wr16(kUrgent + 4, marker);
                }
            }
            if (ring) doorbell_locked();
            // The two kinds have opposite senses: bit 0x4 set blocks the i960's interrupt, while
            // bit 0x1000000 set enables the other's.
            const bool unmasked = i960_ ? !(mask_ & 0x4) : (mask_ & 0x1000000u);
            // Looks at the doorbell bit, not just at new work, so the interrupt is raised again on
            // each pass until the host clears the bit or masks it.
            ring = (out_doorbell_ & 1) && unmasked;
        }
        // Called after mu_ is released: a handler that reads or writes the board's registers takes
        // the same non-recursive lock and would otherwise deadlock.
        if (ring && on_irq) on_irq();
    }
}

// ---- controls ----------------------------------------------------------------------------------------------------
void RemoteBoard::host_query() {
    std::lock_guard lk(mu_);
    auto p = make_packet(8, board_seq_++, 1);
    // The comma ties both calls to the if, so a full ring leads to neither a log line nor a
    // doorbell. The sequence number is used up either way.
    if (host_put_locked(p, p.size())) journal("host", p.data(), p.size()), doorbell_locked();
}

void RemoteBoard::pass_through(const std::vector<std::uint8_t> &data) {
    std::lock_guard lk(mu_);
    auto p = make_packet(static_cast<std::uint16_t>(8 + data.size()), board_seq_++, 13);
    std::copy(data.begin(), data.end(), p.begin() + 8);
    if (host_put_locked(p, p.size())) journal("host", p.data(), p.size()), doorbell_locked();
}

// Takes the sequence from the caller instead of board_seq_, so the error can be matched to a
// chosen host request.
void RemoteBoard::error_answer(std::uint16_t sequence) {
    std::lock_guard lk(mu_);
    auto p = make_packet(12, sequence, 0xFFFF);
    if (host_put_locked(p, p.size())) journal("host", p.data(), p.size()), doorbell_locked();
}

void RemoteBoard::half_packet() {
    std::lock_guard lk(mu_);
    auto p = make_packet(40, board_seq_++, 13);
    // The length word says 40 but only 20 bytes go in. The other 20 wait in rest_, which
    // firmware() writes on a later pass.
    if (host_put_locked(p, 20)) {
        journal("host", p.data(), 20);
        rest_.assign(p.begin() + 20, p.end());
        doorbell_locked();
    }
}

void RemoteBoard::flood(int n) {
    std::lock_guard lk(mu_);
    int put = 0;
    for (int i = 0; i < n; ++i) {
        auto p = make_packet(16, board_seq_++, 13);
        // An empty ring takes 255 of these: 255 * 16 = 4080, and one more would reach 4096. The
        // whole batch gets one log line and one doorbell.
        if (!host_put_locked(p, p.size())) break;
        ++put;
    }
    m_.journal.add("rboard", "", "flood " + std::to_string(put));
    if (put) doorbell_locked();
}

void RemoteBoard::zero_length() {
    std::lock_guard lk(mu_);
    auto p = make_packet(0, board_seq_++, 13);
    if (host_put_locked(p, 8)) journal("host", p.data(), 8), doorbell_locked();
}

void RemoteBoard::set_silent(bool on) {
    std::lock_guard lk(mu_);
    silent_ = on;
}
void RemoteBoard::set_noack(bool on) {
    std::lock_guard lk(mu_);
    noack_ = on;
}
// Applies to resets that begin afterwards; one already pending keeps its due time.
void RemoteBoard::set_reset_delay(bool card, int seconds) {
    std::lock_guard lk(mu_);
    (card ? card_delay_ : smif_delay_) = seconds;
}
void RemoteBoard::flash() {
    std::lock_guard lk(mu_);
    wr32(68, rd32(68) | 0x400000);
}
bool RemoteBoard::smif_write(std::uint32_t offset, std::uint32_t value) {
    // The last accepted offset is 0x3EFFC, whose four bytes end exactly at the window's end.
    if (offset > kWindow - 4096 - 4) return false;
    std::lock_guard lk(mu_);
    // Bypasses the mapped callbacks, so it doesn't wake the firmware; a control bit set this way
    // is seen on the next pass.
    wr32(offset, value);
    return true;
}
std::uint32_t RemoteBoard::smif_read(std::uint32_t offset) {
    // An offset out of range reads as 0, which the caller can't tell from a stored 0.
    if (offset > kWindow - 4096 - 4) return 0;
    std::lock_guard lk(mu_);
    return rd32(offset);
}
void RemoteBoard::set_status_bits(std::uint16_t bits) {
    std::lock_guard lk(mu_);
    status_bits_ = bits;
}
void RemoteBoard::set_battery(std::uint16_t word) {
    std::lock_guard lk(mu_);
    status_word_ = word;
}
void RemoteBoard::set_selftest(std::uint32_t bits) {
    std::lock_guard lk(mu_);
    selftest_ = bits;
}
void RemoteBoard::set_answer_error(std::uint16_t command, std::uint32_t mode) {
    std::lock_guard lk(mu_);
    if (mode == 0) answer_errors_.erase(command);
    else answer_errors_[command] = mode;
}
// Turning it on only sets flags and leaves the window as it is. Turning it off also ends a silence
// set through set_silent().
void RemoteBoard::set_dead(bool on) {
    std::lock_guard lk(mu_);
    dead_ = on;
    silent_ = on;
    if (on) return;
    signature_pending_ = false;
    // A signature still in place means the rings are intact, so their contents are kept; only a
    // missing one calls for a new layout.
    if (rd32(0) != kSignature) {
        lay_out_locked();
        wr32(0, kSignature);
    }
    kicked_ = true;
    m_.clock.interrupt();
}
void RemoteBoard::add_event(std::uint32_t number, std::uint32_t date, const std::string &text) {
    std::lock_guard lk(mu_);
    events_.push_back({number, date, text});
}
// Called for packets from both the card ring and the urgent buffer, with mu_ held. A 0x31 packet
// of just 8 bytes adds an empty record.
void RemoteBoard::take_iml_locked(const std::uint8_t *pkt, std::size_t len) {
    if (len < 8) return;
    std::uint16_t cmd = 0;
    std::memcpy(&cmd, pkt + 4, 2);
    if (cmd == 0x30) iml_.clear();
    else if (cmd == 0x31) iml_.emplace_back(pkt + 8, pkt + len);
}

std::vector<std::vector<std::uint8_t>> RemoteBoard::iml_copy() {
    std::lock_guard lk(mu_);
    return iml_;
}

void RemoteBoard::clear_events() {
    std::lock_guard lk(mu_);
    events_.clear();
}
void RemoteBoard::set_nic_condition(std::uint8_t condition) {
    std::lock_guard lk(mu_);
    // Changes the prepared 0x32 answer in place, so the next request for it carries the new value.
    nic_config_[23] = condition;
}
void RemoteBoard::set_trap_error(std::uint32_t code) {
    std::lock_guard lk(mu_);
    trap_error_ = code;
}

// Null with error untouched means the profile has no board; null with a text means a bad one. The
// firmware isn't started here, which leaves the caller time to set on_irq before start().
std::unique_ptr<RemoteBoard> build_rboard(Machine &m, const nlohmann::json &profile, std::string *error) {
    if (!profile.is_object() || !profile.contains("remote_board")) return nullptr;
    auto b = std::make_unique<RemoteBoard>(m, profile["remote_board"]);
    if (!b->valid()) {
        if (error) *error = b->error();
        return nullptr;
    }
    return b;
}

}  // namespace sim
