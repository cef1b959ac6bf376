// Services the feature kinds share: redundancy groups and their verdict,
// time-windowed event thresholds and polling periods, and the list of
// operating-system shutdown requests.
#pragma once
#include <cstdint>

#include "driver/data/health_data.h"

// ---- redundancy groups ----------------------------------------------------------------------
// REDUNDANCYGROUPINFO (the RedGroup word of COMMONFEATUREINFO).
constexpr std::uint16_t bit_RedundantCapable = 0x0001;
// Each accessor shifts its field down to bit 0 and masks five bits, so a result lies between 0 and
// 31. For the word 0x00C5, bit 0 is the capable flag, bits 1-5 give 2 required members, bits 6-10
// give group 3 and bits 11-15 give a minimum of 0.
inline unsigned RedNumberRequired(std::uint16_t w) { return (w >> 1) & 0x1F; }
inline unsigned RedGroupId(std::uint16_t w) { return (w >> 6) & 0x1F; }
// The word is unsigned and is widened before the shift, so a set top bit brings in no sign bits
// and the field stays within 0-31.
inline unsigned RedMinimumToRun(std::uint16_t w) { return (w >> 11) & 0x1F; }

// DEVICE_STATE_FLAGS bits of a member's DeviceState.
constexpr std::uint16_t bit_PhysicallyPresent = 0x0001;
constexpr std::uint16_t bit_PhysicallyFailed = 0x0002;
// Bits 2 and 3 carry a redundancy verdict in the same word as the member's own presence and
// failure bits, so code that changes one must mask and leave the others standing.
constexpr std::uint16_t bit_GroupIsRedundant = 0x0004;
constexpr std::uint16_t bit_SharedGrpIsRedundant = 0x0008;

// One feature's entry in a group's doubly linked list. pInfo points at the public record instead
// of holding a copy, so that record has to stay in place for as long as the member is listed.
struct REDMEMBER {
    REDMEMBER *pNext;
    REDMEMBER *pPrev;
    std::uint8_t ucFtrIndex;
    COMMONFEATUREINFO *pInfo;    // the member's public record
    std::uint8_t bShared;
    std::uint8_t bWorking;
    std::uint8_t bPresent;
    std::uint8_t bCounted;
};

// A group is itself a list node and also anchors its member list with pFirst and pLast, so linking
// or unlinking a member at either end must update these too.
struct REDGROUP {
    REDGROUP *pNext;
    REDGROUP *pPrev;
    REDMEMBER *pFirst;
    REDMEMBER *pLast;
    std::uint16_t usLocation;
    std::uint16_t usMembers;
    std::uint16_t usWorking;
    std::uint16_t usPresent;
    std::uint16_t usWorkingPresent;
    std::uint16_t usSpares;
    std::uint16_t usMinToRun;
    std::uint16_t usMinToRunEff;
    std::uint16_t usNumForRed;
    std::uint16_t usInfo;
    std::uint8_t bRedundant;
    std::uint8_t bFailed;
    // The log state of a redundancy event sits in the group and not in the member. When two fans
    // of one group report the same loss, one entry results, and a repair reported through either
    // fan can find its number in ulGrpEvtNumber.
    std::uint8_t ucGrpEvtLogged;
    std::uint8_t ucGrpEvtRepaired;
    std::uint32_t ulGrpEvtNumber;
    std::uint8_t bChanged;
};

// The group is chosen by the id bits of info: two features added with the word 0x00C5 both land in
// group 3.
REDGROUP *OsGrpAddFeature(HEALTH_DATA *hd, REDGROUPHEAD *head, std::uint8_t index, std::uint16_t info,
                          COMMONFEATUREINFO *pub, std::uint8_t shared);
