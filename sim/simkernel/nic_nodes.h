// The NIC drivers' STREAMS side, served from the profile's list "nics":
//   "nics": [{"interface": "net0", "driver": "plox0", "slot": 3, "io": "0x2000",
//             "irq": 11, "dma": 0, "memory": "0xFE100000", "speed": 100}]   speed (Mb/s) optional
// Each entry gets /dev/<interface> and /dev/mdi/<driver word>mgmt<unit>;
// /dev/ip answers SIOCGIFCONF from a socket of simkernel's network namespace.
// Requests and answers: vnl/nic_ioctl.h through I_STR (platform/streams).
// The data comes from /sys/class/net as simkernel's namespace shows it.
//
// `simkernel/nic_nodes.*` — the NIC drivers' STREAMS side, from the profile key `nics`:
// `[{"interface": "net0", "driver": "plox0", "slot": 3, "io": "0x3000", "irq": 11, "dma": 0, "memory":
// "0xFE103000", "speed": 100}]` (speed in Mb/s, optional: Linux's otherwise, capped at 32 bits of
// bit/s). Each entry is served as `/dev/<interface>` and as its management device `/dev/mdi/<driver
// word>mgmt<unit>` (ploxmgmt0 for plox0); `/dev/ip` answers SIOCGIFCONF from a socket of simkernel's
// network namespace. The requests go through I_STR (`platform/streams/streams.h`) with the codes and
// answers of `include/vnl/nic_ioctl.h`: the full statistics answer (706 bytes in the NIC agent's
// physical adapter layout: MAC, duplex 1/2/3, condition, state and status 2 with carrier and 4
// without, bit/s, the fifteen counters from `statistics/*` by the table in that header, the entry's
// resources, the port by I/O address among the entries of one slot); plorn drivers refuse it with
// errno 14 and give the 634-byte answer A at that length; eeE8 drivers refuse it and answer B (60
// bytes) to the second code; the resource code gives 16 bytes. A management device answers for its
// entry's interface, but for a primary running on its standby (/etc/inst/nd/teams) for the standby.
// Everything is read from /sys/class/net as simkernel's namespace shows it. simkernel leaves a copy of
// the profile it runs in `/opt/varnel/sim/run/profile.json` for the resmgr stand-in (`platform/net`).
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/simkernel/node_server.h"

namespace sim {

struct NicEntry {
    std::string interface, driver;
    std::int32_t slot = -1, io = -1, irq = 0, dma = 0, memory = -1, port = 1;
    std::int64_t speed_mbps = 0;   // 0: Linux's
};

// The answer a driver gives to one I_STR request on behalf of `entry`
// (errno 0 or the refusal); `answer` holds up to `len` bytes.
int nic_answer(const NicEntry &entry, int cmd, int len, unsigned char *answer, int *answer_len);

// Adds the nodes of the profile's list; false with a message on a bad entry.
bool add_nic_nodes(NodeServer &nodes, const nlohmann::json &profile, std::string *error);

}  // namespace sim
