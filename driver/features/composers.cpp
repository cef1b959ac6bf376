// IML event composers: one per device type, each filling one entry from the
// kinds' records, suppressing duplicates, re-marking a repaired entry and
// storing it through the services table.
#include "driver/features/composers.h"

#include <cstring>

#include "driver/features/ftrhnd.h"
#include "driver/features/groups.h"
#include "driver/os/osptrs.h"

// Turns device actions into event log entries and keeps track of which ones are already open.
// OsimlLogEvent zeroes a buffer and picks a composer by device type; the composer sets class,
// code, severity, length and data, and OsimlRedirectIMLEvent passes the entry to the services in
// OSPtrs. Logged and repaired bits, with the event numbers, live in books inside the devices'
// private ucKind bytes or in the redundancy groups. Those bits decide whether an event is
// suppressed and whether a repair rewrites the earlier entry. IML_NO_EVENT stands both for a
// suppressed event and for a failed store.
char gszGlobalChassisName[32];

// The do/while makes the macro a single statement, so it can stand in an unbraced if. The
// arguments are evaluated only when OutErr is set.
#define IML_OUT(...)                                             \
    do {                                                         \
        if (OSPtrs.OutErr) OSPtrs.OutErr(IML_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

// Does no range check of its own; the static_asserts after the book accessors prove that each book
// fits its ucKind array.
template <typename T>
T *book_at(std::uint8_t *base, int offset) {
    return reinterpret_cast<T *>(base + offset);
}

// Event data begins directly after the header, so a change in the size of EVT_HEADER moves every
// data byte the composers write.
std::uint8_t *data_of(EVT_LOG_ENTRY *e) { return reinterpret_cast<std::uint8_t *>(e) + sizeof(EVT_HEADER); }

// Touches the header only, so a composer may write data bytes before or after calling it. The
// event number and the times are left as they were.
void fill(EVT_LOG_ENTRY *e, std::uint16_t cls, std::uint16_t code, std::uint8_t severity, std::uint16_t length) {
    e->Hdr.wClass = cls;
    e->Hdr.wCode = code;
    e->Hdr.bSeverity = severity;
    e->Hdr.wEvtLength = length;
}

// Maps an action code to the bit kept in the logged and repaired bytes. For example 18 gives the
// failure bit and 20 the redundancy bit, while 19 gives 0, which OsimlSaveEventBits takes as
// nothing to record.
std::uint8_t category_of(std::uint32_t action) {
    switch (action) {
    case 1: return EVT_CAT_INSERT;
    case 2: return EVT_CAT_REMOVE;
    case 3:
    case 20:
    case 23: return EVT_CAT_REDUNDANCY;
    case 4: case 5: case 6: case 7: case 8: case 18: return EVT_CAT_FAILURE;
    case 9: return EVT_CAT_TEMP;
    default: return 0;
    }
}

// The number slot of a category in IMLEVTBOOK.
int slot_of(std::uint8_t cat) {
    // Insert and remove share slot 2, so the number of a later removal replaces that of the
    // insertion. Temperature falls to slot 3, so ulCatEvtNumber needs at least four elements.
    switch (cat) {
    case EVT_CAT_FAILURE: return 0;
    case EVT_CAT_REDUNDANCY: return 1;
    case EVT_CAT_INSERT:
    case EVT_CAT_REMOVE: return 2;
    default: return 3;
    }
}

// A fault passes when its bit is not logged or is already repaired; a repair passes only when the
// bit is logged and not yet repaired. With cat 0x01 and both bytes 0, a repair is suppressed and a
// fault passes. Once logged is 1, a second fault is suppressed and a repair passes; once repaired
// is 1 too, a second repair is suppressed and a new fault passes. The repaired byte comes before
// the logged one here, the reverse of compose, and swapped arguments would still compile.
bool duplicate(std::uint8_t cat, bool repair, std::uint8_t repaired, std::uint8_t logged) {
    if (repair && (repaired & cat)) return true;
    if (!repair && !(repaired & cat) && (logged & cat)) return true;
    if (repair && !(logged & cat)) return true;
    return false;
}

// A repair leaves the logged bit set and adds the repaired bit; a new fault clears the repaired
// bit again. An open event is therefore logged set and repaired clear.
void save_bits(std::uint8_t cat, bool repair, std::uint8_t *repaired, std::uint8_t *logged) {
    if (repair) {
        *repaired |= cat;
        return;
    }
    *logged |= cat;
    *repaired &= std::uint8_t(~cat);
    // Insert and remove close each other. Without this, in the sequence insert, remove, insert the
    // second insert would find its logged bit still open and be dropped as a duplicate.
    if (cat == EVT_CAT_INSERT) *repaired |= EVT_CAT_REMOVE;
    if (cat == EVT_CAT_REMOVE) *repaired |= EVT_CAT_INSERT;
}

// The common pattern over one pair of event-bit bytes and a number slot:
// re-mark, duplicate test, save the bits, store. The number slot may be null.
std::uint32_t compose(HEALTH_DATA *hd, EVT_LOG_ENTRY *e, std::uint8_t cat, bool repair, std::uint8_t *logged,
                      std::uint8_t *repaired, std::uint32_t *number) {
    if (repair) e->Hdr.bSeverity = EVT_SEV_REPAIRED;
    std::uint8_t modify = 0;
    // Must run before save_bits, which sets the repaired bit this test needs clear. The bit test
    // matches the case in which duplicate lets a repair through, so a repair that passes and has a
    // number slot asks to rewrite the earlier entry.
    if (repair && (*logged & cat) && !(*repaired & cat) && number) {
        e->Hdr.dwEvtNumber = *number;
        modify = 1;
    }
    if (duplicate(cat, repair, *repaired, *logged)) return IML_NO_EVENT;
    // The bits are saved before the store and stay saved if it fails, so a repeat of the same
    // event is then suppressed. The number slot changes only on success.
    save_bits(cat, repair, repaired, logged);
    const std::uint32_t n = OsimlRedirectIMLEvent(hd, e, IML_SOURCE, modify);
    if (n != IML_NO_EVENT && number) *number = n;
    return n;
}

// Composes over a feature's book and keeps the last entry in it.
std::uint32_t compose_book(HEALTH_DATA *hd, EVT_LOG_ENTRY *e, std::uint8_t cat, bool repair, IMLEVTBOOK *book,
                           bool some_logged) {
    // Works on copies so that the state before and after compose can be compared below.
    std::uint8_t logged = book->ucLogged, repaired = book->ucRepaired;
    std::uint32_t number = book->ulCatEvtNumber[slot_of(cat)];
    const std::uint32_t n = compose(hd, e, cat, repair, &logged, &repaired, &number);
    // An event that passes the duplicate test changes at least one bit, so IML_NO_EVENT with both
    // bytes unchanged means suppressed. IML_NO_EVENT with changed bits means the store failed: the
    // bits are then written back, but the numbers and the last-entry fields stay.
    if (n == IML_NO_EVENT && logged == book->ucLogged && repaired == book->ucRepaired) return n;   // suppressed
    book->ucLogged = logged;
    book->ucRepaired = repaired;
    if (n == IML_NO_EVENT) return n;
    book->ulCatEvtNumber[slot_of(cat)] = number;
    book->ulLastEvtNumber = n;
    book->ucLastSeverity = e->Hdr.bSeverity;
    // Copies the full size of ucLastData, whatever the event's length; bytes the composer left
    // alone are zero because OsimlLogEvent clears the buffer.
    std::memcpy(book->ucLastData, data_of(e), sizeof book->ucLastData);
    // The flag shares the byte with the category bits. Sensors and fans pass true; supplies and
    // VRMs pass false, which clears it with each stored event.
    if (some_logged)
        book->ucLogged |= EVT_SOME_LOGGED;
    else
        book->ucLogged &= std::uint8_t(~EVT_SOME_LOGGED);
    return n;
}

// Composes over a redundancy group's bits; a feature in no group is logged
// without the duplicate test.
std::uint32_t compose_group(HEALTH_DATA *hd, EVT_LOG_ENTRY *e, bool repair, REDGROUP *g) {
    // Without a group there is nowhere to keep a number, so a repair becomes a new entry with the
    // repaired severity instead of rewriting the fault's.
    if (!g) {
        if (repair) e->Hdr.bSeverity = EVT_SEV_REPAIRED;
        return OsimlRedirectIMLEvent(hd, e, IML_SOURCE, 0);
    }
    // The bits belong to the group, so once one member has reported the loss, the same report from
    // another member is suppressed.
    return compose(hd, e, EVT_CAT_REDUNDANCY, repair, &g->ucGrpEvtLogged, &g->ucGrpEvtRepaired, &g->ulGrpEvtNumber);
}

// Id 0 means not assigned yet. The first event for a device stores index + 1 in its record, so
// index 0 becomes id 1, and later events reuse it.
std::uint8_t feature_id(COMMONFEATUREINFO &info, int index) {
    if (info.ucId == 0) info.ucId = std::uint8_t(index + 1);
    return info.ucId;
}

// Takes data bytes 0 to 2, which is why the composers that call it put their own data at d[3] and
// up.
void chassis(std::uint8_t *d) { OsimlFillInChassisInfo(d); }

// ---- temperature ------------------------------------------------------------------------
std::uint32_t log_temp(HEALTH_DATA *hd, std::uint32_t a, int i, EVT_LOG_ENTRY *e) {
    TEMPERATUREBLOCKS &t = hd->TempData[i];
    if (!(t.CommonInfo.DeviceState & bit_PhysicallyPresent)) return IML_NO_EVENT;
    // A blowout is logged here only when the action also carries the shutdown flag.
    if ((a & ACTION_BLOWOUT) && !(a & ACTION_SHUTDOWN)) return IML_NO_EVENT;
    const std::uint32_t code = a & ACTION_CODE_MASK;
    if (code < 4 || code > 9) return IML_NO_EVENT;
    fill(e, 2, 1, EVT_SEV_CAUTION, 35);
    std::uint8_t *d = data_of(e);
    chassis(d);
    d[3] = feature_id(t.CommonInfo, i);
    d[4] = std::uint8_t(t.CommonInfo.Location & 0x1F);
    // 0xFF stands for no reading; a reading of 0 is treated the same way as an invalid one.
    d[5] = (t.TempNumbers.ucTemperatureIsValid && t.TempNumbers.ucCelciusTemperature)
               ? t.TempNumbers.ucCelciusTemperature
               : 0xFF;
    return compose_book(hd, e, EVT_CAT_TEMP, a & ACTION_REPAIR, OsimlTempBook(hd, i), true);
}

std::uint32_t log_temp_power(HEALTH_DATA *hd, std::uint32_t a, int i, EVT_LOG_ENTRY *e) {
    // Stricter than log_temp: a blowout is dropped even with the shutdown flag. No presence test
    // is made for the supply.
    if (a & ACTION_BLOWOUT) return IML_NO_EVENT;
    const std::uint32_t code = a & ACTION_CODE_MASK;
    if (code < 4 || code > 9) return IML_NO_EVENT;
    POWERSUPPLYBLOCKS &p = hd->PowerData[i];
    fill(e, 2, 1, EVT_SEV_CAUTION, 35);
    std::uint8_t *d = data_of(e);
    chassis(d);
    d[3] = feature_id(p.CommonInfo, i);
    d[4] = 7;
    d[5] = p.Temps[0].ucCelciusTemp ? p.Temps[0].ucCelciusTemp : 0xFF;
    // Shares the supply's Evt book with its failures, but under the temperature bit and number
    // slot 3, so neither suppresses the other.
    return compose_book(hd, e, EVT_CAT_TEMP, a & ACTION_REPAIR, &OsimlPowerBook(hd, i)->Evt, false);
}

// ---- fans ----------------------------------------------------------------------------------
std::uint32_t log_fan(HEALTH_DATA *hd, std::uint32_t a, int i, EVT_LOG_ENTRY *e) {
    FANBLOCKS &f = hd->FansData[i];
    const std::uint32_t code = a & ACTION_CODE_MASK;
    const bool repair = a & ACTION_REPAIR;
    std::uint8_t *d = data_of(e);
    chassis(d);
    const std::uint8_t zone = std::uint8_t(f.CommonInfo.Location & 0x1F);
    std::uint32_t n;
    switch (code) {
    case 1:
    case 2:
        fill(e, 2, code == 1 ? 5 : 4, EVT_SEV_INFO2, 34);
        d[3] = feature_id(f.CommonInfo, i);
        d[4] = zone;
        return compose_book(hd, e, category_of(code), repair, OsimlFanBook(hd, i), true);
    case 3:
        fill(e, 2, 6, EVT_SEV_CAUTION, 33);
        d[3] = zone;
        // Groups keep their own bits and number, so the fan's book takes no part in the duplicate
        // test for codes 3 and 20.
        n = compose_group(hd, e, repair, OsGrpFindGroup(hd, &hd->FanGroups, RedGroupId(f.CommonInfo.RedGroup)));
        break;
    case 20: {
        REDGROUP *g = OsGrpFindGroup(hd, &hd->FanGroups, RedGroupId(f.FanBasic.SharedRedGroup));
        fill(e, 2, 7, EVT_SEV_CAUTION, 34);
        // The location comes from the shared group when there is one, otherwise from the fan
        // itself; the low five bits are kept.
        d[3] = std::uint8_t((g ? g->usLocation : f.CommonInfo.Location) & 0x1F);
        n = compose_group(hd, e, repair, g);
        break;
    }
    case 4: case 5: case 6: case 7: case 8: case 9:
        // A warning, or code 6 or 8, gives caution; the other failure codes give critical. On a
        // repair, compose replaces either with the repaired severity.
        fill(e, 2, 2, ((a & ACTION_WARNING) || code == 6 || code == 8) ? EVT_SEV_CAUTION : EVT_SEV_CRITICAL, 34);
        d[3] = feature_id(f.CommonInfo, i);
        d[4] = zone;
        return compose_book(hd, e, EVT_CAT_FAILURE, repair, OsimlFanBook(hd, i), true);
    default:
        return IML_NO_EVENT;
    }
    // Only the two group cases get here. The others return through compose_book, which sets this
    // flag itself.
    if (n != IML_NO_EVENT) OsimlFanBook(hd, i)->ucLogged |= EVT_SOME_LOGGED;
    return n;
}

// ---- power supplies -------------------------------------------------------------------------
std::uint32_t log_power(HEALTH_DATA *hd, std::uint16_t dev, std::uint32_t a, int i, EVT_LOG_ENTRY *e) {
    POWERSUPPLYBLOCKS &p = hd->PowerData[i];
    IMLPSBOOK *book = OsimlPowerBook(hd, i);
    const std::uint32_t code = a & ACTION_CODE_MASK;
    const bool repair = a & ACTION_REPAIR;
    std::uint8_t *d = data_of(e);
    chassis(d);
    const std::uint8_t err = std::uint8_t(book->ulErrorCode & 0xFF);
    // For these two device types the action code is not looked at: the action is a failure, or its
    // repair. AC events have a book of their own and so stay independent of supply failures, while
    // overload shares Evt and the failure bit with them, so one that is open suppresses the other.
    if (dev == DEV_PS_AC || dev == DEV_PS_OVERLOAD) {
        fill(e, 11, dev == DEV_PS_AC ? 8 : 9, EVT_SEV_CAUTION, 34);
        d[3] = feature_id(p.CommonInfo, i);
        d[4] = err;
        return compose_book(hd, e, EVT_CAT_FAILURE, repair, dev == DEV_PS_AC ? &book->AcEvt : &book->Evt, false);
    }
    switch (code) {
    case 1:
    case 2:
        fill(e, 11, code == 1 ? 5 : 4, EVT_SEV_INFO2, 33);
        d[3] = feature_id(p.CommonInfo, i);
        return compose_book(hd, e, category_of(code), repair, &book->Evt, false);
    case 3:
        fill(e, 11, 6, EVT_SEV_CAUTION, 32);
        return compose_group(hd, e, repair,
                             OsGrpFindGroup(hd, &hd->PowerGroups, RedGroupId(p.CommonInfo.RedGroup)));
    case 4: case 5: case 6: case 7: case 8: case 9:
        fill(e, 11, 1, EVT_SEV_CAUTION, 34);
        d[3] = feature_id(p.CommonInfo, i);
        d[4] = err;
        return compose_book(hd, e, EVT_CAT_FAILURE, repair, &book->Evt, false);
    default:
        return IML_NO_EVENT;
    }
}

// ---- VRMs --------------------------------------------------------------------------------------
std::uint32_t log_dcdc(HEALTH_DATA *hd, std::uint32_t a, int i, EVT_LOG_ENTRY *e) {
    DCDCBLOCKS &v = hd->DcDcData[i];
    const std::uint32_t code = a & ACTION_CODE_MASK;
    std::uint8_t *d = data_of(e);
    chassis(d);
    // Slot and socket identify a VRM in the entry, so no feature id is assigned for it.
    d[3] = v.DcDcBasic.ucSlot;
    d[4] = v.DcDcBasic.ucSocket;
    d[5] = v.DcDcBasic.ucPowers;
    if (code == 3) {
        fill(e, 11, 7, EVT_SEV_CAUTION, 35);
        const std::uint32_t n = compose_book(hd, e, EVT_CAT_REDUNDANCY, a & ACTION_REPAIR, OsimlDCDCBook(hd, i), false);
        // Redundancy bits sit in each VRM's own book, not in a group record. Copying them to the
        // other members keeps those from logging the same change again.
        if (n != IML_NO_EVENT) OsimlSynchRedundantDCDCGroup(hd, std::uint8_t(i), e);
        return n;
    }
    if (code >= 4 && code <= 9) {
        fill(e, 11, 3, EVT_SEV_CAUTION, 34);
        return compose_book(hd, e, EVT_CAT_FAILURE, a & ACTION_REPAIR, OsimlDCDCBook(hd, i), false);
    }
    return IML_NO_EVENT;
}

// ---- RTC battery: logged once, never repaired --------------------------------------------------
std::uint32_t log_rtc(HEALTH_DATA *hd, std::uint32_t a, int i, EVT_LOG_ENTRY *e) {
    const std::uint32_t code = a & ACTION_CODE_MASK;
    IMLEVTBOOK *book = OsimlRTCBook(hd, i);
    // The failure bit alone blocks further entries, and the repair flag is not examined.
    // OsimlClearAllEvtNum clears the bit and allows a new entry.
    if (code < 4 || code > 9 || (book->ucLogged & EVT_CAT_FAILURE)) return IML_NO_EVENT;
    fill(e, 11, 2, EVT_SEV_CAUTION, 31);
    chassis(data_of(e));
    book->ucLogged |= EVT_CAT_FAILURE;
    const std::uint32_t n = OsimlRedirectIMLEvent(hd, e, IML_SOURCE, 0);
    if (n != IML_NO_EVENT) {
        // Slot 0 is the failure slot, as slot_of gives it.
        book->ulCatEvtNumber[0] = book->ulLastEvtNumber = n;
        book->ucLastSeverity = e->Hdr.bSeverity;
        book->ucLogged |= EVT_SOME_LOGGED;
    }
    return n;
}

// ---- health request ------------------------------------------------------------------------------
std::uint32_t log_health_request(HEALTH_DATA *hd, std::uint32_t a, EVT_LOG_ENTRY *e) {
    // Codes 3 and 5 share a single entry number. Code 3 opens entry N at caution; code 5 then
    // raises N to critical; a repair of 5 with the warning flag brings N back to caution with the
    // code 3 condition still open, while a repair without that flag marks N repaired and closes
    // both.
    IMLSMALLBOOK *b = OsimlHealthRequestBook(hd);
    const std::uint32_t code = a & ACTION_CODE_MASK;
    const bool repair = a & ACTION_REPAIR;
    fill(e, 34, 14, EVT_SEV_CRITICAL, 32);
    chassis(data_of(e));
    constexpr std::uint8_t R = EVT_CAT_REDUNDANCY, F = EVT_CAT_FAILURE;
    std::uint8_t modify = 0;
    if (code == 3) {
        if (duplicate(R, repair, b->ucRepaired, b->ucLogged)) return IML_NO_EVENT;
        if (repair) {
            e->Hdr.bSeverity = EVT_SEV_REPAIRED;
            e->Hdr.dwEvtNumber = b->ulEvtNumber;
            modify = 1;
        } else {
            e->Hdr.bSeverity = EVT_SEV_CAUTION;
        }
        save_bits(R, repair, &b->ucRepaired, &b->ucLogged);
    } else if (code == 5) {
        if (duplicate(F, repair, b->ucRepaired, b->ucLogged)) return IML_NO_EVENT;
        if (repair) {
            e->Hdr.dwEvtNumber = b->ulEvtNumber;
            modify = 1;
            if (a & ACTION_WARNING) {
                e->Hdr.bSeverity = EVT_SEV_CAUTION;
            } else {
                e->Hdr.bSeverity = EVT_SEV_REPAIRED;
                // A full repair of code 5 closes an open code 3 condition too, so a later repair
                // of code 3 is suppressed.
                if (b->ucLogged & R) b->ucRepaired |= R;
            }
        } else if ((b->ucLogged & R) && !(b->ucRepaired & R)) {
            // The code 3 condition is still open, so its entry is raised instead of a second one
            // being added.
            e->Hdr.dwEvtNumber = b->ulEvtNumber;   // re-marked, keeping severity 15
            modify = 1;
        } else if (b->ucRepaired & R) {
            // The earlier code 3 condition was closed, so this becomes a new entry. Reopening the
            // bit makes a following code 3 fault a duplicate and lets its repair through later.
            b->ucRepaired &= std::uint8_t(~R);
            b->ucLogged |= R;
        }
        save_bits(F, repair, &b->ucRepaired, &b->ucLogged);
    } else {
        return IML_NO_EVENT;
    }
    const std::uint32_t n = OsimlRedirectIMLEvent(hd, e, IML_SOURCE, modify);
    // Kept on failure, so a later repair still refers to the last entry that was stored.
    if (n != IML_NO_EVENT) b->ulEvtNumber = n;
    return n;
}

// ---- memory --------------------------------------------------------------------------------------

std::uint32_t log_memory(HEALTH_DATA *hd, std::uint32_t a, std::uint8_t board, std::uint8_t module,
                         EVT_LOG_ENTRY *e) {
    IMLMEMBOOK *book = OsimlMemoryBook(hd);
    const std::uint32_t code = a & ACTION_CODE_MASK;
    const bool repair = a & ACTION_REPAIR;
    std::uint8_t *d = data_of(e);
    // Only codes 3, 18 and 23 set a category and get the duplicate test and the repair handling.
    // The other codes store a new entry each time and ignore the repair flag. The bits 0x01, 0x02
    // and 0x04 and the slots are private to the board's book and do not follow slot_of.
    std::uint8_t cat = 0;
    int slot = -1;
    switch (code) {
    // Unlike the other device types, memory entries carry no chassis bytes, so the data starts at
    // d[0]. Codes 1 and 2 share one event code and differ in d[1].
    case 1: fill(e, 3, 4, EVT_SEV_INFO, 31); d[0] = board; d[1] = 1; break;
    case 2: fill(e, 3, 4, EVT_SEV_INFO, 31); d[0] = board; d[1] = 0; break;
    case 3: fill(e, 3, 13, EVT_SEV_CAUTION, 31); cat = 0x02; slot = 0; break;
    case 4: fill(e, 3, 1, EVT_SEV_CAUTION, 31); d[0] = board; d[1] = module; break;
    case 5: fill(e, 3, 17, EVT_SEV_CAUTION, 31); d[0] = board; d[1] = module; break;
    case 6: fill(e, 3, 14, EVT_SEV_CAUTION, 30); d[0] = board; d[1] = module; break;
    case 13: fill(e, 3, 10, EVT_SEV_CAUTION, 31); d[0] = board; d[1] = module; break;
    case 14: fill(e, 3, 8, EVT_SEV_CAUTION, 31); d[0] = board; d[1] = module; break;
    case 15: fill(e, 3, 11, EVT_SEV_CAUTION, 31); d[0] = board; d[1] = module; break;
    case 16: fill(e, 3, 9, EVT_SEV_CAUTION, 31); d[0] = board; d[1] = module; break;
    case 17: fill(e, 3, 12, EVT_SEV_CAUTION, 31); d[0] = board; d[1] = std::uint8_t(module + 64); break;
    case 18: fill(e, 3, 6, EVT_SEV_CRITICAL, 31); d[0] = board; d[1] = module; cat = 0x01; slot = 2; break;
    case 19:
        fill(e, 3, 7, EVT_SEV_INFO, 34);
        d[0] = board;
        std::memcpy(d + 2, &book->ulMemorySize, 4);
        break;
    case 21:
        fill(e, 3, 3, EVT_SEV_CRITICAL, 38);
        // Same layout as the pair list of code 22: a count, then module and board for each pair,
        // here with a count of 1.
        d[0] = 1;
        d[1] = module;
        d[2] = board;
        break;
    case 22:
        // If either the board or the module is 0xFF, no module can be named, so a different event
        // code is used and the module goes out as 0xFF.
        if (board == 0xFF || module == 0xFF) {
            fill(e, 3, 2, EVT_SEV_CRITICAL, 31);
            d[0] = board;
            d[1] = 0xFF;
        } else {
            fill(e, 3, 3, EVT_SEV_CRITICAL, 38);
            // Room for four pairs of two bytes, module first; the first pair is preset to the
            // module passed in.
            std::uint8_t pairs[8] = {module, board};
            std::uint32_t count = FtrKindHelpers().ResMemFindModulePairs(hd, board, module, pairs, 4);
            // Bounds the copy below to the eight bytes of pairs. A count of 3 copies 6 bytes.
            if (count > 4) count = 4;
            d[0] = std::uint8_t(count);
            std::memcpy(d + 1, pairs, count * 2);
        }
        break;
    case 23: fill(e, 3, 15, EVT_SEV_CAUTION, 31); cat = 0x04; slot = 1; break;
    case 24: fill(e, 3, 16, EVT_SEV_INFO, 31); d[0] = board; d[1] = module; break;
    default: return IML_NO_EVENT;
    }
    // board is bounded by the caller for the actions that keep bookkeeping
    std::uint32_t n;
    if (cat) {
        IMLMEMBOARD &b = book->Boards[board];
        // Compose updates this copy only after a successful store, so on a suppressed or failed
        // event the old number is written back.
        std::uint32_t number = b.ulEvtNumber[slot];
        n = compose(hd, e, cat, repair, &b.ucLogged, &b.ucRepaired, &number);
        b.ulEvtNumber[slot] = number;
    } else {
        n = OsimlRedirectIMLEvent(hd, e, IML_SOURCE, 0);
    }
    // Runs for each recognised code, even when the event was suppressed or could not be stored.
    if (OSPtrs.AsyncNotify) OSPtrs.AsyncNotify(IML_ASYNC_NOTIFY);
    return n;
}

// ---- ECC -------------------------------------------------------------------------------------------
std::uint32_t log_ecc(HEALTH_DATA *hd, std::uint32_t a, int i, std::uint8_t bank, EVT_LOG_ENTRY *e) {
    IMLECCBANK *b = OsimlEccBank(hd, i, bank);
    // The bounds check for ECC happens here: OsimlLogEvent passes index and bank unchecked, and
    // OsimlEccBank returns null when either is out of range.
    if (!b) return IML_NO_EVENT;
    const std::uint32_t code = a & ACTION_CODE_MASK;
    std::uint8_t *d = data_of(e);
    if (code >= 4 && code <= 9) {
        // Bit 0 blocks codes 4 to 9 once any entry for this bank was stored, and that includes one
        // from code 14. Code 14 itself is not held back.
        if (b->ucLoggedBits & 1) return IML_NO_EVENT;
        fill(e, 3, 1, (a & ACTION_REPAIR) ? EVT_SEV_REPAIRED : EVT_SEV_CAUTION, 31);
        d[0] = b->ucSlot;
        d[1] = b->ucModule;
    } else if (code == 14) {
        fill(e, 3, 8, EVT_SEV_CAUTION, 31);
        // A bank not in use has no slot or module to name, so both go out as 0xFF.
        d[0] = b->ucInUse ? b->ucSlot : 0xFF;
        d[1] = b->ucInUse ? b->ucModule : 0xFF;
    } else {
        return IML_NO_EVENT;
    }
    const std::uint32_t n = OsimlRedirectIMLEvent(hd, e, IML_SOURCE, 0);
    if (n != IML_NO_EVENT) {
        // 0x21 sets bits 0 and 5; bit 0 is the one tested above.
        b->ucLoggedBits |= 0x21;
        b->ulEvtNum = n;
    }
    if (OSPtrs.AsyncNotify) OSPtrs.AsyncNotify(IML_ASYNC_NOTIFY);
    return n;
}

// Sets both times to the same value. Without a date service they keep what the buffer held, which
// is zero for the two logging entry points.
void start_entry(EVT_LOG_ENTRY *e) {
    e->Hdr.bHdrRev = 1;
    e->Hdr.dwCount = 1;
    if (OSPtrs.ImlGetDate) {
        OSPtrs.ImlGetDate(&e->Hdr.InitTime);
        e->Hdr.UpdateTime = e->Hdr.InitTime;
    }
}

}  // namespace

// ---- where the kinds keep their books ---------------------------------------------------------------
IMLEVTBOOK *OsimlTempBook(HEALTH_DATA *hd, int i) { return book_at<IMLEVTBOOK>(hd->TempStats[i].ucKind, IML_BOOK_OFFSET); }
IMLEVTBOOK *OsimlFanBook(HEALTH_DATA *hd, int i) { return book_at<IMLEVTBOOK>(hd->FanStats[i].ucKind, IML_BOOK_OFFSET); }
IMLPSBOOK *OsimlPowerBook(HEALTH_DATA *hd, int i) { return book_at<IMLPSBOOK>(hd->PowerStats[i].ucKind, IML_BOOK_OFFSET); }
IMLEVTBOOK *OsimlDCDCBook(HEALTH_DATA *hd, int i) { return book_at<IMLEVTBOOK>(hd->DcDcStats[i].ucKind, IML_BOOK_OFFSET); }
// The RTC book starts at offset 0 of ucKind, unlike the others, so nothing else may use those
// first bytes.
IMLEVTBOOK *OsimlRTCBook(HEALTH_DATA *hd, int i) { return book_at<IMLEVTBOOK>(hd->RtcStats[i].ucKind, 0); }
IMLSMALLBOOK *OsimlHealthRequestBook(HEALTH_DATA *hd) {
    return book_at<IMLSMALLBOOK>(hd->HealthRequestStats.ucKind, IML_SMALL_BOOK_OFFSET);
}
IMLMEMBOOK *OsimlMemoryBook(HEALTH_DATA *hd) { return book_at<IMLMEMBOOK>(hd->MemoryData.ucKind, IML_BOOK_OFFSET); }
IMLECCBANK *OsimlEccBank(HEALTH_DATA *hd, int i, int bank) {
    // The only book accessor that checks its arguments. The others index directly, so their
    // callers must bound the index first.
    if (!hd || i < 0 || i >= MGMT_MAX_ECC || bank < 0 || bank >= IML_ECC_BANKS) return nullptr;
    return book_at<IMLECCBANK>(hd->EccStats[i].ucKind, IML_ECC_BOOK_OFFSET + bank * int(sizeof(IMLECCBANK)));
}
// These stop the build if a book outgrows the private bytes of its device record; without them the
// accessors would reach into the neighbouring data.
static_assert(IML_BOOK_OFFSET + sizeof(IMLEVTBOOK) <= sizeof(PRIVTEMPERATUREDDATA::ucKind));
static_assert(IML_BOOK_OFFSET + sizeof(IMLEVTBOOK) <= sizeof(FANPRIVDATA::ucKind));
static_assert(IML_BOOK_OFFSET + sizeof(IMLPSBOOK) <= sizeof(PRIVPOWERSUPPLYDDATA::ucKind));
static_assert(IML_BOOK_OFFSET + sizeof(IMLEVTBOOK) <= sizeof(PRIVDCDCDATA::ucKind));
static_assert(sizeof(IMLEVTBOOK) <= sizeof(PRIVRTCDATA::ucKind));
static_assert(IML_SMALL_BOOK_OFFSET + sizeof(IMLSMALLBOOK) <= sizeof(PRIVSMALLKINDDATA::ucKind));
static_assert(IML_BOOK_OFFSET + sizeof(IMLMEMBOOK) <= sizeof(PRIVMEMORYDATA::ucKind));
static_assert(IML_ECC_BOOK_OFFSET + IML_ECC_BANKS * sizeof(IMLECCBANK) <= sizeof(PRIVECCDATA::ucKind));

// ---- entry points ---------------------------------------------------------------------------------------

void OsimlFillInChassisInfo(std::uint8_t *c) {
    if (!c) return;
    c[0] = EVT_CHASSIS_SYSTEM;
    c[1] = 0;
    c[2] = 0;
}

// Copies all 32 bytes whatever the length of the name, so the caller's buffer must be at least
// that large.
void OsimlFillInChassisName(char *name) {
    if (name) std::memcpy(name, gszGlobalChassisName, sizeof gszGlobalChassisName);
}

// The single way into the log services. The returned number is read from the header after the
// call, so for a new entry it is whatever ImlLog leaves there.
std::uint32_t OsimlRedirectIMLEvent(HEALTH_DATA *hd, EVT_LOG_ENTRY *e, std::uint32_t source, std::uint8_t modify) {
    if (!hd || !e) return IML_NO_EVENT;
    if (hd->EventLogHeader.ucLogType == 0) hd->EventLogHeader.ucLogType = 2;
    std::int32_t r = -1;
    if (modify && OSPtrs.ImlModify) r = OSPtrs.ImlModify(&e->Hdr);
    // Also reached when a modify was asked for but failed or has no service, in which case the
    // entry is added as a new one. The length limit matches the 256-byte buffers of the callers
    // and applies to new entries only.
    if (r == -1 && OSPtrs.ImlLog && e->Hdr.wEvtLength < 256) r = OSPtrs.ImlLog(&e->Hdr, int(source));
    if (r == -1) return IML_NO_EVENT;
    // The last stored entry and the running count are mirrored here; a modified entry counts as
    // well.
    hd->EventLogData.dwEvtNumber = e->Hdr.dwEvtNumber;
    hd->EventLogData.bSeverity = e->Hdr.bSeverity;
    hd->EventLogData.ulTotalEventLogsByDriverThisBoot++;
    return e->Hdr.dwEvtNumber;
}

void OsimlLogEvent(HEALTH_DATA *hd, const OSACTION_INFO *req, std::uint8_t index, std::uint8_t detail) {
    if (!hd || !req || hd->ucImlDisabled == 1) return;
    const std::uint16_t dev = req->Action.usDeviceType;
    const std::uint32_t a = req->Action.ulAction;
    IML_OUT("IML Dev %xh Action %xh Repair %xh\n", dev, a & ACTION_CODE_MASK, (a & ACTION_REPAIR) ? 1 : 0);
    // Zeroed so that header fields and data bytes a composer does not set go out as 0; aligned to
    // 4 for access through the entry type.
    alignas(4) std::uint8_t raw[256] = {};
    auto *e = reinterpret_cast<EVT_LOG_ENTRY *>(raw);
    start_entry(e);

    std::uint32_t n = IML_NO_EVENT;
    bool composed = true;
    switch (dev) {
    case DEV_FAN:
    case DEV_FAN2:
        // The composers index the device arrays directly, so each index is checked here. Out of
        // range clears composed, which skips the display update and the closing trace.
        if (index < MGMT_MAX_FANS) n = log_fan(hd, a, index, e); else composed = false;
        break;
    case DEV_TEMP:
    case DEV_TEMP2:
        if (index < MGMT_MAX_THERMAL_SENSORS) n = log_temp(hd, a, index, e); else composed = false;
        break;
    case DEV_TEMP_PS:
        if (index < MGMT_MAX_POWER_SUPPLIES) n = log_temp_power(hd, a, index, e); else composed = false;
        break;
    case DEV_PS:
    case DEV_PS2:
    case DEV_PS_AC:
    case DEV_PS_OVERLOAD:
        if (index < MGMT_MAX_POWER_SUPPLIES) n = log_power(hd, dev, a, index, e); else composed = false;
        break;
    case DEV_DCDC:
        if (index < MGMT_MAX_DCDC) n = log_dcdc(hd, a, index, e); else composed = false;
        break;
    // These three index records of their own: the index is bounded by them.
    case DEV_RTC:
        if (index < MGMT_MAX_RTC) n = log_rtc(hd, a, index, e); else composed = false;
        break;
    case DEV_MEMORY:
        // Code 22 is let through for any board, since it takes 0xFF as a board value and does not
        // touch the per-board books.
        if (index < IML_MEM_BOARDS || (a & ACTION_CODE_MASK) == 22)
            n = log_memory(hd, a, index, detail, e);
        else
            composed = false;
        break;
    case DEV_ECC:
        n = log_ecc(hd, a, index, detail, e);
        break;
    case DEV_HEALTH_REQUEST:
        // There is a single health-request record, so index 0 is the only valid one.
        if (index == 0) n = log_health_request(hd, a, e); else composed = false;
        break;
    default:
        composed = false;
        break;
    }
    if (!composed) return;
    if (n != IML_NO_EVENT && OSPtrs.ImlDisplay) OSPtrs.ImlDisplay();
    IML_OUT("IML wClass %xh wCode %xh bSeverity %xh Number %xh\n", e->Hdr.wClass, e->Hdr.wCode, e->Hdr.bSeverity, n);
}

// Returns 1 only when an entry was stored or re-marked. The number kept in the request ties a
// cancellation to the entry of the shutdown it cancels.
std::uint32_t OsimlLogShutdownRequest(HEALTH_DATA *hd, SHUTDOWNLISTNODE *node, std::uint8_t cancel) {
    if (!hd || !node || !node->pRequest || hd->ucImlDisabled == 1) return 0;
    SHUTDOWNREQUEST *r = node->pRequest;
    alignas(4) std::uint8_t raw[256] = {};
    auto *e = reinterpret_cast<EVT_LOG_ENTRY *>(raw);
    start_entry(e);
    std::uint8_t modify = 0;
    if (cancel) {
        // No entry was stored for this request, so there is nothing to mark as repaired.
        if (r->ulEvtNumber == IML_NO_EVENT) return 0;
        fill(e, 14, 2, EVT_SEV_REPAIRED, 29);
        e->Hdr.dwEvtNumber = r->ulEvtNumber;
        data_of(e)[0] = std::uint8_t(r->ulAbortReasonType);
        modify = 1;
    } else {
        fill(e, 14, 2, EVT_SEV_CRITICAL, 29);
        data_of(e)[0] = std::uint8_t(r->ulReasonType);
    }
    const std::uint32_t n = OsimlRedirectIMLEvent(hd, e, IML_SOURCE, modify);
    if (n == IML_NO_EVENT) return 0;
    if (!cancel) r->ulEvtNumber = n;
    if (OSPtrs.ImlDisplay) OSPtrs.ImlDisplay();
    return 1;
}

// ---- duplicate tests ------------------------------------------------------------------------------------
namespace {
void detect(std::uint8_t cat, const OSACTION_INFO *req, std::uint8_t *suppress, std::uint8_t repaired,
            std::uint8_t logged) {
    // On a null argument the caller's flag stays as it was, so it should be initialised before the
    // call.
    if (!req || !suppress) return;
    *suppress = duplicate(cat, req->Action.ulAction & ACTION_REPAIR, repaired, logged) ? 1 : 0;
}
}  // namespace

// This and the four tests below fix the category by function; the action code in the request is
// not compared with it, only its repair flag is used.
void OsimlDetectDuplicateTempEvents(const OSACTION_INFO *r, std::uint8_t *s, std::uint8_t rep, std::uint8_t log) {
    detect(EVT_CAT_TEMP, r, s, rep, log);
}
void OsimlDetectDuplicateFailureEvents(const OSACTION_INFO *r, std::uint8_t *s, std::uint8_t rep, std::uint8_t log) {
    detect(EVT_CAT_FAILURE, r, s, rep, log);
}
void OsimlDetectDuplicateRedundantEvents(const OSACTION_INFO *r, std::uint8_t *s, std::uint8_t rep, std::uint8_t log) {
    detect(EVT_CAT_REDUNDANCY, r, s, rep, log);
}
void OsimlDetectDuplicateHotInsertEvents(const OSACTION_INFO *r, std::uint8_t *s, std::uint8_t rep, std::uint8_t log) {
    detect(EVT_CAT_INSERT, r, s, rep, log);
}
void OsimlDetectDuplicateHotRemoveEvents(const OSACTION_INFO *r, std::uint8_t *s, std::uint8_t rep, std::uint8_t log) {
    detect(EVT_CAT_REMOVE, r, s, rep, log);
}

// Here the category does come from the action code, and codes without one change nothing. The
// repaired pointer comes first, as in the duplicate tests.
void OsimlSaveEventBits(const OSACTION_INFO *req, std::uint8_t *repaired, std::uint8_t *logged) {
    if (!req || !repaired || !logged) return;
    const std::uint8_t cat = category_of(req->Action.ulAction & ACTION_CODE_MASK);
    if (cat) save_bits(cat, req->Action.ulAction & ACTION_REPAIR, repaired, logged);
}

// Clears the logged and repaired bytes, after which the next fault is logged anew and a repair is
// suppressed until then. The event numbers stay, and the bits of memory boards, health requests
// and redundancy groups are not touched.
void OsimlClearAllEvtNum(HEALTH_DATA *hd) {
    if (!hd) return;
    auto clear = [](IMLEVTBOOK *b) { b->ucLogged = b->ucRepaired = 0; };
    for (int i = 0; i < MGMT_MAX_POWER_SUPPLIES; ++i) {
        clear(&OsimlPowerBook(hd, i)->Evt);
        clear(&OsimlPowerBook(hd, i)->AcEvt);
    }
    for (int i = 0; i < MGMT_MAX_DCDC; ++i) clear(OsimlDCDCBook(hd, i));
    for (int i = 0; i < MGMT_MAX_FANS; ++i) clear(OsimlFanBook(hd, i));
    for (int i = 0; i < MGMT_MAX_RTC; ++i) clear(OsimlRTCBook(hd, i));
    for (int i = 0; i < MGMT_MAX_THERMAL_SENSORS; ++i) clear(OsimlTempBook(hd, i));
    for (int i = 0; i < MGMT_MAX_ECC; ++i)
        for (int b = 0; b < IML_ECC_BANKS; ++b) OsimlEccBank(hd, i, b)->ucLoggedBits = 0;
}

void OsimlSynchRedundantDCDCGroup(HEALTH_DATA *hd, std::uint8_t index, const EVT_LOG_ENTRY *) {
    if (!hd || index >= MGMT_MAX_DCDC) return;
    const COMMONFEATUREINFO &me = hd->DcDcData[index].CommonInfo;
    const unsigned id = RedGroupId(me.RedGroup);
    IMLEVTBOOK *mine = OsimlDCDCBook(hd, index);
    for (int i = 0; i < MGMT_MAX_DCDC; ++i) {
        if (i == index) continue;
        COMMONFEATUREINFO &o = hd->DcDcData[i].CommonInfo;
        // Only other VRMs with the same group id that are marked redundant capable take over the
        // state.
        if (RedGroupId(o.RedGroup) != id || !(o.RedGroup & bit_RedundantCapable)) continue;
        o.DeviceState = std::uint16_t((o.DeviceState & ~bit_GroupIsRedundant) | (me.DeviceState & bit_GroupIsRedundant));
        IMLEVTBOOK *b = OsimlDCDCBook(hd, i);
        // Slot 1 is the redundancy slot. Sharing the number lets a repair reported by any member
        // rewrite the same entry.
        b->ulCatEvtNumber[1] = mine->ulCatEvtNumber[1];
        // Only the redundancy bit is replaced, so each member keeps its own failure bits.
        b->ucLogged = std::uint8_t((b->ucLogged & ~EVT_CAT_REDUNDANCY) | (mine->ucLogged & EVT_CAT_REDUNDANCY));
        b->ucRepaired = std::uint8_t((b->ucRepaired & ~EVT_CAT_REDUNDANCY) | (mine->ucRepaired & EVT_CAT_REDUNDANCY));
    }
}

// Only fills the entry; storing it is left to the caller. It reads up to nmi[7], so the record
// needs at least eight bytes.
void OsimlFillInNMIData(HEALTH_DATA *, const std::uint8_t *nmi, EVT_LOG_ENTRY *e) {
    if (!nmi || !e) return;
    e->Hdr.wEvtLength = 38;
    e->Hdr.bSeverity = EVT_SEV_CRITICAL;
    start_entry(e);
    std::uint8_t *d = data_of(e);
    // Bit 7 is masked off before the source is compared.
    const unsigned src = nmi[0] & 0x7F;
    auto set = [&](std::uint16_t cls, std::uint16_t code) {
        e->Hdr.wClass = cls;
        e->Hdr.wCode = code;
    };
    switch (src) {
    case 1: set(3, 2); d[0] = nmi[4]; d[1] = nmi[5]; return;
    // Bytes 4 and 5 go out in the reverse order of source 1.
    case 7: case 14: case 15: case 16: case 17: case 18: set(5, 2); d[0] = nmi[5]; d[1] = nmi[4]; return;
    case 32:
        set(8, 1);
        d[0] = 1;
        d[1] = 0xFF;
        d[2] = nmi[7];
        // Byte 6 is split into its upper five and lower three bits: 0x2A gives 5 and 2.
        d[3] = nmi[6] >> 3;
        d[4] = nmi[6] & 7;
        return;
    case 35: set(6, 1); d[0] = nmi[4]; return;
    case 38: set(4, 1); d[0] = nmi[6]; return;
    case 39: set(14, 4); return;
    case 40: set(6, 2); std::memcpy(d, nmi + 4, 4); return;
    case 42: set(14, 6); return;
    // These sources set neither class nor code nor data, so the entry keeps what the caller put
    // there.
    case 8: case 13: case 19: case 20: case 21: case 22: case 23: case 24: case 26: case 27: case 30: return;
    default:
        // The remaining sources from 2 to 41, such as 9 or 25, get a general code with the first
        // eight record bytes as data. Source 0 and those above 42 leave class, code and data
        // unchanged.
        if (src >= 2 && src <= 41) {
            set(20, 3);
            std::memcpy(d, nmi, 8);
        }
        return;
    }
}
