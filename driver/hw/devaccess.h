// Small services of the health library: the memory-mapped and I/O-mapped
// device accessors, the installation of the services table, the word and
// byte splitting helpers and the blowout check.
#pragma once
#include <cstdint>

struct HEALTH_DATA;
struct OSUTILITYHANDLERS;

// Memory-mapped: the address is the register's kernel virtual address.
std::uint8_t ReadByteMemMappedDevice(std::uint32_t addr);
std::uint16_t ReadWordMemMappedDevice(std::uint32_t addr);
std::uint32_t ReadDwordMemMappedDevice(std::uint32_t addr);
void WriteByteMemMappedDevice(std::uint32_t addr, std::uint8_t value);
void WriteWordMemMappedDevice(std::uint32_t addr, std::uint16_t value);
void WriteDwordMemMappedDevice(std::uint32_t addr, std::uint32_t value);

// I/O-mapped: the address is that of a 16-bit word holding the port number.
std::uint8_t ReadByteIOMappedDevice(std::uint32_t addr);
std::uint16_t ReadWordIOMappedDevice(std::uint32_t addr);
std::uint32_t ReadDwordIOMappedDevice(std::uint32_t addr);
void WriteByteIOMappedDevice(std::uint32_t addr, std::uint8_t value);
void WriteWordIOMappedDevice(std::uint32_t addr, std::uint16_t value);
void WriteDwordIOMappedDevice(std::uint32_t addr, std::uint32_t value);

// Copies the 60-entry services table into the library's OSPtrs.
void InitFuncPointers(const OSUTILITYHANDLERS *table);

constexpr std::uint16_t LowWord(std::uint32_t v) { return static_cast<std::uint16_t>(v & 0xFFFF); }
constexpr std::uint16_t HighWord(std::uint32_t v) { return static_cast<std::uint16_t>(v >> 16); }
constexpr std::uint8_t LowByte(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
constexpr std::uint8_t HighByte(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }

// Blowout modes.
constexpr std::uint8_t BLOWOUT_IDLE = 0;
constexpr std::uint8_t BLOWOUT_ON = 1;
constexpr std::uint8_t BLOWOUT_HOLD = 2;
constexpr std::uint8_t BLOWOUT_EVERY_POLL = 3;
constexpr std::uint8_t BLOWOUT_CHIP = 4;
constexpr std::uint8_t BLOWOUT_DEFAULT_HOLD = 0x7C;   // 60 x 10 = 600 seconds

// 1 when a blowout pass is to be run now.
std::uint32_t BlowoutCheckState(HEALTH_DATA *hd);
// Seconds of a coded multiplier byte (bits 6-7 x1, x10, x100, x1000; bits 0-5 the count).
std::uint32_t BlowoutDecodeMultiplier(std::uint8_t code);
