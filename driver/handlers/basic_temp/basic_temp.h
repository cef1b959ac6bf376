// The basic temperature kind: a sensor whose over-temperature condition is
// a GPI line of the management ASIC. Its Init, Enable, Disable and
// ThresholdCheck serve the LM75 and MAX1617 kinds as well; the record below
// is the private part of every temperature kind.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/data/health_data.h"
#include "driver/features/composers.h"
#include "driver/features/groups.h"
#include "driver/tables/shaft.h"
#include "driver/handlers/common/kind_common.h"

// A temperature sensor's fields in its private record (TempStats[i].ucKind).
// The table parser's entry comes first; it holds the reactions, the coded
// event threshold and window (ucFeatureParam1, 2) and the image of the
// last overheat entry (chassis, zone ID, zone type, temperature). The IML
// composer keeps its book behind it.
struct TEMPPRIVFIELDS {
    SHAFTTEMPENTRY Entry;              // placed by the table parser
    std::uint8_t ucReserved[2];
    IMLEVTBOOK Book;                   // kept by the temperature composer
    std::uint8_t ucBlowoutVote;        // 1 while this sensor counts in ulBlowoutRequests
    std::uint8_t ucAlarmLatched;       // LM75 and MAX1617: between a trip and its clear
    std::uint8_t ucChipStatus;         // MAX1617: the last status register
    std::uint8_t ucRememberedTemp;     // the last reading a zone decision was made on
    std::uint8_t ucNewReading;         // a reading still to act on
    std::uint8_t ucChipConfig;         // chip kinds: configuration register
    std::uint8_t ucChipIntMask;        // chip kinds: interrupt mask register
    KINDTHRESHSTATE Thresh;
};
static_assert(offsetof(TEMPPRIVFIELDS, Entry) == 0);
static_assert(offsetof(TEMPPRIVFIELDS, Book) == IML_BOOK_OFFSET);
static_assert(offsetof(TEMPPRIVFIELDS, Thresh) % 4 == 0);
static_assert(sizeof(TEMPPRIVFIELDS) <= sizeof(PRIVTEMPERATUREDDATA::ucKind));

TEMPPRIVFIELDS *TempFields(HEALTH_DATA *hd, std::uint8_t index);

// TempDescriptor bits.
constexpr std::uint16_t bit_Remote = 0x1;
constexpr std::uint16_t bit_HotPlug = 0x2;
constexpr std::uint16_t bit_AdditionalInstance = 0x4;
constexpr std::uint16_t bit_2ndRemote = 0x8;

// LOCATIONDESIGNATOR fields.
inline unsigned ZoneType(std::uint16_t location) { return location & 0x1F; }
inline unsigned InstanceOfZoneType(std::uint16_t location) { return (location >> 5) & 0x1F; }
constexpr std::uint16_t bit_ExternalAccess = 0x400;

// Where a chip kind's access mechanism lies: slot 6 (byte 2 the chip's 8-bit
// I2C address, 0 for none; byte 3 the ASIC whose I2C master reaches it).
constexpr int TEMP_CHIP_MECHPOS = offsetof(SHAFTMECHBLOCK, MechReading);

// Action codes of the temperature events.
constexpr std::uint32_t TEMP_ACTION = 9;
constexpr std::uint32_t TEMP_PS_ACTION = 8;

int HandlerInsrtBasicTemp(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitBasicTemp(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerEnableBasicTemp(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                     std::uint8_t hardware);
std::uint32_t HandlerDisableBasicTemp(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                      std::uint8_t hardware);
void HandlerReadStatusBasicTemp(STATEMACHINEBUNDLE *bundle);
void HandlerProcessBasicTemp(STATEMACHINEBUNDLE *bundle);
std::uint32_t HandlerBasicTempThresholdCheck(STATEMACHINEBUNDLE *bundle);
void DealWithBasicTemp(HEALTH_DATA *hd, std::uint8_t index);
std::uint8_t BasicTempWorking(HEALTH_DATA *hd, std::uint8_t index, const FTRSTATE *state);
void BasicTempReaction(HEALTH_DATA *hd, OSACTION_INFO *request, std::uint8_t index);
void DealWithIntegratedPSTemp(HEALTH_DATA *hd, std::uint8_t *index, OSACTION_INFO *request);
void InsrtBasicTempFuncs(OSFEATUREHNDLERS *block);
void InsrtBasicTempPollingFuncs(OSFEATUREHNDLERS *block);
void InsrtBasicTempPollingOnlyFuncs(OSFEATUREHNDLERS *block);

// The reaction of every temperature kind: shutdown, blowout vote, warning,
// dedicated indicator and health LED, the IML entry and the shutdown
// request of reason 2. With `power_supply`, a sub-type 12 sensor's event
// goes to its supply (the basic kind only).
void TempReact(HEALTH_DATA *hd, OSACTION_INFO *request, std::uint8_t index, bool power_supply);
// Inserts a temperature sensor with a kind's three fillers.
int TempInsert(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block, const INSRTFUNCBLOCK *fillers);
// ---- the chip kinds (LM75, MAX1617) ----------------------------------------------------
// The Init step before the basic one: a private pass that runs only the
// feature's set-up mechanism.
void TempSetupOnlyPass(HEALTH_DATA *hd, std::uint8_t index);
// The sensor's chip address (0: no chip).
std::uint8_t TempChipAddress(HEALTH_DATA *hd, std::uint8_t index);
// One register (command) read, a write of `count` bytes after the register
// byte, and a one-byte receive from `address`; 0 on success, else the I2C
// layer's failure (1).
std::uint8_t TempChipRead(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t reg, std::uint8_t *value);
std::uint8_t TempChipWrite(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t reg, const std::uint8_t *data,
                           std::uint32_t count);
std::uint8_t TempChipReceive(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t address, std::uint8_t *value);
// A chip reading as stored: whole degrees, a negative one as 1.
inline std::uint8_t TempChipDegrees(std::uint8_t raw) { return (raw & 0x80) ? 1 : raw; }
// Stores a reading in the sensor's numbers and in its overheat image.
void TempStoreReading(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t degrees);

// The temperature composer's device types.
constexpr std::uint16_t TEMP_DEVICE = DEV_TEMP;
constexpr std::uint16_t TEMP_DEVICE2 = DEV_TEMP2;
