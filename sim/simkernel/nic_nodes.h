// The NIC drivers' STREAMS side, served from the profile's list "nics":
//   "nics": [{"interface": "net0", "driver": "plox0", "slot": 3, "io": "0x2000",
//             "irq": 11, "dma": 0, "memory": "0xFE100000", "speed": 100}]   speed (Mb/s) optional
// Each entry gets /dev/<interface> and /dev/mdi/<driver word>mgmt<unit>;
// /dev/ip answers SIOCGIFCONF from a socket of simkernel's network namespace.
// Requests and answers: vnl/nic_ioctl.h through I_STR (platform/streams).
// The data comes from /sys/class/net as simkernel's namespace shows it.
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
