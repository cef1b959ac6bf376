// simkernel's interrupt line for the management ASIC and its controls for
// NMIs, machine checks, power-off and GPI inputs.
#include "sim/simkernel/worker_controls.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ddi/ddi_kernel.h"

namespace sim {

namespace {

// The ASIC raises its line from inside a register access the driver may be
// making; the kernel delivers it from this thread, as a processor would
// after the access.
class InterruptLine {
public:
    // The detached thread loops forever on this object's members, so the object must last as long
    // as the process; add_worker_controls keeps it in a static.
    explicit InterruptLine(std::uint32_t irq) : irq_(irq), thread_([this] { run(); }) { thread_.detach(); }
    // Only sets the flag and wakes the thread, so it returns without waiting for delivery. Raises
    // that arrive before the thread takes the flag merge into one interrupt.
    void raise() {
        std::lock_guard lk(m_);
        pending_ = true;
        cv_.notify_one();
    }

private:
    void run() {
        std::unique_lock lk(m_);
        for (;;) {
            // The predicate covers a raise made before the wait began, which would otherwise be
            // missed, and ignores spurious wakeups.
            cv_.wait(lk, [this] { return pending_; });
            // Cleared before delivery, so a raise that comes while the handlers run is kept for
            // another turn.
            pending_ = false;
            // The lock is released during delivery because a handler's register access may raise
            // the line again, and raise() would then block on a mutex this same thread holds.
            lk.unlock();
            ddi::raise_interrupt(irq_);
            lk.lock();
        }
    }
    std::uint32_t irq_;
    std::mutex m_;
    std::condition_variable cv_;
    bool pending_ = false;
    // Must stay the last member: members are initialised in declaration order, and the thread uses
    // the mutex, condition and flag as soon as it starts.
    std::thread thread_;
};

// Base 0 accepts decimal, 0x hex and leading-zero octal. stoull itself throws on empty,
// non-numeric or too large text; the length test catches trailing characters, as in "12x", where
// only two of three are used.
std::uint64_t num(const std::string &s) {
    std::size_t used = 0;
    std::uint64_t v = std::stoull(s, &used, 0);
    if (used != s.size()) throw std::runtime_error("not a number: " + s);
    return v;
}

// What running the callbacks came to: how many ran, or the machine reset under them.
std::string ran(int n, bool reset) { return reset ? "reset" : "ran " + std::to_string(n); }

// Runs the NMI callbacks on `cpu`; a processor other than the first may
// park inside them, so only the first is waited for.
std::string fire_nmi(int cpu) {
    if (cpu < 0 || cpu >= ddi_cpu_count()) throw std::runtime_error("no processor " + std::to_string(cpu));
    // The first processor's callbacks run on the calling thread, so the reply can give their count
    // or the reset.
    if (cpu == 0) {
        bool reset = false;
        const int n = ddi::run_callbacks(DRV_CB_NMI, &reset);
        return ran(n, reset);
    }
    // The thread is bound to its processor before the callbacks run, so they see the right current
    // processor. The reply below is sent without waiting, so it says nothing about how they ended.
    std::thread([cpu] {
        ddi_bind_cpu(cpu);
        ddi::run_callbacks(DRV_CB_NMI);
    }).detach();
    return "fired on processor " + std::to_string(cpu);
}

// One register page per distinct APIC base; a page already taken (by
// plain memory or another model) is left as it is.
void add_apic_pages(Machine &m, Firmware &fw) {
    std::vector<std::uint64_t> done;
    for (int cpu = 0; cpu < fw.cpu_count(); ++cpu) {
        const std::uint64_t base = fw.read_msr(cpu, 0x1B);
        // MSR 0x1B holds the local APIC's base, and bit 11 is its enable bit; a processor with it
        // clear gets no page.
        if (!(base & 0x800)) continue;
        // Drops the flag bits and anything above 4 GB: 0xFEE00900 gives page 0xFEE00000.
        const std::uint64_t page = base & 0xFFFFF000u;
        // Processors commonly share one base, so the page is added once and its read handler tells
        // them apart by the current processor.
        if (std::find(done.begin(), done.end(), page) != done.end()) continue;
        done.push_back(page);
        RegisterOps ops;
        ops.read = [&m](std::uint32_t offset, int width) -> std::uint32_t {
            // Only the APIC ID register at offset 0x20 is modelled, and only for 32-bit reads;
            // other reads give 0.
            if (offset != 0x20 || width != 4) return 0;
            const std::size_t cpu = static_cast<std::size_t>(ddi_current_cpu());
            // The ID sits in the top byte: an apic_id of 2 reads as 0x02000000. A processor
            // missing from the profile reads 0.
            return cpu < m.profile.cpus.size() ? (m.profile.cpus[cpu].apic_id & 0xFF) << 24 : 0;
        };
        // Writes are accepted and dropped, so nothing written to the page can be read back.
        ops.write = [](std::uint32_t, int, std::uint32_t) {};
        m.phys.add_registers(page, 0x1000, ops, "apic");
    }
}

// What the controls act on.
struct WorkerControls {
    // None of these pointers is owned, so what they point to must outlive the registered commands.
    // models may be null, which the gpi command tests for.
    Machine *m;
    Firmware *fw;
    AsicModels *models;
    InterruptLine *line;
};

const ControlCommand<WorkerControls> kWorkerCommands[] = {
    {.command = "interrupt",
     .usage = "interrupt                   # the ASIC's interrupt line, once",
     .handler = [](WorkerControls &c, const ControlArgs &, bool *) {
         c.line->raise();
         return std::string("raised");
     }},
    {.command = "nmi",
     .usage = "nmi KIND [ERRINFO] [CPU]    # the firmware's NMI source, then the NMI callbacks\n"
              "nmi unreadable [CPU]",
     .handler = [](WorkerControls &c, const ControlArgs &args, bool *ok) -> std::string {
         Machine &m = *c.m;
         Firmware &fw = *c.fw;
         try {
             if (args.empty()) throw std::runtime_error("usage: nmi KIND [ERRINFO] [CPU] | nmi unreadable [CPU]");
             if (args[0] == "unreadable") {
                 // The empty source has to be in place before the callbacks run, since they are
                 // what would read it.
                 fw.set_nmi_source({});
                 return fire_nmi(args.size() > 1 ? static_cast<int>(num(args[1])) : 0);
             }
             const std::uint64_t kind = num(args[0]);
             // Arguments go by position, so naming a processor also needs an ERRINFO: "nmi 1 0 2"
             // fires on processor 2. Only the low 32 bits of the value are kept.
             const std::uint32_t err = args.size() > 1 ? static_cast<std::uint32_t>(num(args[1])) : 0;
             const std::time_t now = static_cast<std::time_t>(m.clock.wall_seconds());
             std::tm tm{};
             gmtime_r(&now, &tm);
             // Packs hour, day, month and two-digit year from bits 0, 5, 10 and 14. Hour 13, day
             // 5, month 3 and year 7 give 0x1CCAD, stored below as ad cc 01. tm_mon counts from 0
             // and tm_year from 1900, hence the + 1 and the remainder.
             const std::uint32_t t = std::uint32_t(tm.tm_hour) | std::uint32_t(tm.tm_mday) << 5 |
                                     std::uint32_t(tm.tm_mon + 1) << 10 | std::uint32_t(tm.tm_year % 100) << 14;
             // Eight bytes: the kind, three of packed time and four of error information, low byte
             // first.
             fw.set_nmi_source({static_cast<std::uint8_t>(kind), std::uint8_t(t), std::uint8_t(t >> 8),
                                std::uint8_t(t >> 16), std::uint8_t(err), std::uint8_t(err >> 8), std::uint8_t(err >> 16),
                                std::uint8_t(err >> 24)});
             return fire_nmi(args.size() > 2 ? static_cast<int>(num(args[2])) : 0);
         } catch (const std::exception &e) {
             *ok = false;
             return e.what();
         }
     }},
    // The ROM's error logs: an entry added after the current position, one
    // marked repaired (critical) or its count cleared (correctable), or the
    // log shown as its position and hex bytes.
    {.command = "log",
     .usage = "log add crit|corr WORD INFO # a ROM log entry after the current position (\"added at N\")\n"
              "log repair crit|corr POS    # critical entry marked repaired, or the correctable count cleared\n"
              "log show crit|corr          # the position and the log's bytes in hex",
     .handler = [](WorkerControls &c, const ControlArgs &args, bool *ok) -> std::string {
         Firmware &fw = *c.fw;
         try {
             const char *usage = "usage: log add crit|corr WORD INFO | log repair crit|corr POS | log show crit|corr";
             if (args.size() < 2 || (args[1] != "crit" && args[1] != "corr")) throw std::runtime_error(usage);
             const int log = args[1] == "corr" ? 1 : 0;
             if (args[0] == "add" && args.size() == 4) {
                 const std::uint64_t w = num(args[2]), info = num(args[3]);
                 // num() reads 64 bits, so the limit is tested here instead of letting the casts
                 // below drop the high half.
                 if (w > 0xFFFFFFFFu || info > 0xFFFFFFFFu) throw std::runtime_error("a word has 32 bits");
                 std::array<std::uint8_t, 8> e{};
                 // Both words are stored low byte first, WORD in bytes 0 to 3 and INFO in 4 to 7:
                 // 0x01020304 becomes 04 03 02 01.
                 for (int i = 0; i < 4; ++i) {
                     e[i] = static_cast<std::uint8_t>(w >> (8 * i));
                     e[4 + i] = static_cast<std::uint8_t>(info >> (8 * i));
                 }
                 if (!fw.add_log_entry(log, e)) throw std::runtime_error("no such log");
                 // The position is read back after the add, so the reply gives a number that "log
                 // repair" can take.
                 unsigned pos = 0;
                 fw.log_bytes(log, &pos);
                 return "added at " + std::to_string(pos);
             }
             if (args[0] == "repair" && args.size() == 3) {
                 if (!fw.repair_log_entry(log, static_cast<unsigned>(num(args[2]))))
                     throw std::runtime_error("no entry " + args[2]);
                 return "ok";
             }
             if (args[0] == "show" && args.size() == 2) {
                 unsigned pos = 0;
                 const std::vector<std::uint8_t> b = fw.log_bytes(log, &pos);
                 std::string out = std::to_string(pos) + " ";
                 char h[3];
                 for (std::uint8_t c : b) {
                     std::snprintf(h, sizeof h, "%02x", c);
                     out += h;
                 }
                 return out;
             }
             throw std::runtime_error(usage);
         } catch (const std::exception &e) {
             *ok = false;
             return e.what();
         }
     }},
    {.command = "mce",
     .usage = "mce CPU BANK STATUS         # a machine-check bank status register\n"
              "mce CPU BANK                # that register read back (\"0x\" and 16 hex digits)",
     .handler = [](WorkerControls &c, const ControlArgs &args, bool *ok) -> std::string {
         Firmware &fw = *c.fw;
         try {
             if (args.size() != 2 && args.size() != 3) throw std::runtime_error("usage: mce CPU BANK [STATUS]");
             const std::uint64_t cpu = num(args[0]), bank = num(args[1]);
             // Compared as 64-bit values before the cast to int, so a huge number cannot wrap
             // round to a valid processor.
             if (cpu >= static_cast<std::uint64_t>(fw.cpu_count())) throw std::runtime_error("no processor " + args[0]);
             if (bank > 255) throw std::runtime_error("no bank " + args[1]);
             // Each bank has four registers in a row from 0x400, and status is the second: bank 2
             // gives 0x409.
             const std::uint32_t msr = 0x401 + 4 * static_cast<std::uint32_t>(bank);
             if (args.size() == 2) {
                 char out[24];
                 std::snprintf(out, sizeof out, "0x%016llx",
                               static_cast<unsigned long long>(fw.read_msr(static_cast<int>(cpu), msr)));
                 return out;
             }
             fw.write_msr(static_cast<int>(cpu), msr, num(args[2]));
             return "ok";
         } catch (const std::exception &e) {
             *ok = false;
             return e.what();
         }
     }},
    {.command = "mca",
     .usage = "mca [ADDRESS]               # the kernel's machine-check callbacks",
     .handler = [](WorkerControls &, const ControlArgs &args, bool *ok) -> std::string {
         try {
             mca_info_t info{};
             // An address sets flags to 1 and is split in halves: 0x123456789 gives addr_lo
             // 0x23456789 and addr_hi 1. Without one the structure stays all zero.
             if (!args.empty()) {
                 const std::uint64_t a = num(args[0]);
                 info.flags = 1;
                 info.addr_lo = static_cast<std::uint32_t>(a);
                 info.addr_hi = static_cast<std::uint32_t>(a >> 32);
             }
             bool reset = false;
             const int n = ddi::run_mca_callbacks(info, &reset);
             return ran(n, reset);
         } catch (const std::exception &e) {
             *ok = false;
             return e.what();
         }
     }},
    {.command = "poweroff",
     .usage = "poweroff                    # the kernel's power-off callbacks",
     .handler = [](WorkerControls &, const ControlArgs &, bool *) {
         bool reset = false;
         const int n = ddi::run_callbacks(DRV_CB_POWEROFF, &reset);
         return ran(n, reset);
     }},
    {.command = "gpi",
     .usage = "gpi LINE 0|1                # a GPI input of the management ASIC",
     .handler = [](WorkerControls &c, const ControlArgs &args, bool *ok) -> std::string {
         AsicModels *models = c.models;
         try {
             if (!models || !models->asic) throw std::runtime_error("the machine has no management ASIC");
             if (args.size() != 2 || (args[1] != "0" && args[1] != "1")) throw std::runtime_error("usage: gpi LINE 0|1");
             const auto line = num(args[0]);
             // The lines are 0 to 47. "-1" is refused here too, because stoull turns it into a
             // huge unsigned value.
             if (line >= 48) throw std::runtime_error("no GPI line " + args[0]);
             models->asic->set_gpi(static_cast<int>(line), args[1] == "1");
             return "ok";
         } catch (const std::exception &e) {
             *ok = false;
             return e.what();
         }
     }},
};

}  // namespace

void add_worker_controls(ControlServer &control, Machine &m, Firmware &fw, AsicModels *models, std::uint32_t irq) {
    // Static for its detached thread, and so that the lambda below can use it without a capture.
    // It is built once, so a later call with another irq would still use the first one.
    static InterruptLine line(irq);
    add_apic_pages(m, fw);
    // The model's hook only sets the line's flag; the driver's handlers run later on the line's
    // thread, outside the register access that raised it.
    if (models && models->asic) models->asic->on_irq = [] { line.raise(); };
    control.add(kWorkerCommands, WorkerControls{&m, &fw, models, &line});
}

}  // namespace sim
