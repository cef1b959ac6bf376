// The memory protection kind.
#include "driver/handlers/mem_protect/mem_protect.h"

#include <cstring>

#include "driver/features/groups.h"
#include "driver/hw/asic.h"
#include "driver/os/osptrs.h"
#include "driver/os/rom.h"
#include "driver/tables/shaft.h"
#include "driver/handlers/common/kind_common.h"

// Keeps a picture of the memory boards, their modules and their protection mode inside the
// HEALTH_DATA record, and updates it when the firmware reports a memory event. HandlerInitMem
// builds the picture from CRU calls and SMBIOS records: support bits, mode, boards, sockets, then
// capacities, each step using what the earlier ones stored. HandlerProcessMemEvent and
// ProcessGen3MemEvent then log events, move board statuses and recount sockets and capacities.
// They all share the one MEMPRIVDATA that MemFields returns, where boards are looked up by number,
// since a board's number can differ from its array index.
#define MEM_OUT(...)                                              \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

COMMONFEATUREINFO &info(HEALTH_DATA *hd) { return hd->ResMemData.CommonInfo; }
std::uint8_t *mechs(HEALTH_DATA *hd) { return hd->MemoryData.Mechanisms; }

// Does nothing when the OS gives no delay hook, so the polling and SPD loops then run without any
// pause.
void delay(std::uint32_t us) {
    if (OSPtrs.pMicroDelay) OSPtrs.pMicroDelay(us);
}

// A CRU memory call with EBX given; EAX (and EBX, ECX, EDX) as returned.
bool cru(std::uint8_t function, std::uint8_t sub, std::uint32_t ebx, CMN_REGISTERS *out) {
    CMN_REGISTERS r;
    // Zeroing first means the caller gets defined values back even when no CRU service exists and
    // ResMemCRU returns without a call.
    std::memset(&r, 0, sizeof r);
    r.u2.l = ebx;
    const int ok = ResMemCRU(function, sub, &r);
    // Copied on failure too, so callers may read the registers before they look at the result, but
    // the values count only when this returns true.
    if (out) *out = r;
    return ok;
}
bool cru2(std::uint8_t sub, std::uint32_t ebx, CMN_REGISTERS *out) { return cru(2, sub, ebx, out); }

// ---- SMBIOS, read only inside the record ----
const std::uint8_t *smbios(int type, int n) {
    if (!OSPtrs.GetSMBIOSRecordByType) return nullptr;
    const std::uint8_t *r = nullptr;
    // A record counts as found only if the call succeeds and also sets the pointer; callers then
    // need just a null test.
    if (!OSPtrs.GetSMBIOSRecordByType(type, n, &r) || !r) return nullptr;
    return r;
}
int smbios_count(int type) { return OSPtrs.CountSMBIOSRecordsByType ? OSPtrs.CountSMBIOSRecordsByType(type) : 0; }
bool have_smbios() { return OSPtrs.SMBIOSIsAvailable && OSPtrs.SMBIOSIsAvailable(); }
// r[1] is the length byte of the SMBIOS record. An offset at or past it gives 0, as does a null
// record, so a short record reads as zero fields instead of running into the text behind it.
std::uint8_t byte_at(const std::uint8_t *r, int at) { return (r && at < r[1]) ? r[at] : 0; }
// SMBIOS words are little-endian: bytes 00 08 give 0x0800. Both bytes must lie inside the record,
// otherwise the result is 0.
std::uint16_t word_at(const std::uint8_t *r, int at) {
    return (r && at + 1 < r[1]) ? std::uint16_t(r[at] | r[at + 1] << 8) : 0;
}
std::uint32_t dword_at(const std::uint8_t *r, int at) {
    // The whole dword is checked here, since word_at alone would let a record that ends halfway
    // yield a value with only its low half.
    return (r && at + 3 < r[1]) ? std::uint32_t(word_at(r, at)) | std::uint32_t(word_at(r, at + 2)) << 16 : 0;
}

// HandlerInitMem sets exactly one of these two flags. While neither is set, the board and socket
// scans use SMBIOS alone and the capacity count is skipped.
bool generation(const MEMPRIVDATA *m) { return m->bGen2 || m->bGen3; }

// Takes the mode number with bits 8-15 already masked off. Modes 0, 2 and 5 all count as online
// spare. A number above 7 sets no flag, yet the setting is still marked valid because the firmware
// did answer.
void set_mode(PRIVMEMORYCONFIGSETTING &s, std::uint32_t mode) {
    switch (mode) {
    case 0: case 2: case 5: s.ucConfiguredForOnlineSpare = 1; break;
    case 1: s.ucConfiguredForAdvancedECC = 1; break;
    case 3: s.ucConfiguredForMultiBoardMirroring = 1; break;
    case 4: s.ucConfiguredForSingleBoardMirroring = 1; break;
    case 6: s.ucConfiguredForRAID = 1; break;
    case 7: s.ucConfiguredForMirroring = 1; break;
    default: break;
    }
    s.bSettingValid = 1;
}

bool any_mirroring(const PRIVMEMORYCONFIGSETTING &s) {
    return s.ucConfiguredForMirroring || s.ucConfiguredForSingleBoardMirroring || s.ucConfiguredForMultiBoardMirroring;
}

// The code may carry ACTION_REPAIR, which reports that an earlier event is over. The index is cut
// to eight bits, and the detail is a module number, a bank number plus 0x40, 0xFF or 0, depending
// on the event.
void log_mem(HEALTH_DATA *hd, std::uint32_t code, std::uint32_t index, std::uint8_t detail) {
    OSACTION_INFO req;
    std::memset(&req, 0, sizeof req);
    req.Action.usDeviceType = DEV_MEMORY;
    req.Action.ulAction = code;
    OsimlLogEvent(hd, &req, std::uint8_t(index), detail);
}

// The board index of a board number, or -1.
int board_index(HEALTH_DATA *hd, std::uint32_t number) {
    int i = -1;
    return FindIndexForCartridgeNumber(hd, number, &i) ? i : -1;
}

// The event index of an error, mirror or spare event: board 0 with fewer than two boards.
std::uint32_t err_index(const MEMPRIVDATA *m, std::uint32_t board) { return m->ulNumberOfBoards < 2 ? 0 : board; }

void set_status(HEALTH_DATA *hd, std::uint32_t board, std::uint32_t status) {
    const int i = board_index(hd, board);
    // A board number that is not in the table is ignored, so event code can call this without
    // checking the number first.
    if (i >= 0) MemFields(hd)->Board[i].ulBoardStatus = status;
}

// Both arguments are numbers as the firmware gives them, not indexes. The pointer leads into the
// shared record, so writing through it changes the picture; it is null when the board or the
// module is unknown.
DIMMPRIVDATA *dimm(HEALTH_DATA *hd, std::uint32_t board, std::uint32_t module) {
    const int b = board_index(hd, board);
    int d = -1;
    if (b < 0 || !FindIndexForDimmNumber(hd, b, module, &d)) return nullptr;
    return &MemFields(hd)->Board[b].Dimm[d];
}

