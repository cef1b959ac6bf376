// The memory protection tables of the data-table channel, built fresh from
// the memory kind's picture in the requesting process.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/data/health_data.h"
#include "vnl/tovek_records.h"

// All tables here are packed because their byte layout is the interface: ResMemDtAnswer casts the
// caller's buffer to them, and the assertions pin sizes and offsets. This one is 27 fields of 4
// bytes, 108 in all. Fields that ResMemGetConfig does not set, such as ulSupportsHotRemove, rely
// on the buffer being zeroed first.
struct __attribute__((packed)) RESMEM_CONFIG {
    std::uint32_t ulNumberModules, ulNumberCartridges, ulSupportsHotPlug, ulSupportsRAID, ulSupportsOnlineSpare,
        ulSupportsSingleBoardMirrored, ulConfiguredForRAID, ulConfiguredForOnlineSpare,
        ulConfiguredForSingleBoardMirrored, ulSupportsHotAdd, ulConfiguredForHotAdd, ulSupportsHotRemove,
        ulConfiguredForHotRemove, ulSupportsVerify, ulConfiguredForVerify, ulSupportsDelayAdd,
        ulConfiguredForDelayAdd, ulSupportsRIVRate, ulConfiguredForRIVRate, ulSupportsAlarmQuiet,
        ulConfiguredForAlarmQuiet, ulSupportsAdvancedEcc, ulConfiguredForAdvancedEcc, ulSupportsDualBoardMirrored,
        ulConfiguredForDualBoardMirrored, ulSupportsMirrored, ulConfiguredForMirrored;
};
static_assert(sizeof(RESMEM_CONFIG) == 108);
static_assert(offsetof(RESMEM_CONFIG, ulSupportsAdvancedEcc) == 84);

// Has no board number in front, unlike the cartridge and DIMM tables, so its first field must be
// zero before the filler runs: some paths leave it untouched.
struct __attribute__((packed)) RESMEM_STATUS {
    std::uint32_t ulMemorySubsystemStatus, ulMemoryOperatingSpeed, ulMemorySizeOS, ulMemorySizeResilient,
        ulMemorySizeTotal, ulAudioAlarmActive;
};
static_assert(sizeof(RESMEM_STATUS) == 24);

// ulCartID is both input and output: it selects the board and is returned with the answer. The
// filler leaves partName alone.
struct __attribute__((packed)) RESMEM_CARTRIDGE_CONFIG {
    std::uint32_t ulCartID, ulNumModules, ulNumLEDs;
    char partName[128];
    std::uint32_t ulMemorySizeOS, ulMemorySizeResilient, ulMemorySizeTotal;
};
static_assert(sizeof(RESMEM_CARTRIDGE_CONFIG) == 152);
static_assert(offsetof(RESMEM_CARTRIDGE_CONFIG, ulMemorySizeOS) == 140);

struct __attribute__((packed)) RESMEM_LED_STATUS {
    std::uint8_t ucType, ucColor, ucState, ucRef;
};

// Five fields and the eight reserved words put the LED count at 20 + 32 = 52; one LED slot follows
// it.
struct __attribute__((packed)) RESMEM_CART_STATUS {
    std::uint32_t ulCartID, ulCartStatus, ulRemovable, ulCartError, ulCartPIRN;
    std::uint32_t reserved[8];
    std::uint32_t ulNumLEDEntry;
    RESMEM_LED_STATUS LEDStatus;
};
static_assert(sizeof(RESMEM_CART_STATUS) == 60);
static_assert(offsetof(RESMEM_CART_STATUS, ulNumLEDEntry) == 52);

// The 38 key bytes leave the following integers off their natural alignment. Without packing,
// padding would move ulFormFactor from offset 54 of the DIMM table to 56.
struct __attribute__((packed)) RESMEM_DIMM_INFO {
    std::uint8_t keyBytes[38];
    std::uint32_t ulFormFactor, ulMemType, ulSize, ulSpeed, ulTechnology, ulBanks, ulWidth, ulEcc, ulCASLatency;
    char partNumber[32];
    std::uint32_t ulValidSPD;
    std::uint8_t spd[256];
};
// ulCartID and ulModuleID must stay the first two fields, since ResMemDtAnswer writes them at byte
// offsets 0 and 4 without using the type.
struct __attribute__((packed)) RESMEM_DIMM_CONFIG {
    std::uint32_t ulCartID, ulModuleID, ulNumLEDs, ulPresent;
    RESMEM_DIMM_INFO dimmInfo;
};
static_assert(sizeof(RESMEM_DIMM_CONFIG) == 382);
static_assert(offsetof(RESMEM_DIMM_CONFIG, dimmInfo) + offsetof(RESMEM_DIMM_INFO, ulFormFactor) == 54);
static_assert(offsetof(RESMEM_DIMM_CONFIG, dimmInfo) + offsetof(RESMEM_DIMM_INFO, ulValidSPD) == 122);

// Starts with the same two keys as the DIMM configuration, for the same reason.
struct __attribute__((packed)) RESMEM_DIMM_STATUS {
    std::uint32_t ulCartID, ulModuleID, ulBankID, ulStatus;
    std::uint32_t reserved[8];
    std::uint32_t ulNumLEDEntry;
    RESMEM_LED_STATUS LEDStatus;
};
static_assert(sizeof(RESMEM_DIMM_STATUS) == 56);

// The fillers: 0 when the answer is to be copied out, 1 refused.
int ResMemGetConfig(HEALTH_DATA *hd, RESMEM_CONFIG *a);
// Expects a zeroed table, as a firmware call that fails leaves the status field unwritten.
int ResMemGetStatus(HEALTH_DATA *hd, RESMEM_STATUS *a);
// Needs ulCartID set on entry.
int ResMemGetCartridgeConfig(HEALTH_DATA *hd, RESMEM_CARTRIDGE_CONFIG *a);
int ResMemGetCartridgeStatus(HEALTH_DATA *hd, RESMEM_CART_STATUS *a);
// Needs both ulCartID and ulModuleID set on entry, as does ResMemGetDimmStatus.
int ResMemGetDimmConfig(HEALTH_DATA *hd, RESMEM_DIMM_CONFIG *a);
// Not a pure read: it also stores the module's presence in the shared picture.
int ResMemGetDimmStatus(HEALTH_DATA *hd, RESMEM_DIMM_STATUS *a);

// The channel's entry for types 1700-1707: selects the board and module,
// prepares the answer and runs the filler; 0 done with `*size` set.
int ResMemDtAnswer(HEALTH_DATA *hd, const MGMTINFO_INPUT *in, std::uint8_t *item, std::uint32_t *size);
