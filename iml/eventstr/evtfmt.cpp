// Bounded output, the entry view, value formatters, lookups and the SAS
// enclosure formatters shared by several classes.
#include "evtfmt.h"

#include <cstdio>
#include <cstring>

namespace evtstr {

// ---- output ----

void Out::put(char c) {
    // One byte stays reserved for the terminator. With cap_ 4, three characters go to 0..2 and the
    // terminator to 3; a fourth fails the test as 3 + 1 is not below 4. A cap_ of 0 never writes.
    if (len_ + 1 < cap_) {
        buf_[len_] = c;
        buf_[len_ + 1] = '\0';
    }
    // Counts characters that did not fit as well, so len_ is the length wanted, not the length
    // stored. Once it has passed the end, later calls store nothing.
    ++len_;
}

void Out::put(std::string_view s) {
    // An empty view may hold a null pointer, as the one from EvtData::text does, and must not
    // reach memcpy.
    if (s.empty()) return;
    if (len_ + 1 < cap_) {
        // Room excludes the terminator. With cap_ 8 and len_ 5 it is 2, so "abcd" stores "ab", the
        // terminator lands at index 7 and len_ becomes 9. The subtraction cannot wrap because of
        // the test above.
        size_t room = cap_ - 1 - len_;
        size_t k = s.size() < room ? s.size() : room;
        memcpy(buf_ + len_, s.data(), k);
        buf_[len_ + k] = '\0';
    }
    len_ += s.size();
}

void Out::put(const Text &t) {
    for (uint8_t i = 0; i < t.n; ++i) put(t.p[i]);
}

// A small printf subset over a typed argument list: flags '0' and '-', width, precision, "%%", and
// one argument per conversion, taken in order. Strings are copied piece by piece into the output
// without an intermediate buffer; numbers go through snprintf.
void Out::vformat(const char *fmt, const Arg *args, size_t count) {
    const Arg *a = args;
    const Arg *end = args + count;
    for (const char *s = fmt; *s; ++s) {
        if (*s != '%') {
            put(*s);
            continue;
        }
        if (*++s == '%') {
            put('%');
            continue;
        }
        // Rebuilds a numeric conversion with "ll" inserted, so "%04X" becomes "%04llX". The limits
        // on k keep flags and width within index 5, leaving room for "ll", the letter and the
        // terminator in 12 bytes.
        char conv[12] = "%";
        size_t k = 1;
        for (; *s == '0' || *s == '-'; ++s)
            if (k < 4) conv[k++] = *s;
        int width = 0;
        for (; *s >= '0' && *s <= '9'; ++s) {
            width = width * 10 + (*s - '0');
            if (k < 6) conv[k++] = *s;
        }
        // -1 means no precision was given, which differs from ".0", an empty string. Precision
        // affects only %s and is not copied into conv.
        long prec = -1;
        if (*s == '.') {
            prec = 0;
            while (*++s >= '0' && *s <= '9') prec = prec * 10 + (*s - '0');
        }
        // A format ending inside a conversion, or one with more conversions than arguments, ends
        // the text here. What was already put stays, and the loop never steps past the format's
        // terminator.
        if (!*s || a == end) return;
        const Arg &arg = *a++;
        if (*s == 's') {
            // A number passed to %s counts as empty text, though the width is still padded.
            Text t = arg.is_text ? arg.t : Text();
            size_t len = t.size();
            if (prec >= 0 && len > size_t(prec)) len = size_t(prec);
            for (size_t pad = len; pad < size_t(width); ++pad) put(' ');
            // len is the budget left across the fragments. "%.10s" of "Chassis " and "Rack1" puts
            // 8 characters, then 2, giving "Chassis Ra".
            for (uint8_t i = 0; i < t.n && len; ++i) {
                std::string_view frag = t.p[i].substr(0, len);
                put(frag);
                len -= frag.size();
            }
            continue;
        }
        char num[32];
        conv[k++] = 'l';
        conv[k++] = 'l';
        conv[k++] = *s;
        conv[k] = '\0';
        if (*s == 'd')
            snprintf(num, sizeof num, conv, static_cast<long long>(arg.v));
        else
            snprintf(num, sizeof num, conv, static_cast<unsigned long long>(static_cast<uint32_t>(arg.v)));
        put(std::string_view(num));
    }
}

// ---- the entry's data ----

EvtData::EvtData(const void *data, size_t len) : p_(static_cast<const char *>(data)), n_(data ? len : 0) {
    // Zeroing before the copy makes fields past the end of a short entry read as zero. Working on
    // the copy f_ also means the caller's bytes need no particular alignment. The strings are
    // still read through p_, bounded by n_, so the entry must stay alive as long as this view and
    // the texts taken from it.
    memset(&f_, 0, sizeof f_);
    if (n_) memcpy(&f_, p_, n_ < sizeof f_ ? n_ : sizeof f_);   // no data may come as a null pointer
}

std::string_view EvtData::text(size_t off) const {
    // An offset at or past the end gives an empty view; this is also what protects the
    // null-pointer case, where n_ is 0.
    if (off >= n_) return {};
    // The search for the terminator stops at the end of the data, so an unterminated string yields
    // just the bytes that are there.
    return {p_ + off, strnlen(p_ + off, n_ - off)};
}

// Finds the second of two strings stored back to back. If "A1" starts at offset 8, its terminator
// is at 10 and the next string starts at 11. When the first string has no terminator, the computed
// offset lies beyond n_ and text returns an empty view.
std::string_view EvtData::next(size_t off) const {
    std::string_view first = text(off);
    return text(off + first.size() + 1);
}

// ---- value formatters ----

Text Byte2Str(uint8_t bValue, char *szDest) {
    // All bits set stands for a value that is not known, here and in the formatters below. The
    // others write into szDest, which needs room for 32 bytes wherever snprintf is given that
    // size.
    if (bValue == 0xFF) return "Unknown";
    snprintf(szDest, 32, "%u", bValue);
    return Text(szDest);
}

Text Dword2Str(uint32_t dwValue, char *szDest) {
    if (dwValue == 0xFFFFFFFFu) return "Unknown";
    snprintf(szDest, 32, "%u", dwValue);
    return Text(szDest);
}

// A bank letter; a zero byte prints nothing, as "%c" of it ends the text.
Text Char2Str(uint8_t bValue, char *szDest) {
    // Tested before the byte is used as a character, so 0xFF yields the word and not a stray
    // symbol.
    if (bValue == 0xFF) return "Unknown";
    szDest[0] = static_cast<char>(bValue);
    szDest[1] = '\0';
    return Text(std::string_view(szDest, bValue ? 1 : 0));
}

Text Dword2HexStr(uint32_t dwValue, char *szDest) {
    if (dwValue == 0xFFFFFFFFu) return "Unknown";
    // Zero-padded to eight digits: 0x1F prints as "0x0000001F".
    snprintf(szDest, 32, "0x%08X", dwValue);
    return Text(szDest);
}

Text GetTemp(uint8_t bTemp, char *szDest) {
    if (bTemp == 0xFF) return "Unknown";
    snprintf(szDest, 32, "%uC", bTemp);
    return Text(szDest);
}

// Low nibble first: 0x25 reads "52". Nibbles above 9 are not checked.
Text GetBCDString(uint8_t bBCD, char *pszString) {
    // The low nibble supplies the first character. A nibble above 9 runs on past '9' in the
    // character set, so 0x1A reads ":1".
    pszString[0] = static_cast<char>('0' + (bBCD & 0x0F));
    pszString[1] = static_cast<char>('0' + (bBCD >> 4));
    pszString[2] = '\0';
    return Text(std::string_view(pszString, 2));
}

Text GetSysChassis(uint8_t bChassisId, std::string_view szChassisName, char *szDest) {
    // A name recorded in the event wins over the number; the number, or "Unknown" for 0xFF, is
    // used only when the name is empty.
    if (!szChassisName.empty()) return Text(szChassisName);
    return Byte2Str(bChassisId, szDest);
}

Text GetStorChassis(std::string_view szChassisName) {
    // The trailing ", " belongs to the prefix, so a format can put it directly before the slot.
    // Without a name the whole prefix vanishes and leaves no stray comma.
    if (szChassisName.empty()) return Text("");
    Text t("Chassis ");
    t += Text(szChassisName);
    t += Text(", ");
    return t;
}

// Written out rather than using isalnum, which depends on the locale and is undefined for negative
// char values other than EOF.
static bool IsAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

Text GetChassisEx(std::string_view pszName, const EVT_CHASSIS &Chassis, char *pszString) {
    // The name counts as a serial number only if it begins with a letter or digit; blank or binary
    // filler falls through to the address form.
    if (!pszName.empty() && IsAsciiAlnum(pszName[0])) {
        Text t("Enclosure Serial Number ");
        // At most 16 characters are shown; substr passes shorter names whole.
        t += Text(pszName.substr(0, 16));
        return t;
    }
    // The two parts form one four-digit hex address with bId in the high byte: bId 0x12 and bPort
    // 0x03 print as "1203".
    snprintf(pszString, 32, "%04X", (Chassis.bId << 8) | Chassis.bPort);
    Text t("Enclosure Address ");
    t += Text(pszString);
    return t;
}

// Only the two storage types have a word. Other types give an empty string, not null, so the
// result can always go to %s.
const char *GetInternalExternal(const EVT_CHASSIS &Chassis) {
    switch (Chassis.bType) {
    case EVT_CHASSIS_EXTERNAL_STORAGE: return "External";
    case EVT_CHASSIS_INTERNAL_STORAGE: return "Internal";
    default: return "";
    }
}

const char *GetEnclosureType(uint8_t bType) {
    switch (bType) {
    case EVT_CHASSIS_BLADE_ENCLOSURE: return "Server Blade Enclosure";
    case EVT_CHASSIS_POWER_ENCLOSURE: return "Power Enclosure";
    default: return "";
    }
}

// "%c%c" of the two port characters: a zero character ends the text.
std::string_view GetSASPort(const char *szPortID) {
    // The view refers to the record's own characters and needs no terminator after the second.
    // '2','I' gives "2I", '1' and zero gives "1", and a leading zero gives nothing whatever
    // follows it.
    return {szPortID, szPortID[0] ? (szPortID[1] ? 2u : 1u) : 0u};
}

Text GetSlotChassisSun(std::string_view szChassis, std::string_view szSlot, const EVT_CHASSIS &Chassis,
                       char *szDest) {
    Text t = GetStorChassis(szChassis);
    // A recorded slot string is printed as it stands, without the word "Slot". Otherwise the
    // chassis id serves as the slot number: chassis "A", no slot string and bId 3 read "Chassis A,
    // Slot 3".
    if (!szSlot.empty()) {
        t += Text(szSlot);
    } else {
        t += Text("Slot ");
        t += Byte2Str(Chassis.bId, szDest);
    }
    return t;
}

static bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Copies the text with each run of white space folded into one blank and with leading and trailing
// white space removed, so "  a \n b " becomes "a b". The returned view lies in szDest and has the
// length actually stored.
std::string_view CopyAndReformat(char *szDest, size_t destSize, std::string_view szSrc) {
    size_t n = 0;
    bool blank = false;
    for (char c : szSrc) {
        if (IsSpace(c)) {
            // A blank is only remembered here and written once another visible character follows,
            // which drops trailing space. Requiring n > 0 drops leading space.
            blank = n > 0;
            continue;
        }
        // Both writes leave the last byte free for the terminator, so a long source is cut.
        if (blank && n + 1 < destSize) szDest[n++] = ' ';
        blank = false;
        if (n + 1 < destSize) szDest[n++] = c;
    }
    // With a size of zero nothing has been stored and n is still 0, so an empty view is returned
    // and szDest is not touched.
    if (destSize) szDest[n] = '\0';
    return {szDest, n};
}

// ---- lookups ----

template <size_t N>
static const char *Lookup(const char *const (&table)[N], uint8_t v, const char *fallback) {
    // N is deduced from the array itself, so adding rows to a table moves its bound without any
    // other change. The value is the row number; keep the row order.
    return v < N ? table[v] : fallback;
}

#ifdef EVTSTR_HEALTH
// This build ends at row 14, so location 15 reads "Unknown" here and "Virtual" in the other build.
static const char *const szLocations[] = {
    "System", "System Board", "I/O Board", "CPU", "Memory", "Storage", "Removable Media", "Power Supply",
    "Ambient", "Chassis", "Bridge Board", "Management Board", "Backplane", "Network Slot", "Blade Slot",
};
// The blank row 0 shifts the rest by one against the other build: value 1 is "Enclosure" here and
// "Power Module" there. Do not merge the two tables.
static const char *const szRedundancy[] = {
    "", "Enclosure", "Power Module", "Bus Bar", "Breaker", "Power Subsystem",
};
static const char *const szACProblem[] = {
    "", "Line Over Voltage", "Line Under Voltage", "Line Hit", "Brown Out", "AC Power Loss",
};
// Also shifted by its blank first row: value 1 is "Lost Redundant Power" here, "Not Enough Power"
// in the other build.
static const char *const szInadequatePowerReason[] = {
    "",
    "Lost Redundant Power",
    "Not Enough Power",
    "Denied By Server Enclosure Management Board",
    "Denied By Power Enclosure Management Board",
};
static const char *const szImproperPowerReason[] = {
    "",
    "Load Balancing Wire Missing",
    "Too Many Power Enclosures",
    "Improperly Populated Power Bank",
    "DC-to-DC Configuration Invalid",
};
// Slot names are spelled without a space in this build, "Slot1" against "Slot 1", so the output
// differs between builds.
static const char *const szInfMainLocation[] = {
    "Chassis Slot1", "Chassis Slot2", "Chassis Slot3", "Chassis Slot4", "Chassis Slot5",
    "Chassis Slot6", "Chassis Slot7", "Chassis Slot8", "Server Blade Management Module",
    "Signal Backplane", "Power Backplane A", "Power Backplane B", "Interconnect Blade A",
    "Interconnect Blade B", "RJ45 10 East", "RJ45 10 West", "RJ45 6 East", "RJ45 6 West", "Unknown",
};
#else
static const char *const szLocations[] = {
    "System", "System Board", "I/O Board", "CPU", "Memory", "Storage", "Removable Media", "Power Supply",
    "Ambient", "Chassis", "Bridge Board", "Management Board", "Backplane", "Network Slot", "Blade Slot",
    "Virtual",
};
// Counts from 0 with no placeholder row, so value 5 is already past the end and reads "Unknown".
static const char *const szRedundancy[] = {
    "Enclosure", "Power Module", "Bus Bar", "Breaker", "Power Subsystem",
};
static const char *const szACProblem[] = {
    "Unknown", "Line Over Voltage", "Line Under Voltage", "Line Hit", "Brown Out", "AC Power Loss",
};
static const char *const szInadequatePowerReason[] = {
    "Lost Redundant Power",
    "Not Enough Power",
    "Denied By Server Enclosure Management Board",
    "Denied By Power Enclosure Management Board",
};
static const char *const szImproperPowerReason[] = {
    "Unknown",
    "Load Balancing Wire Missing",
    "Too Many Power Enclosures",
    "Improperly Populated Power Bank",
    "DC-to-DC Configuration Invalid",
};
static const char *const szInfMainLocation[] = {
    "Chassis Slot 1", "Chassis Slot 2", "Chassis Slot 3", "Chassis Slot 4", "Chassis Slot 5",
    "Chassis Slot 6", "Chassis Slot 7", "Chassis Slot 8", "Server Blade Management Module",
    "Signal Backplane", "Power Backplane A", "Power Backplane B", "Interconnect Blade A",
    "Interconnect Blade B", "RJ45 10 East", "RJ45 10 West", "RJ45 6 East", "RJ45 6 West", "Unknown",
};
static const char *const szPowerRequestDenied[] = {
    "Unknown", "Not Enough Power", "Electronic Keying or I/O Configuration Error",
};
// Row 0 doubles as the fallback in GetSASPHYFailPath, so it must remain the text for an unknown
// path.
static const char *const szSASPHYFailPath[] = {
    "Error path unknown",
    "Storage controller to external storage box",
    "Storage controller to internal device",
    "Storage controller to onboard expander",
    "Onboard expander to external storage box",
    "Onboard expander to internal device",
    "Storage box to storage box",
    "Storage box to bay in storage box",
    "Storage controller to switch expander",
    "Switch expander to storage box",
};
#endif
static const char *const szRackSide[] = {"Unknown Location", "Left Side", "Right Side"};
// Rows follow the error code, not the part concerned, which is why the fans sit apart at 5 and 9.
static const char *const szEthSwErr[] = {
    "Unknown",
    "Powering up",
    "Micro-controller fault",
    "Power fault",
    "Over-current fault",
    "Fan 1 failed or removed",
    "Temperature at caution level",
    "Temperature at critical level",
    "RJ45 module missing",
    "Fan 2 failed or removed",
};
static const char *const szPwrBus[] = {"Unknown Location", "Power Bus A", "Power Bus B"};
static const char *const szInfSubLocation[] = {
    "uMX Management Controller", "FRU EEPROM", "Memory", "ICMB UART", "ROM", "LM75",
    "I2C Bus 0", "I2C Bus 1", "I2C Bus 2", "Software", "I2C Bus", "9544 Fuse Mux",
    "9555 Quick Switch", "9555 Sense", "9555 Enable", "9555 IO Expander", "9555 Mux",
};
// The last row is a code of its own, 8; values from 9 up get the plain "Unknown" of the lookup.
static const char *const szInfError[] = {
    "I2C Error", "Interrupt Error", "Invalid FRU Data", "POST Failure", "Backup ROM Booted",
    "Bus Error", "Stack Overflow", "I2C Bus Timeout", "Unknown I2C Error",
};

const char *GetLocation(uint8_t v) { return Lookup(szLocations, v, "Unknown"); }
const char *GetRedundancy(uint8_t v) { return Lookup(szRedundancy, v, "Unknown"); }
const char *GetACProblem(uint8_t v) { return Lookup(szACProblem, v, "Unknown"); }
const char *GetInadequatePowerReason(uint8_t v) { return Lookup(szInadequatePowerReason, v, "Unknown"); }
const char *GetImproperPowerReason(uint8_t v) { return Lookup(szImproperPowerReason, v, "Unknown"); }
// Out-of-range values reuse row 0, "Unknown Location".
const char *GetRackSide(uint8_t v) { return Lookup(szRackSide, v, szRackSide[0]); }
const char *GetEthSwErr(uint8_t v) { return Lookup(szEthSwErr, v, "Unknown"); }
// Row 0 and the fallback differ here: 0 reads "Unknown Location", 3 and above read "Unknown".
const char *GetPwrBus(uint8_t v) { return Lookup(szPwrBus, v, "Unknown"); }
const char *GetInfMainLocation(uint8_t v) { return Lookup(szInfMainLocation, v, "Unknown"); }
const char *GetInfSubLocation(uint8_t v) { return Lookup(szInfSubLocation, v, "Unknown"); }
const char *GetInfErrString(uint8_t v) { return Lookup(szInfError, v, "Unknown"); }
#ifdef EVTSTR_HEALTH
// The health build has no tables for these two, so the argument is ignored. Keeping the signatures
// lets callers compile unchanged in both builds.
const char *GetPowerDenialReason(uint8_t) { return "Unknown"; }
const char *GetSASPHYFailPath(uint8_t) { return ""; }
#else
const char *GetPowerDenialReason(uint8_t v) { return Lookup(szPowerRequestDenied, v, "Unknown"); }
const char *GetSASPHYFailPath(uint8_t v) { return Lookup(szSASPHYFailPath, v, szSASPHYFailPath[0]); }
#endif

const char *GetPSError(uint8_t bPSError) {
    // A switch because the codes have gaps: 3, 4, 10 and 11 fall to the default. Here 255 means no
    // error, unlike the value formatters, where 0xFF means unknown.
    switch (bPSError) {
    case 0: return "General Failure";
    case 1: return "BIST Failure";
    case 2: return "Fan Failure";
    case 5: return "EPROM Failure";
    case 6: return "VREF Failure";
    case 7: return "DAC Failure";
    case 8: return "RAM Test Failed";
    case 9: return "Voltage Channel Failure";
    case 12: return "Give Up On Startup";
    case 13: return "NVRAM Invalid";
    case 14: return "Calibration Table Invalid";
    case 255: return "No Error";
    default: return "Unknown Failure";
    }
}

Where WhereOf(const EVT_CHASSIS &c) {
    switch (c.bType) {
    // The system type covers two places: id 0 is the system itself, any other id is an external
    // chassis that needs naming in the text.
    case EVT_CHASSIS_SYSTEM: return c.bId == 0 ? Where::System : Where::ExtChassis;
    case EVT_CHASSIS_EXTERNAL_STORAGE: return Where::ExtStorage;
    case EVT_CHASSIS_INTERNAL_STORAGE: return Where::IntStorage;
    case EVT_CHASSIS_BLADE_ENCLOSURE: return Where::BladeEncl;
    case EVT_CHASSIS_POWER_ENCLOSURE: return Where::PowerEncl;
    default: return Where::None;
    }
}

// Prints one event in the wording for its place. The family supplies a format per place, and the
// arguments are laid out as lead, then what identifies the chassis, then tail. Each format must
// take its conversions in that order, and it must not be null for a place that can occur, since
// vformat reads it at once.
void Place(Out &out, Scratch &sc, const Family &f, const EVT_CHASSIS &c, std::string_view chassis_name,
           Args lead, Args tail, Args encl_tail) {
    Arg args[12];
    size_t n = 0;
    auto add = [&](Args list) {
        // Arguments beyond the twelfth are dropped; vformat would then end the text at the first
        // conversion left without one.
        for (const Arg &a : list)
            if (n < 12) args[n++] = a;
    };
    const char *fmt = nullptr;
    add(lead);
    switch (WhereOf(c)) {
    case Where::System:
        fmt = f.system;
        add(tail);
        break;
    case Where::ExtChassis:
        fmt = f.ext_chassis;
        // An external chassis adds one argument, its name or number.
        add({GetSysChassis(c.bId, chassis_name, sc.next())});
        add(tail);
        break;
    case Where::ExtStorage:
    case Where::IntStorage:
        fmt = WhereOf(c) == Where::ExtStorage ? f.ext_storage : f.int_storage;
        // Storage adds two arguments: the "Chassis X, " prefix, which may be empty but still uses
        // up a %s, and the id. A format for storage therefore has one conversion more than one for
        // an external chassis.
        add({GetStorChassis(chassis_name), Byte2Str(c.bId, sc.next())});
        add(tail);
        break;
    case Where::BladeEncl:
    case Where::PowerEncl:
        fmt = WhereOf(c) == Where::BladeEncl ? f.blade_encl : f.power_encl;
        // Enclosures get encl_tail in place of tail and no chassis argument of their own, so
        // whatever identifies them must come from the caller.
        add(encl_tail);
        break;
    case Where::None:
        // An unrecognised chassis type prints nothing. If the translator adds no other text, the
        // dispatcher then reports an unknown event.
        return;
    }
    out.vformat(fmt, args, n);
}

void AppendExtra(Out &out, std::string_view extra) {
    // Does nothing while the output is empty; otherwise the extra text alone would make an
    // untranslated event look translated and suppress the unknown-event line.
    if (out.empty() || extra.empty()) return;
    out.put(", ");
    out.put(extra);
}

// ---- SAS enclosure formatters ----

#define SAS_SLOT(T, r)                                                                          \
    GetSlotChassisSun(EVT_TEXT(d, T, szChassis_Sun), EVT_NEXT(d, T, szChassis_Sun), (r).Chassis, \
                      sc.next())

void TranslateMachFanFailSAS(Out &out, const EvtData &d) {
    const EVT_MACH_SAS_FAN_FAIL &r = d.f().MachFanSas;
    // SAS_SLOT uses the names d and sc directly, so every formatter that uses it needs a parameter
    // d and a local sc under exactly those names.
    Scratch sc;
    // For external storage with fan 1, zone type 0, box 2, port "1I", chassis id 3 and no strings,
    // the brackets read "Fan 1, Location System, Box 2, Port 1I, Slot 3".
    out.format("%s SAS Enclosure Fan Failure (Fan %u, Location %s, Box %u, Port %s, %s)",
               {GetInternalExternal(r.Chassis), r.bFanId, GetLocation(r.bFanZoneType), r.bBox,
                GetSASPort(r.szPortID), SAS_SLOT(EVT_MACH_SAS_FAN_FAIL, r)});
}

void TranslateMachOverheatSAS(Out &out, const EvtData &d) {
    const EVT_MACH_SAS_OVERHEAT &r = d.f().MachHeatSas;
    Scratch sc;
    // The zone number comes from bSensorId and the location word from bZoneType; the two are
    // independent fields.
    out.format("%s SAS Enclosure Overheating (Zone %u, Location %s, Box %u, Port %s, %s)",
               {GetInternalExternal(r.Chassis), r.bSensorId, GetLocation(r.bZoneType), r.bBox,
                GetSASPort(r.szPortID), SAS_SLOT(EVT_MACH_SAS_OVERHEAT, r)});
}

void TranslatePsFailureSAS(Out &out, const EvtData &d) {
    const EVT_SAS_POWER_SUPPLY_FAILURE &r = d.f().PsFailSas;
    Scratch sc;
    out.format("%s SAS Enclosure Power Supply Failure (Power Supply %u, Box %u, Port %s, %s)",
               {GetInternalExternal(r.Chassis), r.bPsId, r.bBox, GetSASPort(r.szPortID),
                SAS_SLOT(EVT_SAS_POWER_SUPPLY_FAILURE, r)});
}

void TranslateDevFailureSAS(Out &out, const EvtData &d) {
    const EVT_SAS_ARRAY_DEV_FAILURE &r = d.f().ArrayDevSas;
    Scratch sc;
    // The bay locates the device within the box, while the closing slot text describes the chassis
    // record and its strings.
    out.format("%s SAS Enclosure Device Failure (Bay %u, Box %u, Port %s, %s)",
               {GetInternalExternal(r.Chassis), r.bBay, r.bBox, GetSASPort(r.szPortID),
                SAS_SLOT(EVT_SAS_ARRAY_DEV_FAILURE, r)});
}

void TranslatePhyFailureSAS(Out &out, const EvtData &d) {
    const EVT_SAS_ARRAY_PHY_ERROR &r = d.f().ArraySasPHY;
    Scratch sc;
    // The PHY number comes before the expander number, matching the format; both are plain
    // numbers, so a swap would compile and go unnoticed.
    out.format("%s SAS Enclosure PHY Link Error (PHY %u, Expander %u, Box %u, Port %s, %s)",
               {GetInternalExternal(r.Chassis), r.bExpanderPhyNumber, r.bExpanderNumber, r.bBox,
                GetSASPort(r.szPortID), SAS_SLOT(EVT_SAS_ARRAY_PHY_ERROR, r)});
}

void TranslatePhyFailureSASExtended(Out &out, const EvtData &d) {
    const EVT_SAS_ARRAY_PHY_ERROR_EXTENDED &r = d.f().ArraySasPHYExtended;
    Scratch sc;
    // The extended record describes the link by a path code in place of PHY and expander numbers,
    // and its box field is bBoxNumber.
    out.format("%s SAS Enclosure PHY Link Error (%s, Box %u, Port %s, %s)",
               {GetInternalExternal(r.Chassis), GetSASPHYFailPath(r.bErrorPath), r.bBoxNumber,
                GetSASPort(r.szPortID), SAS_SLOT(EVT_SAS_ARRAY_PHY_ERROR_EXTENDED, r)});
}

void TranslateArrayNotRedSun(Out &out, const EvtData &d) {
    const EVT_ARRAY_CTRLS_NOT_REDUNDANT_SUN &r = d.f().ArrayNotRedSun;
    Scratch sc;
    // Only the slot text is printed, without an internal or external word: chassis "A" with slot
    // string "Slot 2" gives "(Chassis A, Slot 2)".
    out.format("Drive Array Controllers No Longer Redundant (%s)",
               {SAS_SLOT(EVT_ARRAY_CTRLS_NOT_REDUNDANT_SUN, r)});
}

}  // namespace evtstr
