// Management servers: per host address a list of the stations that hear
// about the devices this server discovers, each with a registration state.
#pragma once
#include <cstddef>
#include <cstdint>

struct KIVOWorkingSet;

struct __attribute__((packed)) EventNotification {
    EventNotification *Next;
    char HostName[64];       // no NUL when 64 characters long
    uint8_t IpAddress[4];    // network order
    uint16_t IpPort;
    char *Url;
    uint32_t Flags;          // 0x1 listed
    char *Registration;      // "server=<state>" among ';'-separated entries
    uint32_t Time;
    uint32_t Status;         // HTTP status of the last notification
};
static_assert(sizeof(EventNotification) == 94);
static_assert(offsetof(EventNotification, IpAddress) == 68);
static_assert(offsetof(EventNotification, Url) == 74);
static_assert(offsetof(EventNotification, Registration) == 82);
static_assert(offsetof(EventNotification, Status) == 90);

constexpr uint32_t KIVO_SERVER_LISTED = 0x1;
// The state text lives in the room after the record (made by the add below).
constexpr uint32_t KIVO_SERVER_OWN_TEXT = 0x100;
// Management servers a host address keeps.
constexpr uint32_t KIVO_SERVER_LIMIT = 256;

// 1 when the server became listed by this call.
int VnlKivoAddManagementServer(KIVOWorkingSet *workingSet, uint32_t index, const char *hostName, uint32_t address,
                               uint32_t port, int update);
// 1 when a pending server became unregistered.
int VnlKivoUnRegisterManagementServer(KIVOWorkingSet *workingSet, uint32_t index, const char *hostName,
                                      uint32_t address, uint32_t port);
// Sets the state of the first server of the segment with that address and
// port; a word over 30 characters is cut there.
void ModifyManagementServer(KIVOWorkingSet *workingSet, uint32_t index, uint32_t address, uint32_t port,
                            const char *state);
// 1 when the host name is not empty.
int VerifyManagementServer(KIVOWorkingSet *workingSet, const char *hostName, uint32_t address, uint32_t port);
// Replaces the "server=" entry of the record's state text; the caller holds
// critical section 2. A reader without the lock always finds a whole text.
void VnlKivoSetServerState(KIVOWorkingSet *workingSet, EventNotification *server, const char *state);
// 1 when the state text holds "server=<state>" (case ignored).
int VnlKivoServerStateIs(const EventNotification *server, const char *state);
