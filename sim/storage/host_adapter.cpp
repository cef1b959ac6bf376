// Host adapters from the profile's "storage" section.
#include "sim/storage/host_adapter.h"

#include <cstring>
#include <stdexcept>

#include "sim/profile.h"

namespace sim {

namespace {
// Converts to 32 bits whatever profile_number yields for a present key. The fallback covers only
// an absent key, so a present but malformed value is not replaced by it.
std::uint32_t number_or(const nlohmann::json &row, const char *key, std::uint32_t fallback) {
    return row.contains(key) ? std::uint32_t(profile_number(row[key], key)) : fallback;
}
}  // namespace

// Builds the adapter from one profile row. The driver name and controller number are checked
// first, so a bad row throws before any answer is filled in. Absent optional keys get the defaults
// given here.
HostAdapter HostAdapter::from_profile(const nlohmann::json &row) {
    HostAdapter a;
    std::string driver = row.value("driver", std::string("vnlsc"));
    a.driver = find_hba_driver(driver);
    if (!a.driver) throw std::runtime_error("unknown host adapter driver " + driver);
    a.controller = int(profile_number(row.at("controller"), "controller"));
    if (a.controller < 0 || a.controller > 31) throw std::runtime_error("SDI controller number out of range");
    a.info.slot = std::uint8_t(number_or(row, "slot", 0));
    a.info.bus = std::int8_t(number_or(row, "bus", 0));
    a.info.base_io = number_or(row, "base_io", 0);
    a.info.board_id = number_or(row, "board_id", 0);
    a.info.fault = number_or(row, "fault", 0);
    a.info.state = number_or(row, "state", 1);
    a.stats.bus_width = number_or(row, "width", 8);
    if (row.contains("counters")) {
        const auto &c = row["counters"];
        a.stats.soft_resets = number_or(c, "soft_resets", 0);
        a.stats.hard_resets = number_or(c, "hard_resets", 0);
        a.stats.timeouts = number_or(c, "timeouts", 0);
    }
    std::string serial = row.value("serial", std::string());
    // Copies at most the size of the field. A shorter serial leaves the zeros from stats{} behind
    // it, while one that fills the field has no terminating zero.
    std::memcpy(a.stats.serial, serial.data(), serial.size() < sizeof a.stats.serial ? serial.size() : sizeof a.stats.serial);
    // The presence of the key counts, not its value, so a board id of 0 still sets has_smgr. The
    // driver must also accept operation 99 before HbaNode answers it.
    if (row.contains("smgr_board_id")) {
        a.has_smgr = true;
        a.smgr_board_id = std::uint32_t(profile_number(row["smgr_board_id"], "smgr_board_id"));
    }
    // Without a "box" row both vectors stay empty, which LedNode reads as no box and answers with
    // ENXIO.
    if (row.contains("box")) {
        const auto &b = row["box"];
        a.box_status.assign(68, 0);
        a.box_info.assign(192, 0);
        auto le16 = [](std::vector<std::uint8_t> &v, std::size_t at, std::uint32_t x) {
            v[at] = std::uint8_t(x);
            v[at + 1] = std::uint8_t(x >> 8);
        };
        // Stops one short of the width so that the zero from assign stays as terminator: the
        // vendor field at 16, width 9, takes eight characters and keeps byte 24 zero.
        auto text = [&a](std::size_t at, std::size_t width, const std::string &t) {
            for (std::size_t i = 0; i < width - 1 && i < t.size(); ++i) a.box_status[at + i] = std::uint8_t(t[i]);
        };
        a.box_status[10] = std::uint8_t(number_or(b, "board_revision", 0));
        le16(a.box_status, 12, number_or(b, "flags", 2));
        text(16, 9, b.value("vendor", std::string("VARNEL")));
        text(25, 17, b.value("model", std::string()));
        text(42, 6, b.value("firmware", std::string()));
        le16(a.box_status, 48, number_or(b, "fan", 2));
        le16(a.box_status, 52, number_or(b, "temperature", 2));
        le16(a.box_status, 56, number_or(b, "side_panel", 2));
        le16(a.box_status, 58, number_or(b, "power", 2));
        if (b.contains("bays"))
            for (const auto &bay : b["bays"]) {
                const std::uint32_t id = std::uint32_t(profile_number(bay.at("id"), "bay id"));
                // Keeps the entry inside box_info: id 15 writes bytes 189 to 191, the last of the
                // 192.
                if (id > 15) throw std::runtime_error("bay id out of range");
                a.box_info[12 * id + 9] = std::uint8_t(number_or(bay, "state", 0));
                le16(a.box_info, 12 * id + 10, number_or(bay, "flags", 0));
            }
    }
    if (row.contains("targets"))
        for (const auto &t : row["targets"]) a.targets.push_back(ScsiTarget::from_profile(t));
    return a;
}

// The pointer goes into the targets vector and holds only until that vector changes. Targets
// marked gone are returned too, so callers check the flag.
ScsiTarget *HostAdapter::target(int id, int lun) {
    for (auto &t : targets)
        if (t.id == id && t.lun == lun) return &t;
    return nullptr;
}

}  // namespace sim
