// The operating-system services table: the one way the health library
// reaches the kernel. The driver fills it with its OSC_ services at worker
// initialisation; an empty slot is null and its callers test it.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "driver/data/health_data.h"
#include "driver/os/rom.h"
#include "vnl/iml.h"

struct TOVEK_DATA;

struct OSUTILITYHANDLERS {
    void (*pMicroDelay)(std::uint32_t usec);                                           // 0
    void (*memcpy)(void *dst, const void *src, std::uint32_t count);                   // 1
    int (*memcmp)(const void *a, const void *b, std::uint32_t count);                  // 2
    void (*memset)(void *dst, int value, std::uint32_t count);                         // 3
    char *(*strcpy)(char *dst, const char *src);                                       // 4
    char *(*strcat)(char *dst, const char *src);                                       // 5
    std::uint32_t (*strlen)(const char *text);                                         // 6
    void (*memzero)(void *dst, std::uint32_t count);                                   // 7
    std::uint8_t (*InByte)(std::uint16_t port);                                        // 8
    std::uint16_t (*InWord)(std::uint16_t port);                                       // 9
    std::uint32_t (*InDword)(std::uint16_t port);                                      // 10
    void (*OutByte)(std::uint16_t port, std::uint8_t value);                           // 11
    void (*OutWord)(std::uint16_t port, std::uint16_t value);                          // 12
    void (*OutDword)(std::uint16_t port, std::uint32_t value);                         // 13
    int (*ScheduleOSShutdown)(SHUTDOWNLISTNODE *node);                                 // 14
    int (*CancelOSShutdown)();                                                         // 15
    int (*GetEAAS)();                                                                  // 16
    int (*GetEvAsrStruct)(void *buffer, std::uint32_t size);                           // 17
    int (*GetEvAsrEnable)(std::uint8_t *enable);                                       // 18
    int (*CRURequest)(CMN_REGISTERS *regs);                                            // 19
    void (*AsyncNotify)(int code);                                                     // 20
    std::int32_t (*ImlLog)(EVT_HEADER *entry, int match);                              // 21
    std::int32_t (*ImlModify)(EVT_HEADER *entry);                                      // 22
    int (*ImlGetDate)(EVT_TIME_STAMP *stamp);                                          // 23
    int (*GetTimeSecResolution)(std::uint32_t *seconds);                               // 24
    int (*ImlDisplay)();                                                               // 25
    int (*EccNmiRomCall)(int operation, void *buffer);                                 // 26
    void (*OutErr)(std::uint32_t level, const char *format, ...);                      // 27
    void (*Port84)();                                                                  // 28
    void (*OsDisplay)(const char *text, std::uint32_t length);                         // 29
    void (*PowerSwitchNotify)(int on);                                                 // 30
    void (*PowerOffNotify)();                                                          // 31
    int (*SMBIOSIsAvailable)();                                                        // 32
    int (*CountSMBIOSRecordsByType)(int type);                                         // 33
    int (*GetSMBIOSRecordByType)(int type, int n, const std::uint8_t **record);        // 34
    const char *(*GetSMBIOSStringByNumber)(const std::uint8_t *record, int number);    // 35
    int (*AddMemory)(HEALTH_DATA *hd);                                                 // 36
    void (*GenIntNotify)(int value);                                                   // 37
    void (*IndicatorNotify)(HEALTH_DATA *hd, int, int, int state, int kind);           // 38
    std::uint8_t (*InByteMem)(const volatile void *addr);                              // 39
    std::uint16_t (*InWordMem)(const volatile void *addr);                             // 40
    std::uint32_t (*InDwordMem)(const volatile void *addr);                            // 41
    void (*OutByteMem)(volatile void *addr, std::uint8_t value);                       // 42
    void (*OutWordMem)(volatile void *addr, std::uint16_t value);                      // 43
    void (*OutDwordMem)(volatile void *addr, std::uint32_t value);                     // 44
    void *(*Map32BitPhysicalAddress)(std::uint32_t phys, std::uint32_t length);        // 45
    void (*UnMap32BitPhysicalAddress)(void *virt, std::uint32_t length);               // 46
    void *(*malloc)(std::uint32_t size);                                               // 47
    void (*free)(void *addr, std::uint32_t size);                                      // 48
    int (*SetAssetTagsEVs)();                                                          // 49
    int (*SetEV)(const char *name, void *buffer, std::uint32_t size);                  // 50
    int (*GetEV)(const char *name, void *buffer, std::uint32_t size);                  // 51
    int (*AllocateSemaphore)();                                                        // 52
    void (*WaitSemaphore)();                                                           // 53
    void (*SignalSemaphore)();                                                         // 54
    void (*FreeSemaphore)();                                                           // 55
    int (*AllocateLock)();                                                             // 56
    void (*TakeLock)();                                                                // 57
    void (*ReleaseLock)();                                                             // 58
    void (*FreeLock)();                                                                // 59
};
static_assert(sizeof(OSUTILITYHANDLERS) == 60 * sizeof(void *));

