// The start-up block a host fills for each web agent instance, as the host
// and libvnlkivo.so share it (native i386 layout, packed).
#pragma once
#include <cstddef>
#include <cstdint>

// StartupFlags bits.
constexpr uint32_t KIVO_STARTUP_TRY_PRIMARY = 0x02;     // also try 2301 with a range of its own
constexpr uint32_t KIVO_STARTUP_ALTERNATE = 0x04;       // 49501-49600, no primary port
constexpr uint32_t KIVO_STARTUP_HIDDEN_EXTENSIONS = 0x08;
constexpr uint32_t KIVO_STARTUP_SECONDARY = 0x20;       // no configuration record of its own
constexpr uint32_t KIVO_STARTUP_OVERRIDE = 0x40;        // host name and address below

struct __attribute__((packed)) KIVOStartupBlock {
    uint32_t Size;                  // 1579
    uint32_t StartupFlags;
    char KIVOName[260];
    char WBEMDirectory[256];
    char ExtensionBase[256];
    char DebugOptions[256];
    uint16_t PrimaryPort;
    uint16_t FirstPort;
    uint16_t LastPort;
    uint8_t RecordText[16];
    uint8_t RecordByte;
    char HostNameOverride[260];
    char AddressOverride[260];
};

static_assert(sizeof(KIVOStartupBlock) == 1579);
static_assert(offsetof(KIVOStartupBlock, KIVOName) == 8);
static_assert(offsetof(KIVOStartupBlock, WBEMDirectory) == 268);
static_assert(offsetof(KIVOStartupBlock, ExtensionBase) == 524);
static_assert(offsetof(KIVOStartupBlock, DebugOptions) == 780);
static_assert(offsetof(KIVOStartupBlock, PrimaryPort) == 1036);
static_assert(offsetof(KIVOStartupBlock, RecordText) == 1042);
static_assert(offsetof(KIVOStartupBlock, RecordByte) == 1058);
static_assert(offsetof(KIVOStartupBlock, HostNameOverride) == 1059);
static_assert(offsetof(KIVOStartupBlock, AddressOverride) == 1319);
