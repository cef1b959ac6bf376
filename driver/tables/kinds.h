// The feature kinds' insert functions: one registration table, one named
// slot per kind. The table parser creates a feature by calling its kind's
// slot; a kind whose handler is not in the driver inserts nothing.
#pragma once
#include <cstdint>

#include "driver/data/ftr_data.h"

struct HEALTH_DATA;

// HandlerInsrt<Kind>: builds the feature's handler table from the parser's
// template block and registers it; 0 success, non-zero failure.
using HANDLERINSRT_FN = int (*)(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);

enum KIND_SLOT : int {
    KIND_BASIC_FAN,
    KIND_CROVANE_FAN,
    KIND_ADT74XX_FAN,
    KIND_BASIC_TEMP,
    KIND_LM75_TEMP,
    KIND_MAXIM1617_TEMP,
    KIND_LORSK_TEMP,
    KIND_BASIC_PS,
    KIND_DRAVIN_PS,
    KIND_CROVANE_PS,
    KIND_BASIC_VRM,
    KIND_ASR,
    KIND_ECC,
    KIND_MEM,
    KIND_PERRIX_CONTROLLER,
    KIND_ADM1029_CONTROLLER,
    KIND_ADT74XX_CONTROLLER,
    KIND_BASIC_INDC,
    KIND_BASIC_SHUTDOWN,
    KIND_BASIC_POWER_STATE,
    KIND_BASIC_HEALTH_REQUEST,
    KIND_BASIC_CRASH_CART,
    KIND_GEN_INT,
    KIND_SLOTS
};

struct KINDINSERT {
    const char *pName;          // the insert function's name
    HANDLERINSRT_FN pInsert;    // null while the kind's handler is not built
};

// Indexed by KIND_SLOT.
extern const KINDINSERT OsKindInserts[KIND_SLOTS];

// Calls the kind's insert function; a kind without one inserts nothing,
// says so as a debug trace and answers 0.
int OsKindInsert(int slot, HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);

// The insert functions of the handler kinds. Each is a weak reference: it is
// null until the kind's handler is linked into the driver (the handlers go
// into an object library, so their definitions are always linked in).
int HandlerInsrtBasicFan(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtCrovaneFan(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtADT74XXFan(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtBasicTemp(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtLM75Temp(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtMaxim1617Temp(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtLorskTemp(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtBasicPS(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtDravinPS(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtCrovanePS(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtBasicVrm(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtAsr(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtEcc(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtMem(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtPerrixController(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtADM1029Controller(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtADT74XXController(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtBasicIndc(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtBasicShutDown(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtBasicPowerState(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtBasicHealthRequest(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtBasicCrashCart(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtGenInt(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);

// Debug trace level of the handler library.
constexpr std::uint32_t OUTERR_TRACE = 0x210;
