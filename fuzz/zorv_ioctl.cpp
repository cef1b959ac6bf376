// ioctl requests into zorvasmxl, the embedded management processor driver,
// on the umx machine with the simulated controller in its window: the
// driver added and its health library brought up once (features read from
// the controller's repository), then every input is one request through
// the driver's ioctl entry, served against the controller (ASR, data
// tables, the event-log pass-through and summary, firmware variables,
// machine-check set-up, the small words). The machine is built afresh every
// REBUILD_EVERY inputs. The input: the command word (4 bytes,
// little-endian), a byte whose low bit makes the caller unprivileged and
// whose high bits choose the channel, then the caller's memory, which the
// argument points at. The daemon's loops (re-init, poll and alert passes,
// the machine-check poller) lend the caller to the driver for good and are
// not run.
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fuzz/driver_request.h"
#include "fuzz/fuzz_support.h"
#include "mpdriver/zorvasmxl/zorvasmxl.h"
#include "mpdriver/zorvasmxl/zorvasmxl_alert.h"
#include "mpdriver/zorvasmxl/zorvasmxl_health.h"
#include "mpdriver/zorvasmxl/zorvasmxl_iml.h"
#include "mpdriver/zorvasmxl/zorvasmxl_memory.h"
#include "platform/ddi/ddi_kernel.h"
#include "sim/firmware/firmware.h"
#include "sim/harness/kernel_harness.h"
#include "sim/umx/umx.h"

using namespace zorvasmxl;

namespace {

constexpr std::size_t USER_MIN = 4096;
constexpr int REBUILD_EVERY = 5000;

nlohmann::json profile() {
    std::ifstream f(VNL_FUZZ_PROFILE);
    std::stringstream s;
    s << f.rdbuf();
    return nlohmann::json::parse(s.str());
}

// The loops of the daemons: they hold the caller until the driver ends.
bool lends_the_caller(int cmd) {
    return cmd == ZC_REINIT_LOOP || cmd == ZC_POLL_PASS || cmd == ZC_ALERT_PASS || cmd == ZC_MCA_POLL;
}

struct Machine {
    nlohmann::json p = profile();
    sim::KernelHarness k;
    sim::Firmware fw;
    std::unique_ptr<sim::UmxController> umx;
    ZORVASMXL_DATA *inst = nullptr;
    std::atomic<bool> stop{false};
    std::thread advancer;
    bool ok = false;

    Machine() : k(p.dump()), fw(k.machine()) {
        std::string err;
        if (!fw.load(p, &err)) return;
        sim::install_firmware(&fw);
        umx = std::make_unique<sim::UmxController>(k.machine(), p["controller"]);
        if (!umx->valid() || !umx->attach(k.machine().phys, 0xFC000000)) return;
        umx->on_irq = [] { ddi::raise_interrupt(11); };
        // The machine clock moves while the driver sleeps on it.
        advancer = std::thread([this] {
            auto &clock = k.clock();
            while (!stop) {
                if (clock.sleepers() > 0) clock.advance(10000);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        if (k.load("zorvasmxl") != 0 || k.add_boards("zorvasmxl") != 1) return;
        inst = static_cast<ZORVASMXL_DATA *>(k.instance("zorvasmxl"));
        if (!inst || !inst->pHlthData || !OsHlthInit(inst->pHlthData)) return;
        // What the re-init loop marks once the controller is brought up.
        if (_BMCCONTROL *bc = zorvasmxl_bmc(inst->pHlthData)) bc->bBmcInitCompleted = 1;
        ok = true;
    }
    ~Machine() {
        if (inst) ddi::remove_boards("zorvasmxl");   // removal while the clock still moves
        stop = true;
        if (advancer.joinable()) advancer.join();
        if (umx) umx->forget_watchdog();
        ddi::release_halted();
        sim::install_firmware(nullptr);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 5 || size > FUZZ_MAX_LEN) return 0;
    vnl_fuzz::DriverRequest q(data, size, USER_MIN);
    if (lends_the_caller(q.cmd)) return 0;
    Machine &m = vnl_fuzz::machine_for<Machine>(REBUILD_EVERY);
    m.k.ioctl("zorvasmxl", static_cast<channel_t>(q.flags >> 1), q.cmd, q.arg(), q.caller);
    m.k.journal().clear();
    return 0;
}
