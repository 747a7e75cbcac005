/*
 * Reduces a seconds and nanoseconds pair to whole milliseconds, either given or read from the
 * system clock.
 */
#include "forensics/clock.h"

#include <ctime>

namespace kd::forensics {

uint64_t unix_ms_from(int64_t seconds, int64_t nanoseconds) {
  if (seconds < 0 || (seconds == 0 && nanoseconds < 0)) return 0;
  const int64_t ms = nanoseconds / 1'000'000;
  if (ms < 0 && seconds == 0) return 0;
  return static_cast<uint64_t>(seconds) * 1000u + static_cast<uint64_t>(ms < 0 ? 0 : ms);
}

uint64_t unix_ms_now() {
  timespec ts{};
  // A failed clock read gives 0 as well, the same value as a time before 1970.
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return unix_ms_from(ts.tv_sec, ts.tv_nsec);
}

}  // namespace kd::forensics
