/*
 * Unpacks FAT date and time words, rejects impossible ones, and turns the rest into Unix seconds
 * through a Gregorian day count.
 */
#include "fat/fat_time.h"

namespace kd {
namespace {

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned month_length(int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years run from March, so a leap day falls last and January and February belong to the year
  // before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, which gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<int64_t> fat_stamp_to_unix(uint16_t date, uint16_t time) {
  if (date == 0 && time == 0) return std::nullopt;
  const int64_t year = 1980 + (date >> 9);
  const unsigned month = (date >> 5) & 0x0F;
  const unsigned day = date & 0x1F;
  const unsigned hour = time >> 11;
  const unsigned minute = (time >> 5) & 0x3F;
  const unsigned two_seconds = time & 0x1F;
  // The month is checked first because month_length uses it as an array index.
  if (month < 1 || month > 12 || day < 1 || day > month_length(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || two_seconds > 29) return std::nullopt;
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + two_seconds * 2;
}

}  // namespace kd
