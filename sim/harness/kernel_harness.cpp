// In-process driver harness.
#include "sim/harness/kernel_harness.h"

#include <cerrno>
#include <stdexcept>

#include "platform/devio/safe_mem.h"

namespace sim {

// Boots a simulated machine and the DDI from a JSON profile and calls driver entry points directly
// from test code. Modules are loaded first, then open, close and ioctl look up a driver's first
// instance and call through its ops table on behalf of a FakeCaller, whose credentials and user
// memory the driver sees. What drivers write to the console comes back through the machine's
// journal. The destructor undoes the setup in reverse: boards, modules, then the DDI.
FakeCaller::FakeCaller(uid_t uid, pid_t pid) {
    proc_.cred.cr_uid = uid;
    proc_.cred.cr_ruid = uid;
    proc_.cred.cr_gid = uid;
    proc_.cred.cr_rgid = uid;
    proc_.cred.cr_pid = pid;
    // User copies for this caller end in SelfMemory, where a user address is simply an address in
    // the test process, so tests can pass pointers to their own variables.
    proc_.user = &memory_;
}

int FakeCaller::SelfMemory::copyin(std::uintptr_t user, void *kernel, std::size_t len) {
    return devio::safe_read(user, kernel, len);
}

int FakeCaller::SelfMemory::copyout(const void *kernel, std::uintptr_t user, std::size_t len) {
    return devio::safe_write(user, kernel, len);
}

KernelHarness::KernelHarness(const std::string &profile_json) {
    MachineProfile p;
    std::string err;
    // The profile must parse before it is applied, and both steps report through err. A throw here
    // comes before ddi::boot, so no booted DDI is left behind even though the destructor will not
    // run.
    if (!parse_profile(profile_json, &p, &err) || !machine_.apply(p, &err))
        throw std::runtime_error("bad harness profile: " + err);
    ddi::boot(&machine_);
}

// Goes through modules in the DDI's order, not load order, and unloads just those this harness
// loaded. The DDI is reset in the body, while machine_, which it was booted on, still exists.
KernelHarness::~KernelHarness() {
    for (const ddi_module *m : ddi::modules())
        for (auto &name : loaded_)
            if (name == m->name) {
                // Boards go before the module, because their removal needs the driver still
                // registered. A module with no driver of that name is just unloaded.
                if (const drvinfo_t *d = ddi::find_driver(name)) ddi::remove_boards(d->drv_name);
                ddi::unload_module(name);
            }
    ddi::reset();
}

int KernelHarness::load(const std::string &module) {
    int r = ddi::load_module(module);
    if (r == 0) loaded_.push_back(module);
    return r;
}

int KernelHarness::add_boards(const std::string &driver) { return ddi::add_boards(driver); }

// Gives the driver's private data for instance n, or null past the end: with two instances, n = 2
// yields null.
void *KernelHarness::instance(const std::string &driver, int n) {
    auto all = ddi::instances(driver);
    return n < static_cast<int>(all.size()) ? all[n].idata : nullptr;
}

namespace {
// Copies the instance into the caller's storage, since the vector it came from dies on return.
// With no instances, *out is untouched and the entry points answer ENXIO.
const ddi::Instance *first(const std::string &driver, ddi::Instance *out) {
    auto all = ddi::instances(driver);
    if (all.empty()) return nullptr;
    *out = all[0];
    return out;
}
}  // namespace

int KernelHarness::open(const std::string &driver, channel_t channel, int oflags, FakeCaller &caller) {
    ddi::Instance i;
    if (!first(driver, &i)) return ENXIO;
    ddi::ProcScope scope(caller.proc());
    // The driver gets the address of the local channel, so a channel number it stores there is not
    // passed back to the test.
    return i.drv->drv_ops->d_open(i.idata, &channel, oflags, caller.cred(), nullptr);
}

int KernelHarness::close(const std::string &driver, channel_t channel, int oflags, FakeCaller &caller) {
    ddi::Instance i;
    if (!first(driver, &i)) return ENXIO;
    ddi::ProcScope scope(caller.proc());
    return i.drv->drv_ops->d_close(i.idata, channel, oflags, caller.cred(), nullptr);
}

int KernelHarness::ioctl(const std::string &driver, channel_t channel, int cmd, void *arg, FakeCaller &caller,
                         int oflags, int *rval) {
    ddi::Instance i;
    if (!first(driver, &i)) return ENXIO;
    ddi::ProcScope scope(caller.proc());
    int rv = 0;
    int r = i.drv->drv_ops->d_ioctl(i.idata, channel, cmd, arg, oflags, caller.cred(), &rv);
    // The value is handed over even when r is an error; it is 0 unless the driver set it.
    if (rval) *rval = rv;
    return r;
}

std::vector<std::string> KernelHarness::console() const {
    std::vector<std::string> out;
    for (auto &e : machine_.journal.of_kind("console")) out.push_back(e.text);
    return out;
}

}  // namespace sim
