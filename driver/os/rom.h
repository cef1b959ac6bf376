// The driver's ROM interface: the BIOS32 service directories, the maker's
// ROM services and fixed ROM locations, the ROM interface block, and the
// primitives that call a ROM entry and reach model-specific registers and CPUID.
#pragma once
#include <cstddef>
#include <cstdint>

struct TOVEK_DATA;

// ---- the register block of every firmware call (shared with user programs)
#include "vnl/tovek_records.h"

constexpr std::uint32_t CMN_CARRY = 0x1;

// Kinds of toveka_rom_call.
constexpr int ROMCALL_INT = 1;   // interrupt-style: the service returns with an interrupt return
constexpr int ROMCALL_FAR = 2;   // far call
constexpr int ROMCALL_SMI = 3;   // SMI through port 0xCD4, no entry called

// ---- BIOS32 service directory ------------------------------------------------
struct __attribute__((packed)) BIOS32_SERVICE_DIRECTORY {
    std::uint32_t ulSignature;          // "_32_"
    std::uint32_t ul32BitEntryPoint;
    std::uint8_t ucRevision;
    std::uint8_t ucLength;              // in 16-byte units
    std::uint8_t ucCheckSum;
    std::uint8_t ucReserved[5];
};
static_assert(sizeof(BIOS32_SERVICE_DIRECTORY) == 16);

struct ROM_ADDRESS_BLOCK {
    std::uint32_t ulEntryPointPhysAddress;   // rounded down to 4 KB
    std::uint32_t ulEntryPointOffset;
    std::uint32_t ulEntryPointLength;        // 8192
    void *pEntryPointMappedAddress;
    void *pEntryPoint;                       // mapping + offset; null when the mapping failed
    std::uint32_t ulShadow1;
    std::uint32_t ulShadow2;
};

struct BIOS32_SERVICE_DIRECTORY_ADDRESS {
    BIOS32_SERVICE_DIRECTORY Bios32ServiceDirectoryHeader;
    ROM_ADDRESS_BLOCK AddressBlock;
};

constexpr int MAX_BIOS32_SDS = 2;
extern BIOS32_SERVICE_DIRECTORY_ADDRESS Bios32SDArray[MAX_BIOS32_SDS];
extern std::uint32_t gulTotalBIOS32SDsFound;

// ---- the ROM interface block --------------------------------------------------
struct __attribute__((packed)) SIT_LOCATION {
    std::uint32_t ulPhysAddress;
    std::uint32_t ulLength;
    std::uint8_t bVia32OS;
};
static_assert(sizeof(SIT_LOCATION) == 9);

constexpr int SMBIOS_ENTRY_SIZE = 31;
constexpr std::uint32_t ROMFLAG_SMBIOS = 0x2000;

// RomEnv: byte 0 present, bytes 1-4 the ROM record's data.
constexpr std::uint8_t ROMENV_INT_VIA_EVS = 0x10;     // byte 1
constexpr std::uint8_t ROMENV_EV_NEEDS_EVS = 0x04;    // byte 2; also: the event log needs "$EVT"

struct TOVEK_ROMCNTRL {
    std::uint32_t ulEisaID;
    std::uint8_t *pShaft;
    std::uint32_t ulShaftSize;
    std::uint8_t *pShaftPatch;
    std::uint32_t ulShaftPatchLength;
    void *pRomInt15Entry;
    std::uint32_t ulInt15Length;
    void *pRomCLMEntry;
    std::uint32_t ulCLMLength;
    void *pRomPCIEntry;
    std::uint32_t ulPCILength;
    void *pRomEVSEntry;
    std::uint32_t ulEVSLength;
    void *pRomEVTEntry;
    void *pRomSlowEVTEntry;
    std::uint32_t ulEVTLength;
    void *pRomCRUEntry;
    void *pRomSlowCRUEntry;
    std::uint32_t ulCRULength;
    void *pRomEVSMapped;
    std::uint32_t ulBios32ExtTableAddr;
    void *pInt15VirtAddr;
    std::uint8_t SMBIOSEntry[SMBIOS_ENTRY_SIZE];
    SIT_LOCATION SITLocation;
    std::uint8_t RomEnv[7];
    std::uint32_t ulRomFlags;
    // what init mapped, so that release unmaps exactly that
    void *pPCIMapped;
    void *pEVTMapped;
    void *pCRUMapped;
    void *pEVTCopy;   // the kernel copies, also once the NMI path switched to the ROM entries
    void *pCRUCopy;
};

// Service identifiers: the four characters as a little-endian word.
constexpr std::uint32_t rom_id(const char (&s)[5]) {
    return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
           std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

// Fixed ROM locations.
constexpr std::uint32_t ROM_MAKER_MARK = 0xFFFEA;        // "VARNEL"
constexpr std::uint32_t ROM_INT15_HANDLER = 0xFF859;     // F000:F859
constexpr std::uint32_t ROM_SIT_POINTER = 0xF8026;
constexpr std::uint16_t ROM_EISA_ID_PORT = 0xC80;
constexpr std::uint16_t ROM_SMI_PORT = 0xCD4;

// ---- interfaces ------------------------------------------------------------------
int tovekrom_init_interfaces(TOVEK_DATA *inst);
int tovekrom_release_interfaces(TOVEK_DATA *inst);
int tovekrom_BiosDirectoryService(std::uint32_t id, std::uint32_t *base, std::uint32_t *offset,
                                  std::uint32_t *length, int *not_found);
int tovekrom_CheckBiosDirectoryService(int dir, std::uint32_t id, std::uint32_t *base, std::uint32_t *offset,
                                       std::uint32_t *length);
int tovekrom_FindSITable(TOVEK_DATA *inst);
int tovekrom_SMBIOS_Detect(TOVEK_DATA *inst);
int tovekrom_ShaftDetect(TOVEK_DATA *inst);
int tovekrom_ShaftPatchDetect(TOVEK_DATA *inst);
int tovekrom_EVTDetect(TOVEK_DATA *inst);
int tovekrom_CRUDetect(TOVEK_DATA *inst);
int tovekrom_CLMDetect(TOVEK_DATA *inst);
int tovekrom_Int15Detect(TOVEK_DATA *inst);
int tovekrom_PCIDetect(TOVEK_DATA *inst);
int tovekrom_DetectVirtualEisaId(int *found, std::uint32_t *id, TOVEK_DATA *inst);
int tovekrom_IsVarnelSystemROM();
int tovekrom_Detect32BitBiosSD(TOVEK_DATA *inst);
int tovekrom_FindSignature(std::uint32_t *position, const void *signature, std::uint32_t signature_length,
                           const void *area, std::uint32_t area_length);
// The 8-bit sum of the header's ucLength x 16 bytes (the count kept to 8 bits) is 0.
bool tovekrom_ValidHeader(const std::uint8_t *header);

// ---- the architecture seam ---------------------------------------------------------
void toveka_rom_call(CMN_REGISTERS *regs, void *entry, int mode);
void tovekpent_ReadMSR(std::uint32_t msr, std::uint32_t *low, std::uint32_t *high);
void tovekpent_WriteMSR(std::uint32_t msr, std::uint32_t low, std::uint32_t high);
int tovekpent_CheckCPUIdAvailable();
void tovekpent_VNLCpuId(std::uint32_t leaf, std::uint32_t *eax, std::uint32_t *ebx, std::uint32_t *ecx,
                        std::uint32_t *edx);
