// A simulated SCSI target (one target id and LUN behind a host adapter):
// its INQUIRY data, unit serial number page and capacity from the profile,
// and the faults simctl injects (gone, busy answers, CHECK CONDITION with
// sense data). Commands are executed here; the host adapter node moves the
// bytes.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sdi/sdi.h"

namespace sim {

constexpr std::size_t kSenseSize = 23;

// The outcome of one command: the completion code, the target status and
// the data the target sends.
struct ScsiOutcome {
    std::uint32_t comp_code = SDI_ASW;
    std::uint8_t status = S_GOOD;
    std::vector<std::uint8_t> data;
};

struct ScsiTarget {
    int id = 0;
    int lun = 0;
    std::uint8_t type = 0;
    std::vector<std::uint8_t> inquiry;       // 96 bytes
    std::vector<std::uint8_t> serial_page;   // the page 0x80 answer; empty: no page
    std::vector<std::uint8_t> capacity;      // the 8-byte READ CAPACITY answer
    // Further answers by command: "log XX" (LOG SENSE page), "mode XX" (MODE
    // SENSE page), "vpd XX" (INQUIRY page), "defects" (READ DEFECT DATA),
    // "receive" (the 0x08 read); XX two hex digits.
    std::map<std::string, std::vector<std::uint8_t>> pages;
    vnlsc_target_stats stats{};
    bool gone = false;
    int busy = 0;                            // next pass-throughs answered busy
    int check = 0;                           // next commands answered CHECK CONDITION
    std::vector<std::uint8_t> check_sense;   // the sense data of those
    std::vector<std::uint8_t> pending_sense; // what REQUEST SENSE answers next

    // Reads one "targets" row of the profile; std::runtime_error on a bad row.
    static ScsiTarget from_profile(const nlohmann::json &row);
    // The inquiry text of the target's device-table entry: vendor, product, revision.
    std::string edt_text() const;
    // A further answer of `pages`, or null.
    const std::vector<std::uint8_t> *page(const char *kind, std::uint8_t code) const;
    ScsiOutcome execute(const std::uint8_t *cdb, std::size_t length);
};

// Fixed-format sense data of 23 bytes with a sense key and additional code.
std::vector<std::uint8_t> fixed_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);
// Hex digits (blanks allowed) to bytes; std::runtime_error for a bad text.
std::vector<std::uint8_t> scsi_hex_bytes(const std::string &text);

}  // namespace sim
