// The memory protection kind: the resilient-memory feature's picture of
// boards and modules from the firmware's CRU memory calls and SMBIOS, its
// events (fetched through the event map, or handed on by the generic
// interrupt as event records) turned into IML entries, the capacities, and
// memory hot-add.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/data/health_data.h"
#include "driver/features/composers.h"
#include "driver/features/ftrhnd.h"

// Sizes Board[] in MEMPRIVDATA. One more board adds 34 + 16 * 294 + 18 = 4756 bytes to the
// picture, which must still fit the private area checked by the assertion on MEM_PRIV_OFFSET.
constexpr int MEM_MAX_BOARDS = 5;
constexpr int MEM_MAX_DIMMS = 16;

// Packed, so ulValidSPD lies at offset 34 and is not aligned. Reach the fields through the struct
// or memcpy, not through a std::uint32_t pointer.
struct __attribute__((packed)) DIMMPRIVDATA {
    // Counts from 1 within the board: Dimm[1] holds module 2.
    std::uint32_t ulDimmNumber;
    std::uint32_t ulSize;
    std::uint16_t usSpeed;
    std::uint16_t usWidth;
    std::uint8_t ucBank;
    std::uint8_t ucFormFactor;
    std::uint8_t ucMemType;
    std::uint8_t ucPartNumber[16];
    std::uint8_t bInUse;
    std::uint8_t bDimmPresent;
    std::uint8_t bReachedEccThreshold;
    std::uint32_t ulValidSPD;
    std::uint8_t spd[256];
};
static_assert(sizeof(DIMMPRIVDATA) == 294);

struct __attribute__((packed)) BOARDPRIVDATA {
    // The firmware's number, not the index into Board[]. Numbering starts at 0 or 1 depending on
    // the location in the first SMBIOS board record, so a reported number has to be translated
    // with FindIndexForCartridgeNumber.
    std::uint32_t ulBoardNumber;
    std::uint8_t bBoardPresent;
    std::uint8_t ucDataAvailable;
    std::uint32_t ulMemorySizeTotal;
    std::uint32_t ulMemorySizeResilient;
    std::uint32_t ulMemorySizeInUse;
    std::uint32_t ulMemorySizeHotAdded;
    std::uint32_t ulBoardStatus;
    std::uint32_t ulMaximumCapacity;
    std::uint32_t ulNumberOfSockets;
    DIMMPRIVDATA Dimm[MEM_MAX_DIMMS];
    std::uint8_t ucLoggedBits;
    std::uint8_t ucRepairedBits;
    std::uint32_t ulMirrorEvtNum;
    std::uint32_t ulRAIDEvtNum;
    std::uint32_t ulCfgErrorEvtNum;
    std::uint8_t bMemCfgError;
    std::uint8_t bBoardRemoved;
    std::uint8_t bBoardFailed;
    std::uint8_t bBoardHotAdded;
};
static_assert(sizeof(BOARDPRIVDATA) == 34 + 16 * 294 + 18);

struct __attribute__((packed)) PRIVMEMORYCONFIGSETTING {
    std::uint8_t bSettingValid;
    std::uint8_t ucConfiguredForOnlineSpare;
    std::uint8_t ucConfiguredForSingleBoardMirroring;
    std::uint8_t ucConfiguredForMultiBoardMirroring;
    std::uint8_t ucConfiguredForMirroring;
    std::uint8_t ucConfiguredForAdvancedECC;
    std::uint8_t ucConfiguredForHotAdd;
    std::uint8_t ucConfiguredForRAID;
};
static_assert(sizeof(PRIVMEMORYCONFIGSETTING) == 8);

