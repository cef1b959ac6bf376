// The ADM1029 fan controller kind: up to eight fan slots and eight
// temperature channels on an I2C bus. Fans and sensors that name the
// controller through a 0x28/1 link have no handler of their own: the
// controller reads them, runs their state machines and logs their events.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/handlers/basic_fan/basic_fan.h"
#include "driver/handlers/basic_temp/basic_temp.h"

constexpr int ADM1029_SLOTS = 8;

// The controller's own area (FanCntlrStats[i].ucKind): the table parser's
// entry first (its usAdmInitDataLength, ucAdmCntlrParam and ucAdmInitTable
// are the kind's init data), then the kind's state.
struct ADM1029CTLRDATA {
    SHAFTFANCTLRENTRY Entry;
    std::uint8_t ucFanSlotUsed[ADM1029_SLOTS];
    std::uint8_t ucFanIndex[ADM1029_SLOTS];
    std::uint8_t ucFanStatus[ADM1029_SLOTS];
    std::uint8_t ucTachLimit[ADM1029_SLOTS];
    std::uint8_t ucTachCount[ADM1029_SLOTS];
    std::uint8_t ucSensorSlotUsed[ADM1029_SLOTS];
    std::uint8_t ucSensorIndex[ADM1029_SLOTS];
    std::uint8_t ucSensorControl[ADM1029_SLOTS];
    std::uint8_t ucRevision;
    std::uint8_t ucInitReadBack[256];
};
static_assert(offsetof(ADM1029CTLRDATA, Entry) == 0);
static_assert(sizeof(ADM1029CTLRDATA) <= sizeof(FANCTLRDATA::ucKind));

// The link mechanism (kind 0x28, sub-type 1) in a fan's or sensor's MechReading slot.
struct ADM1029LINK {
    std::uint8_t ucKind;
    std::uint8_t ucSubType;
    std::uint8_t ucSlot;
    std::uint8_t ucCtlrId;
    std::uint8_t ucFlags;
};
constexpr std::uint8_t ADM_LINK_FAN = 0x01;
constexpr std::uint8_t ADM_LINK_TEMP = 0x02;

// Chip registers.
constexpr std::uint8_t ADM1029_MAIN_STATUS = 0x00;
constexpr std::uint8_t ADM1029_CONTROL = 0x01;
constexpr std::uint8_t ADM1029_SENSORS = 0x06;
constexpr std::uint8_t ADM1029_ALARM_SPEED = 0x07;
constexpr std::uint8_t ADM1029_REVISION = 0x0E;
constexpr std::uint8_t ADM1029_FAN_STATUS = 0x10;
constexpr std::uint8_t ADM1029_TEMP_CONTROL = 0x40;
constexpr std::uint8_t ADM1029_TACH = 0x70;
constexpr std::uint8_t ADM1029_TACH_LIMIT = 0x78;
constexpr std::uint8_t ADM1029_TEMP = 0xA0;
// Fan status bits.
constexpr std::uint8_t ADM_FAN_ABSENT = 0x01;
constexpr std::uint8_t ADM_FAN_FAULT = 0x04;
constexpr std::uint8_t ADM_FAN_TACH_OVER = 0x40;
constexpr std::uint8_t ADM_FAN_LATCHES = 0xCA;   // bits 1, 3, 6, 7

// Fan states (FANPRIVFIELDS::ucFanState).
constexpr std::uint8_t ADM_FAN_START = 0;
constexpr std::uint8_t ADM_FAN_RUNNING = 1;
constexpr std::uint8_t ADM_FAN_REMOVED = 2;
constexpr std::uint8_t ADM_FAN_FAILED = 7;
constexpr std::uint8_t ADM_FAN_REMOVED_FAILED = 8;
constexpr std::uint8_t ADM_FAN_OUT = 9;

ADM1029CTLRDATA *ADM1029Data(HEALTH_DATA *hd, std::uint8_t controller);

int HandlerInsrtADM1029Controller(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
void InsrtADM1029ControllerFuncs(OSFEATUREHNDLERS *block);
void InsrtADM1029CntrlPollWithIntFuncs(OSFEATUREHNDLERS *block);
void InsrtADM1029CntrlPollOnlyFuncs(OSFEATUREHNDLERS *block);
void InsrtADM1029ControllerBlowoutFuncs(OSFEATUREHNDLERS *block);

std::uint32_t HandlerInitADM1029Controller(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerPostInitADM1029Controller(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerEnableADM1029Controller(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t presence,
                                             std::uint8_t status, std::uint8_t act);
std::uint32_t HandlerDisableADM1029Controller(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t presence,
                                              std::uint8_t status, std::uint8_t act);
void HandlerReadStatusADM1029Controller(STATEMACHINEBUNDLE *bundle);
void HandlerProcessADM1029Controller(STATEMACHINEBUNDLE *bundle);
void HandlerSetADM1029Controller(STATEMACHINEBUNDLE *bundle);
void HandlerBlowoutADM1029Controller(STATEMACHINEBUNDLE *bundle);

void FindADM1029Fans(HEALTH_DATA *hd, std::uint8_t controller);
void FindADM1029ThermalSensors(HEALTH_DATA *hd, std::uint8_t controller);
// The fan state machines of slot `slot`; true when the state changed.
bool UpdateHotPlugFanState(HEALTH_DATA *hd, std::uint8_t controller, std::uint8_t slot);
bool UpdateNonHotPlugFanState(HEALTH_DATA *hd, std::uint8_t controller, std::uint8_t slot);
// The fan's reactions to a fan event: action bits and the fans' shutdown request.
void FanReaction(HEALTH_DATA *hd, std::uint8_t fan, OSACTION_INFO *event);
