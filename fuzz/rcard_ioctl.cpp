// ioctl requests into rcard, the remote management board driver, on the umx
// machine with the simulated board running (its packets answered by the
// board model, its clock at 1000 times real time): the driver added and
// opened once, then every input is one request through the driver's ioctl
// entry (sending packets and waiting for their answers, reading SNMP
// packets, reset, cancel, the control word, statistics, debug, module
// information, diagnostics and the critical log). The machine is built
// afresh every REBUILD_EVERY inputs. The input: the command word (4 bytes,
// little-endian), a byte whose low bit makes the caller unprivileged, then
// the caller's memory, which the argument points at. A request still
// waiting after WAIT_BOUND_MS is ended by a signal to its caller, as the
// signal of a user who gives up.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fuzz/driver_request.h"
#include "fuzz/fuzz_support.h"
#include "mpdriver/rcard/rcard.h"
#include "platform/ddi/ddi_kernel.h"
#include "sim/firmware/firmware.h"
#include "sim/harness/kernel_harness.h"
#include "sim/pc_legacy.h"
#include "sim/rboard/rboard.h"

using namespace rcard;

namespace {

constexpr std::size_t USER_MIN = 4096;
constexpr int REBUILD_EVERY = 5000;
constexpr int WAIT_BOUND_MS = 100;

nlohmann::json profile() {
    std::ifstream f(VNL_FUZZ_PROFILE);
    std::stringstream s;
    s << f.rdbuf();
    nlohmann::json p = nlohmann::json::parse(s.str());
    p["remote_board"] = {{"poll_ms", 2}, {"status_word", "0x4400"}, {"firmware_date", "0x1234ABCD"}};
    p["nodename"] = "rcardhost";
    return p;
}

struct Machine {
    nlohmann::json p = profile();
    sim::KernelHarness k;
    sim::Firmware fw;
    std::unique_ptr<sim::RemoteBoard> board;
    sim::FakeCaller root{0};
    bool ok = false;

    Machine() : k(p.dump()), fw(k.machine()) {
        std::string err;
        if (!fw.load(p, &err)) return;
        sim::install_firmware(&fw);
        sim::install_rtc_ports(k.machine());
        k.clock().set_scaled(1000);
        board = sim::build_rboard(k.machine(), p, &err);
        if (!board) return;
        board->on_irq = [] { ddi::raise_interrupt(11); };
        board->start();
        if (k.load("rcard") != 0 || k.add_boards("rcard") != 1) return;
        ok = k.instance("rcard") && k.open("rcard", 0, FREAD | FWRITE, root) == 0;
    }
    ~Machine() {
        if (board) board->stop();
        ddi::remove_boards("rcard");
        board.reset();
        sim::install_firmware(nullptr);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 5 || size > FUZZ_MAX_LEN) return 0;
    vnl_fuzz::DriverRequest q(data, size, USER_MIN);
    Machine &m = vnl_fuzz::machine_for<Machine>(REBUILD_EVERY);
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    std::thread watch([&] {
        std::unique_lock lk(lock);
        while (!cv.wait_for(lk, std::chrono::milliseconds(WAIT_BOUND_MS), [&] { return done; })) q.caller.signal();
    });
    m.k.ioctl("rcard", 0, q.cmd, q.arg(), q.caller);
    {
        std::lock_guard lk(lock);
        done = true;
    }
    cv.notify_all();
    watch.join();
    m.k.journal().clear();
    return 0;
}
