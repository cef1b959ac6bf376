// Device accessors, services-table installation and the blowout check.
#include "driver/hw/devaccess.h"

#include <cstring>

#include "driver/data/health_data.h"
#include "driver/os/osptrs.h"

namespace {

volatile void *va(std::uint32_t addr) { return reinterpret_cast<volatile void *>(static_cast<std::uintptr_t>(addr)); }
// Taking the port number through a pointer lets the I/O accessors share the signature of the
// memory-mapped ones, so IICInitTransferPointers can install either set.
std::uint16_t port_of(std::uint32_t addr) { return *reinterpret_cast<const std::uint16_t *>(static_cast<std::uintptr_t>(addr)); }

// The hold-time window: seconds since the last call are added up; due when
// they reach `period` (the sum then starts again). Without the seconds
// clock the window never runs out.
bool hold_reached(std::uint32_t period, std::uint32_t *last, std::uint32_t *elapsed) {
    if (period == 0) return false;
    std::uint32_t now = 0;
    if (!OSPtrs.GetTimeSecResolution || OSPtrs.GetTimeSecResolution(&now) != 0) return false;
    bool due = false;
    // Zero in *last means no start time yet, so this call just records one. Period 600 with 590
    // added up and 15 seconds since the last call gives 605: due, and the sum restarts at 0.
    if (*last != 0) {
        *elapsed += now - *last;
        if (*elapsed >= period) {
            *elapsed = 0;
            due = true;
        }
    } else {
        *elapsed = 0;
    }
    *last = now;
    return due;
}

}  // namespace

// Without a service a read gives all ones in its own width, and a write is dropped.
std::uint8_t ReadByteMemMappedDevice(std::uint32_t a) { return OSPtrs.InByteMem ? OSPtrs.InByteMem(va(a)) : 0xFF; }
std::uint16_t ReadWordMemMappedDevice(std::uint32_t a) { return OSPtrs.InWordMem ? OSPtrs.InWordMem(va(a)) : 0xFFFF; }
std::uint32_t ReadDwordMemMappedDevice(std::uint32_t a) {
    return OSPtrs.InDwordMem ? OSPtrs.InDwordMem(va(a)) : 0xFFFFFFFFu;
}
void WriteByteMemMappedDevice(std::uint32_t a, std::uint8_t v) { if (OSPtrs.OutByteMem) OSPtrs.OutByteMem(va(a), v); }
void WriteWordMemMappedDevice(std::uint32_t a, std::uint16_t v) { if (OSPtrs.OutWordMem) OSPtrs.OutWordMem(va(a), v); }
void WriteDwordMemMappedDevice(std::uint32_t a, std::uint32_t v) { if (OSPtrs.OutDwordMem) OSPtrs.OutDwordMem(va(a), v); }

std::uint8_t ReadByteIOMappedDevice(std::uint32_t a) { return OSPtrs.InByte ? OSPtrs.InByte(port_of(a)) : 0xFF; }
std::uint16_t ReadWordIOMappedDevice(std::uint32_t a) { return OSPtrs.InWord ? OSPtrs.InWord(port_of(a)) : 0xFFFF; }
std::uint32_t ReadDwordIOMappedDevice(std::uint32_t a) {
    return OSPtrs.InDword ? OSPtrs.InDword(port_of(a)) : 0xFFFFFFFFu;
}
void WriteByteIOMappedDevice(std::uint32_t a, std::uint8_t v) { if (OSPtrs.OutByte) OSPtrs.OutByte(port_of(a), v); }
void WriteWordIOMappedDevice(std::uint32_t a, std::uint16_t v) { if (OSPtrs.OutWord) OSPtrs.OutWord(port_of(a), v); }
void WriteDwordIOMappedDevice(std::uint32_t a, std::uint32_t v) { if (OSPtrs.OutDword) OSPtrs.OutDword(port_of(a), v); }

// Replaces the whole table by value, so the caller's copy may go away afterwards; null keeps the
// services already in place.
void InitFuncPointers(const OSUTILITYHANDLERS *table) {
    if (table) std::memcpy(&OSPtrs, table, sizeof OSPtrs);
}

// The top two bits pick the scale: 0x85 is 5 x 100 = 500. A count of 0 gives 0, which hold_reached
// treats as never due.
std::uint32_t BlowoutDecodeMultiplier(std::uint8_t code) {
    static constexpr std::uint32_t scale[4] = {1, 10, 100, 1000};
    return (code & 0x3F) * scale[code >> 6];
}

// A state machine driven by repeated calls: requests move idle to on, their end moves on to hold,
// and the hold time leads back to idle. In that cycle 1 is returned when the blowout starts and
// when the hold ends.
std::uint32_t BlowoutCheckState(HEALTH_DATA *hd) {
    if (!hd) return 0;
    std::memset(hd->ucZoneActionCache, 0, sizeof hd->ucZoneActionCache);
    switch (hd->ucBlowoutMode) {
    case BLOWOUT_IDLE:
        if (hd->ulBlowoutRequests != 0 && !hd->ucBlowoutActive) {
            hd->ucBlowoutActive = 1;
            hd->ucBlowoutMode = BLOWOUT_ON;
            return 1;
        }
        return 0;
    case BLOWOUT_ON:
        if (hd->ulBlowoutRequests == 0 && hd->ucBlowoutActive) {
            std::uint32_t now = 0;
            if (OSPtrs.GetTimeSecResolution && OSPtrs.GetTimeSecResolution(&now) == 0) {
                // The hold is timed from here, and clearing the sum keeps seconds from an earlier
                // hold out of it.
                hd->ulBlowoutTimeStamp = now;
                hd->ulBlowoutElapsed = 0;
            }
            hd->ucBlowoutMode = BLOWOUT_HOLD;
        }
        return 0;
    case BLOWOUT_HOLD:
        if (hd->ulBlowoutRequests != 0) {
            // ucBlowoutActive is still set, so a request during the hold resumes without reporting
            // a new start.
            hd->ucBlowoutMode = BLOWOUT_ON;
            return 0;
        }
        if (hd->ucBlowoutInfo == 0) hd->ucBlowoutInfo = BLOWOUT_DEFAULT_HOLD;
        if (hold_reached(BlowoutDecodeMultiplier(hd->ucBlowoutInfo), &hd->ulBlowoutTimeStamp, &hd->ulBlowoutElapsed)) {
            hd->ucBlowoutActive = 0;
            hd->ucBlowoutMode = BLOWOUT_IDLE;
            return 1;
        }
        return 0;
    case BLOWOUT_EVERY_POLL:
        return 1;
    case BLOWOUT_CHIP:
        // This mode has no hold: it asks for a pass on each call while requests remain and clears
        // the active flag once they are gone.
        if (hd->ulBlowoutRequests != 0) return 1;
        hd->ucBlowoutActive = 0;
        return 0;
    default:
        return 0;
    }
}
