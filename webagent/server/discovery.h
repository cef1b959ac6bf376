// Discovery between instances on one network: the datagrams, the monitor
// that enters them in the segments' device tables, the broadcaster that
// sends them and ages the tables, and the notifier that reports a segment
// to its management servers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "webagent/base/discovery_records.h"
#include "webagent/base/working_set.h"

struct HTTPClientPacket;

// Option bits of ConnectUdpPort.
constexpr uint32_t KIVO_UDP_REUSE = 0x4;
constexpr uint32_t KIVO_UDP_BROADCAST = 0x20;

// Opens and binds a UDP socket on WBEMPort when *socket is -1; `index` is a
// host address index, or -1 for any address.
int ConnectUdpPort(KIVOWorkingSet *workingSet, int *socket, int index, uint32_t options);

// The monitor thread, and its work for one received datagram (`from` in
// network order).
void KIVOActiveDiscoveryMonitor(void *workingSet);
void VnlKivoEnterDiscoveryDatagram(KIVOWorkingSet *workingSet, uint32_t from, const uint8_t *data, int length);
// Enters an outside sender's datagram in discover.dat of the data directory.
void VnlKivoUpdateDiscoveryRecord(KIVOWorkingSet *workingSet, uint32_t from, const uint8_t *data, int length);

// The broadcaster's counters, one of each per host address.
struct KivoBroadcasterState {
    uint32_t *Ticks;
    uint32_t *Kind;
    uint32_t *SendCountdown;
    uint32_t *NotifyCountdown;
    uint32_t *SmallestInterval;
    bool Active;  // active at least once
};

// One second of the broadcaster; false when it is not active.
bool KIVOBroadcasterTick(KIVOWorkingSet *workingSet, KivoBroadcasterState *state);
void KIVOBroadcaster(void *workingSet);

// One discovery pass of segment `index`; every reference may be null.
void VnlKivoBroadcastAndNotifyServer(KIVOWorkingSet *workingSet, uint32_t *ticks, uint32_t *notifyCountdown,
                                     uint32_t *sendCountdown, uint32_t *smallestInterval, uint32_t kind,
                                     uint32_t index, const char *label, uint32_t value1, uint32_t value2,
                                     int wait);

void KIVONotifier(void *workingSet);
// Builds the report body of segment `index` into `buffer`; its length.
std::size_t VnlKivoBuildNotifyBody(KIVOWorkingSet *workingSet, uint32_t index, uint32_t smallestInterval,
                                   char *buffer, std::size_t size);
int SendDiscoveryProgress(HTTPClientPacket *client);

char *CreateUrlTarget(char *text, uint32_t address, uint32_t port);
char *FormatString(char *text, const char *format, uint32_t value);

constexpr uint32_t KIVO_NOTIFY_BUFFER_SIZE = 48128;
