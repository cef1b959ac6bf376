// The generic interrupt kind: one ASIC GPI line through which the firmware
// signals that events wait in its CRU event queue. A pass drains the queue,
// hands memory events to the memory protection kind and resets the ASIC
// output that raised the line.
#pragma once
#include <cstdint>

#include "driver/data/health_data.h"
#include "driver/features/ftrhnd.h"

// Where the kind's descriptors sit in its mechanism block.
constexpr int GENINT_POS_GPI = 0;      // slot 1: the GPI line
constexpr int GENINT_POS_RESET = 128;  // the output-reset descriptor
// How many records one pass takes from the queue at most.
constexpr int GENINT_MAX_DRAIN = 64;

int HandlerInsrtGenInt(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
void InsrtGenIntFuncs(OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitGenInt(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerEnableGenInt(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                  std::uint8_t hardware);
std::uint32_t HandlerDisableGenInt(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                   std::uint8_t hardware);
void HandlerReadStatusGenInt(STATEMACHINEBUNDLE *bundle);
void HandlerProcessGenInt(STATEMACHINEBUNDLE *bundle);
// Fetches one CRU event record (32 bytes); 1 when one was fetched.
int GenCRUGetEvent(void *buffer);
// 1 when the generic interrupt line is active.
int ReadGenIntGPI(HEALTH_DATA *hd);
// The output reset's scan-chain write; 0 without pOSadvsm.
std::uint8_t ResetGenIntGPO(HEALTH_DATA *hd);