// Widened to 64 bits before the shift, because 4096 megabytes or more would overflow 32 bits.
std::uint64_t mb(std::uint32_t words) { return std::uint64_t(words) << 20; }

// A hot-added range from its start and end words (megabytes).
struct Range {
    // The end is inclusive: it is the address of the last byte in the range.
    std::uint64_t start, end, length;
};
Range range_of(std::uint16_t s, std::uint16_t e) {
    // The end word names the last megabyte, so 0xFFFFF is added to reach its last byte. With s =
    // 0x1000 and e = 0x13FF the range is 0x100000000 to 0x13FFFFFFF and the length 0x40000000,
    // which is 1024 megabytes.
    Range r{mb(s), mb(e) + 0xFFFFF, 0};
    // An end below the start gives length 0; a plain subtraction would wrap to a huge unsigned
    // value.
    r.length = r.end >= r.start ? r.end - r.start + 1 : 0;
    return r;
}
void set_range1(MEMPRIVDATA *m, std::uint16_t s, std::uint16_t e) {
    const Range r = range_of(s, e);
    m->ullRange1Start = r.start;
    m->ullRange1End = r.end;
    m->ullRange1Length = r.length;
}
void set_range2(MEMPRIVDATA *m, std::uint16_t s, std::uint16_t e) {
    const Range r = range_of(s, e);
    m->ullRange2Start = r.start;
    m->ullRange2End = r.end;
    m->ullRange2Length = r.length;
}

// Fills the record's head for the AddMemory service and calls it; the
// added size when it succeeded.
void hot_add(HEALTH_DATA *hd) {
    MEMPRIVDATA *m = MemFields(hd);
    PRIVMEMORYDATA &p = hd->MemoryData;
    // The ranges must already be in MEMPRIVDATA, because AddMemory receives only the record.
    // Without a valid second range its start and length go in as 0, so values left from an earlier
    // hot add are not passed on.
    p.bSecondRange = m->ucRange2Valid;
    p.ullStart1 = m->ullRange1Start;
    p.ullLength1 = m->ullRange1Length;
    p.ullStart2 = m->ucRange2Valid ? m->ullRange2Start : 0;
    p.ullLength2 = m->ucRange2Valid ? m->ullRange2Length : 0;
    // SizeOfAddedMemory is written only when AddMemory exists and returns 0.
    if (!OSPtrs.AddMemory || OSPtrs.AddMemory(hd) != 0) return;
    std::uint64_t total = m->ullRange1Length + (m->ucRange2Valid ? m->ullRange2Length : 0);
    // Bytes to megabytes: 0x40000000 becomes 1024.
    m->SizeOfAddedMemory = total >> 20;
}

void log_added(HEALTH_DATA *hd, std::uint32_t board) {
    // The size has to be in the memory book before the event is logged, since the log call itself
    // carries only the code, the index and the detail.
    OsimlMemoryBook(hd)->ulMemorySize = std::uint32_t(MemFields(hd)->SizeOfAddedMemory);
    log_mem(hd, 19, board, 0xFF);
}

// Location byte: bits 6-7 board, bit 5 bank, bits 0-4 module or bank.
struct Loc {
    std::uint32_t board;
    bool bank;
    std::uint8_t unit;
};
// For example, 0x63 is binary 01 1 00011: board 1, a bank, unit 3. With two bits for the board,
// only boards 0 to 3 can be named this way.
Loc loc_of(std::uint8_t l) { return {std::uint32_t(l >> 6), bool(l & 0x20), std::uint8_t(l & 0x1F)}; }

void uncorrectable(HEALTH_DATA *hd, std::uint32_t idx, bool bank, std::uint8_t unit) {
    // Banks and modules have separate event codes, and a bank number is raised by 0x40: bank 3 is
    // logged as 0x43 under code 22, module 3 as 3 under code 21.
    if (bank)
        log_mem(hd, 22, idx, std::uint8_t(unit + 0x40));
    else
        log_mem(hd, 21, idx, unit);
}

}  // namespace

// The private fields are not a separate allocation: they overlay the kind area of the health
// record from MEM_PRIV_OFFSET on. The pointer therefore lives as long as the record, and a write
// is visible to everyone who holds it.
MEMPRIVDATA *MemFields(HEALTH_DATA *hd) {
    return reinterpret_cast<MEMPRIVDATA *>(hd->MemoryData.ucKind + MEM_PRIV_OFFSET);
}

// The caller fills EBX and the other inputs; this sets only AH and AL, and the reply overwrites
// the same structure. Success needs both a true result from the service and a clear carry flag.
int ResMemCRU(std::uint8_t function, std::uint8_t sub, CMN_REGISTERS *r) {
    if (!r || !OSPtrs.CRURequest) return 0;
    r->u1.b.h = function;
    r->u1.b.l = sub;
    // Cleared beforehand so that a carry left from an earlier use of the structure cannot be read
    // as a failure of this call.
    r->reflags = 0;
    return OSPtrs.CRURequest(r) && !(r->reflags & CMN_CARRY) ? 1 : 0;
}

// ---- lookups ------------------------------------------------------------------------------------

int FindIndexForCartridgeNumber(HEALTH_DATA *hd, std::uint32_t number, int *index) {
    if (!hd) return 0;
    MEMPRIVDATA *m = MemFields(hd);
    // The stored count is capped at the array size before it is used as a loop bound.
    const std::uint32_t n = m->ulNumberOfBoards < MEM_MAX_BOARDS ? m->ulNumberOfBoards : MEM_MAX_BOARDS;
    for (std::uint32_t i = 0; i < n; ++i)
        if (m->Board[i].ulBoardNumber == number) {
            // Written only on a match, so a caller that starts with -1 still has -1 when the
            // number is unknown.
            if (index) *index = int(i);
            return 1;
        }
    return 0;
}

// Here board is an array index, as returned by FindIndexForCartridgeNumber, while number is the
// module's own number, which starts at 1.
int FindIndexForDimmNumber(HEALTH_DATA *hd, int board, std::uint32_t number, int *index) {
    if (!hd || board < 0 || board >= MEM_MAX_BOARDS) return 0;
    BOARDPRIVDATA &b = MemFields(hd)->Board[board];
    const std::uint32_t n = b.ulNumberOfSockets < MEM_MAX_DIMMS ? b.ulNumberOfSockets : MEM_MAX_DIMMS;
    for (std::uint32_t i = 0; i < n; ++i)
        if (b.Dimm[i].ulDimmNumber == number) {
            if (index) *index = int(i);
            return 1;
        }
    return 0;
}

