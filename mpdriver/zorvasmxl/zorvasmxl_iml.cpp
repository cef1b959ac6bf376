// The event-log front on the controller's IML: the request choices and
// their result codes, the register-block log call and the summary it keeps,
// and the queue that the exported event handler fills and the poll pass
// carries out.
#include "mpdriver/zorvasmxl/zorvasmxl_iml.h"

#include <cstring>

#include "platform/ddi/ddi.h"

namespace zorvasmxl {

namespace {

lkinfo_t imlq_lock_info = {"zorvasmxl ImlQLockInfo", 0, {0, 0}};
// The queue lock lives from the module's load to its unload.
lock_t *g_imlq_lock = nullptr;

bool log_enabled(const HEALTH_DATA *hd) { return hd && (hd->Public.EventLogData.State & 0x4); }

void now(EVT_TIME_STAMP *stamp) { zorvasmxl_sios_ImlGetDate(stamp); }

// The header's own length is limited to the caller's buffer: a record that claims 300 bytes in a
// 256-byte buffer goes out as 256.
std::uint16_t read_length(const EVT_LOG_ENTRY *entry, std::uint32_t size) {
    std::uint32_t n = entry->Hdr.wEvtLength;
    if (n > size) n = size;
    return static_cast<std::uint16_t>(n);
}

// The same controller code means different things per request: 0x87 becomes 2 for an append, 1 for
// a read and 4 for a modify, and codes without a mapping pass through unchanged. Choice 6 shares
// the row of choice 3 because it ends in a modify.
int map_result(std::uint32_t choice, int r) {
    if (r == 0) return 0;
    switch (choice) {
    case 1:
        return r == 0x87 ? 2 : r == 0x88 ? 7 : r;
    case 2:
    case 7:
        return r == 0x87 ? 1 : r == 0x88 ? 3 : r;
    case 3:
    case 6:
        return r == 0x87 ? 4 : r == 0x88 ? 7 : r;
    default:
        return r;
    }
}

// kmem_free needs the size that was allocated. The record's wEvtLength will not do, because a read
// into the same buffer can rewrite it; ulEvtAlloc keeps the original.
void free_element(IMLQ *e) {
    if (e->pEvtLogEntry) kmem_free(e->pEvtLogEntry, e->ulEvtAlloc);
    kmem_free(e, sizeof(IMLQ));
}

// Detaches the whole list in one step under the lock, so the slow controller calls run without it
// and events arriving meanwhile start a new list for the next pass.
IMLQ *take_queue(ZORVASMXL_DATA *inst) {
    lock_t *lk = g_imlq_lock;
    if (!lk) return nullptr;
    pl_t pl = LOCK(lk, plhi);
    IMLQ *head = inst->pImlQHead;
    inst->pImlQHead = nullptr;
    UNLOCK(lk, pl);
    return head;
}

}  // namespace

void zorvasmxl_op_LogQueuedIml(ZORVASMXL_DATA *inst) { zorvasmxl_sios_LogQedElements(inst); }

int zorvasmxl_sios_RomEvt32(const CMN_REGISTERS *in, CMN_REGISTERS *out, EVT_LOG_ENTRY *entry) {
    ZORVASMXL_DATA *inst = gpInstance;
    HEALTH_DATA *hd = inst ? inst->pHlthData : nullptr;
    const CMN_REGISTERS req = *in;
    if (!hd) {
        *out = req;
        out->u1.b.h = 0x88;
        out->reflags = 1;
        return 1;
    }
    // The IML access counts its own changes; the summary here counts the
    // front's requests: one per append or modify, two per clear.
    EVENTLOGJADATA &log = hd->Public.EventLogData;
    // Saved before the access because OsBmcAccessIMLLog moves the counter itself. From 5, an
    // append or modify ends at 6, a clear at 7, and a read or a failure back at 5.
    const std::uint32_t before = log.ulTotalEventLogsByDriverThisBoot;
    OsBmcAccessIMLLog(&req, out, hd, entry);
    const std::uint16_t function = req.u1.w.x;
    if (out->u1.b.h == 0) {
        if (function == ZORV_IML_APPEND || function == ZORV_IML_MODIFY) {
            log.ulTotalEventLogsByDriverThisBoot = before + 1;
            if (entry) {
                log.dwEvtNumber = function == ZORV_IML_APPEND ? out->u4.l : entry->Hdr.dwEvtNumber;
                log.bSeverity = entry->Hdr.bSeverity;
            }
        } else if (function == ZORV_IML_CLEAR) {
            log.ulTotalEventLogsByDriverThisBoot = before + 2;
            log.dwEvtNumber = 0;
            log.bSeverity = 0;
        } else {
            log.ulTotalEventLogsByDriverThisBoot = before;
        }
    } else {
        log.ulTotalEventLogsByDriverThisBoot = before;
    }
    return (out->reflags & 1) ? 1 : 0;
}

int zorvasmxl_sios_CallIml(std::uint16_t function, std::uint32_t match, std::uint32_t number, EVT_LOG_ENTRY *entry,
                           std::uint32_t size) {
    CMN_REGISTERS req{}, ans{};
    req.u1.l = function;
    req.u2.l = match;
    req.u3.l = entry ? read_length(entry, size) : 0;
    req.u4.l = number;
    req.resi = 0;   // the record goes beside the blocks
    zorvasmxl_sios_RomEvt32(&req, &ans, entry);
    int r = ans.u1.b.h;
    if (r == 0) {
        if (function == ZORV_IML_APPEND && entry) {
            entry->Hdr.dwEvtNumber = ans.u4.l;
        } else if (function == ZORV_IML_NEXT && entry) {
            entry->Hdr.wEvtLength = static_cast<std::uint16_t>(ans.u3.l);
            entry->Hdr.dwEvtNumber = ans.u4.l;
        } else if (function == ZORV_IML_INFO) {
            r = static_cast<int>(ans.u3.l);
        }
    }
    // Paid after success and failure alike. With the log enabled, a queued type 3 event costs two
    // or three of these delays, one per read and one for the modify.
    zorvasmxl_priv_pMicroDelay(10000);
    return r;
}

int zorvasmxl_sios_LogImlEvent(std::uint32_t choice, std::uint32_t match, std::uint32_t number,
                               EVT_LOG_ENTRY *entry, std::uint32_t size) {
    ZORVASMXL_DATA *inst = gpInstance;
    if (!log_enabled(inst ? inst->pHlthData : nullptr)) return 127;
    const bool needs_record = choice == 1 || choice == 2 || choice == 3 || choice == 6;
    if (needs_record && (!entry || size < sizeof(EVT_HEADER))) return 127;
    std::uint16_t function = 0;
    switch (choice) {
    case 1: {
        EVT_HEADER &h = entry->Hdr;
        h.bHdrRev = 1;
        if (h.dwCount == 0) h.dwCount = 1;
        // A century of 0 marks a stamp the caller left unset; a given time is kept. The update
        // time then falls back to the creation time, so a record without stamps gets two equal
        // ones.
        if (h.InitTime.bCentury == 0) now(&h.InitTime);
        if (h.UpdateTime.bCentury == 0) h.UpdateTime = h.InitTime;
        function = ZORV_IML_APPEND;
        break;
    }
    case 2:
        function = ZORV_IML_NEXT;
        break;
    case 3:
        now(&entry->Hdr.UpdateTime);
        function = ZORV_IML_MODIFY;
        break;
    case 4:
        return 0;
    case 5:
        function = ZORV_IML_CLEAR;
        break;
    case 6: {
        // The read overwrites entry, so the wanted header is kept aside to compare number, class
        // and code. On a mismatch nothing is modified, the result is 0 and entry holds the record
        // that was read.
        const EVT_HEADER saved = entry->Hdr;
        const int r = zorvasmxl_sios_CallIml(ZORV_IML_NEXT, match, number, entry, size);
        // The failing step is a read, so its codes are mapped as choice 2: 0x87 gives 1 here, not
        // the 4 of a modify.
        if (r != 0) return map_result(2, r);
        const EVT_HEADER &got = entry->Hdr;
        if (got.dwEvtNumber != saved.dwEvtNumber || got.wClass != saved.wClass || got.wCode != saved.wCode) return 0;
        // For this choice the low byte of match is the new severity.
        entry->Hdr.bSeverity = static_cast<std::uint8_t>(match);
        now(&entry->Hdr.UpdateTime);
        function = ZORV_IML_MODIFY;
        break;
    }
    case 7:
        function = ZORV_IML_INFO;
        break;
    default:
        return 127;
    }
    return map_result(choice, zorvasmxl_sios_CallIml(function, match, number, entry, size));
}

// The length is the first 16-bit word of record, copied out by bytes so that record needs no
// alignment. Neither allocation may sleep; if the second fails the first is undone, so the caller
// gets a complete element or null.
IMLQ *zorvasmxl_sios_AllocMemForEvent(int type, int match, int number, const void *record) {
    auto *e = static_cast<IMLQ *>(kmem_zalloc(sizeof(IMLQ), KM_NOSLEEP));
    if (!e) return nullptr;
    std::uint16_t len = 0;
    if (record) std::memcpy(&len, record, sizeof len);
    if (record && len > 0) {
        e->pEvtLogEntry = static_cast<EVT_LOG_ENTRY *>(kmem_zalloc(len, KM_NOSLEEP));
        if (!e->pEvtLogEntry) {
            kmem_free(e, sizeof(IMLQ));
            return nullptr;
        }
        std::memcpy(e->pEvtLogEntry, record, len);
        e->ulEvtAlloc = len;
    }
    e->lAction = type;
    e->lMatchCode = match;
    e->lEvtNumber = number;
    return e;
}

// The caller holds the queue lock. Appending at the tail keeps events in arrival order, and
// walking the link pointers themselves makes an empty queue no special case.
int zorvasmxl_sios_QImlElement(IMLQ *element, ZORVASMXL_DATA *inst) {
    element->pNext = nullptr;
    IMLQ **tail = &inst->pImlQHead;
    while (*tail) tail = &(*tail)->pNext;
    *tail = element;
    return 1;
}

extern "C" int vnlwEventHandler(int type, int match, int number, void *record) {
    if (!gpInstance) return 1;
    // Only records the controller can hold are copied. Types the pass drops
    // (7, the whole log, among them) are queued without a copy: their
    // buffer's first word is its size, not a record's length.
    const bool carried_out = type >= 1 && type <= 3;
    if (record && carried_out) {
        std::uint16_t len = 0;
        std::memcpy(&len, record, sizeof len);
        if (len < sizeof(EVT_HEADER) || len > ZORV_IML_ENTRY_MAX) return 1;
    }
    IMLQ *e = zorvasmxl_sios_AllocMemForEvent(type, match, number, carried_out ? record : nullptr);
    if (!e) return 1;
    lock_t *lk = g_imlq_lock;
    if (!lk) {
        free_element(e);
        return 1;
    }
    pl_t pl = LOCK(lk, plhi);
    // Read again under the lock: the instance may have gone or begun to terminate since the first
    // test, and nothing may join the queue after that.
    ZORVASMXL_DATA *inst = gpInstance;
    const bool open = inst && !(zorvasmxl_state(inst) & ZS_TERMINATING);
    if (open) zorvasmxl_sios_QImlElement(e, inst);
    UNLOCK(lk, pl);
    if (!open) {
        free_element(e);
        return 1;
    }
    return 0;
}

void zorvasmxl_sios_UpdateAndLog(int type, int match, int number, EVT_LOG_ENTRY *record) {
    if (!record) return;
    const std::uint32_t len = record->Hdr.wEvtLength;
    if (type == 1 || type == 2) {
        zorvasmxl_sios_LogImlEvent(static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(match),
                                   static_cast<std::uint32_t>(number), record, len);
        return;
    }
    if (type != 3) return;
    // The copy holds the queued record (never more than its own length).
    const std::uint32_t size = len < sizeof(EVT_LOG_ENTRY) ? sizeof(EVT_LOG_ENTRY) : len;
    auto *copy = static_cast<EVT_LOG_ENTRY *>(kmem_zalloc(size, KM_NOSLEEP));
    if (!copy) return;
    std::memcpy(copy, record, len);
    const std::uint8_t severity = record->Hdr.bSeverity;
    // The read puts the log's record over this one, which is why the copy was made first. It is
    // tried with caution in the header, then with critical if that fails.
    record->Hdr.bSeverity = EVT_SEV_CAUTION;
    int r = zorvasmxl_sios_LogImlEvent(2, 0, 0, record, len);
    if (r != 0) {
        record->Hdr.bSeverity = EVT_SEV_CRITICAL;
        r = zorvasmxl_sios_LogImlEvent(2, 0, 0, record, len);
    }
    // When both reads fail, the copy keeps the number in its own header and the modify is tried
    // with that.
    if (r == 0) copy->Hdr.dwEvtNumber = record->Hdr.dwEvtNumber;
    copy->Hdr.bSeverity = severity;
    copy->Hdr.InitTime = record->Hdr.InitTime;
    zorvasmxl_sios_LogImlEvent(3, static_cast<std::uint32_t>(match), copy->Hdr.dwEvtNumber, copy, size);
    kmem_free(copy, size);
}

void zorvasmxl_sios_LogQedElements(ZORVASMXL_DATA *inst) {
    if (!inst) return;
    IMLQ *e = take_queue(inst);
    while (e) {
        IMLQ *next = e->pNext;
        zorvasmxl_sios_UpdateAndLog(e->lAction, e->lMatchCode, e->lEvtNumber, e->pEvtLogEntry);
        free_element(e);
        e = next;
    }
}

// Drops the queued events without logging them. It must run before zorvasmxl_iml_withdraw, since
// take_queue returns nothing once the lock is gone and the elements would be lost.
void zorvasmxl_sios_FreeImlQueue(ZORVASMXL_DATA *inst) {
    if (!inst) return;
    for (IMLQ *e = take_queue(inst); e;) {
        IMLQ *next = e->pNext;
        free_element(e);
        e = next;
    }
}

int zorvasmxl_op_LogImlEvent(std::uint32_t choice, std::uint32_t match, std::uint32_t number, EVT_LOG_ENTRY *entry,
                             std::uint32_t size) {
    return zorvasmxl_sios_LogImlEvent(choice, match, number, entry, size);
}

// The driver's own entries (the OS log service): appended or changed on the
// controller's IML; the number it assigned, -1 when refused.
std::int32_t zorvasmxl_op_LogIMLEvent(HEALTH_DATA *hd, void *record, std::uint32_t match) {
    if (!hd || !record || !zorvasmxl_op->OsLogIMLEvent) return -1;
    std::uint8_t status = 0, overwrite = 0;
    std::uint32_t number = 0;
    if (!zorvasmxl_op->OsLogIMLEvent(hd, static_cast<std::uint16_t>(match), record, &status, &overwrite, &number) ||
        status != 0)
        return -1;
    return static_cast<std::int32_t>(number);
}

int zorvasmxl_op_ModifyIMLEvent(HEALTH_DATA *hd, void *record) {
    if (!hd || !record || !zorvasmxl_op->OsModifyIMLEvent) return 0;
    std::uint8_t status = 0;
    return zorvasmxl_op->OsModifyIMLEvent(hd, record, &status) && status == 0 ? 1 : 0;
}

void zorvasmxl_iml_export() {
    // The lock comes before the export, because the handler can be called as soon as its name is
    // visible. If the allocation fails, the handler refuses events with 1.
    if (!g_imlq_lock) g_imlq_lock = LOCK_ALLOC(1, plhi, &imlq_lock_info, KM_NOSLEEP);
    mod_export("vnlwEventHandler", reinterpret_cast<void *>(&vnlwEventHandler));
}

void zorvasmxl_iml_withdraw() {
    // The reverse order of the export: the name goes first, so no new caller finds the handler
    // while the lock is being released.
    mod_unexport("vnlwEventHandler");
    if (g_imlq_lock) LOCK_DEALLOC(g_imlq_lock);
    g_imlq_lock = nullptr;
}

}  // namespace zorvasmxl
