// A bare health library for framework tests: a zeroed HEALTH_DATA, the
// services table with heap, memset, delay, time and trace stand-ins, and
// helpers that write mechanism descriptors into a mechanism block.
#pragma once
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/features/ftrhnd.h"
#include "driver/data/health_data.h"
#include "driver/os/osptrs.h"

namespace ftrlib {

inline std::uint32_t g_now = 1000000;          // seconds since 1970
inline std::vector<std::uint32_t> g_delays;    // microsecond pauses
inline std::vector<std::string> g_traces;
// A positive count drops by one with each allocation and then stays at 0: with 2, two allocations
// succeed and the third and later ones give null.
inline int g_mallocs_left = -1;                // -1: unlimited

// Text past 255 characters is cut to fit the buffer, so traced() can't find a longer line by its
// full text.
inline void trace(std::uint32_t, const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_traces.emplace_back(buf);
}

class Lib : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = OSPtrs;
        std::memset(&OSPtrs, 0, sizeof OSPtrs);
        OSPtrs.malloc = [](std::uint32_t n) -> void * {
            if (g_mallocs_left == 0) return nullptr;
            if (g_mallocs_left > 0) --g_mallocs_left;
            return std::malloc(n);
        };
        OSPtrs.free = [](void *p, std::uint32_t) { std::free(p); };
        OSPtrs.memset = [](void *d, int v, std::uint32_t n) { std::memset(d, v, n); };
        OSPtrs.memcpy = [](void *d, const void *s, std::uint32_t n) { std::memcpy(d, s, n); };
        OSPtrs.pMicroDelay = [](std::uint32_t us) { g_delays.push_back(us); };
        OSPtrs.GetTimeSecResolution = [](std::uint32_t *s) {
            *s = g_now;
            return 1;
        };
        OSPtrs.OutErr = trace;
        g_now = 1000000;
        g_delays.clear();
        g_traces.clear();
        g_mallocs_left = -1;
        hd = std::make_unique<HEALTH_DATA>();
    }
    void TearDown() override {
        OsasmFreeAllListFtr(&hd->AsicData);
        OSPtrs = saved_;
    }
    bool traced(const std::string &t) const {
        for (auto &s : g_traces)
            if (s == t) return true;
        return false;
    }

    std::unique_ptr<HEALTH_DATA> hd;

private:
    OSUTILITYHANDLERS saved_;
};

// Descriptor writers (one 32-byte slot at `pos` of the block).
inline void gpi(std::uint8_t *mechs, int pos, std::uint8_t line, std::uint8_t config = 0) {
    std::uint8_t *m = mechs + pos;
    std::memset(m, 0, 32);
    m[0] = 0x20;
    m[1] = 2;
    m[2] = line;
    m[3] = config;
}
// The flags go in low byte first: 0x0102 puts 0x02 in byte 7 and 0x01 in byte 8.
inline void composite(std::uint8_t *mechs, int pos, std::uint16_t flags) {
    std::uint8_t *m = mechs + pos;
    std::memset(m, 0, 32);
    m[0] = 0x20;
    m[1] = 1;
    m[7] = std::uint8_t(flags);
    m[8] = std::uint8_t(flags >> 8);
}
inline void field(std::uint8_t *mechs, int pos, std::uint32_t mask) {
    std::uint8_t *m = mechs + pos;
    std::memset(m, 0, 32);
    m[0] = 0x20;
    m[1] = 7;
    // The mask keeps the host's byte order, and memcpy puts no alignment demand on the slot.
    std::memcpy(m + 24, &mask, 4);
}
inline void polling(std::uint8_t *mechs, std::uint8_t period) {
    std::uint8_t *m = mechs + MECHPOS_POLLING;
    std::memset(m, 0, 32);
    m[0] = 0x20;
    m[1] = 5;
    m[20] = period;
}
inline void asic_blowout(std::uint8_t *mechs) {
    std::uint8_t *m = mechs + MECHPOS_BLOWOUT;
    std::memset(m, 0, 32);
    m[0] = 0x20;
    m[1] = 6;
}
// Unlike the writers above, this one leaves the first byte to the caller, so a test can build
// slots whose kind isn't 0x20.
inline void raw(std::uint8_t *mechs, int pos, std::uint8_t kind, std::uint8_t sub) {
    std::uint8_t *m = mechs + pos;
    std::memset(m, 0, 32);
    m[0] = kind;
    m[1] = sub;
}

// A null head counts as 0. The list must end in null, or the loop doesn't finish.
inline int list_length(const OSFEATUREHNDLERS *n) {
    int c = 0;
    for (; n; n = n->pNextFtr) ++c;
    return c;
}

}  // namespace ftrlib
