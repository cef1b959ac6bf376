// What user programs share with the system management driver tovek: its
// device nodes and channels, and the worker commands valid on every node.
#pragma once
#include <cstddef>
#include <cstdint>

// Channels of the driver instance, one per device node.
enum tovek_channel : std::uint32_t {
    TOVEK_CHAN_ASR = 1,       // /dev/wdrec
    TOVEK_CHAN_ECC = 2,       // /dev/memfault
    TOVEK_CHAN_SYSST = 3,     // /dev/sysst
    TOVEK_CHAN_MCHK = 4,      // /dev/mchk
    TOVEK_CHAN_IMLX = 6,      // /dev/imlx
    TOVEK_CHAN_HWTBL = 8,     // /dev/hwtbl
    TOVEK_CHAN_NVFW = 10,     // /dev/nvfw
};

// Worker commands, valid on any node.
constexpr int TOVEK_KTHREAD_INFO = 0x564E4C01;
constexpr int TOVEK_KTHREAD_INIT = 0x564E4C02;
constexpr int TOVEK_KTHREAD_RUN = 0x564E4C03;
constexpr int TOVEK_KTHREAD_TERM = 0x564E4C04;
constexpr int TOVEK_MCA_INIT = 0x564E4C05;
constexpr int TOVEK_MCA_RUN = 0x564E4C06;
constexpr int TOVEK_KTHREAD_PAUSE = 0x564E4C07;
constexpr int TOVEK_KTHREAD_RESUME = 0x564E4C08;
constexpr int TOVEK_ECC_THRESHOLD_GET = 0x564E4C09;
constexpr int TOVEK_ECC_THRESHOLD_SET = 0x564E4C0A;
constexpr bool tovek_is_worker_command(int cmd) {
    return cmd >= TOVEK_KTHREAD_INFO && cmd <= TOVEK_ECC_THRESHOLD_SET;
}

// The worker daemon's description of itself, in and out of commands 01 and 02.
struct KTHREAD_INFO {
    std::uint32_t ulTimeOffset;   // in: seconds added to the kernel's clock; out: processor count
    std::uint32_t ulFlags;
    char AssetTag1[30];
    char AssetTag3[45];
    std::uint8_t reserved1;
    std::uint16_t usPollPeriod;
    std::uint16_t reserved2;
};
static_assert(sizeof(KTHREAD_INFO) == 88);
static_assert(offsetof(KTHREAD_INFO, AssetTag1) == 8);
static_assert(offsetof(KTHREAD_INFO, AssetTag3) == 38);
static_assert(offsetof(KTHREAD_INFO, usPollPeriod) == 84);
