// simkernel: plays the target's kernel on a simulated machine. It loads the
// driver modules on a machine profile, adds their boards, serves their device
// nodes under the root, answers the control socket, keeps the journal, and
// exits cleanly on SIGTERM.
//
//   simkernel [--profile FILE] [--clock-multiple N] [--control PATH]
//             [--journal PATH] [--test-node] [--early-init] [--leave-node PATH]...
//             [--copy-messages]
//
// --early-init readies the driver's channels at start (ROM interface,
// health data, services table, event log) in place of the worker daemon.
// --leave-node (tests) does not serve the driver's node at PATH (for example
// /dev/sysst), so that a test's own scripted node can take that path.
// --copy-messages (tests) makes every copy to and from a caller go through
// the node's copy messages, as where reading the caller's memory is refused.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "driver/frame/tovek.h"
#include "platform/ddi/ddi_kernel.h"
#include "sim/asic/asic_models.h"
#include "sim/firmware/firmware.h"
#include "sim/control.h"
#include "sim/machine.h"
#include "sim/pc_legacy.h"
#include "sim/simkernel/channel_nodes.h"
#include "sim/simkernel/dravin_controls.h"
#include "sim/simkernel/hardware_controls.h"
#include "sim/simkernel/loop_node.h"
#include "sim/simkernel/memory_controls.h"
#include "sim/simkernel/nic_nodes.h"
#include "sim/simkernel/node_server.h"
#include "sim/simkernel/rboard_controls.h"
#include "sim/simkernel/umx_controls.h"
#include "sim/simkernel/worker_controls.h"
#include "sim/storage/storage_model.h"
#include "vnl/vnl_path.h"

namespace {

// The device nodes of each driver package, bound to its first instance.
// The management processor driver serves the same names when it took the
// board: one server runs one of the two.
struct Package {
    const char *driver;
    const TOVEK_NODE *nodes;
    const int *count;
};
const Package kPackages[] = {
    {"tovek", tovek_nodes, &tovek_node_count},
    {"zorvasmxl", tovek_nodes, &tovek_node_count},
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: simkernel [--profile FILE] [--clock-multiple N] [--control PATH]\n"
                 "                 [--journal PATH] [--test-node] [--early-init] [--leave-node PATH]...\n"
                 "                 [--copy-messages]\n");
    std::exit(2);
}

std::uint64_t parse_u64(const std::string &s) {
    std::size_t used = 0;
    std::uint64_t v = std::stoull(s, &used, 0);
    if (used != s.size()) throw std::runtime_error("not a number: " + s);
    return v;
}

// The kernel's own controls: the clock, the journal, the nodes, the
// reference and the stop.
struct KernelControls {
    sim::Machine *machine;
    sim::NodeServer *nodes;
    sim::ControlServer *control;
};

std::string clock_control(KernelControls &k, const sim::ControlArgs &args, bool *ok) {
    sim::Machine &machine = *k.machine;
    if (args.size() == 2 && args[0] == "jump") {
        machine.clock.advance(parse_u64(args[1]) * 1000000);
    } else if (args.size() == 2 && args[0] == "multiple") {
        double m = std::atof(args[1].c_str());
        if (m <= 0) {
            *ok = false;
            return "bad multiple " + args[1];
        }
        machine.clock.set_scaled(m);
    } else if (!args.empty()) {
        *ok = false;
        return "usage: clock [jump SECONDS | multiple N]";
    }
    std::ostringstream out;
    std::uint64_t now = machine.clock.now_us();
    out << "now_us " << now << "\nseconds " << now / 1000000 << "\nwall " << machine.clock.wall_seconds()
        << "\nmultiple " << machine.clock.multiple();
    return out.str();
}

// Answers once the machine clock has moved SECONDS on; other controls
// are served meanwhile. A stop ends the wait with an error.
std::string sleep_control(KernelControls &k, const sim::ControlArgs &args, bool *ok) {
    if (args.size() != 1 || parse_u64(args[0]) > 86400) {
        *ok = false;
        return "usage: sleep SECONDS (at most 86400)";
    }
    sim::ControlServer *control = k.control;
    const std::uint64_t due = k.machine->clock.now_us() + parse_u64(args[0]) * 1000000;
    if (!k.machine->clock.sleep_until(due, [control] { return control->stopping(); })) {
        *ok = false;
        return "stopped";
    }
    return "slept " + args[0];
}

