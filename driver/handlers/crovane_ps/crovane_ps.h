// The Crovane power supply kind: the basic supply kind without its set-up
// and FRU reads at Init; a supply absent at Init is failed, and one that did
// not come up leaves the system at PostInit (with the Crovane fans of its
// location).
#pragma once
#include <cstdint>

#include "driver/handlers/basic_ps/basic_ps.h"

int HandlerInsrtCrovanePS(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitCrovanePS(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerPostInitCrovanePS(HEALTH_DATA *hd, std::uint8_t index);
void InsrtCrovanePSFuncs(OSFEATUREHNDLERS *block);
void InsrtCrovanePSPollingFuncs(OSFEATUREHNDLERS *block);
