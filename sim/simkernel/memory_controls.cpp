// simkernel's memory controls.
#include "sim/simkernel/memory_controls.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "sim/memadd/memadd_standin.h"
#include "sim/simkernel/umx_controls.h"

namespace sim {

namespace {

// Turns text commands into changes of the simulated memory hardware and firmware: queued event
// records, forced CRU failures, an event map, ECC answers and the hot-add result. Registration
// hands the control server a command table and one MemoryControls value, which the handlers
// receive with the words typed. A handler parses its words before it changes anything, then checks
// that the machine has the part it needs, and reports failure by clearing *ok and returning the
// reason. Handlers that touch the CRU or ASIC models do so under the guard that hold() returns.
bool word_number(const std::string &w, unsigned long long hi, unsigned long long *out) {
    // strtoull accepts a minus sign and wraps the value, so "-1" would otherwise come back as a
    // huge positive number.
    if (w.empty() || w[0] == '-') return false;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(w.c_str(), &end, 0);
    // *end is nonzero when characters are left over, as in "12x". A number too big for strtoull
    // comes back as its maximum, which is above every limit used here. Base 0 means "0x10" is 16
    // and "010" is 8.
    if (*end || v > hi) return false;
    *out = v;
    return true;
}

// Profile numbers may be JSON integers or strings such as "0xA0". Any other kind yields all ones,
// which matches neither the type nor the slot that ecc_line looks for.
std::uint64_t json_number(const nlohmann::json &j) {
    if (j.is_number_unsigned() || j.is_number_integer()) return j.get<std::uint64_t>();
    if (j.is_string()) return std::strtoull(j.get<std::string>().c_str(), nullptr, 0);
    return ~0ull;
}

// The GPI line of the ECC feature (type 0xA0, its slot 1 mechanism) in the
// profile's hardware description table; -1 when there is none.
int ecc_line(const nlohmann::json &profile) {
    // at() throws when a key is missing, so a profile without this table ends in the catch and
    // gives -1 instead of stopping the registration.
    try {
        const auto &regions = profile.at("rom").at("shaft").at("table").at("regions");
        for (const auto &r : regions)
            for (const auto &f : r.value("features", nlohmann::json::array())) {
                if (json_number(f.at("type")) != 0xA0) continue;
                for (const auto &m : f.value("mechanisms", nlohmann::json::array()))
                    if (json_number(m.at("slot")) == 1) {
                        const auto bytes = hex_bytes(m.value("payload", std::string()));
                        // The first payload byte is the line number. An empty payload or a number
                        // of 48 and up is passed over and the search goes on.
                        if (!bytes.empty() && bytes[0] < 48) return bytes[0];
                    }
            }
    } catch (const std::exception &) {
    }
    return -1;
}

constexpr const char *EVENT_USAGE = "usage: cru-event TYPE SUBTYPE V [W1 W2 W3 W4]";
constexpr const char *MEMEVENT_USAGE = "usage: memevent TYPE SUBKIND WORD1 WORD2 [WORD1 WORD2 ...]";
constexpr const char *MAP_USAGE = "usage: memmap EAX EBX ECX EDX";
constexpr const char *ECC_USAGE = "usage: ecc [SLOT MODULE [EXTRA [NOCOUNT]]]";

// What the controls act on.
struct MemoryControls {
    Firmware *fw;
    // May be null. memory is true only when this is set, so a handler that has tested memory can
    // use models without another check.
    AsicModels *models;
    bool memory;   // the machine has a CRU memory model
    int line;      // the ECC feature's GPI line, or -1
};

const ControlCommand<MemoryControls> kMemoryCommands[] = {
    {.command = "cru-event",
     .usage = "cru-event TYPE SUBTYPE V [W1 W2 W3 W4]   # an event record for the CRU's 10/1 queue (answers \"queued N\")",
     .handler = [](MemoryControls &c, const ControlArgs &a, bool *ok) -> std::string {
         AsicModels *models = c.models;
         const bool memory = c.memory;
         unsigned long long v[7] = {};
         bool good = a.size() == 3 || a.size() == 7;
         // Only the third word, V, may use 32 bits; the others are limited to 16. The loop stops
         // at the first bad word.
         for (std::size_t i = 0; good && i < a.size(); ++i) good = word_number(a[i], i == 2 ? 0xFFFFFFFFull : 0xFFFF, &v[i]);
         if (!good || !memory) {
             *ok = false;
             return good ? "the machine has no CRU memory model" : EVENT_USAGE;
         }
         CruEvent e;
         e.type = std::uint16_t(v[0]);
         e.subtype = std::uint16_t(v[1]);
         e.value = std::uint32_t(v[2]);
         // With the three-word form v[3] to v[6] are still zero, so the record carries four zero
         // words.
         for (int i = 0; i < 4; ++i) e.w[i] = std::uint16_t(v[3 + i]);
         auto hold = models->cru.hold();
         if (!models->memory.queue_event(e)) {
             *ok = false;
             return "the event queue is full";
         }
         return "queued " + std::to_string(models->memory.queued());
     }},
    {.command = "memevent",
     .usage = "memevent TYPE SUBKIND WORD1 WORD2 [WORD1 WORD2 ...]   # a 10/1 record per pair (EBX WORD1, ECX WORD2), then the controller's memory alert (class 36 code 3)",
     .handler = [](MemoryControls &c, const ControlArgs &a, bool *ok) -> std::string {
         AsicModels *models = c.models;
         const bool memory = c.memory;
         std::vector<unsigned long long> v(a.size());
         // TYPE and SUBKIND plus at least one whole pair: 4 words make one record, 6 make two, 5
         // are refused.
         bool good = a.size() >= 4 && a.size() % 2 == 0;
         for (std::size_t i = 0; good && i < a.size(); ++i) good = word_number(a[i], i < 2 ? 0xFFFF : 0xFFFFFFFFull, &v[i]);
         if (!good || !memory) {
             *ok = false;
             return good ? "the machine has no CRU memory model" : MEMEVENT_USAGE;
         }
         std::string queued;
         {
             auto hold = models->cru.hold();
             // Room for the whole batch is checked before the first record goes in, so a command
             // queues all its records or none. Six words need (6 - 2) / 2 = 2 free places.
             if (models->memory.queued() + (a.size() - 2) / 2 > CRU_EVENT_QUEUE) {
                 *ok = false;
                 return "the event queue is full";
             }
             for (std::size_t i = 2; i < a.size(); i += 2) {
                 CruEvent e;
                 e.type = std::uint16_t(v[0]);
                 e.subtype = std::uint16_t(v[1]);
                 e.value = std::uint32_t(v[i]);
                 // WORD2 is split low half first: 0x12345678 gives w[0] = 0x5678 and w[1] =
                 // 0x1234.
                 e.w[0] = std::uint16_t(v[i + 1]);
                 e.w[1] = std::uint16_t(v[i + 1] >> 16);
                 models->memory.queue_event(e);
             }
             queued = "queued " + std::to_string(models->memory.queued());
         }
         // The alert is raised after the block above has ended and let go of the guard, and after
         // the records are in the queue. If it returns false the records stay queued and the
         // answer just lacks "alert queued".
         return umx_health_alert(3) ? queued + ", alert queued" : queued;
     }},
    {.command = "cru-fail",
     .usage = "cru-fail FUNCTION SUB AH|off   # that CRU call answers with the carry and AH, or is served again",
     .handler = [](MemoryControls &c, const ControlArgs &a, bool *ok) -> std::string {
         AsicModels *models = c.models;
         unsigned long long fn = 0, sub = 0, ah = 0;
         // The word "off" skips the number parse, so ah stays 0 and is not used.
         const bool good = a.size() == 3 && word_number(a[0], 255, &fn) && word_number(a[1], 255, &sub) &&
                           (a[2] == "off" || word_number(a[2], 255, &ah));
         // Needs only the models, not the memory model, so it also works on a machine where memory
         // is false.
         if (!good || !models) {
             *ok = false;
             return good ? "the machine has no CRU service" : "usage: cru-fail FUNCTION SUB AH|off";
         }
         auto hold = models->cru.hold();
         if (a[2] == "off") models->cru.clear_carry(std::uint8_t(fn), std::uint8_t(sub));
         else models->cru.set_carry(std::uint8_t(fn), std::uint8_t(sub), std::uint8_t(ah));
         return "ok";
     }},
    {.command = "memmap",
     .usage = "memmap EAX EBX ECX EDX      # the Gen2 event map the next CRU 2/8 calls answer",
     .handler = [](MemoryControls &c, const ControlArgs &a, bool *ok) -> std::string {
         AsicModels *models = c.models;
         const bool memory = c.memory;
         unsigned long long v[4] = {};
         bool good = a.size() == 4;
         for (std::size_t i = 0; good && i < 4; ++i) good = word_number(a[i], 0xFFFFFFFFull, &v[i]);
         if (!good || !memory) {
             *ok = false;
             return good ? "the machine has no CRU memory model" : MAP_USAGE;
         }
         auto hold = models->cru.hold();
         CruMemory &m = models->memory;
         m.event_bits = std::uint32_t(v[0]);
         m.event_ebx = std::uint32_t(v[1]);
         m.event_ecx = std::uint32_t(v[2]);
         m.event_edx = std::uint32_t(v[3]);
         return "ok";
     }},
    {.command = "ecc",
     .usage = "ecc SLOT MODULE [EXTRA [NOCOUNT]]   # the firmware's next ECC answer, then a pulse of the ECC feature's line\n"
              "ecc                         # the ECC answers still queued (\"queued N\")",
     .handler = [](MemoryControls &c, const ControlArgs &a, bool *ok) -> std::string {
         Firmware &fw = *c.fw;
         AsicModels *models = c.models;
         const int line = c.line;
         // The bare form only reports the count, and is answered before the line check, so it
         // works on a machine without an ECC line.
         if (a.empty()) return "queued " + std::to_string(fw.ecc_answers_queued());
         unsigned long long v[4] = {};
         bool good = a.size() >= 2 && a.size() <= 4;
         for (std::size_t i = 0; good && i < a.size(); ++i) good = word_number(a[i], 255, &v[i]);
         if (!good) {
             *ok = false;
             return ECC_USAGE;
         }
         if (line < 0 || !models || !models->asic) {
             *ok = false;
             return "the machine has no ECC line";
         }
         // The answer is queued before the line moves, so that it is there for whatever reacts to
         // the change. A full queue returns without a pulse. EXTRA and NOCOUNT are 0 when left
         // out.
         if (!fw.queue_ecc_answer(
                 {1, 0, 0, 0, std::uint8_t(v[0]), std::uint8_t(v[1]), std::uint8_t(v[2]), std::uint8_t(v[3])})) {
             *ok = false;
             return "the ECC answer queue is full";
         }
         // a change marks the line: away and back
         auto hold = models->asic->hold();
         const bool level = (models->asic->read(line < 32 ? 64 : 96, 4) >> (line % 32)) & 1;
         models->asic->set_gpi(line, !level);
         // Puts back the level read above, so the line ends as it began, whichever level that was.
         models->asic->set_gpi(line, level);
         return "queued " + std::to_string(fw.ecc_answers_queued());
     }},
    {.command = "hotadd",
     .usage = "hotadd 0|7|22|159           # what dynamic_add_memory answers from now on",
     .handler = [](MemoryControls &, const ControlArgs &a, bool *ok) -> std::string {
         unsigned long long v = 0;
         // The value is compared after parsing, so "0x16" is accepted as 22.
         if (a.size() != 1 || !word_number(a[0], 255, &v) || (v != 0 && v != 7 && v != 22 && v != 159)) {
             *ok = false;
             return "usage: hotadd 0|7|22|159";
         }
         memadd_set_result(int(v));
         return "ok";
     }},
};

}  // namespace

void add_memory_controls(ControlServer &control, Firmware &fw, AsicModels *models, const nlohmann::json &profile) {
    // The ECC line is looked up once, here; later changes to the profile object have no effect on
    // the commands.
    control.add(kMemoryCommands, MemoryControls{&fw, models, models && models->has_memory, ecc_line(profile)});
}

}  // namespace sim
