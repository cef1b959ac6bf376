// The machine with the simulated management controller in its window and
// zorvasmxl added, its clock advanced while something sleeps on it.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mpdriver/zorvasmxl/tests/zorv_fixture.h"
#include "platform/ddi/ddi_kernel.h"
#include "sim/umx/umx.h"

namespace {

using namespace zorvasmxl;

int g_asr_disables = 0;
void count_disable(HEALTH_DATA *) { ++g_asr_disables; }

// The machine with the controller model in its window and the driver added.
struct Umx {
    std::unique_ptr<sim::UmxController> umx;   // outlives the kernel's removal
    std::unique_ptr<zorvtest::Machine> m;
    std::atomic<bool> stop{false};
    std::atomic<int> advance_mode{1};   // 0 none, 1 while something sleeps on the clock, 2 always
    std::thread advancer;

    explicit Umx(nlohmann::json profile = zorvtest::umx_profile()) {
        m = std::make_unique<zorvtest::Machine>(profile, false);
        zorvtest::controller_rows();
        zorvtest::bare_health_rows();
        g_asr_disables = 0;
        zorvtest::ops.DisableAsr = count_disable;
        // ASR stays out of the bring-up unless a test installs it.
        zorvtest::ops.OsInitAsr = [](HEALTH_DATA *) { return 0; };
        umx = std::make_unique<sim::UmxController>(m->k.machine(), profile["controller"]);
        EXPECT_TRUE(umx->valid()) << umx->error();
        EXPECT_TRUE(umx->attach(m->k.machine().phys, 0xFC000000));
        umx->on_irq = [] { ddi::raise_interrupt(11); };
        m->k.journal().set_wanted("kcs", true);
        advancer = std::thread([this] {
            auto &clock = m->k.clock();
            while (!stop) {
                const int mode = advance_mode;
                if (mode == 2 || (mode == 1 && clock.sleepers() > 0)) clock.advance(mode == 2 ? 20000 : 10000);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        m->added = m->k.add_boards("zorvasmxl");
        m->inst = static_cast<ZORVASMXL_DATA *>(m->k.instance("zorvasmxl"));
    }
    ~Umx() {
        if (m) ddi::remove_boards("zorvasmxl");   // removal while the clock still moves
        stop = true;
        advancer.join();
        umx->forget_watchdog();   // its timers are the clock's, which goes first
        m.reset();
        umx.reset();
        zorvtest::bare_health_rows();
        zorvtest::bare_rows();
    }
    HEALTH_DATA *hd() { return m->inst->pHlthData; }
    _BMCCONTROL *bc() { return zorvasmxl_bmc(hd()); }
    sim::Journal &journal() { return m->k.journal(); }
    std::vector<std::string> texts(const std::string &kind) {
        std::vector<std::string> out;
        for (auto &e : journal().of_kind(kind)) out.push_back(e.text);
        return out;
    }
    std::vector<std::string> ipmi_requests() {
        std::vector<std::string> out;
        for (auto &t : texts("ipmi"))
            if (t.rfind("request ", 0) == 0) out.push_back(t);
        return out;
    }
};

}  // namespace
