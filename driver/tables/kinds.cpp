// The one registration table of the feature kinds.
#include "driver/tables/kinds.h"

#include "driver/os/osptrs.h"

#define KIND_WEAK(fn) int fn(HEALTH_DATA *, std::uint8_t, OSFEATUREHNDLERS *) __attribute__((weak))
KIND_WEAK(HandlerInsrtBasicFan);
KIND_WEAK(HandlerInsrtCrovaneFan);
KIND_WEAK(HandlerInsrtADT74XXFan);
KIND_WEAK(HandlerInsrtBasicTemp);
KIND_WEAK(HandlerInsrtLM75Temp);
KIND_WEAK(HandlerInsrtMaxim1617Temp);
KIND_WEAK(HandlerInsrtLorskTemp);
KIND_WEAK(HandlerInsrtBasicPS);
KIND_WEAK(HandlerInsrtDravinPS);
KIND_WEAK(HandlerInsrtCrovanePS);
KIND_WEAK(HandlerInsrtBasicVrm);
KIND_WEAK(HandlerInsrtAsr);
KIND_WEAK(HandlerInsrtEcc);
KIND_WEAK(HandlerInsrtMem);
KIND_WEAK(HandlerInsrtPerrixController);
KIND_WEAK(HandlerInsrtADM1029Controller);
KIND_WEAK(HandlerInsrtADT74XXController);
KIND_WEAK(HandlerInsrtBasicIndc);
KIND_WEAK(HandlerInsrtBasicShutDown);
KIND_WEAK(HandlerInsrtBasicPowerState);
KIND_WEAK(HandlerInsrtBasicHealthRequest);
KIND_WEAK(HandlerInsrtBasicCrashCart);
KIND_WEAK(HandlerInsrtGenInt);
#undef KIND_WEAK

#define KIND_SLOT_ROW(fn) {#fn, fn}
const KINDINSERT OsKindInserts[KIND_SLOTS] = {
    KIND_SLOT_ROW(HandlerInsrtBasicFan),
    KIND_SLOT_ROW(HandlerInsrtCrovaneFan),
    KIND_SLOT_ROW(HandlerInsrtADT74XXFan),
    KIND_SLOT_ROW(HandlerInsrtBasicTemp),
    KIND_SLOT_ROW(HandlerInsrtLM75Temp),
    KIND_SLOT_ROW(HandlerInsrtMaxim1617Temp),
    KIND_SLOT_ROW(HandlerInsrtLorskTemp),
    KIND_SLOT_ROW(HandlerInsrtBasicPS),
    KIND_SLOT_ROW(HandlerInsrtDravinPS),
    KIND_SLOT_ROW(HandlerInsrtCrovanePS),
    KIND_SLOT_ROW(HandlerInsrtBasicVrm),
    KIND_SLOT_ROW(HandlerInsrtAsr),
    KIND_SLOT_ROW(HandlerInsrtEcc),
    KIND_SLOT_ROW(HandlerInsrtMem),
    KIND_SLOT_ROW(HandlerInsrtPerrixController),
    KIND_SLOT_ROW(HandlerInsrtADM1029Controller),
    KIND_SLOT_ROW(HandlerInsrtADT74XXController),
    KIND_SLOT_ROW(HandlerInsrtBasicIndc),
    KIND_SLOT_ROW(HandlerInsrtBasicShutDown),
    KIND_SLOT_ROW(HandlerInsrtBasicPowerState),
    KIND_SLOT_ROW(HandlerInsrtBasicHealthRequest),
    KIND_SLOT_ROW(HandlerInsrtBasicCrashCart),
    KIND_SLOT_ROW(HandlerInsrtGenInt),
};
#undef KIND_SLOT_ROW

int OsKindInsert(int slot, HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (slot < 0 || slot >= KIND_SLOTS) return 1;
    const KINDINSERT &k = OsKindInserts[slot];
    if (!k.pInsert) {
        if (OSPtrs.OutErr) OSPtrs.OutErr(OUTERR_TRACE, "%s: kind not built, feature %d not inserted\n", k.pName, index);
        return 0;
    }
    return k.pInsert(hd, index, block);
}
