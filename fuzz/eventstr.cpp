// Event-log entries into the event text library (the build linked decides
// the tools', the event-log daemon's or the health agent's copy): the entry
// as a reader of the log holds it (its own length, the header at least), the
// IPMI form of the same bytes, and texts cut by small buffers.
#include <algorithm>
#include <cstring>
#include <vector>

#include "eventstr.h"
#include "fuzz/fuzz_support.h"

namespace {

void translate_into(uint32_t cap, const std::vector<uint8_t> &entry) {
    std::vector<char> out(cap);
    TranslateEventLogMessage(reinterpret_cast<const EVT_LOG_ENTRY *>(entry.data()), out.data(), cap);
    if (cap && !std::memchr(out.data(), '\0', cap)) __builtin_trap();   // always terminated
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > FUZZ_MAX_LEN) return 0;
    // The log's reader holds wEvtLength bytes, and the header in any case.
    EVT_HEADER hdr{};
    std::memcpy(&hdr, data, std::min(size, sizeof hdr));
    std::size_t held = std::max<std::size_t>({size, EVT_HEADER_SIZE, hdr.wEvtLength});
    std::vector<uint8_t> entry(data, data + size);
    entry.resize(held, 0);
    translate_into(512, entry);
    translate_into(1 + (uint32_t)(size % 48), entry);

    // The IPMI form: no length in the header, the size of the entry given.
    std::vector<uint8_t> ipmi(data, data + size);
    if (ipmi.size() >= sizeof(EVT_IPMI_HEADER)) {
        char text[512];
        TranslateIPMIEventMessage(reinterpret_cast<const EVT_IPMI_LOG_ENTRY *>(ipmi.data()), text, sizeof text,
                                  (uint32_t)ipmi.size());
    }
    // Class and code with a data part of the rest.
    if (size >= 4) {
        std::vector<uint8_t> rest(data + 4, data + size);
        char text[512];
        uint16_t cls = (uint16_t)(data[0] | data[1] << 8), code = (uint16_t)(data[2] | data[3] << 8);
        TranslateEventToMessage(cls, code, reinterpret_cast<const EVT_FREE_FORM *>(rest.data()), text, sizeof text,
                                (uint32_t)rest.size());
    }
    return 0;
}
