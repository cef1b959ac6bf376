// The event-log channel as the tools use it.
#include "evt_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "eventstr.h"
#include "platform/devio/devio.h"

namespace {
constexpr std::size_t TEXT_SIZE = 256;
}

// Folds the device's -1 and errno into one value, which callers compare with EVT_TOO_SMALL and the
// other results.
int EvtPassthrough(int fd, EvtRequest &q) {
    return devio_ioctl(fd, EVT_PASSTHROUGH, q.block.data()) == -1 ? errno : 0;
}

void EvtSetRead(EvtRequest &q, std::uint32_t number, std::uint32_t length, std::uint32_t room) {
    std::fill(q.block.begin(), q.block.end(), 0);
    q.info()->length = length;
    q.info()->choice = EVT_CHOICE_READ;
    q.info()->EvtNumber = number;
    q.entry()->Hdr.wEvtLength = static_cast<std::uint16_t>(room);
}

int EvtReadEntry(int fd, EvtRequest &q, std::uint32_t number, std::uint32_t block, std::uint32_t room,
                 std::uint32_t *skip_to, const char *too_small) {
    // Back to the small size, since an earlier entry may have grown the block.
    q.block.assign(block, 0);
    EvtSetRead(q, number, block, room);
    int r = EvtPassthrough(fd, q);
    if (r != EVT_TOO_SMALL) return r;
    // With this answer the header holds the length needed and the number of the entry found; both
    // are taken before the block is zeroed again.
    const std::uint32_t need = q.entry()->Hdr.wEvtLength;
    const std::uint32_t at = q.entry()->Hdr.dwEvtNumber;
    // A second request goes out just when it differs from the first: room 284 and an entry of 600
    // give a block of 616.
    if (need > room && sizeof(LOG_INFO) + need <= EVT_REQUEST_MAX) {
        q.block.assign(sizeof(LOG_INFO) + need, 0);
        EvtSetRead(q, number, static_cast<std::uint32_t>(q.block.size()), need);
        r = EvtPassthrough(fd, q);
        if (r != EVT_TOO_SMALL) return r;
    }
    // Asked for 3 and told of entry 4, the caller gets 4 to step over; a reported number below the
    // one asked cannot send a walk backwards.
    std::fputs(too_small, stderr);
    *skip_to = at >= number ? at : number;
    return EVT_TOO_SMALL;
}

std::string EvtEntryText(const EVT_LOG_ENTRY *e) {
    char text[TEXT_SIZE] = {};
    TranslateEventLogMessage(e, text, sizeof text);
    for (char *p = text; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) >= 0x80) *p = ' ';
    return text;
}

const char *EvtSeverityName(std::uint8_t severity) {
    switch (severity) {
    case EVT_SEV_INFO:
    case EVT_SEV_INFO2: return "Information";
    case EVT_SEV_REPAIRED: return "Repaired";
    case EVT_SEV_CAUTION: return "Caution";
    case EVT_SEV_CRITICAL: return "Critical";
    default: return "Unknown";
    }
}
