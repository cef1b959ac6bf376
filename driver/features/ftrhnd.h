// The feature handler framework: dispatch through the state machine,
// insertion onto the feature lists, enable, initialisation, read, verify,
// presence and set-up. The records it works on are in
// driver/data/ftr_data.h.
#pragma once
#include <cstdint>

#include "driver/data/ftr_data.h"

struct IIC_MASTER;

// ---- the framework ---------------------------------------------------------------------------
void FtrDispatch(STATEMACHINEBUNDLE *bundle);

std::uint32_t OsHndHandlerInsrt(HEALTH_DATA *hd, std::uint8_t *mechs, std::uint8_t index, OSFEATUREHNDLERS *block,
                                const INSRTFUNCBLOCK *fillers);
std::uint32_t OsHndInsrtInterrupt(HEALTH_DATA *hd, const std::uint8_t *mech, OSFEATUREHNDLERS *block);
std::uint32_t OsHndEnable(HEALTH_DATA *hd, const std::uint8_t *mech, std::uint8_t enable);
std::uint32_t OsHndHandlerEnable(HEALTH_DATA *hd, const std::uint8_t *mechs, std::uint8_t part_a,
                                 std::uint8_t part_b, std::uint8_t hardware, std::uint8_t enable);
std::uint32_t OsHndHandlerInitialize(HEALTH_DATA *hd, const std::uint8_t *mechs, std::uint8_t index);
std::uint32_t OsHndHandlerRead(STATEMACHINEBUNDLE *bundle, const std::uint8_t *mech);
std::uint8_t OsHndHandlerVerify(STATEMACHINEBUNDLE *bundle);
void OsHndHandlerSetup(STATEMACHINEBUNDLE *bundle);
std::uint32_t OsHndHandlerSetupStatus(STATEMACHINEBUNDLE *bundle);   // Setup with its status
std::uint32_t OsHndHandlerPresent(const std::uint8_t *mech, const FTRSTATE *state);

std::uint32_t OsasmInsrtListFtr(OSFEATUREHNDLERS **head, const OSFEATUREHNDLERS *block);
void OsasmCollapseTables(ASICDATA *asic);
void OsasmCollapseFtrTable(OSFEATUREHNDLERS **lists);   // the 48 GPI list heads
void OsasmFreeListFtr(OSFEATUREHNDLERS *first);
void OsasmFreeAllListFtr(ASICDATA *asic);

// The bit extract of a multi-line field: the register's mask bits packed
// into consecutive low bits in ascending order.
std::uint32_t OsHndBitExtract(std::uint32_t value, std::uint32_t mask);

// ---- the kinds' helpers ----------------------------------------------------------------------
// What the framework and the IML composers call in particular kinds: the
// fillers of the fan-chip blowout mechanisms, the Dravin power controller's
// quieting after a set-up and the memory kind's module pairs. The handlers
// layer's table (HandlerKindHelpers), which bring-up hands over.
struct FTRKINDHELPERS {
    void (*InsrtLorskBlowoutFuncs)(OSFEATUREHNDLERS *block);
    void (*InsrtDhfBlowoutFuncs)(OSFEATUREHNDLERS *block);
    void (*InsrtLorskSimpleBlowoutFuncs)(OSFEATUREHNDLERS *block);
    std::uint32_t (*DravinQuietSuppliesWrapper)(HEALTH_DATA *hd, IIC_MASTER *master, const std::uint8_t *mech);
    // The (module, board) pairs that report a memory module; answers how many.
    std::uint32_t (*ResMemFindModulePairs)(HEALTH_DATA *hd, std::uint8_t board, std::uint8_t module,
                                           std::uint8_t *pairs, std::uint32_t max_pairs);
};
void FtrSetKindHelpers(const FTRKINDHELPERS *helpers);
const FTRKINDHELPERS &FtrKindHelpers();

// Trace levels of the framework.
constexpr std::uint32_t FTR_TRACE = 0x210;
