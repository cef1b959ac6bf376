// zorvasmxl's alert pass over the controller's receive queue, the NMI
// classification and the power-off hook.
#include <cstring>

#include "mpdriver/zorvasmxl/zorvasmxl_alert.h"
#include "mpdriver/zorvasmxl/zorvasmxl_iml.h"

namespace zorvasmxl {

// Drains the management controller's message queue and turns each alert into driver state,
// counters, OS notifications and console output. OsAlertHandler fetches and length-checks
// messages, then hands each packet to OsProcessIMLAlertFromBmc, which looks up the sensor's
// feature and updates its public record. The class and code of the last handled fan, temperature
// or supply alert are kept in the controller block, because a later class 36 code 1 alert takes
// its shutdown reason from them. NMI handling is split: zorvasmxl_sios_LogNmi only classifies and
// flags an ASR expiry, and zorvasmxl_sios_RunNmiStage does the shutdown later. The power-off hook
// then chooses by the state bits between waiting for the watchdog and cutting power.
void (*zorvasmxl_await_asr_reset)(ZORVASMXL_DATA *inst) = [](ZORVASMXL_DATA *) {
    for (;;) drv_usecwait(1000);
};

namespace {

constexpr std::uint32_t WARNING = 0x30;
constexpr std::uint8_t SEV_REPAIRED = 6;
constexpr std::uint16_t DS_PRESENT = 1, DS_FAILED = 2;
// Messages one pass takes at most: a queue that never empties ends the pass.
constexpr int MAX_MESSAGES = 256;


// Byte 9 of the feature's SDR carries the container mark in its top bit; a feature without an SDR
// is never a container.
bool is_container(const OSFEATUREHNDLERS *f) { return f->pFtrSDR && (f->pFtrSDR[9] & 0x80); }

// The container a feature's redundancy follows (the feature itself when it is one).
OSFEATUREHNDLERS *container_of(HEALTH_DATA *hd, OSFEATUREHNDLERS *f) {
    if (is_container(f)) return f;
    // The container may hang on another sensor's list, so all lists are walked and the first match
    // wins. is_container comes first in the test because it also proves pFtrSDR non-null before
    // byte 7 is read.
    for (OSFEATUREHNDLERS *head : zorvasmxl_hlth(hd)->pEventFtrHndlrs)
        for (OSFEATUREHNDLERS *c = head; c; c = c->pNextFtr)
            if (is_container(c) && c->pFtrSDR[7] == f->ucFtrRedundRec) return c;
    // With no container found, the caller skips the redundancy update but still counts the event.
    return nullptr;
}

// The off mask is applied last, so a bit given in both masks ends up clear. A repair on state 3
// (present and failed) gives (3 | 1) & ~2 = 1, present only. A feature without common info is left
// alone.
void set_bits(COMMONFEATUREINFO *c, std::uint16_t on, std::uint16_t off) {
    if (c) c->DeviceState = static_cast<std::uint16_t>((c->DeviceState | on) & ~off);
}

struct Alerts {
    HEALTH_DATA *hd;
    ALERT_PACKET *a;
    EVENTLOGJADATA &log;