// The health library's copy of the table.
extern OSUTILITYHANDLERS OSPtrs;

// Fills `table` with the driver's services (empty slots null); the SMBIOS
// slots 32-34 are the table code's (OSC_AbstractSMBIOSFuncs, a layer above).
void OSC_AbstractOSFuncs(OSUTILITYHANDLERS *table);

// Physical mappings and kernel memory of the ROM interface.
void *OSC_Map32BitPhys(std::uint32_t phys, std::uint32_t len);
void OSC_UnMap32BitPhys(void *virt, std::uint32_t len);
void *OSC_Malloc(std::uint32_t size);
void OSC_Free(void *addr, std::uint32_t size);

// ---- services with logic of their own -------------------------------------------------
// Mode 1 interrupt-style, 2 the caller's entry, 4 firmware variables; 0 the
// call was made (the ROM's result is in the registers), 1 no usable entry.
int OSC_MakeRomCall(CMN_REGISTERS *regs, void *entry, int mode);
constexpr int ROM_BUSY_AH = 0x8A;
constexpr int ROM_BUSY_CALLS = 500;

int OSC_GetEV(const char *name, void *buffer, std::uint32_t size);
int OSC_SetEV(const char *name, void *buffer, std::uint32_t size);
int OSC_GetEAAS();
int OSC_GetEvAsrStruct(void *buffer, std::uint32_t size);
int OSC_GetEvAsrEnable(std::uint8_t *enable);
int OSC_SetAssetTagsEVs();
int OSC_EccNmiRomCall(int operation, void *buffer);
int OSC_CRURequest(CMN_REGISTERS *regs);

void OSC_OutErr(std::uint32_t level, const char *format, ...);
void OSC_vOutErr(std::uint32_t level, const char *format, va_list args);
// The console level OutErr prints `level` at (1 note, 2 warning), or 0 for nothing.
int OSC_OutErrLevel(std::uint32_t level, std::uint32_t user_flags);

std::int32_t OSC_ImlLog(EVT_HEADER *entry, int match);
std::int32_t OSC_ImlModify(EVT_HEADER *entry);
int OSC_ImlGetDate(EVT_TIME_STAMP *stamp);
int OSC_GetTimeSecResolution(std::uint32_t *seconds);
int OSC_ImlDisplay();

// The event-log channel's log handler: choice 1 appends `entry`, choice 6
// re-marks entry `number` with severity `match`; 0 success.
using OSC_IML_HANDLER = int (*)(EVT_HEADER *entry, int choice, int match, std::uint32_t number);
extern OSC_IML_HANDLER OSC_ImlHandler;

int OSC_ScheduleOSShutdown(SHUTDOWNLISTNODE *node);
int OSC_CancelOSShutdown();
void OSC_ShutdownRequiredNow(void *inst);
constexpr int OSC_SHUTDOWN_TIMER_SLOT = 3;
constexpr std::uint32_t OSC_DEFAULT_SHUTDOWN_DELAY = 60;

// ASR kind operations the shutdown path uses; null until that kind is linked in.
extern void (*OSC_AsrNmiCntrl)(HEALTH_DATA *hd);
extern void (*OSC_AsrAccelerate)(HEALTH_DATA *hd, std::uint32_t seconds);

int OSC_AddMemory(HEALTH_DATA *hd);

int OSC_is_lunar_year(int year);
void OSC_calculate_date_time(EVT_TIME_STAMP *stamp, std::uint32_t seconds, TOVEK_DATA *inst);
// The same for a driver that keeps its own offset (seconds added to the clock).
void OSC_calculate_date_time_offset(EVT_TIME_STAMP *stamp, std::uint32_t seconds, std::int32_t iTZOffset);

// Formats into `dest` of `size` bytes (size > 0): always NUL-terminated, never past the end.
int OSC_sprintf(char *dest, std::uint32_t size, const char *format, ...);
int OSC_vsprintf(char *dest, std::uint32_t size, const char *format, va_list args);
