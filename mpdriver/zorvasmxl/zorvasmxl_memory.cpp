// The memory model: configuration from SMBIOS and the CRU memory calls,
// the status and size passes, memory events and the data-table answers.
#include "mpdriver/zorvasmxl/zorvasmxl_memory.h"

#include <cstring>

#include "mpdriver/zorvasmxl/zorvasmxl_alert.h"

namespace zorvasmxl {

namespace {

// Builds a model of the memory boards and modules in the private health data, keeps it current and
// answers queries from it. InitializeMemory reads the configuration from SMBIOS and the CRU, runs
// a first status pass and then publishes the model through two atomic flags. Memory events are
// drained from the CRU, logged and applied to the model, and each one ends with a new status pass.
// Queries enter through MemoryDataTable, and those that read the model wait for its completion
// flag first. Boards and modules are addressed by index, with module sockets counted from 1.
_PRIVMEMORYDATA &md(HEALTH_DATA *hd) { return zorvasmxl_hlth(hd)->MemoryData; }
ZORV_RESMEMDATA &pubmem(HEALTH_DATA *hd) { return hd->Public.ResMemData[0]; }

// A CRU memory call: function 2, AL the sub-function, bytes 4-6 the
// arguments; 1 when the service ran and the carry is clear.
int mem_cru(std::uint8_t sub, CMN_REGISTERS *r, std::uint8_t a = 0, std::uint8_t b = 0, std::uint8_t c = 0) {
    std::memset(r, 0, sizeof *r);
    r->u1.b.l = sub;
    r->u1.b.h = 2;
    r->u2.b.l = a;
    r->u2.b.h = b;
    r->u2.b.b2 = c;
    // Without a CRU hook each call fails, and callers keep the values they had.
    if (!OSPtrs.CRURequest || !OSPtrs.CRURequest(r)) return 0;
    return (r->reflags & 1) ? 0 : 1;
}

void delay(std::uint32_t usec) {
    if (OSPtrs.pMicroDelay) OSPtrs.pMicroDelay(usec);
}

// A structure's byte, word or dword; 0 past its formatted length.
std::uint32_t sm_byte(const std::uint8_t *s, unsigned off) { return off < s[1] ? s[off] : 0; }
// Low byte first, with each byte bounded on its own: bytes 0x34, 0x12 give 0x1234, and if the
// structure ends after the first the result is 0x34.
std::uint32_t sm_word(const std::uint8_t *s, unsigned off) { return sm_byte(s, off) | sm_byte(s, off + 1) << 8; }
std::uint32_t sm_dword(const std::uint8_t *s, unsigned off) {
    return sm_word(s, off) | sm_word(s, off + 2) << 16;
}

// Does not cover GetSMBIOSRecordByHandle, which GetDimmConfig tests for itself.
bool smbios_ready() {
    return OSPtrs.SMBIOSIsAvailable && OSPtrs.SMBIOSIsAvailable() && OSPtrs.CountSMBIOSRecordsByType &&
           OSPtrs.GetSMBIOSRecordByType;
}

const _PRIVMEMORYCONFIGSETTING &active(HEALTH_DATA *hd) { return md(hd).ActiveSetting; }
bool online_spare(HEALTH_DATA *hd) { return active(hd).ucConfiguredForOnlineSpare != 0; }
bool any_mirroring(HEALTH_DATA *hd) {
    const auto &a = active(hd);
    return a.ucConfiguredForSingleBoardMirroring || a.ucConfiguredForMultiBoardMirroring || a.ucConfiguredForMirroring;
}

// Board walks: [first, end), never past the tenth record.
enum Walk { WALK_PLAIN, WALK_STATUS, WALK_CAPACITY };
// Boards count from 0 when a system board exists, otherwise from 1: four stand-up boards give [1,
// 5). With only system-board records, say three, the plain walk is [0, 3), the status walk [1, 4)
// and the capacity walk [0, 1).
void walk(HEALTH_DATA *hd, Walk kind, std::uint32_t *first, std::uint32_t *end) {
    const _PRIVMEMORYDDATA &m = md(hd).Memory;
    std::uint32_t f = m.bUseSystemBoard ? 0 : 1;
    std::uint32_t n = m.ulNumberOfBoards;
    const bool system_only = m.bUseSystemBoard && !m.bUseStandupBoard && m.ulNumberOfBoards > 1;
    if (system_only && kind == WALK_STATUS) f = 1;
    if (system_only && kind == WALK_CAPACITY) {
        f = 0;
        n = 1;
    }
    std::uint32_t e = f + n;
    // ulNumberOfBoards is the raw SMBIOS count and may exceed the Board array, so the clamp here
    // is what keeps the indexing in range.
    if (e > ZORV_MAX_BOARDS) e = ZORV_MAX_BOARDS;
    if (f > e) f = e;
    *first = f;
    *end = e;
}

// Limits the SMBIOS socket count to the last valid Dimm index, as callers loop from 1 up to and
// including this value.
std::uint32_t sockets(const _PRIVBOARDDATA &b) {
    return b.ulNumberOfSockets > ZORV_MAX_SLOT ? ZORV_MAX_SLOT : b.ulNumberOfSockets;
}

// Only sets flags and never clears one. A code outside the list still marks the setting valid,
// with no mode chosen.
void set_mode(_PRIVMEMORYCONFIGSETTING *s, std::uint32_t code) {
    s->bSettingValid = 1;
    if (code == 0 || code == 2 || code == 5) s->ucConfiguredForOnlineSpare = 1;
    else if (code == 7) s->ucConfiguredForMirroring = 1;
    else if (code == 1) s->ucConfiguredForAdvancedECC = 1;
}

// Each low bit of the answer is one capability: 0x13 sets online spare, multi-board mirroring and
// single-board mirroring. On a failed call the old values stay.
int GetMemoryCapabilities(HEALTH_DATA *hd) {
    CMN_REGISTERS r;
    if (!mem_cru(9, &r)) return 0;
    _PRIVMEMORYDATA &m = md(hd);
    const std::uint32_t c = r.u1.l;
    m.ucSupportsOnlineSpare = c & 1;
    m.ucSupportsMultiBoardMirroring = (c >> 1) & 1;
    m.ucSupportsHotReplace = (c >> 2) & 1;
    m.ucSupportsHotAdd = (c >> 3) & 1;
    m.ucSupportsSingleBoardMirroring = (c >> 4) & 1;
    m.ucSupportsRAID = (c >> 5) & 1;
    return 1;
}

int GetMemoryModeConfig(HEALTH_DATA *hd) {
    CMN_REGISTERS r;
    // This call is optional: if it fails, TOLMSUSetting stays as it was and MemoryGetConfig can
    // fall back to the active setting. Only the active mode decides the result.
    if (mem_cru(21, &r)) set_mode(&md(hd).TOLMSUSetting, r.u1.l);
    if (!mem_cru(1, &r)) return 0;
    set_mode(&md(hd).ActiveSetting, r.u1.l);
    return 1;
}

int GetBoardSMBIOSRecord(int n, std::uint8_t **rec) {
    *rec = nullptr;
    return OSPtrs.GetSMBIOSRecordByType(16, n, rec) && *rec && (*rec)[1] >= 4;
}

// Turns each SMBIOS memory array (type 16) into a board entry and notes the largest socket count.
// An unreadable record ends the scan with failure, which also makes GetMemoryConfig skip the
// modules.
int GetBoardConfig(HEALTH_DATA *hd) {
    if (!smbios_ready()) return 0;
    _PRIVMEMORYDDATA &m = md(hd).Memory;
    m.ulMaxNumberOfDimmsPerBoard = 0;
    const int count = OSPtrs.CountSMBIOSRecordsByType(16);
    m.ulNumberOfBoards = count > 0 ? std::uint32_t(count) : 0;
    for (int i = 0; i < count; ++i) {
        std::uint8_t *s;
        if (!GetBoardSMBIOSRecord(i, &s)) return 0;
        if (s[4] == 3) m.bUseSystemBoard = 1;
        else m.bUseStandupBoard = 1;
        // The index depends on whether a system board has been seen so far: without one, record 0
        // goes to Board[1], leaving index 0 unused.
        const std::uint32_t board = std::uint32_t(i) + (m.bUseSystemBoard ? 0 : 1);
        // A record past the array is dropped but still counted in ulNumberOfBoards.
        if (board >= ZORV_MAX_BOARDS) continue;
        _PRIVBOARDDATA &b = m.Board[board];
        b.ulMaximumCapacity = sm_dword(s, 7);
        b.ulNumberOfSockets = sm_word(s, 13);
        if (b.ulNumberOfSockets > m.ulMaxNumberOfDimmsPerBoard) m.ulMaxNumberOfDimmsPerBoard = b.ulNumberOfSockets;
    }
    return 1;
}

// Reads the 256 SPD bytes one call at a time and stops at the first failure, so spd may be partly
// filled when 0 is returned.
int GetDimmSPDData(std::uint8_t board, std::uint8_t slot, std::uint8_t *spd) {
    int good = 1;
    for (unsigned off = 0; off < 256 && good; ++off) {
        CMN_REGISTERS r;
        if (mem_cru(6, &r, board, slot, std::uint8_t(off)) && r.u1.l == 0) spd[off] = r.u2.b.l;
        else good = 0;
        // A pause of 10 ms after each byte adds up to about 2.6 seconds for a whole module.
        delay(10000);
    }
    return good;
}

// Joins each type 202 location record to the memory device its handle names, then asks the CRU
// whether the module is there. A bad record or failed call makes the result 0, but the loop goes
// on so the other modules are still recorded.
int GetDimmConfig(HEALTH_DATA *hd) {
    if (!smbios_ready()) return 0;
    _PRIVMEMORYDATA &p = md(hd);
    _PRIVMEMORYDDATA &m = p.Memory;
    int result = 1;
    const int count = OSPtrs.CountSMBIOSRecordsByType(202);
    for (int i = 0; i < count; ++i) {
        std::uint8_t *loc = nullptr;
        if (!OSPtrs.GetSMBIOSRecordByType(202, i, &loc) || !loc || loc[1] < 8) {
            result = 0;
            continue;
        }
        // 0xFF stands for no separate board and is stored under board 0.
        const std::uint32_t board = loc[6] == 0xFF ? 0 : loc[6];
        const std::uint32_t slot = loc[7];
        // Sockets start at 1, so 0 is rejected. A position out of range is skipped without failing
        // the scan.
        if (board >= ZORV_MAX_BOARDS || slot == 0 || slot > ZORV_MAX_SLOT) continue;
        std::uint8_t *dev = nullptr;
        if (!OSPtrs.GetSMBIOSRecordByHandle || !OSPtrs.GetSMBIOSRecordByHandle(std::uint16_t(sm_word(loc, 4)), &dev) ||
            !dev || dev[1] < 4) {
            result = 0;
            continue;
        }
        _PRIVDIMMDATA &d = m.Board[board].Dimm[slot];
        d.ucFormFactor = std::uint8_t(sm_byte(dev, 14));
        d.ucBank = std::uint8_t(sm_byte(dev, 15));
        d.ucMemType = std::uint8_t(sm_byte(dev, 18));
        d.usWidth = std::uint16_t(sm_word(dev, 10));
        d.usSpeed = std::uint16_t(sm_word(dev, 21));
        d.ulSize = sm_word(dev, 12) & 0x7FFF;
        // The first module with a known type sets it for the whole system; GetSpecificSPDInfo
        // later decodes every module's SPD by this one value.
        if (!p.ucMemoryType && d.ucMemType) p.ucMemoryType = d.ucMemType;
        if (!p.wSpeed && d.usSpeed) p.wSpeed = d.usSpeed;
        CMN_REGISTERS r;
        if (!mem_cru(22, &r, std::uint8_t(board), std::uint8_t(slot))) {
            result = 0;
            continue;
        }
        if (r.u1.l & 1) {
            d.bDimmPresent = 1;
            d.ucBankDesignation = r.u2.b.l;
            // Taken from the first present module that reports a nonzero group size; the low four
            // bits hold it.
            if (!m.ucInterleaveGroupSize) m.ucInterleaveGroupSize = r.u2.b.h & 0x0F;
            d.ulInterleaveGroup = r.u2.b.b2;
            // Read only for present modules, as the SPD transfer is slow. The result is 1 only if
            // all 256 bytes arrived.
            d.ulValidSPD = std::uint32_t(GetDimmSPDData(std::uint8_t(board), std::uint8_t(slot), d.spd));
        } else {
            d.bDimmPresent = 0;
        }
    }
    return result;
}

// Maps the CRU state to the reported code according to the active mode, with online spare tested
// first. State 2 gives 8 with a spare, and with mirroring 6 once the mirror is engaged, else 5.
// Combinations without a branch keep the previous code.
void GetMemorySubsystemStatus(HEALTH_DATA *hd) {
    CMN_REGISTERS r;
    if (!mem_cru(3, &r)) return;
    _PRIVMEMORYDATA &p = md(hd);
    const std::uint32_t s = r.u1.l;
    if (s == 0) {
        p.ulMemorySubsystemStatus = 11;
    } else if (s == 1) {
        if (online_spare(hd)) p.ulMemorySubsystemStatus = 7;
        else if (any_mirroring(hd)) p.ulMemorySubsystemStatus = 5;
    } else if (s == 2 || s == 3) {
        if (online_spare(hd)) p.ulMemorySubsystemStatus = 8;
        else if (!any_mirroring(hd) && active(hd).ucConfiguredForAdvancedECC) p.ulMemorySubsystemStatus = 12;
        else if (any_mirroring(hd)) p.ulMemorySubsystemStatus = p.Memory.bMirroredMemEngaged ? 6 : 5;
    }
}

// States 0, 4 and 5 report status 2 and mark the board present, state 2 reports 0, and others
// report 3. A failed call leaves the entry unchanged.
void GetSingleBoardStatus(HEALTH_DATA *hd, std::uint32_t board) {
    CMN_REGISTERS r;
    if (!mem_cru(4, &r, std::uint8_t(board))) return;
    _PRIVBOARDDATA &b = md(hd).Memory.Board[board];
    const std::uint32_t s = r.u1.l;
    const std::uint8_t bits = r.u2.b.l;
    if (s == 0 || s == 4 || s == 5) {
        b.ulBoardStatus = 2;
        b.bBoardPresent = 1;
    } else if (s == 2) {
        b.ulBoardStatus = 0;
    } else {
        b.ulBoardStatus = 3;
    }
    // Both bits must be clear for the board to be removable: bits 0x02 gives removable with
    // ulBoardPIRN 1, while 0x04 gives not removable with 0, unless the state is 2.
    b.bBoardRemovable = !(bits & 0x04) && !(bits & 0x08);
    b.ulBoardPIRN = ((bits & 0x02) || s == 2) ? 1 : 0;
}

void GetAllBoardStatus(HEALTH_DATA *hd) {
    std::uint32_t f, e;
    walk(hd, WALK_STATUS, &f, &e);
    // A lone board is taken as present and not removable without asking the CRU. Its ulBoardPIRN
    // becomes all ones instead of the 0 or 1 that GetSingleBoardStatus stores.
    if (md(hd).Memory.ulNumberOfBoards == 1) {
        walk(hd, WALK_PLAIN, &f, &e);
        if (f >= e) return;
        _PRIVBOARDDATA &b = md(hd).Memory.Board[f];
        b.bBoardPresent = 1;
        b.ulBoardStatus = 2;
        b.bBoardRemoved = b.bBoardHotAdded = b.bBoardRemovable = 0;
        b.ulBoardPIRN = 0xFFFFFFFFu;
        return;
    }
    for (std::uint32_t i = f; i < e; ++i) GetSingleBoardStatus(hd, i);
}

// Refreshes presence and status for one socket; the caller must pass indexes within the arrays. A
// failed call keeps the old state.
void GetSingleDimmStatus(HEALTH_DATA *hd, std::uint32_t board, std::uint32_t slot) {
    CMN_REGISTERS r;
    if (!mem_cru(22, &r, std::uint8_t(board), std::uint8_t(slot))) return;
    _PRIVDIMMDATA &d = md(hd).Memory.Board[board].Dimm[slot];
    const std::uint32_t data = r.u1.l;
    if (!(data & 1)) {
        d.ulDimmStatus = 0;
        d.bDimmPresent = 0;
        return;
    }
    d.bDimmPresent = 1;
    // The tests run from most to least specific. Bits 1 and 2 win over the rest, so 0x0B gives 9.
    // With both 0x08 and 0x10 set, 0x19 gives 1 under online spare and 2 otherwise; 0x09 gives 2
    // and 0x11 gives 1.
    if (data & 0x06) d.ulDimmStatus = 9;
    else if ((data & 0x18) == 0x18) d.ulDimmStatus = online_spare(hd) ? 1 : 2;
    else if (data & 0x08) d.ulDimmStatus = 2;
    else d.ulDimmStatus = 1;
}

void GetAllDimmStatus(HEALTH_DATA *hd) {
    std::uint32_t f, e;
    walk(hd, WALK_STATUS, &f, &e);
    for (std::uint32_t i = f; i < e; ++i)
        for (std::uint32_t k = 1; k <= sockets(md(hd).Memory.Board[i]); ++k) GetSingleDimmStatus(hd, i, k);
}

// Sums module sizes into board and system figures, counting only boards and modules that earlier
// passes marked present. Total and resilient sizes are rebuilt on each call.
void GetMemoryCapacities(HEALTH_DATA *hd) {
    _PRIVMEMORYDATA &p = md(hd);
    // Once set under online spare, the in-use figures are frozen: later passes neither clear nor
    // add to them. InitializeMemory resets the flag so that they are computed again.
    const bool keep = p.bMemorySizeInUseCalculated != 0;
    p.ulMemorySizeTotal = 0;
    p.ulMemorySizeResilient = 0;
    if (!keep) p.ulMemorySizeInUse = 0;
    std::uint32_t f, e;
    walk(hd, WALK_CAPACITY, &f, &e);
    for (std::uint32_t i = f; i < e; ++i) {
        _PRIVBOARDDATA &b = p.Memory.Board[i];
        b.ulMemorySizeTotal = 0;
        b.ulMemorySizeResilient = 0;
        if (!keep) b.ulMemorySizeInUse = 0;
        if (b.bBoardPresent) {
            for (std::uint32_t k = 1; k <= sockets(b); ++k) {
                _PRIVDIMMDATA &d = b.Dimm[k];
                if (!d.bDimmPresent) {
                    d.bInUse = 0;
                    continue;
                }
                CMN_REGISTERS r;
                // A module whose state can't be read is left out of all the sums for this pass.
                if (!mem_cru(22, &r, std::uint8_t(i), std::uint8_t(k))) continue;
                const std::uint32_t data = r.u1.l;
                // With both bits set the module is split in half: a size of 1024 adds 512 in use,
                // 512 resilient and 1024 to the total. The 0x08 bit alone puts the whole size in
                // use, 0x10 alone makes it all resilient, and with neither only the total grows.
                if ((data & 0x18) == 0x18) {
                    d.bInUse = 1;
                    if (!keep) b.ulMemorySizeInUse += d.ulSize >> 1;
                    b.ulMemorySizeResilient += d.ulSize >> 1;
                } else if (data & 0x08) {
                    d.bInUse = 1;
                    if (!keep) b.ulMemorySizeInUse += d.ulSize;
                } else if (data & 0x10) {
                    d.bInUse = 0;
                    b.ulMemorySizeResilient += d.ulSize;
                }
                b.ulMemorySizeTotal += d.ulSize;
            }
        }
        p.ulMemorySizeTotal += b.ulMemorySizeTotal;
        p.ulMemorySizeResilient += b.ulMemorySizeResilient;
        if (!keep) p.ulMemorySizeInUse += b.ulMemorySizeInUse;
    }
    // Set after the sums, so that the first pass under online spare still computes the in-use
    // size.
    if (online_spare(hd)) p.bMemorySizeInUseCalculated = 1;
}

void set_all_errors(HEALTH_DATA *hd, std::uint32_t code) {
    std::uint32_t f, e;
    walk(hd, WALK_STATUS, &f, &e);
    for (std::uint32_t i = f; i < e; ++i) md(hd).Memory.Board[i].ulError = code;
}

// A board or module of 0xFF is logged as ZORV_NO_VALUE; other numbers go through unchanged.
void log_memory(HEALTH_DATA *hd, std::uint32_t action, std::uint32_t board, std::uint32_t module) {
    ZORV_IML_EVENT_REQUEST req{0x60, action};   // memory
    OsimlLogEvent(hd, &req, board == 0xFF ? ZORV_NO_VALUE : board, module == 0xFF ? ZORV_NO_VALUE : module);
}

// How an event names its place: a module, a bank on a board, a group, or nowhere. It selects the
// log entries and whether a board entry may be updated.
enum Form { FORM_NONE, FORM_DIMM, FORM_BANK, FORM_GROUP, FORM_UNPLACED };

void drain(HEALTH_DATA *hd) {
    // At most 256 events a drain: a queue that never empties cannot hold the alert pass.
    for (int n = 0; n < 256; ++n) {
        CMN_REGISTERS ev;
        if (!GenCRUGetEvent(&ev)) return;
        const std::uint32_t type = ev.u1.w.x;
        // Types 0, 6 and those above 8 end the drain. Types 3, 4 and 7 are passed on; they have no
        // branch of their own but still refresh the status.
        if (type == 0 || type == 6 || type > 8) return;
        ProcessSingleMemoryEvent(hd, &ev);
    }
}

}  // namespace

// Fetches one pending event. The block is written only on success, so a caller must not read it
// after a 0.
int GenCRUGetEvent(CMN_REGISTERS *block) {
    CMN_REGISTERS r;
    std::memset(&r, 0, sizeof r);
    r.u1.b.l = 1;
    r.u1.b.h = 10;
    if (!OSPtrs.CRURequest || !OSPtrs.CRURequest(&r) || (r.reflags & 1)) return 0;
    std::memcpy(block, &r, sizeof r);
    return 1;
}

// The first three steps run even if an earlier one failed, so as much of the model as possible is
// filled. Modules need the board pass to have succeeded.
int GetMemoryConfig(HEALTH_DATA *hd) {
    const int caps = GetMemoryCapabilities(hd);
    const int modes = GetMemoryModeConfig(hd);
    const int boards = GetBoardConfig(hd);
    const int dimms = boards ? GetDimmConfig(hd) : 0;
    return caps && modes && boards && dimms;
}

// The order counts: the capacity pass relies on the board and module presence set by the two
// passes before it.
void GetMemoryStatus(HEALTH_DATA *hd) {
    GetMemorySubsystemStatus(hd);
    GetAllBoardStatus(hd);
    GetAllDimmStatus(hd);
    GetMemoryCapacities(hd);
}

// Gives each board its starting ulError by active mode. The value 8 for mirroring matters later,
// as a failover event changes a partner board only if it still holds 8.
void InitializeBoardStatus(HEALTH_DATA *hd) {
    const _PRIVMEMORYDDATA &m = md(hd).Memory;
    std::uint32_t code = 6;
    if (online_spare(hd)) code = 7;
    else if (any_mirroring(hd)) code = 8;
    else if (active(hd).ucConfiguredForRAID) code = 10;
    std::uint32_t f, e;
    walk(hd, WALK_PLAIN, &f, &e);
    (void)m;
    for (std::uint32_t i = f; i < e; ++i) md(hd).Memory.Board[i].ulError = code;
}

int InitializeMemory(HEALTH_DATA *hd) {
    if (!hd) return 0;
    _PRIVMEMORYDATA &p = md(hd);
    ZORV_RESMEMDATA &pub = pubmem(hd);
    p.bMemorySizeInUseCalculated = 0;
    // Holds back readers while the model is rebuilt, which matters on a repeated run, where
    // ucDataAvailable may already be set.
    __atomic_store_n(&p.bMemoryInitComplete, 0, __ATOMIC_SEQ_CST);
    pub.ResMemBasic.ulNumberOfEvents = 0;
    pub.CommonInfo.DeviceState |= 0x01;
    pub.CommonInfo.FeatureState |= 0x02;
    const int ok = GetMemoryConfig(hd);
    if (ok) {
        GetMemoryStatus(hd);
        InitializeBoardStatus(hd);
    }
    // Set even when the configuration failed, so readers don't wait for the full timeout; the
    // return value alone reports the failure. It comes before ucDataAvailable, so a reader that
    // sees data available on the first run finds the model complete.
    __atomic_store_n(&p.bMemoryInitComplete, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&pub.ResMemBasic.ucDataAvailable, 1, __ATOMIC_SEQ_CST);
    return ok;
}

void MemoryProcessEventsFor(HEALTH_DATA *hd) {
    if (hd) drain(hd);
}

// Each of the four answer bytes is a mask of boards mirrored together, with bit 0 for board 1. For
// board 1 and mask 0x03, removing its own bit leaves 2, so the partner is 2. The result is 0 for
// no partner, several partners or a failed call, and 0xFF when the first byte covers all boards.
std::uint32_t FindBoardMirror(std::uint32_t board) {
    if (board == 0xFF || board == 0 || board > 8) return 0;   // no bit of its own
    const std::uint32_t bit = 1u << (board - 1);
    CMN_REGISTERS r;
    if (!mem_cru(20, &r)) return 0;
    const std::uint8_t g[4] = {r.u1.b.l, r.u1.b.h, r.u1.b.b2, r.u1.b.b3};
    if (g[0] == 0xFF) return 0xFF;
    for (int i = 0; i < 4; ++i) {
        if (!(g[i] & bit)) continue;
        switch (g[i] - bit) {
        case 1: return 1;
        case 2: return 2;
        case 4: return 3;
        case 8: return 4;
        case 0xFF: return 0xFF;
        default: return 0;
        }
    }
    return 0;
}

// Edits the model's copy of one SPD byte. The first word holds the socket and then the board; the
// second holds the offset, the operation and two operands, from the low byte up. A place outside
// the arrays or an unknown operation changes nothing.
void UpdateSPDByte(HEALTH_DATA *hd, std::uint32_t word1, std::uint32_t word2) {
    const std::uint32_t slot = word1 & 0xFF, board = (word1 >> 8) & 0xFF;
    if (board >= ZORV_MAX_BOARDS || slot == 0 || slot > ZORV_MAX_SLOT) return;
    std::uint8_t &b = md(hd).Memory.Board[board].Dimm[slot].spd[word2 & 0xFF];
    const std::uint8_t d1 = std::uint8_t(word2 >> 16), d2 = std::uint8_t(word2 >> 24);
    switch ((word2 >> 8) & 0xFF) {
    case 1: b = d1; break;
    case 2: b |= d1; break;
    case 3: b &= d1; break;
    // Addition and subtraction wrap within the byte: 0xFF plus 2 gives 0x01.
    case 4: b = std::uint8_t(b + d1); break;
    case 5: b = std::uint8_t(b - d1); break;
    // Keeps the bits in the first operand and sets those in the second: 0xA5 with 0xF0 and 0x03
    // becomes 0xA3.
    case 6: b = std::uint8_t((b & d1) | d2); break;
    default: break;
    }
}

// Logs one event, updates the model, refreshes the status and returns the new event count. Types
// without a branch still get the refresh and are counted. The model must have been set up before
// the call.
std::uint32_t ProcessSingleMemoryEvent(HEALTH_DATA *hd, const CMN_REGISTERS *ev) {
    _PRIVMEMORYDATA &p = md(hd);
    _PRIVMEMORYDDATA &m = p.Memory;
    const std::uint32_t type = ev->u1.w.x, sub = ev->u1.w.hi;
    const std::uint32_t w1 = ev->u2.l, w2 = ev->u3.l;
    if (type == 1 || type == 2) {
        std::uint32_t board = (w1 >> 8) & 0xFF;
        // With only a system board, any board number folds to 0, but 0xFF is kept because it means
        // no board.
        if (m.bUseSystemBoard && !m.bUseStandupBoard && board != 0xFF) board = 0;
        const std::uint32_t number = w1 & 0xFF, group = w1 >> 24;
        const bool sw = (w1 & 0x10000) != 0;
        Form form = FORM_NONE;
        // Bit 16 clear means a module: 0x00000203 is board 2, module 3. With it set, 0x00010203 is
        // bank 3 on board 2, 0x05010000 is group 5, and 0xFF01FFFF has no place. Other patterns
        // stay FORM_NONE and log nothing from the form switches.
        if (!sw) form = FORM_DIMM;
        else if (board != 0xFF && number != 0 && number != 0xFF) form = FORM_BANK;
        else if (number == 0) form = FORM_GROUP;
        else if (board == 0xFF && number == 0xFF && group == 0xFF) form = FORM_UNPLACED;
        // Guards the later writes to Board, since the board number comes straight from the event
        // and may exceed the array.
        const bool placed = board != 0xFF && board < ZORV_MAX_BOARDS && (form == FORM_DIMM || form == FORM_BANK);
        if (type == 1) {
            switch (form) {
            case FORM_DIMM:
                log_memory(hd, 4, board, number);
                // The event is logged whatever its numbers, but the module is marked only if they
                // fit the arrays.
                if (board < ZORV_MAX_BOARDS && number >= 1 && number <= ZORV_MAX_SLOT)
                    m.Board[board].Dimm[number].bReachedEccThreshold = 1;
                break;
            // Banks are logged with 0x40 added to set them apart from module numbers: bank 2
            // appears as 0x42.
            case FORM_BANK: log_memory(hd, 13, board, number + 0x40); break;
            case FORM_GROUP: log_memory(hd, 26, 0xFF, group); break;
            case FORM_UNPLACED: log_memory(hd, 26, 0xFF, 0xFF); break;
            default: break;
            }
            if (sub == 2) {
                // With at most one board, the follow-up entry names board 0 whatever the event
                // said.
                const std::uint32_t b2 = m.ulNumberOfBoards <= 1 ? 0 : board;
                switch (form) {
                case FORM_DIMM: log_memory(hd, 14, b2, number); break;
                case FORM_BANK: log_memory(hd, 15, b2, number + 0x40); break;
                case FORM_GROUP:
                case FORM_UNPLACED: log_memory(hd, 15, 0xFF, 0xFF); break;
                default: break;
                }
            }
            m.bReachedECCThreshold = 1;
            if (placed) m.Board[board].ulError = 1;
        } else {
            switch (form) {
            case FORM_DIMM: log_memory(hd, 21, board, number); break;
            case FORM_BANK: log_memory(hd, 22, board, number); break;
            case FORM_GROUP: log_memory(hd, 22, 0xFF, group); break;
            case FORM_UNPLACED: log_memory(hd, 22, 0xFF, 0xFF); break;
            default: break;
            }
            if (sub == 2) {
                // Read by GetMemorySubsystemStatus in the refresh at the end, where it turns a
                // mirrored status of 5 into 6.
                m.bMirroredMemEngaged = 1;
                switch (form) {
                case FORM_DIMM: log_memory(hd, 16, board, number); break;
                case FORM_BANK: log_memory(hd, 17, board, number); break;
                case FORM_GROUP:
                case FORM_UNPLACED: log_memory(hd, 17, 0xFF, 0xFF); break;
                default: break;
                }
                log_memory(hd, 3, board, 0);
                const std::uint32_t partner = FindBoardMirror(board);
                if (placed) {
                    // The board that failed over takes 9. Its partner, no longer mirrored, drops
                    // from 8 to 6, or all boards in the status walk do when the mirror spans them
                    // all.
                    m.Board[board].ulError = 9;
                    if (partner == 0xFF) set_all_errors(hd, 6);
                    else if (partner < ZORV_MAX_BOARDS && m.Board[partner].ulError == 8) m.Board[partner].ulError = 6;
                } else if (board == 0xFF && partner == 0xFF) {
                    set_all_errors(hd, 6);
                }
            } else if (sub == 4) {
                log_memory(hd, 6, board, 0);
                if (board != 0xFF && board < ZORV_MAX_BOARDS) m.Board[board].ulError = 6;
            }
        }
    } else if (type == 5) {
        log_memory(hd, 24, 0, 0);
    } else if (type == 8) {
        UpdateSPDByte(hd, w1, w2);
    }
    // Has to follow the branches above, so that the refresh sees the flags they set.
    GetMemoryStatus(hd);
    return ++pubmem(hd).ResMemBasic.ulNumberOfEvents;
}

// Fields 0, 1 and 2 are used by MemoryGetDimmConfig for ECC, banks and CAS latency. Where they sit
// in the SPD depends on the SMBIOS memory type: 18 and 19 (DDR, DDR2) share one layout, 20 (fully
// buffered DDR2) has another, and other types give 0.
std::uint32_t GetSpecificSPDInfo(HEALTH_DATA *hd, std::uint32_t board, std::uint32_t slot, int field) {
    if (board >= ZORV_MAX_BOARDS || slot > ZORV_MAX_SLOT) return 0;
    const std::uint8_t *spd = md(hd).Memory.Board[board].Dimm[slot].spd;
    const std::uint8_t t = md(hd).ucMemoryType;
    if (t == 18 || t == 19) {
        if (field == 0) return spd[14] & 0x7F;
        if (field == 1) return spd[17];
        return spd[18];
    }
    if (t == 20) {
        if (field == 0) return spd[7] & 0x07;
        if (field == 1) return spd[4] & 0x03;
        return spd[13];
    }
    return 0;
}

// Returns at once if the data was never announced, otherwise checks every 50 ms until the model is
// complete or the wait limit is reached. Model queries return 1 when this gives 0.
int WaitForMemoryInit(HEALTH_DATA *hd) {
    if (!__atomic_load_n(&pubmem(hd).ResMemBasic.ucDataAvailable, __ATOMIC_SEQ_CST)) return 0;
    for (std::uint32_t waited = 0; !__atomic_load_n(&md(hd).bMemoryInitComplete, __ATOMIC_SEQ_CST);
         waited += 50000) {
        if (waited >= ZORV_MEMORY_WAIT_USEC) return 0;
        delay(50000);
    }
    return 1;
}

int MemoryGetConfig(HEALTH_DATA *hd, _RESMEM_CONFIG *r) {
    if (!WaitForMemoryInit(hd)) return 1;
    const _PRIVMEMORYDATA &p = md(hd);
    std::memset(r, 0, sizeof *r);
    r->ulNumberModules = p.Memory.ulMaxNumberOfDimmsPerBoard;
    r->ulNumberCartridges = p.Memory.ulNumberOfBoards;
    r->ulSupportsHotPlug = (p.ucSupportsHotReplace || p.ucSupportsHotAdd) ? 1 : 0;
    r->ulSupportsHotAdd = p.ucSupportsHotAdd;
    r->ulSupportsOnlineSpare = p.ucSupportsOnlineSpare;
    r->ulSupportsAdvancedEcc = 1;
    r->ulSupportsMirrored = (p.ucSupportsSingleBoardMirroring || p.ucSupportsMultiBoardMirroring) ? 1 : 0;
    // The TOLMSU setting wins whenever it was read; the active mode is only the fallback.
    const _PRIVMEMORYCONFIGSETTING &s = p.TOLMSUSetting.bSettingValid ? p.TOLMSUSetting : p.ActiveSetting;
    r->ulConfiguredForOnlineSpare = s.ucConfiguredForOnlineSpare;
    r->ulConfiguredForMirrored = s.ucConfiguredForMirroring;
    r->ulConfiguredForAdvancedEcc = s.ucConfiguredForAdvancedECC;
    return 0;
}

int MemoryGetStatus(HEALTH_DATA *hd, _RESMEM_STATUS *r) {
    if (!WaitForMemoryInit(hd)) return 1;
    const _PRIVMEMORYDATA &p = md(hd);
    r->ulMemorySubsystemStatus = p.ulMemorySubsystemStatus;
    r->ulMemoryOperatingSpeed = p.wSpeed;
    // Under online spare this stays at the first computed value, as the capacity pass freezes it.
    r->ulMemorySizeOS = p.ulMemorySizeInUse;
    r->ulMemorySizeResilient = p.ulMemorySizeResilient;
    r->ulMemorySizeTotal = p.ulMemorySizeTotal;
    r->ulAudioAlarmActive = 0;
    return 0;
}

int MemoryGetBoardConfig(HEALTH_DATA *hd, _RESMEM_CARTRIDGE_CONFIG *r) {
    // ulCartID is input, placed in the answer block by the caller, and must be checked before it
    // indexes Board.
    if (!WaitForMemoryInit(hd) || r->ulCartID >= ZORV_MAX_BOARDS) return 1;
    const _PRIVBOARDDATA &b = md(hd).Memory.Board[r->ulCartID];
    r->ulNumModules = b.ulNumberOfSockets;
    r->ulNumLEDs = 0;
    r->partName[0] = 0;
    r->ulMemorySizeOS = b.ulMemorySizeInUse;
    r->ulMemorySizeResilient = b.ulMemorySizeResilient;
    r->ulMemorySizeTotal = b.ulMemorySizeTotal;
    return 0;
}

int MemoryGetBoardStatus(HEALTH_DATA *hd, _RESMEM_CART_STATUS *r) {
    if (!WaitForMemoryInit(hd) || r->ulCartID >= ZORV_MAX_BOARDS) return 1;
    const _PRIVBOARDDATA &b = md(hd).Memory.Board[r->ulCartID];
    r->ulCartStatus = b.ulBoardStatus;
    r->ulRemovable = b.bBoardRemovable;
    r->ulCartError = b.ulError;
    r->ulCartPIRN = b.ulBoardPIRN;
    r->ulNumLEDEntry = 0;
    // The count of LED entries is 0, and the unused entries are filled with 0xFF instead of zero.
    std::memset(r->LEDStatus, 0xFF, sizeof r->LEDStatus);
    return 0;
}

int MemoryGetDimmConfig(HEALTH_DATA *hd, _RESMEM_DIMM_CONFIG *r) {
    // Module 0 passes this check although sockets start at 1; GetDimmConfig never fills that
    // entry.
    if (!WaitForMemoryInit(hd) || r->ulCartID >= ZORV_MAX_BOARDS || r->ulModuleID > ZORV_MAX_SLOT) return 1;
    const _PRIVDIMMDATA &d = md(hd).Memory.Board[r->ulCartID].Dimm[r->ulModuleID];
    _RESMEM_DIMM_INFO &i = r->dimmInfo;
    r->ulNumLEDs = 0;
    r->ulPresent = d.bDimmPresent;
    i.ulFormFactor = d.ucFormFactor;
    i.ulMemType = d.ucMemType;
    i.ulSize = d.ulSize;
    i.ulSpeed = d.usSpeed;
    i.ulTechnology = 0;
    i.ulWidth = d.usWidth;
    i.partNumber[0] = 0;
    i.ulValidSPD = d.ulValidSPD;
    // SPD fields are given only when all 256 bytes were read. Otherwise they keep what the caller
    // put there, zeros from MemoryDataTable.
    if (d.ulValidSPD) {
        i.ulEcc = GetSpecificSPDInfo(hd, r->ulCartID, r->ulModuleID, 0);
        i.ulBanks = GetSpecificSPDInfo(hd, r->ulCartID, r->ulModuleID, 1);
        i.ulCASLatency = GetSpecificSPDInfo(hd, r->ulCartID, r->ulModuleID, 2);
        std::memcpy(i.spd, d.spd, sizeof i.spd);
    }
    return 0;
}

int MemoryGetDimmStatus(HEALTH_DATA *hd, _RESMEM_DIMM_STATUS *r) {
    if (!WaitForMemoryInit(hd) || r->ulCartID >= ZORV_MAX_BOARDS || r->ulModuleID > ZORV_MAX_SLOT) return 1;
    const _PRIVDIMMDATA &d = md(hd).Memory.Board[r->ulCartID].Dimm[r->ulModuleID];
    r->ulBankID = d.ucBank;
    r->ulStatus = d.ulDimmStatus;
    r->ulNumLEDEntry = 0;
    return 0;
}

// Answers one table query: 0 on success, 1 when the data can't be given, -1 for a type that isn't
// handled here. Indexes come from the request and are range-checked by the called functions.
int MemoryDataTable(HEALTH_DATA *hd, const MGMTINFO_INPUT *in, void *output, std::uint32_t out_len) {
    // Shared by all answer layouts, so it must be large enough for the biggest. It is zeroed
    // first, so fields that a handler doesn't write come out as 0.
    alignas(4) std::uint8_t block[384];
    std::memset(block, 0, sizeof block);
    const std::uint32_t board = in->ucIndex[0], slot = in->ucIndex[1];
    int rc = 1;
    std::uint32_t len = 0;
    switch (in->usTypeofData) {
    case 1700:
        rc = MemoryGetConfig(hd, reinterpret_cast<_RESMEM_CONFIG *>(block));
        len = sizeof(_RESMEM_CONFIG);
        break;
    case 1701:
        rc = MemoryGetStatus(hd, reinterpret_cast<_RESMEM_STATUS *>(block));
        len = sizeof(_RESMEM_STATUS);
        break;
    case 1702: {
        auto *r = reinterpret_cast<_RESMEM_CARTRIDGE_CONFIG *>(block);
        r->ulCartID = board;
        rc = MemoryGetBoardConfig(hd, r);
        len = sizeof *r;
        break;
    }
    case 1705: {
        auto *r = reinterpret_cast<_RESMEM_CART_STATUS *>(block);
        r->ulCartID = board;
        rc = MemoryGetBoardStatus(hd, r);
        len = sizeof *r;
        break;
    }
    case 1706: {
        auto *r = reinterpret_cast<_RESMEM_DIMM_CONFIG *>(block);
        r->ulCartID = board;
        r->ulModuleID = slot;
        rc = MemoryGetDimmConfig(hd, r);
        len = sizeof *r;
        break;
    }
    case 1707: {
        auto *r = reinterpret_cast<_RESMEM_DIMM_STATUS *>(block);
        r->ulCartID = board;
        r->ulModuleID = slot;
        rc = MemoryGetDimmStatus(hd, r);
        len = sizeof *r;
        break;
    }
    case 1711:
        // Copied straight from the public block without waiting, so the event count can be read
        // while the model is still being built.
        DtCopyInfo(in, output, out_len, sizeof(ZORV_RESMEMBASIC), &pubmem(hd).ResMemBasic);
        return 0;
    case 1712: {
        // The first four index bytes placed in a zeroed event block; not before the model.
        if (!WaitForMemoryInit(hd)) return 1;
        CMN_REGISTERS ev;
        std::memset(&ev, 0, sizeof ev);
        // Index bytes 1, 0, 2, 0 make an event of type 1 with sub-code 2. The address words stay
        // zero, so it names board 0, module 0. It is then logged and counted like a real event.
        std::memcpy(&ev, in->ucIndex, 4);
        ProcessSingleMemoryEvent(hd, &ev);
        DtCopyInfo(in, output, out_len, 0, nullptr);
        return 0;
    }
    case 1703:
    case 1704:
    case 1708:
    case 1709:
    case 1710: return 1;
    default: return -1;
    }
    // On failure nothing is copied, so the caller's output buffer stays untouched.
    if (rc != 0) return rc;
    DtCopyInfo(in, output, out_len, len, block);
    return 0;
}

// Returns 1 even when there is no health data or the configuration failed.
int zorvasmxl_op_MemoryInit(ZORVASMXL_DATA *inst) {
    if (inst && inst->pHlthData) InitializeMemory(inst->pHlthData);
    return 1;
}
void zorvasmxl_op_MemoryProcessEvents(HEALTH_DATA *hd, ALERT_PACKET *) { MemoryProcessEventsFor(hd); }

}  // namespace zorvasmxl