const sim::ControlCommand<KernelControls> kKernelCommands[] = {
    {.command = "ping",
     .usage = "ping",
     .handler = [](KernelControls &, const sim::ControlArgs &, bool *) { return std::string("pong"); }},
    {.command = "clock",
     .usage = "clock                 # machine time, wall clock, multiple\n"
              "clock jump SECONDS    # moves the clock forward (one pending wait ends)\n"
              "clock multiple N      # machine seconds per real second",
     .handler = clock_control},
    {.command = "journal",
     .usage = "journal [AFTER_SEQ]",
     .handler = [](KernelControls &k, const sim::ControlArgs &args, bool *) {
         std::uint64_t after = args.empty() ? 0 : parse_u64(args[0]);
         std::string out;
         for (auto &e : k.machine->journal.since(after)) out += sim::Journal::format(e) + "\n";
         return out;
     }},
    {.command = "clients",
     .usage = "clients               # live connections, requests inside a node, accepted",
     .handler = [](KernelControls &k, const sim::ControlArgs &, bool *) {
         return "live " + std::to_string(k.nodes->live()) + "\nbusy " + std::to_string(k.nodes->busy()) +
                "\naccepted " + std::to_string(k.nodes->accepted());
     }},
    {.command = "nodes",
     .usage = "nodes",
     .handler = [](KernelControls &k, const sim::ControlArgs &, bool *) {
         std::string out;
         for (auto &p : k.nodes->paths()) out += p + "\n";
         return out;
     }},
    {.command = "stop",
     .usage = "stop",
     .handler = [](KernelControls &, const sim::ControlArgs &, bool *) {
         kill(getpid(), SIGTERM);
         return std::string("stopping");
     }},
    {.command = "sleep",
     .usage = "sleep SECONDS         # answers \"slept SECONDS\" once the machine clock moved on; others are served "
              "meanwhile",
     .handler = sleep_control,
     .wake = [](KernelControls &k) { k.machine->clock.interrupt(); }},
    {.command = "help",
     .usage = "help                  # this reference",
     .handler = [](KernelControls &k, const sim::ControlArgs &, bool *) { return k.control->reference(); }},
};

}  // namespace

