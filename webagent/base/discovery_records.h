// The records of discovery that the working set and its files hold: the
// datagram, the record of an outside sender in discover.dat, and the type
// word's bits.
#pragma once
#include <cstddef>
#include <cstdint>

#include "webagent/base/working_set.h"

// UDP payload; numbers in our own order, addresses in network order.
struct __attribute__((packed)) KivoDiscoveryDatagram {
    uint32_t Type;
    uint32_t Update;
    uint32_t Interval;
    char Id[64];
    char Name[64];
    char ServerName[64];
    uint8_t ServerAddress[4];
    uint32_t ServerPort;
};
static_assert(sizeof(KivoDiscoveryDatagram) == 212);
static_assert(offsetof(KivoDiscoveryDatagram, Id) == 12);
static_assert(offsetof(KivoDiscoveryDatagram, Name) == 76);
static_assert(offsetof(KivoDiscoveryDatagram, ServerName) == 140);
static_assert(offsetof(KivoDiscoveryDatagram, ServerAddress) == 204);
static_assert(offsetof(KivoDiscoveryDatagram, ServerPort) == 208);

static_assert(offsetof(KivoDeviceEntry, Broadcast) == 212);
static_assert(offsetof(KivoDeviceEntry, Check) == 216);
static_assert(offsetof(KivoDeviceEntry, State) == 221);

// One sender outside every segment, as discover.dat keeps it.
struct __attribute__((packed)) KivoDiscoveryRecord {
    uint8_t Address[4];
    KivoDeviceEntry Entry;
};
static_assert(sizeof(KivoDiscoveryRecord) == 226);
static_assert(offsetof(KivoDiscoveryRecord, Entry) == 4);

constexpr uint32_t KIVO_DISCOVERY_SHORT_SIZE = 12;
constexpr uint32_t KIVO_DISCOVERY_FULL_SIZE = 212;

// Type word.
constexpr uint32_t KIVO_DISCOVERY_KIND_MASK = 0xFF;
constexpr uint32_t KIVO_DISCOVERY_SHORT = 1;
constexpr uint32_t KIVO_DISCOVERY_FULL = 2;
constexpr uint32_t KIVO_DISCOVERY_MAY_MASTER = 0x10000000;
constexpr uint32_t KIVO_DISCOVERY_MASTER = 0x20000000;
constexpr uint32_t KIVO_DISCOVERY_NEVER_MASTER = 0x40000000;
constexpr uint32_t KIVO_DISCOVERY_ANSWER = 0x80000000;

// Device states.
constexpr uint8_t KIVO_DEVICE_ONLINE = 1;
constexpr uint8_t KIVO_DEVICE_OFFLINE = 3;

// The master classification of a type word: 0 may become master, 1 master,
// 2 never master, 3 no master bits.
int VnlKivoInterpretType(uint32_t type);
