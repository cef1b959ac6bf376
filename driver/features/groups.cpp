// Redundancy groups, event thresholds and polling periods, and the list of
// operating-system shutdown requests. State lives in HEALTH_DATA or in the
// caller's records; the operating system is reached through the services
// table only, and every service is tested before it is called.
#include "driver/features/groups.h"

#include <cstring>

#include "driver/features/composers.h"
#include "driver/os/osptrs.h"

namespace {

// Hands back a zero-filled object, or null when the allocator service is absent or fails. The
// lists rely on the zeroing: a new node's links, counters and flags are used without being set one
// by one. No constructor runs, so T has to be a plain record.
template <typename T>
T *zalloc() {
    if (!OSPtrs.malloc) return nullptr;
    auto *p = static_cast<T *>(OSPtrs.malloc(sizeof(T)));
    if (p) std::memset(static_cast<void *>(p), 0, sizeof(T));
    return p;
}

// The size given to the free service is sizeof(T), matching what zalloc asked for, so the pointer
// must still have the type it was allocated with.
template <typename T>
void release(T *p) {
    if (p && OSPtrs.free) OSPtrs.free(p, sizeof(T));
}

// Moves a counter up or down by one as a member's contribution changes.
void contribute(std::uint8_t &was, std::uint8_t now, std::uint16_t &counter) {
    // Counts only on a change of the member's remembered flag, so repeating an update with the
    // same state leaves the group counter alone.
    if (was == now) return;
    if (now)
        counter++;
    else if (counter)
        counter--;
    was = now;
}

}  // namespace

// ---- redundancy groups ----------------------------------------------------------------------

REDGROUP *OsGrpFindGroup(HEALTH_DATA *, REDGROUPHEAD *head, unsigned group_id) {
    if (!head) return nullptr;
    for (REDGROUP *g = head->pFirst; g; g = g->pNext)
        if (RedGroupId(g->usInfo) == group_id) return g;
    return nullptr;
}

// Tolerates a null group, which lets OsGrpRemoveFeature pass its argument on untested.
REDMEMBER *OsGrpFindFeature(HEALTH_DATA *, REDGROUP *group, std::uint8_t index) {
    if (!group) return nullptr;
    for (REDMEMBER *m = group->pFirst; m; m = m->pNext)
        if (m->ucFtrIndex == index) return m;
    return nullptr;
}

// Appends without looking for an existing group of the same id; OsGrpAddFeature does that search
// first. Null means no list or no memory, and the list is then unchanged.
REDGROUP *OsGrpAddGroup(HEALTH_DATA *, REDGROUPHEAD *head, std::uint16_t info) {
    if (!head) return nullptr;
    auto *g = zalloc<REDGROUP>();
    if (!g) return nullptr;
    g->pPrev = head->pLast;
    if (head->pLast)
        head->pLast->pNext = g;
    else
        head->pFirst = g;
    head->pLast = g;
    head->ucCount++;
    // A minimum of 0 is replaced by one less than the number required and written back into the
    // top five bits. With 3 required the minimum becomes 2, stored as 2 << 11 = 0x1000, while the
    // low eleven bits stay as they were.
    if (RedMinimumToRun(info) == 0) {
        // five-bit arithmetic: a word with both fields 0 gives 31
        const unsigned min = (RedNumberRequired(info) - 1) & 0x1F;
        info = std::uint16_t((info & 0x07FF) | min << 11);
    }
    g->usInfo = info;
    g->usMinToRun = g->usMinToRunEff = std::uint16_t(RedMinimumToRun(info));
    g->usNumForRed = std::uint16_t(RedNumberRequired(info));
    return g;
}

// Derives the flags from the count of members both working and present. With 3 needed for
// redundancy and an effective minimum of 2, three good members give redundant (if the group is
// capable of it), two give neither flag, and one gives failed.
void OsGrpUpdateRedundancyFlags(HEALTH_DATA *, REDGROUP *g) {
    if (!g) return;
    if (g->usWorkingPresent >= g->usNumForRed) {
        g->bFailed = 0;
        if (g->usInfo & bit_RedundantCapable) g->bRedundant = 1;
    } else if (g->usWorkingPresent >= g->usMinToRunEff) {
        g->bRedundant = 0;
        g->bFailed = 0;
    } else {
        g->bRedundant = 0;
        g->bFailed = 1;
    }
}

