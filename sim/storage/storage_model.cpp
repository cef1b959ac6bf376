// The storage section of the profile and the equipped device table.
#include "sim/storage/storage_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "sim/machine.h"
#include "sim/profile.h"

namespace sim {

// Turns the profile's storage section into the model's lists and lists the adapters with their
// targets as a device table. load() empties the lists, then parses arrays, torf hosts and
// adapters; a parser's exception becomes the error text and a false return, with rows already
// stored left in place. adapter() and edt() then read the adapter list that load() has sorted.
bool StorageModel::load(const nlohmann::json &profile, std::string *error) {
    try {
        adapters_.clear();
        arrays.clear();
        torf.clear();
        // A profile without the section succeeds with empty lists, since the clearing came first.
        if (!profile.contains("storage")) return true;
        const auto &s = profile["storage"];
        if (s.contains("arrays"))
            for (const auto &row : s["arrays"]) {
                ArrayNode n;
                n.node = int(profile_number(row.at("node"), "node"));
                n.kind = row.at("kind").get<std::string>();
                if (n.kind != "yeb" && n.kind != "ciss" && n.kind != "zorvsas")
                    throw std::runtime_error("unknown array driver " + n.kind);
                if (n.node < 0 || n.node > 31) throw std::runtime_error("array node outside 0-31");
                if (row.contains("controllers"))
                    for (const auto &c : row["controllers"]) n.controllers.push_back(array_controller_from_profile(c));
                arrays.push_back(std::move(n));
            }
        if (s.contains("torf"))
            for (const auto &row : s["torf"]) torf.push_back(torf_host_from_profile(row));
        if (s.contains("sdi_device")) sdi_device_ = std::uint32_t(profile_number(s["sdi_device"], "sdi_device"));
        std::map<std::string, int> instances;
        if (s.contains("adapters"))
            for (const auto &row : s["adapters"]) {
                HostAdapter a = HostAdapter::from_profile(row);
                // adapter() returns the first match, so a second adapter with the same number
                // could never be reached through it.
                for (const auto &b : adapters_)
                    if (b.controller == a.controller)
                        throw std::runtime_error("two host adapters with SDI controller " +
                                                 std::to_string(a.controller));
                // Instances count per driver name in row order, before the sort: two rows of one
                // driver with controllers 3 and 1 get instances 0 and 1, so controller 1 is listed
                // first yet carries instance 1.
                a.instance = instances[a.driver->name]++;
                adapters_.push_back(std::move(a));
            }
        std::stable_sort(adapters_.begin(), adapters_.end(),
                         [](const HostAdapter &x, const HostAdapter &y) { return x.controller < y.controller; });
        return true;
    } catch (const std::exception &e) {
        *error = std::string("storage: ") + e.what();
        return false;
    }
}

// The pointer refers into adapters_, so a later load() invalidates it.
HostAdapter *StorageModel::adapter(int controller) {
    for (auto &a : adapters_)
        if (a.controller == controller) return &a;
    return nullptr;
}

std::vector<scsi_xedt> StorageModel::edt() {
    std::vector<scsi_xedt> out;
    auto add = [&out](int ctl, int target, int lun, std::uint8_t type, const std::string &text) {
        scsi_xedt e{};
        e.xedt_lun = std::uint32_t(lun);
        // The ordinal is the entry's position, read before the push; a gone target takes none, so
        // later entries move down by one.
        e.xedt_ordinal = std::uint32_t(out.size());
        e.xedt_pdtype = type;
        e.xedt_ctl = std::uint16_t(ctl);
        e.xedt_target = std::uint16_t(target);
        e.xedt_bus = 0;
        // Copying at most size minus one bytes into the zeroed entry keeps a terminating zero.
        std::memcpy(e.xedt_tcinq, text.data(), std::min(text.size(), sizeof e.xedt_tcinq - 1));
        out.push_back(e);
    };
    for (const auto &a : adapters_) {
        char text[XEDT_INQ_SIZE];
        std::snprintf(text, sizeof text, "(%s,%d) %s", a.driver->name, a.instance, a.driver->inquiry);
        add(a.controller, 7, 0, ID_PROCESSOR, text);
        for (const auto &t : a.targets)
            if (!t.gone) add(a.controller, t.id, t.lun, t.type, t.edt_text());
    }
    return out;
}

}  // namespace sim
