// The event-log time stamp of a moment, as every driver writes it.
#pragma once
#include <cstdint>

#include "vnl/iml.h"

// 1 for a leap year (of the two-digit year: 0 counts as one).
int vnlf_is_leap_year(int year);
// The stamp of `seconds` since 1 January 1970, moved by `offset` seconds.
void vnlf_date_time(EVT_TIME_STAMP *stamp, std::uint32_t seconds, std::int32_t offset);