// Joins a feature to the group named in its info word, creating the group on first use. Id 0 means
// the feature belongs to no group. The new member adds nothing to the present and working counters
// until OsGrpUpdateGroupStatus runs for it.
REDGROUP *OsGrpAddFeature(HEALTH_DATA *hd, REDGROUPHEAD *head, std::uint8_t index, std::uint16_t info,
                          COMMONFEATUREINFO *pub, std::uint8_t shared) {
    const unsigned id = RedGroupId(info);
    if (!head || id == 0) return nullptr;
    REDGROUP *g = OsGrpFindGroup(hd, head, id);
    if (!g) {
        g = OsGrpAddGroup(hd, head, info);
        if (!g) return nullptr;
    } else if (OsGrpFindFeature(hd, g, index)) {
        // Already a member: returning here keeps usMembers and the spares from counting the same
        // index twice.
        return g;
    }
    auto *m = zalloc<REDMEMBER>();
    if (!m) {
        // A group without members at this point was created by this very call, so it is taken out
        // again rather than left empty on the list.
        if (!g->pFirst) OsGrpRemoveGroup(hd, head, id);
        return nullptr;
    }
    m->ucFtrIndex = index;
    m->pInfo = pub;
    m->bShared = shared;
    m->pPrev = g->pLast;
    if (g->pLast)
        g->pLast->pNext = m;
    else
        g->pFirst = m;
    g->pLast = m;

    // Example with 4 required and a minimum of 1: the second and third members raise the effective
    // minimum to 2 and then 3, and the fourth reaches the required number and gives 4 - 4 + 1 = 1
    // spare.
    g->usMembers++;
    if (g->usMembers >= g->usNumForRed)
        g->usSpares = std::uint16_t(g->usMembers - g->usNumForRed + 1);
    else if (g->usMembers > g->usMinToRunEff)
        g->usMinToRunEff = g->usMembers;
    else
        g->usSpares = 0;

    // The feature receives the group's own word, not the info argument, so it carries the minimum
    // that OsGrpAddGroup may have filled in. Shared members leave both the group's location and
    // their public record untouched.
    if (!shared && pub) {
        g->usLocation = pub->Location;
        pub->RedGroup = g->usInfo;
    }
    return g;
}

// Carries a member's device state into the group counters and recomputes the flags. While bChanged
// is set it returns before any counter moves, so the flag has to be cleared before later state
// changes are taken in.
void OsGrpUpdateGroupStatus(HEALTH_DATA *hd, REDGROUP *g, std::uint8_t index) {
    if (!g || g->bChanged) return;
    REDMEMBER *m = OsGrpFindFeature(hd, g, index);
    if (!m || !m->pInfo) return;
    const std::uint16_t ds = m->pInfo->DeviceState;
    const std::uint8_t present = (ds & bit_PhysicallyPresent) ? 1 : 0;
    const std::uint8_t working = (ds & bit_PhysicallyFailed) ? 0 : 1;
    contribute(m->bPresent, present, g->usPresent);
    contribute(m->bWorking, working, g->usWorking);
    // Counted as a separate contribution because a member can be working without being present;
    // the redundancy flags look at this combined counter only.
    contribute(m->bCounted, std::uint8_t(working && present), g->usWorkingPresent);
    const std::uint8_t before = g->bRedundant;
    OsGrpUpdateRedundancyFlags(hd, g);
    if (g->bRedundant != before) g->bChanged = 1;
}

