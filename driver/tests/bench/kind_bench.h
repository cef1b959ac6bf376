// Test bench for the feature handler kinds: a simulated machine with its
// firmware and one bare driver instance, a HEALTH_DATA block, the services
// table with recorders on its IML, shutdown and CRU slots, and a scripted
// management ASIC behind pOSadvsm. A test inserts one feature through its
// kind's insert function (a record from the table builder, through the
// table parser), runs Init, PostInit and Enable, dispatches nodes, runs GPI
// and polling passes on the machine clock, and reads what the kind did.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/hw/asic.h"
#include "driver/features/ftrhnd.h"
#include "driver/data/health_data.h"
#include "driver/os/osptrs.h"
#include "sim/asic/cru_service.h"
#include "sim/asic/mgmt_asic.h"
#include "sim/firmware/firmware.h"
#include "sim/harness/kernel_harness.h"
#include "sim/tables/shaft_builder.h"

struct TOVEK_DATA;
struct SHAFTPARSERCALLS;

namespace ftrbench {

// What a bench hands to the table parser and the feature framework, as
// bring-up does; each program on the bench defines it (the kinds' tests:
// bench_tables.cpp, the handlers layer's own tables). Null: nothing handed.
struct BenchTables {
    const SHAFTPARSERCALLS *parser;
    const FTRKINDHELPERS *helpers;
};
extern const BenchTables kBenchTables;

// One entry handed to the event log: appended (choice 1) or re-marked (6).
struct ImlRecord {
    int choice;
    std::uint32_t number;
    std::uint16_t cls, code, length;
    std::uint8_t severity;
    std::vector<std::uint8_t> data;   // the bytes after the header
};

// One pOSadvsm request as the ASIC saw it.
struct AsicCall {
    std::uint8_t op, enable, index, count, load_control_only, asr_index, status_select;
    std::uint16_t asr_count;   // the ASR timer count the load read
    // a scan-chain write: the output byte, its AND and OR masks and whether each applies
    std::uint8_t scan_offset = 0, and_mask = 0, or_mask = 0, apply_and = 0, apply_or = 0;
};

// A register write of the scripted ASIC (offset from the ASIC base, value).
struct RegWrite {
    std::uint32_t offset;
    std::uint32_t value;
};

struct ShutdownCall {
    bool schedule;              // false: a cancel
    std::uint32_t reason;       // scheduled reason (0 for cancels)
};

// One call of the CRU service: its EAX and EBX, the function (AH) and
// subfunction (AL), and for a health LED set (function 6, subfunctions 1-3
// and 5-7) the LED (1 or 2) and the state asked for (0 OK, 1 degraded,
// 2 failed); led 0 for every other call.
struct CruCall {
    std::uint32_t eax, ebx;
    std::uint8_t function, subfunction;
    int led, state;
};

// A call of one of the services table's optional notification slots:
// 20 AsyncNotify, 29 OsDisplay (the text), 30 PowerSwitchNotify,
// 31 PowerOffNotify, 37 GenIntNotify, 38 IndicatorNotify (value the state
// code; args its four number arguments, hd its HEALTH_DATA).
struct NotifyCall {
    int slot;
    int value;
    std::string text;
    std::vector<int> args = {};
    const HEALTH_DATA *hd = nullptr;
};

// A machine profile with the firmware variables the kinds read.
nlohmann::json bench_profile();
// The firmware's automatic shutdown setting ("QXHCSM" bit 0); without the
// variable the services table answers that it is on.
void set_auto_shutdown(nlohmann::json &profile, bool on);

class KindBench {
public:
    explicit KindBench(const nlohmann::json &profile = bench_profile());
    ~KindBench();
    KindBench(const KindBench &) = delete;
    KindBench &operator=(const KindBench &) = delete;

    HEALTH_DATA *hd() { return hd_.get(); }
    sim::Firmware &firmware() { return fw_; }
    // The firmware's CRU service ("$CRU"): LEDs, indicator, probes.
    sim::CruService &cru() { return cru_service_; }
    sim::KernelHarness &kernel() { return k_; }
    bool ready() const { return ready_; }

    // The machine clock.
    void advance_seconds(std::uint32_t s);

    // Parses one feature record (built by the table builder) into the block;
    // the parser calls the kind's insert function. The parser's result.
    int insert(const sim::tables::Feature &f);

    // Every node of every list in list order (GPI 0-47, ECC, I2C interrupt,
    // I2C slave, polling, blowout).
    std::vector<OSFEATUREHNDLERS *> nodes() const;
    OSFEATUREHNDLERS *gpi_list(int line) const { return hd_->AsicData.GpiLists[line]; }
    OSFEATUREHNDLERS *polling_list() const { return hd_->AsicData.PollingList; }

    // Bring-up: Init and PostInit of every node, then Enable (part A, part B, hardware).
    void init_all();
    void enable_all(std::uint8_t hardware = 1);

