// zorvasmxl's memory model: boards and DIMMs from SMBIOS and the ROM's CRU
// memory service, their status and sizes, memory events turned into IML
// entries, and the resilient-memory data-table answers.
#pragma once
#include <cstdint>

#include "mpdriver/zorvasmxl/zorvasmxl_health.h"

namespace zorvasmxl {

// The packed _RESMEM_ records are the types that the MemoryGet functions below take by pointer.
// The size asserts catch a field that is added, dropped or resized, but not two equal-sized fields
// that change places, so field order has to be kept by hand. This record is 27 words of 32 bits,
// 27 * 4 = 108 bytes.
struct ZORV_PACKED _RESMEM_CONFIG {
    std::uint32_t ulNumberModules, ulNumberCartridges, ulSupportsHotPlug, ulSupportsRAID, ulSupportsOnlineSpare,
        ulSupportsSingleBoardMirrored, ulConfiguredForRAID, ulConfiguredForOnlineSpare,
        ulConfiguredForSingleBoardMirrored, ulSupportsHotAdd, ulConfiguredForHotAdd, ulSupportsHotRemove,
        ulConfiguredForHotRemove, ulSupportsVerify, ulConfiguredForVerify, ulSupportsDelayAdd,
        ulConfiguredForDelayAdd, ulSupportsRIVRate, ulConfiguredForRIVRate, ulSupportsAlarmQuiet,
        ulConfiguredForAlarmQuiet, ulSupportsAdvancedEcc, ulConfiguredForAdvancedEcc, ulSupportsDualBoardMirrored,
        ulConfiguredForDualBoardMirrored, ulSupportsMirrored, ulConfiguredForMirrored;
};
static_assert(sizeof(_RESMEM_CONFIG) == 108);

struct ZORV_PACKED _RESMEM_STATUS {
    std::uint32_t ulMemorySubsystemStatus, ulMemoryOperatingSpeed, ulMemorySizeOS, ulMemorySizeResilient,
        ulMemorySizeTotal, ulAudioAlarmActive;
};
static_assert(sizeof(_RESMEM_STATUS) == 24);

// Three words, a 128-byte name and three more words give 12 + 128 + 12 = 152 bytes.
struct ZORV_PACKED _RESMEM_CARTRIDGE_CONFIG {
    std::uint32_t ulCartID, ulNumModules, ulNumLEDs;
    char partName[128];
    std::uint32_t ulMemorySizeOS, ulMemorySizeResilient, ulMemorySizeTotal;
};
static_assert(sizeof(_RESMEM_CARTRIDGE_CONFIG) == 152);

// The reserved words hold the LED fields at their offsets: 20 bytes of values, 32 reserved, then
// the LED count at offset 52 and four LED bytes at 56.
struct ZORV_PACKED _RESMEM_CART_STATUS {
    std::uint32_t ulCartID, ulCartStatus, ulRemovable, ulCartError, ulCartPIRN;
    std::uint32_t reserved[8];
    std::uint32_t ulNumLEDEntry;
    std::uint8_t LEDStatus[4];
};
static_assert(sizeof(_RESMEM_CART_STATUS) == 60);

// Packing matters here, because the 38 key bytes leave every later word off a 4-byte boundary:
// ulFormFactor sits at offset 38, where natural alignment would move it to 40. The record has no
// assert of its own; its 366 bytes are checked through _RESMEM_DIMM_CONFIG.
struct ZORV_PACKED _RESMEM_DIMM_INFO {
    std::uint8_t keyBytes[38];
    std::uint32_t ulFormFactor, ulMemType, ulSize, ulSpeed, ulTechnology, ulBanks, ulWidth, ulEcc, ulCASLatency;
    char partNumber[32];
    std::uint32_t ulValidSPD;
    std::uint8_t spd[256];
};

struct ZORV_PACKED _RESMEM_DIMM_CONFIG {
    std::uint32_t ulCartID, ulModuleID, ulNumLEDs, ulPresent;
    _RESMEM_DIMM_INFO dimmInfo;
};
// 16 bytes of words plus the 366-byte dimmInfo make 382.
static_assert(sizeof(_RESMEM_DIMM_CONFIG) == 382);

struct ZORV_PACKED _RESMEM_DIMM_STATUS {
    std::uint32_t ulCartID, ulModuleID, ulBankID, ulStatus;
    std::uint32_t reserved[8];
    std::uint32_t ulNumLEDEntry;
    std::uint8_t LEDStatus[4];
};
static_assert(sizeof(_RESMEM_DIMM_STATUS) == 56);

// The highest DIMM slot looked at (records are indexed by slot, 0 unused).
constexpr std::uint32_t ZORV_MAX_SLOT = 32;
// How long a data-table answer waits for a start in progress (microseconds).
constexpr std::uint32_t ZORV_MEMORY_WAIT_USEC = 900u * 1000000u;

int InitializeMemory(HEALTH_DATA *hd);
void MemoryProcessEventsFor(HEALTH_DATA *hd);
std::uint32_t ProcessSingleMemoryEvent(HEALTH_DATA *hd, const CMN_REGISTERS *event);
int GetMemoryConfig(HEALTH_DATA *hd);
void GetMemoryStatus(HEALTH_DATA *hd);
void InitializeBoardStatus(HEALTH_DATA *hd);
std::uint32_t FindBoardMirror(std::uint32_t board);
void UpdateSPDByte(HEALTH_DATA *hd, std::uint32_t word1, std::uint32_t word2);
std::uint32_t GetSpecificSPDInfo(HEALTH_DATA *hd, std::uint32_t board, std::uint32_t slot, int field);
int WaitForMemoryInit(HEALTH_DATA *hd);
int GenCRUGetEvent(CMN_REGISTERS *block);

int MemoryGetConfig(HEALTH_DATA *hd, _RESMEM_CONFIG *r);
int MemoryGetStatus(HEALTH_DATA *hd, _RESMEM_STATUS *r);
int MemoryGetBoardConfig(HEALTH_DATA *hd, _RESMEM_CARTRIDGE_CONFIG *r);
int MemoryGetBoardStatus(HEALTH_DATA *hd, _RESMEM_CART_STATUS *r);
int MemoryGetDimmConfig(HEALTH_DATA *hd, _RESMEM_DIMM_CONFIG *r);
int MemoryGetDimmStatus(HEALTH_DATA *hd, _RESMEM_DIMM_STATUS *r);

// The data-table memory types (1700-1712): -1 when the type is not one.
int MemoryDataTable(HEALTH_DATA *hd, const MGMTINFO_INPUT *in, void *output, std::uint32_t out_len);


}  // namespace zorvasmxl
