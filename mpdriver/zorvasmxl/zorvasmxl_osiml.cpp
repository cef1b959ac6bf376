// zorvasmxl's own IML entries: composed for memory events from the memory
// data and handed to the OS log services.
#include <cstddef>
#include <cstring>

#include "mpdriver/zorvasmxl/zorvasmxl_alert.h"

namespace zorvasmxl {

namespace {

// OsimlLogEvent prepares a zeroed block and passes requests of this device type to
// OsimlLogMemoryEvent, which picks code, severity and data by action. OsimlRedirectIMLEvent then
// gives the entry to the OS, and OsimlLogEvent displays it.
constexpr std::uint8_t DEV_MEMORY = 0x60;
// The event data starts right behind the header.
constexpr std::size_t DATA = sizeof(EVT_HEADER);

// Board and module numbers shrink to one byte in an entry, with 0xFF meaning no value.
std::uint8_t byte_of(std::uint32_t v) { return v == ZORV_NO_VALUE ? 0xFF : static_cast<std::uint8_t>(v); }

// Fills one entry in place: e is the header and d the data bytes behind it. The block must be
// zeroed beforehand, because add() reads its pair count from d[0].
struct Composer {
    HEALTH_DATA *hd;
    EVT_LOG_ENTRY *e;
    std::uint8_t *d;

