// The machine-check block: the processor map and APIC ids the firmware
// tables give, and the per-processor polling state.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int MCA_MAX_PROCESSORS = 32;
constexpr std::uint8_t MCA_APIC_UNKNOWN = 255;

// One processor map entry (the layout of the SIT processor map record and
// of the SHAFT MCA information).
struct __attribute__((packed)) MCA_MAP_ENTRY {
    std::uint16_t usCurrentSpeed;   // MHz; 0: no processor here
    std::uint16_t usExternalClock;  // MHz
    std::uint8_t ucVendor;          // bits 2-0: 0 Intel, 1 AMD, 2 Cyrix, 3 TI
    std::uint8_t ucFamily;          // bits 3-0 family code, bit 7 boot processor
    std::uint8_t ucL2Flags;
    std::uint8_t ucL2Size;
    std::uint8_t ucL2Speed;
    std::uint8_t ucL3Flags;
    std::uint8_t ucL3Size;
    std::uint8_t ucL3Speed;
    std::uint8_t ucSlotSocket;      // bits 3-0 slot, bits 7-4 socket
};
static_assert(sizeof(MCA_MAP_ENTRY) == 13);

struct MCA_PROCESSOR {
    std::uint8_t bInitialized;
    std::uint8_t ucLogicalProcessorNumber;
    std::uint8_t ucMapIndex;
    std::uint8_t ucBankCount;
    std::uint32_t ulNow;
    std::uint32_t ulStart;
    std::uint16_t usThresholdCount;
    std::uint16_t usMCAERRCount;
    std::uint32_t ulPollCount;
    std::uint8_t bPoll;
    std::uint8_t bVectorHooked;
    std::uint8_t ucAPICID;
    std::uint8_t bValidAPICID;
    std::uint32_t ProcessorFeatures;
    std::uint32_t ProcessorVersion;
    std::uint32_t ulProcessorInfo;
    std::uint8_t bNoMCAPoll;
};

struct TOVEK_MCADATA {
    std::uint8_t ucOsProcessors;
    std::uint8_t ucInstalledProcessors;
    MCA_MAP_ENTRY ProcessorMap[MCA_MAX_PROCESSORS];
    std::uint8_t ucApicIdTable[MCA_MAX_PROCESSORS];
    MCA_PROCESSOR Processor[MCA_MAX_PROCESSORS];
    std::uint16_t usWarrantyThreshold;
    std::uint8_t bStructsReady;
    std::uint8_t bUseSMBIOSData;
};
using MCA_BLOCK = TOVEK_MCADATA;
static_assert(offsetof(TOVEK_MCADATA, ProcessorMap) == 2);
