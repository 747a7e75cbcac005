/*
 * Adds up bytes until a batch is full, then works out how long that batch should take at the
 * limit, counted from the last check.
 */
#include "device/read_rate_meter.h"

#include <algorithm>

namespace kd {

ReadRateMeter::Clock::time_point ReadRateMeter::charge(uint64_t bytes, Clock::time_point now,
                                                       uint64_t limit) {
  if (!started_) {
    started_ = true;
    last_check_ = now;
  }
  bytes_since_check_ += bytes;
  if (bytes_since_check_ < kCheckBytes) return now;
  // 4 MiB under a limit of 2 MiB per second gives 2 seconds.
  const double seconds =
      static_cast<double>(bytes_since_check_) / static_cast<double>(std::max<uint64_t>(limit, 1));
  const auto expected = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
  const auto deadline = last_check_ + std::chrono::duration_cast<Clock::duration>(expected);
  bytes_since_check_ = 0;
  // Time left unused is dropped, so a slow spell earns no later burst.
  if (deadline <= now) {
    last_check_ = now;
    return now;
  }
  last_check_ = deadline;
  return deadline;
}

}  // namespace kd