// Returns the number of the board mirrored with this one, or 0 when there is none or the call
// fails. The four bytes of EAX are groups, in which board n is bit n-1. With a low byte of 0x03,
// board 1 leaves 2 after its own bit is removed, so its partner is board 2.
std::uint32_t FindBoardMirror(std::uint32_t board) {
    // Board 0 has no bit in the groups and would make the shift count below negative; above 8 the
    // bit would not fit in a byte.
    if (board == 0 || board > 8) return 0;
    CMN_REGISTERS r;
    if (!cru2(0x14, 0, &r)) return 0;
    const std::uint8_t me = std::uint8_t(1u << (board - 1));
    for (int g = 0; g < 4; ++g) {
        const std::uint8_t bits = std::uint8_t(r.u1.l >> (8 * g));
        if (!(bits & me)) continue;
        // The first group that holds the board decides. Partners are recognised only as boards 1
        // to 4, and a group with no other member, or with more than one, gives 0.
        switch (bits & ~me) {
        case 1: return 1;
        case 2: return 2;
        case 4: return 3;
        case 8: return 4;
        default: return 0;
        }
    }
    return 0;
}

// The result 1 says only that the memory data exists. It is also returned when the wait runs out,
// so it does not prove that bMemInitDone is set.
int WaitForMemoryInit(HEALTH_DATA *hd) {
    if (!hd || !hd->ResMemData.ResMemBasic.ucDataAvailable) return 0;
    // bounded: a user's request never waits longer than the channel's own
    // initialisation wait (about 30 s); then it answers the picture as it is
    for (int i = 0; i < 600 && !MemFields(hd)->bMemInitDone; ++i) delay(50000);
    return 1;
}

// The buffer must hold 256 bytes. With a delay hook a full read takes at least 2.56 seconds, from
// 256 pauses of 10 ms. A failing byte stops the read at once and leaves the earlier bytes in the
// buffer.
int ResMemReadSPDData(std::uint8_t *buffer, std::uint8_t board, std::uint8_t module) {
    if (!buffer) return 0;
    for (int o = 0; o < 256; ++o) {
        CMN_REGISTERS r;
        // EBX packs board, module and offset: board 1, module 2, offset 14 gives 0x000E0201. The
        // mask leaves out AH, where the function number went in, so only the rest of EAX is tested
        // as status.
        if (!cru2(6, std::uint32_t(board) | std::uint32_t(module) << 8 | std::uint32_t(o) << 16, &r) ||
            (r.u1.l & 0xFFFF00FFu) != 0)
            return 0;
        buffer[o] = r.u2.b.l;
        delay(10000);
    }
    return 1;
}

int ResMemOnlineSpareMemorySwitchover(std::uint32_t argument) {
    CMN_REGISTERS r;
    // The switchover is sent only if the mode is 0, one of the online spare modes in set_mode, and
    // sub-function 3 reports state 2. In any other case nothing is changed and 0 is returned.
    if (!cru2(1, 0, &r) || (r.u1.l & 0xFFFF00FFu) != 0) return 0;
    if (!cru2(3, 0, &r) || (r.u1.l & 0xFFFF00FFu) != 2) return 0;
    return cru2(2, argument, &r) ? 1 : 0;
}

int IsConfiguredForHotAddMemory(HEALTH_DATA *hd) {
    // bit 7 of byte 0x13 of register window 2; without the semaphore: not configured
    if (!hd) return 0;
    const int v = AsicReadWindowByte(&hd->AsicData, 2, 0x13);
    // The sign has to be tested first, because a negative result such as -1 also has bit 7 set.
    return v >= 0 && (v & 0x80) ? 1 : 0;
}

// ---- the picture --------------------------------------------------------------------------------

void GetResMemSupportInfo(HEALTH_DATA *hd) {
    MEMPRIVDATA *m = MemFields(hd);
    CMN_REGISTERS r;
    if (cru2(9, 0, &r)) {
        // One bit per capability: 0x29 has bits 0, 3 and 5 set, so online spare, hot add and RAID
        // are supported. If the call fails, the flags keep their earlier values.
        const std::uint32_t c = r.u1.l;
        m->ucSupportsOnlineSpare = c & 1;
        m->ucSupportsMultiBoardMirroring = (c >> 1) & 1;
        m->ucSupportsHotReplace = (c >> 2) & 1;
        m->ucSupportsHotAdd = (c >> 3) & 1;
        m->ucSupportsSingleBoardMirroring = (c >> 4) & 1;
        m->ucSupportsRAID = (c >> 5) & 1;
    }
    // Needs bGen2 and bGen3 to be set already. On gen 2 the firmware says whether hot add is
    // configured, in the low two bits of EBX; on gen 3 the answer comes from an ASIC register and
    // counts for both settings.
    if (m->bGen2 && m->ucSupportsHotAdd) {
        if (cru2(0x0F, 0, &r)) m->ActiveSetting.ucConfiguredForHotAdd = (r.u2.l & 3) == 1;
    } else if (m->bGen3 && m->ucSupportsHotAdd) {
        m->ActiveSetting.ucConfiguredForHotAdd = m->SetupSetting.ucConfiguredForHotAdd =
            std::uint8_t(IsConfiguredForHotAddMemory(hd));
    }
}

int GetResMemConfig(HEALTH_DATA *hd) {
    MEMPRIVDATA *m = MemFields(hd);
    CMN_REGISTERS r;
    // The setup mode is read on gen 3 only, and its failure is not fatal. The result of the
    // function depends on the active mode alone.
    if (m->bGen3 && cru2(0x15, 0, &r)) set_mode(m->SetupSetting, r.u1.l & 0xFFFF00FFu);
    if (!cru2(1, 0, &r)) return 0;
    set_mode(m->ActiveSetting, r.u1.l & 0xFFFF00FFu);
    return 1;
}