    // Counts the event and makes it the last one shown in the public log data. Repairs use count()
    // instead, so they raise the total but leave the last event number and severity as they were.
    void counted() {
        ++log.ulTotalEventLogsByDriverThisBoot;
        log.dwEvtNumber = a->u.Iml.ulEventNumber;
        log.bSeverity = a->u.Iml.ucSeverity;
    }
    void count(std::uint32_t n = 1) { log.ulTotalEventLogsByDriverThisBoot += n; }
};

// Class 2 and 11: the feature of the alert's sensor; false when the alert
// was not one of the handled codes.
bool environment(Alerts &x, OSFEATUREHNDLERS *f, int *notify) {
    HEALTH_DATA *hd = x.hd;
    const ALERT_PACKET *a = x.a;
    const IPMI_IML_EVENT_ALERT &e = a->u.Iml;
    const bool repair = e.ucSeverity == SEV_REPAIRED;
    DEVICEPOINTERS dp{};
    OsHlthfncSetDevicePointers(hd, f, &dp);
    COMMONFEATUREINFO *c = dp.common;
    const bool power = a->usClass == 11;
    *notify = power ? ZN_POWER : ZN_FAN;
    // The same code means different things per class: code 1 is a temperature in class 2 but a
    // supply in class 11. Codes 4, 5 and 6 are treated alike for both classes.
    switch (a->usCode) {
    case 1:
        if (!power) {   // temperature
            *notify = ZN_TEMPERATURE;
            // The index is checked against the public table before it is used. When this test
            // fails no temperature is stored, yet the event is still counted and reported as
            // handled.
            if (f->pFtrSDR && f->pFtrSDR[12] == 1 && f->ucFtrIndex < ZORV_MAX_TEMPS) {
                ZORV_TEMPDATA *t = pub_temp(hd, f->ucFtrIndex);
                // The old reading has to move to ucPreviousTemp before the new one from the alert
                // overwrites it.
                t->ucPreviousTemp = t->ucCurrentTemp;
                t->bPreviousTempValid = 1;
                t->ucCurrentTemp = e.ucEventSpecific[5];
                t->bOverThreshold = repair ? 0 : 1;
            }
            if (repair) x.count();
            else x.counted();
            return true;
        }
        // Only class 11 gets here, since the class 2 branch above has returned.
        [[fallthrough]];
    case 2:
        // Class 11 with code 2 gives true != false and is refused as unhandled, so the caller
        // neither records nor shows it.
        if (power != (a->usCode == 1)) return false;   // 2/2 a fan, 11/1 a supply
        if (repair) {
            set_bits(c, DS_PRESENT, DS_FAILED);
            x.count();
        } else {
            set_bits(c, DS_PRESENT | DS_FAILED, 0);
            x.counted();
        }
        return true;
    case 4:
        set_bits(c, DS_FAILED, DS_PRESENT);
        x.counted();
        return true;
    case 5:
        set_bits(c, DS_PRESENT, 0);
        x.counted();
        return true;
    case 6:
        if (OSFEATUREHNDLERS *box = container_of(hd, f)) OsHlthfncUpdateFtrRedundancy(hd, box);
        x.counted();
        return true;
    default: return false;
    }
}

// The supply's own record after a failure, removal or insertion.
void supply_record(HEALTH_DATA *hd, OSFEATUREHNDLERS *f, const ALERT_PACKET *a) {
    // Only features whose SDR byte 12 is 8 and whose index fits the public supply table have a
    // record to update.
    if (!f->pFtrSDR || f->pFtrSDR[12] != 8 || f->ucFtrIndex >= ZORV_MAX_SUPPLIES) return;
    const std::uint16_t code = a->usCode;
    if (code != 1 && code != 4 && code != 5) return;
    ZORV_POWERDATA *s = pub_power(hd, f->ucFtrIndex);
    // Presence is derived from the DeviceState bits, so environment() must have applied the alert
    // before this runs.
    s->ucPresent = (s->CommonInfo.DeviceState & DS_PRESENT) ? 1 : 0;
    // The header keeps five bytes of the event: the four of its number, then the severity in byte
    // 4.
    std::memcpy(s->LastEventHeader, &a->u.Iml.ulEventNumber, 4);
    s->LastEventHeader[4] = a->u.Iml.ucSeverity;
    if (code == 1) s->LastEventBody.ucReserved[0] = a->u.Iml.ucEventSpecific[4];   // the error id
}

// Class 36 code 1: what the controller asks after the last IML alert.
// False when the alert is not to be shown.
bool health_action(HEALTH_DATA *hd, Alerts &x) {
    _BMCCONTROL *bc = zorvasmxl_bmc(hd);
    const std::uint16_t lc = bc->usLastClass, code = bc->usLastCode;
    std::uint32_t reason = 0, abort_reason = 0;
    // The reason follows the last handled alert, not this one. After a class 2 code 1 alert the
    // request carries reason 2 and abort reason 131; after a class 2 code 2 alert it carries 1 and
    // 130. Any other history leaves the alert for display only.
    if (lc == 2 && code == 1) reason = 2, abort_reason = 131;
    else if (lc == 2 && (code == 2 || code == 4 || code == 5 || code == 6)) reason = 1, abort_reason = 130;
    else if (lc == 11 && (code == 1 || code == 4 || code == 5 || code == 6)) reason = 2, abort_reason = 131;
    else return true;
    const std::uint16_t flags = x.a->u.Health.usFlags;
    // The stored request is viewed through the alert pass's own layout; the header's
    // static_asserts keep the size and the offset of bReboot equal in both types.
    auto *req = reinterpret_cast<SHUTDOWN_REQUEST_DATA *>(&zorvasmxl_hlth(hd)->ShutdownRequest);
    auto fill = [&] {
        std::memset(req, 0, sizeof *req);
        req->ulReasonType = reason;
        req->ulAbortReasonType = abort_reason;
        req->bAllowAbort = 1;
        req->usCountDown = 60;
        req->bReboot = 1;
    };
    // The flags are tested in order and the first match wins, so flags 0x6 schedule the delayed
    // shutdown and do not start the immediate one.
    if (flags & 0x2) {
        fill();
        x.count();
        if (OSPtrs.ScheduleOSShutdown) OSPtrs.ScheduleOSShutdown(req);
    } else if (flags & 0x4) {
        // Without an immediate shutdown hook nothing is filed, and false keeps the alert off the
        // display.
        if (!OSPtrs.ScheduleOSShutdownNow) return false;
        fill();
        OSPtrs.ScheduleOSShutdownNow(req);
    } else if (flags & 0x8) {
        x.count();
        if (OSPtrs.CancelOSShutdown) OSPtrs.CancelOSShutdown();
    }
    return true;
}

}  // namespace

// The result excludes the header. A class 2 alert needs 5 + 73 = 78 bytes in all, class 36 code 1
// needs 5 + 8 = 13, and class 36 code 5 needs the header alone. Unknown classes return 0, pass the
// length check and are then dropped by the class switch. A newly handled alert that reads fields
// needs its size here.
std::size_t zorvasmxl_alert_layout(std::uint16_t cls, std::uint16_t code) {
    switch (cls) {
    case 2:
    case 11: return sizeof(IPMI_IML_EVENT_ALERT);
    case 36:
        if (code == 5) return 0;
        if (code == 6 || code == 7) return sizeof(IPMI_IML_CHANGE_ALERT);
        return sizeof(IPMI_EMBEDDED_HEALTH_ALERT);
    default: return 0;
    }
}

void OsProcessIMLAlertFromBmc(HEALTH_DATA *hd, ALERT_PACKET *a) {
    if (!hd || !a) return;
    HLTH_PRIVATE *p = zorvasmxl_hlth(hd);
    _BMCCONTROL *bc = zorvasmxl_bmc(hd);
    // An alert sets polling back to its shortest interval, before the class is even looked at.
    p->DynaPoll.ucCurrPollTime = p->DynaPoll.ucMinPollTime;
    p->DynaPoll.ucState |= 2;
    Alerts x{hd, a, hd->Public.EventLogData};
    int notify = 0;
    bool show = true;
    switch (a->usClass) {
    case 2:
    case 11: {
        const std::uint16_t sensor = a->u.Iml.usSensorNumber;
        // The sensor number comes from the message, so it is bounded before it indexes the lists.
        // The feature used is the head of that sensor's list.
        OSFEATUREHNDLERS *f = sensor < ZORV_EVENT_LISTS ? p->pEventFtrHndlrs[sensor] : nullptr;
        if (!f) {
            OSPtrs.OutErr(WARNING, "Invalid sensor %d in IML message\n", int(sensor));
            return;
        }
        // environment() goes first because supply_record() reads the state bits it changes.
        // BasicPSCurrentAlive runs for class 11 even when the code was not handled.
        const bool handled = environment(x, f, &notify);
        if (a->usClass == 11) {
            if (handled) supply_record(hd, f, a);
            BasicPSCurrentAlive(hd);
        }
        if (!handled) return;
        // Remembered for health_action(), which needs to know what a following class 36 code 1
        // alert refers to.
        bc->usLastClass = a->usClass;
        bc->usLastCode = a->usCode;
        break;
    }
    case 36: {
        const IPMI_EMBEDDED_HEALTH_ALERT &h = a->u.Health;
        notify = ZN_IML;
        switch (a->usCode) {
        case 1: show = health_action(hd, x); break;
        case 2:
            // The controller state is marked as resetting before HandleBmcReset is called.
            // OsAlertHandler recognises the same class and code and stops talking to the
            // controller.
            bc->bBmcReInitInProgress = 1;
            bc->usDriverState = 3;
            bc->ucGlobalKcsState = KCS_IN_RESET;
            bc->bBmcInitCompleted = 0;
            if (OSPtrs.HandleBmcReset) OSPtrs.HandleBmcReset(hd);
            zorvasmxl_bmc_state(hd) = 3;
            notify = ZN_RESET;
            show = false;
            break;
        case 3:
            zorvasmxl_op->MemoryProcessEvents(hd, a);
            notify = ZN_MEMORY;
            show = false;
            break;
        case 4: {
            notify = ZN_UID;
            // This alert carries its sensor number in usFlags, not in usSensorNumber. An unknown
            // sensor is reported, but the notification and the display still follow.
            OSFEATUREHNDLERS *f = h.usFlags < ZORV_EVENT_LISTS ? p->pEventFtrHndlrs[h.usFlags] : nullptr;
            if (f) pub_indc(hd)->ucCurrState = static_cast<std::uint8_t>(h.usValue);
            else OSPtrs.OutErr(WARNING, "Invalid sensor %d in UID message\n", int(h.usFlags));
            break;
        }
        case 5:
            x.count(2);
            x.log.dwEvtNumber = 0;
            x.log.bSeverity = 0;
            break;
        case 6:
        case 7:
            x.count();
            x.log.dwEvtNumber = a->u.Change.ulEventNumber;
            x.log.bSeverity = 0;
            break;
        case 8: {
            OSFEATUREHNDLERS *f = h.usSensorNumber < ZORV_EVENT_LISTS ? p->pEventFtrHndlrs[h.usSensorNumber] : nullptr;
            if (!f) {
                OSPtrs.OutErr(WARNING, "Invalid sensor %d in General alert message\n", int(h.usSensorNumber));
                break;
            }
            ZORV_BLADEDATA *b = pub_blade(hd);
            // The previous status must be saved before the next line replaces it.
            p->Blade.ucPreviousTemp = b->ucHealthStatus;   // the blade's previous health
            // Bits 0 and 2 outrank bit 1: flags 3 give status 2, flags 2 give 3, and flags 0 give
            // 1.
            b->ucHealthStatus = (h.usFlags & 5) ? 2 : (h.usFlags & 2) ? 3 : 1;
            b->ucDataAvailable = 1;
            break;
        }
        default: OSPtrs.OutErr(WARNING, "Invalid alert code: 0x%x\n", unsigned(a->usCode)); return;
        }
        break;
    }
    default: return;
    }
    // The notification goes out even when show is false, as for a controller reset or a memory
    // event.
    if (notify && OSPtrs.AsyncNotify) OSPtrs.AsyncNotify(notify);
    if (show && OSPtrs.OsDisplay) OSPtrs.OsDisplay(hd, a);
}

int OsAlertHandler(HEALTH_DATA *hd) {
    if (!hd) return 0;
    std::uint8_t flags = 0;
    {
        Kcs f(hd, 0x06, 0x31, nullptr, 0, &flags, 1);
        if (!f.good() || f.got() < 1) {
            OSPtrs.OutErr(WARNING, "Get Message Flags Error:  0x%x\n", unsigned(f.cc));
            return 0;
        }
    }
    int result = 1;
    bool reset = false;
    std::uint8_t msg[257];
    for (int n = 0; (flags & 1) && n < MAX_MESSAGES; ++n) {
        std::memset(msg, 0, sizeof msg);
        Kcs g(hd, 0x06, 0x33, nullptr, 0, msg, sizeof msg);
        // Completion code 0x80 is the normal end of the queue, so it is tested before the general
        // failure check. Bit 0 is dropped from the local flags, which keeps the final clear to
        // whatever other flags were set.
        if (g.ok && g.cc == 0x80) {
            flags = static_cast<std::uint8_t>(flags & ~1u);
            break;
        }
        if (!g.good()) {
            OSPtrs.OutErr(WARNING, "Unexpected completion code: 0x%02X\n", unsigned(g.cc));
            result = 0;
            break;
        }
        const std::size_t got = g.got();
        if (got < 1 || msg[0] != 7) {
            OSPtrs.OutErr(WARNING, "Message has incorrect channel: 0x%x\n", unsigned(got ? msg[0] : 0));
            result = 0;
            continue;
        }
        if (got < 2 || msg[1] != 1) {
            OSPtrs.OutErr(WARNING, "Invalid alert type: 0x%x\n", unsigned(got >= 2 ? msg[1] : 0));
            continue;
        }
        ALERT_PACKET packet;
        std::memset(&packet, 0, sizeof packet);
        // msg[0] is the channel and not part of the packet, so the packet starts at msg[1] and is
        // one byte shorter than the reply. A 14-byte reply leaves 13 bytes, just enough for class
        // 36 code 1. The copy is capped at the packet's size.
        const std::size_t have = got - 1;
        std::memcpy(&packet, msg + 1, have < sizeof packet ? have : sizeof packet);
        // no field is read past what arrived: a short alert is skipped
        if (have < ZORV_ALERT_HEADER + zorvasmxl_alert_layout(packet.usClass, packet.usCode)) {
            OSPtrs.OutErr(WARNING, "Invalid alert length: %u bytes for Class 0x%x\n", unsigned(have),
                          unsigned(packet.usClass));
            continue;
        }
        OsProcessIMLAlertFromBmc(hd, &packet);
        // After a controller reset alert the pass ends at once and the clear exchange below is
        // skipped.
        if (packet.usClass == 36 && packet.usCode == 2) {
            reset = true;
            break;
        }
    }
    if (!reset && flags) {
        Kcs c(hd, 0x06, 0x30, &flags, 1, nullptr, 0);
        result = c.good() ? 1 : 0;
    }
    return result;
}

// ---- NMI classification ---------------------------------------------------------------------------
namespace {

struct NmiText {
    std::uint8_t reason;
    const char *text;
};
constexpr NmiText kNmi[] = {
    {1, "NMI -Uncorrectable memory error-\n"},
    {2, "NMI - Expansion bus master timeout \n"},
    {3, "NMI - Expansion bus slave timeout - "},
    {4, "NMI - Expansion board error - "},
    {5, "NMI - Expansion bus arbitration error"},
    {6, "NMI - Processor cache parity error "},
    {7, "NMI - Processor parity error "},
    {8, "NMI - System concurrency error - "},
    {14, "NMI - Processor internal error 1 "},
    {15, "NMI - Processor address error 1 "},
    {16, "NMI - Processor internal error 2 "},
    {17, "NMI - Processor address error 2 "},
    {18, "NMI - Processor local error "},
    {19, "NMI - Failsafe timer expiration "},
    {20, "NMI - Software generated interrupt "},
    {32, "NMI - PCI Bus parity error "},
    {35, "NMI (BERR) - Address Parity Error  - "},
    {38, "NMI - System Tag RAM failure - "},
    {40, "NMI - Intermodule Bus Error "},
};

// The rest of the ASR stage waits for process context: the watchdog
// exchange sleeps and the graceful shutdown arms a timer, neither of which
// the NMI path may do. The alert thread runs it.
int g_nmi_stage = 0;

}  // namespace

// Returns 1 for an ASR expiry whose shutdown is left to the alert thread, 2 for another recognised
// reason, and 0 when there is no instance, the ROM call fails or the reason is unknown.
int zorvasmxl_sios_LogNmi(ZORVASMXL_DATA *inst) {
    if (!inst) return 0;
    ZORVASMXL_ROMCNTRL *rom = inst->pRomCntrl;
    if (rom && rom->pRomSlowCRUEntry) rom->bUseSlowCRU = 1;
    CMN_REGISTERS r;
    std::memset(&r, 0, sizeof r);
    r.u1.b.l = 2;
    r.u1.b.h = 13;
    // Bit 0 of the returned flags is the carry flag, by which the ROM call reports failure.
    if (!zorvasmxl_sios_CRURequest(&r) || (r.reflags & 1)) return 0;
    // The top bit is not part of the reason: 0x9B becomes 0x1B, which is 27, the ASR expiry.
    const std::uint8_t reason = r.u1.b.l & 0x7F;
    switch (reason) {
    case 27: {
        zorvasmxl_sios_OutErr(WARNING, "NMI - Automatic Server Recovery timer expiration");
        _ShutDownInfo *sd = inst->pShutDownInfo;
        if (sd) {
            sd->ulReason = 134;
            sd->bReboot = 1;
        }
        // the ASR bit at once (the other processors look at it); the stage itself later
        zorvasmxl_set_state(inst, ZS_ASR_SHUTDOWN);
        // The stage must be stored before the alert thread is signalled, or the woken thread could
        // find nothing to run.
        __atomic_store_n(&g_nmi_stage, 1, __ATOMIC_SEQ_CST);
        zorvasmxl_priv_SignalAlert(inst);
        return 1;
    }
    case 39: zorvasmxl_sios_OutErr(WARNING, "User Initiated Kernel Panic"); return 2;
    case 42: zorvasmxl_sios_OutErr(WARNING, "Remotely Initiated Kernel Panic"); return 2;
    default: break;
    }
    for (const NmiText &t : kNmi)
        if (t.reason == reason) {
            zorvasmxl_sios_OutErr(0x40, "%s", t.text);
            return 2;
        }
    zorvasmxl_sios_OutErr(0x40, "Unknown Non-Maskable Interrupt (NMI)");
    return 0;
}

int zorvasmxl_sios_RunNmiStage(ZORVASMXL_DATA *inst) {
    // The atomic exchange takes and clears the stage in one step, so of several callers only one
    // runs the shutdown for a given mark.
    if (!inst || !__atomic_exchange_n(&g_nmi_stage, 0, __ATOMIC_SEQ_CST)) return 0;
    zorvasmxl_sios_ScheduleOSShutdownNow(nullptr);
    return 1;
}

// ---- power-off ----------------------------------------------------------------------------------------
namespace {
constexpr char kAsrDone[] = "zorvasmxl: ASR performed a successful OS shutdown";
struct ZORV_PACKED AsrRecord {
    EVT_HEADER Hdr;
    char cText[sizeof kAsrDone];   // the text with its terminating zero
};
// The text takes 50 bytes with its zero, which leaves 28 for the header. Changing the text changes
// the record's length and trips this check.
static_assert(sizeof(AsrRecord) == 78);
}  // namespace

void zorvasmxl_sios_ACPIpoweroff(ZORVASMXL_DATA *) {
    // Ports 0x2E and 0x2F act as an index and data pair. Unit 4 is selected through register 7
    // first, because registers 0x64 and 0x65 are then read from that unit.
    zorvasmxl_priv_WritePortByte(0x2E, 7);
    zorvasmxl_priv_WritePortByte(0x2F, 4);
    zorvasmxl_priv_WritePortByte(0x2E, 0x64);
    const std::uint16_t high = zorvasmxl_priv_ReadPortByte(0x2F);
    zorvasmxl_priv_WritePortByte(0x2E, 0x65);
    const std::uint16_t low = zorvasmxl_priv_ReadPortByte(0x2F);
    // The two bytes form a base port: 0x09 and 0x20 give 0x0920, and the value is written to
    // 0x0921.
    zorvasmxl_priv_WritePortByte(static_cast<std::uint16_t>(((high << 8) | low) + 1), 0x34);
}

int zorvasmxl_sios_PoweroffHandler(void *instance) {
    auto *inst = static_cast<ZORVASMXL_DATA *>(instance);
    if (!inst) return 0;
    const std::uint32_t state = zorvasmxl_state(inst);
    // The ASR bit is tested first, so with both bits set the server waits for the watchdog instead
    // of powering off.
    if (state & ZS_ASR_SHUTDOWN) {
        AsrRecord e;
        std::memset(&e, 0, sizeof e);
        e.Hdr.wEvtLength = sizeof e;
        e.Hdr.bSeverity = 2;
        e.Hdr.wClass = 33;
        e.Hdr.wCode = 2;
        std::memcpy(e.cText, kAsrDone, sizeof kAsrDone);
        // The entry must be logged before the wait below, whose default hook never returns.
        zorvasmxl_op->LogImlEvent(1, ZORV_IML_MATCH, 0, reinterpret_cast<EVT_LOG_ENTRY *>(&e), sizeof e);
        zorvasmxl_sios_OutErr(0x20, "ASR Shutdown has completed normally.\n");
        zorvasmxl_op->AsrAccelerate(inst->pHlthData, 120);
        zorvasmxl_await_asr_reset(inst);
        return 0;
    }
    if (state & ZS_SHUTDOWN) {
        zorvasmxl_sios_ACPIpoweroff(inst);
        return 1;
    }
    return 0;
}

// ---- the rows ------------------------------------------------------------------------------------------
void zorvasmxl_op_OsAlertHandler(HEALTH_DATA *hd) { OsAlertHandler(hd); }
int zorvasmxl_op_LogNmi(ZORVASMXL_DATA *inst) { return zorvasmxl_sios_LogNmi(inst); }
void zorvasmxl_op_ShutdownMessage(std::uint32_t reason, int abort) {
    // The message carries a single data byte, so only the low eight bits of the reason are passed
    // on.
    const std::uint8_t data[1] = {static_cast<std::uint8_t>(reason)};
    zorvasmxl_sios_Class0EMessage(abort ? 2 : 9, 14, 2, data);
}

}  // namespace zorvasmxl