    void header(std::uint16_t code, std::uint8_t severity, std::uint16_t length) {
        e->Hdr.wCode = code;
        e->Hdr.bSeverity = severity;
        e->Hdr.wEvtLength = length;
    }
    void single(std::uint8_t slot, std::uint8_t module) {
        d[0] = slot;
        d[1] = module;
    }
    // The list form: one more {module, slot} pair, up to four.
    void add(std::uint8_t module, std::uint8_t slot) {
        const std::uint8_t n = d[0];
        if (n >= 4) return;
        d[1 + 2 * n] = module;
        d[2 + 2 * n] = slot;
        d[9 + n] = 0;
        d[0] = static_cast<std::uint8_t>(n + 1);
    }
    template <class Match>
    void walk(Match match, int only_board) {
        _PRIVMEMORYDDATA &m = zorvasmxl_hlth(hd)->MemoryData.Memory;
        // Board records start at 0 only when the system board is in use. With two boards and no
        // system board, records 1 and 2 are visited.
        const std::uint32_t first = m.bUseSystemBoard ? 0 : 1;
        for (std::uint32_t b = first; b < first + m.ulNumberOfBoards && b < ZORV_MAX_BOARDS; ++b) {
            // A negative only_board searches all the boards.
            if (only_board >= 0 && b != std::uint32_t(only_board)) continue;
            _PRIVBOARDDATA &board = m.Board[b];
            // Sockets count from 1. Matches are added in board order and then socket order, so the
            // first four are the ones that end up in the entry.
            for (std::uint32_t k = 1; k <= board.ulNumberOfSockets && k < ZORV_MAX_DIMMS; ++k)
                if (match(board.Dimm[k])) add(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(b));
        }
    }
};

// Where the board record remembers an action's entry (packed: read and
// written bytewise), or null.
std::uint8_t *remembered(HEALTH_DATA *hd, std::uint32_t action, std::uint32_t board) {
    // This also keeps the "no value" marker from being used as an index into Board.
    if (board == ZORV_NO_VALUE || board >= ZORV_MAX_BOARDS) return nullptr;
    auto *b = reinterpret_cast<std::uint8_t *>(&zorvasmxl_hlth(hd)->MemoryData.Memory.Board[board]);
    switch (action) {
    case 3: return b + offsetof(_PRIVBOARDDATA, ulMirrorEvtNum);
    case 23: return b + offsetof(_PRIVBOARDDATA, ulRAIDEvtNum);
    case 18: return b + offsetof(_PRIVBOARDDATA, ulCfgErrorEvtNum);
    default: return nullptr;
    }
}

}  // namespace

std::int32_t OsimlLogMemoryEvent(HEALTH_DATA *hd, EVT_LOG_ENTRY *e, const ZORV_IML_EVENT_REQUEST *req, int *not_handled,
                                 std::uint32_t board, std::uint32_t module) {
    // Set first and cleared only once the action is known, so the caller can tell an unknown
    // action from a failed log call; both return -1.
    if (not_handled) *not_handled = 1;
    if (!hd || !e || !req) return -1;
    // The top four bits are not part of the action number; the repair flag is tested separately.
    const std::uint32_t action = req->ulAction & 0x0FFFFFFFu;
    const bool repair = req->ulAction & ZORV_IML_REPAIR;
    Composer c{hd, e, reinterpret_cast<std::uint8_t *>(e) + DATA};
    const std::uint8_t b8 = byte_of(board), m8 = byte_of(module);
    e->Hdr.wClass = 3;
    switch (action) {
    case 1: c.header(4, 2, 31), c.single(b8, 1); break;
    case 2: c.header(4, 2, 31), c.single(b8, 0); break;
    // A repair uses the same code with severity 6 in place of 9, as actions 18 and 23 also do with
    // their own values.
    case 3: c.header(13, repair ? 6 : 9, 31); break;
    case 4: c.header(1, 9, 31), c.single(b8, m8); break;
    case 5: c.header(17, 9, 31), c.single(b8, m8); break;
    case 6: c.header(14, 9, 30), c.single(b8, m8); break;
    case 13: c.header(10, 9, 31), c.single(b8, m8); break;
    case 14: c.header(8, 9, 31), c.single(b8, m8); break;
    case 15: c.header(11, 9, 31), c.single(b8, m8); break;
    case 16: c.header(9, 9, 31), c.single(b8, m8); break;
    case 17:
        c.header(12, 9, 31);
        if (board == ZORV_NO_VALUE && module == ZORV_NO_VALUE) c.single(0xFF, 0xFF);
        else c.single(b8, static_cast<std::uint8_t>(m8 + 0x40));
        break;
    case 18: c.header(6, repair ? 6 : 15, 31), c.single(b8, m8); break;
    case 19: {
        c.header(7, 2, 34);
        const std::uint32_t size =
            static_cast<std::uint32_t>(zorvasmxl_hlth(hd)->MemoryData.Memory.SizeOfAddedMemory & 0xFFFFFFFFu);
        c.d[0] = b8;
        c.d[1] = 0;
        // The size is copied bytewise to d[2] to d[5], which needs no alignment; only the low 32
        // bits of the added memory are kept.
        std::memcpy(c.d + 2, &size, sizeof size);
        break;
    }
    case 21:
        c.header(3, 15, 38);
        c.add(m8, b8);
        break;
    case 22:
        // What module means depends on board. With a board alone, the whole board is named. With
        // both, module is a bank on that board; with module alone, it is an interleave group on
        // any board; with neither, one 0xFF pair is stored.
        if (board != ZORV_NO_VALUE && module == ZORV_NO_VALUE) {
            c.header(2, 15, 31);
            c.single(b8, 0xFF);
        } else {
            c.header(3, 15, 38);
            if (board != ZORV_NO_VALUE)
                c.walk([module](const _PRIVDIMMDATA &dm) { return dm.ucBankDesignation == module; }, int(board));
            else if (module != ZORV_NO_VALUE)
                c.walk([module](const _PRIVDIMMDATA &dm) { return dm.ulInterleaveGroup == module; }, -1);
            else
                c.add(0xFF, 0xFF);
        }
        break;
    case 23: c.header(15, repair ? 6 : 9, 31); break;
    case 24: c.header(16, 2, 31), c.single(b8, m8); break;
    case 26:
        c.header(19, 9, 38);
        // Here the board is ignored and module is taken as an interleave group. If no DIMM
        // matches, the list stays empty and the entry is still logged.
        if (module != ZORV_NO_VALUE)
            c.walk([module](const _PRIVDIMMDATA &dm) { return dm.ulInterleaveGroup == module; }, -1);
        else
            c.add(0xFF, 0xFF);
        break;
    default: return -1;
    }
    if (not_handled) *not_handled = 0;
    std::uint8_t *keep = remembered(hd, action, board);
    // A repair updates the entry remembered for the board when the action has one. The remembered
    // number must be in the header before the call below, as that is how the entry to change is
    // named.
    const bool modify = repair && keep;
    if (modify) std::memcpy(&e->Hdr.dwEvtNumber, keep, 4);
    const std::int32_t number = OsimlRedirectIMLEvent(hd, e, ZORV_IML_MATCH, modify ? 1 : 0);
    // Only a new fault's number is remembered. A failed log keeps the previous number.
    if (keep && !repair && number != -1) std::memcpy(keep, &number, 4);
    return number;
}

// Tries to modify first if asked, and falls back to logging a new entry when that is not available
// or returns -1. A result of -1 means neither worked, and the event log data then stays unchanged.
std::int32_t OsimlRedirectIMLEvent(HEALTH_DATA *hd, EVT_LOG_ENTRY *e, std::uint32_t match, int modify) {
    if (!hd || !e) return -1;
    if (hd->Public.EventLogHeader.ucLogType == 0) hd->Public.EventLogHeader.ucLogType = 2;
    EVENTLOGJADATA &log = hd->Public.EventLogData;
    // The log service may raise this counter itself, as OsLogIMLEvent does. Comparing with the
    // earlier value keeps one entry from being counted twice.
    const std::uint32_t before = log.ulTotalEventLogsByDriverThisBoot;
    std::int32_t r = -1;
    if (modify && OSPtrs.ImlModify) r = OSPtrs.ImlModify(e);
    if (r == -1 && e->Hdr.wEvtLength < 256 && OSPtrs.ImlLog) r = OSPtrs.ImlLog(e, match);
    if (r == -1) return -1;
    log.bSeverity = e->Hdr.bSeverity;
    // A number already in the header wins over the service's return value.
    log.dwEvtNumber = e->Hdr.dwEvtNumber ? e->Hdr.dwEvtNumber : static_cast<std::uint32_t>(r);
    if (log.ulTotalEventLogsByDriverThisBoot == before) ++log.ulTotalEventLogsByDriverThisBoot;
    return r;
}

void OsimlLogEvent(HEALTH_DATA *hd, const ZORV_IML_EVENT_REQUEST *req, std::uint32_t board, std::uint32_t module) {
    if (!hd || !req) return;
    // The block is aligned for the entry type laid over it and zeroed, so data bytes an action
    // doesn't set go out as 0.
    alignas(4) std::uint8_t block[256];
    std::memset(block, 0, sizeof block);
    auto *e = reinterpret_cast<EVT_LOG_ENTRY *>(block);
    e->Hdr.bHdrRev = 1;
    e->Hdr.dwCount = 1;
    if (OSPtrs.ImlGetDate) {
        OSPtrs.ImlGetDate(&e->Hdr.InitTime);
        OSPtrs.ImlGetDate(&e->Hdr.UpdateTime);
    }
    if (OSPtrs.OutErr)
        OSPtrs.OutErr(0x222, "IML Dev %xh Action %xh Repair %xh\n", unsigned(req->ucDeviceType),
                      unsigned(req->ulAction & 0x0FFFFFFFu), unsigned((req->ulAction & ZORV_IML_REPAIR) ? 1 : 0));
    // Starts at 1 so that any other device type ends here without an entry.
    int not_handled = 1;
    if (req->ucDeviceType == DEV_MEMORY) OsimlLogMemoryEvent(hd, e, req, &not_handled, board, module);
    if (not_handled) return;
    if (OSPtrs.OutErr)
        OSPtrs.OutErr(0x222, "IML wClass %xh wCode %xh bSeverity %xh Number %xh\n", unsigned(e->Hdr.wClass),
                      unsigned(e->Hdr.wCode), unsigned(e->Hdr.bSeverity), unsigned(e->Hdr.dwEvtNumber));
    // Reached for every recognised action, even if the log call returned -1, so the event is still
    // displayed.
    if (OSPtrs.ImlDisplay) OSPtrs.ImlDisplay(e);
}

}  // namespace zorvasmxl
