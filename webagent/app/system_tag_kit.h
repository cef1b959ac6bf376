// The helpers that the system tag files share: script-object writers and
// the pieces of a tag's request.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "webagent/app/page.h"
#include "webagent/app/system_tags.h"
#include "webagent/base/time_text.h"
#include "webagent/base/working_set.h"

namespace kivo_tags {

// The time argument of a tag's description.
constexpr uint32_t kDescribe = 0xFFFFFFFFu;

// Gives null for a null control block or one without a request, which lets handlers test one
// pointer.
inline HTTPRequestPacket *request_of(_EXTENSION_CONTROL_BLOCK *cb) {
    return cb ? static_cast<HTTPRequestPacket *>(cb->ConnectionId) : nullptr;
}

// Returns an empty string instead of null, so callers can test the first character directly.
inline const char *options_of(HTTPRequestPacket *r) {
    KivoPageState *state = r ? KivoRequestPageState(r) : nullptr;
    return state && state->TagOptions ? state->TagOptions : "";
}

// With a change time of 100, a time of 90 gives 1 and a time of 100 gives 0. The comparison is
// signed, so kDescribe counts as -1 and any change time from 0 up is later.
inline uint32_t later(HTTPRequestPacket *r, int entry, uint32_t time) {
    if (!r || !r->WorkingSet) return 0;
    return int32_t(r->WorkingSet->ChangeTime[entry]) > int32_t(time) ? 1 : 0;
}

// Gives a complete script string with its quotes; null becomes an empty one. The limit is for
// fixed arrays that may lack a NUL.
inline std::string q(const char *text, std::size_t limit = std::size_t(-1)) {
    return "\"" + KivoScriptEscape(text, limit) + "\"";
}
// KivoHtmlEscape takes a C string, so bounded text is first copied to get its NUL.
inline std::string html(const char *text, std::size_t limit = std::size_t(-1)) {
    return KivoHtmlEscape(std::string(text ? text : "", text ? strnlen(text, limit) : 0).c_str());
}
inline std::string num(long value) { return std::to_string(value); }
// Slashes are turned before escaping; afterwards a backslash would already be the text \x5C.
inline std::string slashed(const char *text, std::size_t limit = std::size_t(-1)) {
    std::string s(text ? text : "", text ? strnlen(text, limit) : 0);
    for (char &c : s)
        if (c == '\\') c = '/';
    return q(s.c_str());
}

// The value is written as script source, so strings must come through q and numbers through num.
struct Field {
    const char *name;
    std::string value;
};

// The text goes through %s, so percent signs in it are not read as formats.
inline void emit(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, const std::string &text) {
    print(cb, "%s", text.c_str());
}

inline void describe_object(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, const char *object,
                     std::initializer_list<const char *> fields) {
    std::string t = std::string("</pre> Creates a JavaScript object called <b>") + object +
                    "</b>, with the following parameters;\r\n<ul>\r\n";
    for (const char *f : fields) t += std::string("<li>") + f + "\r\n";
    t += "</ul><pre>";
    emit(cb, print, t);
}

// For object X this writes a constructor ObjectX that sets the fields, then X = new ObjectX().
inline void single_object(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, const char *object,
                   const std::vector<Field> &fields) {
    std::string t = std::string("function Object") + object + "()\r\n{\r\n";
    for (const Field &f : fields) t += std::string("this.") + f.name + " = " + f.value + ";\r\n";
    t += std::string("}\r\n") + object + " = new Object" + object + "();\r\n";
    emit(cb, print, t);
}

// Call begin once, then element for each row, then end. Each row needs its values in the order of
// the names given to begin.
struct ArrayWriter {
    _EXTENSION_CONTROL_BLOCK *cb;
    KivoPrintCallback print;
    const char *constructor, *array, *count;
    int n = 0;
    void begin(std::initializer_list<const char *> params) {
        std::string t = std::string("function ") + constructor + "(\r\n";
        std::size_t i = 0;
        // The last name closes the parameter list, so the list must not be empty; the same goes
        // for the values in element.
        for (const char *p : params) t += std::string(p) + (++i == params.size() ? ")\r\n" : ",\r\n");
        t += "{\r\n";
        for (const char *p : params) t += std::string("this.") + p + " = " + p + ";\r\n";
        t += std::string("}\r\n") + array + " = new Array();\r\nvar " + count + " = 0;\r\n";
        emit(cb, print, t);
    }
    void element(const std::vector<std::string> &values) {
        std::string t = std::string(array) + "[" + num(n++) + "] = new " + constructor + "(";
        for (std::size_t i = 0; i < values.size(); ++i) t += values[i] + (i + 1 == values.size() ? ");\r\n" : ",\r\n");
        emit(cb, print, t);
    }
    // Without elements and with a false argument nothing is written, and the 0 set by begin
    // stands.
    void end(bool always) {
        if (always || n > 0) emit(cb, print, std::string(count) + " = " + num(n) + ";\r\n");
    }
};

inline std::string local_date(uint32_t when) {
    time_t t = time_t(when);
    struct tm tm;
    localtime_r(&t, &tm);
    char text[64];
    VnlKivoHttpFormatLocalDate(&tm, text, sizeof text);
    return text;
}

// The '&'-separated fields of a tag's parameter text, each up to its first CR or LF.
inline std::vector<std::string> fields_of(const char *text) {
    std::vector<std::string> out;
    if (!text || !*text) return out;
    const char *p = text;
    // "a=1", CR LF, "x&b=2" gives "a=1" and "b=2", as the rest of a field after its line end is
    // skipped. A trailing '&' adds an empty field.
    for (int guard = 0; guard < 100000; ++guard) {
        std::size_t n = std::strcspn(p, "&\r\n");
        out.emplace_back(p, n);
        p += n;
        p += std::strcspn(p, "&");
        if (!*p) break;
        ++p;
    }
    return out;
}

}  // namespace kivo_tags
