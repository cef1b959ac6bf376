// Simulated management ASIC.
#include "sim/asic/mgmt_asic.h"

namespace sim {

namespace {
// Nubrel status bits and control codes.
constexpr std::uint8_t NB_FREE = 0x01, NB_LOST = 0x02, NB_NAK = 0x08, NB_BUSERR = 0x10, NB_PENDING = 0x80;
// Two blocks of 16 registers start here: offset 277 is register 5 of engine 1.
constexpr std::uint32_t PILDOR_BASE = 256;
constexpr std::uint64_t ASR_UNIT_US = 128000;   // the count is in 128 ms units
}  // namespace

MgmtAsic::MgmtAsic(MachineClock &clock, AsicGeneration g, AsicEngines e) : clock_(clock), gen_(g), eng_(e) {}

MgmtAsic::~MgmtAsic() {
    // The timer's callback holds this, so it must not outlive the object.
    if (asr_timer_) clock_.cancel_timer(asr_timer_);
}

bool MgmtAsic::attach_memory(PhysicalSpace &phys, std::uint64_t base) {
    RegisterOps ops;
    ops.read = [this](std::uint32_t off, int w) { return read(off, w); };
    ops.write = [this](std::uint32_t off, int w, std::uint32_t v) { write(off, w, v); };
    return phys.add_registers(base, ASIC_MODEL_SPAN, ops, "management ASIC");
}

bool MgmtAsic::attach_ports(PortSpace &ports, std::uint16_t base) {
    PortOps ops;
    // Ports are turned into offsets from base, so both ways in share one register map and one
    // trace.
    ops.read = [this, base](std::uint16_t port, int w) { return read(port - base, w); };
    ops.write = [this, base](std::uint16_t port, int w, std::uint32_t v) { write(port - base, w, v); };
    return ports.add(base, ASIC_MODEL_SPAN, ops, "management ASIC");
}

std::vector<MgmtAsic::Access> MgmtAsic::writes() const {
    std::vector<Access> out;
    for (const auto &a : trace)
        if (a.write) out.push_back(a);
    return out;
}

std::uint32_t MgmtAsic::read(std::uint32_t off, int width) {
    std::lock_guard lk(m_);
    // The offset wraps at the span, while the trace keeps it as given. A read can change state: it
    // takes a semaphore, steps the scan chain or receives the next Nubrel byte.
    const std::uint32_t v = reg_read(off % ASIC_MODEL_SPAN, width);
    if (tracing) trace.push_back({false, off, width, v});
    return v;
}

void MgmtAsic::write(std::uint32_t off, int width, std::uint32_t v) {
    std::lock_guard lk(m_);
    if (tracing) trace.push_back({true, off, width, v});
    // Runs under the lock and before the register changes, so the callback still finds the old
    // state.
    if (on_write) on_write({true, off, width, v});
    reg_write(off % ASIC_MODEL_SPAN, width, v);
    // Comes last, so that enabling a source that is already pending raises the interrupt at once.
    check_irq();
}

void MgmtAsic::set_gpi(int line, bool level) {
    std::lock_guard lk(m_);
    const int bank = line / 32;
    const std::uint32_t bit = 1u << (line % 32);
    const bool was = input_[bank] & bit;
    if (level)
        input_[bank] |= bit;
    else
        input_[bank] &= ~bit;
    if (was != level) status_[bank] |= bit;
    check_irq();
}

void MgmtAsic::preset_gpi(int line, bool level) {
    std::lock_guard lk(m_);
    const std::uint32_t bit = 1u << (line % 32);
    if (level)
        input_[line / 32] |= bit;
    else
        input_[line / 32] &= ~bit;
}

bool MgmtAsic::irq() const {
    if (status_[0] & enable_[0]) return true;
    if (later() && (status_[1] & enable_[1])) return true;
    if (!later() && ((ecc_pending_ && ecc_enabled_) || (ferr_pending_ && ferr_enabled_))) return true;
    if (later() && eng_ == AsicEngines::pildor) {
        // Bits 3 and 4 of register 109 enable the interrupts of engines 0 and 1, the same bits
        // that register 108 reports them in.
        const std::uint8_t ctrl = plain_[109];
        if ((ctrl & 0x08) && pildor_pending(0)) return true;
        if ((ctrl & 0x10) && pildor_pending(1)) return true;
    }
    return false;
}

void MgmtAsic::check_irq() {
    const bool level = irq();
    const bool rose = level && !irq_level_;
    irq_level_ = level;
    // The handler may write registers, which comes back here through the recursive lock; in_irq_
    // keeps it from being entered again.
    if (!rose || in_irq_ || !on_irq) return;
    ++irq_rises;
    in_irq_ = true;
    on_irq();
    in_irq_ = false;
    // Sampled afresh after the handler. If a source is still pending the level counts as high, and
    // on_irq is not called again until the level has dropped and risen.
    irq_level_ = irq();
}

bool MgmtAsic::pildor_pending(int e) const {
    const auto &r = pd_[e].regs;
    // One of the top four status bits of register 1 must be set, and bit 0 of register 6 must
    // allow the interrupt.
    return (r[1] & 0xF0) && (r[6] & 0x01);
}

// ---- registers --------------------------------------------------------------------------
std::uint32_t MgmtAsic::reg_read(std::uint32_t off, int width) {
    if (eng_ == AsicEngines::pildor && off >= PILDOR_BASE && off < PILDOR_BASE + 32)
        return pd_[(off - PILDOR_BASE) / 16].regs[(off - PILDOR_BASE) % 16];
    // Taken before the switch and only for this engine; on a Pildor ASIC these offsets are plain
    // storage.
    if (eng_ == AsicEngines::nubrel && ((off >= 0x50 && off <= 0x55) || off == 0xE6)) return nubrel_read(off);
    switch (off) {
    case 64: return input_[0];
    case 68: return enable_[0];
    case 72: return status_[0];
    // A 16-bit read returns the value above its index: entry 5 holding 0x12 reads as 0x1205. Other
    // widths return the index alone.
    case 76: return width == 2 ? std::uint32_t(route_[route_index_ & 31]) << 8 | route_index_ : route_index_;
    case 78: return width == 2 ? std::uint32_t(mode_[mode_index_ % 48]) << 8 | mode_index_ : mode_index_;
    // On the classic generation the bank 1 registers fall through to the plain bytes below.
    case 96: if (later()) return input_[1]; break;
    case 100: if (later()) return enable_[1]; break;
    case 104: if (later()) return status_[1]; break;
    case 108:
        if (later()) return (pildor_pending(0) ? 0x08 : 0) | (pildor_pending(1) ? 0x10 : 0);
        break;
    case 184:
        // Each read shifts in one byte, and 0xFF follows the last; writing 0 to this register
        // rewinds it.
        return scan_index_ < scan_in.size() ? scan_in[scan_index_++] : 0xFF;
    case 196:
        if (!later())
            return (ferr_pending_ ? 0x01 : 0) | (ferr_enabled_ ? 0x02 : 0) | (ecc_pending_ ? 0x10 : 0) |
                   (ecc_enabled_ ? 0x20 : 0);
        break;
    case 224:
    case 225:
    case 227: {
        const int which = off - 224;
        // The read itself takes the semaphore: the first reader gets 0 and owns it, later ones get
        // 1 until 0 is written back.
        const std::uint8_t v = sem_[which] ? 1 : 0;
        sem_[which] = true;
        ++sem_takes_[which];
        return v;
    }
    default:
        break;
    }
    if (off >= 128 && off < 160) return windows[window_select_ & 7][off - 128];
    if (off >= 176 && off < 180) return scan_out[off - 176];
    std::uint32_t v = 0;
    // Wider accesses are put together from bytes, lowest first, and wrap at the end of the span.
    for (int i = 0; i < width; ++i) v |= std::uint32_t(plain_[(off + i) % ASIC_MODEL_SPAN]) << (8 * i);
    return v;
}

void MgmtAsic::reg_write(std::uint32_t off, int width, std::uint32_t v) {
    if (eng_ == AsicEngines::pildor && off >= PILDOR_BASE && off < PILDOR_BASE + 32) {
        pildor_write((off - PILDOR_BASE) / 16, (off - PILDOR_BASE) % 16, static_cast<std::uint8_t>(v));
        return;
    }
    if (eng_ == AsicEngines::nubrel && ((off >= 0x50 && off <= 0x55) || off == 0xE6)) {
        nubrel_write(off, static_cast<std::uint8_t>(v));
        return;
    }
    switch (off) {
    case 68: enable_[0] = v; return;
    case 72: status_[0] &= ~v; return;           // pending bits written back clear
    case 76:
        // A byte write only selects the entry for a later read. A 16-bit write also stores: 0x1205
        // puts 0x12 into entry 5.
        route_index_ = static_cast<std::uint8_t>(v & 0xFF);
        if (width == 2) route_[route_index_ & 31] = static_cast<std::uint8_t>(v >> 8);
        return;
    case 78:
        mode_index_ = static_cast<std::uint8_t>(v & 0xFF);
        if (width == 2) mode_[mode_index_ % 48] = static_cast<std::uint8_t>(v >> 8);
        return;
    case 88:
        // The count comes as two writes to one register, low byte first, and the second starts the
        // timer: 0x58 then 0x02 gives 600.
        if (!asr_high_next_) {
            asr_low_ = static_cast<std::uint8_t>(v);
            asr_high_next_ = true;
        } else {
            asr_count_ = static_cast<std::uint16_t>(asr_low_ | (v & 0xFF) << 8);
            asr_high_next_ = false;
            load_asr();
        }
        return;
    case 91:
        plain_[91] = static_cast<std::uint8_t>(v);
        asr_high_next_ = false;   // a control write starts a new count
        if (v & 1) stop_asr();    // and stops the running one: 1 alone is the stop
        return;
    case 100: if (later()) { enable_[1] = v; return; } break;
    case 104: if (later()) { status_[1] &= ~v; return; } break;
    case 166: window_select_ = static_cast<std::uint16_t>(v); return;
    case 184: if (v == 0) scan_index_ = 0; return;
    case 196:
        if (!later()) {
            // The disable bits are tested after the enable bits, so disable wins when both are
            // written.
            if (v & 0x01) ferr_enabled_ = true;
            if (v & 0x02) ferr_enabled_ = false;
            if (v & 0x10) ecc_enabled_ = true;
            if (v & 0x20) ecc_enabled_ = false;
            return;
        }
        break;
    case 224:
    case 225:
    case 227:
        if (v == 0) sem_[off - 224] = false;
        return;
    case 231:
        if ((v & 0xFF) == 0xB2) ++hard_resets_;
        return;
    default:
        break;
    }
    if (off >= 176 && off < 180) {
        const std::uint8_t before = scan_out[off - 176];
        scan_out[off - 176] = static_cast<std::uint8_t>(v);
        if (on_scan) on_scan(int(off - 176), before, scan_out[off - 176]);
        return;
    }
    for (int i = 0; i < width; ++i) plain_[(off + i) % ASIC_MODEL_SPAN] = static_cast<std::uint8_t>(v >> (8 * i));
}

void MgmtAsic::load_asr() {
    ++asr_loads_;
    asr_expired_ = false;
    if (asr_timer_) clock_.cancel_timer(asr_timer_);
    // A count of 600 is due 76.8 seconds from now. The unit is 64 bits wide, so the largest count,
    // 65535, does not overflow.
    asr_due_ = clock_.now_us() + asr_count_ * ASR_UNIT_US;
    // Both counters only grow, so their sum identifies this load: a later load or stop changes it,
    // and a callback already on its way sees that it is stale.
    const int load = asr_loads_ + asr_stops_;
    asr_timer_ = clock_.add_timer(asr_due_, [this, load] {
        {
            // The inner block releases the lock before on_asr_expired runs, so the reset handler
            // does not hold it while it works.
            std::lock_guard lk(m_);
            if (load != asr_loads_ + asr_stops_) return;   // reloaded or stopped while on its way
            asr_timer_ = 0;
            asr_expired_ = true;
        }
        // the watchdog's whole purpose: the server is reset
        if (on_asr_expired) on_asr_expired();
    });
}

void MgmtAsic::stop_asr() {
    if (asr_timer_) clock_.cancel_timer(asr_timer_);
    asr_timer_ = 0;
    // Counted so that an expiry waiting for the lock no longer matches its load.
    ++asr_stops_;
}

// ---- Pildor engines -------------------------------------------------------------------------
void MgmtAsic::pildor_write(int e, int r, std::uint8_t v) {
    auto &regs = pd_[e].regs;
    switch (r) {
    case 0:
    case 2:
        return;            // read-only
    case 4:
        regs[4] = v;
        // A write with neither start nor go is only stored and leaves the bus alone.
        if (v & 0x81) pildor_command(e, v);
        return;
    default:
        regs[r] = v;
        return;
    }
}

// Runs one command at once: start (bit 0), or with go (bit 7) stop, receive or transmit.
void MgmtAsic::pildor_command(int e, std::uint8_t v) {
    auto &regs = pd_[e].regs;
    I2cBus &b = bus_[e];
    // The completion bit and the error flag of the last command go first; completion is set again
    // only at the end, so a hung bus never shows it.
    regs[1] &= ~0x10;
    regs[0] &= ~0x80;
    // Start and go clear themselves, while the other control bits stay readable.
    regs[4] = static_cast<std::uint8_t>(v & ~0x81);
    if (b.hung()) {
        regs[0] |= 0x01;   // busy for ever, nothing completes
        return;
    }
    if (b.take_bus_error()) {
        regs[1] |= 0x20;
        regs[0] |= 0x80;
        return;
    }
    bool ack = false;
    if (v & 0x01) {
        ack = b.start(regs[5]);
        regs[0] |= 0x01;
    } else if (!b.busy()) {
        // Returns without the completion bit, so go on an idle bus raises no interrupt.
        return;            // nothing to do without the bus
    } else if (v & 0x02) {
        b.stop();
        regs[0] &= ~0x01;
        ack = true;
    } else if (v & 0x04) {
        // On receive, bit 3 chooses whether the byte is acknowledged, and the same choice is then
        // shown in status bit 3.
        ack = v & 0x08;
        regs[2] = b.read(ack);
    } else {
        ack = b.write(regs[5]);
    }
    regs[0] = ack ? (regs[0] | 0x08) : (regs[0] & ~0x08);
    regs[1] |= 0x10;
}

// ---- the Nubrel engine ----------------------------------------------------------------------
void MgmtAsic::nubrel_transfer_status(bool ok) { nb_.status = static_cast<std::uint8_t>(ok ? 0 : NB_NAK); }

std::uint8_t MgmtAsic::nubrel_read(std::uint32_t off) {
    I2cBus &b = bus_[0];
    switch (off) {
    case 0x50: {
        if (nb_.select == 1) return nb_.own;
        if (nb_.select == 2) return nb_.clock;
        // The byte returned is the one received earlier. The first read after a start therefore
        // gives back the address byte, and the device's first byte comes with the second read.
        const std::uint8_t v = nb_.rx;
        // reading the data register starts the next reception
        if (nb_.receiving && !nb_.stopped && b.busy() && !b.hung()) {
            if (b.take_bus_error()) {
                nb_.status = NB_BUSERR | NB_FREE;
                b.stop();
            } else {
                // With acknowledge turned off by code 0x40 the byte is still received, but the
                // status shows NAK.
                nb_.rx = b.read(nb_.ack);
                nb_.status = nb_.ack ? 0 : NB_NAK;
            }
        }
        return v;
    }
    case 0x51:
        return b.hung() ? NB_PENDING : nb_.status;
    case 0x52:
    case 0x53:
    case 0x54:
        return nb_.saved[off - 0x52];
    case 0x55:
        return nb_.readback;
    default:
        return 0;
    }
}

void MgmtAsic::nubrel_write(std::uint32_t off, std::uint8_t v) {
    I2cBus &b = bus_[0];
    switch (off) {
    case 0x50:
        if (nb_.select == 1) {
            nb_.own = v;
            return;
        }
        if (nb_.select == 2) {
            nb_.clock = v;
            return;
        }
        nb_.s0 = v;
        if (!b.busy() || b.hung()) return;   // an address loaded for the next start
        if (b.take_bus_error()) {
            nb_.status = NB_BUSERR | NB_FREE;
            b.stop();
            return;
        }
        // The repeated start was only noted when its code was written; it goes out now, because
        // this byte is the new address.
        if (nb_.restart) {
            nb_.restart = false;
            nubrel_transfer_status(b.start(v));
            nb_.receiving = v & 1;
            nb_.stopped = false;
            nb_.rx = v;
        } else if (!nb_.receiving) {
            nubrel_transfer_status(b.write(v));
        }
        return;
    case 0x51: {
        std::uint8_t back = v;
        if (refuse_ > 0) {
            --refuse_;
            // Only the read-back at 0x55 is altered: 0x45 reads there as 0x47.
            back ^= 0x02;
        }
        nb_.readback = back;
        switch (v) {
        case 0x89: nb_.select = 1; return;
        case 0xA9: nb_.select = 2; return;
        case 0x00:
        case 0xC1:
            nb_.select = 0;
            nb_.ack = true;
            return;
        case 0x45:
            nb_.select = 0;
            nb_.ack = true;
            if (b.hung()) return;
            // On an idle bus the start goes out with the address already in s0. On a busy one it
            // waits for the next data byte.
            if (b.busy()) {
                nb_.restart = true;
                return;
            }
            if (b.take_bus_error()) {
                nb_.status = NB_BUSERR | NB_FREE;
                return;
            }
            nubrel_transfer_status(b.start(nb_.s0));
            nb_.receiving = nb_.s0 & 1;
            nb_.stopped = false;
            nb_.rx = nb_.s0;
            return;
        case 0x43:
            if (b.hung()) return;
            if (b.busy()) b.stop();
            nb_.stopped = true;
            nb_.status = NB_FREE;
            return;
        case 0x40: nb_.ack = false; return;
        case 0x80: nb_.status &= ~NB_LOST; return;
        default: return;
        }
    }
    case 0x52:
    case 0x53:
    case 0x54:
        nb_.saved[off - 0x52] = v;
        return;
    case 0x55:
        nb_.readback = v;
        // Writing 0 here acknowledges a bus error; other values leave the flag standing.
        if (v == 0) nb_.status &= ~NB_BUSERR;
        return;
    case 0xE6:
        if (v == 1) {
            ++nubrel_resets_;
            // The bus is released first, since clearing the engine's state alone would leave the
            // bus busy.
            if (b.busy() && !b.hung()) b.stop();
            // Back to the defaults: bus free, data register selected, acknowledge on. The reset
            // count and pending refusals are kept outside nb_ and survive.
            nb_ = Nubrel{};
        }
        return;
    default:
        return;
    }
}

}  // namespace sim