void GetCartridgeInfo(HEALTH_DATA *hd) {
    if (!have_smbios()) return;
    MEMPRIVDATA *m = MemFields(hd);
    int boards = smbios_count(16);
    // The count from SMBIOS is held between 0 and MEM_MAX_BOARDS, because it becomes the loop
    // bound over the Board array.
    if (boards > MEM_MAX_BOARDS) boards = MEM_MAX_BOARDS;
    if (boards < 0) boards = 0;
    m->ulMaxNumberOfDimmsPerBoard = 0;
    // Copies capacity and socket count from a type 16 record. The socket count is capped at
    // MEM_MAX_DIMMS before it is stored, and the largest one seen is kept as the maximum per
    // board.
    auto take = [&](BOARDPRIVDATA &b, const std::uint8_t *rec, bool &ok) {
        if (!rec) {
            ok = false;
            return;
        }
        b.ulMaximumCapacity = dword_at(rec, 7);
        b.ulNumberOfSockets = word_at(rec, 13);
        if (b.ulNumberOfSockets > MEM_MAX_DIMMS) b.ulNumberOfSockets = MEM_MAX_DIMMS;
        if (b.ulNumberOfSockets > m->ulMaxNumberOfDimmsPerBoard) m->ulMaxNumberOfDimmsPerBoard = b.ulNumberOfSockets;
    };
    bool ok = true;
    if (!generation(m)) {
        if (boards == 0) return;
        m->ulNumberOfBoards = 1;
        BOARDPRIVDATA &b = m->Board[0];
        b.ulBoardNumber = 0;
        b.bBoardPresent = 1;
        take(b, smbios(16, 0), ok);
        b.ucDataAvailable = ok;
        return;
    }
    m->ulNumberOfBoards = std::uint32_t(boards);
    const std::uint8_t *first = smbios(16, 0);
    // In a type 16 record, location 3 means the system board. Numbering then starts at 0;
    // otherwise the first board is number 1, held at index 0.
    const std::uint32_t base = byte_at(first, 4) == 3 ? 0 : 1;
    for (int i = 0; i < boards; ++i) {
        BOARDPRIVDATA &b = m->Board[i];
        b.ulBoardNumber = base + std::uint32_t(i);
        CMN_REGISTERS r;
        const bool called = cru2(4, b.ulBoardNumber & 0xFF, &r);
        const std::uint32_t st = r.u1.l & 0xFFFF00FFu;
        // Board 0 counts as present whatever the call says. Other boards need status 0, 4 or 5,
        // and status 2 marks them absent. With any other status, or a failed call, the presence
        // flags stay as they were.
        if (b.ulBoardNumber == 0 || (called && (st == 0 || st == 4 || st == 5))) {
            b.bBoardPresent = 1;
            b.bBoardRemoved = 0;
            b.bBoardHotAdded = 0;
            take(b, smbios(16, i), ok);
        } else if (called && st == 2) {
            b.bBoardPresent = 0;
        }
        b.ucDataAvailable = ok;
    }
}

namespace {

// Offsets are those of an SMBIOS type 17 record. A null record sets all these fields to 0, which
// makes the module look empty where presence is taken from the size.
void fill_dimm_from_smbios(DIMMPRIVDATA &d, const std::uint8_t *r) {
    d.ucFormFactor = byte_at(r, 14);
    d.ucBank = byte_at(r, 15);
    d.ucMemType = byte_at(r, 18);
    d.usSpeed = word_at(r, 21);
    // Bit 15 of the SMBIOS size word is a unit flag, so it is masked off: 0x0800 gives 2048.
    d.ulSize = word_at(r, 12) & 0x7FFF;
    d.usWidth = word_at(r, 10);
}

// The output is written only on success, so a caller can keep the byte it had. There is no pause
// here; loops over many offsets must add their own.
bool spd_byte(std::uint8_t board, std::uint8_t module, int offset, std::uint8_t *out) {
    CMN_REGISTERS r;
    if (!cru2(6, std::uint32_t(board) | std::uint32_t(module) << 8 | std::uint32_t(offset) << 16, &r)) return false;
    if ((r.u1.l & 0xFFFF00FFu) != 0) return false;
    *out = r.u2.b.l;
    return true;
}

void read_spd(MEMPRIVDATA *m, DIMMPRIVDATA &d, std::uint8_t board, std::uint8_t module, bool all, bool gen2_keep) {
    // The full read covers offsets 1 to 255 with 10 ms after each, about 2.5 seconds a module; the
    // short one reads three bytes without a pause. A byte that cannot be read keeps its earlier
    // value.
    if (all && !gen2_keep) {
        for (int o = 1; o < 256; ++o) {
            std::uint8_t v;
            if (spd_byte(board, module, o, &v)) d.spd[o] = v;
            delay(10000);
        }
    } else {
        const int keep[] = {14, 17, 18};
        for (int o : keep) {
            std::uint8_t v;
            if (spd_byte(board, module, o, &v)) d.spd[o] = v;
        }
    }
    (void)m;
}

}  // namespace

// GetCartridgeInfo must have run, because the board count, board numbers and socket counts come
// from it. Module numbers are always the socket index plus one.
void GetSocketInfo(HEALTH_DATA *hd, int read_all_spd) {
    if (!hd || !have_smbios()) return;
    MEMPRIVDATA *m = MemFields(hd);
    if (!generation(m)) {
        BOARDPRIVDATA &b = m->Board[0];
        for (std::uint32_t s = 0; s < b.ulNumberOfSockets && s < MEM_MAX_DIMMS; ++s) {
            DIMMPRIVDATA &d = b.Dimm[s];
            d.ulDimmNumber = s + 1;
            fill_dimm_from_smbios(d, smbios(17, int(s)));
            d.bDimmPresent = d.ulSize != 0;
        }
        return;
    }
    const std::uint32_t boards = m->ulNumberOfBoards < MEM_MAX_BOARDS ? m->ulNumberOfBoards : MEM_MAX_BOARDS;
    for (std::uint32_t i = 0; i < boards; ++i) {
        BOARDPRIVDATA &b = m->Board[i];
        if (!b.bBoardPresent && b.ulBoardNumber != 0) continue;
        const std::uint8_t bn = std::uint8_t(b.ulBoardNumber);
        for (std::uint32_t s = 0; s < b.ulNumberOfSockets && s < MEM_MAX_DIMMS; ++s) {
            DIMMPRIVDATA &d = b.Dimm[s];
            d.ulDimmNumber = s + 1;
            const std::uint8_t mn = std::uint8_t(s + 1);
            CMN_REGISTERS r;
            bool present;
            bool data_path = false;
            if (cru2(5, std::uint32_t(bn) | std::uint32_t(mn) << 8, &r)) {
                // Status 2 means an empty socket. Only if this call fails is sub-function 0x16
                // asked, whose bit 0 means present, and data_path remembers that for the choice of
                // SPD read below.
                present = (r.u1.l & 0xFFFF00FFu) != 2;
            } else {
                data_path = true;
                present = cru2(0x16, std::uint32_t(bn) | std::uint32_t(mn) << 8, &r) && (r.u1.l & 1);
            }
            d.bDimmPresent = present;
            // An empty socket keeps its old size and SPD bytes, so other code must test
            // bDimmPresent before it uses them.
            if (!present) continue;
            // The type 17 records are taken as lying board after board with equal socket counts:
            // with 8 sockets, board index 1 and socket index 2 use record 10.
            fill_dimm_from_smbios(d, smbios(17, int(i * b.ulNumberOfSockets + s)));
            // The first module with a nonzero speed sets the overall speed; later modules do not
            // change it.
            if (!m->usMemorySpeed && d.usSpeed) m->usMemorySpeed = d.usSpeed;
            std::uint8_t v;
            // Byte 14 is the probe for readable SPD data. If it fails, the module stays present
            // but no further bytes are tried.
            d.ulValidSPD = spd_byte(bn, mn, 14, &v) ? 1 : 0;
            if (d.ulValidSPD) d.spd[14] = v;
            if (!d.ulValidSPD) continue;
            // After the fallback call, the argument picks the full or the short read. Otherwise
            // gen 3 reads everything on request and nothing beyond the probe without it, while gen
            // 2 reads only the short set.
            if (data_path)
                read_spd(m, d, bn, mn, read_all_spd, false);
            else if (m->bGen3 && read_all_spd)
                read_spd(m, d, bn, mn, true, false);
            else if (m->bGen2)
                read_spd(m, d, bn, mn, false, true);
        }
    }
}

