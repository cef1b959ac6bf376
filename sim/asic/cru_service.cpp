// Simulated CRU service.
#include "sim/asic/cru_service.h"

#include <cstdio>

#include "sim/journal.h"

namespace sim {

namespace {
// Dispatches a CRU call on the function in AH and the subfunction in AL, through a table of
// handlers that the constructor fills and other models may extend or replace. A handler works on
// the register block and returns the status, which call() then writes to AH together with the
// carry flag. A busy semaphore comes before a forced carry, and that before the table. Each call
// is recorded with its outcome, also when it was refused.
std::uint8_t ah_of(const RomRegs &r) { return static_cast<std::uint8_t>(r.eax >> 8); }
std::uint8_t al_of(const RomRegs &r) { return static_cast<std::uint8_t>(r.eax); }
void set_al(RomRegs &r, std::uint8_t v) { r.eax = (r.eax & ~0xFFu) | v; }
}  // namespace

CruService::CruService() {
    auto ok = [](RomRegs &) -> std::uint8_t { return 0; };
    // support probes: subfunction 4 of most functions, 2/3, 6/8
    for (std::uint8_t f : {1, 3, 4, 5, 7, 8, 11}) set_function(f, 4, ok);
    // set_function overwrites an entry, so the real 1/4, 7/4 and 8/4 handlers below must come
    // after these plain probe answers.
    set_function(2, 3, ok);
    // the indicator (UID light): 1 on, 2 off, 3 blink set it; 4 reads it
    // (0 off, 1 on, 2 blinking)
    set_function(1, 4, [this](RomRegs &r) -> std::uint8_t {
        set_al(r, indicator);
        return 0;
    });
    for (auto [sub, state] : {std::pair<std::uint8_t, std::uint8_t>{1, 1}, {2, 0}, {3, 2}})
        set_function(1, sub, [this, state](RomRegs &) -> std::uint8_t {
            indicator = state;
            return 0;
        });
    for (std::uint8_t s = 0; s <= 1; ++s) set_function(3, s, ok);
    set_function(4, 1, [this](RomRegs &r) -> std::uint8_t {
        // Masked to 16 bits, so a reported processor can never equal the initial -1.
        failing_processor = static_cast<int>(r.ebx & 0xFFFF);
        return 0;
    });
    set_function(5, 1, ok);
    // health LEDs: 1-3 and 5-7 set, 4 and 8 read
    for (int led = 0; led < 2; ++led) {
        // Each LED takes four subfunctions: LED index 1 with state 2 is set by 7 and read by 8.
        for (int state = 0; state < 3; ++state)
            set_function(6, static_cast<std::uint8_t>(1 + 4 * led + state), [this, led, state](RomRegs &) -> std::uint8_t {
                led_[led] = state;
                ++led_sets_[led];
                return 0;
            });
        set_function(6, static_cast<std::uint8_t>(4 + 4 * led), [this, led](RomRegs &r) -> std::uint8_t {
            set_al(r, static_cast<std::uint8_t>(led_[led]));
            return 0;
        });
    }
    for (std::uint8_t s : {1, 2, 4}) {
        // Subfunctions 1, 2 and 4 use speed entries 0, 1 and 2.
        const int i = s == 4 ? 2 : s - 1;
        set_function(7, s, [this, i](RomRegs &r) -> std::uint8_t {
            r.ecx = processor_speed[i];
            return 0;
        });
    }
    set_function(8, 1, [this](RomRegs &) -> std::uint8_t {
        enclosure_set_up = true;
        return 0;
    });
    set_function(8, 2, [this](RomRegs &) -> std::uint8_t {
        enclosure_set_up = false;
        return 0;
    });
    set_function(8, 4, [this](RomRegs &r) -> std::uint8_t {
        set_al(r, enclosure);
        return 0;
    });
}

void CruService::call(RomRegs &r) {
    // The mutex is recursive, so a handler may call set_busy or set_nmi_reason on the same thread
    // without deadlock.
    auto held = hold();
    const std::uint8_t function = ah_of(r), sub = al_of(r);
    // EBX and ECX are copied before the handler runs, since it may overwrite them with results.
    Call c{function, sub, r.ebx, r.ecx, 0, false};
    auto carry = carry_.find({function, sub});
    if (busy_ > 0) {
        // Each refused call uses up one count, and its 0x8A goes out with the carry clear.
        --busy_;
        c.ah = 0x8A;   // the semaphore is held: nothing is done
    } else if (carry != carry_.end()) {
        c.ah = carry->second;
        c.carry = true;
    } else {
        auto it = table_.find({function, sub});
        bool known_function = false;
        // A function is known when the table has at least one entry for it. With the constructor's
        // table, 6/9 answers 2 and 9/1 answers 1.
        for (const auto &e : table_) known_function |= e.first.first == function;
        if (it != table_.end()) {
            c.ah = it->second(r);   // a status of the function itself comes without the carry
        } else {
            c.ah = known_function ? 2 : 1;   // unknown subfunction / function: carry
            c.carry = true;
        }
    }
    // Runs after the handler, so whatever it left in bits 8-15 of EAX is replaced; AL and the
    // upper half stay.
    r.eax = (r.eax & ~0xFF00u) | std::uint32_t(c.ah) << 8;
    if (c.carry)
        r.eflags |= ROM_CARRY;
    else
        r.eflags &= ~ROM_CARRY;
    calls.push_back(c);
    if (journal_) {
        char text[96];
        std::snprintf(text, sizeof text, "function %u subfunction %u ebx 0x%x status %u%s", function, sub, c.ebx, c.ah,
                      c.carry ? " carry" : "");
        journal_->add("cru", "", text);
        // Subfunctions 4 and 8 are reads and change no LED; they would also index past the three
        // names. Subfunction 7 logs LED 2 as names[6 % 4], "failed".
        if (function == 6 && c.ah == 0 && sub != 4 && sub != 8) {
            static const char *names[] = {"ok", "degraded", "failed"};
            std::snprintf(text, sizeof text, "health led %d %s", sub >= 5 ? 2 : 1, names[(sub - 1) % 4]);
            journal_->add("led", "", text);
        }
    }
}

void CruService::set_nmi_reason(int reason) {
    auto held = hold();
    if (reason < 0) {
        // Without the entry the call falls to the unknown path, which sets the carry.
        remove_function(13, 2);
        return;
    }
    set_function(13, 2, [reason](RomRegs &r) -> std::uint8_t {
        set_al(r, static_cast<std::uint8_t>(reason));
        return 0;
    });
}

void CruService::install(Firmware &fw, Journal *journal) {
    journal_ = journal;
    // The handler keeps `this`, and the journal is kept as a plain pointer, so both must outlive
    // the firmware's calls.
    fw.set_handler(Service::cru, [this](RomRegs &r) { call(r); });
}

bool CruService::attach_semaphore_port(PortSpace &ports) {
    PortOps ops;
    ops.read = [](std::uint16_t, int) -> std::uint32_t { return 0; };
    // The written value is ignored: a write drops the whole remaining count, not just one.
    ops.write = [this](std::uint16_t, int, std::uint32_t) { set_busy(0); };
    return ports.add(0xE1, 1, ops, "NVRAM semaphore release");
}

void CruService::set_busy(int n) {
    auto held = hold();
    busy_ = n < 0 ? 0 : n;
}

int CruService::busy() const {
    // hold() is not const because it locks the mutex, hence the cast.
    auto *self = const_cast<CruService *>(this);
    auto held = self->hold();
    return busy_;
}

// Returns copies in call order and takes no lock itself.
std::vector<CruService::Call> CruService::calls_of(std::uint8_t function) const {
    std::vector<Call> out;
    for (const auto &c : calls)
        if (c.function == function) out.push_back(c);
    return out;
}

}  // namespace sim
