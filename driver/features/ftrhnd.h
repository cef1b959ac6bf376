// The feature handler framework: dispatch through the state machine,
// insertion onto the feature lists, enable, initialisation, read, verify,
// presence and set-up. The records it works on are in
// driver/data/ftr_data.h.
#pragma once
#include <cstdint>

#include "driver/data/ftr_data.h"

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

// Fillers of the fan-chip blowout mechanisms; weak: null until those
// kinds are linked into the driver (the mechanism is then not listed).
void InsrtLorskBlowoutFuncs(OSFEATUREHNDLERS *block) __attribute__((weak));
void InsrtDhfBlowoutFuncs(OSFEATUREHNDLERS *block) __attribute__((weak));
void InsrtLorskSimpleBlowoutFuncs(OSFEATUREHNDLERS *block) __attribute__((weak));

// Trace levels of the framework.
constexpr std::uint32_t FTR_TRACE = 0x210;
