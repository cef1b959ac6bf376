// The simulated "$EVT" event-log service: the IML store.
#include "sim/firmware/evt_store.h"

#include <cstring>
#include <memory>
#include <string>

#include "sim/machine.h"

namespace sim {

namespace {

// Keeps an event log in memory and answers ROM calls on it, with the result in AH and the carry
// flag set whenever AH is not zero. Entries are byte strings that carry their own number; numbers
// rise by one and a clear does not restart them. One mutex guards the store, and each change
// releases it before writing to the journal. The profile is loaded before the store is hooked into
// the firmware.
constexpr std::uint32_t kHeader = 28;

std::uint32_t total(const std::vector<EvtStore::Entry> &e) {
    std::uint32_t n = 0;
    for (auto &x : e) n += static_cast<std::uint32_t>(x.bytes.size());
    return n;
}

// Offset 2 is unaligned for a 32-bit value, hence the copy; the callers' 28-byte minimum keeps it
// in bounds.
void set_number(std::vector<std::uint8_t> &b, std::uint32_t n) { std::memcpy(b.data() + 2, &n, 4); }

std::string describe(const std::vector<std::uint8_t> &b) {
    std::uint16_t cls, code;
    std::memcpy(&cls, b.data() + 8, 2);
    std::memcpy(&code, b.data() + 10, 2);
    return "class " + std::to_string(cls) + " code " + std::to_string(code) + " severity " +
           std::to_string(b[7]) + " length " + std::to_string(b.size());
}

}  // namespace

void EvtStore::load(const nlohmann::json &profile) {
    if (!profile.contains("iml")) return;
    const auto &iml = profile["iml"];
    std::lock_guard lk(mu_);
    if (iml.contains("capacity")) {
        const auto &c = iml["capacity"];
        // Base 0 takes the radix from the prefix, so "0x4000" and "16384" give the same capacity.
        capacity_ = c.is_string() ? static_cast<std::uint32_t>(std::stoul(c.get<std::string>(), nullptr, 0))
                                  : c.get<std::uint32_t>();
    }
    if (iml.contains("entries"))
        for (auto &h : iml["entries"]) {
            std::vector<std::uint8_t> b = hex_bytes(h.get<std::string>());
            // A short entry is skipped without using up a number.
            if (b.size() < kHeader) continue;
            set_number(b, next_);
            entries_.push_back({next_++, std::move(b)});
        }
}

void EvtStore::call(RomRegs &r) {
    const std::uint16_t fn = static_cast<std::uint16_t>(r.eax);
    auto answer = [&](std::uint8_t ah) {
        r.eax = (r.eax & 0xFFFF00FF) | (std::uint32_t(ah) << 8);
        if (ah) r.eflags |= ROM_CARRY;
        else r.eflags &= ~ROM_CARRY;
    };
    // ESI holds 32 bits, so the caller's buffer must lie in the low 4 GB of the address space.
    auto *mem = reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(r.esi));
    const std::uint32_t len = r.ecx & 0xFFFF;
    std::unique_lock lk(mu_);
    switch (fn) {
    case 0xE800: {
        if (!mem || len < kHeader || len > kMaxEntry) return answer(0x88);
        // An exact fit is accepted: with 16384 bytes of capacity and 16300 used, 84 bytes go in
        // and 85 are refused.
        if (total(entries_) + len > capacity_) return answer(0x87);
        std::vector<std::uint8_t> b(mem, mem + len);
        const std::uint32_t n = next_++;
        set_number(b, n);
        const std::string what = describe(b);
        entries_.push_back({n, std::move(b)});
        r.edx = n;
        lk.unlock();
        m_.journal.add("iml", "", "append " + std::to_string(n) + " " + what);
        return answer(0);
    }
    case 0xE801: {
        for (const Entry &e : entries_) {
            // Entries are only appended, so their numbers ascend and the first one not below EDX
            // is the next; a caller walks the log by passing the last number plus one.
            if (e.number < r.edx) continue;
            const auto need = static_cast<std::uint32_t>(e.bytes.size());
            // Both registers are set before the size test, so that a refused caller learns which
            // length to come back with.
            r.edx = e.number;
            r.ecx = (r.ecx & 0xFFFF0000) | need;
            if (!mem || need > len) return answer(0x88);
            std::memcpy(mem, e.bytes.data(), need);
            return answer(0);
        }
        return answer(0x87);
    }
    case 0xE802: {
        for (Entry &e : entries_) {
            if (e.number != r.edx) continue;
            // The old length is taken off first: with 16380 of 16384 bytes used, a 100-byte entry
            // can grow to 104.
            if (!mem || len < kHeader || len > kMaxEntry ||
                total(entries_) - e.bytes.size() + len > capacity_)
                return answer(0x88);
            e.bytes.assign(mem, mem + len);
            // The caller's bytes may hold another number, so the entry's own is put back.
            set_number(e.bytes, e.number);
            const std::string what = describe(e.bytes);
            lk.unlock();
            m_.journal.add("iml", "", "modify " + std::to_string(r.edx) + " " + what);
            return answer(0);
        }
        return answer(0x87);
    }
    case 0xE803:
        entries_.clear();
        lk.unlock();
        m_.journal.add("iml", "", "clear");
        return answer(0);
    case 0xE804:
        r.ecx = info_answer_ >= 0 ? static_cast<std::uint32_t>(info_answer_)
                                  : static_cast<std::uint32_t>(entries_.size());
        return answer(0);
    default:
        return answer(0x86);
    }
}

std::vector<EvtStore::Entry> EvtStore::entries() const {
    std::lock_guard lk(mu_);
    return entries_;
}

std::uint32_t EvtStore::used() const {
    std::lock_guard lk(mu_);
    return total(entries_);
}

void EvtStore::set_info_answer(std::int64_t v) {
    std::lock_guard lk(mu_);
    info_answer_ = v;
}

EvtStore *install_evt_store(Firmware &fw, Machine &m, const nlohmann::json &profile) {
    static std::unique_ptr<EvtStore> current;   // one per process, replaced by the next install
    auto store = std::make_unique<EvtStore>(m);
    store->load(profile);
    EvtStore *s = store.get();
    fw.set_handler(Service::evt, [s](RomRegs &r) { s->call(r); });
    // The old store is destroyed here, after the new handler is in place, so this firmware's
    // handler does not point to a dead store.
    current = std::move(store);
    return s;
}

}  // namespace sim
