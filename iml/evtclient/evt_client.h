// The event-log channel as the tools use it: one request block (head and
// entry), the pass-through call, a read that grows its buffer once to the
// length the driver reports, and an entry's printable text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vnl/tovek_records.h"

// What the data-table device answers for the event log.
struct EVENTLOGHEADER {
    std::uint8_t ucLogType;
    std::uint8_t ucDataAvailable;
    std::uint8_t ucNumSupportedByChassis;
};

// One event-log request: head and entry in a zeroed block.
struct EvtRequest {
    std::vector<std::uint8_t> block;
    explicit EvtRequest(std::size_t size) : block(size, 0) {}
    LOG_INFO *info() { return reinterpret_cast<LOG_INFO *>(block.data()); }
    EVT_LOG_ENTRY *entry() { return reinterpret_cast<EVT_LOG_ENTRY *>(block.data() + sizeof(LOG_INFO)); }
    std::uint32_t room() const { return static_cast<std::uint32_t>(block.size() - sizeof(LOG_INFO)); }
};

// The most the channel takes: the head and the longest entry a 16-bit length gives.
constexpr std::uint32_t EVT_REQUEST_MAX = sizeof(LOG_INFO) + 0xFFFF;

// The driver's result: 0, or the error number of a failed call.
int EvtPassthrough(int fd, EvtRequest &q);

// Makes q a read of the entry at or after `number`: the head claims
// `length` bytes, the entry `room`.
void EvtSetRead(EvtRequest &q, std::uint32_t number, std::uint32_t length, std::uint32_t room);

// Reads the entry at or after `number` into q (`block` bytes, `room` for the
// entry). A buffer too small is grown once to the length the driver
// reports; that read failing too, or a length beyond the channel, writes
// `too_small` to standard error and leaves *skip_to at the entry to step
// over. Never the same request twice.
int EvtReadEntry(int fd, EvtRequest &q, std::uint32_t number, std::uint32_t block, std::uint32_t room,
                 std::uint32_t *skip_to, const char *too_small);

// Walks the log from entry `start`: read(n, &skip_to) reads the entry at or
// after n into q (as EvtReadEntry) and each(entry) takes every entry read;
// an entry the buffer stays too small for is stepped over. The walk ends at
// the end of the log, after entry 0xFFFFFFFF, or at any other answer: then
// false. *reached: the number it ended at (0 when the log held nothing).
template <class Read, class Each>
bool EvtWalkLog(EvtRequest &q, std::uint32_t start, Read read, Each each, std::uint32_t *reached) {
    std::uint32_t n = start;
    bool ok = true;
    for (;;) {
        std::uint32_t skip_to = n;
        const int r = read(n, &skip_to);
        if (r == EVT_OK) {
            const EVT_LOG_ENTRY *e = q.entry();
            if (e->Hdr.dwEvtNumber > n) n = e->Hdr.dwEvtNumber;
            each(e);
        } else if (r == EVT_TOO_SMALL) {
            n = skip_to;
        } else {
            ok = r == EVT_NO_MORE;
            break;
        }
        if (n == 0xFFFFFFFF) break;
        ++n;
    }
    if (reached) *reached = n;
    return ok;
}

// The entry's text, with every byte outside printable ASCII a blank.
std::string EvtEntryText(const EVT_LOG_ENTRY *e);

// "Information", "Repaired", "Caution", "Critical" or "Unknown".
const char *EvtSeverityName(std::uint8_t severity);
