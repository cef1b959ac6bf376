// IML event composers: kinds describe an event as a request (device type,
// action code, repair bit) and OsimlLogEvent builds the entry, suppresses
// duplicates with two bytes of event bits per feature, turns a repair into
// a re-mark of the first entry and stores it through the services table.
#pragma once
#include <cstdint>

#include "driver/data/health_data.h"

struct REDGROUP;

// The event request (OSACTION_INFO): the plain view and the bit view.
struct OSACTION {
    std::uint16_t usDeviceType;
    std::uint32_t ulAction;
};
struct OSACTION_DETAILS {
    std::uint16_t usDeviceType;
    std::uint32_t bits_Action : 28;
    std::uint32_t bit_Warning : 1;
    std::uint32_t bit_Repair : 1;
    std::uint32_t bit_ShutdownRequested : 1;
    std::uint32_t bit_BlowoutReaction : 1;
};
union OSACTION_INFO {
    OSACTION Action;
    OSACTION_DETAILS Details;
};
static_assert(sizeof(OSACTION_INFO) == 8);

constexpr std::uint32_t ACTION_CODE_MASK = 0x0FFFFFFF;
constexpr std::uint32_t ACTION_WARNING = 1u << 28;
constexpr std::uint32_t ACTION_REPAIR = 1u << 29;
constexpr std::uint32_t ACTION_SHUTDOWN = 1u << 30;
constexpr std::uint32_t ACTION_BLOWOUT = 1u << 31;

// Device types.
constexpr std::uint16_t DEV_FAN = 0x20, DEV_FAN2 = 0x21;
constexpr std::uint16_t DEV_TEMP = 0x30, DEV_TEMP2 = 0x31, DEV_TEMP_PS = 0x32;
constexpr std::uint16_t DEV_PS = 0x40, DEV_PS2 = 0x41, DEV_DCDC = 0x43, DEV_PS_AC = 0x44, DEV_PS_OVERLOAD = 0x45;
constexpr std::uint16_t DEV_RTC = 0x46, DEV_MEMORY = 0x60, DEV_ECC = 0xA0;
constexpr std::uint16_t DEV_SHUTDOWN = 0xE0, DEV_POWER_STATE = 0xE1, DEV_HEALTH_REQUEST = 0xE2;

// Duplicate categories: bits of the logged and repaired bytes.
constexpr std::uint8_t EVT_CAT_FAILURE = 0x01;
constexpr std::uint8_t EVT_CAT_REDUNDANCY = 0x02;
constexpr std::uint8_t EVT_CAT_INSERT = 0x04;
constexpr std::uint8_t EVT_CAT_REMOVE = 0x08;
constexpr std::uint8_t EVT_CAT_TEMP = 0x10;
constexpr std::uint8_t EVT_SOME_LOGGED = 0x20;

constexpr std::uint32_t IML_NO_EVENT = 0xFFFFFFFFu;
constexpr std::uint32_t IML_SOURCE = 447;
constexpr std::uint32_t IML_TRACE = 0x222;

// ---- the bookkeeping each feature keeps -------------------------------------------------------
// One feature's event bits, the numbers a repair may re-mark (failure,
// redundancy, insert/remove, temperature), and its last entry. Kept in the
// kind's private record behind the table parser's part (IML_BOOK_OFFSET).
struct __attribute__((packed)) IMLEVTBOOK {
    std::uint8_t ucLogged;
    std::uint8_t ucRepaired;
    std::uint32_t ulCatEvtNumber[4];
    std::uint32_t ulLastEvtNumber;
    std::uint8_t ucLastSeverity;
    std::uint8_t ucLastData[8];
};
static_assert(sizeof(IMLEVTBOOK) == 31);
constexpr int IML_BOOK_OFFSET = 16;

