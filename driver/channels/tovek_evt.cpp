// The integrated management log: the one log handler behind the event-log
// channel, the services table and the outside event-log driver, the ROM
// calls it makes to the "$EVT" service, the forwarding of every change, and
// the event-log channel /dev/imlx.
#include <cstring>

#include "driver/os/osptrs.h"
#include "driver/os/rom.h"
#include "driver/channels/tovek_chan.h"

namespace {

constexpr std::uint32_t EVT_APPEND_FN = 0xE800;
constexpr std::uint32_t EVT_READ_FN = 0xE801;
constexpr std::uint32_t EVT_MODIFY_FN = 0xE802;
constexpr std::uint32_t EVT_CLEAR_FN = 0xE803;
constexpr std::uint32_t EVT_INFO_FN = 0xE804;

HEALTH_DATA *health() { return pInstanceData ? pInstanceData->pHealthData : nullptr; }

std::uint32_t addr32(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

bool log_enabled(const HEALTH_DATA *hd) { return hd && (hd->EventLogData.State & EVTLOG_ENABLED); }

void now_stamp(EVT_TIME_STAMP *stamp) { OSC_ImlGetDate(stamp); }

// One call of the "$EVT" entry; the raw result (AH, or 1 when no call was made).
int evt_rom_call(std::uint32_t function, int match, std::uint32_t number, EVT_HEADER *entry) {
    TOVEK_ROMCNTRL *rom = pInstanceData ? pInstanceData->pRomInterface : nullptr;
    CMN_REGISTERS r{};
    r.u1.l = function;
    r.u2.l = static_cast<std::uint32_t>(match);
    r.u3.l = entry->wEvtLength;
    r.u4.l = number;
    r.resi = addr32(entry);
    int raw = 1;
    if (rom && rom->pRomEVTEntry && OSC_MakeRomCall(&r, rom->pRomEVTEntry, 2) == 0) {
        raw = r.u1.b.h;
        switch (function) {
        case EVT_APPEND_FN:
            entry->dwEvtNumber = r.u4.l;
            break;
        case EVT_READ_FN:
            entry->wEvtLength = r.u3.w.x;
            entry->dwEvtNumber = r.u4.l;
            break;
        case EVT_INFO_FN:
            raw = static_cast<int>(r.u3.l);
            break;
        default:
            break;
        }
    }
    tovekw_microdelay(EVT_ROM_WAIT_USEC);
    return raw;
}

int map_result(std::uint32_t function, int raw) {
    if (raw == 0) return 0;
    switch (function) {
    case EVT_APPEND_FN:
        if (raw == 0x87) return EVT_FULL;
        if (raw == 0x88) return EVT_REFUSED;
        break;
    case EVT_READ_FN:
    case EVT_INFO_FN:
        if (raw == 0x87) return EVT_NO_MORE;
        if (raw == 0x88) return EVT_TOO_SMALL;
        break;
    case EVT_MODIFY_FN:
        if (raw == 0x87) return EVT_NO_ENTRY;
        if (raw == 0x88) return EVT_REFUSED;
        break;
    default:
        break;
    }
    return raw;
}

int evt_call(std::uint32_t function, int match, std::uint32_t number, EVT_HEADER *entry) {
    return map_result(function, evt_rom_call(function, match, number, entry));
}

void count_change(HEALTH_DATA *hd, std::uint32_t last) {
    hd->EventLogData.ulTotalEventLogsByDriverThisBoot++;
    hd->EventLogData.dwEvtNumber = last;
}

// The change goes to the outside event-log driver (when there is one) and
// is counted in the log's state.
void forward(HEALTH_DATA *hd, std::uint32_t code, int match, EVT_HEADER *entry) {
    struct __attribute__((packed)) {
        std::uint32_t words[4];
        std::uint8_t entry[EVT_FORWARD_MAX_ENTRY];
    } rec{};
    const std::uint32_t len = entry->wEvtLength < EVT_FORWARD_MAX_ENTRY ? entry->wEvtLength : EVT_FORWARD_MAX_ENTRY;
    rec.words[0] = 1;
    rec.words[1] = code;
    rec.words[2] = static_cast<std::uint32_t>(match);
    rec.words[3] = entry->dwEvtNumber;
    std::memcpy(rec.entry, entry, len);
    tovekw_log_to_KCB(&rec);
    count_change(hd, code == EVT_CLEAR_FN ? 0 : entry->dwEvtNumber);
}

// The services table's adapter onto the handler.
int services_handler(EVT_HEADER *entry, int choice, int match, std::uint32_t number) {
    return tovekevt_iml_log(choice, match, number, entry);
}

// The handler; with `info_raw`, an information request also hands back the
// firmware's own value (ECX), which the channel passes on unmapped.
int iml_log(int choice, int match, std::uint32_t number, EVT_HEADER *entry, std::int64_t *info_raw) {
    HEALTH_DATA *hd = health();
    if (!log_enabled(hd) || !entry) return EVT_NOT_ENABLED;
    int result = 0;
    std::uint32_t code = 0;   // forward code; 0 none
    switch (choice) {
    case EVT_CHOICE_APPEND:
        entry->bHdrRev = 1;
        if (entry->dwCount == 0) entry->dwCount = 1;
        if (entry->InitTime.bCentury == 0) now_stamp(&entry->InitTime);
        if (entry->UpdateTime.bCentury == 0) entry->UpdateTime = entry->InitTime;
        result = evt_call(EVT_APPEND_FN, match, number, entry);
        code = result == 0 ? 1 : 0;
        break;
    case EVT_CHOICE_READ:
        result = evt_call(EVT_READ_FN, match, number, entry);
        break;
    case EVT_CHOICE_MODIFY:
        now_stamp(&entry->UpdateTime);
        result = evt_call(EVT_MODIFY_FN, match, number, entry);
        code = result == 0 ? 3 : 0;
        break;
    case EVT_CHOICE_NOTHING:
        return 0;
    case EVT_CHOICE_CLEAR:
        result = evt_call(EVT_CLEAR_FN, match, number, entry);
        code = EVT_CLEAR_FN;   // a failed clear forwards all the same
        break;
    case EVT_CHOICE_REMARK: {
        const EVT_HEADER copy = *entry;
        result = evt_call(EVT_READ_FN, 0, number, entry);
        if (result != 0) return result;
        if (entry->dwEvtNumber != copy.dwEvtNumber || entry->wClass != copy.wClass || entry->wCode != copy.wCode)
            return 0;   // another writer replaced it
        entry->bSeverity = static_cast<std::uint8_t>(match);
        now_stamp(&entry->UpdateTime);
        result = evt_call(EVT_MODIFY_FN, match, number, entry);
        code = result == 0 ? 6 : 0;
        break;
    }
    case EVT_CHOICE_INFO: {
        const int raw = evt_rom_call(EVT_INFO_FN, match, number, entry);
        if (info_raw) *info_raw = raw;
        result = map_result(EVT_INFO_FN, raw);
        break;
    }
    default:
        return EVT_NOT_ENABLED;
    }
    if (code) forward(hd, code, match, entry);
    return result;
}

}  // namespace

int tovekevt_iml_log(int choice, int match, std::uint32_t number, EVT_HEADER *entry) {
    return iml_log(choice, match, number, entry, nullptr);
}

int toveki_initialize_IML(TOVEK_DATA *inst) {
    if (!inst || !inst->pHealthData) return 1;
    TOVEK_ROMCNTRL *rom = inst->pRomInterface;
    if (rom && !rom->pRomEVTEntry && (rom->RomEnv[2] & ROMENV_EV_NEEDS_EVS)) return 1;
    HEALTH_DATA *hd = inst->pHealthData;
    hd->EventLogHeader.ucLogType = 2;
    hd->EventLogHeader.ucDataAvailable = 1;
    hd->EventLogHeader.ucNumSupportedByChassis = 1;
    hd->EventLogData.State |= EVTLOG_PRESENT | EVTLOG_ENABLED;
    OSC_ImlHandler = services_handler;
    tovekw_register_IML(reinterpret_cast<void *>(&tovekevt_iml_log));
    return 0;
}

int tovekc_log_iml_msg(const char *text) {
    if (!text) return EVT_REFUSED;
    const std::uint32_t n = tovekw_strlen(text);
    if (n + 29 > 0xFFFF) return EVT_REFUSED;
    const std::uint32_t size = n + 29;
    auto *e = static_cast<EVT_HEADER *>(tovekw_malloc(size));
    if (!e) return EVT_REFUSED;
    e->wEvtLength = static_cast<std::uint16_t>(size);
    e->bSeverity = EVT_SEV_CRITICAL;
    e->wClass = 33;
    e->wCode = 2;
    std::memcpy(reinterpret_cast<std::uint8_t *>(e) + sizeof(EVT_HEADER), text, n + 1);
    int r = tovekevt_iml_log(EVT_CHOICE_APPEND, 0, 0, e);
    tovekw_free(e, size);
    return r;
}

// ---- the event-log channel --------------------------------------------------------------
namespace {

bool changes_log(std::uint32_t choice) {
    return choice == EVT_CHOICE_APPEND || choice == EVT_CHOICE_MODIFY || choice == EVT_CHOICE_CLEAR ||
           choice == EVT_CHOICE_REMARK;
}

int passthrough(void *arg, HEALTH_DATA *hd) {
    LOG_INFO head;
    if (int r = tovekw_get_ubuff(arg, &head, sizeof head)) return r;
    // The whole request must hold its head and stay within what a 16-bit
    // entry length can describe; checked before anything is allocated.
    if (head.length < sizeof(LOG_INFO) || head.length > EVT_IOCTL_MAX) return 1;
    if (changes_log(head.choice)) {
        if (int r = tovekc_caller_privileged()) return r;
    }
    // At least a whole entry header behind the head, zeroed, so that the
    // handler never reaches past the block for a short request.
    constexpr std::uint32_t least = sizeof(LOG_INFO) + sizeof(EVT_HEADER);
    const std::uint32_t size = head.length < least ? least : head.length;
    auto *req = static_cast<std::uint8_t *>(tovekw_malloc(size));
    if (!req) return 1;   // reported as a refusal, not as done
    int answer;
    if (int r = tovekw_get_ubuff(arg, req, head.length)) {
        answer = r;
    } else {
        auto *info = reinterpret_cast<LOG_INFO *>(req);
        auto *entry = reinterpret_cast<EVT_HEADER *>(req + sizeof(LOG_INFO));
        // The caller may have changed the head between the two copies: the
        // length and choice checked above must be the ones acted on.
        if (info->length != head.length || info->choice != head.choice ||
            entry->wEvtLength > head.length - sizeof(LOG_INFO)) {
            tovekw_free(req, size);
            return 1;
        }
        std::int64_t info_raw = -1;
        int result = iml_log(static_cast<int>(info->choice), static_cast<int>(info->match_code), info->EvtNumber,
                             entry, &info_raw);
        switch (info->choice) {
        case EVT_CHOICE_APPEND:
        case EVT_CHOICE_MODIFY:
            if (hd) count_change(hd, entry->dwEvtNumber);
            break;
        case EVT_CHOICE_CLEAR:
            if (hd) {
                hd->EventLogData.ulTotalEventLogsByDriverThisBoot = 0;
                hd->EventLogData.dwEvtNumber = 0xFFFFFFFF;
            }
            break;
        case EVT_CHOICE_INFO:
            // "Buffer too small" (136) answers 3 and leaves the number; any
            // other firmware value is the answer itself, 135 included. A
            // request that reached no firmware hands on the handler's result.
            if (info_raw == 0x88) {
                result = EVT_TOO_SMALL;
            } else {
                info->EvtNumber = static_cast<std::uint32_t>(info_raw >= 0 ? info_raw : result);
                result = 0;
            }
            break;
        default:
            break;
        }
        const int copied = tovekw_put_ubuff(arg, req, head.length);
        answer = copied ? copied : result;
    }
    tovekw_free(req, size);
    return answer;
}

}  // namespace

int tovekc_event_ioctl(int cmd, void *arg, TOVEK_DATA *inst) {
    HEALTH_DATA *hd = inst ? inst->pHealthData : nullptr;
    switch (cmd) {
    case EVT_PRESENT: {
        if (!hd || !(hd->EventLogData.State & EVTLOG_PRESENT)) return 1;
        std::uint32_t v = (hd->EventLogData.State & EVTLOG_ENABLED) ? 1 : 0;
        return tovekw_put_ubuff(arg, &v, sizeof v);
    }
    case EVT_PASSTHROUGH:
        return passthrough(arg, hd);
    case EVT_JALOG: {
        EVENTLOGJADATA d{};
        if (hd) d = hd->EventLogData;
        return tovekw_put_ubuff(arg, &d, sizeof d);
    }
    case EVT_NOTHING:
        return 1;
    default:
        tovekw_print(3, inst, " Unknown EVENT Command: 0x%x\n", cmd);
        return 1;
    }
}
