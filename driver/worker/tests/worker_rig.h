// The whole driver in-process on a machine profile (the default one, edited
// by the test): the harness, the firmware, the ASIC models and the event-log
// store. A pump advances the hand-driven clock in small steps whenever a
// thread sleeps on it, so bring-up's waits pass; tests that need the clock
// still move it themselves.
#pragma once
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/os/osptrs.h"
#include "driver/worker/tovek_worker.h"
#include "platform/ddi/ddi_kernel.h"
#include "sim/asic/asic_models.h"
#include "sim/firmware/evt_store.h"
#include "sim/firmware/firmware.h"
#include "sim/harness/kernel_harness.h"

namespace wrig {

inline nlohmann::json default_profile() {
    std::ifstream in(VNL_DEFAULT_PROFILE);
    return nlohmann::json::parse(in);
}

// Every IML entry the driver appends, in order.
inline std::vector<std::vector<std::uint8_t>> g_entries;
inline int capture(EVT_HEADER *e, int, int, std::uint32_t) {
    auto *p = reinterpret_cast<const std::uint8_t *>(e);
    g_entries.emplace_back(p, p + e->wEvtLength);
    return 0;
}

template <class Pred>
bool wait_for(Pred p, int ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!p()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Driver {
    nlohmann::json profile = default_profile();
    std::unique_ptr<sim::KernelHarness> k;
    std::unique_ptr<sim::Firmware> fw;
    std::unique_ptr<sim::AsicModels> models;
    sim::FakeCaller root;
    std::atomic<bool> pumping{true}, quit{false};
    std::thread pump;
    std::vector<std::thread> lent;
    std::vector<int> add_errors;

    ~Driver() { stop(); }

    // Boots the machine and adds the board; the add result is answered.
    int boot() {
        k = std::make_unique<sim::KernelHarness>(profile.dump());
        fw = std::make_unique<sim::Firmware>(k->machine());
        std::string err;
        if (!fw->load(profile, &err)) throw std::runtime_error(err);
        sim::install_firmware(fw.get());
        sim::install_evt_store(*fw, k->machine(), profile);
        models = sim::build_asic_models(k->machine(), fw.get(), profile, &err);
        if (!models) throw std::runtime_error(err);
        if (k->load("tovek") != 0) throw std::runtime_error("tovek did not load");
        std::vector<std::string> errors;
        int added = ddi::add_boards("tovek", &errors);
        // Time moves while someone sleeps on the clock or a timer is due
        // within a short wait (an I2C engine's, whose interrupt is not live
        // during bring-up: each wait ends on its 100 ms bound).
        pump = std::thread([this] {
            while (!quit) {
                const bool soon = k->clock().next_timer_in() <= TOVEK_IIC_WAIT_USEC;
                if (pumping && (k->clock().sleepers() > 0 || soon)) k->clock().advance(10000);
                else std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        if (added) return 0;
        if (errors.empty()) return -1;
        return std::stoi(errors[0].substr(errors[0].rfind(' ') + 1));
    }

    TOVEK_DATA *inst() { return static_cast<TOVEK_DATA *>(k->instance("tovek")); }
    HEALTH_DATA *hd() { return inst()->pHealthData; }

    int ioctl(int cmd, void *arg) { return k->ioctl("tovek", TOVEK_CHAN_SYSST, cmd, arg, root); }

    int info(std::uint32_t flags = TOVEK_UF_DEBUG, std::uint16_t poll = 0, KTHREAD_INFO *out = nullptr) {
        KTHREAD_INFO b{};
        b.ulTimeOffset = 0;
        b.ulFlags = flags;
        b.usPollPeriod = poll;
        std::strcpy(b.AssetTag1, "asset one");
        int r = ioctl(TOVEK_KTHREAD_INFO, &b);
        if (out) *out = b;
        return r;
    }
    // information and initialise, as the daemon starts
    int start(std::uint32_t flags = TOVEK_UF_DEBUG, std::uint16_t poll = 0) {
        int r = info(flags, poll);
        if (r != 0) return r;
        KTHREAD_INFO b{};
        return ioctl(TOVEK_KTHREAD_INIT, &b);
    }

    // A lent process: the command runs in a thread of its own; its answer lands in *result.
    void lend(int cmd, std::uint32_t arg, std::atomic<int> *result) {
        lent.emplace_back([this, cmd, arg, result] {
            sim::FakeCaller caller(0, 5000 + static_cast<int>(lent.size()));
            std::uint32_t a = arg;
            result->store(k->ioctl("tovek", TOVEK_CHAN_SYSST, cmd, cmd == TOVEK_MCA_RUN ? &a : nullptr, caller));
        });
    }

    // `n` lent processes asleep on `sv` (the worker's event wait or the pollers'
    // machine-check wait): a terminate now wakes them there, and they end with 0.
    bool asleep_on(sv_t *TOVEK_LOCKS::*sv, int n = 1) {
        return wait_for([&] {
            TOVEK_DATA *i = inst();
            tovekw_lock_queue(i);
            const bool asleep = ddi::sv_sleepers(i->pLocks->*sv) >= n;
            tovekw_unlock_queue(i);
            return asleep;
        });
    }
    bool worker_waiting() { return asleep_on(&TOVEK_LOCKS::pEventSv); }
    bool pollers_waiting(int n) { return asleep_on(&TOVEK_LOCKS::pMcaSv, n); }

    int count(const std::string &text) const { return k->journal().count("console", text); }
    bool saw(const std::string &text, int n = 1) {
        return wait_for([&] { return count(text) >= n; });
    }

    void stop() {
        if (!k) return;
        pumping = true;
        if (!lent.empty()) {
            ioctl(TOVEK_KTHREAD_TERM, nullptr);
            for (auto &t : lent) t.join();
            lent.clear();
        }
        ddi::remove_boards("tovek");   // shutdown waits on the clock: the pump still runs
        quit = true;
        if (pump.joinable()) pump.join();
        k.reset();
        sim::install_firmware(nullptr);
        models.reset();
        fw.reset();
        OSC_ImlHandler = nullptr;
    }
};

}  // namespace wrig
