// A simulated SCSI host adapter: its driver (sim/storage/hba_<driver>.cpp
// says which controller ioctls it answers), its SDI controller number, the
// controller information and statistics answers built from the profile,
// the operations simctl makes fail, and its targets.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sdi/sdi.h"
#include "sim/storage/scsi_target.h"

namespace sim {

// One host adapter driver of the simulated SDI.
struct HbaDriver {
    const char *name;          // "vnlsc"
    const char *inquiry;       // the device-table text after "(name,N) "
    bool (*answers)(int op);   // the controller operations (7, 8, 9, 99 ...) the driver serves
};
const HbaDriver *find_hba_driver(const std::string &name);
extern const HbaDriver hba_vnlsc;
extern const HbaDriver hba_adst70;

struct HostAdapter {
    const HbaDriver *driver = nullptr;
    int controller = 0;        // SDI controller number
    int instance = 0;          // the driver's n-th adapter
    vnlsc_cntlr_info info{};
    vnlsc_cntlr_stats stats{};
    bool has_smgr = false;     // operation 99 answers
    std::uint32_t smgr_board_id = 0;
    // The LED driver's answers for a storage box on the bus: the 68-byte box
    // status and the 192-byte box and LED information (16 bay entries).
    std::vector<std::uint8_t> box_status;
    std::vector<std::uint8_t> box_info;
    std::set<int> failing;     // operations answered with an error
    std::vector<ScsiTarget> targets;

    static HostAdapter from_profile(const nlohmann::json &row);
    ScsiTarget *target(int id, int lun);
};

}  // namespace sim
