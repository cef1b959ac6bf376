// The ADT74XX fan controller kind: an ADT7463 (fan controller and thermal
// monitor) or ADT7461 (thermal monitor) on an I2C bus. The chip runs its own
// fan control; the controller's operations read, judge and report the fans
// and temperature sensors that name it through a 0x29/1 link mechanism.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/handlers/basic_fan/basic_fan.h"
#include "driver/handlers/basic_temp/basic_temp.h"

// One register access: the register read, the one written, and the data (a
// mask bit for the mask operations).
struct ADT74XXREGDESC {
    std::uint8_t ucReadReg;
    std::uint8_t ucWriteReg;
    std::uint8_t ucData;
};
static_assert(sizeof(ADT74XXREGDESC) == 3);

// A two-byte reading: the low byte's register, a spare, low and high byte.
struct ADT74XXREG2 {
    std::uint8_t ucReg;
    std::uint8_t ucSpare;
    std::uint8_t ucLow;
    std::uint8_t ucHigh;
    std::uint16_t value() const { return std::uint16_t(ucLow | (ucHigh << 8)); }
};

struct ADT74XXSENSORREGS {
    std::uint8_t ucValueReg;
    ADT74XXREGDESC Limit;
    std::uint8_t ucFaultIndex;
    std::uint8_t ucFaultBit;
    ADT74XXREGDESC AlertMask;
};

struct ADT74XXFANREGS {
    ADT74XXREG2 Tach;
    ADT74XXREG2 TachMin;
    ADT74XXREGDESC IntMask;
    std::uint8_t ucStatusIndex;
    std::uint8_t ucStatusBit;
    ADT74XXREGDESC PwmConfig;
    ADT74XXREGDESC Duty;
    std::uint8_t ucSavedPwmConfig;
};

constexpr int ADT74XX_SENSORS = 4;
constexpr int ADT74XX_FANS = 8;

// The controller's own area (FanCntlrStats[i].ucKind): the table parser's
// entry first (usCntlrParam, usInitDataLength, ucCntlrParam, ucInitTable),
// then the kind's state and register tables.
struct ADT74XXCTLRDATA {
    SHAFTFANCTLRENTRY Entry;
    std::uint8_t ucChipFlags;
    std::uint8_t ucNumIntStatus;
    std::uint8_t ucHighSpeed;
    ADT74XXREGDESC IntStatus[2];
    std::uint8_t ucInitReadBack[256];
    std::uint8_t ucSensorMask;
    std::uint8_t ucSensorIndex[ADT74XX_SENSORS];
    ADT74XXSENSORREGS Sensor[ADT74XX_SENSORS];
    alignas(4) std::uint32_t ulFanMask;
    std::uint32_t ulFanBlkDegraded;
    ADT74XXFANREGS Fan[ADT74XX_FANS];
};
static_assert(offsetof(ADT74XXCTLRDATA, Entry) == 0);
static_assert(sizeof(ADT74XXCTLRDATA) <= sizeof(FANCTLRDATA::ucKind));

// ucChipFlags.
constexpr std::uint8_t ADT_CHIP_7463 = 0x01;
constexpr std::uint8_t ADT_CHIP_NO_INTERRUPT = 0x04;

// The link mechanism (kind 0x29, sub-type 1) in a fan's or sensor's MechReading slot.
struct ADT74XXLINK {
    std::uint8_t ucKind;
    std::uint8_t ucSubType;
    std::uint8_t ucLinkCtlr;
    std::uint8_t ucLinkChannel;
    std::uint8_t ucLinkTach;
    std::uint8_t ucLinkFlags;
};
constexpr std::uint8_t LINK_FAN_CTLR = 0x01;
constexpr std::uint8_t LINK_TEMP_CTLR = 0x02;
constexpr std::uint8_t LINK_PRESENCE = 0x04;
constexpr std::uint8_t LINK_FANBLK = 0x08;
constexpr std::uint8_t LINK_12V = 0x10;

