// Simulated management ASIC, one of three generations (classic, later A,
// later B), with Pildor or Nubrel I2C master engines over simulated I2C
// buses. Reached through a memory window and through I/O ports; every
// access can be traced. Models: GPI lines with enable, status and routing
// (the index read-back protocol of registers 76 and 78), one level
// interrupt, the ASR watchdog counting on the machine clock (it resets the
// machine when it runs out), the scan chain, the data windows, the
// semaphore registers, the classic ECC/FERR sources, the control registers
// and the engines. Accesses, the watchdog and outside changes (faults) are
// serialised by one lock.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "sim/asic/i2c_bus.h"
#include "sim/clock.h"
#include "sim/physmem.h"
#include "sim/ports.h"

namespace sim {

enum class AsicGeneration { classic, later_a, later_b };
enum class AsicEngines { nubrel, pildor };

constexpr std::uint32_t ASIC_MODEL_SPAN = 512;

class MgmtAsic {
public:
    struct Access {
        bool write;
        std::uint32_t offset;
        int width;
        std::uint32_t value;
        bool operator==(const Access &) const = default;
    };

    MgmtAsic(MachineClock &clock, AsicGeneration g, AsicEngines e);
    ~MgmtAsic();
    MgmtAsic(const MgmtAsic &) = delete;
    MgmtAsic &operator=(const MgmtAsic &) = delete;

    bool attach_memory(PhysicalSpace &phys, std::uint64_t base);
    bool attach_ports(PortSpace &ports, std::uint16_t base);

    std::uint32_t read(std::uint32_t offset, int width);
    void write(std::uint32_t offset, int width, std::uint32_t value);

    // ---- trace ----
    std::vector<Access> trace;
    bool tracing = true;
    std::vector<Access> writes() const;
    // Sees every register write, whichever way it came (the journal's "asic" kind).
    std::function<void(const Access &)> on_write;

    // Holds off register accesses and the watchdog while the caller changes
    // the model from outside (the control socket's faults).
    std::unique_lock<std::recursive_mutex> hold() { return std::unique_lock(m_); }

    // ---- GPI lines ----
    void set_gpi(int line, bool level);          // a change marks the line's status bit
    void preset_gpi(int line, bool level);       // the level at power-on: no change is marked
    std::uint8_t routing(int line) const { return route_[line & 31]; }
    std::uint8_t mode(int line) const { return mode_[line % 48]; }
    void set_routing(int line, std::uint8_t v) { route_[line & 31] = v; }
    void set_mode(int line, std::uint8_t v) { mode_[line % 48] = v; }
    std::uint32_t enable(int bank) const { return enable_[bank & 1]; }
    std::uint32_t status(int bank) const { return status_[bank & 1]; }

    // ---- the level interrupt ----
    bool irq() const;
    std::function<void()> on_irq;                // called when the level rises
    int irq_rises = 0;

    // ---- ASR watchdog ----
    // Called (outside the lock) when the watchdog runs out: the machine's reset line.
    std::function<void()> on_asr_expired;
    std::uint16_t asr_loaded() const { return asr_count_; }
    int asr_loads() const { return asr_loads_; }
    bool asr_running() const { return asr_timer_ != 0; }
    bool asr_expired() const { return asr_expired_; }
    std::uint64_t asr_due_us() const { return asr_due_; }

    // ---- classic ECC / FERR ----
    void raise_ecc() {
        std::lock_guard lk(m_);
        ecc_pending_ = true;
        check_irq();
    }
    void raise_ferr() {
        std::lock_guard lk(m_);
        ferr_pending_ = true;
        check_irq();
    }
    bool ecc_enabled() const { return ecc_enabled_; }
    bool ferr_enabled() const { return ferr_enabled_; }

