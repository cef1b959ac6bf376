// Requests of the outside event-log driver's device /dev/vnlevt, shared by
// the event-log daemon and the driver's stand-in. Native byte order.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int VNLEVT_THREAD_INFO = 0x564E4C01;   // imlxd_wait_arg; succeeds before the daemon forks
constexpr int VNLEVT_WAIT_EVENT = 0x564E4C02;    // imlxd_wait_arg; blocks until an entry or a stop
constexpr int VNLEVT_STOP = 0x564E4C03;          // a 32-bit word, not filled; every waiter returns

constexpr std::uint32_t VNLEVT_DEBUG = 0x10000;  // ulUserFlags: set by a daemon run with -d
constexpr std::uint32_t VNLEVT_SHUTDOWN = 0x10;  // ulUserFlags: set by the driver, the daemon is to stop
constexpr std::uint32_t VNLEVT_BUFFER_SIZE = 256;

struct imlxd_wait_arg {
    std::uint32_t ulUserFlags;
    std::uint32_t ulSize;      // bytes of the buffer
    std::uint32_t pBuffer;     // user address of the buffer, which receives one EVT_LOG_ENTRY
};
static_assert(sizeof(imlxd_wait_arg) == 12);
static_assert(offsetof(imlxd_wait_arg, pBuffer) == 8);