struct __attribute__((packed)) MEMPRIVDATA {
    std::uint32_t ulNumberOfBoards;
    std::uint32_t ulMaxNumberOfDimmsPerBoard;
    // In MB. A hot-add that the OS refuses leaves it unchanged.
    std::uint64_t SizeOfAddedMemory;
    std::uint8_t ucRange2Valid;
    std::uint64_t ullRange1Start, ullRange1End, ullRange1Length;
    std::uint64_t ullRange2Start, ullRange2End, ullRange2Length;
    BOARDPRIVDATA Board[MEM_MAX_BOARDS];
    // Latch that holds loss of mirroring to one IML entry; it drops back to 0 when the removed
    // board returns.
    std::uint8_t bMirrorLost;
    std::uint8_t ucMirrorBoardsRemoved;
    std::uint8_t bGen2, bGen3;
    std::uint8_t ucSupportsOnlineSpare, ucSupportsHotReplace, ucSupportsHotAdd, ucSupportsSingleBoardMirroring,
        ucSupportsMultiBoardMirroring, ucSupportsRAID;
    PRIVMEMORYCONFIGSETTING SetupSetting, ActiveSetting;
    // In MB. The OS size is the total less the resilient part, e.g. 2048 - 512 = 1536 under RAID.
    std::uint32_t ulMemorySizeTotal, ulMemorySizeResilient, ulMemorySizeOS;
    std::uint8_t bOsSizeLatched;
    // HandlerInitMem sets this even when the feature is not detected, so it says that Init has
    // run, not that memory protection is available.
    std::uint8_t bMemInitDone;
    std::uint16_t usMemorySpeed;
};

// The kind's private record: the table parser's part, the memory
// composer's board book (IML_BOOK_OFFSET), then the picture.
constexpr std::size_t MEM_PRIV_OFFSET = IML_BOOK_OFFSET + sizeof(IMLMEMBOOK);
// Growing the board or module count past the private area stops the build here instead of letting
// the picture overrun its neighbours.
static_assert(MEM_PRIV_OFFSET + sizeof(MEMPRIVDATA) <= sizeof(PRIVMEMORYDATA::ucKind));

MEMPRIVDATA *MemFields(HEALTH_DATA *hd);

// CRU memory calls (function 2 unless noted): the register block as
// returned; 1 when the call succeeded (service done, carry clear).
int ResMemCRU(std::uint8_t function, std::uint8_t sub, CMN_REGISTERS *regs);

int HandlerInsrtMem(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
void InsrtMemFuncs(OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitMem(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerEnableMem(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                               std::uint8_t hardware);
std::uint32_t HandlerDisableMem(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                std::uint8_t hardware);
void HandlerProcessMemEvent(STATEMACHINEBUNDLE *bundle);
// The record starts with a 16-bit type and a 16-bit subtype, then a 32-bit value at offset 4 and
// four 16-bit words from offset 8. A record of unknown type is neither logged nor counted.
void ProcessGen3MemEvent(STATEMACHINEBUNDLE *bundle, const void *record);
// The (module, board) pairs that report a module; answers how many.
std::uint32_t ResMemFindModulePairs(HEALTH_DATA *hd, std::uint8_t board, std::uint8_t module, std::uint8_t *pairs,
                                    std::uint32_t max_pairs);
// Answers 1 when the switch was made. The mode and subsystem state are queried first, and the
// switching call (2/2) is made last and only when they allow it.
int ResMemOnlineSpareMemorySwitchover(std::uint32_t argument);

void GetMemoryCapacities(HEALTH_DATA *hd);
void GetSocketInfo(HEALTH_DATA *hd, int read_all_spd);
void GetCartridgeInfo(HEALTH_DATA *hd);
int GetResMemConfig(HEALTH_DATA *hd);
void GetResMemSupportInfo(HEALTH_DATA *hd);
int FindIndexForCartridgeNumber(HEALTH_DATA *hd, std::uint32_t number, int *index);
int FindIndexForDimmNumber(HEALTH_DATA *hd, int board, std::uint32_t number, int *index);
// Takes a board number, not an index, and asks the firmware for the groups on each call. 0 means
// the board has no mirror.
std::uint32_t FindBoardMirror(std::uint32_t board);
int WaitForMemoryInit(HEALTH_DATA *hd);
int ResMemReadSPDData(std::uint8_t *buffer, std::uint8_t board, std::uint8_t module);
int IsConfiguredForHotAddMemory(HEALTH_DATA *hd);