    // ---- scan chain, data windows, semaphores, control ----
    std::vector<std::uint8_t> scan_in;           // bytes the chain shifts in
    std::array<std::uint8_t, 4> scan_out{};
    // Sees each write of a scan-chain output byte: its offset, the byte
    // before and the byte written (under the model's lock).
    std::function<void(int offset, std::uint8_t before, std::uint8_t after)> on_scan;
    std::array<std::array<std::uint8_t, 32>, 8> windows{};
    std::uint16_t window_select() const { return window_select_; }
    bool semaphore_taken(int which) const { return sem_[which & 3]; }   // 0: 224, 1: 225, 3: 227
    int semaphore_takes(int which) const { return sem_takes_[which & 3]; }
    int hard_resets() const { return hard_resets_; }
    std::uint8_t plain(std::uint32_t offset) const { return plain_[offset % ASIC_MODEL_SPAN]; }
    void set_plain(std::uint32_t offset, std::uint8_t v) { plain_[offset % ASIC_MODEL_SPAN] = v; }

    // ---- I2C ----
    I2cBus &bus(int engine) { return bus_[engine & 1]; }
    // Nubrel: the next `n` control codes read back wrong (refused).
    void refuse_controls(int n) { refuse_ = n; }
    int nubrel_resets() const { return nubrel_resets_; }
    std::uint8_t nubrel_own_address() const { return nb_.own; }
    std::uint8_t nubrel_clock() const { return nb_.clock; }
    std::uint8_t pildor_reg(int engine, int r) const { return pd_[engine & 1].regs[r & 15]; }

    AsicGeneration generation() const { return gen_; }
    AsicEngines engines() const { return eng_; }

private:
    struct Pildor {
        std::array<std::uint8_t, 16> regs{};
    };
    struct Nubrel {
        std::uint8_t s0 = 0, own = 0, clock = 0, status = 0x01, readback = 0;
        int select = 0;              // 0 data, 1 own address, 2 clock
        bool restart = false, receiving = false, stopped = true, ack = true;
        std::uint8_t rx = 0;
        std::array<std::uint8_t, 3> saved{};
    };

    bool later() const { return gen_ != AsicGeneration::classic; }
    std::uint32_t reg_read(std::uint32_t off, int width);
    void reg_write(std::uint32_t off, int width, std::uint32_t v);
    void pildor_write(int e, int r, std::uint8_t v);
    void pildor_command(int e, std::uint8_t v);
    bool pildor_pending(int e) const;
    std::uint8_t nubrel_read(std::uint32_t off);
    void nubrel_write(std::uint32_t off, std::uint8_t v);
    void nubrel_transfer_status(bool ok);
    void load_asr();
    void stop_asr();
    void check_irq();

    mutable std::recursive_mutex m_;
    MachineClock &clock_;
    AsicGeneration gen_;
    AsicEngines eng_;
    std::array<std::uint8_t, ASIC_MODEL_SPAN> plain_{};
    std::uint32_t input_[2]{}, enable_[2]{}, status_[2]{};
    std::array<std::uint8_t, 32> route_{};
    std::array<std::uint8_t, 48> mode_{};
    std::uint8_t route_index_ = 0, mode_index_ = 0;
    std::uint8_t asr_low_ = 0;
    bool asr_high_next_ = false;
    std::uint16_t asr_count_ = 0;
    int asr_loads_ = 0;
    int asr_stops_ = 0;
    bool asr_expired_ = false;
    std::uint64_t asr_due_ = 0, asr_timer_ = 0;
    bool ecc_pending_ = false, ecc_enabled_ = false, ferr_pending_ = false, ferr_enabled_ = false;
    std::size_t scan_index_ = 0;
    std::uint16_t window_select_ = 0;
    bool sem_[4]{};
    int sem_takes_[4]{};
    int hard_resets_ = 0;
    std::array<Pildor, 2> pd_{};
    Nubrel nb_{};
    int refuse_ = 0;
    int nubrel_resets_ = 0;
    std::array<I2cBus, 2> bus_{};
    bool irq_level_ = false;
    bool in_irq_ = false;
};

}  // namespace sim
