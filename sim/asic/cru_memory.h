// The memory side of the simulated CRU service: function 2 (the memory
// protection calls) over up to 10 boards of 32 module slots, the Gen2 event
// map (2/8), the bounded queue of event records of the generic interrupt
// (10/1) and the module indicator call (5/4). Installed into a CruService;
// every call runs under the service's lock. A call can be made to fail
// through CruService::set_carry.
//
// Profile form ("cru": {"memory": {...}}), numbers as JSON numbers or "0x..":
//   {"gen2": false,                   2/8 answered (else carry: Gen3 or older)
//    "mode": 3, "setup_mode": 3,      2/1 and 2/0x15
//    "subsystem": 2, "capabilities": "0x3F", "options": 1, "groups": "0x03",
//    "boards": [{"number": 0, "status": 0,
//                "modules": [{"slot": 1, "state": 1, "data": "0x19", "status": 0,
//                             "bank": 1, "group": 0, "group_size": 0,   2/0x16 EBX bytes 0, 2, 1
//                             "spd": "hex"}]}]}      no "spd": its reads fail (status 1)
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/asic/cru_service.h"

namespace sim {

constexpr int CRU_MEMORY_BOARDS = 10;
constexpr int CRU_MEMORY_SLOTS = 32;
constexpr std::size_t CRU_EVENT_QUEUE = 64;

struct CruModule {
    bool present = false;
    std::uint8_t status = 0;    // 2/5 EAX: 0, 2 no module, 4 or 5 module error
    std::uint8_t state = 1;     // 2/5 BH: 0, 1 in use, 2 resilient
    std::uint32_t data = 0x19;  // 2/0x16: bit 0 present, 1-2 error, 3 in use, 4 resilient
    // 2/0x16 EBX: bank designation (byte 0), interleave group size (byte 1, 4 bits), group (byte 2)
    std::uint8_t bank = 0, group_size = 0, group = 0;
    bool has_spd = false;       // without it 2/6 answers status 1
    std::array<std::uint8_t, 256> spd{};
};

struct CruBoard {
    bool present = false;
    std::uint8_t number = 0;
    std::uint32_t status = 0;   // 2/4 EAX: 0, 4, 5 present; 2 absent
    std::uint8_t flags = 0;     // 2/4 BL bits 0-3
    std::array<CruModule, CRU_MEMORY_SLOTS> modules{};
};

// One record of the 10/1 queue: EAX type | subtype << 16, EBX the value,
// ECX W1 | W2 << 16, EDX W3 | W4 << 16.
struct CruEvent {
    std::uint16_t type = 0, subtype = 0;
    std::uint32_t value = 0;
    std::uint16_t w[4] = {0, 0, 0, 0};
};

class CruMemory {
public:
    bool gen2 = false;
    std::uint32_t mode = 3, setup_mode = 3, subsystem = 2, capabilities = 0x3F, options = 1, groups = 0x03;
    // the Gen2 event map of 2/8
    std::uint32_t event_bits = 0, event_ebx = 0, event_ecx = 0, event_edx = 0;
    std::array<CruBoard, CRU_MEMORY_BOARDS> boards{};
    std::vector<std::uint32_t> switchovers;   // 2/2 arguments
    std::vector<std::uint32_t> indicators;    // 5/4 arguments

    // Installs the calls into `cru` (which must outlive the model's use).
    void install(CruService &cru);
    // Fills the model from the profile's "cru.memory"; throws on bad keys.
    void configure(const nlohmann::json &j);

    // The 10/1 queue: false when full (the record is dropped).
    bool queue_event(const CruEvent &e);
    std::size_t queued() const { return queue_.size(); }

    CruBoard *board(std::uint8_t number);
    CruModule *module(std::uint8_t board, std::uint8_t slot);

private:
    std::deque<CruEvent> queue_;
};

}  // namespace sim
