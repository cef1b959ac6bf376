// Builds IML entries for the event text tests: the data part from bytes,
// 16- and 32-bit words and texts, the entry in a buffer of exactly its own
// length (so a sanitizer build catches any read past it).
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "eventstr.h"

namespace evttest {

struct W {  // 16-bit little-endian word
    uint16_t v;
};
struct L {  // 32-bit little-endian word
    uint32_t v;
};
struct Raw {  // characters without a terminator
    std::string s;
};

using Bytes = std::vector<uint8_t>;

inline void add(Bytes &) {}
template <class... R>
void add(Bytes &b, int v, R... rest);
template <class... R>
void add(Bytes &b, W w, R... rest);
template <class... R>
void add(Bytes &b, L l, R... rest);
template <class... R>
void add(Bytes &b, const char *s, R... rest);
template <class... R>
void add(Bytes &b, Raw r, R... rest);

template <class... R>
void add(Bytes &b, int v, R... rest) {
    b.push_back(static_cast<uint8_t>(v));
    add(b, rest...);
}
template <class... R>
void add(Bytes &b, W w, R... rest) {
    b.push_back(w.v & 0xFF);
    b.push_back(w.v >> 8);
    add(b, rest...);
}
template <class... R>
void add(Bytes &b, L l, R... rest) {
    for (int i = 0; i < 4; ++i) b.push_back((l.v >> (8 * i)) & 0xFF);
    add(b, rest...);
}
template <class... R>
void add(Bytes &b, const char *s, R... rest) {
    b.insert(b.end(), s, s + strlen(s) + 1);
    add(b, rest...);
}
template <class... R>
void add(Bytes &b, Raw r, R... rest) {
    b.insert(b.end(), r.s.begin(), r.s.end());
    add(b, rest...);
}

// The data part of an entry: D(1, 0, 0, 3, 8, 255, "") is a chassis
// (type 1, id 0, port 0), three bytes and an empty text.
template <class... A>
Bytes D(A... a) {
    Bytes b;
    add(b, a...);
    return b;
}

// A whole entry of class and code with this data part, wEvtLength set.
inline Bytes Entry(uint16_t cls, uint16_t code, const Bytes &data) {
    Bytes e(EVT_HEADER_SIZE + data.size(), 0);
    EVT_HEADER h{};
    h.wEvtLength = static_cast<uint16_t>(EVT_HEADER_SIZE + data.size());
    h.dwEvtNumber = 7;
    h.bHdrRev = 1;
    h.bSeverity = EVT_SEV_CAUTION;
    h.wClass = cls;
    h.wCode = code;
    h.dwCount = 1;
    memcpy(e.data(), &h, sizeof h);
    if (!data.empty()) memcpy(e.data() + EVT_HEADER_SIZE, data.data(), data.size());
    return e;
}

struct Result {
    std::string text;
    int rc;
};

// Translates the entry from a heap block of exactly its length into a
// 256-byte buffer, as every program of the system does.
inline Result Translate(uint16_t cls, uint16_t code, const Bytes &data, uint32_t size = 256) {
    Bytes e = Entry(cls, code, data);
    std::unique_ptr<uint8_t[]> block(new uint8_t[e.size()]);
    memcpy(block.get(), e.data(), e.size());
    std::unique_ptr<char[]> out(new char[size ? size : 1]);
    memset(out.get(), 0x7f, size ? size : 1);
    int rc = TranslateEventLogMessage(reinterpret_cast<const EVT_LOG_ENTRY *>(block.get()), out.get(), size);
    return {size ? std::string(out.get()) : std::string(), rc};
}

struct Case {
    uint16_t cls;
    uint16_t code;
    Bytes data;
    const char *text;
};

inline std::ostream &operator<<(std::ostream &os, const Case &c) {
    return os << "class " << c.cls << " code " << c.code << " (" << c.data.size() << " data bytes)";
}

}  // namespace evttest