// ADT7463 registers.
constexpr std::uint8_t ADT7463_12V = 0x24;
constexpr std::uint8_t ADT7463_TEMP = 0x25;
constexpr std::uint8_t ADT7463_TACH = 0x28;
constexpr std::uint8_t ADT7463_DUTY = 0x30;
constexpr std::uint8_t ADT7463_INT1 = 0x41;
constexpr std::uint8_t ADT7463_INT2 = 0x42;
constexpr std::uint8_t ADT7463_TEMP_LIMIT = 0x4F;
constexpr std::uint8_t ADT7463_TACH_MIN = 0x54;
constexpr std::uint8_t ADT7463_PWM_CONFIG = 0x5C;
constexpr std::uint8_t ADT7463_INT_MASK1 = 0x74;
constexpr std::uint8_t ADT7463_INT_MASK2 = 0x75;
constexpr std::uint8_t ADT7463_EXT_RES = 0x77;
// ADT7461 registers.
constexpr std::uint8_t ADT7461_LOCAL = 0x00;
constexpr std::uint8_t ADT7461_REMOTE = 0x01;
constexpr std::uint8_t ADT7461_STATUS = 0x02;
constexpr std::uint8_t ADT7461_CONFIG_R = 0x03;
constexpr std::uint8_t ADT7461_LOCAL_HIGH_R = 0x05;
constexpr std::uint8_t ADT7461_REMOTE_HIGH_R = 0x07;
constexpr std::uint8_t ADT7461_CONFIG_W = 0x09;
constexpr std::uint8_t ADT7461_LOCAL_HIGH_W = 0x0B;
constexpr std::uint8_t ADT7461_REMOTE_HIGH_W = 0x0D;
constexpr std::uint8_t ADT7461_LAST_REG = 0x21;

ADT74XXCTLRDATA *ADT74XXData(HEALTH_DATA *hd, std::uint8_t controller);

int HandlerInsrtADT74XXController(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
int HandlerInsrtADT74XXFan(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
void InsrtADT74XXControllerFuncs(OSFEATUREHNDLERS *block);
void InsrtADT74XXCntrlPollWithIntFuncs(OSFEATUREHNDLERS *block);
void InsrtADT74XXCntrlPollOnlyFuncs(OSFEATUREHNDLERS *block);
void InsrtADT74XXControllerBlowoutFuncs(OSFEATUREHNDLERS *block);
void InsrtADT74XXFanFuncs(OSFEATUREHNDLERS *block);
void InsrtADT74XXFanPollWithIntFuncs(OSFEATUREHNDLERS *block);
void InsrtADT74XXFanPollOnlyFuncs(OSFEATUREHNDLERS *block);

std::uint32_t HandlerInitADT74XXController(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerPostInitADT74XXController(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerEnableADT74XXController(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t presence,
                                             std::uint8_t status, std::uint8_t act);
std::uint32_t HandlerDisableADT74XXController(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t presence,
                                              std::uint8_t status, std::uint8_t act);
void HandlerReadStatusADT74XXController(STATEMACHINEBUNDLE *bundle);
void HandlerProcessADT74XXController(STATEMACHINEBUNDLE *bundle);
std::uint32_t HandlerInitADT74XXBlowout(HEALTH_DATA *hd, std::uint8_t index);
void HandlerBlowoutADT74XXController(STATEMACHINEBUNDLE *bundle);
std::uint32_t HandlerEnableADT74XXFan(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t presence, std::uint8_t status,
                                      std::uint8_t act);
std::uint32_t HandlerDisableADT74XXFan(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t presence, std::uint8_t status,
                                       std::uint8_t act);
void HandlerReadStatusADT74XXFan(STATEMACHINEBUNDLE *bundle);
void HandlerProcessADT74XXFan(STATEMACHINEBUNDLE *bundle);

// Chip access; 1 when done.
int ADT74XXRead1Byte(HEALTH_DATA *hd, std::uint8_t controller, std::uint8_t reg, std::uint8_t *value);
int ADT74XXRead2Bytes(HEALTH_DATA *hd, std::uint8_t controller, ADT74XXREG2 *reading);
int ADT74XXWrite1Byte(HEALTH_DATA *hd, std::uint8_t controller, std::uint8_t reg, std::uint8_t value);
int ADT74XXSetMask(HEALTH_DATA *hd, std::uint8_t controller, const ADT74XXREGDESC *desc);
int ADT74XXClearMask(HEALTH_DATA *hd, std::uint8_t controller, const ADT74XXREGDESC *desc);

void ADT74XXInitFan(HEALTH_DATA *hd, std::uint8_t controller, std::uint8_t fan);
std::uint32_t ADT74XXExternMechValue(STATEMACHINEBUNDLE *bundle, const std::uint8_t *mech);
void ADT74XXReadStatusExternalFan(STATEMACHINEBUNDLE *bundle, std::uint8_t controller, std::uint8_t fan);
void ADT74XXReadStatusInternalFan(HEALTH_DATA *hd, std::uint8_t controller, std::uint8_t fan);
void ADT74XXCalculateFanSpeed(HEALTH_DATA *hd, std::uint8_t controller, std::uint8_t fan);
void ADT74XXProcessTempData(HEALTH_DATA *hd, std::uint8_t controller, std::uint8_t slot);
void ADT74XXProcessFanData(HEALTH_DATA *hd, std::uint8_t controller, std::uint8_t fan);
// The temperature reaction of the fan controller kinds.
void ThermalReaction(HEALTH_DATA *hd, OSACTION_INFO *event, std::uint8_t sensor);
// Forgets which controllers have claimed their fans and sensors.
void ADT74XXForgetDiscovery();
