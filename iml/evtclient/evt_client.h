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

// The entry's text, with every byte outside printable ASCII a blank.
std::string EvtEntryText(const EVT_LOG_ENTRY *e);

// "Information", "Repaired", "Caution", "Critical" or "Unknown".
const char *EvtSeverityName(std::uint8_t severity);