void OsGrpRemoveFeature(HEALTH_DATA *hd, REDGROUP *group, std::uint8_t index);
void OsGrpRemoveGroup(HEALTH_DATA *hd, REDGROUPHEAD *head, unsigned group_id);
void OsGrpRemoveGroups(HEALTH_DATA *hd, REDGROUPHEAD *head);
void OsGrpUpdateGroupStatus(HEALTH_DATA *hd, REDGROUP *group, std::uint8_t index);
REDGROUP *OsGrpFindGroup(HEALTH_DATA *hd, REDGROUPHEAD *head, unsigned group_id);
REDMEMBER *OsGrpFindFeature(HEALTH_DATA *hd, REDGROUP *group, std::uint8_t index);
REDGROUP *OsGrpAddGroup(HEALTH_DATA *hd, REDGROUPHEAD *head, std::uint16_t info);
void OsGrpUpdateRedundancyFlags(HEALTH_DATA *hd, REDGROUP *group);

// ---- thresholds ---------------------------------------------------------------------------------
// Coded multiplier byte: bits 0-5 a count, bits 6-7 a scale (x1, x10, x100, x1000); 0 is "off".
std::uint32_t ConvertMultiplyerToUlong(std::uint8_t coded);
// Threshold and window are coded bytes here, whereas CheckEventThreshold takes plain 32-bit
// numbers. The count and both times live with the caller and carry over from call to call.
std::uint32_t ThresholdExceeded(HEALTH_DATA *hd, std::uint8_t threshold, std::uint32_t *count,
                                std::uint32_t *last_time, std::uint32_t *elapsed, std::uint8_t window);
// The period is a coded byte: 0x41 is count 1 with scale x10, so 10 seconds. The first call only
// starts the period; with calls every 4 seconds it then falls due at 12 and 24.
std::uint32_t ThresholdPollingExceeded(HEALTH_DATA *hd, std::uint8_t period, std::uint32_t *last_time,
                                       std::uint32_t *elapsed);
std::uint32_t CheckEventThreshold(std::uint32_t threshold, std::uint32_t *count, std::uint32_t *last_time,
                                  std::uint32_t *elapsed, std::uint32_t window);
// 1 when the accumulated seconds reached the window (they and the caller's count then restart).
std::uint32_t CheckTimeWindow(std::uint32_t window, std::uint32_t *last_time, std::uint32_t *elapsed);

// ---- shutdown requests ------------------------------------------------------------------------------
void OsShtDwnInitializeList(HEALTH_DATA *hd, SHUTDOWNLISTHEAD *head);
std::uint32_t OsShtDwnAddShutdownRequest(HEALTH_DATA *hd, SHUTDOWNLISTHEAD *head, SHUTDOWNREQUEST *req,
                                         std::uint8_t copy);
std::uint32_t OsShtDwnCancelShutdownRequest(HEALTH_DATA *hd, SHUTDOWNLISTHEAD *head, SHUTDOWNREQUEST *req,
                                            std::uint8_t release);
SHUTDOWNLISTNODE *OsShtDwnFindShutdownRequest(SHUTDOWNLISTHEAD *head, std::uint32_t reason);
std::uint32_t OsShtDwnSupercedeShutdownRequest(HEALTH_DATA *hd, SHUTDOWNLISTHEAD *head, SHUTDOWNLISTNODE *node);
void OsShtDwnActOnShutdownRequest(HEALTH_DATA *hd, SHUTDOWNLISTHEAD *head, SHUTDOWNLISTNODE *node);
SHUTDOWNLISTNODE *OsShtDwnHighestShutdownRequest(SHUTDOWNLISTHEAD *head);
void OsShtDwnDeleteShutdownRequest(HEALTH_DATA *hd, SHUTDOWNLISTHEAD *head, SHUTDOWNLISTNODE *node);
void OsShtDwnDeleteList(HEALTH_DATA *hd, SHUTDOWNLISTHEAD *head);

// The reasons and their cancel codes.
constexpr std::uint32_t SHTDWN_REASON_CONDITION = 2;     // temperature or power supply
// The cancel codes follow no arithmetic rule: 131 cancels reason 2, while 129 cancels reason 133.
// Keep each pair together when adding a reason.
constexpr std::uint32_t SHTDWN_ABORT_CONDITION = 131;
constexpr std::uint32_t SHTDWN_REASON_REQUESTED = 133;   // shutdown feature, power switch
constexpr std::uint32_t SHTDWN_ABORT_REQUESTED = 129;
