// Stand-in for the outside event-log driver that the system management
// driver hands its log handler and every log change to. It publishes the
// two weak entries, keeps the registered handler, and records each call
// (also in the journal, kind "imlx"); the changes also go to the queue of
// its device /dev/vnlevt (imlx_events.h).
//
// `imlx/` — the stand-in module of the outside event-log driver: it keeps the log handler the driver
// registers and records every forwarded change (journal kind `imlx`). Its device `/dev/vnlevt`
// (`simkernel/vnlevt_node.*`, requests in `include/vnl/vnlevt.h`) hands the event-log daemon the
// appended, modified and re-marked entries from the daemon's registration on, in a bounded queue
// (`imlx/imlx_events.h`); a stop wakes every waiter.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

using ImlxLogHandler = int (*)(int choice, int match, std::uint32_t number, void *entry);

struct ImlxForward {
    std::uint32_t words[4];            // 1, forward code, match code, event number
    std::vector<std::uint8_t> entry;   // the entry's first wEvtLength bytes, at most 256
};

// The handler registered now (null when none), and what was forwarded so far.
ImlxLogHandler imlx_handler();
std::vector<ImlxForward> imlx_forwards();
std::vector<std::string> imlx_registrations();   // "register" and "deregister", in order
void imlx_clear();

}  // namespace sim
