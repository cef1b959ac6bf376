// The firmware's event-log service "$EVT" on the simulated server: an IML
// store of a fixed capacity in bytes, reached through the ROM call
// registers (EAX function, EBX match code, ECX length, EDX event number,
// ESI the entry's address; the answer in AH, 0x87 and 0x88 its refusals).
//
//   E800 append: the entry of ECX bytes is stored with the next number (EDX out);
//        0x87 the log is full, 0x88 a length below a header or above the largest entry.
//   E801 read the first entry numbered EDX or later into ESI, at most ECX bytes:
//        CX the entry's length and EDX its number out; 0x87 none, 0x88 the
//        buffer is too small (CX the length needed).
//   E802 modify entry EDX with the ECX bytes at ESI: 0x87 no such entry,
//        0x88 a bad length or no room for it.
//   E803 clear every entry.
//   E804 information: ECX out the number of entries.
//
// Profile key: "iml": {"capacity": 16384, "entries": ["hex entry", ...]}.
//
// `firmware/evt_store.*` — the firmware's "$EVT" event-log service, an IML store of a fixed capacity
// (profile key `"iml": {"capacity": N, "entries": [hex, ...]}`); its changes are journalled as kind
// `iml`.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/firmware/firmware.h"

namespace sim {

class EvtStore {
public:
    static constexpr std::uint32_t kDefaultCapacity = 16384;
    static constexpr std::uint32_t kMaxEntry = 1024;

    explicit EvtStore(Machine &m, std::uint32_t capacity = kDefaultCapacity) : m_(m), capacity_(capacity) {}

    // Capacity and preloaded entries from the profile document.
    void load(const nlohmann::json &profile);
    // The ROM call.
    void call(RomRegs &r);

    struct Entry {
        std::uint32_t number;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Entry> entries() const;
    std::uint32_t used() const;
    std::uint32_t capacity() const { return capacity_; }
    // Answers of E804 for tests: when set, ECX takes this value.
    void set_info_answer(std::int64_t v);

private:
    Machine &m_;
    mutable std::mutex mu_;
    std::uint32_t capacity_;
    std::uint32_t next_ = 1;
    std::int64_t info_answer_ = -1;
    std::vector<Entry> entries_;
};

// Builds the store from the profile and makes it the firmware's "$EVT" service.
EvtStore *install_evt_store(Firmware &fw, Machine &m, const nlohmann::json &profile);

}  // namespace sim
