// The handlers layer's tables (kinds.h).
#include "driver/handlers/kinds.h"

#include "driver/handlers/adm1029/adm1029.h"
#include "driver/handlers/adt74xx/adt74xx.h"
#include "driver/handlers/asr/asr.h"
#include "driver/handlers/basic_fan/basic_fan.h"
#include "driver/handlers/basic_indc/basic_indc.h"
#include "driver/handlers/basic_ps/basic_ps.h"
#include "driver/handlers/basic_temp/basic_temp.h"
#include "driver/handlers/basic_vrm/basic_vrm.h"
#include "driver/handlers/crash_cart/crash_cart.h"
#include "driver/handlers/crovane_fan/crovane_fan.h"
#include "driver/handlers/crovane_ps/crovane_ps.h"
#include "driver/handlers/dhf/dhf.h"
#include "driver/handlers/dravin_ps/dravin_ps.h"
#include "driver/handlers/ecc/ecc.h"
#include "driver/handlers/gen_int/gen_int.h"
#include "driver/handlers/health_request/health_request.h"
#include "driver/handlers/lm75/lm75.h"
#include "driver/handlers/lorsk/lorsk.h"
#include "driver/handlers/max1617/max1617.h"
#include "driver/handlers/mem_protect/mem_protect.h"
#include "driver/handlers/perrix/perrix.h"
#include "driver/handlers/power_state/power_state.h"
#include "driver/handlers/shutdown/shutdown.h"

// Binds each kind to its insert function and collects the helpers that lower layers call back
// into. Both tables are constant and hold function pointers, so the parser and the framework can
// reach the handlers without naming them. They have external linkage because kinds.h, included
// above, declares them extern; without that declaration a constant at namespace scope would be
// local to this unit. A new kind needs its row in the place that its slot demands.
constexpr KINDINSERT HandlerKinds[KIND_SLOTS] = {
    {KIND_BASIC_FAN, HandlerInsrtBasicFan},
    {KIND_CROVANE_FAN, HandlerInsrtCrovaneFan},
    {KIND_ADT74XX_FAN, HandlerInsrtADT74XXFan},
    {KIND_BASIC_TEMP, HandlerInsrtBasicTemp},
    {KIND_LM75_TEMP, HandlerInsrtLM75Temp},
    {KIND_MAXIM1617_TEMP, HandlerInsrtMaxim1617Temp},
    {KIND_LORSK_TEMP, HandlerInsrtLorskTemp},
    {KIND_BASIC_PS, HandlerInsrtBasicPS},
    {KIND_DRAVIN_PS, HandlerInsrtDravinPS},
    {KIND_CROVANE_PS, HandlerInsrtCrovanePS},
    {KIND_BASIC_VRM, HandlerInsrtBasicVrm},
    {KIND_ASR, HandlerInsrtAsr},
    {KIND_ECC, HandlerInsrtEcc},
    {KIND_MEM, HandlerInsrtMem},
    {KIND_PERRIX_CONTROLLER, HandlerInsrtPerrixController},
    {KIND_ADM1029_CONTROLLER, HandlerInsrtADM1029Controller},
    {KIND_ADT74XX_CONTROLLER, HandlerInsrtADT74XXController},
    {KIND_BASIC_INDC, HandlerInsrtBasicIndc},
    {KIND_BASIC_SHUTDOWN, HandlerInsrtBasicShutDown},
    {KIND_BASIC_POWER_STATE, HandlerInsrtBasicPowerState},
    {KIND_BASIC_HEALTH_REQUEST, HandlerInsrtBasicHealthRequest},
    {KIND_BASIC_CRASH_CART, HandlerInsrtBasicCrashCart},
    {KIND_GEN_INT, HandlerInsrtGenInt},
};
// Stops the build when KindTableInOrder rejects the rows, so a misplaced row is found before it
// can pair a slot with another kind's insert function.
static_assert(KindTableInOrder(HandlerKinds));

// Designated initialisers must follow the order in which the struct declares its members. A helper
// left out would compile and take its default value, which is null for a plain function pointer.
const FTRKINDHELPERS HandlerKindHelpers = {
    .InsrtLorskBlowoutFuncs = InsrtLorskBlowoutFuncs,
    .InsrtDhfBlowoutFuncs = InsrtDhfBlowoutFuncs,
    .InsrtLorskSimpleBlowoutFuncs = InsrtLorskSimpleBlowoutFuncs,
    .DravinQuietSuppliesWrapper = DravinQuietSuppliesWrapper,
    .ResMemFindModulePairs = ResMemFindModulePairs,
};
