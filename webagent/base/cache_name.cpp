// Base-32 digits and fresh cache-file names.
#include <cstdio>

#include "webagent/base/os.h"
#include "webagent/base/working_set.h"

// Builds eight-character names from six base-32 digits of the time and two of a counter that
// section 3 protects.
static const char kFile[] = "client";

namespace {

// Digit values 0 to 31; the last letter is never used.
const char kDigits[] = "0123456789ABCDEFGHJKLMNPQRSTVWXYZ";
uint32_t g_cache_counter = 0;

}  // namespace

// Digits are filled from the right, five bits each, and higher bits are dropped: 42 in two digits
// gives "1A". The buffer needs `digits` + 1 bytes.
char *VnlKivoBase32Value(uint32_t value, char *buffer, int digits) {
    if (!buffer) return buffer;
    if (digits < 0) digits = 0;
    for (int i = digits - 1; i >= 0; --i) {
        buffer[i] = kDigits[value & 31];
        value >>= 5;
    }
    buffer[digits] = '\0';
    return buffer;
}

char *VnlKivoCreateCacheName(char *buffer) {
    if (!buffer) return buffer;
    char time[8], counter[4];
    OSCriticalSection(3, kFile, __LINE__);
    VnlKivoBase32Value(uint32_t(OSGetTime()), time, 6);
    // Two digits hold ten bits, so the counter part repeats after 1024 names.
    VnlKivoBase32Value(g_cache_counter++, counter, 2);
    std::snprintf(buffer, 9, "%6.6s%2.2s", time, counter);
    OSEndCriticalSection(3, kFile, __LINE__);
    return buffer;
}
