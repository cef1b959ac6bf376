// The feature kinds' slots and the table of their insert functions that the
// parser is handed: it creates a feature by calling its kind's slot.
#pragma once
#include <cstdint>

#include "driver/data/health_data.h"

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

// One row of the kinds' table: the insert function of a slot.
struct KINDINSERT {
    KIND_SLOT slot;
    HANDLERINSRT_FN pInsert;
};

// Every row in its slot's place.
constexpr bool KindTableInOrder(const KINDINSERT (&table)[KIND_SLOTS]) {
    for (int i = 0; i < KIND_SLOTS; ++i)
        if (table[i].slot != i) return false;
    return true;
}

// What the parser calls in the layers above it: the kinds' insert functions
// (the handlers layer's table) and three neighbours, the data-table
// answers' DtthunkFillInMaxIds and DtthunkFillInitFanData and the IML
// composers' OsimlFillInChassisInfo. Bring-up hands the table over before
// it parses; it stays until the next one.
struct SHAFTPARSERCALLS {
    const KINDINSERT *pKinds;   // KIND_SLOTS rows, row i for slot i
    void (*FillInMaxIds)(HEALTH_DATA *hd);
    void (*FillInitFanData)(FANBLOCKS *pub, FANPRIVDATA *priv);
    void (*FillInChassisInfo)(std::uint8_t *chassis);
};
void ShaftSetCalls(const SHAFTPARSERCALLS *calls);
const SHAFTPARSERCALLS &ShaftCalls();

// Calls the insert function of the kind in `slot`.
int OsKindInsert(int slot, HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