void GetMemoryCapacities(HEALTH_DATA *hd) {
    if (!hd) return;
    MEMPRIVDATA *m = MemFields(hd);
    if (!generation(m)) return;
    // Once latched, the OS size and the in-use size of each board are left alone and only the
    // total and resilient sizes are counted again.
    const bool latched = m->bGen3 && m->bOsSizeLatched;
    m->ulMemorySizeTotal = m->ulMemorySizeResilient = 0;
    if (!latched) m->ulMemorySizeOS = 0;
    const std::uint32_t boards = m->ulNumberOfBoards < MEM_MAX_BOARDS ? m->ulNumberOfBoards : MEM_MAX_BOARDS;
    for (std::uint32_t i = 0; i < boards; ++i) {
        BOARDPRIVDATA &b = m->Board[i];
        if (!b.bBoardPresent && b.ulBoardNumber != 0) continue;
        b.ulMemorySizeTotal = b.ulMemorySizeResilient = 0;
        if (!latched) b.ulMemorySizeInUse = 0;
        const std::uint8_t bn = std::uint8_t(b.ulBoardNumber);
        // A hot-added gen 3 board is counted by the size its event reported, without asking for
        // each module.
        if (m->bGen3 && b.bBoardHotAdded) {
            b.ulMemorySizeTotal = b.ulMemorySizeHotAdded;
            if (!latched) b.ulMemorySizeInUse = b.ulMemorySizeHotAdded;
        } else {
            for (std::uint32_t s = 0; s < b.ulNumberOfSockets && s < MEM_MAX_DIMMS; ++s) {
                DIMMPRIVDATA &d = b.Dimm[s];
                if (!d.bDimmPresent) continue;
                const std::uint32_t arg = std::uint32_t(bn) | std::uint32_t(s + 1) << 8;
                CMN_REGISTERS r;
                bool read = false, in_use = false, resilient = false, split = false;
                auto by_data = [&]() {
                    if (!cru2(0x16, arg, &r)) return false;
                    const std::uint32_t bits = r.u1.l;
                    in_use = bits & 8;
                    resilient = bits & 16;
                    // On gen 3 a module can be both in use and resilient. It then counts half to
                    // each side: 2048 gives 1024 in use and 1024 resilient, while the total still
                    // rises by 2048.
                    split = m->bGen3 && in_use && resilient;
                    return true;
                };
                auto by_status = [&]() {
                    if (!cru2(5, arg, &r)) return false;
                    const std::uint8_t state = r.u2.b.h;
                    resilient = state == 2;
                    in_use = state == 1;
                    return true;
                };
                // Both calls can tell the state of a module, and each generation tries its
                // preferred one first. If neither answers, the module is left out of every sum.
                read = m->bGen3 ? (by_data() || by_status()) : (by_status() || by_data());
                if (!read) continue;
                d.bInUse = in_use;
                b.ulMemorySizeTotal += d.ulSize;
                if (split) {
                    b.ulMemorySizeResilient += d.ulSize / 2;
                    if (!latched) b.ulMemorySizeInUse += d.ulSize / 2;
                } else if (resilient) {
                    b.ulMemorySizeResilient += d.ulSize;
                } else if (in_use && !latched) {
                    b.ulMemorySizeInUse += d.ulSize;
                }
            }
        }
        m->ulMemorySizeTotal += b.ulMemorySizeTotal;
        m->ulMemorySizeResilient += b.ulMemorySizeResilient;
        if (!latched) m->ulMemorySizeOS += b.ulMemorySizeInUse;
    }
    CMN_REGISTERS r;
    // RAID sizes replace the sums only when setup asks for RAID and sub-function 3 reports state
    // 1. A quarter of each board is then resilient and the rest in use: a total of 4096 gives 1024
    // and 3072.
    if (m->SetupSetting.ucConfiguredForRAID && cru2(3, 0, &r) && (r.u1.l & 0xFFFF00FFu) == 1) {
        m->ulMemorySizeResilient = 0;
        if (!latched) m->ulMemorySizeOS = 0;
        for (std::uint32_t i = 0; i < boards; ++i) {
            BOARDPRIVDATA &b = m->Board[i];
            b.ulMemorySizeResilient = b.ulMemorySizeTotal / 4;
            if (!latched) b.ulMemorySizeInUse = b.ulMemorySizeResilient * 3;
            m->ulMemorySizeResilient += b.ulMemorySizeResilient;
            if (!latched) m->ulMemorySizeOS += b.ulMemorySizeInUse;
        }
    }
    // Set after the first count, so that count fills the OS size and later ones keep it.
    // HandlerInitMem clears the latch to allow a fresh count.
    if (m->bGen3 && m->ActiveSetting.ucConfiguredForOnlineSpare) m->bOsSizeLatched = 1;
}

// ---- the handler ---------------------------------------------------------------------------------

void InsrtMemFuncs(OSFEATUREHNDLERS *b) {
    // Has to come before the assignments; slots not set here stay as KindClearSlots leaves them.
    KindClearSlots(b);
    b->pInit = HandlerInitMem;
    b->pEnable = HandlerEnableMem;
    b->pDisable = HandlerDisableMem;
    b->pProcess = HandlerProcessMemEvent;
}

int HandlerInsrtMem(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (!hd || index != 0 || !block) return 1;
    // Static, so the address passed on stays valid after this function returns.
    static const INSRTFUNCBLOCK fillers = {InsrtMemFuncs, nullptr, nullptr, nullptr};
    block->pFtrMechs = mechs(hd);
    return OsHndHandlerInsrt(hd, mechs(hd), index, block, &fillers) ? 1 : 0;
}

