// Date and time texts, from the one clock of the OS layer. Day and month
// names are always the C locale's, whatever locale the host has set.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <locale.h>

#include "webagent/base/os.h"
#include "webagent/base/time_text.h"

namespace {

char *format_time(const char *format, const struct tm *time, char *buffer, std::size_t size) {
    if (!buffer || size == 0) return buffer;
    buffer[0] = '\0';
    if (!time) return buffer;
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char text[128];
    std::size_t n = c_locale ? strftime_l(text, sizeof text, format, time, c_locale)
                             : strftime(text, sizeof text, format, time);
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return buffer;
}

}  // namespace

char *VnlKivoHttpFormatDate(const struct tm *time, char *buffer, std::size_t size) {
    return format_time("%a, %d %b %Y %H:%M:%S GMT", time, buffer, size);
}

char *HttpRequestDate(char *buffer, std::size_t size) {
    time_t now = OSGetTime();
    struct tm t;
    return VnlKivoHttpFormatDate(gmtime_r(&now, &t), buffer, size);
}

char *VnlKivoHttpFormatLocalDate(const struct tm *time, char *buffer, std::size_t size) {
    return format_time("%B %d, %Y %I:%M:%S %p", time, buffer, size);
}

const char *VnlKivoLocalTimeStamp(void) {
    static thread_local char text[32];
    time_t now = OSGetTime();
    if (!ctime_r(&now, text)) std::snprintf(text, sizeof text, "\n");
    return text;
}
