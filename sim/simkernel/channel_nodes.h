// What simkernel adds for the driver's channels: the /dev/mem node on the
// simulated physical memory, the outside event-log driver's /dev/vnlevt,
// the CMOS node /dev/ramwin and the port node /dev/ports (with the legacy
// port models), the "$EVT" IML store, and (with --early-init)
// a stand-in for the driver's bring-up that readies the channels before
// the worker daemon's initialise exists.
//
// `simkernel/channel_nodes.*` — `/dev/mem` (reads of the simulated physical memory, privileged callers
// only), the CMOS device `/dev/ramwin` (ioctl 0x4301: index in, value out) and the port node
// `/dev/ports` behind the `sysi86(SI86IOPL, 3)` stand-in of `platform/devio/sysi86.h` (both
// privileged), the firmware-call node `/dev/fwcall` (privileged: a program's call into BIOS32 or
// "$PCI" code it copied from `/dev/mem` reaches the simulated firmware, `platform/devio/fwcall.h`),
// and, with `--early-init`, a stand-in for the driver's initialisation that readies its channels (ROM
// interface, health data, services table, event log) without the worker daemon.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "sim/firmware/firmware.h"
#include "sim/machine.h"
#include "sim/pc_legacy.h"
#include "sim/simkernel/node_server.h"

namespace sim {

// Reads of the physical address space at the file offset; memory that is
// not plain reads as an open bus (0xFF). Read-only.
class PhysMemNode : public NodeOps {
public:
    explicit PhysMemNode(Machine &m) : m_(m) {}
    int open(int kflags, cred_t *cr) override;
    int close(int, cred_t *) override { return 0; }
    int ioctl(int, std::uintptr_t, int, cred_t *, int *) override { return EINVAL; }
    int read(std::uintptr_t user, std::uint32_t len, std::uint32_t offset, int *count) override;

private:
    Machine &m_;
};

// The CMOS device of the maker's driver package: ioctl 0x4301 with a 2-byte
// request, byte 0 the index in, byte 1 the value out. Privileged callers only.
constexpr int RAMWIN_CMOS_READ = 0x4301;
class CmosNode : public NodeOps {
public:
    explicit CmosNode(const nlohmann::json &profile) { cmos_.load(profile); }
    int open(int kflags, cred_t *cr) override { return drv_priv(cr); }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override;

private:
    Cmos cmos_;
};

// The machine's I/O ports for a process that raised its I/O privilege
// (platform/devio/sysi86.h). Privileged callers only.
class PortNode : public NodeOps {
public:
    explicit PortNode(Machine &m) : m_(m) {}
    int open(int, cred_t *cr) override { return drv_priv(cr); }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override;

private:
    Machine &m_;
};

// Calls into firmware code a program copied from physical memory
// (platform/devio/fwcall.h): the copy's service mark and the registers go
// to the machine's firmware; the PCI routing buffer is copied in and out.
// Privileged callers only.
class FwCallNode : public NodeOps {
public:
    int open(int, cred_t *cr) override { return drv_priv(cr); }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override;
};

// Adds /dev/mem, /dev/fwcall, /dev/vnlevt, /dev/ramwin and /dev/ports under the root and
// the legacy port models of the profile; false with a reason.
bool add_platform_nodes(NodeServer &nodes, Machine &m, std::string *error);
// The firmware's event-log service from the profile's "iml" key.
void install_iml_store(Firmware &fw, Machine &m, const nlohmann::json &profile);
// Readies the first tovek instance's channels: ROM interface, health data,
// services table, the event log, and the initialised state.
bool early_init_tovek(void *idata, std::string *error);

}  // namespace sim