// Returns 0 on success and 1 on failure. The feature must already be marked detected and the
// common initialisation must succeed before any firmware call is made.
std::uint32_t HandlerInitMem(HEALTH_DATA *hd, std::uint8_t index) {
    if (!hd || index != 0) return 1;
    MEMPRIVDATA *m = MemFields(hd);
    std::uint32_t result = 1;
    if ((info(hd).FeatureState & bit_Detected) && OsHndHandlerInitialize(hd, mechs(hd), index) == 1) {
        hd->ResMemData.ResMemBasic.ucDataAvailable = 1;
        hd->ResMemData.ResMemBasic.ulNumberOfEvents = 0;
        info(hd).FeatureState |= bit_Avail;
        info(hd).DeviceState |= bit_PhysicallyPresent;
        m->bMemInitDone = 0;
        CMN_REGISTERS r;
        // An answer to sub-function 8 marks gen 2 and a failure marks gen 3. This must precede the
        // calls below, which choose their firmware functions by these flags.
        const bool gen2 = cru2(8, 0, &r);
        m->bGen2 = gen2;
        m->bGen3 = !gen2;
        m->bOsSizeLatched = 0;
        m->ucMirrorBoardsRemoved = 0;
        GetResMemSupportInfo(hd);
        GetResMemConfig(hd);
        GetCartridgeInfo(hd);
        GetSocketInfo(hd, 1);
        GetMemoryCapacities(hd);
        const PRIVMEMORYCONFIGSETTING &a = m->ActiveSetting;
        // Status 6 is the plain state, 7 online spare, 8 mirrored and 10 RAID. If several flags
        // are set, the first test wins. Event handling later compares against these numbers, so
        // they must stay in step.
        std::uint32_t st = 6;
        if (a.ucConfiguredForOnlineSpare) st = 7;
        else if (any_mirroring(a)) st = 8;
        else if (a.ucConfiguredForRAID) st = 10;
        // Covers the whole array, not just the boards found, so a slot taken by a later hot add
        // also starts with a status.
        for (auto &b : m->Board) b.ulBoardStatus = st;
        MEM_OUT("\nAdvanced Memory Protection Detected");
        result = 0;
    }
    m->bMemInitDone = 1;   // set on every path: the answers wait for it
    return result;
}

std::uint32_t HandlerEnableMem(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                               std::uint8_t hardware) {
    if (!hd || index != 0) return 0;
    MEM_OUT("\n********* ENABLING  RESMEM ************");
    // HandlerDisableMem is handed over so that the common enable code can reach this kind's own
    // disable routine.
    return KindEnable(hd, &info(hd), mechs(hd), index, part_a, part_b, hardware, HandlerDisableMem);
}

std::uint32_t HandlerDisableMem(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t part_a, std::uint8_t part_b,
                                std::uint8_t hardware) {
    if (!hd || index != 0) return 0;
    MEM_OUT("\n********* DISABLE %d RESMEM ************", int(index));
    return KindDisable(hd, &info(hd), mechs(hd), part_a, part_b, hardware);
}

namespace {

// Tells whether the memory event line is active. Byte 2 of the mechanism gives the line, and bit
// 0x20 of byte 3 the idle level: the line is active when its level differs from that bit.
int read_resmem_gpi(HEALTH_DATA *hd) {
    const std::uint8_t *m = mechs(hd) + MECHPOS_MEMBER0;
    int line = m[2];
    if (line >= ASIC_GPI_LINES) return 0;
    int slot = AR_GPI_IN0;
    if (line >= 32) slot = AR_GPI_IN1, line -= 32;
    const bool set = (AsicReadDword(&hd->AsicData, slot) >> line) & 1u;
    return set != bool(m[3] & 0x20) ? 1 : 0;
}

void reset_resmem_gpo(HEALTH_DATA *hd) {
    const std::uint8_t *d = mechs(hd) + offsetof(SHAFTMECHBLOCK, MechReading);   // bytes 15-19: the GPO
    ASICDATA *a = &hd->AsicData;
    // Writes nothing when there is no ASIC service or when the low three bits of byte 19 are not
    // 0.
    if (!a->pOSadvsm || (d[19] & 7) != 0) return;
    ASICMECHREQUEST req;
    std::memset(&req, 0, sizeof req);
    req.ucOperation = ASICOP_SCAN_WRITE;
    req.ucScanOffset = d[16];
    req.ucAndMask = d[17];
    req.ucOrMask = d[18];
    // Bits 0 and 1 of byte 15 say separately whether the AND mask and the OR mask apply.
    req.bApplyAnd = d[15] & 1;
    req.bApplyOr = (d[15] >> 1) & 1;
    req.pAsic = a;
    req.pHealth = hd;
    a->pOSadvsm(&req);
}

// When one board of the pair 0 and 1 is removed, the other falls back to the plain status 6.
void board_removed_partner(MEMPRIVDATA *m, HEALTH_DATA *hd, std::uint32_t board) {
    if (board == 0) set_status(hd, 1, 6);
    if (board == 1) set_status(hd, 0, 6);
    (void)m;
}

}  // namespace

void HandlerProcessMemEvent(STATEMACHINEBUNDLE *bundle) {
    if (!bundle || !bundle->pHealthData) return;
    HEALTH_DATA *hd = bundle->pHealthData;
    MEMPRIVDATA *m = MemFields(hd);
    CMN_REGISTERS r;
    // The call stands first, so it is made on every pass; its reply is used only if the event line
    // is active too.
    if (cru2(8, 0, &r) && read_resmem_gpi(hd)) {
        hd->ResMemData.ResMemBasic.ulNumberOfEvents++;
        const std::uint32_t bits = r.u1.l;
        const std::uint32_t ebx = r.u2.l, ecx = r.u3.l, edx = r.u4.l;
        // Each bit of EAX is one kind of event, and several may be handled in the same pass. Bits
        // 0 to 3 take their location from bytes 0 to 3 of EBX, bit 4 from ECX, and bit 5 shares
        // byte 2 with bit 2.
        if (bits & 1) {
            const Loc l = loc_of(std::uint8_t(ebx));
            const std::uint32_t idx = err_index(m, l.board);
            if (l.bank) {
                log_mem(hd, 13, idx, std::uint8_t(l.unit + 0x40));
            } else {
                if (DIMMPRIVDATA *d = dimm(hd, l.board, l.unit)) d->bReachedEccThreshold = 1;
                log_mem(hd, 4, idx, l.unit);
            }
            set_status(hd, l.board, 1);
        }
        if (bits & 2) {
            const Loc l = loc_of(std::uint8_t(ebx >> 8));
            const std::uint32_t idx = err_index(m, l.board);
            // Remembered so that a later removal of a board does not report the loss of the mirror
            // a second time.
            m->bMirrorLost = 1;
            uncorrectable(hd, idx, l.bank, l.unit);
            if (l.bank)
                log_mem(hd, 17, idx, std::uint8_t(l.unit + 0x40));
            else
                log_mem(hd, 16, idx, l.unit);
            log_mem(hd, 3, idx, 0);
            set_status(hd, l.board, 9);
            GetMemoryCapacities(hd);
        }
        if (bits & 4) {
            const Loc l = loc_of(std::uint8_t(ebx >> 16));
            const std::uint32_t idx = err_index(m, l.board);
            const std::uint8_t unit = l.bank ? 0xFF : l.unit;
            log_mem(hd, 4, idx, unit);
            log_mem(hd, 14, idx, unit);
            set_status(hd, l.board, 1);
            GetMemoryCapacities(hd);
        }
        if (bits & 8) {
            const std::uint8_t d = std::uint8_t(ebx >> 24);
            const std::uint32_t board = d & 7;
            // Example for this byte: 0x21 is board 1, hot added, without error. Either bit of 0x18
            // means a configuration error.
            const bool error = d & 0x18, hot = d & 0x20;
            const int bi = board_index(hd, board);
            log_mem(hd, 1, board, 0);
            set_status(hd, board, 0);
            if (error && bi >= 0) {
                m->Board[bi].bMemCfgError = 1;
                log_mem(hd, 18, board, 0xFF);
                m->Board[bi].ulBoardStatus = 3;
            } else if (error) {
                log_mem(hd, 18, board, 0xFF);
            }
            if (!error && !hot && bi >= 0) {
                BOARDPRIVDATA &b = m->Board[bi];
                // Tested before the flag is cleared below: repair events are due only for a board
                // that had been removed, not for one seen for the first time.
                if (b.bBoardRemoved) {
                    m->bMirrorLost = 0;
                    log_mem(hd, 3 | ACTION_REPAIR, board, 0);
                    if (b.bMemCfgError) {
                        b.bMemCfgError = 0;
                        log_mem(hd, 18 | ACTION_REPAIR, board, 0xFF);
                    }
                }
                b.bBoardPresent = 1;
                b.bBoardRemoved = 0;
                // With the board back, both boards of the pair return to the mirrored status.
                set_status(hd, 0, 8);
                set_status(hd, 1, 8);
            }
            if (hot) {
                // The low word is the first megabyte and the high word the last: ECX 0x13FF1000
                // means 0x1000 to 0x13FF. EDX has the same layout, and 0 there means no second
                // range.
                set_range1(m, std::uint16_t(ecx), std::uint16_t(ecx >> 16));
                m->ucRange2Valid = edx != 0;
                if (m->ucRange2Valid)
                    set_range2(m, std::uint16_t(edx), std::uint16_t(edx >> 16));
                hot_add(hd);
                log_added(hd, board);
            }
            // The sockets must be read before the capacities, because the count relies on module
            // presence and size.
            GetSocketInfo(hd, 1);
            GetMemoryCapacities(hd);
        }
        if (bits & 16) {
            const std::uint32_t board = ecx & 7;
            const int bi = board_index(hd, board);
            log_mem(hd, 2, board, 0);
            if (bi >= 0) {
                // The mirror loss is logged once; the flag stays set until a removed board is put
                // back.
                if (!m->bMirrorLost) {
                    m->bMirrorLost = 1;
                    log_mem(hd, 3, board, 0);
                }
                m->Board[bi].bBoardPresent = 0;
                m->Board[bi].bBoardRemoved = 1;
                board_removed_partner(m, hd, board);
            }
            GetSocketInfo(hd, 1);
            GetMemoryCapacities(hd);
        }
        if (bits & 32) {
            const Loc l = loc_of(std::uint8_t(ebx >> 16));
            const std::uint32_t idx = err_index(m, l.board);
            uncorrectable(hd, idx, l.bank, l.unit);
            log_mem(hd, 6, idx, l.bank ? std::uint8_t(l.unit + 0x40) : l.unit);
            set_status(hd, l.board, 1);
            GetMemoryCapacities(hd);
        }
    }
    // Runs on every pass, even when no event was found.
    reset_resmem_gpo(hd);
}

