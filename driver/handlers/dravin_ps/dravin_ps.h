// The Dravin power controller kind: power supplies whose microcontroller
// sits on an I2C bus of the management ASIC. The kind reads each supply's
// configuration NVRAM, polls its readings and status, programs its fan,
// interrupt sources and power delay, and runs the front-panel power switch
// through it. It reuses the basic supply record (basic_ps.h); its own
// fields are the Dravin view in the record's variant part.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/data/health_data.h"
#include "driver/hw/iic.h"
#include "driver/handlers/basic_ps/basic_ps.h"

// Supply commands (one register byte, then data).
constexpr std::uint8_t DVN_GC_RESET = 3;          // general call, after each configuration read
constexpr std::uint8_t DVN_GC_POWER_OFF = 4;      // general call: all supplies off
constexpr std::uint8_t DVN_GC_QUIET = 11;         // general call: quiet before the host uses the bus
constexpr std::uint8_t DVN_REG_STATUS = 16;       // 8 bytes; byte 7 bit 0 while the switch is out
constexpr std::uint8_t DVN_REG_VOLTS = 17;        // one per channel
constexpr std::uint8_t DVN_REG_AMPS = 18;         // one per channel
constexpr std::uint8_t DVN_REG_TEMPS = 20;        // one per sensor
constexpr std::uint8_t DVN_REG_LINE = 21;         // reading, then the two calibration points
constexpr std::uint8_t DVN_REG_FAN = 22;          // duty cycle
constexpr std::uint8_t DVN_REG_FAN_SET = 23;
constexpr std::uint8_t DVN_REG_DELAY_SET = 24;
constexpr std::uint8_t DVN_REG_OFFSETS = 25;      // current-sense offsets, one per channel
constexpr std::uint8_t DVN_REG_INT_ENABLE = 26;   // 2 bytes
constexpr std::uint8_t DVN_REG_INT_READ = 27;     // 2 bytes
constexpr std::uint8_t DVN_REG_NVRAM = 31;        // byte k at the register offset {31, k}
constexpr std::uint8_t DVN_REG_INT_STATUS = 34;   // 2 bytes
constexpr std::uint8_t DVN_REG_VERSION = 35;      // major, minor
constexpr std::uint8_t DVN_REG_CAL = 38;          // lo, hi per channel
constexpr std::uint8_t DVN_REG_SET_PASS = 40;     // written with 40 at every Set pass
constexpr std::uint8_t DVN_REG_DELAY = 42;        // power delay read-back

constexpr std::uint32_t DVN_IMAGE_SIZE = 256;
constexpr std::uint32_t DVN_STATUS_INCOMPLETE = 13;
constexpr std::uint32_t DVN_STATUS_OVERLOAD = 240;

// The Dravin view: the variant part of the supply's private record. The
// flags of the view that the basic record already places (ucDvnPolled and
// its neighbours, PSPRIVFIELDS) stay there; ulPsStatusCode is the power
// composer's ulErrorCode.
struct DRAVINVIEW {
    // into ucNvramImage: the configuration block and its lists (null: none)
    std::uint8_t *pDvnBlock;
    std::uint8_t *pDvnRatings;
    std::uint8_t *pDvnChannels;
    std::uint8_t *pDvnTemps;
    std::uint8_t *pDvnFans;
    std::uint8_t *pDvnExtra1;
    std::uint8_t *pDvnExtra2;
    std::uint8_t *pDvnLine;
    std::uint8_t *pDvnEnd;
    std::uint8_t ucNvramImage[DVN_IMAGE_SIZE];
    std::uint8_t ucStatusBytes[8];
    std::uint8_t ucIntStatus[2];
    std::uint8_t ucCurrentOffset[4];
    std::uint8_t ucModelFlagA;
    std::uint8_t ucSerialRevFlag;
    std::uint8_t ucModelFlagB;
    std::uint8_t ucSavedFanSpeed;
    std::uint8_t ucOverloadLatch[4];
    std::uint8_t ucTempVote;
};
static_assert(sizeof(DRAVINVIEW) <= sizeof(PRIVPOWERSUPPLYDDATA::ucVariant));
static_assert(offsetof(DRAVINVIEW, pDvnBlock) == 0);