// Unlinks the member first, then takes back whatever it had contributed, so the flags are
// recomputed from the remaining members alone. The member is freed last because its remembered
// flags decide which counters go down.
void OsGrpRemoveFeature(HEALTH_DATA *hd, REDGROUP *g, std::uint8_t index) {
    REDMEMBER *m = OsGrpFindFeature(hd, g, index);
    if (!m) return;
    if (m->pPrev)
        m->pPrev->pNext = m->pNext;
    else
        g->pFirst = m->pNext;
    if (m->pNext)
        m->pNext->pPrev = m->pPrev;
    else
        g->pLast = m->pPrev;
    if (g->usMembers) g->usMembers--;
    contribute(m->bWorking, 0, g->usWorking);
    contribute(m->bPresent, 0, g->usPresent);
    contribute(m->bCounted, 0, g->usWorkingPresent);
    if (g->usSpares) g->usSpares--;
    OsGrpUpdateRedundancyFlags(hd, g);
    release(m);
}

// Empties the group through OsGrpRemoveFeature before unlinking it, so no member record outlives
// its group. Pointers to the group are invalid afterwards.
void OsGrpRemoveGroup(HEALTH_DATA *hd, REDGROUPHEAD *head, unsigned group_id) {
    REDGROUP *g = OsGrpFindGroup(hd, head, group_id);
    if (!g) return;
    while (g->pFirst) OsGrpRemoveFeature(hd, g, g->pFirst->ucFtrIndex);
    if (g->pPrev)
        g->pPrev->pNext = g->pNext;
    else
        head->pFirst = g->pNext;
    if (g->pNext)
        g->pNext->pPrev = g->pPrev;
    else
        head->pLast = g->pPrev;
    if (head->ucCount) head->ucCount--;
    release(g);
}

void OsGrpRemoveGroups(HEALTH_DATA *hd, REDGROUPHEAD *head) {
    if (!head) return;
    while (head->pFirst) {
        REDGROUP *g = head->pFirst;
        const unsigned id = RedGroupId(g->usInfo);
        OsGrpRemoveGroup(hd, head, id);
        if (head->pFirst == g) break;   // cannot happen: ids are unique per list
    }
}

// ---- thresholds ---------------------------------------------------------------------------------

std::uint32_t ConvertMultiplyerToUlong(std::uint8_t coded) {
    // The top two bits select the scale and the low six bits hold the value: 0x45 is 5 with scale
    // index 1, giving 50, and 0xC2 is 2 with index 3, giving 2000. The largest result is 63000.
    static const std::uint32_t scale[4] = {1, 10, 100, 1000};
    return std::uint32_t(coded & 0x3F) * scale[coded >> 6];
}

// Accumulates the time between calls and answers 1 once it reaches the window, then starts again
// from 0. With a window of 60 and calls at 1000, 1030 and 1070, the first only starts the clock,
// the second brings elapsed to 30 and the third to 70, which answers 1. A *last_time of 0 means
// not started.
std::uint32_t CheckTimeWindow(std::uint32_t window, std::uint32_t *last_time, std::uint32_t *elapsed) {
    if (!last_time || !elapsed || !OSPtrs.GetTimeSecResolution) return 0;
    std::uint32_t now = 0;
    if (!OSPtrs.GetTimeSecResolution(&now)) return 0;
    std::uint32_t out = 0;
    if (*last_time) {
        *elapsed += now - *last_time;
        // A window of 0 never expires; elapsed just keeps growing.
        if (window && *elapsed >= window) {
            *elapsed = 0;
            out = 1;
        }
    } else {
        *elapsed = 0;
    }
    *last_time = now;
    return out;
}

// Answers 1 only when the count had already reached the threshold on entry. With a threshold of 5
// and no window expiry, five calls count up and return 0, and the sixth returns 1. From then on
// neither count nor clock is touched, so the answer stays 1 until the caller resets the count.
std::uint32_t CheckEventThreshold(std::uint32_t threshold, std::uint32_t *count, std::uint32_t *last_time,
                                  std::uint32_t *elapsed, std::uint32_t window) {
    if (threshold == 0 || !count) return 0;
    if (*count >= threshold) return 1;
    // An expired window discards the events gathered so far, and the event that reveals the expiry
    // is not counted either.
    if (CheckTimeWindow(window, last_time, elapsed)) {
        *count = 0;
        return 0;
    }
    (*count)++;
    return 0;
}

