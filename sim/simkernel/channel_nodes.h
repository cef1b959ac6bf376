// What simkernel adds for the driver's channels: the /dev/mem node on the
// simulated physical memory, the outside event-log driver's /dev/vnlevt,
// the "$EVT" IML store, and (with --early-init)
// a stand-in for the driver's bring-up that readies the channels before
// the worker daemon's initialise exists.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "sim/firmware/firmware.h"
#include "sim/machine.h"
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

// Adds /dev/mem and /dev/vnlevt under the root; false with a reason.
bool add_platform_nodes(NodeServer &nodes, Machine &m, std::string *error);
// The firmware's event-log service from the profile's "iml" key.
void install_iml_store(Firmware &fw, Machine &m, const nlohmann::json &profile);
// Readies the first tovek instance's channels: ROM interface, health data,
// services table, the event log, and the initialised state.
bool early_init_tovek(void *idata, std::string *error);

}  // namespace sim