// Power supplies: the book, the AC line's own pair, and the supply's error code.
struct __attribute__((packed)) IMLPSBOOK {
    IMLEVTBOOK Evt;
    IMLEVTBOOK AcEvt;
    std::uint32_t ulErrorCode;
};
// The health request: its event bits and one event number.
struct __attribute__((packed)) IMLSMALLBOOK {
    std::uint8_t ucLogged;
    std::uint8_t ucRepaired;
    std::uint32_t ulEvtNumber;
};
constexpr int IML_SMALL_BOOK_OFFSET = 8;
// Memory boards and ECC banks.
constexpr int IML_MEM_BOARDS = 8;
struct __attribute__((packed)) IMLMEMBOARD {
    std::uint8_t ucLogged;
    std::uint8_t ucRepaired;
    std::uint32_t ulEvtNumber[3];   // actions 3, 23 and 18
};
struct __attribute__((packed)) IMLMEMBOOK {
    IMLMEMBOARD Boards[IML_MEM_BOARDS];
    std::uint32_t ulMemorySize;
};
// ECC: one entry per memory location the ECC kind has seen; the composer
// keeps the logged bit and the entry's number in it.
constexpr int IML_ECC_BANKS = 32;
struct __attribute__((packed)) ECCLOCATION {
    std::uint8_t ucInUse;           // the location is known
    std::uint8_t ucReached;         // threshold passed: no more counting
    std::uint8_t ucSlot;
    std::uint8_t ucModule;
    std::uint8_t ucExtra;
    std::uint32_t ulThreshLastTime;
    std::uint8_t ucEventThreshold;
    std::uint32_t ulThreshEventCount;
    std::uint32_t ulThreshElapsed;
    std::uint8_t ucEventWindow;
    std::uint8_t ucLoggedBits;      // bit 0: logged
    std::uint32_t ulEvtNum;
};
static_assert(sizeof(ECCLOCATION) == 24);
using IMLECCBANK = ECCLOCATION;
constexpr int IML_ECC_BOOK_OFFSET = 8;

IMLEVTBOOK *OsimlTempBook(HEALTH_DATA *hd, int index);
IMLEVTBOOK *OsimlFanBook(HEALTH_DATA *hd, int index);
IMLPSBOOK *OsimlPowerBook(HEALTH_DATA *hd, int index);
IMLEVTBOOK *OsimlDCDCBook(HEALTH_DATA *hd, int index);
IMLEVTBOOK *OsimlRTCBook(HEALTH_DATA *hd, int index);
IMLSMALLBOOK *OsimlHealthRequestBook(HEALTH_DATA *hd);
IMLMEMBOOK *OsimlMemoryBook(HEALTH_DATA *hd);
IMLECCBANK *OsimlEccBank(HEALTH_DATA *hd, int index, int bank);

// What the services table's AsyncNotify is told after a memory or ECC entry.
constexpr int IML_ASYNC_NOTIFY = 32;

// ---- interfaces -----------------------------------------------------------------------------------
void OsimlLogEvent(HEALTH_DATA *hd, const OSACTION_INFO *req, std::uint8_t index, std::uint8_t detail);
std::uint32_t OsimlLogShutdownRequest(HEALTH_DATA *hd, SHUTDOWNLISTNODE *node, std::uint8_t cancel);
std::uint32_t OsimlRedirectIMLEvent(HEALTH_DATA *hd, EVT_LOG_ENTRY *entry, std::uint32_t source, std::uint8_t modify);

void OsimlDetectDuplicateTempEvents(const OSACTION_INFO *req, std::uint8_t *suppress, std::uint8_t repaired,
                                    std::uint8_t logged);
void OsimlDetectDuplicateFailureEvents(const OSACTION_INFO *req, std::uint8_t *suppress, std::uint8_t repaired,
                                       std::uint8_t logged);
void OsimlDetectDuplicateRedundantEvents(const OSACTION_INFO *req, std::uint8_t *suppress, std::uint8_t repaired,
                                         std::uint8_t logged);
void OsimlDetectDuplicateHotInsertEvents(const OSACTION_INFO *req, std::uint8_t *suppress, std::uint8_t repaired,
                                         std::uint8_t logged);
void OsimlDetectDuplicateHotRemoveEvents(const OSACTION_INFO *req, std::uint8_t *suppress, std::uint8_t repaired,
                                         std::uint8_t logged);
void OsimlSaveEventBits(const OSACTION_INFO *req, std::uint8_t *repaired, std::uint8_t *logged);

void OsimlFillInChassisInfo(std::uint8_t *chassis);
void OsimlFillInChassisName(char *name);
void OsimlClearAllEvtNum(HEALTH_DATA *hd);
void OsimlSynchRedundantDCDCGroup(HEALTH_DATA *hd, std::uint8_t index, const EVT_LOG_ENTRY *entry);
void OsimlFillInNMIData(HEALTH_DATA *hd, const std::uint8_t *nmi, EVT_LOG_ENTRY *entry);

// The empty chassis name every entry carries.
extern char gszGlobalChassisName[32];