std::uint32_t ThresholdExceeded(HEALTH_DATA *, std::uint8_t threshold, std::uint32_t *count, std::uint32_t *last_time,
                                std::uint32_t *elapsed, std::uint8_t window) {
    return CheckEventThreshold(ConvertMultiplyerToUlong(threshold), count, last_time, elapsed,
                               ConvertMultiplyerToUlong(window));
}

std::uint32_t ThresholdPollingExceeded(HEALTH_DATA *, std::uint8_t period, std::uint32_t *last_time,
                                       std::uint32_t *elapsed) {
    const std::uint32_t p = ConvertMultiplyerToUlong(period);
    // Period 0 turns polling off, and the clock is not even started.
    if (p == 0) return 0;
    return CheckTimeWindow(p, last_time, elapsed);
}

// ---- shutdown requests ------------------------------------------------------------------------------

void OsShtDwnInitializeList(HEALTH_DATA *, SHUTDOWNLISTHEAD *head) {
    if (!head) return;
    head->pFirst = head->pLast = head->pActive = nullptr;
    head->ucCount = 0;
}

// The reason type is the key of the list: OsShtDwnAddShutdownRequest uses this search to keep one
// node per reason.
SHUTDOWNLISTNODE *OsShtDwnFindShutdownRequest(SHUTDOWNLISTHEAD *head, std::uint32_t reason) {
    if (!head) return nullptr;
    for (SHUTDOWNLISTNODE *n = head->pFirst; n; n = n->pNext)
        if (n->pRequest && n->pRequest->ulReasonType == reason) return n;
    return nullptr;
}

SHUTDOWNLISTNODE *OsShtDwnHighestShutdownRequest(SHUTDOWNLISTHEAD *head) {
    if (!head) return nullptr;
    SHUTDOWNLISTNODE *best = nullptr;
    // The strict comparison keeps the earliest node among equal priorities.
    for (SHUTDOWNLISTNODE *n = head->pFirst; n; n = n->pNext)
        if (n->pRequest && (!best || n->pRequest->ulPriority > best->pRequest->ulPriority)) best = n;
    return best;
}

// Acting on the request that is already scheduled changes nothing: the
// operating system layer counts every schedule and every cancel, so a
// repeated schedule of the active request would leave a count that no
// cancel brings back to zero.
void OsShtDwnActOnShutdownRequest(HEALTH_DATA *, SHUTDOWNLISTHEAD *head, SHUTDOWNLISTNODE *node) {
    if (!head || !node || head->pActive == node) return;
    if (OSPtrs.ScheduleOSShutdown) OSPtrs.ScheduleOSShutdown(node);
    head->pActive = node;
}

// Only unlinks and frees. It neither lowers ucCount nor cancels anything with the operating
// system, so a caller that needs those does them beforehand.
void OsShtDwnDeleteShutdownRequest(HEALTH_DATA *, SHUTDOWNLISTHEAD *head, SHUTDOWNLISTNODE *node) {
    if (!head || !node) return;
    if (node->pPrev)
        node->pPrev->pNext = node->pNext;
    else
        head->pFirst = node->pNext;
    if (node->pNext)
        node->pNext->pPrev = node->pPrev;
    else
        head->pLast = node->pPrev;
    if (head->pActive == node) head->pActive = nullptr;
    // Only a copied request belongs to the node; otherwise the record stays the caller's. It goes
    // before the node, which holds the only pointer to it.
    if (node->bOwned) release(node->pRequest);
    release(node);
}

void OsShtDwnDeleteList(HEALTH_DATA *hd, SHUTDOWNLISTHEAD *head) {
    if (!head) return;
    while (head->pFirst) OsShtDwnDeleteShutdownRequest(hd, head, head->pFirst);
    head->pActive = nullptr;
    head->ucCount = 0;
}