DRAVINVIEW *DravinView(HEALTH_DATA *hd, std::uint8_t index);

// Display texts of the power switch.
extern const char szSwitchPressed[];
extern const char szSwitchDisableS[];
extern const char szSwitchDisableNP[];
extern const char szSwitchDisable[];
extern const char szSwitchReturned[];
extern const char szSwitchPowerOff[];
extern const char szSwitchShutdown[];
extern const char szSwitchPowerOffAbort[];
extern const char szSwitchAbort[];
extern const char szShuttingDownS[];
extern const char szShuttingDown[];
extern const char szPowerIsOff[];

// Built-in NVRAM images of certain supply models, and the model codes
// (NVRAM bytes 107-109) that select them.
extern const std::uint8_t ucDravinNVRMData[DVN_IMAGE_SIZE];
extern const std::uint8_t ucFelmotNVRMData[DVN_IMAGE_SIZE];
constexpr std::uint32_t DVN_MODEL_DRAVIN_A = 0x0A1010;
constexpr std::uint32_t DVN_MODEL_DRAVIN_B = 0x0A1011;
constexpr std::uint32_t DVN_MODEL_DRAVIN_FLAG_A = 0x0A1012;   // sets ucModelFlagA
constexpr std::uint32_t DVN_MODEL_DRAVIN_FLAG_B = 0x0A1013;   // sets ucModelFlagB
constexpr std::uint32_t DVN_MODEL_FELMOT_A = 0x0B2020;
constexpr std::uint32_t DVN_MODEL_FELMOT_B = 0x0B2021;
// The model code the block parse reports under another one.
constexpr std::uint32_t DVN_MODEL_ALIAS = 0x0A1011;
constexpr std::uint32_t DVN_MODEL_ALIAS_REPORTED = 0x0A1010;