namespace {

struct __attribute__((packed)) GEN3EVENT {
    // The layout must match the 16 bytes that ProcessGen3MemEvent copies from the record.
    std::uint16_t usType;
    std::uint16_t usSubtype;
    std::uint32_t ulValue;
    std::uint16_t usW[4];
};

void repairs(HEALTH_DATA *hd, BOARDPRIVDATA &b, std::uint32_t board) {
    if (b.bMemCfgError) {
        b.bMemCfgError = 0;
        // At most one repair is reported for each call, and a configuration error goes before a
        // failed board.
        log_mem(hd, 18 | ACTION_REPAIR, board, 0xFF);
    } else if (b.bBoardFailed) {
        b.bBoardFailed = 0;
        log_mem(hd, 5 | ACTION_REPAIR, board, 0);
    }
}

}  // namespace

void ProcessGen3MemEvent(STATEMACHINEBUNDLE *bundle, const void *record) {
    if (!bundle || !bundle->pHealthData || !record) return;
    HEALTH_DATA *hd = bundle->pHealthData;
    MEMPRIVDATA *m = MemFields(hd);
    GEN3EVENT e;
    // Copied out because the record may have any alignment; the caller must supply at least sizeof
    // e readable bytes.
    std::memcpy(&e, record, sizeof e);
    // ulValue holds the unit in bits 0-7, the board in bits 8-15 and the bank flag in bit 16:
    // 0x00010203 is bank 3 on board 2. Case 7 reads the low byte as the board instead.
    const std::uint8_t unit = std::uint8_t(e.ulValue);
    const std::uint32_t board = (e.ulValue >> 8) & 0xFF;
    const bool bank = e.ulValue & 0x10000;
    const std::uint32_t idx = err_index(m, board);
    const int bi = board_index(hd, board);
    // Null for a board that is not in the table. Events are still logged then, but there is no
    // board entry to update.
    BOARDPRIVDATA *b = bi >= 0 ? &m->Board[bi] : nullptr;
    const std::uint32_t boards = m->ulNumberOfBoards < MEM_MAX_BOARDS ? m->ulNumberOfBoards : MEM_MAX_BOARDS;
    // Moves every other board among the first limit entries from one status to another. Boards in
    // a different state, such as 3 or 11, keep it.
    auto others_from_to = [&](std::uint32_t from, std::uint32_t to, int limit) {
        for (std::uint32_t i = 0; i < boards && int(i) < limit; ++i)
            if (int(i) != bi && m->Board[i].ulBoardStatus == from) m->Board[i].ulBoardStatus = to;
    };
    // Changes only the mirror partner the firmware names. A from value of 0xFFFFFFFF means
    // whatever its status; with no partner nothing happens.
    auto mirror_to = [&](std::uint32_t from, std::uint32_t to) {
        const std::uint32_t mb = FindBoardMirror(board);
        const int mi = mb ? board_index(hd, mb) : -1;
        if (mi >= 0 && (from == 0xFFFFFFFFu || m->Board[mi].ulBoardStatus == from)) m->Board[mi].ulBoardStatus = to;
    };
    switch (e.usType) {
    case 1:
        if (bank) {
            log_mem(hd, 13, idx, std::uint8_t(unit + 0x40));
        } else {
            if (DIMMPRIVDATA *d = dimm(hd, board, unit)) d->bReachedEccThreshold = 1;
            log_mem(hd, 4, idx, unit);
        }
        // Subtype 2 adds a second event to the threshold event, 15 for a bank or 14 for a module.
        if (e.usSubtype == 2) {
            if (bank)
                log_mem(hd, 15, idx, std::uint8_t(unit + 0x40));
            else
                log_mem(hd, 14, idx, unit);
        }
        if (b) b->ulBoardStatus = 1;
        break;
    case 2:
        if (e.usSubtype == 2) {
            m->bMirrorLost = 1;
            uncorrectable(hd, idx, bank, unit);
            if (bank)
                log_mem(hd, 17, idx, std::uint8_t(unit + 0x40));
            else
                log_mem(hd, 16, idx, unit);
            log_mem(hd, 3, idx, 0);
            if (b) b->ulBoardStatus = 9;
            // The partner now runs without a mirror, so it drops to 6, but only if it was still
            // marked mirrored.
            mirror_to(8, 6);
        } else if (e.usSubtype == 3) {
            uncorrectable(hd, idx, bank, unit);
            log_mem(hd, 23, idx, 0);
            if (b) b->ulBoardStatus = 11;
            others_from_to(10, 6, 4);
        } else if (e.usSubtype == 4) {
            uncorrectable(hd, idx, bank, unit);
            log_mem(hd, 6, idx, bank ? std::uint8_t(unit + 0x40) : unit);
            if (b) b->ulBoardStatus = 6;
        }
        break;
    case 3: {
        log_mem(hd, 1, board, 0);
        // For an inserted board, a nonzero unit byte means a configuration error. The subtype is
        // then ignored and the board is not marked present.
        if (unit != 0) {
            if (b) {
                b->bMemCfgError = 1;
                b->ulBoardStatus = 3;
            }
            log_mem(hd, 18, board, 0xFF);
            break;
        }
        if (e.usSubtype == 1) {
            // The test keeps the count from going below zero when no removal was counted.
            if (m->ucMirrorBoardsRemoved) m->ucMirrorBoardsRemoved--;
            if (b) {
                if (b->bBoardRemoved) {
                    m->bMirrorLost = 0;
                    log_mem(hd, 3 | ACTION_REPAIR, board, 0);
                    repairs(hd, *b, board);
                }
                b->bBoardPresent = 1;
                b->bBoardRemoved = 0;
                b->ulBoardStatus = 8;
                mirror_to(0xFFFFFFFFu, 8);
            }
        } else if (e.usSubtype == 2) {
            if (b) {
                b->ulBoardStatus = 10;
                if (b->bBoardRemoved) {
                    log_mem(hd, 23 | ACTION_REPAIR, board, 0);
                    repairs(hd, *b, board);
                }
                b->bBoardPresent = 1;
                b->bBoardRemoved = 0;
                // Undoes the change made on removal, where the other RAID boards went from 10 to
                // 6.
                others_from_to(6, 10, MEM_MAX_BOARDS);
            }
        } else if (e.usSubtype == 3) {
            // a board new to the table takes the next index, while room is left
            if (!b && m->ulNumberOfBoards < MEM_MAX_BOARDS && m->ulNumberOfBoards > 0) {
                BOARDPRIVDATA &n = m->Board[m->ulNumberOfBoards];
                // The new number follows the last board in the table, which is why at least one
                // entry is required.
                n.ulBoardNumber = m->Board[m->ulNumberOfBoards - 1].ulBoardNumber + 1;
                // Raised so that later lookups and loops include the new entry.
                m->ulNumberOfBoards++;
                b = &n;
            }
            // The two words form one 32-bit size in megabytes, low word first. In this subtype the
            // size comes from the event and AddMemory is not called.
            m->SizeOfAddedMemory = std::uint32_t(e.usW[0]) | std::uint32_t(e.usW[1]) << 16;
            log_added(hd, board);
            if (b) {
                b->bBoardPresent = 1;
                b->bBoardRemoved = 0;
                b->ulBoardStatus = 6;
                // Makes GetMemoryCapacities use the reported size for this board.
                b->bBoardHotAdded = 1;
                b->ulMemorySizeHotAdded = std::uint32_t(m->SizeOfAddedMemory);
                b->ulNumberOfSockets = m->Board[0].ulNumberOfSockets;
            }
        } else if (e.usSubtype == 4) {
            set_range1(m, e.usW[0], e.usW[1]);
            m->ucRange2Valid = e.usW[2] != 0;
            if (m->ucRange2Valid)
                set_range2(m, e.usW[2], e.usW[3]);
            hot_add(hd);
            log_added(hd, board);
            if (b) {
                b->bBoardPresent = 1;
                b->bBoardRemoved = 0;
                b->ulBoardStatus = 6;
                // When the OS size is latched, the recount leaves this field alone, so the new
                // memory has to be added here.
                b->ulMemorySizeInUse += std::uint32_t(m->SizeOfAddedMemory);
                b->ulNumberOfSockets = m->Board[0].ulNumberOfSockets;
            }
        }
        break;
    }
    case 4:
        log_mem(hd, 2, board, 0);
        if (e.usSubtype == 1) {
            m->ucMirrorBoardsRemoved++;
            if (b) {
                m->bMirrorLost = 1;
                log_mem(hd, 3, board, 0);
                mirror_to(0xFFFFFFFFu, 6);
            }
        } else if (e.usSubtype == 2) {
            if (b) log_mem(hd, 23, board, 0);
            others_from_to(10, 6, MEM_MAX_BOARDS);
        }
        if (b) {
            b->bBoardPresent = 0;
            b->bBoardRemoved = 1;
        }
        // The board is already marked absent, so the scan skips it unless its number is 0. The
        // argument 0 avoids the long SPD read where the normal status call answers.
        GetSocketInfo(hd, 0);
        break;
    case 5:
        log_mem(hd, 24, 0, 0);
        break;
    case 7: {
        const std::uint32_t fb = e.ulValue & 0xFF;
        const int fi = board_index(hd, fb);
        log_mem(hd, 5, fb, 0);
        CMN_REGISTERS r;
        // The active mode decides what a failed board means: 7 is mirroring and 6 RAID, as in
        // set_mode. In another mode only event 5 is logged and bBoardFailed stays unchanged.
        if (cru2(1, 0, &r)) {
            const std::uint32_t mode = r.u1.l & 0xFFFF00FFu;
            if (mode == 7 && fi >= 0) {
                if (!m->bMirrorLost) {
                    m->bMirrorLost = 1;
                    log_mem(hd, 3, fb, 0);
                }
                m->Board[fi].bBoardFailed = 1;
            } else if (mode == 6 && fi >= 0) {
                log_mem(hd, 23, fb, 0);
                m->Board[fi].bBoardFailed = 1;
            }
        }
        break;
    }
    // An unknown type leaves at once: no rescan, and it is not counted as an event.
    default: return;
    }
    // A removal has already scanned the sockets above, so only the other types do it here, with
    // the full SPD read asked for.
    if (e.usType != 4) GetSocketInfo(hd, 1);
    GetMemoryCapacities(hd);
    hd->ResMemData.ResMemBasic.ulNumberOfEvents++;
}

// The (module, board) pairs that report a module: the module itself.
std::uint32_t ResMemFindModulePairs(HEALTH_DATA *hd, std::uint8_t board, std::uint8_t module, std::uint8_t *pairs,
                                    std::uint32_t max_pairs) {
    if (!hd || !pairs || max_pairs == 0) return 0;
    // A pair takes two bytes, module first and then board, so the buffer needs room for at least
    // two.
    pairs[0] = module;
    pairs[1] = board;
    return 1;
}