// With release_it set, gives up one reference and deletes the node at the last one. With 0 the
// node stays listed and only the schedule moves, which is how OsShtDwnSupercedeShutdownRequest
// uses it. The request is matched by reason type, not by address.
std::uint32_t OsShtDwnCancelShutdownRequest(HEALTH_DATA *hd, SHUTDOWNLISTHEAD *head, SHUTDOWNREQUEST *req,
                                            std::uint8_t release_it) {
    if (!head || !req) return 0;
    SHUTDOWNLISTNODE *node = OsShtDwnFindShutdownRequest(head, req->ulReasonType);
    if (!node) return 0;
    bool deleted = false;
    if (release_it) {
        if (head->ucCount) head->ucCount--;
        if (node->ucRefCount) node->ucRefCount--;
        if (node->ucRefCount == 0) {
            if (head->pActive == node) {
                if (OSPtrs.CancelOSShutdown && !OSPtrs.CancelOSShutdown()) return 0;
                head->pActive = nullptr;
            }
            // Logged before the delete, since the node is gone afterwards.
            OsimlLogShutdownRequest(hd, node, 1);
            OsShtDwnDeleteShutdownRequest(hd, head, node);
            deleted = true;
        }
    }
    SHUTDOWNLISTNODE *highest = OsShtDwnHighestShutdownRequest(head);
    // Nothing left to schedule, or the surviving node is itself the highest and keeps its place.
    // The deleted flag is tested first because node no longer points to a live record after a
    // delete.
    if (!highest || (!deleted && highest == node)) return 1;
    if (!deleted && head->pActive == node) {
        if (OSPtrs.CancelOSShutdown && !OSPtrs.CancelOSShutdown()) return 0;
        head->pActive = nullptr;
    }
    OsShtDwnActOnShutdownRequest(hd, head, highest);
    return 1;
}

// Replaces the active request by a new one that is already linked into the list. The active
// request has to permit an abort; otherwise the new node simply waits in the list.
std::uint32_t OsShtDwnSupercedeShutdownRequest(HEALTH_DATA *hd, SHUTDOWNLISTHEAD *head, SHUTDOWNLISTNODE *node) {
    if (!head || !node || !head->pActive || !head->pActive->pRequest) return 0;
    if (!head->pActive->pRequest->bAllowAbort) return 0;
    if (!OsShtDwnCancelShutdownRequest(hd, head, head->pActive->pRequest, 0)) return 0;
    // When the cancel above has already scheduled this node as the highest, this call finds it
    // active and does nothing.
    OsShtDwnActOnShutdownRequest(hd, head, node);
    return 1;
}

std::uint32_t OsShtDwnAddShutdownRequest(HEALTH_DATA *hd, SHUTDOWNLISTHEAD *head, SHUTDOWNREQUEST *req,
                                         std::uint8_t copy) {
    if (!head || !req) return 0;
    if (SHUTDOWNLISTNODE *n = OsShtDwnFindShutdownRequest(head, req->ulReasonType)) {
        // ucCount totals references, not nodes: two requests with the same reason give one node
        // with ucRefCount 2 and a ucCount of 2.
        n->ucRefCount++;
        head->ucCount++;
        return head->ucCount;
    }
    auto *node = zalloc<SHUTDOWNLISTNODE>();
    if (!node) return 0;
    if (copy) {
        auto *own = zalloc<SHUTDOWNREQUEST>();
        if (!own) {
            release(node);
            return 0;
        }
        if (OSPtrs.memcpy)
            OSPtrs.memcpy(own, req, sizeof *own);
        else
            std::memcpy(own, req, sizeof *own);
        node->pRequest = own;
        node->bOwned = 1;
    } else {
        node->pRequest = req;
    }
    node->ucRefCount = 1;
    node->pPrev = head->pLast;
    if (head->pLast)
        head->pLast->pNext = node;
    else
        head->pFirst = node;
    head->pLast = node;
    head->ucCount++;

    // The first request is scheduled at once. A later one takes over only with a strictly higher
    // priority than the active request, so an equal priority waits.
    if (head->ucCount == 1)
        OsShtDwnActOnShutdownRequest(hd, head, node);
    else if (head->pActive && head->pActive->pRequest &&
             node->pRequest->ulPriority > head->pActive->pRequest->ulPriority)
        OsShtDwnSupercedeShutdownRequest(hd, head, node);

    // Set before the logging call, which receives the node. Without a copy this writes into the
    // caller's own record, which must then outlive the node.
    node->pRequest->ulEvtNumber = 0xFFFFFFFFu;
    OsimlLogShutdownRequest(hd, node, 0);
    return head->ucCount;
}