int main(int argc, char **argv) {
    std::string profile_path = vnl_path("/opt/varnel/sim/profiles/default.json");
    std::string control_path = vnl_path("/opt/varnel/sim/run/control");
    std::string journal_path = vnl_path("/opt/varnel/sim/run/journal");
    double multiple = 1.0;
    bool test_node = false;
    bool early_init = false;
    bool copy_messages = false;
    std::vector<std::string> left_nodes;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--profile") profile_path = value();
        else if (a == "--clock-multiple") multiple = std::atof(value().c_str());
        else if (a == "--control") control_path = value();
        else if (a == "--journal") journal_path = value();
        else if (a == "--test-node") test_node = true;
        else if (a == "--early-init") early_init = true;
        else if (a == "--copy-messages") copy_messages = true;
        else if (a == "--leave-node") left_nodes.push_back(value());
        else usage();
    }
    if (multiple <= 0) usage();

    // Signals are taken by sigwait below; no other thread sees them.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    static sim::Machine machine;   // lives until _exit: threads may still use it
    sim::MachineProfile profile;
    std::string err;
    if (!sim::load_profile(profile_path, &profile, &err) || !machine.apply(profile, &err)) {
        std::fprintf(stderr, "simkernel: %s\n", err.c_str());
        return 1;
    }
    static sim::Firmware firmware(machine);   // the ROM image and ROM services of the profile
    if (!firmware.load(profile.raw, &err)) {
        std::fprintf(stderr, "simkernel: %s\n", err.c_str());
        return 1;
    }
    sim::install_firmware(&firmware);
    sim::install_iml_store(firmware, machine, profile.raw);
    // the management ASIC with its I2C devices, and the firmware's CRU service
    static std::unique_ptr<sim::AsicModels> asic_models = sim::build_asic_models(machine, &firmware, profile.raw, &err);
    if (!asic_models) {
        std::fprintf(stderr, "simkernel: %s\n", err.c_str());
        return 1;
    }
    // the management controller in its register window
    if (!sim::build_umx(machine, &err)) {
        std::fprintf(stderr, "simkernel: %s\n", err.c_str());
        return 1;
    }
    // the remote management board and the real-time clock's ports
    if (!sim::build_rboard_model(machine, &err) || !sim::install_rtc_ports(machine)) {
        std::fprintf(stderr, "simkernel: %s\n", err.empty() ? "the real-time clock's ports are taken" : err.c_str());
        return 1;
    }
    // the SCSI host adapters and their targets behind the simulated SDI
    static sim::StorageModel storage(machine);
    if (!storage.load(profile.raw, &err)) {
        std::fprintf(stderr, "simkernel: %s\n", err.c_str());
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(journal_path).parent_path(), ec);
    std::filesystem::create_directories(std::filesystem::path(control_path).parent_path(), ec);
    std::filesystem::create_directories(vnl_path("/dev"), ec);
    if (!machine.journal.set_file(journal_path))
        std::fprintf(stderr, "simkernel: cannot write the journal %s\n", journal_path.c_str());
    machine.journal.set_echo(true);
    machine.clock.set_scaled(multiple);
    ddi::boot(&machine);
    sim::start_rboard_model();
    machine.journal.add("kernel", "", "boot " + (profile.name.empty() ? profile_path : profile.name));

    // Every module is loaded before any board is added, so a board that
    // names several candidate drivers is offered to each of them.
    std::vector<const ddi_module *> loaded;
    for (const ddi_module *m : ddi::modules()) {
        int r = ddi::load_module(m->name);
        machine.journal.add("kernel", "", std::string("load ") + m->name + " " + std::to_string(r));
        if (r == 0) loaded.push_back(m);
    }
    for (const ddi_module *m : loaded) {
        std::vector<std::string> errors;
        int added = ddi::add_boards(m->name, &errors);
        for (auto &e : errors) std::fprintf(stderr, "simkernel: %s\n", e.c_str());
        machine.journal.add("kernel", "", std::string("add ") + m->name + " " + std::to_string(added));
    }

    if (early_init) {
        auto inst = ddi::instances("tovek");
        if (inst.empty() || !sim::early_init_tovek(inst[0].idata, &err))
            std::fprintf(stderr, "simkernel: early init: %s\n", inst.empty() ? "no tovek board" : err.c_str());
        else
            machine.journal.add("kernel", "", "early init tovek");
    }

    static sim::NodeServer nodes;
    if (copy_messages) nodes.copy_messages_only();
    if (!sim::add_platform_nodes(nodes, machine, &err)) std::fprintf(stderr, "simkernel: %s\n", err.c_str());
    if (!sim::add_storage_nodes(nodes, storage, &err)) std::fprintf(stderr, "simkernel: %s\n", err.c_str());
    if (!sim::add_nic_nodes(nodes, profile.raw, &err)) std::fprintf(stderr, "simkernel: %s\n", err.c_str());
    {
        // The running profile, for the resource manager stand-in.
        std::filesystem::create_directories(vnl_path("/opt/varnel/sim/run"), ec);
        std::FILE *copy = std::fopen(vnl_path("/opt/varnel/sim/run/profile.json").c_str(), "w");
        if (copy) {
            std::string text = profile.raw.dump();
            std::fwrite(text.data(), 1, text.size(), copy);
            std::fclose(copy);
        }
    }
    std::string served;
    for (const Package &p : kPackages) {
        auto inst = ddi::instances(p.driver);
        if (inst.empty() || !served.empty()) continue;
        served = p.driver;
        for (int i = 0; i < *p.count; ++i) {
            if (std::find(left_nodes.begin(), left_nodes.end(), p.nodes[i].path) != left_nodes.end()) continue;
            auto ops = std::make_shared<sim::DriverChannelNode>(inst[0].drv, inst[0].idata, p.nodes[i].channel);
            if (!nodes.add(vnl_path(p.nodes[i].path), ops, &err)) std::fprintf(stderr, "simkernel: %s\n", err.c_str());
        }
    }
    for (auto &inst : ddi::instances("rcard")) {
        auto ops = std::make_shared<sim::DriverChannelNode>(inst.drv, inst.idata, 0);
        if (!nodes.add(vnl_path("/dev/rcard"), ops, &err)) std::fprintf(stderr, "simkernel: %s\n", err.c_str());
        break;
    }
    if (test_node && !nodes.add(vnl_path("/dev/simloop"), std::make_shared<sim::LoopNode>(), &err))
        std::fprintf(stderr, "simkernel: %s\n", err.c_str());

    static sim::ControlServer control;
    control.add(kKernelCommands, KernelControls{&machine, &nodes, &control});
    {
        std::uint32_t irq = 0;
        auto inst = ddi::instances("tovek");
        for (auto &v : inst.empty() ? std::vector<ddi::RmEntry>{} : ddi::rm_values(inst[0].key))
            if (v.name == "IRQ" && v.bytes.size() >= 4) std::memcpy(&irq, v.bytes.data(), 4);
        sim::add_worker_controls(control, machine, firmware, asic_models.get(), irq);
    }
    sim::add_hardware_controls(control, machine, asic_models.get());
    sim::add_storage_controls(control, storage);
    sim::add_dravin_controls(control, asic_models.get());
    sim::add_umx_controls(control);
    sim::add_memory_controls(control, firmware, asic_models.get(), profile.raw);
    sim::add_rboard_controls(control);
    if (!control.start(control_path, &err)) {
        std::fprintf(stderr, "simkernel: %s\n", err.c_str());
        return 1;
    }
    if (!nodes.start(&err)) {
        std::fprintf(stderr, "simkernel: %s\n", err.c_str());
        return 1;
    }
    machine.journal.add("kernel", "", "ready");
    std::printf("simkernel ready\n");
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_set, &sig);
    machine.journal.add("kernel", "", std::string("stop on ") + strsignal(sig));
    ddi::release_halted();   // processors an NMI stopped: a control command may be inside one
    control.stop();
    nodes.stop();
    // Callers hung up; give requests a moment to leave the drivers. A request
    // still inside one (a long wait), or a control command still inside a
    // callback, keeps the instances: they are not removed under it, and the
    // process ends around it. Removal itself runs on a thread of its own and
    // is given a bounded time, so that no driver thread keeps simkernel from
    // stopping.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (nodes.busy() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (nodes.busy() == 0 && !control.busy()) {
        static std::atomic<bool> removed{false};
        std::thread([] {
            for (const ddi_module *m : ddi::modules()) {
                ddi::remove_boards(m->name);
                ddi::unload_module(m->name);
            }
            removed = true;
        }).detach();
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!removed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    machine.journal.add("kernel", "", "stopped");
    machine.journal.set_file("");
    std::printf("simkernel stopped\n");
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}
