// Inside the event text library: the bounded view of an entry's data, the
// bounded output, the value formatters, the lookups and the class translators.
#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "eventstr.h"

namespace evtstr {

#ifdef EVTSTR_HEALTH
inline constexpr bool kHealth = true;
#else
inline constexpr bool kHealth = false;
#endif
#if defined(EVTSTR_IMLXD) || defined(EVTSTR_HEALTH)
inline constexpr bool kAbnormalTermination = true;  // class 14 wording of these two copies
#else
inline constexpr bool kAbnormalTermination = false;
#endif

// A text made of up to five fragments; it owns none of them.
struct Text {
    std::string_view p[5];
    uint8_t n = 0;

    Text() = default;
    Text(const char *s) : Text(std::string_view(s)) {}
    Text(std::string_view s) : n(1) { p[0] = s; }
    Text &operator+=(const Text &t) {
        for (uint8_t i = 0; i < t.n && n < 5; ++i) p[n++] = t.p[i];
        return *this;
    }
    size_t size() const {
        size_t s = 0;
        for (uint8_t i = 0; i < n; ++i) s += p[i].size();
        return s;
    }
    bool empty() const { return size() == 0; }
};

// One argument of Out::format: a text for %s, a number otherwise.
struct Arg {
    bool is_text = true;
    Text t;
    int64_t v = 0;
    Arg() = default;
    Arg(const Text &x) : is_text(true), t(x) {}
    Arg(const char *s) : is_text(true), t(s) {}
    Arg(std::string_view s) : is_text(true), t(s) {}
    template <std::integral I>
    Arg(I i) : is_text(false), v(static_cast<int64_t>(i)) {}
};

// Output into a caller's buffer of cap bytes. The text is cut to cap - 1
// characters and always terminated; length() is the length it would have had.
class Out {
public:
    Out(char *buf, size_t cap) : buf_(buf), cap_(cap) {
        if (cap_) buf_[0] = '\0';
    }
    void put(char c);
    void put(std::string_view s);
    void put(const char *s) { put(std::string_view(s)); }
    void put(const Text &t);
    // printf-like: %s, %d, %u, %X with flags, width and precision.
    void format(const char *fmt, std::initializer_list<Arg> args) { vformat(fmt, args.begin(), args.size()); }
    void vformat(const char *fmt, const Arg *args, size_t count);
    size_t length() const { return len_; }
    bool empty() const { return len_ == 0; }
    std::string_view str() const { return {buf_, len_ < cap_ ? len_ : (cap_ ? cap_ - 1 : 0)}; }

private:
    char *buf_;
    size_t cap_;
    size_t len_ = 0;
};

// The data part of one entry, read no further than its own length.
class EvtData {
public:
    EvtData(const void *data, size_t len);
    // The fixed fields; zero where the entry ends early.
    const EVT_FREE_FORM &f() const { return f_; }
    // The NUL-terminated text at byte off; it stops at the entry's end.
    std::string_view text(size_t off) const;
    // The text right behind the one at byte off (the entry's extra text).
    std::string_view next(size_t off) const;

private:
    EVT_FREE_FORM f_;
    const char *p_;
    size_t n_;
};

#define EVT_TEXT(d, type, field) (d).text(offsetof(type, field))
#define EVT_NEXT(d, type, field) (d).next(offsetof(type, field))

// Scratch texts of one translator call, handed out in turn.
struct Scratch {
    char buf[8][32];
    unsigned used = 0;
    char *next() { return buf[used++ % 8]; }
};

// Value formatters: 0xFF and 0xFFFFFFFF are "Unknown".
Text Byte2Str(uint8_t bValue, char *szDest);
Text Dword2Str(uint32_t dwValue, char *szDest);
Text Char2Str(uint8_t bValue, char *szDest);
Text Dword2HexStr(uint32_t dwValue, char *szDest);
Text GetTemp(uint8_t bTemp, char *szDest);
Text GetBCDString(uint8_t bBCD, char *pszString);
Text GetSysChassis(uint8_t bChassisId, std::string_view szChassisName, char *szDest);
Text GetStorChassis(std::string_view szChassisName);
Text GetChassisEx(std::string_view pszName, const EVT_CHASSIS &Chassis, char *pszString);
const char *GetInternalExternal(const EVT_CHASSIS &Chassis);
const char *GetEnclosureType(uint8_t bType);
std::string_view GetSASPort(const char *szPortID);
Text GetSlotChassisSun(std::string_view szChassis, std::string_view szSlot, const EVT_CHASSIS &Chassis,
                       char *szDest);
// Copies at most destSize - 1 characters; returns the copy.
std::string_view CopyAndReformat(char *szDest, size_t destSize, std::string_view szSrc);

// Bounded lookups.
const char *GetLocation(uint8_t v);
const char *GetRedundancy(uint8_t v);
const char *GetACProblem(uint8_t v);
const char *GetInadequatePowerReason(uint8_t v);
const char *GetImproperPowerReason(uint8_t v);
const char *GetRackSide(uint8_t v);
const char *GetEthSwErr(uint8_t v);
const char *GetPwrBus(uint8_t v);
const char *GetInfMainLocation(uint8_t v);
const char *GetInfSubLocation(uint8_t v);
const char *GetInfErrString(uint8_t v);
const char *GetPowerDenialReason(uint8_t v);
const char *GetPSError(uint8_t bPSError);
const char *GetSASPHYFailPath(uint8_t bErrorPath);

// SAS enclosure formatters.
void TranslateMachFanFailSAS(Out &out, const EvtData &d);
void TranslateMachOverheatSAS(Out &out, const EvtData &d);
void TranslatePsFailureSAS(Out &out, const EvtData &d);
void TranslateDevFailureSAS(Out &out, const EvtData &d);
void TranslatePhyFailureSAS(Out &out, const EvtData &d);
void TranslatePhyFailureSASExtended(Out &out, const EvtData &d);
void TranslateArrayNotRedSun(Out &out, const EvtData &d);

// Where a part sits, from bType and bId of its EVT_CHASSIS.
enum class Where { System, ExtChassis, ExtStorage, IntStorage, BladeEncl, PowerEncl, None };
Where WhereOf(const EVT_CHASSIS &c);

// The six wordings of a text that follows where the part sits. The system
// form takes lead then tail; the external chassis form lead, the chassis and
// tail; the storage forms lead, the storage chassis, the slot and tail; the
// enclosure forms lead then encl_tail. No text for any other bType.
struct Family {
    const char *system, *ext_chassis, *ext_storage, *int_storage, *blade_encl, *power_encl;
};
using Args = std::initializer_list<Arg>;
void Place(Out &out, Scratch &sc, const Family &f, const EVT_CHASSIS &c, std::string_view chassis_name,
           Args lead, Args tail, Args encl_tail);

// Appends ", " and the extra text when a text was made and the extra is not empty.
void AppendExtra(Out &out, std::string_view extra);

// Class translators: the text for a known code, nothing otherwise.
using Translator = void (*)(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass02(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass03(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass04(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass05(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass06(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass07(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass08(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass09(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass0A(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass0B(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass0D(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass0E(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass11(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass12(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass13(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass14(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass20(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass21(uint16_t wEventCode, const EvtData &d, Out &out);
void TranslateClass22(uint16_t wEventCode, const EvtData &d, Out &out);

}  // namespace evtstr
