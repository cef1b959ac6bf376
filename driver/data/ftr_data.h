// The feature handler records: the handler block of one feature
// (OSFEATUREHNDLERS: twelve operation slots, the feature's mechanism block
// and the dispatcher's delays and flags), the dispatch record and its
// scratch, the dispatcher's states and the positions in a feature's
// mechanism block. The table parser prepares one block as a template per
// feature; each feature list keeps its own heap copy.
#pragma once
#include <cstdint>

struct HEALTH_DATA;
struct STATEMACHINEBUNDLE;
struct ASICDATA;

using FTR_INIT_FN = std::uint32_t (*)(HEALTH_DATA *hd, std::uint8_t index);
using FTR_ENABLE_FN = std::uint32_t (*)(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                        std::uint8_t hardware);
using FTR_STEP_FN = void (*)(STATEMACHINEBUNDLE *bundle);
using FTR_VERIFY_FN = std::uint8_t (*)(STATEMACHINEBUNDLE *bundle);
using FTR_CHECK_FN = std::uint32_t (*)(STATEMACHINEBUNDLE *bundle);
using FTR_RESET_FN = std::uint32_t (*)(HEALTH_DATA *hd, std::uint8_t index);

struct OSFEATUREHNDLERS {
    OSFEATUREHNDLERS *pNextFtr;
    FTR_INIT_FN pInit;
    FTR_INIT_FN pPostInit;
    FTR_ENABLE_FN pEnable;
    FTR_ENABLE_FN pDisable;
    FTR_STEP_FN pSetup;
    FTR_STEP_FN pReadStatus;
    FTR_VERIFY_FN pVerifyStatus;
    FTR_STEP_FN pProcess;
    FTR_STEP_FN pSet;
    FTR_STEP_FN pBlowout;
    FTR_RESET_FN pReset;
    FTR_CHECK_FN pThresholdCheck;
    std::uint8_t *pFtrMechs;        // the feature's 256-byte mechanism block
    std::uint8_t ucFtrIndex;
    std::uint32_t ulReadDelay;      // microseconds
    std::uint32_t ulVerifyDelay;
    std::uint32_t ulSetDelay;
    std::uint8_t ucFtrFlags;        // bits 0-2 read-and-verify count
    std::uint8_t ucPollFlags;
    std::uint8_t ucMechAsic;
    std::uint32_t ulPollLast;
    std::uint32_t ulPollElapsed;
    std::uint8_t ucPollPeriod;
    std::uint8_t bInUse;
    std::uint8_t ucNoIICBlock;
};

// The four table fillers a kind hands to OsHndHandlerInsrt.
using FTR_FILLER_FN = void (*)(OSFEATUREHNDLERS *block);
struct INSRTFUNCBLOCK {
    FTR_FILLER_FN Standard;
    FTR_FILLER_FN Polling;
    FTR_FILLER_FN PollingOnly;
    FTR_FILLER_FN Blowout;
};

// ---- dispatch record and scratch ---------------------------------------------------------

// The scratch of one dispatch pass (one in HEALTH_DATA; Init passes and the
// generic verify use their own).
struct FTRSTATE {
    std::uint8_t ucKind[16];            // the kinds' own leading fields
    std::uint8_t ucFuncReadDone;        // the ASIC function read of this pass was made
    std::uint8_t ucFuncReadData[256];
    std::uint8_t ucReadError;           // an I2C read of this pass failed
    std::uint32_t ulStatus;             // first value ReadStatus stores
    std::int32_t lAnalogReading;        // second value ReadStatus stores
};

struct STATEMACHINEBUNDLE {
    OSFEATUREHNDLERS *pCurrFtr;
    HEALTH_DATA *pHealthData;
    FTRSTATE *pFtrState;
    std::uint8_t ucState;
    std::uint8_t ucFtrOk;
    std::uint8_t ucProcess;
    std::uint8_t ucCurrReadAndVerify;
    std::uint8_t ucAsic;
};

// States of FtrDispatch.
constexpr std::uint8_t NEW_FTR_STATE = 0;
constexpr std::uint8_t SETUP_FTR_STATE = 1;
constexpr std::uint8_t THRESHOLD_CHECK_FTR_STATE = 2;
constexpr std::uint8_t READ_DELAY_FTR_STATE = 4;
constexpr std::uint8_t READ_FTR_STATE = 5;
constexpr std::uint8_t VERIFY_DELAY_FTR_STATE = 6;
constexpr std::uint8_t VERIFY_FTR_STATE = 7;
constexpr std::uint8_t PROCESS_FTR_STATE = 8;
constexpr std::uint8_t SET_DELAY_FTR_STATE = 9;
constexpr std::uint8_t SET_FTR_STATE = 10;
constexpr std::uint8_t END_FTR_STATE = 11;
constexpr std::uint8_t BLOWOUT_NEW_FTR_STATE = 12;
constexpr std::uint8_t BLOWOUT_SETUP_FTR_STATE = 13;
constexpr std::uint8_t BLOWOUT_FTR_STATE = 14;
constexpr std::uint8_t BLOWOUT_END_FTR_STATE = 15;

// ucFtrFlags and ucPollFlags bits.
constexpr std::uint8_t FTR_READ_VERIFY_MASK = 0x07;
constexpr std::uint8_t FTR_KEEP_INT = 0x40;
constexpr std::uint8_t POLL_IN_PROGRESS = 0x01;
constexpr std::uint8_t POLL_SWITCHED_OFF = 0x02;

// Positions in the 256-byte mechanism block.
constexpr int MECHPOS_MEMBER0 = 0;
constexpr int MECHPOS_ENABLE = 32;
constexpr int MECHPOS_PRESENCE = 64;
constexpr int MECHPOS_INTERRUPT = 96;
constexpr int MECHPOS_POWER = 128;
constexpr int MECHPOS_SETUP = 160;
constexpr int MECHPOS_POLLING = 192;
constexpr int MECHPOS_BLOWOUT = 224;

// Composite member flags (ASIC kind 0x20, sub-type 1).
constexpr std::uint16_t COMP_POS0 = 0x01;
constexpr std::uint16_t COMP_POS32 = 0x02;
constexpr std::uint16_t COMP_POS64 = 0x04;
constexpr std::uint16_t COMP_POS160 = 0x08;
constexpr std::uint16_t COMP_POS96 = 0x10;
constexpr std::uint16_t COMP_POS128 = 0x20;
constexpr std::uint16_t COMP_POLLED = 0x40;
