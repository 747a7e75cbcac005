// The arithmetic of the process-wide read-rate meter: bytes fetched from
// devices are counted, and every 4 MiB the reader that completed the count
// is told until when it must wait so that all readers together keep to the
// limit.  The caller holds the meter's lock only for charge(); it sleeps
// after releasing it, so one throttled reader never stalls the others.
#pragma once

#include <chrono>
#include <cstdint>

namespace kd {

class ReadRateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kCheckBytes = 4 * 1024 * 1024;

  // Adds bytes read at time now under the limit (bytes per second, not 0);
  // gives the time until which the caller must wait (now: no wait).  The
  // time slot up to that point is reserved: the next check counts from it.
  Clock::time_point charge(uint64_t bytes, Clock::time_point now, uint64_t limit);

 private:
  bool started_ = false;
  Clock::time_point last_check_;
  uint64_t bytes_since_check_ = 0;
};

}  // namespace kd
