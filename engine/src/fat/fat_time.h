// FAT-style packed date and time stamps (also used by exFAT).
#pragma once

#include <cstdint>
#include <optional>

namespace kd {

// The Unix seconds of a packed date (year-1980:7, month:4, day:5) and time
// (hour:5, minute:6, two-seconds:5), taken as UTC.  None when both are zero
// or when any field is out of range (month 13, 30 February, hour 24, ...).
std::optional<int64_t> fat_stamp_to_unix(uint16_t date, uint16_t time);

// Days from 1970-01-01 to the given Gregorian date.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

}  // namespace kd
