// The adst70 driver (Ultra 160 adapters): the controller information and
// both statistics answers, no management information check.
#include "sim/storage/host_adapter.h"

namespace sim {

namespace {
bool adst70_answers(int op) { return op == 7 || op == 8 || op == 9; }
bool lists_only(int) { return false; }
}  // namespace

const HbaDriver hba_adst70 = {"adst70", "Adaptec Ultra160 HBA", adst70_answers};

// Drivers the agents only list: no controller ioctls.
const HbaDriver hba_adss = {"adss", "Adaptec 152x HBA", lists_only};
const HbaDriver hba_adsc = {"adsc", "Adaptec 154x HBA", lists_only};
const HbaDriver hba_adse = {"adse", "Adaptec 174x HBA", lists_only};

const HbaDriver *find_hba_driver(const std::string &name) {
    for (const HbaDriver *d : {&hba_vnlsc, &hba_adst70, &hba_adss, &hba_adsc, &hba_adse})
        if (name == d->name) return d;
    return nullptr;
}

}  // namespace sim
