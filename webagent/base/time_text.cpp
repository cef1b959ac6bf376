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

void KivoGmTime64(long long t, struct tm *out) {
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    long long days = t / 86400, rest = t % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    out->tm_hour = int(rest / 3600);
    out->tm_min = int(rest / 60 % 60);
    out->tm_sec = int(rest % 60);
    out->tm_wday = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    // Civil date from the day count (proleptic Gregorian calendar).
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    int day = int(doy - (153 * mp + 2) / 5 + 1);
    int month = int(mp < 10 ? mp + 3 : mp - 9);
    long long year = yoe + era * 400 + (month <= 2);
    out->tm_mday = day;
    out->tm_mon = month - 1;
    out->tm_year = int(year - 1900);
    static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    out->tm_yday = before[month - 1] + day - 1 + (leap && month > 2);
}
