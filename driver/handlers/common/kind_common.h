// What the feature kinds share: the Init pass that reads a feature's status
// twice and confirms it, Enable and Disable over the framework's enable of
// the feature's mechanisms, and the event-threshold gate that takes a
// feature out of service when it reports too often.
#pragma once
#include <cstdint>

#include "driver/data/ftr_data.h"
#include "driver/data/health_data.h"

// A kind's event-threshold state (the coded threshold and window are the
// table parser's; see SHAFTFEATUREENTRY).
struct KINDTHRESHSTATE {
    std::uint32_t ulThreshLastTime;     // seconds of the last check, 0 none yet
    std::uint32_t ulThreshEventCount;   // events counted in the current window
    std::uint32_t ulThreshElapsed;      // seconds accumulated in the current window
};

// One private pass with `read` in ReadStatus and the framework's verify
// (and `setup` in Setup, when given): the status is read, read again and
// compared. 1 when the reading was confirmed; `state` keeps the pass's
// readings for the presence test.
std::uint8_t KindInitReadPass(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t *mechs, FTR_STEP_FN read,
                              FTRSTATE *state, FTR_STEP_FN setup = nullptr);

// One pass whose only operation is Setup (the framework's) over `mechs`.
void KindSetupPass(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t *mechs);

// Enable: a detected, available feature still disabled is switched on by
// the framework; an enabled one counts as done; anything else fails. A
// failure marks it enabled and runs `disable` so that nothing is left half
// on. Answers bit_Enabled when the feature is enabled, else 0.
std::uint32_t KindEnable(HEALTH_DATA *hd, COMMONFEATUREINFO *info, const std::uint8_t *mechs, std::uint8_t index,
                         std::uint8_t part_a, std::uint8_t part_b, std::uint8_t hardware, FTR_ENABLE_FN disable);
// Disable: only a detected, available and enabled feature is switched off;
// it stays enabled when that fails. Answers bit_Enabled when still enabled.
std::uint32_t KindDisable(HEALTH_DATA *hd, COMMONFEATUREINFO *info, const std::uint8_t *mechs, std::uint8_t part_a,
                          std::uint8_t part_b, std::uint8_t hardware);

// Counts one event against the coded threshold and window; 1 when the
// threshold was already reached within the window.
std::uint32_t KindThresholdExceeded(HEALTH_DATA *hd, std::uint8_t threshold, std::uint8_t window,
                                    KINDTHRESHSTATE *state);
// Takes the bundle's feature out of service: its interrupt is not kept,
// its polling stops and the pass is not confirmed.
void KindTakeOutOfService(STATEMACHINEBUNDLE *bundle);

// The polarity bit of an ASIC GPI monitor (descriptor byte 3, bit 5); 0
// for any other mechanism.
std::uint8_t KindMonitorPolarity(const std::uint8_t *mech);
bool KindIsAsicGpi(const std::uint8_t *mech);

// The bundle's feature index, when the bundle carries what a step needs
// (handler block, health data, dispatch scratch) and the index is below `limit`.
bool KindBundleIndex(STATEMACHINEBUNDLE *bundle, int limit, std::uint8_t *index);
// The reading most kinds take: the monitor (position 0) into ulStatus and
// the presence or detect mechanism (position 64) into lAnalogReading.
void KindReadMonitorAndPresence(STATEMACHINEBUNDLE *bundle, const std::uint8_t *mechs);
// Sets or clears one DeviceState bit.
void KindSetDeviceBit(COMMONFEATUREINFO *info, std::uint16_t bit, bool on);

// Takes a feature out of its lists: in each list it was inserted in (the
// GPI list of its interrupt line, or of each ASIC line its composite
// interrupt names, and the polling list of its polling mechanism) the first
// node of the feature (its mechanism block and index) is marked not in use;
// the next collapse of the GPI lists frees those nodes, and polling passes
// skip a node not in use. Answers how many nodes were retired.
int KindRetireNodes(HEALTH_DATA *hd, const std::uint8_t *mechs, std::uint8_t index);

// Clears the twelve operation slots of a handler block.
void KindClearSlots(OSFEATUREHNDLERS *block);
