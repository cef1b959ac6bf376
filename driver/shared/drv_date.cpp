// The event-log time stamp of a moment.
#include "driver/shared/drv_date.h"

int vnlf_is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

void vnlf_date_time(EVT_TIME_STAMP *stamp, std::uint32_t seconds, std::int32_t offset) {
    static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (!stamp) return;
    const std::uint32_t t = seconds + static_cast<std::uint32_t>(offset);
    const std::uint32_t minutes = t / 60, hours = minutes / 60;
    const int minute = static_cast<int>(minutes % 60), hour = static_cast<int>(hours % 24);
    const int days = static_cast<int>(hours / 24) + 1;
    int years = days / 365;
    int year2 = (years + 70) % 100;
    int century = (years + 70) / 100 + 19;
    int day = days - years * 365 - (years + 2) / 4;
    const int leap_first = vnlf_is_leap_year(year2);
    // In a leap year the formula has already taken that year's 29 February,
    // so its 1 January comes out as day 0: only a day below that belongs
    // to the year before.
    if (day < 1 - leap_first) {
        day = days - (years - 1) * 365 - ((years + 2) / 4 - leap_first);
        --years;
        year2 = (years + 70) % 100;
        century = (years + 70) / 100 + 19;
    }
    int month = 1;
    if (vnlf_is_leap_year(year2)) {
        if (day == 59) {
            month = 2;
            day = 29;
            goto done;
        }
        if (day < 59) ++day;
    }
    for (int m = 0; m < 12 && day > kMonthDays[m]; ++m) {
        day -= kMonthDays[m];
        ++month;
    }
done:
    stamp->bCentury = static_cast<std::uint8_t>(century);
    stamp->bYear = static_cast<std::uint8_t>(year2);
    stamp->bMonth = static_cast<std::uint8_t>(month);
    stamp->bDay = static_cast<std::uint8_t>(day);
    stamp->bHour = static_cast<std::uint8_t>(hour);
    stamp->bMinute = static_cast<std::uint8_t>(minute);
}
