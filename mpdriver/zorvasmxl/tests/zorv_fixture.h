// A simulated machine on the umx profile (or a variant of it) with its
// firmware and CRU service, and zorvasmxl loaded and added.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "mpdriver/zorvasmxl/tests/zorv_operations.h"
#include "mpdriver/zorvasmxl/zorvasmxl.h"
#include "platform/ddi/ddi_kernel.h"
#include "sim/asic/asic_models.h"
#include "sim/firmware/firmware.h"
#include "sim/harness/kernel_harness.h"

namespace zorvtest {

// Builds a simulated machine from a JSON profile and brings the zorvasmxl module up on it with the
// test's operations table. The profile is read afresh on each call, so a test can change its copy
// and pass that to Machine; an unreadable file leaves an empty text, on which the parse throws.
inline nlohmann::json umx_profile() {
    std::ifstream f(VNL_UMX_PROFILE);
    std::stringstream s;
    s << f.rdbuf();
    return nlohmann::json::parse(s.str());
}

class Machine {
public:
    explicit Machine(const nlohmann::json &profile = umx_profile(), bool add = true)
        : k(profile.dump()), fw(k.machine()) {
        // Rows filled before construction are lost here. A test that needs other rows during
        // bring-up passes add as false, fills them, then adds the boards itself.
        zorvtest::bare_rows();
        std::string err;
        loaded = fw.load(profile, &err);
        sim::install_firmware(&fw);
        models = sim::build_asic_models(k.machine(), &fw, profile, &err);
        error = err;
        const int module = k.load("zorvasmxl");
        // Must come after the load and before add_boards, so that bring-up already runs through
        // the test's rows.
        zorvtest::use_ops();   // the test's table in place of the module's
        if (module == 0 && add) added = k.add_boards("zorvasmxl");
        inst = static_cast<zorvasmxl::ZORVASMXL_DATA *>(k.instance("zorvasmxl"));
    }
    ~Machine() {
        // The firmware is uninstalled before the member fw is destroyed, and the global table goes
        // back to bare rows for the next test.
        ddi::release_halted();
        sim::install_firmware(nullptr);
        zorvtest::bare_rows();
    }

    int ioctl(int cmd, void *arg, sim::FakeCaller &c, channel_t channel = 0) {
        return k.ioctl("zorvasmxl", channel, cmd, arg, c);
    }
    int ioctl(int cmd, void *arg, channel_t channel = 0) { return ioctl(cmd, arg, root, channel); }

    int console_count(const std::string &text) { return k.journal().count("console", text); }

    sim::KernelHarness k;
    sim::Firmware fw;
    std::unique_ptr<sim::AsicModels> models;
    sim::FakeCaller root{0};
    zorvasmxl::ZORVASMXL_DATA *inst = nullptr;
    bool loaded = false;
    int added = 0;
    std::string error;
};

}  // namespace zorvtest