// ---- the kind's operations (the configuration and the power switch) ----------------------
int HandlerInsrtDravinPS(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block);
std::uint32_t HandlerInitDravinPS(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t HandlerPostInitDravinPS(HEALTH_DATA *hd, std::uint8_t index);
void HandlerReadStatusDravinPS(STATEMACHINEBUNDLE *bundle);
void HandlerProcessDravinPS(STATEMACHINEBUNDLE *bundle);
void HandlerSetDravinPS(STATEMACHINEBUNDLE *bundle);
void HandlerBlowoutDravinPS(STATEMACHINEBUNDLE *bundle);
void InsrtDravinPSFuncs(OSFEATUREHNDLERS *block);
void InsrtDravinPSPollingFuncs(OSFEATUREHNDLERS *block);
void InsrtDravinPSBlowoutFuncs(OSFEATUREHNDLERS *block);

std::uint32_t DravinQuietSupplies(IIC_MASTER *master, HEALTH_DATA *hd);
std::uint32_t DravinQuietSuppliesWrapper(HEALTH_DATA *hd, IIC_MASTER *master, const std::uint8_t *mech);
std::uint32_t DravinGetNVRAMConfigData(IIC_MASTER *master, HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t DravinGetNVRAMConfigDataNOW(IIC_MASTER *master, HEALTH_DATA *hd, std::uint8_t index,
                                          const std::uint8_t *version);
void DravinParseDravinNVRAMData(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t *block);
std::uint32_t DravinGetInitData(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t DravinGetAllData(HEALTH_DATA *hd);
std::uint32_t DravinSetFanSpeed(IIC_MASTER *master, HEALTH_DATA *hd, std::uint8_t index, std::uint8_t duty);
std::uint32_t DravinBlowoutPerDevice(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t on);
std::uint32_t DravinSetPowerDelay(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t delay);
std::uint32_t DravinEnableAllInterruptSources(IIC_MASTER *master, HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t DravinDisableAllInterruptSources(IIC_MASTER *master, HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t DravinSetRuntimeData(HEALTH_DATA *hd);
std::uint32_t DravinSetRuntimeDataPerDevice(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t DravinProcessPowerSwitch(IIC_MASTER *master, HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t DravinSetPowerOffNow(HEALTH_DATA *hd);
void DravinCheckJuniqSwitch(HEALTH_DATA *hd, std::uint8_t *flag);
void DravinClearJuniqSwitch(HEALTH_DATA *hd);

// ---- runtime data, status and reactions ---------------------------------------------------
std::uint32_t DravinGetRuntimeData(HEALTH_DATA *hd);
std::uint32_t DravinGetRuntimeDataPerDevice(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t DravinSavePhysicalStatus(HEALTH_DATA *hd);
std::uint32_t DravinDetermineInsertRemoves(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t DravinDetermineLoadNonRedClear(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t DravinRestorePowerSupplyData(IIC_MASTER *master, HEALTH_DATA *hd, std::uint8_t index,
                                           std::uint32_t failed_total, std::uint32_t snapshot);
std::uint32_t DravinDetermineACLineFailures(HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t DravinGetRuntimeDataStatus(IIC_MASTER *master, HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t DravinGetRuntimeDataVolt(IIC_MASTER *master, HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t DravinGetRuntimeDataCurrent(IIC_MASTER *master, HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t DravinGetRuntimeDataTemperature(IIC_MASTER *master, HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t DravinGetRuntimeDataLine(IIC_MASTER *master, HEALTH_DATA *hd, std::uint8_t index);
std::uint32_t DravinProcessAllData(HEALTH_DATA *hd);
std::uint32_t DravinDetermineStatus(HEALTH_DATA *hd);
std::uint32_t DravinDetermineStatusAction(HEALTH_DATA *hd);
std::uint32_t DravinDetermineRedundantcy(HEALTH_DATA *hd);
std::uint8_t DravinCurrentAlivePS(HEALTH_DATA *hd);

// ---- shared by the two halves of the kind -------------------------------------------------
// The number of parsed supplies (at most four).
int DravinSupplyCount(HEALTH_DATA *hd);
// The supply's I2C address (slot 6 byte 2; 0 none) and its master.
std::uint8_t DravinAddress(HEALTH_DATA *hd, std::uint8_t index);
IIC_MASTER *DravinMaster(HEALTH_DATA *hd, std::uint8_t index);
// Quiets the supplies on supply 0's bus.
void DravinQuiet(HEALTH_DATA *hd);
// Reads `count` bytes of register `reg` of the supply; 0 success.
std::uint8_t DravinRead(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t reg, std::uint8_t *buf, std::uint32_t count);
std::uint8_t DravinWrite(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t reg, const std::uint8_t *buf,
                         std::uint32_t count);
// A general-call write of register `reg` with the value `reg`.
std::uint8_t DravinGeneralCall(HEALTH_DATA *hd, std::uint8_t reg);
void DravinWait(std::uint32_t usec);
// A supply event request (device type, action) for supply `index`.
void DravinRequest(HEALTH_DATA *hd, std::uint8_t index, std::uint16_t device, std::uint32_t action);
// Resets the kind's module state (a new driver instance).
void DravinResetModuleState();
// The lists of the configuration block: counts and records.
struct DVNCHANNEL {
    std::uint16_t usNominal;
    std::uint8_t ucLowTol, ucHighTol;
    std::uint8_t ucMult, ucShift, ucOffset;
    std::uint16_t usMult2;
    std::uint8_t ucSurge, ucWorking;
};
DVNCHANNEL DravinChannel(const DRAVINVIEW *v, int c);
int DravinCount(const std::uint8_t *list);