    // Runs one node from `state` (0 or 12) to its end state, as the worker
    // does; answers ucFtrOk.
    std::uint8_t dispatch(OSFEATUREHNDLERS *node, std::uint8_t state = NEW_FTR_STATE);
    // The worker's GPI pass for one line: every node of its list, disabling
    // the line for a node whose run was not confirmed.
    void gpi_pass(int line);
    // The worker's polling pass: every in-use, not switched-off node whose period has elapsed.
    void polling_pass();
    // Advances the clock by `seconds` and runs a polling pass, `times` times.
    void poll_ticks(int times, std::uint32_t seconds);
    // The worker's blowout run at the end of a polling pass: in the every-poll
    // mode the zone decisions start afresh and each in-use node runs when its
    // period is due; otherwise the blowout check decides and every in-use
    // node runs.
    void blowout_pass();

    // Puts the simulated management ASIC of `gen` behind the ASIC block and
    // runs the ASIC's initialisation over it; pOSadvsm then becomes the real
    // synchronous access and register writes reach the model (its trace),
    // with the ASR watchdog counting on the machine clock, and I2C engine 0
    // (Nubrel) drives the model's first bus (I2C bus 0). Null when the
    // initialisation failed. Needs the ASIC code linked in (kind_bench_asic.cpp).
    sim::MgmtAsic *attach_asic(sim::AsicGeneration gen = sim::AsicGeneration::later_a);
    sim::MgmtAsic *asic() { return model_.get(); }

    // A data-table answer (MGMTINFO_OUTPUT) of `type` for the item the caller
    // names by `id` (and `second`), as the channel frames it; refused (1)
    // while the answers are not linked in.
    int data_table(std::uint16_t type, std::uint8_t id, std::uint8_t second, void *answer, std::uint32_t size);

    // What the kind did.
    std::vector<ImlRecord> &iml() { return iml_; }
    std::vector<AsicCall> &asic_calls() { return asic_; }
    std::vector<RegWrite> &reg_writes() { return writes_; }
    std::vector<ShutdownCall> &shutdowns() { return shutdowns_; }
    std::vector<CruCall> &cru_calls() { return cru_; }
    // Fills the optional notification slots with recorders (they are empty
    // unless a test asks), or empties them again.
    void record_notifies(bool on = true);
    std::vector<NotifyCall> &notifies() { return notifies_; }
    // The GPI input registers (lines 0-31, 32-63) the scripted ASIC answers.
    std::uint32_t gpi_input[2] = {0, 0};
    // Result of the scripted pOSadvsm (1 done).
    std::uint8_t asic_result = 1;
    // Result of the event-log handler (0 stored).
    int iml_result = 0;
    // The GPI interrupt enable mask the scripted ASIC keeps.
    std::uint32_t gpi_enabled[2] = {0, 0};
    // The scan-chain output bytes the scripted ASIC keeps (scan writes apply their masks).
    std::uint8_t scan_out[4] = {0, 0, 0, 0};

    static KindBench *current() { return current_; }

private:
    static std::uint8_t fake_advsm(ASICMECHREQUEST *req);
    static std::uint32_t fake_read32(std::uint32_t addr);
    static int fake_iml(EVT_HEADER *e, int choice, int match, std::uint32_t number);
    static int record_schedule(SHUTDOWNLISTNODE *node);
    static int record_cancel();
    static int record_cru(CMN_REGISTERS *regs);

    sim::KernelHarness k_;
    sim::Firmware fw_;
    sim::CruService cru_service_;
    std::unique_ptr<sim::MgmtAsic> model_;
    void (*detach_)(KindBench *) = nullptr;   // the ASIC's shutdown, when attached
    TOVEK_DATA *inst_ = nullptr;
    bool ready_ = false;
    std::unique_ptr<HEALTH_DATA> hd_;
    std::vector<ImlRecord> iml_;
    std::vector<AsicCall> asic_;
    std::vector<RegWrite> writes_;
    std::vector<ShutdownCall> shutdowns_;
    std::vector<CruCall> cru_;
    std::vector<NotifyCall> notifies_;
    std::uint32_t next_number_ = 100;
    int (*real_schedule_)(SHUTDOWNLISTNODE *) = nullptr;
    int (*real_cancel_)() = nullptr;
    int (*real_cru_)(CMN_REGISTERS *) = nullptr;
    static KindBench *current_;
};

// An ASIC mechanism descriptor payload for the table builder.
sim::tables::Mechanism composite_mech(std::uint8_t slot, std::uint16_t flags);
sim::tables::Mechanism gpi_mech(std::uint8_t slot, std::uint8_t line, std::uint8_t config = 0);
sim::tables::Mechanism polling_mech(std::uint8_t period);

}  // namespace ftrbench
