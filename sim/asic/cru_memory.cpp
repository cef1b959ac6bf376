// The simulated CRU memory calls.
#include "sim/asic/cru_memory.h"

#include <stdexcept>

#include "sim/profile.h"

namespace sim {

namespace {

// Answers the memory-side CRU calls from a table of boards and modules that configure fills from
// the profile. install registers lambdas that hold `this` or a pointer to a field, so the object
// must neither move nor die while the service can call them. Handlers about a board or module take
// the board number from EBX byte 0 and the slot from byte 1, and put their own result in EAX.
// Field values are read at call time, but gen2 is read once by install, so configure must run
// first.
std::uint64_t num(const nlohmann::json &j, const char *what) { return profile_number(j, what); }

// An absent key gives `dflt`; configure passes the current field there, so a partial profile keeps
// the other settings.
std::uint32_t u32(const nlohmann::json &j, const char *key, std::uint32_t dflt) {
    return j.contains(key) ? std::uint32_t(num(j[key], key)) : dflt;
}

std::uint8_t bl(const RomRegs &r) { return std::uint8_t(r.ebx); }
std::uint8_t bh(const RomRegs &r) { return std::uint8_t(r.ebx >> 8); }

}  // namespace

// Matches the profile's board number, not the array position; with duplicate numbers the first
// board wins. The present test matters because unused entries also carry number 0.
CruBoard *CruMemory::board(std::uint8_t number) {
    for (auto &b : boards)
        if (b.present && b.number == number) return &b;
    return nullptr;
}

CruModule *CruMemory::module(std::uint8_t number, std::uint8_t slot) {
    CruBoard *b = board(number);
    // Slots count from 1, so slot 0 has to be refused before the `slot - 1` index below.
    if (!b || slot == 0 || slot > CRU_MEMORY_SLOTS) return nullptr;
    CruModule &m = b->modules[slot - 1];
    return m.present ? &m : nullptr;
}

// A full queue keeps its older records and refuses the new one. No lock is taken here, so a caller
// on another thread must hold the service's lock, as the 10/1 handler pops from the same queue.
bool CruMemory::queue_event(const CruEvent &e) {
    if (queue_.size() >= CRU_EVENT_QUEUE) return false;
    queue_.push_back(e);
    return true;
}

void CruMemory::install(CruService &cru) {
    // Captures the field's address rather than its value, so a later change of the field shows in
    // the next call.
    auto value = [](std::uint32_t *v) {
        return [v](RomRegs &r) -> std::uint8_t {
            r.eax = *v;
            return 0;
        };
    };
    cru.set_function(2, 1, value(&mode));
    cru.set_function(2, 2, [this](RomRegs &r) -> std::uint8_t {
        switchovers.push_back(r.ebx);
        r.eax = 0;
        return 0;
    });
    cru.set_function(2, 3, value(&subsystem));
    cru.set_function(2, 4, [this](RomRegs &r) -> std::uint8_t {
        const CruBoard *b = board(bl(r));
        r.eax = b ? b->status : 2;
        // Only the low four bits of EBX are replaced; an unknown board clears them and answers 2
        // in EAX.
        r.ebx = (r.ebx & ~0xFu) | (b ? b->flags & 0xFu : 0u);
        return 0;
    });
    cru.set_function(2, 5, [this](RomRegs &r) -> std::uint8_t {
        const CruModule *m = module(bl(r), bh(r));
        r.eax = m ? m->status : 2;
        // The state replaces the slot number in BH: EBX 0x0302 asks for board 2, slot 3, and state
        // 1 returns 0x0102.
        r.ebx = (r.ebx & 0xFFFF00FFu) | std::uint32_t(m ? m->state : 0) << 8;
        return 0;
    });
    cru.set_function(2, 6, [this](RomRegs &r) -> std::uint8_t {
        const CruModule *m = module(bl(r), bh(r));
        const std::uint32_t offset = r.ebx >> 16;
        // The offset is the whole upper half of EBX, so it can exceed the 256-byte array and is
        // checked before use.
        if (!m || offset > 255) {
            r.eax = 2;
            return 0;
        }
        if (!m->has_spd) {
            r.eax = 1;
            return 0;
        }
        r.eax = 0;
        r.ebx = (r.ebx & ~0xFFu) | m->spd[offset];
        return 0;
    });
    cru.set_function(2, 7, [this](RomRegs &r) -> std::uint8_t {
        CruModule *m = module(std::uint8_t(r.ebx), std::uint8_t(r.ebx >> 8));
        if (!m) {
            r.eax = 2;
            return 0;
        }
        // The offset is a single byte here, so it cannot leave the array. EBX 0xAB100302 stores
        // 0xAB at offset 0x10 of board 2, slot 3.
        m->spd[std::uint8_t(r.ebx >> 16)] = std::uint8_t(r.ebx >> 24);
        r.eax = 0;
        return 0;
    });
    cru.set_function(2, 8, [this](RomRegs &r) -> std::uint8_t {
        r.eax = event_bits;
        r.ebx = event_ebx;
        r.ecx = event_ecx;
        r.edx = event_edx;
        return 0;
    });
    cru.set_function(2, 9, value(&capabilities));
    cru.set_function(2, 0x0E, [this](RomRegs &r) -> std::uint8_t {
        options = r.ebx;
        r.eax = 0;
        return 0;
    });
    cru.set_function(2, 0x0F, [this](RomRegs &r) -> std::uint8_t {
        r.eax = 0;
        r.ebx = options;
        return 0;
    });
    // the status byte (AH) carries the second group
    cru.set_function(2, 0x14, [this](RomRegs &r) -> std::uint8_t {
        r.eax = groups;
        // CruService::call overwrites bits 8-15 of EAX with the returned status, so the second
        // group must be returned to survive: groups 0x0203 returns 2.
        return std::uint8_t(groups >> 8);
    });
    cru.set_function(2, 0x15, value(&setup_mode));
    cru.set_function(2, 0x16, [this](RomRegs &r) -> std::uint8_t {
        const CruModule *m = module(bl(r), bh(r));
        r.eax = m ? m->data : 0;
        // Bank 1, group size 2 and group 3 give 0x00030201.
        r.ebx = m ? std::uint32_t(m->bank) | std::uint32_t(m->group_size & 0x0F) << 8 | std::uint32_t(m->group) << 16 : 0;
        return 0;
    });
    cru.set_function(10, 1, [this](RomRegs &r) -> std::uint8_t {
        // With an empty queue this default record is answered, so all four registers read 0 and
        // the status is still 0.
        CruEvent e;
        if (!queue_.empty()) {
            e = queue_.front();
            queue_.pop_front();
        }
        r.eax = std::uint32_t(e.type) | std::uint32_t(e.subtype) << 16;
        r.ebx = e.value;
        r.ecx = std::uint32_t(e.w[0]) | std::uint32_t(e.w[1]) << 16;
        r.edx = std::uint32_t(e.w[2]) | std::uint32_t(e.w[3]) << 16;
        return 0;
    });
    cru.set_function(5, 4, [this](RomRegs &r) -> std::uint8_t {
        indicators.push_back(r.ebx);
        r.eax = 0;
        return 0;
    });
    // The service looks at carries before its function table, so this hides the 2/8 handler
    // registered above.
    if (!gen2) cru.set_carry(2, 8, 0x86);   // no event map: the later event records
}

void CruMemory::configure(const nlohmann::json &j) {
    // Unlike the numbers below, a missing gen2 resets the flag to false.
    gen2 = j.value("gen2", false);
    mode = u32(j, "mode", mode);
    setup_mode = u32(j, "setup_mode", setup_mode);
    subsystem = u32(j, "subsystem", subsystem);
    capabilities = u32(j, "capabilities", capabilities);
    options = u32(j, "options", options);
    groups = u32(j, "groups", groups);
    const auto list = j.value("boards", nlohmann::json::array());
    if (list.size() > CRU_MEMORY_BOARDS) throw std::runtime_error("cru.memory has more than 10 boards");
    std::size_t i = 0;
    for (const auto &bj : list) {
        CruBoard &b = boards[i++];
        b = CruBoard{};
        b.present = true;
        // `i` has already moved on, so `i - 1` is the list position: the third board defaults to
        // number 2.
        b.number = std::uint8_t(u32(bj, "number", std::uint32_t(i - 1)));
        b.status = u32(bj, "status", 0);
        b.flags = std::uint8_t(u32(bj, "flags", 0));
        for (const auto &mj : bj.value("modules", nlohmann::json::array())) {
            const std::uint32_t slot = u32(mj, "slot", 0);
            if (slot == 0 || slot > CRU_MEMORY_SLOTS) throw std::runtime_error("cru.memory module slot is 1 to 32");
            CruModule &m = b.modules[slot - 1];
            m.present = true;
            m.status = std::uint8_t(u32(mj, "status", 0));
            m.state = std::uint8_t(u32(mj, "state", 1));
            m.data = u32(mj, "data", 0x19);
            m.bank = std::uint8_t(u32(mj, "bank", 0));
            m.group_size = std::uint8_t(u32(mj, "group_size", 0) & 0x0F);
            m.group = std::uint8_t(u32(mj, "group", 0));
            if (mj.contains("spd")) {
                m.has_spd = true;
                const auto bytes = hex_bytes(mj["spd"].get<std::string>());
                // Shorter data leaves the remaining bytes as they were; bytes past 256 are
                // ignored.
                for (std::size_t k = 0; k < bytes.size() && k < m.spd.size(); ++k) m.spd[k] = bytes[k];
            }
        }
    }
}

}  // namespace sim
