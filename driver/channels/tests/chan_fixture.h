// A simulated machine of the default profile with its ROM image, the "$EVT"
// store, the outside event-log driver's stand-in and one tovek instance
// whose channels are ready (ROM interface, health data, services table,
// event log, initialised), for the channel tests.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "driver/os/osptrs.h"
#include "driver/os/rom.h"
#include "driver/frame/tovek.h"
#include "driver/channels/tovek_chan.h"
#include "sim/firmware/evt_store.h"
#include "sim/firmware/firmware.h"
#include "sim/harness/kernel_harness.h"
#include "sim/imlx/imlx_standin.h"

namespace chantest {

inline nlohmann::json default_profile() {
    std::ifstream f(VNL_DEFAULT_PROFILE);
    std::stringstream s;
    s << f.rdbuf();
    nlohmann::json p = nlohmann::json::parse(s.str());
    // The frame's physical mappings number their resource-manager values
    // from 0, which a board's own "MEMADDR" window already holds: leave it out.
    p["boards"][0]["values"].erase("MEMADDR");
    return p;
}

class Machine {
public:
    explicit Machine(const nlohmann::json &profile = default_profile(), bool bring_up_log = true)
        : k(profile.dump()), fw(k.machine()), store(k.machine()) {
        std::string err;
        EXPECT_TRUE(fw.load(profile, &err)) << err;
        sim::install_firmware(&fw);
        store.load(profile);
        fw.set_handler(sim::Service::evt, [this](sim::RomRegs &r) { store.call(r); });
        sim::imlx_clear();
        EXPECT_EQ(k.load("imlx"), 0);
        EXPECT_EQ(k.load("tovek"), 0);
        EXPECT_EQ(k.add_boards("tovek"), 1);
        inst = static_cast<TOVEK_DATA *>(k.instance("tovek"));
        OSC_AbstractOSFuncs(&OSPtrs);
        EXPECT_EQ(tovekrom_init_interfaces(inst), 0);
        hd = std::make_unique<HEALTH_DATA>();
        std::memset(static_cast<void *>(hd.get()), 0, sizeof(HEALTH_DATA));
        inst->pHealthData = hd.get();
        if (bring_up_log) {
            EXPECT_EQ(toveki_initialize_IML(inst), 0);
        }
        inst->ulState |= TOVEK_INITIALISED;
    }
    ~Machine() {
        inst->pHealthData = nullptr;
        tovekrom_release_interfaces(inst);
        tovekw_free(inst->pRomInterface, sizeof(TOVEK_ROMCNTRL));
        inst->pRomInterface = nullptr;
        OSC_ImlHandler = nullptr;
        tovekc_pAsicPresent = nullptr;
        sim::install_firmware(nullptr);
    }

    int ioctl(channel_t ch, int cmd, void *arg, uid_t uid = 0) {
        sim::FakeCaller caller(uid);
        return k.ioctl("tovek", ch, cmd, arg, caller);
    }
    // A console line holding `text`.
    bool console_has(const std::string &text) const {
        for (auto &c : k.console())
            if (c.find(text) != std::string::npos) return true;
        return false;
    }
    long kmem_blocks() const { return ddi::counters().kmem_blocks.load(); }

    sim::KernelHarness k;
    sim::Firmware fw;
    sim::EvtStore store;
    TOVEK_DATA *inst = nullptr;
    std::unique_ptr<HEALTH_DATA> hd;
};

}  // namespace chantest
