// ioctl requests into one channel of the system management driver
// (FUZZ_KIND: the channel number) through the in-process harness, on a
// simulated machine of the default profile, built afresh every
// REBUILD_EVERY inputs (building one takes seconds). The input
// is the command word (4 bytes, little-endian), a byte whose low bit makes
// the caller unprivileged, then the caller's memory: the argument points at
// its start, and copyin/copyout reach that memory and nothing else.
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/channels/tovek_chan.h"
#include "driver/frame/tovek.h"
#include "driver/os/osptrs.h"
#include "driver/os/rom.h"
#include "driver/tests/test_module.h"
#include "fuzz/driver_request.h"
#include "fuzz/fuzz_support.h"
#include "platform/ddi/ddi_kernel.h"
#include "sim/firmware/evt_store.h"
#include "sim/firmware/firmware.h"
#include "sim/harness/kernel_harness.h"
#include "sim/imlx/imlx_standin.h"
#include "vnl/tovek_ioctl.h"

// Bare instances with the channels' handlers, as the channel tests have them.
TOVEKTEST_MODULE(tovektest::kChannelOperations);

namespace {

constexpr std::size_t USER_MIN = 4096;
constexpr int REBUILD_EVERY = 20000;

const std::string &profile_text() {
    static std::string text = [] {
        std::ifstream f(VNL_FUZZ_PROFILE);
        std::stringstream s;
        s << f.rdbuf();
        nlohmann::json p = nlohmann::json::parse(s.str());
        // As the channel tests: the frame's mappings number from 0.
        p["boards"][0]["values"].erase("MEMADDR");
        return p.dump();
    }();
    return text;
}

// One machine with a ready driver instance, as the channel tests build it.
struct Machine {
    sim::KernelHarness k;
    sim::Firmware fw;
    sim::EvtStore store;
    TOVEK_DATA *inst = nullptr;
    std::unique_ptr<HEALTH_DATA> hd;
    bool ok = false;

    Machine() : k(profile_text()), fw(k.machine()), store(k.machine()) {
        std::string err;
        nlohmann::json profile = nlohmann::json::parse(profile_text());
        if (!fw.load(profile, &err)) return;
        sim::install_firmware(&fw);
        store.load(profile);
        fw.set_handler(sim::Service::evt, [this](sim::RomRegs &r) { store.call(r); });
        sim::imlx_clear();
        if (k.load("imlx") != 0 || k.load("tovek") != 0 || k.add_boards("tovek") != 1) return;
        inst = static_cast<TOVEK_DATA *>(k.instance("tovek"));
        OSC_AbstractOSFuncs(&OSPtrs);
        if (tovekrom_init_interfaces(inst) != 0) return;
        hd = std::make_unique<HEALTH_DATA>();
        std::memset(static_cast<void *>(hd.get()), 0, sizeof(HEALTH_DATA));
        inst->pHealthData = hd.get();
        if (toveki_initialize_IML(inst) != 0) return;
        inst->ulState |= TOVEK_INITIALISED;
        ok = true;
    }
    ~Machine() {
        if (inst) {
            inst->pHealthData = nullptr;
            tovekrom_release_interfaces(inst);
            tovekw_free(inst->pRomInterface, sizeof(TOVEK_ROMCNTRL));
            inst->pRomInterface = nullptr;
        }
        OSC_ImlHandler = nullptr;
        tovekc_pAsicPresent = nullptr;
        sim::install_firmware(nullptr);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 5 || size > FUZZ_MAX_LEN) return 0;
    vnl_fuzz::DriverRequest q(data, size, USER_MIN);
    // The worker commands lend the caller's process to the driver for good.
    if (tovek_is_worker_command(q.cmd)) return 0;
    Machine &m = vnl_fuzz::machine_for<Machine>(REBUILD_EVERY);
    m.k.ioctl("tovek", (channel_t)FUZZ_KIND, q.cmd, q.arg(), q.caller);
    // The console lines of this input: kept, they would look like a leak of every input.
    m.k.journal().clear();
    return 0;
}
